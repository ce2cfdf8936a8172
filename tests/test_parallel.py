"""The module in parallel and distributed workflows: pickling and copying of every class, threads
running calculations side by side, worker processes, Ctrl-C in long calls, and the Dask sweep
example."""

import copy
import importlib
import math
import multiprocessing
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import pytest

import umbra_core as uc

ROOT = Path(__file__).resolve().parent.parent


def water():
    return uc.Material({"H2O": 1.0}, 1.0)


def iron():
    return uc.Material({"Fe": 1.0}, 7.874)


def fitted_result(t, k=1.0):
    r = uc.BuildupResult()
    r.mc = {"flux-photon": 1.0 + k * t, "dose-AP-neutron": 2.0 + t, "dose-AP-coupled-photon": 0.1 * t + 0.05}
    r.pk = {key: 1.0 for key in r.mc}
    r.mc_std_dev = {key: 0.01 for key in r.mc}
    r.buildup = dict(r.mc)
    r.synthesize_dose_totals()
    return r


def one_axis_fit():
    return uc.BuildupFit([{"t": float(t)} for t in range(1, 7)], [fitted_result(t) for t in range(1, 7)])


def two_axis_fit():
    points = [{"a": float(a), "b": float(b)} for a in range(1, 4) for b in range(1, 4)]
    return uc.BuildupFit(points, [fitted_result(p["a"], p["b"]) for p in points])


def samples():
    """One object of each class, with each variant of the classes that have several."""
    w, fe = water(), iron()
    shield = [uc.Layer(30.0, fe)]
    plan = uc.build_weight_windows_maybe(shield, uc.Source("photon", 1e6), uc.Quantity.flux(), "photon")
    assert plan is not None
    result = fitted_result(2.0).scale(3e8)
    result.optical_thickness = 4.5
    return {
        "Material": w,
        "Material mix": uc.Material.volume_mix(w, 0.3, uc.Material({"Fe": 2, "Cr": 1}, 7.5, "atom"), 0.7),
        "Material failing": uc.Material({"Xx": 1.0}, 1.0),
        "Layer": uc.Layer(2.5, w),
        "Layer void": uc.Layer(1.0),
        "Source": uc.Source("photon", 1.25e6),
        "Source spectrum": uc.Source("neutron", [(1e6, 1.0), (2e6, 0.5), (1.41e7, 0.25)]),
        "BuildupModel none": uc.BuildupModel.none(),
        "BuildupModel linear": uc.BuildupModel.linear(0.25),
        "BuildupModel polynomial": uc.BuildupModel.polynomial([0.1, 1e-3, -2.5e-7]),
        "BuildupModel taylor": uc.BuildupModel.taylor(10.0, -0.1, 0.05),
        "BuildupModel constant": uc.BuildupModel.constant(float("nan")),
        "BuildupModel G-P": uc.BuildupModel.gp("lead"),
        "BuildupModel G-P per layer": uc.BuildupModel.gp(["water", None, "iron"]),
        "BuildupModel transport": uc.BuildupModel.transport(8, 0.5, False),
        "Source radionuclide": uc.Source.radionuclide("Co60"),
        "CalcResult": uc.calculate_dose([uc.Layer(5.0, w)], uc.Source("photon", 1e6), "AP").scale(2e9),
        "CalcResult flux": uc.calculate_flux([uc.Layer(5.0, w)], uc.Source("photon", 1e6)),
        "SecondaryGammaResult": uc.calculate_secondary_photon_dose([uc.Layer(20.0, w)], uc.Source("neutron", 14.1e6),
                                                                   "AP").scale(1e10),
        "BuildupResult": result,
        "InterpolationResult": uc.InterpolationResult(1.5, 0.25, True, {"t": (9.0, 1.0, 6.0)}),
        "BuildupFit one axis": one_axis_fit(),
        "BuildupFit two axes": two_axis_fit(),
        "Quantity flux": uc.Quantity.flux(),
        "Quantity dose": uc.Quantity.dose("AP"),
        "Quantity secondary": uc.Quantity.secondary_photon_dose('q"\\'),
        "WeightWindowPlan": plan,
        "GridDiagnostics": uc.grid_diagnostics(plan.r_grid, shield),
    }


