// Screen target 0: the four guest-backed screen-target commands, the dirty
// list and guest-write tracking of the bound surface (fixed lists of 32
// rectangles merged by area cost), the barrier a yielding command buffer
// holds, the supersede of pending readbacks on a flip, and the rectangle
// helpers the flush, the quiesces and the direct scan-out share.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "ui/console.h"
#include "util/log.h"

#include <algorithm>
#include <cstring>

// ---- Rectangle helpers ----

namespace
{
// Folds three cases into one null: no surface, no mip array, and a zero mip count. Callers
// therefore test a single pointer before they read a size.
const VMSVGA3DSurfaceImage *image0(const VMSVGA3DSurface *surface)
{
    return surface && surface->mips && surface->mip_count ? &surface->mips[0] : nullptr;
}

// Widened before adding, because x and w come as full 32-bit values. With x = 0xFFFFFFFF and w = 2
// the edge is 0x100000001, where a 32-bit sum would wrap to 1 and make the rectangle look tiny.
uint64_t right_of(const SVGA3dRect &r)
{
    return (uint64_t)r.x + r.w;
}

uint64_t bottom_of(const SVGA3dRect &r)
{
    return (uint64_t)r.y + r.h;
}

// Saturates instead of truncating, so an extent of exactly 2^32 becomes 0xFFFFFFFF and not 0.
uint32_t cap32(uint64_t v)
{
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v;
}
} // namespace

// Cuts the rectangle to image 0 of the surface and keeps its origin. Returns false, with the
// rectangle untouched, when there is no image, the rectangle is empty or it starts outside. On a
// surface 800 wide, x = 700 and w = 200 become w = 100.
bool vmsvga3d_screen_target_clip_rect(const VMSVGA3DSurface *surface, SVGA3dRect *rect)
{
    const VMSVGA3DSurfaceImage *img = image0(surface);
    if (!img || !rect->w || !rect->h || rect->x >= img->size.width || rect->y >= img->size.height) {
        return false;
    }
    // The test above guarantees x < width and y < height, so neither subtraction can wrap.
    rect->w = std::min(rect->w, img->size.width - rect->x);
    rect->h = std::min(rect->h, img->size.height - rect->y);
    return true;
}

// An exact comparison: a larger rectangle at the origin does not count as full. Callers clip
// first, which turns an oversized rectangle into an exact match.
bool vmsvga3d_screen_target_rect_is_full(const VMSVGA3DSurface *surface, const SVGA3dRect *rect)
{
    const VMSVGA3DSurfaceImage *img = image0(surface);
    return img && rect->x == 0 && rect->y == 0 && rect->w == img->size.width &&
           rect->h == img->size.height;
}

// Bounding box of both, including area that neither covers. An empty input is not special: it
// still pulls the box to its origin, so filter empties before calling.
SVGA3dRect vmsvga3d_screen_target_rect_union(const SVGA3dRect &a, const SVGA3dRect &b)
{
    // Edges stop at 2^32, one past the largest coordinate. An extent then exceeds 32 bits just
    // when the box starts at 0 and reaches that limit, and cap32 takes care of that case.
    const uint64_t limit = 1ull << 32;
    SVGA3dRect u;
    u.x = std::min(a.x, b.x);
    u.y = std::min(a.y, b.y);
    uint64_t right = std::min(std::max(right_of(a), right_of(b)), limit);
    uint64_t bottom = std::min(std::max(bottom_of(a), bottom_of(b)), limit);
    u.w = cap32(right - u.x);
    u.h = cap32(bottom - u.y);
    return u;
}

// Shared edges count as inside, so a rectangle contains its own duplicate. The list add relies on
// this to swallow repeats.
bool vmsvga3d_screen_target_rect_contains(const SVGA3dRect &outer, const SVGA3dRect &inner)
{
    return inner.x >= outer.x && inner.y >= outer.y && right_of(inner) <= right_of(outer) &&
           bottom_of(inner) <= bottom_of(outer);
}

// The 64-bit product cannot overflow for two 32-bit factors, but the sum of two such areas can,
// hence area_add.
uint64_t vmsvga3d_screen_target_rect_area(const SVGA3dRect &r)
{
    return (uint64_t)r.w * r.h;
}

