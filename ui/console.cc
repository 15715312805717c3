// Console core: the console objects and their numbering, the display state
// with its listeners and refresh timer, and the forwarding of surfaces,
// damage, text, cursor, window hints and GL scan-out between devices and
// front ends.  Everything runs on the main thread under the big lock.
#include "util/osdep.h"

#include "ui/console-priv.h"
#include "hw/core/zdev.h"
#include "hw/core/sysbus.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "trace/trace-ui.h"

namespace
{
// Devices and front ends meet in two shared lists: the consoles, kept in index order, and the
// listeners of the single display state. What a device reports is recorded in its console if a
// later listener will need it, then passed to the listeners bound to that console. A newly
// registered listener gets the recorded surface, scan-out, cursor and pointer replayed, so it may
// attach at any time. In the other direction, a refresh timer calls the listeners, and requests
// from front ends reach the device through hw_ops. Consoles can be made before init_displaystate,
// which then publishes them under the "backend" container.
constexpr uint64_t GUI_REFRESH_INTERVAL_DEFAULT = 30;
// In milliseconds, as the timer is. This is the slowest tick, used even when every listener asks
// for a longer interval.
constexpr uint64_t GUI_REFRESH_INTERVAL_MAX = 3000;
constexpr int64_t UI_INFO_DELAY_MS = 1000;
constexpr int64_t GL_UNBLOCK_WATCHDOG_MS = 1000;

// The operations of a graphic console whose device went away.
const GraphicHwOps unused_ops = {};

// Indexes rise along the list but may have gaps, since removing a console doesn't renumber the
// others.
ZTAILQ_HEAD(, ZuvoConsole) consoles = ZTAILQ_HEAD_INITIALIZER(consoles);
// Made on first use, by whichever comes first of a console, a listener or a notifier.
DisplayState *display_state;
// One placeholder, made on demand and shared by the listeners that have no console.
DisplaySurface *no_display_surface;

DisplayState *get_alloc_displaystate()
{
    if (!display_state) {
        display_state = g_new0(DisplayState, 1);
        notifier_list_init(&display_state->console_notifiers);
    }
    return display_state;
}

int64_t now_ms()
{
    return zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
}

// Also takes null, so callers can test for "no console" and "not a graphic console" in one step.
ZuvoGraphicConsole *as_graphic(ZuvoConsole *con)
{
    return con && ZUVO_IS_GRAPHIC_CONSOLE(con) ? ZUVO_GRAPHIC_CONSOLE(con) : nullptr;
}

bool listener_of(DisplayChangeListener *dcl, ZuvoConsole *con)
{
    return dcl->con == con;
}

// Expands to a loop followed by a bare if, so the body must be one statement or block with no else
// after it. The walk reads the listener's next link after the body, so a callback run from it must
// not unregister its own listener.
#define FOR_EACH_LISTENER_OF(dcl, con)                                                             \
    ZLIST_FOREACH(dcl, &(con)->ds->listeners, next)                                                \
    if (listener_of(dcl, (con)))

// ---- Refresh ----

void gui_update(void *opaque)
{
    auto *ds = static_cast<DisplayState *>(opaque);
    DisplayChangeListener *dcl, *next;
    // While this is set, zuvo_console_listener_set_refresh only stores a new interval. The loop
    // further down reads it, so the timer is set once per tick.
    ds->refreshing = true;
    // The next link is fetched beforehand, so a listener may unregister itself from its own
    // callback.
    ZLIST_FOREACH_SAFE(dcl, &ds->listeners, next, next)
    {
        if (dcl->ops->dpy_refresh) {
            dcl->ops->dpy_refresh(dcl);
        }
    }
    ds->refreshing = false;

    uint64_t interval = GUI_REFRESH_INTERVAL_MAX;
    ZLIST_FOREACH(dcl, &ds->listeners, next)
    {
        // Zero stands for the default. Listeners with 0 and 100 give a tick of 30 ms; a single one
        // with 5000 gives the maximum of 3000.
        uint64_t dcl_interval =
            dcl->update_interval ? dcl->update_interval : GUI_REFRESH_INTERVAL_DEFAULT;
        interval = MIN(interval, dcl_interval);
    }
    if (ds->update_interval != interval) {
        ds->update_interval = interval;
        trace_console_refresh(int(interval));
    }
    // The timer goes when its last listener does, maybe from a callback above.
    if (ds->gui_timer) {
        // Kept as the base from which zuvo_console_listener_set_refresh works out an earlier tick.
        ds->last_update = uint64_t(now_ms());
        timer_mod(ds->gui_timer, int64_t(ds->last_update + interval));
    }
}

// Makes the timer exist exactly while some listener has a refresh callback. It must run after each
// change to the listener list; with a timer already in the right state it does nothing.
void gui_setup_refresh(DisplayState *ds)
{
    bool need_timer = false;
    DisplayChangeListener *dcl;
    ZLIST_FOREACH(dcl, &ds->listeners, next)
    {
        need_timer |= dcl->ops->dpy_refresh != nullptr;
    }
    if (!need_timer && ds->gui_timer) {
        timer_free(ds->gui_timer);
        ds->gui_timer = nullptr;
    }
    if (need_timer && !ds->gui_timer) {
        ds->gui_timer = timer_new_ms(ZUVO_CLOCK_REALTIME, gui_update, ds);
        // Due at once, so a new front end doesn't wait a whole interval for its first refresh.
        timer_mod(ds->gui_timer, now_ms());
    }
}

// ---- Listener state replay ----

void displaychangelistener_gfx_switch(DisplayChangeListener *dcl, DisplaySurface *surface,
                                      bool update)
{
    if (dcl->ops->dpy_gfx_switch) {
        dcl->ops->dpy_gfx_switch(dcl, surface);
    }
    // The full-size update is for a surface whose content is already there; otherwise the damage
    // reported later brings the content.
    if (update && dcl->ops->dpy_gfx_update) {
        dcl->ops->dpy_gfx_update(dcl, 0, 0, surface_width(surface), surface_height(surface));
    }
}

// A listener that can answer for itself is asked, since support may depend on its state. For the
// others, having the scan-out callback counts as support.
bool displaychangelistener_has_dmabuf(DisplayChangeListener *dcl)
{
    if (dcl->ops->dpy_has_dmabuf) {
        return dcl->ops->dpy_has_dmabuf(dcl);
    }
    return dcl->ops->dpy_gl_scanout_dmabuf != nullptr;
}

// Checks in turn that the console's GL context accepts the listener, that a device needing GL has
// a context, and that a device needing DMABUF finds support for it. The first failure sets the
// error.
bool console_compatible_with(ZuvoConsole *con, DisplayChangeListener *dcl, Error **errp)
{
    int flags = con->hw_ops->get_flags ? con->hw_ops->get_flags(con->hw) : 0;
    if (con->gl && !con->gl->ops->dpy_gl_ctx_is_compatible_dcl(con->gl, dcl)) {
        error_setg(errp, "Display %s is incompatible with the GL context", dcl->ops->dpy_name);
        return false;
    }
    if ((flags & GRAPHIC_FLAGS_GL) && !con->gl) {
        error_setg(errp, "The console requires a GL context.");
        return false;
    }
    if ((flags & GRAPHIC_FLAGS_DMABUF) && !displaychangelistener_has_dmabuf(dcl)) {
        error_setg(errp, "The console requires display DMABUF support.");
        return false;
    }
    return true;
}

// Brings one listener up to date with its console. The surface is handed over even while a texture
// or buffer is being scanned out, but is then not announced as damaged; the scan-out follows it.
void displaychangelistener_display_console(DisplayChangeListener *dcl)
{
    ZuvoConsole *con = dcl->con;
    if (!con) {
        if (!no_display_surface) {
            no_display_surface =
                zuvo_create_placeholder_surface(640, 480, "This VM has no graphic display device.");
        }
        displaychangelistener_gfx_switch(dcl, no_display_surface, true);
        return;
    }
    // With error_fatal a mismatch ends the process, so the code below can rely on the pair being
    // compatible.
    console_compatible_with(con, dcl, &error_fatal);
    if (con->gl && con->gl->ops->dpy_gl_ctx_create_texture) {
        con->gl->ops->dpy_gl_ctx_create_texture(con->gl, con->surface);
    }
    displaychangelistener_gfx_switch(dcl, con->surface, con->scanout.kind == SCANOUT_SURFACE);
    if (con->scanout.kind == SCANOUT_DMABUF && displaychangelistener_has_dmabuf(dcl)) {
        dcl->ops->dpy_gl_scanout_dmabuf(dcl, con->scanout.dmabuf);
    } else if (con->scanout.kind == SCANOUT_TEXTURE && dcl->ops->dpy_gl_scanout_texture) {
        const ScanoutTexture &t = con->scanout.texture;
        dcl->ops->dpy_gl_scanout_texture(dcl, t.backing_id, t.backing_y_0_top, t.backing_width,
                                         t.backing_height, t.x, t.y, t.width, t.height,
                                         t.d3d_tex2d);
    }
}

// ---- Timers of a console ----

void dpy_set_ui_info_timer(void *opaque)
{
    auto *con = static_cast<ZuvoConsole *>(opaque);
    ZuvoGraphicConsole *gc = as_graphic(con);
    uint32_t head = gc ? gc->head : 0;
    // Checked again here because the operations may have been replaced since the timer was armed.
    if (con->hw_ops->ui_info) {
        con->hw_ops->ui_info(con->hw, head, &con->ui_info);
    }
}

// Only warns. The block stays in force until the matching call to zuvo_console_hw_gl_block.
void console_hw_gl_unblock_timer(void *)
{
    warn_report("console: no gl-unblock within one second");
}

void console_hw_update_bh(void *opaque)
{
    zuvo_console_hw_update(static_cast<ZuvoConsole *>(opaque));
}

void console_wake_update_waiters(ZuvoConsole *con)
{
    zuvo_co_enter_all_impl(&con->dump_queue, nullptr);
}

// ---- The console objects ----

void zuvo_console_register(ZuvoConsole *c)
{
    // Numbering starts at 0 again whenever the list has become empty.
    if (ZTAILQ_EMPTY(&consoles)) {
        c->index = 0;
        ZTAILQ_INSERT_TAIL(&consoles, c, next);
    } else if (!ZUVO_IS_GRAPHIC_CONSOLE(c) || phase_check(PHASE_MACHINE_READY)) {
        // Appending leaves the existing indexes alone, which matters once the machine is ready and
        // they may be in use.
        ZuvoConsole *last = ZTAILQ_LAST(&consoles);
        c->index = last->index + 1;
        ZTAILQ_INSERT_TAIL(&consoles, c, next);
    } else {
        // Graphic consoles of cold-plugged devices go before the text consoles.
        ZuvoConsole *i = ZTAILQ_FIRST(&consoles);
        // Stops at the first console that isn't graphic, or at the last console if they all are.
        while (ZUVO_IS_GRAPHIC_CONSOLE(i) && ZTAILQ_NEXT(i, next)) {
            i = ZTAILQ_NEXT(i, next);
        }
        if (ZUVO_IS_GRAPHIC_CONSOLE(i)) {
            c->index = i->index + 1;
            ZTAILQ_INSERT_AFTER(&consoles, i, c, next);
        } else {
            // The new console takes over the index of the text console and the rest move up by
            // one. With graphic 0 and text 1 and 2, the new one becomes 1 and the text consoles 2
            // and 3.
            c->index = i->index;
            ZTAILQ_INSERT_BEFORE(i, c, next);
            int index = c->index;
            for (ZuvoConsole *t = i; t; t = ZTAILQ_NEXT(t, next)) {
                t->index = ++index;
            }
        }
    }
}

// The name is built from the index at this moment and doesn't follow later renumbering. The
// container takes its own reference to the console.
void console_add_to_backend(ZuvoConsole *c)
{
    g_autofree char *name = g_strdup_printf("console[%d]", c->index);
    object_property_add_child(object_get_container("backend"), name, OBJECT(c));
}

void zuvo_console_init(Object *obj)
{
    ZuvoConsole *c = ZUVO_CONSOLE(obj);
    DisplayState *ds = get_alloc_displaystate();
    zuvo_co_queue_init(&c->dump_queue);
    c->ds = ds;
    c->window_id = -1;
    // Never left null, so the code that calls a device has to test only the single operation and
    // not the table.
    c->hw_ops = &unused_ops;
    c->ui_timer = timer_new_ms(ZUVO_CLOCK_REALTIME, dpy_set_ui_info_timer, c);
    c->gl_unblock_timer = timer_new_ms(ZUVO_CLOCK_REALTIME, console_hw_gl_unblock_timer, c);
    zuvo_console_register(c);
    // Earlier consoles are named by init_displaystate instead, as a graphic console inserted
    // before them could still shift their index.
    if (ds->initialized) {
        console_add_to_backend(c);
    }
}

void zuvo_console_finalize(Object *obj)
{
    ZuvoConsole *c = ZUVO_CONSOLE(obj);
    // A console may not go away while its device is blocked or while a coroutine waits for an
    // update, as nothing could then release either.
    g_assert(c->gl_block == 0);
    g_assert(zuvo_co_queue_empty(&c->dump_queue));
    zuvo_free_displaysurface(c->surface);
    c->surface = nullptr;
    timer_free(c->gl_unblock_timer);
    timer_free(c->ui_timer);
    if (ZTAILQ_IN_USE(c, next)) { // not if the test reset forgot it
        ZTAILQ_REMOVE(&consoles, c, next);
    }
}

// Drops the reference taken by zuvo_console_set_cursor. The parent type's finalizer then frees the
// surface and the timers.
void zuvo_graphic_console_finalize(Object *obj)
{
    ZuvoGraphicConsole *gc = ZUVO_GRAPHIC_CONSOLE(obj);
    cursor_unref(gc->cursor);
    gc->cursor = nullptr;
}

void zuvo_graphic_console_prop_get_head(Object *obj, Visitor *v, const char *name, void *,
                                        Error **errp)
{
    ZuvoGraphicConsole *gc = ZUVO_GRAPHIC_CONSOLE(obj);
    visit_type_uint32(v, name, &gc->head, errp);
}

// The head number is added only if another console shows a different head of the same device. A
// device with id "gpu0" and heads 0 and 1 gives "gpu0.0" and "gpu0.1"; with one head it is plain
// "gpu0". The string belongs to the caller.
char *zuvo_graphic_console_get_label(ZuvoConsole *c)
{
    ZuvoGraphicConsole *gc = ZUVO_GRAPHIC_CONSOLE(c);
    if (!gc->device) {
        return g_strdup("VGA");
    }
    DeviceState *dev = DEVICE(gc->device);
    const char *name = dev->id ? dev->id : object_get_typename(gc->device);
    bool multihead = false;
    ZuvoConsole *other;
    ZTAILQ_FOREACH(other, &consoles, next)
    {
        ZuvoGraphicConsole *ogc = as_graphic(other);
        if (ogc && ogc != gc && ogc->device == gc->device && ogc->head != gc->head) {
            multihead = true;
            break;
        }
    }
    if (multihead) {
        return g_strdup_printf("%s.%d", name, int(gc->head));
    }
    return g_strdup(name);
}

void zuvo_graphic_console_class_init(ObjectClass *oc, const void *)
{
    ZuvoConsoleClass *cc = ZUVO_CONSOLE_CLASS(oc);
    cc->get_label = zuvo_graphic_console_get_label;
    // The strong link holds a reference to the device, so the device stays alive until
    // zuvo_graphic_console_close clears the link.
    object_class_property_add_link(oc, "device", TYPE_DEVICE, offsetof(ZuvoGraphicConsole, device),
                                   object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    // With no setter given, the head can be read from outside but not changed.
    object_class_property_add(oc, "head", "uint32", nullptr, zuvo_graphic_console_prop_get_head,
                              nullptr, nullptr, nullptr);
}

const TypeInfo zuvo_console_info = {
    .name = TYPE_ZUVO_CONSOLE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ZuvoConsole),
    .instance_init = zuvo_console_init,
    .instance_finalize = zuvo_console_finalize,
    .abstract = true,
    .class_size = sizeof(ZuvoConsoleClass),
};

const TypeInfo zuvo_graphic_console_info = {
    .name = TYPE_ZUVO_GRAPHIC_CONSOLE,
    .parent = TYPE_ZUVO_CONSOLE,
    .instance_size = sizeof(ZuvoGraphicConsole),
    .instance_finalize = zuvo_graphic_console_finalize,
    .class_init = zuvo_graphic_console_class_init,
};

void register_types(void)
{
    type_register_static(&zuvo_console_info);
    type_register_static(&zuvo_graphic_console_info);
}

// Finds a console left behind by zuvo_graphic_console_close. Both tests are needed: a console made
// without a device has a null device too, but its operations are its own.
ZuvoGraphicConsole *find_free_graphic_console()
{
    ZuvoConsole *c;
    ZTAILQ_FOREACH(c, &consoles, next)
    {
        ZuvoGraphicConsole *gc = as_graphic(c);
        if (gc && c->hw_ops == &unused_ops && !gc->device) {
            return gc;
        }
    }
    return nullptr;
}
} // namespace

