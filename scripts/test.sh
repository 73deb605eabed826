#!/usr/bin/env bash
# The project's one test command: installs what the tests need, builds every
# configuration and runs every test tier. Used by CI and by developers alike.
#
#   scripts/test.sh            all tiers
#   scripts/test.sh native     only the named tiers (native, asan, format, benchsmoke, ...)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make libgtest-dev libgmock-dev python3 clang-format
  man-db groff-base dpkg-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 xvfb xdotool binutils-mingw-w64-i686)

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

jobs=$(nproc)

tier_native() {
  cmake --preset native
  cmake --build --preset native -j "$jobs"
  ctest --preset native -j "$jobs"
}

tier_asan() {
  cmake --preset asan
  cmake --build --preset asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j "$jobs"
}

# Not the benchmark: only that its pieces still build, run and do flashtool's job.
tier_benchsmoke() {
  bench/run.sh --smoke
}

tier_format() {
  local files
  files=$(git ls-files '*.cpp' '*.h' '*.c')
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
  echo "format: $(echo "$files" | wc -l) files clean"
}

# What users and packagers get: install, installed program, manual page, packages.
tier_install() {
  cmake --preset native
  cmake --build --preset native -j "$jobs"
  tests/install.sh build/native
}

# The Windows programs: 32-bit and 64-bit builds, PE checks, the black-box table under
# wine, and real message boxes on a virtual display.
tier_windows() {
  tests/windows.sh
}

all_tiers=(format native benchsmoke asan install windows)
tiers=("$@")
((${#tiers[@]})) || tiers=("${all_tiers[@]}")

install_packages "${packages[@]}"
for t in "${tiers[@]}"; do
  echo "== tier $t"
  "tier_$t"
done
echo "== all tiers passed: ${tiers[*]}"
