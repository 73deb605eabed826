#!/usr/bin/env python3
"""Black-box tests: run the flashtool program in a scratch folder and compare the
files it leaves, what it prints and its exit status with what the table expects.

    python3 tests/blackbox.py --exe build/native/flashtool [unittest options]
    python3 tests/blackbox.py --exe build/win64/flashtool.exe --wine

With --wine the Windows program runs under wine (see winrun.py); its boxes are
compared in the form the POSIX program prints them. Where Windows differs, the
case says so in `windows`.
"""

import argparse
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

EXE = None
# Known before the table is built, since the table's dates depend on it.
ON_WINDOWS = "--wine" in sys.argv[1:]
TITLE = "flashtool"
CRLF = b"\r\n"


def list_lines(entries=(), second=False):
    """The 101 lines of a list file holding `entries` (name, points[, time], date)
    at the first places and empty places after them."""
    lines = []
    for place in range(1, 101):
        if place <= len(entries):
            e = entries[place - 1]
        else:
            e = (b"", 0, 0, b"") if second else (b"", 0, b"")
        if second:
            name, points, time, date = e
            lines.append(b"&name%d=%s&punkte%d=%d&zeit%d=%d&datum%d=%s"
                         % (place, name, place, points, place, time, place, date))
        else:
            name, points, date = e
            lines.append(b"&n%d=%s&p%d=%d&d%d=%s" % (place, name, place, points, place, date))
    lines.append(b"&ok=1")
    return CRLF.join(lines) + CRLF


def lock_wait_seconds():
    """kLockWaitMs from src/base/filesystem.h: how long a run waits for a file's lock
    or, on Windows, for a file another program holds, before it reports error 32."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "base",
                          "filesystem.h")
    with open(header) as fh:
        return int(re.search(r"kLockWaitMs = (\d+);", fh.read()).group(1)) / 1000


LOCK_WAIT_SECONDS = lock_wait_seconds()
FRESH = list_lines()
FRESH2 = list_lines(second=True)
TODAY = datetime.date.today().isoformat().encode()
if ON_WINDOWS:  # run with German regional settings (winrun.py)
    import winrun
    TODAY = winrun.date_text(datetime.date.today()).encode()


def run(args, cwd, exe=None, user=None):
    """Runs the program in `cwd`, as `user` (a uid, with its own number as its only
    group) where given."""
    if ON_WINDOWS:
        import winrun
        rc, shown, _ = winrun.run(exe or EXE, args, cwd)
        return (rc,) + winrun.as_streams(shown)
    env = dict(os.environ, LC_ALL="C")
    proc = subprocess.run([exe or EXE] + list(args), cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
                          user=user, group=user, extra_groups=[] if user is not None else None)
    return proc.returncode, proc.stdout, proc.stderr


def snapshot(folder):
    """Every file below `folder` with its content; folders as None."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(root, d), folder)] = None
        for f in files:
            path = os.path.join(root, f)
            with open(path, "rb") as fh:
                found[os.path.relpath(path, folder)] = fh.read()
    return found


def populate(folder, files):
    for name, content in files.items():
        path = os.path.join(folder, name)
        if content is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as fh:
                fh.write(content)


class Case:
    def __init__(self, name, args, before=None, after=None, rc=0, out=b"", err=b"",
                 windows=None):
        if ON_WINDOWS and windows:  # what differs on Windows, by keyword
            return Case.__init__(self, name, args, **dict(
                dict(before=before, after=after, rc=rc, out=out, err=err), **windows))
        self.name, self.args, self.rc, self.out, self.err = name, args, rc, out, err
        self.before = before or {}
        # None: the folder must look exactly as before.
        self.after = self.before if after is None else after


def error(message):
    return (TITLE + ": " + message + "\n").encode()


def refused(file, cause):
    """A refused save: the box and, on POSIX, a second line that says why."""
    why = "" if ON_WINDOWS else 'cannot save "%s": %s\n' % (file, cause)
    return error("Dateizugriff verweigert.") + why.encode()


SET = b"&music=1&volume=5"
BROKEN = FRESH.replace(b"&p5=0", b"&p5=abc")

