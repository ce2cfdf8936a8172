"""Neutron-induced photon production per nuclide: discrete lines and continua.

From ENDF-6 evaluations:
  * MF12 LO=1: photon multiplicities y_k(E) of reaction MT; the production cross section of a
    line is sigma_MT(E) * y_k(E). LO=2: transition-probability arrays of a level; the cascade
    from the level a reaction leaves the nucleus in is followed through the arrays of the lower
    levels of the same reaction family (the levels' own MF12 sections), and each transition
    becomes a line with production sigma_MT(E) * (probability of reaching the level) *
    (transition probability) * (photon probability GP).
  * MF13: photon production cross sections sigma_k(E), as given.
  * MF15: normalised continuum spectra for the continuum parts (LF=1) of MF12 and MF13; the
    production cross section of the continuum is sigma_MT(E) * y(E) (MF12) or sigma(E) (MF13),
    times the partial probability p(E) of each MF15 subsection. The spectra are placed for the
    module's linear blend under the evaluation's law between incident energies (spectra.py).
    An MF13 continuum without MF15 keeps its photon number with an assumed spectrum
    (assumed_spectra).
  * MF6 photon products (a separate file, gamma_mf6.py): lines and continua of the reactions whose
    photons the evaluation gives in MF6, for those whose MF3 cross section is in the input.
A continuum of a reaction with an MF3 cross section stores its photons per reaction on its own
grid and multiplies the reaction's cross section on the line grid (a group), so that resonance
grids are stored once per nuclide.
A primary photon (LP=2) has energy Eg + AWR/(AWR+1) E (ENDF-6 formats manual, MF12/MF6 LP=2): it
is stored with Eg and the factor AWR/(AWR+1), and the module moves it with the neutron energy.
Each group (the cross section of a reaction, which its lines and linked continua share) is stored
on its own grid, the reaction's cross section thinned from its last zero below threshold on.
From OpenMC HDF5 files: the photon products of every reaction, the same way (yield times reaction
cross section; discrete or tabulated continuous energy distributions). In a tabulated distribution
the probability of a discrete photon is its step of the CDF (the pdf row of a discrete point is
not a probability).
"""

from __future__ import annotations

import io
import lzma
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from endf import Evaluation, Tab1, laws_of_intervals
import gamma_mf6
from parallel import parallel_map
from schema import GAMMA_CONTINUUM, GAMMA_GROUP, GAMMA_LINE, GAMMA_NUCLIDE, GAMMA_SPECTRUM, NO_GROUP
from spectra import as_piecewise, for_linear_blend, thin_spectra, thin_spectrum
from storage import round_values
from thinning import module_interpolation, thin

# Cross sections of the reactions that produce photons are sampled on a thinned grid: RECONR
# grids in resolved-resonance regions run to tens of thousands of points. Points are dropped while
# log-log interpolation stays within this relative tolerance of the evaluated cross section (at
# the evaluation's points and between them); the tables of photon production, capture resonance
# grids of about 130 nuclides among them, fit the module's size this way.
XS_TOLERANCE = 0.015

# Reactions whose levels form one cascade family: the residual nucleus of MT base+k is in its
# k-th excited level (k = 1..), ground state at base.
LEVEL_FAMILIES = [(50, 91), (600, 649), (650, 699), (700, 749), (750, 799), (800, 849), (875, 891)]


def family_of(mt: int):
    for base, continuum in LEVEL_FAMILIES:
        if base < mt < continuum:
            return base
    return None


@dataclass
class LineSource:
    """A discrete photon: energy, and production cross section factor * xs(E) * yield(E)."""

    energy: float
    xs: object  # the group's cross section (callable on an array of incident energies)
    grid: np.ndarray  # the group's (thinned) grid
    factor: float = 1.0
    group: object = None  # lines of one group share xs (a reaction's cross section)
    yield_table: tuple | None = None  # (energies, values) under the module's interpolation
    recoil: float = 0.0  # primary photon: energy + recoil * E_n, recoil = AWR/(AWR+1)


@dataclass
class Continuum:
    """Production on grid (barns; or, with a group, photons per reaction of the group's reaction,
    whose cross section xs on xs_grid joins the nuclide's line grid) and spectra."""

    grid: np.ndarray
    production: np.ndarray
    spectra: list  # (incident energy, photon energies, densities)
    group: object = None
    xs: object = None
    xs_grid: np.ndarray = None


