#!/usr/bin/env python3
"""The D-Bus display with real peers: a private dbus-daemon, gdbus, a viewer
on Debian's Python with Gio (dbus_viewer.py) and an input client with
python3-dbus, against the Debian guest on the SVGA adapter's frame buffer.
The viewer's rebuilt frame must equal the monitor's screendump after the
guest's pattern and again after a mode switch; keys pressed through the
Keyboard interface reach the guest's evdev and are let go when the viewer
leaves; SetAbsPosition moves the USB tablet; a viewer that stops reading
gets stale frames dropped while the emulator's memory stays bounded.  The
same frames, keys and tablet in peer-to-peer mode, the viewer's socket
handed to the monitor with "getfd" (SCM_RIGHTS) and then to "add_client",
where a peer running as another user is refused.
The refusals at start-up and of "add_client".  Arguments:
the program, the fetch script, the guest directory and the kit's cache."""
import array
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

from harness import (AssetError, Kit, Row, fields, image_difference, pil, run_rows, screendump,
                     wait_until)

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
HERE = os.path.dirname(os.path.abspath(__file__))
XML = os.path.join(HERE, "..", "..", "ui", "dbus-display1.xml")
VIEWER = os.path.join(HERE, "dbus_viewer.py")
PROBE = os.path.join(HERE, "dbus_peer_probe.py")
SYSTEM_PYTHON = "/usr/bin/python3"
CONSOLE = "/org/zuvo/Display1/Console_0"
ADAPTER = ["-vga", "vmware"]
# Set-1 key numbers and the Linux key codes the guest must see.
KEYS = [(0x1e, 30), (0x30, 48), (0x2e, 46)]
X8R8G8B8, R5G6B5 = 0x20020888, 0x10020565


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


class Bus:
    """A private session bus."""

    def __init__(self, directory):
        # Its socket in the row's directory, which the row removes.
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                      f"--address=unix:dir={directory}"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     cwd=directory)
        self.address = self.proc.stdout.readline().strip()
        expect(self.address.startswith("unix:"), f"dbus-daemon: {self.address!r}")
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        # As an option value: commas doubled.
        self.opt = self.address.replace(",", ",,")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def gdbus(self, *args):
        r = subprocess.run(["gdbus"] + list(args), env=self.env, capture_output=True, text=True,
                           timeout=30)
        expect(r.returncode == 0, f"gdbus {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout


def end_child(proc):
    """Ends PROC, a peer that leaves when its standard input closes."""
    if proc.poll() is None:
        proc.stdin.close()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class LineChild:
    """A peer process that talks in lines: they are collected as they come,
    and it leaves when its standard input closes."""

    def __init__(self, cmd, log, what, pass_fds=()):
        self.what = what
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(log, "ab"), text=True, pass_fds=pass_fds)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append("EOF")
            self.cond.notify_all()

    def wait(self, pattern, start=0, timeout=60):
        """The first line from index START matching PATTERN, and its index."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if rx.match(self.lines[i]):
                        return i, self.lines[i]
                left = deadline - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] == "EOF"):
                    raise AssertionError(f"{self.what} gave no {pattern!r}; its lines: "
                                         f"{self.lines[-15:]}")
                self.cond.wait(min(left, 1))

    def command(self, line, answer, timeout=60):
        start = len(self.lines)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.wait(answer, start, timeout)[1]

    def stop(self):
        end_child(self.proc)


class Viewer(LineChild):
    """dbus_viewer.py as a child process."""

    def __init__(self, args, directory, pass_fds=(), prefix=()):
        super().__init__(list(prefix) + [SYSTEM_PYTHON, VIEWER, XML] + list(args),
                         os.path.join(directory, "viewer.log"), "the viewer", pass_fds)
        self.dir = directory

    def call(self, iface, method, sig, args):
        return self.command(f"call {iface} {method} {sig} {json.dumps(args)}", "(REPLY|ERROR) ")

    def frame(self, path):
        self.command(f"dump {path}", "DUMPED ")
        with open(path, "rb") as fh:
            head = fh.readline().split()
            w, h, stride, fmt = (int(x) for x in head)
            data = fh.read()
        Image = pil().Image
        raw = {X8R8G8B8: "BGRX", R5G6B5: "BGR;16"}.get(fmt)
        expect(raw, f"the viewer got pixel format 0x{fmt:08x}")
        return Image.frombuffer("RGB", (w, h), data, "raw", raw, stride, 1)


def input_client(bus, script):
    """Runs SCRIPT with python3-dbus's Console_0 proxy as `con` on BUS."""
    code = ("import dbus\n"
            f"bus = dbus.bus.BusConnection({bus.address!r})\n"
            f"con = bus.get_object('org.zuvo', {CONSOLE!r})\n" + script)
    r = subprocess.run([SYSTEM_PYTHON, "-c", code], capture_output=True, text=True, timeout=60)
    expect(r.returncode == 0, f"the python3-dbus client: {r.stderr.strip()[-800:]}")
    return r.stdout


