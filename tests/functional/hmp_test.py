#!/usr/bin/env python3
"""The human monitor of the real program: on a UNIX socket (python3 as the
peer: banner, prompt, CR LF line ends, memory dumps and saved files compared
with the firmware image the PC board maps, ports, checksums, registers, the
memory tree, secrets kept out of the history and the trace log, quit with
status 0), through human-monitor-command on the JSON monitor, on stdio with
piped input, and on real terminals in tmux: socat to the socket (history
recall with the arrow keys, TAB completion) and "-serial mon:stdio" (the
multiplexer's help and exit keys)."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HumanMonitor as Hmp, check, failures  # noqa: E402
from unix_listener import wait_listening  # noqa: E402

PROG = sys.argv[1]
BIOS = "/usr/share/seabios/bios-256k.bin"
PC = ["-M", "pc", "-m", "32", "-display", "none", "-nodefaults", "-S"]
BANNER = b"ZUVO 11.1.90 monitor - type 'help' for more information\r\n"
PROMPT = b"(zuvo) "


def bsd_sum(data):
    s = 0
    for b in data:
        s = ((s >> 1) | (s << 15)) & 0xFFFF
        s = (s + b) & 0xFFFF
    return s


def socket_session(tmp, image):
    sock = os.path.join(tmp, "hmp.sock")
    zmp = os.path.join(tmp, "zmp.sock")
    log = os.path.join(tmp, "trace.log")
    proc = subprocess.Popen(
        [PROG] + PC + ["-monitor", f"unix:{sock},server=on,wait=off",
                       "-zmp", f"unix:{zmp},server=on,wait=off",
                       "-trace", "handle_hmp_command", "-D", log],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=tmp)
    try:
        if not wait_listening(sock, proc) or not wait_listening(zmp, proc):
            check(False, f"no monitor socket; status {proc.poll()}")
            return
        m = Hmp(sock)
        check(m.greeting() == BANNER + PROMPT, "banner and prompt")

        out = m.raw("info version")
        check(out.endswith(b"\r\n11.1.90\r\n" + PROMPT), f"info version: {out!r}")
        check(b"\n" not in out.replace(b"\r\n", b""), f"a bare line feed on the wire: {out!r}")

        # Memory dumps read the firmware the board maps below 1 MiB and 4 GiB.
        out = m.cmd("xp /2wx 0")
        check(re.fullmatch(rb"00000000: 0x[0-9a-f]{8} 0x[0-9a-f]{8}\r\n", out), f"xp: {out!r}")
        vec = image[-16:]
        want = "000ffff0:" + "".join(f" 0x{b:02x}" for b in vec[:8]) + "\r\n"
        want += "000ffff8:" + "".join(f" 0x{b:02x}" for b in vec[8:]) + "\r\n"
        out = m.cmd("xp /16xb 0xffff0")
        check(out == want.encode(), f"xp /16xb: {out!r} vs {want!r}")

        def charconst(b):
            c = chr(b)
            table = {"\n": "\\n", "\r": "\\r", "'": "\\'", "\\": "\\\\"}
            if c in table:
                return "'" + table[c] + "'"
            return "'" + c + "'" if 32 <= b <= 126 else "'\\x%02x'" % b
        # The remembered size (1 after /16xb) counts; a fresh 4 comes from /w.
        m.cmd("xp /1w 0")
        out = m.cmd("x /3c 0xffff0")
        want = "000ffff0:" + "".join(" " + charconst(b) for b in vec[:12]) + "\r\n"
        check(out == want.encode(), f"x /3c: {out!r} vs {want!r}")

        out = m.cmd("xp /2dh 0xffff0")
        words = [int.from_bytes(vec[i:i + 2], "little", signed=True) for i in (0, 2)]
        check(out.split()[1:] == [str(w).encode() for w in words], f"xp /2dh: {out!r}")

        out = m.cmd(f"sum 0xf0000 0x10000")
        check(out == b"%05d\r\n" % bsd_sum(image[-0x10000:]), f"sum: {out!r}")

        # Relative names: after a number, "/" would continue the expression.
        pfile = os.path.join(tmp, "p.bin")
        vfile = os.path.join(tmp, "v.bin")
        out = m.cmd("pmemsave 0xfffc0000 0x40000 p.bin")
        check(out == b"", f"pmemsave: {out!r}")
        with open(pfile, "rb") as f:
            check(f.read() == image, "pmemsave file differs from the firmware image")
        out = m.cmd("memsave 0xe0000 0x20000 v.bin")
        check(out == b"", f"memsave: {out!r}")
        with open(vfile, "rb") as f:
            check(f.read() == image[-0x20000:], "memsave file differs from the firmware")

        # No instruction decoder: one line naming the address, whatever the count.
        for cmd, line in (("x /2i 0xffff0", b"0x000ffff0: Asm output not supported on this arch\r\n"),
                          ("x /3i 0x7c00", b"0x00007c00: Asm output not supported on this arch\r\n"),
                          ("xp /3i 0x7c00", b"0x00007c00: Asm output not supported on this arch\r\n")):
            out = m.cmd(cmd)
            check(out == line, f"{cmd}: {out!r}")
        out = m.cmd("info jit")
        check(out.startswith(b"Accelerator settings:\r\none-insn-per-tb: off\r\n\r\n"
                             b"Translation buffer state:\r\n")
              and b"\r\nTB count            " in out
              and re.search(rb"\r\nTLB elided flushes  \d+\r\n$", out) is not None,
              f"info jit: {out!r}")
        out = m.cmd("i /h 0x3f8")
        check(out == b"portw[0x03f8] = 0xffff\r\n", f"i /h: {out!r}")
        out = m.cmd("i /w 0x3f8")
        check(out == b"portl[0x03f8] = 0xffffffff\r\n", f"i /w: {out!r}")

        out = m.cmd("info registers")
        check(b"EIP=0000fff0" in out and b"CS =f000 ffff0000" in out, f"registers: {out!r}")
        out = m.cmd("p/x $eip")
        check(out == b"0xfff0\r\n", f"p $eip: {out!r}")
        out = m.cmd("p/x $cs.limit + $pc")
        check(out == b"0x10000ffef\r\n", f"p $cs.limit + $pc: {out!r}")
        out = m.cmd("gpa2hva 0x1000")
        check(re.fullmatch(rb"Host virtual address for 0x1000 \(pc.ram\) is 0x[0-9a-f]+\r\n",
                           out), f"gpa2hva: {out!r}")
        out = m.cmd("gpa2hva 0xf0000000")
        check(out == b"No memory is mapped at address 0xf0000000\r\n", f"gpa2hva: {out!r}")
        out = m.cmd("xp /2x 0xf0000000")
        check(out == b"f0000000: Cannot access memory\r\n", f"xp unassigned: {out!r}")
        out = m.cmd("boot_set c")
        check(out == b"boot device list now set to c\r\n", f"boot_set: {out!r}")
        out = m.cmd("gva2gpa 0xffff0")
        check(out == b"gpa: 0xffff0\r\n", f"gva2gpa: {out!r}")
        out = m.cmd("cpu 1")
        check(out == b"invalid CPU index\r\n", f"cpu 1: {out!r}")

        out = m.cmd("info mtree")
        check(b"address-space: memory\r\n  0000000000000000-ffffffffffffffff (prio 0, "
              b"container): system\r\n" in out, "info mtree: system memory")
        check(b"address-space: I/O\r\n" in out and b"(prio 0, i/o): pic\r\n" in out,
              "info mtree: I/O")
        check(b"00000000000e0000-00000000000fffff (prio 1, rom): alias isa-bios @pc.bios "
              b"0000000000020000-000000000003ffff\r\n" in out,
              "info mtree: the firmware's alias below 1 MiB")
        check(b"00000000fffc0000-00000000ffffffff (prio 0, rom): pc.bios\r\n" in out,
              "info mtree: the firmware below 4 GiB")

        out = m.cmd("info mtree -f")
        check(b' AS "memory", root: system\r\n' in out and
              b"  00000000000e0000-00000000000fffff (prio 0, rom): pc.bios @0000000000020000\r\n"
              in out, "info mtree -f: the flat view")
        out = m.cmd("info status")
        check(out == b"VM status: paused (prelaunch)\r\n", f"info status: {out!r}")
        for line, want in (
                ("one-insn-per-tb", b""), ("one-insn-per-tb off", b""),
                ("one-insn-per-tb maybe", b"unexpected option maybe\r\n"),
                ("watchdog_action PoweroFF", b""),
                ("watchdog_action nosuch",
                 b"Error: invalid parameter value: nosuch\r\n"),
                ("info tpm", b"TPM device not supported\r\n"),
                # "O": the option text becomes the device's options.
                ("device_add isa-serial,id=s1", b"Error: Bus 'isa.0' does not support "
                                                b"hotplugging\r\n"),
                ("device_add isa-serial,id=1x",
                 b"Parameter 'id' expects an identifier\r\nIdentifiers consist of letters, "
                 b"digits, '-', '.', '_', starting with a letter.\r\n"
                 b"Try \"help device_add\" for more information\r\n")):
            out = m.cmd(line)
            check(out == want, f"{line}: {out!r}")

        # Secrets: neither in the history nor in the trace log.
        # (Whether the object is made depends on the secrets module.)
        out = m.cmd("object_add secret,id=s0,data=Pw0rdXYZ")
        check(b"Pw0rdXYZ" not in out, f"object_add secret: {out!r}")
        m.cmd("set_password vnc Pw0rdXYZ")
        m.cmd("info name")
        hist = m.cmd("info history")
        check(b"Pw0rdXYZ" not in hist and hist.startswith(b"0: 'info version'\r\n1: ") and
              b"'info name'\r\n" in hist, f"history: {hist!r}")
        # Up twice from an empty line: "info history", then "info name".
        m.sock.sendall(b"\x1b[A\x1b[A")
        time.sleep(0.2)
        m.sock.sendall(b"\r")
        m.until(PROMPT)

        # human-monitor-command on the JSON monitor.
        z = socket.socket(socket.AF_UNIX)
        z.settimeout(60)
        z.connect(zmp)
        zf = z.makefile("rwb")
        json.loads(zf.readline())

        def zcmd(execute, args=None):
            req = {"execute": execute}
            if args is not None:
                req["arguments"] = args
            zf.write(json.dumps(req).encode() + b"\n")
            zf.flush()
            while True:
                r = json.loads(zf.readline())
                if "event" not in r:
                    return r
        zcmd("zmp_capabilities")
        r = zcmd("human-monitor-command", {"command-line": "info version"})
        check(r == {"return": "11.1.90\r\n"}, f"human-monitor-command: {r}")
        r = zcmd("human-monitor-command", {"command-line": "x /3i 0x7c00"})
        check(r == {"return": "0x00007c00: Asm output not supported on this arch\r\n"},
              f"x /3i through human-monitor-command: {r}")
        r = zcmd("human-monitor-command", {"command-line": "nosuch 1"})
        check(r == {"return": "unknown command: 'nosuch'\r\n"}, f"unknown: {r}")
        # The format is explicit: "x /3i" above left "i" as the sticky one.
        r = zcmd("human-monitor-command", {"command-line": "p /x $eip", "cpu-index": 0})
        check(r == {"return": "0xfff0\r\n"}, f"with cpu-index: {r}")
        r = zcmd("human-monitor-command", {"command-line": "info version", "cpu-index": 5})
        check(r.get("error", {}).get("desc") == "Parameter 'cpu-index' expects a CPU number",
              f"bad cpu-index: {r}")
        r = zcmd("human-monitor-command", {"command-line": "info history"})
        check(r == {"return": ""}, f"history of a line-only monitor: {r}")
        z.close()

        # gdbserver's default listens on the loopback interface only.
        out = m.cmd("gdbserver")
        if b"Address already in use" in out:
            # Taken by a program outside this suite (the suite's other user
            # of the port never runs at the same time): the refusal is whole.
            print("note: port 1234 is taken on this host; the listener is not checked")
            check(out == b"Failed to find an available port: Address already in use\r\n"
                  b"gdbstub: couldn't create chardev\r\n", f"gdbserver: {out!r}")
        else:
            check(out == b"Waiting for gdb connection on device 'tcp:127.0.0.1:1234'\r\n",
                  f"gdbserver: {out!r}")
            ss = subprocess.run(["ss", "-Hltn", "sport = :1234"], capture_output=True,
                                text=True).stdout
            check("127.0.0.1:1234" in ss and "0.0.0.0:1234" not in ss and "*:1234" not in ss,
                  f"listener: {ss!r}")
            out = m.cmd("gdbserver none")
            check(out == b"Disabled gdbserver\r\n", f"gdbserver none: {out!r}")

        m.sock.sendall(b"quit\r")
        rc = proc.wait(timeout=60)
        check(rc == 0, f"quit: status {rc}")
        with open(log, "rb") as f:
            trace = f.read()
        check(b"Pw0rdXYZ" not in trace, "a secret in the trace log")
        check(b"cmdline: object_add secret,id=s0,data=***" in trace, f"trace: {trace[-400:]!r}")
        check(b"cmdline: set_password vnc ***" in trace, "set_password traced")
        check(trace.count(b"cmdline: info name\n") == 2,
              f"history recall ran 'info name' again: {trace[-600:]!r}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def gdb_session(tmp):
    """"monitor" lines of a real gdb run on the stub's human monitor."""
    sock = os.path.join(tmp, "gdb.sock")
    proc = subprocess.Popen([PROG] + PC + ["-gdb", f"unix:{sock},server=on,wait=off"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        if not wait_listening(sock, proc):
            check(False, "gdb: no debugger socket")
            return
        r = subprocess.run(["gdb", "-q", "-nx", "-batch", "-ex", "set architecture i386",
                            "-ex", f"target remote {sock}", "-ex", "monitor info status",
                            "-ex", "monitor p/x $eip", "-ex", "monitor nosuch", "-ex", "detach"],
                           capture_output=True, text=True, timeout=120)
        out = r.stdout + r.stderr
        for want in ("VM status: paused (prelaunch)\n", "0xfff0\n", "unknown command: 'nosuch'\n"):
            check(want in out, f"gdb monitor output lacks {want!r}: {out!r}")
    finally:
        proc.kill()
        proc.wait()


def stdio_session():
    lines = "info version\np/d 1+2*3\nhelp in\ninfo name\nquit\n"
    r = subprocess.run([PROG, "-machine", "none", "-nodefaults", "-display", "none",
                        "-name", "guest-7", "-monitor", "stdio"], input=lines.encode(), capture_output=True,
                       timeout=60)
    out = r.stdout
    check(r.returncode == 0, f"stdio: status {r.returncode} {r.stderr!r}")
    check(out.startswith(BANNER), f"stdio banner: {out[:80]!r}")
    for want in (b"\r\n11.1.90\r\n", b"\r\n7\r\n", b"\r\nunknown command: 'in'\r\n",
                 b"\r\nguest-7\r\n"):
        check(want in out, f"stdio output lacks {want!r}: {out!r}")


class Tmux:
    def __init__(self, tmp):
        # No start-server first: a server with no session exits at once, and a
        # new-session that reaches its socket while it goes fails ("server
        # exited unexpectedly"), leaving no pane to read.  new-session starts
        # its own server.
        self.sock = os.path.join(tmp, "tmux.sock")

    def call(self, *args):
        return subprocess.run(["tmux", "-S", self.sock] + list(args), capture_output=True,
                              text=True, timeout=30)

    def run(self, *args):
        return self.call(*args).stdout

    def session(self, *cmd):
        r = self.call("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "120", "-y", "40",
                      *cmd)
        if r.returncode != 0:
            raise RuntimeError(f"tmux new-session: status {r.returncode}: {r.stderr.strip()}")

    def keys(self, *keys):
        self.run("send-keys", "-t", "t", *keys)

    def pane(self):
        return self.run("capture-pane", "-p", "-t", "t")

    def wait(self, text, timeout=30, poke=None):
        end = time.time() + timeout
        while time.time() < end:
            if poke:
                poke()
            for _ in range(10):
                screen = self.pane()
                if text in screen:
                    return screen
                time.sleep(0.03)
        return None

    def kill(self):
        self.run("kill-server")


def tmux_socat_session(tmp):
    sock = os.path.join(tmp, "term.sock")
    proc = subprocess.Popen([PROG] + PC + ["-monitor", f"unix:{sock},server=on,wait=off"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    t = Tmux(tmp)
    try:
        if not wait_listening(sock, proc):
            check(False, "tmux/socat: no monitor socket")
            return
        t.session("socat", "-,raw,echo=0", f"UNIX-CONNECT:{sock}")
        screen = t.wait("(zuvo)")
        check(screen is not None and BANNER.decode().strip() in screen,
              f"tmux: banner and prompt: {t.pane()!r}")
        t.keys("info version", "Enter")
        check(t.wait("11.1.90") is not None, f"tmux: command output: {t.pane()!r}")
        # TAB completes the one candidate and adds a blank.
        t.keys("info na", "Tab")
        t.keys("X")
        screen = t.wait("(zuvo) info name X")
        check(screen is not None, f"tmux: completion: {t.pane()!r}")
        t.keys("C-u")
        # Several candidates: listed below the line.
        t.keys("info mem", "Tab")
        screen = t.wait("memory-devices")
        check(screen is not None and "memdev" in screen and "memory_size_summary" in screen,
              f"tmux: candidates: {t.pane()!r}")
        t.keys("C-u")
        # The arrow key brings back the last line, which runs again.
        t.keys("Up")
        check(t.wait("(zuvo) info version") is not None, f"tmux: history: {t.pane()!r}")
        t.keys("Enter")
        end = time.time() + 30
        while time.time() < end and t.pane().count("11.1.90\n") < 2:
            time.sleep(0.05)
        check(t.pane().count("11.1.90\n") >= 2, f"tmux: recalled line ran: {t.pane()!r}")
    finally:
        t.kill()
        proc.kill()
        proc.wait()


def tmux_mux_session(tmp, name, args):
    """The serial port and the monitor multiplexed on the terminal."""
    tmp = os.path.join(tmp, name)
    os.mkdir(tmp)
    rc_file = os.path.join(tmp, "rc")
    script = os.path.join(tmp, "run.sh")
    with open(script, "w") as f:
        f.write(f'"{PROG}" ' + " ".join(args) + f' 2> "{tmp}/err"\n'
                f'echo $? > "{rc_file}"\nsleep 60\n')
    t = Tmux(tmp)
    try:
        t.session("/bin/sh", script)
        # Keys typed before the terminal is raw are lost: repeat until seen.
        screen = t.wait("C-a c    switch between console and monitor", timeout=60,
                        poke=lambda: t.keys("C-a", "h"))
        if screen is None:
            err = open(f"{tmp}/err", errors="replace").read() if os.path.exists(f"{tmp}/err") else None
            check(False, f"{name} help: {t.pane()!r}; sessions {t.run('ls')!r}; stderr {err!r}")
        # The port has the focus first; C-a c gives it to the monitor.
        t.keys("C-a", "c")
        t.keys("info status", "Enter")
        check(t.wait("VM status: paused (prelaunch)") is not None,
              f"{name} monitor: {t.pane()!r}")
        t.keys("C-a", "x")
        end = time.time() + 60
        while time.time() < end and not os.path.exists(rc_file):
            time.sleep(0.05)
        rc = open(rc_file).read().strip() if os.path.exists(rc_file) else None
        check(rc == "0", f"{name} exit status {rc}")
        check("ZUVO: Terminated" in t.pane(), f"{name}: {t.pane()!r}")
    finally:
        t.kill()


def main():
    with open(BIOS, "rb") as f:
        image = f.read()
    with tempfile.TemporaryDirectory(prefix="hmp") as tmp:
        socket_session(tmp, image)
        stdio_session()
        if shutil.which("gdb"):
            gdb_session(tmp)
        else:
            check(False, "gdb is needed (scripts/install-deps installs it)")
        if not shutil.which("tmux") or not shutil.which("socat"):
            check(False, "tmux and socat are needed (scripts/install-deps installs them)")
        else:
            tmux_socat_session(tmp)
            tmux_mux_session(tmp, "mon-stdio", PC + ["-serial", "mon:stdio"])
            tmux_mux_session(tmp, "nographic", ["-M", "pc", "-m", "32", "-S", "-nographic"])
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
