"""The program on a Wayland desktop (the default session of GNOME and KDE):
a headless sway with a session bus and the test's StatusNotifierWatcher,
the program on Qt's wayland platform (picked because WAYLAND_DISPLAY is
set; no X server at all).

- The app id is the desktop entry's name, so that docks match the window to
  com.quorvane.Selvora.desktop; the window's title stays "Selvora".
- The splash screen is cut to its outline: a screenshot shows the desktop's
  colour in its cut corner.
- With the item in the panel, closing the window (sway's kill) hides it and
  the item's left click brings it back; without a panel the close leaves it
  on the screen (sway cannot minimise), and a second start brings it back.
- The stored position is neither applied (the compositor places windows)
  nor overwritten: the settings file is the same byte for byte after
  "Fechar e sair" (pressed from the keyboard: sway has no pointer to inject).
- Nothing on stderr.

Sway refuses to run as root: the suite runs itself again inside a user
namespace (root mapped, with a network of its own where only the loopback
interface is up) and, inside it, as the ordinary user 1000; the program
runs in a user namespace of its own there, as that user."""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (Failure, Processes, Skip, artifacts_dir, check, log, main,  # noqa: E402
                    parse_args, poll, require_tools)
from program import Program  # noqa: E402
from servers import SntpServer  # noqa: E402
from sni import Host, SessionBus, Watcher, require_dbus  # noqa: E402

APP_ID = "com.quorvane.Selvora"
DESKTOP = (0x33, 0x66, 0x99)  # the output's background
SPLASH_CUT = (100, 20)  # a point of the splash's cut-away top-left corner
SPLASH_INSIDE = (350, 200)  # a point inside its outline
SAVED = b"[Position]\ntop=123\nleft=45\n"

SWAY_CONFIG = """xwayland disable
output HEADLESS-1 resolution 1280x800 bg #336699 solid_color
default_border none
default_floating_border none
"""


