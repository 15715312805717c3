// The test protocol server driven in process: requests go in through the
// in-process entry, replies come back through the reply sink.  RAM of
// 64 KiB sits at 0 and a port that records what it is written sits at 0x80;
// a device with two input and two output lines serves the line commands.
// Only one device can be watched per run, so each watch runs in a child.
#include "util/osdep.h"
#include "zdev-add-fixture.h"
#include "accel/accel.h"
#include "chardev/char.h"
#include "hw/core/boards.h"
#include "hw/core/gpio.h"
#include "hw/core/irq.h"
#include "hw/core/sysbus.h"
#include "system/address-spaces.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "system/ztest.h"
#include "system/zdev-monitor.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object_interfaces.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

std::string replies;
std::vector<std::string> irq_dev_log;
uint32_t port_written;
unsigned port_size;

void capture_reply(void *, const char *str)
{
    replies += str;
}

uint64_t test_port_read(void *, hwaddr, unsigned)
{
    return 0x5a;
}

void test_port_write(void *, hwaddr, uint64_t data, unsigned size)
{
    port_written = uint32_t(data);
    port_size = size;
}

const MemoryRegionOps test_port_ops = {
    .read = test_port_read,
    .write = test_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

struct IrqDev {
    DeviceState parent_obj;
    zuvo_irq out[2];
};

void irq_dev_in(void *, int n, int level)
{
    irq_dev_log.push_back("in" + std::to_string(n) + "=" + std::to_string(level));
}

void irq_dev_init(Object *obj)
{
    IrqDev *d = reinterpret_cast<IrqDev *>(obj);
    zdev_init_gpio_in(DEVICE(obj), irq_dev_in, 2);
    zdev_init_gpio_out(DEVICE(obj), d->out, 2);
}

IrqDev *irq_dev;

void ztest_fixture_init()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    zdev_add_fixture_init();
    static const TypeInfo irq_dev_info = {
        .name = "tz-irqdev",
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(IrqDev),
        .instance_init = irq_dev_init,
    };
    type_register_static(&irq_dev_info);
    machine_memory_init();
    static MemoryRegion ram, port;
    memory_region_init_ram(&ram, nullptr, "zt.ram", 64 * 1024, &error_abort);
    memory_region_add_subregion(get_system_memory(), 0, &ram);
    memory_region_init_io(&port, nullptr, &test_port_ops, nullptr, "zt.port", 4);
    memory_region_add_subregion(get_system_io(), 0x80, &port);

    DeviceState *dev = zdev_new("tz-irqdev");
    EXPECT_TRUE(zdev_set_id(dev, g_strdup("irqdev"), &error_abort));
    EXPECT_TRUE(zdev_realize_and_unref(dev, nullptr, &error_abort));
    irq_dev = reinterpret_cast<IrqDev *>(dev);

    Chardev *chr = zuvo_chr_new("ztnull", "null", nullptr);
    ASSERT_NE(chr, nullptr);
    ztest_server_set_send_handler(capture_reply, nullptr);
    Object *obj = object_new(TYPE_ZTEST);
    object_property_set_str(obj, "chardev", "ztnull", &error_abort);
    object_property_set_str(obj, "log", "none", &error_abort);
    object_property_add_child(OBJECT(current_machine), "ztest", obj);
    object_unref(obj);
    EXPECT_TRUE(user_creatable_complete(USER_CREATABLE(obj), &error_abort));
}

std::string request(const std::string &line)
{
    replies.clear();
    ztest_server_inproc_recv(nullptr, line.c_str());
    return replies;
}

struct Exchange {
    std::string request;
    std::string reply;
};

void run_table(const std::vector<Exchange> &table)
{
    for (const Exchange &e : table) {
        EXPECT_EQ(request(e.request), e.reply) << e.request;
    }
}

class ZTestTest : public testing::Test
{
  protected:
    void SetUp() override { ztest_fixture_init(); }
};

