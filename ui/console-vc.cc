// Text consoles and their "vc" character device: what the device is sent
// is drawn by a VT100 terminal into the console's surface, and the keys of
// the front end that shows the console come back as the device's input.
// A console whose size was given is fixed; any other follows the surface a
// front end gives it.
#include "util/osdep.h"

#include <algorithm>
#include <span>

#include "ui/console-vc.h"
#include "ui/ui-zmp-cmds.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object_interfaces.h"
#include "zapi/zapi-visit-char.h"
#include "trace/trace-ui.h"

namespace
{
// Opening the device makes a console object with a surface and links the two records: the device
// points to the console, and the console points back through chr. Bytes written to the device go
// into the embedded terminal, whose callbacks find their console again from the address of vt and
// report damage or flush input. Keys go the other way: the put functions hand them to the
// terminal, and the flush moves what waits in its out_fifo to the device as far as that has room.
// Either link may be null before opening or during teardown, so both directions check theirs.
ZuvoTextConsole *console_of(ZuvoVT100 *vt)
{
    return container_of(vt, ZuvoTextConsole, vt);
}

void text_console_image_update(ZuvoVT100 *vt, int x, int y, int w, int h)
{
    zuvo_console_update(&console_of(vt)->parent_obj, x, y, w, h);
}

void text_console_out_flush(ZuvoVT100 *vt)
{
    zuvo_text_console_out_flush(console_of(vt));
}

// There is no gfx_update here: the terminal pushes its damage through text_console_image_update as
// it draws, and the console core counts a missing gfx_update as an update already done.
const GraphicHwOps text_console_ops = {
    .invalidate = text_console_invalidate,
    .text_update = text_console_update,
};

// The copy belongs to the caller. Without a device or a label the result is null, and
// zuvo_console_get_label then falls back to "vc" and the index.
char *zuvo_text_console_get_label(ZuvoConsole *c)
{
    ZuvoTextConsole *tc = ZUVO_TEXT_CONSOLE(c);
    return tc->chr && tc->chr->label ? g_strdup(tc->chr->label) : nullptr;
}

void zuvo_text_console_class_init(ObjectClass *oc, const void *)
{
    ZuvoConsoleClass *cc = ZUVO_CONSOLE_CLASS(oc);
    cc->get_label = zuvo_text_console_get_label;
}

// The parent type's init has run by now and installed the empty operations. This replaces them,
// with the console itself as the opaque pointer that the two operations cast back.
void zuvo_text_console_init(Object *obj)
{
    ZuvoTextConsole *c = ZUVO_TEXT_CONSOLE(obj);
    zuvo_graphic_console_set_hwops(&c->parent_obj, &text_console_ops, c);
}

// Runs before the parent type's finalizer, so the surface the terminal draws into still exists
// while the terminal is taken down.
void zuvo_text_console_finalize(Object *obj)
{
    vt100_fini(&ZUVO_TEXT_CONSOLE(obj)->vt);
}

const TypeInfo zuvo_text_console_info = {
    .name = TYPE_ZUVO_TEXT_CONSOLE,
    .parent = TYPE_ZUVO_CONSOLE,
    .instance_size = sizeof(ZuvoTextConsole),
    .instance_init = zuvo_text_console_init,
    .instance_finalize = zuvo_text_console_finalize,
    .class_init = zuvo_text_console_class_init,
};

// Adds no state: the type itself is the mark of a given size, which text_console_invalidate and
// zuvo_console_is_fixedsize test.
const TypeInfo zuvo_fixed_text_console_info = {
    .name = TYPE_ZUVO_FIXED_TEXT_CONSOLE,
    .parent = TYPE_ZUVO_TEXT_CONSOLE,
    .instance_size = sizeof(ZuvoTextConsole),
};

// ---- The "vc" character device ----

void vc_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    ChardevVC *vc = g_new0(ChardevVC, 1);
    backend->type = CHARDEV_BACKEND_KIND_VC;
    // Attached before any option is checked, so a bad encoding below still leaves the record
    // reachable through the backend.
    backend->u.vc.data = vc;
    zuvo_chr_parse_common(opts, zuvo_chr_common(vc));

