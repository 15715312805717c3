// The screen object: its definition and destruction, its storage, the
// GMRFB and the blits between the two, and the annotation state. The
// hand-off a definition may start lives with the other hand-offs.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "ui/console.h"
#include "ui/surface.h"
#include "util/log.h"

#include <algorithm>

#include <immintrin.h>

// Keeps the definition of screen 0 and moves pixels between the guest's GMRFB and the memory the
// screen lives in. That memory is a span of VRAM (backed) or the host buffer screen_base
// (unbacked); while a hand-off runs, a backed screen also uses screen_base as a mirror. A
// definition compares the request with the current fields and the console's surface, prepares
// storage, then commits. Blits to the screen clip, convert by rows and queue damage; blits from it
// pack rows and write them out. Both share one scratch row, allocated on first use and null if
// that fails.
uint8_t *vmsvga_blit_scratch(vmsvga_state_s *s)
{
    if (!s->blit_scratch) {
        s->blit_scratch = static_cast<uint8_t *>(g_try_malloc(VMSVGA_BLIT_SCRATCH));
    }
    return s->blit_scratch;
}

namespace
{
// The row buffer every blit goes through.
uint8_t *scratch(vmsvga_state_s *s)
{
    return vmsvga_blit_scratch(s);
}

// 32-bit pixels with byte 3 cleared, eight and then two at a time; the
// rows never overlap (a self-present blit converts nothing).
void copy_clearing_x(uint8_t *__restrict dst, const uint8_t *__restrict src, uint32_t pixels)
{
    uint32_t i = 0;
    const __m256i keep = _mm256_set1_epi32(0x00FFFFFF);
    for (; i + 8 <= pixels; i += 8) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + size_t(i) * 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + size_t(i) * 4),
                            _mm256_and_si256(v, keep));
    }
    for (; i + 2 <= pixels; i += 2) {
        uint64_t v;
        memcpy(&v, src + size_t(i) * 4, 8);
        // The mask is converted to little-endian so that it hits byte 3 and byte 7 in memory, the
        // fourth byte of each of the two pixels, whatever the host's byte order.
        v &= GUINT64_TO_LE(0x00FFFFFF00FFFFFFull);
        memcpy(dst + size_t(i) * 4, &v, 8);
    }
    if (i < pixels) {
        uint32_t v;
        memcpy(&v, src + size_t(i) * 4, 4);
        v &= GUINT32_TO_LE(0x00FFFFFFu);
        memcpy(dst + size_t(i) * 4, &v, 4);
    }
}

// Null when no console is attached or when the console has no surface. The two helpers below
// accept null and answer false, so callers need no test of their own.
DisplaySurface *shown_surface(vmsvga_state_s *s)
{
    return s->vga.con ? zuvo_console_surface(s->vga.con) : nullptr;
}

// Layout only: the pixels may live anywhere. Stride is part of the match, so a 1024-wide surface
// with a stride of 4096 does not match a screen whose backing pitch is 4352.
bool surface_matches(DisplaySurface *sf, uint32_t w, uint32_t h, uint32_t stride)
{
    return sf && surface_width(sf) == int(w) && surface_height(sf) == int(h) &&
           surface_bits_per_pixel(sf) == 32 && uint32_t(surface_stride(sf)) == stride;
}

// Compares addresses, not contents. A null data pointer gives false, which lets callers pass a
// backing pointer that stays null when the screen is unbacked.
bool surface_shows(DisplaySurface *sf, const uint8_t *data)
{
    return sf && data && static_cast<const uint8_t *>(surface_data(sf)) == data;
}

// The valid flag is what vmsvga_screen_define tests; the other fields are put back to neutral
// values so that no stale definition lingers behind it.
void reuse_clear(vmsvga_state_s *s)
{
    s->screen_destroyed_reuse_valid = false;
    s->screen_destroyed_flags = s->screen_destroyed_width = s->screen_destroyed_height = 0;
    s->screen_destroyed_root_x = s->screen_destroyed_root_y = 0;
    s->screen_destroyed_backing_gmr_id = VMSVGA_GMR_NONE;
    s->screen_destroyed_backing_offset = s->screen_destroyed_backing_pitch = 0;
    s->screen_destroyed_clone_count = 0;
}

// A definition as the screen holds it, for the comparisons of the
// duplicate and reuse cases.
struct ScreenDef {
    // Instances are filled by position in current_def and twice in vmsvga_screen_define. Many
    // neighbours share a type, so after a reorder here those lists would still compile with values
    // swapped.
    uint32_t flags, width, height;
    int32_t root_x, root_y;
    uint32_t gmr, offset, pitch, clone, stride;
    // Memberwise, so a difference in root position or clone count alone makes two definitions
    // unequal.
    bool operator==(const ScreenDef &) const = default;
};

// A snapshot of the live fields. It does not carry screen_backing_valid, so callers check
// separately that the old screen was really backed before trusting gmr, offset and pitch in a
// comparison.
ScreenDef current_def(vmsvga_state_s *s)
{
    return {s->screen_flags,         s->screen_width,          s->screen_height,
            s->screen_root_x,        s->screen_root_y,         s->screen_backing_gmr_id,
            s->screen_backing_offset, s->screen_backing_pitch, s->screen_clone_count,
            s->screen_stride};
}

// Overwrites the old definition, so whatever needs the previous size or stride must run first. It
// leaves screen_backing_valid alone: the caller sets that flag itself, before committing.
void commit(vmsvga_state_s *s, const ScreenDef &d)
{
    s->screen_backing_gmr_id = d.gmr;
    s->screen_backing_offset = d.offset;
    s->screen_backing_pitch = d.pitch;
    s->screen_defined = true;
    s->screen_clone_count = d.clone;
    s->screen_flags = d.flags;
    s->screen_width = d.width;
    s->screen_height = d.height;
    s->screen_root_x = d.root_x;
    s->screen_root_y = d.root_y;
    s->screen_stride = d.stride;
    s->active_valid = true;
    // The active mode and the new mode are set to the same values, so the two agree on size and
    // depth right after a definition.
    s->active_width = s->new_width = d.width;
    s->active_height = s->new_height = d.height;
    s->active_depth = s->new_depth = 32;
    s->active_stride = d.stride;
}

// Ends the hand-off bookkeeping only; the mirror in screen_base is neither freed nor changed.
void handoff_flags_clear(vmsvga_state_s *s)
{
    s->screen_handoff_active = false;
    s->screen_handoff_same_backing = false;
    s->screen_handoff_skipped_same_backing_full = false;
    s->screen_handoff_hold_frames = 0;
}

// Always returns false, so a failing case can trace and leave in one statement.
bool reject_define(const char *reason, uint32_t id, uint32_t w, uint32_t h, uint32_t stride)
{
    vmsvga_trace_line("VMVGA-SCREEN-REJECT define reason=%s id=%u size=%ux%u stride=%u\n", reason,
                      id, w, h, stride);
    return false;
}
} // namespace

