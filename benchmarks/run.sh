#!/usr/bin/env bash
# Builds and runs the benchmarks against the module installed in .venv (tools/quickstart.sh or
# tools/test.sh installs it). Prints figures and ratios to their targets; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
"$PY" -m pip install --quiet --disable-pip-version-check cmake ninja
.venv/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DUMBRA_BUILD_PYTHON=OFF -DUMBRA_BUILD_BENCHMARKS=ON >/dev/null
.venv/bin/cmake --build build/bench > build/bench.log || { cat build/bench.log; exit 1; }
build/bench/bench_lookup
build/bench/bench_sn_acceleration
"$PY" -m pip install --quiet --disable-pip-version-check numpy
"$PY" benchmarks/bench_import.py
"$PY" benchmarks/bench_call.py
"$PY" benchmarks/bench_dose.py
"$PY" benchmarks/bench_sweep.py
"$PY" benchmarks/bench_secondary.py
"$PY" benchmarks/bench_decay.py
"$PY" -m pip install --quiet --disable-pip-version-check scipy
"$PY" benchmarks/bench_fit.py
"$PY" benchmarks/bench_slab.py
"$PY" benchmarks/bench_transport.py
"$PY" benchmarks/bench_neutron_transport.py
"$PY" benchmarks/bench_ww.py
"$PY" benchmarks/bench_threads.py
