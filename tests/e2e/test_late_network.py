"""The program starts before the network (as at a logon on Wi-Fi): its
start-up synchronisation fails, and when the network appears 20 s later a
request follows within 10 s, and the clock is set.

The case runs in user and network namespaces of its own, with loopback down
at first; the loopback SNTP server is bound to every address there, so that
it serves once loopback comes up. Linux only: under Wine the emulator never
reports a change of the network."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from common import Skip, artifacts_dir, check, log, main, parse_args, poll, require_tools  # noqa: E402
from program import Program  # noqa: E402
from screen import SEM_INTERNET, StatusReader  # noqa: E402
from servers import SntpServer  # noqa: E402
from xsession import session  # noqa: E402

NETWORK_LATE_BY = 20.0  # seconds after the program started
REQUEST_WITHIN = 10.0   # seconds after the network came up


def run(args):
    if common.WINE:
        raise Skip("Wine reports no change of the network")
    require_tools("unshare", "nsenter", "ip")
    artifacts = artifacts_dir(args.build_dir, "late-network")
    with session(artifacts) as (procs, x):
        holder = procs.start(["unshare", "--user", "--map-root-user", "--net", "sleep", "600"])
        inside = ["nsenter", "-t", str(holder.pid), "-U", "-n", "--preserve-credentials"]
        poll(lambda: os.readlink("/proc/%d/ns/net" % holder.pid) !=
             os.readlink("/proc/self/ns/net"), 5, what="the network namespace")
        server = SntpServer(bind="0.0.0.0", enter=inside)
        address = "127.0.0.1:%d" % server.port
        program = Program(x, procs, args.binary, address + "," + address)
        try:
            started = time.monotonic()
            proc = program.start_in(holder.pid)
            window = program.wait_main(proc)
            status = StatusReader(x, common.LABEL_RENDERER)
            check(poll(lambda: status.read(window) == SEM_INTERNET, 15, 0.1,
                       "the failed start-up synchronisation"), "no Sem internet")
            check(not server.requests, "a request left without a network")
            time.sleep(max(0.0, NETWORK_LATE_BY - (time.monotonic() - started)))
            program_up = time.monotonic() - started
            up = time.monotonic()
            check(procs.start([*inside, "ip", "link", "set", "lo", "up"]).wait(10) == 0,
                  "ip link set lo up failed")
            poll(lambda: server.requests, REQUEST_WITHIN, 0.05,
                 "a request within %.0f s of the network" % REQUEST_WITHIN)
            delay = time.monotonic() - up
            lines = program.wait_sink(1, timeout=10)
            check(abs(lines[0].offset) < 0.005, "the value set is %+.3f s off" % lines[0].offset)
            check(len(server.requests) == 1, "%d requests for one change of the network" %
                  len(server.requests))
            x.screenshot("synchronised.png", window)
        finally:
            program.cleanup()
            server.close()
    log("PASS late network: up %.1f s after the start, the request %.2f s later, the clock set "
        "%+.0f ms from the server's time" % (program_up, delay, lines[0].offset * 1000))
    return 0


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv)))
