"""The Windows installer (NSIS), installed, upgraded and removed under Wine.

In a throw-away Wine prefix of its own, every Wine process (the wineserver,
and the clock service it starts) inside one user namespace, where the kernel
refuses to set the clock, and one network namespace with no interface up,
where the service could get no time if anyone asked it:

- an installation into a folder outside Program Files (/S /D=...) is
  refused with exit code 2 and writes nothing: no file, no registry value;
- a silent installation (/S) puts Selvora.exe and selvora-ajuste.exe, byte
  for byte the built ones without seams, and the uninstaller into
  "Program Files/Quorvane/Selvora", the shortcut into the Start menu of all
  users, the uninstall entry and the Run entry that starts the window at
  logon into the 64-bit registry view, and registers the clock service
  SelvoraAjuste and starts it: NT AUTHORITY\\LocalService, the installed
  selvora-ajuste.exe, started automatically, its pipe with the access list
  of the service's door. An earlier version's logon task is deleted; an
  earlier installation recorded elsewhere (its uninstall entry's
  InstallLocation) is not followed: its files stay untouched;
- a second installation over the first, as over an older version (an older
  Selvora.exe, its settings file beside it, its logon task), stops the
  service, replaces the program and the service (which runs again, as a new
  process), keeps the settings file and deletes the task;
- a silent uninstallation leaves nothing of the program: no file or folder
  (compared with the prefix before the installation), no registry value
  naming it, no service, no Run entry, no task.

What Wine cannot keep of the service (its service SID, its required
privileges, its failure actions: QueryServiceConfig2W rejects those levels)
must be refused by Wine as such, or read back as the installer set them.
Wine enforces no access list: the pipe's is read back, not tried.

The installed program is never started, and nobody asks the service for a
time.

Usage: test_installer.py --setup SETUP --exe SELVORA_EXE --service AJUSTE_EXE
                         --probe SERVICE_PROBE --build-dir DIR --work-dir DIR
Python 3 standard library only. Exit code 77 when wine, unshare, nsenter or
the installer (makensis) is missing.
"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from common import Processes, Skip, check, log, main, poll, require_tools  # noqa: E402
from wine import WineSession, windows_path  # noqa: E402

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Selvora"
RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\SelvoraAjuste"
INSTALL_DIR = r"C:\Program Files\Quorvane\Selvora"
INSTALL_REL = "Program Files/Quorvane/Selvora"
START_MENU_REL = "ProgramData/Microsoft/Windows/Start Menu/Programs"
TASKS_REL = "windows/system32/tasks"
UNINSTALLER = "Desinstalar.exe"
SERVICE_EXE = "selvora-ajuste.exe"
# Folders outside Program Files, as /D= names them (no quotes, spaces and
# all); each must be refused. Normalised, they are C:\Selvora, Program Files
# itself, and folders whose names begin with that of Program Files. (A path
# with "/" is no folder to NSIS, which then takes its default.)
REFUSED_FOLDERS = [
    r"C:\Selvora",
    r"C:\Program Files\..\Selvora",
    r"C:\Program Files\Quorvane\..\..\Selvora",
    r"C:\Program Files",
    "C:\\Program Files\\",
    r"C:\Program Files (x86)\Quorvane\Selvora",
    r"C:\Program FilesSelvora",
    r"Z:\tmp\Selvora",
]
# An installation made elsewhere, recorded in the uninstall entry.
ELSEWHERE_DIR = r"C:\Antigo\Selvora"
ELSEWHERE_REL = "Antigo/Selvora"
# What earlier versions wrote beside the program (the window's position).
SETTINGS = b"[Position]\r\ntop=120\r\nleft=340\r\n"
# The logon task of earlier versions (their program needed administrator
# rights): a logon trigger with the users' highest rights.
OLD_TASK = "Selvora"
OLD_TASK_XML = """<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>
  <Principals><Principal id="Users"><GroupId>S-1-5-32-545</GroupId>
    <RunLevel>HighestAvailable</RunLevel></Principal></Principals>
  <Settings><ExecutionTimeLimit>PT0S</ExecutionTimeLimit></Settings>
  <Actions Context="Users"><Exec><Command>%s\\Selvora.exe</Command></Exec></Actions>
