#!/usr/bin/env python3
"""The machine commands through the real program's JSON and human monitors:
the CPU list with the vCPU thread as the host sees it, the target, the UUID,
the wake-up refusals, reset and NMI requests seen by SeaBIOS, the human
monitor's rows byte for byte, and, with the Debian kernel, the ACPI power
button, a reset, an NMI and suspend with wake-up seen by Linux.  Arguments:
the program, the fetch script and the guest directory (the Linux rows fail
with the reason when the guest cannot be had), then, to run only some rows,
their names."""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AssetError, Kit, Row, run_rows  # noqa: E402

PROG = sys.argv[1]
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
KIT = Kit(GUESTS) if GUESTS else None
UUID = "5b1d6c2a-90e4-4f3b-8c7d-0123456789ab"
BANNER = "SeaBIOS (version"


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


class Zmp:
    """Commands on the machine's JSON monitor, keeping the events that come
    between the replies."""

    def __init__(self, machine):
        self.c = machine.zmp()
        self.events = []

    def cmd(self, execute, args=None):
        req = {"execute": execute}
        if args is not None:
            req["arguments"] = args
        self.c.send(req)
        while True:
            msg = json.loads(self.c.line())
            if "event" not in msg:
                return msg
            self.events.append(msg)

    def ok(self, execute, args=None):
        r = self.cmd(execute, args)
        expect("return" in r, f"{execute}: {r}")
        return r["return"]

    def error(self, execute, cls, desc):
        r = self.cmd(execute)
        expect(r.get("error") == {"class": cls, "desc": desc}, f"{execute}: {r}")

    def event(self, name):
        """The next event NAME, or the next of any name with None (earlier
        ones kept are taken first)."""
        while True:
            for i, e in enumerate(self.events):
                if name is None or e["event"] == name:
                    return self.events.pop(i)
            msg = json.loads(self.c.line())
            if "event" in msg:
                self.events.append(msg)

    def names(self):
        return [e["event"] for e in self.events]


def schema_of(z):
    """Command name -> (argument type, return type entry) from the
    introspection, with the types by their masked names."""
    info = z.ok("query-zmp-schema")
    types = {e["name"]: e for e in info}
    cmds = {e["name"]: e for e in info if e["meta-type"] == "command"}
    return types, cmds


def check_schema(z):
    types, cmds = schema_of(z)
    for name in ("query-cpus-fast", "query-current-machine", "query-target", "query-uuid",
                 "query-kvm", "query-accelerators", "query-memory-size-summary", "x-query-irq",
                 "x-query-interrupt-controllers", "system_reset", "system_powerdown", "system_wakeup", "inject-nmi"):
        expect(name in cmds, f"{name} is not in the schema")
        arg = types[cmds[name]["arg-type"]]
        expect(arg["meta-type"] == "object" and arg["members"] == [],
               f"{name} takes arguments: {arg}")

    qm = {m["name"]: m for m in types[cmds["query-machines"]["arg-type"]]["members"]}
    expect(list(qm) == ["compat-props"] and qm["compat-props"].get("features") == ["unstable"]
           and "default" in qm["compat-props"], f"query-machines arguments: {qm}")
    expect(cmds["query-kvm"].get("features") == ["deprecated"], f"query-kvm: {cmds['query-kvm']}")
    for name in ("x-query-irq", "x-query-interrupt-controllers"):
        expect(cmds[name].get("features") == ["unstable"], f"{name}: {cmds[name]}")
    expect(cmds["query-uuid"].get("allow-oob") is None, "query-uuid")

    def members(cmd, array=False):
        t = types[cmds[cmd]["ret-type"]]
        if array:
            expect(t["meta-type"] == "array", f"{cmd} returns {t}")
            t = types[t["element-type"]]
        return {m["name"]: m for m in t["members"]}

    cpu = members("query-cpus-fast", True)
    expect(sorted(cpu) == ["cpu-index", "props", "target", "thread-id", "zom-path", "zom-type"],
           f"CpuInfoFast members: {sorted(cpu)}")
    expect("default" in cpu["props"] and "default" not in cpu["thread-id"],
           "CpuInfoFast: props optional, thread-id mandatory")
    expect(sorted(members("query-uuid")) == ["UUID"], "UuidInfo")
    expect(sorted(members("query-target")) == ["arch"], "ZuvoTargetInfo")
    expect(sorted(members("query-current-machine")) == ["wakeup-suspend-support"],
           "CurrentMachineParams")
    for name in ("system_reset", "system_powerdown", "system_wakeup", "inject-nmi"):
        expect(types[cmds[name]["ret-type"]]["meta-type"] == "object" and
               types[cmds[name]["ret-type"]]["members"] == [], f"{name} returns something")


