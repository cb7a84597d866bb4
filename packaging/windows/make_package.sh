#!/usr/bin/env bash
# Assembles the Windows package folder from a build of the windows preset:
#   packaging/windows/make_package.sh [BUILD_DIR] [OUT_DIR]
# (defaults build/windows and build/windows/package). The folder holds vorn-service.exe, the
# command-line client vorn-ctl.exe, the audit verifier vorn-audit-verify.exe, ai_endpoints.json,
# install.ps1 and uninstall.ps1, and the console in console/ when the build has one (a build on
# Windows with Qt; windeployqt puts its Qt files beside it). Copy the folder to the Windows
# machine and run install.ps1 there. The stand-in powershell.exe of the tests is never part of it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/windows}
out=${2:-$build/package}

programs=("$build/service/vorn-service.exe" "$build/tools/ctl/vorn-ctl.exe"
          "$build/tools/audit_verify/vorn-audit-verify.exe")
for program in "${programs[@]}"; do
  [ -f "$program" ] || { echo "make_package: no $program; build the windows preset first" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out"
cp "${programs[@]}" "$root/packaging/ai_endpoints.json" "$here/install.ps1" "$here/uninstall.ps1" "$out/"
if [ -f "$build/gui/vorn-console.exe" ]; then
  mkdir "$out/console"
  cp "$build/gui/vorn-console.exe" "$out/console/"
  if command -v windeployqt >/dev/null; then windeployqt --no-translations "$out/console/vorn-console.exe" >/dev/null; fi
fi
# The debug information stays in the build tree.
if command -v x86_64-w64-mingw32-strip >/dev/null; then
  find "$out" -name '*.exe' -exec x86_64-w64-mingw32-strip {} +
fi
echo "$out"
