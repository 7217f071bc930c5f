"""The X session a case runs in: a private Xvfb with openbox and a tray host
(trayer), windows found and clicked through xdotool, and the cases run
several at a time, each thread on a session of its own. Under Wine (--wine)
every session has a Wine prefix of its own (wine.py), and the build's
programs run in it."""

import contextlib
import os
import subprocess
import threading
import time

import common
from common import Failure, Processes, Skip, poll, require_tools
from screen import Pictures


class XSession(Pictures):
    """A private Xvfb with openbox and trayer."""

    def __init__(self, procs, artifacts, width=1024, height=768):
        require_tools("Xvfb", "xdotool", "import", "convert", "xprop", "xwininfo")
        self.procs = procs
        self.artifacts = artifacts
        os.makedirs(artifacts, exist_ok=True)
        read_fd, write_fd = os.pipe()
        self.xvfb = procs.start(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp"],
            pass_fds=(write_fd,))
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise Failure("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("XAUTHORITY", None)
        self.wm = None
        self.tray = None
        self.wine = None  # the session's WineSession, under Wine

    def start_wine(self, build_dir, network=True):
        """Gives the session a Wine prefix of its own; the build's programs
        then run under Wine (without network: see wine.py)."""
        from wine import WineSession
        self.wine = WineSession(self.procs, build_dir, self.env, network)
        self.env = self.wine.env
        self.wine.measure_frame(common.LABEL_RENDERER)

    def close(self):
        if self.wine is not None:
            self.wine.close()
            self.wine = None

    def command(self, argv):
        """The command line that runs a program of the build (argv[0])."""
        return self.wine.command(argv) if self.wine else list(argv)

    def native_path(self, path):
        """A path as the build's programs name it."""
        if self.wine:
            from wine import windows_path
            return windows_path(path)
        return path

    def start_wm(self):
        require_tools("openbox")
        for attempt in range(3):
            with open(os.path.join(self.artifacts, "openbox.log"), "ab") as errors:
                self.wm = self.procs.start(["openbox", "--sm-disable"], env=self.env,
                                           stderr=errors)

            def ready():
                if self.wm.poll() is not None:
                    return "died"
                return b"_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(
                    ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])

            if poll(ready, 10, what="openbox") is True:
                return
        raise Failure("openbox does not start (see openbox.log)")

    def start_tray(self):
        require_tools("trayer")
        self.tray = self.procs.start(
            ["trayer", "--edge", "bottom", "--align", "right", "--width", "10", "--height", "32",
             "--SetDockType", "true", "--transparent", "false"], env=self.env)
        poll(lambda: self.search("--class", "trayer"), 10, what="trayer")

    def docked_icons(self, window_class):
        """The icon windows of this window class docked in the tray host."""
        if self.tray is None:
            return []
        panel = [w for w in self.search("--class", "trayer")
                 if self.xdotool("getwindowname", str(w)).strip() == "panel"]
        area = self.geometry(panel[0]) if panel else None
        if not area:
            return []
        icons = []
        for w in self.search("--onlyvisible", "--class", "^%s$" % window_class):
            g = self.geometry(w)
            if (g and g[2] <= 48 and g[3] <= 48 and area[0] <= g[0] and
                    g[0] + g[2] <= area[0] + area[2] and area[1] <= g[1] and
                    g[1] + g[3] <= area[1] + area[3]):
                icons.append(w)
        return icons

    def run(self, argv, check_rc=False, timeout=10):
        result = subprocess.run(argv, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=timeout)
        if check_rc and result.returncode != 0:
            raise Failure("%s failed with %d" % (argv, result.returncode))
        return result.stdout

    def xdotool(self, *args):
        return self.run(["xdotool", *args]).decode()

    def search(self, *args):
        return [int(w) for w in self.xdotool("search", *args).split()]

    def visible(self, name=None, pid=None):
        """Ids of the visible windows with this exact name (and process)."""
        args = ["--all", "--onlyvisible"]
        if pid is not None:
            args += ["--pid", str(pid)]
        if name is not None:
            args += ["--name", "^%s$" % name]
        else:
            args += ["--name", ""]
        return self.search(*args)

    def geometry(self, window):
        """Client position on the screen and client size: (x, y, w, h)."""
        out = self.run(["xwininfo", "-id", str(window)]).decode()
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        try:
            return tuple(int(values[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y",
                                                  "Width", "Height"))
        except (KeyError, ValueError):
            return None

    def window_type(self, window):
        """The last word of _NET_WM_WINDOW_TYPE: NORMAL, DIALOG, POPUP_MENU..."""
        out = self.run(["xprop", "-id", str(window), "_NET_WM_WINDOW_TYPE"]).decode()
        if "=" not in out:
            return None
        return out.split("=", 1)[1].split(",")[0].strip().replace("_NET_WM_WINDOW_TYPE_", "")

    def override_redirect(self, window):
        return b"Override Redirect State: yes" in self.run(["xwininfo", "-id", str(window)])

    def transient_for(self, window):
        return b"window id #" in self.run(["xprop", "-id", str(window), "WM_TRANSIENT_FOR"])

    def frame_extents(self, window):
        """(left, right, top, bottom) of the window manager's frame."""
        out = self.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"]).decode()
        if "=" not in out:
            return (0, 0, 0, 0)
        return tuple(int(v) for v in out.split("=", 1)[1].split(","))

    def frame_position(self, window):
        """The window's position as the program sees it: its frame's top-left."""
        x, y, _, _ = self.geometry(window)
        left, _, top, _ = self.frame_extents(window)
        return (x - left, y - top)

    def stacking(self):
        """The managed windows, bottom to top."""
        out = self.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"]).decode()
        if "#" not in out:
            return []
        return [int(w, 16) for w in out.split("#", 1)[1].split(",")]

    def click(self, window, x, y, button=1):
        self.xdotool("mousemove", "--window", str(window), str(x), str(y))
        self.xdotool("click", str(button))

    def click_close_button(self, window):
        """Clicks the close button at the right end of openbox's title bar."""
        x, y, w, _ = self.geometry(window)
        left, right, top, _ = self.frame_extents(window)
        self.xdotool("mousemove", str(x - left + w + left + right - 11), str(y - top + top // 2))
        self.xdotool("click", "1")

    def activate(self, window):
        self.xdotool("windowactivate", "--sync", str(window))

    def key(self, window, *keys):
        """Brings the window forward and types the keys into it."""
        with contextlib.suppress(Exception):
            self.activate(window)
        self.xdotool("key", *keys)


@contextlib.contextmanager
def session(artifacts, tray=True, network=True):
    """A private X server with openbox (and trayer); everything the block
    starts through the yielded Processes ends with it. Under Wine without
    network, the session's Wine processes have none (wine.py)."""
    procs = Processes()
    x = None
    try:
        x = XSession(procs, artifacts)
        x.start_wm()
        if tray:
            x.start_tray()
        if common.WINE:
            x.start_wine(common.WINE, network)
        yield procs, x
    finally:
        if x is not None:
            x.close()
        procs.stop_all()


def run_cases(cases, worker, jobs, artifacts, tray=True):
    """Runs worker(case, x, procs) for every case, `jobs` at a time; each
    thread has an X session of its own, so that windows of parallel cases
    never overlap, and every case its own Processes, ended after it.
    Returns [(case, error or None, detail, seconds)]."""
    results = [None] * len(cases)
    lock = threading.Lock()
    next_index = [0]

    def take():
        with lock:
            i = next_index[0]
            next_index[0] += 1
        return i if i < len(cases) else None

    def loop():
        try:
            with session(artifacts, tray) as (_, x):
                while (i := take()) is not None:
                    start = time.monotonic()
                    procs = Processes()
                    try:
                        detail, error = worker(cases[i], x, procs), None
                    except Skip as e:
                        detail, error = None, e
                    except Exception as e:  # noqa: BLE001 - every failure is reported
                        import traceback
                        traceback.print_exc()
                        detail, error = None, e
                    finally:
                        procs.stop_all()
                    results[i] = (cases[i], error, detail, time.monotonic() - start)
        except Exception as e:  # the session itself failed: so do its cases
            while (i := take()) is not None:
                results[i] = (cases[i], e, None, 0.0)
            raise

    errors = []

    def guarded():
        try:
            loop()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=guarded) for _ in range(max(1, min(jobs, len(cases))))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for e in errors:
        if isinstance(e, Skip):
            raise e
    return [r for r in results if r is not None]
