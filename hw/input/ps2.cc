// PS/2 keyboard and mouse.  Quirks kept on purpose:
// - the queue takes at most 16 bytes of scan codes, packets and mouse
//   replies, but the keyboard's command replies are put in front of the
//   read end beyond that limit, so a command is always answered; unread
//   replies are discarded by the next byte written to the keyboard;
// - reading an empty queue returns the last byte read again;
// - with translation each byte of a sequence is translated on its own, a
//   0xf0 break prefix turning into bit 7 of the next byte;
// - the mouse reset keeps wrap mode and the type-detection progress.
// Every ring index is taken modulo 256, so no state, loaded or not, can
// index outside the ring.
#include "util/osdep.h"
#include "hw/input/ps2.h"
#include "hw/core/gpio.h"
#include "system/runstate.h"
#include "trace/trace-hw_input.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

#include <algorithm>

// Bytes the guest writes to the keyboard. SET_LEDS, SCANCODE, SET_RATE and SET_MAKE_BREAK each
// take one parameter byte, so ps2_write_keyboard parks them in write_cmd until it arrives; the
// others finish at once.
#define KBD_CMD_SET_LEDS 0xed
#define KBD_CMD_ECHO 0xee
#define KBD_CMD_SCANCODE 0xf0
#define KBD_CMD_GET_ID 0xf2
#define KBD_CMD_SET_RATE 0xf3
#define KBD_CMD_ENABLE 0xf4
#define KBD_CMD_RESET_DISABLE 0xf5
#define KBD_CMD_RESET_ENABLE 0xf6
#define KBD_CMD_SET_MAKE_BREAK 0xfc
#define KBD_CMD_RESET 0xff

// Bytes the keyboard sends back. KBD_REPLY_RESEND also serves as the mouse's answer to a command
// it doesn't know.
#define KBD_REPLY_POR 0xaa
#define KBD_REPLY_ID 0xab
#define KBD_REPLY_ACK 0xfa
#define KBD_REPLY_RESEND 0xfe

// Bytes the guest writes to the mouse. Some values coincide with keyboard commands but mean
// something else here: 0xee is echo for the keyboard and wrap mode for the mouse. Only AUX_SET_RES
// and AUX_SET_SAMPLE take a parameter.
#define AUX_SET_SCALE11 0xe6
#define AUX_SET_SCALE21 0xe7
#define AUX_SET_RES 0xe8
#define AUX_GET_SCALE 0xe9
#define AUX_SET_STREAM 0xea
#define AUX_POLL 0xeb
#define AUX_RESET_WRAP 0xec
#define AUX_SET_WRAP 0xee
#define AUX_SET_REMOTE 0xf0
#define AUX_GET_TYPE 0xf2
#define AUX_SET_SAMPLE 0xf3
#define AUX_ENABLE_DEV 0xf4
#define AUX_DISABLE_DEV 0xf5
#define AUX_SET_DEFAULT 0xf6
#define AUX_RESET 0xff
#define AUX_ACK 0xfa

// Linux input key numbers, the same numbering that indexes the zuvo_input_map_linux_to_* tables.
// Only keys that need special handling are named: modifiers, Pause, SysRq and the two Korean keys.
#define KEY_LEFTCTRL 29
#define KEY_LEFTSHIFT 42
#define KEY_LEFTALT 56
#define KEY_RIGHTSHIFT 54
#define KEY_SYSRQ 99
#define KEY_RIGHTCTRL 97
#define KEY_RIGHTALT 100
#define KEY_PAUSE 119
#define KEY_HANGEUL 122
#define KEY_HANJA 123

// clang-format off
const uint8_t translate_table[256] = {
    0xff, 0x43, 0x41, 0x3f, 0x3d, 0x3b, 0x3c, 0x58, 0x64, 0x44, 0x42, 0x40, 0x3e, 0x0f, 0x29, 0x59,
    0x65, 0x38, 0x2a, 0x70, 0x1d, 0x10, 0x02, 0x5a, 0x66, 0x71, 0x2c, 0x1f, 0x1e, 0x11, 0x03, 0x5b,
    0x67, 0x2e, 0x2d, 0x20, 0x12, 0x05, 0x04, 0x5c, 0x68, 0x39, 0x2f, 0x21, 0x14, 0x13, 0x06, 0x5d,
    0x69, 0x31, 0x30, 0x23, 0x22, 0x15, 0x07, 0x5e, 0x6a, 0x72, 0x32, 0x24, 0x16, 0x08, 0x09, 0x5f,
    0x6b, 0x33, 0x25, 0x17, 0x18, 0x0b, 0x0a, 0x60, 0x6c, 0x34, 0x35, 0x26, 0x27, 0x19, 0x0c, 0x61,
    0x6d, 0x73, 0x28, 0x74, 0x1a, 0x0d, 0x62, 0x6e, 0x3a, 0x36, 0x1c, 0x1b, 0x75, 0x2b, 0x63, 0x76,
    0x55, 0x56, 0x77, 0x78, 0x79, 0x7a, 0x0e, 0x7b, 0x7c, 0x4f, 0x7d, 0x4b, 0x47, 0x7e, 0x7f, 0x6f,
    0x52, 0x53, 0x50, 0x4c, 0x4d, 0x48, 0x01, 0x45, 0x57, 0x4e, 0x51, 0x4a, 0x37, 0x49, 0x46, 0x54,
    0x80, 0x81, 0x82, 0x41, 0x54, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,
    0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf,
    0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf,
    0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};
// clang-format on

static int ring(int64_t pos)
{
    // C++ remainders keep the sign of the dividend, so one % isn't enough for positions left of
    // zero: -1 % 256 is -1, adding 256 gives 255, and the last % folds values that were already
    // positive back into range.
    return (int)(((pos % PS2_BUFFER_SIZE) + PS2_BUFFER_SIZE) % PS2_BUFFER_SIZE);
}

static void ps2_raise_irq(PS2State *s)
{
    // The line is a level: raising it while it's already high changes nothing, so callers needn't
    // check.
    zuvo_set_irq(s->irq, 1);
}

static void ps2_lower_irq(PS2State *s)
{
    zuvo_set_irq(s->irq, 0);
}

// ---- Queue ----------------------------------------------------------------------------

void ps2_queue_noirq(PS2State *s, int b)
{
    // A byte that finds the queue full is dropped without notice. The line isn't touched, so a
    // caller that builds a packet byte by byte has to raise it afterwards.
    PS2Queue *q = &s->queue;
    if (q->count >= PS2_QUEUE_SIZE) {
        return;
    }
    q->data[ring(q->wptr)] = (uint8_t)b;
    q->wptr = ring(q->wptr + 1);
    q->count++;
}

void ps2_queue(PS2State *s, int b)
{
    // Tested here as well as in ps2_queue_noirq so that a dropped byte doesn't raise the line.
    if (s->queue.count >= PS2_QUEUE_SIZE) {
        return;
    }
    ps2_queue_noirq(s, b);
    ps2_raise_irq(s);
}