def same_frame(m, viewer, directory, what, timeout=30, size=None):
    """The viewer's frame equals the screendump, pixel for pixel (once the
    frame has SIZE, when given: a mode the guest just set reaches the
    console a little later on some of the adapter's roads)."""
    deadline = time.monotonic() + timeout
    dump = os.path.join(directory, "screen.png")
    while True:
        screendump(m, dump)
        frame = viewer.frame(os.path.join(directory, "frame.raw"))
        frac, worst = image_difference(dump, frame, tolerance=0)
        if (frac == 0 and (size is None or frame.size == size)) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    expect(frac == 0, f"{what}: the viewer's frame differs from the screendump in "
                      f"{frac:.4%} of the pixels (by up to {worst}); size {frame.size}")
    return frame.size


def updates_inside_frames(viewer):
    """Every Update lies within the frame of the Scanout before it: after a
    switch, nothing partial comes before the new full frame."""
    size = None
    for line in viewer.lines:
        w = line.split()
        if w[:2] == ["MSG", "Scanout"]:
            size = (int(w[2]), int(w[3]))
        elif w[:2] == ["MSG", "Update"]:
            x, y, uw, uh = (int(v) for v in w[2:6])
            expect(size and x + uw <= size[0] and y + uh <= size[1],
                   f"{line!r} outside the frame {size}")


INIT = """for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null
fbpattern /dev/fb0
read go
drmtest 1024x768
evread &
read go
while true; do drmtest --bench; done
"""


def guest(row, extra, **kw):
    kit = Kit.from_args(GUESTS, CACHE)
    initrd = kit.initramfs("dbus-display", modules=["vmwgfx", "uhci_hcd", "usbhid", "hid_generic",
                                                     "evdev"],
                           programs=["fbpattern", "drmtest", "evread"], init=INIT, shell=False)
    return row.boot(kit.asset("vmlinuz-686"), initrd,
                    extra=ADAPTER + ["-machine", "usb=on", "-device", "usb-tablet"] + extra,
                    zmp=True, **kw)


def check_guest(m, viewer, row, keys):
    """The pattern, the mode switch, keys through KEYS(number, down), the
    tablet; the viewer's connection closing lets go of held keys."""
    f = fields(m.wait_for("ZUVO-FB-DONE", 300))
    size = same_frame(m, viewer, row.dir, "fbpattern")
    expect(size == (int(f["width"]), int(f["height"])), f"frame {size} for {f}")
    m.send("\n")
    f = fields(m.wait_for("ZUVO-DRMTEST-MODE", 120))
    got = same_frame(m, viewer, row.dir, "after the mode switch", size=(1024, 768))
    expect(got == (1024, 768), f"the mode switch: {got} for {f}")
    updates_inside_frames(viewer)
    m.send("\n")
    line = m.wait_for(re.compile(r"ZUVO-EV-(READY|FAILED)[^\n]*"), 60)
    expect("READY" in line, f"evread: {line}")
    start = len(m.out)
    for number, _ in KEYS:
        keys(number, True)
    keys(KEYS[0][0], False)
    m.wait_for(f"type=1 code={KEYS[0][1]} value=0", 60)
    for _, code in KEYS:
        expect(f"type=1 code={code} value=1".encode() in m.out[start:], f"key {code} pressed")
    # The other keys are still down: the viewer's going releases them.
    viewer.command("close", "CLOSED")
    wait_until(lambda: all(f"type=1 code={code} value=0".encode() in m.out[start:]
                           for _, code in KEYS[1:]), "the held keys let go", 60)
    return start


