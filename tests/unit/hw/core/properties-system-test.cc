// System property kinds: one table over every text kind, and the back-end
// kinds against back ends that do not exist yet.
#include "zdev-fixture.h"
#include "system/bzl.h"
#include "hw/core/zdev-properties-system.h"
#include "net/net.h"
#include "zapi/zapi-types-machine.h"
#include "zapi/zapi-types-machine-common.h"
#include "zapi/zapi-types-misc-arm.h"
#include "zapi/zapi-types-virtio.h"
#include "zobject/znum.h"
#include "zom/zom-test-util.h"

#define TYPE_TEST_SYS_DEV "test-sys-dev"

typedef struct AudioBackend AudioBackend;

typedef struct TestSysDev {
    DeviceState parent_obj;
    MACAddr mac;
    int32_t devfn;
    PCIHostDeviceAddress host;
    uint32_t blocksize;
    ZuvoUUID uuid;
    ReservedRegion region;
    PCIExpLinkSpeed speed;
    PCIExpLinkWidth width;
    BlockBackend *drive;
    NICPeers peers;
    AudioBackend *audio;
    LostTickPolicy tick;
    S390CpuEntitlement entitlement;
    int granule, ssid, oas;
} TestSysDev;

static const Property test_sys_props[] = {
    DEFINE_PROP_MACADDR("mac", TestSysDev, mac),
    DEFINE_PROP_PCI_DEVFN("addr", TestSysDev, devfn, -1),
    DEFINE_PROP_PCI_HOST_DEVADDR("host", TestSysDev, host),
    DEFINE_PROP_BLOCKSIZE("bs", TestSysDev, blocksize),
    DEFINE_PROP_UUID("uuid", TestSysDev, uuid),
    DEFINE_PROP_RESERVED_REGION("rr", TestSysDev, region),
    DEFINE_PROP_PCIE_LINK_SPEED("speed", TestSysDev, speed, ZUVO_PCI_EXP_LNK_2_5GT),
    DEFINE_PROP_PCIE_LINK_WIDTH("width", TestSysDev, width, ZUVO_PCI_EXP_LNK_X1),
    DEFINE_PROP_DRIVE("drive", TestSysDev, drive),
    DEFINE_PROP_NETDEV("netdev", TestSysDev, peers),
    DEFINE_PROP_AUDIODEV("audiodev", TestSysDev, audio),
    DEFINE_PROP_LOSTTICKPOLICY("tick", TestSysDev, tick, LOST_TICK_POLICY_DELAY),
    DEFINE_PROP_CPUS390ENTITLEMENT("entitlement", TestSysDev, entitlement,
                                   S390_CPU_ENTITLEMENT_MEDIUM),
    DEFINE_PROP_SIGNED("granule", TestSysDev, granule, GRANULE_MODE_HOST, zdev_prop_granule_mode,
                       int),
    DEFINE_PROP_SIGNED("ssid", TestSysDev, ssid, SSID_SIZE_MODE_AUTO, zdev_prop_ssidsize_mode, int),
    DEFINE_PROP_SIGNED("oas", TestSysDev, oas, OAS_MODE_AUTO, zdev_prop_oas_mode, int),
};

static void test_sys_class_init(ObjectClass *oc, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->bus_type = nullptr;
    device_class_set_props(dc, test_sys_props);
}

class SysPropTest : public ZdevTest
{
  protected:
    void SetUp() override
    {
        ZdevTest::SetUp();
        static const TypeInfo info = {.name = TYPE_TEST_SYS_DEV,
                                      .parent = TYPE_DEVICE,
                                      .instance_size = sizeof(TestSysDev),
                                      .class_init = test_sys_class_init};
        zom_test_register_static_once(&info);
    }
    static TestSysDev *new_sys()
    {
        return reinterpret_cast<TestSysDev *>(zdev_new(TYPE_TEST_SYS_DEV));
    }
};

