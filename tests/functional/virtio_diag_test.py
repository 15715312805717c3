#!/usr/bin/env python3
"""The virtio diagnostics over the JSON monitor of a running Debian guest
whose own virtio_net and virtio_blk drivers drive a virtio-net adapter on
user-mode networking and a virtio-blk disk: "x-query-virtio" lists both,
"x-query-virtio-status" shows the net driver's negotiation, the queues'
indexes move with the guest's traffic, and 1,000 queue-element queries made
while the guest fetches a file and reads its disk change nothing the guest
sees; the human-monitor items print their formats; the vhost and rocker
queries fail with their texts; "query-zmp-schema" lists the commands.
And a machine without virtio devices, where the list fails, and one
refusing unstable input, where all five commands are refused.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Kit, Row, disk_wait, run_rows  # noqa: E402
from nic_guest import shell  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

MODULES = ["virtio_pci", "virtio_net", "virtio_blk"]
INIT = disk_wait("vda") + r"""
ifconfig lo up
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up
route add default gw 10.0.2.2
echo ZUVO-DIAG-READY
"""
COMMANDS = ["x-query-virtio", "x-query-virtio-status", "x-query-virtio-queue-status",
            "x-query-virtio-vhost-queue-status", "x-query-virtio-queue-element"]


def ok(c, cmd, args=None):
    r = c.cmd(cmd, args)
    if "return" not in r:
        raise AssertionError(f"{cmd} {args}: {r}")
    return r["return"]


def error(c, cmd, args=None):
    r = c.cmd(cmd, args)
    if "error" not in r:
        raise AssertionError(f"{cmd} {args} did not fail: {r}")
    return r["error"]["desc"]


def queue_status(c, path, q):
    return ok(c, "x-query-virtio-queue-status", {"path": path, "queue": q})


def names(texts):
    return [t.split(":", 1)[0] for t in texts]


def row_diag(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("virtio-diag", modules=MODULES, init=INIT)
    disk = os.path.join(tmp, "diag-disk.raw")
    data = os.urandom(8 << 20)
    with open(disk, "wb") as fh:
        fh.write(data)
    blob = os.urandom(4 << 20)
    srv = os.path.join(tmp, "diag-srv")
    os.makedirs(srv, exist_ok=True)
    with open(os.path.join(srv, "blob"), "wb") as fh:
        fh.write(blob)
    try:
        with Row("virtio-diag", PROG, tmp) as row:
            web = row.http_server(srv)
            m = row.boot(k.asset("vmlinuz-686"), initrd, zmp=True, extra=[
                "-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0,id=vn",
                "-blockdev", f"driver=file,filename={disk},node-name=d0",
                "-device", "virtio-blk-pci,drive=d0,id=vd"])
            m.wait_for("ZUVO-DIAG-READY", 300)
            c = m.zmp()
            check(c, m, web.port, blob, data)
    finally:
        os.unlink(disk)


def check(c, m, port, blob, data):
    devs = {d["name"]: d["path"] for d in ok(c, "x-query-virtio")}
    if sorted(devs) != ["virtio-blk", "virtio-net"]:
        raise AssertionError(f"x-query-virtio: {devs}")
    for p in devs.values():
        if not p.endswith("/virtio-backend"):
            raise AssertionError(f"a device path: {p}")
    net, blk = devs["virtio-net"], devs["virtio-blk"]

    s = ok(c, "x-query-virtio-status", {"path": net})
    if "VIRTIO_CONFIG_S_DRIVER_OK" not in names(s["status"]["statuses"]):
        raise AssertionError(f"the net status: {s['status']}")
    g = s["guest-features"]
    for want in ("VIRTIO_NET_F_MRG_RXBUF", "VIRTIO_NET_F_CTRL_VQ"):
        if want not in names(g["dev-features"]):
            raise AssertionError(f"{want} not negotiated: {g}")
    if "VIRTIO_F_VERSION_1" not in names(g["transports"]):
        raise AssertionError(f"VERSION_1 not negotiated: {g}")
    if s["vhost-started"] or "vhost-dev" in s or s["device-endian"] != "little" or s["broken"]:
        raise AssertionError(f"the net status: {s}")

    before = {(p, q): queue_status(c, p, q) for p in (net, blk) for q in (0, 1) if
              p == net or q == 0}
    for st in before.values():
        if "last-avail-idx" not in st or "shadow-avail-idx" not in st:
            raise AssertionError(f"a queue status without its indexes: {st}")

    # The guest's traffic, while the monitor asks for elements all along.
    m.send(f"M=ZUVO; (wget -q -O - http://10.0.2.2:{port}/blob | sha256sum "
           "| sed \"s/^/$M-WGET /\") & (dd if=/dev/vda bs=65536 2>/dev/null | sha256sum "
           "| sed \"s/^/$M-DISK /\") &\n")
    answered = 0
    for i in range(1000):
        path, q = ((net, 0), (net, 1), (blk, 0))[i % 3]
        r = c.cmd("x-query-virtio-queue-element", {"path": path, "queue": q})
        if "return" in r:
            answered += 1
            e = r["return"]
            if not e["descs"] or e["index"] >= before[(path, q)]["vring-num"]:
                raise AssertionError(f"an element: {e}")
        elif not re.fullmatch(r"Desc next is \d+|Looped descriptor", r["error"]["desc"]):
            raise AssertionError(f"an element query: {r}")
    # A query reads the slot after the last element the device took: while
    # the driver rewrites the chain behind it (a stale slot, a reused
    # descriptor) the walk meets a half-written chain and refuses with one of
    # the two texts above. How often depends on how busy the rings and the
    # host are (95 of 1000 were seen on a loaded host), so only a majority of
    # answers is required.
    if answered < 500:
        raise AssertionError(f"only {answered} of 1000 element queries answered")
    got = m.wait_for(re.compile(r"ZUVO-WGET \S+"), 300).split("ZUVO-WGET", 1)[1].split()[0]
    if got != hashlib.sha256(blob).hexdigest():
        raise AssertionError(f"the guest's SHA-256 of the host's file: {got}")
    got = m.wait_for(re.compile(r"ZUVO-DISK \S+"), 300).split("ZUVO-DISK", 1)[1].split()[0]
    if got != hashlib.sha256(data).hexdigest():
        raise AssertionError(f"the guest's SHA-256 of its disk: {got}")
    # And once more on a queue left idle since.
    if shell(m, "wget -q -O - http://10.0.2.2:%d/blob | sha256sum | sed \"s/^/ZUVO-AGAIN /\""
             % port, "ZUVO-AGAIN", 300) != hashlib.sha256(blob).hexdigest():
        raise AssertionError("the second fetch")
    for key in ((net, 0), (net, 1), (blk, 0)):
        after = queue_status(c, *key)
        if after["last-avail-idx"] == before[key]["last-avail-idx"]:
            raise AssertionError(f"queue {key} did not move: {before[key]} {after}")
        if after["used-idx"] == before[key]["used-idx"]:
            raise AssertionError(f"queue {key}'s used index did not move: {after}")
    if ok(c, "x-query-virtio-status", {"path": net})["broken"]:
        raise AssertionError("the net device broke")

    # The human monitor's items.
    out = c.hmp("info virtio")
    for name, p in devs.items():
        if f"{p} [{name}]\n" not in out:
            raise AssertionError(f"info virtio: {out!r}")
    out = c.hmp(f"info virtio-status {net}")
    for want in (f"{net}:\n", "  device_name:             virtio-net \n",
                 "  device_id:               1\n", "  vhost_started:           false\n",
                 "  endianness:              little\n", "  status:\n",
                 "\tVIRTIO_CONFIG_S_DRIVER_OK: Driver setup and ready\n", "  Guest features:\n",
                 "\tVIRTIO_NET_F_MRG_RXBUF: Driver can merge receive buffers,\n"):
        if want not in out:
            raise AssertionError(f"info virtio-status lacks {want!r}: {out!r}")
    out = c.hmp(f"info virtio-queue-status {net} 0")
    if not re.match(re.escape(f"{net}:\n") + r"  device_name:          virtio-net\n"
                    r"  queue_index:          0\n  inuse:                \d+\n"
                    r"  used_idx:             \d+\n  signalled_used:       \d+\n"
                    r"  signalled_used_valid: (true|false)\n  last_avail_idx:       \d+\n"
                    r"  shadow_avail_idx:     \d+\n  VRing:\n    num:          256\n"
                    r"    num_default:  256\n    align:        \d+\n"
                    r"    desc:         0x[0-9a-f]{16}\n    avail:        0x[0-9a-f]{16}\n"
                    r"    used:         0x[0-9a-f]{16}\n\Z", out):
        raise AssertionError(f"info virtio-queue-status: {out!r}")
    for args in ("0", "0 300", "1 65535"):
        out = c.hmp(f"info virtio-queue-element {net} {args}")
        if not re.match(re.escape(f"{net}:\n") + r"  device_name: virtio-net\n"
                        r"  index:   \d+\n  desc:\n    descs:\n"
                        r"(        addr 0x[0-9a-f]+ len \d+( \([a-z, ]+\))?(,\n|\n))+"
                        r"  avail:\n    flags: \d+\n    idx:   \d+\n    ring:  \d+\n"
                        r"  used:\n    flags: \d+\n    idx:   \d+\n\Z", out):
            raise AssertionError(f"info virtio-queue-element {args}: {out!r}")
    for line, want in (
            (f"info virtio-queue-status {net} 1024", "Error: Invalid virtqueue number 1024\n"),
            (f"info virtio-queue-status {net} 3", "Error: Invalid virtqueue number 3\n"),
            (f"info virtio-queue-element {net} 70000",
             "Error: Parameter 'queue' expects uint16_t\n"),
            (f"info virtio-queue-element {net} 0 65536",
             "Error: Parameter 'index' expects uint16_t\n"),
            (f"info virtio-queue-element {net} 0 -2",
             "'virtio-queue-element' has failed: integer is for 32-bit values\n"
             "Try \"help info virtio-queue-element\" for more information\n"),
            ("info virtio-status /machine", "Error: Path /machine is not a realized "
             "VirtIODevice\n"),
            ("info virtio-queue-element /machine 0",
             "Error: Path /machine is not a VirtIO device\n"),
            (f"info virtio-vhost-queue-status {net} 0",
             "Error: Error: vhost device has not started yet\n"),
            ("info rocker sw0", "Error: rocker sw0 not found\n"),
            ("info rocker-ports sw0", "Error: rocker sw0 not found\n"),
            ("info rocker-of-dpa-flows sw0", "Error: rocker sw0 not found\n"),
            ("info rocker-of-dpa-groups sw0", "Error: rocker sw0 not found\n")):
        out = c.hmp(line)
        if out != want:
            raise AssertionError(f"{line}: {out!r}, want {want!r}")

    # The JSON monitor's refusals.
    for cmd, args, want in (
            ("x-query-virtio-vhost-queue-status", {"path": net, "queue": 0},
             "Error: vhost device has not started yet"),
            ("x-query-virtio-queue-status", {"path": blk, "queue": 1},
             "Invalid virtqueue number 1"),
            ("x-query-virtio-queue-element", {"path": blk, "queue": 1024},
             "Invalid virtqueue number 1024"),
            ("query-rocker", {"name": "sw0"}, "rocker sw0 not found"),
            ("query-rocker-ports", {"name": "sw0"}, "rocker sw0 not found"),
            ("query-rocker-of-dpa-flows", {"name": "sw0"}, "rocker sw0 not found"),
            ("query-rocker-of-dpa-groups", {"name": "sw0"}, "rocker sw0 not found")):
        got = error(c, cmd, args)
        if got != want:
            raise AssertionError(f"{cmd} {args}: {got!r}, want {want!r}")
    schema = {e["name"]: e for e in ok(c, "query-zmp-schema")}
    for cmd in COMMANDS:
        if schema.get(cmd, {}).get("meta-type") != "command" or \
                "unstable" not in schema[cmd].get("features", []):
            raise AssertionError(f"query-zmp-schema: {cmd} {schema.get(cmd)}")


def row_none(tmp):
    """A machine without virtio devices: the list fails, and the human
    monitor's item prints only that error."""
    with Row("virtio-none", PROG, tmp) as row:
        c = row.machine(["-m", "32M", "-S"], zmp=True).zmp()
        got = error(c, "x-query-virtio")
        if got != "No virtio devices found":
            raise AssertionError(f"x-query-virtio: {got!r}")
        got = c.hmp("info virtio")
        if got != "Error: No virtio devices found\n":
            raise AssertionError(f"info virtio: {got!r}")


def row_policy(tmp):
    """With unstable input refused, each of the five commands is refused
    by the policy before its handler runs, on a machine that has a virtio
    device for them to find."""
    with Row("virtio-policy", PROG, tmp) as row:
        c = row.machine(["-m", "32M", "-S", "-compat", "unstable-input=reject", "-netdev",
                         "user,id=n0", "-device", "virtio-net-pci,netdev=n0"], zmp=True).zmp()
        args = {"path": "/machine/peripheral-anon/device[0]/virtio-backend", "queue": 0}
        for cmd, a in (("x-query-virtio", None), ("x-query-virtio-status", {"path": args["path"]}),
                       ("x-query-virtio-queue-status", args),
                       ("x-query-virtio-vhost-queue-status", args),
                       ("x-query-virtio-queue-element", args)):
            got = error(c, cmd, a)
            if got != f"Unstable command {cmd} disabled by policy":
                raise AssertionError(f"{cmd}: {got!r}")


if __name__ == "__main__":
    sys.exit(run_rows([("virtio-diag", row_diag), ("virtio-none", row_none),
                       ("virtio-policy", row_policy)]))
