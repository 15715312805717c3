// "wctablet": a Wacom CT-0045R serial pen tablet.  It answers only at
// 9600 bit/s; setting any new speed discards what is pending, the
// identification block included, as the real tablet resets on a speed
// change.  Between "ST" and "SP" each input sync sends one pen report.
#include "util/osdep.h"

#include "chardev/char-fe.h"
#include "ui/input.h"
#include "util/module.h"

#include "trace/trace-chardev.h"

#define TYPE_CHARDEV_WCTABLET "chardev-wctablet"

enum { WC_OUTPUT_BUF_MAX_LEN = 512 };

// Sent raw by wctablet_chr_open, which copies it straight into outbuf; its 61 bytes must stay
// below WC_OUTPUT_BUF_MAX_LEN for that copy to fit.
static const uint8_t WC_FULL_CONFIG_STRING[61] = {
    0x5c, 0x39, 0x36, 0x2c, 0x4e, 0x2c, 0x38, 0x2c, 0x31, 0x28, 0x01, 0x24, 0x57, 0x41, 0x43, 0x30,
    0x30, 0x34, 0x35, 0x5c, 0x5c, 0x50, 0x45, 0x4e, 0x5c, 0x57, 0x41, 0x43, 0x30, 0x30, 0x30, 0x30,
    0x5c, 0x54, 0x61, 0x62, 0x6c, 0x65, 0x74, 0x0d, 0x0a, 0x43, 0x54, 0x2d, 0x30, 0x30, 0x34, 0x35,
    0x52, 0x2c, 0x56, 0x31, 0x2e, 0x33, 0x2d, 0x35, 0x0d, 0x0a, 0x45, 0x37, 0x29};
static const char WC_MODEL_STRING[] = "~#CT-0045R,V1.3-5,";
static const char WC_CONFIG_STRING[] = "96,N,8,0";

// State of one tablet. query holds the bytes of an unfinished command, with a zero kept at
// query[query_index] so that string functions can search it. outbuf holds outlen bytes the
// frontend has not taken yet, oldest first. line_speed starts at 0, so what the guest writes is
// ignored until an ioctl sets 9600.
struct TabletChardev {
    Chardev parent;
    ZuvoInputHandlerState *hs = nullptr;
    uint8_t query[100] = {};
    int query_index = 0;
    uint8_t outbuf[WC_OUTPUT_BUF_MAX_LEN] = {};
    int outlen = 0;
    int line_speed = 0;
    bool send_events = false;
    int axis[INPUT_AXIS__MAX] = {};
    bool btns[INPUT_BUTTON__MAX] = {};
};
typedef struct TabletChardev TabletChardev;

DECLARE_INSTANCE_CHECKER(TabletChardev, WCTABLET_CHARDEV, TYPE_CHARDEV_WCTABLET)

static void wctablet_chr_accept_input(Chardev *chr)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(chr);
    // Sends as much as the frontend takes now and moves the rest to the front: with 61 bytes
    // pending and room for 16, 16 go out and 45 wait for the next call.
    int len = MIN(tablet->outlen, zuvo_chr_be_can_write(chr));
    if (len <= 0) {
        return;
    }
    zuvo_chr_be_write(chr, tablet->outbuf, len);
    tablet->outlen -= len;
    memmove(tablet->outbuf, tablet->outbuf + len, (size_t)tablet->outlen);
}

// Appends a piece and tries to send at once. A piece goes in whole or not at all, so the guest
// does not get half a report: with 508 bytes pending, a 7-byte report would make 515, over 512.
static void wctablet_queue_output(TabletChardev *tablet, const uint8_t *buf, int count)
{
    if (tablet->outlen + count > WC_OUTPUT_BUF_MAX_LEN) {
        return; // the whole piece is dropped
    }
    memcpy(tablet->outbuf + tablet->outlen, buf, (size_t)count);
    tablet->outlen += count;
    wctablet_chr_accept_input(CHARDEV(tablet));
}

// Forgets the unfinished command, the pending output and the "ST" state. The pen position and
// buttons are kept, so the next report still shows where the pen is.
static void wctablet_reset(TabletChardev *tablet)
{
    tablet->query_index = 0;
    tablet->query[0] = 0;
    tablet->outlen = 0;
    tablet->send_events = false;
}

