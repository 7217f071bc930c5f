"""The clock service of Windows under the service manager, and the window
that asks it without elevation (Windows only: the Windows program under
Wine).

One X session with a Wine prefix of its own, whose every Wine process (the
wineserver, the service manager and the service it starts) runs inside the
session's user namespace, where the kernel refuses to set the clock. The test
build of selvora-ajuste.exe and Selvora.exe go into the prefix's Program
Files; the service is registered through its own command (a test build
registers itself to be started on demand, never at boot) and takes its
seams from its key Parameters: two loopback servers and a clock sink of its
own. Then:

- without a sink the test build refuses to run, and its start fails;
- the service manager reads back the account, the program and the start
  type; the service SID, the required privileges and the failure actions,
  which Wine does not keep, are refused level by level; the pipe's access
  list is read back;
- requests 1 and 2 are answered with the report line, each after one
  exchange with its server, recorded in the sink; another byte, two bytes,
  an empty message and a silent client get their pipe closed with no
  exchange;
- two clients at once get one exchange each, one after the other: with each
  server holding every datagram 300 ms each way, the second server sees its
  request only after the first exchange has ended;
- the window, started with the limited token linked to the elevated one
  Wine gives every process, synchronises through the service at start-up
  and on "Ajustar agora": the service's sink records each setting and the
  window's own none, the status is "Parado", lbl1 shows the time set;
  "Fechar e sair" keeps the position in %APPDATA%\\Selvora\\Selvora.ini, where
  the next start finds it;
- the service manager's stop, in the middle of an exchange (a server that
  never answers), lets that exchange end and answers it, closes the client
  waiting behind it at once, and the service stops; the window then shows
  "Sem internet" (an exchange that raised) and sets nothing;
- removed, the window without elevation sets nothing and shows "Sem
  permissão"; elevated, it synchronises itself, and takes no QT_ variable
  from its environment (QT_SCALE_FACTOR=2 doubles the window without
  elevation, not the elevated one).
"""

import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Skip, artifacts_dir, check, log, main, parse_args, poll  # noqa: E402
from program import BTN_AJUSTAR, BTN_FECHAR, MAIN_SIZE, Program, SinkLine  # noqa: E402
from screen import PARADO, SEM_INTERNET, SEM_PERMISSAO, LabelReader, StatusReader  # noqa: E402
from servers import SntpServer  # noqa: E402
from xsession import session  # noqa: E402

INSTALL_REL = "Program Files/Quorvane/Selvora"
INSTALL_DIR = r"C:\Program Files\Quorvane\Selvora"
SERVICE = "SelvoraAjuste"
PARAMETERS = r"HKLM\System\CurrentControlSet\Services\%s\Parameters" % SERVICE
OFFSET = 600.250  # the servers' clocks run this far ahead of the real one
DELAY_MS = 300  # each server holds every datagram back this long, each way
TOLERANCE = 0.010  # seconds between the value set and the server's clock
LBL1_AT = (24, 24)
SERVICE_STOPPED, SERVICE_RUNNING = 1, 4
ERROR_INVALID_LEVEL = 124
PIPE_SDDL = re.compile(r"D:P\(A;;(GA|FA);;;SY\)\(A;;(GA|FA);;;BA\)\(A;;(GA|FA);;;S-1-5-[-0-9]+\)"
                       r"\(A;;0x12008b;;;IU\)\(A;;RC;;;OW\)")