TEST_F(ZTestTest, MemoryAndPortRequests)
{
    std::string big(200, 'x');
    run_table({
        {"writew 0x1000 0x1234\n", "OK\n"},
        {"readw 0x1000\n", "OK 0x0000000000001234\n"},
        {"read 0x1000 2\n", "OK 0x3412\n"},
        {"writeq 0x1008 0x0102030405060708\n", "OK\n"},
        {"readl 0x100c\n", "OK 0x0000000001020304\n"},
        {"readb 010010\n", "OK 0x0000000000000008\n"},
        {"write 0x2000 4 0x0102\n", "OK\n"},
        {"read 0x2000 4\n", "OK 0x01020000\n"},
        {"b64read 0x2000 4\n", "OK AQIAAA==\n"},
        {"b64write 0x2000 3 q83v\n", "OK\n"},
        {"read 0x2000 4\n", "OK 0xabcdef00\n"},
        // Two decoded bytes for a size of four: two are written.
        {"memset 0x2000 4 0x1ff\n", "OK\n"},
        {"b64write 0x2000 4 AAE=\n", "OK\n"},
        {"read 0x2000 4\n", "OK 0x0001ffff\n"},
        {"memset 0x2000 0 7\n", "OK\n"},
        {"write 0x2000 2 0x\n", "ERR invalid argument size\n"},
        {"b64write 0x2000 2 AA\n", "ERR invalid argument size\n"},
        {"outb 0x80 0x1ff\n", "OK\n"},
        {"inb 0x80\n", "OK 0x005a\n"},
        {"inw 0x300\n", "OK 0xffff\n"},
        {"inl 0x300\n", "OK 0xffffffff\n"},
        {"endianness\n", "OK little\n"},
        {"# a comment\n", ""},
        {"\n", ""},
        {"nosuch 1 2\n", "FAIL Unknown command 'nosuch'\n"},
        // Two blanks make an empty word.
        {"readw  0x1000\n", "FAIL Invalid arguments\n"},
        // Modules are built in: the loader reports success.
        {"module_load block nosuch\n", "OK\n"},
        {"zuvo-io drive0 read 0 512\n",
         "FAIL Cannot find device='' nor node-name='drive0'\n"},
    });
    EXPECT_EQ(port_written, 0xffu);
    EXPECT_EQ(port_size, 1u);
}

TEST_F(ZTestTest, MalformedRequestsFailAndTouchNothing)
{
    ASSERT_EQ(request("memset 0x3000 16 0x77\n"), "OK\n");
    const std::string untouched = "OK 0x77777777777777777777777777777777\n";
    std::vector<std::string> bad = {
        "readw\n",
        "readw zz\n",
        "writel 0x3000\n",
        "writel 0x3000 nope\n",
        "writeq 0xfffffffffffffffc 1\n",
        "outb\n",
        "outb 0x10000 1\n",
        "outw 0x80 x\n",
        "inl -\n",
        "read 0x3000\n",
        "read 0x3000 0\n",
        "read 0x3000 0x4000001\n",
        "b64read 0x3000 0\n",
        "read 0xffffffffffffffff 2\n",
        "write 0x3000 4\n",
        "write 0x3000 0 0x11\n",
        "write 0x3000 4 0x11zz\n",
        "write 0x3000 4 1122\n",
        "write 0x3000 0x4000001 0x11\n",
        "memset 0x3000 16\n",
        "memset 0x3000 0x4000001 1\n",
        "memset 0x3000 16 q\n",
        "b64write 0x3000 0 AAAA\n",
        "b64write 0x3000 0x4000001 AAAA\n",
        "set_irq_in irqdev unnamed-gpio-in\n",
        "set_irq_in irqdev unnamed-gpio-in 2 1\n",
        "set_irq_in irqdev unnamed-gpio-in x 1\n",
        "set_irq_in nosuch unnamed-gpio-in 0 1\n",
        "irq_intercept_in /machine/unattached\n",
        "irq_intercept_out nosuch\n",
        "irq_intercept_out\n",
        // The clock commands exist only under the test accelerator.
        "clock_step 10\n",
    };
    for (const std::string &line : bad) {
        std::string reply = request(line);
        EXPECT_EQ(reply.compare(0, 5, "FAIL "), 0) << line << " -> " << reply;
        EXPECT_EQ(request("read 0x3000 16\n"), untouched) << line;
    }
    EXPECT_TRUE(irq_dev_log.empty());
}

TEST_F(ZTestTest, LinesArriveInPiecesAndOversizeOnesAreRefused)
{
    replies.clear();
    ztest_server_inproc_recv(nullptr, "writeb 0x10 0x");
    EXPECT_EQ(replies, "");
    ztest_server_inproc_recv(nullptr, "42\nreadb 0x10\n");
    EXPECT_EQ(replies, "OK\nOK 0x0000000000000042\n");

    // Longer than the longest valid request: refused without being run.
    std::string huge = "write 0x10 1 0x" + std::string(2 * 64 * 1024 * 1024 + 200, '0') + "\n";
    EXPECT_EQ(request(huge), "FAIL Request too long\n");
    EXPECT_EQ(request("readb 0x10\n"), "OK 0x0000000000000042\n");
}

