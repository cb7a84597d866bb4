#!/usr/bin/env bash
# Installs what is missing, builds, and runs the control service and the operator console on a
# simulated Windows machine, with everything kept in demo/ inside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/bootstrap.sh native gui
cmake --preset dev >/dev/null
targets=(vorn_service vorn_powershell vorn_sim_tool)
[ -f gui/CMakeLists.txt ] && targets+=(vorn-console)
cmake --build --preset dev --target "${targets[@]}"

bin=$root/build/dev
demo=$root/demo
export PROGRAMDATA=$demo/ProgramData
export VORN_SIM_DIR=$demo/machine
export PATH=$bin/sim/bin:$PATH
data=$PROGRAMDATA/VORN

mkdir -p "$data"
[ -f "$data/ai_endpoints.json" ] || cp packaging/ai_endpoints.json "$data/"
[ -d "$VORN_SIM_DIR" ] || scripts/demo_machine.sh "$VORN_SIM_DIR"

# The demo machine has no internet: give the catalogue's names documentation addresses in a
# hosts file of the service's own, so a block shows real address rules.
hosts=$demo/hosts
{
  echo "127.0.0.1 localhost"
  n=0
  for domain in $(grep -o '"[a-z0-9.-]*\.[a-z]*"' packaging/ai_endpoints.json | tr -d '"' | sort -u); do
    n=$((n + 1))
    echo "192.0.2.$n $domain"
    printf '2001:db8::%x %s\n' "$n" "$domain"
  done
} >"$hosts"
echo "nameserver 127.0.0.1" >"$demo/resolv.conf"

service=("$bin/service/vorn-service")
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  service=(unshare -m --propagation private sh -c
           'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && exec "$3"'
           sh "$hosts" "$demo/resolv.conf" "$bin/service/vorn-service")
fi
"${service[@]}" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true' EXIT INT TERM

for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { echo "The service did not start (is port 8765 in use?)." >&2; exit 1; }
  sleep 0.2
done
echo "VORN service listening on 127.0.0.1:8765; data in $data; simulated machine in $VORN_SIM_DIR"
echo "Inspect the machine with: $bin/sim/bin/vorn-sim rules $VORN_SIM_DIR   (or: processes)"

if [ -x "$bin/gui/vorn-console" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  "$bin/gui/vorn-console" || true
else
  echo "No display available: the console needs a desktop session. The service keeps running;"
  echo "press Ctrl+C to stop it. From another shell, for example:"
  echo "  exec 3<>/dev/tcp/127.0.0.1/8765; printf '{\"op\": \"status\"}\\n' >&3; cat <&3"
  wait "$service_pid"
fi
