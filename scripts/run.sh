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
  # unshare and sh exec in turn, so the service keeps the pid started here.
  service=(unshare -m --propagation private sh -c
           'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && exec "$3"'
           sh "$hosts" "$demo/resolv.conf" "$bin/service/vorn-service")
else
  echo "Not root: the service cannot have a hosts file of its own here, so no endpoint name resolves"
  echo "and a block makes no address rules (its report says so)."
fi
"${service[@]}" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

# Every request goes to the service started here and to no other program on the port (another
# demo, or an installed VORN service whose isolation this script must never lift): vorn-ctl checks
# that the listener that accepted the connection is this very process before it sends anything.
own_ctl=("$ctl" --service-pid "$service_pid")
answered=0
for _ in $(seq 100); do
  if "${own_ctl[@]}" --timeout 2 status >/dev/null 2>"$demo/listener-check.txt"; then
    answered=1
    break
  fi
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.2
done
if [ "$answered" -ne 1 ]; then
  echo >&2
  if grep -q "refusing to talk" "$demo/listener-check.txt"; then
    echo "Port 8765 is held by another program, not by the service this demo started, so nothing was" >&2
    echo "sent to it. $(sed 's/^vorn-ctl: //' "$demo/listener-check.txt")" >&2
    echo "Stop that program (another demo or an installed VORN service) or run this demo in a" >&2
    echo "network namespace of its own." >&2
  elif kill -0 "$service_pid" 2>/dev/null; then
    echo "The demo's service did not answer within 20 s." >&2
  else
    echo "The service did not start; its reason is above." >&2
  fi
  exit 1
fi
echo "VORN service (pid $service_pid) listening on 127.0.0.1:8765; data in $data; simulated machine in $VORN_SIM_DIR"

mode=$("${own_ctl[@]}" --json status 2>/dev/null | grep -o '"mode": "[A-Z]*"' | cut -d'"' -f4 || true)
if [ "$fresh" -eq 1 ]; then
  echo
  echo "This demo is fresh, so the service started BLOCKED: with no saved mode it fails closed, as"
  echo "on every first start. Lifting the isolation as an administrator does, both steps audited:"
  "${own_ctl[@]}" recovery
  "${own_ctl[@]}" reset
  scripts/demo_machine.sh "$VORN_SIM_DIR" >/dev/null
  echo "The simulated machine now runs two AI applications and the model server ollama."
  mode=ENABLED
else
  echo "Continuing the demo in $demo (scripts/run.sh --fresh starts it over):"
  "${own_ctl[@]}" status || true
fi

case "$mode" in
  BLOCKED) next="The machine is BLOCKED: begin authorized recovery, then the human reset, to lift it." ;;
  RECOVERY) next="The machine is in RECOVERY: the isolation holds until the human reset." ;;
  *) next="Press the emergency stop." ;;
esac
cat <<EOF

$next Then look at what the service did:
  $bin/sim/bin/vorn-sim rules $VORN_SIM_DIR       # program and address rules
  $bin/sim/bin/vorn-sim processes $VORN_SIM_DIR   # local model servers are stopped
  $ctl report
  PROGRAMDATA=$PROGRAMDATA $bin/tools/audit_verify/vorn-audit-verify
EOF

if [ "$console" -eq 1 ] && [ -x "$bin/gui/vorn-console" ] &&
   [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "Closing the console also stops the demo service."
  "$bin/gui/vorn-console" || true
  echo "Console closed; the demo service (pid $service_pid) stops."
else
  [ "$console" -eq 1 ] && echo "No display available: the console needs a desktop session."
  echo "The service keeps running; press Ctrl+C to stop it. From another shell, for example:"
  echo "  $ctl --service-pid $service_pid block"
  wait "$service_pid"
fi
