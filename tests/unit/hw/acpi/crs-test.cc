// The PCI-dependent AML: a host bridge's _CRS from the BARs of its functions
// and the windows of its bridges (merging, the 32/64-bit split, the bus
// range), and the device-AML walk over a bus; the result goes through the
// host's ACPI disassembler and compiler.
#include "hw/pci/pci-fixture.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/peer-run.h"
#include "dsdt-table.h"
#include "hw/pci/pci_bridge.h"
#include "zom/zom-test-util.h"

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// One address-space descriptor as the firmware's interpreter reads it.
struct Desc {
    uint8_t tag;
    uint8_t type;   // 0 memory, 1 I/O, 2 bus numbers
    uint8_t gflags; // min/max fixed, decode
    uint8_t tflags;
    uint64_t min, max, trans, len;
    bool operator==(const Desc &) const = default;
};

uint64_t le_value(const uint8_t *p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) {
        v |= (uint64_t)p[i] << (8 * i);
    }
    return v;
}

// The descriptors of a resource template's body (no end tag yet).
std::vector<Desc> parse(const GArray *buf)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(buf->data);
    std::vector<Desc> v;
    for (size_t at = 0; at < buf->len;) {
        uint8_t tag = p[at];
        unsigned width = tag == 0x88 ? 2 : tag == 0x87 ? 4 : tag == 0x8A ? 8 : 0;
        EXPECT_NE(width, 0u) << "tag " << (int)tag;
        if (!width) {
            break;
        }
        unsigned len = p[at + 1] | p[at + 2] << 8;
        EXPECT_EQ(len, 3 + 5 * width) << "length field of tag " << (int)tag;
        const uint8_t *f = p + at + 6;
        v.push_back({tag, p[at + 3], p[at + 4], p[at + 5], le_value(f + width, width),
                     le_value(f + 2 * width, width), le_value(f + 3 * width, width),
                     le_value(f + 4 * width, width)});
        at += 3 + len;
    }
    return v;
}

std::vector<std::pair<uint64_t, uint64_t>> ranges(GPtrArray *a)
{
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (guint i = 0; i < a->len; i++) {
        const CrsRangeEntry *e = static_cast<CrsRangeEntry *>(g_ptr_array_index(a, i));
        v.push_back({e->base, e->limit});
    }
    return v;
}

// A function that declares its own ACPI device, named after its slot.
void aml_fn_build(AcpiDevAmlIf *adev, Aml *scope)
{
    PCIDevice *d = PCI_DEVICE(adev);
    Aml *dev = aml_device("S%02X", d->devfn);
    aml_append(dev, aml_name_decl("_ADR", aml_int(PCI_SLOT(d->devfn) << 16)));
    aml_append(scope, dev);
}

void aml_fn_class_init(ObjectClass *klass, const void *)
{
    AcpiDevAmlIfClass *k = ACPI_DEV_AML_IF_CLASS(klass);
    k->build_dev_aml = aml_fn_build;
}

constexpr const char *kAmlFn = "test-pci-fn-aml";
// The interface without a hook: the walk skips it.
constexpr const char *kAmlFnNoHook = "test-pci-fn-aml-nohook";

