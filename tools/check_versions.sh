#!/usr/bin/env bash
# The extension also builds and computes under the other CPython versions the package states
# (3.11 and 3.13), where such an interpreter is on this machine (pythonX.Y or pyenv); a version
# that is not installed is reported and skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
for version in 3.11 3.13; do
  py=""
  for candidate in "python$version" "$(command -v pyenv >/dev/null 2>&1 && pyenv root 2>/dev/null)/versions/$version"*/bin/python"$version"; do
    if [ -n "$candidate" ] && command -v "$candidate" >/dev/null 2>&1 &&
      "$candidate" -c "import sys; assert sys.version_info[:2] == tuple(map(int, '$version'.split('.')))" 2>/dev/null; then
      py="$(command -v "$candidate")"
      break
    fi
  done
  if [ -z "$py" ]; then
    echo "CPython $version not found: skipped"
    continue
  fi
  venv="build/venv-$version"
  rm -rf "$venv"
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check scikit-build-core cmake ninja
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation .
  (cd build && "venv-$version/bin/python" -c '
import sys, tempfile, os
import umbra_core as uc
water = uc.Material({"H2O": 1.0}, 1.0)
r = uc.calculate_dose([uc.Layer(10.0, water)], uc.Source("neutron", 2e6), "AP")
assert r.dose > 0
rec = uc.BuildupResult()
rec.mc = {"flux-neutron": 1.0}
try:
    uc.BuildupResult.save([rec], os.path.join(tempfile.mkdtemp(), "missing", "r.json"))
except FileNotFoundError as e:
    assert isinstance(e.__cause__, OSError)
print(f"CPython {sys.version.split()[0]}: builds and computes:", r)
')
done
