// Keeping the old picture up while the guest's new framebuffer fills in:
// the screen hand-off (a screen object defined over an image on display),
// the legacy hand-off (a register mode entered from the VGA or console
// image), the preseed image the 3D layer captures for the next seed, and
// direct scan-out of a buffer the 3D layer owns.
//
// Lifetime rule: a host buffer the console still shows is never freed; it
// moves to the retired slot and goes once the console has left it.
//
// Kept on purpose: the old image may stay on display up to 8 refreshes
// after a change while the guest only writes black.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "ui/console.h"
#include "ui/surface.h"

namespace
{
// Null without a console. Callers compare the surface's bytes with the adapter's own buffers to
// learn which one is on display.
DisplaySurface *shown_surface(vmsvga_state_s *s)
{
    return s->vga.con ? zuvo_console_surface(s->vga.con) : nullptr;
}

const uint8_t *surface_bytes(DisplaySurface *sf)
{
    return sf ? static_cast<const uint8_t *>(surface_data(sf)) : nullptr;
}

// Black: the low 24 bits (B, G, R) of every pixel are 0.
bool rect_is_black(const uint8_t *base, uint32_t stride, uint32_t x, uint32_t y, uint32_t w,
                   uint32_t h)
{
    // The fourth byte of a pixel is ignored. An empty rectangle counts as black, so callers rule
    // out zero sizes first; they also have to make sure the rectangle lies inside the buffer.
    for (uint32_t r = 0; r < h; r++) {
        const uint8_t *p = base + size_t(y + r) * stride + size_t(x) * 4;
        for (uint32_t i = 0; i < w; i++, p += 4) {
            if (p[0] | p[1] | p[2]) {
                return false;
            }
        }
    }
    return true;
}

void copy_rows(uint8_t *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride,
               uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    // A copy onto itself has nothing to do, and memcpy must not be given overlapping ranges.
    if (dst == src && dst_stride == src_stride) {
        return;
    }
    // The rectangle has the same position in both images, and only w * 4 bytes of a row are
    // written, so pixels beside it and the row padding stay as they are.
    for (uint32_t r = 0; r < h; r++) {
        memcpy(dst + size_t(y + r) * dst_stride + size_t(x) * 4,
               src + size_t(y + r) * src_stride + size_t(x) * 4, size_t(w) * 4);
    }
}

// The source image of a seed wrapped in its own format; an indexed one
// takes the adapter's palette.
pixman_image_t *wrap_surface(vmsvga_state_s *s, DisplaySurface *sf)
{
    pixman_format_code_t f = surface_format(sf);
    // Pixman borrows these pixels without owning them: dropping the image does not free them, and
    // the surface must outlive the image.
    pixman_image_t *img = pixman_image_create_bits(f, surface_width(sf), surface_height(sf),
                                                   static_cast<uint32_t *>(surface_data(sf)),
                                                   surface_stride(sf));
    if (img && PIXMAN_FORMAT_TYPE(f) == PIXMAN_TYPE_COLOR) {
        pixman_image_set_indexed(img, &s->indexed_palette);
    }
    return img;
}

// Composites SRC (SW x SH) scaled onto DST; false when a factor is 0.
bool scale_into(pixman_image_t *src, uint32_t sw, uint32_t sh, pixman_image_t *dst, uint32_t w,
                uint32_t h)
{
    // The factors are source pixels per destination pixel in 16.16 fixed point, because pixman
    // maps destination positions back to the source. Scaling 640 to 1280 gives 32768, which is
    // 0.5. A factor past INT32_MAX would not fit pixman_fixed_t.
    uint64_t fx = uint64_t(sw) * 65536 / w, fy = uint64_t(sh) * 65536 / h;
    if (!fx || !fy || fx > INT32_MAX || fy > INT32_MAX) {
        return false;
    }
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_fixed_t(fx), pixman_fixed_t(fy));
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // Bilinear samples at the border reach past the source. Padding repeats the edge pixels there,
    // where the default would blend in transparent black and darken the rim.
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, int(w), int(h));
    return true;
}

