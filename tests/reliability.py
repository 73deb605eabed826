#!/usr/bin/env python3
"""Reliability under real faults, as the "reliability" tier of scripts/test.sh runs it:
a full disk, runs killed mid-save, files and folders that cannot be written, many runs
at once, files of hundreds of MB, and lists that several users share (owners, groups,
ACLs, readers trying to block the lock). Each case checks the files byte for byte
afterwards; the figures that show how hard the program was pushed are printed at the
end.

    python3 tests/reliability.py --exe build/native/flashtool \
        [--faults build/native/libflashtool_faults.so] [--kills 200] [--runs 50]
        [--big-mb 200] [--capacity] [unittest options]

Some cases need root: mounting a small tmpfs (a full disk, a read-only file system)
and running flashtool as an ordinary user (read-only files and folders, which root
may write all the same; lists shared by test users the run adds on free ids, in a group
of their own). Without root they are skipped, saying so. --faults names the
LD_PRELOAD library built from tests/fault_preload.cpp; without it the cases that
inject system-call failures are skipped.
"""

import argparse
import collections
import contextlib
import errno
import grp
import itertools
import os
import pwd
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import model  # noqa: E402

ARGS = None
EXE = None  # a copy of the program that an ordinary user may run
TODAY = blackbox.TODAY
NOBODY = 65534
FIGURES = []


LOCK_TIMEOUT = blackbox.LOCK_WAIT_SECONDS


def figure(text):
    FIGURES.append(text)
    print("\n  figure: " + text, file=sys.stderr)


def is_root():
    return os.geteuid() == 0


def run(args, cwd, env=None, user=None, timeout=60, groups=None):
    """Runs flashtool, as `user` (with its own group, or `groups`) when given."""
    full_env = dict(os.environ, LC_ALL="C")
    full_env.update(env or {})
    if user is not None and groups is None:
        groups = [user]
    proc = subprocess.run([EXE] + list(args), cwd=cwd, env=full_env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, user=user,
                          group=groups[0] if groups else None,
                          extra_groups=groups[1:] if groups else None)
    return proc.returncode, proc.stdout, proc.stderr


def error(message):
    return model.error_output(message.encode())


def refused(file, cause):
    """A refused save: the box, then the line that says why."""
    return (1, b"", blackbox.refused(file, cause))


def fault_env(test, **faults):
    """The environment that loads the fault library with the given faults set."""
    if not ARGS.faults:
        test.skipTest("no fault library given (--faults)")
    env = {"LD_PRELOAD": ARGS.faults}
    env.update({"FLASHTOOL_FAULT_" + k.upper(): str(v) for k, v in faults.items()})
    return env


def save_modes(test):
    """The two ways a save can write its temporary file: unnamed (O_TMPFILE, where the
    file system has it) and named beside the target (where it has not)."""
    yield "unnamed temporary file", {}
    if ARGS.faults:
        yield "named temporary file", fault_env(test, no_tmpfile=1)


def helper_name(path, suffix):
    """The name of a helper file of the list at `path` in its folder:
    `.flashtool-DEV-INO<suffix>`, DEV 0 where the list is on its folder's file system."""
    st, folder = os.stat(path), os.stat(os.path.dirname(os.path.abspath(path)))
    return ".flashtool-%x-%x%s" % (0 if st.st_dev == folder.st_dev else st.st_dev, st.st_ino,
                                   suffix)


def write(path, content):
    with open(path, "wb") as fh:
        fh.write(content)


def read(path):
    with open(path, "rb") as fh:
        return fh.read()


@contextlib.contextmanager
def scratch(owner=None):
    folder = tempfile.mkdtemp(prefix="flashtool-rel-")
    os.chmod(folder, 0o755)
    if owner is not None:
        os.chown(folder, owner, owner)
    try:
        yield folder
    finally:
        for root, dirs, _ in os.walk(folder):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


