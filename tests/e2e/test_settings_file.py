"""The real program with damaged, odd or unwritable settings files, and killed
while it writes one.

Every case starts the program on a prepared "Selvora.ini", checks where the
window opens, moves the window, presses "Fechar e sair" and then checks the
file: either it holds the new position with every other byte kept, or (when it
cannot be written) the program shows its error, stays, and the file is as it
was. A folder the program may not write to is an installed program's: the
file beside it stays as it was and the new one goes to the user's
configuration. Under Windows the file lives in the user's profile
(%APPDATA%\\Selvora) wherever the program is; one an earlier version left
beside the program is read while the profile has none."""

import collections
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Skip, artifacts_dir, check, main, parse_args, poll, report  # noqa: E402
from program import BTN_FECHAR, Program  # noqa: E402
from servers import SntpServer  # noqa: E402
from xsession import run_cases  # noqa: E402

MiB = 1024 * 1024

Case = collections.namedtuple("Case", "name content opens_at expect setup")


def replaced(top_old, left_old):
    """New content: the old one with the two values replaced where they stand."""
    def expect(old, top, left):
        new = old.replace(b"top=%d" % top_old, b"top=%d" % top, 1)
        return new.replace(b"left=%d" % left_old, b"left=%d" % left, 1)
    return expect


def literal(template):
    def expect(old, top, left):
        return template.replace(b"{T}", b"%d" % top).replace(b"{L}", b"%d" % left)
    return expect


def appended_section(old, top, left):
    """Returns a regex: the old bytes, then a new section at the end."""
    return re.compile(re.escape(old) + rb"(\r\n|\n)?\[Position\](\r\n|\n)top=%d(\r\n|\n)"
                      rb"left=%d(\r\n|\n)\Z" % (top, left), re.S)


def garbage():
    rng = random.Random(7)
    data = bytes(rng.getrandbits(8) for _ in range(64 * 1024))
    check(b"[position]" not in data.lower(), "the garbage holds a section header")
    return data


