"""Neutron removal cross sections per nuclide.

    sigma_R(E) = sigma_t(E) - 1/2 (1 + mu(E)) sigma_el(E)

sigma_t and sigma_el are the 0 K pointwise total and elastic cross sections wherever a source gives
them (otherwise the broadened ones of the file, recorded in the manifest), each interpolated by its
own evaluation's law; mu is the mean cosine of elastic scattering in the centre-of-mass frame,
interpolated between the incident energies of the elastic angular distribution as the evaluation
says (the TAB2 laws of ENDF-6 MF4; linear in energy for OpenMC HDF5 and ACE tables). Non-elastic
reactions remove a neutron fully; elastic scattering removes it by its backward share.

Grid: the union of the cross sections' energies and the angular distribution's energies inside
the cross sections' range (a repeated energy is a step and both sides are kept), with geometric
midpoints added where the cross sections' own laws bend away from log-log between neighbours
(`refine`), thinned so that log-log interpolation of the stored values reproduces the pointwise
sigma_R within TOLERANCE at every point of that grid. Steps and reaction thresholds are always
kept. The thinning is greedy from the low-energy end and deterministic; the kept values are
rounded to 24 significant bits (`storage.round_values`); `check_bound` then proves the bound for
the stored table, rounding included, independently of the thinning, and the generator fails when any
key misses it. The manifest records per key the union-grid size, the number of points checked
(union plus midpoints) and the largest deviation.

Grid ends: the table spans the cross sections' range. Where the angular distribution starts above
or ends below that range, mu is held at its first or last tabulated value over the rest of the
range; where the angular data reach beyond the cross sections, the excess is not used. The
manifest records either case per key (never silently); a key without angular data (isotropic
elastic scattering everywhere) has mu = 0.

Inputs (listed per key in neutron_sources.tsv): reduced ENDF-6 evaluations, OpenMC HDF5 files
(format versions 3 and 1), an ASCII ACE table and FENDL-3.2c cross-section JSON. A key without an
evaluation, and the angular data a JSON-only key lacks, are borrowed from the nearest nuclide that
has them: same element and nearest mass number, otherwise nearest atomic number and then nearest
mass number, ties to the heavier.
"""

from __future__ import annotations

import io
import json
import lzma
import re
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import angular
from ace import AceTable
from endf import Evaluation, Tab1, parse_float
from nuclides import Z_OF
from parallel import parallel_map
from storage import round_values
from thinning import module_interpolation, thin

SOURCES_FILE = "neutron_sources.tsv"

# Relative bound on |stored interpolation - pointwise sigma_R| / sigma_R at every union-grid point.
TOLERANCE = 0.005
# The thinning aims inside the bound, leaving room for the refinement below and for rounding.
THINNING_TOLERANCE = 0.0045
# Between neighbouring union points the cross sections follow their own laws (mostly linear in
# energy), which log-log interpolation of sigma_R can miss where an interval is wide (coarse
# grids, smooth stretches between resonances, the 5 % ACE reconstruction). Geometric midpoints
# are added to the union grid, recursively, where log-log interpolation between the neighbours
# misses the pointwise value there by more than this.
REFINEMENT_TOLERANCE = 0.0005
MAX_REFINEMENT = 20

# OpenMC HDF5 format 1: every reaction except these counts into the total.
_V1_NOT_IN_TOTAL = {203, 204, 205, 206, 207, 444}


@dataclass
class Source:
    key: str
    path: str | None  # relative to the inputs folder; None: no evaluation
    library: str
    fmt: str
    zero_kelvin: str | None


@dataclass
class Pointwise:
    """What one evaluation gives: total and elastic cross sections (each a function with its own
    grid and interpolation law), the mean cosine (or None: isotropic), the energies to keep."""

    total: Tab1
    elastic: Tab1
    mean_cosine: Tab1 | None
    thresholds: np.ndarray
    first: float
    last: float


@dataclass
class RemovalTable:
    key: str
    energies: np.ndarray
    values: np.ndarray
    source: str
    library: str
    fmt: str
    temperature: str
    substitution: str = "-"
    union_points: int = 0
    checked_points: int = 0  # the union grid with the refinement's midpoints
    max_deviation: float = 0.0
    grid_ends: str = "-"


def read_sources(inputs: Path) -> list[Source]:
    out = []
    for line in (inputs / SOURCES_FILE).read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        key, path, library, fmt, zero = line.split("\t")
        out.append(Source(key, None if path == "-" else path, library, fmt, None if zero == "-" else zero))
    return out


_KEY = re.compile(r"^([A-Z][a-z]?|n)(\d+)(_m(\d+))?$")