@dataclass
class GammaRecord:
    """Lines: production of line i at E = line_factors[i] * production[line_groups[i]](E) *
    line_yields[i](E) (a yield of None is 1), each table read by the module's interpolation."""

    name: str
    line_energies: np.ndarray = field(default_factory=lambda: np.zeros(0))
    line_groups: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=int))
    line_factors: np.ndarray = field(default_factory=lambda: np.zeros(0))
    line_yields: list = field(default_factory=list)
    line_recoils: np.ndarray = field(default_factory=lambda: np.zeros(0))
    group_grids: list = field(default_factory=list)  # the incident energies of each group
    production: list = field(default_factory=list)  # the cross section of each group on its grid
    continua: list = field(default_factory=list)
    assumed: list = field(default_factory=list)  # MTs whose photon spectrum is assumed
    mf6: bool = False  # photon products read from the MF6 file as well
    mf6_skipped: list = field(default_factory=list)  # MF6 photon MTs without an MF3 cross section
    group_of: dict = field(default_factory=dict)  # group key -> index into production


YIELD_TOLERANCE = 0.002
# The yields of lines that are a share of a reaction's photon distribution (MF6 LAW 1, the
# discrete points of OpenMC's tabulated spectra) are the reaction's yield times the line's share,
# tabulated at every incident energy of the distribution (tens to hundreds per reaction, for
# hundreds of lines): thinned to a looser tolerance and an absolute floor (photons of the line per
# reaction; the weak lines of a cascade are many), still well inside the 1 % to which the stored
# photon production is checked against the evaluation.
SHARE_YIELD_TOLERANCE = 0.005
SHARE_YIELD_FLOOR = 2e-5


def yield_table(tab: Tab1, tolerance: float = YIELD_TOLERANCE, floor: float | None = None):
    """A multiplicity table resampled for the module's (log-log) interpolation: the evaluation's
    own law is evaluated on a refined grid, which is thinned back to YIELD_TOLERANCE."""
    return sampled_table(tab, tab.x, tolerance, floor)


def _refined(fn, x: np.ndarray, tolerance: float, floor: float, rounds: int = 60) -> np.ndarray:
    """x with midpoints added (geometric where the energies are positive) wherever the module's
    interpolation between neighbours misses fn by more than tolerance (relative) plus floor."""
    for _ in range(rounds):
        with np.errstate(invalid="ignore"):
            mid = np.where((x[:-1] > 0) & (x[1:] > 0), np.sqrt(x[:-1] * x[1:]), 0.5 * (x[:-1] + x[1:]))
        # (never across a step: an interval narrower than a millionth of its energy is one)
        inside = (mid > x[:-1]) & (mid < x[1:]) & (x[1:] - x[:-1] > 1e-6 * np.abs(x[1:]))
        y = np.maximum(fn(x), 0.0)
        exact = np.maximum(fn(mid), 0.0)
        approx = module_interpolation(x[:-1], x[1:], y[:-1], y[1:], mid)
        bad = inside & (np.abs(approx - exact) > tolerance * exact + floor)
        if not np.any(bad):
            break
        x = np.union1d(x, mid[bad])
    return x


def _distinct_logs(x: np.ndarray) -> np.ndarray:
    """Ascending energies without the lower of two whose logarithms are equal (neighbouring
    doubles, as 9.999999999999999e-06 and 1e-05 in some files), between which log-log
    interpolation is undefined."""
    with np.errstate(divide="ignore"):
        logs = np.log(x)
    keep = np.append((logs[1:] != logs[:-1]) | (x[:-1] <= 0), True)
    return x[keep]


def sampled_table(tab, x: np.ndarray, tolerance: float = YIELD_TOLERANCE, floor: float | None = None):
    """The function tab (its own interpolation law between the points x) as a table for the
    module's interpolation: refined until the module's interpolation follows the law within half
    the tolerance, then thinned back to tolerance (relative, plus an absolute floor, by default
    1e-9 of the largest value)."""
    if len(x) < 2:
        return None
    steps = step_points(tab)
    fine = np.unique(np.concatenate([x, steps[(steps > x[0]) & (steps < x[-1])]]))
    if floor is None:
        floor = 1e-9 * float(np.max(np.maximum(tab(fine), 0.0)) or 1.0)
    fine = _distinct_logs(_refined(tab, fine, 0.5 * tolerance, floor))
    values = np.maximum(tab(fine), 0.0)
    idx = thin(fine, values, tolerance, floor=floor)
    return fine[idx], values[idx]