// ---- Watching lines ------------------------------------------------------------------

void intercept_out_child()
{
    ztest_fixture_init();
    exit_unless(request("irq_intercept_out irqdev\n") == "OK\n", 1);
    exit_unless(request("irq_intercept_out irqdev\n") == "OK\n", 2);
    exit_unless(request("irq_intercept_in irqdev\n") == "OK\n", 3);
    replies.clear();
    zuvo_set_irq(irq_dev->out[1], 1);
    zuvo_set_irq(irq_dev->out[1], 1);
    zuvo_set_irq(irq_dev->out[0], 0);
    zuvo_set_irq(irq_dev->out[1], 0);
    exit_unless(replies == "IRQ raise 1\nIRQ lower 1\n", 4);
    // Another device cannot be watched now.
    exit_unless(request("irq_intercept_out /machine/peripheral/br0\n") ==
                    "FAIL IRQ intercept already enabled\n",
                5);
    _exit(0);
}

void intercept_in_child()
{
    ztest_fixture_init();
    exit_unless(request("irq_intercept_in irqdev named\n") ==
                    "FAIL Interception of named in-GPIOs not yet supported\n",
                1);
    exit_unless(request("irq_intercept_in /machine/peripheral/br0\n") ==
                    "FAIL No intercepts installed\n",
                2);
    exit_unless(request("irq_intercept_in irqdev\n") == "OK\n", 3);
    exit_unless(request("set_irq_in irqdev unnamed-gpio-in 1 1\n") == "IRQ raise 1\nOK\n", 4);
    exit_unless(request("set_irq_in irqdev unnamed-gpio-in 1 1\n") == "OK\n", 5);
    exit_unless(request("set_irq_in /machine/peripheral/irqdev unnamed-gpio-in 0 0\n") == "OK\n",
                6);
    exit_unless(request("set_irq_in irqdev unnamed-gpio-in 1 0\n") == "IRQ lower 1\nOK\n", 7);
    // The device's own handler still sees every change.
    exit_unless(irq_dev_log == std::vector<std::string>{"in1=1", "in1=1", "in0=0", "in1=0"}, 8);
    _exit(0);
}

// Under the test accelerator the clock commands run; steps that would carry
// the clock past its largest value are refused without touching it ("clock_set"
// to an earlier time cannot move it back, so its FAIL reply shows the clock).
void clock_limits_child()
{
    // Stepping the clock runs the main loop's timers.
    zuvo_init_main_loop(&error_abort);
    ztest_fixture_init();
    AccelClass *ac = accel_find("ztest");
    exit_unless(ac != nullptr, 1);
    AccelState *accel = ACCEL(object_new(object_class_get_name(OBJECT_CLASS(ac))));
    exit_unless(accel_init_machine(accel, current_machine) >= 0, 2);
    accel_init_interfaces(ac);
    const std::string max = std::to_string(INT64_MAX);
    const std::string max_less_1 = std::to_string(INT64_MAX - 1);
    const Exchange table[] = {
        {"clock_step 1000\n", "OK 1000\n"},
        {"clock_step " + max + "\n", "FAIL Invalid arguments\n"},
        {"clock_step " + std::to_string(INT64_MAX - 999) + "\n", "FAIL Invalid arguments\n"},
        {"clock_set 999\n", "FAIL 1000\n"},
        {"clock_set " + max_less_1 + "\n", "OK " + max_less_1 + "\n"},
        {"clock_step 2\n", "FAIL Invalid arguments\n"},
        {"clock_step " + max + "\n", "FAIL Invalid arguments\n"},
        {"clock_set 0\n", "FAIL " + max_less_1 + "\n"},
        {"clock_step 1\n", "OK " + max + "\n"},
        {"clock_step 1\n", "FAIL Invalid arguments\n"},
        {"clock_set " + max + "\n", "OK " + max + "\n"},
    };
    int row = 10;
    for (const Exchange &e : table) {
        std::string got = request(e.request);
        exit_unless(got == e.reply, row++, e.request + "-> " + got);
    }
    _exit(0);
}

TEST(ZTestDeathTest, ClockStepsStopAtTheLargestTime)
{
    EXPECT_EXIT(clock_limits_child(), testing::ExitedWithCode(0), "");
}

