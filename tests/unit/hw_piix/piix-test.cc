// The PIIX3 ISA bridge on an i440FX root bus, driven as a guest drives it:
// configuration cycles through 0xCF8/0xCFC, the reset control and APM ports
// through the I/O space, and PCI interrupts raised by a function on the bus.
#include "util/osdep.h"
#include "hw/southbridge/piix.h"
#include "hw/acpi/piix4.h"
#include "hw/pci-host/i440fx.h"
#include "piix-chipset.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/peer-run.h"
#include "hw/core/gpio.h"
#include "hw/core/sysbus.h"
#include "migration/vmstate.h"
#include "system/access-fixture.h"
#include "system/runstate.h"
#include "zom/zom-test-util.h"

#include <string>

namespace
{
#define TYPE_TEST_INTX_FN "test-piix-intx-fn"

void intx_fn_realize(PCIDevice *d, Error **)
{
    // Interrupt pins count from 1, so this is INTA. Zero would mean that the function has no
    // interrupt pin.
    d->config[PCI_INTERRUPT_PIN] = 1;
}

void intx_fn_class_init(ObjectClass *klass, const void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = 0x1234;
    k->device_id = 0x5678;
    k->class_id = 0x00ff;
    k->realize = intx_fn_realize;
}

void register_test_types()
{
    static const TypeInfo infos[] = {
        piix_test_pci_function(TYPE_TEST_INTX_FN, intx_fn_class_init),
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

// Counts calls of the notifiers that PirqRouting installs. They stay installed on the shared
// chipset, so a test sets the count to zero before relying on it.
int routing_notified;

// PIRQ of a pin: slots 4-7 with INTA reach PIRQA-D.
int test_map_irq(PCIDevice *d, int pin)
{
    // Slot 4 with pin 0 gives 0, slot 5 gives 1 and slot 7 gives 3. Each test function therefore
    // drives a PIRQ of its own.
    return (PCI_SLOT(d->devfn) + pin) & 3;
}

constexpr int kPiixDevfn = PCI_DEVFN(1, 0);

// Holds only pointers. The address space is part of the PiixChipset that create gets, so that
// object has to stay alive; deleting a Chipset leaves the devices in place.
struct Chipset {
    AddressSpace *io_as;
    PIIXState *piix;
    PCIDevice *intx[PIIX_NUM_PIRQS];
};
// Made by the first test that runs and shared by the later ones in the process, as a second ISA
// bus cannot be created beside the first.
Chipset *chipset;
} // namespace

// Runs all tests against one shared chipset, reached through c. State therefore carries over from
// test to test, and most begin with reset_all. Accesses go through the I/O space: cfg_read and
// cfg_write address the bridge, while the fn_ forms take any function of bus 0. Levels on the ISA
// side are read from piix_isa_level, where the default line handler records them.
class PiixTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        // The function type has to be registered before create makes devices of it.
        zom_test_register_once<register_test_types>();
        if (!chipset) {
            chipset = create();
        }
        c = chipset;
    }

    // The machine's bridges over private spaces; with ACPI when asked.
    Chipset *create(bool has_acpi = false, Error **errp = &error_abort)
    {
        PiixChipset *pc = piix_chipset_create("piix", {kPiixDevfn, true, has_acpi, 0xb100}, errp);
        // The test functions are plugged in only after the bridge has realized, so a failure
        // returns before any exist.
        if (!pc) {
            return nullptr;
        }
        Chipset *cs = new Chipset{};
        cs->io_as = &pc->io_as;
        cs->piix = pc->piix;
        PCIBus *bus = pc->bus;
        // Replaces the bus's pin mapping, so that the PIRQ a function reaches depends only on its
        // slot and pin.
        pci_bus_map_irqs(bus, test_map_irq);
        for (int p = 0; p < PIIX_NUM_PIRQS; p++) {
            DeviceState *f = zdev_new(TYPE_TEST_INTX_FN);
            zdev_prop_set_int32(f, "addr", PCI_DEVFN(4 + p, 0));
            zdev_realize_and_unref(f, BUS(bus), &error_abort);
            cs->intx[p] = PCI_DEVICE(f);
        }
        return cs;
    }

