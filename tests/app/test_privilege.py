"""The clock helper with the clock capability, and the window, started by an
ordinary user who plants modules everywhere a caller can name one.

Copies of the helper get `cap_sys_time+p` (as the package gives it) and run
as user 1000 inside nested user namespaces, where the kernel refuses to set
the clock whatever the process holds, with a network and mount namespace of
their own: loopback only, `/etc/hosts` naming the built-in servers' hosts
as 127.0.0.1 and the tests' SNTP server on port 123.

- The helper, started with an environment that makes glibc, Qt, GTK and GIO
  load a planted module (and with the seams of a test build naming another
  server and a sink), asks the built-in server, reports the kernel's
  refusal, runs in secure-execution mode with cap_sys_time permitted and
  nothing effective while it waits, ignores the seams, and nothing of the
  planted module runs in it. It links no Qt, GTK or GLib.
- The same helper with a wrong argument prints its usage, exits with 2 and
  sends nothing.
- The window, a plain file beside that helper, started the same way, holds
  no capability at all (CapPrm 0) and gets the refusal through the helper.
- The controls: a plain copy of the helper takes the seams, and the planted
  module does run in the processes that hold no right (the plain helper and
  the window).

Never runs a binary holding CAP_SYS_TIME in the machine's own namespaces.
"""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from servers import SntpServer  # noqa: E402

SKIP = 77
CAP_SYS_TIME = 25
AT_SECURE = 23
BUILT_IN_HOSTS = ("pool.ntp.br", "time.nist.gov")
SERVER_DELAY_MS = 250  # each way: the helper waits long enough to be looked at
GUI_WAIT = 8.0         # start-up synchronisation: four 500 ms pauses and the helper
FORBIDDEN_LIBRARIES = ("libQt", "libgtk", "libgdk", "libglib", "libgio", "libgobject")


def fail(message):
    print("FAIL:", message, flush=True)
    sys.exit(1)


def skip(message):
    print("SKIP:", message, flush=True)
    sys.exit(SKIP)


