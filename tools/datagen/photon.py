"""Photon removal cross sections per element (barns per atom).

    sigma_R(E) = sigma_incoherent + sigma_photoelectric + sigma_pair,nuclear + sigma_pair,electron
                 + 1/2 sigma_coherent

from the ENDF/B-VIII.0 photoatomic sublibrary (EPDL97), on the element's grid thinned so that
log-log interpolation between the kept points reproduces every dropped point within 0.1 %.
Absorption edges (a rise of the photoelectric cross section) keep both of their points exactly.

For transport in the shells, the interaction components per element from the same files, from the
last grid point at or below COMPONENT_FLOOR (1 keV) to the first at or above COMPONENT_CEILING (100 MeV): coherent, incoherent, photoelectric, and pair
production (nuclear plus electron field, both ending in one positron), on one grid per element
thinned so that the rule of every energy table (log-log, linear where a value is 0) reproduces every
dropped point of each component within 0.1 %, edges kept as above.
"""

from __future__ import annotations

import lzma
from pathlib import Path

import numpy as np

from nuclides import ELEMENT_SYMBOLS

FOLDER = "endfb-viii.0-photoatomic"
TOLERANCE = 1e-3


def read_columns(path: Path):
    """The six columns of an element's file: energy, coherent, incoherent, photoelectric, pair
    production in the nuclear and in the electron field."""
    rows = []
    for line in lzma.open(path, "rt", encoding="ascii"):
        if line.startswith("#") or not line.strip():
            continue
        rows.append([float(v) for v in line.split()])
    return np.array(rows).T


def read_element(path: Path):
    energy, coherent, incoherent, photo, pair_n, pair_e = read_columns(path)
    removal = incoherent + photo + pair_n + pair_e + 0.5 * coherent
    return energy, removal, photo


def edge_points(photo: np.ndarray) -> np.ndarray:
    """Both points of every rise of the photoelectric cross section (an absorption edge)."""
    edges = np.zeros(len(photo), dtype=bool)
    rise = np.nonzero(photo[1:] > photo[:-1])[0]
    edges[rise] = True
    edges[rise + 1] = True
    return edges


def thin(energy: np.ndarray, values: np.ndarray, keep_also: np.ndarray) -> np.ndarray:
    """Indices of the kept points: greedy, each segment as long as log-log interpolation across
    it stays within TOLERANCE of every point it drops, never across a point in keep_also."""
    n = len(energy)
    le, lv = np.log(energy), np.log(values)
    kept = [0]
    a = 0
    while a < n - 1:
        b = a + 1
        while b + 1 < n and not keep_also[b]:
            c = b + 1
            inner = slice(a + 1, c)
            t = (le[inner] - le[a]) / (le[c] - le[a])
            approx = np.exp(lv[a] + t * (lv[c] - lv[a]))
            if np.all(np.abs(approx - values[inner]) <= TOLERANCE * values[inner]):
                b = c
            else:
                break
        kept.append(b)
        a = b
    return np.array(kept)


def interpolate_rule(le0, le1, v0, v1, x):
    """The tables' interpolation at log energies x between two points: log-log, linear where a
    value is 0."""
    t = (x - le0) / (le1 - le0)
    if v0 > 0 and v1 > 0:
        return np.exp(np.log(v0) + t * (np.log(v1) - np.log(v0)))
    e0, e1 = np.exp(le0), np.exp(le1)
    return v0 + (np.exp(x) - e0) / (e1 - e0) * (v1 - v0)


def thin_joint(energy: np.ndarray, columns: list[np.ndarray], keep_also: np.ndarray) -> np.ndarray:
    """Indices of the kept points of one grid shared by several columns: greedy, each segment as
    long as every column is reproduced within TOLERANCE at every point it drops."""
    n = len(energy)
    le = np.log(energy)
    kept = [0]
    a = 0

    def fits(a: int, c: int) -> bool:
        inner = le[a + 1:c]
        for col in columns:
            approx = interpolate_rule(le[a], le[c], col[a], col[c], inner)
            exact = col[a + 1:c]
            if np.any(np.abs(approx - exact) > TOLERANCE * exact):
                return False
        return True

    while a < n - 1:
        b = a + 1
        while b + 1 < n and not keep_also[b] and fits(a, b + 1):
            b += 1
        kept.append(b)
        a = b
    return np.array(kept)


COMPONENT_FLOOR = 1e3  # eV
COMPONENT_CEILING = 1e8  # eV
COMPONENTS = ("coherent", "incoherent", "photoelectric", "pair")


def build_components(inputs: Path):
    """Per element: (symbol, energies, {component: values}, source) with COMPONENTS as keys."""
    tables = []
    for z in range(1, 101):
        symbol = ELEMENT_SYMBOLS[z]
        rel = f"{FOLDER}/{symbol}.txt.xz"
        energy, coherent, incoherent, photo, pair_n, pair_e = read_columns(inputs / rel)
        start = int(np.searchsorted(energy, COMPONENT_FLOOR, side="right")) - 1
        stop = int(np.searchsorted(energy, COMPONENT_CEILING, side="left")) + 1
        sl = slice(max(start, 0), stop)
        energy, photo = energy[sl], photo[sl]
        columns = [coherent[sl], incoherent[sl], photo, pair_n[sl] + pair_e[sl]]
        if np.any(np.diff(energy) <= 0) or any(np.any(c < 0) for c in columns):
            raise ValueError(f"{symbol}: grid not increasing or a negative cross section")
        idx = thin_joint(energy, columns, edge_points(photo))
        tables.append((symbol, energy[idx], dict(zip(COMPONENTS, (c[idx] for c in columns))), rel))
    return tables


def build(inputs: Path):
    tables = []
    for z in range(1, 101):
        symbol = ELEMENT_SYMBOLS[z]
        path = inputs / FOLDER / f"{symbol}.txt.xz"
        energy, removal, photo = read_element(path)
        if np.any(np.diff(energy) <= 0) or np.any(removal <= 0):
            raise ValueError(f"{symbol}: grid not increasing or removal not positive")
        idx = thin(energy, removal, edge_points(photo))
        tables.append((symbol, energy[idx], removal[idx], f"{FOLDER}/{symbol}.txt.xz"))
    return tables
