"""How close to the server's clock the program itself sets the clock: the
real Selvora on a private X server (with --wine, the Windows program under
Wine), its clock sink, and the tests' loopback SNTP server running its clock
3600.250 s ahead of this machine's and taking each request's arrival from the
kernel. After the start-up synchronisation, "Ajustar agora" is pressed until
--count synchronisations are recorded; for each, the error is the value the
program would have set minus the server's clock at that instant (both in the
sink line: the value, and this machine's clock when it was written).

The clock is never set: the program runs with the sink, inside a user
namespace of its own. Loopback only.

    python3 bench/accuracy/program.py --binary … --renderer … --build-dir …
        --sntp-server … [--wine] [--count 10]

bench/accuracy/wine.sh runs it against the Windows cross build."""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
from common import Failure, artifacts_dir, log, main, parse_args, poll  # noqa: E402
from program import BTN_AJUSTAR, Program  # noqa: E402
from servers import SntpServer  # noqa: E402
from xsession import session  # noqa: E402

OFFSET = 3600.250  # seconds the server's clock runs ahead


def run(args):
    artifacts = artifacts_dir(args.build_dir, "accuracy")
    server = SntpServer(offset=OFFSET, kernel_timestamps=True)
    with session(artifacts, tray=False) as (procs, x):
        program = Program(x, procs, args.binary, server.address + "," + server.address)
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
            lines = program.sink_lines()[:args.count]
        finally:
            program.cleanup()
            server.close()
    errors = [(line.offset - OFFSET) * 1000 for line in lines]
    log("%s: %d synchronisations; error of the value set against the server's clock, ms:" %
        ("Wine" if args.wine else "Linux", len(errors)))
    log("  each:", " ".join("%+.0f" % e for e in errors))
    log("  median %+.1f, max |error| %.0f (the sink has millisecond resolution)" %
        (statistics.median(errors), max(abs(e) for e in errors)))
    return 0


def options(parser):
    parser.add_argument("--count", type=int, default=10, help="synchronisations (10)")


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv, options)))