@contextlib.contextmanager
def small_fs(test, options):
    """A tmpfs of its own, mounted for one case."""
    if not is_root():
        test.skipTest("mounting a tmpfs needs root: run the reliability tier as root")
    folder = tempfile.mkdtemp(prefix="flashtool-fs-")
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", options + ",mode=0755",
                           "flashtool-test", folder], capture_output=True, text=True)
    if proc.returncode != 0:
        os.rmdir(folder)
        test.skipTest("mounting a tmpfs is not permitted here: " + proc.stderr.strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", folder], check=True)
        os.rmdir(folder)


def fill(folder, leave=0):
    """Fills the file system of `folder` with one file, then frees `leave` bytes."""
    path = os.path.join(folder, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    chunk = b"\xff" * 4096
    try:
        while True:
            os.write(fd, chunk)
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
    finally:
        os.close(fd)
    if leave:
        os.truncate(path, max(0, os.path.getsize(path) - leave))


def long_list(second, count=100, name_size=300):
    entries = []
    for i in range(count):
        name = b"%03d" % i + b"n" * name_size
        entries.append((name, 10000 - i, i, b"d") if second else (name, 10000 - i, b"d"))
    return blackbox.list_lines(entries, second=second)


# ---------------------------------------------------------------------------------
class DiskFull(unittest.TestCase):
    """A save on a full or nearly full file system fails with file error 112 and
    leaves the folder exactly as it was: the old file byte for byte, no temporary
    file."""

    CASES = [
        # name, starting files, arguments, bytes left free
        ("entry, no room at all", {"hs.txt": long_list(False)},
         ["hs_eintrag", "hs.txt", "N", "20000"], 0),
        ("entry, room for part of the list", {"hs.txt": long_list(False)},
         ["hs_eintrag", "hs.txt", "N", "20000"], 8192),
        ("second kind entry", {"hs2.txt": long_list(True)},
         ["hs2_eintrag", "hs2.txt", "N", "1", "1"], 8192),
        ("reset creating a list", {}, ["hs_reset", "hs.txt"], 0),
        ("reset over a list", {"hs.txt": long_list(False)}, ["hs_reset", "hs.txt"], 0),
        ("config, room for part of the file",
         {"set.txt": b"&a=1\r\n" + b"&k=" + b"v" * 100000 + b"\r\n&b=2"},
         ["config", "set.txt", "b", "3"], 16384),
    ]

    def test_full_file_system(self):
        for mode, env in save_modes(self):
            for name, files, args, leave in self.CASES:
                with self.subTest(mode=mode, case=name), small_fs(self, "size=512k") as fs:
                    blackbox.populate(fs, files)
                    fill(fs, leave)
                    before = blackbox.snapshot(fs)
                    self.assertEqual(run(args, fs, env), (1, b"", error("E/A-Fehler 112")))
                    self.assertEqual(blackbox.snapshot(fs), before)
                    os.remove(os.path.join(fs, "filler"))
                    self.assertEqual(run(args, fs, env)[0], 0, "with room again it works")

    def test_no_inode_left(self):
        """No inode for a copy: the list, which needs none, is rewritten in place."""
        for mode, env in save_modes(self):
            with self.subTest(mode=mode), small_fs(self, "size=1m,nr_inodes=16") as fs:
                write(os.path.join(fs, "hs.txt"), blackbox.FRESH)
                for i in range(100):
                    try:
                        write(os.path.join(fs, "f%d" % i), b"")
                    except OSError as e:
                        self.assertEqual(e.errno, errno.ENOSPC)
                        break
                before = blackbox.snapshot(fs)
                self.assertEqual(run(["hs_eintrag", "hs.txt", "N", "5"], fs, env), (0, b"", b""))
                before["hs.txt"] = blackbox.list_lines([(b"N", 5, TODAY)])
                self.assertEqual(blackbox.snapshot(fs), before)


# ---------------------------------------------------------------------------------
class FileErrors(unittest.TestCase):
    """Files and folders that cannot be written: the documented message for each
    ("Dateizugriff verweigert" for access denied, "Ungültiger Dateiname" for a missing
    folder, "file not found" for config on a folder, "E/A-Fehler" with the code of an
    I/O error), nothing changed. Runs as an ordinary user (root may write read-only
    files)."""

    USER = NOBODY if is_root() else None

    def run_case(self, files, args, expected, prepare=None, env=None):
        with scratch(self.USER) as folder:
            blackbox.populate(folder, files)
            if self.USER is not None:
                for root, dirs, names in os.walk(folder):
                    for n in dirs + names:
                        os.chown(os.path.join(root, n), self.USER, self.USER)
            if prepare:
                prepare(folder)
            before = blackbox.snapshot(folder)
            modes = {n: os.stat(os.path.join(folder, n)).st_mode for n in before}
            self.assertEqual(run(args, folder, env, user=self.USER), expected)
            self.assertEqual(blackbox.snapshot(folder), before)
            self.assertEqual({n: os.stat(os.path.join(folder, n)).st_mode for n in before},
                             modes)

    COMMANDS = [
        ("hs.txt", ["hs_eintrag", "hs.txt", "N", "5"], blackbox.FRESH),
        ("hs.txt", ["hs_reset", "hs.txt"], blackbox.FRESH),
        ("hs2.txt", ["hs2_eintrag", "hs2.txt", "N", "5", "7"], blackbox.FRESH2),
        ("hs2.txt", ["hs2_reset", "hs2.txt"], blackbox.FRESH2),
        ("set.txt", ["config", "set.txt", "a", "2"], b"&a=1&b=2"),
    ]
    DENIED = (1, b"", error("Dateizugriff verweigert"))
    NOT_WRITABLE = "this user may not write it"

    def test_read_only_file(self):
        def read_only(folder):
            for name in os.listdir(folder):
                os.chmod(os.path.join(folder, name), 0o444)

        for name, args, content in self.COMMANDS:
            with self.subTest(args[0]):
                self.run_case({name: content}, args, refused(name, self.NOT_WRITABLE), read_only)
        with self.subTest("hs_check"):
            self.run_case({"hs.txt": b"x"}, ["hs_check", "hs.txt"], (0, b"", b""), read_only)

    def test_unreadable_file(self):
        def unreadable(folder):
            for name in os.listdir(folder):
                os.chmod(os.path.join(folder, name), 0o200)

        for name, args, content in self.COMMANDS:
            if args[0].endswith("_reset"):
                continue  # a reset does not read
            with self.subTest(args[0]):
                self.run_case({name: content}, args, self.DENIED, unreadable)

    def test_read_only_folder(self):
        """A list the user may write is saved in place; a new one cannot be made."""
        for name, args, content in self.COMMANDS:
            with self.subTest(args[0]), scratch(self.USER) as folder:
                path = os.path.join(folder, name)
                write(path, content)
                os.chown(path, self.USER, self.USER)
                os.chmod(folder, 0o555)
                self.assertEqual(run(args, folder, user=self.USER), (0, b"", b""))
                self.assertNotEqual(read(path), b"" if args[0].endswith("_reset") else content)
                self.assertEqual(os.listdir(folder), [name])
        for args in (["hs_eintrag", "hs.txt", "N", "5"], ["hs_check", "hs.txt"],
                     ["hs2_eintrag", "hs2.txt", "N", "5"]):
            with self.subTest(args[0] + " without a list"):
                self.run_case({}, args,
                              refused(args[1], "this user may not create files in its folder"),
                              lambda folder: os.chmod(folder, 0o555))

    def test_folder_where_the_file_should_be(self):
        for _, args, _ in self.COMMANDS[:-1] + [("", ["hs_check", "hs.txt"], b"")]:
            with self.subTest(args[0]):
                self.run_case({args[1]: None}, args, refused(args[1], "it is a folder"))
        with scratch(self.USER) as folder:
            os.mkdir(os.path.join(folder, "set.txt"))
            rc, out, err = run(["config", "set.txt", "a", "1"], folder, user=self.USER)
            self.assertEqual((rc, out), (1, b""))
            self.assertTrue(err.startswith(b"flashtool: file not found "), err)
            self.assertEqual(blackbox.snapshot(folder), {"set.txt": None})

    def test_missing_subfolder(self):
        bad_name = (1, b"", error("Ungültiger Dateiname"))
        for _, args, _ in self.COMMANDS[:-1] + [("", ["hs_check", "hs.txt"], b"")]:
            args = [args[0], "nodir\\" + args[1]] + args[2:]
            with self.subTest(args[0]):
                self.run_case({}, args, bad_name)

    def test_read_only_file_system(self):
        for name, args, content in self.COMMANDS:
            with self.subTest(args[0]), small_fs(self, "size=1m") as fs:
                write(os.path.join(fs, name), content)
                subprocess.run(["mount", "-o", "remount,ro", fs], check=True)
                before = blackbox.snapshot(fs)
                self.assertEqual(run(args, fs), refused(name, "its file system is read-only"))
                self.assertEqual(blackbox.snapshot(fs), before)

    def test_failed_flush(self):
        # EIO from fsync is reported with its Windows code 1117.
        cases = [({"fsync": errno.EIO}, "E/A-Fehler 1117")]
        for faults, message in cases:
            for mode, env in save_modes(self):
                env = dict(env, **fault_env(self, **faults))
                for name, args, content in self.COMMANDS:
                    with self.subTest(faults=faults, mode=mode, command=args[0]):
                        self.run_case({name: content}, args, (1, b"", error(message)),
                                      env=env)

    def test_refused_rename_saves_in_place(self):
        """A rename the system refuses (a list mounted on its own name: EBUSY; EXDEV)
        leaves the list to be rewritten in place, and nothing else behind."""
        for err in (errno.EBUSY, errno.EXDEV):
            for mode, env in save_modes(self):
                env = dict(env, **fault_env(self, rename=err))
                for name, args, content in self.COMMANDS:
                    with self.subTest(err=err, mode=mode, command=args[0]), \
                            scratch(self.USER) as folder:
                        path = os.path.join(folder, name)
                        write(path, content)
                        os.chown(path, self.USER, self.USER)
                        self.assertEqual(run(args, folder, env, user=self.USER), (0, b"", b""))
                        self.assertNotEqual(read(path),
                                            b"" if args[0].endswith("_reset") else content)
                        self.assertEqual(os.listdir(folder), [name])


# ---------------------------------------------------------------------------------
# The test users and their group: these numbers until known_users() makes them.
OWNER, MEMBER, GROUP = 1001, 1002, 2000


def python_for_others():
    """A Python interpreter that ordinary users may run (sys.executable may sit in
    root's home)."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        mode = os.stat(candidate).st_mode
        if mode & stat.S_IXOTH and all(os.stat(d).st_mode & stat.S_IXOTH
                                       for d in parents(os.path.realpath(candidate))):
            return candidate
    raise unittest.SkipTest("no Python interpreter that an ordinary user may run")


def parents(path):
    while path != os.path.dirname(path):
        path = os.path.dirname(path)
        yield path


def tool_output(args, cwd):
    return subprocess.run(args, cwd=cwd, check=True, capture_output=True).stdout


class CommandTableAsUser(unittest.TestCase):
    """The black-box table (tests/blackbox.py) as an ordinary user: root replaces a list
    by rename, everyone else rewrites it in place, and the native tier runs the table
    as whoever runs it (root in CI)."""

    def test_cases(self):
        if not is_root():
            self.skipTest("running as another user needs root")
        blackbox.EXE = EXE
        blackbox.check_table(self, user=OWNER)


class SharedFiles(unittest.TestCase):
    """Files that several users change: whoever may write a list saves it, and it keeps
    what it had (owner, group, mode, ACL, extended attributes, chattr flags); only who
    may change a list can hold its lock."""

    def setUp(self):
        if not is_root():
            self.skipTest("running as several users needs root")

    def shared_folder(self):
        folder = scratch()
        path = folder.__enter__()
        self.addCleanup(folder.__exit__, None, None, None)
        os.chown(path, OWNER, GROUP)
        os.chmod(path, 0o775)
        return path

    def test_group_member_saves_keep_the_group(self):
        folder = self.shared_folder()
        path = os.path.join(folder, "hs.txt")
        write(path, blackbox.FRESH)
        os.chown(path, OWNER, GROUP)
        os.chmod(path, 0o664)
        self.assertEqual(run(["hs_eintrag", "hs.txt", "M", "5"], folder, user=MEMBER,
                             groups=[MEMBER, GROUP]), (0, b"", b""))
        st = os.stat(path)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (OWNER, GROUP, 0o664))
        # The first owner still may change the list, through the group.
        self.assertEqual(run(["hs_eintrag", "hs.txt", "O", "7"], folder, user=OWNER,
                             groups=[OWNER, GROUP]), (0, b"", b""))
        self.assertEqual(read(path), blackbox.list_lines([(b"O", 7, TODAY), (b"M", 5, TODAY)]))
        self.assertEqual(os.listdir(folder), ["hs.txt"])

    def test_acl_attributes_and_flags_are_kept(self):
        for tool in ("setfacl", "setfattr", "chattr"):
            if not shutil.which(tool):
                self.skipTest(tool + " is missing (Debian packages acl, attr, e2fsprogs)")
        with self.subTest("disk"):
            self.check_attributes_kept(self.shared_folder())
        with self.subTest("tmpfs"), small_fs(self, "size=1m") as fs:
            os.chown(fs, OWNER, GROUP)
            os.chmod(fs, 0o775)
            self.check_attributes_kept(fs)

    def check_attributes_kept(self, folder):
        path = os.path.join(folder, "hs.txt")
        write(path, blackbox.FRESH)
        os.chmod(path, 0o640)
        os.chown(path, OWNER, GROUP)
        subprocess.run(["setfacl", "-m", "u:nobody:rw", "hs.txt"], cwd=folder, check=True)
        subprocess.run(["setfattr", "-n", "user.x", "-v", "1", "hs.txt"], cwd=folder, check=True)
        # Attributes only root sees, and flags only some file systems keep.
        subprocess.run(["setfattr", "-n", "trusted.x", "-v", "2", "hs.txt"], cwd=folder,
                       capture_output=True)
        flags = subprocess.run(["chattr", "+dAsu", "hs.txt"], cwd=folder, capture_output=True)
        if flags.returncode != 0:
            flags = subprocess.run(["chattr", "+dA", "hs.txt"], cwd=folder, capture_output=True)

        def attributes():
            found = (tool_output(["getfacl", "-n", "hs.txt"], folder),
                     tool_output(["getfattr", "-d", "-m", "-", "hs.txt"], folder),
                     os.stat(path).st_mode,
                     os.stat(path).st_uid, os.stat(path).st_gid)
            if flags.returncode == 0:  # not on every file system
                found += (tool_output(["lsattr", "hs.txt"], folder).split()[0],)
            return found

        before = attributes()
        self.assertIn(b"user:65534:rw-", before[0])
        self.assertEqual(run(["hs_eintrag", "hs.txt", "Root", "7"], folder), (0, b"", b""))
        self.assertEqual(attributes(), before)
        self.assertEqual(read(path), blackbox.list_lines([(b"Root", 7, TODAY)]))
        # nobody may write through the ACL: the list is saved and keeps it all.
        self.assertEqual(run(["hs_eintrag", "hs.txt", "N", "9"], folder, user=NOBODY),
                         (0, b"", b""))
        self.assertEqual(attributes(), before)
        self.assertEqual(read(path), blackbox.list_lines([(b"N", 9, TODAY), (b"Root", 7, TODAY)]))
        # Nor does its owner's save, who cannot see the trusted.* attributes.
        self.assertEqual(run(["hs_eintrag", "hs.txt", "O", "8"], folder, user=OWNER,
                             groups=[OWNER, GROUP]), (0, b"", b""))
        self.assertEqual(attributes(), before)
        self.assertEqual(os.listdir(folder), ["hs.txt"])

    def test_folder_default_acl_is_not_taken(self):
        """A new file takes its folder's default ACL; a save keeps the old file's
        permissions instead, which gave nobody anything."""
        if not shutil.which("setfacl"):
            self.skipTest("setfacl is missing (Debian package acl)")
        folder = self.shared_folder()
        path = os.path.join(folder, "hs.txt")
        write(path, blackbox.FRESH)
        os.chmod(path, 0o600)
        subprocess.run(["setfacl", "-d", "-m", "u:nobody:rw", "."], cwd=folder, check=True)
        for args in (["hs_eintrag", "hs.txt", "A", "1"], ["hs_eintrag", "hs.txt", "B", "2"]):
            self.assertEqual(run(args, folder), (0, b"", b""))
            self.assertNotIn(b"user:65534", tool_output(["getfacl", "-n", "hs.txt"], folder))
            self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
        # A list the run creates is a new file, which takes the folder's default ACL.
        self.assertEqual(run(["hs_reset", "new.txt"], folder), (0, b"", b""))
        self.assertIn(b"user:65534:rw-", tool_output(["getfacl", "-n", "new.txt"], folder))

    def test_device_nodes_are_refused(self):
        with scratch() as folder:
            os.mknod(os.path.join(folder, "mynull"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            os.mknod(os.path.join(folder, "myzero"), 0o666 | stat.S_IFCHR, os.makedev(1, 5))
            for args in (["hs_reset", "mynull"], ["hs_eintrag", "myzero", "A", "1"],
                         ["hs_check", "myzero"], ["config", "myzero", "a", "1"]):
                with self.subTest(args[0]):
                    start = time.monotonic()
                    self.assertEqual(run(args, folder, timeout=10),
                                     refused(args[1], "it is not a regular file but a device, "
                                             "FIFO or socket") if args[0] == "hs_reset"
                                     else (1, b"", error("Dateizugriff verweigert")))
                    self.assertLess(time.monotonic() - start, 1.0)
            for name in ("mynull", "myzero"):
                self.assertTrue(stat.S_ISCHR(os.lstat(os.path.join(folder, name)).st_mode))
            self.assertEqual(sorted(os.listdir(folder)), ["mynull", "myzero"])

    def test_readers_cannot_block_saves(self):
        """Readers of the folder and of the list take every lock they can get on them
        and on the lock file; a save goes through at once all the same."""
        folder = self.shared_folder()
        write(os.path.join(folder, "hs.txt"), blackbox.FRESH)
        os.chown(os.path.join(folder, "hs.txt"), OWNER, GROUP)
        os.chmod(os.path.join(folder, "hs.txt"), 0o644)
        blocker = (
            "import fcntl, os, sys, time\n"
            "held = []\n"
            "for name in ('.', 'hs.txt', '.hs.txt.flashtool-lock'):\n"
            "    try:\n"
            "        fd = os.open(name, os.O_RDONLY)\n"
            "    except OSError:\n"
            "        continue\n"
            "    fcntl.flock(fd, fcntl.LOCK_SH)\n"
            "    if name != '.':\n"
            "        fcntl.lockf(fd, fcntl.LOCK_SH)\n"
            "    held.append(fd)\n"
            "print(len(held), flush=True)\n"
            "time.sleep(60)\n")
        readers = []
        try:
            readers.append(subprocess.Popen([python_for_others(), "-c", blocker], cwd=folder,
                                            user=NOBODY, group=NOBODY, extra_groups=[],
                                            stdout=subprocess.PIPE))
            self.assertEqual(readers[0].stdout.readline(), b"2\n")
            for i in range(3):
                start = time.monotonic()
                self.assertEqual(run(["hs_eintrag", "hs.txt", "n%d" % i, str(i + 1)], folder,
                                     user=OWNER), (0, b"", b""))
                self.assertLess(time.monotonic() - start, LOCK_TIMEOUT / 4)
            self.assertEqual(sorted(os.listdir(folder)), ["hs.txt"])
        finally:
            for reader in readers:
                reader.kill()
                reader.wait()
                reader.stdout.close()

    def test_reader_lock_on_a_list_in_two_folders(self):
        """A list with hard links in two folders, whose runs exclude each other only
        through a lock on the list itself: a reader holding a read lock there makes a
        save refuse with error 32 (saying why), never go on without the exclusion;
        once the reader lets go, saves through either folder go through."""
        a, b = self.shared_folder(), self.shared_folder()
        path = os.path.join(a, "hs.txt")
        write(path, blackbox.FRESH)
        os.chown(path, OWNER, GROUP)
        os.chmod(path, 0o664)
        os.link(path, os.path.join(b, "linked.txt"))
        holder = (
            "import fcntl, os, sys\n"
            "fd = os.open('hs.txt', os.O_RDONLY)\n"
            "fcntl.lockf(fd, fcntl.LOCK_SH, 1, 1 << 62)\n"
            "print('held', flush=True)\n"
            "sys.stdin.read()\n")
        reader = subprocess.Popen([python_for_others(), "-c", holder], cwd=a, user=NOBODY,
                                  group=NOBODY, extra_groups=[], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        try:
            self.assertEqual(reader.stdout.readline(), b"held\n")
            for folder, name in ((a, "hs.txt"), (b, "linked.txt")):
                code, _, err = run(["hs_eintrag", name, "X", "5"], folder, user=MEMBER,
                                   groups=[MEMBER, GROUP])
                self.assertEqual(code, 1, name)
                self.assertIn(b"32", err)
                self.assertIn(b"read lock", err)
            self.assertEqual(read(path), blackbox.FRESH)
        finally:
            reader.stdin.close()
            reader.wait()
            reader.stdout.close()
        for folder, name in ((a, "hs.txt"), (b, "linked.txt")):
            self.assertEqual(run(["hs_eintrag", name, name, "5"], folder, user=MEMBER,
                                 groups=[MEMBER, GROUP]), (0, b"", b""))
        self.assertIn(b"=hs.txt&", read(path))
        self.assertIn(b"=linked.txt&", read(path))
        self.assertEqual(sorted(os.listdir(a) + os.listdir(b)), ["hs.txt", "linked.txt"])

    def test_reader_holding_a_lock_file_on_exfat(self):
        """On exFAT every file is open to every user, so a reader can open a lock file
        a killed run left (here holding a whole journal, the list torn) and hold a read
        lock on it: saves then report error 32 and change nothing. Once it lets go, the
        next writer finishes the save from the journal and nothing else is left."""
        with file_system(self, "exfat") as fs, fs.folder() as folder:
            path = os.path.join(folder, "hs.txt")
            write(path, blackbox.FRESH)
            _, new = kill_after_journal(self, folder, "hs.txt", MEMBER, [MEMBER, GROUP])
            torn = read(path)
            [lock] = [n for n in os.listdir(folder) if n != "hs.txt"]
            holder = ("import fcntl, os, sys\n"
                      "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                      "fcntl.lockf(fd, fcntl.LOCK_SH)\n"
                      "print('held', flush=True)\n"
                      "sys.stdin.read()\n")
            reader = subprocess.Popen([python_for_others(), "-c", holder, lock], cwd=folder,
                                      user=READER, group=READER, extra_groups=[],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                self.assertEqual(reader.stdout.readline(), b"held\n")
                code, _, err = run(["hs_eintrag", "hs.txt", "X", "5"], folder, user=OWNER,
                                   groups=[OWNER, GROUP])
                self.assertEqual(code, 1)
                self.assertIn(b"32", err)
                self.assertEqual(read(path), torn)
            finally:
                reader.stdin.close()
                reader.wait()
                reader.stdout.close()
            self.assertEqual(run(["hs_check", "hs.txt"], folder, user=OWNER,
                                 groups=[OWNER, GROUP]), (0, b"", b""))
            self.assertEqual(read(path), new)
            self.assertEqual(os.listdir(folder), ["hs.txt"])
        setup_row("exFAT through FUSE, a reader holding a read lock on a killed run's lock "
                  "file", "saves reported error 32 and changed nothing; once it let go, the "
                  "next run finished the save; nothing left")

    def test_lock_file_cannot_be_opened_by_readers(self):
        """While a run holds the lock, its lock file (which holds the journal) opens
        only to who may change the list, and to nobody else."""
        folder = self.shared_folder()
        path = os.path.join(folder, "hs.txt")
        write(path, blackbox.FRESH)
        os.chown(path, OWNER, GROUP)
        os.chmod(path, 0o664)
        lock_name = helper_name(path, ".lock")
        probe = ("import os\n"
                 "for flags in (os.O_RDONLY, os.O_WRONLY):\n"
                 "    try:\n"
                 "        os.close(os.open(%r, flags))\n" % lock_name +
                 "        print('open', end=' ')\n"
                 "    except PermissionError:\n"
                 "        print('denied', end=' ')\n")
        # A run that stops while it holds the lock, and is killed later.
        killed = subprocess.Popen([EXE, "hs_eintrag", "hs.txt", "A", "1"], cwd=folder,
                                  user=MEMBER, group=MEMBER, extra_groups=[GROUP],
                                  env=dict(os.environ, **fault_env(self, hang_after_lock=1)))
        lock = os.path.join(folder, lock_name)
        deadline = time.monotonic() + 5
        while not os.path.exists(lock) and time.monotonic() < deadline:
            time.sleep(0.01)
        try:
            self.assertEqual(os.stat(lock).st_mode & 0o7777, 0o660)
            self.assertEqual(os.stat(lock).st_gid, GROUP)
            for user, groups, expected in ((NOBODY, [NOBODY], b"denied denied "),
                                           # one who may only read the list
                                           (OTHER, [OTHER], b"denied denied "),
                                           # the list's owner, by a named ACL entry
                                           (OWNER, [OWNER], b"open open "),
                                           (OWNER, [OWNER, GROUP], b"open open ")):
                with self.subTest(user=user, groups=groups):
                    out = subprocess.run([python_for_others(), "-c", probe], cwd=folder, user=user,
                                         group=groups[0], extra_groups=groups[1:],
                                         capture_output=True, check=True).stdout
                    self.assertEqual(out, expected)
            # Another writer waits for the lock, and gives up after the lock wait.
            self.assertEqual(run(["hs_eintrag", "hs.txt", "C", "3"], folder, user=OWNER),
                             (1, b"", error("E/A-Fehler 32")))
        finally:
            killed.kill()
            killed.wait()
        # A group member takes over the lock the killed run left, and removes its file.
        self.assertEqual(run(["hs_eintrag", "hs.txt", "B", "2"], folder, user=OWNER,
                             groups=[OWNER, GROUP]), (0, b"", b""))
        self.assertEqual(sorted(os.listdir(folder)), ["hs.txt"])


class PlantedNames(unittest.TestCase):
    """A file planted under the name a new list's named temporary file once had, hard
    link or symbolic link to another file: the save makes a new file under a name of
    its own and leaves the other file and the planted name alone."""

    def test_planted_temporary_file(self):
        env = fault_env(self, no_tmpfile=1)
        for kind in ("hard link", "symbolic link"):
            with self.subTest(kind), scratch() as folder:
                victim = os.path.join(folder, "victim.txt")
                write(victim, b"victim")
                os.chmod(victim, 0o600)
                planted = os.path.join(folder, ".hs.txt.flashtool-tmp")
                (os.link if kind == "hard link" else os.symlink)(victim, planted)
                self.assertEqual(run(["hs_eintrag", "hs.txt", "A", "5"], folder, env),
                                 (0, b"", b""))
                self.assertEqual(blackbox.snapshot(folder), {
                    "victim.txt": b"victim", ".hs.txt.flashtool-tmp": b"victim",
                    "hs.txt": blackbox.list_lines([(b"A", 5, TODAY)])})
                self.assertEqual(os.stat(victim).st_mode & 0o7777, 0o600)


# ---------------------------------------------------------------------------------
OTHER = 1003  # a user outside the list's group
ACL_WRITER = 1004  # a user a named ACL entry lets write
READER = 1005  # a user who may only read the list
SETUPS = []   # (setup, result) rows of the table printed at the end


def setup_row(setup, result):
    SETUPS.append((setup, result))


def attributes_of(path):
    """Everything a save must keep: owner, group, mode, ACL, extended attributes, flags."""
    folder, name = os.path.split(path)
    st = os.stat(path)
    found = [st.st_uid, st.st_gid, st.st_mode, st.st_nlink]
    for tool in (["getfacl", "-n"], ["getfattr", "-d", "-m", "-"], ["lsattr"]):
        proc = subprocess.run(tool + [name], cwd=folder, capture_output=True)
        found.append(proc.stdout if proc.returncode == 0 else None)
    return found


@contextlib.contextmanager
def fuse_image(test, kind, options):
    """A FUSE file system on a loop device: exFAT (mount.exfat-fuse) or NTFS (ntfs-3g)."""
    tools = {"exfat": ("mkfs.exfat", "mount.exfat-fuse"), "ntfs": ("mkntfs", "ntfs-3g")}[kind]
    for tool in tools + ("losetup",):
        if not shutil.which(tool):
            test.skipTest(tool + " is missing (Debian packages exfatprogs, exfat-fuse, "
                          "ntfs-3g, mount)")
    if not os.path.exists("/dev/fuse"):
        test.skipTest("no /dev/fuse here")
    work = tempfile.mkdtemp(prefix="flashtool-fuse-")
    image, mount = os.path.join(work, "image"), os.path.join(work, "mnt")
    os.mkdir(mount)
    os.chmod(work, 0o755)
    with open(image, "wb") as fh:
        fh.truncate(32 << 20)
    loop = None
    try:
        proc = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if proc.returncode != 0:
            test.skipTest("no loop device here: " + proc.stderr.strip())
        loop = proc.stdout.strip()
        subprocess.run([tools[0]] + (["-f", "-q"] if kind == "ntfs" else []) + [loop],
                       check=True, capture_output=True)
        proc = subprocess.run([tools[1], "-o", "allow_other," + options, loop, mount],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            test.skipTest("cannot mount %s through FUSE: %s" % (kind, proc.stderr.strip()))
        try:
            yield mount
        finally:
            subprocess.run(["umount", mount], check=True)
    finally:
        if loop:
            subprocess.run(["losetup", "-d", loop], check=True)
        shutil.rmtree(work)


@contextlib.contextmanager
def btrfs_subvolume(test):
    """A folder that is a btrfs subvolume, on a loop device: its files' device numbers
    are not the file system's."""
    for tool in ("mkfs.btrfs", "btrfs", "losetup"):
        if not shutil.which(tool):
            test.skipTest(tool + " is missing (Debian packages btrfs-progs, mount)")
    work = tempfile.mkdtemp(prefix="flashtool-btrfs-")
    image, mount = os.path.join(work, "image"), os.path.join(work, "mnt")
    os.mkdir(mount)
    os.chmod(work, 0o755)
    with open(image, "wb") as fh:
        fh.truncate(128 << 20)
    try:
        subprocess.run(["mkfs.btrfs", "-q", image], check=True, capture_output=True)
        proc = subprocess.run(["mount", "-o", "loop", image, mount], capture_output=True,
                              text=True)
        if proc.returncode != 0:
            test.skipTest("cannot mount btrfs here: " + proc.stderr.strip())
        try:
            sub = os.path.join(mount, "sub")
            subprocess.run(["btrfs", "subvolume", "create", sub], check=True,
                           capture_output=True)
            os.chmod(sub, 0o755)
            yield sub
        finally:
            subprocess.run(["umount", mount], check=True)
    finally:
        shutil.rmtree(work)


class Readers(threading.Thread):
    """Reads a file over and over as `user`, counting reads that found it missing or
    empty."""

    def __init__(self, path, user):
        super().__init__()
        self.path, self.user = path, user
        self.reads = self.missing = self.empty = 0
        self.stop = threading.Event()
        self.proc = None

    def run(self):
        code = ("import os, sys\n"
                "reads = missing = empty = 0\n"
                "while not os.path.exists(sys.argv[2]):\n"
                "    reads += 1\n"
                "    try:\n"
                "        with open(sys.argv[1], 'rb') as fh:\n"
                "            empty += fh.read() == b''\n"
                "    except FileNotFoundError:\n"
                "        missing += 1\n"
                "print(reads, missing, empty)\n")
        self.stop_file = self.path + ".stop-readers"
        self.proc = subprocess.run([python_for_others(), "-c", code, self.path, self.stop_file],
                                   user=self.user, group=self.user, extra_groups=[],
                                   capture_output=True, text=True)
        self.reads, self.missing, self.empty = map(int, self.proc.stdout.split())

    def finish(self):
        time.sleep(0.05)
        write(self.stop_file, b"")
        self.join()
        os.remove(self.stop_file)


def kill_after_journal(test, folder, name, user, groups):
    """Runs an entry through `name` in `folder` as `user` and kills it at the
    list's flush (its journal whole, the list written); returns the old and the
    new content. The list is then left torn, as a kill while writing leaves it."""
    path = os.path.join(folder, name)
    old = read(path)
    new = model.enter(old, False, b"Cheater", b"99999", b"", TODAY).content
    proc = subprocess.Popen([EXE, "hs_eintrag", name, "Cheater", "99999"], cwd=folder,
                            user=user, group=groups[0], extra_groups=groups[1:],
                            env=dict(os.environ, LC_ALL="C",
                                     **fault_env(test, hang_at_fsync=1)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while read(path) != new and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.01)
    proc.kill()
    proc.wait()
    half = len(new) // 2
    write(path, new[:half] + old[half:])
    return old, new


class UsersSetups(unittest.TestCase):
    """Lists as real users keep them: every save lands where the user may write the
    list (as `test -w` says) and keeps everything about it; what only readers may do
    leaves nothing behind; files others plant never block or redirect a save. Each test
    adds its rows to the table printed at the end."""

    def setUp(self):
        if not is_root():
            self.skipTest("running as several users needs root")
        for tool in ("setfacl", "getfacl", "getfattr", "chattr"):
            if not shutil.which(tool):
                self.skipTest(tool + " is missing (Debian packages acl, attr, e2fsprogs)")

    def folder(self, mode=0o755, owner=0, group=0):
        context = scratch()
        path = context.__enter__()
        self.addCleanup(context.__exit__, None, None, None)
        os.chown(path, owner, group)
        os.chmod(path, mode)
        return path

    def list_in(self, folder, owner, group, mode, name="hs.txt", content=blackbox.FRESH):
        path = os.path.join(folder, name)
        write(path, content)
        os.chown(path, owner, group)
        os.chmod(path, mode)
        return path

    def saves(self, setup, folder, savers, name="hs.txt", keep=True):
        """Each (user, groups) enters a score; the list takes each entry, keeps what it
        had, and nothing else is left in the folder."""
        path = os.path.join(folder, name)
        before = attributes_of(path) if keep else None
        names = sorted(os.listdir(folder))
        for i, (user, groups) in enumerate(savers):
            old = read(path)
            self.assertEqual(run(["hs_eintrag", name, "u%d" % user, str(100 + i)], folder,
                                 user=user, groups=groups), (0, b"", b""), (setup, user))
            new = model.enter(old, False, b"u%d" % user, b"%d" % (100 + i), b"", TODAY)
            self.assertEqual(read(path), new.content, (setup, user))
            if keep:
                self.assertEqual(attributes_of(path), before, (setup, user))
        self.assertEqual(sorted(os.listdir(folder)), names, setup)
        setup_row(setup, "saved by %d run(s)%s, nothing else left" % (
            len(savers), ", owner/group/mode/ACL/xattrs/flags kept" if keep else ""))

    def test_fuse_exfat_and_ntfs(self):
        for kind in ("exfat", "ntfs"):
            for who, options, savers in (
                    ("a group", "uid=%d,gid=%d,umask=0002" % (OWNER, GROUP),
                     [(OWNER, [OWNER]), (MEMBER, [MEMBER, GROUP]), (0, [0])]),
                    ("everyone", "umask=0000",
                     [(OWNER, [OWNER]), (MEMBER, [MEMBER]), (NOBODY, [NOBODY])])):
                setup = "%s through FUSE on a loop device, mounted for %s" % (kind, who)
                with self.subTest(setup), fuse_image(self, kind, options) as mount:
                    # A first entry into a new list by a member of the group.
                    user, groups = savers[1]
                    self.assertEqual(run(["hs_eintrag", "new.txt", "N", "5"], mount, user=user,
                                         groups=groups), (0, b"", b""), setup)
                    self.assertEqual(read(os.path.join(mount, "new.txt")),
                                     blackbox.list_lines([(b"N", 5, TODAY)]), setup)
                    write(os.path.join(mount, "hs.txt"), blackbox.FRESH)
                    self.saves(setup, mount, savers)
                    if who == "a group":
                        # Outside the group the mount gives only reading.
                        self.assertEqual(run(["hs_eintrag", "hs.txt", "X", "1"], mount,
                                             user=OTHER, groups=[OTHER]),
                                         refused("hs.txt", "this user may not write it"))
                        continue
                    # Readers during saves find the list every time, never empty.
                    readers = Readers(os.path.join(mount, "hs.txt"), NOBODY)
                    readers.start()
                    for i in range(60):
                        self.assertEqual(run(["hs_eintrag", "hs.txt", "r%d" % i, str(i)], mount,
                                             user=MEMBER)[0], 0)
                    readers.finish()
                    # At least a read per save on average: how many more a machine
                    # manages depends on its load, not on the saves.
                    self.assertGreater(readers.reads, 60)
                    self.assertEqual((readers.missing, readers.empty), (0, 0))
                    setup_row("readers of a list on %s while it is saved 60 times" % kind,
                              "%d reads: %d found it missing, %d empty"
                              % (readers.reads, readers.missing, readers.empty))

    def test_fuse_ntfs_hard_links_are_refused(self):
        """NTFS through FUSE gives each name of a file with several its own kernel
        file, so no lock excludes runs through different names: such a list is
        refused, saying why, and left as it is; a list with one name is saved."""
        with fuse_image(self, "ntfs", "umask=0000") as mount:
            for sub in ("a", "b"):
                os.mkdir(os.path.join(mount, sub))
            path = os.path.join(mount, "a", "hs.txt")
            write(path, blackbox.FRESH)
            os.link(path, os.path.join(mount, "b", "linked.txt"))
            for folder, name in (("a", "hs.txt"), ("b", "linked.txt")):
                self.assertEqual(run(["hs_eintrag", name, "X", "5"], os.path.join(mount, folder),
                                     user=MEMBER),
                                 refused(name, "it has other names on a file system (through "
                                         "FUSE) where saves through them cannot wait for each "
                                         "other"))
            self.assertEqual(read(path), blackbox.FRESH)
            os.unlink(os.path.join(mount, "b", "linked.txt"))
            self.assertEqual(run(["hs_eintrag", "hs.txt", "X", "5"], os.path.join(mount, "a"),
                                 user=MEMBER), (0, b"", b""))
            self.assertEqual(sorted(os.listdir(os.path.join(mount, "a"))), ["hs.txt"])
        setup_row("NTFS through FUSE, a list with hard links in two folders",
                  "saves refused, saying why, the list unchanged; with one name saved")

    def test_acl_shares(self):
        setup = "folder shared by a default ACL, user-private groups"
        folder = self.folder(0o2770, OWNER, OWNER)
        subprocess.run(["setfacl", "-m", "g:%d:rwx" % GROUP, "-m", "d:g:%d:rwx" % GROUP, "."],
                       cwd=folder, check=True)
        os.umask(old := os.umask(0o002))
        self.assertEqual(run(["hs_reset", "hs.txt"], folder, user=OWNER), (0, b"", b""))
        self.saves(setup, folder, [(MEMBER, [MEMBER, GROUP]), (OWNER, [OWNER]), (0, [0])])
        setup = "write granted by a named-user ACL entry (u:MEMBER:rw)"
        folder = self.folder(0o755)
        path = self.list_in(folder, OWNER, GROUP, 0o640)
        subprocess.run(["setfacl", "-m", "u:%d:rw" % MEMBER, "hs.txt"], cwd=folder, check=True)
        self.saves(setup, folder, [(MEMBER, [MEMBER]), (MEMBER, [MEMBER, GROUP]),
                                   (OWNER, [OWNER])])
        self.assertEqual(os.stat(path).st_uid, OWNER)

    def test_owner_outside_the_group_and_group_writers(self):
        folder = self.folder(0o1777)
        self.list_in(folder, OTHER, GROUP, 0o664)
        self.saves("owner not in the list's group (OTHER:GROUP 664)", folder,
                   [(OTHER, [OTHER]), (MEMBER, [MEMBER, GROUP])])
        for mode in (0o764, 0o766, 0o670):
            folder = self.folder(0o775, OWNER, GROUP)
            self.list_in(folder, OWNER, GROUP, mode)
            self.saves("group writer on a list of mode %o" % mode, folder,
                       [(MEMBER, [MEMBER, GROUP])])

    def test_sticky_and_closed_folders(self):
        folder = self.folder(0o1777)
        self.list_in(folder, OWNER, OWNER, 0o666)
        self.saves("sticky shared folder (1777) with another user's world-writable list",
                   folder, [(MEMBER, [MEMBER]), (OWNER, [OWNER])])
        folder = self.folder(0o755)
        self.list_in(folder, OWNER, OWNER, 0o666)
        self.saves("folder the user cannot write (755 root), list the user can (666)",
                   folder, [(MEMBER, [MEMBER]), (OWNER, [OWNER])])

    def test_stranger_at_a_new_lists_helper_name(self):
        """Another user plants a file at the helper name a new list's lock once had, in
        a sticky folder, and holds a lock on it: the first entry lands all the same."""
        folder = self.folder(0o1777)
        planted = os.path.join(folder, ".hs.txt.flashtool-lock")
        holder = subprocess.Popen(
            [python_for_others(), "-c",
             "import fcntl, os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
             "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n", planted],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, user=OTHER, group=OTHER,
            extra_groups=[])
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            self.assertEqual(run(["hs_eintrag", "hs.txt", "A", "5"], folder, user=OWNER),
                             (0, b"", b""))
            self.assertEqual(read(os.path.join(folder, "hs.txt")),
                             blackbox.list_lines([(b"A", 5, TODAY)]))
            self.assertEqual(sorted(os.listdir(folder)), [".hs.txt.flashtool-lock", "hs.txt"])
        finally:
            holder.stdin.close()
            holder.wait()
        setup_row("sticky folder, another user holding a file at a new list's former lock "
                  "name", "first entry saved, nothing else left")

    def test_bind_mounted_file(self):
        self.check_bind_mount("a list bind-mounted as a single file", self.folder())
        with btrfs_subvolume(self) as source:
            self.check_bind_mount("a list on a btrfs subvolume bind-mounted as a single file",
                                  source)

    def check_bind_mount(self, setup, source):
        self.list_in(source, 0, 0, 0o644)
        folder = self.folder()
        target = self.list_in(folder, 0, 0, 0o644, content=b"")
        proc = subprocess.run(["mount", "--bind", os.path.join(source, "hs.txt"), target],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            self.skipTest("bind mounts are not permitted here: " + proc.stderr.strip())
        try:
            self.saves(setup, folder, [(0, [0]), (0, [0])])
            self.assertEqual(
                model.parse_list(read(os.path.join(source, "hs.txt")), False)[0][:2], (b"u0", 101))
            # Runs through both names at once: one lock, and no save replaces the file
            # under the name the mount still shows.
            runs = [subprocess.Popen([EXE, "hs_eintrag", "hs.txt", "%s%d" % (side, i), "1000"],
                                     cwd=where, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                    for i in range(20) for side, where in (("s", source), ("t", folder))]
            self.assertEqual([run.wait() for run in runs], [0] * 40)
            for where in (source, folder):
                table = model.parse_list(read(os.path.join(where, "hs.txt")), False)
                self.assertEqual(sum(points == 1000 for _, points, _, _ in table), 40, where)
        finally:
            subprocess.run(["umount", target], check=True)

    def test_killed_root_save_of_a_bind_mounted_list(self):
        """Root's save of a list mounted on a name of its own goes in place, with a
        journal although its lock was taken for a rename: killed at each of its steps,
        the next run through the other name finds the old or the new list whole, and
        after one through the same name nothing is left beside either."""
        source = self.folder()
        path = self.list_in(source, 0, 0, 0o644)
        folder = self.folder()
        target = self.list_in(folder, 0, 0, 0o644, content=b"")
        proc = subprocess.run(["mount", "--bind", path, target], capture_output=True, text=True)
        if proc.returncode != 0:
            self.skipTest("bind mounts are not permitted here: " + proc.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", target], check=True)
        log = os.path.join(source, "..", os.path.basename(source) + ".log")
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        steps = []
        for step in itertools.count(1):
            old = read(path)
            new = model.enter(old, False, b"K", b"%d" % step, b"", TODAY).content
            env = fault_env(self, kill_at_step=step, step_log=log)
            code, _, _ = run(["hs_eintrag", "hs.txt", "K", str(step)], source, env=env)
            if code != -signal.SIGKILL:
                self.assertEqual((code, read(path)), (0, new))
                break
            steps.append(read(log).decode().split()[-1])  # the call it was killed at
            os.unlink(log)
            # A journal is found from the other name too (through the list's record);
            # an empty lock file goes with the next run through the same folder.
            self.assertEqual(run(["hs_check", "hs.txt"], folder), (0, b"", b""))
            self.assertIn(read(path), (old, new), "killed at step %d" % step)
            self.assertEqual(run(["hs_check", "hs.txt"], source), (0, b"", b""))
            self.assertEqual((os.listdir(source), os.listdir(folder)), (["hs.txt"], ["hs.txt"]))
        # Its journal was written (the list records it) and flushed before the list.
        self.assertIn("fsetxattr", steps)
        self.assertEqual(steps.count("fdatasync"), 2, steps)
        setup_row("root's save of a list bind-mounted on its own name, killed at each step",
                  "%d steps; the list whole after each, nothing else left" % len(steps))

    def test_append_only_folder(self):
        setup = "append-only folder (chattr +a)"
        folder = self.folder(0o777)
        self.list_in(folder, OWNER, OWNER, 0o666)
        if subprocess.run(["chattr", "+a", folder], capture_output=True).returncode != 0:
            self.skipTest("chattr +a is not supported on this file system")
        try:
            self.saves(setup, folder, [(OWNER, [OWNER]), (MEMBER, [MEMBER]), (0, [0]),
                                       (OWNER, [OWNER])])
        finally:
            subprocess.run(["chattr", "-a", folder], check=True)

    def test_killed_read_only_users(self):
        setup = "a user who may only read the list, killed at any moment of a run"
        folder = self.folder(0o1777)
        self.list_in(folder, OWNER, OWNER, 0o644)
        rnd = random.Random(19)
        for i in range(40):
            proc = subprocess.Popen([EXE, "hs_eintrag", "hs.txt", "R", str(i)], cwd=folder,
                                    user=NOBODY, group=NOBODY, extra_groups=[],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rnd.uniform(0, 0.004))
            proc.kill()
            proc.wait()
            self.assertEqual(os.listdir(folder), ["hs.txt"])
        start = time.monotonic()
        self.saves(setup, folder, [(OWNER, [OWNER])])
        self.assertLess(time.monotonic() - start, LOCK_TIMEOUT / 4)

    def test_planted_files(self):
        """Another user plants things at every name a save uses beside the list, in a
        sticky folder where the owner cannot remove them."""
        for kind in ("0600 file", "folder", "symbolic link", "FIFO",
                     "0666 file of a user the system does not know"):
            setup = "files another user plants beside a list in a sticky folder: " + kind
            with self.subTest(kind):
                folder = self.folder(0o1777)
                victim = self.list_in(folder, OWNER, OWNER, 0o600, name="victim.txt",
                                      content=b"victim")
                path = self.list_in(folder, OWNER, OWNER, 0o644)
                identity = helper_name(path, "")
                planted = []
                # The names of former versions, the file's first two lock files (the
                # third takes the lock) and its copy's name.
                for base in [".hs.txt.flashtool-" + suffix for suffix in ("lock", "journal", "tmp")] + [
                        identity + ".lock", identity + ".lock.1", identity + ".tmp"]:
                    name = os.path.join(folder, base)
                    if kind == "0600 file":
                        write(name, b"planted")
                        os.chmod(name, 0o600)
                    elif kind.startswith("0666"):
                        write(name, b"")
                        os.chmod(name, 0o666)
                    elif kind == "folder":
                        os.mkdir(name)
                    elif kind == "symbolic link":
                        os.symlink(victim, name)
                    else:
                        os.mkfifo(name)
                    owner = 4242 if kind.startswith("0666") else NOBODY
                    os.lchown(name, owner, owner)
                    planted.append(name)
                start = time.monotonic()
                self.saves(setup, folder, [(OWNER, [OWNER]), (OWNER, [OWNER])], keep=False)
                self.assertLess(time.monotonic() - start, LOCK_TIMEOUT / 2)
                self.assertEqual(read(victim), b"victim")
                self.assertEqual(os.stat(victim).st_mode & 0o7777, 0o600)
                for name in planted:
                    self.assertIn(os.lstat(name).st_uid, (NOBODY, 4242))

    def test_one_list_through_many_names_at_once(self):
        """Runs through every name of one list at once (a hard link beside it and in
        another folder, a symbolic link, a path through "..") take one lock: every
        entry a run reports saved is in the list."""
        setup = "one list through five names at once (hard links, symbolic link, '..')"
        folder = self.folder(0o755)
        path = self.list_in(folder, 0, 0, 0o644)
        os.mkdir(os.path.join(folder, "other"))
        os.link(path, os.path.join(folder, "second.txt"))
        os.link(path, os.path.join(folder, "other", "third.txt"))
        os.symlink("../hs.txt", os.path.join(folder, "other", "link.txt"))
        names = ["hs.txt", "second.txt", "other/third.txt", "other/link.txt", "other/../hs.txt"]
        procs = []
        for i in range(8):
            for n, name in enumerate(names):
                entry = "e%d-%d" % (n, i)
                procs.append((entry.encode(), subprocess.Popen(
                    [EXE, "hs_eintrag", name, entry, "5"], cwd=folder,
                    env=dict(os.environ, LC_ALL="C"), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)))
        saved = [entry for entry, proc in procs if proc.wait() == 0]
        content = read(path)
        self.assertEqual([e for e in saved if b"=" + e + b"&" not in content], [])
        self.assertEqual(sorted(os.listdir(folder)), ["hs.txt", "other", "second.txt"])
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "other"))),
                         ["link.txt", "third.txt"])
        setup_row(setup, "%d of %d runs saved, no entry lost, nothing else left" % (
            len(saved), len(procs)))

    def test_planted_lock_toggled_while_writers_save(self):
        """A user who may only read a list in a sticky folder puts a file at its lock
        file's names and takes it away again, over and over, while its writers save
        at once: every entry a run reports saved is in the list."""
        setup = "sticky folder, a reader toggling files at the lock's names, writers at once"
        folder = self.folder(0o1777)
        path = self.list_in(folder, OWNER, GROUP, 0o664)
        names = [helper_name(path, ".lock" + s) for s in ("", ".1")]
        toggler = subprocess.Popen(
            [python_for_others(), "-c",
             "import os, sys\n"
             "while True:\n"
             "    for name in sys.argv[1:]:\n"
             "        try:\n"
             "            os.close(os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))\n"
             "        except OSError:\n"
             "            pass\n"
             "    for name in sys.argv[1:]:\n"
             "        try:\n"
             "            os.unlink(name)\n"
             "        except OSError:\n"
             "            pass\n"] + names,
            cwd=folder, user=OTHER, group=OTHER)
        try:
            procs = []
            for i in range(12):
                for user, groups in ((OWNER, [OWNER]), (MEMBER, [MEMBER, GROUP])):
                    procs.append((b"t%d-%d" % (user, i), subprocess.Popen(
                        [EXE, "hs_eintrag", "hs.txt", "t%d-%d" % (user, i), "5"], cwd=folder,
                        user=user, group=groups[0], extra_groups=groups[1:],
                        env=dict(os.environ, LC_ALL="C"), stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)))
            saved = [name for name, proc in procs if proc.wait() == 0]
        finally:
            toggler.kill()
            toggler.wait()
        content = read(path)
        lost = [name for name in saved if b"=" + name + b"&" not in content]
        self.assertEqual(lost, [])
        setup_row(setup, "%d of %d runs saved, no entry lost" % (len(saved), len(procs)))

    def test_protected_symlinks(self):
        """With fs.protected_symlinks on, another user's link in a sticky folder is not
        followed, as the kernel refuses `cat` through it."""
        try:
            with open("/proc/sys/fs/protected_symlinks") as fh:
                old = fh.read().strip()
            with open("/proc/sys/fs/protected_symlinks", "w") as fh:
                fh.write("1")
        except OSError as e:
            self.skipTest("cannot set fs.protected_symlinks: %s" % e)
        try:
            private = self.folder(0o700, OWNER, OWNER)
            secret = self.list_in(private, OWNER, OWNER, 0o600, name="secret.txt",
                                  content=b"secret")
            folder = self.folder(0o1777)
            for link, target in (("hs.txt", secret),
                                 ("hs2.txt", os.path.join(private, "made.txt"))):
                os.symlink(target, os.path.join(folder, link))
                os.lchown(os.path.join(folder, link), NOBODY, NOBODY)
            for args in (["hs_reset", "hs.txt"], ["hs2_reset", "hs2.txt"],
                         ["hs_eintrag", "hs.txt", "A", "1"]):
                rc, _, err = run(args, folder, user=OWNER)
                self.assertEqual(rc, 1, args)
                self.assertIn(b"Dateizugriff verweigert", err)
            self.assertEqual(subprocess.run(["cat", "hs.txt"], cwd=folder, user=OWNER,
                                            capture_output=True).returncode, 1)
            self.assertEqual(read(secret), b"secret")
            self.assertEqual(sorted(os.listdir(private)), ["secret.txt"])
            setup_row("fs.protected_symlinks=1, another user's link in a sticky folder to "
                      "the user's private file, and a dangling one", "refused like cat; the "
                      "private file unchanged, nothing created")
        finally:
            with open("/proc/sys/fs/protected_symlinks", "w") as fh:
                fh.write(old)

    def test_save_cut_short_after_its_journal(self):
        """A group writer's in-place save killed once its journal reached the disk:
        where it left the list torn (new content up to a point, the old after it), the
        next run (the owner's) writes the journal's content whole; where the owner
        put a backup back in the meantime (a new file, likely with the same inode
        number), the backup stays and the journal is dropped."""
        for restore in (False, True):
            with self.subTest(restore=restore):
                folder = self.folder(0o775, OWNER, GROUP)
                path = self.list_in(folder, OWNER, GROUP, 0o664)
                old = read(path)
                new = model.enter(old, False, b"Cheater", b"99999", b"", TODAY).content
                # Stopped at the list's flush: the journal is whole, the list written.
                proc = subprocess.Popen([EXE, "hs_eintrag", "hs.txt", "Cheater", "99999"],
                                        cwd=folder, user=MEMBER, group=MEMBER,
                                        extra_groups=[GROUP],
                                        env=dict(os.environ, LC_ALL="C",
                                                 **fault_env(self, hang_at_fsync=1)),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                st = os.stat(path)
                journal = os.path.join(folder, helper_name(path, ".lock"))
                deadline = time.monotonic() + 10
                while read(path) != new and time.monotonic() < deadline:
                    time.sleep(0.01)
                proc.kill()
                proc.wait()
                self.assertGreater(os.stat(journal).st_size, 0)
                if restore:
                    os.unlink(path)
                    self.list_in(folder, OWNER, GROUP, 0o664, content=old)
                    expected = old
                else:
                    # As the run leaves the list when killed while writing it.
                    half = len(new) // 2
                    write(path, new[:half] + old[half:])
                    expected = new
                self.assertEqual(run(["hs_check", "hs.txt"], folder, user=OWNER,
                                     groups=[OWNER, GROUP]), (0, b"", b""))
                self.assertEqual(read(path), expected)
                left = sorted(set(os.listdir(folder)) - {"hs.txt"})
                if restore and os.stat(path).st_ino != st.st_ino:
                    # The journal of a file that is gone: nothing can tell that it went
                    # for good (it may have been moved), so it stays, named after it and
                    # never applied to another file.
                    self.assertLessEqual(left, [os.path.basename(journal)])
                else:
                    self.assertEqual(left, [])
        setup_row("in-place save killed after its journal, the list left torn; the same, "
                  "then a backup put back", "the next run wrote the whole new list from the "
                  "journal; the backup was kept; no journal left but that of a removed list")

    def kill_after_journal(self, folder, name, user, groups):
        return kill_after_journal(self, folder, name, user, groups)

    def test_journal_found_from_every_name(self):
        """An in-place save killed with its journal whole, through a name in folder A;
        the next run comes through a hard link in folder B, or through the list moved
        to B, as root or as an ordinary user: it writes the journal's content whole
        and no lock file is left in either folder. A save of another list in a folder
        of thousands of files (beyond any bounded look) never drops the journal."""
        for setup in ("two folders", "moved list"):
            for killed, next_run in (((MEMBER, [MEMBER, GROUP]), (OWNER, [OWNER, GROUP])),
                                     ((OWNER, [OWNER, GROUP]), (0, [0]))):
                with self.subTest(setup=setup, killed=killed[0], next=next_run[0]):
                    a = self.folder(0o2775, OWNER, GROUP)
                    b = self.folder(0o2775, OWNER, GROUP)
                    path = self.list_in(a, OWNER, GROUP, 0o664)
                    if setup == "two folders":
                        os.link(path, os.path.join(b, "linked.txt"))
                    else:
                        # Two names while the save runs, so that even root saves in place.
                        os.link(path, os.path.join(a, "second.txt"))
                    _, new = self.kill_after_journal(a, "hs.txt", *killed)
                    if setup == "moved list":
                        os.unlink(os.path.join(a, "second.txt"))
                        os.rename(path, os.path.join(b, "linked.txt"))
                    self.assertEqual(run(["hs_check", "linked.txt"], b, user=next_run[0],
                                         groups=next_run[1]), (0, b"", b""))
                    self.assertEqual(read(os.path.join(b, "linked.txt")), new)
                    self.assertEqual(sorted(os.listdir(a)), [] if setup == "moved list"
                                     else ["hs.txt"])
                    self.assertEqual(sorted(os.listdir(b)), ["linked.txt"])
        setup_row("in-place save killed after its journal through folder A; the next run "
                  "through a hard link in folder B, or after the list was moved to B",
                  "the whole new list written from the journal; no lock file left")
        # The journal's list listed last in a folder of 5,000 files (tmpfs lists the
        # newest names first); a new list saved twice before the next run.
        with small_fs(self, "size=64m,nr_inodes=20000") as fs:
            os.chown(fs, OWNER, GROUP)
            os.chmod(fs, 0o2775)
            path = self.list_in(fs, OWNER, GROUP, 0o664)
            for i in range(5000):
                write(os.path.join(fs, "other%04d.txt" % i), b"")
            _, new = self.kill_after_journal(fs, "hs.txt", MEMBER, [MEMBER, GROUP])
            for name in ("new.txt", "new.txt"):
                self.assertEqual(run(["hs_eintrag", name, "N", "5"], fs, user=OWNER,
                                     groups=[OWNER, GROUP])[0], 0)
            self.assertEqual(run(["hs_check", "hs.txt"], fs, user=OWNER,
                                 groups=[OWNER, GROUP]), (0, b"", b""))
            self.assertEqual(read(path), new)
            self.assertEqual([n for n in os.listdir(fs) if n.startswith(".")], [])
        setup_row("in-place save killed after its journal in a folder of 5,000 files; a new "
                  "list and another list saved before the next run",
                  "the journal kept and applied by the next run; nothing left")

    def test_killed_in_place_saves(self):
        """Saves in place (a group member's) killed at any moment: the next run finds
        the list whole, with the old or the new content, and nothing left behind."""
        setup = "in-place saves (group member) killed at any moment"
        folder = self.folder(0o775, OWNER, GROUP)
        path = self.list_in(folder, OWNER, GROUP, 0o664)
        rnd = random.Random(8)
        kills = counts_new = 0
        for i in range(ARGS.kills // 2):
            old = read(path)
            new = model.enter(old, False, b"k%d" % i, b"%d" % (1000 + i), b"", TODAY).content
            proc = subprocess.Popen([EXE, "hs_eintrag", "hs.txt", "k%d" % i, str(1000 + i)],
                                    cwd=folder, user=MEMBER, group=MEMBER, extra_groups=[GROUP],
                                    env=dict(os.environ, LC_ALL="C"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rnd.uniform(0, 0.02))
            proc.kill()
            proc.wait()
            killed = proc.returncode == -signal.SIGKILL
            kills += killed
            # The next run (a writer: it takes the lock) finishes what was cut short.
            self.assertEqual(run(["hs_check", "hs.txt"], folder, user=MEMBER,
                                 groups=[MEMBER, GROUP]), (0, b"", b""))
            after = read(path)
            self.assertIn(after, (old, new), "run %d left a broken list" % i)
            counts_new += killed and after == new
            self.assertEqual(os.listdir(folder), ["hs.txt"])
        setup_row(setup, "%d killed, every list whole after the next run (%d old, %d new), "
                  "nothing else left" % (kills, kills - counts_new, counts_new))


# ---------------------------------------------------------------------------------
class WithoutProc(unittest.TestCase):
    """A chroot or container may have no /proc, through which a save names its
    unnamed temporary file: saves still work there, with a named temporary file that
    is always a new one of the run's own (a link planted where one was is left
    alone)."""

    def test_saves_without_proc(self):
        if not is_root() or not shutil.which("unshare"):
            self.skipTest("hiding /proc needs root and unshare (util-linux)")
        with scratch() as folder:
            write(os.path.join(folder, "set.txt"), b"&a=1&b=2")
            write(os.path.join(folder, "victim.txt"), b"victim")
            os.link(os.path.join(folder, "victim.txt"),
                    os.path.join(folder, ".hs2.txt.flashtool-tmp"))
            for args in (["hs_reset", "hs.txt"], ["hs_eintrag", "hs.txt", "N", "5"],
                         ["hs2_eintrag", "hs2.txt", "N", "5"], ["config", "set.txt", "a", "2"]):
                proc = subprocess.run(["unshare", "-m", "sh", "-c",
                                       'umount -l /proc && exec "$@"', "sh", EXE] + args,
                                      cwd=folder, env=dict(os.environ, LC_ALL="C"),
                                      capture_output=True, timeout=60)
                if args[0] == "hs_reset" and b"umount" in proc.stderr:
                    self.skipTest("cannot hide /proc here: " + proc.stderr.decode().strip())
                self.assertEqual((proc.returncode, proc.stderr), (0, b""), args)
            self.assertEqual(blackbox.snapshot(folder), {
                "hs.txt": blackbox.list_lines([(b"N", 5, TODAY)]),
                "hs2.txt": blackbox.list_lines([(b"N", 5, 0, TODAY)], second=True),
                "set.txt": b"&a=2&b=2", "victim.txt": b"victim",
                ".hs2.txt.flashtool-tmp": b"victim"})


# ---------------------------------------------------------------------------------
# The file systems users keep lists on. The kill matrix and the kill storms run on
# each: the scratch folder's own (the disk), tmpfs, btrfs and exFAT and NTFS through
# FUSE on loop images, and an overlay file system whose upper layer is on the disk.
FILE_SYSTEMS = ("disk", "tmpfs", "btrfs", "exfat", "ntfs", "overlayfs")
ALL_USERS = ("root", "owner", "group writer", "ACL writer", "reader", "stranger")
# FUSE mounts give every file one owner and group and the mount's umask: no ACL
# entries, and everyone outside the group may read (no stranger).
FUSE_USERS = ("root", "owner", "group writer", "reader")


class Mounted:
    """A file system mounted for one test, where its test folders go (`root`): what it
    can express (`users`, hard links, symbolic links, ACLs), and a remount after which
    the kernel has forgotten every file (exFAT then numbers its files anew)."""

    def __init__(self, kind, root, remount=None):
        self.kind, self.root, self.remount_args = kind, root, remount
        self.fuse = kind in ("exfat", "ntfs")
        self.users = FUSE_USERS if self.fuse else ALL_USERS
        self.hard_links = not self.fuse  # none on exFAT; refused through FUSE on NTFS
        self.symbolic_links = kind != "exfat"
        self.acls = not self.fuse
        # Where a file system can neither link nor rename without replacing (exFAT
        # through FUSE), a new list is made empty at its name and then written in
        # place: a run killed before its journal leaves it empty.
        self.new_lists_start_empty = kind == "exfat"

    def remount(self):
        """Unmounts and mounts again (where that keeps the files: not the disk, not
        tmpfs); false where it cannot."""
        if self.remount_args is None:
            return False
        point = self.remount_args[-1]
        device = os.stat(point).st_dev
        subprocess.run(["umount", point], check=True)
        # Where the file system's device number is not its disk's (btrfs, overlayfs),
        # small tmpfs mounts take the free numbers until it comes back under another
        # one, as after a reboot.
        holders = []
        try:
            for _ in range(8):
                subprocess.run(self.remount_args, check=True, capture_output=True)
                if self.fuse or os.stat(point).st_dev != device:
                    break
                subprocess.run(["umount", point], check=True)
                holders.append(tempfile.mkdtemp(prefix="flashtool-dev-"))
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "flashtool-test",
                                holders[-1]], check=True)
        finally:
            for holder in holders:
                subprocess.run(["umount", holder], check=True)
                os.rmdir(holder)
        return True

    @contextlib.contextmanager
    def folder(self):
        """A new folder of OWNER and GROUP (setgid, 2775) that ACL_WRITER may write too,
        as far as the file system can say it; removed afterwards."""
        folder = tempfile.mkdtemp(prefix="flashtool-rel-", dir=self.root)
        try:
            self.share_folder(folder)
            yield folder
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def share_folder(self, folder):
        if not self.fuse:
            os.chown(folder, OWNER, GROUP)
            os.chmod(folder, 0o2775)
            subprocess.run(["setfacl", "-m", "u:%d:rwx,d:u:%d:rw" % (ACL_WRITER, ACL_WRITER),
                            folder], check=True)

    def share(self, path, acl=True):
        """Gives the list owner OWNER, group GROUP, mode 664 and (with `acl`) an ACL
        that lets ACL_WRITER write and READER only read; the mount decides on FUSE."""
        if self.fuse:
            return
        os.chown(path, OWNER, GROUP)
        os.chmod(path, 0o664)
        if acl:
            subprocess.run(["setfacl", "-m", "u:%d:rw,u:%d:r,o::-" % (ACL_WRITER, READER), path],
                           check=True)


def _need(test, tools, packages):
    for tool in tools:
        if not shutil.which(tool):
            test.skipTest("%s is missing (Debian packages %s)" % (tool, packages))


def _loop_device(test, work, size):
    """A loop device on a new image file in `work`; detached by name afterwards (by
    the caller's ExitStack)."""
    image = os.path.join(work, "image")
    with open(image, "wb") as fh:
        fh.truncate(size)
    proc = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
    if proc.returncode != 0:
        test.skipTest("no loop device here: " + proc.stderr.strip())
    return proc.stdout.strip()


@contextlib.contextmanager
def file_system(test, kind):
    """The file system `kind` (one of FILE_SYSTEMS), mounted for the test and
    unmounted, its loop device detached, whatever the test does."""
    if not is_root():
        test.skipTest("mounting file systems needs root")
    if kind == "disk":
        yield Mounted(kind, tempfile.gettempdir())
        return
    if kind == "tmpfs":
        with small_fs(test, "size=64m") as fs:
            yield Mounted(kind, fs)
        return
    work = tempfile.mkdtemp(prefix="flashtool-%s-" % kind)
    os.chmod(work, 0o755)
    mount = os.path.join(work, "mnt")
    os.mkdir(mount)
    with contextlib.ExitStack() as stack:
        stack.callback(shutil.rmtree, work, True)
        if kind == "overlayfs":
            for layer in ("lower", "upper", "work"):
                os.mkdir(os.path.join(work, layer))
            args = ["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s"
                    % tuple(os.path.join(work, layer) for layer in ("lower", "upper", "work")),
                    mount]
        else:
            tools = {"btrfs": (("mkfs.btrfs", "losetup"), "btrfs-progs, mount"),
                     "exfat": (("mkfs.exfat", "mount.exfat-fuse", "losetup"),
                               "exfatprogs, exfat-fuse, mount"),
                     "ntfs": (("mkntfs", "ntfs-3g", "losetup"), "ntfs-3g, mount")}[kind]
            _need(test, *tools)
            if kind != "btrfs" and not os.path.exists("/dev/fuse"):
                test.skipTest("no /dev/fuse here")
            loop = _loop_device(test, work, (128 if kind == "btrfs" else 32) << 20)
            stack.callback(subprocess.run, ["losetup", "-d", loop])
            mkfs = {"btrfs": ["mkfs.btrfs", "-q"], "exfat": ["mkfs.exfat"],
                    "ntfs": ["mkntfs", "-f", "-q"]}[kind]
            subprocess.run(mkfs + [loop], check=True, capture_output=True)
            options = "allow_other,uid=%d,gid=%d,umask=0002" % (OWNER, GROUP)
            args = {"btrfs": ["mount", loop, mount],
                    "exfat": ["mount.exfat-fuse", "-o", options, loop, mount],
                    "ntfs": ["ntfs-3g", "-o", options, loop, mount]}[kind]
        proc = subprocess.run(args, capture_output=True, text=True)
        if proc.returncode != 0:
            test.skipTest("cannot mount %s here: %s" % (kind, proc.stderr.strip()))
        stack.callback(subprocess.run, ["umount", mount])
        if kind not in ("exfat", "ntfs"):
            os.chmod(mount, 0o755)
        yield Mounted(kind, mount, args)


# ---------------------------------------------------------------------------------
MATRIX = []  # rows of the kill matrix printed at the end


def files_in(folder):
    """The files below `folder`, as paths relative to it, sorted."""
    found = []
    for root, _, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, f), folder) for f in files]
    return sorted(found)


