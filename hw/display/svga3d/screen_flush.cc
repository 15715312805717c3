// The screen target's way to the scan-out storage: the per-refresh flush
// (retired snapshots, the front-end deferral's time-out, then the dirty
// rectangles through the renderer's readback rings or synchronously), the
// asynchronous submit and poll with the hand-over of the adapter from the
// BZL to its own lock while the renderer copies, the quiesces that bring
// the screen up to date before it changes, and the CPU flush of an adapter
// without 3D, whose surfaces live in guest memory and CPU images only.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/svga3d/trace.h"
#include "util/perf-stat.h"

#include <algorithm>
#include <cstring>

namespace
{
// Capacity of every rectangle array on the stack here. Dirty and write counts are clamped to it
// before copying, and the renderer's polls get it as the room they may fill.
constexpr uint32_t kRects = VMSVGA3D_SCREEN_TARGET_RECTS;
// Frames drain() accepts before it gives up: three READY results pass, a fourth one fails the
// drain.
constexpr uint32_t kDrainFrames = 3;
// Budget for retired snapshots in one non-waiting service call. It takes effect only after the
// first entry, so one large snapshot still gets through.
constexpr uint32_t kRefreshRetiredEntries = 4;
// 32 MiB, compared with the sum of the sizes the renderer reports for the entries.
constexpr uint64_t kRefreshRetiredBytes = 0x2000000;

// Measures one scope: the constructor starts the statistic and the destructor ends it, so early
// returns are measured too. Copying is deleted because a copy would end the same measurement a
// second time.
class Counter
{
  public:
    explicit Counter(ZuvoPerfStat stat) : stat_(stat), start_(zuvo_perf_stats_begin(stat)) {}
    ~Counter() { zuvo_perf_stats_end(stat_, start_); }
    Counter(const Counter &) = delete;
    Counter &operator=(const Counter &) = delete;

  private:
    ZuvoPerfStat stat_;
    uint64_t start_;
};

// The base image, or null when there is no surface or no mip array. Callers that dereference the
// result at once must already have passed source_ok() or a test of their own.
VMSVGA3DSurfaceImage *image0(VMSVGA3DSurface *surface)
{
    return surface && surface->mips && surface->mip_count ? &surface->mips[0] : nullptr;
}

// A surface a screen target can show.
bool source_ok(const VMSVGA3DSurface *surface)
{
    // The mask demands that bit 0x10000 is set while 0x8000 and 0x40000 are clear. Flags of
    // 0x18000 leave 0x18000 after masking and are refused. The mip array is tested before mips[0]
    // is read.
    if (!surface || !surface->mips || !surface->mip_count || surface->format == SVGA3D_BUFFER ||
        (surface->surface_flags & 0x58000) != 0x10000 || surface->mips[0].size.depth != 1 ||
        surface->multisample_count > 1) {
        return false;
    }
    const svga3d_surface_desc *desc = nullptr;
    return vmsvga3d_present_surface_format_supported(surface, &desc);
}

// The scan-out storage as a readback destination (below 4 GiB).
bool scanout_target(vmsvga_state_s *s, VMSVGA3DScreenReadbackTarget *t, uint32_t bpp)
{
    uint8_t *base = nullptr;
    uint32_t stride = 0;
    size_t size = 0;
    // The size is widened to 64 bits so the comparison also holds where size_t has 32. On failure
    // the target is left unwritten, so callers must not use it.
    if (!vmsvga_screen_storage(s, &base, &stride, &size) || !base ||
        (uint64_t)size >= (1ull << 32)) {
        return false;
    }
    *t = {base, bpp, stride, size};
    return true;
}

// Turns origin and size into exclusive edges: x=10, w=20 becomes left=10, right=30. The casts
// check nothing; the asynchronous submit tests the 31-bit range before it calls this.
VMSVGA3DD3D9Rect to_d3d9(const SVGA3dRect &r)
{
    return {(int32_t)r.x, (int32_t)r.y, (int32_t)(r.x + r.w), (int32_t)(r.y + r.h)};
}

// A returned rectangle inside the current screen, as an SVGA3dRect.
bool from_d3d9(vmsvga_state_s *s, const VMSVGA3DD3D9Rect &r, SVGA3dRect *out)
{
    // The signs are tested first, since a negative edge cast to unsigned would look huge. The
    // rectangle is refused rather than clipped: on a screen 1024 wide, right=1024 passes and
    // right=1025 fails. The output stays untouched on failure.
    if (r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom ||
        (uint32_t)r.right > s->screen_width || (uint32_t)r.bottom > s->screen_height) {
        return false;
    }
    *out = {(uint32_t)r.left, (uint32_t)r.top, (uint32_t)(r.right - r.left),
            (uint32_t)(r.bottom - r.top)};
    return true;
}

// Clears the flag and the coverage together, because the coverage is consulted only while the
// deferral lasts.
void deferral_end(vmsvga_state_s *s)
{
    s->screen_frontend_deferred = false;
    vmsvga3d_screen_handoff_coverage_reset_live(s, VMSVGA3D_NO_SID, false);
}

// The hand-off coverage of a full frame while the front end is deferred.
struct Coverage {
    // Both counts are in pixels. The defaults describe a frame that was not measured: full stays
    // false, so such a frame cannot end the deferral.
    uint64_t covered = 0, total = 0;
    bool full = false;
};

// Measures how much of the base image was written during the current hand-off. The caller must
// have checked that the surface has an image, as it is dereferenced at once.
Coverage coverage_check(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t sid,
                        const char *prefix)
{
    vmsvga3d_state_s *state = s->svga3d;
    const VMSVGA3DSurfaceImage *img = image0(surface);
    Coverage c;
    c.total = (uint64_t)img->size.width * img->size.height;
    // Write rectangles count only when they carry the current epoch. After an overflow the list is
    // incomplete, so the coverage stays zero instead of being taken from a partial list.
    if (state->screen_handoff_coverage_active &&
        surface->screen_handoff_coverage_epoch == state->screen_handoff_coverage_epoch &&
        !surface->screen_handoff_write_overflow && surface->screen_handoff_write_count) {
        // The area of the union, not the sum: two 100x100 writes that overlap by 50x100 cover
        // 15000 pixels, not 20000.
        c.covered = vmsvga3d_screen_handoff_rect_union_area(surface->screen_handoff_write_rects,
                                                            surface->screen_handoff_write_count);
    }
    // An image without pixels has a total of zero and is never full, although covered equals total
    // there.
    c.full = c.total && c.covered == c.total;
    // Hundredths of a percent, in integers: 204800 of 307200 pixels gives 6666, which the trace
    // prints as 66.66.
    uint32_t pct = c.total ? (uint32_t)std::min<uint64_t>(c.covered * 10000 / c.total, 10000) : 0;
    vmsvga_trace_line("%s phase=coverage-check sid=%u writes=%u overflow=%u covered=%llu/%llu "
                      "pct=%u.%02u full=%u\n",
                      prefix, sid, surface->screen_handoff_write_count,
                      surface->screen_handoff_write_overflow, (unsigned long long)c.covered,
                      (unsigned long long)c.total, pct / 100, pct % 100, c.full);
    return c;
}

// The lines and the end of the deferral after a presentation loop.
void frontend_after_loop(vmsvga_state_s *s, uint32_t sid, bool full_refresh, const Coverage &c,
                         uint32_t count, VMSVGA3DSurface *surface, const char *prefix, bool cpu)
{
    // Does nothing outside a deferral. Inside one, only a full refresh with complete coverage ends
    // it; the other cases just trace why the front end has to wait.
    if (!s->screen_frontend_deferred) {
        return;
    }
    if (full_refresh && c.full) {
        deferral_end(s);
        // The CPU flush has shown the frame by now, so no readback sequence is left to wait for.
        if (cpu) {
            vmsvga3d_screen_target_frontend_commit_clear(s->svga3d);
        }
        vmsvga_trace_line("%s phase=frontend-ready sid=%u size=%ux%u rects=%u "
                          "coverage=%llu/%llu\n",
                          prefix, sid, s->screen_width, s->screen_height, count,
                          (unsigned long long)c.covered, (unsigned long long)c.total);
    } else if (full_refresh) {
        vmsvga_trace_line("%s phase=frontend-wait sid=%u reason=incomplete-content "
                          "covered=%llu/%llu writes=%u overflow=%u\n",
                          prefix, sid, (unsigned long long)c.covered, (unsigned long long)c.total,
                          surface->screen_handoff_write_count,
                          surface->screen_handoff_write_overflow);
    } else {
        vmsvga_trace_line("%s phase=frontend-wait sid=%u reason=partial-presentation rects=%u\n",
                          prefix, sid, count);
    }
}

// Ends a hand-off that the presented rectangle covered entirely.
void handoff_full_rect(vmsvga_state_s *s, const SVGA3dRect &r)
{
    // The rectangle must match the screen exactly: at 800x600, a rectangle of 800x599 keeps the
    // hand-off going. A hand-off with a valid backing is not ended here.
    if (s->screen_handoff_active && !s->screen_backing_valid && r.x == 0 && r.y == 0 &&
        r.w == s->screen_width && r.h == s->screen_height) {
        s->screen_handoff_active = false;
        s->screen_handoff_same_backing = false;
        s->screen_handoff_skipped_same_backing_full = false;
    }
}

// Compares the pointer, not just the sid, so a new surface registered under the same sid does not
// pass for the old one. The range is tested before the table is indexed.
bool surface_still_registered(vmsvga_state_s *s, const VMSVGA3DSurface *surface)
{
    return s->svga3d && surface && surface->sid < VMSVGA3D_SCREEN_SID_LIMIT &&
           s->svga3d->surfaces[surface->sid] == surface;
}
} // namespace