// The sizes are cleared along with the pointer, so no stale geometry is left behind for the next
// seed.
void preseed_free(vmsvga_state_s *s)
{
    g_free(s->screen_preseed_base);
    s->screen_preseed_base = nullptr;
    s->screen_preseed_size = 0;
    s->screen_preseed_width = s->screen_preseed_height = s->screen_preseed_stride = 0;
}

void legacy_rearm(vmsvga_state_s *s)
{
    // A countdown that is already armed is left alone, so a guest that keeps sending black updates
    // cannot extend the hold by restarting it. Once a rebind is pending there is nothing left to
    // wait for.
    if (!s->screen_defined && s->legacy_handoff_active && !s->legacy_handoff_rebind &&
        !s->legacy_handoff_timeout_armed) {
        s->legacy_handoff_timeout_armed = true;
        s->legacy_handoff_hold_frames = 8;
    }
}

// Only forgets the buffer, which belongs to the 3D layer and is not freed here.
// screen_direct_attachments is left out, so serial numbers keep rising from one attachment to the
// next.
void direct_clear(vmsvga_state_s *s)
{
    s->screen_direct_base = nullptr;
    s->screen_direct_size = 0;
    s->screen_direct_stride = 0;
    s->screen_direct_sid = 0xFFFFFFFFu;
    s->screen_direct_serial = 0;
    s->screen_direct_active = false;
}
} // namespace

