// Direct scan-out of the bound screen-target surface, out of its CPU image
// or (without 3D) out of the guest memory of its MOB, with the copy into
// the CPU image that always comes before that memory changes; and the
// hand-off coverage: the exact rectangles the guest wrote into the bound
// surface while the console front end waits after a mode change, starting
// from what the device had rendered there before it.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"

#include <algorithm>
#include <cstring>

namespace
{
// Gives null for a null surface or one with no mips, so callers can test the surface and its image
// with one check.
const VMSVGA3DSurfaceImage *image0(const VMSVGA3DSurface *surface)
{
    return surface && surface->mips && surface->mip_count ? &surface->mips[0] : nullptr;
}

// True only when the screen-target bit is set and both the volume and 1D bits are clear; the mask
// ignores the other flags.
bool screen_flags(const VMSVGA3DSurface *surface)
{
    return (surface->surface_flags & (SVGA3D_SURFACE_SCREENTARGET | SVGA3D_SURFACE_VOLUME |
                                      SVGA3D_SURFACE_1D)) == SVGA3D_SURFACE_SCREENTARGET;
}

// Both accepted formats take 4 bytes per pixel, which the pitch checks below and the row copy of 4
// * width bytes rely on.
bool xrgb32(const VMSVGA3DSurface *surface)
{
    return surface->format == SVGA3D_X8R8G8B8 || surface->format == SVGA3D_A8R8G8B8;
}
} // namespace

// ---- Direct scan-out ----

void vmsvga3d_screen_direct_attach_cpu_shadow(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                              uint32_t sid)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    const VMSVGA3DSurfaceImage *img = image0(surface);
    if (!state || sid != state->active_screen_target_sid || !s->screen_defined ||
        s->screen_backing_valid || s->screen_handoff_active || s->screen_frontend_deferred ||
        !surface->screen_target_content_valid || !img || !screen_flags(surface) ||
        !xrgb32(surface) || !img->data || img->size.depth != 1 ||
        img->size.width != s->screen_width || img->size.height != s->screen_height ||
        (uint64_t)img->pitch != 4ull * img->size.width ||
        img->data_size < (uint64_t)img->size.height * img->pitch) {
        return;
    }
    vmsvga_screen_direct_attach(s, sid, img->data, img->data_size, img->pitch);
}

// Drops the direct scan-out of this surface without copying pixels, unlike the materialize path
// below. A sid other than the one being scanned out is ignored.
void vmsvga3d_surface_direct_scanout_commit(vmsvga_state_s *s, uint32_t sid)
{
    if (!s->screen_direct_active || s->screen_direct_sid != sid) {
        return;
    }
    vmsvga_trace_line("VMVGA-DIRECT-SCANOUT phase=detach reason=surface-redefine sid=%u "
                      "source=%llu\n",
                      sid, (unsigned long long)s->screen_direct_serial);
    // The pointer and the fields that describe it are cleared together, before the size check
    // runs, so that check sees no direct source and no bound surface.
    s->screen_direct_base = nullptr;
    s->screen_direct_serial = 0;
    s->screen_direct_size = 0;
    s->screen_direct_stride = 0;
    s->screen_direct_sid = VMSVGA3D_NO_SID;
    s->screen_direct_active = false;
    s->svga_surface_bound = false;
    vmsvga_check_size(s);
}

