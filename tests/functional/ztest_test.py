#!/usr/bin/env python3
"""The test protocol server of the real program, driven by a peer that
listens on a UNIX socket (and once on loopback TCP) and lets the empty
machine connect to it.  Each exchange is one request line and the reply
lines it must produce; malformed and oversize requests must get a FAIL
reply and leave memory as it was.  SIGTERM ends the program with status 0."""
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

PROG = sys.argv[1]
MACHINE = ["-machine", "none", "-accel", "ztest", "-nodefaults", "-display", "none", "-m", "64M"]
PC = ["-M", "pc", "-accel", "ztest", "-display", "none", "-nodefaults"]

EXCHANGES = [
    ("writew 0x1000 0x1234", "OK"),
    ("readw 0x1000", "OK 0x0000000000001234"),
    ("read 0x1000 2", "OK 0x3412"),
    ("writel 0x2000 0xdeadbeef", "OK"),
    ("readb 0x2003", "OK 0x00000000000000de"),
    ("write 0x3000 4 0x0102", "OK"),
    ("read 0x3000 4", "OK 0x01020000"),
    ("b64write 0x3000 3 q83v", "OK"),
    ("b64read 0x3000 4", "OK q83vAA=="),
    ("memset 0x3000 4 0xa5", "OK"),
    ("read 0x3000 4", "OK 0xa5a5a5a5"),
    # Only two bytes decode from the data: two are written.
    ("b64write 0x3000 4 AAE=", "OK"),
    ("read 0x3000 4", "OK 0x0001a5a5"),
    # Nothing answers these ports.
    ("inb 0x300", "OK 0x00ff"),
    ("inw 0x300", "OK 0xffff"),
    ("inl 0x300", "OK 0xffffffff"),
    ("outb 0x300 0x12", "OK"),
    ("endianness", "OK little"),
    ("# a comment", None),
    ("", None),
    ("nosuch 1", "FAIL Unknown command 'nosuch'"),
    ("clock_step", "FAIL cannot advance clock to the next deadline because there is no "
                   "pending deadline"),
    ("clock_step 1000", "OK 1000"),
    ("clock_set 5000", "OK 5000"),
    ("clock_step 0", "FAIL could not advance time"),
]

# Each must get a FAIL reply (any text after it) and leave 0x4000 alone.
MALFORMED = [
    "readw", "readw 0xzz", "writel 0x4000", "writel 0x4000 x", "outb 0x10000 1",
    "outb 0x80", "inw -", "read 0x4000", "read 0x4000 0", "read 0x4000 0x4000001",
    "b64read 0x4000 0", "write 0x4000 4", "write 0x4000 4 0x11zz", "write 0x4000 0 0x11",
    "write 0x4000 0x4000001 0x11", "memset 0x4000 4", "memset 0x4000 0x4000001 1",
    "b64write 0x4000 0 AAAA", "b64write 0x4000 0x4000001 AAAA", "clock_step x",
    "irq_intercept_in /machine/nosuch", "irq_intercept_out /machine/unattached",
    "set_irq_in /machine/nosuch unnamed-gpio-in 0 1", "set_irq_in x y",
]


class Peer:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def send(self, text):
        self.conn.sendall(text.encode())

    def line(self):
        while b"\n" not in self.buf:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError("the program closed the connection")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def ask(self, request):
        self.send(request + "\n")
        return self.line()


