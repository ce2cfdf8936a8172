"""Radioactive decay: half-lives, decay modes and discrete photon lines of every nuclide.

Source: the ENDF/B-VIII.1 radioactive-decay sublibrary (Brown et al., Nucl. Data Sheets 148, 1
(2018); NNDC translation of ENSDF), one ENDF-6 file per nuclide or isomer, section MF8/MT457
(ENDF-102 manual, chapter 8.4):

  * HEAD: ZA, AWR, LIS (state), LISO (isomer number), NST (1 = stable), NSP (number of spectra).
  * LIST: half-life T1/2 in s (0 for a stable nuclide) and the mean decay energies.
  * LIST: spin, parity and NDK decay modes (RTYP, RFS, Q, dQ, BR, dBR). RTYP is a decimal whose
    digits are the successive steps of the mode (1 beta-, 2 beta+ or electron capture,
    3 isomeric transition, 4 alpha, 5 neutron, 6 spontaneous fission, 7 proton), so 1.5 is beta-
    then neutron emission; RFS is the isomeric state of the daughter; BR the branching fraction.
  * NSP spectra, each a LIST (STYP, LCON, FD, ERAV, FC) followed, when LCON != 1, by NER discrete
    lines (ER, RTYP, TYPE, RI, ...) and, when LCON != 0, a continuous spectrum (TAB1, then a
    covariance LIST when LCOV != 0). STYP 0 is gamma rays, 9 X-rays and annihilation radiation.

Photons per decay of a discrete line = FD * RI (FD is the spectrum's normalisation, RI the
line's relative intensity). Lines with zero intensity are left out. Energies are in eV.

The parent's file carries only its own radiations: a daughter's lines (Cs-137 -> Ba-137m ->
661.657 keV) are reached through the decay modes, which the module follows at run time.

A nuclide whose photon spectra are only continuous (LCON = 1, no discrete line) is flagged as
such, so that the module can say so instead of claiming it emits no photons.

Spontaneous-fission neutrons: where a file also gives the number of neutrons per spontaneous
fission (MF1/MT452, total nu-bar: LNU = 1 a polynomial in the incident energy, whose constant term
is nu-bar of spontaneous fission; LNU = 2 a table, whose first value is taken) and the neutron
spectrum of spontaneous fission (MF5/MT18, one subsection LF = 1: a tabulated spectrum at a single
incident energy), the spectrum is stored as lines: one per interval of the table, at the mean
energy of the interval and with the interval's probability times nu-bar as its weight (neutrons
per spontaneous fission), both integrated exactly under the interval's interpolation law (1
histogram or 2 linear). In the ENDF/B-VIII.1 sublibrary only Cf-252 carries such a spectrum
(Mannhart's evaluation, IAEA-TECDOC-410 (1987); nu-bar 3.7676 from Axton); 26 more files give
nu-bar alone, which is not stored.
"""

from __future__ import annotations

import hashlib
import math
import tarfile
from dataclasses import dataclass, field
from pathlib import Path

from endf import Section, parse_float
from nuclides import ELEMENT_SYMBOLS
from schema import DECAY_MODE, DECAY_NEUTRONS, DECAY_NUCLIDE, FLAG_PHOTON_CONTINUUM, FLAG_STABLE, NO_DAUGHTER

ARCHIVE = "endfb-viii.1-decay/endfb-viii.1-decay.tar.xz"

# Digits of RTYP: (change of Z, change of A, ENSDF label of the step).
MODE_STEPS = {
    "0": (0, 0, "G"),
    "1": (1, 0, "B-"),
    "2": (-1, 0, "EC"),
    "3": (0, 0, "IT"),
    "4": (-2, -4, "A"),
    "5": (0, -1, "N"),
    "6": (None, None, "SF"),
    "7": (-1, -1, "P"),
}

STYP_GAMMA, STYP_XRAY = 0, 9


@dataclass
class Mode:
    label: str  # ENSDF-style: "B-", "EC", "IT", "A", "B-N", "B-2N", "SF", ...
    daughter: str | None  # nuclide key; None for spontaneous fission
    branching: float


@dataclass
class DecayRecord:
    name: str
    source: str  # file inside the archive
    sha256: str  # of that file
    half_life: float  # s; 0 for a stable nuclide
    stable: bool
    modes: list[Mode] = field(default_factory=list)
    gamma: list[tuple[float, float]] = field(default_factory=list)  # (energy eV, photons/decay)
    xray: list[tuple[float, float]] = field(default_factory=list)
    photon_continuum: bool = False
    # Spontaneous-fission neutrons as lines (energy eV, neutrons per spontaneous fission); empty
    # when the file has no spectrum.
    sf_neutrons: list[tuple[float, float]] = field(default_factory=list)
    nubar: float = 0.0


