"""Thinning of tabulated functions under the module's interpolation rule (log-log, linear where an
energy or value is <= 0): keep the fewest points such that interpolating between kept points
reproduces every dropped point within a relative tolerance."""

from __future__ import annotations

import numpy as np


def module_interpolation(x0, x1, y0, y1, x):
    """The module's law between (x0, y0) and (x1, y1) at x, vectorised over x or over many
    intervals at once: log-log, linear where an energy or value is <= 0 (or where the two
    energies are neighbouring doubles, whose logarithms are equal)."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        linear = y0 + (x - x0) / (x1 - x0) * (y1 - y0)
        lx0, lx1 = np.log(x0), np.log(x1)
        logs = np.exp(np.log(y0) + (np.log(x) - lx0) / (lx1 - lx0) * (np.log(y1) - np.log(y0)))
    return np.where((x0 <= 0) | (x1 <= 0) | (y0 <= 0) | (y1 <= 0) | (lx1 == lx0), linear, logs)


def linear_interpolation(x0, x1, y0, y1, x):
    return y0 + (x - x0) / (x1 - x0) * (y1 - y0)


def _span_ok(x, y, a, c, tol, floor, law=module_interpolation):
    if x[c] == x[a]:
        return c == a + 1
    inner = slice(a + 1, c)
    xi = x[inner]
    if np.any(xi == x[a]) or np.any(xi == x[c]):
        return False  # never drop a point of a step
    approx = law(x[a], x[c], y[a], y[c], xi)
    return bool(np.all(np.abs(approx - y[inner]) <= tol * np.abs(y[inner]) + floor))


def thin(x: np.ndarray, y: np.ndarray, tol: float, floor: float = 0.0, keep=None,
         law=module_interpolation) -> np.ndarray:
    """Indices of the kept points (first and last always kept; also every index in keep), under
    the module's interpolation or another law (linear_interpolation for photon spectra).
    Segments grow by doubling and are then bisected, so the cost is O(n log n) vector checks."""
    n = len(x)
    if n <= 2:
        return np.arange(n)
    forced = np.zeros(n, dtype=bool)
    if keep is not None:
        forced[keep] = True
    kept = [0]
    a = 0
    while a < n - 1:
        # the next forced point bounds the segment
        nxt = np.nonzero(forced[a + 1:])[0]
        limit = a + 1 + int(nxt[0]) if len(nxt) else n - 1
        good, step = a + 1, 1
        while good < limit:
            cand = min(a + 2 * step, limit)
            if _span_ok(x, y, a, cand, tol, floor, law):
                good, step = cand, 2 * step
                if cand == limit:
                    break
            else:
                lo, hi = good, cand  # good passes, cand fails
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    if _span_ok(x, y, a, mid, tol, floor, law):
                        lo = mid
                    else:
                        hi = mid
                good = lo
                break
        kept.append(good)
        a = good
    return np.array(kept)