CASES = [
    # The shell: command words, the guard on the file name, the boxes.
    Case("unknown command word", ["HS_RESET", "hs.txt"]),
    # On Windows an empty pair of quotes gives no argument: the later ones move down.
    Case("guarded empty file name", ["hs_eintrag", "", "Anna", "5"],
         windows=dict(after={"Anna": FRESH}, rc=1,
                      err=error("'' ist kein gültiger Integerwert."))),
    Case("guarded empty file name, config", ["config", "", "a", "b"],
         windows=dict(rc=1, err=None)),
    Case("empty file name is the folder itself", ["hs_reset"], rc=1,
         err=refused(".", "it is a folder")),
    Case("missing subfolder", ["hs_reset", "nodir\\hs.txt"], rc=1,
         err=error("Ungültiger Dateiname.")),
    Case("Windows-style subfolder", ["hs_reset", "sub\\hs.txt"], before={"sub": None},
         after={"sub": None, "sub/hs.txt": FRESH}),
    Case("hexadecimal 80000000 to FFFFFFFF are negative",
         ["hs2_eintrag", "hs2.txt", "A", "$FFFFFFFF", "$80000000"],
         after={"hs2.txt": list_lines([(b"A", -1, -2**31, TODAY)], second=True)}),
    Case("conversion error after the fresh list", ["hs_eintrag", "hs.txt", "X", "12a"],
         after={"hs.txt": FRESH}, rc=1, err=error("'12a' ist kein gültiger Integerwert.")),
    Case("empty points", ["hs_eintrag", "hs.txt", "X"], after={"hs.txt": FRESH}, rc=1,
         err=error("'' ist kein gültiger Integerwert.")),
    Case("a folder where the list should be", ["hs_eintrag", "hs.txt", "X", "1"],
         before={"hs.txt": None}, rc=1, err=refused("hs.txt", "it is a folder")),

    # The first list kind.
    Case("reset", ["hs_reset", "hs.txt"], before={"hs.txt": b"old"}, after={"hs.txt": FRESH}),
    Case("check creates a missing list", ["hs_check", "hs.txt"], after={"hs.txt": FRESH}),
    Case("check leaves a broken list alone", ["hs_check", "hs.txt"], before={"hs.txt": b"x"}),
    Case("entry into a missing list", ["hs_eintrag", "hs.txt", "Anna Lena", "120"],
         after={"hs.txt": list_lines([(b"Anna Lena", 120, TODAY)])}),
    Case("entry ahead of an equal score",
         ["hs_eintrag", "hs.txt", "New", "100"],
         before={"hs.txt": list_lines([(b"A", 500, b"d"), (b"B", 300, b"d"), (b"C", 100, b"d")])},
         after={"hs.txt": list_lines([(b"A", 500, b"d"), (b"B", 300, b"d"), (b"New", 100, TODAY),
                                      (b"C", 100, b"d")])}),
    Case("negative points into a fresh list", ["hs_eintrag", "hs.txt", "N", "-1"],
         before={"hs.txt": FRESH}),
    Case("hex points", ["hs_eintrag", "hs.txt", "H", "$FF"],
         after={"hs.txt": list_lines([(b"H", 255, TODAY)])}),
    Case("a name cannot forge other places", ["hs_eintrag", "hs.txt", "x&p1=999999", "5"],
         after={"hs.txt": list_lines([(b"x%26p1=999999", 5, TODAY)])}),
    Case("broken points in the file", ["hs_eintrag", "hs.txt", "X", "1"],
         before={"hs.txt": BROKEN}, rc=1, err=error("'abc' ist kein gültiger Integerwert.")),
    Case("other keys and lines after the list are dropped", ["hs_eintrag", "hs.txt", "Z", "0"],
         before={"hs.txt": FRESH.replace(b"&d1=", b"&d1=x&extra=1") + b"trailing\r\n"},
         after={"hs.txt": list_lines([(b"Z", 0, TODAY), (b"", 0, b"x")])}),

    # The second list kind.
    Case("second reset", ["hs2_reset", "hs2.txt"], after={"hs2.txt": FRESH2}),
    Case("second entry ranks by points, then time",
         ["hs2_eintrag", "hs2.txt", "Anna", "12", "95"],
         before={"hs2.txt": list_lines([(b"A", 10, 80, b"d"), (b"B", 12, 100, b"d"),
                                        (b"C", 15, 40, b"d")], second=True)},
         after={"hs2.txt": list_lines([(b"A", 10, 80, b"d"), (b"Anna", 12, 95, TODAY),
                                       (b"B", 12, 100, b"d"), (b"C", 15, 40, b"d")],
                                      second=True)}),
    Case("second entry without a time", ["hs2_eintrag", "hs2.txt", "Bo", "7"],
         after={"hs2.txt": list_lines([(b"Bo", 7, 0, TODAY)], second=True)}),
    Case("second entry with a broken time", ["hs2_eintrag", "hs2.txt", "Bo", "7", "1:30"],
         after={"hs2.txt": FRESH2}, rc=1, err=error("'1:30' ist kein gültiger Integerwert.")),
    Case("second entry takes a free place 100", ["hs2_eintrag", "hs2.txt", "Last", "9", "9"],
         before={"hs2.txt": list_lines([(b"P", 1, 1, b"d")] * 99, second=True)},
         after={"hs2.txt": list_lines([(b"P", 1, 1, b"d")] * 99 + [(b"Last", 9, 9, TODAY)],
                                      second=True)}),

    # Settings files.
    Case("config value at the end", ["config", "set.txt", "volume", "8"],
         before={"set.txt": SET}, after={"set.txt": b"&music=1&volume=8"}),
    Case("config joins lines", ["config", "set.txt", "music", "0"],
         before={"set.txt": b"&music=1\r\n&volume=5\r\n"}, after={"set.txt": b"&music=0&volume=5"}),
    Case("config key case counts", ["config", "set.txt", "Volume", "8"], before={"set.txt": SET}),
    Case("config empty value", ["config", "set.txt", "volume"], before={"set.txt": SET},
         after={"set.txt": b"&music=1&volume="}),
    Case("config value cannot add keys", ["config", "set.txt", "music", "1&volume=0"],
         before={"set.txt": SET}, after={"set.txt": b"&music=1%26volume=0&volume=5"}),
    Case("config keeps bytes after Ctrl+Z", ["config", "set.txt", "a", "2"],
         before={"set.txt": b"&a=1\r\n\x1a&a=7"}, after={"set.txt": b"&a=2\x1a&a=7"}),
    Case("config on a folder", ["config", "set.txt", "a", "2"], before={"set.txt": None},
         rc=1, err=None),
]