// Reports which renderer API holds the surface. The outputs are always written, false when there
// is no host surface. The return value only says that a host surface exists, so callers go by the
// two flags. Both set at once is a state that the flush and the drain refuse.
bool vmsvga3d_screen_target_residency(vmsvga_state_s *s, const VMSVGA3DSurface *surface, bool *d3d9,
                                      bool *d3d11)
{
    *d3d9 = *d3d11 = false;
    if (!surface || !surface->dxvk_surface) {
        return false;
    }
    // The structure is read only after the query has succeeded; the order of the && matters.
    VMSVGA3DD3D9RuntimeSurfaceInfo info;
    *d3d9 = vmsvga3d_d3d9_runtime_surface_info(s, surface, &info) && info.resident;
    *d3d11 = surface->dxvk_surface->d3d11_resident;
    return true;
}

// ---- Presenting one rectangle ----

namespace
{
// The RGB trace of the shadow about to be shown and of the scan-out
// before the copy.
void rgb_trace_before(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                      const VMSVGA3DSurfaceImage *img, const svga3d_surface_desc *desc,
                      const SVGA3dCopyRect &c, bool readback, bool copy)
{
    vmsvga3d_screen_rgb_trace_stage(s, "shadow-ready", true, surface, img, desc, &c, readback,
                                    copy);
    vmsvga3d_screen_rgb_trace_stage(s, "scanout-before", false, surface, img, desc, &c, readback,
                                    copy);
}
} // namespace

// Shows one rectangle of the active target. With readback the CPU shadow is refreshed from the
// renderer first. With copy_to_screen the shadow is copied to the scan-out; without it the pixels
// must already be there and only their damage is published.
bool vmsvga3d_screen_target_present_live(vmsvga_state_s *s, uint32_t sid, const SVGA3dRect *rect,
                                         bool readback, bool copy_to_screen)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state) {
        return false;
    }
    // A sid that is not the active target counts as success, as does a target without valid
    // content below. Otherwise a rectangle that needs no work would abort the caller's loop.
    if (sid == VMSVGA3D_NO_SID || sid != state->active_screen_target_sid) {
        return true;
    }
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
    if (!surface) {
        return false;
    }
    if (!surface->screen_target_content_valid) {
        return true;
    }
    const svga3d_surface_desc *desc = nullptr;
    VMSVGA3DSurfaceImage *img = image0(surface);
    // Clipping works on a copy, because handoff_full_rect() at the end compares the caller's own
    // rectangle with the screen.
    SVGA3dRect r = *rect;
    if (!source_ok(surface) || !vmsvga3d_present_format(surface, &desc) || !img->data ||
        !vmsvga3d_screen_target_clip_rect(surface, &r)) {
        return false;
    }
    if (readback) {
        bool done = false;
        uint32_t bpb = desc->bytes_per_block;
        uint64_t row_bytes = (uint64_t)r.w * bpb;
        // Byte position of the top left pixel in the shadow: with 4 bytes per block, pitch 4096
        // and x=10, y=2 this is 2*4096+40 = 8232.
        uint64_t offset = (uint64_t)r.y * img->pitch + (uint64_t)r.x * bpb;
        // The direct box readback writes into the shadow, so its layout must be consistent. Pitch
        // and plane size are tested for zero before they divide. The last row needs only its own
        // bytes, not a whole pitch: from offset 8232, 5 rows of 400 bytes end at 8232+4*4096+400 =
        // 25016, which must lie within data_size.
        if (s->dxvk && surface->dxvk_surface && bpb && img->pitch && img->plane_size &&
            img->data_size && img->plane_size % img->pitch == 0 &&
            img->data_size % img->plane_size == 0 && img->size.depth == 1 && row_bytes &&
            row_bytes <= 0xFFFFFFFFull &&
            offset + (uint64_t)(r.h - 1) * img->pitch + row_bytes <= img->data_size) {
            VMSVGA3DD3D10Box box = {r.x, r.y, 0, r.x + r.w, r.y + r.h, 1};
            done = vmsvga3d_dxvk_d3d11_readback_subresource_box(
                s->dxvk, surface->dxvk_surface, 0, &box, img->data + offset, (uint32_t)row_bytes,
                img->pitch, r.h, img->plane_size, 1);
        }
        // Without a usable box the image is read back through the general path. Only when that
        // fails as well is the rectangle given up.
        if (!done && !vmsvga3d_d3d11_readback_shadow_image(s, surface, img, 0)) {
            return false;
        }
    }
    // Source and destination origin are the same, so surface pixels land at their own screen
    // position.
    SVGA3dCopyRect c = {r.x, r.y, r.w, r.h, r.x, r.y};
    rgb_trace_before(s, surface, img, desc, c, readback, copy_to_screen);
    if (copy_to_screen) {
        if (!vmsvga3d_present_screen_rect(s, surface, img, desc, &c, true)) {
            return false;
        }
    } else if (!vmsvga3d_screen_target_scanout_alias_ensure_live(s) ||
               !vmsvga3d_present_screen_rect_damage_only(s, surface, img, desc, &c)) {
        return false;
    }
    vmsvga3d_screen_rgb_trace_stage(s, "scanout-after", false, surface, img, desc, &c, readback,
                                    copy_to_screen);
    // Comes after the presentation succeeded, so a failed rectangle never ends the hand-off.
    handoff_full_rect(s, *rect);
    return true;
}

// ---- The asynchronous route ----

VMSVGA3DDxvkScreenReadbackSubmitResult vmsvga3d_screen_target_async_submit_live(
    vmsvga_state_s *s, VMSVGA3DSurface *surface, bool d3d9_resident, bool d3d11_resident,
    const SVGA3dRect *rects, uint32_t rect_count, uint32_t bytes_per_pixel, uint64_t *sequence_out)
{
    *sequence_out = 0;
    // All rectangles are checked before the renderer sees the first one. A single bad rectangle
    // fails the whole list, with the sequence still zero and nothing submitted. image0() accepts
    // null, so it may run ahead of the tests.
    VMSVGA3DSurfaceImage *img = image0(surface);
    // Formats above 153 are kept away from the descriptor lookup, the same bound that
    // format_matches() uses. The count is bounded because the converted list has a fixed size.
    if (!s || !surface || !surface->dxvk_surface || !img || !rect_count || rect_count > kRects ||
        !bytes_per_pixel || surface->format > 153) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED;
    }
    const svga3d_surface_desc *desc = svga3dsurface_get_desc(surface->format);
    // The descriptor must describe this very format and agree with the caller's pixel size; a
    // mismatch would make the renderer copy with a wrong row length.
    if (!desc || desc->format != surface->format || desc->bytes_per_block != bytes_per_pixel) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED;
    }
    VMSVGA3DD3D9Rect list[kRects];
    for (uint32_t i = 0; i < rect_count; i++) {
        const SVGA3dRect &r = rects[i];
        // The sums are 64 bits wide, so they cannot wrap: x=16 with w=0xFFFFFFF8 would give 8 in
        // 32 bits, but gives 0x100000008 here and is refused.
        uint64_t right = (uint64_t)r.x + r.w, bottom = (uint64_t)r.y + r.h;
        if (!r.w || !r.h || (int32_t)r.x < 0 || (int32_t)r.y < 0 || right > 0x7fffffff ||
            bottom > 0x7fffffff || right > img->size.width || bottom > img->size.height) {
            return VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED;
        }
        list[i] = to_d3d9(r);
    }
    Counter counter(ZUVO_PERF_VMVGA_SCREEN_TARGET_ASYNC_SUBMIT);
    // Exactly one API must hold the surface. When both or neither do, control falls through to the
    // failure at the end.
    if (d3d9_resident && !d3d11_resident) {
        return vmsvga3d_dxvk_d3d9_screen_readback_submit(
            s->dxvk, surface->dxvk_surface, 0, list, rect_count, img->size.width, img->size.height,
            bytes_per_pixel, sequence_out);
    }
    if (d3d11_resident && !d3d9_resident &&
        vmsvga3d_dxvk_d3d11_screen_readback_supported(surface->dxvk_surface)) {
        return vmsvga3d_dxvk_d3d11_screen_readback_submit(s->dxvk, surface->dxvk_surface, 0, list,
                                                          rect_count, img->size.width,
                                                          img->size.height, sequence_out);
    }
    return VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED;
}

