#!/usr/bin/env python3
"""Guest memory dumps of the Debian 686 kernel at its busybox prompt, read
by the ordinary tools: readelf and eu-readelf (Debian binutils, elfutils)
on the ELF core, gdb reading its registers and the kernel's own
init_uts_ns by virtual and by physical address, makedumpfile rebuilding
the flattened kdump stream, and an independent reader of the kdump layout
(kdump_reader.py) against the ELF core's bytes.  With "-device vmcoreinfo"
and the note's location written into it by fw_cfg DMA, the kernel's
VMCOREINFO note is in both formats.  A detached dump into a pipe that nobody drains shows its
progress, the blocked migration and the refused second dump; a pipe closed
under it fails it.  A small kernel (guests/vmcoreinfo.asm) writes the
vmcoreinfo record by fw_cfg DMA, soundly and unsoundly.  Arguments: the program, the fetch script, the guest
directory and the kit's cache directory."""
import fcntl
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time

from harness import AssetError, Client, HumanMonitor, Kit, Row, need_tool, run_rows
from kdump_reader import Kdump, flat_records, unflatten

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
MEMORY = 128
PAGE_OFFSET = 0xC0000000
F_SETPIPE_SZ = 1031  # Linux fcntl


def hmp_ok(m, line, what):
    """A human-monitor command that prints nothing."""
    out = m.hmp(line)
    expect(out == "", f"{what}: {out!r}")


def expect(cond, what):
    """A row's check: it fails the row."""
    if not cond:
        raise AssertionError(what)

INFO = r"""
echo ZUVO-REL $(uname -r)
echo ZUVO-VMCI $(cat /sys/kernel/vmcoreinfo)
echo ZUVO-INFO-DONE
"""


def loads(path):
    """The ELF core's header fields and PT_LOADs (offset, vaddr, paddr,
    filesz) and its notes."""
    with open(path, "rb") as fh:
        data = fh.read()
    expect(data[:4] == b"\x7fELF" and data[4] == 1, f"{path}: not a 32-bit ELF file")
    (e_type, e_machine, _, _, e_phoff, _, _, _, e_phentsize,
     e_phnum) = struct.unpack_from("<HHIIIIIHHH", data, 16)
    phdrs = [struct.unpack_from("<8I", data, e_phoff + i * e_phentsize) for i in range(e_phnum)]
    return data, e_type, e_machine, phdrs


def phys_bytes(data, phdrs, paddr, size):
    for p_type, off, vaddr, pa, filesz, memsz, _, _ in phdrs:
        if p_type == 1 and pa <= paddr and paddr + size <= pa + filesz:
            return data[off + paddr - pa:off + paddr - pa + size]
    raise AssertionError(f"0x{paddr:x} is in no PT_LOAD")


def registers(text):
    """Register values from "info registers" (EAX=... EIP=...) or gdb."""
    regs = {}
    for name, val in re.findall(r"\b(E[A-Z]{2}|EFL)=([0-9a-f]{8})", text):
        regs[name] = int(val, 16)
    for seg in ("ES", "CS", "SS", "DS", "FS", "GS"):
        m = re.search(r"^%s =([0-9a-f]{4})" % seg, text, re.M)
        if m:
            regs[seg] = int(m.group(1), 16)
    return regs


class Events:
    """A JSON monitor whose events are kept, not dropped."""

    def __init__(self, client):
        self.c = client
        self.events = []

    def cmd(self, name, args=None):
        req = {"execute": name}
        if args is not None:
            req["arguments"] = args
        self.c.send(req)
        while True:
            msg = json.loads(self.c.line())
            if "event" in msg:
                self.events.append(msg)
            else:
                return msg

    def wait_event(self, name, seconds=60):
        deadline = time.monotonic() + seconds
        while True:
            for e in self.events:
                if e["event"] == name:
                    self.events.remove(e)
                    return e
            self.c.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                msg = json.loads(self.c.line())
            except socket.timeout:
                raise AssertionError(f"no {name} event in {seconds} s")
            finally:
                self.c.sock.settimeout(None)
            if "event" in msg:
                self.events.append(msg)


