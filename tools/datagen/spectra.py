"""Photon spectra between tabulated incident energies, in the form the module reads them.

The module blends the two spectra that bracket an incident energy linearly in that energy (on the
union of their photon grids, steps kept). Evaluations state their own law between incident energies
(ENDF-6 interpolation codes, formats manual section 0.5.2): 2 is that linear blend; 1 (histogram)
means the lower spectrum holds up to the next incident energy, which is exactly a copy of the lower
spectrum placed at the next incident energy (a step: two spectra at one energy, the upper one
taken there); 11-15 (corresponding points) and 21-25 (unit base) scale the photon energies with
the incident energy, which the linear blend only approaches: spectra computed by the evaluation's
law are inserted between the tabulated ones until the blend reproduces the law within a
tolerance (cumulative distribution and mean energy).
"""

from __future__ import annotations

import numpy as np

from thinning import linear_interpolation, thin

# Largest distance allowed between the module's blend and the evaluation's law (Wasserstein-1,
# relative to the mean photon energy; it bounds the change of the mean energy and of any smooth
# response), and the deepest bisection of an interval between tabulated incident energies.
DISTANCE_TOLERANCE = 0.01
MAX_DEPTH = 4


def as_piecewise(x: np.ndarray, y: np.ndarray, laws) -> tuple[np.ndarray, np.ndarray]:
    """A spectrum for the module's interpolation and trapezoidal integral: histogram intervals
    (law 1) become flat segments with a step (a repeated energy) where the value changes; other
    intervals keep their points."""
    if len(x) == 0:
        return x, y
    xs, ys = [x[0]], [y[0]]
    for i in range(len(x) - 1):
        if laws[i] == 1:
            xs.append(x[i + 1])
            ys.append(y[i])
            if y[i + 1] != y[i]:
                xs.append(x[i + 1])
                ys.append(y[i + 1])
        else:
            xs.append(x[i + 1])
            ys.append(y[i + 1])
    return np.array(xs), np.array(ys)


def mean_energy(x: np.ndarray, d: np.ndarray) -> float:
    """Mean of a normalised piecewise-linear spectrum (trapezoids, steps allowed)."""
    if len(x) < 2:
        return float(x[0]) if len(x) else 0.0
    h = np.diff(x)
    # exact integral of x * (linear density) over each interval
    return float(np.sum(h * (d[:-1] * (2 * x[:-1] + x[1:]) + d[1:] * (x[:-1] + 2 * x[1:])) / 6.0))


def cdf_at(x: np.ndarray, d: np.ndarray, points: np.ndarray) -> np.ndarray:
    """Cumulative distribution of a piecewise-linear spectrum at the given points (exact,
    quadratic inside an interval)."""
    if len(x) < 2:
        return np.where(points >= (x[0] if len(x) else 0.0), 1.0, 0.0)
    cum = np.concatenate([[0.0], np.cumsum(0.5 * (d[1:] + d[:-1]) * np.diff(x))])
    out = np.zeros(len(points))
    out[points >= x[-1]] = cum[-1]
    inside = (points >= x[0]) & (points < x[-1])
    p = points[inside]
    i = np.clip(np.searchsorted(x, p, side="right") - 1, 0, len(x) - 2)
    h = x[i + 1] - x[i]
    t = np.where(h > 0, (p - x[i]) / np.where(h > 0, h, 1.0), 0.0)
    out[inside] = cum[i] + h * (d[i] * t + 0.5 * (d[i + 1] - d[i]) * t * t)
    return out


def density_at(x: np.ndarray, d: np.ndarray, points: np.ndarray, side: str = "right") -> np.ndarray:
    """Density at points (linear inside, 0 outside), at a step its upper side (side "right") or
    its lower side ("left", which is 0 at the first point)."""
    out = np.zeros(len(points))
    if len(x) < 2:
        return out
    inside = ((points >= x[0]) if side == "right" else (points > x[0])) & (points <= x[-1])
    p = points[inside]
    i = np.clip(np.searchsorted(x, p, side=side) - 1, 0, len(x) - 2)
    h = x[i + 1] - x[i]
    t = np.where(h > 0, (p - x[i]) / np.where(h > 0, h, 1.0), 1.0)
    out[inside] = d[i] + (d[i + 1] - d[i]) * t
    return out


