#!/usr/bin/env python3
"""NUMA nodes through the real program: the start-up refusals of "-numa"
with their messages and status 1; the PC's NUMA map in fw_cfg word for
word and its SRAT and SLIT, read through the test protocol server and
disassembled with iasl; "-preconfig" with "set-numa-node" and
"x-exit-preconfig" over the JSON monitor, building the same tables; and
the listings ("info numa", "x-query-numa", "query-memdev",
"query-hotpluggable-cpus")."""
import os
import re
import struct
import subprocess
import sys
import tempfile

from harness import Client, need_tool
import board_test
from board_test import Session, acpi_tables, program_pm_base

PROG = sys.argv[1]
NAME = os.path.basename(PROG)
BASE = board_test.BASE
MiB = 1 << 20

TWO_NODES = ["-m", "512",
             "-object", "memory-backend-ram,id=m0,size=256M",
             "-object", "memory-backend-ram,id=m1,size=256M"]
TWO_NODES_NUMA = ["-numa", "node,nodeid=0,cpus=0,memdev=m0", "-numa", "node,nodeid=1,memdev=m1",
                  "-numa", "dist,src=0,dst=1,val=21"]
HMAT = ["-machine", "hmat=on"]


def nodes(*sizes, cpu_node=0, ids=False):
    """-m with one RAM back end per node of SIZES (MiB); the CPU on
    CPU_NODE (None: not placed)."""
    args = ["-m", str(sum(sizes))]
    for i, size in enumerate(sizes):
        args += ["-object", f"memory-backend-ram,id=n{i},size={size}M"]
        node = f"node,memdev=n{i}" + (f",nodeid={i}" if ids else "")
        args += ["-numa", node + (",cpus=0" if i == cpu_node else "")]
    return args


CPU_NODE = nodes(64)


def lb(initiator, target, kind, value):
    unit = "latency" if kind.endswith("latency") else "bandwidth"
    return ["-numa", f"hmat-lb,initiator={initiator},target={target},hierarchy=memory,"
            f"data-type={kind},{unit}={value}"]


def cache(level, size):
    return ["-numa", f"hmat-cache,node-id=0,size={size},level={level},associativity=direct,"
            "policy=write-back,line=64"]


# The two-node machine with HMAT data: node 1 (memory only) names node 0 as
# its initiator; latencies and bandwidths from node 0 to both, one cache.
TWO_NODES_HMAT = (HMAT + ["-numa", "node,nodeid=0,cpus=0,memdev=m0",
                          "-numa", "node,nodeid=1,memdev=m1,initiator=0"]
                  + lb(0, 0, "access-latency", 10) + lb(0, 1, "access-latency", 20)
                  + lb(0, 0, "access-bandwidth", "200M") + lb(0, 1, "access-bandwidth", "100M")
                  + cache(1, "8K"))