class Service:
    """The service in the session's prefix, and the probe that asks Windows
    about it (tests/app/ajuste/service_probe.cpp)."""

    def __init__(self, x, procs, probe, folder):
        self.x = x
        self.procs = procs
        self.probe_exe = probe
        self.exe = INSTALL_DIR + "\\selvora-ajuste.exe"
        self.sink = os.path.join(folder, "service-sink.txt")
        self.folder = folder

    def run(self, argv, timeout=120):
        """A Windows command in the session; (exit code, output)."""
        out = tempfile.NamedTemporaryFile(dir=self.folder, delete=False)
        with out:
            code = subprocess.run(self.x.command(argv), env=self.x.env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode
        with open(out.name, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        os.remove(out.name)
        return code, text

    def probe(self, *args):
        """The probe's answer: {first word: the rest} for each line."""
        _, out = self.run([self.probe_exe, *args])
        answer = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(" ")
            if key:
                answer[key] = value
        return answer

    def ask(self, *args):
        """The probe's requests in the background: (process, output file)."""
        out = tempfile.NamedTemporaryFile(dir=self.folder, delete=False)
        out.close()
        with open(out.name, "wb") as f:
            proc = self.procs.start(self.x.command([self.probe_exe, *args]), env=self.x.env,
                                    stdout=f)
        return proc, out.name

    @staticmethod
    def answer_of(asked, timeout=60):
        proc, path = asked
        proc.wait(timeout=timeout)
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").strip()

    def state(self):
        words = self.probe("state").get("state", "").split()
        return int(words[0]) if words and words[0].isdigit() else None

    def wait_state(self, state, timeout=30):
        poll(lambda: self.state() == state, timeout, 0.2, "the service's state %d" % state)

    def command(self, name):
        return self.run([self.exe, name])

    def seams(self, servers):
        for name, value in (("SELVORA_SERVERS", servers),
                            ("SELVORA_CLOCK_SINK", self.x.native_path(self.sink))):
            code, out = self.run(["reg", "add", PARAMETERS, "/v", name, "/t", "REG_SZ", "/d", value,
                                  "/f"])
            check(code == 0, "reg add %s failed: %s" % (name, out[-500:]))

    def start(self):
        code, out = self.run(["sc", "start", SERVICE])
        check(code == 0, "sc start failed (%d): %s" % (code, out[-500:]))
        self.wait_state(SERVICE_RUNNING)

    def stop(self):
        code, out = self.run(["sc", "stop", SERVICE])
        check(code == 0, "sc stop failed (%d): %s" % (code, out[-500:]))

    def sink_lines(self):
        try:
            with open(self.sink) as f:
                return [SinkLine(line) for line in f.read().splitlines() if line.strip()]
        except FileNotFoundError:
            return []


def doubled_window(x):
    """A top-level window of the program twice the main window's size."""
    for w in x.visible("Selvora"):
        g = x.geometry(w)
        if g and g[2:] == (2 * MAIN_SIZE[0], 2 * MAIN_SIZE[1]) and not x.override_redirect(w):
            return w
    return None


def check_offset(line, what):
    check(abs(line.offset - OFFSET) <= TOLERANCE,
          "%s: clock set %.3f s from real UTC, expected %.3f (%s)" %
          (what, line.offset, OFFSET, line.text))


def registered(service, figures):
    """The service as the service manager keeps it."""
    config = service.probe("config")
    want = {"type": "16", "start": "3", "account": r"NT AUTHORITY\LocalService",
            "path": '"%s"' % service.exe}
    for key, value in want.items():
        check(config.get(key) == value, "service %s is %r, want %r" % (key, config.get(key), value))
    refused = [level for level in ("sid", "privileges", "failure", "failure-flag")
               if config.get(level) == "error %d" % ERROR_INVALID_LEVEL]
    figures.append("Wine keeps no %s" % ", ".join(refused) if refused else "all levels kept")


def door(service):
    """The access list of the running service's pipe, as read back."""
    pipe = service.probe("pipe").get("sddl", "")
    check(PIPE_SDDL.fullmatch(pipe) is not None, "the pipe's access list is %r" % pipe)


def requests(service, servers, figures):
    """1 and 2 answered, each with one exchange; anything else closed unanswered."""
    for number, server in ((1, servers[0]), (2, servers[1])):
        before = len(server.requests)
        lines = len(service.sink_lines())
        answer = service.probe("ask", str(number)).get("answer", "")
        check(answer.startswith("set "), "request %d answered %r" % (number, answer))
        check(len(server.requests) == before + 1, "request %d: %d exchanges with server %d"
              % (number, len(server.requests) - before, number))
        sink = service.sink_lines()
        check(len(sink) == lines + 1, "request %d: %d settings" % (number, len(sink) - lines))
        check_offset(sink[-1], "request %d" % number)
    # Each as hexadecimal messages; silence (none) is closed after 2 s.
    malformed = [("another byte", ["33"]), ("the digit zero", ["30"]), ("two bytes", ["3132"]),
                 ("a line", ["310a"]), ("an empty message", ["-"]), ("silence", [])]
    asked = len(servers[0].requests) + len(servers[1].requests)
    lines = len(service.sink_lines())
    for name, messages in malformed:
        _, out = service.run([service.probe_exe, "send", *messages])
        check(out.strip() == "closed", "%s: %r" % (name, out.strip()))
    check(len(servers[0].requests) + len(servers[1].requests) == asked,
          "a malformed request started an exchange")
    check(len(service.sink_lines()) == lines, "a malformed request set the clock")
    figures.append("1 and 2 answered; %d malformed requests closed" % len(malformed))


def two_at_once(service, servers, figures):
    """Two clients at once: one exchange each, the second after the first."""
    lines = len(service.sink_lines())
    _, out = service.run([service.probe_exe, "pair", "1", "2"])
    answers = dict(line.split(" ", 1) for line in out.strip().splitlines())
    for number in ("1", "2"):
        check(answers.get(number, "").startswith("answer set "),
              "client %s got %r" % (number, answers.get(number)))
    sink = service.sink_lines()[lines:]
    check(len(sink) == 2, "two clients: %d settings" % len(sink))
    apart = abs((sink[1].real - sink[0].real).total_seconds())
    # Each exchange takes at least the 2 x 300 ms its server holds it back.
    check(apart >= 2 * DELAY_MS / 1000 * 0.9,
          "the two exchanges overlapped: settings %.3f s apart" % apart)
    figures.append("two at once: settings %.2f s apart" % apart)


def window_through_service(x, args, program, service, figures):
    """The window without elevation, through the service; its position kept
    in the profile."""
    status = StatusReader(x, args.renderer)
    lines = len(service.sink_lines())
    proc = program.start(via=[args.probe, "limited"])
    window = poll(lambda: program.main_window(None), 30, what="the main window")
    sink = service.sink_lines()[lines:]
    check(len(sink) == 1, "start-up: the service set the clock %d times" % len(sink))
    check_offset(sink[0], "start-up through the service")
    check(program.sink_lines() == [], "the window set the clock itself")
    check(status.wait_for(window) == PARADO, "status after start-up is not %r" % PARADO)
    # lbl1 shows the server's transmit time, which left the server one way's
    # delay before the clock was set.
    texts = sorted({(sink[0].local - datetime.timedelta(milliseconds=ms)).strftime(
        "%d/%m/%Y - %H:%M:%S") for ms in (0, DELAY_MS)})
    shown = LabelReader(x, args.renderer, texts, LBL1_AT).wait_for(window)
    check(shown in texts, "lbl1 does not show %s" % " or ".join(texts))
    x.screenshot("limited-window.png", window)

    x.click(window, *BTN_AJUSTAR)
    poll(lambda: len(service.sink_lines()) == lines + 2, 15, what="the service's second setting")
    check(status.wait_for(window) == PARADO, "status after Ajustar agora is not %r" % PARADO)
    check(program.sink_lines() == [], "the window set the clock itself")

    place = program.move(window, (210, 160))
    x.click(window, *BTN_FECHAR)
    code = program.wait_exit(proc, 20)
    check(code == 0, "Fechar e sair: exit code %s" % code)
    left, top = program.saved_position()
    check((left, top) == place, "the profile keeps %s, the window was at %s" % ((left, top), place))
    check(sorted(os.listdir(program.folder)) == ["Selvora.exe", "selvora-ajuste.exe"],
          "files beside the program: %s" % os.listdir(program.folder))
    figures.append("window through the service: 2 settings, position %s in the profile" %
                   (place,))


def stop_during_exchange(service, servers, figures):
    """The stop waits for the running exchange and answers it; the client
    waiting behind it is closed at once."""
    silent = SntpServer(offset=OFFSET, behaviour="silent")
    try:
        # Its first server one that never answers: an exchange of 5 s.
        service.stop()
        service.wait_state(SERVICE_STOPPED)
        service.seams("%s,%s" % (silent.address, servers[1].address))
        service.start()
        before = len(servers[1].requests)
        running = service.ask("ask", "1")
        poll(lambda: len(silent.requests) == 1, 20, what="the exchange with the silent server")
        waiting = service.ask("ask", "2")
        time.sleep(1.0)  # its request read and queued behind the running one
        stopping = time.monotonic()
        service.stop()
        closed = Service.answer_of(waiting)
        closed_after = time.monotonic() - stopping
        check(closed.startswith("failed"), "the waiting client got %r" % closed)
        answered = Service.answer_of(running)
        check(answered == "answer no-reply", "the running exchange's client got %r" % answered)
        service.wait_state(SERVICE_STOPPED)
        check(len(servers[1].requests) == before, "the waiting client's exchange ran")
        figures.append("stopped during an exchange: the waiting client closed %.1f s after the "
                       "stop, the running one answered %r" % (closed_after, answered))
    finally:
        silent.close()


def run(args):
    if not args.wine:
        raise Skip("the clock service is a Windows service: run with --wine")
    artifacts = artifacts_dir(args.build_dir, "clock-service")
    servers = [SntpServer(offset=OFFSET, delay_ms=DELAY_MS) for _ in range(2)]
    figures = []
    try:
        with session(artifacts) as (procs, x):
            folder = tempfile.mkdtemp(prefix="selvora-service-")
            program = None
            try:
                install = os.path.join(x.wine.prefix, "drive_c", *INSTALL_REL.split("/"))
                os.makedirs(install)
                shutil.copy2(args.service, os.path.join(install, "selvora-ajuste.exe"))
                shutil.copy2(args.binary, os.path.join(install, "Selvora.exe"))
                service = Service(x, procs, args.probe, folder)
                both = "%s,%s" % (servers[0].address, servers[1].address)
                program = Program(x, procs, args.binary, both, folder=install)
                status = StatusReader(x, args.renderer)

                log("registering the test build without a sink")
                code, out = service.command("registrar")
                check(code != 0, "a test build without a clock sink came up:\n" + out)
                check(service.state() == SERVICE_STOPPED, "the service runs without a sink")
                registered(service, figures)

                log("started by the service manager with its seams")
                service.seams(both)
                service.start()
                door(service)
                requests(service, servers, figures)
                two_at_once(service, servers, figures)

                log("the window without elevation, through the service")
                window_through_service(x, args, program, service, figures)

                log("stopping the service in the middle of an exchange")
                stop_during_exchange(service, servers, figures)

                log("the window without elevation, the service stopped")
                lines = len(service.sink_lines())
                saved = program.saved_position()
                proc = program.start(via=[args.probe, "limited"])
                window = poll(lambda: program.main_window(None), 30, what="the main window")
                at = program.position(window)
                check(at == program.opens_at(window, saved),
                      "opened at %s, the profile says %s" % (at, saved))
                check(status.wait_for(window) == SEM_INTERNET,
                      "the service stopped: the status is not %r" % SEM_INTERNET)
                check(program.sink_lines() == [] and len(service.sink_lines()) == lines,
                      "the clock was set with the service stopped")
                x.click(window, *BTN_FECHAR)
                check(program.wait_exit(proc, 20) == 0, "the window did not end with 0")
                figures.append("service stopped: %r, opened at the profile's %s" %
                               (SEM_INTERNET, saved))

                log("removing the service")
                code, out = service.command("remover")
                check(code == 0, "remover failed:\n" + out)
                check(service.probe("state").get("state") == "error 1060", "the service is there")
                permission = StatusReader(x, args.renderer, (PARADO, SEM_INTERNET, SEM_PERMISSAO))
                proc = program.start(via=[args.probe, "limited"])
                window = poll(lambda: program.main_window(None), 30, what="the main window")
                check(permission.wait_for(window) == SEM_PERMISSAO,
                      "no service, no elevation: the status is not %r" % SEM_PERMISSAO)
                check(program.sink_lines() == [], "the window without elevation set the clock")
                x.click(window, *BTN_FECHAR)
                check(program.wait_exit(proc, 20) == 0, "the window did not end with 0")
                figures.append("no service, no elevation: %r" % SEM_PERMISSAO)

                log("without the service, elevated; a QT_ variable in the environment")
                # Qt doubles every size for QT_SCALE_FACTOR=2: the window without
                # elevation takes the variable, the elevated one must not.
                program.env["WINEQT_SCALE_FACTOR"] = "2"
                proc = program.start(via=[args.probe, "limited"])
                scaled = poll(lambda: doubled_window(x), 30, what="the doubled window")
                x.click(scaled, 2 * BTN_FECHAR[0], 2 * BTN_FECHAR[1])
                check(program.wait_exit(proc, 20) == 0, "the window did not end with 0")
                proc = program.start()
                window = program.wait_main(proc, 30)
                check(status.wait_for(window) == PARADO, "elevated: the status is not %r" % PARADO)
                lines = program.wait_sink(1)
                check_offset(lines[0], "elevated, without the service")
                x.click(window, *BTN_FECHAR)
                check(program.wait_exit(proc, 20) == 0, "the window did not end with 0")
                figures.append("elevated without the service: set the clock itself, at its own "
                               "size with QT_SCALE_FACTOR=2 (twice that without elevation)")
            finally:
                if program is not None:
                    program.cleanup()
                shutil.rmtree(folder, ignore_errors=True)
    finally:
        for server in servers:
            server.close()
    for figure in figures:
        log("PASS", figure)
    return 0


def more_arguments(parser):
    parser.add_argument("--service", required=True, help="the test build of selvora-ajuste.exe")
    parser.add_argument("--probe", required=True, help="the service probe (Windows)")


if __name__ == "__main__":
    main(lambda argv: run(parse_args(argv, more_arguments)))