def boot_guest(row, k, extra=(), initrd=None):
    m = row.boot(k.asset("vmlinuz-686"), initrd or k.asset("initramfs.cpio.gz"),
                 memory=str(MEMORY), extra=list(extra), zmp=True, hmp=True)
    m.wait_for("ZUVO-INIT-READY", 120)
    m.send(INFO)
    rel = m.wait_for(re.compile(r"^ZUVO-REL \S+", re.M), 60).split()[1]
    vmci = m.wait_for(re.compile(r"^ZUVO-VMCI (0x)?[0-9a-f]+ [0-9a-f]+", re.M), 60).split()
    m.wait_for("ZUVO-INFO-DONE", 60)
    return m, rel, int(vmci[1], 16), int(vmci[2], 16)


def kernel_note(data, phdrs, paddr, size):
    """The kernel's VMCOREINFO note at PADDR as text."""
    note = phys_bytes(data, phdrs, paddr, size)
    namesz, descsz, _ = struct.unpack_from("<III", note, 0)
    expect(note[12:12 + namesz].rstrip(b"\0") == b"VMCOREINFO", f"the note is {note[:24]!r}")
    start = 12 + (namesz + 3) // 4 * 4
    return note[start:start + descsz].decode()


def gdb(core, *commands):
    need_tool("gdb", "gdb")
    cmd = ["gdb", "-nx", "-batch", "-c", core]
    for c in commands:
        cmd += ["-ex", c]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120).stdout


