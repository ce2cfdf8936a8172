"""The layout of the generated table indexes, defined once.

Each row struct of the C++ indexes (data/tables_index.inc, gamma_index.inc, decay_index.inc and
nuclide_tables.inc) is one `Struct` below: its fields in order, with their C++ types and what they
hold. From these definitions the generator writes the C++ declarations (data/tables_schema.hpp)
and renders every row (`Struct.row` takes the fields by name and refuses a missing or unknown
one), and readers of the committed files parse the rows back (`Struct.read`), so the declarations,
the rows and every reader follow one list.

Offsets and sizes are counted in doubles into data/tables.bin.

LAYOUT_VERSION numbers the layout; the C++ readers assert the version they were written for, so a
change of layout stops the build until they are brought up to date. LAYOUT_DIGEST fingerprints
the field names and types and the constants: when they change, the generator refuses to write the
header until the version is raised and the new digest recorded.
"""

from __future__ import annotations

import hashlib
import math
import numbers
import re
import textwrap
from dataclasses import dataclass

LAYOUT_VERSION = 6
LAYOUT_DIGEST = "f10cc500c6ffe014"

HEADER = "data/tables_schema.hpp"
NAMESPACE = "umbra::schema"


@dataclass(frozen=True)
class Constant:
    name: str
    ctype: str
    value: int
    comment: str


CTYPES = ("std::string_view", "std::uint32_t", "int", "double")


@dataclass(frozen=True)
class Field:
    name: str
    ctype: str  # one of CTYPES
    comment: str = ""

    def __post_init__(self):
        if self.ctype not in CTYPES:
            raise ValueError(f"field {self.name}: no rows of type {self.ctype}")

_LIMITS = {"std::uint32_t": (0, 2**32 - 1), "int": (-(2**31), 2**31 - 1)}
_TOKEN = re.compile(r'"([^"]*)"|([^,\s{}]+)')


def _string(value, where: str) -> str:
    if not isinstance(value, str) or any(c in value for c in '"\\') or not value.isprintable():
        raise ValueError(f"{where}: not a plain printable string: {value!r}")
    return f'"{value}"'


def _integer(value, ctype: str, where: str) -> str:
    if isinstance(value, Constant):
        if value.ctype != ctype:
            raise ValueError(f"{where}: {value.name} is a {value.ctype}, the field a {ctype}")
        return value.name
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{where}: not an integer: {value!r}")
    low, high = _LIMITS[ctype]
    if not low <= int(value) <= high:
        raise ValueError(f"{where}: {value} does not fit a {ctype}")
    return str(int(value))


