// The serial mouse and the pen tablet against the bytes their guest drivers
// expect, fed through the input-handler registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chardev-test-util.h"
#include "input-events.h"
#include "chardev/char-fe.h"
#include "ui/input.h"
#include "util/config-file.h"
#include "util/error.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Receiving end of the front end. The three callbacks below get its address as their opaque
// pointer and share this state: room is the capacity reported to the device, got collects
// delivered bytes, and events logs chardev events in order.
struct Port {
    CharFrontend fe;
    Bytes got;
    int room = 1 << 20;
    std::vector<int> events;
};
int port_can_read(void *opaque)
{
    return static_cast<Port *>(opaque)->room;
}
// Delivery uses up room and nothing here gives it back, so a test that wants to stall or release
// the device sets port.room itself.
void port_read(void *opaque, const uint8_t *buf, int size)
{
    auto *p = static_cast<Port *>(opaque);
    p->got.insert(p->got.end(), buf, buf + size);
    p->room -= size;
}
void port_event(void *opaque, ZUVOChrEvent event)
{
    static_cast<Port *>(opaque)->events.push_back(event);
}


class PointerTest : public testing::Test
{
  protected:
    void SetUp() override { chardev_test_register(); }
    // The handlers installed by attach() point at port, so the front end is torn down here, while
    // that fixture member still exists.
    void TearDown() override
    {
        zuvo_chr_fe_deinit(&port.fe, true);
        zuvo_opts_reset(&zuvo_chardev_opts);
    }
    void attach(const char *kind)
    {
        Chardev *chr = zuvo_chr_new("p", kind, nullptr);
        ASSERT_NE(chr, nullptr);
        ASSERT_TRUE(zuvo_chr_fe_init(&port.fe, chr, &error_abort));
        zuvo_chr_fe_set_handlers(&port.fe, port_can_read, port_read, port_event, nullptr, &port,
                                 nullptr, true);
    }
    int modem(int bits) { return zuvo_chr_fe_ioctl(&port.fe, CHR_REQ_SERIAL_SET_MODEM, &bits); }
    // Parity, data bits and stop bits stay at 8N1, so the speed is the one setting that differs
    // between calls.
    int speed(int bps)
    {
        ZUVOSerialSetParams ssp;
        ssp.speed = bps;
        ssp.parity = 'N';
        ssp.data_bits = 8;
        ssp.stop_bits = 1;
        return zuvo_chr_fe_ioctl(&port.fe, CHR_REQ_SERIAL_SET_PARAMS, &ssp);
    }
    void say(const char *text)
    {
        zuvo_chr_fe_write_all(&port.fe, reinterpret_cast<const uint8_t *>(text), (int)strlen(text));
    }
    // Empties the buffer as it reads, so an expectation sees just the bytes delivered since the
    // previous take(). It leaves room and events alone.
    Bytes take()
    {
        Bytes b = port.got;
        port.got.clear();
        return b;
    }
    Port port;
};

TEST_F(PointerTest, MouseIdentifiesOnPowerOn)
{
    attach("msmouse");
    EXPECT_TRUE(port.events.empty()); // never OPENED
    EXPECT_EQ(zuvo_chr_fe_ioctl(&port.fe, CHR_REQ_SERIAL_SET_PARAMS, nullptr), -ENOTSUP);
    // Raising DTR alone is enough to power the mouse, and the identification arrives within this
    // call because the port has room.
    ASSERT_EQ(modem(CHR_TIOCM_DTR), 0);
    Bytes id = take();
    ASSERT_EQ(id.size(), 44u);
    EXPECT_EQ(Bytes(id.begin(), id.begin() + 5), (Bytes{0x4D, 0x33, 0x08, 0x01, 0x24}));
    EXPECT_EQ(id.back(), 0x09);
    // The check value covers the six-bit block: recompute it.
    unsigned sum = 0x09;
    // The 44 bytes are 2 leading ones, a block at 2 to 40, two check digits at 41 and 42, and the
    // closing 0x09. The sum starts at 0x09 because it counts that closing byte too, but not the
    // digits themselves.
    for (size_t i = 2; i < 41; i++) {
        sum += id[i];
    }
    static const char hex[] = "0123456789ABCDEF";
    // The digits are ASCII hex lowered by 0x20 like the rest of the block: '0' (0x30) is sent as
    // 0x10 and 'A' (0x41) as 0x21.
    EXPECT_EQ(id[41], hex[(sum >> 4) & 0xF] - 0x20);
    EXPECT_EQ(id[42], hex[sum & 0xF] - 0x20);

    ASSERT_EQ(modem(CHR_TIOCM_DTR | CHR_TIOCM_RTS), 0); // already powered: nothing
    EXPECT_TRUE(take().empty());
    int bits = 0;
    ASSERT_EQ(zuvo_chr_fe_ioctl(&port.fe, CHR_REQ_SERIAL_GET_MODEM, &bits), 0);
    EXPECT_EQ(bits, CHR_TIOCM_DTR | CHR_TIOCM_RTS);
}