type_init(register_types);

// ---- Device side ----

ZuvoConsole *zuvo_graphic_console_create(DeviceState *dev, uint32_t head,
                                         const GraphicHwOps *hw_ops, void *opaque)
{
    static const char noinit[] = "Guest has not initialized the display (yet).";
    int width = 640, height = 480;
    ZuvoGraphicConsole *gc = find_free_graphic_console();
    ZuvoConsole *c;
    if (gc) {
        c = &gc->parent_obj;
        trace_console_gfx_reuse(c->index);
        // The new placeholder keeps the size of the closed console, so its front ends don't see a
        // needless resize.
        width = zuvo_console_get_width(c, 0);
        height = zuvo_console_get_height(c, 0);
        if (c->ds->initialized) {
            // Closing took the console out of the container. A newly made one needs no such step,
            // because zuvo_console_init has done it.
            console_add_to_backend(c);
        }
    } else {
        trace_console_gfx_new();
        gc = ZUVO_GRAPHIC_CONSOLE(object_new(TYPE_ZUVO_GRAPHIC_CONSOLE));
        c = &gc->parent_obj;
    }
    gc->head = head;
    zuvo_graphic_console_set_hwops(c, hw_ops, opaque);
    if (dev) {
        object_property_set_link(OBJECT(c), "device", OBJECT(dev), &error_abort);
    }
    // The surface is set before the console is announced, so whoever handles the event finds
    // something to show.
    zuvo_console_set_surface(c, zuvo_create_placeholder_surface(width, height, noinit));
    zuvo_console_notify(ZUVO_CONSOLE_ADDED, c);
    return c;
}

