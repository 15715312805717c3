// PCI-to-PCI bridges: configuration cycles reaching a secondary bus by its
// number, the forwarding windows seen from system memory and I/O, secondary
// bus reset, the INTx swizzle through one and two bridges, device paths and
// the resource-reservation capability.
#include "pci-fixture.h"
#include "migration/stream-util.h"
#include "hw/pci/pci-iommu.h"
#include "hw/nvram/fw_cfg.h"
#include "util/error.h"
#include "hw/pci/pci_bridge.h"

#include <vector>

namespace
{
struct PinRecord {
    int level[4] = {};
};
void record_pin(void *opaque, int irq, int level)
{
    static_cast<PinRecord *>(opaque)->level[irq] = level;
}
// The root bus shows each pin as it arrives, so the swizzle is what the test sees.
int map_by_pin(PCIDevice *, int pin)
{
    return pin;
}
} // namespace

// Two bus levels are in play: the fixture's root bus, reached with cfg_read and cfg_write, and the
// secondary bus embedded in a bridge, reached with the _bus variants once the bridge has its
// numbers. Since that bus lives inside the bridge, tests take the functions behind a bridge away
// before the bridge itself.
class PciBridgeTest : public PciTest
{
  protected:
    PCIDevice *add_on(PCIBus *bus, const char *type, int devfn)
    {
        DeviceState *dev = zdev_new(type);
        EXPECT_TRUE(object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort));
        zdev_realize_and_unref(dev, BUS(bus), &error_abort);
        return PCI_DEVICE(dev);
    }
    // A bridge at DEVFN of the root bus with secondary and subordinate SEC.
    PCIBridge *add_bridge(int devfn, int sec)
    {
        PCIDevice *b = add_ok(TYPE_TEST_PCI_BRIDGE_FN, devfn);
        // One dword holds the primary, secondary and subordinate numbers in bytes 0 to 2, so sec =
        // 1 writes 0x00010100. Until this is done no configuration cycle for the secondary bus
        // gets through.
        cfg_write(devfn, PCI_PRIMARY_BUS, 0x00 | (sec << 8) | (sec << 16), 4);
        return PCI_BRIDGE(b);
    }
    static uint32_t cfg_read_bus(int bus, int devfn, int reg)
    {
        out(0xcf8, cfg_addr(bus, devfn, reg), 4);
        return in(0xcfc, 4);
    }
    static void cfg_write_bus(int bus, int devfn, int reg, uint32_t v, unsigned len)
    {
        out(0xcf8, cfg_addr(bus, devfn, reg), 4);
        out(0xcfc + (reg & 3), v, len);
    }
    static uint32_t mem_read(uint64_t addr)
    {
        uint32_t v = 0;
        address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, 4);
        return v;
    }
};

TEST_F(PciBridgeTest, ConfigurationCyclesReachTheSecondaryBusByNumber)
{
    PCIBridge *br = add_bridge(PCI_DEVFN(0x1e, 0), 1);
    PCIDevice *d = add_on(&br->sec_bus, TYPE_TEST_PCI_FN, PCI_DEVFN(1, 3));
    EXPECT_EQ(cfg_read_bus(1, PCI_DEVFN(1, 3), 0), (TEST_PCI_DEVICE << 16) | TEST_PCI_VENDOR);
    EXPECT_EQ(cfg_read_bus(2, PCI_DEVFN(1, 3), 0), 0xffffffffu) << "outside secondary..subordinate";
    // The dword at the revision id holds the class code in its upper half: 0x0604, a PCI-to-PCI
    // bridge.
    EXPECT_EQ(cfg_read(PCI_DEVFN(0x1e, 0), PCI_REVISION_ID, 4) >> 16, 0x0604u);
    EXPECT_EQ(cfg_read(PCI_DEVFN(0x1e, 0), PCI_HEADER_TYPE, 1), 1u);

    g_autofree char *path = pcibus_get_dev_path(DEVICE(d));
    // The bridge appears by domain, bus, slot and function, the function behind it by slot and
    // function alone. The secondary bus number, which the guest can change, is not part of the
    // path.
    EXPECT_STREQ(path, "0000:00:1e.0:01.3");
    // Written straight into the configuration array, as the class is read-only for the guest.
    // 0x0200 is an Ethernet controller, which gives the node its name; the 1,3 is slot and
    // function.
    pci_set_word(d->config + PCI_CLASS_DEVICE, 0x0200);
    g_autofree char *fw = pcibus_get_fw_dev_path(DEVICE(d));
    EXPECT_STREQ(fw, "ethernet@1,3");

    // While the secondary bus is held in reset it answers nothing.
    cfg_write(PCI_DEVFN(0x1e, 0), PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_BUS_RESET, 2);
    EXPECT_EQ(cfg_read_bus(1, PCI_DEVFN(1, 3), 0), 0xffffffffu);
    cfg_write(PCI_DEVFN(0x1e, 0), PCI_BRIDGE_CONTROL, 0, 2);
    EXPECT_EQ(cfg_read_bus(1, PCI_DEVFN(1, 3), 0) & 0xffff, TEST_PCI_VENDOR);
    object_unparent(OBJECT(d));
    remove(&br->parent_obj);
}