def z_and_a(key: str) -> tuple[int, int]:
    m = _KEY.match(key)
    if not m:
        raise ValueError(f"not a nuclide key: {key}")
    return (0 if m.group(1) == "n" else Z_OF[m.group(1)]), int(m.group(2))


def nearest(key: str, candidates: list[str]) -> str:
    """The donor for `key`: same element nearest mass number, otherwise nearest atomic number
    then nearest mass number; ties go to the heavier."""
    z, a = z_and_a(key)

    def rank(c):
        cz, ca = z_and_a(c)
        return (cz != z, abs(cz - z), -cz, abs(ca - a), -ca, c)

    return min((c for c in candidates if c != key), key=rank)


# ---- the pointwise removal cross section on the union grid

def _snap(energies: np.ndarray, ends: tuple[float, float]) -> np.ndarray:
    """Energies within 1e-9 (relative) of a range end are that end: converted files carry
    1e-5 eV as 9.999999999999999e-06."""
    out = np.asarray(energies, dtype=float).copy()
    for end in ends:
        out[np.abs(out - end) <= 1e-9 * end] = end
    return out


def union_grid(grids: list[np.ndarray], first: float, last: float) -> np.ndarray:
    """Sorted union of the grids inside [first, last]; an energy appears as often as in the grid
    that repeats it most (a step)."""
    uniques, counts = [], []
    for g in grids:
        g = g[(g >= first) & (g <= last)]
        u, c = np.unique(g, return_counts=True)
        uniques.append(u)
        counts.append(c)
    energies = np.unique(np.concatenate(uniques + [np.array([first, last])]))
    mult = np.ones(len(energies), dtype=int)
    for u, c in zip(uniques, counts):
        np.maximum.at(mult, np.searchsorted(energies, u), c)
    return np.repeat(energies, np.minimum(mult, 2))


def _sides(fn: Tab1, energies: np.ndarray, lower: np.ndarray) -> np.ndarray:
    """fn at the energies: the value below a step of fn where `lower` is set (the first of the
    repeated union points), above it elsewhere."""
    values = fn(energies)
    x = fn.x
    steps = np.nonzero(np.diff(x) == 0)[0]
    if len(steps) and np.any(lower):
        step_e = x[steps]
        pos = np.searchsorted(step_e, energies[lower])
        pos = np.minimum(pos, len(step_e) - 1)
        hit = step_e[pos] == energies[lower]
        idx = np.nonzero(lower)[0][hit]
        # the first occurrence of the repeated energy in fn's grid
        values[idx] = fn.y[np.searchsorted(x, energies[idx], side="left")]
    return values


def _mean_cosine_on(mu: Tab1 | None, energies: np.ndarray, lower: np.ndarray) -> np.ndarray:
    if mu is None:
        return np.zeros(len(energies))
    values = _sides(mu, energies, lower)
    values[energies < mu.x[0]] = mu.y[0]
    values[energies > mu.x[-1]] = mu.y[-1]
    return values


def pointwise_removal(p: Pointwise) -> tuple[np.ndarray, np.ndarray]:
    """The union grid and sigma_R at every point of it."""
    grids = [p.total.x, p.elastic.x] + ([p.mean_cosine.x] if p.mean_cosine is not None else [])
    energies = union_grid(grids, p.first, p.last)
    lower = np.zeros(len(energies), dtype=bool)
    lower[:-1] = energies[:-1] == energies[1:]
    total = _sides(p.total, energies, lower)
    elastic = _sides(p.elastic, energies, lower)
    mu = _mean_cosine_on(p.mean_cosine, energies, lower)
    values = total - 0.5 * (1.0 + mu) * elastic
    # Removal cannot be negative; a negative difference only reflects rounding in partial data.
    return energies, np.maximum(values, 0.0)


def removal_at(p: Pointwise, energies: np.ndarray) -> np.ndarray:
    """sigma_R at energies that are not steps of any of the three functions."""
    mu = _mean_cosine_on(p.mean_cosine, energies, np.zeros(len(energies), dtype=bool))
    return np.maximum(p.total(energies) - 0.5 * (1.0 + mu) * p.elastic(energies), 0.0)


