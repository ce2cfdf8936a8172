#!/usr/bin/env bash
# Runs every test: the C++ unit tests of the core (GoogleTest, through ctest) and the pytest
# suite against the installed module. Installs what the tests need.
source "$(dirname "${BASH_SOURCE[0]}")/_venv.sh"

"$VPY" -m pip install --quiet --disable-pip-version-check ".[test]" cmake ninja

# GoogleTest comes from the system's packages (Debian: libgtest-dev).
if [ ! -f /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
  else
    echo "GoogleTest is missing: install it (Debian/Ubuntu: sudo apt-get install libgtest-dev)" >&2
    exit 1
  fi
fi
"$VENV/bin/cmake" -S . -B build/cpp-tests -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
  -DUMBRA_BUILD_PYTHON=OFF -DUMBRA_BUILD_TESTS=ON ${UMBRA_CMAKE_ARGS:-} >/dev/null
"$VENV/bin/cmake" --build build/cpp-tests
(cd build/cpp-tests && "$VENV/bin/ctest" --output-on-failure)

"$VPY" -m pytest tests "$@"