// Works out where image 0 lies in guest memory and whether it can be shown straight from there.
// The placement is read anew on each call, and OUT is written only on success, so a caller must
// not use it after false.
bool vmsvga2d_screen_target_mob_scanout_live(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                             VMSVGA2DMobScanout *out)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    const VMSVGA3DSurfaceImage *img = image0(surface);
    if (!state || !surface || !surface->vmsvga2d_mob_authoritative ||
        surface->vmsvga2d_mobid == SVGA3D_INVALID_ID ||
        surface->sid != state->active_screen_target_sid || !img || !screen_flags(surface) ||
        !xrgb32(surface)) {
        return false;
    }
    // The guest's own table entry is read again here, because the mob id kept in the surface may
    // no longer be the one the table names.
    SVGAOTableSurfaceEntry entry;
    if (!vmsvga3d_otable_read(s, SVGA_OTABLE_SURFACE, surface->sid, sizeof(entry), &entry,
                              sizeof(entry)) ||
        entry.mobid != surface->vmsvga2d_mobid) {
        return false;
    }
    VMSVGA3DMob *mob = vmsvga3d_mob_get(s, entry.mobid);
    VMSVGA3DD3D10MobLayout layout;
    if (!mob || !vmsvga3d_d3d10_mob_subresource_layout_live(&entry, surface, 0, &layout)) {
        return false;
    }
    // Sizes are computed in 64 bits, so neither height times pitch nor the offset added to it can
    // wrap before being compared with the plane and mob sizes.
    uint64_t pitch = img->pitch;
    uint64_t required = (uint64_t)img->size.height * pitch;
    // The pitch has to agree three ways: the image's, the tightly packed screen's and the guest
    // layout's. Only then do the same stride and size describe both the CPU image and the guest
    // memory.
    if (!img->data || img->size.depth != 1 || img->size.width != s->screen_width ||
        img->size.height != s->screen_height || pitch != 4ull * s->screen_width ||
        pitch != layout.row_pitch || required < 1 || required > layout.plane_size ||
        (uint64_t)layout.subresource_offset + required > mob->gbo.size) {
        return false;
    }
    uint32_t offset = layout.subresource_offset;
    uint32_t i = vmsvga3d_gbo_find_run(&mob->gbo, offset);
    if (i >= mob->gbo.run_count) {
        return false;
    }
    // The scan-out gets a single base pointer, so the whole image must sit in one mapped run. With
    // a run at logical offset 8192 of 4 pages and an image at offset 12288, 16384 - 4096 = 12288
    // bytes remain; an image needing more is refused.
    const VMSVGA3DGBORun &run = mob->gbo.runs[i];
    if (!run.cache_valid || !run.cache.ptr || run.logical_offset > offset ||
        4096ull * run.pages - (offset - run.logical_offset) < required) {
        return false;
    }
    out->mob = mob;
    out->mobid = entry.mobid;
    out->base = run.cache.ptr + (offset - run.logical_offset);
    out->size = required;
    out->stride = (uint32_t)pitch;
    return true;
}

// Looks up the current guest placement and compares base, size and stride with those being scanned
// out. A moved mapping, another surface or a failed lookup all give false.
bool vmsvga2d_screen_direct_matches_mob_live(vmsvga_state_s *s, const VMSVGA3DSurface *surface)
{
    if (!s || !surface) {
        return false;
    }
    VMSVGA2DMobScanout scan;
    return s->screen_direct_active && s->screen_direct_sid == surface->sid &&
           vmsvga2d_screen_target_mob_scanout_live(s, surface, &scan) &&
           scan.base == s->screen_direct_base && scan.size == s->screen_direct_size &&
           scan.stride == s->screen_direct_stride;
}

