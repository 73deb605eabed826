#!/usr/bin/env bash
# Builds the release program if needed, then runs it in the current directory with
# the given arguments:  scripts/run.sh hs_eintrag highscore.txt Anna 1200
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
{
  [ -f "$root/build/native/CMakeCache.txt" ] || cmake -S "$root" --preset native
  cmake --build "$root/build/native" --target flashtool -j "$(nproc)"
} >&2
exec "$root/build/native/flashtool" "$@"
