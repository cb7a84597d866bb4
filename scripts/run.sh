#!/usr/bin/env bash
# Installs what is missing, builds, and runs the control service and the operator console on a
# simulated Windows machine, with everything kept in demo/ inside the checkout.
#
# Usage: scripts/run.sh [--fresh] [--no-console]
#   --fresh       start the demo over: remove the demo's data directory and machine first
#   --no-console  run the service alone, until Ctrl+C (also what happens without a display)
# Environment: VORN_BUILD_DIR takes the programs from that build tree as they are (nothing is
# installed or built); VORN_DEMO_DIR puts the demo somewhere else than demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

fresh_start=0
console=1
for option in "$@"; do
  case "$option" in
    --fresh) fresh_start=1 ;;
    --no-console) console=0 ;;
    *) echo "usage: $0 [--fresh] [--no-console]" >&2; exit 2 ;;
  esac
done

if [ -n "${VORN_BUILD_DIR:-}" ]; then
  bin=$VORN_BUILD_DIR
else
  scripts/bootstrap.sh native gui
  cmake --preset dev >/dev/null
  targets=(vorn_service vorn_powershell vorn_sim_tool vorn_ctl_tool vorn_audit_verify_tool)
  [ -f gui/CMakeLists.txt ] && targets+=(vorn-console vorn-console-snapshot)
  cmake --build --preset dev --target "${targets[@]}"
  bin=$root/build/dev
fi

demo=${VORN_DEMO_DIR:-$root/demo}
[ "$fresh_start" -eq 1 ] && rm -rf "$demo"
export PROGRAMDATA=$demo/ProgramData
export VORN_SIM_DIR=$demo/machine
export PATH=$bin/sim/bin:$PATH
# The demo's service runs as this account, not as root: the console and vorn-ctl believe such a
# service only when told it is a demo, and say so.
export VORN_DEMO=1
data=$PROGRAMDATA/VORN
ctl=$bin/tools/ctl/vorn-ctl

mkdir -p "$data"
[ -f "$data/ai_endpoints.json" ] || cp packaging/ai_endpoints.json "$data/"
# A demo without a saved mode is fresh: its first start is BLOCKED. The AI applications are put
# on the machine only once the demo is ENABLED, so that the first emergency stop shows its work.
fresh=0
[ -f "$data/state.json" ] || fresh=1
if [ "$fresh" -eq 1 ]; then
  vorn-sim init "$VORN_SIM_DIR"
elif [ ! -d "$VORN_SIM_DIR" ]; then
  scripts/demo_machine.sh "$VORN_SIM_DIR"
fi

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
trap 'kill "$service_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { echo "The service did not start (is port 8765 in use?)." >&2; exit 1; }
  sleep 0.2
done
echo "VORN service listening on 127.0.0.1:8765; data in $data; simulated machine in $VORN_SIM_DIR"

if [ "$fresh" -eq 1 ]; then
  echo
  echo "This demo is fresh, so the service started BLOCKED: with no saved mode it fails closed, as"
  echo "on every first start. Lifting the isolation as an administrator does, both steps audited:"
  "$ctl" recovery
  "$ctl" reset
  scripts/demo_machine.sh "$VORN_SIM_DIR" >/dev/null
  echo "The simulated machine now runs two AI applications and the model server ollama."
else
  echo "Continuing the demo in $demo (scripts/run.sh --fresh starts it over):"
  "$ctl" status || true
fi

cat <<EOF

Press the emergency stop, then look at what it did:
  $bin/sim/bin/vorn-sim rules $VORN_SIM_DIR       # program and address rules
  $bin/sim/bin/vorn-sim processes $VORN_SIM_DIR   # ollama is gone
  $ctl report
  PROGRAMDATA=$PROGRAMDATA $bin/tools/audit_verify/vorn-audit-verify
EOF

if [ "$console" -eq 1 ] && [ -x "$bin/gui/vorn-console" ] &&
   [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "Closing the console also stops the demo service."
  "$bin/gui/vorn-console" || true
else
  [ "$console" -eq 1 ] && echo "No display available: the console needs a desktop session."
  echo "The service keeps running; press Ctrl+C to stop it. From another shell, for example:"
  echo "  $ctl block"
  wait "$service_pid"
fi
