"""calculate_sweep: many points in one call, each bit for bit the single calculation, read by NumPy
in place and as a plain sequence without it."""

import array
import math
import pickle
import threading
import time
import warnings

import pytest

import umbra_core as uc
from umbra_core import BuildupModel, BuildupResult, Layer, Source

WATER = uc.Material({"H2O": 1.0}, 1.0)
LEAD = uc.Material({"Pb": 1.0}, 11.35)
SHIELD = [Layer(20.0, WATER), Layer(5.0, LEAD)]
ENERGIES = [1.5e5, 6.62e5, 1.25e6, 4e6, 9e6]
THICKNESSES = [0.5, 2.0, 7.5, 13.0, 30.0]


def single(quantity, particle, layers, energy, geometry, buildup):
    source = Source(particle, energy)
    if quantity == "transmission":
        return uc.calculate_transmission(layers, source)
    if quantity == "flux":
        return uc.calculate_flux(layers, source, buildup).flux
    return uc.calculate_dose(layers, source, geometry, buildup).dose


def with_thickness(t, index=1):
    layers = list(SHIELD)
    layers[index] = Layer(t, layers[index].material)
    return layers


RECORD = BuildupResult()
RECORD.buildup = {"flux-photon": 1.7, "dose-AP-photon": 2.1, "dose-ISO-neutron": 1.3}

CASES = [
    ("transmission", "photon", None, None),
    ("transmission", "neutron", None, None),
    ("flux", "photon", None, None),
    ("flux", "photon", BuildupModel.taylor(10.0, -0.1, 0.05), None),
    ("flux", "photon", RECORD, None),
    ("dose", "photon", None, "AP"),
    ("dose", "photon", BuildupModel.gp("lead"), "AP"),
    ("dose", "photon", BuildupModel.gp(["water", "lead"]), "air_kerma"),
    ("dose", "photon", RECORD, "AP"),
    ("dose", "neutron", None, "ISO"),
    ("dose", "neutron", RECORD, "ISO"),
    ("dose", "neutron", None, "H*(10)"),
]


@pytest.mark.parametrize("quantity, particle, buildup, geometry", CASES)
def test_every_point_is_the_single_calculation_bit_for_bit(quantity, particle, buildup, geometry):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # G-P beyond 40 mfp at the thickest lead
        pairs = uc.calculate_sweep(SHIELD, particle, ENERGIES, quantity, geometry, buildup, THICKNESSES,
                                   layer_index=1)
        assert list(pairs) == [single(quantity, particle, with_thickness(t), e, geometry, buildup)
                               for e, t in zip(ENERGIES, THICKNESSES)]
        grid = uc.calculate_sweep(SHIELD, particle, ENERGIES, quantity, geometry, buildup, THICKNESSES[:3],
                                  layer_index=-1, grid=True)
        assert grid.shape == (5, 3)
        assert grid.tolist() == [[single(quantity, particle, with_thickness(t), e, geometry, buildup)
                                  for t in THICKNESSES[:3]] for e in ENERGIES]
        energies_only = uc.calculate_sweep(SHIELD, particle, ENERGIES, quantity, geometry, buildup)
        assert energies_only.tolist() == [single(quantity, particle, SHIELD, e, geometry, buildup)
                                          for e in ENERGIES]


def test_a_void_layer_varies_the_distance_only():
    layers = [Layer(5.0, LEAD), Layer(1.0)]
    r = uc.calculate_sweep(layers, "photon", 1e6, "flux", thickness=[10.0, 100.0], layer_index=1)
    t = uc.calculate_transmission(layers, Source("photon", 1e6))
    assert r.tolist() == pytest.approx([t / (4 * math.pi * 15.0**2), t / (4 * math.pi * 105.0**2)], rel=1e-14)


