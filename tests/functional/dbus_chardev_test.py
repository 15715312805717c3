#!/usr/bin/env python3
"""The D-Bus character devices with real peers: a private dbus-daemon,
gdbus and a python3-dbus client.  Under -display dbus the human monitor on
a "vc" is a D-Bus device: the client registers one end of a socket pair on
its object, reads the banner and runs "info status"; Owner is the client's
unique name and empty again once it leaves; gdbus monitor sees FEOpened and
Owner change.  A "-chardev dbus" device is exported without Interfaces, an
id with '-' under its escaped path, and "info chardev" (query-chardev
underneath) shows every vc as a socket device: no text console exists.  (Peer-to-peer viewers need a
descriptor handed to the monitor, which it cannot receive on this host:
the unit tests hand them in.)  The Debian guest's serial console is used
over D-Bus too: a client registered on the serial port before the guest
starts sees the kernel log and the shell, and a command typed there runs.
The clipboard object takes a python3-gi peer that serves its own clipboard:
Register (called back for the serial reset), the serial rule of Grab, the
refusals, a second peer turned away until the first leaves the bus.
Arguments: the program, the fetch script and the guest directory."""
import os
import shutil
import subprocess
import sys
import time
import threading

from harness import AssetError, Row, run_rows, wait_until

PROG = os.path.abspath(sys.argv[1])
XML = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui",
                   "dbus-display1.xml")
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
SYSTEM_PYTHON = "/usr/bin/python3"
ROOT = "/org/zuvo/Display1"

# The client: registers on PATH, prints its unique name, the banner, the
# answer to "info status" and the Owner property before and after it
# closes its end; then tries a second Register with a pipe.
CLIENT = r"""
import dbus, os, socket, sys, time
path = sys.argv[1]
bus = dbus.SessionBus()
obj = bus.get_object("org.zuvo", path)
chardev = dbus.Interface(obj, "org.zuvo.Display1.Chardev")
props = dbus.Interface(obj, "org.freedesktop.DBus.Properties")
ours, theirs = socket.socketpair()
chardev.Register(dbus.types.UnixFd(theirs.fileno()))
theirs.close()
print("UNIQUE", bus.get_unique_name())
print("OWNER", props.Get("org.zuvo.Display1.Chardev", "Owner"))
ours.settimeout(10)
def read_until(marker):
    got = b""
    while marker not in got:
        chunk = ours.recv(4096)
        if not chunk:
            break
        got += chunk
    return got.decode(errors="replace")
print("BANNER", repr(read_until(b"(zuvo) ")))
ours.sendall(b"info status\r\n")
print("STATUS", repr(read_until(b"(zuvo) ")))
ours.sendall(b"info chardev\r\n")
print("CHARDEVS", repr(read_until(b"(zuvo) ")))
r, w = os.pipe()
try:
    chardev.Register(dbus.types.UnixFd(r))
    print("PIPE accepted")
except dbus.DBusException as e:
    print("PIPE", e.get_dbus_message())
ours.close()
for _ in range(100):
    if props.Get("org.zuvo.Display1.Chardev", "Owner") == "":
        break
    time.sleep(0.1)
print("AFTER", repr(str(props.Get("org.zuvo.Display1.Chardev", "Owner"))))
"""


# The guest's serial console: registers on PATH, reads the kernel log up to
# the shell, runs a command and prints what came back.
SERIAL_CLIENT = r"""
import dbus, socket, sys
bus = dbus.SessionBus()
obj = bus.get_object("org.zuvo", sys.argv[1])
ours, theirs = socket.socketpair()
dbus.Interface(obj, "org.zuvo.Display1.Chardev").Register(dbus.types.UnixFd(theirs.fileno()))
theirs.close()
ours.settimeout(90)
got = b""
def read_until(marker):
    global got
    while marker not in got:
        chunk = ours.recv(4096)
        if not chunk:
            break
        got += chunk
    return marker in got
print("KERNEL", read_until(b"ZUVO-INIT-READY") and b"Linux version" in got)
ours.sendall(b"echo answer-$((6 * 7))\n")
print("ANSWER", read_until(b"answer-42"))
"""


