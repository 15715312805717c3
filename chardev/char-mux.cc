// The multiplexer ("mux=on", "mon:"): several front ends on one back end.
// Output of every front end goes to the base; input goes to the focused
// front end, through a small queue per slot while it cannot take more,
// and the escape character followed by a command key acts on the device.
#include "util/osdep.h"

#include "block/block-commit-all.h"
#include "chardev/char-mux.h"
#include "system/system.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "zapi/zapi-commands-control.h"
#include "zapi/zapi-visit-char.h"

// False while the command line's devices are being created.
static bool muxes_opened = true;

// ---- Front ends, slots and focus ----------------------------------------------------

bool mux_chr_attach_frontend(MuxChardev *d, CharFrontend *c, unsigned int *tag, Error **errp)
{
    // The lowest free slot is taken, and its bit number becomes the tag that mux_set_focus and
    // mux_chr_detach_frontend expect. With slots 0 and 2 in use (mask 101 in binary), the new
    // front end gets tag 1 and the mask becomes 111. Focus does not move here; input reaches the
    // newcomer only after mux_set_focus.
    for (unsigned int bit = 0; bit < MAX_MUX; bit++) {
        if (!(d->mux_bitset & (1UL << bit))) {
            d->mux_bitset |= 1UL << bit;
            d->frontends[bit] = c;
            *tag = bit;
            return true;
        }
    }
    // No slot was free: nothing has been changed and *tag is left unset, so the caller must not
    // use it.
    error_setg(errp, "too many uses of multiplexed chardev '%s' (maximum is %d)", CHARDEV(d)->label,
               MAX_MUX);
    return false;
}

// Frees a slot for the next attach; false means the tag is out of range or its slot is already
// free. The range test comes first so that the shift never exceeds the mask. Focus and the slot's
// queue are left as they are.
bool mux_chr_detach_frontend(MuxChardev *d, unsigned int tag)
{
    if (tag >= MAX_MUX || !(d->mux_bitset & (1UL << tag))) {
        return false;
    }
    d->mux_bitset &= ~(1UL << tag);
    d->frontends[tag] = nullptr;
    return true;
}

// Tolerates a null front end and one without an event handler, so callers may pass an emptied
// slot.
static void mux_send_event(CharFrontend *fe, ZUVOChrEvent event)
{
    if (fe && fe->chr_event) {
        fe->chr_event(fe->opaque, event);
    }
}

// Moves input to an occupied slot; a free or out-of-range one trips the assert. The old front end
// hears MUX_OUT before the new one hears MUX_IN, even when both are the same. Bytes queued for the
// new slot are not delivered here but by mux_chr_accept_input.
void mux_set_focus(Chardev *chr, unsigned int focus)
{
    MuxChardev *d = MUX_CHARDEV(chr);
    assert(focus < MAX_MUX && (d->mux_bitset & (1UL << focus)));
    if (d->focus != -1) {
        mux_send_event(d->frontends[d->focus], CHR_EVENT_MUX_OUT);
    }
    d->focus = (int)focus;
    chr->fe = d->frontends[focus];
    mux_send_event(chr->fe, CHR_EVENT_MUX_IN);
}

// Broadcasts to every occupied slot, focused or not. Between suspend_mux_open and resume_mux_open
// the event is dropped, not saved.
void mux_chr_send_all_event(Chardev *chr, ZUVOChrEvent event)
{
    MuxChardev *d = MUX_CHARDEV(chr);
    if (!muxes_opened) {
        return;
    }
    for (unsigned int bit = 0; bit < MAX_MUX; bit++) {
        if (d->mux_bitset & (1UL << bit)) {
            mux_send_event(d->frontends[bit], event);
        }
    }
}

// Null both before the first focus (-1) and when the focused slot has been detached, so callers
// have one test for "nobody is listening".
static CharFrontend *mux_focused(MuxChardev *d)
{
    return d->focus >= 0 ? d->frontends[d->focus] : nullptr;
}

// Events raised on the multiplexer itself, such as the break of the 'b' command, go to the focused
// front end alone. Events from the base arrive in mux_chr_event instead.
static void mux_chr_be_event(Chardev *chr, ZUVOChrEvent event)
{
    mux_send_event(mux_focused(MUX_CHARDEV(chr)), event);
}

// ---- Output -------------------------------------------------------------------------

