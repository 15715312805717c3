// The PS/2 keyboard and mouse on their own: scan codes of the three sets
// with and without translation from the Linux key table, the Pause and
// Print Screen sequences, the keyboard and mouse command protocols, the
// 16-byte limit with the replies in front, mouse packets and type
// detection, and the checks on a loaded state.
#include "util/osdep.h"
#include "hw/input/ps2.h"
#include "hw/core/gpio.h"
#include "hw/char/isa-fixture.h"
#include "input-events.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"

#include <string>
#include <vector>

namespace
{
typedef std::vector<int> Bytes;

// The devices call their handlers with no pointer to the fixture, so the last level of each output
// line is kept in a global. It carries over from one test to the next until the handler runs
// again.
int kbd_line;
int mouse_line;

void record_kbd(void *, int, int level)
{
    kbd_line = level;
}
void record_mouse(void *, int, int level)
{
    mouse_line = level;
}

// Tests for an empty queue before each read, because reading an empty queue returns the last byte
// again instead of failing. The bytes go through ps2_read_data, so draining also drives the output
// line as a guest's reads would.
Bytes drain(PS2State *s)
{
    Bytes out;
    while (!ps2_queue_empty(s)) {
        out.push_back((int)ps2_read_data(s));
    }
    return out;
}

// Gives two hex digits per byte with single spaces, so {0xfa, 3} becomes "fa 03" and an empty list
// becomes "". The buffer just holds a space, two digits and the terminator; a value above 0xff
// would be cut short.
std::string hex(const Bytes &b)
{
    std::string s;
    char t[4];
    for (int v : b) {
        snprintf(t, sizeof(t), "%s%02x", s.empty() ? "" : " ", v);
        s += t;
    }
    return s;
}
} // namespace

class Ps2Test : public IsaDeviceTest
{
  protected:
    void SetUp() override
    {
        IsaDeviceTest::SetUp();
        static PS2KbdState *k;
        static PS2MouseState *m;
        // The devices are made once and shared by the tests of this process, so whatever a test
        // leaves behind must be undone by the resets below or by the test itself.
        if (!k) {
            DeviceState *kd = zdev_new(TYPE_PS2_KBD_DEVICE);
            ASSERT_TRUE(sysbus_realize_and_unref(SYS_BUS_DEVICE(kd), &error_abort));
            zdev_connect_gpio_out(kd, 0, zuvo_allocate_irq(record_kbd, nullptr, 0));
            DeviceState *md = zdev_new(TYPE_PS2_MOUSE_DEVICE);
            ASSERT_TRUE(sysbus_realize_and_unref(SYS_BUS_DEVICE(md), &error_abort));
            zdev_connect_gpio_out(md, 0, zuvo_allocate_irq(record_mouse, nullptr, 0));
            k = PS2_KBD_DEVICE(kd);
            m = PS2_MOUSE_DEVICE(md);
        }
        kbd = k;
        mouse = m;
        device_cold_reset(DEVICE(kbd));
        device_cold_reset(DEVICE(mouse));
        // Set directly because a test writes this flag behind the device's back; a leftover true
        // would alter the next translated key.
        kbd->need_high_bit = false;
        // The input registry sends to the last activated handler.
        zuvo_input_handler_activate(kbd->parent_obj.hs);
        zuvo_input_handler_activate(mouse->parent_obj.hs);
    }

