// The hot-plug, PCI and NUMA table writers: a DSDT with the PCI hot-plug,
// _OSC and EDSM parts over a real root bus, and the MCFG, SLIT, SPCR and SRAT
// pieces byte by byte; every blob round-trips through iasl's disassembler
// and compiler, the reference peer for ACPI.
#include "util/osdep.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/numa-tables.h"
#include "hw/acpi/pci.h"
#include "hw/acpi/pcihp.h"
#include "hw/acpi/peer-run.h"
#include "hw/core/boards.h"
#include "hw/core/numa.h"
#include "hw/core/zdev-properties.h"
#include "hw/pci-host/i440fx.h"
#include "hw_piix/piix-chipset.h"
#include "system/access-fixture.h"
#include "zom/object_interfaces.h"
#include "test-util.h"
#include "zom/zom-test-util.h"

#include <string>

namespace
{
// Disassembles BLOB (saved as NAME.dat) with iasl, recompiles the text and
// returns it; the compile must be clean but for the warnings IGNORED lists.
std::string iasl_round_trip(const GArray *blob, const std::string &name,
                            std::vector<std::string> ignored = {})
{
    // Both files are named relative to the working directory, so a caller must already be in the
    // temporary directory that SetUp enters. With -dl iasl writes legacy ASL, which is why the
    // tests look for text such as "And (Local0, 0x1E, Local0)" instead of an operator expression.
    peer_write_file(name + ".dat", blob->data, blob->len);
    PeerResult dis = peer_run({"iasl", "-dl", name + ".dat"});
    // These stay EXPECT because the function returns a string, and gtest's ASSERT macros work only
    // in functions returning void. On a failure the function therefore runs on with whatever text
    // it got.
    EXPECT_TRUE(dis.ran) << dis.out;
    EXPECT_EQ(dis.status, 0) << dis.out;
    std::vector<uint8_t> text = peer_read_file(name + ".dsl");
    std::string dsl(text.begin(), text.end());
    std::vector<std::string> args = {"iasl"};
    // iasl takes one message number per -vw, so {"3115", "3122"} becomes four arguments.
    for (const std::string &w : ignored) {
        args.insert(args.end(), {"-vw", w});
    }
    // The prefix sends the recompiled output to NAME-again, so the second run does not write over
    // the files of the first.
    args.insert(args.end(), {"-p", name + "-again", name + ".dsl"});
    PeerResult comp = peer_run(args);
    EXPECT_EQ(comp.status, 0) << comp.out << dsl;
    // The leading space matters: without it "10 Errors, 0 Warnings" would match as well. The exit
    // status alone would not do, since iasl can succeed with warnings.
    EXPECT_NE(comp.out.find(" 0 Errors, 0 Warnings"), std::string::npos) << comp.out << dsl;
    return dsl;
}

// Puts the value together byte by byte, so it works at unaligned offsets and on a host of either
// byte order. There is no bounds check: the callers assert the table's length before they read.
// The top byte is widened to unsigned first, because shifting a byte of 0x80 or more by 24 would
// overflow an int.
uint32_t le32(const GArray *a, unsigned off)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(a->data) + off;
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

uint8_t byte_at(const GArray *a, unsigned off)
{
    // GArray holds plain char, which may be signed. Read without the cast, 0xff could come back as
    // -1 before the conversion.
    return reinterpret_cast<const uint8_t *>(a->data)[off];
}

// One chipset for the whole process, created by whichever test needs it first and then reused. The
// tests that create it pass the same arguments, so their order does not matter; a change to one
// call has to be made in the other too.
PiixChipset *chipset;
} // namespace

// Runs each test in a temporary directory of its own on top of the memory fixture, since
// iasl_round_trip leaves its input, listing and output files in the working directory.
class AcpiTablesTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        zuvo_test_enter_tmpdir();
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the directory is left before the base fixture goes
        // away.
        zuvo_test_leave_tmpdir();
        MemoryAccessTest::TearDown();
    }
};

// A DSDT as the PC board assembles its PCI part: the root bus's devices and
// hot-plug slots, _OSC, EDSM, PCNT and the hot-plug controller's methods.
TEST_F(AcpiTablesTest, DsdtWithPciHotplugPartsRoundTrips)
{
    // The PIIX functions at 1.x, their power-management function giving the
    // root bus selector 0 at its first reset.
    if (!chipset) {
        chipset = piix_chipset_create("tables", {PCI_DEVFN(1, 0), false, true, 0xb100}, &error_abort);
    }
    DeviceState *pm = DEVICE(object_resolve_path_component(OBJECT(chipset->piix), "pm"));
    // The reset is needed before any AML is built: the selector it assigns is what the slot code
    // below writes out as "Name (BSEL, Zero)". The assertion stops the test here if the bus has no
    // selector, instead of failing later on missing text.
    device_cold_reset(pm);
    ASSERT_EQ(acpi_pcihp_get_bsel(chipset->bus), 0);

    // The Aml nodes belong to this allocator until free_aml_allocator, so the finished bytes of
    // root are copied into the table before that call and no node is used after it.
    Aml *root = init_aml_allocator();
    Aml *sb = aml_scope("\\_SB");
    Aml *pci0 = aml_device("PCI0");
    aml_append(pci0, aml_name_decl("_HID", aml_eisaid("PNP0A03")));
    aml_append(pci0, build_pci_host_bridge_osc_method(false));
    aml_append(pci0, build_pci_bridge_edsm());
    build_append_pci_bus_devices(pci0, chipset->bus);
    build_append_pcihp_slots(pci0, chipset->bus);
    build_append_notification_callback(pci0, chipset->bus);
    build_append_pcihp_resources(pci0, ACPI_PCIHP_ADDR_PIIX4, ACPI_PCIHP_SIZE);
    aml_append(sb, pci0);
    aml_append(root, sb);
    // Takes the same base port as the resources declared in PCI0 just above. The expected regions
    // lie at offsets 0, 8 and 0x10 from it: PCST at 0xAE00, SEJ at 0xAE08 and BNMR at 0xAE10.
    build_acpi_pci_hotplug(root, AML_SYSTEM_IO, ACPI_PCIHP_ADDR_PIIX4);
    Aml *gpe = aml_scope("_GPE");
    Aml *e01 = aml_method("_E01", 0, AML_NOTSERIALIZED);
    // The handler holds BLCK while PCNT walks the slots. A timeout of 0xFFFF means wait without
    // limit in ACPI, so the result of the acquire needs no check.
    aml_append(e01, aml_acquire(aml_name("\\_SB.PCI0.BLCK"), 0xFFFF));
    aml_append(e01, aml_call0("\\_SB.PCI0.PCNT"));
    aml_append(e01, aml_release(aml_name("\\_SB.PCI0.BLCK")));
    aml_append(gpe, e01);
    aml_append(root, gpe);

    // One-byte elements without a terminator, so len is the table's size in bytes and the offsets
    // in the checks are byte offsets. The other tests set up their arrays the same way.
    GArray *table = g_array_new(false, true, 1);
    // The ACPI header has six bytes for the OEM id and eight for the table id, hence the space
    // that pads "BOCHS ".
    AcpiTable desc = {.sig = "DSDT", .rev = 2, .oem_id = "BOCHS ", .oem_table_id = "BXPCDSDT"};
    // The body has to be appended between begin and end, because the header carries the length of
    // the whole table and that is not known until the body is there.
    acpi_table_begin(&desc, table);
    g_array_append_vals(table, root->buf->data, root->buf->len);
    acpi_table_end(nullptr, &desc);
    free_aml_allocator();
    // The device-label methods return nothing for functions they do not
    // know, as the firmware interface allows; iasl remarks on that only.
    std::string dsl = iasl_round_trip(table, "dsdt", {"3115", "3122"});
    g_array_free(table, true);

    // Looks for fragments of the disassembly, without regard to their order. A device is named
    // after its devfn in hex, slot << 3 | function, so the empty slot 2 shows as S10 (2 << 3 =
    // 0x10) with _SUN 2. The mask 0x1E in _OSC leaves out bit 0, native PCI Express hot-plug
    // control.
    for (const char *want : {
             "OperationRegion (PCST, SystemIO, 0xAE00, 0x08)",
             "Field (PCST, DWordAcc, NoLock, WriteAsZeros)",
             "OperationRegion (SEJ, SystemIO, 0xAE08, 0x04)",
             "OperationRegion (BNMR, SystemIO, 0xAE10, 0x08)",
             "Mutex (BLCK, 0x00)",
             "Method (PCEJ, 2, NotSerialized)",
             "Method (AIDX, 2, NotSerialized)",
             "Method (PDSM, 5, Serialized)",
             "ToUUID (\"e5c937d0-3553-4d7a-9117-ea4d19c3434d\")",
             "Method (EDSM, 5, Serialized)",
             "Method (_OSC, 4, NotSerialized)",
             "ToUUID (\"33db4d5b-1ff7-401c-9657-7441c03dd766\")",
             "And (Local0, 0x1E, Local0)",
             "Name (BSEL, Zero)",
             "Method (DVNT, 2, NotSerialized)",
             "Method (PCNT, 0, NotSerialized)",
             "DVNT (PCIU, One)",
             "DVNT (PCID, 0x03)",
             "Device (PHPR)",
             "\"PCI Hotplug resources\"",
             "IO (Decode16,",
             // Slot 2 is empty: described for hot-plug with its own _ADR.
             "Device (S10)",
             "Name (_SUN, 0x02)",
             "PCEJ (BSEL, _SUN)",
         }) {
        EXPECT_NE(dsl.find(want), std::string::npos) << want << "\n" << dsl;
    }
    // The PIIX functions are not hot-pluggable: present but without _EJ0.
    size_t s08 = dsl.find("Device (S08)");
    ASSERT_NE(s08, std::string::npos) << dsl;
    // Slot 1 is devfn 0x08, hence S08 above. iasl prints the number 1 as One, and the search
    // covers the whole text, so a _SUN of 1 in any scope would fail the test.
    EXPECT_EQ(dsl.find("Name (_SUN, One)"), std::string::npos) << dsl;
}

