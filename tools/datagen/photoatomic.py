"""Per-element photon scattering functions, subshell photoelectric cross sections and fluorescence
X-ray lines, from the ENDF/B-VIII.1 photo-atomic (EPICS2023) and atomic-relaxation (EADL)
sublibraries: photoat-ZZZ_Sy_000.endf and atom-ZZZ_Sy_000.endf, Z = 1-100.

build(inputs) returns four lists of tables (name, x, y), every x strictly ascending, float64:

incoherent_scattering_function  name "Pb": the incoherent scattering function S(x, Z) of MF27/MT504,
    as the file gives it, x = sin(theta/2)/lambda in inverse angstrom (from x = 0, where S = 0, to
    1e9, where S = Z), y = S (number of electrons, dimensionless).
coherent_form_factor            name "Pb": the coherent (Rayleigh) atomic form factor F(x, Z) of
    MF27/MT502, same x; F(0) = Z.
    The file interpolates both lin-lin (ENDF law 2) over the whole range, including the first
    interval from x = 0; every point of the file is kept, so lin-lin between the stored points
    is the file's own function.
subshell_photoelectric          name "Pb K", "Pb L1", ...: the photoionisation cross section of
    one subshell (MF23/MT534-572), barns per atom, on its own energy grid in eV, for every subshell
    whose binding energy is at least MIN_ENERGY (1 keV). The subshell names are the ENDF
    designators of the MF23 MT numbers (SHELLS). The file gives the edge as a step, a point
    (E_b, 0) followed by (E_b, sigma(E_b)); the zero point is left out, so the table starts with
    the value just above the edge at the binding energy E_b, and sigma = 0 below the table. The
    file's law is lin-lin; the stored grid is thinned so that log-log interpolation between the
    kept points reproduces every point of the file within TOLERANCE (0.1 %): interpolate log-log.
    The first point (the threshold) and the last are kept exactly.
fluorescence_lines              name "Pb K", ...: for each subshell of subshell_photoelectric, the
    expected number of fluorescence X-ray photons emitted per initial vacancy in that subshell over
    the whole relaxation cascade of MF28/MT533. A radiative transition (SUBK = 0) emits a photon of
    the tabulated energy ETR and moves the vacancy to subshell SUBJ; a non-radiative (Auger,
    Coster-Kronig) transition emits an electron and leaves vacancies in SUBJ and SUBK. The photon
    energy is the difference of the two subshells' binding energies EBI (see below). Expected
    vacancy numbers propagate linearly, so the subshells are processed from the most to the least
    bound, each passing its vacancies on with the fractions FTR; vacancies in subshells without
    transition data end there. x = photon energy EBI(SUBI) - EBI(SUBJ) in eV (lines of equal energy merged, their
    yields added), y = photons per initial vacancy. Kept: lines of at least MIN_ENERGY (1 keV) whose
    yield is at least MIN_YIELD (1e-4); the kept yields are as computed, not renormalised. A
    subshell with fewer than two lines left has no table (a table has at least two points); its
    cross section is still listed. These are discrete lines: x is not a grid to interpolate on.
    The tabulated transition energy ETR is not used: it is not the difference of the binding
    energies in the same files (revised in 2017, the transitions not) and misses the measured
    lines by a median 0.24 % and up to 3 % (Pb K-L3: ETR 75250 eV; the binding energies give
    88011 - 13041 = 74970 eV, the measured K-alpha1 line is 74969 eV), some Fm K lines even lying
    above the K edge. The binding energies also place the K edge of the cross sections exactly.

build(inputs, dropped) also fills the dict dropped with, for every subshell of
subshell_photoelectric, the fraction of the energy carried by its photons of at least 1 keV
(sum of E * yield) that the cut leaves out: 1 where no table is left (one line or none above the
yield cut), 0 where there is no line of at least 1 keV. sources(symbol) names the two files an element's
tables come from, relative to inputs.

The relaxation files write some exponents with a Fortran "D" ("3.82558D-4"); it is read as "E".
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from endf import Evaluation, Section
from nuclides import ELEMENT_SYMBOLS
from photon import TOLERANCE, thin

FOLDER = "endfb-viii.1-photoatomic-atomic"
MIN_ENERGY = 1000.0  # eV: binding energy of a listed subshell, energy of a kept photon line
MIN_YIELD = 1e-4  # photons per initial vacancy: lines below are left out of the tables

# ENDF-6 subshell designators (ENDF-102, MF23 MT534-572; MF28 numbers the same subshells
# SUBI = MT - 533): K, L1-L3, M1-M5, N1-N7, O1-O9, P1-P11, Q1-Q3.
SHELLS = {534 + i: name for i, name in enumerate(
    ["K"] + [f"{shell}{n}" for shell, count in (("L", 3), ("M", 5), ("N", 7), ("O", 9), ("P", 11), ("Q", 3))
             for n in range(1, count + 1)])}

KEYS = ("incoherent_scattering_function", "coherent_form_factor", "subshell_photoelectric", "fluorescence_lines")


def sources(symbol: str) -> tuple[str, str]:
    """The photo-atomic and the atomic-relaxation file of an element, relative to the inputs folder."""
    z = ELEMENT_SYMBOLS.index(symbol)
    return (f"{FOLDER}/photoat-{z:03d}_{symbol}_000.endf.xz", f"{FOLDER}/atom-{z:03d}_{symbol}_000.endf.xz")


def _tab1(evaluation: Evaluation, mf: int, mt: int):
    sec = evaluation.section(mf, mt)
    sec.cont()  # ZA, AWR
    _, tab = sec.tab1()
    return tab


def _ascending(name: str, x: np.ndarray, y: np.ndarray):
    if len(x) < 2 or np.any(np.diff(x) <= 0):
        raise ValueError(f"{name}: grid not strictly ascending")
    return x.astype(np.float64), y.astype(np.float64)


def scattering_function(evaluation: Evaluation, mt: int, name: str):
    """(x, y) of an MF27 section, as the file gives it (its law must be lin-lin throughout)."""
    tab = _tab1(evaluation, 27, mt)
    if set(tab.law) != {2}:
        raise ValueError(f"{name} MF27/MT{mt}: interpolation laws {tab.law}, expected lin-lin")
    return _ascending(name, tab.x, tab.y)


def subshell_cross_section(x: np.ndarray, y: np.ndarray, name: str):
    """The cross section from its threshold on (the zero point of the step at the edge left out),
    thinned for log-log interpolation."""
    if len(x) > 1 and y[0] == 0.0 and x[1] == x[0]:
        x, y = x[1:], y[1:]
    if x[0] <= 0 or np.any(y <= 0):
        raise ValueError(f"{name}: non-positive energy or cross section, log-log is undefined")
    x, y = _ascending(name, x, y)
    kept = thin(x, y, np.zeros(len(x), dtype=bool))
    return x[kept], y[kept]


class Relaxation:
    """MF28/MT533 of one element: per subshell SUBI its binding energy (eV) and its transitions,
    rows (SUBJ, SUBK, ETR in eV, FTR), SUBK = 0 for a radiative one."""

    def __init__(self, binding: dict[int, float], transitions: dict[int, np.ndarray]):
        self.binding = binding
        self.transitions = transitions
        # most bound first; a transition must lead to subshells later in this order
        self.order = sorted(binding, key=lambda s: (-binding[s], s))
        rank = {s: i for i, s in enumerate(self.order)}
        for s, rows in transitions.items():
            for j, k in rows[:, :2].astype(int):
                if rank.get(j, -1) <= rank[s] or (k and rank.get(k, -1) <= rank[s]):
                    raise ValueError(f"transition of subshell {s} to ({j}, {k}) is not outward")

    @classmethod
    def read(cls, evaluation: Evaluation) -> "Relaxation":
        lines = [line[:66].replace("D", "E") + line[66:] for line in evaluation.sections[(28, 533)]]
        sec = Section(lines)
        nss = sec.cont()[4]
        binding, transitions = {}, {}
        for _ in range(nss):
            (subi, _, _, _, ntr), values = sec.list_record()
            s = int(subi)
            binding[s] = float(values[0])
            if ntr:
                transitions[s] = values[6:6 * (ntr + 1)].reshape(ntr, 6)[:, :4]
        return cls(binding, transitions)

    def cascade(self, initial: int):
        """Expected outcome of one vacancy in subshell initial: (photon energies, photons per vacancy
        for each radiative transition, Auger electrons per vacancy, vacancies left per subshell)."""
        vacancies = dict.fromkeys(self.order, 0.0)
        vacancies[initial] = 1.0
        energies, yields, electrons = [], [], 0.0
        for s in self.order:
            n = vacancies[s]
            if n == 0.0 or s not in self.transitions:
                continue
            vacancies[s] = 0.0
            for j, k, _, ftr in self.transitions[s]:
                moved = n * ftr
                vacancies[int(j)] += moved
                if k == 0:
                    energies.append(self.binding[s] - self.binding[int(j)])
                    yields.append(moved)
                else:
                    vacancies[int(k)] += moved
                    electrons += moved
        return np.array(energies), np.array(yields), electrons, {s: v for s, v in vacancies.items() if v}

    def lines(self, initial: int):
        """Fluorescence lines of one vacancy in subshell initial, equal energies merged: (energies,
        yields) ascending in energy, all of them."""
        energies, yields, _, _ = self.cascade(initial)
        merged, where = np.unique(energies, return_inverse=True)
        return merged, np.bincount(where, weights=yields, minlength=len(merged))


def fluorescence_table(energies: np.ndarray, yields: np.ndarray):
    """The lines of at least MIN_ENERGY with a yield of at least MIN_YIELD, and the fraction of the
    energy of the lines of at least MIN_ENERGY that the yield cut leaves out."""
    hard = energies >= MIN_ENERGY
    e, y = energies[hard], yields[hard]
    kept = y >= MIN_YIELD
    total = float(np.sum(e * y))
    dropped = float(np.sum(e[~kept] * y[~kept])) / total if total > 0 else 0.0
    return e[kept].astype(np.float64), y[kept].astype(np.float64), dropped


def build_element(inputs: Path, z: int, dropped: dict[str, float] | None = None):
    """The tables of one element, keyed as build's."""
    symbol = ELEMENT_SYMBOLS[z]
    photo_file, atom_file = sources(symbol)
    photo = Evaluation.read(inputs / photo_file, {23, 27})
    relaxation = Relaxation.read(Evaluation.read(inputs / atom_file, {28}))
    out = {key: [] for key in KEYS}
    out["incoherent_scattering_function"].append((symbol, *scattering_function(photo, 504, symbol)))
    out["coherent_form_factor"].append((symbol, *scattering_function(photo, 502, symbol)))
    for mt in photo.mts(23):
        if mt not in SHELLS:
            continue
        name = f"{symbol} {SHELLS[mt]}"
        tab = _tab1(photo, 23, mt)
        threshold = tab.x[0]
        binding = relaxation.binding.get(mt - 533)
        if binding is not None and binding != threshold:
            raise ValueError(f"{name}: MF23 threshold {threshold} eV, MF28 binding energy {binding} eV")
        if threshold < MIN_ENERGY:
            continue
        out["subshell_photoelectric"].append((name, *subshell_cross_section(tab.x, tab.y, name)))
        e, y, fraction = fluorescence_table(*relaxation.lines(mt - 533))
        if len(e) >= 2:
            out["fluorescence_lines"].append((name, e, y))
        elif len(e) == 1:
            fraction = 1.0  # one line makes no table (x needs two points): all of it is left out
        if dropped is not None:
            dropped[name] = fraction
    return out