// Builds a 7-byte report from the last known position and buttons. A coordinate is scaled, then
// split into groups of 7 bits: X at 32767 becomes 5036, sent as 39 and 44 (39 * 128 + 44) after a
// first byte of 0xe0.
static void wctablet_queue_event(TabletChardev *tablet)
{
    if (tablet->line_speed != 9600) {
        return;
    }
    int newX = (int)(tablet->axis[INPUT_AXIS_X] * 0.1537);
    int nexY = (int)(tablet->axis[INPUT_AXIS_Y] * 0.1152);
    uint8_t codes[7] = {
        (uint8_t)(0xe0 | (newX >> 14)),
        (uint8_t)((newX >> 7) & 0x7f),
        (uint8_t)(newX & 0x7f),
        (uint8_t)(nexY >> 14),
        (uint8_t)((nexY >> 7) & 0x7f),
        (uint8_t)(nexY & 0x7f),
        0x00,
    };
    // Replacing the first byte loses nothing of X: at 5036 at most, its bits from 14 up are zero.
    if (tablet->btns[INPUT_BUTTON_LEFT]) {
        codes[0] = 0xa0;
    }
    wctablet_queue_output(tablet, codes, 7);
}

// Records the change without sending it. The report goes out at the sync, so an X and a Y move
// that belong together travel in one report.
static void wctablet_input_event(DeviceState *dev, ZuvoConsole *, ZuvoInputEvent *evt)
{
    // wctablet_chr_open registered the tablet itself, cast to DeviceState, so this cast only
    // undoes that one; there is no real device behind the pointer.
    TabletChardev *tablet = reinterpret_cast<TabletChardev *>(dev);
    switch (evt->type) {
    case INPUT_EVENT_KIND_ABS:
        // As unsigned, a negative axis becomes a huge number, so one comparison turns away both
        // ends.
        if ((unsigned)evt->move.axis < INPUT_AXIS__MAX) {
            // Positions are 0..32767; keep anything else in that range.
            int64_t v = evt->move.value;
            tablet->axis[evt->move.axis] =
                (int)MIN(MAX(v, (int64_t)INPUT_EVENT_ABS_MIN), (int64_t)INPUT_EVENT_ABS_MAX);
        }
        break;
    case INPUT_EVENT_KIND_BTN:
        if ((unsigned)evt->btn.button < INPUT_BUTTON__MAX) {
            tablet->btns[evt->btn.button] = evt->btn.down;
        }
        break;
    default:
        break;
    }
}

static void wctablet_input_sync(DeviceState *dev)
{
    TabletChardev *tablet = reinterpret_cast<TabletChardev *>(dev);
    if (tablet->send_events) {
        wctablet_queue_event(tablet);
    }
}

// Drops COUNT bytes from the front of the query and sets the closing zero anew. COUNT must not
// exceed query_index, or the length given to memmove would wrap.
static void wctablet_shift_input(TabletChardev *tablet, int count)
{
    tablet->query_index -= count;
    memmove(tablet->query, tablet->query + count, (size_t)tablet->query_index);
    tablet->query[tablet->query_index] = 0;
}

// Takes one line off the query and acts on it. A '\r' is looked for first, so "ST\r\n" ends at the
// '\r'; the '\n' stays behind and wctablet_chr_write skips it on a later write.
static void wctablet_handle_command(TabletChardev *tablet)
{
    char *q = reinterpret_cast<char *>(tablet->query);
    const char *end = strchr(q, '\r');
    if (!end) {
        end = strchr(q, '\n');
    }
    if (!end) {
        return; // wait for the line end
    }
    int len = (int)(end - q);
    if (len == 2 && memcmp(q, "RE", 2) == 0) {
        trace_wct_cmd_re();
        wctablet_shift_input(tablet, 3);
        wctablet_queue_output(tablet, reinterpret_cast<const uint8_t *>(WC_CONFIG_STRING),
                              (int)strlen(WC_CONFIG_STRING));
    } else if (len == 2 && memcmp(q, "ST", 2) == 0) {
        trace_wct_cmd_st();
        wctablet_shift_input(tablet, 3);
        tablet->send_events = true;
        wctablet_queue_event(tablet);
    } else if (len == 2 && memcmp(q, "SP", 2) == 0) {
        trace_wct_cmd_sp();
        wctablet_shift_input(tablet, 3);
        tablet->send_events = false;
    } else if (len == 3 && memcmp(q, "TS", 2) == 0) {
        // Read before the shift below overwrites it. An input of 0x35 gives 0x7e as the second
        // byte of the answer and (0x30 ^ 0x50) | (0x5 ^ 0x7) = 0x62 as the third.
        uint8_t input = tablet->query[2];
        uint8_t codes[7] = {
            0xa3,
            (uint8_t)((input & 0x80) == 0 ? 0x7e : 0x7f),
            (uint8_t)(((input & 0x70) ^ 0x50) | ((input & 0x0f) ^ 0x07)),
            0x03,
            0x7f,
            0x7f,
            0x00,
        };
        trace_wct_cmd_ts(input);
        wctablet_shift_input(tablet, 4);
        wctablet_queue_output(tablet, codes, 7);
    } else {
        g_autofree char *text = g_strndup(q, (size_t)len);
        trace_wct_cmd_other(text);
        wctablet_shift_input(tablet, len + 1);
    }
}