TEST_F(AcpiTablesTest, McfgSizesAndEndBus)
{
    // A bus takes 1 MiB of configuration space (32 devices x 8 functions x 4 KiB), so the last bus
    // is size / 1 MiB - 1: 0x10000000 is 256 MiB and gives 255, 0x4000000 is 64 MiB and gives 63,
    // and a single MiB gives bus 0.
    static const struct {
        uint32_t size;
        uint8_t end_bus;
    } cases[] = {{0x10000000, 255}, {0x100000, 0}, {0x4000000, 63}};
    for (const auto &c : cases) {
        GArray *t = g_array_new(false, true, 1);
        AcpiMcfgInfo info = {.base = 0xb0000000, .size = c.size};
        build_mcfg(t, nullptr, &info, "ZUVO  ", "ZUVOMCFG");
        // 36 bytes of header, 8 reserved and one 16-byte allocation entry. In the entry the base
        // is at 44, the segment at 52, the start bus at 54 and the end bus at 55.
        ASSERT_EQ(t->len, 60u);
        EXPECT_EQ(le32(t, 44), 0xb0000000u);
        EXPECT_EQ(le32(t, 48), 0u);
        EXPECT_EQ(byte_at(t, 54), 0);
        EXPECT_EQ(byte_at(t, 55), c.end_bus);
        std::string dsl = iasl_round_trip(t, "mcfg");
        EXPECT_NE(dsl.find("[MCFG]"), std::string::npos) << dsl;
        g_array_free(t, true);
    }
}

TEST_F(AcpiTablesTest, SlitOfTwoNodes)
{
    // The braces zero the whole state, so a test sets just the fields its table depends on.
    NumaState *ns = new NumaState{};
    ns->num_nodes = 2;
    const uint8_t d[2][2] = {{10, 21}, {21, 10}};
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 2; j++) {
            ns->nodes[i].distance[j] = d[i][j];
        }
    }
    // This is zeroed memory and not a machine object: it carries numa_state to the builder and is
    // released with g_free. The NumaState is not owned by it and is deleted separately.
    MachineState *ms = g_new0(MachineState, 1);
    ms->numa_state = ns;
    GArray *t = g_array_new(false, true, 1);
    build_slit(t, nullptr, ms, "ZUVO  ", "ZUVOSLIT");
    // 36 bytes of header, an 8-byte count of localities and 2 x 2 one-byte distances.
    ASSERT_EQ(t->len, 48u);
    EXPECT_EQ(le32(t, 36), 2u);
    EXPECT_EQ(le32(t, 40), 0u);
    // The matrix row by row is 10, 21, 21, 10, or 0a 15 15 0a in hex, read here as one
    // little-endian word.
    EXPECT_EQ(le32(t, 44), 0x0a15150au);
    std::string dsl = iasl_round_trip(t, "slit");
    EXPECT_NE(dsl.find("Localities : 0000000000000002"), std::string::npos) << dsl;
    g_array_free(t, true);
    g_free(ms);
    delete ns;
}

