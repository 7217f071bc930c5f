"""Our SNTP exchange beside chronyd, ntpdig and ntpdate, against one loopback
server. Run by run.sh inside a user, network and mount namespace of the
benchmark's own (unshare --user --map-root-user --net --mount), where the
kernel refuses to set the clock; refuses to run anywhere else.

    compare.py --build BUILD [--count 10] [--pause 1000] [--lookup-ms 80]

In the namespace: the loopback interface up, a resolv.conf of its own
bind-mounted, and the tests' DNS server (tests/e2e/dns_server.py) answering
time.selvora.test after --lookup-ms. First sntp_accuracy's scenarios (its
own server in process: loopback, 100 ms each way, a slow lookup, the name
looked up through the system's resolver). Then sntp_test_server on port 123
(ntpdig asks no other port), its clock 3600.250 s ahead of this machine's and
each request's arrival taken from the kernel, and asked every 10 ms by
other clients as a real server is (OtherClients); --count rounds, each
asking it once with every tool, in turn:
  - our exchange (sntp_accuracy --server 127.0.0.1:123, one synchronisation),
  - chronyd -Q (query only: it prints the offset it measured and never sets
    the clock), its server line on the command line, with iburst,
  - ntpdig (without -s, -S or -j: it only prints),
  - ntpdate -q (Debian's ntpdate is a wrapper around ntpdig).
The error of a peer is the offset it printed minus the server's known
offset; ours is the value set minus the server's clock (sntp_accuracy).
Prints one table, microseconds, and whether the target is met: the median
|error| of our exchange against that server at most 100 us and no larger
than the best peer's (to within half a microsecond: the peers print whole
microseconds)."""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from table import print_table, row, stats  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DNS_SERVER = os.path.join(ROOT, "tests", "e2e", "dns_server.py")
OFFSET = "3600.250"  # seconds the shared server's clock runs ahead
NAME = "time.selvora.test"
SERVER = "127.0.0.1"
TARGET_US = 100.0
OTHER_CLIENTS_INTERVAL = 0.01  # seconds between the requests of the server's other clients
# The peers print their offsets to the microsecond: a median within half of
# one of theirs is no worse.
PEER_RESOLUTION_US = 1.0


def in_own_user_namespace():
    """True unless this is the machine's own user namespace, whose uid map
    is the whole range unchanged."""
    with open("/proc/self/uid_map") as f:
        fields = f.read().split()
    return fields[:3] != ["0", "0", "4294967295"]


def each_lines(text):
    """sntp_accuracy --each: {scenario: (asked, [errors])}."""
    found = {}
    for line in text.splitlines():
        parts = line.split("\t")
        if len(parts) == 4 and parts[0] == "each":
            errors = [float(e) for e in parts[3].split(",") if e]
            found[parts[1]] = (int(parts[2]), errors)
    return found


def run(argv, timeout):
    """Output (stdout and stderr together) of argv, or None when it did not
    end in time."""
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return done.stdout


class Tool:
    """A tool asked once per round; error() is the error of one answer in
    microseconds, or None."""

    def __init__(self, label, program, argv, pattern, timeout):
        self.label = label
        self.program = program
        self.argv = argv
        self.pattern = re.compile(pattern) if pattern else None
        self.timeout = timeout
        self.errors = []
        self.failures = []

    def available(self):
        return shutil.which(self.program) is not None

    def ask(self):
        out = run(self.argv, self.timeout)
        if out is None:
            self.failures.append("timed out")
            return
        match = self.pattern.search(out)
        if not match:
            self.failures.append(out.strip().splitlines()[-1] if out.strip() else "no output")
            return
        self.errors.append(self.error(match.group(1)))

    def error(self, printed):
        # From the printed digits, so that a printed microsecond stays a
        # whole one (no binary fraction of a second in between).
        return microseconds(printed) - microseconds(OFFSET)


def microseconds(text):
    """A number of seconds printed in decimal, as microseconds (exactly, to
    the microsecond and below)."""
    sign = -1 if text.startswith("-") else 1
    whole, _, fraction = text.lstrip("+-").partition(".")
    fraction = (fraction + "000000000")[:9]
    return sign * (int(whole) * 1000000 + int(fraction) / 1000)


class OtherClients(threading.Thread):
    """Asks the server every `interval` seconds from a socket of its own and
    drops the answers, as the other clients of a real server do: the
    server's way from its transmit time to the wire stays as short as a busy
    server's, for every tool alike (left idle for the seconds another tool
    takes, the first answer after it leaves some microseconds later than
    its transmit time says)."""

    def __init__(self, address, interval):
        super().__init__(daemon=True)
        self.address = address
        self.interval = interval
        self.stopping = threading.Event()

    def run(self):
        request = bytes([0x1B]) + bytes(47)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setblocking(False)
            while not self.stopping.wait(self.interval):
                try:
                    while True:
                        s.recv(512)
                except BlockingIOError:
                    pass
                s.sendto(request, self.address)

    def stop(self):
        self.stopping.set()
        self.join()