@contextlib.contextmanager
def unix_listener():
    """A UNIX socket listening in a temporary folder: the socket, the
    program's "-ztest" address for it and the folder."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "ztest.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)
        with listener:
            yield listener, "unix:" + path, d


def start(listener, address, log="none", machine=MACHINE):
    d = tempfile.mkdtemp()
    p = subprocess.Popen([PROG] + machine + ["-ztest", address, "-ztest-log", log], cwd=d,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    p.workdir = d
    listener.settimeout(60)
    try:
        conn, _ = listener.accept()
    except OSError:
        stop(p)
        raise
    conn.settimeout(60)
    return p, Peer(conn)


def stop(p):
    """SIGTERM, SIGKILL a minute later; the working directory of start()
    goes with the program."""
    p.send_signal(signal.SIGTERM)
    try:
        out, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    finally:
        if hasattr(p, "workdir"):
            shutil.rmtree(p.workdir, ignore_errors=True)
    return p.returncode, out, err


def exchanges(peer):
    problems = []
    for request, reply in EXCHANGES:
        if reply is None:
            # No reply: the next request's reply comes first.
            peer.send(request + "\n")
            got = peer.ask("endianness")
            if got != "OK little":
                problems.append(f"{request!r} answered {got!r}")
            continue
        got = peer.ask(request)
        if got != reply:
            problems.append(f"{request!r} -> {got!r}, expected {reply!r}")
    return problems


def malformed(peer):
    problems = []
    peer.ask("memset 0x4000 8 0x5a")
    for request in MALFORMED:
        got = peer.ask(request)
        if not got.startswith("FAIL "):
            problems.append(f"{request!r} -> {got!r}, expected a FAIL reply")
        after = peer.ask("read 0x4000 8")
        if after != "OK 0x5a5a5a5a5a5a5a5a":
            problems.append(f"{request!r} changed memory: {after!r}")
    # A line longer than any valid request is refused without being run.
    peer.send("write 0x4000 1 0x" + "0" * (2 * 64 * 1024 * 1024 + 256) + "\n")
    got = peer.line()
    if got != "FAIL Request too long":
        problems.append(f"oversize line -> {got!r}")
    after = peer.ask("read 0x4000 8")
    if after != "OK 0x5a5a5a5a5a5a5a5a":
        problems.append(f"oversize line changed memory: {after!r}")
    return problems


def session(listener, address, body, log="none", machine=MACHINE):
    """Starts the program (on MACHINE) connecting to LISTENER, runs BODY with
    the peer, then ends the program with SIGTERM; returns the problems found."""
    p, peer = start(listener, address, log, machine)
    try:
        problems = body(peer)
    finally:
        rc, _, err = stop(p)
    if rc != 0:
        problems.append(f"status {rc} after SIGTERM: {err!r}")
    return problems


def run_unix():
    with unix_listener() as (listener, address, _):
        return session(listener, address, lambda peer: exchanges(peer) + malformed(peer))


# The log: the connection, each request's words and each reply, stamped
# with the seconds since the connection; the b64write mismatch note.
LOG_LINES = [
    r"\[I \d+\.\d{6}\] OPENED",
    r"\[R \+\d+\.\d{6}\] b64write 0x0 4 AAE=",
    r"b64write: data length mismatch \(told 4, found 2\)",
    r"\[S \+\d+\.\d{6}\] OK",
    r"\[R \+\d+\.\d{6}\] zom-tests",
    r"\[S \+\d+\.\d{6}\] OK",
]


def run_logged():
    with unix_listener() as (listener, address, d):
        log = os.path.join(d, "ztest.log")

        def body(peer):
            # Every object type is created and its properties read back.
            return [f"{r!r} -> {g!r}" for r, g in
                    [(r, peer.ask(r)) for r in ["b64write 0x0 4 AAE=", "zom-tests"]]
                    if g != "OK"]
        problems = session(listener, address, body, log)
        lines = open(log).read().splitlines()
        if len(lines) != len(LOG_LINES) or not all(
                re.fullmatch(want, got) for want, got in zip(LOG_LINES, lines)):
            problems.append(f"log {lines!r}")
        return problems


def tcp_body(peer):
    problems = []
    got = peer.ask("writeq 0x10 0x0102030405060708")
    if got != "OK":
        problems.append(f"tcp writeq -> {got!r}")
    got = peer.ask("read 0x10 8")
    if got != "OK 0x0807060504030201":
        problems.append(f"tcp read -> {got!r}")
    return problems


def run_tcp():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    return session(listener, f"tcp:127.0.0.1:{port}", tcp_body)


def run_debug_exit():
    """The debug-exit port on the PC board ends the program with the status
    (value << 1) | 1, whatever the value written."""
    problems = []
    for value, status in [(0x00, 1), (0x05, 11), (0x7F, 255)]:
        with unix_listener() as (listener, address, _):
            p = subprocess.Popen([PROG] + PC + ["-device", "isa-debug-exit,iobase=0xf4,iosize=4",
                                                "-ztest", address, "-ztest-log", "none"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            listener.settimeout(60)
            conn, _ = listener.accept()
            conn.sendall(f"outb 0xf4 {value:#x}\n".encode())
            try:
                _, err = p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                problems.append(f"writing {value:#x} did not end the program")
                continue
            conn.close()
            if p.returncode != status:
                problems.append(f"writing {value:#x}: status {p.returncode}, expected {status}: "
                                f"{err!r}")
    return problems


# The PC board's HPET counts the test accelerator's virtual clock exactly:
# 10 ns a tick, nothing while disabled.
HPET_EXCHANGES = [
    ("readl 0xfed00004", "OK 0x0000000000989680"),
    ("clock_step 5000", "OK 5000"),
    ("readl 0xfed000f0", "OK 0x0000000000000000"),
    ("writel 0xfed00010 1", "OK"),
    ("clock_step 1000000", "OK 1005000"),
    ("readl 0xfed000f0", "OK 0x00000000000186a0"),
    ("clock_step 2500", "OK 1007500"),
    ("readl 0xfed000f0", "OK 0x000000000001879a"),
    ("writel 0xfed00010 0", "OK"),
    ("clock_step 1000000", "OK 2007500"),
    ("readl 0xfed000f0", "OK 0x000000000001879a"),
]


def table_body(table):
    """A session body that asks each request of TABLE and expects its reply."""
    def body(peer):
        problems = []
        for request, want in table:
            got = peer.ask(request)
            if got != want:
                problems.append(f"{request!r}: {got!r}, expected {want!r}")
        return problems
    return body


def run_board_clock():
    with unix_listener() as (listener, address, _):
        return session(listener, address, table_body(HPET_EXCHANGES), machine=PC)


# Steps that would carry the clock past the largest value are refused and
# leave it where it was ("clock_set" to an earlier time cannot move it back,
# so its FAIL reply shows the clock); a step to the largest value itself is
# taken.
INT64_MAX = 2**63 - 1
CLOCK_LIMIT_EXCHANGES = [
    ("clock_step 1000", "OK 1000"),
    (f"clock_step {INT64_MAX}", "FAIL Invalid arguments"),
    (f"clock_step {INT64_MAX - 999}", "FAIL Invalid arguments"),
    ("clock_set 999", "FAIL 1000"),
    (f"clock_set {INT64_MAX - 1}", f"OK {INT64_MAX - 1}"),
    ("clock_step 2", "FAIL Invalid arguments"),
    (f"clock_step {INT64_MAX}", "FAIL Invalid arguments"),
    ("clock_set 0", f"FAIL {INT64_MAX - 1}"),
    ("clock_step 1", f"OK {INT64_MAX}"),
    ("clock_step 1", "FAIL Invalid arguments"),
    (f"clock_set {INT64_MAX}", f"OK {INT64_MAX}"),
    ("clock_step 0", "FAIL could not advance time"),
]


def run_clock_limits():
    with unix_listener() as (listener, address, _):
        return session(listener, address, table_body(CLOCK_LIMIT_EXCHANGES))


def main():
    failures = 0
    for name, fn in [("unix socket", run_unix), ("loopback tcp", run_tcp), ("log", run_logged),
                     ("debug exit", run_debug_exit), ("board clock", run_board_clock),
                     ("clock limits", run_clock_limits)]:
        problems = fn()
        for problem in problems:
            print(f"FAIL {name}: {problem}")
        if not problems:
            print(f"ok   {name}")
        failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