namespace
{
// Turns the expected-table strings into bytes. Spaces are there for the reader and may stand
// between any two bytes, but digits must come in pairs: the loop moves two characters at a time,
// and a lone last digit would carry it past the terminator.
std::vector<uint8_t> hex_bytes(const char *hex)
{
    std::vector<uint8_t> out;
    for (const char *p = hex; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Builds one latency or bandwidth matrix from entries of initiator, target and value. Pairs that
// are not given are simply absent from the list. The base is taken as passed in, not worked out
// from the data. The caller owns both parts and must free the list before deleting the struct.
HMAT_LB_Info *hmat_table(uint8_t hierarchy, uint8_t type, uint64_t base,
                         std::initializer_list<HMAT_LB_Data> data)
{
    HMAT_LB_Info *lb = new HMAT_LB_Info{};
    lb->hierarchy = hierarchy;
    lb->data_type = type;
    lb->base = base;
    lb->list = g_array_new(false, true, sizeof(HMAT_LB_Data));
    for (const HMAT_LB_Data &d : data) {
        g_array_append_val(lb->list, d);
    }
    return lb;
}
} // namespace

// Four nodes: 0 and 1 with CPUs (their own initiators), 2 with initiator 0,
// 3 memory only. A bandwidth matrix of the memory and a read-latency matrix
// of the first cache level (so the hierarchy-major order shows), with pairs
// left out; side caches of one level on node 0 and two on node 2.
TEST_F(AcpiTablesTest, HmatStructuresByteForByte)
{
    NumaState *ns = new NumaState{};
    ns->num_nodes = 4;
    ns->hmat_enabled = true;
    // Node 3 has no initiator. In its expected structure the valid flag is 0 and the initiator
    // field is written as 0, not as the unassigned marker.
    const uint16_t initiator[4] = {0, 1, 0, NUMA_NODE_UNASSIGNED};
    for (int n = 0; n < 4; n++) {
        ns->nodes[n].present = true;
        ns->nodes[n].has_cpu = n < 2;
        ns->nodes[n].initiator = initiator[n];
    }
    // Entries are stored as value / base: 200 MiB / 4 MiB = 50 (0x32) for the pair 0,0 and 100 / 4
    // = 25 (0x19) for the pair 1,3. With two initiators and four targets in row order these are
    // the first and the last of eight entries, and the six pairs left out become 0.
    ns->hmat_lb[HMAT_LB_MEMORY_HIERARCHY_MEMORY][HMAT_LB_DATA_TYPE_ACCESS_BANDWIDTH] =
        hmat_table(HMAT_LB_MEMORY_HIERARCHY_MEMORY, HMAT_LB_DATA_TYPE_ACCESS_BANDWIDTH, 4 * MiB,
                   {{0, 0, 200 * MiB}, {1, 3, 100 * MiB}});
    // The unit of 10 ns is written as 10000 ps, 0x2710, while the entries stay multiples of 10 ns:
    // 50 becomes 5 and 1000 becomes 100 (0x64). The pairs 0,3 and 1,0 are left out and read 0.
    ns->hmat_lb[HMAT_LB_MEMORY_HIERARCHY_FIRST_LEVEL][HMAT_LB_DATA_TYPE_READ_LATENCY] =
        hmat_table(HMAT_LB_MEMORY_HIERARCHY_FIRST_LEVEL, HMAT_LB_DATA_TYPE_READ_LATENCY, 10,
                   {{0, 0, 10}, {0, 1, 20}, {0, 2, 30}, {1, 1, 10}, {1, 2, 50}, {1, 3, 1000}});
    NumaHmatCacheOptions caches[] = {
        {0, 0x1000, 1, HMAT_CACHE_ASSOCIATIVITY_NONE, HMAT_CACHE_WRITE_POLICY_NONE, 16},
        {2, 0x2000, 1, HMAT_CACHE_ASSOCIATIVITY_DIRECT, HMAT_CACHE_WRITE_POLICY_WRITE_BACK, 8},
        {2, 0x10000, 2, HMAT_CACHE_ASSOCIATIVITY_COMPLEX, HMAT_CACHE_WRITE_POLICY_WRITE_THROUGH,
         64},
    };
    for (NumaHmatCacheOptions &c : caches) {
        // The state keeps pointers into the local array, so caches has to live until build_hmat
        // has run.
        ns->hmat_cache[c.node_id][c.level] = &c;
    }
    MachineState *ms = g_new0(MachineState, 1);
    ms->numa_state = ns;
    GArray *t = g_array_new(false, true, 1);
    build_hmat(t, nullptr, ms, "ZUVO  ", "ZUVOHMAT");

    // Values are little-endian, with the structure's length in its fifth to eighth byte. A matrix
    // takes 32 fixed bytes + 2 x 4 initiators + 4 x 4 targets + 8 x 2 entries = 72 (0x48). Cache
    // attributes pack total levels, level, associativity and policy into four bits each and the
    // line size into the upper sixteen: 22224000 is 0x00402222, level 2 of 2 with 64-byte lines.
    static const char *const want[] = {
        // reserved
        "00000000",
        // proximity domain attributes: flags, initiator, memory domain
        "0000 0000 28000000 0100 0000 00000000 00000000 00000000 0000000000000000 0000000000000000",
        "0000 0000 28000000 0100 0000 01000000 01000000 00000000 0000000000000000 0000000000000000",
        "0000 0000 28000000 0100 0000 00000000 02000000 00000000 0000000000000000 0000000000000000",
        "0000 0000 28000000 0000 0000 00000000 03000000 00000000 0000000000000000 0000000000000000",
        // memory, access bandwidth: 2 initiators, 4 targets, base 4 MiB/s
        "0100 0000 48000000 00 03 00 00 02000000 04000000 00000000 0400000000000000"
        " 00000000 01000000 00000000 01000000 02000000 03000000"
        " 3200 0000 0000 0000 0000 0000 0000 1900",
        // first level, read latency: base 10 ns in picoseconds
        "0100 0000 48000000 01 01 00 00 02000000 04000000 00000000 1027000000000000"
        " 00000000 01000000 00000000 01000000 02000000 03000000"
        " 0100 0200 0300 0000 0000 0100 0500 6400",
        // side caches: domain, size, attributes (levels, level, associativity,
        // policy, line size)
        "0200 0000 20000000 00000000 00000000 0010000000000000 11001000 0000 0000",
        "0200 0000 20000000 02000000 00000000 0020000000000000 12110800 0000 0000",
        "0200 0000 20000000 02000000 00000000 0000010000000000 22224000 0000 0000",
    };
    std::vector<uint8_t> body;
    for (const char *w : want) {
        std::vector<uint8_t> b = hex_bytes(w);
        body.insert(body.end(), b.begin(), b.end());
    }
    // The body is 4 + 4 x 40 + 2 x 72 + 3 x 32 = 404 bytes, after the 36-byte header. The
    // assertion also guards the fixed-offset reads that follow.
    ASSERT_EQ(t->len, 36 + body.size());
    EXPECT_EQ(std::string(t->data, 4), "HMAT");
    EXPECT_EQ(le32(t, 4), t->len);
    EXPECT_EQ(byte_at(t, 8), 2); // revision
    std::vector<uint8_t> got(reinterpret_cast<uint8_t *>(t->data) + 36,
                             reinterpret_cast<uint8_t *>(t->data) + t->len);
    EXPECT_EQ(got, body);

    // iasl reads the same fields back.
    std::string dsl = iasl_round_trip(t, "hmat");
    // iasl prints fields as numbers with the high digit first, so the bytes 22 22 40 00 appear as
    // 00402222. The two base units are the 10000 ps and the 4 MiB/s from above.
    for (const char *field :
         {"[HMAT]", "Entry Base Unit : 0000000000002710", "Entry Base Unit : 0000000000000004",
          "Memory Side Cache Size : 0000000000010000", "Cache Attributes (decoded below) : 00402222",
          "Entry : 0064", "Entry : 0032", "Memory Hierarchy : 1", "Data Type : 03",
          "Processor Proximity Domain Valid : 0", "Total Cache Levels : 2"}) {
        EXPECT_NE(dsl.find(field), std::string::npos) << field << "\n" << dsl;
    }
    g_array_free(t, true);
    g_free(ms);
    // The same two slots as filled above, by number: memory is hierarchy 0 with access bandwidth
    // as type 3, first level is hierarchy 1 with read latency as type 1.
    for (HMAT_LB_Info *lb : {ns->hmat_lb[0][3], ns->hmat_lb[1][1]}) {
        g_array_free(lb->list, true);
        delete lb;
    }
    delete ns;
}

// Only zero latencies given: the table's base stays all ones, which has no
// picosecond value; the matrix is written with base 0 and zero entries
// rather than a wrapped-around unit.
TEST_F(AcpiTablesTest, HmatZeroLatenciesHaveNoUnit)
{
    NumaState *ns = new NumaState{};
    ns->num_nodes = 1;
    ns->hmat_enabled = true;
    ns->nodes[0].present = true;
    ns->nodes[0].has_cpu = true;
    ns->nodes[0].initiator = 0;
    // Scaled from nanoseconds to picoseconds in 64 bits, this base would wrap to 2^64 - 1000, a
    // plausible-looking but meaningless unit.
    HMAT_LB_Info *lb = hmat_table(HMAT_LB_MEMORY_HIERARCHY_MEMORY,
                                  HMAT_LB_DATA_TYPE_WRITE_LATENCY, UINT64_MAX, {{0, 0, 0}});
    ns->hmat_lb[HMAT_LB_MEMORY_HIERARCHY_MEMORY][HMAT_LB_DATA_TYPE_WRITE_LATENCY] = lb;
    MachineState *ms = g_new0(MachineState, 1);
    ms->numa_state = ns;
    GArray *t = g_array_new(false, true, 1);
    build_hmat(t, nullptr, ms, "ZUVO  ", "ZUVOHMAT");
    // The matrix follows the 36-byte header, 4 reserved bytes and the one 40-byte proximity domain
    // structure, so it starts at 80. Within it the type is at 9, the base at 24 and, after one
    // initiator and one target of 4 bytes each, the single two-byte entry at 40.
    const unsigned lb_at = 36 + 4 + 40;
    ASSERT_EQ(t->len, lb_at + 32 + 4 + 4 + 2);
    EXPECT_EQ(byte_at(t, lb_at + 9), HMAT_LB_DATA_TYPE_WRITE_LATENCY);
    EXPECT_EQ(le32(t, lb_at + 24), 0u); // base, low half
    EXPECT_EQ(le32(t, lb_at + 28), 0u); // base, high half
    EXPECT_EQ(byte_at(t, lb_at + 40) | byte_at(t, lb_at + 41) << 8, 0);
    g_array_free(t, true);
    g_free(ms);
    g_array_free(lb->list, true);
    delete lb;
    delete ns;
}

TEST_F(AcpiTablesTest, SpcrRevisions)
{
    AcpiSpcrData f = {};
    f.interface_type = 0;
    f.base_addr = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 8, .address = 0x3f8};
    f.interrupt_type = 1;
    f.pc_interrupt = 4;
    f.interrupt = 4;
    f.baud_rate = 7;
    f.stop_bits = 1;
    // 0xffff in both ids is how the table says that the port is not a PCI device.
    f.pci_device_id = 0xffff;
    f.pci_vendor_id = 0xffff;
    f.uart_clk_freq = 1843200;
    // Five characters count the terminating zero of "COM1". The offset is measured from the start
    // of the table: 88 + 5 gives the 93 bytes expected for revision 4.
    f.namespace_string_length = 5;
    f.namespace_string_offset = 88;
    // One input for both revisions. Revision 2 ends at 80 bytes, and the fields from there on,
    // with the name string, belong to the longer layout.
    static const struct {
        uint8_t rev;
        unsigned len;
    } cases[] = {{2, 80}, {4, 93}};
    for (const auto &c : cases) {
        GArray *t = g_array_new(false, true, 1);
        build_spcr(t, nullptr, &f, c.rev, "ZUVO  ", "ZUVOSPCR", "COM1");
        ASSERT_EQ(t->len, c.len) << unsigned(c.rev);
        EXPECT_EQ(byte_at(t, 8), c.rev);
        // The generic address starts at 40, after the header, the interface type and three
        // reserved bytes. Its own first four bytes are space, widths and offset, which puts the
        // address at 44.
        EXPECT_EQ(le32(t, 44), 0x3f8u); // the address inside the generic address
        EXPECT_EQ(byte_at(t, 53), 4);   // PC-AT IRQ
        EXPECT_EQ(byte_at(t, 58), 7);   // baud rate
        if (c.rev >= 4) {
            EXPECT_EQ(le32(t, 76), 1843200u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(t->data) + 88, 4), "COM1");
            EXPECT_EQ(byte_at(t, 92), 0);
        } else {
            // In revision 2 these four bytes are reserved, so the clock frequency given in the
            // input must not show up here.
            EXPECT_EQ(le32(t, 76), 0u);
            std::string dsl = iasl_round_trip(t, "spcr");
            EXPECT_NE(dsl.find("[SPCR]"), std::string::npos) << dsl;
        }
        g_array_free(t, true);
    }
}

