#!/usr/bin/env python3
"""The "dbus-vmstate" back end with real peers: dbus_vmstate_peer.py
processes (Gio on Debian's Python) queued for org.zuvo.VMState1 on a
private dbus-daemon, and the emulator's savevm, loadvm and live migration.
Rows: peers "a" and "b" keep a counter each, savevm, the counters change,
loadvm gives each its own value back while a peer outside "id-list" is
never called; migration to a second emulator on the same bus hands the
bytes over, and object-del while it waits before its switchover takes the
section away; crafted migration streams fail the destination's load
cleanly; a listed peer that is missing fails the save with the machine
still running; 1 MiB of state is saved and loaded whole and 1 MiB + 1 byte
is reported and left out, so that the load of that snapshot fails after the
peers before it; duplicate, empty and overlong ids, peers that refuse or
answer the wrong type; the object's own refusals.  Argument: the program."""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zcow2img  # noqa: E402
from harness import Row, run_rows, wait_until  # noqa: E402
from dbus_display_test import Bus, LineChild, contextlib_closing, expect  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "dbus_vmstate_peer.py")
SYSTEM_PYTHON = "/usr/bin/python3"
MIB = 1 << 20


class Peer(LineChild):
    """dbus_vmstate_peer.py as a child process."""

    def __init__(self, bus, ident, directory, *opts):
        super().__init__([SYSTEM_PYTHON, PEER, bus.address, ident] + list(opts),
                         os.path.join(directory, "peers.log"), f"peer {ident!r}")
        self.ident = ident
        self.wait("READY", timeout=30)

    def set(self, n):
        self.command(f"set {n}", "SET ")

    def counter(self):
        return int(self.command("get", "COUNTER ").split()[1])

    def calls(self, kind):
        # The peer prints a call's line before it answers the call, but this
        # process reads its output on a thread of its own: a round trip on
        # its standard input first makes sure every line it printed before
        # is in.
        self.counter()
        with self.cond:
            return [line for line in self.lines if line.startswith(kind + " ")]


def hmp(m, line):
    r = m.zmp().cmd("human-monitor-command", {"command-line": line})
    expect("return" in r, f"{line}: {r}")
    return r["return"].strip()


def run_state(m):
    return m.zmp().cmd("query-status")["return"]["status"]


def zcow2_image(path):
    img, _ = zcow2img.pack(b"", 16, size=16 << 20)
    with open(path, "wb") as f:
        f.write(img)
    return path


def machine(row, bus, name="guest", vmstate="", extra=(), cont=True):
    """A machine with a snapshot drive and the back end on BUS, running
    when CONT."""
    disk = zcow2_image(os.path.join(row.dir, f"{name}.zcow2"))
    m = row.machine(["-m", "16", "-drive", f"file={disk},format=zcow2,if=none,id=d0",
                     "-object", f"dbus-vmstate,id=vms,addr={bus.opt}{vmstate}",
                     "-trace", "dbus_vmstate_*"] + list(extra), name=name, zmp=True)
    if cont:
        m.zmp().cmd("cont")
    return m


def err_text(m):
    with open(m.err_path, errors="replace") as fh:
        return fh.read()


def sizes(peer, kind):
    return [int(line.split()[1]) for line in peer.calls(kind)]


def peers_of(row, bus, *specs):
    return [row.enter_context(contextlib_closing(Peer(bus, s[0], row.dir, *s[1:])))
            for s in specs]