static int wctablet_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(chr);
    // The bytes are swallowed but reported as written, so the sender does not offer them again.
    if (tablet->line_speed != 9600) {
        return len;
    }
    // Stops at 99 bytes, which leaves the last place of the buffer for the zero.
    for (int i = 0; i < len && tablet->query_index < (int)sizeof(tablet->query) - 1; i++) {
        tablet->query[tablet->query_index++] = buf[i];
    }
    tablet->query[tablet->query_index] = 0;

    while (tablet->query_index > 0 &&
           (tablet->query[0] == '@' || tablet->query[0] == '\r' || tablet->query[0] == '\n')) {
        wctablet_shift_input(tablet, 1);
    }
    if (!tablet->query_index) {
        return len;
    }
    // This request is answered as soon as its two bytes are there, without a line end, so it is
    // tested before the line commands.
    if (strncmp(reinterpret_cast<char *>(tablet->query), "~#", 2) == 0) {
        trace_wct_init();
        wctablet_shift_input(tablet, 2);
        wctablet_queue_output(tablet, reinterpret_cast<const uint8_t *>(WC_MODEL_STRING),
                              (int)strlen(WC_MODEL_STRING));
        return len;
    }
    wctablet_handle_command(tablet);
    return len;
}

static int wctablet_chr_ioctl(Chardev *chr, int cmd, void *arg)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(chr);
    if (cmd != CHR_REQ_SERIAL_SET_PARAMS) {
        return -ENOTSUP;
    }
    auto *ssp = static_cast<ZUVOSerialSetParams *>(arg);
    // Setting the speed already in force must change nothing: a guest that sets 9600 again after
    // "ST" keeps getting reports.
    if (tablet->line_speed != ssp->speed) {
        trace_wct_speed(ssp->speed);
        wctablet_reset(tablet);
        tablet->line_speed = ssp->speed;
    }
    return 0;
}

static const ZuvoInputHandler wctablet_handler = {
    .name = "ZUVO Wacom Pen Tablet",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event = wctablet_input_event,
    .sync = wctablet_input_sync,
};

static bool wctablet_chr_open(Chardev *chr, ChardevBackend *, Error **)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(chr);
    memcpy(tablet->outbuf, WC_FULL_CONFIG_STRING, sizeof(WC_FULL_CONFIG_STRING));
    tablet->outlen = (int)sizeof(WC_FULL_CONFIG_STRING);
    tablet->query_index = 0;
    tablet->hs =
        zuvo_input_handler_register(reinterpret_cast<DeviceState *>(tablet), &wctablet_handler);
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    return true;
}

static void wctablet_chr_finalize(Object *obj)
{
    TabletChardev *tablet = WCTABLET_CHARDEV(obj);
    // The handler holds a pointer to this tablet, so it has to go before the object's memory does.
    zuvo_input_handler_unregister(tablet->hs);
}

static void wctablet_chr_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_open = wctablet_chr_open;
    cc->chr_write = wctablet_chr_write;
    cc->chr_ioctl = wctablet_chr_ioctl;
    cc->chr_accept_input = wctablet_chr_accept_input;
}

static const TypeInfo wctablet_type_info = {
    .name = TYPE_CHARDEV_WCTABLET,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(TabletChardev),
    .instance_finalize = wctablet_chr_finalize,
    .class_init = wctablet_chr_class_init,
};

static void register_types(void)
{
    type_register_static(&wctablet_type_info);
}

type_init(register_types);
