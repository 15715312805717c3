// The VMware mouse through backdoor commands 39 to 41 and host input
// events: status and read id, the data command's bounds, packet contents
// in relative and absolute mode, the queue limit, handler changes and the
// checks on a loaded state.
#include "backdoor-fixture.h"

#include "hw/core/zdev-properties.h"
#include "hw/input/i8042.h"
#include "migration/vmstate.h"
#include "hw/acpi/peer-run.h"
#include "ui/input.h"
#include "util/log.h"
#include "util/rcu.h"
#include "input-events.h"

namespace
{

constexpr uint32_t M = VMPORT_MAGIC;

class VmmouseTest : public BackdoorTest
{
  protected:
    void SetUp() override
    {
        BackdoorTest::SetUp();
        static VMMouseState *made;
        static ISAKBDState *kbd;
        if (!made) {
            ISADevice *k = isa_new(TYPE_I8042);
            EXPECT_TRUE(isa_realize(k, isabus, &error_abort));
            kbd = I8042(k);
            ISADevice *dev = isa_new(TYPE_VMMOUSE);
            object_property_set_link(OBJECT(dev), "i8042", OBJECT(kbd), &error_abort);
            EXPECT_TRUE(isa_realize(dev, isabus, &error_abort));
            made = reinterpret_cast<VMMouseState *>(dev);
        }
        mouse = made;
        i8042 = kbd;
        // The port's reset does not drop the commands the mouse registered.
        // Reset keeps the mode and the pointer; each test starts relative at 0.
        device_cold_reset(DEVICE(mouse));
        mouse->absolute = 0;
        mouse->axis[0] = mouse->axis[1] = 0;
        mouse->dz = 0;
        memset(mouse->btns, 0, sizeof(mouse->btns));
    }

    uint32_t status_word() { return in({M, 0, 40, 0, 0, 0}).eax; }
    Regs command(uint32_t sub) { return in({M, sub, 41, 0, 0, 0}); }
    Regs data(uint32_t n) { return in({M, n, 39, 0xa, 0xb, 0xc}); }

    static void sync() { input_test_sync(); }

    // The queue as the guest reads it, six words at a time.
    std::vector<uint32_t> drain()
    {
        std::vector<uint32_t> words;
        while (uint32_t n = status_word() & 0xffff) {
            Regs r = data(std::min(n, 6u));
            const uint32_t got[6] = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi};
            words.insert(words.end(), got, got + std::min(n, 6u));
        }
        return words;
    }

    VMMouseState *mouse = nullptr;
    ISAKBDState *i8042 = nullptr;
};

TEST_F(VmmouseTest, StatusAndReadId)
{
    EXPECT_EQ(status_word(), 0xffff0000u);
    // Disabled: host input is ignored.
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 5);
    sync();
    EXPECT_EQ(status_word(), 0xffff0000u);

    EXPECT_EQ(command(VMMOUSE_READ_ID), (Regs{M, VMMOUSE_READ_ID, 41, 0, 0, 0}));
    EXPECT_EQ(status_word(), 1u);
    EXPECT_EQ(data(1), (Regs{VMMOUSE_VERSION, 1, 39, 0xa, 0xb, 0xc}));
    EXPECT_EQ(status_word(), 0u);
    command(VMMOUSE_DISABLE);
    EXPECT_EQ(status_word(), 0xffff0000u);
}