def huge(size, top, left):
    line = b"; " + b"0123456789abcdef" * 6 + b"\n"
    body = line * (size // len(line))
    return (b"[Other]\nkey=value\n" + body + b"[Position]\ntop=%d\nleft=%d\n" % (top, left))


def long_lines():
    return (b"; " + b"x" * MiB + b"\n[Other]\nlong=" + b"y" * (200 * 1024) +
            b"\n[Position]\ntop=77\nleft=88\n[Tail]\n; " + b"z" * (300 * 1024) + b"\n")


READ_ONLY = "refused"

CASES = [
    Case("binary-garbage", garbage, (0, 0), appended_section, None),
    Case("huge-8-MiB", lambda: huge(8 * MiB, 120, 140), (140, 120), replaced(120, 140), None),
    Case("huge-over-16-MiB", lambda: huge(17 * MiB, 120, 140), (0, 0), READ_ONLY, None),
    Case("very-long-lines", long_lines, (88, 77), replaced(77, 88), None),
    Case("no-final-newline", lambda: b"[Position]\ntop=50\nleft=60", (60, 50),
         literal(b"[Position]\ntop={T}\nleft={L}"), None),
    Case("no-final-newline-key-missing", lambda: b"[Other]\na=1\n[Position]\ntop=50", (0, 50),
         re.compile(rb"\[Other\]\na=1\n\[Position\]\ntop=(?P<T>\d+)\nleft=(?P<L>\d+)\n?\Z"),
         None),
    Case("crlf", lambda: b"; settings\r\n[Position]\r\ntop=70\r\nleft=80\r\n[Other]\r\nx=1\r\n",
         (80, 70), literal(b"; settings\r\n[Position]\r\ntop={T}\r\nleft={L}\r\n[Other]\r\nx=1\r\n"),
         None),
    Case("crlf-keys-missing", lambda: b"[Position]\r\nfoo=bar\r\n\r\n[Other]\r\nx=1\r\n", (0, 0),
         literal(b"[Position]\r\nfoo=bar\r\ntop={T}\r\nleft={L}\r\n\r\n[Other]\r\nx=1\r\n"), None),
    Case("lf-keys-missing", lambda: b"[Position]\nfoo=bar\n\n[Other]\nx=1\n", (0, 0),
         literal(b"[Position]\nfoo=bar\ntop={T}\nleft={L}\n\n[Other]\nx=1\n"), None),
    Case("mixed-line-ends", lambda: b"[Other]\r\nx=1\n[Position]\ntop=33\r\nleft=44\n", (44, 33),
         replaced(33, 44), None),
    Case("duplicate-sections-and-keys",
         lambda: (b"[position]\ntop=90\nTOP=91\nleft=95\n[Other]\ny=2\n"
                  b"[POSITION]\ntop=999\nleft=999\n"), (95, 90),
         literal(b"[position]\ntop={T}\nTOP=91\nleft={L}\n[Other]\ny=2\n"
                 b"[POSITION]\ntop=999\nleft=999\n"), None),
    Case("read-only-file", lambda: b"[Position]\ntop=30\nleft=40\n", (40, 30), READ_ONLY,
         "file"),
    # A folder the user may not write to is an installed program's: the file
    # there is left alone, the settings live in the user's configuration.
    Case("read-only-folder", lambda: b"[Position]\ntop=30\nleft=40\n", (0, 0),
         literal(b"[Position]\ntop={T}\nleft={L}\n"), "folder"),
    Case("full-disk", lambda: b"; full\n[Position]\ntop=30\nleft=40\n", (40, 30), READ_ONLY,
         "tmpfs"),
    # Windows: the file an earlier version kept beside the program is read
    # while the profile has none, and left as it was.
    Case("beside-the-program", lambda: b"[Position]\r\ntop=30\r\nleft=40\r\n", (40, 30),
         literal(b"[Position]\r\ntop={T}\r\nleft={L}\r\n"), "beside"),
] + [Case("killed-while-writing-%d" % i, None, None, "kill", "kill") for i in (1, 2, 3)]

KILL_ROUNDS = 8  # per killed-while-writing case
KILL_WINDOW = 0.030  # seconds after the click within which the kill falls


def leftovers(*folders):
    return [n for folder in folders if os.path.isdir(folder) for n in os.listdir(folder)
            if n not in ("Selvora", "Selvora.exe", "selvora-ajuste", "Selvora.ini", "filler")]


class Suite:
    def __init__(self, args):
        self.args = args
        self.artifacts = artifacts_dir(args.build_dir, "settings-file")
        self.server = SntpServer()
        self.servers = self.server.address + "," + self.server.address

    def move(self, program, window, rng):
        return program.move(window, (rng.randrange(100, 600), rng.randrange(100, 400)))

    def run_case(self, c, x, procs):
        if c.setup == "kill":
            return self.killed_while_writing(c, x, procs)
        if c.setup == "tmpfs":
            return self.full_disk(c, x, procs)
        rng = random.Random(c.name)
        content = c.content()
        program = Program(x, procs, self.args.binary, self.servers)
        if c.setup == "folder" and program.wine:
            program.cleanup()
            raise Skip("on Windows the settings file lives in the user's profile")
        if c.setup == "beside" and not program.wine:
            program.cleanup()
            raise Skip("on Linux the file beside a program the user may write to is its own")
        config = tempfile.mkdtemp(prefix="selvora-config-")
        program.env["XDG_CONFIG_HOME"] = config
        written = program.ini
        # The file the case prepares: the program's own, or the one beside it.
        prepared = (os.path.join(program.folder, "Selvora.ini") if c.setup == "beside"
                    else program.ini)
        try:
            os.makedirs(os.path.dirname(program.ini), exist_ok=True)
            with open(prepared, "wb") as f:
                f.write(content)
            if c.setup == "file":
                os.chmod(program.ini, 0o444)
            elif c.setup == "folder":
                os.chmod(program.folder, 0o555)
                written = os.path.join(config, "Selvora", "Selvora.ini")
            proc = program.start()
            window = program.wait_main(proc)
            at = program.position(window)
            expected = program.opens_at(window, c.opens_at)
            check(at == expected, "opened at %s, expected %s" % (at, expected))
            left, top = self.move(program, window, rng)
            x.click(window, *BTN_FECHAR)
            if c.expect == READ_ONLY:
                detail = self.refused(c, x, program, proc, window)
            else:
                check(program.wait_exit(proc) == 0, "exit code %s" % proc.returncode)
                with open(written, "rb") as f:
                    new = f.read()
                fresh = written != program.ini or prepared != program.ini
                self.check_new(c, b"" if fresh else content, new, top, left)
                detail = "opened at %s, saved %d/%d, %d -> %d bytes" % (
                    at, top, left, len(content), len(new))
                if c.setup == "beside":
                    # Read once: the next start opens where the profile says.
                    proc = program.start()
                    window = program.wait_main(proc)
                    at = program.position(window)
                    check(at == program.opens_at(window, (left, top)),
                          "the next start opened at %s, the profile says %s" % (at, (left, top)))
                    x.click(window, *BTN_FECHAR)
                    check(program.wait_exit(proc) == 0, "exit code %s" % proc.returncode)
                    detail += "; the next start at the profile's place"
            with open(prepared, "rb") as f:
                final = f.read()
            stray = leftovers(program.folder, os.path.dirname(program.ini))
            check(stray == [], "files left beside the program or its settings: %s" % stray)
            if c.expect == READ_ONLY or fresh:
                check(final == content, "the file beside the program changed")
            return detail
        finally:
            program.cleanup()
            shutil.rmtree(config, ignore_errors=True)

    def check_new(self, c, old, new, top, left):
        if isinstance(c.expect, re.Pattern):
            m = c.expect.fullmatch(new)
            check(m is not None, "new content %r" % new[-200:])
            if "T" in c.expect.groupindex:
                check((int(m["T"]), int(m["L"])) == (top, left), "wrong values %r" % new)
        elif c.expect is appended_section:
            check(appended_section(old, top, left).fullmatch(new) is not None,
                  "old content not kept before the new section: ...%r" % new[-120:])
        else:
            expected = c.expect(old, top, left)
            check(new == expected, "new content differs: %r, expected %r" %
                  (new[:300], expected[:300]))

    def refused(self, c, x, program, proc, window, read=None):
        """The write fails: an error box, the program stays; the title-bar
        close then tries the real close again."""
        box = poll(lambda: program.message_boxes(proc.pid), 10, what="the error box")[0]
        x.wait_painted(box, 3)
        x.screenshot("%s-error.png" % c.name, box)
        check(proc.poll() is None, "the program ended (code %s)" % proc.returncode)
        x.key(box, "Return")
        poll(lambda: not program.message_boxes(proc.pid), 5, what="the box to close")
        # Read while the window manager gives the window back its focus, its
        # geometry or type can be briefly unreadable: the window has stayed
        # once it reads as the same main window again.
        poll(lambda: program.main_window(proc.pid) == window, 3, what="the window to stay")
        x.key(window, "alt+F4")
        box = poll(lambda: program.message_boxes(proc.pid), 10, what="the second error box")[0]
        x.key(box, "Return")
        poll(lambda: not program.message_boxes(proc.pid), 5, what="the box to close")
        check(proc.poll() is None, "the program ended after the second error")
        if read is not None:
            read()  # the file as the program sees it, while it still runs
        program.end_session(proc)
        check(program.wait_exit(proc) == 0, "exit code %s at the end" % proc.returncode)
        return "opened at %s; error box twice, program stayed, file unchanged" % (c.opens_at,)

    def full_disk(self, c, x, procs):
        if shutil.which("unshare") is None:
            raise Skip("unshare is missing")
        probe = subprocess.run(["unshare", "--mount", "--map-root-user", "sh", "-c",
                                "mount -t tmpfs -o size=64k none /mnt"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            raise Skip("no tmpfs in a private mount namespace here")
        content = c.content()
        program = Program(x, procs, self.args.binary, self.servers)
        staging = tempfile.mkdtemp(prefix="selvora-full-")
        try:
            with open(os.path.join(staging, "Selvora.ini"), "wb") as f:
                f.write(content)
            size_kib = os.path.getsize(self.args.binary) // 1024 + 256
            script = ('mount -t tmpfs -o size=%dk,mode=0755 none "$1" || exit 90\n'
                      'cp "$2" "$1/Selvora" && cp "$3/Selvora.ini" "$1/" || exit 91\n'
                      'dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null\n'
                      'dd if=/dev/zero of="$1/filler" bs=1 oflag=append conv=notrunc '
                      '2>/dev/null\n'
                      'exec "$1/Selvora"\n' % size_kib)
            proc = program.start(["unshare", "--mount", "--map-root-user", "sh", "-c", script,
                                  "sh", program.folder, self.args.binary, staging])
            window = program.wait_main(proc)
            inside = "/proc/%d/root%s" % (proc.pid, program.folder)
            space = os.statvfs(inside)
            check(space.f_bavail == 0 and space.f_blocks < 2**20,
                  "the program's folder is not a full tmpfs (%d of %d blocks free)" %
                  (space.f_bavail, space.f_blocks))
            at = program.position(window)
            check(at == c.opens_at, "opened at %s, expected %s" % (at, c.opens_at))
            self.move(program, window, random.Random(c.name))
            x.click(window, *BTN_FECHAR)
            seen = {}

            def read():
                with open(inside + "/Selvora.ini", "rb") as f:
                    seen["ini"] = f.read()
                seen["others"] = leftovers(inside)

            detail = self.refused(c, x, program, proc, window, read)
            check(seen.get("ini") == content, "the file changed on the full disk: %r" %
                  seen.get("ini"))
            check(seen["others"] == [], "files left beside the program: %s" % seen["others"])
            return detail
        finally:
            shutil.rmtree(staging, ignore_errors=True)
            program.cleanup()

    def killed_while_writing(self, c, x, procs):
        """Kill -9 at random moments after "Fechar e sair": every start works,
        and the file holds the old or the new position, never a mix, with
        nothing else touched."""
        rng = random.Random(c.name)
        frame = b"; kept\n[Other]\nkeep=1\n[Position]\ntop=%d\nleft=%d\n[Tail]\nz=9\n"
        pattern = re.compile(rb"; kept\n\[Other\]\nkeep=1\n\[Position\]\ntop=(-?\d+)\n"
                             rb"left=(-?\d+)\n\[Tail\]\nz=9\n\Z")
        program = Program(x, procs, self.args.binary, self.servers)
        outcomes = collections.Counter()
        try:
            old = (111, 222)
            os.makedirs(os.path.dirname(program.ini), exist_ok=True)
            with open(program.ini, "wb") as f:
                f.write(frame % old)
            for _ in range(KILL_ROUNDS):
                proc = program.start()
                window = program.wait_main(proc)
                at = program.position(window)
                check(at == program.opens_at(window, (old[1], old[0])),
                      "opened at %s after a kill, the file says %s" % (at, (old[1], old[0])))
                left, top = self.move(program, window, rng)
                x.xdotool("mousemove", "--window", str(window), *map(str, BTN_FECHAR))
                # The kill is timed from just before the click leaves.
                killer = threading.Timer(rng.uniform(0.0, KILL_WINDOW), proc.kill)
                killer.start()
                x.xdotool("click", "1")
                killer.join()
                code = proc.wait()
                check(code in (0, -9), "exit code %s" % code)
                check(os.path.exists(program.ini), "no settings file after the kill (exit code %s); "
                      "beside it: %s" % (code, os.listdir(os.path.dirname(program.ini))))
                with open(program.ini, "rb") as f:
                    content = f.read()
                m = pattern.fullmatch(content)
                check(m is not None, "damaged settings file: %r" % content)
                now = (int(m[1]), int(m[2]))
                check(now in (old, (top, left)),
                      "values %s are neither old %s nor new %s" % (now, old, (top, left)))
                outcomes[("killed" if code == -9 else "ended",
                          "top " + ("new" if now[0] == top else "old"),
                          "left " + ("new" if now[1] == left else "old"))] += 1
                old = now
            stray = leftovers(program.folder, os.path.dirname(program.ini))
            return "%d kills: %s; temporary files left behind: %d" % (
                KILL_ROUNDS, ", ".join("%s %s/%s: %d" % (k[0], k[1], k[2], v)
                                       for k, v in sorted(outcomes.items())), len(stray))
        finally:
            program.cleanup()


def run(args):
    suite = Suite(args)
    try:
        cases = [c for c in CASES if not args.only or c.name in args.only]
        results = run_cases(cases, suite.run_case, args.jobs, suite.artifacts, tray=False)
        return report(results)
    finally:
        suite.server.close()


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv)))