void zuvo_graphic_console_close(ZuvoConsole *con)
{
    static const char unplugged[] = "Guest display has been unplugged";
    // Read before anything is taken down: once a texture or buffer scan-out is disabled, its size
    // can no longer be asked for.
    int width = zuvo_console_get_width(con, 640);
    int height = zuvo_console_get_height(con, 480);
    trace_console_gfx_close(con->index);
    // Sent while the device is still linked, so handlers can tell which device is leaving.
    zuvo_console_notify(ZUVO_CONSOLE_REMOVED, con);
    object_property_set_link(OBJECT(con), "device", nullptr, &error_abort);
    // From here on nothing can call into the device. These operations together with the empty link
    // mark the console as free for reuse.
    zuvo_graphic_console_set_hwops(con, &unused_ops, nullptr);
    // Window hints still pending were meant for the old device.
    timer_del(con->ui_timer);
    if (con->gl) {
        zuvo_console_gl_scanout_disable(con);
    }
    zuvo_console_set_surface(con, zuvo_create_placeholder_surface(width, height, unplugged));
    // Removes the console from the container only. The reference from object_new isn't dropped, so
    // the console stays in the list with its index and listeners, ready for the next device.
    object_unparent(OBJECT(con));
}

// The table is kept by pointer and must outlive its use here. The opaque pointer is the first
// argument of its operations, so the two have to change together.
void zuvo_graphic_console_set_hwops(ZuvoConsole *con, const GraphicHwOps *hw_ops, void *opaque)
{
    con->hw_ops = hw_ops;
    con->hw = opaque;
}

