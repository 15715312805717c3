#!/usr/bin/env python3
"""Network filters on the shared network guest (nic_guest.py) with the user
back end: "filter-dump" captures the DHCP exchange and an HTTP fetch in
pcap files that tcpdump reads (virtio-net, and e1000 with a second dump at
"maxlen" 64); a dump on a full file system stops with its message while the
guest keeps its network; a guest whose outbound frames go through
"filter-redirector" to a socat loop and back still gets its lease.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import hashlib
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import threading
import time

from harness import AssetError, Row, need_tool, run_rows
from nic_guest import boot, kit, shell

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None


def fetch(m, row, size):
    """The guest fetches SIZE random bytes from a host HTTP server; the
    file's name."""
    blob = os.urandom(size)
    srv = os.path.join(row.dir, "srv")
    os.makedirs(srv, exist_ok=True)
    with open(os.path.join(srv, "blob"), "wb") as fh:
        fh.write(blob)
    web = row.http_server(srv)
    got = shell(m, f"wget -q -O - http://10.0.2.2:{web.port}/blob | sha256sum "
                   "| sed \"s/^/ZUVO-WGET /\"", "ZUVO-WGET", 120)
    if got != hashlib.sha256(blob).hexdigest():
        raise AssertionError(f"the guest's SHA-256 of the host's file: {got}")


def pcap_records(path):
    """The snaplen of the pcap file at PATH and its (caplen, len) pairs."""
    with open(path, "rb") as fh:
        data = fh.read()
    magic, major, minor, _, _, snaplen, link = struct.unpack_from("<IHHiIII", data)
    if (magic, major, minor, link) != (0xa1b2c3d4, 2, 4, 1):
        raise AssertionError(f"pcap header of {path}: {data[:24].hex()}")
    recs, off = [], 24
    while off + 16 <= len(data):
        _, _, caplen, length = struct.unpack_from("<IIII", data, off)
        recs.append((caplen, length))
        off += 16 + caplen
    if off != len(data):
        raise AssertionError(f"{path} ends inside a record")
    return snaplen, recs


def tcpdump(path, *more):
    need_tool("tcpdump", "tcpdump")
    r = subprocess.run(["tcpdump", "-r", path, "-nn", "-vv"] + list(more), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"tcpdump -r {path}: {r.stdout[-2000:]}")
    return r.stdout


