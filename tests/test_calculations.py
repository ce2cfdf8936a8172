"""The calculation functions: transmission, uncollided flux and dose."""

import inspect
import math
import re

import pytest

import umbra_core as uc
from umbra_core import BuildupModel, BuildupResult, InterpolationResult, Layer, Source

GEOMETRY_LIST = '["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]'
ENERGY_EV_MESSAGE = "energy_ev must be a float or list of (energy_eV, weight) tuples"
FOUR_PI = 12.566370614359172


def test_signatures():
    expected = {
        "calculate_neutron_transmission_fraction": "(layers, energy_ev)",
        "calculate_photon_transmission_fraction": "(layers, energy_ev)",
        "calculate_neutron_uncollided_flux": "(layers, energy_ev, buildup=None)",
        "calculate_photon_uncollided_flux": "(layers, energy_ev, buildup=None)",
        "calculate_neutron_dose_rate": "(layers, energy_ev, geometry, buildup=None)",
        "calculate_photon_dose_rate": "(layers, energy_ev, geometry, buildup=None)",
        "calculate_transmission": "(layers, source)",
        "calculate_flux": "(layers, source, buildup=None)",
        "calculate_dose": "(layers, source, geometry, buildup=None)",
    }
    for name, signature in expected.items():
        assert getattr(uc, name).__text_signature__ == signature
        assert str(inspect.signature(getattr(uc, name))) == signature
    assert uc.calculate_dose.__doc__.startswith("Calculate dose per source particle for a Source.")
    assert uc.calculate_neutron_transmission_fraction.__doc__.startswith(
        "Calculate neutron transmission fraction through layers.")


def test_void_shield():
    r = uc.calculate_flux([Layer(100.0)], Source("neutron", 1e6))
    assert r.dose is None
    assert r.flux == 1 / (100.0 * (100.0 * FOUR_PI))
    assert r.flux == pytest.approx(7.957747e-6, rel=1e-6)
    assert (r.transmission_fraction, r.optical_thickness, r.buildup_factor) == (1.0, 0.0, 1.0)
    assert (r.total_distance_cm, r.source_strength) == (100.0, 1.0)
    assert repr(r) == "CalcResult(flux=7.958e-6, transmission=1.000e0, source_strength=1.000e0)"
    split = uc.calculate_flux([Layer(30.0), Layer(70.0)], Source("neutron", 1e6))
    assert split.flux == r.flux
    assert uc.calculate_transmission([Layer(100.0)], Source("photon", 1e6)) == 1.0


def test_empty_shield_has_infinite_flux():
    r = uc.calculate_neutron_uncollided_flux([], 1e6)
    assert r.flux == math.inf and r.transmission_fraction == 1.0 and r.total_distance_cm == 0.0
    assert uc.calculate_photon_transmission_fraction((), 1e6) == 1.0


# Hubbell & Seltzer, NISTIR 5632, mass attenuation coefficients with coherent scattering (cm²/g)
# at 0.6, 0.8 and 1.25 MeV; 0.662 MeV by log-log interpolation.
NIST = {
    "lead": (0.1248, 0.08870, 0.05876),
    "iron": (0.07704, 0.06699, 0.05350),
    "water": (0.08956, 0.07865, 0.06323),
    "concrete": (0.08236, 0.07227, 0.05807),
}


def nist_662(mu06, mu08):
    return math.exp(math.log(mu06) + math.log(0.662 / 0.6) / math.log(0.8 / 0.6) * math.log(mu08 / mu06))


@pytest.mark.parametrize("name", sorted(NIST))
def test_narrow_beam_photon_transmission_against_nist(name, request):
    material = request.getfixturevalue(name)
    mu06, mu08, mu125 = NIST[name]
    thickness = 5.0
    for energy, mu_ref in ((1.25e6, mu125), (0.662e6, nist_662(mu06, mu08))):
        t = uc.calculate_photon_transmission_fraction([Layer(thickness, material)], energy)
        mu = -math.log(t) / (material.density * thickness)
        # Removal counts half of coherent scattering, which matters only for lead at 662 keV
        # (about 6 % of its attenuation there).
        tolerance = 0.045 if (name == "lead" and energy < 1e6) else 0.02
        assert mu == pytest.approx(mu_ref, rel=tolerance), (name, energy)


def test_neutron_removal_in_water_near_classical_value(water):
    # Classical fast-neutron removal coefficient of water: about 0.103 cm^-1 (NCRP Report 20).
    t = uc.calculate_neutron_transmission_fraction([Layer(10.0, water)], 2e6)
    assert -math.log(t) / 10.0 == pytest.approx(0.103, rel=0.2)