def row_savevm_loadvm(tmp):
    """Counters saved and given back; a peer outside id-list is left alone;
    id-list changes apply to the next save; addr stays as it was made."""
    with Row("dbus-vmstate-savevm", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        a, b, c = peers_of(row, bus, ("a",), ("b",), ("c",))
        m = machine(row, bus, vmstate=",id-list=a,,b")
        a.set(11)
        b.set(22)
        c.set(33)
        got = hmp(m, "savevm s1")
        expect(got == "", f"savevm: {got!r}")
        expect(run_state(m) == "running", "the machine stopped")
        expect(sizes(a, "SAVE") == [2] and sizes(b, "SAVE") == [2] and not c.calls("SAVE"),
               f"Save calls: {a.lines} {b.lines} {c.lines}")
        a.set(1)
        b.set(2)
        c.set(3)
        got = hmp(m, "loadvm s1")
        expect(got == "", f"loadvm: {got!r}")
        expect((a.counter(), b.counter(), c.counter()) == (11, 22, 3),
               f"after loadvm: {a.counter()} {b.counter()} {c.counter()}")
        expect(not c.calls("LOAD"), f"c was loaded: {c.lines}")
        expect(re.search(r"dbus_vmstate_loading id: a\b", err_text(m)) and
               re.search(r"dbus_vmstate_saving id: b\b", err_text(m)), "trace lines")

        zmp = m.zmp()
        r = zmp.cmd("object-add", {"zom-type": "dbus-vmstate", "id": "second",
                                   "addr": bus.address})
        expect(r.get("error", {}).get("desc") == "There is already an instance of dbus-vmstate",
               f"a second instance: {r}")
        r = zmp.cmd("zom-set", {"path": "/objects/vms", "property": "addr", "value": "x"})
        expect(r.get("error", {}).get("desc") == "Property 'addr' can no longer be set",
               f"addr after completion: {r}")
        r = zmp.cmd("zom-get", {"path": "/objects/vms", "property": "addr"})
        expect(r.get("return") == bus.address, f"addr: {r}")
        # Listed now, c is saved too; one that is listed and missing fails.
        r = zmp.cmd("zom-set", {"path": "/objects/vms", "property": "id-list", "value": "a,b,c"})
        expect(r == {"return": {}}, f"id-list: {r}")
        expect(hmp(m, "savevm s2") == "", "savevm with c listed")
        expect(len(c.calls("SAVE")) == 1, f"c not saved: {c.lines}")
        zmp.cmd("zom-set", {"path": "/objects/vms", "property": "id-list", "value": "a,zz,b,yy"})
        got = hmp(m, "savevm s3")
        expect("dbus_vmstate_pre_save: Failed to get proxies: Required VMState Id are "
               "missing: yy,zz" in got, f"savevm with missing peers: {got!r}")
        expect(run_state(m) == "running", f"the machine is {run_state(m)}")
        expect(len(a.calls("SAVE")) == 2, f"a saved for a failed save: {a.lines}")
        # Deleting the object takes its section with it.
        expect(zmp.cmd("object-del", {"id": "vms"}) == {"return": {}}, "object-del")
        expect(hmp(m, "savevm s4") == "", "savevm without the object")
        expect(len(a.calls("SAVE")) == 2, "a saved after object-del")
        return "counters 11/22 back after loadvm; c untouched"


def row_migration(tmp):
    """The destination on the same bus hands each peer the bytes the source
    took from it."""
    with Row("dbus-vmstate-migration", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        a, b = peers_of(row, bus, ("a", "--size", "70000"), ("b",))
        a.set(5)
        b.set(6)
        sock = os.path.join(row.dir, "mig.sock")
        src = machine(row, bus, "src")
        dst = machine(row, bus, "dst", extra=["-incoming", f"unix:{sock}"])
        wait_until(lambda: os.path.exists(sock), "the destination's socket", 30)
        r = src.zmp().cmd("migrate", {"uri": f"unix:{sock}"})
        expect(r == {"return": {}}, f"migrate: {r}")
        wait_until(lambda: src.zmp().cmd("query-migrate")["return"].get("status") in
                   ("completed", "failed"), "the migration's end", 60)
        expect(src.zmp().cmd("query-migrate")["return"]["status"] == "completed",
               f"migration: {src.zmp().cmd('query-migrate')}")
        wait_until(lambda: run_state(dst) == "running", "the destination running", 30)
        for p, n in ((a, 5), (b, 6)):
            saved = p.calls("SAVE")
            loaded = p.calls("LOAD")
            expect(len(saved) == 1 and len(loaded) == 1, f"{p.ident}: {p.lines}")
            # The very bytes: length and digest.
            expect(loaded[0].split()[1:] == saved[0].split()[1:] + [str(n)],
                   f"{p.ident}: {saved} {loaded}")
        expect(a.calls("LOAD")[0].split()[1] == "70000", f"a: {a.calls('LOAD')}")
        expect("dbus_vmstate_saving id: a" in err_text(src) and
               "dbus_vmstate_loading id: a" in err_text(dst) and
               "dbus_vmstate_loading" not in err_text(src), "saved by src, loaded by dst")
        return "a (70000 bytes) and b handed over"


def row_del_during_migration(tmp):
    """object-del while the migration waits before its switchover: the
    section goes with the object, the migration completes and no peer is
    asked for anything."""
    with Row("dbus-vmstate-del-migration", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        a, = peers_of(row, bus, ("a",))
        sock = os.path.join(row.dir, "mig.sock")
        src = machine(row, bus, "src")
        dst = machine(row, bus, "dst", extra=["-incoming", f"unix:{sock}"])
        wait_until(lambda: os.path.exists(sock), "the destination's socket", 30)
        r = src.zmp().cmd("migrate-set-capabilities", {"capabilities": [
            {"capability": "pause-before-switchover", "state": True}]})
        expect(r == {"return": {}}, f"capability: {r}")
        expect(src.zmp().cmd("migrate", {"uri": f"unix:{sock}"}) == {"return": {}}, "migrate")

        def status():
            return src.zmp().cmd("query-migrate")["return"].get("status")
        wait_until(lambda: status() == "pre-switchover", "the pause before switchover", 60)
        expect(src.zmp().cmd("object-del", {"id": "vms"}) == {"return": {}}, "object-del")
        r = src.zmp().cmd("migrate-continue", {"state": "pre-switchover"})
        expect(r == {"return": {}}, f"migrate-continue: {r}")
        wait_until(lambda: status() in ("completed", "failed"), "the migration's end", 60)
        expect(status() == "completed", f"migration: {src.zmp().cmd('query-migrate')}")
        wait_until(lambda: run_state(dst) == "running", "the destination running", 30)
        expect(not a.calls("SAVE") and not a.calls("LOAD"), f"a: {a.lines}")
        return None


def row_crafted_streams(tmp):
    """A migration stream whose blob is cut short or says more than it holds
    fails the destination's load with the blob's own error, and no peer is
    handed bytes from beyond the blob."""
    with Row("dbus-vmstate-crafted", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        a, = peers_of(row, bus, ("a",))
        a.set(12)
        stream = os.path.join(row.dir, "good.stream")
        src = machine(row, bus, "src")
        expect(src.zmp().cmd("migrate", {"uri": f"file:{stream}"}) == {"return": {}}, "migrate")
        wait_until(lambda: src.zmp().cmd("query-migrate")["return"].get("status") in
                   ("completed", "failed"), "the migration's end", 60)
        src.stop()
        with open(stream, "rb") as fh:
            good = fh.read()
        name = b"dbus-vmstate/dbus-vmstate"
        at = good.find(bytes([len(name)]) + name)
        expect(at > 0, "no dbus-vmstate section in the stream")
        # After the name: instance and version, then the blob's size and the blob.
        size_at = at + 1 + len(name) + 8
        blob = b"\0\0\0\1" + b"\0\0\0\1a" + b"\0\0\0\x0212"
        expect(good[size_at:size_at + 4 + len(blob)] == len(blob).to_bytes(4, "big") + blob,
               f"the section holds {good[size_at:size_at + 4 + len(blob)]!r}")
        start = size_at + 4

        def patched(offset, value):
            return good[:start + offset] + value + good[start + offset + len(value):]
        cases = [
            ("count overlong", patched(0, b"\0\0\0\2"), 1,
             "dbus_vmstate_post_load: Failed to read from stream: "),
            ("id length overlong", patched(4, b"\xff\xff\xff\xff"), 0,
             "dbus_vmstate_post_load: Invalid DBus vmstate proxy name 4294967295"),
            ("id cut short", patched(4, b"\0\0\0\x09"), 0, "dbus_vmstate_post_load: Short read"),
            ("state overlong", patched(9, b"\0\0\0\xc8"), 0,
             "Not enough data available to load for Id: 'a'. Available data size: 2, Actual "
             "vmstate size: 200"),
            ("blob cut short", good[:size_at] + (1 << 30).to_bytes(4, "big") + blob, 0, ""),
        ]
        loads = 0
        for i, (what, data, loaded, want) in enumerate(cases):
            path = os.path.join(row.dir, f"crafted{i}.stream")
            with open(path, "wb") as fh:
                fh.write(data)
            m = machine(row, bus, f"dst{i}", extra=["-incoming", f"file:{path}"], cont=False)
            try:
                m.proc.wait(60)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{what}: the destination still runs")
            err = err_text(m)
            expect(m.proc.returncode == 1 and want in err and "Sanitizer" not in err,
                   f"{what}: status {m.proc.returncode}, {err[-600:]!r}")
            loads += loaded
            expect(len(a.calls("LOAD")) == loads, f"{what}: a got {a.calls('LOAD')}")
        return f"{len(cases)} crafted streams"


def row_limits(tmp):
    """1 MiB is saved and loaded whole; 1 MiB + 1 byte is reported and left
    out, the save goes on, and loading that snapshot fails after the peer
    before it."""
    with Row("dbus-vmstate-limits", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        a, b = peers_of(row, bus, ("a", "--size", str(MIB)), ("b", "--size", str(MIB + 1)))
        a.set(7)
        m = machine(row, bus, vmstate=",id-list=a")
        expect(hmp(m, "savevm s1") == "", "savevm of 1 MiB")
        a.set(8)
        expect(hmp(m, "loadvm s1") == "", "loadvm of 1 MiB")
        load = a.calls("LOAD")[-1].split()
        expect(load[1:] == a.calls("SAVE")[-1].split()[1:] + ["7"], f"a: {a.lines}")
        expect(load[1] == str(MIB), f"a: {load}")
        m.zmp().cmd("zom-set", {"path": "/objects/vms", "property": "id-list", "value": "a,b"})
        got = hmp(m, "savevm s2")
        expect(f"dbus_save_state_proxy: Too large vmstate data to save: {MIB + 1}" in got,
               f"savevm of 1 MiB + 1: {got!r}")
        expect("Error" not in got, f"the save failed: {got!r}")
        expect(sizes(b, "SAVE") == [MIB + 1], f"b: {b.lines}")
        a.set(9)
        got = hmp(m, "loadvm s2")
        expect("dbus_vmstate_post_load: Failed to read from stream: " in got,
               f"loadvm of the snapshot without b: {got!r}")
        expect(a.calls("LOAD")[-1].split()[3] == "7" and len(a.calls("LOAD")) == 2,
               f"a before the failure: {a.lines}")
        expect(not b.calls("LOAD"), f"b: {b.lines}")
        return "1 MiB whole; 1 MiB + 1 left out"


def bad_save(row, bus, specs, want, name, vmstate=""):
    peers = peers_of(row, bus, *specs)
    m = machine(row, bus, name, vmstate)
    got = hmp(m, "savevm s1")
    expect(want in got, f"{specs}: savevm gave {got!r}, not {want!r}")
    expect(run_state(m) == "running", f"{specs}: the machine is {run_state(m)}")
    m.stop()
    for p in peers:
        p.stop()
    return got


def row_bad_peers(tmp):
    """Duplicate, empty and overlong ids fail the save; a refused or
    mistyped Save is reported and the save goes on; a refused Load fails
    the load."""
    with Row("dbus-vmstate-bad-peers", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        long_id = "x" * 256
        cases = [
            ([("a",), ("a",)], "Failed to get proxies: Duplicated VMState Id 'a'", ""),
            ([("a",), ("a",)], "Failed to get proxies: Duplicated VMState Id 'a'", ",id-list=a"),
            ([("",)], "Failed to get proxies: VMState Id '' is invalid.", ""),
            ([(long_id,)], f"Failed to get proxies: VMState Id '{long_id}' is invalid.", ""),
            ([("a", "--save-error")], "dbus_save_state_proxy: Failed to Save: "
             "GDBus.Error:org.zuvo.Test.Failed: the peer refuses Save", ""),
            ([("a", "--save-type", "(s)")], "dbus_save_state_proxy: Failed to Save: not a byte "
             "array", ""),
            ([("a", "--save-type", "()")], "dbus_save_state_proxy: Failed to Save: not a byte "
             "array", ""),
        ]
        for i, (specs, want, vmstate) in enumerate(cases):
            bad_save(row, bus, specs, want, f"case{i}", vmstate)
        # A 255-byte id is fine.
        ok_id = "y" * 255
        got = bad_save(row, bus, [(ok_id,)], "", "long-ok")
        expect(got == "", f"a 255-byte id: {got!r}")

        a, = peers_of(row, bus, ("a", "--load-error"))
        m = machine(row, bus, "load-error")
        expect(hmp(m, "savevm s1") == "", "savevm")
        got = hmp(m, "loadvm s1")
        for want in ("dbus_load_state_proxy: Failed to Load: GDBus.Error:org.zuvo.Test.Failed: "
                     "the peer refuses Load", "dbus_vmstate_post_load: Failed to restore Id 'a'"):
            expect(want in got, f"loadvm with a refusing peer: {got!r}")
        return f"{len(cases) + 2} cases"


def row_refusals(tmp):
    """The object's completion errors end start-up."""
    with Row("dbus-vmstate-refusals", PROG, tmp) as row:
        for name, obj, want in [
                ("noaddr", "dbus-vmstate,id=v", "Parameter 'addr' is missing"),
                ("unreachable", f"dbus-vmstate,id=v,addr=unix:path={row.dir}/none",
                 "failed to connect to DBus: 'Could not connect: ")]:
            m = row.machine(["-machine", "none", "-object", obj], name=name)
            m.proc.wait(30)
            expect(m.proc.returncode == 1 and want in err_text(m),
                   f"{obj}: {m.proc.returncode} {err_text(m)!r}")
        return None


if __name__ == "__main__":
    if not shutil.which("dbus-daemon"):
        print("SKIP: dbus-daemon is not installed (scripts/install-deps)")
        sys.exit(0)
    only = sys.argv[2:]
    rows = [("savevm", row_savevm_loadvm), ("migration", row_migration),
            ("del-migration", row_del_during_migration), ("crafted", row_crafted_streams),
            ("limits", row_limits),
            ("bad-peers", row_bad_peers), ("refusals", row_refusals)]
    sys.exit(run_rows([r for r in rows if not only or r[0] in only], prefix="zuvo-dbusvm-"))
