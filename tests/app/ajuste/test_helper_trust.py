"""The clock helper, end to end, against servers it must not believe.

Each case runs the helper of a test build (selvora-ajuste 1) inside a user
namespace of its own, in a network namespace of its own with two loopback
SNTP servers as the first and the second server (SELVORA_SERVERS), and with
the clock sink (SELVORA_CLOCK_SINK): the clock is never set. The module
suspend_module.c, preloaded, moves CLOCK_REALTIME and CLOCK_BOOTTIME (not
CLOCK_MONOTONIC) forward once the reply has arrived, as a suspend of the
computer right after it would.

- Servers near the clock: the step is set.
- The same with a suspend of two hours after the reply: nothing is set.
- The first server twenty years ahead, the second right: nothing is set,
  and the report says why (unconfirmed).
- Both twenty years ahead (a dead clock battery): set in one run.
- A server whose time is before the program's release: nothing is set.

    python3 test_helper_trust.py HELPER SUSPEND_MODULE SNTP_TEST_SERVER ARTIFACTS
"""

import datetime
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
import common  # noqa: E402
from common import Failure, Processes, check, log, main  # noqa: E402
from netns import Network  # noqa: E402
from servers import SntpServer  # noqa: E402

TWENTY_YEARS = 631152000.0  # seconds
NEAR = 0.5
BEFORE_RELEASE = (datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc) -
                  datetime.datetime.now(datetime.timezone.utc)).total_seconds()

# name, the first server's offset, the second's, the suspend after the reply
# (s), the report's first word, the step set (s, or None for nothing)
CASES = [
    ("near", NEAR, NEAR, 0, "set", NEAR),
    ("suspended-2h", NEAR, NEAR, 7200, "no-reply", None),
    ("one-far-ahead", TWENTY_YEARS, NEAR, 0, "unconfirmed", None),
    ("both-far-ahead", TWENTY_YEARS, TWENTY_YEARS, 0, "set", TWENTY_YEARS),
    ("before-release", BEFORE_RELEASE, BEFORE_RELEASE, 0, "no-reply", None),
]


def sink_offsets(path):
    """Value set minus the real time, in seconds, for each sink line."""
    if not os.path.exists(path):
        return []
    offsets = []
    with open(path) as f:
        for line in f.read().splitlines():
            value, real = line.split()
            check(real.endswith("Z"), "sink line without Z: %r" % line)
            parse = lambda text: datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f")
            offsets.append((parse(value) - parse(real[:-1])).total_seconds())
    return offsets


def run_case(helper, module, folder, case):
    name, first, second, suspend, word, step = case
    procs = Processes()
    net = None
    try:
        net = Network(procs, os.path.join(folder, name))
        servers = [SntpServer(offset=o, kernel_timestamps=True, enter=net.enter())
                   for o in (first, second)]
        sink = os.path.join(folder, name, "sink.txt")
        if os.path.exists(sink):
            os.remove(sink)
        env = dict(os.environ, TZ="UTC0", LD_PRELOAD=module, SELVORA_TEST_SUSPEND=str(suspend),
                   SELVORA_CLOCK_SINK=sink,
                   SELVORA_SERVERS=",".join("127.0.0.1:%d" % s.port for s in servers),
                   # The module comes before a sanitized helper's runtime.
                   ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
        result = net_run(net, ["unshare", "--user", "--map-root-user", helper, "1"], env)
        report = result.stdout.strip()
        check(result.returncode == 0, "the helper failed (%d): %s %s" %
              (result.returncode, report, result.stderr.strip()))
        check(report.split(" ")[0] == word, "report %r, expected %s" % (report, word))
        offsets = sink_offsets(sink)
        if step is None:
            check(offsets == [], "the clock was set: %s" % offsets)
        else:
            check(len(offsets) == 1 and abs(offsets[0] - step) < 0.1,
                  "set by %s, expected %.3f" % (offsets, step))
        return report
    finally:
        procs.stop_all()
        if net is not None:
            net.close()


def net_run(net, argv, env):
    return subprocess.run(net.enter(argv), env=env, capture_output=True, text=True, timeout=60)


def run(argv):
    helper, module, server, folder = argv
    common.SNTP_TEST_SERVER = server
    os.makedirs(folder, exist_ok=True)
    results = []
    for case in CASES:
        start = datetime.datetime.now()
        try:
            detail = run_case(helper, module, folder, case)
            error = None
        except (Failure, common.Skip) as e:
            detail, error = None, e
        results.append((case, error, detail, (datetime.datetime.now() - start).total_seconds()))
    return common.report(results)


if __name__ == "__main__":
    main(run)
