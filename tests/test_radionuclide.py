"""Radionuclide sources by name: decay photon lines, chains in equilibrium, half-lives, and dose
rates per activity against published constants."""

import math

import pytest

import umbra_core as uc

CI = 3.7e10  # Bq


def line_near(source, energy_ev, tol_ev=1.0):
    """The weight of the one line within tol_ev of energy_ev."""
    found = [w for e, w in source.energy if abs(e - energy_ev) <= tol_ev]
    assert len(found) == 1, (energy_ev, found)
    return found[0]


# Energies (keV) and photons per 100 decays from ENSDF as given by NNDC NuDat 3; the tolerance
# is half a unit of the last published digit. Cs-137's line is its daughter Ba-137m's
# (89.90 % per Ba-137m decay, branching 94.70 %: 85.1 % per Cs-137 decay).
@pytest.mark.parametrize("name, kev, percent, tol", [
    ("Co60", 1173.228, 99.85, 0.005),
    ("Co60", 1332.492, 99.983, 0.0005),
    ("Cs137", 661.657, 85.1, 0.05),
    ("Ir192", 316.506, 82.71, 0.005),
    ("Am241", 59.541, 35.90, 0.005),
    ("I131", 364.489, 81.50, 0.005),
    ("Tc99m", 140.511, 89.00, 0.005),
])
def test_published_lines(name, kev, percent, tol):
    source = uc.Source.radionuclide(name)
    assert abs(100 * line_near(source, kev * 1e3) - percent) <= tol


@pytest.mark.parametrize("spellings", [
    ("Cs137", "Cs-137", "cs137", "CS-137"),
    ("Tc99_m1", "Tc99m", "Tc-99m", "tc99m", "Tc99m1"),
    ("Ba137_m1", "Ba-137m", "Ba137m", "ba137m1", "Ba137-m1"),
])
def test_spellings_name_the_same_nuclide(spellings):
    first = uc.Source.radionuclide(spellings[0]).energy
    for name in spellings[1:]:
        assert uc.Source.radionuclide(name).energy == first, name
        assert uc.Source.radionuclide_info(name)["nuclide"] == spellings[0]


def test_source_is_an_ordinary_photon_source(lead):
    src = uc.Source.radionuclide("Co60")
    assert type(src) is uc.Source and src.particle == "photon"
    lines = src.energy
    assert repr(src) == f"Source(particle='photon', energy={len(lines)} lines)"
    assert [e for e, _ in lines] == sorted(e for e, _ in lines)
    assert all(w > 0 and e >= 1e4 for e, w in lines)
    # the weights are photons per decay and sum to radionuclide_info's figure
    info = uc.Source.radionuclide_info("Co60")
    assert math.isclose(sum(w for _, w in lines), info["photons_per_decay"], rel_tol=1e-12)
    # dose per decay = dose per photon * photons per decay, line by line
    shield = [uc.Layer(5.0, lead)]
    per_decay = uc.calculate_dose(shield, src, "AP").scale(info["photons_per_decay"]).dose
    by_line = sum(w * uc.calculate_dose(shield, uc.Source("photon", e), "AP").dose for e, w in lines)
    assert math.isclose(per_decay, by_line, rel_tol=1e-12)


def test_cs137_chain_and_options():
    info = uc.Source.radionuclide_info("Cs137")
    # half-life 30.08 y (NuDat 3), ENSDF's year of 365.2422 d
    assert math.isclose(info["half_life_s"], 30.08 * 365.2422 * 86400, rel_tol=1e-4)
    assert [m[1] for m in info["decay_modes"]] == ["Ba137", "Ba137_m1"]
    assert math.isclose(sum(m[2] for m in info["decay_modes"]), 1.0, rel_tol=1e-6)
    assert [c[0] for c in info["chain"]] == ["Cs137", "Ba137_m1"]
    assert info["chain"][1][1] == pytest.approx(0.9469945)
    alone = uc.Source.radionuclide("Cs137", daughters=False)
    assert alone.energy == [(283500.0, pytest.approx(5.8e-6))]  # Cs-137's own weak gamma
    assert uc.Source.radionuclide_info("Cs137", daughters=False)["chain"] == [("Cs137", 1.0)]
    # Ba K X-rays (31-37 keV) come with the daughter unless xrays=False
    kx = lambda src: [e for e, _ in src.energy if 31e3 < e < 37e3]  # noqa: E731
    assert kx(uc.Source.radionuclide("Cs137")) and not kx(uc.Source.radionuclide("Cs137", xrays=False))


