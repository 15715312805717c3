// SMBIOS tables as the guest sees them: each build is patched the way the
// firmware patches it (table address, checksums) and decoded by dmidecode.
#include "util/osdep.h"
#include "hw/smbios/smbios.h"
#include "util/error.h"
#include "util/config-file.h"
#include "util/module.h"
#include "system/system.h"
#include "hw/acpi/peer-run.h"
#include "hw/pci/pci-fixture.h"
#include "hw/pci/pci_bridge.h"

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;

const char kProduct[] = "Standard PC (i440FX + PIIX, 1996)";

// The same helpers over a plain test and over the PCI fixture's machine.
template <class Base> class SmbiosOn : public Base
{
  protected:
    void SetUp() override
    {
        Base::SetUp();
        module_call_init(MODULE_INIT_OPTS);
        smbios_reset_for_test();
    }
    void TearDown() override
    {
        smbios_reset_for_test();
        zuvo_opts_reset(zuvo_find_opts("smbios"));
        Base::TearDown();
    }

    // Parses and adds one "-smbios" argument; the error text, or "" on success.
    std::string add(const char *arg)
    {
        Error *err = nullptr;
        ZuvoOpts *opts = zuvo_opts_parse(zuvo_find_opts("smbios"), arg, false, &err);
        if (opts) {
            smbios_entry_add(opts, &err);
        }
        return take(err);
    }
    static std::string take(Error *err)
    {
        if (!err) {
            return "";
        }
        std::string s = error_get_pretty(err);
        error_free(err);
        return s;
    }

    struct Built {
        bool ok = false;
        std::string error;
        Bytes tables, anchor;
    };
    Built build(SmbiosEntryPointType type, SmbiosMachine m = pc(2 * GiB),
                std::vector<smbios_phys_mem_area> ram = {})
    {
        if (ram.empty()) {
            ram.push_back({.address = 0, .length = m.ram_size});
        }
        Built b;
        uint8_t *t = nullptr, *a = nullptr;
        size_t tl = 0, al = 0;
        Error *err = nullptr;
        b.ok = smbios_get_tables(&m, type, ram.data(), ram.size(), &t, &tl, &a, &al, &err);
        b.error = take(err);
        if (b.ok) {
            b.tables.assign(t, t + tl);
            b.anchor.assign(a, a + al);
        }
        return b;
    }
    static SmbiosMachine pc(uint64_t ram)
    {
        SmbiosMachine m;
        m.ram_size = ram;
        return m;
    }

    // What the firmware does with the anchor, then dmidecode over the result.
    static std::string dmidecode(const Built &b)
    {
        Bytes anchor = b.anchor;
        const uint32_t table_at = 32;
        if (anchor.size() == 31) {
            memcpy(&anchor[24], &table_at, 4);
            anchor[21] = checksum(anchor, 16, 15);
            anchor[4] = checksum(anchor, 0, 31);
        } else {
            uint64_t at = table_at;
            memcpy(&anchor[16], &at, 8);
            anchor[5] = checksum(anchor, 0, 24);
        }
        Bytes dump = anchor;
        dump.resize(table_at);
        dump.insert(dump.end(), b.tables.begin(), b.tables.end());
        peer_write_file("dmi.bin", dump.data(), dump.size());
        PeerResult r = peer_run({"dmidecode", "--from-dump", "dmi.bin"});
        EXPECT_TRUE(r.ran) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
    static uint8_t checksum(const Bytes &v, size_t off, size_t len)
    {
        uint8_t s = 0;
        for (size_t i = 0; i < len; i++) {
            s += v[off + i];
        }
        return (uint8_t)-s;
    }

    // The offset of the structure after the one at P (past its string set).
    static size_t next_structure(const Bytes &t, size_t p)
    {
        size_t q = p + t[p + 1];
        while (q + 1 < t.size() && !(t[q] == 0 && t[q + 1] == 0)) {
            q++;
        }
        return q + 2;
    }
    // The structure types in table order.
    static std::vector<int> types(const Bytes &t)
    {
        std::vector<int> v;
        for (size_t p = 0; p + 4 <= t.size(); p = next_structure(t, p)) {
            v.push_back(t[p]);
        }
        return v;
    }
    // The formatted bytes of the first structure of TYPE.
    static Bytes structure(const Bytes &t, int type)
    {
        for (size_t p = 0; p + 4 <= t.size(); p = next_structure(t, p)) {
            if (t[p] == type) {
                return Bytes(t.begin() + p, t.begin() + p + t[p + 1]);
            }
        }
        return {};
    }
    static void expect_clean(const std::string &out)
    {
        for (const char *bad :
             {"<BAD INDEX>", "Invalid", "Wrong DMI", "truncated", "Checksum", "Unsupported"}) {
            EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
        }
    }
    static void expect_has(const std::string &out, const std::vector<std::string> &lines)
    {
        for (const std::string &l : lines) {
            EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
        }
    }
};
using Smbios = SmbiosOn<testing::Test>;

TEST_F(Smbios, DefaultStructuresDecodeForBothEntryPoints)
{
    smbios_set_defaults("ZUVO", kProduct, "pc-i440fx-11.2");
    smbios_set_cpuid(0x00000F29, 0x078BFBFF);
    for (SmbiosEntryPointType t : {SMBIOS_ENTRY_POINT_TYPE_32, SMBIOS_ENTRY_POINT_TYPE_64}) {
        Built b = build(t);
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_EQ(types(b.tables), (std::vector<int>{1, 3, 4, 16, 17, 19, 32, 127}));
        EXPECT_EQ(b.anchor.size(), t == SMBIOS_ENTRY_POINT_TYPE_32 ? 31u : 24u);
        std::string out = dmidecode(b);
        expect_clean(out);
        if (t == SMBIOS_ENTRY_POINT_TYPE_32) {
            expect_has(out, {"8 structures occupying"});
        }
        expect_has(
            out, {t == SMBIOS_ENTRY_POINT_TYPE_32 ? "SMBIOS 2.8 present." : "SMBIOS 3.0.0 present.",
                  "Handle 0x0100, DMI type 1, 27 bytes",
                  "\tManufacturer: ZUVO",
                  std::string("\tProduct Name: ") + kProduct,
                  "\tVersion: pc-i440fx-11.2",
                  "\tWake-up Type: Power Switch",
                  "Handle 0x0300, DMI type 3, 22 bytes",
                  "\tType: Other",
                  "\tSocket Designation: CPU 0",
                  "\tType: Central Processor",
                  "\tMax Speed: 2000 MHz",
                  "\tStatus: Populated, Enabled",
                  "Handle 0x1000, DMI type 16, 23 bytes",
                  "\tMaximum Capacity: 2 GB",
                  "\tError Correction Type: Multi-bit ECC",
                  "Handle 0x1100, DMI type 17, 40 bytes",
                  "\tSize: 2 GB",
                  "\tLocator: DIMM 0",
                  "\tForm Factor: DIMM",
                  "Handle 0x1300, DMI type 19, 31 bytes",
                  "\tEnding Address: 0x0007FFFFFFF",
                  "Handle 0x2000, DMI type 32, 11 bytes",
                  "\tStatus: No errors detected",
                  "Handle 0x7F00, DMI type 127, 4 bytes"});
        EXPECT_EQ(structure(b.tables, 4).size(), t == SMBIOS_ENTRY_POINT_TYPE_32 ? 42u : 48u);
        // Processor id from CPUID: version low, features high.
        Bytes t4 = structure(b.tables, 4);
        uint64_t id;
        memcpy(&id, &t4[8], 8);
        EXPECT_EQ(id, 0x078BFBFF00000F29ULL);
    }
}

TEST_F(Smbios, EveryFieldOptionReachesTheGuest)
{
    peer_write_file("oem.txt", "from a file", 11);
    for (const char *arg : {
             "type=0,vendor=VendorCo,version=V1.0,date=01/02/2003,release=3.7,uefi=on",
             "type=1,manufacturer=M1,product=P1,version=V1,serial=S1,sku=K1,family=F1,"
             "uuid=33db4d5b-1ff7-401c-9657-7441c03dd766",
             "type=2,manufacturer=M2,product=P2,version=V2,serial=S2,asset=A2,location=L2",
             "type=3,manufacturer=M3,version=V3,serial=S3,asset=A3,sku=K3",
             "type=4,sock_pfx=SOCK,manufacturer=M4,version=V4,serial=S4,asset=A4,part=PN4,"
             "max-speed=3000,current-speed=2500,processor-family=0xB5,processor-id=0x1234",
             "type=8,internal_reference=IR,external_reference=ER,connector_type=0x0F,"
             "port_type=0x0E",
             "type=9,slot_designation=SLOT1,slot_type=0xAA,slot_data_bus_width=0x0D,"
             "current_usage=3,slot_length=4,slot_id=7,slot_characteristics1=0x04,"
             "slot_characteristics2=0x01",
             "type=11,value=first,path=oem.txt",
             "type=17,loc_pfx=BANKX,bank=B17,manufacturer=M17,serial=S17,asset=A17,part=P17,"
             "speed=1333",
             "type=41,designation=NIC1,kind=ethernet,instance=2",
         }) {
        ASSERT_EQ(add(arg), "") << arg;
    }
    smbios_set_defaults("ZUVO", kProduct, "pc-i440fx-11.2");
    Built b = build(SMBIOS_ENTRY_POINT_TYPE_32);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(types(b.tables),
              (std::vector<int>{0, 1, 2, 3, 4, 8, 9, 11, 16, 17, 19, 32, 41, 127}));
    std::string out = dmidecode(b);
    expect_clean(out);
    expect_has(out, {"\tVendor: VendorCo",
                     "\tVersion: V1.0",
                     "\tRelease Date: 01/02/2003",
                     "\tBIOS Revision: 3.7",
                     "\tUEFI is supported",
                     "\tSystem is a virtual machine",
                     "\tManufacturer: M1",
                     "\tProduct Name: P1",
                     "\tSerial Number: S1",
                     "\tSKU Number: K1",
                     "\tFamily: F1",
                     "\tUUID: 33db4d5b-1ff7-401c-9657-7441c03dd766",
                     "\tManufacturer: M2",
                     "\tAsset Tag: A2",
                     "\tLocation In Chassis: L2",
                     "\tChassis Handle: 0x0300",
                     "\tType: Motherboard",
                     "\tManufacturer: M3",
                     "\tSKU Number: K3",
                     "\tSocket Designation: SOCK 0",
                     "\tManufacturer: M4",
                     "\tVersion: V4",
                     "\tMax Speed: 3000 MHz",
                     "\tCurrent Speed: 2500 MHz",
                     "\tPart Number: PN4",
                     "\tFamily: Xeon MP",
                     "\tInternal Reference Designator: IR",
                     "\tExternal Reference Designator: ER",
                     "\tPort Type: Mouse Port",
                     "\tDesignation: SLOT1",
                     "\tID: 7",
                     "\tString 1: first",
                     "\tString 2: from a file",
                     "\tLocator: BANKX 0",
                     "\tBank Locator: B17",
                     "\tSpeed: 1333 MT/s",
                     "\tManufacturer: M17",
                     "\tPart Number: P17",
                     "\tReference Designation: NIC1",
                     "\tType: Ethernet",
                     "\tType Instance: 2"});
    Bytes t4 = structure(b.tables, 4);
    uint64_t id;
    memcpy(&id, &t4[8], 8);
    EXPECT_EQ(id, 0x1234u);
    EXPECT_EQ(structure(b.tables, 41)[5], 0x85);
}

TEST_F(Smbios, OemStringsCountOnlyTheStringsWritten)
{
    ASSERT_EQ(add("type=11,value=a,value=,value=c"), "");
    smbios_set_defaults("ZUVO", kProduct, "pc-i440fx-11.2");
    Built b = build(SMBIOS_ENTRY_POINT_TYPE_32);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(structure(b.tables, 11)[4], 2);
    std::string out = dmidecode(b);
    expect_clean(out);
    expect_has(out, {"\tString 1: a", "\tString 2: c"});
    EXPECT_EQ(out.find("String 3"), std::string::npos);
}

TEST_F(Smbios, AutoFallsBackToThreeZero)
{
    smbios_set_defaults("ZUVO", kProduct, "pc-i440fx-11.2");
    SmbiosMachine big = pc(2 * GiB);
    big.cores_per_socket = 256;
    Built b = build(SMBIOS_ENTRY_POINT_TYPE_32, big);
    EXPECT_FALSE(b.ok);
    EXPECT_NE(b.error.find("SMBIOS 2.0 doesn't support number of processor cores/threads more "
                           "than 255, use -machine smbios-entry-point-type=64"),
              std::string::npos)
        << b.error;
    b = build(SMBIOS_ENTRY_POINT_TYPE_AUTO, big);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.anchor.size(), 24u);
    Bytes t4 = structure(b.tables, 4);
    EXPECT_EQ(t4[35], 255);
    EXPECT_EQ(t4[42] | t4[43] << 8, 256);
    std::string out = dmidecode(b);
    expect_clean(out);
    expect_has(out, {"SMBIOS 3.0.0 present.", "\tCore Count: 256", "\tCore Enabled: 256"});

    // A table beyond 65535 bytes: 2000 RAM ranges of 33 bytes each.
    std::vector<smbios_phys_mem_area> ranges;
    for (uint64_t i = 0; i < 2000; i++) {
        ranges.push_back({.address = i * MiB, .length = MiB});
    }
    b = build(SMBIOS_ENTRY_POINT_TYPE_32, pc(2000 * MiB), ranges);
    EXPECT_FALSE(b.ok);
    EXPECT_NE(b.error.find("SMBIOS 2.1 table length"), std::string::npos) << b.error;
    EXPECT_NE(b.error.find("exceeds 65535"), std::string::npos) << b.error;
    b = build(SMBIOS_ENTRY_POINT_TYPE_AUTO, pc(2000 * MiB), ranges);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.anchor.size(), 24u);
    EXPECT_GT(b.tables.size(), 65535u);
    out = dmidecode(b);
    expect_clean(out);
    expect_has(out, {"SMBIOS 3.0.0 present.", "Handle 0x1ACF, DMI type 19"});
}

