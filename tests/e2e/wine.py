"""Windows programs under Wine for the end-to-end suites.

Every X session gets a Wine prefix of its own with its own wineserver: Wine's
explorer, which docks the programs' tray icons in the X tray, talks to the
display of the first program started in its prefix, so two sessions (two
displays) cannot share a prefix. The prefixes are copies of one prepared once
per build folder (wineboot takes about 12 s, a copy well under a second: the
700 MB of system DLLs are hard links, the rest is copied).

Every Wine process, the wineserver included, runs inside a user namespace of
its own (unshare --user --map-root-user), where the kernel refuses to set the
clock: Wine's SetLocalTime would set this machine's clock otherwise.

A session without network (network=False) runs every Wine process in one
user and network namespace, the wineserver's, with no interface up: Wine
makes the sockets of all its processes in the wineserver, so the server must
be inside too. X still reaches them through the display's socket file.

Python 3 standard library only."""

import contextlib
import fcntl
import glob
import os
import shutil
import subprocess
import tempfile

from common import Failure, Skip, log, poll, require_tools

NAMESPACE = ("unshare", "--user", "--map-root-user")
# Quiet, no offer to install Mono or Gecko, and no menu entries for a
# program's shortcuts in the home folder of the machine's own user
# (winemenubuilder writes them outside the prefix).
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}
# Debian's Wine does not look for its own fonts (fonts-wine) by itself: a
# Windows program asking for Tahoma would get a serif face. Linked into the
# prefix's Windows\Fonts, they are there as on Windows.
WINE_FONTS = "/usr/share/wine/fonts"
# What the prefix's copies share with the prepared prefix by hard links: the
# system DLLs, which no program writes to.
SHARED = ("drive_c/windows/system32", "drive_c/windows/winsxs")


def windows_path(path):
    """The path as a Windows program names it: drive Z: is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(env, prefix):
    """The environment for Wine processes of this prefix. (Wine hands no QT_*
    variable to a Windows program; WINEQT_<name> gives it QT_<name>.)"""
    return dict(env, WINEPREFIX=prefix, **WINE_ENV)


def _wine_version():
    return subprocess.run(["wine", "--version"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True).stdout.decode().strip()


def _quiet_run(argv, env, timeout):
    """Runs a Wine command with no inherited descriptor: Wine's background
    processes keep whatever they inherit open (CTest's output pipe above all)."""
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout).returncode


