"""The Debian package, from build to a user's desktop.

Builds selvora_<version>_<arch>.deb from the build folder with cpack, checks
its metadata and contents, runs lintian, desktop-file-validate and
appstreamcli on it, installs it with dpkg into a throw-away root (its
post-installation step gives that copy cap_sys_time+p; the copy is never
run), removes and purges it there, and runs the program of an extracted copy
without the capability as an ordinary user (uid 1000, in a user namespace of
its own) under Xvfb with trayer, against a loopback SNTP server and with a
clock sink: it starts, synchronises, keeps its window's position in
~/.config/Selvora/Selvora.ini across "Fechar e sair" and a start through the
desktop entry's Exec line; the autostart entry's Exec line starts it too.

Nothing is installed into the machine's own root, and nothing here may set
the clock: the program runs with the sink, without any capability, inside a
user namespace where the kernel refuses to set the clock anyway.

Usage: test_package.py --cpack CPACK --build-dir BUILD --source-dir SOURCE
Python 3 standard library only; run with /usr/bin/python3. Exit code 77 when
a tool is missing.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from common import SKIP, Failure, Skip, check, log, poll  # noqa: E402

APP_ID = "com.quorvane.Selvora"
USER = 1000  # the ordinary user the program runs as
BTN_FECHAR = (327, 72)  # centre of "Fechar e sair", client coordinates
MAIN_SIZE = (398, 177)
MOVED_TO = (212, 157)

# The package's files, and nothing else (folders aside).
EXPECTED_FILES = {
    "usr/bin/selvora",
    "usr/share/applications/%s.desktop" % APP_ID,
    "etc/xdg/autostart/%s.desktop" % APP_ID,
    "usr/share/metainfo/%s.metainfo.xml" % APP_ID,
    "usr/share/man/man1/selvora.1.gz",
    "usr/share/doc/selvora/changelog.gz",
    "usr/share/doc/selvora/copyright",
} | {"usr/share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, APP_ID)
     for n in (16, 32, 48, 64, 128, 256)}


def run(argv, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    return subprocess.run(argv, text=True, timeout=kw.pop("timeout", 300), **kw)


# ---------------------------------------------------------------------------
# The package itself


def build_package(cpack, build_dir, out):
    result = run([cpack, "-G", "DEB", "-B", out, "--config",
                  os.path.join(build_dir, "CPackConfig.cmake")])
    check(result.returncode == 0, "cpack failed:\n" + result.stdout[-3000:])
    debs = [n for n in os.listdir(out) if n.endswith(".deb")]
    check(len(debs) == 1, "cpack made %s" % debs)
    return os.path.join(out, debs[0])


def check_metadata(deb, source_dir):
    with open(os.path.join(source_dir, "resources", "version", "version.json")) as f:
        version = json.load(f)["fixed"]["file_version"]
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(os.path.basename(deb) == "selvora_%s_%s.deb" % (version, arch),
          "package file named %s" % os.path.basename(deb))
    fields = {}
    for key in ("Package", "Version", "Architecture", "Maintainer", "Section", "Depends",
                "Description"):
        fields[key] = run(["dpkg-deb", "-f", deb, key]).stdout.strip()
    check(fields["Package"] == "selvora" and fields["Version"] == version and
          fields["Architecture"] == arch, "control fields %s" % fields)
    check(re.fullmatch(r".+ <[^ @]+@[^ >]+>", fields["Maintainer"]), "maintainer %r" %
          fields["Maintainer"])
    check(fields["Section"] == "utils", "section %r" % fields["Section"])
    depends = [d.strip().split()[0] for d in fields["Depends"].split(",")]
    # dpkg-shlibdeps found the libraries; setcap is there for the post-installation step.
    for needed in ("libc6", "libcap2", "libqt6widgets6", "libqt6network6", "libcap2-bin"):
        check(needed in depends, "%s missing from Depends: %s" % (needed, fields["Depends"]))
    check("Em português" in fields["Description"], "no Portuguese description")
    return fields


def check_contents(deb):
    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files = {}
    for line in listing:
        parts = line.split()
        mode, owner, name = parts[0], parts[1], parts[-1]
        check(owner == "root/root", "%s owned by %s" % (name, owner))
        if not mode.startswith("d"):
            files[name[2:] if name.startswith("./") else name] = mode
    check(set(files) == EXPECTED_FILES, "files: extra %s, missing %s" % (
        sorted(set(files) - EXPECTED_FILES), sorted(EXPECTED_FILES - set(files))))
    check(files["usr/bin/selvora"] == "-rwxr-xr-x", "program mode %s" % files["usr/bin/selvora"])
    control = run(["dpkg-deb", "-I", deb]).stdout
    for script in ("postinst", "postrm", "conffiles", "md5sums"):
        check(re.search(r"\b%s\b" % script, control), "no %s in the control part" % script)


def lintian(deb):
    result = run(["lintian", "--tag-display-limit", "0", "--display-info", deb], timeout=600)
    tags = []
    for line in result.stdout.splitlines():
        m = re.match(r"([EWIPX]): selvora(?: \w+)?: (\S+)(.*)", line)
        if m:
            tags.append((m.group(1), m.group(2), m.group(3).strip()))
    # No error and no warning; information tags are reported only.
    bad = [t for t in tags if t[0] in "EW"]
    check(result.returncode in (0, 1) and not bad, "lintian:\n" + result.stdout)
    return tags


def validate(tree):
    desktop = [os.path.join(tree, "usr/share/applications/%s.desktop" % APP_ID),
               os.path.join(tree, "etc/xdg/autostart/%s.desktop" % APP_ID)]
    result = run(["desktop-file-validate", *desktop])
    check(result.returncode == 0 and not re.search(r"(error|warning):", result.stdout),
          "desktop-file-validate:\n" + result.stdout)
    metainfo = os.path.join(tree, "usr/share/metainfo/%s.metainfo.xml" % APP_ID)
    result = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
    check(result.returncode == 0, "appstreamcli validate:\n" + result.stdout)
    # The metadata, the desktop entry and the icon fit together in the tree.
    result = run(["appstreamcli", "validate-tree", "--no-net", tree])
    check(result.returncode == 0, "appstreamcli validate-tree:\n" + result.stdout)


def exec_line(path):
    """The Exec line of a desktop entry as an argument list (no field codes)."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("Exec="):
                argv = [a for a in shlex.split(line[5:].strip()) if not re.fullmatch("%.", a)]
                check(argv, "empty Exec line in %s" % path)
                return argv
    raise Failure("no Exec line in %s" % path)