def check_table(test, user=None):
    """Runs every case of the table, as `user` (a uid) where given: the folder and its
    files are that user's own. Root replaces a list by rename, every other user
    rewrites it in place, so the table is run as both (the reliability tier, which may
    add users, runs it as an ordinary one)."""
    for case in CASES:
        with test.subTest(case.name, user=user), tempfile.TemporaryDirectory() as folder:
            populate(folder, case.before)
            if user is not None:
                for root, dirs, files in os.walk(folder):
                    for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                        os.chown(name, user, user)
            rc, out, err = run(case.args, folder, user=user)
            test.assertEqual(snapshot(folder), case.after)
            test.assertEqual(rc, case.rc)
            if case.err is None:  # message checked elsewhere: it names the folder
                # Windows shows it in the information box, POSIX on standard error.
                shown, silent = (out, err) if ON_WINDOWS else (err, out)
                prefix = b"file not found " if ON_WINDOWS else error("file not found ")[:-1]
                test.assertTrue(shown.startswith(prefix), shown)
                test.assertEqual(silent, case.out)
            else:
                test.assertEqual(out, case.out)
                test.assertEqual(err, case.err)


class CommandTable(unittest.TestCase):
    def test_cases(self):
        check_table(self)


class Shell(unittest.TestCase):
    def test_information_message_without_a_command(self):
        with tempfile.TemporaryDirectory() as folder:
            rc, out, err = run([], folder)
            self.assertEqual(rc, 0)
            lines = out.decode("utf-8").split("\n")
            self.assertEqual(len(lines), 4)
            self.assertEqual(lines[0], "Tool für Flash-Anwendungen")
            self.assertTrue(lines[1].startswith("flashtool "))
            self.assertEqual(lines[3], "")
            self.assertEqual((err, snapshot(folder)), (b"", {}))

    def test_config_missing_file_names_the_path_and_fails(self):
        with tempfile.TemporaryDirectory() as folder:
            rc, out, err = run(["config", "sub\\set.txt", "a", "1"], folder)
            self.assertEqual(rc, 1)
            real = os.path.realpath(folder)
            if ON_WINDOWS:  # the information box, and WorkDir ends in "\\"
                import winrun
                expected = "file not found " + winrun.windows_path(real) + "\\sub\\set.txt\n"
                self.assertEqual((out, err), (expected.encode(), b""))
            else:
                self.assertEqual(err, error("file not found " + real + "/sub\\set.txt"))
            self.assertEqual(snapshot(folder), {})

    def test_title_is_the_file_name_up_to_the_first_dot(self):
        with tempfile.TemporaryDirectory() as folder:
            exe = os.path.join(folder, "FLASH.Tool.bin")
            shutil.copy(EXE, exe)
            rc, _, err = run(["hs_eintrag", "hs.txt", "a", "b"], folder, exe=exe)
            self.assertEqual((rc, err), (1, b"Flash: 'b' ist kein g\xc3\xbcltiger Integerwert.\n"))

    def test_bytes_pass_unchanged(self):
        # A Windows command line cannot hold a double quote inside an argument.
        name = bytes(b for b in range(1, 256)
                     if b not in b"&\r\n\x1a" + (b'"' if ON_WINDOWS else b""))
        with tempfile.TemporaryDirectory() as folder:
            rc, _, _ = run([b"hs_eintrag", b"hs.txt", name, b"3"], folder)
            self.assertEqual(rc, 0)
            self.assertEqual(snapshot(folder)["hs.txt"], list_lines([(name, 3, TODAY)]))

    @unittest.skipIf(ON_WINDOWS, "POSIX permission bits")
    def test_list_keeps_its_permission_bits(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "hs.txt")
            populate(folder, {"hs.txt": FRESH})
            os.chmod(path, 0o640)
            self.assertEqual(run(["hs_eintrag", "hs.txt", "a", "1"], folder)[0], 0)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)