namespace
{
// Polls the readback ring of the API that holds the surface, lets the renderer copy into the
// scan-out, then publishes the damage of the returned rectangles. IDLE and PENDING come back
// without presenting anything. A frame that satisfies the pending front-end commit also ends the
// deferral.
VMSVGA3DDxvkScreenReadbackPollResult poll_present_impl(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                                       bool d3d9_resident, bool d3d11_resident,
                                                       bool wait, bool exact_sequence,
                                                       uint64_t min_sequence,
                                                       uint64_t *sequence_out)
{
    *sequence_out = 0;
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state || !surface) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
    }
    // Zero stands for both or neither API. Once the image checks have passed, it leads to IDLE.
    uint32_t backend = d3d9_resident && !d3d11_resident   ? 9
                       : d3d11_resident && !d3d9_resident ? 11
                                                          : 0;
    uint32_t sid = surface->sid;
    // A pending commit for this surface and API raises the minimum. If the caller asks for 0 and
    // the commit waits for sequence 7, a completed 6 is not accepted.
    uint64_t effective = min_sequence;
    if (state->screen_target_frontend_commit_pending &&
        state->screen_target_frontend_commit_sid == sid &&
        state->screen_target_frontend_commit_backend == backend) {
        effective = std::max(effective, state->screen_target_frontend_commit_sequence);
    }
    VMSVGA3DSurfaceImage *img = image0(surface);
    const svga3d_surface_desc *desc = nullptr;
    if (!surface->dxvk_surface || !img || surface->multisample_count > 1 ||
        !vmsvga3d_present_format(surface, &desc) || !img->data) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    if (backend == 9    ? !vmsvga3d_screen_target_direct_format_compatible(surface, desc)
        : backend == 11 ? !vmsvga3d_dxvk_d3d11_screen_readback_supported(host)
                        : true) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE;
    }
    VMSVGA3DScreenReadbackTarget target;
    // The Direct3D 9 route uses the surface's own pixel size, the Direct3D 11 route a fixed 4
    // bytes.
    if (!scanout_target(s, &target, backend == 9 ? desc->bytes_per_block : 4)) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
    }
    VMSVGA3DD3D9Rect rects[kRects];
    uint32_t count = 0;
    uint64_t completed = 0;
    // Taken into a local, like the host surface and the sid, because the adapter's fields may
    // change once the BZL is handed over.
    VMSVGA3DDxvk *renderer = s->dxvk;
    // From here until the release ends, the call must use only its locals. The result tells
    // whether the hand-over took place and so whether it has to be undone.
    bool handed_over = vmsvga_bzl_release_begin(s);
    VMSVGA3DDxvkScreenReadbackPollResult r =
        backend == 9
            ? vmsvga3d_dxvk_d3d9_screen_readback_poll(renderer, host, wait, &target, rects, kRects,
                                                      &count, effective, &completed)
            : vmsvga3d_dxvk_d3d11_screen_readback_poll_internal(renderer, host, wait, &target,
                                                                rects, kRects, &count, effective,
                                                                &completed, exact_sequence);
    if (handed_over) {
        vmsvga_bzl_release_end(s);
        // Other threads had the adapter meanwhile.
        if (!s->enable || !s->config || !s->active_valid || !s->svga3d ||
            sid >= VMSVGA3D_SCREEN_SID_LIMIT || s->svga3d->surfaces[sid] != surface ||
            !surface->dxvk_surface) {
            return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
        }
        // The 3D state may have been replaced, so the old pointer must not be used below.
        state = s->svga3d;
    }
    if (r != VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY) {
        return r;
    }
    // READY still has to bring at least one rectangle, a nonzero sequence and a frame no older
    // than the minimum.
    if (!count || count > kRects || !completed || completed < effective) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
    }
    *sequence_out = completed;
    // All rectangles are converted before the first is presented, so one bad entry shows none of
    // them. The test uses the current screen size: a frame read back at width 1024 fails if the
    // screen is now 800 wide. The sequence is already stored by then, so callers must go by the
    // result.
    SVGA3dRect out[kRects];
    for (uint32_t i = 0; i < count; i++) {
        if (!from_d3d9(s, rects[i], &out[i])) {
            return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        // Neither readback nor copy: the renderer has already written these pixels into the
        // scan-out.
        if (!vmsvga3d_screen_target_present_live(s, sid, &out[i], false, false)) {
            return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
        }
    }
    // The commit is compared again after the hand-over and the presentation. A completed sequence
    // newer than the awaited one satisfies it as well.
    if (state->screen_target_frontend_commit_pending &&
        state->screen_target_frontend_commit_sid == sid &&
        state->screen_target_frontend_commit_backend == backend &&
        completed >= state->screen_target_frontend_commit_sequence) {
        vmsvga3d_screen_target_frontend_commit_clear(state);
        // The deferral may already have ended another way. Its flag is cleared before the size
        // check runs, as in the time-out of the refresh.
        if (s->screen_frontend_deferred) {
            deferral_end(s);
            vmsvga_check_size(s);
            vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=frontend-commit sid=%u backend=d3d%u "
                              "seq=%llu size=%ux%u\n",
                              sid, backend, (unsigned long long)completed, s->screen_width,
                              s->screen_height);
        }
    }
    return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY;
}
} // namespace

// Measured wrapper around the poll; its counter covers the presentation too. A min_sequence of 0
// accepts any completed frame, unless a pending commit raises the minimum.
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_screen_target_async_poll_present_live(
    vmsvga_state_s *s, VMSVGA3DSurface *surface, bool d3d9_resident, bool d3d11_resident, bool wait,
    bool exact_sequence, uint64_t min_sequence, uint64_t *sequence_out)
{
    Counter counter(ZUVO_PERF_VMVGA_SCREEN_TARGET_ASYNC_POLL);
    return poll_present_impl(s, surface, d3d9_resident, d3d11_resident, wait, exact_sequence,
                             min_sequence, sequence_out);
}

void vmsvga3d_screen_target_async_discard_live(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    if (!surface || !surface->dxvk_surface) {
        return;
    }
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    // The commit waits for a sequence among the readbacks about to be dropped. Left pending, it
    // would hold up later flushes for a frame that no longer comes.
    if (state && state->screen_target_frontend_commit_pending &&
        state->screen_target_frontend_commit_sid == surface->sid) {
        vmsvga3d_screen_target_frontend_commit_clear(state);
    }
    vmsvga3d_dxvk_screen_readback_discard(surface->dxvk_surface);
}