    void out(uint16_t port, uint32_t v, unsigned len)
    {
        ASSERT_EQ(address_space_write(c->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len), MEMTX_OK);
    }
    uint32_t in(uint16_t port, unsigned len)
    {
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(c->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len), MEMTX_OK);
        return v;
    }
    // Configuration cycles to function DEVFN of bus 0.
    void fn_cfg_write(int devfn, int reg, uint32_t v, unsigned len)
    {
        // The function number goes in bits 8 to 15. The bridge is slot 1, function 0, so devfn is
        // 8 and its register 0x60 is addressed as 0x80000860.
        out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
        out(0xcfc + (reg & 3), v, len);
    }
    uint32_t fn_cfg_read(int devfn, int reg, unsigned len)
    {
        out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
        return in(0xcfc + (reg & 3), len);
    }
    void cfg_write(int reg, uint32_t v, unsigned len) { fn_cfg_write(kPiixDevfn, reg, v, len); }
    uint32_t cfg_read(int reg, unsigned len) { return fn_cfg_read(kPiixDevfn, reg, len); }
    // Back to the state after a machine reset with every PIRQ low.
    void reset_all()
    {
        // The levels belong to the functions on the bus and not to the bridge, so they are lowered
        // at their source.
        for (PCIDevice *f : c->intx) {
            pci_set_irq(f, 0);
        }
        device_cold_reset(DEVICE(c->piix));
        // 0x80 in each byte disables that PIRQ's route. The write is an ordinary configuration
        // cycle, so it also calls any routing notifiers installed.
        cfg_write(PIIX_PIRQCA, 0x80808080, 4);
    }

    Chipset *c = nullptr;
};

TEST_F(PiixTest, IdentityAndResetValues)
{
    reset_all();
    EXPECT_EQ(cfg_read(PCI_VENDOR_ID, 4), 0x70008086u);
    EXPECT_EQ(cfg_read(PCI_CLASS_DEVICE, 2), 0x0601u);
    EXPECT_EQ(cfg_read(PCI_HEADER_TYPE, 1) & PCI_HEADER_TYPE_MULTI_FUNCTION,
              (uint32_t)PCI_HEADER_TYPE_MULTI_FUNCTION);
    static const struct {
        uint8_t reg, value;
    } values[] = {
        {0x04, 0x07}, {0x05, 0x00}, {0x06, 0x00}, {0x07, 0x02}, {0x4c, 0x4d}, {0x4e, 0x03},
        {0x4f, 0x00}, {0x60, 0x80}, {0x61, 0x80}, {0x62, 0x80}, {0x63, 0x80}, {0x69, 0x02},
        {0x70, 0x80}, {0x76, 0x0c}, {0x77, 0x0c}, {0x78, 0x02}, {0x79, 0x00}, {0x80, 0x00},
        {0x82, 0x00}, {0xa0, 0x08}, {0xa2, 0x00}, {0xa5, 0x00}, {0xa7, 0x00}, {0xa8, 0x0f},
        {0xaa, 0x00}, {0xab, 0x00}, {0xac, 0x00}, {0xae, 0x00},
    };
    // What the guest stored is replaced by the reset values.
    for (const auto &v : values) {
        // Registers below 0x40 are the standard PCI header and are only checked after the reset.
        // The others are set to the inverse of their reset value, 0xb2 for 0x4d, so a register
        // that reset skips cannot pass.
        if (v.reg >= 0x40) {
            cfg_write(v.reg, (uint8_t)~v.value, 1);
            EXPECT_EQ(cfg_read(v.reg, 1), (uint8_t)~v.value) << std::hex << unsigned(v.reg);
        }
    }
    device_cold_reset(DEVICE(c->piix));
    for (const auto &v : values) {
        EXPECT_EQ(cfg_read(v.reg, 1), v.value) << std::hex << unsigned(v.reg);
    }
    // The IDE function sits beside the bridge.
    out(0xcf8, 0x80000000u | ((kPiixDevfn + 1) << 8), 4);
    // Read as one dword, the vendor is in the low half and the device in the high half: 0x8086 and
    // 0x7010.
    EXPECT_EQ(in(0xcfc, 4), 0x70108086u);
    EXPECT_STREQ(object_get_typename(object_resolve_path_component(OBJECT(c->piix), "ide")),
                 TYPE_PIIX3_IDE);
    EXPECT_TRUE(DEVICE(&c->piix->rtc)->realized);
}

