"""Time servers on the loopback interface: a scriptable SNTP server and
chronyd (which never touches the clock)."""

import os
import socket
import struct
import threading
import time

from common import Skip, poll

NTP_DELTA = 2208988800  # seconds from 1900-01-01 to 1970-01-01


def ntp_timestamp(unix_seconds):
    """(seconds mod 2^32, fraction) of a Unix time; wraps into the next era."""
    whole = int(unix_seconds // 1)
    frac = int((unix_seconds - whole) * 2**32)
    return ((whole + NTP_DELTA) % 2**32, min(frac, 2**32 - 1))


def ntp_bytes(unix_seconds):
    return struct.pack(">II", *ntp_timestamp(unix_seconds))


def reply_packet(request, server_time, li=0, stratum=2, originate=None, refid=b"LOCL",
                 version=3, received=None):
    """A server-mode reply to a 48-byte request, sent when the server's clock
    reads server_time; `received` is its clock when the request came in."""
    stamp = ntp_bytes(server_time)
    receive = ntp_bytes(received if received is not None else server_time)
    header = struct.pack(">BBbb", (li << 6) | (version << 3) | 4, stratum, 6, -20)
    return (header + struct.pack(">II", 0, 0x10) + refid + stamp +
            (originate if originate is not None else request[40:48]) + receive + stamp)


class SntpServer:
    """UDP on 127.0.0.1, a random free port. Its clock runs `offset` seconds
    ahead of the real one. `behaviour(server, request, client)` answers each
    request (the default answers genuinely); `server.requests` keeps every
    request, `server.replies` every genuine reply it sent."""

    def __init__(self, offset=0.0, behaviour=None):
        self.offset = offset
        self.behaviour = behaviour or (lambda srv, req, client: srv.send_genuine(req, client))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        # A second socket: replies "from another port".
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.1", 0))
        self.requests = []
        self.received_at = None
        self.replies = []
        self.errors = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def now(self):
        return time.time() + self.offset

    def genuine(self, request):
        """The true answer to the request last received."""
        return reply_packet(request, self.now(), received=self.received_at)

    def send_genuine(self, request, client):
        packet = self.genuine(request)
        self.replies.append(packet)
        self.sock.sendto(packet, client)

    def _run(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                data, client = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                break
            self.received_at = self.now()
            self.requests.append(data)
            try:
                self.behaviour(self, data, client)
            except Exception as e:  # noqa: BLE001 - reported by the case
                self.errors.append(repr(e))

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()
        self.other.close()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Chrony:
    """chronyd as a loopback server that never touches the clock (-x, inside a
    user namespace)."""

    def __init__(self, procs, folder):
        if not os.path.exists("/usr/sbin/chronyd"):
            raise Skip("chronyd is not installed")
        self.port = free_udp_port()
        conf = os.path.join(folder, "chrony.conf")
        with open(conf, "w") as f:
            f.write("port %d\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                    "cmdport 0\nbindcmdaddress /\npidfile %s\ndriftfile %s\n" %
                    (self.port, os.path.join(folder, "chronyd.pid"),
                     os.path.join(folder, "chrony.drift")))
        self.proc = procs.start(["unshare", "--user", "--map-root-user", "/usr/sbin/chronyd",
                                 "-x", "-d", "-u", "root", "-f", conf])
        poll(self._answers, 10, 0.1, "chronyd to answer")

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def _answers(self):
        if self.proc.poll() is not None:
            raise Skip("chronyd does not run here (code %s)" % self.proc.returncode)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.3)
            request = bytes([0x1B]) + bytes(39) + ntp_bytes(time.time())
            s.sendto(request, ("127.0.0.1", self.port))
            try:
                reply, _ = s.recvfrom(512)
            except socket.timeout:
                return False
            return len(reply) == 48 and reply[24:32] == request[40:48]
