#!/usr/bin/env python3
"""The Windows program saving as a user without administrator rights, under wine.

    python3 tests/winrights.py --exe build/win64/flashtool.exe \
        [--unit-tests build/win64/flashtool_unit_tests.exe] [unittest options]

wine run by a user other than root obeys the Unix permissions of the folders and
files it touches, as Windows obeys a folder's access rules: a folder owned by root
with mode 755 is one where the user may not create files, like a game's folder
under Program Files whose installer let users write its lists. The test makes the
user `ftwin` with a wine prefix of its own, runs the program as that user, and
removes both at the end. It needs root; elsewhere it is skipped.
"""

import argparse
import os
import pwd
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import blackbox
import winrun

EXE = None
UNIT_TESTS = None
USER = "ftwin"
ERROR_BOX = "Dateizugriff verweigert."


def as_user():
    """The keyword arguments that make a child process run as USER."""
    entry = pwd.getpwnam(USER)
    return dict(user=entry.pw_uid, group=entry.pw_gid, extra_groups=[])


def environment(debug="-all"):
    home = pwd.getpwnam(USER).pw_dir
    env = winrun.environment(debug=debug)
    env.update(HOME=home, USER=USER, LOGNAME=USER, WINEPREFIX=os.path.join(home, "wine"))
    return env


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to run wine as another user")
    subprocess.run(["userdel", "-r", USER], stderr=subprocess.DEVNULL)
    subprocess.run(["useradd", "-m", USER], check=True)
    env = environment()
    for command in (["wineboot", "-i"],
                    ["reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t",
                     "REG_SZ", "/d", "user32.MessageBoxW", "/f"]):
        subprocess.run([winrun.WINE] + command, env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, **as_user())
    subprocess.run([winrun.WINESERVER, "-w"], env=env, stderr=subprocess.DEVNULL, **as_user())
    subprocess.run([winrun.WINESERVER, "-p30"], env=env, stderr=subprocess.DEVNULL, **as_user())


def tearDownModule():
    if os.geteuid() != 0:
        return
    subprocess.run([winrun.WINESERVER, "-k"], env=environment(), stderr=subprocess.DEVNULL,
                   **as_user())
    subprocess.run(["userdel", "-r", USER], stderr=subprocess.DEVNULL)