namespace
{
// SUM = A + B unless it overflows.
bool area_add(uint64_t a, uint64_t b, uint64_t *sum)
{
    return !__builtin_add_overflow(a, b, sum);
}

// The union may waste at most a quarter of the summed area.
bool merge_is_efficient(const SVGA3dRect &a, const SVGA3dRect &b)
{
    // Two touching 100x100 squares sum to 20000, padded to 25000; their union is 20000, so they
    // merge. With a gap of 50 the union is 25000 and still merges, with a gap of 100 it is 30000
    // and they stay apart. Overlap is counted twice in the sum, which gives overlapping pairs more
    // room.
    uint64_t sum, padded;
    if (!area_add(vmsvga3d_screen_target_rect_area(a), vmsvga3d_screen_target_rect_area(b), &sum) ||
        !area_add(sum, sum / 4, &padded)) {
        // Sums too large for 64 bits count as efficient. Merging loses no coverage, it can merely
        // add some, so this is the side to err on.
        return true;
    }
    return padded >= vmsvga3d_screen_target_rect_area(vmsvga3d_screen_target_rect_union(a, b));
}

// Merges the pair whose union wastes least into slot i; the list shrinks
// by one.
void merge_cheapest_pair(SVGA3dRect *rects, uint32_t *count)
{
    // Needs at least two entries, since the pair (0, 1) is the starting choice. The caller runs it
    // on a full list, where 32 entries give 496 pairs to compare.
    uint32_t best_i = 0, best_j = 1;
    uint64_t best_cost = UINT64_MAX, best_area = UINT64_MAX;
    for (uint32_t i = 0; i < *count; i++) {
        for (uint32_t j = i + 1; j < *count; j++) {
            uint64_t area = vmsvga3d_screen_target_rect_area(
                vmsvga3d_screen_target_rect_union(rects[i], rects[j]));
            // The cost stays 0 when the union is no larger than the summed areas, and also when
            // that sum overflows. Such pairs win over any that would add uncovered area.
            uint64_t sum, cost = 0;
            if (area_add(vmsvga3d_screen_target_rect_area(rects[i]),
                         vmsvga3d_screen_target_rect_area(rects[j]), &sum) &&
                area > sum) {
                cost = area - sum;
            }
            // Equal costs are settled by the smaller union, which keeps the surviving rectangles
            // tight.
            if (cost < best_cost || (cost == best_cost && area < best_area)) {
                best_cost = cost;
                best_area = area;
                best_i = i;
                best_j = j;
            }
        }
    }
    // j starts at i + 1, so best_i < best_j <= last. The merged slot is therefore never the one
    // dropped, and moving the last entry into best_j cannot overwrite the union just stored.
    rects[best_i] = vmsvga3d_screen_target_rect_union(rects[best_i], rects[best_j]);
    uint32_t last = *count - 1;
    if (best_j != last) {
        rects[best_j] = rects[last];
    }
    // Slots past the count are kept zeroed, as the clear functions also leave them.
    rects[last] = SVGA3dRect{};
    *count = last;
}

// Fills the gap with the last entry, so order is not preserved and index i may now hold an entry
// not yet looked at. A caller walking the list must restart or look at i again. The count must not
// be 0.
void remove_at(SVGA3dRect *rects, uint32_t *count, uint32_t i)
{
    uint32_t last = *count - 1;
    rects[i] = rects[last];
    rects[last] = SVGA3dRect{};
    *count = last;
}
} // namespace

void vmsvga3d_screen_target_rect_list_add(SVGA3dRect *rects, uint32_t *count, SVGA3dRect rect)
{
    // Adds a rectangle so that the list still covers everything it covered before, plus the new
    // area. Each restart follows a step that removed at least one entry, so the loop ends. The
    // scan begins at index 0 again because a rectangle grown by a union may now contain, or merge
    // well with, entries it passed earlier.
    for (;;) {
        bool changed = false;
        for (uint32_t i = 0; i < *count; i++) {
            // Returning here is also right after earlier merges: the entries removed so far lie
            // inside rect, and rect lies inside this entry.
            if (vmsvga3d_screen_target_rect_contains(rects[i], rect)) {
                return;
            }
            if (vmsvga3d_screen_target_rect_contains(rect, rects[i])) {
                remove_at(rects, count, i);
                changed = true;
                break;
            }
            // The grown rectangle is not stored yet. It stays in hand and goes through the whole
            // scan again as if it were new.
            if (merge_is_efficient(rect, rects[i])) {
                rect = vmsvga3d_screen_target_rect_union(rect, rects[i]);
                remove_at(rects, count, i);
                changed = true;
                break;
            }
        }
        if (changed) {
            continue;
        }
        // A full list gives up one slot by merging its cheapest pair, even if that pair fails the
        // efficiency test. The scan then runs once more, because the new union may already contain
        // rect.
        if (*count >= VMSVGA3D_SCREEN_TARGET_RECTS) {
            merge_cheapest_pair(rects, count);
            continue;
        }
        // Reached just when the count is below the limit, so the write stays inside the array.
        rects[(*count)++] = rect;
        return;
    }
}

// True when every rectangle lies wholly inside the defined screen; an empty list passes. Unlike
// the clip helper it changes nothing and rejects partial overlap.
bool vmsvga3d_screen_target_rects_in_scanout(vmsvga_state_s *s, const SVGA3dRect *rects,
                                             uint32_t count)
{
    if (!s) {
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        const SVGA3dRect &r = rects[i];
        // The origin is tested first so the subtractions cannot wrap, and x + w is never formed.
        // On a screen 1024 wide, x = 1000 with w = 24 passes and w = 25 fails.
        if (r.x >= s->screen_width || r.y >= s->screen_height || r.w > s->screen_width - r.x ||
            r.h > s->screen_height - r.y) {
            return false;
        }
    }
    return true;
}

// Both the format number and the layout in the descriptor must agree. The layout has to be one
// pixel per block, four bytes, with blue in the lowest byte, then green, then red. Alpha may have
// 0 or 8 bits, but its offset must be 24 in either case.
bool vmsvga3d_screen_target_direct_format_compatible(const VMSVGA3DSurface *surface,
                                                     const svga3d_surface_desc *desc)
{
    if (!surface || !desc) {
        return false;
    }
    uint32_t f = surface->format;
    bool listed = f == SVGA3D_X8R8G8B8 || f == SVGA3D_A8R8G8B8 || (f >= 114 && f <= 117) ||
                  f == SVGA3D_B8G8R8A8_UNORM || f == SVGA3D_B8G8R8X8_UNORM;
    return listed && desc->block_size.width == 1 && desc->block_size.height == 1 &&
           desc->block_size.depth == 1 && desc->bytes_per_block == 4 &&
           desc->pitch_bytes_per_block == 4 && desc->bitDepth.blue == 8 &&
           desc->bitDepth.green == 8 && desc->bitDepth.red == 8 && desc->bitOffset.blue == 0 &&
           desc->bitOffset.green == 8 && desc->bitOffset.red == 16 &&
           (desc->bitDepth.alpha == 0 || desc->bitDepth.alpha == 8) && desc->bitOffset.alpha == 24;
}

// The single masked comparison demands that the screen-target flag is set and that the volume and
// 1D flags are both clear. Together with depth 1 this leaves one flat image, which is what the
// rectangle code assumes.
bool vmsvga3d_screen_target_surface_bindable(const VMSVGA3DSurface *surface)
{
    const VMSVGA3DSurfaceImage *img = image0(surface);
    return img && img->size.depth == 1 && surface->format != SVGA3D_BUFFER &&
           (surface->surface_flags & (SVGA3D_SURFACE_SCREENTARGET | SVGA3D_SURFACE_VOLUME |
                                      SVGA3D_SURFACE_1D)) == SVGA3D_SURFACE_SCREENTARGET;
}

