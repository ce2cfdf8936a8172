"""Photon transport in the shells: calculate_dose with BuildupModel.transport() behind the README
shield (20 cm water + 5 cm lead).

Targets with the material constants cached (warm): a monoenergetic source <= 20 ms, Co-60 <= 30 ms,
a 100-line spectrum <= 200 ms. The cold figure (the first call of a process for these materials,
building their group constants) is printed too; it is measured in a fresh interpreter each time.
Wall-time medians; figures printed, nothing asserted."""

import subprocess
import sys

import umbra_core as uc
from timing import median_time

WATER = uc.Material({"H2O": 1.0}, 1.0)
LEAD = uc.Material({"Pb": 1.0}, 11.35)
SHIELD = [uc.Layer(20.0, WATER), uc.Layer(5.0, LEAD)]
T = uc.BuildupModel.transport()

COLD = """
import time, umbra_core as uc
shield = [uc.Layer(20.0, uc.Material({"H2O": 1.0}, 1.0)), uc.Layer(5.0, uc.Material({"Pb": 1.0}, 11.35))]
t0 = time.perf_counter()
uc.calculate_dose(shield, uc.Source("photon", 662e3), "AP", buildup=uc.BuildupModel.transport())
print(time.perf_counter() - t0)
"""


MEMORY = """
import umbra_core as uc
def rss():
    return int(open("/proc/self/status").read().split("VmRSS:")[1].split()[0]) // 1024
shield = [uc.Layer(5.0, uc.Material({"Pb": 1.0}, 11.35))]
model = uc.BuildupModel.transport(directions=64)
seen = []
for i in range(100):
    uc.calculate_dose(shield, uc.Source("photon", 0.5e6 + 0.013e6 * i), "AP", buildup=model)
    if i in (0, 49, 99):
        seen.append(rss())
print(*seen)
"""


def report(name, seconds, target=None):
    tail = f"   target <= {target * 1e3:g} ms ({seconds / target:.2f} of it)" if target else ""
    print(f"{name:60s} {seconds * 1e3:8.2f} ms{tail}")


def main():
    sources = {
        "662 keV": (uc.Source("photon", 662e3), 20e-3),
        "Co-60 (radionuclide lines)": (uc.Source.radionuclide("Co60"), 30e-3),
        "100 lines, 0.05-3 MeV": (uc.Source("photon", [(5e4 + 3e4 * k, 1.0) for k in range(100)]), 200e-3),
    }
    print("calculate_dose(..., buildup=BuildupModel.transport()) behind 20 cm water + 5 cm lead (median wall time)")
    for label, (source, target) in sources.items():
        r = uc.calculate_dose(SHIELD, source, "AP", buildup=T)
        t = median_time(lambda: uc.calculate_dose(SHIELD, source, "AP", buildup=T), 20)
        report(f"warm, {label} (B = {r.buildup_factor:.3f}, {len(r.transport['mesh_cm']) - 1} cells)", t, target)
    cold = sorted(float(subprocess.run([sys.executable, "-c", COLD], capture_output=True, text=True,
                                       check=True).stdout) for _ in range(3))[1]
    report("cold (a fresh process: water and lead constants built), 662 keV", cold)
    g = median_time(lambda: uc.calculate_dose(SHIELD, uc.Source("photon", 662e3), "AP",
                                              buildup=uc.BuildupModel.gp("lead")), 200)
    report("for comparison: G-P (lead), 662 keV", g)
    # Memory: each source energy refines the groups below its line; the refined constants share
    # the base ones and their cache is bounded, so the process stays flat over many energies.
    out = subprocess.run([sys.executable, "-c", MEMORY], capture_output=True, text=True, check=True).stdout.split()
    print(f"resident memory over 100 distinct energies (5 cm lead, S64): {out[0]} MB after the first, "
          f"{out[1]} MB after 50, {out[2]} MB after 100")


if __name__ == "__main__":
    main()
