#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time (VORN_FUZZ_SECONDS each, 12 by default) on its
# committed corpus in fuzz/corpus/<target>/. New inputs go to build/fuzz/work, so the committed
# corpus only changes by hand; an input that breaks a target is saved there and printed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh fuzz
seconds=${VORN_FUZZ_SECONDS:-12}
targets=(request_fuzz json_text_fuzz valid_ip_fuzz endpoints_fuzz script_fuzz)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

work=$PWD/build/fuzz/work
for target in "${targets[@]}"; do
  rm -rf "${work:?}/$target"
  mkdir -p "$work/$target"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/$target-")
  [ -f "fuzz/$target.dict" ] && args+=(-dict="fuzz/$target.dict")
  if ! "build/fuzz/fuzz/$target" "${args[@]}" "$work/$target" "fuzz/corpus/$target" \
      >"$work/$target.log" 2>&1; then
    echo "== $target failed; input and report:"
    ls "$work/$target"-* 2>/dev/null || true
    tail -n 60 "$work/$target.log"
    exit 1
  fi
  echo "$target: $(grep -E '^Done [0-9]+ runs' "$work/$target.log" | tail -n 1)"
done