    // Both events are queued before anything is read, so the press and release codes together must
    // fit in the 16-byte queue. Right Ctrl in set 2 takes five: e0 14 e0 f0 14.
    Bytes press_release(uint32_t code)
    {
        input_test_key(code, true);
        input_test_key(code, false);
        return drain(&kbd->parent_obj);
    }
    // Writes all the bytes first and reads afterwards. A later reply displaces an unread one, so
    // {0xf0, 0x00} in one call loses the first ACK. A caller that wants every reply passes one
    // byte per call, as KeyboardCommands does.
    Bytes kbd_cmd(std::initializer_list<int> bytes)
    {
        for (int b : bytes) {
            ps2_write_keyboard(kbd, b);
        }
        return drain(&kbd->parent_obj);
    }
    // Reads after each byte, unlike kbd_cmd, so the replies to a whole series of commands come
    // back complete and in order.
    Bytes mouse_cmd(std::initializer_list<int> bytes)
    {
        Bytes out;
        for (int b : bytes) {
            ps2_write_mouse(mouse, b);
            Bytes got = drain(&mouse->parent_obj);
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }

    PS2KbdState *kbd = nullptr;
    PS2MouseState *mouse = nullptr;
};

TEST_F(Ps2Test, KeysInEverySet)
{
    // With translation the f0 prefix vanishes and sets the top bit of the next code instead: for
    // A, 1c f0 1c becomes 1e 9e, where 9e is 1e with 0x80 added. Set 3 uses one-byte codes, so
    // Right Ctrl loses its e0 there. An empty list means that the key must send nothing.
    struct {
        const char *name;
        uint32_t code;
        Bytes set1, set2, set2_translated, set3;
    } rows[] = {
        {"A", 30, {0x1e, 0x9e}, {0x1c, 0xf0, 0x1c}, {0x1e, 0x9e}, {0x1c, 0xf0, 0x1c}},
        {"Esc", 1, {0x01, 0x81}, {0x76, 0xf0, 0x76}, {0x01, 0x81}, {0x08, 0xf0, 0x08}},
        {"F7", 65, {0x41, 0xc1}, {0x83, 0xf0, 0x83}, {0x41, 0xc1}, {0x37, 0xf0, 0x37}},
        {"Right Ctrl",
         97,
         {0xe0, 0x1d, 0xe0, 0x9d},
         {0xe0, 0x14, 0xe0, 0xf0, 0x14},
         {0xe0, 0x1d, 0xe0, 0x9d},
         {0x58, 0xf0, 0x58}},
        {"Up",
         103,
         {0xe0, 0x48, 0xe0, 0xc8},
         {0xe0, 0x75, 0xe0, 0xf0, 0x75},
         {0xe0, 0x48, 0xe0, 0xc8},
         {0x63, 0xf0, 0x63}},
        {"Keypad Enter",
         96,
         {0xe0, 0x1c, 0xe0, 0x9c},
         {0xe0, 0x5a, 0xe0, 0xf0, 0x5a},
         {0xe0, 0x1c, 0xe0, 0x9c},
         {0x79, 0xf0, 0x79}},
        {"Left Meta",
         125,
         {0xe0, 0x5b, 0xe0, 0xdb},
         {0xe0, 0x1f, 0xe0, 0xf0, 0x1f},
         {0xe0, 0x5b, 0xe0, 0xdb},
         {0x8b, 0xf0, 0x8b}},
        {"102nd", 86, {0x56, 0xd6}, {0x61, 0xf0, 0x61}, {0x56, 0xd6}, {0x13, 0xf0, 0x13}},
        {"Hangeul: no release", 122, {0xf2}, {0xf2}, {0xf2}, {}},
        {"unmapped", 101, {}, {}, {}, {}},
        {"beyond the table", 600, {}, {}, {}, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        kbd_cmd({0xf0, 1});
        EXPECT_EQ(hex(press_release(r.code)), hex(r.set1));
        kbd_cmd({0xf0, 2});
        EXPECT_EQ(hex(press_release(r.code)), hex(r.set2));
        ps2_keyboard_set_translation(kbd, 1);
        EXPECT_EQ(hex(press_release(r.code)), hex(r.set2_translated));
        // Turned off before set 3 is selected; left on, it would also affect the raw set 1
        // comparison of the next row.
        ps2_keyboard_set_translation(kbd, 0);
        kbd_cmd({0xf0, 3});
        EXPECT_EQ(hex(press_release(r.code)), hex(r.set3));
    }
}

TEST_F(Ps2Test, TranslatedSetTwoEqualsSetOneForEveryMappedKey)
{
    // Counts the keys really compared, so that the test cannot pass because the tables were empty
    // or nearly all keys were skipped.
    int compared = 0;
    for (uint32_t code = 0; code < zuvo_input_map_linux_to_atset1_len; code++) {
        if (!zuvo_input_map_linux_to_atset1[code] || !zuvo_input_map_linux_to_atset2[code] ||
            code == 119 || code == 99) {
            continue; // Pause and Print Screen have their own sequences
        }
        SCOPED_TRACE(code);
        kbd_cmd({0xf0, 1});
        Bytes one = press_release(code);
        kbd_cmd({0xf0, 2});
        ps2_keyboard_set_translation(kbd, 1);
        Bytes two = press_release(code);
        ps2_keyboard_set_translation(kbd, 0);
        EXPECT_EQ(hex(two), hex(one));
        // Two empty results would compare equal, so a mapped key must also be shown to send
        // something.
        EXPECT_FALSE(one.empty());
        compared++;
    }
    EXPECT_GT(compared, 130);
    // Set 3 never needs a prefix.
    for (uint16_t c : zuvo_input_map_linux_to_atset3) {
        EXPECT_LE(c, 0xff);
    }
}

TEST_F(Ps2Test, PauseAndPrintScreenSequences)
{
    const uint32_t pause = 119, prtsc = 99, lctrl = 29, lshift = 42, lalt = 56, ralt = 100;
    // In sets 1 and 2 Pause sends its whole sequence on the press and nothing on the release.
    // Print Screen in set 1 wraps its code in a Shift press and release (e0 2a, e0 aa), left out
    // when Shift or Ctrl is down in the rows that test it. With Alt held, Alt is released and
    // pressed again around the key: b8 38, then 54.
    struct {
        const char *what;
        int set;
        uint32_t held; // 0: none
        uint32_t code;
        Bytes press, release;
    } rows[] = {
        {"set 1 pause", 1, 0, pause, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}, {}},
        {"set 1 ctrl-pause", 1, lctrl, pause, {0xe0, 0x46, 0xe0, 0xc6}, {}},
        {"set 1 prtsc", 1, 0, prtsc, {0xe0, 0x2a, 0xe0, 0x37}, {0xe0, 0xb7, 0xe0, 0xaa}},
        {"set 1 shift-prtsc", 1, lshift, prtsc, {0xe0, 0x37}, {0xe0, 0xb7}},
        {"set 1 alt-prtsc", 1, lalt, prtsc, {0xb8, 0x38, 0x54}, {0xd4, 0xb8, 0x38}},
        {"set 1 ralt-prtsc",
         1,
         ralt,
         prtsc,
         {0xe0, 0xb8, 0xe0, 0x38, 0x54},
         {0xd4, 0xe0, 0xb8, 0xe0, 0x38}},
        {"set 2 pause", 2, 0, pause, {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77}, {}},
        {"set 2 ctrl-pause", 2, lctrl, pause, {0xe0, 0x7e, 0xe0, 0xf0, 0x7e}, {}},
        {"set 2 prtsc",
         2,
         0,
         prtsc,
         {0xe0, 0x12, 0xe0, 0x7c},
         {0xe0, 0xf0, 0x7c, 0xe0, 0xf0, 0x12}},
        {"set 2 ctrl-prtsc", 2, lctrl, prtsc, {0xe0, 0x7c}, {0xe0, 0xf0, 0x7c}},
        {"set 2 alt-prtsc",
         2,
         lalt,
         prtsc,
         {0xf0, 0x11, 0x11, 0x84},
         {0xf0, 0x84, 0xf0, 0x11, 0x11}},
        {"set 2 ralt-prtsc",
         2,
         ralt,
         prtsc,
         {0xe0, 0xf0, 0x11, 0xe0, 0x11, 0x84},
         {0xf0, 0x84, 0xe0, 0xf0, 0x11, 0xe0, 0x11}},
        {"set 3 pause", 3, 0, pause, {0x62}, {0xf0, 0x62}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        kbd_cmd({0xf0, r.set});
        if (r.held) {
            input_test_key(r.held, true);
            // Discards the modifier's own codes, so that the comparison below sees just the bytes
            // of the key under test.
            drain(&kbd->parent_obj);
        }
        input_test_key(r.code, true);
        EXPECT_EQ(hex(drain(&kbd->parent_obj)), hex(r.press));
        input_test_key(r.code, false);
        EXPECT_EQ(hex(drain(&kbd->parent_obj)), hex(r.release));
        if (r.held) {
            input_test_key(r.held, false);
            drain(&kbd->parent_obj);
        }
        // A modifier bit left set would change the next row: a stuck Ctrl turns the set 1 Pause
        // into e0 46 e0 c6.
        EXPECT_EQ(kbd->modifiers, 0u);
    }
}

TEST_F(Ps2Test, KeyboardCommands)
{
    // The rows run in order on one keyboard with no reset between them. Translation applies to
    // reply data too: the ID byte 83 arrives as 41, the same change that F7's set 2 code
    // undergoes.
    struct {
        const char *what;
        int translate;
        std::initializer_list<int> command;
        Bytes reply;
    } rows[] = {
        {"id translated", 1, {0xf2}, {0xfa, 0xab, 0x41}},
        {"id untranslated", 0, {0xf2}, {0xfa, 0xab, 0x83}},
        {"report set, translated", 1, {0xf0, 0x00}, {0xfa, 0xfa, 0x41}},
        {"report set", 0, {0xf0, 0x00}, {0xfa, 0xfa, 0x02}},
        {"bad set", 0, {0xf0, 0x04}, {0xfa, 0xfe}},
        {"echo", 0, {0xee}, {0xee}},
        {"typematic", 0, {0xf3, 0x20}, {0xfa, 0xfa}},
        {"unknown", 0, {0x01}, {0xfe}},
        {"reserved f7", 0, {0xf7}, {0xfe}},
        {"zero", 0, {0x00}, {0xfa}},
        {"reset", 0, {0xff}, {0xfa, 0xaa}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        ps2_keyboard_set_translation(kbd, r.translate);
        // Each byte's replies, read before the next byte is written.
        Bytes got;
        for (int b : r.command) {
            Bytes part = kbd_cmd({b});
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(hex(got), hex(r.reply));
    }

    kbd_cmd({0xf0, 3});
    kbd_cmd({0xff});
    EXPECT_EQ(kbd->scancode_set, 2) << "reset goes back to set 2";

    EXPECT_EQ(hex(kbd_cmd({0xed})), "fa");
    EXPECT_EQ(hex(kbd_cmd({0x05})), "fa");
    // The mask 5 has bits 0 and 2 set, and the input layer reports the same number, so the bits
    // keep their places on the way there.
    EXPECT_EQ(kbd->ledstate, 5);
    EXPECT_EQ(zuvo_input_get_leds_mask(nullptr), 5);

    kbd_cmd({0xf5});
    input_test_key(30, true);
    EXPECT_TRUE(ps2_queue_empty(&kbd->parent_obj)) << "scanning disabled";
    kbd_cmd({0xf4});
    input_test_key(30, true);
    EXPECT_EQ(hex(drain(&kbd->parent_obj)), "1c");
}

TEST_F(Ps2Test, RepliesGoInFrontAndUnreadOnesAreDiscarded)
{
    // A press repeated without a release sends the make code again. In set 2 that is one byte, 1c,
    // so 17 presses offer 17 bytes to 16 places.
    for (int i = 0; i < 17; i++) {
        input_test_key(30, true);
    }
    EXPECT_EQ(kbd->parent_obj.queue.count, 16) << "the seventeenth byte is lost";
    ps2_write_keyboard(kbd, 0xf2);
    ps2_write_keyboard(kbd, 0xee); // the ID reply is still unread: dropped
    Bytes got = drain(&kbd->parent_obj);
    // One reply plus the 16 scan codes: a keyboard reply still gets in when the key codes have
    // used up their limit.
    ASSERT_EQ(got.size(), 17u);
    EXPECT_EQ(got[0], 0xee);
    EXPECT_EQ(got[1], 0x1c);
    EXPECT_EQ(ps2_read_data(&kbd->parent_obj), 0x1cu) << "empty queue: the last byte again";
    EXPECT_EQ(kbd_line, 0);
}

TEST_F(Ps2Test, OutputLineFollowsTheQueue)
{
    // In set 2 these two events queue three bytes, 1c f0 1c, hence the three reads below. The line
    // must stay up until the last of them; since kbd_line holds just the latest level, a brief
    // drop during a read would not show.
    input_test_key(30, true);
    input_test_key(30, false);
    EXPECT_EQ(kbd_line, 1);
    ps2_read_data(&kbd->parent_obj);
    EXPECT_EQ(kbd_line, 1);
    ps2_read_data(&kbd->parent_obj);
    ps2_read_data(&kbd->parent_obj);
    EXPECT_EQ(kbd_line, 0);
}

TEST_F(Ps2Test, MouseTypeDetection)
{
    // The ID changes after three rates in a row: 200, 100, 80 gives 3 and 200, 200, 80 gives 4.
    // The fourth row shows that a rate sent before the sequence does not spoil it.
    struct {
        std::initializer_list<int> rates;
        int type;
    } rows[] = {
        {{200, 100, 80}, 3},      {{200, 200, 80}, 4}, {{200, 100, 60}, 0},
        {{100, 200, 100, 80}, 3}, {{200, 80}, 0},
    };
    for (auto &r : rows) {
        // Puts the ID back to 0; otherwise the third row would still report the 4 detected by the
        // second.
        mouse_cmd({0xff});
        for (int rate : r.rates) {
            mouse_cmd({0xf3, rate});
        }
        EXPECT_EQ(hex(mouse_cmd({0xf2})), hex({0xfa, r.type}));
    }
    // Four ACKs, then three status bytes: 10 for the 2:1 scaling set by e7, 03 for the resolution
    // set by e8, and 50, which is 80, the last rate the final row sent.
    EXPECT_EQ(hex(mouse_cmd({0xe8, 3, 0xe7, 0xe9})), "fa fa fa fa 10 03 50");
}

TEST_F(Ps2Test, MousePackets)
{
    mouse_cmd({0xf4});
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 300);
    input_test_sync();
    // One packet carries at most 127 of movement here, so 300 is split into 127 + 127 + 46, that
    // is 7f, 7f and 2e.
    EXPECT_EQ(hex(drain(&mouse->parent_obj)), "08 7f 00 08 7f 00 08 2e 00");

    input_test_button(INPUT_BUTTON_LEFT, true);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, -5);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_Y, 7); // down on the screen: negative for PS/2
    input_test_sync();
    // The first byte adds up as 08 (fixed bit) + 01 (left button) + 10 (X negative) + 20 (Y
    // negative) = 39. The movements follow in two's complement: -5 is fb and -7 is f9.
    EXPECT_EQ(hex(drain(&mouse->parent_obj)), "39 fb f9");
    input_test_button(INPUT_BUTTON_LEFT, false);
    input_test_sync();
    EXPECT_EQ(hex(drain(&mouse->parent_obj)), "08 00 00") << "a button change alone";

    // Explorer: the horizontal wheel first, then the vertical one.
    mouse_cmd({0xf3, 200, 0xf3, 200, 0xf3, 80});
    input_test_button(INPUT_BUTTON_WHEEL_DOWN, true);
    input_test_button(INPUT_BUTTON_WHEEL_DOWN, true);
    input_test_button(INPUT_BUTTON_WHEEL_LEFT, true);
    input_test_button(INPUT_BUTTON_SIDE, true);
    input_test_sync();
    // In the first packet 41 is the horizontal flag 40 plus one step. In the second, 12 is the
    // side button 10 plus the two vertical steps.
    EXPECT_EQ(hex(drain(&mouse->parent_obj)), "08 00 00 41 08 00 00 12");
    // If the button stayed down, the last byte of the packet requested below would carry 10
    // instead of 00.
    input_test_button(INPUT_BUTTON_SIDE, false);

    // Remote mode: nothing on a sync, one packet on request.
    mouse_cmd({0xf0});
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 3);
    input_test_sync();
    EXPECT_TRUE(ps2_queue_empty(&mouse->parent_obj));
    EXPECT_EQ(hex(mouse_cmd({0xeb})), "fa 08 03 00 00");

