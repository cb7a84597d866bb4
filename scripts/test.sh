#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds each configuration in its own tree and
# runs every test. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler results are shared between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

scripts/bootstrap.sh native gui windows

jobs=$(nproc)
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
# The engine stand-in's own tests run in the engine leg (scripts/test_engine.sh).
ctest --preset ci -j "$jobs" -LE engine

for leg in scripts/test_*.sh; do
  [ -e "$leg" ] || continue
  echo "== $leg"
  bash "$leg"
done
