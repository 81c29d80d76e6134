#!/usr/bin/env bash
# Builds and runs every benchmark in bench/ with its defaults and prints what each prints;
# `scripts/bench.sh bench_install bench_ipc` runs only the ones named.
# The tools they compare with (aria2c, 7zz, curl) and the Xvfb bench_window draws on come with
# scripts/bootstrap.sh.
# Figures vary from run to run and with the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIM_BENCH=ON >/dev/null
# Every executable target below bench/ is a benchmark.
mapfile -t benches < <(grep -rhoE 'add_executable\((bench_[A-Za-z0-9_]+)' bench --include=CMakeLists.txt |
  sed 's/add_executable(//' | sort)
[ $# -eq 0 ] || benches=("$@")
cmake --build build -j "$(nproc)" --target "${benches[@]}" >/dev/null

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)," \
  "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
for bench in "${benches[@]}"; do
  echo
  echo "== $bench"
  build/bin/"$bench" || { echo "($bench failed)"; status=1; }
done
exit $status
