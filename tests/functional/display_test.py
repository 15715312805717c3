#!/usr/bin/env python3
"""The display choice of the real program: the list of front ends, the
refusal of one that is not there, and a run without a display; the display
commands of both monitors on a machine without consoles; the default text
consoles and "vc" devices added from the monitor; the Debian guest's serial
console read from screendumps; and keys typed through the human monitor's
sendkey reaching the Debian guest's first virtual terminal."""
import json
import os
import select
import subprocess
import sys
import tempfile
import time

from boot_test import fetch_guests  # the same guest software, from the same arguments
from harness import AssetError, Client, pil, stop

# The screen decoder of the console unit tests: it knows only the font file.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "ui"))
import decode_screen  # noqa: E402

FONT = "/usr/share/consolefonts/default8x16.psf.gz"

PROG = sys.argv[1]
NAME = os.path.basename(PROG)
# The fetch script and where it puts the Debian guest software.
FETCH = sys.argv[2] if len(sys.argv) > 2 else None
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None

HELP = ("Available display backend types:\n"
        "none\n"
        "sdl\n"
        "curses\n"
        "dbus\n"
        "\n"
        "Some display backends support suboptions, which can be set with\n"
        "   -display backend,option=value,option=value...\n"
        "For a short list of the suboptions for each display, see the top-level -help "
        "output; more detail is in the documentation.\n")

# (arguments, stdout, last stderr line or None for empty, status)
CASES = [
    (["-display", "help"], HELP, None, 0),
    (["-display", "?"], HELP, None, 0),
    (["-machine", "none", "-nodefaults", "-display", "dbus,p2p=on,addr=unix:path=/nothing"], "",
     f"{NAME}: dbus: can't accept both addr=X and p2p=yes options", 1),
]


def zmp(commands, extra=()):
    """The replies to COMMANDS on a stopped PC machine without consoles."""
    lines = [json.dumps({"execute": "zmp_capabilities"})]
    lines += [json.dumps(c) for c in commands] + [json.dumps({"execute": "quit"})]
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.run([PROG, "-M", "pc", "-nodefaults", "-display", "none", "-S",
                            "-zmp", "stdio", *extra], cwd=d, input="\n".join(lines) + "\n",
                           capture_output=True, text=True, timeout=60)
        left = sorted(os.listdir(d))
    replies = [json.loads(l) for l in p.stdout.splitlines() if l.strip()]
    return [r for r in replies if "return" in r or "error" in r][1:-1], left


def err(desc, cls="GenericError"):
    return {"error": {"class": cls, "desc": desc}}


def hmp(line):
    return {"execute": "human-monitor-command", "arguments": {"command-line": line}}


def commands_without_consoles():
    """None, or what went wrong."""
    r, left = zmp([
        {"execute": "screendump", "arguments": {"filename": "a.ppm"}},
        {"execute": "screendump", "arguments": {"filename": "b.ppm", "head": 1}},
        {"execute": "screendump", "arguments": {"filename": "c.png", "device": "nosuch"}},
        {"execute": "expire_password", "arguments": {"protocol": "vnc", "time": "12x"}},
        {"execute": "expire_password", "arguments": {"protocol": "spice", "time": "+60"}},
        {"execute": "set_password",
         "arguments": {"protocol": "vnc", "password": "x", "connected": "fail"}},
        {"execute": "display-reload", "arguments": {"type": "vnc"}},
        {"execute": "client_migrate_info", "arguments": {"protocol": "vnc", "hostname": "h"}},
        hmp("screendump d.ppm"),
        hmp("screendump e.ppm -f gif"),
        hmp("sendkey ctrl-foo"),
        hmp("info mice"),
    ])
    expect = [
        err("There is no console to take a screendump from"),
        err("'head' must be specified together with 'device'"),
        err("Device 'nosuch' not found", "DeviceNotFound"),
        err("Parameter 'time' doesn't take value '12x'"),
        err("SPICE is not in use", "DeviceNotActive"),
        err("parameter 'connected' must be 'keep' when 'protocol' is 'vnc'"),
        err("vnc is invalid, missing 'CONFIG_VNC'"),
        err("Parameter 'protocol' expects 'spice'"),
        {"return": "Error: There is no console to take a screendump from\r\n"},
        {"return": "Error: invalid parameter value: gif\r\n"},
        {"return": "invalid parameter: foo\r\n"},
        {"return": "* Mouse #%d: ZUVO PS/2 Mouse\r\n" % 2},
    ]
    # The mouse's index is the program's own; take it from the reply.
    if len(r) == len(expect) and "return" in r[-1] and "Mouse #" in r[-1]["return"]:
        expect[-1] = {"return": "* Mouse #%s: ZUVO PS/2 Mouse\r\n"
                                % r[-1]["return"].split("#")[1].split(":")[0]}
    if r != expect:
        return f"replies {r!r}"
    if left:
        return f"files left behind: {left!r}"
    return None


