// The PCI function core and the host bridge's configuration access, driven
// as a guest drives them: through the address and data registers at
// 0xCF8/0xCFC of the I/O address space.
#include "pci-fixture.h"

class PciConfigTest : public PciTest
{
};

TEST_F(PciConfigTest, AccessThroughTheHostRegisters)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(1, 0));
    // Enable bit clear: the data register reads all ones and reaches no function.
    out(0xcf8, 0x00000800, 4);
    EXPECT_EQ(in(0xcfc, 4), 0xffffffffu);
    out(0xcfc, 0xffff, 2);
    EXPECT_EQ(pci_get_word(d->config + PCI_COMMAND), 0);

    // Only a 4-byte write at offset 0 sets the address.
    out(0xcf8, 0x80000800, 4);
    out(0xcf8, 0x1234, 2);
    EXPECT_EQ(in(0xcf8, 4), 0x80000800u);
    out(0xcf9, 0x12, 1);
    EXPECT_EQ(in(0xcf8, 4), 0x80000800u);

    // Offset 2 of the data register selects the Device ID.
    EXPECT_EQ(in(0xcfe, 2), TEST_PCI_DEVICE);
    EXPECT_EQ(in(0xcfc, 2), TEST_PCI_VENDOR);
    EXPECT_EQ(in(0xcfc, 4), (TEST_PCI_DEVICE << 16) | TEST_PCI_VENDOR);

    // No bridge decodes bus 5; an empty slot on bus 0 reads all ones too.
    out(0xcf8, cfg_addr(5, PCI_DEVFN(1, 0), 0), 4);
    EXPECT_EQ(in(0xcfc, 4), 0xffffffffu);
    EXPECT_EQ(cfg_read(PCI_DEVFN(2, 0), 0, 4), 0xffffffffu);

    // A 4-byte access at 0xFE is clipped to the two bytes left.  Through the
    // ports the upper half falls outside the data register and reads as
    // unassigned; the host's data path itself gets all four bytes asked.
    cfg_write(PCI_DEVFN(1, 0), 0xfc, 0x11223344, 4);
    out(0xcf8, cfg_addr(0, PCI_DEVFN(1, 0), 0xfc), 4);
    EXPECT_EQ(in(0xcfe, 4), 0xffff1122u);
    EXPECT_EQ(pci_data_read(host->bus, cfg_addr(0, PCI_DEVFN(1, 0), 0xfc) | 2, 4), 0x1122u);
    pci_data_write(host->bus, cfg_addr(0, PCI_DEVFN(1, 0), 0xfc) | 2, 0xaabbccdd, 4);
    EXPECT_EQ(pci_get_long(d->config + 0xfc), 0xccdd3344u);
    // More than four bytes is ignored.
    EXPECT_EQ(pci_host_config_read_common(d, 0, 256, 8), 0xffffffffu);
    remove(d);
}

TEST_F(PciConfigTest, HotPluggedFunctionWithoutFunctionZeroIsInvisible)
{
    PCIDevice *f1 = add(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 1), &error_abort, true, 0, true);
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(cfg_read(PCI_DEVFN(3, 1), 0, 4), 0xffffffffu);
    cfg_write(PCI_DEVFN(3, 1), PCI_COMMAND, 0x7, 2);
    EXPECT_EQ(pci_get_word(f1->config + PCI_COMMAND), 0);
    // A cold-plugged function 1 is visible with or without function 0.
    PCIDevice *c1 = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(4, 1));
    EXPECT_EQ(cfg_read(PCI_DEVFN(4, 1), 0, 2), TEST_PCI_VENDOR);
    remove(f1);
    remove(c1);
}

TEST_F(PciConfigTest, CommandAndStatusMasks)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(1, 0));
    cfg_write(PCI_DEVFN(1, 0), PCI_COMMAND, 0xffff, 2);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_COMMAND, 2), 0x0507u);
    EXPECT_TRUE(d->is_master);

    // Status: the error bits clear on a 1, stay on a 0; other bits are read-only.
    pci_set_word(d->config + PCI_STATUS, 0xf900 | PCI_STATUS_INTERRUPT | PCI_STATUS_CAP_LIST);
    cfg_write(PCI_DEVFN(1, 0), PCI_STATUS, 0x0000, 2);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_STATUS, 2), 0xf918u);
    cfg_write(PCI_DEVFN(1, 0), PCI_STATUS, 0x8118, 2);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_STATUS, 2), 0x7818u);

    // Identification registers are read-only; the header is as built.
    cfg_write(PCI_DEVFN(1, 0), PCI_VENDOR_ID, 0, 4);
    cfg_write(PCI_DEVFN(1, 0), PCI_REVISION_ID, 0, 4);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), 0, 4), (TEST_PCI_DEVICE << 16) | TEST_PCI_VENDOR);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_REVISION_ID, 4), 0x00ff0002u);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_SUBSYSTEM_VENDOR_ID, 4), 0x11001af4u);

    // Reset drops every writable Command bit, the Cache Line Size and the line.
    cfg_write(PCI_DEVFN(1, 0), PCI_CACHE_LINE_SIZE, 0x10, 1);
    cfg_write(PCI_DEVFN(1, 0), PCI_INTERRUPT_LINE, 0x0b, 1);
    pci_device_reset(d);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_COMMAND, 4), 0x00180000u);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_CACHE_LINE_SIZE, 1), 0u);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_INTERRUPT_LINE, 1), 0u);
    EXPECT_FALSE(d->is_master);
    remove(d);
}