class Ours(Tool):
    def ask(self):
        out = run(self.argv, self.timeout)
        found = each_lines(out or "")
        if not found:
            self.failures.append("no result: %s" % (out or "timed out").strip()[-200:])
            return
        for _, errors in found.values():
            self.errors.extend(errors)
            if not errors:
                self.failures.append("no usable reply")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build folder with sntp_accuracy")
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--pause", type=int, default=1000, help="ms between reply and setting")
    parser.add_argument("--lookup-ms", type=float, default=80)
    args = parser.parse_args()
    if not in_own_user_namespace():
        sys.exit("compare.py runs only inside a user namespace of its own (see run.sh)")
    accuracy = os.path.join(args.build, "bench", "accuracy", "sntp_accuracy")
    test_server = os.path.join(args.build, "tests", "support", "sntp_test_server")

    tmp = tempfile.mkdtemp(prefix="selvora-accuracy-")
    procs = []
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        resolv = os.path.join(tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:5 attempts:1\n")
        subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
        dns = subprocess.Popen([sys.executable, DNS_SERVER, "--delay", str(args.lookup_ms),
                                "%s=%s" % (NAME, SERVER)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        procs.append(dns)
        if not dns.stdout.readline():
            sys.exit("the DNS server did not start")

        rows = []
        out = run([accuracy, "--count", str(args.count), "--pause", str(args.pause), "--name",
                   NAME, "--each"], timeout=60 + args.count * (args.pause / 1000 + 2) * 4)
        for scenario, (asked, errors) in each_lines(out or "").items():
            label = scenario if scenario != "exchange, name resolved" else \
                "exchange, name (%g ms DNS)" % args.lookup_ms
            rows.append(row(label, asked, errors))
        if not rows:
            sys.exit("sntp_accuracy printed nothing: %s" % out)

        # The shared server; its output goes to a file, which nothing has
        # to keep reading.
        server_out = os.path.join(tmp, "server.out")
        with open(server_out, "w") as f:
            server = subprocess.Popen([test_server, "--address", SERVER, "--port", "123",
                                       "--offset", OFFSET, "--kernel-timestamps", "genuine"],
                                      stdin=subprocess.PIPE, stdout=f)
        procs.append(server)
        for _ in range(100):
            if os.path.getsize(server_out) > 0:
                break
            time.sleep(0.05)
        else:
            sys.exit("sntp_test_server did not start")

        ours = Ours("exchange, same server as the peers", accuracy,
                    [accuracy, "--server", SERVER + ":123", "--offset", OFFSET, "--count", "1",
                     "--pause", str(args.pause), "--each"], None, 30)
        # Query only: -Q measures and prints, never sets; -u root, as the
        # namespace has no _chrony user to change to.
        chronyd_path = shutil.which("chronyd") or "/usr/sbin/chronyd"
        chronyd = Tool("chronyd -Q", chronyd_path,
                       [chronyd_path, "-Q", "-u", "root", "server %s port 123 iburst" % SERVER],
                       r"System clock wrong by ([-+]?\d+\.\d+) seconds", 60)
        ntpdig = Tool("ntpdig", "ntpdig", ["ntpdig", SERVER],
                      r"\s([-+]\d+\.\d+) \+/- ", 30)
        ntpdate = Tool("ntpdate -q", "ntpdate", ["ntpdate", "-q", SERVER],
                       r"\s([-+]\d+\.\d+) \+/- ", 30)
        peers = [chronyd, ntpdig, ntpdate]
        tools = [ours] + [p for p in peers if p.available()]
        others = OtherClients((SERVER, 123), OTHER_CLIENTS_INTERVAL)
        others.start()
        try:
            for i in range(args.count):
                # Each round in another order, so that none always follows the same one.
                for tool in tools[i % len(tools):] + tools[:i % len(tools)]:
                    tool.ask()
        finally:
            others.stop()

        rows.append(row(ours.label, args.count, ours.errors))
        for peer in peers:
            if not peer.available():
                rows.append(row(peer.label, args.count, [],
                                "  (not installed: tools/setup-debian.sh installs ntpdig, not ntpdate)"))
            else:
                rows.append(row(peer.label, args.count, peer.errors))
        print_table("Error of the value set (ours) or of the offset printed (the peers) against "
                    "the server's clock,\n%d synchronisations each, %d ms between reply and "
                    "setting (ours); the peers ask sntp_test_server on %s:123:" %
                    (args.count, args.pause, SERVER), rows)
        for tool in [ours] + peers:
            for failure in sorted(set(tool.failures)):
                print("  %s: %d time(s): %s" % (tool.label, tool.failures.count(failure),
                                                 failure))

        mine = stats(ours.errors)
        measured = [(stats(p.errors)[0], p.label) for p in peers if p.errors]
        if mine and measured:
            best, best_label = min(measured)
            met = mine[0] <= TARGET_US and mine[0] <= best + PEER_RESOLUTION_US / 2
            print("target, judged on %r (median |error| %.1f us) and the best peer, %s (%.1f us;\n"
                  "the peers print whole microseconds, so within %.1f us of it is no worse):"
                  % (ours.label, mine[0], best_label, best, PEER_RESOLUTION_US / 2))
        else:
            met = False
            print("target: %s" % ("no peer measured" if mine else "our exchange got no reply"))
        print("median |error| on loopback <= 100 us and no worse than the best peer: %s" %
              ("met" if met else "not met"))
        return 0
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
