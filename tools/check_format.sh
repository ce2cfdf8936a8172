#!/usr/bin/env bash
# The C++ sources as the formatter and the declaration check leave them: clang-format (pinned, the
# style in .clang-format) changes no file, and no definition names its parameters differently
# from its declaration.
source "$(dirname "${BASH_SOURCE[0]}")/_venv.sh"
"$VPY" -m pip install --quiet --disable-pip-version-check clang-format==23.1.5 clang-tidy==23.1.4 cmake ninja

sources=(src/*.hpp src/*.cpp src/geometry/*.hpp src/geometry/*.cpp src/transport/*.hpp src/transport/*.cpp src/python/*.hpp src/python/*.cpp tests/cpp/*.cpp benchmarks/*.cpp)
"$VENV/bin/clang-format" --dry-run -Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files formatted"

# The core alone (no Python headers needed) gives the compilation database.
"$VENV/bin/cmake" -S . -B build/lint -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
  -DUMBRA_BUILD_PYTHON=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
"$VENV/bin/clang-tidy" -p build/lint --quiet --warnings-as-errors='*' \
  --checks='-*,readability-inconsistent-declaration-parameter-name' src/*.cpp src/geometry/*.cpp src/transport/*.cpp
echo "clang-tidy: declarations and definitions agree"
