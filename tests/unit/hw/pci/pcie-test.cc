// PCI Express: the Express capability's registers and masks, the extended
// capability list, link fields and their sync, and native hot-plug of a
// root port's slot driven by configuration cycles as a guest's driver does.
#include "pci-fixture.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci/msi.h"
#include "hw/core/hotplug.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_doe.h"
#include "migration/stream-util.h"
#include "util/error.h"

namespace
{
// Drives emulated PCI Express functions through configuration-space reads and writes and compares
// the raw register values that come back. The fixture puts an Express root bus under the base
// fixture's host and records interrupt line levels in a global array. Slot tests first create a
// root port, which also stores the capability offset that the port accessors add to their register
// numbers, and then plug an endpoint into the port's secondary bus. A child is removed before its
// port. Tests of extended capabilities bypass the bus lookup and address the function directly,
// because their offsets lie above 0xff.
constexpr int kPortDevfn = PCI_DEVFN(2, 0);
constexpr int kEpDevfn = PCI_DEVFN(3, 0);

// Last level seen on each of the four lines. It is global because the callback gets no fixture
// pointer, so SetUp has to clear it or a level would leak into the next test.
int irq_level[4];
void record_irq(void *, int irq, int level)
{
    irq_level[irq] = level;
}
// Identity mapping that ignores the slot: pin 0 (INTA) of a function on the root bus lands in
// irq_level[0] whatever its device number. The result stays within the four entries that
// record_irq indexes without a check.
int map_pin(PCIDevice *, int pin)
{
    return pin;
}
} // namespace

class PcieTest : public PciTest
{
  protected:
    // Tests written against plain PciTest do not get this override;
    // FailoverPrimaryNeedsAnExpressBus depends on that.
    const char *root_bus_type() override { return TYPE_PCIE_BUS; }
    void SetUp() override
    {
        // The base must run first, since host->bus is used right below.
        PciTest::SetUp();
        memset(irq_level, 0, sizeof(irq_level));
        pci_bus_irqs(host->bus, record_irq, nullptr, 4);
        pci_bus_map_irqs(host->bus, map_pin);
    }

    // A root port at 02.0 whose secondary bus is bus 1; its capability offset in CAP.
    PCIDevice *add_port(const char *type = TYPE_TEST_PCIE_ROOT_PORT, bool hotplugged = false)
    {
        PCIDevice *p = add(type, kPortDevfn, &error_abort, false, 0, hotplugged);
        cap = p->exp.exp_cap;
        // Secondary and subordinate are both 1, so the port forwards configuration cycles for bus
        // 1 only.
        cfg_write(kPortDevfn, PCI_SECONDARY_BUS, 1, 1);
        cfg_write(kPortDevfn, PCI_SUBORDINATE_BUS, 1, 1);
        return p;
    }
    // Realizes an endpoint on the port's secondary bus. Returns null with errp set when the port
    // refuses it; with the default errp a refusal aborts the test instead. The creation reference
    // is dropped here, so the returned pointer is borrowed from the bus.
    PCIDevice *plug(PCIDevice *port, int devfn, bool hotplugged, Error **errp = &error_abort)
    {
        DeviceState *dev = zdev_new(TYPE_TEST_PCIE_EP);
        object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
        // Has to be set before realization, when the port's plug handling runs: it decides between
        // silent presence and a hot-plug event.
        dev->hotplugged = hotplugged;
        if (!zdev_realize_and_unref(dev, BUS(&PCI_BRIDGE(port)->sec_bus), errp)) {
            return nullptr;
        }
        return PCI_DEVICE(dev);
    }
    // Usable only after add_port, as cap is 0 until then and reg would address the plain PCI
    // header.
    uint32_t port_read(int reg, unsigned len) { return cfg_read(kPortDevfn, cap + reg, len); }
    void port_write(int reg, uint32_t v, unsigned len) { cfg_write(kPortDevfn, cap + reg, v, len); }
    // The mmconfig-style path a guest uses for offsets above 0xff.
    static uint32_t ext_read(PCIDevice *d, uint32_t addr)
    {
        // The access is fixed at 4 bytes, so two 16-bit registers arrive together: for ATS at
        // 0x100, a read of 0x104 has the capability in the low half and the control in the high
        // half.
        return pci_host_config_read_common(d, addr, PCIE_CONFIG_SPACE_SIZE, 4);
    }
    static void ext_write(PCIDevice *d, uint32_t addr, uint32_t v)
    {
        pci_host_config_write_common(d, addr, PCIE_CONFIG_SPACE_SIZE, v, 4);
    }