TEST_F(Smbios, SocketsAndLargeMemory)
{
    smbios_set_defaults("ZUVO", kProduct, "pc-i440fx-11.2");
    SmbiosMachine m = pc(5 * TiB);
    m.sockets = 17;
    m.memory_device_size = 2 * TiB;
    Built b = build(
        SMBIOS_ENTRY_POINT_TYPE_64, m,
        {{.address = 0, .length = 3 * GiB}, {.address = 4 * GiB, .length = 5 * TiB - 3 * GiB}});
    ASSERT_TRUE(b.ok) << b.error;
    std::string out = dmidecode(b);
    expect_clean(out);
    // Socket numbers are hexadecimal, padded to two characters.
    expect_has(out, {"\tSocket Designation: CPU 3", "\tSocket Designation: CPU10",
                     "\tLocator: DIMM 0", "\tLocator: DIMM 2", "\tSize: 1 TB",
                     "\tMaximum Capacity: 5 TB", "Handle 0x0410, DMI type 4"});
    // Sizes beyond the 16-bit field go to the extended size.
    Bytes t17 = structure(b.tables, 17);
    EXPECT_EQ(t17[12] | t17[13] << 8, 0x7FFF);
    uint32_t ext;
    memcpy(&ext, &t17[28], 4);
    EXPECT_EQ(ext, 2u * 1024 * 1024);
}