// Appends all of BYTES or nothing.
static void ps2_queue_n(PS2State *s, std::initializer_list<int> bytes)
{
    // Keeps a multi-byte reply from being cut in half. With 13 bytes queued, three more still fit
    // (13 > 13 is false); with 14 the whole reply is dropped. The test also holds when keyboard
    // replies have pushed count past PS2_QUEUE_SIZE.
    if (s->queue.count > PS2_QUEUE_SIZE - (int)bytes.size()) {
        return;
    }
    for (int b : bytes) {
        ps2_queue_noirq(s, b);
    }
    ps2_raise_irq(s);
}

void ps2_queue_2(PS2State *s, int b1, int b2)
{
    ps2_queue_n(s, {b1, b2});
}

void ps2_queue_3(PS2State *s, int b1, int b2, int b3)
{
    ps2_queue_n(s, {b1, b2, b3});
}

void ps2_queue_4(PS2State *s, int b1, int b2, int b3, int b4)
{
    ps2_queue_n(s, {b1, b2, b3, b4});
}

bool ps2_queue_empty(PS2State *s)
{
    return s->queue.count == 0;
}

// Drops the keyboard's unread command replies.
static void ps2_cqueue_reset(PS2State *s)
{
    // Unread replies occupy the ring from rptr up to, but not including, cwptr, and cwptr is -1
    // when there are none. Moving rptr to cwptr skips them and leaves the scan codes behind them
    // in place. With rptr 254 and cwptr 0 the distance is ring(-254) = 2, so count drops by 2.
    PS2Queue *q = &s->queue;
    if (q->cwptr == -1) {
        return;
    }
    q->count -= ring((int64_t)q->cwptr - q->rptr);
    q->rptr = ring(q->cwptr);
    q->cwptr = -1;
}

// Puts a keyboard command reply in front of everything queued.
static void ps2_cqueue(PS2State *s, std::initializer_list<int> bytes)
{
    // Steps the read end back by the length of the reply and writes forward from there, so the
    // guest gets the answer before older scan codes. With rptr 0 and two bytes, they land at 254
    // and 255 and cwptr becomes 0. Older replies must already be gone, since cwptr can mark only
    // one run; ps2_write_keyboard calls ps2_cqueue_reset first for that reason. Bytes overwritten
    // here have been read already, because the ring is far larger than the queue limit.
    PS2Queue *q = &s->queue;
    int n = (int)bytes.size();
    q->rptr = ring(q->rptr - n);
    int pos = q->rptr;
    for (int b : bytes) {
        q->data[pos] = (uint8_t)b;
        pos = ring(pos + 1);
    }
    q->cwptr = ring(q->rptr + n);
    q->count += n;
    ps2_raise_irq(s);
}

static void ps2_reset_queue(PS2State *s)
{
    // Only the indexes and the count are cleared. The interrupt line keeps its level, and the old
    // bytes stay in data, so an empty read straight after this returns data[255].
    PS2Queue *q = &s->queue;
    q->rptr = 0;
    q->wptr = 0;
    q->cwptr = -1;
    q->count = 0;
}

uint32_t ps2_read_data(PS2State *s)
{
    PS2Queue *q = &s->queue;
    uint32_t val;

    // An empty read moves no index and leaves the interrupt line alone.
    if (q->count == 0) {
        // The last byte read, again.
        val = q->data[ring(q->rptr - 1)];
    } else {
        val = q->data[ring(q->rptr)];
        q->rptr = ring(q->rptr + 1);
        q->count--;
        // The last reply byte has been taken, so what remains is ordinary queue content. Were the
        // mark left behind, the next ps2_cqueue_reset would count scan codes as replies. The -1
        // used for "no replies" can't match, since rptr is between 0 and 255.
        if (q->rptr == q->cwptr) {
            q->cwptr = -1;
        }
        // Lowering first gives an edge when more bytes remain.
        ps2_lower_irq(s);
        // High again only while bytes are left; with the last byte gone the line stays low.
        zuvo_set_irq(s->irq, q->count != 0);
    }
    trace_ps2_read_data(s, val);
    return val;
}

// ---- Keyboard -------------------------------------------------------------------------

static void ps2_put_keycode(PS2KbdState *s, int keycode)
{
    // Common exit for every scan code byte. Without translation the byte is queued as it is. With
    // it, 0xf0 queues nothing and only sets need_high_bit, and the next byte k goes out as
    // translate_table[k] | 0x80. A two-byte release thus becomes one byte.
    PS2State *ps = &s->parent_obj;

    zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_OTHER, nullptr);
    trace_ps2_put_keycode(s, keycode);
    // Keeps the index within the 256 entries of translate_table.
    keycode &= 0xff;
    if (!s->translate) {
        ps2_queue(ps, keycode);
        return;
    }
    if (keycode == 0xf0) {
        s->need_high_bit = true;
    } else if (s->need_high_bit) {
        ps2_queue(ps, translate_table[keycode] | 0x80);
        s->need_high_bit = false;
    } else {
        ps2_queue(ps, translate_table[keycode]);
    }
}

static void ps2_put_sequence(PS2KbdState *s, std::initializer_list<int> bytes)
{
    // Each byte passes through ps2_put_keycode, so translation and the pending 0xf0 carry over
    // from one byte to the next.
    for (int b : bytes) {
        ps2_put_keycode(s, b);
    }
}

static uint32_t ps2_modifier_bit(uint32_t key)
{
    // Returns 0 for a key that isn't a modifier, which lets ps2_keyboard_event set or clear the
    // result without a test.
    switch (key) {
    case KEY_LEFTCTRL:
        return MOD_CTRL_L;
    case KEY_LEFTSHIFT:
        return MOD_SHIFT_L;
    case KEY_LEFTALT:
        return MOD_ALT_L;
    case KEY_RIGHTCTRL:
        return MOD_CTRL_R;
    case KEY_RIGHTSHIFT:
        return MOD_SHIFT_R;
    case KEY_RIGHTALT:
        return MOD_ALT_R;
    default:
        return 0;
    }
}

static uint16_t ps2_map_key(const ZuvoKeyMap &map, size_t len, uint32_t key)
{
    // Numbers past the end of the table give 0, the same as an entry with no code, and callers
    // treat both as a key to ignore.
    return key < len ? map[key] : 0;
}

static void ps2_ignore_key(uint32_t key)
{
    zuvo_log_mask(LOG_UNIMP, "ps2: ignoring key %u\n", key);
}