class KillMatrix(unittest.TestCase):
    """Every state a save passes through, by killing the run at each of its steps in
    turn (the fault library's step hook), on each file system of FILE_SYSTEMS, for each
    kind of user it can express and the setups lists are kept in. Where the file system
    can be mounted again (btrfs, exFAT, NTFS, overlayfs) it is, after each kill, so
    that the next runs find files the kernel has forgotten (exFAT numbers them anew).
    Then the next runs of a reader, a stranger and a writer come: none of them is held
    up, the writer finds the old or the new list (never a broken one) and afterwards
    nothing but the list is left."""

    # (kind of user, uid, groups): who is killed, and who comes next as the writer.
    USERS = (("root", 0, [0]), ("owner", OWNER, [OWNER]),
             ("group writer", MEMBER, [MEMBER, GROUP]), ("ACL writer", ACL_WRITER, [ACL_WRITER]),
             ("reader", READER, [READER]), ("stranger", OTHER, [OTHER]))
    WRITERS = {"root": "owner", "owner": "group writer", "group writer": "ACL writer",
               "ACL writer": "owner", "reader": "owner", "stranger": "owner"}
    SETUPS = ("one name", "hard link", "symbolic link", "two folders", "moved list", "big folder",
              "new list")

    def setUp(self):
        if not is_root():
            self.skipTest("running as several users needs root")
        if not shutil.which("setfacl"):
            self.skipTest("setfacl is missing (Debian package acl)")
        fault_env(self)
        # Where killed runs of any user log the step they were killed at.
        self.logs = tempfile.mkdtemp(prefix="flashtool-steps-")
        os.chmod(self.logs, 0o1777)
        self.addCleanup(shutil.rmtree, self.logs, True)

    def prepare(self, fs, folder, setup):
        """The list (owner OWNER, group GROUP, 664, an ACL: ACL_WRITER writes, READER
        reads, where the file system can say so), the name the killed run uses and
        the one the next runs use (where the list is once the kill is over)."""
        if setup == "new list":
            return "hs.txt", "hs.txt", None
        path = os.path.join(folder, "hs.txt")
        write(path, blackbox.FRESH)
        fs.share(path)
        if setup == "big folder":
            # Made after the list: tmpfs lists the newest names first.
            for i in range(5000):
                write(os.path.join(folder, "other%04d.txt" % i), b"")
        if setup in ("two folders", "moved list"):
            os.mkdir(os.path.join(folder, "b"))
            fs.share_folder(os.path.join(folder, "b"))
        if setup == "hard link":
            os.link(path, os.path.join(folder, "second.txt"))
            return "second.txt", "second.txt", path
        if setup == "two folders":
            # Killed through the name in the other folder, the next runs come
            # through the first.
            os.link(path, os.path.join(folder, "b", "linked.txt"))
            return "b/linked.txt", "hs.txt", path
        if setup == "moved list":
            return "hs.txt", "b/moved.txt", path
        if setup == "symbolic link":
            os.mkdir(os.path.join(folder, "sub"))
            if fs.acls:
                subprocess.run(["setfacl", "-b", os.path.join(folder, "sub")], check=True)
            os.symlink("../hs.txt", os.path.join(folder, "sub", "link.txt"))
            return "sub/link.txt", "sub/link.txt", path
        return "hs.txt", "hs.txt", path

    def test_kill_at_every_step(self):
        for kind in FILE_SYSTEMS:
            with self.subTest(fs=kind), file_system(self, kind) as fs:
                self.kill_at_every_step(fs)

    def kill_at_every_step(self, fs):
        users = {kind: (uid, groups) for kind, uid, groups in self.USERS}
        total_runs = remounts = 0
        outcomes = collections.Counter()
        setups = [setup for setup in self.SETUPS
                  if (setup not in ("hard link", "two folders") or fs.hard_links)
                  and (setup != "symbolic link" or fs.symbolic_links)
                  and (setup != "big folder" or fs.kind == "tmpfs")]
        left_behind = collections.Counter()
        for setup in setups:
            for kind, uid, groups in self.USERS:
                if kind not in fs.users:
                    continue
                writer = self.WRITERS[kind]
                if setup == "new list" and kind not in ("reader", "stranger"):
                    writer = kind  # the new list is the killed user's own
                if writer not in fs.users:
                    writer = "owner"
                steps = collections.Counter()
                for step in itertools.count(1):
                    with fs.folder() as folder, self.subTest(setup=setup, user=kind, step=step):
                        name, next_name, path = self.prepare(fs, folder, setup)
                        path = path or os.path.join(folder, name)
                        names = files_in(folder)
                        old = read(path) if os.path.exists(path) else None
                        log = os.path.join(self.logs, os.path.basename(folder) + ".log")
                        env = fault_env(self, kill_at_step=step, step_log=log)
                        code, _, _ = run(["hs_eintrag", name, "K", "77"], folder, env=env,
                                         user=uid, groups=groups)
                        total_runs += 1
                        if code != -signal.SIGKILL:
                            break  # the run got through: every step has been killed
                        call = read(log).decode().strip() if os.path.exists(log) else "?"
                        if os.path.exists(log):
                            os.unlink(log)
                        steps[call] += 1
                        if setup == "moved list":
                            os.rename(path, os.path.join(folder, next_name))
                            path = os.path.join(folder, next_name)
                            names = [next_name if n == "hs.txt" else n for n in names]
                        name = next_name
                        remounts += fs.remount()
                        base = old if old is not None else blackbox.FRESH
                        new = model.enter(base, False, b"K", b"77", b"", TODAY).content
                        # A reader and a stranger are neither held up nor misled; a
                        # reader may see a save cut short in place.
                        for other in ("reader", "stranger"):
                            o_uid, o_groups = users[other]
                            started = time.monotonic()
                            _, _, err = run(["hs_eintrag", name, "S", "5"], folder,
                                            user=o_uid, groups=o_groups)
                            self.assertNotIn(b"32", err, other)
                            # Not held up: well within the lock's wait.
                            self.assertLess(time.monotonic() - started, LOCK_TIMEOUT, other)
                            total_runs += 1
                        # The next writer finds the old or the new list and leaves
                        # nothing behind.
                        w_uid, w_groups = users[writer]
                        self.assertEqual(run(["hs_check", name], folder, user=w_uid,
                                             groups=w_groups)[0], 0)
                        total_runs += 1
                        after = read(path)
                        whole = (base, new)
                        if old is None and fs.new_lists_start_empty:
                            whole += (b"",)
                        self.assertIn(after, whole, "step %d (%s)" % (step, call))
                        outcomes["new list" if after == new else "old list" if after == base
                                 else "empty list"] += 1
                        left = [n for n in files_in(folder) if n not in names]
                        if old is None:
                            left.remove(name)
                        if setup in ("two folders", "moved list"):
                            # The killed run's lock file or rename copy in a folder the
                            # next runs do not come through stays until a run does (a
                            # journal there the list records is found and finished).
                            away = "b/" if setup == "two folders" else ""
                            kept = [n for n in left if re.fullmatch(
                                re.escape(away) + r"\.flashtool-[0-9a-z-]+\.(lock|tmp)", n)]
                            left_behind.update(kept)
                            left = [n for n in left if n not in kept]
                        self.assertEqual(left, [], "step %d (%s)" % (step, call))
                MATRIX.append("%s, %s, killed as %s: %d steps (%s); next writer: %s" % (
                    fs.kind, setup, kind, sum(steps.values()),
                    ", ".join("%s %d" % kv for kv in sorted(steps.items())) or "none",
                    writer))
        MATRIX.append("%s: %d runs over %d setups and %d kinds of users (%s), %d remounts; "
                      "after each kill the list was: %s; nothing else left (but %d lock files "
                      "or copies in a folder the next runs did not come through), no run "
                      "held up" % (fs.kind, total_runs, len(setups), len(fs.users),
                              ", ".join(fs.users), remounts,
                              ", ".join("%s %d" % kv for kv in sorted(outcomes.items())),
                              sum(left_behind.values())))


    def test_torn_list_after_remount(self):
        """An in-place save killed once its journal was whole, the list left torn; then
        the file system is mounted again (on exFAT also: the kernel's caches dropped),
        after which exFAT has numbered its files anew: the next run finds the journal,
        writes the new list whole and leaves nothing else."""
        for kind in FILE_SYSTEMS:
            for forget in ("remount", "cache drop"):
                if forget == "cache drop" and kind != "exfat":
                    continue
                with self.subTest(fs=kind, forget=forget), file_system(self, kind) as fs:
                    if fs.remount_args is None:
                        self.skipTest("%s cannot be mounted again with its files" % kind)
                    with fs.folder() as folder:
                        path = os.path.join(folder, "hs.txt")
                        write(path, blackbox.FRESH)
                        fs.share(path, acl=False)
                        before = os.stat(path)
                        # Looked up first once the kernel has forgotten the files, so
                        # that exFAT gives its number to another file.
                        first = os.path.join(fs.root, "looked-up-first")
                        write(first, b"")
                        _, new = kill_after_journal(self, folder, "hs.txt", MEMBER,
                                                    [MEMBER, GROUP])
                        if forget == "remount":
                            fs.remount()
                        else:
                            with open("/proc/sys/vm/drop_caches", "w") as fh:
                                fh.write("2")
                        os.stat(first)
                        self.assertEqual(run(["hs_check", "hs.txt"], folder, user=OWNER,
                                             groups=[OWNER, GROUP]), (0, b"", b""))
                        self.assertEqual(read(path), new)
                        self.assertEqual(os.listdir(folder), ["hs.txt"])
                        after = os.stat(path)
                        MATRIX.append("%s, in-place save killed after its journal, the list "
                                      "torn, then a %s (device %x inode %d, then %x %d): the "
                                      "next run wrote the new list whole" % (
                                          kind, forget, before.st_dev, before.st_ino,
                                          after.st_dev, after.st_ino))