    // Offset of the Express capability in the port added last; a second add_port in the same test
    // replaces it.
    int cap = 0;
};

TEST_F(PcieTest, EndpointCapabilityRegistersAndMasks)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCIE_EP, kEpDevfn);
    ASSERT_EQ(d->exp.exp_cap, 0x40);
    EXPECT_EQ(pcie_cap_get_version(d), 2);
    EXPECT_EQ(pcie_cap_get_type(d), PCI_EXP_TYPE_ENDPOINT);
    EXPECT_EQ(cfg_read(kEpDevfn, 0x40, 1), PCI_CAP_ID_EXP);
    // Role-based error reporting, extended tags, FLR.
    EXPECT_EQ(cfg_read(kEpDevfn, 0x40 + PCI_EXP_DEVCAP, 4), 0x10008020u);
    // 0x411 splits into speed 1 (2.5 GT/s), width 1 in bits 9:4 and L0s support in bit 10. Link
    // Status below repeats speed and width as 0x11.
    EXPECT_EQ(cfg_read(kEpDevfn, 0x40 + PCI_EXP_LNKCAP, 4), 0x411u);
    EXPECT_EQ(cfg_read(kEpDevfn, 0x40 + PCI_EXP_LNKSTA, 2), 0x11u);
    EXPECT_EQ(cfg_read(kEpDevfn, 0x40 + PCI_EXP_DEVCAP2, 4), 0x300000u);
    // Device Control: the four error enables, Initiate FLR self-clearing.
    cfg_write(kEpDevfn, 0x40 + PCI_EXP_DEVCTL, 0xffff, 2);
    EXPECT_EQ(cfg_read(kEpDevfn, 0x40 + PCI_EXP_DEVCTL, 2), 0x000fu);
    // Link Status is not compared on migration.
    EXPECT_EQ(pci_get_word(d->cmask + 0x40 + PCI_EXP_LNKSTA), 0);
    pcie_cap_flags_set_vector(d, 7);
    EXPECT_EQ(pcie_cap_flags_get_vector(d), 7);
    // The vector sits in bits 13:9: 7 << 9 is 0xe00, plus version 2 and endpoint type 0 gives
    // 0x0e02.
    EXPECT_EQ(cfg_read(kEpDevfn, 0x42, 2), 0x0e02u);
    remove(d);
}

TEST_F(PcieTest, FunctionLevelResetResetsTheFunction)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCIE_EP, kEpDevfn);
    // Gives the command register a nonzero value, so that reading 0 after the reset proves the
    // function was really reset.
    cfg_write(kEpDevfn, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    cfg_write(kEpDevfn, 0x40 + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR | 1, 2);
    EXPECT_EQ(cfg_read(kEpDevfn, PCI_COMMAND, 2), 0u);
    EXPECT_EQ(cfg_read(kEpDevfn, 0x40 + PCI_EXP_DEVCTL, 2) & PCI_EXP_DEVCTL_BCR_FLR, 0u);
    remove(d);
}

