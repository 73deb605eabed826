#!/usr/bin/env python3
"""One score entry the way a user might script it instead of calling flashtool:
read the 100 places, rank the new score (most points first, ahead of equal
scores), write the list to a temporary file, flush it to disk and rename it over.

    hs_eintrag.py LIST NAME POINTS
"""
import datetime
import os
import re
import sys


def main():
    path, name, points = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")[:100]
    places = []
    for i, line in enumerate(lines, 1):
        n = re.search(rb"&n%d=([^&]*)" % i, line)
        p = re.search(rb"&p%d=([^&]*)" % i, line)
        d = re.search(rb"&d%d=([^&]*)" % i, line)
        places.append((n.group(1), int(p.group(1)), d.group(1)))
    for rank, (_, held, _) in enumerate(places):
        if points >= held:
            break
    else:
        return
    today = datetime.date.today().isoformat().encode()
    places.insert(rank, (name.encode(), points, today))
    out = b"".join(b"&n%d=%s&p%d=%d&d%d=%s\r\n" % (i, n, i, p, i, d)
                   for i, (n, p, d) in enumerate(places[:100], 1))
    temp = path + ".py-tmp"
    with open(temp, "wb") as f:
        f.write(out + b"&ok=1\r\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


if __name__ == "__main__":
    main()