def row_elf(tmp):
    """ELF cores with and without paging, read by readelf, eu-readelf and gdb."""
    need_tool("readelf", "binutils")
    need_tool("eu-readelf", "elfutils")
    k = Kit.from_args(GUESTS, CACHE)
    with Row("dump-elf", PROG, tmp) as row:
        m, rel, vmci_paddr, vmci_size = boot_guest(row, k)
        hmp_ok(m, "stop", "stop")
        regs = registers(m.hmp("info registers"))
        core_p = os.path.join(row.dir, "core-paging")
        core = os.path.join(row.dir, "core")
        hmp_ok(m, f"dump-guest-memory -p {core_p}", "dump -p over HMP")
        z = m.zmp()
        r = z.cmd("dump-guest-memory", {"paging": False, "protocol": "file:" + core})
        expect(r == {"return": {}}, f"dump over ZMP: {r}")
        expect(oct(os.stat(core).st_mode & 0o777) == "0o400", "the core is owner-read only")
        core_pz = os.path.join(row.dir, "core-paging-zmp")
        r = z.cmd("dump-guest-memory", {"paging": True, "protocol": "file:" + core_pz})
        expect(r == {"return": {}}, f"dump with paging over ZMP: {r}")
        filt = os.path.join(row.dir, "core-filter")
        r = z.cmd("dump-guest-memory", {"paging": False, "protocol": "file:" + filt,
                                        "begin": 0x100000, "length": 0x100000})
        expect(r == {"return": {}}, f"filtered dump: {r}")
        pmem = os.path.join(row.dir, "pmem")
        r = z.cmd("pmemsave", {"val": 0x100000, "size": 0x100000, "filename": pmem})
        expect(r == {"return": {}}, f"pmemsave: {r}")
        info = m.hmp("info dump")

    expect(info.strip() == "Status: completed", f"info dump after the dumps: {info!r}")
    with open(core_p, "rb") as a, open(core_pz, "rb") as b:
        expect(a.read() == b.read(), "-p over HMP and paging over ZMP differ")
    os.unlink(core_pz)
    out = subprocess.run(["readelf", "-h", "-l", "-n", core_p], capture_output=True,
                         text=True, check=True).stdout
    expect(re.search(r"Type:\s+CORE \(Core file\)", out) and
          re.search(r"Machine:\s+Intel 80386", out), f"readelf -h: {out[:600]}")
    expect(len(re.findall(r"^\s+NOTE\s", out, re.M)) == 1, "one PT_NOTE")
    expect(re.search(r"CORE\s+0x00000090\s+NT_PRSTATUS", out), "a CORE NT_PRSTATUS note")
    expect(re.search(r"ZUVO\s+0x000001b8\s", out), "a ZUVO note of 440 bytes")

    # eu-readelf lists the notes of the note segment when a file has no
    # section headers (with them, it reads SHT_NOTE sections): it is given
    # the core's headers and notes with the section count set to 0.
    with open(core_p, "rb") as fh:
        head = bytearray(fh.read(1 << 20))
    struct.pack_into("<I", head, 32, 0)       # e_shoff
    struct.pack_into("<HHH", head, 46, 40, 0, 0)  # e_shentsize, e_shnum, e_shstrndx
    heads = os.path.join(tmp, "core-notes")
    with open(heads, "wb") as fh:
        fh.write(head)
    eu = subprocess.run(["eu-readelf", "-n", heads], capture_output=True, text=True,
                        check=True).stdout
    os.unlink(heads)
    want = {"eip": regs["EIP"], "esp": regs["ESP"], "eflags": regs["EFL"]}
    for name, val in want.items():
        m_ = re.search(r"\b%s:\s+(0x[0-9a-f]+|\d+)" % name, eu)
        expect(m_ and int(m_.group(1), 0) == val, f"eu-readelf {name}: {eu[:900]}")
    for seg in ("cs", "ss", "ds", "es", "fs", "gs"):
        m_ = re.search(r"\b%s: (0x[0-9a-f]+)" % seg, eu)
        expect(m_ and int(m_.group(1), 16) == regs[seg.upper()], f"eu-readelf {seg}: {eu[:900]}")

    g = gdb(core_p, "info registers")
    for name, key in (("eip", "EIP"), ("esp", "ESP"), ("eflags", "EFL"), ("eax", "EAX"),
                      ("ebx", "EBX"), ("cs", "CS"), ("ss", "SS"), ("ds", "DS")):
        m_ = re.search(r"^%s\s+(0x[0-9a-f]+)" % name, g, re.M)
        expect(m_ and int(m_.group(1), 16) == regs[key], f"gdb {name}: {g}")

    # The kernel's own note says where init_uts_ns is; its release field
    # (the third 65-byte field) is what uname -r printed.
    data, e_type, e_machine, phdrs = loads(core)
    text = kernel_note(data, phdrs, vmci_paddr, vmci_size)
    sym = re.search(r"^SYMBOL\(init_uts_ns\)=([0-9a-f]+)$", text, re.M)
    expect(sym, f"no init_uts_ns in the kernel's note: {text[:300]!r}")
    release = int(sym.group(1), 16) + 2 * 65
    out = gdb(core_p, f"x/s 0x{release:x}")
    expect(f'"{rel}"' in out, f"x/s at 0x{release:x} with paging: {out!r} (uname -r {rel})")
    out = gdb(core, f"x/s 0x{release - PAGE_OFFSET:x}")
    expect(f'"{rel}"' in out, f"x/s at the physical address: {out!r}")

    data, _, _, phdrs = loads(filt)
    ld = [p for p in phdrs if p[0] == 1]
    expect(len(ld) == 1 and ld[0][3] == 0x100000 and ld[0][4] == 0x100000,
          f"one PT_LOAD for the filter: {ld}")
    with open(pmem, "rb") as fh:
        expect(data[ld[0][1]:ld[0][1] + 0x100000] == fh.read(), "the filter's bytes are pmemsave's")
    return f"release {rel}, eip 0x{regs['EIP']:x}"


