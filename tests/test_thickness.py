"""The design thickness of one layer (solve_thickness): the thickness at which a dose or flux falls
to a target."""

import math
import warnings

import pytest

import umbra_core as uc
from umbra_core import BuildupModel, Layer, Source

LEAD = uc.Material({"Pb": 1.0}, 11.35)
WATER = uc.Material({"H2O": 1.0}, 1.0)


def mu(material, energy):
    return -math.log(uc.calculate_photon_transmission_fraction([Layer(1.0, material)], energy))


@pytest.mark.parametrize("fraction", [0.5, 0.1])
def test_half_and_tenth_value_layers_are_the_closed_form(fraction):
    # With the dose point kept and no build-up only exp(-mu t) changes: t = ln(1/fraction) / mu.
    source = Source("photon", 662e3)
    bare = uc.calculate_dose([Layer(100.0)], source, "AP").dose
    t = uc.solve_thickness([Layer(90.0), Layer(1.0, LEAD), Layer(9.0)], 1, source, fraction * bare,
                           keep_dose_point=True)
    assert t == pytest.approx(math.log(1 / fraction) / mu(LEAD, 662e3), rel=1e-9)


@pytest.mark.parametrize("keep", [False, True])
def test_the_thickness_found_meets_the_target(keep):
    cs = Source.radionuclide("Cs-137")
    strength = 3.7e10 * Source.radionuclide_info("Cs-137")["photons_per_decay"]
    gp = BuildupModel.gp("lead")
    target = 10 / 3.6e9  # 10 µSv/h in Sv/s
    layers = [Layer(85.0), Layer(1.0, LEAD), Layer(14.0)]
    t = uc.solve_thickness(layers, 1, cs, target, "AP", gp, strength, keep_dose_point=keep)
    outer = 14.0 - (t - 1.0) if keep else 14.0
    rate = uc.calculate_dose([Layer(85.0), Layer(t, LEAD), Layer(outer)], cs, "AP", gp).scale(strength).dose
    assert rate == pytest.approx(target, rel=1e-9)
    thinner = [Layer(85.0), Layer(t * (1 - 1e-6), LEAD), Layer(outer + (t * 1e-6 if keep else 0.0))]
    assert uc.calculate_dose(thinner, cs, "AP", gp).scale(strength).dose > target
    # The same answer from any starting thickness of the sized layer, and from its index counted
    # from the end.
    again = uc.solve_thickness([Layer(85.0), Layer(0.01, LEAD), Layer(14.99 if keep else 14.0)], -2, cs, target,
                               "AP", gp, strength, keep_dose_point=keep)
    assert again == pytest.approx(t, rel=1e-9)


@pytest.mark.parametrize("keep", [False, True])
def test_a_build_up_with_one_medium_per_layer(keep):
    source = Source("photon", 1.25e6)
    gp = BuildupModel.gp([None, "water", "lead", None])
    layers = [Layer(50.0), Layer(20.0, WATER), Layer(1.0, LEAD), Layer(29.0)]
    target = 1e-17
    t = uc.solve_thickness(layers, 2, source, target, "AP", gp, keep_dose_point=keep)
    outer = 29.0 - (t - 1.0) if keep else 29.0
    at = uc.calculate_dose([Layer(50.0), Layer(20.0, WATER), Layer(t, LEAD), Layer(outer)], source, "AP", gp)
    assert at.dose == pytest.approx(target, rel=1e-9)


def test_flux_spectra_and_a_target_met_without_the_layer():
    co60 = Source("photon", [(1.1732e6, 1.0), (1.3325e6, 1.0)])
    layers = [Layer(10.0, WATER), Layer(2.0, LEAD)]
    t = uc.solve_thickness(layers, 0, co60, 1e-6, None)  # the uncollided flux, per photon
    assert uc.calculate_flux([Layer(t, WATER), Layer(2.0, LEAD)], co60).flux == pytest.approx(1e-6, rel=1e-9)
    huge = uc.calculate_flux([Layer(2.0, LEAD)], co60).flux * 2
    assert uc.solve_thickness(layers, 0, co60, huge, None) == 0.0


def test_a_result_that_rises_with_the_thickness_is_reported_not_solved():
    # 100 keV photons in water with the standard build-up and the dose point kept: the build-up
    # grows faster than the attenuation over the first centimetres, so the dose first rises.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=r"^the result is not monotone in the thickness of layer 0: it "
                                             r"rises from 0 to 2 cm, so no unique thickness meets the target$"):
            uc.solve_thickness([Layer(1.0, WATER), Layer(99.0)], 0, Source("photon", 1e5), 1e-18, "AP",
                               BuildupModel.gp("water"), keep_dose_point=True)
    # Without build-up the same problem has its answer.
    assert uc.solve_thickness([Layer(1.0, WATER), Layer(99.0)], 0, Source("photon", 1e5), 1e-18, "AP",
                              keep_dose_point=True) > 0


@pytest.mark.parametrize("args, kwargs, error, message", [
    (([Layer(1.0), Layer(1.0, LEAD)], 0, Source("photon", 1e6), 1e-9), {}, ValueError,
     "layer 0 is void: it cannot be sized"),
    (([Layer(1.0, LEAD)], 3, Source("photon", 1e6), 1e-9), {}, ValueError,
     "layer index 3 is outside the shield's 1 layers"),
    (([Layer(1.0, LEAD)], -2, Source("photon", 1e6), 1e-9), {}, ValueError,
     "layer index 1 is outside the shield's 1 layers"),
    (([Layer(1.0, LEAD)], 0, Source("photon", 1e6), 1e-9), {"keep_dose_point": True}, ValueError,
     "keep_dose_point needs an outer void layer beyond the layer to size"),
    (([Layer(1.0, LEAD)], 0, Source("photon", 1e6), 0.0), {}, ValueError,
     "invalid target: 0 (must be > 0 and finite)"),
    (([Layer(1.0, LEAD), Layer(2.0)], 0, Source("photon", 1e6), 1e-30), {"keep_dose_point": True}, ValueError,
     "the target is not reached within the 3 cm between the layer and the dose point"),
    (([Layer(1.0, LEAD)], 0, Source("photon", 1e6), 1e-9), {"strength": -1.0}, ValueError,
     "invalid source strength: -1 (must be > 0)"),
    (([Layer(1.0, LEAD)], True, Source("photon", 1e6), 1e-9), {}, TypeError,
     "argument 'layer_index' must be int, not 'bool'"),
    (([Layer(1.0, LEAD)], 0, Source("photon", 1e6), 1e-9), {"keep_dose_point": 1}, TypeError,
     "argument 'keep_dose_point' must be bool, not 'int'"),
    (([Layer(1.0, LEAD)], 0, Source("neutron", 2e6), 1e-9), {"buildup": BuildupModel.gp("lead")}, ValueError,
     "G-P build-up factors are for photons: no G-P build-up for a neutron source"),
])
def test_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        uc.solve_thickness(*args, **kwargs)
    assert str(info.value) == message