// Takes ownership of the new surface and frees the old one. Null asks for a placeholder of the old
// size, or 640 by 480 if there was none. Any texture or buffer scan-out ends here, as the surface
// becomes what is shown.
void zuvo_console_set_surface(ZuvoConsole *con, DisplaySurface *surface)
{
    DisplaySurface *old_surface = con->surface;
    bool made_here = false;
    if (!surface) {
        int width = old_surface ? surface_width(old_surface) : 640;
        int height = old_surface ? surface_height(old_surface) : 480;
        surface = zuvo_create_placeholder_surface(width, height, "Display output is not active.");
        made_here = true;
    }
    // Passing the current surface again would free it at the end while it is still in use.
    g_assert(old_surface != surface);
    con->scanout.kind = SCANOUT_SURFACE;
    con->surface = surface;
    if (con->gl && con->gl->ops->dpy_gl_ctx_create_texture) {
        con->gl->ops->dpy_gl_ctx_create_texture(con->gl, surface);
    }
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        // A placeholder made here is announced as fully drawn, since no device will report damage
        // for it.
        displaychangelistener_gfx_switch(dcl, surface, made_here);
    }
    // The old texture and surface go last, after the listeners have moved to the new ones and no
    // longer draw from them.
    if (con->gl && con->gl->ops->dpy_gl_ctx_destroy_texture && old_surface) {
        con->gl->ops->dpy_gl_ctx_destroy_texture(con->gl, old_surface);
    }
    zuvo_free_displaysurface(old_surface);
}

void zuvo_console_resize(ZuvoConsole *con, int width, int height)
{
    if (!as_graphic(con)) {
        return;
    }
    // An equal size is not enough while a surface is shown: a buffer shared with others or a
    // placeholder is still replaced, so that the device gets one of its own to draw into. With no
    // scan-out the size reads as -1 and a new surface is made.
    if (zuvo_console_get_width(con, -1) == width && zuvo_console_get_height(con, -1) == height &&
        (con->scanout.kind != SCANOUT_SURFACE ||
         (!is_buffer_shared(con->surface) && !surface_is_placeholder(con->surface)))) {
        return;
    }
    zuvo_console_set_surface(con, zuvo_create_displaysurface(width, height));
}

