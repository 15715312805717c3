// The HID core of the USB keyboard, mouse and tablet.
//
// Pointer input is gathered into the queue entry after the waiting ones;
// a sync publishes it, or merges it into the newest waiting entry when the
// buttons did not change.  Key events are queued as set-1 scan-code bytes
// and turned into HID usages when the guest polls, so that the boot-protocol
// report always shows the keys held at that moment.
#include "util/osdep.h"
#include "hw/input/hid.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/log.h"
#include "util/timer.h"
#include "trace/trace-hw_input.h"

namespace
{

// Turns host input events into the reports a guest polls from a USB keyboard, mouse or tablet.
// Input handlers fill a ring described by head and n in the shared HIDState, then call the event
// callback given to hid_init. A poll takes from that ring: hid_pointer_poll drains the oldest
// entry, while hid_keyboard_poll decodes one byte and reports the held keys. hid_init comes first
// because it sets the kind and the callback that the rest depend on; hid_reset empties the ring.
// An idle timer asks for repeated reports when nothing changed.
constexpr int kPointerReportMax = 6;

// Indexed by the low seven bits of a scan-code byte, plus 0x80 after a prefix. Zero means no
// usage, and the decoder drops the byte. 0xe0 to 0xe7 are treated as modifiers, 0xe8 and 0xe9 as
// internal marks for the prefix bytes.
const uint8_t hid_usage_keys[0x100] = {
    0x00,
    0x29,
    0x1e,
    0x1f,
    0x20,
    0x21,
    0x22,
    0x23,
    0x24,
    0x25,
    0x26,
    0x27,
    0x2d,
    0x2e,
    0x2a,
    0x2b,
    0x14,
    0x1a,
    0x08,
    0x15,
    0x17,
    0x1c,
    0x18,
    0x0c,
    0x12,
    0x13,
    0x2f,
    0x30,
    0x28,
    0xe0,
    0x04,
    0x16,
    0x07,
    0x09,
    0x0a,
    0x0b,
    0x0d,
    0x0e,
    0x0f,
    0x33,
    0x34,
    0x35,
    0xe1,
    0x31,
    0x1d,
    0x1b,
    0x06,
    0x19,
    0x05,
    0x11,
    0x10,
    0x36,
    0x37,
    0x38,
    0xe5,
    0x55,
    0xe2,
    0x2c,
    0x39,
    0x3a,
    0x3b,
    0x3c,
    0x3d,
    0x3e,
    0x3f,
    0x40,
    0x41,
    0x42,
    0x43,
    0x53,
    0x47,
    0x5f,
    0x60,
    0x61,
    0x56,
    0x5c,
    0x5d,
    0x5e,
    0x57,
    0x59,
    0x5a,
    0x5b,
    0x62,
    0x63,
    0x46,
    0x00,
    0x64,
    0x44,
    0x45,
    0x68,
    0x69,
    0x6a,
    0x6b,
    0x6c,
    0x6d,
    0x6e,
    0xe8,
    0xe9,
    0x71,
    0x72,
    0x73,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x85,
    0x00,
    0x00,
    0x00,
    0x00,
    0x88,
    0x00,
    0x00,
    0x87,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x8a,
    0x00,
    0x8b,
    0x00,
    0x89,
    0xe7,
    0x65,
    // After 0xe0.
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x58,
    0xe4,
    0x00,
    0x00,
    0x7f,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x81,
    0x00,
    0x80,
    0x00,
    0x00,
    0x00,
    0x00,
    0x54,
    0x00,
    0x46,
    0xe6,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x48,
    0x48,
    0x4a,
    0x52,
    0x4b,
    0x00,
    0x50,
    0x00,
    0x4f,
    0x00,
    0x4d,
    0x51,
    0x4e,
    0x49,
    0x4c,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0xe3,
    0xe7,
    0x65,
    0x66,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
};

HIDState *hid_of(DeviceState *dev)
{
    // The handlers are registered with the HID state itself as their owner.
    return reinterpret_cast<HIDState *>(dev);
}

// Fires once per arming. The flag is set before the callback so that hid_has_events already
// answers true for an empty queue; either poll clears it.
void hid_idle_timer(void *opaque)
{
    HIDState *hs = static_cast<HIDState *>(opaque);
    hs->idle_pending = true;
    hs->event(hs);
}

void hid_del_idle_timer(HIDState *hs)
{
    if (hs->idle_timer) {
        timer_free(hs->idle_timer);
        hs->idle_timer = nullptr;
    }
}

// Changes the gathering slot at head + n, which stays out of the waiting entries until
// hid_pointer_sync raises n. With head 14 and n 3 that is slot 17 & 15 = 1.
void hid_pointer_event(DeviceState *dev, ZuvoConsole *, ZuvoInputEvent *evt)
{
    static const int bmap[INPUT_BUTTON__MAX] = {
        [INPUT_BUTTON_LEFT] = 0x01,  [INPUT_BUTTON_MIDDLE] = 0x04,  [INPUT_BUTTON_RIGHT] = 0x02,
        [INPUT_BUTTON_WHEEL_UP] = 0, [INPUT_BUTTON_WHEEL_DOWN] = 0, [INPUT_BUTTON_SIDE] = 0x08,
        [INPUT_BUTTON_EXTRA] = 0x10,
    };
    HIDState *hs = hid_of(dev);
    HIDPointerEvent *e = &hs->ptr.queue[(hs->head + hs->n) & HID_QUEUE_MASK];

    switch (evt->type) {
    case INPUT_EVENT_KIND_REL:
        if (evt->move.axis == INPUT_AXIS_X) {
            e->xdx += int32_t(evt->move.value);
        } else if (evt->move.axis == INPUT_AXIS_Y) {
            e->ydy += int32_t(evt->move.value);
        }
        break;
    case INPUT_EVENT_KIND_ABS:
        if (evt->move.axis == INPUT_AXIS_X) {
            e->xdx = int32_t(evt->move.value);
        } else if (evt->move.axis == INPUT_AXIS_Y) {
            e->ydy = int32_t(evt->move.value);
        }
        break;
    case INPUT_EVENT_KIND_BTN: {
        InputButton b = evt->btn.button;
        if (evt->btn.down) {
            if (b < INPUT_BUTTON__MAX) {
                e->buttons_state |= bmap[b];
            }
            // Counted on the press alone; a wheel release clears a zero mask below and changes
            // nothing.
            if (b == INPUT_BUTTON_WHEEL_UP) {
                e->dz--;
            } else if (b == INPUT_BUTTON_WHEEL_DOWN) {
                e->dz++;
            }
        } else if (b < INPUT_BUTTON__MAX) {
            e->buttons_state &= ~bmap[b];
        }
        break;
    }
    default:
        break;
    }
}

// Decides whether the gathered slot becomes a waiting entry. With head 3 and n 2, slots 3 and 4
// wait, curr is 5, prev 4 and next 6. A merge makes no callback, since the entry it grows is
// already waiting for a poll.
void hid_pointer_sync(DeviceState *dev)
{
    HIDState *hs = hid_of(dev);
    // One slot is kept back for gathering. With 16 waiting entries, head + n would come round to
    // head and new input would change the oldest entry.
    if (hs->n == HID_QUEUE_LEN - 1) {
        // Full: only the gathered entry keeps changing.
        return;
    }
    HIDPointerEvent *curr = &hs->ptr.queue[(hs->head + hs->n) & HID_QUEUE_MASK];
    HIDPointerEvent *prev = &hs->ptr.queue[(hs->head + hs->n - 1) & HID_QUEUE_MASK];
    HIDPointerEvent *next = &hs->ptr.queue[(hs->head + hs->n + 1) & HID_QUEUE_MASK];

    // Without the n test an empty queue would merge into a slot already consumed, and the movement
    // would not be reported.
    if (hs->n > 0 && curr->buttons_state == prev->buttons_state) {
        if (hs->kind == HID_MOUSE) {
            prev->xdx += curr->xdx;
            curr->xdx = 0;
            prev->ydy += curr->ydy;
            curr->ydy = 0;
        } else {
            prev->xdx = curr->xdx;
            prev->ydy = curr->ydy;
        }
        prev->dz += curr->dz;
        curr->dz = 0;
        return;
    }
    // The next slot may hold leftovers from an earlier lap of the ring. Buttons and tablet
    // coordinates carry over because later events bring changes only; relative amounts restart at
    // zero.
    next->buttons_state = curr->buttons_state;
    next->dz = 0;
    if (hs->kind == HID_MOUSE) {
        next->xdx = 0;
        next->ydy = 0;
    } else {
        next->xdx = curr->xdx;
        next->ydy = curr->ydy;
    }
    hs->n++;
    hs->event(hs);
}

// Queues the whole byte sequence of a key change or nothing, since a cut sequence would leave a
// prefix without its key. There is no gathering slot, so all 16 places may fill: with n 14, two
// bytes still fit and three are dropped.
void hid_keyboard_event(DeviceState *dev, ZuvoConsole *, ZuvoInputEvent *evt)
{
    HIDState *hs = hid_of(dev);
    int scancodes[3];
    int count = zuvo_input_linux_to_scancode(evt->key.key, evt->key.down, scancodes);
    if (hs->n + uint32_t(count) > HID_QUEUE_LEN) {
        trace_hid_kbd_queue_full();
        return;
    }
    for (int i = 0; i < count; i++) {
        uint32_t slot = (hs->head + hs->n) & HID_QUEUE_MASK;
        hs->n++;
        hs->kbd.keycodes[slot] = uint32_t(scancodes[i]);
    }
    hs->event(hs);
}

// Consumes one byte per call, so a key with one prefix takes two polls. In modifiers, bits 0 to 7
// are the held modifier keys, bit 8 sends the next byte to the upper half of the table, and bit 9
// remembers an 0xe1 prefix.
void hid_keyboard_process_keycode(HIDState *hs)
{
    if (hs->n == 0) {
        return;
    }
    uint32_t slot = hs->head & HID_QUEUE_MASK;
    hs->head = (hs->head + 1) & HID_QUEUE_MASK;
    hs->n--;
    if (hs->n == 0) {
        trace_hid_kbd_queue_empty();
    }
    uint8_t keycode = uint8_t(hs->kbd.keycodes[slot]);
    unsigned key = keycode & 0x7f;
    // Bit 8 shifted down becomes 0x80: after an 0xe0 prefix the byte 0x1d gives index 0x9d.
    unsigned index = key | ((hs->kbd.modifiers & (1 << 8)) >> 1);
    uint8_t hid_code = hid_usage_keys[index];
    // The mark covers one byte, so it goes once the index is made and before the cases below may
    // set it again.
    hs->kbd.modifiers &= ~(1 << 8);

    switch (hid_code) {
    case 0x00:
        return;
    case 0xe0:
        assert(key == 0x1d);
        if (hs->kbd.modifiers & (1 << 9)) {
            // The 0xe1 0x1d pair of Pause: the next byte is an upper-half one.
            hs->kbd.modifiers ^= (1 << 8) | (1 << 9);
            return;
        }
        [[fallthrough]];
    case 0xe1:
    case 0xe2:
    case 0xe3:
    case 0xe4:
    case 0xe5:
    case 0xe6:
    case 0xe7:
        // The low four bits of the usage are the bit number, so 0xe4 sets or clears bit 4.
        if (keycode & (1 << 7)) {
            hs->kbd.modifiers &= ~(1 << (hid_code & 0x0f));
        } else {
            hs->kbd.modifiers |= 1 << (hid_code & 0x0f);
        }
        return;
    // Prefix bytes have bit 7 set themselves and must leave before the release test below. 0xe0 &
    // 0x7f is 0x60, whose usage 0xe8 sets bit 8; 0xe1 leads to 0xe9 and bit 9.
    case 0xe8:
    case 0xe9:
        hs->kbd.modifiers |= 1 << (hid_code & 0x0f);
        return;
    default:
        break;
    }

    if (keycode & (1 << 7)) {
        // The last held key fills the gap: with three keys held, releasing key[0] moves key[2]
        // there and zeroes key[2]. The report copies key places whatever the count, so a stale
        // usage would look like a held key.
        for (int i = hs->kbd.keys - 1; i >= 0; i--) {
            if (hs->kbd.key[i] == hid_code) {
                hs->kbd.keys--;
                hs->kbd.key[i] = hs->kbd.key[hs->kbd.keys];
                hs->kbd.key[hs->kbd.keys] = 0x00;
                break;
            }
        }
    } else {
        // A repeated press is ignored; a second entry would survive the single release and leave
        // the key stuck.
        for (int i = hs->kbd.keys - 1; i >= 0; i--) {
            if (hs->kbd.key[i] == hid_code) {
                return;
            }
        }
        if (hs->kbd.keys < int32_t(sizeof(hs->kbd.key))) {
            hs->kbd.key[hs->kbd.keys++] = hid_code;
        }
    }
}

const ZuvoInputHandler hid_keyboard_handler = {
    .name = "ZUVO HID Keyboard",
    .mask = INPUT_EVENT_MASK_KEY,
    .event = hid_keyboard_event,
};

const ZuvoInputHandler hid_mouse_handler = {
    .name = "ZUVO HID Mouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = hid_pointer_event,
    .sync = hid_pointer_sync,
};

const ZuvoInputHandler hid_tablet_handler = {
    .name = "ZUVO HID Tablet",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event = hid_pointer_event,
    .sync = hid_pointer_sync,
};

// Leaving out -128 lets the wheel value still fit a signed byte after hid_pointer_poll negates it.
int32_t clamp127(int32_t v)
{
    return v < -127 ? -127 : v > 127 ? 127 : v;
}

} // namespace