class Product:
    """sigma(E) * factor(E), both tables, evaluated on any array."""

    def __init__(self, *tables, scale=1.0):
        self.tables = tables
        self.scale = scale

    def __call__(self, energies):
        out = np.full(len(energies), self.scale)
        for t in self.tables:
            out = out * t(energies)
        return out


def step_points(fn) -> np.ndarray:
    """The histogram steps (Tab1.points_below_steps) of a table or of the factors of a product."""
    if isinstance(fn, Product):
        parts = [step_points(t) for t in fn.tables]
        return np.concatenate(parts) if parts else np.zeros(0)
    return fn.points_below_steps() if isinstance(fn, Tab1) else np.zeros(0)


def _mf3(ev: Evaluation, mt: int, cache: dict):
    """The MF3 cross section of MT with the thinned grid it contributes to the line grid."""
    if mt not in cache:
        if not ev.has(3, mt):
            cache[mt] = None
        else:
            tab = ev.cross_section(mt)
            cache[mt] = (tab, _thinned_grid(tab))
    return cache[mt]


def _thinned_grid(tab: Tab1):
    """The grid of a cross section from its last zero below threshold on, thinned (histogram
    intervals keep their steps). Where the module's interpolation between the evaluation's points
    strays from the evaluation's own law (log-log against linear, over the wide intervals above a
    threshold) by more than half the tolerance, points are added first."""
    x = np.union1d(tab.x, step_points(tab))
    y = tab(x)
    positive = np.nonzero(y > 0)[0]
    if len(positive) == 0:
        return x[[0, -1]]
    start = max(int(positive[0]) - 1, 0)
    floor = 1e-12 * float(np.max(y))
    xs = _distinct_logs(_refined(tab, x[start:], 0.5 * XS_TOLERANCE, floor))
    ys = tab(xs)
    idx = thin(xs, ys, XS_TOLERANCE, floor=floor)
    return xs[idx]


def _cascade(levels: dict, start: float, probability: float, out: list, depth=0):
    """Lines from a level: levels maps level energy -> [(to, TP, GP)]."""
    if depth > 60 or probability <= 0:
        return
    key = _level_key(levels, start)
    if key is None:
        return
    for to, tp, gp in levels[key]:
        reach = probability * tp
        if reach <= 0:
            continue
        out.append((start - to, reach * gp))
        if to > 0:
            _cascade(levels, to, reach, out, depth + 1)


def _level_key(levels: dict, energy: float):
    if energy in levels:
        return energy
    for e in levels:
        if abs(e - energy) <= 1e-5 * max(1.0, abs(energy)):
            return e
    return None