// Null while something else is scanned out, although the console still holds its last surface.
DisplaySurface *zuvo_console_surface(ZuvoConsole *con)
{
    return con->scanout.kind == SCANOUT_SURFACE ? con->surface : nullptr;
}

void zuvo_console_update(ZuvoConsole *con, int x, int y, int w, int h)
{
    // The rectangle comes from the guest: its far edges may not fit an int.
    int64_t width = zuvo_console_get_width(con, int(MIN(int64_t(x) + w, int64_t(INT_MAX))));
    int64_t height = zuvo_console_get_height(con, int(MIN(int64_t(y) + h, int64_t(INT_MAX))));
    // Clip as an intersection with the surface: a rectangle that starts left
    // of or above it loses the part outside, and one wholly outside is
    // forwarded as nothing.
    int64_t cx = MAX(int64_t(x), int64_t(0));
    int64_t cy = MAX(int64_t(y), int64_t(0));
    // With x = -10 and w = 50 on a width of 640, cx is 0 and cw is 40. With x = 700 and w = 50, cw
    // is 640 - 700 = -60, and nothing is sent. When no size is known, the far edge itself served
    // as the width, so nothing is cut on that side.
    int64_t cw = MIN(int64_t(x) + w, width) - cx;
    int64_t ch = MIN(int64_t(y) + h, height) - cy;
    if (cw <= 0 || ch <= 0) {
        return;
    }
    if (con->gl && con->gl->ops->dpy_gl_ctx_update_texture) {
        con->gl->ops->dpy_gl_ctx_update_texture(con->gl, con->surface, int(cx), int(cy), int(cw),
                                                int(ch));
    }
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_gfx_update) {
            dcl->ops->dpy_gfx_update(dcl, int(cx), int(cy), int(cw), int(ch));
        }
    }
}

// Without a scan-out both sizes fall back to 0, so nothing is sent.
void zuvo_console_update_full(ZuvoConsole *con)
{
    zuvo_console_update(con, 0, 0, zuvo_console_get_width(con, 0), zuvo_console_get_height(con, 0));
}

// True only if each listener concerned accepts the format. Listeners bound to no console have a
// say for every console, and one without a check callback accepts just X8R8G8B8.
bool zuvo_console_check_format(ZuvoConsole *con, pixman_format_code_t format)
{
    DisplayChangeListener *dcl;
    ZLIST_FOREACH(dcl, &get_alloc_displaystate()->listeners, next)
    {
        if (dcl->con && dcl->con != con) {
            continue;
        }
        bool ok = dcl->ops->dpy_gfx_check_format ? dcl->ops->dpy_gfx_check_format(dcl, format)
                                                 : format == ZUVO_PIXMAN_FORMAT_X8R8G8B8;
        if (!ok) {
            return false;
        }
    }
    return true;
}

void zuvo_console_text_set_cursor(ZuvoConsole *con, int x, int y)
{
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_text_cursor) {
            dcl->ops->dpy_text_cursor(dcl, x, y);
        }
    }
}

// The rectangle is in character cells, not pixels, as text_console_update passes it.
void zuvo_console_text_update(ZuvoConsole *con, int x, int y, int w, int h)
{
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_text_update) {
            dcl->ops->dpy_text_update(dcl, x, y, w, h);
        }
    }
}

void zuvo_console_text_resize(ZuvoConsole *con, int w, int h)
{
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_text_resize) {
            dcl->ops->dpy_text_resize(dcl, w, h);
        }
    }
}

void zuvo_console_set_mouse(ZuvoConsole *con, int x, int y, bool on)
{
    ZuvoGraphicConsole *gc = as_graphic(con);
    if (!gc) {
        return;
    }
    // Stored so that a listener registered later starts with the current pointer position.
    gc->cursor_x = x;
    gc->cursor_y = y;
    gc->cursor_on = on;
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_mouse_set) {
            dcl->ops->dpy_mouse_set(dcl, x, y, on);
        }
    }
}

void zuvo_console_set_cursor(ZuvoConsole *con, ZUVOCursor *cursor)
{
    ZuvoGraphicConsole *gc = as_graphic(con);
    if (!gc) {
        return;
    }
    // The new reference first: passing the current cursor again is safe.
    if (cursor) {
        cursor_ref(cursor);
    }
    cursor_unref(gc->cursor);
    gc->cursor = cursor;
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_cursor_define) {
            dcl->ops->dpy_cursor_define(dcl, cursor);
        }
    }
}

// The pointer is borrowed: no reference is taken for the caller, and the next
// zuvo_console_set_cursor may drop the cursor.
ZUVOCursor *zuvo_console_get_cursor(ZuvoConsole *con)
{
    ZuvoGraphicConsole *gc = as_graphic(con);
    return gc ? gc->cursor : nullptr;
}

// For a device whose gfx_update returned false because it finishes later: this call releases the
// coroutines in zuvo_console_co_wait_update.
void zuvo_console_hw_update_done(ZuvoConsole *con)
{
    console_wake_update_waiters(con);
}

// ---- GL and display buffers: only forwarded ----

void zuvo_console_set_display_gl_ctx(ZuvoConsole *con, DisplayGLCtx *gl)
{
    // A second context is a setup error that ends the process. Null is let through and clears the
    // current one.
    if (gl && con->gl) {
        error_report("The console already has an OpenGL context.");
        exit(1);
    }
    con->gl = gl;
}

bool zuvo_console_has_gl(ZuvoConsole *con)
{
    return con->gl != nullptr;
}