    // Reporting disabled: events are dropped.
    mouse_cmd({0xea, 0xf5});
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 3);
    input_test_sync();
    EXPECT_TRUE(ps2_queue_empty(&mouse->parent_obj));
    // Movement while reporting is off is thrown away, whereas movement that finds the queue full
    // is kept, as MouseQueueLimits checks.
    EXPECT_EQ(mouse->mouse_dx, 0);
}

TEST_F(Ps2Test, MouseQueueLimits)
{
    mouse_cmd({0xf4});
    for (int i = 0; i < 5; i++) {
        input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 1);
        input_test_sync(); // five packets: 15 bytes
    }
    EXPECT_EQ(mouse->parent_obj.queue.count, 15);
    input_test_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 9);
    input_test_sync();
    EXPECT_EQ(mouse->parent_obj.queue.count, 15) << "no room for a packet";
    EXPECT_EQ(mouse->mouse_dx, 9) << "the movement stays accumulated";
    // Unlike the keyboard's, mouse replies count against the 16 places, and a reply goes in whole
    // or not at all: with one place free, even the ACK of this four-byte reply is missing.
    ps2_write_mouse(mouse, 0xe9);
    EXPECT_EQ(mouse->parent_obj.queue.count, 15) << "the status reply needs four places";
    ps2_write_mouse(mouse, 0xe6);
    EXPECT_EQ(mouse->parent_obj.queue.count, 16) << "a lone ACK fits";
    drain(&mouse->parent_obj);
    ps2_mouse_fake_event(mouse);
    // The 0a is the 9 held back by the full queue plus the 1 that the fake event adds.
    EXPECT_EQ(hex(drain(&mouse->parent_obj)), "08 0a 00");
}