@pytest.mark.parametrize("energy, thickness, shape", [
    (1e6, None, (1,)),
    ([1e6, 2e6], None, (2,)),
    (1e6, [1.0, 2.0, 3.0], (3,)),          # one energy stands for every point
    ([1e6, 2e6, 3e6], 4.0, (3,)),          # one thickness likewise
    ([1e6, 2e6, 3e6], [4.0], (3,)),
    ([1e6], [1.0, 2.0], (2,)),
    ([], None, (0,)),
    ([], 1.0, (0,)),
    (1e6, [], (0,)),
    ([1e6, 2e6], [1.0, 2.0, 3.0], "grid (2, 3)"),
    ([], [1.0], "grid (0, 1)"),
])
def test_shapes_pair_or_broadcast_like_numpy(energy, thickness, shape):
    grid = isinstance(shape, str)
    r = uc.calculate_sweep(SHIELD, "photon", energy, "transmission", thickness=thickness, grid=grid)
    expected = eval(shape[5:]) if grid else shape
    assert r.shape == expected
    assert len(r) == expected[0]


def test_arrays_of_any_real_item_type_and_sequences_give_the_same_values():
    np = pytest.importorskip("numpy")
    reference = uc.calculate_sweep(SHIELD, "photon", [1e6, 2e6, 3e6], "dose", "AP", thickness=[1.0, 2.0, 3.0]).tolist()
    strided = np.array([1e6, 0.0, 2e6, 0.0, 3e6])[::2]
    for energies, thicknesses in [
        (np.array([1e6, 2e6, 3e6]), np.array([1, 2, 3], dtype=np.int8)),
        (np.array([1e6, 2e6, 3e6], dtype=np.int64), np.array([1, 2, 3], dtype=np.uint16)),
        (strided, np.array([1.0, 2.0, 3.0], dtype=np.float32)),
        (array.array("d", [1e6, 2e6, 3e6]), (1, 2, 3)),
        (array.array("q", [1000000, 2000000, 3000000]), array.array("f", [1, 2, 3])),
        ((1e6, 2e6, 3e6), memoryview(array.array("L", [1, 2, 3]))),
    ]:
        r = uc.calculate_sweep(SHIELD, "photon", energies, "dose", "AP", thickness=thicknesses, layer_index=0)
        assert r.tolist() == reference
    # a NumPy scalar and a 0-d array are one value
    assert uc.calculate_sweep(SHIELD, "photon", np.float32(1e6), "transmission").shape == (1,)
    assert uc.calculate_sweep(SHIELD, "photon", np.array(1e6), "transmission").tolist() == \
        uc.calculate_sweep(SHIELD, "photon", 1e6, "transmission").tolist()


def test_numpy_reads_the_result_in_place():
    np = pytest.importorskip("numpy")
    r = uc.calculate_sweep(SHIELD, "photon", ENERGIES, "dose", "AP", thickness=THICKNESSES[:2], grid=True)
    a = np.asarray(r)
    assert a.dtype == np.float64 and a.shape == (5, 2) and a.base is not None
    assert not a.flags.writeable
    assert np.shares_memory(a, np.asarray(r))  # the same block, not copies
    assert a.tolist() == r.tolist()
    assert memoryview(r).readonly