def _read_mf12_mf13(ev: Evaluation, xs_cache: dict):
    """Lines (LineSource) and continuum parts (mt, production function, grid, linked) of MF12/MF13:
    a continuum of MF12 is linked, (sigma, grid) of its reaction, and its function is the
    multiplicity; one of MF13 is not, and its function is the production cross section."""
    lines: list[LineSource] = []
    continua: list = []
    level_data: dict[int, dict] = {}  # family base -> {level energy: transitions}
    lo2: list = []  # (mt, level energy, lp)
    for mt in ev.mts(12):
        sec = ev.section(12, mt)
        _, awr, lo, lg, nk, _ = sec.cont()
        found_xs = _mf3(ev, mt, xs_cache)
        if lo == 1:
            if nk > 1:
                sec.tab1()  # total multiplicity
            for _ in range(nk):
                (eg, es, lp, lf), y = sec.tab1()
                if found_xs is None:
                    continue
                sigma, xs_grid = found_xs
                if lf == 1 or eg == 0:
                    continua.append((mt, y, y.x, (sigma, xs_grid)))
                else:
                    lines.append(LineSource(eg, sigma, xs_grid, group=("MF3", mt), yield_table=yield_table(y),
                                            recoil=awr / (awr + 1) if lp == 2 else 0.0))
        elif lo == 2:
            (es_ns, _, lp, _, nt), data = sec.list_record()
            width = lg + 1
            transitions = []
            for i in range(nt):
                to, tp = data[width * i], data[width * i + 1]
                gp = data[width * i + 2] if lg == 2 else 1.0
                transitions.append((to, tp, gp))
            base = family_of(mt)
            if base is None:
                base = mt
            level_data.setdefault(base, {})[es_ns] = transitions
            lo2.append((mt, es_ns))
    for mt, level in lo2:
        found_xs = _mf3(ev, mt, xs_cache)
        if found_xs is None:
            continue
        sigma, xs_grid = found_xs
        base = family_of(mt) or mt
        found: list = []
        _cascade(level_data[base], level, 1.0, found)
        # equal photon energies from different paths are one line
        merged: dict = {}
        for energy, p in found:
            merged[energy] = merged.get(energy, 0.0) + p
        for energy, p in merged.items():
            lines.append(LineSource(energy, sigma, xs_grid, factor=p, group=("MF3", mt)))
    for mt in ev.mts(13):
        sec = ev.section(13, mt)
        _, awr, _, _, nk, _ = sec.cont()
        if nk > 1:
            sec.tab1()
        for _ in range(nk):
            (eg, es, lp, lf), s = sec.tab1()
            grid = _thinned_grid(s)
            if lf == 1 or eg == 0:
                continua.append((mt, s, grid, None))
            else:
                lines.append(LineSource(eg, s, grid, group=("MF13", mt, len(lines)),
                                        recoil=awr / (awr + 1) if lp == 2 else 0.0))
    return lines, continua


def held_at_ends(tab: Tab1) -> Tab1:
    """The table extended to 1e-5 eV and 1 GeV with its end values."""
    x = np.concatenate([[min(1e-5, tab.x[0])], tab.x, [max(1e9, tab.x[-1])]])
    y = np.concatenate([[tab.y[0]], tab.y, [tab.y[-1]]])
    return Tab1(x, y, [b + 1 for b in tab.nbt[:-1]] + [len(x)], list(tab.law))


def _read_mf15(ev: Evaluation, mt: int):
    """[(p(E) table, [(incident energy, photon energies, densities)])] of MF15 MT, the spectra
    placed for the module's linear blend under the evaluation's law between incident energies.
    A partial probability p(E) is held at its end values outside its table (Bi-209 tabulates its
    MF15 from 3 MeV, its MF13 production from 0.9 MeV), as the spectra nearest in incident energy
    are used outside theirs."""
    if not ev.has(15, mt):
        return []
    sec = ev.section(15, mt)
    _, _, _, _, nc, _ = sec.cont()
    parts = []
    for _ in range(nc):
        (_, _, _, lf), p = sec.tab1()
        if lf != 1:
            raise ValueError(f"MF15 MT{mt}: LF={lf} not supported")
        _, ne, nbt, codes = sec.tab2()
        spectra = []
        for _ in range(ne):
            (_, e, _, _), g = sec.tab1()
            laws = [g.law_of_interval(i) for i in range(len(g.x) - 1)]
            spectra.append((e, *thin_spectrum(*as_piecewise(g.x, g.y, laws))))
        placed = for_linear_blend(spectra, laws_of_intervals(ne, nbt, codes), thin_spectrum)
        parts.append((held_at_ends(p), thin_spectra(placed)))
    return parts


def assumed_spectra(ev: Evaluation, mt: int, production, grid: np.ndarray, awr: float) -> list:
    """Spectra for photons whose evaluation states no spectrum (an MF13 continuum without MF15):
    uniform in energy from 0 to E_max, where E_max is the excitation energy the reaction can leave
    in the residual nucleus, E* = A/(A+1) E + Q (Q of the reaction's MF3 section), lowered to
    2 E*/m where the photon multiplicity m = sigma_gamma / sigma_MT exceeds 2, so that the photons
    never carry more than E* on average. An assumption of this module, not evaluated data: the
    photon number is the evaluation's, their energy only as good as this rule (an upper estimate
    of the energy of a cascade, whose photons share E*)."""
    q = ev.q_value(mt) if ev.has(3, mt) else 0.0
    sigma_mt = ev.cross_section(mt) if ev.has(3, mt) else None
    spectra = []
    for e in grid:
        excitation = awr / (awr + 1.0) * e + q
        if excitation <= 0:
            continue
        top = excitation
        if sigma_mt is not None:
            s = float(sigma_mt(np.array([e]))[0])
            multiplicity = float(production(np.array([e]))[0]) / s if s > 0 else 0.0
            if multiplicity > 2:
                top = 2 * excitation / multiplicity
        spectra.append((float(e), np.array([0.0, top]), np.array([1.0 / top, 1.0 / top])))
    return spectra


