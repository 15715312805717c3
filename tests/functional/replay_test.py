#!/usr/bin/env python3
"""Record/replay of a real guest: Debian's 686 kernel with the busybox
initramfs recorded under "-icount shift=auto,rr=record" up to its shell,
where the row types "echo ZUVO-RR-$((6*7)); poweroff -f", then replayed
with "rr=replay": the serial output is byte-identical (printk timestamps
and "ZUVO-RR-42" included), and with "-no-shutdown" on both runs
"query-replay" and "info replay" after the guest's power-off give one
instruction count in both, equal to the sum of the log's instruction
records (read by the independent reader below).  The log starts with 00 e0 20 0e (xxd) and is
its owner's only; a recording ended by SIGKILL is refused.  With a zcow2
scratch drive and "rrsnapshot=init" the recording takes snapshot "init"
(listed with its instruction count), the replay starts from it with the
same output from there on, and a replay whose drive lacks it exits 1.

Arguments: the program, the guest fetch script and the guest directory."""
import os
import re
import select
import signal
import stat
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import zcow2img  # noqa: E402
from harness import Client, run_tests  # noqa: E402

COMMAND = b"echo ZUVO-RR-$((6*7)); poweroff -f\n"
VERSION = 0x00E0200E

# Payload sizes of the log's fixed-size records, by event code; the
# variable ones are read by hand below.
FIXED = {1: 0, 2: 0, 3: 8, 4: 8, 6: 0, 8: 8, 22: 8, 24: 4, 25: 8, 28: 8, 29: 8}
FIXED.update({c: 0 for c in range(10, 21)})
FIXED.update({c: 0 for c in range(30, 40)})


class Log:
    """The records of a replay log, read from its format alone."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        self.pos = 12
        self.version = struct.unpack(">I", self.data[:4])[0]
        self.reserved = self.data[4:12]
        self.records = []  # (code, instructions or None)
        while self.pos < len(self.data):
            code = self.byte()
            self.records.append((code, self.payload(code)))

    def byte(self):
        b = self.data[self.pos]
        self.pos += 1
        return b

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError(f"record cut at offset {self.pos}")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def dword(self):
        return struct.unpack(">I", self.take(4))[0]

    def array(self):
        return self.take(self.dword())

    def payload(self, code):
        if code == 0:
            n = self.dword()
            if n == 0 or n >= 1 << 31:
                raise ValueError(f"instruction count {n}")
            return n
        if code in FIXED:
            self.take(FIXED[code])
            return None
        if code == 5:  # input: kind, then its fields
            kind = self.dword()
            self.take({0: 5, 1: 5, 2: 12, 3: 12, 4: 32}.get(kind, 0))
        elif code == 7:  # character device input
            self.take(1)
            self.array()
        elif code == 9:  # network packet
            self.take(5)
            self.array()
        elif code == 23:  # blocking read
            self.array()
        elif code == 26:  # captured audio
            n = struct.unpack(">Q", self.take(8))[0]
            self.take(16 * n)
        elif code == 27:  # random bytes
            self.take(4)
            self.array()
        else:
            raise ValueError(f"unknown event code {code} at offset {self.pos - 1}")
        return None

    def instructions(self):
        return sum(n for code, n in self.records if code == 0)


class Guest:
    """One run of the kernel on COM1 = stdio with a JSON monitor."""

    def __init__(self, prog, guests, workdir, name, icount, extra=()):
        self.sock = os.path.join(workdir, f"{name}.sock")
        self.p = subprocess.Popen(
            [prog, "-nodefaults", "-display", "none", "-serial", "stdio", "-m", "512",
             "-kernel", os.path.join(guests, "vmlinuz-686"),
             "-initrd", os.path.join(guests, "initramfs.cpio.gz"),
             "-append", "console=ttyS0 no_timer_check", "-icount", icount,
             "-zmp", f"unix:{self.sock},server=on,wait=off"] + list(extra),
            cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        self.zmp = None

    def pump(self, seconds):
        ready, _, _ = select.select([self.p.stdout], [], [], seconds)
        if ready:
            chunk = os.read(self.p.stdout.fileno(), 65536)
            self.out += chunk
            return bool(chunk)
        return True

    def wait_for(self, text, seconds):
        end = time.monotonic() + seconds
        while text not in self.out:
            left = end - time.monotonic()
            if left <= 0 or not self.pump(min(left, 0.5)):
                return False
        return True

    def monitor(self):
        if not self.zmp:
            self.zmp = Client(self.sock)
            self.zmp.negotiate()
        return self.zmp

    def wait_shutdown(self, seconds):
        """Waits for the run state "shutdown" (the guest powered off under
        "-no-shutdown"), reading the serial output meanwhile."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump(0.2)
            if self.monitor().cmd("query-status")["return"]["status"] == "shutdown":
                return True
        return False

    def finish(self):
        """Quits through the monitor; the whole serial output and stderr."""
        if self.p.poll() is None:
            try:
                self.monitor().send({"execute": "quit"})
            except OSError:
                pass
        try:
            out, err = self.p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, err = self.p.communicate()
        self.out += out
        return self.out, err.decode(errors="replace")

    def kill(self):
        self.p.kill()
        self.p.communicate()


