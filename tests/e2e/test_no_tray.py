"""The program on an X11 desktop without a notification area (stock GNOME,
many tiling window managers): openbox without trayer, a session bus without
a StatusNotifierWatcher. Closing and minimising the window only minimise
it: it stays the window manager's, reachable from its window list, never
hidden where nothing would bring it back. A second start brings it back
(and shows the design's message box, and ends with code 0); "Fechar e sair"
ends the program."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Failure, artifacts_dir, check, log, main, parse_args, poll  # noqa: E402
from program import BTN_FECHAR, Program  # noqa: E402
from servers import SntpServer  # noqa: E402
from sni import SessionBus  # noqa: E402
from xsession import session  # noqa: E402


def minimised(x, window):
    """Off the screen but still managed: the window list holds it, iconic."""
    state = x.run(["xprop", "-id", str(window), "_NET_WM_STATE"]).decode()
    return window in x.stacking() and "_NET_WM_STATE_HIDDEN" in state


def second_start(x, program, proc):
    """A second start: its message box, answered; it ends with 0."""
    second = program.start()
    box = poll(lambda: program.message_boxes(second.pid), 15, what="the message box")[0]
    check(program.main_window(second.pid) is None, "the second process showed a window")
    x.key(box, "Return")
    code = program.wait_exit(second)
    check(code == 0, "the second process ended with %d" % code)
    check(proc.poll() is None, "the first instance ended with the second")


def run(args):
    artifacts = artifacts_dir(args.build_dir, "no-tray")
    server = SntpServer(offset=0.0)
    figures = []
    with session(artifacts, tray=False) as (procs, x):
        bus = SessionBus(procs, os.path.join(artifacts, "bus"))
        program = Program(x, procs, args.binary, server.address + "," + server.address)
        program.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        try:
            proc = program.start()
            window = program.wait_main(proc)

            def leave_and_come_back(leave, what):
                place = x.geometry(window)
                leave()
                try:
                    poll(lambda: minimised(x, window), 5, what="the window to be minimised")
                except Failure:
                    x.screenshot("no-tray-%s.png" % what)
                    raise
                check(proc.poll() is None, "%s ended the program" % what)
                check(not os.path.exists(program.ini), "%s wrote the settings" % what)
                started = time.monotonic()
                second_start(x, program, proc)
                back = poll(lambda: program.main_window(proc.pid), 5,
                            what="a second start to bring the window back")
                check(back == window, "another window came back")
                # openbox animates the way back from the iconic state.
                poll(lambda: x.geometry(window) == place, 5,
                     what="the window back at %s (it is at %s)" % (place, x.geometry(window)))
                poll(lambda: x.xdotool("getactivewindow").strip() == str(window), 5,
                     what="the window to take the focus")
                figures.append("%s: minimised, back %.2f s after the second start" %
                               (what, time.monotonic() - started))

            leave_and_come_back(lambda: x.click_close_button(window), "close")
            leave_and_come_back(lambda: x.xdotool("windowminimize", str(window)), "minimise")

            x.click(window, *BTN_FECHAR)
            check(program.wait_exit(proc) == 0, "Fechar e sair did not end with 0")
            check(os.path.exists(program.ini), "Fechar e sair did not save the position")
        finally:
            program.cleanup()
            server.close()
    log("PASS no tray:", "; ".join(figures))
    return 0


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv)))