</Task>
"""

SERVICE_RUNNING = 4
# QueryServiceConfig2W's answer under Wine for the levels it does not keep.
ERROR_INVALID_LEVEL = 124
ERROR_SERVICE_DOES_NOT_EXIST = 1060
# What the installer tells the service manager beyond QueryServiceConfigW:
# (level, what a system that keeps it reads back).
SERVICE_EXTRAS = [
    ("sid", "1"),  # SERVICE_SID_TYPE_UNRESTRICTED
    ("privileges", "SeSystemtimePrivilege,SeChangeNotifyPrivilege"),
    ("failure", "86400 1/5000 1/10000 1/60000"),  # restart, restart, restart
    ("failure-flag", "1"),
]
# The pipe's access list as Wine reads it back (generic rights unmapped):
# full access for SYSTEM, Administrators and the service itself (Wine has no
# service SIDs: the prefix's user), reading and writing for interactive
# users, reading the list for its owner, nothing for anyone else.
PIPE_SDDL = re.compile(r"D:P\(A;;(GA|FA);;;SY\)\(A;;(GA|FA);;;BA\)\(A;;(GA|FA);;;S-1-5-[-0-9]+\)"
                       r"\(A;;0x12008b;;;IU\)\(A;;RC;;;OW\)")


class Prefix:
    """A Wine prefix of the test's own, with one wineserver for the whole
    test in a user and a network namespace of its own (WineSession without
    network). Every command's output goes to a file, never to a pipe: Wine's
    background processes outlive the command and would hold a pipe open."""

    def __init__(self, procs, build_dir, work_dir):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        self.session = WineSession(procs, build_dir, env, network=False)
        self.path = self.session.prefix
        self.drive_c = os.path.join(self.path, "drive_c")
        self.work_dir = work_dir
        self.out = os.path.join(work_dir, "wine-output.txt")

    def run(self, *args, timeout=300):
        """Runs a command in the session's namespaces; (exit code, output)."""
        with open(self.out, "wb") as out:
            result = subprocess.run([*self.session.namespace, *args], env=self.session.env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=timeout)
        with open(self.out, "rb") as f:
            return result.returncode, f.read().decode("utf-8", "replace")

    def wine(self, *args, timeout=300):
        return self.run("wine", *args, timeout=timeout)

    def run_setup(self, setup, *options):
        """Runs the installer with options through a batch file: /D= must
        reach it unquoted, spaces and all, which only a command line of
        one's own does (Wine quotes every argument with a space)."""
        batch = os.path.join(self.work_dir, "setup.bat")
        with open(batch, "w", newline="\r\n") as f:
            f.write("@echo off\n\"%s\" %s\nexit /b %%errorlevel%%\n"
                    % (windows_path(setup), " ".join(options)))
        return self.wine("cmd", "/c", windows_path(batch))

    def c(self, rel):
        return os.path.join(self.drive_c, *rel.split("/"))

    def close(self):
        self.session.close()


def tree(root):
    """Every file and folder under root, relative, with '/'."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fixed_versions(pe):
    """(file version, product version) of the first VS_FIXEDFILEINFO in pe."""
    at = pe.find(struct.pack("<I", 0xFEEF04BD))
    check(at >= 0, "the installer has no version resource")
    fms, fls, pms, pls = struct.unpack_from("<4I", pe, at + 8)

    def text(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    return text(fms, fls), text(pms, pls)


def reg_values(prefix, key, *options):
    """A key's values in the 64-bit view, or None without the key."""
    code, out = prefix.wine("reg", "query", key, *options, "/reg:64")
    if code != 0:
        return None
    values = {}
    for line in out.splitlines():
        m = re.match(r"\s+(\S+)\s+(REG_\w+)\s*(.*)$", line)
        if m:
            values[m.group(1)] = m.group(3).strip()
    return values


