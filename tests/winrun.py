"""Runs the Windows program under wine for the tests.

    python3 tests/winrun.py PROGRAM [ARG...]

runs a console program (the unit tests) in the prepared prefix and exits with its
exit status.

The program is started by tests/winhelper.exe from an exact Windows command line,
so arguments reach it as a Windows caller writes them. Its message boxes are read
from wine's relay trace of MessageBoxW (text, caption and style); without a
display each box returns at once, so a run never waits for a click.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
PREFIX = os.environ.get("FLASHTOOL_WINEPREFIX", os.path.join(REPO, "build", "wine"))
# Runs on a display use a prefix of their own: wine keeps its desktop process per
# prefix, and one left behind by a display that is gone stalls every later run.
DISPLAY_PREFIX = PREFIX + "-x11"
HELPER = os.path.join(REPO, "build", "win64", "winhelper.exe")
HELPER_SOURCE = os.path.join(REPO, "tests", "winhelper.c")

MB_ICONERROR = 0x10
MB_ICONMASK = 0xF0
MB_TASKMODAL = 0x2000
MB_SETFOREGROUND = 0x10000
MB_TOPMOST = 0x40000
# Every box: modal for the program, in front of every window, a full-screen
# topmost one included.
BOX_STYLE = MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST


def environment(display=None, debug="+relay", locale="de_DE.UTF-8"):
    """The environment of a wine run: our own prefix, German regional settings, and a
    display only when one is given."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=DISPLAY_PREFIX if display else PREFIX, WINEDEBUG=debug, LC_ALL=locale)
    if display:
        env["DISPLAY"] = display
    return env