TEST_F(Smbios, OptionErrors)
{
    peer_write_file("short.bin", "\x01\x04", 2);
    const struct {
        std::vector<const char *> args; // all but the last must succeed
        const char *error;
    } cases[] = {
        {{"type=0,release=1.2x"}, "Invalid release"},
        {{"type=0,release=256.1"}, "Invalid release"},
        {{"type=128"}, "out of range!"},
        {{"vendor=x"}, "Must specify type= or file="},
        {{"type=5"}, "Don't know how to build fields for SMBIOS type 5"},
        {{"type=1,uuid=not-a-uuid"}, "Invalid UUID"},
        {{"type=4,max-speed=65536"}, "SMBIOS CPU speed is too large (> 65535)"},
        {{"type=41,kind=floppy"}, "Parameter 'kind' does not accept value 'floppy'"},
        {{"type=11,value=x,other=y"}, "Invalid parameter 'other'"},
        {{"type=1,asset=x"}, "Invalid parameter 'asset'"},
        {{"file=short.bin"}, "Cannot read SMBIOS file short.bin"},
        {{"file=missing.bin"}, "Cannot read SMBIOS file missing.bin"},
        {{"type=11,path=missing.txt"}, "Unable to read from missing.txt"},
        {{"type=1,product=x", "file=t1.bin"},
         "can't load type 1 struct, fields already specified!"},
        {{"file=t1.bin", "type=1,product=x"}, "can't add fields, binary file already loaded!"},
    };
    for (const auto &c : cases) {
        smbios_reset_for_test();
        zuvo_opts_reset(zuvo_find_opts("smbios"));
        const uint8_t t1[] = {1, 4, 0, 1, 0, 0};
        peer_write_file("t1.bin", t1, sizeof(t1));
        for (size_t i = 0; i + 1 < c.args.size(); i++) {
            ASSERT_EQ(add(c.args[i]), "") << c.args[i];
        }
        std::string err = add(c.args.back());
        EXPECT_NE(err.find(c.error), std::string::npos) << c.args.back() << ": " << err;
    }
    peer_write_file("nul.txt", "a\0b", 3);
    smbios_reset_for_test();
    EXPECT_EQ(add("type=11,path=nul.txt"), "NUL in OEM strings value in nul.txt");
}

