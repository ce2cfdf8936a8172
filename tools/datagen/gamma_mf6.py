"""Photon products given in MF6 (ENDF-6 formats manual, chapter 6) instead of MF12-15.

A photon subsection (ZAP = 0) is a yield y(E) and a distribution law; its production cross section
is sigma_MT(E) * y(E) with the reaction's MF3 cross section.
  * LAW 1 (continuum energy-angle): at each tabulated incident energy, the first ND secondary
    energies are discrete photons, each with f0 its share of the yield; the rest is a continuum
    tabulated under the LEP law (the whole normalised to 1: the yield is the photon number). A
    primary photon is flagged by a negative energy: -Ep is its
    energy at that incident energy, E_b + A/(A+1) E (E_b its energy at E = 0). Lines are matched
    across incident energies by their energy (primary photons by E_b) and carry the yield times
    their share, which follows the subsection's interpolation law between incident energies; the
    continuum keeps the remaining share, its spectra placed for the module's blend by spectra.py.
  * LAW 2 (two-body, as in radiative capture on hydrogen): one photon whose energy follows from the
    kinematics. The residual nucleus (mass M c^2 = (A + 1) m_n c^2 - Q) takes the recoil: the
    photon energy in the centre of mass is E* - E*^2 / (2 M c^2) (to first order in E*/M c^2),
    E* = Q + A/(A+1) E. The module holds a line as E_0 + k E, so the line is stored exact at the
    lowest and the highest incident energy of the yield (k the slope between them; the curvature
    between is below 0.1 % of the energy for hydrogen's 2.2 MeV line up to 20 MeV).
"""

from __future__ import annotations

import numpy as np

from endf import Evaluation, Tab1, just_below, laws_of_intervals
from spectra import as_piecewise, for_linear_blend, normalised, thin_spectra, thin_spectrum

FOLDER = "endfb-viii.1-neutron-mf6-photons"

# Neutron rest energy, eV (CODATA 2018: 939.56542052 MeV).
NEUTRON_MASS_EV = 939.56542052e6

# Lines of one reaction whose energies (E_b for primary photons) agree within this relative
# amount are one line: the tabulated energies carry 7 significant digits.
LINE_MATCH = 2e-6


def two_body_photon(q: float, awr: float, e: np.ndarray) -> np.ndarray:
    """Photon energy (eV) of a two-body capture-like reaction at incident energies e (eV)."""
    available = q + awr / (awr + 1.0) * e
    mass = (awr + 1.0) * NEUTRON_MASS_EV - q
    return available - available * available / (2.0 * mass)


def _match(keys: list[float], energy: float) -> int:
    for i, k in enumerate(keys):
        if abs(k - energy) <= LINE_MATCH * max(abs(energy), 1.0):
            return i
    keys.append(energy)
    return len(keys) - 1


def _between(values: np.ndarray, incident: np.ndarray, laws: list[int], energies: np.ndarray) -> np.ndarray:
    """A quantity tabulated at the incident energies, at other energies: linear, or the lower value
    on histogram intervals; 0 outside."""
    out = np.interp(energies, incident, values, left=0.0, right=0.0)
    k = np.clip(np.searchsorted(incident, energies, side="right") - 1, 0, len(incident) - 1)
    for i, law in enumerate(laws):
        if law == 1:
            inside = (k == i) & (energies < incident[i + 1])
            out[inside] = values[i]
    return out


def _step_grid(incident: np.ndarray, laws: list[int], extra: np.ndarray) -> np.ndarray:
    """Incident energies for a table under the module's log-log law: the tabulated ones, the
    extra ones, and the end of every histogram interval just below its upper energy."""
    pieces = [incident, extra]
    for i, law in enumerate(laws):
        if law == 1:
            pieces.append([just_below(incident[i + 1])])
    grid = np.unique(np.concatenate(pieces))
    return grid[(grid >= incident[0]) & (grid <= incident[-1])]


