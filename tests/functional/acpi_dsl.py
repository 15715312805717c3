"""The PC's DSDT as iasl disassembles it, read back into a tree of named
objects, and the checks of its hot-plug parts against the steps the board
follows to write it: the order of the parts, the names, the methods with
their argument counts and bodies, and the register addresses.  Nothing is
compared with a stored table: every expected value comes from the rules
(slot numbers, ports, the MADT entry of the CPU)."""
import os
import re
import subprocess

PCIHP_BASE = 0xAE00
PCIHP_LEN = 0x18
CPUHP_BASE = 0xAF00
CPUHP_LEN = 0x0C


def asl_int(v):
    """An integer as iasl prints the smallest AML encoding of it."""
    if v == 0:
        return "Zero"
    if v == 1:
        return "One"
    for digits, limit in ((2, 0xFF), (4, 0xFFFF), (8, 0xFFFFFFFF)):
        if v <= limit:
            return f"0x{v:0{digits}X}"
    return f"0x{v:016X}"


def disassemble(path):
    """iasl's text of the table in PATH (ASL 2.0 operators) and the lines of
    its output that report errors or warnings."""
    r = subprocess.run(["iasl", "-d", path], cwd=os.path.dirname(path) or ".",
                       capture_output=True, text=True, timeout=120)
    noise = [l for l in (r.stdout + r.stderr).splitlines()
             if ("Error" in l or "Warning" in l) and " 0 Error" not in l]
    if r.returncode != 0:
        noise.append(f"iasl status {r.returncode}")
    with open(os.path.splitext(path)[0] + ".dsl") as fh:
        return fh.read(), noise


class Node:
    def __init__(self, header, parent=None):
        self.header = header
        self.parent = parent
        self.items = []  # statements (text) and blocks (Node), in order

    def text(self):
        """The block flattened to one line with single blanks."""
        inner = " ".join(i if isinstance(i, str) else i.text() for i in self.items)
        return f"{self.header} {{ {inner} }}"

    def statements(self):
        return [i if isinstance(i, str) else i.text() for i in self.items]


NAMED = re.compile(r"^(Scope|Device|Processor|Method|Name)\s*\(\s*([^,\s)]+)\s*(?:,\s*(.*))?")


def join_path(scope, name):
    if name.startswith("\\"):
        return name if name != "\\" else "\\"
    while name.startswith("^"):
        scope = scope.rsplit(".", 1)[0] if "." in scope else "\\"
        name = name[1:]
    return (scope.rstrip(".") + ("" if scope == "\\" else ".") + name)


class Dsdt:
    """The tree of the text and an index {absolute path: [(kind, args,
    node or statement)]} of its scopes, devices, processors, methods and
    names (a scope opened twice has two entries)."""

    def __init__(self, dsl):
        dsl = re.sub(r"[ \t]*/\*.*?\*/", "", dsl, flags=re.S)
        dsl = re.sub(r"[ \t]*//[^\n]*", "", dsl)
        self.root = Node("root")
        self.order = []  # every statement and block header in text order
        node = self.root
        for raw in dsl.splitlines():
            line = " ".join(raw.split())
            if not line:
                continue
            if line == "{":
                header = node.items.pop() if node.items and isinstance(node.items[-1], str) \
                    else ""
                child = Node(header, node)
                node.items.append(child)
                node = child
            elif line.startswith("}"):
                node = node.parent or self.root
            else:
                node.items.append(line)
                self.order.append(line)
        self.index = {}
        self._walk(self.root, "\\")

    def _walk(self, node, scope):
        for item in node.items:
            header = item if isinstance(item, str) else item.header
            m = NAMED.match(header)
            inner = scope
            if m and not header.startswith("DefinitionBlock"):
                path = join_path(scope, m.group(2))
                self.index.setdefault(path, []).append((m.group(1), m.group(3) or "", item))
                if m.group(1) != "Name":
                    inner = path
            if isinstance(item, Node):
                self._walk(item, inner)

    def blocks(self, node=None):
        """Every block's flattened text."""
        out = []
        for item in (node or self.root).items:
            if isinstance(item, Node):
                out.append(item.text())
                out += self.blocks(item)
        return out

    def get(self, path, kind):
        return [(args, item) for k, args, item in self.index.get(path, []) if k == kind]

    def body(self, path, kind="Method"):
        """The statements of the one object of KIND at PATH, or None."""
        found = self.get(path, kind)
        if len(found) != 1 or isinstance(found[0][1], str):
            return None
        return found[0][1].statements()

    def text(self, path, kind):
        found = self.get(path, kind)
        if len(found) != 1:
            return None
        item = found[0][1]
        return item if isinstance(item, str) else item.text()


