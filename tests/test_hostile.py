"""Hostile arguments through every entry point: documented exceptions, no crash, no leak."""

import gc
import math
import sys

import pytest

import umbra_core as uc
from umbra_core import BuildupModel, BuildupResult, InterpolationResult, Layer, Material, Source


class Raises:
    """An object whose conversions and repr all raise."""

    def __float__(self):
        raise RuntimeError("float")

    def __index__(self):
        raise RuntimeError("index")

    def __repr__(self):
        raise RuntimeError("repr")

    def __iter__(self):
        raise RuntimeError("iter")

    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise RuntimeError("getitem")


HOSTILE = [None, "AP", b"AP", 1, -1.0, math.nan, math.inf, -math.inf, 1e308, [], (), {}, [None],
           [Layer(1.0)] * 3, Raises(), object(), [(1.0, 2.0)], [(math.nan, 1.0)], True]


def entry_points():
    water = Material({"H2O": 1.0}, 1.0)
    layers = [Layer(5.0, water)]
    src = Source("neutron", 2e6)
    calls = {
        "Material": lambda x: Material(x, 1.0),
        "Material.density": lambda x: Material({"H": 1.0}, x),
        "Material.fraction": lambda x: Material({"H": 1.0}, 1.0, x).nuclide_mass_fractions(),
        "mass_mix": lambda x: Material.mass_mix(water, x, water, 1.0),
        "volume_mix": lambda x: Material.volume_mix(x, 1.0, water, 1.0),
        "Layer": lambda x: Layer(x),
        "Layer.material": lambda x: Layer(1.0, x),
        "Source.particle": lambda x: Source(x, 1e6),
        "Source.energy": lambda x: Source("photon", x),
        "BuildupModel.linear": lambda x: BuildupModel.linear(x),
        "BuildupModel.polynomial": lambda x: BuildupModel.polynomial(x),
        "BuildupModel.taylor": lambda x: BuildupModel.taylor(x, x, x),
        "CalcResult.scale": lambda x: uc.calculate_flux(layers, src).scale(x),
        "BuildupResult.scale": lambda x: BuildupResult().scale(x),
        "BuildupResult.mc": lambda x: setattr(BuildupResult(), "mc", x),
        "BuildupResult.optical_thickness": lambda x: setattr(BuildupResult(), "optical_thickness", x),
        "BuildupResult.from_dict": lambda x: BuildupResult.from_dict(x),
        "BuildupResult.save": lambda x: BuildupResult.save(x, "/nonexistent/dir/file.json"),
        "BuildupResult.load": lambda x: BuildupResult.load(x),
        "InterpolationResult": lambda x: InterpolationResult(x, x, x, x),
        "layers": lambda x: uc.calculate_transmission(x, src),
        "energy_ev": lambda x: uc.calculate_neutron_transmission_fraction(layers, x),
        "photon energy_ev": lambda x: uc.calculate_photon_dose_rate(layers, x, "AP"),
        "geometry": lambda x: uc.calculate_dose(layers, src, x),
        "buildup": lambda x: uc.calculate_dose(layers, src, "AP", buildup=x),
        "model buildup": lambda x: uc.calculate_neutron_uncollided_flux(layers, 2e6, x),
        "source": lambda x: uc.calculate_flux(layers, x),
    }
    return calls


DOCUMENTED = (TypeError, ValueError, OSError, RuntimeError, OverflowError)


@pytest.mark.parametrize("name", sorted(entry_points()))
def test_hostile_arguments_raise_documented_errors(name):
    call = entry_points()[name]
    for value in HOSTILE:
        try:
            call(value)
        except DOCUMENTED:
            pass


def test_mutating_dict_values_do_not_break_the_walk():
    d = {}

    class Grows:
        def __float__(self):
            for k in range(100):
                d[f"k{k}"] = 1.0
            return 1.0

    d["a"] = Grows()
    r = BuildupResult()
    r.mc = d  # validated from a snapshot; no crash
    assert r.mc is d
    m = Material({"H": Grows(), "O": 1.0}, 1.0)
    assert list(m.composition) == ["H", "O"]


def test_huge_and_empty_lists():
    many = [Layer(1e-3)] * 100_000
    r = uc.calculate_flux(many, Source("photon", 1e6))
    assert r.total_distance_cm == pytest.approx(100.0) and r.transmission_fraction == 1.0
    assert uc.calculate_photon_transmission_fraction([], [(1e6, 1.0)] * 1000) == pytest.approx(1.0)
    with pytest.raises(ValueError, match="invalid energy: 0 eV"):
        uc.calculate_photon_transmission_fraction([], [])


def test_nan_and_infinite_values():
    water = Material({"H2O": 1.0}, 1.0)
    with pytest.raises(ValueError, match="energy NaN eV is outside data range"):
        uc.calculate_neutron_transmission_fraction([Layer(1.0, water)], math.nan)
    with pytest.raises(ValueError, match="energy inf eV is outside data range"):
        uc.calculate_photon_transmission_fraction([Layer(1.0, water)], math.inf)
    assert uc.calculate_photon_transmission_fraction([Layer(math.inf, water)], 1e6) == 0.0


def test_no_reference_leaks():
    water = Material({"H2O": 1.0}, 1.0)
    layers = [Layer(10.0, water), Layer(1.0)]
    r = BuildupResult()
    r.buildup = {"dose-AP-photon": 1.2}

    def work():
        for _ in range(200):
            uc.calculate_dose(layers, Source("photon", [(1e6, 1.0), (2e6, 1.0)]), "AP", buildup=r).scale(2.0)
            repr(layers[0].material)
            for bad in (lambda: uc.calculate_dose(layers, Source("photon", 1e6), "XX"),
                        lambda: uc.calculate_dose(layers, Source("photon", 1e6), "ISO", buildup=r),
                        lambda: Source("photon", "x"),
                        lambda: Material({"Xx": 1.0}, 1.0).nuclide_mass_fractions(),
                        lambda: setattr(r, "mc", {"a": "b"})):
                try:
                    bad()
                except (TypeError, ValueError):
                    pass
            r.scale(3.0).to_dict()

    work()
    gc.collect()
    before = len(gc.get_objects())
    total_before = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    work()
    gc.collect()
    assert len(gc.get_objects()) - before < 50
    if total_before is not None:
        assert sys.gettotalrefcount() - total_before < 1000