SAMPLE_NAMES = list(samples())


def observed(o):
    """Everything a caller can see of an object: its repr (when it has its own) and its public
    fields; for a material its mass fractions (or their error), for a fit its predictions."""
    seen = {"type": type(o)}
    if type(o).__repr__ is not object.__repr__:
        seen["repr"] = repr(o)
    for name in dir(o):
        if not name.startswith("_") and not callable(value := getattr(o, name)):
            seen[name] = repr(value)  # repr: NaN fields compare equal
    if isinstance(o, uc.Material):
        try:
            seen["fractions"] = o.nuclide_mass_fractions()
        except ValueError as e:
            seen["fractions"] = str(e)
    if isinstance(o, uc.BuildupFit):
        for q in o.available_quantities:
            for x in (0.5, 2.5, 7.0):
                axes = {a: x for a in o.axis_names}
                seen[q, x] = o.interpolate(q, warn=False, **axes).value
    return seen


@pytest.fixture(scope="module")
def objects():
    return samples()


@pytest.mark.parametrize("name", SAMPLE_NAMES)
@pytest.mark.parametrize("how", ["pickle", "pickle protocol 2", "deepcopy", "copy"])
def test_round_trip_keeps_every_observable_field(objects, name, how):
    o = objects[name]
    clone = {"pickle": lambda x: pickle.loads(pickle.dumps(x)),
             "pickle protocol 2": lambda x: pickle.loads(pickle.dumps(x, protocol=2)),
             "deepcopy": copy.deepcopy, "copy": copy.copy}[how](o)
    assert observed(clone) == observed(o)


def test_deep_copies_of_records_own_their_dicts(objects):
    for name in ("BuildupResult", "InterpolationResult"):
        o = objects[name]
        clone = copy.deepcopy(o)
        dicts = ["mc", "mc_std_dev", "pk", "buildup"] if name == "BuildupResult" else ["extrapolated_axes"]
        for field in dicts:
            assert getattr(clone, field) == getattr(o, field) and getattr(clone, field) is not getattr(o, field)
        # A shallow copy shares them, as for any Python object holding dicts.
        assert all(getattr(copy.copy(o), f) is getattr(o, f) for f in dicts)


def test_restored_objects_compute_the_same(objects):
    w, source = pickle.loads(pickle.dumps(water())), pickle.loads(pickle.dumps(objects["Source spectrum"]))
    layers = pickle.loads(pickle.dumps([uc.Layer(10.0, water()), uc.Layer(5.0), uc.Layer(3.0, iron())]))
    model = pickle.loads(pickle.dumps(objects["BuildupModel taylor"]))
    original = uc.calculate_dose([uc.Layer(10.0, water()), uc.Layer(5.0), uc.Layer(3.0, iron())],
                                 objects["Source spectrum"], "ISO", objects["BuildupModel taylor"])
    again = uc.calculate_dose(layers, source, "ISO", model)
    assert (again.dose, again.flux) == (original.dose, original.flux)
    assert w.nuclide_mass_fractions() == water().nuclide_mass_fractions()


def reduce_args(o):
    restore, args = o.__reduce__()
    assert restore.__name__ == "_from_state" and args[0] == 1
    return restore, args


@pytest.mark.parametrize("name", SAMPLE_NAMES)
def test_states_of_a_later_format_are_refused(objects, name):
    o = objects[name]
    restore, args = reduce_args(o)
    with pytest.raises(ValueError, match=rf"^cannot restore umbra_core\.{type(o).__name__}: the pickle has state "
                                         r"format 2, newer than format 1 of this module \(upgrade umbra_core"):
        restore(2, *args[1:])
    with pytest.raises(ValueError, match="unknown state format 0"):
        restore(0, *args[1:])
    with pytest.raises(TypeError, match="malformed state"):
        restore(1, *args[1:], None)
    with pytest.raises(TypeError, match="malformed state"):
        restore()


