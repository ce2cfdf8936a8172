"""Neutron transport in the shells (BuildupModel.transport with a neutron source): the result's
definitions, the invariances a transport solution must keep (a layer split, a line given as two
halves, the 1/D^2 law beyond an outer void, balance), the pointwise uncollided flux, and errors.

The solver's closed forms are in the C++ tests, the library's kinematics in
test_datagen_neutron_groups.py, and the comparison with OpenMC in the validation suite."""

import math
from concurrent.futures import ThreadPoolExecutor

import pytest

import umbra_core as uc

WATER = uc.Material({"H2O": 1.0}, 1.0)
IRON = uc.Material({"Fe": 1.0}, 7.874)
CONCRETE = uc.Material({"H": 0.01, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002, "Al": 0.033872,
                        "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014}, 2.3)
T = uc.BuildupModel.transport()
N14 = uc.Source("neutron", 14.1e6)
N2 = uc.Source("neutron", 2e6)


def dose(layers, source=N2, model=T, geometry="AP"):
    return uc.calculate_dose(layers, source, geometry, buildup=model)


def test_dose_is_the_removal_kernel_times_the_transport_buildup():
    shield = [uc.Layer(20.0, WATER), uc.Layer(5.0, IRON)]
    bare = dose(shield, model=None)
    r = dose(shield)
    assert r.dose == pytest.approx(bare.dose * r.buildup_factor, rel=1e-12)
    t = r.transport
    assert t["converged"] and t["balance"] <= 1e-6
    # the flux is the uncollided lines plus the groups
    f = uc.calculate_flux(shield, N2, buildup=T)
    ft = f.transport
    assert f.flux == pytest.approx(sum(ft["line_uncollided_flux"]) + sum(ft["group_flux"]), rel=1e-12)
    assert len(ft["group_bounds_ev"]) == len(ft["group_flux"]) + 1 == 110
    # deep in water the removal kernel overestimates the dose: the factor falls below 1
    assert dose([uc.Layer(30.0, WATER)]).buildup_factor < 0.5


def test_uncollided_flux_is_the_point_kernel_with_the_total_cross_section():
    # exp(-Sigma_t r) / (4 pi r^2) with one Sigma_t: thicknesses 5 and 10 cm of iron give the
    # same Sigma_t (the pointwise total at 14.1 MeV), and it is above the removal cross section.
    def sigma(r):
        u = uc.calculate_flux([uc.Layer(r, IRON)], N14, buildup=T).transport["line_uncollided_flux"][0]
        return -math.log(u * 4 * math.pi * r * r) / r
    assert sigma(5.0) == pytest.approx(sigma(10.0), rel=1e-12)
    removal = uc.calculate_flux([uc.Layer(1.0, IRON)], N14).optical_thickness
    assert sigma(5.0) > removal


@pytest.mark.parametrize("source", [N14, uc.Source("neutron", [(2e6, 0.5), (5e5, 0.5)])])
def test_a_split_layer_and_a_halved_line_change_nothing(source):
    whole = dose([uc.Layer(20.0, CONCRETE), uc.Layer(5.0, IRON)], source)
    split = dose([uc.Layer(7.0, CONCRETE), uc.Layer(13.0, CONCRETE), uc.Layer(5.0, IRON)], source)
    assert split.dose == pytest.approx(whole.dose, rel=1e-3)
    lines = source.energy if isinstance(source.energy, list) else [(source.energy, 1.0)]
    halves = uc.Source("neutron", [(e, w / 2) for e, w in lines] * 2)
    assert dose([uc.Layer(20.0, CONCRETE), uc.Layer(5.0, IRON)], halves).dose == pytest.approx(whole.dose,
                                                                                                 rel=1e-12)


def test_a_line_moved_across_a_group_bound_keeps_its_dose():
    # 1.994 and 1.996 MeV lie on either side of the bound at 1.995 MeV; behind 30 cm of
    # polyethylene the group-mean first collision of the line made them differ by 40 %.
    poly = uc.Material({"C": 1, "H": 2}, 0.94, fraction="atom")
    below, above = (dose([uc.Layer(30.0, poly)], uc.Source("neutron", e)).dose for e in (1.994e6, 1.996e6))
    assert above == pytest.approx(below, rel=0.02)


@pytest.mark.parametrize("nuclide, energy", [("Fe54", 1.2e6), ("Pb208", 2.0e5)])
def test_a_sphere_a_fraction_of_a_mean_free_path_across_converges(nuclide, energy):
    t = dose([uc.Layer(1.0, uc.Material({nuclide: 1.0}, 1.0))], uc.Source("neutron", energy)).transport
    assert t["converged"] and t["residual"] <= 1e-8 and t["balance"] <= 1e-6


def test_far_dose_points_see_the_leakage_fall_as_the_square_of_the_distance():
    near = uc.calculate_flux([uc.Layer(15.0, WATER), uc.Layer(985.0)], N14, buildup=T)
    far = uc.calculate_flux([uc.Layer(15.0, WATER), uc.Layer(1985.0)], N14, buildup=T)
    assert far.flux * 2000.0 ** 2 == pytest.approx(near.flux * 1000.0 ** 2, rel=1e-4)


def test_responses_and_the_particle_specific_call_agree():
    shield = [uc.Layer(15.0, WATER)]
    ap = dose(shield)
    assert uc.calculate_neutron_dose_rate(shield, 2e6, "AP", T).dose == pytest.approx(ap.dose, rel=1e-12)
    h10 = dose(shield, geometry="H*(10)")
    assert h10.transport["group_flux"] == ap.transport["group_flux"]
    assert h10.dose != ap.dose


def test_threads_give_the_serial_results():
    mats = [WATER, IRON, CONCRETE, uc.Material({"C": 1, "H": 2}, 0.94, fraction="atom")]
    cases = [([uc.Layer(10.0, m)], uc.Source("neutron", e)) for m in mats for e in (1e6, 14.1e6)]
    model = uc.BuildupModel.transport(directions=8)
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda c: dose(c[0], c[1], model).dose, cases))
    assert threaded == [dose(layers, source, model).dose for layers, source in cases]


@pytest.mark.parametrize("call, error, text", [
    (lambda: dose([uc.Layer(1.0, WATER)], uc.Source("neutron", 2.5e7)), ValueError, "outside data range"),
    (lambda: dose([uc.Layer(1.0, uc.Material({"Tc99": 1.0}, 11.0))], uc.Source("neutron", 0.0)), ValueError,
     "energy"),
])
def test_refused_with_a_clear_error(call, error, text):
    with pytest.raises(error, match=text):
        call()
