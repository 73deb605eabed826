#!/usr/bin/env bash
# Times flashtool against the least the work costs (bench/floor.c) and against what
# a user would write instead (bench/hs_eintrag.py, sed -i), side by side in one run,
# and prints one table of medians and ratios, peak memory, system calls and
# instruction counts.
#
# A score entry is timed as users run it: in the C locale, in C.UTF-8 and under
# German regional settings (de_DE.UTF-8, generated here), on a quiet disk and on a
# disk kept busy by a background writer that flushes all the time, and once with
# the page cache dropped before each run (root only).
#
#   bench/run.sh                 the whole benchmark (a few minutes)
#   bench/run.sh --smoke         only check that the pieces build, run and agree
#   bench/run.sh --host          only score entries through flashtool-host against
#                                flashtool and the floor, 50 at once, then 1,000
#                                clients and 10,000 idle connections (bench/host.py)
#   bench/run.sh --rounds 5 --runs 30 --big-mb 200
#   bench/run.sh --base OTHER    also times another flashtool (say, an earlier
#                                commit's build) in the same groups as the German
#                                entry rows, quiet and in place, for a before/after
#
# Each group of commands is timed in several rounds, the commands taking turns, so
# that a change in the machine's load hits all of them alike; the median is taken
# over the runs of all rounds. Needs root or sudo-less apt for its packages.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

rounds=3
runs=20
big_runs=3
big_mb=200
smoke=0
host=0
base=""
while (($#)); do
  case "$1" in
    --smoke) smoke=1 ;;
    --host) host=1 ;;
    --rounds) rounds="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --big-runs) big_runs="$2"; shift ;;
    --big-mb) big_mb="$2"; shift ;;
    --base) base="$(realpath "$2")"; shift ;;
    *) echo "usage: bench/run.sh [--smoke | --host] [--rounds N] [--runs N] [--big-runs N] [--big-mb N] [--base FLASHTOOL]" >&2
       exit 2 ;;
  esac
  shift
done

source "$root/scripts/packages.sh"

if ((smoke)); then
  install_packages cmake g++ gcc make python3 locales
else
  install_packages cmake g++ gcc make python3 sed hyperfine time valgrind strace locales
fi
locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8' || localedef -i de_DE -f UTF-8 de_DE.UTF-8
locales=(C C.UTF-8 de_DE.UTF-8)

# The release program, and the floor built as plainly as a C program gets built.
{
  [ -f "$root/build/native/CMakeCache.txt" ] || cmake -S "$root" --preset native
  cmake --build "$root/build/native" --target flashtool -j "$(nproc)"
  # The host is built where the Boost headers are found (see CMakeLists.txt).
  if grep -q '^Boost_DIR:PATH=/' "$root/build/native/CMakeCache.txt"; then
    cmake --build "$root/build/native" --target flashtool-host -j "$(nproc)"
  fi
} >&2
out="$root/build/bench"
mkdir -p "$out"
cc -O2 -Wall -Wextra -Werror -o "$out/floor" "$root/bench/floor.c"

# Entries through the host, 50 at once: a run of its own (a few seconds).
host_bench() {
  python3 "$root/bench/host.py" --host "$root/build/native/flashtool-host" \
    --exe "$root/build/native/flashtool" --floor "$out/floor" --work "$out/host-work" "$@"
}
if ((host)); then
  host_bench
  exit 0
fi

flashtool="$root/build/native/flashtool"
floor="$out/floor"
python_entry="$root/bench/hs_eintrag.py"

# The scratch folder lies on the same file system as the build, not in tmpfs, so
# that flushing to disk costs what it costs for a user.
work="$out/work"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The python script and sed know no locale: what is compared with them runs in C.
export LC_ALL=C

# A full list whose 100 places all hold the entry that the timed runs enter: the
# entry takes place 1 and moves every place down, and the file comes out as it went
# in, so every run does the whole work and the same work. The date's form depends
# on the locale, so each locale has its own lists.
for loc in "${locales[@]}"; do
  LC_ALL=$loc "$flashtool" hs_reset "full.$loc.txt"
  for _ in $(seq 100); do LC_ALL=$loc "$flashtool" hs_eintrag "full.$loc.txt" Player 1000; done
  for f in hs_eintrag floor; do cp "full.$loc.txt" "$f.$loc.txt"; done
  LC_ALL=$loc "$flashtool" hs_eintrag "hs_eintrag.$loc.txt" Player 1000
  LC_ALL=$loc "$floor" "floor.$loc.txt" Player 1000
  cmp "full.$loc.txt" "hs_eintrag.$loc.txt"
  cmp "full.$loc.txt" "floor.$loc.txt"
