#!/usr/bin/env python3
"""Checks that a compiled resource file (.res, made by a resource compiler
from the generated version.rc) holds exactly one version resource, filed under
the expected language, whose bytes equal the generated version.bin: the
Windows and the Linux executables then carry the same version data.

Usage: check_version_res.py VERSION.res VERSION.bin [--language 0x0409]
       check_version_res.py --windres LLVM-WINDRES VERSION.rc VERSION.bin
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

RT_VERSION = 16


def _name_or_id(header, at):
    if struct.unpack_from("<H", header, at)[0] == 0xFFFF:
        return struct.unpack_from("<H", header, at + 2)[0], at + 4
    end = at
    while struct.unpack_from("<H", header, end)[0] != 0:
        end += 2
    return header[at:end].decode("utf-16-le"), end + 2


def resources(res):
    at = 0
    while at + 8 <= len(res):
        data_size, header_size = struct.unpack_from("<II", res, at)
        header = res[at + 8:at + header_size]
        rtype, pos = _name_or_id(header, 0)
        name, pos = _name_or_id(header, pos)
        pos += -(pos + 8) % 4
        _, _, language = struct.unpack_from("<IHH", header, pos)
        data = res[at + header_size:at + header_size + data_size]
        if data_size:
            yield rtype, name, language, data
        at += header_size + data_size
        at += -at % 4


def check(res, blob, language):
    found = [r for r in resources(res) if r[0] == RT_VERSION]
    if len(found) != 1:
        return [f"expected one version resource, found {len(found)}"]
    _, name, lang, data = found[0]
    errors = []
    if name != 1:
        errors.append(f"resource name {name!r}, expected 1")
    if lang != language:
        errors.append(f"language 0x{lang:04X}, expected 0x{language:04X}")
    if data != blob:
        diff = next((i for i, (a, b) in enumerate(zip(data, blob)) if a != b),
                    min(len(data), len(blob)))
        errors.append(f"data differs from the embedded data at byte {diff} "
                      f"({len(data)} and {len(blob)} bytes)")
    return errors


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("resource", help=".res file, or .rc file with --windres")
    parser.add_argument("blob")
    parser.add_argument("--windres", help="llvm-windres to compile the .rc with first")
    parser.add_argument("--language", default="0x0409")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        res_path = args.resource
        if args.windres:
            res_path = os.path.join(tmp, "version.res")
            subprocess.run([args.windres, "--no-preprocess", "-i", args.resource, "-o", res_path,
                            "-O", "res"], check=True)
        with open(res_path, "rb") as f:
            res = f.read()
    with open(args.blob, "rb") as f:
        blob = f.read()
    errors = check(res, blob, int(args.language, 0))
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