namespace
{
// A failed poll: the caller discards only while the surface is still the
// one registered under its sid.
void discard_if_registered(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    if (surface_still_registered(s, surface)) {
        vmsvga3d_screen_target_async_discard_live(s, surface);
    }
}

// ---- The flush ----

bool present_loop(vmsvga_state_s *s, uint32_t sid, const SVGA3dRect *rects, uint32_t count,
                  bool readback, bool copy, const char *prefix)
{
    // Stops at the first failure. Rectangles before it are already shown, but the caller returns
    // without clearing the dirty list, so the next flush presents all of them again.
    for (uint32_t i = 0; i < count; i++) {
        bool ok;
        {
            Counter counter(ZUVO_PERF_VMVGA_SCREEN_TARGET_PRESENT);
            ok = vmsvga3d_screen_target_present_live(s, sid, &rects[i], readback, copy);
        }
        if (!ok) {
            if (s->screen_frontend_deferred) {
                vmsvga_trace_line("%s phase=frontend-wait sid=%u reason=present-failed "
                                  "rect=%u,%u/%ux%u\n",
                                  prefix, sid, rects[i].x, rects[i].y, rects[i].w, rects[i].h);
            }
            return false;
        }
    }
    return true;
}

// Brings the dirty rectangles to the screen. With allow_async the work may be left to the renderer
// and finished by a later call, so true can also mean "put off", with the dirty list kept if
// nothing was submitted. Without it the pixels are shown before the call returns true.
bool flush_mode(vmsvga_state_s *s, bool allow_async)
{
    if (!s || !s->svga3d) {
        return true;
    }
    // Earlier presents go out first. The state is read again afterwards instead of being kept
    // across the call.
    vmsvga3d_legacy_present_flush_live(s);
    vmsvga3d_state_s *state = s->svga3d;
    if (!state) {
        return true;
    }
    // Without 3D the surfaces live in guest memory and CPU images only, and
    // while a MOB is scanned out directly its CPU image is not current: the
    // CPU flush presents them.
    if (!s->svga3d_capable) {
        return vmsvga2d_screen_target_flush_live(s);
    }
    uint32_t sid = state->active_screen_target_sid;
    bool handoff = s->screen_frontend_deferred || s->screen_handoff_active;
    // Step 1: the front-end commit.
    if (allow_async && state->screen_target_frontend_commit_pending && handoff &&
        sid == state->screen_target_frontend_commit_sid && sid < VMSVGA3D_SCREEN_SID_LIMIT) {
        uint32_t backend = state->screen_target_frontend_commit_backend;
        if ((backend == 9 || backend == 11) && state->screen_target_frontend_commit_sequence) {
            VMSVGA3DSurface *surface = state->surfaces[sid];
            if (!surface || !surface->dxvk_surface) {
                return false;
            }
            uint64_t seq = 0;
            VMSVGA3DDxvkScreenReadbackPollResult r = vmsvga3d_screen_target_async_poll_present_live(
                s, surface, backend == 9, backend == 11, false, false,
                state->screen_target_frontend_commit_sequence, &seq);
            // Still copying: the dirty list stays as it is and the next refresh asks again.
            if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING) {
                return true;
            }
            // IDLE lands here too: the awaited frame is not in the ring. Discarding also clears
            // the commit, so the next flush can present the dirty list afresh.
            if (r != VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY) {
                discard_if_registered(s, surface);
                return false;
            }
            // The poll may have let other threads run, and a finished commit ends the deferral.
            // State, sid and hand-off flag are therefore all taken anew.
            state = s->svga3d;
            if (!state) {
                return false;
            }
            sid = state->active_screen_target_sid;
            handoff = s->screen_frontend_deferred || s->screen_handoff_active;
        }
    }
    // Step 2: nothing dirty.
    if (!state->screen_target_dirty_count) {
        // A synchronous flush has nothing left to do, and during a hand-off no ordinary frame is
        // collected here.
        if (!allow_async || handoff) {
            return true;
        }
        VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
        if (surface && surface->dxvk_surface) {
            bool d3d9, d3d11;
            vmsvga3d_screen_target_residency(s, surface, &d3d9, &d3d11);
            if (d3d9 && d3d11) {
                return false;
            }
            uint64_t seq;
            // Nothing new was drawn, but a readback submitted by an earlier refresh may have
            // finished. This poll shows it; without it the last frame would stay off the screen
            // until the next drawing. PENDING and IDLE are fine, a failure drops the readbacks.
            if (vmsvga3d_screen_target_async_poll_present_live(s, surface, d3d9, d3d11, false,
                                                               false, 0, &seq) ==
                VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED) {
                discard_if_registered(s, surface);
            }
        }
        return true;
    }
    // Step 3: the owner.
    if (state->screen_target_dirty_sid != sid) {
        vmsvga_trace_line("VMVGA-SCREEN-TARGET phase=flush-owner-mismatch active-sid=%u "
                          "dirty-sid=%u rects=%u\n",
                          sid, state->screen_target_dirty_sid, state->screen_target_dirty_count);
        return false;
    }
    // Step 4.
    SVGA3dRect rects[kRects];
    uint32_t count = std::min(state->screen_target_dirty_count, kRects);
    std::copy_n(state->screen_target_dirty_rects, count, rects);
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
    const svga3d_surface_desc *desc = nullptr;
    bool full_refresh = false, narrowed = false, d3d9 = false, d3d11 = false;
    bool direct_candidate = false;
    Coverage cov;
    // Also the right choice for a single Direct3D 11 rectangle without a direct route: the
    // presentation loop then reads back and copies on its own.
    bool readback = true, copy = true;
    if (surface && source_ok(surface) && vmsvga3d_present_format(surface, &desc)) {
        // Step 5: residency.
        vmsvga3d_screen_target_residency(s, surface, &d3d9, &d3d11);
        // With two APIs claiming the surface there is no telling which holds the current pixels.
        if (d3d9 && d3d11) {
            return false;
        }
        // The direct attachment has to go before the renderer's pixels are copied to the scan-out.
        // If it cannot be removed, the flush stops with the dirty list intact.
        if ((d3d9 || d3d11) && s->screen_direct_active &&
            !vmsvga_screen_direct_detach(s, "renderer-resident")) {
            return false;
        }
        // Step 6: the full frame and the hand-off coverage.
        full_refresh = count == 1 && vmsvga3d_screen_target_rect_is_full(surface, &rects[0]);
        if (s->screen_frontend_deferred && full_refresh) {
            cov = coverage_check(s, surface, sid, "VMVGA-SCREEN-HANDOFF");
        }
        // Step 7: Direct3D 9 damage narrowing.
        if (full_refresh && d3d9 && !d3d11 && state->screen_target_write_tracking_valid &&
            state->screen_target_write_sid == sid && state->screen_target_write_count) {
            count = std::min(state->screen_target_write_count, kRects);
            std::copy_n(state->screen_target_write_rects, count, rects);
            narrowed = true;
            const VMSVGA3DSurfaceImage *img = image0(surface);
            vmsvga_trace_line("VMVGA-SCREEN-TARGET phase=damage-narrow sid=%u full=%ux%u "
                              "rects=%u\n",
                              sid, img->size.width, img->size.height, count);
        }
        // Step 8: the route.
        bool direct_format = vmsvga3d_screen_target_direct_format_compatible(surface, desc);
        // The test follows the API that holds the surface; a surface held by neither has no
        // asynchronous route.
        bool async_format =
            d3d9    ? direct_format
            : d3d11 ? vmsvga3d_dxvk_d3d11_screen_readback_supported(surface->dxvk_surface)
                    : false;
        VMSVGA3DScreenReadbackTarget target = {};
        bool in_bounds = false;
        if (direct_format || async_format) {
            // Every rectangle has to fit the scan-out, because the renderer may write there
            // without passing through the shadow.
            in_bounds = scanout_target(s, &target, desc->bytes_per_block) &&
                        vmsvga3d_screen_target_rects_in_scanout(s, rects, count);
        }
        // Lets the synchronous readback write the scan-out itself and so saves the separate copy.
        direct_candidate = direct_format && in_bounds;
        // Step 9: the asynchronous route.
        if (allow_async && async_format && in_bounds && (d3d9 != d3d11)) {
            // Cleared when collecting the previous frame fails; the flush then falls through to
            // the synchronous route.
            bool go = true;
            if (!handoff) {
                uint64_t seq;
                // Outside a hand-off, a finished older frame is shown before the next one is
                // queued, which keeps the frames in order.
                if (vmsvga3d_screen_target_async_poll_present_live(s, surface, d3d9, d3d11, false,
                                                                   false, 0, &seq) ==
                    VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED) {
                    // A surface that vanished during the poll ends the flush. A surface that is
                    // still there only loses its queued readbacks.
                    if (!surface_still_registered(s, surface)) {
                        return false;
                    }
                    vmsvga3d_screen_target_async_discard_live(s, surface);
                    go = false;
                }
                state = s->svga3d;
            } else if (!state->screen_target_frontend_commit_pending) {
                // No commit depends on the queued readbacks, so they are dropped before the
                // hand-off's new frame is submitted. With a commit pending they must stay, as its
                // sequence is one of them.
                vmsvga3d_screen_target_async_discard_live(s, surface);
            }
            if (go) {
                uint64_t seq = 0;
                VMSVGA3DDxvkScreenReadbackSubmitResult r = vmsvga3d_screen_target_async_submit_live(
                    s, surface, d3d9, d3d11, rects, count, desc->bytes_per_block, &seq);
                // The rectangles now belong to the renderer and a later poll presents them, which
                // is why the dirty list can be cleared already.
                if (r == VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED) {
                    if (!s->screen_frontend_deferred) {
                        vmsvga3d_screen_target_write_tracking_reset_live(s,
                                                                         full_refresh || narrowed);
                    } else if (full_refresh && cov.full && seq) {
                        // A fully covered frame of a deferral becomes the commit that step 1 waits
                        // for. The sequence has to be nonzero, since step 1 ignores a commit with
                        // sequence 0. A deferred frame that is partial or not covered leaves the
                        // write tracking as it is.
                        state->screen_target_frontend_commit_pending = true;
                        state->screen_target_frontend_commit_sid = sid;
                        state->screen_target_frontend_commit_backend = d3d9 ? 9 : 11;
                        state->screen_target_frontend_commit_sequence = seq;
                        vmsvga3d_screen_target_write_tracking_reset_live(s, true);
                    }
                    vmsvga3d_screen_target_dirty_clear(state);
                    return true;
                }
                // The ring has no room: success is reported, but the dirty list stays and the next
                // refresh submits it again.
                if (r == VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_BUSY) {
                    return true;
                }
                // Older readbacks must not arrive after the synchronous copy that follows and put
                // an earlier frame over it.
                vmsvga3d_screen_target_async_discard_live(s, surface);
            }
        }
        // Step 10: the synchronous route.
        VMSVGA3DSurfaceImage *img = image0(surface);
        if (d3d9) {
            VMSVGA3DD3D9Rect list[kRects];
            for (uint32_t i = 0; i < count; i++) {
                list[i] = to_d3d9(rects[i]);
            }
            VMSVGA3DD3D9AccelResult r;
            {
                Counter counter(ZUVO_PERF_VMVGA_SCREEN_TARGET_SYNC_READBACK);
                // With a target the renderer fills shadow and scan-out in one go; with null it
                // fills only the shadow.
                r = vmsvga3d_d3d9_runtime_readback_surface_rects(
                    s, surface, list, count, direct_candidate ? &target : nullptr);
            }
            if (r != VMSVGA3D_D3D9_ACCEL_COMPLETE) {
                Counter counter(ZUVO_PERF_VMVGA_SCREEN_TARGET_SYNC_READBACK);
                // The rectangle readback did not complete, so the whole base image is read
                // instead.
                if (vmsvga3d_d3d9_runtime_readback_surface_image(s, surface, 0) !=
                    VMSVGA3D_D3D9_ACCEL_COMPLETE) {
                    return false;
                }
                // That fallback filled only the shadow, so the loop has to copy to the scan-out
                // after all.
                direct_candidate = false;
            }
            // The shadow is current on both ways here, so the loop must not read back again.
            readback = false;
            copy = !direct_candidate;
        } else if (d3d11) {
            // Several rectangles, or one that can go straight to the scan-out, are read in one
            // batch. A lone rectangle without a direct route is left to the loop.
            if (count > 1 || direct_candidate) {
                VMSVGA3DD3D10Box boxes[kRects];
                for (uint32_t i = 0; i < count; i++) {
                    boxes[i] = {
                        rects[i].x, rects[i].y, 0, rects[i].x + rects[i].w, rects[i].y + rects[i].h,
                        1};
                }
                // Stays false when the shadow's layout does not suit the batch; the loop then
                // reads each rectangle itself.
                bool ok = false;
                if (img->data && img->pitch && img->plane_size && img->data_size &&
                    img->plane_size % img->pitch == 0 && img->data_size % img->plane_size == 0 &&
                    img->size.depth == 1 && surface->multisample_count <= 1) {
                    Counter counter(ZUVO_PERF_VMVGA_SCREEN_TARGET_SYNC_READBACK);
                    ok = vmsvga3d_dxvk_d3d11_readback_subresource_boxes(
                        s->dxvk, surface->dxvk_surface, 0, boxes, count, img->data, img->pitch,
                        img->data_size, direct_candidate ? &target : nullptr);
                }
                // Three outcomes: a direct batch leaves only the damage to publish, a batch into
                // the shadow leaves the copy, and a failed batch leaves both readback and copy to
                // the loop.
                readback = !ok;
                copy = !(direct_candidate && ok);
            }
        } else {
            // Neither API holds the surface, so its CPU image is the source and there is nothing
            // to read back.
            readback = false;
        }
    }
    // Step 11: the presentation loop.
    if (!present_loop(s, sid, rects, count, readback, copy, "VMVGA-SCREEN-HANDOFF")) {
        return false;
    }
    // Step 12.
    state = s->svga3d;
    vmsvga3d_screen_target_write_tracking_reset_live(s, full_refresh || narrowed);
    vmsvga3d_screen_target_dirty_clear(state);
    // The surface is null when the sid had none, and may have been replaced while frames were
    // presented.
    if (surface && surface_still_registered(s, surface)) {
        frontend_after_loop(s, sid, full_refresh, cov, count, surface, "VMVGA-SCREEN-HANDOFF",
                            false);
        // Step 13.
        if (!d3d9 && !d3d11 && source_ok(surface) && !s->screen_handoff_active &&
            !s->screen_frontend_deferred) {
            // Runs after frontend_after_loop(), which may just have ended the deferral, so the
            // attachment can follow in the same flush. Surfaces held by a renderer are left out,
            // as their CPU image need not be current.
            vmsvga3d_screen_direct_attach_cpu_shadow(s, surface, sid);
        }
    }
    return true;
}
} // namespace

