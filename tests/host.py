#!/usr/bin/env python3
"""Black-box tests of flashtool-host: start it on a scratch folder, talk HTTP to it
and compare its answers and the files it leaves with what the tables expect (the
lists through the model in tests/model.py).

    python3 tests/host.py --host build/native/flashtool-host --exe build/native/flashtool
"""

import argparse
import datetime
import http.client
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import model  # noqa: E402

HOST_EXE = None
CLI_EXE = None
FAULTS = None  # the fault-injection library (tests/fault_preload.cpp), where built
# What the host is started through, and with which environment (tests/winhost.py
# runs the Windows host under wine).
RUNNER = []
RUN_ENV = {}
TODAY = datetime.date.today().isoformat().encode()
BOX = "Dateizugriff verweigert."


class Host:
    """A running flashtool-host serving `folder`, on a free loopback port."""

    def __init__(self, folder, *extra, env=None, exe=None, wrap=()):
        self.folder = folder
        env = {**os.environ, "LC_ALL": "C", **RUN_ENV, **(env or {})}
        self.proc = subprocess.Popen([*wrap, *RUNNER, exe or HOST_EXE, "--listen", "127.0.0.1:0",
                                      *extra, folder],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline().decode()
        found = re.search(r"on http://127\.0\.0\.1:(\d+)/$", line.strip())
        if not found:
            self.proc.kill()
            raise RuntimeError("flashtool-host did not start: %r %r"
                               % (line, self.proc.stderr.read()))
        self.port = int(found.group(1))
        self.origin = "http://127.0.0.1:%d" % self.port
        # The log is read as it comes, so that a long run never fills the pipe.
        self.log = []
        self.reader = threading.Thread(target=lambda: self.log.extend(self.proc.stderr))
        self.reader.start()

    def request(self, method, path, body=None, headers=None, timeout=30):
        """(status, content type, body) of one request on a new connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = headers or {}
            conn.putrequest(method, path, skip_host="Host" in headers,
                            skip_accept_encoding=True)
            for key, value in (headers or {}).items():
                conn.putheader(key, value)
            if body is not None:
                conn.putheader("Content-Type", "application/x-www-form-urlencoded")
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            res = conn.getresponse()
            return res.status, res.getheader("Content-Type"), res.read()
        finally:
            conn.close()

    def command(self, fields, headers=None):
        """POST /flashtool with `fields` (pairs or a dict; bytes are sent as given)."""
        items = fields.items() if isinstance(fields, dict) else fields
        body = b"&".join(urllib.parse.quote_from_bytes(_bytes(k)).encode() + b"="
                         + urllib.parse.quote_from_bytes(_bytes(v)).encode() for k, v in items)
        return self.request("POST", "/flashtool", body, headers)

    def stop(self, sig=signal.SIGTERM):
        """Stops the host with `sig`: (exit status, standard error)."""
        self.proc.send_signal(sig)
        self.proc.wait(timeout=30)
        self.reader.join()
        return self.proc.returncode, b"".join(self.log)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join()
        self.proc.stdout.close()
        self.proc.stderr.close()


def with_descriptors(n):
    """A wrap for Host: the host starts with `n` file descriptors at most."""
    return ("sh", "-c", 'ulimit -n %d && exec "$@"' % n, "sh")


def timed(action):
    """(what action() returns, the seconds it took)."""
    start = time.monotonic()
    result = action()
    return result, time.monotonic() - start


def at_once(host):
    """The most an answer that comes at once may take on this machine now: twenty times
    the slowest of three ordinary requests measured just now. A machine that is slow all
    round moves the limit with it; an answer held up for seconds behind a lock or a slow
    client still goes beyond it."""
    return 0.1 + 20 * max(timed(lambda: host.request("GET", "/-"))[1] for _ in range(3))


def _bytes(value):
    return value if isinstance(value, bytes) else value.encode()


def failure(code, message):
    return b"&ok=0&error=%d&message=%s" % (code, urllib.parse.quote_from_bytes(
        message.encode() if isinstance(message, str) else message, safe="-_.~").encode())


def snapshot(folder):
    """blackbox.snapshot, with each symlink as the text it points to."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            key = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[key] = "-> " + os.readlink(path)
            elif stat.S_ISFIFO(os.lstat(path).st_mode):
                found[key] = "fifo"
            elif name in files:
                found[key] = read(folder, key)
    return found


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


LIST = model.format_list([(b"Anna", 1200, 0, TODAY), (b"Bo", 300, 0, TODAY)]
                         + [(b"", 0, 0, b"")] * 98, False)
LIST2 = model.format_list([(b"Anna", 10, 80, TODAY)] + [(b"", 0, 0, b"")] * 99, True)
SETTINGS = b"&music=1\r\n&volume=5"


class Fixture(unittest.TestCase):
    ruffle = False

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "site")
        os.mkdir(self.folder)
        extra = ()
        if self.ruffle:
            ruffle = os.path.join(self.tmp.name, "ruffle")
            os.mkdir(ruffle)
            with open(os.path.join(ruffle, "ruffle.js"), "wb") as f:
                f.write(b"// ruffle")
            extra = ("--ruffle", ruffle)
        self.host = Host(self.folder, *extra)

    def tearDown(self):
        self.host.__exit__()
        self.tmp.cleanup()