def probe(prefix, probe_exe, *args):
    """The service probe's answer, {key: value}."""
    code, out = prefix.wine(probe_exe, *args)
    answer = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(" ")
        if key:
            answer[key] = value
    return answer


def registry_names_program(prefix):
    """The registry tree (HKLM, HKEY_USERS) whose export names the program or
    its maker, or None."""
    for root in ("HKLM", "HKEY_USERS"):
        path = os.path.join(prefix.work_dir, "export.reg")
        code, out = prefix.wine("reg", "export", root, windows_path(path), "/y")
        check(code == 0, "reg export %s failed:\n%s" % (root, out[-2000:]))
        text = read(path).decode("utf-16", "replace")
        os.remove(path)
        m = re.search(r".{0,80}(selvora|quorvane).{0,80}", text, re.I)
        if m:
            return "%s: %s" % (root, m.group(0).strip())
    return None


def task_registered(prefix):
    return os.path.exists(prefix.c(TASKS_REL + "/" + OLD_TASK))


# ---------------------------------------------------------------------------


def check_setup_file(setup, version):
    name = os.path.basename(setup)
    check(name == "Selvora-%s-setup.exe" % version["file_version"], "installer named %s" % name)
    data = read(setup)
    check(data[:2] == b"MZ", "the installer is not a Windows program")
    got = fixed_versions(data)
    want = (version["file_version"], version["product_version"])
    check(got == want, "installer version resource %s, version.json says %s" % (got, want))
    log("%s: %d bytes" % (name, len(data)))


def check_refused_folders(prefix, setup, clean):
    """Every folder of REFUSED_FOLDERS refused, with nothing written: no file
    after each, no registry value after them all."""
    for folder in REFUSED_FOLDERS:
        code, out = prefix.run_setup(setup, "/S", "/D=" + folder)
        check(code == 2, "installing into %s: exit code %d, want 2 (refused):\n%s"
              % (folder, code, out[-2000:]))
        written = sorted(tree(prefix.drive_c) ^ clean)
        check(not written, "the refused installation into %s changed %s" % (folder, written))
    named = registry_names_program(prefix)
    check(named is None, "a refused installation wrote to the registry (%s)" % named)


def register_old_task(prefix, folder):
    """The logon task an earlier version registered for the program in folder."""
    path = os.path.join(prefix.work_dir, "old-task.xml")
    with open(path, "wb") as f:
        f.write((OLD_TASK_XML % folder).encode("utf-16"))
    code, out = prefix.wine("schtasks", "/Create", "/TN", OLD_TASK, "/XML", windows_path(path),
                            "/F")
    check(code == 0, "schtasks /Create failed:\n" + out[-2000:])
    check(task_registered(prefix), "the earlier version's task was not registered")


def record_installation_elsewhere(prefix):
    """An installation in ELSEWHERE_DIR as the registry and Task Scheduler
    know it: its files, the uninstall entry's InstallLocation and a logon
    task for it."""
    folder = prefix.c(ELSEWHERE_REL)
    os.makedirs(folder)
    with open(os.path.join(folder, "Selvora.exe"), "wb") as f:
        f.write(b"a Selvora.exe installed elsewhere")
    for name, value in (("DisplayName", "Selvora"), ("InstallLocation", ELSEWHERE_DIR)):
        code, out = prefix.wine("reg", "add", UNINSTALL_KEY, "/v", name, "/t", "REG_SZ",
                                "/d", value, "/reg:64", "/f")
        check(code == 0, "reg add failed:\n" + out[-2000:])
    register_old_task(prefix, ELSEWHERE_DIR)


