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

import winrun

EXE = None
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
                self.assertEqual(rc, status)


class WorkDir(unittest.TestCase):
    def test_root_of_a_drive_keeps_its_single_backslash(self):
        rc, shown, _ = winrun.run(EXE, ["config", "flashtool-no-such-file.txt", "a", "1"], "/")
        self.assertEqual((rc, [s[0] for s in shown]),
                         (1, ["file not found Z:\\flashtool-no-such-file.txt"]))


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

    def hold(self, path, mode, milliseconds):
        """Another program holds `path` open; returns once it does."""
        ready = tempfile.mktemp(prefix="flashtool-ready-")
        holder = subprocess.Popen(
            [winrun.WINE, winrun.HELPER, "hold", path, mode, str(milliseconds), ready],
            env=winrun.environment(debug="-all"))
        self.addCleanup(holder.wait)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            self.assertIsNone(holder.poll(), "the holder could not open the file")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        os.unlink(ready)
        return holder

    def enter(self, name):
        return winrun.run(EXE, ["hs_eintrag", "hs.txt", name, "5"], self.folder)

    def assert_files(self, content):
        self.assertEqual(os.listdir(self.folder), ["hs.txt"])  # no temporary or lock file
        with open(self.list, "rb") as fh:
            self.assertEqual(fh.read(), content)

    def test_held_files_give_error_32_and_leave_the_list(self):
        cases = [
            ("a writer holds the list", "hs.txt", "write", 3000),
            ("a reader holds the list longer than the run waits", "hs.txt", "read", 5000),
            ("another run holds the lock", "hs.txt.flashtool-lock", "lock", 5000),
        ]
        for name, held, mode, milliseconds in cases:
            with self.subTest(name):
                holder = self.hold(os.path.join(self.folder, held), mode, milliseconds)
                rc, shown, _ = self.enter("Anna")
                self.assertEqual((rc, shown),
                                 (1, [("E/A-Fehler 32.", "flashtool", 0x12010)]))
                holder.wait()
                self.assert_files(self.before)

    def test_a_short_read_is_waited_for(self):
        self.hold(self.list, "read", 500)
        rc, shown, _ = self.enter("Anna")
        self.assertEqual((rc, shown), (0, []))
        with open(self.list, "rb") as fh:
            self.assertTrue(fh.read().startswith(list_with(b"Anna")))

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

    def test_read_only_list_is_refused(self):
        os.chmod(self.list, 0o444)
        rc, shown, _ = self.enter("Anna")
        self.assertEqual((rc, [s[0] for s in shown]), (1, ["Dateizugriff verweigert."]))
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
