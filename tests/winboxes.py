#!/usr/bin/env python3
"""The Windows program under wine: its real message boxes on a virtual display,
closed with the Return key, and its list files while other programs use them.

    python3 tests/winboxes.py --exe build/win64/flashtool.exe [unittest options]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import blackbox
import winrun

EXE = None
WAIT = blackbox.LOCK_WAIT_SECONDS


def waits(n):
    """`n` times the wait for a file in use, in milliseconds: how long a holder keeps
    the list."""
    return int(WAIT * 1000 * n)


FRESH_START = b"&n1=&p1=0&d1=\r\n&n2=&p2=0&d2=\r\n"


class Boxes(unittest.TestCase):
    """Each box must come up captioned with the program title, show its text with
    the right icon, and end the program with the right status once Return is
    pressed."""

    @classmethod
    def setUpClass(cls):
        read_end, write_end = os.pipe()
        cls.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp"], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as fh:
            cls.display = ":" + fh.readline().strip()
        winrun.prepare(cls.display)

    @classmethod
    def tearDownClass(cls):
        winrun.stop(cls.display)
        cls.xvfb.terminate()
        cls.xvfb.wait()

    def find_window(self, caption, proc, timeout=30):
        env = dict(os.environ, DISPLAY=self.display)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and proc.poll() is None:
            found = subprocess.run(["xdotool", "search", "--name", "^%s$" % re.escape(caption)],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if found.stdout.split():
                return found.stdout.split()[0].decode()
            time.sleep(0.2)
        self.fail("no window captioned %r" % caption)

    def show_and_close(self, args, caption, exe):
        with tempfile.TemporaryDirectory() as folder:
            proc = winrun.start(exe, args, folder, display=self.display,
                                debug="trace+msgbox,+relay")
            try:
                window = self.find_window(caption, proc)
                subprocess.run(["xdotool", "key", "--window", window, "Return"],
                               env=dict(os.environ, DISPLAY=self.display), check=True,
                               stderr=subprocess.DEVNULL)
                rc, shown, trace = winrun.finish(proc, timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            # The dialog really came up with this text: wine traces it as it fills it.
            drawn = [winrun.unescape(m) for m in
                     re.findall(rb'trace:msgbox:MSGBOX_OnInit ' + winrun._STRING, trace)]
            return rc, shown, drawn, folder

    def test_boxes(self):
        folder_pattern = r"Z:\\.*\\"
        cases = [
            # name, exe name, args, caption, text (a pattern), icon, exit status
            ("information message", "flashtool.exe", [], "flashtool",
             "Tool für Flash-Anwendungen\rflashtool \\d{4}\r[^\r]+", 0, 0),
            ("error box with the full stop, title from the exe name", "MeinSpiel.v2.exe",
             ["hs_eintrag", "hs.txt", "Anna", "12a"], "Meinspiel",
             re.escape("'12a' ist kein gültiger Integerwert."), winrun.MB_ICONERROR, 1),
            ("missing settings file", "flashtool.exe", ["config", "nix.txt", "a", "1"],
             "flashtool", "file not found " + folder_pattern + "nix\\.txt", 0, 1),
        ]
        for name, exe_name, args, caption, text, icon, status in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as exe_folder:
                exe = os.path.join(exe_folder, exe_name)
                shutil.copy(EXE, exe)
                rc, shown, drawn, _ = self.show_and_close(args, caption, exe)
                self.assertEqual(len(shown), 1, shown)
                shown_text, shown_caption, style = shown[0]
                self.assertRegex(shown_text, "^" + text + "$")
                self.assertEqual(drawn, [shown_text])
                self.assertEqual(shown_caption, caption)
                self.assertEqual(style & 0x0F, 0)  # MB_OK: one button
                self.assertEqual(style & winrun.MB_ICONMASK, icon)
                self.assertEqual(style & winrun.BOX_STYLE, winrun.BOX_STYLE)
                self.assertEqual(rc, status)

    def test_config_box_holds_no_lock(self):
        """While the "file not found" box waits for the user, other runs on the file
        go on."""
        with tempfile.TemporaryDirectory() as folder:
            proc = winrun.start(EXE, ["config", "nix.txt", "a", "1"], folder,
                                display=self.display)
            try:
                window = self.find_window("flashtool", proc)
                other = winrun.start(EXE, ["hs_reset", "nix.txt"], folder, display=self.display)
                rc_other, shown_other, _ = winrun.finish(other)
                subprocess.run(["xdotool", "key", "--window", window, "Return"],
                               env=dict(os.environ, DISPLAY=self.display), check=True,
                               stderr=subprocess.DEVNULL)
                rc, shown, _ = winrun.finish(proc)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.assertEqual((rc_other, shown_other), (0, []))
            self.assertEqual((rc, len(shown)), (1, 1))


class WorkDir(unittest.TestCase):
    def test_root_of_a_drive_keeps_its_single_backslash(self):
        rc, shown, _ = winrun.run(EXE, ["config", "flashtool-no-such-file.txt", "a", "1"], "/")
        self.assertEqual((rc, [s[0] for s in shown]),
                         (1, ["file not found Z:\\flashtool-no-such-file.txt"]))


class Names(unittest.TestCase):
    """Folder and file names that the ANSI code page cannot hold (the prefix runs
    with German settings, code page 1252)."""

    def setUp(self):
        self.base = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.base)

    def folder(self, name):
        path = os.path.join(self.base, name)
        os.mkdir(path)
        return path

    def test_any_working_folder(self):
        for name in ["Łukasz", "日本", "Şükrü"]:
            with self.subTest(name):
                folder = self.folder(name)
                runs = [["hs_reset", "hs.txt"], ["hs_eintrag", "hs.txt", "Anna", "5"],
                        ["hs2_eintrag", "hs2.txt", "Bert", "7", "30"],
                        ["config", "hs.txt", "n2", "Carl"]]
                for args in runs:
                    self.assertEqual(winrun.run(EXE, args, folder)[:2], (0, []), args)
                with open(os.path.join(folder, "hs.txt"), "rb") as fh:
                    content = fh.read()
                self.assertTrue(content.startswith(list_with(b"Anna")), content)
                self.assertIn(b"&n2=Carl&", content)
                with open(os.path.join(folder, "hs2.txt"), "rb") as fh:
                    self.assertIn(b"=Bert&", fh.read())
                self.assertEqual(sorted(os.listdir(folder)), ["hs.txt", "hs2.txt"])
                rc, shown, _ = winrun.run(EXE, ["config", "nix.txt", "a", "1"], folder)
                self.assertEqual((rc, [s[0] for s in shown]),
                                 (1, ["file not found " + winrun.windows_path(folder)
                                      + "\\nix.txt"]))

    def test_any_file_name(self):
        folder = self.folder("plain")
        # The longest name a list may have, in a path past 260 characters.
        for name in ["Łódź.txt", "日本.txt", "Jörg.txt", "l" * 251 + ".txt"]:
            with self.subTest(name):
                self.assertEqual(winrun.run(EXE, ["hs_reset", name], folder, wide=True)[:2],
                                 (0, []))
                self.assertEqual(
                    winrun.run(EXE, ["hs_eintrag", name, "Anna", "5"], folder, wide=True)[:2],
                    (0, []))
                self.assertIn(name, os.listdir(folder))
                with open(os.path.join(folder, name), "rb") as fh:
                    self.assertTrue(fh.read().startswith(list_with(b"Anna")))

    def test_names_stay_ansi_bytes(self):
        """Only the file name is taken as Unicode: names, points and values are the
        code page bytes that lists and movies hold, also from a Unicode caller."""
        folder = self.folder("plain")
        self.assertEqual(
            winrun.run(EXE, ["hs_eintrag", "hs.txt", "Jörg Ü", "5"], folder, wide=True)[:2],
            (0, []))
        with open(os.path.join(folder, "hs.txt"), "rb") as fh:
            self.assertTrue(fh.read().startswith(list_with("Jörg Ü".encode("cp1252"))))

    def test_file_is_always_inside_the_working_folder(self):
        folder = self.folder("plain")
        self.assertEqual(winrun.run(EXE, ["hs_reset", "\\hs.txt"], folder)[:2], (0, []))
        self.assertEqual(os.listdir(folder), ["hs.txt"])

    def test_no_drive_or_stream_in_the_file_name(self):
        folder = self.folder("plain")
        for name in ["hs.txt:stream", "hs.txt::$DATA", "C:hs.txt", "Z:\\hs.txt"]:
            with self.subTest(name):
                rc, shown, _ = winrun.run(EXE, ["hs_reset", name], folder)
                self.assertEqual((rc, [s[0] for s in shown]), (1, ["E/A-Fehler 123."]))
                self.assertEqual(os.listdir(folder), [])


def list_with(name):
    return b"&n1=" + name + b"&p1=5&d1="


class Sharing(unittest.TestCase):
    """A list file in use by another program is never half-replaced: the run either
    waits its turn or fails with error 32 and leaves the list as it was."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.list = os.path.join(self.folder, "hs.txt")
        with open(self.list, "wb") as fh:
            fh.write(b"")
        winrun.run(EXE, ["hs_reset", "hs.txt"], self.folder)
        with open(self.list, "rb") as fh:
            self.before = fh.read()
        self.assertTrue(self.before.startswith(FRESH_START))

    def hold(self, path, mode, kind="hold", milliseconds=120000):
        """Another program holds `path` open until the test calls release() on what
        this returns (or, as a scanner, tries to open it for `milliseconds`); returns
        once it does. Modes as tests/winhelper.c describes them."""
        ready = tempfile.mktemp(prefix="flashtool-ready-")
        holder = subprocess.Popen(
            [winrun.WINE, winrun.HELPER, kind, path, mode, str(milliseconds), ready],
            env=winrun.environment(debug="-all"))

        def release():
            if os.path.exists(ready):
                os.unlink(ready)
            holder.wait()

        holder.release = release
        self.addCleanup(release)
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            self.assertIsNone(holder.poll(), "the holder could not open the file")
            self.assertLess(time.monotonic(), deadline, "the holder did not start")
            time.sleep(0.05)
        if kind == "scan":
            os.unlink(ready)
        return holder

    def enter(self, name):
        return winrun.run(EXE, ["hs_eintrag", "hs.txt", name, "5"], self.folder)

    def assert_files(self, content):
        self.assertEqual(os.listdir(self.folder), ["hs.txt"])  # no temporary or lock file
        with open(self.list, "rb") as fh:
            self.assertEqual(fh.read(), content)

    # Every way of holding the list that keeps a run from reading or rewriting it.
    HOLDERS = [
        ("a reader", "read"),
        ("a writer", "write"),
        ("a writer letting others read and write", "w/rw"),
        ("a holder with delete access", "d/rw"),
    ]

    def test_held_files_give_error_32_after_the_wait_and_leave_the_list(self):
        """Held for as long as the run takes: released only once it has ended."""
        cases = [(name, "hs.txt", mode) for name, mode in self.HOLDERS]
        cases.append(("another run holds the lock", "hs.txt.flashtool-lock", "lock"))
        for name, held, mode in cases:
            with self.subTest(name):
                holder = self.hold(os.path.join(self.folder, held), mode)
                start = time.monotonic()
                rc, shown, _ = self.enter("Anna")
                waited = time.monotonic() - start
                self.assertIsNone(holder.poll())
                holder.release()
                self.assertEqual((rc, shown), (1, [("E/A-Fehler 32.", "flashtool",
                                                    winrun.BOX_STYLE | winrun.MB_ICONERROR)]))
                self.assertGreater(waited, WAIT - 0.1)
                self.assert_files(self.before)

    def test_a_short_hold_is_waited_for(self):
        """The holder lets go once the run has found the list held: the run, waiting,
        then saves."""
        for name, mode in self.HOLDERS:
            with self.subTest(name):
                holder = self.hold(self.list, mode)
                proc = winrun.start(EXE, ["hs_eintrag", "hs.txt", name.split()[1], "5"],
                                    self.folder, debug="+relay,warn+file")
                self.assertTrue(winrun.seen_waiting(proc, "hs.txt"), "the run did not wait")
                holder.release()
                self.assertEqual(winrun.finish(proc)[:2], (0, []))
                with open(self.list, "rb") as fh:
                    self.assertIn(b"=" + name.split()[1].encode() + b"&", fh.read())

    def test_a_reader_letting_others_write_holds_no_save_up(self):
        """The list is rewritten in place, which a reader that shares writing allows:
        the save ends while the reader still holds the list, which a wait for it would
        have ended in error 32."""
        holder = self.hold(self.list, "r/rwd")
        self.assertEqual(self.enter("Anna")[:2], (0, []))
        self.assertIsNone(holder.poll())
        holder.release()
        self.assertEqual(os.listdir(self.folder), ["hs.txt"])
        with open(self.list, "rb") as fh:
            self.assertTrue(fh.read().startswith(list_with(b"Anna")))

    def test_a_scanner_at_the_journal_leaves_nothing_behind(self):
        """A scanner tries to open the copy of the old list that a save makes beside it;
        the save goes through and in the end nothing but the list is left."""
        for share in ["r", "rwd"]:
            with self.subTest(share=share):
                scanner = self.hold(winrun.journal_of(self.list), share, kind="scan",
                                    milliseconds=waits(0.5))
                self.assertEqual(self.enter("Anna")[:2], (0, []))
                scanner.wait()
                self.assertEqual(os.listdir(self.folder), ["hs.txt"])

    def test_stale_temporary_files_are_no_obstacle(self):
        for attributes in ["1", "6", "7"]:  # read-only; hidden and system; all three
            with self.subTest(attributes=attributes):
                stale = self.list + ".flashtool-tmp"
                with open(stale, "wb") as fh:
                    fh.write(b"left by a run that was killed")
                subprocess.run([winrun.WINE, winrun.HELPER, "attrib", stale, attributes],
                               env=winrun.environment(debug="-all"), check=True)
                self.assertEqual(self.enter("Anna")[:2], (0, []))
                self.assertEqual(os.listdir(self.folder), ["hs.txt"])

    def rules(self):
        return subprocess.run([winrun.WINE, winrun.HELPER, "rules", self.list],
                              env=winrun.environment(debug="-all"), check=True,
                              stdout=subprocess.PIPE).stdout

    def test_a_save_keeps_the_lists_access_rules(self):
        """The saved list keeps its own access rules (wine makes them from the file's
        mode), not those of a new file: a list others may not read stays so."""
        for mode in [0o600, 0o644]:
            with self.subTest(mode=oct(mode)):
                os.chmod(self.list, mode)
                before = self.rules()
                self.assertEqual(self.enter("Anna")[:2], (0, []))
                self.assertEqual(self.rules(), before)

    def test_runs_at_the_same_time_lose_no_entry(self):
        names = [b"Run%d" % i for i in range(4)]
        procs = [winrun.start(EXE, ["hs_eintrag", "hs.txt", n, "5"], self.folder) for n in names]
        results = [winrun.finish(p) for p in procs]
        self.assertEqual([(rc, shown) for rc, shown, _ in results], [(0, [])] * len(names))
        with open(self.list, "rb") as fh:
            content = fh.read()
        for n in names:
            self.assertIn(b"=" + n + b"&p", content)
        self.assertEqual(os.listdir(self.folder), ["hs.txt"])

    def test_spellings_of_one_new_list_at_once_make_one_list(self):
        """Runs entering into one new list at once, by names in other capitals: one
        creates it and the others build on it, none fails (error 183 was seen)."""
        spellings = ["Race.txt", "RACE.txt", "race.txt", "rACE.txt"]
        for attempt in range(3):
            with self.subTest(attempt=attempt), tempfile.TemporaryDirectory() as folder:
                procs = [winrun.start(EXE, ["hs_eintrag", name, "Run%d" % i, "5"], folder)
                         for i, name in enumerate(spellings)]
                results = [winrun.finish(p)[:2] for p in procs]
                self.assertEqual(results, [(0, [])] * len(spellings))
                made = os.listdir(folder)
                self.assertEqual(len(made), 1, made)
                self.assertIn(made[0], spellings)
                with open(os.path.join(folder, made[0]), "rb") as fh:
                    content = fh.read()
                for i in range(len(spellings)):
                    self.assertIn(b"=Run%d&p" % i, content)

    def test_read_only_list_is_refused_at_once(self):
        """At once: timed against runs that fail waiting for nothing (a broken
        number), in turn with them in the same test."""
        os.chmod(self.list, 0o444)
        results = []

        def refused():
            rc, shown, _ = self.enter("Anna")
            results.append((rc, tuple(s[0] for s in shown)))

        def broken():
            self.assertEqual(winrun.run(EXE, ["hs_eintrag", "hs.txt", "Anna", "12a"],
                                        self.folder)[0], 1)

        quick, times = winrun.at_once(refused, broken, WAIT)
        self.assertEqual(set(results), {(1, ("Dateizugriff verweigert.",))})
        self.assertTrue(quick, times)
        self.assert_files(self.before)


def main():
    global EXE
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    args, rest = parser.parse_known_args()
    EXE = os.path.abspath(args.exe)
    winrun.prepare()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
