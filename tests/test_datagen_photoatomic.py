"""The photo-atomic generator: the relaxation cascade on a small made-up atom (vacancies passed on
linearly, an Auger transition leaving two, subshells taken from the most bound outward whatever
their order in the file, line energies from the binding energies, the cuts leaving yields as they are), and on
the ENDF/B-VIII.1 files, when they are on this machine: lead's K-shell fluorescence against the
published yield, the scattering functions' limits, the subshells listed for lead, and the thinned
subshell cross sections against every point of the file and against the total photoelectric cross
section of EPDL97."""

from __future__ import annotations

import lzma
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "datagen"))

import photoatomic  # noqa: E402
from endf import Evaluation  # noqa: E402
from nuclides import Z_OF  # noqa: E402

INPUTS = Path(__file__).resolve().parents[2] / "shared" / "nuclear-data"
needs_inputs = pytest.mark.skipif(not (INPUTS / photoatomic.FOLDER).is_dir(),
                                  reason="ENDF/B-VIII.1 photo-atomic files not present")


def made_up_atom():
    """K (binding 9000 eV), L1 (2000), L3 (1500), M (100), listed out of order. K: a line to L3
    (0.6) or Auger to L1 + L3 (0.4); L1: a line to M (0.2) or Coster-Kronig to L3 + M (0.8); L3: a
    line to M (0.1) or Auger to M + M (0.9). The transition energies in the rows are not the
    binding-energy differences, which give the line energies."""
    rows = lambda *t: np.array(t, dtype=float)  # noqa: E731
    return photoatomic.Relaxation(
        {8: 100.0, 4: 1500.0, 1: 9000.0, 2: 2000.0},
        {4: rows((8, 0, 1500.0, 0.1), (8, 8, 1400.0, 0.9)),
         2: rows((8, 0, 1500.0, 0.2), (4, 8, 400.0, 0.8)),
         1: rows((4, 0, 7500.0, 0.6), (2, 4, 5000.0, 0.4))})


def test_cascade_passes_vacancies_outward():
    atom = made_up_atom()
    _, _, electrons, left = atom.cascade(1)
    # L1 gets 0.4 vacancies, L3 0.6 + 0.4 + 0.4 * 0.8 = 1.32, M what L1 and L3 pass on
    l1, l3 = 0.4, 1.32
    energies, yields = atom.lines(1)
    assert energies.tolist() == [1400.0, 1900.0, 7500.0]
    assert yields == pytest.approx([0.1 * l3, 0.2 * l1, 0.6])
    assert electrons == pytest.approx(0.4 + 0.8 * l1 + 0.9 * l3)
    assert left == pytest.approx({8: 0.2 * l1 + 0.8 * l1 + 0.1 * l3 + 2 * 0.9 * l3})
    assert sum(left.values()) == pytest.approx(1 + electrons)  # each electron leaves a vacancy more


def test_cuts_leave_the_kept_yields_as_they_are():
    energies = np.array([900.0, 1000.0, 2000.0, 5000.0])
    yields = np.array([0.5, 2e-4, 5e-5, 0.3])
    e, y, dropped = photoatomic.fluorescence_table(energies, yields)
    assert e.tolist() == [1000.0, 5000.0] and y.tolist() == [2e-4, 0.3]
    assert dropped == pytest.approx(2000.0 * 5e-5 / (1000.0 * 2e-4 + 2000.0 * 5e-5 + 5000.0 * 0.3))


@pytest.fixture(scope="module")
def lead():
    return photoatomic.build_element(INPUTS, Z_OF["Pb"])


