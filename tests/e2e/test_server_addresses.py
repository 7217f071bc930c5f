"""The real program against a time server named by a host with several
addresses, each case in a network of its own (netns.Network): its loopback
interface only, a hosts file of its own, the tests' SNTP server on port 123.

- ipv6-only: the machine has no IPv4 address (127.0.0.1 taken off the
  loopback interface, ::1 left); the name has both 127.0.0.1 and ::1.
- dead-address-first: the name has two IPv4 addresses and nothing listens
  on the first the resolver gives (the system answers "port unreachable").
- every-address-dead: nothing listens on either address: no setting.
- ipv6-address-given: the servers given as [::1]:PORT. Under Wine, where
  no namespace of a case's own is made, this case alone runs, on the
  machine's loopback interface.

Each case checks the resolver's order in the namespace first (the addresses
are chosen so that it follows the hosts file), then the clock sink, the
requests the server saw and the status line at the end."""

import collections
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Skip, artifacts_dir, check, main, parse_args, report  # noqa: E402
from netns import Network  # noqa: E402
from program import Program  # noqa: E402
from screen import PARADO, SEM_INTERNET, StatusReader  # noqa: E402
from servers import SntpServer  # noqa: E402
from xsession import run_cases  # noqa: E402

# Ahead of the real clock by a step that one server may make (a larger one
# needs the second server's word).
OFFSET = 600.250
TOLERANCE = 0.010  # seconds between the value set and real UTC + offset
NAME = "time.selvora.test"

# servers: SELVORA_SERVERS's item, {port} standing for the server's port;
# first: the address the resolver must give first; wine: runs under Wine.
Case = collections.namedtuple("Case", "name hosts ipv4 bind servers first sets wine")

CASES = [
    Case("ipv6-only", ["127.0.0.1 " + NAME, "::1 " + NAME], False, "::", NAME + ":{port}", "::1",
         1, False),
    # getaddrinfo puts 127.0.0.1 before any other 127.x address of a name
    # (the longest prefix shared with the source address, 127.0.0.1): two
    # others keep the hosts file's order.
    Case("dead-address-first", ["127.0.0.2 " + NAME, "127.0.0.3 " + NAME], True, "127.0.0.3",
         NAME + ":{port}", "127.0.0.2", 1, False),
    Case("every-address-dead", ["127.0.0.2 " + NAME, "127.0.0.3 " + NAME], True, None,
         NAME + ":{port}", "127.0.0.2", 0, False),
    Case("ipv6-address-given", ["127.0.0.1 localhost"], True, "::1", "[::1]:{port}", None, 1,
         True),
]


class Suite:
    def __init__(self, args):
        self.args = args
        self.artifacts = artifacts_dir(args.build_dir, "server-addresses")
        self.readers = {}
        self.lock = threading.Lock()

    def run_case(self, c, x, procs):
        if x.wine is not None and not c.wine:
            raise Skip("a network namespace of its own is not made under Wine")
        with self.lock:
            if x.display not in self.readers:
                self.readers[x.display] = StatusReader(x, self.args.renderer)
            status = self.readers[x.display]
        net = server = program = None
        enter = ()
        if x.wine is None:
            net = Network(procs, os.path.join(self.artifacts, c.name), hosts=c.hosts,
                          ipv4=c.ipv4)
            enter = net.enter()
        try:
            if c.first is not None:
                found = [line.split()[0]
                         for line in net.run(["getent", "ahosts", NAME]).splitlines()]
                check(found and found[0] == c.first,
                      "the resolver gives %s first, the case needs %s" % (found, c.first))
            port = 123
            if c.bind is not None:
                server = SntpServer(offset=OFFSET, port=123 if net else None, bind=c.bind,
                                    enter=enter)
                port = server.port
            item = c.servers.format(port=port)
            program = Program(x, procs, self.args.binary, item + "," + item, enter=enter)
            proc = program.start()
            window = program.wait_main(proc, timeout=30)
            end_status = status.wait_for(window)
            x.screenshot("%s.png" % c.name, window)
            if c.sets:
                program.wait_sink(c.sets, timeout=5)
            time.sleep(0.7)  # one status pause more, for any surplus setting
            lines = program.sink_lines()
            check(proc.poll() is None, "the program ended (code %s)" % proc.returncode)
            check(len(lines) == c.sets, "clock set %d times, expected %d: %s" %
                  (len(lines), c.sets, [line.text for line in lines]))
            for line in lines:
                check(abs(line.offset - OFFSET) <= TOLERANCE,
                      "clock set to real UTC %+.3f s, expected %+.3f s (%s)" %
                      (line.offset, OFFSET, line.text))
            expected = PARADO if c.sets else SEM_INTERNET
            check(end_status == expected, "status %r, expected %r" % (end_status, expected))
            if server is not None:
                # One request for the start-up synchronisation: the dead
                # address got the other one, if any.
                check(len(server.requests) == 1, "%d requests reached the server" %
                      len(server.requests))
                check(server.errors == [], "server errors: %s" % server.errors)
            return "; ".join(["offsets " + ", ".join("%+.3f" % (line.offset - OFFSET)
                                                     for line in lines)
                              if lines else "no setting", end_status.split(": ", 1)[1]])
        finally:
            if program is not None:
                program.cleanup()
            if server is not None:
                server.close()
            if net is not None:
                net.close()


def run(args):
    suite = Suite(args)
    cases = [c for c in CASES if not args.only or c.name in args.only]
    return report(run_cases(cases, suite.run_case, args.jobs, suite.artifacts))


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv)))