def host_reset(z):
    """The next RESET the monitor asked for."""
    while True:
        e = z.event("RESET")
        if e["data"]["guest"]:
            expect(e["data"]["reason"] == "guest-reset", f"RESET: {e}")
            continue
        expect(e["data"] == {"guest": False, "reason": "host-zmp-system-reset"}, f"RESET: {e}")
        return e


def seabios_row(tmp):
    """The PC with SeaBIOS and no disk: the queries, the refusals, and a
    reset from each monitor that SeaBIOS answers with its banner again."""
    with Row("seabios", PROG, tmp) as row:
        m = row.machine(["-m", "64", "-uuid", UUID], zmp=True, hmp=True)
        m.wait_for(BANNER, 120)
        z = Zmp(m)
        check_schema(z)
        expect(z.ok("query-target") == {"arch": "i386"}, "query-target")
        expect(z.ok("query-uuid") == {"UUID": UUID}, "query-uuid")
        # The PIIX power management declares wake-up from S3.
        expect(z.ok("query-current-machine") == {"wakeup-suspend-support": True},
               "query-current-machine")
        cpus = z.ok("query-cpus-fast")
        expect(len(cpus) == 1, f"query-cpus-fast: {cpus}")
        cpu = cpus[0]
        expect({k: cpu[k] for k in ("cpu-index", "zom-type", "target", "props")} ==
               {"cpu-index": 0, "zom-type": "xp-p4-i386-cpu", "target": "i386",
                "props": {"socket-id": 0, "core-id": 0, "thread-id": 0}},
               f"query-cpus-fast: {cpu}")
        # The vCPU's own host thread, not the main thread.
        tasks = os.listdir(f"/proc/{m.proc.pid}/task")
        expect(str(cpu["thread-id"]) in tasks and cpu["thread-id"] != m.proc.pid,
               f"thread-id {cpu['thread-id']} among {tasks} (pid {m.proc.pid})")
        with open(f"/proc/{m.proc.pid}/task/{cpu['thread-id']}/comm") as fh:
            comm = fh.read().strip()
        path = z.ok("zom-get", {"path": cpu["zom-path"], "property": "type"})
        expect(path == "xp-p4-i386-cpu", f"zom-path {cpu['zom-path']}: {path}")
        z.error("system_wakeup", "GenericError",
                "Unable to wake up: guest is not in suspended state")
        expect(z.ok("inject-nmi") == {}, "inject-nmi")
        expect(z.ok("query-memory-size-summary") == {"base-memory": 64 << 20},
               "query-memory-size-summary")
        expect(z.ok("query-kvm") == {"enabled": False, "present": False}, "query-kvm")
        expect(z.ok("query-accelerators") == {"enabled": "tcg", "present": ["ztest", "tcg"]},
               "query-accelerators")
        # Both controllers of the PC answer, the IOAPIC with its pins.
        irq = z.ok("x-query-irq")["human-readable-text"]
        expect("IRQ statistics for isa-i8259-pic:\n" in irq and
               "IRQ statistics for ioapic:\n" in irq, f"x-query-irq: {irq!r}")
        pic = z.ok("x-query-interrupt-controllers")["human-readable-text"]
        expect(pic.startswith("pic0: irr=") and "\npic1: irr=" in pic and
               "\nioapic0: ver=0x20 id=0x00" in pic and "\n  pin 23 " in pic,
               f"x-query-interrupt-controllers: {pic!r}")
        for line, text in (("info irq", irq), ("info pic", pic)):
            got = m.hmp(line)
            # The counts, masks, latches and pin modes move while SeaBIOS
            # runs, and an interrupt's count line appears once it fires: only
            # the shape, each line's leading words and field names.
            shape = lambda t: [re.findall(r"^\s*\w+ ?\d*|\b\w+(?==)", l)
                               for l in t.splitlines() if not re.match(r"\s*\d+: \d+$", l)]
            expect(shape(got) == shape(text), f"hmp {line!r}: {got!r}")

        # Human monitor rows, byte for byte, on the socket and through the
        # JSON monitor.
        tid = cpu["thread-id"]
        rows = [("info cpus", f"* CPU #0: thread_id={tid} model=xp-p4\n"),
                ("info accelerators", "ztest [tcg]\n"),
                ("info kvm", "kvm support: not compiled\n"),
                ("info memory_size_summary", "base memory: 67108864\n"),
                ("info uuid", UUID + "\n"),
                ("nmi", ""),
                ("info tlb", "PG disabled\n"),
                ("info mem", "PG disabled\n"),
                ("info hotpluggable-cpus",
                 "Hotpluggable CPUs:\n  type: \"xp-p4-i386-cpu\"\n  vcpus_count: \"1\"\n"
                 "  zom_path: \"/machine/unattached/device[0]\"\n  CPUInstance Properties:\n"
                 "    socket-id: \"0\"\n    core-id: \"0\"\n    thread-id: \"0\"\n"),
                ("system_wakeup",
                 "Error: Unable to wake up: guest is not in suspended state\n")]
        for line, want in rows:
            got = m.hmp(line)
            expect(got == want, f"hmp {line!r}: {got!r}, expected {want!r}")
            got = z.ok("human-monitor-command", {"command-line": line}).replace("\r\n", "\n")
            expect(got == want, f"human-monitor-command {line!r}: {got!r}, expected {want!r}")

        # SeaBIOS resets the machine itself while it starts: those RESET
        # events say guest true and are left out.
        z.events.clear()
        expect(z.ok("system_reset") == {}, "system_reset")
        e = host_reset(z)
        m.wait_for(BANNER, 120)
        expect(m.hmp("system_reset") == "", "hmp system_reset prints nothing")
        e = host_reset(z)
        m.wait_for(BANNER, 120)
        expect(z.ok("query-cpus-fast")[0]["thread-id"] == tid, "the vCPU thread survives reset")
        return f"vCPU thread {tid} ({comm})"