// Runs in a fixed order: check the parameters, work out the backing, detach direct scanout, pick
// one of seven cases, commit. Returns true also for requests that change nothing on screen (the
// no-op flags and the duplicate cases). A false return comes before commit, so the size, root and
// backing fields of the old definition have not been replaced by this function.
bool vmsvga_screen_define(vmsvga_state_s *s, uint32_t id, uint32_t flags, uint32_t width,
                          uint32_t height, int32_t root_x, int32_t root_y, bool backing_present,
                          uint32_t backing_gmr_id, uint32_t backing_offset, uint32_t backing_pitch,
                          uint32_t clone_count, bool defer_frontend)
{
    // Steps 1 to 3.
    if (id != 0 || (flags & ~0x1Eu) != 1 ||
        ((flags & 0x18) && (width > 8192 || height > 8192)) ||
        (!(flags & 0x18) && (width < 1 || width > 8192 || height < 1 || height > 8192))) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT define reason=parameters id=%u flags=0x%08x "
                          "size=%ux%u root=%d,%d\n",
                          id, flags, width, height, root_x, root_y);
        return false;
    }
    // Answered with success before any state is touched: the live screen, a running hand-off and
    // the reuse record all stay as they were.
    if (flags & 0x18) {
        vmsvga_trace_line("VMVGA-SCREEN-V2-NOOP id=%u flags=0x%08x size=%ux%u root=%d,%d "
                          "backing=%u:%08x pitch=%u clone=%u\n",
                          id, flags, width, height, root_x, root_y, backing_gmr_id,
                          backing_offset, backing_pitch, clone_count);
        vmsvga_trace_line("VMVGA-SCREEN_DEFINE_V2_NOOP id=%u flags=0x%08x width=%u height=%u "
                          "root=%d,%d\n",
                          id, flags, width, height, root_x, root_y);
        return true;
    }
    if (vmsvga_trace_enabled()) {
        s->trace_now.screen_defines++;
        s->trace_activity_seq++;
    }
    // Step 4.
    uint32_t w4 = width * 4;
    bool backed = false;
    uint32_t pitch = 0;
    if (backing_present) {
        // A pitch of 0 means tightly packed rows. For 1024x768 it becomes 4096, and the backing
        // then needs 768 * 4096 = 3145728 bytes from its offset.
        pitch = backing_pitch ? backing_pitch : w4;
        uint64_t need = uint64_t(height) * pitch;
        // The sum is done in 64 bits, so a large offset cannot wrap around and appear to fit. A
        // backing that fails here does not fail the definition; the screen is made unbacked
        // instead.
        backed = backing_gmr_id == VMSVGA_GMR_FRAMEBUFFER && pitch >= w4 && need != 0 &&
                 uint64_t(backing_offset) + need <= s->vga.vram_size;
        if (!backed) {
            vmsvga_trace_line("VMVGA-SCREEN-BACKING-FALLBACK id=%u gmr=%u offset=0x%08x "
                              "pitch=%u size=%ux%u mode=v1-unbacked\n",
                              id, backing_gmr_id, backing_offset, backing_pitch, width, height);
        }
    }
    // From here on an unbacked screen has a tight stride, while a backed one keeps the guest's
    // pitch. vmsvga_screen_base_layer_storage relies on the tight stride for the unbacked case.
    uint32_t st = backed ? pitch : w4;
    ScreenDef d = {flags,
                   width,
                   height,
                   root_x,
                   root_y,
                   backed ? VMSVGA_GMR_FRAMEBUFFER : VMSVGA_GMR_NONE,
                   backed ? backing_offset : 0,
                   backed ? pitch : 0,
                   clone_count,
                   st};
    // Step 5.
    if (!vmsvga_screen_direct_detach(s, "screen-define")) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT define reason=direct-detach id=%u\n", id);
        return false;
    }
    // Step 6.
    DisplaySurface *sf = shown_surface(s);
    uint8_t *backing = backed && s->vga.vram_ptr ? s->vga.vram_ptr + backing_offset : nullptr;
    bool matches = surface_matches(sf, width, height, st);
    bool shows_backing = matches && surface_shows(sf, backing);
    // False after a destroy. With a surface on the console, a definition that then misses case 1
    // therefore cannot take cases 4 or 5 and goes through a hand-off seed.
    bool was_defined = s->screen_defined;
    bool old_backed = s->screen_backing_valid && s->screen_backing_gmr_id == VMSVGA_GMR_FRAMEBUFFER;
    ScreenDef cur = current_def(s);
    // Case 1: the screen destroyed a moment ago comes back as it was.
    if (s->screen_destroyed_reuse_valid && backed && shows_backing &&
        ScreenDef{s->screen_destroyed_flags, s->screen_destroyed_width,
                  s->screen_destroyed_height, s->screen_destroyed_root_x,
                  s->screen_destroyed_root_y, s->screen_destroyed_backing_gmr_id,
                  s->screen_destroyed_backing_offset, s->screen_destroyed_backing_pitch,
                  s->screen_destroyed_clone_count, st} == d) {
        reuse_clear(s);
        s->screen_backing_valid = true;
        handoff_flags_clear(s);
        commit(s, d);
        s->screen_frontend_deferred = false;
        s->screen_frontend_deferred_frames = 0;
        // The console already shows this memory, so the surface counts as bound at once and no
        // hand-off or size check is started.
        s->svga_surface_bound = true;
        // Without dirty logging, writes the guest made since the destroy may have gone unnoticed,
        // so the whole screen is invalidated. With the log running there is no such gap and a
        // pending invalidation is dropped.
        if (!s->dirty_log_enabled) {
            vmsvga_invalidate(s, "screen-reuse-dirty-gap");
        } else {
            s->invalidated = false;
        }
        s->damage_count = 0;
        vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=define reuse-destroyed=1 "
                          "size=%ux%u/32/%u backing=%u:0x%08x\n",
                          width, height, st, d.gmr, d.offset);
        return true;
    }
    // The record serves a single attempt: a definition that gets this far without matching
    // discards it, so a later one cannot match a screen from further back.
    reuse_clear(s);
    // Case 2: the live screen again.
    if (!s->screen_handoff_active && backed && was_defined && old_backed &&
        s->svga_surface_bound && s->active_valid && !s->screen_frontend_deferred &&
        shows_backing && s->active_width == width && s->active_height == height &&
        s->active_depth == 32 && s->active_stride == st && cur == d) {
        vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=define duplicate-active=1 "
                          "size=%ux%u/32/%u backing=%u:0x%08x\n",
                          width, height, st, d.gmr, d.offset);
        return true;
    }
    // Case 3: the same screen again while its hand-off runs.
    if (s->screen_handoff_active && backed && old_backed && s->svga_surface_bound &&
        s->active_valid && s->screen_base && surface_shows(sf, s->screen_base) && matches &&
        cur == d) {
        vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=define duplicate=1 size=%ux%u/32/%u "
                          "mirror=%p backing=%u:0x%08x\n",
                          width, height, st, (void *)s->screen_base, d.gmr, d.offset);
        return true;
    }
    // Only case 7 can set this; elsewhere the caller's defer_frontend has no effect.
    bool deferred = false;
    // No image has to be carried over: either the console has no surface, or it already displays
    // this backing.
    if (backed && (!sf || (was_defined && shows_backing))) {
        // Case 4: bind the backing.
        s->screen_backing_valid = true;
        handoff_flags_clear(s);
    } else if (!backed && (!sf || (was_defined && matches))) {
        // Case 5: the host buffer at the new size, keeping what overlaps.
        if (!vmsvga_screen_base_resize(s, width, height, st)) {
            return reject_define("base-allocation", id, width, height, st);
        }
        s->screen_backing_valid = false;
        handoff_flags_clear(s);
    } else if (backed) {
        // Case 6: hand-off from the image on display to the backing.
        bool same = shows_backing ||
                    (s->screen_handoff_active && s->screen_handoff_same_backing && old_backed &&
                     cur.gmr == d.gmr && cur.offset == d.offset && cur.pitch == d.pitch);
        if (!vmsvga_screen_handoff_seed(s, sf, width, height, st)) {
            return reject_define("handoff-allocation", id, width, height, st);
        }
        s->screen_handoff_same_backing = same;
        s->screen_handoff_skipped_same_backing_full = false;
        // The flags are set only once the seed has succeeded, so a failed allocation does not mark
        // a hand-off as running.
        s->screen_backing_valid = true;
        s->screen_handoff_active = true;
        s->screen_handoff_hold_frames = 8;
        // Queued rectangles belong to the previous screen and may lie outside the new one.
        s->damage_count = 0;
    } else {
        // Case 7: an unbacked screen seeded from the image on display.
        if (!vmsvga_screen_handoff_seed(s, sf, width, height, st)) {
            return reject_define("handoff-allocation", id, width, height, st);
        }
        s->screen_backing_valid = false;
        handoff_flags_clear(s);
        s->damage_count = 0;
        // Taken only here, where the host buffer already holds a seeded image and showing it can
        // wait.
        deferred = defer_frontend;
    }
    // Step 8.
    commit(s, d);
    s->screen_frontend_deferred_frames = 0;
    // Cleared so that the new storage has to be bound afresh. Until then a repeat of this
    // definition is not treated as a live duplicate by case 2.
    s->svga_surface_bound = false;
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-SCREEN-BACKING id=%u present=%u gmr=%u offset=0x%08x pitch=%u "
                          "clone=%u size=%ux%u handoff=%u\n",
                          id, backing_present, backing_gmr_id, backing_offset, backing_pitch,
                          clone_count, width, height, s->screen_handoff_active);
        vmsvga_trace_line("VMVGA-SCREEN_DEFINE id=%u flags=0x%08x width=%u height=%u root=%d,%d "
                          "stride=%u backing=%u:%08x clone=%u\n",
                          id, flags, width, height, root_x, root_y, st, d.gmr, d.offset,
                          clone_count);
    }
    // Leaves without invalidating or checking the size, so the console keeps its present surface
    // for now; the deferred flag records that the switch is still owed.
    if (deferred) {
        s->screen_frontend_deferred = true;
        s->invalidated = false;
        vmsvga_trace_line("VMVGA-SCREEN-HANDOFF phase=frontend-defer size=%ux%u mirror=%p\n",
                          width, height, (void *)s->screen_base);
        return true;
    }
    s->screen_frontend_deferred = false;
    vmsvga_invalidate(s, "screen-define");
    vmsvga_check_size(s);
    return true;
}