# A clipboard peer on its own bus connection: serves
# "/org/zuvo/Display1/Clipboard", logging what the emulator calls on it, and
# prints what the emulator answers to its own calls.  A second connection
# plays a second viewer.
CLIPBOARD_PEER = r"""
import sys, time
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
PATH = "/org/zuvo/Display1/Clipboard"
IFACE = "org.zuvo.Display1.Clipboard"
TEXT = "text/plain;charset=utf-8"
info = Gio.DBusNodeInfo.new_for_xml(open(sys.argv[1]).read()).lookup_interface(IFACE)
address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
def connect():
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
calls = []
def on_call(conn, sender, path, iface, method, params, inv):
    calls.append(method)
    inv.return_value(None)
first = connect()
first.register_object(PATH, info, on_call, None, None)
def call(conn, method, args=None):
    try:
        conn.call_sync("org.zuvo", PATH, IFACE, method, args, None, Gio.DBusCallFlags.NONE,
                       10000, None)
        return "ok"
    except GLib.Error as e:
        msg = e.message
        return msg.split(": ", 1)[1] if msg.startswith("GDBus.Error:") else msg
def wait_for(method):
    ctx = GLib.MainContext.default()
    end = time.monotonic() + 10
    while method not in calls and time.monotonic() < end:
        ctx.iteration(False)
        time.sleep(0.01)
    return method in calls
def grab(conn, sel, serial, mimes=(TEXT,)):
    return call(conn, "Grab", GLib.Variant("(uuas)", (sel, serial, list(mimes))))
def request(conn, sel, mimes=(TEXT,)):
    return call(conn, "Request", GLib.Variant("(uas)", (sel, list(mimes))))
print("BEFORE", grab(first, 0, 1))
print("REGISTER", call(first, "Register"))
print("CALLBACK", wait_for("Register"))
second = connect()
print("SECOND", call(second, "Register"))
print("SECOND-GRAB", grab(second, 0, 1))
print("GRAB7", grab(first, 0, 7))
print("GRAB5", grab(first, 0, 5))
print("GRAB7-AGAIN", grab(first, 0, 7))
print("OWN", request(first, 0))
print("EMPTY", request(first, 1))
print("HTML", request(first, 0, ("text/html",)))
print("BAD-RELEASE", call(first, "Release", GLib.Variant("(u)", (3,))))
print("RELEASE", call(first, "Release", GLib.Variant("(u)", (0,))))
print("BAD-GRAB", grab(first, 3, 1))
calls.clear()
first.close_sync(None)
# The emulator hears of it through the bus: then the second may register.
end = time.monotonic() + 10
while time.monotonic() < end:
    got = call(second, "Register")
    if got == "ok":
        break
    time.sleep(0.1)
print("AFTER-LEAVING", got)
"""


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