// Checks single structures with no table header around them, so offsets count from the start of
// the structure and iasl is not involved. One array serves the whole test.
TEST_F(AcpiTablesTest, SratAndWdatStructures)
{
    GArray *t = g_array_new(false, true, 1);
    build_srat_memory(t, 0x100000000ULL, 0x80000000ULL, 3, MEM_AFFINITY_ENABLED);
    ASSERT_EQ(t->len, 40u);
    // The first two bytes are type 1 and length 40 (0x28), read together as 0x2801. The base of 4
    // GiB splits into a low half of 0 at 8 and a high half of 1 at 12, the 2 GiB length into
    // 0x80000000 at 16 and 0 at 20. The flags are at 28.
    static const struct {
        unsigned off;
        uint32_t value;
    } mem[] = {{0, 0x2801}, {2, 3}, {8, 0}, {12, 1}, {16, 0x80000000u}, {20, 0}, {28, 1}};
    for (const auto &m : mem) {
        // Offset 0 is read as 16 bits because the proximity domain starts right behind it, at 2. A
        // 32-bit read would give 0x00032801.
        uint32_t v = m.off == 0 ? (uint32_t)(byte_at(t, 0) | byte_at(t, 1) << 8) : le32(t, m.off);
        EXPECT_EQ(v, m.value) << m.off;
    }
    // Emptying the array makes the next structure start at offset 0 again; the builders append at
    // the end.
    g_array_set_size(t, 0);
    build_srat_pci_generic_initiator(t, 127, 0, 2, PCI_DEVFN(3, 1));
    ASSERT_EQ(t->len, 32u);
    EXPECT_EQ(byte_at(t, 0), 5);
    EXPECT_EQ(byte_at(t, 1), 32);
    EXPECT_EQ(byte_at(t, 3), 1); // PCI handle
    EXPECT_EQ(le32(t, 4), 127u);
    // A PCI handle starts at 8 with a two-byte segment, then the bus at 10 and the devfn at 11.
    // PCI_DEVFN(3, 1) is 3 << 3 | 1 = 0x19.
    EXPECT_EQ(byte_at(t, 10), 2);
    EXPECT_EQ(byte_at(t, 11), PCI_DEVFN(3, 1));
    EXPECT_EQ(le32(t, 24), 1u); // enabled
    g_array_set_size(t, 0);
    build_srat_acpi_generic_port(t, 4, "ACPI0016", 9);
    ASSERT_EQ(t->len, 32u);
    EXPECT_EQ(byte_at(t, 0), 6);
    EXPECT_EQ(byte_at(t, 3), 0); // ACPI handle
    // An ACPI handle holds the eight characters of the hardware id without a terminator, followed
    // directly by the UID at 16. The comparison is therefore given a length.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(t->data) + 8, 8), "ACPI0016");
    EXPECT_EQ(le32(t, 16), 9u);
    EXPECT_EQ(le32(t, 24), 1u);
    g_array_set_size(t, 0);
    AcpiGenericAddress as = {
        .space_id = AML_AS_SYSTEM_IO, .bit_width = 32, .access_width = 3, .address = 0x468};
    build_append_wdat_ins(t, WDAT_ACTION_SET_COUNTDOWN_PERIOD, 0x2, as, 0x1234, 0x3ff);
    // The action table entry of the ACPI watchdog table: 4 bytes, the
    // 12-byte generic address, value and mask: 24 bytes.
    ASSERT_EQ(t->len, 24u);
    EXPECT_EQ(byte_at(t, 0), 6);
    EXPECT_EQ(byte_at(t, 1), 2);
    // The generic address fills bytes 4 to 15: space, bit width, bit offset, access width, then
    // eight bytes of address from 8 on. Value and mask follow at 16 and 20.
    EXPECT_EQ(byte_at(t, 4), AML_AS_SYSTEM_IO);
    EXPECT_EQ(byte_at(t, 5), 32);
    EXPECT_EQ(byte_at(t, 7), 3);
    EXPECT_EQ(le32(t, 8), 0x468u);
    EXPECT_EQ(le32(t, 16), 0x1234u);
    EXPECT_EQ(le32(t, 20), 0x3ffu);
    g_array_free(t, true);
}