TEST_F(SysPropTest, TextKinds)
{
    check_prop_cases(
        TYPE_TEST_SYS_DEV,
        {
            {"mac", "52:54:00:12:34:56", nullptr, "52:54:00:12:34:56"},
            {"mac", "52-54-00-AB-34:56", nullptr, "52:54:00:ab:34:56"},
            {"mac", "52:54:00:12:34",
             "Property 'test-sys-dev.mac' doesn't take value '52:54:00:12:34'", nullptr},
            {"mac", "52:54:00:12:34:56:",
             "Property 'test-sys-dev.mac' doesn't take value '52:54:00:12:34:56:'", nullptr},
            {"addr", "06", nullptr, "48"},
            {"addr", "06.0", nullptr, "48"},
            {"addr", "1f.7", nullptr, "255"},
            {"addr", "20.0", "Property 'test-sys-dev.addr' doesn't take value '20.0'", nullptr},
            {"addr", "06.8", "Property 'test-sys-dev.addr' doesn't take value '06.8'", nullptr},
            {"addr", "06.1x", "Property 'test-sys-dev.addr' doesn't take value '06.1x'", nullptr},
            {"host", "04:10.0", nullptr, "0000:04:10.0"},
            {"host", "0000:04:10.0", nullptr, "0000:04:10.0"},
            {"host", "12ab:ff:1f.7", nullptr, "12ab:ff:1f.7"},
            {"host", "04:10.8", "Property 'test-sys-dev.host' doesn't take value '04:10.8'",
             nullptr},
            {"host", "04:20.0", "Property 'test-sys-dev.host' doesn't take value '04:20.0'",
             nullptr},
            {"host", "1:2:3:4.0", "Property 'test-sys-dev.host' doesn't take value '1:2:3:4.0'",
             nullptr},
            {"bs", "4096", nullptr, "4096"},
            {"bs", "0", nullptr, "0"},
            {"bs", "1000", "parameter bs must be a power of 2 between 512 and 2097152", nullptr},
            {"bs", "4194304", "parameter bs must be a power of 2 between 512 and 2097152", nullptr},
            {"uuid", "c0ffee00-1234-5678-9abc-def012345678", nullptr,
             "c0ffee00-1234-5678-9abc-def012345678"},
            {"uuid", "c0ffee00-1234",
             "Property 'test-sys-dev.uuid' doesn't take value 'c0ffee00-1234'", nullptr},
            {"rr", "0xFEE00000:0xFEEFFFFF:0", nullptr, "0xfee00000:0xfeefffff:0"},
            {"rr", "fee00000:fee00000:3", nullptr, "0xfee00000:0xfee00000:3"},
            {"rr", "zz:0x10:0", "start address of 'rr' must be a hexadecimal integer", nullptr},
            {"rr", "0x10;0x20:0", "reserved region fields must be separated with ':'", nullptr},
            {"rr", "0x10:0x20", "reserved region fields must be separated with ':'", nullptr},
            {"rr", "0x10:zz:0", "end address of 'rr' must be a hexadecimal integer", nullptr},
            {"rr", "0x10:0x20:-1", "type of 'rr' must be a non-negative decimal integer", nullptr},
            {"rr", "0x20:0x10:0", "end address of 'rr' lies below its start address", nullptr},
            {"speed", "16", nullptr, "16"},
            {"width", "12", nullptr, "12"},
            {"tick", "slew", nullptr, "slew"},
            {"tick", "discard", nullptr, "discard"},
            {"tick", "catchup", "Parameter 'tick' does not accept value 'catchup'", nullptr},
            {"entitlement", "high", nullptr, "high"},
            {"entitlement", "auto", nullptr, "auto"},
            {"entitlement", "medium ", "Parameter 'entitlement' does not accept value 'medium '",
             nullptr},
        });
}

