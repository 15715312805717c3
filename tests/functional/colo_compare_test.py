#!/usr/bin/env python3
"""The "colo-compare" object of the real program with socat peers.

Without a guest: the primary and secondary inputs are unix socket
character devices fed by socat from record files that scapy builds
(identical ARP, TCP, UDP and ICMP flows, then a UDP exchange that
diverges); the output and notification devices are socat sinks.  The
released records, turned into a pcap file, are decoded by tcpdump and must
be the primary's frames in order; the divergence must yield "DO_CHECKPOINT"
on the notification device, and the frame it holds leaves at exit.  A second row feeds 10,000 mutated records to
all three inputs: the program neither crashes nor hangs."""
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

try:
    from scapy.all import ARP, ICMP, IP, TCP, UDP, Ether, Raw
except ImportError:
    # Debian's python3-scapy belongs to the system's interpreter.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Row, need_tool, run_rows  # noqa: E402
from jobs import JobClient  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
NONE = ["-machine", "none", "-m", "32M"]
DEVS = ("pri", "sec", "out", "notify")


def record(frame):
    return struct.pack(">I", len(frame)) + frame


def records(data):
    """The frames of a record stream."""
    out, at = [], 0
    while at + 4 <= len(data):
        (n,) = struct.unpack_from(">I", data, at)
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def flows():
    """The guest's outgoing frames of one run, as each side sends them:
    the secondary's UDP and ICMP carry other IPv4 identifications."""
    mac = dict(src="52:54:00:12:34:56", dst="52:54:00:ab:cd:ef")
    g, c = "10.0.2.15", "10.0.2.2"
    pri, sec = [], []
    arp = Ether(**mac) / ARP(op=2, psrc=g, pdst=c)
    pri.append(bytes(arp))
    sec.append(bytes(arp))
    seq, ack = 5000, 1001
    tcp = [TCP(sport=80, dport=40000, flags="SA", seq=seq, ack=ack)]
    seq += 1
    for i in range(5):
        data = bytes((i * 37 + k) & 0xFF for k in range(200 + 100 * i))
        tcp.append(TCP(sport=80, dport=40000, flags="PA", seq=seq, ack=ack) / Raw(data))
        seq += len(data)
    tcp.append(TCP(sport=80, dport=40000, flags="FA", seq=seq, ack=ack))
    for t in tcp:
        f = bytes(Ether(**mac) / IP(src=g, dst=c, id=7) / t)
        pri.append(f)
        sec.append(f)
    for i in range(4):
        body = b"reply %d" % i
        pri.append(bytes(Ether(**mac) / IP(src=g, dst=c, id=100 + i) /
                         UDP(sport=53, dport=33000) / Raw(body)))
        sec.append(bytes(Ether(**mac) / IP(src=g, dst=c, id=900 + i, ttl=9) /
                         UDP(sport=53, dport=33000) / Raw(body)))
    for i in range(2):
        pri.append(bytes(Ether(**mac) / IP(src=g, dst=c, id=200 + i) /
                         ICMP(type=0, id=1, seq=i) / Raw(b"ping")))
        sec.append(bytes(Ether(**mac) / IP(src=g, dst=c, id=300 + i) /
                         ICMP(type=0, id=1, seq=i) / Raw(b"ping")))
    return pri, sec


