// The 8042 through ports 0x60 and 0x64 with its PS/2 children: status and
// self-test, the command table with replies taking precedence over waiting
// device bytes, the output port with A20 and reset, disabling and
// translation, IRQ 1 and 12, throttling on the virtual clock, the variant
// without extended state, the ACPI description and loaded-state rebuild.
#include "util/osdep.h"
#include "hw/input/i8042.h"
#include "hw/char/aml-peer.h"
#include "hw/core/gpio.h"
#include "hw/core/zdev-properties.h"
#include "hw/char/isa-fixture.h"
#include "input-events.h"
#include "system/memory-access.h"
#include "system/runstate.h"

#include <string>
#include <vector>

namespace
{
// The main loop takes a pending reset request (and performs it).
void take_reset_request()
{
    int status;
    // Called for its side effect; the exit status it fills in is ignored.
    main_loop_should_exit(&status);
}

// -1 means no level has been reported since it was last set, which keeps a missing callback apart
// from a line driven to 0.
int a20_level = -1;
void record_a20(void *, int, int level)
{
    a20_level = level;
}

uint8_t status()
{
    return cpu_inb(0x64);
}
// Reading takes the byte out of the output buffer and can let the next waiting one in, so each
// call advances the sequence a test checks.
uint8_t data()
{
    return cpu_inb(0x60);
}
void command(uint8_t v)
{
    cpu_outb(0x64, v);
}
void write_data(uint8_t v)
{
    cpu_outb(0x60, v);
}
bool irq1()
{
    return isa_lines.level[1] != 0;
}
bool irq12()
{
    return isa_lines.level[12] != 0;
}

ISAKBDState *make_i8042(bool extended, bool throttle)
{
    ISADevice *dev = isa_new(TYPE_I8042);
    // Both properties have to be set before realize, after which qdev refuses to change them.
    zdev_prop_set_bit(DEVICE(dev), "extended-state", extended);
    zdev_prop_set_bit(DEVICE(dev), "kbd-throttle", throttle);
    EXPECT_TRUE(isa_realize(dev, isabus, &error_abort));
    zdev_connect_gpio_out_named(DEVICE(dev), "a20", 0, zuvo_allocate_irq(record_a20, nullptr, 0));
    return I8042(dev);
}

void reset_all(ISAKBDState *s)
{
    device_cold_reset(DEVICE(&s->kbd.ps2kbd));
    device_cold_reset(DEVICE(&s->kbd.ps2mouse));
    device_cold_reset(DEVICE(s));
    // Makes the injected key and mouse events go to this controller's children.
    zuvo_input_handler_activate(s->kbd.ps2kbd.parent_obj.hs);
    zuvo_input_handler_activate(s->kbd.ps2mouse.parent_obj.hs);
}
} // namespace

class I8042Test : public IsaDeviceTest
{
  protected:
    void SetUp() override
    {
        IsaDeviceTest::SetUp();
        // The ports are fixed, so one controller is built per process and later tests reuse it.
        // reset_all gives each of them the same starting state.
        static ISAKBDState *made;
        if (!made) {
            made = make_i8042(true, false);
        }
        kbc = made;
        reset_all(kbc);
        // Forgets line changes caused by the reset itself.
        isa_lines.changes.clear();
    }
    ISAKBDState *kbc = nullptr;
};

TEST_F(I8042Test, StatusAndSelfTest)
{
    EXPECT_EQ(status(), 0x18);
    command(0xaa);
    // 0x18 plus 0x01 for a full output buffer and 0x04 for a passed self-test. Reading the reply
    // clears 0x01 and IRQ 1, while 0x04 stays, giving 0x1c.
    EXPECT_EQ(status(), 0x1d);
    EXPECT_TRUE(irq1());
    EXPECT_EQ(data(), 0x55);
    EXPECT_EQ(status(), 0x1c);
    EXPECT_FALSE(irq1());
    // Empty buffer: the previous byte again, nothing changes.
    EXPECT_EQ(data(), 0x55);
    EXPECT_EQ(status(), 0x1c);
}

