#!/usr/bin/env python3
"""Score entries through flashtool-host against the command-line program and the
save floor (bench/floor.c), side by side in one run: entries per second, the cost
of one entry and the p50/p99 latency, on one list and on 50 lists, with 50 entering
at once. bench/run.sh --host builds the pieces and calls this.

    host.py --host HOST --exe FLASHTOOL --floor FLOOR --work DIR [--clients 50] [--entries 20]

Every list holds 100 places of the entry that is entered ("Player", 1000 points,
today), so each entry takes place 1, moves every place down and leaves the file as
it was: every entry does the whole work and the same work, as in bench/run.sh.

Then two rows of a public server's load (skipped with --crowd 0):
- a crowd of --crowd clients (1,000) on --crowd-lists lists (100), each entering
  --crowd-entries times through one kept-alive connection, driven by
  --crowd-processes asyncio processes (2) that start together (their CPU is reported:
  one near 100 % of a core, the clients are the bottleneck);
  entries/s, p50, p99, the host's CPU and peak RSS;
- --idle connections (10,000) held open by another process, which opens each again as
  soon as the host drops it at its time limits, while new clients (a new connection
  per entry) enter scores: their p50/p99 without and with the idle crowd, in one run,
  and the host's RSS, over --idle-seconds (8: past the host's time limits for a
  request, so the new clients meet the crowd dropped and coming back). The descriptor
  limit is raised for the host and the clients as far as allowed (the hard limit too
  with CAP_SYS_RESOURCE); below what the crowd needs, the row says so.

    host.py ... [--crowd 1000] [--crowd-lists 100] [--crowd-entries 20]
                [--crowd-processes 2] [--idle 10000]
                [--idle-seconds 8]
"""

import argparse
import asyncio
import http.client
import json
import os
import re
import resource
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