def _module_rule(x0, x1, y0, y1, x):
    """The module's interpolation, vectorised over intervals (x0 < x1)."""
    positive = (x0 > 0) & (x1 > 0) & (y0 > 0) & (y1 > 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        loglog = np.exp(np.log(y0) + (np.log(x) - np.log(x0)) / (np.log(x1) - np.log(x0))
                        * (np.log(y1) - np.log(y0)))
        linear = y0 + (x - x0) / (x1 - x0) * (y1 - y0)
    return np.where(positive, loglog, linear)


def refine(p: Pointwise, energies: np.ndarray, values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The union grid with geometric midpoints added where log-log interpolation between
    neighbours misses the pointwise sigma_R by more than REFINEMENT_TOLERANCE."""
    check = (energies[1:] > energies[:-1]) & (energies[:-1] > 0)
    for _ in range(MAX_REFINEMENT):
        k = np.nonzero(check)[0]
        if not len(k):
            break
        x0, x1, y0, y1 = energies[k], energies[k + 1], values[k], values[k + 1]
        mid = np.sqrt(x0 * x1)
        exact = removal_at(p, mid)
        approx = _module_rule(x0, x1, y0, y1, mid)
        bad = (np.abs(approx - exact) > REFINEMENT_TOLERANCE * np.abs(exact)) & (mid > x0) & (mid < x1)
        if not np.any(bad):
            break
        at = k[bad] + 1
        energies = np.insert(energies, at, mid[bad])
        values = np.insert(values, at, exact[bad])
        inserted = at + np.arange(len(at))
        check = np.zeros(len(energies) - 1, dtype=bool)
        check[inserted - 1] = True
        check[inserted] = True
    return energies, values


def grid_ends_note(p: Pointwise) -> str:
    """What was done where the angular data and the cross sections end at different energies."""
    mu = p.mean_cosine
    if mu is None:
        return "isotropic elastic scattering (mu = 0)"
    notes = []
    if mu.x[0] > p.first:
        notes.append(f"mu held at its first value {mu.y[0]:.6g} below {mu.x[0]:.6g} eV "
                     f"(cross sections from {p.first:.6g} eV)")
    if mu.x[-1] < p.last:
        notes.append(f"mu held at its last value {mu.y[-1]:.6g} above {mu.x[-1]:.6g} eV "
                     f"(cross sections to {p.last:.6g} eV)")
    if mu.x[-1] > p.last:
        notes.append(f"angular data above {p.last:.6g} eV (to {mu.x[-1]:.6g} eV) unused: "
                     f"cross sections end there")
    if mu.x[0] < p.first:
        notes.append(f"angular data below {p.first:.6g} eV unused")
    return "; ".join(notes) or "-"


def thin_removal(energies: np.ndarray, values: np.ndarray, thresholds: np.ndarray) -> np.ndarray:
    """Indices of the kept union points: steps (both sides) and thresholds always, the rest
    greedily while the bound holds."""
    step = np.zeros(len(energies), dtype=bool)
    step[:-1] = energies[:-1] == energies[1:]
    step[1:] |= step[:-1]
    keep = np.nonzero(step | np.isin(energies, thresholds))[0]
    return thin(energies, values, THINNING_TOLERANCE, keep=keep)


def check_bound(union_e: np.ndarray, union_v: np.ndarray, stored_e: np.ndarray,
                stored_v: np.ndarray) -> float:
    """Largest relative deviation, over every union-grid point, of the stored table read by the
    module's rule (bisection for the last stored energy <= E, the upper side of a step, log-log
    between neighbours, linear where an energy or value is <= 0) from the pointwise value. The
    lower side of a step cannot be read by a lookup at that energy: it is compared with the
    stored lower side."""
    n = len(stored_e)
    if n < 2 or stored_e[0] != union_e[0] or stored_e[-1] != union_e[-1]:
        return float("inf")
    lower = np.zeros(len(union_e), dtype=bool)
    lower[:-1] = union_e[:-1] == union_e[1:]
    approx = np.empty(len(union_e))
    l = np.minimum(np.searchsorted(stored_e, union_e, side="right") - 1, n - 2)
    x0, x1, y0, y1 = stored_e[l], stored_e[l + 1], stored_v[l], stored_v[l + 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        loglog = np.exp(np.log(y0) + (np.log(union_e) - np.log(x0)) / (np.log(x1) - np.log(x0))
                        * (np.log(y1) - np.log(y0)))
        linear = y0 + (union_e - x0) / (x1 - x0) * (y1 - y0)
    positive = (x0 > 0) & (x1 > 0) & (y0 > 0) & (y1 > 0)
    approx[:] = np.where(x0 == x1, y1, np.where(positive, loglog, linear))
    at = np.searchsorted(stored_e, union_e[lower], side="left")
    ok = (at < n - 1) & (stored_e[np.minimum(at + 1, n - 1)] == union_e[lower])
    approx[np.nonzero(lower)[0]] = np.where(ok, stored_v[at], np.inf)
    diff = np.abs(approx - union_v)
    with np.errstate(divide="ignore", invalid="ignore"):
        rel = np.where(diff == 0, 0.0, diff / np.abs(union_v))
    return float(np.max(rel))


def make_table(key: str, p: Pointwise, **meta) -> RemovalTable:
    union, union_values = pointwise_removal(p)
    energies, values = refine(p, union, union_values)
    kept = thin_removal(energies, values, p.thresholds)
    stored_e, stored_v = energies[kept], round_values(values[kept])
    deviation = check_bound(energies, values, stored_e, stored_v)
    if not deviation <= TOLERANCE:
        raise ValueError(f"{key}: removal table misses the {TOLERANCE:%} bound ({deviation:%})")
    return RemovalTable(key, stored_e, stored_v, union_points=len(union), checked_points=len(energies),
                        max_deviation=deviation,
                        grid_ends=grid_ends_note(p), **meta)


# ---- readers, one per input format

def _linear(x, y) -> Tab1:
    return Tab1(np.asarray(x, dtype=float), np.asarray(y, dtype=float), [len(x)], [2])


def _mt_thresholds(ev: Evaluation) -> np.ndarray:
    """First energy of every MF3 section (a threshold reaction starts there)."""
    out = []
    for mt in ev.mts(3):
        lines = ev.sections[(3, mt)]
        nr = int(lines[1][44:55])
        first_pair = lines[2 + (2 * nr + 5) // 6]
        out.append(parse_float(first_pair[0:11]))
    return np.array(out)


def from_endf(inputs: Path, src: Source) -> tuple[Pointwise, dict]:
    ev = Evaluation.read(inputs / src.path, {3, 4})
    total, elastic = ev.cross_section(1), ev.cross_section(2)
    mu = angular.endf_elastic_mean_cosine_table(ev)
    first = max(total.x[0], elastic.x[0])
    last = min(total.x[-1], elastic.x[-1])
    p = Pointwise(total, elastic, mu, _mt_thresholds(ev), first, last)
    return p, dict(source=src.path, library=src.library, fmt=src.fmt, temperature="0")


def _clean_energies(energies) -> np.ndarray:
    """HDF5 and ACE energies were converted from MeV and carry the conversion's rounding noise
    (9.999999999999999e-06 for 1e-5 eV): read them to 12 significant digits."""
    return np.array([float(f"{e:.12g}") for e in energies])


def _open_hdf5(path: Path):
    import h5py

    return h5py.File(io.BytesIO(lzma.decompress(path.read_bytes())), "r")


def _json_xs(path: Path):
    data = json.loads(lzma.decompress(path.read_bytes()))

    def xs(temperature: str, mt: int):
        grid = np.asarray(data["energy"][temperature], dtype=float)
        r = data["reactions"][temperature][str(mt)]
        values = np.zeros(len(grid))
        thr = int(r["threshold_idx"])
        values[thr:thr + len(r["xs"])] = r["xs"]
        return grid, values

    def thresholds(temperature: str):
        grid = np.asarray(data["energy"][temperature], dtype=float)
        return np.array([grid[int(r["threshold_idx"])] for r in data["reactions"][temperature].values()
                         if int(r["threshold_idx"]) > 0])

    return xs, thresholds


def _zero_kelvin(path: Path) -> tuple[Tab1, Tab1, np.ndarray, float, float]:
    """0 K elastic from the "0" group plus the non-elastic (MT3) cross section of the "294" group
    (all tables linear-linear) as (total, elastic, thresholds, first, last)."""
    xs, thresholds = _json_xs(path)
    e0, el0 = xs("0", 2)
    e294, nonel = xs("294", 3)
    e0 = _clean_energies(e0)
    e294 = _snap(_clean_energies(e294), (e0[0], e0[-1]))
    elastic = _linear(e0, el0)
    inside = (e294 >= e0[0]) & (e294 <= e0[-1])
    grid = np.union1d(e0, e294[inside])
    total = _linear(grid, elastic(grid) + np.interp(grid, e294, nonel))
    return total, elastic, _clean_energies(thresholds("294")), e0[0], e0[-1]


def from_hdf5(inputs: Path, src: Source) -> tuple[Pointwise, dict]:
    f = _open_hdf5(inputs / src.path)
    version = int(f.attrs["version"][0])
    root = f[next(iter(f.keys()))]
    awr = float(root.attrs["atomic_weight_ratio"])
    temperature = next(iter(root["energy"].keys()))
    grid = _clean_energies(root["energy"][temperature][()])
    total = np.zeros(len(grid))
    elastic = None
    thresholds = []
    for reaction in root["reactions"].values():
        mt = int(reaction.attrs["mt"])
        in_total = (mt not in _V1_NOT_IN_TOTAL) if version < 3 else int(reaction.attrs["redundant"]) == 0
        ds = reaction[temperature]["xs"]
        thr = int(ds.attrs["threshold_idx"]) - (1 if version < 3 else 0)
        values = np.zeros(len(grid))
        values[thr:thr + ds.shape[0]] = ds[()]
        if thr > 0:
            thresholds.append(grid[thr])
        if mt == 2:
            elastic = values
        if in_total:
            total += values
    found = angular.hdf5_elastic_mean_cosine(root["reactions/reaction_002"], awr)
    if src.zero_kelvin:
        tot, el, thr0, first, last = _zero_kelvin(inputs / src.zero_kelvin)
        thresholds = np.concatenate((thr0, thresholds))
        temperature_text = "0 (elastic), 294 (non-elastic)"
        source = f"{src.path} + {src.zero_kelvin}"
    else:
        tot, el = _linear(grid, total), _linear(grid, elastic)
        first, last = grid[0], grid[-1]
        temperature_text = temperature.rstrip("K")
        source = src.path
    mu = None if found is None else _linear(_snap(found[0], (first, last)), found[1])
    p = Pointwise(tot, el, mu, np.asarray(thresholds, dtype=float), first, last)
    return p, dict(source=source, library=src.library, fmt=src.fmt, temperature=temperature_text)


def from_ace(inputs: Path, src: Source) -> tuple[Pointwise, dict]:
    table = AceTable.read(inputs / src.path)
    grid = _clean_energies(table.energies())
    thresholds = np.array([grid[ie] for ie, _ in table.reactions().values() if ie > 0])
    found = table.elastic_mean_cosine()
    mu = None if found is None else _linear(_snap(_clean_energies(found[0]), (grid[0], grid[-1])), found[1])
    p = Pointwise(_linear(grid, table.total()), _linear(grid, table.elastic()), mu, thresholds,
                  grid[0], grid[-1])
    return p, dict(source=src.path, library=src.library, fmt=src.fmt,
                   temperature=f"{table.temperature_k:.0f}")


def from_json(inputs: Path, src: Source, donor_key: str, donor_mu: Tab1 | None) -> RemovalTable:
    """Cross sections only: the mean cosine comes from the donor's angular data."""
    tot, el, thresholds, first, last = _zero_kelvin(inputs / src.path)
    mu = None
    if donor_mu is not None:  # the donor's mean cosine under its own interpolation laws
        mu = Tab1(_snap(donor_mu.x, (first, last)), donor_mu.y, donor_mu.nbt, donor_mu.law)
    p = Pointwise(tot, el, mu, thresholds, first, last)
    return make_table(src.key, p, source=src.path, library=src.library, fmt=src.fmt,
                      temperature="0 (elastic), 294 (non-elastic)",
                      substitution=f"elastic angular distribution from {donor_key}")


def read_pointwise(inputs: Path, src: Source) -> tuple[Pointwise, dict]:
    if src.fmt == "endf":
        return from_endf(inputs, src)
    if src.fmt.startswith("ace"):
        return from_ace(inputs, src)
    return from_hdf5(inputs, src)


def _build_one(args):
    inputs, src = args
    p, meta = read_pointwise(inputs, src)
    return make_table(src.key, p, **meta), p.mean_cosine


def build(inputs: Path, workers: int = 2) -> list[RemovalTable]:
    sources = read_sources(inputs)
    direct = [s for s in sources if s.path and s.fmt != "json-xs-only"]
    results = parallel_map(_build_one, [(inputs, s) for s in direct], workers, chunksize=1)
    tables = {t.key: t for t, _ in results}
    angular_data = {t.key: mu for t, mu in results if mu is not None}

    for src in sources:
        if src.path and src.fmt == "json-xs-only":
            donor = nearest(src.key, sorted(angular_data))
            tables[src.key] = from_json(inputs, src, donor, angular_data[donor])
    evaluated = sorted(tables)
    for src in sources:
        if not src.path:
            donor = tables[nearest(src.key, evaluated)]
            tables[src.key] = RemovalTable(src.key, donor.energies, donor.values, donor.source,
                                           donor.library, donor.fmt, donor.temperature,
                                           substitution=f"no evaluation: table of {donor.key}",
                                           union_points=donor.union_points,
                                           checked_points=donor.checked_points,
                                           max_deviation=donor.max_deviation, grid_ends=donor.grid_ends)
    return [tables[k] for k in sorted(tables, key=lambda k: k.encode())]