TEST_F(Smbios, RawStructureFilesReplaceTheirType)
{
    // A type 1 structure with one string, and a vendor type 200 structure.
    const uint8_t t1[] = {1, 27, 0x42, 0x01, 1, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0, 0,
                          0, 0,  0,    0,    0, 0, 0, 0, 0, 0, 0, 'R', 'A', 'W', 0, 0};
    const uint8_t t200[] = {200, 5, 0x00, 0xC8, 7, 0, 0};
    peer_write_file("t1.bin", t1, sizeof(t1));
    peer_write_file("t200.bin", t200, sizeof(t200));
    ASSERT_EQ(add("file=t1.bin"), "");
    ASSERT_EQ(add("file=t200.bin"), "");
    smbios_set_defaults("ZUVO", kProduct, "pc-i440fx-11.2");
    Built b = build(SMBIOS_ENTRY_POINT_TYPE_32);
    ASSERT_TRUE(b.ok);
    // The files come first and type 1 is not built again.
    EXPECT_EQ(types(b.tables), (std::vector<int>{1, 200, 3, 4, 16, 17, 19, 32, 127}));
    std::string out = dmidecode(b);
    expect_has(out, {"Handle 0x0142, DMI type 1", "\tManufacturer: RAW", "9 structures"});
    // The entry point counts them and knows the largest one.
    EXPECT_EQ(b.anchor[28], 9);
}