TEST_F(I8042Test, CommandReplies)
{
    struct {
        uint8_t cmd;
        uint8_t reply;
    } rows[] = {{0x20, 0x03}, {0xa9, 0x00}, {0xab, 0x00}, {0xc0, 0x80}, {0xd0, 0xcf}};
    for (auto r : rows) {
        SCOPED_TRACE(r.cmd);
        command(r.cmd);
        // Bit 0 says a byte is waiting and bit 5 that it came from the mouse side, so 0x01 under
        // the mask 0x21 means a keyboard-side byte.
        EXPECT_EQ(status() & 0x21, 0x01) << "keyboard channel";
        EXPECT_EQ(data(), r.reply);
    }
    command(0xc8); // not a command: no reply, no change
    EXPECT_EQ(status(), 0x18);
}

TEST_F(I8042Test, WriteAuxBufferRaisesIrq12)
{
    // The next data byte is placed in the output buffer as if the mouse had sent it: status 0x18 |
    // 0x01 | 0x20 = 0x39, and IRQ 12 in place of IRQ 1.
    command(0xd3);
    write_data(0x99);
    EXPECT_EQ(status(), 0x39);
    EXPECT_TRUE(irq12());
    EXPECT_FALSE(irq1());
    EXPECT_EQ(data(), 0x99);
    EXPECT_FALSE(irq12());

    command(0x60);
    // Bit 1 of the command byte enables the mouse interrupt and bit 0 the keyboard's. The byte
    // below still arrives and is marked as the mouse's, but the line stays low.
    write_data(0x01); // mouse interrupt off
    command(0xd3);
    write_data(0x98);
    EXPECT_EQ(status() & 0x21, 0x21);
    EXPECT_FALSE(irq12());
    EXPECT_EQ(data(), 0x98);
    command(0xd2);
    write_data(0x97);
    EXPECT_TRUE(irq1());
    EXPECT_EQ(data(), 0x97);
}

TEST_F(I8042Test, OutputPortPulsesResetAndA20)
{
    // Bit 0 of the command stands for the reset line, so even values such as 0xfe pulse it and odd
    // ones such as 0xff do not.
    for (int v = 0xf0; v <= 0xff; v++) {
        SCOPED_TRACE(v);
        command(v);
        EXPECT_EQ(zuvo_reset_requested_get(),
                  v % 2 ? SHUTDOWN_CAUSE_NONE : SHUTDOWN_CAUSE_GUEST_RESET);
        // Clears the request before the next value, which would otherwise inherit it.
        take_reset_request();
    }

    // In the output port bit 0 low means reset and bit 1 is A20. 0xdd has bit 1 clear, so A20
    // falls; 0xdc has both clear, so it also resets. The single commands 0xdd and 0xdf change just
    // bit 1 of the 0xcf left by reset.
    struct {
        std::vector<uint8_t> sequence; // command, then data when two
        int a20;
        bool reset;
        uint8_t outport;
    } rows[] = {
        {{0xd1, 0xdd}, 0, false, 0xdd}, {{0xd1, 0xdf}, 1, false, 0xdf},
        {{0xd1, 0xdc}, 0, true, 0xdc},  {{0xdd}, 0, false, 0xcd},
        {{0xdf}, 1, false, 0xcf},
    };
    for (auto &r : rows) {
        // Packs both bytes into one number for the trace: 0xd1 with 0xdd gives 0xd1dd, printed as
        // 53725.
        SCOPED_TRACE(r.sequence[0] * 256 + (r.sequence.size() > 1 ? r.sequence[1] : 0));
        reset_all(kbc);
        // Set after the reset, so the level checked below was driven by the command.
        a20_level = -1;
        command(r.sequence[0]);
        if (r.sequence.size() > 1) {
            write_data(r.sequence[1]);
        }
        EXPECT_EQ(a20_level, r.a20);
        EXPECT_EQ(zuvo_reset_requested_get() == SHUTDOWN_CAUSE_GUEST_RESET, r.reset);
        EXPECT_EQ(kbc->kbd.outport, r.outport);
        // Has to follow the checks, because performing the reset would change the output port they
        // look at.
        take_reset_request();
    }
}