# ---------------------------------------------------------------------------
# Installing and removing in a throw-away root


def dpkg_round_trip(deb, root):
    """dpkg install, remove and purge with the maintainer scripts run outside a
    chroot, pointed at the throw-away root by DPKG_ROOT."""
    for sub in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    for name in ("status", "available"):
        open(os.path.join(root, "var/lib/dpkg", name), "w").close()
    base = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
            "--log=" + os.path.join(root, "dpkg.log")]
    installed = os.path.join(root, "usr/bin/selvora")

    result = run(base + ["--install", deb])
    check(result.returncode == 0, "dpkg --install:\n" + result.stdout)
    caps = run(["getcap", installed]).stdout
    capable = "cap_sys_time=p" in caps
    if not capable:
        check("could not give" in result.stdout, "no capability and no message: %r %r" %
              (caps, result.stdout))
    before = files_below(root)

    result = run(base + ["--remove", "selvora"])
    check(result.returncode == 0, "dpkg --remove:\n" + result.stdout)
    left = files_below(root)
    check(left == {"etc/xdg/autostart/%s.desktop" % APP_ID},
          "left after removal (only the autostart conffile may stay): %s" % sorted(left))
    result = run(base + ["--purge", "selvora"])
    check(result.returncode == 0, "dpkg --purge:\n" + result.stdout)
    check(files_below(root) == set(), "left after purge: %s" % sorted(files_below(root)))
    return caps.replace(root + "/", "").strip(), len(before)


def postinst_without_capabilities(deb, folder):
    """The post-installation step where setcap fails, as on a file system
    without file capabilities: a clear message, and the installation goes on."""
    control = os.path.join(folder, "control")
    fake = os.path.join(folder, "fake-bin")
    os.makedirs(fake)
    run(["dpkg-deb", "-e", deb, control])
    with open(os.path.join(fake, "setcap"), "w") as f:
        f.write("#!/bin/sh\necho 'Failed to set capabilities on file' >&2\nexit 1\n")
    os.chmod(os.path.join(fake, "setcap"), 0o755)
    result = run(["/bin/sh", os.path.join(control, "postinst"), "configure"],
                 env={"PATH": fake + ":/usr/bin:/bin", "DPKG_ROOT": os.path.join(folder, "none")})
    check(result.returncode == 0 and "could not give" in result.stdout and
          "capabilities" in result.stdout, "postinst without capabilities:\n" + result.stdout)


def files_below(root):
    """Files of the tree outside dpkg's own database and log."""
    found = set()
    for folder, _, names in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == "var/lib/dpkg" or rel.startswith("var/lib/dpkg/"):
            continue
        for name in names:
            path = os.path.normpath(os.path.join(rel, name))
            if path != "dpkg.log":
                found.add(path)
    return found


# ---------------------------------------------------------------------------
# The installed program on a desktop


