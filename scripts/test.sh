#!/usr/bin/env bash
# Builds everything and runs every test: first the normal build (build/), then the unit tests
# once more under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
# Extra arguments go to both ctest runs (for example -L ipc).
#
# scripts/test.sh --tsan [ctest arguments]: instead, the unit, integration and end-to-end tests
# under ThreadSanitizer (build-tsan/); the test main hands tests/tsan.supp to every test process
# and to every program a test starts. KESTRIM_TEST_JOBS sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KESTRIM_TEST_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
status=0

if [[ ${1:-} == --tsan ]]; then
  shift
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIM_SANITIZE=thread \
    -DKESTRIM_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs"
  (cd build-tsan && ctest --output-on-failure -j "$jobs" -R '^(unit|integration|e2e)\.' "$@") || status=1
  exit $status
fi

scripts/bootstrap.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" "$@") || status=1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRIM_SANITIZE=address,undefined \
  -DKESTRIM_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/../tests/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -R '^unit\.' "$@") || status=1

exit $status
