"""Element symbols, atomic masses and natural isotopic compositions.

Sources:
  * atomic masses: AME2020 (Wang et al., Chinese Phys. C 45 (2021) 030003), file ``mass_1.mas20.txt``;
    the "ATOMIC MASS" column in micro-u is converted to u and rounded to six decimals
    (round half to even on the exact decimal value).
  * natural abundances: NIST "Atomic Weights and Isotopic Compositions" (IUPAC representative
    compositions), atom fractions; protactinium is left out (its only entry, Pa231, is not a
    natural-abundance nuclide of the module's table).
"""

from __future__ import annotations

import re
from decimal import ROUND_HALF_EVEN, Decimal
from pathlib import Path

from schema import ABUNDANCE_ROW, MASS_NUMBER_RANGE, MASS_ROW, index_banner

ELEMENT_SYMBOLS = (
    "",
    "H", "He", "Li", "Be", "B", "C", "N", "O", "F", "Ne",
    "Na", "Mg", "Al", "Si", "P", "S", "Cl", "Ar", "K", "Ca",
    "Sc", "Ti", "V", "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn",
    "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y", "Zr",
    "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn",
    "Sb", "Te", "I", "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd",
    "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb",
    "Lu", "Hf", "Ta", "W", "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th",
    "Pa", "U", "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm",
    "Md", "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds",
    "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og",
)
Z_OF = {s: z for z, s in enumerate(ELEMENT_SYMBOLS) if s}

# Nuclides with an atomic mass but no natural abundance: fission and activation products and the
# actinides a shielding composition may name.
EXTRA_MASS_NUCLIDES = (
    "H3", "Tc99", "Pm147", "Th230", "Pa231", "Pa233", "U233", "U236", "Np237", "Pu238", "Pu239",
    "Pu240", "Pu241", "Pu242", "Am241", "Am243", "Cm244", "Cm245", "Cm246",
)
EXCLUDED_ABUNDANCE_ELEMENTS = ("Pa",)

AME_FILE = "ame2020/mass_1.mas20.txt"
ABUNDANCE_FILE = "nist-awic/natural_abundance.tsv"

_NUCLIDE = re.compile(r"^([A-Z][a-z]?)([1-9][0-9]*)$")


def split_nuclide(name: str) -> tuple[str, int]:
    m = _NUCLIDE.match(name)
    if not m or m.group(1) not in Z_OF:
        raise ValueError(f"not a nuclide name: {name!r}")
    return m.group(1), int(m.group(2))


def read_ame(path: Path) -> dict[str, Decimal]:
    """All nuclides of the AME table: name -> atomic mass in u (exact decimal, unrounded).

    Fixed columns (Fortran format a1,i3,i5,i5,i5,1x,a3,...,1x,i3,1x,f13.6,f12.6): Z in 10-14,
    A in 15-19, the element in 21-23, the atomic mass as an integer part in u (107-109) and the
    micro-u remainder (111-123). A "#" in place of the decimal point marks an estimated value.
    """
    masses: dict[str, Decimal] = {}
    for line in path.read_text(encoding="ascii").splitlines():
        if len(line) < 123:
            continue
        try:
            z = int(line[9:14])
            a = int(line[14:19])
            whole = int(line[106:109])
        except ValueError:
            continue
        symbol = line[20:23].strip()
        if z == 0 or symbol != ELEMENT_SYMBOLS[z]:
            continue
        micro = Decimal(line[110:123].strip().replace("#", "."))
        masses[f"{symbol}{a}"] = Decimal(whole) + micro / Decimal(1_000_000)
    return masses


def read_abundances(path: Path) -> list[tuple[str, list[tuple[str, float]]]]:
    """Natural abundances grouped by element, elements by Z, nuclides by mass number."""
    by_element: dict[str, list[tuple[int, str, float]]] = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, fraction = line.split("\t")
        symbol, a = split_nuclide(name)
        by_element.setdefault(symbol, []).append((a, name, float(fraction)))
    table = []
    for symbol in sorted(by_element, key=Z_OF.__getitem__):
        if symbol in EXCLUDED_ABUNDANCE_ELEMENTS:
            continue
        rows = sorted(by_element[symbol])
        total = sum(f for _, _, f in rows)
        if abs(total - 1.0) > 1e-6:
            raise ValueError(f"abundances of {symbol} sum to {total}")
        table.append((symbol, [(name, f) for _, name, f in rows]))
    return table


def build(inputs: Path):
    """Return (atomic-mass rows, abundance rows) as the module stores them."""
    ame = read_ame(inputs / AME_FILE)
    abundances = read_abundances(inputs / ABUNDANCE_FILE)
    names = {name for _, rows in abundances for name, _ in rows} | set(EXTRA_MASS_NUCLIDES)
    ordered = sorted(names, key=lambda n: (Z_OF[split_nuclide(n)[0]], split_nuclide(n)[1]))
    masses = []
    for name in ordered:
        if name not in ame:
            raise ValueError(f"{name} has no AME2020 mass")
        value = ame[name].quantize(Decimal("0.000001"), rounding=ROUND_HALF_EVEN)
        masses.append((name, float(value)))
    if len(masses) != 306 or len(abundances) != 83:
        raise ValueError(f"expected 306 masses and 83 elements, got {len(masses)} and {len(abundances)}")
    return masses, abundances


def mass_number_ranges(inputs: Path) -> list[tuple[str, int, int]]:
    """(symbol, lowest A, highest A) of every element of the AME2020 table, by Z.

    The table's nuclides of one element form an unbroken run of mass numbers (checked here), so the
    two ends say which isotopes AME2020 knows; the module uses them to tell a radionuclide name such
    as "Co60" (a known isotope without data in the module) from a chemical formula such as "C60".
    """
    by_element: dict[str, list[int]] = {}
    for name in read_ame(inputs / AME_FILE):
        symbol, a = split_nuclide(name)
        by_element.setdefault(symbol, []).append(a)
    ranges = []
    for symbol in sorted(by_element, key=Z_OF.__getitem__):
        numbers = sorted(by_element[symbol])
        if numbers != list(range(numbers[0], numbers[-1] + 1)):
            raise ValueError(f"AME2020 mass numbers of {symbol} are not one unbroken run")
        ranges.append((symbol, numbers[0], numbers[-1]))
    return ranges


def render(masses, abundances, ranges=()) -> str:
    """C++ initialisers included by src/nuclide_data.cpp."""
    out = [index_banner("atomic masses (AME2020) and natural isotopic compositions (NIST)")
           + "inline constexpr std::string_view kElementSymbolList[] = {"]
    for i in range(0, len(ELEMENT_SYMBOLS), 10):
        out.append("    " + " ".join(f'"{s}",' for s in ELEMENT_SYMBOLS[i:i + 10]))
    out.append("};")
    out.append("")
    out.append(MASS_ROW.array("kAtomicMassRows", [MASS_ROW.row(nuclide=name, mass=value) for name, value in masses]))
    out.append(ABUNDANCE_ROW.array("kAbundanceRows", [ABUNDANCE_ROW.row(element=symbol, nuclide=name, fraction=f)
                                                      for symbol, rows in abundances for name, f in rows]))
    out.append(MASS_NUMBER_RANGE.array("kMassNumberRanges", [MASS_NUMBER_RANGE.row(element=symbol, low=low, high=high)
                                                             for symbol, low, high in ranges]))
    return "\n".join(out)