TEST_F(PcieTest, ExtendedCapabilityList)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCIE_EP, kEpDevfn);
    // Empty: a null header the guest cannot change.
    EXPECT_EQ(ext_read(d, 0x100), 0u);
    // All ones would show any writable bit in the header.
    ext_write(d, 0x100, 0xffffffff);
    EXPECT_EQ(ext_read(d, 0x100), 0u);
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_ARI), 0);

    pcie_dev_ser_num_init(d, 0x100, 0x0123456789abcdefull);
    // Header layout is ID in bits 15:0, version in 19:16 and next offset in 31:20. Here that is ID
    // 3, version 1 and next 0, the end of the list.
    EXPECT_EQ(ext_read(d, 0x100), 0x00010003u);
    pcie_ari_init(d, 0x140);
    // Adding ARI patched the previous header: 0x140 << 20 is 0x14000000, on top of the unchanged
    // 0x00010003.
    EXPECT_EQ(ext_read(d, 0x100), 0x14010003u);
    EXPECT_EQ(ext_read(d, 0x104), 0x89abcdefu);
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_ARI), 0x140);
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_DSN), 0x100);
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_ATS), 0);

    // Insertion keeps the list sorted; misaligned or clashing offsets are refused.
    EXPECT_FALSE(pcie_insert_capability(d, PCI_EXT_CAP_ID_ATS, 1, 0x102, 8));
    // Taken by the ARI header; the next call clashes with the serial number's.
    EXPECT_FALSE(pcie_insert_capability(d, PCI_EXT_CAP_ID_ATS, 1, 0x140, 8));
    EXPECT_FALSE(pcie_insert_capability(d, PCI_EXT_CAP_ID_ATS, 1, 0x100, 8));
    // Aligned, but 0xffc + 8 runs past the 4096-byte configuration space.
    EXPECT_FALSE(pcie_insert_capability(d, PCI_EXT_CAP_ID_ATS, 1, 0xffc, 8));
    // 0x120 to 0x127 is free between the two neighbours, so the list becomes 0x100, 0x120, 0x140
    // and both links around the new entry must be right.
    EXPECT_TRUE(pcie_insert_capability(d, PCI_EXT_CAP_ID_ATS, 1, 0x120, 8));
    EXPECT_EQ(ext_read(d, 0x100) >> 20, 0x120u);
    EXPECT_EQ(ext_read(d, 0x120), 0x1401000fu);
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_ARI), 0x140);
    // The capability bytes are read-only and checked on migration.
    EXPECT_EQ(d->wmask[0x144], 0);
    EXPECT_EQ(d->cmask[0x144], 0xff);
    remove(d);
}

TEST_F(PcieTest, InsertingIntoAnEmptyListOnlyAt0x100)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCIE_EP, kEpDevfn);
    // A walk of the list starts at 0x100, so with nothing there a header at 0x140 could not be
    // reached. The refusal must leave the list empty for the next call to succeed.
    EXPECT_FALSE(pcie_insert_capability(d, PCI_EXT_CAP_ID_ATS, 1, 0x140, 8));
    EXPECT_TRUE(pcie_insert_capability(d, PCI_EXT_CAP_ID_ATS, 1, 0x100, 8));
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_ATS), 0x100);
    remove(d);
}

