#!/usr/bin/env python3
"""flashtool-host as a site's public score server: Debian's nginx, with a self-signed
certificate, in front of the host on loopback, configured with the very file the
README shows (examples/nginx/flashtool-host.conf, its names and paths moved to a
scratch folder). Clients connect from addresses of their own in 127.0.0.0/8, as
players on the Internet would from theirs.

    python3 tests/public.py --host build/native/flashtool-host [--ruffle DIR]

The example movie is played in Debian's chromium with the build's Ruffle (default: ruffle/
beside the host), through tests/flash/site.mjs (playwright-core from tests/flash).
"""

import argparse
import base64
import concurrent.futures
import hashlib
import json
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HOST_EXE = None
RUFFLE = None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "nginx", "flashtool-host.conf")
TLS = ssl.create_default_context()
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def moved(conf, replacements):
    """The example with each (old, new) replaced: every old text must be in it, so the
    file tested is the file shown."""
    for old, new in replacements:
        if old not in conf:
            raise AssertionError("examples/nginx/flashtool-host.conf has no %r" % old)
        conf = conf.replace(old, new)
    return conf


class Site:
    """flashtool-host on a game folder, and nginx in front of it on https."""

    def __init__(self, tmp, *host_options, ruffle=None):
        """ruffle: the folder of Ruffle's web files; by default a small stand-in."""
        self.tmp = tmp
        self.folder = os.path.join(tmp, "game")
        os.makedirs(self.folder)
        if ruffle is None:
            ruffle = os.path.join(tmp, "ruffle")
            os.makedirs(ruffle)
            with open(os.path.join(ruffle, "ruffle.js"), "w") as f:
                f.write("// Ruffle's loader\n" + "window.RufflePlayer = {};\n" * 2000)
            with open(os.path.join(ruffle, "core.wasm"), "wb") as f:
                f.write(b"\0asm\1\0\0\0" + b"\0" * 100000)
        self.host = subprocess.Popen(
            [HOST_EXE, "--listen", "127.0.0.1:0", "--trust-proxy", "127.0.0.1",
             "--allow-host", "game.example", "--ruffle", ruffle, *host_options, self.folder],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "LC_ALL": "C"})
        found = re.search(rb":(\d+)/$", self.host.stdout.readline().strip())
        if not found:
            self.host.kill()
            raise RuntimeError("flashtool-host did not start: %r" % self.host.stderr.read())
        self.host_port = int(found.group(1))
        self.log = []
        self.reader = threading.Thread(target=lambda: self.log.extend(self.host.stderr))
        self.reader.start()

        key, cert = os.path.join(tmp, "site.key"), os.path.join(tmp, "site.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        # What a browser pins the certificate by: the SHA-256 of its public key (DER).
        public_key = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "der"],
                                    check=True, capture_output=True).stdout
        self.spki = base64.b64encode(hashlib.sha256(public_key).digest()).decode()
        self.port = free_port()
        with open(EXAMPLE) as f:
            site = moved(f.read(), [
                ("listen 443 ssl http2;", "listen 127.0.0.1:%d ssl http2;" % self.port),
                ("listen [::]:443 ssl http2;", ""),
                ("server 127.0.0.1:8080;", "server 127.0.0.1:%d;" % self.host_port),
                ("/etc/ssl/certs/game.example.pem", cert),
                ("/etc/ssl/private/game.example.key", key),
                ("/var/cache/nginx/flashtool-host", os.path.join(tmp, "cache")),
            ])
        nginx = os.path.join(tmp, "nginx")
        os.makedirs(os.path.join(nginx, "logs"))
        with open(os.path.join(nginx, "site.conf"), "w") as f:
            f.write(site)
        # What Debian's nginx.conf has around the sites, in the scratch folder.
        with open(os.path.join(nginx, "nginx.conf"), "w") as f:
            f.write("""
%s
worker_processes 2;
pid %s/nginx.pid;
error_log %s/logs/error.log;
events { worker_connections 4096; }
http {
    include /etc/nginx/mime.types;
    access_log %s/logs/access.log;
    client_body_temp_path %s/body;
    proxy_temp_path %s/proxy;
    fastcgi_temp_path %s/fastcgi;
    uwsgi_temp_path %s/uwsgi;
    scgi_temp_path %s/scgi;
    include %s/site.conf;
}
""" % (("user root;" if os.geteuid() == 0 else ""), *([nginx] * 9)))
        self.nginx = subprocess.Popen(["nginx", "-p", nginx, "-c", os.path.join(nginx, "nginx.conf"),
                                       "-g", "daemon off;"],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # Ready once it answers.
        for _ in range(500):
            if self.nginx.poll() is not None:
                raise RuntimeError("nginx did not start: %r" % self.nginx.stdout.read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)

    def connect(self, source="127.0.0.1"):
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=60, context=TLS,
                                           source_address=(source, 0))

    def lines(self):
        return [line.decode().rstrip("\n") for line in self.log]

    def close(self):
        self.nginx.terminate()
        self.nginx.wait(timeout=30)
        self.nginx.stdout.close()
        self.host.terminate()
        self.host.wait(timeout=30)
        self.reader.join()
        self.host.stdout.close()
        self.host.stderr.close()


