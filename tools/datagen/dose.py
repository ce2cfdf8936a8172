"""Fluence-to-effective-dose conversion coefficients of ICRP Publication 116 (pSv cm^2).

Energies are converted from MeV to eV exactly in decimal before they become doubles.
"""

from __future__ import annotations

from decimal import Decimal
from pathlib import Path

import numpy as np

FOLDER = "icrp116"
COLUMNS = ("AP", "PA", "LLAT", "RLAT", "ROT", "ISO")


def read(path: Path):
    energies, rows = [], []
    for line in path.read_text(encoding="utf-8").splitlines():
        fields = line.split()
        if len(fields) != 7:
            continue
        try:
            values = [float(v) for v in fields[1:]]
            energy = float(Decimal(fields[0]) * Decimal(1_000_000))
        except ArithmeticError:
            continue
        except ValueError:
            continue
        energies.append(energy)
        rows.append(values)
    data = np.array(rows)
    tables = {name: data[:, k] for k, name in enumerate(COLUMNS)}
    # stored in byte order of the geometry names
    return np.array(energies), [(name, tables[name]) for name in sorted(COLUMNS, key=str.encode)]


def build(inputs: Path):
    return {particle: (f"{FOLDER}/{particle}s.txt",) + read(inputs / FOLDER / f"{particle}s.txt")
            for particle in ("neutron", "photon")}