def none_row(tmp):
    """The empty machine: no CPU and no wake-up support."""
    with Row("none", PROG, tmp) as row:
        m = row.machine(["-M", "none"], zmp=True, hmp=True)
        z = Zmp(m)
        expect(z.ok("query-cpus-fast") == [], "query-cpus-fast")
        expect(z.ok("query-current-machine") == {"wakeup-suspend-support": False},
               "query-current-machine")
        z.error("system_wakeup", "GenericError",
                "wake-up from suspend is not supported by this guest")
        # Without a UUID the nil one.
        expect(z.ok("query-uuid") == {"UUID": "00000000-0000-0000-0000-000000000000"},
               "query-uuid")
        # The machine types, last registered first; compat-props only when
        # asked for, and then also when a type has none.
        machines = z.ok("query-machines")
        names = [mi["name"] for mi in machines]
        expect(names == ["pc-i440fx-11.2", "none"], f"query-machines: {names}")
        pc, none = machines
        expect(pc == {"name": "pc-i440fx-11.2", "alias": "pc", "is-default": True, "cpu-max": 1,
                      "hotpluggable-cpus": True, "numa-mem-supported": False,
                      "deprecated": False, "default-cpu-type": "xp-p4-i386-cpu",
                      "default-ram-id": "pc.ram", "acpi": True, "secure": False},
               f"query-machines pc: {pc}")
        expect(none == {"name": "none", "cpu-max": 1, "hotpluggable-cpus": False,
                        "numa-mem-supported": False, "deprecated": False,
                        "default-ram-id": "ram", "acpi": False, "secure": False},
               f"query-machines none: {none}")
        expect(all("compat-props" not in mi
                   for mi in z.ok("query-machines", {"compat-props": False})),
               "compat-props false")
        pc, none = z.ok("query-machines", {"compat-props": True})
        expect(none["compat-props"] == [] and
               {"zom-type": "ramfb", "property": "use-legacy-x86-rom", "value": "true"}
               in pc["compat-props"], f"compat-props: {pc} {none}")
        # The empty machine has no RAM; no plugged memory is ever reported.
        expect(z.ok("query-memory-size-summary") == {"base-memory": 0},
               "query-memory-size-summary")
        for line, want in [("info cpus", ""),
                           ("info memory_size_summary", "base memory: 0\n"),
                           # No CPU: an empty vCPU list selects nothing.
                           ("info stats vcpu", ""),
                           ("system_wakeup",
                            "Error: wake-up from suspend is not supported by this guest\n")]:
            got = m.hmp(line)
            expect(got == want, f"hmp {line!r}: {got!r}, expected {want!r}")