// Brings the CPU image up to date from the memory being scanned out, then either detaches or goes
// on through the plain materialize call. True also means there was nothing to do; false from the
// checks here means no pixel was copied and the scan-out is still attached, so the source must
// stay mapped.
bool vmsvga2d_screen_direct_materialize_mob_shadow_live_mode(vmsvga_state_s *s, const char *reason,
                                                             bool detach)
{
    if (!s || !s->screen_direct_active || !s->svga3d) {
        return true;
    }
    uint32_t sid = s->screen_direct_sid;
    VMSVGA3DSurface *surface = sid < VMSVGA3D_SCREEN_SID_LIMIT ? s->svga3d->surfaces[sid] : nullptr;
    VMSVGA3DSurfaceImage *img =
        surface && surface->mips && surface->mip_count ? &surface->mips[0] : nullptr;
    if (!img) {
        return false;
    }
    // The scan-out already reads the CPU image, so there are no guest bytes to bring over and the
    // copy below would have the same source and destination.
    if (s->screen_direct_base == img->data) {
        return detach ? vmsvga_screen_direct_detach(s, reason)
                      : vmsvga_screen_direct_materialize(s, reason);
    }
    // Both sides must cover h full strides before any row is copied, since the loop has no bounds
    // checks of its own.
    uint32_t w = img->size.width, h = img->size.height, stride = s->screen_direct_stride;
    if (!img->data || img->size.depth != 1 || w != s->screen_width || h != s->screen_height ||
        img->pitch != stride || (uint64_t)stride < 4ull * w ||
        s->screen_direct_size < (uint64_t)h * stride || img->data_size < (uint64_t)h * img->pitch) {
        return false;
    }
    for (uint32_t y = 0; y < h; y++) {
        memcpy(img->data + (size_t)y * img->pitch, s->screen_direct_base + (size_t)y * stride,
               (size_t)w * 4);
    }
    // Set only after every row has been copied; attaching the CPU image for direct scan-out
    // requires this flag.
    surface->screen_target_content_valid = true;
    vmsvga_trace_line("VMVGA-2D-MOB-SCANOUT phase=materialize sid=%u reason=%s bytes=%zu\n", sid,
                      reason, (size_t)h * 4 * w);
    if (detach) {
        return vmsvga_screen_direct_detach(s, reason);
    }
    return s->screen_direct_active ? vmsvga_screen_direct_materialize(s, reason) : true;
}

// To be called while the old mapping is still readable, since the pixels may have to be copied out
// of it first. It acts only when the device has no 3D; otherwise it reports success at once.
bool vmsvga2d_mob_mapping_invalidate_live(vmsvga_state_s *s, uint32_t mobid, VMSVGA3DMob *mob,
                                          const char *reason)
{
    if (s->svga3d_capable || !s->svga3d) {
        return true;
    }
    if (s->screen_direct_active && mob) {
        const uint8_t *base = s->screen_direct_base;
        for (uint32_t i = 0; i < mob->gbo.run_count; i++) {
            const VMSVGA3DGBORun &run = mob->gbo.runs[i];
            // Testing the start of the image is enough, because a guest scan-out is accepted only
            // when it fits in one run. A base inside the CPU image matches no run and is left
            // alone.
            if (run.cache_valid && run.cache.ptr && base >= run.cache.ptr &&
                base < run.cache.ptr + 4096ull * run.pages) {
                // On failure the function stops before any surface loses its authoritative flag,
                // so the caller must keep the mapping as it is.
                if (!vmsvga2d_screen_direct_materialize_mob_shadow_live_mode(s, reason, true)) {
                    return false;
                }
                break;
            }
        }
    }
    // Every surface backed by this mob loses the flag, not just the one on screen. The live lookup
    // above then refuses them until it is set again.
    for (VMSVGA3DSurface *surface : s->svga3d->surfaces) {
        if (surface && surface->vmsvga2d_mobid == mobid) {
            surface->vmsvga2d_mob_authoritative = false;
        }
    }
    return true;
}

// ---- Hand-off coverage ----

