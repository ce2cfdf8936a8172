"""Coupled neutron -> secondary-photon dose."""

import inspect
import math
import re

import pytest

import umbra_core as uc
from umbra_core import BuildupModel, BuildupResult, Layer, Material, SecondaryGammaResult, Source

GEOMETRY_LIST = '["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]'
N14 = Source("neutron", 14.1e6)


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


def test_hydrogen_emits_nothing_and_distances_include_void_layers():
    h1 = Material({"H1": 1.0}, 0.07)
    r = uc.calculate_secondary_photon_dose([Layer(5.0), Layer(20.0, h1), Layer(3.0)], N14, "ISO")
    assert r.secondary_photon_dose == 0.0 and r.total_distance_cm == 28.0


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
    # B at the total depth for the neutrons, smaller mid-layer factors for the photons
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
