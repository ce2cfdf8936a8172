"""Neutron transport in the shells: calculate_dose with BuildupModel.transport() for neutron
sources, behind the README shield (20 cm water + 5 cm lead) and 50 cm of ordinary concrete.

Targets with the material constants cached (warm): the README shield <= 300 ms (2 MeV, 14.1 MeV
and the Cf-252 spontaneous-fission lines), 50 cm of concrete at 14.1 MeV <= 1 s. The cold figure
(the first call of a process: the materials' group constants mixed and self-shielded) is printed
too, measured in a fresh interpreter each time. Wall-time medians; figures printed, nothing
asserted."""

import subprocess
import sys

import umbra_core as uc
from timing import median_time

WATER = uc.Material({"H2O": 1.0}, 1.0)
LEAD = uc.Material({"Pb": 1.0}, 11.35)
CONCRETE = uc.Material({"H": 0.01, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002, "Al": 0.033872,
                        "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014}, 2.3)
README = [uc.Layer(20.0, WATER), uc.Layer(5.0, LEAD)]
T = uc.BuildupModel.transport()

COLD = """
import time, umbra_core as uc
shield = [uc.Layer(20.0, uc.Material({"H2O": 1.0}, 1.0)), uc.Layer(5.0, uc.Material({"Pb": 1.0}, 11.35))]
t0 = time.perf_counter()
uc.calculate_dose(shield, uc.Source("neutron", 2e6), "AP", buildup=uc.BuildupModel.transport())
print(time.perf_counter() - t0)
"""


def report(name, seconds, target=None):
    tail = f"   target <= {target * 1e3:g} ms ({seconds / target:.2f} of it)" if target else ""
    print(f"{name:72s} {seconds * 1e3:8.2f} ms{tail}")


def main():
    cases = [
        ("README shield, 2 MeV", README, uc.Source("neutron", 2e6), 0.3),
        ("README shield, 14.1 MeV", README, uc.Source("neutron", 14.1e6), 0.3),
        ("README shield, Cf-252 spontaneous-fission lines", README, uc.Source.radionuclide("Cf-252", particle="neutron"), 0.3),
        ("50 cm concrete, 14.1 MeV", [uc.Layer(50.0, CONCRETE)], uc.Source("neutron", 14.1e6), 1.0),
    ]
    print("calculate_dose(..., buildup=BuildupModel.transport()) for neutrons (median wall time)")
    for label, layers, source, target in cases:
        r = uc.calculate_dose(layers, source, "AP", buildup=T)
        t = median_time(lambda: uc.calculate_dose(layers, source, "AP", buildup=T), 10)
        tr = r.transport
        report(f"warm, {label} (B = {r.buildup_factor:.3g}, {len(tr['mesh_cm']) - 1} cells, "
               f"{tr['iterations']} sweeps)", t, target)
    cold = sorted(float(subprocess.run([sys.executable, "-c", COLD], capture_output=True, text=True,
                                       check=True).stdout) for _ in range(3))[1]
    report("cold (a fresh process), README shield, 2 MeV", cold)
    pk = median_time(lambda: uc.calculate_dose(README, uc.Source("neutron", 2e6), "AP"), 200)
    report("for comparison: the removal kernel, README shield, 2 MeV", pk)


if __name__ == "__main__":
    main()
