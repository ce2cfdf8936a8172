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
    times the partial probability p(E) of each MF15 subsection.
A primary photon (LP=2) has energy Eg + AWR/(AWR+1) E (ENDF-6 formats manual, MF12/MF6 LP=2): it
is stored with Eg and the factor AWR/(AWR+1), and the module moves it with the neutron energy.
A continuum of MF12 is produced at sigma_MT(E) * y(E) on the reaction's (thinned) grid joined with
the multiplicity's grid, as the lines are. All lines of a nuclide share one incident-energy grid: the union of
the grids of the cross sections, multiplicities and production tables involved.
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

from endf import Evaluation, Tab1
from parallel import parallel_map
from schema import GAMMA_CONTINUUM, GAMMA_GROUP, GAMMA_LINE, GAMMA_NUCLIDE, GAMMA_SPECTRUM
from storage import round_values
from thinning import thin

# Cross sections of the reactions that produce photons are sampled on a thinned grid: RECONR
# grids in resolved-resonance regions run to tens of thousands of points, which every line of a
# nuclide would otherwise carry. Points are dropped while log-log interpolation stays within
# this relative tolerance of the evaluated cross section.
XS_TOLERANCE = 0.01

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
    grid: np.ndarray
    production: np.ndarray
    spectra: list  # (incident energy, photon energies, densities)


@dataclass
class GammaRecord:
    """Lines: production of line i at E = line_factors[i] * production[line_groups[i]](E) *
    line_yields[i](E) (a yield of None is 1), each table read by the module's interpolation."""

    name: str
    grid: np.ndarray = None
    line_energies: np.ndarray = None
    line_groups: np.ndarray = None
    line_factors: np.ndarray = None
    line_yields: list = None
    line_recoils: np.ndarray = None
    production: list = None  # one array per group on grid
    continua: list = field(default_factory=list)


YIELD_TOLERANCE = 0.002


def yield_table(tab: Tab1):
    """A multiplicity table resampled for the module's (log-log) interpolation: the evaluation's
    own law is evaluated on a refined grid, which is thinned back to YIELD_TOLERANCE."""
    x = tab.x
    if len(x) < 2:
        return None
    pieces = [x]
    for a, b in zip(x[:-1], x[1:]):
        if b > a > 0:
            pieces.append(np.geomspace(a, b, 10)[1:-1])
    fine = np.unique(np.concatenate(pieces))
    values = np.maximum(tab(fine), 0.0)
    idx = thin(fine, values, YIELD_TOLERANCE, floor=1e-9 * float(np.max(values) or 1.0))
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


def _mf3(ev: Evaluation, mt: int, cache: dict):
    """The MF3 cross section of MT with the thinned grid it contributes to the line grid."""
    if mt not in cache:
        if not ev.has(3, mt):
            cache[mt] = None
        else:
            tab = ev.cross_section(mt)
            cache[mt] = (tab, _thinned_grid(tab.x, tab.y))
    return cache[mt]


def _thinned_grid(x, y):
    """The grid of a cross section from its last zero below threshold on, thinned."""
    positive = np.nonzero(y > 0)[0]
    if len(positive) == 0:
        return x[[0, -1]]
    start = max(int(positive[0]) - 1, 0)
    xs, ys = x[start:], y[start:]
    idx = thin(xs, ys, XS_TOLERANCE, floor=1e-12 * float(np.max(ys)))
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


def _read_mf12_mf13(ev: Evaluation, awr_default: float):
    """Lines (LineSource) and continuum parts (mt, production function, grid) of MF12/MF13."""
    lines: list[LineSource] = []
    continua: list = []
    level_data: dict[int, dict] = {}  # family base -> {level energy: transitions}
    lo2: list = []  # (mt, level energy, lp)
    xs_cache: dict = {}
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
                    inside = xs_grid[(xs_grid >= y.x[0]) & (xs_grid <= y.x[-1])]
                    continua.append((mt, Product(sigma, y), np.union1d(y.x, inside)))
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
            grid = _thinned_grid(s.x, s.y)
            if lf == 1 or eg == 0:
                continua.append((mt, s, grid))
            else:
                lines.append(LineSource(eg, s, grid, group=("MF13", mt, len(lines)),
                                        recoil=awr / (awr + 1) if lp == 2 else 0.0))
    return lines, continua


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


def _read_mf15(ev: Evaluation, mt: int):
    """[(p(E) table, [(incident energy, photon energies, densities)])] of MF15 MT."""
    if not ev.has(15, mt):
        return []
    sec = ev.section(15, mt)
    _, _, _, _, nc, _ = sec.cont()
    parts = []
    for _ in range(nc):
        (_, _, _, lf), p = sec.tab1()
        if lf != 1:
            raise ValueError(f"MF15 MT{mt}: LF={lf} not supported")
        _, ne, _, _ = sec.tab2()
        spectra = []
        for _ in range(ne):
            (_, e, _, _), g = sec.tab1()
            laws = [g.law_of_interval(i) for i in range(len(g.x) - 1)]
            spectra.append((e, *as_piecewise(g.x, g.y, laws)))
        parts.append((p, spectra))
    return parts


