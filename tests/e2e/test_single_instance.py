"""Ten simultaneous starts of one executable leave exactly one instance; every
surplus process shows its message box and, once it is answered, ends with
code 0, having shown no splash screen and no window of its own. A copy in
another folder starts beside the survivor."""

import contextlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Failure, artifacts_dir, check, log, main, parse_args  # noqa: E402
from program import BTN_FECHAR, Program  # noqa: E402
from servers import SntpServer  # noqa: E402
from xsession import session  # noqa: E402

STARTS = 10
ROUNDS = 2


def window_pid(x, window):
    out = x.xdotool("getwindowpid", str(window)).strip()
    return int(out) if out.isdigit() else None


def one_round(x, program, n):
    """Starts STARTS processes at once; waits until one has its main window
    and every other one shows its message box (the boxes wait for their
    answer, so all of them come up), then answers them one by one. A box
    answered before it was seen could not be counted: a Return meant for one
    box would go to another that had just taken the focus."""
    procs = [program.start() for _ in range(STARTS)]
    pids = {p.pid: p for p in procs}
    splashed, boxed = set(), set()
    deadline = time.monotonic() + 60

    def look():
        for w in x.visible("Splash"):
            pid = window_pid(x, w)
            if pid is not None:  # None: the window went meanwhile
                splashed.add(pid)
        boxes = {}
        for box in program.message_boxes():
            pid = window_pid(x, box)
            if pid in pids:
                boxed.add(pid)
                boxes[pid] = box
        return boxes

    def overdue(what):
        if time.monotonic() > deadline:
            raise Failure("after 60 s, %s: %d processes alive, %d boxes seen" %
                          (what, len([p for p in procs if p.poll() is None]), len(boxed)))

    while True:
        boxes = look()
        ended = [p.pid for p in procs if p.poll() is not None]
        check(ended == [], "processes %s ended before their message box was answered" % ended)
        shown = [pid for pid in pids if pid not in boxes and program.main_window(pid)]
        if len(shown) == 1 and len(boxes) == STARTS - 1:
            break
        overdue("waiting for one main window and %d message boxes" % (STARTS - 1))
        time.sleep(0.05)
    survivor = pids[shown[0]]
    try:
        box = next(iter(boxes.values()))
        x.wait_painted(box, 3, timeout=2)
        x.screenshot("round-%d-box.png" % n)
    except Failure:
        pass  # a picture only
    for pid, box in sorted(boxes.items()):
        # A Return that went to another window (the survivor coming forward
        # takes the focus) leaves the box up: press it again.
        for _ in range(3):
            with contextlib.suppress(subprocess.SubprocessError, Failure):
                x.key(box, "Return")
            with contextlib.suppress(subprocess.TimeoutExpired):
                pids[pid].wait(timeout=5)
                break
        check(pids[pid].poll() is not None, "a surplus process did not end after its answer")
    alive = [p for p in procs if p.poll() is None]
    check(alive == [survivor], "%d processes alive after the answers" % len(alive))
    survivor = alive[0]
    codes = sorted(p.returncode for p in procs if p is not survivor)
    check(codes == [0] * (STARTS - 1), "surplus exit codes %s" % codes)
    check(survivor.pid not in boxed, "the surviving instance showed the message box")
    check(boxed == set(pids) - {survivor.pid},
          "message boxes from %d of %d surplus processes" % (len(boxed), STARTS - 1))
    check(splashed <= {survivor.pid}, "surplus processes showed a splash screen")
    others = [w for pid in pids if pid != survivor.pid for w in x.visible(None, pid)]
    check(others == [], "windows of ended processes remain")
    lines = program.wait_sink(1)
    check(len(lines) == 1, "%d clock settings for one instance" % len(lines))
    return survivor, len(boxed)


def run(args):
    artifacts = artifacts_dir(args.build_dir, "single-instance")
    server = SntpServer(offset=0.0)
    servers = server.address + "," + server.address
    figures = []
    with session(artifacts) as (procs, x):
        program = Program(x, procs, args.binary, servers)
        elsewhere = Program(x, procs, args.binary, servers)
        # The same session: the copy shares the runtime folder of the first.
        elsewhere.env = dict(program.env)
        try:
            for n in range(1, ROUNDS + 1):
                with open(program.sink, "w"):
                    pass  # each round counts its own clock settings
                started = time.monotonic()
                survivor, boxes = one_round(x, program, n)
                figures.append("round %d: 1 instance, %d boxes answered, all %d surplus "
                               "ended 0 in %.1f s" % (n, boxes, STARTS - 1,
                                                      time.monotonic() - started))
                if n == ROUNDS:
                    other = elsewhere.start()
                    elsewhere.wait_main(other)
                    check(not program.message_boxes(other.pid),
                          "a copy in another folder was turned away")
                    x.click(elsewhere.main_window(other.pid), *BTN_FECHAR)
                    check(elsewhere.wait_exit(other) == 0, "the copy did not end with 0")
                    figures.append("a copy in another folder ran beside it")
                window = program.main_window(survivor.pid)
                x.click(window, *BTN_FECHAR)
                check(program.wait_exit(survivor) == 0, "the survivor did not end with 0")
        finally:
            program.cleanup()
            elsewhere.cleanup()
            server.close()
    log("PASS single instance:", "; ".join(figures))
    return 0


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv)))