ABSENT_ERRORS = [
    ("query-gic-capabilities", None, "GIC hardware is not available on this target"),
    ("query-sev", None, "SEV is not available in this ZUVO"),
    ("query-sev-launch-measure", None, "SEV is not available in this ZUVO"),
    ("query-sev-capabilities", None, "SEV is not available in this ZUVO"),
    ("sev-inject-launch-secret", {"packet-header": "aa", "secret": "bb"},
     "SEV is not available in this ZUVO"),
    ("query-sev-attestation-report", {"mnonce": "cc"}, "SEV is not available in this ZUVO"),
    ("query-cpu-model-comparison", {"modela": {"name": "xp-p4"}, "modelb": {"name": "xp-p4"}},
     "CPU model comparison is not supported on this target"),
    ("query-cpu-model-baseline", {"modela": {"name": "xp-p4"}, "modelb": {"name": "xp-p4"}},
     "CPU model baseline is not supported on this target"),
    ("set-cpu-topology", {"core-id": 1}, "CPU topology change is not supported on this target"),
    ("query-s390x-cpu-polarization", None, "CPU polarization is not supported on this target"),
    ("query-hv-balloon-status-report", None, "hv-balloon device not enabled in this build"),
    ("query-vm-generation-id", None, "VM Generation ID device not found"),
    ("dump-skeys", {"filename": "/nonexistent/skeys"},
     "Storage keys information not available for this architecture"),
    ("cxl-inject-poison", {"path": "/x", "start": 0, "length": 64},
     "CXL Type 3 support is not compiled in"),
    ("cxl-inject-uncorrectable-errors",
     {"path": "/x", "errors": [{"type": "internal", "header": [1, 2]}]},
     "CXL Type 3 support is not compiled in"),
    ("cxl-inject-correctable-error", {"path": "/x", "type": "physical"},
     "CXL Type 3 support is not compiled in"),
    ("cxl-add-dynamic-capacity",
     {"path": "/x", "host-id": 0, "selection-policy": "free", "region": 0,
      "extents": [{"offset": 0, "len": 4096}]}, "CXL Type 3 support is not compiled in"),
    ("cxl-release-dynamic-capacity",
     {"path": "/x", "host-id": 0, "removal-policy": "tag-based", "region": 0, "extents": []},
     "CXL Type 3 support is not compiled in"),
]

CXL_COMMON = {"path": "/machine/cxl0", "log": "fatal", "flags": 1}
CXL_EVENTS = [
    ("cxl-inject-general-media-event",
     dict(CXL_COMMON, dpa=4096, descriptor=1, type=2, **{"transaction-type": 3, "sub-type": 0,
                                                         "cme-count": 7})),
    ("cxl-inject-dram-event",
     dict(CXL_COMMON, dpa=4096, descriptor=1, type=2,
          **{"transaction-type": 3, "sub-type": 0, "cvme-count": 7, "correction-mask": [1, 2]})),
    ("cxl-inject-memory-module-event",
     dict(CXL_COMMON, type=1, temperature=-40,
          **{"health-status": 0, "media-status": 0, "additional-status": 0, "life-used": 3,
             "dirty-shutdown-count": 0, "corrected-volatile-error-count": 0,
             "corrected-persistent-error-count": 0, "sub-type": 0})),
]