// The limit check guards the array index, so a sid taken straight from a command may be passed in.
// The result can still be null for an empty slot.
VMSVGA3DSurface *vmsvga3d_screen_target_surface(vmsvga_state_s *s, uint32_t sid)
{
    if (!s || !s->svga3d || sid >= VMSVGA3D_SCREEN_SID_LIMIT) {
        return nullptr;
    }
    return s->svga3d->surfaces[sid];
}

// Takes the state itself and does not test it, so callers check for null first. A count of 0 is
// what lets another sid take the list over in the mark function.
void vmsvga3d_screen_target_dirty_clear(vmsvga3d_state_s *state)
{
    state->screen_target_dirty_sid = VMSVGA3D_NO_SID;
    state->screen_target_dirty_count = 0;
    std::fill(std::begin(state->screen_target_dirty_rects),
              std::end(state->screen_target_dirty_rects), SVGA3dRect{});
}

// Drops the pending commit as a whole. The flag matters beyond this record: while it is set, a
// flip is not allowed to supersede readbacks.
void vmsvga3d_screen_target_frontend_commit_clear(vmsvga3d_state_s *state)
{
    state->screen_target_frontend_commit_pending = false;
    state->screen_target_frontend_commit_sid = VMSVGA3D_NO_SID;
    state->screen_target_frontend_commit_backend = 0;
    state->screen_target_frontend_commit_sequence = 0;
}

// ---- The dirty list and write tracking ----

bool vmsvga3d_screen_target_mark_dirty_live(vmsvga_state_s *s, uint32_t sid, uint32_t subresource,
                                            const SVGA3dRect *rect_in, bool presentation)
{
    // False means there is no device state or the list belongs to another sid. A rectangle that is
    // merely ignored returns true, so true does not prove that anything was added.
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state) {
        return false;
    }
    if (sid != state->active_screen_target_sid || subresource != 0) {
        return true;
    }
    SVGA3dRect rect = *rect_in;
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
    // Content that was never marked valid is not presented, and neither is a rectangle outside the
    // surface. Calls without the presentation flag stop here as well: a plain write leaves the
    // dirty list alone, and the pixels become due with an update or bind.
    if (!rect.w || !rect.h || !surface || !surface->screen_target_content_valid ||
        !vmsvga3d_screen_target_clip_rect(surface, &rect) || !presentation) {
        return true;
    }
    // All rectangles in the list share one owner. An empty list is taken over by the new sid; a
    // filled one with another owner is refused, since its coordinates refer to a different
    // surface.
    if (!state->screen_target_dirty_count) {
        state->screen_target_dirty_sid = sid;
    } else if (state->screen_target_dirty_sid != sid) {
        vmsvga_trace_line("VMVGA-SCREEN-TARGET phase=dirty-owner-mismatch active-sid=%u "
                          "dirty-sid=%u new-sid=%u rects=%u\n",
                          state->active_screen_target_sid, state->screen_target_dirty_sid, sid,
                          state->screen_target_dirty_count);
        return false;
    }
    // Deferral affects the trace alone here; the rectangle still goes into the list below.
    if (s->screen_frontend_deferred) {
        vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=present-pending sid=%u rect=%u,%u/%ux%u\n",
                          sid, rect.x, rect.y, rect.w, rect.h);
    }
    // A full rectangle covers whatever the list holds, so it replaces the contents at once instead
    // of going through the pairwise merge.
    if (vmsvga3d_screen_target_rect_is_full(surface, &rect)) {
        const SVGA3dRect &first = state->screen_target_dirty_rects[0];
        // Already a single full entry: repeated full-screen updates leave without rewriting the
        // list.
        if (state->screen_target_dirty_count == 1 && first.x == 0 && first.y == 0 &&
            first.w >= rect.w && first.h >= rect.h) {
            return true;
        }
        std::fill(std::begin(state->screen_target_dirty_rects),
                  std::end(state->screen_target_dirty_rects), SVGA3dRect{});
        state->screen_target_dirty_rects[0] = rect;
        state->screen_target_dirty_count = 1;
        return true;
    }
    vmsvga3d_screen_target_rect_list_add(state->screen_target_dirty_rects,
                                         &state->screen_target_dirty_count, rect);
    return true;
}

void vmsvga3d_screen_target_write_tracking_reset_live(vmsvga_state_s *s, bool valid)
{
    // Starts the guest-write list empty in either case. With valid set it follows the surface
    // bound now, so the binding must be made before the call; without it, writes go unrecorded
    // until tracking is turned on again.
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state) {
        return;
    }
    state->screen_target_write_sid = valid ? state->active_screen_target_sid : VMSVGA3D_NO_SID;
    state->screen_target_write_count = 0;
    std::fill(std::begin(state->screen_target_write_rects),
              std::end(state->screen_target_write_rects), SVGA3dRect{});
    // Asking for tracking while nothing is bound leaves it off, because the sid chosen above is
    // then the no-surface value.
    state->screen_target_write_tracking_valid =
        valid && state->screen_target_write_sid != VMSVGA3D_NO_SID;
}

