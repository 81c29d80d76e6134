#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (clang 16, address and undefined-behaviour
# sanitizers, build-fuzz/; clang 14 lacks what std::source_location needs) and runs each for SECONDS (default 60), up to JOBS at a time.
#
#   scripts/fuzz.sh [-j JOBS] [SECONDS] [HARNESS...]
#
# Each harness starts from a scratch copy of its committed corpus (tests/fuzz/corpus/<name>/),
# so the committed corpus only grows when someone copies inputs back. Exits non-zero when a
# harness finds a fault, printing the path of the reproducer; rerun it with
#   build-fuzz/fuzz/fuzz_<name> <reproducer>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

jobs=1
while getopts "j:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-j JOBS] [SECONDS] [HARNESS...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
seconds=${1:-60}
[ $# -gt 0 ] && shift
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  mapfile -t harnesses < <(ls tests/fuzz/*_fuzz.cpp | sed 's|.*/||; s|_fuzz\.cpp$||')
fi

scripts/bootstrap.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIM_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target kestrim_fuzzers

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrim-fuzz.XXXXXX")
echo "fuzzing ${#harnesses[@]} harnesses for ${seconds}s each, $jobs at a time; work in $scratch"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local name=$1 dir=$scratch/$1
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$dir/corpus/"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
              -artifact_prefix="$dir/artifacts/" -print_final_stats=1)
  [ -f "tests/fuzz/$name.dict" ] && args+=(-dict="tests/fuzz/$name.dict")
  if TMPDIR=$dir/tmp "$root/build-fuzz/fuzz/fuzz_$name" "${args[@]}" "$dir/corpus" >"$dir/log" 2>&1; then
    echo "$name: no finding ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$dir/log" | sed 's/.*: //') runs)"
  else
    echo "$name: FINDING; log $dir/log"
    { grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$dir/log" || tail -3 "$dir/log"; } | head -5 | sed 's/^/  /'
    for f in "$dir"/artifacts/*; do [ -e "$f" ] && echo "  reproducer: $f"; done
    return 1
  fi
}

status=0
running=0
for name in "${harnesses[@]}"; do
  if [ ! -x "build-fuzz/fuzz/fuzz_$name" ]; then
    echo "$name: no such harness" >&2
    status=1
    continue
  fi
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