@unittest.skipIf(ON_WINDOWS, "POSIX file system")
class PosixFiles(unittest.TestCase):
    """What a POSIX folder can hold besides plain files, and working directories that
    are gone or too deep to name."""

    def test_symbolic_links_are_followed(self):
        with tempfile.TemporaryDirectory() as folder:
            a, b = os.path.join(folder, "A"), os.path.join(folder, "B")
            populate(folder, {"A": None, "B/highscore.txt": FRESH})
            os.symlink("../B/highscore.txt", os.path.join(a, "highscore.txt"))
            os.symlink("../B/new.txt", os.path.join(a, "new.txt"))
            self.assertEqual(run(["hs_eintrag", "highscore.txt", "Anna", "5"], a), (0, b"", b""))
            self.assertEqual(run(["hs_check", "new.txt"], a), (0, b"", b""))
            self.assertEqual(snapshot(b), {"highscore.txt": list_lines([(b"Anna", 5, TODAY)]),
                                           "new.txt": FRESH})
            self.assertEqual(sorted(os.listdir(a)), ["highscore.txt", "new.txt"])
            self.assertTrue(all(os.path.islink(os.path.join(a, n)) for n in os.listdir(a)))

    def test_hard_links_stay(self):
        """A list with a second name is rewritten in place: both names keep naming it."""
        with tempfile.TemporaryDirectory() as folder:
            populate(folder, {"hs.txt": FRESH})
            os.link(os.path.join(folder, "hs.txt"), os.path.join(folder, "other.txt"))
            self.assertEqual(run(["hs_eintrag", "hs.txt", "Anna", "5"], folder)[0], 0)
            self.assertEqual(snapshot(folder), {"hs.txt": list_lines([(b"Anna", 5, TODAY)]),
                                                "other.txt": list_lines([(b"Anna", 5, TODAY)])})

    def test_fifos_and_sockets_are_refused_at_once(self):
        import socket
        import time
        commands = [["hs_eintrag", "x", "A", "1"], ["hs_reset", "x"], ["hs_check", "x"],
                    ["hs2_eintrag", "x", "A", "1"], ["config", "x", "a", "1"]]
        for kind in ("fifo", "socket"):
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "x")
                if kind == "fifo":
                    os.mkfifo(path)
                else:
                    sock = socket.socket(socket.AF_UNIX)
                    sock.bind(path)
                for args in commands:
                    with self.subTest(kind=kind, command=args[0]):
                        # "At once": not after the lock's wait. What the same command
                        # costs where it fails at once (a missing folder), measured
                        # now, is the yardstick, so a loaded machine slows both alike.
                        start = time.monotonic()
                        run([args[0], "missing/x"] + args[2:], folder)
                        at_once = time.monotonic() - start
                        start = time.monotonic()
                        # Refused at the existence check or the read, or by the save.
                        err = (refused("x", "it is not a regular file but a device, FIFO or "
                                       "socket") if args[0] == "hs_reset"
                               else error("Dateizugriff verweigert."))
                        self.assertEqual(run(args, folder), (1, b"", err))
                        self.assertLess(time.monotonic() - start, at_once + LOCK_WAIT_SECONDS)
                        self.assertEqual(os.listdir(folder), ["x"])
                # Nothing stays locked: the next run in the folder works.
                self.assertEqual(run(["hs_reset", "hs.txt"], folder), (0, b"", b""))
                if kind == "socket":
                    sock.close()

    def test_a_working_directory_that_is_gone(self):
        with tempfile.TemporaryDirectory() as folder:
            for args, rc, out in (([], 0, None), (["HS_RESET", "hs.txt"], 0, b"")):
                os.mkdir(os.path.join(folder, "gone"))
                proc = subprocess.run(["sh", "-c", 'cd gone && rmdir ../gone && exec "$@"', "sh",
                                       EXE] + args, cwd=folder, env=dict(os.environ, LC_ALL="C"),
                                      capture_output=True, timeout=30)
                with self.subTest(args=args):
                    self.assertEqual((proc.returncode, proc.stderr), (rc, b""))
                    if out is None:
                        self.assertTrue(proc.stdout.startswith("Tool für".encode()))
                    else:
                        self.assertEqual(proc.stdout, out)

    def test_dot_dot_reaches_outside_the_working_directory(self):
        with tempfile.TemporaryDirectory() as folder:
            populate(folder, {"sub": None})
            self.assertEqual(run(["hs_reset", "..\\hs.txt"], os.path.join(folder, "sub"))[0], 0)
            self.assertEqual(snapshot(folder), {"sub": None, "hs.txt": FRESH})

    def test_a_working_directory_deeper_than_path_max(self):
        with tempfile.TemporaryDirectory() as folder:
            deep = os.open(folder, os.O_RDONLY)
            for _ in range(25):  # 25 x 201 bytes: beyond PATH_MAX (4096)
                os.mkdir("d" * 200, dir_fd=deep)
                inner = os.open("d" * 200, os.O_RDONLY, dir_fd=deep)
                os.close(deep)
                deep = inner
            try:
                proc = subprocess.run([EXE, "hs_eintrag", "hs.txt", "Anna", "5"],
                                      preexec_fn=lambda: os.fchdir(deep), pass_fds=[deep],
                                      env=dict(os.environ, LC_ALL="C"), capture_output=True,
                                      timeout=30)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                fd = os.open("hs.txt", os.O_RDONLY, dir_fd=deep)
                with os.fdopen(fd, "rb") as fh:
                    self.assertEqual(fh.read(), list_lines([(b"Anna", 5, TODAY)]))
            finally:
                os.close(deep)


