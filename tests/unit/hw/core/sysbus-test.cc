// The system bus, firmware paths, NMI delivery and tree depth.
#include "zdev-fixture.h"
#include "hw/core/gpio.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/memory-access.h"
#include "zom/zom-test-util.h"

#define TYPE_TEST_SBD "test-sysbus-dev"

// The parent object has to stay the first member: the code casts between Object, DeviceState and
// TestSbd pointers without adjusting them.
typedef struct TestSbd {
    SysBusDevice parent_obj;
    MemoryRegion regions[2];
    zuvo_irq irqs[3];
    bool with_regions;
} TestSbd;

// Every instance gets three interrupt outputs, numbered 0 to 2 in the order of these calls. Memory
// regions are left to new_sbd(), since some tests need a device without them.
static void test_sbd_init(Object *obj)
{
    TestSbd *s = reinterpret_cast<TestSbd *>(obj);
    for (int i = 0; i < 3; i++) {
        sysbus_init_irq(SYS_BUS_DEVICE(obj), &s->irqs[i]);
    }
}

static void register_sbd()
{
    static const TypeInfo info = {.name = TYPE_TEST_SBD,
                                  .parent = TYPE_SYS_BUS_DEVICE,
                                  .instance_size = sizeof(TestSbd),
                                  .instance_init = test_sbd_init};
    type_register_static(&info);
}

class SysbusTest : public ZdevTest
{
  protected:
    void SetUp() override
    {
        ZdevTest::SetUp();
        zom_test_register_once<register_sbd>();
        // SetUp() runs for each test, but the system memory is shared by the whole process and
        // must be set up once.
        static bool memory_ready;
        if (!memory_ready) {
            machine_memory_init();
            memory_ready = true;
        }
        // Taken as the last step of the set-up and held through the test body until TearDown().
        bzl_lock();
    }
    void TearDown() override { bzl_unlock(); }

    // With regions, sbd-r0 becomes slot 0 and sbd-r1 slot 1, by the order of the
    // sysbus_init_mmio() calls. A region is initialised before it is handed over. Without them the
    // device has no slot to map.
    static TestSbd *new_sbd(bool regions)
    {
        TestSbd *s = reinterpret_cast<TestSbd *>(zdev_new(TYPE_TEST_SBD));
        if (regions) {
            memory_region_init(&s->regions[0], OBJECT(s), "sbd-r0", 0x1000);
            memory_region_init(&s->regions[1], OBJECT(s), "sbd-r1", 0x1000);
            sysbus_init_mmio(SYS_BUS_DEVICE(s), &s->regions[0]);
            sysbus_init_mmio(SYS_BUS_DEVICE(s), &s->regions[1]);
        }
        return s;
    }

    // Counts matches instead of stopping at the first, so a region mapped twice would show up as
    // 2. Looks at the direct children of the system memory, not deeper.
    static int subregions_named(const char *name)
    {
        int n = 0;
        MemoryRegion *sub;
        ZTAILQ_FOREACH(sub, &get_system_memory()->subregions, subregions_link)
        {
            n += strcmp(memory_region_name(sub), name) == 0;
        }
        return n;
    }
};

TEST_F(SysbusTest, MapRemapAndMapByName)
{
    TestSbd *s = new_sbd(true);
    SysBusDevice *sbd = SYS_BUS_DEVICE(s);
    ASSERT_TRUE(sysbus_realize(sbd, &error_abort));
    // All ones is the address of a slot that is not mapped yet.
    EXPECT_EQ(sbd->mmio[0].addr, (hwaddr)-1);
    EXPECT_TRUE(sysbus_has_mmio(sbd, 1));
    EXPECT_FALSE(sysbus_has_mmio(sbd, 2));
    // An index out of range gives null here, whereas sysbus_mmio_map() aborts on one, as checked
    // further down.
    EXPECT_EQ(sysbus_mmio_get_region(sbd, 5), nullptr);

    sysbus_mmio_map(sbd, 0, 0xfee00000);
    // Mapping to the same address again must not add a second subregion. Mapping to another
    // address moves the region: the count stays 1 and the address changes.
    sysbus_mmio_map(sbd, 0, 0xfee00000);
    EXPECT_EQ(subregions_named("sbd-r0"), 1);
    sysbus_mmio_map(sbd, 0, 0xfed00000);
    EXPECT_EQ(subregions_named("sbd-r0"), 1);
    EXPECT_EQ(s->regions[0].addr, 0xfed00000u);

    // An unknown name returns -1 and maps nothing; a known one returns its slot number, here 1.
    EXPECT_EQ(sysbus_mmio_map_name(sbd, "nosuch", 0x1000), -1);
    EXPECT_EQ(subregions_named("sbd-r1"), 0);
    EXPECT_EQ(sysbus_mmio_map_name(sbd, "sbd-r1", 0xfec00000), 1);
    EXPECT_EQ(subregions_named("sbd-r1"), 1);
    EXPECT_DEATH(sysbus_mmio_map(sbd, 2, 0), "n >= 0 && n < dev->num_mmio");

    // The path uses the current address of slot 0 as 16 hex digits, so it shows the remapped
    // 0xfed00000 and neither the earlier address nor that of slot 1.
    g_autofree char *path = zdev_get_fw_dev_path(DEVICE(s));
    EXPECT_STREQ(path, "/test-sysbus-dev@00000000fed00000");
    object_unparent(OBJECT(s));
}