def key_of(z: int, a: int, state: int) -> str:
    symbol = "n" if z == 0 else ELEMENT_SYMBOLS[z]
    return f"{symbol}{a}" + (f"_m{state}" if state > 0 else "")


def mode_of(rtyp: float, z: int, a: int, rfs: int) -> tuple[str, str | None]:
    """ENSDF-style label and daughter key of a decay mode."""
    digits = f"{rtyp:.6f}".rstrip("0")
    head, _, tail = digits.partition(".")
    steps = head + tail
    label, daughter_z, daughter_a = "", z, a
    i = 0
    while i < len(steps):
        j = i
        while j < len(steps) and steps[j] == steps[i]:
            j += 1
        dz, da, text = MODE_STEPS.get(steps[i], (None, None, "?"))
        count = j - i
        label += (str(count) if count > 1 else "") + text
        if dz is None or daughter_z is None:
            daughter_z = None
        else:
            daughter_z += dz * count
            daughter_a += da * count
        i = j
    if daughter_z is None or daughter_z < 0 or daughter_a <= 0 or daughter_z >= len(ELEMENT_SYMBOLS):
        return label, None
    return label, key_of(daughter_z, daughter_a, rfs)


def section_lines(text: str, mf: int, mt: int) -> list[str]:
    tag = f"{mf:2d}{mt:3d}"
    return [ln for ln in text.splitlines() if len(ln) >= 75 and ln[70:75] == tag]


def interval_moments(law: int, e0: float, e1: float, p0: float, p1: float) -> tuple[float, float]:
    """The integral of p over [e0, e1] and of E*p, for p interpolated by ENDF law 1 or 2."""
    if e1 == e0:  # a step: no width
        return 0.0, 0.0
    if law == 1:  # histogram: p0 over the whole interval
        area = p0 * (e1 - e0)
        return area, p0 * (e1 * e1 - e0 * e0) / 2
    if law != 2:
        raise ValueError(f"spontaneous-fission spectrum with interpolation law {law}")
    slope = (p1 - p0) / (e1 - e0)
    area = (p0 + p1) / 2 * (e1 - e0)
    # integral of E * (p0 + slope (E - e0)) dE
    first = (p0 - slope * e0) * (e1 * e1 - e0 * e0) / 2 + slope * (e1 ** 3 - e0 ** 3) / 3
    return area, first


def parse_sf_neutrons(text: str) -> tuple[float, list[tuple[float, float]]]:
    """nu-bar and the spontaneous-fission neutron lines of a decay file, or (0, []) without them."""
    nubar_lines, spectrum_lines = section_lines(text, 1, 452), section_lines(text, 5, 18)
    if not nubar_lines or not spectrum_lines:
        return 0.0, []
    nu = Section(nubar_lines)
    _, _, _, lnu, _, _ = nu.cont()
    if lnu == 1:
        _, coefficients = nu.list_record()
        nubar = float(coefficients[0])
    else:
        _, table = nu.tab1()
        nubar = float(table.y[0])
    sec = Section(spectrum_lines)
    _, _, _, _, nk, _ = sec.cont()
    if nk != 1:
        raise ValueError(f"spontaneous-fission spectrum with {nk} subsections")
    (_, _, _, lf), _ = sec.tab1()
    if lf != 1:
        raise ValueError(f"spontaneous-fission spectrum of law LF = {lf}")
    _, ne, _, _ = sec.tab2()
    if ne != 1:
        raise ValueError(f"spontaneous-fission spectrum at {ne} incident energies")
    _, g = sec.tab1()
    total = sum(interval_moments(g.law_of_interval(i), g.x[i], g.x[i + 1], g.y[i], g.y[i + 1])[0]
                for i in range(len(g.x) - 1))
    lines = []
    for i in range(len(g.x) - 1):
        area, first = interval_moments(g.law_of_interval(i), g.x[i], g.x[i + 1], g.y[i], g.y[i + 1])
        if area > 0:
            lines.append((float(first / area), float(nubar * area / total)))
    return nubar, lines