TEST_F(Ps2Test, MouseWrapMode)
{
    // In wrap mode f2 comes back as data instead of asking for the ID. Reset (ff) and leave wrap
    // mode (ec) still act as commands; once wrap mode is off, ec is refused with fe.
    EXPECT_EQ(hex(mouse_cmd({0xee, 0x12, 0xf2})), "fa 12 f2") << "wrap mode echoes";
    EXPECT_EQ(hex(mouse_cmd({0xff})), "fa aa 00");
    EXPECT_EQ(mouse->mouse_wrap, 1) << "reset leaves wrap mode on";
    EXPECT_EQ(hex(mouse_cmd({0x34, 0xec, 0xf2})), "34 fa fa 00");
    EXPECT_EQ(hex(mouse_cmd({0x10, 0xec})), "fe fe");
}

TEST_F(Ps2Test, LoadedQueuesAreNormalised)
{
    // The indexes are reduced modulo 256 and wptr is recomputed as rptr + count: 300 becomes 44,
    // and with a count of 3 wptr is 47. The count is clamped to 0 to 16, or to 24 when cwptr marks
    // a reply in front, which may take 8 bytes: rptr 10 with cwptr 40 gives cwptr 18. A count
    // smaller than the reply is raised to it, as in 10, 12 giving 2.
    struct {
        int32_t rptr, wptr, cwptr, count;
        int32_t want_rptr, want_wptr, want_cwptr, want_count;
    } rows[] = {
        {5, 9, -1, 4, 5, 9, -1, 4},      {300, 0, -1, 3, 44, 47, -1, 3},
        {-3, 0, -1, 2, 253, 255, -1, 2}, {10, 0, -1, 100, 10, 26, -1, 16},
        {10, 0, -1, -7, 10, 10, -1, 0},  {10, 0, 12, 0, 10, 12, 12, 2},
        {10, 0, 40, 30, 10, 34, 18, 24}, {INT32_MIN, 0, INT32_MAX, INT32_MAX, 0, 24, 8, 24},
    };
    for (auto r : rows) {
        SCOPED_TRACE(r.rptr);
        PS2Queue &q = mouse->parent_obj.queue;
        q.rptr = r.rptr;
        q.wptr = r.wptr;
        q.cwptr = r.cwptr;
        q.count = r.count;
        EXPECT_EQ(vmstate_ps2_mouse.post_load(mouse, 2), 0);
        EXPECT_EQ(q.rptr, r.want_rptr);
        EXPECT_EQ(q.wptr, r.want_wptr);
        EXPECT_EQ(q.cwptr, r.want_cwptr);
        EXPECT_EQ(q.count, r.want_count);
        // Reading all of it stays inside the ring.
        drain(&mouse->parent_obj);
    }
    device_cold_reset(DEVICE(mouse));
}