def from_endf(path: Path, name: str) -> GammaRecord | None:
    ev = Evaluation.read(path, {3, 12, 13, 15})
    if not (ev.mts(12) or ev.mts(13) or ev.mts(15)):
        return None
    lines, continuum_parts = _read_mf12_mf13(ev, 0.0)
    record = GammaRecord(name)
    for mt, fn, grid in continuum_parts:
        for p, spectra in _read_mf15(ev, mt):
            g = np.union1d(grid, p.x)
            g = g[(g >= grid[0]) & (g <= grid[-1])]
            production = fn(g) * p(g)
            record.continua.append(Continuum(g, production, spectra))
    _set_lines(record, lines)
    if record.grid is None and not record.continua:
        return None
    return record


def _set_lines(record: GammaRecord, lines: list[LineSource]):
    lines = [ln for ln in lines if ln.energy > 0 and ln.factor > 0]
    if not lines:
        return
    grid = np.unique(np.concatenate([ln.grid for ln in lines]))
    order = sorted(range(len(lines)), key=lambda i: (lines[i].energy, i))
    groups: dict = {}
    production = []
    line_groups = []
    for i in order:
        key = lines[i].group if lines[i].group is not None else ("line", i)
        if key not in groups:
            groups[key] = len(production)
            production.append(np.maximum(lines[i].xs(grid), 0.0))
        line_groups.append(groups[key])
    record.grid = grid
    record.line_energies = np.array([lines[i].energy for i in order])
    record.line_groups = np.array(line_groups)
    record.line_factors = np.array([lines[i].factor for i in order])
    record.line_yields = [lines[i].yield_table for i in order]
    record.line_recoils = np.array([lines[i].recoil for i in order])
    record.production = production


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
        e = _thinned_grid(sigma.x, sigma.y)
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
                grid = e if ygrid is None else np.union1d(e, ygrid[(ygrid >= e[0]) & (ygrid <= e[-1])])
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
                        x = np.union1d(incident, ygrid if ygrid is not None else incident)
                        ytab = yield_table(Tab1(x, np.maximum(y_on_grid(x) * ptab(x), 0.0), [len(x)], [2]))
                        lines.append(LineSource(eg, sigma, e, group=("reaction", mt), yield_table=ytab))
                    kept = [sp for sp, f in zip(spectra, fraction) if f > 0 and len(sp[1]) >= 2]
                    if kept:
                        ftab = Tab1(incident, np.array(fraction), [len(incident)], [2])
                        production = np.maximum(sigma(grid) * y_on_grid(grid) * ftab(grid), 0.0)
                        record.continua.append(Continuum(grid, production, kept))
                else:
                    raise ValueError(f"{name}: photon energy distribution {etype} not supported")
    _set_lines(record, lines)
    if record.grid is None and not record.continua:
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


def render_index(blob, records) -> str:
    """C++ initialisers of the gamma tables; arrays go into the blob (production, yields and
    spectral densities rounded to 24 significant bits, energies exact)."""
    nuclides, groups, lines, continua, spectra = [], [], [], [], []
    for r in records:
        line_part = dict(grid=0, grid_size=0, first_line=0, line_count=0, line_energies=0, line_factors=0)
        if r.grid is not None:
            grid = blob.add(r.grid)
            first_group = len(groups)
            for p in r.production:
                positive = np.nonzero(p > 0)[0]
                start = max(int(positive[0]) - 1, 0) if len(positive) else len(p) - 1
                groups.append(GAMMA_GROUP.row(values=blob.add(round_values(p[start:])), start=start))
            energies, factors = blob.add(r.line_energies), blob.add(r.line_factors)
            first_line = len(lines)
            for g, y, recoil in zip(r.line_groups, r.line_yields, r.line_recoils):
                if y is None:
                    yield_energies = yield_values = yield_size = 0
                else:
                    yield_energies = blob.add(y[0])
                    yield_values = blob.add(round_values(y[1]))
                    yield_size = len(y[0])
                lines.append(GAMMA_LINE.row(group=first_group + int(g), yield_energies=yield_energies,
                                            yield_values=yield_values, yield_size=yield_size, recoil=recoil))
            line_part = dict(grid=grid, grid_size=len(r.grid), first_line=first_line,
                             line_count=len(r.line_energies), line_energies=energies, line_factors=factors)
        first_continuum = len(continua)
        for c in r.continua:
            first_spectrum = len(spectra)
            for e, x, d in sorted(c.spectra, key=lambda s: s[0]):
                photon_energies = blob.add(x)
                spectra.append(GAMMA_SPECTRUM.row(incident=e, energies=photon_energies,
                                                  density=blob.add(round_values(d)), size=len(x)))
            incident_grid = blob.add(c.grid)
            continua.append(GAMMA_CONTINUUM.row(grid=incident_grid, production=blob.add(round_values(c.production)),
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
