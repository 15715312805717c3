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

#include <string>

namespace
{
// Disassembles BLOB (saved as NAME.dat) with iasl, recompiles the text and
// returns it; the compile must be clean but for the warnings IGNORED lists.
std::string iasl_round_trip(const GArray *blob, const std::string &name,
                            std::vector<std::string> ignored = {})
{
    peer_write_file(name + ".dat", blob->data, blob->len);
    PeerResult dis = peer_run({"iasl", "-dl", name + ".dat"});
    EXPECT_TRUE(dis.ran) << dis.out;
    EXPECT_EQ(dis.status, 0) << dis.out;
    std::vector<uint8_t> text = peer_read_file(name + ".dsl");
    std::string dsl(text.begin(), text.end());
    std::vector<std::string> args = {"iasl"};
    for (const std::string &w : ignored) {
        args.insert(args.end(), {"-vw", w});
    }
    args.insert(args.end(), {"-p", name + "-again", name + ".dsl"});
    PeerResult comp = peer_run(args);
    EXPECT_EQ(comp.status, 0) << comp.out << dsl;
    EXPECT_NE(comp.out.find(" 0 Errors, 0 Warnings"), std::string::npos) << comp.out << dsl;
    return dsl;
}

void record_nothing(void *, int, int) {}

uint32_t le32(const GArray *a, unsigned off)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(a->data) + off;
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

uint8_t byte_at(const GArray *a, unsigned off)
{
    return reinterpret_cast<const uint8_t *>(a->data)[off];
}

PiixChipset *chipset;
} // namespace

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
        chipset = piix_chipset_create(
            "tables", {PCI_DEVFN(1, 0), false, true, 0xb100, record_nothing}, &error_abort);
    }
    DeviceState *pm = DEVICE(object_resolve_path_component(OBJECT(chipset->piix), "pm"));
    device_cold_reset(pm);
    ASSERT_EQ(acpi_pcihp_get_bsel(chipset->bus), 0);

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
    build_acpi_pci_hotplug(root, AML_SYSTEM_IO, ACPI_PCIHP_ADDR_PIIX4);
    Aml *gpe = aml_scope("_GPE");
    Aml *e01 = aml_method("_E01", 0, AML_NOTSERIALIZED);
    aml_append(e01, aml_acquire(aml_name("\\_SB.PCI0.BLCK"), 0xFFFF));
    aml_append(e01, aml_call0("\\_SB.PCI0.PCNT"));
    aml_append(e01, aml_release(aml_name("\\_SB.PCI0.BLCK")));
    aml_append(gpe, e01);
    aml_append(root, gpe);

    GArray *table = g_array_new(false, true, 1);
    AcpiTable desc = {.sig = "DSDT", .rev = 2, .oem_id = "BOCHS ", .oem_table_id = "BXPCDSDT"};
    acpi_table_begin(&desc, table);
    g_array_append_vals(table, root->buf->data, root->buf->len);
    acpi_table_end(nullptr, &desc);
    free_aml_allocator();
    // The device-label methods return nothing for functions they do not
    // know, as the firmware interface allows; iasl remarks on that only.
    std::string dsl = iasl_round_trip(table, "dsdt", {"3115", "3122"});
    g_array_free(table, true);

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
    EXPECT_EQ(dsl.find("Name (_SUN, One)"), std::string::npos) << dsl;
}

TEST_F(AcpiTablesTest, McfgSizesAndEndBus)
{
    static const struct {
        uint32_t size;
        uint8_t end_bus;
    } cases[] = {{0x10000000, 255}, {0x100000, 0}, {0x4000000, 63}};
    for (const auto &c : cases) {
        GArray *t = g_array_new(false, true, 1);
        AcpiMcfgInfo info = {.base = 0xb0000000, .size = c.size};
        build_mcfg(t, nullptr, &info, "ZUVO  ", "ZUVOMCFG");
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
    NumaState *ns = new NumaState{};
    ns->num_nodes = 2;
    const uint8_t d[2][2] = {{10, 21}, {21, 10}};
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 2; j++) {
            ns->nodes[i].distance[j] = d[i][j];
        }
    }
    MachineState *ms = g_new0(MachineState, 1);
    ms->numa_state = ns;
    GArray *t = g_array_new(false, true, 1);
    build_slit(t, nullptr, ms, "ZUVO  ", "ZUVOSLIT");
    ASSERT_EQ(t->len, 48u);
    EXPECT_EQ(le32(t, 36), 2u);
    EXPECT_EQ(le32(t, 40), 0u);
    EXPECT_EQ(le32(t, 44), 0x0a15150au);
    std::string dsl = iasl_round_trip(t, "slit");
    EXPECT_NE(dsl.find("Localities : 0000000000000002"), std::string::npos) << dsl;
    g_array_free(t, true);
    g_free(ms);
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
    f.pci_device_id = 0xffff;
    f.pci_vendor_id = 0xffff;
    f.uart_clk_freq = 1843200;
    f.namespace_string_length = 5;
    f.namespace_string_offset = 88;
    static const struct {
        uint8_t rev;
        unsigned len;
    } cases[] = {{2, 80}, {4, 93}};
    for (const auto &c : cases) {
        GArray *t = g_array_new(false, true, 1);
        build_spcr(t, nullptr, &f, c.rev, "ZUVO  ", "ZUVOSPCR", "COM1");
        ASSERT_EQ(t->len, c.len) << unsigned(c.rev);
        EXPECT_EQ(byte_at(t, 8), c.rev);
        EXPECT_EQ(le32(t, 44), 0x3f8u); // the address inside the generic address
        EXPECT_EQ(byte_at(t, 53), 4);   // PC-AT IRQ
        EXPECT_EQ(byte_at(t, 58), 7);   // baud rate
        if (c.rev >= 4) {
            EXPECT_EQ(le32(t, 76), 1843200u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(t->data) + 88, 4), "COM1");
            EXPECT_EQ(byte_at(t, 92), 0);
        } else {
            EXPECT_EQ(le32(t, 76), 0u);
            std::string dsl = iasl_round_trip(t, "spcr");
            EXPECT_NE(dsl.find("[SPCR]"), std::string::npos) << dsl;
        }
        g_array_free(t, true);
    }
}

