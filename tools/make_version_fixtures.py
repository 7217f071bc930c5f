#!/usr/bin/env python3
"""Writes the small executables the version-reader tests read:
minimal PE32/PE32+ images with a .rsrc section (with and without a version
resource, and damaged ones) and minimal ELF images with the section
.selvora_version. None of them runs; they only have to be well-formed enough
for a reader of headers, resources and sections.

Usage: make_version_fixtures.py [OUTPUT_DIR]   (default tests/platform/fixtures)
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selvora_version import ELF_SECTION, build_version_blob  # noqa: E402

RT_VERSION = 16
RT_MANIFEST = 24
SUBDIR = 0x80000000
FILE_ALIGN = 0x200
SECTION_ALIGN = 0x1000

FIXED = {
    "file_version": "2.3.4.5",
    "product_version": "2.3.0.0",
    "file_flags_mask": "0x3F",
    "file_flags": "0x0",
    "file_os": "0x40004",
    "file_type": "0x1",
    "file_subtype": "0x0",
}

# Both tables spell some keys differently from the reader's key list
# (OriginalFilename, LegalTrademarks); the US-English table comes first and
# must be passed over.
ENGLISH_TABLE = {
    "name": "040904B0",
    "strings": [
        ["CompanyName", "Quorvane Inc."],
        ["FileDescription", "Fixture (English)"],
        ["FileVersion", "9.9.9.9"],
        ["OriginalFilename", "english.exe"],
        ["ProductName", "Selvora Fixture"],
    ],
}

BRAZIL_DESC = {
    "fixed": FIXED,
    "string_tables": [
        ENGLISH_TABLE,
        {
            "name": "041604E4",
            "strings": [
                ["CompanyName", "Quorvane"],
                ["FileDescription", "Relógio certo"],
                ["FileVersion", "2.3.4.5"],
                ["InternalName", "fixture"],
                ["LegalCopyright", "© 2024 Quorvane"],
                ["LegalTrademarks", "Selvora™"],
                ["OriginalFilename", "fixture.exe"],
                ["PrivateBuild", "not in the key list"],
                ["ProductName", "Selvora Fixture"],
                ["ProductVersion", "2.3.0.0"],
            ],
        },
    ],
    "translations": [["0x0409", "0x04B0"], ["0x0416", "0x04E4"]],
}

ENGLISH_DESC = {
    "fixed": FIXED,
    "string_tables": [ENGLISH_TABLE],
    "translations": [["0x0409", "0x04B0"]],
}

ELF_DESC = {
    "fixed": {**FIXED, "file_version": "7.8.9.10", "file_os": "0x0"},
    "string_tables": [
        {
            "name": "041604E4",
            "strings": [["FileVersion", "7.8.9.10"], ["ProductName", "Selvora ELF"]],
        }
    ],
    "translations": [["0x0416", "0x04E4"]],
}

MANIFEST = b'<?xml version="1.0" encoding="UTF-8"?><assembly manifestVersion="1.0"/>'


def align(n, a):
    return (n + a - 1) // a * a


def pad_to(data, size):
    assert len(data) <= size
    return data + b"\0" * (size - len(data))


def resource_section(tree, va):
    """tree: [(type, [(name, [(language, bytes)])])], type/name an int id or
    a str name. Returns the .rsrc bytes for a section at virtual address va,
    laid out as linkers do: directories, data entries, names, data."""
    def dir_size(entries):
        return 16 + 8 * len(entries)

    # Offsets of every directory.
    offset = dir_size(tree)
    type_offsets = []
    for _, names in tree:
        type_offsets.append(offset)
        offset += dir_size(names)
    name_offsets = []
    for _, names in tree:
        for _, langs in names:
            name_offsets.append(offset)
            offset += dir_size(langs)
    entry_offsets = []
    for _, names in tree:
        for _, langs in names:
            for _ in langs:
                entry_offsets.append(offset)
                offset += 16
    string_offsets = {}
    strings = b""
    for t, names in tree:
        for key in [t] + [n for n, _ in names]:
            if isinstance(key, str) and key not in string_offsets:
                string_offsets[key] = offset + len(strings)
                strings += struct.pack("<H", len(key)) + key.encode("utf-16-le")
    offset = align(offset + len(strings), 8)
    data_offsets = []
    data = b""
    for _, names in tree:
        for _, langs in names:
            for _, blob in langs:
                data_offsets.append(offset + len(data))
                data += blob + b"\0" * (-len(blob) % 8)

    def directory(entries):
        named = [e for e in entries if isinstance(e[0], str)]
        ids = [e for e in entries if not isinstance(e[0], str)]
        out = struct.pack("<IIHHHH", 0, 0, 4, 0, len(named), len(ids))
        for key, target in named + ids:
            name = SUBDIR | string_offsets[key] if isinstance(key, str) else key
            out += struct.pack("<II", name, target)
        return out

    out = directory([(t, SUBDIR | o) for (t, _), o in zip(tree, type_offsets)])
    ni = iter(name_offsets)
    for _, names in tree:
        out += directory([(n, SUBDIR | next(ni)) for n, _ in names])
    ei = iter(entry_offsets)
    for _, names in tree:
        for _, langs in names:
            out += directory([(lang, next(ei)) for lang, _ in langs])
    di = iter(data_offsets)
    for _, names in tree:
        for _, langs in names:
            for _, blob in langs:
                out += struct.pack("<IIII", va + next(di), len(blob), 0, 0)
    out += strings
    out = pad_to(out, align(len(out), 8))
    out += data
    return out


def pe_image(tree, plus=True):
    """A PE32+ (plus) or PE32 image with .text and .rsrc; the .rsrc section's
    virtual address differs from its file offset, as in real files."""
    text = pad_to(b"\xc3", FILE_ALIGN)  # ret
    rsrc_va = 2 * SECTION_ALIGN
    rsrc = resource_section(tree, rsrc_va)
    rsrc_raw = pad_to(rsrc, align(len(rsrc), FILE_ALIGN))
    sections = [
        (b".text", SECTION_ALIGN, 1, len(text), 0x60000020),
        (b".rsrc", rsrc_va, len(rsrc), len(rsrc_raw), 0x40000040),
    ]
    headers_size = FILE_ALIGN
    image_size = align(rsrc_va + len(rsrc), SECTION_ALIGN)

    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    machine, characteristics = (0x8664, 0x0022) if plus else (0x014C, 0x0102)
    directories = [(0, 0)] * 16
    directories[2] = (rsrc_va, len(rsrc))
    dirs = b"".join(struct.pack("<II", *d) for d in directories)
    common = struct.pack("<BBIIIII", 14, 0, len(text), len(rsrc_raw), 0, SECTION_ALIGN,
                         SECTION_ALIGN)
    if plus:
        optional = struct.pack("<H", 0x20B) + common + struct.pack(
            "<QIIHHHHHHIIIIHHQQQQII", 0x140000000, SECTION_ALIGN, FILE_ALIGN, 6, 0, 0, 0, 6, 0,
            0, image_size, headers_size, 0, 2, 0x8160, 0x100000, 0x1000, 0x100000, 0x1000, 0,
            16)
    else:
        optional = struct.pack("<H", 0x10B) + common + struct.pack(
            "<IIIIHHHHHHIIIIHHIIIIII", 2 * SECTION_ALIGN, 0x400000, SECTION_ALIGN, FILE_ALIGN,
            6, 0, 0, 0, 6, 0, 0, image_size, headers_size, 0, 2, 0x8140, 0x100000, 0x1000,
            0x100000, 0x1000, 0, 16)
    optional += dirs
    assert len(optional) == (240 if plus else 224)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", machine, len(sections), 0, 0, 0, len(optional),
                                   characteristics)
    table = b""
    raw = headers_size
    for name, va, vsize, rsize, flags in sections:
        table += struct.pack("<8sIIIIIIHHI", name, vsize, va, rsize, raw, 0, 0, 0, 0, flags)
        raw += rsize
    head = pad_to(bytes(dos) + coff + optional + table, headers_size)
    return head + text + rsrc_raw


def elf_image(blob, wide=True, big_endian=False):
    """A relocatable-free ELF executable image: .text, the version section
    and .shstrtab, with the section headers at the end."""
    e = ">" if big_endian else "<"
    names = b"\0.text\0" + ELF_SECTION.encode() + b"\0.shstrtab\0"
    name_text, name_version, name_strtab = 1, 7, 8 + len(ELF_SECTION)
    header_size = 64 if wide else 52
    text = b"\xc3\0\0\0"
    text_off = header_size
    version_off = align(text_off + len(text), 4)
    strtab_off = version_off + len(blob)
    shoff = align(strtab_off + len(names), 8)
    sections = [
        (0, 0, 0, 0, 0, 0),
        (name_text, 1, 6, text_off, len(text), 4),  # PROGBITS, AX
        (name_version, 1, 2, version_off, len(blob), 4),  # PROGBITS, A
        (name_strtab, 3, 0, strtab_off, len(names), 1),  # STRTAB
    ]
    ident = b"\x7fELF" + bytes([2 if wide else 1, 2 if big_endian else 1, 1]) + b"\0" * 9
    if wide:
        head = ident + struct.pack(e + "HHIQQQIHHHHHH", 2, 62, 1, 0, 0, shoff, 0, 64, 56, 0, 64,
                                   len(sections), 3)
        table = b"".join(struct.pack(e + "IIQQQQIIQQ", n, t, f, 0, o, s, 0, 0, a, 0)
                         for n, t, f, o, s, a in sections)
    else:
        head = ident + struct.pack(e + "HHIIIIIHHHHHH", 2, 20, 1, 0, 0, shoff, 0, 52, 32, 0, 40,
                                   len(sections), 3)
        table = b"".join(struct.pack(e + "IIIIIIIIII", n, t, f, 0, o, s, 0, 0, a, 0)
                         for n, t, f, o, s, a in sections)
    body = head + text
    body = pad_to(body, version_off) + blob + names
    return pad_to(body, shoff) + table


def find(data, needle):
    at = data.find(needle)
    assert at >= 0 and data.find(needle, at + 1) < 0
    return at


def damaged_variants(good, blob):
    """Named copies of a good PE32+ image, each broken in one way."""
    out = {}
    blob_at = find(good, blob)
    out["pe64_truncated.exe"] = good[: blob_at + len(blob) // 2]

    # The data entry of the version resource claims nearly 4 GiB.
    entry = bytearray(good)
    size_at = find(good, struct.pack("<I", len(blob)) + b"\0" * 8)
    struct.pack_into("<I", entry, size_at, 0xFFFFFF00)
    out["pe64_oversized.exe"] = bytes(entry)

    # The StringFileInfo block claims to run past the end of its parent: the
    # data is still there (size), its strings are not.
    lying = bytearray(good)
    sfi = find(good, "StringFileInfo".encode("utf-16-le")) - 6
    struct.pack_into("<H", lying, sfi, 0xFFF0)
    out["pe64_lying_lengths.exe"] = bytes(lying)
    return out


def cyclic_image():
    """Every directory entry points back at the root directory: a walker
    that follows subdirectories without a depth bound never ends."""
    image = bytearray(pe_image([(RT_VERSION, [(1, [(0x0409, b"\0" * 8)])])]))
    rsrc = find(image, b".rsrc\0\0\0")
    raw = struct.unpack_from("<I", image, rsrc + 20)[0]
    # root, type and name directories: one entry each, right after each other
    for d in range(3):
        struct.pack_into("<II", image, raw + d * 24 + 16, 1 if d else RT_VERSION, SUBDIR)
    return bytes(image)


def main(argv):
    out_dir = argv[0] if argv else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "tests", "platform", "fixtures")
    os.makedirs(out_dir, exist_ok=True)
    brazil = build_version_blob(BRAZIL_DESC)
    good = pe_image([
        ("SELVORADATA", [(1, [(0x0409, b"named type before the id types")])]),
        (RT_VERSION, [(1, [(0x0409, brazil)])]),
        (RT_MANIFEST, [(1, [(0x0409, MANIFEST)])]),
    ])
    elf_blob = build_version_blob(ELF_DESC)
    files = {
        "pe64_version.exe": good,
        "pe32_other_language.exe": pe_image(
            [(RT_VERSION, [(1, [(0x0409, build_version_blob(ENGLISH_DESC))])])], plus=False),
        "pe64_no_version.exe": pe_image([(RT_MANIFEST, [(1, [(0x0409, MANIFEST)])])]),
        "pe64_cyclic.exe": cyclic_image(),
        "elf64_version.bin": elf_image(elf_blob),
        "elf32be_version.bin": elf_image(elf_blob, wide=False, big_endian=True),
        "not_executable.txt": b"Nothing but text: no headers, no version data.\n",
    }
    files.update(damaged_variants(good, brazil))
    for name, data in sorted(files.items()):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
