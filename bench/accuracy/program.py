"""How close to the server's clock the program itself sets the clock, in
microseconds: the real Selvora on a private X server (with --wine, the
Windows program under Wine), its clock sink, and the tests' loopback SNTP
server running its clock 3600.250 s ahead of this machine's and taking each
request's arrival from the kernel. After the start-up synchronisation,
"Ajustar agora" is pressed until --count synchronisations are recorded; for
each, the error is the value the program would have set minus the server's
clock at that instant (both in the sink line, to the microsecond: the value,
and this machine's clock when it was written). Printed: a row per scenario
with the median |error|, the median error and the largest |error|, and each
error (bench/accuracy/table.py). Under Wine too the sink takes the step to
the nanosecond; the Windows clock itself (SetLocalTime) would take the value
to the nearest millisecond.

With --lookup-ms MS (Linux only) it measures two scenarios instead, each in
a network namespace of its own with the server on port 123 of its loopback
interface: the server named by its numeric address, and by a name that a DNS
server on the same interface resolves only after MS milliseconds (as an
uncached lookup of a real server's name does); the clock helper looks the
name up anew for every synchronisation.

The clock is never set: the program runs with the sink, inside a user
namespace of its own. Loopback only.

    python3 bench/accuracy/program.py --binary … --renderer … --build-dir …
        --sntp-server … [--wine] [--count 10] [--lookup-ms 80]

bench/accuracy/wine.sh runs it against the Windows cross build."""

import datetime
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from table import print_table, row  # noqa: E402
from common import Failure, Skip, artifacts_dir, log, main, parse_args, poll  # noqa: E402
from netns import Network  # noqa: E402
from program import BTN_AJUSTAR, Program  # noqa: E402
from servers import SntpServer  # noqa: E402
from xsession import session  # noqa: E402

OFFSET = 3600.250  # seconds the server's clock runs ahead
NAME = "time.selvora.test"  # the server's name in a namespace


def errors_of(lines):
    """Each sink line's value minus the server's clock, in microseconds
    (exact: the sink writes whole microseconds)."""
    ahead = datetime.timedelta(seconds=OFFSET)
    return [(line.local - line.real - ahead) / datetime.timedelta(microseconds=1)
            for line in lines]


def report(results, count):
    """The table of (label, errors), then each error."""
    print_table("Error of the value the program set against the server's clock, %d "
                "synchronisations each:" % count,
                [row(label, count, errors) for label, errors in results])
    for label, errors in results:
        print("  %s, each (us): %s" % (label, " ".join("%+.0f" % e for e in errors)))


def run(args):
    if args.lookup_ms is not None:
        return run_lookups(args)
    artifacts = artifacts_dir(args.build_dir, "accuracy")
    server = SntpServer(offset=OFFSET, kernel_timestamps=True)
    with session(artifacts, tray=False) as (procs, x):
        lines = synchronisations(args, x, procs, server.address + "," + server.address,
                                 server.close)
    report([("program, %s" % ("Wine" if args.wine else "Linux"), errors_of(lines))],
           args.count)
    return 0


def run_lookups(args):
    """The numeric address and the slow name lookup, each in a network
    namespace of its own."""
    if args.wine:
        raise Skip("the lookup scenarios run the Linux program")
    artifacts = artifacts_dir(args.build_dir, "accuracy")
    results = []
    for label, by_name in (("program, numeric address", False),
                           ("program, name (%g ms DNS)" % args.lookup_ms, True)):
        with session(artifacts, tray=False) as (procs, x):
            net = Network(procs, os.path.join(artifacts, "lookup" if by_name else "numeric"),
                          hosts=["127.0.0.1 localhost"], nameserver="127.0.0.1")
            try:
                dns = net.dns({NAME: ["127.0.0.1"]}, delay_ms=args.lookup_ms)
                server = SntpServer(offset=OFFSET, kernel_timestamps=True, port=123,
                                    enter=net.enter())
                host = (NAME if by_name else "127.0.0.1") + ":123"
                lines = synchronisations(args, x, procs, host + "," + host, server.close,
                                         enter=net.enter())
                if by_name:
                    log("%s: %d questions to the DNS server" % (label, len(printed(dns))))
            finally:
                net.close()
        results.append((label, errors_of(lines)))
    report(results, args.count)
    return 0


def printed(proc):
    """The lines a server printed, once it has ended."""
    if proc.poll() is None:
        proc.stdin.close()
        proc.wait(timeout=5)
    return [line for line in proc.stdout.read().splitlines() if line.strip()]


def synchronisations(args, x, procs, servers, close_server, enter=()):
    """The start-up synchronisation, then "Ajustar agora" until --count are
    in the sink; the sink's lines."""
    program = Program(x, procs, args.binary, servers, enter=enter)
    try:
        proc = program.start()
        window = program.wait_main(proc, timeout=30)
        program.wait_sink(1)
        while len(program.sink_lines()) < args.count:
            have = len(program.sink_lines())
            # A click while the last cycle still ends is ignored: again.
            for _ in range(3):
                x.click(window, *BTN_AJUSTAR)
                try:
                    poll(lambda: len(program.sink_lines()) > have, 8, 0.05,
                         "synchronisation %d" % (have + 1))
                    break
                except Failure:
                    if proc.poll() is not None:
                        raise
            else:
                raise Failure("no synchronisation after three clicks")
        return program.sink_lines()[:args.count]
    finally:
        program.cleanup()
        close_server()


def options(parser):
    parser.add_argument("--count", type=int, default=10, help="synchronisations (10)")
    parser.add_argument("--lookup-ms", type=float,
                        help="measure the numeric address and a name looked up this slowly, "
                        "each in a network namespace of its own")


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv, options)))