// Returns true even when no screen is defined, in which case it still releases host buffers the
// console does not show. The console's relation to each buffer is worked out first, since the
// later steps free buffers and zero the fields those tests read.
bool vmsvga_screen_destroy(vmsvga_state_s *s, uint32_t screen_id)
{
    // Steps 1 and 2.
    if (screen_id != 0) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT destroy reason=screen-id id=%u\n", screen_id);
        return false;
    }
    if (!vmsvga_screen_direct_detach(s, "screen-destroy")) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT destroy reason=direct-detach id=%u\n", screen_id);
        return false;
    }
    if (vmsvga_trace_enabled()) {
        s->trace_now.screen_destroys++;
        s->trace_activity_seq++;
    }
    // Step 3.
    DisplaySurface *sf = shown_surface(s);
    bool shows_base = surface_shows(sf, s->screen_base);
    bool shows_retired = surface_shows(sf, s->screen_retired_base);
    // Both conditions are needed: the backing fields describe the current screen only while it is
    // defined and its backing is marked valid.
    bool backed = s->screen_defined && s->screen_backing_valid &&
                  s->screen_backing_gmr_id == VMSVGA_GMR_FRAMEBUFFER;
    uint8_t *backing = backed && s->vga.vram_ptr ? s->vga.vram_ptr + s->screen_backing_offset
                                                 : nullptr;
    bool shows_backing = surface_shows(sf, backing);
    // Step 4.
    if (s->vgpu_generation == VMSVGA_VGPU_9 && backed && s->svga_surface_bound &&
        s->active_valid && shows_backing) {
        s->screen_frontend_hold_frames = 1;
    }
    // Step 5.
    if (backed && shows_backing &&
        surface_matches(sf, s->screen_width, s->screen_height, s->screen_backing_pitch)) {
        s->screen_destroyed_reuse_valid = true;
        s->screen_destroyed_flags = s->screen_flags;
        s->screen_destroyed_width = s->screen_width;
        s->screen_destroyed_height = s->screen_height;
        s->screen_destroyed_root_x = s->screen_root_x;
        s->screen_destroyed_root_y = s->screen_root_y;
        s->screen_destroyed_backing_gmr_id = s->screen_backing_gmr_id;
        s->screen_destroyed_backing_offset = s->screen_backing_offset;
        s->screen_destroyed_backing_pitch = s->screen_backing_pitch;
        s->screen_destroyed_clone_count = s->screen_clone_count;
    } else {
        reuse_clear(s);
    }
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-SCREEN-LIFETIME phase=destroy visible=%s frontend=%p base=%p "
                          "retired=%p\n",
                          shows_base ? "base" : shows_retired ? "retired" : "external",
                          sf ? surface_data(sf) : nullptr, (void *)s->screen_base,
                          (void *)s->screen_retired_base);
    }
    // Step 6: a buffer the console still shows stays until it leaves it.
    if (!shows_base) {
        g_free(s->screen_base);
        s->screen_base = nullptr;
        s->screen_base_size = 0;
    }
    if (!shows_retired) {
        g_free(s->screen_retired_base);
        s->screen_retired_base = nullptr;
    }
    // Step 7.
    if (s->screen_defined) {
        s->screen_defined = false;
        s->screen_stride = 0;
        s->screen_flags = s->screen_width = s->screen_height = 0;
        s->screen_root_x = s->screen_root_y = 0;
        s->screen_backing_valid = false;
        handoff_flags_clear(s);
        s->screen_clone_count = 0;
        s->screen_frontend_deferred = false;
        s->screen_frontend_deferred_frames = 0;
        s->screen_annotation_type = 0;
        s->damage_count = 0;
        s->svga_surface_bound = false;
        s->screen_backing_gmr_id = VMSVGA_GMR_NONE;
        s->screen_backing_offset = s->screen_backing_pitch = 0;
        vmsvga_invalidate(s, "screen-destroy");
        vmsvga_trace_line("VMVGA-SCREEN_DESTROY id=%u\n", screen_id);
        // With the screen gone, the device tries to set a mode from its other state, but only if
        // it is enabled.
        if (s->enable) {
            vmsvga_try_commit_mode(s);
        }
    }
    return true;
}

namespace
{
const char *gmrfb_source_name(uint32_t gmr)
{
    return gmr == VMSVGA_GMR_FRAMEBUFFER ? "framebuffer" : "gmr-v1";
}

// The destination and source hashes of a sampled GMRFB-to-screen blit,
// built row by row as the blit moves them.
struct BlitSample {
    bool on = false;
    uint32_t before = kVmsvgaDiagHashBasis, after = kVmsvgaDiagHashBasis;
    uint32_t source = kVmsvgaDiagHashBasis, row_before = 0;
    uint32_t source_nonzero_rows = 0, changed_rows = 0;