def record(prog, guests, workdir, log, extra=(), icount="shift=auto"):
    """Records the boot and the typed command; (serial, query-replay, stderr)."""
    name = "record-" + os.path.basename(log)
    g = Guest(prog, guests, workdir, name, f"{icount},rr=record,rrfile={log}",
              ["-no-shutdown"] + list(extra))
    try:
        if not g.wait_for(b"ZUVO-INIT-READY", 120):
            raise AssertionError(f"record: no shell within 120 s: {g.out[-1500:]!r}")
        g.p.stdin.write(COMMAND)
        g.p.stdin.flush()
        if not g.wait_shutdown(120):
            raise AssertionError(f"record: no power-off: {g.out[-1500:]!r}")
        info = g.monitor().cmd("query-replay")["return"]
        hmp = g.monitor().hmp("info snapshots")
        line = g.monitor().hmp("info replay")
        want = f"Recording execution '{log}': instruction count = {info['icount']}\n"
        if line != want:
            raise AssertionError(f"info replay: {line!r}, not {want!r}")
    except BaseException:
        g.kill()
        raise
    out, err = g.finish()
    return out, info, err, hmp


def replay(prog, guests, workdir, log, extra=(), icount="shift=auto"):
    """Replays LOG; (serial, query-replay, stderr)."""
    name = "replay-" + os.path.basename(log)
    g = Guest(prog, guests, workdir, name, f"{icount},rr=replay,rrfile={log}",
              ["-no-shutdown"] + list(extra))
    try:
        if not g.wait_shutdown(240):
            raise AssertionError(f"replay: no power-off: {g.out[-1500:]!r}")
        info = g.monitor().cmd("query-replay")["return"]
        line = g.monitor().hmp("info replay")
        want = f"Replaying execution '{log}': instruction count = {info['icount']}\n"
        if line != want:
            raise AssertionError(f"info replay: {line!r}, not {want!r}")
    except BaseException:
        g.kill()
        raise
    out, err = g.finish()
    return out, info, err


