// The PIIX4 power-management function on an i440FX/PIIX3 pair, driven as
// firmware and the guest OS drive it: configuration cycles through
// 0xCF8/0xCFC, the PM block, GPE, APM, SMBus and hot-plug ports through the
// I/O space, and PCI functions plugged and unplugged at run time.
#include "util/osdep.h"
#include "hw/acpi/piix4.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/core/gpio.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev-properties.h"
#include "hw/i2c/smbus_eeprom.h"
#include "hw/pci-host/i440fx.h"
#include "hw_piix/piix-chipset.h"
#include "migration/vmstate.h"
#include "monitor/event-seam.h"
#include "system/access-fixture.h"
#include "system/runstate.h"
#include "zapi/zapi-events.h"
#include "zom/zom-test-util.h"

#include <string>

namespace
{
#define TYPE_TEST_HP_FN "test-hotplug-fn"
#define TYPE_TEST_DIMM "pc-dimm"
#define TYPE_TEST_OTHER "test-not-pluggable-here"

void hp_fn_class_init(ObjectClass *klass, const void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = 0x1234;
    k->device_id = 0x1111;
    k->class_id = 0x00ff;
}

void register_test_types()
{
    static const TypeInfo infos[] = {
        piix_test_pci_function(TYPE_TEST_HP_FN, hp_fn_class_init),
        // Stands in for a memory module, which this build does not have.
        {.name = TYPE_TEST_DIMM, .parent = TYPE_DEVICE, .instance_size = sizeof(DeviceState)},
        {.name = TYPE_TEST_OTHER, .parent = TYPE_DEVICE, .instance_size = sizeof(DeviceState)},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

int smi_raised;
void record_smi(void *, int, int level)
{
    smi_raised += level;
}

constexpr int kPiixDevfn = PCI_DEVFN(1, 0);
constexpr int kPmDevfn = kPiixDevfn + 3;
constexpr uint16_t kPm = 0xb000;
constexpr uint16_t kSmb = 0xb100;

struct Board {
    PiixChipset *chipset;
    MemoryRegion *io;
    PCIBus *bus;
    PIIX4PMState *pm;
};
Board *board;
} // namespace

class PiixPmTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        zom_test_register_once<register_test_types>();
        if (!board) {
            board = create();
        }
        b = board;
        pm = b->pm;
    }

    static Board *create()
    {
        PiixChipset *pc = piix_chipset_create("pm", {kPiixDevfn, false, true, kSmb}, &error_abort);
        Board *cs = new Board{};
        cs->chipset = pc;
        cs->io = &pc->io;
        cs->bus = pc->bus;
        DeviceState *dev = DEVICE(pc->piix);
        cs->pm = PIIX4_PM(object_resolve_path_component(OBJECT(dev), "pm"));
        zuvo_irq *smi = zuvo_allocate_irqs(record_smi, nullptr, 1);
        zdev_connect_gpio_out_named(DEVICE(cs->pm), "smi-irq", 0, smi[0]);
        g_free(smi);
        smbus_eeprom_init(cs->pm->smb.smbus, 8, nullptr, 0);
        return cs;
    }

    void out(uint16_t port, uint32_t v, unsigned len)
    {
        ASSERT_EQ(address_space_write(&b->chipset->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len),
                  MEMTX_OK)
            << std::hex << port;
    }
    uint32_t in(uint16_t port, unsigned len)
    {
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(&b->chipset->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len),
                  MEMTX_OK)
            << std::hex << port;
        return v;
    }
    // Whether PORT decodes to anything.
    bool decodes(uint16_t port)
    {
        uint32_t v = 0;
        return address_space_read(&b->chipset->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, 1) ==
               MEMTX_OK;
    }
    void cfg_write(int reg, uint32_t v, unsigned len, int devfn = kPmDevfn)
    {
        out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
        out(0xcfc + (reg & 3), v, len);
    }
    uint32_t cfg_read(int reg, unsigned len, int devfn = kPmDevfn)
    {
        out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
        return in(0xcfc + (reg & 3), len);
    }
    // A machine reset of the function with the PM block then placed at kPm.
    void reset_and_place()
    {
        device_cold_reset(DEVICE(pm));
        cfg_write(0x40, kPm | 1, 4);
        cfg_write(0x80, 1, 1);
    }
    PCIDevice *plug(int slot, bool hotplugged, uint32_t acpi_index = 0)
    {
        DeviceState *d = zdev_new(TYPE_TEST_HP_FN);
        zdev_prop_set_int32(d, "addr", PCI_DEVFN(slot, 0));
        if (acpi_index) {
            zdev_prop_set_uint32(d, "acpi-index", acpi_index);
        }
        d->hotplugged = hotplugged;
        EXPECT_TRUE(zdev_realize_and_unref(d, BUS(b->bus), &error_abort));
        return PCI_DEVICE(d);
    }

    Board *b = nullptr;
    PIIX4PMState *pm = nullptr;
};

