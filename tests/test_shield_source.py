"""Layer and Source objects."""

import inspect
import math

import pytest

import umbra_core as uc
from umbra_core import Layer, Material, Source

ENERGY_MESSAGE = "energy must be a float or list of (energy_eV, weight) tuples"


def test_layer_void_and_filled(water):
    void = Layer(10.0)
    assert repr(void) == "Layer(thickness=10, void)"
    assert void.thickness == 10.0 and void.has_material is False and void.material is None
    layer = Layer(2.5, water)
    assert repr(layer) == "Layer(thickness=2.5, material=...)"
    assert layer.has_material is True
    assert layer.material is not layer.material
    assert repr(layer.material) == repr(water)
    assert Layer(thickness=3, material=None).thickness == 3.0
    assert repr(Layer(1e-5)) == "Layer(thickness=0.00001, void)"
    with pytest.raises(AttributeError):
        layer.thickness = 1.0


@pytest.mark.parametrize("thickness, message", [
    (0.0, "invalid layer thickness: 0 (must be > 0)"),
    (-1.0, "invalid layer thickness: -1 (must be > 0)"),
    (-2, "invalid layer thickness: -2 (must be > 0)"),
    (math.nan, "invalid layer thickness: NaN (must be > 0)"),
])
def test_layer_thickness_errors(thickness, message):
    with pytest.raises(ValueError) as info:
        Layer(thickness)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [("1",), (None,), (1.0, "water"), (1.0, {"H2O": 1})])
def test_layer_type_errors(args):
    with pytest.raises(TypeError):
        Layer(*args)


def test_layer_owns_a_copy_of_its_material():
    m = Material({"Fe": 1.0}, 7.874)
    layer = Layer(1.0, m)
    del m
    assert layer.material.density == 7.874


def test_source_mono_and_spectrum():
    s = Source("neutron", 14.1e6)
    assert s.energy == 14100000.0 and s.particle == "neutron"
    assert repr(s) == "Source(particle='neutron', energy=14100000 eV)"
    lines = [(1e6, 0.5), (2e6, 0.5), (3e6, 1.0)]
    p = Source("photon", lines)
    assert repr(p) == "Source(particle='photon', energy=3 lines)"
    assert p.energy == lines and p.energy is not p.energy
    assert Source("neutron", 1).energy == 1.0
    assert repr(Source("photon", [(1.0, 1.0)])) == "Source(particle='photon', energy=1 lines)"
    assert repr(Source("photon", ((1.0, 1), (2, 2.0)))) == "Source(particle='photon', energy=2 lines)"


@pytest.mark.parametrize("energy, text", [
    (1e6, "1000000 eV"), (0.0253, "0 eV"), (0.5, "0 eV"), (1.5, "2 eV"), (2.5, "2 eV"),
    (-3.7, "-4 eV"), (math.inf, "inf eV"), (math.nan, "NaN eV"), (1e21, "1000000000000000000000 eV"),
    # From 2^53 on the rounded energy is written with every digit of the double, not its shortest
    # digits: 1e23 is 99999999999999991611392 exactly.
    (1e23, "99999999999999991611392 eV"), (2.0 ** 60, "1152921504606846976 eV"),
    (-1e23, "-99999999999999991611392 eV"),
])
def test_source_repr_rounds_half_to_even(energy, text):
    assert repr(Source("photon", energy)) == f"Source(particle='photon', energy={text})"


def test_rounded_energy_and_float_display_differ_only_beyond_two_to_the_53():
    # The thickness of a Layer is a float display (shortest digits); the energy of a Source is the
    # value rounded to a whole number of eV, written out in full.
    for value, energy, thickness in [(1e23, "99999999999999991611392", "100000000000000000000000"),
                                     (2.0 ** 60, "1152921504606846976", "1152921504606847000"),
                                     (123456.5, "123456", "123456.5"), (1e15, "1000000000000000",
                                                                         "1000000000000000")]:
        assert repr(Source("photon", value)) == f"Source(particle='photon', energy={energy} eV)"
        assert repr(Layer(value)) == f"Layer(thickness={thickness}, void)"


@pytest.mark.parametrize("energy", [0.0, -5.0, [], [(1e6, 0.0)]])
def test_source_values_are_checked_later(energy):
    Source("neutron", energy)  # accepted: calculations refuse them


@pytest.mark.parametrize("particle, energy, exc, message", [
    ("Neutron", 1e6, ValueError, "particle must be 'neutron' or 'photon', got 'Neutron'"),
    ("gamma", "x", ValueError, "particle must be 'neutron' or 'photon', got 'gamma'"),
    ("photon", [[1e6, 1.0, 2.0]], TypeError, ENERGY_MESSAGE),
    ("photon", ["ab"], TypeError, ENERGY_MESSAGE),
    ("photon", [b"ab"], TypeError, ENERGY_MESSAGE),
    ("photon", [1e6, 1.0], TypeError, ENERGY_MESSAGE),
    ("photon", "1e6", TypeError, ENERGY_MESSAGE),
    ("photon", None, TypeError, ENERGY_MESSAGE),
    ("photon", [(1e6,)], TypeError, ENERGY_MESSAGE),
    ("photon", [(1e6, 1.0, 2.0)], TypeError, ENERGY_MESSAGE),
    ("photon", [(1e6, "1")], TypeError, ENERGY_MESSAGE),
    ("photon", {1e6: 1.0}, TypeError, ENERGY_MESSAGE),
])
def test_source_errors(particle, energy, exc, message):
    with pytest.raises(exc) as info:
        Source(particle, energy)
    assert str(info.value) == message


