"""The real program against time servers that misbehave, one way per case.

The loopback server's clock runs a known offset ahead of the real one; a
genuine reply therefore makes the program set the clock to real UTC plus that
offset, and every forged or broken datagram carries a clock two hours behind,
so that a value taken from one of them cannot pass for the right one. Each
case checks the clock sink (how often and to what the clock was set), the
number of requests, and the status line the main window shows at the end."""

import collections
import datetime
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Skip, artifacts_dir, check, main, parse_args, poll, report  # noqa: E402
from program import BTN_AJUSTAR, Program  # noqa: E402
from screen import PARADO, SEM_INTERNET, StatusReader  # noqa: E402
from servers import Chrony, SntpServer  # noqa: E402
from xsession import run_cases  # noqa: E402

# Ahead of the real clock by a step that one server may make (a larger one
# needs the second server's word).
OFFSET = 600.250
FORGED = -7200.0  # the clock of every datagram that must not be believed
TOLERANCE = 0.010  # seconds between the value set and real UTC + offset
# Junk that arrives before the genuine reply is read and dropped first: that
# time counts as network delay, and half of it shows in the value set (tens
# of milliseconds in a sanitized build). A junk datagram taken for the reply
# would be off by years.
FLOOD_TOLERANCE = 0.100
AFTER_2036 = (datetime.datetime(2036, 3, 1, tzinfo=datetime.timezone.utc).timestamp() -
              time.time())


# Behaviours, in the loopback server's words (sntp_test_server --help): a
# datagram "from the other port" comes from a second socket of the server.

def flood(count, sizes, other_port):
    """count datagrams of random bytes, each of one of the sizes, from the
    port the request went to or from the other one; then the genuine reply."""
    return ["flood", str(count), ",".join(str(size) for size in sizes),
            "other-port" if other_port else "same-port"]


def replay(then_genuine):
    """First request: a genuine reply. Later ones: the first reply again."""
    return "replay-then-genuine" if then_genuine else "replay-only"


def send_forged(**fields):
    """A forged reply echoing the request, with these li, stratum, refid."""
    return ["forged"] + ["%s=%s" % item for item in sorted(fields.items())]


def truncated(size):
    """The genuine reply cut to (or padded with zeros to) size bytes."""
    return ["truncated", str(size)]


Case = collections.namedtuple("Case",
                              "name behaviour sets status syncs offset servers tolerance")


def case(name, behaviour, sets, syncs=1, offset=OFFSET, servers=None, tolerance=TOLERANCE):
    """sets: the clock settings expected in all; status: the text at the end."""
    status = PARADO if sets == syncs else SEM_INTERNET
    return Case(name, behaviour, sets, status, syncs, offset, servers, tolerance)


CASES = [
    case("genuine", "genuine", 1),
    case("genuine-chrony", None, 1, offset=0.0, servers="chrony"),
    case("other-port-then-genuine", "other-port-then-genuine", 1),
    case("other-port-only", "other-port-only", 0),
    case("wrong-originate-then-genuine", "wrong-originate-then-genuine", 1),
    case("wrong-originate-only", "wrong-originate-only", 0),
    case("replay-then-genuine", replay(True), 2, syncs=2),
    case("replay-only", replay(False), 1, syncs=2),
    # Floods stay within the client's socket buffer (about 200 kB): beyond
    # it the kernel drops datagrams, the genuine reply among them.
    case("flood-48-byte-junk", flood(100, [48], other_port=False), 1,
         tolerance=FLOOD_TOLERANCE),
    case("flood-any-size-other-port", flood(60, [1, 47, 48, 49, 200, 1400], True), 1,
         tolerance=FLOOD_TOLERANCE),
    # A datagram of the wrong size from the server's own address ends the
    # exchange: no clock setting, and no wrong one.
    case("flood-any-size-same-port", flood(50, [1, 47, 49, 200], other_port=False), 0),
    case("two-replies", "two-replies", 1),
    case("kiss-of-death", send_forged(stratum=0, refid="RATE"), 0),
    case("kiss-of-death-deny", send_forged(stratum=0, li=3, refid="DENY"), 0),
    case("stratum-16", send_forged(stratum=16), 0),
    case("leap-indicator-3", send_forged(li=3), 0),
    case("reply-47-bytes", truncated(47), 0),
    case("reply-49-bytes", truncated(49), 0),
    case("dated-after-2036", "genuine", 1, offset=AFTER_2036),
    case("never-answers", "silent", 0),
    case("name-does-not-resolve", None, 0, servers="nonexistent.invalid:123,nonexistent.invalid"),
]