TEST_F(PiixPmTest, IdentityAndConfigurationValues)
{
    device_cold_reset(DEVICE(pm));
    EXPECT_EQ(cfg_read(0x00, 4), 0x71138086u);
    EXPECT_EQ(cfg_read(0x08, 4), 0x06800003u);
    EXPECT_EQ(cfg_read(0x06, 2), 0x0280u);
    EXPECT_EQ(cfg_read(0x3d, 1), 1u);
    EXPECT_EQ(cfg_read(0x40, 4) & 0xff, 0x01u);
    EXPECT_EQ(cfg_read(0x5b, 1), 0x02u); // no SMM: APM SMI enabled
    EXPECT_EQ(cfg_read(0x80, 1), 0u);
    EXPECT_EQ(cfg_read(0x90, 2), (uint32_t)(kSmb | 1));
    EXPECT_EQ(cfg_read(0xd2, 1), 0x09u);
    // The read-only values the table builder takes.
    static const struct {
        const char *name;
        uint64_t value;
    } props[] = {
        {"acpi_enable_cmd", 0xf1},
        {"acpi_disable_cmd", 0xf0},
        {"gpe0_blk", 0xafe0},
        {"gpe0_blk_len", 4},
        {"sci_int", 9},
        {"acpi-pcihp-io-base", 0xae00},
        {"acpi-pcihp-io-len", 24},
        {"s4_val", 2},
    };
    for (const auto &p : props) {
        EXPECT_EQ(object_property_get_uint(OBJECT(pm), p.name, &error_abort), p.value) << p.name;
    }
    EXPECT_FALSE(DEVICE_GET_CLASS(pm)->user_creatable);
    EXPECT_FALSE(DEVICE_GET_CLASS(pm)->hotpluggable);
}

// With SMM the firmware sets up the APM SMI itself: 0x5B is 0 after reset.
TEST_F(PiixPmTest, ApmSmiEnableFollowsSmm)
{
    static const struct {
        bool smm;
        uint8_t r5b;
    } cases[] = {{true, 0x00}, {false, 0x02}};
    for (const auto &c : cases) {
        pm->smm_enabled = c.smm;
        cfg_write(0x58, 0xffffffff, 4);
        device_cold_reset(DEVICE(pm));
        EXPECT_EQ(cfg_read(0x58, 4), (uint32_t)c.r5b << 24) << c.smm;
    }
}

