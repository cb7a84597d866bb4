#!/usr/bin/env bash
# Assembles the Windows package folder from a build of the windows preset:
#   packaging/windows/make_package.sh [BUILD_DIR] [OUT_DIR]
# (defaults build/windows and build/windows/package). The folder holds vorn-service.exe,
# ai_endpoints.json, install.ps1 and uninstall.ps1; copy it to the Windows machine and run
# install.ps1 there. The stand-in powershell.exe of the tests is never part of it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/windows}
out=${2:-$build/package}

service=$build/service/vorn-service.exe
[ -f "$service" ] || { echo "make_package: no $service; build the windows preset first" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
cp "$service" "$root/packaging/ai_endpoints.json" "$here/install.ps1" "$here/uninstall.ps1" "$out/"
# The debug information stays in the build tree.
if command -v x86_64-w64-mingw32-strip >/dev/null; then x86_64-w64-mingw32-strip "$out/vorn-service.exe"; fi
echo "$out"
