"""Photon removal cross sections per element (barns per atom).

    sigma_R(E) = sigma_incoherent + sigma_photoelectric + sigma_pair,nuclear + sigma_pair,electron
                 + 1/2 sigma_coherent

from the ENDF/B-VIII.0 photoatomic sublibrary (EPDL97), on the element's grid thinned so that
log-log interpolation between the kept points reproduces every dropped point within 0.1 %.
Absorption edges (a rise of the photoelectric cross section) keep both of their points exactly.
"""

from __future__ import annotations

import lzma
from pathlib import Path

import numpy as np

from nuclides import ELEMENT_SYMBOLS

FOLDER = "endfb-viii.0-photoatomic"
TOLERANCE = 1e-3


def read_element(path: Path):
    rows = []
    for line in lzma.open(path, "rt", encoding="ascii"):
        if line.startswith("#") or not line.strip():
            continue
        rows.append([float(v) for v in line.split()])
    data = np.array(rows)
    energy, coherent, incoherent, photo, pair_n, pair_e = data.T
    removal = incoherent + photo + pair_n + pair_e + 0.5 * coherent
    return energy, removal, photo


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


def build(inputs: Path):
    tables = []
    for z in range(1, 101):
        symbol = ELEMENT_SYMBOLS[z]
        path = inputs / FOLDER / f"{symbol}.txt.xz"
        energy, removal, photo = read_element(path)
        if np.any(np.diff(energy) <= 0) or np.any(removal <= 0):
            raise ValueError(f"{symbol}: grid not increasing or removal not positive")
        edges = np.zeros(len(energy), dtype=bool)
        rise = np.nonzero(photo[1:] > photo[:-1])[0]
        edges[rise] = True
        edges[rise + 1] = True
        idx = thin(energy, removal, edges)
        tables.append((symbol, energy[idx], removal[idx], f"{FOLDER}/{symbol}.txt.xz"))
    return tables