TEST_F(PiixPmTest, PmBlockIsPlacedAndEnabledThroughConfigurationSpace)
{
    device_cold_reset(DEVICE(pm));
    EXPECT_FALSE(decodes(kPm));
    cfg_write(0x40, 0x0000b001, 4);
    EXPECT_FALSE(decodes(kPm)); // not yet enabled
    cfg_write(0x80, 1, 1);
    EXPECT_EQ(object_property_get_uint(OBJECT(pm), "pm_io_base", &error_abort), kPm);
    // PM1 status/enable at +0, control at +4, the timer at +8.
    out(kPm + 2, ACPI_BITMASK_POWER_BUTTON_ENABLE, 2);
    EXPECT_EQ(in(kPm + 2, 2), (uint32_t)ACPI_BITMASK_POWER_BUTTON_ENABLE);
    uint32_t t1 = in(kPm + 8, 4);
    EXPECT_LT(t1, 1u << 24);
    EXPECT_TRUE(decodes(kPm + 8));
    cfg_write(0x80, 0, 1);
    EXPECT_FALSE(decodes(kPm));
    EXPECT_FALSE(decodes(kPm + 8));
    cfg_write(0x80, 1, 1);

    // A write overlapping 0x40-0x43 moves the block, one at 0x44 does not.
    pci_set_long(pm->parent_obj.config + 0x40, 0xc001);
    cfg_write(0x44, 0x55, 1);
    EXPECT_TRUE(decodes(kPm + 4));
    EXPECT_FALSE(decodes(0xc004));
    cfg_write(0x42, 0x0000, 2);
    EXPECT_FALSE(decodes(kPm + 4));
    EXPECT_TRUE(decodes(0xc004));
    // A reset hides it again.
    device_cold_reset(DEVICE(pm));
    EXPECT_FALSE(decodes(0xc004));
}

TEST_F(PiixPmTest, ApmControlSwitchesAcpiModeAndRaisesSmi)
{
    reset_and_place();
    // Without SMM or SMM compatibility the machine is ACPI-only: SCI_EN
    // starts set and the APM commands leave it alone.
    EXPECT_EQ(in(kPm + 4, 2) & ACPI_BITMASK_SCI_ENABLE, (uint32_t)ACPI_BITMASK_SCI_ENABLE);
    out(0xb2, 0xf0, 1);
    EXPECT_EQ(in(kPm + 4, 2) & ACPI_BITMASK_SCI_ENABLE, (uint32_t)ACPI_BITMASK_SCI_ENABLE);
    // With SMM the guest switches ACPI mode through the APM port.
    pm->ar.pm1.cnt.acpi_only = false;
    out(kPm + 4, 0, 2);
    out(0xb2, 0xf1, 1);
    EXPECT_EQ(in(kPm + 4, 2) & ACPI_BITMASK_SCI_ENABLE, (uint32_t)ACPI_BITMASK_SCI_ENABLE);
    out(0xb2, 0xf0, 1);
    EXPECT_EQ(in(kPm + 4, 2) & ACPI_BITMASK_SCI_ENABLE, 0u);
    pm->ar.pm1.cnt.acpi_only = true;
    static const struct {
        const char *what;
        uint8_t reg5b, value;
        int smis;
    } cases[] = {
        {"ACPI enable never raises SMI", 0x02, 0xf1, 0},
        {"ACPI disable never raises SMI", 0x02, 0xf0, 0},
        {"other value with 0x5B bit 1", 0x02, 0x00, 1},
        {"other value with 0x5B = 0", 0x00, 0x00, 0},
        {"other value, other bits only", 0xfd, 0x42, 0},
        {"repeated", 0x02, 0x42, 1},
    };
    for (const auto &c : cases) {
        cfg_write(0x5b, c.reg5b, 1);
        smi_raised = 0;
        out(0xb2, c.value, 1);
        EXPECT_EQ(smi_raised, c.smis) << c.what;
        EXPECT_EQ(in(0xb2, 1), c.value) << c.what;
    }
}

TEST_F(PiixPmTest, GpeBlockDrivesTheSci)
{
    reset_and_place();
    EXPECT_EQ(piix_isa_level[9], 0);
    // Status bytes at 0xAFE0-1, enable at 0xAFE2-3.
    out(0xafe2, ACPI_PCI_HOTPLUG_STATUS, 1);
    EXPECT_EQ(in(0xafe2, 1), (uint32_t)ACPI_PCI_HOTPLUG_STATUS);
    acpi_send_event(OBJECT(pm), ACPI_PCI_HOTPLUG_STATUS);
    EXPECT_EQ(in(0xafe0, 1), (uint32_t)ACPI_PCI_HOTPLUG_STATUS);
    EXPECT_EQ(piix_isa_level[9], 1);
    // Writing one clears the status and drops the SCI; a wide access is split.
    out(0xafe0, ACPI_PCI_HOTPLUG_STATUS, 2);
    EXPECT_EQ(in(0xafe0, 4), (uint32_t)ACPI_PCI_HOTPLUG_STATUS << 16);
    EXPECT_EQ(piix_isa_level[9], 0);
    // An event that is not enabled leaves the SCI low.
    acpi_send_event(OBJECT(pm), ACPI_CPU_HOTPLUG_STATUS);
    EXPECT_EQ(piix_isa_level[9], 0);
    out(0xafe2, ACPI_PCI_HOTPLUG_STATUS | ACPI_CPU_HOTPLUG_STATUS, 1);
    EXPECT_EQ(piix_isa_level[9], 1);
    device_cold_reset(DEVICE(pm));
    EXPECT_EQ(piix_isa_level[9], 0);
    EXPECT_EQ(in(0xafe0, 4), 0u);
}