    // Must be called before the row is written, and followed by post for the same row. before and
    // source run on over the rows, while row_before restarts for each row so that post can tell
    // whether this one changed.
    void pre(const uint8_t *src, size_t src_bytes, const uint8_t *dst, size_t dst_bytes)
    {
        source = vmsvga_diag_hash_update(source, src, src_bytes);
        // Counts a row once if it has any nonzero byte, so a count of 0 over the whole blit means
        // the guest presented an entirely zero area.
        source_nonzero_rows += std::any_of(src, src + src_bytes, [](uint8_t b) { return b; });
        before = vmsvga_diag_hash_update(before, dst, dst_bytes);
        row_before = vmsvga_diag_hash_update(kVmsvgaDiagHashBasis, dst, dst_bytes);
    }
    void post(const uint8_t *dst, size_t dst_bytes)
    {
        after = vmsvga_diag_hash_update(after, dst, dst_bytes);
        // Compares hashes of the destination row before and after, so no copy of the old row has
        // to be kept.
        changed_rows += vmsvga_diag_hash_update(kVmsvgaDiagHashBasis, dst, dst_bytes) != row_before;
    }
};

// FNV-1a of an image, and whether it could be taken.
struct ImageHash {
    uint32_t hash = 0;
    bool valid = false;
};

ImageHash hash_image(const uint8_t *data, uint32_t stride, size_t row_bytes, uint32_t rows)
{
    ImageHash h;
    h.valid = vmsvga_gmr_diag_hash_rows(data, stride, row_bytes, rows, &h.hash);
    return h;
}

// The damage and present lines of a sampled blit over the clipped
// rectangle L,T-R,B: what the console shows against the VRAM backing and
// the host buffer.
void blit_sample_present(vmsvga_state_s *s, uint64_t seq, const uint8_t *scanout, int64_t l,
                         int64_t t, int64_t r, int64_t b, bool queued)
{
    DisplaySurface *sf = shown_surface(s);
    const uint8_t *data = sf ? static_cast<const uint8_t *>(surface_data(sf)) : nullptr;
    // The damage line appears only if the rectangle was really queued and the console shows either
    // the host buffer or the memory this blit treats as the scanout.
    if (queued && data && (data == s->screen_base || data == scanout)) {
        vmsvga_trace_line("VMVGA-SCREEN-DAMAGE seq=%llu surface=%p data=%p size=%dx%d stride=%d "
                          "scanout=%p scanout-match=%u rect=%lld,%lld-%lld,%lld handoff=%u "
                          "bound=%u queued=1\n",
                          (unsigned long long)seq, (void *)sf, (const void *)data,
                          surface_width(sf), surface_height(sf), surface_stride(sf),
                          (const void *)scanout, data == scanout ? 1u : 0u, (long long)l,
                          (long long)t, (long long)r, (long long)b, s->screen_handoff_active,
                          s->svga_surface_bound);
    }
    ImageHash front, backing, mirror;
    // Stays -1 when the console's pixels lie outside VRAM, for example in the host buffer;
    // otherwise it is the byte offset into VRAM.
    long long bar1_off = -1;
    uint32_t fw = 0, fh = 0, fstride = 0;
    if (data) {
        fw = uint32_t(surface_width(sf));
        fh = uint32_t(surface_height(sf));
        fstride = uint32_t(surface_stride(sf));
        front = hash_image(data, fstride, size_t(fw) * surface_bytes_per_pixel(sf), fh);
        const uint8_t *vram = s->vga.vram_ptr;
        if (vram && data >= vram && data < vram + s->vga.vram_size) {
            bar1_off = (long long)(data - vram);
        }
    }
    uint64_t w4 = uint64_t(s->screen_width) * 4;
    // The full extent is checked in 64 bits before hashing, as the fields may describe no usable
    // backing. If the check fails, backing stays marked as not valid in the trace.
    if (s->screen_backing_valid && s->screen_backing_gmr_id == VMSVGA_GMR_FRAMEBUFFER &&
        s->vga.vram_ptr && s->screen_backing_pitch >= w4 &&
        s->screen_backing_offset + uint64_t(s->screen_height) * s->screen_backing_pitch <=
            s->vga.vram_size) {
        backing = hash_image(s->vga.vram_ptr + s->screen_backing_offset, s->screen_backing_pitch,
                             size_t(w4), s->screen_height);
    }
    // Same guard for the mirror, against the allocated size, since a buffer may still be there
    // that does not fit the present screen size.
    if (s->screen_base && s->screen_stride >= w4 &&
        uint64_t(s->screen_height) * s->screen_stride <= s->screen_base_size) {
        mirror = hash_image(s->screen_base, s->screen_stride, size_t(w4), s->screen_height);
    }
    vmsvga_trace_line(
        "VMVGA-PRESENT seq=%llu reason=%s frontend=%p frontend-bar1-off=%lld "
        "frontend-size=%ux%u/%u frontend-hash=0x%08x frontend-hash-valid=%u "
        "backing=%u:0x%08x/%u backing-hash=0x%08x backing-hash-valid=%u mirror=%p "
        "mirror-hash=0x%08x mirror-hash-valid=%u gmrfb=%u:0x%08x/%u handoff=%u bound=%u\n",
        (unsigned long long)seq, "g2s", (const void *)data, bar1_off, fw, fh, fstride, front.hash,
        front.valid, s->screen_backing_gmr_id, s->screen_backing_offset, s->screen_backing_pitch,
        backing.hash, backing.valid, (void *)s->screen_base, mirror.hash, mirror.valid,
        s->gmrfb_gmr_id, s->gmrfb_offset, s->gmrfb_bytes_per_line, s->screen_handoff_active,
        s->svga_surface_bound);
}
} // namespace

// The low byte holds bits per pixel and the next byte the depth. 0x1820 gives 32 bits at depth 24
// and 4 bytes per pixel; 0x0F10 gives 16 bits at depth 15 and 2 bytes. The accepted pairs are
// 24/24, 32/24, 16/15 and 16/16. On failure the outputs are not written.
bool vmsvga_screen_format_decode(uint32_t value, uint32_t *bpp, uint32_t *depth,
                                 uint32_t *bytes_per_pixel)
{
    if (value > 0xFFFF) {
        return false;
    }
    uint32_t b = value & 0xFF, d = (value >> 8) & 0xFF;
    if (!(((b == 24 || b == 32) && d == 24) || (b == 16 && (d == 15 || d == 16)))) {
        return false;
    }
    *bpp = b;
    *depth = d;
    *bytes_per_pixel = (b + 7) / 8;
    return true;
}

// Writes 4 bytes per pixel in the order blue, green, red, zero. bpp and depth should come from
// vmsvga_screen_format_decode: a bpp other than 32 or 24 is read as 16-bit, and a depth other than
// 16 as 5-5-5.
void vmsvga_screen_gmrfb_to_bgrx(uint8_t *dst, const uint8_t *src, uint32_t pixels, uint32_t bpp,
                                 uint32_t depth)
{
    if (bpp == 32) {
        copy_clearing_x(dst, src, pixels);
        return;
    }
    for (uint32_t i = 0; i < pixels; i++, dst += 4) {
        if (bpp == 32 || bpp == 24) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            src += bpp / 8;
        } else {
            // Built from single bytes, low byte first, so an odd source address or a big-endian
            // host makes no difference.
            uint32_t v = src[0] | src[1] << 8;
            src += 2;
            uint32_t r, g, b = v & 0x1F;
            if (depth == 16) {
                r = (v >> 11) & 0x1F;
                g = (v >> 5) & 0x3F;
                // The top bits are repeated in the low ones so that full scale stays full scale:
                // 63 becomes 252 | 3 = 255, and 32 becomes 128 | 2 = 130. A plain shift would
                // leave white at 252. The 5-bit channels do the same with 3 and 2, so 31 gives 248
                // | 7 = 255.
                dst[1] = uint8_t(g << 2 | g >> 4);
            } else {
                r = (v >> 10) & 0x1F;
                g = (v >> 5) & 0x1F;
                dst[1] = uint8_t(g << 3 | g >> 2);
            }
            dst[0] = uint8_t(b << 3 | b >> 2);
            dst[2] = uint8_t(r << 3 | r >> 2);
        }
        dst[3] = 0;
    }
}