bool vmsvga3d_screen_target_flush_live_mode(vmsvga_state_s *s, bool allow_async)
{
    return flush_mode(s, allow_async);
}

// Flush of a display refresh. The order matters: retired snapshots hold older frames and go first,
// then the deferral's time-out, then the current target. False means that the screen is not up to
// date yet.
bool vmsvga3d_layer_screen_target_flush_live(vmsvga_state_s *s)
{
    // A command buffer is waiting for the barrier, which has taken over the dirty rectangles. A
    // flush now would interfere with its readback, so the refresh is skipped as a success.
    if (s->svga3d && s->cb_yield_waiting && s->svga3d->screen_target_barrier_active) {
        return true;
    }
    bool pending = false;
    bool ok;
    {
        Counter counter(ZUVO_PERF_VMVGA_SCREEN_TARGET_RETIRE);
        ok = vmsvga3d_screen_target_retired_snapshot_service_live(s, false, kRefreshRetiredEntries,
                                                                  kRefreshRetiredBytes, &pending);
    }
    // With older snapshots outstanding, the current frame waits; otherwise a snapshot finishing
    // later would be copied over it.
    if (!ok || pending) {
        return false;
    }
    if (!s->screen_frontend_deferred) {
        s->screen_frontend_deferred_frames = 0;
    } else if (++s->screen_frontend_deferred_frames >= 8) {
        bool quiesced;
        {
            Counter counter(ZUVO_PERF_VMVGA_SCREEN_TARGET_QUIESCE);
            // The screen is brought up to date before the deferral is forced to end, so the front
            // end does not open on old content.
            quiesced = vmsvga3d_screen_target_quiesce_live(s);
        }
        // The quiesce may have removed the 3D state, hence the test before it is read.
        bool commit = s->svga3d && s->svga3d->screen_target_frontend_commit_pending;
        if (!quiesced || !s->svga3d || commit) {
            vmsvga_trace_line("VMVGA-SCREEN-HANDOFF frontend-timeout-retry quiesced=%u "
                              "commit-pending=%u\n",
                              quiesced, commit);
        } else if (s->screen_frontend_deferred) {
            // Reached only if the quiesce did not end the deferral itself.
            deferral_end(s);
            vmsvga_check_size(s);
            vmsvga_trace_line("VMVGA-SCREEN-HANDOFF frontend-timeout sid=%u frames=%u "
                              "size=%ux%u\n",
                              s->svga3d->active_screen_target_sid, 8u, s->screen_width,
                              s->screen_height);
        }
        s->screen_frontend_deferred_frames = 0;
    }
    Counter counter(ZUVO_PERF_VMVGA_SCREEN_TARGET_FLUSH_MODE);
    return flush_mode(s, true);
}

// ---- The retired snapshots ----

void vmsvga3d_screen_target_retired_snapshot_fail_live(vmsvga_state_s *s)
{
    // Drops the snapshots of both APIs. The service calls this on every error, so that the entry
    // at fault is not met again at the next refresh.
    if (s && s->dxvk) {
        vmsvga3d_dxvk_retired_screen_readback_discard(s->dxvk, 9);
        vmsvga3d_dxvk_retired_screen_readback_discard(s->dxvk, 11);
    }
}

namespace
{
void mark_vram(vmsvga_state_s *s, uint32_t stride, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    // Without a stride no position in the backing can be computed.
    if (!stride) {
        return;
    }
    // One span from the first pixel to the last, bytes between the rows included: stride 4096,
    // w=100, h=5 gives 4*4096+400 = 16784. The height must be at least 1, which the service
    // ensures by its clipping.
    uint64_t length = (uint64_t)stride * (h - 1) + 4ull * w;
    uint64_t start = (uint64_t)y * stride + 4ull * x + s->screen_backing_offset;
    uint64_t vram = memory_region_size(&s->vga.vram);
    // The start is compared first, so the subtraction cannot wrap. A span that reaches past the
    // VRAM is not marked at all.
    if (start < vram && length <= vram - start) {
        // The mask drops the lowest client bit: 0x05 becomes 0x04.
        physical_memory_set_dirty_range(memory_region_get_ram_addr(&s->vga.vram) + start, length,
                                        memory_region_get_dirty_log_mask(&s->vga.vram) & 0xFE);
    }
}

void retired_publish(vmsvga_state_s *s, uint32_t stride, uint32_t x, uint32_t y, uint32_t w,
                     uint32_t h)
{
    // Chooses who else must hear of the new pixels. During a hand-off with a framebuffer backing
    // they are mirrored into it, any other valid backing has its VRAM range marked dirty, and
    // without a backing neither happens. The visible damage is added in every case.
    if (s->screen_defined && s->screen_handoff_active) {
        if (s->screen_backing_valid && s->screen_backing_gmr_id == VMSVGA_GMR_FRAMEBUFFER) {
            vmsvga_screen_handoff_mirror_to_backing(s, x, y, w, h);
        } else if (s->screen_backing_valid) {
            mark_vram(s, stride, x, y, w, h);
        }
    } else if (s->screen_backing_valid) {
        mark_vram(s, stride, x, y, w, h);
    }
    vmsvga_damage_add_visible_mirror(s, x, y, w, h);
}
} // namespace