TEST_F(SysPropTest, StoredFormsAndDefaults)
{
    TestSysDev *d = new_sys();
    // Defaults: devfn unset, a random UUID, the first link speed and width.
    EXPECT_EQ(d->devfn, -1);
    EXPECT_FALSE(zuvo_uuid_is_null(&d->uuid));
    EXPECT_EQ(d->speed, ZUVO_PCI_EXP_LNK_2_5GT);
    EXPECT_EQ(d->width, 1);
    EXPECT_EQ(d->tick, LOST_TICK_POLICY_DELAY);
    EXPECT_EQ(d->entitlement, S390_CPU_ENTITLEMENT_MEDIUM);
    ASSERT_TRUE(object_property_parse(OBJECT(d), "tick", "slew", &error_abort));
    EXPECT_EQ(d->tick, LOST_TICK_POLICY_SLEW);
    // The enumeration kinds name their schema type and list their values in
    // the help text.
    for (auto [name, type, help] :
         {std::tuple{"tick", "LostTickPolicy",
                     "Policy for handling lost ticks (discard/delay/slew)"},
          std::tuple{"entitlement", "S390CpuEntitlement",
                     "auto/low/medium/high (default medium)"}}) {
        ObjectProperty *op = object_property_find(OBJECT(d), name);
        ASSERT_NE(op, nullptr);
        EXPECT_STREQ(op->type, type);
        EXPECT_STREQ(op->description, help);
    }

    ASSERT_TRUE(object_property_parse(OBJECT(d), "speed", "2_5", &error_abort));
    EXPECT_EQ(d->speed, 1);
    ASSERT_TRUE(object_property_parse(OBJECT(d), "speed", "64", &error_abort));
    EXPECT_EQ(d->speed, 6);
    ASSERT_TRUE(object_property_parse(OBJECT(d), "width", "32", &error_abort));
    EXPECT_EQ(d->width, 32);
    ASSERT_TRUE(object_property_parse(OBJECT(d), "host", "0000:04:10.0", &error_abort));
    EXPECT_EQ(d->host.bus, 4u);
    EXPECT_EQ(d->host.slot, 0x10u);
    d->host = {~0u, ~0u, ~0u, ~0u};
    g_autofree char *unset = object_property_print(OBJECT(d), "host", false, &error_abort);
    EXPECT_STREQ(unset, "ffff:ff:ff.f");
    ASSERT_TRUE(object_property_parse(OBJECT(d), "rr", "0x1000:0x1fff:2", &error_abort));
    EXPECT_EQ(d->region.range.lob, 0x1000u);
    EXPECT_EQ(d->region.range.upb, 0x1fffu);
    EXPECT_EQ(d->region.type, 2u);

    // An integer devfn between -1 and 255; the print hook shows "<unset>".
    ZObject *minus_one = ZOBJECT(znum_from_int(-1));
    ASSERT_TRUE(object_property_set_zobject(OBJECT(d), "addr", minus_one, &error_abort));
    zobject_unref(minus_one);
    EXPECT_EQ(d->devfn, -1);
    ZObject *big = ZOBJECT(znum_from_int(256));
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_zobject(OBJECT(d), "addr", big, &err));
    zobject_unref(big);
    EXPECT_EQ(error_text(err), "Parameter 'addr' expects a value between -1 and 255");
    char buf[16];
    zdev_prop_pci_devfn.print(OBJECT(d), &test_sys_props[1], buf, sizeof(buf));
    EXPECT_STREQ(buf, "<unset>");
    d->devfn = 0x31;
    zdev_prop_pci_devfn.print(OBJECT(d), &test_sys_props[1], buf, sizeof(buf));
    EXPECT_STREQ(buf, "06.1");

    uint8_t mac[6] = {0x52, 0x54, 0, 0xab, 0xcd, 0xef};
    zdev_prop_set_macaddr(DEVICE(d), "mac", mac);
    EXPECT_EQ(memcmp(d->mac.a, mac, 6), 0);
    object_unref(OBJECT(d));
}