    static const struct {
        const char *name;
        bool ChardevVC::*has;
        int64_t ChardevVC::*val;
    } sizes[] = {
        {"width", &ChardevVC::has_width, &ChardevVC::width},
        {"height", &ChardevVC::has_height, &ChardevVC::height},
        {"cols", &ChardevVC::has_cols, &ChardevVC::cols},
        {"rows", &ChardevVC::has_rows, &ChardevVC::rows},
    };
    for (const auto &s : sizes) {
        uint64_t v = zuvo_opt_get_number(opts, s.name, 0);
        // Zero means the same as an option not given, so "width=0" leaves has_width false.
        if (v != 0) {
            vc->*s.has = true;
            // A plain cast would turn a huge value negative. Held at INT64_MAX it stays a large
            // size, which vc_pixels then turns down.
            vc->*s.val = v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
        }
    }
    const char *encoding = zuvo_opt_get(opts, "encoding");
    if (encoding) {
        int e = zapi_enum_parse(&ChardevVCEncoding_lookup, encoding, -1, errp);
        if (e < 0) {
            return;
        }
        vc->has_encoding = true;
        vc->encoding = ChardevVCEncoding(e);
    }
}

// Pixels of one dimension: the pixel option, else cells of CELL pixels.
// Values outside what a surface can hold come back as -1.
int64_t vc_pixels(bool has_pixels, int64_t pixels, bool has_cells, int64_t cells, int cell)
{
    // Pixels win over cells when both are given, and 0 means neither was. The clamp comes before
    // the multiplication so that it can't overflow. With a cell of 16, 24 cells give 384, 2000
    // give 32000 and so -1, and -5 is clamped to -1, gives -16 and ends as -1 too.
    int64_t v = has_pixels  ? pixels
                : has_cells ? std::clamp<int64_t>(cells, -1, VC_MAX_PIXELS) * cell
                            : 0;
    return v < 0 || v > VC_MAX_PIXELS ? -1 : v;
}

// Without a console the bytes are dropped but reported as written, so that a sender doesn't keep
// retrying them.
int vc_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    VCChardev *drv = VC_CHARDEV(chr);
    if (!drv->console) {
        return len;
    }
    return vt100_input(&drv->console->vt, buf, len);
}

