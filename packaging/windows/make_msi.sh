#!/usr/bin/env bash
# Builds the Windows Installer package from a build of the windows preset with wixl (msitools):
#   packaging/windows/make_msi.sh [BUILD_DIR] [VERSION] [OUT_FILE]
# (defaults build/windows, the project's version, BUILD_DIR/vorn-VERSION.msi). It holds what
# make_package.sh assembles but the .ps1 scripts and the console folder (the console is built
# on Windows only; install.ps1 serves such a build). A package for an upgrade needs a VERSION
# at least as high as the installed one: major.minor.build, each field up to 255.255.65535.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
version=${2:-$(sed -n 's/^project(vorn VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")}
out=${3:-$build/vorn-$version.msi}
command -v wixl >/dev/null || { echo "make_msi: wixl is missing (scripts/bootstrap.sh windows)" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
package=$("$here/make_package.sh" "$build" "$stage/package")
# wixl takes each file's Source relative to the folder it runs in.
out_dir=$(cd "$(dirname "$out")" && pwd)
(cd "$package" && wixl --arch x64 -D Version="$version" -o "$out_dir/$(basename "$out")" "$here/vorn.wxs")
echo "$out_dir/$(basename "$out")"
