#!/usr/bin/env python3
"""flashtool-host.exe under wine keeps to the folder it holds, whatever Unix programs
do to it: symbolic links out of the folder are neither served nor written through,
a file reached by its short (8.3) name is judged by its long name, and a folder
renamed while the host runs is not followed to whatever takes its place.

    python3 tests/winfolder.py --host build/win64/flashtool-host.exe --exe build/win64/flashtool.exe
"""

import argparse
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blackbox  # noqa: E402
import host  # noqa: E402
import model  # noqa: E402
import winrun  # noqa: E402


class HeldFolder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "site")
        os.mkdir(self.folder)
        self.secret = os.path.join(self.tmp.name, "secret.txt")
        with open(self.secret, "wb") as f:
            f.write(b"secret")

    def tearDown(self):
        self.tmp.cleanup()

    def test_links_leading_out_are_neither_served_nor_written(self):
        os.symlink("/etc/passwd", os.path.join(self.folder, "pw.txt"))
        os.symlink("../secret.txt", os.path.join(self.folder, "out.txt"))
        os.symlink("..", os.path.join(self.folder, "up"))
        blackbox.populate(self.folder, {"notes.txt_old": b"notes", "hs.txt": model.fresh_list(False)})
        before = host.snapshot(self.tmp.name)
        with host.Host(self.folder) as h:
            for path in ("/pw.txt", "/out.txt", "/up/secret.txt"):
                with self.subTest(path):
                    status, _, body = h.request("GET", path)
                    self.assertNotEqual(status, 200)
                    self.assertNotIn(b"root:", body)
                    self.assertNotIn(b"secret", body)
            for name in ("out.txt", "pw.txt", "up/secret.txt", "up/new.txt"):
                with self.subTest(name):
                    self.assertEqual(h.command({"command": "hs_reset", "file": name})[2],
                                     host.failure(5, host.BOX))
            self.assertEqual(h.request("GET", "/hs.txt")[0], 200)
        self.assertEqual(host.snapshot(self.tmp.name), before)

    def test_a_renamed_folder_is_not_followed(self):
        blackbox.populate(self.folder, {"hs.txt": model.fresh_list(False)})
        with host.Host(self.folder) as h:
            os.rename(self.folder, self.folder + "-moved")
            os.mkdir(self.folder)
            with open(os.path.join(self.folder, "hs.txt"), "wb") as f:
                f.write(b"planted")
            status, _, body = h.request("GET", "/hs.txt")
            self.assertNotIn(b"planted", body)
            self.assertEqual(h.command({"command": "hs_reset", "file": "new.txt"})[2],
                             host.failure(5, host.BOX))
        self.assertEqual(sorted(os.listdir(self.folder)), ["hs.txt"])
        self.assertEqual(sorted(os.listdir(self.folder + "-moved")), ["hs.txt"])


class PlantedLinks(unittest.TestCase):
    """Unix symbolic links at the names of the helper files beside a list (wine
    follows them where Windows would find a reparse point): a save goes through, and
    neither the file a link leads to nor the link is touched."""

    def test_links_at_helper_names_are_left_alone(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "game")
            os.mkdir(folder)
            victim = os.path.join(tmp, "victim.txt")
            for existing in (False, True):
                with self.subTest(existing=existing):
                    with open(victim, "wb") as f:
                        f.write(b"keep me")
                    names = ["hs.txt.flashtool-lock", "hs.txt.flashtool-tmp"]
                    if existing:
                        blackbox.populate(folder, {"hs.txt": model.fresh_list(False)})
                        names.append(os.path.basename(winrun.journal_of(
                            os.path.join(folder, "hs.txt"))))
                    for name in names:
                        os.symlink(victim, os.path.join(folder, name))
                    before = host.snapshot(tmp)
                    rc, shown = winrun.run(blackbox.EXE, ["hs_eintrag", "hs.txt", "Zoe", "5"],
                                           folder)[:2]
                    self.assertEqual((rc, shown), (0, []))
                    self.assertIn(b"&n1=Zoe&p1=5&", host.read(folder, "hs.txt"))
                    after = host.snapshot(tmp)
                    before.pop("game/hs.txt", None)
                    after.pop("game/hs.txt")
                    self.assertEqual(after, before)
                    for name in os.listdir(folder):
                        os.unlink(os.path.join(folder, name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--exe", required=True)
    args, rest = parser.parse_known_args()
    host.HOST_EXE, host.CLI_EXE = os.path.abspath(args.host), os.path.abspath(args.exe)
    blackbox.EXE = host.CLI_EXE
    blackbox.ON_WINDOWS = True
    winrun.prepare()
    host.RUNNER = [winrun.WINE]
    host.RUN_ENV = {k: v for k, v in winrun.environment(debug="-all").items()
                    if k in ("WINEPREFIX", "WINEDEBUG", "LC_ALL")}
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
