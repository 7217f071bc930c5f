"""A DNS server for the loopback interface of a network of one's own: it
answers A and AAAA questions for the names it is given, each answer held back
--delay milliseconds (a lookup that has to go out to the internet), every
other name with NXDOMAIN. Python's standard library only.

    python3 dns_server.py [--address 127.0.0.1] [--port 53] [--delay MS]
                          NAME=ADDRESS[,ADDRESS...] ...

Prints one JSON object a line: first {"port": P}; then for every question
{"name": N, "type": T, "at": S} (S: this machine's clock, seconds since 1970).
Serves until its standard input ends (when that is a pipe), SIGTERM or SIGINT.
"""

import argparse
import ipaddress
import json
import os
import signal
import socket
import stat
import struct
import sys
import threading
import time

TYPE_A = 1
TYPE_AAAA = 28
CLASS_IN = 1
NXDOMAIN = 3
FORMERR = 1

_print_lock = threading.Lock()


def emit(obj):
    with _print_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def parse_question(message):
    """(id, flags, name, qtype, qclass, end of the question) of a query."""
    ident, flags, qdcount = struct.unpack(">HHH", message[:6])
    if qdcount != 1:
        raise ValueError("one question expected")
    labels = []
    at = 12
    while True:
        length = message[at]
        at += 1
        if length == 0:
            break
        if length & 0xC0:
            raise ValueError("compressed name in a question")
        labels.append(message[at:at + length].decode("ascii").lower())
        at += length
    qtype, qclass = struct.unpack(">HH", message[at:at + 4])
    return ident, flags, ".".join(labels), qtype, qclass, at + 4


def answer(message, table):
    ident, flags, name, qtype, qclass, end = parse_question(message)
    question = message[12:end]
    rcode = 0
    records = []
    if name not in table:
        rcode = NXDOMAIN
    elif qclass == CLASS_IN:
        family = {TYPE_A: 4, TYPE_AAAA: 6}.get(qtype)
        records = [a for a in table[name] if a.version == family]
    # QR, the opcode and RD of the query, RA; the rcode.
    reply_flags = 0x8000 | (flags & 0x7900) | 0x0080 | rcode
    out = struct.pack(">HHHHHH", ident, reply_flags, 1, len(records), 0, 0) + question
    for address in records:
        data = address.packed
        rtype = TYPE_A if address.version == 4 else TYPE_AAAA
        # The name as a pointer to the question's (offset 12); TTL 0.
        out += struct.pack(">HHHIH", 0xC00C, rtype, CLASS_IN, 0, len(data)) + data
    return out, name, qtype


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--delay", type=float, default=0.0, help="milliseconds")
    parser.add_argument("names", nargs="*", metavar="NAME=ADDRESS[,ADDRESS...]")
    args = parser.parse_args()
    table = {}
    for item in args.names:
        name, _, addresses = item.partition("=")
        table[name.lower().rstrip(".")] = [ipaddress.ip_address(a) for a in addresses.split(",")
                                           if a]

    family = socket.AF_INET6 if ":" in args.address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    emit({"port": sock.getsockname()[1]})

    def send_later(reply, client):
        try:
            sock.sendto(reply, client)
        except OSError:
            pass

    def serve():
        while True:
            message, client = sock.recvfrom(4096)
            try:
                reply, name, qtype = answer(message, table)
            except (ValueError, IndexError, struct.error, UnicodeDecodeError):
                if len(message) >= 12:
                    sock.sendto(message[:2] + struct.pack(">H", 0x8000 | FORMERR) + bytes(8),
                                client)
                continue
            emit({"name": name, "type": qtype, "at": time.time()})
            if args.delay > 0:
                timer = threading.Timer(args.delay / 1000.0, send_later, (reply, client))
                timer.daemon = True
                timer.start()
            else:
                send_later(reply, client)

    threading.Thread(target=serve, daemon=True).start()
    ended = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: ended.set())
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        def watch_input():
            while os.read(0, 256):
                pass
            ended.set()
        threading.Thread(target=watch_input, daemon=True).start()
    while not ended.wait(1):
        pass


if __name__ == "__main__":
    main()