def build(inputs: Path, dropped: dict[str, float] | None = None) -> dict[str, list[tuple[str, np.ndarray, np.ndarray]]]:
    """The four lists of tables for Z = 1-100 (see the module docstring); dropped, when given, gets
    the fraction of photon energy the yield cut leaves out of each subshell's lines."""
    out = {key: [] for key in KEYS}
    for z in range(1, 101):
        for key, tables in build_element(inputs, z, dropped).items():
            out[key] += tables
    return out


def main() -> None:
    import sys
    import time

    inputs = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[3] / "shared" / "nuclear-data"
    start = time.perf_counter()
    dropped: dict[str, float] = {}
    tables = build(inputs, dropped)
    print(f"build: {time.perf_counter() - start:.1f} s")
    for key, rows in tables.items():
        print(f"{key}: {len(rows)} tables, {sum(len(x) for _, x, _ in rows)} points")
    with_lines = {name for name, _, _ in tables["fluorescence_lines"]}
    missing = [name for name, _, _ in tables["subshell_photoelectric"] if name not in with_lines]
    print(f"subshells without a fluorescence table: {', '.join(missing) or 'none'}")
    worst = max(with_lines, key=dropped.get)
    print(f"largest photon energy fraction the yield cut leaves out of a table: {dropped[worst]:.3e} ({worst})")


if __name__ == "__main__":
    main()
