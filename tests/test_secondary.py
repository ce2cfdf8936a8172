"""Coupled neutron -> secondary-photon dose."""

import inspect
import math
import re

import pytest

import umbra_core as uc
from conftest import ORDINARY_CONCRETE
from umbra_core import BuildupModel, BuildupResult, Layer, Material, SecondaryGammaResult, Source

GEOMETRY_LIST = '["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]'
N14 = Source("neutron", 14.1e6)
SS304 = {"C": 0.0008, "Si": 0.01, "P": 0.00045, "S": 0.0003, "Cr": 0.19, "Mn": 0.02, "Fe": 0.6838, "Ni": 0.095}


def test_signature_and_docs():
    f = uc.calculate_secondary_photon_dose
    assert f.__text_signature__ == "(layers, source, geometry, neutron_buildup=None)"
    assert str(inspect.signature(f)) == "(layers, source, geometry, neutron_buildup=None)"
    assert f.__doc__.startswith("Calculate coupled neutron \u2192 secondary photon dose per source particle.")
    assert "Monoenergetic neutron Source object" in f.__doc__
    assert SecondaryGammaResult.__doc__ == "Result of a coupled neutron \u2192 gamma dose calculation."
    assert SecondaryGammaResult.total_distance_cm.__doc__ == "Total distance from source to detector (cm)."
    with pytest.raises(TypeError, match="No constructor defined for SecondaryGammaResult"):
        SecondaryGammaResult()


def test_void_shield_has_no_photons():
    r = uc.calculate_secondary_photon_dose([Layer(30.0), Layer(70.0)], N14, "AP")
    assert r.secondary_photon_dose == 0.0 and r.total_dose == r.neutron_dose
    assert r.total_distance_cm == 100.0 and r.source_strength == 1.0
    assert r.neutron_dose == uc.calculate_neutron_dose_rate([Layer(100.0)], 14.1e6, "AP").dose


def test_hydrogen_capture_photons_and_distances_include_void_layers():
    # Capture on hydrogen (2.2 MeV photon) is the only photon source of pure hydrogen.
    h1 = Material({"H1": 1.0}, 0.07)
    r = uc.calculate_secondary_photon_dose([Layer(5.0), Layer(20.0, h1), Layer(3.0)], N14, "ISO")
    assert r.secondary_photon_dose > 0.0 and r.total_distance_cm == 28.0


def test_steel_and_concrete(concrete):
    steel = Material({"C": 0.0008, "Si": 0.01, "P": 0.00045, "S": 0.0003, "Cr": 0.19, "Mn": 0.02,
                      "Fe": 0.6838, "Ni": 0.095}, 8.0)
    layers = [Layer(30.0, steel), Layer(70.0, concrete)]
    r = uc.calculate_secondary_photon_dose(layers, N14, "AP")
    assert r.secondary_photon_dose > 0 and r.neutron_dose > 0
    assert r.total_dose == r.neutron_dose + r.secondary_photon_dose
    assert r.neutron_dose == uc.calculate_dose(layers, N14, "AP").dose
    assert re.fullmatch(r"SecondaryGammaResult\(neutron=\d\.\d{3}e-\d+, gamma=\d\.\d{3}e-\d+, "
                        r"total=\d\.\d{3}e-\d+, source_strength=1\.000e0\)", repr(r))


def test_buildup_scales_both_components(iron):
    layers = [Layer(10.0), Layer(5.0, iron)]
    plain = uc.calculate_secondary_photon_dose(layers, N14, "AP")
    doubled = uc.calculate_secondary_photon_dose(layers, N14, "AP", neutron_buildup=BuildupModel.constant(2.0))
    assert doubled.neutron_dose == pytest.approx(2 * plain.neutron_dose, rel=1e-14)
    assert doubled.secondary_photon_dose == pytest.approx(2 * plain.secondary_photon_dose, rel=1e-12)
    linear = uc.calculate_secondary_photon_dose(layers, N14, "AP", neutron_buildup=BuildupModel.linear(1.0))
    assert linear.neutron_dose > plain.neutron_dose and linear.secondary_photon_dose > plain.secondary_photon_dose
    # B at the total depth for the neutrons, smaller factors at the emission points' depths
    assert linear.neutron_dose / plain.neutron_dose > linear.secondary_photon_dose / plain.secondary_photon_dose
    mc = BuildupResult()
    mc.buildup = {"dose-ISO-neutron": 1.5}
    assert uc.calculate_secondary_photon_dose(layers, N14, "ISO", mc).neutron_dose == pytest.approx(
        1.5 * uc.calculate_secondary_photon_dose(layers, N14, "ISO").neutron_dose, rel=1e-14)
    with pytest.raises(ValueError, match=r"doesn't contain 'dose-AP-neutron'"):
        uc.calculate_secondary_photon_dose(layers, N14, "AP", mc)


def test_empty_layer_list():
    r = uc.calculate_secondary_photon_dose([], N14, "AP")
    assert r.neutron_dose == math.inf and r.total_dose == math.inf
    assert r.secondary_photon_dose == 0.0 and r.total_distance_cm == 0.0


