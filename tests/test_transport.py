"""Photon transport in the shells (BuildupModel.transport): the model object, the result it gives
calculate_flux and calculate_dose, the invariances a transport solution must keep, and its errors.

The physics itself is checked in the C++ tests (closed forms of the solver, the standard's
infinite-medium build-up) and against OpenMC in the validation suite."""

import math
import pickle
from concurrent.futures import ThreadPoolExecutor

import numpy
import pytest

import umbra_core as uc

WATER = uc.Material({"H2O": 1.0}, 1.0)
LEAD = uc.Material({"Pb": 1.0}, 11.35)
IRON = uc.Material({"Fe": 1.0}, 7.874)
T = uc.BuildupModel.transport()
CS = uc.Source("photon", 661.657e3)


def dose(layers, source=CS, model=T, geometry="AP"):
    return uc.calculate_dose(layers, source, geometry, buildup=model)


# ---- the model

def test_model_is_a_value():
    m = uc.BuildupModel.transport(directions=8, cell_depth=0.2, fluorescence=False)
    assert repr(m) == "BuildupModel.transport(directions=8, cell_depth=0.2, fluorescence=False)"
    assert repr(T) == "BuildupModel.transport(directions=16, cell_depth=0.1, fluorescence=True)"
    assert pickle.loads(pickle.dumps(m)) == m and hash(pickle.loads(pickle.dumps(m))) == hash(m)
    assert m != T and T == uc.BuildupModel.transport(16, 0.1, True)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"directions": 7}, ValueError, "even number from 2 to 64"),
    ({"directions": 0}, ValueError, "even number from 2 to 64"),
    ({"directions": 66}, ValueError, "even number from 2 to 64"),
    ({"directions": 8.0}, TypeError, "directions"),
    ({"cell_depth": 0.0}, ValueError, "cell_depth"),
    ({"cell_depth": 1e-4}, ValueError, "cell_depth"),
    ({"cell_depth": math.nan}, ValueError, "cell_depth"),
    ({"cell_depth": 11.0}, ValueError, "cell_depth"),
    ({"fluorescence": 1}, TypeError, "must be bool"),
])
def test_model_rejects_bad_settings(kwargs, error, text):
    with pytest.raises(error, match=text):
        uc.BuildupModel.transport(**kwargs)


# ---- what calculate_dose and calculate_flux give

def test_dose_is_the_uncollided_result_times_the_transport_buildup():
    shield = [uc.Layer(20.0, WATER), uc.Layer(5.0, LEAD)]
    bare = dose(shield, model=None)
    r = dose(shield)
    assert r.dose == pytest.approx(bare.dose * r.buildup_factor, rel=1e-12)
    assert r.buildup_factor > 1.5
    assert r.optical_thickness == bare.optical_thickness and r.transmission_fraction == bare.transmission_fraction
    s = r.transport
    bounds = s["group_bounds_ev"]
    assert bounds[0] == 3e7 and bounds[-1] == 1e3 and all(a > b for a, b in zip(bounds, bounds[1:]))
    assert len(s["group_flux"]) == len(bounds) - 1 and min(s["group_flux"]) >= 0.0
    assert s["converged"] and s["balance"] < 1e-6 and s["iterations"] > 0
    assert s["mesh_cm"][0] == 0.0 and s["mesh_cm"][-1] == pytest.approx(25.0) and s["dose_point_cm"] == 25.0
    # flux: the uncollided lines (full cross sections) and the groups make up the total
    f = uc.calculate_flux(shield, CS, buildup=T)
    t = f.transport
    assert f.flux == pytest.approx(sum(t["line_uncollided_flux"]) + sum(t["group_flux"]), rel=1e-12)
    assert f.buildup_factor == pytest.approx(f.flux / uc.calculate_flux(shield, CS).flux, rel=1e-12)
    assert r.scale(3.0).dose == 3.0 * r.dose
    assert pickle.loads(pickle.dumps(r)).transport is None  # the solution is not pickled


