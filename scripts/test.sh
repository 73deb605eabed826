#!/usr/bin/env bash
# The project's one test command: installs what the tests need, builds every
# configuration and runs every test tier. Used by CI and by developers alike.
#
#   scripts/test.sh            all tiers
#   scripts/test.sh native     only the named tiers (format, native, benchsmoke, asan,
#                              tsan, install, windows, reliability, fuzz, flash, web,
#                              public)
#
#   FUZZ_SECONDS=300 scripts/test.sh fuzz    fuzz each target longer (default 25 s)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make libgtest-dev libgmock-dev python3 clang-format
  libboost1.81-dev haxe locales)
# What single tiers need on top.
declare -A tier_packages=(
  [install]="man-db groff-base dpkg-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 nodejs emscripten"
  [windows]="googletest g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 wine wine64 xvfb xdotool"
  [reliability]="time acl attr e2fsprogs mount exfatprogs exfat-fuse ntfs-3g btrfs-progs"
  [fuzz]="clang libclang-rt-14-dev"
  [flash]="chromium haxe nodejs"
  [web]="emscripten chromium firefox-esr haxe nodejs"
  [public]="nginx openssl chromium haxe nodejs"
)

source scripts/packages.sh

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

# The host's threads under ThreadSanitizer: its unit tests, HTTP tests and load test.
tier_tsan() {
  cmake --preset tsan
  cmake --build --preset tsan -j "$jobs" --target flashtool flashtool-host flashtool_unit_tests
  TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j "$jobs" \
    -R '^(host|host_load)$|FileTurns|SiteTest|Threads'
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
  # The core (base, vartext, scores, configedit, commands) builds on every target,
  # the browser's included: no platform header and no OS header in it.
  local core_includes
  core_includes=$(git grep -nE '^#include [<"](platform/|windows\.h|unistd\.h|fcntl\.h|sys/)' -- \
    src/base src/vartext src/scores src/configedit src/commands ':!*_test.cpp' || true)
  if [[ -n $core_includes ]]; then
    echo "format: the core includes platform or OS headers:" >&2
    echo "$core_includes" >&2
    return 1
  fi
  echo "format: the core includes no platform or OS header"
  # Both front ends that answer movies (host, web) sit on the exchange, which sits on
  # the core: it builds for the browser too, and no arrow runs sideways between them.
  local layer_includes
  layer_includes=$(git grep -nE '^#include [<"](platform/|host/|web/|shell/|windows\.h|unistd\.h|fcntl\.h|sys/|boost/)' -- \
    src/exchange ':!*_test.cpp' || true)
  layer_includes+=$(git grep -nE '^#include "host/' -- src/web || true)
  if [[ -n $layer_includes ]]; then
    echo "format: the exchange includes a front end, platform or OS header, or the page the host's:" >&2
    echo "$layer_includes" >&2
    return 1
  fi
  echo "format: the exchange includes only the core; the page nothing of the host"
  # Every relative link and #anchor in README.md and doc/*.md leads somewhere.
  python3 tests/check_links_test.py
  python3 scripts/check-links.py
}

# What users and packagers get: install, installed program, manual page, packages.
tier_install() {
  # The packages carry Ruffle, which the build fetches with npm.
  if ! command -v npm >/dev/null; then
    echo "install: needs npm to fetch Ruffle for the packages (Debian: npm)" >&2
    return 1
  fi
  # The packages carry the web page too: the web preset's site.
  cmake --preset web
  cmake --build --preset web -j "$jobs"
  cmake --preset native
  cmake --build --preset native -j "$jobs"
  tests/install.sh build/native
}

# The Windows programs: 32-bit and 64-bit builds, PE checks, the black-box table under
# wine, and real message boxes on a virtual display.
tier_windows() {
  tests/windows.sh
}

# Faults, kills, many runs at once and large files against the release build (see
# tests/reliability.py). Some cases need root, which CI has; elsewhere they are skipped.
tier_reliability() {
  cmake --preset native
  cmake --build --preset native -j "$jobs"
  python3 tests/reliability.py --exe build/native/flashtool \
    --faults build/native/libflashtool_faults.so
}

