// Test doubles of the display consoles.
#include "fake-display.h"

#include "hw/core/zdev-properties.h"
#include "util/error.h"
#include "util/module.h"

// ---- Fake graphic device ----

namespace
{
// Two doubles sit at opposite ends of a console: FakeGraphic plays the hardware and
// RecordingListener the display. The console calls back with an opaque or listener pointer, which
// a small cast turns back into the double, and the handler counts, stores or logs the call for a
// test to check. TestGraphicDev puts several fakes behind one device; its heads value must be set
// before realize, which allocates the fakes and attaches a console to each. Each double holds its
// own operations table, so changing a slot affects that object alone.
FakeGraphic *fake(void *opaque)
{
    return static_cast<FakeGraphic *>(opaque);
}

int fake_get_flags(void *opaque)
{
    return fake(opaque)->flags;
}

void fake_invalidate(void *opaque)
{
    fake(opaque)->invalidates++;
}

// Counts the call first, so a late update is counted too. Returning false tells the console that
// the update is still pending; nothing here finishes it later.
bool fake_gfx_update(void *opaque)
{
    FakeGraphic *fg = fake(opaque);
    fg->gfx_updates++;
    return !fg->complete_late;
}

void fake_text_update(void *opaque, uint32_t *)
{
    fake(opaque)->text_updates++;
}

// Copies the info, so the caller's struct need not outlive the call. The two vectors grow
// together: ui_heads[i] is the head that ui_infos[i] was sent for.
void fake_ui_info(void *opaque, uint32_t head, const ZuvoUIInfo *info)
{
    fake(opaque)->ui_infos.push_back(*info);
    fake(opaque)->ui_heads.push_back(head);
}

void fake_gl_block(void *opaque, bool block)
{
    fake(opaque)->gl_blocks.push_back(block);
}
} // namespace

FakeGraphic::FakeGraphic()
{
    ops = GraphicHwOps{
        .get_flags = fake_get_flags,
        .invalidate = fake_invalidate,
        .gfx_update = fake_gfx_update,
        .text_update = fake_text_update,
        .ui_info = fake_ui_info,
        .gl_block = fake_gl_block,
    };
}

// The console is given pointers to the fake and to its ops, so the fake must stay at one address
// while the console uses it.
void fake_graphic_attach(FakeGraphic *fg, DeviceState *dev, uint32_t head)
{
    fg->con = zuvo_graphic_console_create(dev, head, &fg->ops, fg);
}

// Each channel wraps at 256. At (40, 60) red is 280 & 0xff = 0x18, green 300 & 0xff = 0x2c and
// blue 100 = 0x64, giving 0x00182c64.
uint32_t fake_pattern_pixel(int x, int y)
{
    return uint32_t((x * 7) & 0xff) << 16 | uint32_t((y * 5) & 0xff) << 8 |
           uint32_t((x + y) & 0xff);
}

DisplaySurface *fake_graphic_show_pattern(FakeGraphic *fg, int w, int h,
                                          pixman_format_code_t format, int stride,
                                          bool caller_memory)
{
    DisplaySurface *surface;
    if (caller_memory) {
        fg->memory.assign(size_t(stride) * h, 0);
        surface = zuvo_create_displaysurface_from(w, h, format, stride, fg->memory.data());
    } else {
        surface = zuvo_create_displaysurface_from(w, h, format, stride, nullptr);
    }
    // Given no bits and a stride of 0, pixman allocates the image itself, with rows of w 32-bit
    // pixels and no padding; that is why y * w + x finds a pixel below.
    pixman_image_t *src = pixman_image_create_bits(PIXMAN_x8r8g8b8, w, h, nullptr, 0);
    auto *px = reinterpret_cast<uint32_t *>(pixman_image_get_data(src));
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            px[y * w + x] = fake_pattern_pixel(x, y);
        }
    }
    // The composite converts the pattern to the surface's format and stride, so the loop above
    // needs only one layout. A placeholder is not drawn over.
    if (!surface_is_placeholder(surface)) {
        pixman_image_composite(PIXMAN_OP_SRC, src, nullptr, surface->image, 0, 0, 0, 0, 0, 0,
                               uint16_t(w), uint16_t(h));
    }
    pixman_image_unref(src);
    // Set only after drawing, so that the console receives the finished pattern. A fake without a
    // console just returns the surface.
    if (fg->con) {
        zuvo_console_set_surface(fg->con, surface);
    }
    return surface;
}

namespace
{
const Property test_graphic_dev_props[] = {
    DEFINE_PROP_UINT32("heads", TestGraphicDev, heads, 1),
};

void test_graphic_dev_realize(DeviceState *dev, Error **)
{
    TestGraphicDev *td = TEST_GRAPHIC_DEV(dev);
    td->fakes = new FakeGraphic[td->heads];
    for (uint32_t i = 0; i < td->heads; i++) {
        fake_graphic_attach(&td->fakes[i], dev, i);
    }
}

void test_graphic_dev_class_init(ObjectClass *oc, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = test_graphic_dev_realize;
    device_class_set_props_n(dc, test_graphic_dev_props, G_N_ELEMENTS(test_graphic_dev_props));
}

const TypeInfo test_graphic_dev_info = {
    .name = TYPE_TEST_GRAPHIC_DEV,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(TestGraphicDev),
    .class_init = test_graphic_dev_class_init,
};

void register_test_display_types(void)
{
    type_register_static(&test_graphic_dev_info);
}
} // namespace

type_init(register_test_display_types);

TestGraphicDev *test_graphic_dev_create(const char *id, uint32_t heads)
{
    DeviceState *dev = zdev_new(TYPE_TEST_GRAPHIC_DEV);
    if (id) {
        dev->id = g_strdup(id);
    }
    object_property_set_uint(OBJECT(dev), "heads", heads, &error_abort);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort);
    return TEST_GRAPHIC_DEV(dev);
}

