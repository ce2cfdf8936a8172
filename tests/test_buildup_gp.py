"""Standard photon build-up factors: the G-P fits of ANSI/ANS-6.4.3-1991 (BuildupModel.gp)."""

import csv
import inspect
import math
import warnings
from pathlib import Path

import pytest

import umbra_core as uc
from umbra_core import BuildupModel, Layer, Material, Source

WATER = Material({"H2O": 1.0}, 1.0)
LEAD = Material({"Pb": 1.0}, 11.35)
IRON = Material({"Fe": 1.0}, 7.874)

REFERENCE = Path(__file__).resolve().parents[2] / "shared" / "reference" / "ans-6.4.3-gp"


def tau_per_cm(material, energy):
    return -math.log(uc.calculate_photon_transmission_fraction([Layer(1.0, material)], energy))


def at_depth(model, energy, mfp, material=WATER):
    """The result behind one layer `mfp` mean free paths thick at `energy` (eV)."""
    layer = Layer(mfp / tau_per_cm(material, energy), material)
    with warnings.catch_warnings():
        if mfp <= 40:  # the optical thickness may land a rounding error above 40
            warnings.simplefilter("ignore")
        return uc.calculate_photon_uncollided_flux([layer], energy, buildup=model)


def b_at(medium, energy, mfp, response="exposure"):
    r = at_depth(BuildupModel.gp(medium, response), energy, mfp)
    assert r.optical_thickness == pytest.approx(mfp, rel=1e-12)
    return r.buildup_factor


def gp_formula(b, c, a, xk, d, x):
    """The G-P formula as the standard writes it."""
    k = c * x**a + d * (math.tanh(x / xk - 2) - math.tanh(-2)) / (1 - math.tanh(-2))
    return 1 + (b - 1) * x if k == 1 else 1 + (b - 1) * (k**x - 1) / (k - 1)


# Where the G-P form itself departs from the tabulated B by more than 3 % (its fit error, the
# same with the coefficients used by hand): (medium, MeV, mfp or None for every depth) -> bound.
FIT_ERRORS = {
    ("lead", 0.1, 40.0): 0.105,  # -10 %, the known worst point
    ("lead", 0.1, None): 0.055,
    ("lead", 5.0, 1.0): 0.05, ("lead", 6.0, 1.0): 0.05, ("lead", 8.0, 1.0): 0.05,
    ("lead", 10.0, 1.0): 0.05, ("lead", 15.0, 1.0): 0.05,
    ("iron", 15.0, 1.0): 0.035,
    ("water", 0.1, 10.0): 0.035,
}
# The extra lead sets next to the K edge fit their tables within 14 %.
LEAD_K_EDGE_SETS = {0.088, 0.089, 0.09, 0.11, 0.12, 0.13, 0.14, 0.16}


def tolerance(medium, mev, mfp):
    if medium == "lead" and mev in LEAD_K_EDGE_SETS:
        return 0.15
    return FIT_ERRORS.get((medium, mev, mfp), FIT_ERRORS.get((medium, mev, None), 0.03))


# Exposure build-up factors, point isotropic source: lead, iron and concrete from NUREG/CR-5740
# (ORNL/RSIC-49/R1, 1991) Table 3; water from ORNL/RSIC-49 (Trubey, 1988).
PUBLISHED = [
    ("lead", 0.5, 10, 2.1), ("lead", 0.5, 40, 3.31), ("lead", 1, 10, 3.51), ("lead", 1, 40, 7.79),
    ("lead", 0.1, 40, 6.43e10),
    ("iron", 0.5, 5, 7.68), ("iron", 0.5, 20, 55.4), ("iron", 1, 5, 6.74), ("iron", 1, 20, 41.3),
    ("iron", 5, 5, 3.53), ("iron", 5, 20, 15.2),
    ("concrete", 0.1, 10, 25.6), ("concrete", 0.1, 40, 214), ("concrete", 1, 10, 20.7), ("concrete", 1, 40, 164),
    ("water", 0.1, 1, 4.55), ("water", 0.1, 20, 2170), ("water", 1, 1, 2.08), ("water", 1, 20, 74),
]


@pytest.mark.parametrize("medium, mev, mfp, published", PUBLISHED)
def test_published_exposure_buildup(medium, mev, mfp, published):
    assert b_at(medium, mev * 1e6, mfp) == pytest.approx(published, rel=tolerance(medium, mev, float(mfp)))


