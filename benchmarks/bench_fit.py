"""BuildupFit against SciPy in the same process: a one-axis fit of three quantities over 20
points (Shin-Ishii, power saturator, composite) against the same multi-start Nelder-Mead written
with scipy.optimize.minimize, RBFs over 200 and 500 three-axis points against RBFInterpolator, and
the cost of one prediction. BLAS runs on one thread, as BuildupFit does."""

import math
import os
import warnings

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")  # before NumPy loads its BLAS

import numpy as np
from scipy.interpolate import RBFInterpolator
from scipy.optimize import minimize

import umbra_core as uc
from timing import median_time


def record(values, pk=1.0, rel=0.02):
    r = uc.BuildupResult()
    r.buildup = dict(values)
    r.pk = {k: pk for k in values}
    r.mc_std_dev = {k: rel * pk for k in values}
    return r



SHIN_STARTS = [(0.5, 0.1, 0.1), (0.5, -0.1, 0.1), (0.5, -0.3, 0.3), (0.7, -0.1, -0.05), (0.7, 0.3, 0.5),
               (0.8, -0.2, 0.4), (0.5, -0.05, 0.0), (0.3, 0.0, 0.2)]


def scipy_one_axis(t, series):
    """The same multi-start fits with scipy's Nelder-Mead (one per quantity)."""
    x_max = t.max()
    grid = np.linspace(0, 3 * x_max, 100)
    for key, (y, s) in series.items():
        if key.endswith("coupled-photon"):
            k = y.max() / x_max

            def objective(p):
                a, b, c = p
                if not (a > 0 and b >= 0 and c > 0):
                    return 1e30
                return float(np.sum(((a * t ** b * (1 - np.exp(-c * t)) - y) / s) ** 2))

            starts = [(k, 1, 1), (k, 1.5, 0.5), (k, 0.5, 2), (2 * k, 1.2, 1), (0.5 * k, 0.8, 3), (k, 2, 0.3)]
        else:
            def objective(p):
                a, a1, a2 = p
                b = a * np.exp(-a1 * t) + (1 - a) * np.exp(-a2 * t)
                g = a * np.exp(-a1 * grid) + (1 - a) * np.exp(-a2 * grid)
                return float(np.sum(((b - y) / s) ** 2) + 1000 * np.sum(np.minimum(g, 0) ** 2))

            starts = SHIN_STARTS
        for start in starts:
            minimize(objective, start, method="Nelder-Mead", options={"maxiter": 1000, "xatol": 1e-10,
                                                                         "fatol": 1e-10})


def main():
    t = np.linspace(1, 20, 20)
    neutron = 1 + 0.3 * t + 0.01 * t ** 2
    photon = 0.2 * t ** 1.1 * (1 - np.exp(-0.5 * t))
    results = [record({"dose-AP-neutron": n, "dose-AP-coupled-photon": p, "dose-AP-total": n + p})
               for n, p in zip(neutron, photon)]
    points = [{"t": float(v)} for v in t]
    ours = median_time(lambda: uc.BuildupFit(points, results), 21)
    series = {"dose-AP-neutron": (neutron, 0.02 * np.ones(20)), "dose-AP-coupled-photon": (photon, 0.02 * np.ones(20)),
              "dose-AP-total": (neutron + photon, 0.02 * np.ones(20))}
    theirs = median_time(lambda: scipy_one_axis(t, series), 3)
    print(f"one-axis BuildupFit (3 quantities, 20 points): {ours * 1e3:.2f} ms; scipy.optimize "
          f"{theirs * 1e3:.1f} ms; speed-up {theirs / ours:.0f}x (target >= 20x)")

    for n in (200, 500):
        rng = np.random.default_rng(1)
        x = rng.uniform([1, 10, 0.2], [5, 60, 0.9], size=(n, 3))
        y = np.exp(0.1 * x[:, 0] + 0.01 * x[:, 1] - 0.3 * x[:, 2])
        pts3 = [{"a": a, "b": b, "c": c} for a, b, c in x]
        res3 = [record({"flux-neutron": v}) for v in y]
        ours = median_time(lambda: uc.BuildupFit(pts3, res3), 7)
        scale = np.maximum(1, np.abs(x).max(axis=0))
        theirs = median_time(lambda: RBFInterpolator(x / scale, np.log(y), kernel="thin_plate_spline", degree=1,
                                                     smoothing=np.full(n, 0.02 ** 2)), 7)
        print(f"RBF BuildupFit ({n} points, 3 axes): {ours * 1e3:.1f} ms; RBFInterpolator {theirs * 1e3:.1f} ms; "
              f"ratio {ours / theirs:.2f}")

    fit = uc.BuildupFit(points, results)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        per_call = median_time(lambda: [fit.interpolate("dose-AP-neutron", t=7.5) for _ in range(1000)], 21) / 1000
    print(f"one-axis prediction through interpolate(): {per_call * 1e6:.2f} µs (target < 2 µs)")


if __name__ == "__main__":
    main()