namespace
{
void write_tracking_add(vmsvga_state_s *s, uint32_t sid, uint32_t subresource, SVGA3dRect rect)
{
    vmsvga3d_state_s *state = s->svga3d;
    // The sid must match both the bound surface and the one the list was started for. If the
    // binding moves without a reset, writes to the new surface do not mix with rectangles of the
    // old one.
    if (!state->screen_target_write_tracking_valid || sid != state->active_screen_target_sid ||
        sid != state->screen_target_write_sid || subresource != 0 || !rect.w || !rect.h ||
        sid >= VMSVGA3D_SCREEN_SID_LIMIT) {
        return;
    }
    VMSVGA3DSurface *surface = state->surfaces[sid];
    // The slot is empty although the sid is still bound, so the list has no surface to describe.
    // Tracking is switched off instead of skipping this one write.
    if (!surface) {
        vmsvga3d_screen_target_write_tracking_reset_live(s, false);
        return;
    }
    if (!vmsvga3d_screen_target_clip_rect(surface, &rect)) {
        return;
    }
    vmsvga3d_screen_target_rect_list_add(state->screen_target_write_rects,
                                         &state->screen_target_write_count, rect);
}

// A write of BOX into SID: guest bytes, or what the device rendered.
bool surface_written(vmsvga_state_s *s, uint32_t sid, uint32_t subresource, const SVGA3dBox *box,
                     bool device)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state) {
        return false;
    }
    // Just depth slice 0 is followed, in line with the depth of 1 required for binding. Empty
    // boxes and other slices count as handled, so the result is true.
    if (box->z != 0 || box->d == 0 || box->w == 0 || box->h == 0) {
        return true;
    }
    SVGA3dRect rect = {box->x, box->y, box->w, box->h};
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
    const char *source = device ? "render" : "write";
    if (surface && subresource == 0) {
        // A write wholly outside image 0 ends here, before it could mark the content valid.
        if (!vmsvga3d_screen_target_clip_rect(surface, &rect)) {
            return true;
        }
        // One write, even a partial one, makes the content valid. Without this step the mark
        // function would drop later presentations of the surface.
        surface->screen_target_content_valid = true;
        vmsvga3d_screen_handoff_device_write(surface, &rect, device);
        if (s->screen_frontend_deferred) {
            vmsvga3d_screen_handoff_coverage_add_live(s, sid, subresource, &rect, source);
        }
    } else if (s->screen_frontend_deferred) {
        // Without a surface, or for another subresource, there is no image 0 to clip against. The
        // coverage call gets the rectangle as the box gave it.
        vmsvga3d_screen_handoff_coverage_add_live(s, sid, subresource, &rect, source);
    }
    write_tracking_add(s, sid, subresource, rect);
    // The false argument means no presentation, so the dirty list does not change here.
    return vmsvga3d_screen_target_mark_dirty_live(s, sid, subresource, &rect, false);
}
} // namespace

bool vmsvga3d_surface_changed_live(vmsvga_state_s *s, uint32_t sid, uint32_t subresource,
                                   const SVGA3dBox *box)
{
    return surface_written(s, sid, subresource, box, false);
}

bool vmsvga3d_surface_rendered_live(vmsvga_state_s *s, uint32_t sid, uint32_t subresource,
                                    const SVGA3dBox *box)
{
    return surface_written(s, sid, subresource, box, true);
}

// ---- The barrier ----

void vmsvga3d_screen_target_barrier_clear_live(vmsvga_state_s *s)
{
    // Puts the barrier back to idle, with the retry delay at its starting value of 1. Nothing is
    // returned to the dirty list, so use the restore function if the captured rectangles still
    // have to be shown.
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state) {
        return;
    }
    state->screen_target_barrier_active = false;
    state->screen_target_barrier_sid = VMSVGA3D_NO_SID;
    state->screen_target_barrier_sequence = 0;
    state->screen_target_barrier_retry_ms = 1;
    state->screen_target_barrier_inflight_count = 0;
    state->screen_target_barrier_dirty_count = 0;
    std::fill(std::begin(state->screen_target_barrier_inflight_rects),
              std::end(state->screen_target_barrier_inflight_rects), SVGA3dRect{});
    std::fill(std::begin(state->screen_target_barrier_dirty_rects),
              std::end(state->screen_target_barrier_dirty_rects), SVGA3dRect{});
}

void vmsvga3d_screen_target_barrier_capture_live(vmsvga_state_s *s)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    // A second capture while the barrier is held does nothing. Otherwise a repeated command would
    // replace the saved rectangles with whatever the live list holds by then.
    if (!state || state->screen_target_barrier_active) {
        return;
    }
    state->screen_target_barrier_active = true;
    // The sid is remembered because the binding may change while the barrier is held; the restore
    // compares the two.
    state->screen_target_barrier_sid = state->active_screen_target_sid;
    state->screen_target_barrier_sequence = 0;
    state->screen_target_barrier_retry_ms = 1;
    uint32_t n = std::min(state->screen_target_dirty_count, VMSVGA3D_SCREEN_TARGET_RECTS);
    std::fill(std::begin(state->screen_target_barrier_dirty_rects),
              std::end(state->screen_target_barrier_dirty_rects), SVGA3dRect{});
    // The rectangles are moved, not shared: copied first, then cleared from the live list. New
    // presentations therefore collect separately from the ones the barrier holds.
    std::copy_n(state->screen_target_dirty_rects, n, state->screen_target_barrier_dirty_rects);
    state->screen_target_barrier_dirty_count = n;
    vmsvga3d_screen_target_dirty_clear(state);
}