@pytest.mark.skipif(not REFERENCE.is_dir(), reason="the reference tables are not on this machine")
def test_every_tabulated_point_from_1_to_40_mfp():
    """Every tabulated B of lead, iron, concrete and water at 1-40 mfp and at every tabulated
    energy of the four media."""
    failures, count = [], 0
    with (REFERENCE / "buildup_factor_tables_exposure.tsv").open() as f:
        for row in csv.DictReader(f, delimiter="\t"):
            mev, mfp, published = float(row["energy_MeV"]), float(row["mfp"]), float(row["B"])
            if mfp < 1:
                continue
            count += 1
            b = b_at(row["material"], mev * 1e6, mfp)
            if abs(b / published - 1) > tolerance(row["material"], mev, mfp):
                failures.append((row["material"], mev, mfp, published, b))
    assert count > 1500
    assert not failures


@pytest.mark.parametrize("medium, low, mid, high", [
    ("iron", 0.6e6, 0.7e6, 0.8e6), ("water", 2e6, 3e6, 4e6), ("lead", 0.3e6, 0.35e6, 0.4e6),
    ("concrete", 0.15e6, 0.17e6, 0.2e6), ("air", 8e6, 9e6, 10e6), ("lead", 3e4, 3.5e4, 4e4),
])
@pytest.mark.parametrize("mfp", [2.0, 15.0, 39.0])
def test_interpolation_lies_between_neighbours(medium, low, mid, high, mfp):
    lo, hi = b_at(medium, low, mfp), b_at(medium, high, mfp)
    assert min(lo, hi) < b_at(medium, mid, mfp) < max(lo, hi)


def test_two_layers_by_broders_sum():
    """Water then lead at 1 MeV, by hand from the standard's 1 MeV coefficients (ANSI/ANS-6.4.3
    G-P table, exposure): water b 2.103, c 1.441, a -0.089, Xk 14.22, d 0.0378; lead b 1.367,
    c 0.811, a 0.051, Xk 13.67, d -0.0283."""
    water_k, lead_k = (2.103, 1.441, -0.089, 14.22, 0.0378), (1.367, 0.811, 0.051, 13.67, -0.0283)
    layers = [Layer(30.0, WATER), Layer(5.0, LEAD)]
    t1 = 30.0 * tau_per_cm(WATER, 1e6)
    t2 = 5.0 * tau_per_cm(LEAD, 1e6)
    by_hand = gp_formula(*water_k, t1) + gp_formula(*lead_k, t1 + t2) - gp_formula(*lead_k, t1)
    r = uc.calculate_photon_uncollided_flux(layers, 1e6, buildup=BuildupModel.gp(["water", "lead"]))
    assert r.buildup_factor == pytest.approx(by_hand, rel=1e-12)
    # One medium for the whole shield: B of that medium at the total optical thickness.
    single = uc.calculate_photon_uncollided_flux(layers, 1e6, buildup=BuildupModel.gp("lead"))
    assert single.buildup_factor == pytest.approx(gp_formula(*lead_k, t1 + t2), rel=1e-12)


def test_per_layer_media_special_cases():
    layers = [Layer(10.0, IRON), Layer(4.0), Layer(20.0, IRON)]
    whole = uc.calculate_flux(layers, Source("photon", 1.25e6), BuildupModel.gp("iron")).buildup_factor
    # The same medium in every layer telescopes to the single-medium value; a void layer adds
    # no depth, so its medium (or None) does not matter.
    for media in (["iron", None, "iron"], ["iron", "lead", "iron"]):
        r = uc.calculate_flux(layers, Source("photon", 1.25e6), BuildupModel.gp(media))
        assert r.buildup_factor == pytest.approx(whole, rel=1e-12)


def test_dose_flux_and_functions_agree():
    layers = [Layer(20.0, WATER), Layer(5.0, LEAD)]
    model = BuildupModel.gp(["water", "lead"])
    bare = uc.calculate_dose(layers, Source("photon", 0.662e6), "AP")
    built = uc.calculate_dose(layers, Source("photon", 0.662e6), "AP", model)
    assert built.buildup_factor > 1
    assert built.dose == pytest.approx(bare.dose * built.buildup_factor, rel=1e-14)
    assert built.flux == pytest.approx(bare.flux * built.buildup_factor, rel=1e-14)
    for r in (uc.calculate_flux(layers, Source("photon", 0.662e6), model),
              uc.calculate_photon_uncollided_flux(layers, 0.662e6, model),
              uc.calculate_photon_dose_rate(layers, 0.662e6, "AP", model)):
        assert r.buildup_factor == built.buildup_factor