TEST_F(Smbios, LegacyBlobLayout)
{
    ASSERT_EQ(add("type=0,vendor=V,release=1.2"), "");
    ASSERT_EQ(add("type=1,product=P,uuid=33db4d5b-1ff7-401c-9657-7441c03dd766"), "");
    const uint8_t raw[] = {200, 4, 0, 0xC8, 0, 0};
    peer_write_file("raw.bin", raw, sizeof(raw));
    ASSERT_EQ(add("file=raw.bin"), "");
    size_t len = 0;
    Error *err = nullptr;
    uint8_t *blob = smbios_get_table_legacy(&len, &err);
    ASSERT_NE(blob, nullptr);
    Bytes got(blob, blob + len);
    Bytes uuid_be = {0x33, 0xdb, 0x4d, 0x5b, 0x1f, 0xf7, 0x40, 0x1c,
                     0x96, 0x57, 0x74, 0x41, 0xc0, 0x3d, 0xd7, 0x66};
    Bytes want = {6,  0,                            // entries
                  9,  0, 1, 200, 4,  0, 0xC8, 0, 0, // the raw structure
                  8,  0, 0, 0,   4,  0, 'V',  0,    // type 0 vendor
                  7,  0, 0, 0,   20, 0, 1,          // major
                  7,  0, 0, 0,   21, 0, 2,          // minor
                  8,  0, 0, 1,   5,  0, 'P',  0,    // type 1 product
                  22, 0, 0, 1,   8,  0};            // UUID as stored
    want.insert(want.end(), uuid_be.begin(), uuid_be.end());
    EXPECT_EQ(got, want);

    ASSERT_EQ(add("type=3,serial=x"), "");
    EXPECT_EQ(smbios_get_table_legacy(&len, &err), nullptr);
    EXPECT_EQ(take(err), "can't process fields for smbios types > 1 on machine versions < 2.1!");
}

