"""Neutron removal cross sections per nuclide.

    sigma_R(E) = sigma_t(E) - 1/2 (1 + mu(E)) sigma_el(E)

sigma_t and sigma_el are the 0 K pointwise total and elastic cross sections wherever a source gives
them (otherwise the broadened ones of the file, recorded in the manifest), interpolated as their
evaluation says; mu is the mean cosine of elastic scattering in the centre-of-mass frame.
Non-elastic reactions remove a neutron fully; elastic scattering removes it by its backward share.
The grid is the set of incident energies at which the elastic angular distribution is given
(repeated energies kept: they are steps), widened to the cross sections' first and last energy,
so mu is exact at every point. Resonance regions are therefore sampled at those energies rather
than resolved.

Inputs (listed per key in neutron_sources.tsv): reduced ENDF-6 evaluations, OpenMC HDF5 files
(format versions 3 and 1), and FENDL-3.2c cross-section JSON. A key without an evaluation, and the
angular data a JSON-only key lacks, are borrowed from the nearest nuclide that has them: same
element and nearest mass number, otherwise nearest atomic number and then nearest mass number,
ties to the heavier.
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
from endf import Evaluation
from nuclides import Z_OF
from parallel import parallel_map

SOURCES_FILE = "neutron_sources.tsv"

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
class RemovalTable:
    key: str
    energies: np.ndarray
    values: np.ndarray
    source: str
    library: str
    fmt: str
    temperature: str
    substitution: str = "-"
    notes: list[str] = field(default_factory=list)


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


def _widen(energies, means, first, last):
    """Extend an angular grid to the cross sections' range (mean cosine held constant). Grid
    energies within 1e-9 (relative) of an end are that end: converted files carry 1e-5 eV as
    9.999999999999999e-06."""
    energies = np.where(np.abs(energies - first) <= 1e-9 * first, first, energies)
    energies = np.where(np.abs(energies - last) <= 1e-9 * last, last, energies)
    if energies[0] > first:
        energies = np.concatenate(([first], energies))
        means = np.concatenate(([means[0]], means))
    if energies[-1] < last:
        energies = np.concatenate((energies, [last]))
        means = np.concatenate((means, [means[-1]]))
    keep = (energies >= first) & (energies <= last)
    return energies[keep], means[keep]


def _removal(energies, means, total, elastic):
    values = total - 0.5 * (1.0 + means) * elastic
    # Removal cannot be negative; a negative difference only reflects rounding in partial data.
    return np.maximum(values, 0.0)


def from_endf(inputs: Path, src: Source) -> tuple[RemovalTable, tuple]:
    ev = Evaluation.read(inputs / src.path, {3, 4})
    elastic = ev.cross_section(2)
    total = ev.cross_section(1)
    ang = angular.endf_elastic_mean_cosine(ev)
    first, last = elastic.x[0], elastic.x[-1]
    if ang is None:
        energies, means = np.array([first, last]), np.zeros(2)
    else:
        energies, means = _widen(*ang, first, last)
    values = _removal(energies, means, total(energies), elastic(energies))
    table = RemovalTable(src.key, energies, values, src.path, src.library, src.fmt, "0")
    return table, ang


def _clean_energies(energies) -> np.ndarray:
    """HDF5 energies were converted from MeV and carry the conversion's rounding noise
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

    return data, xs


def _zero_kelvin_total_and_elastic(path: Path, energies: np.ndarray):
    """0 K elastic from the "0" group plus the non-elastic (MT3) cross section of the "294"
    group; all tables are linear-linear."""
    _, xs = _json_xs(path)
    e0, el0 = xs("0", 2)
    e294, nonel = xs("294", 3)
    elastic = np.interp(energies, e0, el0)
    return elastic + np.interp(energies, e294, nonel), elastic


def _json_range(path: Path) -> tuple[float, float]:
    """First and last energy of the 0 K cross sections."""
    _, xs = _json_xs(path)
    e0, _ = xs("0", 2)
    return e0[0], e0[-1]


def from_hdf5(inputs: Path, src: Source) -> tuple[RemovalTable, tuple]:
    f = _open_hdf5(inputs / src.path)
    version = int(f.attrs["version"][0])
    root = f[next(iter(f.keys()))]
    awr = float(root.attrs["atomic_weight_ratio"])
    temperature = next(iter(root["energy"].keys()))
    grid = _clean_energies(root["energy"][temperature][()])
    total = np.zeros(len(grid))
    elastic = None
    for name, reaction in root["reactions"].items():
        mt = int(reaction.attrs["mt"])
        in_total = (mt not in _V1_NOT_IN_TOTAL) if version < 3 else int(reaction.attrs["redundant"]) == 0
        ds = reaction[temperature]["xs"]
        thr = int(ds.attrs["threshold_idx"]) - (1 if version < 3 else 0)
        values = np.zeros(len(grid))
        values[thr:thr + ds.shape[0]] = ds[()]
        if mt == 2:
            elastic = values
        if in_total:
            total += values
    ang = angular.hdf5_elastic_mean_cosine(root["reactions/reaction_002"], awr)
    if src.zero_kelvin:
        first, last = _json_range(inputs / src.zero_kelvin)
        energies, means = _widen(*ang, first, last)
        tot, el = _zero_kelvin_total_and_elastic(inputs / src.zero_kelvin, energies)
        temperature_text = "0 (elastic), 294 (non-elastic)"
        source = f"{src.path} + {src.zero_kelvin}"
    else:
        energies, means = _widen(*ang, grid[0], grid[-1])
        tot, el = np.interp(energies, grid, total), np.interp(energies, grid, elastic)
        temperature_text = temperature.rstrip("K")
        source = src.path
    values = _removal(energies, means, tot, el)
    table = RemovalTable(src.key, energies, values, source, src.library, src.fmt, temperature_text)
    return table, ang


def from_json(inputs: Path, src: Source, donor_angular) -> RemovalTable:
    """Cross sections only: the mean cosine comes from the donor's angular data."""
    donor_key, (d_energies, d_means) = donor_angular
    energies, means = _widen(d_energies, d_means, *_json_range(inputs / src.path))
    tot, el = _zero_kelvin_total_and_elastic(inputs / src.path, energies)
    values = _removal(energies, means, tot, el)
    return RemovalTable(src.key, energies, values, src.path, src.library, src.fmt,
                        "0 (elastic), 294 (non-elastic)",
                        substitution=f"elastic angular distribution and grid from {donor_key}")


def _build_one(args):
    inputs, src = args
    if src.fmt == "endf":
        return from_endf(inputs, src)
    return from_hdf5(inputs, src)


def build(inputs: Path, workers: int = 2) -> list[RemovalTable]:
    sources = read_sources(inputs)
    direct = [s for s in sources if s.path and s.fmt != "json-xs-only"]
    results = parallel_map(_build_one, [(inputs, s) for s in direct], workers, chunksize=4)
    tables = {t.key: t for t, _ in results}
    angular_data = {t.key: ang for t, ang in results if ang is not None}

    for src in sources:
        if src.path and src.fmt == "json-xs-only":
            donor = nearest(src.key, sorted(angular_data))
            tables[src.key] = from_json(inputs, src, (donor, angular_data[donor]))
    evaluated = sorted(tables)
    for src in sources:
        if not src.path:
            donor = tables[nearest(src.key, evaluated)]
            tables[src.key] = RemovalTable(src.key, donor.energies, donor.values, donor.source,
                                           donor.library, donor.fmt, donor.temperature,
                                           substitution=f"no evaluation: table of {donor.key}")
    return [tables[k] for k in sorted(tables, key=lambda k: k.encode())]