class Responder:
    """A loopback SNTP server: a good answer to every request."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.heard = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                request, client = self.sock.recvfrom(2048)
            except OSError:
                return
            self.heard += 1
            if len(request) != 48:
                continue
            now = time.time() + 2208988800
            stamp = struct.pack("!II", int(now), int((now % 1) * 2**32))
            self.sock.sendto(bytes([0x1C, 2, 0, 0]) + bytes(20) + request[40:48] + stamp + stamp,
                             client)


class Desktop:
    """Xvfb with trayer; processes ended by their own ids."""

    def __init__(self):
        self.procs = []
        read_fd, write_fd = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                    "-nolisten", "tcp"], pass_fds=(write_fd,))
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                check(chunk, "Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()
        self.env = {"PATH": "/usr/bin:/bin", "DISPLAY": self.display}
        self.start(["trayer", "--edge", "bottom", "--align", "right", "--width", "10",
                    "--height", "32", "--SetDockType", "true", "--transparent", "false"])
        poll(lambda: self.xdotool("search", "--class", "trayer"), 10, what="trayer")

    def start(self, argv, env=None, **kw):
        proc = subprocess.Popen(argv, env=env or getattr(self, "env", None),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        self.procs.append(proc)
        return proc

    def xdotool(self, *args):
        return run(["xdotool", *args], env=self.env, stderr=subprocess.DEVNULL,
                   timeout=10).stdout.split()

    def geometry(self, window):
        out = run(["xwininfo", "-id", window], env=self.env, timeout=10).stdout
        values = dict(line.strip().split(": ", 1) for line in out.splitlines()
                      if ": " in line)
        keys = ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")
        return tuple(int(values[k]) for k in keys) if all(k in values for k in keys) else None

    def main_window(self, proc):
        def probe():
            check(proc.poll() is None, "the program ended (code %s) before its window showed"
                  % proc.returncode)
            for w in self.xdotool("search", "--onlyvisible", "--pid", str(proc.pid),
                                  "--name", "^Selvora$"):
                g = self.geometry(w)
                if g and g[2:] == MAIN_SIZE:
                    return w, g
            return None
        return poll(probe, 30, what="the main window")

    def tray_icon(self, pid):
        """The process's small visible window: its icon docked in trayer."""
        found = []
        for w in self.xdotool("search", "--onlyvisible", "--pid", str(pid)):
            g = self.geometry(w)
            if g and 1 < g[2] <= 48 and 1 < g[3] <= 48:
                found.append(w)
        return found

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def user_folder(path):
    os.makedirs(path, exist_ok=True)
    os.chown(path, USER, USER)
    os.chmod(path, 0o700)
    return path


def as_user(argv):
    """argv run as the ordinary user, in a user namespace of its own: no
    capability anywhere, and no right to set the clock whatever happens."""
    return ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups",
            "unshare", "--user", "--map-user=%d" % USER, "--map-group=%d" % USER, *argv]


def wait_exit(proc, what):
    try:
        code = proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after %s" % what)
    check(code == 0, "exit code %s after %s" % (code, what))


def check_ordinary(pid):
    """The process runs as the user, with no capability at all."""
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    uids = status["Uid"].split()
    check(uids == [str(USER)] * 4, "user ids %s" % uids)
    for key in ("CapPrm", "CapEff"):
        check(int(status[key], 16) == 0, "%s %s" % (key, status[key]))


def check_sink_line(line):
    """`<local value set> <real UTC then>Z`: with TZ=UTC and a server that
    tells this machine's time, the two agree."""
    def parse(text):
        return time.mktime(time.strptime(text.split(".")[0], "%Y-%m-%dT%H:%M:%S")) + \
            float("0." + text.split(".")[1])
    try:
        local, real = line.split()
        offset = parse(local) - parse(real.rstrip("Z"))
    except (ValueError, IndexError):
        raise Failure("sink line %r" % line)
    check(abs(offset) < 1.0, "the value set is %.3f s off: %r" % (offset, line))


