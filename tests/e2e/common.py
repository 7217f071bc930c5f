"""What every end-to-end suite uses: checks, waiting, logging, the processes
a case starts, the command line and the exit code.

Python 3 standard library only; run with /usr/bin/python3.
"""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE

# The build's loopback SNTP server (tests/support), once parse_args has
# read the command line.
SNTP_TEST_SERVER = None
# The label renderer (tests/e2e/label_render.cpp), once parse_args has read
# the command line.
LABEL_RENDERER = None
# With --wine: the build folder, where the Wine prefixes live (wine.py); the
# program under test is then a Windows one, run under Wine.
WINE = None


class Skip(Exception):
    """The case cannot run here (a tool or a kernel feature is missing)."""


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def poll(fn, timeout, interval=0.05, what="condition"):
    """Calls fn until it returns a true value; returns it, or fails after timeout."""
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def require_tools(*names):
    for name in names:
        if shutil.which(name) is None:
            raise Skip("%s is not installed" % name)


class Processes:
    """Every process a case starts; stop_all() ends each by its own id."""

    def __init__(self):
        self.started = []

    def start(self, argv, env=None, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, env=env, **kw)
        self.started.append(proc)
        return proc

    def stop_all(self):
        for proc in reversed(self.started):
            if proc.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    proc.send_signal(signal.SIGTERM)
        end = time.monotonic() + 3
        for proc in reversed(self.started):
            try:
                proc.wait(timeout=max(0.05, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    proc.kill()
                proc.wait()
        self.started.clear()


def artifacts_dir(build_dir, suite):
    path = os.path.join(build_dir, "artifacts", "wine" if WINE else "e2e", suite)
    os.makedirs(path, exist_ok=True)
    return path


def report(results):
    """Prints one line per case; returns the exit code of the whole run."""
    failed = skipped = 0
    for case, error, detail, seconds in results:
        name = getattr(case, "name", None) or case[0]
        if error is None:
            log("PASS %-28s %5.1f s  %s" % (name, seconds, detail or ""))
        elif isinstance(error, Skip):
            skipped += 1
            log("SKIP %-28s %s" % (name, error))
        else:
            failed += 1
            log("FAIL %-28s %5.1f s  %s" % (name, seconds, error))
    if failed:
        return 1
    if skipped == len(results):
        return SKIP
    return 0


def parse_args(argv, more=None):
    """The suites' command line; more(parser) adds a script's own options."""
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the Selvora executable")
    parser.add_argument("--renderer", required=True, help="the label renderer")
    parser.add_argument("--build-dir", required=True, help="artefacts go below it")
    parser.add_argument("--sntp-server",
                        help="the loopback SNTP server (default: the build folder's "
                        "tests/support/sntp_test_server)")
    parser.add_argument("--jobs", type=int, default=3, help="cases run at once")
    parser.add_argument("--only", action="append", help="run only the named case(s)")
    parser.add_argument("--wine", action="store_true",
                        help="the executable and the label renderer are Windows programs: run "
                        "them under Wine (the SNTP server stays a Linux one)")
    if more is not None:
        more(parser)
    args = parser.parse_args(argv)
    if not os.path.exists(args.binary):
        raise Failure("%s does not exist: build the Selvora target" % args.binary)
    if args.sntp_server is None:
        args.sntp_server = os.path.join(args.build_dir, "tests", "support", "sntp_test_server")
    if not os.path.exists(args.sntp_server):
        raise Failure("%s does not exist: build the sntp_test_server target" % args.sntp_server)
    global SNTP_TEST_SERVER, LABEL_RENDERER, WINE
    SNTP_TEST_SERVER = args.sntp_server
    LABEL_RENDERER = args.renderer
    WINE = args.build_dir if args.wine else None
    return args


def main(body):
    """Entry point of a suite script: body(args) returns an exit code; a Skip
    raised anywhere gives CTest's skip code."""
    try:
        sys.exit(body(sys.argv[1:]))
    except Skip as e:
        log("SKIP", e)
        sys.exit(SKIP)