def double_literal(value) -> str:
    """The shortest decimal that reads back as the same double, as a C++ double literal."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
        raise ValueError(f"not a finite number: {value!r}")
    text = repr(float(value))
    return text if ("." in text or "e" in text) else text + ".0"


@dataclass(frozen=True)
class Struct:
    name: str
    comment: str
    fields: tuple[Field, ...]

    def row(self, **values) -> str:
        """One initialiser, the fields given by name and written in declaration order."""
        names = [f.name for f in self.fields]
        if missing := [n for n in names if n not in values]:
            raise ValueError(f"{self.name}: no value for {', '.join(missing)}")
        if unknown := [n for n in values if n not in names]:
            raise ValueError(f"{self.name} has no field {', '.join(unknown)}")
        return "{" + ", ".join(self._literal(f, values[f.name]) for f in self.fields) + "}"

    def _literal(self, f: Field, value) -> str:
        where = f"{self.name}.{f.name}"
        if f.ctype == "std::string_view":
            return _string(value, where)
        if f.ctype == "double":
            try:
                return double_literal(value)
            except ValueError as exc:
                raise ValueError(f"{where}: {exc}") from None
        return _integer(value, f.ctype, where)

    def empty_row(self) -> str:
        """A row of empty strings and zeros: the one row of an array that no record points into
        (C++ has no arrays of length 0)."""
        zero = {"std::string_view": "", "double": 0.0}
        return self.row(**{f.name: zero.get(f.ctype, 0) for f in self.fields})

    def array(self, name: str, rows: list[str]) -> str:
        """The C++ definition of an array of rows (made with `row`)."""
        body = [f"    {r}," for r in rows or [self.empty_row()]]
        return "\n".join([f"inline constexpr {self.name} {name}[] = {{", *body, "};", ""])

    def read(self, text: str, name: str) -> list[dict]:
        """The rows of the array `name` in generated C++ text, as {field: value}."""
        head = f"inline constexpr {self.name} {name}[] = {{\n"
        start = text.find(head)
        if start < 0:
            raise ValueError(f"no array {name} of {self.name}")
        end = text.index("\n};", start)
        constants = {c.name: c.value for c in CONSTANTS}
        rows = []
        for line in text[start + len(head):end].splitlines():
            tokens = _TOKEN.findall(line)
            if len(tokens) != len(self.fields):
                raise ValueError(f"{name}: {len(tokens)} values for the {len(self.fields)} fields of "
                                 f"{self.name}: {line.strip()}")
            row = {}
            for f, (quoted, bare) in zip(self.fields, tokens):
                if f.ctype == "std::string_view":
                    row[f.name] = quoted
                elif f.ctype == "double":
                    row[f.name] = float(bare)
                else:
                    row[f.name] = constants[bare] if bare in constants else int(bare)
            rows.append(row)
        return rows

    def declaration(self) -> str:
        out = _comment(self.comment, "")
        out.append(f"struct {self.name} {{")
        width = max(len(f"  {f.ctype} {f.name};") for f in self.fields)
        for f in self.fields:
            line = f"  {f.ctype} {f.name};"
            if f.comment and width + 7 + len(f.comment) <= 110:
                line = f"{line:<{width}}  //!< {f.comment}"
            elif f.comment:
                out += _comment(f.comment, "  ")
            out.append(line)
        out.append("};")
        return "\n".join(out)


def _comment(text: str, indent: str) -> list[str]:
    if not text:
        return []
    return textwrap.wrap(text, 110, initial_indent=indent + "//! ", subsequent_indent=indent + "//! ",
                         break_long_words=False, break_on_hyphens=False)


def _offset(name: str, what: str) -> Field:
    return Field(name, "std::uint32_t", f"offset of {what}")


NO_DAUGHTER = Constant("kNoDaughter", "std::uint32_t", 2**32 - 1,
                       "DecayModeEntry.daughter of a daughter outside the decay table (or of none).")
FLAG_STABLE = Constant("kFlagStable", "std::uint32_t", 1, "DecayNuclideEntry.flags: a stable nuclide.")
FLAG_PHOTON_CONTINUUM = Constant("kFlagPhotonContinuum", "std::uint32_t", 2,
                                 "DecayNuclideEntry.flags: the evaluation gives photons as a continuous "
                                 "spectrum too.")
NO_GROUP = Constant("kNoGroup", "std::uint32_t", 2**32 - 1,
                    "GammaContinuumEntry.group of a continuum whose production is stored whole.")
CONSTANTS = (NO_DAUGHTER, FLAG_STABLE, FLAG_PHOTON_CONTINUUM, NO_GROUP)

TABLE_ENTRY = Struct("TableEntry", "A named table on an energy grid (data/tables_index.inc).", (
    Field("name", "std::string_view", "nuclide, element, dose geometry or G-P coefficient set"),
    _offset("energies", "the ascending energies (eV)"),
    _offset("values", "the values, one per energy"),
    Field("size", "std::uint32_t", "number of energies"),
))

GAMMA_NUCLIDE = Struct(
    "GammaNuclideEntry",
    "The photon-production record of a nuclide (data/gamma_index.inc): discrete lines, each scaling "
    "the cross section of a group, and continua.", (
        Field("name", "std::string_view", "nuclide key"),
        Field("lowest", "double", "lowest incident energy of the lines' groups (eV); 0 without lines"),
        Field("highest", "double", "highest incident energy of the lines' groups (eV); 0 without lines"),
        Field("first_line", "std::uint32_t", "first of its rows of kGammaLines"),
        Field("line_count", "std::uint32_t", "number of lines"),
        _offset("line_energies", "the line_count photon energies (eV)"),
        _offset("line_factors", "the line_count factors of the lines (see GammaLineEntry)"),
        Field("first_continuum", "std::uint32_t", "first of its rows of kGammaContinua"),
        Field("continuum_count", "std::uint32_t", "number of continua"),
    ))

GAMMA_GROUP = Struct(
    "GammaGroupEntry", "The cross section of a reaction that lines and continua share, on its own incident "
    "grid; zero outside it.", (
        _offset("grid", "its incident energies (eV)"),
        _offset("values", "its values (barns), one per incident energy"),
        Field("size", "std::uint32_t", "number of incident energies"),
    ))

GAMMA_LINE = Struct(
    "GammaLineEntry",
    "A discrete line: production = factor * group(E) * yield(E) (without a yield table, yield 1). A "
    "primary photon (ENDF LP = 2) has the energy E_gamma + recoil * E_n, recoil = A / (A + 1).", (
        Field("group", "std::uint32_t", "row of kGammaGroups: the cross section of its reaction"),
        _offset("yield_energies", "the incident energies of its yield table (eV)"),
        _offset("yield_values", "its yields"),
        Field("yield_size", "std::uint32_t", "number of points of the yield table; 0 without one"),
        Field("recoil", "double", "0 except for a primary photon"),
    ))

GAMMA_CONTINUUM = Struct(
    "GammaContinuumEntry", "A continuum: its production on its own incident grid, and its spectra. The "
    "production is the stored table, times the cross section of a row of kGammaGroups unless group is "
    "kNoGroup; both are 0 outside their grids.", (
        _offset("grid", "the incident energies (eV)"),
        _offset("production", "the production cross sections (barns), or the photons per reaction of the "
                "group's reaction, one per incident energy"),
        Field("size", "std::uint32_t", "number of incident energies"),
        Field("group", "std::uint32_t", "row of kGammaGroups whose cross section the table multiplies, or kNoGroup"),
        Field("first_spectrum", "std::uint32_t", "first of its rows of kGammaSpectra"),
        Field("spectrum_count", "std::uint32_t", "number of spectra, by ascending incident energy"),
    ))

GAMMA_SPECTRUM = Struct(
    "GammaSpectrumEntry", "A tabulated photon spectrum of a continuum at one incident energy.", (
        Field("incident", "double", "incident neutron energy (eV)"),
        _offset("energies", "the photon energies (eV)"),
        _offset("density", "the probability densities (per eV), one per photon energy"),
        Field("size", "std::uint32_t", "number of photon energies"),
    ))

DECAY_NUCLIDE = Struct(
    "DecayNuclideEntry",
    "The decay record of a nuclide or isomer (data/decay_index.inc). Its lines are one energies array "
    "and one photons-per-decay array: gamma rays by ascending energy, then X-rays by ascending energy.", (
        Field("name", "std::string_view", "key: \"Cs137\", \"Ba137_m1\""),
        Field("half_life", "double", "s; 0 for a stable nuclide"),
        _offset("energies", "the line energies (eV)"),
        _offset("yields", "the photons per decay of the lines"),
        Field("gamma_count", "std::uint32_t", "number of gamma lines"),
        Field("xray_count", "std::uint32_t", "number of X-ray and annihilation lines"),
        Field("first_mode", "std::uint32_t", "first of its rows of kDecayModes"),
        Field("mode_count", "std::uint32_t", "number of decay modes"),
        Field("flags", "std::uint32_t", "kFlagStable | kFlagPhotonContinuum"),
    ))

DECAY_MODE = Struct("DecayModeEntry", "A decay mode of a nuclide.", (
    Field("label", "std::string_view", "ENSDF-style: \"B-\", \"EC\", \"IT\", \"A\", \"B-N\", \"SF\""),
    Field("daughter_name", "std::string_view", "daughter key; empty for spontaneous fission"),
    Field("daughter", "std::uint32_t", "row of kDecayNuclides of the daughter, or kNoDaughter"),
    Field("branching", "double", "fraction of the decays"),
))

DECAY_NEUTRONS = Struct(
    "DecayNeutronEntry",
    "The spontaneous-fission neutrons of a nuclide, as lines: one per interval of the evaluation's "
    "tabulated spectrum, at its mean energy, weighted by its neutrons per spontaneous fission.", (
        Field("name", "std::string_view", "key: \"Cf252\""),
        Field("nuclide", "std::uint32_t", "its row of kDecayNuclides"),
        Field("nubar", "double", "neutrons per spontaneous fission (the sum of the weights)"),
        _offset("energies", "the line energies (eV), ascending"),
        _offset("yields", "the neutrons per spontaneous fission of the lines"),
        Field("size", "std::uint32_t", "number of lines"),
    ))

NEUTRON_GROUP_STRUCTURE = Struct(
    "NeutronStructureEntry", "The group structure of the multigroup neutron library (data/tables_index.inc).", (
        _offset("bounds", "the group bounds (eV), descending, groups + 1 of them"),
        Field("groups", "std::uint32_t", "number of groups"),
        Field("legendre_order", "std::uint32_t", "highest Legendre moment L of the transfer moments"),
        Field("first_thermal", "std::uint32_t", "first thermal group: upscatter reaches only groups from here on"),
        Field("edge_groups", "std::uint32_t", "number of groups (from the top) with edge rows"),
        Field("edge_near", "std::uint32_t", "destination groups of an edge row, from its own group down"),
        _offset("sigma0", "the background cross sections (barns per atom) of the self-shielding factors, the first "
                "infinite dilution"),
        Field("sigma0_count", "std::uint32_t", "number of background cross sections"),
    ))

NEUTRON_GROUP_NUCLIDE = Struct(
    "NeutronGroupEntry",
    "The multigroup constants of a nuclide. Transfer moments sigma_l(g -> h), barns, are stored by source group g, "
    "then moment l = 0..L, then destination group h over the band [lo, hi) of (g, l).", (
        Field("name", "std::string_view", "nuclide key"),
        _offset("total", "the total cross section of every group (barns)"),
        _offset("correction", "the within-group moment sigma_(L+1)(g -> g) of every group (barns): the extended "
                "transport correction"),
        _offset("bands", "the stored destination groups [lo, hi) of every (g, l), as lo * 256 + hi: groups * (L + 1) "
                "doubles"),
        _offset("transfer", "the stored transfer moments (barns)"),
        Field("transfer_size", "std::uint32_t", "number of stored transfer moments"),
        _offset("edges", "per edge group g: the P_0..P_L moments per collision at g's upper bound into groups "
                "g .. g + edge_near - 1, then the neutrons per such collision: edge_groups * (edge_near * (L + 1) + 1)"),
        _offset("shielding", "per shielded group, per background: the Bondarenko factors of the total and of the "
                "transfer rows"),
        Field("shielding_first", "std::uint32_t", "first shielded group"),
        Field("shielding_groups", "std::uint32_t", "number of shielded groups (0: none)"),
    ))

MASS_ROW = Struct("MassRow", "The atomic mass of a nuclide (data/nuclide_tables.inc).", (
    Field("nuclide", "std::string_view"),
    Field("mass", "double", "atomic mass (u)"),
))

ABUNDANCE_ROW = Struct("AbundanceRow", "A nuclide of an element's natural isotopic composition.", (
    Field("element", "std::string_view"),
    Field("nuclide", "std::string_view"),
    Field("fraction", "double", "atom fraction"),
))

MASS_NUMBER_RANGE = Struct("MassNumberRange", "The mass numbers of an element's nuclides in AME2020.", (
    Field("element", "std::string_view"),
    Field("low", "int", "lowest mass number"),
    Field("high", "int", "highest mass number"),
))

STRUCTS = (TABLE_ENTRY, GAMMA_NUCLIDE, GAMMA_GROUP, GAMMA_LINE, GAMMA_CONTINUUM, GAMMA_SPECTRUM, DECAY_NUCLIDE,
           DECAY_MODE, DECAY_NEUTRONS, NEUTRON_GROUP_STRUCTURE, NEUTRON_GROUP_NUCLIDE, MASS_ROW, ABUNDANCE_ROW,
           MASS_NUMBER_RANGE)


def layout_digest() -> str:
    """Fingerprint of what the C++ side depends on: struct and field names, field types and order,
    and the constants' values (not the comments)."""
    text = [f"{s.name}: " + ", ".join(f"{f.ctype} {f.name}" for f in s.fields) for s in STRUCTS]
    text += [f"{c.ctype} {c.name} = {c.value}" for c in CONSTANTS]
    return hashlib.sha256("\n".join(text).encode()).hexdigest()[:16]


