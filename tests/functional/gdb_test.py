#!/usr/bin/env python3
"""The debugger stub of the real program, driven by gdb itself: the PC board
starts stopped ("-S") with the stub on a UNIX socket; gdb reads the reset
state, the firmware's reset-vector bytes and the run state through the
stub's monitor, stops at a breakpoint on the far jump's target and
single-steps.  The expected values come from the
firmware image the board loads, so they follow the installed SeaBIOS.
Then "-s" alone: its listener is on the loopback interface only."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from unix_listener import wait_listening

PROG = sys.argv[1]
BIOS = "/usr/share/seabios/bios-256k.bin"


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()


def listeners(pid):
    """Local addresses of the TCP listeners that process PID holds."""
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout
    return [l.split()[3] for l in out.splitlines() if re.search(rf"pid={pid},", l)]


def check_s_listener():
    """The fixed port of "-s" may be taken by a program outside this suite
    (the suite's other user of it never runs at the same time); that is noted,
    not failed, since the address is then not ours to check."""
    proc = subprocess.Popen(
        [PROG, "-M", "pc", "-m", "32", "-display", "none", "-nodefaults", "-S", "-s"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        found = []
        for _ in range(600):
            found = listeners(proc.pid)
            if found or proc.poll() is not None:
                break
            time.sleep(0.05)
        if proc.poll() is not None:
            err = proc.stderr.read()
            if "Address already in use" in err:
                print("note: port 1234 is taken on this host; the -s listener is not checked")
                return 0
            print(f"FAIL: -s: status {proc.returncode}: {err}")
            return 1
        if found != ["127.0.0.1:1234"]:
            print(f"FAIL: -s listens on {found}, not only on 127.0.0.1:1234")
            return 1
        print("ok gdb: -s listens on 127.0.0.1:1234 only")
        return 0
    finally:
        stop(proc)


def main():
    return check_session() or check_kill() or check_s_listener()


def start_stopped(tmp):
    """The board stopped at reset with the stub on a UNIX socket in TMP."""
    sock = os.path.join(tmp, "gdb.sock")
    proc = subprocess.Popen(
        [PROG, "-M", "pc", "-m", "32", "-display", "none", "-nodefaults", "-S",
         "-gdb", f"unix:{sock},server=on,wait=off"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return sock, proc


def check_kill():
    """gdb's "kill" ends the program from inside the stub's read of the
    client's socket: a clean exit with the stub's line, not a crash."""
    with tempfile.TemporaryDirectory() as tmp:
        sock, proc = start_stopped(tmp)
        try:
            if not wait_listening(sock, proc):
                print(f"FAIL: kill: no debugger socket; status {proc.poll()}")
                return 1
            subprocess.run(
                ["gdb", "-q", "-nx", "-batch", "-ex", "set architecture i386",
                 "-ex", f"target remote {sock}", "-ex", "kill"],
                capture_output=True, text=True, timeout=120)
            try:
                _, err = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                print("FAIL: kill: the program did not end")
                return 1
            if proc.returncode != 0 or "Terminated via GDBstub" not in err:
                print(f"FAIL: kill: status {proc.returncode}: {err}")
                return 1
            print("ok gdb: kill ends the program cleanly")
            return 0
        finally:
            stop(proc)


def check_session():
    if not shutil.which("gdb"):
        print("FAIL: gdb is not installed (scripts/install-deps installs it)")
        return 1
    with open(BIOS, "rb") as f:
        image = f.read()
    vector = image[-16:]
    if vector[0] != 0xEA:
        print(f"FAIL: {BIOS} does not start with a far jump: {vector[:5].hex()}")
        return 1
    offset = vector[1] | vector[2] << 8
    segment = vector[3] | vector[4] << 8
    target = (segment << 4) + offset

    with tempfile.TemporaryDirectory() as tmp:
        sock, proc = start_stopped(tmp)
        try:
            if not wait_listening(sock, proc):
                print(f"FAIL: no debugger socket; status {proc.poll()}")
                return 1
            gdb = subprocess.run(
                ["gdb", "-q", "-nx", "-batch",
                 "-ex", "set architecture i386",
                 "-ex", f"target remote {sock}",
                 "-ex", "printf \"reset %x %x\\n\", $eip, $cs",
                 "-ex", "x/5xb 0xffff0",
                 "-ex", "monitor info status",
                 "-ex", f"break *{target:#x}",
                 "-ex", "continue",
                 "-ex", "printf \"stopped %x %x\\n\", $eip, $cs",
                 "-ex", "delete",
                 "-ex", "stepi",
                 "-ex", "printf \"stepped %x\\n\", $eip",
                 "-ex", "detach"],
                capture_output=True, text=True, timeout=120)
            out = gdb.stdout + gdb.stderr
            words = " ".join(out.split())
            want_bytes = "0xffff0: " + " ".join(f"0x{b:02x}" for b in vector[:5])
            checks = [
                ("reset fff0 f000", "the reset state"),
                (want_bytes, "the reset-vector bytes read through the stub"),
                # "monitor" lines run on the human monitor behind the stub.
                ("VM status: paused (prelaunch)", "the run state from the stub's monitor"),
                # gdb compares a stop with its breakpoints by EIP, the stub by
                # linear address, so in real mode gdb reports a plain trap;
                # running on from the reset vector stops only through it.
                (f"stopped {offset:x} {segment:x}", "a stop at the breakpoint on the jump's target"),
            ]
            failures = [why for text, why in checks if text not in words]
            stepped = [l for l in out.splitlines() if l.startswith("stepped ")]
            if not stepped or stepped[0] == f"stepped {offset:x}":
                failures.append("a single step that moves")
            if failures:
                print("FAIL: " + "; ".join(failures) + "\n" + out)
                return 1
            print("ok gdb: reset state, memory, monitor, breakpoint, single step")
            return 0
        finally:
            stop(proc)


if __name__ == "__main__":
    sys.exit(main())
