"""A small reader for the ENDF-6 records the generator needs (ENDF-102 formats manual, chapter 0).

Reads a whole evaluation into sections keyed by (MF, MT) and parses CONT, LIST, TAB1 and TAB2
records from them. Floats are read in every spelling found in evaluations: "1.001000+3",
"-1.16740-14", "2.32029+ 2" (ENDF/B-IV), "1.0E-5" and plain integers.
"""

from __future__ import annotations

import lzma
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np


def parse_float(field: str) -> float:
    s = field.strip().replace(" ", "")
    if not s:
        return 0.0
    if "e" in s or "E" in s:
        return float(s)
    # exponent sign without "E": the last sign that is not the leading one
    for i in range(len(s) - 1, 0, -1):
        if s[i] in "+-":
            return float(s[:i] + "e" + s[i:])
    return float(s)


def parse_int(field: str) -> int:
    s = field.strip()
    return int(s) if s else 0


class Section:
    """The lines of one (MF, MT) section with a cursor over its records."""

    def __init__(self, lines: list[str]):
        self.lines = lines
        self.pos = 0

    def _line(self) -> str:
        line = self.lines[self.pos]
        self.pos += 1
        return line

    def cont(self):
        line = self._line()
        return (parse_float(line[0:11]), parse_float(line[11:22]), parse_int(line[22:33]),
                parse_int(line[33:44]), parse_int(line[44:55]), parse_int(line[55:66]))

    def _values(self, n: int) -> list[str]:
        fields = []
        while len(fields) < n:
            line = self._line()
            for k in range(6):
                if len(fields) < n:
                    fields.append(line[11 * k:11 * k + 11])
        return fields

    def list_record(self):
        c1, c2, l1, l2, npl, n2 = self.cont()
        return (c1, c2, l1, l2, n2), np.array([parse_float(f) for f in self._values(npl)])

    def _interpolation(self, nr: int):
        fields = self._values(2 * nr)
        nbt = [parse_int(f) for f in fields[0::2]]
        law = [parse_int(f) for f in fields[1::2]]
        return nbt, law

    def tab1(self):
        c1, c2, l1, l2, nr, np_ = self.cont()
        nbt, law = self._interpolation(nr)
        fields = self._values(2 * np_)
        x = np.array([parse_float(f) for f in fields[0::2]])
        y = np.array([parse_float(f) for f in fields[1::2]])
        return (c1, c2, l1, l2), Tab1(x, y, nbt, law)

    def tab2(self):
        c1, c2, l1, l2, nr, nz = self.cont()
        nbt, law = self._interpolation(nr)
        return (c1, c2, l1, l2), nz, nbt, law


# How far below a step the point that ends its lower side lies (relative): far enough that the
# logarithms of the two energies differ (neighbouring doubles have equal logarithms, which would
# leave log-log interpolation between them undefined), close enough to be the step.
STEP_BELOW = 1e-9


def just_below(energy: float) -> float:
    return energy * (1.0 - STEP_BELOW)


def laws_of_intervals(count: int, nbt: list[int], law: list[int]) -> list[int]:
    """The interpolation law of each of the count - 1 intervals of a record's ranges (NBT, INT)."""
    out = []
    for i in range(count - 1):
        chosen = law[-1] if law else 2
        for bound, code in zip(nbt, law):
            if i + 1 < bound:
                chosen = code
                break
        out.append(chosen)
    return out


