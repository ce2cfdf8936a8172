"""Mean cosine of elastic scattering in the centre-of-mass frame, per incident energy.

From ENDF-6 MF4/MT2 (Legendre coefficients, tabulated distributions or both) and from the
tabulated elastic angular distributions of OpenMC HDF5 files. The mean cosine of a Legendre
expansion f(mu) = sum (2l+1)/2 a_l P_l(mu) is a_1; the mean of a tabulated distribution is its
exact first moment under the table's interpolation law, divided by its integral. Distributions
given in the laboratory frame are converted by integrating the centre-of-mass cosine of elastic
two-body kinematics over the laboratory distribution.
"""

from __future__ import annotations

import numpy as np
from numpy.polynomial import legendre

# Gauss-Legendre nodes for the frame conversion integrals.
_NODES, _WEIGHTS = legendre.leggauss(64)


def cm_cosine(mu_lab: np.ndarray, awr: float) -> np.ndarray:
    """Centre-of-mass cosine of elastic scattering off a target of mass ratio awr (> 1)."""
    return (mu_lab * np.sqrt(awr * awr - 1.0 + mu_lab * mu_lab) + mu_lab * mu_lab - 1.0) / awr


def legendre_mean(coefficients: np.ndarray, lab: bool, awr: float) -> float:
    a1 = coefficients[0] if len(coefficients) else 0.0
    if not lab or awr <= 1.0:
        return float(a1)
    c = np.concatenate(([1.0], coefficients))
    pdf = legendre.legval(_NODES, c * (2 * np.arange(len(c)) + 1) / 2.0)
    return float(np.sum(_WEIGHTS * pdf * cm_cosine(_NODES, awr)) / np.sum(_WEIGHTS * pdf))


def tabulated_mean(mu: np.ndarray, pdf: np.ndarray, laws: list[int], lab: bool, awr: float) -> float:
    """First moment of a piecewise (histogram or linear) distribution; laws[i] is the law of
    the interval [mu_i, mu_i+1]."""
    moment = 0.0
    norm = 0.0
    convert = lab and awr > 1.0
    for i in range(len(mu) - 1):
        m0, m1, f0, f1 = mu[i], mu[i + 1], pdf[i], pdf[i + 1]
        h = m1 - m0
        if h <= 0:
            continue
        if convert:
            x = m0 + (m1 - m0) * (_NODES + 1) / 2
            w = _WEIGHTS * h / 2
            f = np.full_like(x, f0) if laws[i] == 1 else f0 + (f1 - f0) * (x - m0) / h
            moment += float(np.sum(w * f * cm_cosine(x, awr)))
            norm += float(np.sum(w * f))
        elif laws[i] == 1:
            moment += f0 * (m1 * m1 - m0 * m0) / 2
            norm += f0 * h
        else:
            moment += h * (f0 * (2 * m0 + m1) + f1 * (m0 + 2 * m1)) / 6
            norm += h * (f0 + f1) / 2
    return moment / norm if norm > 0 else 0.0


def endf_elastic_mean_cosine(evaluation) -> tuple[np.ndarray, np.ndarray] | None:
    """(energies, mean CM cosines) from MF4/MT2, energies in the order given (a repeated energy
    where a Legendre block hands over to a tabulated one is kept)."""
    found = endf_elastic_mean_cosine_table(evaluation)
    return None if found is None else (found.x, found.y)


def endf_elastic_mean_cosine_table(evaluation):
    """The mean CM cosine of MF4/MT2 as a function of incident energy, interpolated between its
    energies by the laws of the section's TAB2 records (an endf.Tab1); None when the section is
    absent or isotropic everywhere."""
    from endf import Tab1

    if not evaluation.has(4, 2):
        return None
    sec = evaluation.section(4, 2)
    _, awr, lvt, ltt, _, _ = sec.cont()
    if lvt == 1:  # ENDF-5 style: the second record is a LIST holding a transformation matrix
        (_, _, li, lct, _), _ = sec.list_record()
    else:
        _, awr2, li, lct, nk, nm = sec.cont()
        awr = awr2 or awr
    lab = lct == 1
    energies: list[float] = []
    means: list[float] = []
    nbt_all: list[int] = []
    law_all: list[int] = []
    if ltt == 0 or li == 1:
        return None  # isotropic everywhere: no energies of its own
    if ltt in (1, 3):
        _, ne, nbt, law = sec.tab2()
        nbt_all += [len(energies) + b for b in nbt]
        law_all += law
        for _ in range(ne):
            (_, e, _, _, _), coefficients = sec.list_record()
            energies.append(e)
            means.append(legendre_mean(coefficients, lab, awr))
    if ltt in (2, 3):
        _, ne, nbt, law = sec.tab2()
        if energies:  # the hand-over interval (a step at a repeated energy)
            nbt_all.append(len(energies) + 1)
            law_all.append(2)
        nbt_all += [len(energies) + b for b in nbt]
        law_all += law
        for _ in range(ne):
            (_, e, _, _), tab = sec.tab1()
            laws = [tab.law_of_interval(i) for i in range(len(tab.x) - 1)]
            energies.append(e)
            means.append(tabulated_mean(tab.x, tab.y, laws, lab, awr))
    return Tab1(np.array(energies), np.array(means), nbt_all, law_all)


def hdf5_angle_tables(reaction):
    """(incident energies, [(mu, pdf, law)], laboratory frame?) of the tabulated angle distribution of
    an OpenMC HDF5 reaction group's first product, or None without one."""
    try:
        angle = reaction["product_0/distribution_0/angle"]
    except KeyError:
        return None
    energies = np.array([float(f"{e:.12g}") for e in angle["energy"][()]])  # MeV -> eV noise
    mu_ds = angle["mu"]
    data = mu_ds[()]
    offsets = list(mu_ds.attrs["offsets"]) + [data.shape[1]]
    laws = mu_ds.attrs["interpolation"]
    lab = int(reaction.attrs.get("center_of_mass", 1)) == 0
    tables = []
    for k in range(len(energies)):
        lo, hi = int(offsets[k]), int(offsets[k + 1])
        tables.append((data[0, lo:hi], data[1, lo:hi], int(laws[k])))
    return np.asarray(energies, dtype=float), tables, lab


def hdf5_elastic_mean_cosine(reaction, awr: float) -> tuple[np.ndarray, np.ndarray] | None:
    """(energies, mean CM cosines) from the tabulated elastic angle distribution of an OpenMC
    HDF5 reaction group."""
    found = hdf5_angle_tables(reaction)
    if found is None:
        return None
    energies, tables, lab = found
    means = [tabulated_mean(mu, pdf, [law] * len(mu), lab, awr) for mu, pdf, law in tables]
    return energies, np.array(means)
