#!/usr/bin/env python3
"""scripts/check-links.py against GitHub's heading anchors and a small tree of pages with
good and broken links."""
import importlib.util
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts/check-links.py"
found = importlib.util.spec_from_file_location("check_links", SCRIPT)
check_links = importlib.util.module_from_spec(found)
found.loader.exec_module(check_links)

# Headings as GitHub links them.
ANCHORS = [
    ("Quick start", "quick-start"),
    ("hs_reset: a fresh list", "hs_reset-a-fresh-list"),
    ("Commands over HTTP: flashtool-host", "commands-over-http-flashtool-host"),
    ("On Windows, from the zip to a game in the browser", "on-windows-from-the-zip-to-a-game-in-the-browser"),
    ("Characters beyond ASCII, `+` and `%`", "characters-beyond-ascii--and-"),
    ('Names and values with "&" or line breaks', "names-and-values-with--or-line-breaks"),
    ("Umlaute: Größe", "umlaute-größe"),
]

PAGES = {
    "README.md": "# Top\n\n## Part\n\n## Part\n\nSee [a](doc/a.md#usage), [b](#part-1), "
                 "[c](https://example.org/x), `[not a link](nowhere.md)` and ![p](doc/p.png).\n"
                 "```\n[in code](gone.md)\n```\n"
                 "Broken: [d](doc/missing.md), [e](#nothing), [f](doc/a.md#nope).\n",
    "doc/a.md": "# A\n\n## Usage\n\nBack to [the top](../README.md#top).\n",
    "doc/p.png": "",
}


def main():
    failures = [f"anchor({h!r}) is {check_links.anchor(h)!r}, expected {a!r}"
                for h, a in ANCHORS if check_links.anchor(h) != a]
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in PAGES.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        check_links.ROOT = root
        found = sorted(p.split(": ")[1] for p in check_links.check(root / "README.md")
                       + check_links.check(root / "doc/a.md"))
        if found != ["#nothing", "doc/a.md#nope", "doc/missing.md"]:
            failures.append(f"broken links found: {found}")
        run = subprocess.run([sys.executable, SCRIPT, root / "doc/a.md"], capture_output=True)
        if run.returncode != 0:
            failures.append(f"a page with good links only: exit {run.returncode}")
    for f in failures:
        print(f"check-links: {f}", file=sys.stderr)
    print(f"check-links: {len(ANCHORS)} anchors, broken links in a sample tree: "
          f"{'FAILED' if failures else 'ok'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