def test_spectrum_lines_each_at_their_own_energy():
    layers = [Layer(3.0, LEAD)]
    model = BuildupModel.gp("lead")
    lines = [(0.5e6, 1.0), (2e6, 3.0)]
    one = [uc.calculate_dose(layers, Source("photon", e), "ISO", model) for e, _ in lines]
    r = uc.calculate_dose(layers, Source("photon", lines), "ISO", model)
    bare = uc.calculate_dose(layers, Source("photon", lines), "ISO")
    assert one[0].buildup_factor != one[1].buildup_factor
    assert r.dose == pytest.approx(0.25 * one[0].dose + 0.75 * one[1].dose, rel=1e-14)
    # The build-up factor of a spectrum is the ratio of its result with build-up to that without.
    assert r.buildup_factor == pytest.approx(r.dose / bare.dose, rel=1e-14)
    flux = uc.calculate_flux(layers, Source("photon", lines), model)
    assert flux.buildup_factor == pytest.approx(flux.flux / uc.calculate_flux(layers, Source("photon", lines)).flux,
                                                rel=1e-14)
    with pytest.raises(ValueError, match="outside the G-P build-up data of lead"):
        uc.calculate_dose(layers, Source("photon", 2e4), "ISO", model)  # a single energy still fails


@pytest.mark.parametrize("model, layers, factor", [
    (BuildupModel.constant(2.5), [Layer(3.0, LEAD)], 2.5),
    (None, [Layer(3.0, LEAD)], 1.0),
    (BuildupModel.linear(1.0), [], 1.0),               # no shield: nothing to build up, and no NaN
    (BuildupModel.gp("lead"), [Layer(1e4, LEAD)], 1.0),  # nothing gets through: exp(-tau) is 0
])
def test_spectrum_build_up_factor_edge_cases(model, layers, factor):
    r = uc.calculate_flux(layers, Source("photon", [(0.5e6, 1.0), (2e6, 3.0)]), model)
    assert r.buildup_factor == pytest.approx(factor, rel=1e-14)


