"""A network of one's own: a user namespace (root mapped), with a network and
a mount namespace, held open by one process; its loopback interface up (with
or without 127.0.0.1), a hosts file and a resolv.conf of its own bind-mounted
over the machine's. Programs join it with nsenter (enter()); the program
under test then makes a user namespace of its own inside it, as everywhere
(program.Program.start). Nothing in it can reach beyond the loopback
interface, and nothing in it can set the clock.

In a namespace the tests' SNTP server and DNS server listen on whatever
address and port they like: the machine's own are not touched."""

import json
import os
import subprocess
import sys

from common import Failure, Skip, require_tools

DNS_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dns_server.py")

_HOLDER = r"""
set -e
ip link set lo up
if [ "$1" = no ]; then ip addr del 127.0.0.1/8 dev lo; fi
if [ -n "$2" ]; then mount --bind "$2" /etc/hosts; fi
if [ -n "$3" ]; then mount --bind "$3" /etc/resolv.conf; fi
echo ready
exec cat >/dev/null
"""


class Network:
    """hosts: the hosts file's lines ("ADDRESS NAME ..."), or None for the
    machine's; ipv4=False takes 127.0.0.1 away (only ::1 is left);
    nameserver: the address the resolver asks (a DNS server started with
    dns() in the namespace), or None for the machine's resolv.conf (whose
    servers are unreachable from here)."""

    def __init__(self, procs, folder, hosts=None, ipv4=True, nameserver=None):
        require_tools("unshare", "nsenter", "ip")
        self.procs = procs
        os.makedirs(folder, exist_ok=True)
        hosts_file = resolv_file = ""
        if hosts is not None:
            hosts_file = os.path.join(folder, "hosts")
            with open(hosts_file, "w") as f:
                f.write("".join(line + "\n" for line in hosts))
        if nameserver is not None:
            resolv_file = os.path.join(folder, "resolv.conf")
            with open(resolv_file, "w") as f:
                f.write("nameserver %s\noptions timeout:5 attempts:1\n" % nameserver)
        self.holder = procs.start(
            ["unshare", "--user", "--map-root-user", "--net", "--mount", "sh", "-c", _HOLDER,
             "holder", "yes" if ipv4 else "no", hosts_file, resolv_file],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self.holder.stdout.readline().strip() != b"ready":
            error = self.holder.stderr.read().decode(errors="replace").strip()
            self.holder.wait()
            raise Skip("no network namespace here: %s" % (error or self.holder.returncode))

    def enter(self, argv=()):
        """The command that runs argv inside the namespace."""
        return ["nsenter", "--target", str(self.holder.pid), "--user", "--net", "--mount",
                "--preserve-credentials", "--wd=" + os.getcwd(), *argv]

    def run(self, argv, timeout=10):
        """Runs argv inside the namespace; its output."""
        return subprocess.run(self.enter(argv), capture_output=True, text=True, timeout=timeout,
                              check=True).stdout

    def dns(self, names, delay_ms=0, address="127.0.0.1"):
        """Starts the DNS server on port 53 of the namespace: names maps a
        name to its addresses, in the order given; each answer comes after
        delay_ms. Returns the process (its stdout a pipe of JSON lines)."""
        argv = [sys.executable, DNS_SERVER, "--address", address, "--delay", str(delay_ms)]
        argv += ["%s=%s" % (name, ",".join(addresses)) for name, addresses in names.items()]
        proc = self.procs.start(self.enter(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = proc.stdout.readline()
        if not first or "port" not in json.loads(first):
            raise Failure("the DNS server did not start (code %s)" % proc.wait())
        return proc

    def close(self):
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()