def test_responses_weigh_the_same_fluxes():
    shield = [uc.Layer(10.0, IRON)]
    ap = dose(shield)
    kerma = dose(shield, geometry="air_kerma")
    assert ap.transport["group_flux"] == kerma.transport["group_flux"]
    assert ap.dose != kerma.dose and ap.buildup_factor != kerma.buildup_factor


# ---- invariances

def test_the_same_problem_described_differently_gives_the_same_answer():
    one = dose([uc.Layer(30.0, WATER)])
    split = dose([uc.Layer(12.345, WATER), uc.Layer(17.655, WATER)])
    assert split.dose == pytest.approx(one.dose, rel=1e-12)
    # a line given as two halves, or its spectrum of one line
    halves = dose([uc.Layer(30.0, WATER)], uc.Source("photon", [(661.657e3, 1.0), (661.657e3, 1.0)]))
    assert halves.dose == pytest.approx(one.dose, rel=1e-12)
    # a vanishing cavity around the source
    cavity = dose([uc.Layer(1e-7), uc.Layer(30.0, WATER)])
    assert cavity.dose == pytest.approx(one.dose, rel=1e-5)


def test_far_dose_points_see_the_leakage_fall_as_the_square_of_the_distance():
    near = dose([uc.Layer(5.0, LEAD), uc.Layer(995.0)])
    far = dose([uc.Layer(5.0, LEAD), uc.Layer(1995.0)])
    assert far.dose * 2000.0 ** 2 == pytest.approx(near.dose * 1000.0 ** 2, rel=1e-4)


def test_a_cavity_is_transparent_to_the_uncollided_photons():
    # A point source in a cavity: the shell's photons scattered inward cross the cavity and come
    # back out; the uncollided part is the point kernel's.
    r = uc.calculate_flux([uc.Layer(50.0), uc.Layer(10.0, IRON)], CS, buildup=T)
    bare = uc.calculate_flux([uc.Layer(50.0), uc.Layer(10.0, IRON)], CS)
    assert r.transport["mesh_cm"][0] == 50.0
    assert r.buildup_factor > 2.0 and bare.flux < r.flux


def test_a_void_between_two_materials_is_crossed():
    # The photons scattered in the water cross the void along rays; the void's own radial flux is
    # not computed (NaN); a vanishing void is no void.
    joined = dose([uc.Layer(10.0, WATER), uc.Layer(3.0, LEAD)])
    touching = dose([uc.Layer(10.0, WATER), uc.Layer(1e-9), uc.Layer(3.0, LEAD)])
    apart = dose([uc.Layer(10.0, WATER), uc.Layer(20.0), uc.Layer(3.0, LEAD)])
    assert touching.dose == pytest.approx(joined.dose, rel=1e-7)
    assert 1.0 < apart.buildup_factor < 1.05 * joined.buildup_factor
    t = apart.transport
    void = [i for i, (a, b) in enumerate(zip(t["mesh_cm"], t["mesh_cm"][1:])) if (a, b) == (10.0, 30.0)]
    assert len(void) == 1 and math.isnan(t["radial_scattered_flux"][void[0]])
    assert t["converged"] and t["balance"] < 1e-6


def test_fluorescence_of_lead_below_its_k_edge():
    # 100 keV photons through 0.5 mm of lead: lead's K X-rays (72-88 keV) dominate what gets out.
    shield = [uc.Layer(0.05, LEAD)]
    source = uc.Source("photon", 1e5)
    with_k = uc.calculate_flux(shield, source, buildup=T).transport
    without = uc.calculate_flux(shield, source, buildup=uc.BuildupModel.transport(fluorescence=False)).transport
    bounds = with_k["group_bounds_ev"]
    k_band = [g for g in range(len(bounds) - 1) if bounds[g + 1] >= 72e3 and bounds[g] <= 88.1e3]
    k_with = sum(with_k["group_flux"][g] for g in k_band)
    k_without = sum(without["group_flux"][g] for g in k_band)
    assert k_with > 3.0 * sum(with_k["line_uncollided_flux"]) > 0.0
    assert k_with > 10.0 * k_without