ZUVOGLContext zuvo_console_gl_ctx_create(ZuvoConsole *con, ZUVOGLParams *params)
{
    // Callers without a context must find out through zuvo_console_has_gl first.
    g_assert(con->gl);
    return con->gl->ops->dpy_gl_ctx_create(con->gl, params);
}

void zuvo_console_gl_ctx_destroy(ZuvoConsole *con, ZUVOGLContext ctx)
{
    g_assert(con->gl);
    con->gl->ops->dpy_gl_ctx_destroy(con->gl, ctx);
}

int zuvo_console_gl_ctx_make_current(ZuvoConsole *con, ZUVOGLContext ctx)
{
    g_assert(con->gl);
    return con->gl->ops->dpy_gl_ctx_make_current(con->gl, ctx);
}

void zuvo_console_gl_scanout_disable(ZuvoConsole *con)
{
    // A console showing its surface goes on doing so. Otherwise nothing is shown until the next
    // surface or scan-out, and size queries return their fallback. The listeners are told in both
    // cases.
    if (con->scanout.kind != SCANOUT_SURFACE) {
        con->scanout.kind = SCANOUT_NONE;
    }
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_gl_scanout_disable) {
            dcl->ops->dpy_gl_scanout_disable(dcl);
        }
    }
}

void zuvo_console_gl_scanout_texture(ZuvoConsole *con, uint32_t backing_id, bool backing_y_0_top,
                                     uint32_t backing_width, uint32_t backing_height, uint32_t x,
                                     uint32_t y, uint32_t w, uint32_t h, void *d3d_tex2d)
{
    con->scanout.kind = SCANOUT_TEXTURE;
    // Recorded for listeners that register later. The console's size comes from width and height,
    // not from the backing: an 800 by 600 part of a 1024 by 1024 texture makes the console 800 by
    // 600.
    con->scanout.texture = ScanoutTexture{
        .backing_id = backing_id,
        .backing_y_0_top = backing_y_0_top,
        .backing_width = backing_width,
        .backing_height = backing_height,
        .x = x,
        .y = y,
        .width = w,
        .height = h,
        .d3d_tex2d = d3d_tex2d,
    };
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_gl_scanout_texture) {
            dcl->ops->dpy_gl_scanout_texture(dcl, backing_id, backing_y_0_top, backing_width,
                                             backing_height, x, y, w, h, d3d_tex2d);
        }
    }
}

void zuvo_console_gl_scanout_dmabuf(ZuvoConsole *con, ZuvoDmaBuf *dmabuf)
{
    con->scanout.kind = SCANOUT_DMABUF;
    // Just the pointer is kept, and size queries read through it. The owner must call
    // zuvo_console_gl_release_dmabuf before the buffer goes away.
    con->scanout.dmabuf = dmabuf;
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_gl_scanout_dmabuf) {
            dcl->ops->dpy_gl_scanout_dmabuf(dcl, dmabuf);
        }
    }
}

void zuvo_console_gl_cursor_dmabuf(ZuvoConsole *con, ZuvoDmaBuf *dmabuf, bool have_hot,
                                   uint32_t hot_x, uint32_t hot_y)
{
    // Not recorded in the console, so a listener registered later sees no such cursor until the
    // device sends one again.
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_gl_cursor_dmabuf) {
            dcl->ops->dpy_gl_cursor_dmabuf(dcl, dmabuf, have_hot, hot_x, hot_y);
        }
    }
}

void zuvo_console_gl_cursor_position(ZuvoConsole *con, uint32_t pos_x, uint32_t pos_y)
{
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_gl_cursor_position) {
            dcl->ops->dpy_gl_cursor_position(dcl, pos_x, pos_y);
        }
    }
}

void zuvo_console_gl_release_dmabuf(ZuvoConsole *con, ZuvoDmaBuf *dmabuf)
{
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_gl_release_dmabuf) {
            dcl->ops->dpy_gl_release_dmabuf(dcl, dmabuf);
        }
    }
    // If this buffer is the one shown, the scan-out ends with it, so the stored pointer is no
    // longer read.
    if (con->scanout.kind == SCANOUT_DMABUF && con->scanout.dmabuf == dmabuf) {
        zuvo_console_gl_scanout_disable(con);
    }
}

void zuvo_console_gl_update(ZuvoConsole *con, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    g_assert(con->gl);
    // Holds the device back while the listeners draw. A listener that needs longer can take a
    // block of its own, and the device then stays blocked after the release below.
    zuvo_console_hw_gl_block(con, true);
    DisplayChangeListener *dcl;
    FOR_EACH_LISTENER_OF(dcl, con)
    {
        if (dcl->ops->dpy_gl_update) {
            dcl->ops->dpy_gl_update(dcl, x, y, w, h);
        }
    }
    zuvo_console_hw_gl_block(con, false);
}

// Blocks nest, and the device hears only of the first and the last. Going 0, 1, 2, 1, 0, it is
// called at the first step to 1 and at the return to 0. A release without a matching block fails
// the assertion.
void zuvo_console_hw_gl_block(ZuvoConsole *con, bool block)
{
    g_assert(con);
    con->gl_block += block ? 1 : -1;
    g_assert(con->gl_block >= 0);
    if (!con->hw_ops->gl_block || con->gl_block != (block ? 1 : 0)) {
        return;
    }
    con->hw_ops->gl_block(con->hw, block);
    if (block) {
        // The watchdog runs from the moment the device is blocked until it is released, and nested
        // blocks don't extend it.
        timer_mod(con->gl_unblock_timer, now_ms() + GL_UNBLOCK_WATCHDOG_MS);
    } else {
        timer_del(con->gl_unblock_timer);
    }
}

bool zuvo_console_is_gl_blocked(ZuvoConsole *con)
{
    g_assert(con);
    return con->gl_block != 0;
}

// ---- Front-end side ----

