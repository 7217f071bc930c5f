"""The DLLs Selvora.exe imports, delay-loaded ones included.

Windows looks for a DLL a program imports that is not one of its KnownDLLs
first in the program's own folder; a program started elevated (the logon
task, the UAC prompt) from a folder others can write to would load their
DLL. Every DLL the program imports must therefore be one of Windows 10's
KnownDLLs, or be on the allow-list below, which says for each why it stays
and how: delay-loaded (loaded at its first call, after main has restricted
the search to the system folder, platform/privilege.h), or imported with the
program and then covered only by the folder it is installed to (Program
Files, where only administrators write).

The clock service selvora-ajuste.exe, which runs as a service with the
right to set the clock, may import KnownDLLs (and API sets) only: nothing
from the allow-list, nothing delay-loaded, nothing of Qt's.

The imports are read from the file itself (tests/support/pe_imports.py):
GNU ld leaves its delay imports out of the PE data directory that objdump -p
reads. The reader is first checked on delay_load_probe.exe, whose one delay
import is known (tests/cmake).

Usage: test_imports.py --probe DELAY_LOAD_PROBE [--service SERVICE_EXE]... EXE...
Python 3 standard library only.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import pe_imports  # noqa: E402
from common import check, log, main  # noqa: E402

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs on
# Windows 10 (22H2), and ntdll.dll, which the kernel maps into every process
# before any search.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "wow64.dll", "wow64win.dll", "ws2_32.dll",
    "ntdll.dll",
}

DELAYED = "delay-loaded"
WITH_THE_PROGRAM = "imported with the program"

# DLL: (how, why). The program's own network watch, and static Qt; see also
# app/CMakeLists.txt, which delay-loads them.
ALLOWED = {
    "iphlpapi.dll": (DELAYED, "the network watch: the IP helper's notifications"),
    "authz.dll": (DELAYED, "Qt Core: file permissions (QFileInfo)"),
    "netapi32.dll": (DELAYED, "Qt Core: the shares of a server's path"),
    "userenv.dll": (DELAYED, "Qt Core: the user's profile folder"),
    "version.dll": (DELAYED, "Qt Core: the application's version resource"),
    "winmm.dll": (DELAYED, "Qt Core: precise timers; Qt's accessibility: a sound"),
    "dwrite.dll": (DELAYED, "Qt Gui: the DirectWrite font database"),
    "d3d11.dll": (DELAYED, "Qt Gui: the Direct3D 11 back end of its RHI, unused by widgets"),
    "dxgi.dll": (DELAYED, "Qt Gui: the same back end's adapters"),
    "d3d9.dll": (DELAYED, "Windows platform: the graphics driver's description"),
    "dwmapi.dll": (DELAYED, "Windows platform: window frames (Desktop Window Manager)"),
    "wtsapi32.dll": (DELAYED, "Windows platform: whether the session is a remote one"),
    "uxtheme.dll": (DELAYED, "Windows style: themed drawing of the controls"),
}


def api_set(dll):
    """API-set contracts are resolved by the loader, never searched for."""
    return dll.startswith(("api-ms-win-", "ext-ms-win-"))


def check_probe(probe):
    found = pe_imports.read(probe)
    want = {"selvora_float_probe.dll": {"selvora_float_probe", "selvora_float_probe_first"}}
    check(found["delay"] == want,
          "the reader finds the delay imports %s in %s, want %s" % (found["delay"], probe, want))
    check("selvora_float_probe.dll" not in found["imports"],
          "the reader lists the probe's delay import among its imports")


def table(exe, found):
    lines = ["%s:" % exe]
    for kind in ("imports", "delay"):
        for dll in sorted(found[kind]):
            functions = sorted(found[kind][dll])
            lines.append("  %-7s %-22s %3d  %s%s" % (
                "delay" if kind == "delay" else "import", dll, len(functions),
                " ".join(functions[:6]), " ..." if len(functions) > 6 else ""))
    return "\n".join(lines)


def problems(found, allowed_list=ALLOWED):
    """What is wrong with one executable's imports, and the allow-list
    entries it uses."""
    wrong, used = [], set()
    for kind, how in (("imports", WITH_THE_PROGRAM), ("delay", DELAYED)):
        for dll in found[kind]:
            if dll in KNOWN_DLLS or api_set(dll):
                continue
            allowed = allowed_list.get(dll)
            if allowed is None:
                wrong.append("%s (%s) is neither a KnownDLL nor allowed" % (dll, how))
            elif allowed[0] != how:
                wrong.append("%s is %s, the allow-list says %s" % (dll, how, allowed[0]))
            else:
                used.add(dll)
    return wrong, used


def run(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True, help="tests/cmake's delay_load_probe.exe")
    parser.add_argument("--service", action="append", default=[],
                        help="a build of the clock service: KnownDLLs only")
    parser.add_argument("exe", nargs="+")
    args = parser.parse_args(argv)

    check_probe(args.probe)
    wrong, used = [], set()
    for exe in args.exe:
        found = pe_imports.read(exe)
        log(table(exe, found))
        w, u = problems(found)
        wrong += ["%s: %s" % (exe, p) for p in w]
        used |= u
    for exe in args.service:
        found = pe_imports.read(exe)
        log(table(exe, found))
        w, _ = problems(found, allowed_list={})
        wrong += ["%s: %s" % (exe, p) for p in w]
    stale = sorted(set(ALLOWED) - used)
    wrong += ["%s is on the allow-list but imported by none" % dll for dll in stale]
    check(not wrong, "\n".join(wrong))
    log("every import is a KnownDLL or allowed: %s" % ", ".join(
        "%s (%s)" % (dll, ALLOWED[dll][0]) for dll in sorted(used)))
    return 0


if __name__ == "__main__":
    main(run)
