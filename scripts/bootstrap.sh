#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
# Usage: scripts/bootstrap.sh [native] [gui] [windows] [fuzz]   (no argument: all but fuzz)
set -euo pipefail

legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(native gui windows)

want=(cmake ninja-build g++ ccache pkg-config iproute2 util-linux
      nlohmann-json3-dev libasio-dev libssl-dev libidn-dev libgtest-dev libgmock-dev)
for leg in "${legs[@]}"; do
  case "$leg" in
    native) ;;
    gui) want+=(qt6-base-dev libgl-dev fonts-open-sans fonts-dejavu-core xvfb xauth) ;;
    windows) want+=(g++-mingw-w64-x86-64-posix wine64 wine wixl) ;;
    fuzz) want+=(clang libclang-rt-dev) ;;
    *) echo "bootstrap: unknown leg '$leg'" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