// The break-prefix flag travels as a bool: a stream byte other than 0 or 1
// loads as true, not as a bool holding that byte.
TEST_F(Ps2Test, LoadedNeedHighBitIsABool)
{
    const VMStateDescription *sub = nullptr;
    for (const VMStateDescription *const *s = vmstate_ps2_keyboard.subsections; s && *s; s++) {
        if (!strcmp((*s)->name, "ps2kbd/need_high_bit")) {
            sub = *s;
        }
    }
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->fields[0].info, &vmstate_info_bool);

    for (uint8_t in : {0x00, 0x01, 0x02, 0xff}) {
        SCOPED_TRACE(in);
        // Starts from the opposite of the expected result, so that a load which leaves the field
        // alone fails for each input.
        kbd->need_high_bit = in == 0;
        ZUVOFile *f = zuvo_test_input({in});
        EXPECT_EQ(vmstate_load_state(f, sub, kbd, 1, &error_abort), 0);
        zuvo_fclose(f);
        uint8_t held;
        // Copies the raw byte, because reading the field as a bool could hide a stored 2 or ff.
        memcpy(&held, &kbd->need_high_bit, 1);
        EXPECT_EQ(held, in ? 1 : 0);
    }
    kbd->need_high_bit = false;
}

TEST_F(Ps2Test, LoadedScanCodeSetIsChecked)
{
    // A version 3 state with a set outside 1 to 3 is refused and the value left as loaded. A
    // version 2 state is accepted and the set becomes 2, even from 77.
    struct {
        int32_t set;
        int version;
        bool ok;
        int32_t after;
    } rows[] = {{1, 3, true, 1},  {3, 3, true, 3},    {0, 3, false, 0},
                {4, 3, false, 4}, {-1, 3, false, -1}, {77, 2, true, 2}};
    for (auto r : rows) {
        SCOPED_TRACE(r.set);
        kbd->scancode_set = r.set;
        Error *err = nullptr;
        EXPECT_EQ(vmstate_ps2_keyboard.post_load_errp(kbd, r.version, &err), r.ok);
        EXPECT_EQ(kbd->scancode_set, r.after);
        if (err) {
            EXPECT_STREQ(
                error_get_pretty(err),
                ("ps2kbd: scan-code set " + std::to_string(r.set) + " is not 1, 2 or 3").c_str());
            error_free(err);
        }
    }
    // The keyboard is shared with the other tests, so it is left with a valid set.
    kbd->scancode_set = 2;
}
