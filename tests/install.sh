#!/usr/bin/env bash
# Checks what users and packagers get: `cmake --install` into a temporary prefix,
# the installed program at work, the manual page, and the packages cpack makes.
#
#   tests/install.sh BUILD_DIR     (a configured and built native tree, e.g. build/native)
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")

fail() {
  echo "install check FAILED: $*" >&2
  exit 1
}

# Lists the regular files below $1, relative to it, sorted.
files_below() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }

expect_list() {  # name, actual, expected
  [[ "$2" == "$3" ]] || fail "$1: got"$'\n'"$2"$'\n'"expected"$'\n'"$3"
}

# Ruffle's web files as the build fetched them, without the source maps.
ruffle_files=$(files_below "$build/ruffle" | grep -v '\.map$')
[[ $ruffle_files == *LICENSE_APACHE*LICENSE_MIT* && $ruffle_files == *ruffle.js* ]] ||
  fail "the build has no Ruffle with its licence files in $build/ruffle (npm missing?)"
# The web page as the web preset built it: the page, its code and module, and Ruffle.
site=$(sed -n 's/^FLASHTOOL_WEB_SITE:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ -f $site/flashtool-web.wasm ]] || fail "no web page in '$site': build the web preset first"
web_files=$(files_below "$site" | grep -v '\.map$')
for file in flashtool.html flashtool-web.js flashtool-web.wasm ruffle/ruffle.js ruffle/LICENSE_MIT \
  ruffle/LICENSE_APACHE; do
  grep -qx "$file" <<<"$web_files" || fail "the web page has no $file"
done
# The documents the README links to, installed beside it.
doc_files=$(cd "$root" && git ls-files doc | grep -E '\.(md|png)$')
[[ $doc_files == *doc/screenshot.png* ]] || fail "no doc/screenshot.png for the README"
installed_files=$( (
  printf '%s\n' bin/flashtool bin/flashtool-host share/doc/flashtool/README.md \
    share/man/man1/flashtool.1 share/man/man1/flashtool-host.1 \
    lib/systemd/system/flashtool-host.service lib/sysusers.d/flashtool-host.conf \
    lib/tmpfiles.d/flashtool-host.conf
  sed 's|^|share/doc/flashtool/|' <<<"$doc_files"
  sed 's|^|share/flashtool/ruffle/|' <<<"$ruffle_files"
  sed 's|^|share/flashtool/web/|' <<<"$web_files"
) | LC_ALL=C sort)

# Runs a program in a fresh folder: a fresh list, one entry, the information message.
check_program() {  # name, program
  local work="$tmp/work-$1"
  mkdir "$work"
  (
    cd "$work"
    export LC_ALL=C
    "$2" hs_reset hs.txt || fail "$1: hs_reset failed"
    local before after
    before=$(date +%F)
    "$2" hs_eintrag hs.txt "Anna & Bo" 1200 || fail "$1: hs_eintrag failed"
    after=$(date +%F)
    local first count last
    first=$(head -n 1 hs.txt)
    count=$(wc -l <hs.txt)
    last=$(tail -n 1 hs.txt)
    [[ "$first" == "&n1=Anna %26 Bo&p1=1200&d1=$before"$'\r' ||
       "$first" == "&n1=Anna %26 Bo&p1=1200&d1=$after"$'\r' ]] || fail "$1: place 1 is '$first'"
    [[ "$count" == 101 && "$last" == $'&ok=1\r' ]] || fail "$1: list has $count lines, last '$last'"
    local info
    info=$("$2") || fail "$1: information message exits non-zero"
    [[ "$info" == "Tool für Flash-Anwendungen"$'\n'"flashtool "* ]] || fail "$1: information message '$info'"
    local err status=0
    err=$("$2" hs_eintrag hs.txt Anna 12a 2>&1) || status=$?
    [[ $status == 1 && "$err" == "flashtool: '12a' ist kein gültiger Integerwert." ]] ||
      fail "$1: error message '$err', exit status $status"
  )
  echo "$1: program works"
}

# The host as installed: its version and help, and with no --ruffle the Ruffle that
# came with it ($3), served beside a command run on a fresh folder.
check_host() {  # name, host, Ruffle folder, [runner...]
  local name=$1 host=$2 ruffle=$3 out
  shift 3
  out=$("$@" "$host" --version | tr -d '\r') || fail "$name: --version failed"
  [[ $out == "flashtool-host $version" ]] || fail "$name: --version says '$out'"
  out=$("$@" "$host" --help) || fail "$name: --help failed"
  for word in --listen --ruffle --open --help --version Ctrl+C; do
    [[ $out == *"$word"* ]] || fail "$name: --help does not mention $word"
  done
  mkdir "$tmp/site-$name"
  python3 - "$ruffle/ruffle.js" "$tmp/site-$name" "$@" "$host" <<'PY' || fail "$name: host"
import http.client, os, re, signal, subprocess, sys
script, site, command = sys.argv[1], sys.argv[2], sys.argv[3:]
proc = subprocess.Popen(command + ["--listen", "127.0.0.1:0", site], stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
try:
    first = proc.stdout.readline().decode().strip()
    port = int(re.search(r":(\d+)/$", first).group(1))
    second = proc.stdout.readline().decode()
    if "Ctrl+C" not in second:
        sys.exit(f"the start-up lines do not say how to stop the host: {first!r} {second!r}")
    if f"Ruffle from {os.path.realpath(os.path.dirname(script))};" not in second:
        sys.exit(f"the start-up lines do not name the Ruffle served: {second!r}")
    def request(method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request(method, path, body, {"Content-Type": "application/x-www-form-urlencoded"})
        answer = conn.getresponse()
        return answer.status, answer.read()
    with open(script, "rb") as f:
        if request("GET", "/ruffle/ruffle.js") != (200, f.read()):
            sys.exit("/ruffle/ruffle.js is not the Ruffle that came with the host")
    status, body = request("POST", "/flashtool", "command=hs_reset&file=hs.txt")
    if status != 200 or not body.endswith(b"&ok=1\r\n"):
        sys.exit(f"hs_reset answered {status} {body[-20:]!r}")
    if b"<script src=\"/ruffle/ruffle.js\">" not in request("GET", "/")[1]:
        sys.exit("the start page does not play with Ruffle")
finally:
    proc.terminate()
    proc.wait(timeout=30)
    proc.stdout.close()
PY
  echo "$name: host works, with its own Ruffle"
}

# 1. cmake --install into a temporary prefix.
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
expect_list "installed files" "$(files_below "$prefix")" "$installed_files"
check_program installed "$prefix/bin/flashtool"
check_host installed "$prefix/bin/flashtool-host" "$prefix/share/flashtool/ruffle"
# The service's unit starts the program where this prefix put it.
unit_start() {  # unit file
  sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$1"
}
[[ $(unit_start "$prefix/lib/systemd/system/flashtool-host.service") == "$prefix/bin/flashtool-host" ]] ||
  fail "the installed unit starts $(unit_start "$prefix/lib/systemd/system/flashtool-host.service"), not $prefix/bin/flashtool-host"
diff -r "$site" "$prefix/share/flashtool/web" >/dev/null || fail "share/flashtool/web is not the built web page"

# 2. The manual pages: found where man looks for them, render without a warning.
check_page() {  # page, words it must hold...
  local page=$1 warnings word
  shift
  [[ $(man -M "$prefix/share/man" -w "$page") == "$prefix/share/man/man1/$page.1" ]] ||
    fail "man does not find the installed page $page"
  warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1" 2>&1 >"$tmp/man.txt") ||
    fail "man -l $page failed"
  [[ -z "$warnings" ]] || fail "manual page $page warnings:"$'\n'"$warnings"
  for word in "$@"; do
    grep -qF -- "$word" "$tmp/man.txt" || fail "manual page $page does not mention '$word'"
  done
  echo "manual page $page: installed, renders cleanly"
}
check_page flashtool hs_reset hs_check hs_eintrag hs2_reset hs2_eintrag config "EXIT STATUS" \
  "ist kein gültiger Integerwert." "E/A-Fehler 32." ENVIRONMENT TZ
check_page flashtool-host --listen --ruffle --open --help --version ENVIRONMENT TZ \
  "EXIT STATUS" share/flashtool/ruffle Ctrl+C "cannot listen on" --allow-host --exec-name \
  --exec-codepage "/flashtool/?movie=" localhost
# Every option --help explains, the manual page documents.
help_options=$("$prefix/bin/flashtool-host" --help | grep -oE -- '--[a-z]+(-[a-z]+)*' | sort -u)
[[ $(wc -l <<<"$help_options") -ge 8 ]] || fail "--help names only: $help_options"
for option in $help_options; do
  grep -qF -- "$option" "$tmp/man.txt" || fail "manual page flashtool-host lacks $option"
done
echo "manual page flashtool-host: documents all $(wc -l <<<"$help_options") options of --help"

# 3. The POSIX packages.
cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack:"$'\n'"$(cat "$tmp/cpack.log")"
tgz="$tmp/pkg/flashtool-$version-Linux.tar.gz"
deb=$(echo "$tmp"/pkg/flashtool_"$version"_*.deb)
[[ -f "$tgz" && -f "$deb" ]] || fail "packages missing: $(ls "$tmp/pkg")"

expect_list "tar.gz" "$(tar tzf "$tgz" | grep -v '/$' | LC_ALL=C sort)" \
  "$(sed "s|^|flashtool-$version-Linux/|" <<<"$installed_files")"
expect_list ".deb" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)" \
  "$(sed 's|^|./usr/|' <<<"$installed_files")"
[[ $(dpkg-deb -f "$deb" Package) == flashtool && $(dpkg-deb -f "$deb" Version) == "$version" ]] ||
  fail ".deb control: $(dpkg-deb -f "$deb")"
[[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || fail ".deb names no dependencies"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail ".deb has no maintainer"
dpkg-deb -x "$deb" "$tmp/deb"
# The service: a unit systemd takes, hardened, run as its own user on its folder alone.
unit=$tmp/deb/usr/lib/systemd/system/flashtool-host.service
if command -v systemd-analyze >/dev/null; then
  # The program and its manual page are not installed on this machine: only those
  # complaints are left out.
  verify=$(systemd-analyze verify "$unit" 2>&1 |
    grep -v -e "man flashtool-host(1)" -e "/usr/bin/flashtool-host is not executable" || true)
  [[ -z $verify ]] || fail "systemd-analyze verify flashtool-host.service:"$'\n'"$verify"
fi
for line in User=flashtool-host NoNewPrivileges=yes ProtectSystem=strict \
  ReadWritePaths=/srv/flashtool-host; do
  grep -q "^$line" "$unit" || fail "flashtool-host.service lacks $line"
done
[[ $(unit_start "$unit") == /usr/bin/flashtool-host ]] ||
  fail "the .deb's unit starts $(unit_start "$unit"), not /usr/bin/flashtool-host"
grep -q '^u flashtool-host ' "$tmp/deb/usr/lib/sysusers.d/flashtool-host.conf" ||
  fail "no sysusers.d entry for the service's user"
echo "service: flashtool-host.service verified, not enabled"
check_program deb "$tmp/deb/usr/bin/flashtool"
check_host deb "$tmp/deb/usr/bin/flashtool-host" "$tmp/deb/usr/share/flashtool/ruffle"
# The tar.gz unpacks into one top folder, with bin/ and share/ in it.
mkdir "$tmp/tgz"
tar xzf "$tgz" -C "$tmp/tgz"
top="$tmp/tgz/flashtool-$version-Linux"
check_program tgz "$top/bin/flashtool"
check_host tgz "$top/bin/flashtool-host" "$top/share/flashtool/ruffle"
# Unpacked by hand, the .tar.gz usually goes to /usr/local; its unit says so.
[[ $(unit_start "$top/lib/systemd/system/flashtool-host.service") == /usr/local/bin/flashtool-host ]] ||
  fail "the .tar.gz's unit starts $(unit_start "$top/lib/systemd/system/flashtool-host.service")"
echo "packages: $(basename "$tgz") $(basename "$deb")"

# 4. The Windows zip: the 32-bit program and host, the 64-bit ones, Ruffle with its
# licence files, the web page, the player's README.txt and the developer README
# beside it, both with CR LF line ends, and the doc/ folder the developer README links to.
"$root/scripts/package-windows.sh" >/dev/null
zip="$root/build/win32/flashtool-$version-windows.zip"
python3 - "$zip" "flashtool-$version-windows" "$ruffle_files" "$root" "$version" \
  "$("$prefix/bin/flashtool-host" --help)" "$web_files" "$doc_files" <<'EOF' || fail "Windows zip"
import re, struct, sys, zipfile
path, top, ruffle, root, version, help_text, web, docs = sys.argv[1:9]
ruffle = ruffle.split("\n")
web = web.split("\n")
docs = docs.split("\n")
def crlf(text):
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
with zipfile.ZipFile(path) as z:
    names = sorted(n for n in z.namelist() if not n.endswith("/"))
    want = sorted(f"{top}/{n}" for n in ["README.txt", "README-developer.txt", "flashtool.exe",
                                         "flashtool-host.exe", "x64/flashtool.exe",
                                         "x64/flashtool-host.exe"]
                  + [f"ruffle/{r}" for r in ruffle] + [f"web/{w}" for w in web] + docs)
    if names != want:
        sys.exit(f"zip holds {names}, expected {want}")
    with open(f"{root}/README.md", "rb") as f:
        if z.read(f"{top}/README-developer.txt") != crlf(f.read()):
            sys.exit("README-developer.txt is not README.md with CR LF line ends")
    # The documents it links to, beside it: the pages with CR LF, the picture as it is.
    for doc in docs:
        with open(f"{root}/{doc}", "rb") as f:
            want = f.read()
        if z.read(f"{top}/{doc}") != (crlf(want) if doc.endswith(".md") else want):
            sys.exit(f"{doc} in the zip is not {doc} of the source tree (with CR LF)")
    with open(f"{root}/packaging/windows/README.txt", "rb") as f:
        player = crlf(f.read().replace(b"@VERSION@", version.encode()))
    if z.read(f"{top}/README.txt") != player:
        sys.exit("README.txt is not the player's README with its version and CR LF line ends")
    # What a player reads: how to start, stop, take another port, and where scores
    # are; every option it names is one the host has.
    text = player.decode()
    for words in ("double-click flashtool-host.exe", "onto flashtool-host.exe", "Ctrl+C",
                  "--listen 127.0.0.1:8081", ".txt files in the game's folder",
                  "README-developer.txt", "flashtool " + version):
        if words not in " ".join(text.split()):
            sys.exit(f"the player's README.txt does not say {words!r}")
    for option in set(re.findall(r"--[a-z]+(?:-[a-z]+)*", text)):
        if option not in help_text:
            sys.exit(f"the player's README.txt names {option}, which --help does not know")
    for name, machine in (("flashtool.exe", 0x14C), ("x64/flashtool.exe", 0x8664),
                          ("flashtool-host.exe", 0x14C), ("x64/flashtool-host.exe", 0x8664)):
        data = z.read(f"{top}/{name}")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", data, pe + 4)[0] != machine:
            sys.exit(f"{name} is not a PE file for machine {machine:#x}")
EOF
echo "Windows zip: $(basename "$zip")"

# 5. A machine without the Boost headers still builds the program; the host is left
#    out with a message (configure only).
log=$(cmake -S "$root" -B "$tmp/no-host" -DFLASHTOOL_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON 2>&1) || fail "configure without Boost: $log"
grep -q "Boost headers not found (Debian: libboost1.81-dev): flashtool-host is not built" \
  <<<"$log" || fail "no message when Boost is missing"
! grep -q "flashtool-host" "$tmp/no-host/Makefile" 2>/dev/null ||
  fail "flashtool-host is built without Boost"
echo "without Boost: the program alone, with a message"

# 6. A machine without npm builds and installs the host without Ruffle, with a message.
log=$(cmake -S "$root" -B "$tmp/no-npm" -DFLASHTOOL_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Npm=ON \
  2>&1) || fail "configure without npm: $log"
grep -q "npm not found (Debian: npm): Ruffle is not fetched, and flashtool-host is installed" \
  <<<"$log" || fail "no message when npm is missing"
cmake --build "$tmp/no-npm" -j "$(nproc)" >"$tmp/no-npm.log" 2>&1 ||
  fail "build without npm:"$'\n'"$(tail -n 20 "$tmp/no-npm.log")"
cmake --install "$tmp/no-npm" --prefix "$tmp/no-npm-prefix" >/dev/null
expect_list "installed without npm" "$(files_below "$tmp/no-npm-prefix")" \
  "$(grep -v '^share/flashtool/ruffle/' <<<"$installed_files")"
echo "without npm: the host without Ruffle, with a message"
