"""Slab shields: calculate_slab_dose at the default tolerance (1e-3) on the engineer's cases.

Targets: a line source behind three slabs with the G-P build-up <= 1 ms; a cylinder volume source
behind a slab <= 20 ms. The line case is also timed against SciPy's adaptive quad over the same
kernel, written in Python on calculate_dose (one spherical-layer call per node, the way the answer
was put together before), to the same relative tolerance. Wall-time medians; figures printed,
nothing asserted."""

import math

from scipy import integrate

import umbra_core as uc
from timing import median_time

CONCRETE = uc.Material({"H": 0.0221, "C": 0.002484, "O": 0.574930, "Na": 0.015208, "Mg": 0.001266,
                        "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435}, 2.3)
IRON = uc.Material({"Fe": 1.0}, 7.874)
LEAD = uc.Material({"Pb": 1.0}, 11.35)
WATER = uc.Material({"H2O": 1.0}, 1.0)


def report(name, seconds, target):
    print(f"{name:72s} {seconds * 1e3:8.3f} ms   target <= {target * 1e3:g} ms ({seconds / target:.2f} of it)")


def main():
    co60 = uc.Source.radionuclide("Co60")
    mono = uc.Source("photon", 1.25e6)
    # A 3 m Co-60 line 40 cm in front of 20 cm concrete, a 2 cm gap and 5 cm iron + 1 cm lead.
    slabs = [uc.Layer(20, CONCRETE), uc.Layer(2), uc.Layer(5, IRON), uc.Layer(1, LEAD)]
    gp = uc.BuildupModel.gp(["concrete", None, "iron", "lead"])
    line = uc.SourceShape.line((-150, 0, -40), (150, 0, -40))
    point = (30, 0, 28 + 50)
    print("calculate_slab_dose, default tolerance 1e-3 (wall time, median)")
    for label, source in (("1.25 MeV", mono), ("Co-60, 6 lines", co60)):
        r = uc.calculate_slab_dose(slabs, line, source, point, "AP", buildup=gp)
        t = median_time(lambda: uc.calculate_slab_dose(slabs, line, source, point, "AP", buildup=gp), 200)
        report(f"line behind 3 slabs + gap, G-P per layer, {label} ({r.evaluations} evals)", t, 1e-3)

    # SciPy quad over the same kernel (mono energy), each node a calculate_dose of path-length layers.
    z_slabs = [(0, 20, CONCRETE), (22, 27, IRON), (27, 28, LEAD)]

    def kernel(x):
        p = (x, 0.0, -40.0)
        r = math.dist(p, point)
        dz = point[2] - p[2]
        layers = [uc.Layer(r * (b - a) / dz, m) for a, b, m in z_slabs]
        layers.append(uc.Layer(r - sum(l.thickness for l in layers)))
        return uc.calculate_dose(layers, mono, "AP", uc.BuildupModel.gp(["concrete", "iron", "lead", None])).dose

    def scipy_line():
        return integrate.quad(kernel, -150, 150, epsabs=0, epsrel=1e-3)[0]

    ours = uc.calculate_slab_dose(slabs, line, mono, point, "AP", buildup=gp).dose
    print(f"  the same with SciPy quad: {scipy_line():.6e} Sv vs {ours:.6e} Sv")
    t_scipy = median_time(scipy_line, 50)
    t_ours = median_time(lambda: uc.calculate_slab_dose(slabs, line, mono, point, "AP", buildup=gp), 200)
    print(f"  SciPy quad on calculate_dose: {t_scipy * 1e3:.3f} ms; calculate_slab_dose {t_ours * 1e3:.3f} ms "
          f"({t_scipy / t_ours:.1f}x faster)")

    # A 200 L drum of water-like waste behind 10 cm of iron, lying (axis x) and standing (axis z
    # pointing at the wall, dose point on its axis), and a self-absorbing box.
    wall = [uc.Layer(10, IRON)]
    cases = [
        ("drum lying, axis x", uc.SourceShape.cylinder((-42.5, 0, -40), 28.6, 85, "x", WATER), (0, 0, 110)),
        ("drum lying, axis x, dose point off to the side", uc.SourceShape.cylinder((-42.5, 0, -40), 28.6, 85, "x", WATER),
         (80, 30, 110)),
        ("drum standing on the wall's axis, axis z", uc.SourceShape.cylinder((0, 0, -95), 28.6, 85, "z", WATER),
         (0, 0, 110)),
        ("box 1 m x 1 m x 50 cm of concrete", uc.SourceShape.box((-50, -50, -60), (50, 50, -10), CONCRETE),
         (20, 0, 110)),
    ]
    for label, shape, p in cases:
        model = uc.BuildupModel.gp(["water" if shape.material == WATER else "concrete", "iron"])
        for src_label, source in (("1.25 MeV", mono), ("Co-60", co60)):
            r = uc.calculate_slab_dose(wall, shape, source, p, "AP", buildup=model)
            t = median_time(lambda: uc.calculate_slab_dose(wall, shape, source, p, "AP", buildup=model), 30)
            report(f"{label}, {src_label} ({r.evaluations} evals)", t, 20e-3)


if __name__ == "__main__":
    main()