// Turns a pixel position in the GMRFB into a byte offset within its GMR for one row, refusing
// rather than clipping. The outputs are written only on success. Callers still have to compare
// row_bytes with the size of the scratch row.
bool vmsvga_screen_gmrfb_row_offset(vmsvga_state_s *s, int32_t x, int32_t y, uint32_t width,
                                    uint32_t bypp, uint32_t *offset, size_t *row_bytes)
{
    if (!s->gmrfb_defined || x < 0 || y < 0) {
        return false;
    }
    uint64_t pitch = s->gmrfb_bytes_per_line, xb = uint64_t(x) * bypp;
    uint64_t bytes = uint64_t(width) * bypp;
    // A row may not run past the pitch into the next one. With a pitch of 4096 and 4-byte pixels,
    // x = 1000 leaves 96 bytes: width 24 passes and 25 fails. Testing xb first keeps the
    // subtraction from wrapping.
    if (xb > pitch || bytes > pitch - xb) {
        return false;
    }
    uint64_t off = uint64_t(s->gmrfb_offset) + uint64_t(y) * pitch + xb;
    // The 64-bit offset is checked against 32 bits before it is narrowed; otherwise a large y
    // could wrap to a small offset that passes validation.
    if (off > 0xFFFFFFFFu || off + bytes > 0xFFFFFFFFu ||
        !vmsvga_gmr_validate_range(s, s->gmrfb_gmr_id, uint32_t(off), bytes)) {
        return false;
    }
    *offset = uint32_t(off);
    *row_bytes = bytes;
    return true;
}

// Makes screen_base fit the given layout and keeps the overlapping top left part of the old image;
// new area is zero. It updates the buffer, its size and screen_stride, but not the screen's width
// and height, which belong to commit. On failure the old buffer is untouched. On success the old
// pointer may be gone, so callers must read screen_base again.
bool vmsvga_screen_base_resize(vmsvga_state_s *s, uint32_t width, uint32_t height, uint32_t stride)
{
    uint64_t size = uint64_t(height) * stride;
    if (stride < uint64_t(width) * 4 || size == 0) {
        return false;
    }
    // The hand-off paths call this for each blit and rely on the cheap exit: with an unchanged
    // layout neither the address nor the contents change.
    if (s->screen_base && s->screen_defined && width == s->screen_width &&
        height == s->screen_height && stride == s->screen_stride && size == s->screen_base_size) {
        return true;
    }
    auto *fresh = static_cast<uint8_t *>(g_try_malloc0(size));
    if (!fresh) {
        return false;
    }
    // Without a defined screen the old buffer's layout is unknown, so nothing is copied. Going
    // from 800x600 to 1024x768 copies 600 rows of 3200 bytes and leaves the rest zero.
    if (s->screen_base && s->screen_defined && s->screen_stride) {
        uint32_t rows = MIN(s->screen_height, height);
        size_t bytes = size_t(MIN(s->screen_width, width)) * 4;
        for (uint32_t r = 0; r < rows; r++) {
            // Stops at the first row that would read beyond the old allocation; the remaining rows
            // stay zero.
            if (uint64_t(r) * s->screen_stride + bytes > s->screen_base_size) {
                break;
            }
            memcpy(fresh + size_t(r) * stride, s->screen_base + size_t(r) * s->screen_stride,
                   bytes);
        }
    }
    g_free(s->screen_base);
    s->screen_base = fresh;
    s->screen_base_size = size;
    s->screen_stride = stride;
    return true;
}

// Finds the screen's own layer and ignores any hand-off mirror. A screen marked as backed never
// falls back to the host buffer: if its VRAM range does not check out, the call fails. For a
// backed screen, size is the VRAM left after the offset, which can be more than the image needs.
bool vmsvga_screen_base_layer_storage(vmsvga_state_s *s, uint8_t **base, size_t *size,
                                      uint32_t *stride)
{
    uint64_t w4 = uint64_t(s->screen_width) * 4;
    if (s->screen_backing_valid) {
        uint64_t pitch = s->screen_backing_pitch, off = s->screen_backing_offset;
        // Rechecked on each call instead of relying on the check made at definition time, because
        // the result is a raw pointer that callers write through.
        if (s->screen_backing_gmr_id != VMSVGA_GMR_FRAMEBUFFER || !s->screen_width ||
            pitch < w4 || !s->screen_height || off + s->screen_height * pitch > s->vga.vram_size ||
            !s->vga.vram_ptr) {
            return false;
        }
        *base = s->vga.vram_ptr + off;
        *size = s->vga.vram_size - off;
        *stride = uint32_t(pitch);
        return true;
    }
    uint64_t need = uint64_t(s->screen_height) * s->screen_stride;
    // Demands a stride of exactly width * 4, so an unbacked image is always contiguous; the legacy
    // update below depends on this.
    if (!s->screen_base || s->screen_stride != w4 || need == 0 || s->screen_base_size < need) {
        return false;
    }
    *base = s->screen_base;
    *size = s->screen_base_size;
    *stride = s->screen_stride;
    return true;
}

// Gives the image as it should be read now: the mirror during a hand-off, otherwise the base
// layer. size may be null. During a hand-off the call can reallocate screen_base, so a pointer
// obtained earlier may no longer be good.
bool vmsvga_screen_storage(vmsvga_state_s *s, uint8_t **data, uint32_t *stride, size_t *size)
{
    if (!s->screen_defined) {
        return false;
    }
    size_t bytes = 0;
    if (s->screen_backing_valid && s->screen_handoff_active) {
        if (!vmsvga_screen_base_resize(s, s->screen_width, s->screen_height,
                                       s->screen_backing_pitch)) {
            return false;
        }
        *data = s->screen_base;
        *stride = s->screen_stride;
        bytes = s->screen_base_size;
    } else if (!vmsvga_screen_base_layer_storage(s, data, &bytes, stride)) {
        return false;
    }
    if (size) {
        *size = bytes;
    }
    return true;
}

