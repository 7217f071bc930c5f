"""The Windows installer (NSIS), installed, upgraded and removed under Wine.

In a throw-away Wine prefix of its own, every Wine command inside
`unshare --user --map-root-user` (where the kernel refuses to set the clock):

- an installation into a folder outside Program Files (/S /D=...) is
  refused with exit code 2 and writes nothing: no file, no registry value,
  no task;
- a silent installation (/S) puts Selvora.exe, byte for byte the built one,
  and the uninstaller into "Program Files/Quorvane/Selvora", the shortcut
  into the Start menu of all users and the uninstall entry into the 64-bit
  registry view, and registers the logon task; an earlier installation
  recorded elsewhere (its uninstall entry's InstallLocation, and a logon task
  for it) is not followed: its files stay untouched, the entry and the task
  are written again for Program Files;
- a second installation over the first replaces the program and keeps the
  settings file;
- a silent uninstallation leaves nothing of the program: no file or folder
  (compared with the prefix before the installation), no registry value
  naming it, no task.

Wine keeps a registered task's name and settings but drops its triggers,
principal and action, and never runs it: those parts are read from
packaging/windows/logon-task.nsh instead, the task definition the installer
writes.

The installed program is never run: it would set the clock.

Usage: test_installer.py --setup SETUP --exe SELVORA_EXE --source-dir SOURCE
                         --work-dir DIR [--keep-prefix]
Python 3 standard library only. Exit code 77 when wine, unshare or the
installer (makensis) is missing.
"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from common import Skip, check, log, main, require_tools  # noqa: E402

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Selvora"
INSTALL_DIR = r"C:\Program Files\Quorvane\Selvora"
INSTALL_REL = "Program Files/Quorvane/Selvora"
START_MENU_REL = "ProgramData/Microsoft/Windows/Start Menu/Programs"
UNINSTALLER = "Desinstalar.exe"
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
TASK_NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
# What the program writes beside itself (the window's position).
SETTINGS = b"[Position]\r\ntop=120\r\nleft=340\r\n"


class Prefix:
    """A Wine prefix of the test's own. Every command's output goes to files,
    never to a pipe: Wine's server and background processes outlive the
    command and would hold a pipe (CTest's among them) open."""

    def __init__(self, path, work_dir):
        self.path = path
        self.drive_c = os.path.join(path, "drive_c")
        self.out = os.path.join(work_dir, "wine-output.txt")
        self.env = dict(os.environ, WINEPREFIX=path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def run(self, *args):
        """Runs a command in a user namespace of its own; (exit code, output)."""
        with open(self.out, "wb") as out:
            result = subprocess.run(["unshare", "--user", "--map-root-user", *args],
                                    env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT, timeout=300)
        with open(self.out, "rb") as f:
            return result.returncode, f.read().decode("utf-8", "replace")

    def run_setup(self, setup, *options):
        """Runs the installer with options through a batch file: /D= must
        reach it unquoted, spaces and all, which only a command line of
        one's own does (Wine quotes every argument with a space)."""
        batch = os.path.join(os.path.dirname(self.out), "setup.bat")
        with open(batch, "w", newline="\r\n") as f:
            f.write("@echo off\n\"%s\" %s\nexit /b %%errorlevel%%\n"
                    % (windows_path(setup), " ".join(options)))
        return self.run("wine", "cmd", "/c", windows_path(batch))

    def settle(self):
        """Waits until every process of the prefix has ended and Wine's server
        has saved the registry: an NSIS uninstaller returns at once and goes
        on from a copy of itself."""
        self.run("wineserver", "-w")

    def c(self, rel):
        return os.path.join(self.drive_c, *rel.split("/"))


def windows_path(path):
    """The path as a Windows program names it: drive Z: is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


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


def reg_values(prefix):
    """The uninstall key's values in the 64-bit view, or None without the key."""
    code, out = prefix.run("wine", "reg", "query", UNINSTALL_KEY, "/reg:64")
    if code != 0:
        return None
    values = {}
    for line in out.splitlines():
        m = re.match(r"\s+(\S+)\s+(REG_\w+)\s+(.*)$", line)
        if m:
            values[m.group(1)] = m.group(3).strip()
    return values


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


def task_xml(nsh_text, folder):
    """(name, XML text) of the task logon-task.nsh writes for the program in
    folder."""
    name = re.search(r'^!define SELVORA_TASK_NAME "([^"]+)"', nsh_text, re.M).group(1)
    body = nsh_text.split("; task-xml-begin", 1)[1].split("; task-xml-end", 1)[0]
    pieces = re.findall(r"^\s*FileWriteUTF16LE (?:/BOM )?\$0 '(.*)'$", body, re.M)
    check(pieces, "no task definition found in logon-task.nsh")
    xml = ("".join(pieces).replace("$\\r", "\r").replace("$\\n", "\n")
           .replace("${SELVORA_TASK_NAME}", name).replace("$1", folder))
    check("$" not in xml, "an NSIS variable left in the task definition: " + xml)
    return name, xml


def task_definition(nsh_text, folder):
    """The XML logon-task.nsh writes for the program in folder, parsed."""
    name, xml = task_xml(nsh_text, folder)
    # The declaration says UTF-16, as the file is written.
    return name, ET.fromstring(xml.encode("utf-16"))


def check_task_definition(nsh_text):
    name, task = task_definition(nsh_text, INSTALL_DIR)
    check(name == "Selvora", "task named %r" % name)
    ns = TASK_NS

    def text(path):
        node = task.find(path)
        check(node is not None, "the task definition lacks " + path.replace(ns, ""))
        return (node.text or "").strip()

    triggers = task.find(ns + "Triggers")
    check(triggers is not None and [t.tag for t in triggers] == [ns + "LogonTrigger"],
          "the task's only trigger must be the logon")
    check(triggers.find(ns + "LogonTrigger/" + ns + "UserId") is None,
          "the logon trigger must fire for every user")
    principals = task.findall(ns + "Principals/" + ns + "Principal")
    check(len(principals) == 1, "one principal expected")
    principal = principals[0]
    check(text(ns + "Principals/" + ns + "Principal/" + ns + "GroupId") == "S-1-5-32-545",
          "the principal must be the Users group")
    check(text(ns + "Principals/" + ns + "Principal/" + ns + "RunLevel") == "HighestAvailable",
          "the task must run with the highest privileges")
    actions = task.find(ns + "Actions")
    check(actions.get("Context") == principal.get("id"),
          "the actions' context must name the principal")
    check(text(ns + "Actions/" + ns + "Exec/" + ns + "Command") == INSTALL_DIR + r"\Selvora.exe",
          "the task must start the installed program")
    settings = {
        "ExecutionTimeLimit": "PT0S",
        "DisallowStartIfOnBatteries": "false",
        "StopIfGoingOnBatteries": "false",
        "Enabled": "true",
    }
    for key, want in settings.items():
        got = text(ns + "Settings/" + ns + key)
        check(got == want, "task setting %s is %s, want %s" % (key, got, want))
    return name


def registry_names_program(prefix):
    """The hive file that names the program or its maker, or None."""
    prefix.settle()
    for hive in ("system.reg", "user.reg", "userdef.reg"):
        text = read(os.path.join(prefix.path, hive)).decode("utf-8", "replace")
        if re.search(r"selvora|quorvane", text, re.I):
            return hive
    return None


def check_refused_folders(prefix, setup, clean):
    """Every folder of REFUSED_FOLDERS refused, with nothing written."""
    for folder in REFUSED_FOLDERS:
        code, out = prefix.run_setup(setup, "/S", "/D=" + folder)
        check(code == 2, "installing into %s: exit code %d, want 2 (refused):\n%s"
              % (folder, code, out[-2000:]))
        prefix.settle()
        written = sorted(tree(prefix.drive_c) ^ clean)
        check(not written, "the refused installation into %s changed %s" % (folder, written))
        hive = registry_names_program(prefix)
        check(hive is None, "the refused installation into %s wrote to the registry (%s)"
              % (folder, hive))


def record_installation_elsewhere(prefix, nsh_text, work_dir):
    """An installation in ELSEWHERE_DIR as the registry and Task Scheduler
    know it: its files, the uninstall entry's InstallLocation and a logon
    task for it, whose time limit (three days) tells it from the installer's."""
    folder = prefix.c(ELSEWHERE_REL)
    os.makedirs(folder)
    with open(os.path.join(folder, "Selvora.exe"), "wb") as f:
        f.write(b"a Selvora.exe installed elsewhere")
    for name, value in (("DisplayName", "Selvora"), ("InstallLocation", ELSEWHERE_DIR)):
        code, out = prefix.run("wine", "reg", "add", UNINSTALL_KEY, "/v", name, "/t", "REG_SZ",
                               "/d", value, "/reg:64", "/f")
        check(code == 0, "reg add failed:\n" + out[-2000:])
    name, xml = task_xml(nsh_text, ELSEWHERE_DIR)
    old = xml.replace("<ExecutionTimeLimit>PT0S<", "<ExecutionTimeLimit>PT72H<")
    check(old != xml, "no time limit to change in the task definition")
    path = os.path.join(work_dir, "old-task.xml")
    with open(path, "wb") as f:
        f.write(old.encode("utf-16"))
    code, out = prefix.run("wine", "schtasks", "/Create", "/TN", name, "/XML",
                           windows_path(path), "/F")
    check(code == 0, "schtasks /Create failed:\n" + out[-2000:])
    prefix.settle()
    task = ET.fromstring(read(prefix.c("windows/system32/tasks/" + name)))
    check(task.findtext(TASK_NS + "Settings/" + TASK_NS + "ExecutionTimeLimit") == "PT72H",
          "the earlier installation's task was not registered with its time limit")


def check_installed(prefix, exe, version, task_name, extra=()):
    folder = prefix.c(INSTALL_REL)
    check(os.path.isdir(folder), "nothing in " + INSTALL_REL)
    check(sorted(os.listdir(folder)) == sorted(["Selvora.exe", UNINSTALLER, *extra]),
          "installed files: %s" % sorted(os.listdir(folder)))
    check(read(os.path.join(folder, "Selvora.exe")) == read(exe),
          "the installed Selvora.exe is not the built one")

    link = prefix.c(START_MENU_REL + "/Selvora.lnk")
    check(os.path.isfile(link), "no Start-menu shortcut")
    target = (INSTALL_DIR + r"\Selvora.exe").lower()
    data = read(link).lower()
    check(target.encode("ascii") in data or target.encode("utf-16-le") in data,
          "the shortcut does not point at " + target)

    values = reg_values(prefix)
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
    # In KiB: the program and the uninstaller.
    size = int(values.get("EstimatedSize", "0"), 16) * 1024
    exe_size = os.path.getsize(exe)
    check(exe_size <= size < exe_size + 1024 * 1024,
          "EstimatedSize %d KiB for a program of %d bytes" % (size // 1024, exe_size))

    # What Wine keeps of the registered task: its name and settings.
    task = prefix.c("windows/system32/tasks/" + task_name)
    check(os.path.isfile(task), "the logon task is not registered")
    settings = ET.fromstring(read(task)).find(TASK_NS + "Settings")
    check(settings is not None and
          settings.findtext(TASK_NS + "ExecutionTimeLimit") == "PT0S",
          "the registered task has a time limit")


def run(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True, help="the installer; empty without makensis")
    parser.add_argument("--exe", required=True, help="the built Selvora.exe")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--keep-prefix", action="store_true")
    args = parser.parse_args(argv)

    require_tools("wine", "wineserver", "unshare")
    if not args.setup:
        raise Skip("makensis is not installed: no installer")
    if subprocess.run(["unshare", "--user", "--map-root-user", "true"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise Skip("no user namespaces here")

    with open(os.path.join(args.source_dir, "resources", "version", "version.json")) as f:
        version = json.load(f)["fixed"]
    with open(os.path.join(args.source_dir, "packaging", "windows", "logon-task.nsh"),
              encoding="utf-8") as f:
        nsh_text = f.read()

    check_setup_file(args.setup, version)
    task_name = check_task_definition(nsh_text)

    os.makedirs(args.work_dir, exist_ok=True)
    prefix = Prefix(os.path.join(args.work_dir, "wineprefix"), args.work_dir)
    shutil.rmtree(prefix.path, ignore_errors=True)
    try:
        log("making the Wine prefix")
        code, out = prefix.run("wine", "wineboot", "-i")
        check(code == 0, "wineboot failed:\n" + out[-2000:])
        prefix.settle()
        clean = tree(prefix.drive_c)
        check(registry_names_program(prefix) is None, "a new prefix names the program")
        setup = os.path.abspath(args.setup)

        log("refusing folders outside Program Files")
        check_refused_folders(prefix, setup, clean)

        log("installing, with an earlier installation recorded elsewhere")
        record_installation_elsewhere(prefix, nsh_text, args.work_dir)
        before = tree(prefix.drive_c)
        code, out = prefix.run("wine", setup, "/S")
        check(code == 0, "the installer exited with %d:\n%s" % (code, out[-2000:]))
        prefix.settle()
        check_installed(prefix, args.exe, version, task_name)
        check(read(prefix.c(ELSEWHERE_REL + "/Selvora.exe")) == b"a Selvora.exe installed elsewhere",
              "the installer changed the installation elsewhere")

        log("installing over the installation")
        folder = prefix.c(INSTALL_REL)
        with open(os.path.join(folder, "Selvora.exe"), "wb") as f:
            f.write(b"an older Selvora.exe")
        with open(os.path.join(folder, "Selvora.ini"), "wb") as f:
            f.write(SETTINGS)
        code, out = prefix.run("wine", setup, "/S")
        check(code == 0, "the second installation exited with %d:\n%s" % (code, out[-2000:]))
        prefix.settle()
        check_installed(prefix, args.exe, version, task_name, extra=["Selvora.ini"])
        check(read(os.path.join(folder, "Selvora.ini")) == SETTINGS,
              "the second installation changed the settings file")

        log("uninstalling")
        code, out = prefix.run("wine", INSTALL_DIR + "\\" + UNINSTALLER, "/S")
        check(code == 0, "the uninstaller exited with %d:\n%s" % (code, out[-2000:]))
        prefix.settle()
        # NSIS's uninstaller runs from a copy in a folder ~nsuN.tmp of the
        # user's Temp, and leaves the copy to be deleted at the next restart.
        # Wine's restart deletes it, but not the folder, which it would
        # remove before the file.
        code, out = prefix.run("wine", "wineboot", "--restart")
        check(code == 0, "wineboot --restart failed:\n" + out[-2000:])
        prefix.settle()
        left = sorted(p for p in tree(prefix.drive_c) - before
                      if not re.fullmatch(r"users/[^/]+/Temp/~nsu\d*\.tmp", p))
        check(not left, "left after uninstalling: %s" % left)
        check(reg_values(prefix) is None, "the uninstall key is still there")
        hive = registry_names_program(prefix)
        check(hive is None, "the registry (%s) still names the program" % hive)
        log("installed, upgraded and removed without a trace")
    finally:
        prefix.run("wineserver", "-k")
        if not args.keep_prefix:
            shutil.rmtree(prefix.path, ignore_errors=True)


if __name__ == "__main__":
    main(run)
