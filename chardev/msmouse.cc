// "msmouse": a three-button Microsoft serial mouse with Plug-and-Play
// identification.  It is powered while the port drives DTR or RTS; power-on
// sends the identification, every input sync one 3- or 4-byte report (the
// fourth byte only for the middle button).  Deltas are sent in their low 8
// bits, so a report of more than 127 counts wraps, as on the real mouse.
#include "util/osdep.h"

#include <initializer_list>

#include "chardev/char-fe.h"
#include "ui/input.h"
#include "util/fifo8.h"
#include "util/module.h"

// Input events gather motion and button state in MouseChardev, a sync encodes that state into
// outbuf, and the accept-input callback drains outbuf as the receiver makes room. The
// modem-control ioctl gates this flow: tiocm decides whether events count, and turning power on
// queues the identification before any report. Opening must come first, because it registers the
// input handler and creates outbuf.
#define TYPE_CHARDEV_MSMOUSE "chardev-msmouse"

// Holds the 44-byte identification with 20 bytes left over, enough for five 4-byte reports.
enum { MSMOUSE_BUF_SIZE = 64 };

struct MouseChardev {
    // Must stay the first member, since the object system treats the same address as a Chardev and
    // as a MouseChardev.
    Chardev parent;
    ZuvoInputHandlerState *hs = nullptr;
    int tiocm = 0;
    // Motion summed since the last report was encoded; encoding sets X and Y back to zero.
    int axis[INPUT_AXIS__MAX] = {};
    bool btns[INPUT_BUTTON__MAX] = {};
    // Marks buttons that had an event. Reports read and clear only the middle button's flag, which
    // lets its release be sent once.
    bool btnc[INPUT_BUTTON__MAX] = {};
    Fifo8 outbuf = {};
};
typedef struct MouseChardev MouseChardev;

DECLARE_INSTANCE_CHECKER(MouseChardev, MOUSE_CHARDEV, TYPE_CHARDEV_MSMOUSE)

static void msmouse_chr_accept_input(Chardev *chr)
{
    MouseChardev *mouse = MOUSE_CHARDEV(chr);
    int avail;
    while (!fifo8_is_empty(&mouse->outbuf) && (avail = zuvo_chr_be_can_write(chr)) > 0) {
        uint32_t size;
        uint32_t max = MIN((uint32_t)avail, fifo8_num_used(&mouse->outbuf));
        // The pop may return fewer bytes than asked for, as the ring's data can wrap past its end.
        // The loop then fetches the rest, so size, not max, is what gets written.
        const uint8_t *buf = fifo8_pop_bufptr(&mouse->outbuf, max, &size);
        zuvo_chr_be_write(chr, buf, (int)size);
    }
}

static void msmouse_queue(MouseChardev *mouse, const uint8_t *bytes, uint32_t len)
{
    // A report that does not fit whole is dropped.
    if (fifo8_num_free(&mouse->outbuf) >= len) {
        fifo8_push_all(&mouse->outbuf, bytes, len);
    }
}

// Builds one report and resets the motion. The top two bits of each delta go in the first byte and
// the low six in their own byte. With left held, dx = -3 (0xFD) and dy = 5, the bytes are 0x63,
// 0x3D, 0x05.
static void msmouse_queue_event(MouseChardev *mouse)
{
    uint8_t bytes[4] = {0x40, 0x00, 0x00, 0x00};
    uint32_t count = 3;
    int dx = mouse->axis[INPUT_AXIS_X];
    int dy = mouse->axis[INPUT_AXIS_Y];
    mouse->axis[INPUT_AXIS_X] = 0;
    mouse->axis[INPUT_AXIS_Y] = 0;

    uint8_t ux = (uint8_t)dx, uy = (uint8_t)dy;
    bytes[0] |= (mouse->btns[INPUT_BUTTON_LEFT] ? 0x20 : 0x00) |
                (mouse->btns[INPUT_BUTTON_RIGHT] ? 0x10 : 0x00) | ((uy & 0xC0) >> 4) |
                ((ux & 0xC0) >> 6);
    bytes[1] = ux & 0x3F;
    bytes[2] = uy & 0x3F;
    // The fourth byte is sent while the middle button is down and once more after its release,
    // with value 0x00. Without btnc the release would go unreported.
    if (mouse->btns[INPUT_BUTTON_MIDDLE] || mouse->btnc[INPUT_BUTTON_MIDDLE]) {
        bytes[3] = mouse->btns[INPUT_BUTTON_MIDDLE] ? 0x20 : 0x00;
        mouse->btnc[INPUT_BUTTON_MIDDLE] = false;
        count = 4;
    }
    msmouse_queue(mouse, bytes, count);
}

static bool msmouse_powered(const MouseChardev *mouse)
{
    return mouse->tiocm & (CHR_TIOCM_DTR | CHR_TIOCM_RTS);
}

static void msmouse_input_event(DeviceState *dev, ZuvoConsole *, ZuvoInputEvent *evt)
{
    // The registered DeviceState pointer is really the MouseChardev, passed as a handle; it must
    // only be cast back, never used as a device.
    MouseChardev *mouse = reinterpret_cast<MouseChardev *>(dev);
    if (!msmouse_powered(mouse)) {
        return;
    }
    switch (evt->type) {
    case INPUT_EVENT_KIND_REL:
        // The unsigned cast makes this one comparison reject negative axis values too.
        if ((unsigned)evt->move.axis < INPUT_AXIS__MAX) {
            // Wrapping sum: only the low bits are ever sent.
            int &a = mouse->axis[evt->move.axis];
            a = (int)((uint32_t)a + (uint32_t)evt->move.value);
        }
        break;
    case INPUT_EVENT_KIND_BTN:
        if ((unsigned)evt->btn.button < INPUT_BUTTON__MAX) {
            mouse->btns[evt->btn.button] = evt->btn.down;
            mouse->btnc[evt->btn.button] = true;
        }
        break;
    default:
        break;
    }
}