def check_service(prefix, probe_exe):
    """The clock service as the service manager reads it back, running, with
    its door's access list; returns its process id."""
    config = probe(prefix, probe_exe, "config")
    want = {
        "type": "16",  # SERVICE_WIN32_OWN_PROCESS
        "start": "2",  # SERVICE_AUTO_START
        "account": r"NT AUTHORITY\LocalService",
        "path": '"%s\\%s"' % (INSTALL_DIR, SERVICE_EXE),
        "display": "Selvora - Acerto do relógio",
    }
    for key, value in want.items():
        check(config.get(key) == value, "service %s is %r, want %r (%s)"
              % (key, config.get(key), value, config))
    check(config.get("description", "").startswith("ok Acerta o relógio"),
          "service description %r" % config.get("description"))
    kept = []
    for level, value in SERVICE_EXTRAS:
        got = config.get(level, "")
        if got == "error %d" % ERROR_INVALID_LEVEL:
            continue  # Wine keeps no such setting
        check(got == "ok " + value, "service %s is %r, want %r" % (level, got, value))
        kept.append(level)
    if kept:
        log("this Wine keeps the service's", ", ".join(kept))
    state = probe(prefix, probe_exe, "state")
    check(state.get("state", "").split()[:1] == [str(SERVICE_RUNNING)],
          "the service does not run: %s" % state)
    pipe = probe(prefix, probe_exe, "pipe")
    check(PIPE_SDDL.fullmatch(pipe.get("sddl", "")) is not None,
          "the service's pipe has the access list %r" % pipe)
    return state["state"].split()[2]


