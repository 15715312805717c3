// "pci-bridge": realize refusals and properties, and its standard hot-plug
// controller driven as a guest's driver does, through BAR 0 and the
// capability window: slot states, commands and ejection, events with their
// interrupt on INTA or MSI, hot-plug and unplug requests, the saved state.
#include "pci-fixture.h"
#include "hw/pci/pci_bridge_dev.h"
#include "hw/pci/shpc.h"
#include "hw/pci/slotid_cap.h"
#include "hw/pci/msi.h"
#include "hw/core/hotplug.h"
#include "migration/stream-util.h"
#include "util/error.h"

#include <vector>

namespace
{
constexpr int kBridgeDevfn = PCI_DEVFN(5, 0);
constexpr uint64_t kShpcBar = 0xfe800000;
constexpr hwaddr kMsiDoorbell = 0xfed80000;

// SHPC register file offsets used here.
constexpr unsigned kCmdCode = 0x14, kCmdTarget = 0x15, kCmdStatus = 0x16, kSerrInt = 0x20;
// Slots count from 1 and take 4 bytes each, so slot 3 sits at 0x2c. Bytes 0 and 1 are the status,
// byte 2 latches events until a 1 is written, byte 3 masks them. Slot 0 would give 0x20, which is
// kSerrInt.
constexpr unsigned slot_status(int slot)
{
    return 0x24 + 4 * (slot - 1);
}

// Last level seen per root line. The callbacks get a null opaque pointer, so they record into
// file-wide state that SetUp clears.
int irq_level[4];
void record_irq(void *, int irq, int level)
{
    irq_level[irq] = level;
}
int map_pin(PCIDevice *, int pin)
{
    return pin;
}

std::vector<uint32_t> messages;
MemTxResult doorbell_write(void *, hwaddr, uint64_t data, unsigned, MemTxAttrs)
{
    messages.push_back((uint32_t)data);
    return MEMTX_OK;
}
MemTxResult doorbell_read(void *, hwaddr, uint64_t *data, unsigned, MemTxAttrs)
{
    *data = 0;
    return MEMTX_OK;
}
const MemoryRegionOps doorbell_ops = {
    .read_with_attrs = doorbell_read,
    .write_with_attrs = doorbell_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};
} // namespace

// Tests build a bridge at 05.0 and act as the guest through shpc_read, shpc_write and command,
// while plug and handler stand for the host side that adds functions and asks for their removal.
// The callbacks above record the interrupts that result.
class PciBridgeDevTest : public PciTest
{
  protected:
    void SetUp() override
    {
        PciTest::SetUp();
        memset(irq_level, 0, sizeof(irq_level));
        messages.clear();
        pci_bus_irqs(host->bus, record_irq, nullptr, 4);
        pci_bus_map_irqs(host->bus, map_pin);
    }

    // Creates "pci-bridge" with the properties given as "name=value" pairs.
    PCIDevice *bridge(std::initializer_list<std::pair<const char *, const char *>> props,
                      Error **errp = &error_abort, const char *type = TYPE_PCI_BRIDGE_DEV)
    {
        // A refused realize returns null with the reason in errp. With the default error_abort a
        // refusal is fatal, so tests that expect one pass their own pointer.
        DeviceState *dev = zdev_new(type);
        object_property_set_int(OBJECT(dev), "addr", kBridgeDevfn, &error_abort);
        for (const auto &p : props) {
            EXPECT_TRUE(object_property_parse(OBJECT(dev), p.first, p.second, &error_abort));
        }
        if (!zdev_realize_and_unref(dev, BUS(host->bus), errp)) {
            return nullptr;
        }
        return PCI_DEVICE(dev);
    }
    // A reset clears both the BAR and the command register, so a test that resets the bridge has
    // to program them again before using shpc_read. Bus mastering is on because an MSI is a memory
    // write made by the bridge.
    PCIDevice *bridge_with_shpc()
    {
        PCIDevice *b = bridge({{"chassis_nr", "1"}});
        cfg_write(kBridgeDevfn, PCI_BASE_ADDRESS_0, (uint32_t)kShpcBar, 4);
        cfg_write(kBridgeDevfn, PCI_BASE_ADDRESS_0 + 4, 0, 4);
        cfg_write(kBridgeDevfn, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        return b;
    }
    PCIDevice *plug(PCIDevice *b, int devfn, bool hotplugged, Error **errp = &error_abort)
    {
        DeviceState *dev = zdev_new(TYPE_TEST_PCI_FN);
        object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
        // Has to be set before realize, since that is when the bridge accepts or refuses the
        // function as a hot-plug.
        dev->hotplugged = hotplugged;
        if (!zdev_realize_and_unref(dev, BUS(&PCI_BRIDGE(b)->sec_bus), errp)) {
            return nullptr;
        }
        return PCI_DEVICE(dev);
    }
    static uint32_t shpc_read(unsigned off, unsigned len)
    {
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(&address_space_memory, kShpcBar + off, MEMTXATTRS_UNSPECIFIED,
                                     &v, len),
                  MEMTX_OK);
        return v;
    }
    static void shpc_write(unsigned off, uint32_t v, unsigned len)
    {
        address_space_write(&address_space_memory, kShpcBar + off, MEMTXATTRS_UNSPECIFIED, &v, len);
    }
    static void command(int code, int target)
    {
        // Code and target go out as one 16-bit write with the code in the low byte: command(0x3f,
        // 3) writes 0x033f. Written apart, the target byte would run the command once more.
        shpc_write(kCmdCode, (uint32_t)(code | (target << 8)), 2);
    }
    // Takes ownership and frees the error. The caller's pointer dangles afterwards and must be set
    // to null before it is passed as errp again.
    static std::string error_text(Error *err)
    {
        std::string s = err ? error_get_pretty(err) : "";
        error_free(err);
        return s;
    }
    static HotplugHandler *handler(PCIDevice *b) { return HOTPLUG_HANDLER(b); }
};