void zuvo_console_register_listener(ZuvoConsole *con, DisplayChangeListener *dcl,
                                    const DisplayChangeListenerOps *ops)
{
    // A set ds marks a listener as registered, so registering it twice without unregistering stops
    // here.
    g_assert(!dcl->ds);
    dcl->ops = ops;
    dcl->con = con;
    dcl->ds = get_alloc_displaystate();
    trace_displaychangelistener_register(dcl, ops->dpy_name);
    ZLIST_INSERT_HEAD(&dcl->ds->listeners, dcl, next);
    gui_setup_refresh(dcl->ds);
    // The picture is replayed first, then the cursor shape and the pointer, which are drawn over
    // it. Con may be null: the listener then gets the shared placeholder.
    displaychangelistener_display_console(dcl);
    if (ZuvoGraphicConsole *gc = as_graphic(con)) {
        if (gc->cursor && ops->dpy_cursor_define) {
            ops->dpy_cursor_define(dcl, gc->cursor);
        }
        if (ops->dpy_mouse_set) {
            ops->dpy_mouse_set(dcl, gc->cursor_x, gc->cursor_y, gc->cursor_on);
        }
    } else if (con && ZUVO_IS_TEXT_CONSOLE(con)) {
        // The cast holds because the console record is the first member of the standard-layout
        // text console.
        zuvo_text_console_update_size(reinterpret_cast<ZuvoTextConsole *>(con));
    }
    vt100_update_cursor();
}

void zuvo_console_unregister_listener(DisplayChangeListener *dcl)
{
    const char *name = dcl->ops ? dcl->ops->dpy_name : nullptr;
    trace_displaychangelistener_unregister(dcl, name ? name : "(none)");
    DisplayState *ds = dcl->ds;
    // A listener that was never registered, or is already unregistered, needs nothing more.
    if (!ds) {
        return;
    }
    ZLIST_REMOVE(dcl, next);
    dcl->ds = nullptr;
    dcl->next = {};
    // May free the timer, even from within gui_update, which therefore checks it before setting it
    // again.
    gui_setup_refresh(ds);
}

void zuvo_console_listener_set_refresh(DisplayChangeListener *dcl, uint64_t interval)
{
    DisplayState *ds = dcl->ds;
    dcl->update_interval = interval;
    // Only a shorter interval moves the timer; a longer one takes effect at the next tick. With
    // the last tick at 1000 and an interval of 3000, asking for 30 moves the next tick from 4000
    // to 1030, and if that has passed it comes at once.
    if (ds && !ds->refreshing && ds->gui_timer && ds->update_interval > interval) {
        timer_mod(ds->gui_timer, int64_t(ds->last_update + interval));
    }
}

// A device without gfx_update counts as done, so waiters aren't left hanging. If it returns false,
// they wait on for zuvo_console_hw_update_done.
void zuvo_console_hw_update(ZuvoConsole *con)
{
    if (!con) {
        return;
    }
    bool done = true;
    if (con->hw_ops->gfx_update) {
        done = con->hw_ops->gfx_update(con->hw);
    }
    if (done) {
        console_wake_update_waiters(con);
    }
}

void zuvo_console_hw_invalidate(ZuvoConsole *con)
{
    if (con && con->hw_ops->invalidate) {
        con->hw_ops->invalidate(con->hw);
    }
}

void zuvo_console_hw_text_update(ZuvoConsole *con, uint32_t *chardata)
{
    // The buffer is the caller's and must have room for ZUVO_TEXT_CELLS_MAX cells, the most that a
    // text console writes.
    if (con && con->hw_ops->text_update) {
        con->hw_ops->text_update(con->hw, chardata);
    }
}

bool zuvo_console_ui_info_supported(ZuvoConsole *con)
{
    return con && con->hw_ops->ui_info;
}

const ZuvoUIInfo *zuvo_console_get_ui_info(ZuvoConsole *con)
{
    g_assert(zuvo_console_ui_info_supported(con));
    return &con->ui_info;
}

// Returns -1 if the device takes no hints, otherwise 0, also when nothing has changed and so
// nothing is sent.
int zuvo_console_set_ui_info(ZuvoConsole *con, ZuvoUIInfo *info, bool delay)
{
    if (!zuvo_console_ui_info_supported(con)) {
        return -1;
    }
    if (memcmp(&con->ui_info, info, sizeof(con->ui_info)) == 0) {
        return 0;
    }
    con->ui_info = *info;
    // Each change sets the timer anew, so while a window is being dragged only the last size
    // reaches the device, one second after the changes stop. Without delay it still goes through
    // the timer, not from within this call.
    timer_mod(con->ui_timer, now_ms() + (delay ? UI_INFO_DELAY_MS : 0));
    return 0;
}

int zuvo_console_get_window_id(ZuvoConsole *con)
{
    return con->window_id;
}

void zuvo_console_set_window_id(ZuvoConsole *con, int window_id)
{
    con->window_id = window_id;
}

void coroutine_fn zuvo_console_co_wait_update(ZuvoConsole *con)
{
    if (zuvo_co_queue_empty(&con->dump_queue)) {
        // Every waiter shares the one update scheduled by the first.
        aio_bh_schedule_oneshot_full(zuvo_get_aio_context(), console_hw_update_bh, con,
                                     "console_hw_update_bh");
    }
    // The scheduled update runs from the event loop, after this coroutine has joined the queue, so
    // its wake-up can't be missed.
    zuvo_co_queue_wait_impl(&con->dump_queue, nullptr, CoQueueWaitFlags(0));
}

void zuvo_console_add_notifier(Notifier *notifier)
{
    notifier_list_add(&get_alloc_displaystate()->console_notifiers, notifier);
}