void register_aml_fns()
{
    static const InterfaceInfo ifaces[] = {{TYPE_ACPI_DEV_AML_IF}, {}};
    static const TypeInfo infos[] = {
        {.name = kAmlFn,
         .parent = TYPE_TEST_PCI_FN,
         .instance_size = sizeof(PCIDevice),
         .class_init = aml_fn_class_init,
         .interfaces = ifaces},
        {.name = kAmlFnNoHook,
         .parent = TYPE_TEST_PCI_FN,
         .instance_size = sizeof(PCIDevice),
         .interfaces = ifaces},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

class HostBridgeAml : public PciTest
{
  protected:
    void SetUp() override
    {
        PciTest::SetUp();
        zom_test_register_once<register_aml_fns>();
        root = init_aml_allocator();
        crs_range_set_init(&set);
    }
    void TearDown() override
    {
        crs_range_set_free(&set);
        free_aml_allocator();
        PciTest::TearDown();
    }
    // A BAR function with its I/O BAR, memory BAR and 64-bit prefetchable
    // BAR at the given addresses (0 leaves one unassigned), decoding.
    void bars_at(int devfn, uint32_t io, uint32_t mem, uint64_t mem64)
    {
        add_ok(TYPE_TEST_PCI_FN_BARS, devfn);
        if (mem) {
            cfg_write(devfn, PCI_BASE_ADDRESS_0, mem, 4);
        }
        if (io) {
            cfg_write(devfn, PCI_BASE_ADDRESS_0 + 4, io | PCI_BASE_ADDRESS_SPACE_IO, 4);
        }
        if (mem64) {
            cfg_write(devfn, PCI_BASE_ADDRESS_0 + 8, (uint32_t)mem64 | 0xc, 4);
            cfg_write(devfn, PCI_BASE_ADDRESS_0 + 12, (uint32_t)(mem64 >> 32), 4);
        }
        cfg_write(devfn, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    }
    // A bridge to buses SEC..SUB with an I/O and a memory window.
    void bridge_at(int devfn, int sec, int sub, uint16_t io_base_limit, uint32_t mem_base_limit)
    {
        add_ok(TYPE_TEST_PCI_BRIDGE_FN, devfn);
        cfg_write(devfn, PCI_PRIMARY_BUS, (sec << 8) | (sub << 16), 4);
        cfg_write(devfn, PCI_IO_BASE, io_base_limit, 2);
        cfg_write(devfn, PCI_MEMORY_BASE, mem_base_limit, 4);
    }

    Aml *root = nullptr;
    CrsRangeSet set = {};
};

constexpr uint8_t kFixed = (uint8_t)AML_MIN_FIXED | (uint8_t)AML_MAX_FIXED; // positive decode
constexpr uint8_t kEntireRange = AML_ENTIRE_RANGE;
constexpr uint8_t kReadWrite = AML_READ_WRITE; // non-cacheable

TEST_F(HostBridgeAml, CrsFromBarsAndBridgeWindows)
{
    // Two functions with adjacent I/O and memory BARs, one with a 64-bit
    // BAR above 4 GiB, a function with nothing assigned, and a bridge to
    // buses 1..3 whose windows sit apart from them.
    bars_at(PCI_DEVFN(1, 0), 0xc000, 0xfebf0000, 0x800000000ULL);
    bars_at(PCI_DEVFN(2, 0), 0xc100, 0xfebf1000, 0);
    add_ok(TYPE_TEST_PCI_FN_BARS, PCI_DEVFN(4, 0));
    bridge_at(PCI_DEVFN(3, 0), 1, 3, 0xe0d0, 0xfe1ffe00);

    Aml *crs = build_crs(host, &set, 0, 0, 0, 0);
    const std::vector<Desc> want = {
        // I/O: the two BARs merge (0xc000-0xc0ff, 0xc100-0xc1ff); the window.
        {0x87, AML_IO_RANGE, kFixed, kEntireRange, 0xc000, 0xc1ff, 0, 0x200},
        {0x87, AML_IO_RANGE, kFixed, kEntireRange, 0xd000, 0xefff, 0, 0x2000},
        // 32-bit memory: the window, then the two merged BARs.
        {0x87, AML_MEMORY_RANGE, kFixed, kReadWrite, 0xfe000000, 0xfe1fffff, 0, 0x200000},
        {0x87, AML_MEMORY_RANGE, kFixed, kReadWrite, 0xfebf0000, 0xfebf1fff, 0, 0x2000},
        // Above 4 GiB: a QWord descriptor.
        {0x8A, AML_MEMORY_RANGE, kFixed, kReadWrite, 0x800000000ULL, 0x8000fffffULL, 0, 0x100000},
        // Buses from the host's own to the highest subordinate bus.
        {0x88, AML_BUS_NUMBER_RANGE, kFixed, 0, 0, 3, 0, 4},
    };
    EXPECT_EQ(parse(crs->buf), want);
    // Every emitted range is recorded for the caller.
    using R = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(ranges(set.io_ranges), (R{{0xc000, 0xc1ff}, {0xd000, 0xefff}}));
    EXPECT_EQ(ranges(set.mem_ranges), (R{{0xfe000000, 0xfe1fffff}, {0xfebf0000, 0xfebf1fff}}));
    EXPECT_EQ(ranges(set.mem_64bit_ranges), (R{{0x800000000ULL, 0x8000fffffULL}}));
}

TEST_F(HostBridgeAml, CrsOffsetsAndAnEmptyBus)
{
    // Nothing decodes: only the bus-number range of the host's own bus.
    add_ok(TYPE_TEST_PCI_FN_BARS, PCI_DEVFN(1, 0));
    Aml *crs = build_crs(host, &set, 0x1000, 0x2000, 0x3000, 0x10);
    EXPECT_EQ(parse(crs->buf), (std::vector<Desc>{{0x88, 2, kFixed, 0, 0, 0, 0x10, 1}}));
    EXPECT_EQ(set.io_ranges->len + set.mem_ranges->len + set.mem_64bit_ranges->len, 0u);

    // The translations land in every descriptor of their kind.
    bars_at(PCI_DEVFN(2, 0), 0xc000, 0xfebf0000, 0x800000000ULL);
    crs = build_crs(host, &set, 0x1000, 0x2000, 0x3000, 0x10);
    std::vector<Desc> got = parse(crs->buf);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].trans, 0x1000u);
    EXPECT_EQ(got[1].trans, 0x2000u);
    EXPECT_EQ(got[2].trans, 0x3000u);
    EXPECT_EQ(got[3].trans, 0x10u);
}

TEST_F(HostBridgeAml, DeviceAmlWalkAndIaslRoundTrip)
{
    bars_at(PCI_DEVFN(1, 0), 0xc000, 0xfebf0000, 0x800000000ULL);
    add_ok(kAmlFn, PCI_DEVFN(5, 0));
    add_ok(kAmlFnNoHook, PCI_DEVFN(6, 0));
    add_ok(kAmlFn, PCI_DEVFN(7, 0));
    bridge_at(PCI_DEVFN(3, 0), 1, 1, 0xe0d0, 0xfe1ffe00);

    Aml *scope = aml_scope("\\_SB");
    Aml *pci = aml_device("PCI0");
    aml_append(pci, aml_name_decl("_HID", aml_eisaid("PNP0A03")));
    aml_append(pci, aml_name_decl("_UID", aml_int(0)));
    aml_append(pci, aml_name_decl("_CRS", build_crs(host, &set, 0, 0, 0, 0)));
    zbus_build_aml(BUS(host->bus), pci);
    aml_append(scope, pci);

    // The bus's children in its own order; only those with a hook add objects.
    Aml *plain = aml_scope("X");
    zbus_build_aml(BUS(host->bus), plain);
    const std::string body(reinterpret_cast<const char *>(plain->buf->data), plain->buf->len);
    std::vector<size_t> at;
    BusChild *kid;
    ZTAILQ_FOREACH(kid, &BUS(host->bus)->children, sibling)
    {
        if (object_dynamic_cast(OBJECT(kid->child), kAmlFn)) {
            g_autofree char *name = g_strdup_printf("S%02X_", PCI_DEVICE(kid->child)->devfn);
            at.push_back(body.find(name));
            EXPECT_NE(at.back(), std::string::npos) << name;
        }
    }
    ASSERT_EQ(at.size(), 2u);
    EXPECT_LT(at[0], at[1]);
    EXPECT_EQ(body.find("S30_"), std::string::npos);

    aml_append(root, scope);
    GArray *table = dsdt_table_of(root);
    peer_write_file("crs.dat", table->data, table->len);

    PeerResult dis = peer_run({"iasl", "-dl", "crs.dat"});
    ASSERT_TRUE(dis.ran) << dis.out;
    ASSERT_EQ(dis.status, 0) << dis.out;
    Bytes dsl = peer_read_file("crs.dsl");
    const std::string text(dsl.begin(), dsl.end());
    for (const char *want :
         {"DWordIO (ResourceProducer, MinFixed, MaxFixed, PosDecode, EntireRange",
          "DWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, "
          "NonCacheable, ReadWrite",
          "QWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, "
          "NonCacheable, ReadWrite",
          "WordBusNumber (ResourceProducer, MinFixed, MaxFixed, PosDecode",
          "0x0000000800000000, // Range Minimum", "Device (S28)", "Device (S38)"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    PeerResult comp = peer_run({"iasl", "-oa", "-p", "recompiled", "crs.dsl"});
    ASSERT_EQ(comp.status, 0) << comp.out;
    EXPECT_NE(comp.out.find(" 0 Errors, 0 Warnings"), std::string::npos) << comp.out;
    Bytes theirs = peer_read_file("recompiled.aml");
    const uint8_t *ours = reinterpret_cast<const uint8_t *>(table->data);
    ASSERT_EQ(theirs.size(), table->len);
    EXPECT_TRUE(std::equal(theirs.begin() + 36, theirs.end(), ours + 36))
        << "the compiler encodes the disassembly differently";
    g_array_free(table, true);
}

} // namespace