TEST_F(SysbusTest, PortsGiveTheFirmwareElementWithoutRegions)
{
    TestSbd *s = new_sbd(false);
    SysBusDevice *sbd = SYS_BUS_DEVICE(s);
    sysbus_init_ioports(sbd, 0x60, 1);
    sysbus_init_ioports(sbd, 0x64, 1);
    // The last argument is the number of ports. With 0 nothing is added, so the count stays at 2
    // from the calls for 0x60 and 0x64.
    sysbus_init_ioports(sbd, 0x70, 0);
    ASSERT_EQ(sbd->num_pio, 2);
    EXPECT_EQ(sbd->pio[1], 0x64u);
    ASSERT_TRUE(sysbus_realize_and_unref(sbd, &error_abort));
    g_autofree char *path = zdev_get_fw_dev_path(DEVICE(s));
    // With no region to name, the first port is used, as "i" and four hex digits: 0x60 gives
    // "i0060".
    EXPECT_STREQ(path, "/test-sysbus-dev@i0060");
    object_unparent(OBJECT(s));
}

static int line_levels[4];
// The line number passed to the handler is the index in the array from zuvo_allocate_irqs(), so
// line_levels[n] tells which line was driven.
static void sbd_line(void *, int n, int level)
{
    line_levels[n] = level;
}

TEST_F(SysbusTest, VarargsConnectUntilTheFirstNull)
{
    zuvo_irq *lines = zuvo_allocate_irqs(sbd_line, nullptr, 3);
    // The all-ones address asks for no mapping, which matters because this device has no region
    // and mapping slot 0 would fail the range check. The arguments after it connect outputs 0 and
    // 1; the null ends the list, so lines[2] is not read and output 2 exists unconnected.
    DeviceState *dev =
        sysbus_create_varargs(TYPE_TEST_SBD, (hwaddr)-1, lines[0], lines[1], nullptr, lines[2]);
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);
    EXPECT_TRUE(sysbus_is_irq_connected(sbd, 0));
    EXPECT_TRUE(sysbus_is_irq_connected(sbd, 1));
    EXPECT_FALSE(sysbus_is_irq_connected(sbd, 2));
    EXPECT_TRUE(sysbus_has_irq(sbd, 2));
    EXPECT_FALSE(sysbus_has_irq(sbd, 3));
    zuvo_set_irq(reinterpret_cast<TestSbd *>(dev)->irqs[1], 1);
    EXPECT_EQ(line_levels[1], 1);
    EXPECT_EQ(DEVICE(dev)->parent_bus, sysbus_get_default());
    EXPECT_STREQ(sysbus_get_default()->name, "main-system-bus");
    // The device goes first, since its outputs still refer to the lines freed next.
    object_unparent(OBJECT(dev));
    zuvo_free_irqs(lines, 3);
}

TEST_F(SysbusTest, FirmwarePathsNestAndAreCutAt127)
{
    // A device on a bus of a system-bus device: slash, E, slash, F.
    TestSbd *host = new_sbd(false);
    sysbus_init_ioports(SYS_BUS_DEVICE(host), 0x80, 1);
    BusState *bus = zbus_new(TYPE_TEST_BUS, DEVICE(host), nullptr);
    ASSERT_TRUE(sysbus_realize(SYS_BUS_DEVICE(host), &error_abort));
    TestDev *leaf = new_dev("leaf");
    ASSERT_TRUE(zdev_realize(DEVICE(leaf), bus, &error_abort));
    g_autofree char *path = zdev_get_fw_dev_path(DEVICE(leaf));
    EXPECT_STREQ(path, "/test-sysbus-dev@i0080/test-dev");
    // Depth counts the buses on the way up: the leaf's own bus and the main bus make 2, the host's
    // main bus alone makes 1.
    EXPECT_EQ(zdev_get_dev_tree_depth(DEVICE(leaf)), 2);
    EXPECT_EQ(zdev_get_dev_tree_depth(DEVICE(host)), 1);

    // A bus-less device has the empty path.
    TestDev *busless = new_dev("busless", TYPE_TEST_BUSLESS_DEV);
    g_autofree char *none = zdev_get_fw_dev_path(DEVICE(busless));
    EXPECT_STREQ(none, "");
    EXPECT_EQ(zdev_get_dev_tree_depth(DEVICE(busless)), 0);
    object_unref(OBJECT(busless));

    // A chain deep enough to pass 127 characters is cut, never overrun.
    DeviceState *parent = DEVICE(leaf);
    TestDev *cur = leaf;
    // The host's element has 22 characters and "/test-dev" has 9. The leaf and these 12 devices
    // make 13 elements, so the full path would be 22 + 13 * 9 = 139 characters.
    for (int i = 0; i < 12; i++) {
        BusState *b = zbus_new(TYPE_TEST_BUS, parent, nullptr);
        cur = new_dev(nullptr);
        ASSERT_TRUE(zdev_realize(DEVICE(cur), b, &error_abort));
        parent = DEVICE(cur);
    }
    g_autofree char *longp = zdev_get_fw_dev_path(DEVICE(cur));
    // The tail is lost and the front is kept. The depth is not affected by the cut: 2 for the leaf
    // plus 12 gives 14.
    EXPECT_EQ(strlen(longp), 126u);
    EXPECT_TRUE(g_str_has_prefix(longp, "/test-sysbus-dev@i0080/test-dev/test-dev/"));
    EXPECT_EQ(zdev_get_dev_tree_depth(DEVICE(cur)), 14);
    object_unparent(OBJECT(host));
}

