#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The SNTP seeds are replies in the layout fuzz/sntp_reply.cpp reads; the
timestamp seeds are in the layout of fuzz/ntp_timestamp.cpp; the settings
seeds are files in the layout of fuzz/inifile.cpp; the single-instance seeds
are requests as a surplus process sends them. (The version-data target
starts from the test fixtures in tests/platform/fixtures, where fuzz/run.sh
finds them.) Run again after changing a layout."""
import base64
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- sntp_reply -------------------------------------------------------------
ECHO, OTHER_PORT, OTHER_ADDRESS = 4, 1, 2
NTP_2024 = 3913056000  # 2024-01-01 00:00:00 UTC in NTP seconds


def reply(li=0, stratum=2, transmit=(NTP_2024 + 5, 0x80000000), receive=None, length=48,
          version=3, mode=4):
    b = bytearray(48)
    b[0] = li << 6 | version << 3 | mode
    b[1] = stratum
    b[2], b[3] = 6, 0xEC
    b[12:16] = b"GPS\0" if stratum == 1 else b"\x7f\0\0\1"
    receive = receive or transmit
    b[32:40] = struct.pack(">II", *receive)
    b[40:48] = struct.pack(">II", *transmit)
    b = bytes(b)
    return b[:length] if length <= 48 else b + bytes(length - 48)


def datagram(data, flags=ECHO):
    return bytes([len(data), flags]) + data


def header(check_stratum=True, bias=0, clock=0x12345678):
    # bias in minutes is stored as bias + 840; the clock as 5 bytes
    return bytes([0 if check_stratum else 1]) + struct.pack(">H", bias + 840) + \
        clock.to_bytes(5, "big")


sntp = {
    "good": header() + datagram(reply()),
    "good_brt": header(bias=180) + datagram(reply()),
    "good_half_hour_zone": header(bias=-330) + datagram(reply()),
    "li3": header() + datagram(reply(li=3)),
    "kiss_of_death": header() + datagram(reply(stratum=0)[:12] + b"RATE" + reply(stratum=0)[16:]),
    "stratum16_unchecked": header(check_stratum=False) + datagram(reply(stratum=16)),
    "zero_transmit": header() + datagram(reply(transmit=(0, 0))),
    "short47": header() + datagram(reply(length=47)),
    "long49": header() + datagram(reply(length=49)),
    "after_2036": header() + datagram(reply(transmit=(0x00001000, 0x40000000))),
    "era_edge": header() + datagram(reply(transmit=(0xFFFFFFFF, 0xFFFFFFFF))),
    "other_port_then_good": header() + datagram(reply(), ECHO | OTHER_PORT) + datagram(reply()),
    "other_address_then_good": header() + datagram(reply(), ECHO | OTHER_ADDRESS) + datagram(reply()),
    "no_echo_then_good": header() + datagram(reply(), 0) + datagram(reply()),
    "junk_then_good": header() + datagram(b"\xde\xad" * 10, OTHER_PORT) + datagram(bytes(48), 0) +
    datagram(reply()),
    "two_replies": header() + datagram(reply()) + datagram(reply(transmit=(NTP_2024 + 99, 0))),
    "slow_server": header() + datagram(reply(receive=(NTP_2024, 0), transmit=(NTP_2024 + 3, 7))),
    "silent": header(),
}
for name, data in sntp.items():
    write("sntp_reply", name, data)

# ---- ntp_timestamp ------------------------------------------------------------
for name, (s, f, bias) in {
    "2024": (NTP_2024, 0x80000000, 0),
    "era0_start": (0x80000000, 0, 180),
    "era1_start": (0, 0, -840),
    "last": (0xFFFFFFFF, 0xFFFFFFFF, 840),
    "ms_edge": (NTP_2024, 4294968, -60),
}.items():
    write("ntp_timestamp", name, struct.pack(">IIH", s, f, bias + 840) + struct.pack("<d", 45000.5))

# ---- inifile --------------------------------------------------------------------
# FuzzedDataProvider takes the strings from the front (each ends at a
# backslash followed by another character) and the integers from the back.


def ini(section, key, value, content, number, op):
    s = lambda t: t.replace(b"\\", b"\\\\") + b"\\x"
    return s(section) + s(key) + s(value) + content + struct.pack("<i", number) + bytes([op])


settings = b"[Geral]\nIntervalo=15\nServidor=a.ntp.br\n\n[Janela]\nEsquerda=10\nTopo=20\n"
for name, data in {
    "replace": ini(b"Geral", b"Intervalo", b"30", settings, 30, 0),
    "add_key": ini(b"Janela", b"Largura", b"398", settings, 398, 1),
    "add_section": ini(b"Novo", b"Chave", b"valor", settings, -1, 0),
    "crlf": ini(b"geral", b"servidor", b"b.ntp.br", settings.replace(b"\n", b"\r\n"), 0, 2),
    "no_final_newline": ini(b"Janela", b"Topo", b"5", settings.rstrip(b"\n"), 5, 3),
    "duplicates": ini(b"A", b"k", b"'quoted'", b"[A]\nk=1\nk=2\n[a]\nk=3\n", 1, 0),
    "bom_comments": ini(b"S", b"k", b" spaced ", b"\xef\xbb\xbf; note\n[S]\n;k=0\n  k = \"v\" \n", 0, 0),
    "empty_file": ini(b"S", b"k", b"v", b"", 0, 1),
    "hex_value": ini(b"S", b"n", b"$FFFFFFFF", b"[S]\nn=0x10\n", -1, 7),
    # A lone CR at the end of the file, once taken for part of the last value.
    "cr_at_end": ini(b"S", b"k", b"v", b"[Other]\r\nx=1\r", 3, 0),
}.items():
    write("inifile", name, data)

# ---- instance_request -------------------------------------------------------------
# A 32-bit big-endian length, then QDataStream: magic, flags, the command line
# (a count, then each string as its length in bytes, 0xFFFFFFFF for a null
# one, and UTF-16 big-endian).
ACTIVATE, CMDLINE = 1, 2


def qstring(s):
    if s is None:
        return b"\xff\xff\xff\xff"
    units = s.encode("utf-16-be") if isinstance(s, str) else s
    return struct.pack(">I", len(units)) + units


def request(flags, args, magic=0x534C5649, extra=b""):
    payload = struct.pack(">IBI", magic, flags, len(args)) + b"".join(map(qstring, args)) + extra
    return struct.pack(">I", len(payload)) + payload


program = "/usr/bin/selvora"
for name, data in {
    "activate": request(ACTIVATE, []),
    "cmdline": request(ACTIVATE | CMDLINE, [program, "--minimizado", "dois termos"]),
    "cmdline_only": request(CMDLINE, [program]),
    "accents_and_astral": request(CMDLINE, [program, "Sincronização", "\U0001F552"]),
    "null_and_empty": request(CMDLINE, [program, None, ""]),
    "lone_surrogate": request(CMDLINE, [program, b"\xd8\x00\x00a"]),
    "payload_with_more": request(ACTIVATE, [program], extra=b"\x00\x01"),
    "frame_then_more": request(ACTIVATE, []) + b"\x00\x00\x00\x05",
    "wrong_magic": request(ACTIVATE, [], magic=0x534C5648),
    "odd_string_length": request(CMDLINE, [b"\x00a\x00"]),
    "string_past_end": request(CMDLINE, [program])[:-2],
    "count_past_end": request(CMDLINE, [program])[:-len(qstring(program))],
    "length_at_limit": struct.pack(">I", 1 << 20) + request(ACTIVATE, [])[4:],
    "length_over_limit": struct.pack(">I", (1 << 20) + 1),
    "half_length": b"\x00\x00",
    # A count of strings far beyond the payload, once reserved in full before
    # any string was read: made by hand, and as the fuzz target found it.
    "count_beyond_payload": request(CMDLINE, [])[:-4] + b"\xff\xff\xff\xff",
    "found_count_reserved_in_full": base64.b64decode(
        "AAAAL1NMubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5VkkBAAAAAQAAACAALwB1AHMAcgAv"
        "AGIAaQBuAC8AcwBlAGwAdgBvAHIAYQAB"),
}.items():
    write("instance_request", name, data)
