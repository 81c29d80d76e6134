#!/usr/bin/env bash
# The installer's main job, from start to end, in a fresh sandbox root: builds everything,
# starts the demo services (component archive, HTTPS services, download host, collector), makes
# an installer with its install settings (kestrim-trailer), runs it while a listener records the
# state messages, and prints the outcome.
#
# With a display (DISPLAY or WAYLAND_DISPLAY) the installer shows its window: tick the agreement
# and press the main button. Without one it runs silently. `--window` runs it on a virtual
# display (xvfb-run), where the install starts by itself.
#
# --product installed|reinstall: the sandbox root holds the product already (complete, or in need
# of a re-install); the run then only hands over to the store, or switches the product back to
# normal mode while a stand-in AI assistant answers the installer's query 70001.
set -euo pipefail
args=("$@")
product=
window=
while [ $# -gt 0 ]; do
  case "$1 ${2:-}" in
    "--product installed" | "--product reinstall") product=$2; shift 2 ;;
    "--window "*) window=1; shift ;;
    *) echo "usage: scripts/demo.sh [--window] [--product installed|reinstall]" >&2; exit 64 ;;
  esac
done
cd "$(dirname "$0")/.."
install_mode=0
if [ -n "$window" ]; then
  if [ -z "${KESTRIM_DEMO_XVFB:-}" ]; then
    exec env KESTRIM_DEMO_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "${args[@]}"
  fi
  install_mode=1  # nobody clicks on the virtual display: the window starts the install itself
fi
scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target KestrimInstaller.exe kestrim-trailer kestrim-demo-services \
  kestrim-reg kestrim-ipc-peer dovix >/dev/null

work=$(mktemp -d /tmp/kestrim-demo-XXXXXX)
root=$work/root
mkdir -p "$root"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

build/bin/kestrim-demo-services --data "$work/services" >"$work/addresses.json" &
services=$!
pids+=($services)
# The services print their addresses once they listen (a busy machine may take long for that).
until [ "$(wc -l <"$work/addresses.json")" -ge 1 ]; do
  kill -0 "$services" 2>/dev/null || { echo "the demo services ended before they listened" >&2; exit 1; }
  sleep 0.1
done
addresses=$(head -n1 "$work/addresses.json")
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$addresses" "$1"; }
echo "demo services: $addresses"

# The window's carousel shows the demo services' pictures.
carousel=$(python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1])["carousel_urls"]))' "$addresses")
cat >"$work/settings.json" <<JSON
{"app_id":"com.kestrim.demo","channel_id":2000,"install_mode":$install_mode,"pullup_type":1,"create_desktop_link":1,"create_start_menu_link":0,"carousel_image_url":$carousel}
JSON
build/bin/kestrim-trailer build/bin/KestrimInstaller.exe "$work/settings.json" "$work/KestrimInstaller.exe"
# The stand-in device-id library beside the installer; it loads only when nobody but its owner
# (root, or the installer's owner) can change it or its folder.
install -m 0644 build/lib/dovix.dll "$work/dovix.dll"
chmod 0755 "$work"

export KESTRIM_SYSROOT=$root
export KESTRIM_API_HOST=$(field api_host) KESTRIM_API_TEST_HOST=$(field api_host)
export KESTRIM_CA_BUNDLE=$(field ca_bundle)
export KESTRIM_COLLECTOR_HOST=$(field collector_host) KESTRIM_COLLECTOR_PORT=$(field collector_port)
KESTRIM_UPLOAD_PUBLIC_KEY=$(cat "$(field collector_public_key)")
export KESTRIM_UPLOAD_PUBLIC_KEY
echo "sandbox root: $root"

if [ -n "$product" ]; then
  echo "preinstalled: $(build/bin/kestrim-demo-services --preinstall "$root" --product "$product")"
fi
if [ "$product" = reinstall ]; then
  # The AI assistant that the switch to normal mode asks (query 70001).
  build/bin/kestrim-ipc-peer answer --as 10015 --query 70001 --reply '{}' --timeout-ms 3600000 \
    >"$work/assistant.jsonl" &
  pids+=($!)
fi

# The calling product's side: a listener for the state messages (80001).
build/bin/kestrim-ipc-peer listen --as 20001 --timeout-ms 3600000 >"$work/states.jsonl" &
listener=$!
pids+=($listener)
sleep 0.3

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "display ${DISPLAY:-$WAYLAND_DISPLAY}: the install window opens"
else
  echo "no display: the installer runs silently"
fi
set +e
"$work/KestrimInstaller.exe" --disable-self-update 1
code=$?
set -e
sleep 0.5
kill "$listener" 2>/dev/null || true

echo "exit code: $code"
echo "--- states seen by the listener:"
python3 - "$work/states.jsonl" <<'PY'
import json, sys
states = []
for line in open(sys.argv[1]):
    try:
        packet = json.loads(line)
    except ValueError:
        continue
    if packet.get("msg_id") != 80001:
        continue
    data = packet.get("data")
    if isinstance(data, str):
        data = json.loads(data)
    state = data.get("status") if isinstance(data, dict) else None
    if state and (not states or states[-1] != state):
        states.append(state)
print(" -> ".join(states))
PY
echo "--- installed files:"
(cd "$root" && find opt var/lib/KestrimData home/Desktop -type f 2>/dev/null | sort) || true
echo "--- registry values:"
for key in 'HKLM\SOFTWARE\Quorvix\Kestrim' 'HKLM\SOFTWARE\Quorvix\Kestrim\Kestrim' \
  'HKCU\SOFTWARE\Quorvix\Kestrim\Kestrim'; do
  build/bin/kestrim-reg query "$key" || true
done
if [ -n "$product" ]; then
  build/bin/kestrim-reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Kestrim' || true
fi
if [ "$product" = reinstall ]; then
  echo "--- queries answered by the AI assistant:"
  cat "$work/assistant.jsonl"
fi
echo "--- store launches:"
cat "$root"/opt/Quorvix/Kestrim/Application/*/store-launches.txt 2>/dev/null || echo "(none)"
echo "--- device ids in the client-update request:"
python3 - "$(field data)/requests.log" <<'PY'
import json, sys
prefix = "POST /v3/devav_client_update "
try:
    lines = open(sys.argv[1]).read().splitlines()
except OSError:
    lines = []
for line in lines:
    if line.startswith(prefix):
        body = json.loads(line[len(prefix):])
        env = body.get("env_info", {})
        print(f"guid {body.get('guid')}, env_info.guid {env.get('guid')}, env_info.dovix {env.get('dovix')}")
        break
else:
    print("(no request)")
PY
echo "--- analytics events decoded by the collector (count, event):"
python3 - "$(field collector_log)" <<'PY'
import collections, json, sys
try:
    lines = open(sys.argv[1]).read().splitlines()
except OSError:
    lines = []
counts = collections.Counter(json.loads(l)["event"] for l in lines if l.strip())
for event, n in sorted(counts.items()):
    print(f"{n:4} {event}")
PY
echo "--- log: $root/home/.cache/Quorvix/Kestrim/kestrim_install.log"
exit $code