def check_installed(prefix, exe, service, probe_exe, version, extra=()):
    """Everything a finished installation leaves; the service's process id."""
    folder = prefix.c(INSTALL_REL)
    check(os.path.isdir(folder), "nothing in " + INSTALL_REL)
    check(sorted(os.listdir(folder)) == sorted(["Selvora.exe", SERVICE_EXE, UNINSTALLER, *extra]),
          "installed files: %s" % sorted(os.listdir(folder)))
    check(read(os.path.join(folder, "Selvora.exe")) == read(exe),
          "the installed Selvora.exe is not the built one")
    check(read(os.path.join(folder, SERVICE_EXE)) == read(service),
          "the installed %s is not the built one" % SERVICE_EXE)

    link = prefix.c(START_MENU_REL + "/Selvora.lnk")
    check(os.path.isfile(link), "no Start-menu shortcut")
    target = (INSTALL_DIR + r"\Selvora.exe").lower()
    data = read(link).lower()
    check(target.encode("ascii") in data or target.encode("utf-16-le") in data,
          "the shortcut does not point at " + target)

    values = reg_values(prefix, UNINSTALL_KEY)
    check(values is not None, "no uninstall key " + UNINSTALL_KEY)
    quoted = '"%s\\%s"' % (INSTALL_DIR, UNINSTALLER)
    want = {
        "DisplayName": "Selvora",
        "DisplayVersion": version["file_version"],
        "Publisher": "Quorvane",
        "DisplayIcon": INSTALL_DIR + r"\Selvora.exe,0",
        "InstallLocation": INSTALL_DIR,
        "UninstallString": quoted,
        "QuietUninstallString": quoted + " /S",
        "NoModify": "0x1",
        "NoRepair": "0x1",
    }
    for key, value in want.items():
        check(values.get(key) == value, "%s is %r, want %r" % (key, values.get(key), value))
    # In KiB: the program, the service and the uninstaller.
    size = int(values.get("EstimatedSize", "0"), 16) * 1024
    files = os.path.getsize(exe) + os.path.getsize(service)
    check(files <= size < files + 1024 * 1024,
          "EstimatedSize %d KiB for files of %d bytes" % (size // 1024, files))

    run = reg_values(prefix, RUN_KEY, "/v", "Selvora")
    check(run is not None and run.get("Selvora") == '"%s\\Selvora.exe"' % INSTALL_DIR,
          "the Run entry is %r" % run)
    check(not task_registered(prefix), "the earlier version's logon task is still there")
    return check_service(prefix, probe_exe)


def uninstall(prefix, probe_exe):
    code, out = prefix.wine(INSTALL_DIR + "\\" + UNINSTALLER, "/S")
    check(code == 0, "the uninstaller exited with %d:\n%s" % (code, out[-2000:]))
    # NSIS's uninstaller returns at once and goes on from a copy of itself in
    # a folder ~nsuN.tmp of the user's Temp; its last step deletes the
    # uninstall key.
    poll(lambda: reg_values(prefix, UNINSTALL_KEY) is None, 120, 0.5,
         "the uninstaller to finish")
    # It leaves its copy to be deleted at the next restart. Wine's restart
    # deletes it, but not the folder, which it would remove before the file.
    code, out = prefix.wine("wineboot", "--restart")
    check(code == 0, "wineboot --restart failed:\n" + out[-2000:])
    state = probe(prefix, probe_exe, "state")
    check(state.get("state") == "error %d" % ERROR_SERVICE_DOES_NOT_EXIST,
          "the service is still there: %s" % state)


def run(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True, help="the installer; empty without makensis")
    parser.add_argument("--exe", required=True, help="the built Selvora.exe without seams")
    parser.add_argument("--service", required=True,
                        help="the built selvora-ajuste.exe without seams")
    parser.add_argument("--probe", required=True, help="the service probe (Windows)")
    parser.add_argument("--build-dir", required=True, help="where the prepared prefix lives")
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args(argv)

    require_tools("wine", "wineserver", "unshare", "nsenter")
    if not args.setup:
        raise Skip("makensis is not installed: no installer")
    if subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise Skip("no user or network namespaces here")
    source_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
    with open(os.path.join(source_dir, "resources", "version", "version.json")) as f:
        version = json.load(f)["fixed"]

    check_setup_file(args.setup, version)
    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    setup = os.path.abspath(args.setup)
    probe_exe = os.path.abspath(args.probe)
    procs = Processes()
    prefix = None
    try:
        prefix = Prefix(procs, args.build_dir, args.work_dir)
        clean = tree(prefix.drive_c)
        named = registry_names_program(prefix)
        check(named is None, "a new prefix names the program: %s" % named)

        log("refusing folders outside Program Files")
        check_refused_folders(prefix, setup, clean)

        log("installing, with an earlier installation recorded elsewhere")
        record_installation_elsewhere(prefix)
        before = tree(prefix.drive_c) - {TASKS_REL + "/" + OLD_TASK}
        code, out = prefix.wine(setup, "/S")
        check(code == 0, "the installer exited with %d:\n%s" % (code, out[-2000:]))
        first = check_installed(prefix, args.exe, args.service, probe_exe, version)
        check(read(prefix.c(ELSEWHERE_REL + "/Selvora.exe")) == b"a Selvora.exe installed elsewhere",
              "the installer changed the installation elsewhere")

        log("installing over an older version: its program, settings file and logon task")
        folder = prefix.c(INSTALL_REL)
        with open(os.path.join(folder, "Selvora.exe"), "wb") as f:
            f.write(b"an older Selvora.exe")
        with open(os.path.join(folder, "Selvora.ini"), "wb") as f:
            f.write(SETTINGS)
        register_old_task(prefix, INSTALL_DIR)
        started = time.monotonic()
        code, out = prefix.wine(setup, "/S")
        check(code == 0, "the second installation exited with %d:\n%s" % (code, out[-2000:]))
        second = check_installed(prefix, args.exe, args.service, probe_exe, version,
                                 extra=["Selvora.ini"])
        check(read(os.path.join(folder, "Selvora.ini")) == SETTINGS,
              "the second installation changed the settings file")
        check(second != first, "the service was not stopped and started again (process %s)"
              % second)
        log("installed over it in %.1f s; the service's process %s, then %s"
            % (time.monotonic() - started, first, second))

        log("uninstalling")
        uninstall(prefix, probe_exe)
        left = sorted(p for p in tree(prefix.drive_c) - before
                      if not re.fullmatch(r"users/[^/]+/Temp/~nsu\d*\.tmp", p))
        check(not left, "left after uninstalling: %s" % left)
        check(reg_values(prefix, RUN_KEY, "/v", "Selvora") is None, "the Run entry is still there")
        check(not task_registered(prefix), "a logon task is still there")
        named = registry_names_program(prefix)
        check(named is None, "the registry still names the program: %s" % named)
        log("installed, upgraded and removed without a trace")
    finally:
        if prefix is not None:
            prefix.close()
        procs.stop_all()


if __name__ == "__main__":
    main(run)