@needs_inputs
def test_lead_k_shell_fluorescence(lead):
    lines = dict((name, (x, y)) for name, x, y in lead["fluorescence_lines"])
    energy, yields = lines["Pb K"]
    k_lines = energy > 15_861.0  # above the L1 binding energy: the lines that fill the K vacancy
    assert yields[k_lines].sum() == pytest.approx(0.963, rel=0.02)  # Krause (1979), omega_K
    # the two strongest lines are K-L3 (K alpha1) and K-L2 (K alpha2): 74.9694 and 72.8042 keV
    # (Deslattes et al., Rev. Mod. Phys. 75 (2003) 35)
    strongest = energy[np.argsort(yields)[::-1][:2]]
    assert strongest == pytest.approx([74_969.4, 72_804.2], rel=2e-5)
    assert yields.sum() > yields[k_lines].sum()  # the L and M lines of the cascade are counted too


@needs_inputs
@pytest.mark.parametrize("symbol", ["H", "Fe", "Pb", "Fm"])
def test_scattering_functions_reach_z(symbol):
    out = photoatomic.build_element(INPUTS, Z_OF[symbol])
    (_, x_f, form), = out["coherent_form_factor"]
    (_, x_s, s), = out["incoherent_scattering_function"]
    z = Z_OF[symbol]
    assert x_f[0] == 0.0 and form[0] == pytest.approx(z, rel=1e-9) and np.all(form <= z * (1 + 1e-9))
    assert x_s[0] == 0.0 and s[0] == 0.0 and s[-1] == pytest.approx(z, rel=1e-6)


@needs_inputs
def test_lead_subshells_from_the_threshold_within_the_bound(lead):
    names = [name for name, _, _ in lead["subshell_photoelectric"]]
    assert names == [f"Pb {s}" for s in ("K", "L1", "L2", "L3", "M1", "M2", "M3", "M4", "M5")]
    photo = Evaluation.read(INPUTS / photoatomic.sources("Pb")[0], {23})
    binding = {"Pb K": 88_011.0, "Pb L3": 13_041.0, "Pb M5": 2_490.0}
    for (name, x, y), mt in zip(lead["subshell_photoelectric"], range(534, 543)):
        raw = photoatomic._tab1(photo, 23, mt)
        assert x[0] == raw.x[0] and y[0] == raw.y[1] > 0 and x[-1] == raw.x[-1]
        assert x[0] == binding.get(name, x[0])
        i = np.clip(np.searchsorted(x, raw.x[1:], side="right") - 1, 0, len(x) - 2)
        t = np.log(raw.x[1:] / x[i]) / np.log(x[i + 1] / x[i])
        loglog = y[i] * (y[i + 1] / y[i]) ** t
        assert np.max(np.abs(loglog / raw.y[1:] - 1)) <= photoatomic.TOLERANCE * (1 + 1e-9)
        assert len(x) < len(raw.x) / 3


@needs_inputs
@pytest.mark.skipif(not (INPUTS / "endfb-viii.0-photoatomic").is_dir(), reason="EPDL97 table not present")
def test_lead_subshells_add_up_to_the_photoelectric_cross_section(lead):
    """Sum of the listed subshells against EPDL97's total photoelectric cross section (the
    VIII.1 files here carry no MT522), away from edges: never above it, and above 100 keV, where
    the K and L shells take almost all, nearly all of it."""
    rows = [line.split() for line in lzma.open(INPUTS / "endfb-viii.0-photoatomic" / "Pb.txt.xz", "rt")
            if line.strip() and not line.startswith("#")]
    data = np.array(rows, dtype=float)
    data = data[data[:, 3] > 0]
    energies = np.array([5e3, 2e4, 6e4, 1.2e5, 1e6, 1e8])
    total = np.exp(np.interp(np.log(energies), np.log(data[:, 0]), np.log(data[:, 3])))
    listed = np.zeros(len(energies))
    for _, x, y in lead["subshell_photoelectric"]:
        inside = energies >= x[0]
        listed[inside] += np.exp(np.interp(np.log(energies[inside]), np.log(x), np.log(y)))
    assert np.all(listed <= 1.01 * total)
    assert np.all(listed[energies > 1e5] >= 0.98 * total[energies > 1e5])