def check_tablet(m, call, size):
    """SetAbsPosition moves the tablet to the position scaled from the
    console's SIZE to the tablet's 0..0x7fff; the bounds and buttons."""
    w, h = size
    x, y = w // 4, h * 3 // 4
    want = (x * 0x7fff // w, y * 0x7fff // h)
    start = len(m.out)
    r = call("SetAbsPosition", [x, y])
    expect(r.startswith("REPLY"), f"SetAbsPosition: {r}")
    try:
        wait_until(lambda: re.search(b"type=3 code=1 value=%d\\b" % want[1], m.out[start:]),
                   "ABS_Y", 30)
    except AssertionError:
        seen = re.findall(rb"ZUVO-EV [^\n]*", m.out[start:])[-10:]
        raise AssertionError(f"SetAbsPosition({x}, {y}) on {w}x{h}: the guest saw {seen}")
    expect(re.search(b"type=3 code=0 value=%d\\b" % want[0], m.out[start:]),
           f"ABS_X of {x} of {w}")
    r = call("SetAbsPosition", [w, 0])
    expect("Invalid mouse position" in r, f"SetAbsPosition({w}, 0): {r}")
    r = call("Press", [10])
    expect("Invalid mouse button" in r, f"button 10: {r}")


def introspection(bus):
    xml = bus.gdbus("introspect", "--session", "--dest", "org.zuvo", "--object-path", CONSOLE,
                    "--xml")
    got = re.sub(r"\s+", " ", xml)
    for want in ['<method name="RegisterListener"> <arg type="h" name="listener" direction="in"/>',
                 '<method name="SetUIInfo"> <arg type="q" name="width_mm" direction="in"/> '
                 '<arg type="q" name="height_mm" direction="in"/> <arg type="i" name="xoff" '
                 'direction="in"/> <arg type="i" name="yoff" direction="in"/> <arg type="u" '
                 'name="width" direction="in"/> <arg type="u" name="height" direction="in"/>',
                 '<method name="SendEvent"> <arg type="u" name="kind" direction="in"/> '
                 '<arg type="t" name="num_slot" direction="in"/> <arg type="d" name="x" '
                 'direction="in"/> <arg type="d" name="y" direction="in"/>',
                 '<property type="b" name="IsAbsolute" access="read"/>',
                 '<property type="i" name="MaxSlots" access="read"/>']:
        expect(want in got, f"the introspection lacks {want!r}")
    ours = re.findall(r'<interface name="(org\.zuvo[^"]*)"', xml)
    expect(sorted(ours) == sorted("org.zuvo.Display1." + n for n in
                                  ("Console", "Keyboard", "Mouse", "MultiTouch", "UIInfo")),
           f"interfaces {ours}")
    expect("<signal" not in xml.split("org.zuvo", 1)[1], "a signal on our interfaces")
    props = {}
    for name in ("Name", "UUID", "ConsoleIDs"):
        props[name] = bus.gdbus("call", "--session", "--dest", "org.zuvo", "--object-path",
                                "/org/zuvo/Display1/VM", "--method",
                                "org.freedesktop.DBus.Properties.Get", "org.zuvo.Display1.VM",
                                name).strip()
    expect(props == {"Name": "(<'dbus-row'>,)",
                     "UUID": "(<'6b1c7ad2-1f1e-4f4e-9d4a-0123456789ab'>,)",
                     "ConsoleIDs": "(<[uint32 0]>,)"}, f"VM properties: {props}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as fh:
        return int(re.search(r"VmRSS:\s+(\d+)", fh.read()).group(1))


def host_rss_kib(pid, guest_mib=256):
    """The emulator's resident memory less the resident part of the guest's
    RAM (its one private anonymous mapping of GUEST_MIB): pages the guest
    touches for the first time are the guest's, whoever reads the frames."""
    ram, size = None, None
    with open(f"/proc/{pid}/smaps") as fh:
        for line in fh:
            head = re.match(r"([0-9a-f]+)-([0-9a-f]+) rw-p 0+ 00:00 0\s*$", line)
            if head:
                size = int(head.group(2), 16) - int(head.group(1), 16)
            elif re.match(r"[0-9a-f]+-[0-9a-f]+ ", line):
                size = None
            elif line.startswith("Rss:") and size == guest_mib << 20:
                expect(ram is None, "two mappings of the guest's RAM size")
                ram = int(line.split()[1])
    expect(ram is not None, "no mapping of the guest's RAM")
    return rss_kib(pid) - ram


def hand_over(m, fd, name="viewer"):
    """Passes FD to the monitor with "getfd" (SCM_RIGHTS) and then to
    "add_client" as a D-Bus display peer; the two replies."""
    c = m.zmp()
    req = json.dumps({"execute": "getfd", "arguments": {"fdname": name}}).encode()
    c.sock.sendmsg([req], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
    got = c.reply()
    return got, c.cmd("add_client", {"protocol": "@dbus-display", "fdname": name})


def other_user_refused(m):
    """A peer handed in by add_client whose process runs as user nobody
    (root only): the emulator refuses its handshake."""
    if os.getuid() != 0:
        print("SKIP the other-user peer: needs root", flush=True)
        return
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    with ours, theirs, open(PROBE) as fh:
        got, added = hand_over(m, theirs.fileno(), "nobody")
        expect(got == {"return": {}} and added == {"return": {}}, f"{got} {added}")
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            SYSTEM_PYTHON, "-c", fh.read(), str(ours.fileno())],
                           pass_fds=(ours.fileno(),), capture_output=True, text=True,
                           timeout=60, cwd="/")
    expect(r.stdout.startswith("PEER REFUSED"), f"a peer of user nobody: {r.stdout!r} "
                                                f"{r.stderr.strip()[-400:]!r}")

    def err():
        with open(m.err_path, errors="replace") as fh:
            return fh.read()
    wait_until(lambda: "Failed to accept D-Bus client: " in err(), "the refusal's report", 30)


def row_p2p(tmp):
    """Peer to peer: a viewer on a socket handed in through the monitor gets
    the frames, drives the keys and the tablet over that one connection; a
    peer of another user is refused first."""
    with Row("dbus-p2p", PROG, tmp) as row:
        m = guest(row, ["-display", "dbus,p2p=on"])
        other_user_refused(m)
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        with ours, theirs:
            r = m.zmp().cmd("getfd", {"fdname": "viewer"})
            expect(r.get("error", {}).get("desc") == "No file descriptor supplied via SCM_RIGHTS",
                   f"getfd without a descriptor: {r}")
            got, added = hand_over(m, theirs.fileno())
            expect(got == {"return": {}} and added == {"return": {}},
                   f"getfd {got}, add_client {added}")
            theirs.close()
            viewer = row.enter_context(contextlib_closing(
                Viewer(["--fd", str(ours.fileno())], row.dir, pass_fds=(ours.fileno(),))))
        viewer.wait("READY")
        expect("REGISTER ok" in viewer.lines, f"RegisterListener: {viewer.lines}")

        def keys(number, down):
            r = viewer.call("org.zuvo.Display1.Keyboard", "Press" if down else "Release", "(u)",
                            [number])
            expect(r.startswith("REPLY"), f"key {number}: {r}")
        check_guest(m, viewer, row, keys)

        def prop(name):
            r = viewer.call("org.freedesktop.DBus.Properties", "Get", "(ss)",
                            ["org.zuvo.Display1.Console", name])
            return int(re.search(r"\d+", r).group(0))
        check_tablet(m, lambda method, args: viewer.call(
            "org.zuvo.Display1.Mouse", method, "(" + "u" * len(args) + ")", args),
            (prop("Width"), prop("Height")))
        return "frames, keys and tablet over a peer handed in by getfd and add_client"


def row_bus(tmp):
    """Session bus: introspection, the VM properties, PropertiesChanged of a
    mode switch, the frames, keys, the tablet, and a stalled viewer."""
    with Row("dbus-bus", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        m = guest(row, ["-display", "dbus", "-name", "dbus-row", "-uuid",
                        "6b1c7ad2-1f1e-4f4e-9d4a-0123456789ab", "-trace", "dbus_filter"],
                  env=bus.env)
        wait_until(lambda: "org.zuvo" in bus.gdbus("call", "--session", "--dest",
                                                   "org.freedesktop.DBus", "--object-path", "/",
                                                   "--method", "org.freedesktop.DBus.ListNames"),
                   "the name org.zuvo", 60)
        introspection(bus)
        a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        with a, b:
            _, added = hand_over(m, b.fileno())
        expect(added.get("error", {}).get("desc") == "p2p connections not accepted in bus mode",
               f"add_client in bus mode: {added}")
        monitor = subprocess.Popen(["gdbus", "monitor", "--session", "--dest", "org.zuvo",
                                    "--object-path", CONSOLE], env=bus.env,
                                   stdout=subprocess.PIPE, text=True)
        row.callback(lambda: (monitor.kill(), monitor.wait()))
        changes = []
        threading.Thread(target=lambda: changes.extend(monitor.stdout), daemon=True).start()
        viewer = row.enter_context(contextlib_closing(Viewer(["--bus", bus.address], row.dir)))
        viewer.wait("READY")
        expect("REGISTER ok" in viewer.lines, f"RegisterListener: {viewer.lines}")

        def keys(number, down):
            input_client(bus, f"con.{'Press' if down else 'Release'}(dbus.UInt32({number}), "
                              "dbus_interface='org.zuvo.Display1.Keyboard')\n")
        check_guest(m, viewer, row, keys)
        switches = [c for c in changes if "org.zuvo.Display1.Console" in c and "Width" in c]
        expect(switches and all(c.index("'Height'") < c.index("'Width'") for c in switches) and
               any("'Width': <uint32 1024>" in c for c in switches),
               f"PropertiesChanged of the mode switch: {switches}")

        def mouse(method, args):
            code = (f"try:\n    con.{method}(*[dbus.UInt32(a) for a in {args!r}], "
                    "dbus_interface='org.zuvo.Display1.Mouse')\n    print('REPLY')\n"
                    "except dbus.DBusException as e:\n    print('ERROR', e.get_dbus_message())\n")
            return input_client(bus, code).strip()
        def prop(name):
            out = bus.gdbus("call", "--session", "--dest", "org.zuvo", "--object-path", CONSOLE,
                            "--method", "org.freedesktop.DBus.Properties.Get",
                            "org.zuvo.Display1.Console", name)
            return int(re.search(r"uint32 (\d+)", out).group(1))
        check_tablet(m, mouse, (prop("Width"), prop("Height")))

        # A viewer that stops reading while the guest draws full frames.
        m.send("\n")
        m.wait_for("ZUVO-DRMTEST-BENCH", 120)
        idle = host_rss_kib(m.proc.pid)
        stall = row.enter_context(contextlib_closing(
            Viewer(["--bus", bus.address, "--mode", "stall"], row.dir)))
        stall.wait("READY")
        expect("REGISTER ok" in stall.lines, f"the stalled viewer: {stall.lines}")
        benches = len(re.findall(rb"ZUVO-DRMTEST-BENCH", m.out))
        peak = 0
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            peak = max(peak, host_rss_kib(m.proc.pid))
            time.sleep(0.5)
        m.wait_for("ZUVO-DRMTEST-BENCH", 60)
        m.wait_for("ZUVO-DRMTEST-BENCH", 60)
        # A listener holds at most three frames: the one being written, the
        # one queued and a full frame that supersedes it, and a fourth is
        # being serialized while they are held.  GDBus serializes each frame
        # into a buffer that grows by doubling, so a 1024x768 or a 1280x800
        # frame (the console's mode between bench runs) holds 4 MiB.  Every
        # bench update is a full frame here, so the reading viewer's
        # listener has its own frames in flight as well.  Measured, the host
        # side grows about 15 MiB with both viewers reading and 17-38 MiB
        # with one stalled (the most with other rows running), then stays
        # flat; a listener that kept every frame would pass the bound
        # within seconds.
        frame_kib = 4096
        expect(peak - idle < 2 * 4 * frame_kib + 16384,
               f"RSS less the guest's RAM grew from {idle} KiB to {peak} KiB with a stalled "
               "viewer")
        with open(m.err_path, errors="replace") as fh:
            err = fh.read()
        expect(re.search(r"dbus_filter serial=\d+ \(<= \d+\)", err), "no stale frame dropped")
        after = len(re.findall(rb"ZUVO-DRMTEST-BENCH", m.out))
        return (f"RSS less the guest's RAM {idle} -> {peak} KiB with a stalled viewer; "
                f"{after - benches} benches")


def row_shared_map(tmp):
    """A viewer on the shared map and one on Scanout/Update watch the same
    guest drawing: at each of its steps both frames equal the screendump,
    and no pixels reach the map viewer over the bus."""
    with Row("dbus-shared-map", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        m = guest(row, ["-display", "dbus"], env=bus.env)
        wait_until(lambda: "org.zuvo" in bus.gdbus("call", "--session", "--dest",
                                                   "org.freedesktop.DBus", "--object-path", "/",
                                                   "--method", "org.freedesktop.DBus.ListNames"),
                   "the name org.zuvo", 60)
        plain = row.enter_context(contextlib_closing(Viewer(["--bus", bus.address], row.dir)))
        mapped = row.enter_context(contextlib_closing(
            Viewer(["--bus", bus.address, "--map", "yes"], row.dir)))
        for v in (plain, mapped):
            v.wait("READY")
            expect("REGISTER ok" in v.lines, f"RegisterListener: {v.lines}")

        def both(what, size=None):
            got = [same_frame(m, v, row.dir, f"{what} ({name})", size=size)
                   for name, v in (("Update", plain), ("shared map", mapped))]
            expect(got[0] == got[1], f"{what}: sizes {got}")
            a = plain.frame(os.path.join(row.dir, "plain.raw"))
            b = mapped.frame(os.path.join(row.dir, "mapped.raw"))
            expect(a.tobytes() == b.tobytes(), f"{what}: the two viewers' frames differ")
            return got[0]
        f = fields(m.wait_for("ZUVO-FB-DONE", 300))
        size = both("fbpattern")
        expect(size == (int(f["width"]), int(f["height"])), f"frame {size} for {f}")
        m.send("\n")
        m.wait_for("ZUVO-DRMTEST-MODE", 120)
        expect(both("after the mode switch", size=(1024, 768)) == (1024, 768), "mode")
        kinds = {line.split()[1] for line in mapped.lines if line.startswith("MSG ")}
        expect({"ScanoutMap", "UpdateMap"} <= kinds and not kinds & {"Scanout", "Update"},
               f"the map viewer got {sorted(kinds)}")
        maps = [line for line in mapped.lines if line.startswith("MSG ScanoutMap")]
        expect(any(" 1024 768 " in line for line in maps), f"maps: {maps}")
        expect(any(line.startswith("MSG Scanout ") for line in plain.lines), "plain Scanout")
        updates = sum(line.startswith("MSG UpdateMap") for line in mapped.lines)
        return f"{len(maps)} maps, {updates} map updates"


class contextlib_closing:
    """A context that stops THING (which has stop())."""

    def __init__(self, thing):
        self.thing = thing

    def __enter__(self):
        return self.thing

    def __exit__(self, *exc):
        self.thing.stop()


def exits(row, args, message, env=None, name="refused"):
    m = row.machine(["-machine", "none"] + args, name=name, env=env)
    try:
        m.proc.wait(60)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{args}: still running")
    with open(m.err_path, errors="replace") as fh:
        err = fh.read()
    expect(m.proc.returncode == 1 and message in err,
           f"{args}: status {m.proc.returncode}, error output {err!r}")


def row_refusals(tmp):
    """The name already owned; addr with p2p; an unreachable bus; GL: each
    ends start-up with status 1."""
    with Row("dbus-refusals", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        m = row.machine(["-machine", "none", "-display", f"dbus,addr={bus.opt}"], name="owner")
        wait_until(lambda: "org.zuvo" in bus.gdbus("call", "--session", "--dest",
                                                   "org.freedesktop.DBus", "--object-path", "/",
                                                   "--method", "org.freedesktop.DBus.ListNames"),
                   "the name org.zuvo", 60)
        # The name is taken: another instance may not queue behind it.
        exits(row, ["-display", f"dbus,addr={bus.opt}"], "dbus: the name org.zuvo is "
              "already owned", name="second-owner")
        m.stop()
        exits(row, ["-display", f"dbus,p2p=on,addr={bus.opt}"],
              "dbus: can't accept both addr=X and p2p=yes options", name="both")
        exits(row, ["-display", f"dbus,addr=unix:path={row.dir}/nothing"],
              "failed to connect to DBus: ", name="unreachable")
        exits(row, ["-display", "dbus,p2p=on,gl=on"], "dbus: GL rendering is not supported",
              name="gl")
        # No D-Bus display: add_client has no one to hand the peer to.
        m = row.machine(["-machine", "none"], name="no-display", zmp=True)
        a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        with a, b:
            _, added = hand_over(m, b.fileno())
        expect(added.get("error") == {"class": "DeviceNotActive",
                                      "desc": "D-Bus display is not in use"},
               f"add_client without the display: {added}")


if __name__ == "__main__":
    if not shutil.which("dbus-daemon"):
        print("SKIP: dbus-daemon is not installed (scripts/install-deps)")
        sys.exit(0)
    only = sys.argv[5:]
    rows = [("refusals", row_refusals), ("bus", row_bus), ("p2p", row_p2p),
            ("shared-map", row_shared_map)]
    sys.exit(run_rows([r for r in rows if not only or r[0] in only], prefix="zuvo-dbus-"))