def start_guest(d, sock, serial, append="console=ttyS0"):
    """The Debian guest with its console on the serial port SERIAL, without
    an adapter, its management monitor on SOCK, run in D."""
    return subprocess.Popen([PROG, "-nodefaults", "-vga", "none", "-display", "none",
                             "-serial", serial, "-m", "512",
                             "-kernel", os.path.join(GUESTS, "vmlinuz-686"),
                             "-initrd", os.path.join(GUESTS, "initramfs.cpio.gz"),
                             "-append", append + " no_timer_check",
                             "-zmp", f"unix:{sock},server=on,wait=off"],
                            cwd=d, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def default_consoles():
    """A PC started without "-nodefaults" puts its serial port, parallel
    port and human monitor on text consoles; gdb's "monitor" command asks
    the human monitor.  None, or what went wrong."""
    with tempfile.TemporaryDirectory() as d:
        sock = os.path.join(d, "gdb.sock")
        p = subprocess.Popen([PROG, "-M", "pc", "-display", "none", "-S",
                              "-chardev", f"socket,id=gdb,path={sock},server=on,wait=off",
                              "-gdb", "chardev:gdb"], cwd=d, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(sock):
                if p.poll() is not None:
                    return f"the program ended (status {p.returncode}): {p.stderr.read()!r}"
                if time.monotonic() > deadline:
                    return "no debugger socket"
                time.sleep(0.05)
            r = subprocess.run(["gdb", "-nx", "-q", "-batch",
                                "-ex", f"target remote | socat - UNIX-CONNECT:{sock}",
                                "-ex", "monitor info chardev"],
                               capture_output=True, text=True, timeout=60)
            # gdb prints what the monitor answers on its error stream.
            got = {l.strip() for l in (r.stdout + r.stderr).splitlines()}
            want = {"compat_monitor0: filename=vc", "parallel0: filename=vc",
                    "serial0: filename=vc"}
            if not want <= got:
                return f"info chardev says {r.stdout!r} {r.stderr!r}"
            return None
        finally:
            stop(p)


def vc_devices_from_the_monitor():
    """ZMP chardev-add of text consoles: the good ones work, a bad encoding
    fails with the enumeration's message and a size no surface can have is
    refused.  None, or what went wrong."""
    def add(name, data):
        return {"execute": "chardev-add",
                "arguments": {"id": name, "backend": {"type": "vc", "data": data}}}
    r, _ = zmp([add("v1", {}), add("v2", {"cols": 100, "rows": 30, "encoding": "cp437"}),
                add("v3", {"encoding": "latin1"}), add("v4", {"width": 70000, "height": 10}),
                hmp("info chardev")])
    expect = [{"return": {}}, {"return": {}},
              err("Parameter 'encoding' does not accept value 'latin1'"),
              err("Failed to add chardev 'v4': the console size is out of range "
                  "(1 to 16384 pixels each way)")]
    if r[:4] != expect:
        return f"replies {r[:4]!r}"
    listed = sorted(r[4]["return"].split("\r\n"))
    if "v1: filename=vc" not in listed or "v2: filename=vc" not in listed:
        return f"info chardev says {listed!r}"
    return None


def screen_text(path):
    """The text rows of a PPM or PNG screendump, read by the font decoder."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"P6":
        w, h, px = decode_screen.read_ppm(data)
    else:
        from PIL import Image
        img = Image.open(path)
        if img.mode != "RGB":
            raise ValueError(f"PNG mode {img.mode}")
        w, h = img.size
        pixels = img.load()
        px = lambda x, y: (lambda r, g, b: r << 16 | g << 8 | b)(*pixels[x, y])  # noqa: E731
    return decode_screen.text_of(decode_screen.decode(FONT, w, h, px))


def serial_console_screendump():
    """The Debian guest's serial console on a text console: screendumps in
    PPM and PNG read back cell by cell show the kernel's banner and the
    init's mark, and tesseract reads the mark from the PNG.  None, or what
    went wrong."""
    problem = fetch_guests()
    if problem:
        return f"the guest software cannot be had: {problem}"
    try:
        pil()
    except AssetError as e:
        return str(e)
    with tempfile.TemporaryDirectory() as d:
        sock = os.path.join(d, "zmp.sock")
        # The kernel's notices and worse only (its first line is a notice):
        # the serial line has no pace, and the whole log would scroll past
        # between two screendumps.
        p = start_guest(d, sock, "vc:80Cx24C", "console=ttyS0 loglevel=6")
        try:
            c = Client(sock)
            c.negotiate()

            def dump(name, fmt=None):
                path = os.path.join(d, name)
                args = {"filename": path}
                if fmt:
                    args["format"] = fmt
                r = c.cmd("screendump", args)
                if "return" not in r:
                    raise ValueError(f"screendump: {r!r}")
                return screen_text(path)

            def wait_for(text, seconds):
                """Polls the screen; the guest stands still while a changed
                screen is read, so that no line scrolls past unread."""
                deadline = time.monotonic() + seconds
                path, last, rows = os.path.join(d, "poll.ppm"), None, []
                while True:
                    r = c.cmd("screendump", {"filename": path})
                    if "return" not in r:
                        raise ValueError(f"screendump: {r!r}")
                    with open(path, "rb") as f:
                        data = f.read()
                    if data != last:
                        last = data
                        c.cmd("stop")
                        rows = screen_text(path)
                        c.cmd("cont")
                        if any(text in row for row in rows):
                            return rows
                    if time.monotonic() > deadline or p.poll() is not None:
                        raise TimeoutError(f"no {text!r} on the screen within {seconds} s; "
                                           f"last screen: {rows!r}")
                    time.sleep(0.01)

            wait_for("Linux version 6.", 120)
            wait_for("ZUVO-INIT-READY", 300)
            time.sleep(1)  # the shell's prompt
            ppm = dump("screen.ppm")
            png = dump("screen.png", "png")
            if ppm != png:
                return f"PNG and PPM differ: {ppm!r} / {png!r}"
            if not any("ZUVO-INIT-READY" in row for row in png):
                return f"the mark scrolled away: {png!r}"
            from PIL import Image, ImageFilter
            img = Image.open(os.path.join(d, "screen.png"))
            # Three times the size, the pixel steps softened as a scanned
            # page's would be (on the hard steps tesseract reads V as U).
            big = img.resize((img.width * 3, img.height * 3), Image.NEAREST)
            big.filter(ImageFilter.GaussianBlur(1.5)).save(os.path.join(d, "big.png"))
            r = subprocess.run(["tesseract", os.path.join(d, "big.png"), "stdout"],
                               capture_output=True, text=True, timeout=120)
            if "ZUVO-INIT-READY" not in r.stdout:
                return f"tesseract read {r.stdout!r} ({r.stderr.strip()!r})"
            return None
        except (TimeoutError, ValueError, ConnectionError) as e:
            return str(e)
        finally:
            stop(p)


def sendkey_reaches_the_guest():
    """The guest's serial shell starts a reader of its first virtual
    terminal; "h", "i" and "ret" typed by sendkey come out on the serial
    line.  None, or what went wrong."""
    problem = fetch_guests()
    if problem:
        return f"the guest software cannot be had: {problem}"
    with tempfile.TemporaryDirectory() as d:
        sock = os.path.join(d, "zmp.sock")
        p = start_guest(d, sock, "stdio")
        out = b""

        def wait_for(text, seconds):
            nonlocal out
            deadline = time.monotonic() + seconds
            while text.encode() not in out:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {text!r} within {seconds} s; serial: {out[-2000:]!r}")
                ready, _, _ = select.select([p.stdout], [], [], min(left, 1.0))
                if ready:
                    chunk = os.read(p.stdout.fileno(), 65536)
                    if not chunk:
                        raise EOFError(f"the program ended (status {p.wait()}): "
                                       f"{p.stderr.read()!r}")
                    out += chunk

        try:
            wait_for("ZUVO-INIT-READY", 300)
            p.stdin.write(b"cat /dev/tty1 & echo ZUVO-CAT-$((6*7))\n")
            p.stdin.flush()
            wait_for("ZUVO-CAT-42", 60)
            time.sleep(1)  # the reader opens the terminal
            out = b""
            c = Client(sock)
            c.negotiate()
            for key in ("h", "i", "ret"):
                r = c.hmp(f"sendkey {key}")
                if r != "":
                    return f"sendkey {key}: {r!r}"
            wait_for("hi\r\n", 60)
            c.close()
            return None
        except (TimeoutError, EOFError, ConnectionError) as e:
            return str(e)
        finally:
            stop(p)


def main():
    failures = 0
    for args, out, err, status in CASES:
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.run([PROG] + args, cwd=d, capture_output=True, text=True, timeout=60)
        lines = p.stderr.splitlines()
        last = lines[-1] if lines else None
        if p.stdout != out or last != err or p.returncode != status:
            failures += 1
            print(f"FAIL {args}: status {p.returncode}, stdout {p.stdout!r}, stderr {p.stderr!r}")
    # Without a display the machine starts and quits on request.
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.run([PROG, "-machine", "none", "-nodefaults", "-display", "none",
                            "-accel", "ztest", "-S", "-zmp", "stdio"], cwd=d,
                           input='{"execute":"zmp_capabilities"}\n{"execute":"quit"}\n',
                           capture_output=True, text=True, timeout=60)
    if p.returncode != 0 or '"return"' not in p.stdout:
        failures += 1
        print(f"FAIL run without a display: status {p.returncode}, {p.stdout!r} {p.stderr!r}")
    rows = [("commands without consoles", commands_without_consoles),
            ("default consoles", default_consoles),
            ("vc devices from the monitor", vc_devices_from_the_monitor),
            ("serial console screendump", serial_console_screendump),
            ("sendkey reaches the guest", sendkey_reaches_the_guest)]
    for name, row in rows:
        problem = row()
        if problem:
            failures += 1
            print(f"FAIL {name}: {problem}")
    total = len(CASES) + 1 + len(rows)
    print(f"{total - failures}/{total} passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