def proc_caps(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.startswith("Cap"):
                fields[key] = int(value.strip(), 16)
    return fields


def at_secure(pid):
    with open("/proc/%d/auxv" % pid, "rb") as f:
        data = f.read()
    for key, value in struct.iter_unpack("=QQ", data):
        if key == AT_SECURE:
            return value
    return None


def planted_environment(folder):
    """Every variable through which a caller could have glibc, Qt, GTK or
    GIO load code, or read a file that names code, from folder."""
    module = os.path.join(folder, "libplanted.so")
    return {
        "LD_PRELOAD": module, "LD_LIBRARY_PATH": folder, "LD_AUDIT": module,
        "GCONV_PATH": folder, "LOCPATH": folder, "NLSPATH": folder + "/%N",
        "HOSTALIASES": os.path.join(folder, "hostaliases"), "RES_OPTIONS": "ndots:15",
        "LOCALDOMAIN": "planted.example", "TZDIR": folder, "MALLOC_TRACE": module + ".trace",
        "GTK3_MODULES": module, "GTK_MODULES": module, "GTK_PATH": folder,
        "GTK_IM_MODULE_FILE": os.path.join(folder, "immodules.cache"),
        "GDK_PIXBUF_MODULE_FILE": os.path.join(folder, "loaders.cache"),
        "GIO_EXTRA_MODULES": folder, "GIO_MODULE_DIR": folder,
        "QT_PLUGIN_PATH": folder, "QT_QPA_PLATFORM_PLUGIN_PATH": folder,
        "QT_QPA_PLATFORMTHEME": "gtk3", "XDG_CURRENT_DESKTOP": "GNOME",
        "QT_STYLE_OVERRIDE": "planted", "QT_LOGGING_CONF": os.path.join(folder, "logging.ini"),
    }


def run_as_user(argv, env, **kwargs):
    return subprocess.Popen(["unshare", "--user", "--map-user=1000", "--map-group=1000"] + argv,
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kwargs)


def finish(proc, timeout=20):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def inner(folder, sntp_server):
    """Root of user, network and mount namespaces of its own: loopback up,
    the built-in hosts on it, the server on port 123 (the helper's) and
    another on a free port (the one the seams name); then every run as
    user 1000 one namespace further in."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost %s\n" % " ".join(BUILT_IN_HOSTS))
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    built_in = SntpServer(executable=sntp_server, port=123, offset=5.0,
                          delay_ms=SERVER_DELAY_MS)
    seam = SntpServer(executable=sntp_server)
    modules = os.path.join(folder, "modules")
    results = {}

    def helper_run(name, variant, args):
        sink = os.path.join(folder, name + ".sink")
        env = {"PATH": "/usr/bin:/bin", "HOME": folder, "LANG": "C.UTF-8",
               "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0",
               "SELVORA_SERVERS": seam.address + "," + seam.address,
               "SELVORA_CLOCK_SINK": sink}
        env.update(planted_environment(modules))
        before_built_in, before_seam = len(built_in.requests), len(seam.requests)
        proc = run_as_user([os.path.join(folder, variant, "selvora-ajuste")] + args, env)
        seen = None
        end = time.monotonic() + 5
        while seen is None and time.monotonic() < end and proc.poll() is None:
            # Looked at while it waits for the delayed reply.
            if len(built_in.requests) > before_built_in or len(seam.requests) > before_seam:
                try:
                    seen = {"caps": proc_caps(proc.pid), "secure": at_secure(proc.pid)}
                except OSError:
                    pass
            time.sleep(0.01)
        code, out, err = finish(proc)
        results[name] = {"code": code, "stdout": out, "stderr": err[-2000:], "seen": seen,
                         "built_in": len(built_in.requests) - before_built_in,
                         "seam": len(seam.requests) - before_seam,
                         "sink": os.path.exists(sink)}

    helper_run("helper", "cap", ["1"])
    helper_run("helper_second", "cap", ["2"])
    for i, args in enumerate(([], ["3"], ["1", "2"], ["--help"], ["1x"])):
        helper_run("usage%d" % i, "cap", args)
    helper_run("plain_helper", "plain", ["1"])

    # The window beside the capability helper, with the same planted modules.
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(folder, "home"), "LANG": "C.UTF-8",
           "TZ": "UTC", "QT_QPA_PLATFORM": "offscreen",
           "XDG_RUNTIME_DIR": os.path.join(folder, "runtime"),
           "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}
    env.update(planted_environment(modules))
    # The window needs its offscreen platform plugin, and GTK, with no display
    # to open, would end it.
    del env["QT_QPA_PLATFORM_PLUGIN_PATH"], env["QT_QPA_PLATFORMTHEME"]
    for d in (env["HOME"], env["XDG_RUNTIME_DIR"]):
        os.makedirs(d, mode=0o700, exist_ok=True)
    before = len(built_in.requests)
    proc = run_as_user([os.path.join(folder, "cap", "Selvora")], env)
    gui = {}
    end = time.monotonic() + GUI_WAIT
    # Up once its helper has asked the server.
    while time.monotonic() < end and proc.poll() is None and len(built_in.requests) == before:
        time.sleep(0.05)
    gui["alive"] = proc.poll() is None
    if gui["alive"]:
        gui["caps"] = proc_caps(proc.pid)
        proc.send_signal(signal.SIGTERM)
    code, _, err = finish(proc)
    gui.update(code=code, stderr=err[-2000:], built_in=len(built_in.requests) - before)
    results["gui"] = gui

    built_in.close()
    seam.close()
    print(json.dumps(results))


def forbidden_libraries(binary):
    out = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, check=True).stdout.decode()
    return [line.strip() for line in out.splitlines()
            if any(name in line for name in FORBIDDEN_LIBRARIES)]


def outer(gui, helper, module, build_dir, sntp_server):
    if os.geteuid() != 0:
        skip("needs root to give a copy the capability")
    for tool in ("setcap", "unshare", "ip", "ldd"):
        if shutil.which(tool) is None:
            skip("%s is not installed" % tool)
    linked = forbidden_libraries(helper)
    if linked:
        fail("the helper links GUI libraries: %s" % linked)
    folder = tempfile.mkdtemp(prefix="privilege-", dir=build_dir)
    try:
        os.chmod(folder, 0o755)
        for variant in ("plain", "cap"):
            os.makedirs(os.path.join(folder, variant))
            shutil.copy2(helper, os.path.join(folder, variant, "selvora-ajuste"))
        shutil.copy2(gui, os.path.join(folder, "cap", "Selvora"))
        modules = os.path.join(folder, "modules")
        os.makedirs(modules)
        shutil.copy2(module, os.path.join(modules, "libplanted.so"))
        with open(os.path.join(modules, "logging.ini"), "w") as f:
            f.write("[Rules]\nqt.*.debug=true\n")
        if subprocess.run(["setcap", "cap_sys_time+p",
                           os.path.join(folder, "cap", "selvora-ajuste")]).returncode != 0:
            skip("this file system cannot hold file capabilities")
        run = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "--mount",
                              sys.executable, os.path.abspath(__file__), "--inner", folder,
                              sntp_server], stdout=subprocess.PIPE, timeout=150)
        if run.returncode != 0:
            fail("the namespaced run failed with %d" % run.returncode)
        results = json.loads(run.stdout.decode().strip().splitlines()[-1])
        marker = os.path.join(modules, "libplanted.so.ran")
        ran_in = open(marker).read().split() if os.path.exists(marker) else []
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    for name, r in sorted(results.items()):
        print("%s:" % name, {k: v for k, v in r.items() if k != "stderr"})
    ran_in = sorted(set(os.path.basename(os.path.dirname(p)) + "/" + os.path.basename(p)
                        for p in ran_in))
    print("the planted module ran in:", ran_in)

    # The controls: without the capability the seams and the module reach
    # the helper; the module reaches the window.
    plain = results["plain_helper"]
    if not (plain["seam"] >= 1 and plain["sink"] and plain["built_in"] == 0):
        fail("the plain helper did not take the seams: %s" % plain)
    if "plain/selvora-ajuste" not in ran_in or "cap/Selvora" not in ran_in:
        fail("the planted module did not run where nothing guards against it: %s" % ran_in)

    for name in ("helper", "helper_second"):
        r = results[name]
        if r["code"] != 0 or not r["stdout"].startswith("refused "):
            fail("%s: expected the kernel's refusal, got %d %r\n%s" %
                 (name, r["code"], r["stdout"], r["stderr"]))
        if r["built_in"] != 1 or r["seam"] or r["sink"]:
            fail("%s used the seams or asked more than once: %s" % (name, r))
        seen = r["seen"]
        if not seen or seen["secure"] != 1:
            fail("%s was not seen in secure-execution mode: %s" % (name, seen))
        c = seen["caps"]
        if c["CapPrm"] != 1 << CAP_SYS_TIME or c["CapEff"] or c["CapInh"] or c.get("CapAmb", 0):
            fail("%s while waiting: %s, expected cap_sys_time permitted only" % (name, c))
    if "cap/selvora-ajuste" in ran_in:
        fail("the planted module ran inside the helper with the capability")

    for i in range(5):
        r = results["usage%d" % i]
        if r["code"] != 2 or "usage" not in r["stderr"] or r["stdout"] or r["built_in"] or r["seam"]:
            fail("a wrong argument was not refused with the usage and code 2: %s" % r)

    g = results["gui"]
    if not g["alive"]:
        fail("the window did not keep running:\n" + g["stderr"])
    if g["caps"]["CapPrm"] or g["caps"]["CapEff"] or g["caps"]["CapAmb"]:
        fail("the window holds capabilities: %s" % g["caps"])
    if g["built_in"] < 1:
        fail("the window's helper did not ask the built-in server")
    print("PASS: the helper alone holds cap_sys_time, in secure-execution mode, raised only to "
          "set the clock; no planted module and no seam reached it; the window holds nothing")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 6:
        sys.exit(outer(*sys.argv[1:]))
    else:
        sys.exit("usage: test_privilege.py SELVORA SELVORA_AJUSTE PLANTED_MODULE BUILD_DIR "
                 "SNTP_TEST_SERVER")