// Replaces screen_base with a new x8r8g8b8 buffer that holds the old picture scaled to the new
// size. The preseed image is preferred, then SURFACE. SURFACE has to be the one the console shows,
// because step 4 decides from it which old buffer may be freed.
bool vmsvga_screen_handoff_seed(vmsvga_state_s *s, DisplaySurface *surface, uint32_t width,
                                uint32_t height, uint32_t stride)
{
    // Step 1.
    uint64_t size = uint64_t(height) * stride;
    // The 64-bit products keep a large width or height from wrapping to a small value that would
    // pass.
    if (stride < uint64_t(width) * 4 || size == 0 || !width) {
        return false;
    }
    // Zeroed, so the new screen starts black if no source can be drawn. The function still returns
    // true in that case; false means that nothing was changed.
    auto *fresh = static_cast<uint8_t *>(g_try_malloc0(size));
    if (!fresh) {
        return false;
    }
    // Steps 2 and 3.
    pixman_image_t *dst =
        pixman_image_create_bits(PIXMAN_x8r8g8b8, int(width), int(height),
                                 reinterpret_cast<uint32_t *>(fresh), int(stride));
    bool used_preseed = false, seeded = false;
    uint32_t sw = 0, sh = 0, sbpp = 0, sstride = 0;
    const uint8_t *hash_src = nullptr;
    // The stored geometry has to fit inside the stored size before pixman is allowed to read
    // through it.
    if (dst && s->screen_preseed_base && s->screen_preseed_width && s->screen_preseed_height &&
        s->screen_preseed_stride >= uint64_t(s->screen_preseed_width) * 4 &&
        s->screen_preseed_size >= uint64_t(s->screen_preseed_height) * s->screen_preseed_stride) {
        pixman_image_t *src = pixman_image_create_bits(
            PIXMAN_x8r8g8b8, int(s->screen_preseed_width), int(s->screen_preseed_height),
            reinterpret_cast<uint32_t *>(s->screen_preseed_base), int(s->screen_preseed_stride));
        if (src) {
            used_preseed = seeded = scale_into(src, s->screen_preseed_width,
                                               s->screen_preseed_height, dst, width, height);
            pixman_image_unref(src);
        }
        sw = s->screen_preseed_width;
        sh = s->screen_preseed_height;
        sbpp = 32;
        sstride = s->screen_preseed_stride;
        hash_src = s->screen_preseed_base;
    }
    // Also reached when a preseed exists but could not be wrapped or scaled.
    if (dst && !used_preseed && surface && surface_data(surface) && surface_width(surface) > 0 &&
        surface_height(surface) > 0 && surface_stride(surface) > 0) {
        sw = uint32_t(surface_width(surface));
        sh = uint32_t(surface_height(surface));
        sbpp = uint32_t(surface_bits_per_pixel(surface));
        sstride = uint32_t(surface_stride(surface));
        hash_src = surface_bytes(surface);
        // SURFACE may be a view of screen_base or of the retired buffer, so the scaling has to
        // finish before step 4 frees either of them.
        pixman_image_t *src = wrap_surface(s, surface);
        if (src) {
            seeded = scale_into(src, sw, sh, dst, width, height);
            pixman_image_unref(src);
        }
    }
    if (dst) {
        pixman_image_unref(dst);
    }
    // Step 4.
    const uint8_t *v = surface_bytes(surface);
    const char *visible = "external";
    uint8_t *old_base = s->screen_base, *old_retired = s->screen_retired_base;
    // The shown buffer becomes the retired one, and the retired buffer before it can go, since the
    // console is no longer on it. If both pointers are the same buffer, it must not be freed.
    if (s->screen_base && v == s->screen_base) {
        visible = "base";
        if (s->screen_retired_base != s->screen_base) {
            g_free(s->screen_retired_base);
        }
        s->screen_retired_base = s->screen_base;
    } else if (s->screen_retired_base && v == s->screen_retired_base) {
        // The console has not yet moved on to screen_base, so that buffer was never taken up and
        // can go while the retired one stays.
        visible = "retired";
        g_free(s->screen_base);
    } else {
        // The console shows neither buffer, for example a VGA image, so both can go. A null
        // SURFACE ends up here too.
        g_free(s->screen_base);
        g_free(s->screen_retired_base);
        s->screen_retired_base = nullptr;
    }
    // Step 5.
    s->screen_base = fresh;
    s->screen_base_size = size;
    s->screen_stride = stride;
    if (vmsvga_trace_enabled()) {
        // The source rows (the preseed is freed below, after this).
        uint32_t source_hash = 0;
        // Reading the source is still valid here: a shown buffer survived step 4, and the preseed
        // has not been freed yet. Only the pixels of a row are hashed, not its padding.
        bool hash_valid = hash_src && vmsvga_gmr_diag_hash_rows(hash_src, sstride,
                                                                 size_t(sw) * ((sbpp + 7) / 8), sh,
                                                                 &source_hash);
        vmsvga_trace_line("VMVGA-SCREEN-LIFETIME phase=seed visible=%s frontend=%p old-base=%p "
                          "old-retired=%p new-base=%p\n",
                          visible, (const void *)v, (void *)old_base, (void *)old_retired,
                          (void *)fresh);
        vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=seed source=%ux%u/%u/%u source-hash=0x%08x "
                          "source-hash-valid=%u preseed=%u dest=%ux%u/32/%u seeded=%u mirror=%p\n",
                          sw, sh, sbpp, sstride, source_hash, hash_valid, used_preseed, width,
                          height, stride,
                          seeded, (void *)fresh);
    }
    // Step 6.
    preseed_free(s);
    return true;
}