def prepared_prefix(build_dir):
    """The prefix every session copies, made on first use (under a lock:
    suites run at once) and again when Wine changes."""
    require_tools("wine", "wineserver", "wineboot", "unshare")
    root = os.path.join(os.path.abspath(build_dir), "e2e-wine")
    os.makedirs(root, exist_ok=True)
    path = os.path.join(root, "prefix")
    marker = os.path.join(root, "prefix.ready")
    version = _wine_version()
    with open(os.path.join(root, "prefix.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with contextlib.suppress(FileNotFoundError):
            with open(marker) as f:
                if f.read() == version:
                    return path
        with contextlib.suppress(FileNotFoundError):
            os.remove(marker)
        shutil.rmtree(path, ignore_errors=True)
        log("making the Wine prefix", path)
        env = wine_env(os.environ, path)
        env.pop("DISPLAY", None)  # made without windows
        # The server goes when wineboot is done: nothing of it lingers.
        code = _quiet_run([*NAMESPACE, "sh", "-c", "wineboot --init && wineserver --wait"],
                          env, 300)
        if code != 0 or not os.path.exists(os.path.join(path, "system.reg")):
            raise Skip("wineboot cannot make a Wine prefix here (code %s)" % code)
        fonts = os.path.join(path, "drive_c", "windows", "Fonts")
        os.makedirs(fonts, exist_ok=True)
        for font in glob.glob(os.path.join(WINE_FONTS, "*.ttf")):
            target = os.path.join(fonts, os.path.basename(font))
            if not os.path.exists(target):
                os.symlink(font, target)
        with open(marker, "w") as f:
            f.write(version)
    return path


def _copy_prefix(source, target):
    shared = tuple(os.path.join(source, s) + os.sep for s in SHARED)

    def copy(src, dst):
        if src.startswith(shared):
            os.link(src, dst)
        else:
            shutil.copy2(src, dst)

    shutil.copytree(source, target, symlinks=True, copy_function=copy)


def _namespace(pid, kind):
    return os.readlink("/proc/%d/ns/%s" % (pid, kind))


class WineSession:
    """A copy of the prepared prefix with a wineserver of its own, for one X
    session (env: that session's environment, DISPLAY set); without network,
    every Wine process of the session in a network namespace with no
    interface up."""

    def __init__(self, procs, build_dir, env, network=True):
        template = prepared_prefix(build_dir)
        self.folder = tempfile.mkdtemp(prefix="session-", dir=os.path.dirname(template))
        self.prefix = os.path.join(self.folder, "prefix")
        _copy_prefix(template, self.prefix)
        self.env = wine_env(env, self.prefix)
        # The server stays as long as the session: programs start faster, and
        # ending it (by its id) ends every Wine process of the session.
        if network:
            self.namespace = NAMESPACE
            self.server = procs.start([*NAMESPACE, "wineserver", "--foreground", "--persistent"],
                                      env=self.env)
        else:
            require_tools("nsenter")
            self.server = procs.start(
                [*NAMESPACE, "--net", "wineserver", "--foreground", "--persistent"], env=self.env)
            # unshare makes the namespaces, then becomes the server: joined
            # only once they are there.
            poll(lambda: self.server.poll() is not None or
                 _namespace(self.server.pid, "net") != _namespace(os.getpid(), "net"),
                 10, 0.01, "the wineserver's network namespace")
            if self.server.poll() is not None:
                raise Failure("the wineserver without network did not start")
            self.namespace = ("nsenter", "--target", str(self.server.pid), "--user", "--net",
                              "--preserve-credentials")
        self.network = network
        # Wine's services and explorer up before the first case times anything.
        code = _quiet_run([*self.namespace, "wineboot"], self.env, 120)
        if code != 0:
            raise Failure("wineboot in the session's prefix failed with %d" % code)
        self.frame_offset = None

    def measure_frame(self, renderer):
        """frame_offset: how far right and below a window's position (the
        corner of its Windows frame, which is what a program saves) Wine puts
        its client area, as Qt has it in a window of the label renderer."""
        folder = tempfile.mkdtemp(prefix="selvora-frame-")
        try:
            out = os.path.join(folder, "frame.txt")
            _quiet_run(self.command([renderer, "--frame", windows_path(out)]), self.env, 60)
            with open(out) as f:
                self.frame_offset = tuple(int(v) for v in f.read().split())
        except (OSError, ValueError, subprocess.SubprocessError) as e:
            raise Failure("the label renderer cannot tell the window frame under Wine: %s" % e)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def command(self, argv):
        """The command line that runs a Windows program (argv[0], a Unix
        path) in this session."""
        return [*self.namespace, "wine", *argv]

    def roaming_app_data(self):
        """The user's %APPDATA% in the prefix, as a Unix path: where a
        Windows program keeps its settings file."""
        users = os.path.join(self.prefix, "drive_c", "users")
        found = [u for u in os.listdir(users)
                 if u != "Public" and os.path.isdir(os.path.join(users, u, "AppData", "Roaming"))]
        if len(found) != 1:
            raise Failure("the prefix has %d users with a profile: %s" % (len(found), found))
        return os.path.join(users, found[0], "AppData", "Roaming")

    def close(self):
        """Ends every Wine process of the session and removes its prefix."""
        with contextlib.suppress(Exception):
            _quiet_run([*self.namespace, "wineserver", "--kill"], self.env, 30)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.server.wait(timeout=10)
        if self.server.poll() is None:
            self.server.kill()
            self.server.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