TEST_F(PcieTest, SlotLinkFieldsAndSyncWithTheChild)
{
    PCIDevice *port = add_port();
    uint32_t lnkcap = port_read(PCI_EXP_LNKCAP, 4);
    EXPECT_EQ(lnkcap & 0x3ff, 0x43u) << "x4, 8 GT/s";
    EXPECT_EQ(lnkcap & 0x300000, 0x300000u) << "bandwidth notification and DLL active reporting";
    EXPECT_EQ(lnkcap >> 24, 1u) << "port number";
    // A bit vector of supported speeds: bits 1 to 3 stand for 2.5, 5 and 8 GT/s. The target speed
    // below is the matching code 3.
    EXPECT_EQ(port_read(PCI_EXP_LNKCAP2, 4), 0x0eu);
    EXPECT_EQ(port_read(PCI_EXP_LNKCTL2, 2) & 0xf, 3u);
    // 0x0142 is version 2, type 4 in bits 7:4 and the slot bit 0x100.
    EXPECT_EQ(port_read(PCI_EXP_FLAGS, 2), 0x0142u) << "v2 root port with a slot";

    // Without a child the port reports its maxima; a child's link wins, clamped.
    EXPECT_EQ(port_read(PCI_EXP_LNKSTA, 2) & 0x3ff, 0x43u);
    PCIDevice *ep = plug(port, 0, false);
    pcie_cap_fill_link_ep_usp(ep, ZUVO_PCI_EXP_LNK_X2, ZUVO_PCI_EXP_LNK_5GT, false);
    // Both values are below the port's maxima, so they pass unchanged: speed code 2 and width 2 <<
    // 4 make 0x22.
    EXPECT_EQ(port_read(PCI_EXP_LNKSTA, 2) & 0x3ff, 0x22u);
    // Asks for more than the port has: x16 at 16 GT/s is cut to x4 at 8 GT/s, 0x43 again. The last
    // argument requests flit mode, which shows up in the port's Link Status 2.
    pcie_cap_fill_link_ep_usp(ep, ZUVO_PCI_EXP_LNK_X16, ZUVO_PCI_EXP_LNK_16GT, true);
    EXPECT_EQ(pci_get_word(ep->config + ep->exp.exp_cap + PCI_EXP_LNKSTA) & 0x3ff, 0x43u)
        << "the endpoint takes the port's negotiated link";
    EXPECT_EQ(port_read(PCI_EXP_LNKSTA2, 2) & PCI_EXP_LNKSTA2_FLIT, PCI_EXP_LNKSTA2_FLIT);
    remove(ep);
    remove(port);
}

TEST_F(PcieTest, ColdPlugShowsPresenceWithoutAnEvent)
{
    PCIDevice *port = add_port();
    PCIDevice *ep = plug(port, 0, false);
    // Equality, not a mask: a presence-changed or attention-button bit would fail here.
    EXPECT_EQ(port_read(PCI_EXP_SLTSTA, 2), PCI_EXP_SLTSTA_PDS);
    EXPECT_NE(port_read(PCI_EXP_LNKSTA, 2) & PCI_EXP_LNKSTA_DLLLA, 0u);
    uint32_t sltcap = port_read(PCI_EXP_SLTCAP, 4);
    // The physical slot number occupies bits 31:19.
    EXPECT_EQ(sltcap >> 19, (uint32_t)TEST_PCIE_SLOT_NR);
    // Of the seven low bits only bit 2, the MRL sensor, is absent; surprise removal (bit 5) is
    // included.
    EXPECT_EQ(sltcap & 0x7f, 0x7bu) << "button, power controller, indicators, hot-plug";
    // Below an Express port every function's function 0 is 00.0.
    EXPECT_EQ(pci_get_function_0(ep), ep);
    remove(ep);
    remove(port);
}

TEST_F(PcieTest, HotPlugRaisesTheEventAndTheGuestAcknowledgesIt)
{
    PCIDevice *port = add_port();
    // Command-completed interrupts are left disabled on purpose for this test: the CC bit may then
    // become pending without raising the line.
    port_write(PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE, 2);
    // Enabling the interrupt completed a command, which the guest did not enable.
    EXPECT_EQ(port_read(PCI_EXP_SLTSTA, 2), PCI_EXP_SLTSTA_CC);
    EXPECT_EQ(irq_level[0], 0);
    PCIDevice *ep = plug(port, 0, true);
    EXPECT_EQ(port_read(PCI_EXP_SLTSTA, 2),
              PCI_EXP_SLTSTA_PDS | PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_CC);
    EXPECT_EQ(irq_level[0], 1) << "the port's INTA";
    // Acknowledging only one of two pending events keeps the line up.
    port_write(PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDC, 2);
    EXPECT_EQ(irq_level[0], 1);
    // Status bits are write-1-to-clear. The register went from 0x59 to 0x51 with the first
    // acknowledgement; clearing 0x11 now leaves 0x40, the read-only presence state, and no enabled
    // event.
    port_write(PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_CC, 2);
    EXPECT_EQ(irq_level[0], 0);
    EXPECT_EQ(port_read(PCI_EXP_SLTSTA, 2), PCI_EXP_SLTSTA_PDS);
    remove(ep);
    remove(port);
}