def test_cuts():
    full = uc.Source.radionuclide("Am241", min_energy_ev=0.0).energy
    assert min(e for e, _ in full) < 1e4 <= min(e for e, _ in uc.Source.radionuclide("Am241").energy)
    cut = uc.Source.radionuclide("Am241", min_energy_ev=5e4, min_intensity=1e-3).energy
    assert cut == [(e, w) for e, w in full if e >= 5e4 and w >= 1e-3]
    assert len(uc.Source.radionuclide("Co60", min_intensity=0.5).energy) == 2
    with pytest.raises(ValueError, match=r"^no decay photons for Co60: no line at or above 100000000 eV "
                                         r"and 0 photons per decay$"):
        uc.Source.radionuclide("Co60", min_energy_ev=1e8)


def test_radium_chain_stops_at_long_lived_descendant():
    chain = dict(uc.Source.radionuclide_info("Ra226")["chain"])
    assert list(chain)[:5] == ["Ra226", "Rn222", "Po218", "Pb214", "Bi214"] and "Po214" in chain
    assert "Pb210" not in chain  # 22.2 y: more than 1 % of Ra-226's 1600 y
    assert chain["Bi214"] == pytest.approx(1.0, abs=1e-3)
    # Bi-214 609.320 keV, 45.49 % per decay (NuDat 3), in equilibrium with Ra-226
    assert line_near(uc.Source.radionuclide("Ra226"), 609.320e3) == pytest.approx(0.4549, abs=1e-3)
    # U-238 takes Th-234 and Pa-234m (24.1 d, 1.17 min) but not U-234 (2.5e5 y)
    u238 = [c[0] for c in uc.Source.radionuclide_info("U238")["chain"]]
    assert u238[:3] == ["U238", "Th234", "Pa234_m1"] and "U234" not in u238
    # Mo-99 -> Tc-99m (6 h against 66 h) is transient, not secular, equilibrium: not added
    assert "Tc99_m1" not in dict(uc.Source.radionuclide_info("Mo99")["chain"])


@pytest.mark.parametrize("name, kwargs, error, message", [
    ("Xx99", {}, ValueError, "unknown nuclide: Xx99"),
    ("Cs0137", {}, ValueError, "unknown nuclide: Cs0137"),
    ("", {}, ValueError, "unknown nuclide: "),
    ("Fe56", {}, ValueError, "no decay photons for Fe56: stable nuclide"),
    ("Br92", {}, ValueError, "no decay photons for Br92: its photons are given as a continuous spectrum only"),
    ("Sr90", {"daughters": False}, ValueError, "no decay photons for Sr90: its decay data have no photon lines"),
    ("Co60", {"min_energy_ev": -1.0}, ValueError, "invalid min_energy_ev: -1 (must be >= 0 and finite)"),
    ("Co60", {"min_intensity": math.nan}, ValueError, "invalid min_intensity: NaN (must be >= 0 and finite)"),
    ("Co60", {"daughters": 1}, TypeError, None),
    ("Co60", {"min_energy_ev": "1"}, TypeError, None),
    (60, {}, TypeError, None),
])
def test_errors(name, kwargs, error, message):
    with pytest.raises(error) as e:
        uc.Source.radionuclide(name, **kwargs)
    if message is not None:
        assert str(e.value) == message
    if error is TypeError or message.startswith(("unknown", "invalid")):
        with pytest.raises(error):
            uc.Source.radionuclide_info(name, **kwargs)