def test_spectrum_lines_outside_the_data_take_the_factor_of_its_nearest_end():
    lines = [(0.5e6, 1.0), (2e6, 3.0)]
    model = BuildupModel.gp("lead")
    # Behind 3 cm of lead a 20 keV line carries nothing: no error, no warning, the same dose.
    thick = [Layer(3.0, LEAD)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = uc.calculate_dose(thick, Source("photon", lines + [(2e4, 1.0)]), "ISO", model)
    ref = uc.calculate_dose(thick, Source("photon", lines), "ISO", model)
    assert r.dose == pytest.approx(ref.dose * 4 / 5, rel=1e-14)
    # Behind 10 µm it does carry dose: its factor is lead's at 30 keV, and one warning says so.
    thin = [Layer(1e-3, LEAD)]
    with pytest.warns(UserWarning, match=r"^Extrapolating: 1 of 3 lines lie outside the energies of the G-P "
                                         r"build-up data \(the factor of the nearest end is used\), carrying "
                                         r"\d+\.\d % of the result\. Build-up factor may be inaccurate\.$") as record:
        low = uc.calculate_dose(thin, Source("photon", lines + [(2e4, 1.0)]), "ISO", model)
    assert len(record) == 1
    bare = uc.calculate_flux(thin, Source("photon", 2e4))
    with pytest.warns(UserWarning, match="1 of 1 lines"):
        line = uc.calculate_flux(thin, Source("photon", [(2e4, 1.0)]), model)
    # lead's 30 keV coefficients at the 20 keV line's own depth
    at_end = at_depth(model, 3e4, bare.optical_thickness, LEAD).buildup_factor
    assert line.buildup_factor == pytest.approx(at_end, rel=1e-9) and line.buildup_factor > 1
    assert line.flux == pytest.approx(bare.flux * line.buildup_factor, rel=1e-14)
    assert math.isfinite(low.dose) and low.dose > 0


def test_deep_lines_that_carry_nothing_neither_warn_nor_inflate_the_factor():
    # Cs-137 behind 10 cm of lead: its X-rays lie thousands of mean free paths deep, where the G-P
    # form overflows; they carry nothing, so there is no warning and the factor is the 662 keV one's.
    wall = [Layer(10.0, LEAD)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = uc.calculate_dose(wall, Source.radionuclide("Cs137"), "AP", BuildupModel.gp("lead"))
        line = uc.calculate_dose(wall, Source("photon", 661657.0), "AP", BuildupModel.gp("lead"))
    assert math.isfinite(r.buildup_factor) and r.buildup_factor == pytest.approx(line.buildup_factor, rel=1e-6)


def test_responses():
    assert b_at("air", 1e6, 10, "energy_absorption") == b_at("air", 1e6, 10, "exposure")
    assert b_at("iron", 1e6, 10, "energy_absorption") != b_at("iron", 1e6, 10)


def test_beyond_40_mfp_warns():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        inside = uc.calculate_flux([Layer(39.5 / tau_per_cm(WATER, 1e6), WATER)], Source("photon", 1e6),
                                   BuildupModel.gp("water"))
    with pytest.warns(UserWarning, match=r"^Extrapolating: optical thickness 45(\.\d+)? mfp is beyond the 40 mfp "
                                         r"of the G-P build-up fits\. Build-up factor may be inaccurate\.$"):
        beyond = at_depth(BuildupModel.gp("water"), 1e6, 45.0)
    assert beyond.buildup_factor > inside.buildup_factor
    # A spectrum warns once, for its deepest line; models other than G-P never warn.
    layer = [Layer(45.0 / tau_per_cm(WATER, 1e6), WATER)]
    with pytest.warns(UserWarning, match="Extrapolating") as record:
        uc.calculate_dose(layer, Source("photon", [(1e6, 1.0), (0.5e6, 1.0)]), "AP", BuildupModel.gp("water"))
    assert len(record) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        uc.calculate_dose(layer, Source("photon", 1e6), "AP", BuildupModel.linear(1.0))
        with pytest.raises(UserWarning):  # a warning filter that raises turns into the exception
            uc.calculate_dose(layer, Source("photon", 1e6), "AP", BuildupModel.gp("water"))


@pytest.mark.parametrize("call, message", [
    (lambda: b_at("lead", 2e4, 1), "energy 20000 eV is outside the G-P build-up data of lead (exposure): "
                                   "[30000, 15000000] eV"),
    (lambda: b_at("water", 2e7, 1, "energy_absorption"),
     "energy 20000000 eV is outside the G-P build-up data of water (energy_absorption): [15000, 15000000] eV"),
    (lambda: uc.calculate_dose([Layer(5.0, WATER)], Source("neutron", 2e6), "AP", BuildupModel.gp("water")),
     "G-P build-up factors are for photons: no G-P build-up for a neutron source"),
    (lambda: uc.calculate_neutron_uncollided_flux([Layer(5.0, WATER)], 2e6, BuildupModel.gp("water")),
     "G-P build-up factors are for photons: no G-P build-up for a neutron source"),
    (lambda: uc.calculate_secondary_photon_dose([Layer(5.0, WATER)], Source("neutron", 2e6), "AP",
                                                BuildupModel.gp("water")),
     "G-P build-up factors are for photons: no G-P build-up for a neutron source"),
    (lambda: uc.calculate_flux([Layer(1.0, WATER)] * 3, Source("photon", 1e6), BuildupModel.gp(["water", "lead"])),
     "G-P build-up with 2 media (one per layer) for a shield of 3 layers"),
    (lambda: uc.calculate_flux([Layer(1.0, WATER)], Source("photon", 1e6), BuildupModel.gp([None])),
     "G-P build-up: layer 1 has a material but no medium (None is for void layers only)"),
    (lambda: BuildupModel.gp("steel"), 'invalid medium "steel": must be one of ["air", "concrete", "iron", "lead", '
                                       '"water"]'),
    (lambda: BuildupModel.gp(["lead", "Lead"]), 'invalid medium "Lead": must be one of'),
    (lambda: BuildupModel.gp("lead", "dose"), 'invalid response "dose": must be one of ["exposure", '
                                              '"energy_absorption"]'),
    (lambda: BuildupModel.gp([]), "argument 'medium' must name one medium per layer, not an empty list"),
])
def test_errors(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("args", [(1.0,), (["lead", 3],), ("lead", 1), (None,), ({"lead"},)])
def test_wrong_types(args):
    with pytest.raises(TypeError):
        BuildupModel.gp(*args)


def test_repr_signature_and_docstring():
    single = BuildupModel.gp("lead")
    layered = BuildupModel.gp(("water", None, "lead"), response="energy_absorption")
    assert repr(single) == 'BuildupModel.gp(medium="lead", response="exposure")'
    assert repr(layered) == 'BuildupModel.gp(medium=["water", None, "lead"], response="energy_absorption")'
    assert repr(eval(repr(layered), {"BuildupModel": BuildupModel})) == repr(layered)
    assert str(inspect.signature(BuildupModel.gp)) == "(medium, response='exposure')"
    doc = BuildupModel.gp.__doc__
    assert "ANSI/ANS-6.4.3" in doc and "coherent" in doc and "Broder" in doc


def test_lines_far_beyond_the_fits_contribute_nothing_rather_than_nan():
    # Cs-137's barium X-rays sit some 1,400 mfp deep in 5 cm of lead, where the G-P form
    # overflows; the 662 keV line carries the dose.
    import warnings

    lead = uc.Material({"Pb": 1.0}, 11.35)
    wall = [Layer(95.0), Layer(4.96, lead)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = uc.calculate_dose(wall, Source.radionuclide("Cs137"), "AP", buildup=uc.BuildupModel.gp("lead"))
    plain = uc.calculate_dose(wall, Source.radionuclide("Cs137"), "AP")
    assert math.isfinite(r.dose) and r.dose > plain.dose > 0