def absent_row(tmp):
    """The commands of features this system lacks, the balloon without a
    device, memory backends and devices, and the refusals of the empty
    machine for the CPU slot and page-table commands."""
    with Row("absent", PROG, tmp) as row:
        m = row.machine(["-M", "none", "-object", "memory-backend-ram,id=mem0,size=4M",
                         "-object", "memory-backend-ram,id=mem1,size=8M,prealloc=on"],
                        zmp=True, hmp=True)
        z = Zmp(m)
        types, cmds = schema_of(z)
        for name in [e[0] for e in ABSENT_ERRORS] + [e[0] for e in CXL_EVENTS] + [
                "balloon", "query-balloon", "query-memdev", "query-memory-devices",
                "query-hotpluggable-cpus", "x-query-ramblock"]:
            expect(name in cmds, f"{name} is not in the schema")
        for name in ("cxl-add-dynamic-capacity", "cxl-release-dynamic-capacity",
                     "x-query-ramblock", "set-cpu-topology", "query-s390x-cpu-polarization"):
            expect(cmds[name].get("features") == ["unstable"], f"{name}: {cmds[name]}")
        value = types[cmds["balloon"]["arg-type"]]["members"]
        expect([(v["name"], types[v["type"]]["json-type"]) for v in value] == [("value", "int")],
               f"balloon arguments: {value}")
        devs = types[cmds["query-memory-devices"]["ret-type"]]
        dev = types[devs["element-type"]]
        expect(devs["meta-type"] == "array" and dev["tag"] == "type" and
               sorted(v["case"] for v in dev["variants"]) ==
               sorted(["dimm", "nvdimm", "virtio-pmem", "virtio-mem", "sgx-epc", "hv-balloon",
                       "sp-mem"]), f"MemoryDeviceInfo: {dev}")
        memdev = types[types[cmds["query-memdev"]["ret-type"]]["element-type"]]
        expect([(x["name"], "default" in x) for x in memdev["members"]] ==
               [("id", True), ("size", False), ("merge", False), ("dump", False),
                ("prealloc", False), ("share", False), ("reserve", True), ("host-nodes", False),
                ("policy", False)], f"Memdev: {memdev}")
        for name, args, desc in ABSENT_ERRORS:
            r = z.cmd(name, args)
            expect(r.get("error") == {"class": "GenericError", "desc": desc}, f"{name}: {r}")
        # Malformed arguments are refused before the stub runs.
        r = z.cmd("set-cpu-topology", {"core-id": 70000})
        expect("error" in r and "uint16" in r["error"]["desc"], f"set-cpu-topology 70000: {r}")
        r = z.cmd("sev-inject-launch-secret", {"packet-header": "aa"})
        expect(r.get("error", {}).get("desc") == "Parameter 'secret' is missing",
               f"sev-inject-launch-secret without secret: {r}")
        # Three CXL injections succeed and do nothing; they still check
        # their arguments, and the two records' counters keep their names.
        for name, args in CXL_EVENTS:
            expect(z.ok(name, args) == {}, name)
            bad = {k: v for k, v in args.items() if k != "sub-type"}
            r = z.cmd(name, bad)
            expect(r.get("error", {}).get("desc") == "Parameter 'sub-type' is missing",
                   f"{name} without sub-type: {r}")
        gm = dict(CXL_EVENTS[0][1])
        gm["cvme-count"] = gm.pop("cme-count")
        r = z.cmd("cxl-inject-general-media-event", gm)
        expect("error" in r and "cvme-count" in r["error"]["desc"], f"cvme-count: {r}")
        r = z.cmd("cxl-inject-general-media-event", dict(CXL_EVENTS[0][1], **{"head-id": 256}))
        expect("error" in r and "head-id" in r["error"]["desc"], f"head-id 256: {r}")
        # No balloon has registered.
        for name, args in (("balloon", {"value": 1 << 20}), ("balloon", {"value": 0}),
                           ("query-balloon", None)):
            r = z.cmd(name, args)
            expect(r.get("error") == {"class": "DeviceNotActive",
                                      "desc": "No balloon device has been activated"},
                   f"{name} {args}: {r}")
        expect(z.ok("query-memory-devices") == [], "query-memory-devices")
        z.error("query-hotpluggable-cpus", "GenericError",
                "machine does not support hot-plugging CPUs")
        # The back ends, last created first; none has "reserve".
        want = [{"id": "mem1", "size": 8 << 20, "merge": False, "dump": True, "prealloc": True,
                 "share": False, "host-nodes": [], "policy": "default"},
                {"id": "mem0", "size": 4 << 20, "merge": False, "dump": True, "prealloc": False,
                 "share": False, "host-nodes": [], "policy": "default"}]
        got = z.ok("query-memdev")
        expect(got == want, f"query-memdev: {got}")
        ramblock = z.ok("x-query-ramblock")["human-readable-text"]
        # The back ends' blocks, 8 MiB and 4 MiB, newest first.
        totals = re.findall(r" (0x[0-9a-f]{16}) 0x[0-9a-f]{16}  rw$", ramblock, re.M)
        expect("Block Name" in ramblock and totals == ["0x0000000000800000", "0x0000000000400000"],
               f"x-query-ramblock: {ramblock!r}")
        memdev = "".join(
            f"memory backend: {d['id']}\n  size:  {d['size']}\n  merge: false\n  dump: true\n"
            f"  prealloc: {'true' if d['prealloc'] else 'false'}\n  share: false\n"
            f"  policy: default\n  host nodes: \n" for d in want) + "\n"
        rows = [("info memdev", memdev),
                ("info memory-devices", ""),
                ("info ramblock", ramblock),
                ("info sev", "SEV is not available in this ZUVO\n"),
                ("info balloon", "Error: No balloon device has been activated\n"),
                ("balloon 512", "Error: No balloon device has been activated\n"),
                ("info vm-generation-id", "Error: VM Generation ID device not found\n"),
                ("info hotpluggable-cpus", "Error: machine does not support hot-plugging CPUs\n"),
                ("info tlb", "No CPU available\n"),
                ("info mem", "No CPU available\n"),
                ("mce 0 1 0xb200000000000000 5 0 0", "Error: Invalid CPU 0\n"),
                ("memsave 0 16 memsave.bin", "No CPU available\n")]
        for line, want_text in rows:
            got = m.hmp(line)
            expect(got == want_text, f"hmp {line!r}: {got!r}, expected {want_text!r}")
        # The storage-key commands belong to another architecture.
        helptext = m.hmp("help")
        expect("dump-skeys" not in helptext and "migration_mode" not in helptext,
               "help lists the s390x commands")
        got = m.hmp("dump-skeys /tmp/x")
        expect(got == "Command 'dump-skeys' not available until machine initialization has "
               "completed.\n", f"hmp dump-skeys: {got!r}")