// Clips the destination to the screen, moves the source origin to match, converts the rows into
// the base layer and, during a hand-off, copies them to the mirror. Afterwards it marks VRAM
// dirty, queues damage and may finish the hand-off. An empty result after clipping also returns
// false. src_origin and dest_rect must not be null.
bool vmsvga_screen_blit_gmrfb_to_screen(vmsvga_state_s *s, const SVGASignedPoint *src_origin,
                                        const SVGASignedRect *dest_rect, uint32_t dest_screen_id)
{
    const SVGASignedRect &r = *dest_rect;
    // The capture's count of these blits numbers its sampled lines.
    uint64_t seq = 0;
    if (vmsvga_trace_enabled()) {
        seq = ++s->trace_now.gmrfb_to_screen;
        s->trace_activity_seq++;
    }
    // Steps 1 to 3.
    if (!s->screen_defined) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=missing-state "
                          "screen=%d src=%d rect=%d dest-id=%u\n",
                          0, src_origin != nullptr, dest_rect != nullptr, dest_screen_id);
        return false;
    }
    if (!vmsvga_screen_direct_detach(s, "gmrfb-blit")) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=direct-detach "
                          "dest-id=%u\n",
                          dest_screen_id);
        return false;
    }
    // Computed in 64 bits, since the difference of two 32-bit edges may not fit: from -2147483648
    // to 2147483647 is 4294967295, which is refused here but would be -1 in 32 bits.
    int64_t w = int64_t(r.right) - r.left, h = int64_t(r.bottom) - r.top;
    if (w < 1 || w > 0x7FFFFFFF || h < 1 || h > 0x7FFFFFFF) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=dest-rect dest-id=%u "
                          "rect=%d,%d-%d,%d\n",
                          dest_screen_id, r.left, r.top, r.right, r.bottom);
        return false;
    }
    int64_t left = r.left, top = r.top, right = r.right, bottom = r.bottom;
    // This id means the rectangle is relative to the shared root space, so the screen's root is
    // subtracted: with root 1920,0 an x range of 1920 to 2020 becomes 0 to 100. With id 0 the
    // rectangle is already local to the screen.
    if (dest_screen_id == 0xFFFFFFFFu) {
        left -= s->screen_root_x;
        right -= s->screen_root_x;
        top -= s->screen_root_y;
        bottom -= s->screen_root_y;
        if (left < INT32_MIN || right > INT32_MAX || top < INT32_MIN || bottom > INT32_MAX ||
            left > INT32_MAX || right < INT32_MIN || top > INT32_MAX || bottom < INT32_MIN) {
            vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=root-overflow "
                              "root=%d,%d rect=%d,%d-%d,%d\n",
                              s->screen_root_x, s->screen_root_y, r.left, r.top, r.right,
                              r.bottom);
            return false;
        }
    } else if (dest_screen_id != 0) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=screen-id "
                          "dest-id=%u\n",
                          dest_screen_id);
        return false;
    }
    if (seq && seq <= 12) {
        vmsvga_trace_line("VMVGA-GMR-DIAG g2s seq=%llu source=%s gmr=%u base=0x%08x pitch=%u "
                          "format=0x%08x src=%d,%d dst-id=%u dst=%d,%d-%d,%d "
                          "local=%d,%d-%d,%d\n",
                          (unsigned long long)seq, gmrfb_source_name(s->gmrfb_gmr_id),
                          s->gmrfb_gmr_id, s->gmrfb_offset, s->gmrfb_bytes_per_line,
                          s->gmrfb_format, src_origin->x, src_origin->y, dest_screen_id, r.left,
                          r.top, r.right, r.bottom, int32_t(left), int32_t(top), int32_t(right),
                          int32_t(bottom));
    }
    // From here on every path clears the annotation.
    s->screen_annotation_type = 0;
    // Step 4.
    bool full = left <= 0 && top <= 0 && right >= s->screen_width && bottom >= s->screen_height;
    // Step 5.
    uint8_t *base = nullptr;
    size_t base_size = 0;
    uint32_t stride = 0, bpp = 0, depth = 0, bypp = 0;
    if (!vmsvga_screen_base_layer_storage(s, &base, &base_size, &stride) || !s->gmrfb_defined ||
        !vmsvga_screen_format_decode(s->gmrfb_format, &bpp, &depth, &bypp)) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=state-or-rect "
                          "screen=%d gmrfb=%d src=%d,%d dst=%d,%d-%d,%d format=0x%08x\n",
                          1, s->gmrfb_defined, src_origin->x, src_origin->y, r.left, r.top,
                          r.right, r.bottom, s->gmrfb_format);
        return false;
    }
    // Step 6.
    uint8_t *mirror = nullptr;
    uint32_t mirror_stride = 0;
    // Secured before any pixel is written, so that a failed allocation leaves the backing as it
    // was. The mirror gets the backing's pitch.
    if (s->screen_handoff_active) {
        if (!vmsvga_screen_base_resize(s, s->screen_width, s->screen_height,
                                       s->screen_backing_pitch)) {
            vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=handoff-mirror "
                              "size=%ux%u pitch=%u\n",
                              s->screen_width, s->screen_height, s->screen_backing_pitch);
            return false;
        }
        mirror = s->screen_base;
        mirror_stride = s->screen_stride;
    }
    // Step 7.
    int64_t sx = src_origin->x, sy = src_origin->y;
    // Cutting off the left or top edge moves the source by the same amount: with left = -10 and sx
    // = 5 the copy starts at sx = 15, left = 0. Cutting right or bottom leaves the origin alone.
    if (left < 0) {
        sx -= left;
        left = 0;
    }
    if (top < 0) {
        sy -= top;
        top = 0;
    }
    right = MIN(right, int64_t(s->screen_width));
    bottom = MIN(bottom, int64_t(s->screen_height));
    // Tested after clipping on purpose of the arithmetic above: a source x of -10 with a left edge
    // of -10 ends at 0 and is accepted.
    if (sx < 0 || sy < 0) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=negative-source "
                          "src=%lld,%lld dst=%lld,%lld-%lld,%lld\n",
                          (long long)sx, (long long)sy, (long long)left, (long long)top,
                          (long long)right, (long long)bottom);
        return false;
    }
    if (left >= right || top >= bottom) {
        return false;
    }
    uint32_t cw = uint32_t(right - left), ch = uint32_t(bottom - top);
    // Bounds the last source row too, so the narrowing of sy + y to 32 bits in the loops below
    // cannot overflow.
    if (sx > INT32_MAX || sy > INT32_MAX || sy + ch - 1 > INT32_MAX) {
        return false;
    }
    bool vram_src = s->gmrfb_gmr_id == VMSVGA_GMR_FRAMEBUFFER;
    bool backed = s->screen_backing_valid && s->screen_backing_gmr_id == VMSVGA_GMR_FRAMEBUFFER;
    // Step 8.
    bool self = backed && vram_src && s->gmrfb_offset == s->screen_backing_offset &&
                s->gmrfb_bytes_per_line == s->screen_backing_pitch && sx == left && sy == top &&
                bypp == 4;
    uint8_t *row = scratch(s);
    if (!row) {
        return false;
    }
    // Step 9.
    bool preserve = false;
    if (mirror && vram_src && !self) {
        bool nonzero = false;
        for (uint32_t y = 0; y < ch && !nonzero; y++) {
            uint32_t off;
            size_t bytes;
            if (!vmsvga_screen_gmrfb_row_offset(s, int32_t(sx), int32_t(sy + y), cw, bypp, &off,
                                                &bytes) ||
                bytes > VMSVGA_BLIT_SCRATCH || !vmsvga_gmr_read(s, s->gmrfb_gmr_id, off, row,
                                                                bytes)) {
                return false;
            }
            for (size_t i = 0; i < bytes && !nonzero; i++) {
                nonzero = row[i] != 0;
            }
        }
        preserve = !nonzero;
    }
    // Step 10.
    size_t row_bytes = size_t(cw) * bypp;
    bool in_place = false;
    uint64_t first = 0;
    // Decides once for the whole block whether the rows can be read straight from VRAM. A block
    // that fails a limit is not refused here; it goes through the row path, which checks each row
    // and traces the one that fails.
    if (vram_src && !self) {
        uint64_t pitch = s->gmrfb_bytes_per_line, xb = uint64_t(sx) * bypp;
        first = uint64_t(s->gmrfb_offset) + uint64_t(sy) * pitch + xb;
        // The last row counts only its own bytes: 3 rows of 400 bytes at a pitch of 4096 span 2 *
        // 4096 + 400 = 8592. A block ending right at the end of VRAM therefore still qualifies.
        uint64_t span = (uint64_t(ch) - 1) * pitch + row_bytes;
        in_place = xb <= pitch && row_bytes <= MIN(pitch - xb, uint64_t(VMSVGA_BLIT_SCRATCH)) &&
                   first + span < (uint64_t(1) << 32) && first + span <= s->vga.vram_size &&
                   s->vga.vram_ptr;
        // Source and destination are both in VRAM here. They must be disjoint because the copy
        // helper takes __restrict pointers; on overlap each row is read into the scratch buffer
        // before it is converted. An unbacked screen lives in host memory and needs no such test.
        if (in_place && backed) {
            uint64_t dfirst = s->screen_backing_offset + uint64_t(top) * stride + uint64_t(left) * 4;
            uint64_t dspan = (uint64_t(ch) - 1) * stride + uint64_t(cw) * 4;
            in_place = first + span <= dfirst || dfirst + dspan <= first;
        }
    }
    // Step 11. The first 16 blits of a capture and every 64th are hashed.
    BlitSample sample;
    sample.on = seq && (seq <= 16 || seq % 64 == 0);
    size_t dst_bytes = size_t(cw) * 4;
    // A self-present moves nothing, so each row is hashed as its own source and destination; the
    // trace then shows equal hashes and no changed rows.
    for (uint32_t y = 0; y < ch && self && sample.on; y++) {
        const uint8_t *dst = base + size_t(top + y) * stride + size_t(left) * 4;
        sample.pre(dst, dst_bytes, dst, dst_bytes);
        sample.post(dst, dst_bytes);
    }
    for (uint32_t y = 0; y < ch && !self; y++) {
        const uint8_t *src;
        if (in_place) {
            src = s->vga.vram_ptr + first + uint64_t(y) * s->gmrfb_bytes_per_line;
        } else {
            uint32_t off;
            size_t bytes;
            if (!vmsvga_screen_gmrfb_row_offset(s, int32_t(sx), int32_t(sy + y), cw, bypp, &off,
                                                &bytes)) {
                vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=row-range "
                                  "row=%u src=%lld,%lld width=%u\n",
                                  y, (long long)sx, (long long)sy, cw);
                return false;
            }
            if (bytes > VMSVGA_BLIT_SCRATCH) {
                vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=row-too-wide "
                                  "row=%u bytes=%zu limit=%zu\n",
                                  y, bytes, size_t(VMSVGA_BLIT_SCRATCH));
                return false;
            }
            // The row is read again even if the probe in step 9 has seen it, since the probe
            // reuses the same buffer for each row and keeps only its verdict.
            if (!vmsvga_gmr_read(s, s->gmrfb_gmr_id, off, row, bytes)) {
                vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-gmrfb-to-screen reason=gmr-read "
                                  "row=%u gmr=%u offset=0x%08x bytes=%zu\n",
                                  y, s->gmrfb_gmr_id, off, bytes);
                return false;
            }
            src = row;
        }
        uint8_t *dst = base + size_t(top + y) * stride + size_t(left) * 4;
        if (sample.on) {
            sample.pre(src, row_bytes, dst, dst_bytes);
        }
        vmsvga_screen_gmrfb_to_bgrx(dst, src, cw, bpp, depth);
        if (sample.on) {
            sample.post(dst, dst_bytes);
        }
        // Copies the converted row from the base layer, so backing and mirror get the same BGRX
        // bytes without a second conversion.
        if (mirror && !preserve) {
            memcpy(mirror + size_t(top + y) * mirror_stride + size_t(left) * 4, dst, dst_bytes);
        }
    }
    if (sample.on) {
        const char *target = preserve ? "handoff-preserve"
                             : mirror ? "handoff-mirror"
                             : self   ? "backing-self-present"
                                      : "backing";
        vmsvga_trace_line("VMVGA-SCREEN-BLIT seq=%llu target=%s source=%s gmr=%u "
                          "rect=%lld,%lld-%lld,%lld rows=%u width=%u before=0x%08x "
                          "source-hash=0x%08x after=0x%08x source-nonzero-rows=%u "
                          "changed-rows=%u\n",
                          (unsigned long long)seq, target, gmrfb_source_name(s->gmrfb_gmr_id),
                          s->gmrfb_gmr_id, (long long)left, (long long)top, (long long)right,
                          (long long)bottom, ch, cw, sample.before, sample.source, sample.after,
                          sample.source_nonzero_rows, sample.changed_rows);
    }
    // Step 12.
    if (!self && backed && s->screen_backing_pitch) {
        vmsvga_mark_vram_dirty_rect(s, s->screen_backing_offset, s->screen_backing_pitch, 4,
                                    uint32_t(left), uint32_t(top), cw, ch);
    }
    // Step 13.
    if (s->svga3d) {
        vmsvga3d_legacy_present_snapshot_invalidate_live(s);
    }
    // Once a full invalidation is pending, single rectangles are not added to the queue.
    if (!s->invalidated) {
        vmsvga_damage_queue(s, uint32_t(left), uint32_t(top), cw, ch);
    }
    if (sample.on) {
        blit_sample_present(s, seq, mirror ? mirror : base, left, top, right, bottom,
                            !s->invalidated);
    }
    // Step 14.
    if (preserve && full) {
        s->screen_handoff_skipped_same_backing_full = true;
    } else if (s->screen_handoff_active && full) {
        vmsvga_screen_handoff_complete(s, "screen-handoff-complete");
    }
    return true;
}