TEST(ZTestDeathTest, InterceptOutputs)
{
    EXPECT_EXIT(intercept_out_child(), testing::ExitedWithCode(0), "");
}

TEST(ZTestDeathTest, InterceptInputs)
{
    EXPECT_EXIT(intercept_in_child(), testing::ExitedWithCode(0), "");
}

TEST(ZTestServerTest, OnlyLoopbackPeers)
{
    zdev_add_fixture_init();
    struct Case {
        const char *chardev;
        const char *error;
    } cases[] = {
        {"tcp:0.0.0.0:4444,server=on,wait=off",
         "ztest accepts only a UNIX socket or a TCP address on a loopback host: "
         "\"tcp:0.0.0.0:4444,server=on,wait=off\""},
        {"tcp::4444,server=on,wait=off",
         "ztest accepts only a UNIX socket or a TCP address on a loopback host: "
         "\"tcp::4444,server=on,wait=off\""},
        {"tcp:192.168.1.2:4444", "ztest accepts only a UNIX socket or a TCP address on a "
                                 "loopback host: \"tcp:192.168.1.2:4444\""},
        {"udp:127.0.0.1:4444",
         "ztest accepts only a UNIX socket or a TCP address on a loopback host: "
         "\"udp:127.0.0.1:4444\""},
        {"file:/tmp/x", "ztest accepts only a UNIX socket or a TCP address on a loopback host: "
                        "\"file:/tmp/x\""},
        // Loopback addresses pass the check; nothing listens on port 1.
        {"tcp:127.0.0.1:1", "Failed to initialize device for ztest: \"tcp:127.0.0.1:1\""},
        {"tcp:127.1.2.3:1", "Failed to initialize device for ztest: \"tcp:127.1.2.3:1\""},
        // The short form splits at the first colon: no IPv6 literal gets through.
        {"tcp:[::1]:1", "ztest accepts only a UNIX socket or a TCP address on a loopback host: "
                        "\"tcp:[::1]:1\""},
        {"tcp:localhost:1", "Failed to initialize device for ztest: \"tcp:localhost:1\""},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ztest_server_init(c.chardev, "none", &err)) << c.chardev;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(take_error(err), c.error);
    }
}

TEST(ZTestServerTest, ObjectRules)
{
    ztest_fixture_init();
    Object *obj = object_new(TYPE_ZTEST);
    Error *err = nullptr;
    object_property_set_str(obj, "chardev", "nosuch", &err);
    EXPECT_EQ(take_error(err), "Cannot find character device 'nosuch'");
    err = nullptr;
    EXPECT_FALSE(user_creatable_complete(USER_CREATABLE(obj), &err));
    EXPECT_EQ(take_error(err), "Only one instance of ztest can be created");
    object_unref(obj);
    // The active one's properties are frozen.
    Object *active = object_resolve_path("/machine/ztest", nullptr);
    ASSERT_NE(active, nullptr);
    err = nullptr;
    object_property_set_str(active, "log", "x.log", &err);
    EXPECT_EQ(take_error(err), "Property 'log' can not be set now");
    err = nullptr;
    object_property_set_str(active, "chardev", "ztnull", &err);
    EXPECT_EQ(take_error(err), "Property 'chardev' can not be set now");
    EXPECT_TRUE(ztest_driver());
}

} // namespace

namespace
{

// Removing the server releases the one-instance rule and its machine link.
void unparent_child()
{
    ztest_fixture_init();
    Object *active = object_resolve_path("/machine/ztest", nullptr);
    exit_unless(active != nullptr, 1);
    object_unparent(active);
    exit_unless(!ztest_driver(), 2);
    Object *obj = object_new(TYPE_ZTEST);
    object_property_set_str(obj, "chardev", "ztnull", &error_abort);
    object_property_set_str(obj, "log", "none", &error_abort);
    object_property_add_child(object_get_objects_root(), "zt2", obj);
    object_unref(obj);
    exit_unless(user_creatable_complete(USER_CREATABLE(obj), nullptr), 3);
    // Not a child of the machine: the machine links to it instead.
    exit_unless(object_resolve_path("/machine/ztest", nullptr) == obj, 4);
    object_unparent(obj);
    exit_unless(!object_resolve_path("/machine/ztest", nullptr), 5);
    _exit(0);
}

TEST(ZTestDeathTest, RemovingTheServer)
{
    EXPECT_EXIT(unparent_child(), testing::ExitedWithCode(0), "");
}

} // namespace