TEST_F(I8042Test, DisabledKeyboardHoldsItsBytes)
{
    command(0xad);
    // The key's byte stays in the keyboard's queue while the interface is disabled and is
    // delivered, with its interrupt, on enabling.
    input_test_key(30, true);
    EXPECT_FALSE(irq1());
    EXPECT_EQ(status() & 0x01, 0);
    command(0xae);
    EXPECT_TRUE(irq1());
    EXPECT_EQ(data(), 0x1c);

    // Any write to the keyboard enables it too; its reply comes first.
    command(0xad);
    input_test_key(30, false);
    EXPECT_EQ(status() & 0x01, 0);
    // The release bytes f0 1c are already queued when the command is written, yet its acknowledge
    // 0xfa is read ahead of them.
    write_data(0xf4);
    EXPECT_EQ(data(), 0xfa);
    EXPECT_EQ(data(), 0xf0);
    EXPECT_EQ(data(), 0x1c);
    EXPECT_FALSE(irq1());
}

TEST_F(I8042Test, CommandByteSwitchesTranslation)
{
    command(0x60);
    // 0x43 is the default 0x03 plus the translation bit 0x40. The press 1c becomes 1e, and the
    // two-byte release f0 1c becomes the single byte 9e.
    write_data(0x43);
    input_test_key(30, true);
    input_test_key(30, false);
    EXPECT_EQ(data(), 0x1e);
    EXPECT_EQ(data(), 0x9e);
    // Translation applies to replies too: the second byte of the keyboard's identification, 0x83,
    // is read as 0x41.
    write_data(0xf2);
    EXPECT_EQ(data(), 0xfa);
    EXPECT_EQ(data(), 0xab);
    EXPECT_EQ(data(), 0x41);

    command(0x60);
    write_data(0x03);
    input_test_key(97, false); // releasing right Ctrl, untranslated set 2
    EXPECT_EQ(data(), 0xe0);
    EXPECT_EQ(data(), 0xf0);
    EXPECT_EQ(data(), 0x14);
}

TEST_F(I8042Test, RepliesGoBeforeWaitingBytesButAfterTheLoadedOne)
{
    input_test_key(30, true);
    input_test_key(30, false); // 1c in the buffer, f0 1c waiting
    // The reply cannot displace 1c, which already sits in the output buffer, but it overtakes f0
    // 1c, still in the keyboard's queue.
    command(0x20);
    EXPECT_EQ(data(), 0x1c) << "the byte already in the buffer";
    EXPECT_EQ(data(), 0x03) << "the reply";
    EXPECT_EQ(data(), 0xf0);
    EXPECT_EQ(data(), 0x1c);
    EXPECT_EQ(status(), 0x18);
}

TEST_F(I8042Test, MouseThroughTheController)
{
    // Sends the next data byte to the mouse. 0xf4 turns on its reporting, and the acknowledge
    // comes back with the mouse bit set and on IRQ 12.
    command(0xd4);
    write_data(0xf4);
    EXPECT_EQ(status() & 0x21, 0x21);
    EXPECT_TRUE(irq12());
    EXPECT_EQ(data(), 0xfa);
    i8042_isa_mouse_fake_event(kbc);
    // A three-byte packet: 0x08 is the fixed bit with no buttons pressed, followed by a horizontal
    // movement of 1 and a vertical one of 0.
    EXPECT_EQ(data(), 0x08);
    EXPECT_EQ(data(), 0x01);
    EXPECT_EQ(data(), 0x00);
    EXPECT_FALSE(irq12());
    command(0xa7); // mouse disabled: its bytes wait
    i8042_isa_mouse_fake_event(kbc);
    EXPECT_EQ(status() & 0x01, 0);
    command(0xa8);
    EXPECT_EQ(status() & 0x21, 0x21);
}

