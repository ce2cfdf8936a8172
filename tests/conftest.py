import pytest

import umbra_core as uc

# NIST "Concrete, Ordinary" (Hubbell & Seltzer, NISTIR 5632, table 2), mass fractions.
ORDINARY_CONCRETE = {"H": 0.010000, "C": 0.001000, "O": 0.529107, "Na": 0.016000, "Mg": 0.002000,
                     "Al": 0.033872, "Si": 0.337021, "K": 0.013000, "Ca": 0.044000, "Fe": 0.014000}


@pytest.fixture
def water():
    return uc.Material({"H2O": 1.0}, 1.0)


@pytest.fixture
def lead():
    return uc.Material({"Pb": 1.0}, 11.35)


@pytest.fixture
def iron():
    return uc.Material({"Fe": 1.0}, 7.874)


@pytest.fixture
def concrete():
    return uc.Material(ORDINARY_CONCRETE, 2.3)
