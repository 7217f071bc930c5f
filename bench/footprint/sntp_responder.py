#!/usr/bin/env python3
"""A loopback SNTP server for the footprint benchmark: answers every 48-byte
request at once (LI 0, version 3, stratum 2, the request's transmit time
echoed, this machine's time as receive and transmit time). Prints the port it
listens on (127.0.0.1, any free port), then serves until killed."""
import socket
import struct
import sys
import time

NTP_FROM_UNIX = 2208988800

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0))
print(sock.getsockname()[1], flush=True)
while True:
    data, peer = sock.recvfrom(512)
    if len(data) != 48:
        continue
    now = time.time() + NTP_FROM_UNIX
    stamp = struct.pack(">II", int(now) & 0xFFFFFFFF, int((now % 1) * 2**32))
    reply = bytes([0 << 6 | 3 << 3 | 4, 2, 6, 0xEC]) + bytes(8) + b"\x7f\x00\x00\x01" + \
        stamp + data[40:48] + stamp + stamp
    sock.sendto(reply, peer)