def test_info_of_nuclides_without_lines():
    fe = uc.Source.radionuclide_info("Fe56")
    assert fe["half_life_s"] == math.inf and fe["chain"] == [] and fe["photons_per_decay"] == 0.0
    br = uc.Source.radionuclide_info("Br92")
    assert br["photon_continuum"] and br["photons_per_decay"] == 0.0 and br["half_life_s"] > 0
    # Sr-90 -> Y-90: only Y-90's very weak lines; their bremsstrahlung is not modelled
    sr = uc.Source.radionuclide_info("Sr90")
    assert [c[0] for c in sr["chain"]] == ["Sr90", "Y90"] and 0 < sr["photons_per_decay"] < 1e-3


# Exposure-rate constants, R·m²/(Ci·h) at 1 m: Cs-137 (with Ba-137m) 0.33 and Co-60 1.32
# (Radiological Health Handbook, US DHEW 1970; the "gamma constants" 3.3 and 13.2 R·cm²/(mCi·h)).
# They measure air kerma (1 R = 0.00876 Gy of air kerma, W/e = 33.97 J/C), while the module
# gives effective dose (ICRP 116, AP). The conversion E/K_air per line is the ICRP 116
# coefficient (the module's own, per unit fluence) over the air kerma per unit fluence,
# E_gamma·(mu_en/rho)_air with mu_en/rho of air from Hubbell & Seltzer (NISTIR 5632), log-log
# between their table energies; its value near 1.0 (1.02 at 662 keV) is the difference between
# the two quantities at these energies.
MU_EN_AIR = [(0.6e6, 0.02966), (0.8e6, 0.02883), (1.0e6, 0.02789), (1.25e6, 0.02666), (1.5e6, 0.02547)]


def mu_en_air(e):
    for (e0, m0), (e1, m1) in zip(MU_EN_AIR, MU_EN_AIR[1:]):
        if e0 <= e <= e1:
            return math.exp(math.log(m0) + math.log(e / e0) / math.log(e1 / e0) * math.log(m1 / m0))
    raise ValueError(e)


@pytest.mark.parametrize("name, constant, main_lines", [
    ("Cs137", 0.33, [661.657e3]),
    ("Co60", 1.32, [1173.228e3, 1332.492e3]),
])
def test_dose_rate_of_one_curie_at_one_metre(name, constant, main_lines):
    air = [uc.Layer(100.0)]  # void: no attenuation, R = 1 m
    src = uc.Source.radionuclide(name)
    photons = uc.Source.radionuclide_info(name)["photons_per_decay"]
    sv_per_h = uc.calculate_dose(air, src, "AP").scale(CI * photons * 3600).dose
    # The one-call form gives the same rate, in any unit.
    rate = uc.calculate_radionuclide_dose_rate(air, name, CI, "AP")
    assert rate.dose_rate("Sv/h") == pytest.approx(sv_per_h, rel=1e-14)
    assert rate.source_strength == pytest.approx(CI * photons, rel=1e-15)
    area = 4 * math.pi * 100.0 ** 2
    weights = [line_near(src, e) for e in main_lines]
    h = [uc.calculate_dose(air, uc.Source("photon", e), "AP").dose * area for e in main_lines]  # Sv cm²
    k = [e * 1.602176634e-19 * mu_en_air(e) * 1e3 for e in main_lines]  # Gy cm²
    e_per_k = sum(w * x for w, x in zip(weights, h)) / sum(w * x for w, x in zip(weights, k))
    published = constant * 0.00876 * e_per_k  # Sv/h of effective dose
    assert abs(sv_per_h / published - 1) < 0.04, (sv_per_h, published)