static void ps2_keyboard_event_set1(PS2KbdState *s, uint32_t key, bool down)
{
    // Pause has no release code: the press sends make and break together and the release sends
    // nothing. With Ctrl held the key sends a different code, again as a make and break pair.
    if (key == KEY_PAUSE) {
        if (!down) {
            return;
        }
        if (s->modifiers & (MOD_CTRL_L | MOD_CTRL_R)) {
            ps2_put_sequence(s, {0xe0, 0x46, 0xe0, 0xc6});
        } else {
            ps2_put_sequence(s, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5});
        }
        return;
    }
    // SysRq depends on the modifiers held, and Alt is tested before Shift and Ctrl, so Alt+Shift
    // takes the Alt form. With Alt, the sequence releases and presses Alt again (0xb8, 0x38)
    // around the separate code 0x54, whose release is 0xd4. With Shift or Ctrl only the bare 0xe0
    // code is sent; with no modifier it is wrapped in an extra left Shift, 0xe0 0x2a.
    if (key == KEY_SYSRQ) {
        if (s->modifiers & MOD_ALT_L) {
            down ? ps2_put_sequence(s, {0xb8, 0x38, 0x54})
                 : ps2_put_sequence(s, {0xd4, 0xb8, 0x38});
        } else if (s->modifiers & MOD_ALT_R) {
            down ? ps2_put_sequence(s, {0xe0, 0xb8, 0xe0, 0x38, 0x54})
                 : ps2_put_sequence(s, {0xd4, 0xe0, 0xb8, 0xe0, 0x38});
        } else if (s->modifiers & (MOD_SHIFT_L | MOD_CTRL_L | MOD_SHIFT_R | MOD_CTRL_R)) {
            down ? ps2_put_sequence(s, {0xe0, 0x37}) : ps2_put_sequence(s, {0xe0, 0xb7});
        } else {
            down ? ps2_put_sequence(s, {0xe0, 0x2a, 0xe0, 0x37})
                 : ps2_put_sequence(s, {0xe0, 0xb7, 0xe0, 0xaa});
        }
        return;
    }
    // These two keys report only the press; their release sends nothing.
    if ((key == KEY_HANGEUL || key == KEY_HANJA) && !down) {
        return;
    }
    uint16_t keycode =
        ps2_map_key(zuvo_input_map_linux_to_atset1, zuvo_input_map_linux_to_atset1_len, key);
    if (!keycode) {
        ps2_ignore_key(key);
        return;
    }
    // A nonzero high byte is a prefix that goes out first, on press and on release. In set 1 the
    // release is the same code with bit 7 set: an entry of 0xe01d gives 0xe0 0x1d on press and
    // 0xe0 0x9d on release.
    if (keycode & 0xff00) {
        ps2_put_keycode(s, keycode >> 8);
    }
    ps2_put_keycode(s, (keycode & 0xff) | (down ? 0 : 0x80));
}

static void ps2_keyboard_event_set2(PS2KbdState *s, uint32_t key, bool down)
{
    // Same rule as in set 1: the press carries make and break, the release is silent. Breaks are
    // spelled with 0xf0 here, so the sequences are longer.
    if (key == KEY_PAUSE) {
        if (!down) {
            return;
        }
        if (s->modifiers & (MOD_CTRL_L | MOD_CTRL_R)) {
            ps2_put_sequence(s, {0xe0, 0x7e, 0xe0, 0xf0, 0x7e});
        } else {
            ps2_put_sequence(s, {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77});
        }
        return;
    }
    // Same choice of forms and same order of tests as in set 1. With left Alt, a press sends Alt's
    // break and make (0xf0 0x11, 0x11) and then 0x84; the release sends 0x84's break first.
    if (key == KEY_SYSRQ) {
        if (s->modifiers & MOD_ALT_L) {
            down ? ps2_put_sequence(s, {0xf0, 0x11, 0x11, 0x84})
                 : ps2_put_sequence(s, {0xf0, 0x84, 0xf0, 0x11, 0x11});
        } else if (s->modifiers & MOD_ALT_R) {
            down ? ps2_put_sequence(s, {0xe0, 0xf0, 0x11, 0xe0, 0x11, 0x84})
                 : ps2_put_sequence(s, {0xf0, 0x84, 0xe0, 0xf0, 0x11, 0xe0, 0x11});
        } else if (s->modifiers & (MOD_SHIFT_L | MOD_CTRL_L | MOD_SHIFT_R | MOD_CTRL_R)) {
            down ? ps2_put_sequence(s, {0xe0, 0x7c}) : ps2_put_sequence(s, {0xe0, 0xf0, 0x7c});
        } else {
            down ? ps2_put_sequence(s, {0xe0, 0x12, 0xe0, 0x7c})
                 : ps2_put_sequence(s, {0xe0, 0xf0, 0x7c, 0xe0, 0xf0, 0x12});
        }
        return;
    }
    if ((key == KEY_HANGEUL || key == KEY_HANJA) && !down) {
        return;
    }
    uint16_t keycode =
        ps2_map_key(zuvo_input_map_linux_to_atset2, zuvo_input_map_linux_to_atset2_len, key);
    if (!keycode) {
        ps2_ignore_key(key);
        return;
    }
    if (keycode & 0xff00) {
        ps2_put_keycode(s, keycode >> 8);
    }
    // The break prefix belongs after the 0xe0 prefix and directly before the code. An entry of
    // 0xe014 gives 0xe0 0xf0 0x14 on release. Translation relies on this order, since bit 7 goes
    // to the byte that follows 0xf0.
    if (!down) {
        ps2_put_keycode(s, 0xf0);
    }
    ps2_put_keycode(s, keycode & 0xff);
}

static void ps2_keyboard_event_set3(PS2KbdState *s, uint32_t key, bool down)
{
    // Set 3 has no prefixes and no modifier-dependent forms, so Pause and SysRq are looked up like
    // other keys and only the low byte of the entry is sent.
    uint16_t keycode =
        ps2_map_key(zuvo_input_map_linux_to_atset3, zuvo_input_map_linux_to_atset3_len, key);
    if (!keycode) {
        ps2_ignore_key(key);
        return;
    }
    if (!down) {
        ps2_put_keycode(s, 0xf0);
    }
    ps2_put_keycode(s, keycode & 0xff);
}

static void ps2_keyboard_event(DeviceState *dev, ZuvoConsole *, ZuvoInputEvent *evt)
{
    PS2KbdState *s = PS2_KBD_DEVICE(dev);

    // While scanning is off, key events are dropped before they can change anything, the modifier
    // state included.
    if (evt->type != INPUT_EVENT_KIND_KEY || !s->scan_enabled) {
        return;
    }
    zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_OTHER, nullptr);
    uint32_t key = evt->key.key;
    bool down = evt->key.down;
    uint32_t mod = ps2_modifier_bit(key);
    trace_ps2_keyboard_event(s, key, down, mod, s->modifiers, s->scancode_set, s->translate);
    // Updated before the sequence is chosen, so the set handlers see the modifiers as they stand
    // after this event. A key without a modifier bit has mod 0 and changes nothing.
    if (down) {
        s->modifiers |= mod;
    } else {
        s->modifiers &= ~mod;
    }
    switch (s->scancode_set) {
    case 1:
        ps2_keyboard_event_set1(s, key, down);
        break;
    case 2:
        ps2_keyboard_event_set2(s, key, down);
        break;
    case 3:
        ps2_keyboard_event_set3(s, key, down);
        break;
    default:
        break;
    }
}