TEST_F(VmmouseTest, DataRequestBounds)
{
    struct Case {
        uint32_t n;
        bool disables;
    };
    const Case cases[] = {{0, true}, {7, true}, {3, true}, {2, false}, {0xffffffffu, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        device_cold_reset(DEVICE(mouse));
        command(VMMOUSE_READ_ID);
        command(VMMOUSE_READ_ID); // two words queued
        Regs before = {M, (uint32_t)c.n, 39, 0xa, 0xb, 0xc};
        Regs after = in(before);
        if (c.disables) {
            EXPECT_EQ(after, before);
            EXPECT_EQ(status_word(), 0xffff0002u);
        } else {
            EXPECT_EQ(after, (Regs{VMMOUSE_VERSION, VMMOUSE_VERSION, 39, 0xa, 0xb, 0xc}));
            EXPECT_EQ(status_word(), 0u);
        }
    }
}

TEST_F(VmmouseTest, PartialReadMovesTheRestToTheFront)
{
    command(VMMOUSE_READ_ID);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 3);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_Y, -4);
    input_test_button(INPUT_BUTTON_WHEEL_DOWN, true);
    sync();
    command(VMMOUSE_READ_ID);
    EXPECT_EQ(status_word(), 6u);
    EXPECT_EQ(data(4), (Regs{VMMOUSE_VERSION, 0x10000, 3, (uint32_t)-4, 0xb, 0xc}));
    EXPECT_EQ(status_word(), 2u);
    EXPECT_EQ(data(2), (Regs{1, VMMOUSE_VERSION, 39, 0xa, 0xb, 0xc}));
}

TEST_F(VmmouseTest, RelativeAndAbsolutePackets)
{
    command(VMMOUSE_READ_ID);
    drain();
    // Relative: motions before a sync add up; the next packet starts at 0.
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 10);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 5);
    input_test_button(INPUT_BUTTON_LEFT, true);
    input_test_button(INPUT_BUTTON_WHEEL_UP, true);
    sync();
    input_test_button(INPUT_BUTTON_RIGHT, true);
    sync();
    EXPECT_EQ(drain(), (std::vector<uint32_t>{0x10020, 15, 0, (uint32_t)-1, 0x10030, 0, 0, 0}));

    // Absolute: scaled to 0..0xFFFF and kept between packets.
    command(VMMOUSE_REQUEST_ABSOLUTE);
    input_test_button(INPUT_BUTTON_LEFT, false);
    input_test_button(INPUT_BUTTON_RIGHT, false);
    input_test_button(INPUT_BUTTON_MIDDLE, true);
    input_test_move(INPUT_EVENT_KIND_ABS, INPUT_AXIS_X, 0x7fff);
    input_test_move(INPUT_EVENT_KIND_ABS, INPUT_AXIS_Y, 0x4000);
    sync();
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 50); // not for the absolute handler
    input_test_button(INPUT_BUTTON_MIDDLE, false);
    sync();
    EXPECT_EQ(drain(), (std::vector<uint32_t>{0x08, 0xffff, 0x8000, 0, 0, 0xffff, 0x8000, 0}));

    command(VMMOUSE_REQUEST_RELATIVE);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_Y, 7);
    sync();
    // Relative motion adds to where the absolute events left the pointer.
    EXPECT_EQ(drain(), (std::vector<uint32_t>{0x10000, 0xffff, 0x8007, 0}));
}

TEST_F(VmmouseTest, ModeRequestsWhileDisabledAreIgnored)
{
    command(VMMOUSE_REQUEST_ABSOLUTE);
    EXPECT_EQ(mouse->absolute, 0);
    EXPECT_EQ(mouse->hs, nullptr);
    command(VMMOUSE_READ_ID);
    drain();
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 2);
    sync();
    EXPECT_EQ(drain(), (std::vector<uint32_t>{0x10000, 2, 0, 0}));
}

TEST_F(VmmouseTest, FullQueue)
{
    command(VMMOUSE_READ_ID); // 1 word
    for (int i = 0; i < 255; i++) {
        input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
        sync();
    }
    EXPECT_EQ(status_word(), 1021u);
    // Fewer than four free words: the batch is dropped whole, and the
    // motion stays for the next packet.
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 9);
    sync();
    EXPECT_EQ(status_word(), 1021u);
    command(VMMOUSE_READ_ID);
    command(VMMOUSE_READ_ID);
    command(VMMOUSE_READ_ID);
    EXPECT_EQ(status_word(), 1024u);
    command(VMMOUSE_DISABLE);
    // Read id on a full queue changes nothing, not even the status.
    command(VMMOUSE_READ_ID);
    EXPECT_EQ(status_word(), 0xffff0000u | 1024u);
    EXPECT_EQ(mouse->hs, nullptr);
}

