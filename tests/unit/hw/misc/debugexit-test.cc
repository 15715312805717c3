// The debug-exit port: a write of v ends the main loop with the process
// exit status (v << 1) | 1, computed in 32 bits, whatever the access size;
// reads give 0.
#include "hw/misc/debugexit.h"
#include "hw/char/isa-fixture.h"
#include "hw/core/zdev-properties.h"
#include "system/runstate.h"

// Drives the debug-exit port with guest port writes and checks both the shutdown request and the
// status handed to the main loop. The devices are made once per process and shared by the tests,
// so TearDown puts the shutdown state back after each one. Refused configurations use fresh
// devices of their own.
class DebugExitTest : public IsaDeviceTest
{
  protected:
    void SetUp() override
    {
        IsaDeviceTest::SetUp();
        // The flag outlives the fixture object, so a second test does not realize devices on ports
        // already taken.
        static bool made;
        if (!made) {
            ISADevice *dev = isa_new(TYPE_ISA_DEBUG_EXIT_DEVICE);
            EXPECT_TRUE(isa_realize(dev, isabus, &error_abort));
            ISADevice *wide = isa_new(TYPE_ISA_DEBUG_EXIT_DEVICE);
            zdev_prop_set_uint32(DEVICE(wide), "iobase", 0xf4);
            zdev_prop_set_uint32(DEVICE(wide), "iosize", 4);
            EXPECT_TRUE(isa_realize(wide, isabus, &error_abort));
            made = true;
        }
    }
    void TearDown() override
    {
        // Replaces whatever request a failed check left behind, with code 0, before the next test.
        zuvo_system_shutdown_request_with_code(SHUTDOWN_CAUSE_NONE, 0);
        int status;
        main_loop_should_exit(&status);
        IsaDeviceTest::TearDown();
    }
};

TEST_F(DebugExitTest, WrittenValueGivesTheExitStatus)
{
    // The top bit is lost in the shift: 0x80000000 gives 0 | 1 = 1, and 0x7fffffff gives
    // 0xffffffff, which is -1 as an int.
    struct {
        uint16_t port;
        int size;
        uint32_t value;
        int status;
    } rows[] = {
        {0x501, 1, 0x00, 1},        {0x501, 1, 0x10, 33},     {0x501, 1, 0x7f, 255},
        {0x501, 2, 0x1234, 0x2469}, {0xf4, 4, 0x80000000, 1}, {0xf4, 4, 0x7fffffff, -1},
        {0x502, 1, 0x03, 7},
    };
    for (auto r : rows) {
        SCOPED_TRACE(r.value);
        if (r.size == 1) {
            cpu_outb(r.port, r.value);
        } else if (r.size == 2) {
            cpu_outw(r.port, r.value);
        } else {
            cpu_outl(r.port, r.value);
        }
        EXPECT_EQ(zuvo_shutdown_requested_get(), SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        // No row expects 12345, so a status left unwritten fails.
        int status = 12345;
        EXPECT_TRUE(main_loop_should_exit(&status));
        EXPECT_EQ(status, r.status);
    }
    EXPECT_EQ(cpu_inb(0x501), 0);
    EXPECT_EQ(zuvo_shutdown_requested_get(), SHUTDOWN_CAUSE_NONE) << "a read ends nothing";
}

TEST_F(DebugExitTest, RealizeRefusesPortsOutsideThePortSpace)
{
    // The last port is iobase + iosize - 1 in 32 bits, so 0x100 with 0xffffffff wraps to 0xfe and
    // must still be refused.
    struct {
        uint32_t iobase, iosize;
        const char *error;
    } rows[] = {
        {0x501, 0, "ports 0x501 to 0x500 are not in the port space"},
        {0xffff, 2, "ports 0xffff to 0x10000 are not in the port space"},
        {0x10000, 1, "ports 0x10000 to 0x10000 are not in the port space"},
        {0x100, 0xffffffff, "ports 0x100 to 0xfe are not in the port space"},
    };
    for (auto r : rows) {
        ISADevice *dev = isa_new(TYPE_ISA_DEBUG_EXIT_DEVICE);
        zdev_prop_set_uint32(DEVICE(dev), "iobase", r.iobase);
        zdev_prop_set_uint32(DEVICE(dev), "iosize", r.iosize);
        expect_realize_error(dev, r.error);
    }
}
