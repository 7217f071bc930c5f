"""The program's life on a real desktop: splash screen, main window with the
start-up result, "Ajustar agora", the About box with the executable's
version, close to the tray and back, a second start (which brings the window
back from the tray too), "Fechar e sair" with the settings file, the next
start at the saved place, and "Fechar" in the tray menu."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (Failure, artifacts_dir, check, log, main, parse_args, poll,  # noqa: E402
                    require_tools)
from program import BTN_AJUSTAR, BTN_FECHAR, Program  # noqa: E402
from screen import PARADO, LabelReader, StatusReader, find_text  # noqa: E402
from servers import SntpServer  # noqa: E402
from xsession import session  # noqa: E402

# The server's clock runs this far ahead of the real one: a step that one
# server may make (a larger one needs the second server's word).
OFFSET = 600.250
# Seconds between the value set and the server's clock; a clock set from the
# transmit time alone is a second and more behind.
TOLERANCE = 0.010
WINE_TOLERANCE = 0.005

LBL1_AT = (24, 24)  # lbl1, client coordinates: the date and time last set
SOBRE_AT = (322, 110)  # inside the "Sobre" link
ABOUT_TITLE = "Sobre - Quorvane - Buscando o futuro"
VERSION_AT = (456, 248)  # the About box's version label, client coordinates
VERSION_FONT = ("Verdana", "24", "white")
ALREADY_RUNNING = "Já existe uma instância deste aplciativo sendo executada"
VERSION_JSON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources",
                            "version", "version.json")


def file_version():
    """FileVersion of the executable's version resource, from its source."""
    with open(VERSION_JSON) as f:
        tables = json.load(f)["string_tables"]
    return dict(tables[0]["strings"])["FileVersion"]


def check_about_box(x, renderer, window, pid):
    """Opens the About box from the "Sobre" link, checks that it shows the
    executable's version, and closes it; returns the version."""
    x.click(window, *SOBRE_AT)
    about = poll(lambda: x.visible(ABOUT_TITLE, pid), 10, what="the About box")[0]
    x.wait_painted(about, 16)
    x.screenshot("about.png", about)
    version = file_version()
    reader = LabelReader(x, renderer, [version], VERSION_AT, VERSION_FONT)
    check(reader.wait_for(about) == version, "the About box does not show %r" % version)
    x.click_close_button(about)
    poll(lambda: not x.visible(ABOUT_TITLE, pid), 5, what="the About box to close")
    return version


def check_offset(line, what, tolerance):
    check(abs(line.offset - OFFSET) <= tolerance,
          "%s: clock set %.3f s from real UTC, expected %.3f (%s)" %
          (what, line.offset, OFFSET, line.text))