def parse(text: str, source: str, sha256: str = "-") -> DecayRecord:
    lines = [ln for ln in text.splitlines() if len(ln) >= 75 and ln[70:75] == " 8457"]
    sec = Section(lines)
    za, _, lis, liso, nst, nsp = sec.cont()
    z, a = int(za) // 1000, int(za) % 1000
    name = key_of(z, a, liso)
    (half_life, *_), _ = sec.list_record()
    (_, _, _, _, ndk), modes = sec.list_record()
    record = DecayRecord(name, source, sha256, float(half_life), nst == 1)
    if nst == 1:
        return record
    for k in range(ndk):
        rtyp, rfs, _, _, br, _ = modes[6 * k:6 * k + 6]
        label, daughter = mode_of(rtyp, z, a, int(round(rfs)))
        record.modes.append(Mode(label, daughter, float(br)))
    for _ in range(nsp):
        (_, styp, lcon, _, ner), values = sec.list_record()
        fd = values[0]
        styp = int(round(styp))
        if lcon != 1:
            for _ in range(ner):
                (er, _, _, _, _), line = sec.list_record()
                ri = line[2]
                if styp in (STYP_GAMMA, STYP_XRAY) and fd * ri > 0:
                    (record.gamma if styp == STYP_GAMMA else record.xray).append((float(er), float(fd * ri)))
        if lcon != 0:
            (_, _, _, lcov), _ = sec.tab1()
            if lcov != 0:
                sec.list_record()
            if styp in (STYP_GAMMA, STYP_XRAY):
                record.photon_continuum = True
    record.gamma.sort()
    record.xray.sort()
    record.nubar, record.sf_neutrons = parse_sf_neutrons(text)
    return record


def key_of_file(base: str) -> str:
    """The key of a file name "dec-ZZZ_Sy_AAA[mN].endf"."""
    z, _, rest = base[len("dec-"):-len(".endf")].split("_")
    a, _, state = rest.partition("m")
    return key_of(int(z), int(a), int(state or 0))


def build(inputs: Path) -> tuple[list[DecayRecord], list[tuple[str, str, str]]]:
    """Every nuclide of the sublibrary, sorted by key in byte order; and the malformed files
    left out, as (key, file, reason)."""
    records: dict[str, DecayRecord] = {}
    skipped: list[str] = []
    with tarfile.open(inputs / ARCHIVE) as tar:
        for member in sorted(tar.getmembers(), key=lambda m: m.name):
            base = member.name.rsplit("/", 1)[-1]
            if not (member.isfile() and base.startswith("dec-") and base.endswith(".endf")):
                continue
            raw = tar.extractfile(member).read()
            try:
                record = parse(raw.decode("ascii", errors="replace"), base, hashlib.sha256(raw).hexdigest())
            except (IndexError, ValueError) as exc:
                skipped.append((key_of_file(base), base, str(exc)))
                continue
            if not math.isfinite(record.half_life) or record.half_life < 0:
                skipped.append((record.name, base, f"half-life {record.half_life}"))
                continue
            if record.name in records:
                raise ValueError(f"two decay files for {record.name}")
            records[record.name] = record
    return sorted(records.values(), key=lambda r: r.name.encode()), skipped


def render_index(blob, records: list[DecayRecord]) -> str:
    """C++ initialisers of the decay tables; line arrays go into the blob.

    A nuclide's lines are one energies array and one photons-per-decay array: its gamma rays in
    ascending energy, then its X-rays in ascending energy."""
    position = {r.name: i for i, r in enumerate(records)}
    nuclides, modes = [], []
    for r in records:
        lines = r.gamma + r.xray
        if lines:
            energies = blob.add([e for e, _ in lines])
            yields = blob.add([y for _, y in lines])
        else:
            energies = yields = 0
        flags = (FLAG_STABLE.value if r.stable else 0) | (FLAG_PHOTON_CONTINUUM.value if r.photon_continuum else 0)
        first_mode = len(modes)
        for m in r.modes:
            daughter = position.get(m.daughter, NO_DAUGHTER) if m.daughter else NO_DAUGHTER
            modes.append(DECAY_MODE.row(label=m.label, daughter_name=m.daughter or "", daughter=daughter,
                                        branching=m.branching))
        nuclides.append(DECAY_NUCLIDE.row(name=r.name, half_life=r.half_life, energies=energies, yields=yields,
                                          gamma_count=len(r.gamma), xray_count=len(r.xray), first_mode=first_mode,
                                          mode_count=len(r.modes), flags=flags))

    return "\n".join([
        DECAY_NUCLIDE.array("kDecayNuclides", nuclides),
        DECAY_MODE.array("kDecayModes", modes),
    ])


def render_neutrons(blob, records: list[DecayRecord]) -> str:
    """C++ initialisers of the spontaneous-fission neutron lines, by nuclide key; the arrays go into
    the blob (appended after every other table)."""
    position = {r.name: i for i, r in enumerate(records)}
    rows = []
    for r in records:
        if not r.sf_neutrons:
            continue
        rows.append(DECAY_NEUTRONS.row(name=r.name, nuclide=position[r.name], nubar=r.nubar,
                                       energies=blob.add([e for e, _ in r.sf_neutrons]),
                                       yields=blob.add([y for _, y in r.sf_neutrons]), size=len(r.sf_neutrons)))
    return DECAY_NEUTRONS.array("kDecayNeutrons", rows)
