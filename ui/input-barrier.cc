// "input-barrier": a client of a Barrier server (plain mode, no TLS).  The
// server's messages are untrusted network input: each is put together from
// its length word and body across reads (TCP keeps no boundaries), every
// field is checked against the bytes left, and anything malformed stops
// listening with a logged error.  The connection itself stays until the
// object goes; there is no reconnection.  Absolute pointer positions are
// scaled from x-origin ... width (not x-origin ... x-origin + width), as the
// protocol's reference client does.
#include "util/osdep.h"

#include "ui/input-barrier.h"
#include "system/system.h"
#include "ui/input.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object_interfaces.h"
#include "trace/trace-ui.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

namespace
{
// Turns a server's byte stream into guest key and pointer events. input_barrier_complete connects
// and installs the watch; input_barrier_event then gathers one message at a time in the object and
// passes it to input_barrier_handle_message, which picks the handler by command code. Handlers
// read through a BarrierReader, answer through a BarrierWriter, and return false to end listening,
// which the event callback carries out. The fill counters in the object carry a half-read message
// from one wake-up to the next. The keyboard layout below is shared by all objects.
kbd_layout_t *kbd_layout;

// The server's messages, in the order of the protocol's command enumeration.
enum barrierCmd {
    barrierCmdCNoop,
    barrierCmdCClose,
    barrierCmdCEnter,
    barrierCmdCLeave,
    barrierCmdCClipboard,
    barrierCmdCScreenSaver,
    barrierCmdCResetOptions,
    barrierCmdCInfoAck,
    barrierCmdCKeepAlive,
    barrierCmdDKeyDown,
    barrierCmdDKeyRepeat,
    barrierCmdDKeyUp,
    barrierCmdDMouseDown,
    barrierCmdDMouseUp,
    barrierCmdDMouseMove,
    barrierCmdDMouseRelMove,
    barrierCmdDMouseWheel,
    barrierCmdDClipboard,
    barrierCmdDInfo,
    barrierCmdDSetOptions,
    barrierCmdDFileTransfer,
    barrierCmdDDragInfo,
    barrierCmdQInfo,
    barrierCmdEIncompatible,
    barrierCmdEBusy,
    barrierCmdEUnknown,
    barrierCmdEBad,
    barrierCmdHello,
    barrierCmdHelloBack,
};

// The position of a code is its barrierCmd value: "CALV" is at index 8, which is
// barrierCmdCKeepAlive. Replies index the table by command, and incoming codes are searched in it.
constexpr std::array<std::string_view, barrierCmdHello> cmd_names = {
    "CNOP", "CBYE", "CINN", "COUT", "CCLP", "CSEC", "CROP", "CIAK", "CALV",
    "DKDN", "DKRP", "DKUP", "DMDN", "DMUP", "DMMV", "DMRM", "DMWM", "DCLP",
    "DINF", "DSOP", "DFTR", "DDRG", "QINF", "EICV", "EBSY", "EUNK", "EBAD",
};

enum barrierButton {
    barrierButtonNone,
    barrierButtonLeft,
    barrierButtonMiddle,
    barrierButtonRight,
    barrierButtonExtra0,
};

// Seven bytes rather than a four-letter code, which is why input_barrier_handle_message tests for
// it before it looks up a command.
constexpr std::string_view hello_magic = "Barrier";
constexpr int16_t hello_back_major = 1;
constexpr int16_t hello_back_minor = 6;

// A view of a message body; each read checks the bytes left.
struct BarrierReader {
    const uint8_t *p;
    uint32_t left;