// Reads the screen and packs it into the GMRFB's format. Nothing is clipped here: a source
// rectangle that leaves the screen, or a negative destination, is refused. Only screen id 0 is
// accepted.
bool vmsvga_screen_blit_screen_to_gmrfb(vmsvga_state_s *s, const SVGASignedPoint *dest_origin,
                                        const SVGASignedRect *src_rect, uint32_t src_screen_id)
{
    const SVGASignedRect &r = *src_rect;
    if (vmsvga_trace_enabled()) {
        s->trace_now.screen_to_gmrfb++;
        s->trace_activity_seq++;
    }
    // Step 1.
    uint8_t *src = nullptr;
    uint32_t stride = 0, bpp = 0, depth = 0, bypp = 0;
    bool have;
    // Unlike the blit in the other direction this one does not detach direct scanout, so while
    // that is active the pixels are taken from the direct buffer and its stride. A hand-off or a
    // valid backing takes precedence.
    if (s->screen_direct_active && !s->screen_handoff_active && !s->screen_backing_valid) {
        src = s->screen_direct_base;
        stride = s->screen_direct_stride;
        have = src != nullptr;
    } else {
        have = vmsvga_screen_storage(s, &src, &stride);
    }
    if (!have || !s->gmrfb_defined || src_screen_id != 0 ||
        !vmsvga_screen_format_decode(s->gmrfb_format, &bpp, &depth, &bypp)) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-screen-to-gmrfb reason=state-or-id screen=%d "
                          "gmrfb=%d src-id=%u format=0x%08x\n",
                          have, s->gmrfb_defined, src_screen_id, s->gmrfb_format);
        return false;
    }
    // Step 2.
    if (r.left < 0 || r.top < 0 || dest_origin->x < 0 || dest_origin->y < 0 ||
        r.left >= r.right || r.top >= r.bottom || uint32_t(r.right) > s->screen_width ||
        uint32_t(r.bottom) > s->screen_height) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-screen-to-gmrfb reason=rect "
                          "src=%d,%d-%d,%d dest=%d,%d screen=%ux%u\n",
                          r.left, r.top, r.right, r.bottom, dest_origin->x, dest_origin->y,
                          s->screen_width, s->screen_height);
        return false;
    }
    // Step 3.
    if (s->screen_backing_valid && s->screen_backing_gmr_id == VMSVGA_GMR_FRAMEBUFFER &&
        s->gmrfb_gmr_id == VMSVGA_GMR_FRAMEBUFFER &&
        s->gmrfb_offset == s->screen_backing_offset &&
        s->gmrfb_bytes_per_line == s->screen_backing_pitch && bypp == 4 &&
        dest_origin->x == r.left && dest_origin->y == r.top) {
        return true;
    }
    // Step 4.
    uint8_t *row = scratch(s);
    if (!row) {
        return false;
    }
    uint32_t w = uint32_t(r.right - r.left), h = uint32_t(r.bottom - r.top);
    for (uint32_t y = 0; y < h; y++) {
        // Checked in 64 bits before the row number is narrowed for vmsvga_screen_gmrfb_row_offset,
        // which takes a signed 32-bit y.
        if (int64_t(dest_origin->y) + y > INT32_MAX) {
            return false;
        }
        uint32_t off;
        size_t bytes;
        if (!vmsvga_screen_gmrfb_row_offset(s, dest_origin->x, int32_t(dest_origin->y + y), w,
                                            bypp, &off, &bytes)) {
            vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-screen-to-gmrfb reason=row-range row=%u "
                              "dest=%d,%d width=%u\n",
                              y, dest_origin->x, dest_origin->y, w);
            return false;
        }
        if (bytes > VMSVGA_BLIT_SCRATCH) {
            vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-screen-to-gmrfb reason=row-too-wide "
                              "row=%u bytes=%zu limit=%zu\n",
                              y, bytes, size_t(VMSVGA_BLIT_SCRATCH));
            return false;
        }
        const uint8_t *p = src + size_t(r.top + y) * stride + size_t(r.left) * 4;
        uint8_t *o = row;
        for (uint32_t x = 0; x < w; x++, p += 4) {
            uint32_t b = p[0], g = p[1], rr = p[2];
            if (bpp == 32) {
                *o++ = uint8_t(b);
                *o++ = uint8_t(g);
                *o++ = uint8_t(rr);
                *o++ = 0;
            } else if (bpp == 24) {
                *o++ = uint8_t(b);
                *o++ = uint8_t(g);
                *o++ = uint8_t(rr);
            } else {
                // Drops the low bits of each channel and stores the low byte first. At depth 16,
                // red 255, green 130, blue 8 give 31 << 11 | 32 << 5 | 1 = 0xFC01, stored as 01
                // FC. Converting back restores green 130 through the bit repetition, while blue
                // stays 8.
                uint32_t v = depth == 16 ? (rr >> 3) << 11 | (g >> 2) << 5 | b >> 3
                                         : (rr >> 3) << 10 | (g >> 3) << 5 | b >> 3;
                *o++ = uint8_t(v);
                *o++ = uint8_t(v >> 8);
            }
        }
        if (!vmsvga_gmr_write(s, s->gmrfb_gmr_id, off, row, bytes)) {
            vmsvga_trace_line("VMVGA-SCREEN-REJECT blit-screen-to-gmrfb reason=gmr-write row=%u "
                              "gmr=%u offset=0x%08x bytes=%zu\n",
                              y, s->gmrfb_gmr_id, off, bytes);
            return false;
        }
    }
    return true;
}

