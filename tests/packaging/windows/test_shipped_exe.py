"""The program the installer ships, unpacked from it with 7z and run under Wine.

- Selvora.exe and the clock service selvora-ajuste.exe are the build's
  copies without the tests' seams (--exe, --service) byte for byte, and hold
  no "SELVORA_" text, in ASCII or in UTF-16LE: nothing of the seams
  (SELVORA_SERVERS, SELVORA_CLOCK_SINK, the service's Parameters values) is
  in them.
- Selvora.exe's manifest asks to run as the invoker, never for
  administrator rights.
- selvora-ajuste.exe is small and holds nothing of Qt.
- Under Wine on a private X display with openbox and trayer it shows its
  splash screen, its main window, its tray icon and the About box with the
  version of resources/version/version.json, and "Fechar" in the tray menu
  ends it with exit code 0.

Without seams it has no clock sink: it would set the clock with the time of
a server. So every Wine process of its session, the wineserver (which makes
the sockets of them all) included, runs in one user namespace, where the
kernel refuses to set the clock, and one network namespace with no
interface up, where no server answers and no name resolves.

Usage: test_shipped_exe.py --setup SETUP --exe SHIPPED_EXE --service SHIPPED_SERVICE
                           --renderer RENDERER --build-dir DIR --work-dir DIR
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
# Far more than the service needs (about 1 MB), far less than anything that
# links Qt (Selvora.exe: about 20 MB).
SERVICE_MOST = 4 * 1024 * 1024
# Texts every program that links Qt Core holds: its root class, and the
# paths its library information is built with.
QT_MARKS = (b"QObject", b"QCoreApplication", b"qt_prfxpath")


def unpack(setup, folder):
    """The folder the installer's files were unpacked to."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "7z.log"), "wb") as out:
        code = subprocess.run(["7z", "x", "-y", "-o" + folder, setup], stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.STDOUT).returncode
    check(code == 0, "7z could not unpack %s (see %s/7z.log)" % (setup, folder))
    return folder


def unpacked(folder, name):
    """The one file of that name the installer holds (the service's goes in
    twice: once to stop an earlier service, once to stay)."""
    found = {}
    for d, _, files in os.walk(folder):
        for f in files:
            if f == name:
                with open(os.path.join(d, f), "rb") as data:
                    found.setdefault(data.read(), os.path.join(d, f))
    check(len(found) == 1, "the installer holds %d different files %s" % (len(found), name))
    return next(iter(found.values()))


def check_manifest(exe):
    with open(exe, "rb") as f:
        data = f.read()
    check(b'level="asInvoker"' in data, "the manifest does not ask to run as the invoker")
    check(b"requireAdministrator" not in data and b"highestAvailable" not in data,
          "the manifest asks for more than the invoker's rights")
    log("%s: its manifest asks to run as the invoker" % os.path.basename(exe))


def check_service(exe):
    size = os.path.getsize(exe)
    check(size < SERVICE_MOST, "%s is %d bytes" % (exe, size))
    with open(exe, "rb") as f:
        data = f.read()
    for mark in QT_MARKS:
        check(mark not in data, "%s holds %r: it links Qt" % (exe, mark))
    log("%s: %d bytes, nothing of Qt" % (os.path.basename(exe), size))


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
    parser.add_argument("--service", required=True,
                        help="the build's selvora-ajuste.exe without seams")
    parser.add_argument("--renderer", required=True, help="the label renderer (Windows)")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args(argv)
    if not args.setup:
        raise Skip("makensis is not installed: no installer")
    require_tools("7z", "wine", "wineserver", "unshare", "nsenter")
    common.WINE = args.build_dir
    common.LABEL_RENDERER = args.renderer

    folder = unpack(args.setup, os.path.join(args.work_dir, "unpacked"))
    exe = unpacked(folder, "Selvora.exe")
    service = unpacked(folder, "selvora-ajuste.exe")
    check_no_seams(exe, args.exe)
    check_no_seams(service, args.service)
    check_manifest(exe)
    check_service(service)
    run_without_network(exe, args.build_dir)
    return 0


if __name__ == "__main__":
    main(run)
