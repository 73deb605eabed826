#!/usr/bin/env python3
"""Score entries through flashtool-host against the command-line program and the
save floor (bench/floor.c), side by side in one run: entries per second, the cost
of one entry and the p50/p99 latency, on one list and on 50 lists, with 50 entering
at once. bench/run.sh --host builds the pieces and calls this.

    host.py --host HOST --exe FLASHTOOL --floor FLOOR --work DIR [--clients 50] [--entries 20]

Every list holds 100 places of the entry that is entered ("Player", 1000 points,
today), so each entry takes place 1, moves every place down and leaves the file as
it was: every entry does the whole work and the same work, as in bench/run.sh.
"""

import argparse
import http.client
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

NAME, POINTS = "Player", "1000"


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def run_clients(clients, entries, job):
    """Runs job(client, i) for every client at once, `entries` times each: the wall
    time and every call's latency."""
    latencies = [[] for _ in range(clients)]

    def worker(c):
        for i in range(entries):
            start = time.perf_counter()
            job(c, i)
            latencies[c].append(time.perf_counter() - start)

    threads = [threading.Thread(target=worker, args=(c,)) for c in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start, [x for row in latencies for x in row]


def process_job(argv, folder, lists):
    """One run of a program per entry: `argv` LIST NAME POINTS."""
    def job(c, i):
        subprocess.run(argv + [lists(c), NAME, POINTS], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
    return job


class HostClients:
    def __init__(self, port, clients, lists):
        self.conns = [http.client.HTTPConnection("127.0.0.1", port) for _ in range(clients)]
        self.lists = lists
        self.busy = 0

    def job(self, c, i):
        body = urllib.parse.urlencode({"command": "hs_eintrag", "file": self.lists(c),
                                       "name": NAME, "points": POINTS})
        while True:
            self.conns[c].request("POST", "/flashtool", body,
                                  {"Content-Type": "application/x-www-form-urlencoded"})
            answer = self.conns[c].getresponse().read()
            if not answer.startswith(b"&ok=0&error=32&"):
                break
            self.busy += 1
        if not answer.endswith(b"&ok=1\r\n"):
            raise RuntimeError(answer[:200])

    def close(self):
        for conn in self.conns:
            conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--entries", type=int, default=20)
    args = parser.parse_args()
    clients, entries = args.clients, args.entries
    os.environ["LC_ALL"] = "C"

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    exe = os.path.abspath(args.exe)
    subprocess.run([exe, "hs_reset", "full.txt"], cwd=work, check=True)
    for _ in range(100):
        subprocess.run([exe, "hs_eintrag", "full.txt", NAME, POINTS], cwd=work, check=True)
    with open(os.path.join(work, "full.txt"), "rb") as f:
        full = f.read()

    def fresh_folder(name, lists):
        folder = os.path.join(work, name)
        os.makedirs(folder)
        for i in range(lists):
            with open(os.path.join(folder, "list%02d.txt" % i), "wb") as f:
                f.write(full)
        return folder

    rows = []
    for lists in (1, clients):
        def which(c, lists=lists):
            return "list%02d.txt" % (c % lists)
        for label, program in (("floor", [os.path.abspath(args.floor)]),
                               ("flashtool", [exe, "hs_eintrag"])):
            folder = fresh_folder("%s-%d" % (label, lists), lists)
            if label == "floor" and lists == 1:
                # The floor takes no lock: one writer at a time, or entries would be lost.
                wall, lat = run_clients(1, clients * entries, process_job(program, folder, which))
            else:
                wall, lat = run_clients(clients, entries, process_job(program, folder, which))
            rows.append((label, lists, 1 if label == "floor" and lists == 1 else clients,
                         wall, lat, 0))
        folder = fresh_folder("host-%d" % lists, lists)
        proc = subprocess.Popen([os.path.abspath(args.host), "--listen", "127.0.0.1:0", folder],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        port = int(re.search(rb":(\d+)/$", proc.stdout.readline().strip()).group(1))
        host = HostClients(port, clients, which)
        try:
            wall, lat = run_clients(clients, entries, host.job)
        finally:
            host.close()
            proc.terminate()
            proc.wait()
        rows.append(("flashtool-host", lists, clients, wall, lat, host.busy))
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                if f.read() != full:
                    raise RuntimeError("%s: the list is not what was entered" % name)

    print("\n%d entries per row (%d at once, %d each)\n" % (clients * entries, clients, entries))
    print("| what | lists | at once | entries/s | ms per entry | p50 ms | p99 ms | busy (32) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    per_entry = {}
    for label, lists, at_once, wall, lat, busy in rows:
        per_entry[(label, lists)] = 1000 * wall / len(lat)
        print("| %s | %d | %d | %.0f | %.2f | %.1f | %.1f | %d |"
              % (label, lists, at_once, len(lat) / wall, 1000 * wall / len(lat),
                 1000 * percentile(lat, 50), 1000 * percentile(lat, 99), busy))
    print()
    for lists in (1, clients):
        print("flashtool-host on %d list(s): %.2f x the floor's cost per entry, %.2f x the CLI's"
              % (lists, per_entry[("flashtool-host", lists)] / per_entry[("floor", lists)],
                 per_entry[("flashtool-host", lists)] / per_entry[("flashtool", lists)]))
    ratio = per_entry[("flashtool-host", clients)] / per_entry[("floor", clients)]
    p99 = 1000 * max(percentile(lat, 99) for label, _, _, _, lat, _ in rows
                     if label == "flashtool-host")
    print("\ntarget: host's cost per entry on distinct lists <= 1.25 x the floor: %.2f x, %s"
          % (ratio, "met" if ratio <= 1.25 else "MISSED"))
    print("target: host's p99 < 50 ms at %d clients: %.1f ms, %s"
          % (clients, p99, "met" if p99 < 50 else "MISSED"))


if __name__ == "__main__":
    main()