static void mux_write_stamp(MuxChardev *d)
{
    int64_t now = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    int64_t ms;
    // Stamps count from the first one printed after timestamps were switched on, so that one reads
    // zero. An elapsed 3723045 ms gives 3723 s and prints as [01:02:03.045].
    if (d->timestamps_start == -1) {
        d->timestamps_start = now;
        ms = 0;
    } else {
        ms = now - d->timestamps_start;
    }
    int64_t secs = ms / 1000;
    char buf[64];
    int n = snprintf(buf, sizeof(buf), "[%02d:%02d:%02d.%03d] ", (int)(secs / 3600),
                     (int)((secs / 60) % 60), (int)(secs % 60), (int)(ms % 1000));
    zuvo_chr_fe_write_all(&d->chr, reinterpret_cast<uint8_t *>(buf), n);
}

// With stamps the bytes go one at a time, so a short write is the first
// byte the base did not take: the caller resends from there, and only the
// bytes really written are counted.
static int mux_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    MuxChardev *d = MUX_CHARDEV(chr);
    if (!d->timestamps) {
        return zuvo_chr_fe_write(&d->chr, buf, len);
    }
    int written = 0;
    for (int i = 0; i < len; i++) {
        if (d->linestart) {
            mux_write_stamp(d);
            // Cleared before the byte is tried: if the base refuses the byte, the resend must not
            // print a second stamp.
            d->linestart = false;
        }
        int res = zuvo_chr_fe_write(&d->chr, buf + i, 1);
        if (res <= 0) {
            // Bytes already taken outrank the error. If the third byte of five fails, the result
            // is 2; if the first fails, the caller sees the base's own result.
            return written > 0 ? written : res;
        }
        written += res;
        // Only a newline the base accepted starts a new line. The stamp itself waits for the next
        // byte, so it shows when that line began.
        if (buf[i] == '\n') {
            d->linestart = true;
        }
    }
    return written;
}

static void mux_print_help(Chardev *chr)
{
    char cbuf[64] = "\n\r";
    char ebuf[16];
    // Codes 1 to 25 are shown as control keys: 1 becomes C-a, 2 becomes C-b. Any other escape
    // character is given by its hex code in the heading and called "Escape-Char" in the list.
    if (term_escape_char > 0 && term_escape_char < 26) {
        snprintf(ebuf, sizeof(ebuf), "C-%c", term_escape_char - 1 + 'a');
    } else {
        snprintf(cbuf, sizeof(cbuf), "\n\rEscape-Char set to Ascii: 0x%02x\n\r\n\r",
                 term_escape_char);
        snprintf(ebuf, sizeof(ebuf), "Escape-Char");
    }
    // Each '%' stands for the escape character's name, so with code 1 the first line reads "C-a h"
    // and the last "C-a C-a  sends C-a". A literal percent sign cannot appear in these lines.
    static const char *const lines[] = {
        "% h    print this help\n\r",
        "% x    exit emulator\n\r",
        "% s    save disk data back to file (if -snapshot)\n\r",
        "% t    toggle console timestamps\n\r",
        "% b    send break (magic sysrq)\n\r",
        "% c    switch between console and monitor\n\r",
        "% %  sends %\n\r",
    };
    auto put = [chr](const char *s) {
        for (; *s; s++) {
            zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>(s), 1);
        }
    };
    put(cbuf);
    for (const char *line : lines) {
        for (const char *p = line; *p; p++) {
            if (*p == '%') {
                put(ebuf);
            } else {
                zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>(p), 1);
            }
        }
    }
}

// ---- Input --------------------------------------------------------------------------

