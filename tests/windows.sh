#!/usr/bin/env bash
# The Windows tier: builds the 32-bit and the 64-bit program and host, checks that
# each is self-contained for Windows XP SP3 and later, importing only system DLLs,
# with its manifest and version information (the program a GUI program of at most
# 1 MB, the host a console program of at most 4 MB), and runs the 64-bit ones under
# wine: the unit tests (built for 64-bit Windows), the black-box table, the real
# boxes, the shared-file cases, the folder and file names outside the ANSI code
# page, saves by a user without administrator rights (run as root only: it makes
# that user), the host with the program on one list (tests/winhost.py), and the
# host keeping to its folder whatever Unix links and renames do (tests/winfolder.py).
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
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|comctl32|comdlg32|ole32|oleaut32|msvcrt|ucrtbase|ws2_32|mswsock|version|shlwapi|api-ms-win-[a-z0-9-]+)\.dll$'

# Functions that Windows XP SP3 does not have but newer mingw code might call: the
# program must load them at run time (GetProcAddress) or do without them.
newer_than_xp='^(GetTickCount64|GetFinalPathNameByHandle[AW]|SetFileInformationByHandle|'\
'GetFileInformationByHandleEx|CreateFile2|CreateSymbolicLink[AW]|ReOpenFile|'\
'(Initialize|Acquire|Release|TryAcquire)SRWLock[A-Za-z]*|(Initialize|Wake|WakeAll|Sleep)ConditionVariable[A-Za-z]*|'\
'InitOnce[A-Za-z]+|InitializeCriticalSectionEx|Create(Event|Mutex|Semaphore|WaitableTimer)Ex[AW]|'\
'Fls(Alloc|Free|GetValue|SetValue)|GetLocaleInfoEx|LCIDToLocaleName|LocaleNameToLCID|'\
'CompareStringEx|LCMapStringEx|GetDateFormatEx|GetTimeFormatEx|GetUserDefaultLocaleName|'\
'CancelIoEx|GetQueuedCompletionStatusEx|GetSystemTimePreciseAsFileTime|GetErrorMode|'\
'SetThreadErrorMode|QueryFullProcessImageName[AW]|GetCurrentProcessorNumber|RegGetValue[AW]|'\
'RegDeleteTree[AW]|SetProcessDPIAware|SetProcessDpiAwareness[A-Za-z]*|GetDpiFor[A-Za-z]+|'\
'TaskDialog[A-Za-z]*|Wow64[A-Za-z]+|GetTickCount64)$'

# $1 the program, $2 its objdump format, $3 the oldest subsystem version it must
# accept (XP: 5.1 for 32-bit, 5.2 for 64-bit), $4 its resource compiler, $5 its
# subsystem (2 GUI, 3 console), $6 its most bytes.
check_pe() {
  local exe=$1 format=$2 xp=$3 windres=$4 subsystem=$5 most=$6 dump imports functions major minor size
  dump=$(objdump -p "$exe")
  grep -q "file format $format\$" <<<"$dump" || { echo "$exe: not $format" >&2; return 1; }
  grep -Eq "^Subsystem[[:space:]]+0000000$subsystem" <<<"$dump" ||
    { echo "$exe: not of Windows subsystem $subsystem" >&2; return 1; }
  major=$(awk '/^MajorSubsystemVersion/ {print $2}' <<<"$dump")
  minor=$(awk '/^MinorSubsystemVersion/ {print $2}' <<<"$dump")
  awk -v v="$major.$minor" -v xp="$xp" 'BEGIN {exit !(v + 0 <= xp + 0)}' ||
    { echo "$exe: subsystem version $major.$minor, newer than Windows XP ($xp)" >&2; return 1; }
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z')
  [[ -n $imports ]] || { echo "$exe: no imports found" >&2; return 1; }
  if grep -Ev "$system_dlls" <<<"$imports"; then
    echo "$exe: imports DLLs that are not part of Windows (above)" >&2
    return 1
  fi
  # The import tables list "hint name" under each DLL.
  functions=$(awk '/^The Import Tables/ {on = 1} /^The Function Table|^PE File/ {on = 0}
    on && /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ {print $NF}' \
    <<<"$dump")
  [[ -n $functions ]] || { echo "$exe: no imported functions found" >&2; return 1; }
  if grep -Ex "$newer_than_xp" <<<"$functions"; then
    echo "$exe: imports functions that Windows XP does not have (above)" >&2
    return 1
  fi
  size=$(stat -c %s "$exe")
  ((size <= most)) || { echo "$exe: $size bytes, more than $most" >&2; return 1; }
  python3 tests/winpe.py "$windres" "$exe" "$version"
  echo "$exe: $format, subsystem $subsystem $major.$minor, $size bytes, imports $(echo $imports)"
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win64/CMakeCache.txt)
check_pe build/win32/flashtool.exe pei-i386 5.1 i686-w64-mingw32-windres 2 1048576
check_pe build/win64/flashtool.exe pei-x86-64 5.2 x86_64-w64-mingw32-windres 2 1048576
check_pe build/win32/flashtool-host.exe pei-i386 5.1 i686-w64-mingw32-windres 3 4194304
check_pe build/win64/flashtool-host.exe pei-x86-64 5.2 x86_64-w64-mingw32-windres 3 4194304

# The unit tests with the Win32 backend in place of the POSIX one. Built by name:
# the presets build the program alone.
cmake --build --preset win64 -j "$jobs" --target flashtool_unit_tests
# Unix symbolic links in a served folder, which the Windows side cannot make itself:
# leading out of it (to a system file, to a file beside it, to its parent) and in.
links=$(mktemp -d)
trap 'rm -rf "$links"' EXIT
mkdir -p "$links/site/sub"
printf secret >"$links/secret.txt"
printf list >"$links/site/sub/list.txt"
ln -s /etc/passwd "$links/site/pw.txt"
ln -s ../secret.txt "$links/site/out.txt"
ln -s .. "$links/site/up"
ln -s sub/list.txt "$links/site/in.txt"
FLASHTOOL_TEST_LINKS="Z:${links//\//\\}" \
  python3 tests/winrun.py build/win64/flashtool_unit_tests.exe --gtest_brief=1

python3 tests/blackbox.py --exe build/win64/flashtool.exe --wine
python3 tests/winboxes.py --exe build/win64/flashtool.exe
python3 tests/winrights.py --exe build/win64/flashtool.exe \
  --unit-tests build/win64/flashtool_unit_tests.exe
python3 tests/winhost.py --host build/win64/flashtool-host.exe --exe build/win64/flashtool.exe \
  --version "$version"
python3 tests/winfolder.py --host build/win64/flashtool-host.exe --exe build/win64/flashtool.exe