static void ps2_set_ledstate(PS2KbdState *s, int ledstate)
{
    // Kept in the device as well as passed on, so that migration can save it and hand it to the
    // input layer again.
    trace_ps2_set_ledstate(s, ledstate);
    s->ledstate = ledstate;
    zuvo_input_handler_set_leds_mask(s->parent_obj.hs, ledstate);
}

static void ps2_reset_keyboard(PS2KbdState *s)
{
    // Shared by the reset commands. It empties the whole queue, scan codes and replies alike, so
    // the caller has to queue its answer afterwards or the answer would be lost. Translation is
    // left as it was.
    trace_ps2_reset_keyboard(s);
    s->scan_enabled = 1;
    s->scancode_set = 2;
    ps2_reset_queue(&s->parent_obj);
    ps2_set_ledstate(s, 0);
}

void ps2_write_keyboard(PS2KbdState *s, int val)
{
    // One byte per call, interpreted by write_cmd: -1 means the byte is a command, otherwise it is
    // the parameter of the command stored there. For example 0xed is stored and acknowledged, then
    // the next byte sets the LEDs and write_cmd returns to -1. Every path ends in exactly one
    // ps2_cqueue, which also raises the interrupt line.
    PS2State *ps = &s->parent_obj;

    trace_ps2_write_keyboard(s, val);
    ps2_cqueue_reset(ps);
    switch (ps->write_cmd) {
    // A value that no case below handles is treated as if no command were waiting.
    default:
    case -1:
        switch (val) {
        case 0x00:
            ps2_cqueue(ps, {KBD_REPLY_ACK});
            break;
        case 0x05:
        default:
            ps2_cqueue(ps, {KBD_REPLY_RESEND});
            break;
        case KBD_CMD_SET_LEDS:
        case KBD_CMD_SCANCODE:
        case KBD_CMD_SET_RATE:
        case KBD_CMD_SET_MAKE_BREAK:
            // Acknowledged now and again after the parameter, so the guest sees two ACKs for a
            // complete command.
            ps->write_cmd = val;
            ps2_cqueue(ps, {KBD_REPLY_ACK});
            break;
        case KBD_CMD_ECHO:
            ps2_cqueue(ps, {KBD_CMD_ECHO});
            break;
        case KBD_CMD_GET_ID:
            // MF2 keyboard; the low ID byte as the translated set shows it.
            ps2_cqueue(ps, {KBD_REPLY_ACK, KBD_REPLY_ID, s->translate ? 0x41 : 0x83});
            break;
        case KBD_CMD_ENABLE:
            s->scan_enabled = 1;
            ps2_cqueue(ps, {KBD_REPLY_ACK});
            break;
        case KBD_CMD_RESET_DISABLE:
            ps2_reset_keyboard(s);
            // Has to follow ps2_reset_keyboard, which switches scanning on.
            s->scan_enabled = 0;
            ps2_cqueue(ps, {KBD_REPLY_ACK});
            break;
        case KBD_CMD_RESET_ENABLE:
            ps2_reset_keyboard(s);
            s->scan_enabled = 1;
            ps2_cqueue(ps, {KBD_REPLY_ACK});
            break;
        case 0xfa:
            ps2_cqueue(ps, {KBD_REPLY_ACK});
            break;
        case KBD_CMD_RESET:
            ps2_reset_keyboard(s);
            // The acknowledgement comes first and the self-test result after it, in one reply so
            // that both are read before anything else.
            ps2_cqueue(ps, {KBD_REPLY_ACK, KBD_REPLY_POR});
            break;
        }
        break;
    case KBD_CMD_SET_MAKE_BREAK:
    case KBD_CMD_SET_RATE:
        // The parameter is acknowledged and discarded; typematic rate and make/break settings have
        // no effect on the codes sent.
        ps2_cqueue(ps, {KBD_REPLY_ACK});
        ps->write_cmd = -1;
        break;
    case KBD_CMD_SCANCODE:
        // Parameter 0 asks for the current set instead of choosing one. The answer passes through
        // translate_table when translation is on, as a scan code would; the mask keeps the index
        // inside the table.
        if (val == 0) {
            int set = s->scancode_set & 0xff;
            ps2_cqueue(ps, {KBD_REPLY_ACK, s->translate ? translate_table[set] : set});
        } else if (val >= 1 && val <= 3) {
            s->scancode_set = val;
            ps2_cqueue(ps, {KBD_REPLY_ACK});
        } else {
            // A set above 3 leaves the current one in place. The command still ends here, so the
            // next byte is read as a new command.
            ps2_cqueue(ps, {KBD_REPLY_RESEND});
        }
        ps->write_cmd = -1;
        break;
    case KBD_CMD_SET_LEDS:
        ps2_set_ledstate(s, val);
        ps2_cqueue(ps, {KBD_REPLY_ACK});
        ps->write_cmd = -1;
        break;
    }
}

void ps2_keyboard_set_translation(PS2KbdState *s, int mode)
{
    trace_ps2_keyboard_set_translation(s, mode);
    // Takes effect for bytes queued from now on; those already in the queue stay as they are.
    s->translate = mode;
}

// ---- Mouse ----------------------------------------------------------------------------

