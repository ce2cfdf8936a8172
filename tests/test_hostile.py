"""Hostile arguments through every entry point: documented exceptions, no crash, no leak."""

import gc
import math
import sys

import pytest

import umbra_core as uc
from conftest import DOCUMENTED, ENTRY_POINTS, HOSTILE
from umbra_core import BuildupModel, BuildupResult, InterpolationResult, Layer, Material, Quantity, Source


@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
def test_hostile_arguments_raise_documented_errors(name):
    call = ENTRY_POINTS[name]
    for a in HOSTILE:
        for b in HOSTILE:
            try:
                call(a, b)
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


def every_entry_point(tmp_path):
    """One call of every function, constructor, method and property, successful or failing."""
    water = Material({"H2O": 1.0}, 1.0)
    layers = [Layer(10.0, water), Layer(1.0)]
    n = Source("neutron", 2e6)
    result = BuildupResult()
    result.buildup = {"dose-AP-neutron": 1.2, "flux-neutron": 1.1}
    result.mc = {"dose-AP-neutron": 2.0, "dose-AP-coupled-photon": 1.0}
    result.pk = {"dose-AP-neutron": 1.5}
    fit_results = []
    for b in (1.1, 1.3, 1.6):
        r = BuildupResult()
        r.buildup = {"q": b}
        fit_results.append(r)
    fit = uc.BuildupFit([{"t": 1}, {"t": 2}, {"t": 3}], fit_results)
    path = tmp_path / "r.json"
    calls = [
        lambda: water.nuclide_mass_fractions(), lambda: water.composition, lambda: repr(water),
        lambda: Material.mass_mix(water, 1, water, 1), lambda: Material.volume_mix(water, 1, water, 1),
        lambda: Material({"Xx": 1}, 1).nuclide_mass_fractions(), lambda: Material({}, 1),
        lambda: layers[0].material, lambda: repr(Layer(1.0)), lambda: Layer(-1),
        lambda: Source("photon", [(1e6, 1.0)]).energy, lambda: Source("x", 1), lambda: repr(n),
        lambda: Source.radionuclide("Ra226").energy, lambda: Source.radionuclide("Fe56"),
        lambda: Source.radionuclide("Xx99"), lambda: Source.radionuclide_info("Cs-137"),
        lambda: Source.radionuclide_info("Co60", min_energy_ev=-1),
        lambda: repr(BuildupModel.polynomial([1, 2])), lambda: BuildupModel.linear("a"),
        lambda: uc.calculate_neutron_transmission_fraction(layers, 2e6),
        lambda: uc.calculate_photon_transmission_fraction(layers, [(1e6, 1.0)]),
        lambda: uc.calculate_neutron_uncollided_flux(layers, 2e6, BuildupModel.taylor(1, 0.1, 0.2)),
        lambda: repr(BuildupModel.gp(["water", None])), lambda: BuildupModel.gp("steel"),
        lambda: uc.calculate_dose(layers, Source("photon", [(1e6, 1.0), (2e6, 1.0)]), "AP", BuildupModel.gp("water")),
        lambda: uc.calculate_dose(layers, n, "AP", BuildupModel.gp("water")),
        lambda: uc.calculate_photon_uncollided_flux(layers, 0.0),
        lambda: uc.calculate_neutron_dose_rate(layers, 2e6, "AP").scale(3),
        lambda: uc.calculate_photon_dose_rate(layers, 1e6, "XX"),
        lambda: repr(uc.calculate_secondary_photon_dose(layers, n, "AP", result).scale(2)),
        lambda: uc.calculate_secondary_photon_dose(layers, Source("photon", 1e6), "AP"),
        lambda: uc.calculate_transmission(layers, n), lambda: uc.calculate_flux(layers, n, result),
        lambda: uc.calculate_dose(layers, n, "ISO", result),
        lambda: uc.calculate_dose([Layer(3.0, water)], n, "AP", uc.BuildupModel.transport(4)).transport,
        lambda: uc.calculate_dose([Layer(3.0, water)], Source("neutron", 3e7), "AP", uc.BuildupModel.transport(4)),
        lambda: result.scale(2).to_dict(), lambda: repr(result), lambda: result.synthesize_dose_totals(),
        lambda: BuildupResult.from_dict({"mc": {"a": "b"}}),
        lambda: BuildupResult.save([result], path), lambda: BuildupResult.load(path),
        lambda: BuildupResult.load(tmp_path / "missing.json"),
        lambda: repr(InterpolationResult(1.0, 0.1)),
        lambda: fit.interpolate(t=2.5), lambda: fit.interpolate(t=9, warn=False), lambda: fit.interpolate(x=1),
        lambda: repr(fit), lambda: fit.axis_ranges, lambda: uc.BuildupFit([{"t": 1}], fit_results[:1]),
        lambda: repr(Quantity.dose("AP")),
        lambda: uc.importance_at(layers, n, Quantity.flux(), 5.0),
        lambda: uc.build_radial_grid(layers, n, Quantity.flux()),
        lambda: uc.grid_diagnostics([0, 1, 11], layers).n_bins,
        lambda: uc.auto_energy_bounds(n, "photon"), lambda: uc.auto_energy_bounds(n, "gamma"),
        lambda: repr(uc.build_weight_windows_maybe([Layer(100.0, water)], n, Quantity.flux(), "neutron")),
        lambda: uc.build_weight_windows_maybe(layers, n, Quantity.dose("XX"), "neutron"),
        lambda: uc.calculate_sweep(layers, "neutron", [1e6, 2e6], "dose", "AP", result, [1.0, 2.0]).tolist(),
        lambda: uc.calculate_sweep(layers, "photon", [1e6, -1.0], "flux"),
        lambda: repr(uc.calculate_sweep(layers, "photon", (1e6,), "transmission", thickness=[1, 2], grid=True)),
        lambda: repr(uc.SourceShape.sphere((0, 0, -30), 5.0, water)), lambda: uc.SourceShape.line((0, 0, 0), (0, 0, 0)),
        lambda: repr(uc.calculate_slab_dose(layers, uc.SourceShape.box((-1, -1, -3), (1, 1, -1), water),
                                            Source("photon", 1e6), (0, 0, 20), "AP", result)),
        lambda: uc.calculate_slab_dose(layers, uc.SourceShape.disc((0, 0, -1), 2.0), n, (0, 0, -1), None),
        lambda: uc.calculate_sweep(layers, "photon", [1e6], "dose", "AP", shape=uc.SourceShape.point((0, 0, -1)),
                                   dose_point=(0, 0, 20)).tolist(),
        lambda: uc.solve_thickness(layers, 0, n, 1e-12, shape=uc.SourceShape.point((0, 0, -1)), dose_point=(0, 0, 20)),
    ]
    for call in calls:
        try:
            call()
        except (TypeError, ValueError, OSError):
            pass