TEST_F(PointerTest, MouseReports)
{
    attach("msmouse");
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 50); // while off: ignored
    input_test_sync();
    EXPECT_TRUE(take().empty());
    modem(CHR_TIOCM_DTR);
    // Drops the identification so that the next comparison starts at the first movement report.
    take();

    input_test_button(INPUT_BUTTON_LEFT, true);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 5);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_Y, -3);
    input_test_sync();
    // 0x6C is 0x40, plus 0x20 for the left button, plus 0x0C for the top two bits of Y. As a byte
    // -3 is 0xFD: its top bits 11 go into the first byte and its low six bits are 0x3D.
    EXPECT_EQ(take(), (Bytes{0x6C, 0x05, 0x3D}));

    input_test_button(INPUT_BUTTON_LEFT, false);
    input_test_button(INPUT_BUTTON_MIDDLE, true);
    input_test_sync();
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00, 0x20}));
    input_test_button(INPUT_BUTTON_MIDDLE, false);
    input_test_sync();
    // Releasing the middle button still needs the fourth byte, now zero, to tell the guest. The
    // right button press after it changes nothing there and goes out as three bytes.
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00, 0x00}));
    input_test_button(INPUT_BUTTON_RIGHT, true);
    input_test_sync();
    EXPECT_EQ(take(), (Bytes{0x50, 0x00, 0x00}));

    // The port takes nothing: reports wait in the 64-byte queue, the
    // newest dropped when it is full, and arrive once it takes again.
    port.room = 0;
    // Thirty reports would need 90 bytes. After 21 of them 63 are queued, and the one byte left
    // cannot hold another, so no partial report is stored.
    for (int i = 0; i < 30; i++) {
        input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
        input_test_sync();
    }
    EXPECT_TRUE(take().empty());
    port.room = 1000;
    // Raising room does not notify the device; this call makes it send what it has queued.
    zuvo_chr_fe_accept_input(&port.fe);
    EXPECT_EQ(take().size(), 63u); // 21 reports of 3 bytes

    // Dropping both lines empties the queue.
    port.room = 0;
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
    input_test_sync();
    // Must come while room is still 0, so that the report is waiting in the queue when the lines
    // drop.
    modem(0);
    port.room = 1000;
    zuvo_chr_fe_accept_input(&port.fe);
    EXPECT_TRUE(take().empty());
}

