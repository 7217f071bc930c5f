"""The Debian package, from build to a user's desktop.

Builds selvora_<version>_<arch>.deb as tools/build-deb.sh makes it (release
flags, no test seams) into a folder of its own, checks its metadata and
contents (the program and its clock helper, neither with any `SELVORA_`
text; the helper linking no Qt, GTK or GLib), runs lintian,
desktop-file-validate and appstreamcli on it, installs it with dpkg into a
throw-away root (its post-installation step gives the helper alone
cap_sys_time+p; nothing there is run), removes and purges it there.

Then it runs the shipped pair as shipped: an extracted copy, the helper given
the capability as the post-installation step gives it, started as user 1000
inside nested user namespaces (where the kernel refuses to set the clock)
with a network and mount namespace of their own: loopback only, /etc/hosts
naming the built-in servers' hosts as 127.0.0.1, the tests' SNTP server on
port 123, under Xvfb with trayer. The window holds no capability, docks in
the tray, reaches the server through its helper and shows the kernel's
refusal ("Sem permissão"); it keeps its position in
~/.config/Selvora/Selvora.ini across "Fechar e sair" and a start through
the desktop entry's Exec line; the autostart entry's Exec line starts it too.

Nothing is installed into the machine's own root, and nothing here may set
the clock: the helper with the capability runs only inside a user namespace.

Usage: test_package.py --build-dir BUILD --source-dir SOURCE --sntp-server SERVER
                       --renderer LABEL_RENDERER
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
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import common  # noqa: E402
from common import SKIP, Failure, Processes, Skip, check, log, poll  # noqa: E402
from screen import PARADO, SEM_INTERNET, SEM_PERMISSAO, StatusReader  # noqa: E402
from servers import SntpServer  # noqa: E402
from xsession import XSession  # noqa: E402

APP_ID = "com.quorvane.Selvora"
USER = 1000  # the ordinary user the program runs as
BTN_FECHAR = (327, 72)  # centre of "Fechar e sair", client coordinates
MAIN_SIZE = (398, 177)
MOVED_TO = (212, 157)

# The package's files, and nothing else (folders aside).
HELPER = "usr/libexec/selvora/selvora-ajuste"
BUILT_IN_HOSTS = ("pool.ntp.br", "time.nist.gov")
GUI_LIBRARIES = ("libQt", "libgtk", "libgdk", "libglib", "libgio", "libgobject")
EXPECTED_FILES = {
    "usr/bin/selvora",
    HELPER,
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


def build_package(source_dir, out):
    """The package as tools/build-deb.sh makes it (without its apt step)."""
    result = run(["bash", os.path.join(source_dir, "tools", "build-deb.sh"), "--no-install", out],
                 timeout=1800)
    check(result.returncode == 0, "tools/build-deb.sh failed:\n" + result.stdout[-3000:])
    debs = [n for n in os.listdir(out) if n.endswith(".deb")]
    check(len(debs) == 1, "build-deb.sh made %s" % debs)
    return os.path.join(out, debs[0])


def check_metadata(deb, source_dir):
    with open(os.path.join(source_dir, "resources", "version", "version.json")) as f:
        version = json.load(f)["fixed"]["file_version"]
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(os.path.basename(deb) == "selvora_%s_%s.deb" % (version, arch),
          "package file named %s" % os.path.basename(deb))
    fields = {}
    for key in ("Package", "Version", "Architecture", "Maintainer", "Section", "Depends",
                "Recommends", "Description"):
        fields[key] = run(["dpkg-deb", "-f", deb, key]).stdout.strip()
    check(fields["Package"] == "selvora" and fields["Version"] == version and
          fields["Architecture"] == arch, "control fields %s" % fields)
    check(re.fullmatch(r".+ <[^ @]+@[^ >]+>", fields["Maintainer"]), "maintainer %r" %
          fields["Maintainer"])
    check(fields["Section"] == "utils", "section %r" % fields["Section"])
    depends = [d.strip().split()[0] for d in fields["Depends"].split(",")]
    # dpkg-shlibdeps found the libraries; setcap is there for the post-installation step.
    for needed in ("libc6", "libcap2", "libqt6widgets6", "libqt6network6", "libqt6dbus6",
                   "libcap2-bin"):
        check(needed in depends, "%s missing from Depends: %s" % (needed, fields["Depends"]))
    # Wayland natively where the platform plugin is there; XWayland otherwise.
    check(fields["Recommends"] == "qt6-wayland", "Recommends: %r" % fields["Recommends"])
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
    for program in ("usr/bin/selvora", HELPER):
        check(files[program] == "-rwxr-xr-x", "%s mode %s" % (program, files[program]))
    control = run(["dpkg-deb", "-I", deb]).stdout
    for script in ("postinst", "postrm", "conffiles", "md5sums"):
        check(re.search(r"\b%s\b" % script, control), "no %s in the control part" % script)


def check_binaries(tree):
    """What ships has no test seam, and the helper links no GUI library."""
    for program in ("usr/bin/selvora", HELPER):
        with open(os.path.join(tree, program), "rb") as f:
            data = f.read()
        for encoding in ("ascii", "utf-16-le"):
            check("SELVORA_".encode(encoding) not in data,
                  "%s holds a SELVORA_ text (%s)" % (program, encoding))
    linked = run(["ldd", os.path.join(tree, HELPER)]).stdout
    gui = [line.strip() for line in linked.splitlines() if any(n in line for n in GUI_LIBRARIES)]
    check(not gui, "the clock helper links %s" % gui)
    return len(linked.splitlines())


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
    result = run(base + ["--install", deb])
    check(result.returncode == 0, "dpkg --install:\n" + result.stdout)
    caps = run(["getcap", "-r", root]).stdout.replace(root + "/", "").strip()
    if caps:
        check(caps.split() == [HELPER, "cap_sys_time=p"],
              "capabilities in the installed tree: %r (only the helper's expected)" % caps)
    else:
        check("could not give" in result.stdout, "no capability and no message: %r" %
              result.stdout)
    before = files_below(root)

    result = run(base + ["--remove", "selvora"])
    check(result.returncode == 0, "dpkg --remove:\n" + result.stdout)
    left = files_below(root)
    check(left == {"etc/xdg/autostart/%s.desktop" % APP_ID},
          "left after removal (only the autostart conffile may stay): %s" % sorted(left))
    result = run(base + ["--purge", "selvora"])
    check(result.returncode == 0, "dpkg --purge:\n" + result.stdout)
    check(files_below(root) == set(), "left after purge: %s" % sorted(files_below(root)))
    return caps, len(before)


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


def as_user(argv):
    """argv run as user 1000 one user namespace further in: no capability
    but what a file gives, and no right to set the clock whatever happens."""
    return ["unshare", "--user", "--map-user=%d" % USER, "--map-group=%d" % USER, *argv]


def user_folder(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def capabilities(pid):
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    return {key: int(status[key], 16) for key in ("CapPrm", "CapEff", "CapAmb")}


def wait_exit(proc, what):
    try:
        code = proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after %s" % what)
    check(code == 0, "exit code %s after %s" % (code, what))


def main_window(x, proc):
    def probe():
        check(proc.poll() is None, "the program ended (code %s) before its window showed"
              % proc.returncode)
        for w in x.visible("Selvora", proc.pid):
            g = x.geometry(w)
            if g and g[2:] == MAIN_SIZE:
                return w, g
        return None
    return poll(probe, 30, what="the main window")


def desktop_run(tree, folder, sntp_server, renderer):
    """Inside user, network and mount namespaces of its own (see
    shipped_pair): the built-in hosts on loopback, the server on port 123,
    the window run as user 1000 on a private X server."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost %s\n" % " ".join(BUILT_IN_HOSTS))
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    common.LABEL_RENDERER = renderer
    server = SntpServer(executable=sntp_server, port=123)
    procs = Processes()
    errors = open(os.path.join(folder, "selvora.stderr"), "wb")
    home = user_folder(os.path.join(folder, "home"))
    settings = os.path.join(home, ".config", "Selvora", "Selvora.ini")
    try:
        x = XSession(procs, os.path.join(folder, "artifacts"))
        x.start_tray()
        status = StatusReader(x, renderer, (PARADO, SEM_INTERNET, SEM_PERMISSAO))
        env = dict(x.env, HOME=home, XDG_RUNTIME_DIR=user_folder(os.path.join(folder, "runtime")),
                   LANG="pt_BR.UTF-8", LC_ALL="pt_BR.UTF-8", TZ="UTC",
                   PATH=os.path.join(tree, "usr/bin") + ":/usr/bin:/bin", QT_QPA_PLATFORM="xcb")
        for k in ("QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "QT_SCALE_FACTOR"):
            env.pop(k, None)
        program = os.path.join(tree, "usr/bin/selvora")

        # First start: it holds nothing, docks in the tray, asks the built-in
        # server through its helper, is refused by the kernel, and keeps the
        # position where it is moved on "Fechar e sair".
        proc = procs.start(as_user([program]), env=env, stderr=errors)
        window, _ = main_window(x, proc)
        caps = capabilities(proc.pid)
        check(not any(caps.values()), "the window holds capabilities: %s" % caps)
        shown = poll(lambda: status.read(window) == SEM_PERMISSAO and SEM_PERMISSAO, 20, 0.1,
                     what='"Sem permissão" (now %r)' % status.read(window))
        check(len(server.requests) >= 1, "the server on port 123 heard nothing")
        poll(lambda: x.docked_icons("Selvora"), 10, what="the tray icon")
        x.xdotool("windowmove", str(window), str(MOVED_TO[0]), str(MOVED_TO[1]))
        poll(lambda: x.geometry(window)[:2] == MOVED_TO, 5, what="the window to move")
        x.click(window, *BTN_FECHAR)
        wait_exit(proc, '"Fechar e sair"')
        with open(settings, "rb") as f:
            saved = f.read()
        check(saved == b"[Position]\ntop=%d\nleft=%d\n" % (MOVED_TO[1], MOVED_TO[0]),
              "settings file %r" % saved)
        check(not os.path.exists(os.path.join(tree, "usr/bin/Selvora.ini")),
              "a settings file beside the installed program")

        # The menu's entry starts it again, where it was left; so does the
        # autostart entry at login. Each start synchronises first.
        for entry, what in (("usr/share/applications", "the menu entry"),
                            ("etc/xdg/autostart", "the autostart entry")):
            argv = exec_line(os.path.join(tree, entry, "%s.desktop" % APP_ID))
            heard = len(server.requests)
            proc = procs.start(as_user(argv), env=env, stderr=errors)
            _, geometry = main_window(x, proc)
            check(geometry[:2] == MOVED_TO, "started by %s at %s, left at %s" %
                  (what, geometry[:2], MOVED_TO))
            poll(lambda: len(server.requests) > heard, 20,
                 what="the synchronisation of the program started by %s" % what)
            proc.send_signal(signal.SIGTERM)
            wait_exit(proc, "SIGTERM")
        print(json.dumps("%s shown, %d requests on port 123, position %s kept in %s" % (
            shown, len(server.requests), MOVED_TO, os.path.relpath(settings, home))))
    except Failure as e:
        errors.flush()
        with open(os.path.join(folder, "selvora.stderr"), "rb") as f:
            output = f.read().decode(errors="replace")[-3000:]
        raise Failure("%s\nthe program's error output:\n%s" % (e, output))
    finally:
        procs.stop_all()
        server.close()
        errors.close()


def shipped_pair(tree, folder, sntp_server, renderer):
    """The extracted pair, the helper with the capability as the package
    gives it, run inside a user namespace (never in the machine's own: as
    root there, the helper would set this machine's clock)."""
    helper = os.path.join(tree, HELPER)
    if run(["setcap", "cap_sys_time+p", helper]).returncode != 0:
        raise Skip("this file system cannot hold file capabilities")
    # The tree's files belong to the user the namespaces map the program's
    # user to: take away the write access an installed /usr/bin denies.
    os.chmod(os.path.join(tree, "usr/bin"), 0o555)
    result = run(["unshare", "--user", "--map-root-user", "--net", "--mount", sys.executable,
                  os.path.abspath(__file__), "--desktop", tree, folder, sntp_server, renderer],
                 stderr=subprocess.PIPE, timeout=240)
    if result.returncode != 0:
        raise Failure("the namespaced run failed with %d:\n%s" %
                      (result.returncode, result.stderr[-4000:]))
    return json.loads(result.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--sntp-server", required=True)
    parser.add_argument("--renderer", required=True)
    args = parser.parse_args(argv)

    if os.geteuid() != 0:
        raise Skip("needs root (dpkg into a throw-away root, setcap, user namespaces)")
    for tool in ("dpkg-deb", "dpkg-shlibdeps", "dpkg-buildflags", "cpack", "lintian",
                 "desktop-file-validate", "appstreamcli", "setcap", "getcap", "unshare", "ip",
                 "ldd", "Xvfb", "trayer", "xdotool", "xwininfo", "import", "convert", "file"):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed" % tool)

    folder = tempfile.mkdtemp(prefix="package-", dir=args.build_dir)
    os.chmod(folder, 0o755)
    try:
        started = time.monotonic()
        deb = build_package(args.source_dir, os.path.join(folder, "deb-build"))
        fields = check_metadata(deb, args.source_dir)
        check_contents(deb)
        log("package %s built in %.0f s, %d bytes, Depends: %s" % (
            os.path.basename(deb), time.monotonic() - started, os.path.getsize(deb),
            fields["Depends"]))
        tags = lintian(deb)
        log("lintian: %s" % (", ".join("%s %s" % t[:2] for t in tags) or "nothing to say"))

        tree = os.path.join(folder, "tree")
        result = run(["dpkg-deb", "-x", deb, tree])
        check(result.returncode == 0, "dpkg-deb -x:\n" + result.stdout)
        libraries = check_binaries(tree)
        log("no SELVORA_ text in the program or its helper; the helper links %d libraries, "
            "none of Qt, GTK or GLib" % libraries)
        validate(tree)
        log("desktop-file-validate and appstreamcli: clean")

        caps, count = dpkg_round_trip(deb, os.path.join(folder, "root"))
        log("dpkg into a throw-away root: %d files, %s; removed and purged cleanly" %
            (count, caps or "no capability (the file system holds none)"))
        postinst_without_capabilities(deb, folder)

        log(shipped_pair(tree, folder, args.sntp_server, args.renderer))
        log("PASS")
        return 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def desktop_main(tree, folder, sntp_server, renderer):
    try:
        desktop_run(tree, folder, sntp_server, renderer)
        return 0
    except Skip as e:
        print("SKIP", e, file=sys.stderr)
        return SKIP
    except Failure as e:
        print("FAIL", e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--desktop":
        sys.exit(desktop_main(*sys.argv[2:]))
    try:
        sys.exit(main(sys.argv[1:]))
    except Skip as e:
        log("SKIP", e)
        sys.exit(SKIP)
    except Failure as e:
        log("FAIL", e)
        sys.exit(1)
