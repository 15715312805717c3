// The ISA bus: creation, lines, DMA controllers, port registration into the
// bus's port space and the firmware path element of its devices.
#include "util/osdep.h"
#include "hw/isa/isa.h"
#include "hw/core/gpio.h"
#include "system/system.h"
#include "system/access-fixture.h"
#include "system/address-spaces.h"
#include "zom/zom-test-util.h"

#include <string>

namespace
{
#define TYPE_TEST_ISA_DEV "test-isa-dev"
#define TYPE_TEST_ISA_LONG "test-isa-long-name"

// All three test types share this initialiser. The class keeps the class_data pointer itself as
// its firmware name, so the string must outlive the class; the table below passes literals.
void test_isa_class_init(ObjectClass *klass, const void *data)
{
    DEVICE_CLASS(klass)->fw_name = static_cast<const char *>(data);
}

void register_test_isa_types()
{
    static const TypeInfo infos[] = {
        {.name = TYPE_TEST_ISA_DEV,
         .parent = TYPE_ISA_DEVICE,
         .instance_size = sizeof(ISADevice),
         .class_init = test_isa_class_init,
         .class_data = "serial"},
        // Stands in for the standard adapter, which this board does not have.
        {.name = "isa-vga",
         .parent = TYPE_ISA_DEVICE,
         .instance_size = sizeof(ISADevice),
         .class_init = test_isa_class_init,
         .class_data = "vga"},
        {.name = TYPE_TEST_ISA_LONG,
         .parent = TYPE_ISA_DEVICE,
         .instance_size = sizeof(ISADevice),
         .class_init = test_isa_class_init,
         .class_data = "a-firmware-name-of-forty-characters-xxxx"},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

// The result is the stored byte plus the offset within the region, so one read shows both which
// variable backs the region and which offset was hit.
uint64_t byte_read(void *opaque, hwaddr addr, unsigned)
{
    return *static_cast<uint8_t *>(opaque) + addr;
}
// The offset is ignored: a write to any port of a region sets the same backing byte.
void byte_write(void *opaque, hwaddr, uint64_t v, unsigned)
{
    *static_cast<uint8_t *>(opaque) = v;
}
const MemoryRegionOps byte_ops = {
    .read = byte_read, .write = byte_write, .valid = {.min_access_size = 1, .max_access_size = 1}};

struct IrqRecord {
    int n = -1, level = -1;
};
void record_irq(void *opaque, int n, int level)
{
    *static_cast<IrqRecord *>(opaque) = {n, level};
}
} // namespace

class IsaBusTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        zom_test_register_once<register_test_isa_types>();
    }
    // The bus lives in the global isabus and a second one is refused, so it is created on first
    // use and then shared by the tests of the process. A test that attaches its own lines has to
    // detach them again.
    static ISABus *bus()
    {
        if (!isabus) {
            isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
        }
        return isabus;
    }
    // Asks the bus class for the path element, as firmware path code would. The returned string is
    // heap memory; it is copied into the std::string before g_autofree releases it.
    static std::string fw_element(ISADevice *dev)
    {
        BusClass *bc = BUS_GET_CLASS(BUS(isa_bus_from_device(dev)));
        g_autofree char *p = bc->get_fw_dev_path(DEVICE(dev));
        return p;
    }
};