# (arguments, the first line on standard error); each ends with status 1.
REFUSALS = [
    # Node ids: two id-less nodes are 0 and 1, so 3 leaves 2 missing.
    (["-numa", "node", "-numa", "node", "-numa", "node,nodeid=3"], "numa: Node ID missing: 2"),
    (["-numa", "node,nodeid=3"], "numa: Node ID missing: 2"),
    (["-numa", "node,nodeid=128"], "-numa node,nodeid=128: Max number of NUMA nodes reached: 128"),
    ([a for i in range(129) for a in ("-numa", "node")],
     "-numa node: Max number of NUMA nodes reached: 128"),
    (["-numa", "node,nodeid=0", "-numa", "node,nodeid=0"],
     "-numa node,nodeid=0: Duplicate NUMA nodeid: 0"),
    # Distances.
    (nodes(64) + ["-numa", "dist,src=0,dst=0,val=20"],
     "-numa dist,src=0,dst=0,val=20: Local distance of node 0 should be 10."),
    (nodes(32, 32) + ["-numa", "dist,src=0,dst=1,val=9"],
     "-numa dist,src=0,dst=1,val=9: NUMA distance (9) is invalid, it shouldn't be less than 10."),
    (nodes(64) + ["-numa", "dist,src=0,dst=1,val=20"],
     "-numa dist,src=0,dst=1,val=20: Source/Destination NUMA node is missing. Please use "
     "'-numa node' option to declare it first."),
    (nodes(64) + ["-numa", "dist,src=130,dst=0,val=20"],
     "-numa dist,src=130,dst=0,val=20: Parameter 'src' expects an integer between 0 and 127"),
    # 0->1 and 1->0 differ, so 0->2 (only 2->0 given) must be given too.
    (nodes(32, 32, 32) + ["-numa", "dist,src=0,dst=1,val=20", "-numa", "dist,src=1,dst=0,val=30",
                          "-numa", "dist,src=2,dst=0,val=20", "-numa", "dist,src=1,dst=2,val=20"],
     "At least one asymmetrical pair of distances is given, please provide distances for both "
     "directions of all node pairs."),
    (nodes(32, 32, 32) + ["-numa", "dist,src=0,dst=1,val=20"],
     "The distance between node 0 and 2 is missing, at least one distance value between each "
     "nodes should be provided."),
    # CPUs.
    (["-numa", "node", "-numa", "cpu,node-id=5"],
     "-numa cpu,node-id=5: Invalid node-id=5, NUMA node must be defined with -numa "
     "node,nodeid=ID before it's used with -numa cpu,node-id=ID"),
    (["-numa", "node", "-numa", "cpu,node-id=200"],
     "-numa cpu,node-id=200: Invalid node-id=200, NUMA node must be defined with -numa "
     "node,nodeid=ID before it's used with -numa cpu,node-id=ID"),
    (["-numa", "node", "-numa", "cpu,socket-id=0"],
     "-numa cpu,socket-id=0: Missing mandatory node-id property"),
    (["-numa", "node", "-numa", "cpu,node-id=0,socket-id=3"],
     "-numa cpu,node-id=0,socket-id=3: no match found"),
    (["-numa", "node,cpus=1"], "-numa node,cpus=1: CPU index (1) should be smaller than "
     "maxcpus (1)"),
    # Memory.
    (["-numa", "node,mem=64M"],
     "-numa node,mem=64M: Parameter -numa node,mem is not supported by this machine type"),
    (TWO_NODES + ["-numa", "node,memdev=m0", "-numa", "node,mem=256"],
     "-numa node,mem=256: numa configuration should use either mem= or memdev=,mixing both is "
     "not allowed"),
    (["-numa", "node,memdev=nosuch"], "-numa node,memdev=nosuch: memdev=nosuch is ambiguous"),
    (TWO_NODES + ["-numa", "node,memdev=m0"],
     "total memory for NUMA nodes (0x10000000) should equal RAM size (0x20000000)"),
    (["-m", "512", "-object", "memory-backend-ram,id=m0,size=256M", "-numa", "node,memdev=m0",
      "-numa", "node,memdev=m0"], "memory backend m0 can't be used multiple times."),
    (["-m", "256"] + TWO_NODES[2:] + ["-machine", "memory-backend=m0", "-numa", "node,memdev=m1"],
     "'-machine memory-backend' and '-numa memdev' properties are mutually exclusive"),
    # HMAT.
    (CPU_NODE + lb(0, 0, "access-latency", 10),
     "-numa hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,latency=10: "
     "ACPI Heterogeneous Memory Attribute Table (HMAT) is disabled, enable it with -machine "
     "hmat=on before using any of hmat specific options"),
    (HMAT + CPU_NODE + lb(1, 0, "access-latency", 10),
     "-numa hmat-lb,initiator=1,target=0,hierarchy=memory,data-type=access-latency,latency=10: "
     "Invalid initiator=1, it should be less than 1"),
    (HMAT + CPU_NODE + lb(0, 0, "access-bandwidth", "1572864"),
     "-numa hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-bandwidth,"
     "bandwidth=1572864: Bandwidth 1572864 between initiator=0 and target=0 should be 1MB "
     "aligned"),
    (HMAT + CPU_NODE + lb(0, 0, "access-latency", 10) + lb(0, 0, "access-bandwidth", "1M")
     + cache(2, "8K"),
     "-numa hmat-cache,node-id=0,size=8K,level=2,associativity=direct,policy=write-back,"
     "line=64: Cache level=1 shall be defined first"),
    (HMAT + CPU_NODE + lb(0, 0, "access-latency", 10) + lb(0, 0, "access-bandwidth", "1M")
     + cache(1, "8K") + cache(2, "4K"),
     "-numa hmat-cache,node-id=0,size=4K,level=2,associativity=direct,policy=write-back,"
     "line=64: Invalid size=4096, the size of level=2 should be larger than the size(8192) of "
     "level=1"),
    # Node 1 names node 5 as its initiator, which was never declared.
    (HMAT + nodes(64, 64)[:-2] + ["-numa", "node,memdev=n1,initiator=5"],
     "NUMA node 5 is missing, use '-numa node' option to declare it first"),
    # -preconfig waits for x-exit-preconfig, so a snapshot or a migration
    # to load at start cannot go with it.
    (["-preconfig", "-loadvm", "x"], "'preconfig' and 'loadvm' options are mutually exclusive"),
    (["-preconfig", "-incoming", "tcp:127.0.0.1:4444"],
     "'preconfig' supports '-incoming defer' only"),
]