done
# The same list with a second name (a hard link): a save keeps both names, so it
# is rewritten in place behind its journal instead of replaced by rename.
cp full.de_DE.UTF-8.txt inplace.de_DE.UTF-8.txt
ln -f inplace.de_DE.UTF-8.txt inplace.link
# The other program's lists, the same as this one's.
base_runs=()
base_inplace=()
if [ -n "$base" ]; then
  cp full.de_DE.UTF-8.txt base.de_DE.UTF-8.txt
  cp full.de_DE.UTF-8.txt baseinplace.de_DE.UTF-8.txt
  ln -f baseinplace.de_DE.UTF-8.txt baseinplace.link
  LC_ALL=de_DE.UTF-8 "$base" hs_eintrag base.de_DE.UTF-8.txt Player 1000
  cmp full.de_DE.UTF-8.txt base.de_DE.UTF-8.txt
  base_runs=("$base hs_eintrag base.de_DE.UTF-8.txt Player 1000")
  base_inplace=("$base hs_eintrag baseinplace.de_DE.UTF-8.txt Player 1000")
fi
cp full.C.txt full.txt
"$flashtool" hs2_reset full2.txt
for _ in $(seq 100); do "$flashtool" hs2_eintrag full2.txt Player 50 60; done
for f in hs_reset hs_check python lock; do cp full.txt "$f.txt"; done
cp full2.txt hs2_eintrag.txt

