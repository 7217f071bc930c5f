"""The program under test: one copy of the Selvora executable in a folder of
its own, started inside a user namespace with the clock sink and the
loopback servers; its windows, its tray icon and the clock settings it
recorded.

Under Wine (the session has a Wine prefix) the copy is Selvora.exe and some
things look different on the X server; they are told apart here:
- the tray icon is a window of Wine's explorer, which docks the icons of
  every program of the prefix: an icon cannot be told from another program's;
- message boxes are ordinary top-level windows (no dialog type), and popup
  menus have no WM_TRANSIENT_FOR;
- Qt's Windows style draws a message box's text on white;
- the settings file has Windows line ends and lives in the user's roaming
  profile (%APPDATA%\\Selvora), not beside the program; the window's position
  (what the program saves) is the corner of the Windows frame Wine reckons
  around the client area, not of openbox's frame.
"""

import contextlib
import datetime
import os
import re
import shutil
import subprocess
import tempfile

from common import Failure, Skip, check, poll

MAIN_SIZE = (398, 177)  # client size of the main window
BTN_AJUSTAR = (271 + 56, 8 + 12)  # centre of "Ajustar agora", client coordinates
BTN_FECHAR = (271 + 56, 60 + 12)  # centre of "Fechar e sair"


class Program:
    """One copy of the executable in its own folder, started as often as a
    case needs; every run shares the folder, the sink and the runtime folder."""

    def __init__(self, x, procs, binary, servers, folder=None, lang="pt_BR.UTF-8", enter=()):
        self.x = x
        # A command that runs the program elsewhere: in a network namespace
        # of the case's own (netns.Network.enter()).
        self.enter = list(enter)
        self.procs = procs
        self.wine = x.wine is not None
        self.own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="selvora-e2e-")
        self.exe = os.path.join(self.folder, "Selvora.exe" if self.wine else "Selvora")
        if not os.path.exists(self.exe):
            shutil.copy2(binary, self.exe)
            # On Linux the clock helper goes with it: the window runs it
            # from beside itself.
            helper = os.path.join(os.path.dirname(binary), "selvora-ajuste")
            if not self.wine:
                shutil.copy2(helper, os.path.join(self.folder, "selvora-ajuste"))
        # The settings file: beside the program on Linux (its folder is the
        # user's), in the user's profile under Windows. A profile's file of
        # an earlier case goes first.
        if self.wine:
            self.profile = os.path.join(x.wine.roaming_app_data(), "Selvora")
            shutil.rmtree(self.profile, ignore_errors=True)
            self.ini = os.path.join(self.profile, "Selvora.ini")
        else:
            self.profile = None
            self.ini = os.path.join(self.folder, "Selvora.ini")
        self.newline = b"\r\n" if self.wine else b"\n"  # of a settings file the program made
        self.runtime = tempfile.mkdtemp(prefix="selvora-xdg-")
        os.chmod(self.runtime, 0o700)
        self.sink = os.path.join(self.runtime, "clock-sink.txt")
        # Wine takes its locale and time zone from LC_ALL, LANG and TZ.
        # No session bus unless the case gives one (a bus of its own): the
        # program's tray icon never reaches the desktop the tests run on.
        self.env = dict(x.env, TZ="UTC", LC_ALL=lang, LANG=lang, XDG_RUNTIME_DIR=self.runtime,
                        SELVORA_SERVERS=servers, SELVORA_CLOCK_SINK=x.native_path(self.sink),
                        QT_QPA_PLATFORM="xcb", DBUS_SESSION_BUS_ADDRESS="disabled:")
        for k in ("QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "QT_SCALE_FACTOR",
                  "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        # How the user namespace the program runs in maps the user: root,
        # or (where the case's desktop runs as an ordinary user, as sway
        # does) that same user.
        self.user_map = ["--map-root-user"]

    def start(self, argv=None, via=(), **kw):
        # Always inside a user namespace of its own, where the kernel refuses
        # to set the clock whatever the program holds: the sink is not the
        # only guard. unshare runs the program in its own process (and so
        # does wine), so the id returned is the program's. Under Wine `via`
        # is a Windows program (and its arguments) that starts the program,
        # named as Windows names it: the id is then that program's.
        if self.wine:
            if argv is not None or self.enter:
                raise Skip("a command line of its own is not run under Wine")
            if via:
                return self.procs.start(self.x.command([*via, self.x.native_path(self.exe)]),
                                        env=self.env, **kw)
            return self.procs.start(self.x.command([self.exe]), env=self.env, **kw)
        # argv may begin with more of unshare's options (--mount ...).
        return self.procs.start(
            [*self.enter, "unshare", "--user", *self.user_map, *(argv or [self.exe])],
            env=self.env, **kw)

    def start_in(self, holder):
        """Starts the program in the user and network namespaces of the
        process holder (Linux): a network the case shapes as it runs."""
        return self.procs.start(["nsenter", "-t", str(holder), "-U", "-n",
                                 "--preserve-credentials", self.exe], env=self.env)

    def end_session(self, proc):
        """Ends the user's session around a running program, which must then
        end without a word: SIGTERM on Linux (as the session manager sends);
        under Wine the Windows way, WM_QUERYENDSESSION and WM_ENDSESSION to
        every program of the prefix (wineboot --end-session)."""
        if not self.wine:
            proc.terminate()
            return
        ender = self.procs.start([*self.x.wine.namespace, "wineboot", "--end-session"],
                                 env=self.x.env)

        def ended():
            if proc.poll() is not None:
                return True
            if self.message_boxes(proc.pid):
                raise Failure("at the end of the session the program showed a message box, "
                              "which holds the end of the session up")
            return False

        poll(ended, 30, 0.1, "the program to end with the session")
        with contextlib.suppress(subprocess.TimeoutExpired):
            ender.wait(timeout=10)

    def cleanup(self):
        if self.profile:
            with contextlib.suppress(OSError):
                os.chmod(self.ini, 0o644)
            shutil.rmtree(self.profile, ignore_errors=True)
        if self.own_folder:
            with contextlib.suppress(OSError):
                os.chmod(self.folder, 0o755)
            shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    # Windows of one process
    def main_window(self, pid):
        for w in self.x.visible("Selvora", pid):
            g = self.x.geometry(w)
            if (g and g[2:] == MAIN_SIZE and self.x.window_type(w) == "NORMAL" and
                    not self.x.override_redirect(w)):
                return w
        return None

    def message_boxes(self, pid=None):
        """The visible message boxes of a process (of any process: None)."""
        if self.wine:
            boxes = []
            for w in self.x.visible("Selvora", pid):
                g = self.x.geometry(w)
                if g and g[2:] != MAIN_SIZE and not self.x.override_redirect(w):
                    boxes.append(w)
            return boxes
        return [w for w in self.x.visible("Selvora", pid) if self.x.window_type(w) == "DIALOG"]

    @property
    def message_font(self):
        """The label renderer's font arguments for the text of a message box:
        the font the system gives message boxes, on white in Qt's Windows
        style."""
        return ("QMessageBox", "0", "white") if self.wine else ("QMessageBox", "0")

    def menus(self, pid):
        """Open popup menus: override-redirect windows that belong to another
        window of the process (under Wine: named after the program)."""
        if self.wine:
            return [w for w in self.x.visible("Selvora", pid) if self.x.override_redirect(w)]
        return [w for w in self.x.visible(None, pid)
                if self.x.override_redirect(w) and self.x.transient_for(w)]

    def tray_icons(self, pid):
        """The icon windows of the process docked in the tray host; under
        Wine those of every program of the prefix."""
        if self.wine:
            return self.x.docked_icons("explorer.exe")
        icons = []
        for w in self.x.search("--pid", str(pid)):
            g = self.x.geometry(w)
            if g and g[2] <= 48 and g[3] <= 48 and not self.x.transient_for(w):
                icons.append(w)
        return icons

    def tray_icon(self, pid):
        """The process's icon window docked in the tray host."""
        icons = self.tray_icons(pid)
        return icons[0] if icons else None

    def open_tray_menu(self, pid, button=3):
        """Clicks the process's tray icon once it is docked and stays where it
        is (the tray host lays its icons out as they come); returns the menu.
        Under Wine a click on the icon within about a second of the main
        window showing is now and then lost (seen in 3 of 20 tries, never
        later): one more click then."""
        seen = [None]

        def still():
            icon = self.tray_icon(pid)
            place = (icon, self.x.geometry(icon)) if icon else None
            settled = place is not None and place == seen[0]
            seen[0] = place
            return icon if settled else None

        icon = poll(still, 10, 0.2, "the tray icon")
        self.x.click(icon, 10, 10, button=button)
        if self.wine:
            with contextlib.suppress(Failure):
                return poll(lambda: self.menus(pid), 1.5, what="the tray menu")[0]
            self.x.click(icon, 10, 10, button=button)
        return poll(lambda: self.menus(pid), 5, what="the tray menu")[0]

    def has_own_icon(self, pid, others):
        """Whether the process has a tray icon, `others` instances with an
        icon each running beside it."""
        if self.wine:
            return len(self.tray_icons(pid)) > others
        return bool(self.tray_icons(pid))

    def came_forward(self, window, other):
        """Whether the window came in front of the other one and has the
        focus. Wine 8 raises a window a program brings forward but never asks
        the window manager for the focus while another X client has it."""
        if self.wine:
            order = self.x.stacking()
            return window in order and other in order and order.index(window) > order.index(other)
        return self.x.xdotool("getactivewindow").strip() == str(window)

    def splash(self, pid):
        found = self.x.visible("Splash", pid)
        return found[0] if found else None

    def wait_main(self, proc, timeout=20):
        def probe():
            if proc.poll() is not None:
                raise Failure("the program ended (code %s) before its window showed" %
                              proc.returncode)
            return self.main_window(proc.pid)
        return poll(probe, timeout, what="the main window")

    def wait_exit(self, proc, timeout=15):
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %d s" % timeout)

    # The settings file
    def saved_position(self):
        """(left, top) in the settings file, which must hold nothing else."""
        with open(self.ini, "rb") as f:
            saved = f.read()
        n = re.escape(self.newline)
        m = re.fullmatch(rb"\[Position\]%stop=(-?\d+)%sleft=(-?\d+)%s" % (n, n, n), saved)
        check(m is not None, "settings file %r" % saved)
        return int(m[2]), int(m[1])

    # The window's position, as the program has it
    def frame_offset(self):
        """How far right and below its position a window's client area lies
        under Wine (see WineSession.frame_offset)."""
        return self.x.wine.frame_offset

    def position(self, window):
        """The window's position as the program has it (and saves it): the
        corner of its frame."""
        if not self.wine:
            return self.x.frame_position(window)
        (x, y), (dx, dy) = self.x.geometry(window)[:2], self.frame_offset()
        return (x - dx, y - dy)

    def move(self, window, target):
        """Moves the window to a position as the program has it. (xdotool
        places openbox's frame of a Qt window on Linux, the client area of a
        Wine window.)"""
        to = target
        if self.wine:
            dx, dy = self.frame_offset()
            to = (target[0] + dx, target[1] + dy)
        self.x.xdotool("windowmove", str(window), str(to[0]), str(to[1]))
        poll(lambda: self.position(window) == target, 5, what="the window to move")
        return target

    def opens_at(self, window, saved):
        """Where a window whose saved position is `saved` opens, as the
        program then has it. openbox keeps its frame on the screen: under
        Wine, where the program's frame is not openbox's, a window at the
        left or top edge comes in by openbox's border."""
        if not self.wine:
            return saved
        dx, dy = self.frame_offset()
        left, _, top, _ = self.x.frame_extents(window)
        return (max(saved[0] + dx, left) - dx, max(saved[1] + dy, top) - dy)

    # The clock sink
    def sink_lines(self):
        try:
            with open(self.sink) as f:
                return [SinkLine(line) for line in f.read().splitlines() if line.strip()]
        except FileNotFoundError:
            return []

    def wait_sink(self, count, timeout=15):
        return poll(lambda: len(self.sink_lines()) >= count and self.sink_lines(), timeout,
                    what="%d line(s) in the clock sink" % count)


class SinkLine:
    """`<local value set> <real UTC at that instant>Z`; TZ=UTC makes local UTC."""

    def __init__(self, text):
        self.text = text
        local, real = text.split()
        check(real.endswith("Z"), "sink line without Z: %r" % text)
        self.local = parse_sink_time(local)
        self.real = parse_sink_time(real[:-1])

    @property
    def offset(self):
        """Value set minus real UTC, in seconds."""
        return (self.local - self.real).total_seconds()


def parse_sink_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f")