// Acts on one input byte; true when it is data for the focused front end.
static bool mux_proc_byte(Chardev *chr, MuxChardev *d, int ch)
{
    // The flag lives in the device, so an escape that ends one buffer still applies to the first
    // byte of the next.
    if (!d->term_got_escape) {
        if (ch == term_escape_char) {
            d->term_got_escape = true;
            return false;
        }
        return true;
    }
    // One escape covers exactly one byte, known command or not. A second escape character is
    // passed on as data, which is how a user types it to the front end; an unknown key is
    // swallowed.
    d->term_got_escape = false;
    if (ch == term_escape_char) {
        return true;
    }
    switch (ch) {
    case '?':
    case 'h':
        mux_print_help(chr);
        break;
    case 'x': {
        static const char term[] = "ZUVO: Terminated\n\r";
        zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>(term), (int)strlen(term));
        zmp_quit(nullptr);
        break;
    }
    case 's':
        blk_commit_all();
        break;
    case 'b':
        zuvo_chr_be_event(chr, CHR_EVENT_BREAK);
        break;
    case 'c': {
        // With no occupied slot the wrapping search below would never end.
        if (!d->mux_bitset) {
            break;
        }
        // The search starts after the current slot and wraps. With slots 0 and 2 occupied, focus 0
        // moves to 2 and focus 2 back to 0; a focus of -1 starts at slot 0.
        unsigned int bit = (unsigned int)(d->focus + 1);
        while (bit < MAX_MUX && !(d->mux_bitset & (1UL << bit))) {
            bit++;
        }
        if (bit >= MAX_MUX) {
            bit = 0;
            while (!(d->mux_bitset & (1UL << bit))) {
                bit++;
            }
        }
        mux_set_focus(chr, bit);
        break;
    }
    case 't':
        d->timestamps = !d->timestamps;
        // The next stamp restarts the count at zero. As linestart is cleared too, the line in
        // progress gets no stamp and the first appears after the next newline.
        d->timestamps_start = -1;
        d->linestart = false;
        break;
    default:
        break;
    }
    return false;
}

// Drains the focused slot's queue one byte at a time, asking again before each since every byte
// may use up the front end's room. What is left stays queued in order.
static void mux_chr_accept_input(Chardev *chr)
{
    MuxChardev *d = MUX_CHARDEV(chr);
    int m = d->focus;
    CharFrontend *fe = mux_focused(d);
    if (!fe) {
        return;
    }
    while (d->prod[m] != d->cons[m] && fe->chr_can_read && fe->chr_read &&
           fe->chr_can_read(fe->opaque)) {
        fe->chr_read(fe->opaque, &d->buffer[m][d->cons[m]++ & MUX_BUFFER_MASK], 1);
    }
}

static int mux_chr_can_read(void *opaque)
{
    MuxChardev *d = MUX_CHARDEV(opaque);
    int m = d->focus;
    if (m < 0) {
        return 0;
    }
    // One byte is accepted while the queue has room, even if the front end is busy, so escape
    // commands still get through. Once the queue is full, the front end's own answer decides.
    if (d->prod[m] - d->cons[m] < MUX_BUFFER_SIZE) {
        return 1;
    }
    CharFrontend *fe = d->frontends[m];
    if (fe && fe->chr_can_read) {
        return fe->chr_can_read(fe->opaque);
    }
    return 0;
}

static void mux_chr_read(void *opaque, const uint8_t *buf, int size)
{
    Chardev *chr = CHARDEV(opaque);
    MuxChardev *d = MUX_CHARDEV(opaque);
    // A focus switch inside this buffer applies from the next one on.
    int m = d->focus;
    CharFrontend *fe = m >= 0 ? d->frontends[m] : nullptr;

    // Older bytes go first, which keeps the order and makes room in the queue.
    mux_chr_accept_input(chr);
    for (int i = 0; i < size; i++) {
        // The byte is examined before the focus test, so commands act even when there is no front
        // end to receive data.
        if (!mux_proc_byte(chr, d, buf[i]) || m < 0) {
            continue;
        }
        // Direct delivery needs an empty queue; otherwise this byte would overtake those already
        // waiting.
        if (d->prod[m] == d->cons[m] && fe && fe->chr_can_read && fe->chr_read &&
            fe->chr_can_read(fe->opaque)) {
            fe->chr_read(fe->opaque, &buf[i], 1);
        } else if (d->prod[m] - d->cons[m] < MUX_BUFFER_SIZE) {
            d->buffer[m][d->prod[m]++ & MUX_BUFFER_MASK] = buf[i];
        }
        // A base that ignores the room it was given loses the excess here
        // rather than overwriting queued bytes.
    }
}

// Handles events from the base. A resize is not forwarded: the base's new size is applied to the
// multiplexer. Everything else is broadcast to all front ends.
static void mux_chr_event(void *opaque, ZUVOChrEvent event)
{
    Chardev *chr = CHARDEV(opaque);
    MuxChardev *d = MUX_CHARDEV(opaque);
    if (event == CHR_EVENT_RESIZE) {
        Chardev *base = d->chr.chr;
        if (base) {
            zuvo_chr_resize(chr, base->cols, base->rows);
        }
        return;
    }
    mux_chr_send_all_event(chr, event);
}