// The size is checked before any object is made, so the error path has nothing to undo. On success
// the device holds the reference from object_new until char_vc_finalize drops it.
bool vc_chr_open(Chardev *chr, ChardevBackend *backend, Error **errp)
{
    ChardevVC *vc = backend->u.vc.data;
    VCChardev *drv = VC_CHARDEV(chr);
    int64_t width = vc_pixels(vc->has_width, vc->width, vc->has_cols, vc->cols, VT100_FONT_WIDTH);
    int64_t height =
        vc_pixels(vc->has_height, vc->height, vc->has_rows, vc->rows, VT100_FONT_HEIGHT);
    trace_console_txt_new(int(width), int(height));
    ZuvoTextConsole *s;
    // A fixed console needs both dimensions. With just one given, the other is 0 and the console
    // becomes a resizable one that starts at 80 by 24 cells.
    if (width != 0 && height != 0) {
        // A surface of a negative or huge size cannot be made at all.
        if (width < 0 || height < 0) {
            error_setg(errp, "the console size is out of range (1 to %d pixels each way)",
                       VC_MAX_PIXELS);
            return false;
        }
        s = ZUVO_TEXT_CONSOLE(object_new(TYPE_ZUVO_FIXED_TEXT_CONSOLE));
    } else {
        s = ZUVO_TEXT_CONSOLE(object_new(TYPE_ZUVO_TEXT_CONSOLE));
        width = 80 * VT100_FONT_WIDTH;
        height = 24 * VT100_FONT_HEIGHT;
    }
    ZuvoConsole *con = &s->parent_obj;
    // The surface must be in place before vt100_init, which is handed its image to draw into.
    zuvo_console_set_surface(con, zuvo_create_displaysurface(int(width), int(height)));
    // An encoding given with the options wins over the one set through the property or by default.
    if (vc->has_encoding) {
        drv->encoding = vc->encoding;
    }
    vt100_init(&s->vt, con->surface->image, drv->encoding, text_console_image_update,
               text_console_out_flush);
    s->chr = chr;
    // Must precede the banner below, since vc_chr_write discards its input while this is null.
    drv->console = s;

    if (chr->label) {
        // The blue background is for the banner alone. The attributes return to their defaults
        // afterwards, so the first real output isn't drawn in blue.
        s->vt.t_attrib.bgcol = ZUVO_COLOR_BLUE;
        g_autofree char *msg = g_strdup_printf("%s console\r\n", chr->label);
        vc_chr_write(chr, reinterpret_cast<const uint8_t *>(msg), int(strlen(msg)));
        s->vt.t_attrib = TextAttributes{};
    }
    // The size is set before the opened event, so a handler of that event can already rely on it.
    // Front ends hear of the console last, when it is complete.
    zuvo_chr_resize(chr, uint16_t(s->vt.width), uint16_t(s->vt.height));
    zuvo_chr_be_event(chr, CHR_EVENT_OPENED);
    zuvo_console_notify(ZUVO_CONSOLE_ADDED, con);
    return true;
}

void vc_chr_set_echo(Chardev *chr, bool echo)
{
    VCChardev *drv = VC_CHARDEV(chr);
    if (drv->console) {
        drv->console->vt.echo = echo;
    }
}

// Takes up a flush that stopped because the device had no room: the bytes left in out_fifo are
// sent now.
void vc_chr_accept_input(Chardev *chr)
{
    VCChardev *drv = VC_CHARDEV(chr);
    if (drv->console) {
        zuvo_text_console_out_flush(drv->console);
    }
}

int vc_get_encoding(Object *obj, Error **)
{
    return VC_CHARDEV(obj)->encoding;
}

void vc_set_encoding(Object *obj, int value, Error **)
{
    VC_CHARDEV(obj)->encoding = ChardevVCEncoding(value);
}

void char_vc_init(Object *obj)
{
    VC_CHARDEV(obj)->encoding = CHARDEV_VC_ENCODING_UTF8;
}

// The device's link goes first, so writes made from here on are dropped. The removal is announced
// while chr is still set, so listeners can still read the label. Then the back link is cleared,
// the console leaves its parent, and the reference from vc_chr_open is dropped.
void char_vc_finalize(Object *obj)
{
    VCChardev *drv = VC_CHARDEV(obj);
    ZuvoTextConsole *s = drv->console;
    if (!s) {
        return;
    }
    drv->console = nullptr;
    zuvo_console_notify(ZUVO_CONSOLE_REMOVED, &s->parent_obj);
    s->chr = nullptr;
    object_unparent(OBJECT(s));
    object_unref(OBJECT(s));
}

// Under the D-Bus display a "vc" is a D-Bus character device, not a text
// console drawn into the frame buffer.
const char *vc_chr_implementation(void)
{
    return zuvo_dbus_display_in_use ? TYPE_CHARDEV_DBUS_VC : nullptr;
}

void char_vc_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->supports_size_opts = true;
    cc->supports_encoding_opts = true;
    cc->chr_parse = vc_chr_parse;
    cc->chr_open = vc_chr_open;
    cc->chr_write = vc_chr_write;
    cc->chr_set_echo = vc_chr_set_echo;
    cc->chr_accept_input = vc_chr_accept_input;
    cc->chr_implementation = vc_chr_implementation;
    object_class_property_add_enum(oc, "encoding", "ChardevVCEncoding",
                                   &ChardevVCEncoding_type_info, vc_get_encoding, vc_set_encoding);
}