def fifo_reader(path, out):
    """Reads the FIFO PATH to its end into the list OUT (a thread).  The read
    end is open before this returns, as a dump refuses a pipe nobody reads;
    opened without waiting for a writer, it sees no end until one has come
    and gone."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)

    def run():
        chunks = []
        p = select.poll()
        p.register(fd, select.POLLIN)
        try:
            while p.poll(60000):
                try:
                    data = os.read(fd, 1 << 20)
                except BlockingIOError:
                    continue
                if not data:
                    break
                chunks.append(data)
        finally:
            os.close(fd)
        out.append(b"".join(chunks))
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def row_kdump(tmp):
    """kdump to a pipe, rebuilt by makedumpfile, equals the raw variant and
    the ELF core frame by frame."""
    need_tool("makedumpfile", "makedumpfile")
    k = Kit.from_args(GUESTS, CACHE)
    with Row("dump-kdump", PROG, tmp) as row:
        m, _, _, _ = boot_guest(row, k)
        hmp_ok(m, "stop", "stop")
        fifo = os.path.join(row.dir, "flat.fifo")
        os.mkfifo(fifo)
        got = []
        t = fifo_reader(fifo, got)
        hmp_ok(m, f"dump-guest-memory -z {fifo}", "kdump to a pipe")
        t.join(60)
        raw = os.path.join(row.dir, "raw")
        hmp_ok(m, f"dump-guest-memory -z -R {raw}", "raw kdump")
        # A reader holds the pipe open (opening it to write waits for one).
        rfd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        refused = m.hmp(f"dump-guest-memory -z -R {fifo}")
        os.close(rfd)
        core = os.path.join(row.dir, "core")
        hmp_ok(m, f"dump-guest-memory {core}", "ELF core")
    expect("kdump-raw formats require a seekable file" in refused, f"raw to a pipe: {refused!r}")
    flat = got[0]
    rebuilt = os.path.join(tmp, "k2")
    with open(os.path.join(tmp, "flat"), "wb") as fh:
        fh.write(flat)
    with open(os.path.join(tmp, "flat"), "rb") as fh:
        subprocess.run(["makedumpfile", "-R", rebuilt], stdin=fh, capture_output=True,
                       check=True, timeout=120)
    with open(raw, "rb") as fh:
        raw_data = fh.read()
    with open(rebuilt, "rb") as fh:
        k2 = fh.read()
    os.unlink(rebuilt)
    os.unlink(os.path.join(tmp, "flat"))
    records = flat_records(flat)
    expect(len(k2) == len(raw_data), f"makedumpfile's file {len(k2)}, the raw one {len(raw_data)}")
    for offset, piece in records:
        expect(k2[offset:offset + len(piece)] == piece == raw_data[offset:offset + len(piece)],
              f"the record at {offset} differs")
    expect(unflatten(flat) == raw_data[:len(unflatten(flat))], "the stream unflattens to the raw file")

    kd = Kdump(raw_data)
    expect(kd.header_version == 6 and kd.machine == b"Unknown" and kd.status == 1 and
          kd.block_size == 4096 and kd.nr_cpus == 1, f"kdump header: {vars(kd).keys()}")
    names = [(n, t) for n, t, _ in kd.notes()]
    expect(names == [(b"CORE", 1), (b"ZUVO", 0)], f"kdump notes: {names}")
    data, _, _, phdrs = loads(core)
    frames = compressed = 0
    for pfn, page, flags in kd.pages():
        frames += 1
        compressed += flags & 1
        if phys_bytes(data, phdrs, pfn * 4096, 4096) != page:
            raise AssertionError(f"frame {pfn} differs from the ELF core")
    expect(frames == sum(p[4] for p in phdrs if p[0] == 1) // 4096,
          f"{frames} frames in the kdump")
    return f"{frames} frames, {compressed} compressed, {len(records)} records"


def row_vmcoreinfo(tmp):
    """The kernel's note published to the vmcoreinfo device (by a guest
    program: the kernel's fw_cfg sysfs driver binds only to another board's
    firmware id and is built without its port parameters); both formats
    carry the note."""
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("dump-vmcoreinfo", programs=["vmcinote"])
    with Row("dump-vmcoreinfo", PROG, tmp) as row:
        m, rel, paddr, size = boot_guest(row, k, ["-device", "vmcoreinfo"], initrd)
        m.send("vmcinote\n")
        line = m.wait_for(("ZUVO-VMCI-WRITTEN", "ZUVO-VMCI-FAILED"), 60)
        expect("WRITTEN" in line, line)
        hmp_ok(m, "stop", "stop")
        core = os.path.join(row.dir, "core")
        raw = os.path.join(row.dir, "raw")
        hmp_ok(m, f"dump-guest-memory {core}", "ELF core")
        hmp_ok(m, f"dump-guest-memory -z -R {raw}", "raw kdump")
    # A note problem would have been a warning on the monitor (hmp_ok).
    out = subprocess.run(["readelf", "-n", core], capture_output=True, text=True,
                         check=True).stdout
    expect(re.search(r"VMCOREINFO\s+0x[0-9a-f]+", out), f"readelf -n: {out}")
    with open(raw, "rb") as fh:
        kd = Kdump(fh.read())
    desc = kd.data[kd.offset_vmcoreinfo:kd.offset_vmcoreinfo + kd.size_vmcoreinfo].decode()
    expect(kd.offset_vmcoreinfo and f"OSRELEASE={rel}\n" in desc,
          f"the kdump header's vmcoreinfo: {kd.offset_vmcoreinfo} {desc[:200]!r}")
    data, _, _, phdrs = loads(core)
    expect(kernel_note(data, phdrs, paddr, size) == desc, "the note is the kernel's")
    return f"{kd.size_vmcoreinfo} bytes of VMCOREINFO"


def row_detach(tmp):
    """A detached dump into a pipe nobody drains: progress, the blocker, the
    refused second dump; then drained, completed; a pipe closed under the
    next one fails it."""
    with Row("dump-detach", PROG, tmp) as row:
        m = row.machine(["-m", str(MEMORY), "-S"], zmp=True, hmp=True)
        z = Events(m.zmp())
        fifo = os.path.join(row.dir, "stall.fifo")
        os.mkfifo(fifo)
        rfd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        r = z.cmd("dump-guest-memory", {"paging": False, "protocol": "file:" + fifo,
                                        "detach": True})
        expect(r == {"return": {}}, f"detached dump: {r}")
        q = z.cmd("query-dump")["return"]
        expect(q["status"] == "active" and q["total"] >= MEMORY << 20, f"query-dump: {q}")
        expect(0 <= q["completed"] < q["total"], f"progress: {q}")
        r = z.cmd("dump-guest-memory", {"paging": False, "protocol": "file:/dev/null"})
        expect(r.get("error", {}).get("desc") == "There is a dump in process, please wait.",
              f"second dump: {r}")
        r = z.cmd("migrate", {"uri": "exec:cat > /dev/null"})
        expect(r.get("error", {}).get("desc") ==
              "Live migration disabled: dump-guest-memory in progress", f"migrate: {r}")
        r = z.cmd("cont")
        expect(r.get("error", {}).get("desc") == "There is a dump in process, please wait.",
              f"cont: {r}")
        info = m.hmp("info dump")
        expect(re.fullmatch(r"Status: active\nFinished: \d+\.\d\d %\n", info), f"info dump: {info!r}")
        # Drain the pipe: the dump completes.
        total = 0
        while True:
            ready, _, _ = select.select([rfd], [], [], 30)
            expect(ready, "the dump stalled")
            chunk = os.read(rfd, 1 << 20)
            if not chunk:
                break
            total += len(chunk)
        os.close(rfd)
        e = z.wait_event("DUMP_COMPLETED")
        res = e["data"]["result"]
        expect(res["status"] == "completed" and res["completed"] == res["total"] and
              "error" not in e["data"], f"DUMP_COMPLETED: {e}")
        expect(total > res["total"], f"{total} bytes through the pipe")

        # A reader that closes once guest memory flows (past the headers and
        # notes, about 1 KiB): the dump fails writing memory.
        rfd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        r = z.cmd("dump-guest-memory", {"paging": False, "protocol": "file:" + fifo,
                                        "detach": True})
        expect(r == {"return": {}}, f"detached dump: {r}")
        taken = 0
        while taken < 16384:
            ready, _, _ = select.select([rfd], [], [], 30)
            expect(ready, "the dump wrote nothing")
            taken += len(os.read(rfd, 16384 - taken))
        os.close(rfd)
        e = z.wait_event("DUMP_COMPLETED")
        expect(e["data"]["result"]["status"] == "failed" and
              e["data"].get("error", "").startswith("dump: failed to save memory"),
              f"DUMP_COMPLETED of the closed pipe: {e}")
        q = z.cmd("query-dump")["return"]
        expect(q["status"] == "failed", f"query-dump after it: {q}")
        r = z.cmd("migrate", {"uri": "exec:cat > /dev/null"})
        expect("error" not in r or "dump" not in r["error"]["desc"],
              f"the blocker is gone: {r}")
    return None


def read_until(fd, limit, what, seconds=60):
    """Up to LIMIT bytes from the non-blocking descriptor FD, fewer at the
    end of the data; each wait for more is bounded by SECONDS."""
    chunks = []
    have = 0
    while have < limit:
        ready, _, _ = select.select([fd], [], [], seconds)
        expect(ready, f"{what}: the writer stalled after {have} bytes")
        chunk = os.read(fd, min(1 << 20, limit - have))
        if not chunk:
            break
        chunks.append(chunk)
        have += len(chunk)
    return b"".join(chunks)


def row_stalled(tmp):
    """Dumps in the command (over ZMP, over the human monitor, then as a
    human-monitor line sent over ZMP) into a pipe whose reader takes a
    little and stops: the other monitors answer and show the progress
    standing still, the command answers only once the reader has taken the
    rest (the dumping monitor's next request after it), and the pipe's
    bytes are the core a file gets."""
    need_tool("readelf", "binutils")
    with Row("dump-stalled", PROG, tmp) as row:
        other = os.path.join(row.dir, "other-zmp.sock")
        human = os.path.join(row.dir, "other-hmp.sock")
        m = row.machine(["-m", str(MEMORY), "-S",
                         "-zmp", f"unix:{other},server=on,wait=off",
                         "-monitor", f"unix:{human},server=on,wait=off"], zmp=True)
        z = m.zmp()
        # The dumping monitor takes requests while one runs (out-of-band
        # capable), so that their order can be seen.
        w = Client(other)
        w.negotiate(["oob"])
        h = HumanMonitor(human)
        h.greeting()
        # A monitor that stops answering fails the row instead of hanging it.
        for sock in (z.sock, w.sock, h.sock):
            sock.settimeout(20)
        ref = os.path.join(row.dir, "core")
        r = z.cmd("dump-guest-memory", {"paging": False, "protocol": "file:" + ref})
        expect(r == {"return": {}}, f"dump into a file: {r}")
        with open(ref, "rb") as fh:
            want = fh.read()
        fifo = os.path.join(row.dir, "stall.fifo")
        os.mkfifo(fifo)

        def stalled(what, observer, start, answered, checks):
            rfd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            fcntl.fcntl(rfd, F_SETPIPE_SZ, 4096)
            start()
            head = read_until(rfd, 65536, what)
            # The pipe is full and the dump waits: its progress stands still.
            deadline = time.monotonic() + 30
            last = None
            while True:
                q = observer.cmd("query-dump")["return"]
                if q == last:
                    break
                expect(time.monotonic() < deadline, f"the dump does not stall: {q}")
                last = q
                time.sleep(0.3)
            expect(q["status"] == "active" and 0 < q["completed"] < q["total"],
                   f"query-dump while stalled: {q}")
            expect(not answered(), "the command answered before the dump ended")
            checks()
            rest = read_until(rfd, 1 << 40, what)
            os.close(rfd)
            return head + rest

        def zmp_checks():
            # The dumping monitor's next request waits for the dump's answer.
            w.send({"execute": "query-status", "id": "after"})
            r = z.cmd("dump-guest-memory", {"paging": False, "protocol": "file:/dev/null"})
            expect(r.get("error", {}).get("desc") == "There is a dump in process, please wait.",
                   f"second dump: {r}")
            info = h.cmd("info dump").decode().replace("\r\n", "\n")
            expect(re.fullmatch(r"Status: active\nFinished: \d+\.\d\d %\n", info),
                   f"info dump on the human monitor: {info!r}")

        def replied(client):
            # A reply (not an event, such as the first dump's) has come.
            ready, _, _ = select.select([client.sock], [], [], 0.5)
            if ready:
                client.buf += client.sock.recv(65536)
            lines = client.buf.split(b"\n")[:-1]
            return any("event" not in json.loads(line) for line in lines)

        got = stalled("over ZMP", z,
                      lambda: w.send({"execute": "dump-guest-memory",
                                      "arguments": {"paging": False,
                                                    "protocol": "file:" + fifo}}),
                      lambda: replied(w), zmp_checks)
        r = w.reply()
        expect(r == {"return": {}}, f"the dump's answer: {r}")
        r = w.reply()
        expect(r.get("id") == "after" and r.get("return", {}).get("status") == "prelaunch",
               f"the request after the dump: {r}")
        expect(got == want, f"the pipe's {len(got)} bytes are not the file's {len(want)}")

        # The human monitor's dump: its prompt comes back with the outcome;
        # the JSON monitors answer meanwhile.
        def hmp_answered():
            ready, _, _ = select.select([h.sock], [], [], 0.5)
            if ready:
                h.buf += h.sock.recv(65536)
            return HumanMonitor.PROMPT in h.buf

        def hmp_checks():
            expect(z.cmd("query-status")["return"]["status"] == "prelaunch",
                   "the first JSON monitor answers")

        got = stalled("over the human monitor", w,
                      lambda: h.sock.sendall(f"dump-guest-memory {fifo}\r".encode()),
                      hmp_answered, hmp_checks)
        out = h.until(HumanMonitor.PROMPT).decode(errors="replace")
        expect("rror" not in out, f"the human monitor's dump: {out!r}")
        expect(got == want, f"the pipe's {len(got)} bytes (human monitor) are not the file's")
        info = h.cmd("info dump").decode().replace("\r\n", "\n")
        expect(info == "Status: completed\n", f"info dump after it: {info!r}")

        # The human monitor's line sent by a JSON client: the other
        # connections answer (their own lines too, a dump's refusal among
        # them); the sending one's next request waits for the line's answer.
        def line(client, text):
            r = client.cmd("human-monitor-command", {"command-line": text})
            expect("return" in r, f"human-monitor-command {text!r}: {r}")
            return r["return"].replace("\r\n", "\n")

        def line_checks():
            w.send({"execute": "query-status", "id": "after"})
            expect(z.cmd("query-status")["return"]["status"] == "prelaunch",
                   "the other JSON monitor answers")
            info = line(z, "info dump")
            expect(re.fullmatch(r"Status: active\nFinished: \d+\.\d\d %\n", info),
                   f"info dump through human-monitor-command: {info!r}")
            refused = line(z, "dump-guest-memory /dev/null")
            expect(refused == "Error: There is a dump in process, please wait.\n",
                   f"second dump through human-monitor-command: {refused!r}")
            expect(h.cmd("info status").decode().startswith("VM status: paused"),
                   "the human monitor answers")

        got = stalled("through human-monitor-command", z,
                      lambda: w.send({"execute": "human-monitor-command",
                                      "arguments": {"command-line":
                                                    f"dump-guest-memory {fifo}"}}),
                      lambda: replied(w), line_checks)
        r = w.reply()
        expect(r == {"return": ""}, f"the line's answer: {r}")
        r = w.reply()
        expect(r.get("id") == "after" and r.get("return", {}).get("status") == "prelaunch",
               f"the request after the line: {r}")
        expect(got == want,
               f"the pipe's {len(got)} bytes (human-monitor-command) are not the file's")
        expect(line(z, "info dump") == "Status: completed\n", "info dump after the line")
        w.close()
        h.close()
    out = subprocess.run(["readelf", "-h", "-l", ref], capture_output=True, text=True,
                         check=True).stdout
    expect(re.search(r"Type:\s+CORE \(Core file\)", out), f"readelf -h: {out[:600]}")
    return f"{len(want)} bytes through the stalled pipe"


def build_note_kernel(directory, name, fmt, length, addr, size):
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guests")
    out = os.path.join(directory, name + ".bin")
    need_tool("nasm", "nasm")
    subprocess.run(["nasm", "-f", "bin", "-I", src + "/", f"-DFORMAT={fmt}", f"-DLEN={length}",
                    f"-DADDR={addr:#x}", f"-DSIZE={size:#x}", "-o", out,
                    os.path.join(src, "vmcoreinfo.asm")], check=True)
    return out


def row_note_kernel(tmp):
    """A small kernel writes etc/vmcoreinfo by fw_cfg DMA: a whole record
    with format 1 puts its note in the dump; format 0, an 8-byte write, an
    address past RAM or a size of 2^32-1 give the warning and a dump
    without it; a second device is refused."""
    note = 0x300000
    ram = 64 << 20
    cases = [
        ("whole", 1, 16, note, 32, ""),
        ("format-0", 0, 16, note, 32, "warning: guest note is not present\n"),
        ("eight-bytes", 1, 8, note, 32, "warning: guest note is not present\n"),
        ("past-ram", 1, 16, ram + 0x1000, 32,
         f"warning: guest note is outside guest RAM: {ram + 0x1000:#x} (32 bytes)\n"),
        ("huge", 1, 16, note, 0xffffffff, "warning: guest note size is invalid: 4294967295\n"),
    ]
    with Row("dump-note-kernel", PROG, tmp) as row:
        for name, fmt, length, addr, size, warning in cases:
            kernel = build_note_kernel(row.dir, name, fmt, length, addr, size)
            m = row.machine(["-m", "64", "-kernel", kernel, "-device", "vmcoreinfo"], name=name,
                            hmp=True)
            line = m.wait_for(("VMCI-WRITTEN", "VMCI-NOFILE"), 60)
            expect(re.search(r"VMCI-WRITTEN 00000000", line), f"{name}: {line}")
            core = os.path.join(row.dir, name + ".core")
            out = m.hmp(f"dump-guest-memory {core}")
            expect(out == warning, f"{name}: the dump said {out!r}, not {warning!r}")
            m.stop()
            notes = subprocess.run(["readelf", "-n", core], capture_output=True, text=True,
                                   check=True).stdout
            os.unlink(core)
            expect(("VMCOREINFO" in notes) == (warning == ""), f"{name}: readelf -n: {notes}")
        m = row.machine(["-m", "64", "-S", "-device", "vmcoreinfo", "-device", "vmcoreinfo"],
                        name="two")
        m.proc.wait(60)
        m.stop()
        with open(m.err_path, errors="replace") as fh:
            err = fh.read()
        expect(m.proc.returncode != 0 and "at most one vmcoreinfo device is permitted" in err,
               f"two devices: status {m.proc.returncode}, {err!r}")
    return None


ROWS = [
    ("elf cores with and without paging, readelf, eu-readelf and gdb", row_elf),
    ("kdump: pipe, makedumpfile, raw and the ELF core agree", row_kdump),
    ("vmcoreinfo published over fw_cfg DMA, the note in both formats", row_vmcoreinfo),
    ("detached dump: progress, blocker, refusals, a closed pipe", row_detach),
    ("dumps in the command to a stalled pipe: the monitors answer", row_stalled),
    ("a small kernel's vmcoreinfo writes, sound and unsound", row_note_kernel),
]

if __name__ == "__main__":
    sys.exit(run_rows(ROWS, prefix="zuvo-dump-"))