@pytest.mark.parametrize("cls, args", [
    (uc.Material, ([("H2O", 1.0)], -1.0, "mass")),
    (uc.Layer, (0.0, None)),
    (uc.Source, ("gamma", 1e6)),
])
def test_states_are_checked_like_constructor_arguments(cls, args):
    with pytest.raises(ValueError):
        cls._from_state(1, *args)


@pytest.mark.parametrize("cls, fields", [
    (uc.BuildupModel, ("spline", ())),
    (uc.BuildupModel, ("linear", (1.0, 2.0))),
    (uc.Quantity, ("current", "AP")),
    (uc.Material, ("H2O", 1.0, "mass")),
    (uc.BuildupResult, ({}, {}, [], {}, 0.0, 1.0)),
    (uc.WeightWindowPlan, ([0.0, 1.0], [1.0, 2.0], "rows", 1.0)),
    (uc.GridDiagnostics, (1.5, 0.0, 0.0, 0, 0.0)),
])
def test_malformed_states_are_refused(cls, fields):
    with pytest.raises(TypeError, match="malformed state"):
        cls._from_state(1, *fields)


def test_fit_states_that_do_not_agree_are_refused():
    restore, args = reduce_args(two_axis_fit())
    names, ranges, fits, composites, *rest = args[1:]
    key, (kind, params) = fits[0]
    short = (params[0], params[1][:-1], *params[2:])  # one weight fewer than centres
    with pytest.raises(TypeError, match="fits do not agree with the axes"):
        restore(1, names, ranges, [(key, (kind, short))] + fits[1:], composites, *rest)
    with pytest.raises(TypeError, match="fits do not agree with the axes"):
        restore(1, names[:1], ranges, fits, composites, *rest)
    with pytest.raises(TypeError, match="fits do not agree with the axes"):
        restore(1, names, ranges, fits, [("dose-AP-total", ["dose-AP-neutron", "missing"])], *rest)


# ---- threads and processes

def coupled_case(thickness):
    layers = [uc.Layer(thickness, iron()), uc.Layer(2 * thickness, water())]
    r = uc.calculate_secondary_photon_dose(layers, uc.Source("neutron", 14.1e6), "AP")
    return r.neutron_dose, r.secondary_photon_dose


def mixed_case(thickness):
    layers = [uc.Layer(thickness, water()), uc.Layer(thickness, iron())]
    spectrum = uc.Source("photon", [(1e5 * (k + 1), 1.0) for k in range(40)])
    plan = uc.build_weight_windows_maybe(layers, spectrum, uc.Quantity.dose("AP"), "photon")
    return (uc.calculate_dose(layers, spectrum, "AP").dose, coupled_case(thickness),
            None if plan is None else plan.lower_bounds)


def test_threads_give_the_serial_results():
    thicknesses = [5.0 + k for k in range(16)]
    serial = [mixed_case(t) for t in thicknesses]
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(mixed_case, thicknesses)) == serial


def test_worker_processes_take_and_return_module_objects():
    layers = [uc.Layer(10.0, water()), uc.Layer(2.0, iron())]
    sources = [uc.Source("photon", e) for e in (5e5, 1e6, 2e6)]
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        results = list(pool.map(uc.calculate_dose, [layers] * 3, sources, ["AP"] * 3))
    assert [r.dose for r in results] == [uc.calculate_dose(layers, s, "AP").dose for s in sources]


# ---- Ctrl-C

def interrupt_after(seconds):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


# Alternating thin layers (neighbours of one material would merge into one region): a coupled
# dose over 200 of them takes tens of seconds uninterrupted, a plan over 60 some seconds.
def alternating(n):
    w, fe = water(), iron()
    return [uc.Layer(0.05, w if k % 2 else fe) for k in range(n)]