// Copies a guest update from the VRAM backing into screen_base during the hand-off. False means
// the update was held back because it is black and the hold is still running. True covers both a
// copied update and the cases in which there is nothing to hold.
bool vmsvga_screen_handoff_present_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                        uint32_t h)
{
    if (!s->screen_defined || !s->screen_backing_valid || !s->screen_handoff_active ||
        s->screen_backing_gmr_id != VMSVGA_GMR_FRAMEBUFFER || !w || !h ||
        x >= s->screen_width || y >= s->screen_height) {
        return true;
    }
    uint8_t *base;
    size_t size;
    uint32_t pitch;
    if (!vmsvga_screen_base_layer_storage(s, &base, &size, &pitch) ||
        !vmsvga_screen_base_resize(s, s->screen_width, s->screen_height, s->screen_backing_pitch)) {
        return true;
    }
    // Clips to the screen, with the sum in 64 bits so that it cannot wrap. On a screen 1920 wide,
    // x 1900 with w 100 becomes w 20.
    w = uint32_t(MIN(uint64_t(x) + w, uint64_t(s->screen_width)) - x);
    h = uint32_t(MIN(uint64_t(y) + h, uint64_t(s->screen_height)) - y);
    if (!w || !h) {
        return true;
    }
    bool black = rect_is_black(base, pitch, x, y, w, h);
    // Tested before the copy, so the old picture in screen_base is not blacked out. Once the hold
    // has reached 0, black is copied like any other content.
    if (black && s->screen_handoff_hold_frames) {
        return false;
    }
    copy_rows(s->screen_base, s->screen_stride, base, pitch, x, y, w, h);
    // Only a full-screen update with visible content ends the hand-off. After a partial one, the
    // rest of screen_base may still be the old picture.
    if (!black && x == 0 && y == 0 && w == s->screen_width && h == s->screen_height) {
        vmsvga_screen_handoff_complete(s, "screen-handoff-update");
    }
    return true;
}

void vmsvga_screen_handoff_complete(vmsvga_state_s *s, const char *reason)
{
    // Makes repeated calls harmless, so each caller may report completion without checking first.
    if (!s->screen_handoff_active) {
        return;
    }
    // Taken before the calls below, so that the unbinding and the later size check are decided on
    // the same value.
    bool backed = s->screen_backing_valid;
    s->screen_handoff_skipped_same_backing_full = false;
    s->screen_handoff_active = false;
    s->screen_handoff_same_backing = false;
    s->screen_handoff_hold_frames = 0;
    s->screen_frontend_hold_frames = 0;
    // With the binding dropped and the hand-off flags already clear, vmsvga_check_size below sees
    // the hand-off as over when it sets up the console again.
    if (backed) {
        s->svga_surface_bound = false;
    }
    vmsvga_invalidate(s, reason);
    vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=complete reason=%s size=%ux%u pitch=%u "
                      "backing=%u:0x%08x\n",
                      reason, s->screen_width, s->screen_height, s->screen_backing_pitch,
                      s->screen_backing_gmr_id, s->screen_backing_offset);
    if (backed) {
        vmsvga_check_size(s);
    }
    bool vram_backed = s->screen_backing_valid &&
                       s->screen_backing_gmr_id == VMSVGA_GMR_FRAMEBUFFER;
    // Dirty logging is turned off only in an enabled, configured mode with traces off, and only
    // while the picture does not come straight from VRAM: a screen without VRAM backing, or a
    // legacy hand-off.
    bool off = s->enable && s->config && s->active_valid && !s->traces &&
               ((s->screen_defined && !vram_backed) ||
                (!s->screen_defined && s->legacy_handoff_active));
    vmsvga_set_dirty_log(s, !off);
}

