#!/usr/bin/env python3
"""The migration settings and commands through the real program's JSON
monitor: every parameter range at its boundaries in the order the rules
are checked, the capability rules in order, the TLS and bitmap-mapping
read-back, the "migration" object's -global properties at start (and a bad
one ending the process), the refusals of "migrate" and its address forms,
"migrate-incoming" with and without "-incoming", the MIGRATION events of a
failed start, and "-incoming" in its JSON and key-value forms.  Argument:
the program."""
import fcntl
import os
import select
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, Client, check, desc, run_tests, stop  # noqa: E402

PROG = sys.argv[1]
F_SETPIPE_SZ = 1031  # Linux fcntl


class Program:
    def __init__(self, tmp, extra, name="zmp", machine=MACHINE):
        self.path = os.path.join(tmp, name + ".sock")
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.proc = subprocess.Popen(
            [PROG] + machine + ["-zmp", "unix:%s,server=on,wait=off" % self.path] + extra,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.c = Client(self.path)
        self.c.negotiate()
        self.events = []

    def cmd(self, execute, args=None):
        self.c.send({"execute": execute, **({"arguments": args} if args is not None else {})})
        while True:
            import json
            msg = json.loads(self.c.line())
            if "event" in msg:
                self.events.append(msg)
                continue
            return msg

    def params(self):
        return self.cmd("query-migrate-parameters")["return"]

    def caps(self):
        return {e["capability"]: e["state"] for e in self.cmd("query-migrate-capabilities")["return"]}

    def set_caps(self, **caps):
        return self.cmd("migrate-set-capabilities", {"capabilities": [
            {"capability": k.replace("_", "-"), "state": v} for k, v in caps.items()]})

    def close(self):
        self.c.close()
        stop(self.proc)


def started(tmp, extra):
    """The exit status and error output of a program that should not come up."""
    p = subprocess.run([PROG] + MACHINE + extra, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    return p.returncode, p.stderr


# (parameter, refused value, message, accepted value), in the check order.
RANGES = [
    ("throttle-trigger-threshold", 0,
     "Option throttle-trigger-threshold expects an integer in the range of 1 to 100", 100),
    ("throttle-trigger-threshold", 101, None, 1),
    ("cpu-throttle-initial", 0,
     "Option cpu-throttle-initial expects an integer in the range of 1 to 99", 99),
    ("cpu-throttle-initial", 100, None, 1),
    ("cpu-throttle-increment", 0,
     "Option cpu-throttle-increment expects an integer in the range of 1 to 99", 99),
    ("cpu-throttle-increment", 100, None, 1),
    ("downtime-limit", 2000001,
     "Option downtime-limit expects an integer in the range of 0 to (2000 * 1000) ms", 2000000),
    ("multifd-channels", 0, "Option multifd-channels expects a value between 1 and 255", 255),
    ("multifd-zlib-level", 10, "Option multifd-zlib-level expects a value between 0 and 9", 9),
    ("multifd-qatzip-level", 0, "Option multifd-qatzip-level expects a value between 1 and 9", 9),
    ("multifd-qatzip-level", 10, None, 1),
    ("multifd-zstd-level", 21, "Option multifd-zstd-level expects a value between 0 and 20", 20),
    ("xbzrle-cache-size", 3000,
     "Option xbzrle-cache-size expects a power of two no less than the target page size", 4096),
    ("xbzrle-cache-size", 2048, None, 8192),
    ("max-cpu-throttle", 100,
     "Option max-cpu-throttle expects an integer in the range of cpu-throttle-initial to 99", 99),
    ("announce-initial", 100001, "Option announce-initial expects a value between 0 and 100000",
     100000),
    ("announce-max", 100001, "Option announce-max expects a value between 0 and 100000", 0),
    ("announce-rounds", 1001, "Option announce-rounds expects a value between 0 and 1000", 1000),
    ("announce-step", 0, "Option announce-step expects a value between 0 and 10000", 10000),
    ("announce-step", 10001, None, 1),
    ("x-vcpu-dirty-limit-period", 0,
     "Option x-vcpu-dirty-limit-period expects a value between 1 and 1000", 1000),
    ("x-vcpu-dirty-limit-period", 1001, None, 1),
    ("vcpu-dirty-limit", 0, "Parameter 'vcpu-dirty-limit' must be greater than 1 MB/s", 1),
    ("direct-io", True, "No build-time support for direct-io", False),
    ("x-rdma-chunk-size", 3 * 1048576,
     "Option x_rdma_chunk_size expects a power of 2 in the range 1MiB to 1024MiB", 1048576),
    ("x-rdma-chunk-size", 524288, None, 1024 * 1048576),
    ("x-rdma-chunk-size", 2048 * 1048576, None, 2 * 1048576),
]


def test_parameter_ranges(tmp):
    p = Program(tmp, [])
    try:
        last = None
        for name, bad, msg, good in RANGES:
            msg = msg or last
            last = msg
            before = p.params()
            r = p.cmd("migrate-set-parameters", {name: bad})
            check(desc(r) == msg, "%s=%r refused with its message: %s" % (name, bad, r))
            check(p.params() == before, "%s=%r changed nothing" % (name, bad))
            r = p.cmd("migrate-set-parameters", {name: good})
            check(r == {"return": {}}, "%s=%r accepted: %s" % (name, good, r))
            check(p.params()[name] == good, "%s reads back %r" % (name, good))
        # Several bad members at once: the first rule in check order wins.
        before = p.params()
        r = p.cmd("migrate-set-parameters", {"announce-step": 0, "downtime-limit": 2000001,
                                              "throttle-trigger-threshold": 0})
        check(desc(r) == RANGES[0][2], "the first failing rule's message wins: %s" % r)
        check(p.params() == before, "a refused change leaves every member")
        # max-cpu-throttle is checked against the initial of the same change.
        r = p.cmd("migrate-set-parameters", {"cpu-throttle-initial": 60, "max-cpu-throttle": 50})
        check("max-cpu-throttle" in (desc(r) or ""), "max below initial refused: %s" % r)
        # The schema's own integer ranges are the visitor's.
        r = p.cmd("migrate-set-parameters", {"cpu-throttle-initial": 300})
        check("uint8_t" in (desc(r) or ""), "300 does not fit uint8: %s" % r)
        r = p.cmd("migrate-set-parameters", {"multifd-compression": "lzma"})
        check(desc(r) == "Parameter 'multifd-compression' does not accept value 'lzma'",
              "unknown compression: %s" % r)
    finally:
        p.close()


def test_tls_and_bitmap_mapping(tmp):
    p = Program(tmp, [])
    try:
        prm = p.params()
        check(prm.get("tls-creds") == "" and prm.get("tls-authz") == "" and
              prm.get("tls-hostname") == "", "TLS members start as empty strings: %s" % prm)
        check("block-bitmap-mapping" not in prm, "no mapping before one is set")
        check(prm["max-bandwidth"] == 134217728 and prm["mode"] == "normal" and
              prm["zero-page-detection"] == "multifd" and prm["x-checkpoint-delay"] == 20000,
              "defaults: %s" % prm)
        check(p.cmd("migrate-set-parameters", {"tls-creds": "tls0"}) == {"return": {}}, "set creds")
        check(p.params()["tls-creds"] == "tls0", "creds read back")
        check(p.cmd("migrate-set-parameters", {"tls-creds": None}) == {"return": {}}, "null creds")
        check(p.params()["tls-creds"] == "", "null reads back as the empty string")
        check(p.cmd("migrate-set-parameters", {"block-bitmap-mapping": []}) == {"return": {}},
              "empty mapping accepted")
        check(p.params().get("block-bitmap-mapping") == [], "an empty mapping is reported")
        check(p.cmd("migrate-set-parameters", {"downtime-limit": 7}) == {"return": {}}, "other")
        check(p.params().get("block-bitmap-mapping") == [], "the mapping stays reported")
    finally:
        p.close()


# (capabilities to set, message or None), each from the defaults.
CAP_RULES = [
    ({"x-colo": True}, "Capability 'x-colo' requires capability 'return-path'"),
    ({"x-colo": True, "return-path": True}, None),
    ({"postcopy-ram": True, "x-ignore-shared": True},
     "Postcopy is not compatible with ignore-shared"),
    ({"background-snapshot": True}, "Background-snapshot is not supported by host kernel"),
    ({"zero-copy-send": True}, "Zero copy currently only available on Linux"),
    ({"postcopy-preempt": True}, "Postcopy preempt requires postcopy-ram"),
    ({"switchover-ack": True}, "Capability 'switchover-ack' requires capability 'return-path'"),
    ({"switchover-ack": True, "return-path": True}, None),
    ({"dirty-limit": True, "auto-converge": True},
     "dirty-limit conflicts with auto-converge either of then available currently"),
    ({"dirty-limit": True}, "dirty-limit requires KVM with accelerator property "
                            "'dirty-ring-size' set"),
    ({"multifd": True, "xbzrle": True}, "Multifd is not compatible with xbzrle"),
    ({"multifd": True, "mapped-ram": True, "postcopy-ram": True},
     "Multifd is not supported with fast snapshot load"),
    ({"mapped-ram": True, "xbzrle": True}, "Mapped-ram migration is incompatible with xbzrle"),
    ({"mapped-ram": True, "postcopy-ram": True, "postcopy-preempt": True},
     "Postcopy Preempt is incompatible with fast snapshot load"),
    ({"mapped-ram": True, "postcopy-ram": True}, None),
    # Two rules broken at once: the earlier one speaks.
    ({"x-colo": True, "zero-copy-send": True},
     "Capability 'x-colo' requires capability 'return-path'"),
]


def test_capability_rules(tmp):
    p = Program(tmp, [])
    try:
        caps = p.caps()
        names = [e["capability"] for e in p.cmd("query-migrate-capabilities")["return"]]
        check(len(names) == 21 and names[0] == "xbzrle" and names[-1] == "mapped-ram",
              "21 capabilities in order: %s" % names)
        check(not any(caps.values()), "every capability starts off")
        for change, msg in CAP_RULES:
            r = p.set_caps(**change)
            if msg:
                check(desc(r) == msg, "%s refused: %s" % (change, r))
                check(not any(p.caps().values()), "%s changed nothing" % change)
            else:
                check(r == {"return": {}}, "%s accepted: %s" % (change, r))
                check(all(p.caps()[k] for k in change), "%s read back" % change)
                p.set_caps(**{k: False for k in change})
        # Later entries for the same capability win.
        r = p.cmd("migrate-set-capabilities", {"capabilities": [
            {"capability": "events", "state": True}, {"capability": "events", "state": False}]})
        check(r == {"return": {}} and not p.caps()["events"], "the later entry wins")
    finally:
        p.close()


def test_postcopy_while_incoming(tmp):
    p = Program(tmp, ["-incoming", "defer"])
    try:
        r = p.set_caps(postcopy_ram=True)
        check(desc(r) == "Postcopy is not supported: postcopy_ram_supported_by_host: "
              "No OS support", "postcopy-ram in inmigrate: %s" % r)
        r = p.cmd("migrate", {"uri": "exec:true"})
        check(desc(r) == "Guest is waiting for an incoming migration", "migrate in inmigrate: %s" % r)
        r = p.cmd("migrate-incoming", {"channels": [
            {"channel-type": "main", "addr": {"transport": "exec", "args": ["true"]}},
            {"channel-type": "main", "addr": {"transport": "exec", "args": ["true"]}}]})
        check(desc(r) == "Channel list must have only one entry, for type 'main'",
              "incoming takes one channel: %s" % r)
        # A start that fails does not count as the one allowed.
        for _ in range(2):
            r = p.cmd("migrate-incoming", {"uri": "file:/nonexistent-zuvo-dir/x"})
            check(desc(r) == "Could not open '/nonexistent-zuvo-dir/x': No such file or directory",
                  "incoming fails at opening: %s" % r)
        check(p.cmd("query-status")["return"]["status"] == "inmigrate", "still inmigrate")
    finally:
        p.close()


def test_globals_at_start(tmp):
    p = Program(tmp, ["-global", "migration.x-max-bandwidth=1000",
                      "-global", "migration.tls-creds=abc",
                      "-global", "migration.x-events=on",
                      "-global", "migration.mode=cpr-reboot"])
    try:
        prm = p.params()
        check(prm["max-bandwidth"] == 1000 and prm["tls-creds"] == "abc" and
              prm["mode"] == "cpr-reboot", "-global values: %s" % prm)
        check(p.caps()["events"], "a capability property")
    finally:
        p.close()
    for glob, msg in [
        ("migration.x-downtime-limit=2000001",
         "Option downtime-limit expects an integer in the range of 0 to (2000 * 1000) ms"),
        ("migration.x-colo=on", "Capability 'x-colo' requires capability 'return-path'"),
    ]:
        rc, err = started(tmp, ["-global", glob])
        check(rc == 1 and msg in err, "-global %s ends the process: %d %r" % (glob, rc, err))


FILE = {"channel-type": "main", "addr": {"transport": "file", "filename": "x", "offset": 0}}
EXEC = {"channel-type": "main", "addr": {"transport": "exec", "args": ["true"]}}


def test_migrate_refusals(tmp):
    p = Program(tmp, [])
    try:
        check(p.cmd("query-migrate") == {"return": {}}, "a fresh query has no status")
        r = p.cmd("migrate-continue", {"state": "pre-switchover"})
        check(desc(r) == "Migration not in expected state: none", "continue names none: %s" % r)
        r = p.cmd("migrate-start-postcopy")
        check(desc(r) == "Enable postcopy with migrate_set_capability before the start of "
              "migration", "postcopy start without the capability: %s" % r)
        r = p.cmd("migrate-pause")
        check(desc(r) == "migrate-pause is currently only supported during postcopy-active or "
              "postcopy-recover state", "pause outside postcopy: %s" % r)
        r = p.cmd("migrate-recover", {"uri": "tcp:127.0.0.1:0"})
        check(desc(r) == "Migrate recover can only be run when postcopy is paused.", "recover")
        r = p.cmd("migrate-incoming", {"uri": "tcp:127.0.0.1:0"})
        check(desc(r) == "'-incoming' was not specified on the command line", "incoming: %s" % r)
        for args, msg in [
            ({}, "need either 'uri' or 'channels' argument"),
            ({"uri": "exec:true", "channels": [EXEC]}, "need either 'uri' or 'channels' argument"),
            ({"channels": [EXEC, EXEC]}, "Channel list has more than one main entry"),
            ({"channels": [dict(EXEC, **{"channel-type": "cpr"})]},
             "Channel list has no main entry"),
            ({"uri": "gopher:x"}, "unknown migration protocol: gopher:x"),
            ({"uri": "file:x,offset=12q"}, None),
            ({"uri": "exec:true", "resume": True}, "Cannot resume if there is no paused migration"),
        ]:
            r = p.cmd("migrate", args)
            if msg is None:
                check((desc(r) or "").startswith("file URI has bad offset 12q"), "bad offset: %s" % r)
            else:
                check(desc(r) == msg, "migrate %s: %s" % (args, r))
        check(p.cmd("query-migrate") == {"return": {}}, "address refusals start nothing")

        # mapped-ram needs a file; then its own refusals in order.
        p.set_caps(mapped_ram=True)
        r = p.cmd("migrate", {"uri": "exec:true"})
        check(desc(r) == "Migration requires seekable transport (e.g. file)", "mapped-ram exec")
        p.cmd("migrate-set-parameters", {"tls-creds": "t", "multifd-compression": "zlib"})
        r = p.cmd("migrate", {"channels": [FILE]})
        check(desc(r) == "Cannot use TLS with mapped-ram", "TLS first: %s" % r)
        # The rule reads the current TLS and compression, so while both are
        # set any change is refused until mapped-ram is off.
        r = p.cmd("migrate-set-parameters", {"tls-creds": ""})
        check(desc(r) == "Mapped-ram only available for non-compressed non-TLS multifd "
              "migration", "the current settings are checked: %s" % r)
        p.set_caps(mapped_ram=False)
        p.cmd("migrate-set-parameters", {"tls-creds": ""})
        p.set_caps(mapped_ram=True)
        r = p.cmd("migrate", {"uri": "file:x"})
        check(desc(r) == "Cannot use compression with mapped-ram", "compression: %s" % r)
        p.set_caps(mapped_ram=False)
        p.cmd("migrate-set-parameters", {"multifd-compression": "none"})
        p.set_caps(mapped_ram=True, postcopy_ram=True)
        r = p.cmd("migrate", {"uri": "file:x"})
        check(desc(r) == "Cannot migrate with fast snapshot load enabled(mapped-ram + "
              "postcopy-ram)", "fast snapshot load: %s" % r)
        p.set_caps(mapped_ram=False)

        # The CPR modes.
        p.cmd("migrate-set-parameters", {"mode": "cpr-reboot"})
        r = p.cmd("migrate", {"uri": "file:x"})
        check(desc(r) == "Cannot use postcopy with CPR", "postcopy with CPR: %s" % r)
        p.set_caps(postcopy_ram=False, x_colo=True, return_path=True)
        r = p.cmd("migrate", {"uri": "file:x"})
        check(desc(r) == "Cannot use COLO with CPR", "COLO with CPR: %s" % r)
        p.set_caps(x_colo=False, return_path=False)
        p.cmd("migrate-set-parameters", {"mode": "cpr-exec"})
        r = p.cmd("migrate", {"uri": "file:x"})
        check(desc(r) == "cpr-exec mode requires setting cpr-exec-command", "cpr-exec: %s" % r)
        p.cmd("migrate-set-parameters", {"mode": "normal"})
        check(p.cmd("query-migrate") == {"return": {}}, "refusals start nothing")
    finally:
        p.close()


# A file in a directory that does not exist: the transport's own error.
NO_DIR_CREATE = "Could not create '/nonexistent-zuvo-dir/x': No such file or directory"
NO_DIR_OPEN = "Could not open '/nonexistent-zuvo-dir/x': No such file or directory"


def test_failed_start(tmp):
    p = Program(tmp, [])
    try:
        p.set_caps(events=True)
        r = p.cmd("migrate", {"uri": "file:/nonexistent-zuvo-dir/x"})
        check(desc(r) == NO_DIR_CREATE, "no file: %s" % r)
        states = [e["data"]["status"] for e in p.events if e["event"] == "MIGRATION"]
        check(states == ["setup", "failing", "failed"], "MIGRATION by name: %s" % states)
        info = p.cmd("query-migrate")["return"]
        check(info == {"status": "failed", "error-desc": NO_DIR_CREATE},
              "failed with its error: %s" % info)
        r = p.cmd("migrate-continue", {"state": "device"})
        check(desc(r) == "Migration not in expected state: failed", "continue names failed")
        # A failed migration does not count as running.
        check(p.set_caps(events=False) == {"return": {}}, "capabilities settable after failure")
        p.events.clear()
        r = p.cmd("migrate", {"uri": "file:/nonexistent-zuvo-dir/x"})
        check(desc(r) == NO_DIR_CREATE, "a second start")
        check(p.events == [], "no events without the capability: %s" % p.events)
        # The exit path shuts migration down and still ends cleanly.
        p.cmd("quit")
        check(p.proc.wait(timeout=30) == 0, "quit after a failed migration exits 0")
    finally:
        p.close()


def test_pipe_target(tmp):
    """A "file:" target that is a pipe nobody reads: the migration waits in
    "setup" while the monitor answers, and a cancel ends it; a reader that
    comes later gets the whole stream.  A dump into such a pipe is refused
    at once."""
    fifo = os.path.join(tmp, "pipe")
    os.mkfifo(fifo)
    p = Program(tmp, [])

    def status():
        return p.cmd("query-migrate")["return"].get("status")

    def wait_status(want, what):
        deadline = time.monotonic() + 30
        while status() != want:
            check(time.monotonic() < deadline, "%s: still %s" % (what, status()))
            time.sleep(0.05)

    try:
        # The socket's time-out turns a monitor that no longer answers into
        # a failure instead of a hang.
        p.c.sock.settimeout(20)
        r = p.cmd("migrate", {"uri": "file:" + fifo})
        check(r == {"return": {}}, "migrate into a pipe without a reader: %s" % r)
        time.sleep(0.5)
        check(p.cmd("query-status")["return"]["status"] == "running", "query-status answers")
        check(status() == "setup", "waiting for a reader: %s" % status())
        check(p.cmd("migrate_cancel") == {"return": {}}, "migrate_cancel")
        wait_status("cancelled", "the cancel")
        check(p.cmd("query-status")["return"]["status"] == "running", "the guest runs on")

        # A late reader: the stream flows to it and the migration completes.
        r = p.cmd("migrate", {"uri": "file:" + fifo})
        check(r == {"return": {}}, "second migrate: %s" % r)
        time.sleep(0.3)
        check(status() == "setup", "waiting again: %s" % status())
        got = {}

        def read_all():
            with open(fifo, "rb") as f:
                got["data"] = f.read()

        reader = threading.Thread(target=read_all)
        reader.start()
        wait_status("completed", "the migration to the late reader")
        reader.join(30)
        check(not reader.is_alive(), "the stream ends")
        check(got.get("data", b"")[:4] == b"ZEVM", "the stream's magic: %r" % got.get("data", b"")[:8])

        r = p.cmd("dump-guest-memory", {"paging": False, "protocol": "file:" + fifo})
        check(desc(r) == "Could not create '%s': No such device or address" % fifo,
              "dump into a pipe without a reader: %s" % r)
        check("return" in p.cmd("query-status"), "the monitor answers after the dump")
    finally:
        p.close()


def stalled_reader(fifo, take, marker=None, drop=False):
    """A reader of FIFO that takes TAKE bytes (or, with MARKER, reads until
    it has seen those bytes) and then stops until its "go" event is set,
    then reads to the end (with DROP, closes the pipe instead); its pipe
    holds one page, so the writer soon waits.  The read end is open when this returns (opened without waiting
    for a writer; poll sees no end before one has come and gone).  Returns
    the thread and its "go" event; the thread's list gets the bytes."""
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
    go = threading.Event()
    got = []

    def read_until(limit, marker=None):
        chunks = []
        have = 0
        tail = b""
        p = select.poll()
        p.register(fd, select.POLLIN)
        while have < limit and p.poll(60000):
            try:
                data = os.read(fd, min(4096 if marker else 1 << 20, limit - have))
            except BlockingIOError:
                continue
            if not data:
                return chunks, True
            chunks.append(data)
            have += len(data)
            if marker:
                tail = (tail + data)[-len(marker) - 4096:]
                if marker in tail:
                    break
        return chunks, False

    def run():
        try:
            head, ended = read_until(1 << 40 if marker else take, marker)
            if not ended:
                go.wait(60)
                if not drop:
                    rest, _ = read_until(1 << 40)
                    head += rest
            got.append(b"".join(head))
        finally:
            os.close(fd)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, go, got


def wait_for(pred, seconds, step=0.05):
    """PRED's first true value within SECONDS, else None."""
    deadline = time.monotonic() + seconds
    while True:
        v = pred()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(step)


def test_stalled_pipe_reader(tmp):
    """A "file:" pipe whose reader takes a little of the stream and stops:
    the migration waits while the monitor answers; a cancel ends it at once
    ("cancelled", the guest running on); a reader that resumes gets the
    whole stream, which a second program loads."""
    fifo = os.path.join(tmp, "stalled")
    os.mkfifo(fifo)
    stream = os.path.join(tmp, "stalled.stream")
    # Enough memory that the stream is far longer than what the reader takes
    # and the pipe holds: the writer waits in the middle of the memory.
    p = Program(tmp, ["-m", "256M"])

    def migrate():
        return p.cmd("query-migrate")["return"]

    def stalled():
        # The stream stands still, far from its end.
        a = migrate()
        time.sleep(0.3)
        b = migrate()
        ok = (a.get("status") == b.get("status") == "active" and
              a["ram"]["transferred"] == b["ram"]["transferred"] < b["ram"]["total"] // 2)
        return b if ok else None

    try:
        # A monitor that stops answering fails the test instead of hanging it.
        p.c.sock.settimeout(10)
        reader, go, got = stalled_reader(fifo, 65536)
        check(p.cmd("migrate", {"uri": "file:" + fifo}) == {"return": {}}, "migrate")
        r = wait_for(stalled, 30)
        check(r, "the first stream stalls: %s" % migrate())
        check(p.cmd("query-status")["return"]["status"] == "running", "query-status answers")
        check(p.cmd("migrate_cancel") == {"return": {}}, "migrate_cancel answers")
        status = wait_for(lambda: migrate().get("status") == "cancelled", 5)
        check(status, "the cancel ends a write the reader does not take: %s" % migrate())
        check(p.cmd("query-status")["return"]["status"] == "running", "the guest runs on")
        go.set()
        reader.join(30)
        check(not reader.is_alive(), "the cancelled stream ends")

        # Stalled again, then read on: the whole stream arrives.
        reader, go, got = stalled_reader(fifo, 65536)
        check(p.cmd("migrate", {"uri": "file:" + fifo}) == {"return": {}}, "second migrate")
        check(wait_for(stalled, 30), "the second stream stalls: %s" % migrate())
        check("return" in p.cmd("query-migrate-parameters"), "the monitor answers while it waits")
        go.set()
        done = wait_for(lambda: migrate().get("status") in ("completed", "failed", "cancelled"),
                        60)
        check(done and migrate()["status"] == "completed",
              "the migration to the resumed reader: %s" % migrate())
        reader.join(30)
        check(not reader.is_alive(), "the stream ends")
        data = got[0] if got else b""
        check(data[:4] == b"ZEVM", "the stream's magic: %r" % data[:8])
        with open(stream, "wb") as f:
            f.write(data)
    finally:
        p.close()

    # The resumed stream is complete: a second program loads it.
    q = Program(tmp, ["-m", "256M", "-incoming", "defer"], name="dst")
    try:
        q.c.sock.settimeout(30)
        r = q.cmd("migrate-incoming", {"uri": "file:" + stream})
        check(r == {"return": {}}, "migrate-incoming: %s" % r)
        wait_for(lambda: q.cmd("query-migrate")["return"].get("status")
                 in ("completed", "failed"), 60, 0.1)
        r = q.cmd("query-migrate")["return"]
        check(r.get("status") == "completed", "the stream loads: %s" % r)
        check(q.cmd("query-status")["return"]["status"] == "running", "the loaded guest runs")
    finally:
        q.close()
        if os.path.exists(stream):
            os.unlink(stream)


# A PC whose stream is the same in every process: paused from the start,
# its clock fixed.  Its device state is far longer than the reader's pipe.
PC = ["-machine", "pc", "-nodefaults", "-display", "none", "-m", "64M",
      "-rtc", "base=2020-01-01T00:00:00,clock=vm"]
# Written only at the end of the device state, with the machine stopped.
DEVICE_STATE_MARKER = b'"page_size": 4096, "devices": ['


def test_stalled_device_state_reader(tmp):
    """A "file:" pipe whose reader stops in the device state, which the
    migration takes with the machine stopped: the monitor answers while the
    send waits, a cancel ends it ("cancelled", the guest running again),
    and a resumed reader gets the very bytes a migration into a file of the
    same machine writes."""
    fifo = os.path.join(tmp, "devstate")
    os.mkfifo(fifo)
    plain = os.path.join(tmp, "devstate.plain")

    def migration(p):
        return p.cmd("query-migrate")["return"]

    def in_device_state(p):
        def stalled():
            a = migration(p)
            time.sleep(0.3)
            b = migration(p)
            return (a.get("status") == b.get("status") == "device" and
                    a["ram"]["transferred"] == b["ram"]["transferred"])
        return stalled

    def done(p):
        return wait_for(lambda: migration(p).get("status") in
                        ("completed", "failed", "cancelled"), 60)

    # A running guest: cancelled while the send waits.
    p = Program(tmp, [], machine=PC[:-2])
    try:
        p.c.sock.settimeout(10)
        check(p.cmd("query-status")["return"]["status"] == "running", "the guest runs")
        reader, go, got = stalled_reader(fifo, 0, DEVICE_STATE_MARKER)
        check(p.cmd("migrate", {"uri": "file:" + fifo}) == {"return": {}}, "migrate")
        check(wait_for(in_device_state(p), 30), "the stream stalls in the device state: %s"
              % migration(p))
        r = p.cmd("query-status")["return"]
        check(r["status"] == "finish-migrate" and not r["running"],
              "query-status answers while the machine is stopped: %s" % r)
        check(p.cmd("migrate_cancel") == {"return": {}}, "migrate_cancel answers")
        status = wait_for(lambda: migration(p).get("status") == "cancelled", 5)
        check(status, "the cancel ends the device state's send: %s" % migration(p))
        check(p.cmd("query-status")["return"]["status"] == "running", "the guest runs again")
        go.set()
        reader.join(30)
        check(not reader.is_alive(), "the cancelled stream ends")

        # A reader that goes away there: the send fails as a flush does.
        reader, go, got = stalled_reader(fifo, 0, DEVICE_STATE_MARKER, drop=True)
        check(p.cmd("migrate", {"uri": "file:" + fifo}) == {"return": {}}, "migrate again")
        check(wait_for(in_device_state(p), 30), "the stream stalls again: %s" % migration(p))
        go.set()
        r = wait_for(lambda: migration(p).get("status") == "failed" and migration(p), 10)
        check(r and r.get("error-desc") ==
              "Failed to flush ZUVOFile: Unable to write to file: Broken pipe",
              "the reader gone: %s" % migration(p))
        check(p.cmd("query-status")["return"]["status"] == "running", "the guest runs on")
        reader.join(30)
    finally:
        p.close()

    # The same paused machine twice: into a file, and into the pipe that
    # stalls in the device state and then reads on.
    p = Program(tmp, PC[-2:] + ["-S"], machine=PC[:-2], name="plain")
    try:
        p.c.sock.settimeout(30)
        check(p.cmd("migrate", {"uri": "file:" + plain}) == {"return": {}}, "migrate to a file")
        check(done(p) and migration(p)["status"] == "completed", "the file: %s" % migration(p))
    finally:
        p.close()
    p = Program(tmp, PC[-2:] + ["-S"], machine=PC[:-2], name="piped")
    try:
        p.c.sock.settimeout(10)
        reader, go, got = stalled_reader(fifo, 0, DEVICE_STATE_MARKER)
        check(p.cmd("migrate", {"uri": "file:" + fifo}) == {"return": {}}, "migrate to the pipe")
        check(wait_for(in_device_state(p), 30), "the paused machine's stream stalls: %s"
              % migration(p))
        check("return" in p.cmd("query-migrate-parameters"), "the monitor answers while it waits")
        go.set()
        check(done(p) and migration(p)["status"] == "completed",
              "the migration to the resumed reader: %s" % migration(p))
        reader.join(30)
        check(not reader.is_alive(), "the stream ends")
        with open(plain, "rb") as f:
            want = f.read()
        data = got[0] if got else b""
        check(DEVICE_STATE_MARKER in want, "the marker is in the stream")
        check(data == want, "the piped stream equals the file's (%d and %d bytes)"
              % (len(data), len(want)))
    finally:
        p.close()
        os.unlink(plain)


def test_incoming_option_forms(tmp):
    js = ('{"channel-type": "main", "addr": {"transport": "file", '
          '"filename": "/nonexistent-zuvo-dir/x", "offset": 0}}')
    kv = "channel-type=main,addr.transport=file,addr.filename=/nonexistent-zuvo-dir/x,addr.offset=0"
    for form in (js, kv, "file:/nonexistent-zuvo-dir/x"):
        rc, err = started(tmp, ["-incoming", form])
        check(rc == 1 and ("-incoming %s: %s" % (form, NO_DIR_OPEN)) in err,
              "-incoming %s: %d %r" % (form, rc, err))
    rc, err = started(tmp, ["-incoming", "channel-type=main,addr.transport=pigeon"])
    check(rc == 1 and "pigeon" in err, "a bad channel ends the process: %d %r" % (rc, err))
    # "defer" waits for migrate-incoming.
    p = Program(tmp, ["-incoming", "defer"])
    try:
        check(p.cmd("query-status")["return"]["status"] == "inmigrate", "deferred")
    finally:
        p.close()
    # A cpr channel is read at start-up, before the machine's devices, and
    # only a UNIX socket can carry it.
    rc, err = started(tmp, ["-incoming", "defer", "-incoming",
                            "channel-type=cpr,addr.transport=exec,addr.args.0=true"])
    check(rc == 1 and "bad cpr channel socket type; must be unix" in err,
          "a cpr channel over exec: %d %r" % (rc, err))


PARAMS_TEXT = """announce-initial: 50 ms
announce-max: 550 ms
announce-rounds: 5
announce-step: 100 ms
throttle-trigger-threshold: 50
cpu-throttle-initial: 20
cpu-throttle-increment: 10
cpu-throttle-tailslow: off
max-cpu-throttle: 99
tls-creds: ''
tls-hostname: ''
tls-authz: ''
max-bandwidth: 10485760 bytes/second
avail-switchover-bandwidth: 2097152 bytes/second
max-postcopy-bandwidth: 0 bytes/second
downtime-limit: 300 ms
x-checkpoint-delay: 20000 ms
multifd-channels: 2
multifd-compression: none
zero-page-detection: multifd
xbzrle-cache-size: 67108864 bytes
x-vcpu-dirty-limit-period: 1000 ms
vcpu-dirty-limit: 1 MB/s
mode: normal
direct-io: off
x-rdma-chunk-size: 1048576 bytes
cpr-exec-command: a b c
"""


def test_human_monitor(tmp):
    p = Program(tmp, [])
    try:
        hmp = p.c.hmp
        check(hmp("info migrate") == "", "nothing to show before a migration")
        caps = hmp("info migrate_capabilities").splitlines()
        check(len(caps) == 21 and caps[0] == "xbzrle: off" and caps[-1] == "mapped-ram: off",
              "capability lines: %s" % caps)
        check(hmp("migrate_set_capability events on") == "", "set a capability")
        check(p.caps()["events"], "events on through the human monitor")
        check("Capability 'x-colo' requires capability 'return-path'" in
              hmp("migrate_set_capability x-colo on"), "the rule's message")
        check("events: on" in hmp("info migrate_capabilities").splitlines(), "events line")
        p.set_caps(events=False)
        for line, want in [
            ("migrate_set_parameter max-bandwidth 10", None),
            ("migrate_set_parameter avail-switchover-bandwidth 2M", None),
            ("migrate_set_parameter cpr-exec-command 'a b' c", None),
        ]:
            check(hmp(line) == "", "%s: accepted" % line)
        prm = p.params()
        check(prm["max-bandwidth"] == 10485760, "10 is MiB: %s" % prm["max-bandwidth"])
        check(prm["avail-switchover-bandwidth"] == 2097152, "a unit is kept")
        check(prm["cpr-exec-command"] == ["a b", "c"], "quoting kept: %s" % prm["cpr-exec-command"])
        want = PARAMS_TEXT
        got = hmp("info migrate_parameters")
        check(got == want, "info migrate_parameters: %r" % got)
        before = p.params()
        for line, msg in [
            ("migrate_set_parameter max-bandwidth 1q", "Invalid size 1q"),
            ("migrate_set_parameter block-bitmap-mapping x",
             "The block-bitmap-mapping parameter can only be set through ZMP"),
            ("migrate_set_parameter local on", "The local parameter can only be set through ZMP"),
            ("migrate_set_parameter downtime-limit 2000001",
             "Option downtime-limit expects an integer in the range of 0 to (2000 * 1000) ms"),
            ("migrate_set_parameter cpr-exec-command 'open", None),
            ("migrate_set_parameter no-such 1", None),
        ]:
            out = hmp(line)
            check(out.startswith("Error: ") and (msg is None or msg in out),
                  "%s refused: %r" % (line, out))
        check(p.params() == before, "refusals change nothing")
        for line, msg in [
            ("migrate_continue device", "Error: Migration not in expected state: none\n"),
            ("migrate_continue bogus", "Error: invalid parameter value: bogus\n"),
            ("migrate_incoming tcp:127.0.0.1:0",
             "Error: '-incoming' was not specified on the command line\n"),
            ("migrate_pause", "Error: migrate-pause is currently only supported during "
             "postcopy-active or postcopy-recover state\n"),
            ("migrate_start_postcopy", "Error: Enable postcopy with migrate_set_capability "
             "before the start of migration\n"),
            ("migrate_recover tcp:127.0.0.1:0",
             "Error: Migrate recover can only be run when postcopy is paused.\n"),
            ("migrate -c unix:/x exec:true", "Error: -c can only be used in cpr-transfer mode\n"),
            ("migrate gopher:x", "Error: unknown migration protocol: gopher:x\n"),
            ("migrate_cancel", ""),
        ]:
            out = hmp(line)
            check(out == msg, "%s: %r" % (line, out))
        check(p.cmd("query-migrate") == {"return": {}}, "the refused rows started nothing")
        out = hmp("migrate file:/nonexistent-zuvo-dir/x")
        check(out == "Error: %s\n" % NO_DIR_CREATE, "migrate: %r" % out)
        out = hmp("info migrate")
        check(out == "Status: \t\tfailed (%s)\n" % NO_DIR_CREATE,
              "info migrate after a failed start: %r" % out)
        out = hmp("info migrate -a")
        check(out.endswith("Globals:\n  store-global-state: on\n  only-migratable: off\n"
                           "  send-configuration: on\n  send-section-footer: on\n"
                           "  send-switchover-start: on\n  clear-bitmap-shift: 18\n"),
              "info migrate -a: %r" % out)
    finally:
        p.close()


run_tests("migration-cmds-", [
    test_parameter_ranges,
    test_tls_and_bitmap_mapping,
    test_capability_rules,
    test_postcopy_while_incoming,
    test_globals_at_start,
    test_migrate_refusals,
    test_failed_start,
    test_pipe_target,
    test_stalled_pipe_reader,
    test_stalled_device_state_reader,
    test_incoming_option_forms,
    test_human_monitor,
])