bool hid_has_events(HIDState *hs)
{
    return hs->n > 0 || hs->idle_pending;
}

// Starts an idle period from now. idle counts steps of 4 ms, so 125 gives 500 ms and 255 gives
// 1020 ms; zero means no repeats and removes the timer. A caller has to come back here for each
// further period.
void hid_set_next_idle(HIDState *hs)
{
    if (!hs->idle) {
        hid_del_idle_timer(hs);
        return;
    }
    int64_t expire = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + int64_t(hs->idle) * 4000000;
    if (!hs->idle_timer) {
        hs->idle_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, hid_idle_timer, hs);
    }
    timer_mod_ns(hs->idle_timer, expire);
}

void hid_pointer_activate(HIDState *hs)
{
    if (!hs->ptr.mouse_grabbed) {
        zuvo_input_handler_activate(hs->s);
        hs->ptr.mouse_grabbed = 1;
    }
}

// Sends what fits of the oldest entry and keeps the rest. A mouse entry with xdx 300 and no other
// movement gives 127, 127 and 46 over three polls and leaves the queue on the third.
int hid_pointer_poll(HIDState *hs, uint8_t *buf, int len)
{
    hs->idle_pending = false;
    hid_pointer_activate(hs);

    // An empty queue repeats the last buttons with no movement.  The count
    // is read on its own: the sync has just stored it alone, and a load that
    // took it together with the head could not take it from that store.
    uint32_t n = zatomic_read(&hs->n);
    // With head 0 the subtraction wraps and the mask makes it slot 15. hid_reset has zeroed that
    // slot, so a poll before the first event reports no buttons.
    uint32_t index = n ? hs->head : hs->head - 1;
    HIDPointerEvent *e = &hs->ptr.queue[index & HID_QUEUE_MASK];
    int32_t dx, dy;
    if (hs->kind == HID_MOUSE) {
        dx = clamp127(e->xdx);
        dy = clamp127(e->ydy);
        e->xdx -= dx;
        e->ydy -= dy;
    } else {
        dx = e->xdx;
        dy = e->ydy;
    }
    int32_t dz = clamp127(e->dz);
    e->dz -= dz;
    // Tablet coordinates are sent whole, so there only the wheel can hold an entry back. Without
    // the n test, polling an empty queue would wrap the count.
    if (n && !e->dz && (hs->kind == HID_TABLET || (!e->xdx && !e->ydy))) {
        hs->head++;
        hs->n--;
    }
    // Wheel up reports +1.
    dz = -dz;

    // Written straight into a buffer that holds the whole report.
    uint8_t scratch[kPointerReportMax];
    int whole = hs->kind == HID_MOUSE ? 4 : 6;
    // A shorter buffer gets the leading bytes of a report made in scratch, because the writes
    // below do not check len.
    uint8_t *report = len >= whole ? buf : scratch;
    int size = 0;
    if (hs->kind == HID_MOUSE) {
        report[size++] = uint8_t(e->buttons_state);
        report[size++] = uint8_t(dx);
        report[size++] = uint8_t(dy);
        report[size++] = uint8_t(dz);
    } else {
        report[size++] = uint8_t(e->buttons_state);
        report[size++] = uint8_t(dx & 0xff);
        report[size++] = uint8_t(dx >> 8);
        report[size++] = uint8_t(dy & 0xff);
        report[size++] = uint8_t(dy >> 8);
        report[size++] = uint8_t(dz);
    }
    if (report == buf) {
        return size;
    }
    size = len < 0 ? 0 : len;
    memcpy(buf, report, size_t(size));
    return size;
}