TEST_F(PciBridgeTest, WindowDecoding)
{
    PCIBridge *br = add_bridge(PCI_DEVFN(2, 0), 1);
    PCIDevice *b = &br->parent_obj;
    // The low half of a value is the base register, the high half the limit. For 0xfe1ffe00 that
    // is 0xfe00 and 0xfe1f: the base is 0xfe000000, and the limit is 0xfe10 shifted up with its
    // low 20 bits filled, 0xfe1fffff. The I/O pair is two bytes, 0x21 and 0x31, whose upper
    // nibbles give 0x2000 and 0x3fff. A base above its limit is the empty window.
    static const struct {
        const char *what;
        int reg;
        uint32_t value;
        unsigned len;
        uint8_t type;
        uint64_t base, limit;
    } cases[] = {
        {"memory", PCI_MEMORY_BASE, 0xfe1ffe00, 4, 0, 0xfe000000, 0xfe1fffff},
        {"memory, empty", PCI_MEMORY_BASE, 0x0000fff0, 4, 0, 0xfff00000, 0x000fffff},
        {"16-bit I/O", PCI_IO_BASE, 0x3121, 2, PCI_BASE_ADDRESS_SPACE_IO, 0x2000, 0x3fff},
        {"prefetchable, 64-bit", PCI_PREF_MEMORY_BASE, 0x00100000, 4, PCI_BASE_ADDRESS_MEM_PREFETCH,
         0x800000000ull, 0x8001fffffull},
    };
    // Set before the loop, as the prefetchable row writes just the low halves and expects 8 in
    // bits 32 and up.
    cfg_write(PCI_DEVFN(2, 0), PCI_PREF_BASE_UPPER32, 8, 4);
    cfg_write(PCI_DEVFN(2, 0), PCI_PREF_LIMIT_UPPER32, 8, 4);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cfg_write(PCI_DEVFN(2, 0), c.reg, c.value, c.len);
        EXPECT_EQ(pci_bridge_get_base(b, c.type), c.base);
        EXPECT_EQ(pci_bridge_get_limit(b, c.type), c.limit);
    }
    // The second row's value is still in the memory registers, since the later rows write other
    // ones.
    EXPECT_EQ(memory_region_size(&br->windows.alias_mem), 0u) << "empty window forwards nothing";

    // A model whose I/O registers carry the 32-bit type decodes the upper halves.
    b->config[PCI_IO_BASE] |= PCI_IO_RANGE_TYPE_32;
    b->config[PCI_IO_LIMIT] |= PCI_IO_RANGE_TYPE_32;
    pci_set_word(b->config + PCI_IO_BASE_UPPER16, 1);
    pci_set_word(b->config + PCI_IO_LIMIT_UPPER16, 1);
    // The same value as in the table now decodes with the upper halves: 1 << 16 plus 0x2000 is the
    // base, 1 << 16 plus 0x3fff the limit.
    cfg_write(PCI_DEVFN(2, 0), PCI_IO_BASE, 0x3121, 2);
    EXPECT_EQ(pci_bridge_get_base(b, PCI_BASE_ADDRESS_SPACE_IO), 0x12000u);
    EXPECT_EQ(pci_bridge_get_limit(b, PCI_BASE_ADDRESS_SPACE_IO), 0x13fffu);
    remove(b);
}

