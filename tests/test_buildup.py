"""Build-up models, calculation results, Monte Carlo build-up records and their JSON files."""

import inspect
import json
import math
import os

import pytest

import umbra_core as uc
from umbra_core import BuildupModel, BuildupResult, CalcResult, InterpolationResult, Layer, Source


def flux_with(model, layers):
    return uc.calculate_photon_uncollided_flux(layers, 1e6, buildup=model)


@pytest.mark.parametrize("model, tau, expected", [
    (BuildupModel.linear(0.5), 2.0, 2.0),
    (BuildupModel.polynomial([0.5, 0.25]), 2.0, 3.0),
    (BuildupModel.polynomial([]), 2.0, 1.0),
    (BuildupModel.taylor(1.0, 0.0, 5.0), 7.0, 1.0),
    (BuildupModel.taylor(0.3, 0.1, 0.2), 2.0, 0.3 * math.exp(-0.2) + 0.7 * math.exp(-0.4)),
    (BuildupModel.constant(3.0), 0.0, 3.0),
    (BuildupModel.none(), 5.0, 1.0),
])
def test_model_evaluation(model, tau, expected):
    # A void shield gives tau = 0; to reach a chosen tau, use a constant-density water layer whose
    # optical thickness is measured first.
    water = uc.Material({"H2O": 1.0}, 1.0)
    if tau == 0.0:
        r = flux_with(model, [Layer(10.0)])
    else:
        unit = uc.calculate_photon_uncollided_flux([Layer(1.0, water)], 1e6).optical_thickness
        r = flux_with(model, [Layer(tau / unit, water)])
        assert r.optical_thickness == pytest.approx(tau, rel=1e-12)
    assert r.buildup_factor == pytest.approx(expected, rel=1e-12)


def test_void_shield_models_give_one():
    void = [Layer(10.0)]
    for model in (BuildupModel.none(), BuildupModel.linear(7.0), BuildupModel.polynomial([1, 2, 3]),
                  BuildupModel.taylor(0.25, 3.0, -2.0)):
        assert flux_with(model, void).buildup_factor == 1.0


@pytest.mark.parametrize("model, text", [
    (BuildupModel.none(), "BuildupModel.none()"),
    (BuildupModel.linear(0.5), "BuildupModel.linear(a=0.5)"),
    (BuildupModel.constant(2.0), "BuildupModel.constant(value=2)"),
    (BuildupModel.polynomial([1, 0.5, 1e-5]), "BuildupModel.polynomial(coeffs=[1.0, 0.5, 1e-5])"),
    (BuildupModel.polynomial(()), "BuildupModel.polynomial(coeffs=[])"),
    (BuildupModel.taylor(a=1, alpha1=-0.5, alpha2=1e-5), "BuildupModel.taylor(a=1, alpha1=-0.5, alpha2=0.00001)"),
])
def test_model_repr(model, text):
    assert repr(model) == text


def test_model_construction_errors():
    with pytest.raises(TypeError, match="No constructor defined for BuildupModel"):
        BuildupModel()
    for call in (lambda: BuildupModel.linear("1"), lambda: BuildupModel.polynomial("12"),
                 lambda: BuildupModel.polynomial(3.0), lambda: BuildupModel.polynomial([1, "x"]),
                 lambda: BuildupModel.taylor(1, 2)):
        with pytest.raises(TypeError):
            call()
    assert str(inspect.signature(BuildupModel.taylor)) == "(a, alpha1, alpha2)"
    assert BuildupModel.none.__doc__.endswith("No build-up correction (B = 1).")