bool vmsvga3d_screen_target_retired_snapshot_service_live(vmsvga_state_s *s, bool wait,
                                                          uint32_t max_ready_entries,
                                                          uint64_t max_ready_bytes,
                                                          bool *pending_out)
{
    // Copies finished retired snapshots into the scan-out, one per turn, until none is left, one
    // is still pending or the budget is spent. pending_out is only ever set to true, so the caller
    // must clear it first. Each failure drops all remaining snapshots.
    if (!s || !s->dxvk) {
        return true;
    }
    bool d3d9 = vmsvga3d_dxvk_retired_screen_readback_count(s->dxvk, 9) != 0;
    bool d3d11 = vmsvga3d_dxvk_retired_screen_readback_count(s->dxvk, 11) != 0;
    if (d3d9 && d3d11) {
        vmsvga3d_screen_target_retired_snapshot_fail_live(s);
        return false;
    }
    if (!d3d9 && !d3d11) {
        return true;
    }
    VMSVGA3DScreenReadbackTarget target;
    if (!scanout_target(s, &target, 4)) {
        vmsvga3d_screen_target_retired_snapshot_fail_live(s);
        return false;
    }
    uint32_t ready_entries = 0;
    uint64_t ready_bytes = 0;
    uint32_t api = d3d9 ? 9 : 11;
    for (;;) {
        uint64_t bytes = 0;
        bool peeked = vmsvga3d_dxvk_retired_screen_readback_peek_bytes(s->dxvk, api, &bytes);
        // Waiting callers ignore the budget, and the first entry always passes. With a limit of 32
        // MiB and 30 MiB done, a next entry of 4 MiB stops the loop, as only 2 MiB remain. The
        // first byte comparison keeps the subtraction from wrapping. If the size cannot be peeked,
        // only the entry count limits.
        if (ready_entries && !wait &&
            (ready_entries >= max_ready_entries ||
             (peeked &&
              (ready_bytes >= max_ready_bytes || max_ready_bytes - ready_bytes < bytes)))) {
            *pending_out = true;
            return true;
        }
        VMSVGA3DD3D9Rect rects[kRects];
        uint32_t count = 0, sid = VMSVGA3D_NO_SID;
        uint64_t seq = 0;
        VMSVGA3DDxvkScreenReadbackPollResult r = vmsvga3d_dxvk_retired_screen_readback_poll(
            s->dxvk, api, wait, &target, s->screen_width, s->screen_height, rects, kRects, &count,
            &sid, &seq);
        // The snapshot is still being copied; the entries served before it remain published.
        if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING) {
            *pending_out = true;
            return true;
        }
        if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE) {
            return true;
        }
        // A finished snapshot must name its sid and carry a nonzero sequence, and the scan-out
        // alias must be in place before its damage is published.
        if (r != VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY || sid == VMSVGA3D_NO_SID || !seq ||
            count > kRects || !vmsvga3d_screen_target_scanout_alias_ensure_live(s)) {
            vmsvga3d_screen_target_retired_snapshot_fail_live(s);
            return false;
        }
        for (uint32_t i = 0; i < count; i++) {
            const VMSVGA3DD3D9Rect &q = rects[i];
            // An empty or negative rectangle fails the whole service, unlike one that merely lies
            // off the screen.
            if (q.left < 0 || q.top < 0 || q.left >= q.right || q.top >= q.bottom) {
                vmsvga3d_screen_target_retired_snapshot_fail_live(s);
                return false;
            }
            // The screen may be smaller now than when the snapshot was taken, so parts outside are
            // skipped or cut: left=700, right=1024 on a screen 800 wide leaves w=100.
            if ((uint32_t)q.left >= s->screen_width || (uint32_t)q.top >= s->screen_height) {
                continue;
            }
            uint32_t w = std::min((uint32_t)q.right, s->screen_width) - q.left;
            uint32_t h = std::min((uint32_t)q.bottom, s->screen_height) - q.top;
            retired_publish(s, target.row_pitch, q.left, q.top, w, h);
        }
        // Saturates instead of wrapping, so that a huge sum still counts as over budget.
        ready_bytes = ready_bytes + bytes < ready_bytes ? UINT64_MAX : ready_bytes + bytes;
        ready_entries++;
        // The renderer is looked up again after publishing, before its lists are counted.
        if (!s->dxvk) {
            return true;
        }
        // The API is chosen anew after each entry; Direct3D 9 snapshots come first.
        if (vmsvga3d_dxvk_retired_screen_readback_count(s->dxvk, 9)) {
            api = 9;
        } else if (vmsvga3d_dxvk_retired_screen_readback_count(s->dxvk, 11)) {
            api = 11;
        } else {
            return true;
        }
    }
}

// ---- The quiesces ----

namespace
{
// The dirty list's owner before a quiesce flushes it: DONE when it is
// empty; false when another sid owns it.
bool quiesce_owner(vmsvga3d_state_s *state, const char *prefix, bool *done)
{
    *done = !state->screen_target_dirty_count;
    // An empty list also loses its owner, so a stale sid cannot cause a mismatch later.
    if (*done) {
        state->screen_target_dirty_sid = VMSVGA3D_NO_SID;
        return true;
    }
    // Rectangles without an owner are a mismatch too, not just those of another surface.
    if (state->screen_target_dirty_sid == VMSVGA3D_NO_SID ||
        state->screen_target_dirty_sid != state->active_screen_target_sid) {
        vmsvga_trace_line("%s phase=quiesce-owner-mismatch active-sid=%u dirty-sid=%u rects=%u\n",
                          prefix, state->active_screen_target_sid, state->screen_target_dirty_sid,
                          state->screen_target_dirty_count);
        return false;
    }
    return true;
}

// Waits for the readbacks in flight for the active target and presents each as it completes, until
// the ring is idle. Two frames in flight give READY, READY, IDLE and a count of 2. A target
// without a host surface has nothing to drain.
bool drain(vmsvga_state_s *s)
{
    vmsvga3d_state_s *state = s->svga3d;
    uint32_t sid = state->active_screen_target_sid;
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
    if (!surface || !surface->dxvk_surface) {
        return true;
    }
    bool d3d9, d3d11;
    vmsvga3d_screen_target_residency(s, surface, &d3d9, &d3d11);
    if (d3d9 && d3d11) {
        return false;
    }
    uint32_t frames = 0;
    for (;;) {
        uint64_t seq;
        VMSVGA3DDxvkScreenReadbackPollResult r = vmsvga3d_screen_target_async_poll_present_live(
            s, surface, d3d9, d3d11, true, false, 0, &seq);
        if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE) {
            break;
        }
        // Even PENDING is a failure here, because the poll was asked to wait. The frame limit
        // keeps the loop from running on if the ring never turns idle.
        if (r != VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY || ++frames > kDrainFrames) {
            discard_if_registered(s, surface);
            return false;
        }
    }
    if (frames) {
        vmsvga_trace_line("VMVGA-SCREEN-READBACK phase=drain sid=%u frames=%u result=OK\n", sid,
                          frames);
    }
    return true;
}
} // namespace

// Brings the screen up to date before the caller changes it, working from the oldest pixels to the
// newest: retired snapshots, readbacks in flight, then the dirty list. False means that a stage
// failed and the screen may still lag behind.
bool vmsvga3d_layer_screen_target_quiesce_live(vmsvga_state_s *s)
{
    if (!s || !s->svga3d) {
        return true;
    }
    bool pending = false;
    if (!vmsvga3d_screen_target_retired_snapshot_service_live(s, true, UINT32_MAX, UINT64_MAX,
                                                              &pending) ||
        pending) {
        return false;
    }
    // The state is tested again first, since drain() dereferences it without a check.
    if (!s->svga3d || !drain(s)) {
        return false;
    }
    vmsvga3d_state_s *state = s->svga3d;
    if (!state) {
        return false;
    }
    bool done;
    if (!quiesce_owner(state, "VMVGA-SCREEN-TARGET", &done)) {
        return false;
    }
    if (done) {
        return true;
    }
    vmsvga_trace_line("VMVGA-SCREEN-TARGET phase=quiesce sid=%u rects=%u\n",
                      state->screen_target_dirty_sid, state->screen_target_dirty_count);
    // The asynchronous route is barred, as the pixels have to be on the screen when this returns.
    return flush_mode(s, false);
}

