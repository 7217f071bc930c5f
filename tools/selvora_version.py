#!/usr/bin/env python3
"""Turns the version description (resources/version/version.json) into
   - the binary VS_VERSIONINFO structure (the same bytes a Windows resource
     compiler writes for a VERSIONINFO statement),
   - an assembler file that places that structure in the ELF section
     .selvora_version of a Linux executable,
   - the VERSIONINFO block of a Windows resource script.

Usage: selvora_version.py SOURCE.json [--blob OUT.bin] [--asm OUT.S] [--rc OUT.rc]

The module is also imported by make_version_fixtures.py.
"""

import argparse
import json
import struct
import sys

ELF_SECTION = ".selvora_version"
VS_FFI_SIGNATURE = 0xFEEF04BD
VS_FFI_STRUCVERSION = 0x00010000


def _int(value):
    return value if isinstance(value, int) else int(value, 0)


def _quad(text):
    """'1.0.0.1' -> (1, 0, 0, 1)"""
    parts = [int(p) for p in text.split(".")]
    if len(parts) != 4 or any(not 0 <= p <= 0xFFFF for p in parts):
        raise ValueError(f"version {text!r} is not four numbers of 0..65535")
    return tuple(parts)


def _pad4(data):
    return data + b"\0" * (-len(data) % 4)


def block(key, value=b"", text=False, children=(), value_length=None):
    """One node of VS_VERSIONINFO: wLength, wValueLength, wType, szKey, padding,
    Value, padding, Children. wLength covers everything up to the end of the
    last child (no trailing padding); wValueLength counts characters for text
    values and bytes for binary ones. Blocks start on 4-byte boundaries, so
    padding computed from the block start is padding from the data start."""
    head_len = 6
    key_bytes = (key + "\0").encode("utf-16-le")
    body = _pad4(b"\0" * head_len + key_bytes)[head_len:]
    body += value
    if value_length is None:
        value_length = len(value) // 2 if text else len(value)
    for child in children:
        body = _pad4(b"\0" * head_len + body)[head_len:]
        body += child
    length = head_len + len(body)
    if length > 0xFFFF:
        raise ValueError("version data larger than 64 KiB")
    return struct.pack("<HHH", length, value_length, 1 if text else 0) + body


def string_value(text):
    return (text + "\0").encode("utf-16-le")


def fixed_file_info(fixed):
    fv = _quad(fixed["file_version"])
    pv = _quad(fixed["product_version"])
    date = _int(fixed.get("file_date", 0))
    return struct.pack(
        "<13I",
        VS_FFI_SIGNATURE,
        VS_FFI_STRUCVERSION,
        fv[0] << 16 | fv[1],
        fv[2] << 16 | fv[3],
        pv[0] << 16 | pv[1],
        pv[2] << 16 | pv[3],
        _int(fixed["file_flags_mask"]),
        _int(fixed["file_flags"]),
        _int(fixed["file_os"]),
        _int(fixed["file_type"]),
        _int(fixed["file_subtype"]),
        date >> 32,
        date & 0xFFFFFFFF,
    )


def build_version_blob(desc):
    """The VS_VERSIONINFO bytes for a description (dict as in version.json)."""
    tables = [
        block(t["name"], text=True,
              children=[block(k, string_value(v), text=True) for k, v in t["strings"]])
        for t in desc.get("string_tables", [])
    ]
    children = []
    if tables:
        children.append(block("StringFileInfo", text=True, children=tables))
    translations = desc.get("translations", [])
    if translations:
        pairs = b"".join(struct.pack("<HH", _int(lang), _int(cp)) for lang, cp in translations)
        children.append(block("VarFileInfo", text=True,
                              children=[block("Translation", pairs)]))
    return block("VS_VERSION_INFO", fixed_file_info(desc["fixed"]), children=children)


def _rc_string(text):
    return '"' + text.replace('"', '""') + '"'


def rc_text(desc):
    """The VERSIONINFO statement of a resource script (UTF-8)."""
    fixed = desc["fixed"]
    lang = _int(desc.get("resource_language", "0x0409"))
    out = [
        "// Generated from resources/version/version.json by tools/selvora_version.py.",
        "#pragma code_page(65001)",
        "",
        f"LANGUAGE 0x{lang & 0x3FF:X}, 0x{lang >> 10:X}",
        "1 VERSIONINFO",
        "FILEVERSION " + ",".join(str(p) for p in _quad(fixed["file_version"])),
        "PRODUCTVERSION " + ",".join(str(p) for p in _quad(fixed["product_version"])),
        f"FILEFLAGSMASK 0x{_int(fixed['file_flags_mask']):X}",
        f"FILEFLAGS 0x{_int(fixed['file_flags']):X}",
        f"FILEOS 0x{_int(fixed['file_os']):X}",
        f"FILETYPE 0x{_int(fixed['file_type']):X}",
        f"FILESUBTYPE 0x{_int(fixed['file_subtype']):X}",
        "BEGIN",
    ]
    if _int(fixed.get("file_date", 0)) != 0:
        raise ValueError("a resource script cannot carry a file date")
    tables = desc.get("string_tables", [])
    if tables:
        out += ['  BLOCK "StringFileInfo"', "  BEGIN"]
        for t in tables:
            out += [f'    BLOCK {_rc_string(t["name"])}', "    BEGIN"]
            out += [f"      VALUE {_rc_string(k)}, {_rc_string(v)}" for k, v in t["strings"]]
            out += ["    END"]
        out += ["  END"]
    translations = desc.get("translations", [])
    if translations:
        pairs = ", ".join(f"0x{_int(lang):04X}, 0x{_int(cp):04X}" for lang, cp in translations)
        out += ['  BLOCK "VarFileInfo"', "  BEGIN", f'    VALUE "Translation", {pairs}', "  END"]
    out += ["END", ""]
    return "\n".join(out)


def asm_text(blob_path):
    """Assembler source placing the blob file in the ELF section."""
    escaped = blob_path.replace("\\", "\\\\").replace('"', '\\"')
    return (
        "// Generated by tools/selvora_version.py: the program's VS_VERSIONINFO data,\n"
        "// found by the version reader through the section's name.\n"
        f'  .section {ELF_SECTION},"a"\n'
        "  .balign 4\n"
        f'  .incbin "{escaped}"\n'
        '  .section .note.GNU-stack,"",%progbits\n'
    )


def _write(path, data):
    mode = "wb" if isinstance(data, bytes) else "w"
    kwargs = {} if isinstance(data, bytes) else {"encoding": "utf-8", "newline": "\n"}
    # Leave an unchanged file alone so that nothing rebuilds needlessly.
    try:
        with open(path, "rb") as f:
            old = f.read()
        if old == (data if isinstance(data, bytes) else data.encode("utf-8")):
            return
    except OSError:
        pass
    with open(path, mode, **kwargs) as f:
        f.write(data)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source")
    parser.add_argument("--blob")
    parser.add_argument("--asm")
    parser.add_argument("--rc")
    args = parser.parse_args(argv)
    with open(args.source, encoding="utf-8") as f:
        desc = json.load(f)
    blob = build_version_blob(desc)
    if args.blob:
        _write(args.blob, blob)
    if args.asm:
        if not args.blob:
            parser.error("--asm needs --blob")
        _write(args.asm, asm_text(args.blob))
    if args.rc:
        _write(args.rc, rc_text(desc))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
