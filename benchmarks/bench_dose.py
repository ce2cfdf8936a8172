"""calculate_dose on a reference shield (20 cm water, 50 cm ordinary concrete, 5 cm lead), against
a NumPy implementation of the same point-kernel calculation over the same generated tables
(read from data/), in the same process. Prints per-call medians and ratios to the targets."""

import math
import statistics
import sys
import time
from pathlib import Path

import numpy as np

import umbra_core as uc

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "data"
sys.path.insert(0, str(ROOT / "tools" / "datagen"))

from schema import MASS_ROW, TABLE_ENTRY  # noqa: E402  (the row layouts the generator writes)


def load_tables():
    blob = np.frombuffer((DATA / "tables.bin").read_bytes(), "<f8")
    index = (DATA / "tables_index.inc").read_text()
    tables = {}
    for name in ("kNeutronRemovalXs", "kPhotonRemovalXs", "kNeutronDoseCoefficients", "kPhotonDoseCoefficients"):
        tables[name] = {r["name"]: (blob[r["energies"]:r["energies"] + r["size"]],
                                    blob[r["values"]:r["values"] + r["size"]])
                        for r in TABLE_ENTRY.read(index, name)}
    masses = {r["nuclide"]: r["mass"] for r in MASS_ROW.read((DATA / "nuclide_tables.inc").read_text(),
                                                             "kAtomicMassRows")}
    return tables, masses


def loglog(energies, values, x):
    i = min(int(np.searchsorted(energies, x, side="right")) - 1, len(energies) - 2)
    x0, x1, y0, y1 = energies[i], energies[i + 1], values[i], values[i + 1]
    if min(x0, x1, y0, y1) <= 0:
        return y0 + (x - x0) / (x1 - x0) * (y1 - y0)
    return math.exp(np.log(y0) + (np.log(x) - np.log(x0)) / (np.log(x1) - np.log(x0)) * (np.log(y1) - np.log(y0)))


def reference_dose(shield, particle, energy, tables, masses):
    """shield: list of (thickness, density, {nuclide: mass fraction})."""
    xs = tables["kNeutronRemovalXs" if particle == "neutron" else "kPhotonRemovalXs"]
    tau = r = 0.0
    for thickness, density, fractions in shield:
        names = list(fractions)
        keys = names if particle == "neutron" else [n.rstrip("0123456789") for n in names]
        sigma = np.array([loglog(*xs[k], energy) for k in keys])
        w = np.array([fractions[n] for n in names])
        a = np.array([masses[n] for n in names])
        tau += density * np.sum(sigma * 1e-24 * w * 6.02214076e23 / a) * thickness
        r += thickness
    dose_table = tables["kNeutronDoseCoefficients" if particle == "neutron" else "kPhotonDoseCoefficients"]["AP"]
    return math.exp(-tau) / (4 * math.pi * r * r) * loglog(*dose_table, energy) * 1e-12


def median_time(fn, repeats=2001):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - t0)
    return statistics.median(times) / 1e3  # µs


def main():
    tables, masses = load_tables()
    water = uc.Material({"H2O": 1.0}, 1.0)
    concrete = uc.Material({"H": 0.01, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002, "Al": 0.033872,
                            "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014}, 2.3)
    lead = uc.Material({"Pb": 1.0}, 11.35)
    layers = [uc.Layer(20.0, water), uc.Layer(50.0, concrete), uc.Layer(5.0, lead)]
    shield = [(l.thickness, l.material.density, l.material.nuclide_mass_fractions()) for l in layers]
    for particle, energy in (("photon", 1e6), ("neutron", 2e6)):
        source = uc.Source(particle, energy)
        ours = uc.calculate_dose(layers, source, "AP").dose
        ref = reference_dose(shield, particle, energy, tables, masses)
        assert abs(ours / ref - 1) < 1e-9, (ours, ref)
        t_ours = median_time(lambda: uc.calculate_dose(layers, source, "AP"))
        t_ref = median_time(lambda: reference_dose(shield, particle, energy, tables, masses), repeats=201)
        print(f"calculate_dose {particle:7s} {energy:.0e} eV: {t_ours:6.2f} µs per call "
              f"(target <= 3 µs: ratio {t_ours / 3:.2f}); NumPy reference {t_ref:8.1f} µs; "
              f"speed-up {t_ref / t_ours:6.0f}x (target >= 30x)")
    photon = uc.Source("photon", 1e6)
    t_plain = median_time(lambda: uc.calculate_dose(layers, photon, "AP"))
    for label, model in (("G-P, one medium (lead)", uc.BuildupModel.gp("lead")),
                         ("G-P, Broder's sum over 3 media", uc.BuildupModel.gp(["water", "concrete", "lead"]))):
        t_gp = median_time(lambda: uc.calculate_dose(layers, photon, "AP", model))
        print(f"calculate_dose photon 1e+06 eV, {label}: {t_gp:6.2f} µs per call "
              f"(target <= 3 µs: ratio {t_gp / 3:.2f}; without build-up {t_plain:.2f} µs)")
    lines = [(e, 1.0) for e in np.geomspace(1e5, 1e7, 100)]
    spectrum = uc.Source("photon", lines)
    t_spec = median_time(lambda: uc.calculate_dose(layers, spectrum, "AP"), repeats=501)
    print(f"calculate_dose, 100-line photon spectrum: {t_spec:6.1f} µs per call (target <= 100 µs: ratio {t_spec / 100:.2f})")


if __name__ == "__main__":
    main()