# Each libFuzzer target for a fixed time, starting from its checked-in corpus in
# fuzz/corpus/; any crash or broken property fails the tier.
tier_fuzz() {
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs"
  local seconds=${FUZZ_SECONDS:-25} runs=build/fuzz/runs passed=0 failed=0 exe name log
  rm -rf "$runs"
  for exe in build/fuzz/fuzz/fuzz_*; do
    name=${exe##*/fuzz_}
    log=$runs/$name/log
    mkdir -p "$runs/$name/corpus"
    if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$runs/$name/" "$runs/$name/corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
      echo "fuzz $name: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") executions" \
        "in ${seconds} s, no finding"
      passed=$((passed + 1))
    else
      tail -n 40 "$log"
      echo "fuzz $name: FAILED; the input is in $runs/$name/ (crash-*, leak-*, timeout-*):" \
        "mend the fault and add the input to fuzz/corpus/$name/ as a regression case"
      failed=$((failed + 1))
    fi
  done
  echo "fuzz: $passed passed, $failed failed"
  ((failed == 0))
}

# The files as Flash movies load them: tests/flash/ builds an AS2 and an AS3 movie, plays
# them in Ruffle (the build's, pinned in packaging/ruffle/package-lock.json) in headless
# Chromium, and compares every variable they load from lists and settings files
# flashtool wrote; then the example movie enters scores through the installed
# flashtool-host with the Ruffle it came with (screenshot in build/flash/).
tier_flash() {
  cmake --preset native
  cmake --build --preset native -j "$jobs"
  if ! command -v npm >/dev/null || (($(node -p 'process.versions.node.split(".")[0]') < 20)); then
    echo "flash: needs Node.js 20 or later with npm (found: $(node --version 2>&1))" >&2
    return 1
  fi
  (cd tests/flash && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
    npm ci --no-audit --no-fund --loglevel=error)
  rm -rf build/flash-prefix
  cmake --install build/native --prefix build/flash-prefix >/dev/null
  node tests/flash/run.mjs --exe build/native/flashtool --host build/flash-prefix/bin/flashtool-host
}

# flashtool-host as a site's public score server: Debian's nginx with a self-signed
# certificate in front of it, configured with examples/nginx/flashtool-host.conf;
# the example movie played through it in Chromium with the build's Ruffle, 200 players
# on 10 lists, a client over its limits, forged forwarding fields.
tier_public() {
  if ! command -v npm >/dev/null || (($(node -p 'process.versions.node.split(".")[0]') < 20)); then
    echo "public: needs Node.js 20 or later with npm (found: $(node --version 2>&1))" >&2
    return 1
  fi
  cmake --preset native
  cmake --build --preset native -j "$jobs" --target flashtool-host ruffle
  (cd tests/flash && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
    npm ci --no-audit --no-fund --loglevel=error)
  python3 tests/public.py --host build/native/flashtool-host
}

# The browser's front end (the web preset, build/web/site) on a plain static server in
# headless Chromium: legacy exec movies and the example movie, lists byte for byte
# against flashtool's, hostile movies, the API, export and import, two and three tabs
# with and without Web Locks, a full disk, no storage, file://, the first screen, a
# browser restart; then its gzipped size, the time of one entry in the page and of one in
# a tab switch. Then the movies, the example, export and a restart again in Firefox ESR
# (puppeteer-core, WebDriver BiDi).
tier_web() {
  cmake --preset web
  cmake --build --preset web -j "$jobs"
  cmake --preset native
  cmake --build --preset native -j "$jobs" --target flashtool
  if ! command -v npm >/dev/null || (($(node -p 'process.versions.node.split(".")[0]') < 20)); then
    echo "web: needs Node.js 20 or later with npm (found: $(node --version 2>&1))" >&2
    return 1
  fi
  (cd tests/flash && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
    npm ci --no-audit --no-fund --loglevel=error)
  node tests/flash/web.mjs --site build/web/site --exe build/native/flashtool
  node tests/flash/web.mjs --site build/web/site --exe build/native/flashtool --browser firefox
}

all_tiers=(format native benchsmoke asan tsan install windows reliability fuzz flash web public)
tiers=("$@")
((${#tiers[@]})) || tiers=("${all_tiers[@]}")

for t in "${tiers[@]}"; do
  # shellcheck disable=SC2206
  packages+=(${tier_packages[$t]:-})
done
install_packages "${packages[@]}"
# The regional settings the tests write dates in: German (the Windows program's
# runs under wine too, which needs it to pass 8-bit arguments), and the short
# dates with a two-digit year (en_GB) and another era (th_TH) on POSIX.
for loc in de_DE en_GB th_TH; do
  locale -a 2>/dev/null | grep -qix "$loc.utf-\?8" || localedef -i "$loc" -f UTF-8 "$loc.UTF-8"
done
for t in "${tiers[@]}"; do
  echo "== tier $t"
  "tier_$t"
done
echo "== all tiers passed: ${tiers[*]}"