def normalised(x: np.ndarray, d: np.ndarray):
    area = float(np.sum(0.5 * (d[1:] + d[:-1]) * np.diff(x))) if len(x) >= 2 else 0.0
    return x, (d / area if area > 0 else d)


def blend(r: float, a, b):
    """(1 - r) a + r b of two spectra on the union of their grids, steps kept (both sides of a
    step of either spectrum, as the module blends)."""
    (xa, da), (xb, db) = a, b
    grid = np.union1d(xa, xb)
    right = (1 - r) * density_at(xa, da, grid) + r * density_at(xb, db, grid)
    left = (1 - r) * density_at(xa, da, grid, "left") + r * density_at(xb, db, grid, "left")
    # density_at gives the upper side at the last point of a spectrum: 0 beyond it
    right = np.where(grid >= max(xa[-1], xb[-1]), 0.0, right)
    xs, ys = [grid[0]], [right[0]]
    for k in range(1, len(grid)):
        xs.append(grid[k])
        ys.append(left[k])
        if k + 1 < len(grid) and right[k] != left[k]:
            xs.append(grid[k])
            ys.append(right[k])
    return np.array(xs), np.array(ys)


def unit_base(r: float, a, b):
    """The spectrum a fraction r of the way from spectrum a to spectrum b under unit-base
    interpolation: both mapped onto [0, 1] by their energy ranges, blended, mapped back onto the
    blended range."""
    (xa, da), (xb, db) = a, b
    lo_a, hi_a, lo_b, hi_b = xa[0], xa[-1], xb[0], xb[-1]
    lo, hi = lo_a + r * (lo_b - lo_a), hi_a + r * (hi_b - hi_a)
    if not (hi > lo and hi_a > lo_a and hi_b > lo_b):
        return corresponding(r, a, b)
    u, g = blend(r, ((xa - lo_a) / (hi_a - lo_a), da * (hi_a - lo_a)), ((xb - lo_b) / (hi_b - lo_b), db * (hi_b - lo_b)))
    return normalised(lo + u * (hi - lo), g / (hi - lo))


def corresponding(r: float, a, b):
    """Corresponding-point interpolation: the k-th points of the two spectra move together (unit
    base when the spectra have different numbers of points)."""
    (xa, da), (xb, db) = a, b
    if len(xa) != len(xb):
        return unit_base(r, a, b) if len(xa) >= 2 and len(xb) >= 2 else (xa, da)
    x = xa + r * (xb - xa)
    d = da + r * (db - da)
    return normalised(x, d)


def _law_spectrum(law: int, r: float, a, b):
    return corresponding(r, a, b) if 11 <= law <= 15 else unit_base(r, a, b)


def _distance(grid: np.ndarray, cdf_a: np.ndarray, cdf_b: np.ndarray) -> float:
    """Wasserstein-1 distance of two distributions from their CDFs on a common grid (trapezoids):
    the largest change of the mean of any function of the photon energy whose slope is at most 1.
    A sharp line moved by a few keV costs a few keV, where a CDF difference would count it whole."""
    diff = np.abs(cdf_a - cdf_b)
    return float(np.sum(0.5 * (diff[1:] + diff[:-1]) * np.diff(grid)))


def _blend_error(a, b, w: float, target) -> float:
    """Distance of the module's blend (1 - w) a + w b from target, relative to target's mean."""
    grid = np.union1d(np.union1d(a[0], b[0]), target[0])
    blend = (1 - w) * cdf_at(*a, grid) + w * cdf_at(*b, grid)
    mean_t = mean_energy(*target)
    return _distance(grid, blend, cdf_at(*target, grid)) / mean_t if mean_t > 0 else 0.0