class Sway:
    """A headless sway: the program's windows in its tree, screenshots by
    grim, keys by wtype. Stands in for the X session where Program wants one."""

    def __init__(self, procs, artifacts):
        require_tools("sway", "swaymsg", "grim", "wtype", "convert")
        self.procs = procs
        self.artifacts = artifacts
        self.wine = None
        self.runtime = tempfile.mkdtemp(prefix="selvora-sway-")
        os.chmod(self.runtime, 0o700)
        config = os.path.join(self.runtime, "config")
        with open(config, "w") as f:
            f.write(SWAY_CONFIG)
        self.base_env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK"):
            self.base_env.pop(k, None)
        with open(os.path.join(artifacts, "sway.log"), "wb") as log_file:
            self.proc = procs.start(["sway", "-c", config],
                                    env=dict(self.base_env, WLR_BACKENDS="headless",
                                             WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1"),
                                    stderr=log_file)

        def sockets():
            if self.proc.poll() is not None:
                raise Failure("sway ended (code %s): see sway.log" % self.proc.returncode)
            names = os.listdir(self.runtime)
            ipc = [n for n in names if n.startswith("sway-ipc.") and n.endswith(".sock")]
            return "wayland-1" in names and ipc and ipc[0]

        ipc = poll(sockets, 10, what="sway's sockets")
        self.display = os.path.join(self.runtime, "wayland-1")
        self.env = dict(self.base_env, WAYLAND_DISPLAY=self.display,
                        SWAYSOCK=os.path.join(self.runtime, ipc))

    def native_path(self, path):
        return path

    def close(self):
        import shutil
        shutil.rmtree(self.runtime, ignore_errors=True)

    def msg(self, *args):
        out = subprocess.run(["swaymsg", *args], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=10)
        return out.stdout.decode()

    def windows(self, pid=None):
        """The toplevels on the screen (of one process): dicts with app_id,
        name (the title), pid and rect (x, y, width, height)."""
        found = []

        def walk(node):
            if node.get("pid") and node.get("visible", True):
                r, w = node["rect"], node.get("window_rect", {"x": 0, "y": 0})
                found.append({"app_id": node.get("app_id"), "name": node.get("name"),
                              "pid": node["pid"], "id": node["id"],
                              "focused": node.get("focused", False),
                              "rect": (r["x"] + w["x"], r["y"] + w["y"],
                                       r["width"], r["height"])})
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(json.loads(self.msg("-t", "get_tree") or "{}"))
        return [w for w in found if pid is None or w["pid"] == pid]

    def window(self, pid, name):
        found = [w for w in self.windows(pid) if w["name"] == name]
        return found[0] if found else None

    def close_window(self, window):
        """What the title bar's close does: the compositor asks the window to close."""
        self.msg("[con_id=%d]" % window["id"], "kill")

    def keys(self, *names):
        """Presses and releases each key in turn ("shift+Tab": with Shift
        held) on the focused window, through a virtual keyboard (wtype).
        The first key of a new virtual keyboard is now and then lost (seen
        in about half the runs): a lone Shift goes first."""
        argv = ["wtype", "-k", "Shift_L", "-s", "200"]
        for name in names:
            if "+" in name:
                modifier, key = name.split("+")
                argv += ["-M", modifier, "-k", key, "-m", modifier]
            else:
                argv += ["-k", name]
        subprocess.run(argv, env=self.env, check=True, timeout=10)

    def screenshot(self, name):
        path = os.path.join(self.artifacts, name)
        subprocess.run(["grim", path], env=self.env, check=True, timeout=10)
        return path

    @staticmethod
    def pixel(path, x, y):
        out = subprocess.run(["convert", path, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8",
                              "rgb:-"], stdout=subprocess.PIPE, check=True).stdout
        return tuple(out[:3])


def window_of(sway, proc, name):
    """The process's toplevel with this title, while the process runs."""
    if proc.poll() is not None:
        raise Failure("the program ended (code %s)" % proc.returncode)
    return sway.window(proc.pid, name)


def second_start(sway, program, proc):
    """A second start: its message box (closed: sway has no input to press
    OK with), and its end with code 0."""
    second = program.start()
    box = poll(lambda: [w for w in sway.windows(second.pid)], 15, what="the message box")[0]
    check(box["name"] == "Selvora", "the message box is titled %r" % box["name"])
    sway.close_window(box)
    code = program.wait_exit(second)
    check(code == 0, "the second process ended with %d" % code)
    check(proc.poll() is None, "the first instance ended with the second")


def inside(args):
    require_dbus()
    artifacts = artifacts_dir(args.build_dir, "wayland")
    procs = Processes()
    figures = []
    sway = program = server = host = None
    try:
        sway = Sway(procs, artifacts)
        bus = SessionBus(procs, os.path.join(sway.runtime, "bus"))
        watcher = Watcher(procs, bus)
        host = Host(bus)
        server = SntpServer(offset=0.0)
        program = Program(sway, procs, args.binary, server.address + "," + server.address)
        program.user_map = ["--map-current-user"]  # the bus's and sway's user
        program.env.pop("QT_QPA_PLATFORM")  # Qt picks Wayland by itself
        program.env.pop("DISPLAY", None)
        program.env.update(WAYLAND_DISPLAY=sway.display, DBUS_SESSION_BUS_ADDRESS=bus.address)
        with open(program.ini, "wb") as f:
            f.write(SAVED)
        errors = os.path.join(artifacts, "stderr.txt")
        with open(errors, "wb") as stderr:
            proc = program.start(stderr=stderr)

        # The splash screen, cut to its outline.
        splash = poll(lambda: window_of(sway, proc, "Splash"), 10, 0.02, "the splash screen")
        x, y = splash["rect"][:2]

        def painted():
            shot = sway.screenshot("splash.png")
            check(window_of(sway, proc, "Splash") is not None, "the splash left unpainted")
            inside = Sway.pixel(shot, x + SPLASH_INSIDE[0], y + SPLASH_INSIDE[1])
            return inside != DESKTOP and (shot, inside)

        shot, drawn = poll(painted, 5, 0.05, "the splash to be painted")
        cut = Sway.pixel(shot, x + SPLASH_CUT[0], y + SPLASH_CUT[1])
        check(cut == DESKTOP, "the splash's cut corner shows %s, not the desktop %s" %
              (cut, DESKTOP))
        check(splash["app_id"] == APP_ID, "the splash's app id is %r" % splash["app_id"])
        figures.append("splash cut corner %s, inside %s" % (cut, drawn))

        window = poll(lambda: window_of(sway, proc, "Selvora"), 20, what="the main window")
        check(window["app_id"] == APP_ID, "app id %r, not %r" % (window["app_id"], APP_ID))
        figures.append("app id %s" % window["app_id"])
        check(len(program.sink_lines()) == 1, "start-up did not set the clock once")

        # The item in the panel: the close hides, the left click brings back.
        item = host.wait_item()
        poll(lambda: item.tooltip()[1].startswith("O que estou fazendo: Parado\n"), 5,
             what="the tooltip")
        sway.close_window(window)
        poll(lambda: window_of(sway, proc, "Selvora") is None, 5, what="the window to hide")
        item.activate()
        window = poll(lambda: window_of(sway, proc, "Selvora"), 5, what="Activate to show it")
        time.sleep(0.3)
        others = [w["name"] for w in sway.windows(proc.pid) if w["id"] != window["id"]]
        check(others == [], "Activate opened other windows: %s" % others)

        # No panel: the close leaves the window; a second start brings it back.
        watcher.stop()
        poll(lambda: not host.watcher_present(), 5, what="the watcher to go")
        time.sleep(1.2)  # Timer2's next tick checks for the tray
        sway.close_window(window)
        time.sleep(0.5)
        check(window_of(sway, proc, "Selvora") is not None,
              "without a tray the close took the window away")
        second_start(sway, program, proc)
        window = poll(lambda: window_of(sway, proc, "Selvora"), 5,
                      what="the window after a second start")

        # The panel again; "Fechar e sair" from the keyboard (Shift+Tab
        # reaches it from the other button and from no focus at all): the
        # position stays as stored.
        Watcher(procs, bus)
        host.wait_item()
        sway.keys("shift+Tab", "space")
        try:
            code = program.wait_exit(proc, 5)
        except Failure:
            if len(program.sink_lines()) > 1:
                raise Failure("the keys pressed Ajustar agora, not Fechar e sair")
            raise
        check(code == 0, "Fechar e sair ended the program with %d" % code)
        with open(program.ini, "rb") as f:
            kept = f.read()
        check(kept == SAVED, "the settings file became %r" % kept)
        figures.append("settings file kept")
        with open(errors, "rb") as f:
            written = f.read().decode(errors="replace")
        check(written == "", "stderr: %s" % written)
        figures.append("stderr empty")
    finally:
        if host is not None:
            host.close()
        if program is not None:
            program.cleanup()
        if server is not None:
            server.close()
        procs.stop_all()
        if sway is not None:
            sway.close()
    log("PASS wayland:", "; ".join(figures))
    return 0


def outside(argv):
    """Runs the suite again inside the namespaces: root mapped with a network
    of its own, then user 1000."""
    require_tools("unshare", "ip")
    script = ("ip link set lo up && exec unshare --user --map-user=1000 --map-group=1000 "
              '"$@"')
    result = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "sh", "-c", script,
                             "sh", sys.executable, os.path.abspath(__file__), "--inside", *argv])
    return result.returncode


def run(argv):
    if "--inside" in argv:
        argv = [a for a in argv if a != "--inside"]
        args = parse_args(argv)
        if args.wine:
            raise Skip("Wayland is a Linux desktop")
        return inside(args)
    return outside(argv)


if __name__ == "__main__":
    main(run)
