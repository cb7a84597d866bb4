#!/usr/bin/env bash
# The service test suite under AddressSanitizer with UndefinedBehaviorSanitizer, and the
# concurrency tests under ThreadSanitizer, each configuration in its own build tree.
#
# The service and the stand-in powershell.exe run as child processes of the tests and are ended
# with SIGKILL, so their reports cannot travel through an exit status: every sanitized process
# writes its reports into a log folder, and the leg fails when that folder is not empty.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

fresh_log_folder() {
  rm -rf "$1"
  mkdir -p "$1"
}

no_reports() {
  if compgen -G "$1/*" >/dev/null; then
    echo "sanitizer reports in $1:"
    cat "$1"/*
    return 1
  fi
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: the service test suite"
asan_logs=$PWD/build/asan/sanitizer-logs
fresh_log_folder "$asan_logs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS="log_path=$asan_logs/asan:detect_leaks=1:strict_string_checks=1" \
UBSAN_OPTIONS="log_path=$asan_logs/ubsan:print_stacktrace=1" \
  ctest --preset asan -j "$jobs"
no_reports "$asan_logs"

echo "== ThreadSanitizer: protocol, audit appends and coalescing, runner, side-by-side enforcement and its races, floods, load"
tsan_logs=$PWD/build/tsan/sanitizer-logs
fresh_log_folder "$tsan_logs"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target vorn_service vorn_powershell vorn_sim_tool \
  vorn_audit_verify_tool vorn_service_tests vorn_hardening_tests runner_tests concurrency_tests
concurrent='^(Protocol|Load|Enforcement|Resilience|ApplyBlocks|ResolveOverlap|PowerShellBound)\.'
concurrent+='|^Cases/(ProtocolWire|ApplyBlocks|ResolveSideBySide|ForEachBounded)\.'
concurrent+='|ConcurrentAppends|ManyThreadsAtOnce|^AuditCoalescer\.|AGroupIsSealed|^Answered\.'
concurrent+='|^Lines/Shedding\.'
VORN_LOAD_SECONDS=10 TSAN_OPTIONS="log_path=$tsan_logs/tsan:second_deadlock_stack=1" \
  ctest --preset tsan -j "$jobs" -R "$concurrent"
no_reports "$tsan_logs"