@pytest.mark.parametrize("call", ["coupled dose", "plan", "radial grid", "long spectrum", "grid diagnostics",
                                  "sweep", "slab", "transport", "neutron transport"])
def test_ctrl_c_stops_long_calls(call):
    w = water()
    many_lines = uc.Source("photon", [(1e5 + k, 1.0) for k in range(200_000)])
    run = {
        "coupled dose": lambda: uc.calculate_secondary_photon_dose(alternating(200), uc.Source("neutron", 14.1e6),
                                                                   "AP"),
        "plan": lambda: uc.build_weight_windows_maybe(alternating(60), uc.Source("neutron", 14.1e6),
                                                      uc.Quantity.secondary_photon_dose("AP"), "photon"),
        "radial grid": lambda: uc.build_radial_grid(alternating(60), uc.Source("neutron", 14.1e6),
                                                    uc.Quantity.secondary_photon_dose("AP")),
        "long spectrum": lambda: uc.calculate_dose([uc.Layer(1.0, w)] * 300, many_lines, "AP"),
        # bins far outside the layers each walk all of them
        "grid diagnostics": lambda: uc.grid_diagnostics([k * 5e-4 for k in range(400_000)], alternating(4000)),
        # 10^6 energies through 300 layers: seconds uninterrupted
        "sweep": lambda: uc.calculate_sweep([uc.Layer(1.0, w)] * 300, "photon", [1e6 + k for k in range(1_000_000)],
                                            "flux"),
        # a self-absorbing box to 1e-10 through 30 slabs: millions of evaluations
        "slab": lambda: uc.calculate_slab_dose([uc.Layer(1.0, w)] * 30, uc.SourceShape.box((-9, -9, -9), (9, 9, -1), w),
                                               many_lines, (0, 0, 40), "AP", tolerance=1e-10, max_evaluations=10**9),
        # a fine transport solve of a thousand lines through a metre of water
        "transport": lambda: uc.calculate_dose([uc.Layer(100.0, w)], uc.Source("photon", [(1e5 + 1e4 * k, 1.0)
                                                                                         for k in range(1000)]),
                                               "AP", buildup=uc.BuildupModel.transport(64, 0.01)),
        # the same for neutrons: 500 lines through 90 cm of water, cells a hundredth of a mean free path
        "neutron transport": lambda: uc.calculate_dose(
            [uc.Layer(90.0, w)], uc.Source("neutron", [(1e6 + 2e4 * k, 1.0) for k in range(500)]), "AP",
            buildup=uc.BuildupModel.transport(64, 0.01)),
    }[call]
    timer = interrupt_after(0.2)
    try:
        with pytest.raises(KeyboardInterrupt):
            run()
    finally:
        timer.cancel()
    # Nothing is left behind: the next call runs normally.
    assert uc.calculate_dose([uc.Layer(1.0, w)], uc.Source("photon", 1e6), "AP").dose > 0


# ---- NumPy is optional

def test_import_does_not_import_numpy():
    code = "import sys, umbra_core; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "False", out.stderr


# ---- the Dask sweep example

def test_dask_sweep_on_two_local_workers_equals_the_serial_sweep(monkeypatch):
    distributed = pytest.importorskip("distributed")
    # The example is imported by name here and in the worker processes.
    examples = str(ROOT / "examples")
    monkeypatch.syspath_prepend(examples)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [examples, os.environ.get("PYTHONPATH")])))
    sweep = importlib.import_module("parameter_sweep")
    cases = sweep.design_space()[::7]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        rows = sweep.dask_sweep(client, cases, chunk_size=16, show_progress=False)
    assert rows == sweep.serial_sweep(cases)
    assert {r[1] for r in rows} == {"photon", "neutron"} and all(math.isfinite(r[4]) and r[4] >= 0 for r in rows)
