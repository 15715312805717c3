// The window's 2D renderer: a streaming texture per console in the
// surface's own pixel format, updated rectangle by rectangle, presented
// (with the overlay on console 0) only when the picture changed or the
// overlay owes frames.
#include "util/osdep.h"

#include "ui/sdl2.h"
#include "ui/sdl2-seams.h"
#include "util/error-report.h"

namespace
{
// Shows each console's surface through an SDL texture of matching pixel layout. A switch stores
// the new surface, drops the old texture, sets up window and renderer and creates a texture of the
// surface's size; updates then copy changed rectangles into it and mark the console dirty. The
// periodic refresh presents when that mark is set, when frames are still owed or while console 0
// has an active overlay. A null texture is a normal state, in which updates and presents return
// without doing anything.
struct FormatRow {
    pixman_format_code_t surface;
    uint32_t texture;
};

// Both names in a row list the channels from the highest bit down, so pixels can be uploaded
// without conversion. Surface formats that are absent, such as the 24-bit ones, count as not
// displayable.
constexpr FormatRow formats[] = {
    {PIXMAN_a8r8g8b8, SDL_PIXELFORMAT_ARGB8888}, {PIXMAN_x8r8g8b8, SDL_PIXELFORMAT_ARGB8888},
    {PIXMAN_a8b8g8r8, SDL_PIXELFORMAT_ABGR8888}, {PIXMAN_x8b8g8r8, SDL_PIXELFORMAT_ABGR8888},
    {PIXMAN_r8g8b8a8, SDL_PIXELFORMAT_RGBA8888}, {PIXMAN_r8g8b8x8, SDL_PIXELFORMAT_RGBA8888},
    {PIXMAN_b8g8r8a8, SDL_PIXELFORMAT_BGRA8888}, {PIXMAN_b8g8r8x8, SDL_PIXELFORMAT_BGRX8888},
    {PIXMAN_r5g6b5, SDL_PIXELFORMAT_RGB565},     {PIXMAN_x1r5g5b5, SDL_PIXELFORMAT_ARGB1555},
};

// Valid only for a listener embedded in an sdl2_console, since the console's address is computed
// back from the member's.
sdl2_console *scon_of(DisplayChangeListener *dcl)
{
    return container_of(dcl, sdl2_console, dcl);
}
} // namespace

uint32_t sdl2_2d_texture_format(pixman_format_code_t format)
{
    for (const FormatRow &r : formats) {
        if (r.surface == format) {
            return r.texture;
        }
    }
    return SDL_PIXELFORMAT_UNKNOWN;
}

// Accepts exactly the formats that sdl2_2d_switch can create a texture for.
bool sdl2_2d_check_format(DisplayChangeListener *, pixman_format_code_t format)
{
    return sdl2_2d_texture_format(format) != SDL_PIXELFORMAT_UNKNOWN;
}

// Uploads one rectangle and leaves the presenting to a later call, so several updates can share
// one frame. The rectangle is not clipped here and must lie inside the surface.
void sdl2_2d_update(DisplayChangeListener *dcl, int x, int y, int w, int h)
{
    sdl2_console *scon = scon_of(dcl);
    DisplaySurface *surf = scon->surface;
    if (!scon->texture || !surf) {
        return;
    }
    SDL_Rect rect = {x, y, w, h};
    const uint8_t *data = static_cast<const uint8_t *>(surface_data(surf));
    // Finds the first pixel of the rectangle: with a stride of 2560 and 4 bytes per pixel, x 10
    // and y 2 give 5120 + 40 = 5160. Widening to size_t first keeps the product from overflowing
    // an int.
    data += size_t(y) * surface_stride(surf) + size_t(x) * surface_bytes_per_pixel(surf);
    // The pitch is the stride of the whole surface, so SDL steps over the pixels beside the
    // rectangle.
    SDL_UpdateTexture(scon->texture, &rect, data, surface_stride(surf));
    scon->present_dirty = true;
}