def index_banner(what: str) -> str:
    """The opening comment of a generated index file."""
    return (f"// Generated by tools/datagen: {what}.\n"
            f"// Rows of the structs of {HEADER} (layout {LAYOUT_VERSION}). Do not edit.\n// clang-format off\n\n")


def render_header() -> str:
    digest = layout_digest()
    if digest != LAYOUT_DIGEST:
        raise ValueError(f"the layout of the table indexes changed (digest {digest}, recorded {LAYOUT_DIGEST}): "
                         f"raise LAYOUT_VERSION in tools/datagen/schema.py, record the new digest, and bring "
                         f"the C++ readers that assert the version up to date")
    out = ["// Generated by tools/datagen from tools/datagen/schema.py: the row layouts of the generated",
           "// table indexes. Offsets and sizes count doubles of data/tables.bin. Do not edit.",
           "// clang-format off",
           "#pragma once",
           "",
           "#include <cstdint>",
           "#include <string_view>",
           "",
           f"namespace {NAMESPACE} {{",
           "",
           "//! Version of these layouts: every reader of the indexes asserts the version it was written for.",
           f"inline constexpr int kLayoutVersion = {LAYOUT_VERSION};",
           ""]
    for c in CONSTANTS:
        out += _comment(c.comment, "")
        suffix = "u" if c.ctype.startswith("std::uint") else ""
        out.append(f"inline constexpr {c.ctype} {c.name} = {c.value}{suffix};")
    out.append("")
    for s in STRUCTS:
        out += [s.declaration(), ""]
    out.append(f"}}  // namespace {NAMESPACE}")
    return "\n".join(out) + "\n"