// The opposite direction to vmsvga_screen_handoff_present_rect: pixels drawn into screen_base are
// copied out to the guest's VRAM backing, so both hold the same picture when the console moves to
// the backing.
void vmsvga_screen_handoff_mirror_to_backing(vmsvga_state_s *s, uint32_t x, uint32_t y,
                                             uint32_t w, uint32_t h)
{
    if (!s->screen_defined || !s->screen_handoff_active || !s->screen_backing_valid ||
        s->screen_backing_gmr_id != VMSVGA_GMR_FRAMEBUFFER || !s->screen_base || !w || !h ||
        x >= s->screen_width || y >= s->screen_height) {
        return;
    }
    uint8_t *base;
    size_t size;
    uint32_t pitch;
    // A mirror with a different pitch or too small a size does not match the current mode, so it
    // is left uncopied.
    if (!vmsvga_screen_base_layer_storage(s, &base, &size, &pitch) ||
        s->screen_stride != pitch ||
        s->screen_base_size < uint64_t(s->screen_height) * s->screen_stride) {
        return;
    }
    w = uint32_t(MIN(uint64_t(x) + w, uint64_t(s->screen_width)) - x);
    h = uint32_t(MIN(uint64_t(y) + h, uint64_t(s->screen_height)) - y);
    copy_rows(base, pitch, s->screen_base, s->screen_stride, x, y, w, h);
    // The copy writes VRAM from the host side, so the changed rows have to be marked by hand.
    vmsvga_mark_vram_dirty_rect(s, s->screen_backing_offset, pitch, 4, x, y, w, h);
}

// The arguments run size first, then y before x. All four are plain integers, so a call in the
// usual order compiles and tests the wrong rectangle.
bool vmsvga_screen_mirror_rect_is_zero(vmsvga_state_s *s, uint32_t w, uint32_t h, uint32_t y,
                                       uint32_t x)
{
    // A rectangle that reaches outside the screen is refused, not clipped, and so is one without a
    // usable mirror. False therefore means either visible content or nothing to test.
    if (!s->screen_base || !w || !h || uint64_t(x) + w > s->screen_width ||
        uint64_t(y) + h > s->screen_height ||
        s->screen_stride < uint64_t(s->screen_width) * 4 ||
        s->screen_base_size < uint64_t(s->screen_height) * s->screen_stride) {
        return false;
    }
    return rect_is_black(s->screen_base, s->screen_stride, x, y, w, h);
}

// Keeps a copy of SURFACE at its own size, converted to x8r8g8b8; the next seed does the scaling.
// A failed capture leaves an earlier preseed in place.
bool vmsvga_screen_preseed_capture(vmsvga_state_s *s, DisplaySurface *surface, const char *reason)
{
    // The width limit keeps w * 4 within 32 bits: 0x3FFFFFFF times 4 is 0xFFFFFFFC.
    if (!surface || surface_width(surface) <= 0 || surface_height(surface) <= 0 ||
        surface_stride(surface) <= 0 || !surface_data(surface) ||
        uint32_t(surface_width(surface)) > 0x3FFFFFFF) {
        return false;
    }
    uint32_t w = uint32_t(surface_width(surface)), h = uint32_t(surface_height(surface));
    uint32_t stride = w * 4;
    size_t size = size_t(stride) * h;
    auto *buf = static_cast<uint8_t *>(g_try_malloc0(size));
    if (!buf) {
        return false;
    }
    pixman_image_t *src = wrap_surface(s, surface);
    pixman_image_t *dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, int(w), int(h),
                                                   reinterpret_cast<uint32_t *>(buf), int(stride));
    if (!src || !dst) {
        if (src) {
            pixman_image_unref(src);
        }
        if (dst) {
            pixman_image_unref(dst);
        }
        g_free(buf);
        return false;
    }
    // Source and destination have the same size, so this only converts the format, resolving
    // palette entries into colours.
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, int(w), int(h));
    pixman_image_unref(src);
    pixman_image_unref(dst);
    // The previous image is given up only now that the new one is complete.
    preseed_free(s);
    s->screen_preseed_base = buf;
    s->screen_preseed_size = size;
    s->screen_preseed_width = w;
    s->screen_preseed_height = h;
    s->screen_preseed_stride = stride;
    if (vmsvga_trace_enabled()) {
        uint32_t hash = 0;
        bool valid = vmsvga_gmr_diag_hash_rows(buf, stride, stride, h, &hash);
        vmsvga_trace_line("VMVGA-SCREEN-PRESEED phase=capture reason=%s source=%ux%u/32/%u "
                          "hash=0x%08x hash-valid=%u snapshot=%p\n",
                          reason, w, h, stride, hash, valid, (void *)buf);
    }
    return true;
}

