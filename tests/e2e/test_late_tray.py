"""The program starts before the desktop's tray (as it may at login): its
icon docks once a tray host appears, and its menu brings back the window
closed meanwhile (on Linux only minimised then: there was no tray to hide
it in)."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import artifacts_dir, check, log, main, parse_args, poll  # noqa: E402
from program import BTN_FECHAR, Program  # noqa: E402
from servers import SntpServer  # noqa: E402
from xsession import session  # noqa: E402

TRAY_LATE_BY = 3.0  # seconds after the main window showed


def run(args):
    artifacts = artifacts_dir(args.build_dir, "late-tray")
    server = SntpServer(offset=0.0)
    with session(artifacts, tray=False) as (procs, x):
        program = Program(x, procs, args.binary, server.address + "," + server.address)
        try:
            proc = program.start()
            window = program.wait_main(proc)
            # Closed with no tray to come back from: minimised, not hidden.
            # (Windows always has a notification area: there the window hides.)
            place = x.geometry(window)
            x.click_close_button(window)
            poll(lambda: program.main_window(proc.pid) is None, 5, what="the window to go")
            check(program.wine or window in x.stacking(),
                  "closed without a tray, the window left the window manager's list")
            time.sleep(TRAY_LATE_BY)
            check(program.tray_icon(proc.pid) is None, "a tray icon without a tray")

            x.start_tray()
            started = time.monotonic()
            icon = poll(lambda: program.tray_icon(proc.pid), 10, what="the icon in the late tray")
            docked_after = time.monotonic() - started
            x.screenshot("late-tray.png")
            menu = program.open_tray_menu(proc.pid)
            x.click(menu, 30, 12)  # "Mostrar"
            window = poll(lambda: program.main_window(proc.pid), 5, what="Mostrar to show it")
            # Back where it was (openbox animates the way back from the
            # iconic state; under Wine the window was hidden).
            if not program.wine:
                poll(lambda: x.geometry(window) == place, 5, what="the window back where it was")
            x.click(window, *BTN_FECHAR)
            check(program.wait_exit(proc) == 0, "the program did not end with 0")
        finally:
            program.cleanup()
            server.close()
    log("PASS late tray: the icon docked %.2f s after the tray host started" % docked_after)
    return 0


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv)))
