#!/usr/bin/env python3
"""flashtool-host.exe under wine: the commands and files through the host with the
Ruffle beside it and its stop on Ctrl+C, --open, clients at once on one list while flashtool.exe enters scores into
the same list (nothing may be lost), the start-up errors, and a player's start with
no folder or a folder dropped onto it. Prints the host's
throughput under wine, as information.

    python3 tests/winhost.py --host build/win64/flashtool-host.exe --exe build/win64/flashtool.exe

The host is started from a POSIX path, which wine names on its drive Z:. What the
POSIX host's own tests check of symlinks, FIFOs and signals has no counterpart here.
"""

import argparse
import datetime
import http.client
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import host  # noqa: E402
import model  # noqa: E402
import winrun  # noqa: E402

# The date as the host writes it under the German regional settings of the prefix.
TODAY = winrun.date_text(datetime.date.today()).encode()
CLIENTS = 6
ENTRIES = 6
CLI_ENTRIES = 8


def entries(content):
    """The (name, points) of every filled place of a list."""
    return {(m.group(2), int(m.group(3)))
            for m in re.finditer(rb"&n(\d+)=([^&\r]*)&p\1=(-?\d+)", content) if m.group(2)}


class WindowsHost(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        # A name the ANSI code page cannot hold.
        self.folder = os.path.join(self.tmp.name, "Spiel 日本")
        os.mkdir(self.folder)

    def tearDown(self):
        self.tmp.cleanup()

    def test_commands_and_files_with_the_ruffle_beside_it(self):
        blackbox.populate(self.folder, {"m.swf": b"FWS", "a b.swf": b"FWS"})
        with host.Host(self.folder) as h:
            ruffle = os.path.join(os.path.dirname(host.HOST_EXE), "ruffle", "ruffle.js")
            with open(ruffle, "rb") as f:
                self.assertEqual(h.request("GET", "/ruffle/ruffle.js"),
                                 (200, "text/javascript", f.read()))
            self.assertEqual(h.request("GET", "/m.swf"),
                             (200, "application/x-shockwave-flash", b"FWS"))
            page = h.request("GET", "/")[2]
            self.assertIn(b'href="/?movie=a%20b.swf"', page)
            self.assertIn(b'<script src="/ruffle/ruffle.js">', page)
            self.assertEqual(h.command({"command": "hs_reset", "file": "hs.txt"})[2],
                             model.fresh_list(False))
            answer = h.command({"command": "hs_eintrag", "file": "hs.txt", "name": "Zoé & Tom",
                                "points": "4242"})
            self.assertEqual(answer, (200, "text/plain", model.enter(
                model.fresh_list(False), False, "Zoé & Tom".encode(), b"4242", None,
                TODAY).content))
            self.assertEqual(host.read(self.folder, "hs.txt"), answer[2])
            self.assertEqual(h.request("GET", "/hs.txt")[2], answer[2])
            for name in ("../x.txt", "sub\\..\\..\\x.txt", "C:\\x.txt", "x.txt:s.txt", "m.swf"):
                with self.subTest(name):
                    self.assertEqual(h.command({"command": "hs_reset", "file": name})[2],
                                     host.failure(5, host.BOX))
            self.assertEqual(h.command({"command": "hs_reset", "file": "hs.txt"},
                                       {"Origin": "http://evil.example"})[0], 403)
            self.assertEqual(sorted(os.listdir(self.tmp.name)), ["Spiel 日本"])
            # Ctrl+C (wine passes SIGINT on as one) stops the host.
            self.assertIn(b"Ctrl+C", h.proc.stdout.readline())
            rc, log = h.stop(signal.SIGINT)
            self.assertEqual((rc, log.splitlines()[-1]), (0, b"flashtool-host: stopped"))

    def test_clients_and_the_program_on_one_list_lose_nothing(self):
        blackbox.populate(self.folder, {"hs.txt": model.fresh_list(False)})
        retries = []

        with host.Host(self.folder) as h:
            def client(c):
                for i in range(ENTRIES):
                    fields = {"command": "hs_eintrag", "file": "hs.txt", "name": "c%d" % c,
                              "points": str(1000 + c * ENTRIES + i)}
                    while True:
                        answer = h.command(fields)[2]
                        if not answer.startswith(b"&ok=0&error=32&"):
                            break
                        retries.append(c)  # the bounded lock wait: sent again
                    self.assertTrue(answer.endswith(b"&ok=1\r\n"), answer[-60:])

            def program():
                for i in range(CLI_ENTRIES):
                    while True:
                        rc, _, err = blackbox.run(["hs_eintrag", "hs.txt", "cli", str(i + 1)],
                                                  self.folder)
                        if rc == 0:
                            break
                        self.assertIn(b"32", err, "exit status %r, no box seen" % rc)
                        retries.append("cli")

            start = time.monotonic()
            threads = [threading.Thread(target=client, args=(c,)) for c in range(CLIENTS)]
            threads.append(threading.Thread(target=program))
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - start
        want = {(b"c%d" % c, 1000 + c * ENTRIES + i) for c in range(CLIENTS) for i in range(ENTRIES)}
        want |= {(b"cli", i + 1) for i in range(CLI_ENTRIES)}
        self.assertEqual(entries(host.read(self.folder, "hs.txt")), want)
        print("\nwinhost: %d entries through the host and %d by flashtool.exe on one list in "
              "%.1f s, %d sent again after error 32" % (CLIENTS * ENTRIES, CLI_ENTRIES, elapsed,
                                                        len(retries)), file=sys.stderr)

    def test_throughput_on_distinct_lists(self):
        count = 40
        with host.Host(self.folder) as h:
            h.command({"command": "hs_reset", "file": "warm.txt"})
            start = time.monotonic()

            def client(c):
                for i in range(count // 4):
                    h.command({"command": "hs_eintrag", "file": "l%d.txt" % c, "name": "n",
                               "points": str(i)})
            threads = [threading.Thread(target=client, args=(c,)) for c in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - start
        for c in range(4):
            self.assertEqual(len(entries(host.read(self.folder, "l%d.txt" % c))), count // 4)
        print("\nwinhost: %d entries on 4 lists by 4 clients in %.2f s: %.0f entries/s under "
              "wine (information)" % (count, elapsed, count / elapsed), file=sys.stderr)

    def test_open_hands_the_start_page_to_the_browser(self):
        # The shell hands an address to wine's browser, which hands it to xdg-open.
        opener = os.path.join(self.tmp.name, "xdg-open")
        with open(opener, "w") as f:
            # Written beside its name and renamed: once there, it is whole.
            f.write('#!/bin/sh\nprintf %%s "$1" > "%s/opening" && mv "%s/opening" "%s/opened"\n'
                    % (self.tmp.name, self.tmp.name, self.tmp.name))
        os.chmod(opener, 0o755)
        env = {"PATH": self.tmp.name + os.pathsep + os.environ["PATH"]}
        with host.Host(self.folder, "--open", env=env) as h:
            opened = os.path.join(self.tmp.name, "opened")
            deadline = time.monotonic() + 30
            while not os.path.exists(opened):
                self.assertLess(time.monotonic(), deadline, "the browser was not started")
                time.sleep(0.1)
            with open(opened, "rb") as f:
                self.assertEqual(f.read(), b"%s/" % h.origin.encode())

    def test_start_up(self):
        run = [*host.RUNNER, host.HOST_EXE]
        env = {**os.environ, **host.RUN_ENV}
        out = subprocess.run(run + ["--version"], capture_output=True, env=env, timeout=60)
        self.assertEqual((out.returncode, out.stdout.replace(b"\r\n", b"\n").strip()),
                         (0, b"flashtool-host " + VERSION.encode()))
        out = subprocess.run(run + ["--ruffle", self.folder, self.folder], capture_output=True,
                             env=env, timeout=60)
        self.assertEqual(out.returncode, 2)
        self.assertIn(b"no ruffle.js there", out.stderr)
        with host.Host(self.folder) as first:
            out = subprocess.run(run + ["--listen", "127.0.0.1:%d" % first.port, self.folder],
                                 capture_output=True, env=env, timeout=60)
            self.assertEqual(out.returncode, 1)
            prefix = b"flashtool-host: cannot listen on 127.0.0.1:%d: " % first.port
            self.assertTrue(out.stderr.startswith(prefix), out.stderr)
            # In the system's own words, not the runtime's "Unknown error (10048)".
            reason = out.stderr[len(prefix):].strip()
            self.assertTrue(reason and b"Unknown error" not in reason and b"10048" not in reason,
                            reason)
        # Without Ruffle beside it the host still serves, and says so.
        alone = os.path.join(self.tmp.name, "alone.exe")
        shutil.copy(host.HOST_EXE, alone)
        with host.Host(self.folder, exe=alone) as h:
            self.assertEqual(h.request("GET", "/ruffle/ruffle.js")[0], 404)


class PlayersStart(unittest.TestCase):
    """flashtool-host.exe as a player starts it: a double click (no argument) serves the
    folder it is in, a folder dropped onto it (that folder alone) serves that one, and
    either opens the start page in the browser. Both take the default port 8080."""

    def setUp(self):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", 8080))
            except OSError:
                self.skipTest("port 8080 is in use")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        # The unzipped package: the host, and a movie copied in beside it.
        self.package = os.path.join(self.tmp.name, "flashtool")
        os.mkdir(self.package)
        self.exe = os.path.join(self.package, "flashtool-host.exe")
        shutil.copy(host.HOST_EXE, self.exe)
        blackbox.populate(self.package, {"eigenes.swf": b"FWS own"})
        self.game = os.path.join(self.tmp.name, "Mein Spiel")
        os.mkdir(self.game)
        blackbox.populate(self.game, {"spiel.swf": b"FWS game"})

    def serve(self, *args):
        """Starts the host with `args` as a player would: (the folder it says it serves,
        the address the browser was given, the status of GET /eigenes.swf and of GET
        /spiel.swf)."""
        opened = os.path.join(self.tmp.name, "opened")
        opener = os.path.join(self.tmp.name, "xdg-open")
        with open(opener, "w") as f:
            # Written beside its name and renamed: once there, it is whole.
            f.write('#!/bin/sh\nprintf %%s "$1" > "%s.part" && mv "%s.part" "%s"\n'
                    % (opened, opened, opened))
        os.chmod(opener, 0o755)
        env = {**os.environ, **host.RUN_ENV,
               "PATH": self.tmp.name + os.pathsep + os.environ["PATH"]}
        proc = subprocess.Popen([*host.RUNNER, self.exe, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        try:
            first = proc.stdout.readline().decode().strip()
            found = re.fullmatch(r"flashtool-host: serving (.*) on http://127\.0\.0\.1:8080/",
                                 first)
            self.assertTrue(found, (first, proc.stderr.read() if proc.poll() is not None
                                    else b""))
            deadline = time.monotonic() + 30
            while not os.path.exists(opened):
                self.assertLess(time.monotonic(), deadline, "the browser was not started")
                time.sleep(0.1)
            with open(opened) as f:
                url = f.read()
            statuses = []
            for path in ("/eigenes.swf", "/spiel.swf"):
                conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
                conn.request("GET", path)
                statuses.append(conn.getresponse().status)
                conn.close()
            return found.group(1), url, statuses
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
            proc.stdout.close()
            proc.stderr.close()

    def test_a_double_click_serves_the_folder_it_is_in(self):
        shown, url, statuses = self.serve()
        self.assertEqual(shown.rsplit("\\", 1)[-1], "flashtool")
        self.assertEqual((url, statuses), ("http://127.0.0.1:8080/", [200, 404]))

    def test_a_folder_dropped_onto_it_is_served(self):
        shown, url, statuses = self.serve(self.game)
        self.assertEqual(shown.rsplit("\\", 1)[-1], "Mein Spiel")
        self.assertEqual((url, statuses), ("http://127.0.0.1:8080/", [404, 200]))

class OwnWindow(unittest.TestCase):
    def test_a_failed_start_in_a_window_of_its_own_waits_for_enter(self):
        # A terminal gives the program a console of its own under wine, as Explorer
        # does on Windows; a command prompt's console, shared, closes nothing.
        with socket.socket() as busy, tempfile.TemporaryDirectory() as folder:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            master, slave = pty.openpty()
            proc = subprocess.Popen(
                [*host.RUNNER, host.HOST_EXE, "--listen", "127.0.0.1:%d" % busy.getsockname()[1],
                 folder], stdin=slave, stdout=slave, stderr=slave,
                env={**os.environ, **host.RUN_ENV})
            os.close(slave)
            try:
                raw = b""
                deadline = time.monotonic() + 60

                def seen_after(start, text):
                    """Reads the window until `text` shows after its first `start` bytes;
                    the window's text so far, without the console's escapes (which draw
                    each blank as a cursor move) and without blanks."""
                    nonlocal raw
                    while True:
                        seen = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\s", b"", raw[start:])
                        if text in seen:
                            return seen
                        self.assertLess(time.monotonic(), deadline, seen)
                        if select.select([master], [], [], 1)[0]:
                            try:
                                raw += os.read(master, 4096)
                            except OSError:  # the window closed: the host ended
                                self.fail("the window closed before %r: %r" % (text, seen))

                self.assertIn(b"cannotlistenon127.0.0.1", seen_after(0, b"PressEnter"))
                # The console takes the terminal out of line mode once the host reads
                # from it; a key typed before would be read in the terminal's own way.
                while termios.tcgetattr(master)[3] & termios.ICANON:
                    self.assertLess(time.monotonic(), deadline, "the host never reads")
                    self.assertIsNone(proc.poll())
                    if select.select([master], [], [], 0.01)[0]:
                        raw += os.read(master, 4096)
                # Still open and reading: another key shows in the window and closes
                # nothing.
                shown = len(raw)
                os.write(master, b"q")
                seen_after(shown, b"q")
                self.assertIsNone(proc.poll())
                os.write(master, b"\r")
                self.assertEqual(proc.wait(timeout=30), 1)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                os.close(master)


VERSION = None


def main():
    global VERSION
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--version", required=True)
    args, rest = parser.parse_known_args()
    VERSION = args.version
    host.HOST_EXE, host.CLI_EXE = os.path.abspath(args.host), os.path.abspath(args.exe)
    blackbox.EXE = host.CLI_EXE
    blackbox.ON_WINDOWS = True
    blackbox.TODAY = TODAY
    winrun.prepare()
    host.RUNNER = [winrun.WINE]
    host.RUN_ENV = {k: v for k, v in winrun.environment(debug="-all").items()
                    if k in ("WINEPREFIX", "WINEDEBUG", "LC_ALL")}
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