def expect(problems, what, got, want):
    if got != want:
        problems.append(f"{what}: got {got!r}, want {want!r}")


def method_args(d, path):
    """(argument count, serialization) of the one method at PATH."""
    found = d.get(path, "Method")
    if len(found) != 1:
        return None
    return tuple(a.strip() for a in found[0][0].rstrip(")").split(","))


def contains(problems, what, text, parts):
    for p in parts:
        if text is None or p not in text:
            problems.append(f"{what}: {p!r} not in {text!r}")


def check_order(problems, d, markers):
    """MARKERS come in the text in the order given, each at its first
    occurrence."""
    positions = []
    for m in markers:
        pos = next((i for i, line in enumerate(d.order) if line.startswith(m)), None)
        if pos is None:
            problems.append(f"order: {m!r} missing")
            return
        positions.append((pos, m))
    for (a, ma), (b, mb) in zip(positions, positions[1:]):
        if a >= b:
            problems.append(f"order: {mb!r} (line {b}) not after {ma!r} (line {a})")


def bus_problems(d, bus, fixed_slots, bsel, bridges):
    """The hot-plug objects of the bus whose scope is BUS: its selector
    BSEL, a slot object for every slot but FIXED_SLOTS, DVNT notifying each,
    and PCNT reading the bus's bits and calling the PCNT of every bridge
    in BRIDGES ({scope name: (selector, fixed slots)}), whose buses are
    checked the same way."""
    problems = []
    expect(problems, "BSEL", d.text(bus + ".BSEL", "Name"), f"Name (BSEL, {asl_int(bsel)})")
    dvnt = d.body(bus + ".DVNT")
    expect(problems, "DVNT", method_args(d, bus + ".DVNT"), ("2", "NotSerialized"))
    dvnt_text = " ".join(dvnt or [])
    for slot in range(32):
        dev = f"{bus}.S{slot * 8:02X}"
        notify = f"If ((Arg0 & {asl_int(1 << slot)})) {{ Notify (S{slot * 8:02X}, Arg1) }}"
        ej0 = d.body(dev + "._EJ0")
        if slot in fixed_slots:
            expect(problems, f"slot {slot} _EJ0", ej0, None)
            expect(problems, f"slot {slot} in DVNT", notify in dvnt_text, False)
            continue
        expect(problems, f"slot {slot} _ADR", d.text(dev + "._ADR", "Name"),
               f"Name (_ADR, {asl_int(slot << 16)})")
        expect(problems, f"slot {slot} _SUN", d.text(dev + "._SUN", "Name"),
               f"Name (_SUN, {asl_int(slot)})")
        expect(problems, f"slot {slot} ASUN", d.text(dev + ".ASUN", "Name"),
               f"Name (ASUN, {asl_int(slot)})")
        expect(problems, f"slot {slot} _EJ0", ej0, ["PCEJ (BSEL, _SUN)"])
        expect(problems, f"slot {slot} _DSM", method_args(d, dev + "._DSM"), ("4", "Serialized"))
        contains(problems, f"slot {slot} _DSM body", " ".join(d.body(dev + "._DSM") or []),
                 ["Local0 [Zero] = BSEL", "Local0 [One] = ASUN",
                  "Return (PDSM (Arg0, Arg1, Arg2, Arg3, Local0))"])
        expect(problems, f"slot {slot} in DVNT", notify in dvnt_text, True)

    expect(problems, "PCNT", method_args(d, bus + ".PCNT"), ("0", "NotSerialized"))
    expect(problems, "PCNT body", d.body(bus + ".PCNT"),
           [f"BNUM = {asl_int(bsel)}", "DVNT (PCIU, One)", "DVNT (PCID, 0x03)"] +
           [f"^{name}.PCNT ()" for name in bridges])
    for name, (child_bsel, child_fixed) in bridges.items():
        problems += [f"{name}: {p}" for p in
                     bus_problems(d, f"{bus}.{name}", child_fixed, child_bsel, {})]
    return problems


