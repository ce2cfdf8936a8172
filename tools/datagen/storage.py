"""One binary blob of little-endian float64 arrays (equal arrays stored once) and the C++ index
that names them."""

from __future__ import annotations

import numpy as np

from schema import TABLE_ENTRY

# Significant bits kept of a stored value (cross sections, production, spectra): float32's 24, a
# relative rounding of at most 6e-8, finer than the 7 decimal digits of ENDF-6 numbers. The
# exponent keeps float64's range. The low 29 bits of every such significand are zero, which the
# wheel's deflate stores for almost nothing; energies are stored exactly.
VALUE_BITS = 24


def round_values(values) -> np.ndarray:
    """Values rounded to VALUE_BITS significant bits (half to even), zeros and signs kept."""
    mantissa, exponent = np.frexp(np.asarray(values, dtype=np.float64))
    return np.ldexp(np.round(mantissa * 2.0**VALUE_BITS) / 2.0**VALUE_BITS, exponent)


class Blob:
    def __init__(self):
        self._parts: list[bytes] = []
        self._offsets: dict[bytes, int] = {}
        self._size = 0  # in doubles

    def add(self, values) -> int:
        """Offset (in doubles) of the array, appending it unless an equal one is stored."""
        data = np.ascontiguousarray(values, dtype="<f8").tobytes()
        offset = self._offsets.get(data)
        if offset is None:
            offset = self._size
            self._offsets[data] = offset
            self._parts.append(data)
            self._size += len(data) // 8
        return offset

    def table_array(self, name: str, tables) -> str:
        """C++ initialiser of a table list (TableEntry rows): (name, energies, values) in byte order
        of the names."""
        rows = []
        for key, energies, values in sorted(tables, key=lambda t: t[0].encode()):
            if len(energies) != len(values) or len(energies) < 2:
                raise ValueError(f"{name}/{key}: bad table shape")
            e, v = self.add(energies), self.add(values)
            rows.append(TABLE_ENTRY.row(name=key, energies=e, values=v, size=len(energies)))
        return TABLE_ENTRY.array(name, rows)

    def data(self) -> bytes:
        return b"".join(self._parts)