TEST_F(I8042Test, RealizeRefusesIrqsAboveFifteen)
{
    struct {
        const char *prop;
        uint8_t value;
        const char *error;
    } rows[] = {{"kbd-irq", 16, "Maximum value for \"kbd-irq\" is: 15"},
                {"mouse-irq", 200, "Maximum value for \"mouse-irq\" is: 15"}};
    for (auto r : rows) {
        ISADevice *dev = isa_new(TYPE_I8042);
        // Setting the property works even for 200, as it fits in eight bits. The limit of 15, the
        // highest ISA interrupt, is applied at realize.
        zdev_prop_set_uint8(DEVICE(dev), r.prop, r.value);
        expect_realize_error(dev, r.error);
    }
}

TEST_F(I8042Test, LoadedStateWithoutExtendedSubsection)
{
    KBDState *s = &kbc->kbd;
    // Without the extended part, pending is rebuilt from the old bits (0x01 becomes 0x10, 0x02
    // becomes 0x20), and the byte's source and output port come from the status. 0x39 is a full
    // buffer with a mouse byte, hence KBD_OBSRC_MOUSE and 0xcf | 0x30 = 0xff. With it, 0xff is cut
    // to 0x3c.
    struct {
        uint8_t status, pending_tmp;
        bool extended_loaded;
        uint8_t pending;
        uint32_t obsrc;
        uint8_t outport;
    } rows[] = {
        {0x19, 0x01, false, 0x10, KBD_OBSRC_KBD, 0xdf},
        {0x39, 0x02, false, 0x20, KBD_OBSRC_MOUSE, 0xff},
        {0x18, 0x03, false, 0x30, 0, 0xcf},
        {0x18, 0xff, true, 0x3c, 7, 0xcf},
    };
    for (auto r : rows) {
        SCOPED_TRACE(r.pending_tmp);
        // Runs before the fields are filled in, as in a real load, so it cannot overwrite the
        // row's values.
        vmstate_kbd.pre_load(s);
        s->status = r.status;
        s->pending_tmp = r.pending_tmp;
        // A marker: the first three rows must replace it from the status, and the last must keep
        // it.
        s->obsrc = 7;
        s->extended_state_loaded = r.extended_loaded;
        EXPECT_EQ(vmstate_kbd.post_load(s, 3), 0);
        EXPECT_EQ(s->pending, r.pending);
        EXPECT_EQ(s->obsrc, r.obsrc);
        EXPECT_EQ(s->outport, r.outport);
    }
    // The rows leave made-up state in the controller shared with the other tests.
    reset_all(kbc);
}

TEST_F(I8042Test, AcpiDescription)
{
    std::string asl = device_asl({OBJECT(kbc)});
    // The interrupt numbers {1} and {12} are the same lines that irq1() and irq12() watch.
    expect_in_order(asl, {"Device (KBD)", "Name (_HID, EisaId (\"PNP0303\")", "Name (_STA, 0x0F)",
                          "IO (Decode16,", "0x0060,", "0x0060,", "0x01,", "0x01,", "IO (Decode16,",
                          "0x0064,", "0x0064,", "IRQNoFlags ()", "{1}", "Device (MOU)",
                          "Name (_HID, EisaId (\"PNP0F13\")", "IRQNoFlags ()", "{12}"});
}

// ---- Variants, each in a fresh process (the ports at 0x60 are taken here) -----------

class I8042VariantTest : public IsaDeviceTest
{
};

// googletest failures recorded in the child process do not reach the parent, so a failed check
// prints its condition and exits with 1, which ExitedWithCode(0) rejects.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "failed: %s\n", #cond);                                                \
            exit(1);                                                                               \
        }                                                                                          \
    } while (0)