TEST_F(PciBridgeTest, WindowsForwardToTheSecondaryBus)
{
    PCIBridge *br = add_bridge(PCI_DEVFN(2, 0), 1);
    PCIDevice *d = add_on(&br->sec_bus, TYPE_TEST_PCI_FN_BARS, PCI_DEVFN(0, 0));
    cfg_write_bus(1, 0, PCI_BASE_ADDRESS_0, 0xfe100000, 4);
    cfg_write_bus(1, 0, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    ASSERT_EQ(pci_get_bar_addr(d, 0), 0xfe100000u);
    // The function decodes from here on, but on the secondary bus alone; whether system memory
    // sees the tag depends on the bridge's window and command register.
    const uint32_t tag = (TEST_PCI_BAR_TAG(0) << 24) | 0x10;

    cfg_write(PCI_DEVFN(2, 0), PCI_MEMORY_BASE, 0xfe1ffe00, 4);
    EXPECT_NE(mem_read(0xfe100010), tag) << "bridge memory decode off";
    cfg_write(PCI_DEVFN(2, 0), PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(mem_read(0xfe100010), tag);
    // The limit is now 0xfe0fffff, one byte below the BAR. Decoding stays on, so the forwarding
    // has to follow a window write at once.
    cfg_write(PCI_DEVFN(2, 0), PCI_MEMORY_BASE, 0xfe0ffe00, 4);
    EXPECT_NE(mem_read(0xfe100010), tag) << "window no longer covers the BAR";
    cfg_write(PCI_DEVFN(2, 0), PCI_MEMORY_BASE, 0xfe1ffe00, 4);
    EXPECT_EQ(mem_read(0xfe100010), tag);

    // Bridge reset closes the windows and clears the bus numbers.
    pci_device_reset(&br->parent_obj);
    EXPECT_NE(mem_read(0xfe100010), tag);
    EXPECT_EQ(cfg_read(PCI_DEVFN(2, 0), PCI_PRIMARY_BUS, 4), 0u);
    object_unparent(OBJECT(d));
    remove(&br->parent_obj);
}

TEST_F(PciBridgeTest, SecondaryResetOnTheRisingEdgeOnly)
{
    PCIBridge *br = add_bridge(PCI_DEVFN(2, 0), 1);
    PCIDevice *d = add_on(&br->sec_bus, TYPE_TEST_PCI_FN, PCI_DEVFN(0, 0));
    // Reads the array, as a configuration cycle would not be answered while the bus is held in
    // reset. The register is set again below in the same direct way.
    auto command = [&] { return pci_get_word(d->config + PCI_COMMAND); };
    cfg_write_bus(1, 0, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    cfg_write(PCI_DEVFN(2, 0), PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_BUS_RESET, 2);
    EXPECT_EQ(command(), 0) << "reset on 0 -> 1";
    pci_set_word(d->config + PCI_COMMAND, PCI_COMMAND_MEMORY);
    // The same value once more is no edge. The command bit planted just before would be cleared by
    // a second reset, so its survival is the proof.
    cfg_write(PCI_DEVFN(2, 0), PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_BUS_RESET, 2);
    EXPECT_EQ(command(), PCI_COMMAND_MEMORY) << "staying at 1 does not reset again";
    cfg_write(PCI_DEVFN(2, 0), PCI_BRIDGE_CONTROL, 0, 2);
    EXPECT_EQ(command(), PCI_COMMAND_MEMORY);
    object_unparent(OBJECT(d));
    remove(&br->parent_obj);
}

TEST_F(PciBridgeTest, IntxSwizzleThroughOneAndTwoBridges)
{
    PinRecord rec;
    pci_bus_irqs(host->bus, record_pin, &rec, 4);
    pci_bus_map_irqs(host->bus, map_by_pin);
    PCIBridge *br1 = add_bridge(PCI_DEVFN(0, 0), 1);
    cfg_write(PCI_DEVFN(0, 0), PCI_SUBORDINATE_BUS, 2, 1);

    // Slot 5 asserting INTB behind a bridge at slot 0: the bridge's INTC.
    PCIDevice *d = add_on(&br1->sec_bus, TYPE_TEST_PCI_FN, PCI_DEVFN(5, 0));
    // The pin register counts from 1, so 2 is INTB, index 1. Crossing a bridge adds the slot
    // modulo 4: (1 + 5) % 4 = 2, INTC. The register is set before the first pci_set_irq, which
    // works from it.
    d->config[PCI_INTERRUPT_PIN] = 2;
    pci_set_irq(d, 1);
    EXPECT_EQ(rec.level[2], 1);
    pci_set_irq(d, 0);
    EXPECT_EQ(rec.level[2], 0);

    // A second bridge at slot 2 of the first one's bus: slot 2 INTC there is INTA above.
    PCIBridge *br2 = PCI_BRIDGE(add_on(&br1->sec_bus, TYPE_TEST_PCI_BRIDGE_FN, PCI_DEVFN(2, 0)));
    PCIDevice *e = add_on(&br2->sec_bus, TYPE_TEST_PCI_FN, PCI_DEVFN(5, 0));
    e->config[PCI_INTERRUPT_PIN] = 2; // INTB -> (1 + 5) % 4 = INTC at br2 -> (2 + 2) % 4 = INTA
    // The second bridge has been given no bus numbers; the interrupt reaches the root without
    // them.
    pci_set_irq(e, 1);
    EXPECT_EQ(rec.level[0], 1);
    // The bus counts the asserted pins that share a line, so that one function letting go does not
    // lower a line another still holds.
    EXPECT_EQ(host->bus->irq_count[0], 1);

    // A bus reset lowers every pin: the counts are back at 0.
    bus_cold_reset(BUS(host->bus));
    EXPECT_EQ(rec.level[0], 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(host->bus->irq_count[i], 0) << i;
    }
    EXPECT_EQ(e->irq_state, 0);
    object_unparent(OBJECT(e));
    object_unparent(OBJECT(&br2->parent_obj));
    object_unparent(OBJECT(d));
    remove(&br1->parent_obj);
}

TEST_F(PciBridgeTest, ResourceReservationCapability)
{
    PCIBridge *br = add_bridge(PCI_DEVFN(2, 0), 1);
    PCIDevice *b = &br->parent_obj;
    // Both prefetchable sizes at once are refused, and a size for a 32-bit window must stay below
    // 4 GiB, so exactly 4 GiB is already too much. The messages are compared word for word,
    // including the double space in the last one.
    static const struct {
        PCIResReserve res;
        const char *message;
    } refusals[] = {
        {{.mem_pref_32 = 1 << 20, .mem_pref_64 = 1 << 20},
         "PCI resource reserve cap: PREF32 and PREF64 conflict"},
        {{.mem_non_pref = 4 * GiB}, "PCI resource reserve cap: mem-reserve must be less than 4G"},
        {{.mem_pref_32 = 4 * GiB},
         "PCI resource reserve cap: pref32-reserve  must be less than 4G"},
    };
    for (const auto &r : refusals) {
        Error *err = nullptr;
        EXPECT_EQ(pci_bridge_zuvo_reserve_cap_init(b, 0, r.res, &err), -EINVAL);
        EXPECT_STREQ(error_get_pretty(err), r.message);
        error_free(err);
    }
    // An all-default request succeeds without adding a capability, so success alone does not mean
    // there is one to find.
    EXPECT_EQ(pci_bridge_zuvo_reserve_cap_init(b, 0, PCIResReserve{}, &error_abort), 0);
    EXPECT_EQ(pci_find_capability(b, PCI_CAP_ID_VNDR), 0) << "nothing to reserve";

    ASSERT_EQ(pci_bridge_zuvo_reserve_cap_init(b, 0, PCIResReserve{.bus = 3}, &error_abort), 0);
    int at = pci_find_capability(b, PCI_CAP_ID_VNDR);
    ASSERT_NE(at, 0);
    // The first dword is the header: capability id 9, the next pointer, length 0x20 and type 1.
    // The next pointer depends on what else is in the list, so its byte is masked out. The length
    // of 32 covers the last field, at offset 28. Fields that were not asked for are all ones.
    static const struct {
        int off;
        uint32_t v;
    } fields[] = {{0, 0x01200009 & 0xffff00ff},
                  {4, 3},
                  {8, 0xffffffff},
                  {12, 0xffffffff},
                  {16, 0xffffffff},
                  {20, 0xffffffff},
                  {24, 0xffffffff},
                  {28, 0xffffffff}};
    for (const auto &f : fields) {
        uint32_t v = cfg_read(PCI_DEVFN(2, 0), at + f.off, 4);
        EXPECT_EQ(f.off ? v : (v & 0xffff00ff), f.v) << f.off;
    }
    remove(b);
}

namespace
{
PCIINTxRoute route_to_gsi(void *, int line)
{
    return PCIINTxRoute{PCI_INTX_ENABLED, 16 + line};
}
std::vector<int> notified;
void note_routing(PCIDevice *d)
{
    notified.push_back(d->devfn);
}
} // namespace

TEST_F(PciBridgeTest, RoutingQueriesAndNotifiers)
{
    PinRecord rec;
    pci_bus_irqs(host->bus, record_pin, &rec, 4);
    pci_bus_map_irqs(host->bus, map_by_pin);
    PCIBridge *br = add_bridge(PCI_DEVFN(0, 0), 1);
    PCIDevice *d = add_on(&br->sec_bus, TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0));
    PCIDevice *root_fn = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(6, 0));

    // No router on the root bus: disabled, with the bug line.
    testing::internal::CaptureStderr();
    PCIINTxRoute r = pci_device_route_intx_to_irq(d, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.mode, PCI_INTX_DISABLED);
    EXPECT_EQ(r.irq, -1);
    EXPECT_NE(err.find("PCI: Bug - unimplemented PCI INTx routing (test-pci-host)"),
              std::string::npos)
        << err;

    // Slot 3 INTA behind the bridge at slot 0 arrives as INTD: line 3.
    pci_bus_set_route_irq_fn(host->bus, route_to_gsi);
    r = pci_device_route_intx_to_irq(d, 0);
    EXPECT_EQ(r.mode, PCI_INTX_ENABLED);
    EXPECT_EQ(r.irq, 19);
    // The change check compares contents and not addresses: two separate routes with the same mode
    // and number count as unchanged.
    PCIINTxRoute same = r, moved = {PCI_INTX_ENABLED, 20};
    EXPECT_FALSE(pci_intx_route_changed(&r, &same));
    EXPECT_TRUE(pci_intx_route_changed(&r, &moved));

    notified.clear();
    pci_device_set_intx_routing_notifier(d, note_routing);
    pci_device_set_intx_routing_notifier(root_fn, note_routing);
    pci_bus_fire_intx_routing_notifier(host->bus);
    // The function behind the bridge registered first but is told last, so the order comes from
    // the walk: a bus's own functions before the buses below it. The bridge has no notifier and is
    // passed over.
    EXPECT_EQ(notified, (std::vector<int>{PCI_DEVFN(6, 0), PCI_DEVFN(3, 0)}));

    object_unparent(OBJECT(d));
    remove(root_fn);
    remove(&br->parent_obj);
    pci_bus_irqs_cleanup(host->bus);
    EXPECT_EQ(host->bus->irq_count, nullptr);
}

TEST_F(PciBridgeTest, BusRangeWalksAndLookupById)
{
    PCIBridge *a = add_bridge(PCI_DEVFN(2, 0), 1);
    PCIBridge *b = add_bridge(PCI_DEVFN(3, 0), 4);
    cfg_write(PCI_DEVFN(2, 0), PCI_SUBORDINATE_BUS, 3, 1);
    cfg_write(PCI_DEVFN(3, 0), PCI_SUBORDINATE_BUS, 6, 1);
    int lo = -1, hi = -1;
    // The upper end comes from the subordinate numbers the bridges claim, not from buses that
    // exist: the bridge at 03.0 claims up to 6 although its one secondary bus is number 4.
    pci_bus_range(host->bus, &lo, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 6);

    // Function 0 carries the multifunction bit, which is what allows a function 1 in the same
    // slot.
    PCIDevice *f0 = pci_new_multifunction(PCI_DEVFN(7, 0), TYPE_TEST_PCI_FN);
    ASSERT_TRUE(pci_realize_and_unref(f0, &b->sec_bus, &error_abort));
    DeviceState *named = zdev_new(TYPE_TEST_PCI_FN);
    named->id = g_strdup("deep");
    object_property_set_int(OBJECT(named), "addr", PCI_DEVFN(7, 1), &error_abort);
    ASSERT_TRUE(zdev_realize_and_unref(named, BUS(&b->sec_bus), &error_abort));
    PCIDevice *found = nullptr;
    EXPECT_EQ(pci_zdev_find_device("deep", &found), 0);
    EXPECT_EQ(found, PCI_DEVICE(named));
    EXPECT_EQ(pci_zdev_find_device("nobody", &found), -ENODEV);
    EXPECT_EQ(object_property_get_uint(OBJECT(named), "busnr", &error_abort), 4u);
    Error *err = nullptr;
    // Never realized, so it sits on no bus, and its reference has to be dropped by hand below.
    Object *loose = OBJECT(zdev_new(TYPE_TEST_PCI_FN));
    object_property_get_uint(loose, "busnr", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "device not attached to a PCI bus");
    error_free(err);
    object_unref(loose);

    // Walks: functions by devfn either way, buses depth first.
    std::vector<int> order;
    auto record = [](PCIBus *, PCIDevice *d, void *o) {
        static_cast<std::vector<int> *>(o)->push_back(d->devfn);
    };
    // The walk is given the root bus but visits bus 4, which is looked up below it by number.
    pci_for_each_device(host->bus, 4, record, &order);
    EXPECT_EQ(order, (std::vector<int>{PCI_DEVFN(7, 0), PCI_DEVFN(7, 1)}));
    order.clear();
    pci_for_each_device_reverse(host->bus, 4, record, &order);
    EXPECT_EQ(order, (std::vector<int>{PCI_DEVFN(7, 1), PCI_DEVFN(7, 0)}));
    std::vector<std::string> visits;
    pci_for_each_bus_depth_first(
        host->bus,
        [](PCIBus *bus, void *state) -> void * {
            // What begin returns is the state for everything below that bus; handing the same
            // vector back keeps one log for the whole walk.
            auto *v = static_cast<std::vector<std::string> *>(state);
            v->push_back("begin " + std::to_string(pci_bus_num(bus)));
            return state;
        },
        [](PCIBus *bus, void *state) {
            static_cast<std::vector<std::string> *>(state)->push_back(
                "end " + std::to_string(pci_bus_num(bus)));
        },
        &visits);
    // Child buses newest first: the bridge at 03.0 (bus 4) was added last.
    EXPECT_EQ(visits, (std::vector<std::string>{"begin 0", "begin 4", "end 4", "begin 1", "end 1",
                                                "end 0"}));
    remove(PCI_DEVICE(named));
    remove(f0);
    remove(PCI_DEVICE(b));
    remove(PCI_DEVICE(a));
}

TEST_F(PciBridgeTest, BoardHelpersAndReservedSlots)
{
    pci_bus_set_slot_reserved_mask(host->bus, 1u << 1);
    pci_bus_set_slot_reserved_mask(host->bus, 1u << 2);
    // The second call adds to the mask and does not replace it: bits 1 and 2 make 0x6.
    EXPECT_EQ(pci_bus_get_slot_reserved_mask(host->bus), 0x6u);
    // A devfn of -1 asks for the first free slot, here 0.
    PCIDevice *d = pci_create_simple(host->bus, -1, TYPE_TEST_PCI_FN);
    EXPECT_EQ(d->devfn, PCI_DEVFN(0, 0));
    PCIDevice *m = pci_create_simple_multifunction(host->bus, PCI_DEVFN(3, 0), TYPE_TEST_PCI_FN);
    EXPECT_EQ(cfg_read(PCI_DEVFN(3, 0), PCI_HEADER_TYPE, 1), 0x80u);
    PCIDevice *auto_fn = pci_new(-1, TYPE_TEST_PCI_FN);
    ASSERT_TRUE(pci_realize_and_unref(auto_fn, host->bus, &error_abort));
    EXPECT_EQ(auto_fn->devfn, PCI_DEVFN(4, 0)) << "slots 1 and 2 reserved, 3 taken";
    pci_bus_clear_slot_reserved_mask(host->bus, 1u << 1);
    EXPECT_EQ(pci_bus_get_slot_reserved_mask(host->bus), 0x4u);
    remove(auto_fn);
    remove(m);
    remove(d);
}

TEST_F(PciBridgeTest, BusStateCarriesTheLineCounts)
{
    pci_bus_irqs(
        host->bus, [](void *, int, int) {}, nullptr, 4);
    pci_bus_map_irqs(host->bus, map_by_pin);
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0));
    pci_set_irq(d, 1);
    std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, &vmstate_pcibus, host->bus, nullptr, &error_abort), 0);
    });
    EXPECT_EQ(bytes,
              (std::vector<uint8_t>{0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    pci_set_irq(d, 0);
    // Byte 3 is the low byte of the line count, so the stream now claims 5 lines. The bus keeps
    // counts for 4, and the load refuses the stream with both numbers in its message.
    bytes[3] = 5;
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    EXPECT_LT(vmstate_load_state(f, &vmstate_pcibus, host->bus, 1, &err), 0);
    zuvo_fclose(f);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "4 != 5");
    error_free(err);
    remove(d);
    pci_bus_irqs_cleanup(host->bus);
}

namespace
{
AddressSpace fake_iommu_as;
MemoryRegion fake_iommu_root;
// The bus and devfn of each lookup, which shows the requester id that was worked out for a
// function.
std::vector<std::pair<PCIBus *, int>> iommu_lookups;

// Hands out one shared space whoever asks, so tests tell requesters apart by the recorded ids and
// not by the pointer.
AddressSpace *fake_get_address_space(PCIBus *bus, void *, int devfn)
{
    iommu_lookups.push_back({bus, devfn});
    return &fake_iommu_as;
}

bool fake_refuse_slot_9(PCIBus *, void *, int devfn, Error **errp)
{
    if (PCI_SLOT(devfn) == 9) {
        error_setg(errp, "slot 9 is not translated");
        return false;
    }
    return true;
}

// The translated space the fake IOMMU hands out, made once.
void fake_iommu_space_init()
{
    static bool ready;
    if (!ready) {
        memory_region_init(&fake_iommu_root, nullptr, "fake-iommu", UINT64_MAX);
        address_space_init(&fake_iommu_as, &fake_iommu_root, "fake-iommu");
        ready = true;
    }
}

const PCIIOMMUOps fake_iommu_ops = {
    .supports_address_space = fake_refuse_slot_9,
    .get_address_space = fake_get_address_space,
};
} // namespace

TEST_F(PciBridgeTest, IommuServesFunctionsUnderAliasedRequesters)
{
    fake_iommu_space_init();
    iommu_lookups.clear();
    PCIDevice *before = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(6, 0));
    EXPECT_EQ(pci_device_iommu_address_space(before), &address_space_memory);

    pci_setup_iommu(host->bus, &fake_iommu_ops, nullptr);
    PCIBridge *br = add_bridge(PCI_DEVFN(2, 0), 1);
    PCIDevice *behind = add_on(&br->sec_bus, TYPE_TEST_PCI_FN, PCI_DEVFN(4, 0));
    // Attaching and realizing may have looked up spaces already; from here the log holds this
    // query alone.
    iommu_lookups.clear();
    EXPECT_EQ(pci_device_iommu_address_space(behind), &fake_iommu_as);
    // Behind a conventional bridge the bridge's own id is the requester.
    EXPECT_EQ(iommu_lookups, (std::vector<std::pair<PCIBus *, int>>{{host->bus, PCI_DEVFN(2, 0)}}));
    PCIBus *iommu_bus = nullptr, *aliased_bus = nullptr;
    int aliased_devfn = -1;
    // True means the function is seen under another id, here the bridge's. False leaves it with
    // its own, and the output still carries it: 06.0 for the function on the root bus.
    EXPECT_TRUE(pci_device_get_iommu_bus_devfn(behind, &iommu_bus, &aliased_bus, &aliased_devfn));
    EXPECT_EQ(iommu_bus, host->bus);
    EXPECT_FALSE(pci_device_get_iommu_bus_devfn(before, &iommu_bus, &aliased_bus, &aliased_devfn));
    EXPECT_EQ(aliased_devfn, PCI_DEVFN(6, 0));

    // The IOMMU may refuse a function at realize.
    EXPECT_EQ(add_error(TYPE_TEST_PCI_FN, PCI_DEVFN(9, 0)), "slot 9 is not translated");
    EXPECT_EQ(host->bus->devices[PCI_DEVFN(9, 0)], nullptr);

    // Wrappers of hooks this IOMMU lacks, and the PASID and ATS rules.
    uint8_t width;
    uint32_t page;
    EXPECT_EQ(pci_iommu_get_iotlb_info(before, &width, &page), -ENODEV);
    EXPECT_EQ(pci_device_get_viommu_flags(before), 0u);
    hwaddr doorbell;
    EXPECT_FALSE(pci_device_iommu_msi_direct_gpa(before, &doorbell));
    IOMMUNotifier n = {};
    // The PASID check comes before the search for a hook: a PASID that is not enabled gives
    // -EPERM, and without a PASID the missing hook gives -ENODEV.
    EXPECT_EQ(pci_iommu_register_iotlb_notifier(before, 5, &n), -EPERM) << "PASID not enabled";
    EXPECT_EQ(pci_iommu_register_iotlb_notifier(before, PCI_NO_PASID, &n), -ENODEV);
    IOMMUTLBEntry result[1];
    uint32_t errs = 0;
    EXPECT_EQ(pci_ats_request_translation(before, PCI_NO_PASID, false, false, 0, 4096, false,
                                          result, 1, &errs),
              -EPERM)
        << "not a bus master";
    // With mastering on, the next check is the room for results: a length of 0 gives -ENOSPC
    // although this IOMMU has no hook to translate with.
    cfg_write(PCI_DEVFN(6, 0), PCI_COMMAND, PCI_COMMAND_MASTER, 2);
    EXPECT_EQ(pci_ats_request_translation(before, PCI_NO_PASID, false, false, 0, 4096, false,
                                          result, 0, &errs),
              -ENOSPC);
    EXPECT_EQ(pci_pri_request_page(before, PCI_NO_PASID, false, false, 0, true, 0, true, false),
              -EPERM)
        << "PRI not enabled";

    // A host bridge that bypasses the IOMMU keeps its functions on system memory.
    host->bypass_iommu = true;
    EXPECT_EQ(pci_device_iommu_address_space(behind), &address_space_memory);
    host->bypass_iommu = false;

    Error *err = nullptr;
    // A bus takes one IOMMU. The second call is refused although it passes the same hooks.
    EXPECT_TRUE(pci_setup_iommu_per_bus(&br->sec_bus, &fake_iommu_ops, nullptr, &error_abort));
    EXPECT_FALSE(pci_setup_iommu_per_bus(&br->sec_bus, &fake_iommu_ops, nullptr, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "An iommu is already attached to this bus");
    error_free(err);
    br->sec_bus.iommu_ops = nullptr;
    host->bus->iommu_ops = nullptr;
    remove(behind);
    remove(PCI_DEVICE(br));
    remove(before);
}

TEST_F(PciBridgeTest, ExtraRootBusesAreAnnouncedToTheFirmware)
{
    EXPECT_EQ(pci_bus_fw_cfg_gen_data(OBJECT(host->bus), &error_abort), nullptr);
    // An expander: a root bus of its own that hangs below the main one.
    PCIDevice *pxb = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(8, 0));
    PCIBus *extra = pci_root_bus_new(DEVICE(pxb), "pxb.0", get_system_memory(), get_system_io(), 0,
                                     TYPE_PCI_BUS);
    ZLIST_INSERT_HEAD(&host->bus->child, extra, sibling);
    GByteArray *data = pci_bus_fw_cfg_gen_data(OBJECT(host->bus), &error_abort);
    ASSERT_NE(data, nullptr);
    // The content is one 64-bit little-endian count of extra roots, which agrees with the size of
    // 8 reported by the child process below.
    EXPECT_EQ(std::vector<uint8_t>(data->data, data->data + data->len),
              (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    g_byte_array_unref(data);
    EXPECT_TRUE(pci_bus_add_fw_cfg_extra_pci_roots(nullptr, nullptr, &error_abort));
    // One firmware-configuration device per process: the file is added in a child.
    EXPECT_EXIT(
        {
            FWCfgState *f = fw_cfg_init_io_dma(0x510, &address_space_memory);
            bool added = pci_bus_add_fw_cfg_extra_pci_roots(f, host->bus, &error_abort);
            uint32_t size = 0;
            for (uint32_t i = 0; i < GUINT32_FROM_BE(f->files->count); i++) {
                if (!strcmp(f->files->f[i].name, "etc/extra-pci-roots")) {
                    size = GUINT32_FROM_BE(f->files->f[i].size);
                }
            }
            fprintf(stderr, "added=%d size=%u\n", added, size);
            exit(0);
        },
        testing::ExitedWithCode(0), "added=1 size=8");
    // Undone by hand like the insertion, and before the parent goes, or the list would keep
    // pointing at a bus that no longer exists.
    ZLIST_REMOVE(extra, sibling);
    remove(pxb);
}

TEST_F(PciBridgeTest, AdapterAddressesFromTheCommandLine)
{
    // Numbers are hexadecimal and bounded: 8 is past function 7, 20 past slot 1f, 100 past bus ff
    // and 10000 past domain ffff. Parts left out from the front are 0, and so is a missing
    // function. Text left over after the last number is refused, and so is a dot with nothing
    // behind it.
    const struct {
        const char *addr;
        bool ok;
        int dom, bus;
        unsigned slot, func;
    } cases[] = {
        {"03", true, 0, 0, 3, 0},      {"1f.7", true, 0, 0, 0x1f, 7},
        {"1:03.0", true, 0, 1, 3, 0},  {"0001:00:03.0", true, 1, 0, 3, 0},
        {"03.8", false, 0, 0, 0, 0},   {"20", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},       {"03.", false, 0, 0, 0, 0},
        {"100:03", false, 0, 0, 0, 0}, {"1:2:3:4", false, 0, 0, 0, 0},
        {"03.0x", false, 0, 0, 0, 0},  {"10000:0:1", false, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        // Values no row expects, so an output the parser failed to set on success shows up. After
        // a refusal the outputs are not looked at.
        int dom = -1, bus = -1;
        unsigned slot = 99, func = 99;
        EXPECT_EQ(pci_parse_devaddr(c.addr, &dom, &bus, &slot, &func), c.ok);
        if (c.ok) {
            EXPECT_EQ(dom, c.dom);
            EXPECT_EQ(bus, c.bus);
            EXPECT_EQ(slot, c.slot);
            EXPECT_EQ(func, c.func);
        }
    }
    // No adapter request exists ("-nic" is refused at start-up): nothing is placed.
    EXPECT_FALSE(pci_init_nic_in_slot(host->bus, "e1000", nullptr, "03"));
    pci_init_nic_devices(host->bus, "e1000");
    EXPECT_EQ(host->bus->devices[PCI_DEVFN(3, 0)], nullptr);
}

namespace
{
std::vector<std::string> host_iommu_calls;

bool record_set(PCIBus *bus, void *opaque, int devfn, HostIOMMUDevice *hiod, Error **errp)
{
    // Logged before the slot check, so a refused call is recorded too. The opaque pointer is read
    // as a string, so these hooks need a text as their opaque value.
    host_iommu_calls.push_back("set " + std::string(bus->zbus.name) + " " +
                               std::to_string(devfn) + " " + static_cast<const char *>(opaque));
    if (PCI_SLOT(devfn) == 7) {
        error_setg(errp, "no host device in slot 7");
        return false;
    }
    return hiod != nullptr;
}

void record_unset(PCIBus *bus, void *, int devfn)
{
    host_iommu_calls.push_back("unset " + std::string(bus->zbus.name) + " " +
                               std::to_string(devfn));
}

uint64_t quirks_of(uint32_t type, void *caps, uint32_t size)
{
    // Packs the three arguments into separate bit ranges so that one comparison checks them
    // together: type 3, first byte 0x5a and size 8 give 0x3005a0008.
    return (uint64_t(type) << 32) | (uint64_t(*static_cast<uint8_t *>(caps)) << 16) | size;
}

// Without supports_address_space a function in slot 7 is realized as usual; the refusal comes from
// record_set, when a host device is assigned.
const PCIIOMMUOps host_iommu_ops = {
    .get_address_space = fake_get_address_space,
    .set_iommu_device = record_set,
    .unset_iommu_device = record_unset,
    .get_host_iommu_quirks = quirks_of,
};
} // namespace

// A host IOMMU device is handed to the IOMMU under the function's own bus
// and devfn, and learns the requester it is seen as; without an IOMMU (or
// without the hooks) nothing is called and nothing refuses it.
TEST_F(PciBridgeTest, HostIommuDevicesGoToTheIommuUnderTheirOwnId)
{
    fake_iommu_space_init();
    host_iommu_calls.clear();
    PCIDevice *plain = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(6, 0));
    HostIOMMUDevice hiod;
    EXPECT_TRUE(pci_device_set_iommu_device(plain, &hiod, &error_abort));
    EXPECT_EQ(hiod.aliased_bus, nullptr);
    pci_device_unset_iommu_device(plain);
    uint8_t caps = 0x5a;
    EXPECT_EQ(pci_device_get_host_iommu_quirks(plain, 3, &caps, 8), 0u);
    // Hooks that lack the three: the same answers.
    pci_setup_iommu(host->bus, &fake_iommu_ops, nullptr);
    EXPECT_TRUE(pci_device_set_iommu_device(plain, &hiod, &error_abort));
    EXPECT_EQ(hiod.aliased_bus, nullptr);
    EXPECT_EQ(pci_device_get_host_iommu_quirks(plain, 3, &caps, 8), 0u);
    host->bus->iommu_ops = nullptr;
    EXPECT_TRUE(host_iommu_calls.empty());

    static char tag[] = "iommu-opaque";
    pci_setup_iommu(host->bus, &host_iommu_ops, tag);
    PCIBridge *br = add_bridge(PCI_DEVFN(2, 0), 1);
    PCIDevice *behind = add_on(&br->sec_bus, TYPE_TEST_PCI_FN, PCI_DEVFN(4, 0));
    const std::string sec = br->sec_bus.zbus.name, root = host->bus->zbus.name;
    // The hook is called with the secondary bus and 04.0, while the device is told the bridge's
    // 02.0 on the root bus as the id its requests carry.
    EXPECT_TRUE(pci_device_set_iommu_device(behind, &hiod, &error_abort));
    EXPECT_EQ(hiod.aliased_bus, host->bus);
    EXPECT_EQ(hiod.aliased_devfn, PCI_DEVFN(2, 0));
    pci_device_unset_iommu_device(behind);
    HostIOMMUDevice own;
    EXPECT_TRUE(pci_device_set_iommu_device(plain, &own, &error_abort));
    EXPECT_EQ(own.aliased_bus, host->bus);
    EXPECT_EQ(own.aliased_devfn, PCI_DEVFN(6, 0));
    // A devfn is slot times 8 plus function: 04.0 is 32 and 06.0 is 48. The earlier calls for the
    // function at 06.0 were made before these hooks were attached, so they left no entries.
    EXPECT_EQ(host_iommu_calls,
              (std::vector<std::string>{"set " + sec + " 32 iommu-opaque", "unset " + sec + " 32",
                                        "set " + root + " 48 iommu-opaque"}));
    EXPECT_EQ(pci_device_get_host_iommu_quirks(behind, 3, &caps, 8),
              (uint64_t(3) << 32) | (0x5au << 16) | 8);

    PCIDevice *refused = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(7, 0));
    Error *err = nullptr;
    EXPECT_FALSE(pci_device_set_iommu_device(refused, &own, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "no host device in slot 7");
    error_free(err);

    host->bus->iommu_ops = nullptr;
    remove(refused);
    remove(behind);
    remove(PCI_DEVICE(br));
    remove(plain);
}