# Accepted: they get to the board, which this host then stops on purpose.
THROUGH = ["-overcommit", "mem-lock=on"]
ACCEPTED = [
    HMAT + nodes(32, 32) + lb(0, 0, "access-latency", 10)
    + lb(0, 1, "access-latency", 1000) + lb(0, 0, "access-bandwidth", "1M")
    + lb(0, 1, "access-bandwidth", "2M") + cache(1, "8K") + cache(2, "16K"),
    nodes(32, 32) + ["-numa", "dist,src=0,dst=1,val=20"],
]


def run(args, workdir):
    return subprocess.run([PROG] + BASE + args + ["-accel", "ztest"], cwd=workdir,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


def refusals(workdir):
    problems = []
    for args, want in REFUSALS:
        r = run(args, workdir)
        first = r.stderr.splitlines()[0] if r.stderr else ""
        if r.returncode != 1 or first != f"{NAME}: {want}":
            problems.append(f"{' '.join(args)[:160]}: status {r.returncode}, stderr "
                            f"{r.stderr[:400]!r}")
    for args in ACCEPTED:
        r = run(args + THROUGH, workdir)
        if r.returncode != 1 or r.stderr.strip() != f"{NAME}: locking memory failed":
            problems.append(f"accepted {' '.join(args)[:160]}: status {r.returncode}, stderr "
                            f"{r.stderr[:400]!r}")
    return problems


def iasl(workdir, sig, data):
    """The disassembly of one table; a failure or warning is raised."""
    path = os.path.join(workdir, sig + ".dat")
    with open(path, "wb") as f:
        f.write(data)
    r = subprocess.run(["iasl", "-d", path], cwd=workdir, capture_output=True, text=True,
                       timeout=120)
    if r.returncode != 0 or re.search(r"\bWarning\b|[1-9]\d* Error", r.stdout + r.stderr):
        raise RuntimeError(f"iasl -d {sig}: {r.returncode}: {r.stdout}{r.stderr}")
    with open(os.path.join(workdir, sig + ".dsl")) as f:
        return f.read()


def srat_ranges(dsl):
    """(proximity domain, base, length, flags) of every memory affinity
    entry in iasl's SRAT text, and the (domain, APIC id) of each CPU."""
    mems, cpus = [], []
    for block in re.split(r"\n(?=\[[0-9A-F]+h [0-9]+ +[0-9]+\] +Subtable Type)", dsl):
        field = dict((m.group(1).strip(), m.group(2).strip().split()[0]) for m in
                     re.finditer(r"^\[[^\]]*\] *([^:\n]+?) : ([^\n]*)$", block, re.M))
        kind = field.get("Subtable Type")
        if kind == "01":
            mems.append((int(field["Proximity Domain"], 16), int(field["Base Address"], 16),
                         int(field["Address Length"], 16), int(field["Flags (decoded below)"], 16)))
        elif kind == "00":
            cpus.append((int(field["Proximity Domain Low(8)"], 16),
                         int(field["Apic ID"], 16)))
    return mems, cpus


def slit_matrix(dsl):
    rows = re.findall(r"Locality +\d+ : ([0-9A-F ]+)", dsl)
    return [[int(v, 16) for v in row.split()] for row in rows]


def check(problems, what, got, want):
    if got != want:
        problems.append(f"{what}: got {got!r}, want {want!r}")


def two_node_tables(s, workdir, problems):
    """Checks the two-node machine's fw_cfg map, SRAT and SLIT; returns
    the tables by signature."""
    numa = s.fw_cfg(0x0d, 32)
    check(problems, "NUMA map", struct.unpack("<4Q", numa), (2, 0, 256 * MiB, 256 * MiB))
    program_pm_base(s, 0x600)
    tables = acpi_tables(s)
    check(problems, "tables", sorted(tables),
          ["APIC", "DSDT", "FACP", "HPET", "RSDT", "SLIT", "SRAT", "WAET"])
    if "SRAT" not in tables or "SLIT" not in tables:
        return tables
    mems, cpus = srat_ranges(iasl(workdir, "SRAT", tables["SRAT"]))
    check(problems, "SRAT CPUs", cpus, [(0, 0)])
    check(problems, "SRAT memory", mems,
          [(0, 0, 0xA0000, 1), (0, 0x100000, 0x10000000 - 0x100000, 1),
           (1, 0x10000000, 0x10000000, 1), (0, 0, 0, 0)])
    check(problems, "SRAT length", len(tables["SRAT"]), 48 + 16 + 4 * 40)
    check(problems, "SLIT", slit_matrix(iasl(workdir, "SLIT", tables["SLIT"])),
          [[10, 21], [21, 10]])
    return tables


def pc_tables(workdir):
    problems = []
    s = Session(TWO_NODES + TWO_NODES_NUMA, workdir)
    try:
        two_node_tables(s, workdir, problems)
    finally:
        s.stop()
    os.unlink(os.path.join(workdir, "ztest.sock"))

    # Three nodes with every pair given, asymmetric; the memory of node 0
    # ends inside the legacy hole, so node 1 starts at 1 MiB.
    args = ["-m", "96",
            "-object", "memory-backend-ram,id=a,size=768K",
            "-object", "memory-backend-ram,id=b,size=64M",
            "-object", "memory-backend-ram,id=c,size=32000K"]
    args += ["-numa", "node,memdev=a,cpus=0", "-numa", "node,memdev=b", "-numa", "node,memdev=c"]
    dist = {(0, 1): 20, (0, 2): 30, (1, 0): 21, (1, 2): 40, (2, 0): 31, (2, 1): 41}
    for (a, b), v in dist.items():
        args += ["-numa", f"dist,src={a},dst={b},val={v}"]
    s = Session(args, workdir)
    try:
        numa = s.fw_cfg(0x0d, 40)
        check(problems, "3-node NUMA map", struct.unpack("<5Q", numa),
              (3, 0, 768 * 1024, 64 * MiB, 32000 * 1024))
        program_pm_base(s, 0x600)
        tables = acpi_tables(s)
        mems, cpus = srat_ranges(iasl(workdir, "SRAT", tables["SRAT"]))
        check(problems, "3-node SRAT memory", mems,
              [(0, 0, 0xA0000, 1), (1, 0x100000, 64 * MiB, 1),
               (2, 0x100000 + 64 * MiB, 32000 * 1024, 1), (0, 0, 0, 0), (0, 0, 0, 0)])
        check(problems, "3-node SLIT", slit_matrix(iasl(workdir, "SLIT", tables["SLIT"])),
              [[10, 20, 30], [21, 10, 40], [31, 41, 10]])
    finally:
        s.stop()
    os.unlink(os.path.join(workdir, "ztest.sock"))

    # Nodes without distances: an SRAT and no SLIT; no nodes: neither.
    for extra, want in ((nodes(128), ["SRAT"]), ([], [])):
        s = Session(extra, workdir)
        try:
            program_pm_base(s, 0x600)
            names = sorted(set(acpi_tables(s)) & {"SRAT", "SLIT"})
            check(problems, f"tables with {extra}", names, want)
        finally:
            s.stop()
        os.unlink(os.path.join(workdir, "ztest.sock"))
    return problems


def machine_tables(args, workdir):
    """The ACPI tables by signature of a machine started with ARGS, with the
    checksums the firmware fills in."""
    s = Session(args, workdir)
    try:
        program_pm_base(s, 0x600)
        tables = acpi_tables(s)
    finally:
        s.stop()
    os.unlink(os.path.join(workdir, "ztest.sock"))
    return tables


def hmat_structures(dsl):
    """The structures of iasl's HMAT text, each a list of (field, value)
    in order, the values as integers where they are hexadecimal."""
    out = []
    for m in re.finditer(r"^\[[^\]]*\] *([^:\n]+?) : ([0-9A-F]+)\b", dsl, re.M):
        name, value = m.group(1).strip(), int(m.group(2), 16)
        if name == "Structure Type":
            out.append([])
        if out:
            out[-1].append((name, value))
    return out


def pick(structure, *names):
    return tuple(v for n, v in structure if n in names)


def hmat_tables(workdir):
    """HMAT through the real program: only with hmat=on, with the
    proximity domains, both matrices in the table's units and the cache."""
    problems = []
    tables = machine_tables(TWO_NODES + TWO_NODES_HMAT, workdir)
    check(problems, "tables", sorted(tables),
          ["APIC", "DSDT", "FACP", "HMAT", "HPET", "RSDT", "SRAT", "WAET"])
    if "HMAT" not in tables:
        return problems
    check(problems, "HMAT revision", tables["HMAT"][8], 2)
    st = hmat_structures(iasl(workdir, "HMAT", tables["HMAT"]))
    by_type = {t: [x for x in st if x[0][1] == t] for t in (0, 1, 2)}
    check(problems, "proximity domains",
          [pick(x, "Flags (decoded below)", "Attached Initiator Proximity Domain",
                "Memory Proximity Domain") for x in by_type[0]], [(1, 0, 0), (1, 0, 1)])
    # 10 ns as the unit (in picoseconds); 200M and 100M over a 4 MiB unit.
    check(problems, "latency and bandwidth",
          [(pick(x, "Flags (decoded below)", "Data Type", "Initiator Proximity Domains #",
                 "Target Proximity Domains #", "Entry Base Unit"),
            [v for n, v in x if n == "Entry"]) for x in by_type[1]],
          [((0, 0, 1, 2, 10000), [1, 2]), ((0, 3, 1, 2, 4), [50, 25])])
    check(problems, "side cache",
          [pick(x, "Memory Proximity Domain", "Memory Side Cache Size",
                "Cache Attributes (decoded below)") for x in by_type[2]],
          [(0, 8192, 0x00401111)])
    check(problems, "structure order", [x[0][1] for x in st], [0, 0, 1, 1, 2])
    return problems


def preconfig(workdir):
    """-preconfig: the board waits; set-numa-node builds the two-node
    machine, whose tables equal those of the command-line form."""
    problems = []
    zmp = os.path.join(workdir, "zmp.sock")
    s = Session(TWO_NODES + ["-preconfig", "-zmp", f"unix:{zmp},server=on,wait=off"], workdir)
    try:
        c = Client(zmp)
        c.negotiate()
        check(problems, "query-status", c.cmd("query-status"),
              {"return": {"status": "prelaunch", "running": False}})
        r = c.cmd("query-pci")
        check(problems, "query-pci before the board", r.get("error", {}).get("desc"),
              "The command 'query-pci' is permitted only after machine initialization has "
              "completed")
        for args in ({"type": "node", "nodeid": 0, "cpus": [0], "memdev": "m0"},
                     {"type": "node", "nodeid": 1, "memdev": "m1"},
                     {"type": "dist", "src": 0, "dst": 1, "val": 21}):
            check(problems, f"set-numa-node {args}", c.cmd("set-numa-node", args),
                  {"return": {}})
        r = c.cmd("set-numa-node", {"type": "dist", "src": 0, "dst": 0, "val": 20})
        check(problems, "a refused set-numa-node", r.get("error", {}).get("desc"),
              "Local distance of node 0 should be 10.")
        check(problems, "x-exit-preconfig", c.cmd("x-exit-preconfig"), {"return": {}})
        r = c.cmd("x-exit-preconfig")
        check(problems, "second x-exit-preconfig", r.get("error", {}).get("desc"),
              "The command is permitted only before machine initialization")
        r = c.cmd("set-numa-node", {"type": "node", "nodeid": 2})
        check(problems, "late set-numa-node", r.get("error", {}).get("desc"),
              "The command is permitted only before the machine has been created")
        check(problems, "info numa", c.hmp("info numa"),
              "2 nodes\nnode 0 cpus: 0\nnode 0 size: 256 MB\nnode 0 plugged: 0 MB\n"
              "node 1 cpus:\nnode 1 size: 256 MB\nnode 1 plugged: 0 MB\n")
        r = c.cmd("x-query-numa")
        check(problems, "x-query-numa", r.get("return", {}).get("human-readable-text"),
              "2 nodes\nnode 0 cpus: 0\nnode 0 size: 256 MB\nnode 0 plugged: 0 MB\n"
              "node 1 cpus:\nnode 1 size: 256 MB\nnode 1 plugged: 0 MB\n")
        memdevs = c.cmd("query-memdev").get("return", [])
        check(problems, "query-memdev", sorted((m.get("id"), m.get("size")) for m in memdevs),
              [("m0", 256 * MiB), ("m1", 256 * MiB)])
        cpus = c.cmd("query-hotpluggable-cpus").get("return", [])
        check(problems, "query-hotpluggable-cpus node-id",
              [cpu.get("props", {}).get("node-id") for cpu in cpus], [0])
        c.close()
        tables = two_node_tables(s, workdir, problems)
    finally:
        s.stop()
    os.unlink(os.path.join(workdir, "ztest.sock"))
    # The same machine from the command line: the same tables.
    s = Session(TWO_NODES + TWO_NODES_NUMA, workdir)
    try:
        program_pm_base(s, 0x600)
        direct = acpi_tables(s)
        for sig in ("SRAT", "SLIT"):
            check(problems, f"{sig} of -preconfig and of the command line", tables.get(sig),
                  direct.get(sig))
    finally:
        s.stop()
    os.unlink(os.path.join(workdir, "ztest.sock"))
    return problems


def listings(workdir):
    """info numa and x-query-numa with 0, 1 and 4 nodes (the CPU on the
    third)."""
    problems = []
    zmp = os.path.join(workdir, "zmp.sock")
    four = "4 nodes\n" + "".join(
        f"node {i} cpus:{' 0' if i == 2 else ''}\nnode {i} size: {16 * (i + 1)} MB\n"
        f"node {i} plugged: 0 MB\n" for i in range(4))
    cases = [
        (["-m", "128"], "0 nodes\n"),
        (nodes(128), "1 nodes\nnode 0 cpus: 0\nnode 0 size: 128 MB\nnode 0 plugged: 0 MB\n"),
        (nodes(16, 32, 48, 64, cpu_node=2), four),
    ]
    for args, want in cases:
        s = Session(args + ["-zmp", f"unix:{zmp},server=on,wait=off"], workdir)
        try:
            c = Client(zmp)
            c.negotiate()
            what = want.splitlines()[0]
            check(problems, f"info numa, {what}", c.hmp("info numa"), want)
            r = c.cmd("x-query-numa")
            check(problems, f"x-query-numa, {what}",
                  r.get("return", {}).get("human-readable-text"), want)
            c.close()
        finally:
            s.stop()
        os.unlink(os.path.join(workdir, "ztest.sock"))
    return problems


def main():
    need_tool("iasl", "acpica-tools")
    failed = 0
    rows = [("refusals", refusals), ("PC tables", pc_tables), ("HMAT", hmat_tables),
            ("preconfig", preconfig),
            ("listings", listings)]
    only = sys.argv[2:]
    for name, body in rows:
        if only and name not in only:
            continue
        with tempfile.TemporaryDirectory(prefix="numa-test-") as workdir:
            try:
                problems = body(workdir)
            except Exception as e:
                problems = [f"{type(e).__name__}: {e}"]
        if problems:
            failed += 1
            print(f"FAIL {name}:\n  " + "\n  ".join(problems))
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