def enter(conn, lst, name, points, headers=None):
    """(status, Retry-After, body) of one entry through `conn`, as a page at
    https://localhost:PORT/ sends it."""
    body = urllib.parse.urlencode({"command": "hs_eintrag", "file": lst, "name": name,
                                   "points": str(points)})
    origin = "https://localhost:%d" % conn.port
    conn.request("POST", "/flashtool", body, {
        "Host": "localhost:%d" % conn.port, "Origin": origin,
        "Content-Type": "application/x-www-form-urlencoded", **(headers or {})})
    answer = conn.getresponse()
    return answer.status, answer.getheader("Retry-After"), answer.read()


def entries(body):
    """(name, points) of each filled place of a list as answered."""
    fields = dict(urllib.parse.parse_qsl(body.decode().replace("\r\n", ""), keep_blank_values=True))
    return {(fields["n%d" % i], int(fields["p%d" % i])) for i in range(1, 101)
            if fields.get("n%d" % i)}


class Public(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.site = Site(tmp.name)
        self.addCleanup(self.site.close)

    def test_200_players_on_10_lists_every_answered_entry_in_its_list(self):
        clients, each, lists = 200, 20, 10
        answered = {}  # list: {(name, points)}
        lock = threading.Lock()

        def player(c):
            conn = self.site.connect("127.0.1.%d" % (c % 250 + 1) if c >= 250 else
                                     "127.0.0.%d" % (c + 10))
            mine = []
            try:
                for k in range(each):
                    lst, name, points = "l%d.txt" % ((c + k) % lists), "c%de%d" % (c, k), c * 100 + k
                    status, _, body = enter(conn, lst, name, points)
                    self.assertEqual(status, 200, body)
                    # The answer is the list as it stood with this entry in it: there,
                    # unless it ranks below every place.
                    got = entries(body)
                    self.assertTrue((name, points) in got or
                                    (len(got) == 100 and points < min(p for _, p in got)))
                    mine.append((lst, (name, points)))
            finally:
                conn.close()
            with lock:
                for lst, entry in mine:
                    answered.setdefault(lst, set()).add(entry)

        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(clients) as pool:
            for future in [pool.submit(player, c) for c in range(clients)]:
                future.result()
        seconds = time.monotonic() - start
        print("\n%d entries through nginx in %.1f s (%.0f entries/s)"
              % (clients * each, seconds, clients * each / seconds), file=sys.stderr)
        conn = self.site.connect()
        for lst, entered in sorted(answered.items()):
            conn.request("GET", "/" + lst, headers={"Host": "localhost:%d" % self.site.port})
            stored = entries(conn.getresponse().read())
            best = set(sorted(entered, key=lambda e: -e[1])[:100])
            self.assertEqual(stored, best, lst)
        conn.close()
        # The log names each player's own address, never the proxy's.
        posts = [line for line in self.site.lines() if " POST /flashtool " in line]
        self.assertEqual(len(posts), clients * each)
        self.assertFalse([line for line in posts if line.startswith("127.0.0.1 ")])
        self.assertEqual({line.split()[0] for line in posts},
                         {"127.0.0.%d" % (c + 10) for c in range(clients)})

    def test_a_client_over_its_limit_gets_429_while_others_go_on(self):
        abuser, other = self.site.connect("127.0.0.250"), self.site.connect("127.0.0.251")
        self.addCleanup(abuser.close)
        self.addCleanup(other.close)
        statuses = []
        for k in range(60):
            status, retry_after, _ = enter(abuser, "hs.txt", "abuser%d" % k, 1000000 + k)
            statuses.append(status)
            if status == 429:
                self.assertGreaterEqual(int(retry_after), 1)
                abuser.close()  # the host closes after a refusal; nginx keeps its own
            # Another player's entries go through meanwhile.
            if k % 6 == 0:
                self.assertEqual(enter(other, "hs.txt", "other%d" % k, k)[0], 200)
        self.assertIn(429, statuses)
        self.assertEqual(set(statuses), {200, 429})
        conn = self.site.connect()
        conn.request("GET", "/hs.txt", headers={"Host": "localhost:%d" % self.site.port})
        stored = entries(conn.getresponse().read())
        conn.close()
        self.assertEqual({n for n, _ in stored if n.startswith("abuser")},
                         {"abuser%d" % k for k, s in enumerate(statuses) if s == 200})
        said = [line for line in self.site.lines() if "over its limit" in line]
        self.assertEqual(said, ["flashtool-host: 127.0.0.250 is over its limit of 10 commands a "
                                "second: answered 429 (said once a minute)"])

    def test_a_forged_forwarding_field_changes_nothing(self):
        # Through nginx: the client's own X-Forwarded-For stands before the address
        # nginx adds, and the log names the address nginx saw.
        conn = self.site.connect("127.0.0.77")
        forged = {"X-Forwarded-For": "203.0.113.9", "Forwarded": "for=203.0.113.9",
                  "X-Forwarded-Host": "evil.example"}
        self.assertEqual(enter(conn, "hs.txt", "a", 1, forged)[0], 200)
        conn.close()
        # Straight to the host from an address that is no trusted proxy: ignored.
        direct = http.client.HTTPConnection("127.0.0.1", self.site.host_port, timeout=30,
                                            source_address=("127.0.0.78", 0))
        direct.request("POST", "/flashtool", "command=hs_eintrag&file=hs.txt&name=b&points=1",
                       {"Host": "127.0.0.1:%d" % self.site.host_port,
                        "Content-Type": "application/x-www-form-urlencoded",
                        "X-Forwarded-For": "203.0.113.9", "X-Forwarded-Proto": "https",
                        "Origin": "https://127.0.0.1:%d" % self.site.host_port})
        self.assertEqual(direct.getresponse().status, 403)  # an https page is another origin
        direct.close()
        for _ in range(500):
            if len(self.site.lines()) >= 2:
                break
            time.sleep(0.01)
        lines = self.site.lines()
        self.assertTrue(lines[0].startswith("127.0.0.77 POST /flashtool 200"), lines)
        self.assertTrue(lines[1].startswith("127.0.0.78 POST /flashtool 403"), lines)
        self.assertNotIn("203.0.113.9", "".join(lines))

    def test_ruffle_compressed_cached_and_typed(self):
        conn = self.site.connect()
        for attempt, cached in ((1, "MISS"), (2, "HIT")):
            conn.request("GET", "/ruffle/core.wasm", headers={
                "Host": "localhost:%d" % self.site.port, "Accept-Encoding": "gzip"})
            answer = conn.getresponse()
            body = answer.read()
            self.assertEqual((answer.status, answer.getheader("Content-Type"),
                              answer.getheader("Content-Encoding"), answer.getheader("X-Cache")),
                             (200, "application/wasm", "gzip", cached), attempt)
            self.assertLess(len(body), 10000)
            self.assertIn("max-age=86400", answer.getheader("Cache-Control"))
        conn.close()


class Movie(unittest.TestCase):
    """The example movie, played in Chromium at https://localhost:PORT/ with the real Ruffle."""

    def setUp(self):
        missing = [what for what, there in (
            ("Ruffle's web files in %s (the build's ruffle target)" % RUFFLE,
             os.path.exists(os.path.join(RUFFLE, "ruffle.js"))),
            ("playwright-core (npm ci in tests/flash)",
             os.path.isdir(os.path.join(ROOT, "tests", "flash", "node_modules", "playwright-core"))),
            ("Debian's chromium", os.path.exists("/usr/bin/chromium")),
            ("haxe", shutil.which("haxe")), ("node", shutil.which("node"))) if not there]
        if missing:
            self.fail("the movie needs " + ", ".join(missing))
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.site = Site(tmp.name, ruffle=RUFFLE)
        self.addCleanup(self.site.close)
        subprocess.run([os.path.join(ROOT, "examples", "highscore", "build.sh"), self.site.folder],
                       check=True, capture_output=True)

    def test_the_example_movie_enters_a_score_through_the_proxy(self):
        name, points = "Zo\xe9 & Tom", 4242
        played = subprocess.run(
            ["node", os.path.join(ROOT, "tests", "flash", "site.mjs"),
             "--origin", "https://localhost:%d" % self.site.port, "--spki", self.site.spki,
             "--name", name, "--points", str(points)],
            capture_output=True, text=True)
        self.assertEqual(played.returncode, 0, played.stderr + "\n".join(self.site.lines()))
        outcome = json.loads(played.stdout)
        self.assertEqual((outcome["check"], outcome["entry"], outcome["blocked"]), (200, 200, []))
        self.assertEqual(dict(urllib.parse.parse_qsl(outcome["sent"])),
                         {"command": "hs_eintrag", "file": "highscore.txt", "name": name,
                          "points": str(points)})
        # The answer is the list as saved, and the list on disk holds the entry.
        answer = bytes.fromhex(outcome["body"])
        with open(os.path.join(self.site.folder, "highscore.txt"), "rb") as f:
            self.assertEqual(f.read(), answer)
        self.assertEqual(entries(answer), {(name, points)})
        # The movie's two commands (hs_check, hs_eintrag) reached the host, each once.
        posts = [line for line in self.site.lines() if " POST /flashtool " in line]
        self.assertEqual(len(posts), 2, self.site.lines())


def main():
    global HOST_EXE, RUFFLE
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--ruffle")
    args, rest = parser.parse_known_args()
    HOST_EXE = os.path.abspath(args.host)
    RUFFLE = os.path.abspath(args.ruffle or os.path.join(os.path.dirname(HOST_EXE), "ruffle"))
    if not shutil.which("nginx"):
        sys.exit("public: needs Debian's nginx")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