# The listings of the page-table kernel (guests/paging.asm), 32-bit tables
# with 4 MiB pages and PAE tables with 2 MiB pages.
PAGING = {
    "paging-32": (
        "0000000000000000: 0000000000000000 --PDA---W\n"
        "0000000000400000: 0000000000500000 -------UW\n"
        "0000000000401000: 0000000000501000 -------UW\n"
        "0000000000402000: 0000000000502000 -------U-\n"
        "0000000000405000: 0000000000505000 -G-DACTUW\n"
        "0000000000800000: 0000000000c00000 --PDA---W\n"
        "00000000ffc00000: 00000000ffc00000 --P----UW\n",
        "0000000000000000-0000000000400000 0000000000400000 -rw\n"
        "0000000000400000-0000000000402000 0000000000002000 urw\n"
        "0000000000402000-0000000000403000 0000000000001000 ur-\n"
        "0000000000405000-0000000000406000 0000000000001000 urw\n"
        "0000000000800000-0000000000c00000 0000000000400000 -rw\n"
        "00000000ffc00000-0000000100000000 0000000000400000 urw\n"),
    "paging-pae": (
        "0000000000000000: 0000000000000000 --PDA---W\n"
        "0000000000400000: 0000000000500000 -------UW\n"
        "0000000000401000: 8000000000501000 X------UW\n"
        "0000000000402000: 0000000000502000 -------U-\n"
        "0000000000800000: 0000000000d00000 --P-----W\n"
        "00000000ffe00000: 00000000ffe00000 --P----UW\n",
        "0000000000000000-0000000000200000 0000000000200000 -rw\n"
        "0000000000400000-0000000000402000 0000000000002000 urw\n"
        "0000000000402000-0000000000403000 0000000000001000 ur-\n"
        "0000000000800000-0000000000a00000 0000000000200000 -rw\n"
        "00000000ffe00000-0000000100000000 0000000000200000 urw\n"),
}


def build_paging_kernel(name, workdir):
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guests")
    out = os.path.join(workdir, name + ".bin")
    defs = ["-DPAE"] if name.endswith("pae") else []
    subprocess.run(["nasm", "-f", "bin", "-I", src + "/"] + defs +
                   ["-o", out, os.path.join(src, "paging.asm")], check=True)
    return out


