"""Time servers on the loopback interface: the tests' SNTP server
(sntp_test_server, built from tests/support) run as a subprocess, and
chronyd (which never touches the clock)."""

import json
import os
import socket
import struct
import subprocess
import threading
import time

import common
from common import Failure, Skip, poll

NTP_DELTA = 2208988800  # seconds from 1900-01-01 to 1970-01-01


def ntp_timestamp(unix_seconds):
    """(seconds mod 2^32, fraction) of a Unix time; wraps into the next era."""
    whole = int(unix_seconds // 1)
    frac = int((unix_seconds - whole) * 2**32)
    return ((whole + NTP_DELTA) % 2**32, min(frac, 2**32 - 1))


def ntp_bytes(unix_seconds):
    return struct.pack(">II", *ntp_timestamp(unix_seconds))


class SntpServer:
    """The loopback SNTP server: UDP on 127.0.0.1 at a random free port, with
    a second socket for datagrams "from another port". Its clock runs
    `offset` seconds ahead of the real one; the datagrams it forges carry a
    clock `forged` seconds ahead (behind when negative; two hours behind
    unless given); kernel_timestamps takes the arrival of each request
    from the kernel; `port` serves on that port (123 in a namespace of
    one's own), `bind` on that address ("::" for every address of both
    families) and `delay_ms` holds each datagram back that long each way.
    `enter` is a command that runs the server elsewhere (in a network
    namespace: netns.Network.enter()).
    `behaviour` is how it answers each request, in the server's words (a
    string or a list of them, see `sntp_test_server --help`); the default
    answers genuinely.

    What the server reports as it goes: `requests` keeps every request,
    `received_at` its clock when the last one came in (seconds since 1970),
    `replies` every genuine reply it sent from the port asked, and `errors`
    anything that went wrong with the server itself. The executable is the
    one named by --sntp-server (common.parse_args) unless given."""

    def __init__(self, offset=0.0, behaviour="genuine", forged=None, executable=None,
                 kernel_timestamps=False, port=None, delay_ms=None, bind=None, enter=()):
        words = [behaviour] if isinstance(behaviour, str) else [str(w) for w in behaviour]
        argv = [*enter, executable or common.SNTP_TEST_SERVER, "--offset", repr(float(offset))]
        self.bind = bind or "127.0.0.1"
        if bind is not None:
            argv += ["--address", bind]
        if port is not None:
            argv += ["--port", str(port)]
        if delay_ms is not None:
            argv += ["--delay", str(delay_ms)]
        if kernel_timestamps:
            argv.append("--kernel-timestamps")
        if forged is not None:
            argv += ["--forged", repr(float(forged))]
        self.requests = []
        self.received_at = None
        self.replies = []
        self.errors = []
        self._closing = False
        # Its standard input is a pipe: the server ends with this process.
        self.proc = subprocess.Popen(argv + words, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = self.proc.stdout.readline()
        if not first:
            raise Failure("sntp_test_server did not start (code %s): %s" %
                          (self.proc.wait(), " ".join(argv + words)))
        ports = json.loads(first)
        self.port = ports["port"]
        self.other_port = ports["other_port"]
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @property
    def address(self):
        """host:port for SELVORA_SERVERS (127.0.0.1 when it serves every address)."""
        host = "127.0.0.1" if self.bind in ("0.0.0.0", "::") else self.bind
        return ("[%s]:%d" if ":" in host else "%s:%d") % (host, self.port)

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            if "request" in event:
                self.received_at = event["received_at"]
                self.requests.append(bytes.fromhex(event["bytes"]))
            elif "sent" in event and event["genuine"]:
                self.replies.append(bytes.fromhex(event["bytes"]))
        if not self._closing:
            self.errors.append("the server ended by itself (code %s)" % self.proc.wait())

    def close(self):
        self._closing = True
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(2)
        self.proc.stdin.close()
        self.proc.stdout.close()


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