static bool ps2_mouse_send_packet(PS2MouseState *s)
{
    // Builds one packet from the accumulated motion and takes what it sent off the counters.
    // Returns false, with counters and queue unchanged, when the packet doesn't fit whole; the
    // motion then waits for a later call.
    PS2State *ps = &s->parent_obj;
    // IntelliMouse packets carry a fourth byte.
    const int needed = s->mouse_type ? 4 : 3;

    if (PS2_QUEUE_SIZE - ps->queue.count < needed) {
        return false;
    }
    // A packet moves at most 127 counts per axis and the rest stays behind for the next one: a dx
    // of 300 goes out as 127, 127 and 46.
    int dx1 = std::clamp(s->mouse_dx, -127, 127);
    int dy1 = std::clamp(s->mouse_dy, -127, 127);
    // Bit 3 is always set, bits 4 and 5 carry the signs of x and y, and the low three bits are the
    // buttons. A dx of -5 and a dy of 3 with the left button down give 0x19, 0xfb, 0x03.
    int b = 0x08 | ((dx1 < 0) << 4) | ((dy1 < 0) << 5) | (s->mouse_buttons & 0x07);
    ps2_queue_noirq(ps, b);
    ps2_queue_noirq(ps, dx1 & 0xff);
    ps2_queue_noirq(ps, dy1 & 0xff);
    switch (s->mouse_type) {
    case 3: {
        int dz1 = std::clamp(s->mouse_dz, -127, 127);
        s->mouse_dz -= dz1;
        // This type has no horizontal wheel. The count is dropped, because ps2_mouse_sync goes on
        // sending until it reads zero.
        s->mouse_dw = 0;
        ps2_queue_noirq(ps, dz1 & 0xff);
        break;
    }
    case 4:
        // The fourth byte holds either the horizontal or the vertical wheel, and horizontal goes
        // first; a pending vertical count waits for the next packet. Bit 6 marks the horizontal
        // form with a 6-bit signed count, so a dw of -1 gives 0x3f | 0x40 = 0x7f.
        if (s->mouse_dw) {
            int dw1 = std::clamp(s->mouse_dw, -31, 31);
            s->mouse_dw -= dw1;
            ps2_queue_noirq(ps, (dw1 & 0x3f) | 0x40);
        } else {
            int dz1 = std::clamp(s->mouse_dz, -7, 7);
            s->mouse_dz -= dz1;
            // The low four bits are the signed wheel count, which is why it is limited to 7.
            // Shifting moves the side button from 0x08 to bit 4 and the extra button from 0x10 to
            // bit 5: side held with a dz of -1 gives 0x1f.
            ps2_queue_noirq(ps, ((s->mouse_buttons << 1) & 0x30) | (dz1 & 0x0f));
        }
        break;
    default:
        // Three-byte packets can't report a wheel, so both counts are cleared and the loop in
        // ps2_mouse_sync can finish.
        s->mouse_dz = 0;
        s->mouse_dw = 0;
        break;
    }
    ps2_raise_irq(ps);
    trace_ps2_mouse_send_packet(s, dx1, dy1, s->mouse_dz, b);
    s->mouse_dx -= dx1;
    s->mouse_dy -= dy1;
    return true;
}

// Host motion arrives as 64-bit values; the sums saturate instead of wrapping.
static void ps2_mouse_add(int32_t *acc, int64_t delta)
{
    *acc = (int32_t)std::clamp<int64_t>((int64_t)*acc + delta, INT32_MIN, INT32_MAX);
}

static void ps2_mouse_event(DeviceState *dev, ZuvoConsole *, ZuvoInputEvent *evt)
{
    // Bits of mouse_buttons. The low three go out unchanged in the first packet byte; side and
    // extra appear only in the fourth byte of type 4. Wheel directions map to 0 because they are
    // steps, not buttons that can be held.
    static const uint8_t bmap[INPUT_BUTTON__MAX] = {
        [INPUT_BUTTON_LEFT] = 0x01,  [INPUT_BUTTON_MIDDLE] = 0x04,  [INPUT_BUTTON_RIGHT] = 0x02,
        [INPUT_BUTTON_WHEEL_UP] = 0, [INPUT_BUTTON_WHEEL_DOWN] = 0, [INPUT_BUTTON_SIDE] = 0x08,
        [INPUT_BUTTON_EXTRA] = 0x10, [INPUT_BUTTON_WHEEL_LEFT] = 0, [INPUT_BUTTON_WHEEL_RIGHT] = 0,
        [INPUT_BUTTON_TOUCH] = 0,
    };
    PS2MouseState *s = PS2_MOUSE_DEVICE(dev);

    // A mouse with reporting disabled collects no motion and no button changes.
    if (!(s->mouse_status & MOUSE_STATUS_ENABLED)) {
        return;
    }
    switch (evt->type) {
    case INPUT_EVENT_KIND_REL:
        if (evt->move.axis == INPUT_AXIS_X) {
            ps2_mouse_add(&s->mouse_dx, evt->move.value);
        } else if (evt->move.axis == INPUT_AXIS_Y) {
            // Negated because a positive y count in a PS/2 packet means upward movement.
            ps2_mouse_add(&s->mouse_dy, -evt->move.value);
        }
        break;
    case INPUT_EVENT_KIND_BTN: {
        unsigned button = evt->btn.button;
        // Guards the lookup in bmap below.
        if (button >= INPUT_BUTTON__MAX) {
            break;
        }
        // A release only clears the button's bit. Wheel steps are counted on the press, so a press
        // and release pair makes one step; for wheel directions the release clears nothing, as
        // their bit is 0.
        if (!evt->btn.down) {
            s->mouse_buttons &= ~bmap[button];
            break;
        }
        s->mouse_buttons |= bmap[button];
        if (button == INPUT_BUTTON_WHEEL_UP) {
            ps2_mouse_add(&s->mouse_dz, -1);
        } else if (button == INPUT_BUTTON_WHEEL_DOWN) {
            ps2_mouse_add(&s->mouse_dz, 1);
        } else if (button == INPUT_BUTTON_WHEEL_RIGHT) {
            ps2_mouse_add(&s->mouse_dw, -1);
        } else if (button == INPUT_BUTTON_WHEEL_LEFT) {
            ps2_mouse_add(&s->mouse_dw, 1);
        }
        break;
    }
    default:
        break;
    }
}

static void ps2_mouse_sync(DeviceState *dev)
{
    // Turns what ps2_mouse_event has collected into packets. It stops when all four counters reach
    // zero or when a packet no longer fits; in that case the rest stays in the counters for the
    // next sync or poll.
    PS2MouseState *s = PS2_MOUSE_DEVICE(dev);

    if (!(s->mouse_status & MOUSE_STATUS_ENABLED)) {
        return;
    }
    // Only a held button asks for a wakeup; plain movement doesn't.
    if (s->mouse_buttons) {
        zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_OTHER, nullptr);
    }
    // In remote mode the motion keeps adding up and is sent when the guest issues AUX_POLL.
    if (s->mouse_status & MOUSE_STATUS_REMOTE) {
        return;
    }
    // At least one packet: a button change alone is news.
    while (ps2_mouse_send_packet(s)) {
        if (s->mouse_dx == 0 && s->mouse_dy == 0 && s->mouse_dz == 0 && s->mouse_dw == 0) {
            break;
        }
    }
}

void ps2_mouse_fake_event(PS2MouseState *s)
{
    trace_ps2_mouse_fake_event(s);
    // One count of x motion makes the packet differ from an idle one. With reporting disabled or
    // in remote mode nothing is sent and the count stays in mouse_dx.
    s->mouse_dx++;
    ps2_mouse_sync(DEVICE(s));
}

static void ps2_mouse_detect(PS2MouseState *s, int rate)
{
    // Guests ask for the wheel protocols by setting sample rates in a fixed order: 200, 100, 80
    // selects type 3 and 200, 200, 80 selects type 4. State 1 means one 200 was seen, state 2
    // means 200 then 100, state 3 means 200 twice. A rate that doesn't fit returns to state 0, and
    // the type stays what it was.
    switch (s->mouse_detect_state) {
    default:
    case 0:
        s->mouse_detect_state = rate == 200 ? 1 : 0;
        break;
    case 1:
        s->mouse_detect_state = rate == 100 ? 2 : rate == 200 ? 3 : 0;
        break;
    case 2:
        if (rate == 80) {
            s->mouse_type = 3; // IntelliMouse
        }
        s->mouse_detect_state = 0;
        break;
    case 3:
        if (rate == 80) {
            s->mouse_type = 4; // IntelliMouse Explorer
        }
        s->mouse_detect_state = 0;
        break;
    }
}

