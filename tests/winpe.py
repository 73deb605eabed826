#!/usr/bin/env python3
"""Checks the resources of a Windows program: its manifest and its version
information, as the mingw resource tools read them back from the .exe.

    python3 tests/winpe.py WINDRES EXE VERSION

The manifest must let the program run with the caller's rights (no elevation
prompt, no VirtualStore redirection), name the Windows versions from Vista to 11,
ask for the themed common controls and declare DPI awareness; the version
information must carry VERSION.
"""

import re
import subprocess
import sys
import xml.etree.ElementTree as ET

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "10 and 11",
}


def resources(windres, exe):
    """The resource script that windres writes for `exe`."""
    done = subprocess.run([windres, "-i", exe, "-O", "rc"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{exe}: no resources ({done.stderr.decode().strip()})")
    return done.stdout.decode("latin-1")


def manifest_text(script):
    match = re.search(r"^1 24 /\* RT_MANIFEST \*/\nBEGIN\n(.*?)^END", script, re.S | re.M)
    if not match:
        sys.exit("no manifest resource (type 24, id 1)")
    parts = re.findall(r'^\s*"((?:[^"]|"")*)"\s*$', match.group(1), re.M)
    text = "".join(parts).replace('""', '"')
    return text.encode("latin-1").decode("unicode_escape")


def check_manifest(text):
    root = ET.fromstring(text)
    problems = []
    levels = root.findall(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                          f"{ASM_V3}requestedExecutionLevel")
    if [(e.get("level"), e.get("uiAccess")) for e in levels] != [("asInvoker", "false")]:
        problems.append("execution level is not asInvoker without uiAccess")
    found = {e.get("Id") for e in root.findall(
        f"{COMPAT}compatibility/{COMPAT}application/{COMPAT}supportedOS")}
    for guid, name in SUPPORTED_OS.items():
        if guid not in found:
            problems.append(f"Windows {name} missing from supportedOS")
    controls = [e for e in root.iter(f"{ASM_V1}assemblyIdentity")
                if e.get("name") == "Microsoft.Windows.Common-Controls"]
    if [e.get("version") for e in controls] != ["6.0.0.0"]:
        problems.append("no dependency on the common controls 6.0")
    dpi = [e.text for e in root.iter() if e.tag.endswith("}dpiAware")]
    if dpi != ["true"]:
        problems.append("not DPI aware")
    return problems


def check_version(script, version):
    problems = []
    for key in ("FileVersion", "ProductVersion"):
        if f'VALUE "{key}", "{version}"' not in script:
            problems.append(f"version information has no {key} {version}")
    if 'VALUE "ProductName", "flashtool"' not in script:
        problems.append("version information has no product name")
    if "CompanyName" in script:
        problems.append("version information names a company")
    return problems


def main():
    windres, exe, version = sys.argv[1:4]
    script = resources(windres, exe)
    problems = check_manifest(manifest_text(script)) + check_version(script, version)
    if problems:
        sys.exit(f"{exe}: " + "; ".join(problems))
    print(f"{exe}: manifest (asInvoker, Vista to 11, common controls 6, DPI aware), "
          f"version {version}")


if __name__ == "__main__":
    main()
