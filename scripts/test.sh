#!/usr/bin/env bash
# Runs every test: the C++ unit tests under ctest, then the Python suite.
# With TOLVANE_TEST_SANITIZE=1 (CI sets it) the C++ tests run once more,
# built with AddressSanitizer and UndefinedBehaviorSanitizer in build/sanitize.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

# The C++ tests build in the directory the install just built the module in
# (build/<wheel tag>, named by pyproject.toml), so the layers are compiled once
# for both; the install itself builds only the module there.
abi=$(.venv/bin/python -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
build=$(ls -td build/"$abi"-"$abi"-*/ 2>/dev/null | head -n 1)
if [ -z "$build" ] || [ ! -f "$build/CMakeCache.txt" ]; then
  echo "test.sh: no build directory of the install under build/ for $abi" >&2
  exit 1
fi
cmake "$build" -DTOLVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target tolvane_tests -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs")

if [ "${TOLVANE_TEST_SANITIZE:-0}" != 0 ]; then
  # Optimised lightly, with line tables for the reports; any finding fails
  # the test that made it.
  cmake -S . -B build/sanitize -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    -DTOLVANE_SANITIZE=ON -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_PYTHON=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
  cmake --build build/sanitize --target tolvane_tests -j "$jobs"
  (cd build/sanitize &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs")
fi

.venv/bin/python -m pytest -q tests