// Decodes at most one queued byte, then reports modifiers, a zero byte and up to six keys. A len
// below 2 returns 0 and leaves the queue untouched; a len of 5 yields three key places.
int hid_keyboard_poll(HIDState *hs, uint8_t *buf, int len)
{
    hs->idle_pending = false;
    if (len < 2) {
        return 0;
    }
    hid_keyboard_process_keycode(hs);

    int size = len < 8 ? len : 8;
    buf[0] = uint8_t(hs->kbd.modifiers & 0xff);
    buf[1] = 0;
    // The keys stay recorded in key[], so falling back from seven to six held keys brings the real
    // list back.
    if (hs->kbd.keys > 6) {
        // Error roll-over.
        memset(buf + 2, 0x01, size_t(size - 2));
    } else {
        memcpy(buf + 2, hs->kbd.key, size_t(size - 2));
    }
    return size;
}

// Stores the guest's LED byte and passes its lowest three bits on: 0x03 lights Num Lock and Caps
// Lock. Returns the number of bytes used, one or none.
int hid_keyboard_write(HIDState *hs, uint8_t *buf, int len)
{
    if (len < 1) {
        return 0;
    }
    hs->kbd.leds = buf[0];
    int ledstate = 0;
    if (hs->kbd.leds & 0x04) {
        ledstate |= ZUVO_SCROLL_LOCK_LED;
    }
    if (hs->kbd.leds & 0x01) {
        ledstate |= ZUVO_NUM_LOCK_LED;
    }
    if (hs->kbd.leds & 0x02) {
        ledstate |= ZUVO_CAPS_LOCK_LED;
    }
    zuvo_input_handler_set_leds_mask(hs->s, ledstate);
    return 1;
}

