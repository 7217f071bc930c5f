"""The program the installer ships, unpacked from it with 7z and run under Wine.

- It is the build's copy without the tests' seams (--exe) byte for byte, and
  holds no "SELVORA_" text, in ASCII or in UTF-16LE: nothing of the seams
  (SELVORA_SERVERS, SELVORA_CLOCK_SINK) is in it.
- Under Wine on a private X display with openbox and trayer it shows its
  splash screen, its main window, its tray icon and the About box with the
  version of resources/version/version.json, and "Fechar" in the tray menu
  ends it with exit code 0.

Without seams it has no clock sink: it would set the clock with the time of
a server. So every Wine process of its session, the wineserver (which makes
the sockets of them all) included, runs in one user namespace, where the
kernel refuses to set the clock, and one network namespace with no
interface up, where no server answers and no name resolves.

Usage: test_shipped_exe.py --setup SETUP --exe SHIPPED_EXE --renderer RENDERER
                           --build-dir DIR --work-dir DIR
Python 3 standard library, 7z (p7zip-full) and the end-to-end suites' tools.
Exit code 77 when a tool is missing.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))
import common  # noqa: E402
from common import Failure, Skip, artifacts_dir, check, log, main, poll, require_tools  # noqa: E402
from program import Program  # noqa: E402
from test_window import check_about_box  # noqa: E402
from xsession import session  # noqa: E402

FORBIDDEN = "SELVORA_"


def unpack(setup, folder):
    """Selvora.exe as the installer holds it."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "7z.log"), "wb") as out:
        code = subprocess.run(["7z", "x", "-y", "-o" + folder, setup], stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.STDOUT).returncode
    check(code == 0, "7z could not unpack %s (see %s/7z.log)" % (setup, folder))
    found = [os.path.join(d, f) for d, _, files in os.walk(folder) for f in files
             if f == "Selvora.exe"]
    check(len(found) == 1, "the installer holds %d files Selvora.exe" % len(found))
    return found[0]


def check_no_seams(exe, built):
    with open(exe, "rb") as f:
        data = f.read()
    with open(built, "rb") as f:
        check(data == f.read(), "the installer's Selvora.exe is not the build's %s" % built)
    for encoding in ("ascii", "utf-16-le"):
        at = data.find(FORBIDDEN.encode(encoding))
        check(at < 0, "the installer's Selvora.exe holds %r (%s) at %#x: %r" %
              (FORBIDDEN, encoding, at, data[max(0, at - 16):at + 64]))
    log("%s: %d bytes, no %r in ASCII or UTF-16LE" % (os.path.basename(exe), len(data), FORBIDDEN))


def run_without_network(exe, build_dir):
    artifacts = artifacts_dir(build_dir, "shipped")
    figures = []
    with session(artifacts, network=False) as (procs, x):
        # No servers and no sink: the variables are there, the program must
        # not read them (nothing would answer anyway).
        program = Program(x, procs, exe, "127.0.0.1:9,127.0.0.1:9")
        try:
            proc = program.start()
            poll(lambda: program.splash(proc.pid), 20, 0.05, "the splash screen")
            # Once it shows a window (nsenter has long joined the namespaces
            # and become the program).
            check(os.readlink("/proc/%d/ns/net" % proc.pid) ==
                  os.readlink("/proc/%d/ns/net" % x.wine.server.pid) !=
                  os.readlink("/proc/self/ns/net"),
                  "the program is not in the session's network namespace")
            window = program.wait_main(proc, timeout=60)
            x.screenshot("main-window.png", window)
            check(program.tray_icon(proc.pid) is not None, "no tray icon")
            check(program.sink_lines() == [], "the program wrote the clock sink")

            version = check_about_box(x, common.LABEL_RENDERER, window, proc.pid)
            figures.append("About box version %s" % version)

            menu = program.open_tray_menu(proc.pid)
            x.click(menu, 30, x.geometry(menu)[3] - 12)  # "Fechar", the last item
            check(program.wait_exit(proc) == 0, "Fechar in the tray menu did not end with 0")
            check(program.sink_lines() == [], "the program wrote the clock sink")
        finally:
            program.cleanup()
    log("PASS shipped program without network:", "; ".join(figures))
    log("artefacts in", artifacts)


def run(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True, help="the installer; empty without makensis")
    parser.add_argument("--exe", required=True, help="the build's Selvora.exe without seams")
    parser.add_argument("--renderer", required=True, help="the label renderer (Windows)")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args(argv)
    if not args.setup:
        raise Skip("makensis is not installed: no installer")
    require_tools("7z", "wine", "wineserver", "unshare", "nsenter")
    common.WINE = args.build_dir
    common.LABEL_RENDERER = args.renderer

    exe = unpack(args.setup, os.path.join(args.work_dir, "unpacked"))
    check_no_seams(exe, args.exe)
    run_without_network(exe, args.build_dir)
    return 0


if __name__ == "__main__":
    main(run)