# A settings file of `mb` megabytes on one line, as flashtool leaves every file it
# edits, with the key at the very end so that finding it reads the whole text. The
# timed runs set the value it already has: the same work every run.
settings() {
  python3 - "$1" "$2" <<'EOF'
import sys
path, size = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
unit = b"".join(b"&key%07d=value%07d" % (i, i) for i in range(10000))
with open(path, "wb") as f:
    for _ in range(size // len(unit)):
        f.write(unit)
    f.write(b"&volume=5")
EOF
}
sed_edit="s/&volume=[^&]*/\\&volume=5/"

# The pieces must do the same job, or the comparison means nothing.
python3 "$python_entry" python.txt Player 1000
cmp full.txt python.txt
"$flashtool" hs2_eintrag hs2_eintrag.txt Player 50 60
cmp full2.txt hs2_eintrag.txt
settings small.txt 1
cp small.txt small_sed.txt
cp small.txt small_ref.txt
"$flashtool" config small.txt volume 5
sed -i "$sed_edit" small_sed.txt
cmp small_ref.txt small.txt
cmp small_ref.txt small_sed.txt
rm small_ref.txt
if ((smoke)); then
  echo "bench smoke: floor (in ${locales[*]}), python and sed produce what flashtool produces"
  if [ -x "$root/build/native/flashtool-host" ]; then
    host_bench --clients 2 --entries 2 --crowd 10 --crowd-lists 2 --crowd-entries 2 \
      --idle 20 --idle-seconds 0 >/dev/null
    echo "bench smoke: entries through flashtool-host leave the lists the floor leaves"
  fi
  exit 0
fi


# Runs one group of commands `rounds` times, writing one JSON file per round.
time_group() {
  local name="$1" n="$2"
  shift 2
  for r in $(seq "$rounds"); do
    echo "== timing $name, round $r of $rounds" >&2
    # hyperfine's warnings about outliers only restate that the machine is busy.
    if ! hyperfine -N --warmup 2 --runs "$n" --export-json "$out/$name.$r.json" "$@" \
      >"$out/$name.$r.log" 2>&1; then
      cat "$out/$name.$r.log" >&2
      exit 1
    fi
  done
}

# The locale is set for hyperfine itself, not through env(1), whose own start would
# add the same time to both commands and hide the difference.
# The other program (--base) takes its turns in the German quiet group.
entry_group() {
  local name=$1
  local -x LC_ALL=$2
  local others=()
  [ "$name" = quiet.de_DE.UTF-8 ] && others=("${base_runs[@]}")
  time_group "$name" "$runs" \
    "$flashtool hs_eintrag hs_eintrag.$LC_ALL.txt Player 1000" \
    "$floor floor.$LC_ALL.txt Player 1000" "${others[@]}"
}
# Quiet: nothing of ours is left to write back while these run.
sync
for loc in "${locales[@]}"; do entry_group "quiet.$loc" "$loc"; done
LC_ALL=de_DE.UTF-8 time_group inplace "$runs" \
  "$flashtool hs_eintrag inplace.de_DE.UTF-8.txt Player 1000" \
  "$floor floor.de_DE.UTF-8.txt Player 1000" "${base_inplace[@]}"
time_group python "$runs" \
  "$flashtool hs_eintrag hs_eintrag.C.txt Player 1000" \
  "python3 $python_entry python.txt Player 1000"

# A busy disk: another program writes and flushes all the time, so each fsync
# waits for the disk; that wait hides much of what the program itself costs.
( while :; do dd if=/dev/zero of=load.bin bs=1M count=32 conv=fsync status=none; done ) &
loader=$!
trap 'kill $loader 2>/dev/null || true' EXIT
for loc in C de_DE.UTF-8; do entry_group "loaded.$loc" "$loc"; done
kill "$loader"
wait "$loader" 2>/dev/null || true
trap - EXIT
rm -f load.bin

# A cold start: the page cache dropped before every run, so the program, the
# libraries and the locale data come from the disk.
if [ -w /proc/sys/vm/drop_caches ]; then
  for r in $(seq "$rounds"); do
    echo "== timing cold, round $r of $rounds" >&2
    LC_ALL=de_DE.UTF-8 hyperfine -N --runs 5 \
      --prepare 'sh -c "sync; echo 3 > /proc/sys/vm/drop_caches"' \
      --export-json "$out/cold.$r.json" \
      "$flashtool hs_eintrag hs_eintrag.de_DE.UTF-8.txt Player 1000" \
      "$floor floor.de_DE.UTF-8.txt Player 1000" >"$out/cold.$r.log" 2>&1
  done
fi

time_group others "$runs" \
  "$flashtool hs2_eintrag hs2_eintrag.txt Player 50 60" \
  "$flashtool hs_reset hs_reset.txt" \
  "$flashtool hs_check hs_check.txt"
# Two runs on one list started together: one waits for the other's lock. Against
# the same two runs one after the other this shows what waiting costs.
two="$flashtool hs_eintrag lock.txt Player 1000"
time_group lock "$runs" \
  "sh -c '$two & $two; wait'" \
  "sh -c '$two; $two'"
time_group config1 "$runs" \
  "$flashtool config small.txt volume 5" \
  "sed -i '$sed_edit' small_sed.txt"
# Made only now, so that writing it back does not disturb the timings above.
settings big.txt "$big_mb"
cp big.txt big_sed.txt
sync
time_group config200 "$big_runs" \
  "$flashtool config big.txt volume 5" \
  "sed -i '$sed_edit' big_sed.txt"

# Peak memory: the largest resident set of one run.
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
{
  echo "hs_eintrag $(peak_kb "$flashtool" hs_eintrag hs_eintrag.C.txt Player 1000)"
  echo "floor $(peak_kb "$floor" floor.C.txt Player 1000)"
  echo "python $(peak_kb python3 "$python_entry" python.txt Player 1000)"
  echo "config_big $(peak_kb "$flashtool" config big.txt volume 5)"
  echo "sed_big $(peak_kb sed -i "$sed_edit" big_sed.txt)"
} >"$out/peak.txt"

# Instructions and system calls of one run: unlike wall time, these hardly move
# with the load.
instructions() {
  local log="$out/callgrind.log"
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>"$log" >/dev/null
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$log"
}
syscalls() {
  local log="$out/strace.log"
  strace -c -f -o "$log" "$@" >/dev/null
  awk '$NF == "total" { print $4 }' "$log"
}
counts() {
  local name=$1
  shift
  echo "$name $(LC_ALL=de_DE.UTF-8 instructions "$@") $(LC_ALL=de_DE.UTF-8 syscalls "$@")"
}
{
  for loc in "${locales[@]}"; do
    for prog in hs_eintrag floor; do
      if [ "$prog" = hs_eintrag ]; then cmd=("$flashtool" hs_eintrag); else cmd=("$floor"); fi
      echo "$prog.$loc $(LC_ALL=$loc instructions "${cmd[@]}" "$prog.$loc.txt" Player 1000)" \
        "$(LC_ALL=$loc syscalls "${cmd[@]}" "$prog.$loc.txt" Player 1000)"
    done
  done
  counts inplace "$flashtool" hs_eintrag inplace.de_DE.UTF-8.txt Player 1000
  if [ -n "$base" ]; then
    counts base "$base" hs_eintrag base.de_DE.UTF-8.txt Player 1000
    counts baseinplace "$base" hs_eintrag baseinplace.de_DE.UTF-8.txt Player 1000
  fi
} >"$out/counts.txt"

exe_size=""
[ -f "$root/build/win32/flashtool.exe" ] && exe_size=$(stat -c %s "$root/build/win32/flashtool.exe")

python3 - "$out" "$rounds" "$(stat -c %s big.txt)" "$exe_size" "$base" "${locales[@]}" <<'EOF'
import json
import os
import statistics
import sys

out, rounds, big_size, exe_size, base = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                         sys.argv[4], sys.argv[5])
locales = sys.argv[6:]
med = statistics.median


def times(group):
    """Every run's wall time per command, over all rounds, in milliseconds."""
    found = {}
    for r in range(1, rounds + 1):
        with open(f"{out}/{group}.{r}.json") as f:
            for result in json.load(f)["results"]:
                found.setdefault(result["command"], []).extend(t * 1000 for t in result["times"])
    return list(found.values())