TEST_F(PciConfigTest, PowerStateTransitions)
{
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN_PM, PCI_DEVFN(2, 0));
    const int ctrl = TEST_PCI_PM_CAP + PCI_PM_CTRL;
    struct {
        uint8_t from, to, expect;
    } cases[] = {
        {0, 1, 1},            // D1 supported
        {0, 2, 0},            // D2 not supported
        {0, 3, 3}, {3, 1, 3}, // lower non-zero state refused
        {3, 0, 0}, {1, 3, 3},
    };
    for (auto &c : cases) {
        pci_set_word(d->config + ctrl, c.from);
        cfg_write(PCI_DEVFN(2, 0), ctrl, c.to, 2);
        EXPECT_EQ(cfg_read(PCI_DEVFN(2, 0), ctrl, 2) & 3, c.expect)
            << "D" << int(c.from) << " -> D" << int(c.to);
    }
    pci_device_reset(d);
    EXPECT_EQ(cfg_read(PCI_DEVFN(2, 0), ctrl, 2) & 3, 0u);
    remove(d);
}

TEST_F(PciConfigTest, AutomaticPlacement)
{
    test_pci_host_destroy(host);
    host = test_pci_host_new(8);
    PCIDevice *a = add_ok(TYPE_TEST_PCI_FN, -1);
    EXPECT_EQ(a->devfn, PCI_DEVFN(1, 0));
    EXPECT_EQ(pci_requester_id(a), 0x0008);
    remove(a);

    host->bus->slot_reserved_mask = (1u << 1) | (1u << 2);
    PCIDevice *occupant = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0));
    PCIDevice *b = add_ok(TYPE_TEST_PCI_FN, -1);
    EXPECT_EQ(b->devfn, PCI_DEVFN(4, 0));
    EXPECT_EQ(add_error(TYPE_TEST_PCI_FN, PCI_DEVFN(2, 0)),
              "PCI: slot 2 function 0 not available for test-pci-fn, reserved");
    EXPECT_EQ(add_error(TYPE_TEST_PCI_FN, PCI_DEVFN(3, 0)),
              "PCI: slot 3 function 0 not available for test-pci-fn, in use by test-pci-fn,id=");
    remove(occupant);
    remove(b);
    // Once the only occupant leaves, slot 3 is free again.
    PCIDevice *c = add_ok(TYPE_TEST_PCI_FN, -1);
    EXPECT_EQ(c->devfn, PCI_DEVFN(3, 0));
    remove(c);
}

TEST_F(PciConfigTest, MultifunctionRules)
{
    PCIDevice *single = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(5, 0));
    EXPECT_EQ(add_error(TYPE_TEST_PCI_FN, PCI_DEVFN(5, 1), true),
              "PCI: single function device can't be populated in function 5.1");
    EXPECT_EQ(host->bus->devices[PCI_DEVFN(5, 1)], nullptr);
    remove(single);

    PCIDevice *f3 = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(6, 3));
    EXPECT_EQ(add_error(TYPE_TEST_PCI_FN, PCI_DEVFN(6, 0)),
              "PCI: 6.0 indicates single function, but 6.3 is already populated.");
    EXPECT_EQ(host->bus->devices[PCI_DEVFN(6, 0)], nullptr);
    PCIDevice *multi = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(6, 0), true);
    EXPECT_EQ(cfg_read(PCI_DEVFN(6, 0), PCI_HEADER_TYPE, 1), 0x80u);
    EXPECT_EQ(cfg_read(PCI_DEVFN(6, 3), PCI_HEADER_TYPE, 1), 0x00u);
    remove(f3);
    remove(multi);

    // A hot-plugged function is refused while function 0 of its slot exists.
    PCIDevice *f0 = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(7, 0), true);
    EXPECT_EQ(add_error(TYPE_TEST_PCI_FN, PCI_DEVFN(7, 2), true, 0, true),
              "PCI: slot 7 function 0 already occupied by test-pci-fn, new func test-pci-fn "
              "cannot be exposed to guest.");
    remove(f0);
}

