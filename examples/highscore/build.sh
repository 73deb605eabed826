#!/usr/bin/env bash
# Builds the highscore example movie (AVM2) from source with Haxe.
#
#   examples/highscore/build.sh [OUT_DIR]     default: build/highscore
#
# Writes OUT_DIR/highscore.swf, ready for flashtool-host to serve.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/../../build/highscore}"
mkdir -p "$out"
haxe -cp "$here/src" -main Main -swf "$out/highscore.swf" -swf-version 10 \
  -swf-header 550:400:30:1D2B53 -D no-traces
echo "built $out/highscore.swf"
