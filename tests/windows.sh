#!/usr/bin/env bash
# The Windows tier: builds the 32-bit and the 64-bit program, checks that each is
# a self-contained GUI program importing only system DLLs, and runs the 64-bit one
# under wine: the unit tests (built for 64-bit Windows), the black-box table, the
# real boxes and the shared-file cases.
#
#   tests/windows.sh
#
# Needs cmake, g++-mingw-w64-i686, g++-mingw-w64-x86-64, wine, wine64, xvfb,
# xdotool and python3. The 32-bit program is only built and inspected: this
# machine cannot run 32-bit code.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
for preset in win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# DLLs that every Windows installation has; a run-time DLL (libstdc++, libgcc,
# libwinpthread) among the imports would mean the program is not self-contained.
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|comctl32|comdlg32|ole32|oleaut32|msvcrt|ucrtbase|ws2_32|version|shlwapi|api-ms-win-[a-z0-9-]+)\.dll$'

check_pe() {
  local exe=$1 format=$2 dump imports
  dump=$(objdump -p "$exe")
  grep -q "file format $format\$" <<<"$dump" || { echo "$exe: not $format" >&2; return 1; }
  grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$dump" ||
    { echo "$exe: not a Windows GUI program" >&2; return 1; }
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z')
  [[ -n $imports ]] || { echo "$exe: no imports found" >&2; return 1; }
  if grep -Ev "$system_dlls" <<<"$imports"; then
    echo "$exe: imports DLLs that are not part of Windows (above)" >&2
    return 1
  fi
  echo "$exe: $format, GUI, $(stat -c %s "$exe") bytes, imports $(echo $imports)"
}
check_pe build/win32/flashtool.exe pei-i386
check_pe build/win64/flashtool.exe pei-x86-64

# The unit tests with the Win32 backend in place of the POSIX one. Built by name:
# the presets build the program alone.
cmake --build --preset win64 -j "$jobs" --target flashtool_unit_tests
python3 tests/winrun.py build/win64/flashtool_unit_tests.exe --gtest_brief=1

python3 tests/blackbox.py --exe build/win64/flashtool.exe --wine
python3 tests/winboxes.py --exe build/win64/flashtool.exe