void vmsvga3d_screen_target_barrier_restore_live(vmsvga_state_s *s, bool discard_async)
{
    // Undoes a capture: the in-flight and the saved dirty rectangles go back to the live list, and
    // the barrier ends. Without an active barrier it does nothing.
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state || !state->screen_target_barrier_active) {
        return;
    }
    uint32_t sid = state->screen_target_barrier_sid;
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
    if (surface) {
        if (discard_async && surface->dxvk_surface) {
            vmsvga3d_screen_target_async_discard_live(s, surface);
        }
        const VMSVGA3DSurfaceImage *img = image0(surface);
        // If another surface has been bound since, or the image has no size, the saved rectangles
        // are dropped. They would describe pixels of a surface that is no longer shown.
        if (sid == state->active_screen_target_sid && img && img->size.width && img->size.height) {
            // Copies first: re-adding goes through the live list.
            SVGA3dRect inflight[VMSVGA3D_SCREEN_TARGET_RECTS], dirty[VMSVGA3D_SCREEN_TARGET_RECTS];
            uint32_t ni =
                std::min(state->screen_target_barrier_inflight_count, VMSVGA3D_SCREEN_TARGET_RECTS);
            uint32_t nd =
                std::min(state->screen_target_barrier_dirty_count, VMSVGA3D_SCREEN_TARGET_RECTS);
            std::copy_n(state->screen_target_barrier_inflight_rects, ni, inflight);
            std::copy_n(state->screen_target_barrier_dirty_rects, nd, dirty);
            // With the list empty, the first rectangle added makes sid the owner, so the owner
            // check cannot refuse the ones that follow.
            vmsvga3d_screen_target_dirty_clear(state);
            for (uint32_t i = 0; i < ni; i++) {
                // Going through the mark function clips each rectangle to the surface and merges
                // it again, so both saved lists together still fit the fixed limit.
                vmsvga3d_screen_target_mark_dirty_live(s, sid, 0, &inflight[i], true);
            }
            for (uint32_t i = 0; i < nd; i++) {
                vmsvga3d_screen_target_mark_dirty_live(s, sid, 0, &dirty[i], true);
            }
            vmsvga3d_screen_target_write_tracking_reset_live(s, false);
        }
    }
    // Runs even when the surface is gone or no longer bound, so the barrier does not outlive a
    // restore.
    vmsvga3d_screen_target_barrier_clear_live(s);
}

// ---- The scan-out alias ----

bool vmsvga3d_screen_target_scanout_alias_matches_live(vmsvga_state_s *s,
                                                       const uint8_t *expected_base,
                                                       uint32_t expected_stride)
{
    // True when the console surface shows the screen storage itself and not a copy: same base
    // address, same size, 32 bits per pixel and same stride. A difference in any one of them would
    // put pixels in the wrong place.
    if (!s || !expected_base || !expected_stride || !s->screen_defined || !vmsvga_mode_valid(s) ||
        !s->screen_width || !s->screen_height) {
        return false;
    }
    DisplaySurface *surface = zuvo_console_surface(s->vga.con);
    return surface && surface_data(surface) == expected_base &&
           (uint32_t)surface_width(surface) == s->screen_width &&
           (uint32_t)surface_height(surface) == s->screen_height &&
           surface_bits_per_pixel(surface) == 32 &&
           (uint32_t)surface_stride(surface) == expected_stride;
}

bool vmsvga3d_screen_target_scanout_alias_ensure_live(vmsvga_state_s *s)
{
    // While the front end is deferred or holding frames, nothing is checked and the answer is
    // true. A true result is thus permission to go on, not proof that the console surface matches.
    if (s->screen_frontend_deferred || s->screen_frontend_hold_frames) {
        return true;
    }
    uint8_t *base = nullptr;
    uint32_t stride = 0;
    size_t size = 0;
    if (!vmsvga_screen_storage(s, &base, &stride, &size)) {
        return false;
    }
    // Computed in 64 bits so a large stride cannot wrap past the size check. A stride of 4096 over
    // 768 rows needs 3145728 bytes; a smaller storage is refused.
    uint64_t need = (uint64_t)stride * s->screen_height;
    if (!need || need > size) {
        return false;
    }
    if (vmsvga3d_screen_target_scanout_alias_matches_live(s, base, stride)) {
        return true;
    }
    // The effect of the size check is not assumed: the console surface is compared once more, and
    // that comparison is the result.
    vmsvga_check_size(s);
    return vmsvga3d_screen_target_scanout_alias_matches_live(s, base, stride);
}

// ---- The commands ----