// The post-init hook runs after char_vc_init, so compat properties can override the UTF-8 default
// set there.
const TypeInfo char_vc_type_info = {
    .name = TYPE_CHARDEV_VC,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(VCChardev),
    .instance_init = char_vc_init,
    .instance_post_init = object_apply_compat_props,
    .instance_finalize = char_vc_finalize,
    .class_init = char_vc_class_init,
};

void register_types(void)
{
    type_register_static(&zuvo_text_console_info);
    type_register_static(&zuvo_fixed_text_console_info);
    // Monitors on a "vc" open their device while the command line is read
    // and with the default devices, both before the console layer's early
    // initialisation: the device must exist from the start.
    type_register_static(&char_vc_type_info);
}

// Linux key codes below 112 without Ctrl, below 110 with it.
struct LinuxKey {
    int code;
    int keysym;
};
constexpr LinuxKey linux_keys[] = {
    {14, ZUVO_KEY_BACKSPACE}, {15, ZUVO_KEY_TAB},       {102, ZUVO_KEY_HOME},   {103, ZUVO_KEY_UP},
    {104, ZUVO_KEY_PAGEUP},   {105, ZUVO_KEY_LEFT},     {106, ZUVO_KEY_RIGHT},  {107, ZUVO_KEY_END},
    {108, ZUVO_KEY_DOWN},     {109, ZUVO_KEY_PAGEDOWN}, {111, ZUVO_KEY_DELETE},
};
// Backspace, Tab and Delete have no entry here, so with Ctrl held zuvo_text_console_put_linux
// returns false for them.
constexpr LinuxKey linux_ctrl_keys[] = {
    {102, ZUVO_KEY_CTRL_HOME}, {103, ZUVO_KEY_CTRL_UP},       {104, ZUVO_KEY_CTRL_PAGEUP},
    {105, ZUVO_KEY_CTRL_LEFT}, {106, ZUVO_KEY_CTRL_RIGHT},    {107, ZUVO_KEY_CTRL_END},
    {108, ZUVO_KEY_CTRL_DOWN}, {109, ZUVO_KEY_CTRL_PAGEDOWN},
};
} // namespace

type_init(register_types);

void zuvo_console_early_init(void)
{
    // Another display may have registered its own text-console device first.
    if (!object_class_by_name(TYPE_CHARDEV_VC)) {
        type_register_static(&char_vc_type_info);
    }
}

// A resizable console takes up the image of its current surface and tells the device its new size
// in cells. A fixed one skips this and is only redrawn.
void text_console_invalidate(void *opaque)
{
    ZuvoTextConsole *s = static_cast<ZuvoTextConsole *>(opaque);
    if (!ZUVO_IS_FIXED_TEXT_CONSOLE(s) && s->parent_obj.surface) {
        vt100_set_image(&s->vt, s->parent_obj.surface->image);
        if (s->chr) {
            zuvo_chr_resize(s->chr, uint16_t(s->vt.width), uint16_t(s->vt.height));
        }
    }
    vt100_refresh(&s->vt);
}