TEST_F(PciBridgeDevTest, RealizeRefusalsAndReservationProperties)
{
    Error *err = nullptr;
    EXPECT_EQ(bridge({}, &err), nullptr);
    EXPECT_EQ(error_text(err), "Bridge chassis not specified. Each bridge is required to be "
                               "assigned a unique chassis id > 0.");
    err = nullptr;
    EXPECT_EQ(
        bridge({{"chassis_nr", "1"}, {"pref32-reserve", "1M"}, {"pref64-reserve", "1M"}}, &err),
        nullptr);
    EXPECT_EQ(error_text(err), "PCI resource reserve cap: PREF32 and PREF64 conflict");
    EXPECT_EQ(host->bus->devices[kBridgeDevfn], nullptr) << "the slot is free again";

    PCIDevice *b = bridge({{"chassis_nr", "7"}, {"bus-reserve", "3"}});
    uint8_t vndr = pci_find_capability(b, PCI_CAP_ID_VNDR);
    ASSERT_NE(vndr, 0);
    EXPECT_EQ(cfg_read(kBridgeDevfn, vndr + 4, 4), 3u);
    for (int off : {8, 12, 16, 20, 24, 28}) {
        EXPECT_EQ(cfg_read(kBridgeDevfn, vndr + off, 4), 0xffffffffu) << off;
    }
    uint8_t sid = pci_find_capability(b, PCI_CAP_ID_SLOTID);
    ASSERT_NE(sid, 0);
    // Bit 5 is first-in-chassis; the low five bits, the number of expansion slots, are 0.
    EXPECT_EQ(cfg_read(kBridgeDevfn, sid + PCI_SID_ESR, 1), 0x20u);
    EXPECT_EQ(cfg_read(kBridgeDevfn, sid + PCI_SID_CHASSIS_NR, 1), 7u);
    // The guest may renumber the chassis, and its value wins over the property even after a cold
    // reset.
    cfg_write(kBridgeDevfn, sid + PCI_SID_CHASSIS_NR, 9, 1);
    device_cold_reset(DEVICE(b));
    EXPECT_EQ(cfg_read(kBridgeDevfn, sid + PCI_SID_CHASSIS_NR, 1), 9u) << "kept across resets";
    EXPECT_EQ(cfg_read(kBridgeDevfn, PCI_VENDOR_ID, 4), 0x00011b36u);
    EXPECT_EQ(cfg_read(kBridgeDevfn, PCI_INTERRUPT_PIN, 1), 1u);
    // BAR 0 is the controller's, 64-bit memory, 256 bytes.
    cfg_write(kBridgeDevfn, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(kBridgeDevfn, PCI_BASE_ADDRESS_0, 4), 0xffffff04u);
    remove(b);

    PCIDevice *seat = bridge({{"chassis_nr", "2"}}, &error_abort, TYPE_PCI_BRIDGE_SEAT_DEV);
    EXPECT_EQ(cfg_read(kBridgeDevfn, PCI_DEVICE_ID, 2), 0x000au);
    remove(seat);
}