def fetch_guests(fetch, guests):
    r = subprocess.run([fetch, guests], capture_output=True, text=True)
    for f in ("vmlinuz-686", "initramfs.cpio.gz"):
        if not os.path.exists(os.path.join(guests, f)):
            raise AssertionError(f"the test guest cannot be fetched: {f} missing; "
                                 f"{r.stdout[-800:]}{r.stderr[-800:]}")


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def test_boot(tmp, prog, guests):
    log = os.path.join(tmp, "boot.rr")
    rec_out, rec_info, rec_err, _ = record(prog, guests, tmp, log)
    assert b"ZUVO-RR-42" in rec_out, rec_out[-1500:]
    assert re.search(rb"\[ +\d+\.\d{6}\] ", rec_out), "printk timestamps"
    assert rec_info["mode"] == "record" and rec_info["filename"] == log, rec_info
    assert stat.S_IMODE(os.stat(log).st_mode) == 0o600, oct(os.stat(log).st_mode)
    xxd = subprocess.run(["xxd", "-l", "4", log], capture_output=True, text=True).stdout
    assert xxd.startswith("00000000: 00e0 200e"), xxd
    parsed = Log(log)
    assert parsed.version == VERSION and parsed.reserved == bytes(8), parsed.version
    assert parsed.records[-2:] == [(14, None), (39, None)], parsed.records[-4:]
    assert parsed.instructions() == rec_info["icount"], (parsed.instructions(), rec_info)

    rep_out, rep_info, rep_err = replay(prog, guests, tmp, log)
    assert rep_info["mode"] == "play", rep_info
    assert rep_info["icount"] == rec_info["icount"], (rep_info, rec_info)
    # The typed command's echo is in both; nothing else differs either.
    assert rep_out == rec_out, (f"serial differs at byte {first_difference(rep_out, rec_out)}: "
                                f"{rep_out[-600:]!r} / {rec_out[-600:]!r}; {rep_err[-600:]}")


def test_killed_recording(tmp, prog, guests):
    log = os.path.join(tmp, "killed.rr")
    g = Guest(prog, guests, tmp, "killed", f"shift=auto,rr=record,rrfile={log}")
    try:
        assert g.wait_for(b"Linux version", 120), g.out[-800:]
    finally:
        g.p.send_signal(signal.SIGKILL)
        g.p.communicate()
    with open(log, "rb") as f:
        assert f.read(4) == bytes(4), "a killed recording has no version word"
    r = subprocess.run([prog, "-nodefaults", "-display", "none", "-icount",
                        f"shift=auto,rr=replay,rrfile={log}",
                        "-kernel", os.path.join(guests, "vmlinuz-686")],
                       cwd=tmp, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and "Replay: invalid input log file version" in r.stderr, \
        (r.returncode, r.stderr)


def scratch(path):
    img, _ = zcow2img.pack(b"", 16, size=16 << 20)
    with open(path, "wb") as f:
        f.write(img)
    return ["-drive", f"file={path},format=zcow2,if=none,id=scratch"]


def test_snapshot_at_start(tmp, prog, guests):
    log = os.path.join(tmp, "snap.rr")
    drive = scratch(os.path.join(tmp, "scratch.zcow2"))
    rec_out, rec_info, _, snapshots = record(prog, guests, tmp, log, drive,
                                             icount="shift=auto,rrsnapshot=init")
    lines = [l for l in snapshots.splitlines() if re.search(r"\binit\b", l)]
    assert lines, snapshots
    # Taken at start: the listing's instruction count is 0.
    assert lines[0].split()[-1] == "0", snapshots
    rep_out, rep_info, _ = replay(prog, guests, tmp, log, drive,
                                  icount="shift=auto,rrsnapshot=init")
    assert rep_info["icount"] == rec_info["icount"], (rep_info, rec_info)
    assert rep_out == rec_out, (rep_out[-600:], rec_out[-600:])

    bare = scratch(os.path.join(tmp, "bare.zcow2"))
    r = subprocess.run([prog, "-nodefaults", "-display", "none", "-m", "512",
                        "-kernel", os.path.join(guests, "vmlinuz-686"), "-icount",
                        f"shift=auto,rr=replay,rrfile={log},rrsnapshot=init"] + bare,
                       cwd=tmp, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and "Could not load snapshot for icount replay" in r.stderr, \
        (r.returncode, r.stderr)


def main():
    prog, fetch, guests = sys.argv[1:4]
    fetch_guests(fetch, guests)
    def boot(tmp):
        test_boot(tmp, prog, guests)

    def killed_recording(tmp):
        test_killed_recording(tmp, prog, guests)

    def snapshot_at_start(tmp):
        test_snapshot_at_start(tmp, prog, guests)

    run_tests("replay", [boot, killed_recording, snapshot_at_start])


if __name__ == "__main__":
    main()