TEST_F(SysbusTest, NmiGoesToExactlyOneProvider)
{
    Error *err = nullptr;
    // No object in the machine's tree provides NMIs yet, so the request fails with an error
    // instead of being dropped silently.
    EXPECT_FALSE(nmi_inject(&err));
    EXPECT_EQ(error_text(err), "machine does not provide NMIs");

    // The container puts both providers into the machine's tree, where nmi_inject() finds them,
    // and lets one unparent remove the two together.
    Object *holder =
        object_property_add_new_container(machine_get_container("peripheral"), "nmi-holder");
    Object *a = object_new(TYPE_TEST_NMI);
    Object *b = object_new(TYPE_TEST_NMI);
    object_property_add_child(holder, "a", a);
    object_property_add_child(holder, "b", b);
    EXPECT_TRUE(nmi_inject(&error_abort));
    // The sum shows that one of the two was called, without fixing which.
    EXPECT_EQ(reinterpret_cast<TestNMI *>(a)->raised + reinterpret_cast<TestNMI *>(b)->raised, 1);
    // The test's own references keep both objects alive past this point, until they are dropped
    // below.
    object_unparent(holder);
    object_unref(a);
    object_unref(b);
}

static std::vector<std::string> vm_calls;
static void record_vm_change(void *opaque, bool running, RunState)
{
    vm_calls.push_back(std::string(running ? "run:" : "stop:") + static_cast<const char *>(opaque));
}

TEST_F(SysbusTest, RunStateHandlersFollowTreeDepth)
{
    // host on the main bus (depth 1), bridge on its bus (2), leaf behind it (3).
    TestSbd *host = new_sbd(false);
    BusState *hb = zbus_new(TYPE_TEST_BUS, DEVICE(host), nullptr);
    ASSERT_TRUE(sysbus_realize(SYS_BUS_DEVICE(host), &error_abort));
    TestDev *bridge = new_dev("bridge");
    BusState *bb = zbus_new(TYPE_TEST_BUS, DEVICE(bridge), nullptr);
    ASSERT_TRUE(zdev_realize(DEVICE(bridge), hb, &error_abort));
    TestDev *leaf = new_dev("leaf");
    ASSERT_TRUE(zdev_realize(DEVICE(leaf), bb, &error_abort));
    EXPECT_EQ(zdev_get_dev_tree_depth(DEVICE(leaf)), 3);

    static char l[] = "leaf", h[] = "host";
    // The deeper device is registered first on purpose: the expected "run:host", "run:leaf" then
    // cannot come from the order of registration.
    VMChangeStateEntry *el =
        zdev_add_vm_change_state_handler(DEVICE(leaf), record_vm_change, nullptr, l);
    VMChangeStateEntry *eh =
        zdev_add_vm_change_state_handler(DEVICE(host), record_vm_change, nullptr, h);
    vm_calls.clear();
    // Starting goes from the smallest depth to the largest (1, then 3) and stopping goes the other
    // way, so a device runs only while the one it sits behind does.
    vm_state_notify(true, RUN_STATE_RUNNING);
    vm_state_notify(false, RUN_STATE_PAUSED);
    EXPECT_EQ(vm_calls,
              (std::vector<std::string>{"run:host", "run:leaf", "stop:leaf", "stop:host"}));
    // Both handlers are removed before the devices they were registered for go away.
    zuvo_del_vm_change_state_handler(el);
    zuvo_del_vm_change_state_handler(eh);
    object_unparent(OBJECT(host));
}