def pci_hotplug_problems(d, fixed_slots, bsel=0, bridges=None):
    """The PCI hot-plug AML of the root bus: the register block, its lock
    and methods, the reserved ports, a slot object for every slot but those
    in FIXED_SLOTS (holding functions that cannot be unplugged), the
    notification method and GPE bit 1; BRIDGES as bus_problems takes
    them."""
    problems = []
    pci0 = "\\_SB.PCI0"
    expect(problems, "EDSM", method_args(d, pci0 + ".EDSM"), ("5", "Serialized"))
    for name, addr, length, fields in (("PCST", PCIHP_BASE, 8, ["PCIU", "PCID"]),
                                       ("SEJ", PCIHP_BASE + 8, 4, ["B0EJ"]),
                                       ("BNMR", PCIHP_BASE + 16, 8, ["BNUM", "PIDX"])):
        want = f"OperationRegion ({name}, SystemIO, {asl_int(addr)}, {asl_int(length)})"
        expect(problems, f"region {name}", want in d.order, True)
        want = f"Field ({name}, DWordAcc, NoLock, WriteAsZeros) {{ " + \
            ", ".join(f"{f}, 32" for f in fields) + " }"
        expect(problems, f"fields of {name}", want in d.blocks(), True)
    expect(problems, "mutex BLCK", "Mutex (BLCK, 0x00)" in d.order, True)
    expect(problems, "PCEJ", method_args(d, pci0 + ".PCEJ"), ("2", "NotSerialized"))
    contains(problems, "PCEJ body", " ".join(d.body(pci0 + ".PCEJ") or []),
             ["Acquire (BLCK, 0xFFFF)", "BNUM = Arg0", "B0EJ = (One << Arg1)",
              "Release (BLCK)", "Return (Zero)"])
    expect(problems, "AIDX", method_args(d, pci0 + ".AIDX"), ("2", "NotSerialized"))
    contains(problems, "AIDX body", " ".join(d.body(pci0 + ".AIDX") or []),
             ["BNUM = Arg0", "PIDX = (One << Arg1)", "Local0 = PIDX", "Return (Local0)"])
    expect(problems, "PDSM", method_args(d, pci0 + ".PDSM"), ("5", "Serialized"))

    phpr = pci0 + ".PHPR"
    expect(problems, "PHPR _HID", d.text(phpr + "._HID", "Name"), 'Name (_HID, "PNP0A06")')
    expect(problems, "PHPR _UID", d.text(phpr + "._UID", "Name"),
           'Name (_UID, "PCI Hotplug resources")')
    expect(problems, "PHPR _STA", d.text(phpr + "._STA", "Name"), "Name (_STA, 0x0B)")
    contains(problems, "PHPR _CRS", d.text(phpr + "._CRS", "Name"),
             [f"IO (Decode16, {asl_int(PCIHP_BASE)}, {asl_int(PCIHP_BASE)}, 0x01, "
              f"{asl_int(PCIHP_LEN)}, )"])

    problems += bus_problems(d, pci0, fixed_slots, bsel, bridges or {})
    expect(problems, "_E01", method_args(d, "\\_GPE._E01"), ("0", "NotSerialized"))
    expect(problems, "_E01 body", d.body("\\_GPE._E01"),
           ["Acquire (\\_SB.PCI0.BLCK, 0xFFFF)", "\\_SB.PCI0.PCNT ()",
            "Release (\\_SB.PCI0.BLCK)"])
    return problems