class Setup:
    """The program with its comparator and the socat sinks."""

    def __init__(self, row, extra="", sinks=("out", "notify")):
        self.row = row
        self.sock = {n: os.path.join(row.dir, n + ".sock") for n in DEVS}
        args = NONE + ["-object", "iothread,id=io"]
        for n in DEVS:
            args += ["-chardev", f"socket,id={n},path={self.sock[n]},server=on,wait=off"]
        args += ["-object", "colo-compare,id=cmp,primary_in=pri,secondary_in=sec,outdev=out,"
                 "notify_dev=notify,iothread=io" + extra]
        self.m = row.machine(args, zmp=True)
        self.mon = JobClient(self.m.zmp())
        self.file = {n: os.path.join(row.dir, n + ".bin") for n in ("out", "notify")}
        for n in sinks:
            row.socat("-u", f"UNIX-CONNECT:{self.sock[n]}", f"CREATE:{self.file[n]}", name=n)

    def feed(self, dev, data, name):
        path = os.path.join(self.row.dir, name)
        with open(path, "wb") as fh:
            fh.write(data)
        subprocess.run(["socat", "-u", f"OPEN:{path}", f"UNIX-CONNECT:{self.sock[dev]}"],
                       check=True, timeout=30)

    def got(self, n):
        try:
            with open(self.file[n], "rb") as fh:
                return fh.read()
        except FileNotFoundError:
            return b""

    def wait(self, n, pred, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not pred(self.got(n)):
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: {self.got(n)[:200]!r}")
            time.sleep(0.05)

    def alive(self):
        expect(self.m.proc.poll() is None, "the program ended: " +
               open(self.m.err_path, errors="replace").read()[-2000:])
        r = self.mon.cmd("query-status")
        expect("return" in r, f"query-status: {r}")


def drain(sock, into):
    while True:
        try:
            b = sock.recv(65536)
        except OSError:
            return
        if not b:
            return
        into.append(b)


def tcpdump_lines(row, frames):
    path = os.path.join(row.dir, "released.pcap")
    with open(path, "wb") as fh:
        fh.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, f in enumerate(frames):
            fh.write(struct.pack("<IIII", i, 0, len(f), len(f)) + f)
    r = subprocess.run(["tcpdump", "-nn", "-S", "-r", path], capture_output=True, text=True,
                       timeout=30)
    expect(r.returncode == 0, r.stderr)
    return r.stdout.splitlines()


def row_compare_release_and_divergence(tmp):
    need_tool("socat", "socat")
    need_tool("tcpdump", "tcpdump")
    with Row("compare-release", PROG, tmp) as row:
        s = Setup(row, ",compare_timeout=60000")
        pri, sec = flows()
        s.feed("pri", b"".join(record(f) for f in pri), "pri1.rec")
        s.feed("sec", b"".join(record(f) for f in sec), "sec1.rec")
        s.wait("out", lambda b: len(records(b)) >= len(pri), "released frames")
        released = records(s.got("out"))
        expect(released == pri, "released %d frames, not the primary's %d in order"
               % (len(released), len(pri)))
        lines = tcpdump_lines(row, released)
        expect(len(lines) == len(pri), "\n".join(lines))
        expect("ARP, Reply 10.0.2.15" in lines[0], lines[0])
        expect("Flags [S.], seq 5000, ack 1001" in lines[1], lines[1])
        expect("Flags [P.], seq 5001:5201" in lines[2], lines[2])
        expect(all("10.0.2.15.53 > 10.0.2.2.33000: " in ln for ln in lines[8:12]), lines[8:12])
        expect(all("ICMP echo reply" in ln for ln in lines[12:14]), lines[12:14])
        expect(s.got("notify") == b"", f"notified while equal: {s.got('notify')!r}")

        # The outputs diverge: a checkpoint is asked for, nothing released.
        mac = dict(src="52:54:00:12:34:56", dst="52:54:00:ab:cd:ef")
        div_p = bytes(Ether(**mac) / IP(src="10.0.2.15", dst="10.0.2.2") /
                      UDP(sport=53, dport=34000) / Raw(b"primary answer"))
        div_s = bytes(Ether(**mac) / IP(src="10.0.2.15", dst="10.0.2.2") /
                      UDP(sport=53, dport=34000) / Raw(b"other"))
        s.feed("pri", record(div_p), "pri2.rec")
        s.feed("sec", record(div_s), "sec2.rec")
        s.wait("notify", lambda b: records(b) == [b"DO_CHECKPOINT"], "DO_CHECKPOINT")
        expect(len(records(s.got("out"))) == len(pri), "a diverging frame was released")
        s.alive()
        # At exit the comparator releases what it still holds.
        s.mon.cmd("quit")
        expect(s.m.proc.wait(timeout=20) == 0, "exit status %s" % s.m.proc.returncode)
        s.wait("out", lambda b: records(b)[-1:] == [div_p], "the held frame at exit")


def row_compare_fuzz(tmp):
    need_tool("socat", "socat")
    with Row("compare-fuzz", PROG, tmp) as row:
        s = Setup(row, ",vnet_hdr_support=on,max_queue_size=256,compare_timeout=100,"
                  "expired_scan_cycle=50", sinks=("out",))
        # The notification device is one connection both ways: fed and
        # drained by this script.
        note = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        row.callback(note.close)
        note.connect(s.sock["notify"])
        drained = []
        reader = threading.Thread(target=drain, args=(note, drained), daemon=True)
        reader.start()
        pri, sec = flows()
        seeds = pri + sec + [b"COLO_CHECKPOINT", b"COLO_USERSPACE_PROXY_INIT"]
        rng = random.Random(171)
        streams = {"pri": [], "sec": [], "notify": []}
        for _ in range(10000):
            f = bytearray(rng.choice(seeds))
            del f[rng.randrange(len(f) + 1):]
            for _ in range(rng.randrange(4)):
                if f:
                    f[rng.randrange(len(f))] = rng.randrange(256)
            # A header length past the frame ends the input (a malformed
            # record): these stay within it, so that the fuzz goes on.
            vnet = (rng.randrange(min(24, len(f) + 1)) if rng.randrange(4)
                    else rng.randrange(len(f) + 1))
            streams[rng.choice(list(streams))].append(
                struct.pack(">II", len(f), vnet) + bytes(f))
        for dev in ("pri", "sec"):
            s.feed(dev, b"".join(streams[dev]), dev + "-fuzz.rec")
        note.settimeout(30)
        note.sendall(b"".join(streams["notify"]))
        time.sleep(0.3)
        s.alive()
        note.shutdown(socket.SHUT_WR)
        reader.join(timeout=10)


ROWS = [
    ("compare-release", row_compare_release_and_divergence),
    ("compare-fuzz", row_compare_fuzz),
]

if __name__ == "__main__":
    sys.exit(run_rows(ROWS, prefix="zuvo-colo-"))
