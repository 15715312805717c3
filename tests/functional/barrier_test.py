#!/usr/bin/env python3
"""The input-barrier client against Debian's Barrier server under Xvfb: the
server places screen "zuvo" right of its own; the pointer moved over the
edge with xdotool, a click and typed text reach the emulated PS/2 devices
(seen in the input core's and the keyboard's traces), and typed text reaches
the Debian guest's input layer (its evdev reader on the serial console).
Arguments: the program, the fetch script, the guest directory and the kit's
cache directory."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from harness import Display, Kit, Row, run_rows

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

CONFIG = """section: screens
    server:
    zuvo:
end
section: links
    server:
        right = zuvo
    zuvo:
        left = server
end
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    print(f"timed out waiting for {what}")
    return False


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def need_tools():
    for tool in ("barriers", "xdotool"):
        if not shutil.which(tool):
            raise AssertionError(f"{tool} is missing: install barrier and xdotool "
                                 "(scripts/install-deps)")


def with_server(body):
    """Runs BODY(d, procs, env, port, server_log) with Xvfb and the server up."""
    need_tools()
    procs = []
    with tempfile.TemporaryDirectory() as d:
        try:
            x = Display(d)
            procs.append(x.proc)
            port = free_port()
            conf = os.path.join(d, "barrier.conf")
            with open(conf, "w") as f:
                f.write(CONFIG)
            server_log = os.path.join(d, "barriers.log")
            with open(server_log, "w") as log:
                procs.append(subprocess.Popen(
                    ["barriers", "-f", "--no-tray", "--disable-crypto", "--debug", "INFO",
                     "--name", "server", "-c", conf, "--address", f"127.0.0.1:{port}"],
                    env=x.env, cwd=d, stdout=log, stderr=subprocess.STDOUT))
            if not wait_for(lambda: "waiting for clients" in read(server_log), 15, "the server"):
                raise AssertionError("the server did not start: " + read(server_log))
            return body(d, procs, x.env, port, server_log)
        finally:
            for p in reversed(procs):
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def enter_zuvo(env, server_log):
    """Pushes the pointer over the server's right edge into screen zuvo."""
    def xdo(*args):
        subprocess.run(["xdotool", *args], env=env, check=True, timeout=10)

    xdo("mousemove", "500", "300")
    time.sleep(0.3)
    xdo("mousemove", "1023", "300")

    def pushed_over():
        xdo("mousemove_relative", "10", "0")
        return 'switch from "server" to "zuvo"' in read(server_log)

    if not wait_for(pushed_over, 10, "the switch to zuvo"):
        raise AssertionError("the pointer over the right edge did not switch screens")
    return xdo


def row_guest(tmp):
    """Typed text reaches the guest's evdev reader through the PS/2 keyboard."""
    kit = Kit.from_args(GUESTS, CACHE)
    initrd = kit.initramfs("barrier-keys", modules=["evdev"], programs=["evread"],
                           init="evread &\nwait\n", shell=False)

    def body(d, procs, env, port, server_log):
        with Row("barrier-keys", PROG, tmp) as row:
            m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=[
                "-object", f"input-barrier,id=b,name=zuvo,server=127.0.0.1,port={port}"])
            line = m.wait_for(re.compile(r"ZUVO-EV-(READY|FAILED)[^\n]*"), 300)
            if "READY" not in line or "devices=0" in line:
                raise AssertionError(f"the reader did not start: {line!r}")
            if not wait_for(lambda: 'client "zuvo" has connected' in read(server_log), 15,
                            "the client"):
                raise AssertionError("the client did not connect: " + read(server_log))
            start = len(m.out)
            xdo = enter_zuvo(env, server_log)
            time.sleep(0.5)
            xdo("type", "abc")
            m.wait_for("type=1 code=46 value=0", 30)
            got = re.findall(r"ZUVO-EV dev=\"[^\"]*\" type=1 code=(\d+) value=(\d)",
                             m.out[start:].decode(errors="replace"))
            want = [("30", "1"), ("30", "0"), ("48", "1"), ("48", "0"), ("46", "1"), ("46", "0")]
            if got[-6:] != want:
                raise AssertionError(f"typed 'abc', the guest saw {got!r}")
            return "a, b, c pressed and released in the guest"

    return with_server(body)


def row_trace(tmp):
    return with_server(run)


def run(d, procs, env, port, server_log):
    emu_log = os.path.join(d, "zuvo.log")
    with open(emu_log, "w") as log:
        procs.append(subprocess.Popen(
            [PROG, "-M", "pc", "-nodefaults", "-display", "none", "-object",
             f"input-barrier,id=b,name=zuvo,server=127.0.0.1,port={port}",
             "-trace", "input_event_abs", "-trace", "input_event_btn",
             "-trace", "ps2_keyboard_event", "-trace", "input_barrier_stop"],
            cwd=d, stdout=log, stderr=subprocess.STDOUT))
    if not wait_for(lambda: 'client "zuvo" has connected' in read(server_log), 15,
                    "the client to connect"):
        raise AssertionError("the client did not connect: " + read(server_log) + read(emu_log))

    failures = []
    xdo = enter_zuvo(env, server_log)
    # Moves right after the switch may go while the server warps its own
    # pointer: several small ones, each a little later.
    for _ in range(5):
        time.sleep(0.2)
        xdo("mousemove_relative", "20", "5")
    time.sleep(0.3)
    xdo("click", "1")
    xdo("type", "abc")

    def keys_seen():
        return re.findall(r"ps2_keyboard_event \S+ lnx (\d+) down (\d)", read(emu_log))

    want_keys = [("30", "1"), ("30", "0"), ("48", "1"), ("48", "0"), ("46", "1"), ("46", "0")]
    wait_for(lambda: keys_seen()[-6:] == want_keys, 15, "the typed keys")
    log = read(emu_log)
    if keys_seen()[-6:] != want_keys:
        failures.append(f"typed 'abc', the keyboard saw {keys_seen()!r}")
    xs = [int(v, 16) for v in re.findall(r"input_event_abs con -1, axis x, value 0x([0-9a-f]+)", log)]
    if len(xs) < 2 or xs[-1] <= min(xs):
        failures.append(f"the pointer did not follow the move to the right: x {xs!r}")
    if not re.search(r"input_event_btn con -1, button left, down 1", log) or \
            not re.search(r"input_event_btn con -1, button left, down 0", log):
        failures.append("the click did not reach the input core")
    if "input_barrier_stop" in log:
        failures.append("the client stopped listening: " + log)
    if failures:
        raise AssertionError("; ".join(failures) + "\n" + read(server_log)[-3000:])
    return "pointer, click and keys in the traces"


if __name__ == "__main__":
    sys.exit(run_rows([("traces", row_trace), ("guest keys", row_guest)], prefix="zuvo-barrier-"))