// ---- Recording listener ----

namespace
{
RecordingListener *rec(DisplayChangeListener *dcl)
{
    return static_cast<RecordingListener *>(dcl);
}

// The printf attribute needs this separate declaration, as GCC does not accept it in this position
// on a definition. It lets the compiler check each format against its arguments.
void note(DisplayChangeListener *dcl, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void note(DisplayChangeListener *dcl, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *s = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    rec(dcl)->log.push_back(s);
}

void rec_refresh(DisplayChangeListener *dcl)
{
    RecordingListener *rl = rec(dcl);
    rl->refreshes++;
    note(dcl, "refresh");
    // The hook is cleared before it runs, so it fires once and may itself set on_refresh again for
    // a later refresh.
    if (auto cb = rl->on_refresh) {
        rl->on_refresh = nullptr;
        cb(rl);
    }
}

void rec_gfx_update(DisplayChangeListener *dcl, int x, int y, int w, int h)
{
    rec(dcl)->updates++;
    note(dcl, "update %d,%d,%d,%d", x, y, w, h);
}

// Stores the bare pointer without owning the surface. s must not be null, since its size is read
// for the log entry.
void rec_gfx_switch(DisplayChangeListener *dcl, DisplaySurface *s)
{
    rec(dcl)->surface = s;
    note(dcl, "switch %dx%d%s", surface_width(s), surface_height(s),
         surface_is_placeholder(s) ? " placeholder" : "");
}

// Answers from accept_format and leaves no log entry, so format checks do not show up in take().
bool rec_check_format(DisplayChangeListener *dcl, pixman_format_code_t)
{
    return rec(dcl)->accept_format;
}

void rec_text_cursor(DisplayChangeListener *dcl, int x, int y)
{
    note(dcl, "text_cursor %d,%d", x, y);
}

void rec_text_resize(DisplayChangeListener *dcl, int w, int h)
{
    note(dcl, "text_resize %dx%d", w, h);
}

void rec_text_update(DisplayChangeListener *dcl, int x, int y, int w, int h)
{
    note(dcl, "text_update %d,%d,%d,%d", x, y, w, h);
}

void rec_mouse_set(DisplayChangeListener *dcl, int x, int y, bool on)
{
    note(dcl, "mouse %d,%d,%d", x, y, int(on));
}

// A null cursor is accepted and logged as "cursor 0x0".
void rec_cursor_define(DisplayChangeListener *dcl, ZUVOCursor *c)
{
    rec(dcl)->cursor = c;
    note(dcl, "cursor %dx%d", c ? c->width : 0, c ? c->height : 0);
}

void rec_scanout_disable(DisplayChangeListener *dcl)
{
    note(dcl, "scanout_disable");
}

void rec_scanout_texture(DisplayChangeListener *dcl, uint32_t id, bool y0, uint32_t bw, uint32_t bh,
                         uint32_t x, uint32_t y, uint32_t w, uint32_t h, void *tex)
{
    note(dcl, "texture %u,%d,%u,%u,%u,%u,%u,%u,%p", id, int(y0), bw, bh, x, y, w, h, tex);
}

void rec_scanout_dmabuf(DisplayChangeListener *dcl, ZuvoDmaBuf *d)
{
    note(dcl, "dmabuf %ux%u", zuvo_dmabuf_get_width(d), zuvo_dmabuf_get_height(d));
}

void rec_cursor_dmabuf(DisplayChangeListener *dcl, ZuvoDmaBuf *, bool have_hot, uint32_t hx,
                       uint32_t hy)
{
    note(dcl, "cursor_dmabuf %d,%u,%u", int(have_hot), hx, hy);
}

void rec_cursor_position(DisplayChangeListener *dcl, uint32_t x, uint32_t y)
{
    note(dcl, "cursor_position %u,%u", x, y);
}

void rec_release_dmabuf(DisplayChangeListener *dcl, ZuvoDmaBuf *)
{
    note(dcl, "release_dmabuf");
}

void rec_gl_update(DisplayChangeListener *dcl, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    note(dcl, "gl_update %u,%u,%u,%u", x, y, w, h);
}
} // namespace

RecordingListener::RecordingListener(const char *name)
{
    // dpy_has_dmabuf is set to null, so a test that needs it has to fill it in before reg().
    rops = DisplayChangeListenerOps{
        .dpy_name = name,
        .dpy_refresh = rec_refresh,
        .dpy_gfx_update = rec_gfx_update,
        .dpy_gfx_switch = rec_gfx_switch,
        .dpy_gfx_check_format = rec_check_format,
        .dpy_text_cursor = rec_text_cursor,
        .dpy_text_resize = rec_text_resize,
        .dpy_text_update = rec_text_update,
        .dpy_mouse_set = rec_mouse_set,
        .dpy_cursor_define = rec_cursor_define,
        .dpy_gl_scanout_disable = rec_scanout_disable,
        .dpy_gl_scanout_texture = rec_scanout_texture,
        .dpy_has_dmabuf = nullptr,
        .dpy_gl_scanout_dmabuf = rec_scanout_dmabuf,
        .dpy_gl_cursor_dmabuf = rec_cursor_dmabuf,
        .dpy_gl_cursor_position = rec_cursor_position,
        .dpy_gl_release_dmabuf = rec_release_dmabuf,
        .dpy_gl_update = rec_gl_update,
    };
}

std::string RecordingListener::take()
{
    std::string s;
    // The entries "refresh" and "update 0,0,8,8" become "refresh; update 0,0,8,8"; an empty log
    // gives an empty string.
    for (const std::string &e : log) {
        s += s.empty() ? e : "; " + e;
    }
    log.clear();
    return s;
}