def _refuse_double_count(name: str, ev: Evaluation, mf6_mts: set):
    """A reaction's photons are in MF6 or in MF12-15, never both; but a lumped MF12/MF13 MT3
    (non-elastic) or MT4 (inelastic) can hold the photons of reactions that MF6 gives as well
    (MT5 and the level partials MT51-91 under MT4, any non-elastic reaction under MT3). No
    evaluation read today has such a pair; one that does must be resolved, not summed."""
    lumped = {mt for mt in (3, 4) if ev.has(12, mt) or ev.has(13, mt)}
    covered = {mt for mt in mf6_mts
               if (4 in lumped and (mt == 5 or 51 <= mt <= 91)) or (3 in lumped and mt != 2)}
    if covered:
        raise ValueError(f"{name}: MF6 photons of MT{sorted(covered)} may be counted in the lumped MF12/MF13 "
                         f"MT{sorted(lumped)} as well")


def mf6_path(path: Path) -> Path:
    """The file of photon products given in MF6 for the evaluation at path (may not exist)."""
    return path.parent.parent / gamma_mf6.FOLDER / path.name


def from_endf(path: Path, name: str) -> GammaRecord | None:
    ev = Evaluation.read(path, {3, 12, 13, 15})
    extra = mf6_path(path)
    if not (ev.mts(12) or ev.mts(13) or ev.mts(15) or extra.is_file()):
        return None
    _, awr, *_ = ev.section(3, ev.mts(3)[0]).cont() if ev.mts(3) else (0, 0.0)
    xs_cache: dict = {}
    lines, continuum_parts = _read_mf12_mf13(ev, xs_cache)
    record = GammaRecord(name)
    for mt, fn, grid, linked in continuum_parts:
        parts = _read_mf15(ev, mt)
        if not parts:
            production = fn if linked is None else Product(linked[0], fn)
            parts = [(None, assumed_spectra(ev, mt, production, grid, awr))]
            record.assumed.append(mt)
        for p, spectra in parts:
            if not spectra:
                continue
            g = grid if p is None else np.union1d(grid, p.x)
            g = g[(g >= grid[0]) & (g <= grid[-1])]
            if linked is None:
                record.continua.append(Continuum(g, fn(g) if p is None else fn(g) * p(g), spectra))
            else:
                table = sampled_table(fn if p is None else Product(fn, p), g)
                record.continua.append(Continuum(*table, spectra, group=("MF3", mt), xs=linked[0],
                                                 xs_grid=linked[1]))
    if extra.is_file():
        mf6_lines, mf6_continua, record.mf6_skipped = gamma_mf6.read(extra, ev, lambda mt: _mf3(ev, mt, xs_cache))
        _refuse_double_count(path.name, ev, {mt for *_, mt in mf6_lines} | {c[0] for c in mf6_continua})
        for energy, recoil, sigma, xs_grid, (yields, grid), mt in mf6_lines:
            lines.append(LineSource(energy, sigma, xs_grid, group=("MF3", mt),
                                    yield_table=sampled_table(yields, grid, SHARE_YIELD_TOLERANCE, SHARE_YIELD_FLOOR),
                                    recoil=recoil))
        for mt, per_reaction, grid, spectra in mf6_continua:
            sigma, xs_grid = _mf3(ev, mt, xs_cache)
            table = sampled_table(per_reaction, grid)
            record.continua.append(Continuum(*table, spectra, group=("MF3", mt), xs=sigma, xs_grid=xs_grid))
        record.mf6 = True
    _set_lines(record, lines)
    if not record.production and not record.continua:
        return None
    return record