// The enumeration kinds no device of this machine uses, and those of the
// migration object: each names its schema type, says its help text, takes
// its schema's names (and the value of each by position), refuses others.
TEST_F(SysPropTest, EnumerationKindsOfOtherBoardsAndOfMigration)
{
    struct Row {
        const PropertyInfo *kind;
        const char *type, *help;
        std::vector<const char *> names;
    } rows[] = {
        {&zdev_prop_granule_mode, "GranuleMode", "Granule page size (4k/8k/16k/64k/host)",
         {"4k", "8k", "16k", "64k", "host"}},
        {&zdev_prop_ssidsize_mode, "SsidSizeMode", "ssidsize mode: auto, 0-20",
         {"auto", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
          "15", "16", "17", "18", "19", "20"}},
        {&zdev_prop_oas_mode, "OasMode", "oas mode: auto, 32, 36, 40, 42, 44, 48, 52, 56",
         {"auto", "32", "36", "40", "42", "44", "48", "52", "56"}},
        {&zdev_prop_vmapple_virtio_blk_variant, "VMAppleVirtioBlkVariant", "unspecified/root/aux",
         {"unspecified", "root", "aux"}},
        {&zdev_prop_multifd_compression, "MultiFDCompression",
         "multifd compression method (none/zlib/zstd/qpl/uadk/qatzip)", {"none", "zlib", "zstd"}},
        {&zdev_prop_mig_mode, "MigMode", "Migration mode (normal/cpr-reboot)",
         {"normal", "cpr-reboot", "cpr-transfer", "cpr-exec"}},
        {&zdev_prop_zero_page_detection, "ZeroPageDetection",
         "Zero page detection (none/legacy/multifd)", {"none", "legacy", "multifd"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_STREQ(r.kind->type, r.type);
        EXPECT_STREQ(r.kind->description, r.help);
        const ZEnumLookup *lookup = r.kind->zapi_type->lookup;
        ASSERT_NE(lookup, nullptr);
        ASSERT_EQ(lookup->size, int(r.names.size()));
        for (size_t i = 0; i < r.names.size(); i++) {
            EXPECT_STREQ(lookup->array[i], r.names[i]);
        }
    }

    // Through a device: the default is the name its value indexes, a set
    // stores the position, and an unknown name is refused.
    TestSysDev *d = new_sys();
    EXPECT_EQ(d->granule, 4);
    g_autofree char *granule = object_property_print(OBJECT(d), "granule", false, &error_abort);
    EXPECT_STREQ(granule, "host");
    ASSERT_TRUE(object_property_parse(OBJECT(d), "ssid", "20", &error_abort));
    EXPECT_EQ(d->ssid, 21);
    ASSERT_TRUE(object_property_parse(OBJECT(d), "oas", "44", &error_abort));
    EXPECT_EQ(d->oas, 5);
    ObjectProperty *op = object_property_find(OBJECT(d), "oas");
    ASSERT_NE(op, nullptr);
    EXPECT_STREQ(op->type, "OasMode");
    EXPECT_STREQ(op->description, "oas mode: auto, 32, 36, 40, 42, 44, 48, 52, 56");
    Error *err = nullptr;
    EXPECT_FALSE(object_property_parse(OBJECT(d), "oas", "64", &err));
    EXPECT_EQ(error_text(err), "Parameter 'oas' does not accept value '64'");
    object_unref(OBJECT(d));
}

TEST_F(SysPropTest, BackEndsThatDoNotExistAreNotFound)
{
    // Drives are looked up in the block graph, which only the main thread
    // (the holder of the big lock) may walk.
    bool had_bzl = bzl_locked();
    if (!had_bzl) {
        bzl_lock();
    }
    TestSysDev *d = new_sys();
    Error *err = nullptr;
    EXPECT_FALSE(object_property_parse(OBJECT(d), "drive", "disk0", &err));
    EXPECT_EQ(error_text(err), "Property 'test-sys-dev.drive' can't find value 'disk0'");
    EXPECT_FALSE(object_property_parse(OBJECT(d), "netdev", "net0", &err));
    EXPECT_EQ(error_text(err), "Property 'test-sys-dev.netdev' can't find value 'net0'");
    EXPECT_FALSE(object_property_parse(OBJECT(d), "audiodev", "snd0", &err));
    EXPECT_EQ(error_text(err), "audiodev 'snd0' not found");
    // Empty names leave the device without a back end.
    EXPECT_TRUE(object_property_parse(OBJECT(d), "drive", "", &error_abort));
    zdev_prop_set_drive(DEVICE(d), "drive", nullptr);
    EXPECT_EQ(d->drive, nullptr);
    g_autofree char *drive = object_property_print(OBJECT(d), "drive", false, &error_abort);
    EXPECT_STREQ(drive, "");
    g_autofree char *netdev = object_property_print(OBJECT(d), "netdev", false, &error_abort);
    EXPECT_STREQ(netdev, "");
    object_unref(OBJECT(d));
    if (!had_bzl) {
        bzl_unlock();
    }
}

TEST_F(SysPropTest, LoadparmIsUpperCasedAndChecked)
{
    uint8_t out[8];
    memset(out, '#', sizeof(out));
    Error *err = nullptr;
    ASSERT_TRUE(zdev_prop_sanitize_s390x_loadparm(out, "ab.1 z", &error_abort));
    EXPECT_EQ(std::string((char *)out, 8), "AB.1 Z##");
    EXPECT_FALSE(zdev_prop_sanitize_s390x_loadparm(out, "123456789", &err));
    EXPECT_EQ(error_text(err), "'loadparm' can only contain up to 8 characters");
    EXPECT_FALSE(zdev_prop_sanitize_s390x_loadparm(out, "a_b", &err));
    EXPECT_EQ(error_text(err), "invalid character in 'loadparm': '_' (ASCII 0x5f)");
}