def test_source_particle_must_be_str():
    with pytest.raises(TypeError, match="particle"):
        Source(1, 1e6)


def test_energy_conversion_failures_become_the_documented_error():
    # A conversion that fails with TypeError or ValueError is reworded; anything else the caller's
    # code raises propagates as it is.
    class BadFloat:
        def __float__(self):
            raise ValueError("boom")

    class BadSequence:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise TypeError("boom")

    for bad in (BadFloat(), BadSequence(), [(BadFloat(), 1.0)]):
        with pytest.raises(TypeError, match="^energy must be"):
            Source("photon", bad)

    class Broken(BadSequence):
        def __getitem__(self, i):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="^boom$"):
        Source("photon", Broken())


def test_signatures():
    assert str(inspect.signature(Layer)) == "(thickness, material=None)"
    assert str(inspect.signature(Source)) == "(particle, energy)"
    assert Layer.__doc__.startswith("A spherical shell layer with thickness (cm) and optional material.")
    assert Source.__doc__.startswith("A radiation source with particle type and energy (eV).")
    assert Layer.thickness.__doc__ == "Get the layer thickness in cm."
    assert Layer.material.__doc__ == "Get the material (None for void layers)."
    assert Layer.has_material.__doc__ == "Check if this layer has a material (False = void)."
    assert Source.energy.__doc__.startswith("Get the energy specification (eV).")


@pytest.mark.parametrize("thickness, shown", [
    # The display form is the shortest decimal that reads back to the same double, positionally.
    (-1e23, "-100000000000000000000000"),
    (-2.0 ** 60, "-1152921504606847000"),
    (-1.7976931348623157e308, "-17976931348623157" + "0" * 292),
])
def test_large_magnitudes_show_their_shortest_digits(thickness, shown):
    with pytest.raises(ValueError) as info:
        Layer(thickness)
    assert str(info.value) == f"invalid layer thickness: {shown} (must be > 0)"
    assert repr(Layer(-thickness)).startswith(f"Layer(thickness={shown[1:]}")


def test_particle_message_keeps_the_whole_text():
    with pytest.raises(ValueError) as info:
        Source("neutron\x00x", 1e6)
    assert str(info.value) == "particle must be 'neutron' or 'photon', got 'neutron\x00x'"


@pytest.mark.parametrize("lines", [[(1e6, math.nan), (2e6, 1.0)], [(1e6, math.inf)], [(1e6, 1e308), (2e6, 1e308)]])
def test_spectrum_weights_must_be_finite(lines):
    with pytest.raises(ValueError) as info:
        uc.calculate_transmission([], Source("neutron", lines))
    assert str(info.value) == "invalid spectrum: weights must be finite and sum to > 0"


# ---- spectra from any sequence of pairs, NumPy arrays and NumPy scalars

SPECTRUM = [(1e6, 1.0), (2e6, 0.5), (3e6, 0.25)]


class Pairs:
    """A sequence that is neither list nor tuple, of pairs that are neither."""

    def __init__(self, rows):
        self.rows = rows

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, i):
        return Pairs(list(self.rows[i])) if isinstance(self.rows[i], tuple) else self.rows[i]


def spectra():
    np = pytest.importorskip("numpy")
    a = np.array(SPECTRUM)
    wide = np.zeros((3, 4))
    wide[:, 0], wide[:, 2] = a[:, 0], a[:, 1]
    return {
        "list of lists": [list(p) for p in SPECTRUM],
        "tuple of tuples": tuple(SPECTRUM),
        "custom sequences": Pairs(SPECTRUM),
        "array": a,
        "Fortran-order array": np.asfortranarray(a),
        "strided view": wide[:, ::2],
        "float32 array": a.astype(np.float32),
        "list of rows": list(a),
        "memoryview": memoryview(a),
        "NumPy scalars": [(np.float64(e), np.float32(w)) for e, w in SPECTRUM],
    }


@pytest.mark.parametrize("kind", ["list of lists", "tuple of tuples", "custom sequences", "array",
                                  "Fortran-order array", "strided view", "float32 array", "list of rows",
                                  "memoryview", "NumPy scalars"])
def test_spectra_from_sequences_of_pairs_and_arrays(kind):
    energy = spectra()[kind]
    expected = [(float(e), float(w)) for e, w in SPECTRUM]
    assert Source("photon", energy).energy == expected  # all exact in float32 too
    water = Material({"H2O": 1.0}, 1.0)
    layers = [Layer(5.0, water)]
    by_tuples = uc.calculate_photon_dose_rate(layers, [(float(e), float(w)) for e, w in
                                                       Source("photon", energy).energy], "AP")
    assert uc.calculate_photon_dose_rate(layers, energy, "AP").dose == by_tuples.dose
    assert uc.calculate_neutron_transmission_fraction(layers, energy) == \
        uc.calculate_neutron_transmission_fraction(layers, Source("photon", energy).energy)