    bool remains() const { return left > 0; }
    [[nodiscard]] bool skip(uint32_t n)
    {
        if (left < n) {
            return false;
        }
        p += n;
        left -= n;
        return true;
    }
    [[nodiscard]] bool byte(uint8_t *v)
    {
        if (left < 1) {
            return false;
        }
        *v = p[0];
        // The length was checked above, so this skip succeeds; it is what moves the position past
        // the value.
        return skip(1);
    }
    [[nodiscard]] bool int16(int16_t *v)
    {
        if (left < 2) {
            return false;
        }
        *v = int16_t(uint16_t(p[0] << 8 | p[1]));
        return skip(2);
    }
    [[nodiscard]] bool int32(int32_t *v)
    {
        if (left < 4) {
            return false;
        }
        *v = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        return skip(4);
    }
    // An optional trailing int16: absent is fine, a partial one is not.
    [[nodiscard]] bool optional_int16(int16_t *v) { return !remains() || int16(v); }
};

// A message to the server, put together before its one write.
struct BarrierWriter {
    uint8_t msg[4 + INPUT_BARRIER_MAX_MESSAGE] = {};
    uint32_t len = 4;

    void bytes(const void *data, uint32_t n)
    {
        // An overflow aborts the program, so text of variable length must be limited before it
        // gets here, as input_barrier_hello does with the screen name. The subtraction cannot wrap
        // because len never passes the size of msg.
        g_assert(n <= sizeof(msg) - len);
        memcpy(msg + len, data, n);
        len += n;
    }
    void code(std::string_view s) { bytes(s.data(), uint32_t(s.size())); }
    void int16(int16_t v)
    {
        // Fields go out with the high byte first: 1920 is 0x0780 and becomes 07 80.
        uint8_t b[2] = {uint8_t(uint16_t(v) >> 8), uint8_t(v)};
        bytes(b, 2);
    }
    void int32(int32_t v)
    {
        uint32_t u = uint32_t(v);
        uint8_t b[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
        bytes(b, 4);
    }
};

// Only reports; it does not touch the watch. The constant false lets a handler report and fail in
// one return statement, and input_barrier_event acts on it.
bool input_barrier_stop(const char *reason)
{
    trace_input_barrier_stop(reason);
    error_report("input-barrier: %s; no longer listening to the server", reason);
    return false;
}

// The length word leaves out its own four bytes: a bare "CALV" has len 8 and is sent as 00 00 00
// 04 followed by the code.
bool input_barrier_send(InputBarrier *ib, BarrierWriter &w)
{
    uint32_t body = w.len - 4;
    w.msg[0] = uint8_t(body >> 24);
    w.msg[1] = uint8_t(body >> 16);
    w.msg[2] = uint8_t(body >> 8);
    w.msg[3] = uint8_t(body);
    // One write that must go whole: waiting for a server that does not
    // read its replies would hold the main loop.
    Error *err = nullptr;
    // Without a channel the write counts as failed, and err stays null, which is why it is tested
    // before it is reported.
    ssize_t n = ib->sioc ? zio_channel_write(ZIO_CHANNEL(ib->sioc),
                                             reinterpret_cast<const char *>(w.msg), w.len, &err)
                         : -1;
    if (n < 0 && n != ZIO_CHANNEL_ERR_BLOCK) {
        if (err) {
            error_report_err(err);
        }
        return input_barrier_stop("write to the server failed");
    }
    // Catches a write that would block as well as a partial one. After a partial write the server
    // would take the next message for the rest of this one, so the session cannot go on.
    if (n != ssize_t(w.len)) {
        return input_barrier_stop("the server does not read its replies");
    }
    return true;
}

bool input_barrier_reply(InputBarrier *ib, std::string_view code)
{
    BarrierWriter w;
    w.code(code);
    return input_barrier_send(ib, w);
}

// The reader already stands behind the magic. The answer gives this side's own version, 1.6,
// whatever the server announced, followed by the length of the screen name and the name without a
// terminator.
bool input_barrier_hello(InputBarrier *ib, BarrierReader &r)
{
    int16_t major, minor;
    if (!r.int16(&major) || !r.int16(&minor)) {
        return input_barrier_stop("short hello");
    }
    // 1.5 is refused, while 1.6 and 2.0 pass. The fields are signed, so a major number sent as
    // 0xffff reads as -1 and is refused too.
    if (major < 1 || (major == 1 && minor < 6)) {
        return input_barrier_stop("server protocol version before 1.6");
    }
    size_t name_len = strlen(ib->name);
    // The body is 7 + 2 + 2 + 4 bytes plus the name. The test lets through names of up to
    // INPUT_BARRIER_MAX_MESSAGE - 19 bytes, so the body stays within the writer's buffer and its
    // assertion cannot fire.
    if (name_len + 4 > INPUT_BARRIER_MAX_MESSAGE - 4 - hello_magic.size() - 4) {
        return input_barrier_stop("screen name too long");
    }
    BarrierWriter w;
    w.code(hello_magic);
    w.int16(hello_back_major);
    w.int16(hello_back_minor);
    w.int32(int32_t(name_len));
    w.bytes(ib->name, uint32_t(name_len));
    return input_barrier_send(ib, w);
}

void input_barrier_key(int16_t keyid, int16_t button, bool down)
{
    // A key without a Linux code comes back as 0 and is dropped silently; the session goes on.
    unsigned int lnx = input_barrier_to_linux(keyid, button);
    if (lnx) {
        zuvo_input_event_send_key_linux(nullptr, lnx, down);
    }
}

// Key down, up or repeat: keyid, modifier (ignored: the guest sees the
// modifier keys themselves), [repeat,] then an optional key button.
bool input_barrier_keys(BarrierReader &r, barrierCmd cmd)
{
    // The presets stand for fields the message does not carry: repeat is only read for a repeat
    // command, and a button left at 0 makes the lookup fall back on the key id.
    int16_t keyid, modifier, repeat = 1, button = 0;
    if (!r.int16(&keyid) || !r.int16(&modifier) ||
        (cmd == barrierCmdDKeyRepeat && !r.int16(&repeat)) || !r.optional_int16(&button)) {
        return input_barrier_stop("short key message");
    }
    switch (cmd) {
    case barrierCmdDKeyDown:
        input_barrier_key(keyid, button, true);
        break;
    case barrierCmdDKeyUp:
        input_barrier_key(keyid, button, false);
        break;
    default:
        // Each repeat is a release followed by a press, so the key ends up held down. A count of
        // zero or less sends nothing.
        for (int i = 0; i < repeat; i++) {
            input_barrier_key(keyid, button, false);
            input_barrier_key(keyid, button, true);
        }
        break;
    }
    return true;
}

bool input_barrier_button(BarrierReader &r, bool down)
{
    uint8_t id;
    if (!r.byte(&id)) {
        return input_barrier_stop("short mouse button message");
    }
    InputButton btn;
    // The server's numbers differ from the input core's and need translating: id 4, for instance,
    // becomes INPUT_BUTTON_SIDE.
    switch (id) {
    case barrierButtonLeft:
        btn = INPUT_BUTTON_LEFT;
        break;
    case barrierButtonMiddle:
        btn = INPUT_BUTTON_MIDDLE;
        break;
    case barrierButtonRight:
        btn = INPUT_BUTTON_RIGHT;
        break;
    case barrierButtonExtra0:
        btn = INPUT_BUTTON_SIDE;
        break;
    default:
        // Other ids are input buttons by number; the input core only knows
        // so many.
        if (id >= INPUT_BUTTON__MAX) {
            error_report("input-barrier: mouse button %u ignored", id);
            return true;
        }
        btn = InputButton(id);
        break;
    }
    zuvo_input_queue_btn(nullptr, btn, down);
    zuvo_input_event_sync();
    return true;
}

// Both axes are queued before the one sync, so that the guest gets them as a single motion. The
// origin and size are read from the object for each message, so a changed property applies from
// the next absolute move on.
bool input_barrier_move(InputBarrier *ib, BarrierReader &r, bool relative)
{
    int16_t x, y;
    if (!r.int16(&x) || !r.int16(&y)) {
        return input_barrier_stop("short mouse move message");
    }
    if (relative) {
        zuvo_input_queue_rel(nullptr, INPUT_AXIS_X, x);
        zuvo_input_queue_rel(nullptr, INPUT_AXIS_Y, y);
    } else {
        zuvo_input_queue_abs(nullptr, INPUT_AXIS_X, x, ib->x_origin, ib->width);
        zuvo_input_queue_abs(nullptr, INPUT_AXIS_Y, y, ib->y_origin, ib->height);
    }
    zuvo_input_event_sync();
    return true;
}

bool input_barrier_wheel(BarrierReader &r)
{
    int16_t y;
    // The message carries one or two values, and the second overwrites the first: a body of 0 and
    // 120 leaves y at 120, and so does a body of 120 alone.
    if (!r.int16(&y) || !r.optional_int16(&y)) {
        return input_barrier_stop("short mouse wheel message");
    }
    // Only the sign counts. A value of 120 and one of 240 both give a single click, sent as a
    // press and a release with a sync after each, so that the guest sees two separate states.
    InputButton btn = y > 0 ? INPUT_BUTTON_WHEEL_UP : INPUT_BUTTON_WHEEL_DOWN;
    zuvo_input_queue_btn(nullptr, btn, true);
    zuvo_input_event_sync();
    zuvo_input_queue_btn(nullptr, btn, false);
    zuvo_input_event_sync();
    return true;
}

// The options are walked through to check their form, and their values are not used.
bool input_barrier_set_options(BarrierReader &r)
{
    int32_t nb;
    if (!r.int32(&nb)) {
        return input_barrier_stop("short set-options message");
    }
    // nb counts single 32-bit words, two to an option, so 4 means two pairs. The cap limits the
    // work a large count can cause, and a negative count skips the loop.
    int32_t pairs = std::min(nb / 2, int32_t(32));
    for (int32_t i = 0; i < pairs && r.remains(); i++) {
        int32_t value;
        // A body that ends between two pairs ends the loop quietly; one that ends inside a pair is
        // an error.
        if (!r.skip(4) || !r.int32(&value)) {
            return input_barrier_stop("short set-options pair");
        }
    }
    return true;
}

// The body is the code and seven 16-bit fields, 18 bytes in all. It reports the same origin and
// size that input_barrier_move scales by, so the server and the guest work from one geometry.
bool input_barrier_screen_info(InputBarrier *ib)
{
    BarrierWriter w;
    w.code(cmd_names[barrierCmdDInfo]);
    w.int16(ib->x_origin);
    w.int16(ib->y_origin);
    w.int16(ib->width);
    w.int16(ib->height);
    w.int16(0); // warp size
    w.int16(0); // mouse x
    w.int16(0); // mouse y
    return input_barrier_send(ib, w);
}

// The result tells the caller whether to go on listening. Bytes a handler leaves unread are
// harmless to the next message, since each body was cut out by its own length word.
bool input_barrier_command(InputBarrier *ib, barrierCmd cmd, BarrierReader &r)
{
    switch (cmd) {
    case barrierCmdCNoop:
    case barrierCmdDInfo:
    case barrierCmdEBusy:
    case barrierCmdEUnknown:
    case barrierCmdEBad:
        return input_barrier_reply(ib, cmd_names[barrierCmdEUnknown]);
    case barrierCmdEIncompatible: {
        int16_t major, minor;
        if (!r.int16(&major) || !r.int16(&minor)) {
            return input_barrier_stop("short incompatible-version message");
        }
        return input_barrier_reply(ib, cmd_names[barrierCmdEUnknown]);
    }
    // A close is an ordinary end of the session, but it takes the same path as an error, because
    // false is what removes the watch.
    case barrierCmdCClose:
        return input_barrier_stop("the server closes the session");
    case barrierCmdCClipboard:
    case barrierCmdCScreenSaver:
    case barrierCmdDFileTransfer:
    case barrierCmdDDragInfo:
        return input_barrier_stop("unsupported message from the server");
    // These need no answer and change nothing here, so their bodies are not even looked at.
    case barrierCmdCEnter:
    case barrierCmdCLeave:
    case barrierCmdCResetOptions:
    case barrierCmdCInfoAck:
    case barrierCmdDClipboard:
        return true;
    case barrierCmdCKeepAlive:
        return input_barrier_reply(ib, cmd_names[barrierCmdCKeepAlive]);
    case barrierCmdDKeyDown:
    case barrierCmdDKeyRepeat:
    case barrierCmdDKeyUp:
        return input_barrier_keys(r, cmd);
    case barrierCmdDMouseDown:
    case barrierCmdDMouseUp:
        return input_barrier_button(r, cmd == barrierCmdDMouseDown);
    case barrierCmdDMouseMove:
    case barrierCmdDMouseRelMove:
        return input_barrier_move(ib, r, cmd == barrierCmdDMouseRelMove);
    case barrierCmdDMouseWheel:
        return input_barrier_wheel(r);
    case barrierCmdDSetOptions:
        return input_barrier_set_options(r);
    case barrierCmdQInfo:
        return input_barrier_screen_info(ib);
    // Reached only by the two hello values: the command comes from an index into cmd_names, and
    // every entry of that table has a case above.
    default:
        g_assert_not_reached();
    }
}

// Must be paired with returning G_SOURCE_REMOVE from the callback, which is what drops the watch.
// Clearing the tag keeps input_barrier_instance_finalize from removing the same source a second
// time.
void input_barrier_stop_listening(InputBarrier *ib)
{
    ib->ioc_tag = 0;
    ib->len_fill = ib->body_fill = ib->body_len = 0;
}

// Reads into the part of the message still missing until it is complete
// or the socket has nothing more (the watch is armed again only by a read
// that would block).  1: complete; 0: wait for more; -1: the stream failed
// or ended.
int input_barrier_fill(InputBarrier *ib, uint8_t *dst, uint32_t want, uint32_t *fill)
{
    // Progress is kept in *fill, which belongs to the object, so a later call goes on at the byte
    // where this one stopped. With 3 of 8 bytes present, the next read asks for the remaining 5 at
    // offset 3.
    while (*fill < want) {
        Error *err = nullptr;
        ssize_t n = zio_channel_read(ZIO_CHANNEL(ib->sioc), reinterpret_cast<char *>(dst + *fill),
                                     want - *fill, &err);
        if (n == ZIO_CHANNEL_ERR_BLOCK) {
            return 0;
        }
        if (n < 0) {
            error_report_err(err);
            return -1;
        }
        // Zero is the orderly end of the stream. It sets no error, so there is nothing to print
        // here; the caller reports the lost connection.
        if (n == 0) {
            return -1;
        }
        *fill += uint32_t(n);
    }
    return 1;
}

// For failures found while a message is still being gathered: it reports, resets the state and
// gives the callback's return value in one step. Handlers report for themselves and only return
// false.
gboolean input_barrier_stop_event(InputBarrier *ib, const char *reason)
{
    input_barrier_stop(reason);
    input_barrier_stop_listening(ib);
    return G_SOURCE_REMOVE;
}

gboolean input_barrier_event(ZIOChannel *, GIOCondition, gpointer opaque)
{
    InputBarrier *ib = static_cast<InputBarrier *>(opaque);
    // A bounded batch per wake-up keeps a flooding server from holding the
    // main loop; the watch fires again while data is pending.
    for (int batch = 0; batch < 256; batch++) {
        // A length word that is already complete means an earlier wake-up stopped inside the body,
        // so this step is skipped and body_len and body_fill still hold.
        if (ib->len_fill < sizeof(ib->len_word)) {
            int r = input_barrier_fill(ib, ib->len_word, sizeof(ib->len_word), &ib->len_fill);
            if (r <= 0) {
                return r < 0 ? input_barrier_stop_event(ib, "connection to the server lost")
                             : G_SOURCE_CONTINUE;
            }
            const uint8_t *w = ib->len_word;
            ib->body_len = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
            ib->body_fill = 0;
            // Has to come before the body is read, because body_len is the only limit
            // input_barrier_fill gets when it writes into the buffer.
            if (ib->body_len > INPUT_BARRIER_MAX_MESSAGE) {
                return input_barrier_stop_event(ib, "oversized message from the server");
            }
        }
        // An empty body skips the read and goes straight to input_barrier_handle_message, which
        // rejects it for having no command code.
        if (ib->body_fill < ib->body_len) {
            int r = input_barrier_fill(ib, ib->buffer, ib->body_len, &ib->body_fill);
            if (r <= 0) {
                return r < 0 ? input_barrier_stop_event(ib, "connection to the server lost")
                             : G_SOURCE_CONTINUE;
            }
        }
        // Makes the next round start with a new length word. body_len stays valid for the call
        // below and is overwritten only when that word is complete.
        ib->len_fill = 0;
        if (!input_barrier_handle_message(ib, ib->buffer, ib->body_len)) {
            input_barrier_stop_listening(ib);
            return G_SOURCE_REMOVE;
        }
    }
    return G_SOURCE_CONTINUE;
}

// Runs once the properties are set. The channel is stored in the object only after every step that
// can fail, so on an error the local reference is dropped here and the object is left without
// channel or watch.
void input_barrier_complete(UserCreatable *uc, Error **errp)
{
    InputBarrier *ib = INPUT_BARRIER(uc);
    if (!ib->name) {
        error_setg(errp, "Parameter '%s' is missing", "name");
        return;
    }
    // Only a warning: the connection is still made, since a server on another machine is a
    // permitted setup.
    if (!input_barrier_server_is_loopback(ib->saddr.u.inet.host)) {
        warn_report("input-barrier: input from '%s' is not authenticated", ib->saddr.u.inet.host);
    }
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    zio_channel_set_name(ZIO_CHANNEL(sioc), "barrier-client");
    // The connect waits for its result, so a server that cannot be reached is reported through
    // errp while the object is being created. Non-blocking mode is switched on afterwards.
    if (zio_channel_socket_connect_sync(sioc, &ib->saddr, errp) < 0) {
        object_unref(OBJECT(sioc));
        return;
    }
    // Reads must not block the main loop: a message may arrive in pieces.
    if (!zio_channel_set_blocking(ZIO_CHANNEL(sioc), false, errp)) {
        object_unref(OBJECT(sioc));
        return;
    }
    zio_channel_set_delay(ZIO_CHANNEL(sioc), false);
    ib->sioc = sioc;
    // Installed last, because the callback reads from ib->sioc. The watch holds a plain pointer to
    // the object, so it must be removed before the object is freed.
    ib->ioc_tag =
        zio_channel_add_watch(ZIO_CHANNEL(sioc), G_IO_IN, input_barrier_event, ib, nullptr);
}

// Returns a copy for the caller to free, as the other string getters do.
char *input_barrier_get_name(Object *obj, Error **)
{
    return g_strdup(INPUT_BARRIER(obj)->name);
}

// The name can be given once; a second attempt fails and leaves the first in place.
// input_barrier_complete insists on a name, so the hello reply has one to send.
void input_barrier_set_name(Object *obj, const char *value, Error **errp)
{
    InputBarrier *ib = INPUT_BARRIER(obj);
    if (ib->name) {
        error_setg(errp, "name property already set");
        return;
    }
    ib->name = g_strdup(value);
}

char *input_barrier_get_server(Object *obj, Error **)
{
    return g_strdup(INPUT_BARRIER(obj)->saddr.u.inet.host);
}

void input_barrier_set_server(Object *obj, const char *value, Error **)
{
    InputBarrier *ib = INPUT_BARRIER(obj);
    // The old value is always heap memory, since input_barrier_instance_init duplicates even the
    // default, so it can be freed without a test.
    g_free(ib->saddr.u.inet.host);
    ib->saddr.u.inet.host = g_strdup(value);
}

char *input_barrier_get_port(Object *obj, Error **)
{
    return g_strdup(INPUT_BARRIER(obj)->saddr.u.inet.port);
}

void input_barrier_set_port(Object *obj, const char *value, Error **)
{
    InputBarrier *ib = INPUT_BARRIER(obj);
    g_free(ib->saddr.u.inet.port);
    ib->saddr.u.inet.port = g_strdup(value);
}

// The geometry properties: C integer text in 0 ... 32767.
bool input_barrier_parse_coord(const char *value, const char *prop, int16_t *out, Error **errp)
{
    int v;
    // The upper limit is that of the signed 16-bit field in the protocol: 32767 passes and 32768
    // is refused. Nothing is stored until the check has passed, so a refused text leaves the old
    // value.
    if (zuvo_strtoi(value, nullptr, 0, &v) < 0 || v < 0 || v > INT16_MAX) {
        error_setg(errp, "%s property must be in the range [0..%d]", prop, INT16_MAX);
        return false;
    }
    *out = int16_t(v);
    return true;
}

// Defines the getter and setter of one geometry field; the names registered in
// input_barrier_class_init, such as input_barrier_get_x_origin, come from here. The parser's
// result is not needed, because a failure is already in errp.
#define INPUT_BARRIER_COORD(field, prop)                                                           \
    char *input_barrier_get_##field(Object *obj, Error **)                                         \
    {                                                                                              \
        return g_strdup_printf("%d", INPUT_BARRIER(obj)->field);                                   \
    }                                                                                              \
    void input_barrier_set_##field(Object *obj, const char *value, Error **errp)                   \
    {                                                                                              \
        input_barrier_parse_coord(value, prop, &INPUT_BARRIER(obj)->field, errp);                  \
    }

INPUT_BARRIER_COORD(x_origin, "x-origin")
INPUT_BARRIER_COORD(y_origin, "y-origin")
INPUT_BARRIER_COORD(width, "width")
INPUT_BARRIER_COORD(height, "height")

void input_barrier_instance_init(Object *obj)
{
    InputBarrier *ib = INPUT_BARRIER(obj);
    // The layout chosen with "-k" turns keysyms into keys; loaded once.
    if (keyboard_layout && !kbd_layout) {
        // With error_fatal, a layout that cannot be loaded ends the program instead of failing
        // this one object.
        kbd_layout = kbd_layout_new(barrier_keysym_names, keyboard_layout, &error_fatal);
    }
    ib->saddr.type = SOCKET_ADDRESS_TYPE_INET;
    ib->saddr.u.inet.host = g_strdup("localhost");
    ib->saddr.u.inet.port = g_strdup("24800");
    ib->x_origin = 0;
    ib->y_origin = 0;
    ib->width = 1920;
    ib->height = 1080;
}

// The watch goes first, so that the callback cannot run on a closed channel or a freed object. Tag
// and channel may both be unset, if the connection was never made or listening has already ended,
// and the name may be null, which g_free accepts.
void input_barrier_instance_finalize(Object *obj)
{
    InputBarrier *ib = INPUT_BARRIER(obj);
    if (ib->ioc_tag) {
        g_source_remove(ib->ioc_tag);
        ib->ioc_tag = 0;
    }
    if (ib->sioc) {
        zio_channel_close(ZIO_CHANNEL(ib->sioc), nullptr);
        object_unref(OBJECT(ib->sioc));
        ib->sioc = nullptr;
    }
    g_free(ib->name);
    g_free(ib->saddr.u.inet.host);
    g_free(ib->saddr.u.inet.port);
}

// Geometry is registered as string properties too, so that the text goes through
// input_barrier_parse_coord and its range check.
void input_barrier_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = input_barrier_complete;
    object_class_property_add_str(oc, "name", input_barrier_get_name, input_barrier_set_name);
    object_class_property_add_str(oc, "server", input_barrier_get_server, input_barrier_set_server);
    object_class_property_add_str(oc, "port", input_barrier_get_port, input_barrier_set_port);
    object_class_property_add_str(oc, "x-origin", input_barrier_get_x_origin,
                                  input_barrier_set_x_origin);
    object_class_property_add_str(oc, "y-origin", input_barrier_get_y_origin,
                                  input_barrier_set_y_origin);
    object_class_property_add_str(oc, "width", input_barrier_get_width, input_barrier_set_width);
    object_class_property_add_str(oc, "height", input_barrier_get_height, input_barrier_set_height);
}

void input_barrier_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_INPUT_BARRIER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(InputBarrier),
        .instance_init = input_barrier_instance_init,
        .instance_finalize = input_barrier_instance_finalize,
        .class_init = input_barrier_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
} // namespace

