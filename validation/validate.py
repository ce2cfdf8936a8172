"""Runs the point-kernel module and OpenMC on the same spherical shields and writes the results.

Every case is a point source at the centre of a sphere of one material; the values compared are
at the sphere's surface: the fluence and the ICRP 116 AP effective dose per source particle.
OpenMC scores the track length in a thin void shell just outside the sphere, divided by the
shell's inner area times its thickness (the surface-crossing estimator in the limit of a thin
shell), through an EnergyFunctionFilter holding openmc.data.dose_coefficients with log-log
interpolation, the same table and law as the module. "Uncollided" in OpenMC is the tally of
particles that have had no collision (CollisionFilter 0), coherent scattering included.

The slab family (--only slab) puts a point, line, disc or drum source in front of parallel slabs
and compares calculate_slab_dose with OpenMC in a small void tally sphere around a dose point
behind them (see "Slab shields" below).

The photon transport family (--only transport) compares BuildupModel.transport() with OpenMC on
spheres of one medium or two concentric layers, OpenMC reading photon data with atomic relaxation
built here from ENDF files (see "Photon transport" below).

The neutron transport family (--only neutron_transport) compares BuildupModel.transport() for
neutron sources with OpenMC: the neutron family's spheres, whose OpenMC doses it takes from that
family's rows in results.json, and spheres of iron and lead run here (see "Neutron transport").

The method check (--only neutron_method, not in the default list) solves the neutron transport
family's spheres again with a variant of the module whose neutron group library is made from the
files OpenMC reads, in the variant's own interpreter (--variant-python), against the same OpenMC
doses: the data difference and the method's error apart (see "Neutron transport: method and data
apart"). bash validation/run.sh --method-check builds the variant and runs it.

Usage: python validation/validate.py --data DIR --out DIR [--quick] [--lock FILE] [--only NAMES]
                                     [--variant-python PATH]
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import hashlib
import json
import lzma
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import h5py
import numpy as np
import openmc
import openmc.data

import umbra_core as uc

REPO = Path(__file__).resolve().parent.parent
SHARED = REPO.parent / "shared"
SHELL_CM = 0.1  # thickness of the void scoring shell outside the sphere (at most R/100)


def shell_cm(radius: float) -> float:
    return min(SHELL_CM, radius / 100.0)

# ------------------------------------------------------------------------------------------------
# Transport data


def unpack_data(dest: Path) -> dict[str, str]:
    """Decompresses the OpenMC HDF5 files into dest and writes dest/cross_sections.xml."""
    dest.mkdir(parents=True, exist_ok=True)
    omc = SHARED / "openmc-data"
    vii1 = SHARED / "nuclear-data" / "other-evaluations" / "endfb-vii.1-h5"
    files: dict[str, Path] = {}
    for src in sorted((omc / "neutron").glob("*.h5.xz")):
        files["n:" + src.name[:-6]] = src
    # ENDF/B-VII.1 only for the nuclides the FENDL set lacks (O16, K39, K41, Pb207).
    for name in ("O16", "K39", "K41", "Pb207"):
        files.setdefault("n:" + name, vii1 / f"{name}.h5.xz")
    for el in ("H", "C", "N", "O", "Na", "Mg", "Al", "Si", "K", "Ca", "Fe", "Pb"):
        files["p:" + el] = omc / "photon" / f"{el}.h5.xz"
    files["t:c_H_in_CH2"] = omc / "c_H_in_CH2.h5.xz"
    xml = dest / "cross_sections.xml"
    library = openmc.data.DataLibrary()
    origin = {}
    for key, src in files.items():
        out = dest / key[0] / src.name[:-3]
        out.parent.mkdir(exist_ok=True)
        if not out.exists():
            tmp = out.with_suffix(".part")
            with lzma.open(src) as fin, open(tmp, "wb") as fout:
                shutil.copyfileobj(fin, fout, 1 << 20)
            tmp.replace(out)
        library.register_file(out)
        origin[key[2:]] = str(src.relative_to(SHARED))
    library.export_to_xml(xml)
    return origin


def decompress(src: Path, out: Path) -> Path:
    if not out.exists():
        out.parent.mkdir(parents=True, exist_ok=True)
        tmp = out.with_suffix(".part")
        with lzma.open(src) as fin, open(tmp, "wb") as fout:
            shutil.copyfileobj(fin, fout, 1 << 20)
        tmp.replace(out)
    return out


def relaxation_library(dest: Path, base_xml: Path, elements) -> tuple[Path, dict]:
    """OpenMC photon data with atomic relaxation (fluorescence X-rays and Auger electrons), which
    the FENDL-3.1d photon files lack: openmc.data.IncidentPhoton.from_endf on the ENDF/B-VIII.1
    photo-atomic (EPICS2023: form factors, subshell photoionisation) and atomic relaxation (EADL)
    files. The stored photo-atomic files carry no integrated MF23 sections (MT501-522): coherent,
    incoherent and pair production come from the ENDF/B-VIII.0 (EPDL97) tables, the photoelectric
    cross section is the sum of the subshell cross sections (OpenMC samples the subshell from that
    sum). Writes dest/p-relax/<El>.h5 once (kept on disk) and dest/cross_sections_relax.xml: the
    neutron and thermal entries of base_xml with these photon files. Returns (xml, description)."""
    endf = SHARED / "nuclear-data" / "endfb-viii.1-photoatomic-atomic"
    epdl = SHARED / "nuclear-data" / "endfb-viii.0-photoatomic"
    out_dir = dest / "p-relax"
    out_dir.mkdir(parents=True, exist_ok=True)
    info = {"elements": {}}
    for el in elements:
        z = openmc.data.ATOMIC_NUMBER[el]
        names = (f"photoat-{z:03d}_{el}_000.endf", f"atom-{z:03d}_{el}_000.endf")
        info["elements"][el] = {"photoatomic": f"{endf.relative_to(SHARED)}/{names[0]}.xz",
                                "relaxation": f"{endf.relative_to(SHARED)}/{names[1]}.xz",
                                "integrated": f"{epdl.relative_to(SHARED)}/{el}.txt.xz"}
        h5 = out_dir / f"{el}.h5"
        if h5.exists():
            continue
        files = [decompress(endf / f"{n}.xz", dest / "endf" / n) for n in names]
        data = openmc.data.IncidentPhoton.from_endf(*map(str, files))
        table = np.loadtxt(lzma.open(epdl / f"{el}.txt.xz", "rt"))
        shells = [rx for mt, rx in data.reactions.items() if 534 <= mt <= 572]
        grid = np.union1d(table[:, 0], np.concatenate([rx.xs.x for rx in shells]))
        lg = np.log(grid)

        def on_grid(y):  # log-log between the table's points, lin-lin next to a zero
            pos = y > 0
            lin = np.interp(grid, table[:, 0], y)
            ok = np.interp(grid, table[:, 0], pos.astype(float)) == 1.0
            log = np.exp(np.interp(lg, np.log(table[pos, 0]), np.log(y[pos]))) if pos.any() else lin
            return np.where(ok, log, lin)

        # the table's columns: energy, coherent, incoherent, photoelectric, pair (nuclear), pair (electron)
        fill = {502: on_grid(table[:, 1]), 504: on_grid(table[:, 2]), 517: on_grid(table[:, 4]),
                515: on_grid(table[:, 5]), 522: sum(rx.xs(grid) for rx in shells)}
        for mt in list(data.reactions):
            rx = data.reactions[mt]
            if rx.xs is None:
                if mt in fill:
                    rx.xs = openmc.data.Tabulated1D(grid, fill[mt])
                else:  # totals (501, 516), which OpenMC does not store
                    del data.reactions[mt]
        tmp = h5.with_suffix(".part")
        tmp.unlink(missing_ok=True)
        data.export_to_hdf5(tmp, "w")
        tmp.replace(h5)
    # Every element with an L shell must now have K-shell transitions; Pb's are counted.
    for el in elements:
        with h5py.File(out_dir / f"{el}.h5", "r") as f:
            k = f[el]["subshells"]["K"]
            if openmc.data.ATOMIC_NUMBER[el] > 2 and "transitions" not in k:
                raise SystemExit(f"{out_dir / el}.h5 has no K-shell transitions")
            if el == "Pb":
                info["pb_k_transitions"] = int(k["transitions"].shape[0])
    base = openmc.data.DataLibrary.from_xml(base_xml)
    library = openmc.data.DataLibrary()
    for entry in base.libraries:
        if entry["type"] != "photon":
            library.register_file(entry["path"])
    for el in elements:
        library.register_file(out_dir / f"{el}.h5")
    xml = dest / "cross_sections_relax.xml"
    library.export_to_xml(xml)
    return xml, info


def available_nuclides(xml: Path) -> set[str]:
    lib = openmc.data.DataLibrary.from_xml(xml)
    return {m for lib_entry in lib.libraries if lib_entry["type"] == "neutron"
            for m in lib_entry["materials"]}


# ------------------------------------------------------------------------------------------------
# Materials: the same nuclide mass fractions for both codes


def split_element(el: str) -> dict[str, float]:
    """Nuclide mass fractions of a natural element."""
    iso = {n: a for n, a in openmc.data.NATURAL_ABUNDANCE.items()
           if n.rstrip("0123456789") == el}
    masses = {n: a * openmc.data.atomic_mass(n) for n, a in iso.items()}
    total = sum(masses.values())
    return {n: m / total for n, m in masses.items()}


def nuclide_fractions(elements: dict[str, float], have: set[str], subs: dict[str, str]):
    """Element mass fractions -> nuclide mass fractions, each nuclide without data replaced by the
    nearest-in-A nuclide of the same element that has data (its mass fraction kept)."""
    out: dict[str, float] = {}
    total = sum(elements.values())
    for el, w in elements.items():
        for nuc, f in split_element(el).items():
            target = nuc
            if nuc not in have:
                a = int(nuc[len(el):])
                cands = [n for n in have if n.rstrip("0123456789") == el and n[len(el):].isdigit()]
                if not cands:
                    raise SystemExit(f"no data for any isotope of {el}")
                target = min(cands, key=lambda n: (abs(int(n[len(el):]) - a), -int(n[len(el):])))
                subs[nuc] = target
            out[target] = out.get(target, 0.0) + w / total * f
    return out


def formula_elements(formula: dict[str, int]) -> dict[str, float]:
    return {el: n * openmc.data.atomic_weight(el) for el, n in formula.items()}


MATERIALS = {
    # name: (element mass fractions, density g/cm3, thermal scattering)
    "lead": ({"Pb": 1.0}, 11.35, None),
    "iron": ({"Fe": 1.0}, 7.874, None),
    "water": (formula_elements({"H": 2, "O": 1}), 1.0, None),
    "polyethylene": (formula_elements({"C": 1, "H": 2}), 0.94, "c_H_in_CH2"),
    # Ordinary concrete (the README's composition).
    "concrete": ({"H": 0.010000, "C": 0.001000, "O": 0.529107, "Na": 0.016000, "Mg": 0.002000,
                  "Al": 0.033872, "Si": 0.337021, "K": 0.013000, "Ca": 0.044000, "Fe": 0.014000},
                 2.3, None),
}
GP_MEDIUM = {"lead": "lead", "iron": "iron", "water": "water", "concrete": "concrete"}


class Materials:
    def __init__(self, have: set[str]):
        self.subs: dict[str, str] = {}
        self.fractions = {name: nuclide_fractions(el, have, self.subs)
                          for name, (el, _, _) in MATERIALS.items()}

    def module(self, name: str) -> uc.Material:
        return uc.Material(self.fractions[name], MATERIALS[name][1])

    def openmc(self, name: str) -> openmc.Material:
        m = openmc.Material(name=name)
        for nuc, w in self.fractions[name].items():
            m.add_nuclide(nuc, w, "wo")
        m.set_density("g/cm3", MATERIALS[name][1])
        if MATERIALS[name][2]:
            m.add_s_alpha_beta(MATERIALS[name][2])
        return m


# ------------------------------------------------------------------------------------------------
# Sources


def watt_lines(n: int = 80) -> list[tuple[float, float]]:
    """The Watt fission spectrum (a = 0.988 MeV, b = 2.249/MeV, OpenMC's default) as n lines at
    the log-midpoints of bins from 1 keV to 20 MeV, each weighted by the bin's probability."""
    a, b = 0.988e6, 2.249e-6
    edges = np.geomspace(1e3, 2e7, n + 1)
    fine = np.geomspace(1e3, 2e7, 200 * n + 1)
    pdf = np.exp(-fine / a) * np.sinh(np.sqrt(b * fine))
    cdf = np.concatenate([[0.0], np.cumsum(0.5 * (pdf[1:] + pdf[:-1]) * np.diff(fine))])
    p = np.diff(np.interp(edges, fine, cdf))
    mids = np.sqrt(edges[1:] * edges[:-1])
    return [(float(e), float(w)) for e, w in zip(mids, p / p.sum())]


def make_source(particle: str, spec) -> tuple[uc.Source, openmc.stats.Univariate, str]:
    """(module source, OpenMC energy distribution, label)."""
    if spec == "Cs137" or spec == "Co60":
        src = uc.Source.radionuclide(spec)
        lines = src.energy
        e = [x for x, _ in lines]
        w = [y for _, y in lines]
        return src, openmc.stats.Discrete(e, w), spec
    if spec == "watt":
        lines = watt_lines()
        return (uc.Source(particle, lines),
                openmc.stats.Discrete([x for x, _ in lines], [y for _, y in lines]), "Watt")
    e = float(spec)
    return uc.Source(particle, e), openmc.stats.Discrete([e], [1.0]), f"{e / 1e6:g} MeV"


# ------------------------------------------------------------------------------------------------
# OpenMC runs


class Runner:
    def __init__(self, xml: Path, mats: Materials, work: Path, lock: str | None, threads: int):
        self.xml, self.mats, self.work, self.lock, self.threads = xml, mats, work, lock, threads
        self.cpu_seconds = 0.0
        self.count = 0
        self._fh = None
        self._since = 0.0
        self.exe = str(Path(sys.executable).parent / "openmc")
        if not Path(self.exe).exists():
            self.exe = "openmc"

    HOLD_S = 240.0

    @contextlib.contextmanager
    def _locked(self):
        """Holds the CPU lock (when one is given) across runs for up to HOLD_S seconds at a
        time, then lets other waiters in before the next run."""
        if self.lock:
            if self._fh is not None and time.perf_counter() - self._since > self.HOLD_S:
                self.release()
            if self._fh is None:
                self._fh = open(self.lock, "a")
                fcntl.flock(self._fh, fcntl.LOCK_EX)
                self._since = time.perf_counter()
        yield

    def release(self):
        if self._fh is not None:
            fcntl.flock(self._fh, fcntl.LOCK_UN)
            self._fh.close()
            self._fh = None

    def run(self, material: str | list[tuple[str, float]], radius: float, particle: str,
            energy: openmc.stats.Univariate, particles: int, *, coupled: bool = False, batches: int = 10,
            seed: int = 1, ww: openmc.WeightWindows | None = None, xml: Path | None = None,
            electron_treatment: str | None = None, shell: float | None = None) -> dict:
        """One sphere; returns the surface fluence and dose (mean, std dev) per source particle,
        for each transported particle type, total and uncollided. material: a name, or concentric
        shells as (name, outer radius) from the centre out, the last at radius. xml: another
        cross_sections.xml; electron_treatment: OpenMC's ("ttb", its default, or "led"); shell:
        the scoring shell's thickness (default shell_cm(radius))."""
        delta = shell or shell_cm(radius)
        self.count += 1
        openmc.reset_auto_ids()
        shells = [(material, radius)] if isinstance(material, str) else list(material)
        if not math.isclose(shells[-1][1], radius):
            raise ValueError("the last shell must end at the sphere's radius")
        name = "+".join(m for m, _ in shells)
        d = Path(tempfile.mkdtemp(prefix=f"{name}-{radius:g}-", dir=self.work))
        mats = {m: self.mats.openmc(m) for m, _ in shells if m != "void"}
        cells, s1 = [], None
        for m, r in shells:
            s = openmc.Sphere(r=r)
            cells.append(openmc.Cell(fill=mats.get(m), region=-s if s1 is None else +s1 & -s))
            s1 = s
        s2 = openmc.Sphere(r=radius + delta, boundary_type="vacuum")
        shell = openmc.Cell(region=+s1 & -s2)
        geometry = openmc.Geometry(cells + [shell])
        settings = openmc.Settings()
        settings.run_mode = "fixed source"
        settings.batches = batches
        settings.particles = max(1, particles // batches)
        settings.seed = seed
        settings.source = openmc.IndependentSource(space=openmc.stats.Point(), angle=openmc.stats.Isotropic(),
                                                   energy=energy, particle=particle)
        settings.photon_transport = particle == "photon" or coupled
        settings.output = {"tallies": False, "summary": False}
        if electron_treatment:
            settings.electron_treatment = electron_treatment
        if ww is not None:
            settings.weight_windows = [ww]
            settings.weight_windows_on = True
        kinds = [particle] + (["photon"] if coupled and particle == "neutron" else [])
        # Secondary particles (annihilation photons, fluorescence, bremsstrahlung, (n,2n)
        # neutrons) start with no collision too: for a source of lines the uncollided tallies
        # keep only the source particle's own energies (bins of +-1e-6 around each line).
        line_filter = []
        if isinstance(energy, openmc.stats.Discrete) and len(energy.x) <= 20:
            edges = []
            for e_line in sorted(energy.x):
                edges += [e_line * (1 - 1e-6), e_line * (1 + 1e-6)]
            line_filter = [openmc.EnergyFilter(edges)]
        tallies = openmc.Tallies()
        for kind in kinds:
            e, h = openmc.data.dose_coefficients(kind, "AP")
            dose_filter = openmc.EnergyFunctionFilter(e, h, interpolation="log-log")
            base = [openmc.CellFilter([shell]), openmc.ParticleFilter([kind])]
            unc = [openmc.CollisionFilter([0])] + (line_filter if kind == particle else [])
            for name, extra in (("dose", [dose_filter]), ("fluence", []),
                                ("dose-unc", [dose_filter] + unc),
                                ("fluence-unc", unc)):
                t = openmc.Tally(name=f"{name}-{kind}")
                t.filters = base + extra
                t.scores = ["flux"]
                tallies.append(t)
        model = openmc.Model(geometry=geometry, materials=openmc.Materials(mats.values()), settings=settings,
                             tallies=tallies)
        model.materials.cross_sections = str(xml or self.xml)
        with self._locked():
            t0 = time.process_time()
            t_wall = time.perf_counter()
            sp_path = model.run(cwd=d, threads=self.threads, output=False, openmc_exec=self.exe)
            wall = time.perf_counter() - t_wall
        norm = 1.0 / (4.0 * math.pi * radius**2 * delta)
        out = {"wall_s": wall}
        with openmc.StatePoint(sp_path) as sp:
            out["transport_s"] = float(sp.runtime["transport"])
            out["simulation_s"] = float(sp.runtime.get("simulation", sp.runtime["transport"]))
            for kind in kinds:
                for name, scale in (("dose", 1e-12), ("fluence", 1.0), ("dose-unc", 1e-12),
                                    ("fluence-unc", 1.0)):
                    t = sp.get_tally(name=f"{name}-{kind}")
                    mean, sd = t.mean.ravel(), t.std_dev.ravel()
                    if name.endswith("-unc") and line_filter and kind == particle:
                        mean, sd = mean[::2], sd[::2]  # the bins on the lines, not between them
                    out[f"{name}-{kind}"] = [float(mean.sum()) * norm * scale,
                                             float(np.sqrt((sd**2).sum())) * norm * scale]
        self.cpu_seconds += out["simulation_s"] * self.threads
        shutil.rmtree(d, ignore_errors=True)
        return out


# ------------------------------------------------------------------------------------------------
# Cases


def rel(a, b):
    return a / b - 1.0 if b else float("nan")


def radius_for_tau(layer_mat: uc.Material, particle: str, energy: float, tau: float,
                   significant: int | None = None) -> float:
    """The radius at which the module's optical thickness reaches tau (one energy), to 0.01 cm or
    to the given number of significant digits."""
    unit = uc.calculate_transmission([uc.Layer(1.0, layer_mat)], uc.Source(particle, energy))
    r = tau / -math.log(unit)
    return float(f"{r:.{significant}g}") if significant else round(r, 2)


def photon_cases(run: Runner, mats: Materials, n: int, quick: bool) -> list[dict]:
    rows = []
    taus = (1.0, 3.0) if quick else (1.0, 3.0, 6.0)
    energies = (0.1e6, 1e6, 10e6) if quick else (0.1e6, 0.3e6, 1e6, 3e6, 10e6)
    materials = ("lead", "iron", "water", "concrete")
    plan = []
    for m in materials:
        for spec, e_ref in (("Cs137", 661.657e3), ("Co60", 1.25e6)):
            for tau in taus:
                plan.append((m, spec, radius_for_tau(mats.module(m), "photon", e_ref, tau), "thickness", tau))
        for e in energies:
            plan.append((m, e, radius_for_tau(mats.module(m), "photon", e, 3.0), "energy", 3.0))
    for m, spec, radius, series, tau_ref in plan:
        src, dist, label = make_source("photon", spec)
        layers = [uc.Layer(radius, mats.module(m))]
        mc = run.run(m, radius, "photon", dist, n)
        pk = uc.calculate_dose(layers, src, "AP")
        with warnings.catch_warnings():  # the X-ray lines of Cs-137 lie beyond 40 mfp in lead
            warnings.simplefilter("ignore")
            gp = uc.calculate_dose(layers, src, "AP", buildup=uc.BuildupModel.gp(GP_MEDIUM[m]))
        fl = uc.calculate_flux(layers, src)
        row = {"material": m, "source": label, "radius_cm": radius, "series": series,
               "tau": tau_ref,
               "pk_fluence_unc": fl.flux, "pk_dose": pk.dose, "gp_dose": gp.dose,
               "gp_buildup": gp.dose / pk.dose,
               "mc_fluence_unc": mc["fluence-unc-photon"], "mc_dose_unc": mc["dose-unc-photon"],
               "mc_dose": mc["dose-photon"], "mc_fluence": mc["fluence-photon"],
               "time_s": mc["simulation_s"]}
        d, s = row["mc_dose"]
        row["mc_buildup"] = d / row["mc_dose_unc"][0] if row["mc_dose_unc"][0] else float("nan")
        row["unc_ratio"] = pk.dose / row["mc_dose_unc"][0] if row["mc_dose_unc"][0] else float("nan")
        row["gp_ratio"] = gp.dose / d if d else float("nan")
        rows.append(row)
        print(f"photon {m:9s} {label:8s} r={radius:7.2f} tau={tau_ref:4.1f} "
              f"unc pk/mc={row['unc_ratio']:.3f} B_mc={row['mc_buildup']:.2f} "
              f"B_gp={row['gp_buildup']:.2f} gp/mc={row['gp_ratio']:.3f} ({mc['simulation_s']:.1f} s)",
              flush=True)
    return rows


NEUTRON_RADII = {"water": (10.0, 20.0, 30.0), "polyethylene": (10.0, 20.0, 30.0),
                 "concrete": (20.0, 35.0, 50.0)}


def neutron_cases(run: Runner, mats: Materials, n: int, quick: bool) -> list[dict]:
    rows = []
    for m, radii in NEUTRON_RADII.items():
        if quick:
            radii = radii[:2]
        for spec in (2e6, 14.1e6, "watt"):
            src, dist, label = make_source("neutron", spec)
            for radius in radii:
                layers = [uc.Layer(radius, mats.module(m))]
                full = run.run(m, radius, "neutron", dist, n, seed=1)
                short = run.run(m, radius, "neutron", dist, max(100, n // 10), seed=2)
                pk = uc.calculate_dose(layers, src, "AP")
                b_short, s_short = short["dose-neutron"]
                b = uc.InterpolationResult(b_short / pk.dose, s_short / pk.dose)
                with_b = uc.calculate_dose(layers, src, "AP", buildup=b)
                d, s = full["dose-neutron"]
                row = {"material": m, "source": label, "radius_cm": radius, "tau": pk.optical_thickness,
                       "pk_dose": pk.dose, "pk_b_short_dose": with_b.dose, "b_short": b.value,
                       "mc_dose": [d, s], "mc_short_dose": [b_short, s_short],
                       "mc_dose_unc": full["dose-unc-neutron"], "time_s": full["simulation_s"],
                       "short_time_s": short["simulation_s"]}
                row["pk_ratio"] = pk.dose / d if d else float("nan")
                row["pk_b_ratio"] = with_b.dose / d if d else float("nan")
                row["unc_ratio"] = (pk.dose / full["dose-unc-neutron"][0]
                                    if full["dose-unc-neutron"][0] else float("nan"))
                rows.append(row)
                print(f"neutron {m:12s} {label:9s} r={radius:5.1f} pk/mc={row['pk_ratio']:.3g} "
                      f"pk*B_short/mc={row['pk_b_ratio']:.3f} unc pk/mc={row['unc_ratio']:.3g} "
                      f"({full['simulation_s']:.1f}+{short['simulation_s']:.1f} s)", flush=True)
    return rows


def coupled_cases(run: Runner, mats: Materials, n: int, quick: bool) -> list[dict]:
    rows = []
    plan = {"concrete": (30.0, 60.0), "lead": (10.0, 20.0)}
    src, dist, label = make_source("neutron", 14.1e6)
    for m, radii in plan.items():
        for radius in radii[:1] if quick else radii:
            layers = [uc.Layer(radius, mats.module(m))]
            mc = run.run(m, radius, "neutron", dist, n, coupled=True)
            sec = uc.calculate_secondary_photon_dose(layers, src, "AP")
            d, s = mc["dose-photon"]
            row = {"material": m, "source": label, "radius_cm": radius,
                   "pk_neutron_dose": sec.neutron_dose, "pk_photon_dose": sec.secondary_photon_dose,
                   "mc_neutron_dose": mc["dose-neutron"], "mc_photon_dose": mc["dose-photon"],
                   "mc_photon_dose_unc": mc["dose-unc-photon"], "time_s": mc["simulation_s"]}
            row["photon_ratio"] = sec.secondary_photon_dose / d if d else float("nan")
            row["photon_unc_ratio"] = (sec.secondary_photon_dose / mc["dose-unc-photon"][0]
                                       if mc["dose-unc-photon"][0] else float("nan"))
            rows.append(row)
            print(f"coupled {m:9s} r={radius:5.1f} photon pk/mc={row['photon_ratio']:.3g} "
                  f"(uncollided {row['photon_unc_ratio']:.3g}) ({mc['simulation_s']:.1f} s)", flush=True)
    return rows


def workflow_case(run: Runner, mats: Materials, n: int, quick: bool, out: Path) -> dict:
    """Co-60 in water: OpenMC doses -> BuildupResult records -> JSON save/load -> BuildupFit."""
    key = "dose-AP-photon"
    water = mats.module("water")
    src, dist, _ = make_source("photon", "Co60")
    train = (10.0, 20.0, 40.0, 60.0)
    test = (30.0, 80.0)
    records, points, mc_by_t = [], [], {}
    for t in train + test:
        mc = run.run("water", t, "photon", dist, n, seed=3)
        layers = [uc.Layer(t, water)]
        pk = uc.calculate_dose(layers, src, "AP")
        d, s = mc["dose-photon"]
        mc_by_t[t] = (d, s, pk.dose, pk.optical_thickness)
        if t in train:
            r = uc.BuildupResult()
            r.mc = {key: d}
            r.mc_std_dev = {key: s}
            r.pk = {key: pk.dose}
            r.buildup = {key: d / pk.dose}
            r.optical_thickness = pk.optical_thickness
            records.append(r)
            points.append({"t_water": t})
    path = out / "buildup_records.json"
    uc.BuildupResult.save(records, path)
    loaded = uc.BuildupResult.load(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = uc.BuildupFit(points, loaded)
        rows = []
        for t, (d, s, pk, tau) in mc_by_t.items():
            b = fit.interpolate(key, t_water=t)
            rows.append({"t_cm": t, "role": "training" if t in train else "test",
                         "tau": tau, "mc_buildup": d / pk, "mc_buildup_rel_sd": s / d,
                         "fit_buildup": b.value, "fit_sigma": b.sigma,
                         "extrapolated": b.is_extrapolated, "error": b.value / (d / pk) - 1.0})
    # Is the fit at the best the Shin-Ishii form can do? For fixed (a1, a2) the amplitude A is a
    # weighted linear least-squares solution (B - e^-a2x = A (e^-a1x - e^-a2x)), so a grid over
    # the two decay constants, refined twice, finds the form's global optimum independently of
    # the module's simplex search.
    x = np.array(train)
    y = np.array([mc_by_t[t][0] / mc_by_t[t][2] for t in train])
    sd = np.array([max(mc_by_t[t][1] / mc_by_t[t][2], 1e-10) for t in train])
    fit_y = np.array([r["fit_buildup"] for r in rows if r["role"] == "training"])
    chi2_module = float(np.sum(((fit_y - y) / sd) ** 2))
    best = shin_ishii_global(x, y, sd)
    si = best[1] * np.exp(-best[2] * x) + (1 - best[1]) * np.exp(-best[3] * x)
    dof = max(len(x) - 3, 1)
    out_fit = {"chi2_module": chi2_module, "chi2_global": best[0], "dof": dof,
               "global_params": [best[1], best[2], best[3]],
               "global_errors": [float(v) for v in si / y - 1.0],
               "rms_rel_residual": float(np.sqrt(np.mean((fit_y / y - 1.0) ** 2)))}
    print(f"workflow chi2 module {chi2_module:.4g}, global optimum of the form {best[0]:.4g} "
          f"(A={best[1]:.4g}, a1={best[2]:.4g}, a2={best[3]:.4g})", flush=True)
    for r in rows:
        print(f"workflow t={r['t_cm']:4.0f} {r['role']:8s} B_mc={r['mc_buildup']:.3f}±{r['mc_buildup_rel_sd']:.2%} "
              f"fit={r['fit_buildup']:.3f} (sigma {r['fit_sigma']:.3g}) err={r['error']:+.2%}", flush=True)
    return {"records": len(loaded), "rows": rows, "fit_check": out_fit}


def shin_ishii_global(x, y, sd):
    """Global weighted least squares of A e^-a1x + (1 - A) e^-a2x: grid over (a1, a2) with A
    solved in closed form, refined around the best node. Returns (chi2, A, a1, a2)."""
    w = 1.0 / sd**2
    span = 3.0 / x.max()
    centre, half, best = (0.0, 0.0), span, None
    for _ in range(6):
        a1 = np.linspace(centre[0] - half, centre[0] + half, 201)
        a2 = np.linspace(centre[1] - half, centre[1] + half, 201)
        g1, g2 = np.meshgrid(a1, a2, indexing="ij")
        e1 = np.exp(-g1[..., None] * x)
        e2 = np.exp(-g2[..., None] * x)
        u, v = e1 - e2, y - e2
        with np.errstate(all="ignore"):
            amp = np.sum(w * u * v, axis=-1) / np.sum(w * u * u, axis=-1)
            chi = np.sum(w * (amp[..., None] * u - v) ** 2, axis=-1)
        chi = np.where(np.isfinite(chi), chi, np.inf)
        k = np.unravel_index(np.argmin(chi), chi.shape)
        if best is None or chi[k] < best[0]:
            best = (float(chi[k]), float(amp[k]), float(g1[k]), float(g2[k]))
        centre, half = (best[2], best[3]), half / 10.0
    return best


def plan_windows(r_grid, energy_bounds, lower) -> openmc.WeightWindows:
    lower = np.asarray(lower)
    n_e, n_r = lower.shape
    mesh = openmc.SphericalMesh(r_grid=list(r_grid))
    return openmc.WeightWindows(mesh, lower_ww_bounds=lower.T.reshape(n_r, 1, 1, n_e),
                                upper_bound_ratio=5.0, energy_bounds=list(energy_bounds),
                                particle_type="neutron")


def ww_cases(run: Runner, mats: Materials, seconds: float, quick: bool) -> list[dict]:
    """Analog against weight windows at (about) equal CPU time.

    plan: the module's plan for the AP dose as it stands. plan^k: the same windows with the
    log of every lower bound multiplied by k = (the plan's e-fold length of importance) / (the
    e-fold length OpenMC's dose shows between R/3 and 2R/3 in two short analog runs), that is the
    plan's importance times a build-up factor B(r) = I(r)^(k-1) fitted to the Monte Carlo slope;
    the short runs' time is reported and added to that method's time.
    """
    rows = []
    water = mats.module("water")
    for energy, radius in ((14.1e6, 100.0), (2e6, 60.0)):
        src, dist, label = make_source("neutron", energy)
        layers = [uc.Layer(radius, water)]
        q = uc.Quantity.dose("AP")
        variants = [("analog", None, 0.0)]
        plan = uc.build_weight_windows_maybe(layers, src, q, "neutron")
        if plan is not None:
            variants.append(("plan", plan_windows(plan.r_grid, plan.energy_bounds, plan.lower_bounds), 0.0))
            # The Monte Carlo slope from two short analog runs.
            r1, r2 = radius / 3.0, 2.0 * radius / 3.0
            n_short = 2000 if quick else 100_000
            d1 = run.run("water", r1, "neutron", dist, n_short, seed=11)
            d2 = run.run("water", r2, "neutron", dist, n_short, seed=12)
            extra = d1["simulation_s"] + d2["simulation_s"]
            y1, y2 = d1["dose-neutron"][0] * r1**2, d2["dose-neutron"][0] * r2**2
            i1 = uc.importance_at(layers, src, q, r1)
            i2 = uc.importance_at(layers, src, q, r2)
            if y1 > 0 and y2 > 0:
                k = math.log(y1 / y2) / math.log(i1 / i2)
                lower = np.asarray(plan.lower_bounds) ** k
                variants.append((f"plan^k, k = {k:.2f}", plan_windows(plan.r_grid, plan.energy_bounds, lower), extra))
            # Energy-resolved windows from the point-kernel adjoint: a neutron of group g at
            # radius r matters for the surface dose as h(E_g)·exp(-Σ_r(E_g)·(R - r)), the
            # module's importance of a point source at depth R - r under the outer surface; the
            # lower bound is the source's importance over that.
            adj = uc.build_weight_windows_maybe(layers, src, q, "neutron", energy_groups=11)
            variants.append(("adjoint, 11 groups", plan_windows(adj.r_grid, adj.energy_bounds, adj.lower_bounds), 0.0))
        for name, ww, extra in variants:
            pilot = run.run("water", radius, "neutron", dist, 2000, ww=ww, seed=5, batches=2)
            per = max(pilot["simulation_s"], 1e-3) / 2000
            n = int(max(2000, seconds / per))
            mc = run.run("water", radius, "neutron", dist, n, ww=ww, seed=7, batches=20)
            d, s = mc["dose-neutron"]
            t = mc["simulation_s"] + extra
            fom = 1.0 / ((s / d) ** 2 * t) if d and s else float("nan")
            rows.append({"source": label, "radius_cm": radius, "method": name, "particles": n,
                         "time_s": t, "dose": [d, s], "fom": fom})
            print(f"ww {label:9s} r={radius:5.0f} {name:16s} n={n} t={t:.1f}s "
                  f"dose={d:.4g}±{s / d if d else 0:.2%} FOM={fom:.3g}", flush=True)
        by = [r for r in rows if r["source"] == label]
        a = by[0]
        for w in by[1:]:
            diff = abs(a["dose"][0] - w["dose"][0])
            comb = math.hypot(a["dose"][1], w["dose"][1])
            w["fom_ratio"] = w["fom"] / a["fom"] if a["fom"] else float("nan")
            w["agree_sigma"] = diff / comb if comb else float("nan")
    return rows


# ------------------------------------------------------------------------------------------------
# Slab shields: parallel slabs stacked along +z from z = 0, a source shape on one side, a dose
# point anywhere on the other. Everything else is void, inside a vacuum sphere far out.
#
# Uncollided cases: the flux of photons that have had no collision, at the source lines, averaged
# over a small void tally sphere around the dose point (track length / volume). Each source
# element (the point, a piece of the line, a patch of the disc) emits only into the cone from the
# element that just covers the tally sphere, with strength = (the element's share of the
# emission) × (the cone's fraction of 4π). OpenMC multiplies its tallies by the total source
# strength, so the tally is the one of the isotropic source: an uncollided photon flies straight
# and reaches the sphere only from inside its cone.
#
# Build-up cases: isotropic emission (the disc only into the half-space of the shield, nothing lies
# behind it: strength ½), total and uncollided AP dose over a larger void sphere.
#
# Each uncollided value is also computed by direct quadrature of the point kernel over the source
# (the slab paths in closed form), with OpenMC's own attenuation (its total cross sections) and
# averaged over the tally sphere, which gives the tally-volume bias and checks the Monte Carlo
# set-up, and with the module's attenuation at the dose point, which checks the module's
# integration over the source apart from its cross sections.

SLAB_TOL = 0.01         # uncollided: pass if |module/OpenMC − 1| ≤ SLAB_TOL + 2σ
SLAB_BAND = (1.0, 1.6)  # G-P build-up, module/OpenMC total dose: the band stated before any run
SLAB_OUTER_CM = 400.0   # radius of the vacuum sphere that bounds the problem
SLAB_PATCH_CM = 4.0     # size of a cone-biased source element (line piece, disc patch)
SLAB_UNC_TALLY_CM = 2.0
SLAB_BU_TALLY_CM = 5.0
CO60_MAIN = [(1173228.0, 0.9985), (1332492.0, 0.999826)]  # the module's Co-60 lines ≥ 1 %


def slab_plan(mats: Materials, n_unc: int, n_bu: int) -> list[dict]:
    """The cases. Thicknesses in mean free paths at 1.25 MeV along the slab normal."""
    conc = {tau: radius_for_tau(mats.module("concrete"), "photon", 1.25e6, tau) for tau in (1.0, 2.0)}
    iron = {tau: radius_for_tau(mats.module("iron"), "photon", 1.25e6, tau) for tau in (1.0, 2.0)}
    plan = []

    def add(family, name, slabs, shape, dose_point, **kw):
        plan.append({"family": family, "name": name, "slabs": slabs, "shape": shape,
                     "dose_point": [float(v) for v in dose_point],
                     "tally_cm": SLAB_UNC_TALLY_CM if family == "uncollided" else SLAB_BU_TALLY_CM,
                     "histories": n_unc if family == "uncollided" else n_bu,
                     "source": "Co60-main" if family == "uncollided" else "Co60", **kw})

    for tau, t in conc.items():  # the ray from source to dose point leaves the normal at 43°-47°
        add("uncollided", f"point, concrete {tau:g} mfp", [["concrete", t]],
            {"type": "point", "centre": [-20.0, 0.0, -20.0]}, [25.0, 15.0, t + 25.0])
    t = conc[2.0]
    for where, x, y in (("bisector", 0.0, 0.0), ("off-centre", 40.0, 10.0)):
        add("uncollided", f"line 100 cm, concrete 2 mfp, {where}", [["concrete", t]],
            {"type": "line", "start": [-50.0, 0.0, -20.0], "end": [50.0, 0.0, -20.0]}, [x, y, t + 30.0])
    for tau, t in iron.items():
        add("uncollided", f"disc r = 25 cm, iron {tau:g} mfp, on axis", [["iron", t]],
            {"type": "disc", "centre": [0.0, 0.0, -15.0], "radius": 25.0, "axis": "z"}, [0.0, 0.0, t + 30.0])
    add("buildup", "disc r = 50 cm, 30 cm concrete", [["concrete", 30.0]],
        {"type": "disc", "centre": [0.0, 0.0, -10.0], "radius": 50.0, "axis": "z"}, [0.0, 0.0, 50.0],
        gp="concrete")
    # A drum standing beside a steel wall: axis along x, 10 cm gap, dose point 20 cm behind the wall.
    # Its histories are cheaper (most are rouletted in the water) and score less often: 4 × as many.
    add("buildup", "drum r = 28 cm, h = 85 cm, water, 10 cm iron", [["iron", 10.0]],
        {"type": "cylinder", "base": [-42.5, 0.0, -38.0], "radius": 28.0, "height": 85.0, "axis": "x",
         "material": "water"}, [0.0, 0.0, 30.0], gp=["water", "iron"])
    plan[-1]["histories"] *= 4
    return plan


AXES = {"x": np.array([1.0, 0.0, 0.0]), "y": np.array([0.0, 1.0, 0.0]), "z": np.array([0.0, 0.0, 1.0])}


def perpendicular(u: np.ndarray) -> np.ndarray:
    v = np.cross(u, [1.0, 0.0, 0.0] if abs(u[0]) < 0.9 else [0.0, 1.0, 0.0])
    return v / np.linalg.norm(v)


def shape_size(shape: dict) -> float:
    """Length, area or volume over which the shape emits (1 for a point)."""
    kind = shape["type"]
    if kind == "point":
        return 1.0
    if kind == "line":
        return float(np.linalg.norm(np.subtract(shape["end"], shape["start"])))
    if kind == "disc":
        return math.pi * shape["radius"] ** 2
    if kind == "cylinder":
        return math.pi * shape["radius"] ** 2 * shape["height"]
    raise ValueError(kind)


def gauss(a: float, b: float, panels: int, order: int) -> tuple[np.ndarray, np.ndarray]:
    """Composite Gauss-Legendre nodes and weights on [a, b]."""
    x, w = np.polynomial.legendre.leggauss(order)
    edges = np.linspace(a, b, panels + 1)
    h = np.diff(edges) / 2
    nodes = (edges[:-1, None] + h[:, None] * (x + 1)).ravel()
    return nodes, (h[:, None] * w).ravel()


def shape_nodes(shape: dict) -> tuple[np.ndarray, np.ndarray]:
    """Quadrature nodes over the shape and weights summing to 1 (uniform emission)."""
    kind = shape["type"]
    if kind == "point":
        return np.array([shape["centre"]], float), np.ones(1)
    if kind == "line":
        s, w = gauss(0.0, 1.0, 25, 8)
        p0, p1 = np.array(shape["start"]), np.array(shape["end"])
        return p0 + s[:, None] * (p1 - p0), w
    axis = AXES[shape["axis"]]
    u = perpendicular(axis)
    v = np.cross(axis, u)
    radius = shape["radius"]
    r, wr = gauss(0.0, radius, 6, 8)
    wr = wr * r
    phi = np.linspace(0.0, 2 * math.pi, 64, endpoint=False)
    ring = np.cos(phi)[:, None] * u + np.sin(phi)[:, None] * v  # (nφ, 3)
    disc = (r[:, None, None] * ring[None]).reshape(-1, 3)
    wd = np.repeat(wr, len(phi))
    if kind == "disc":
        return np.array(shape["centre"]) + disc, wd / wd.sum()
    h, wh = gauss(0.0, shape["height"], 3, 6)
    pts = np.array(shape["base"]) + disc[None, :, :] + h[:, None, None] * axis
    w = wh[:, None] * wd[None, :]
    return pts.reshape(-1, 3), (w / w.sum()).ravel()


def ball_nodes(centre, radius: float) -> tuple[np.ndarray, np.ndarray]:
    """Nodes and weights (sum 1) for the average over a ball."""
    x, wx = np.polynomial.legendre.leggauss(6)
    r, wr = (x + 1) / 2, wx / 2 * 3 * ((x + 1) / 2) ** 2
    mu, wmu = np.polynomial.legendre.leggauss(6)
    phi = np.linspace(0.0, 2 * math.pi, 8, endpoint=False)
    st = np.sqrt(1 - mu**2)
    dirs = np.stack([st[:, None] * np.cos(phi), st[:, None] * np.sin(phi),
                     np.broadcast_to(mu[:, None], (6, 8))], axis=-1).reshape(-1, 3)
    wdir = np.repeat(wmu / 2, 8) / 8
    pts = np.array(centre) + radius * r[:, None, None] * dirs[None]
    return pts.reshape(-1, 3), (wr[:, None] * wdir[None]).ravel()


def body_path(src: np.ndarray, dst: np.ndarray, shape: dict) -> np.ndarray:
    """Path length inside a cylinder shape from points src (inside) to dst (outside); (D, S)."""
    axis = AXES[shape["axis"]]
    base = np.array(shape["base"])
    d = dst[:, None, :] - src[None, :, :]
    rel = src - base
    a0 = rel @ axis                               # (S,)
    q0 = rel - a0[:, None] * axis                 # (S, 3) radial offset
    da = d @ axis                                 # (D, S)
    dq = d - da[..., None] * axis
    aa = np.einsum("dsk,dsk->ds", dq, dq)
    bb = 2 * np.einsum("dsk,sk->ds", dq, q0)
    cc = (q0 * q0).sum(-1) - shape["radius"] ** 2  # ≤ 0 inside
    with np.errstate(divide="ignore", invalid="ignore"):
        t_side = np.where(aa > 0, (-bb + np.sqrt(np.maximum(bb * bb - 4 * aa * cc, 0))) / (2 * aa), np.inf)
        t_cap = np.where(da > 0, (shape["height"] - a0) / da, np.where(da < 0, -a0 / da, np.inf))
    t = np.clip(np.minimum(t_side, t_cap), 0.0, 1.0)
    return t * np.linalg.norm(d, axis=-1)


def uncollided_kernel(src, w_src, dst, slabs_mu, line_w, shape=None, body_mu=None) -> np.ndarray:
    """Sum over the source nodes and lines of w·exp(−τ)/(4πr²) at each point of dst.
    slabs_mu: [(z0, z1, μ per line)]; body_mu: μ per line inside the shape's own material."""
    out = np.zeros(len(dst))
    for k in range(0, len(dst), 16):
        dd = dst[k:k + 16]
        d = dd[:, None, :] - src[None, :, :]
        r = np.linalg.norm(d, axis=-1)
        zlo = np.minimum(src[None, :, 2], dd[:, None, 2])
        zhi = np.maximum(src[None, :, 2], dd[:, None, 2])
        dz = np.maximum(zhi - zlo, 1e-300)
        tau = np.zeros(r.shape + (len(line_w),))
        for z0, z1, mu in slabs_mu:
            overlap = np.clip(np.minimum(z1, zhi) - np.maximum(z0, zlo), 0.0, None)
            tau += (r * overlap / dz)[..., None] * mu
        if body_mu is not None:
            tau += body_path(src, dd, shape)[..., None] * body_mu
        out[k:k + 16] = ((np.exp(-tau) @ line_w) / (4 * math.pi * r**2)) @ w_src
    return out


def photon_mu_openmc(xml: Path, fractions: dict[str, float], density: float, energies) -> tuple[np.ndarray, np.ndarray]:
    """OpenMC's total and coherent attenuation coefficients (1/cm) of a material at the energies."""
    library = openmc.data.DataLibrary.from_xml(xml)
    per_el: dict[str, float] = {}
    for nuc, w in fractions.items():
        el = nuc.rstrip("0123456789")
        per_el[el] = per_el.get(el, 0.0) + density * w * openmc.data.AVOGADRO / openmc.data.atomic_mass(nuc) * 1e-24
    e = np.asarray(energies, float)
    tot, coh = np.zeros_like(e), np.zeros_like(e)
    for el, n in per_el.items():
        data = openmc.data.IncidentPhoton.from_hdf5(library.get_by_material(el, data_type="photon")["path"])
        for mt in (502, 504, 515, 517, 522):
            if mt in data.reactions:
                xs = n * data.reactions[mt].xs(e)
                tot += xs
                if mt == 502:
                    coh += xs
    return tot, coh


def photon_mu_module(mat: uc.Material, energies) -> np.ndarray:
    return np.array([-math.log(uc.calculate_transmission([uc.Layer(1.0, mat)], uc.Source("photon", float(e))))
                     for e in energies])


def slab_lines(case: dict) -> list[tuple[float, float]]:
    return CO60_MAIN if case["source"] == "Co60-main" else list(uc.Source.radionuclide("Co60").energy)


def slab_reference(case: dict, mats: Materials, xml: Path, cache: dict) -> dict:
    """Uncollided flux (and AP dose) by quadrature: OpenMC's attenuation at the dose point and
    averaged over the tally sphere, the module's attenuation at the dose point."""
    lines = slab_lines(case)
    e = np.array([x for x, _ in lines])
    p = np.array([y for _, y in lines])
    p = p / p.sum()
    ed, hd = openmc.data.dose_coefficients("photon", "AP")
    h = np.exp(np.interp(np.log(e), np.log(ed), np.log(hd))) * 1e-12  # pSv cm² -> Sv cm²

    def mu(name, which):
        key = (name, which, tuple(e))
        if key not in cache:
            if which == "module":
                cache[key] = photon_mu_module(mats.module(name), e)
            else:
                cache[key] = photon_mu_openmc(xml, mats.fractions[name], MATERIALS[name][1], e)[0]
        return cache[key]

    shape = case["shape"]
    src, w_src = shape_nodes(shape)
    dose_point = np.array([case["dose_point"]])
    ball, w_ball = ball_nodes(case["dose_point"], case["tally_cm"])
    out = {}
    for which in ("openmc", "module"):
        z, slabs_mu = 0.0, []
        for name, t in case["slabs"]:
            if name:
                slabs_mu.append((z, z + t, mu(name, which)))
            z += t
        body = mu(shape["material"], which) if shape.get("material") else None
        for quantity, weights in (("flux", p), ("dose", p * h)):
            at = float(uncollided_kernel(src, w_src, dose_point, slabs_mu, weights, shape, body)[0])
            out[f"{which}_{quantity}"] = at
            if which == "openmc":
                out[f"openmc_{quantity}_ball"] = float(uncollided_kernel(src, w_src, ball, slabs_mu, weights,
                                                                         shape, body) @ w_ball)
    out["tally_bias"] = out["openmc_flux_ball"] / out["openmc_flux"] - 1.0
    out["tally_bias_dose"] = out["openmc_dose_ball"] / out["openmc_dose"] - 1.0
    out["xs_ratio"] = out["module_flux"] / out["openmc_flux"]
    return out


def cone_elements(shape: dict) -> list[tuple[float, object, np.ndarray]]:
    """(share of the emission, OpenMC spatial distribution, points bounding the element)."""
    kind = shape["type"]
    if kind == "point":
        c = np.array(shape["centre"], float)
        return [(1.0, openmc.stats.Point(tuple(c)), c[None])]
    if kind == "line":
        p0, p1 = np.array(shape["start"], float), np.array(shape["end"], float)
        along = np.flatnonzero(p1 != p0)
        if len(along) != 1:
            raise ValueError("the OpenMC side takes lines along an axis")
        k = int(along[0])
        n = max(1, math.ceil(abs(p1[k] - p0[k]) / SLAB_PATCH_CM))
        out = []
        for i in range(n):
            a = p0 + (p1 - p0) * i / n
            b = p0 + (p1 - p0) * (i + 1) / n
            coords = [openmc.stats.Discrete([a[j]], [1.0]) if j != k else
                      openmc.stats.Uniform(min(a[k], b[k]), max(a[k], b[k])) for j in range(3)]
            out.append((1.0 / n, openmc.stats.CartesianIndependent(*coords), np.array([a, b])))
        return out
    if kind == "disc":
        if shape["axis"] != "z":
            raise ValueError("the OpenMC side takes discs normal to z")
        c = np.array(shape["centre"], float)
        big = shape["radius"]
        n_r = max(1, math.ceil(big / SLAB_PATCH_CM))
        out = []
        for i in range(n_r):
            r0, r1 = big * i / n_r, big * (i + 1) / n_r
            n_phi = max(1, math.ceil(2 * math.pi * 0.5 * (r0 + r1) / SLAB_PATCH_CM))
            for j in range(n_phi):
                f0, f1 = 2 * math.pi * j / n_phi, 2 * math.pi * (j + 1) / n_phi
                ff = np.linspace(f0, f1, 9)
                rim = [c + rr * np.array([math.cos(f), math.sin(f), 0.0]) for rr in (r0, r1) for f in ff]
                space = openmc.stats.CylindricalIndependent(
                    r=openmc.stats.PowerLaw(r0, r1, 1.0), phi=openmc.stats.Uniform(f0, f1),
                    z=openmc.stats.Discrete([0.0], [1.0]), origin=tuple(c))
                out.append(((r1**2 - r0**2) / big**2 / n_phi, space, np.array(rim)))
        return out
    raise ValueError(f"no cone-biased elements for a {kind}")


def cone_sources(shape: dict, target, radius: float, energy) -> list[openmc.IndependentSource]:
    """Sources that emit only into the cone, from each element, that covers the tally sphere."""
    target = np.asarray(target, float)
    sources = []
    for share, space, pts in cone_elements(shape):
        to = target - pts.mean(axis=0)
        axis = to / np.linalg.norm(to)
        alpha = 0.0
        for p in pts:
            d = target - p
            dist = np.linalg.norm(d)
            alpha = max(alpha, math.acos(min(1.0, float(d @ axis) / dist)) + math.asin(radius / dist))
        alpha = min(math.pi, 1.05 * alpha)
        mu_min = math.cos(alpha)
        angle = openmc.stats.PolarAzimuthal(openmc.stats.Uniform(mu_min, 1.0), openmc.stats.Uniform(0.0, 2 * math.pi),
                                            reference_uvw=tuple(axis), reference_vwu=tuple(perpendicular(axis)))
        sources.append(openmc.IndependentSource(space=space, angle=angle, energy=energy, particle="photon",
                                                strength=share * (1.0 - mu_min) / 2.0))
    return sources


def cylinder_region(shape: dict) -> openmc.Region:
    k = "xyz".index(shape["axis"])
    b = shape["base"]
    others = [b[j] for j in range(3) if j != k]
    cyl = [openmc.XCylinder, openmc.YCylinder, openmc.ZCylinder][k](others[0], others[1], shape["radius"])
    plane = [openmc.XPlane, openmc.YPlane, openmc.ZPlane][k]
    return -cyl & +plane(b[k]) & -plane(b[k] + shape["height"])


SLAB_WW_GROUPS = [1e3, 1e5, 3e5, 7e5, 1.5e6, 3e6]  # energy groups of the build-up runs' weight windows


def slab_weight_windows(case: dict, xml: Path, mats: Materials) -> openmc.WeightWindows:
    """Weight windows from a point-kernel adjoint of the dose point: a photon of group g at x is
    worth h(E_g)·exp(−0.7·Σ μ_g ℓ)/r² (ℓ the slab chords on the straight path to the dose point,
    0.7 a rough allowance for build-up; behind the last slab the value at its face, so that nothing
    splits in the void). The lower bound is ½ × (the best source point's worth) / worth."""
    dp = np.array(case["dose_point"])
    e_mid = np.sqrt(np.array(SLAB_WW_GROUPS[1:]) * SLAB_WW_GROUPS[:-1])
    ed, hd = openmc.data.dose_coefficients("photon", "AP")
    h = np.exp(np.interp(np.log(e_mid), np.log(ed), np.log(hd)))
    z, slabs_mu = 0.0, []
    for name, t in case["slabs"]:
        if name:
            slabs_mu.append((z, z + t, 0.7 * photon_mu_openmc(xml, mats.fractions[name], MATERIALS[name][1], e_mid)[0]))
        z += t
    z_end = z
    fine = np.arange(-100.0, 100.0 + 1e-9, 5.0)
    lateral = np.concatenate([[-SLAB_OUTER_CM, -300.0, -200.0, -150.0], fine, [150.0, 200.0, 300.0, SLAB_OUTER_CM]])
    z_grid = np.concatenate([[-SLAB_OUTER_CM, -200.0, -150.0], np.arange(-100.0, z_end, 2.5), [z_end],
                             np.arange(z_end + 10.0, 100.0, 10.0), [200.0, SLAB_OUTER_CM]])
    z_grid = np.unique(z_grid)
    mesh = openmc.RectilinearMesh()
    mesh.x_grid, mesh.y_grid, mesh.z_grid = lateral + dp[0], lateral + dp[1], z_grid
    cx, cy, cz = (0.5 * (g[1:] + g[:-1]) for g in (mesh.x_grid, mesh.y_grid, mesh.z_grid))
    pts = np.stack(np.meshgrid(cx, cy, np.minimum(cz, z_end), indexing="ij"), axis=-1).reshape(-1, 3)

    def worth(points):
        out = np.empty((len(points), len(e_mid)))
        for k in range(len(e_mid)):
            mu = [(z0, z1, m[k:k + 1]) for z0, z1, m in slabs_mu]
            # the kernel times 4π, one source node of weight 1, at the dose point
            out[:, k] = h[k] * 4 * math.pi * uncollided_kernel(dp[None], np.ones(1), points, mu, np.ones(1))
        return out

    src, _ = shape_nodes(case["shape"])
    reference = worth(src)[:, -1].max()
    with np.errstate(divide="ignore", over="ignore"):
        lower = 0.5 * reference / worth(pts)
    lower = np.clip(lower, 1e-12, 1e12).reshape(len(cx), len(cy), len(cz), len(e_mid))
    return openmc.WeightWindows(mesh, lower, upper_bound_ratio=5.0, energy_bounds=SLAB_WW_GROUPS,
                                particle_type="photon")


def slab_openmc(run: Runner, case: dict, seed: int = 1, batches: int = 20) -> dict:
    """One slab problem in OpenMC; uncollided flux (and for build-up cases total and uncollided AP
    dose) per source particle, averaged over the tally sphere."""
    run.count += 1
    openmc.reset_auto_ids()
    d = Path(tempfile.mkdtemp(prefix="slab-", dir=run.work))
    shape = case["shape"]
    lines = slab_lines(case)
    energy = openmc.stats.Discrete([x for x, _ in lines], [y for _, y in lines])
    materials = {}

    def material(name):
        if name not in materials:
            materials[name] = run.mats.openmc(name)
        return materials[name]

    outer = openmc.Sphere(r=SLAB_OUTER_CM, boundary_type="vacuum")
    planes = [openmc.ZPlane(0.0)]
    cells = []
    for name, t in case["slabs"]:
        planes.append(openmc.ZPlane(planes[-1].z0 + t))
        cells.append(openmc.Cell(fill=material(name) if name else None, region=+planes[-2] & -planes[-1] & -outer))
    dp = case["dose_point"]
    rho = case["tally_cm"]
    if not (dp[2] - rho > planes[-1].z0 or dp[2] + rho < 0.0) or np.linalg.norm(dp) + rho > 0.5 * SLAB_OUTER_CM:
        raise ValueError("the tally sphere must lie in the void, well inside the outer sphere")
    ball = openmc.Sphere(x0=dp[0], y0=dp[1], z0=dp[2], r=rho)
    tally_cell = openmc.Cell(region=-ball)
    void = -outer & +ball & (-planes[0] | +planes[-1])
    body_cell = None
    if shape["type"] == "cylinder":
        region = cylinder_region(shape)
        body_cell = openmc.Cell(fill=material(shape["material"]) if shape.get("material") else None, region=region)
        void = void & ~region
        cells.append(body_cell)
    cells += [tally_cell, openmc.Cell(region=void)]
    uncollided_only = case["family"] == "uncollided"
    if uncollided_only:
        sources = cone_sources(shape, dp, rho, energy)
    elif shape["type"] == "disc":
        if shape["axis"] != "z" or shape["centre"][2] >= 0.0:
            raise ValueError("the half-space emission needs a disc normal to z before the slabs")
        c = shape["centre"]
        space = openmc.stats.CylindricalIndependent(
            r=openmc.stats.PowerLaw(0.0, shape["radius"], 1.0), phi=openmc.stats.Uniform(0.0, 2 * math.pi),
            z=openmc.stats.Discrete([0.0], [1.0]), origin=tuple(c))
        angle = openmc.stats.PolarAzimuthal(openmc.stats.Uniform(0.0, 1.0), openmc.stats.Uniform(0.0, 2 * math.pi))
        sources = [openmc.IndependentSource(space=space, angle=angle, energy=energy, particle="photon", strength=0.5)]
    else:
        lo, hi = np.zeros(3), np.zeros(3)
        k = "xyz".index(shape["axis"])
        for j in range(3):
            lo[j] = shape["base"][j] - (0.0 if j == k else shape["radius"])
            hi[j] = shape["base"][j] + (shape["height"] if j == k else shape["radius"])
        sources = [openmc.IndependentSource(space=openmc.stats.Box(lo, hi), angle=openmc.stats.Isotropic(),
                                            energy=energy, particle="photon",
                                            constraints={"domains": [body_cell]})]
    settings = openmc.Settings()
    settings.run_mode = "fixed source"
    settings.batches = batches
    settings.particles = max(1, case["histories"] // batches)
    settings.seed = seed
    settings.source = sources
    settings.photon_transport = True
    settings.output = {"tallies": False, "summary": False}
    if uncollided_only:
        # Only never-collided photons at the lines count: scattered photons below 1 MeV and
        # bremsstrahlung are not followed.
        settings.cutoff = {"energy_photon": 1.0e6}
        settings.electron_treatment = "led"
    else:
        settings.weight_windows = [slab_weight_windows(case, run.xml, run.mats)]
        settings.weight_windows_on = True
        settings.weight_window_checkpoints = {"collision": True, "surface": True}
    edges = []
    for e_line in sorted(x for x, _ in lines):
        edges += [e_line * (1 - 1e-6), e_line * (1 + 1e-6)]
    unc = [openmc.CollisionFilter([0]), openmc.EnergyFilter(edges)]
    e_h, h = openmc.data.dose_coefficients("photon", "AP")
    dose_filter = openmc.EnergyFunctionFilter(e_h, h, interpolation="log-log")
    base = [openmc.CellFilter([tally_cell]), openmc.ParticleFilter(["photon"])]
    wanted = {"flux-unc": unc}
    if not uncollided_only:
        wanted.update({"dose": [dose_filter], "dose-unc": [dose_filter] + unc, "flux": []})
    tallies = openmc.Tallies()
    for name, extra in wanted.items():
        t = openmc.Tally(name=name)
        t.filters = base + extra
        t.scores = ["flux"]
        tallies.append(t)
    model = openmc.Model(geometry=openmc.Geometry(cells), materials=openmc.Materials(materials.values()),
                         settings=settings, tallies=tallies)
    model.materials.cross_sections = str(run.xml)
    with run._locked():
        t_wall = time.perf_counter()
        sp_path = model.run(cwd=d, threads=run.threads, output=False, openmc_exec=run.exe)
        wall = time.perf_counter() - t_wall
    norm = 1.0 / (4.0 / 3.0 * math.pi * rho**3)
    out = {"wall_s": wall, "sources": len(sources), "histories": settings.particles * batches}
    with openmc.StatePoint(sp_path) as sp:
        out["simulation_s"] = float(sp.runtime.get("simulation", sp.runtime["transport"]))
        for name in wanted:
            t = sp.get_tally(name=name)
            mean, sd = t.mean.ravel(), t.std_dev.ravel()
            if name.endswith("-unc"):
                mean, sd = mean[::2], sd[::2]  # the bins on the lines
            scale = 1e-12 if name.startswith("dose") else 1.0
            out[name] = [float(mean.sum()) * norm * scale, float(np.sqrt((sd**2).sum())) * norm * scale]
    run.cpu_seconds += out["simulation_s"] * run.threads
    shutil.rmtree(d, ignore_errors=True)
    return out


def slab_module(case: dict, mats: Materials, geometry: str | None, buildup, tolerance: float) -> dict | None:
    """The module's result per source particle, or None while calculate_slab_dose is missing."""
    if not hasattr(uc, "calculate_slab_dose"):
        return None
    shape = case["shape"]
    kind = shape["type"]
    material = mats.module(shape["material"]) if shape.get("material") else None
    if kind == "point":
        s = uc.SourceShape.point(tuple(shape["centre"]))
    elif kind == "line":
        s = uc.SourceShape.line(tuple(shape["start"]), tuple(shape["end"]))
    elif kind == "disc":
        s = uc.SourceShape.disc(tuple(shape["centre"]), shape["radius"], axis=shape["axis"])
    elif kind == "cylinder":
        s = uc.SourceShape.cylinder(tuple(shape["base"]), shape["radius"], shape["height"], axis=shape["axis"],
                                    material=material)
    else:
        raise ValueError(kind)
    slabs = [uc.Layer(t, mats.module(name) if name else None) for name, t in case["slabs"]]
    lines = slab_lines(case)
    source = uc.Source("photon", lines)
    # One particle in all: a strength of 1/(length, area or volume) per unit of it.
    r = uc.calculate_slab_dose(slabs, s, source, tuple(case["dose_point"]), geometry, buildup=buildup,
                               strength=1.0 / shape_size(shape), tolerance=tolerance)
    return {"flux": r.flux, "dose": r.dose, "uncollided_flux": r.uncollided_flux,
            "uncollided_dose": r.uncollided_dose, "buildup_factor": r.buildup_factor,
            "relative_error": r.relative_error, "evaluations": r.evaluations}


def slab_signature(case: dict, seed: int, batches: int) -> str:
    return json.dumps({"case": case, "seed": seed, "batches": batches, "openmc": openmc.__version__,
                       "outer": SLAB_OUTER_CM, "patch": SLAB_PATCH_CM}, sort_keys=True)


def slab_cases(run: Runner, mats: Materials, n_unc: int, n_bu: int, cache: dict) -> dict:
    """Point, line and disc sources behind one slab (uncollided flux), a disc and a drum behind a
    thick slab (total AP dose with G-P build-up). cache: OpenMC results by case signature, kept in
    results.json so that the module side can be rerun alone."""
    unc_rows, bu_rows = [], []
    mu_cache: dict = {}
    reused_wall = 0.0
    for case in slab_plan(mats, n_unc, n_bu):
        sig = slab_signature(case, 1, 20)
        if sig in cache:
            mc = cache[sig]
            reused_wall += mc["wall_s"]
        else:
            mc = slab_openmc(run, case)
            cache[sig] = mc
        ref = slab_reference(case, mats, run.xml, mu_cache)
        uncollided = case["family"] == "uncollided"
        # OpenMC's uncollided tally against the quadrature over its sphere, the module against OpenMC
        tally, ref_mc, ref_pk, got = (("flux-unc", "openmc_flux_ball", "module_flux", "uncollided_flux") if uncollided
                                      else ("dose-unc", "openmc_dose_ball", "module_dose", "uncollided_dose"))
        pk = (slab_module(case, mats, None, None, 1e-4) if uncollided
              else slab_module(case, mats, "AP", uc.BuildupModel.gp(case["gp"]), 1e-3))
        u, su = mc[tally]
        row = {"name": case["name"], "case": case, "mc": mc, "ref": ref, "module": pk,
               "mc_over_ref": u / ref[ref_mc], "mc_over_ref_sigma": su / ref[ref_mc]}
        if pk is not None:
            row["module_over_ref"] = pk[got] / ref[ref_pk]
        if uncollided:
            if pk is not None:
                row["ratio"] = pk[got] / u if u else float("nan")
                row["ratio_sigma"] = row["ratio"] * su / u if u else float("nan")
                row["pass"] = abs(row["ratio"] - 1.0) <= SLAB_TOL + 2.0 * row["ratio_sigma"]
            unc_rows.append(row)
            verdict = f" module/OpenMC {row['ratio']:.4f} {'pass' if row['pass'] else 'FAIL'}" if pk else ""
            print(f"slab {case['name']:44s} OpenMC {u:.4e} ± {su / u if u else 0:.2%} (quadrature "
                  f"{row['mc_over_ref']:.4f}, tally bias {ref['tally_bias']:+.2e}){verdict} "
                  f"({mc['simulation_s']:.1f} s)", flush=True)
        else:
            d, s = mc["dose"]
            row["mc_buildup"] = d / u if u else float("nan")
            if pk is not None:
                row["ratio"] = pk["dose"] / d if d else float("nan")
                row["ratio_sigma"] = row["ratio"] * s / d if d else float("nan")
                row["unc_ratio"] = pk[got] / u if u else float("nan")
                row["unc_ratio_sigma"] = row["unc_ratio"] * su / u if u else float("nan")
                row["pass"] = SLAB_BAND[0] <= row["ratio"] <= SLAB_BAND[1]
                # The transport build-up along the rays.
                t0 = time.perf_counter()
                tr = slab_module(case, mats, "AP", uc.BuildupModel.transport(), 1e-3)
                row["transport"] = {"dose": tr["dose"], "buildup": tr["buildup_factor"], "ratio": tr["dose"] / d,
                                    "sigma": tr["dose"] / d * s / d, "time_s": time.perf_counter() - t0}
            bu_rows.append(row)
            verdict = f" G-P/OpenMC {row['ratio']:.3f} {'pass' if row['pass'] else 'FAIL'}" if pk else ""
            if "transport" in row:
                verdict += f" transport/OpenMC {row['transport']['ratio']:.3f}"
            print(f"slab {case['name']:44s} OpenMC dose {d:.4e} ± {s / d if d else 0:.2%} "
                  f"B_mc={row['mc_buildup']:.2f} (uncollided/quadrature {row['mc_over_ref']:.4f}){verdict} "
                  f"({mc['simulation_s']:.1f} s)", flush=True)
    return {"tolerance": SLAB_TOL, "band": list(SLAB_BAND), "module_api": hasattr(uc, "calculate_slab_dose"),
            "uncollided": unc_rows, "buildup": bu_rows, "reused_wall_s": reused_wall,
            "openmc_s": sum(r["mc"]["simulation_s"] for r in unc_rows + bu_rows)}


# ------------------------------------------------------------------------------------------------
# Photon transport: BuildupModel.transport() against OpenMC. Spheres as in photon_cases (a point
# source at the centre, AP dose in the void shell at the surface), one medium or two concentric
# layers. OpenMC uses the photon data with atomic relaxation (relaxation_library), so that it makes
# fluorescence X-rays as the module does; its electrons make thick-target bremsstrahlung (its
# default), and for lead and iron from 1 MeV and every medium at 10 MeV also deposit their
# energy locally ("led"), as the module's do. For lead at 0.1 and 0.3 MeV the module without fluorescence is also compared
# with OpenMC on the FENDL photon data, which have no relaxation.

TRANSPORT_TOL = 0.05  # pass if |transport/OpenMC − 1| ≤ TRANSPORT_TOL + 2σ
TRANSPORT_ENERGIES = (0.1e6, 0.3e6, 0.662e6, 1e6, 1.25e6, 3e6, 10e6)
TRANSPORT_TAUS = (1.0, 3.0, 6.0)
# Two-layer spheres, (material, thickness cm) from the centre out. Concrete + iron is 4.8 mfp for
# Co-60 and 6.5 mfp at 0.662 MeV, about as deep as the deepest single media. The same layers with
# a void between them ("void": no material), which the module crosses along straight rays.
TRANSPORT_LAYERS = ((("water", 20.0), ("lead", 3.0)), (("concrete", 20.0), ("iron", 5.0)),
                    (("water", 20.0), ("void", 30.0), ("lead", 3.0)),
                    (("concrete", 20.0), ("void", 100.0), ("iron", 5.0)))
# More histories from 5 mfp on where the photon family's σ at 6 mfp exceeded 0.7 % with 10⁶.
TRANSPORT_DEEP = {"lead": 4, "iron": 2}
TRANSPORT_ELEMENTS = sorted({el for m in ("water", "concrete", "iron", "lead") for el in MATERIALS[m][0]},
                            key=openmc.data.ATOMIC_NUMBER.get)
TRANSPORT_QUICK = {("water", "1 MeV", 1.0), ("lead", "0.1 MeV", 3.0), ("iron", "3 MeV", 3.0),
                   ("water + lead", "Co-60", None), ("water + void + lead", "0.662 MeV", None)}


def module_tau(layers: list, energy: float) -> float:
    return -math.log(uc.calculate_transmission(layers, uc.Source("photon", energy)))


def transport_plan(mats: Materials, n: int, quick: bool) -> list[dict]:
    co60 = [(e, 0.5) for e, _ in CO60_MAIN]  # the two lines, equal weight
    plan = []
    for m in ("water", "concrete", "iron", "lead"):
        for e in TRANSPORT_ENERGIES:
            for tau in TRANSPORT_TAUS:
                r = radius_for_tau(mats.module(m), "photon", e, tau, significant=3)
                plan.append({"material": m, "layers": [[m, r]], "source": f"{e / 1e6:g} MeV", "lines": [[e, 1.0]],
                             "tau_nominal": tau, "e_ref": e,
                             "led": e >= 10e6 or (m in ("lead", "iron") and e >= 1e6),
                             "no_fluorescence": m == "lead" and e <= 0.3e6 and tau == 3.0})
    for layers in TRANSPORT_LAYERS:
        for label, lines, e_ref in (("Co-60", co60, 1.25e6), ("0.662 MeV", [(0.662e6, 1.0)], 0.662e6)):
            plan.append({"material": " + ".join(m for m, _ in layers), "layers": [list(x) for x in layers],
                         "source": label, "lines": [list(x) for x in lines], "tau_nominal": None, "e_ref": e_ref,
                         "led": False, "no_fluorescence": False})
    if quick:
        plan = [c for c in plan if (c["material"], c["source"], c["tau_nominal"]) in TRANSPORT_QUICK]
    for c in plan:
        c["tau"] = module_tau(transport_layers(c, mats), c["e_ref"])
        c["histories"] = n * (TRANSPORT_DEEP.get(c["layers"][-1][0], 1) if c["tau"] >= 5.0 else 1)
    return plan


def transport_layers(case: dict, mats: Materials) -> list:
    return [uc.Layer(t) if m == "void" else uc.Layer(t, mats.module(m)) for m, t in case["layers"]]


def transport_openmc(run: Runner, case: dict, xml: Path, library: str, electrons: str, cache: dict) -> dict:
    """OpenMC's surface dose for one case, from the cache (results.json) when it holds the same run."""
    shells, r = [], 0.0
    for m, t in case["layers"]:
        r += t
        shells.append((m, r))
    sig = json.dumps({"shells": shells, "lines": case["lines"], "histories": case["histories"],
                      "library": library, "electrons": electrons, "openmc": openmc.__version__,
                      "shell_cm": shell_cm(r), "seed": 1, "batches": 10}, sort_keys=True)
    if sig not in cache:
        dist = openmc.stats.Discrete([e for e, _ in case["lines"]], [w for _, w in case["lines"]])
        mc = run.run(shells, r, "photon", dist, case["histories"], xml=xml, electron_treatment=electrons)
        cache[sig] = {k: mc[k] for k in ("dose-photon", "dose-unc-photon", "simulation_s")} | {"cached": False}
        return cache[sig]
    return cache[sig] | {"cached": True}


def transport_module(case: dict, mats: Materials, fluorescence: bool = True) -> dict:
    src = uc.Source("photon", [tuple(x) for x in case["lines"]])
    return transport_solve(transport_layers(case, mats), src, uc.BuildupModel.transport(fluorescence=fluorescence))


def transport_solve(layers: list, src: uc.Source, model, extra=None) -> dict:
    """The module's AP dose with a transport build-up model: dose, build-up factor, wall-clock time
    of the call and the solve's convergence record (or the error it raised), warnings, and
    extra(result) if given."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t0 = time.perf_counter()
        try:
            res = uc.calculate_dose(layers, src, "AP", buildup=model)
        except Exception as exc:  # noqa: BLE001 - recorded in the row, the campaign goes on
            return {"error": f"{type(exc).__name__}: {exc}", "time_s": time.perf_counter() - t0}
        t = time.perf_counter() - t0
    tr = res.transport or {}
    return {"dose": res.dose, "buildup": res.buildup_factor, "time_s": t,
            "iterations": tr.get("iterations"), "residual": tr.get("residual"), "balance": tr.get("balance"),
            "converged": tr.get("converged"), "warnings": sorted({str(w.message) for w in caught})} | (
                extra(res) if extra else {})


def mc_ratio(value: float, mc: list[float]) -> tuple[float, float]:
    """value / mc and the Monte Carlo relative error."""
    d, s = mc
    return (value / d, s / d) if d else (float("nan"), float("nan"))


def transport_cases(run: Runner, mats: Materials, n: int, quick: bool, cache: dict, relax_xml: Path,
                    data: dict, checkpoint=None) -> dict:
    """cache: OpenMC results by run signature, kept in results.json (checkpoint() writes it after
    every case) so that the module side can be rerun alone."""
    rows = []
    for case in transport_plan(mats, n, quick):
        layers = transport_layers(case, mats)
        src = uc.Source("photon", [tuple(x) for x in case["lines"]])
        outer = case["layers"][-1][0]
        mc = transport_openmc(run, case, relax_xml, "relaxation", "ttb", cache)
        tr = transport_module(case, mats)
        pk = uc.calculate_dose(layers, src, "AP").dose
        gp = uc.calculate_dose(layers, src, "AP", buildup=uc.BuildupModel.gp(GP_MEDIUM[outer])).dose
        ratio, sigma = mc_ratio(tr.get("dose", float("nan")), mc["dose-photon"])
        row = {**{k: case[k] for k in ("material", "layers", "source", "lines", "tau", "tau_nominal", "histories")},
               "radius_cm": sum(t for _, t in case["layers"]), "mc": mc, "module": tr, "pk_dose": pk,
               "gp_medium": GP_MEDIUM[outer], "gp_dose": gp, "ratio": ratio, "sigma": sigma,
               "pass": abs(ratio - 1.0) <= TRANSPORT_TOL + 2.0 * sigma,
               "gp_ratio": mc_ratio(gp, mc["dose-photon"])[0], "unc_ratio": mc_ratio(pk, mc["dose-unc-photon"])[0],
               "mc_buildup": mc_ratio(mc["dose-photon"][0], mc["dose-unc-photon"])[0]}
        if case["led"]:
            led = transport_openmc(run, case, relax_xml, "relaxation", "led", cache)
            diff, _ = mc_ratio(led["dose-photon"][0], mc["dose-photon"])
            row["led"] = {"mc": led, "led_over_ttb": diff, "sigma": math.hypot(sigma, led["dose-photon"][1] /
                                                                               led["dose-photon"][0]),
                          "ratio": mc_ratio(tr.get("dose", float("nan")), led["dose-photon"])[0]}
        if case["no_fluorescence"]:
            fendl = transport_openmc(run, case, run.xml, "fendl", "ttb", cache)
            tr0 = transport_module(case, mats, fluorescence=False)
            r0, s0 = mc_ratio(tr0.get("dose", float("nan")), fendl["dose-photon"])
            row["no_fluorescence"] = {"mc": fendl, "module": tr0, "ratio": r0, "sigma": s0,
                                      "pass": abs(r0 - 1.0) <= TRANSPORT_TOL + 2.0 * s0}
        rows.append(row)
        if checkpoint:
            checkpoint()
        extra = ""
        if "led" in row:
            extra += f" led/ttb {row['led']['led_over_ttb']:.3f} tr/led {row['led']['ratio']:.3f}"
        if "no_fluorescence" in row:
            extra += f" no-fluorescence tr/FENDL {row['no_fluorescence']['ratio']:.3f}"
        print(f"transport {row['material']:15s} {row['source']:9s} r={row['radius_cm']:8.3f} tau={row['tau']:5.2f} "
              f"MC {mc['dose-photon'][0]:.4e} ± {sigma:.2%} B_mc={row['mc_buildup']:.2f} "
              f"tr/mc={ratio:.3f} {'pass' if row['pass'] else 'FAIL'} gp/mc={row['gp_ratio']:.3f} "
              f"(tr {tr['time_s']:.2f} s, {tr.get('iterations')} it{', ' + tr['error'] if 'error' in tr else ''}; "
              f"MC {mc['simulation_s']:.1f} s{' cached' if mc['cached'] else ''}){extra}", flush=True)
    runs = [r["mc"] for r in rows] + [r["led"]["mc"] for r in rows if "led" in r] + \
        [r["no_fluorescence"]["mc"] for r in rows if "no_fluorescence" in r]
    return {"tolerance": TRANSPORT_TOL, "rows": rows, "data": data,
            "openmc_s": sum(m["simulation_s"] for m in runs),
            "reused_wall_s": sum(m["simulation_s"] for m in runs if m["cached"])}


# ------------------------------------------------------------------------------------------------
# Neutron transport: BuildupModel.transport() for neutron sources (multigroup discrete ordinates in
# the shells: 109 groups, P5 scattering, free-gas thermal scattering, no S(alpha,beta) and no
# resonance self-shielding yet) against OpenMC. Spheres as in neutron_cases (a point source at the
# centre, AP neutron dose in the void shell at the surface, no photon transport). Water,
# polyethylene and concrete are the neutron family's spheres: their OpenMC doses are that family's
# rows (matched by material, source and radius; a missing one is run here with that family's
# histories and seed). Iron and lead are run here, with the substituted nuclides of every family
# (iron mostly Fe57, lead Pb207 and Pb208), the same in both codes. OpenMC's polyethylene has
# c_H_in_CH2 bound hydrogen, the module's is a free gas. Beside the dose: the removal kernel, the
# transport solution's uncollided dose against OpenMC's no-collision tally (line sources), and the
# total cross sections of the iron and lead nuclides in both codes (total_xs_check), which tell a
# difference of data from one of method.

NTRANSPORT_TOL = 0.20         # water, polyethylene, concrete: pass if |transport/OpenMC − 1| ≤ TOL + 2σ
NTRANSPORT_FACTOR = 1.5       # iron and lead: pass if transport/OpenMC lies within a factor 1.5
NTRANSPORT_BUDGET_MIN = 20.0  # OpenMC CPU minutes for the runs made here, stated before they were made
NTRANSPORT_NEW = {"iron": (10.0, 20.0, 30.0), "lead": (10.0, 20.0, 30.0)}
NTRANSPORT_SOURCES = (2e6, 14.1e6, "watt")
NTRANSPORT_QUICK = {("water", "14.1 MeV", 10.0), ("polyethylene", "2 MeV", 10.0), ("concrete", "Watt", 20.0),
                    ("iron", "2 MeV", 10.0), ("lead", "14.1 MeV", 10.0)}
# The scoring shell: one sphere of each kind again with a half and a quarter of the shell's
# thickness and the same histories and seed. The histories are the same (a neutron that leaves the
# convex sphere does not come back), so the ratios are the tally's own change.
NTRANSPORT_SHELL_CHECK = [("water", 2e6, 10.0), ("iron", 2e6, 10.0), ("lead", 2e6, 10.0)]
NTRANSPORT_SHELL_FRACTIONS = (0.5, 0.25)
# Total cross sections of the iron and lead nuclides, the module's against OpenMC's data, in bands.
NTRANSPORT_XS_BANDS = (1e4, 1e5, 3e5, 1e6, 2e6, 5e6, 1.5e7)


def neutron_dose_coefficient(energies) -> np.ndarray:
    """ICRP 116 AP neutron dose per fluence (Sv cm²), log-log, the table of both codes."""
    e, h = openmc.data.dose_coefficients("neutron", "AP")
    return np.exp(np.interp(np.log(energies), np.log(e), np.log(h))) * 1e-12


def line_dose(tr: dict) -> dict:
    """The uncollided dose of a transport record (result.transport or a variant_solve.py record):
    its source lines attenuated by the total cross section (the exact point kernel), each times the
    dose coefficient at its energy."""
    e, phi = tr.get("line_energies_ev"), tr.get("line_uncollided_flux")
    if not e or phi is None:
        return {}
    return {"uncollided_dose": float(np.dot(phi, neutron_dose_coefficient(np.asarray(e, float))))}


def uncollided_dose(res) -> dict:
    """The transport solution's uncollided dose (line_dose of result.transport)."""
    return line_dose(res.transport or {})


def solve_here(cases: list[dict]) -> list[dict]:
    """The transport solution's source lines and their uncollided fluxes for cases in the form of
    validation/variant_solve.py, solved with the module of this process."""
    out = []
    for case in cases:
        layers, outer = [], 0.0
        for radius, fractions, density in case["layers"]:
            layers.append(uc.Layer(radius - outer, uc.Material(fractions, density)))
            outer = radius
        spec = case["energy"] if "energy" in case else [tuple(x) for x in case["lines"]]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the solve's convergence is not what is read here
            res = uc.calculate_dose(layers, uc.Source("neutron", spec), "AP", buildup=uc.BuildupModel.transport())
        tr = res.transport
        out.append({"line_energies_ev": tr["line_energies_ev"], "line_uncollided_flux": tr["line_uncollided_flux"]})
    return out


def total_xs_check(xml: Path, nuclides, bands=NTRANSPORT_XS_BANDS, per_band: int = 60, solve=solve_here,
                   label: str = "neutron_transport") -> list[dict]:
    """Each nuclide's total cross section (b) in the module against OpenMC's data on a logarithmic
    grid in each band. The module's is read off the transport solution's uncollided line fluxes
    through 1 cm of the pure nuclide at 1 g/cm³ (phi = w exp(-N sigma r) / 4 pi r², every line at
    once); OpenMC's is the sum of the file's non-redundant reactions at its temperature. solve: the
    module that reads them (solve_here, or the variant's interpreter)."""
    library = openmc.data.DataLibrary.from_xml(xml)
    grid = np.unique(np.concatenate([np.geomspace(a, b, per_band) for a, b in zip(bands[:-1], bands[1:])]))
    w = 1.0 / len(grid)
    probes = solve([{"layers": [[1.0, {nuc: 1.0}, 1.0]], "lines": [[float(e), w] for e in grid]}
                    for nuc in nuclides])
    out = []
    for nuc, tr in zip(nuclides, probes):
        if "error" in tr:
            raise SystemExit(f"{label} total xs {nuc}: {tr['error']}")
        data = openmc.data.IncidentNeutron.from_hdf5(library.get_by_material(nuc)["path"])
        temp = data.temperatures[0]
        omc = sum(rx.xs[temp](grid) for rx in data.reactions.values() if not rx.redundant and temp in rx.xs)
        n = openmc.data.AVOGADRO / openmc.data.atomic_mass(nuc) * 1e-24
        order = np.argsort(tr["line_energies_ev"])
        sigma = -np.log(np.asarray(tr["line_uncollided_flux"])[order] / w * 4 * math.pi) / n
        mod = np.interp(grid, np.asarray(tr["line_energies_ev"])[order], sigma)
        rows = []
        for a, b in zip(bands[:-1], bands[1:]):
            sel = (grid >= a) & (grid <= b)
            r = mod[sel] / omc[sel]
            rows.append({"lo_ev": a, "hi_ev": b, "module_mean_b": float(mod[sel].mean()),
                         "openmc_mean_b": float(omc[sel].mean()), "median_abs_rel": float(np.median(np.abs(r - 1))),
                         "max_abs_rel": float(np.abs(r - 1).max())})
        dev = np.abs(mod / omc - 1)
        out.append({"nuclide": nuc, "bands": rows, "median_abs_rel": float(np.median(dev)),
                    "max_abs_rel": float(dev.max()), "per_band": per_band})
        print(f"{label} total xs {nuc}: " + ", ".join(
            f"{x['lo_ev'] / 1e6:g}-{x['hi_ev'] / 1e6:g} MeV {x['module_mean_b']:.2f}/{x['openmc_mean_b']:.2f} b"
            for x in rows), flush=True)
    return out


def neutron_transport_openmc(run: Runner, mats: Materials, material: str, radius: float, spec,
                             histories: int, cache: dict, used: dict, *, seed: int = 1,
                             shell: float | None = None) -> dict:
    """OpenMC's surface dose for one neutron sphere, from the cache (results.json) when it holds the
    same run (material composition, source lines, histories, seed, scoring shell, OpenMC version).
    used: the runs of this invocation by signature, each once."""
    _, dist, label = make_source("neutron", spec)
    delta = shell or shell_cm(radius)
    lines = json.dumps([[float(e), float(p)] for e, p in zip(dist.x, dist.p)])
    sig = json.dumps({"material": material, "nuclide_mass_fractions": mats.fractions[material],
                      "density": MATERIALS[material][1], "thermal": MATERIALS[material][2], "radius_cm": radius,
                      "source": label, "lines_sha256": hashlib.sha256(lines.encode()).hexdigest()[:16],
                      "histories": histories, "seed": seed, "batches": 10, "shell_cm": delta,
                      "openmc": openmc.__version__}, sort_keys=True)
    if sig not in cache:
        mc = run.run(material, radius, "neutron", dist, histories, seed=seed, shell=delta)
        cache[sig] = {k: mc[k] for k in ("dose-neutron", "dose-unc-neutron", "simulation_s")} | {
            "threads": run.threads, "cpu_s": mc["simulation_s"] * run.threads, "histories": histories,
            "shell_cm": delta, "cached": False}
        used[sig] = cache[sig]
    else:
        used.setdefault(sig, cache[sig] | {"cached": True})
    return used[sig]


def neutron_transport_cases(run: Runner, mats: Materials, n: int, n_family: int, quick: bool, cache: dict,
                            family_rows: list[dict], xml: Path, checkpoint=None) -> dict:
    """n: histories of the iron and lead runs. family_rows: the neutron family's rows made with this
    invocation's materials; a sphere of that family missing from them is run here with n_family
    histories and seed 1, as that family runs it. cache: OpenMC results by run signature, kept in
    results.json (checkpoint() writes it after every case)."""
    family = {(r["material"], r["source"], float(r["radius_cm"])): r for r in family_rows}
    used: dict[str, dict] = {}

    def openmc_run(*args, **kw):
        spent = sum(m["cpu_s"] for m in used.values() if not m["cached"])
        if spent > 60.0 * NTRANSPORT_BUDGET_MIN and not quick:
            raise SystemExit(f"neutron transport: the OpenMC runs took {spent / 60:.1f} CPU-min, beyond the "
                             f"budget of {NTRANSPORT_BUDGET_MIN:g}; the finished runs are cached in results.json")
        return neutron_transport_openmc(run, mats, *args, used=used, **kw)

    rows = []
    for m, radii in {**NEUTRON_RADII, **NTRANSPORT_NEW}.items():
        new = m in NTRANSPORT_NEW
        for spec in NTRANSPORT_SOURCES:
            src, _, label = make_source("neutron", spec)
            for radius in radii:
                if quick and (m, label, radius) not in NTRANSPORT_QUICK:
                    continue
                layers = [uc.Layer(radius, mats.module(m))]
                old = None if new else family.get((m, label, radius))
                if old is not None:
                    mc = {"dose-neutron": old["mc_dose"], "dose-unc-neutron": old["mc_dose_unc"],
                          "simulation_s": old["time_s"], "origin": "neutron family"}
                else:
                    mc = openmc_run(m, radius, spec, n if new else n_family, cache) | {"origin": "run here"}
                tr = transport_solve(layers, src, uc.BuildupModel.transport(), extra=uncollided_dose)
                pk = uc.calculate_dose(layers, src, "AP")
                ratio, sigma = mc_ratio(tr.get("dose", float("nan")), mc["dose-neutron"])
                within_tol = abs(ratio - 1.0) <= NTRANSPORT_TOL + 2.0 * sigma
                row = {"material": m, "source": label, "radius_cm": radius, "tau": pk.optical_thickness,
                       "rule": "factor" if new else "tolerance", "mc": mc, "module": tr, "pk_dose": pk.dose,
                       "ratio": ratio, "sigma": sigma, "within_tolerance": within_tol,
                       "pass": (1.0 / NTRANSPORT_FACTOR <= ratio <= NTRANSPORT_FACTOR) if new else within_tol,
                       "removal_ratio": mc_ratio(pk.dose, mc["dose-neutron"])[0]}
                # OpenMC's no-collision tally keeps the source lines' own energies only for up to 20 lines
                if len(make_source("neutron", spec)[1].x) <= 20 and "uncollided_dose" in tr:
                    row["unc_ratio"], row["unc_sigma"] = mc_ratio(tr["uncollided_dose"], mc["dose-unc-neutron"])
                rows.append(row)
                if checkpoint:
                    checkpoint()
                where = ("from the neutron family" if old is not None else
                         f"{mc['simulation_s']:.1f} s{' cached' if mc['cached'] else ''}")
                print(f"neutron_transport {m:12s} {label:9s} r={radius:5.1f} MC {mc['dose-neutron'][0]:.4e} "
                      f"± {sigma:.2%} tr/mc={ratio:.3f} {'pass' if row['pass'] else 'FAIL'} "
                      f"removal/mc={row['removal_ratio']:.3g} (tr {tr['time_s'] * 1e3:.0f} ms, "
                      f"{tr.get('iterations')} it{', ' + tr['error'] if 'error' in tr else ''}; MC {where})",
                      flush=True)
    shell_rows = []
    for m, spec, radius in NTRANSPORT_SHELL_CHECK:
        _, _, label = make_source("neutron", spec)
        if quick and (m, label, radius) not in NTRANSPORT_QUICK:
            continue
        hist = n if m in NTRANSPORT_NEW else n_family
        full = openmc_run(m, radius, spec, hist, cache)
        row = {"material": m, "source": label, "radius_cm": radius, "shell_cm": shell_cm(radius), "histories": hist,
               "mc": full, "thinner": []}
        fam = family.get((m, label, radius))
        if fam is not None:  # the same run as the neutron family's: the same dose
            row["family_dose"] = fam["mc_dose"]
        for frac in NTRANSPORT_SHELL_FRACTIONS:
            thin = openmc_run(m, radius, spec, hist, cache, shell=shell_cm(radius) * frac)
            ratio, _ = mc_ratio(thin["dose-neutron"][0], full["dose-neutron"])
            row["thinner"].append({"shell_cm": shell_cm(radius) * frac, "mc": thin, "ratio": ratio})
        shell_rows.append(row)
        print(f"neutron_transport shell {m} {label} r={radius:g} ({hist:,} histories, "
              f"σ {full['dose-neutron'][1] / full['dose-neutron'][0]:.2%}): "
              + ", ".join(f"{t['shell_cm']:g} cm / {shell_cm(radius):g} cm = {t['ratio']:.5f}"
                          for t in row["thinner"])
              + (f"; {shell_cm(radius):g} cm / the neutron family's run = "
                 f"{full['dose-neutron'][0] / fam['mc_dose'][0]:.6f}" if fam is not None else ""), flush=True)
    runs = list(used.values())
    heavy = sorted({nuc for m in NTRANSPORT_NEW for nuc in mats.fractions[m]})
    xs = total_xs_check(xml, heavy, per_band=10 if quick else 60)
    return {"tolerance": NTRANSPORT_TOL, "factor": NTRANSPORT_FACTOR, "budget_cpu_min": NTRANSPORT_BUDGET_MIN,
            "histories": n, "rows": rows, "shell_check": shell_rows, "total_xs": xs,
            "openmc_s": sum(m["cpu_s"] for m in runs),
            "reused_wall_s": sum(m["cpu_s"] for m in runs if m["cached"]),
            "family_openmc_s": sum(r["mc"]["simulation_s"] for r in rows if r["mc"]["origin"] == "neutron family")}


# ------------------------------------------------------------------------------------------------
# Neutron transport: method and data apart (--only neutron_method)
#
# The neutron transport family leaves two differences in one ratio: the method's (groups, S_N,
# self-shielding, free-gas hydrogen) and the data's (the module's library is made from other
# evaluations than the files OpenMC reads; in iron, mostly Fe57, they differ by about 1 b between
# 0.3 and 5 MeV). The variant of the module, built against tables whose neutron group library the
# generator made from the very files OpenMC reads (tools/datagen/generate.py --variant
# validation/openmc_neutron_sources.tsv, CMake's UMBRA_DATA_DIR at its output), solves the same
# spheres with the same sources; OpenMC's doses and the standard module's ratios are the neutron
# transport rows in results.json, none rerun. Then per sphere
#     standard/MC = (standard/variant) × (variant/MC):
# the first factor is the data, the second the method. The variant runs in its own interpreter
# (validation/variant_solve.py in a subprocess): two builds of the extension never share a process.

NMETHOD_PYTHON = REPO / "build" / "validation" / "venv-variant" / "bin" / "python"


def variant_solve(python: Path, cases: list[dict]) -> dict:
    """validation/variant_solve.py in the variant's interpreter: {"module": ..., "cases": [record]}."""
    proc = subprocess.run([str(python), str(REPO / "validation" / "variant_solve.py")], text=True,
                          input=json.dumps({"cases": cases}), stdout=subprocess.PIPE, check=False)
    if proc.returncode:
        raise SystemExit(f"neutron_method: the variant's solver ({python}) exited with {proc.returncode}")
    return json.loads(proc.stdout)


def solve_here_doses(cases: list[dict]) -> list[float]:
    """The transport dose of each case (variant_solve.py's form) with the module of this process."""
    out = []
    for case in cases:
        layers = [uc.Layer(case["layers"][0][0], uc.Material(case["layers"][0][1], case["layers"][0][2]))]
        spec = case["energy"] if "energy" in case else [tuple(x) for x in case["lines"]]
        out.append(transport_solve(layers, uc.Source("neutron", spec), uc.BuildupModel.transport()).get(
            "dose", float("nan")))
    return out


def neutron_method_cases(mats: Materials, quick: bool, nt: dict | None, xml: Path, python: Path,
                         row_materials: dict) -> dict:
    """nt: the neutron transport family's results (its rows, their OpenMC doses and total_xs);
    row_materials: the nuclide mass fractions they were made with (results.json's "materials")."""
    if not nt or not nt.get("rows"):
        raise SystemExit("neutron_method compares with the neutron transport family's rows in results.json: "
                         "run --only neutron_transport first")
    changed = sorted({r["material"] for r in nt["rows"]
                      if row_materials.get(r["material"], {}).get("nuclide_mass_fractions") != mats.fractions[r["material"]]})
    if changed:
        raise SystemExit(f"neutron_method: the neutron transport rows were made with other compositions of "
                         f"{', '.join(changed)}: run --only neutron_transport again first")
    if not python.exists():
        raise SystemExit(f"neutron_method: no variant interpreter at {python} "
                         "(bash validation/run.sh --method-check builds it)")
    specs = {make_source("neutron", spec)[2]: spec for spec in NTRANSPORT_SOURCES}
    cases = []
    for r in nt["rows"]:
        spec = specs[r["source"]]
        case = {"layers": [[r["radius_cm"], mats.fractions[r["material"]], MATERIALS[r["material"]][1]]]}
        case |= {"lines": [list(x) for x in watt_lines()]} if spec == "watt" else {"energy": float(spec)}
        cases.append(case)
    t0 = time.perf_counter()
    variant = variant_solve(python, cases)
    wall = time.perf_counter() - t0
    if Path(variant["module"]["file"]).resolve() == Path(uc.__file__).resolve():
        raise SystemExit(f"neutron_method: {python} imports the standard module ({uc.__file__})")
    # The standard module of this process against the rows it is compared through: the rows are
    # this build's only if it reproduces them.
    here = solve_here_doses(cases)
    rows = []
    for r, case, v, std_now in zip(nt["rows"], cases, variant["cases"], here):
        mc_d = r["mc"]["dose-neutron"]
        v |= line_dose(v)
        v.pop("line_energies_ev", None)
        v.pop("line_uncollided_flux", None)
        ratio, sigma = mc_ratio(v.get("dose", float("nan")), mc_d)
        row = {"material": r["material"], "source": r["source"], "radius_cm": r["radius_cm"], "tau": r["tau"],
               "mc_dose": mc_d, "mc_dose_unc": r["mc"]["dose-unc-neutron"], "sigma": sigma,
               "standard_ratio": r["ratio"], "variant": v, "variant_ratio": ratio,
               "data_ratio": r["module"]["dose"] / v["dose"] if v.get("dose") else float("nan"),
               "variant_within_tolerance": abs(ratio - 1.0) <= NTRANSPORT_TOL + 2.0 * sigma,
               "standard_within_tolerance": r["within_tolerance"],
               "standard_rerun": std_now / r["module"]["dose"] if r["module"].get("dose") else float("nan")}
        if "unc_ratio" in r:
            row["standard_unc_ratio"] = r["unc_ratio"]
        if "unc_ratio" in r and "uncollided_dose" in v:  # line sources only, as in the rows
            row["variant_unc_ratio"], row["unc_sigma"] = mc_ratio(v["uncollided_dose"], r["mc"]["dose-unc-neutron"])
        rows.append(row)
        unc = f" unc var/mc={row['variant_unc_ratio']:.3f}" if "variant_unc_ratio" in row else ""
        print(f"neutron_method {r['material']:12s} {r['source']:9s} r={r['radius_cm']:5.1f} MC {mc_d[0]:.4e} "
              f"± {sigma:.2%} std/mc={r['ratio']:.3f} var/mc={ratio:.3f}{unc} std/var={row['data_ratio']:.3f} "
              f"(var {1e3 * v.get('time_s', 0):.0f} ms, {v.get('iterations')} it"
              f"{', ' + v['error'] if 'error' in v else ''})", flush=True)
    heavy = sorted({nuc for m in NTRANSPORT_NEW for nuc in mats.fractions[m]})
    xs = total_xs_check(xml, heavy, per_band=10 if quick else 60, label="neutron_method",
                        solve=lambda c: variant_solve(python, c)["cases"])
    return {"tolerance": NTRANSPORT_TOL, "variant_module": variant["module"],
            "standard_module": {"file": uc.__file__, "version": getattr(uc, "__version__", None)},
            "sources": str((REPO / "validation" / "openmc_neutron_sources.tsv").relative_to(REPO)),
            "rows": rows, "total_xs": xs, "variant_wall_s": wall}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=Path, required=True, help="scratch folder for the HDF5 files")
    ap.add_argument("--out", type=Path, required=True, help="where results.json goes")
    ap.add_argument("--quick", action="store_true", help="few histories: checks the pipeline")
    ap.add_argument("--lock", default=os.environ.get("UMBRA_CPU_LOCK"),
                    help="flock this file around every OpenMC run")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--only", default="photon,neutron,coupled,workflow,ww,slab,transport,neutron_transport",
                    help="families to run; neutron_method (the method check, which needs the variant module) "
                         "only when named")
    ap.add_argument("--variant-python", type=Path, default=NMETHOD_PYTHON,
                    help="interpreter of the variant module for neutron_method (default: %(default)s)")
    args = ap.parse_args(argv)
    if not (SHARED / "openmc-data").is_dir():
        print(f"OpenMC data not found at {SHARED / 'openmc-data'}", file=sys.stderr)
        return 2
    t_start = time.perf_counter()
    origin = unpack_data(args.data)
    xml = args.data / "cross_sections.xml"
    mats = Materials(available_nuclides(xml))
    args.out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="omc-", dir=args.data))
    run = Runner(xml, mats, work, args.lock, args.threads)
    q = args.quick
    only = set(args.only.split(","))
    hist = {"photon": 2000 if q else 1_000_000, "neutron": 1000 if q else 100_000,
            "coupled": 500 if q else 100_000, "workflow": 2000 if q else 1_000_000,
            "slab-uncollided": 4000 if q else 8_000_000, "slab-buildup": 2000 if q else 6_000_000,
            "transport": 2000 if q else 1_000_000, "neutron_transport": 2000 if q else 1_000_000}
    results = {"quick": q, "openmc_version": openmc.__version__, "umbra_core_version": uc.__version__
               if hasattr(uc, "__version__") else None, "histories": hist,
               "substitutions": mats.subs, "data_files": origin,
               "materials": {k: {"density": MATERIALS[k][1], "nuclide_mass_fractions": v}
                             for k, v in mats.fractions.items()}}
    path = args.out / "results.json"
    old = {}
    if path.exists():  # keep the sections not rerun
        old = json.loads(path.read_text())
        for k in ("photon", "neutron", "coupled", "workflow", "weight_windows", "slab", "slab_openmc", "transport",
                  "transport_openmc", "neutron_transport", "neutron_transport_openmc", "neutron_method", "timing"):
            if k in old and old.get("quick") == q:
                results[k] = old[k]

    def neutron_rows() -> list[dict]:
        """The neutron family's rows made with this invocation's materials and OpenMC."""
        if "neutron" in only:
            return results.get("neutron", [])
        same = old.get("openmc_version") == openmc.__version__
        return [r for r in results.get("neutron", [])
                if same and old.get("materials", {}).get(r["material"]) == results["materials"][r["material"]]]

    timing = results.setdefault("timing", {})
    for section, fn in (("photon", lambda: photon_cases(run, mats, hist["photon"], q)),
                        ("neutron", lambda: neutron_cases(run, mats, hist["neutron"], q)),
                        ("coupled", lambda: coupled_cases(run, mats, hist["coupled"], q)),
                        ("workflow", lambda: workflow_case(run, mats, hist["workflow"], q, args.out)),
                        ("weight_windows", lambda: ww_cases(run, mats, 3.0 if q else 40.0, q)),
                        ("slab", lambda: slab_cases(run, mats, hist["slab-uncollided"], hist["slab-buildup"],
                                                    results.setdefault("slab_openmc", {}))),
                        ("transport", lambda: transport_cases(
                            run, mats, hist["transport"], q, results.setdefault("transport_openmc", {}),
                            *relaxation_library(args.data, xml, TRANSPORT_ELEMENTS),
                            checkpoint=lambda: path.write_text(json.dumps(results, indent=1)))),
                        ("neutron_transport", lambda: neutron_transport_cases(
                            run, mats, hist["neutron_transport"], hist["neutron"], q,
                            results.setdefault("neutron_transport_openmc", {}), neutron_rows(), xml,
                            checkpoint=lambda: path.write_text(json.dumps(results, indent=1)))),
                        ("neutron_method", lambda: neutron_method_cases(
                            mats, q, results.get("neutron_transport"), xml, args.variant_python,
                            old.get("materials", {})))):
        if {"weight_windows": "ww"}.get(section, section) not in only:
            continue
        t0, c0 = time.perf_counter(), run.cpu_seconds
        results[section] = fn()
        timing[section] = time.perf_counter() - t0
        if section != "neutron_method":  # it runs no OpenMC
            timing[f"{section}_openmc_s"] = run.cpu_seconds - c0
        # OpenMC results reused from the cache count with their first run's time
        if section in ("slab", "transport", "neutron_transport"):
            timing[section] += results[section]["reused_wall_s"]
            timing[f"{section}_openmc_s"] = results[section]["openmc_s"]
        path.write_text(json.dumps(results, indent=1))
    timing["total_this_invocation"] = time.perf_counter() - t_start
    path.write_text(json.dumps(results, indent=1))
    run.release()
    shutil.rmtree(work, ignore_errors=True)
    print(f"wrote {path} ({run.count} OpenMC runs, {time.perf_counter() - t_start:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
