"""End-to-end harness: the real Selvora binary on a private X server.

Everything a case needs: a private Xvfb with openbox and a tray host
(trayer), the program started from its own copy in a temporary folder with a
clock sink and loopback servers, window lookup and clicks through xdotool,
screenshots into the artefacts folder, and a scriptable SNTP server. Every
process the harness starts is ended by its own id when the case ends, also on
failure.

Python 3 standard library only; run with /usr/bin/python3.
"""

import contextlib
import datetime
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE

MAIN_SIZE = (398, 177)  # client size of the main window
BTN_AJUSTAR = (271 + 56, 8 + 12)  # centre of "Ajustar agora", client coordinates
BTN_FECHAR = (271 + 56, 60 + 12)  # centre of "Fechar e sair"
STATUS_AT = (24, 104)  # lblStatus, client coordinates

PARADO = "O que estou fazendo: Parado"
SEM_INTERNET = "O que estou fazendo: Sem internet"


class Skip(Exception):
    """The case cannot run here (a tool or a kernel feature is missing)."""


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def poll(fn, timeout, interval=0.05, what="condition"):
    """Calls fn until it returns a true value; returns it, or fails after timeout."""
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def require_tools(*names):
    for name in names:
        if shutil.which(name) is None:
            raise Skip("%s is not installed" % name)


# ---------------------------------------------------------------------------
# Processes