def pairs(path):
    with open(path) as f:
        return {line.split()[0]: line.split()[1:] for line in f if line.strip()}


counts = {k: (int(v[0]), int(v[1])) for k, v in pairs(f"{out}/counts.txt").items()}
print()
print("hs_eintrag on a full list against the floor (C: read, write temp, fsync, rename)")
print(f"{'locale':12} {'disk':7} {'flashtool ms':>12} {'floor ms':>9} {'ratio':>7} "
      f"{'syscalls':>13} {'instructions':>21}")
ratios = {}
for disk in ("quiet", "loaded", "cold"):
    for loc in locales:
        if disk == "cold" and loc != "de_DE.UTF-8":
            continue
        group = "cold" if disk == "cold" else f"{disk}.{loc}"
        if not os.path.exists(f"{out}/{group}.1.json"):
            continue
        ft, fl, *_ = times(group)
        ratios[(disk, loc)] = med(ft) / med(fl)
        (fi, fs), (li, ls) = counts[f"hs_eintrag.{loc}"], counts[f"floor.{loc}"]
        print(f"{loc:12} {disk:7} {med(ft):12.2f} {med(fl):9.2f} {med(ft) / med(fl):6.2f}x "
              f"{fs:5} / {ls:<5} {fi:>9,} / {li:<9,}")



def entry_row(disk, ft, fl, name, note=""):
    (fi, fs), (li, ls) = counts[name], counts["floor.de_DE.UTF-8"]
    print(f"{'de_DE.UTF-8':12} {disk:7} {med(ft):12.2f} {med(fl):9.2f} {med(ft) / med(fl):6.2f}x "
          f"{fs:5} / {ls:<5} {fi:>9,} / {li:<9,}{note}")


ft, fl, *base_inplace = times("inplace")
ratios[("in place", "de_DE.UTF-8")] = med(ft) / med(fl)
entry_row("in place", ft, fl, "inplace", "  (a list with a second name: rewritten in place)")
if base:
    # The other program's runs took turns with these in the same groups.
    _, fl_quiet, base_quiet = times("quiet.de_DE.UTF-8")
    print(f"--base {base}:")
    entry_row("quiet", base_quiet, fl_quiet, "base")
    entry_row("in place", base_inplace[0], fl, "baseinplace")

ft, py = times("python")
hs2, reset, check = times("others")
together, in_turn = times("lock")
c1, s1 = times("config1")
cb, sb = times("config200")
peak = {k: int(v[0]) for k, v in pairs(f"{out}/peak.txt").items()}

big_mb = f"{big_size / 2**20:.0f} MB"
rows = [
    ("hs_eintrag (full list, C locale)", ft, ft),
    ("python3 script, same entry", py, ft),
    ("hs2_eintrag (full list)", hs2, ft),
    ("hs_reset (full list)", reset, ft),
    ("hs_check (full list)", check, ft),
    ("2 x hs_eintrag started together (lock wait)", together, in_turn),
    ("2 x hs_eintrag one after the other", in_turn, in_turn),
    ("config, 1 MB", c1, c1),
    ("sed -i, 1 MB", s1, c1),
    (f"config, {big_mb}", cb, cb),
    (f"sed -i, {big_mb}", sb, cb),
]
print()
print(f"{'command':46} {'median ms':>10} {'min ms':>9} {'runs':>5} {'ratio':>13}")
for name, t, base in rows:
    print(f"{name:46} {med(t):10.2f} {min(t):9.2f} {len(t):5} {med(t) / med(base):12.2f}x")


def verdict(ok):
    return "met" if ok else "MISSED"


print()
print(f"{'target':46} {'figure':>14}  verdict")
r = ratios[("quiet", "de_DE.UTF-8")]
print(f"{'hs_eintrag / floor, de_DE, quiet disk <= 1.15':46} {r:13.2f}x  {verdict(r <= 1.15)}")
r = med(py) / med(ft)
print(f"{'python / hs_eintrag >= 10':46} {r:13.1f}x  {verdict(r >= 10)}")
r = med(cb) / med(sb)
print(f"{'config / sed -i (big) <= 1':46} {r:13.2f}x  {verdict(r <= 1)}")
r = peak["config_big"] * 1024 / big_size
print(f"{'config peak memory / file size <= 2.5':46} {r:13.2f}x  {verdict(r <= 2.5)}")
if exe_size:
    print(f"{'build/win32/flashtool.exe <= 1 MB':46} {int(exe_size):12} B  "
          f"{verdict(int(exe_size) <= 2**20)}")
else:
    print(f"{'build/win32/flashtool.exe <= 1 MB':46} {'not built':>14}")

print()
print("peak memory (KB): " + ", ".join(f"{k} {v}" for k, v in peak.items()))
EOF