namespace
{
// Full means the list is now the whole image, Added that it grew by one, and Overflowed that this
// call hit the limit. Held covers both a rectangle already contained and any partial one arriving
// after an overflow.
enum class ExactAdd { Full, Held, Added, Overflowed };

// Adds RECT (clipped to image 0 of SURFACE) to an exact list of
// rectangles: no merging, a rectangle already held or held inside it
// leaves it, the whole image replaces it, and one more than it can hold
// overflows it.
ExactAdd exact_add(const VMSVGA3DSurface *surface, SVGA3dRect *list, uint32_t &count,
                   bool &overflow, const SVGA3dRect &rect)
{
    // Tested before the overflow flag, because a write of the whole image makes coverage exact
    // again whatever was lost earlier.
    if (vmsvga3d_screen_target_rect_is_full(surface, &rect)) {
        std::fill(list, list + VMSVGA3D_SURFACE_WRITE_RECTS, SVGA3dRect{});
        list[0] = rect;
        count = 1;
        overflow = false;
        return ExactAdd::Full;
    }
    if (overflow) {
        return ExactAdd::Held;
    }
    for (uint32_t i = 0; i < count;) {
        if (vmsvga3d_screen_target_rect_contains(list[i], rect)) {
            return ExactAdd::Held;
        }
        if (vmsvga3d_screen_target_rect_contains(rect, list[i])) {
            // The last entry fills the gap, so list order means nothing. With A, B, C held and a
            // new rectangle containing A, the list becomes C, B and the scan starts over with C in
            // the first slot.
            list[i] = list[count - 1];
            list[--count] = SVGA3dRect{};
            i = 0;
            continue;
        }
        i++;
    }
    if (count >= VMSVGA3D_SURFACE_WRITE_RECTS) {
        // The new rectangle is dropped and the list keeps its entries, so from here on the flag is
        // the only sign that the list is incomplete.
        overflow = true;
        return ExactAdd::Overflowed;
    }
    list[count++] = rect;
    return ExactAdd::Added;
}

// Edges are half-open: x=0 w=4 and x=4 w=4 touch but do not overlap, as 4 < 4 is false. The 64-bit
// sums keep x + w from wrapping near the 32-bit limit.
bool overlap(const SVGA3dRect &a, const SVGA3dRect &b)
{
    return (uint64_t)a.x < (uint64_t)b.x + b.w && (uint64_t)b.x < (uint64_t)a.x + a.w &&
           (uint64_t)a.y < (uint64_t)b.y + b.h && (uint64_t)b.y < (uint64_t)a.y + a.h;
}
} // namespace

// Keeps the record of what the device rendered, which later seeds a hand-off: device writes add to
// it and guest writes take away from it. RECT_IN must not be null; it is copied before the surface
// is checked, and the copy is what gets clipped.
void vmsvga3d_screen_handoff_device_write(VMSVGA3DSurface *surface, const SVGA3dRect *rect_in,
                                          bool device)
{
    SVGA3dRect rect = *rect_in;
    if (!surface || !image0(surface) || !(surface->surface_flags & SVGA3D_SURFACE_SCREENTARGET) ||
        !vmsvga3d_screen_target_clip_rect(surface, &rect)) {
        return;
    }
    SVGA3dRect *list = surface->screen_device_write_rects;
    uint32_t &count = surface->screen_device_write_count;
    if (device) {
        exact_add(surface, list, count, surface->screen_device_write_overflow, rect);
        return;
    }
    // Guest bytes over rendered ones: the rectangles they touch no longer
    // hold what the device drew, and what else they held is let go too.
    for (uint32_t i = 0; i < count;) {
        if (overlap(list[i], rect)) {
            // The entry moved in from the end has not been tested yet, so the index stays where it
            // is. The overflow flag is left as it was; a guest write does not make an incomplete
            // list exact.
            list[i] = list[count - 1];
            list[--count] = SVGA3dRect{};
            continue;
        }
        i++;
    }
}

// Clears the overflow flag along with the list; otherwise later partial device writes would go on
// being ignored.
void vmsvga3d_screen_handoff_device_forget(VMSVGA3DSurface *surface)
{
    if (!surface) {
        return;
    }
    surface->screen_device_write_count = 0;
    std::fill(std::begin(surface->screen_device_write_rects),
              std::end(surface->screen_device_write_rects), SVGA3dRect{});
    surface->screen_device_write_overflow = false;
}

