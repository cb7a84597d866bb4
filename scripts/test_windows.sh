#!/usr/bin/env bash
# The Windows leg: cross-builds the windows preset with mingw-w64 and runs its tests under wine
# in a fresh wine prefix, builds the MSI package with wixl, then drives the Windows service
# under wine from Linux over 127.0.0.1:8765, started by hand and installed from the package
# (tests/windows/*_under_wine_test.cpp, each test in a private network namespace with a
# wineserver of its own).
set -euo pipefail
cd "$(dirname "$0")/.."

case "$(uname -m)" in
  x86_64 | amd64) ;;
  *) echo "== windows leg skipped: wine cannot run x86-64 Windows programs on $(uname -m)"; exit 0 ;;
esac
scripts/bootstrap.sh windows

jobs=$(nproc)
export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d /tmp/vorn-wine.XXXXXX)
export WINEPREFIX
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

echo "== wine prefix $WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w
ctest --preset windows -j "$jobs"

# The package holds what install.ps1 needs and never the test stand-in for PowerShell. The .ps1
# files cannot run here; the installer keeps the service path away from sc.exe's binPath=,
# whose quotes Windows PowerShell 5.1 drops.
package=$(packaging/windows/make_package.sh build/windows)
for file in vorn-service.exe vorn-ctl.exe vorn-audit-verify.exe ai_endpoints.json install.ps1 uninstall.ps1; do
    [ -f "$package/$file" ] || { echo "package: $file is missing" >&2; exit 1; }
done
if find "$package" -iname powershell.exe | grep -q .; then echo "package: holds a powershell.exe" >&2; exit 1; fi
if grep -qi 'binPath=' "$package/install.ps1"; then echo "package: install.ps1 passes binPath= to sc.exe" >&2; exit 1; fi
# The scripts parsed by the real PowerShell engine (the engine leg's), their cmdlet calls
# checked against the cmdlets' parameters, and their service stop run against a service that
# refuses to stop while it starts.
pwsh=${VORN_PWSH_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn/pwsh-7.6.9}/pwsh
if [ -x "$pwsh" ]; then
    "$pwsh" -NoProfile -File tests/windows/script_calls.ps1 "$package/install.ps1" "$package/uninstall.ps1"
    "$pwsh" -NoProfile -File tests/windows/service_stop.ps1 "$package/install.ps1" "$package/uninstall.ps1"
else
    echo "package: no PowerShell engine at $pwsh (scripts/bootstrap.sh engine installs it); scripts not parsed"
fi

# The Windows Installer package twice, the second a later version that upgrades the first
# (tests/windows/msi_under_wine_test.cpp installs, upgrades and removes them under wine).
mkdir -p build/windows/msi
packaging/windows/make_msi.sh build/windows 0.0.1 build/windows/msi/vorn-first.msi >/dev/null
packaging/windows/make_msi.sh build/windows 0.0.2 build/windows/msi/vorn-second.msi >/dev/null

# The Linux side of the service tests: a small native build of just that test program.
wineserver -k >/dev/null 2>&1 || true
wineserver -w
driver=build/wine-driver
cmake -S . -B "$driver" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON \
      -DVORN_BUILD_GUI=OFF -DVORN_TEST_DIRS=windows \
      -DVORN_WINDOWS_BUILD_DIR="$PWD/build/windows" >/dev/null
cmake --build "$driver" -j "$jobs" --target vorn_wine_service_tests
VORN_WINE_PREFIX="$WINEPREFIX" ctest --test-dir "$driver" --output-on-failure \
      --no-tests=error -j "$jobs"
