"""The program with the clock capability, started by an ordinary user.

A copy of the binary gets `cap_sys_time+p` and is run as user 1000 inside
nested user namespaces (where the kernel refuses to set the clock whatever
the process holds) and a network namespace of its own with only loopback.
The kernel starts it in secure-execution mode; the program must then ignore
SELVORA_SERVERS and SELVORA_CLOCK_SINK (the loopback server they name hears
nothing, no sink file appears), ignore the variables that make Qt read files of the caller's choosing (a
logging configuration that turns on Qt's debug output stays unread), and idle with the
capability permitted but not effective, every other one gone. A plain copy,
run the same way, shows that the seams do reach a program without the
capability.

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
IDLE_AFTER_START = 6.0  # start-up synchronisation (four 500 ms pauses) and then some


def fail(message):
    print("FAIL:", message, flush=True)
    sys.exit(1)


def skip(message):
    print("SKIP:", message, flush=True)
    sys.exit(SKIP)


def caps(pid):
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


def inner(folder, sntp_server):
    """Root of a user and network namespace of its own: bring up loopback,
    serve on it (the tests' loopback SNTP server, answering genuinely), and
    run both copies as user 1000 one namespace further in."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    server = SntpServer(executable=sntp_server)
    address = server.address
    heard = server.requests

    results = {}
    for variant in ("plain", "cap"):
        home = os.path.join(folder, variant, "home")
        os.makedirs(home, exist_ok=True)
        sink = os.path.join(folder, variant, "sink.txt")
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8", "TZ": "UTC",
               "QT_QPA_PLATFORM": "offscreen", "ASAN_OPTIONS": "detect_leaks=0",
               "SELVORA_SERVERS": address + "," + address, "SELVORA_CLOCK_SINK": sink}
        # A configuration file of the caller's: Qt's debug output for all.
        env["QT_LOGGING_CONF"] = os.path.join(folder, "logging.ini")
        before = len(heard)
        proc = subprocess.Popen(["unshare", "--user", "--map-user=1000", "--map-group=1000",
                                 os.path.join(folder, variant, "Selvora")],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        end = time.monotonic() + IDLE_AFTER_START
        while time.monotonic() < end and proc.poll() is None:
            if variant == "plain" and os.path.exists(sink):
                break  # the seams reached it: enough
            time.sleep(0.1)
        result = {"alive": proc.poll() is None, "heard": len(heard) - before,
                  "sink": os.path.exists(sink)}
        if result["alive"]:
            result["caps"] = caps(proc.pid)
            result["secure"] = at_secure(proc.pid)
            proc.send_signal(signal.SIGTERM)
        try:
            _, errors = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, errors = proc.communicate()
        result["stderr"] = errors.decode(errors="replace")[-2000:]
        results[variant] = result
    server.close()
    print(json.dumps(results))


# Categories that speak only at debug level, as the logging file asks; a
# warning carries its category too, so any "qt." line would not do.
DEBUG_ONLY = ("qt.accessibility.cache:", "qt.qpa.input.devices:")


def qt_debug_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith(DEBUG_ONLY)]


def outer(binary, build_dir, sntp_server):
    if os.geteuid() != 0:
        skip("needs root to give a copy the capability")
    for tool in ("setcap", "unshare", "ip"):
        if shutil.which(tool) is None:
            skip("%s is not installed" % tool)
    folder = tempfile.mkdtemp(prefix="privilege-", dir=build_dir)
    try:
        os.chmod(folder, 0o755)
        for variant in ("plain", "cap"):
            os.makedirs(os.path.join(folder, variant))
            shutil.copy2(binary, os.path.join(folder, variant, "Selvora"))
        with open(os.path.join(folder, "logging.ini"), "w") as f:
            f.write("[Rules]\nqt.*.debug=true\n")
        copy = os.path.join(folder, "cap", "Selvora")
        if subprocess.run(["setcap", "cap_sys_time+p", copy]).returncode != 0:
            skip("this file system cannot hold file capabilities")
        run = subprocess.run(["unshare", "--user", "--map-root-user", "--net", sys.executable,
                              os.path.abspath(__file__), "--inner", folder, sntp_server],
                             stdout=subprocess.PIPE, timeout=120)
        if run.returncode != 0:
            fail("the namespaced run failed with %d" % run.returncode)
        results = json.loads(run.stdout.decode().strip().splitlines()[-1])
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    plain, cap = results["plain"], results["cap"]
    print("plain copy:", {k: v for k, v in plain.items() if k != "stderr"})
    print("capability copy:", {k: v for k, v in cap.items() if k != "stderr"})
    # The control: without the capability the seams are honoured.
    if not (plain["sink"] and plain["heard"] >= 1 and qt_debug_lines(plain["stderr"])):
        fail("the plain copy did not take the seams and Qt's logging file: %s" % plain)
    if not cap["alive"]:
        fail("the capability copy did not keep running:\n" + cap["stderr"])
    if qt_debug_lines(cap["stderr"]):
        fail("the capability copy read Qt's logging file of the caller's:\n" +
             "\n".join(qt_debug_lines(cap["stderr"])[:5]))
    if cap["secure"] != 1 or plain["secure"] != 0:
        fail("secure-execution mode: %s for the capability copy, %s for the plain one" %
             (cap["secure"], plain["secure"]))
    if cap["heard"] or cap["sink"]:
        fail("the capability copy used the seams: %d datagrams, sink file %s" %
             (cap["heard"], cap["sink"]))
    c = cap["caps"]
    if c["CapPrm"] != 1 << CAP_SYS_TIME:
        fail("permitted set %#x, expected only cap_sys_time" % c["CapPrm"])
    if c["CapEff"] or c["CapInh"] or c.get("CapAmb", 0):
        fail("capabilities effective while idle: %s" % c)
    print("PASS: secure-execution start ignored the seams and Qt's logging file; "
          "cap_sys_time permitted, nothing effective")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4:
        sys.exit(outer(sys.argv[1], sys.argv[2], sys.argv[3]))
    else:
        sys.exit("usage: test_privilege.py BINARY BUILD_DIR SNTP_TEST_SERVER")