def test_every_entry_point_leaves_no_references(tmp_path):
    every_entry_point(tmp_path)
    gc.collect()
    objects = len(gc.get_objects())
    total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    for _ in range(20):
        every_entry_point(tmp_path)
    gc.collect()
    assert len(gc.get_objects()) - objects < 100
    if total is not None:
        assert sys.gettotalrefcount() - total < 2000


def test_large_files_load(tmp_path):
    # 20,000 records (about 5 MB of JSON) load into as many records.
    import json

    records = [{"mc": {"flux-neutron": i * 1e-6}, "pk": {"flux-neutron": 1.0}} for i in range(20000)]
    path = tmp_path / "big.json"
    path.write_text(json.dumps(records))
    loaded = BuildupResult.load(path)
    assert len(loaded) == 20000 and loaded[-1].mc == {"flux-neutron": 19999e-6}
    truncated = tmp_path / "cut.json"
    truncated.write_bytes(path.read_bytes()[: path.stat().st_size // 2])
    with pytest.raises(json.JSONDecodeError):
        BuildupResult.load(truncated)


# --- Caller code that changes a container while the module reads it --------------------------

class Clears:
    """A number (or key) whose conversion, hash or comparison empties the given containers, or
    runs `action`."""

    def __init__(self, *containers, action=None):
        self.containers, self.action = containers, action

    def _strike(self):
        for c in self.containers:
            c.clear()
        if self.action:
            self.action()

    def __float__(self):
        self._strike()
        return 2.0

    def __index__(self):
        self._strike()
        return 2

    def __hash__(self):
        self._strike()
        return hash("t")

    def __eq__(self, other):
        self._strike()
        return False


def _records(values):
    out = []
    for b in values:
        r = BuildupResult()
        r.buildup = {"flux-photon": b}
        out.append(r)
    return out


def _mutating_calls():
    """(name, call) pairs: each builds a fresh container with a member that mutates it."""
    layers = [Layer(1.0, Material({"H2O": 1.0}, 1.0))]

    def spectrum_call(fn):
        def call():
            lines = []
            lines[:] = [(Clears(lines), 1.0)] * 1000
            return fn(lines)
        return call

    def poly():
        coeffs = []
        coeffs[:] = [Clears(coeffs)] + [1.0] * 1000
        return BuildupModel.polynomial(coeffs)

    def diagnostics():
        grid = []
        grid[:] = [0.0, Clears(grid)] + [2.0] * 1000
        return uc.grid_diagnostics(grid, [Layer(1.0)])

    def one_line():
        lines = []
        lines[:] = [(Clears(lines), 2.5)]
        return Source("photon", lines)

    def fit_points_cleared():
        points = [{"t": 1.0}, {"t": 2.0}, {"t": 3.0}]
        points[1] = {"t": Clears(points)}
        return uc.BuildupFit(points, _records((1.5, 2.0, 3.0)))

    def fit_results_cleared():
        results = _records((1.5, 2.0, 3.0))
        results[1].buildup["flux-photon"] = Clears(results)  # in place: skips the setter's check
        return uc.BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 3.0}], results)

    def fit_result_replaced_by_none():
        results = _records((1.5, 2.0, 3.0))
        results[0].buildup["flux-photon"] = Clears(action=lambda: results.__setitem__(1, None))
        return uc.BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 3.0}], results)

    def fit_record_dict_replaced():
        results = _records((1.5, 2.0, 3.0))
        results[0].buildup["flux-photon"] = Clears(action=lambda: setattr(results[1], "buildup", {}))
        return uc.BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 3.0}], results)

    def fit_point_key_hash():
        point = {}
        point[Clears(point)] = 1.0  # not a str: TypeError, after hashing cleared nothing it reads
        return uc.BuildupFit([point, {"t": 2.0}], _records((1.5, 2.0)))

    def material_key():
        comp = {"H": 2.0}
        comp["O"] = Clears(comp)
        return Material(comp, 1.0).nuclide_mass_fractions()

    def record_repr():
        r = BuildupResult()
        key = type("K", (str,), {"__repr__": lambda self: (setattr(r, "mc", {}), "'k'")[1]})("k")
        r.mc = {key: 1.0}
        return repr(r)

    calls = {
        "BuildupModel.polynomial": poly,
        "grid_diagnostics": diagnostics,
        "Source spectrum": spectrum_call(lambda lines: Source("photon", lines)),
        "Source one line": one_line,
        "BuildupFit points": fit_points_cleared,
        "BuildupFit results": fit_results_cleared,
        "BuildupFit results[1] = None": fit_result_replaced_by_none,
        "BuildupFit record dict replaced": fit_record_dict_replaced,
        "BuildupFit point key": fit_point_key_hash,
        "Material": material_key,
        "BuildupResult repr": record_repr,
    }
    for name in ("calculate_neutron_transmission_fraction", "calculate_photon_transmission_fraction",
                 "calculate_neutron_uncollided_flux", "calculate_photon_uncollided_flux"):
        calls[name] = spectrum_call(lambda lines, f=getattr(uc, name): f(layers, lines))
    for name in ("calculate_neutron_dose_rate", "calculate_photon_dose_rate"):
        calls[name] = spectrum_call(lambda lines, f=getattr(uc, name): f(layers, lines, "AP"))
    return calls