static void mux_chr_update_read_handlers(Chardev *chr)
{
    MuxChardev *d = MUX_CHARDEV(chr);
    zuvo_chr_fe_set_handlers_full(&d->chr, mux_chr_can_read, mux_chr_read, mux_chr_event, nullptr,
                                  chr, chr->gcontext, true, false);
}

// Output blocks only in the base, so the watch is the base's own; null means the base is gone or
// offers none.
static GSource *mux_chr_add_watch(Chardev *s, GIOCondition cond)
{
    MuxChardev *d = MUX_CHARDEV(s);
    Chardev *base = d->chr.chr;
    if (!base || !CHARDEV_GET_CLASS(base)->chr_add_watch) {
        return nullptr;
    }
    return CHARDEV_GET_CLASS(base)->chr_add_watch(base, cond);
}

// ---- Creation -----------------------------------------------------------------------

static bool mux_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    ChardevMux *mux = backend->u.mux.data;
    MuxChardev *d = MUX_CHARDEV(chr);
    Chardev *base = zuvo_chr_find(mux->chardev);
    if (!base) {
        error_setg(errp, "mux: base chardev %s not found", mux->chardev);
        return false;
    }
    // Zero would name slot 0, so "no focus" has to be set explicitly, before the base is attached.
    d->focus = -1;
    if (!zuvo_chr_fe_init(&d->chr, base, errp)) {
        return false;
    }
    chr->cols = base->cols;
    chr->rows = base->rows;
    // The multiplexer's watches are its base's: it can move them to another
    // context only when the base can.
    if (!zuvo_chr_has_feature(base, ZUVO_CHAR_FEATURE_GCONTEXT)) {
        zuvo_chr_clear_feature(chr, ZUVO_CHAR_FEATURE_GCONTEXT);
    }
    // While opening is suspended the device stays unannounced, and mux_open_one does it later.
    if (muxes_opened) {
        zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    }
    return true;
}

static void mux_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *chardev = zuvo_opt_get(opts, "chardev");
    if (!chardev) {
        error_setg(errp, "chardev: mux: no chardev given");
        return;
    }
    ChardevMux *mux = g_new0(ChardevMux, 1);
    backend->type = CHARDEV_BACKEND_KIND_MUX;
    zuvo_chr_parse_common(opts, zuvo_chr_common(mux));
    mux->chardev = g_strdup(chardev);
    backend->u.mux.data = mux;
}

// The front ends belong to their users and may outlive the device, so each loses its pointer to it
// before the base is released.
static void char_mux_finalize(Object *obj)
{
    MuxChardev *d = MUX_CHARDEV(obj);
    for (unsigned int bit = 0; bit < MAX_MUX; bit++) {
        if (d->frontends[bit]) {
            d->frontends[bit]->chr = nullptr;
        }
        d->frontends[bit] = nullptr;
    }
    d->mux_bitset = 0;
    CHARDEV(obj)->fe = nullptr;
    zuvo_chr_fe_deinit(&d->chr, false);
}

// Announces one device that is not yet open; setting be_open keeps a later resume from repeating
// it. Children of other types are skipped, and returning 0 continues the walk.
static int mux_open_one(Object *child, void *)
{
    Chardev *chr = reinterpret_cast<Chardev *>(object_dynamic_cast(child, TYPE_CHARDEV_MUX));
    if (chr && !chr->be_open) {
        mux_chr_send_all_event(chr, CHR_EVENT_OPENED);
        chr->be_open = 1;
    }
    return 0;
}

void suspend_mux_open(void)
{
    muxes_opened = false;
}

void resume_mux_open(void)
{
    // Must precede the walk, since mux_chr_send_all_event drops everything while the flag is
    // false.
    muxes_opened = true;
    object_child_foreach(get_chardevs_root(), mux_open_one, nullptr);
}

static void char_mux_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_parse = mux_chr_parse;
    cc->chr_open = mux_chr_open;
    cc->chr_write = mux_chr_write;
    cc->chr_add_watch = mux_chr_add_watch;
    cc->chr_update_read_handler = mux_chr_update_read_handlers;
    cc->chr_accept_input = mux_chr_accept_input;
    cc->chr_be_event = mux_chr_be_event;
}

static const TypeInfo char_mux_type_info = {
    .name = TYPE_CHARDEV_MUX,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(MuxChardev),
    .instance_finalize = char_mux_finalize,
    .class_init = char_mux_class_init,
};

static void register_types(void)
{
    type_register_static(&char_mux_type_info);
}

type_init(register_types);