# ---- the other calculations that take it

def test_sweeps_thickness_design_and_per_particle_calls_give_the_single_results():
    layers = [uc.Layer(10.0, WATER), uc.Layer(2.0, LEAD)]
    energies = [0.3e6, 1.25e6]
    single = [dose(layers, uc.Source("photon", e)).dose for e in energies]
    assert list(uc.calculate_sweep(layers, "photon", energies, "dose", "AP", buildup=T)) == single
    thick = uc.calculate_sweep(layers, "photon", 1.25e6, "flux", buildup=T, thickness=[1.0, 3.0], layer_index=-1)
    assert list(thick) == [uc.calculate_flux([layers[0], uc.Layer(t, LEAD)], uc.Source("photon", 1.25e6),
                                             buildup=T).flux for t in (1.0, 3.0)]
    assert uc.calculate_photon_dose_rate(layers, 1.25e6, "AP", T).dose == single[1]
    assert uc.calculate_photon_uncollided_flux(layers, 1.25e6, T).flux == \
        uc.calculate_flux(layers, uc.Source("photon", 1.25e6), buildup=T).flux
    # The design thickness meets its target with transport, and is thicker than without build-up;
    # also for a shield of that one layer (which starts from no material at all) and behind a void.
    co = uc.Source("photon", 1.25e6)
    target = 0.1 * single[1]
    for shield, index in ((layers, 1), ([uc.Layer(2.0, LEAD)], 0), ([uc.Layer(5.0), uc.Layer(2.0, LEAD)], 1)):
        t = uc.solve_thickness(shield, index, co, target, "AP", T)
        sized = [uc.Layer(t, x.material) if i == index else x for i, x in enumerate(shield)]
        assert dose(sized, co).dose == pytest.approx(target, rel=1e-6)
        assert t > uc.solve_thickness(shield, index, co, target, "AP")


def test_slabs_take_the_factor_of_each_rays_own_shells():
    # A point source on the axis: the ray's shells are the slabs, so the factor is the sphere's;
    # off the axis the slabs are crossed obliquely, as the thicker sphere of that slant.
    slabs = [uc.Layer(10.0, IRON), uc.Layer(5.0), uc.Layer(2.0, LEAD)]
    solid = [uc.Layer(10.0, IRON), uc.Layer(2.0, LEAD)]
    on_axis = uc.calculate_slab_dose(slabs, uc.SourceShape.point((0, 0, -10)), CS, (0, 0, 30), "AP", buildup=T)
    assert on_axis.buildup_factor == pytest.approx(dose(solid).buildup_factor, rel=1e-12)
    s = math.sqrt(2.0)
    off = uc.calculate_slab_dose(slabs, uc.SourceShape.point((40, 0, -10)), CS, (0, 0, 30), "AP", buildup=T)
    assert off.buildup_factor == pytest.approx(dose([uc.Layer(10.0 * s, IRON), uc.Layer(2.0 * s, LEAD)]).buildup_factor,
                                               rel=1e-12)
    # A disc lies between the two; sweeps and thickness designs over slabs take it too.
    disc = uc.calculate_slab_dose(slabs, uc.SourceShape.disc((0, 0, -10), 40.0), CS, (0, 0, 30), "AP", buildup=T)
    assert on_axis.buildup_factor < disc.buildup_factor < off.buildup_factor
    shape = dict(shape=uc.SourceShape.point((0, 0, -10)), dose_point=(0, 0, 30))
    assert list(uc.calculate_sweep(slabs, "photon", 661.657e3, "dose", "AP", buildup=T, **shape)) == [on_axis.dose]
    t = uc.solve_thickness(slabs, 2, CS, 0.5 * on_axis.dose, "AP", T, **shape)
    assert t > 2.0
    # A self-absorbing source scatters too: its factor exceeds that of the same volume without material.
    ball = dict(source=CS, dose_point=(0, 0, 30), geometry="AP", buildup=T)
    bare = uc.calculate_slab_dose(slabs, uc.SourceShape.sphere((0, 0, -20), 15.0), **ball)
    water = uc.calculate_slab_dose(slabs, uc.SourceShape.sphere((0, 0, -20), 15.0, material=WATER), **ball)
    assert water.dose < bare.dose and water.buildup_factor > bare.buildup_factor
    # ... also where no slab with a material lies between it and the dose point (its own material
    # is then all the ray crosses), as with a slab that hardly exists.
    ball_water = uc.SourceShape.sphere((0, 0, -20), 15.0, material=WATER)
    thin = uc.calculate_slab_dose([uc.Layer(1e-6, IRON)], ball_water, **ball).buildup_factor
    for none_crossed in ([uc.Layer(5.0)], [uc.Layer(5.0), uc.Layer(1.0, IRON)]):
        only_own = uc.calculate_slab_dose(none_crossed, ball_water, **(ball | {"dose_point": (0, 0, 3)}))
        assert only_own.buildup_factor > 1.5
    assert uc.calculate_slab_dose([uc.Layer(5.0)], ball_water, **ball).buildup_factor == pytest.approx(thin, rel=1e-3)