TEST_F(PiixPmTest, PowerButtonRaisesTheSciWhenEnabled)
{
    reset_and_place();
    pm->powerdown_notifier.notify(&pm->powerdown_notifier, nullptr);
    EXPECT_EQ(in(kPm, 2) & ACPI_BITMASK_POWER_BUTTON_STATUS, 0u);
    out(kPm + 2, ACPI_BITMASK_POWER_BUTTON_ENABLE, 2);
    pm->powerdown_notifier.notify(&pm->powerdown_notifier, nullptr);
    EXPECT_EQ(in(kPm, 2) & ACPI_BITMASK_POWER_BUTTON_STATUS,
              (uint32_t)ACPI_BITMASK_POWER_BUTTON_STATUS);
    EXPECT_EQ(piix_isa_level[9], 1);
    out(kPm, ACPI_BITMASK_POWER_BUTTON_STATUS, 2);
    EXPECT_EQ(piix_isa_level[9], 0);
}

namespace
{
int events_seen;
void watch_event(ZAPIEvent event, ZDict *)
{
    if (event == ZAPI_EVENT_SHUTDOWN) {
        events_seen |= 1;
    } else if (event == ZAPI_EVENT_SUSPEND) {
        events_seen |= 2;
    }
}
} // namespace

// PM1_CNT through the function's block: S5 powers off, S3 suspends.
TEST_F(PiixPmTest, SleepStatesActOnTheMachine)
{
    static const struct {
        uint16_t value;
        int did;
    } cases[] = {{0x2000 | ACPI_BITMASK_SCI_ENABLE, 1}, {0x2400 | ACPI_BITMASK_SCI_ENABLE, 2}};
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                reset_and_place();
                zapi_event_set_watcher(watch_event);
                runstate_init();
                out(kPm + 4, c.value, 2);
                int status = 0;
                main_loop_should_exit(&status);
                exit(events_seen);
            },
            testing::ExitedWithCode(c.did), "")
            << std::hex << c.value;
    }
}

TEST_F(PiixPmTest, SmbusHostAtItsBase)
{
    device_cold_reset(DEVICE(pm));
    // Write then read byte data on the EEPROM at 0x52 through 0xB100.
    auto transact = [&](uint8_t addr, uint8_t cmd, uint8_t data0) {
        out(kSmb + 0, 0xff, 1);
        out(kSmb + 4, addr, 1);
        out(kSmb + 3, cmd, 1);
        out(kSmb + 5, data0, 1);
        out(kSmb + 2, 0x49, 1);
        return in(kSmb + 0, 1);
    };
    EXPECT_EQ(transact(0xa4, 0x10, 0x5a), 0x02u);
    EXPECT_EQ(transact(0xa5, 0x10, 0), 0x02u);
    EXPECT_EQ(in(kSmb + 5, 1), 0x5au);
    EXPECT_EQ(transact(0xa7, 0x33, 0), 0x02u); // 0x53: zero-filled
    EXPECT_EQ(in(kSmb + 5, 1), 0u);
    EXPECT_EQ(transact(0xb1, 0, 0), 0x04u); // nothing at 0x58
    // 0xD2 bit 0 enables the window; 0x90 moves it.
    cfg_write(0xd2, 0x08, 1);
    EXPECT_FALSE(decodes(kSmb));
    cfg_write(0xd2, 0x09, 1);
    cfg_write(0x90, 0xb201, 4);
    EXPECT_FALSE(decodes(kSmb));
    EXPECT_TRUE(decodes(0xb200));
    cfg_write(0x90, kSmb | 1, 4);
    EXPECT_TRUE(decodes(kSmb));
}