def cpu_hotplug_problems(d, madt_entries):
    """The CPU hot-plug AML: the register block at 0xAF00 under
    \\_SB.PCI0.PRES, the \\_SB.CPUS container with one processor per entry
    of MADT_ENTRIES (the MADT's local APIC entries, in CPU order, enabled)
    and GPE bit 2 calling the scan."""
    problems = []
    pres = "\\_SB.PCI0.PRES"
    expect(problems, "PRES _HID", d.text(pres + "._HID", "Name"),
           'Name (_HID, EisaId ("PNP0A06"))')
    expect(problems, "PRES _UID", d.text(pres + "._UID", "Name"),
           'Name (_UID, "CPU Hotplug resources")')
    contains(problems, "PRES _CRS", d.text(pres + "._CRS", "Name"),
             [f"IO (Decode16, {asl_int(CPUHP_BASE)}, {asl_int(CPUHP_BASE)}, 0x01, "
              f"{asl_int(CPUHP_LEN)}, )"])
    dev = d.text(pres, "Device")
    contains(problems, "PRES", dev,
             ["Mutex (CPLK, 0x00)",
              f"OperationRegion (PRST, SystemIO, {asl_int(CPUHP_BASE)}, {asl_int(CPUHP_LEN)})",
              "Field (PRST, ByteAcc, NoLock, WriteAsZeros) { Offset (0x04), CPEN, 1, CINS, 1, "
              "CRMV, 1, CEJ0, 1, CEJF, 1, Offset (0x05), CCMD, 8 }",
              "Field (PRST, DWordAcc, NoLock, Preserve) { CSEL, 32, Offset (0x08), CDAT, 32 }"])

    cpus = "\\_SB.CPUS"
    expect(problems, "CPUS _HID", d.text(cpus + "._HID", "Name"), 'Name (_HID, "ACPI0010")')
    expect(problems, "CPUS _CID", d.text(cpus + "._CID", "Name"),
           'Name (_CID, EisaId ("PNP0A05"))')
    for name, want in (("CTFY", ("2", "NotSerialized")), ("CSTA", ("1", "Serialized")),
                       ("CEJ0", ("1", "Serialized")), ("CSCN", ("0", "Serialized")),
                       ("COST", ("4", "Serialized"))):
        expect(problems, f"CPUS.{name}", method_args(d, f"{cpus}.{name}"), want)
    contains(problems, "CSTA body", " ".join(d.body(cpus + ".CSTA") or []),
             ["Acquire (\\_SB.PCI0.PRES.CPLK, 0xFFFF)", "\\_SB.PCI0.PRES.CSEL = Arg0",
              "If ((\\_SB.PCI0.PRES.CPEN == One)) { Local0 = 0x0F }", "Return (Local0)"])
    contains(problems, "CEJ0 body", " ".join(d.body(cpus + ".CEJ0") or []),
             ["\\_SB.PCI0.PRES.CSEL = Arg0", "\\_SB.PCI0.PRES.CEJ0 = One"])
    contains(problems, "CSCN body", " ".join(d.body(cpus + ".CSCN") or []),
             ["Name (CNEW, Package (0xFF)", "Name (CEJL, Package (0xFF)",
              f"While (((Local0 == One) && (Local3 < {asl_int(len(madt_entries))})))",
              "\\_SB.PCI0.PRES.CCMD = Zero", "CTFY (Local3, One)", "\\_SB.PCI0.PRES.CINS = One",
              "CTFY (Local3, 0x03)", "\\_SB.PCI0.PRES.CRMV = One",
              "Release (\\_SB.PCI0.PRES.CPLK)"])
    contains(problems, "COST body", " ".join(d.body(cpus + ".COST") or []),
             ["\\_SB.PCI0.PRES.CCMD = One", "\\_SB.PCI0.PRES.CDAT = Arg1",
              "\\_SB.PCI0.PRES.CCMD = 0x02", "\\_SB.PCI0.PRES.CDAT = Arg2"])
    ctfy = " ".join(d.body(cpus + ".CTFY") or [])
    for i, entry in enumerate(madt_entries):
        cpu = f"{cpus}.C{i:03X}"
        proc = d.get(cpu, "Processor")
        expect(problems, f"C{i:03X} processor", [a for a, _ in proc],
               [f"0x{i:02X}, 0x00000000, 0x00)"])
        expect(problems, f"C{i:03X} _STA", d.body(cpu + "._STA"), [f"Return (CSTA ({asl_int(i)}))"])
        expect(problems, f"C{i:03X} _OST", d.body(cpu + "._OST"),
               [f"COST ({asl_int(i)}, Arg0, Arg1, Arg2)"])
        expect(problems, f"C{i:03X} _EJ0", d.body(cpu + "._EJ0"),
               None if i == 0 else [f"CEJ0 ({asl_int(i)})"])
        mat = d.text(cpu + "._MAT", "Name") or ""
        got = [int(b, 16) for b in re.findall(r"0x([0-9A-F]{2})\b", mat.split("{", 1)[-1])]
        expect(problems, f"C{i:03X} _MAT", got, list(entry))
        contains(problems, "CTFY", ctfy, [f"If ((Arg0 == {asl_int(i)})) {{ Notify (C{i:03X}, Arg1) }}"])
    expect(problems, "_E02", d.body("\\_GPE._E02"), ["\\_SB.CPUS.CSCN ()"])
    expect(problems, "_E02 count", sum(len(d.get(p, "Method")) for p in d.index
                                       if p.endswith("._E02")), 1)
    # The processors live only in the container.
    stray = [p for p in d.index if re.fullmatch(r"\\_SB\.C[0-9A-F]{3}", p)]
    expect(problems, "processors outside \\_SB.CPUS", stray, [])
    return problems