def run(args):
    require_tools("xmessage")
    artifacts = artifacts_dir(args.build_dir, "window")
    server = SntpServer(offset=OFFSET)
    figures = []
    with session(artifacts) as (procs, x):
        status = StatusReader(x, args.renderer)
        program = Program(x, procs, args.binary, server.address + "," + server.address)
        tolerance = WINE_TOLERANCE if program.wine else TOLERANCE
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

            def icon_beside_splash():
                icon = program.tray_icon(proc.pid)
                check(icon or program.splash(proc.pid), "no tray icon while the splash was up")
                return icon

            poll(icon_beside_splash, 5, 0.05, "the tray icon")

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
            check_offset(lines[0], "start-up", tolerance)
            check(len(server.requests) == 1, "%d requests at start-up" % len(server.requests))
            check(status.wait_for(window) == PARADO, "status after start-up is not %r" % PARADO)
            x.screenshot("main-window.png", window)
            # lbl1 shows the value the clock was set to, to the second.
            shown = lines[0].local.strftime("%d/%m/%Y - %H:%M:%S")
            check(LabelReader(x, args.renderer, [shown], LBL1_AT).wait_for(window) == shown,
                  "lbl1 does not show %r" % shown)
            figures.append("splash at %.2f s, main window at %.2f s, offset %.3f s, lbl1 %r" %
                           (splash_at, main_at, lines[0].offset, shown))

            # "Ajustar agora": one more synchronisation, one more clock setting.
            x.click(window, *BTN_AJUSTAR)
            lines = program.wait_sink(2)
            check(len(lines) == 2, "one click set the clock %d times" % (len(lines) - 1))
            check_offset(lines[1], "Ajustar agora", tolerance)
            check(status.wait_for(window) == PARADO, "status after the click is not %r" % PARADO)
            figures.append("button offset %.3f s" % lines[1].offset)

            # "Sobre": the About box with the version of the executable's own
            # resource; its close hides it, the program goes on.
            version = check_about_box(x, args.renderer, window, proc.pid)
            check(proc.poll() is None, "closing the About box ended the program")
            figures.append("About box version %s" % version)

            # The title-bar close button and Alt+F4 hide the window while the
            # process lives; the tray menu, opened with either mouse button,
            # brings it back with "Mostrar".
            def close_and_show(close, button, picture):
                close()
                poll(lambda: program.main_window(proc.pid) is None, 5, what="the window to hide")
                time.sleep(0.3)
                check(proc.poll() is None, "closing the window ended the program")
                check(not os.path.exists(program.ini), "closing the window wrote the settings")
                check(program.tray_icon(proc.pid) is not None, "the tray icon went with the window")
                menu = program.open_tray_menu(proc.pid, button)
                if picture:
                    x.wait_painted(menu, 3)
                    x.screenshot(picture)
                x.click(menu, 30, 12)  # "Mostrar", the first item
                shown = poll(lambda: program.main_window(proc.pid), 5, what="Mostrar to show it")
                check(proc.poll() is None, "Mostrar ended the program")
                return shown

            def alt_f4():
                # The window manager takes the key; give it a second chance
                # when the key got lost before the window had the focus.
                x.key(window, "alt+F4")
                try:
                    poll(lambda: program.main_window(proc.pid) is None, 2, what="Alt+F4")
                except Failure:
                    log("Alt+F4 not taken, pressing it again")
                    x.key(window, "alt+F4")

            window = close_and_show(lambda: x.click_close_button(window), 1, None)
            window = close_and_show(alt_f4, 3, "tray-menu.png")

            # A second start of the same executable: a message box, then exit 0;
            # the running instance comes forward, from the tray too.
            def second_start(picture):
                second = program.start()
                box = poll(lambda: program.message_boxes(second.pid), 15,
                           what="the message box")[0]
                if picture:
                    x.wait_painted(box, 3)
                    x.screenshot(picture)
                    check(find_text(x, box, args.renderer, ALREADY_RUNNING, program.message_font),
                          "the message box does not say %r" % ALREADY_RUNNING)
                check(program.splash(second.pid) is None and
                      program.main_window(second.pid) is None and
                      not program.has_own_icon(second.pid, others=1),
                      "the second process showed a window or icon of its own")
                check(second.poll() is None, "the second process ended before OK")
                x.key(box, "Return")
                code = program.wait_exit(second)
                check(code == 0, "the second process ended with %d" % code)
                check(proc.poll() is None, "the first instance ended with the second")
                check(len(program.sink_lines()) == 2, "the second start set the clock")

            # Another program's window in front, so that coming forward shows.
            other = procs.start(["xmessage", "-geometry", "+0+0", "in front"], env=x.env)
            front = poll(lambda: x.visible("xmessage"), 5, what="the other window")[0]
            x.activate(front)
            second_start("second-instance.png")
            poll(lambda: program.came_forward(window, front), 5,
                 what="the running instance to come forward")
            other.terminate()
            x.click_close_button(window)
            poll(lambda: program.main_window(proc.pid) is None, 5, what="the window to hide")
            second_start(None)
            window = poll(lambda: program.main_window(proc.pid), 5,
                          what="a second start to bring back the window hidden in the tray")

            # Move the window, then "Fechar e sair": position saved, exit 0.
            position = program.move(window, (217, 163))
            time.sleep(0.2)
            place = x.geometry(window)[:2]
            x.click(window, *BTN_FECHAR)
            code = program.wait_exit(proc)
            check(code == 0, "Fechar e sair ended with %d" % code)
            saved_place = program.saved_position()
            check(saved_place == position,
                  "saved %s, the window was at %s" % (saved_place, position))
            with open(program.ini, "rb") as f:
                saved = f.read()
            figures.append("saved %r" % saved.decode().replace("\r", "").replace("\n", " "))

            # The next start opens where the window was; the tray menu's
            # "Fechar" ends it like "Fechar e sair".
            proc = program.start()
            window = program.wait_main(proc)
            time.sleep(0.2)
            check(x.geometry(window)[:2] == place,
                  "next start at %s, the window was at %s" % (x.geometry(window)[:2], place))
            menu = program.open_tray_menu(proc.pid)
            x.click(menu, 30, x.geometry(menu)[3] - 12)  # "Fechar", the last item
            check(program.wait_exit(proc) == 0, "Fechar in the tray menu did not end with 0")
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