// Copies a rectangle from the start of VRAM into the host buffer of an unbacked screen. False
// means the update does not apply (no such screen, a backed one, an empty or outside rectangle) or
// the detach failed. After the detach the answer is true, even if the rectangle is then dropped
// with a trace line.
bool vmsvga_screen_update_from_legacy_gfb(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                          uint32_t h)
{
    // Step 1.
    if (!s->screen_defined || s->screen_backing_valid || !w || !h || x >= s->screen_width ||
        y >= s->screen_height) {
        return false;
    }
    if (!vmsvga_screen_direct_detach(s, "legacy-update")) {
        return false;
    }
    // Step 2.
    uint8_t *base = nullptr;
    size_t size = 0;
    uint32_t stride = 0;
    // The host buffer must be in use with tight rows, because the copy below applies one offset to
    // both VRAM and the buffer.
    if (!vmsvga_screen_base_layer_storage(s, &base, &size, &stride) || base != s->screen_base ||
        stride != s->screen_width * 4) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT update reason=v1-storage rect=%u,%u %ux%u "
                          "screen=%ux%u\n",
                          x, y, w, h, s->screen_width, s->screen_height);
        return true;
    }
    // Step 3.
    w = MIN(w, s->screen_width - x);
    h = MIN(h, s->screen_height - y);
    uint64_t first = uint64_t(y) * stride + uint64_t(x) * 4;
    uint64_t span = (uint64_t(h) - 1) * stride + uint64_t(w) * 4;
    // The end of the block is compared with both VRAM and the host buffer. For x = 10, y = 2 and a
    // stride of 4096 the first byte is 2 * 4096 + 40 = 8232 in each.
    if (!s->vga.vram_ptr || first + span > s->vga.vram_size || first + span > size) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT update reason=gfb-range rect=%u,%u %ux%u "
                          "stride=%u\n",
                          x, y, w, h, stride);
        return true;
    }
    // Step 4.
    for (uint32_t r = 0; r < h; r++) {
        size_t at = size_t(first) + size_t(r) * stride;
        memcpy(base + at, s->vga.vram_ptr + at, size_t(w) * 4);
    }
    // The counter moves only while tracing is on, so the first 16 updates seen by the trace are
    // logged.
    if (vmsvga_trace_enabled() && ++s->trace_screen_updates <= 16) {
        vmsvga_trace_line("VMVGA-SCREEN-UPDATE mode=v1-unbacked source=gfb x=%u y=%u w=%u h=%u "
                          "stride=%u\n",
                          x, y, w, h, stride);
    }
    // The copy into the host buffer has happened either way; the snapshot is dropped and damage
    // queued only if the hand-off code answers true for this rectangle.
    if (vmsvga_screen_handoff_present_rect(s, x, y, w, h)) {
        if (s->svga3d) {
            vmsvga3d_legacy_present_snapshot_invalidate_live(s);
        }
        if (!s->invalidated) {
            vmsvga_damage_queue(s, x, y, w, h);
        }
    }
    return true;
}

// Returns the screen, GMRFB and annotation state to undefined and frees the host buffers. The mode
// fields that commit sets, such as active_width, are not touched here.
void vmsvga_screen_reset(vmsvga_state_s *s)
{
    // Clearing the pointer lets vmsvga_blit_scratch allocate a new row buffer at the next blit.
    g_free(s->blit_scratch);
    s->blit_scratch = nullptr;
    // The direct buffer is forgotten, not freed: this state only refers to it.
    s->screen_direct_base = nullptr;
    s->screen_direct_size = 0;
    s->screen_direct_stride = 0;
    s->screen_direct_sid = VMSVGA_GMR_NONE;
    s->screen_direct_active = false;
    g_free(s->screen_base);
    g_free(s->screen_retired_base);
    g_free(s->screen_preseed_base);
    // Nulled together with their sizes, so that a later resize neither copies from nor frees the
    // old allocations.
    s->screen_base = s->screen_retired_base = s->screen_preseed_base = nullptr;
    s->screen_base_size = s->screen_preseed_size = 0;
    s->screen_stride = 0;
    s->screen_preseed_width = s->screen_preseed_height = s->screen_preseed_stride = 0;
    s->screen_defined = s->screen_backing_valid = false;
    s->screen_width = s->screen_height = 0;
    s->screen_flags = 0;
    s->screen_clone_count = 0;
    s->screen_root_x = s->screen_root_y = 0;
    s->screen_backing_gmr_id = 0xFFFFFFFFu;
    s->screen_backing_offset = s->screen_backing_pitch = 0;
    handoff_flags_clear(s);
    s->screen_frontend_deferred = false;
    s->screen_frontend_deferred_frames = 0;
    s->screen_frontend_hold_frames = 0;
    // Without this, a definition after the reset could match a screen destroyed before it and take
    // the reuse path.
    reuse_clear(s);
    s->gmrfb_defined = false;
    s->gmrfb_gmr_id = 0xFFFFFFFFu;
    s->gmrfb_offset = s->gmrfb_bytes_per_line = s->gmrfb_format = 0;
    s->screen_annotation_type = s->screen_annotation_color = 0;
    s->screen_annotation_src_x = s->screen_annotation_src_y = 0;
    s->screen_annotation_src_id = 0xFFFFFFFFu;
}
