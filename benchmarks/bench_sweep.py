"""calculate_sweep against a Python loop of single calls and against hand-written NumPy over tables
fetched from the module, on 100,000 (lead thickness, photon energy) points behind the README's
20 cm of water and 5 cm of lead (the lead varied), dose AP without build-up.

Targets: the sweep >= 5x faster per point than the loop, and within 3x of the NumPy. Each candidate
is timed as CPU time of the calling thread (time.thread_time), interleaved, median of the rounds;
the loop runs on a tenth of the points and is scaled. Also the grid form (316 energies x 316
thicknesses) against NumPy over the same outer product."""

import numpy as np

import umbra_core as uc
from timing import interleaved_cpu

ROUNDS = 15
N = 100_000


def main():
    water = uc.Material({"H2O": 1.0}, 1.0)
    lead = uc.Material({"Pb": 1.0}, 11.35)
    shield = [uc.Layer(20.0, water), uc.Layer(5.0, lead)]
    rng = np.random.default_rng(2026)
    energies = np.exp(rng.uniform(np.log(1e5), np.log(1e7), N))
    thicknesses = rng.uniform(0.5, 20.0, N)

    # The tables a NumPy user fetches once from the module: Σ of each material and the AP dose
    # coefficient on a fine logarithmic grid (log-log interpolation between points, as the module's).
    grid_e = np.geomspace(3e4, 2e7, 4001)
    one_cm = lambda m: -np.log(np.asarray(uc.calculate_sweep([uc.Layer(1e-3, m)], "photon", grid_e, "transmission"))) / 1e-3
    log_sigma_w, log_sigma_pb = np.log(one_cm(water)), np.log(one_cm(lead))
    void = [uc.Layer(1.0)]
    h = np.asarray(uc.calculate_sweep(void, "photon", grid_e, "dose", geometry="AP")) / np.asarray(
        uc.calculate_sweep(void, "photon", grid_e, "flux"))
    log_h, log_grid = np.log(h), np.log(grid_e)

    # On the uniform logarithmic grid the interval is found by arithmetic, not by search.
    x0, dx = log_grid[0], log_grid[1] - log_grid[0]

    def numpy_pairs(e=energies, t=thicknesses):
        u = (np.log(e) - x0) / dx
        i = u.astype(np.intp)
        f = u - i
        g = 1.0 - f
        sw = np.exp(log_sigma_w[i] * g + log_sigma_w[i + 1] * f)
        spb = np.exp(log_sigma_pb[i] * g + log_sigma_pb[i + 1] * f)
        hh = np.exp(log_h[i] * g + log_h[i + 1] * f)
        r = 20.0 + t
        return np.exp(-(sw * 20.0 + spb * t)) / (4 * np.pi * r * r) * hh

    def sweep_pairs():
        return np.asarray(uc.calculate_sweep(shield, "photon", energies, "dose", geometry="AP",
                                             thickness=thicknesses, layer_index=1))

    loop_n = N // 10
    pairs = list(zip(energies[:loop_n].tolist(), thicknesses[:loop_n].tolist()))

    def loop():
        return [uc.calculate_dose([uc.Layer(20.0, water), uc.Layer(t, lead)], uc.Source("photon", e), "AP").dose
                for e, t in pairs]

    ge = np.geomspace(1e5, 1e7, 316)
    gt = np.linspace(0.5, 20.0, 316)

    def numpy_grid():
        x = np.log(ge)
        sw = np.exp(np.interp(x, log_grid, log_sigma_w))[:, None]
        spb = np.exp(np.interp(x, log_grid, log_sigma_pb))[:, None]
        hh = np.exp(np.interp(x, log_grid, log_h))[:, None]
        r = 20.0 + gt
        return np.exp(-(sw * 20.0 + spb * gt)) / (4 * np.pi * r * r) * hh

    def sweep_grid():
        return np.asarray(uc.calculate_sweep(shield, "photon", ge, "dose", geometry="AP", thickness=gt,
                                             layer_index=1, grid=True))

    check = sweep_pairs()
    assert np.array_equal(check[:loop_n], np.array(loop()))  # the sweep is the single calls, bit for bit
    seen = check > 1e-300
    diff = np.max(np.abs(numpy_pairs()[seen] / check[seen] - 1))
    print(f"NumPy over tables vs module: largest relative difference {diff:.1e}")

    figures = interleaved_cpu({
        "Python loop of calculate_dose": (loop, loop_n),
        "calculate_sweep, pairs": (sweep_pairs, N),
        "NumPy over module tables, pairs": (numpy_pairs, N),
        "calculate_sweep, grid": (sweep_grid, ge.size * gt.size),
        "NumPy over module tables, grid": (numpy_grid, ge.size * gt.size),
    }, ROUNDS)
    for name, ns in figures.items():
        print(f"{name:34s} {ns:8.1f} ns per point")
    s, lp, npy = (figures[k] for k in ("calculate_sweep, pairs", "Python loop of calculate_dose",
                                       "NumPy over module tables, pairs"))
    print(f"sweep vs loop: {lp / s:.1f}x faster (target >= 5x)")
    print(f"sweep vs NumPy, pairs: {s / npy:.2f}x its time (target <= 3x)")
    print(f"sweep vs NumPy, grid: {figures['calculate_sweep, grid'] / figures['NumPy over module tables, grid']:.2f}x its time")


if __name__ == "__main__":
    main()