// Lets the console show a buffer of the 3D layer without a copy. Only the pointer is kept, so the
// buffer has to stay alive until a detach succeeds.
bool vmsvga_screen_direct_attach(vmsvga_state_s *s, uint32_t sid, uint8_t *base, size_t size,
                                 uint32_t stride)
{
    uint32_t w = s->screen_width, h = s->screen_height;
    // The buffer has to match the active mode exactly in size, depth and pitch, because it is
    // shown as it is. A running hand-off or a screen with its own backing rules it out, since the
    // picture then comes from elsewhere.
    if (!base || !s->screen_defined || s->screen_backing_valid || s->screen_handoff_active ||
        s->screen_frontend_deferred || s->screen_frontend_hold_frames || !s->active_valid ||
        !w || !h || w != s->active_width || h != s->active_height || s->active_depth != 32 ||
        stride != s->active_stride || stride < uint64_t(w) * 4 || uint64_t(h) * stride > size) {
        return false;
    }
    if (s->screen_direct_active) {
        // Attaching the same buffer again changes nothing, so the console is not rebound and the
        // serial stays.
        if (s->screen_direct_sid == sid && s->screen_direct_base == base &&
            s->screen_direct_size == size && s->screen_direct_stride == stride) {
            return true;
        }
        // The old buffer is detached in full first, which saves its picture in screen_base. If
        // that fails, the old buffer stays attached.
        if (!vmsvga_screen_direct_detach(s, "replace")) {
            return false;
        }
    }
    s->screen_direct_base = base;
    s->screen_direct_size = size;
    s->screen_direct_stride = stride;
    s->screen_direct_sid = sid;
    s->screen_direct_serial = ++s->screen_direct_attachments;
    s->screen_direct_active = true;
    // Forces vmsvga_check_size to bind the console anew, now that the direct fields are complete.
    s->svga_surface_bound = false;
    vmsvga_trace_line("VMVGA-DIRECT-SCANOUT phase=attach sid=%u source=%llu size=%ux%u "
                      "stride=%u bytes=%zu\n",
                      sid, (unsigned long long)s->screen_direct_serial, w, h, stride, size);
    vmsvga_check_size(s);
    return true;
}

bool vmsvga_screen_direct_detach(vmsvga_state_s *s, const char *reason)
{
    if (!s->screen_direct_active) {
        return true;
    }
    // The picture is copied to screen_base first, so the console has the same image to fall back
    // on. On false the buffer is still attached, and its owner must keep it alive.
    if (!vmsvga_screen_direct_materialize(s, reason)) {
        return false;
    }
    vmsvga_trace_line("VMVGA-DIRECT-SCANOUT phase=detach reason=%s sid=%u source=%llu\n", reason,
                      s->screen_direct_sid, (unsigned long long)s->screen_direct_serial);
    direct_clear(s);
    s->svga_surface_bound = false;
    vmsvga_check_size(s);
    return true;
}

// Copies the attached buffer into screen_base but leaves it attached; vmsvga_screen_direct_detach
// does the letting go.
bool vmsvga_screen_direct_materialize(vmsvga_state_s *s, const char *reason)
{
    uint32_t w = s->screen_width, h = s->screen_height, st = s->screen_direct_stride;
    // The resize comes last in the chain, so screen_base is touched only after the source has
    // proved large enough. At 1920x1080 with stride 7680 that takes 8294400 bytes.
    if (!s->screen_defined || s->screen_backing_valid || !s->screen_direct_base || !w || !h ||
        st < uint64_t(w) * 4 || s->screen_direct_size < uint64_t(h) * st ||
        !vmsvga_screen_base_resize(s, w, h, st)) {
        return false;
    }
    copy_rows(s->screen_base, s->screen_stride, s->screen_direct_base, st, 0, 0, w, h);
    vmsvga_trace_line("VMVGA-DIRECT-SCANOUT phase=materialize reason=%s sid=%u source=%llu "
                      "size=%ux%u stride=%u\n",
                      reason, s->screen_direct_sid, (unsigned long long)s->screen_direct_serial, w,
                      h, st);
    return true;
}