@pytest.mark.parametrize("name", sorted(_mutating_calls()))
def test_containers_changed_by_callbacks_are_read_from_a_snapshot(name):
    try:
        _mutating_calls()[name]()
    except (TypeError, ValueError):
        pass


class RaisesFromFloat:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


def _conversions(value):
    """Calls that convert `value` as a number somewhere inside their arguments."""
    layers = [Layer(1.0)]
    return [
        lambda: Source("photon", value),
        lambda: Source("photon", [(value, 1.0)]),
        lambda: Source("photon", [(1e6, value)]),
        lambda: uc.calculate_photon_transmission_fraction(layers, value),
        lambda: uc.calculate_neutron_dose_rate(layers, [(value, 1.0)], "AP"),
        lambda: Layer(value),
        lambda: Material({"H": value}, 1.0),
        lambda: BuildupModel.polynomial([value]),
        lambda: setattr(BuildupResult(), "mc", {"k": value}),
        lambda: uc.grid_diagnostics([0.0, value], layers),
        lambda: uc.BuildupFit([{"t": value}, {"t": 2.0}], _records((1.5, 2.0))),
        lambda: BuildupResult.from_dict({"mc": {}, "optical_thickness": value}),
        lambda: BuildupResult.from_dict({"pk": {"k": value}}),
        lambda: InterpolationResult(1.0, value),
        lambda: uc.calculate_flux(layers, uc.Source("photon", 1e6)).scale(value),
        lambda: uc.importance_at(layers, uc.Source("photon", 1e6), uc.Quantity.flux(), value),
    ]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, RuntimeError])
def test_exceptions_from_caller_code_propagate_unchanged(exc):
    for k, call in enumerate(_conversions(RaisesFromFloat(exc("from __float__")))):
        with pytest.raises(exc, match="from __float__"):
            call()


def test_integers_beyond_float_range_overflow_everywhere():
    for call in _conversions(10**400):
        with pytest.raises(OverflowError):
            call()


def test_conversion_errors_are_still_reworded():
    with pytest.raises(TypeError, match="^energy must be a float or list of"):
        Source("photon", [(RaisesFromFloat(ValueError("v")), 1.0)])
    with pytest.raises(TypeError, match="^energy_ev must be a float or list of"):
        uc.calculate_photon_transmission_fraction([], [(1e6, RaisesFromFloat(TypeError("t")))])


