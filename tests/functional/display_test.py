#!/usr/bin/env python3
"""The display choice of the real program: the list of front ends, the
refusal of one that is not there, and a run without a display; the display
commands of both monitors on a machine without consoles; and keys typed
through the human monitor's sendkey reaching the Debian guest's first
virtual terminal."""
import json
import os
import select
import subprocess
import sys
import tempfile
import time

from boot_test import fetch_guests  # the same guest software, from the same arguments
from harness import Client, stop

PROG = sys.argv[1]
NAME = os.path.basename(PROG)
# The fetch script and where it puts the Debian guest software.
FETCH = sys.argv[2] if len(sys.argv) > 2 else None
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None

HELP = ("Available display backend types:\n"
        "none\n"
        "sdl\n"
        "\n"
        "Some display backends support suboptions, which can be set with\n"
        "   -display backend,option=value,option=value...\n"
        "For a short list of the suboptions for each display, see the top-level -help "
        "output; more detail is in the documentation.\n")

# (arguments, stdout, last stderr line or None for empty, status)
CASES = [
    (["-display", "help"], HELP, None, 0),
    (["-display", "?"], HELP, None, 0),
    (["-machine", "none", "-nodefaults", "-display", "curses"], "",
     f"{NAME}: Display 'curses' is not available.", 1),
    (["-machine", "none", "-nodefaults", "-display", "dbus"], "",
     f"{NAME}: Display 'dbus' is not available.", 1),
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


def sendkey_reaches_the_guest():
    """The guest's serial shell starts a reader of its first virtual
    terminal; "h", "i" and "ret" typed by sendkey come out on the serial
    line.  None, or what went wrong."""
    problem = fetch_guests()
    if problem:
        return f"the guest software cannot be had: {problem}"
    with tempfile.TemporaryDirectory() as d:
        sock = os.path.join(d, "zmp.sock")
        p = subprocess.Popen([PROG, "-nodefaults", "-vga", "none", "-display", "none",
                              "-serial", "stdio", "-m", "512",
                              "-kernel", os.path.join(GUESTS, "vmlinuz-686"),
                              "-initrd", os.path.join(GUESTS, "initramfs.cpio.gz"),
                              "-append", "console=ttyS0",
                              "-zmp", f"unix:{sock},server=on,wait=off"],
                             cwd=d, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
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
