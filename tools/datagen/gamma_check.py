"""Check of the photon-production records against the evaluations, re-read for their totals.

For every key whose record is read from an ENDF-6 evaluation, the total photon production per
incident energy is computed again straight from the evaluation by the ENDF-6 rules, without the
record's lines, groups, thinning or placed spectra:
  * photon number (photons x barns): MF12 LO=1 total multiplicity x the MF3 cross section; MF12
    LO=2 the expected number of photons of the cascade from the level (transition probability x
    photon probability, summed down the levels of the reaction family) x the MF3 cross section;
    MF13 the production cross sections; MF6 (the photon-products file) yield x the MF3 cross
    section;
  * photon energy (eV x barns), where the evaluation states every spectrum: lines at their energy
    (primary photons moving with the neutron energy), MF15 and MF6 LAW 1 continua by their mean
    energy, interpolated between incident energies by the evaluation's law (histogram: the lower
    one; linear and corresponding points: the linear blend of the means; unit base: the blend of
    the means on the unit scale, mapped onto the blended energy range), MF6 LAW 2 by the two-body
    kinematics.
Both are computed at POINTS_PER_BIN incident energies in each of FINE_PER_DECADE bins per decade from
1e-5 eV to 20 MeV and compared with the record as the module reads it (values rounded as stored, its
interpolation of tables, spectra blended linearly between incident energies): the averages over
each bin within TOLERANCE (photon number) and ENERGY_TOLERANCE (photon energy), and the photon
number at every single energy within POINT_TOLERANCE. Energies where the evaluation's number is below
FLOOR of its largest value (the first energies above a threshold) are not compared. A key beyond
the tolerances must be listed in EXPECTED with its reason, and a listed key that passes is
reported too, so the list stays true.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from endf import Evaluation, Tab1, laws_of_intervals
from gamma_mf6 import NEUTRON_MASS_EV
from parallel import parallel_map
from storage import round_values
from thinning import module_interpolation

FINE_PER_DECADE = 20
POINTS_PER_BIN = 8
LOWEST, HIGHEST = 1e-5, 2e7
# The stored records follow the evaluations within their own tolerances: reaction cross sections
# thinned to 1.5 % (one-signed over a thinned interval, so averages keep it), yields to 0.2-0.5 %,
# values rounded to 6e-8; spectra placed and thinned within 1 % of the mean energy. A missing or
# doubled reaction, a wrong law, normalisation or threshold moves a bin by far more.
TOLERANCE = 0.02
ENERGY_TOLERANCE = 0.03
# Every single energy within POINT_TOLERANCE: a fault confined to a narrow range (a wrong law
# just above a threshold) shows here before it moves a bin.
POINT_TOLERANCE = 0.025
FLOOR = 1e-4


# Keys allowed beyond TOLERANCE, with the reason (filled from the check's own findings).
EXPECTED: dict[str, str] = {}


def fine_grid() -> np.ndarray:
    """POINTS_PER_BIN energies (evenly in lethargy) in each of FINE_PER_DECADE bins per decade."""
    bins = int(round(np.log10(HIGHEST / LOWEST) * FINE_PER_DECADE))
    edges = np.geomspace(LOWEST, HIGHEST, bins + 1)
    steps = (np.arange(POINTS_PER_BIN) + 0.5) / POINTS_PER_BIN
    return (edges[:-1, None] * (edges[1:, None] / edges[:-1, None]) ** steps[None, :]).ravel()


# ---- the evaluation, read for its totals


@dataclass
class Totals:
    key: str
    number: np.ndarray
    energy: np.ndarray
    energy_stated: bool = True
    notes: list = field(default_factory=list)


def _moments_tab1(t: Tab1, laws=None):
    """Zeroth and first moment of a tabulated density under its own laws (exact for histogram
    and linear intervals, 64 sub-intervals elsewhere)."""
    m0 = m1 = 0.0
    for i in range(len(t.x) - 1):
        x0, x1 = t.x[i], t.x[i + 1]
        if x1 <= x0:
            continue
        law = t.law_of_interval(i) if laws is None else laws
        y0, y1 = t.y[i], t.y[i + 1]
        if law == 1:
            m0 += y0 * (x1 - x0)
            m1 += y0 * (x1 * x1 - x0 * x0) / 2
        elif law == 2:
            m0 += 0.5 * (y0 + y1) * (x1 - x0)
            m1 += (x1 - x0) * (y0 * (2 * x0 + x1) + y1 * (x0 + 2 * x1)) / 6
        else:
            xs = np.linspace(x0, x1, 65)
            ys = Tab1(np.array([x0, x1]), np.array([y0, y1]), [2], [law])(xs)
            h = np.diff(xs)
            m0 += float(np.sum(0.5 * (ys[1:] + ys[:-1]) * h))
            m1 += float(np.sum(0.5 * (ys[1:] * xs[1:] + ys[:-1] * xs[:-1]) * h))
    return m0, m1


def _weight(code: int, e0: float, e1: float, e: np.ndarray) -> np.ndarray:
    """Fraction of the way from e0 to e1 under the last digit of an interpolation code."""
    digit = code % 10
    if digit == 1:
        return np.where(e < e1, 0.0, 1.0)
    if digit in (3, 5) and e0 > 0:
        return np.log(e / e0) / np.log(e1 / e0)
    return (e - e0) / (e1 - e0)


def _corresponding_mean(a, b, law: int, w: float) -> float:
    """Mean of the corresponding-point interpolation of two tabulated spectra (x, density) with
    equal numbers of points: the k-th points move together, energies and densities linearly."""
    x = (1 - w) * a[0] + w * b[0]
    d = (1 - w) * a[1] + w * b[1]
    m0, m1 = _moments_tab1(Tab1(x, d, [len(x)], [law]), laws=law)
    return m1 / m0 if m0 > 0 else 0.0


def _blended_mean(incident, means, lows, highs, codes, e: np.ndarray, shapes=None, law: int = 2) -> np.ndarray:
    """Mean photon energy at the incident energies e of spectra tabulated at `incident` (mean,
    lowest and highest photon energy of each), under the evaluation's codes between them; the end
    spectra outside. Corresponding points (codes 11-15) need the spectra themselves (shapes, under
    `law`); with unequal numbers of points they are read as unit base."""
    incident = np.asarray(incident, dtype=float)
    means, lows, highs = (np.asarray(v, dtype=float) for v in (means, lows, highs))
    out = np.where(e < incident[0], means[0], means[-1])
    if len(incident) < 2:
        return out
    for i, code in enumerate(codes):
        e0, e1 = incident[i], incident[i + 1]
        inside = (e >= e0) & (e < e1)
        if e1 <= e0 or not np.any(inside):
            continue
        w = _weight(code, e0, e1, e[inside])
        if 11 <= code <= 15 and shapes is not None and len(shapes[i][0]) == len(shapes[i + 1][0]):
            out[inside] = [_corresponding_mean(shapes[i], shapes[i + 1], law, float(v)) for v in w]
        elif 11 <= code <= 25:
            ua = (means[i] - lows[i]) / (highs[i] - lows[i]) if highs[i] > lows[i] else 0.5
            ub = (means[i + 1] - lows[i + 1]) / (highs[i + 1] - lows[i + 1]) if highs[i + 1] > lows[i + 1] else 0.5
            lo = lows[i] + w * (lows[i + 1] - lows[i])
            hi = highs[i] + w * (highs[i + 1] - highs[i])
            out[inside] = lo + (hi - lo) * ((1 - w) * ua + w * ub)
        else:
            out[inside] = (1 - w) * means[i] + w * means[i + 1]
    return out


def _mf15_mean(ev: Evaluation, mt: int, e: np.ndarray):
    """Mean photon energy of the MF15 spectra of MT at e, or None without MF15."""
    if not ev.has(15, mt):
        return None
    sec = ev.section(15, mt)
    _, _, _, _, nc, _ = sec.cont()
    total = np.zeros(len(e))
    for _ in range(nc):
        _, p = sec.tab1()
        _, ne, nbt, law = sec.tab2()
        incident, means, lows, highs = [], [], [], []
        for _ in range(ne):
            (_, inc, _, _), g = sec.tab1()
            m0, m1 = _moments_tab1(g)
            incident.append(inc)
            means.append(m1 / m0 if m0 > 0 else 0.0)
            lows.append(g.x[0])
            highs.append(g.x[-1])
        held = p(np.clip(e, p.x[0], p.x[-1]))  # a partial probability holds its end values outside its table
        total += held * _blended_mean(incident, means, lows, highs, laws_of_intervals(ne, nbt, law), e)
    return total


def _cascade_counts(levels: dict, start: float, memo: dict, depth: int = 0):
    """(photons, photon energy) of the cascade from a level; levels maps level energy ->
    [(final level, transition probability, photon probability)]."""
    key = None
    for level in levels:
        if abs(level - start) <= 1e-5 * max(1.0, abs(start)):
            key = level
            break
    if key is None or depth > 60:
        return 0.0, 0.0
    if key in memo:
        return memo[key]
    number = energy = 0.0
    for to, tp, gp in levels[key]:
        below_n, below_e = _cascade_counts(levels, to, memo, depth + 1) if to > 0 else (0.0, 0.0)
        number += tp * (gp + below_n)
        energy += tp * (gp * (key - to) + below_e)
    memo[key] = (number, energy)
    return number, energy


def _family(mt: int) -> int:
    for base, top in ((50, 91), (600, 649), (650, 699), (700, 749), (750, 799), (800, 849), (875, 891)):
        if base < mt < top:
            return base
    return mt


def _law1_energy(sec, awr: float, y: Tab1, e: np.ndarray) -> np.ndarray:
    """Photon energy per reaction of an MF6 LAW 1 photon subsection at e (yield included)."""
    (_, _, _, lep), ne, nbt, law = sec.tab2()
    incident, lines_mean, cont_mean, cont_share, lows, highs, shapes = [], [], [], [], [], [], []
    for _ in range(ne):
        (_, inc, nd, na, nep), data = sec.list_record()
        width = na + 2
        ep, f = data[0::width][:nep], data[1::width][:nep]
        incident.append(inc)
        x, d = ep[nd:], f[nd:]
        if len(x) >= 2:
            m0, m1 = _moments_tab1(Tab1(x, d, [len(x)], [lep]), laws=lep)
        else:
            m0 = m1 = 0.0
        total = float(np.sum(f[:nd])) + m0 or 1.0  # the distribution is normalised to 1
        lines_mean.append(float(np.sum(f[:nd] * np.abs(ep[:nd]))) / total)
        m0, m1 = m0 / total, m1 / total
        cont_share.append(m0)
        cont_mean.append(m1 / m0 if m0 > 0 else 0.0)
        shapes.append((x, d))
        lows.append(x[0] if len(x) else 0.0)
        highs.append(x[-1] if len(x) else 0.0)
    codes = laws_of_intervals(ne, nbt, law)
    # lines: their energy sum blends linearly (primary photons move with E, which the blend of
    # the tabulated energies follows); the continuum: its share times its mean
    line_part = _blended_mean(incident, lines_mean, lines_mean, lines_mean, [c % 10 for c in codes], e)
    share = _blended_mean(incident, cont_share, cont_share, cont_share, [c % 10 for c in codes], e)
    mean = _blended_mean(incident, cont_mean, lows, highs, codes, e, shapes, lep)
    inside = (e >= incident[0]) & (e <= incident[-1])
    return y(e) * np.where(inside, line_part + share * mean, 0.0)


def read_totals(path: Path, extra: Path, key: str) -> Totals:
    e = fine_grid()
    ev = Evaluation.read(path, {3, 12, 13, 15})
    t = Totals(key, np.zeros(len(e)), np.zeros(len(e)))

    def mf3(mt):
        return ev.cross_section(mt)(e) if ev.has(3, mt) else None

    def add_continuum(mt, production, label):
        mean = _mf15_mean(ev, mt, e)
        t.number += production
        if mean is None:
            t.energy_stated = False
            t.notes.append(f"{label} MT{mt}: spectrum not stated")
        else:
            t.energy += production * mean

    levels: dict = {}
    cascades = []
    for mt in ev.mts(12):
        sec = ev.section(12, mt)
        _, awr, lo, lg, nk, _ = sec.cont()
        sigma = mf3(mt)
        if lo == 1:
            if nk > 1:
                sec.tab1()  # the total multiplicity: the partials are summed instead
            subsections = [sec.tab1() for _ in range(nk)]
            if sigma is None:
                t.notes.append(f"MF12 MT{mt}: no MF3 cross section, left out")
                continue
            for (eg, _, lp, lf), yk in subsections:
                if lf == 1 or eg == 0:
                    add_continuum(mt, sigma * yk(e), "MF12")
                else:
                    t.number += sigma * yk(e)
                    t.energy += sigma * yk(e) * (eg + (awr / (awr + 1) * e if lp == 2 else 0.0))
        elif lo == 2:
            (es, _, _, _, nt), data = sec.list_record()
            width = lg + 1
            levels.setdefault(_family(mt), {})[es] = [
                (data[width * i], data[width * i + 1], data[width * i + 2] if lg == 2 else 1.0) for i in range(nt)]
            cascades.append((mt, es))
    memos: dict = {}
    for mt, es in cascades:
        sigma = mf3(mt)
        if sigma is None:
            t.notes.append(f"MF12 MT{mt}: no MF3 cross section, left out")
            continue
        n, en = _cascade_counts(levels[_family(mt)], es, memos.setdefault(_family(mt), {}))
        t.number += sigma * n
        t.energy += sigma * en
    for mt in ev.mts(13):
        sec = ev.section(13, mt)
        _, awr, _, _, nk, _ = sec.cont()
        if nk > 1:
            sec.tab1()
        for _ in range(nk):
            (eg, _, lp, lf), s = sec.tab1()
            if lf == 1 or eg == 0:
                add_continuum(mt, s(e), "MF13")
            else:
                t.number += s(e)
                t.energy += s(e) * (eg + (awr / (awr + 1) * e if lp == 2 else 0.0))
    if extra.is_file():
        photons = Evaluation.read(extra, {6})
        for mt in photons.mts(6):
            sigma = mf3(mt)
            if sigma is None:
                t.notes.append(f"MF6 MT{mt}: no MF3 cross section in the input, left out")
                continue
            sec = photons.section(6, mt)
            _, awr, _, _, nk, _ = sec.cont()
            for _ in range(nk):
                (_, _, _, law), y = sec.tab1()
                t.number += sigma * y(e)
                if law == 1:
                    t.energy += sigma * _law1_energy(sec, awr, y, e)
                else:  # two-body: one photon of the kinematic energy
                    _, ne, _, _ = sec.tab2()
                    for _ in range(ne):
                        sec.list_record()
                    head = ev.section(3, mt)
                    head.cont()
                    (_, q, _, _), _ = head.tab1()  # QI of the reaction
                    available = q + awr / (awr + 1) * e
                    mass = (awr + 1) * NEUTRON_MASS_EV - q
                    t.energy += sigma * y(e) * (available - available**2 / (2 * mass))
    return t


# ---- the record, as the module reads it


def module_table(grid, values, e: np.ndarray) -> np.ndarray:
    """The module's interpolation of a table (log-log; linear where an energy or value is <= 0; the
    upper value at a step), 0 outside the grid."""
    grid, values = np.asarray(grid, dtype=float), np.asarray(values, dtype=float)
    out = np.zeros(len(e))
    n = len(grid)
    if n < 2:
        return out
    inside = (e >= grid[0]) & (e <= grid[-1])
    i = np.clip(np.searchsorted(grid, e, side="right") - 1, 0, n - 2)
    x0, x1, y0, y1 = grid[i], grid[i + 1], values[i], values[i + 1]
    value = np.where(x0 == x1, y1, module_interpolation(x0, x1, y0, y1, e))
    out[inside] = value[inside]
    return out


def _spectrum_mean(x, d) -> float:
    if len(x) < 2:
        return 0.0
    h = np.diff(x)
    return float(np.sum(h * (d[:-1] * (2 * x[:-1] + x[1:]) + d[1:] * (x[:-1] + 2 * x[1:])) / 6.0))


def _stored_mean(spectra: list, e: np.ndarray) -> np.ndarray:
    """Mean photon energy of the module's blend of the stored spectra at e."""
    ordered = sorted(spectra, key=lambda s: s[0])
    incident = np.array([s[0] for s in ordered])
    means = np.array([_spectrum_mean(x, round_values(d)) for _, x, d in ordered])
    m = len(ordered)
    if m == 1:
        return np.full(len(e), means[0])
    v = np.clip(np.searchsorted(incident, e, side="right") - 1, 0, m - 2)
    a, b = incident[v], incident[v + 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        w = np.where(a == b, 1.0, (e - a) / (b - a))
    out = (1 - w) * means[v] + w * means[v + 1]
    out = np.where(e < incident[0], means[0], out)
    return np.where(e > incident[-1], means[-1], out)


def stored_totals(record, e: np.ndarray):
    """(photon number, photon energy) production of a record at e, as the module reads it."""
    number, energy = np.zeros(len(e)), np.zeros(len(e))
    groups = [module_table(grid, round_values(p), e) for grid, p in zip(record.group_grids, record.production)]
    for photon, g, factor, y, recoil in zip(record.line_energies, record.line_groups, record.line_factors,
                                            record.line_yields, record.line_recoils):
        n = factor * groups[int(g)]
        if y is not None:
            n = n * module_table(y[0], round_values(y[1]), e)
        number += n
        energy += n * (photon + recoil * e)
    for c in record.continua:
        p = module_table(c.grid, round_values(c.production), e)
        if c.group is not None:
            p = p * groups[record.group_of[c.group]]
        if c.spectra:
            number += p
            energy += p * _stored_mean(c.spectra, e)
    return number, energy


# ---- the comparison


@dataclass
class Outcome:
    key: str
    number_deviation: float  # largest over the bins of the bin average
    energy_deviation: float | None  # the same; None where the evaluation does not state every spectrum
    point_deviation: float  # largest of the photon number at single energies
    notes: list
    at: float  # incident energy (eV) of the largest bin deviation

    def passes(self) -> bool:
        return self.number_deviation <= TOLERANCE and (self.energy_deviation or 0.0) <= ENERGY_TOLERANCE and \
            self.point_deviation <= POINT_TOLERANCE


def _deviation(stored: np.ndarray, evaluated: np.ndarray, e: np.ndarray, compared: np.ndarray):
    if not np.any(compared):
        return 0.0, 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        rel = np.where(compared, np.abs(stored - evaluated) / np.where(compared, evaluated, 1.0), 0.0)
    k = int(np.argmax(rel))
    return float(rel[k]), float(e[k])


def _binned(values: np.ndarray) -> np.ndarray:
    return values.reshape(-1, POINTS_PER_BIN).mean(axis=1)


def compare(record, totals: Totals) -> Outcome:
    e = fine_grid()
    number, energy = stored_totals(record, e)
    top = float(np.max(totals.number))
    compared = (totals.number >= FLOOR * top) & (totals.number > 0)
    point, _ = _deviation(number, totals.number, e, compared)
    centres = _binned(e)
    evaluated = _binned(totals.number)
    in_bins = (evaluated >= FLOOR * top) & (evaluated > 0)
    dn, at = _deviation(_binned(number), evaluated, centres, in_bins)
    de = None
    if totals.energy_stated:
        evaluated_e = _binned(totals.energy)
        de, at_e = _deviation(_binned(energy), evaluated_e, centres, in_bins & (evaluated_e > 0))
        if de > dn:
            at = at_e
    return Outcome(record.name, dn, de, point, totals.notes, at)


def _read_one(args):
    path, extra, key = args
    return read_totals(path, extra, key)


def check(inputs: Path, records, sources, extra_of, workers: int = 2):
    """Outcomes of the ENDF-6 records, the keys of records not re-read (with the reason), and the
    failures (keys beyond TOLERANCE not in EXPECTED, or listed and within it)."""
    by_key = {s.key: s for s in sources}
    jobs, not_read = [], []
    for r in records:
        src = by_key[r.name]
        if src.fmt == "endf":
            path = inputs / src.path
            jobs.append((path, extra_of(path), r.name))
        else:
            not_read.append((r.name, f"{src.fmt}: photon products read directly as yield x reaction cross section"))
    totals = {t.key: t for t in parallel_map(_read_one, jobs, workers, chunksize=2)}
    outcomes = [compare(r, totals[r.name]) for r in records if r.name in totals]
    failures = []
    for o in outcomes:
        if not o.passes() and o.key not in EXPECTED:
            failures.append(f"{o.key}: number {o.number_deviation:.2%}, energy "
                            f"{'-' if o.energy_deviation is None else f'{o.energy_deviation:.2%}'} at {o.at:.4g} eV; "
                            f"single energies {o.point_deviation:.2%}")
        elif o.passes() and o.key in EXPECTED:
            failures.append(f"{o.key}: listed as an exception but within the tolerances")
    return outcomes, not_read, failures