TEST_F(PcieTest, ClearingEventsThatWereNotPendingIsUndone)
{
    PCIDevice *port = add_port();
    PCIDevice *ep = plug(port, 0, false);
    // Planted directly in the configuration bytes, which bypasses the event code and leaves the
    // interrupt line alone.
    pci_set_word(port->config + cap + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS | PCI_EXP_SLTSTA_PDC);
    // Names five events while only PDC (0x08) is pending. Since the write claims events the guest
    // cannot have seen, the old event bits are restored and 0x08 reads back.
    port_write(PCI_EXP_SLTSTA, 0x1f, 2);
    EXPECT_EQ(port_read(PCI_EXP_SLTSTA, 2) & 0x1f, PCI_EXP_SLTSTA_PDC);
    // A 4-byte write from Slot Control carries the status in its high half.
    port_write(PCI_EXP_SLTCTL, (uint32_t)PCI_EXP_SLTSTA_PDC << 16 | port_read(PCI_EXP_SLTCTL, 2),
               4);
    // This time the write named just the pending bit, so it counts as a genuine acknowledgement.
    // Its low half wrote back the current Slot Control to leave that unchanged.
    EXPECT_EQ(port_read(PCI_EXP_SLTSTA, 2) & PCI_EXP_SLTSTA_PDC, 0u);
    remove(ep);
    remove(port);
}