// Needs kind from hid_init. Clearing the pointer slots matters even with n at 0, because an empty
// poll still reads the slot before head and new input adds to the gathering slot.
void hid_reset(HIDState *hs)
{
    switch (hs->kind) {
    case HID_KEYBOARD:
        memset(hs->kbd.keycodes, 0, sizeof(hs->kbd.keycodes));
        memset(hs->kbd.key, 0, sizeof(hs->kbd.key));
        hs->kbd.keys = 0;
        hs->kbd.modifiers = 0;
        break;
    case HID_MOUSE:
    case HID_TABLET:
        memset(hs->ptr.queue, 0, sizeof(hs->ptr.queue));
        break;
    }
    hs->head = 0;
    hs->n = 0;
    hs->protocol = 1;
    hs->idle = 0;
    hs->idle_pending = false;
    hid_del_idle_timer(hs);
}

// The handler goes first, which stops new input from reaching hs, then the timer, whose callback
// also holds hs.
void hid_free(HIDState *hs)
{
    zuvo_input_handler_unregister(hs->s);
    hs->s = nullptr;
    hid_del_idle_timer(hs);
}

// Leaves the queue and idle fields to hid_reset, which frees idle_timer if it is set, so that
// pointer must be null or valid by then.
void hid_init(HIDState *hs, int kind, HIDEventFunc event)
{
    hs->kind = kind;
    hs->event = event;
    // Pairs with the cast in hid_of; the two have to change together.
    DeviceState *owner = reinterpret_cast<DeviceState *>(hs);
    if (kind == HID_KEYBOARD) {
        hs->s = zuvo_input_handler_register(owner, &hid_keyboard_handler);
        zuvo_input_handler_activate(hs->s);
    } else if (kind == HID_MOUSE) {
        hs->s = zuvo_input_handler_register(owner, &hid_mouse_handler);
    } else if (kind == HID_TABLET) {
        hs->s = zuvo_input_handler_register(owner, &hid_tablet_handler);
    }
}