void zuvo_console_remove_notifier(Notifier *notifier)
{
    notifier_remove(notifier);
}

void zuvo_console_notify(ZuvoConsoleEventType type, ZuvoConsole *con)
{
    ZuvoConsoleEvent event = {.type = type, .con = con};
    notifier_list_notify(&get_alloc_displaystate()->console_notifiers, &event);
}

// ---- Queries ----

ZuvoConsole *zuvo_console_lookup_default(void)
{
    ZuvoConsole *con;
    ZTAILQ_FOREACH(con, &consoles, next)
    {
        if (ZUVO_IS_GRAPHIC_CONSOLE(con)) {
            return con;
        }
    }
    // With no graphic console the first text console is taken; the result is null when there are
    // no consoles.
    return ZTAILQ_FIRST(&consoles);
}

// Compares the stored index instead of counting along the list, because removed consoles leave
// gaps.
ZuvoConsole *zuvo_console_lookup_by_index(unsigned int index)
{
    ZuvoConsole *con;
    ZTAILQ_FOREACH(con, &consoles, next)
    {
        if (con->index == int(index)) {
            return con;
        }
    }
    return nullptr;
}

ZuvoConsole *zuvo_console_lookup_by_device(DeviceState *dev, uint32_t head)
{
    ZuvoConsole *con;
    ZTAILQ_FOREACH(con, &consoles, next)
    {
        ZuvoGraphicConsole *gc = as_graphic(con);
        if (gc && gc->device == OBJECT(dev) && gc->head == head) {
            return con;
        }
    }
    return nullptr;
}

// The two failures stay apart: no device by that name, or a device that has no console for this
// head.
ZuvoConsole *zuvo_console_lookup_by_device_name(const char *device_id, uint32_t head, Error **errp)
{
    DeviceState *dev = zdev_find_recursive(sysbus_get_default(), device_id);
    if (!dev) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", device_id);
        return nullptr;
    }
    ZuvoConsole *con = zuvo_console_lookup_by_device(dev, head);
    if (!con) {
        error_setg(errp, "Device %s (head %d) is not bound to a ZuvoConsole", device_id, int(head));
    }
    return con;
}

bool zuvo_console_is_graphic(ZuvoConsole *con)
{
    return as_graphic(con) != nullptr;
}

// False for null and for text consoles that follow the surface a front end gives them.
bool zuvo_console_is_fixedsize(ZuvoConsole *con)
{
    return con && (ZUVO_IS_GRAPHIC_CONSOLE(con) || ZUVO_IS_FIXED_TEXT_CONSOLE(con));
}

// The string is newly allocated in either case, and the caller frees it.
char *zuvo_console_get_label(ZuvoConsole *con)
{
    ZuvoConsoleClass *cc = ZUVO_CONSOLE_GET_CLASS(con);
    char *label = cc->get_label ? cc->get_label(con) : nullptr;
    return label ? label : g_strdup_printf("vc%d", con->index);
}

int zuvo_console_get_index(ZuvoConsole *con)
{
    return con ? con->index : -1;
}

// Gives -1 for no console and 0 for a text console, which has no heads.
int zuvo_console_get_head(ZuvoConsole *con)
{
    if (!con) {
        return -1;
    }
    ZuvoGraphicConsole *gc = as_graphic(con);
    return gc ? int(gc->head) : 0;
}

// The size of what is shown now, which may differ from the surface the console still holds. The
// fallback serves both a null console and one with no scan-out.
int zuvo_console_get_width(ZuvoConsole *con, int fallback)
{
    if (!con) {
        return fallback;
    }
    switch (con->scanout.kind) {
    case SCANOUT_SURFACE:
        return surface_width(con->surface);
    case SCANOUT_TEXTURE:
        return int(con->scanout.texture.width);
    case SCANOUT_DMABUF:
        return int(zuvo_dmabuf_get_width(con->scanout.dmabuf));
    default:
        return fallback;
    }
}

int zuvo_console_get_height(ZuvoConsole *con, int fallback)
{
    if (!con) {
        return fallback;
    }
    switch (con->scanout.kind) {
    case SCANOUT_SURFACE:
        return surface_height(con->surface);
    case SCANOUT_TEXTURE:
        return int(con->scanout.texture.height);
    case SCANOUT_DMABUF:
        return int(zuvo_dmabuf_get_height(con->scanout.dmabuf));
    default:
        return fallback;
    }
}

// Forgets the consoles without dropping the reference from object_new. One that is finalized later
// finds itself off the list and skips the removal there.
void zuvo_console_reset_for_test(void)
{
    Object *backend =
        display_state && display_state->initialized ? object_get_container("backend") : nullptr;
    ZuvoConsole *c;
    while ((c = ZTAILQ_FIRST(&consoles))) {
        ZTAILQ_REMOVE(&consoles, c, next);
        g_autofree char *name = g_strdup_printf("console[%d]", c->index);
        // The name alone proves nothing, as renumbering may have left it with another console, so
        // the child is deleted only if it is this one. Deleting it may free the console, which is
        // not touched afterwards.
        if (backend && object_resolve_path_component(backend, name) == OBJECT(c)) {
            object_property_del(backend, name);
        }
    }
    if (display_state) {
        display_state->initialized = false;
    }
    vt100_reset_cursor_phase();
}

// Publishes the consoles made so far; the flag then makes later ones publish themselves in
// zuvo_console_init. A second call without a reset would add the same names again.
DisplayState *init_displaystate(void)
{
    DisplayState *ds = get_alloc_displaystate();
    ZuvoConsole *con;
    ZTAILQ_FOREACH(con, &consoles, next)
    {
        console_add_to_backend(con);
    }
    ds->initialized = true;
    return ds;
}