def test_dose_is_flux_times_icrp116_coefficient():
    # ICRP 116: neutron ISO at 1 MeV 137 pSv cm², photon AP at 662 keV 3.17 pSv cm².
    void = [Layer(50.0)]
    for source, geometry, coefficient in ((Source("neutron", 1e6), "ISO", 137.0),
                                          (Source("photon", 662e3), "AP", 3.17)):
        r = uc.calculate_dose(void, source, geometry)
        assert r.dose == pytest.approx(r.flux * coefficient * 1e-12, rel=1e-12)
    n = uc.calculate_neutron_dose_rate(void, 1e6, "ISO")
    assert n.dose == pytest.approx(1 / (4 * math.pi * 50.0**2) * 137e-12, rel=1e-12)


def test_spectrum_is_weighted_mean_of_lines(water, lead):
    layers = [Layer(10.0, water), Layer(2.0, lead)]
    a = uc.calculate_photon_dose_rate(layers, 1e6, "AP")
    b = uc.calculate_photon_dose_rate(layers, 2e6, "AP")
    s = uc.calculate_photon_dose_rate(layers, [(1e6, 2.0), (2e6, 2.0)], "AP")
    for field in ("flux", "dose", "optical_thickness", "transmission_fraction", "buildup_factor"):
        assert getattr(s, field) == pytest.approx((getattr(a, field) + getattr(b, field)) / 2, rel=1e-14)
    assert s.transmission_fraction != pytest.approx(math.exp(-s.optical_thickness), rel=1e-6)
    t = uc.calculate_transmission(layers, Source("photon", [(1e6, 2.0), (2e6, 2.0)]))
    assert t == pytest.approx(s.transmission_fraction, rel=1e-14)
    # Negative weights count as long as the sum is positive.
    mixed = uc.calculate_flux(layers, Source("photon", [(1e6, 2.0), (2e6, -1.0)]))
    assert mixed.flux == pytest.approx(2 * a.flux - b.flux, rel=1e-12)


@pytest.mark.parametrize("call, message", [
    (lambda L: uc.calculate_neutron_transmission_fraction(L, 0.0), "invalid energy: 0 eV (must be > 0)"),
    (lambda L: uc.calculate_photon_uncollided_flux(L, -1.0), "invalid energy: -1 eV (must be > 0)"),
    (lambda L: uc.calculate_flux(L, Source("neutron", [])), "invalid energy: 0 eV (must be > 0)"),
    (lambda L: uc.calculate_dose(L, Source("photon", [(1e6, 1.0), (2e6, -1.0)]), "AP"),
     "invalid energy: 0 eV (must be > 0)"),
    (lambda L: uc.calculate_transmission(L, Source("photon", [(1e6, 1.0), (0.0, 1.0)])),
     "invalid energy: 0 eV (must be > 0)"),
    (lambda L: uc.calculate_neutron_dose_rate(L, 1e-5, "AP"),
     "energy 0.00001 eV is outside data range [0.001, 10000000000] for nuclide neutron dose AP"),
    (lambda L: uc.calculate_photon_dose_rate(L, 5e3, "PA"),
     "energy 5000 eV is outside data range [10000, 10000000000] for nuclide photon dose PA"),
    (lambda L: uc.calculate_photon_transmission_fraction(L, 0.5),
     "energy 0.5 eV is outside data range [1, 100000000000] for nuclide H"),
    (lambda L: uc.calculate_neutron_uncollided_flux(L, 3e7),
     "energy 30000000 eV is outside data range [0.00001, 20000000] for nuclide H1"),
])
def test_value_errors(water, call, message):
    with pytest.raises(ValueError) as info:
        call([Layer(1.0), Layer(10.0, water)])
    assert type(info.value) is ValueError and str(info.value) == message


def test_material_error_surfaces_after_void_layers():
    bad = uc.Material({"Xx": 1.0}, 1.0)
    with pytest.raises(ValueError, match="^unknown element: Xx$"):
        uc.calculate_transmission([Layer(1.0), Layer(1.0, bad)], Source("photon", 1e6))