def test_calc_result_scale_replaces_strength():
    r = uc.calculate_dose([Layer(100.0)], Source("photon", 1e6), "AP")
    assert r.source_strength == 1.0
    s = r.scale(10)
    assert (s.flux, s.dose, s.source_strength) == (10 * r.flux, 10 * r.dose, 10.0)
    ss = s.scale(10)
    assert ss.source_strength == 10.0 and ss.flux == pytest.approx(s.flux, rel=1e-15)
    assert r.source_strength == 1.0  # receiver unchanged
    assert (s.optical_thickness, s.transmission_fraction, s.total_distance_cm) == (0.0, 1.0, 100.0)
    f = uc.calculate_flux([Layer(100.0)], Source("photon", 1e6)).scale(strength=2.5e3)
    assert f.dose is None
    assert repr(f) == "CalcResult(flux=1.989e-2, transmission=1.000e0, source_strength=2.500e3)"
    for bad, text in ((0, "0"), (-1, "-1"), (math.nan, "NaN")):
        with pytest.raises(ValueError) as info:
            r.scale(bad)
        assert str(info.value) == f"invalid source strength: {text} (must be > 0)"
    with pytest.raises(TypeError):
        r.scale("10")
    with pytest.raises(TypeError, match="No constructor defined for CalcResult"):
        CalcResult()
    assert CalcResult.scale.__text_signature__ == "($self, strength)"
    assert CalcResult.flux.__doc__.startswith("Flux at the outer surface (geometry \u00d7 transmission \u00d7 B).")


def test_calc_result_repr_with_dose():
    r = uc.calculate_dose([Layer(100.0)], Source("neutron", 1e6), "ISO")
    assert repr(r) == "CalcResult(flux=7.958e-6, dose=1.090e-15, transmission=1.000e0, source_strength=1.000e0)"


# ---- BuildupResult

def test_buildup_result_defaults_and_shared_dicts():
    r = BuildupResult()
    assert (r.mc, r.mc_std_dev, r.pk, r.buildup) == ({}, {}, {}, {})
    assert (r.optical_thickness, r.source_strength) == (0.0, 1.0)
    assert repr(r) == "BuildupResult(mc={}, mc_std_dev={}, pk={}, buildup={}, optical_thickness=0, source_strength=1)"
    r.mc["flux-neutron"] = 2.0
    assert r.mc == {"flux-neutron": 2.0}
    assert r.to_dict()["mc"] is r.mc
    assert list(r.to_dict()) == ["mc", "mc_std_dev", "pk", "buildup", "optical_thickness", "source_strength"]
    r.optical_thickness = 3
    assert r.optical_thickness == 3.0
    assert BuildupResult.to_dict.__doc__.endswith("Convert to a plain dict.")


