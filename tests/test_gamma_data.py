"""The gamma-emission reader of the data generator, on the evaluations it reads (skipped where
the raw nuclear data are not present, as on a user's machine)."""

import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
INPUTS = REPO.parent / "shared" / "nuclear-data"
pytestmark = pytest.mark.skipif(not INPUTS.is_dir(), reason="raw nuclear data not present")


@pytest.fixture(scope="module")
def gamma():
    pytest.importorskip("h5py")
    sys.path.insert(0, str(REPO / "tools" / "datagen"))
    import gamma as module

    return module


def test_one_line_hdf5_spectrum_gives_one_photon(gamma):
    # Pb208 (n,n'1) leaves the 2.6145 MeV level, which decays by one photon to the ground state:
    # the tabulated spectrum of that reaction is one discrete point whose CDF step is 1.
    record = gamma.from_hdf5(INPUTS / "other-evaluations/endfb-vii.1-h5/Pb208.h5.xz", "Pb208")
    tables = [y[1] for e, y in zip(record.line_energies, record.line_yields)
              if abs(e - 2.6145e6) < 1e3 and y is not None]
    assert any(min(t) == pytest.approx(1.0, rel=1e-9) and max(t) == pytest.approx(1.0, rel=1e-9)
               for t in tables)


def test_capture_continuum_follows_the_reaction_grid(gamma):
    # Fe56's capture continuum is the MF12 yield times the capture cross section, a group on the
    # capture grid (resonances included), not on the yield's own 26 energies.
    record = gamma.from_endf(INPUTS / "other-evaluations/endfb-vii.1/n-026_Fe_056.endf.xz", "Fe56")
    assert len(record.continua) == 1
    assert record.continua[0].group == ("MF3", 102)
    assert len(record.group_grids[record.group_of[("MF3", 102)]]) > 1000


@pytest.mark.parametrize("key, path, spectra_stated", [
    ("H1", "n-001_H_001.endf.xz", True),  # capture given in MF6 (LAW 2)
    ("B10", "n-005_B_010.endf.xz", False),  # MF13 photons without MF15 spectra
    ("B11", "n-005_B_011.endf.xz", False),
    ("N14", "n-007_N_014.endf.xz", False),
    ("Na23", "n-011_Na_023.endf.xz", True),  # histogram laws: yields and MF15 between incident energies
    ("Bi209", "n-083_Bi_209.endf.xz", True),  # MF15 tabulated from 3 MeV, MF13 from 0.9 MeV
    ("F19", "n-009_F_019.endf.xz", True),  # MF6 continua under corresponding-point laws
])
def test_records_match_the_evaluation_read_again(gamma, key, path, spectra_stated):
    import gamma_check

    path = INPUTS / "endfb-viii.1-neutron" / path
    outcome = gamma_check.compare(gamma.from_endf(path, key), gamma_check.read_totals(path, gamma.mf6_path(path), key))
    assert outcome.passes(), outcome
    assert (outcome.energy_deviation is not None) == spectra_stated


def test_hydrogen_capture_photon(gamma):
    # one photon per capture (MT102) at 2.2233 MeV (Q = 2.224648 MeV less the deuteron recoil)
    record = gamma.from_endf(INPUTS / "endfb-viii.1-neutron/n-001_H_001.endf.xz", "H1")
    assert record.mf6 and list(record.line_energies) == pytest.approx([2.22333e6], abs=10.0)
    assert record.line_recoils[0] == pytest.approx(0.498, abs=0.002)  # A/(A+1) less the recoil


@pytest.mark.parametrize("lumped, mf6, refused", [
    ((13, 4), {51}, True), ((13, 4), {5}, True), ((13, 4), {16, 102}, False),
    ((12, 3), {102}, True), ((12, 3), {2}, False),
])
def test_mf6_photons_under_a_lumped_section_are_refused(gamma, lumped, mf6, refused):
    from endf import Evaluation

    ev = Evaluation({lumped: []})
    if refused:
        with pytest.raises(ValueError, match="counted in the lumped"):
            gamma._refuse_double_count("x.endf", ev, mf6)
    else:
        gamma._refuse_double_count("x.endf", ev, mf6)