class Processes:
    """Every process a case starts; stop_all() ends each by its own id."""

    def __init__(self):
        self.started = []

    def start(self, argv, env=None, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, env=env, **kw)
        self.started.append(proc)
        return proc

    def stop_all(self):
        for proc in reversed(self.started):
            if proc.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    proc.send_signal(signal.SIGTERM)
        end = time.monotonic() + 3
        for proc in reversed(self.started):
            try:
                proc.wait(timeout=max(0.05, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    proc.kill()
                proc.wait()
        self.started.clear()


# ---------------------------------------------------------------------------
# The X session


class XSession:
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

    def screenshot(self, name, window=None):
        path = os.path.join(self.artifacts, name)
        self.run(["import", "-window", str(window) if window else "root", path])
        return path

    def colours(self, window):
        """How many colours the window's picture on the screen has."""
        shot = self.run(["import", "-window", str(window), "png:-"])
        out = subprocess.run(["convert", "png:-", "-format", "%k", "info:"], input=shot,
                             stdout=subprocess.PIPE).stdout
        return int(out or b"0")

    def wait_painted(self, window, min_colours=8, timeout=5):
        """Waits until the window shows a picture, not just its background."""
        return poll(lambda: self.colours(window) >= min_colours, timeout, 0.05,
                    "window %d to be painted" % window)

    def region_rgb(self, window, x, y, w, h):
        """Raw RGB bytes of a client-area rectangle of a window."""
        shot = self.run(["import", "-window", str(window), "png:-"])
        return subprocess.run(
            ["convert", "png:-", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8",
             "rgb:-"], input=shot, stdout=subprocess.PIPE, check=True).stdout


# ---------------------------------------------------------------------------
# The program


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


class StatusReader:
    """Tells which status text lblStatus shows, by comparing its pixels with
    reference renderings of the candidate texts made by the label renderer on
    the same X server, with the same font and style as the main window."""

    def __init__(self, x, renderer, texts=(PARADO, SEM_INTERNET)):
        self.x = x
        self.refs = {}
        folder = tempfile.mkdtemp(prefix="selvora-ref-")
        try:
            for i, text in enumerate(texts):
                path = os.path.join(folder, "%d.png" % i)
                subprocess.run([renderer, path, text], env=dict(x.env, LC_ALL="pt_BR.UTF-8"),
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=30)
                w, h = png_size(path)
                rgb = subprocess.run(["convert", path, "-depth", "8", "rgb:-"],
                                     stdout=subprocess.PIPE, check=True).stdout
                self.refs[text] = (w, h, rgb)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        # A longer text starts with the same pixels as a shorter one: compare
        # over the widest reference, the rest of the row being background.
        self.width = max(w for w, _, _ in self.refs.values())
        self.height = max(h for _, h, _ in self.refs.values())

    def read(self, window):
        shot = self.x.region_rgb(window, STATUS_AT[0], STATUS_AT[1], self.width, self.height)
        for text, (w, h, rgb) in self.refs.items():
            if self._matches(shot, rgb, w, h):
                return text
        return None

    def _matches(self, shot, rgb, w, h):
        stride = self.width * 3
        if len(shot) != stride * self.height:
            return False
        background = shot[0:3]  # top-left pixel: the window colour
        for row in range(self.height):
            line = shot[row * stride:(row + 1) * stride]
            if row < h:
                if line[:w * 3] != rgb[row * w * 3:(row + 1) * w * 3]:
                    return False
                rest = line[w * 3:]
            else:
                rest = line
            if rest != background * (len(rest) // 3):
                return False
        return True

    def wait_for(self, window, timeout=5):
        seen = [None]

        def probe():
            seen[0] = self.read(window)
            return seen[0]

        with contextlib.suppress(Failure):
            poll(probe, timeout, 0.1, "a known status text")
        return seen[0]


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


# ---------------------------------------------------------------------------
# A scriptable loopback SNTP server

NTP_DELTA = 2208988800  # seconds from 1900-01-01 to 1970-01-01


def ntp_timestamp(unix_seconds):
    """(seconds mod 2^32, fraction) of a Unix time; wraps into the next era."""
    whole = int(unix_seconds // 1)
    frac = int((unix_seconds - whole) * 2**32)
    return ((whole + NTP_DELTA) % 2**32, min(frac, 2**32 - 1))


def ntp_bytes(unix_seconds):
    return struct.pack(">II", *ntp_timestamp(unix_seconds))


def reply_packet(request, server_time, li=0, stratum=2, originate=None, refid=b"LOCL",
                 version=3, received=None):
    """A server-mode reply to a 48-byte request, sent when the server's clock
    reads server_time; `received` is its clock when the request came in."""
    stamp = ntp_bytes(server_time)
    receive = ntp_bytes(received if received is not None else server_time)
    header = struct.pack(">BBbb", (li << 6) | (version << 3) | 4, stratum, 6, -20)
    return (header + struct.pack(">II", 0, 0x10) + refid + stamp +
            (originate if originate is not None else request[40:48]) + receive + stamp)


class SntpServer:
    """UDP on 127.0.0.1, a random free port. Its clock runs `offset` seconds
    ahead of the real one. `behaviour(server, request, client)` answers each
    request (the default answers genuinely); `server.requests` keeps every
    request, `server.replies` every genuine reply it sent."""

    def __init__(self, offset=0.0, behaviour=None):
        self.offset = offset
        self.behaviour = behaviour or (lambda srv, req, client: srv.send_genuine(req, client))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        # A second socket: replies "from another port".
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.1", 0))
        self.requests = []
        self.received_at = None
        self.replies = []
        self.errors = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def now(self):
        return time.time() + self.offset

    def genuine(self, request):
        """The true answer to the request last received."""
        return reply_packet(request, self.now(), received=self.received_at)

    def send_genuine(self, request, client):
        packet = self.genuine(request)
        self.replies.append(packet)
        self.sock.sendto(packet, client)

    def _run(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                data, client = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                break
            self.received_at = self.now()
            self.requests.append(data)
            try:
                self.behaviour(self, data, client)
            except Exception as e:  # noqa: BLE001 - reported by the case
                self.errors.append(repr(e))

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()
        self.other.close()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Chrony:
    """chronyd as a loopback server that never touches the clock (-x, inside a
    user namespace)."""

    def __init__(self, procs, folder):
        if not os.path.exists("/usr/sbin/chronyd"):
            raise Skip("chronyd is not installed")
        self.port = free_udp_port()
        conf = os.path.join(folder, "chrony.conf")
        with open(conf, "w") as f:
            f.write("port %d\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                    "cmdport 0\nbindcmdaddress /\npidfile %s\ndriftfile %s\n" %
                    (self.port, os.path.join(folder, "chronyd.pid"),
                     os.path.join(folder, "chrony.drift")))
        self.proc = procs.start(["unshare", "--user", "--map-root-user", "/usr/sbin/chronyd",
                                 "-x", "-d", "-u", "root", "-f", conf])
        poll(self._answers, 10, 0.1, "chronyd to answer")

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def _answers(self):
        if self.proc.poll() is not None:
            raise Skip("chronyd does not run here (code %s)" % self.proc.returncode)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.3)
            request = bytes([0x1B]) + bytes(39) + ntp_bytes(time.time())
            s.sendto(request, ("127.0.0.1", self.port))
            try:
                reply, _ = s.recvfrom(512)
            except socket.timeout:
                return False
            return len(reply) == 48 and reply[24:32] == request[40:48]


# ---------------------------------------------------------------------------
# Running cases


def artifacts_dir(build_dir, suite):
    path = os.path.join(build_dir, "artifacts", "e2e", suite)
    os.makedirs(path, exist_ok=True)
    return path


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


def report(results):
    """Prints one line per case; returns the exit code of the whole run."""
    failed = skipped = 0
    for case, error, detail, seconds in results:
        name = getattr(case, "name", None) or case[0]
        if error is None:
            log("PASS %-28s %5.1f s  %s" % (name, seconds, detail or ""))
        elif isinstance(error, Skip):
            skipped += 1
            log("SKIP %-28s %s" % (name, error))
        else:
            failed += 1
            log("FAIL %-28s %5.1f s  %s" % (name, seconds, error))
    if failed:
        return 1
    if skipped == len(results):
        return SKIP
    return 0


def parse_args(argv):
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the Selvora executable")
    parser.add_argument("--renderer", required=True, help="the label renderer")
    parser.add_argument("--build-dir", required=True, help="artefacts go below it")
    parser.add_argument("--jobs", type=int, default=3, help="cases run at once")
    parser.add_argument("--only", action="append", help="run only the named case(s)")
    args = parser.parse_args(argv)
    if not os.path.exists(args.binary):
        raise Failure("%s does not exist: build the Selvora target" % args.binary)
    return args


@contextlib.contextmanager
def session(artifacts, tray=True):
    """A private X server with openbox (and trayer); everything the block
    starts through the yielded Processes ends with it."""
    procs = Processes()
    try:
        x = XSession(procs, artifacts)
        x.start_wm()
        if tray:
            x.start_tray()
        yield procs, x
    finally:
        procs.stop_all()


def main(body):
    """Entry point of a suite script: body(args) returns an exit code; a Skip
    raised anywhere gives CTest's skip code."""
    try:
        sys.exit(body(sys.argv[1:]))
    except Skip as e:
        log("SKIP", e)
        sys.exit(SKIP)