def desktop_run(tree, folder):
    responder = Responder()
    home = user_folder(os.path.join(folder, "home"))
    runtime = user_folder(os.path.join(folder, "runtime"))
    sink = os.path.join(runtime, "clock-sink.txt")
    settings = os.path.join(home, ".config", "Selvora", "Selvora.ini")
    errors = open(os.path.join(folder, "selvora.stderr"), "wb")
    desktop = Desktop()
    try:
        env = dict(desktop.env, HOME=home, XDG_RUNTIME_DIR=runtime, LANG="C.UTF-8", TZ="UTC",
                   PATH=os.path.join(tree, "usr/bin") + ":/usr/bin:/bin",
                   QT_QPA_PLATFORM="xcb", ASAN_OPTIONS="detect_leaks=0",
                   SELVORA_SERVERS=responder.address + "," + responder.address,
                   SELVORA_CLOCK_SINK=sink)
        program = os.path.join(tree, "usr/bin/selvora")

        # First start: it synchronises, docks in the tray, and keeps the
        # position where it is moved on "Fechar e sair".
        proc = desktop.start(as_user([program]), env=env, stderr=errors)
        window, _ = desktop.main_window(proc)
        check_ordinary(proc.pid)
        poll(lambda: os.path.exists(sink) and open(sink).read().strip(), 20,
             what="a line in the clock sink")
        check(responder.heard >= 1, "the loopback server heard nothing")
        check_sink_line(open(sink).read().splitlines()[0])
        poll(lambda: desktop.tray_icon(proc.pid), 10, what="the tray icon")
        desktop.xdotool("windowmove", window, str(MOVED_TO[0]), str(MOVED_TO[1]))
        poll(lambda: desktop.geometry(window)[:2] == MOVED_TO, 5, what="the window to move")
        desktop.xdotool("mousemove", "--window", window, *map(str, BTN_FECHAR))
        desktop.xdotool("click", "1")
        wait_exit(proc, '"Fechar e sair"')
        with open(settings, "rb") as f:
            saved = f.read()
        check(saved == b"[Position]\ntop=%d\nleft=%d\n" % (MOVED_TO[1], MOVED_TO[0]),
              "settings file %r" % saved)
        check(not os.path.exists(os.path.join(tree, "usr/bin/Selvora.ini")),
              "a settings file beside the installed program")
        check(os.stat(settings).st_uid == USER, "the settings file is not the user's")

        # The menu's entry starts it again, where it was left; so does the
        # autostart entry at login. Each start synchronises first.
        for entry, what in (("usr/share/applications", "the menu entry"),
                            ("etc/xdg/autostart", "the autostart entry")):
            argv = exec_line(os.path.join(tree, entry, "%s.desktop" % APP_ID))
            lines = len(open(sink).read().splitlines())
            proc = desktop.start(as_user(argv), env=env, stderr=errors)
            _, geometry = desktop.main_window(proc)
            check(geometry[:2] == MOVED_TO, "started by %s at %s, left at %s" %
                  (what, geometry[:2], MOVED_TO))
            poll(lambda: len(open(sink).read().splitlines()) > lines, 20,
                 what="the synchronisation of the program started by %s" % what)
            proc.send_signal(signal.SIGTERM)
            wait_exit(proc, "SIGTERM")
        return "synchronised (%d sink lines), position %s kept in %s" % (
            len(open(sink).read().splitlines()), MOVED_TO, os.path.relpath(settings, home))
    except Failure as e:
        with open(os.path.join(folder, "selvora.stderr"), "rb") as f:
            output = f.read().decode(errors="replace")[-3000:]
        raise Failure("%s\nthe program's error output:\n%s" % (e, output))
    finally:
        desktop.stop()
        responder.sock.close()
        errors.close()


# ---------------------------------------------------------------------------


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args(argv)

    if os.geteuid() != 0:
        raise Skip("needs root (dpkg into a throw-away root, setcap, running as another user)")
    for tool in ("dpkg-deb", "dpkg-shlibdeps", "lintian", "desktop-file-validate",
                 "appstreamcli", "setcap", "getcap", "setpriv", "unshare", "Xvfb", "trayer",
                 "xdotool", "xwininfo", "file"):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed" % tool)

    folder = tempfile.mkdtemp(prefix="package-", dir=args.build_dir)
    os.chmod(folder, 0o755)
    instance_folder = "/tmp/selvora-%d" % USER
    had_instance_folder = os.path.lexists(instance_folder)
    try:
        deb = build_package(args.cpack, args.build_dir, os.path.join(folder, "out"))
        fields = check_metadata(deb, args.source_dir)
        check_contents(deb)
        log("package %s, %d bytes, Depends: %s" % (os.path.basename(deb), os.path.getsize(deb),
                                                    fields["Depends"]))
        tags = lintian(deb)
        log("lintian: %s" % (", ".join("%s %s" % t[:2] for t in tags) or "nothing to say"))

        tree = os.path.join(folder, "tree")
        result = run(["dpkg-deb", "-x", deb, tree])
        check(result.returncode == 0, "dpkg-deb -x:\n" + result.stdout)
        validate(tree)
        log("desktop-file-validate and appstreamcli: clean")

        caps, count = dpkg_round_trip(deb, os.path.join(folder, "root"))
        log("dpkg into a throw-away root: %d files, %s; removed and purged cleanly" %
            (count, caps or "no capability (the file system holds none)"))
        postinst_without_capabilities(deb, folder)

        log(desktop_run(tree, folder))
        log("PASS")
        return 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if not had_instance_folder:
            shutil.rmtree(instance_folder, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Skip as e:
        log("SKIP", e)
        sys.exit(SKIP)
    except Failure as e:
        log("FAIL", e)
        sys.exit(1)