TEST_F(PciConfigTest, RealizeArgumentChecks)
{
    PCIDevice *a = add(TYPE_TEST_PCI_FN, PCI_DEVFN(1, 0), &error_abort, false, 5);
    EXPECT_EQ(add_error(TYPE_TEST_PCI_FN, PCI_DEVFN(2, 0), false, 5),
              "a PCI device with acpi-index = 5 already exist");
    EXPECT_EQ(add_error(TYPE_TEST_PCI_FN, PCI_DEVFN(2, 0), false, 16384),
              "acpi-index should be less or equal to 16383");
    PCIDevice *b = add(TYPE_TEST_PCI_FN, PCI_DEVFN(2, 0), &error_abort, false, 16383);
    remove(a);
    PCIDevice *c = add(TYPE_TEST_PCI_FN, PCI_DEVFN(1, 0), &error_abort, false, 5);
    remove(b);
    remove(c);

    for (uint32_t size : {0u, 3u, 0x30000u}) {
        DeviceState *dev = zdev_new(TYPE_TEST_PCI_FN);
        EXPECT_TRUE(object_property_set_uint(OBJECT(dev), "romsize", size, &error_abort));
        Error *err = nullptr;
        EXPECT_FALSE(zdev_realize_and_unref(dev, BUS(host->bus), &err));
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)),
                  "ROM size " + std::to_string(size) + " is not a power of two");
        error_free(err);
    }
    // A failed realize left no function behind.
    EXPECT_EQ(cfg_read(PCI_DEVFN(0, 0), 0, 4), 0xffffffffu);

    DeviceState *vf = zdev_new(TYPE_TEST_PCI_FN);
    EXPECT_TRUE(object_property_set_str(OBJECT(vf), "sriov-pf", "pf0", &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize_and_unref(vf, BUS(host->bus), &err));
    EXPECT_NE(err, nullptr);
    error_free(err);
}

namespace
{
struct LineRecord {
    int level[4] = {};
    int calls = 0;
};
void record_line(void *opaque, int irq, int level)
{
    auto *r = static_cast<LineRecord *>(opaque);
    r->level[irq] = level;
    r->calls++;
}
// Every slot's INTA goes to line slot % 4.
int map_by_slot(PCIDevice *d, int pin)
{
    return (PCI_SLOT(d->devfn) + pin) % 4;
}
} // namespace

TEST_F(PciConfigTest, IntxCountingSharingAndDisable)
{
    LineRecord rec;
    pci_bus_irqs(host->bus, record_line, &rec, 4);
    pci_bus_map_irqs(host->bus, map_by_slot);
    PCIDevice *a = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(1, 0));
    PCIDevice *b = add_ok(TYPE_TEST_PCI_FN, PCI_DEVFN(5, 0)); // shares line 1 with a

    // Raising twice counts once.
    pci_set_irq(a, 1);
    pci_set_irq(a, 1);
    EXPECT_EQ(host->bus->irq_count[1], 1);
    EXPECT_EQ(rec.level[1], 1);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_STATUS, 2) & PCI_STATUS_INTERRUPT, 0x08u);

    // A shared line stays up until both functions lower it.
    pci_set_irq(b, 1);
    EXPECT_EQ(host->bus->irq_count[1], 2);
    pci_set_irq(a, 0);
    EXPECT_EQ(rec.level[1], 1);
    pci_set_irq(b, 0);
    EXPECT_EQ(rec.level[1], 0);
    EXPECT_EQ(host->bus->irq_count[1], 0);

    // INTx disable withdraws the contribution but keeps the Status bit.
    pci_set_irq(a, 1);
    cfg_write(PCI_DEVFN(1, 0), PCI_COMMAND, PCI_COMMAND_INTX_DISABLE, 2);
    EXPECT_EQ(rec.level[1], 0);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_STATUS, 2) & PCI_STATUS_INTERRUPT, 0x08u);
    pci_set_irq(a, 0);
    pci_set_irq(a, 1);
    EXPECT_EQ(host->bus->irq_count[1], 0);
    cfg_write(PCI_DEVFN(1, 0), PCI_COMMAND, 0, 2);
    EXPECT_EQ(rec.level[1], 1);

    // Reset lowers the pin and the count.
    pci_device_reset(a);
    EXPECT_EQ(host->bus->irq_count[1], 0);
    EXPECT_EQ(rec.level[1], 0);
    EXPECT_EQ(cfg_read(PCI_DEVFN(1, 0), PCI_STATUS, 2) & PCI_STATUS_INTERRUPT, 0u);
    // Removing an asserting function lowers its line too.
    pci_set_irq(b, 1);
    remove(b);
    EXPECT_EQ(rec.level[1], 0);
    remove(a);
}
