#!/usr/bin/env bash
# Builds the 32-bit and the 64-bit Windows program and packs both with the READMEs
# into one zip:  build/win32/flashtool-<version>-windows.zip
#   flashtool.exe       32-bit (runs on every Windows)
#   x64/flashtool.exe   64-bit
#   README.txt             for players (packaging/windows/README.txt), CR LF line ends
#   README-developer.txt   the README with CR LF line ends, for Notepad
#   doc/                   the documents it links to (CR LF) and the README's picture
#   web/                   the web page that keeps a game's lists in the browser (the web preset)
# Needs the mingw-w64 cross compilers (apt: g++-mingw-w64-i686 g++-mingw-w64-x86-64)
# and Emscripten (apt: emscripten).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --preset web
cmake --build --preset web -j "$jobs"
cmake --preset win64
cmake --build --preset win64 -j "$jobs"
cmake --preset win32 -D FLASHTOOL_WIN64_DIR="$PWD/build/win64"
cmake --build --preset win32 -j "$jobs"
(cd build/win32 && cpack -G ZIP)