// Copies the changed rows into the front end's cell buffer and announces them. The buffer is laid
// out row by row at the terminal's width and must have room for ZUVO_TEXT_CELLS_MAX cells.
void text_console_update(void *opaque, uint32_t *chardata)
{
    ZuvoTextConsole *s = static_cast<ZuvoTextConsole *>(opaque);
    ZuvoVT100 *vt = &s->vt;
    // The first bound lies above the second when nothing has changed since the last call.
    if (vt->text_x[0] <= vt->text_x[1]) {
        // A terminal shrunk since the range was widened may leave it below
        // the screen; the front end's buffer holds at most the cell limit.
        int y0 = std::max(vt->text_y[0], 0);
        int y1 = std::min(vt->text_y[1], vt->height - 1);
        int x0 = std::max(vt->text_x[0], 0);
        int x1 = std::min(vt->text_x[1], vt->width - 1);
        int rows = 0;
        for (int row = y0; row <= y1; row++, rows++) {
            size_t first = size_t(row) * size_t(vt->width);
            if (first >= ZUVO_TEXT_CELLS_MAX) {
                break;
            }
            // The last row that fits may be cut short: the copy stops at the cell limit even in
            // mid-row.
            size_t n = std::min<size_t>(size_t(vt->width), ZUVO_TEXT_CELLS_MAX - first);
            const TextCell *line = vt100_cell(vt, vt->y_base + row, 0);
            for (size_t col = 0; col < n; col++) {
                const TextCell &c = line[col];
                // The character starts at bit 0, the foreground at bit 8, the background at bit 11
                // and bold at bit 21. A bold "A" (65) with foreground 7 on background 0 becomes 65
                // + 1792 + 2097152 = 2099009.
                chardata[first + col] = uint32_t(c.ch) | uint32_t(c.t_attrib.fgcol) << 8 |
                                        uint32_t(c.t_attrib.bgcol) << 11 |
                                        uint32_t(c.t_attrib.bold) << 21;
            }
        }
        if (rows > 0) {
            zuvo_console_text_update(&s->parent_obj, x0, y0, x1 - x0, rows);
        }
        // Leaves an inverted range, which reads as empty until new output widens it.
        vt->text_x[0] = vt->width;
        vt->text_y[0] = vt->height;
        vt->text_x[1] = 0;
        vt->text_y[1] = 0;
    }
    if (vt->cursor_invalidate) {
        zuvo_console_text_set_cursor(&s->parent_obj, vt->x, vt->y);
        vt->cursor_invalidate = 0;
    }
}

void zuvo_text_console_update_size(ZuvoTextConsole *s)
{
    zuvo_console_text_resize(&s->parent_obj, s->vt.width, s->vt.height);
}

void zuvo_text_console_handle_keysym(ZuvoTextConsole *s, int keysym)
{
    vt100_keysym(&s->vt, keysym);
}

void zuvo_text_console_put_keysym(ZuvoTextConsole *s, int keysym)
{
    if (s) {
        zuvo_text_console_handle_keysym(s, keysym);
    }
}

// The result says whether the key has a mapping, not whether it was delivered: a null console
// still gives true for a known code.
bool zuvo_text_console_put_linux(ZuvoTextConsole *s, int keycode, bool ctrl)
{
    for (const LinuxKey &k : ctrl ? std::span<const LinuxKey>(linux_ctrl_keys)
                                  : std::span<const LinuxKey>(linux_keys)) {
        if (k.code == keycode) {
            zuvo_text_console_put_keysym(s, k.keysym);
            return true;
        }
    }
    return false;
}

void zuvo_text_console_put_string(ZuvoTextConsole *s, const char *str, int len)
{
    for (int i = 0; i < len && str[i]; i++) {
        // The cast keeps bytes from 128 up positive; as a signed char they would become negative
        // key symbols.
        zuvo_text_console_put_keysym(s, uint8_t(str[i]));
    }
}

// The room is asked for again after each write, because taking bytes may change it. What doesn't
// fit stays in the FIFO for vc_chr_accept_input.
void zuvo_text_console_out_flush(ZuvoTextConsole *s)
{
    if (!s->chr) {
        return;
    }
    Fifo8 *fifo = &s->vt.out_fifo;
    int len = zuvo_chr_be_can_write(s->chr);
    while (len > 0 && !fifo8_is_empty(fifo)) {
        uint32_t n = 0;
        // The FIFO is a ring, so one pop may return fewer bytes than asked for when the data wraps
        // round its end. The loop fetches the rest.
        const uint8_t *buf =
            fifo8_pop_bufptr(fifo, std::min<uint32_t>(uint32_t(len), fifo8_num_used(fifo)), &n);
        zuvo_chr_be_write(s->chr, buf, int(n));
        len = zuvo_chr_be_can_write(s->chr);
    }
}