def read_law1(sec, awr: float, y: Tab1, mt: int):
    """(lines as (energy, recoil, photons per reaction, incident grid), continuum or None) of a LAW 1
    photon subsection; the continuum is (mt, photons per reaction, incident grid, spectra). The
    grid holds the tabulated incident energies and a point just below every step."""
    (_, _, _, lep), ne, nbt, codes = sec.tab2()
    incident = np.zeros(ne)
    recoil = awr / (awr + 1.0)
    keys: list[float] = []
    primary: list[bool] = []
    shares: list[dict] = []  # per incident energy: line index -> share
    spectra, fractions = [], []
    for i in range(ne):
        (_, e, nd, na, nep), data = sec.list_record()
        incident[i] = e
        width = na + 2
        ep, f0 = data[0::width][:nep], data[1::width][:nep]
        row: dict = {}
        for j in range(nd):
            is_primary = ep[j] < 0
            base = -ep[j] - recoil * e if is_primary else ep[j]
            before = len(keys)
            k = _match(keys, base)
            if len(keys) > before:
                primary.append(is_primary)
            row[k] = row.get(k, 0.0) + f0[j]
        x, d = ep[nd:], f0[nd:]
        if len(x) >= 2:
            x, d = as_piecewise(x, d, [lep] * (len(x) - 1))
            area = max(float(np.sum(0.5 * (d[1:] + d[:-1]) * np.diff(x))), 0.0)
        else:
            area = 0.0
        # the distribution is normalised to 1 (some evaluations' sums are off by a few per cent):
        # the photon number is the yield
        total = sum(row.values()) + area
        if total > 0:
            row = {k: v / total for k, v in row.items()}
            area /= total
        shares.append(row)
        fractions.append(area)
        spectra.append((e, *thin_spectrum(*normalised(x, d))) if area > 0 else None)
    laws = laws_of_intervals(ne, nbt, codes)
    yield_grid = _step_grid(incident, laws, np.concatenate([y.x, y.points_below_steps()]))
    lines = []
    for k, base in enumerate(keys):
        share = np.array([row.get(k, 0.0) for row in shares])
        if np.any(share > 0):
            lines.append((base, recoil if primary[k] else 0.0, ShareOfYield(y, share, incident, laws), yield_grid))
    continuum = None
    fraction = np.array(fractions)
    if np.any(fraction > 0):
        kept = [(s, law) for s, law in zip(spectra, laws + [2]) if s is not None]
        tabulated = [s for s, _ in kept]
        placed = thin_spectra(for_linear_blend(tabulated, [law for _, law in kept[:-1]], thin_spectrum))
        continuum = (mt, ShareOfYield(y, fraction, incident, laws), yield_grid, placed)
    return lines, continuum


class ShareOfYield:
    """Photons per reaction of one line (or of the continuum): the yield y(E) times the share
    tabulated at the incident energies under their laws; the product of two functions, so it is
    resampled as a function, not as its values at the tabulated energies."""

    def __init__(self, y: Tab1, share: np.ndarray, incident: np.ndarray, laws: list[int]):
        self.y, self.share, self.incident, self.laws = y, share, incident, laws

    def __call__(self, energies) -> np.ndarray:
        e = np.asarray(energies, dtype=float)
        return np.maximum(self.y(e), 0.0) * _between(self.share, self.incident, self.laws, e)


def read(path, reduced: Evaluation, mf3):
    """(lines [(energy, recoil, sigma, xs grid, (photons per reaction, its grid), mt)], continua
    [(mt, photons per reaction, incident grid, spectra)], skipped MTs) of the MF6 photon products in path; mf3(mt) gives (sigma, thinned grid)
    or None. A reaction whose MF3 cross section is not in the reduced evaluation cannot be
    normalised and is skipped (and reported)."""
    ev = Evaluation.read(path, {6})
    lines, continua, skipped = [], [], []
    for mt in ev.mts(6):
        found = mf3(mt)
        if found is None:
            skipped.append(mt)
            continue
        sigma, xs_grid = found
        sec = ev.section(6, mt)
        _, awr, _, _, nk, _ = sec.cont()
        for _ in range(nk):
            (zap, _, _, law), y = sec.tab1()
            if zap != 0:
                raise ValueError(f"{path.name} MF6 MT{mt}: product ZAP={zap} in a photon file")
            if law == 1:
                found_lines, continuum = read_law1(sec, awr, y, mt)
                for base, recoil, fn, grid in found_lines:
                    lines.append((base, recoil, sigma, xs_grid, (fn, grid), mt))
                if continuum is not None:
                    continua.append(continuum)
            elif law == 2:
                _, ne, _, _ = sec.tab2()
                for _ in range(ne):
                    sec.list_record()
                q = reduced.q_value(mt)
                lo, hi = float(y.x[0]), float(y.x[-1])
                e_lo, e_hi = two_body_photon(q, awr, np.array([lo, hi]))
                slope = (e_hi - e_lo) / (hi - lo)
                lines.append((e_lo - slope * lo, slope, sigma, xs_grid, (y, y.x), mt))
            else:
                raise ValueError(f"{path.name} MF6 MT{mt}: photon LAW {law} not supported")
    return lines, continua, skipped
