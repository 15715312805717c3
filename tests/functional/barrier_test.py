#!/usr/bin/env python3
"""The input-barrier client against Debian's Barrier server under Xvfb: the
server places screen "zuvo" right of its own; the pointer moved over the
edge with xdotool, a click and typed text reach the emulated PS/2 devices
(seen in the input core's and the keyboard's traces)."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from harness import Display

PROG = os.path.abspath(sys.argv[1])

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


def main():
    for tool in ("barriers", "xdotool"):
        if not shutil.which(tool):
            print(f"{tool} is missing: install barrier and xdotool (scripts/install-deps)")
            return 1
    procs = []
    with tempfile.TemporaryDirectory() as d:
        try:
            return run(d, procs)
        finally:
            for p in reversed(procs):
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def run(d, procs):
    x = Display(d)
    procs.append(x.proc)
    env = x.env

    port = free_port()
    conf = os.path.join(d, "barrier.conf")
    with open(conf, "w") as f:
        f.write(CONFIG)
    server_log = os.path.join(d, "barriers.log")
    with open(server_log, "w") as log:
        procs.append(subprocess.Popen(
            ["barriers", "-f", "--no-tray", "--disable-crypto", "--debug", "INFO", "--name",
             "server", "-c", conf, "--address", f"127.0.0.1:{port}"],
            env=env, cwd=d, stdout=log, stderr=subprocess.STDOUT))
    if not wait_for(lambda: "waiting for clients" in read(server_log), 15, "the server"):
        print(read(server_log))
        return 1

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
        print(read(server_log), read(emu_log))
        return 1

    def xdo(*args):
        subprocess.run(["xdotool", *args], env=env, check=True, timeout=10)

    failures = []
    xdo("mousemove", "500", "300")
    time.sleep(0.3)
    xdo("mousemove", "1023", "300")

    # The server switches when the pointer pushes against its right edge.
    def pushed_over():
        xdo("mousemove_relative", "10", "0")
        return 'switch from "server" to "zuvo"' in read(server_log)

    if not wait_for(pushed_over, 10, "the switch to zuvo"):
        failures.append("the pointer over the right edge did not switch screens")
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
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(read(server_log)[-3000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
