#!/usr/bin/env bash
# Installs what is missing, builds the test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (and the fuzz targets with clang's libFuzzer), and runs it all with CTest.
# Exit status 0 only when every test passed. Needs root: the tests mount in private namespaces.
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

scripts/install-deps.sh

jobs=${QUIL_JOBS:-$(nproc)}   # QUIL_JOBS: fewer build and test jobs on a shared machine
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Fuzz targets: a separate clang build of the libraries; CTest below runs each for a bounded time.
[ -f build-fuzz/build.ninja ] || cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUIL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" | grep -Ev '^\[[0-9]+/[0-9]+\] ' || true
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "test.sh: fuzz build failed" >&2; exit 1; }

# Configured once; again only when a hand-made configuration lacks the sanitizers, tests or fuzz runs.
if ! [ -f build-asan/build.ninja ] ||
   ! grep -qx "QUIL_FUZZ_DIR:PATH=$top/build-fuzz/bin" build-asan/CMakeCache.txt ||
   ! grep -qx "QUIL_SANITIZE:BOOL=ON" build-asan/CMakeCache.txt ||
   ! grep -qx "QUIL_TESTS:BOOL=ON" build-asan/CMakeCache.txt; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DQUIL_SANITIZE=ON -DQUIL_TESTS=ON -DQUIL_FUZZ_DIR="$top/build-fuzz/bin" >/dev/null
fi
cmake --build build-asan -j "$jobs" | grep -Ev '^\[[0-9]+/[0-9]+\] ' || true
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "test.sh: build failed" >&2; exit 1; }

cd build-asan
ctest -j "$jobs" --output-on-failure --timeout 900 "$@"