class Bus:
    """A private session bus, its socket in DIRECTORY."""

    def __init__(self, directory):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                      f"--address=unix:dir={directory}"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        expect(self.address.startswith("unix:"), f"dbus-daemon: {self.address!r}")
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.opt = self.address.replace(",", ",,")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

    def gdbus(self, *args):
        r = subprocess.run(["gdbus"] + list(args), env=self.env, capture_output=True, text=True,
                           timeout=30)
        expect(r.returncode == 0, f"gdbus {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout


def start_program(row, bus, args, node, what, **popen):
    """Starts the program on BUS with ARGS, stopped when the row ends, and waits until the
    object NODE is exported; returns the process and the path of its standard error."""
    err_path = os.path.join(row.dir, "program.err")
    err = open(err_path, "w")
    row.callback(err.close)
    proc = subprocess.Popen([PROG, "-display", f"dbus,addr={bus.opt}"] + args,
                            env=dict(bus.env, SDL_AUDIODRIVER="dummy"), stdout=subprocess.DEVNULL,
                            stderr=err, cwd=row.dir, **popen)

    def stop():
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    row.callback(stop)

    def exported():
        try:
            return node in bus.gdbus("introspect", "--session", "--dest", "org.zuvo",
                                     "--object-path", ROOT)
        except AssertionError:
            return proc.poll() is not None  # gone: the check below says why
    wait_until(exported, what, 60)
    expect(proc.poll() is None, f"the program exited ({proc.returncode}): {open(err_path).read()}")
    return proc, err_path


def row_monitor(tmp):
    """The monitor session, the exported paths, query-chardev."""
    with Row("dbus-chardev", PROG, tmp) as row:
        bus = Bus(row.dir)
        row.callback(bus.stop)
        # The default serial port and monitor, both on a "vc".
        start_program(row, bus, ["-chardev", "dbus,id=c0,name=org.example.c0", "-chardev",
                                 "dbus,id=my-dev.1,name=x"], "Chardev_c0", "the Chardev objects")
        tree = bus.gdbus("introspect", "--session", "--dest", "org.zuvo", "--object-path", ROOT,
                         "--recurse")
        for node in ("Chardev_c0", "Chardev_my_2ddev_2e1", "Chardev_serial0",
                     "Chardev_compat_monitor0"):
            expect(f"node {ROOT}/{node} " in tree, f"{node} in {tree}")

        def props(node):
            out = bus.gdbus("call", "--session", "--dest", "org.zuvo", "--object-path",
                            f"{ROOT}/{node}", "--method", "org.freedesktop.DBus.Properties.GetAll",
                            "org.zuvo.Display1.Chardev")
            return out
        c0 = props("Chardev_c0")
        expect("'Name': <'org.example.c0'>" in c0 and "'Interfaces': <@as []>" in c0, c0)
        mon = props("Chardev_compat_monitor0")
        expect("'Name': <'org.zuvo.monitor.hmp.0'>" in mon and
               "'Interfaces': <['org.zuvo.Display1.Chardev.VCEncoding']>" in mon, mon)
        ser = props("Chardev_serial0")
        expect("'Name': <'org.zuvo.console.serial.0'>" in ser, ser)


        watch = subprocess.Popen(["gdbus", "monitor", "--session", "--dest", "org.zuvo",
                                  "--object-path", f"{ROOT}/Chardev_compat_monitor0"],
                                 env=bus.env, stdout=subprocess.PIPE, text=True)
        row.callback(lambda: (watch.kill(), watch.wait()))
        changes = []
        threading.Thread(target=lambda: changes.extend(watch.stdout), daemon=True).start()
        wait_until(lambda: changes, "gdbus monitor to start", 30)

        client = subprocess.run([SYSTEM_PYTHON, "-c", CLIENT, f"{ROOT}/Chardev_compat_monitor0"],
                                env=bus.env, capture_output=True, text=True, timeout=60)
        expect(client.returncode == 0, f"client: {client.stderr}")
        lines = dict(line.split(" ", 1) for line in client.stdout.splitlines())
        expect(lines["OWNER"] == lines["UNIQUE"], f"Owner: {lines}")
        expect("monitor - type 'help'" in lines["BANNER"], f"banner: {lines}")
        expect("VM status: running" in lines["STATUS"], f"status: {lines}")
        # Every vc is a socket device (the monitor's is connected: to us);
        # none is a text console.
        for label in ("serial0", "parallel0"):
            expect(f"{label}: filename=disconnected:socket" in lines["CHARDEVS"], f"{lines}")
        expect("filename=vc" not in lines["CHARDEVS"], f"{lines}")
        expect(lines["PIPE"] == "Couldn't register FD!", f"second Register: {lines}")
        expect(lines["AFTER"] == "''", f"Owner after: {lines}")
        wait_until(lambda: any("'Owner': <''>" in c for c in changes),
                   "Owner cleared in PropertiesChanged", 30)
        expect(any(f"'Owner': <'{lines['UNIQUE']}'>" in c for c in changes), f"{changes}")


def row_serial(tmp):
    """The Debian guest's serial console over D-Bus: the kernel log, the
    shell, a command run in the guest."""
    kernel = os.path.join(GUESTS or "", "vmlinuz-686")
    initrd = os.path.join(GUESTS or "", "initramfs.cpio.gz")
    if not GUESTS or not os.path.exists(kernel) or not os.path.exists(initrd):
        raise AssetError(f"no test guests in {GUESTS} (scripts/fetch-test-guests)")
    with Row("dbus-chardev-serial", PROG, tmp) as row:
        bus = Bus(row.dir)
        row.callback(bus.stop)
        start_program(row, bus, ["-m", "256", "-kernel", kernel, "-initrd", initrd, "-append",
                                 "console=ttyS0", "-S"], "Chardev_serial0",
                      "the serial port's object", stdin=subprocess.DEVNULL)
        # The client is there before the guest starts: it sees the whole log.
        client = subprocess.Popen([SYSTEM_PYTHON, "-c", SERIAL_CLIENT, f"{ROOT}/Chardev_serial0"],
                                  env=bus.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        row.callback(lambda: (client.kill(), client.wait()))
        wait_until(lambda: "':1." in bus.gdbus(
            "call", "--session", "--dest", "org.zuvo", "--object-path", f"{ROOT}/Chardev_serial0",
            "--method", "org.freedesktop.DBus.Properties.Get", "org.zuvo.Display1.Chardev",
            "Owner"), "the client's registration", 30)
        # The guest starts when the human monitor, on its own D-Bus device,
        # says so.
        mon = subprocess.run([SYSTEM_PYTHON, "-c", START, f"{ROOT}/Chardev_compat_monitor0"],
                             env=bus.env, capture_output=True, text=True, timeout=60)
        expect(mon.returncode == 0, f"cont: {mon.stderr}")
        out, errs = client.communicate(timeout=150)
        lines = dict(line.split(" ", 1) for line in out.splitlines())
        expect(lines.get("KERNEL") == "True", f"kernel log and shell: {out} {errs}")
        expect(lines.get("ANSWER") == "True", f"the command's output: {out} {errs}")


def row_clipboard(tmp):
    """A python3-gi clipboard peer on the bus."""
    with Row("dbus-clipboard", PROG, tmp) as row:
        bus = Bus(row.dir)
        row.callback(bus.stop)
        start_program(row, bus, [], "Clipboard", "the clipboard object")
        peer = subprocess.run([SYSTEM_PYTHON, "-c", CLIPBOARD_PEER, XML], env=bus.env,
                              capture_output=True, text=True, timeout=90)
        expect(peer.returncode == 0, f"peer: {peer.stderr}")
        got = dict(line.split(" ", 1) for line in peer.stdout.splitlines())
        want = {
            "BEFORE": "Unregistered caller",
            "REGISTER": "ok",
            "CALLBACK": "True",  # the serial reset, the machine running
            "SECOND": "Clipboard peer already registered!",
            "SECOND-GRAB": "Unregistered caller",
            "GRAB7": "ok",
            "GRAB5": "ok",  # older: answered, and dropped
            "GRAB7-AGAIN": "ok",
            "OWN": "Empty clipboard",  # its own offer is not served back
            "EMPTY": "Empty clipboard",
            "HTML": "Empty clipboard",
            "BAD-RELEASE": "Invalid clipboard selection: 3",
            "RELEASE": "ok",
            "BAD-GRAB": "Invalid clipboard selection: 3",
            "AFTER-LEAVING": "ok",
        }
        expect(got == want, f"peer saw {got}, expected {want}; {peer.stderr}")


# A client's start: registers one end of a socket pair on the device
# sys.argv[1] and keeps the other as `ours`.
REGISTERED = r"""
import dbus, socket, sys
obj = dbus.SessionBus().get_object("org.zuvo", sys.argv[1])
ours, theirs = socket.socketpair()
dbus.Interface(obj, "org.zuvo.Display1.Chardev").Register(dbus.types.UnixFd(theirs.fileno()))
theirs.close()
"""


# Registers on the monitor and floods it with commands, never reading what
# comes back; keeps its end open until told to stop.
SILENT_CLIENT = REGISTERED + r"""
ours.settimeout(5)
sent = 0
try:
    for _ in range(2000):
        ours.sendall(b"help\r\n")
        sent += 1
except socket.timeout:
    pass
# What the monitor has written and we have not read.
import fcntl, struct, termios, time
def queued():
    return struct.unpack("i", fcntl.ioctl(ours.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
time.sleep(1)
first = queued()
time.sleep(1)
print("SENT", sent, first, queued(), flush=True)
sys.stdin.read()
"""


def row_monitor_never_read(tmp):
    """A client that registers on the monitor and never reads: the output
    waits on the socket, and the main loop keeps serving the bus."""
    with Row("dbus-chardev-silent", PROG, tmp) as row:
        bus = Bus(row.dir)
        row.callback(bus.stop)
        proc, err_path = start_program(row, bus, [], "Chardev_compat_monitor0",
                                       "the monitor's object")
        client = subprocess.Popen([SYSTEM_PYTHON, "-c", SILENT_CLIENT,
                                   f"{ROOT}/Chardev_compat_monitor0"], env=bus.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        row.callback(lambda: (client.kill(), client.wait()))
        sent = client.stdout.readline().split()
        expect(len(sent) == 4 and sent[0] == "SENT", f"client: {sent!r}")
        # The socket holds all it will take of the output (2000 helps'
        # worth): it stays put.
        expect(int(sent[2]) > 8192 and sent[2] == sent[3], f"queued on the socket: {sent}")
        start = time.monotonic()
        name = bus.gdbus("call", "--session", "--dest", "org.zuvo", "--object-path",
                         f"{ROOT}/VM", "--method", "org.freedesktop.DBus.Properties.Get",
                         "org.zuvo.Display1.VM", "Name")
        expect("ZUVO" in name or "'" in name, f"VM Name: {name}")
        expect(time.monotonic() - start < 10, "the main loop was held up")
        owner = bus.gdbus("call", "--session", "--dest", "org.zuvo", "--object-path",
                          f"{ROOT}/Chardev_compat_monitor0", "--method",
                          "org.freedesktop.DBus.Properties.Get", "org.zuvo.Display1.Chardev",
                          "Owner")
        expect("':1." in owner, f"the silent client is still the owner: {owner}")
        client.stdin.close()
        client.wait(30)
        wait_until(lambda: "''" in bus.gdbus(
            "call", "--session", "--dest", "org.zuvo", "--object-path",
            f"{ROOT}/Chardev_compat_monitor0", "--method", "org.freedesktop.DBus.Properties.Get",
            "org.zuvo.Display1.Chardev", "Owner"), "the monitor free again", 30)
        expect(proc.poll() is None,
               f"the program exited ({proc.returncode}): {open(err_path).read()}")


def row_explicit_vc_monitor(tmp):
    """An explicit "-monitor vc" is opened before the display is chosen: a text console that
    the D-Bus display shows, the machine running on."""
    with Row("dbus-chardev-vc-monitor", PROG, tmp) as row:
        bus = Bus(row.dir)
        row.callback(bus.stop)
        proc, err_path = start_program(row, bus, ["-monitor", "vc"], "Chardev_serial0",
                                       "the display's objects")
        time.sleep(2)  # past the first cursor blink of the text console
        expect(proc.poll() is None,
               f"the program exited ({proc.returncode}): {open(err_path).read()}")


# Continues a machine started with -S through its D-Bus monitor.
START = REGISTERED + r"""
ours.settimeout(30)
got = b""
while b"(zuvo) " not in got:
    got += ours.recv(4096)
ours.sendall(b"cont\r\n")
got = b""
while b"(zuvo) " not in got:
    got += ours.recv(4096)
"""


if __name__ == "__main__":
    if not shutil.which("dbus-daemon"):
        print("SKIP: dbus-daemon is not installed (scripts/install-deps)")
        sys.exit(0)
    sys.exit(run_rows([("monitor", row_monitor), ("serial", row_serial),
                      ("clipboard", row_clipboard), ("monitor-never-read", row_monitor_never_read),
                      ("explicit-vc-monitor", row_explicit_vc_monitor)], prefix="zuvo-dbuschar-"))