def test_activity_to_dose_rate_in_one_call(lead):
    wall = [uc.Layer(95.0), uc.Layer(5.0, lead)]
    gp = uc.BuildupModel.gp("lead")
    r = uc.calculate_radionuclide_dose_rate(wall, "Ir-192", 1e12, "AP", buildup=gp, xrays=False)
    src = uc.Source.radionuclide("Ir192", xrays=False)
    per_photon = uc.calculate_dose(wall, src, "AP", buildup=gp)
    photons = uc.Source.radionuclide_info("Ir192", xrays=False)["photons_per_decay"]
    assert r.dose == pytest.approx(per_photon.dose * 1e12 * photons, rel=1e-14)
    assert r.buildup_factor == per_photon.buildup_factor
    for unit, factor in [("Sv/s", 1.0), ("Sv/h", 3600.0), ("mSv/h", 3.6e6), ("uSv/h", 3.6e9),
                         ("\u00b5Sv/h", 3.6e9), ("nSv/h", 3.6e12)]:
        assert r.dose_rate(unit) == r.dose * factor
    assert r.dose_rate() == r.dose


@pytest.mark.parametrize("call, error, message", [
    (lambda: uc.calculate_radionuclide_dose_rate([uc.Layer(1.0)], "Cs137", 0.0, "AP"), ValueError,
     "invalid activity: 0 Bq (must be > 0 and finite)"),
    (lambda: uc.calculate_radionuclide_dose_rate([uc.Layer(1.0)], "Cs137", math.inf, "AP"), ValueError,
     "invalid activity: inf Bq (must be > 0 and finite)"),
    (lambda: uc.calculate_radionuclide_dose_rate([uc.Layer(1.0)], "Fe56", 1.0, "AP"), ValueError,
     "no decay photons for Fe56: stable nuclide"),
    (lambda: uc.calculate_radionuclide_dose_rate([uc.Layer(1.0)], "Cs137", 1.0, "XY"), ValueError, None),
    (lambda: uc.calculate_radionuclide_dose_rate([uc.Layer(1.0)], "Cs137", 1.0, "AP", daughters=1), TypeError,
     "argument 'daughters' must be bool, not 'int'"),
    (lambda: uc.calculate_radionuclide_dose_rate([uc.Layer(1.0)], "Cs137", 1.0, "AP").dose_rate("rem/h"),
     ValueError, 'unknown dose-rate unit "rem/h": must be one of ["Sv/s", "Sv/h", "mSv/h", "uSv/h", "\u00b5Sv/h", '
                 '"nSv/h"] or, for air kerma, the same in Gy'),
    (lambda: uc.calculate_flux([uc.Layer(1.0)], uc.Source("photon", 1e6)).dose_rate(), ValueError,
     "this result has no dose: it comes from a flux calculation"),
])
def test_radionuclide_dose_rate_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message is None or str(info.value) == message


def _nuclides_with_lines():
    """Every nuclide whose decay data give discrete photon lines, from the data manifest."""
    from pathlib import Path

    manifest = Path(__file__).resolve().parents[1] / "data" / "MANIFEST.tsv"
    names = []
    for row in manifest.read_text(encoding="utf-8").splitlines():
        fields = row.split("\t")
        if fields[0] == "DECAY_NUCLIDES" and not fields[6].startswith("0 gamma + 0 X-ray"):
            names.append(fields[1])
    return names


def test_every_nuclide_with_every_gp_medium_behind_thin_and_thick_walls():
    # No nuclide fails for lines that lie outside the G-P data or deep beyond its 40 mfp, and every
    # result is finite. About 1,800 nuclides x 5 media x 2 walls: a few seconds (budget 60 s).
    import warnings

    media = {"air": uc.Material({"N": 0.7553, "O": 0.2318, "Ar": 0.0128}, 0.001205),
             "water": uc.Material({"H2O": 1.0}, 1.0),
             "concrete": uc.Material({"H": 0.01, "O": 0.529, "Si": 0.337, "Ca": 0.044, "Al": 0.034,
                                      "Na": 0.016, "Fe": 0.014, "K": 0.013, "Mg": 0.002, "C": 0.001}, 2.3),
             "iron": uc.Material({"Fe": 1.0}, 7.874), "lead": uc.Material({"Pb": 1.0}, 11.35)}
    walls = {name: ([uc.Layer(0.1 if name != "air" else 100.0, m)], [uc.Layer(200.0 if name != "air" else 1e6, m)])
             for name, m in media.items()}
    models = {name: uc.BuildupModel.gp(name) for name in media}
    names = _nuclides_with_lines()
    assert len(names) > 1500
    checked = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        for name in names:
            try:
                source = uc.Source.radionuclide(name)
            except ValueError:  # every line below the 10 keV cut: refused by name, as documented
                continue
            for medium, model in models.items():
                for wall in walls[medium]:
                    r = uc.calculate_dose(wall, source, "AP", buildup=model)
                    assert math.isfinite(r.dose) and math.isfinite(r.buildup_factor), (name, medium)
                    assert r.buildup_factor >= 1.0 or r.dose == 0.0, (name, medium, r.buildup_factor)
            checked += 1
    assert checked > 1400