TEST_F(PiixPmTest, MachineReadyReportsTheLegacyPorts)
{
    static const struct {
        const char *what;
        std::vector<uint16_t> ports;
        uint8_t r5f, r67;
    } cases[] = {
        {"none", {}, 0x10, 0x00},
        {"LPT1", {0x378}, 0x90, 0x00},
        {"COM1", {0x3f8}, 0x10, 0x08},
        {"COM1 and COM2", {0x3f8, 0x2f8}, 0x10, 0x98},
    };
    static const MemoryRegionOps dummy_ops = {.endianness = DEVICE_LITTLE_ENDIAN};
    for (const auto &c : cases) {
        std::vector<MemoryRegion *> regions;
        for (uint16_t port : c.ports) {
            regions.push_back(add_io(b->io, port, &dummy_ops, nullptr, "legacy", 8));
        }
        pm->machine_ready.notify(&pm->machine_ready, nullptr);
        EXPECT_EQ(cfg_read(0x5f, 1), c.r5f) << c.what;
        EXPECT_EQ(cfg_read(0x63, 1), 0x60u) << c.what;
        EXPECT_EQ(cfg_read(0x67, 1), c.r67) << c.what;
        for (MemoryRegion *mr : regions) {
            memory_region_del_subregion(b->io, mr);
        }
    }
}

TEST_F(PiixPmTest, LoadRecomputesTheWindows)
{
    reset_and_place();
    pci_set_long(pm->parent_obj.config + 0x40, 0xc001);
    pci_set_long(pm->parent_obj.config + 0x90, 0xc101);
    EXPECT_TRUE(decodes(kPm + 4));
    ASSERT_EQ(vmstate_acpi.post_load(pm, 3), 0);
    EXPECT_FALSE(decodes(kPm + 4));
    EXPECT_TRUE(decodes(0xc004));
    EXPECT_TRUE(decodes(0xc100));
    EXPECT_EQ(vmstate_acpi.version_id, 3);
    EXPECT_EQ(vmstate_acpi.minimum_version_id, 3);
    // The memory hot-plug subsection is empty but selected by default.
    EXPECT_TRUE(vmstate_acpi.subsections[0]->needed(pm));
    pci_set_long(pm->parent_obj.config + 0x90, kSmb | 1);
    ASSERT_EQ(vmstate_acpi.post_load(pm, 3), 0);
}

TEST_F(PiixPmTest, HotplugHandlerRefusals)
{
    HotplugHandler *hh = HOTPLUG_HANDLER(pm);
    static const struct {
        const char *type;
        bool memhp;
        const char *pre_plug, *unplug_request;
    } cases[] = {
        {TYPE_TEST_DIMM, false,
         "memory hotplug is not enabled: PIIX4_PM.memory-hotplug-support is not set",
         "acpi: device unplug request for not supported device type: pc-dimm"},
        {TYPE_TEST_DIMM, true, nullptr, nullptr},
        {TYPE_TEST_OTHER, true,
         "acpi: device pre plug request for not supported device type: " TYPE_TEST_OTHER,
         "acpi: device unplug request for not supported device type: " TYPE_TEST_OTHER},
    };
    for (const auto &c : cases) {
        pm->acpi_memory_hotplug.is_enabled = c.memhp;
        DeviceState *d = zdev_new(c.type);
        Error *err = nullptr;
        hotplug_handler_pre_plug(hh, d, &err);
        EXPECT_STREQ(err ? error_get_pretty(err) : nullptr, c.pre_plug) << c.type;
        error_free(err);
        err = nullptr;
        hotplug_handler_unplug_request(hh, d, &err);
        EXPECT_STREQ(err ? error_get_pretty(err) : nullptr, c.unplug_request) << c.type;
        error_free(err);
        object_unref(OBJECT(d));
    }
    pm->acpi_memory_hotplug.is_enabled = true;
}