// Runs one list of steps in which each builds on the routes and levels left by those before it, so
// the order matters. The line checked may differ from the one just routed, which is how a move is
// seen to drop the old line.
TEST_F(PiixTest, PirqRouting)
{
    reset_all();
    for (PCIDevice *f : c->intx) {
        pci_device_set_intx_routing_notifier(f, [](PCIDevice *) { routing_notified++; });
    }
    // Cleared after the notifiers are in place, so the first route write is counted from zero.
    routing_notified = 0;
    enum Op { ROUTE, RAISE, LOWER };
    // PIRQs on one line are combined: 10 stays high until both A and B are down. Route values
    // below 16 name an ISA line, while 16, 127 and 0x80 all disable the route. Writing the same
    // route again still notifies.
    static const struct {
        const char *what;
        Op op;
        int pirq;
        uint8_t value; // route register value for ROUTE
        int line;      // ISA line to check
        int level;
    } steps[] = {
        {"A to 10", ROUTE, 0, 10, 10, 0},
        {"B to 10", ROUTE, 1, 10, 10, 0},
        {"A up", RAISE, 0, 0, 10, 1},
        {"B up", RAISE, 1, 0, 10, 1},
        {"A down, B still up", LOWER, 0, 0, 10, 1},
        {"B down", LOWER, 1, 0, 10, 0},
        {"C to 11", ROUTE, 2, 11, 11, 0},
        {"C up", RAISE, 2, 0, 11, 1},
        {"C moved to 5: 5 rises", ROUTE, 2, 5, 5, 1},
        {"C moved to 5: 11 dropped", ROUTE, 2, 5, 11, 0},
        {"C disabled by 0x80", ROUTE, 2, 0x80, 5, 0},
        {"C disabled by 16", ROUTE, 2, 16, 5, 0},
        {"C disabled by 127", ROUTE, 2, 127, 11, 0},
        {"C back on 5", ROUTE, 2, 5, 5, 1},
        {"D to 0 while C is on 5", ROUTE, 3, 0, 5, 1},
        {"D up", RAISE, 3, 0, 0, 1},
        {"C down", LOWER, 2, 0, 5, 0},
        {"D down", LOWER, 3, 0, 0, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        switch (s.op) {
        case ROUTE:
            cfg_write(PIIX_PIRQCA + s.pirq, s.value, 1);
            // Every function on the bus hears of the new routes.
            EXPECT_EQ(routing_notified, PIIX_NUM_PIRQS);
            routing_notified = 0;
            {
                // Asking for a route must only read it. The count is taken before the query and
                // compared after it.
                int notified = routing_notified;
                PCIINTxRoute r = pci_device_route_intx_to_irq(c->intx[s.pirq], 0);
                EXPECT_EQ(r.irq, s.value < 16 ? s.value : -1);
                EXPECT_EQ(r.mode, s.value < 16 ? PCI_INTX_ENABLED : PCI_INTX_DISABLED);
                EXPECT_EQ(notified, routing_notified);
            }
            break;
        case RAISE:
        case LOWER:
            pci_set_irq(c->intx[s.pirq], s.op == RAISE);
            break;
        }
        EXPECT_EQ(piix_isa_level[s.line], s.level);
    }
}

TEST_F(PiixTest, RouteWriteDrivesIdleLinesLow)
{
    reset_all();
    zuvo_set_irq(c->piix->isa_irqs_in[7], 1); // an ISA device's level
    EXPECT_EQ(piix_isa_level[7], 1);
    // PIRQ B is low, so routing it to 7 drives that line low even though the ISA input had raised
    // it.
    cfg_write(PIIX_PIRQCA + 1, 7, 1);
    EXPECT_EQ(piix_isa_level[7], 0);
    // A write beside the route registers leaves the lines alone.
    zuvo_set_irq(c->piix->isa_irqs_in[7], 1);
    // These dwords lie directly above and below the four route registers at 0x60 to 0x63, so they
    // catch a range check that is off by one.
    cfg_write(0x64, 0, 4);
    cfg_write(0x5c, 0, 4);
    EXPECT_EQ(piix_isa_level[7], 1);
    // The chipset is shared, so the line is left low for the next test.
    zuvo_set_irq(c->piix->isa_irqs_in[7], 0);
}

TEST_F(PiixTest, ResetControlRegister)
{
    reset_all();
    // The request cannot be withdrawn here, so the writes that must not
    // reset come first.
    ASSERT_EQ(zuvo_reset_requested_get(), SHUTDOWN_CAUSE_NONE);
    // Only bit 1 is kept: 0xfb reads back as 0x02 and 0x08 as 0. Bit 2 is clear in all of these
    // values, so none asks for a reset.
    static const struct {
        uint8_t write;
        uint8_t read;
    } stores[] = {{0x02, 0x02}, {0x08, 0x00}, {0x00, 0x00}, {0xfb, 0x02}, {0x0a, 0x02}};
    for (const auto &k : stores) {
        SCOPED_TRACE(testing::Message() << std::hex << unsigned(k.write));
        out(PIIX_RCR_IOPORT, k.write, 1);
        EXPECT_EQ(in(PIIX_RCR_IOPORT, 1), k.read);
        EXPECT_EQ(zuvo_reset_requested_get(), SHUTDOWN_CAUSE_NONE);
    }
    // Bit 2 asks for a full system reset and leaves the register as it was.
    for (uint8_t v : {0x04, 0x06, 0xff, 0xfd}) {
        SCOPED_TRACE(testing::Message() << std::hex << unsigned(v));
        out(PIIX_RCR_IOPORT, v, 1);
        // The last store left 0x02. 0x04 and 0xfd have bit 1 clear and 0xff sets every bit, yet
        // the register keeps its value.
        EXPECT_EQ(in(PIIX_RCR_IOPORT, 1), 0x02u);
        EXPECT_EQ(zuvo_reset_requested_get(), SHUTDOWN_CAUSE_GUEST_RESET);
    }
    // The register sits above the host bridge's address register.
    out(0xcf8, 0x80000000u | (kPiixDevfn << 8), 4);
    // A dword access at 0xcf8 also spans the reset control port, and it has to reach the address
    // register whole.
    EXPECT_EQ(in(0xcf8, 4), 0x80000000u | (kPiixDevfn << 8));
    device_cold_reset(DEVICE(c->piix));
    EXPECT_EQ(in(PIIX_RCR_IOPORT, 1), 0u);
}

TEST_F(PiixTest, ApmPorts)
{
    // The ports stay registered on the shared bridge after the test ends, so the state behind them
    // has to outlive it. The callback captures nothing and needs the list to be static too.
    static APMState apm;
    static std::vector<uint32_t> calls;
    // The region has no class until it is initialized, so a repeated run does not add the ports
    // twice.
    if (!apm.io.parent_obj.class_) {
        apm_init(
            &c->piix->dev, &apm, [](uint32_t v, void *) { calls.push_back(v); }, nullptr);
    }
    calls.clear();
    out(0xb2, 0xf1, 1);
    out(0xb2, 0xf1, 1);
    out(0xb3, 0x5a, 1);
    // Each write to 0xb2 calls back, even with a value it already holds. The write to 0xb3 is
    // stored without a call.
    EXPECT_EQ(calls, (std::vector<uint32_t>{0xf1, 0xf1}));
    EXPECT_EQ(in(0xb2, 1), 0xf1u);
    EXPECT_EQ(in(0xb3, 1), 0x5au);
    EXPECT_EQ(apm.apmc, 0xf1);
    EXPECT_EQ(apm.apms, 0x5a);
    EXPECT_STREQ(vmstate_apm.name, "APM State");
}

TEST_F(PiixTest, StateCapturesAndRebuildsLevels)
{
    reset_all();
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(c->piix));
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "PIIX3");
    EXPECT_EQ(vmsd->version_id, 3);
    EXPECT_EQ(vmsd->minimum_version_id, 2);
    cfg_write(PIIX_PIRQCA, 0x800b0a80, 4); // B to 10, C to 11
    pci_set_irq(c->intx[1], 1);
    // PIRQ D is raised while its route is disabled. Its level must be saved all the same, though
    // it sets no bit in pic_levels.
    pci_set_irq(c->intx[3], 1);
    ASSERT_EQ(vmsd->pre_save(c->piix), 0);
    EXPECT_EQ(c->piix->pci_irq_levels_vmstate[0], 0);
    EXPECT_EQ(c->piix->pci_irq_levels_vmstate[1], 1);
    EXPECT_EQ(c->piix->pci_irq_levels_vmstate[3], 1);
    // Loading rebuilds the levels from the bus without driving any line.
    uint64_t expect = c->piix->pic_levels;
    EXPECT_EQ(expect, 1ULL << (10 * 4 + 1));
    c->piix->pic_levels = 0;
    // The handler records real levels as 0 or 1, so -1 survives only if loading drives nothing.
    piix_isa_level[10] = -1;
    ASSERT_EQ(vmsd->post_load(c->piix, 3), 0);
    EXPECT_EQ(c->piix->pic_levels, expect);
    EXPECT_EQ(piix_isa_level[10], -1);
    piix_isa_level[10] = 1;
    // The rcr subsection is sent only when the register is set.
    ASSERT_NE(vmsd->subsections, nullptr);
    const VMStateDescription *rcr = vmsd->subsections[0];
    EXPECT_STREQ(rcr->name, "PIIX3/rcr");
    EXPECT_FALSE(rcr->needed(c->piix));
    // The value 2 sets the one bit the register keeps without asking for a reset.
    out(PIIX_RCR_IOPORT, 2, 1);
    EXPECT_TRUE(rcr->needed(c->piix));
    // A PIIX4 stream of version 2 carries no rcr.
    const VMStateDescription *v4 = DEVICE_CLASS(object_class_by_name(TYPE_PIIX4_PCI_DEVICE))->vmsd;
    EXPECT_STREQ(v4->name, "PIIX4");
    // The PIIX4 description works on the same state structure, so its post_load can run on this
    // bridge. Version 2 has to clear the register, while version 3 keeps the 2 written below.
    ASSERT_EQ(v4->post_load(c->piix, 2), 0);
    EXPECT_EQ(c->piix->rcr, 0);
    out(PIIX_RCR_IOPORT, 2, 1);
    ASSERT_EQ(v4->post_load(c->piix, 3), 0);
    EXPECT_EQ(c->piix->rcr, 2);
    reset_all();
}