class Rights(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="flashtool-winrights-")
        os.chmod(self.base, 0o755)
        self.exe = os.path.join(self.base, "flashtool.exe")
        shutil.copy(EXE, self.exe)
        os.chmod(self.exe, 0o755)

    def tearDown(self):
        shutil.rmtree(self.base)

    def folder(self, mode, owner="root"):
        path = tempfile.mkdtemp(dir=self.base)
        entry = pwd.getpwnam(owner)
        os.chown(path, entry.pw_uid, entry.pw_gid)
        os.chmod(path, mode)
        return path

    def start(self, folder, args, debug="+relay"):
        trace = tempfile.TemporaryFile()
        proc = subprocess.Popen([winrun.WINE, self.exe] + args, cwd=folder,
                                env=environment(debug), stdout=subprocess.DEVNULL,
                                stderr=trace, **as_user())
        proc.trace = trace
        return proc

    def run_program(self, folder, args):
        """Runs the program as USER; returns (exit status, texts of its boxes)."""
        proc = self.start(folder, args)
        proc.wait(timeout=60)
        proc.trace.seek(0)
        shown = winrun.boxes(proc.trace.read())
        proc.trace.close()
        return proc.returncode, [text for text, _, _ in shown]

    def state(self, path):
        st = os.stat(path)
        return st.st_uid, st.st_gid, st.st_mode

    def test_lists_the_user_may_write(self):
        """Wherever the user may write the list, the entry lands, the list keeps its owner
        and mode, and nothing else is left in the folder."""
        for name, folder_mode in (("folder without write access", 0o755),
                                  ("shared folder everyone may write", 0o1777)):
            with self.subTest(name):
                folder = self.folder(folder_mode)
                path = os.path.join(folder, "hs.txt")
                with open(path, "wb") as fh:
                    fh.write(blackbox.FRESH)
                os.chmod(path, 0o666)
                before = self.state(path)
                rc, shown = self.run_program(folder, ["hs_eintrag", "hs.txt", "Zoe", "4242"])
                self.assertEqual((rc, shown), (0, []))
                with open(path, "rb") as fh:
                    first = fh.read().split(b"\r\n")[0]
                self.assertTrue(first.startswith(b"&n1=Zoe&p1=4242&d1="), first)
                self.assertEqual(self.state(path), before)
                self.assertEqual(os.listdir(folder), ["hs.txt"])
                # A settings file is changed in place the same way.
                settings = os.path.join(folder, "setup.txt")
                with open(settings, "wb") as fh:
                    fh.write(b"&sound=on&level=3")
                os.chmod(settings, 0o666)
                before = self.state(settings)
                self.assertEqual(self.run_program(folder, ["config", "setup.txt", "level", "10"]),
                                 (0, []))
                with open(settings, "rb") as fh:
                    self.assertEqual(fh.read(), b"&sound=on&level=10")
                self.assertEqual(self.state(settings), before)
                self.assertEqual(sorted(os.listdir(folder)), ["hs.txt", "setup.txt"])

    def test_refusals_leave_everything_as_it_was(self):
        """A list the user may not write, and a new list in a folder where the user may
        not create one, are refused with nothing changed or left behind."""
        folder = self.folder(0o755)
        path = os.path.join(folder, "hs.txt")
        with open(path, "wb") as fh:
            fh.write(blackbox.FRESH)
        os.chmod(path, 0o644)
        before = self.state(path)
        for args in (["hs_eintrag", "hs.txt", "Zoe", "4242"], ["hs_eintrag", "new.txt", "Zoe", "1"],
                     ["hs_reset", "hs.txt"]):
            with self.subTest(args):
                self.assertEqual(self.run_program(folder, args), (1, [ERROR_BOX]))
                with open(path, "rb") as fh:
                    self.assertEqual(fh.read(), blackbox.FRESH)
                self.assertEqual(self.state(path), before)
                self.assertEqual(os.listdir(folder), ["hs.txt"])
        # Reading needs no write access, and takes no lock.
        self.assertEqual(self.run_program(folder, ["hs_check", "hs.txt"]), (0, []))

    def test_a_planted_lock_file_holds_no_new_list_up(self):
        """In a shared folder, a file that someone else left at the name of a new list's
        lock file, which the user can neither open nor delete, costs no wait: the list
        is created as fast as in a folder without it."""
        def create(planted):
            folder = self.folder(0o1777)
            if planted:
                lock = os.path.join(folder, "hs.txt.flashtool-lock")
                with open(lock, "wb") as fh:
                    fh.write(b"planted")
                os.chmod(lock, 0o644)
            self.assertEqual(self.run_program(folder, ["hs_eintrag", "hs.txt", "Zoe", "5"]),
                             (0, []))
            with open(os.path.join(folder, "hs.txt"), "rb") as fh:
                self.assertIn(b"&n1=Zoe&p1=5&", fh.read())

        # Timed in turn with creating it where nothing is planted, by the same build now.
        quick, times = winrun.at_once(lambda: create(True), lambda: create(False),
                                      blackbox.LOCK_WAIT_SECONDS)
        self.assertTrue(quick, times)

    def test_a_save_killed_at_each_step(self):
        """The unit tests that kill a save at each step of its protocol, run by the user
        without administrator rights."""
        if UNIT_TESTS is None:
            self.skipTest("--unit-tests not given")
        exe = os.path.join(self.base, "unit_tests.exe")
        shutil.copy(UNIT_TESTS, exe)
        os.chmod(exe, 0o755)
        proc = subprocess.run([winrun.WINE, exe, "--gtest_filter=SaveKilled.*",
                               "--gtest_brief=1"], cwd=self.base, env=environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600,
                              **as_user())
        self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace"))
        self.assertIn(b"PASSED", proc.stdout)

    def test_a_run_killed_at_any_moment_leaves_a_list_the_next_run_finds_whole(self):
        """Runs changing a large settings file are killed at random moments of their
        save; after each, the next run must find the file whole (as it was before the
        killed run, or as that run made it), make its own change, and leave nothing
        behind."""
        folder = self.folder(0o755, owner=USER)
        path = os.path.join(folder, "big.txt")
        # LF alone ends no line, so "config" writes these lines back as they are.
        filler = b"".join(b"&k%d=%s\n" % (i, b"v" * 60) for i in range(75000))

        def content(value):
            return b"&a=" + value + filler

        with open(path, "wb") as fh:
            fh.write(content(b"0"))
        os.chown(path, pwd.getpwnam(USER).pw_uid, pwd.getpwnam(USER).pw_gid)
        journal = winrun.journal_of(path)

        def start_and_wait_for_the_save(value):
            """Starts a run; returns it once its save has begun (its journal is there)
            or it has ended."""
            proc = self.start(folder, ["config", "big.txt", "a", value], debug="-all")
            while proc.poll() is None and not os.path.exists(journal):
                time.sleep(0.002)
            return proc

        # How long a save takes, from its journal's start to the end of the run.
        proc = start_and_wait_for_the_save("x")
        started = time.monotonic()
        self.assertEqual(proc.wait(timeout=60), 0)
        proc.trace.close()
        window = time.monotonic() - started
        torn = journals = 0
        rounds = 12
        rng = random.Random(19)
        for i in range(rounds):
            # Values of other lengths move everything after them, so that a file
            # written only in part differs from both the old and the new one.
            value = b"2" * (2 + i % 2)
            proc = start_and_wait_for_the_save(value.decode())
            time.sleep(rng.uniform(0.0, window))
            proc.kill()
            proc.wait()
            proc.trace.close()
            with open(path, "rb") as fh:
                left = fh.read()
            torn += left not in (content(b"x"), content(value))
            journals += os.path.exists(journal)
            self.assertEqual(self.run_program(folder, ["config", "big.txt", "a", "x"]), (0, []))
            with open(path, "rb") as fh:
                self.assertTrue(fh.read() == content(b"x"), "round %d: the file is not whole" % i)
            self.assertEqual(os.listdir(folder), ["big.txt"])
        self.assertGreater(journals, 0, "no run was killed during its save")

        # Where no journal can be made, a run killed during its save leaves the new
        # content followed by the rest of the old: never a shorter or empty file.
        folder = self.folder(0o755)
        path = os.path.join(folder, "big.txt")
        with open(path, "wb") as fh:
            fh.write(content(b"x"))
        os.chmod(path, 0o666)
        shortest = len(content(b"x"))
        for i in range(6):
            before = os.stat(path).st_mtime_ns
            proc = self.start(folder, ["config", "big.txt", "a", "2" * (2 + i % 2)],
                              debug="-all")
            while proc.poll() is None and os.stat(path).st_mtime_ns == before:
                time.sleep(0.002)
            time.sleep(rng.uniform(0.0, window / 2))
            proc.kill()
            proc.wait()
            proc.trace.close()
            self.assertGreaterEqual(os.path.getsize(path), shortest)
            self.assertEqual(os.listdir(folder), ["big.txt"])
            with open(path, "wb") as fh:
                fh.write(content(b"x"))
        print("\n%d saves of %.2f s killed at random: %d left a journal, %d a torn file, "
              "all restored" % (rounds, window, journals, torn), file=sys.stderr)


def main():
    global EXE, UNIT_TESTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--unit-tests", help="the Windows unit tests, for their save kills")
    args, rest = parser.parse_known_args()
    EXE = os.path.abspath(args.exe)
    UNIT_TESTS = args.unit_tests and os.path.abspath(args.unit_tests)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