// ---- PCI hot-plug block at 0xAE00 ----------------------------------------------------------

namespace
{
enum : uint16_t {
    PCIU = 0xae00,
    PCID = 0xae04,
    B0EJ = 0xae08,
    RMV = 0xae0c,
    BNUM = 0xae10,
    PIDX = 0xae14
};
} // namespace

TEST_F(PiixPmTest, PciHotplugEventsAndEject)
{
    reset_and_place();
    EXPECT_EQ(acpi_pcihp_get_bsel(b->bus), 0); // assigned at the first reset
    out(0xafe2, ACPI_PCI_HOTPLUG_STATUS, 1);
    out(BNUM, 0, 4);

    // A hot-plugged device in slot 5: PCIU bit 5 and GPE bit 1.
    PCIDevice *d5 = plug(5, true);
    EXPECT_EQ(in(0xafe0, 1), (uint32_t)ACPI_PCI_HOTPLUG_STATUS);
    EXPECT_EQ(piix_isa_level[9], 1);
    EXPECT_EQ(in(PCIU, 4), 0x20u);
    EXPECT_EQ(in(PCIU, 4), 0u); // cleared by the read (bridge hot-plug on)
    out(0xafe0, 0xff, 1);

    // Unplug request: PCID bit 5; the device stays until ejected.
    Error *err = nullptr;
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(pm), DEVICE(d5), &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(in(PCID, 4), 0x20u);
    EXPECT_TRUE(DEVICE(d5)->pending_deleted_event);
    EXPECT_NE(b->bus->devices[PCI_DEVFN(5, 0)], nullptr);

    PCIDevice *d6 = plug(6, true);
    (void)d6;
    out(B0EJ, 0, 4); // nothing
    EXPECT_NE(b->bus->devices[PCI_DEVFN(5, 0)], nullptr);
    out(B0EJ, 0x60, 4); // lowest bit: slot 5 only
    EXPECT_EQ(b->bus->devices[PCI_DEVFN(5, 0)], nullptr);
    EXPECT_NE(b->bus->devices[PCI_DEVFN(6, 0)], nullptr);
    EXPECT_EQ(in(PCID, 4), 0u);
    EXPECT_EQ(in(B0EJ, 4), 0u);

    // Reset with a pending removal on slot 6 ejects it before clearing.
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(pm), DEVICE(b->bus->devices[PCI_DEVFN(6, 0)]),
                                   &error_abort);
    reset_and_place();
    EXPECT_EQ(b->bus->devices[PCI_DEVFN(6, 0)], nullptr);
    EXPECT_EQ(in(PCID, 4), 0u);
    // Only the non-removable functions (the bridges, the south bridge's
    // own functions) are kept out of the removable bitmap.
    uint32_t rmv = in(RMV, 4);
    EXPECT_EQ(rmv & (1u << 0), 0u); // host bridge function
    EXPECT_EQ(rmv & (1u << 1), 0u); // the PIIX functions
    EXPECT_EQ(rmv & (1u << 6), 1u << 6);
    out(0xafe0, 0xff, 1);
}