class Commands(Fixture):
    """Every command through the host: the answer is the file's new content, and the
    file holds exactly what the command line would have left."""

    def test_commands(self):
        enter_tom = model.enter(LIST, False, b"Tom & Jerry", b"250", None, TODAY).content
        cases = [
            # (name, files before, form, answer, file, content after)
            ("hs_reset", {"hs.txt": LIST}, {"command": "hs_reset", "file": "hs.txt"},
             model.fresh_list(False), "hs.txt", model.fresh_list(False)),
            ("hs_check creates", {}, {"command": "hs_check", "file": "hs.txt"},
             model.fresh_list(False), "hs.txt", model.fresh_list(False)),
            ("hs_check keeps", {"hs.txt": b"&mine=1"}, {"command": "hs_check", "file": "hs.txt"},
             b"&mine=1", "hs.txt", b"&mine=1"),
            ("hs_eintrag stores & as %26",
             {"hs.txt": LIST}, {"command": "hs_eintrag", "file": "hs.txt",
                                "name": "Tom & Jerry", "points": "250"},
             enter_tom, "hs.txt", enter_tom),
            ("hs_eintrag creates, bytes of the name as sent",
             {}, {"command": "hs_eintrag", "file": "sub\\hs.txt", "name": b"J\xc3\xbcrgen\r\n",
                  "points": "$FF"},
             model.enter(None, False, b"J\xc3\xbcrgen\r\n", b"$FF", None, TODAY).content,
             "sub/hs.txt", None),
            ("hs2_reset", {}, {"command": "hs2_reset", "file": "t.txt"},
             model.fresh_list(True), "t.txt", None),
            ("hs2_eintrag with time", {"t.txt": LIST2},
             {"command": "hs2_eintrag", "file": "t.txt", "name": "Dana", "points": "10",
              "time": "79"},
             model.enter(LIST2, True, b"Dana", b"10", b"79", TODAY).content, "t.txt", None),
            ("hs2_eintrag without time", {"t.txt": LIST2},
             {"command": "hs2_eintrag", "file": "t.txt", "name": "Emil", "points": "10"},
             model.enter(LIST2, True, b"Emil", b"10", b"0", TODAY).content, "t.txt", None),
            ("config", {"s.txt": SETTINGS},
             {"command": "config", "file": "s.txt", "key": "volume", "value": "8&9"},
             model.config(SETTINGS, b"volume", b"8&9"), "s.txt", None),
            ("config without value", {"s.txt": SETTINGS},
             {"command": "config", "file": "s.txt", "key": "music"},
             model.config(SETTINGS, b"music", b""), "s.txt", None),
            ("unknown fields are ignored", {"hs.txt": LIST},
             {"command": "hs_eintrag", "file": "hs.txt", "name": "Cy", "points": "1",
              "extra": "1"},
             model.enter(LIST, False, b"Cy", b"1", None, TODAY).content, "hs.txt", None),
        ]
        for name, before, form, answer, file, after in cases:
            with self.subTest(name):
                blackbox.populate(self.folder, {"sub": None, **before})
                status, ctype, body = self.host.command(form)
                self.assertEqual((status, ctype), (200, "text/plain"))
                self.assertEqual(body, answer)
                self.assertEqual(read(self.folder, file), answer if after is None else after)
                for f in os.listdir(self.folder):
                    if f != "sub":
                        os.remove(os.path.join(self.folder, f))

    def test_errors(self):
        """A command's error: the Windows error code and the box text; the file as it was."""
        cases = [
            ("not a number", {"hs.txt": LIST},
             {"command": "hs_eintrag", "file": "hs.txt", "name": "A", "points": "12a"},
             failure(0, "'12a' ist kein gültiger Integerwert.")),
            ("broken list", {"hs.txt": LIST.replace(b"&p2=300", b"&p2=x")},
             {"command": "hs_eintrag", "file": "hs.txt", "name": "A", "points": "1"},
             failure(0, "'x' ist kein gültiger Integerwert.")),
            ("folder missing", {}, {"command": "hs_reset", "file": "nodir/hs.txt"},
             failure(3, "Ungültiger Dateiname.")),
            ("config on a missing file", {},
             {"command": "config", "file": "s.txt", "key": "k", "value": "v"},
             failure(2, "file not found %s/s.txt" % os.path.realpath(self.folder))),
        ]
        for name, before, form, answer in cases:
            with self.subTest(name):
                blackbox.populate(self.folder, before)
                status, _, body = self.host.command(form)
                self.assertEqual((status, body), (200, answer))
                self.assertEqual(blackbox.snapshot(self.folder), before)
                for f in before:
                    os.remove(os.path.join(self.folder, f))

    def test_malformed_requests(self):
        """HTTP 400 and a one-line reason; nothing written."""
        cases = [
            ("POST", "/flashtool", b"command=hs_resett&file=hs.txt", b"unknown command word"),
            ("POST", "/flashtool", b"command=&file=hs.txt", b"unknown command word"),
            ("POST", "/flashtool", b"file=hs.txt", b"missing field: command"),
            ("POST", "/flashtool", b"command=hs_reset", b"missing field: file"),
            ("POST", "/flashtool", b"command=hs_eintrag&file=hs.txt&points=1",
             b"missing field: name"),
            ("POST", "/flashtool", b"command=hs2_eintrag&file=hs.txt&name=a",
             b"missing field: points"),
            ("POST", "/flashtool", b"command=config&file=s.txt&value=1", b"missing field: key"),
            ("GET", "/flashtool?command=hs_reset&file=hs.txt", None,
             b"wrong method: commands are sent with POST"),
            ("PUT", "/flashtool", b"command=hs_reset&file=hs.txt", b"wrong method"),
            ("DELETE", "/hs.txt", None, b"wrong method"),
            ("POST", "/hs.txt", b"command=hs_reset&file=hs.txt", b"wrong method"),
            ("POST", "/flashtool", b"command=hs_reset&file=hs.txt&name=" + b"x" * 65536,
             b"body too large"),
        ]
        for method, path, body, reason in cases:
            with self.subTest(method=method, path=path, body=body[:60] if body else None):
                status, ctype, answer = self.host.request(method, path, body)
                self.assertEqual((status, ctype, answer), (400, "text/plain", reason + b"\n"))
                self.assertEqual(os.listdir(self.folder), [])


    def test_answers_on_a_kept_alive_connection_come_without_delay(self):
        # An answer written in pieces must not wait for the client's delayed
        # acknowledgement (40 ms on Linux) before its last piece goes out. The command
        # reads and writes nothing, so the time is the network's.
        blackbox.populate(self.folder, {"hs.txt": model.fresh_list(False)})
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=10)
        body = b"command=hs_check&file=hs.txt"
        times = []
        try:
            for _ in range(20):
                start = time.monotonic()
                conn.request("POST", "/flashtool", body,
                             {"Content-Type": "application/x-www-form-urlencoded"})
                res = conn.getresponse()
                self.assertEqual((res.status, res.read()), (200, model.fresh_list(False)))
                times.append(time.monotonic() - start)
        finally:
            conn.close()
        # A new connection starts with quick acknowledgements, and connecting costs more
        # than reusing: kept alive, the same request must not be slower.
        fresh = [timed(lambda: self.host.request("POST", "/flashtool", body))[1]
                 for _ in range(20)]
        median = lambda values: sorted(values)[len(values) // 2]  # noqa: E731
        self.assertLess(median(times), 2 * median(fresh) + 0.01, (times, fresh))


class Files(Fixture):
    ruffle = True

    def test_content_types(self):
        files = {"m.swf": b"FWS\x0a", "hs.txt": LIST, "r.wasm": b"\0asm", "s.js": b"1;",
                 "p.html": b"<p>", "d.json": b"{}", "x.bin": b"\xff", "sub/deep.TXT": b"&a=1"}
        blackbox.populate(self.folder, files)
        types = {"m.swf": "application/x-shockwave-flash", "hs.txt": "text/plain",
                 "r.wasm": "application/wasm", "s.js": "text/javascript",
                 "p.html": "text/html; charset=utf-8", "d.json": "application/json",
                 "x.bin": "application/octet-stream", "sub/deep.TXT": "text/plain"}
        for name, ctype in types.items():
            with self.subTest(name):
                self.assertEqual(self.host.request("GET", "/" + name), (200, ctype, files[name]))
        self.assertEqual(self.host.request("GET", "/ruffle/ruffle.js"),
                         (200, "text/javascript", b"// ruffle"))
        # No listings: a folder is not a file.
        for path in ("/sub", "/sub/", "/ruffle/", "/missing.txt"):
            with self.subTest(path):
                self.assertEqual(self.host.request("GET", path)[0], 404)

    def test_start_page(self):
        blackbox.populate(self.folder, {"b game.swf": b"FWS", "a.swf": b"FWS", "hs.txt": LIST,
                                        "sub/c.swf": b"FWS"})
        status, ctype, page = self.host.request("GET", "/")
        self.assertEqual((status, ctype), (200, "text/html; charset=utf-8"))
        self.assertEqual(re.findall(rb'<a href="([^"]*)">([^<]*)</a>', page),
                         [(b"/?movie=a.swf", b"a.swf"), (b"/?movie=b%20game.swf", b"b game.swf")])
        self.assertIn(b'<script src="/ruffle/ruffle.js">', page)
        blackbox.populate(self.folder, {"index.html": b"<h1>mine</h1>"})
        self.assertEqual(self.host.request("GET", "/")[2], b"<h1>mine</h1>")

    def test_start_page_without_ruffle(self):
        # A copy of the program, away from the Ruffle a build or package has beside it.
        alone = os.path.join(self.tmp.name, "bin", os.path.basename(HOST_EXE))
        os.mkdir(os.path.dirname(alone))
        shutil.copy(HOST_EXE, alone)
        with Host(self.folder, exe=alone) as host:
            page = host.request("GET", "/")[2]
            self.assertIn(b"--ruffle DIR", page)
            self.assertNotIn(b"ruffle.js", page)
            self.assertEqual(host.request("GET", "/ruffle/ruffle.js")[0], 404)


class Safety(Fixture):
    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.tmp.name, "outside")
        os.mkdir(self.outside)
        blackbox.populate(self.outside, {"secret.txt": b"SECRET"})
        blackbox.populate(self.folder, {"index.html": b"<p>", "m.swf": b"FWS", "dir.txt": None,
                                        "sub/hs.txt": LIST})
        os.symlink(self.outside, os.path.join(self.folder, "out"))
        os.symlink(os.path.join(self.outside, "secret.txt"), os.path.join(self.folder, "s.txt"))
        os.symlink("index.html", os.path.join(self.folder, "page.txt"))
        os.symlink("nowhere.txt", os.path.join(self.folder, "dangling.txt"))
        os.symlink("page2.html", os.path.join(self.folder, "new_page.txt"))
        os.symlink("dangling.txt", os.path.join(self.folder, "chain.txt"))
        os.symlink("sub/hs.txt", os.path.join(self.folder, "inside.txt"))
        os.mkfifo(os.path.join(self.folder, "fifo.txt"))  # opening it would wait forever

    def test_file_must_be_a_txt_file_inside_the_folder(self):
        refused = [
            "../x.txt", "sub/../../x.txt", "..\\x.txt", "sub\\..\\..\\x.txt", "./x.txt",
            "sub//x.txt", "/tmp/x.txt", "\\x.txt", "C:\\x.txt", "C:x.txt", "x.txt:s.txt",
            "out/secret.txt", "out/new.txt", "s.txt", "dir.txt", "fifo.txt",
            "index.html", "m.swf", "x", ".txt", "x.txt\0.txt", "x.txt\0", "",
            "a" * 252 + ".txt",
            # A list by its own name alone: no link at the end, even one to a list.
            "page.txt", "new_page.txt", "chain.txt", "inside.txt", "dangling.txt",
        ]
        before = snapshot(self.folder), snapshot(self.outside)
        for file in refused:
            for command in ("hs_reset", "hs_eintrag", "config"):
                with self.subTest(file=file[:40], command=command):
                    answer = self.host.command({"command": command, "file": file, "name": "x",
                                                "points": "1", "key": "k", "value": "v"})
                    if file == "dir.txt" and command == "config":
                        # As on the command line: a folder is no settings file.
                        expected = failure(2, "file not found %s/dir.txt"
                                           % os.path.realpath(self.folder))
                    else:
                        expected = failure(5, BOX)
                    self.assertEqual(answer, (200, "text/plain", expected))
        # Names Windows cannot keep are refused on every system, as the web page does.
        for file in ("CON.txt", "sub/aux.TXT", "a?.txt", "sub./x.txt"):
            with self.subTest(file=file):
                answer = self.host.command({"command": "hs_reset", "file": file})
                self.assertEqual(answer[2][:20], b"&ok=0&error=123&mess")
        # The form decodes %2e%2e itself: it is "..".
        answer = self.host.request("POST", "/flashtool", b"command=hs_reset&file=%2e%2e/x.txt")
        self.assertEqual(answer[2], failure(5, BOX))
        self.assertEqual((snapshot(self.folder), snapshot(self.outside)), before)
        # At the limits: a name of 255 bytes, upper-case .TXT, a new list in a folder.
        for file in ("a" * 251 + ".txt", "X.TXT", "sub/new.txt"):
            with self.subTest(file=file[:40]):
                self.assertEqual(self.host.command({"command": "hs_reset", "file": file})[2],
                                 model.fresh_list(False))
        self.assertEqual(snapshot(self.outside), before[1])

    def test_get_serves_nothing_outside(self):
        for path in ("/../outside/secret.txt", "/%2e%2e/outside/secret.txt",
                     "/..%2foutside%2fsecret.txt", "/..%5coutside%5csecret.txt",
                     "/sub/..%5c..%5coutside%5csecret.txt", "/out/secret.txt", "/s.txt",
                     "/" + "%2e%2e/" * 8 + "etc/passwd", "/sub/%00", "/C:%5cx", "//etc/passwd",
                     "/fifo.txt"):
            with self.subTest(path):
                status, _, body = self.host.request("GET", path)
                self.assertIn(status, (400, 404))
                self.assertNotIn(b"SECRET", body)
                self.assertNotIn(b"root:", body)

    def test_cross_origin_posts_are_refused(self):
        own = self.host.origin
        cases = [
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": "null"}, 403),
            ({"Origin": "http://127.0.0.1:1"}, 403),
            ({"Origin": "https://127.0.0.1:%d" % self.host.port}, 403),
            ({"Referer": "http://evil.example/game.html"}, 403),
            ({"Referer": own + ".evil.example/"}, 403),
            ({"Origin": own, "Referer": "http://evil.example/"}, 403),
            ({"Origin": own}, 200),
            ({"Referer": own + "/?movie=game.swf"}, 200),
            ({"Origin": own, "Referer": own + "/"}, 200),
            ({}, 200),
            # DNS rebinding: a page elsewhere whose name resolves to 127.0.0.1.
            ({"Host": "evil.example:%d" % self.host.port,
              "Origin": "http://evil.example:%d" % self.host.port}, 403),
            ({"Host": "localhost:%d" % self.host.port,
              "Origin": "http://localhost:%d" % self.host.port}, 200),
        ]
        for headers, status in cases:
            with self.subTest(headers):
                answer = self.host.command({"command": "hs_eintrag", "file": "sub/hs.txt",
                                            "name": "X", "points": "5000"}, headers)
                self.assertEqual(answer[0], status)
                if status == 403:
                    self.assertIn(answer[2], (b"cross-origin request refused\n",
                                              b"request for another host name refused\n"))
                    self.assertEqual(read(self.folder, "sub/hs.txt"), LIST)
                else:
                    self.assertEqual(answer[2], read(self.folder, "sub/hs.txt"))
                blackbox.populate(self.folder, {"sub/hs.txt": LIST})

    def test_exec_passes_the_gate_and_takes_the_code_page_asked_for(self):
        blackbox.populate(self.folder, {"sub/hs.txt": LIST})
        exec_string = "fscommand\\flashtool.exe\ths_eintrag\tsub\\hs.txt\t\u041f\u0451\u0442\u0440\t5000"
        exec_form = ("exec=" + urllib.parse.quote(exec_string)).encode()
        answer = self.host.request("POST", "/flashtool/exec", exec_form,
                                   {"Origin": "http://evil.example"})
        self.assertEqual(answer[:3:2], (403, b"cross-origin request refused\n"))
        self.assertEqual(read(self.folder, "sub/hs.txt"), LIST)
        with Host(self.folder, "--exec-codepage", "1251") as host:
            answer = host.request("POST", "/flashtool/exec", exec_form)
        self.assertEqual(answer, (200, "text/plain; charset=utf-8",
                                  b"done: hs_eintrag sub\\hs.txt\n"))
        self.assertEqual(read(self.folder, "sub/hs.txt"),
                         model.enter(LIST, False, b"\xcf\xb8\xf2\xf0", b"5000", None,
                                     TODAY).content)

    def test_a_slow_client_is_dropped_and_others_are_served(self):
        slow = socket.create_connection(("127.0.0.1", self.host.port))
        slow.sendall(b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\ncomm")
        start = time.monotonic()
        answer = self.host.command({"command": "hs_check", "file": "sub/hs.txt"})
        self.assertEqual(answer[2], LIST)
        # The other client was answered while the slow one was still connected: its
        # connection has neither an answer nor its end yet.
        slow.setblocking(False)
        with self.assertRaises(BlockingIOError):
            slow.recv(1000)
        slow.setblocking(True)
        slow.settimeout(30)
        # The read timeout ends the request: a 400 at most, then the connection closes.
        answer = b""
        while chunk := slow.recv(1000):
            answer += chunk
        self.assertLess(4, time.monotonic() - start)  # given its seconds first
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 400 "), answer)
        slow.close()
        self.assertEqual(read(self.folder, "sub/hs.txt"), LIST)


def raw_exchange(port, data, timeout=5, until_closed=True):
    """Sends `data` on a new connection and returns all it gets back until the host
    closes it (or `timeout` passes without anything new)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        got = b""
        try:
            while chunk := sock.recv(65536):
                got += chunk
                if not until_closed:
                    break
        except (socket.timeout, ConnectionResetError):
            pass
        return got


def process_status(pid, key):
    """A number from /proc/PID/status (VmRSS, VmHWM in kB; Threads)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Attacks(Fixture):
    """The ways a client on this machine, or a web page through DNS rebinding, took
    the host down or read around its checks: one row each, each bounded in time."""

    def post(self, body, extra=b""):
        return (b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def test_range_requests_get_the_whole_file_once(self):
        movie = os.urandom(1 << 20)
        blackbox.populate(self.folder, {"m.swf": movie})
        ranges = "bytes=" + ",".join("0-%d" % (len(movie) - 1 - i) for i in range(1500))
        _, plain = timed(lambda: self.host.request("GET", "/m.swf"))
        (status, _, body), ranged = timed(
            lambda: self.host.request("GET", "/m.swf", headers={"Range": ranges}))
        self.assertEqual((status, body == movie), (200, True))
        self.assertLess(ranged, 20 * plain + 0.1, plain)
        self.assertLess(process_status(self.host.proc.pid, "VmHWM"), 200 * 1024)

    def test_slow_clients_neither_block_others_nor_outlive_a_stop(self):
        blackbox.populate(self.folder, {"hs.txt": LIST})
        with Host(self.folder) as idle:
            _, idle_stop = timed(idle.stop)
        # As at_once, measured on the command asked below (a lock and a read back).
        check = lambda: self.host.command({"command": "hs_check", "file": "hs.txt"})
        quick = max(at_once(self.host), 0.1 + 20 * max(timed(check)[1] for _ in range(3)))
        with open(os.path.join(self.folder, "big.swf"), "wb") as f:
            f.truncate(20 << 20)
        slow = []
        for _ in range(8):  # asking for a big file and never reading it
            sock = socket.create_connection(("127.0.0.1", self.host.port))
            sock.sendall(b"GET /big.swf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            slow.append(sock)
        for i in range(64):
            sock = socket.create_connection(("127.0.0.1", self.host.port))
            sock.sendall(b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1\r\n" if i % 2 else
                         self.post(b"command=hs_check&file=hs.txt")[:-5])
            slow.append(sock)
        try:
            for second in range(3):  # a byte a second keeps none of them alive longer
                for sock in slow:
                    try:
                        sock.send(b"X")
                    except OSError:
                        pass
                answer, took = timed(
                    lambda: self.host.command({"command": "hs_check", "file": "hs.txt"}))
                self.assertEqual(answer, (200, "text/plain", LIST))
                self.assertLess(took, quick)
                time.sleep(1)
            (rc, _), took = timed(self.host.stop)
            self.assertEqual(rc, 0)
            # Answers in progress get kStopSeconds (3 s) to finish, and no more.
            self.assertLess(took, 3 + 3 * idle_stop + 0.5, idle_stop)
        finally:
            for sock in slow:
                sock.close()

    def test_a_request_gets_its_whole_time_once(self):
        # Sending a byte now and then does not stretch the deadline of one request.
        # The host closes the connection long before the client would stop sending.
        start = time.monotonic()
        closed = False
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=15) as sock:
            sock.sendall(b"GET /x HTTP/1.1\r\n")
            try:
                while time.monotonic() - start < 20:
                    sock.sendall(b"X-A: b\r\n")
                    time.sleep(0.5)
            except OSError:
                closed = True
        self.assertTrue(closed)

    def test_limits_hold_before_anything_is_buffered(self):
        rss = process_status(self.host.proc.pid, "VmRSS")
        chunk = b"x" * 1000
        chunked = (b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                   b"Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                   b"19\r\ncommand=config&file=s.txt\r\n" + b"".join(
                       b"3e8\r\n" + chunk + b"\r\n" for _ in range(200)) + b"0\r\n\r\n")
        answer = raw_exchange(self.host.port, chunked)
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:100])
        self.assertTrue(answer.endswith(b"\r\n\r\nbody too large\n"), answer[-100:])
        huge_head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Pad: " + b"a" * (1 << 20) + b"\r\n\r\n"
        answer = raw_exchange(self.host.port, huge_head)
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 431 "), answer[:100])
        self.assertEqual(os.listdir(self.folder), [])
        self.assertLess(process_status(self.host.proc.pid, "VmRSS") - rss, 10 * 1024)

    def test_a_request_framed_more_than_one_way_runs_nothing(self):
        # Each would run a command if its body or a request hidden in it were read:
        # a proxy in front may frame it one way, the host another.
        form = b"command=hs_reset&file=hs.txt"
        hidden = self.post(b"command=hs_reset&file=hidden.txt")
        chunked = b"%x\r\n" % len(form) + form + b"\r\n0\r\n\r\n"

        def head(*fields):
            return (b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: application/x-www-form-urlencoded\r\n"
                    + b"".join(f + b"\r\n" for f in fields) + b"\r\n")

        cases = [
            head(b"Transfer-Encoding: gzip, chunked") + chunked,
            head(b"Transfer-Encoding: chunked, identity", b"Content-Length: %d" % len(chunked))
            + chunked + hidden,
            head(b"Transfer-Encoding: xchunked", b"Content-Length: %d" % len(chunked))
            + chunked + hidden,
            head(b"Transfer-Encoding: chunked", b"Content-Length: %d" % len(chunked))
            + chunked + hidden,
            head(b"Transfer-Encoding: chunked, chunked") + chunked + hidden,
            head(b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked") + chunked,
            head(b"Content-Length: %d" % len(form), b"Content-Length: %d" % len(form)) + form,
            head(b"Host: evil.example", b"Content-Length: %d" % len(form)) + form,
            head(b"Content-Length: %d" % len(form)).replace(
                b"Host: 127.0.0.1", b"Host: 127.0.0.1:%d@evil.example" % self.host.port) + form,
            head(b"Content-Length: %d" % len(form)).replace(
                b"Host: 127.0.0.1", b"Host: 127.0.0.1:99999999999999999999") + form,
        ]
        for request in cases:
            with self.subTest(request.split(b"\r\n\r\n")[0]):
                answer = raw_exchange(self.host.port, request)
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:100])
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)
                self.assertEqual(os.listdir(self.folder), [])
        # The one framing left works.
        answer = raw_exchange(self.host.port, head(b"Transfer-Encoding: chunked",
                                                   b"Connection: close") + chunked)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:100])
        self.assertEqual(os.listdir(self.folder), ["hs.txt"])

    def test_chunk_extensions_and_trailers_count_against_the_limits(self):
        head = (b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n\r\n")
        form = b"19\r\ncommand=config&file=s.txt\r\n"
        rss = process_status(self.host.proc.pid, "VmRSS")
        cases = [
            # A trailer field longer than any header field may be: once this ended the host.
            head + form + b"0\r\nX-T: " + b"a" * 70000 + b"\r\n\r\n",
            head + form + b"0\r\nX-T: " + b"a" * 20000 + b"\r\n\r\n",
            head + b"19;" + b"e" * 20000 + b"\r\ncommand=config&file=s.txt\r\n0\r\n\r\n",
            # Many small extensions that add up.
            head + b"".join(b"1;" + b"e" * 1000 + b"\r\nx\r\n" for _ in range(40)) + b"0\r\n\r\n",
        ]
        for i, request in enumerate(cases):
            with self.subTest(i):
                answer = raw_exchange(self.host.port, request)
                self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:100])
        # An extension that never ends is cut off long before it is all sent.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=5) as sock:
            sock.sendall(head + b"1;")
            with self.assertRaises((BrokenPipeError, ConnectionResetError)):
                for _ in range(8 << 4):
                    sock.sendall(b"a" * (64 << 10))
        self.assertEqual(self.host.request("GET", "/x")[0], 404)
        self.assertIsNone(self.host.proc.poll())
        self.assertLess(process_status(self.host.proc.pid, "VmRSS") - rss, 10 * 1024)

    def test_no_file_is_sniffed_and_no_site_frames_the_start_page(self):
        blackbox.populate(self.folder, {"m.swf": b"FWS"})
        for path, framed in ((b"/m.swf", None), (b"/missing", None), (b"/", b"SAMEORIGIN"),
                             (b"/flashtool/?movie=m.swf", b"SAMEORIGIN")):
            with self.subTest(path):
                answer = raw_exchange(self.host.port, b"GET " + path + b" HTTP/1.1\r\n"
                                      b"Host: 127.0.0.1\r\nConnection: close\r\n\r\n")
                head = answer.split(b"\r\n\r\n")[0].lower().split(b"\r\n")
                self.assertIn(b"x-content-type-options: nosniff", head)
                if framed:
                    self.assertIn(b"x-frame-options: " + framed.lower(), head)
                    self.assertIn(b"content-security-policy: script-src 'self' "
                                  b"'wasm-unsafe-eval'; object-src 'none'; base-uri 'none'; "
                                  b"form-action 'none'; frame-ancestors 'self'", head)
        # The start page's own script comes from the host, as the policy lets it.
        status, kind, script = self.host.request("GET", "/flashtool/start.js")
        self.assertEqual((status, kind), (200, "text/javascript"))
        self.assertIn(b"flashtoolBridgeExec(player)", script)

    def capped(self, descriptors):
        """The fixture's host again, with `descriptors` file descriptors at most, and
        the connection cap it takes from them."""
        self.host.__exit__()
        self.host = Host(self.folder, wrap=with_descriptors(descriptors))
        self.host.proc.stdout.readline()
        found = re.search(rb"up to (\d+) connections at once \((\d+) file descriptors\)",
                          self.host.proc.stdout.readline())
        self.assertEqual(int(found.group(2)), descriptors)
        return int(found.group(1))

    def test_idle_connections_make_room_for_new_clients(self):
        blackbox.populate(self.folder, {"hs.txt": LIST})
        self.assertEqual(self.capped(320), 128)

        def get(sock):
            sock.sendall(b"GET /hs.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = b""
            while not got.endswith(LIST):
                got += sock.recv(65536)
            self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:100])

        idle = []
        try:
            # More kept-alive clients than the host keeps connections for, each with
            # one request answered and none more.
            for _ in range(140):
                idle.append(socket.create_connection(("127.0.0.1", self.host.port), timeout=10))
                get(idle[-1])
            self.assertEqual(self.host.command({"command": "hs_check", "file": "hs.txt"}),
                             (200, "text/plain", LIST))
            # The oldest were closed to make room; the newest are still served.
            self.assertEqual(idle[0].recv(100), b"")
            get(idle[-1])
        finally:
            for sock in idle:
                sock.close()

    def test_half_sent_heads_at_the_connection_cap_lock_no_player_out(self):
        blackbox.populate(self.folder, {"hs.txt": LIST})
        for descriptors in (320, 2112):
            with self.subTest(descriptors=descriptors):
                self.half_sent_heads_lock_no_player_out(self.capped(descriptors))

    def half_sent_heads_lock_no_player_out(self, cap):

        def entries(n):
            """(entries stored, each one's latency) of `n` players' entries in turn."""
            stored, took = 0, []
            for i in range(n):
                try:
                    answer, seconds = timed(lambda: self.host.command(
                        {"command": "hs_eintrag", "file": "hs.txt", "name": "P%d" % i,
                         "points": "5"}))
                except OSError:
                    continue
                stored += answer[0] == 200 and answer[2].endswith(b"&ok=1\r\n")
                took.append(seconds)
            return stored, took

        _, baseline = entries(10)
        attack = subprocess.Popen([sys.executable, "-c", HALF_HEADS, str(self.host.port),
                                   str(cap + 2)], stdout=subprocess.PIPE)
        try:
            # One was dropped: the attackers hold every connection the host keeps.
            self.assertEqual(attack.stdout.readline(), b"full\n")
            stored, attacked = entries(10)
        finally:
            attack.kill()
            attack.wait()
            attack.stdout.close()
        median = lambda values: sorted(values)[len(values) // 2] if values else float("nan")
        print("\nplayer's entry with %d half-sent heads: %d of 10 stored, median %.1f ms "
              "(%.1f ms before), max %.1f ms" % (cap + 2, stored, 1000 * median(attacked),
                                                 1000 * median(baseline),
                                                 1000 * max(attacked, default=0)),
              file=sys.stderr)
        self.assertGreaterEqual(stored, 9)

    def test_the_documented_64_kb_body_works(self):
        blackbox.populate(self.folder, {"s.txt": SETTINGS})
        for size in (8192, 20000, 64 * 1024 - 200):
            with self.subTest(size):
                value = b"v" * size
                status, _, body = self.host.command({"command": "config", "file": "s.txt",
                                                     "key": "volume", "value": value})
                self.assertEqual(status, 200)
                self.assertEqual(body, model.config(SETTINGS, b"volume", value))
                self.assertEqual(body, read(self.folder, "s.txt"))

    def test_a_link_swapped_under_requests_never_leads_outside(self):
        blackbox.populate(self.folder, {"in.txt": LIST})
        blackbox.populate(self.outside_folder(), {"secret.txt": b"SECRET"})
        link = os.path.join(self.folder, "race.txt")
        stop = threading.Event()

        def swap():
            targets = ["in.txt", os.path.join(self.tmp.name, "outside", "secret.txt"),
                       "fifo"]
            os.mkfifo(os.path.join(self.folder, "fifo"))
            i = 0
            while not stop.is_set():
                tmp = link + ".new"
                os.symlink(targets[i % 3], tmp)
                os.replace(tmp, link)
                i += 1

        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            deadline = time.monotonic() + 4
            count = 0
            while time.monotonic() < deadline:
                for command in ({"command": "hs_reset", "file": "race.txt"},
                                {"command": "hs_check", "file": "race.txt"}):
                    answer = self.host.command(command)
                    self.assertEqual(answer[0], 200)
                    self.assertNotIn(b"SECRET", answer[2])
                status, _, body = self.host.request("GET", "/race.txt", timeout=5)
                self.assertNotIn(b"SECRET", body)
                count += 1
        finally:
            stop.set()
            swapper.join()
        self.assertGreater(count, 10)
        self.assertEqual(read(self.tmp.name, "outside/secret.txt"), b"SECRET")
        rc, _ = self.host.stop()
        self.assertEqual(rc, 0)

    def test_a_command_writes_only_the_list_it_opened(self):
        """A name swapped under commands between a list of its own, a symlink to a page
        and a hard link to it, and lists with a second name, here or outside: nothing
        but a list by its own name is written. As root (saves by rename) and as an
        ordinary user (saves in place)."""
        page = b"<p>the game's own page</p>"
        script = "<script>alert(document.domain)</script>"
        users = [("root", ())] if os.geteuid() == 0 else [("this user", ())]
        if os.geteuid() == 0:
            users.append(("nobody", ("setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups")))
        for who, wrap in users:
            with self.subTest(who):
                folder = os.path.join(self.tmp.name, "race-" + who.replace(" ", "-"))
                outside = os.path.join(self.tmp.name, "outside-" + who.replace(" ", "-"))
                blackbox.populate(folder, {"page.html": page, "list.txt": LIST})
                blackbox.populate(outside, {"victim.txt": LIST})
                os.link(os.path.join(folder, "page.html"), os.path.join(folder, "hl.txt"))
                os.link(os.path.join(outside, "victim.txt"), os.path.join(folder, "hlout.txt"))
                if wrap:
                    os.chmod(self.tmp.name, 0o755)
                    for path in (folder, outside):
                        os.chmod(path, 0o777)
                    for name in ("page.html", "list.txt"):
                        os.chmod(os.path.join(folder, name), 0o666)
                    os.chmod(os.path.join(outside, "victim.txt"), 0o666)
                with Host(folder, wrap=wrap) as host:
                    self.check_only_the_opened_list_is_written(host, folder, page, script)
                    # By its second name neither the page nor a file outside is written.
                    for name in ("hl.txt", "hlout.txt"):
                        for command in ({"command": "hs_reset", "file": name},
                                        {"command": "hs_eintrag", "file": name,
                                         "name": script, "points": "5"}):
                            self.assertEqual(host.command(command),
                                             (200, "text/plain", failure(5, BOX)))
                    log = b"".join(host.log)
                self.assertIn(b"names (hard links)", log)
                self.assertEqual(read(folder, "page.html"), page)
                self.assertEqual(read(outside, "victim.txt"), LIST)
                self.assertEqual(os.stat(os.path.join(folder, "page.html")).st_nlink, 2)

    def check_only_the_opened_list_is_written(self, host, folder, page, script):
        race = os.path.join(folder, "race.txt")
        own_list = os.path.join(folder, "own.new")
        swaps = [0]
        stop = threading.Event()
        answered = threading.Event()

        def swap():
            while not stop.is_set():
                tmp = race + ".new"
                state = swaps[0] % 3
                if state == 0:
                    os.symlink("page.html", tmp)
                elif state == 1:
                    os.link(os.path.join(folder, "page.html"), tmp)
                else:
                    with open(own_list, "wb") as f:
                        f.write(LIST)
                    os.chmod(own_list, 0o666)
                    tmp = own_list
                answered.clear()
                os.replace(tmp, race)
                swaps[0] += 1
                if state == 2:
                    answered.wait(1)  # a list of its own stays for a command or so

        swapper = threading.Thread(target=swap)
        baseline = sorted(timed(lambda: host.request("GET", "/page.html"))[1] for _ in range(5))
        swapper.start()
        stored = refused = 0
        bystander = []
        try:
            # Until both outcomes were seen often over thousands of swaps; a host that
            # wrote the page would show it within a few.
            while (stored < 30 or refused < 30 or swaps[0] < 2000) and stored + refused < 20000:
                status, _, body = host.command({"command": "hs_eintrag", "file": "race.txt",
                                                "name": script, "points": "9"})
                answered.set()
                self.assertEqual(status, 200)
                if body.startswith(b"&ok=0"):
                    self.assertIn(body, (failure(5, BOX), failure(32, "E/A-Fehler 32.")))
                    refused += 1
                else:
                    self.assertIn(script.encode(), body)
                    stored += 1
                if (stored + refused) % 20 == 0:
                    (status, _, got), took = timed(lambda: host.request("GET", "/page.html"))
                    self.assertEqual((status, got), (200, page))
                    bystander.append(took)
        finally:
            stop.set()
            swapper.join()
        self.assertGreaterEqual((stored, refused), (30, 30), (swaps[0], host.log[-5:]))
        median = lambda values: sorted(values)[len(values) // 2]
        print("\nlist swapped under commands: %d stored, %d refused over %d swaps; "
              "GET /page.html median %.1f ms (%.1f ms before), max %.1f ms"
              % (stored, refused, swaps[0], 1000 * median(bystander), 1000 * median(baseline),
                 1000 * max(bystander)), file=sys.stderr)

    def outside_folder(self):
        outside = os.path.join(self.tmp.name, "outside")
        os.makedirs(outside, exist_ok=True)
        return outside

    def test_dns_rebinding_reads_nothing(self):
        blackbox.populate(self.folder, {".secret": b"SECRET", "hs.txt": LIST})
        for method, path in (("GET", "/.secret"), ("GET", "/hs.txt"), ("GET", "/"),
                             ("HEAD", "/hs.txt")):
            with self.subTest(method + " " + path):
                status, _, body = self.host.request(method, path, headers={
                    "Host": "evil.example:%d" % self.host.port})
                self.assertEqual(status, 403)
                self.assertNotIn(b"SECRET", body)
        status, _, _ = self.host.request("GET", "/hs.txt", headers={
            "Origin": "http://evil.example"})
        self.assertEqual(status, 403)

    def test_a_renamed_folder_is_still_the_one_served(self):
        blackbox.populate(self.folder, {"hs.txt": LIST})
        moved = os.path.join(self.tmp.name, "moved")
        os.rename(self.folder, moved)
        # A new folder at the old path, with a link out of it.
        blackbox.populate(self.folder, {"hs.txt": b"OTHER"})
        blackbox.populate(self.outside_folder(), {"secret.txt": b"SECRET"})
        os.symlink(os.path.join(self.tmp.name, "outside", "secret.txt"),
                   os.path.join(moved, "out.txt"))
        entered = model.enter(LIST, False, b"Ren", b"5", None, TODAY).content
        self.assertEqual(self.host.command({"command": "hs_eintrag", "file": "hs.txt",
                                            "name": "Ren", "points": "5"})[2], entered)
        self.assertEqual(read(moved, "hs.txt"), entered)
        self.assertEqual(read(self.folder, "hs.txt"), b"OTHER")
        self.assertEqual(self.host.request("GET", "/hs.txt")[2], entered)
        self.assertEqual(self.host.command({"command": "hs_reset", "file": "out.txt"})[2],
                         failure(5, BOX))
        self.assertEqual(read(self.tmp.name, "outside/secret.txt"), b"SECRET")
        self.assertEqual(self.host.request("GET", "/out.txt")[0], 404)

    def test_no_compression(self):
        big = model.format_list([(b"N" * 7000, 1, 0, TODAY)] * 100, False)
        blackbox.populate(self.folder, {"hs.txt": big})

        def get_all(headers):
            for _ in range(5):
                conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=10)
                conn.request("GET", "/hs.txt", headers=headers)
                res = conn.getresponse()
                self.assertEqual((res.status, res.getheader("Content-Encoding"), res.read()),
                                 (200, None, big))
                conn.close()

        # Asking for compression costs no more than not asking.
        _, plain = timed(lambda: get_all({}))
        _, asked = timed(lambda: get_all({"Accept-Encoding": "br, gzip, deflate"}))
        self.assertLess(asked, 2 * plain + 0.1, plain)

    @unittest.skipUnless(FAULTS or "--faults" in sys.argv, "needs the fault-injection library")
    def test_waits_on_a_held_list_hold_up_no_other(self):
        self.wait_on_a_held_list(check_leftovers=False)

    @unittest.skipUnless(FAULTS or "--faults" in sys.argv, "needs the fault-injection library")
    def test_a_wait_that_gives_up_leaves_nothing_behind(self):
        self.wait_on_a_held_list(check_leftovers=True)

    def wait_on_a_held_list(self, check_leftovers):
        blackbox.populate(self.folder, {"held.txt": LIST, "free.txt": LIST})
        pid = self.host.proc.pid
        self.host.command({"command": "hs_check", "file": "free.txt"})
        threads, fds = process_status(pid, "Threads"), open_descriptors(pid)
        held = os.path.join(self.tmp.name, "held")
        env = dict(os.environ, LC_ALL="C", **slow_saves(5000, held))
        cli = subprocess.Popen([CLI_EXE, "hs_eintrag", "held.txt", "Cli", "5"], cwd=self.folder,
                               env=env)
        try:
            wait_for_file(held, cli)  # the run holds the lock while its save is held up
            results = []

            def wait():
                begin = time.monotonic()
                answer = self.host.command({"command": "hs_eintrag", "file": "held.txt",
                                            "name": "W", "points": "1"})
                results.append((answer[2], time.monotonic() - begin, cli.poll()))

            waiters = [threading.Thread(target=wait) for _ in range(6)]
            for t in waiters:
                t.start()
            time.sleep(0.2)
            answer, free = timed(
                lambda: self.host.command({"command": "hs_check", "file": "free.txt"}))
            self.assertEqual(answer[2], LIST)
            for t in waiters:
                t.join()
            # Each gives up after about kLockWaitMs in all, turn and lock together: after
            # a wait, and while the run still held the list.
            self.assertEqual([r[0] for r in results], [failure(32, "E/A-Fehler 32.")] * 6)
            self.assertTrue(all(r[1] > 1.5 and r[2] is None for r in results), results)
            # The free list was answered well within the waits, not after one of them.
            self.assertLess(free, min(r[1] for r in results) / 2, results)
            if check_leftovers:  # while the list is still held
                time.sleep(0.2)
                self.assertIsNone(cli.poll())
                self.assertLessEqual(process_status(pid, "Threads"), threads)
                self.assertLessEqual(open_descriptors(pid), fds)
        finally:
            self.assertEqual(cli.wait(timeout=30), 0)

    def test_an_unreadable_file_is_an_error(self):
        blackbox.populate(self.folder, {"m.swf": b"FWS", "hs.txt": LIST})
        os.chmod(os.path.join(self.folder, "m.swf"), 0)
        if os.geteuid() == 0:
            # Root reads anything: serve as nobody, who may read all but m.swf.
            os.chmod(self.tmp.name, 0o755)
            os.chmod(self.folder, 0o755)
            os.chmod(os.path.join(self.folder, "hs.txt"), 0o644)
            host = Host(self.folder, wrap=["setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"])
        else:
            host = self.host
        with host:
            self.assertEqual(host.request("GET", "/hs.txt")[0], 200)
            self.assertEqual(host.request("GET", "/m.swf"), (404, "text/plain", b"not found\n"))

    def test_http_pipelining_lengths_and_continue(self):
        blackbox.populate(self.folder, {"a.txt": b"A", "b.txt": b"B"})
        two = (b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
               b"GET /b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        answer = raw_exchange(self.host.port, two)
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK"), 2, answer)
        self.assertTrue(answer.index(b"\r\n\r\nA") < answer.index(b"\r\n\r\nB"), answer)
        body = b"command=hs_reset&file=hs.txt"
        conflicting = (b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                       b"Content-Length: 5\r\n\r\n" % len(body) + body)
        self.assertTrue(raw_exchange(self.host.port, conflicting).startswith(b"HTTP/1.1 400 "))
        self.assertNotIn("hs.txt", os.listdir(self.folder))
        # 100 Continue only for a body the host will take.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=5) as sock:
            sock.sendall(b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Expect: 100-continue\r\nContent-Length: 1000000\r\n\r\n")
            answer = sock.recv(65536)
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
            self.assertNotIn(b"100 Continue", answer)
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=5) as sock:
            sock.sendall(b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            self.assertEqual(sock.recv(65536), b"HTTP/1.1 100 Continue\r\n\r\n")
            sock.sendall(body)
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer)
            self.assertTrue(answer.endswith(model.fresh_list(False)))

    def test_big_files_are_streamed(self):
        size = 20 << 20
        with open(os.path.join(self.folder, "big.swf"), "wb") as f:
            f.truncate(size)
        pid = self.host.proc.pid
        before = process_status(pid, "VmRSS")
        socks = []
        for _ in range(32):
            sock = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
            sock.sendall(b"GET /big.swf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            sock.recv(1000)
            socks.append(sock)
        time.sleep(0.5)
        peak = process_status(pid, "VmRSS") - before
        for sock in socks:
            sock.close()
        self.assertLess(peak, 40 * 1024)
        self.assertEqual(len(self.host.request("GET", "/big.swf")[2]), size)

    def test_nul_in_a_value_is_refused(self):
        blackbox.populate(self.folder, {"hs.txt": LIST})
        answer = self.host.command({"command": "hs_eintrag", "file": "hs.txt",
                                    "name": b"A\0B", "points": "1"})
        self.assertEqual(answer, (400, "text/plain", b"NUL byte in field: name\n"))
        self.assertEqual(read(self.folder, "hs.txt"), LIST)


# Requests sent as fast as a client can and dropped at once, unanswered, on four
# connections at a time: python3 -c FLOOD PORT COUNT REQUEST...
FLOOD = """
import socket, sys, threading
port, count, requests = int(sys.argv[1]), int(sys.argv[2]), [r.encode() for r in sys.argv[3:]]
def run(k):
    for i in range(k, count, 4):
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.sendall(requests[i % len(requests)].replace(b"|", b"\\r\\n"))
threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
"""


# Connections that each send one byte of a head and no more, opened again as soon
# as the host drops one; prints "full" once it has: python3 -c HALF_HEADS PORT COUNT
HALF_HEADS = """
import resource, selectors, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
select = selectors.DefaultSelector()
def open_one():
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"G")
    sock.setblocking(False)
    select.register(sock, selectors.EVENT_READ)
for _ in range(count):
    open_one()
dropped = 0
while True:
    for key, _ in select.select():
        try:
            if key.fileobj.recv(4096):
                continue
        except OSError:
            pass
        select.unregister(key.fileobj)
        key.fileobj.close()
        open_one()
        dropped += 1
        if dropped == 1:
            print("full", flush=True)
"""


def bytes_read(pid):
    """What the process has read so far through read calls, from the disk or not."""
    with open("/proc/%d/io" % pid) as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


class Costs(Fixture):
    """No request costs the host more than its own bytes, however big the file asked."""
    ruffle = True

    def test_a_flood_of_heads_for_a_big_file_holds_up_no_one(self):
        size = 256 << 20
        with open(os.path.join(self.tmp.name, "ruffle", "big.wasm"), "wb") as f:
            f.truncate(size)
        blackbox.populate(self.folder, {"page.html": b"<p>"})
        bystander = lambda: timed(lambda: self.host.request("GET", "/page.html"))[1]
        baseline = [bystander() for _ in range(10)]
        tag = raw_exchange(self.host.port, b"HEAD /ruffle/big.wasm HTTP/1.1\r\n"
                           b"Host: 127.0.0.1\r\nConnection: close\r\n\r\n")
        tag = re.search(rb"\r\nETag: (\S+)\r\n", tag).group(1).decode()
        before = bytes_read(self.host.proc.pid)
        count = 300
        flood = subprocess.Popen([sys.executable, "-c", FLOOD, str(self.host.port), str(count),
                                  "HEAD /ruffle/big.wasm HTTP/1.1|Host: 127.0.0.1||",
                                  "GET /ruffle/big.wasm HTTP/1.1|Host: 127.0.0.1|"
                                  "If-None-Match: %s||" % tag,
                                  "GET /ruffle/big.wasm HTTP/1.1|Host: 127.0.0.1||"])
        attacked = [bystander()]
        while flood.poll() is None or len(attacked) < 5:
            attacked.append(bystander())
        self.assertEqual(flood.wait(), 0)
        read_bytes = bytes_read(self.host.proc.pid) - before
        print("\nbystander GET under a flood of %d HEADs and GETs of a %d MB file: median "
              "%.1f ms (%.1f ms before), max %.1f ms; the host read %.1f MB for them"
              % (count, size >> 20, 1000 * sorted(attacked)[len(attacked) // 2],
                 1000 * sorted(baseline)[5], 1000 * max(attacked), read_bytes / 1e6),
              file=sys.stderr)
        # A HEAD or a 304 reads nothing of the file; a GET whose client has gone stops
        # after a piece or two. Hashing the file read all of it for each one answered.
        # (A slow host drops the oldest of the connections piling up unread.)
        heads = sum(b"HEAD /ruffle/big.wasm 200" in line for line in self.host.log)
        self.assertGreater(heads, 0)
        self.assertLess(read_bytes, size)
        self.assertLess(sorted(attacked)[len(attacked) // 2], 0.1 + 20 * max(baseline))

    def test_a_huge_list_is_streamed_and_no_command_reads_it(self):
        size = 1 << 30  # sparse: costs no disk
        huge = os.path.join(self.folder, "huge.txt")
        with open(huge, "wb") as f:
            f.truncate(size)
        blackbox.populate(self.folder, {"hs.txt": LIST})
        for command in ("hs_check", "hs_eintrag", "config"):
            with self.subTest(command):
                answer = self.host.command({"command": command, "file": "huge.txt",
                                            "name": "A", "points": "1", "key": "k",
                                            "value": "v"})
                self.assertEqual(answer, (200, "text/plain", failure(5, BOX)))
        self.assertIn(b"more than any list this host writes", b"".join(self.host.log))
        self.assertEqual(os.path.getsize(huge), size)
        status, _, body = self.host.request("HEAD", "/huge.txt")
        self.assertEqual((status, body), (200, b""))
        # A GET read slowly while others come and go: the list goes out a piece at a
        # time, and the commands on another list are answered meanwhile.
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=30) as sock:
            sock.sendall(b"GET /huge.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = len(sock.recv(65536))
            for _ in range(5):
                self.assertEqual(self.host.command({"command": "hs_check", "file": "hs.txt"}),
                                 (200, "text/plain", LIST))
                while got < (64 << 20):
                    got += len(sock.recv(1 << 20))
            while got < size:
                chunk = sock.recv(1 << 20)
                self.assertTrue(chunk)
                got += len(chunk)
        peak = process_status(self.host.proc.pid, "VmHWM")
        print("\npeak RSS with a 1 GB list served and refused to commands: %.1f MB"
              % (peak / 1024), file=sys.stderr)
        self.assertLess(peak, 64 * 1024)


def slow_saves(ms, mark=None):
    """The environment in which every save of a program holds its lock `ms` longer,
    creating the file `mark` (if given) once it holds it."""
    env = {"LD_PRELOAD": FAULTS, "FLASHTOOL_FAULT_FSYNC_DELAY_MS": str(ms)}
    return dict(env, FLASHTOOL_FAULT_HELD_MARK=mark) if mark else env


def wait_for_file(path, proc=None):
    """Returns once `path` exists: a run with FLASHTOOL_FAULT_HELD_MARK holds its lock.
    Fails if `proc` ends first."""
    while not os.path.exists(path):
        if proc is not None and proc.poll() is not None:
            raise AssertionError("the run ended before it held its lock")
        time.sleep(0.01)


@unittest.skipUnless(FAULTS or "--faults" in sys.argv, "needs the fault-injection library")
class SharedLock(Fixture):
    """The host and the command line take the same lock on a list."""

    def test_a_request_waits_for_the_command_line_and_gives_up_with_error_32(self):
        blackbox.populate(self.folder, {"hs.txt": LIST})
        quick = at_once(self.host)
        held = os.path.join(self.tmp.name, "held")
        env = dict(os.environ, LC_ALL="C", **slow_saves(6000, held))
        cli = subprocess.Popen([CLI_EXE, "hs_eintrag", "hs.txt", "Cli", "5"], cwd=self.folder,
                               env=env)
        wait_for_file(held, cli)
        start = time.monotonic()
        answer = self.host.command({"command": "hs_eintrag", "file": "hs.txt", "name": "Host",
                                    "points": "6"})
        waited = time.monotonic() - start
        self.assertEqual(answer, (200, "text/plain", failure(32, "E/A-Fehler 32.")))
        # It waited, and gave up while the run still held the list.
        self.assertLess(quick, waited)
        self.assertIsNone(cli.poll())
        self.assertEqual(cli.wait(timeout=30), 0)
        after_cli = model.enter(LIST, False, b"Cli", b"5", None, TODAY).content
        self.assertEqual(read(self.folder, "hs.txt"), after_cli)
        # Sent again, the entry is stored.
        answer = self.host.command({"command": "hs_eintrag", "file": "hs.txt", "name": "Host",
                                    "points": "6"})
        self.assertEqual(answer[2], model.enter(after_cli, False, b"Host", b"6", None,
                                                TODAY).content)

    def test_a_wait_for_the_turn_and_then_for_the_lock_share_one_deadline(self):
        # A run C holds the lock of big.txt while its save is held up. A GET of it (A)
        # takes the turn and waits for the lock; a command B comes and waits for the
        # turn. Once C is done, A has the lock and keeps it while its client reads
        # nothing, and B waits for the lock. B must give up one lock wait after it came,
        # as a command that waits for the lock alone does, not its wait for the turn
        # later. (B may reach the turn before A: then the round is run again.)
        busy = failure(32, "E/A-Fehler 32.")
        big = b"&k=1\r\n" + b"".join(b"&p%d=%s\r\n" % (i, b"x" * 1000) for i in range(32000))
        blackbox.populate(self.folder, {"big.txt": big, "other.txt": LIST})
        hold_mark = os.path.join(self.tmp.name, "other-held")
        holder = subprocess.Popen([CLI_EXE, "hs_eintrag", "other.txt", "Cli", "5"],
                                  cwd=self.folder,
                                  env=dict(os.environ, LC_ALL="C", LD_PRELOAD=FAULTS,
                                           FLASHTOOL_FAULT_HANG_AFTER_LOCK="1",
                                           FLASHTOOL_FAULT_HELD_MARK=hold_mark))
        try:
            wait_for_file(hold_mark, holder)
            answer, lock_wait = timed(lambda: self.host.command(
                {"command": "hs_eintrag", "file": "other.txt", "name": "D", "points": "1"}))
            self.assertEqual(answer[2], busy)
        finally:
            holder.kill()
            holder.wait()
        for round_ in range(3):
            c_mark = os.path.join(self.tmp.name, "c-held-%d" % round_)
            cli = subprocess.Popen([CLI_EXE, "config", "big.txt", "k", str(round_ + 2)],
                                   cwd=self.folder, env=dict(os.environ, LC_ALL="C",
                                                             **slow_saves(800, c_mark)))
            wait_for_file(c_mark, cli)
            reader = socket.socket()
            reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                reader.connect(("127.0.0.1", self.host.port))
                reader.sendall(b"GET /big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                c_done = []
                waiter = threading.Thread(target=lambda: c_done.append(
                    (cli.wait(timeout=30), time.monotonic())))
                waiter.start()
                b_sent = time.monotonic()
                answer = self.host.command({"command": "config", "file": "big.txt", "key": "k",
                                            "value": "9"})
                b_waited = time.monotonic() - b_sent
                waiter.join()
                self.assertEqual(c_done[0][0], 0)
                if answer[2] != busy:
                    continue  # B had the turn before A
                turn = c_done[0][1] - b_sent
                # B waited for its turn until C was done, then for the lock only what was
                # left of its one deadline.
                self.assertGreater(b_waited, turn)
                self.assertLess(b_waited, lock_wait + turn / 2, (b_waited, lock_wait, turn))
                return
            finally:
                reader.close()
        self.fail("the GET never had the turn before the command")

    def test_a_save_killed_mid_write_is_finished_before_a_command_reads_the_list(self):
        # A run that saves in place (the list has a second name while it runs) is
        # killed with its journal whole and the list torn, as a kill while writing
        # leaves it; the second name goes, so the host takes the list. Its command
        # must build on the finished save, not on the torn bytes.
        blackbox.populate(self.folder, {"hs.txt": LIST})
        path = os.path.join(self.folder, "hs.txt")
        os.link(path, os.path.join(self.folder, "second.txt"))
        new = model.enter(LIST, False, b"Cheater", b"99999", None, TODAY).content
        cli = subprocess.Popen([CLI_EXE, "hs_eintrag", "hs.txt", "Cheater", "99999"],
                               cwd=self.folder, env=dict(os.environ, LC_ALL="C",
                                                         LD_PRELOAD=FAULTS,
                                                         FLASHTOOL_FAULT_HANG_AT_FSYNC="1"))
        try:
            deadline = time.monotonic() + 60  # only against a run that never gets there
            while read(self.folder, "hs.txt") != new:
                self.assertIsNone(cli.poll(), "the run ended before it wrote the list")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
        finally:
            cli.kill()
            cli.wait()
        half = len(new) // 2
        with open(path, "wb") as fh:  # the same file, as the killed run left it
            fh.write(new[:half] + LIST[half:])
        os.unlink(os.path.join(self.folder, "second.txt"))
        answer = self.host.command({"command": "hs_eintrag", "file": "hs.txt", "name": "Host",
                                    "points": "6"})
        expected = model.enter(new, False, b"Host", b"6", None, TODAY).content
        self.assertEqual(answer, (200, "text/plain", expected))
        self.assertEqual(read(self.folder, "hs.txt"), expected)

    def test_a_get_of_a_list_waits_for_its_save(self):
        blackbox.populate(self.folder, {"hs.txt": LIST})
        held = os.path.join(self.tmp.name, "held")
        env = dict(os.environ, LC_ALL="C", **slow_saves(1000, held))
        cli = subprocess.Popen([CLI_EXE, "hs_eintrag", "hs.txt", "Cli", "5"], cwd=self.folder,
                               env=env)
        wait_for_file(held, cli)
        status, _, body = self.host.request("GET", "/hs.txt")
        self.assertEqual(cli.wait(timeout=30), 0)
        self.assertEqual((status, body),
                         (200, model.enter(LIST, False, b"Cli", b"5", None, TODAY).content))

    def test_many_busy_lists_hold_up_no_other_request(self):
        # More lists held by other programs than the host ever had workers for.
        names = ["b%02d.txt" % i for i in range(40)]
        blackbox.populate(self.folder, dict({name: LIST for name in names}, **{
            "free.txt": LIST, "m.swf": b"FWS"}))
        quick = at_once(self.host)
        marks = [os.path.join(self.tmp.name, "held-" + name) for name in names]
        holders = [subprocess.Popen([CLI_EXE, "hs_eintrag", name, "Cli", "5"], cwd=self.folder,
                                    env=dict(os.environ, LC_ALL="C", LD_PRELOAD=FAULTS,
                                             FLASHTOOL_FAULT_HANG_AFTER_LOCK="1",
                                             FLASHTOOL_FAULT_HELD_MARK=mark))
                   for name, mark in zip(names, marks)]
        try:
            for holder, mark in zip(holders, marks):
                wait_for_file(mark, holder)  # each run holds its lock for good
            results = []

            def wait(name):
                begin = time.monotonic()
                answer = self.host.command({"command": "hs_eintrag", "file": name,
                                            "name": "W", "points": "1"})
                results.append((answer[2], time.monotonic() - begin))

            waiters = [threading.Thread(target=wait, args=(name,)) for name in names]
            for t in waiters:
                t.start()
            self.assertEqual(self.host.request("GET", "/m.swf")[2], b"FWS")
            self.assertEqual(self.host.command({"command": "hs_check", "file": "free.txt"})[2],
                             LIST)
            # The others were answered while every wait was still going on.
            self.assertEqual(results, [])
            for t in waiters:
                t.join()
            self.assertEqual([r[0] for r in results], [failure(32, "E/A-Fehler 32.")] * 40)
            self.assertTrue(all(quick < r[1] for r in results), (quick, results))
        finally:
            for holder in holders:
                holder.kill()
                holder.wait()

    def test_a_file_whose_reads_take_long_holds_up_no_other_client_nor_the_stop(self):
        blackbox.populate(self.folder, {"slow.swf": b"FWS" * 1000, "m.swf": b"FWS",
                                        "hs.txt": LIST})
        reading = os.path.join(self.tmp.name, "reading")
        pause = 60  # seconds each read of slow.swf takes: far more than a stop ever does
        with Host(self.folder, env=dict(os.environ, LD_PRELOAD=FAULTS,
                                        FLASHTOOL_FAULT_SLOW_READ="slow.swf",
                                        FLASHTOOL_FAULT_SLOW_READ_MS=str(pause * 1000),
                                        FLASHTOOL_FAULT_HELD_MARK=reading)) as host:
            slow = threading.Thread(target=lambda: raw_exchange(
                host.port, b"GET /slow.swf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                timeout=2 * pause))
            slow.start()
            wait_for_file(reading)  # its first read has begun
            begun = time.monotonic()
            self.assertEqual(host.request("GET", "/m.swf")[2], b"FWS")
            self.assertEqual(host.command({"command": "hs_check", "file": "hs.txt"})[2], LIST)
            self.assertTrue(slow.is_alive())  # answered while the slow file was still read
            rc, _ = host.stop()
            self.assertEqual(rc, 0)
            # Stopped without waiting for the read's pause to end.
            self.assertLess(time.monotonic() - begun, pause)
            slow.join()

    def test_the_command_line_waits_for_a_save_of_the_host(self):
        blackbox.populate(self.folder, {"hs.txt": LIST})
        held = os.path.join(self.tmp.name, "held")
        with Host(self.folder, env=slow_saves(1000, held)) as slow:
            result = []
            request = threading.Thread(target=lambda: result.append(slow.command(
                {"command": "hs_eintrag", "file": "hs.txt", "name": "Host", "points": "6"})))
            request.start()
            wait_for_file(held)
            rc, _, err = blackbox.run(["hs_eintrag", "hs.txt", "Cli", "5"], self.folder)
            request.join()
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(result[0][2], model.enter(LIST, False, b"Host", b"6", None,
                                                   TODAY).content)
        self.assertEqual(read(self.folder, "hs.txt"), model.enter(result[0][2], False, b"Cli",
                                                                  b"5", None, TODAY).content)


    def test_requests_for_one_list_wait_at_most_two_seconds_and_are_saved_together(self):
        blackbox.populate(self.folder, {"hs.txt": LIST})
        held = os.path.join(self.tmp.name, "held")
        results = {}

        def enter(name):
            start = time.monotonic()
            answer = slow.command({"command": "hs_eintrag", "file": "hs.txt", "name": name,
                                   "points": "7"})
            results[name] = (answer[2], time.monotonic() - start, time.monotonic())

        def while_saving(first, names):
            # `first` is saved, slowly; `names` come while its save holds the list.
            if os.path.exists(held):
                os.unlink(held)
            leader = threading.Thread(target=enter, args=(first,))
            leader.start()
            wait_for_file(held)
            threads = [threading.Thread(target=enter, args=(name,)) for name in names]
            for t in threads:
                t.start()
                time.sleep(0.1)  # so that they come in this order
            for t in threads + [leader]:
                t.join()

        # Each save takes 1.5 s: B and C come while A's is under way, and go
        # together with one save once A is done, in the order they came.
        with Host(self.folder, env=slow_saves(1500, held)) as slow:
            while_saving("A", "BC")
        content = LIST
        for name in "ABC":
            content = model.enter(content, False, name.encode(), b"7", None, TODAY).content
        self.assertEqual(read(self.folder, "hs.txt"), content)
        self.assertEqual(results["B"][0], content)
        self.assertEqual(results["C"][0], content)
        # A save that takes 2.5 s: the turn of the one waiting would come after its
        # 2 s bound, so it gives up, having waited.
        results.clear()
        with Host(self.folder, env=slow_saves(2500, held)) as slow:
            quick = at_once(slow)
            while_saving("D", "E")
        self.assertEqual(results["E"][0], failure(32, "E/A-Fehler 32."), results)
        self.assertLess(quick, results["E"][1], results)
        self.assertEqual(read(self.folder, "hs.txt"), results["D"][0])

    def test_at_most_four_commands_run_at_once_in_the_order_they_came(self):
        names = ["l%d.txt" % i for i in range(6)]
        blackbox.populate(self.folder, {name: LIST for name in names})
        done = []

        def enter(name):
            slow.command({"command": "hs_eintrag", "file": name, "name": "A", "points": "7"})
            done.append((name, time.monotonic() - start))

        # Each save takes `save` seconds, on six different lists: four run, then two.
        # What is judged is measured in saves, so a busy machine shifts all alike.
        save = 2.0
        with Host(self.folder, env=slow_saves(int(save * 1000))) as slow:
            start = time.monotonic()
            threads = [threading.Thread(target=enter, args=(name,)) for name in names]
            for t in threads:
                t.start()
                time.sleep(0.05)
            for t in threads:
                t.join()
        # The first four ran together; the fifth began only when one of them had ended,
        # a whole save later.
        first, second = [t for _, t in done[:4]], [t for _, t in done[4:]]
        self.assertLess(max(first) - min(first), save / 2, done)
        self.assertLess(min(first) + save / 2, min(second), done)
        self.assertEqual(sorted(name for name, _ in done[4:]), names[4:])

class Mounts(Fixture):
    """Mounts made and removed while the host runs."""

    def test_a_list_bind_mounted_after_the_start_is_not_split_by_a_rename(self):
        """The host keeps what it learned of the mount table across saves: a list
        that gets a name of its own elsewhere (a bind mount of the file) after the
        host has saved it is rewritten in place, so both names show every entry; once
        unmounted, root's saves replace it by rename again."""
        if os.geteuid() != 0:
            self.skipTest("only root's saves replace a list by rename")
        blackbox.populate(self.folder, {"hs.txt": LIST})
        path = os.path.join(self.folder, "hs.txt")

        def enter(name):
            form = {"command": "hs_eintrag", "file": "hs.txt", "name": name, "points": "7"}
            self.assertEqual(self.host.command(form)[0], 200)

        enter("Before")
        replaced = os.stat(path).st_ino
        enter("Before2")
        self.assertNotEqual(os.stat(path).st_ino, replaced)
        other = os.path.join(self.tmp.name, "other")
        os.mkdir(other)
        target = os.path.join(other, "hs.txt")
        open(target, "wb").close()
        proc = subprocess.run(["mount", "--bind", path, target], capture_output=True, text=True)
        if proc.returncode != 0:
            self.skipTest("bind mounts are not permitted here: " + proc.stderr.strip())
        try:
            kept = os.stat(path).st_ino
            for i in range(3):
                enter("Mounted%d" % i)
            self.assertEqual(os.stat(path).st_ino, kept)
            self.assertEqual(read(other, "hs.txt"), read(self.folder, "hs.txt"))
            self.assertIn(b"Mounted2", read(other, "hs.txt"))
        finally:
            subprocess.run(["umount", target], check=True)
        enter("After")
        self.assertNotEqual(os.stat(path).st_ino, kept)


class Public(unittest.TestCase):
    """A host on the Internet: behind a reverse proxy on this machine, with limits on
    what each client may ask and as many connections as it has descriptors for."""

    def start(self, *extra, wrap=()):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        host = Host(tmp.name, *extra, wrap=wrap)
        self.addCleanup(host.__exit__)
        blackbox.populate(tmp.name, {"hs.txt": LIST})
        return host

    @staticmethod
    def send(host, headers, source="127.0.0.1", name="P", path="/flashtool"):
        """(status, Retry-After, body) of an entry sent from `source` with `headers`."""
        conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=30,
                                          source_address=(source, 0))
        try:
            body = b"command=hs_eintrag&file=hs.txt&name=" + name.encode() + b"&points=1"
            conn.putrequest("POST", path, skip_host=True, skip_accept_encoding=True)
            for key, value in {"Host": "127.0.0.1:%d" % host.port, **headers}.items():
                conn.putheader(key, value)
            conn.putheader("Content-Type", "application/x-www-form-urlencoded")
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            answer = conn.getresponse()
            return answer.status, answer.getheader("Retry-After"), answer.read()
        finally:
            conn.close()

    def lines(self, host, count):
        """The first `count` log lines, waiting for them (each comes after its answer)."""
        while len(host.log) < count and host.proc.poll() is None:
            time.sleep(0.01)
        return [line.decode().strip() for line in host.log]

    def test_only_a_trusted_proxy_names_the_client_and_the_address_asked_for(self):
        host = self.start("--trust-proxy", "127.0.0.2", "--allow-host", "game.example")
        proxied = {"X-Forwarded-For": "6.6.6.6, 198.51.100.1", "X-Forwarded-Host": "game.example",
                   "X-Forwarded-Proto": "https", "Origin": "https://game.example"}
        forwarded = {"Forwarded": 'for=6.6.6.6, for="[2001:db8::1]:4711";host=game.example;'
                                  'proto=https', "Origin": "https://game.example"}
        rows = [
            # From the proxy: the client and the https origin it was reached by.
            ("127.0.0.2", proxied, 200, "198.51.100.1"),
            ("127.0.0.2", forwarded, 200, "2001:db8::1"),
            # The proxy passes on a Host the Host rules refuse.
            ("127.0.0.2", {**proxied, "X-Forwarded-Host": "evil.example",
                           "Origin": "https://evil.example"}, 403, "198.51.100.1"),
            # The same fields from anyone else are ignored: the https page is then
            # another origin, and the log names the peer.
            ("127.0.0.1", proxied, 403, "127.0.0.1"),
            ("127.0.0.1", forwarded, 403, "127.0.0.1"),
            ("127.0.0.1", {"X-Forwarded-For": "198.51.100.1"}, 200, "127.0.0.1"),
        ]
        for i, (source, headers, status, client) in enumerate(rows):
            with self.subTest(i):
                self.assertEqual(self.send(host, headers, source)[0], status)
                self.assertTrue(self.lines(host, i + 1)[i].startswith(client + " POST /flashtool "
                                                                      + str(status)),
                                self.lines(host, i + 1)[i])

    def test_a_client_over_its_limits_gets_429_and_runs_nothing_while_others_go_on(self):
        host = self.start("--trust-proxy", "127.0.0.1", "--client-entries", "1",
                          "--client-connections", "2")
        abuser = {"X-Forwarded-For": "198.51.100.66"}
        answers = []
        while len(answers) < 50 and (not answers or answers[-1][0] == 200):
            answers.append(self.send(host, abuser, name="A"))
        for _ in range(5):
            answers.append(self.send(host, abuser, name="A"))
        refused = [a for a in answers if a[0] != 200]
        self.assertGreaterEqual(len(refused), 5)
        for status, retry_after, body in refused:
            self.assertEqual((status, body), (429, b"too many requests: try again later\n"))
            self.assertGreaterEqual(int(retry_after), 1)
        # Another client goes on, and the list holds the answered entries alone.
        status, _, body = self.send(host, {"X-Forwarded-For": "198.51.100.7"}, name="B")
        self.assertEqual(status, 200)
        self.assertEqual(body.count(b"=A&"), len(answers) - len(refused))
        # Through the proxy a request in progress is a connection of its client: a
        # third at once is refused before anything of it is read.
        held = []
        try:
            for _ in range(2):
                sock = socket.create_connection(("127.0.0.1", host.port), timeout=10)
                held.append(sock)
                sock.sendall(b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             b"X-Forwarded-For: 198.51.100.9\r\nExpect: 100-continue\r\n"
                             b"Content-Length: 5\r\n\r\n")
                self.assertTrue(sock.recv(100).startswith(b"HTTP/1.1 100 "))
            self.assertEqual(self.send(host, {"X-Forwarded-For": "198.51.100.9"}, path="/-")[0],
                             429)
        finally:
            for sock in held:
                sock.close()
        # Said once a minute for each client, not for each request refused.
        rc, err = host.stop()
        said = [line for line in err.decode().splitlines() if "over its limit" in line]
        self.assertEqual(said, [
            "flashtool-host: 198.51.100.66 is over its limit of 1 commands a second: answered 429 "
            "(said once a minute)",
            "flashtool-host: 198.51.100.9 is over its limit of 2 connections: answered 429 "
            "(said once a minute)"])
        self.assertEqual([line for line in err.decode().splitlines() if " 429" in line], said)

    def test_the_connection_cap_follows_the_descriptor_limit_raised_at_start(self):
        host = self.start(wrap=("sh", "-c", 'ulimit -Sn 256 && ulimit -Hn 4096 && exec "$@"',
                                "sh"))
        host.proc.stdout.readline()
        self.assertEqual(host.proc.stdout.readline().decode().strip(),
                         "flashtool-host: up to 2016 connections at once (4096 file descriptors)")


class Lifetime(unittest.TestCase):
    def test_logs_one_line_per_request_and_stops_on_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig), tempfile.TemporaryDirectory() as folder, Host(folder) as host:
                blackbox.populate(folder, {"m.swf": b"FWS"})
                host.request("GET", "/m.swf")
                host.request("GET", "/missing.swf")
                host.command({"command": "hs_reset", "file": "hs.txt", "name": "Geheim"})
                # A browser's icon, and a movie's exec: one line each.
                self.assertEqual(host.request("GET", "/favicon.ico")[:2], (200, "image/png"))
                host.request("POST", "/flashtool/exec", b"exec=notepad.exe")
                results = []
                answered = threading.Semaphore(0)

                def enter(i):
                    try:
                        results.append(host.command({"command": "hs_eintrag",
                                                     "file": "l%d.txt" % i, "name": "n",
                                                     "points": "1"}))
                    except OSError:
                        pass  # came after the stop
                    answered.release()

                # Saves in flight when the signal comes are finished and answered.
                threads = [threading.Thread(target=enter, args=(i,)) for i in range(8)]
                for t in threads:
                    t.start()
                answered.acquire()
                rc, err = host.stop(sig)
                for t in threads:
                    t.join()
                self.assertEqual(rc, 0)
                lines = err.decode().splitlines()
                # Each line is written once its answer is sent, so they may swap.
                self.assertEqual(sorted(lines[:5]), [
                    "127.0.0.1 GET /favicon.ico 200", "127.0.0.1 GET /m.swf 200",
                    "127.0.0.1 GET /missing.swf 404",
                    "127.0.0.1 POST /flashtool 200 command=hs_reset file=hs.txt done",
                    '127.0.0.1 POST /flashtool/exec 200 exec refused, not flashtool.exe: '
                    '"notepad.exe"'])
                self.assertEqual(lines[-1], "flashtool-host: stopped")
                self.assertNotIn("Geheim", err.decode())
                self.assertEqual(len(lines), 5 + len(results) + 1)
                for status, _, body in results:
                    self.assertEqual(status, 200)
                    self.assertTrue(body.endswith(b"&ok=1\r\n"))
                for f in os.listdir(folder):
                    self.assertIn(read(folder, f), (b"FWS", model.fresh_list(False),
                                                    model.enter(None, False, b"n", b"1", None,
                                                                TODAY).content))

    def test_a_hangup_or_termination_under_load_loses_no_answered_entry(self):
        # Closing the terminal the host runs in sends SIGHUP: it stops as on SIGTERM.
        for sig in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(sig), tempfile.TemporaryDirectory() as folder, Host(folder) as host:
                answered = {}  # list -> names whose entry was answered as stored
                enough = threading.Semaphore(0)

                def player(i):
                    name = "l%02d.txt" % i
                    answered[name] = []
                    for k in range(90):  # fewer than a list's places: none drops out
                        try:
                            status, _, body = host.command({"command": "hs_eintrag",
                                                            "file": name, "name": "p%d" % k,
                                                            "points": str(k + 1)})
                        except OSError:
                            return  # stopped
                        if status == 200 and body.endswith(b"&ok=1\r\n"):
                            answered[name].append(b"p%d" % k)
                        enough.release()

                players = [threading.Thread(target=player, args=(i,)) for i in range(12)]
                for t in players:
                    t.start()
                for _ in range(60):  # answers have come: the host is under load
                    enough.acquire()
                rc, err = host.stop(sig)
                for t in players:
                    t.join()
                self.assertEqual((rc, err.decode().splitlines()[-1]),
                                 (0, "flashtool-host: stopped"))
                # Nothing but the lists is left: no lock, no file half written.
                self.assertEqual(sorted(f for f in os.listdir(folder)),
                                 sorted(name for name, names in answered.items()
                                        if names or os.path.exists(os.path.join(folder, name))))
                for name, names in answered.items():
                    if not names:
                        continue
                    content = read(folder, name)
                    lost = [e for e in names if b"=%s&p" % e not in content]
                    self.assertEqual(lost, [], name)

    def test_a_kill_amid_saves_of_many_entries_together_loses_no_answered_entry(self):
        # Players share lists, so that entries wait for one another and are saved
        # together; the host is killed outright while such saves go on.
        with tempfile.TemporaryDirectory() as folder, Host(folder) as host:
            answered = {"l%d.txt" % i: [] for i in range(3)}
            enough = threading.Semaphore(0)

            def player(i):
                name = "l%d.txt" % (i % 3)
                for k in range(12):  # 8 players a list: 96 entries, none drops out
                    try:
                        status, _, body = host.command({"command": "hs_eintrag", "file": name,
                                                        "name": "p%dk%d" % (i, k),
                                                        "points": str(1000 - k)})
                    except OSError:
                        return  # killed
                    if status == 200 and body.endswith(b"&ok=1\r\n"):
                        answered[name].append(b"p%dk%d" % (i, k))
                    enough.release()

            players = [threading.Thread(target=player, args=(i,)) for i in range(24)]
            for t in players:
                t.start()
            for _ in range(60):
                enough.acquire()
            host.proc.kill()
            host.proc.wait()
            for t in players:
                t.join()
            for name, names in answered.items():
                # The next run that takes the lock finishes a save the kill cut short.
                subprocess.run([CLI_EXE, "hs_check", name], cwd=folder, check=True,
                               env=dict(os.environ, LC_ALL="C"))
                content = read(folder, name)
                lost = [e for e in names if b"=%s&p" % e not in content]
                self.assertEqual(lost, [], name)

    def test_a_signal_the_moment_it_starts_stops_it(self):
        # A signal that lands on a worker thread, or before the host waits for one,
        # must still stop it; such a race shows only now and then, hence the repeats.
        with tempfile.TemporaryDirectory() as folder:
            for i in range(20):
                with self.subTest(i), Host(folder) as host:
                    rc, err = host.stop(signal.SIGINT)
                    self.assertEqual((rc, err.decode().splitlines()[-1:]),
                                     (0, ["flashtool-host: stopped"]))

    def test_listens_on_loopback_port_8080_by_default(self):
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the host does
            try:
                probe.bind(("127.0.0.1", 8080))
            except OSError:
                self.skipTest("port 8080 is in use")
        with tempfile.TemporaryDirectory() as folder:
            proc = subprocess.Popen([HOST_EXE, folder], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            try:
                self.assertEqual(proc.stdout.readline().decode(), "flashtool-host: serving %s on "
                                 "http://127.0.0.1:8080/\n" % os.path.realpath(folder))
            finally:
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(timeout=30), 0)
                proc.stdout.close()

    def test_open_hands_the_start_page_to_the_browser(self):
        with tempfile.TemporaryDirectory() as tmp:
            # xdg-open as the desktop has it, recording what it was given.
            opener = os.path.join(tmp, "xdg-open")
            with open(opener, "w") as f:
                f.write('#!/bin/sh\nprintf %%s "$1" > "%s/opened"\n' % tmp)
            os.chmod(opener, 0o755)
            env = {"PATH": tmp + os.pathsep + os.environ["PATH"]}
            game = os.path.join(tmp, "game")
            blackbox.populate(game, {"Mein Spiel.SWF": b"FWS"})
            # A folder opens the start page; a movie in its place (one dropped onto the
            # program) serves its folder and opens that movie.
            for given, page in ((game, "/"), (os.path.join(game, "Mein Spiel.SWF"),
                                              "/flashtool/?movie=Mein%20Spiel.SWF")):
                with self.subTest(given), Host(given, "--open", env=env) as host:
                    opened = os.path.join(tmp, "opened")
                    while not os.path.exists(opened) or not read(tmp, "opened"):
                        self.assertIsNone(host.proc.poll())
                        time.sleep(0.05)
                    self.assertEqual(read(tmp, "opened").decode(), host.origin + page)
                    self.assertEqual(host.request("GET", "/Mein%20Spiel.SWF")[2], b"FWS")
                    os.remove(opened)

    def test_a_second_host_on_the_same_port_fails(self):
        with tempfile.TemporaryDirectory() as folder, Host(folder) as first:
            proc = subprocess.run([HOST_EXE, "--listen", "127.0.0.1:%d" % first.port, folder],
                                  capture_output=True, timeout=10)
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(proc.stderr, b"flashtool-host: cannot listen on 127.0.0.1:%d: "
                             b"Address already in use\nflashtool-host: another flashtool-host "
                             b"may be running at http://127.0.0.1:%d/ already (stop it with "
                             b"Ctrl+C in its window), or start this one on another port: "
                             b"--listen 127.0.0.1:%d\n" % (first.port, first.port, first.port + 1))

    def test_usage(self):
        for args in ([], ["--listen", "nowhere", "."], ["--bogus", "."], [".", "."],
                     ["/no/such/folder"], ["--exec-codepage", "65001", "."],
                     ["--exec-name", "", "."], ["--ruffle", ".", "."]):
            with self.subTest(args):
                proc = subprocess.run([HOST_EXE, *args], capture_output=True, timeout=10)
                self.assertEqual(proc.returncode, 2)


def own_address():
    """This machine's IPv4 address on its way out to other machines; None without one."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.connect(("192.0.2.1", 9))  # nothing is sent
        except OSError:
            return None
        address = probe.getsockname()[0]
    return None if address.startswith("127.") else address


class Addresses(unittest.TestCase):
    """Where the host listens, and which names it then answers to."""

    def start(self, folder, listen, *extra):
        """The host listening at `listen`: (process, port, its first line)."""
        proc = subprocess.Popen([*RUNNER, HOST_EXE, "--listen", listen, *extra, folder],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={**os.environ, "LC_ALL": "C", **RUN_ENV})
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        first = proc.stdout.readline().decode().strip()
        found = re.search(r":(\d+)/$", first)
        self.assertTrue(found, (first, proc.stderr.read() if proc.poll() is not None else ""))
        proc.stdout.readline()
        return proc, int(found.group(1)), first

    @staticmethod
    def get(address, port, host, method="GET", path="/hs.txt", body=None):
        conn = http.client.HTTPConnection(address, port, timeout=30)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host)
            if body is not None:
                conn.putheader("Content-Type", "application/x-www-form-urlencoded")
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            answer = conn.getresponse()
            return answer.status, answer.read()
        finally:
            conn.close()

    def test_localhost_listens_on_loopback(self):
        with tempfile.TemporaryDirectory() as folder:
            blackbox.populate(folder, {"hs.txt": LIST})
            proc, port, first = self.start(folder, "localhost:0")
            self.assertEqual(first, "flashtool-host: serving %s on http://127.0.0.1:%d/"
                             % (os.path.realpath(folder), port))
            self.assertEqual(self.get("127.0.0.1", port, "localhost:%d" % port), (200, LIST))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=30), 0)
            # Loopback needs no warning.
            self.assertNotIn(b"warning", proc.stderr.read())

    def test_beyond_loopback_it_warns_and_answers_only_its_own_names(self):
        own = own_address()
        with tempfile.TemporaryDirectory() as folder:
            blackbox.populate(folder, {"hs.txt": LIST})
            proc, port, _ = self.start(folder, "0.0.0.0:0", "--allow-host", "Game.Example")
            cases = [
                # (address connected to, Host sent, status)
                ("127.0.0.1", "localhost:%d" % port, 200),
                ("127.0.0.1", "127.0.0.1:%d" % port, 200),
                ("127.0.0.1", "game.example:%d" % port, 200),
                # A page whose name was made to resolve to this machine.
                ("127.0.0.1", "evil.example:%d" % port, 403),
                ("127.0.0.1", "game.example.evil.example:%d" % port, 403),
                # Another machine's address, not the one the request reached.
                ("127.0.0.1", "192.0.2.1:%d" % port, 403),
                # No name, or not one name with at most a port: malformed.
                ("127.0.0.1", "", 400),
                ("127.0.0.1", "localhost:%d@evil.example" % port, 400),
                ("127.0.0.1", "127.0.0.1:99999999999999999999", 400),
            ]
            if own:
                cases += [(own, "%s:%d" % (own, port), 200), (own, "evil.example", 403)]
            for address, name, status in cases:
                with self.subTest(address=address, host=name):
                    answer = self.get(address, port, name)
                    self.assertEqual(answer[0], status)
                    if status != 200:
                        self.assertNotIn(b"Anna", answer[1])
            # Nor can such a page write.
            self.assertEqual(self.get("127.0.0.1", port, "evil.example:%d" % port, "POST",
                                      "/flashtool", b"command=hs_reset&file=hs.txt")[0], 403)
            self.assertEqual(read(folder, "hs.txt"), LIST)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=30), 0)
            warning = proc.stderr.read().decode().splitlines()[0]
            self.assertEqual(warning, "flashtool-host: warning: listening on 0.0.0.0:%d, other "
                             "machines can reach the host, read the files in its folder and run "
                             "commands on its lists; it answers only requests addressed to "
                             "localhost, the IP address they reached or Game.Example" % port)

    def test_names_it_cannot_listen_on_are_refused(self):
        for args, reason in (
                (["--listen", "game.example:8080"],
                 "--listen game.example:8080: HOST must be an IP address or localhost"),
                (["--allow-host", "game.example:8080"],
                 "--allow-host game.example:8080: expected a host name or IP address without "
                 "port, for example game.example")):
            with self.subTest(args), tempfile.TemporaryDirectory() as folder:
                proc = subprocess.run([*RUNNER, HOST_EXE, *args, folder], capture_output=True,
                                      timeout=30, env={**os.environ, **RUN_ENV})
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stderr.decode().splitlines()[0], "flashtool-host: " + reason)


def main():
    global HOST_EXE, CLI_EXE, FAULTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--faults", help="libflashtool_faults.so, for the shared-lock cases")
    args, rest = parser.parse_known_args()
    HOST_EXE, CLI_EXE = os.path.abspath(args.host), os.path.abspath(args.exe)
    FAULTS = args.faults and os.path.abspath(args.faults)
    blackbox.EXE = CLI_EXE
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