def test_slab_factors_hold_for_rays_far_from_the_normal():
    # A line source whose every ray crosses 10 cm of iron at a slant of 7.5 to 10 (43 to 57 mfp):
    # the line against a Gauss sum of point sources, each solved exactly at its own slant.
    slabs, d = [uc.Layer(10.0, IRON)], (0, 0, 30)
    line = uc.calculate_slab_dose(slabs, uc.SourceShape.line((300, 0, -10), (400, 0, -10)), CS, d, "AP", buildup=T,
                                  tolerance=1e-6)
    x, w = zip(*[(350.0 + 50.0 * u, 50.0 * v) for u, v in zip(*numpy.polynomial.legendre.leggauss(16))])
    points = [uc.calculate_slab_dose(slabs, uc.SourceShape.point((xi, 0, -10)), CS, d, "AP", buildup=T) for xi in x]
    b = sum(wi * p.dose for wi, p in zip(w, points)) / sum(wi * p.uncollided_dose for wi, p in zip(w, points))
    assert line.buildup_factor == pytest.approx(b, rel=1e-3)


# ---- errors and interruption

@pytest.mark.parametrize("call, text", [
    (lambda: dose([uc.Layer(1.0, WATER)], uc.Source("neutron", 2.5e7)), "outside data range"),
    (lambda: dose([uc.Layer(1.0, WATER)], uc.Source("photon", 5e7)), "photon transport"),
    (lambda: dose([uc.Layer(500.0, LEAD)]), "cell-directions"),
    (lambda: uc.calculate_slab_dose([uc.Layer(1.0, WATER), uc.Layer(2.0, LEAD)], uc.SourceShape.point((0, 0, -1)), CS,
                                    (0, 0, 2), "AP", buildup=T), "lies in slab 1"),
    (lambda: uc.calculate_secondary_photon_dose([uc.Layer(1.0, WATER)], uc.Source("neutron", 14.1e6), "AP", T),
     "transport build-up"),
])
def test_refused_with_a_clear_error(call, text):
    with pytest.raises(ValueError, match=text):
        call()


def test_threads_give_the_serial_results():
    # Cold material caches filled from several threads at once.
    mats = [uc.Material({"Al": 1.0}, 2.7), uc.Material({"Cu": 1.0}, 8.96), uc.Material({"W": 1.0}, 19.3),
            uc.Material({"C": 1.0}, 2.0)]
    cases = [([uc.Layer(3.0, m)], uc.Source("photon", e)) for m in mats for e in (3e5, 2e6)]
    model = uc.BuildupModel.transport(directions=8)
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda c: dose(c[0], c[1], model).dose, cases))
    assert threaded == [dose(layers, source, model).dose for layers, source in cases]