def start_host(host, folder):
    """flashtool-host on a free port serving folder: (process, port, connection cap)."""
    proc = subprocess.Popen([host, "--listen", "127.0.0.1:0", folder],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    port = int(re.search(rb":(\d+)/$", proc.stdout.readline().strip()).group(1))
    proc.stdout.readline()  # where its Ruffle is
    cap = re.search(rb"up to (\d+) connections", proc.stdout.readline())
    return proc, port, int(cap.group(1)) if cap else 0


def sockets_held(pid):
    """How many sockets a process has open."""
    held = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            held += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return held


def stop_host(proc):
    proc.terminate()
    proc.wait()
    proc.stdout.close()


def memory_kb(pid):
    """(VmRSS, VmHWM) of a process, in KB."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def raise_descriptor_limit(wanted):
    """Raises this process's descriptor limit (its children inherit it) towards wanted,
    the hard limit too where allowed (root): the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return wanted
        except (ValueError, OSError):
            wanted = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    return max(soft, wanted)


def entry_request(port, lst):
    body = urllib.parse.urlencode({"command": "hs_eintrag", "file": lst, "name": NAME,
                                   "points": POINTS}).encode()
    return (b"POST /flashtool HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
            % (port, len(body)) + body)


async def answer_body(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    if not head.startswith(b"HTTP/1.1 200 ") or not length:
        raise RuntimeError("answer: %r" % head[:200])
    return await reader.readexactly(int(length.group(1)))


async def crowd_entries(port, clients, entries, lists, first=0, ready=None):
    """clients kept-alive connections (numbered from `first`, client c on list c % lists),
    each entering `entries` times in a row once all are open and ready() has returned:
    (wall seconds, latencies, busy answers retried)."""
    conns = []
    for _ in range(clients):
        conns.append(await asyncio.open_connection("127.0.0.1", port))
    if ready:
        await ready()
    busy = 0

    async def client(c, reader, writer):
        nonlocal busy
        request = entry_request(port, "list%02d.txt" % (c % lists))
        latencies = []
        for _ in range(entries):
            start = time.perf_counter()
            while True:
                writer.write(request)
                answer = await answer_body(reader)
                if not answer.startswith(b"&ok=0&error=32&"):
                    break
                busy += 1
            latencies.append(time.perf_counter() - start)
            if not answer.endswith(b"&ok=1\r\n"):
                raise RuntimeError(answer[:200])
        return latencies

    start = time.perf_counter()
    rows = await asyncio.gather(*(client(first + c, r, w) for c, (r, w) in enumerate(conns)))
    wall = time.perf_counter() - start
    for _, writer in conns:
        writer.close()
    return wall, [x for row in rows for x in row], busy


def crowd_part(port, first, clients, entries, lists):
    """One process's share of the crowd: prints "ready" once its connections are open,
    enters once a line comes on standard input, then prints what it saw as JSON."""
    async def go():
        print("ready", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)

    cpu = own_cpu_seconds()
    wall, lat, busy = asyncio.run(crowd_entries(port, clients, entries, lists, first, go))
    print(json.dumps({"wall": wall, "latencies": lat, "busy": busy,
                      "cpu": own_cpu_seconds() - cpu}), flush=True)


def run_crowd(port, clients, entries, lists, processes):
    """The crowd, split over `processes` client processes that start entering together:
    (wall seconds, latencies, busy, the clients' CPU seconds, the busiest one's)."""
    parts = []
    for p in range(processes):
        first, last = clients * p // processes, clients * (p + 1) // processes
        parts.append(subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--crowd-part", str(port), str(first),
             str(last - first), str(entries), str(lists)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    try:
        for part in parts:
            if part.stdout.readline().strip() != "ready":
                raise RuntimeError("a crowd process did not open its connections")
        for part in parts:
            part.stdin.write("go\n")
            part.stdin.flush()
        seen = [json.loads(part.stdout.readline()) for part in parts]
    finally:
        for part in parts:
            part.stdin.close()
            part.wait()
            part.stdout.close()
    return (max(s["wall"] for s in seen), [x for s in seen for x in s["latencies"]],
            sum(s["busy"] for s in seen), sum(s["cpu"] for s in seen),
            max(s["cpu"] for s in seen))


def idle_crowd(port, count):
    """Holds `count` connections to the host open that send nothing, each opened again
    when the host drops it, until standard input closes. Prints "open N" once all are
    open, then the number of times it opened one again."""
    async def crowd():
        reopened = 0
        opening = asyncio.Semaphore(256)  # the listen backlog takes a few hundred at once
        stop = asyncio.Event()
        ready = asyncio.Event()
        opened = 0

        async def hold():
            nonlocal reopened, opened
            first = True
            while not stop.is_set():
                async with opening:
                    try:
                        reader, writer = await asyncio.open_connection("127.0.0.1", port)
                    except OSError:
                        await asyncio.sleep(0.05)
                        continue
                if first:
                    first = False
                    opened += 1
                    if opened == count:
                        ready.set()
                else:
                    reopened += 1
                reading = asyncio.ensure_future(reader.read())
                stopping = asyncio.ensure_future(stop.wait())
                await asyncio.wait({reading, stopping}, return_when=asyncio.FIRST_COMPLETED)
                reading.cancel()
                stopping.cancel()
                writer.close()

        loop = asyncio.get_running_loop()
        loop.add_reader(sys.stdin.fileno(), lambda: (sys.stdin.read(), stop.set()))
        holders = [asyncio.ensure_future(hold()) for _ in range(count)]
        await ready.wait()
        print("open %d" % count, flush=True)
        await stop.wait()
        await asyncio.gather(*holders, return_exceptions=True)
        print(reopened, flush=True)

    asyncio.run(crowd())


def new_client_entries(port, clients, entries, lists):
    """Entries by `clients` at once, each on a connection of its own: latencies."""
    def job(c, i):
        conn = http.client.HTTPConnection("127.0.0.1", port)
        try:
            conn.request("POST", "/flashtool", urllib.parse.urlencode(
                {"command": "hs_eintrag", "file": "list%02d.txt" % ((c + i) % lists),
                 "name": NAME, "points": POINTS}),
                {"Content-Type": "application/x-www-form-urlencoded"})
            if not conn.getresponse().read().endswith(b"&ok=1\r\n"):
                raise RuntimeError("a new client's entry failed")
        finally:
            conn.close()
    return run_clients(clients, entries, job)[1]


def check_lists(folder, full):
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            if f.read() != full:
                raise RuntimeError("%s: the list is not what was entered" % name)


def crowd_rows(args, fresh_folder, full):
    """The crowd on kept-alive connections, then new clients beside idle connections."""
    limit = raise_descriptor_limit(2 * (args.idle + args.crowd) + 1024)
    host = os.path.abspath(args.host)
    print("\nload average before: %s; descriptor limit %d" % (os.getloadavg(), limit))

    folder = fresh_folder("crowd", args.crowd_lists)
    proc, port, _ = start_host(host, folder)
    try:
        host_cpu = cpu_seconds(proc.pid)
        wall, lat, busy, clients_cpu, busiest_cpu = run_crowd(
            port, args.crowd, args.crowd_entries, args.crowd_lists, args.crowd_processes)
        host_cpu = cpu_seconds(proc.pid) - host_cpu
        _, peak = memory_kb(proc.pid)
    finally:
        stop_host(proc)
    check_lists(folder, full)
    print("\n%d clients on %d lists, kept-alive connections, %d entries each, driven by %d "
          "client processes\n" % (args.crowd, args.crowd_lists, args.crowd_entries,
                                  args.crowd_processes))
    print("| entries/s | p50 ms | p99 ms | busy (32) | host CPU | clients' CPU (busiest) "
          "| host peak RSS |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    print("| %.0f | %.1f | %.1f | %d | %.0f %% | %.0f %% (%.0f %%) | %.1f MB |"
          % (len(lat) / wall, 1000 * percentile(lat, 50), 1000 * percentile(lat, 99), busy,
             100 * host_cpu / wall, 100 * clients_cpu / wall, 100 * busiest_cpu / wall,
             peak / 1024))
    p99 = 1000 * percentile(lat, 99)
    print("target: p99 < 50 ms at %d clients: %.1f ms, %s"
          % (args.crowd, p99, "met" if p99 < 50 else "MISSED"))

    folder = fresh_folder("idle", 10)
    proc, port, cap = start_host(host, folder)
    crowd = None
    try:
        new_clients = max(1, min(20, args.idle))
        # Over the cap, each connection the crowd opens again takes another's place, and
        # the crowd churns instead of idling: it stays below, with room for the newcomers.
        idle = min(args.idle, cap - 2 * new_clients - 16) if cap else args.idle
        alone = new_client_entries(port, new_clients, 10, 10)
        rss_alone, _ = memory_kb(proc.pid)
        crowd = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--idle-crowd",
                                  str(port), str(idle)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if crowd.stdout.readline().split() != [b"open", str(idle).encode()]:
            raise RuntimeError("the idle crowd did not open its connections")
        # Long enough for the host to drop the crowd at its time limits and the crowd to
        # come back: the new clients meet that wave too.
        held, beside = sockets_held(proc.pid), []
        until = time.monotonic() + args.idle_seconds
        while True:
            beside += new_client_entries(port, new_clients, 10, 10)
            held = min(held, sockets_held(proc.pid))
            if time.monotonic() >= until:
                break
        rss_crowd, peak = memory_kb(proc.pid)
        crowd.stdin.close()
        reopened = int(crowd.stdout.readline())
    finally:
        if crowd:
            crowd.wait()
            crowd.stdout.close()
        stop_host(proc)
    check_lists(folder, full)
    print("\nnew clients (%d at once, a connection per entry) beside %d idle connections\n"
          % (new_clients, idle))
    print("| idle connections | p50 ms | p99 ms | host RSS |")
    print("|---:|---:|---:|---:|")
    for count, lat, rss in ((0, alone, rss_alone), (idle, beside, rss_crowd)):
        print("| %d | %.1f | %.1f | %.1f MB |"
              % (count, 1000 * percentile(lat, 50), 1000 * percentile(lat, 99), rss / 1024))
    print("host peak RSS %.1f MB; its cap %d connections; it held at least %d sockets "
          "meanwhile; the crowd opened %d connections again after the host dropped them "
          "(at its time limits for a request, or for a newcomer over the cap)"
          % (peak / 1024, cap, held, reopened))
    if idle < args.idle:
        print("(%d idle asked for, but the descriptor limit, %d, lets the host hold only %d "
              "connections: raise the hard limit, as root with CAP_SYS_RESOURCE)"
              % (args.idle, limit, cap))
    print("load average after: %s" % (os.getloadavg(),))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--entries", type=int, default=20)
    parser.add_argument("--crowd", type=int, default=1000)
    parser.add_argument("--crowd-lists", type=int, default=100)
    parser.add_argument("--crowd-entries", type=int, default=20)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--idle-seconds", type=float, default=8)
    parser.add_argument("--crowd-processes", type=int, default=2)
    if sys.argv[1:2] == ["--crowd-part"]:
        crowd_part(*map(int, sys.argv[2:7]))
        return
    if sys.argv[1:2] == ["--idle-crowd"]:
        idle_crowd(int(sys.argv[2]), int(sys.argv[3]))
        return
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
    if args.crowd:
        crowd_rows(args, fresh_folder, full)


if __name__ == "__main__":
    main()