@pytest.mark.parametrize("geometry", ["ap", "XX", "AP ", "", "Iso"])
def test_geometry_is_checked_exactly(geometry):
    message = f'invalid geometry "{geometry}": must be one of {GEOMETRY_LIST}'
    for call in (lambda: uc.calculate_dose([Layer(1.0)], Source("photon", 1e6), geometry),
                 lambda: uc.calculate_neutron_dose_rate([Layer(1.0)], 1e6, geometry)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        uc.calculate_dose([], Source("photon", 1e6), 'a"\\\n')
    assert str(info.value) == f'invalid geometry "a\\"\\\\\\n": must be one of {GEOMETRY_LIST}'


def test_error_precedence(water):
    layers = [Layer(1.0, water)]
    with pytest.raises(TypeError, match="^" + re.escape(ENERGY_EV_MESSAGE) + "$"):
        uc.calculate_neutron_dose_rate(layers, "1e6", "AP")
    with pytest.raises(ValueError, match="invalid geometry"):
        uc.calculate_neutron_dose_rate(layers, "1e6", "XX")  # geometry before energy
    with pytest.raises(ValueError, match="invalid geometry"):
        uc.calculate_dose(layers, Source("photon", 1e6), "XX", buildup=2.0)  # geometry before build-up
    with pytest.raises(TypeError, match="layers"):
        uc.calculate_dose("water", Source("photon", 1e6), "XX")  # argument types first
    with pytest.raises(TypeError):
        uc.calculate_dose([water], Source("photon", 1e6), "AP")
    with pytest.raises(TypeError, match="source"):
        uc.calculate_flux(layers, 1e6)
    with pytest.raises(TypeError, match="geometry"):
        uc.calculate_dose(layers, Source("photon", 1e6), 1)
    with pytest.raises(TypeError):
        uc.calculate_neutron_dose_rate(layers, 1e6, "AP", buildup=2.0)


def test_particle_specific_functions_take_only_models(water):
    layers = [Layer(1.0, water)]
    r = BuildupResult()
    r.buildup = {"flux-photon": 2.0}
    for buildup in (r, InterpolationResult(1.5, 0.1), 2.0):
        with pytest.raises(TypeError):
            uc.calculate_photon_uncollided_flux(layers, 1e6, buildup=buildup)
    plain = uc.calculate_photon_uncollided_flux(layers, 1e6)
    lin = uc.calculate_photon_uncollided_flux(layers, 1e6, buildup=BuildupModel.linear(0.5))
    assert lin.buildup_factor == plain.optical_thickness * 0.5 + 1
    assert lin.flux == pytest.approx(plain.flux * lin.buildup_factor, rel=1e-15)


def test_buildup_argument_of_source_functions(water):
    layers = [Layer(10.0, water)]
    source = Source("neutron", 2e6)
    plain = uc.calculate_flux(layers, source)
    r = BuildupResult()
    r.buildup = {"flux-neutron": 1.7}
    with_mc = uc.calculate_flux(layers, source, buildup=r)
    assert with_mc.buildup_factor == 1.7
    assert with_mc.flux == pytest.approx(1.7 * plain.flux, rel=1e-15)
    with pytest.raises(ValueError) as info:
        uc.calculate_dose(layers, source, "AP", buildup=r)
    assert str(info.value) == 'BuildupResult doesn\'t contain \'dose-AP-neutron\'. Available: ["flux-neutron"]'
    r.buildup = {"dose-AP-neutron": 2, "flux-photon": 1.0, "b": 1.0}
    assert uc.calculate_dose(layers, source, "AP", buildup=r).buildup_factor == 2.0
    with pytest.raises(ValueError, match=r'Available: \["b", "dose-AP-neutron", "flux-photon"\]$'):
        uc.calculate_dose(layers, source, "ISO", buildup=r)
    r.buildup = {}
    with pytest.raises(ValueError, match=r"Available: \[\]$"):
        uc.calculate_flux(layers, source, buildup=r)
    assert uc.calculate_flux(layers, source, buildup=InterpolationResult(1.25, 0.5)).buildup_factor == 1.25
    assert uc.calculate_flux(layers, source, buildup=BuildupModel.constant(3.0)).buildup_factor == 3.0
    assert uc.calculate_flux(layers, source, buildup=None).buildup_factor == 1.0
    for bad in (2.0, "x", [1.0], water):
        with pytest.raises(TypeError) as info:
            uc.calculate_flux(layers, source, buildup=bad)
        assert str(info.value) == "buildup must be BuildupModel, BuildupResult, or InterpolationResult"


def test_inputs_are_not_changed(water):
    layers = [Layer(10.0, water), Layer(1.0)]
    lines = [(1e6, 1.0), (2e6, 3.0)]
    uc.calculate_photon_dose_rate(layers, lines, "AP")
    assert lines == [(1e6, 1.0), (2e6, 3.0)]
    assert [repr(x) for x in layers] == ["Layer(thickness=10, material=...)", "Layer(thickness=1, void)"]


def test_layers_may_be_any_sequence(water):
    a = uc.calculate_transmission([Layer(1.0, water)], Source("neutron", 2e6))
    b = uc.calculate_transmission((Layer(1.0, water),), Source("neutron", 2e6))
    assert a == b
    for bad in ("abc", 5, None, {Layer(1.0)}):
        with pytest.raises(TypeError):
            uc.calculate_transmission(bad, Source("neutron", 2e6))


def test_photon_cross_section_is_per_element_but_mass_per_nuclide():
    # Natural lead and pure Pb208 of the same density: the same element cross section per atom,
    # fewer atoms per gram in Pb208 (heavier than the mean), so slightly more transmission.
    natural = uc.Material({"Pb": 1.0}, 11.35)
    pb208 = uc.Material({"Pb208": 1.0}, 11.35)
    t_nat = uc.calculate_photon_transmission_fraction([Layer(2.0, natural)], 1e6)
    t_208 = uc.calculate_photon_transmission_fraction([Layer(2.0, pb208)], 1e6)
    mean_mass = 207.2
    assert math.log(t_208) / math.log(t_nat) == pytest.approx(mean_mass / 207.976652, rel=2e-4)