TEST_F(IsaBusTest, SecondBusIsRefused)
{
    ISABus *first = bus();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(object_get_typename(OBJECT(BUS(first)->parent)), TYPE_ISABUS_BRIDGE);
    EXPECT_EQ(first->address_space_io, get_system_io());
    Error *err = nullptr;
    // The arguments match those of the first creation, which leaves the existing bus as the reason
    // for the refusal.
    EXPECT_EQ(isa_bus_new(nullptr, get_system_memory(), get_system_io(), &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Can't create a second ISA bus");
    error_free(err);
    EXPECT_EQ(isabus, first);
}

TEST_F(IsaBusTest, PortListWithoutBusIsNoDevice)
{
    // The global is cleared just for this call and restored below; otherwise bus() would try to
    // build another bus in a later test.
    ISABus *saved = isabus;
    isabus = nullptr;
    static const MemoryRegionPortio ports[] = {PORTIO_END_OF_LIST()};
    PortioList list;
    EXPECT_EQ(isa_register_portio_list(nullptr, &list, 0x300, ports, nullptr, "none"), -ENODEV);
    isabus = saved;
}

TEST_F(IsaBusTest, LinesAndDmaControllers)
{
    ISABus *b = bus();
    IrqRecord rec;
    zuvo_irq *lines = zuvo_allocate_irqs(record_irq, &rec, ISA_NUM_IRQS);
    isa_bus_register_input_irqs(b, lines);
    // The first, a middle and the last of the 16 lines. The null device shows that isa_get_irq
    // finds the line through the global bus.
    for (unsigned n : {0u, 7u, 15u}) {
        zuvo_set_irq(isa_get_irq(nullptr, n), 1);
        EXPECT_EQ(rec.n, (int)n);
        EXPECT_EQ(rec.level, 1);
    }
    // Made-up addresses that serve as identities: the test compares the pointers and never reads
    // through them.
    IsaDma *d8 = reinterpret_cast<IsaDma *>(0x1000), *d16 = reinterpret_cast<IsaDma *>(0x2000);
    isa_bus_dma(b, d8, d16);
    // Channels 0 to 3 belong to the first controller and 4 to 7 to the second, so 3 and 4 check
    // both sides of the boundary.
    const struct {
        int chan;
        IsaDma *want;
    } cases[] = {{0, d8}, {3, d8}, {4, d16}, {5, d16}, {7, d16}};
    for (const auto &c : cases) {
        EXPECT_EQ(isa_bus_get_dma(b, c.chan), c.want) << c.chan;
    }
    // The bus outlives this test, while the lines are freed next and rec is on the stack, so the
    // bus must let go of them first.
    b->irqs_in = nullptr;
    zuvo_free_irqs(lines, ISA_NUM_IRQS);
}

TEST_F(IsaBusTest, DeviceOutputReachesItsIsaLine)
{
    ISABus *b = bus();
    IrqRecord rec;
    zuvo_irq *lines = zuvo_allocate_irqs(record_irq, &rec, ISA_NUM_IRQS);
    isa_bus_register_input_irqs(b, lines);
    ISADevice *dev = isa_new(TYPE_TEST_ISA_DEV);
    zuvo_irq out = nullptr;
    // The output has to exist before isa_connect_gpio_out can wire it. Connecting it fills in out,
    // which is what the test raises.
    zdev_init_gpio_out(DEVICE(dev), &out, 1);
    ASSERT_TRUE(isa_realize(dev, b, &error_abort));
    isa_connect_gpio_out(dev, 0, 4);
    zuvo_irq_raise(out);
    EXPECT_EQ(rec.n, 4);
    EXPECT_EQ(rec.level, 1);
    zuvo_irq_lower(out);
    // The output is unhooked while its line still exists; freeing the lines first would leave the
    // device wired to freed memory.
    zdev_connect_gpio_out(DEVICE(dev), 0, nullptr);
    b->irqs_in = nullptr;
    zuvo_free_irqs(lines, ISA_NUM_IRQS);
}

TEST_F(IsaBusTest, PortsMapIntoTheBusSpaceAndNameTheDevice)
{
    ISABus *b = bus();
    ISADevice *dev = isa_create_simple(b, TYPE_TEST_ISA_DEV);
    // With no port registered the element is the bare firmware name, without an @ part.
    EXPECT_EQ(fw_element(dev), "serial");
    uint8_t reg = 0x40;
    MemoryRegion *hi = io(&byte_ops, &reg, "hi", 8, OBJECT(dev));
    MemoryRegion *lo = io(&byte_ops, &reg, "lo", 8, OBJECT(dev));
    isa_register_ioport(dev, hi, 0x3f8);
    EXPECT_EQ(fw_element(dev), "serial@03f8");
    isa_register_ioport(dev, lo, 0x2f8);
    EXPECT_EQ(fw_element(dev), "serial@02f8");
    // Both regions are backed by reg. The write through the low region stores 0x11, and the read
    // at 0x3fa is offset 2 of the high region, giving 0x11 + 2 = 0x13.
    cpu_outb(0x2f8, 0x11);
    EXPECT_EQ(cpu_inb(0x3fa), 0x13);

    // A higher port later leaves the lowest one in the name.
    static const MemoryRegionPortio ports[] = {
        {.offset = 0,
         .len = 1,
         .size = 1,
         .read = [](void *, uint32_t) -> uint32_t { return 0x5a; }},
        PORTIO_END_OF_LIST()};
    static PortioList list;
    EXPECT_EQ(isa_register_portio_list(dev, &list, 0x500, ports, nullptr, "extra"), 0);
    EXPECT_EQ(cpu_inb(0x500), 0x5a);
    EXPECT_EQ(fw_element(dev), "serial@02f8");
}

TEST_F(IsaBusTest, FirmwareElementIsCutAt39Characters)
{
    ISADevice *dev = isa_create_simple(bus(), TYPE_TEST_ISA_LONG);
    std::string e = fw_element(dev);
    EXPECT_EQ(e, std::string("a-firmware-name-of-forty-characters-xxxx").substr(0, 39));
    // A port would append a suffix such as @0060, but the name already fills the limit, so the
    // length stays at 39.
    dev->ioport_id = 0x60;
    EXPECT_EQ(fw_element(dev).size(), 39u);
}

TEST_F(IsaBusTest, TryNewOfUnknownTypeIsNull)
{
    EXPECT_EQ(isa_try_new("no-such-isa-device"), nullptr);
    ISADevice *dev = isa_try_new(TYPE_TEST_ISA_DEV);
    ASSERT_NE(dev, nullptr);
    // The device was never realized or attached to a bus, so the test drops the reference it got
    // from creation.
    object_unref(OBJECT(dev));
}

// Without PCI only an ISA adapter can be created; the PCI ones say so.
TEST_F(IsaBusTest, VgaWithoutPci)
{
    struct Case {
        int choice;
        const char *message;
    };
    const Case cases[] = {
        {0, ""},
        {3, "isa_vga_init: vmware_vga: no PCI bus\n"},
        {4, "isa_vga_init: qxl: no PCI bus\n"},
        {8, "isa_vga_init: virtio-vga: no PCI bus\n"},
        {5, ""},
    };
    // The flag is cleared before each call, which proves that isa_vga_init sets it even when it
    // returns null. Choices 0 and 5 do so without printing anything.
    for (const Case &c : cases) {
        vga_interface_type = c.choice;
        vga_interface_created = false;
        testing::internal::CaptureStderr();
        EXPECT_EQ(isa_vga_init(bus()), nullptr) << c.choice;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_TRUE(vga_interface_created);
    }
    vga_interface_type = 1;
    ISADevice *vga = isa_vga_init(bus());
    ASSERT_NE(vga, nullptr);
    EXPECT_STREQ(object_get_typename(OBJECT(vga)), "isa-vga");
    // The choice is a global, so it is put back to 0 for whatever runs next in this process.
    vga_interface_type = 0;
}