static void msmouse_input_sync(DeviceState *dev)
{
    MouseChardev *mouse = reinterpret_cast<MouseChardev *>(dev);
    if (!msmouse_powered(mouse)) {
        return;
    }
    msmouse_queue_event(mouse);
    // Tries to deliver at once; whatever the receiver has no room for stays in outbuf until the
    // accept-input callback runs again.
    msmouse_chr_accept_input(CHARDEV(mouse));
}

static int msmouse_chr_write(Chardev *, const uint8_t *, int len)
{
    // The guest's output is ignored.
    return len;
}

static uint8_t six_bit(char c)
{
    return (uint8_t)(c - 0x20);
}

// "M3", then the Plug-and-Play block in six-bit form with its check value.
static void msmouse_queue_identification(MouseChardev *mouse)
{
    uint8_t id[64];
    uint32_t n = 0;
    id[n++] = 'M';
    id[n++] = '3';
    // The check value covers the block from here on, leaving out the two leading characters, which
    // are also sent without the six-bit shift.
    uint32_t pnp_start = n;
    for (uint8_t b : {0x08, 0x01, 0x24}) {
        id[n++] = b;
    }
    auto text = [&](const char *s) {
        for (; *s; s++) {
            id[n++] = six_bit(*s);
        }
    };
    text("ZVO0001");
    id[n++] = 0x3C;
    id[n++] = 0x3C;
    text("MOUSE");
    id[n++] = 0x3C;
    id[n++] = 0x3C;
    text("ZUVO Microsoft Mouse");
    // Starting at 0x09 counts the closing byte, which is appended only after the sum is taken.
    unsigned sum = 0x09;
    for (uint32_t i = pnp_start; i < n; i++) {
        sum += id[i];
    }
    static const char hex[] = "0123456789ABCDEF";
    // Only the low eight bits of the sum are sent, as two hex digits. A sum ending in 0xA3 gives
    // 'A' and '3', sent as 0x21 and 0x13.
    id[n++] = six_bit(hex[(sum >> 4) & 0xF]);
    id[n++] = six_bit(hex[sum & 0xF]);
    id[n++] = 0x09;
    msmouse_queue(mouse, id, n);
}

static int msmouse_chr_ioctl(Chardev *chr, int cmd, void *arg)
{
    MouseChardev *mouse = MOUSE_CHARDEV(chr);
    switch (cmd) {
    case CHR_REQ_SERIAL_SET_MODEM: {
        // Must be read before tiocm is overwritten, or the change from off to on could not be
        // seen.
        bool was_powered = msmouse_powered(mouse);
        mouse->tiocm = *static_cast<int *>(arg);
        if (!msmouse_powered(mouse)) {
            // Losing power drops unsent bytes, motion and button state. The next power-on
            // therefore starts with an empty queue, and the identification fits whole.
            fifo8_reset(&mouse->outbuf);
            memset(mouse->axis, 0, sizeof(mouse->axis));
            memset(mouse->btns, 0, sizeof(mouse->btns));
            memset(mouse->btnc, 0, sizeof(mouse->btnc));
        } else if (!was_powered) {
            msmouse_queue_identification(mouse);
            msmouse_chr_accept_input(chr);
        }
        return 0;
    }
    case CHR_REQ_SERIAL_GET_MODEM:
        *static_cast<int *>(arg) = mouse->tiocm;
        return 0;
    default:
        return -ENOTSUP;
    }
}

static const ZuvoInputHandler msmouse_handler = {
    .name = "ZUVO Microsoft Mouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = msmouse_input_event,
    .sync = msmouse_input_sync,
};

static bool msmouse_chr_open(Chardev *chr, ChardevBackend *, Error **)
{
    MouseChardev *mouse = MOUSE_CHARDEV(chr);
    mouse->hs =
        zuvo_input_handler_register(reinterpret_cast<DeviceState *>(mouse), &msmouse_handler);
    // Starting with both lines low means input is ignored until the first modem-control request
    // powers the mouse.
    mouse->tiocm = 0;
    fifo8_create(&mouse->outbuf, MSMOUSE_BUF_SIZE);
    return true;
}

static void char_msmouse_finalize(Object *obj)
{
    MouseChardev *mouse = MOUSE_CHARDEV(obj);
    // A null handler means the device was never opened, so there is neither a registration nor a
    // queue to release.
    if (mouse->hs) {
        zuvo_input_handler_unregister(mouse->hs);
        fifo8_destroy(&mouse->outbuf);
    }
}

static void char_msmouse_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_open = msmouse_chr_open;
    cc->chr_write = msmouse_chr_write;
    cc->chr_ioctl = msmouse_chr_ioctl;
    cc->chr_accept_input = msmouse_chr_accept_input;
}

static const TypeInfo char_msmouse_type_info = {
    .name = TYPE_CHARDEV_MSMOUSE,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(MouseChardev),
    .instance_finalize = char_msmouse_finalize,
    .class_init = char_msmouse_class_init,
};

static void register_types(void)
{
    type_register_static(&char_msmouse_type_info);
}

type_init(register_types);