def _set_lines(record: GammaRecord, lines: list[LineSource]):
    """The groups and lines of a record: each group (a reaction's cross section that its lines and
    linked continua share) on its own thinned grid."""
    lines = [ln for ln in lines if ln.energy > 0 and ln.factor > 0]
    linked = {}
    for c in record.continua:
        if c.group is not None:
            linked.setdefault(c.group, (c.xs, c.xs_grid))
    if not lines and not linked:
        return
    order = sorted(range(len(lines)), key=lambda i: (lines[i].energy, i))
    groups: dict = {}
    grids, production = [], []
    line_groups = []

    def add_group(key, xs, grid):
        groups[key] = len(production)
        grids.append(grid)
        production.append(np.maximum(xs(grid), 0.0))

    for i in order:
        key = lines[i].group if lines[i].group is not None else ("line", i)
        if key not in groups:
            add_group(key, lines[i].xs, lines[i].grid)
        line_groups.append(groups[key])
    for key, (xs, grid) in linked.items():
        if key not in groups:
            add_group(key, xs, grid)
    record.group_grids = grids
    record.line_energies = np.array([lines[i].energy for i in order], dtype=float)
    record.line_groups = np.array(line_groups, dtype=int)
    record.line_factors = np.array([lines[i].factor for i in order], dtype=float)
    record.line_yields = [lines[i].yield_table for i in order]
    record.line_recoils = np.array([lines[i].recoil for i in order], dtype=float)
    record.production = production
    record.group_of = groups


# ---- OpenMC HDF5 photon products

def _function_1d(group, x_default=None):
    """A yield or cross-section function of an HDF5 product: Tabulated1D or Polynomial."""
    kind = group.attrs.get("type", b"").decode() if hasattr(group, "attrs") else ""
    data = group[()]
    if kind == "Polynomial":
        coeffs = np.asarray(data, dtype=float)
        return (lambda e: np.polynomial.polynomial.polyval(e, coeffs)), None
    x, y = np.asarray(data[0], dtype=float), np.asarray(data[1], dtype=float)
    breakpoints = group.attrs.get("breakpoints", [len(x)])
    laws = group.attrs.get("interpolation", [2])
    tab = Tab1(x, y, [int(b) for b in breakpoints], [int(i) for i in laws])
    return tab, x


def from_hdf5(path: Path, name: str) -> GammaRecord | None:
    import h5py

    f = h5py.File(io.BytesIO(lzma.decompress(path.read_bytes())), "r")
    version = int(f.attrs["version"][0])
    root = f[next(iter(f.keys()))]
    temperature = next(iter(root["energy"].keys()))
    grid_all = np.array([float(f"{e:.12g}") for e in root["energy"][temperature][()]])
    lines: list[LineSource] = []
    record = GammaRecord(name)
    for _, reaction in root["reactions"].items():
        ds = reaction[temperature]["xs"]
        thr = int(ds.attrs["threshold_idx"]) - (1 if version < 3 else 0)
        e = grid_all[thr:thr + ds.shape[0]]
        sigma = Tab1(e, ds[()], [len(e)], [2])
        e = _thinned_grid(sigma)
        mt = int(reaction.attrs["mt"])
        for pname, product in reaction.items():
            if not pname.startswith("product_") or product.attrs["particle"] != b"photon":
                continue
            yfn, ygrid = _function_1d(product["yield"])
            ytab = yield_table(yfn) if isinstance(yfn, Tab1) else None
            constant = None
            if not isinstance(yfn, Tab1):
                coeffs = np.asarray(product["yield"][()], dtype=float)
                if len(coeffs) == 1:
                    constant = float(coeffs[0])
                else:  # an energy-dependent polynomial, tabulated on the reaction's grid
                    ytab = (e, np.maximum(yfn(e), 0.0))
            n_dist = int(product.attrs.get("n_distribution", 1))
            for k in range(n_dist):
                dist = product[f"distribution_{k}"]
                prob = None
                if n_dist > 1 and "applicability" in dist:
                    prob, _ = _function_1d(dist["applicability"])
                energy = dist["energy"]
                etype = energy.attrs["type"].decode()
                grid = e if ygrid is None else _distinct_logs(np.union1d(e, ygrid[(ygrid >= e[0]) & (ygrid <= e[-1])]))
                tables = [sigma, yfn] + ([prob] if prob is not None else [])
                fn = Product(*tables)
                if etype == "discrete_photon":
                    eg = float(energy.attrs["energy"])
                    recoil = 0.0
                    if int(energy.attrs.get("primary_flag", 0)):
                        awr = float(energy.attrs.get("atomic_weight_ratio", root.attrs["atomic_weight_ratio"]))
                        recoil = awr / (awr + 1)
                    if prob is not None:
                        raise ValueError(f"{name}: discrete photon with several distributions")
                    lines.append(LineSource(eg, sigma, e, factor=1.0 if constant is None else constant,
                                            group=("reaction", mt), yield_table=ytab, recoil=recoil))
                elif etype == "continuous":
                    if prob is not None:
                        raise ValueError(f"{name}: continuous photon spectrum with several distributions")
                    spectra, discrete, fraction = _hdf5_continuous(energy)
                    y_on_grid = (lambda g: constant * np.ones(len(g))) if constant is not None else yfn
                    incident = np.array([sp[0] for sp in spectra])
                    for eg, probs in discrete.items():
                        ptab = Tab1(incident, np.array(probs), [len(incident)], [2])
                        x = _distinct_logs(np.union1d(incident, ygrid if ygrid is not None else incident))
                        ytab = sampled_table(Product(y_on_grid, ptab), x, SHARE_YIELD_TOLERANCE, SHARE_YIELD_FLOOR)
                        lines.append(LineSource(eg, sigma, e, group=("reaction", mt), yield_table=ytab))
                    kept = [sp for sp, f in zip(spectra, fraction) if f > 0 and len(sp[1]) >= 2]
                    if kept:
                        ftab = Tab1(incident, np.array(fraction), [len(incident)], [2])
                        production = np.maximum(sigma(grid) * y_on_grid(grid) * ftab(grid), 0.0)
                        record.continua.append(Continuum(grid, production, kept))
                else:
                    raise ValueError(f"{name}: photon energy distribution {etype} not supported")
    _set_lines(record, lines)
    if not record.production and not record.continua:
        return None
    return record


