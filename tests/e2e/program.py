"""The program under test: one copy of the Selvora executable in a folder of
its own, started inside a user namespace with the clock sink and the
loopback servers; its windows, its tray icon and the clock settings it
recorded."""

import contextlib
import datetime
import os
import shutil
import subprocess
import tempfile

from common import Failure, check, poll

MAIN_SIZE = (398, 177)  # client size of the main window
BTN_AJUSTAR = (271 + 56, 8 + 12)  # centre of "Ajustar agora", client coordinates
BTN_FECHAR = (271 + 56, 60 + 12)  # centre of "Fechar e sair"


class Program:
    """One copy of the executable in its own folder, started as often as a
    case needs; every run shares the folder, the sink and the runtime folder."""

    def __init__(self, x, procs, binary, servers, folder=None, lang="pt_BR.UTF-8"):
        self.x = x
        self.procs = procs
        self.own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="selvora-e2e-")
        self.exe = os.path.join(self.folder, "Selvora")
        if not os.path.exists(self.exe):
            shutil.copy2(binary, self.exe)
        self.ini = os.path.join(self.folder, "Selvora.ini")
        self.runtime = tempfile.mkdtemp(prefix="selvora-xdg-")
        os.chmod(self.runtime, 0o700)
        self.sink = os.path.join(self.runtime, "clock-sink.txt")
        self.env = dict(x.env, TZ="UTC", LC_ALL=lang, LANG=lang, XDG_RUNTIME_DIR=self.runtime,
                        SELVORA_SERVERS=servers, SELVORA_CLOCK_SINK=self.sink,
                        QT_QPA_PLATFORM="xcb")
        for k in ("QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "QT_SCALE_FACTOR"):
            self.env.pop(k, None)

    def start(self, argv=None):
        # Always inside a user namespace of its own, where the kernel refuses
        # to set the clock whatever the program holds: the sink is not the
        # only guard. unshare runs the program in its own process, so the id
        # returned is the program's.
        return self.procs.start(["unshare", "--user", "--map-root-user", *(argv or [self.exe])],
                                env=self.env)

    def cleanup(self):
        if self.own_folder:
            with contextlib.suppress(OSError):
                os.chmod(self.folder, 0o755)
            shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    # Windows of one process
    def main_window(self, pid):
        for w in self.x.visible("Selvora", pid):
            g = self.x.geometry(w)
            if g and g[2:] == MAIN_SIZE and self.x.window_type(w) == "NORMAL":
                return w
        return None

    def message_boxes(self, pid=None):
        """The visible message boxes of a process (of any process: None)."""
        return [w for w in self.x.visible("Selvora", pid) if self.x.window_type(w) == "DIALOG"]

    def menus(self, pid):
        """Open popup menus: override-redirect windows that belong to another
        window of the process."""
        return [w for w in self.x.visible(None, pid)
                if self.x.override_redirect(w) and self.x.transient_for(w)]

    def tray_icon(self, pid):
        """The process's icon window docked in the tray host."""
        for w in self.x.search("--pid", str(pid)):
            g = self.x.geometry(w)
            if g and g[2] <= 48 and g[3] <= 48 and not self.x.transient_for(w):
                return w
        return None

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