@pytest.mark.parametrize("exc", [ValueError, TypeError])
def test_the_callers_conversion_error_is_the_cause_of_the_modules_type_error(exc):
    # One rule everywhere a number converts: the module's TypeError (its own message), with the
    # TypeError or ValueError that the caller's __float__ raised as __cause__.
    for k, call in enumerate(_conversions(RaisesFromFloat(exc("from __float__")))):
        with pytest.raises(TypeError) as info:
            call()
        assert "from __float__" not in str(info.value), k
        cause = info.value.__cause__
        assert type(cause) is exc and str(cause) == "from __float__", k
    with pytest.raises(TypeError) as info:
        Layer(RaisesFromFloat(ValueError("v")))
    assert str(info.value) == "argument 'thickness' must be a float, not 'RaisesFromFloat'"


# --- Values freed by the caller's own code while they convert --------------------------------

def test_a_number_field_whose_float_deletes_it_is_held_while_it_converts():
    # The dict held the only other reference: without a reference of its own the conversion read
    # a freed object.
    class Sub(float):
        pass

    class DeletesItself:
        def __init__(self, d, key):
            self.d, self.key = d, key

        def __float__(self):
            del self.d[self.key]
            return Sub(2.0)

    for key in ("optical_thickness", "source_strength"):
        d = {"mc": {}}
        d[key] = DeletesItself(d, key)
        with pytest.warns(DeprecationWarning):  # __float__ returning a float subclass
            r = BuildupResult.from_dict(d)
        assert getattr(r, key) == 2.0 and key not in d
    records = {"mc": {}}
    records["mc"]["k"] = DeletesItself(records["mc"], "k")
    with pytest.warns(DeprecationWarning):
        assert BuildupResult.from_dict(records).mc == {}


# --- Objects reached after the garbage collector cleared them ---------------------------------

def _cleared_by_the_collector(obj, table):
    """Objects of the type of `obj` reached from a weakref callback after the collector cleared
    them: `obj` is put in a reference cycle through its dict `table` and dropped."""
    import weakref

    class Node:
        pass

    found, keep = [], []
    kind = type(obj)
    alive = [o for o in gc.get_objects() if type(o) is kind and o is not obj]  # not garbage

    def callback(_):
        found.extend(o for o in gc.get_objects() if type(o) is kind and all(o is not x for x in alive))

    class Finalizer:
        def __del__(self):
            # A weak reference made while the collector runs the finalizers: its callback fires
            # while the garbage is being cleared, after the object was.
            keep.append(weakref.ref(self.target, callback))

    a, b = Node(), Node()
    getattr(obj, table)["node"] = a  # in place: skips the setter's check
    a.obj, a.b, b.obj, b.a = obj, b, obj, a
    a.fin = Finalizer()
    a.fin.cycle, a.fin.target = a, b
    del obj, a, b
    gc.collect()
    return found


def test_a_record_cleared_by_the_collector_raises_instead_of_crashing():
    records = _cleared_by_the_collector(BuildupResult(), "mc")
    assert records, "the reproducer no longer reaches a cleared record"
    r = records[0]
    layers, photon = [Layer(1.0)], Source("photon", 1e6)
    calls = [lambda: r.mc, lambda: r.buildup, r.to_dict, lambda: r.scale(2.0), r.synthesize_dose_totals,
             r.__reduce__, lambda: BuildupResult.save([r], "/nonexistent/x.json"),
             lambda: uc.calculate_dose(layers, photon, "AP", buildup=r),
             lambda: uc.BuildupFit([{"t": 1.0}, {"t": 2.0}], [r, r])]
    for call in calls:
        with pytest.raises(ReferenceError, match="^BuildupResult was cleared by the garbage collector"):
            call()
    assert repr(r) == "BuildupResult(<cleared by the garbage collector>)"
    r.mc = {"k": 1.0}  # a dict set again is there to read
    assert r.mc == {"k": 1.0}


def test_an_interpolation_result_cleared_by_the_collector_raises_instead_of_crashing():
    results = _cleared_by_the_collector(InterpolationResult(1.0, 0.1, True), "extrapolated_axes")
    assert results, "the reproducer no longer reaches a cleared result"
    r = results[0]
    for call in (lambda: r.extrapolated_axes, r.__reduce__):
        with pytest.raises(ReferenceError, match="^InterpolationResult was cleared by the garbage collector"):
            call()
    assert (r.value, repr(r)) == (1.0, "InterpolationResult(value=1, sigma=0.1, is_extrapolated=true)")
    assert uc.calculate_flux([Layer(1.0)], Source("photon", 1e6), buildup=r).buildup_factor == 1.0