def _hdf5_continuous(group):
    """Spectra of a tabulated photon energy distribution, split into its discrete lines (the
    first n_discrete_lines points at each incident energy, each with its step of the CDF as its
    probability) and its continuous part (renormalised to 1, with the fraction of photons it
    carries: 1 minus the CDF after the last discrete point)."""
    incident = np.array([float(f"{e:.12g}") for e in group["energy"][()]])
    dist = group["distribution"]
    data = dist[()]
    offsets = list(dist.attrs["offsets"]) + [data.shape[1]]
    n_discrete = dist.attrs.get("n_discrete_lines", np.zeros(len(incident), dtype=int))
    spectra, fractions = [], []
    discrete: dict[float, list] = {}
    for k, e in enumerate(incident):
        lo, hi = int(offsets[k]), int(offsets[k + 1])
        nd = int(n_discrete[k])
        cdf = data[2, lo:hi] if data.shape[0] > 2 else np.cumsum(data[1, lo:hi])
        for j in range(nd):
            eg = float(data[0, lo + j])
            step = float(cdf[j]) - (float(cdf[j - 1]) if j > 0 else 0.0)
            discrete.setdefault(eg, [0.0] * len(incident))[k] += step
        energies, density = np.array(data[0, lo + nd:hi]), np.array(data[1, lo + nd:hi])
        law = int(dist.attrs["interpolation"][k]) if "interpolation" in dist.attrs else 2
        energies, density = as_piecewise(energies, density, [law] * max(len(energies) - 1, 0))
        fraction = 1.0 - float(cdf[nd - 1]) if nd else 1.0
        if len(energies) >= 2 and fraction > 0:
            area = float(np.sum(0.5 * (density[1:] + density[:-1]) * np.diff(energies)))
            if area > 0:
                density = density / area
            else:
                fraction = 0.0  # a continuous part without photons
        if len(energies) >= 2 and fraction > 0:
            energies, density = thin_spectrum(energies, density)
        spectra.append((e, energies, density))
        fractions.append(max(fraction, 0.0) if len(energies) >= 2 else 0.0)
    return spectra, discrete, fractions


# ---- the whole table

def _build_one(args):
    inputs, src = args
    path = inputs / src.path
    record = from_endf(path, src.key) if src.fmt == "endf" else from_hdf5(path, src.key)
    return src.key, record