TEST_F(PcieTest, UnplugRefusals)
{
    PCIDevice *port = add_port();
    PCIDevice *ep = plug(port, 0, false);
    HotplugHandler *hh = HOTPLUG_HANDLER(port);
    // One row per reason to refuse: ctl_bits is the power indicator setting to write, interlock
    // tells whether the electromechanical lock is engaged as well.
    const struct {
        uint16_t ctl_bits;
        bool interlock;
        const char *message;
    } cases[] = {
        {PCI_EXP_SLTCTL_PWR_IND_BLINK, false,
         "Hot-unplug failed: guest is busy (power indicator blinking)"},
        {PCI_EXP_SLTCTL_PWR_IND_ON, true,
         "slot is electromechanically locked: Device or resource busy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // The indicator is a two-bit field, so the old setting must be masked out before the new
        // one is ORed in.
        uint16_t ctl =
            (uint16_t)((port_read(PCI_EXP_SLTCTL, 2) & ~PCI_EXP_SLTCTL_PIC) | c.ctl_bits);
        // Writing 1 to EIC toggles the lock rather than setting it, and the state is visible only
        // as EIS in Slot Status.
        port_write(PCI_EXP_SLTCTL, ctl | (c.interlock ? PCI_EXP_SLTCTL_EIC : 0), 2);
        EXPECT_EQ(port_read(PCI_EXP_SLTCTL, 2) & PCI_EXP_SLTCTL_EIC, 0u) << "reads 0";
        Error *err = nullptr;
        hotplug_handler_unplug_request(hh, DEVICE(ep), &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.message);
        error_free(err);
        // A refused request must have no side effect: the device stays on the bus and no deletion
        // is marked as pending.
        EXPECT_EQ(PCI_BRIDGE(port)->sec_bus.devices[0], ep);
        EXPECT_FALSE(DEVICE(ep)->pending_deleted_event);
        if (c.interlock) {
            port_write(PCI_EXP_SLTCTL, ctl | PCI_EXP_SLTCTL_EIC, 2); // toggles it back
        }
    }
    EXPECT_EQ(port_read(PCI_EXP_SLTSTA, 2) & PCI_EXP_SLTSTA_EIS, 0u);
    remove(ep);
    remove(port);

    // A port without native hot-plug refuses both directions.
    port = add_port(TYPE_TEST_PCIE_ROOT_PORT_NOHP);
    EXPECT_EQ(port_read(PCI_EXP_SLTCAP, 4) & PCI_EXP_SLTCAP_HPC, 0u);
    Error *err = nullptr;
    // The hotplugged flag is what gets refused, so plug returns null and hands the error to the
    // caller.
    EXPECT_EQ(plug(port, 0, true, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Hot-plug failed: unsupported by the port device ''");
    error_free(err);
    remove(port);
}

TEST_F(PcieTest, GuestPowerOffRemovesTheDevice)
{
    PCIDevice *port = add_port();
    plug(port, 0, false);
    uint16_t ctl = (uint16_t)port_read(PCI_EXP_SLTCTL, 2);
    // A clear PCC bit means power is on, so 0x300 is the indicator's "off" code alone.
    EXPECT_EQ(ctl & (PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC), 0x300u) << "powered, indicator off";
    // An unplug request presses the attention button; the guest powers off.
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(port),
                                   DEVICE(PCI_BRIDGE(port)->sec_bus.devices[0]), &error_abort);
    EXPECT_NE(port_read(PCI_EXP_SLTSTA, 2) & PCI_EXP_SLTSTA_ABP, 0u);
    // The request only notifies the guest; the device stays until the guest reacts.
    EXPECT_NE(PCI_BRIDGE(port)->sec_bus.devices[0], nullptr);
    // Removal takes power off together with indicator off. The indicator was off already, so the
    // power bit is the change: the two fields go from 0x300 to 0x700.
    port_write(PCI_EXP_SLTCTL, ctl | PCI_EXP_SLTCTL_PWR_OFF | PCI_EXP_SLTCTL_PWR_IND_OFF, 2);
    EXPECT_EQ(PCI_BRIDGE(port)->sec_bus.devices[0], nullptr);
    uint16_t sta = (uint16_t)port_read(PCI_EXP_SLTSTA, 2);
    EXPECT_EQ(sta & (PCI_EXP_SLTSTA_PDS | PCI_EXP_SLTSTA_PDC), PCI_EXP_SLTSTA_PDC);
    EXPECT_EQ(port_read(PCI_EXP_LNKSTA, 2) & PCI_EXP_LNKSTA_DLLLA, 0u);
    // The endpoint went away with the power-off, so only the port is left to remove.
    remove(port);
}

TEST_F(PcieTest, ResetPowersAnOccupiedSlotAndNotAnEmptyOne)
{
    PCIDevice *port = add_port();
    // With no child, reset leaves PCC set and the indicator off, 0x700 in the two fields. The
    // second reset below runs with a child and must give 0x100: powered, indicator on.
    device_cold_reset(DEVICE(port));
    EXPECT_EQ(port_read(PCI_EXP_SLTCTL, 2) & (PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC),
              (uint32_t)(PCI_EXP_SLTCTL_PWR_OFF | PCI_EXP_SLTCTL_PWR_IND_OFF));
    PCIDevice *ep = plug(port, 0, false);
    // Leaves two stale events for the reset to drop while presence must survive it.
    pci_set_word(port->config + cap + PCI_EXP_SLTSTA,
                 PCI_EXP_SLTSTA_PDS | PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_ABP);
    device_cold_reset(DEVICE(port));
    EXPECT_EQ(port_read(PCI_EXP_SLTCTL, 2) & (PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC),
              (uint32_t)PCI_EXP_SLTCTL_PWR_IND_ON);
    EXPECT_EQ(port_read(PCI_EXP_SLTSTA, 2), PCI_EXP_SLTSTA_PDS) << "presence stays";
    EXPECT_TRUE(ep->enabled);
    remove(ep);
    remove(port);
}

TEST_F(PcieTest, ExpressFunctionSavesItsWholeConfigurationSpace)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCIE_EP, kEpDevfn);
    pcie_dev_ser_num_init(d, 0x100, 42);
    std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) { pci_device_save(d, f); });
    // The configuration bytes start at offset 4 of the stream, and 16 more bytes follow them. The
    // size would fall short if only the 256 bytes of conventional space were saved.
    EXPECT_EQ(bytes.size(), 4 + 4096 + 16u);
    // Low byte of the serial number, which follows the 4-byte header at 0x100; it shows that
    // extended space is in the stream.
    EXPECT_EQ(bytes[4 + 0x104], 42);
    ZUVOFile *f = zuvo_test_input(bytes);
    EXPECT_EQ(pci_device_load(d, f), 0);
    zuvo_fclose(f);
    remove(d);
}