@dataclass
class Tab1:
    """A tabulated function y(x) with ENDF interpolation ranges (laws 1-5)."""

    x: np.ndarray
    y: np.ndarray
    nbt: list[int]
    law: list[int]

    def law_of_interval(self, i: int) -> int:
        """Interpolation law of the interval between points i and i+1 (0-based)."""
        for bound, law in zip(self.nbt, self.law):
            if i + 1 < bound:
                return law
        return self.law[-1] if self.law else 2

    def points_below_steps(self) -> np.ndarray:
        """The energy just below every step of the table: the upper end of each histogram interval
        whose value changes there, and each repeated energy (a discontinuity). A table resampled
        with these points keeps the lower value up to the step under linear or log-log
        interpolation."""
        x, y = self.x, self.y
        return np.array([just_below(x[i + 1]) for i in range(len(x) - 1)
                         if y[i + 1] != y[i] and (x[i + 1] == x[i] or self.law_of_interval(i) == 1)])

    def __call__(self, energies) -> np.ndarray:
        """Values at the given points; 0 outside the table. At a repeated x the value above the
        step is taken."""
        e = np.atleast_1d(np.asarray(energies, dtype=float))
        x, y = self.x, self.y
        n = len(x)
        out = np.zeros(len(e))
        if n == 0:
            return out
        inside = (e >= x[0]) & (e <= x[-1])
        i = np.clip(np.searchsorted(x, e, side="right") - 1, 0, max(n - 2, 0))
        if n == 1:
            out[inside] = y[0]
            return out
        x0, x1, y0, y1 = x[i], x[i + 1], y[i], y[i + 1]
        laws = self._laws()[i]
        with np.errstate(divide="ignore", invalid="ignore"):
            h = x1 - x0
            t = np.where(h > 0, (e - x0) / np.where(h > 0, h, 1.0), 1.0)
            lin = y0 + (y1 - y0) * t
            value = lin
            hist = np.where(e < x1, y0, y1)
            value = np.where(laws == 1, hist, value)
            ok_x = (x0 > 0) & (e > 0) & (x1 > 0)
            ok_y = (y0 > 0) & (y1 > 0)
            tl = np.log(np.where(ok_x, e / np.where(ok_x, x0, 1), 1)) / np.log(np.where(ok_x & (x1 != x0), x1 / np.where(ok_x, x0, 1), 2))
            linlog = y0 + (y1 - y0) * tl
            loglin = y0 * np.exp(np.log(np.where(ok_y, y1 / np.where(ok_y, y0, 1), 1)) * t)
            loglog = y0 * np.exp(np.log(np.where(ok_y, y1 / np.where(ok_y, y0, 1), 1)) * tl)
            value = np.where((laws == 3) & ok_x, linlog, value)
            value = np.where((laws == 4) & ok_y, loglin, value)
            value = np.where((laws == 5) & ok_x & ok_y, loglog, value)
            value = np.where(h > 0, value, y1)
        # the last point itself
        value = np.where(e == x[-1], y[-1], value)
        out[inside] = value[inside]
        return out

    def _laws(self) -> np.ndarray:
        """Interpolation law of every interval."""
        if not hasattr(self, "_law_cache"):
            laws = np.full(max(len(self.x) - 1, 1), 2, dtype=int)
            start = 0
            for bound, law in zip(self.nbt, self.law):
                laws[start:bound - 1] = law
                start = bound - 1
            self._law_cache = laws
        return self._law_cache


def interpolate(law: int, x0, x1, y0, y1, x) -> float:
    if x1 == x0 or law == 1:
        return y0 if x < x1 else y1
    if law == 3 and x0 > 0 and x > 0:
        return y0 + (y1 - y0) * math.log(x / x0) / math.log(x1 / x0)
    if law == 4 and y0 > 0 and y1 > 0:
        return y0 * math.exp(math.log(y1 / y0) * (x - x0) / (x1 - x0))
    if law == 5 and x0 > 0 and x > 0 and y0 > 0 and y1 > 0:
        return y0 * math.exp(math.log(y1 / y0) * math.log(x / x0) / math.log(x1 / x0))
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0)


class Evaluation:
    """One ENDF-6 evaluation as (MF, MT) -> section lines."""

    def __init__(self, sections: dict[tuple[int, int], list[str]]):
        self.sections = sections

    @classmethod
    def read(cls, path: Path, wanted_mf: set[int] | None = None) -> "Evaluation":
        opener = lzma.open if path.suffix == ".xz" else open
        sections: dict[tuple[int, int], list[str]] = {}
        with opener(path, "rt", encoding="ascii", errors="replace") as f:
            for line in f:
                if len(line) < 75:
                    continue
                try:
                    mf = int(line[70:72])
                    mt = int(line[72:75])
                except ValueError:
                    continue
                if mf == 0 or mt == 0:
                    continue
                if wanted_mf is not None and mf not in wanted_mf:
                    continue
                sections.setdefault((mf, mt), []).append(line)
        return cls(sections)

    def has(self, mf: int, mt: int) -> bool:
        return (mf, mt) in self.sections

    def section(self, mf: int, mt: int) -> Section:
        return Section(self.sections[(mf, mt)])

    def mts(self, mf: int) -> list[int]:
        return sorted(mt for (f, mt) in self.sections if f == mf)

    def q_value(self, mt: int) -> float:
        """QI of reaction MT (eV), from the head of its MF3 cross section."""
        sec = self.section(3, mt)
        sec.cont()
        (_, qi, _, _), _ = sec.tab1()
        return qi

    def cross_section(self, mt: int) -> Tab1:
        """MF3 cross section of reaction MT, in barns."""
        sec = self.section(3, mt)
        sec.cont()  # ZA, AWR
        _, tab = sec.tab1()
        return tab