def test_buildup_result_setters():
    r = BuildupResult()
    with pytest.raises(TypeError) as info:
        r.mc = {"flux-neutron": "a"}
    assert str(info.value) == "BuildupResult.mc value at key 'flux-neutron' must be float, got str"
    assert r.mc == {}
    held = {"flux-neutron": 1}
    r.pk = held
    assert r.pk is held and type(r.pk["flux-neutron"]) is int
    with pytest.raises(TypeError):
        r.buildup = None
    with pytest.raises(TypeError, match="BuildupResult.mc_std_dev value at key 1 must be float, got NoneType"):
        r.mc_std_dev = {1: None}
    for name in ("mc", "mc_std_dev", "pk", "buildup", "optical_thickness"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(r, name)
    with pytest.raises(AttributeError):
        r.source_strength = 2.0


def test_buildup_result_scale():
    r = BuildupResult()
    r.mc = {"a": 2, "b": 4.0}
    r.mc_std_dev = {"a": 0.5}
    r.pk = {"a": 1.0}
    r.buildup = {"a": 2.0}
    r.optical_thickness = 1.5
    s = r.scale(10)
    assert s.mc == {"a": 20.0, "b": 40.0} and type(s.mc["a"]) is float
    assert s.mc_std_dev == {"a": 5.0} and s.pk == {"a": 10.0}
    assert s.buildup == {"a": 2.0} and s.buildup is not r.buildup
    assert (s.optical_thickness, s.source_strength) == (1.5, 10.0)
    again = s.scale(10)
    assert again.mc == s.mc and again.source_strength == 10.0
    assert s.scale(5).mc == {"a": 10.0, "b": 20.0}
    assert r.mc == {"a": 2, "b": 4.0}
    for bad in (0, -1, math.nan):
        with pytest.raises(ValueError, match="invalid source strength"):
            r.scale(bad)


def test_from_dict():
    missing = ("BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', 'buildup' - "
               "looks like a malformed or wrong-shape payload.")
    for d in ({}, {"optical_thickness": 1.0}):
        with pytest.raises(ValueError) as info:
            BuildupResult.from_dict(d)
        assert str(info.value) == missing
    r = BuildupResult.from_dict({"pk": {}})
    assert (r.mc, r.pk, r.optical_thickness, r.source_strength) == ({}, {}, 0.0, 1.0)
    with pytest.raises(TypeError):
        BuildupResult.from_dict({"mc": None})
    with pytest.raises(TypeError):
        BuildupResult.from_dict({"mc": {}, "source_strength": None})
    with pytest.raises(TypeError, match="BuildupResult.buildup value at key 'x' must be float, got list"):
        BuildupResult.from_dict({"mc": {}, "buildup": {"x": []}})
    with pytest.raises(TypeError):
        BuildupResult.from_dict([("mc", {})])
    d = {"mc": {"k": 1.0}, "source_strength": 4, "optical_thickness": 2}
    r = BuildupResult.from_dict(d=d)
    assert r.mc is d["mc"] and r.source_strength == 4.0 and r.optical_thickness == 2.0


def test_synthesize_dose_totals():
    r = BuildupResult()
    r.mc = {"dose-AP-neutron": 3, "dose-AP-coupled-photon": 1}
    r.mc_std_dev = {"dose-AP-neutron": 0.3, "dose-AP-coupled-photon": 0.4}
    r.pk = {"dose-AP-neutron": 2}
    assert r.synthesize_dose_totals() is None
    assert r.mc["dose-AP-total"] == 4 and r.mc_std_dev["dose-AP-total"] == pytest.approx(0.5)
    assert r.pk["dose-AP-total"] == 2 and r.buildup["dose-AP-total"] == 2
    assert r.pk["dose-AP-coupled-photon"] == 2 and r.buildup["dose-AP-coupled-photon"] == 0.5
    before = {k: dict(getattr(r, k)) for k in ("mc", "mc_std_dev", "pk", "buildup")}
    r.synthesize_dose_totals()
    assert {k: getattr(r, k) for k in before} == before
    zero = BuildupResult()
    zero.mc = {"dose-ISO-neutron": 3, "dose-ISO-coupled-photon": 1}
    zero.pk = {"dose-ISO-neutron": 0}
    zero.synthesize_dose_totals()
    assert zero.mc["dose-ISO-total"] == 4 and zero.mc_std_dev["dose-ISO-total"] == 0.0
    assert zero.pk == {"dose-ISO-neutron": 0, "dose-ISO-total": 0.0} and zero.buildup == {}
    lonely = BuildupResult()
    lonely.mc = {"dose-AP-neutron": 3}
    lonely.synthesize_dose_totals()
    assert lonely.mc == {"dose-AP-neutron": 3} and lonely.mc_std_dev == {}


# ---- JSON files

def sample():
    r = BuildupResult()
    r.mc = {"flux-neutron": 2.5e-07, "dose-AP-neutron": 3}
    r.mc_std_dev = {"flux-neutron": 1e-8}
    r.pk = {"flux-neutron": 1.0, "d\u00e9": math.inf}
    r.buildup = {"flux-neutron": 2.5e-07}
    r.optical_thickness = 4.5
    return r.scale(1.0)


def test_save_layout_and_round_trip(tmp_path):
    path = tmp_path / "results.json"
    BuildupResult.save([], str(path))
    assert path.read_bytes() == b"[]"
    assert BuildupResult.load(path) == []
    r = sample()
    r.mc["n"] = 7
    BuildupResult.save([r, BuildupResult()], path)
    text = path.read_text(encoding="utf-8")
    assert text == json.dumps([r.to_dict(), BuildupResult().to_dict()], indent=2)
    assert text.startswith('[\n  {\n    "mc": {\n      "flux-neutron": 2.5e-07,\n')
    assert '"d\\u00e9": Infinity' in text and not text.endswith("\n")
    loaded = BuildupResult.load(str(path))
    assert len(loaded) == 2
    for a, b in zip(loaded, [r, BuildupResult()]):
        for name in ("mc", "mc_std_dev", "pk", "buildup"):
            assert getattr(a, name) == getattr(b, name)
            assert list(getattr(a, name)) == list(getattr(b, name))
        assert (a.optical_thickness, a.source_strength) == (b.optical_thickness, b.source_strength)
    assert type(loaded[0].mc["n"]) is int


def test_save_replaces_atomically_and_keeps_the_old_file_on_failure(tmp_path):
    path = tmp_path / "results.json"
    BuildupResult.save([sample()], path)
    old = path.read_bytes()
    bad = BuildupResult()
    bad.mc = {"k": 1.0}
    bad.mc[object()] = 1.0  # json.dumps refuses the key: nothing is written
    with pytest.raises(TypeError):
        BuildupResult.save([bad], path)
    assert path.read_bytes() == old
    with pytest.raises(TypeError):
        BuildupResult.save([sample(), "x"], path)
    with pytest.raises(TypeError):
        BuildupResult.save("results", path)
    assert path.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["results.json"]  # no temporary file left behind


def test_save_and_load_os_errors(tmp_path):
    with pytest.raises(OSError) as info:
        BuildupResult.load(tmp_path / "missing.json")
    assert str(info.value).endswith("(os error 2)") and isinstance(info.value, FileNotFoundError)
    with pytest.raises(OSError, match=r"\(os error 2\)$"):
        BuildupResult.save([], tmp_path / "no" / "such" / "dir.json")
    with pytest.raises(OSError, match=r"\(os error \d+\)$"):
        BuildupResult.save([], tmp_path)  # a directory


def test_os_errors_are_caused_by_the_system_error_naming_the_file(tmp_path):
    # The raised error keeps its message; its cause is the operating system's error for the file,
    # with `filename` set (tracebacks show it), since a `filename` on the raised error would change
    # str(e).
    missing = tmp_path / "missing.json"
    with pytest.raises(FileNotFoundError) as info:
        BuildupResult.load(missing)
    assert str(info.value) == "[Errno 2] No such file or directory (os error 2)" and info.value.filename is None
    cause = info.value.__cause__
    assert type(cause) is FileNotFoundError and cause.filename == str(missing) and cause.errno == 2
    target = tmp_path / "no" / "dir.json"
    with pytest.raises(OSError) as info:
        BuildupResult.save([], target)
    assert info.value.__cause__.filename == str(target)
    link = tmp_path / "link.json"
    link.symlink_to("/dev/null")
    with pytest.raises(OSError) as info:
        BuildupResult.save([], link)  # not a regular file: the link's target is named
    assert info.value.__cause__.filename == "/dev/null"
    bad = tmp_path / "latin1.json"
    bad.write_bytes(b"\xe9")
    with pytest.raises(OSError) as info:
        BuildupResult.load(bad)
    assert str(info.value) == "stream did not contain valid UTF-8"
    assert info.value.__cause__.filename == str(bad)


@pytest.mark.parametrize("content, exc, match", [
    (b"\xff\xfe[]", OSError, "^stream did not contain valid UTF-8$"),
    (b'{"mc": {}}', TypeError, None),
    (b"[1]", TypeError, None),
    (b"[{}]", ValueError, "dict missing all of"),
    (b'[{"mc": {"a": "x"}}]', TypeError, "BuildupResult.mc value at key 'a' must be float, got str"),
    (b'[{"mc": {}}', json.JSONDecodeError, None),
    (b"", json.JSONDecodeError, None),
])
def test_load_errors(tmp_path, content, exc, match):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(exc, match=match):
        BuildupResult.load(path)


def test_load_ignores_extra_members(tmp_path):
    path = tmp_path / "extra.json"
    path.write_text('[{"pk": {"a": 1}, "note": "hand-written", "source_strength": 2}]')
    (r,) = BuildupResult.load(path)
    assert r.pk == {"a": 1} and r.source_strength == 2.0


# ---- InterpolationResult

def test_interpolation_result():
    r = InterpolationResult(1.5, 0.1)
    assert (r.value, r.sigma, r.is_extrapolated, r.extrapolated_axes) == (1.5, 0.1, False, {})
    assert repr(r) == "InterpolationResult(value=1.5, sigma=0.1, is_extrapolated=false)"
    axes = {"t": (1.0, 2.0, 3.0)}
    e = InterpolationResult(value=2, sigma=0, is_extrapolated=True, extrapolated_axes=axes)
    assert e.extrapolated_axes is axes and repr(e).endswith("is_extrapolated=true)")
    e.value = 3
    e.is_extrapolated = False
    assert (e.value, e.is_extrapolated) == (3.0, False)
    with pytest.raises(TypeError):
        InterpolationResult(1.0, 0.1, is_extrapolated=1)
    with pytest.raises(TypeError):
        InterpolationResult(1.0, 0.1, extrapolated_axes=[])
    with pytest.raises(TypeError):
        e.extrapolated_axes = None
    with pytest.raises(TypeError):
        e.is_extrapolated = "yes"
    for name in ("value", "sigma", "is_extrapolated", "extrapolated_axes"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(e, name)
    assert InterpolationResult.__doc__.endswith("Result of a BuildupTable interpolation query.")


def test_save_follows_links_and_refuses_special_files(tmp_path):
    target = tmp_path / "data" / "results.json"
    target.parent.mkdir()
    target.write_text("old")
    target.chmod(0o640)
    link = tmp_path / "latest.json"
    link.symlink_to(os.path.relpath(target, tmp_path))  # relative, resolved from the link's folder
    BuildupResult.save([sample()], link)
    assert link.is_symlink() and len(BuildupResult.load(target)) == 1
    assert target.stat().st_mode & 0o777 == 0o640
    dangling = tmp_path / "new.json"
    dangling.symlink_to(tmp_path / "data" / "created.json")
    BuildupResult.save([], dangling)
    assert dangling.is_symlink() and (tmp_path / "data" / "created.json").read_text() == "[]"

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    for special in (fifo, tmp_path / "to-pipe"):
        if special.name == "to-pipe":
            special.symlink_to(fifo)
        with pytest.raises(OSError, match="not a regular file, refusing to replace it: .*pipe$"):
            BuildupResult.save([sample()], special)
        assert fifo.exists() and not fifo.is_file()
    loop = tmp_path / "loop.json"
    loop.symlink_to(loop)
    with pytest.raises(OSError, match=r"\(os error 40\)$"):
        BuildupResult.save([], loop)
    assert sorted(p.name for p in (tmp_path / "data").iterdir()) == ["created.json", "results.json"]


# ---- load: signals, streams and the size limit

_LOAD_CHILD = r"""
import os, sys, threading, time
import umbra_core as uc
path, writer = sys.argv[1], sys.argv[2]
if writer == "endless":
    def feed():
        with open(path, "wb") as f:
            while True:
                f.write(b" " * 65536)
    threading.Thread(target=feed, daemon=True).start()
print("ready", flush=True)
try:
    uc.BuildupResult.load(path)
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except OSError as e:
    print("OSError", type(e).__name__)
"""


@pytest.mark.parametrize("writer", ["none", "endless"])
def test_ctrl_c_stops_a_load_that_waits_or_reads_forever(tmp_path, writer):
    # A FIFO without a writer blocks in open(); an endless one never ends. Ctrl-C raises
    # KeyboardInterrupt from load itself (not InterruptedError, which `except OSError` would swallow).
    import signal
    import subprocess
    import sys
    import time

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", _LOAD_CHILD, str(fifo), writer],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    finally:
        child.kill()
    assert out == "KeyboardInterrupt\n"


def test_load_refuses_files_and_streams_beyond_its_limit(tmp_path):
    import threading

    sparse = tmp_path / "huge.json"
    with open(sparse, "wb") as f:
        f.truncate((1 << 30) + 1)  # sparse: refused from its size, nothing is read
    with pytest.raises(ValueError, match=r"huge.json is larger than the limit of 1073741824 bytes \(max_bytes\)$"):
        BuildupResult.load(sparse)
    small = tmp_path / "small.json"
    small.write_text("[]")
    assert BuildupResult.load(small, max_bytes=2) == []
    with pytest.raises(ValueError, match="is larger than the limit of 1 bytes"):
        BuildupResult.load(small, max_bytes=1)
    assert BuildupResult.load(small, max_bytes=10**30) == []

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    for size, limit in ((3 << 20, 3 << 20), ((3 << 20) + 1, 3 << 20)):
        def feed(n=size):
            with open(fifo, "wb") as f:
                f.write(b"[" + b" " * (n - 2) + b"]")
        writer = threading.Thread(target=feed)
        writer.start()
        try:
            if size <= limit:
                assert BuildupResult.load(fifo, max_bytes=limit) == []
            else:
                with pytest.raises(ValueError, match=r"pipe gave more than the limit of 3145728 bytes"):
                    BuildupResult.load(fifo, max_bytes=limit)
        finally:
            writer.join(10)
            assert not writer.is_alive()
    for bad, exc in ((-1, ValueError), (True, TypeError), (1.0, TypeError)):
        with pytest.raises(exc, match="max_bytes"):
            BuildupResult.load(small, max_bytes=bad)


def test_load_reads_a_file_into_about_its_own_size(tmp_path):
    # The file's bytes are read into the text that is parsed, not into a buffer and then a copy.
    import subprocess
    import sys

    path = tmp_path / "spaces.json"
    size = 64 << 20
    with open(path, "wb") as f:
        f.write(b"[" + b" " * (size - 2) + b"]")
    probe = ("import resource, sys, umbra_core as uc\n"
             "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
             "assert uc.BuildupResult.load(sys.argv[1]) == []\n"
             "print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)\n")
    grown = int(subprocess.run([sys.executable, "-c", probe, str(path)], capture_output=True, text=True,
                               check=True).stdout)
    assert grown < 1.4 * size, grown / size


@pytest.mark.parametrize("content, exc, message", [
    (b'[{"mc": {"a": true}}]', TypeError, "BuildupResult.mc value at key 'a' must be float, got bool"),
    (b'[{"pk": {"a": 1' + b"0" * 400 + b'}}]', ValueError,
     "BuildupResult.pk value at key 'a' is beyond the float range"),
    (b'[{"mc": {}, "optical_thickness": false}]', TypeError, "BuildupResult.optical_thickness must be float, got bool"),
    (b'[{"mc": {}, "source_strength": 1' + b"0" * 400 + b'}]', ValueError,
     "BuildupResult.source_strength is beyond the float range"),
    (b'[{"mc": {}, "optical_thickness": null}]', TypeError, "BuildupResult.optical_thickness must be float, got NoneType"),
])
def test_json_values_that_are_no_float_name_their_field(tmp_path, content, exc, message):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(exc) as info:
        BuildupResult.load(path)
    assert str(info.value) == message
