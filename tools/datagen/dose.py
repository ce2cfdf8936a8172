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


# ---- Response quantities beyond effective dose: air kerma and the ambient dose equivalent

KERMA_FILE = f"{FOLDER}/photons_kerma.txt"  # effective dose per air kerma, Sv/Gy
H10_FOLDER = "icrp74"
AIR_MUEN_FILE = "nist-126/air_muen.tsv"
MEV_TO_PJ = 0.1602176634  # 1 MeV in pJ (exact since the 2019 SI): pGy cm^2 = MeV * cm^2/g * this * 1000
# Air kerma per fluence and E*mu_en/rho must agree this well up to 3 MeV, where kerma and
# collision kerma differ by the radiative fraction g (a few per mille in air up to 3 MeV).
KERMA_CHECK_TOLERANCE = 0.01
KERMA_CHECK_MAX_MEV = 3.0
# The six geometries' quotients E/Phi / (E/K) are one K/Phi up to the tables' rounding.
KERMA_SPREAD_TOLERANCE = 0.01


def read_two_columns(path: Path):
    energies, values = [], []
    for line in path.read_text(encoding="utf-8").splitlines():
        fields = line.split()
        if len(fields) != 2:
            continue
        try:
            energy = float(Decimal(fields[0]) * Decimal(1_000_000))
            value = float(fields[1])
        except (ArithmeticError, ValueError):
            continue
        energies.append(energy)
        values.append(value)
    return np.array(energies), np.array(values)


def air_kerma(inputs: Path):
    """Air kerma free-in-air per fluence (pGy cm^2) on the energies of ICRP 116's E/K table:
    (E/Phi) / (E/K), the mean over the six geometries, checked against E*mu_en/rho of air (NIST)."""
    e_phi_energies, e_phi = read(inputs / FOLDER / "photons.txt")
    e_k_energies, e_k = read(inputs / KERMA_FILE)
    by_energy = {e: k for k, e in enumerate(e_phi_energies)}
    rows = [by_energy[e] for e in e_k_energies]
    quotients = np.array([dict(e_phi)[g][rows] / dict(e_k)[g] for g, _ in e_k])
    mean = quotients.mean(axis=0)
    spread = np.max(np.abs(quotients / mean - 1))
    if spread > KERMA_SPREAD_TOLERANCE:
        raise ValueError(f"air kerma per fluence: the geometries disagree by {spread:.2%}")
    check = kerma_against_muen(inputs, e_k_energies, mean)
    return e_k_energies, mean, spread, check


def kerma_against_muen(inputs: Path, energies, kerma):
    """K/Phi against E*mu_en/rho of air at the energies that both tables give (interpolating
    mu_en/rho near its minimum, as at 70 keV, would test the interpolation instead): the largest
    relative difference up to 3 MeV, and the (MeV, difference) pairs above 3 MeV, where kerma
    exceeds collision kerma by the radiative fraction g and mu_tr/mu_en."""
    table = {}
    for line in (inputs / AIR_MUEN_FILE).read_text(encoding="utf-8").splitlines():
        if line.startswith("#") or not line.strip():
            continue
        e, m = line.split()
        table.setdefault(float(e), float(m))  # at an edge, the value below it
    worst, above = 0.0, []
    for energy, k in zip(energies, kerma):
        mev = energy / 1e6
        match = [e for e in table if abs(e / mev - 1) < 1e-9]
        if not match:
            continue
        deviation = k / (mev * table[match[0]] * MEV_TO_PJ * 1000.0) - 1
        if mev <= KERMA_CHECK_MAX_MEV:
            worst = max(worst, abs(deviation))
        else:
            above.append((mev, deviation))
    if worst > KERMA_CHECK_TOLERANCE:
        raise ValueError(f"air kerma per fluence differs from E*mu_en/rho by {worst:.2%} below 3 MeV")
    return worst, above


def build_responses(inputs: Path):
    """The response tables beyond effective dose, by particle: (name, source, energies, values); and
    the air-kerma checks (the geometries' spread; the largest difference from E*mu_en/rho up to
    3 MeV and the differences above it)."""
    k_energies, kerma, spread, (worst, above) = air_kerma(inputs)
    out = {"photon": [("air_kerma", f"{FOLDER}/photons.txt + {KERMA_FILE}", k_energies, kerma)],
           "neutron": []}
    for particle in ("neutron", "photon"):
        src = f"{H10_FOLDER}/{particle}s_H10.txt"
        energies, values = read_two_columns(inputs / src)
        out[particle].append(("H*(10)", src, energies, values))
    return out, (spread, worst, above)
