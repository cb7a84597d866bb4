#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present,
# and for the engine leg PowerShell 7 as a .NET tool (a test dependency only: the product ships
# no .NET) into a cache folder that fresh clones reuse.
# Usage: scripts/bootstrap.sh [native] [gui] [windows] [engine] [fuzz]   (no argument: all but fuzz)
set -euo pipefail

legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(native gui windows engine)

# PowerShell 7 for the engine stand-in (tools/powershell_engine finds it in the same folder).
pwsh_version=7.6.9
pwsh_home=${VORN_PWSH_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn/pwsh-$pwsh_version}
install_pwsh() {
  local dll
  dll=$(find "$pwsh_home/.store" -path "*/tools/*/any/unix/pwsh.dll" -print -quit 2>/dev/null || true)
  [ -n "$dll" ] && return 0
  if ! command -v dotnet >/dev/null; then
    echo "bootstrap: the engine leg needs the .NET SDK (dotnet) to install PowerShell $pwsh_version" >&2
    exit 2
  fi
  echo "bootstrap: installing PowerShell $pwsh_version as a .NET tool into $pwsh_home"
  mkdir -p "$(dirname "$pwsh_home")"
  # One install at a time; a half-finished one is started over.
  (
    flock 9
    if ! find "$pwsh_home/.store" -path "*/tools/*/any/unix/pwsh.dll" -print -quit 2>/dev/null | grep -q .; then
      rm -rf "$pwsh_home"
      DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
        dotnet tool install PowerShell --version "$pwsh_version" --tool-path "$pwsh_home" >/dev/null
    fi
  ) 9>"$pwsh_home.lock"
}

want=(cmake ninja-build g++ ccache pkg-config iproute2 util-linux
      nlohmann-json3-dev libasio-dev libssl-dev libidn-dev libgtest-dev libgmock-dev)
for leg in "${legs[@]}"; do
  case "$leg" in
    native) ;;
    gui) want+=(qt6-base-dev libgl-dev fonts-open-sans fonts-dejavu-core xvfb xauth) ;;
    windows)
      # wine runs x86-64 Windows programs only on x86-64; the Windows leg skips itself elsewhere.
      case "$(uname -m)" in x86_64 | amd64) want+=(g++-mingw-w64-x86-64-posix wine64 wine wixl) ;; esac ;;
    engine) install_pwsh ;;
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