namespace
{
// The barrier's dirty rectangles became the readback SEQ in flight.
void barrier_in_flight(vmsvga3d_state_s *state, uint64_t seq)
{
    // The count is handed over before it is zeroed, and the arrays are copied and cleared at full
    // length, so no entry of an earlier round lingers behind the count.
    state->screen_target_barrier_sequence = seq;
    state->screen_target_barrier_inflight_count = state->screen_target_barrier_dirty_count;
    std::copy_n(state->screen_target_barrier_dirty_rects, kRects,
                state->screen_target_barrier_inflight_rects);
    state->screen_target_barrier_dirty_count = 0;
    std::fill(std::begin(state->screen_target_barrier_dirty_rects),
              std::end(state->screen_target_barrier_dirty_rects), SVGA3dRect{});
}

// Gives up yielding: the barrier is restored first, then the blocking quiesce does the work. Its
// result becomes the caller's, with nothing left pending.
bool fall_back(vmsvga_state_s *s, bool discard)
{
    vmsvga3d_screen_target_barrier_restore_live(s, discard);
    return vmsvga3d_screen_target_quiesce_live(s);
}

bool in_screen(vmsvga_state_s *s, const VMSVGA3DD3D9Rect &r)
{
    SVGA3dRect out;
    return from_d3d9(s, r, &out);
}

bool format_matches(const VMSVGA3DSurface *surface, const svga3d_surface_desc **desc)
{
    *desc = surface->format <= 153 ? svga3dsurface_get_desc(surface->format) : nullptr;
    // The descriptor is meant for use only when this returns true; on a mismatch the pointer may
    // still be set.
    return *desc && (*desc)->format == surface->format;
}

// Lets a command buffer go on without waiting for the copy: the dirty rectangles are submitted and
// the readback is moved to the retired list, from which the service publishes it later. True with
// pending_out set means "call again", true alone means done.
bool yieldable_d3d9(vmsvga_state_s *s, VMSVGA3DSurface *surface, bool d3d11, bool allow_d3d9_detach,
                    bool *pending_out)
{
    vmsvga3d_state_s *state = s->svga3d;
    uint32_t sid = surface->sid;
    // Detaching needs the caller's consent and a surface that only Direct3D 9 holds.
    if (d3d11 || !allow_d3d9_detach) {
        return fall_back(s, true);
    }
    bool handoff = s->screen_frontend_deferred || s->screen_handoff_active;
    const svga3d_surface_desc *present = nullptr;
    bool retired9 = vmsvga3d_dxvk_retired_screen_readback_count(s->dxvk, 9) != 0;
    bool retired11 = vmsvga3d_dxvk_retired_screen_readback_count(s->dxvk, 11) != 0;
    // Shortcut for quick changes of target: with older snapshots still queued, nothing dirty and
    // no barrier or hand-off in progress, the surface's completed readback is discarded rather
    // than queued as one more snapshot.
    if (surface->multisample_count <= 1 &&
        vmsvga3d_present_surface_format_supported(surface, &present) && image0(surface)->data &&
        vmsvga3d_screen_target_direct_format_compatible(surface, present) && retired9 &&
        !retired11 && !handoff && !state->screen_target_frontend_commit_pending &&
        !state->screen_target_barrier_active && !state->screen_target_dirty_count) {
        uint64_t seq = 0;
        VMSVGA3DDxvkScreenReadbackPollResult r =
            vmsvga3d_dxvk_d3d9_screen_readback_discard_completed(s->dxvk, surface->dxvk_surface,
                                                                 &seq);
        if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING) {
            *pending_out = true;
            return true;
        }
        if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED) {
            // No barrier is active on this path, so there is nothing to restore before the
            // blocking quiesce.
            return vmsvga3d_screen_target_quiesce_live(s);
        }
        vmsvga3d_screen_target_dirty_clear(state);
        vmsvga3d_screen_target_write_tracking_reset_live(s, false);
        vmsvga_trace_line("VMVGA-SCREEN-READBACK backend=d3d9 phase=coalesce-switch sid=%u "
                          "discarded-seq=%llu\n",
                          sid, (unsigned long long)seq);
        return true;
    }
    const svga3d_surface_desc *desc = nullptr;
    if (!format_matches(surface, &desc) ||
        !vmsvga3d_screen_target_direct_format_compatible(surface, desc) || handoff ||
        state->screen_target_frontend_commit_pending || retired11) {
        return fall_back(s, true);
    }
    // The first call captures the dirty rectangles into the barrier. Later calls continue with the
    // same barrier and need the shadow yield to be allowed still.
    if (!state->screen_target_barrier_active) {
        vmsvga3d_screen_target_barrier_capture_live(s);
    } else if (!s->cb_shadow_yield_allowed) {
        return fall_back(s, true);
    }
    if (!vmsvga3d_screen_target_rects_in_scanout(s, state->screen_target_barrier_dirty_rects,
                                                 state->screen_target_barrier_dirty_count)) {
        return fall_back(s, false);
    }
    if (retired9) {
        // Earlier snapshots are served before this surface's frame joins them, within the same
        // budget as at a refresh. If some remain, the barrier stays active and the next call
        // resumes here.
        bool pending = false;
        if (!vmsvga3d_screen_target_retired_snapshot_service_live(s, false, kRefreshRetiredEntries,
                                                                  kRefreshRetiredBytes, &pending)) {
            return fall_back(s, false);
        }
        if (pending) {
            *pending_out = true;
            return true;
        }
    }
    if (!s->dxvk) {
        return fall_back(s, true);
    }
    if (state->screen_target_barrier_dirty_count) {
        uint64_t seq = 0;
        VMSVGA3DDxvkScreenReadbackSubmitResult r = vmsvga3d_screen_target_async_submit_live(
            s, surface, true, false, state->screen_target_barrier_dirty_rects,
            state->screen_target_barrier_dirty_count, desc->bytes_per_block, &seq);
        // The rectangles stay in the barrier, so the next call submits them again.
        if (r == VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_BUSY) {
            *pending_out = true;
            return true;
        }
        // A zero sequence is not accepted, as the barrier could not tell it from having no
        // readback in flight.
        if (r != VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED || !seq) {
            return fall_back(s, true);
        }
        barrier_in_flight(s->svga3d, seq);
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // The host surface has to belong to this renderer and be held by Direct3D 9 alone before its
    // latest readback is retired. The sid goes along and comes back from the retired poll.
    if (vmsvga3d_dxvk_ready(s->dxvk) && host->renderer == s->dxvk && host->d3d9_resident &&
        !host->d3d11_resident) {
        VMSVGA3DDxvkScreenReadbackRetireResult r =
            vmsvga3d_dxvk_d3d9_screen_readback_retire_latest(s->dxvk, host, sid);
        if (r == VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED) {
            vmsvga3d_screen_target_write_tracking_reset_live(s, false);
            vmsvga3d_screen_target_barrier_clear_live(s);
            return true;
        }
        // Having nothing to retire is fine only if the barrier has nothing in flight. Otherwise
        // the submitted frame is missing and the blocking quiesce takes over.
        if (r == VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_IDLE &&
            !state->screen_target_barrier_inflight_count) {
            vmsvga3d_screen_target_barrier_clear_live(s);
            return true;
        }
    }
    return fall_back(s, true);
}

// Works in steps across calls, with the barrier holding the progress. If the first call finds two
// dirty rectangles and no readback under way, it captures them, submits and reports pending. A
// later call polls for exactly that sequence and, with nothing more dirty, clears the barrier and
// is done.
bool yieldable_d3d11(vmsvga_state_s *s, VMSVGA3DSurface *surface, bool *pending_out)
{
    vmsvga3d_state_s *state = s->svga3d;
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // Only the plain case may yield; hand-offs, commits and retired snapshots of either API go to
    // the blocking quiesce.
    if (!host->d3d11_resident || !vmsvga3d_dxvk_d3d11_screen_readback_supported(host) ||
        s->screen_frontend_deferred || s->screen_handoff_active ||
        state->screen_target_frontend_commit_pending ||
        vmsvga3d_dxvk_retired_screen_readback_count(s->dxvk, 9) ||
        vmsvga3d_dxvk_retired_screen_readback_count(s->dxvk, 11)) {
        return fall_back(s, true);
    }
    if (!state->screen_target_barrier_active) {
        VMSVGA3DD3D9Rect pending[kRects];
        uint32_t count = 0;
        uint64_t seq = 0;
        // A readback that an earlier refresh submitted is adopted as the barrier's own, so the
        // call waits for it first and submits the captured rectangles after.
        if (vmsvga3d_dxvk_d3d11_screen_readback_pending_info(host, pending, kRects, &count, &seq)) {
            // Zeroed, because all entries are copied into the barrier below, not just those that
            // the count covers.
            SVGA3dRect rects[kRects] = {};
            if (count > kRects) {
                return vmsvga3d_screen_target_quiesce_live(s);
            }
            for (uint32_t i = 0; i < count; i++) {
                // The barrier has not been captured yet, so a bad rectangle goes to the quiesce
                // without a restore.
                if (!in_screen(s, pending[i])) {
                    return vmsvga3d_screen_target_quiesce_live(s);
                }
                from_d3d9(s, pending[i], &rects[i]);
            }
            vmsvga3d_screen_target_barrier_capture_live(s);
            state->screen_target_barrier_sequence = seq;
            state->screen_target_barrier_inflight_count = count;
            std::copy_n(rects, kRects, state->screen_target_barrier_inflight_rects);
        } else if (!state->screen_target_dirty_count) {
            // Nothing in flight and nothing dirty: the screen is current and no barrier is needed.
            return true;
        } else {
            vmsvga3d_screen_target_barrier_capture_live(s);
        }
    } else if (!s->cb_shadow_yield_allowed) {
        return fall_back(s, true);
    }
    if (state->screen_target_barrier_sequence) {
        uint64_t seq = 0;
        // Asks without waiting and for this sequence exactly; a different frame would not prove
        // that the barrier's rectangles arrived.
        VMSVGA3DDxvkScreenReadbackPollResult r = vmsvga3d_screen_target_async_poll_present_live(
            s, surface, false, true, false, true, state->screen_target_barrier_sequence, &seq);
        if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING) {
            *pending_out = true;
            return true;
        }
        // The poll may have handed the adapter over, so state and surface are checked before the
        // barrier is read.
        if (!s->svga3d || !surface_still_registered(s, surface)) {
            return false;
        }
        if (r != VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY ||
            seq != state->screen_target_barrier_sequence) {
            return fall_back(s, true);
        }
        // The readback has landed: the in-flight part is emptied and the retry interval is back at
        // 1, ready for rectangles still to be submitted.
        std::fill(std::begin(state->screen_target_barrier_inflight_rects),
                  std::end(state->screen_target_barrier_inflight_rects), SVGA3dRect{});
        state->screen_target_barrier_sequence = 0;
        state->screen_target_barrier_retry_ms = 1;
        state->screen_target_barrier_inflight_count = 0;
    }
    if (!state->screen_target_barrier_dirty_count) {
        vmsvga3d_screen_target_barrier_clear_live(s);
        return true;
    }
    const svga3d_surface_desc *desc = nullptr;
    if (!format_matches(surface, &desc)) {
        return fall_back(s, true);
    }
    uint64_t seq = 0;
    // Unlike the Direct3D 9 way, a busy ring is not retried here but falls back to the blocking
    // quiesce, like every other refusal.
    if (vmsvga3d_screen_target_async_submit_live(
            s, surface, false, true, state->screen_target_barrier_dirty_rects,
            state->screen_target_barrier_dirty_count, desc->bytes_per_block,
            &seq) != VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED ||
        !seq) {
        return fall_back(s, true);
    }
    // The submit only started the copy, so the call reports pending and leaves completion to the
    // poll of a later call.
    barrier_in_flight(state, seq);
    *pending_out = true;
    return true;
}
} // namespace