// Starts the legacy hand-off by copying what the console shows into screen_base. True means that a
// hand-off is running, whether started now or earlier.
bool vmsvga_legacy_handoff_arm(vmsvga_state_s *s)
{
    if (s->legacy_handoff_active) {
        return true;
    }
    if (s->legacy_handoff_rebind) {
        return false;
    }
    DisplaySurface *sf = shown_surface(s);
    uint32_t w = s->active_width, h = s->active_height;
    if (s->screen_defined || !s->enable || !s->config || !s->active_valid ||
        s->active_depth != 32 || w > 2560 || h > 1600 || !sf || !surface_data(sf)) {
        return false;
    }
    // VRAM shown in place, or through the converted surface (a stride the
    // console cannot wrap).
    bool shows_vram = s->vga.vram_ptr && surface_width(sf) == int(w) &&
                      surface_height(sf) == int(h) &&
                      ((surface_bytes(sf) == s->vga.vram_ptr && surface_bits_per_pixel(sf) == 32 &&
                        uint32_t(surface_stride(sf)) == s->active_stride) ||
                       (sf == s->convert_surface && s->convert_source == s->vga.vram_ptr &&
                        s->convert_stride == s->active_stride && s->convert_depth == 32));
    // If the console already shows this VRAM in this mode, there is no older picture to keep. A
    // waiting preseed also rules the hand-off out, because the seed would use it in place of the
    // console's image.
    if (shows_vram || s->screen_preseed_base || s->screen_frontend_hold_frames ||
        s->screen_direct_active || w > 0x3FFFFFFF) {
        return false;
    }
    // The mirror gets a tight pitch of its own, which may differ from active_stride, so later
    // copies have to go row by row.
    if (!vmsvga_screen_handoff_seed(s, sf, w, h, w * 4)) {
        return false;
    }
    s->screen_destroyed_reuse_valid = false;
    s->legacy_handoff_active = true;
    s->legacy_handoff_timeout_armed = true;
    // The same hold of 8 frames that legacy_rearm sets.
    s->legacy_handoff_hold_frames = 8;
    vmsvga_trace_line("VMVGA-REG_HANDOFF arm width=%u height=%u\n", w, h);
    return true;
}

// Takes a guest update during the legacy hand-off. Black is not copied, whatever the hold count,
// visible content goes into the mirror, and a visible update of the full screen asks for the
// rebind.
void vmsvga_legacy_handoff_present_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                        uint32_t h)
{
    uint32_t aw = s->active_width, ah = s->active_height;
    if (x >= aw || y >= ah) {
        return;
    }
    w = uint32_t(MIN(uint64_t(x) + w, uint64_t(aw)) - x);
    h = uint32_t(MIN(uint64_t(y) + h, uint64_t(ah)) - y);
    // The last row needs only its pixels, not its whole stride. For 800x600 with stride 4096 the
    // limit is 599 * 4096 + 3200 = 2456704 bytes, not 2457600.
    if (s->vga.vram_ptr && s->active_valid && s->active_depth == 32 && w && h &&
        uint64_t(y + h - 1) * s->active_stride + uint64_t(x + w) * 4 <= s->vga.vram_size &&
        rect_is_black(s->vga.vram_ptr, s->active_stride, x, y, w, h)) {
        vmsvga_trace_line("VMVGA-REG_HANDOFF preserve-zero x=%u y=%u w=%u h=%u\n", x, y, w, h);
        legacy_rearm(s);
        return;
    }
    // Repeats the range checks, so an update that skipped the black test because it lies outside
    // VRAM is dropped here.
    if (!vmsvga_legacy_handoff_copy_rect(s, x, y, w, h)) {
        return;
    }
    if (x == 0 && y == 0 && w == aw && h == ah) {
        s->legacy_handoff_hold_frames = 0;
        // legacy_handoff_active stays set at this point. The rebind flag marks the picture as
        // complete and stops legacy_rearm from starting another countdown.
        s->legacy_handoff_rebind = true;
        s->legacy_handoff_timeout_armed = false;
        vmsvga_trace_line("VMVGA-REG_HANDOFF complete width=%u height=%u\n", aw, ah);
    } else {
        legacy_rearm(s);
    }
}

