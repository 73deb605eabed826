#!/usr/bin/env python3
"""Checks the links of the documentation without the network: every relative link and
#anchor in README.md and doc/*.md must name a file that exists and, after '#', a heading
in it, spelled as GitHub spells heading anchors. Prints each broken link; exit status 1
if there is one.

  scripts/check-links.py [FILE.md...]     (default: README.md doc/*.md)
"""
import pathlib
import re
import sys
from urllib.parse import unquote

ROOT = pathlib.Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^\s*(```|~~~)")
# [text](target) and ![alt](target); the text may hold `code` and nested brackets once.
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+\1")


def anchor(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, blanks as '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text stays
    text = re.sub(r"<[^>]+>", "", text).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def shown(path):
    """A path as the report names it: relative to the repository where it lies in it."""
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
        elif not fenced:
            yield number, line


def anchors(path, cache={}):
    if path not in cache:
        seen, found = {}, set()
        for _, line in prose_lines(path.read_text(encoding="utf-8")):
            m = re.match(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            base = anchor(m.group(1))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


def check(path):
    problems = []
    for number, line in prose_lines(path.read_text(encoding="utf-8")):
        for m in LINK.finditer(CODE_SPAN.sub("", line)):
            target = m.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # http:, https:, mailto: ... the network is not asked
            file_part, _, fragment = target.partition("#")
            goal = (path.parent / unquote(file_part)).resolve() if file_part else path
            where = f"{shown(path)}:{number}: {target}"
            if not goal.exists():
                problems.append(f"{where}: no file {shown(goal)}")
            elif fragment:
                if goal.suffix != ".md":
                    problems.append(f"{where}: #{fragment} in a file that is not Markdown")
                elif unquote(fragment) not in anchors(goal):
                    problems.append(f"{where}: no heading #{fragment} in {shown(goal)}")
    return problems


def main(argv):
    files = [pathlib.Path(a).resolve() for a in argv] or [ROOT / "README.md",
                                                         *sorted((ROOT / "doc").glob("*.md"))]
    problems = [p for f in files for p in check(f)]
    for p in problems:
        print(f"broken link: {p}", file=sys.stderr)
    links = sum(1 for f in files for _, l in prose_lines(f.read_text(encoding="utf-8"))
                for _ in LINK.finditer(CODE_SPAN.sub("", l)))
    print(f"links: {links} in {len(files)} files, {len(problems)} broken")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