TEST_F(AcpiTablesTest, SratAndWdatStructures)
{
    GArray *t = g_array_new(false, true, 1);
    build_srat_memory(t, 0x100000000ULL, 0x80000000ULL, 3, MEM_AFFINITY_ENABLED);
    ASSERT_EQ(t->len, 40u);
    static const struct {
        unsigned off;
        uint32_t value;
    } mem[] = {{0, 0x2801}, {2, 3}, {8, 0}, {12, 1}, {16, 0x80000000u}, {20, 0}, {28, 1}};
    for (const auto &m : mem) {
        uint32_t v = m.off == 0 ? (uint32_t)(byte_at(t, 0) | byte_at(t, 1) << 8) : le32(t, m.off);
        EXPECT_EQ(v, m.value) << m.off;
    }
    g_array_set_size(t, 0);
    build_srat_pci_generic_initiator(t, 127, 0, 2, PCI_DEVFN(3, 1));
    ASSERT_EQ(t->len, 32u);
    EXPECT_EQ(byte_at(t, 0), 5);
    EXPECT_EQ(byte_at(t, 1), 32);
    EXPECT_EQ(byte_at(t, 3), 1); // PCI handle
    EXPECT_EQ(le32(t, 4), 127u);
    EXPECT_EQ(byte_at(t, 10), 2);
    EXPECT_EQ(byte_at(t, 11), PCI_DEVFN(3, 1));
    EXPECT_EQ(le32(t, 24), 1u); // enabled
    g_array_set_size(t, 0);
    build_srat_acpi_generic_port(t, 4, "ACPI0016", 9);
    ASSERT_EQ(t->len, 32u);
    EXPECT_EQ(byte_at(t, 0), 6);
    EXPECT_EQ(byte_at(t, 3), 0); // ACPI handle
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
        chipset = piix_chipset_create(
            "tables", {PCI_DEVFN(1, 0), false, true, 0xb100, record_nothing}, &error_abort);
    }
    NumaState *ns = new NumaState{};
    ns->num_nodes = MAX_NODES;
    MachineState *saved = current_machine;
    MachineState *ms = g_new0(MachineState, 1);
    ms->numa_state = ns;
    current_machine = ms;

    char *pm_path =
        object_get_canonical_path(object_resolve_path_component(OBJECT(chipset->piix), "pm"));
    char *rtc_path = object_get_canonical_path(OBJECT(&chipset->piix->rtc));
    std::string pm = pm_path, rtc = rtc_path;
    g_free(pm_path);
    g_free(rtc_path);
    static const char *gi = "acpi-generic-initiator: ";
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
        bool ok = user_creatable_add_from_str(c.opts.c_str(), &err);
        EXPECT_EQ(ok, c.error.empty()) << c.opts;
        EXPECT_EQ(err ? std::string(error_get_pretty(err)) : std::string(), c.error) << c.opts;
        error_free(err);
    }
    EXPECT_TRUE(ns->nodes[127].has_gi);

    // Fewer nodes than the object names: refused at creation as well.
    ns->num_nodes = 4;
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
    ASSERT_EQ(t->len, 32u);
    EXPECT_EQ(byte_at(t, 0), 5);
    EXPECT_EQ(le32(t, 4), 127u);
    EXPECT_EQ(byte_at(t, 11), PCI_DEVFN(1, 3));
    g_array_free(t, true);

    EXPECT_TRUE(user_creatable_del("gi0", &error_abort));
    current_machine = saved;
    g_free(ms);
    delete ns;
}