static void ps2_mouse_reset_command(PS2MouseState *s)
{
    // Empties the queue before answering, so the three-byte reply always fits. The type is cleared
    // first as well, so the ID byte reported is 0 and the guest has to run the rate sequence again
    // to get wheel data.
    PS2State *ps = &s->parent_obj;
    s->mouse_status = 0;
    s->mouse_resolution = 2;
    s->mouse_sample_rate = 100;
    s->mouse_type = 0;
    ps2_reset_queue(ps);
    ps2_queue_3(ps, AUX_ACK, 0xaa, s->mouse_type);
}

void ps2_write_mouse(PS2MouseState *s, int val)
{
    // Same two-step scheme as the keyboard, with write_cmd at -1 between commands. Replies,
    // however, go behind whatever is already queued, so the guest may read older packet bytes
    // before the ACK.
    PS2State *ps = &s->parent_obj;

    trace_ps2_write_mouse(s, val);
    switch (ps->write_cmd) {
    default:
    case -1:
        // In wrap mode bytes are echoed instead of obeyed. The two exceptions are AUX_RESET_WRAP,
        // which ends the mode, and AUX_RESET, which falls through to the command switch.
        if (s->mouse_wrap) {
            if (val == AUX_RESET_WRAP) {
                s->mouse_wrap = 0;
                ps2_queue(ps, AUX_ACK);
                return;
            }
            if (val != AUX_RESET) {
                ps2_queue(ps, val);
                return;
            }
        }
        switch (val) {
        case AUX_SET_SCALE11:
            s->mouse_status &= ~MOUSE_STATUS_SCALE21;
            ps2_queue(ps, AUX_ACK);
            break;
        case AUX_SET_SCALE21:
            s->mouse_status |= MOUSE_STATUS_SCALE21;
            ps2_queue(ps, AUX_ACK);
            break;
        case AUX_SET_STREAM:
            s->mouse_status &= ~MOUSE_STATUS_REMOTE;
            ps2_queue(ps, AUX_ACK);
            break;
        case AUX_SET_WRAP:
            s->mouse_wrap = 1;
            ps2_queue(ps, AUX_ACK);
            break;
        case AUX_SET_REMOTE:
            s->mouse_status |= MOUSE_STATUS_REMOTE;
            ps2_queue(ps, AUX_ACK);
            break;
        case AUX_GET_TYPE:
            ps2_queue_2(ps, AUX_ACK, s->mouse_type);
            break;
        case AUX_SET_RES:
        case AUX_SET_SAMPLE:
            ps->write_cmd = val;
            ps2_queue(ps, AUX_ACK);
            break;
        case AUX_GET_SCALE:
            // mouse_status goes to the guest as it is, so the MOUSE_STATUS_* bits have to match
            // the layout of the status byte.
            ps2_queue_4(ps, AUX_ACK, s->mouse_status, s->mouse_resolution, s->mouse_sample_rate);
            break;
        case AUX_POLL:
            // The ACK has to come before the packet. Exactly one packet is sent, even if nothing
            // moved; motion beyond its range waits for the next poll, and the packet is left out
            // when the queue has no room for it.
            ps2_queue(ps, AUX_ACK);
            ps2_mouse_send_packet(s);
            break;
        case AUX_ENABLE_DEV:
            s->mouse_status |= MOUSE_STATUS_ENABLED;
            ps2_queue(ps, AUX_ACK);
            break;
        case AUX_DISABLE_DEV:
            s->mouse_status &= ~MOUSE_STATUS_ENABLED;
            ps2_queue(ps, AUX_ACK);
            break;
        case AUX_SET_DEFAULT:
            s->mouse_sample_rate = 100;
            s->mouse_resolution = 2;
            // Clearing the status also turns reporting off and returns to stream mode and 1:1
            // scaling. Unlike AUX_RESET, the queue and the detected mouse type are kept.
            s->mouse_status = 0;
            ps2_queue(ps, AUX_ACK);
            break;
        case AUX_RESET:
            ps2_mouse_reset_command(s);
            break;
        default:
            ps2_queue(ps, KBD_REPLY_RESEND);
            break;
        }
        break;
    case AUX_SET_SAMPLE:
        s->mouse_sample_rate = (uint8_t)val;
        // Detection sees each rate as it is set, so the third one of a matching sequence changes
        // the packet size from the next packet on.
        ps2_mouse_detect(s, val);
        ps2_queue(ps, AUX_ACK);
        ps->write_cmd = -1;
        break;
    case AUX_SET_RES:
        // Stored for AUX_GET_SCALE; ps2_mouse_send_packet doesn't scale motion by it.
        s->mouse_resolution = (uint8_t)val;
        ps2_queue(ps, AUX_ACK);
        ps->write_cmd = -1;
        break;
    }
}

// ---- Reset, realize, state ------------------------------------------------------------

static void ps2_reset_hold(Object *obj, ResetType)
{
    // Part common to both devices: no command waiting for its parameter and an empty queue. The
    // line is lowered separately in the exit phase.
    PS2State *s = PS2_DEVICE(obj);
    s->write_cmd = -1;
    ps2_reset_queue(s);
}

static void ps2_reset_exit(Object *obj, ResetType)
{
    ps2_lower_irq(PS2_DEVICE(obj));
}

static void ps2_kbd_reset_hold(Object *obj, ResetType type)
{
    PS2DeviceClass *ps2dc = PS2_DEVICE_GET_CLASS(obj);
    PS2KbdState *s = PS2_KBD_DEVICE(obj);

    trace_ps2_kbd_reset(s);
    // The class setup replaced the base hold handler with this one, so it has to be called from
    // here; otherwise the queue and write_cmd would survive the reset.
    if (ps2dc->parent_phases.hold) {
        ps2dc->parent_phases.hold(obj, type);
    }
    s->scan_enabled = 1;
    s->translate = 0;
    s->scancode_set = 2;
    s->modifiers = 0;
}

static void ps2_mouse_reset_hold(Object *obj, ResetType type)
{
    PS2DeviceClass *ps2dc = PS2_DEVICE_GET_CLASS(obj);
    PS2MouseState *s = PS2_MOUSE_DEVICE(obj);

    trace_ps2_mouse_reset(s);
    // Runs the base hold handler that this one replaced. The fields below go further than the
    // guest's AUX_RESET: wrap mode, detection progress, buttons and pending motion are cleared
    // too.
    if (ps2dc->parent_phases.hold) {
        ps2dc->parent_phases.hold(obj, type);
    }
    s->mouse_status = 0;
    s->mouse_resolution = 0;
    s->mouse_sample_rate = 0;
    s->mouse_wrap = 0;
    s->mouse_type = 0;
    s->mouse_detect_state = 0;
    s->mouse_dx = 0;
    s->mouse_dy = 0;
    s->mouse_dz = 0;
    s->mouse_dw = 0;
    s->mouse_buttons = 0;
}