// Returns the surface whose coverage list is ready to use, starting the hand-off if CREATE allows
// it and the front end is waiting. Lists are renewed lazily: a surface is seeded the first time it
// is asked for in an epoch, and later calls in that epoch leave its writes alone.
VMSVGA3DSurface *vmsvga3d_screen_handoff_coverage_surface_live(vmsvga_state_s *s, uint32_t sid,
                                                               bool create)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
    if (!state || !surface || !image0(surface) ||
        !(surface->surface_flags & SVGA3D_SURFACE_SCREENTARGET)) {
        return nullptr;
    }
    if (!state->screen_handoff_coverage_active) {
        if (!s->screen_frontend_deferred || !create) {
            return nullptr;
        }
        state->screen_handoff_coverage_active = true;
        // Starting a hand-off moves the epoch on, which makes the lists of all surfaces stale
        // without visiting them. Zero is skipped on wrap, so a surface whose epoch is 0 does not
        // pass for one already seeded.
        if (!++state->screen_handoff_coverage_epoch) {
            state->screen_handoff_coverage_epoch = 1;
        }
    }
    if (surface->screen_handoff_coverage_epoch != state->screen_handoff_coverage_epoch) {
        // A new hand-off starts from what the device already rendered into
        // the surface: a frame drawn before the mode change is the new
        // screen's content as much as one drawn after it.
        surface->screen_handoff_coverage_epoch = state->screen_handoff_coverage_epoch;
        // An overflowed device list does not tell all that was drawn, so the hand-off starts empty
        // instead of from a partial record.
        if (surface->screen_device_write_overflow) {
            surface->screen_handoff_write_count = 0;
            std::fill(std::begin(surface->screen_handoff_write_rects),
                      std::end(surface->screen_handoff_write_rects), SVGA3dRect{});
        } else {
            surface->screen_handoff_write_count = surface->screen_device_write_count;
            std::copy(std::begin(surface->screen_device_write_rects),
                      std::end(surface->screen_device_write_rects),
                      std::begin(surface->screen_handoff_write_rects));
        }
        surface->screen_handoff_write_overflow = false;
        uint32_t n = surface->screen_handoff_write_count;
        if (n) {
            uint64_t area =
                vmsvga3d_screen_handoff_rect_union_area(surface->screen_handoff_write_rects, n);
            vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=coverage-seed sid=%u source=device "
                              "rects=%u area=%llu\n",
                              sid, n, (unsigned long long)area);
        }
    }
    return surface;
}

// Invalid ends the hand-off by clearing the active flag alone; the old lists stay in the surfaces
// until the next epoch replaces them. Valid with a real sid starts one, or joins the one in
// progress.
void vmsvga3d_layer_screen_handoff_coverage_reset_live(vmsvga_state_s *s, uint32_t sid, bool valid)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state) {
        return;
    }
    VMSVGA3DSurface *surface = nullptr;
    if (!valid) {
        state->screen_handoff_coverage_active = false;
    } else if (sid != VMSVGA3D_NO_SID) {
        surface = vmsvga3d_screen_handoff_coverage_surface_live(s, sid, true);
    }
    if (s->screen_frontend_deferred) {
        vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=coverage-%s sid=%u writes=%u\n",
                          valid && surface ? "arm" : "reset", sid,
                          surface ? surface->screen_handoff_write_count : 0);
    }
}

