#!/usr/bin/env python3
"""Hostile input, black box: every byte value in every argument, arguments of 100 KB,
lines of several MB and binary garbage as list and settings files. Each run must end
in the result or error that the reference model in model.py predicts, byte for byte,
never in a crash or a hang (every run has a time limit).

    python3 tests/hostile.py --exe build/native/flashtool [unittest options]

NUL is the one byte that cannot be tested in an argument: POSIX passes arguments as
NUL-terminated strings, so no caller can hand flashtool an argument holding one. NUL
in files is tested.
"""

import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import model  # noqa: E402

TODAY = blackbox.TODAY
EVERY_BYTE = bytes(range(1, 256))
KB100 = 100 * 1024
MB = 1024 * 1024


def run(args, folder, files=None, timeout=120):
    """Runs flashtool in `folder` after writing `files` there; returns the exit status,
    standard output, standard error and the folder's files afterwards."""
    blackbox.populate(folder, files or {})
    env = dict(os.environ, LC_ALL="C")
    proc = subprocess.run([blackbox.EXE] + list(args), cwd=folder, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr, blackbox.snapshot(folder)


class HostileCase(unittest.TestCase):
    maxDiff = 2000

    def check_entry(self, second, content, name, points, time=b"0"):
        """Runs an entry on a list holding `content` (None: no list) and compares all
        of it with the model."""
        kind = b"hs2_eintrag" if second else b"hs_eintrag"
        args = [kind, b"hs.txt", name, points] + ([time] if second else [])
        expected = model.enter(content, second, name, points, time, TODAY)
        with tempfile.TemporaryDirectory() as folder:
            files = {} if content is None else {"hs.txt": content}
            rc, out, err, after = run(args, folder, files)
        self.assertEqual((rc, out), (expected.rc, b""))
        self.assertEqual(err, expected.err)
        self.assertEqual(after, {"hs.txt": expected.content})

    def check_config(self, content, key, value):
        expected = model.config(content, key, value)
        with tempfile.TemporaryDirectory() as folder:
            rc, out, err, after = run([b"config", b"set.txt", key, value], folder,
                                      {"set.txt": content})
        self.assertEqual((rc, out, err), (0, b"", b""))
        self.assertEqual(after, {"set.txt": content if expected is None else expected})


class EveryByte(HostileCase):
    def test_name_with_every_byte(self):
        for second in (False, True):
            with self.subTest(second=second):
                self.check_entry(second, None, EVERY_BYTE, b"3", b"4")

    def test_points_and_time_of_every_single_byte(self):
        for byte in EVERY_BYTE:
            text = bytes([byte])
            with self.subTest(byte=byte):
                self.check_entry(False, None, b"N", text)
                self.check_entry(True, None, b"N", b"1", text)

    def test_points_with_every_byte(self):
        self.check_entry(False, blackbox.FRESH, b"N", EVERY_BYTE)
        self.check_entry(True, blackbox.FRESH2, b"N", b"5", EVERY_BYTE)

    def test_config_value_with_every_byte(self):
        self.check_config(b"&a=1&b=2\r\n&c=3", b"b", EVERY_BYTE)

    def test_config_key_with_every_byte(self):
        for key in (EVERY_BYTE, bytes(b for b in EVERY_BYTE if b not in b"&\r\x1a")):
            with self.subTest(key=len(key)):
                self.check_config(b"&" + key + b"=old&z=1", key, b"new")
                self.check_config(b"&a=1&z=2", key, b"new")

    def test_file_name_with_every_byte(self):
        # "/" separates folders; "\" is taken as "/" on POSIX.
        name = bytes(b for b in EVERY_BYTE if b not in b"/\\")
        with tempfile.TemporaryDirectory() as folder:
            rc, out, err, _ = run([b"hs_reset", name], folder)
            self.assertEqual((rc, out, err), (0, b"", b""))
            self.assertEqual(os.listdir(folder.encode()), [name])
            with open(os.path.join(folder.encode(), name), "rb") as fh:
                self.assertEqual(fh.read(), blackbox.FRESH)

    def test_command_word_with_every_byte(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(run([EVERY_BYTE, b"hs.txt", b"a", b"1"], folder),
                             (0, b"", b"", {}))

    def test_nul_cannot_be_passed_in_an_argument(self):
        # The platform's limit, not flashtool's: execve takes NUL-terminated strings.
        with tempfile.TemporaryDirectory() as folder, self.assertRaises(ValueError):
            run([b"hs_eintrag", b"hs.txt", b"a\x00b", b"1"], folder)

    def test_nul_in_files_passes_unchanged(self):
        names = [(b"a\x00b", 9, b"d\x00"), (b"\x00", 5, b"")]
        self.check_entry(False, blackbox.list_lines(names), b"N", b"7")
        self.check_entry(True, blackbox.list_lines([(b"\x00", 1, 2, b"\x00")], second=True),
                         b"N", b"7")
        self.check_config(b"&a=\x00\x00&b=\x00\r\n\x00&c=1\x1a\x00", b"b", b"2")


class LongArguments(HostileCase):
    def test_100_kb_names_and_values(self):
        rnd = random.Random(1)
        name = rnd.randbytes(KB100).replace(b"\x00", b"\x01")
        self.check_entry(False, None, name, b"5")
        self.check_entry(True, None, name, b"5", b"6")
        self.check_config(b"&a=1&b=2", b"a", name)

    def test_100_kb_numbers(self):
        zeros = b"0" * KB100
        self.check_entry(False, None, b"N", zeros + b"7")
        self.check_entry(False, None, b"N", b" " * (KB100 // 2) + b"$" + zeros[:KB100 // 2] + b"ff")
        self.check_entry(True, None, b"N", b"-" + zeros + b"3", zeros)
        self.check_entry(False, None, b"N", b"9" * KB100)
        self.check_entry(True, None, b"N", b"1", b"x" * KB100)

    def test_100_kb_config_key(self):
        key = b"k" * KB100
        self.check_config(b"&a=1", key, b"v")
        self.check_config(b"&a=1&" + key + b"=old&b=2", key, b"v")

    def test_100_kb_file_name(self):
        name = b"f" * KB100
        for args in ([b"hs_reset", name], [b"hs_check", name], [b"hs_eintrag", name, b"a", b"1"],
                     [b"hs2_eintrag", name, b"a", b"1"]):
            with self.subTest(args[0]), tempfile.TemporaryDirectory() as folder:
                self.assertEqual(run(args, folder),
                                 (1, b"", model.error_output(b"E/A-Fehler 206"), {}))
        with tempfile.TemporaryDirectory() as folder:
            rc, out, err, after = run([b"config", name, b"a", b"1"], folder)
            real = os.path.realpath(folder).encode()
            self.assertEqual((rc, out, after), (1, b"", {}))
            # This message is no error box: no "." is appended.
            self.assertEqual(err, b"flashtool: file not found " + real + b"/" + name + b"\n")


class LongLines(HostileCase):
    def test_list_with_lines_of_several_mb(self):
        rnd = random.Random(2)
        big = rnd.randbytes(5 * MB).replace(b"\r", b"")
        big = big.replace(b"&", b"").replace(b"\x1a", b"")
        entries = [(big, 900, b"d"), (b"B", 800, big)] + [(b"C", 100, b"d")] * 97 + [(big, 1, big)]
        self.check_entry(False, blackbox.list_lines(entries), b"N", b"850")
        entries2 = [(big, 1, 2, b"d"), (b"B", 3, 4, big)]
        self.check_entry(True, blackbox.list_lines(entries2, second=True), b"N", b"3", b"3")

    def test_garbage_of_several_mb_before_the_keys(self):
        noise = b"=%s" % (b"n1=p1=" * MB)
        self.check_entry(False, noise + blackbox.FRESH, b"N", b"1")
        self.check_entry(False, blackbox.FRESH.replace(b"&p1=", b"&p1=" + b"1" * (3 * MB)),
                         b"N", b"1")

    def test_settings_with_lines_of_several_mb(self):
        value = b"v" * (8 * MB)
        self.check_config(b"&a=" + value + b"&b=1", b"b", b"2")
        self.check_config(b"&a=" + value + b"&b=1", b"a", b"2")
        self.check_config(b"&a=1\n" * (2 * MB) + b"&b=2\n", b"b", b"3")
        self.check_config(b"&a=1\r" * (2 * MB) + b"&b=2\r\n", b"b", b"3")


def mutate(rnd, content, count):
    data = bytearray(content)
    for _ in range(count):
        pos = rnd.randrange(len(data))
        action = rnd.randrange(3)
        if action == 0:
            data[pos] = rnd.randrange(256)
        elif action == 1:
            del data[pos]
        else:
            data.insert(pos, rnd.choice(b"&=\r\n\x1a0-$x9 p"))
    return bytes(data)


def token_soup(rnd, size):
    tokens = [b"&n", b"&p", b"&d", b"&name", b"&punkte", b"&zeit", b"&datum", b"1", b"12",
              b"=", b"&", b"\r\n", b"\r", b"\n", b"-", b"$", b"0x", b"ff", b" ", b"\x1a",
              b"\x00", b"&ok=1"]
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(tokens) if rnd.random() < 0.8 else bytes([rnd.randrange(256)])
    return bytes(out)


class Garbage(HostileCase):
    def inputs(self):
        rnd = random.Random(3)
        for size in (1, 100, 4096, 65536, MB):
            yield "random %d" % size, rnd.randbytes(size)
        for i in range(6):
            yield "tokens %d" % i, token_soup(rnd, rnd.choice((200, 3000, 20000)))
        for i in range(60):
            base = blackbox.FRESH2 if i % 2 else blackbox.list_lines([(b"A", 5, b"d")] * 10)
            yield "mutated list %d" % i, mutate(rnd, base, rnd.randrange(1, 4))

    def test_garbage_as_list_file(self):
        for label, content in self.inputs():
            with self.subTest(label):
                self.check_entry(False, content, b"N", b"7")
                self.check_entry(True, content, b"N", b"7", b"3")
                with tempfile.TemporaryDirectory() as folder:
                    self.assertEqual(run([b"hs_check", b"hs.txt"], folder, {"hs.txt": content}),
                                     (0, b"", b"", {"hs.txt": content}))

    def test_garbage_as_settings_file(self):
        for label, content in self.inputs():
            with self.subTest(label):
                for key in (b"p1", b"n1", b"1", b""):
                    self.check_config(content, key, b"new&value")


if __name__ == "__main__":
    blackbox.main()  # takes --exe and runs the tests of this module