# ---- Spontaneous-fission neutrons (Cf-252)

def test_cf252_neutron_source_from_the_decay_data():
    src = uc.Source.radionuclide("Cf-252", particle="neutron")
    info = uc.Source.radionuclide_info("Cf252")
    assert src.particle == "neutron" and len(src.energy) > 80  # 121 intervals, those below 10 keV cut
    per_decay = sum(w for _, w in src.energy)
    assert per_decay == pytest.approx(info["neutrons_per_decay"], rel=1e-12)
    # 2.314e6 neutrons/s per microgram (Martin, Knauer and Balo, Appl. Radiat. Isot. 53, 785 (2000));
    # with the decay data's half-life and the AME2020 mass of Cf-252, 252.081627 u.
    decays_per_s_per_ug = math.log(2) / info["half_life_s"] * 6.02214076e23 / 252.081627 * 1e-6
    assert per_decay * decays_per_s_per_ug == pytest.approx(2.314e6, rel=0.01)
    # Mean energy of the Cf-252 spontaneous-fission spectrum: 2.13 MeV (ISO 8529-1:2001).
    mean = sum(e * w for e, w in src.energy) / per_decay
    assert mean == pytest.approx(2.13e6, rel=0.01)
    # The photon source is what it was; photons are still the default.
    assert uc.Source.radionuclide("Cf252").particle == "photon"


def test_neutron_dose_rate_of_cf252_in_one_call():
    layers = [uc.Layer(100.0)]
    r = uc.calculate_radionuclide_dose_rate(layers, "Cf-252", 1e9, "AP", particle="neutron")
    src = uc.Source.radionuclide("Cf252", particle="neutron")
    per_neutron = uc.calculate_dose(layers, src, "AP")
    n_per_decay = uc.Source.radionuclide_info("Cf252")["neutrons_per_decay"]
    assert r.dose == pytest.approx(per_neutron.dose * 1e9 * n_per_decay, rel=1e-14)
    with pytest.raises(ValueError, match="G-P build-up factors are for photons"):
        uc.calculate_radionuclide_dose_rate(layers, "Cf-252", 1e9, "AP", uc.BuildupModel.gp("water"),
                                            particle="neutron")


@pytest.mark.parametrize("name, message", [
    ("Co60", "no decay neutrons for Co60: its decay data have no spontaneous-fission neutron spectrum (of the "
             "decay sublibrary only Cf252 has one)"),
    ("Cm244", "no decay neutrons for Cm244: its decay data have no spontaneous-fission neutron spectrum (of the "
              "decay sublibrary only Cf252 has one)"),
    ("Fe56", "no decay neutrons for Fe56: stable nuclide"),
])
def test_a_neutron_request_without_neutron_data_is_refused(name, message):
    with pytest.raises(ValueError) as info:
        uc.Source.radionuclide(name, particle="neutron")
    assert str(info.value) == message
    assert uc.Source.radionuclide_info(name)["neutrons_per_decay"] == 0.0
    with pytest.raises(ValueError, match="particle must be 'neutron' or 'photon', got 'alpha'"):
        uc.Source.radionuclide("Cf252", particle="alpha")
