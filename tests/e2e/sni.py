"""A session bus of a case's own, the StatusNotifierWatcher a panel would run
on it (sni_watcher.py, a process of its own), and a host's view of the
program's item: its properties, its tooltip, its menu and the calls a host
makes (dbus-python, blocking calls)."""

import os
import subprocess
import sys

from common import Failure, Skip, poll, require_tools

WATCHER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_watcher.py")
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"


def require_dbus():
    require_tools("dbus-daemon")
    try:
        import dbus  # noqa: F401
        from gi.repository import GLib  # noqa: F401
    except ImportError as e:
        raise Skip("D-Bus for Python is missing (python3-dbus, python3-gi): %s" % e)


class SessionBus:
    """dbus-daemon with a socket file in folder: reachable from every
    namespace that sees the file (an abstract socket would be bound to one
    network namespace). prefix runs it elsewhere (inside a namespace)."""

    def __init__(self, procs, folder, prefix=()):
        require_dbus()
        os.makedirs(folder, exist_ok=True)
        socket = os.path.join(folder, "bus")
        self.proc = procs.start([*prefix, "dbus-daemon", "--session", "--nofork",
                                 "--print-address=1", "--address=unix:path=" + socket],
                                stdout=subprocess.PIPE)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            raise Failure("dbus-daemon did not start (code %s)" % self.proc.wait())


class Watcher:
    """The watcher process on a bus; stop() ends it as a panel that quits."""

    def __init__(self, procs, bus, prefix=(), host=True):
        self.proc = procs.start([*prefix, sys.executable, WATCHER_SCRIPT, bus.address,
                                 *([] if host else ["--no-host"])], stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            raise Failure("the StatusNotifierWatcher did not start (code %s)" % self.proc.wait())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


class Host:
    """What a panel sees on the bus: the watcher's items, and each item's
    properties and menu."""

    def __init__(self, bus):
        import dbus
        self.dbus = dbus
        self.bus = dbus.bus.BusConnection(bus.address)

    def close(self):
        self.bus.close()

    def _call(self, service, path, interface, method, *args, signature=None):
        obj = self.bus.get_object(service, path, introspect=False)
        return obj.get_dbus_method(method, interface)(*args, signature=signature, timeout=10)

    def watcher_present(self):
        return self.bus.name_has_owner(WATCHER)

    def items(self):
        """The items the watcher holds, as "bus-name/path"."""
        try:
            return [str(i) for i in self._call(WATCHER, "/StatusNotifierWatcher", PROPERTIES,
                                               "Get", WATCHER, "RegisteredStatusNotifierItems")]
        except self.dbus.exceptions.DBusException:
            return []

    def set_host(self, host):
        """A host comes to the watcher, or goes."""
        self._call(WATCHER, "/StatusNotifierWatcher", WATCHER, "SetHost", host, signature="b")

    def registrations(self):
        """Every RegisterStatusNotifierItem call the watcher took."""
        return [str(s) for s in self._call(WATCHER, "/StatusNotifierWatcher", WATCHER,
                                           "Registrations")]

    def wait_item(self, timeout=10):
        """The one item the watcher holds, once it holds one."""
        items = poll(self.items, timeout, 0.05, "the item to register with the watcher")
        return Item(self, items[0])

    def watcher_introspection(self):
        """The watcher's introspection data: Qt reads properties through it."""
        return str(self._call(WATCHER, "/StatusNotifierWatcher",
                              "org.freedesktop.DBus.Introspectable", "Introspect"))


class Item:
    def __init__(self, host, name):
        self.host = host
        self.service, _, path = name.partition("/")
        self.path = "/" + path

    def _call(self, path, interface, method, *args, signature=None):
        return self.host._call(self.service, path, interface, method, *args, signature=signature)

    def prop(self, name):
        return self._call(self.path, PROPERTIES, "Get", ITEM, name)

    def tooltip(self):
        """(title, text) of the ToolTip property."""
        _, _, title, text = self.prop("ToolTip")
        return str(title), str(text)

    def menu(self):
        """[(id, label or "-" for a separator)] of the top level of the menu."""
        path = str(self.prop("Menu"))
        _, (_, _, children) = self._call(path, MENU, "GetLayout", 0, -1, [],
                                         signature="iias")
        entries = []
        for child in children:
            ident, props, _ = child
            entries.append((int(ident), "-" if props.get("type") == "separator"
                            else str(props.get("label", ""))))
        return entries

    def click(self, label):
        """Clicks the menu entry with this label, as the host does."""
        path = str(self.prop("Menu"))
        ident = [i for i, text in self.menu() if text == label]
        if not ident:
            raise Failure("no menu entry %r in %s" % (label, self.menu()))
        self._call(path, MENU, "Event", ident[0], "clicked",
                   self.host.dbus.Int32(0, variant_level=1), 0, signature="isvu")

    def activate(self, x=0, y=0):
        """The host's left click."""
        self._call(self.path, ITEM, "Activate", x, y, signature="ii")