TEST_F(VmmouseTest, UnknownCommandsChangeNothing)
{
    command(VMMOUSE_READ_ID);
    // Low byte 40 reaches the mouse, whose dispatch uses 16 bits.
    Regs before = {M, 1, 0x0128, 2, 3, 4};
    EXPECT_EQ(in(before), before);
    before = {M, 0x12345678, 41, 2, 3, 4};
    EXPECT_EQ(in(before), before);
    EXPECT_EQ(status_word(), 1u);
}

TEST_F(VmmouseTest, LoadedStateIsChecked)
{
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(mouse));
    ASSERT_NE(vmsd, nullptr);
    ASSERT_NE(vmsd->post_load_errp, nullptr);
    struct Case {
        int32_t queue_size;
        uint16_t nb_queue, status;
        uint8_t absolute;
        bool ok;
    };
    const Case cases[] = {
        {1024, 1024, 0, 1, true},    {1024, 0, 0xffff, 0, true}, {1024, 1025, 0, 0, false},
        {1024, 0xffff, 0, 0, false}, {1024, 0, 1, 0, false},     {1024, 0, 0xfffe, 0, false},
        {1024, 0, 0, 2, false},      {1023, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nb_queue << " " << c.status << " " << +c.absolute);
        device_cold_reset(DEVICE(mouse));
        mouse->queue_size = c.queue_size;
        mouse->nb_queue = c.nb_queue;
        mouse->status = c.status;
        mouse->absolute = c.absolute;
        Error *err = nullptr;
        EXPECT_EQ(vmsd->post_load_errp(mouse, 0, &err), c.ok);
        EXPECT_EQ(err == nullptr, c.ok);
        if (err) {
            error_free(err);
            continue;
        }
        EXPECT_EQ(mouse->hs != nullptr, c.status == 0);
    }
    device_cold_reset(DEVICE(mouse));
}

TEST_F(VmmouseTest, RealizeNeedsTheControllerLink)
{
    ISADevice *dev = isa_new(TYPE_VMMOUSE);
    expect_realize_error(dev, "'i8042' link is not set");
}

} // namespace

namespace
{

// Driver mistakes are guest errors: logged with "guest_errors" (here into
// a file), never printed on standard output.
TEST_F(VmmouseTest, DriverMistakesGoToTheGuestErrorLog)
{
    ASSERT_TRUE(zuvo_set_log_filename_flags("guest.log", LOG_GUEST_ERROR, &error_abort));
    testing::internal::CaptureStdout();
    command(VMMOUSE_READ_ID);
    data(7);
    command(0x12345678);
    in({M, 0, 0x0128, 0, 0, 0});
    std::string out = testing::internal::GetCapturedStdout();
    zuvo_set_log_filename_flags(nullptr, 0, &error_abort);
    drain_call_rcu();
    EXPECT_EQ(out, "");
    std::vector<uint8_t> log = peer_read_file("guest.log");
    EXPECT_EQ(std::string(log.begin(), log.end()), "vmmouse: driver requested too much data 7\n"
                                                   "vmmouse: unknown command 12345678\n"
                                                   "vmmouse: unknown command 128\n");
}

} // namespace

namespace
{

// Each queued packet pokes the i8042's PS/2 mouse (a fake movement of one
// step, which wakes the guest driver); a dropped batch does not.
TEST_F(VmmouseTest, QueuedPacketsPokeThePs2Mouse)
{
    // Reset, the PS/2 mouse does not stream: the step stays in its counter.
    device_cold_reset(DEVICE(&i8042->kbd.ps2mouse));
    int32_t &dx = i8042->kbd.ps2mouse.mouse_dx;
    command(VMMOUSE_READ_ID);
    dx = 0;
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
    sync();
    EXPECT_EQ(dx, 1);
    for (int i = 0; i < 254; i++) {
        input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
        sync();
    }
    ASSERT_EQ(status_word(), 1021u);
    dx = 0;
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
    sync();
    EXPECT_EQ(dx, 0);
}

} // namespace