void ps2_common_post_load(PS2State *s)
{
    // Rebuilds a consistent queue from loaded values. Only rptr, count and the length of the reply
    // run are taken from the stream; wptr and cwptr are derived from them. With rptr 254, cwptr 1
    // and count 5, the replies number ring(-253) = 3, wptr becomes 3 and cwptr stays 1.
    PS2Queue *q = &s->queue;
    int ccount = 0;

    if (q->cwptr != -1) {
        ccount = std::min(ring((int64_t)q->cwptr - q->rptr), 8);
    }
    // The replies are part of count, so it can't be smaller than their number, and beyond them at
    // most PS2_QUEUE_SIZE ordinary bytes are allowed. A negative count is raised by the first
    // test.
    if (q->count < ccount) {
        q->count = ccount;
    } else if (q->count > ccount + PS2_QUEUE_SIZE) {
        q->count = ccount + PS2_QUEUE_SIZE;
    }
    q->rptr = ring(q->rptr);
    q->wptr = ring((int64_t)q->rptr + q->count);
    // A reply run of length zero is stored as -1, since a cwptr equal to rptr would otherwise look
    // like a mark.
    q->cwptr = ccount ? ring((int64_t)q->rptr + ccount) : -1;
}

// State shared by keyboard and mouse. write_cmd is included so that a command still waiting for
// its parameter survives migration. The reply mark cwptr is absent because only the keyboard uses
// it, in a subsection of its own.
static const VMStateField vmstate_ps2_common_fields[] = {
    VMSTATE_INT32(write_cmd, PS2State),
    {.name = "queue.rptr",
     .offset = offsetof(PS2State, queue.rptr),
     .size = sizeof(int32_t),
     .info = &vmstate_info_int32,
     .flags = VMS_SINGLE},
    {.name = "queue.wptr",
     .offset = offsetof(PS2State, queue.wptr),
     .size = sizeof(int32_t),
     .info = &vmstate_info_int32,
     .flags = VMS_SINGLE},
    {.name = "queue.count",
     .offset = offsetof(PS2State, queue.count),
     .size = sizeof(int32_t),
     .info = &vmstate_info_int32,
     .flags = VMS_SINGLE},
    {.name = "queue.data",
     .offset = offsetof(PS2State, queue.data),
     .size = PS2_BUFFER_SIZE,
     .info = &vmstate_info_buffer,
     .flags = VMS_BUFFER},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_ps2_common = {
    .name = "PS2 Common State",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = vmstate_ps2_common_fields,
};

static bool ps2_keyboard_ledstate_needed(void *opaque)
{
    // The subsection is sent only when a LED is on.
    return static_cast<PS2KbdState *>(opaque)->ledstate != 0;
}

static int ps2_kbd_ledstate_post_load(void *opaque, int)
{
    PS2KbdState *s = static_cast<PS2KbdState *>(opaque);
    // Loading fills the field directly, bypassing ps2_set_ledstate, so the input layer has to be
    // told here.
    zuvo_input_handler_set_leds_mask(s->parent_obj.hs, s->ledstate);
    return 0;
}

static const VMStateField vmstate_ps2_keyboard_ledstate_fields[] = {
    VMSTATE_INT32(ledstate, PS2KbdState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_ps2_keyboard_ledstate = {
    .name = "ps2kbd/ledstate",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = ps2_kbd_ledstate_post_load,
    .needed = ps2_keyboard_ledstate_needed,
    .fields = vmstate_ps2_keyboard_ledstate_fields,
};

static bool ps2_keyboard_need_high_bit_needed(void *opaque)
{
    // True only between a 0xf0 and the byte it applies to, so the subsection is rarely part of a
    // stream.
    return static_cast<PS2KbdState *>(opaque)->need_high_bit;
}

static const VMStateField vmstate_ps2_keyboard_need_high_bit_fields[] = {
    VMSTATE_BOOL(need_high_bit, PS2KbdState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_ps2_keyboard_need_high_bit = {
    .name = "ps2kbd/need_high_bit",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ps2_keyboard_need_high_bit_needed,
    .fields = vmstate_ps2_keyboard_need_high_bit_fields,
};

static bool ps2_keyboard_cqueue_needed(void *opaque)
{
    // Sent only while command replies are unread.
    return static_cast<PS2KbdState *>(opaque)->parent_obj.queue.cwptr != -1;
}

static const VMStateField vmstate_ps2_keyboard_cqueue_fields[] = {
    {.name = "parent_obj.queue.cwptr",
     .offset = offsetof(PS2KbdState, parent_obj.queue.cwptr),
     .size = sizeof(int32_t),
     .info = &vmstate_info_int32,
     .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_ps2_keyboard_cqueue = {
    .name = "ps2kbd/command_reply_queue",
    .needed = ps2_keyboard_cqueue_needed,
    .fields = vmstate_ps2_keyboard_cqueue_fields,
};

// Runs before the fields are read, so a reply subsection that is present overwrites the -1.
static int ps2_kbd_pre_load(void *opaque)
{
    // Streams without the reply subsection hold no replies.
    static_cast<PS2KbdState *>(opaque)->parent_obj.queue.cwptr = -1;
    return 0;
}

static bool ps2_kbd_post_load(void *opaque, int version_id, Error **errp)
{
    PS2KbdState *s = static_cast<PS2KbdState *>(opaque);

    // Version 2 streams don't carry the scan code set, so it is filled in before the check below,
    // which would otherwise test a value left from before the load.
    if (version_id == 2) {
        s->scancode_set = 2;
    }
    // The key tables and the set report index by it.
    if (s->scancode_set < 1 || s->scancode_set > 3) {
        error_setg(errp, "ps2kbd: scan-code set %" PRId32 " is not 1, 2 or 3", s->scancode_set);
        return false;
    }
    // Relies on cwptr being final by now; subsections are read before the post-load hook runs.
    ps2_common_post_load(&s->parent_obj);
    return true;
}

static const VMStateDescription *const vmstate_ps2_keyboard_subsections[] = {
    &vmstate_ps2_keyboard_ledstate,
    &vmstate_ps2_keyboard_need_high_bit,
    &vmstate_ps2_keyboard_cqueue,
    nullptr,
};

// scancode_set carries version_id 3 and is therefore skipped when an older stream is loaded;
// ps2_kbd_post_load supplies it.
static const VMStateField vmstate_ps2_keyboard_fields[] = {
    {.name = "parent_obj",
     .offset = offsetof(PS2KbdState, parent_obj),
     .size = sizeof(PS2State),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_ps2_common},
    VMSTATE_INT32(scan_enabled, PS2KbdState),
    VMSTATE_INT32(translate, PS2KbdState),
    {.name = "scancode_set",
     .offset = offsetof(PS2KbdState, scancode_set),
     .size = sizeof(int32_t),
     .info = &vmstate_info_int32,
     .flags = VMS_SINGLE,
     .version_id = 3},
    VMSTATE_END_OF_LIST(),
};

// Uses the post-load hook that takes an Error, so that a rejected scan code set is reported with
// its value.
const VMStateDescription vmstate_ps2_keyboard = {
    .name = "ps2kbd",
    .version_id = 3,
    .minimum_version_id = 2,
    .pre_load = ps2_kbd_pre_load,
    .post_load_errp = ps2_kbd_post_load,
    .fields = vmstate_ps2_keyboard_fields,
    .subsections = vmstate_ps2_keyboard_subsections,
};

static int ps2_mouse_pre_load(void *opaque)
{
    // The mouse never queues command replies at the front, so ps2_common_post_load must find no
    // mark and limit count to PS2_QUEUE_SIZE.
    static_cast<PS2MouseState *>(opaque)->parent_obj.queue.cwptr = -1;
    return 0;
}

static int ps2_mouse_post_load(void *opaque, int)
{
    ps2_common_post_load(&static_cast<PS2MouseState *>(opaque)->parent_obj);
    return 0;
}

static const VMStateField vmstate_ps2_mouse_fields[] = {
    {.name = "parent_obj",
     .offset = offsetof(PS2MouseState, parent_obj),
     .size = sizeof(PS2State),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_ps2_common},
    VMSTATE_UINT8(mouse_status, PS2MouseState),
    VMSTATE_UINT8(mouse_resolution, PS2MouseState),
    VMSTATE_UINT8(mouse_sample_rate, PS2MouseState),
    VMSTATE_UINT8(mouse_wrap, PS2MouseState),
    VMSTATE_UINT8(mouse_type, PS2MouseState),
    VMSTATE_UINT8(mouse_detect_state, PS2MouseState),
    VMSTATE_INT32(mouse_dx, PS2MouseState),
    VMSTATE_INT32(mouse_dy, PS2MouseState),
    VMSTATE_INT32(mouse_dz, PS2MouseState),
    VMSTATE_UINT8(mouse_buttons, PS2MouseState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ps2_mouse = {
    .name = "ps2mouse",
    .version_id = 2,
    .minimum_version_id = 2,
    .pre_load = ps2_mouse_pre_load,
    .post_load = ps2_mouse_post_load,
    .fields = vmstate_ps2_mouse_fields,
};

// No sync hook is needed: each key event puts its bytes in the queue at once.
static const ZuvoInputHandler ps2_keyboard_handler = {
    .name = "ZUVO PS/2 Keyboard",
    .mask = INPUT_EVENT_MASK_KEY,
    .event = ps2_keyboard_event,
    .sync = nullptr,
};

// Events only change counters and button bits; the sync hook then turns a group of them into
// packets, so x and y motion can share one.
static const ZuvoInputHandler ps2_mouse_handler = {
    .name = "ZUVO PS/2 Mouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = ps2_mouse_event,
    .sync = ps2_mouse_sync,
};

static void ps2_kbd_realize(DeviceState *dev, Error **)
{
    // The handle is kept for passing on LED changes and for unregistering later.
    PS2_DEVICE(dev)->hs = zuvo_input_handler_register(dev, &ps2_keyboard_handler);
}

static void ps2_mouse_realize(DeviceState *dev, Error **)
{
    PS2_DEVICE(dev)->hs = zuvo_input_handler_register(dev, &ps2_mouse_handler);
}

static void ps2_unrealize(DeviceState *dev)
{
    PS2State *s = PS2_DEVICE(dev);
    zuvo_input_handler_unregister(s->hs);
    s->hs = nullptr;
}

static void ps2_init(Object *obj)
{
    PS2State *s = PS2_DEVICE(obj);
    // Gives both fields their idle value of -1 from creation on; zero would be taken for a
    // position in the ring by the code that tests cwptr.
    s->write_cmd = -1;
    s->queue.cwptr = -1;
    zdev_init_gpio_out(DEVICE(obj), &s->irq, 1);
}

static void ps2_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    // Hold clears the state and exit lowers the line. The subclasses replace hold and chain to
    // this one, while exit is inherited unchanged.
    rc->phases.hold = ps2_reset_hold;
    rc->phases.exit = ps2_reset_exit;
    dc->unrealize = ps2_unrealize;
    set_bit(DEVICE_CATEGORY_INPUT, dc->categories);
}

static void ps2_kbd_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    PS2DeviceClass *ps2dc = PS2_DEVICE_CLASS(klass);
    dc->realize = ps2_kbd_realize;
    // Saves the base handlers in parent_phases and overrides hold only; phases passed as null keep
    // the inherited handler, so ps2_reset_exit still runs for the keyboard.
    resettable_class_set_parent_phases(rc, nullptr, ps2_kbd_reset_hold, nullptr,
                                       &ps2dc->parent_phases);
    dc->vmsd = &vmstate_ps2_keyboard;
}

static void ps2_mouse_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    PS2DeviceClass *ps2dc = PS2_DEVICE_CLASS(klass);
    dc->realize = ps2_mouse_realize;
    // As for the keyboard: the saved base hold is what ps2_mouse_reset_hold calls first.
    resettable_class_set_parent_phases(rc, nullptr, ps2_mouse_reset_hold, nullptr,
                                       &ps2dc->parent_phases);
    dc->vmsd = &vmstate_ps2_mouse;
}

static void ps2_register_types(void)
{
    // The base type is abstract and holds the queue, the interrupt line and the common reset; only
    // keyboard and mouse can be created. They set no class_size because they inherit that of the
    // base, which has room for parent_phases.
    static const TypeInfo types[] = {
        {
            .name = TYPE_PS2_DEVICE,
            .parent = TYPE_SYS_BUS_DEVICE,
            .instance_size = sizeof(PS2State),
            .instance_init = ps2_init,
            .abstract = true,
            .class_size = sizeof(PS2DeviceClass),
            .class_init = ps2_class_init,
        },
        {
            .name = TYPE_PS2_KBD_DEVICE,
            .parent = TYPE_PS2_DEVICE,
            .instance_size = sizeof(PS2KbdState),
            .class_init = ps2_kbd_class_init,
        },
        {
            .name = TYPE_PS2_MOUSE_DEVICE,
            .parent = TYPE_PS2_DEVICE,
            .instance_size = sizeof(PS2MouseState),
            .class_init = ps2_mouse_class_init,
        },
    };
    type_register_static_array(types, ARRAY_SIZE(types));
}

type_init(ps2_register_types)
