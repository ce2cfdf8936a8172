"""The shipped type stubs: a PEP 561 stub-only package installed beside the module, which mypy
finds in a plain environment and which agrees with the built module (mypy's stubtest)."""

import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

mypy = pytest.importorskip("mypy")


def run_mypy(args, cwd):
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def test_stub_package_is_installed_in_site_packages():
    # Beside the installed module (which a test run may shadow with a build of its own).
    places = {sysconfig.get_path("platlib"), sysconfig.get_path("purelib")}
    stubs = [Path(p) / "umbra_core-stubs" / "__init__.pyi" for p in places]
    assert any(stub.is_file() for stub in stubs), stubs


def test_stubtest_against_the_installed_module(tmp_path):
    result = run_mypy(["mypy.stubtest", "umbra_core"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


USER_CODE = """
    import umbra_core as uc

    water = uc.Material({"H2O": 1.0}, 1.0)
    layers = [uc.Layer(10.0, water)]
    result = uc.calculate_dose(layers, uc.Source("neutron", [(1e6, 1.0), (2e6, 0.5)]), "AP")
    dose: float | None = result.dose
    plan = uc.build_weight_windows_maybe(layers, uc.Source("photon", 1e6), uc.Quantity.dose("ISO"), "photon")
    bounds: list[float] = uc.auto_energy_bounds(uc.Source("photon", 1e6), "neutron")
    lead = uc.BuildupModel.gp(["water", None, "lead"], "energy_absorption")
    rate: float = uc.calculate_radionuclide_dose_rate(layers, "Cs-137", 3.7e10, "AP", lead).dose_rate("uSv/h")
    sweep = uc.calculate_sweep(layers, "photon", [1e6, 2e6], "dose", "AP", thickness=[1.0, 2.0], layer_index=0)
    first: float | list[float] = sweep[0]
"""

WRONG_CODE = """
    import umbra_core as uc

    source = uc.Source("gamma", 1e6)
    uc.calculate_dose([uc.Layer(1.0)], uc.Source("photon", 1e6), "XY")
    count: int = uc.calculate_flux([], source).flux
    uc.BuildupModel.gp("Lead", "kerma")
    uc.calculate_dose([], source, "AP").dose_rate("rem/h")
"""


def test_mypy_reads_the_stubs_in_a_scratch_directory(tmp_path):
    (tmp_path / "ok.py").write_text(textwrap.dedent(USER_CODE))
    (tmp_path / "wrong.py").write_text(textwrap.dedent(WRONG_CODE))
    ok = run_mypy(["mypy", "--strict", "--no-incremental", "ok.py"], tmp_path)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    wrong = run_mypy(["mypy", "--no-incremental", "wrong.py"], tmp_path)
    assert "Cannot find implementation or library stub" not in wrong.stdout
    errors = [line for line in wrong.stdout.splitlines() if ": error:" in line]
    # The particle and geometry literals, the float flux assigned to an int, the G-P medium and
    # response (two errors on one line) and the dose-rate unit.
    assert [line.split(":")[1] for line in errors] == ["4", "5", "6", "7", "7", "8"], wrong.stdout
    assert "'gamma'" in errors[0] and "'XY'" in errors[1]
    assert "'Lead'" in errors[3] and "'kerma'" in errors[4] and "'rem/h'" in errors[5]