void sdl2_2d_present(sdl2_console *scon)
{
    if (!scon->real_renderer || !scon->texture || !scon->surface) {
        return;
    }
    // Only the bars around a letterboxed picture need clearing: a picture
    // the size of the window covers all of it.
    int out_w = 0, out_h = 0;
    // If the query fails both sizes stay 0, which differs from the surface, and the target is
    // cleared.
    SDL_GetRendererOutputSize(scon->real_renderer, &out_w, &out_h);
    if (out_w != surface_width(scon->surface) || out_h != surface_height(scon->surface)) {
        SDL_RenderClear(scon->real_renderer);
    }
    // With no rectangles given the whole texture fills the viewport, which the logical size set in
    // sdl2_2d_switch keeps in the picture's shape.
    SDL_RenderCopy(scon->real_renderer, scon->texture, nullptr, nullptr);
    // The overlay is drawn after the picture, otherwise the copy would cover it. It gets the
    // surface size because that is the renderer's logical size.
    if (scon->idx == 0 && ombrix_ui_needs_render(scon->real_renderer)) {
        ombrix_ui_render(scon->real_renderer, surface_width(scon->surface),
                         surface_height(scon->surface));
    }
    scon->present_dirty = false;
    SDL_RenderPresent(scon->real_renderer);
}

// Uploads the whole surface and presents at once, without waiting for the next refresh.
void sdl2_2d_redraw(sdl2_console *scon)
{
    if (!scon->surface) {
        return;
    }
    sdl2_2d_update(&scon->dcl, 0, 0, surface_width(scon->surface), surface_height(scon->surface));
    sdl2_2d_present(scon);
}

void sdl2_2d_refresh(DisplayChangeListener *dcl)
{
    sdl2_console *scon = scon_of(dcl);
    // The hardware update and the event poll come before the tests below, so a change either of
    // them makes to the dirty mark or the overlay is seen in this same refresh.
    zuvo_console_hw_update(dcl->con);
    sdl2_poll_events(scon);
    // An active overlay is presented on every refresh, even when the picture is unchanged.
    if (scon->idx == 0 && ombrix_ui_has_active_overlay()) {
        if (scon->ui_present_frames > 0) {
            scon->ui_present_frames--;
        }
        sdl2_2d_present(scon);
        // The overlay went away during this present and may still be on the screen. Two frames are
        // owed, so the next two refreshes present the bare picture, counting 2, 1, 0, before
        // idling again.
        if (!ombrix_ui_has_active_overlay() && scon->ui_present_frames <= 1) {
            scon->ui_present_frames = 2;
        }
        return;
    }
    if (scon->present_dirty || scon->ui_present_frames > 0) {
        if (scon->ui_present_frames > 0) {
            scon->ui_present_frames--;
        }
        sdl2_2d_present(scon);
    }
}