def prepare(display=None):
    """Builds the helper, creates the prefix once (with the relay trace limited to
    MessageBoxW) and keeps a wine server running for a while, which makes each run
    take a fraction of a second instead of seconds. Runs on `display` get their own
    prefix and server; end it with stop() before the display goes."""
    if (not os.path.exists(HELPER)
            or os.path.getmtime(HELPER) < os.path.getmtime(HELPER_SOURCE)):
        os.makedirs(os.path.dirname(HELPER), exist_ok=True)
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-Wall", "-Wextra", "-Werror",
                        "-o", HELPER, HELPER_SOURCE], check=True)
    env = environment(debug="-all")
    if display:
        env["WINEPREFIX"] = DISPLAY_PREFIX
    os.makedirs(env["WINEPREFIX"], exist_ok=True)
    marker = os.path.join(env["WINEPREFIX"], ".flashtool-ready")
    if not os.path.exists(marker):
        subprocess.run([WINE, "wineboot", "-i"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude",
                        "/t", "REG_SZ", "/d", "user32.MessageBoxW", "/f"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A new prefix goes on setting itself up in the background after wineboot
        # returns, and runs meanwhile take seconds each: wait until all of that has
        # ended and the server is gone.
        subprocess.run([WINESERVER, "-w"], env=env, stderr=subprocess.DEVNULL)
        open(marker, "w").close()
    # Persistent for 30 s after its last client, so no one has to stop it. It fails
    # harmlessly when one is running for the prefix already.
    subprocess.run([WINESERVER, "-p30"], env=env, stderr=subprocess.DEVNULL)


def stop(display):
    """Ends the wine server of the runs on `display`, and with it their desktop."""
    subprocess.run([WINESERVER, "-k"], env=environment(display, debug="-all"),
                   stderr=subprocess.DEVNULL)


def windows_path(path):
    """The name wine gives a POSIX path (its drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def quote(arg):
    """An argument as a Windows caller writes it: in double quotes when it is empty
    or holds codes 1 to 32. There is no escape, so a double quote cannot be passed."""
    if isinstance(arg, str):
        arg = arg.encode("cp1252")
    assert b'"' not in arg, "a double quote cannot be passed on a Windows command line"
    if arg == b"" or any(1 <= b <= 32 for b in arg):
        return b'"' + arg + b'"'
    return arg


def quote_wide(arg):
    """The same for a caller that writes its command line in Unicode (UTF-8 here)."""
    assert '"' not in arg, "a double quote cannot be passed on a Windows command line"
    if arg == "" or any(1 <= ord(c) <= 32 for c in arg):
        return ('"' + arg + '"').encode("utf-8")
    return arg.encode("utf-8")


def command_line(exe, args, wide=False):
    program = b'"' + windows_path(exe).encode() + b'"'
    return b" ".join([program] + [quote_wide(a) if wide else quote(a) for a in args])


def start(exe, args, cwd, display=None, debug="+relay", raw_command_line=None, wide=False):
    """Starts the program; returns the Popen, whose `trace` file collects the trace.
    With `wide` the arguments are texts that the program gets through the wide
    functions, as from a caller that writes any character; otherwise they are
    passed as ANSI code page bytes.

    The trace goes to a file, not a pipe: wine processes that the run starts
    (its desktop, its services) inherit it and outlive the run, and a pipe that
    no one reads would stall them and with them every later run."""
    line = raw_command_line if raw_command_line is not None else command_line(exe, args, wide)
    handle, line_file = tempfile.mkstemp(prefix="flashtool-cmdline-")
    with os.fdopen(handle, "wb") as fh:
        fh.write(line)
    trace = tempfile.TemporaryFile()
    proc = subprocess.Popen([WINE, HELPER, "runw" if wide else "run", line_file], cwd=cwd,
                            env=environment(display, debug),
                            stdout=subprocess.DEVNULL, stderr=trace)
    proc.line_file, proc.trace = line_file, trace
    return proc


def finish(proc, timeout=30):
    """Waits for a started run; returns (exit status, boxes, trace)."""
    try:
        proc.wait(timeout=timeout)
        proc.trace.seek(0)
        trace = proc.trace.read()
    finally:
        os.unlink(proc.line_file)
        proc.trace.close()
    return proc.returncode, boxes(trace), trace


def at_once(subject, baseline, wait, rounds=3):
    """Whether the run `subject` (called without arguments) waits for nothing: run in
    turn with `baseline`, a run that fails at once, its quickest time is below the
    slowest baseline time plus half of `wait` (seconds), the wait it must not spend.
    A run that waits adds all of it every time, while load slows both alike. Returns
    the verdict and the times (subject, baseline) for the failure message."""
    times = {"subject": [], "baseline": []}
    for _ in range(rounds):
        for name, run_it in (("baseline", baseline), ("subject", subject)):
            start = time.monotonic()
            run_it()
            times[name].append(time.monotonic() - start)
    return min(times["subject"]) < max(times["baseline"]) + wait / 2, times


def journal_of(path):
    """The journal of a save in place of the list at `path`: named by the file's index,
    which under wine is its inode number, beside it."""
    return os.path.join(os.path.dirname(path),
                        ".flashtool-%016x.journal" % os.stat(path).st_ino)


def seen_waiting(proc, name, timeout=60):
    """Waits until the run `proc` (started with the file channel's warnings in its
    trace) has found `name` held by another program, at least once: then it is
    waiting for it. False when the run ended first."""
    marker = re.compile(rb'Unable to create file L"[^"]*' + re.escape(name.encode())
                        + rb'" \(status c0000043\)')
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if marker.search(os.pread(proc.trace.fileno(), 1 << 24, 0)):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.005)
    return False


_short_date = None


def date_text(day):
    """`day` (a datetime.date) as the Windows programs write it: in the short-date
    format of the prefix's regional settings, which wine's German ones give as
    d.M.yyyy (Windows' own as dd.MM.yyyy)."""
    global _short_date
    if _short_date is None:
        prepare()
        proc = subprocess.run([WINE, "reg", "query", r"HKCU\Control Panel\International",
                               "/v", "sShortDate"], env=environment(debug="-all"),
                              capture_output=True, text=True, errors="replace")
        found = re.search(r"sShortDate\s+REG_SZ\s+(\S+)", proc.stdout)
        _short_date = found.group(1) if found else "dd.MM.yyyy"
    fields = {"d": str(day.day), "dd": "%02d" % day.day, "M": str(day.month),
              "MM": "%02d" % day.month, "yy": "%02d" % (day.year % 100),
              "yyyy": str(day.year)}
    return "".join(fields.get(piece, piece.strip("'"))
                   for piece in re.findall(r"d+|M+|y+|'[^']*'|.", _short_date))


def run(exe, args, cwd, raw_command_line=None, wide=False):
    return finish(start(exe, args, cwd, raw_command_line=raw_command_line, wide=wide))


_STRING = rb'L"((?:[^"\\]|\\.)*)"'
_CALL = re.compile(rb"Call user32\.MessageBoxW\([0-9a-fA-F]+,[0-9a-fA-F]+ " + _STRING
                   + rb",[0-9a-fA-F]+ " + _STRING + rb",([0-9a-fA-F]+)\)")
_ESCAPE = re.compile(rb"\\([0-9a-fA-F]{4}|.)")


def unescape(traced):
    """The text of a string as wine's trace writes it (\\r, \\", \\\\, \\00fc ...)."""
    simple = {b"n": "\n", b"r": "\r", b"t": "\t"}

    def one(match):
        code = match.group(1)
        if len(code) == 4:
            return chr(int(code, 16)).encode("utf-8")
        return simple.get(code, code.decode("latin-1")).encode("utf-8")

    return _ESCAPE.sub(one, traced).decode("utf-8")


def boxes(trace):
    """The message boxes of a run, in order, as (text, caption, style)."""
    return [(unescape(m.group(1)), unescape(m.group(2)), int(m.group(3), 16))
            for m in _CALL.finditer(trace)]


def as_streams(shown):
    """The boxes in the form the POSIX program writes them: the information box's
    text on standard output, the error box as "<title>: <text>" on standard error,
    each CR as a line break and a newline at the end."""
    out, err = b"", b""
    for text, caption, style in shown:
        if style & MB_ICONMASK == MB_ICONERROR:
            err += (caption + ": " + text.replace("\r", "\n") + "\n").encode("utf-8")
        else:
            out += (text.replace("\r", "\n") + "\n").encode("utf-8")
    return out, err


if __name__ == "__main__":
    import sys

    prepare()
    sys.exit(subprocess.run([WINE] + sys.argv[1:], env=environment(debug="-all")).returncode)