bool vmsvga_legacy_handoff_copy_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                     uint32_t h)
{
    uint32_t aw = s->active_width, ah = s->active_height;
    // Refuses instead of clipping. Comparing w with aw - x cannot wrap, because x < aw has been
    // checked first.
    if (!s->vga.vram_ptr || !s->screen_base || !w || !h || !s->active_valid ||
        s->active_depth != 32 || x >= aw || y >= ah || w > aw - x || h > ah - y ||
        s->screen_stride < uint64_t(aw) * 4 ||
        s->screen_base_size < uint64_t(ah) * s->screen_stride ||
        uint64_t(y + h - 1) * s->active_stride + uint64_t(x + w) * 4 > s->vga.vram_size) {
        return false;
    }
    // The mirror and VRAM may have different pitches, so each side is addressed with its own.
    for (uint32_t r = 0; r < h; r++) {
        memcpy(s->screen_base + size_t(y + r) * s->screen_stride + size_t(x) * 4,
               s->vga.vram_ptr + size_t(y + r) * s->active_stride + size_t(x) * 4, size_t(w) * 4);
    }
    return true;
}

uint32_t vmsvga_diag_hash_step(uint32_t hash, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // One FNV-1a step per byte: xor first, then multiply by the 32-bit prime, with overflow
        // wrapping by design. The result can be passed back in to go on with more data.
        hash = (hash ^ p[i]) * 16777619u;
    }
    return hash;
}

// vmsvga_gmr_diag_hash_rows calls through this pointer, so a replacement has to return the same
// values, or traced hashes can no longer be compared.
uint32_t (*vmsvga_diag_hash_update)(uint32_t hash, const uint8_t *p,
                                    size_t n) = vmsvga_diag_hash_step;

bool vmsvga_gmr_diag_hash_rows(const uint8_t *data, uint32_t stride, size_t row_bytes,
                               uint32_t height, uint32_t *hash_out)
{
    if (!data || !row_bytes || row_bytes > stride || !height) {
        return false;
    }
    uint32_t hash = kVmsvgaDiagHashBasis;
    for (uint32_t r = 0; r < height; r++) {
        // The hash carries over from row to row and skips the padding, so the same picture gives
        // the same value at any pitch.
        hash = vmsvga_diag_hash_update(hash, data + size_t(r) * stride, row_bytes);
    }
    *hash_out = hash;
    return true;
}

// Completes the lifetime rule: vmsvga_screen_handoff_seed parks a shown buffer, and this frees it
// once the console shows something else. Without a console nothing counts as shown.
void vmsvga_screen_free_unshown_buffers(vmsvga_state_s *s)
{
    const uint8_t *v = surface_bytes(shown_surface(s));
    if (s->screen_retired_base && v != s->screen_retired_base) {
        g_free(s->screen_retired_base);
        s->screen_retired_base = nullptr;
    }
    // screen_base is still needed while a screen is defined or a legacy hand-off runs, even if the
    // console does not show it at the moment.
    if (!s->screen_defined && !s->legacy_handoff_active && s->screen_base &&
        v != s->screen_base) {
        g_free(s->screen_base);
        s->screen_base = nullptr;
        s->screen_base_size = 0;
        s->screen_stride = 0;
    }
}