TEST_F(PiixTest, PowerManagementFunctionJoinsAtPlus3)
{
    ISABus *saved = isabus;
    // Realize refuses to make a second ISA bus while this global is set. It is cleared so that
    // another chipset can be built, and restored before the shared one is used again.
    isabus = nullptr;
    Chipset *saved_c = c;
    Chipset *with_pm = create(true);
    ASSERT_NE(with_pm, nullptr);
    Object *pm = object_resolve_path_component(OBJECT(with_pm->piix), "pm");
    ASSERT_NE(pm, nullptr);
    EXPECT_STREQ(object_get_typename(pm), TYPE_PIIX4_PM);
    // The bridge is function 0 of its slot, so power management is function 3, after IDE at 1 and
    // USB at 2.
    EXPECT_EQ(PCI_DEVICE(pm)->devfn, kPiixDevfn + 3);
    EXPECT_EQ(pci_get_long(PCI_DEVICE(pm)->config), 0x71138086u);
    EXPECT_EQ(object_property_get_uint(pm, "smb_io_base", &error_abort), 0xb100u);
    // Its SCI is the bridge's ISA IRQ 9.
    piix_isa_level[9] = 0;
    // An event raises the SCI only if its enable bit is set, so that comes before the event is
    // sent.
    PIIX4_PM(pm)->ar.gpe.en[0] = ACPI_PCI_HOTPLUG_STATUS;
    acpi_send_event(pm, ACPI_PCI_HOTPLUG_STATUS);
    EXPECT_EQ(piix_isa_level[9], 1);
    // The status is cleared directly in the structure, which drives nothing. The line falls once
    // acpi_update_sci works it out again.
    PIIX4_PM(pm)->ar.gpe.sts[0] = 0;
    acpi_update_sci(&PIIX4_PM(pm)->ar, &PIIX4_PM(pm)->sci);
    EXPECT_EQ(piix_isa_level[9], 0);
    // Frees the struct of pointers and not the chipset it points to.
    delete with_pm;
    isabus = saved;
    c = saved_c;
    Error *err = nullptr;
    // A second bridge cannot make a second ISA bus.
    EXPECT_EQ(create(false, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Can't create a second ISA bus");
    error_free(err);
}

TEST_F(PiixTest, IdeFunctionShowsAControllerWithNoDrives)
{
    reset_all();
    // The IDE function is a device of its own, so it is reset apart from the bridge to start from
    // known values.
    device_cold_reset(DEVICE(object_resolve_path_component(OBJECT(c->piix), "ide")));
    constexpr int ide = kPiixDevfn + 1;
    auto cfg = [&](int reg, unsigned len) { return fn_cfg_read(ide, reg, len); };
    auto cfg_w = [&](int reg, uint32_t v, unsigned len) { fn_cfg_write(ide, reg, v, len); };
    EXPECT_EQ(cfg(PCI_VENDOR_ID, 4), 0x70108086u);
    EXPECT_EQ(cfg(PCI_REVISION_ID, 4), 0x01018000u); // IDE, bus master, compatibility mode
    EXPECT_EQ(cfg(PCI_STATUS, 2), 0x0280u);
    EXPECT_EQ(cfg(0x20, 4), 0x00000001u); // BAR 4: I/O, not yet placed

    // Channels without drives read 0 from every register at every width.
    static const struct {
        uint16_t port;
        unsigned len;
        uint32_t value;
    } floating[] = {
        {0x1f0, 2, 0}, {0x1f0, 4, 0}, {0x1f7, 1, 0}, {0x3f6, 1, 0},
        {0x170, 2, 0}, {0x177, 1, 0}, {0x376, 1, 0},
    };
    // Bit 4 of this register selects the drive: 0xa0 picks the first on the primary channel and
    // 0xb0 the second on the secondary one. Either way no drive is there to answer.
    out(0x1f6, 0xa0, 1);
    out(0x176, 0xb0, 1);
    for (const auto &f : floating) {
        EXPECT_EQ(in(f.port, f.len), f.value) << std::hex << f.port;
    }

    // The bus-master block at 0xc000 once the guest places and enables it.
    cfg_w(0x20, 0xc001, 4);
    // The function answers at the address in BAR 4 only once I/O decoding is enabled.
    cfg_w(PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(cfg(0x20, 4), 0xc001u);
    enum Op { WRITE, READ };
    // The steps share the register state, so their order matters. The secondary channel sits 8
    // bytes above the primary. A command of 0xff keeps bits 0 and 3, giving 0x09. Writing status
    // 0x66 stores bits 5 and 6, does not set bits 1 and 2, and leaves the active bit alone, so it
    // reads 0x61 until the stop makes it 0x60.
    static const struct {
        const char *what;
        Op op;
        uint16_t off;
        unsigned len;
        uint32_t value;
    } steps[] = {
        {"PRD address low bits dropped", WRITE, 0x4, 4, 0x12345677},
        {"", READ, 0x4, 4, 0x12345674},
        {"byte write replaces one byte", WRITE, 0x6, 1, 0xab},
        {"", READ, 0x4, 4, 0x12ab5674},
        {"", READ, 0x7, 1, 0x12},
        {"secondary channel is separate", READ, 0xc, 4, 0},
        {"start: engine active", WRITE, 0x0, 1, 0xff},
        {"command keeps start and direction", READ, 0x0, 1, 0x09},
        {"", READ, 0x2, 1, 0x01},
        {"capable bits are stored", WRITE, 0x2, 1, 0x66},
        {"", READ, 0x2, 1, 0x61},
        {"stop: engine idle", WRITE, 0x0, 1, 0x00},
        {"", READ, 0x2, 1, 0x60},
        {"unused bytes read all ones", READ, 0x1, 1, 0xff},
        {"", READ, 0x3, 1, 0xff},
        {"wide access to the command block", READ, 0x0, 2, 0xffff},
        {"and is ignored", WRITE, 0x0, 2, 0x0001},
        {"", READ, 0x2, 1, 0x60},
        {"secondary command", WRITE, 0x8, 1, 0x01},
        {"", READ, 0xa, 1, 0x01},
        {"primary untouched", READ, 0x2, 1, 0x60},
    };
    for (const auto &st : steps) {
        if (st.op == WRITE) {
            out(0xc000 + st.off, st.value, st.len);
        } else {
            EXPECT_EQ(in(0xc000 + st.off, st.len), st.value) << st.what << " @" << st.off;
        }
    }
    // A reset clears the engines and the guest's BAR and command settings.
    device_cold_reset(DEVICE(object_resolve_path_component(OBJECT(c->piix), "ide")));
    EXPECT_EQ(cfg(0x20, 4), 0x00000001u);
    EXPECT_EQ(cfg(PCI_COMMAND, 2), 0u);
    EXPECT_EQ(cfg(PCI_STATUS, 2), 0x0280u);
    // The reset took away the block's address, so it has to be placed and enabled again before its
    // registers can be read.
    cfg_w(0x20, 0xc001, 4);
    cfg_w(PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(in(0xc004, 4), 0u);
    // The secondary engine was still running before the reset, so 0 here shows that it was stopped
    // too.
    EXPECT_EQ(in(0xc00a, 1), 0u);
    // Turns decoding off again, so the block does not stay in the shared I/O space at 0xc000.
    cfg_w(PCI_COMMAND, 0, 2);
}

TEST_F(PiixTest, UsbFunctionHasItsIdentityAndRegisterBlock)
{
    reset_all();
    device_cold_reset(DEVICE(object_resolve_path_component(OBJECT(c->piix), "uhci")));
    constexpr int usb = kPiixDevfn + 2;
    auto cfg = [&](int reg, unsigned len) { return fn_cfg_read(usb, reg, len); };
    EXPECT_EQ(cfg(PCI_VENDOR_ID, 4), 0x70208086u);
    EXPECT_EQ(cfg(PCI_REVISION_ID, 4), 0x0c030001u);
    // Pin 4 is INTD.
    EXPECT_EQ(cfg(PCI_INTERRUPT_PIN, 1), 4u);
    EXPECT_EQ(cfg(0x60, 1), 0x10u);
    EXPECT_EQ(cfg(0x6a, 2), 0x0001u);
    EXPECT_STREQ(object_get_typename(object_resolve_path_component(OBJECT(c->piix), "uhci")),
                 TYPE_PIIX3_USB_UHCI);
    // BAR 4 sizes as a 32-byte I/O region.
    fn_cfg_write(usb, 0x20, 0xffffffff, 4);
    // The address bits that stick are those above the region's size: 0xffffffe0 leaves five bits,
    // or 32 bytes, and bit 0 marks I/O space.
    EXPECT_EQ(cfg(0x20, 4), 0xffffffe1u);
}

// Builds a small DSDT around the AML the bridge supplies, disassembles it with iasl, looks for the
// expected declarations in the text and compiles that text again. A table that is malformed or
// that iasl cannot read back fails at one of these steps.
TEST_F(PiixTest, AmlRoundTripsThroughIasl)
{
    // The Aml objects belong to this allocator. It is released only after their bytes have been
    // copied into the table and written out.
    Aml *root = init_aml_allocator();
    Aml *sb = aml_scope("\\_SB");
    Aml *pci0 = aml_device("PCI0");
    aml_append(pci0, aml_name_decl("_HID", aml_eisaid("PNP0A03")));
    Aml *s08 = aml_device("S08");
    // The slot is in the high half and the function in the low half, so this is slot 1, function
    // 0, where the bridge sits.
    aml_append(s08, aml_name_decl("_ADR", aml_int(0x00010000)));
    AcpiDevAmlIfClass *k = ACPI_DEV_AML_IF_GET_CLASS(OBJECT(c->piix));
    k->build_dev_aml(reinterpret_cast<AcpiDevAmlIf *>(c->piix), s08);
    aml_append(pci0, s08);
    aml_append(sb, pci0);
    aml_append(root, sb);

    GArray *table = g_array_new(false, true, 1);
    AcpiTable desc = {.sig = "DSDT", .rev = 2, .oem_id = "BOCHS ", .oem_table_id = "BXPCDSDT"};
    acpi_table_begin(&desc, table);
    g_array_append_vals(table, root->buf->data, root->buf->len);
    // The header's length and checksum cover the whole table, so they can be completed only after
    // the body has been appended.
    acpi_table_end(nullptr, &desc);
    peer_write_file("dsdt.dat", table->data, table->len);
    g_array_free(table, true);
    free_aml_allocator();

    PeerResult dis = peer_run({"iasl", "-dl", "dsdt.dat"});
    // Tells an iasl that could not be started from one that ran and reported a failure.
    ASSERT_TRUE(dis.ran) << dis.out;
    ASSERT_EQ(dis.status, 0) << dis.out;
    std::vector<uint8_t> text = peer_read_file("dsdt.dsl");
    std::string dsl(text.begin(), text.end());
    // The region starts at 0x60 and is 4 bytes long, matching the four route registers that
    // PirqRouting writes, with one 8-bit field for each.
    for (const char *want : {"OperationRegion (P40C, PCI_Config, 0x60, 0x04)",
                             "Field (PCI0.S08.P40C, ByteAcc, NoLock, Preserve)", "PRQ0,   8",
                             "PRQ1,   8", "PRQ2,   8", "PRQ3,   8", "Device (RTC)"}) {
        EXPECT_NE(dsl.find(want), std::string::npos) << want << "\n" << dsl;
    }
    // The prefix gives the new output its own name, so it does not overwrite dsdt.dat or the
    // disassembly.
    PeerResult comp = peer_run({"iasl", "-p", "recompiled", "dsdt.dsl"});
    ASSERT_EQ(comp.status, 0) << comp.out;
    // The leading space keeps a count such as 10 Errors from matching.
    EXPECT_NE(comp.out.find(" 0 Errors, 0 Warnings"), std::string::npos) << comp.out;
}