def page_tables_row(tmp):
    """The monitor's page-table listings of a kernel with known tables, in
    both table formats, and a machine check for a CPU that does not exist."""
    with Row("page-tables", PROG, tmp) as row:
        for name, (tlb, mem) in PAGING.items():
            kernel = build_paging_kernel(name, row.dir)
            m = row.machine(["-m", "64", "-kernel", kernel], name=name, hmp=True)
            m.wait_for("PAGING-READY", 120)
            for line, want in (("info tlb", tlb), ("info mem", mem),
                               ("mce 9 1 0xb200000000000000 5 0 0", "Error: Invalid CPU 9\n")):
                got = m.hmp(line)
                expect(got == want, f"{name}: hmp {line!r}:\n{got}\nexpected:\n{want}")
            m.stop()


def need_kit():
    if KIT is None:
        raise AssetError("the test was given no guest directory")
    return KIT


LINUX_INIT = """
chmod +x /etc/acpi/PWRF/00000080
echo ZUVO-INIT-DONE
"""


def linux(row, extra=()):
    kit = need_kit()
    initrd = kit.initramfs("machine-cmd", modules=["button", "evdev"],
                           files={"etc/acpi/PWRF/00000080": "#!/bin/sh\nbusybox poweroff -f\n"},
                           init=LINUX_INIT)
    return row.boot(kit.asset("vmlinuz-686"), initrd, extra=extra, zmp=True, hmp=True)


def linux_powerdown_row(tmp):
    """The power button through ACPI: acpid powers the guest off, and the
    program ends with status 0."""
    with Row("linux-powerdown", PROG, tmp) as row:
        m = linux(row)
        m.wait_for("ZUVO-INIT-DONE", 300)
        m.wait_for("ZUVO-INIT-READY", 120)
        # acpid maps the power button's key to the handler that powers off.
        m.send("busybox acpid -d -c /etc/acpi > /dev/null 2>&1 & sleep 1; "
               "ps | grep -q '[a]cpid -d' && echo ZUVO-ACPID-$((6*7))\n")
        m.wait_for("ZUVO-ACPID-42", 60)
        m.send("grep -q button /proc/modules && echo ZUVO-BUTTON-$((6*7))\n")
        m.wait_for("ZUVO-BUTTON-42", 60)
        z = Zmp(m)
        expect(z.ok("system_powerdown") == {}, "system_powerdown")
        seen = []
        while not seen or seen[-1]["event"] != "SHUTDOWN":
            seen.append(z.event(None))
        names = [e["event"] for e in seen]
        expect(names == ["POWERDOWN", "SHUTDOWN"], f"events: {names}")
        expect(seen[-1]["data"] == {"guest": True, "reason": "guest-shutdown"},
               f"SHUTDOWN: {seen[-1]}")
        status = m.proc.wait(120)
        expect(status == 0, f"exit status {status}")


def linux_reset_nmi_row(tmp):
    """A reset from the monitor boots the kernel again; an NMI from the
    monitor reaches the kernel, which knows no reason for it."""
    with Row("linux-reset-nmi", PROG, tmp) as row:
        m = linux(row)
        m.wait_for("Linux version", 300)
        m.wait_for("ZUVO-INIT-READY", 300)
        z = Zmp(m)
        # The IOAPIC's count for the serial port's pin follows the guest's
        # own count (both read at the same moment) while the shell prints.
        # Before the driver owns the port the two differ, so the rise
        # between two readings is compared.
        pairs = []
        for n in range(2):
            m.send("busybox seq 200; grep ttyS0 /proc/interrupts\n")
            line = m.wait_for(re.compile(r"^ *4: +\d+ .*ttyS0", re.M), 60)
            irq = z.ok("x-query-irq")["human-readable-text"]
            ioapic = irq[irq.index("IRQ statistics for ioapic:"):]
            found = re.search(r"^ 4: (\d+)$", ioapic, re.M)
            expect(found, f"no IOAPIC pin 4 count: {ioapic!r}")
            pairs.append((int(line.split()[1]), int(found.group(1))))
        guest = pairs[1][0] - pairs[0][0]
        host = pairs[1][1] - pairs[0][1]
        # Every interrupt the guest took was counted; the IOAPIC also counts
        # the edges that came while one was still pending.
        expect(guest > 10 and guest <= host < 2 * guest,
               f"pin 4 rose by {host} in the IOAPIC and by {guest} in the guest: {pairs}")
        expect(z.ok("inject-nmi") == {}, "inject-nmi")
        m.wait_for(re.compile(r"NMI received for unknown reason|Uhhuh\. NMI"), 60)
        expect(m.hmp("nmi") == "", "hmp nmi")
        m.wait_for(re.compile(r"NMI received for unknown reason|Uhhuh\. NMI"), 60)
        z.events.clear()
        expect(z.ok("system_reset") == {}, "system_reset")
        host_reset(z)
        m.wait_for("Linux version", 300)
        m.wait_for("ZUVO-INIT-READY", 300)