def test_integer_arrays_and_bad_shapes():
    np = pytest.importorskip("numpy")
    assert Source("photon", np.array([[1000000, 1], [2000000, 1]])).energy == [(1e6, 1.0), (2e6, 1.0)]
    for bad in (np.zeros((2, 3)), np.zeros(4), np.array([["a", "b"]]), np.zeros((2, 2, 2))):
        with pytest.raises(TypeError) as info:
            Source("photon", bad)
        assert str(info.value) == ENERGY_MESSAGE


def test_array_spectrum_is_read_once_from_a_copy():
    np = pytest.importorskip("numpy")
    a = np.array(SPECTRUM)
    s = Source("photon", a)
    a[:] = 0.0
    assert s.energy == SPECTRUM


def test_numpy_scalars_go_wherever_a_float_goes():
    np = pytest.importorskip("numpy")
    f64, f32, i64 = np.float64, np.float32, np.int64
    water = Material({"H2O": f32(1.0)}, f64(1.0))
    assert water.density == 1.0 and water.composition == {"H2O": 1.0}
    layers = [Layer(f32(5.0), water), Layer(i64(2))]
    expected = uc.calculate_dose([Layer(5.0, water), Layer(2.0)], Source("photon", 1e6), "AP",
                                 uc.BuildupModel.taylor(10.0, -0.1, 0.05))
    got = uc.calculate_dose(layers, Source("photon", f64(1e6)), "AP", uc.BuildupModel.taylor(f64(10), f64(-0.1),
                                                                                            f64(0.05)))
    assert (got.dose, got.flux) == (expected.dose, expected.flux)
    assert got.scale(f32(2.0)).dose == expected.scale(2.0).dose
    assert uc.calculate_photon_dose_rate(layers, np.float64(1e6), "AP").dose == \
        uc.calculate_photon_dose_rate(layers, 1e6, "AP").dose
    assert repr(uc.BuildupModel.polynomial(np.array([0.5, 0.25]))) == repr(uc.BuildupModel.polynomial([0.5, 0.25]))
    assert uc.importance_at(layers, Source("photon", 1e6), uc.Quantity.flux(), f64(3.0)) == \
        uc.importance_at(layers, Source("photon", 1e6), uc.Quantity.flux(), 3.0)
    assert uc.InterpolationResult(f64(1.5), f32(0.5)).value == 1.5


def _value_pairs():
    """(a, b, equal) triples of value objects."""
    water = uc.Material({"H2O": 1.0}, 1.0)
    return [
        (water, uc.Material({"H2O": 1.0}, 1.0), True),
        (uc.Material({"H": 2, "O": 1}, 1.0, fraction="atom"), uc.Material({"O": 1, "H": 2}, 1.0, fraction="atom"), True),
        (water, uc.Material({"H2O": 1.0}, 1.0, fraction="atom"), False),
        (water, uc.Material({"H2O": 1.0}, 1.01), False),
        (Layer(1.0, water), Layer(1.0, uc.Material({"H2O": 1.0}, 1.0)), True),
        (Layer(1.0), Layer(1.0, water), False),
        (Source("photon", math.nan), Source("photon", float("nan")), True),   # NaN equals NaN
        (Source("photon", -0.0), Source("photon", 0.0), True),                # -0.0 equals 0.0
        (Source("photon", 1e6), Source("neutron", 1e6), False),
        (Source("photon", [(1e6, 1.0)]), Source("photon", 1e6), False),
        (uc.BuildupModel.linear(1), uc.BuildupModel.linear(1.0), True),
        (uc.BuildupModel.gp(["water", None]), uc.BuildupModel.gp(["water", None]), True),
        (uc.BuildupModel.gp("lead"), uc.BuildupModel.gp("lead", "energy_absorption"), False),
        (uc.BuildupModel.constant(1.0), uc.BuildupModel.linear(1.0), False),
    ]


def test_value_classes_compare_and_hash_by_value():
    import pickle

    for a, b, equal in _value_pairs():
        assert (a == b) is equal and (a != b) is (not equal), (a, b)
        if equal:
            assert hash(a) == hash(b), (a, b)
        for x in (a, b):
            restored = pickle.loads(pickle.dumps(x))
            assert restored == x and hash(restored) == hash(x)
    r = uc.calculate_dose([Layer(1.0, uc.Material({"H2O": 1.0}, 1.0))], Source("photon", 1e6), "AP")
    assert r == pickle.loads(pickle.dumps(r)) and r != r.scale(2.0) and len({r, r.scale(1.0)}) == 1
    assert Layer(1.0).__eq__(1.0) is NotImplemented and (Layer(1.0) == 1.0) is False
    assert repr(uc.grid_diagnostics([0.0, 1.0, 3.0], [Layer(3.0)])) == (
        "GridDiagnostics(n_bins=2, min_bin_width_cm=1, max_bin_width_cm=2, bins_in_voids=2, total_thickness_cm=3)")