def _refine(e0, s0, e1, s1, law, a, b, ea, eb, depth, out, shape):
    """Spectra strictly between e0 and e1 so that linear blending follows the law from (ea, a)
    to (eb, b)."""
    if depth >= MAX_DEPTH:
        return
    em = 0.5 * (e0 + e1)
    target = shape(*_law_spectrum(law, (em - ea) / (eb - ea), a, b))
    if _blend_error(s0, s1, 0.5, target) <= DISTANCE_TOLERANCE:
        return
    _refine(e0, s0, em, target, law, a, b, ea, eb, depth + 1, out, shape)
    out.append((em, *target))
    _refine(em, target, e1, s1, law, a, b, ea, eb, depth + 1, out, shape)


# Thinning of spectra (evaluations tabulate spectra far finer than a dose needs: MF6 continua of
# model-based evaluations carry hundreds of spectra of hundreds of points per reaction, fission
# photon spectra thousands of points): points are dropped while linear interpolation keeps every
# dropped density within SHAPE_TOLERANCE of its value plus SHAPE_FLOOR of the mean density over the
# spectrum's range (spectra with narrow peaks have densities far above it) and the thinned spectrum
# (renormalised) within THIN_DISTANCE of the given one; whole spectra are dropped while the module's
# blend of their neighbours reproduces them within DISTANCE_TOLERANCE. Both distances bound the
# change of the mean photon energy (and of any response that varies no faster than the energy).
SHAPE_TOLERANCE = 0.1
SHAPE_FLOOR = 0.01
THIN_DISTANCE = 0.005


def thin_spectrum(x: np.ndarray, d: np.ndarray):
    if len(x) <= 2:
        return x, d
    for tolerance, floor in ((SHAPE_TOLERANCE, SHAPE_FLOOR), (SHAPE_TOLERANCE / 5, SHAPE_FLOOR / 5)):
        idx = thin(x, d, tolerance, floor=floor / float(x[-1] - x[0]), law=linear_interpolation)
        thinned = normalised(x[idx], d[idx])
        if _blend_error(thinned, thinned, 0.0, (x, d)) <= THIN_DISTANCE:
            return thinned
    return x, d


def thin_spectra(spectra: list) -> list:
    """The fewest of the placed spectra whose blends reproduce every dropped one (a pair at one
    incident energy, a step, is always kept)."""
    n = len(spectra)
    if n <= 2:
        return list(spectra)
    energies = [s[0] for s in spectra]
    forced = [i == 0 or i == n - 1 or energies[i] == energies[i - 1] or energies[i] == energies[i + 1]
              for i in range(n)]
    kept = [0]
    i = 0
    while i < n - 1:
        j = i + 1
        while j + 1 < n and not forced[j]:
            c = j + 1
            ok = True
            for k in range(i + 1, c):
                w = (energies[k] - energies[i]) / (energies[c] - energies[i])
                if _blend_error(spectra[i][1:], spectra[c][1:], w, spectra[k][1:]) > DISTANCE_TOLERANCE:
                    ok = False
                    break
            if not ok:
                break
            j = c
        kept.append(j)
        i = j
    return [spectra[k] for k in kept]


def for_linear_blend(spectra: list, laws: list[int], shape=lambda x, d: (x, d)) -> list:
    """[(incident, photon energies, densities)] by ascending incident energy, laws[i] the
    evaluation's law between spectra i and i+1; returns the spectra for the module's linear blend
    (see the module docstring), every inserted spectrum passed through shape."""
    if len(spectra) < 2:
        return list(spectra)
    out = [spectra[0]]
    for i in range(len(spectra) - 1):
        (e0, *s0), (e1, *s1) = spectra[i], spectra[i + 1]
        law = laws[i]
        if law == 1:
            out.append((e1, *s0))
        elif law in (2, 3, 4, 5) or e1 <= e0:
            pass  # the linear blend (laws 3-5 between incident energies do not occur in photon spectra)
        else:
            _refine(e0, tuple(s0), e1, tuple(s1), law, tuple(s0), tuple(s1), e0, e1, 0, out, shape)
        out.append(spectra[i + 1])
    return out
