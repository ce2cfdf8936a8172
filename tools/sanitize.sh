#!/usr/bin/env bash
# Builds the extension and the C++ core tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs both test suites against that build (run tools/test.sh first: it prepares .venv).
# Any sanitizer finding fails the run.
source "$(dirname "${BASH_SOURCE[0]}")/_venv.sh"
"$VENV/bin/cmake" -S . -B build/sanitize -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUMBRA_SANITIZE=ON -DUMBRA_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$VPY" >/dev/null
"$VENV/bin/cmake" --build build/sanitize 2>&1 | grep -E "error" || true
test -f build/sanitize/core_tests
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
(cd build/sanitize && "$VENV/bin/ctest" --output-on-failure)
# The interpreter itself is not instrumented: the sanitizer runtimes are preloaded, and the
# instrumented module is put ahead of the installed one. The two tests that start worker
# processes from a process with running threads are left out here: with the sanitizer runtime
# preloaded, a child forked while another thread holds one of the runtime's locks can hang before
# it reaches exec (seen as a CI run stuck in the process-pool test). They run in the normal suite.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  PYTHONPATH="$ROOT/build/sanitize" "$VPY" -m pytest -q -p no:cacheprovider tests \
  --deselect tests/test_parallel.py::test_worker_processes_take_and_return_module_objects \
  --deselect tests/test_parallel.py::test_dask_sweep_on_two_local_workers_equals_the_serial_sweep "$@"