namespace
{

// A stream's queue positions index the 16-entry queues and the held-key
// array: anything outside them is refused rather than used.
bool hid_keyboard_post_load(void *opaque, int, Error **errp)
{
    HIDState *s = static_cast<HIDState *>(opaque);
    // A keyboard queue may be completely full, so n of 16 passes.
    if (s->head > HID_QUEUE_MASK || s->n > HID_QUEUE_LEN || s->kbd.keys < 0 ||
        s->kbd.keys > int32_t(sizeof(s->kbd.key))) {
        error_setg(errp, "HID keyboard state out of range: head %u n %u keys %d", s->head, s->n,
                   s->kbd.keys);
        return false;
    }
    // The stream carries no expiry time, so the idle period starts afresh.
    hid_set_next_idle(s);
    return true;
}

bool hid_ptr_post_load(void *opaque, int, Error **errp)
{
    HIDState *s = static_cast<HIDState *>(opaque);
    // Must come before the slot at head is read below without a mask.
    if (s->head > HID_QUEUE_MASK || s->n > HID_QUEUE_LEN) {
        error_setg(errp, "HID pointer state out of range: head %u n %u", s->head, s->n);
        return false;
    }
    // With n at 16 the gathering slot and the oldest entry would be the same one. The entry kept
    // carries its buttons and, for a tablet, its position.
    if (s->n == HID_QUEUE_LEN) {
        // Older streams could fill all 16 entries; keep only the oldest.
        HIDPointerEvent evt = s->ptr.queue[s->head];
        if (s->kind == HID_MOUSE) {
            evt.xdx = 0;
            evt.ydy = 0;
        }
        s->ptr.queue[0] = evt;
        s->head = 0;
        s->n = 1;
    }
    hid_set_next_idle(s);
    return true;
}

const VMStateField hid_pointer_event_fields[] = {
    VMSTATE_INT32(xdx, HIDPointerEvent),
    VMSTATE_INT32(ydy, HIDPointerEvent),
    VMSTATE_INT32(dz, HIDPointerEvent),
    VMSTATE_INT32(buttons_state, HIDPointerEvent),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_hid_ptr_queue = {
    .name = "HIDPointerEventQueue",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = hid_pointer_event_fields,
};

const VMStateField hid_ptr_fields[] = {
    VMSTATE_STRUCT_ARRAY(ptr.queue, HIDState, HID_QUEUE_LEN, 0, vmstate_hid_ptr_queue,
                         HIDPointerEvent),
    VMSTATE_UINT32(head, HIDState),
    VMSTATE_UINT32(n, HIDState),
    VMSTATE_INT32(protocol, HIDState),
    VMSTATE_UINT8(idle, HIDState),
    VMSTATE_END_OF_LIST(),
};

const VMStateField hid_keyboard_fields[] = {
    VMSTATE_UINT32_ARRAY(kbd.keycodes, HIDState, HID_QUEUE_LEN),
    VMSTATE_UINT32(head, HIDState),
    VMSTATE_UINT32(n, HIDState),
    VMSTATE_UINT16(kbd.modifiers, HIDState),
    VMSTATE_UINT8(kbd.leds, HIDState),
    VMSTATE_UINT8_ARRAY(kbd.key, HIDState, 16),
    VMSTATE_INT32(kbd.keys, HIDState),
    VMSTATE_INT32(protocol, HIDState),
    VMSTATE_UINT8(idle, HIDState),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_hid_ptr_device = {
    .name = "HIDPointerDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = hid_ptr_post_load,
    .fields = hid_ptr_fields,
};

const VMStateDescription vmstate_hid_keyboard_device = {
    .name = "HIDKeyboardDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = hid_keyboard_post_load,
    .fields = hid_keyboard_fields,
};