TEST_F(PcieTest, FailoverPrimaryRules)
{
    // Tries to realize a failover primary and returns the error text, or an empty string on
    // success. A device that was accepted is unparented again, so the same devfn is free for the
    // next call in either case.
    auto failover = [&](const char *type, int devfn, bool multifunction) {
        DeviceState *dev = zdev_new(type);
        object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
        object_property_set_bool(OBJECT(dev), "multifunction", multifunction, &error_abort);
        object_property_set_str(OBJECT(dev), "failover_pair_id", "standby", &error_abort);
        Error *err = nullptr;
        std::string msg;
        if (zdev_realize_and_unref(dev, BUS(host->bus), &err)) {
            EXPECT_TRUE(dev->allow_unplug_during_migration);
            object_unparent(OBJECT(dev));
        } else {
            msg = error_get_pretty(err);
            error_free(err);
        }
        EXPECT_EQ(host->bus->devices[devfn], nullptr);
        return msg;
    };
    EXPECT_EQ(failover(TYPE_TEST_PCIE_EP, kEpDevfn, false),
              "failover primary device is not an Ethernet device");
    // The multifunction flag is enough to be refused, even at function 0; the next case is refused
    // for sitting at function 2 without the flag.
    EXPECT_EQ(failover(TYPE_TEST_PCIE_NIC, kEpDevfn, true),
              "failover: primary device must be in its own PCI slot");
    EXPECT_EQ(failover(TYPE_TEST_PCIE_NIC, PCI_DEVFN(3, 2), false),
              "failover: primary device must be in its own PCI slot");
    EXPECT_EQ(failover(TYPE_TEST_PCIE_NIC, kEpDevfn, false), "");
}

// Runs on the base fixture for its non-Express bus. The device is the NIC type, so the Ethernet
// rule cannot be what refuses it.
TEST_F(PciTest, FailoverPrimaryNeedsAnExpressBus)
{
    DeviceState *dev = zdev_new(TYPE_TEST_PCIE_NIC);
    object_property_set_str(OBJECT(dev), "failover_pair_id", "standby", &error_abort);
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize_and_unref(dev, BUS(host->bus), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "failover primary device must be on PCIExpress bus");
    error_free(err);
}

TEST_F(PcieTest, VirtualFunctionsOfATypeThatHasNoneAreRefused)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCIE_EP, kEpDevfn);
    Error *err = nullptr;
    // The same type is accepted as an ordinary function just above; setting sriov-pf alone turns
    // it into a refused virtual function. Its slot must be empty afterwards.
    DeviceState *vf = zdev_new(TYPE_TEST_PCIE_EP);
    object_property_set_str(OBJECT(vf), "sriov-pf", "pf0", &error_abort);
    object_property_set_int(OBJECT(vf), "addr", PCI_DEVFN(4, 0), &error_abort);
    EXPECT_FALSE(zdev_realize_and_unref(vf, BUS(host->bus), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "user cannot create SR-IOV VF with this device type");
    error_free(err);
    EXPECT_EQ(host->bus->devices[PCI_DEVFN(4, 0)], nullptr);
    remove(d);
}