class Suite:
    def __init__(self, args):
        self.args = args
        self.artifacts = artifacts_dir(args.build_dir, "hostile-servers")
        self.readers = {}
        self.lock = threading.Lock()

    def reader(self, x):
        with self.lock:
            if x.display not in self.readers:
                self.readers[x.display] = StatusReader(x, self.args.renderer)
            return self.readers[x.display]

    def run_case(self, c, x, procs):
        status = self.reader(x)
        server = chrony = argv = None
        if c.servers == "chrony":
            folder = os.path.join(self.artifacts, "chrony")
            os.makedirs(folder, exist_ok=True)
            chrony = Chrony(procs, folder)
            servers = chrony.address + "," + chrony.address
        elif c.servers:
            if x.wine is not None:
                # The lookup would go to the machine's DNS resolver, which may
                # lie off the loopback interface; Wine asks the same resolver.
                raise Skip("a name lookup is not made under Wine")
            servers = c.servers
            # The program's lookups go to a resolver on the loopback
            # interface (none listens there), not to the machine's.
            resolv = os.path.join(self.artifacts, "resolv.conf")
            with open(resolv, "w") as f:
                f.write("nameserver 127.0.0.1\n")
            argv = ["--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                    resolv, self.args.binary]
        else:
            server = SntpServer(offset=c.offset, behaviour=c.behaviour, forged=FORGED)
            servers = server.address + "," + server.address
        program = Program(x, procs, self.args.binary, servers)
        try:
            proc = program.start(argv)
            window = program.wait_main(proc, timeout=30)
            at_show = len(server.requests) if server is not None else None
            end_status = status.wait_for(window)
            for n in range(2, c.syncs + 1):
                before = len(server.requests)
                x.click(window, *BTN_AJUSTAR)
                poll(lambda: len(server.requests) > before, 5, what="request %d" % n)
                # The status passes through texts of its own, then settles.
                poll(lambda: status.read(window) is None, 5, 0.05, "the synchronisation to run")
                end_status = poll(lambda: status.read(window), 15, 0.1, "it to end")
            x.screenshot("%s.png" % c.name, window)
            # The clock is set after the last status pause: wait for the
            # settings expected, then one pause more for any surplus one.
            if c.sets:
                program.wait_sink(c.sets, timeout=5)
            time.sleep(0.7)
            lines = program.sink_lines()
            check(proc.poll() is None, "the program ended (code %s)" % proc.returncode)
            check(len(lines) == c.sets,
                  "clock set %d times, expected %d: %s" % (len(lines), c.sets,
                                                            [l.text for l in lines]))
            for line in lines:
                check(abs(line.offset - c.offset) <= c.tolerance,
                      "clock set to real UTC %+.3f s, expected %+.3f s (%s)" %
                      (line.offset, c.offset, line.text))
            if server is not None:
                # A step of more than 1000 s is confirmed by the second
                # server (here the same one) in the same synchronisation.
                each = 2 if abs(c.offset) > 1000 and c.sets else 1
                check(at_show == each, "%d requests during start-up" % at_show)
                # After a failed start-up synchronisation the schedule may
                # already have started its one retry (one per second until
                # two fetches have failed): allow that one.
                extra = 0 if c.sets == c.syncs else 1
                check(c.syncs * each <= len(server.requests) <= c.syncs * each + extra,
                      "%d requests for %d synchronisations" % (len(server.requests), c.syncs))
            check(end_status == c.status, "status %r, expected %r" % (end_status, c.status))
            if server is not None:
                check(all(len(r) == 48 and r[0] == 0x1B for r in server.requests),
                      "malformed request")
                check(server.errors == [], "server errors: %s" % server.errors)
            figures = ["offsets " + ", ".join("%+.3f" % (l.offset - c.offset) for l in lines)
                       if lines else "no setting", end_status.split(": ", 1)[1]]
            if lines and c.offset == AFTER_2036:
                figures.append("set to " + lines[0].text.split()[0])
            return "; ".join(figures)
        finally:
            program.cleanup()
            if server is not None:
                server.close()


def run(args):
    suite = Suite(args)
    cases = [c for c in CASES if not args.only or c.name in args.only]
    results = run_cases(cases, suite.run_case, args.jobs, suite.artifacts)
    return report(results)


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv)))