type_init(input_barrier_register_types)

    unsigned int zuvo_input_x11_to_linux(uint32_t keysym)
{
    // The binary search needs the table sorted by ascending keysym; a row out of order could be
    // missed. lower_bound gives the first row not below the key, so the end test and the
    // comparison are both needed, and a miss gives 0.
    const ZuvoKeysymLinux *end = zuvo_input_map_x11_to_linux + zuvo_input_map_x11_to_linux_len;
    const ZuvoKeysymLinux *it =
        std::lower_bound(zuvo_input_map_x11_to_linux, end, keysym,
                         [](const ZuvoKeysymLinux &e, uint32_t k) { return e.keysym < k; });
    return it != end && it->keysym == keysym ? it->linux_code : 0;
}

unsigned int input_barrier_to_linux(int keyid, int button)
{
    // A physical key button wins over the key id, as it does not depend on the server's layout. A
    // button inside the table decides alone: if its entry is 0, the key id is not tried.
    if (button > 0 && button < ZUVO_INPUT_MAP_XORGKBD_LEN) {
        return zuvo_input_map_xorgkbd_to_linux[button];
    }
    // The id arrives as a signed 16-bit value. Return is sent as 0xEF0D, which reads as -4339; the
    // cast restores 0xEF0D instead of extending the sign, and adding 0x1000 gives the X11 keysym
    // 0xFF0D.
    uint32_t keysym = uint16_t(keyid);
    if (keysym >= 0xE000 && keysym <= 0xEFFF) {
        keysym += 0x1000;
    }
    // With a layout loaded, its answer is final, and the fixed keysym table is used only without
    // one. The mask leaves just the key number for the lookup.
    if (kbd_layout) {
        int code = keysym2scancode(kbd_layout, int(keysym), nullptr, false);
        return zuvo_input_key_number_to_linux(unsigned(code) & SCANCODE_KEYMASK);
    }
    return zuvo_input_x11_to_linux(keysym);
}