def test_the_result_is_a_sequence_without_numpy():
    r = uc.calculate_sweep(SHIELD, "photon", ENERGIES, "transmission")
    values = r.tolist()
    assert type(values) is list and all(type(v) is float for v in values)
    assert list(r) == values and r[0] == values[0] and r[-1] == values[-1]
    assert memoryview(r).format == "d" and memoryview(r).tolist() == values
    with pytest.raises(IndexError):
        r[5]
    with pytest.raises(TypeError, match="integers"):
        r[1:3]
    grid = uc.calculate_sweep(SHIELD, "photon", ENERGIES[:2], "transmission", thickness=[1.0, 2.0], grid=True)
    assert grid[1] == grid.tolist()[1] and memoryview(grid).shape == (2, 2)
    assert repr(grid) == 'SweepResult(quantity="transmission", shape=(2, 2))'
    for obj in (r, grid):
        back = pickle.loads(pickle.dumps(obj))
        assert back.tolist() == obj.tolist() and back.shape == obj.shape and back.quantity == obj.quantity


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(energy_ev=[1e6, 2e6, 3e6], thickness=[1.0, 2.0]), ValueError, "3 values and thickness 2"),
    (dict(energy_ev=[], thickness=[1.0, 2.0]), ValueError, "0 values and thickness 2"),
    (dict(energy_ev=1e6, quantity="dose_rate"), ValueError, "invalid quantity 'dose_rate'|invalid quantity \"dose_rate\""),
    (dict(energy_ev=1e6, quantity="dose", geometry=None), ValueError, "needs a geometry"),
    (dict(energy_ev=1e6, quantity="dose", geometry="XX"), ValueError, "invalid geometry"),
    (dict(energy_ev=1e6, quantity="flux", geometry="AP"), ValueError, "only for quantity 'dose'"),
    (dict(energy_ev=1e6, quantity="transmission", buildup=BuildupModel.linear(1.0)), ValueError, "no build-up"),
    (dict(energy_ev=1e6, thickness=1.0, layer_index=2), ValueError, "outside the shield's 2 layers"),
    (dict(energy_ev=1e6, thickness=1.0, layer_index=-3), ValueError, "layer_index -3"),
    (dict(energy_ev=1e6, thickness=1.0, layer_index=True), TypeError, "must be int"),
    (dict(energy_ev=1e6, layer_index=0), ValueError, "for a sweep over thickness"),
    (dict(energy_ev=1e6, grid=True), ValueError, "needs thickness"),
    (dict(energy_ev=1e6, thickness=1.0, grid=1), TypeError, "must be bool"),
    (dict(energy_ev="1e6"), TypeError, "energy_ev' must be a float, a sequence"),
    (dict(energy_ev=b"\x01"), TypeError, "energy_ev"),
    (dict(energy_ev=[1e6, "x"]), TypeError, "energy_ev"),
    (dict(energy_ev=memoryview(array.array("d", [1e6] * 4)).cast("B").cast("d", (2, 2))), ValueError,
     "one-dimensional"),
    (dict(energy_ev=memoryview(b"ab").cast("c")), TypeError, "format 'c'"),
    (dict(energy_ev=1e6, thickness=[1.0, "x"]), TypeError, "thickness"),
])
def test_bad_arguments_raise_clear_errors(kwargs, error, match):
    kwargs.setdefault("quantity", "transmission")
    with pytest.raises(error, match=match):
        uc.calculate_sweep(SHIELD, "photon", **kwargs)


@pytest.mark.parametrize("energies, thicknesses, single_error, note", [
    ([1e6, -2.0], None, "invalid energy: -2 eV", "at point 1 (energy_ev=-2)"),
    ([1e6, 2e6], [3.0, 0.0], "invalid layer thickness: 0", "at point 1 (energy_ev=2000000, thickness=0)"),
    ([1e6, 1e12], 2.0, "outside", "at point 1 (energy_ev=1000000000000, thickness=2)"),
])
def test_a_failing_point_raises_the_single_calls_error_with_a_note(energies, thicknesses, single_error, note):
    with pytest.raises(ValueError, match=single_error) as info:
        uc.calculate_sweep(SHIELD, "photon", energies, "dose", "AP", thickness=thicknesses)
    assert info.value.__notes__ == [note]


def test_g_p_extrapolation_warns_once_for_the_whole_sweep():
    with pytest.warns(UserWarning) as caught:
        uc.calculate_sweep(SHIELD, "photon", 5e5, "dose", "AP", BuildupModel.gp("lead"),
                           thickness=[1.0, 30.0, 40.0], layer_index=1)
    assert len(caught) == 1
    assert "beyond the 40 mfp of the G-P build-up fits at 2 of 3 points" in str(caught[0].message)


def test_a_large_sweep_runs_without_the_interpreter_lock():
    # A thread of Python code keeps counting while a sweep of seconds runs in another thread.
    energies = [1e5 + k for k in range(300_000)]
    layers = [Layer(1.0, WATER)] * 50
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        start = time.perf_counter()
        uc.calculate_sweep(layers, "photon", energies, "flux")
        elapsed = time.perf_counter() - start
    finally:
        done.set()
        counter.join()
    during = [t for t in ticks if start <= t <= start + elapsed]
    assert elapsed > 0.05 and len(during) > 10


def test_a_list_changed_by_an_items_float_is_read_from_a_snapshot():
    class Clearing:
        def __float__(self):
            energies.clear()  # frees the other items if the list itself were being read
            return 1e6

    energies = [Clearing(), 2e6, 3e6]
    r = uc.calculate_sweep(SHIELD, "photon", energies, "transmission")
    assert r.tolist() == uc.calculate_sweep(SHIELD, "photon", [1e6, 2e6, 3e6], "transmission").tolist()
