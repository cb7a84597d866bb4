#!/bin/sh
# Builds the service and the benchmarks (preset "bench") and runs vorn-bench inside a private
# network and mount namespace: loopback only, its own /etc/hosts (rewritten by the benchmark),
# and a resolv.conf naming 127.0.0.1, where the benchmark's name server drops every query.
# Needs root (or unprivileged user namespaces). Usage: scripts/bench.sh [SECTION...]
# (sections: protocol, block, block-time, starts, address, hosts; all when none is named)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench -j8 >/dev/null

files=$(mktemp -d /tmp/vorn-bench-etc-XXXXXX)
trap 'rm -rf "$files"' EXIT
printf '127.0.0.1 localhost\n::1 localhost\n' >"$files/hosts"
printf 'nameserver 127.0.0.1\n' >"$files/resolv.conf"
printf 'hosts: files dns\n' >"$files/nsswitch.conf"

unshare --net --mount --propagation private sh -eu -c '
  ip link set lo up
  for name in hosts resolv.conf nsswitch.conf; do mount --bind "$1/$name" "/etc/$name"; done
  files=$1 root=$2
  shift 2
  VORN_BENCH_HOSTS="$files/hosts" "$root/build/bench/bench/vorn-bench" "$@"
' vorn-bench "$files" "$root" "$@"