TEST_F(PiixPmTest, PciHotplugSelectorsAndAcpiIndex)
{
    reset_and_place();
    PCIDevice *d = plug(9, false, 77);
    // PIDX latches the acpi-index of the slot's device; the read clears it.
    out(BNUM, 0, 4);
    out(PIDX, 1u << 9, 4);
    EXPECT_EQ(in(PIDX, 4), 77u);
    EXPECT_EQ(in(PIDX, 4), 0u);
    // Every write first clears the latch; a slot without a device gives 0.
    out(PIDX, 1u << 9, 4);
    out(BNUM, 0, 4);
    EXPECT_EQ(in(PIDX, 4), 0u);
    out(PIDX, 1u << 12, 4);
    EXPECT_EQ(in(PIDX, 4), 0u);
    // A selector past 255 makes every read 0 and ejects nothing.
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(pm), DEVICE(d), &error_abort);
    out(BNUM, 300, 4);
    EXPECT_EQ(in(BNUM, 4), 0u);
    EXPECT_EQ(in(PCID, 4), 0u);
    out(B0EJ, 1u << 9, 4);
    EXPECT_NE(b->bus->devices[PCI_DEVFN(9, 0)], nullptr);
    out(BNUM, 0, 4);
    EXPECT_EQ(in(BNUM, 4), 0u);
    EXPECT_EQ(in(PCID, 4), 1u << 9);
    // Without bridge hot-plug a selector write selects bus 0.
    pm->acpi_pci_hotplug.use_acpi_hotplug_bridge = false;
    out(BNUM, 7, 4);
    EXPECT_EQ(in(BNUM, 4), 0u);
    EXPECT_EQ(in(PCID, 4), 1u << 9);
    pm->acpi_pci_hotplug.use_acpi_hotplug_bridge = true;
    out(B0EJ, 1u << 9, 4);
    EXPECT_EQ(b->bus->devices[PCI_DEVFN(9, 0)], nullptr);
    // Only 4-byte accesses reach the block.
    uint16_t v = 0;
    EXPECT_NE(address_space_read(&b->chipset->io_as, BNUM, MEMTXATTRS_UNSPECIFIED, &v, 2),
              MEMTX_OK);
}

// A pending removal on a selector that has no bus any more is dropped by
// the reset instead of being retried for ever.
TEST_F(PiixPmTest, ResetDropsRemovalsOfAMissingBus)
{
    reset_and_place();
    pm->acpi_pci_hotplug.acpi_pcihp_pci_status[7].down = 0x8;
    pm->acpi_pci_hotplug.acpi_pcihp_pci_status[255].down = 0x80000000u;
    reset_and_place();
    EXPECT_EQ(pm->acpi_pci_hotplug.acpi_pcihp_pci_status[7].down, 0u);
    EXPECT_EQ(pm->acpi_pci_hotplug.acpi_pcihp_pci_status[255].down, 0u);
}

TEST_F(PiixPmTest, HotplugOnABusWithoutSelectorIsRefused)
{
    reset_and_place();
    DeviceState *d = zdev_new(TYPE_TEST_HP_FN);
    zdev_prop_set_int32(d, "addr", PCI_DEVFN(11, 0));
    zdev_realize_and_unref(d, BUS(b->bus), &error_abort);
    object_property_del(OBJECT(b->bus), ACPI_PCIHP_PROP_BSEL);
    Error *err = nullptr;
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(pm), d, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Unsupported bus. Bus doesn't have property 'acpi-pcihp-bsel' set");
    error_free(err);
    err = nullptr;
    d->hotplugged = 1;
    acpi_pcihp_device_pre_plug_cb(HOTPLUG_HANDLER(pm), d, &err);
    EXPECT_NE(err, nullptr);
    error_free(err);
    d->hotplugged = 0;
    // Give the bus its selector back for the other tests.
    acpi_pcihp_forget_bsel_for_test();
    reset_and_place();
    EXPECT_EQ(acpi_pcihp_get_bsel(b->bus), 0);
    object_unparent(OBJECT(d));
}

#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"

TEST_F(PiixPmTest, PciHotplugTraceLines)
{
    auto child = [&] {
        reset_and_place();
        module_call_init(MODULE_INIT_TRACE);
        trace_enable_events("acpi_pci_*");
        zuvo_set_log(LOG_TRACE, &error_abort);
        plug(7, true);
        out(BNUM, 0, 4);
        in(PCIU, 4);
        in(BNUM, 4);
        out(B0EJ, 1u << 7, 4);
        exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0),
                "acpi_pci_sel_write 0x10 <== 0\n"
                "(.|\n)*acpi_pci_up_read 128\n"
                "(.|\n)*acpi_pci_sel_read 0\n"
                "(.|\n)*acpi_pci_eject_slot bsel: 0 slot: 7\n"
                "(.|\n)*acpi_pci_unplug bsel: 0 slot: 7\n"
                "(.|\n)*acpi_pci_ej_write 0x8 <== 128");
}
