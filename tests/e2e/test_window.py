"""The program's life on a real desktop: splash screen, main window with the
start-up result, "Ajustar agora", close to the tray and back, a second start,
"Fechar e sair" with the settings file, and the next start at the saved place."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BTN_AJUSTAR, BTN_FECHAR, PARADO, Failure, SntpServer, StatusReader,  # noqa: E402
                     Program, artifacts_dir, check, log, main, parse_args, poll, session)

OFFSET = 3600.250  # the server's clock runs this far ahead of the real one
TOLERANCE = 0.005


def check_offset(line, what):
    check(abs(line.offset - OFFSET) <= TOLERANCE,
          "%s: clock set %.3f s from real UTC, expected %.3f (%s)" %
          (what, line.offset, OFFSET, line.text))


def run(args):
    artifacts = artifacts_dir(args.build_dir, "window")
    server = SntpServer(offset=OFFSET)
    figures = []
    with session(artifacts) as (procs, x):
        status = StatusReader(x, args.renderer)
        program = Program(x, procs, args.binary, server.address + "," + server.address)
        try:
            # Start-up: the splash screen while the start-up synchronisation
            # runs, the main window only after it has gone.
            started = time.monotonic()
            proc = program.start()
            splash = poll(lambda: program.splash(proc.pid), 10, 0.02, "the splash screen")
            splash_at = time.monotonic() - started
            check(program.main_window(proc.pid) is None, "main window shown beside the splash")
            check(program.sink_lines() == [], "clock set before the splash screen showed")
            x.wait_painted(splash, 16)
            x.screenshot("splash.png")
            check(program.tray_icon(proc.pid) is not None or
                  poll(lambda: program.tray_icon(proc.pid), 5, what="the tray icon"),
                  "no tray icon during start-up")

            def main_shown():
                w = program.main_window(proc.pid)
                if w:
                    check(program.splash(proc.pid) is None, "main window shown with the splash")
                return w

            window = poll(main_shown, 20, 0.02, "the main window")
            main_at = time.monotonic() - started
            check(program.splash(proc.pid) is None, "the splash screen stayed")
            lines = program.sink_lines()
            check(len(lines) == 1, "start-up set the clock %d times" % len(lines))
            check_offset(lines[0], "start-up")
            check(len(server.requests) == 1, "%d requests at start-up" % len(server.requests))
            check(status.wait_for(window) == PARADO, "status after start-up is not %r" % PARADO)
            x.screenshot("main-window.png", window)
            figures.append("splash at %.2f s, main window at %.2f s, offset %.3f s" %
                           (splash_at, main_at, lines[0].offset))

            # "Ajustar agora": one more synchronisation, one more clock setting.
            x.click(window, *BTN_AJUSTAR)
            lines = program.wait_sink(2)
            check(len(lines) == 2, "one click set the clock %d times" % (len(lines) - 1))
            check_offset(lines[1], "Ajustar agora")
            check(status.wait_for(window) == PARADO, "status after the click is not %r" % PARADO)
            figures.append("button offset %.3f s" % lines[1].offset)

            # Alt+F4 through the window manager hides the window; the process lives.
            x.key(window, "alt+F4")
            poll(lambda: program.main_window(proc.pid) is None, 5, what="the window to hide")
            time.sleep(0.3)
            check(proc.poll() is None, "the title-bar close ended the program")
            check(not os.path.exists(program.ini), "the title-bar close wrote the settings file")
            icon = program.tray_icon(proc.pid)
            check(icon is not None, "the tray icon went with the window")

            # Both mouse buttons open the tray menu; "Mostrar" brings the window back.
            x.click(icon, 10, 10, button=1)
            menu = poll(lambda: program.menus(proc.pid), 5, what="the tray menu (left click)")[0]
            x.key(menu, "Escape")
            poll(lambda: not program.menus(proc.pid), 5, what="the menu to close")
            x.click(icon, 10, 10, button=3)
            menu = poll(lambda: program.menus(proc.pid), 5, what="the tray menu (right click)")[0]
            x.wait_painted(menu, 3)
            x.screenshot("tray-menu.png")
            x.click(menu, 30, 12)  # "Mostrar", the first item
            window = poll(lambda: program.main_window(proc.pid), 5, what="Mostrar to show it")
            check(proc.poll() is None, "Mostrar ended the program")

            # A second start of the same executable: a message box, then exit 0.
            second = program.start()
            box = poll(lambda: program.message_boxes(second.pid), 15, what="the message box")[0]
            x.wait_painted(box, 3)
            x.screenshot("second-instance.png")
            check(program.splash(second.pid) is None and program.main_window(second.pid) is None,
                  "the second process showed a window of its own")
            check(second.poll() is None, "the second process ended before OK")
            x.key(box, "Return")
            code = program.wait_exit(second)
            check(code == 0, "the second process ended with %d" % code)
            check(proc.poll() is None, "the first instance ended with the second")
            check(len(program.sink_lines()) == 2, "the second start set the clock")

            # Move the window, then "Fechar e sair": position saved, exit 0.
            x.xdotool("windowmove", str(window), "217", "163")
            poll(lambda: x.frame_position(window) != (0, 0), 5, what="the window to move")
            time.sleep(0.2)
            place = x.geometry(window)[:2]
            frame = x.frame_position(window)
            x.click(window, *BTN_FECHAR)
            code = program.wait_exit(proc)
            check(code == 0, "Fechar e sair ended with %d" % code)
            with open(program.ini, "rb") as f:
                saved = f.read()
            expected = b"[Position]\ntop=%d\nleft=%d\n" % (frame[1], frame[0])
            check(saved == expected, "settings file %r, expected %r" % (saved, expected))
            figures.append("saved %r" % saved.decode().replace("\n", " "))

            # The next start opens where the window was.
            proc = program.start()
            window = program.wait_main(proc)
            time.sleep(0.2)
            check(x.geometry(window)[:2] == place,
                  "next start at %s, the window was at %s" % (x.geometry(window)[:2], place))
            x.click(window, *BTN_FECHAR)
            check(program.wait_exit(proc) == 0, "the last close did not end with 0")
            with open(program.ini, "rb") as f:
                check(f.read() == saved, "an unmoved window changed the settings file")
            check(server.errors == [], "server errors: %s" % server.errors)
        finally:
            program.cleanup()
            server.close()
    log("PASS window:", "; ".join(figures))
    log("artefacts in", artifacts)
    return 0


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv)))
