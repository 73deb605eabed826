#!/usr/bin/env python3
"""Load on flashtool-host: 50 clients at once, each entering 20 scores, on one list
and spread over 50 lists, while the command-line program enters scores into the
same lists. Every entry has its own points, so the lists at the end are known
whatever order the entries took (tests/model.py); none may be lost. The only
failure allowed is the documented bounded lock wait (error 32), which the client
answers by sending the entry again, as doc/host.md tells a movie to. Prints the
figures it measured.

    python3 tests/host_load.py --host build/native/flashtool-host --exe build/native/flashtool
"""

import http.client
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host  # noqa: E402
import model  # noqa: E402

CLIENTS = 50
ENTRIES = 20
CLI_ENTRIES = 50


class Client:
    """One player's browser: a kept-alive connection that enters scores."""

    def __init__(self, port):
        self.port = port
        self.conn = None
        self.latencies = []
        self.busy = 0
        self.failures = []

    def enter(self, file, name, points):
        body = urllib.parse.urlencode({"command": "hs_eintrag", "file": file, "name": name,
                                       "points": points}).encode()
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        while True:
            start = time.monotonic()
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                self.conn.request("POST", "/flashtool", body, headers)
                res = self.conn.getresponse()
                answer = res.read()
            except (ConnectionError, http.client.HTTPException) as e:
                # A kept-alive connection the host closed: connect again.
                self.conn.close()
                self.conn = None
                if isinstance(e, http.client.RemoteDisconnected):
                    continue
                self.failures.append(repr(e))
                return
            self.latencies.append(time.monotonic() - start)
            if answer.startswith(b"&ok=0&error=32&"):
                self.busy += 1
                continue
            if res.status != 200 or not answer.endswith(b"&ok=1\r\n"):
                self.failures.append((res.status, answer[:200]))
            return


def run_cli(folder, entries, log):
    for file, name, points in entries:
        while True:
            proc = subprocess.run([host.CLI_EXE, "hs_eintrag", file, name, str(points)],
                                  cwd=folder, capture_output=True, env=dict(os.environ, LC_ALL="C"))
            if proc.returncode == 0:
                break
            if b"E/A-Fehler 32" not in proc.stderr:
                log.append(proc.stderr)
                break
            log.append("busy")


def expected_list(entries):
    table = [(name.encode(), points, 0, host.TODAY)
             for name, points in sorted(entries, key=lambda e: -e[1])]
    return model.format_list((table + [(b"", 0, 0, b"")] * model.PLACES)[:model.PLACES], False)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


class Load(unittest.TestCase):
    def run_load(self, lists):
        """50 clients x 20 entries and the CLI's entries over `lists` lists."""
        with tempfile.TemporaryDirectory() as folder, host.Host(folder) as server:
            names = ["list%02d.txt" % i for i in range(lists)]
            work = {}  # client -> [(file, name, points)]
            for c in range(CLIENTS):
                work[c] = [(names[(c + j) % lists], "c%de%d" % (c, j), c * ENTRIES + j + 1)
                           for j in range(ENTRIES)]
            cli_work = [(names[k % lists], "cli%d" % k, CLIENTS * ENTRIES + k + 1)
                        for k in range(CLI_ENTRIES)]
            clients = [Client(server.port) for _ in range(CLIENTS)]
            cli_log = []
            threads = [threading.Thread(target=lambda c=c: [clients[c].enter(*e)
                                                            for e in work[c]])
                       for c in range(CLIENTS)]
            threads.append(threading.Thread(target=run_cli, args=(folder, cli_work, cli_log)))
            start = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - start
            for c in clients:
                if c.conn is not None:
                    c.conn.close()
            rc, _ = server.stop()
            self.assertEqual(rc, 0)

            self.assertEqual([f for c in clients for f in c.failures], [])
            self.assertEqual([e for e in cli_log if e != "busy"], [])
            for name in names:
                entries = [(n, p) for c in work.values() for f, n, p in c if f == name]
                entries += [(n, p) for f, n, p in cli_work if f == name]
                with self.subTest(name):
                    self.assertEqual(host.read(folder, name), expected_list(entries))
            self.assertEqual(sorted(os.listdir(folder)), names)

            latencies = [x for c in clients for x in c.latencies]
            print("\nhost load, %d list(s): %d entries by %d clients and %d by the CLI in %.1f s "
                  "(%.0f entries/s); latency p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
                  "busy (error 32, sent again): host %d, CLI %d"
                  % (lists, CLIENTS * ENTRIES, CLIENTS, CLI_ENTRIES, elapsed,
                     (CLIENTS * ENTRIES + CLI_ENTRIES) / elapsed,
                     1000 * percentile(latencies, 50), 1000 * percentile(latencies, 99),
                     1000 * max(latencies), sum(c.busy for c in clients),
                     cli_log.count("busy")), file=sys.stderr)

    def test_one_list(self):
        self.run_load(1)

    def test_fifty_lists(self):
        self.run_load(50)


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--exe", required=True)
    args, rest = parser.parse_known_args()
    host.HOST_EXE, host.CLI_EXE = os.path.abspath(args.host), os.path.abspath(args.exe)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