namespace
{
bool entry_read(vmsvga_state_s *s, SVGAOTableScreenTargetEntry *entry)
{
    // Index 0 is fixed because the handler drops commands for any other screen target.
    return vmsvga3d_otable_read(s, SVGA_OTABLE_SCREENTARGET, 0, sizeof(*entry), entry,
                                sizeof(*entry));
}

bool entry_write(vmsvga_state_s *s, const SVGAOTableScreenTargetEntry *entry)
{
    return vmsvga3d_otable_write(s, SVGA_OTABLE_SCREENTARGET, 0, sizeof(*entry), entry,
                                 sizeof(*entry));
}

bool screen_quiesce(vmsvga_state_s *s)
{
    // Picks the quiesce that belongs to the device's mode. On false the define and destroy
    // commands stop before they write the table entry.
    return s->svga3d_capable ? vmsvga3d_screen_target_quiesce_live(s)
                             : vmsvga2d_screen_target_quiesce_live(s);
}

// Define and destroy start the screen target's bookkeeping over.
void target_reset(vmsvga_state_s *s)
{
    // Both callers quiesce the screen first. Just the owner of the dirty list is reset here, not
    // its count or rectangles, and last_presented_sid is kept too.
    vmsvga3d_state_s *state = s->svga3d;
    state->active_screen_target_sid = VMSVGA3D_NO_SID;
    state->screen_target_dirty_sid = VMSVGA3D_NO_SID;
    vmsvga3d_screen_target_frontend_commit_clear(state);
    vmsvga3d_screen_target_write_tracking_reset_live(s, false);
    vmsvga3d_screen_handoff_coverage_reset_live(s, VMSVGA3D_NO_SID, false);
}

void target_define(vmsvga_state_s *s, const SVGA3dCmdDefineGBScreenTarget &c)
{
    // Checked before the quiesce, so a size outside 1 to 8192 has no effect at all on the running
    // screen.
    if (c.width < 1 || c.width > 8192 || c.height < 1 || c.height > 8192) {
        return;
    }
    if (!screen_quiesce(s)) {
        return;
    }
    SVGAOTableScreenTargetEntry e = {};
    // A newly defined target has no surface; the no-surface sid says so explicitly, since the
    // zeroed entry would name sid 0.
    e.image = {VMSVGA3D_NO_SID, 0, 0};
    e.width = c.width;
    e.height = c.height;
    e.xRoot = c.xRoot;
    e.yRoot = c.yRoot;
    e.flags = c.flags;
    e.dpi = c.dpi;
    // target_reset reads s->svga3d without a test, so the state has to exist before it is called.
    if (!entry_write(s, &e) || !vmsvga3d_state_ensure(s)) {
        return;
    }
    target_reset(s);
    // For these two generations the screen is defined as deferred. The bind, the mark function and
    // the alias check all behave differently while that deferral lasts.
    bool defer = s->vgpu_generation == 10 || s->vgpu_generation == 11;
    vmsvga_screen_define(s, 0, (c.flags & 1) ? 3 : 1, c.width, c.height, c.xRoot, c.yRoot, false,
                         VMSVGA3D_NO_SID, 0, 0, 0, defer);
}

void target_destroy(vmsvga_state_s *s)
{
    if (!screen_quiesce(s)) {
        return;
    }
    SVGAOTableScreenTargetEntry e = {};
    if (!entry_write(s, &e)) {
        return;
    }
    // The state may not have been created yet; the screen itself is destroyed in either case.
    if (s->svga3d) {
        target_reset(s);
    }
    vmsvga_screen_destroy(s, 0);
}

// The surface of SID when it exists and has image 0.
VMSVGA3DSurface *surface_with_image(vmsvga_state_s *s, uint32_t sid)
{
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
    return image0(surface) ? surface : nullptr;
}

bool try_supersede_flip(vmsvga_state_s *s, uint32_t old_sid, uint32_t new_sid,
                        const SVGAOTableScreenTargetEntry &entry, bool entry_changes)
{
    // Decides whether a flip may drop the old surface's outstanding readbacks instead of waiting
    // for them. This holds when the new surface replaces every pixel on the screen. On false the
    // caller falls back to the full quiesce, so refusing costs time but no pixels.
    vmsvga3d_state_s *state = s->svga3d;
    VMSVGA3DSurface *fresh = vmsvga3d_screen_target_surface(s, new_sid);
    // entry_changes is required because bind_finish marks the whole new frame dirty just when the
    // entry's sid changes. Without that mark, dropping the old rectangles would leave stale
    // pixels. The limit check also covers the array access with old_sid further down.
    if (!s->dxvk || !fresh || !entry_changes || old_sid >= VMSVGA3D_SCREEN_SID_LIMIT ||
        !s->screen_defined || !s->screen_width || !s->screen_height ||
        s->screen_frontend_deferred || s->screen_handoff_active || s->screen_direct_active ||
        state->screen_target_frontend_commit_pending ||
        vmsvga3d_dxvk_retired_screen_readback_count(s->dxvk, 11) != 0) {
        return false;
    }
    // Rectangles owned by some other surface are not this flip's to discard.
    if (state->screen_target_dirty_count && state->screen_target_dirty_sid != old_sid) {
        return false;
    }
    const VMSVGA3DSurfaceImage *img = image0(fresh);
    // Surface, table entry and screen must agree in size. On a 1920x1080 screen a 1280x720 surface
    // would leave old pixels around it, and those still need the readback this path would drop.
    if (!fresh->screen_target_content_valid || !img || img->size.width != s->screen_width ||
        img->size.height != s->screen_height || entry.width != s->screen_width ||
        entry.height != s->screen_height) {
        return false;
    }
    const svga3d_surface_desc *desc = nullptr;
    if (!vmsvga3d_present_format(fresh, &desc) ||
        !vmsvga3d_screen_target_direct_format_compatible(fresh, desc)) {
        return false;
    }
    VMSVGA3DSurface *old = state->surfaces[old_sid];
    if (!old || !old->dxvk_surface) {
        return false;
    }
    VMSVGA3DD3D9RuntimeSurfaceInfo info;
    // The retire call below works on the Direct3D 9 side, so the old surface must be resident
    // there and not in Direct3D 11.
    if (!vmsvga3d_d3d9_runtime_surface_info(s, old, &info) || !info.resident ||
        old->dxvk_surface->d3d11_resident) {
        return false;
    }
    if (vmsvga3d_dxvk_d3d9_screen_readback_has_pending(old->dxvk_surface)) {
        VMSVGA3DDxvkScreenReadbackRetireResult r =
            vmsvga3d_dxvk_d3d9_screen_readback_retire_latest(s->dxvk, old->dxvk_surface, old_sid);
        // Idle and retired both mean that no readback of the old surface is left outstanding.
        // Other results go back to the quiesce, with the dirty list still intact.
        if (r != VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_IDLE &&
            r != VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED) {
            return false;
        }
    }
    // Done last, once no check can fail any more. The lost rectangles are made good by the
    // full-frame mark in bind_finish.
    vmsvga3d_screen_target_dirty_clear(state);
    vmsvga3d_screen_target_write_tracking_reset_live(s, false);
    vmsvga_trace_screen_readback_supersede(s, old_sid);
    return true;
}

// The swap partner of a switch to NEW_SID, with the lines of the hand-off
// and the front-end hold; then the note and the new binding.
void target_switch(vmsvga_state_s *s, uint32_t active, uint32_t new_sid, bool cpu)
{
    // The cpu flag changes just the trace text; both variants bind in the same way.
    vmsvga3d_state_s *state = s->svga3d;
    VMSVGA3DSurface *fresh = vmsvga3d_screen_target_surface(s, new_sid);
    uint32_t partner;
    if (s->screen_frontend_deferred) {
        vmsvga_trace_line("%s phase=%s sid=%u old-sid=%u content-valid=%u\n",
                          cpu ? "VMVGA-2D-SCREEN-HANDOFF" : "VMVGA-SCREEN-HANDOFF",
                          active == VMSVGA3D_NO_SID ? "target-arm" : "target-flip", new_sid, active,
                          fresh && fresh->screen_target_content_valid);
        // With nothing bound, the partner is the surface shown last. If A is unbound and B bound
        // afterwards, the active sid is the no-surface value but last_presented_sid is still A, so
        // the pair noted is A and B.
        partner = active != VMSVGA3D_NO_SID ? active : state->last_presented_sid;
    } else if (active != VMSVGA3D_NO_SID) {
        partner = active;
    } else {
        partner = state->last_presented_sid;
        if (s->screen_defined && s->svga_surface_bound &&
            (s->vgpu_generation == 10 || s->vgpu_generation == 11)) {
            // Binding again after an unbind holds the front end for one frame. While the hold
            // lasts, the alias check above returns early and leaves the console surface as it is.
            s->screen_frontend_hold_frames = 1;
            if (vmsvga_trace_enabled()) {
                vmsvga_trace_line("VMVGA-FRONTEND-HOLD phase=%s frames=%u sid=%u old-sid=%u "
                                  "generation=%u\n",
                                  cpu ? "arm-2d-target-rebind" : "arm-target-rebind", 1u, new_sid,
                                  active, (uint32_t)s->vgpu_generation);
                s->trace_activity_seq++;
            }
        }
    }
    vmsvga3d_note_swapchain_flip_alpha(s, partner, new_sid);
    state->last_presented_sid = new_sid;
    state->active_screen_target_sid = new_sid;
}

// Steps common to both variants once the binding is made.
void bind_finish(vmsvga_state_s *s, uint32_t old, uint32_t new_sid, bool update, uint32_t active,
                 const SVGAOTableScreenTargetEntry &entry)
{
    // Old is the sid from the table entry, not the one bound in the device. When it changes,
    // recorded writes belong to the previous surface and are thrown away.
    if (old != new_sid) {
        vmsvga3d_screen_target_write_tracking_reset_live(s, false);
        // Coverage starts counting just for a real surface on a deferred screen; otherwise it is
        // reset and left off.
        vmsvga3d_screen_handoff_coverage_reset_live(
            s, new_sid, new_sid != VMSVGA3D_NO_SID && s->screen_frontend_deferred);
    }
    // The first bind on a deferred screen is not marked as presented; a flip from one bound
    // surface to another is.
    if (update && (!s->screen_frontend_deferred || active != VMSVGA3D_NO_SID)) {
        // Uses the entry's size, which the mark function clips to the surface. The sid is read
        // from the state, so the new binding must already be in place.
        SVGA3dRect full = {0, 0, entry.width, entry.height};
        vmsvga3d_screen_target_mark_dirty_live(s, s->svga3d->active_screen_target_sid, 0, &full,
                                               true);
    }
}

// What a bind changes: the entry's old sid, the bound one, the new one and
// the entry as it is to be written.
struct Binding {
    // Old comes from the table entry and active from the device state. They can differ, which is
    // why a bind may have to rewrite the entry without switching, or the reverse.
    SVGAOTableScreenTargetEntry entry, next;
    uint32_t old, active, fresh;
    bool rewrite, update;
};

// The checks both variants make first; false ends the command.
bool bind_prepare(vmsvga_state_s *s, const SVGA3dCmdBindGBScreenTarget &c, Binding *b)
{
    // Just face 0 and mip level 0 can be shown, as the rest of the code works on image 0.
    if (c.image.face != 0 || c.image.mipmap != 0 || !s->svga3d) {
        return false;
    }
    // Confirms that the sid fits the surface table. Whether such a surface exists and can be shown
    // is checked by the callers.
    if (c.image.sid != VMSVGA3D_NO_SID &&
        !vmsvga3d_otable_index_valid(s, SVGA_OTABLE_SURFACE, c.image.sid,
                                     sizeof(SVGAOTableSurfaceEntry))) {
        return false;
    }
    if (!entry_read(s, &b->entry)) {
        return false;
    }
    b->old = b->entry.image.sid;
    b->active = s->svga3d->active_screen_target_sid;
    b->fresh = c.image.sid;
    b->rewrite = b->old != b->fresh;
    b->update = b->rewrite && b->fresh != VMSVGA3D_NO_SID;
    // Starts from the entry as read, so size, position and flags survive and the image alone
    // changes.
    b->next = b->entry;
    b->next.image = {b->fresh, 0, 0};
    return true;
}

void bind_3d(vmsvga_state_s *s, const SVGA3dCmdBindGBScreenTarget &c)
{
    Binding b;
    if (!bind_prepare(s, c, &b)) {
        return;
    }
    vmsvga3d_state_s *state = s->svga3d;
    uint32_t old = b.old, active = b.active, fresh = b.fresh;
    bool rewrite = b.rewrite, update = b.update;
    const SVGAOTableScreenTargetEntry &entry = b.entry, &next = b.next;
    // The device binding stays as it is: an unbind with nothing bound, or the same surface again.
    // No quiesce is needed, but the entry may still have to be brought in line.
    if ((fresh == VMSVGA3D_NO_SID && active == VMSVGA3D_NO_SID) ||
        (fresh == active && surface_with_image(s, fresh))) {
        if (rewrite && !entry_write(s, &next)) {
            return;
        }
        bind_finish(s, old, fresh, update, active, next);
        return;
    }
    if (fresh != VMSVGA3D_NO_SID &&
        !vmsvga3d_screen_target_surface_bindable(vmsvga3d_screen_target_surface(s, fresh))) {
        return;
    }
    // An active barrier leads here even if yielding is no longer allowed, so a wait that was begun
    // is also finished through the same path.
    if (s->cb_shadow_yield_allowed || state->screen_target_barrier_active) {
        bool pending = false;
        if (!vmsvga3d_screen_target_quiesce_yieldable_live(
                s, active != VMSVGA3D_NO_SID && fresh != VMSVGA3D_NO_SID, &pending)) {
            return;
        }
        // Neither the entry nor the binding has been changed so far, so the command can run again
        // from its start.
        if (pending) {
            s->cb_screen_target_yield_pending = true;
            return;
        }
    } else if (!try_supersede_flip(s, active, fresh, entry, rewrite) &&
               !vmsvga3d_screen_target_quiesce_live(s)) {
        return;
    }
    // Direct scan-out has to let go of the old surface before the binding moves. If it cannot, the
    // entry and the binding both keep their old values.
    if (s->screen_direct_active &&
        !vmsvga_screen_direct_detach(s, fresh == VMSVGA3D_NO_SID ? "target-unbind"
                                                                 : "target-switch")) {
        return;
    }
    // Written before the device state changes, so a failed write leaves the old surface bound.
    if (rewrite && !entry_write(s, &next)) {
        return;
    }
    if (fresh == VMSVGA3D_NO_SID) {
        // last_presented_sid is left alone, so the next bind can still find its swap partner.
        state->active_screen_target_sid = VMSVGA3D_NO_SID;
    } else {
        target_switch(s, active, fresh, false);
    }
    state->screen_target_dirty_sid = VMSVGA3D_NO_SID;
    bind_finish(s, old, fresh, update, active, next);
}

void bind_2d(vmsvga_state_s *s, const SVGA3dCmdBindGBScreenTarget &c)
{
    Binding b;
    if (!bind_prepare(s, c, &b)) {
        return;
    }
    vmsvga3d_state_s *state = s->svga3d;
    uint32_t old = b.old, active = b.active, fresh = b.fresh;
    bool rewrite = b.rewrite, update = b.update;
    const SVGAOTableScreenTargetEntry &next = b.next;
    if (fresh != VMSVGA3D_NO_SID &&
        !vmsvga3d_screen_target_surface_bindable(vmsvga3d_screen_target_surface(s, fresh))) {
        return;
    }
    if (rewrite && !entry_write(s, &next)) {
        return;
    }
    if (fresh == VMSVGA3D_NO_SID) {
        // Nothing to quiesce when no surface was bound; the entry alone has changed.
        if (active != VMSVGA3D_NO_SID) {
            if (!vmsvga2d_screen_target_quiesce_live(s) ||
                !vmsvga2d_screen_direct_materialize_mob_shadow_live_mode(s, "2d-target-unbind",
                                                                         true)) {
                return;
            }
            state->active_screen_target_sid = VMSVGA3D_NO_SID;
            state->screen_target_dirty_sid = VMSVGA3D_NO_SID;
        }
    } else if (fresh != active) {
        // Both steps run while the state still names the outgoing surface, since target_switch
        // overwrites that sid.
        if (!vmsvga2d_screen_target_quiesce_live(s) ||
            !vmsvga2d_screen_direct_materialize_mob_shadow_live_mode(s, "2d-target-switch", true)) {
            return;
        }
        target_switch(s, active, fresh, true);
        state->screen_target_dirty_sid = VMSVGA3D_NO_SID;
    }
    bind_finish(s, old, fresh, update, active, next);
}

void target_update(vmsvga_state_s *s, const SVGA3dCmdUpdateGBScreenTarget &c)
{
    SVGAOTableScreenTargetEntry entry;
    // An update needs a bound surface in the table entry. Without device state the entry is not
    // even read.
    if (!s->svga3d || !entry_read(s, &entry) || entry.image.face != 0 || entry.image.mipmap != 0 ||
        entry.image.sid == VMSVGA3D_NO_SID) {
        return;
    }
    SVGAOTableSurfaceEntry surface_entry;
    // The surface must also have a memory object attached; without one the update is ignored.
    if (!vmsvga3d_otable_read(s, SVGA_OTABLE_SURFACE, entry.image.sid, sizeof(surface_entry),
                              &surface_entry, sizeof(surface_entry)) ||
        surface_entry.mobid == SVGA3D_INVALID_ID) {
        return;
    }
    // The rectangle goes to the surface bound in the device, not to the sid in the entry. It comes
    // unchecked from the command, and the mark function clips it or drops it if empty.
    vmsvga3d_screen_target_mark_dirty_live(s, s->svga3d->active_screen_target_sid, 0, &c.rect,
                                           true);
}

} // namespace