def linux_suspend_row(tmp):
    """Suspend to RAM from the guest, wake-up from the monitor."""
    with Row("linux-suspend", PROG, tmp) as row:
        m = linux(row)
        m.wait_for("ZUVO-INIT-READY", 300)
        z = Zmp(m)
        m.send("echo mem > /sys/power/state; echo ZUVO-AWAKE-$((6*7))\n")
        z.event("SUSPEND")
        st = z.ok("query-status")
        expect(st["status"] == "suspended", f"query-status: {st}")
        expect(z.ok("system_wakeup") == {}, "system_wakeup")
        z.event("WAKEUP")
        m.wait_for("ZUVO-AWAKE-42", 120)
        # An uncorrected machine check in bank 1: the kernel reports it.
        expect(m.hmp("mce 0 1 0xb200000000000000 5 0 0") == "", "hmp mce")
        m.wait_for(re.compile(r"[Mm]achine [Cc]heck"), 120)


def linux_info_jit_row(tmp):
    """The JIT report of a booted Linux, stopped at its shell: more than
    10,000 blocks, the same count on a second look while stopped, and the
    lines that follow the block figures."""
    with Row("linux-info-jit", PROG, tmp) as row:
        m = linux(row)
        m.wait_for("ZUVO-INIT-DONE", 300)
        m.wait_for("ZUVO-INIT-READY", 120)
        expect(m.hmp("stop") == "", "stop")
        first, second = m.hmp("info jit"), m.hmp("info jit")
        count = re.search(r"\nTB count            (\d+)\n", first)
        expect(count is not None and int(count.group(1)) > 10000, f"info jit: {first!r}")
        expect(first == second, f"a stopped machine's report changed: {first!r} {second!r}")
        # gdb attached to the stopped program counts the blocks in the
        # region trees at the same moment: the report's walk counts them all.
        gdb = subprocess.run(["gdb", "-nx", "-batch", "-p", str(m.proc.pid),
                              "-ex", "print (unsigned long) tcg_nb_tbs()"],
                             capture_output=True, text=True, timeout=180)
        held = re.search(r"^\$1 = (\d+)$", gdb.stdout, re.M)
        expect(held is not None and held.group(1) == count.group(1),
               f"gdb's count {gdb.stdout[-300:]!r} {gdb.stderr[-300:]!r}, info jit {count.group(1)}")
        expect(m.hmp("info jit") == first, "the report after gdb detached")
        for line in ("TB hash buckets     ", "TB hash occupancy   ", "TB hash avg chain   ",
                     "\nStatistics:\nTB flush count      0\n", "TLB elided flushes  "):
            expect(line in first, f"{line!r} in info jit: {first!r}")
        accel = m.hmp("info accel")
        expect(accel == first, f"info accel prints the same report: {accel!r}")


ROWS = [("seabios", seabios_row), ("none", none_row), ("absent", absent_row),
        ("page-tables", page_tables_row), ("linux-powerdown", linux_powerdown_row),
        ("linux-reset-nmi", linux_reset_nmi_row), ("linux-suspend", linux_suspend_row),
        ("linux-info-jit", linux_info_jit_row)]


def main():
    wanted = sys.argv[4:]
    return run_rows([r for r in ROWS if not wanted or r[0] in wanted], prefix="zuvo-machine-")


if __name__ == "__main__":
    sys.exit(main())