def build(inputs: Path, sources, workers: int = 2) -> list[GammaRecord]:
    """Records of every key read from an evaluation with photon data (ENDF-6 or OpenMC HDF5;
    substituted keys and the cross-section-only JSON and ACE files have none), sorted by name in
    byte order."""
    direct = [s for s in sources if s.path and (s.fmt == "endf" or s.fmt.startswith("openmc-hdf5"))]
    results = parallel_map(_build_one, [(inputs, s) for s in direct], workers, chunksize=2)
    records = [r for _, r in results if r is not None]
    return sorted(records, key=lambda r: r.name.encode())


def _check_grid(grid: np.ndarray, what: str):
    """The module interpolates log-log: neighbouring energies must differ in their logarithms
    (equal energies, a step, are fine)."""
    g = np.asarray(grid, dtype=float)
    if len(g) < 2:
        return
    d = np.diff(g)
    positive = (g[:-1] > 0) & (d > 0)
    if np.any(d < 0) or np.any(positive & (np.log(g[1:]) == np.log(np.where(g[:-1] > 0, g[:-1], 1.0)))):
        raise ValueError(f"{what}: energies out of order or too close for log-log interpolation")


def render_index(blob, records) -> str:
    """C++ initialisers of the gamma tables; arrays go into the blob (production, yields and
    spectral densities rounded to 24 significant bits, energies exact)."""
    nuclides, groups, lines, continua, spectra = [], [], [], [], []
    for r in records:
        line_part = dict(lowest=0.0, highest=0.0, first_line=0, line_count=0, line_energies=0, line_factors=0)
        first_group = len(groups)
        for grid, p in zip(r.group_grids, r.production):
            _check_grid(grid, f"{r.name} group")
            groups.append(GAMMA_GROUP.row(grid=blob.add(grid), values=blob.add(round_values(p)), size=len(grid)))
        if len(r.line_energies):
            energies, factors = blob.add(r.line_energies), blob.add(r.line_factors)
            first_line = len(lines)
            for g, y, recoil in zip(r.line_groups, r.line_yields, r.line_recoils):
                if y is None:
                    yield_energies = yield_values = yield_size = 0
                else:
                    _check_grid(y[0], f"{r.name} yield")
                    yield_energies = blob.add(y[0])
                    yield_values = blob.add(round_values(y[1]))
                    yield_size = len(y[0])
                lines.append(GAMMA_LINE.row(group=first_group + int(g), yield_energies=yield_energies,
                                            yield_values=yield_values, yield_size=yield_size, recoil=recoil))
            used = {int(g) for g in r.line_groups}
            line_part = dict(lowest=min(float(r.group_grids[g][0]) for g in used),
                             highest=max(float(r.group_grids[g][-1]) for g in used), first_line=first_line,
                             line_count=len(r.line_energies), line_energies=energies, line_factors=factors)
        first_continuum = len(continua)
        for c in r.continua:
            first_spectrum = len(spectra)
            for e, x, d in sorted(c.spectra, key=lambda s: s[0]):
                photon_energies = blob.add(x)
                spectra.append(GAMMA_SPECTRUM.row(incident=e, energies=photon_energies,
                                                  density=blob.add(round_values(d)), size=len(x)))
            _check_grid(c.grid, f"{r.name} continuum")
            incident_grid = blob.add(c.grid)
            group = NO_GROUP.value if c.group is None else first_group + r.group_of[c.group]
            continua.append(GAMMA_CONTINUUM.row(grid=incident_grid, production=blob.add(round_values(c.production)),
                                                group=group,
                                                size=len(c.grid), first_spectrum=first_spectrum,
                                                spectrum_count=len(c.spectra)))
        nuclides.append(GAMMA_NUCLIDE.row(name=r.name, **line_part, first_continuum=first_continuum,
                                          continuum_count=len(r.continua)))

    return "\n".join([
        GAMMA_NUCLIDE.array("kGammaNuclides", nuclides),
        GAMMA_GROUP.array("kGammaGroups", groups),
        GAMMA_LINE.array("kGammaLines", lines),
        GAMMA_CONTINUUM.array("kGammaContinua", continua),
        GAMMA_SPECTRUM.array("kGammaSpectra", spectra),
    ])
