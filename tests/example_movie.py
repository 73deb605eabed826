#!/usr/bin/env python3
"""Builds the highscore example movie as the README says, into OUT (ctest gives a
folder of the build), and checks that it is an AVM2 movie of the documented size
that names the host's command address and the list it keeps.

    python3 tests/example_movie.py --out OUT
"""
import argparse
import os
import struct
import subprocess
import zlib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = os.path.abspath(parser.parse_args().out)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    subprocess.run([os.path.join(root, "examples", "highscore", "build.sh"), out], check=True)
    with open(out + "/highscore.swf", "rb") as f:
        data = f.read()
    assert data[:3] == b"CWS", data[:3]
    body = zlib.decompress(data[8:])
    assert struct.unpack("<I", data[4:8])[0] == len(body) + 8
    # The frame rectangle: 5-bit field size, then xmin, xmax, ymin, ymax in twips.
    nbits = body[0] >> 3
    bits = "".join(format(b, "08b") for b in body[:(5 + 4 * nbits + 7) // 8])
    rect = [int(bits[5 + i * nbits:5 + (i + 1) * nbits], 2) for i in range(4)]
    assert rect == [0, 550 * 20, 0, 400 * 20], rect
    tags = body[(5 + 4 * nbits + 7) // 8 + 4:]
    code = struct.unpack("<H", tags[:2])[0] >> 6
    assert code == 69 and tags[2] & 0x08, "no FileAttributes tag with ActionScript 3"
    for text in (b"/flashtool", b"highscore.txt", b"hs_eintrag", b"hs_check"):
        assert text in body, text
    print("highscore.swf: %d bytes, AVM2, 550x400" % len(data))


if __name__ == "__main__":
    main()