// Order matters here: the texture goes before its renderer can, the window comes before the
// texture that needs its renderer, and the redraw comes last.
void sdl2_2d_switch(DisplayChangeListener *dcl, DisplaySurface *new_surface)
{
    sdl2_console *scon = scon_of(dcl);
    int idx = scon->idx;
    int w = surface_width(new_surface);
    int h = surface_height(new_surface);
    pixman_format_code_t format = surface_format(new_surface);
    bool placeholder = surface_is_placeholder(new_surface);
    sdl2_full_capture_line("OMBRIX-DIAG SDL_2D_SWITCH begin console=%d size=%dx%d format=%08x "
                           "placeholder=%d window=%p renderer=%p texture=%p",
                           idx, w, h, unsigned(format), new_surface->flags & ZUVO_PLACEHOLDER_FLAG,
                           scon->real_window, scon->real_renderer, scon->texture);

    // Stored before the window calls, which are given nothing but the console.
    scon->surface = new_surface;
    if (scon->texture) {
        sdl2_full_capture_line("OMBRIX-DIAG SDL_TEXTURE_DESTROY begin console=%d texture=%p", idx,
                               scon->texture);
        SDL_DestroyTexture(scon->texture);
        // Cleared so that no update or present touches the destroyed texture if the steps below
        // create no new one.
        scon->texture = nullptr;
        sdl2_full_capture_line("OMBRIX-DIAG SDL_TEXTURE_DESTROY end console=%d", idx);
    }

    // A secondary console with nothing to show loses its window, while console 0 keeps one and
    // shows the placeholder in it.
    if (placeholder && idx != 0) {
        sdl2_full_capture_line("OMBRIX-DIAG SDL_PLACEHOLDER_WINDOW_DESTROY begin console=%d", idx);
        sdl2_window_destroy(scon);
        sdl2_full_capture_line("OMBRIX-DIAG SDL_PLACEHOLDER_WINDOW_DESTROY end console=%d", idx);
        sdl2_full_capture_line("OMBRIX-DIAG SDL_2D_SWITCH end console=%d size=%dx%d", idx, w, h);
        return;
    }

    if (scon->real_window) {
        sdl2_full_capture_line("OMBRIX-DIAG SDL_WINDOW_RESIZE_CALL begin console=%d", idx);
        sdl2_window_resize(scon);
        sdl2_full_capture_line("OMBRIX-DIAG SDL_WINDOW_RESIZE_CALL end console=%d", idx);
    } else {
        sdl2_full_capture_line("OMBRIX-DIAG SDL_WINDOW_CREATE begin console=%d", idx);
        sdl2_window_create(scon);
        sdl2_full_capture_line("OMBRIX-DIAG SDL_WINDOW_CREATE end console=%d window=%p renderer=%p",
                               idx, scon->real_window, scon->real_renderer);
    }

    SDL_Renderer *r = scon->real_renderer;
    if (r) {
        sdl2_full_capture_line("OMBRIX-DIAG SDL_LOGICAL_SIZE_RESET begin console=%d", idx);
        // The logical size and viewport of the previous mode are undone before the new size is
        // applied. Results are only logged, and a failure does not stop the switch.
        int res = SDL_RenderSetLogicalSize(r, 0, 0);
        sdl2_full_capture_line("OMBRIX-DIAG SDL_LOGICAL_SIZE_RESET end console=%d result=%d", idx,
                               res);
        sdl2_full_capture_line("OMBRIX-DIAG SDL_VIEWPORT_RESET begin console=%d", idx);
        res = SDL_RenderSetViewport(r, nullptr);
        sdl2_full_capture_line("OMBRIX-DIAG SDL_VIEWPORT_RESET end console=%d result=%d", idx, res);
        sdl2_full_capture_line("OMBRIX-DIAG SDL_LOGICAL_SIZE_APPLY begin console=%d size=%dx%d",
                               idx, w, h);
        // SDL's letterbox is the viewport the logical size sets: resetting
        // the viewport now would stretch the picture over a window of
        // another shape, and pointer positions would no longer match it.
        res = SDL_RenderSetLogicalSize(r, w, h);
        sdl2_full_capture_line("OMBRIX-DIAG SDL_LOGICAL_SIZE_APPLY end console=%d result=%d", idx,
                               res);

        uint32_t tex_format = sdl2_2d_texture_format(format);
        sdl2_full_capture_line("OMBRIX-DIAG SDL_TEXTURE_CREATE begin console=%d size=%dx%d "
                               "format=%08x",
                               idx, w, h, tex_format);
        const char *error = "none";
        if (tex_format == SDL_PIXELFORMAT_UNKNOWN) {
            // The adapter's modes come from the guest: a format the window
            // cannot show leaves the console dark until the next switch.
            warn_report("console %d: the window cannot show surface format %08x", idx,
                        unsigned(format));
            error = "unsupported surface format";
        } else {
            // The texture has the surface's exact size, so rectangles in surface coordinates can
            // be uploaded unchanged.
            scon->texture = SDL_CreateTexture(r, tex_format, SDL_TEXTUREACCESS_STREAMING, w, h);
            if (!scon->texture) {
                // The failure goes to the capture log only. The texture stays null and the redraw
                // below does nothing.
                error = SDL_GetError();
            }
        }
        sdl2_full_capture_line("OMBRIX-DIAG SDL_TEXTURE_CREATE end console=%d texture=%p error=%s",
                               idx, scon->texture, error);
    }

    sdl2_full_capture_line("OMBRIX-DIAG SDL_REDRAW begin console=%d", idx);
    // A new texture has no defined content, so the whole surface is uploaded before its first
    // present.
    sdl2_2d_redraw(scon);
    sdl2_full_capture_line("OMBRIX-DIAG SDL_REDRAW end console=%d", idx);
    sdl2_full_capture_line("OMBRIX-DIAG SDL_2D_SWITCH end console=%d size=%dx%d", idx, w, h);
}