bool vmsvga_handle_gb_screen_target(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                    uint32_t fifo_start)
{
    void *data = nullptr;
    uint32_t size = 0;
    // No payload was obtained, so there is nothing to release. The result is true here too: it
    // says nothing about whether a command took effect.
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &data, &size)) {
        return true;
    }
    switch (cmd) {
    case SVGA_3D_CMD_DEFINE_GB_SCREENTARGET: {
        SVGA3dCmdDefineGBScreenTarget c;
        // A payload that does not fit the command, or another screen target, is skipped silently.
        if (vmsvga3d_payload_as(data, size, &c) && c.stid == 0) {
            target_define(s, c);
        }
        break;
    }
    case SVGA_3D_CMD_DESTROY_GB_SCREENTARGET: {
        uint32_t stid;
        if (vmsvga3d_payload_as(data, size, &stid) && stid == 0) {
            target_destroy(s);
        }
        break;
    }
    case SVGA_3D_CMD_BIND_GB_SCREENTARGET: {
        SVGA3dCmdBindGBScreenTarget c;
        if (vmsvga3d_payload_as(data, size, &c) && c.stid == 0) {
            if (s->svga3d_capable) {
                bind_3d(s, c);
            } else {
                bind_2d(s, c);
            }
        }
        break;
    }
    // Any command other than the three above is treated as an update, so the caller must pass just
    // these four.
    default: {
        SVGA3dCmdUpdateGBScreenTarget c;
        if (vmsvga3d_payload_as(data, size, &c) && c.stid == 0) {
            target_update(s, c);
        }
        break;
    }
    }
    // The cases leave by break so that they all reach this release; a return inside the switch
    // would skip it.
    vmsvga3d_fifo_release_payload(s, data);
    return true;
}