// Slots and on-board devices that name a PCI function by its device id.
class SmbiosPci : public SmbiosOn<PciTest>
{
  protected:
    PCIDevice *add_named(const char *type, PCIBus *bus, int devfn, const char *id)
    {
        DeviceState *dev = zdev_new(type);
        EXPECT_TRUE(object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort));
        dev->id = g_strdup(id);
        zdev_realize_and_unref(dev, BUS(bus), &error_abort);
        return PCI_DEVICE(dev);
    }
};

TEST_F(SmbiosPci, PciDevicesGiveTheirBusAndFunction)
{
    add_named(TYPE_TEST_PCI_FN, host->bus, PCI_DEVFN(3, 2), "nic0");
    PCIDevice *br = add_named(TYPE_TEST_PCI_BRIDGE_FN, host->bus, PCI_DEVFN(4, 0), "br0");
    cfg_write(PCI_DEVFN(4, 0), PCI_PRIMARY_BUS, (1 << 8) | (1 << 16), 4);
    add_named(TYPE_TEST_PCI_FN, &PCI_BRIDGE(br)->sec_bus, PCI_DEVFN(1, 0), "deep0");

    ASSERT_EQ(add("type=9,slot_designation=SLOT3,pcidev=nic0"), "");
    ASSERT_EQ(add("type=41,designation=NIC0,kind=ethernet,pcidev=nic0"), "");
    smbios_set_defaults("ZUVO", kProduct, "pc-i440fx-11.2");
    Built b = build(SMBIOS_ENTRY_POINT_TYPE_32);
    ASSERT_TRUE(b.ok) << b.error;
    // Segment 0, bus 0, device 3 function 2 at the same places in both types.
    Bytes t9 = structure(b.tables, 9), t41 = structure(b.tables, 41);
    ASSERT_EQ(t9.size(), 17u);
    EXPECT_EQ(Bytes(t9.begin() + 13, t9.end()), (Bytes{0, 0, 0, PCI_DEVFN(3, 2)}));
    ASSERT_EQ(t41.size(), 11u);
    EXPECT_EQ(Bytes(t41.begin() + 7, t41.end()), (Bytes{0, 0, 0, PCI_DEVFN(3, 2)}));
    std::string out = dmidecode(b);
    expect_clean(out);
    expect_has(out, {"	Designation: SLOT3", "	Bus Address: 0000:00:03.2",
                     "	Reference Designation: NIC0"});
}

TEST_F(SmbiosPci, MissingOrBridgedDevicesFailTheBuild)
{
    PCIDevice *br = add_named(TYPE_TEST_PCI_BRIDGE_FN, host->bus, PCI_DEVFN(4, 0), "br0");
    cfg_write(PCI_DEVFN(4, 0), PCI_PRIMARY_BUS, (1 << 8) | (1 << 16), 4);
    add_named(TYPE_TEST_PCI_FN, &PCI_BRIDGE(br)->sec_bus, PCI_DEVFN(1, 0), "deep0");
    const struct {
        const char *arg;
        const char *error;
    } cases[] = {
        {"type=9,slot_designation=S1,pcidev=nosuch",
         "No PCI device nosuch for SMBIOS type 9 entry S1"},
        {"type=41,designation=D1,kind=sata,pcidev=nosuch",
         "No PCI device nosuch for SMBIOS type 41 entry D1"},
        {"type=9,slot_designation=S1,pcidev=deep0",
         "Cannot create type 9 entry for PCI device deep0: not attached to the root bus"},
        {"type=41,designation=D1,kind=sata,pcidev=deep0",
         "Cannot create type 41 entry for PCI device deep0: not attached to the root bus"},
    };
    for (const auto &c : cases) {
        smbios_reset_for_test();
        zuvo_opts_reset(zuvo_find_opts("smbios"));
        ASSERT_EQ(add(c.arg), "") << c.arg;
        smbios_set_defaults("ZUVO", kProduct, "pc-i440fx-11.2");
        Built b = build(SMBIOS_ENTRY_POINT_TYPE_32);
        EXPECT_FALSE(b.ok) << c.arg;
        EXPECT_EQ(b.error, c.error);
    }
}

} // namespace
