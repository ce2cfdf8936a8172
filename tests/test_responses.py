"""Air kerma and the ambient dose equivalent H*(10), accepted wherever a dose geometry is."""

import math
import warnings

import pytest

import umbra_core as uc
from umbra_core import BuildupModel, Layer, Source

R = 100.0
AREA = 4 * math.pi * R * R  # cm², the spreading at the dose point of an empty 1 m sphere


def per_fluence(particle, energy, response):
    """The module's response per unit fluence (pSv cm², or pGy cm² for air kerma)."""
    return uc.calculate_dose([Layer(R)], Source(particle, energy), response).dose * AREA / 1e-12


@pytest.mark.parametrize("particle, energy_mev, response, value", [
    # ICRP 74 (ICRU 57), ambient dose equivalent per fluence, pSv cm²: photons (Table A.21) and
    # neutrons (Table A.42).
    ("photon", 0.01, "H*(10)", 0.061), ("photon", 1.0, "H*(10)", 5.20), ("photon", 10.0, "H*(10)", 25.6),
    ("neutron", 1e-9, "H*(10)", 6.60), ("neutron", 2.53e-8, "H*(10)", 10.6), ("neutron", 14.0, "H*(10)", 520.0),
    ("neutron", 20.0, "H*(10)", 600.0),
])
def test_tabulated_points_are_reproduced(particle, energy_mev, response, value):
    assert per_fluence(particle, energy_mev * 1e6, response) == pytest.approx(value, rel=1e-12)


@pytest.mark.parametrize("energy_mev, mu_en", [
    # Mass energy-absorption coefficients of dry air, cm²/g (Hubbell & Seltzer, NIST SRD 126 /
    # NISTIR 5632): air kerma per fluence is E·mu_en/rho within the radiative fraction g (< 1 % in
    # air up to 3 MeV). The module's table is ICRP 116's E/Phi over E/K, mean of the six geometries.
    (0.03, 0.1537), (0.1, 0.02325), (0.662, None), (1.0, 0.02789), (2.0, 0.02345), (3.0, 0.02057),
])
def test_air_kerma_per_fluence_against_e_mu_en(energy_mev, mu_en):
    kerma = per_fluence("photon", energy_mev * 1e6, "air_kerma")
    if mu_en is None:  # between table points: the module's own log-log rule, checked for order only
        assert per_fluence("photon", 0.6e6, "air_kerma") < kerma < per_fluence("photon", 0.8e6, "air_kerma")
        return
    reference = energy_mev * mu_en * 0.1602176634 * 1000.0  # pGy cm²
    assert kerma == pytest.approx(reference, rel=0.01)


@pytest.mark.parametrize("name, constant", [
    # Exposure-rate constants, R·m²/(Ci·h) at 1 m (Radiological Health Handbook, US DHEW 1970):
    # Cs-137 (with Ba-137m) 0.33, Co-60 1.32; 1 R is 0.00876 Gy of air kerma (W/e = 33.97 J/C).
    ("Cs137", 0.33), ("Co60", 1.32),
])
def test_air_kerma_rate_constants_from_the_decay_lines(name, constant):
    r = uc.calculate_radionuclide_dose_rate([Layer(R)], name, 3.7e10, "air_kerma")
    assert r.dose_rate("Gy/h") == pytest.approx(constant * 0.00876, rel=0.04)


def test_every_path_that_takes_a_geometry_takes_a_response():
    water = uc.Material({"H2O": 1.0}, 1.0)
    layers = [Layer(20.0, water), Layer(10.0)]
    photon, neutron = Source("photon", 662e3), Source("neutron", 2e6)
    for response, source in (("air_kerma", photon), ("H*(10)", photon), ("H*(10)", neutron)):
        a = uc.calculate_dose(layers, source, response)
        p = source.particle
        b = (uc.calculate_photon_dose_rate if p == "photon" else uc.calculate_neutron_dose_rate)(
            layers, source.energy, response)
        assert a.dose == b.dose > 0
        spectrum = uc.calculate_dose(layers, Source(p, [(source.energy, 1.0), (source.energy, 1.0)]), response)
        assert spectrum.dose == pytest.approx(a.dose, rel=1e-14)
        q = uc.Quantity.dose(response)
        assert 0 < uc.importance_at(layers, source, q, 10.0) < 1
        assert uc.build_radial_grid(layers, source, q)[0] == 0.0
    plan = uc.build_weight_windows_maybe([Layer(100.0, water)], neutron, uc.Quantity.dose("H*(10)"), "neutron",
                                         energy_groups=4)
    assert plan is not None and len(plan.lower_bounds) == 4
    c = uc.calculate_secondary_photon_dose([Layer(30.0, water)], uc.Source("neutron", 14.1e6), "H*(10)")
    assert c.neutron_dose > 0 and c.secondary_photon_dose > 0
    # Build-up records and fits: keys with the response in place of the geometry.
    record = uc.BuildupResult()
    record.buildup = {"dose-H*(10)-neutron": 1.7, "dose-air_kerma-photon": 2.5}
    assert uc.calculate_dose(layers, neutron, "H*(10)", buildup=record).buildup_factor == 1.7
    assert uc.calculate_dose(layers, photon, "air_kerma", buildup=record).buildup_factor == 2.5
    record.mc = {"dose-H*(10)-neutron": 1.0, "dose-H*(10)-coupled-photon": 0.5}
    record.pk = {"dose-H*(10)-neutron": 0.5}
    record.synthesize_dose_totals()
    assert record.mc["dose-H*(10)-total"] == 1.5 and record.buildup["dose-H*(10)-total"] == 3.0


@pytest.mark.parametrize("call, message", [
    (lambda: uc.calculate_dose([Layer(1.0)], Source("neutron", 2e6), "air_kerma"),
     "air kerma is a photon quantity: there is no air_kerma for neutrons"),
    (lambda: uc.calculate_dose([Layer(1.0)], Source("photon", 15e6), "H*(10)"),
     "energy 15000000 eV is outside data range [10000, 10000000] for nuclide photon dose H*(10)"),
    (lambda: uc.calculate_dose([Layer(1.0)], Source("neutron", 25e6), "H*(10)"),
     "energy 25000000 eV is outside data range [0.001, 20000000] for nuclide neutron dose H*(10)"),
    (lambda: uc.calculate_dose([Layer(1.0)], Source("photon", 25e6), "air_kerma"),
     "energy 25000000 eV is outside data range [10000, 20000000] for nuclide photon dose air_kerma"),
    (lambda: uc.calculate_dose([Layer(1.0)], Source("photon", 1e6), "h*(10)"), None),
])
def test_out_of_range_and_unknown_responses(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert message is None or str(info.value) == message


def test_the_energy_absorption_build_up_with_air_kerma_warns():
    layers = [Layer(5.0, uc.Material({"Pb": 1.0}, 11.35))]
    with pytest.warns(UserWarning, match="air kerma goes with the exposure response"):
        uc.calculate_dose(layers, Source("photon", 1e6), "air_kerma", BuildupModel.gp("lead", "energy_absorption"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        uc.calculate_dose(layers, Source("photon", 1e6), "air_kerma", BuildupModel.gp("lead"))
        uc.calculate_dose(layers, Source("photon", 1e6), "AP", BuildupModel.gp("lead", "energy_absorption"))