// Judges the text alone and resolves no names, so a host name other than "localhost" counts as
// remote even if it leads back to this machine. A null host counts as remote too.
bool input_barrier_server_is_loopback(const char *host)
{
    if (!host) {
        return false;
    }
    if (g_ascii_strcasecmp(host, "localhost") == 0) {
        return true;
    }
    uint8_t a4[4];
    if (inet_pton(AF_INET, host, a4) == 1) {
        return a4[0] == 127;
    }
    uint8_t a6[16];
    if (inet_pton(AF_INET6, host, a6) == 1) {
        static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return memcmp(a6, loop6, 16) == 0 || (memcmp(a6, mapped, 12) == 0 && a6[12] == 127);
    }
    return false;
}

bool input_barrier_handle_message(InputBarrier *ib, const uint8_t *body, uint32_t len)
{
    BarrierReader r = {body, len};
    // The length is compared first, so that the view never reaches past the body, which has no
    // terminator.
    if (len >= hello_magic.size() &&
        std::string_view(reinterpret_cast<const char *>(body), hello_magic.size()) == hello_magic) {
        (void)r.skip(uint32_t(hello_magic.size()));
        return input_barrier_hello(ib, r);
    }
    if (len < 4) {
        return input_barrier_stop("message without a command code");
    }
    std::string_view code(reinterpret_cast<const char *>(body), 4);
    auto it = std::find(cmd_names.begin(), cmd_names.end(), code);
    if (it == cmd_names.end()) {
        return input_barrier_stop("unknown command from the server");
    }
    (void)r.skip(4);
    // The position found in cmd_names is the command itself, which holds only while the table and
    // the enumeration keep the same order.
    return input_barrier_command(ib, barrierCmd(it - cmd_names.begin()), r);
}
