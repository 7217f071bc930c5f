"""The program on an X11 desktop whose panel hosts StatusNotifierItems (KDE
Plasma, the AppIndicator extension, waybar...): a session bus of the case's
own with the test's StatusNotifierWatcher, and trayer beside it (as
xembed-sni-proxy would show an XEmbed icon), each case on its own display:

- watcher-before: the watcher is there when the program starts;
- watcher-late: it comes 3 s after the main window (the program started at
  login before the panel); until then Qt's icon docks in trayer;
- watcher-restart: it ends while the program runs (Qt's icon docks in
  trayer meanwhile) and comes back;
- watcher-without-host: the watcher is there but no panel shows items (as
  a KDE service outside Plasma): Qt's icon docks in trayer (and is no
  second item), its menu brings the window back; then a host comes, and
  the item takes over.

Each time the item registers once with the watcher of the moment, and the
desktop shows one icon: the item, never Qt's icon beside it (in trayer, or
as a second item). The item's title, tooltip (what the program is doing and
when it last set the clock) and menu; "Mostrar" and a left click (Activate)
bring back the window hidden in the tray, the click opening no other
window; "Fechar" ends the program with exit code 0."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import artifacts_dir, check, main, parse_args, poll, report  # noqa: E402
from program import Program  # noqa: E402
from servers import SntpServer  # noqa: E402
from sni import Host, SessionBus, Watcher, require_dbus  # noqa: E402
from xsession import run_cases  # noqa: E402

WATCHER_LATE_BY = 3.0  # seconds after the main window showed
CASES = ["watcher-before", "watcher-late", "watcher-restart", "watcher-without-host"]


def docked(program, pid):
    """The program's icons docked in trayer (Qt's XEmbed icon)."""
    return [w for w in program.tray_icons(pid) if w in program.x.docked_icons("Selvora")]


def check_one_item(host, program, pid, registrations):
    """The watcher holds exactly the program's item, registered `registrations`
    times with it, and trayer holds none of its icons. Returns the item and
    when it registered."""
    item = host.wait_item()
    registered = time.monotonic()
    time.sleep(0.3)  # a second item (Qt's) would come within this
    items = host.items()
    check(len(items) == 1, "the watcher holds %s: more than the program's item" % items)
    check(host.registrations() == [item.service] * registrations,
          "registrations %s, expected %d of %s" % (host.registrations(), registrations,
                                                    item.service))
    poll(lambda: not docked(program, pid), 5, what="Qt's icon to leave trayer")
    return item, registered


def check_item(item, program, lines):
    check(item.prop("Title") == "Selvora", "title %r" % item.prop("Title"))
    check(item.prop("Id") == "com.quorvane.Selvora", "id %r" % item.prop("Id"))
    check(not item.prop("ItemIsMenu"), "ItemIsMenu: a left click would open the menu")
    shown = lines[-1].local.strftime("%d/%m/%Y - %H:%M:%S")
    expected = ("Selvora", "O que estou fazendo: Parado\n" + shown)
    poll(lambda: item.tooltip() == expected, 5, what="the tooltip %r (it is %r)" %
         (expected, item.tooltip()))
    menu = [label for _, label in item.menu()]
    check(menu == ["Mostrar", "-", "Fechar"], "menu %s" % menu)


def hide_and_bring_back(x, program, proc, window, back):
    """Closes the window into the tray and brings it back; returns it."""
    x.click_close_button(window)
    poll(lambda: program.main_window(proc.pid) is None, 5, what="the window to hide")
    check(proc.poll() is None, "closing the window ended the program")
    back()
    window = poll(lambda: program.main_window(proc.pid), 5, what="the window to come back")
    time.sleep(0.3)  # a menu the click opened would be up by now
    icons = program.tray_icons(proc.pid)
    others = [w for w in x.visible(None, proc.pid) if w != window and w not in icons]
    check(others == [] and program.menus(proc.pid) == [],
          "windows besides the main one: %s" % others)
    return window


def run_case(case, x, procs, args, server):
    folder = os.path.join(artifacts_dir(args.build_dir, "status-notifier"), case)
    bus = SessionBus(procs, os.path.join(folder, "bus"))
    host = Host(bus)
    program = Program(x, procs, args.binary, server.address + "," + server.address)
    program.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    try:
        watcher = (Watcher(procs, bus, host=case != "watcher-without-host")
                   if case != "watcher-late" else None)
        if watcher is not None:
            # As Qt's own check wants it: else Qt's icon would never become a
            # second item, and the suite could not see one.
            check('<property name="IsStatusNotifierHostRegistered"' in
                  host.watcher_introspection(), "the watcher's introspection lacks its properties")
        proc = program.start()
        window = program.wait_main(proc)
        lines = program.wait_sink(1)
        if case == "watcher-late":
            check(not host.items(), "an item without a watcher")
            poll(lambda: docked(program, proc.pid), 5, what="Qt's icon in trayer")
            time.sleep(WATCHER_LATE_BY)
            watcher = Watcher(procs, bus)
            started = time.monotonic()
        if case == "watcher-without-host":
            poll(lambda: docked(program, proc.pid), 5, what="Qt's icon in trayer")
            time.sleep(0.3)  # a second item (Qt's) would come within this
            check(len(host.items()) == 1, "the watcher holds %s" % host.items())

            def tray_menu_mostrar():
                x.click(program.open_tray_menu(proc.pid), 30, 12)

            window = hide_and_bring_back(x, program, proc, window, tray_menu_mostrar)
            host.set_host(True)
        item, registered = check_one_item(host, program, proc.pid, 1)
        figure = ""
        if case == "watcher-late":
            figure = "registered %.2f s after the watcher came" % (registered - started)
        if case == "watcher-without-host":
            figure = "Qt's icon in trayer until a host came"
        check_item(item, program, lines)
        window = hide_and_bring_back(x, program, proc, window, item.activate)

        if case == "watcher-restart":
            watcher.stop()
            poll(lambda: docked(program, proc.pid), 10, what="Qt's icon in trayer")
            watcher = Watcher(procs, bus)
            started = time.monotonic()
            item, registered = check_one_item(host, program, proc.pid, 1)
            figure = "registered again %.2f s after the new watcher came" % (registered - started)
            check_item(item, program, lines)
            window = hide_and_bring_back(x, program, proc, window, item.activate)

        window = hide_and_bring_back(x, program, proc, window, lambda: item.click("Mostrar"))
        x.click_close_button(window)
        poll(lambda: program.main_window(proc.pid) is None, 5, what="the window to hide")
        item.click("Fechar")
        check(program.wait_exit(proc) == 0, "Fechar did not end the program with 0")
        check(os.path.exists(program.ini), "Fechar did not save the position")
        poll(lambda: not host.items(), 5, what="the item to leave with the program")
        return figure
    finally:
        host.close()
        program.cleanup()


def run(args):
    require_dbus()
    artifacts = artifacts_dir(args.build_dir, "status-notifier")
    server = SntpServer(offset=0.0)
    try:
        cases = [c for c in CASES if not args.only or c in args.only]
        results = run_cases([(c,) for c in cases],
                            lambda case, x, procs: run_case(case[0], x, procs, args, server),
                            args.jobs, artifacts, tray=True)
    finally:
        server.close()
    return report(results)


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv)))