TEST_F(PointerTest, TabletAnswersAt9600)
{
    attach("wctablet");
    EXPECT_EQ(port.events, std::vector<int>{CHR_EVENT_OPENED});
    // The identification waits at open until the port can take it.
    EXPECT_TRUE(take().empty());
    zuvo_chr_fe_accept_input(&port.fe);
    Bytes id = take();
    ASSERT_EQ(id.size(), 61u);
    // The 15-character model string sits at offsets 41 to 55 of the 61-byte identification.
    EXPECT_EQ(std::string(id.begin() + 41, id.begin() + 56), "CT-0045R,V1.3-5");
    say("~#"); // wrong speed: ignored
    EXPECT_TRUE(take().empty());
    ASSERT_EQ(speed(9600), 0);
    // One reply comes back, so the command sent at the wrong speed was discarded rather than kept
    // for later.
    say("~#");
    Bytes model = take();
    EXPECT_EQ(std::string(model.begin(), model.end()), "~#CT-0045R,V1.3-5,");
    say("RE\r");
    Bytes cfg = take();
    EXPECT_EQ(std::string(cfg.begin(), cfg.end()), "96,N,8,0");
    say("TSA\r");
    EXPECT_EQ(take(), (Bytes{0xA3, 0x7E, 0x16, 0x03, 0x7F, 0x7F, 0x00}));
    say("@\nXY");
    // Completes the command begun by "XY" in the previous write.
    say("Z\r"); // unknown: consumed silently
    EXPECT_TRUE(take().empty());

    input_test_move(INPUT_EVENT_KIND_ABS, INPUT_AXIS_X, 32767);
    input_test_move(INPUT_EVENT_KIND_ABS, INPUT_AXIS_Y, 32767);
    input_test_sync(); // not streaming yet
    EXPECT_TRUE(take().empty());
    say("ST\r");
    // Starting the stream reports at once, without a further sync. The button press below repeats
    // the same position bytes and changes just the first byte, from 0xE0 to 0xA0.
    EXPECT_EQ(take(), (Bytes{0xE0, 0x27, 0x2C, 0x00, 0x1D, 0x3E, 0x00}));
    input_test_button(INPUT_BUTTON_LEFT, true);
    input_test_sync();
    EXPECT_EQ(take(), (Bytes{0xA0, 0x27, 0x2C, 0x00, 0x1D, 0x3E, 0x00}));
    say("SP\r");
    input_test_sync();
    EXPECT_TRUE(take().empty());
}

TEST_F(PointerTest, TabletSpeedChangeDiscardsPending)
{
    attach("wctablet");
    // With no room, both the identification and the reply to RE have to wait. Getting 8 bytes at
    // the end instead of 61 + 8 shows that the speed change removed the first.
    port.room = 0;
    ASSERT_EQ(speed(9600), 0);
    say("RE\r");
    port.room = 100;
    zuvo_chr_fe_accept_input(&port.fe);
    Bytes cfg = take();
    EXPECT_EQ(std::string(cfg.begin(), cfg.end()), "96,N,8,0"); // identification gone
    EXPECT_EQ(zuvo_chr_fe_ioctl(&port.fe, CHR_REQ_SERIAL_GET_MODEM, nullptr), -ENOTSUP);
}

// The first handler of a kind gets its events until another is activated;
// unregistering falls back.
int hits_a, hits_b, syncs_a;
void ev_a(DeviceState *, ZuvoConsole *, ZuvoInputEvent *)
{
    hits_a++;
}
void ev_b(DeviceState *, ZuvoConsole *, ZuvoInputEvent *)
{
    hits_b++;
}
void sync_a(DeviceState *)
{
    syncs_a++;
}

// The hit counters are globals that are not reset, so the expected values are running totals.
TEST(InputHandlers, FirstOfEachKindUntilActivated)
{
    static const ZuvoInputHandler a = {"a", INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_BTN, ev_a,
                                       sync_a};
    static const ZuvoInputHandler b = {"b", INPUT_EVENT_MASK_REL, ev_b, nullptr};
    ZuvoInputHandlerState *sa = zuvo_input_handler_register(nullptr, &a);
    ZuvoInputHandlerState *sb = zuvo_input_handler_register(nullptr, &b);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
    input_test_button(INPUT_BUTTON_LEFT, true);
    input_test_move(INPUT_EVENT_KIND_ABS, INPUT_AXIS_X, 1); // nobody takes absolute events
    input_test_sync();
    // The relative move and the button press make two; the absolute move matches neither mask.
    EXPECT_EQ(hits_a, 2);
    EXPECT_EQ(hits_b, 0);
    EXPECT_EQ(syncs_a, 1);
    input_test_sync(); // no events since: no sync
    EXPECT_EQ(syncs_a, 1);
    zuvo_input_handler_activate(sb);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
    input_test_button(INPUT_BUTTON_LEFT, false); // b takes no buttons
    EXPECT_EQ(hits_b, 1);
    // Activating b moves relative events to it, but its mask lacks buttons, so the release still
    // goes to a and makes its third hit.
    EXPECT_EQ(hits_a, 3);
    zuvo_input_handler_unregister(sb);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
    EXPECT_EQ(hits_a, 4);
    // The registry outlives this test, so a is removed as well and does not stay registered for
    // later ones.
    zuvo_input_handler_unregister(sa);
}

} // namespace