TEST_F(PcieTest, SmallExtendedCapabilitiesAndTheirEnables)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCIE_EP, kEpDevfn, true);
    // The offsets are packed: the first three capabilities take 8 bytes apiece, and PRI runs from
    // 0x118 up to its allocation register at 0x124.
    pcie_ats_init(d, 0x100, true);
    pcie_acs_init(d, 0x108);
    pcie_pasid_init(d, 0x110, 20, true, false);
    pcie_pri_init(d, 0x118, 0x40, true);
    EXPECT_EQ(ext_read(d, 0x104), 0x0020u) << "ATS: page aligned, control 0";
    EXPECT_EQ(ext_read(d, 0x10c), 0u) << "ACS of a multi-function endpoint offers nothing";
    // The width is in bits 12:8, 20 being 0x14, and bit 1 is execute permission, giving 0x1402.
    EXPECT_EQ(ext_read(d, 0x114), 0x1402u) << "PASID: 20 bits, execute permission";
    // Status is the high half: bit 8 is "stopped" and bit 15 tells that responses need a PASID,
    // together 0x8100.
    EXPECT_EQ(ext_read(d, 0x11c), 0x81000000u) << "PRI: stopped, PASID in responses";
    EXPECT_EQ(ext_read(d, 0x120), 0x40u);
    // Everything off until the guest enables it; the predicates follow.
    EXPECT_FALSE(pcie_ats_enabled(d));
    EXPECT_FALSE(pcie_pasid_enabled(d));
    EXPECT_FALSE(pcie_pri_enabled(d));
    EXPECT_EQ(pcie_pri_get_req_alloc(d), 0u);
    // Only the high half, the control register, is set to ones. 0x800f sticks: the enable bit 15
    // and four bits of STU.
    ext_write(d, 0x104, 0xffff0000);
    EXPECT_EQ(ext_read(d, 0x104), 0x800f0020u) << "enable and STU writable";
    EXPECT_TRUE(pcie_ats_enabled(d));
    ext_write(d, 0x114, 0xffff1402);
    // Three control bits stick out of sixteen: enable, execute and privileged mode, which the two
    // predicates below read.
    EXPECT_EQ(ext_read(d, 0x114), 0x00071402u);
    EXPECT_TRUE(pcie_pasid_enabled(d));
    EXPECT_TRUE(pcie_pasid_priv_enabled(d));
    ext_write(d, 0x11c, 0xffffffff);
    EXPECT_EQ(ext_read(d, 0x11c), 0x81000003u) << "control bits 1:0; status bits are W1C";
    // Allocation is a separate register from the enable, which the previous write already set; the
    // capacity of 0x40 at 0x120 is unaffected.
    ext_write(d, 0x124, 0x20);
    EXPECT_TRUE(pcie_pri_enabled(d));
    EXPECT_EQ(pcie_pri_get_req_alloc(d), 0x20u);
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_PRI), 0x118);
    remove(d);
}

TEST_F(PcieTest, EndpointTypeFollowsTheBusAndVersionOneIsShort)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCIE_EP, kEpDevfn);
    // The realized device already holds a version 2 capability at 0x40; it has to go before a
    // version 1 capability can take the same offset.
    pcie_cap_exit(d);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_EXP), 0);
    // On an Express root bus an endpoint is integrated in the root complex.
    ASSERT_GE(pcie_endpoint_cap_v1_init(d, 0x40), 0);
    EXPECT_EQ(pcie_cap_get_type(d), PCI_EXP_TYPE_RC_END);
    EXPECT_EQ(pcie_cap_get_version(d), 1);
    // Twenty bytes: a capability fits right after.
    EXPECT_EQ(pci_add_capability(d, PCI_CAP_ID_VNDR, 0, 4, &error_abort), 0x54);
    remove(d);
}