// Quiesce for callers that can come back instead of blocking. pending_out is only ever set to
// true, so the caller must clear it before each call and read it whenever the result is true.
bool vmsvga3d_screen_target_quiesce_yieldable_live(vmsvga_state_s *s, bool allow_d3d9_detach,
                                                   bool *pending_out)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state) {
        return true;
    }
    uint32_t sid = state->active_screen_target_sid;
    // An active sid outside the table means there is no target to bring up to date, so a leftover
    // barrier is just cleared.
    if (sid >= VMSVGA3D_SCREEN_SID_LIMIT) {
        vmsvga3d_screen_target_barrier_clear_live(s);
        return true;
    }
    VMSVGA3DSurface *surface = state->surfaces[sid];
    if (!surface || !surface->dxvk_surface || !image0(surface)) {
        return fall_back(s, true);
    }
    // The target changed while the barrier was active. Its rectangles belong to the old surface,
    // so it is restored and the call fails rather than mixing the two.
    if (state->screen_target_barrier_active && state->screen_target_barrier_sid != sid) {
        vmsvga3d_screen_target_barrier_restore_live(s, true);
        return false;
    }
    bool d3d9, d3d11;
    vmsvga3d_screen_target_residency(s, surface, &d3d9, &d3d11);
    // A surface held by neither API takes the second branch, whose residency test sends it to the
    // blocking quiesce.
    return d3d9 ? yieldable_d3d9(s, surface, d3d11, allow_d3d9_detach, pending_out)
                : yieldable_d3d11(s, surface, pending_out);
}

// ---- The CPU road ----

namespace
{
bool cpu_surface_ok(const VMSVGA3DSurface *surface)
{
    // source_ok() has to come before the last test, as it establishes that there is a mip array.
    return surface && surface->screen_target_content_valid && source_ok(surface) &&
           surface->mips[0].data;
}

// One rectangle of the CPU flush: 1 presented, 0 skipped, -1 failed.
int cpu_present(vmsvga_state_s *s, uint32_t sid, const SVGA3dRect &rect)
{
    vmsvga3d_state_s *state = s->svga3d;
    if (!state) {
        return -1;
    }
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
    // A target that changed, or content not yet valid, is a skip. A missing surface under the
    // active sid is not: it passes on to the failure below.
    if (sid != state->active_screen_target_sid ||
        (surface && !surface->screen_target_content_valid)) {
        return 0;
    }
    SVGA3dRect r = rect;
    const svga3d_surface_desc *desc = nullptr;
    if (!surface || (surface->surface_flags & 0x48000) || !(surface->surface_flags & 0x10000) ||
        !cpu_surface_ok(surface) || !vmsvga3d_present_format(surface, &desc) ||
        !vmsvga3d_screen_target_clip_rect(surface, &r)) {
        return -1;
    }
    VMSVGA3DSurfaceImage *img = image0(surface);
    SVGA3dCopyRect c = {r.x, r.y, r.w, r.h, r.x, r.y};
    // When the scan-out already is the surface's MOB, the pixels are in place and only the damage
    // is published; otherwise the shadow is copied.
    bool direct = vmsvga2d_screen_direct_matches_mob_live(s, surface);
    rgb_trace_before(s, surface, img, desc, c, false, !direct);
    bool ok = direct ? vmsvga3d_present_screen_rect_damage_only(s, surface, img, desc, &c)
                     : vmsvga3d_present_screen_rect(s, surface, img, desc, &c, true);
    if (!ok) {
        return -1;
    }
    vmsvga3d_screen_rgb_trace_stage(s, "scanout-after", false, surface, img, desc, &c, false,
                                    !direct);
    // Gets the caller's rectangle, not the clipped one, for the comparison with the screen.
    handoff_full_rect(s, rect);
    return 1;
}
} // namespace

// Presents the dirty rectangles from CPU memory, then lets the scan-out read the surface's memory
// directly where possible, so that later flushes can do without the copy.
bool vmsvga2d_screen_target_flush_live(vmsvga_state_s *s)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state || !state->screen_target_dirty_count) {
        return true;
    }
    uint32_t sid = state->screen_target_dirty_sid;
    // The range test belongs here, since the sid indexes the surface table right after.
    if (sid == VMSVGA3D_NO_SID || sid != state->active_screen_target_sid ||
        sid >= VMSVGA3D_SCREEN_SID_LIMIT) {
        vmsvga_trace_line("VMVGA-2D-SCREEN-TARGET phase=flush-owner-mismatch active-sid=%u "
                          "dirty-sid=%u rects=%u\n",
                          state->active_screen_target_sid, sid, state->screen_target_dirty_count);
        return false;
    }
    VMSVGA3DSurface *surface = state->surfaces[sid];
    if (!cpu_surface_ok(surface)) {
        return false;
    }
    SVGA3dRect rects[kRects];
    uint32_t count = std::min(state->screen_target_dirty_count, kRects);
    std::copy_n(state->screen_target_dirty_rects, count, rects);
    bool full_refresh = count == 1 && vmsvga3d_screen_target_rect_is_full(surface, &rects[0]);
    Coverage cov;
    if (s->screen_frontend_deferred && full_refresh) {
        cov = coverage_check(s, surface, sid, "VMVGA-2D-SCREEN-HANDOFF");
    }
    for (uint32_t i = 0; i < count; i++) {
        int r;
        {
            Counter counter(ZUVO_PERF_VMVGA_SCREEN_TARGET_PRESENT);
            r = cpu_present(s, sid, rects[i]);
        }
        // Only a real failure stops the flush, with the dirty list kept for a retry; a skipped
        // rectangle counts as handled.
        if (r < 0) {
            if (s->screen_frontend_deferred) {
                vmsvga_trace_line("VMVGA-2D-SCREEN-HANDOFF phase=frontend-wait sid=%u "
                                  "reason=present-failed rect=%u,%u/%ux%u\n",
                                  sid, rects[i].x, rects[i].y, rects[i].w, rects[i].h);
            }
            return false;
        }
    }
    vmsvga3d_screen_target_write_tracking_reset_live(s, full_refresh);
    vmsvga3d_screen_target_dirty_clear(state);
    frontend_after_loop(s, sid, full_refresh, cov, count, surface, "VMVGA-2D-SCREEN-HANDOFF", true);
    // Attaching waits until hand-off and deferral are over. The test follows
    // frontend_after_loop(), which may just have ended the deferral.
    if (s->screen_handoff_active || s->screen_frontend_deferred) {
        return true;
    }
    VMSVGA2DMobScanout scan;
    // The guest's MOB is preferred as the scan-out. If it does not qualify or cannot be attached,
    // the CPU shadow is tried, and the flush succeeds either way.
    if (vmsvga2d_screen_target_mob_scanout_live(s, surface, &scan) &&
        vmsvga_screen_direct_attach(s, sid, scan.base, scan.size, scan.stride)) {
        vmsvga_trace_line("VMVGA-2D-MOB-SCANOUT phase=attach sid=%u mobid=%u bytes=%zu "
                          "stride=%u\n",
                          sid, scan.mobid, scan.size, scan.stride);
    } else {
        vmsvga3d_screen_direct_attach_cpu_shadow(s, surface, sid);
    }
    return true;
}

// The CPU counterpart of the quiesce: retired snapshots are waited for without a budget, then the
// dirty list is flushed. It does not drain the active surface's readback ring, as the CPU flush
// submits nothing to it.
bool vmsvga2d_screen_target_quiesce_live(vmsvga_state_s *s)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state) {
        return true;
    }
    bool pending = false;
    if (!vmsvga3d_screen_target_retired_snapshot_service_live(s, true, UINT32_MAX, UINT64_MAX,
                                                              &pending) ||
        pending) {
        return false;
    }
    bool done;
    if (!quiesce_owner(state, "VMVGA-2D-SCREEN-TARGET", &done)) {
        return false;
    }
    // An empty list is already up to date, so the flush runs only when there is something to show.
    return done || vmsvga2d_screen_target_flush_live(s);
}