@pytest.mark.parametrize("source, geometry, exc, message", [
    (Source("photon", 1e6), "AP", ValueError, "calculate_secondary_photon_dose requires a neutron source"),
    (Source("neutron", [(1e6, 1.0)]), "AP", ValueError,
     "calculate_secondary_photon_dose requires a monoenergetic source"),
    (Source("photon", [(1e6, 1.0)]), "AP", ValueError, "calculate_secondary_photon_dose requires a neutron source"),
    (Source("photon", 1e6), "ap", ValueError, f'invalid geometry "ap": must be one of {GEOMETRY_LIST}'),
    (Source("neutron", 0.0), "AP", ValueError, "invalid energy: 0 eV (must be > 0)"),
    (Source("neutron", 2e10), "AP", ValueError, "energy 20000000000 eV is outside data range"),
])
def test_errors_in_order(water, source, geometry, exc, message):
    with pytest.raises(exc) as info:
        uc.calculate_secondary_photon_dose([Layer(10.0, water)], source, geometry)
    assert str(info.value).startswith(message)


def test_argument_types(water):
    with pytest.raises(TypeError):
        uc.calculate_secondary_photon_dose([water], N14, "AP")
    with pytest.raises(TypeError, match="source"):
        uc.calculate_secondary_photon_dose([], 14e6, "AP")
    with pytest.raises(TypeError, match="buildup must be"):
        uc.calculate_secondary_photon_dose([Layer(1.0, water)], N14, "AP", neutron_buildup=2.0)


def test_scale(iron):
    r = uc.calculate_secondary_photon_dose([Layer(10.0, iron)], N14, "AP")
    s = r.scale(1e10)
    assert s.neutron_dose == r.neutron_dose * 1e10 and s.source_strength == 1e10
    assert s.secondary_photon_dose == r.secondary_photon_dose * 1e10
    back = s.scale(1)
    assert back.neutron_dose == pytest.approx(r.neutron_dose, rel=1e-15)
    assert back.total_distance_cm == r.total_distance_cm == 10.0
    assert r.source_strength == 1.0
    with pytest.raises(ValueError, match=r"^invalid source strength: 0 \(must be > 0\)$"):
        r.scale(0)
    assert SecondaryGammaResult.scale.__text_signature__ == "($self, strength)"


def photon_dose(layers, source=N14):
    return uc.calculate_secondary_photon_dose(layers, source, "AP").secondary_photon_dose


def test_thin_shell_follows_the_shell_kernel(iron):
    # A shell of radius r emitting S photons, seen from R in void: S·ln((R+r)/(R−r)) / (8π·r·R).
    # The neutron flux on the shell and its emission do not depend on R, so the doses at two
    # detector radii stand in the ratio of that kernel.
    r, dr = 20.0, 1e-6
    rm = r + dr / 2

    def kernel(R):
        return math.log((R + rm) / (R - rm)) / (rm * R)

    far = photon_dose([Layer(r), Layer(dr, iron), Layer(1000.0 - r - dr)])
    for R in (20.01, 20.5, 25.0, 60.0, 300.0):
        near = photon_dose([Layer(r), Layer(dr, iron), Layer(R - r - dr)])
        assert near / far == pytest.approx(kernel(R) / kernel(1000.0), rel=2e-3)


@pytest.mark.parametrize("k", [2, 3, 10, 100])
def test_splitting_layers_leaves_the_dose(concrete, k):
    # 30 cm SS304 + 70 cm ordinary concrete, each layer cut into k equal layers of fresh (equal)
    # materials; and the concrete cut into layers of alternately different density (by 1e-9),
    # which the integral treats as distinct shells.
    whole = photon_dose([Layer(30.0, Material(SS304, 8.0)), Layer(70.0, concrete)])
    assert whole > 0
    cut = [Layer(30.0 / k, Material(SS304, 8.0)) for _ in range(k)]
    cut += [Layer(70.0 / k, Material(ORDINARY_CONCRETE, 2.3)) for _ in range(k)]
    assert photon_dose(cut) == pytest.approx(whole, rel=5e-3)
    if k <= 10:
        distinct = [Layer(30.0, Material(SS304, 8.0))]
        distinct += [Layer(70.0 / k, Material(ORDINARY_CONCRETE, 2.3 * (1 + 1e-9 * (i % 2)))) for i in range(k)]
        assert photon_dose(distinct) == pytest.approx(whole, rel=5e-3)


def test_void_in_front_spreads_the_photons(iron):
    # The same 30 cm of iron farther out: as many photons are emitted (the neutron flux falls as
    # 1/r² while the shell volume grows as r²), spread over a larger sphere.
    doses = [photon_dose([Layer(30.0, iron)])]
    doses += [photon_dose([Layer(v), Layer(30.0, iron)]) for v in (10.0, 100.0, 1000.0)]
    assert all(a > b for a, b in zip(doses, doses[1:]))
    # far out the layer is nearly a plane source: its dose falls as 1/R² with R the outer radius
    assert doses[3] * 1030.0**2 == pytest.approx(doses[2] * 130.0**2, rel=0.5)