@unittest.skipIf(ON_WINDOWS, "POSIX locales and TZ")
class PosixDates(unittest.TestCase):
    """The date is the LC_TIME locale's short date, in the time zone TZ names."""

    def entered_date(self, env):
        with tempfile.TemporaryDirectory() as folder:
            proc = subprocess.run([EXE, "hs_eintrag", "hs.txt", "A", "1"], cwd=folder,
                                  env=dict(os.environ, **env), capture_output=True, timeout=30)
            self.assertEqual((proc.returncode, proc.stderr), (0, b""))
            return snapshot(folder)["hs.txt"].split(b"\r\n")[0].split(b"&d1=")[1]

    def test_time_zone_is_read(self):
        # 26 hours apart: the two zones never share a date.
        for tz, hours in (("UTC-14", 14), ("UTC+12", -12)):
            zone = datetime.timezone(datetime.timedelta(hours=hours))
            before = datetime.datetime.now(zone).date().isoformat().encode()
            got = self.entered_date({"LC_ALL": "C", "TZ": tz})
            after = datetime.datetime.now(zone).date().isoformat().encode()
            self.assertIn(got, (before, after), tz)

    def test_short_dates_of_some_locales(self):
        today = datetime.date.today()
        cases = [("en_GB.UTF-8", today.strftime("%d/%m/%y")),  # a two-digit year
                 ("th_TH.UTF-8", today.strftime("%d/%m/") + str(today.year + 543)),  # Buddhist era
                 ("de_DE.UTF-8", today.strftime("%d.%m.%Y"))]
        available = subprocess.run(["locale", "-a"], capture_output=True,
                                   text=True).stdout.lower().split()
        for locale_name, expected in cases:
            with self.subTest(locale_name):
                if locale_name.lower().replace("-", "") not in available:
                    self.skipTest(locale_name + " is not generated (localedef)")
                self.assertEqual(self.entered_date({"LC_ALL": locale_name}), expected.encode())


def main():
    global EXE
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine", action="store_true", help="run a Windows .exe under wine")
    args, rest = parser.parse_known_args()
    EXE = os.path.abspath(args.exe)
    if args.wine:
        import winrun
        winrun.prepare()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