TEST_F(PciBridgeDevTest, WithoutTheControllerHotPlugIsRefused)
{
    PCIDevice *b = bridge({{"chassis_nr", "1"}, {"shpc", "off"}});
    EXPECT_FALSE(shpc_present(b));
    EXPECT_FALSE(msi_present(b));
    EXPECT_EQ(cfg_read(kBridgeDevfn, PCI_INTERRUPT_PIN, 1), 0u);
    cfg_write(kBridgeDevfn, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(kBridgeDevfn, PCI_BASE_ADDRESS_0, 4), 0u) << "no BAR";
    // Only hot-plug needs the controller. A function present from the start is accepted, and it
    // can still be removed directly at the end although the unplug request for it is refused.
    PCIDevice *cold = plug(b, PCI_DEVFN(1, 0), false);
    ASSERT_NE(cold, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(plug(b, PCI_DEVFN(2, 0), true, &err), nullptr);
    EXPECT_EQ(error_text(err), "standard hotplug controller has been disabled for this pci-bridge");
    err = nullptr;
    hotplug_handler_unplug_request(handler(b), DEVICE(cold), &err);
    EXPECT_EQ(error_text(err), "standard hotplug controller has been disabled for this pci-bridge");
    remove(cold);
    remove(b);
}

TEST_F(PciBridgeDevTest, SlotStatesAfterResetThroughBarAndCapability)
{
    PCIDevice *b = bridge_with_shpc();
    PCIDevice *fn = plug(b, PCI_DEVFN(3, 0), false);
    device_cold_reset(DEVICE(b));
    cfg_write(kBridgeDevfn, PCI_BASE_ADDRESS_0, (uint32_t)kShpcBar, 4);
    cfg_write(kBridgeDevfn, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    // From the low bits up, state 2 is enabled, power indicator 1 is on and attention indicator 3
    // is off, giving 0x36. The MRL and presence bits above are 0 for a function that is there with
    // its latch closed.
    EXPECT_EQ(shpc_read(slot_status(3), 2), 0x0036u);
    // Disabled, both indicators off, MRL open, empty; not 66 MHz capable.
    EXPECT_EQ(shpc_read(slot_status(4), 2), 0x0d3fu);
    // The low byte is 31 slots and the next one the first device number, 1, which matches the
    // range 1 to 31 accepted for hot-plug.
    EXPECT_EQ(shpc_read(0x0c, 4), 0xe001011fu);
    EXPECT_EQ(shpc_read(0x13, 1), 1u) << "programming interface 1.0";
    EXPECT_EQ(shpc_read(kSerrInt, 4), 0x0000000fu);

    // The capability window: DWORD select 3 shows the same word.
    uint8_t cap = pci_find_capability(b, PCI_CAP_ID_SHPC);
    ASSERT_NE(cap, 0);
    // The byte at offset 2 selects a dword and offset 4 is the data: 3 * 4 is 0x0c, the word read
    // through the BAR above. The file is 0x24 + 31 * 4 = 160 bytes, so dword 40 is the first one
    // past it.
    cfg_write(kBridgeDevfn, cap + 2, 3, 1);
    EXPECT_EQ(cfg_read(kBridgeDevfn, cap + 4, 4), 0xe001011fu);
    cfg_write(kBridgeDevfn, cap + 2, 40, 1);
    EXPECT_EQ(cfg_read(kBridgeDevfn, cap + 4, 4), 0u) << "past the register file";
    // Writes through the window reach the file: unmask slot 4's events.
    cfg_write(kBridgeDevfn, cap + 2, slot_status(4) / 4, 1);
    // The upper half is the part that takes effect: byte 2 is 0 and clears no event, byte 3 is 0
    // and unmasks the slot's events. The ones in the lower half aim at the status and are dropped.
    cfg_write(kBridgeDevfn, cap + 4, 0x0000ffff, 4);
    EXPECT_EQ(shpc_read(slot_status(4) + 3, 1), 0u);
    EXPECT_EQ(shpc_read(slot_status(4), 2), 0x0d3fu) << "slot status is read-only";
    remove(fn);
    remove(b);
}

TEST_F(PciBridgeDevTest, CommandsEjectReportAndRerun)
{
    PCIDevice *b = bridge_with_shpc();
    // The pointer is not kept, as the eject command below destroys the function.
    plug(b, PCI_DEVFN(3, 0), false);
    // The machine's reset finds the function and enables its slot.
    device_cold_reset(DEVICE(b));
    cfg_write(kBridgeDevfn, PCI_BASE_ADDRESS_0, (uint32_t)kShpcBar, 4);
    cfg_write(kBridgeDevfn, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    ASSERT_EQ(shpc_read(slot_status(3), 2), 0x0036u);
    // "Enable all" while a slot is enabled is refused.
    command(0x49, 0);
    EXPECT_EQ(shpc_read(kCmdStatus, 2), 0x4u);
    // Disabled, power indicator off, attention off: the slot's function goes.
    command(0x3f, 3);
    EXPECT_EQ(PCI_BRIDGE(b)->sec_bus.devices[PCI_DEVFN(3, 0)], nullptr);
    EXPECT_EQ(shpc_read(slot_status(3) + 2, 1), 0x09u);
    EXPECT_EQ(shpc_read(slot_status(3), 2), 0x0d3fu);
    EXPECT_EQ(shpc_read(kSerrInt, 4) & 0x10000, 0x10000u) << "completion detected";
    shpc_write(kSerrInt, 0x10000, 4);
    EXPECT_EQ(shpc_read(kSerrInt, 4) & 0x10000, 0u) << "write 1 to clear";

    // The last two rows depend on the eject above: with slot 3 still enabled, 0x49 was refused
    // with 0x4. A refused command reports completion too, so the bit is cleared before a row and
    // expected after it whatever the status.
    const struct {
        int code, target;
        uint16_t status;
    } cases[] = {
        {0x41, 0, 0x8}, // invalid speed/mode
        {0x40, 0, 0},   // 33 MHz conventional
        {0x01, 0, 0x4}, // slot 0 is no slot
        {0x4a, 0, 0x4}, // unknown code
        {0x49, 0, 0},   // enable all: nothing is enabled, no MRL closed
        {0x48, 0, 0},   // power-only all, likewise
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        shpc_write(kSerrInt, 0x10000, 4);
        command(c.code, c.target);
        EXPECT_EQ(shpc_read(kCmdStatus, 2), c.status);
        EXPECT_EQ(shpc_read(kSerrInt, 4) & 0x10000, 0x10000u);
    }
    // Writing only the target byte runs the command in the code byte again.
    shpc_write(kSerrInt, 0x10000, 4);
    shpc_write(kCmdCode, 0x41, 1);
    shpc_write(kCmdStatus, 0, 2);
    // Cleared right before the target write, so the completion seen at the end belongs to that
    // write and not to the one of the code byte.
    shpc_write(kSerrInt, 0x10000, 4);
    shpc_write(kCmdTarget, 2, 1);
    EXPECT_EQ(shpc_read(kCmdStatus, 2), 0x8u);
    EXPECT_EQ(shpc_read(kSerrInt, 4) & 0x10000, 0x10000u);
    remove(b);
}

TEST_F(PciBridgeDevTest, HotPlugEventsRaiseIntxUntilCleared)
{
    PCIDevice *b = bridge_with_shpc();
    shpc_write(kSerrInt, 0x4, 4);            // global interrupt mask clear, completion masked
    // 0x7e leaves bit 0 clear. Button and MRL events are still latched but raise nothing, so
    // acknowledging presence alone is enough to lower the line further down.
    shpc_write(slot_status(2) + 3, 0x7e, 1); // presence-change events unmasked
    EXPECT_EQ(irq_level[0], 0);
    PCIDevice *fn = plug(b, PCI_DEVFN(2, 0), true);
    EXPECT_EQ(shpc_read(slot_status(2) + 2, 1), 0x0du) << "button, MRL, presence";
    EXPECT_EQ(shpc_read(slot_status(2), 2) & 0x0f00, 0u) << "MRL closed, 7.5 W present";
    EXPECT_EQ(shpc_read(0x18, 4), 1u << 2) << "interrupt locator";
    EXPECT_EQ(irq_level[0], 1);
    shpc_write(slot_status(2) + 2, 0x01, 1);
    EXPECT_EQ(irq_level[0], 0);
    EXPECT_EQ(shpc_read(0x18, 4), 0u);

    // The guest's driver powers and enables the slot.
    command(0x06, 2);
    EXPECT_EQ(shpc_read(slot_status(2), 2) & 0x0f, 0x06u);
    // An unplug request latches the button; the guest's power-off ejects.
    hotplug_handler_unplug_request(handler(b), DEVICE(fn), &error_abort);
    EXPECT_EQ(shpc_read(slot_status(2) + 2, 1) & 0x04, 0x04u);
    EXPECT_NE(PCI_BRIDGE(b)->sec_bus.devices[PCI_DEVFN(2, 0)], nullptr);
    command(0x3f, 2);
    EXPECT_EQ(PCI_BRIDGE(b)->sec_bus.devices[PCI_DEVFN(2, 0)], nullptr);
    remove(b);
}

TEST_F(PciBridgeDevTest, HotPlugRefusals)
{
    PCIDevice *b = bridge_with_shpc();
    Error *err = nullptr;
    EXPECT_EQ(plug(b, PCI_DEVFN(0, 0), true, &err), nullptr);
    EXPECT_EQ(error_text(err), "Unsupported PCI slot 0 for standard hotplug controller. Valid "
                               "slots are between 1 and 31.");
    PCIDevice *fn = plug(b, PCI_DEVFN(4, 0), false);
    command(0x08 | 0x02, 4); // enabled, power indicator blinking
    err = nullptr;
    hotplug_handler_unplug_request(handler(b), DEVICE(fn), &err);
    EXPECT_EQ(error_text(err), "Hot-unplug failed: guest is busy (power indicator blinking)");
    EXPECT_EQ(PCI_BRIDGE(b)->sec_bus.devices[PCI_DEVFN(4, 0)], fn);
    remove(fn);
    remove(b);
}

TEST_F(PciBridgeDevTest, MsiSendsOneMessagePerChange)
{
    // The bridge offers MSI only if this global is set when it is realized. It is put back at the
    // end so that other tests see the bridge on INTx.
    msi_nonbroken = true;
    // Nothing takes the region out again, so a static flag keeps a repeated run in one process
    // from adding it twice.
    static bool doorbell_mapped;
    if (!doorbell_mapped) {
        add_io(get_system_memory(), kMsiDoorbell, &doorbell_ops, nullptr, "doorbell", 0x1000);
        doorbell_mapped = true;
    }
    PCIDevice *b = bridge_with_shpc();
    ASSERT_TRUE(msi_present(b));
    cfg_write(kBridgeDevfn, b->msi_cap + 4, (uint32_t)kMsiDoorbell, 4);
    cfg_write(kBridgeDevfn, b->msi_cap + 8, 0, 4);
    cfg_write(kBridgeDevfn, b->msi_cap + 12, 0x4055, 2);
    // Enabled last, when address and data are complete, since a message could otherwise go to a
    // half-programmed address.
    cfg_write(kBridgeDevfn, b->msi_cap + 2, PCI_MSI_FLAGS_ENABLE, 2);
    shpc_write(kSerrInt, 0x4, 4);
    shpc_write(slot_status(6) + 3, 0x7e, 1);
    PCIDevice *fn = plug(b, PCI_DEVFN(6, 0), true);
    EXPECT_EQ(messages, std::vector<uint32_t>{0x4055});
    // A further write with the event still pending sends nothing, and INTx stays low.
    shpc_write(slot_status(6) + 3, 0x7e, 1);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(irq_level[0], 0);
    // Clearing the event also changes the interrupt state, from pending to idle, and sends a
    // second message.
    shpc_write(slot_status(6) + 2, 0x01, 1);
    EXPECT_EQ(messages, (std::vector<uint32_t>{0x4055, 0x4055}));
    remove(fn);
    remove(b);
    msi_nonbroken = false;
}

TEST_F(PciBridgeDevTest, SavedStateCarriesTheControllerRegisters)
{
    PCIDevice *b = bridge_with_shpc();
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(b)->vmsd;
    ASSERT_STREQ(vmsd->name, "pci_bridge");
    shpc_write(slot_status(9) + 3, 0x11, 1);
    std::vector<uint8_t> bytes = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { ASSERT_EQ(vmstate_save_state(f, vmsd, b, nullptr, &error_abort), 0); });
    // The last 160 bytes are the controller's register file, the 256 the bridge's configuration
    // space.
    EXPECT_EQ(bytes.size(), 4 + 256 + 16 + 160u);
    // Changed after saving, so the 0x11 read below can only come from the load.
    shpc_write(slot_status(9) + 3, 0x7f, 1);
    ZUVOFile *f = zuvo_test_input(bytes);
    ASSERT_EQ(vmstate_load_state(f, vmsd, b, vmsd->version_id, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(shpc_read(slot_status(9) + 3, 1), 0x11u);

    // A register file cut short is refused.
    bytes.resize(bytes.size() - 1);
    f = zuvo_test_input(bytes);
    Error *err = nullptr;
    EXPECT_LT(vmstate_load_state(f, vmsd, b, vmsd->version_id, &err), 0);
    zuvo_fclose(f);
    EXPECT_EQ(error_text(err), "Failed to load element of type shpc for shpc");
    remove(b);
}