// Time is in nanoseconds: after reading 1c the next key byte is absent at 999999 and present one
// later, at 1 ms. The delay follows keyboard bytes; after the reply 0x42 is read, f0 is there at
// once without advancing the clock.
TEST_F(I8042VariantTest, ThrottleDelaysTheNextKeyboardByteByOneMillisecond)
{
    EXPECT_EXIT(
        {
            ISAKBDState *s = make_i8042(true, true);
            reset_all(s);
            input_test_key(30, true);
            input_test_key(48, true);
            CHILD_CHECK(data() == 0x1c);
            CHILD_CHECK((status() & 0x01) == 0);
            advance(999999);
            CHILD_CHECK((status() & 0x01) == 0);
            advance(1);
            CHILD_CHECK((status() & 0x01) == 0x01);
            CHILD_CHECK(irq1());
            CHILD_CHECK(data() == 0x32);
            // A reply waits for the timer as well, then comes before the keys.
            input_test_key(30, false);
            command(0xd2);
            write_data(0x42);
            CHILD_CHECK((status() & 0x01) == 0);
            advance(1000000);
            CHILD_CHECK(data() == 0x42);
            CHILD_CHECK(data() == 0xf0);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Asks for throttling without extended state, which is turned off with the warning that
// EXPECT_EXIT matches in the child's error output.
TEST_F(I8042VariantTest, WithoutExtendedStateRepliesShareTheDeviceQueue)
{
    EXPECT_EXIT(
        {
            ISAKBDState *s = make_i8042(false, true);
            CHILD_CHECK(s->kbd.throttle_timer == nullptr);
            reset_all(s);
            for (int i = 0; i < 16; i++) {
                // Repeated presses without a release add one byte each, so sixteen of them fill
                // the queue.
                input_test_key(30, true);
            }
            command(0xaa); // the keyboard queue is full: the reply is lost
            for (int i = 0; i < 16; i++) {
                // Sixteen reads in a row with no clock advance work because throttling is off.
                CHILD_CHECK(data() == 0x1c);
            }
            CHILD_CHECK((status() & 0x01) == 0);
            command(0xd3);
            write_data(0x77); // into the mouse's queue
            CHILD_CHECK((status() & 0x21) == 0x21);
            CHILD_CHECK(data() == 0x77);
            command(0xad);
            input_test_key(30, true);
            CHILD_CHECK((status() & 0x01) == 0x01); // no gating without extended state
            exit(0);
        },
        testing::ExitedWithCode(0),
        "i8042: can't enable kbd-throttle without extended-state, disabling kbd-throttle");
}

// An address with bit 0x4 set reaches the status and command register, and one without it the data
// register, so a size of 8 covers both. Wider accesses use the low byte: 0x1d2 acts as command
// 0xd2, and a four-byte status read is zero-extended to 0x18.
TEST_F(I8042VariantTest, MmioFormSelectsRegistersByTheMask)
{
    EXPECT_EXIT(
        {
            DeviceState *dev = zdev_new(TYPE_I8042_MMIO);
            zdev_prop_set_uint64(dev, "mask", 0x4);
            zdev_prop_set_uint32(dev, "size", 8);
            sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort);
            sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, 0x20000000);
            MMIOKBDState *s = I8042_MMIO(dev);
            CHILD_CHECK(s->kbd.extended_state);
            device_cold_reset(dev);
            uint32_t v = 0;
            physical_memory_read(0x20000004, &v, 4);
            CHILD_CHECK(v == 0x18);
            uint32_t cmd = 0x1d2; // the low byte: write the keyboard buffer
            physical_memory_write(0x20000004, &cmd, 4);
            uint8_t b = 0x66;
            physical_memory_write(0x20000000, &b, 1);
            physical_memory_read(0x20000004, &v, 1);
            CHILD_CHECK((v & 0xff) == 0x19);
            v = 0;
            physical_memory_read(0x20000000, &v, 2);
            CHILD_CHECK(v == 0x66);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}