def check_full_dump(path):
    """The whole traffic of a boot: the lease and the HTTP fetch, every
    checksum right, the file private to its owner."""
    mode = stat.S_IMODE(os.stat(path).st_mode)
    if mode != 0o600:
        raise AssertionError(f"the dump file's mode is {mode:o}")
    out = tcpdump(path)
    for want in ("DHCP-Message (53), length 1: ACK", "Your-IP 10.0.2.15"):
        if want not in out:
            raise AssertionError(f"tcpdump shows no {want!r}: {out[-3000:]}")
    # The server's port is not HTTP's own: the request shows in the payload.
    if "GET /blob HTTP/1.1" not in tcpdump(path, "-A"):
        raise AssertionError("tcpdump shows no HTTP request")
    # tcpdump says "bad cksum" or "incorrect"; a checksum's own hex digits
    # may spell "bad" too (0xebad), hence the word match.
    bad = [ln for ln in out.splitlines() if re.search(r"\bbad\b|incorrect", ln)]
    if bad:
        raise AssertionError(f"tcpdump complains about checksums: {bad[:5]}")
    if shutil.which("tshark"):
        r = subprocess.run(["tshark", "-r", path, "-Y", "dhcp"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=120)
        if r.returncode != 0 or "DHCP ACK" not in r.stdout:
            raise AssertionError(f"tshark -r {path}: {r.stdout[-2000:]}")
    snaplen, recs = pcap_records(path)
    if snaplen != 65536 or not recs:
        raise AssertionError(f"snaplen {snaplen}, {len(recs)} records")
    return len(recs)


def row_dump(model, driver):
    def row(tmp):
        k = kit(GUESTS, CACHE)
        with Row(f"dump-{model}", PROG, tmp) as row:
            full = os.path.join(row.dir, "full.pcap")
            short = os.path.join(row.dir, "short.pcap")
            extra = ["-netdev", "user,id=n0", "-device", f"{model},netdev=n0",
                     "-object", f"filter-dump,id=d0,netdev=n0,file={full}"]
            if model == "e1000":
                extra += ["-object", f"filter-dump,id=d1,netdev=n0,maxlen=64,file={short}"]
            m, _ = boot(row, k, [driver], extra, hmp=True)
            fetch(m, row, 256 << 10)
            info = m.hmp("info network")
            if "filters:" not in info or "d0: type=filter-dump" not in info or \
                    f"file={full}" not in info:
                raise AssertionError(f"info network: {info!r}")
            # Taken away and put back at run time.
            for line in ("object_del d0", "object_add filter-replay,id=r0,netdev=n0",
                         "object_del r0"):
                got = m.hmp(line)
                if got.strip():
                    raise AssertionError(f"{line}: {got!r}")
            info = m.hmp("info network")
            if "d0:" in info or "r0:" in info:
                raise AssertionError(f"info network after object_del: {info!r}")
            n = check_full_dump(full)
            if model != "e1000":
                return f"{n} records"
            snaplen, recs = pcap_records(short)
            if snaplen != 64:
                raise AssertionError(f"snaplen of the maxlen=64 dump: {snaplen}")
            long_ones = [(c, ln) for c, ln in recs if ln > 64]
            if not long_ones or any(c != 64 for c, _ in long_ones) or \
                    any(c != ln for c, ln in recs if ln <= 64):
                raise AssertionError(f"caplen and len of the maxlen=64 dump: {recs[:10]}")
            tcpdump(short)
            return f"{n} records, {len(long_ones)} cut at 64 bytes"
    return row


def row_full_disk(tmp):
    if os.geteuid() != 0:
        print("skipped the full file system row: mounting a tmpfs needs root")
        return "skipped (not root)"
    k = kit(GUESTS, CACHE)
    with Row("dump-full-disk", PROG, tmp) as row:
        mnt = os.path.join(row.dir, "small")
        os.makedirs(mnt, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt],
                           stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            print(f"skipped the full file system row: mount: {r.stderr.strip()}")
            return "skipped (no tmpfs mount)"
        row.callback(lambda: subprocess.run(["umount", "-l", mnt]))
        path = os.path.join(mnt, "d.pcap")
        extra = ["-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0",
                 "-object", f"filter-dump,id=d0,netdev=n0,file={path}"]
        m, _ = boot(row, k, ["virtio_net"], extra)
        # Well over the file system's room, fetched intact.
        fetch(m, row, 1 << 20)
        with open(m.err_path, errors="replace") as fh:
            err = fh.read()
        if err.count("network dump write error - stopping dump") != 1:
            raise AssertionError(f"the program's errors: {err[-2000:]!r}")
        size = os.path.getsize(path)
        fetch(m, row, 64 << 10)
        if os.path.getsize(path) != size:
            raise AssertionError("the dump went on after its failed write")
        return f"stopped at {size} bytes"


def row_redirector_loop(tmp):
    k = kit(GUESTS, CACHE)
    with Row("redirector-loop", PROG, tmp) as row:
        out_path = os.path.join(row.dir, "out.sock")
        in_path = os.path.join(row.dir, "in.sock")
        extra = ["-chardev", f"socket,id=out,path={out_path},server=on,wait=off",
                 "-chardev", f"socket,id=in,path={in_path},server=on,wait=off",
                 "-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0",
                 "-object", "filter-redirector,id=r0,netdev=n0,queue=rx,outdev=out,indev=in"]
        need_tool("socat", "socat")
        # The sockets exist once the program runs; socat joins them after.
        pending = {}

        def join():
            for _ in range(200):
                if os.path.exists(out_path) and os.path.exists(in_path):
                    pending["p"] = row.socat(f"UNIX-CONNECT:{out_path}",
                                             f"UNIX-CONNECT:{in_path}")
                    return
                time.sleep(0.05)
            raise AssetError("the program's unix sockets never appeared")

        t = threading.Thread(target=join)
        t.start()
        m, _ = boot(row, k, ["virtio_net"], extra)
        t.join()
        fetch(m, row, 64 << 10)
        return "lease and fetch through the loop"


if __name__ == "__main__":
    sys.exit(run_rows([("dump-virtio-net", row_dump("virtio-net-pci", "virtio_net")),
                       ("dump-e1000", row_dump("e1000", "e1000")),
                       ("dump-full-disk", row_full_disk),
                       ("redirector-loop", row_redirector_loop)],
                      prefix="zuvo-netfilter-"))