class Kills(unittest.TestCase):
    """Runs killed with SIGKILL at varied moments of a save: the file always loads and
    holds the old or the new content, and the next run is never blocked. On each file
    system of FILE_SYSTEMS, by root (who saves by rename where it can) and by a group
    writer (who saves in place)."""

    # (kind of user, uid, groups); the uids are bound once the test users exist.
    SAVERS = (("root", 0, [0]), ("group writer", "MEMBER", ["MEMBER", "GROUP"]))

    def setUp(self):
        self.rnd = random.Random(6)
        self.user = {}
        self.fs = None

    def jobs(self, folder, i):
        """The command of run i and the content that it would write."""
        kind = i % 3
        if kind == 0:
            path, args = "hs.txt", ["hs_eintrag", "hs.txt", "k%d" % i, str(1000 + i)]
            old = read(os.path.join(folder, path))
            new = model.enter(old, False, args[2].encode(), args[3].encode(), b"", TODAY)
        elif kind == 1:
            points, t = self.rnd.randrange(1, 500), self.rnd.randrange(0, 1000)
            path, args = "hs2.txt", ["hs2_eintrag", "hs2.txt", "k%d" % i, str(points), str(t)]
            old = read(os.path.join(folder, path))
            new = model.enter(old, True, args[2].encode(), args[3].encode(),
                              args[4].encode(), TODAY)
        else:
            key = "key%d" % self.rnd.randrange(200)
            path, args = "set.txt", ["config", "set.txt", key, "v%d&" % i]
            old = read(os.path.join(folder, path))
            new = model.Result(0, model.config(old, key.encode(), args[3].encode()))
        self.assertEqual(new.rc, 0)
        return path, args, old, new.content

    def start_files(self, folder):
        run(["hs_reset", "hs.txt"], folder, **self.user)
        run(["hs2_reset", "hs2.txt"], folder, **self.user)
        write(os.path.join(folder, "set.txt"),
              b"".join(b"&key%d=%s\r\n" % (k, b"x" * 500) for k in range(200)))
        if self.fs is not None:
            for name in ("hs.txt", "hs2.txt", "set.txt"):
                self.fs.share(os.path.join(folder, name), acl=False)

    def kill_loop(self, kills, env):
        """Kills runs until `kills` of them died by SIGKILL; returns the counts."""
        counts = {"killed": 0, "old": 0, "new": 0, "temp files seen": 0,
                  "slowest next run": 0.0}
        with self.fs.folder() if self.fs else scratch() as folder:
            self.start_files(folder)
            durations = []
            for i in range(9):
                start = time.monotonic()
                path, args, _, _ = self.jobs(folder, i)
                self.assertEqual(run(args, folder, env, **self.user)[0], 0)
                durations.append(time.monotonic() - start)
            typical = sorted(durations)[len(durations) // 2]
            window = 1.5 * typical
            names = set(os.listdir(folder))
            i = 0
            while counts["killed"] < kills:
                i += 1
                self.assertLess(i, kills * 10, "too few runs could be killed in time")
                if i % 90 == 0:
                    self.start_files(folder)
                path, args, old, new = self.jobs(folder, i)
                strays = set(os.listdir(folder)) - names
                user = self.user.get("user")
                groups = self.user.get("groups") or [None]
                proc = subprocess.Popen([EXE] + args, cwd=folder, env=dict(os.environ, LC_ALL="C",
                                        **env), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, user=user, group=groups[0],
                                        extra_groups=groups[1:] if user is not None else None)
                time.sleep(self.rnd.uniform(0, window))
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                # Runs faster than the first ones (caches warm, load gone) are still
                # caught: the window shrinks while runs finish before their kill.
                window = (min(window * 1.1, 1.5 * typical)
                          if proc.returncode == -signal.SIGKILL else window * 0.8)
                after = read(os.path.join(folder, path))
                if self.user or (self.fs is not None and self.fs.fuse):
                    # Saved in place: a reader may find the file torn until the next run
                    # that changes it finishes the save from its journal.
                    after = self.next_run(folder, path, i, old, new)
                self.assertIn(after, (old, new), "run %d (%s) left a broken file" % (i, args))
                if path != "set.txt":
                    model.parse_list(after, path == "hs2.txt")
                if proc.returncode != -signal.SIGKILL:
                    continue
                counts["killed"] += 1
                counts["new" if after == new and new != old else "old"] += 1
                if set(os.listdir(folder)) - names - strays:
                    counts["temp files seen"] += 1
                # The lock died with the run: the next run gets it at once.
                start = time.monotonic()
                self.assertEqual(run(["hs_check", "hs.txt"], folder, env, **self.user),
                                 (0, b"", b""))
                counts["slowest next run"] = max(counts["slowest next run"],
                                                 time.monotonic() - start)
            # Whatever a killed run left is gone after the next save of each file.
            for path, args in (("hs.txt", ["hs_reset", "hs.txt"]),
                               ("hs2.txt", ["hs2_reset", "hs2.txt"]),
                               ("set.txt", ["config", "set.txt", "key1", "y"])):
                self.assertEqual(run(args, folder, env, **self.user), (0, b"", b""))
            self.assertEqual(set(os.listdir(folder)), names)
        counts["typical run"] = typical
        self.assertLess(counts["slowest next run"], LOCK_TIMEOUT / 2)
        return counts

    def next_run(self, folder, path, i, old, new):
        """Runs the next command on `path` after a killed in-place save of it; returns
        what it found there (old or new), as told by what that command made of it."""
        if path == "set.txt":
            probe = b"p%d" % i
            args = ["config", path, "key0", probe.decode()]
            after = {model.config(content, b"key0", probe): content for content in (old, new)}
        else:
            args = ["hs_check", path]
            after = {old: old, new: new}
        self.assertEqual(run(args, folder, **self.user), (0, b"", b""))
        now = read(os.path.join(folder, path))
        self.assertIn(now, after, "run %d left a file its next run could not finish" % i)
        return after[now]

    def test_kills(self):
        """On the scratch folder's own file system, with both kinds of temporary file."""
        for mode, env in save_modes(self):
            kills = ARGS.kills if not env else max(1, ARGS.kills // 2)
            with self.subTest(mode=mode):
                c = self.kill_loop(kills, env)
                figure("kills (%s): %d of %d killed runs survived (%d left the old content, "
                       "%d the new); temporary file seen after %d kills, all gone after the "
                       "next save; typical run %.1f ms; slowest run after a kill %.0f ms"
                       % (mode, c["old"] + c["new"], c["killed"], c["old"], c["new"],
                          c["temp files seen"], c["typical run"] * 1000,
                          c["slowest next run"] * 1000))

    def test_kills_on_every_file_system(self):
        """On each file system of FILE_SYSTEMS, by root and by a group writer, with a
        quarter of the kills each (the disk's root runs are test_kills')."""
        if not is_root():
            self.skipTest("running as several users needs root")
        ids = globals()
        for kind in FILE_SYSTEMS:
            with self.subTest(fs=kind), file_system(self, kind) as fs:
                for saver, uid, groups in self.SAVERS:
                    if kind == "disk" and saver == "root":
                        continue
                    with self.subTest(saver=saver):
                        self.fs = fs
                        if uid != 0:
                            self.user = {"user": ids[uid], "groups": [ids[g] for g in groups]}
                        else:
                            self.user = {}
                        c = self.kill_loop(max(1, ARGS.kills // 4), {})
                        figure("kills on %s as %s: %d of %d killed runs survived (%d old, %d "
                               "new); typical run %.1f ms; slowest run after a kill %.0f ms"
                               % (kind, saver, c["old"] + c["new"], c["killed"], c["old"],
                                  c["new"], c["typical run"] * 1000,
                                  c["slowest next run"] * 1000))


# ---------------------------------------------------------------------------------
def wchan(pid):
    try:
        with open("/proc/%d/wchan" % pid) as fh:
            return fh.read()
    except OSError:
        return ""


def start_together(commands, cwd):
    """Starts all `commands` at the same moment: each first waits in a shell for one
    line on a shared pipe, and all the lines are written at once. Returns the exit
    status and the seconds from the start to the end of each run."""
    gate_read, gate_write = os.pipe()
    env = dict(os.environ, LC_ALL="C")
    procs = [subprocess.Popen(["sh", "-c", 'read _; exec "$@" </dev/null', "gate", EXE] + c,
                              cwd=cwd, env=env, stdin=gate_read, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE) for c in commands]
    os.close(gate_read)
    # Where wchan is hidden this waits its full 3 s; the start is then only close to
    # simultaneous.
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and not all("pipe_read" in wchan(p.pid) for p in procs):
        time.sleep(0.01)
    results = [None] * len(procs)
    start = time.monotonic()

    def wait(i):
        _, err = procs[i].communicate(timeout=60)
        results[i] = (procs[i].returncode, time.monotonic() - start, err)

    waiters = [threading.Thread(target=wait, args=(i,)) for i in range(len(procs))]
    for w in waiters:
        w.start()
    os.write(gate_write, b"\n" * len(procs))
    for w in waiters:
        w.join()
    os.close(gate_write)
    return results


class Reader(threading.Thread):
    """Reads a file over and over while runs change it; `valid` judges each read."""

    def __init__(self, path, valid):
        super().__init__()
        self.path, self.valid = path, valid
        self.stop, self.reads, self.bad = threading.Event(), 0, []

    def run(self):
        while not self.stop.is_set():
            try:
                content = read(self.path)
            except FileNotFoundError:  # a new list, not made yet
                continue
            self.reads += 1
            if not self.valid(content):
                self.bad.append(content)


def valid_list(second):
    def valid(content):
        try:
            model.parse_list(content, second)
        except model.ConversionError:
            return False
        return content.count(b"\r\n") == 101 and content.endswith(b"\r\n&ok=1\r\n")
    return valid


class Concurrency(unittest.TestCase):
    """Many runs at once into one file, each adding its own entry or key: all land,
    ranked right, and a reader never sees a partial file."""

    def batch(self, label, path, start_content, commands, valid):
        with scratch() as folder:
            if start_content is not None:
                write(os.path.join(folder, path), start_content)
            reader = Reader(os.path.join(folder, path), valid)
            reader.start()
            try:
                results = start_together(commands, folder)
            finally:
                reader.stop.set()
                reader.join()
            landed = sum(1 for rc, _, _ in results if rc == 0)
            slowest = max(t for _, t, _ in results)
            figure("%s: %d of %d simultaneous runs landed, the slowest after %.2f s (the lock "
                   "waits %.0f s at most); the reader read the file %d times, %d partial"
                   % (label, landed, len(results), slowest, LOCK_TIMEOUT, reader.reads,
                      len(reader.bad)))
            self.assertEqual([r for r in results if r[0] != 0], [])
            self.assertEqual(reader.bad[:1], [])
            self.assertGreater(reader.reads, 0)
            self.assertEqual(os.listdir(folder), [path])
            return read(os.path.join(folder, path))

    def test_entries(self):
        n = ARGS.runs
        points = list(range(100, 100 + 10 * n, 10))
        random.Random(7).shuffle(points)
        commands = [["hs_eintrag", "hs.txt", "name%d" % i, str(p)] for i, p in enumerate(points)]
        content = self.batch("hs_eintrag", "hs.txt", blackbox.FRESH, commands, valid_list(False))
        expected = sorted(((b"name%d" % i, p, TODAY) for i, p in enumerate(points)),
                          key=lambda e: -e[1])
        self.assertEqual(content, blackbox.list_lines(expected))

    def test_entries_into_a_new_list(self):
        """Runs that all find no list: one creates it, every other starts over on it."""
        commands = [["hs_eintrag", "hs.txt", "name%d" % i, str(100 + i)] for i in range(20)]
        content = self.batch("hs_eintrag into a new list", "hs.txt", None, commands,
                             valid_list(False))
        expected = [(b"name%d" % i, 100 + i, TODAY) for i in reversed(range(20))]
        self.assertEqual(content, blackbox.list_lines(expected))

    def test_second_kind_entries(self):
        n = ARGS.runs
        # Pairs of equal points with different times: the time decides their order.
        entries = [(b"name%d" % i, 1 + i // 2, 1000 - 7 * i) for i in range(n)]
        order = list(range(n))
        random.Random(8).shuffle(order)
        commands = [["hs2_eintrag", "hs2.txt", entries[i][0].decode(), str(entries[i][1]),
                     str(entries[i][2])] for i in order]
        content = self.batch("hs2_eintrag", "hs2.txt", blackbox.FRESH2, commands,
                             valid_list(True))
        expected = sorted((e + (TODAY,) for e in entries), key=lambda e: (e[1], e[2]))
        self.assertEqual(content, blackbox.list_lines(expected, second=True))

    def test_config_keys(self):
        n = ARGS.runs
        keys = [b"key%d" % i for i in range(n)]
        start = b"".join(b"&%s=old\r\n" % k for k in keys) + b"&end=1"

        def valid(content):
            return (content.endswith(b"&end=1") and
                    all(content.count(b"&%s=" % k) == 1 for k in keys))

        commands = [["config", "set.txt", k.decode(), "new&%d" % i] for i, k in enumerate(keys)]
        content = self.batch("config", "set.txt", start, commands, valid)
        expected = start
        for i, k in enumerate(keys):
            expected = model.config(expected, k, b"new&%d" % i)
        self.assertEqual(content, expected)

    def test_many_lists_in_one_folder(self):
        """Each list has a lock of its own: runs on different lists never wait."""
        n = 200
        with scratch() as folder:
            results = start_together([["hs_eintrag", "hs%d.txt" % i, "n", str(i + 1)]
                                      for i in range(n)], folder)
            landed = sum(1 for rc, _, _ in results if rc == 0)
            figure("%d runs on %d lists in one folder: %d landed, the slowest after %.2f s"
                   % (n, n, landed, max(t for _, t, _ in results)))
            self.assertEqual([r for r in results if r[0] != 0], [])
            self.assertEqual(sorted(os.listdir(folder)), sorted("hs%d.txt" % i for i in range(n)))

    def test_capacity(self):
        """With --capacity: how many simultaneous runs the lock's wait allows."""
        if not ARGS.capacity:
            self.skipTest("measured only with --capacity")
        for n in (50, 100, 150, 200, 300, 400):
            with scratch() as folder:
                write(os.path.join(folder, "hs.txt"), blackbox.FRESH)
                results = start_together(
                    [["hs_eintrag", "hs.txt", "n%d" % i, str(i)] for i in range(n)], folder)
                landed = [t for rc, t, _ in results if rc == 0]
                figure("capacity: %d of %d simultaneous runs landed; the last landed after "
                       "%.2f s, %.1f ms per run" % (len(landed), n, max(landed),
                                                    1000 * max(landed) / len(landed)))


# ---------------------------------------------------------------------------------
def peak_rss(args, cwd):
    """Runs flashtool under /usr/bin/time -v; returns exit status, seconds, peak KB."""
    proc = subprocess.run(["/usr/bin/time", "-v", EXE] + args, cwd=cwd,
                          env=dict(os.environ, LC_ALL="C"), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600)
    rss = int(re.search(rb"Maximum resident set size \(kbytes\): (\d+)", proc.stderr).group(1))
    wall = re.search(rb"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", proc.stderr)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    return proc.returncode, seconds, rss


class LargeFiles(unittest.TestCase):
    """Files of hundreds of MB: the result is right and memory stays a small multiple
    of the file size."""

    def setUp(self):
        if not os.access("/usr/bin/time", os.X_OK):
            self.skipTest("/usr/bin/time is missing (Debian package: time)")

    def test_large_settings_file(self):
        mb = ARGS.big_mb
        line = b"&key=" + b"x" * 1000 + b"\r\n"
        with scratch() as folder:
            path = os.path.join(folder, "set.txt")
            blocks = mb * 2**20 // (len(line) * 1024)
            with open(path, "wb") as fh:
                fh.write(b"&first=1\r\n")
                block = line * 1024
                for _ in range(blocks):
                    fh.write(block)
                fh.write(b"&last=1\r\n\x1atail")
            size = os.path.getsize(path)
            rc, seconds, rss = peak_rss(["config", "set.txt", "last", "2"], folder)
            self.assertEqual(rc, 0)
            figure("config on a %.0f MB settings file: %.2f s, peak memory %.0f MB (%.2f x the "
                   "file)" % (size / 2**20, seconds, rss / 1024, rss * 1024 / size))
            with open(path, "rb") as fh:
                self.assertEqual(fh.read(10), b"&first=1&k")
                fh.seek(-20, os.SEEK_END)
                self.assertEqual(fh.read(), b"x" * 8 + b"&last=2\x1atail")
            self.assertEqual(os.path.getsize(path), size - 2 * (blocks * 1024 + 2))
            self.assertLess(rss * 1024, 1.5 * size + 32 * 2**20)

    def test_large_list(self):
        mb = ARGS.big_mb // 2
        with scratch() as folder:
            path = os.path.join(folder, "hs.txt")
            write(path, blackbox.list_lines([(b"x" * (mb * 2**20), 5, b"d")]))
            size = os.path.getsize(path)
            rc, seconds, rss = peak_rss(["hs_eintrag", "hs.txt", "N", "7"], folder)
            self.assertEqual(rc, 0)
            figure("hs_eintrag on a %.0f MB list (one name of %d MB): %.2f s, peak memory "
                   "%.0f MB (%.2f x the file)" % (size / 2**20, mb, seconds, rss / 1024,
                                                  rss * 1024 / size))
            start = b"&n1=N&p1=7&d1=" + TODAY + b"\r\n&n2=x"
            with open(path, "rb") as fh:
                self.assertEqual(fh.read(len(start)), start)
            self.assertLess(rss * 1024, 2.5 * size + 32 * 2**20)


class HugeList(unittest.TestCase):
    """A list is read only as far as its places: behind them may be gigabytes (here a
    sparse file of 2.5 GB), and an entry costs the memory it costs in a small list,
    also where the list is rewritten in place (it has a second name)."""

    def test_huge_list_costs_what_a_small_one_does(self):
        if not os.access("/usr/bin/time", os.X_OK):
            self.skipTest("/usr/bin/time is missing (Debian package: time)")
        with scratch() as folder:
            write(os.path.join(folder, "small.txt"), blackbox.FRESH)
            figures = {}
            for name in ("huge.txt", "linked.txt"):
                write(os.path.join(folder, name), blackbox.FRESH)
                os.truncate(os.path.join(folder, name), 5 * 2**29)
            os.link(os.path.join(folder, "linked.txt"), os.path.join(folder, "second.txt"))
            for name in ("small.txt", "huge.txt", "linked.txt"):
                rc, seconds, rss = peak_rss(["hs_eintrag", name, "N", "7"], folder)
                self.assertEqual(rc, 0)
                self.assertEqual(read(os.path.join(folder, name)),
                                 blackbox.list_lines([(b"N", 7, TODAY)]))
                figures[name] = (seconds, rss)
            small_s, small_kb = figures["small.txt"]
            for name, how in (("huge.txt", "replaced"), ("linked.txt", "rewritten in place")):
                huge_s, huge_kb = figures[name]
                figure("hs_eintrag on a 2.5 GB list (%s): %.3f s, peak memory %.1f MB; on a "
                       "small list: %.3f s, %.1f MB" % (how, huge_s, huge_kb / 1024, small_s,
                                                       small_kb / 1024))
                self.assertLess(huge_kb, small_kb + 1024, name)


# The users the tests run as, by name: made for the run on ids free both as user and
# as group ids (a machine's own users keep theirs), or taken as they are where an
# earlier run left them. A helper file counts only if its owner is a user the user
# database knows, and group writers are told by the database's groups.
KNOWN_USERS = (("OWNER", "ft-owner", False), ("MEMBER", "ft-member", True),
               ("OTHER", "ft-other", False), ("ACL_WRITER", "ft-aclwriter", False),
               ("READER", "ft-reader", False))
SHARE_GROUP = "ft-share"


def free_id(taken, start):
    while start in taken:
        start += 1
    return start


def bind_users(ids):
    """Points the module's user and group numbers at the ones made for this run."""
    globals().update(ids)
    KillMatrix.USERS = (
        ("root", 0, [0]), ("owner", OWNER, [OWNER]), ("group writer", MEMBER, [MEMBER, GROUP]),
        ("ACL writer", ACL_WRITER, [ACL_WRITER]), ("reader", READER, [READER]),
        ("stranger", OTHER, [OTHER]))


@contextlib.contextmanager
def known_users():
    added_users, added_group = [], False
    if is_root() and shutil.which("useradd"):
        taken = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
        ids = {}
        try:
            ids["GROUP"] = grp.getgrnam(SHARE_GROUP).gr_gid
        except KeyError:
            ids["GROUP"] = free_id(taken, 2000)
            added_group = subprocess.run(["groupadd", "-g", str(ids["GROUP"]),
                                          SHARE_GROUP]).returncode == 0
        taken.add(ids["GROUP"])
        for var, name, in_group in KNOWN_USERS:
            extra = ["-G", SHARE_GROUP] if in_group else []
            try:
                ids[var] = pwd.getpwnam(name).pw_uid
                if in_group:
                    subprocess.run(["usermod", "-a", "-G", SHARE_GROUP, name], check=True)
            except KeyError:
                ids[var] = free_id(taken, 1001)
                if subprocess.run(["useradd", "-M", "-N", "-g", "nogroup", "-u", str(ids[var])]
                                  + extra + [name], stderr=subprocess.DEVNULL).returncode == 0:
                    added_users.append(name)
                else:  # made meanwhile by another run of these tests
                    ids[var] = pwd.getpwnam(name).pw_uid
            taken.add(ids[var])
        bind_users(ids)
    try:
        yield
    finally:
        for name in added_users:
            subprocess.run(["userdel", name], stderr=subprocess.DEVNULL)
        if added_group:
            subprocess.run(["groupdel", SHARE_GROUP], stderr=subprocess.DEVNULL)


def main():
    global ARGS, EXE
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--faults", help="the fault-injection library (LD_PRELOAD)")
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--big-mb", type=int, default=200)
    parser.add_argument("--capacity", action="store_true")
    ARGS, rest = parser.parse_known_args()
    if ARGS.faults:
        ARGS.faults = os.path.abspath(ARGS.faults)
    # A copy in a folder anyone may enter, so that an ordinary user can run it too.
    with tempfile.TemporaryDirectory(prefix="flashtool-exe-") as bin_dir:
        os.chmod(bin_dir, 0o755)
        EXE = os.path.join(bin_dir, "flashtool")
        shutil.copy(os.path.abspath(ARGS.exe), EXE)
        os.chmod(EXE, 0o755)
        if ARGS.faults:
            ARGS.faults = shutil.copy(ARGS.faults, bin_dir)
            os.chmod(ARGS.faults, 0o755)
        with known_users():
            program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    result = program.result
    print("\n== reliability figures")
    for text in FIGURES:
        print("  " + text)
    if MATRIX:
        print("\n== kill matrix (each row checked by KillMatrix): a run killed at each step "
              "of its save, then the next runs of a reader, a stranger and a writer")
        for row in MATRIX:
            print("  " + row)
    print("\n== users' setups (each row checked by UsersSetups)")
    for setup, outcome in SETUPS:
        print("  %s: %s" % (setup, outcome))
    # Counted by test, not by subtest: a test with several failed or skipped subtests
    # is one failed or skipped test.
    def tests(outcomes):
        return {getattr(test, "test_case", test).id() for test, _ in outcomes}
    failed = len(tests(result.failures) | tests(result.errors))
    skipped = len({test.id() for test, _ in result.skipped
                   if not isinstance(test, unittest.case._SubTest)} - tests(result.failures)
                  - tests(result.errors))
    print("reliability: %d passed, %d failed, %d skipped"
          % (result.testsRun - failed - skipped, failed, skipped))
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
