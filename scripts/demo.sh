#!/usr/bin/env bash
# The installer's main job, in a fresh sandbox root: builds the installer, runs it and shows
# what it did (its log).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target KestrimInstaller.exe >/dev/null

root=$(mktemp -d /tmp/kestrim-demo-XXXXXX)
export KESTRIM_SYSROOT=$root
echo "sandbox root: $root"
set +e
build/bin/KestrimInstaller.exe --install-action 0 --disable-self-update 1
code=$?
set -e
echo "exit code: $code"
echo "--- log: $root/home/.cache/Quorvix/Kestrim/kestrim_install.log"
cat "$root/home/.cache/Quorvix/Kestrim/kestrim_install.log"
exit $code
