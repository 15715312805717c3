// Display surfaces: pixman images over a device's memory or over shareable
// memory of their own, and the placeholders that show a message instead of
// guest output.
#include "util/osdep.h"

#include "ui/surface.h"
#include "util/error.h"
#include "trace/trace-ui.h"

namespace
{
// Backs null-data surfaces and placeholders. A failed allocation is reported through error_abort,
// which ends the process, so callers use the result without a null check.
DisplaySurface *surface_over_own_memory(int width, int height, pixman_format_code_t format,
                                        int linesize)
{
    DisplaySurface *surface = g_new0(DisplaySurface, 1);
    HANDLE handle = nullptr;
    bool ok = zuvo_pixman_image_new_shareable(&surface->image, &handle, "displaysurface", format,
                                              width, height, linesize, &error_abort);
    g_assert(ok);
    surface->share_handle = handle;
    // This assigns the flags outright, so any further flag has to be added afterwards with an OR,
    // as the placeholder code does.
    surface->flags = ZUVO_ALLOCATED_FLAG;
    return surface;
}

// pixman takes only row strides that are whole 32-bit words.
bool pixman_takes_stride(int linesize)
{
    // For example, 1366 pixels at 3 bytes each make a 4098-byte row; 4098 % 4 is 2, so that stride
    // is refused.
    return linesize % 4 == 0;
}
} // namespace

// With non-null data the pixels are neither copied nor owned: pixman keeps the pointer, so that
// memory must outlive the surface's image.
DisplaySurface *zuvo_create_displaysurface_from(int width, int height, pixman_format_code_t format,
                                                int linesize, uint8_t *data)
{
    if (!data) {
        DisplaySurface *surface = surface_over_own_memory(width, height, format, linesize);
        trace_displaysurface_create_from(surface, width, height, format);
        return surface;
    }
    pixman_image_t *image = nullptr;
    if (pixman_takes_stride(linesize)) {
        image = pixman_image_create_bits(format, width, height, reinterpret_cast<uint32_t *>(data),
                                         linesize);
    }
    if (!image) {
        // A mode the image library cannot show: the surface still needs an
        // image, so it says so instead; converting is the device's business.
        trace_displaysurface_create_from_refused(width, height, format, linesize);
        // The result has its own x8r8g8b8 memory and doesn't follow data, so callers can't assume
        // the format or stride they asked for.
        return zuvo_create_placeholder_surface(width, height, "Display mode not supported");
    }
    DisplaySurface *surface = g_new0(DisplaySurface, 1);
    surface->image = image;
    trace_displaysurface_create_from(surface, width, height, format);
    return surface;
}

DisplaySurface *zuvo_create_displaysurface(int width, int height)
{
    trace_displaysurface_create(width, height);
    // Four bytes per x8r8g8b8 pixel, so a width of 640 gives rows of 2560 bytes; the null data
    // selects freshly allocated memory.
    return zuvo_create_displaysurface_from(width, height, PIXMAN_x8r8g8b8, width * 4, nullptr);
}

DisplaySurface *zuvo_create_displaysurface_pixman(pixman_image_t *image)
{
    DisplaySurface *surface = g_new0(DisplaySurface, 1);
    trace_displaysurface_create_pixman(surface);
    // The surface takes its own reference, which zuvo_free_displaysurface drops; the caller still
    // holds the one it came with.
    surface->image = pixman_image_ref(image);
    return surface;
}

DisplaySurface *zuvo_create_placeholder_surface(int w, int h, const char *msg)
{
    pixman_color_t bg = {.red = 0, .green = 0, .blue = 0, .alpha = 0xffff};
    pixman_color_t fg = {.red = 0xaa00, .green = 0xaa00, .blue = 0xaa00, .alpha = 0xffff};
    DisplaySurface *surface = surface_over_own_memory(w, h, PIXMAN_x8r8g8b8, 0);
    int len = int(strlen(msg));
    // Positions count 8x16 character cells. At 640x480, a 26-character message starts at column
    // (80 - 26) / 2 = 27 on row (30 - 1) / 2 = 14.
    int x = (w / 8 - len) / 2;
    int y = (h / 16 - 1) / 2;
    for (int i = 0; i < len; i++) {
        pixman_image_t *glyph =
            zuvo_pixman_glyph_from_vgafont(16, vgafont16, static_cast<unsigned char>(msg[i]));
        zuvo_pixman_glyph_render(glyph, surface->image, &fg, &bg, x + i, y, 8, 16);
        zuvo_pixman_image_unref(glyph);
    }
    surface->flags |= ZUVO_PLACEHOLDER_FLAG;
    return surface;
}

void zuvo_displaysurface_set_share_handle(DisplaySurface *surface, HANDLE handle, uint32_t offset)
{
    // A handle can be set only once, so this is for surfaces that did not get one with their own
    // memory.
    g_assert(!surface->share_handle);
    surface->share_handle = handle;
    surface->share_handle_offset = offset;
}

void zuvo_free_displaysurface(DisplaySurface *surface)
{
    if (!surface) {
        return;
    }
    trace_displaysurface_free(surface);
    // Dropping a reference rather than destroying the image lets other holders keep using it.
    zuvo_pixman_image_unref(surface->image);
    g_free(surface);
}
