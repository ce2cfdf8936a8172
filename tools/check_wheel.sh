#!/usr/bin/env bash
# Builds a wheel with `pip wheel .`, installs it into a new, empty virtual environment and runs a
# calculation there: what a user installing the wheel gets.
source "$(dirname "${BASH_SOURCE[0]}")/_venv.sh"
rm -rf build/wheelhouse build/wheel-venv
"$VPY" -m pip wheel --quiet --disable-pip-version-check --no-deps -w build/wheelhouse .
"$PY" -m venv build/wheel-venv
build/wheel-venv/bin/python -m pip install --quiet --disable-pip-version-check build/wheelhouse/umbra_core-*.whl
(cd build && wheel-venv/bin/python -c '
import umbra_core as uc, pathlib
water = uc.Material({"H2O": 1.0}, 1.0)
r = uc.calculate_dose([uc.Layer(10.0, water)], uc.Source("neutron", 2e6), "AP")
assert r.dose > 0 and len(uc.__all__) == 34
stub = pathlib.Path(uc.__file__).parent / "umbra_core-stubs" / "__init__.pyi"
assert stub.is_file(), stub
print("wheel installs and computes:", r)
')