// Records one write into the main image during a hand-off. Only subresource 0 counts, and empty
// rectangles are dropped before they can start a hand-off or seed a surface.
void vmsvga3d_screen_handoff_coverage_add_live(vmsvga_state_s *s, uint32_t sid,
                                               uint32_t subresource, const SVGA3dRect *rect_in,
                                               const char *source)
{
    if (!s || !s->svga3d || !s->screen_frontend_deferred || subresource != 0 || !rect_in->w ||
        !rect_in->h || sid >= VMSVGA3D_SCREEN_SID_LIMIT) {
        return;
    }
    // Fetched before the write is added, because this call may replace the whole list with the
    // device's seed and would wipe a rectangle recorded earlier.
    VMSVGA3DSurface *surface = vmsvga3d_screen_handoff_coverage_surface_live(s, sid, true);
    SVGA3dRect rect = *rect_in;
    if (!surface || !vmsvga3d_screen_target_clip_rect(surface, &rect)) {
        return;
    }
    // A reference, so the traces below print the count as it stands after the addition.
    uint32_t &count = surface->screen_handoff_write_count;
    switch (exact_add(surface, surface->screen_handoff_write_rects, count,
                      surface->screen_handoff_write_overflow, rect)) {
    case ExactAdd::Full:
        vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=coverage-write sid=%u source=%s "
                          "rect=%u,%u/%ux%u rects=1 full=1\n",
                          sid, source, rect.x, rect.y, rect.w, rect.h);
        break;
    case ExactAdd::Overflowed:
        vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=coverage-overflow sid=%u rects=%u "
                          "source=%s\n",
                          sid, count, source);
        break;
    case ExactAdd::Added:
        // Additions are traced only while the list is short, which keeps many small writes from
        // flooding the trace.
        if (count <= 8) {
            vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=coverage-write sid=%u source=%s "
                              "rect=%u,%u/%ux%u rects=%u full=0\n",
                              sid, source, rect.x, rect.y, rect.w, rect.h, count);
        }
        break;
    case ExactAdd::Held:
        break;
    }
}

// Measures the area covered by at least one rectangle, counting overlaps once. The plane is cut
// into vertical strips at every left and right edge, and each strip adds its covered height times
// its width. For 10x10 squares at 0,0 and 5,5 the strips give 10*5 + 15*5 + 10*5 = 175, which is
// 200 less the shared 25.
uint64_t vmsvga3d_screen_handoff_rect_union_area(const SVGA3dRect *rects, uint32_t count)
{
    // The edge and span arrays have a fixed size, so a count above the limit must be refused here;
    // it gives 0, as does an empty list.
    if (!rects || count < 1 || count > VMSVGA3D_SURFACE_WRITE_RECTS) {
        return 0;
    }
    uint64_t edges[2 * VMSVGA3D_SURFACE_WRITE_RECTS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        edges[n++] = rects[i].x;
        edges[n++] = (uint64_t)rects[i].x + rects[i].w;
    }
    // An insertion sort puts the edges in ascending order; the strips below are the gaps between
    // neighbours.
    for (uint32_t i = 1; i < n; i++) {
        uint64_t v = edges[i];
        uint32_t j = i;
        for (; j > 0 && edges[j - 1] > v; j--) {
            edges[j] = edges[j - 1];
        }
        edges[j] = v;
    }
    uint64_t total = 0;
    for (uint32_t e = 0; e + 1 < n; e++) {
        uint64_t left = edges[e], right = edges[e + 1];
        // Rectangles sharing an edge leave equal neighbours in the list, and those strips have no
        // width.
        if (left >= right) {
            continue;
        }
        struct Span {
            uint64_t top, bottom;
        } spans[VMSVGA3D_SURFACE_WRITE_RECTS];
        uint32_t m = 0;
        for (uint32_t i = 0; i < count; i++) {
            // No rectangle begins or ends inside a strip, so each one either spans it fully or
            // misses it. Those that span it are inserted in order of their top edge.
            if (rects[i].x <= left && (uint64_t)rects[i].x + rects[i].w >= right) {
                Span sp = {rects[i].y, (uint64_t)rects[i].y + rects[i].h};
                uint32_t j = m++;
                for (; j > 0 && spans[j - 1].top > sp.top; j--) {
                    spans[j] = spans[j - 1];
                }
                spans[j] = sp;
            }
        }
        uint64_t covered = 0;
        // Sorted spans that overlap or touch are joined before being measured. Spans 0-10, 5-15
        // and 20-30 become 0-15 and 20-30, so 25 rows are covered. Taking the larger bottom keeps
        // a short span inside a tall one from cutting it off.
        for (uint32_t i = 0; i < m;) {
            uint64_t top = spans[i].top, bottom = spans[i].bottom;
            for (i++; i < m && spans[i].top <= bottom; i++) {
                bottom = std::max(bottom, spans[i].bottom);
            }
            covered += bottom - top;
        }
        total += covered * (right - left);
    }
    return total;
}