# The parts of the DSDT in the order the board writes them.
ORDER = ["Method (DBUG, 1", "Device (PCI0)", "Method (EDSM, 5", "OperationRegion (PCST",
         "Method (PDSM, 5", "Method (_PRT, 0", "Device (LNKS)", "Device (HPET)",
         'Name (_HID, "ACPI0006")', 'Name (_UID, "CPU Hotplug resources")',
         'Name (_HID, "ACPI0010")', "Method (CSCN, 0", "Method (\\_GPE._E02", "WordBusNumber (",
         "Device (GPE0)", "Device (PHPR)", "Name (_S5", "Device (FWCF)", "Name (BSEL",
         "Method (DVNT, 2", "Method (PCNT, 0", "Method (_E01, 0"]


def madt_local_apic_entries(madt):
    """The local APIC entries of the MADT (bytes), enabled as _MAT shows
    them."""
    out = []
    i = 44
    while i + 2 <= len(madt) and madt[i + 1] >= 2:
        kind, length = madt[i], madt[i + 1]
        if kind == 0:
            e = bytearray(madt[i:i + length])
            e[4] |= 1
            out.append(bytes(e))
        i += length
    return out


def dsdt_problems(dsl, madt, fixed_slots, bridges=None):
    d = Dsdt(dsl)
    problems = []
    check_order(problems, d, ORDER)
    problems += pci_hotplug_problems(d, fixed_slots, bridges=bridges)
    problems += cpu_hotplug_problems(d, madt_local_apic_entries(madt))
    return problems