// The generic-affinity objects through "object-add": a bad node or path is
// refused with the message and the process runs on; a good one is written.
TEST_F(AcpiTablesTest, GenericAffinityObjects)
{
    if (!chipset) {
        chipset = piix_chipset_create("tables", {PCI_DEVFN(1, 0), false, true, 0xb100}, &error_abort);
    }
    NumaState *ns = new NumaState{};
    ns->num_nodes = MAX_NODES;
    // The objects are created through the global command path, which is handed no machine, so the
    // test puts its own NumaState behind current_machine. The old pointer goes back before ms is
    // freed.
    MachineState *saved = current_machine;
    MachineState *ms = g_new0(MachineState, 1);
    ms->numa_state = ns;
    current_machine = ms;

    char *pm_path =
        object_get_canonical_path(object_resolve_path_component(OBJECT(chipset->piix), "pm"));
    char *rtc_path = object_get_canonical_path(OBJECT(&chipset->piix->rtc));
    // The paths come back as allocated C strings. They are copied here so that they can be freed
    // at once and joined into the option strings below.
    std::string pm = pm_path, rtc = rtc_path;
    g_free(pm_path);
    g_free(rtc_path);
    static const char *gi = "acpi-generic-initiator: ";
    // Node 127 passes and 128 does not, with num_nodes at its maximum. A missing path and the RTC,
    // a device that is not on the PCI bus, get the same message. The last case is wrong twice, in
    // its node and in its bus, and must report the node, which fixes the order of the checks.
    const struct {
        std::string opts;
        std::string error; // empty: accepted
    } cases[] = {
        {"acpi-generic-initiator,id=gi0,pci-dev=" + pm + ",node=127", ""},
        {"acpi-generic-initiator,id=gi1,pci-dev=" + pm + ",node=128",
         std::string(gi) + "Invalid NUMA node specified"},
        {"acpi-generic-initiator,id=gi2,pci-dev=/machine/no-such-device,node=3",
         std::string(gi) + "Specified device must be a PCI device."},
        {"acpi-generic-initiator,id=gi3,pci-dev=" + rtc + ",node=3",
         std::string(gi) + "Specified device must be a PCI device."},
        {"acpi-generic-port,id=gp0,pci-bus=" + pm + ",node=3",
         "acpi-generic-port: device must be a CXL host bridge."},
        {"acpi-generic-port,id=gp1,pci-bus=" + pm + ",node=200",
         "acpi-generic-port: Invalid NUMA node specified"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        // Success and error must agree: an accepted object returns true and leaves err null, a
        // refused one returns false with exactly the expected text.
        bool ok = user_creatable_add_from_str(c.opts.c_str(), &err);
        EXPECT_EQ(ok, c.error.empty()) << c.opts;
        EXPECT_EQ(err ? std::string(error_get_pretty(err)) : std::string(), c.error) << c.opts;
        error_free(err);
    }
    EXPECT_TRUE(ns->nodes[127].has_gi);

    // Fewer nodes than the object names: refused at creation as well.
    ns->num_nodes = 4;
    // Node 5 is within the range that any machine may have, so this refusal comes from the
    // machine's own count of 4 and has a message different from the one for node 128.
    Error *err = nullptr;
    std::string opts = "acpi-generic-initiator,id=gi4,pci-dev=" + pm + ",node=5";
    EXPECT_FALSE(user_creatable_add_from_str(opts.c_str(), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "acpi-generic-initiator: Specified node 5 is invalid.");
    error_free(err);

    // Only the accepted object reaches the SRAT.
    ns->num_nodes = MAX_NODES;
    GArray *t = g_array_new(false, true, 1);
    build_srat_generic_affinity_structures(t);
    // One 32-byte structure, that of gi0: the refused objects must leave nothing behind to be
    // written. Its devfn is slot 1, function 3, the power-management function whose path was used.
    ASSERT_EQ(t->len, 32u);
    EXPECT_EQ(byte_at(t, 0), 5);
    EXPECT_EQ(le32(t, 4), 127u);
    EXPECT_EQ(byte_at(t, 11), PCI_DEVFN(1, 3));
    g_array_free(t, true);

    // The object would otherwise outlive the NumaState it was created against and keep the id gi0
    // taken for the rest of the process.
    EXPECT_TRUE(user_creatable_del("gi0", &error_abort));
    current_machine = saved;
    g_free(ms);
    delete ns;
}

// ---- CPU hot-plug block and AML ------------------------------------------------------------

#include "hw/acpi/cpu.h"
#include "monitor/event-seam.h"
#include "zapi/zapi-events.h"

namespace
{
// Ports of the block at 0xaf00, at offsets 0, 4, 5 and 8. With the four bytes of CDAT they span 12
// bytes, the 0x0C of the PRST region in the AML test. CSEL selects a CPU when written, but when
// read it gives the upper half of the command's result.
enum : uint16_t { CSEL = 0xaf00, FLAGS = 0xaf04, CCMD = 0xaf05, CDAT = 0xaf08 };

// The watcher is a plain function with no user pointer, so its findings go into these globals. A
// test has to zero the count before it relies on it.
int ost_events;
ZAPIEvent last_event;
void count_event(ZAPIEvent event, ZDict *)
{
    ost_events++;
    last_event = event;
}

// The CPUs sit in an array at the end of the struct, so one allocation holds the header and four
// entries, and a single g_free releases them. The ids are chosen for their width: the third has a
// non-zero upper half, 1 over 2, and the last two lie above the 8-bit APIC range.
CPUArchIdList *four_cpus()
{
    CPUArchIdList *l =
        static_cast<CPUArchIdList *>(g_malloc0(sizeof(CPUArchIdList) + 4 * sizeof(CPUArchId)));
    l->len = 4;
    static const uint64_t ids[] = {0, 1, 0x100000002ULL, 300};
    for (int i = 0; i < 4; i++) {
        new (&l->cpus[i]) CPUArchId{};
        l->cpus[i].arch_id = ids[i];
    }
    l->cpus[2].props.has_node_id = true;
    l->cpus[2].props.node_id = 1;
    return l;
}

// An 8-byte local APIC entry per CPU.
void madt_entry(int uid, const CPUArchIdList *ids, GArray *entry, bool)
{
    // Type 0, length 8, processor uid, APIC id and four bytes of flags with the enabled bit set: 1
    // + 1 + 1 + 1 + 4 bytes. The id field has one byte, so 300 is cut to 44.
    build_append_int_noprefix(entry, 0, 1);
    build_append_int_noprefix(entry, 8, 1);
    build_append_int_noprefix(entry, uid, 1);
    build_append_int_noprefix(entry, ids->cpus[uid].arch_id & 0xff, 1);
    build_append_int_noprefix(entry, 1, 4);
}
} // namespace

// Maps the CPU hot-plug block into an I/O space of its own and drives it as a guest would, with
// port reads and writes through out and in. The tests reach into st directly to raise events, as
// there are no CPU objects that could do so.
class CpuHotplugTest : public AcpiTablesTest
{
  protected:
    void SetUp() override
    {
        AcpiTablesTest::SetUp();
        io = container("cpuhp-io", 0x10000);
        // Address spaces stay registered for the rest of the process.
        as = new AddressSpace{};
        address_space_init(as, io, "cpuhp-io");
        list = four_cpus();
        st = new CPUHotplugState{};
        cpu_hotplug_hw_init_list(io, nullptr, st, 0xaf00, list);
    }
    void out(uint16_t port, uint32_t v, unsigned len)
    {
        // Sends the first len bytes of v, the low ones on a little-endian host. A failed ASSERT
        // leaves this helper but not the test that called it.
        ASSERT_EQ(address_space_write(as, port, MEMTXATTRS_UNSPECIFIED, &v, len), MEMTX_OK);
    }
    uint32_t in(uint16_t port, unsigned len)
    {
        // Zeroed first, because a one-byte read fills just the lowest byte of v.
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(as, port, MEMTXATTRS_UNSPECIFIED, &v, len), MEMTX_OK);
        return v;
    }
    void TearDown() override
    {
        g_free(list);
        AcpiTablesTest::TearDown();
    }
    MemoryRegion *io = nullptr;
    AddressSpace *as = nullptr;
    CPUArchIdList *list = nullptr;
    CPUHotplugState *st = nullptr;
};

TEST_F(CpuHotplugTest, Registers)
{
    ASSERT_EQ(st->dev_count, 4u);
    // The architecture id of the selected CPU, low half in CDAT, high in CSEL.
    out(CSEL, 2, 4);
    // Command 3 asks for the architecture id. CPU 2 has 0x100000002, so the low half reads 2 and
    // the high half 1. The command port itself reads back as 0.
    out(CCMD, 3, 1);
    EXPECT_EQ(in(CDAT, 4), 2u);
    EXPECT_EQ(in(CSEL, 4), 1u);
    EXPECT_EQ(in(CCMD, 1), 0u);
    // No CPU objects: nothing is present.
    EXPECT_EQ(in(FLAGS, 1), 0u);

    // Command 0 moves the selector to the next CPU with an event, wrapping.
    st->devs[1].is_inserting = true;
    st->devs[3].is_removing = true;
    // The search starts at the selected CPU itself: 3 and 1 have an event of their own and stay,
    // while 2 moves on to 3 and 0 to 1. After command 0, CDAT returns the selector.
    static const struct {
        uint32_t from, to;
    } next[] = {{2, 3}, {3, 3}, {0, 1}, {1, 1}};
    for (const auto &n : next) {
        out(CSEL, n.from, 4);
        out(CCMD, 0, 1);
        EXPECT_EQ(in(CDAT, 4), n.to) << n.from;
    }
    out(CSEL, 3, 4);
    // Reading the flags gives bit 1 for a pending insertion and bit 2 for a pending removal. Bit
    // 0, presence, stays clear because no CPU object exists.
    EXPECT_EQ(in(FLAGS, 1), 0x04u);
    out(CSEL, 1, 4);
    EXPECT_EQ(in(FLAGS, 1), 0x02u);
    // Bits 1 and 2 together clear only the insertion event.
    st->devs[1].is_removing = true;
    out(FLAGS, 0x06, 1);
    EXPECT_FALSE(st->devs[1].is_inserting);
    EXPECT_TRUE(st->devs[1].is_removing);
    // Writing a 1 to an event bit acknowledges it, so the removal left over from the combined
    // write takes a second write.
    out(FLAGS, 0x04, 1);
    EXPECT_FALSE(st->devs[1].is_removing);
    // No event anywhere but on 3: from 3 the search stays.
    out(CSEL, 0, 4);
    // Both events of CPU 1 are cleared by now, so the search from 0 passes it and ends at 3.
    out(CCMD, 0, 1);
    EXPECT_EQ(in(CDAT, 4), 3u);
    st->devs[3].is_removing = false;
    out(CSEL, 2, 4);
    // With no event left the search finds nothing and must leave the selector at 2.
    out(CCMD, 0, 1);
    EXPECT_EQ(in(CDAT, 4), 2u);

    // Ejecting or firmware-removing an absent CPU does nothing.
    out(CSEL, 2, 4);
    out(FLAGS, 0x10, 1);
    EXPECT_FALSE(st->devs[2].fw_remove);
    out(FLAGS, 0x08, 1);

    // Past the last CPU: every read is 0 and only the selector is written.
    out(CCMD, 3, 1);
    // With four CPUs the valid selectors are 0 to 3, so 4 is the first one outside. Command 3 was
    // set while CPU 2 was selected, and for a valid CPU both data ports could return parts of an
    // id.
    out(CSEL, 4, 4);
    EXPECT_EQ(in(CDAT, 4), 0u);
    EXPECT_EQ(in(CSEL, 4), 0u);
    EXPECT_EQ(in(FLAGS, 1), 0u);
    // The command write is dropped while the selector is out of range, so the stored command is
    // still 3.
    out(CCMD, 1, 1);
    EXPECT_EQ(st->command, 3);
    // A valid CPU is selected again first, so that it is the value 0x42 that gets the next command
    // ignored and not the selector.
    out(CSEL, 1, 4);
    out(CCMD, 0x42, 1); // commands above 3 are ignored
    EXPECT_EQ(st->command, 3);
}

TEST_F(CpuHotplugTest, OstReportsOneEventAfterTheStatus)
{
    // The watcher is global to the process and has to be taken out again before the test ends, or
    // later events would still be counted.
    zapi_event_set_watcher(count_event);
    ost_events = 0;
    out(CSEL, 2, 4);
    out(CCMD, 1, 1);
    // Under command 1 the data port stores the OST event code and reports nothing. Under command 2
    // it stores the status and sends the event, so a guest has to write the code first and the
    // status last.
    out(CDAT, 0x103, 4);
    EXPECT_EQ(ost_events, 0);
    out(CCMD, 2, 1);
    out(CDAT, 0x80, 4);
    EXPECT_EQ(ost_events, 1);
    EXPECT_EQ(last_event, ZAPI_EVENT_ACPI_DEVICE_OST);
    zapi_event_set_watcher(nullptr);

    // The list is built by appending through a pointer to the last link. tail starts at head, so
    // after the call head leads to one entry per CPU in slot order. CPU 2 alone has values; the
    // others report zero for both.
    ACPIOSTInfoList *head = nullptr, **tail = &head;
    acpi_cpu_ospm_status(st, &tail);
    int n = 0;
    for (ACPIOSTInfoList *e = head; e; e = e->next, n++) {
        EXPECT_EQ(std::string(e->value->slot), std::to_string(n));
        EXPECT_EQ(e->value->slot_type, ACPI_SLOT_TYPE_CPU);
        EXPECT_EQ(e->value->source, n == 2 ? 0x103 : 0);
        EXPECT_EQ(e->value->status, n == 2 ? 0x80 : 0);
        EXPECT_EQ(e->value->device, nullptr);
    }
    EXPECT_EQ(n, 4);
    zapi_free_ACPIOSTInfoList(head);
}

TEST_F(CpuHotplugTest, AmlRoundTrips)
{
    Aml *root = init_aml_allocator();
    Aml *sb = aml_scope("\\_SB");
    Aml *pci0 = aml_device("PCI0");
    // PCI0 has to be declared in the table, as the hot-plug resources are placed inside it under
    // the name \_SB.PCI0.PRES.
    aml_append(pci0, aml_name_decl("_HID", aml_eisaid("PNP0A03")));
    aml_append(sb, pci0);
    aml_append(root, sb);
    // Asks for Processor objects where the APIC id fits. Ids 0 and 1 get them, while 0x100000002
    // and 300 become ACPI0007 devices.
    CPUHotplugFeatures opts = {.acpi_1_compatible = true};
    build_cpus_aml_list(root, list, opts, madt_entry, 0xaf00, "\\_SB.PCI0", "\\_GPE._E02",
                        AML_SYSTEM_IO);
    GArray *table = g_array_new(false, true, 1);
    AcpiTable desc = {.sig = "DSDT", .rev = 1, .oem_id = "BOCHS ", .oem_table_id = "BXPCDSDT"};
    acpi_table_begin(&desc, table);
    g_array_append_vals(table, root->buf->data, root->buf->len);
    acpi_table_end(nullptr, &desc);
    free_aml_allocator();
    // Processor objects are what ACPI 1.0 operating systems understand.
    std::string dsl = iasl_round_trip(table, "cpus", {"3168"});
    g_array_free(table, true);
    for (const char *want : {
             "Device (\\_SB.PCI0.PRES)",
             "\"CPU Hotplug resources\"",
             "Mutex (CPLK, 0x00)",
             "OperationRegion (PRST, SystemIO, 0xAF00, 0x0C)",
             "Field (PRST, ByteAcc, NoLock, WriteAsZeros)",
             "CPEN,   1",
             "CCMD,   8",
             "Field (PRST, DWordAcc, NoLock, Preserve)",
             "Device (\\_SB.CPUS)",
             "\"ACPI0010\"",
             "Method (CTFY, 2, NotSerialized)",
             "Method (CSTA, 1, Serialized)",
             "Method (CEJ0, 1, Serialized)",
             "Method (CSCN, 0, Serialized)",
             "Name (CNEW, Package (0xFF)",
             "Method (COST, 4, Serialized)",
             "Processor (C000, 0x00, 0x00000000, 0x00)",
             "Processor (C001, 0x01, 0x00000000, 0x00)",
             "Device (C002)", // APIC ids from 255 up: no Processor object
             "Device (C003)",
             "\"ACPI0007\"",
             "Name (_PXM, One)",
             "Method (\\_GPE._E02, 0, NotSerialized)",
             "\\_SB.CPUS.CSCN ()",
         }) {
        EXPECT_NE(dsl.find(want), std::string::npos) << want << "\n" << dsl;
    }
    // The first CPU alone has no _EJ0.
    size_t c000 = dsl.find("Processor (C000"), c001 = dsl.find("Processor (C001");
    ASSERT_NE(c001, std::string::npos);
    // The text between two declarations is the body of the first, which relies on the CPUs being
    // printed in index order. The same cut from C001 to C002 must contain _EJ0, which shows that
    // the search itself would find it.
    EXPECT_EQ(dsl.substr(c000, c001 - c000).find("_EJ0"), std::string::npos);
    size_t c002 = dsl.find("Device (C002)");
    EXPECT_NE(dsl.substr(c001, c002 - c001).find("_EJ0"), std::string::npos);
}

// ---- PPTT -----------------------------------------------------------------------------------

namespace
{
#define TYPE_TEST_PPTT_MACHINE "test-pptt" TYPE_MACHINE_SUFFIX

// The class hook below returns this list for whatever machine it is asked about. It is replaced by
// the next pptt_machine call, so a table has to be built before another machine is made.
CPUArchIdList *pptt_cpus;

const CPUArchIdList *pptt_possible_cpus(MachineState *)
{
    return pptt_cpus;
}

void pptt_machine_class_init(ObjectClass *oc, const void *)
{
    MACHINE_CLASS(oc)->possible_cpu_arch_ids = pptt_possible_cpus;
}

// A machine with CPUs (socket, core) as given, THREADS per core.
MachineState *pptt_machine(std::initializer_list<std::pair<int, int>> cpus, unsigned threads)
{
    // Static because the type is registered once and the registration outlives this call, while
    // the function itself runs several times.
    static const TypeInfo info = {.name = TYPE_TEST_PPTT_MACHINE,
                                  .parent = TYPE_MACHINE,
                                  .class_init = pptt_machine_class_init};
    zom_test_register_static_once(&info);
    // Drops the list of the previous machine; on the first call the pointer is null, which g_free
    // accepts.
    g_free(pptt_cpus);
    pptt_cpus = static_cast<CPUArchIdList *>(
        g_malloc0(sizeof(CPUArchIdList) + cpus.size() * sizeof(CPUArchId)));
    int n = 0;
    for (auto [socket, core] : cpus) {
        new (&pptt_cpus->cpus[n]) CPUArchId{};
        pptt_cpus->cpus[n].props.socket_id = socket;
        pptt_cpus->cpus[n].props.core_id = core;
        n++;
    }
    pptt_cpus->len = n;
    MachineState *ms = MACHINE(object_new(TYPE_TEST_PPTT_MACHINE));
    ms->smp.threads = threads;
    // Starts with no cache bound to a topology level. A test that wants cache nodes sets the level
    // itself after this returns. The caller releases the machine with object_unref.
    for (int c = 0; c < CACHE_LEVEL_AND_TYPE__MAX; c++) {
        ms->smp_cache.props[c].topology = CPU_TOPOLOGY_LEVEL_DEFAULT;
    }
    return ms;
}
} // namespace

TEST_F(AcpiTablesTest, PpttTopologies)
{
    // One socket, two single-thread cores, no caches: 36 + 4 x 20 bytes.
    MachineState *ms = pptt_machine({{0, 0}, {0, 1}}, 1);
    GArray *t = g_array_new(false, true, 1);
    build_pptt(t, nullptr, ms, "ZUVO  ", "ZUVOPPTT", 0, nullptr);
    ASSERT_EQ(t->len, 116u);
    EXPECT_EQ(byte_at(t, 8), 2); // revision
    // Nodes of 20 bytes in the order root, socket, core, core. Parents are byte offsets from the
    // start of the table, so both cores name the socket at 56 and the root has 0. Flag bits from 0
    // up are package, id valid, thread, leaf and identical: 0x11 is a package with identical
    // children, 0x0A a leaf with a valid id.
    static const struct {
        unsigned off;
        uint32_t flags, parent, id;
    } nodes[] = {{36, 0x11, 0, 0}, {56, 0x11, 36, 0}, {76, 0x0A, 56, 0}, {96, 0x0A, 56, 1}};
    for (const auto &n : nodes) {
        EXPECT_EQ(byte_at(t, n.off), 0) << n.off;
        EXPECT_EQ(byte_at(t, n.off + 1), 20) << n.off;
        EXPECT_EQ(le32(t, n.off + 4), n.flags) << n.off;
        EXPECT_EQ(le32(t, n.off + 8), n.parent) << n.off;
        EXPECT_EQ(le32(t, n.off + 12), n.id) << n.off;
    }
    std::string dsl = iasl_round_trip(t, "pptt");
    EXPECT_NE(dsl.find("[PPTT]"), std::string::npos) << dsl;
    object_unref(OBJECT(ms));

    // Two threads per core: core nodes, then thread leaves below them.
    ms = pptt_machine({{0, 0}, {0, 0}, {1, 0}}, 2);
    // Three CPUs on two sockets: the first two share a core and the third is alone in socket 1.
    // That makes one root, two sockets, two cores and three threads, the eight nodes counted
    // below.
    g_array_set_size(t, 0);
    build_pptt(t, nullptr, ms, "ZUVO  ", "ZUVOPPTT", 0, nullptr);
    ASSERT_EQ(t->len, 36u + 8 * 20);
    // A core is no longer a leaf and carries just the identical flag, 0x10; a thread has leaf,
    // thread and id valid, 0x0E. The thread ids run on across sockets, so the one in socket 1 has
    // id 2, while the core above it is numbered 0 within its socket.
    static const struct {
        unsigned off;
        uint32_t flags, parent, id;
    } threads[] = {{56, 0x11, 36, 0},  {76, 0x10, 56, 0},   {96, 0x0E, 76, 0},  {116, 0x0E, 76, 1},
                   {136, 0x11, 36, 1}, {156, 0x10, 136, 0}, {176, 0x0E, 156, 2}};
    for (const auto &n : threads) {
        EXPECT_EQ(le32(t, n.off + 4), n.flags) << n.off;
        EXPECT_EQ(le32(t, n.off + 8), n.parent) << n.off;
        EXPECT_EQ(le32(t, n.off + 12), n.id) << n.off;
    }
    iasl_round_trip(t, "pptt2");

    // Caches bound to the core: L2 unified, then L1 data and instruction,
    // the core's leaf naming the two L1 nodes.
    object_unref(OBJECT(ms));
    ms = pptt_machine({{0, 0}}, 1);
    ms->smp_cache.props[CACHE_LEVEL_AND_TYPE_L1D].topology = CPU_TOPOLOGY_LEVEL_CORE;
    ms->smp_cache.props[CACHE_LEVEL_AND_TYPE_L1I].topology = CPU_TOPOLOGY_LEVEL_CORE;
    ms->smp_cache.props[CACHE_LEVEL_AND_TYPE_L2].topology = CPU_TOPOLOGY_LEVEL_CORE;
    // Given with the L1 caches first, yet the L2 node comes first in the table, since each L1 node
    // has to name the offset of its next level. The sizes agree with sets x ways x line: 64 x 8 x
    // 64 = 32768 and 512 x 16 x 64 = 524288.
    CPUCoreCaches caches[] = {
        {.type = DATA_CACHE,
         .sets = 64,
         .size = 32768,
         .level = 1,
         .linesize = 64,
         .associativity = 8},
        {.type = INSTRUCTION_CACHE,
         .sets = 64,
         .size = 32768,
         .level = 1,
         .linesize = 64,
         .associativity = 8},
        {.type = UNIFIED_CACHE,
         .sets = 512,
         .size = 524288,
         .level = 2,
         .linesize = 64,
         .associativity = 16},
    };
    g_array_set_size(t, 0);
    build_pptt(t, nullptr, ms, "ZUVO  ", "ZUVOPPTT", 3, caches);
    // root 20, socket 20, L2 at 76, L1D at 100, L1I at 124, leaf 148 (28 bytes).
    ASSERT_EQ(t->len, 36u + 20 + 20 + 3 * 24 + 28);
    EXPECT_EQ(byte_at(t, 76), 1);
    // The attributes are the byte at 21 of a cache node. Bits 2 and 3 hold the type: 0x0f is
    // unified, 0x03 data and 0x07 instruction, with the two allocation bits set in each.
    EXPECT_EQ(byte_at(t, 76 + 21), 0x0f); // unified
    EXPECT_EQ(le32(t, 100 + 8), 76u);     // L1D's next level: the L2
    EXPECT_EQ(byte_at(t, 100 + 21), 0x03);
    EXPECT_EQ(le32(t, 124 + 8), 76u);
    EXPECT_EQ(byte_at(t, 124 + 21), 0x07);
    // A leaf grows by four bytes per private resource, 20 + 2 x 4 = 28. The L2 is not listed, as
    // it is reached through the next-level link of the L1 nodes.
    EXPECT_EQ(le32(t, 148 + 16), 2u);   // two private resources
    EXPECT_EQ(le32(t, 148 + 20), 124u); // instruction first
    EXPECT_EQ(le32(t, 148 + 24), 100u);
    iasl_round_trip(t, "pptt3");
    g_array_free(t, true);
    object_unref(OBJECT(ms));
}

#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"

// The block's trace points log in the documented shapes.
TEST_F(CpuHotplugTest, TraceLines)
{
    // Runs in the child process of EXPECT_EXIT, so the enabled trace points, the log mask and the
    // raised event do not reach later tests. It must end in exit(0), the status the parent waits
    // for.
    auto child = [&] {
        // The trace points have to be registered before a pattern can match and enable them.
        module_call_init(MODULE_INIT_TRACE);
        trace_enable_events("cpuhp_acpi_*");
        zuvo_set_log(LOG_TRACE, &error_abort);
        st->devs[1].is_inserting = true;
        out(CSEL, 1, 4);
        out(CCMD, 0, 1);
        in(FLAGS, 1);
        out(FLAGS, 2, 1);
        // Index 9 is beyond the four CPUs, so the flags read that follows logs the invalid
        // selection.
        out(CSEL, 9, 4);
        in(FLAGS, 1);
        exit(0);
    };
    // The pattern is matched against the child's stderr. The (.|\n)* parts let other lines stand
    // in between but keep the order of the named ones, and the brackets are escaped because they
    // belong to the message.
    EXPECT_EXIT(child(), testing::ExitedWithCode(0),
                "cpuhp_acpi_write_idx set active cpu idx: 0x1\n"
                "(.|\n)*cpuhp_acpi_write_cmd idx\\[0x1\\] cmd: 0x0\n"
                "(.|\n)*cpuhp_acpi_cpu_has_events idx\\[0x1\\] inserting: 1, removing: 0\n"
                "(.|\n)*cpuhp_acpi_read_flags idx\\[0x1\\] flags: 0x2\n"
                "(.|\n)*cpuhp_acpi_clear_inserting_evt idx\\[0x1\\]\n"
                "(.|\n)*cpuhp_acpi_invalid_idx_selected 0x9");
}
