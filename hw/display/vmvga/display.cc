// The adapter's side of putting a frame on the screen: the console's
// refresh, invalidate and text-dump entries, the choice of what the console
// shows in SVGA mode (the scan-out), the bounded damage list every drawing
// feeds, and the VRAM dirty tracking that turns guest writes into damage.
//
// Kept on purpose: the dirty grain is the 4096-byte page, reported as
// one-row spans that the merge rule joins (a run of rows with the same span
// goes in as one rectangle where that leaves the same list); a 257th
// rectangle that merges with nothing sends the 256 pending ones to the
// console at once.
//
// A mode the console cannot wrap in place (a stride or start address off a
// 4-byte boundary, which pixman refuses, or a format no listener accepts,
// such as the indexed 8-bit one) is shown through an own x8r8g8b8 surface:
// every rectangle sent to the console is converted from VRAM first.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vga_regs.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "system/ram_addr.h"
#include "ui/console.h"
#include "ui/surface.h"
#include "util/aio.h"
#include "util/perf-stat.h"

#include <algorithm>
#include <memory>

#include <immintrin.h>

namespace
{
// The scan tests a block of 64 pages, 262144 bytes, before the pages in it, so a large clean area
// costs one test for each block instead of 64.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kBlock = 64 * kPage;

// Times one phase of the refresh.
class Phase
{
  public:
    // The destructor hands the start value back, so a phase ends on whichever return leaves its
    // scope. Copying is deleted because a copy would end the same interval a second time.
    explicit Phase(ZuvoPerfStat stat) : stat_(stat), start_(zuvo_perf_stats_begin(stat)) {}
    ~Phase() { zuvo_perf_stats_end(stat_, start_); }
    Phase(const Phase &) = delete;
    Phase &operator=(const Phase &) = delete;

  private:
    ZuvoPerfStat stat_;
    uint64_t start_;
};

uint8_t *vram_host(vmsvga_state_s *s)
{
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vga.vram));
}

// Null when the adapter has no console; callers compare or test the result before they read it.
DisplaySurface *console_surface(vmsvga_state_s *s)
{
    return s->vga.con ? zuvo_console_surface(s->vga.con) : nullptr;
}

// True while the defined screen is backed by the guest framebuffer itself. Guest writes then
// change the picture without a command, so dirty logging must stay on, and the scan starts at the
// screen's backing offset.
bool direct_screen_vram_scanout(vmsvga_state_s *s)
{
    return s->screen_defined && !s->screen_handoff_active && s->screen_backing_valid &&
           s->screen_backing_gmr_id == VMSVGA_GMR_FRAMEBUFFER;
}

// The same question for a mode without a defined screen: the hand-off buffer is the one
// alternative to VRAM here. It does not test that a mode is valid; the callers do that first.
bool direct_legacy_vram_scanout(vmsvga_state_s *s)
{
    return !s->screen_defined && !s->legacy_handoff_active;
}

const char *path_name(uint32_t path)
{
    switch (path) {
    case VMSVGA_PATH_HIDDEN:
        return "hidden";
    case VMSVGA_PATH_SVGA:
        return "svga";
    default:
        return "vga";
    }
}

// Logs a change of path, not each refresh. The remembered path moves only while tracing is on.
void display_path(vmsvga_state_s *s, uint32_t path)
{
    if (!vmsvga_trace_enabled() || s->trace_display_path == path) {
        return;
    }
    s->trace_display_path = path;
    vmsvga_trace_line("VMVGA-DISPLAY path=%s enable=%u config=%u hidden=%u mode_valid=%u\n",
                      path_name(path), s->enable, s->config, s->hidden,
                      vmsvga_pending_mode_valid(s));
}

// Resets the flags only and leaves the buffer allocated. Where the buffer must go too,
// screen_base_clear() follows.
void legacy_handoff_reset_state(vmsvga_state_s *s)
{
    s->legacy_handoff_active = false;
    s->legacy_handoff_rebind = false;
    s->legacy_handoff_timeout_armed = false;
    s->legacy_handoff_hold_frames = 0;
}

// The console may still have a surface wrapped around screen_base, so call this only once the
// console shows something else; otherwise it would read freed memory.
void screen_base_clear(vmsvga_state_s *s)
{
    g_free(s->screen_base);
    g_free(s->screen_retired_base);
    s->screen_base = nullptr;
    s->screen_retired_base = nullptr;
    s->screen_base_size = 0;
    s->screen_stride = 0;
}

// ---- Converted scan-out ----

bool converting(vmsvga_state_s *s)
{
    // The surface comparison matters because the VGA renderer or other code can replace the
    // console's surface. The pointers are compared before anything is read through them, and a
    // missing console gives null, which cannot match here.
    return s->convert_surface && s->svga_surface_bound &&
           console_surface(s) == s->convert_surface && s->convert_source;
}

// V must fit in BITS. Full scale maps to full scale: five-bit 31 becomes 248 | 7 = 255, and 16
// becomes 128 | 4 = 132. A plain shift would leave white at 248.
inline uint32_t widen(uint32_t v, unsigned bits)
{
    // Bit replication: the top bits repeat into the low ones.
    v <<= 8 - bits;
    return v | v >> bits;
}

// Depth 15 is 5-5-5 with the top bit ignored, anything else is 5-6-5. At depth 16, 0xF800 gives
// 0xFF0000 and 0x07E0 gives 0x00FF00. The result's top byte is zero.
uint32_t rgb16_to_x8r8g8b8(uint32_t depth, uint32_t p)
{
    if (depth == 15) {
        return widen(p >> 10 & 31, 5) << 16 | widen(p >> 5 & 31, 5) << 8 | widen(p & 31, 5);
    }
    return widen(p >> 11 & 31, 5) << 16 | widen(p >> 5 & 63, 6) << 8 | widen(p & 31, 5);
}

// Sixteen 16-bit pixels widened to x8r8g8b8. A five-bit component V at bit
// S of its 16-bit lane, times 33 << (14 - S), leaves V * 33 >> 2, which is
// V << 3 | V >> 2, in the high half of the product; a six-bit one, times
// 65 << (12 - S), leaves V << 2 | V >> 4: the bit replication of widen().
template <bool depth15> inline void widen16x16(__m256i p, uint32_t *__restrict dst)
{
    // Pixels 0-3 and 8-11 in the low lane, so that the 16-bit interleaves
    // below leave them in order.
    p = _mm256_permute4x64_epi64(p, 0xD8);
    // Blue sits at bit 0, so it is first moved to bit 11, which also pushes the other components
    // out of the lane and saves a mask. The factor is 33 << 3 = 264: for V = 31 the high half is
    // 31 * 264 / 32 = 255.
    __m256i b = _mm256_mulhi_epu16(_mm256_slli_epi16(p, 11), _mm256_set1_epi16(264));
    __m256i g, r;
    if (depth15) {
        // Green at bit 5 takes 33 << 9 = 16896 and red at bit 10 takes 33 << 4 = 528. The masks
        // are needed because neighbouring bits would otherwise add to the product.
        g = _mm256_mulhi_epu16(_mm256_and_si256(p, _mm256_set1_epi16(0x03E0)),
                               _mm256_set1_epi16(16896));
        r = _mm256_mulhi_epu16(_mm256_and_si256(p, _mm256_set1_epi16(0x7C00)),
                               _mm256_set1_epi16(528));
    } else {
        // Six-bit green at bit 5 takes 65 << 7 = 8320; red at bit 11 takes the same 264 as the
        // shifted blue.
        g = _mm256_mulhi_epu16(_mm256_and_si256(p, _mm256_set1_epi16(0x07E0)),
                               _mm256_set1_epi16(8320));
        r = _mm256_mulhi_epu16(_mm256_and_si256(p, _mm256_set1_epi16(int16_t(0xF800))),
                               _mm256_set1_epi16(264));
    }
    // Each lane now holds G << 8 | B. Interleaving it with the red lanes puts R in the upper half
    // of every 32-bit pixel and leaves the top byte zero.
    __m256i gb = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_unpacklo_epi16(gb, r));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 8), _mm256_unpackhi_epi16(gb, r));
}
// The whole groups of sixteen pixels of a 16-bit row; gives the pixels done.
template <bool depth15>
uint32_t widen16_rows(const uint8_t *__restrict src, uint32_t *__restrict dst, uint32_t n)
{
    uint32_t i = 0;
    // Stops before a partial group so that neither load nor store runs past the row. With n = 35
    // it returns 32, and the caller converts the last three pixels.
    for (; i + 16 <= n; i += 16) {
        widen16x16<depth15>(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 2 * size_t(i))), dst + i);
    }
    return i;
}

// The whole groups of eight pixels of an 8-bit row through PAIRS, the
// palette of every two adjacent pixels (first pixel in the low half);
// gives the pixels done. One lookup and one store per two pixels: on the
// hosts measured the palette's gather took three times as long.
uint32_t palette_pairs_rows(const uint64_t *pairs, const uint8_t *__restrict src,
                            uint32_t *__restrict dst, uint32_t n)
{
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        // The copy through memcpy allows an unaligned source. On this little-endian host the first
        // pixel is the lowest byte, so each 16-bit slice is second << 8 | first, the index order
        // of vmsvga_palette_pairs_fill().
        memcpy(&v, src + i, 8);
        uint64_t a = pairs[v & 0xFFFF], b = pairs[v >> 16 & 0xFFFF];
        uint64_t c = pairs[v >> 32 & 0xFFFF], d = pairs[v >> 48];
        memcpy(dst + i, &a, 8);
        memcpy(dst + i + 2, &b, 8);
        memcpy(dst + i + 4, &c, 8);
        memcpy(dst + i + 6, &d, 8);
    }
    return i;
}
} // namespace

// Handles any N, including zero, and finishes the rows that the vector paths leave incomplete. LUT
// needs 256 entries at depth 8 and 512 at depths 15 and 16; the other depths do not read it.
void vmsvga_convert_row_per_pixel(const uint32_t *lut, uint32_t depth,
                                  const uint8_t *__restrict src, uint32_t *__restrict dst,
                                  uint32_t n)
{
    switch (depth) {
    case 8:
        for (uint32_t i = 0; i < n; i++) {
            dst[i] = lut[src[i]];
        }
        break;
    case 15:
    case 16:
        // The widening is separable by bits: one table for each byte.
        for (uint32_t i = 0; i < n; i++) {
            // Works because every output bit comes from one input bit. At depth 16, pixel 0x07E0
            // splits into 0xE0, giving green 28, and 0x07, giving green 227; 28 | 227 = 255, the
            // same as widening the whole pixel.
            dst[i] = lut[src[2 * i]] | lut[256 + src[2 * i + 1]];
        }
        break;
    case 24:
        for (uint32_t i = 0; i < n; i++) {
            // The first byte of the three becomes the low, blue byte, and the top byte stays zero.
            // Bytes are read singly because a pixel may start at any address.
            dst[i] = src[3 * i] | (uint32_t)src[3 * i + 1] << 8 | (uint32_t)src[3 * i + 2] << 16;
        }
        break;
    default:
        if (n) {
            // These pixels already have the target layout, so they are copied unchanged, top byte
            // included.
            memcpy(dst, src, (size_t)n * 4);
        }
        break;
    }
}

// PAIRS needs room for 65536 entries. Bytes 05 09 in VRAM select entry 0x0905, which holds lut[9]
// << 32 | lut[5]; stored as eight bytes, lut[5] lands first.
void vmsvga_palette_pairs_fill(const uint32_t *lut, uint64_t *pairs)
{
    for (uint32_t hi = 0; hi < 256; hi++) {
        uint64_t h = uint64_t(lut[hi]) << 32;
        for (uint32_t lo = 0; lo < 256; lo++) {
            pairs[hi << 8 | lo] = h | lut[lo];
        }
    }
}

// PAIRS may be null, which only means a slower conversion at depth 8. When given, it must have
// been filled from the same LUT, or the groups of eight and the remaining pixels of a row would
// differ in colour.
void vmsvga_convert_row(const uint32_t *lut, const uint64_t *pairs, uint32_t depth,
                        const uint8_t *__restrict src, uint32_t *__restrict dst, uint32_t n)
{
    uint32_t i = 0;
    if (depth == 8 && pairs) {
        i = palette_pairs_rows(pairs, src, dst, n);
    } else if (depth == 15 || depth == 16) {
        i = depth == 15 ? widen16_rows<true>(src, dst, n) : widen16_rows<false>(src, dst, n);
    }
    vmsvga_convert_row_per_pixel(lut, depth, src + size_t(i) * vmsvga_bytes_per_pixel(depth),
                                 dst + i, n - i);
}

namespace
{
// The pair table of the last palette this thread converted with, rebuilt
// when the palette differs. Filling it costs about as much as converting
// 64K pixels one by one, so a smaller rectangle converts without it unless
// it is already current.
struct PalettePairs {
    uint32_t lut[256] = {};
    std::unique_ptr<uint64_t[]> pairs;
};
// A 256 by 256 rectangle has exactly 65536 pixels and fills the table; 640 by 100 has 64000 and
// does not.
constexpr uint64_t kPairsWorthFilling = 65536;

// Null tells the caller to convert pixel by pixel. The table belongs to the calling thread and
// needs no lock, but its contents change at that thread's next fill, so the pointer must not be
// kept beyond the current conversion.
const uint64_t *palette_pairs(const uint32_t *lut, uint64_t pixels)
{
    static thread_local PalettePairs cache;
    // The test for an allocated table comes first because the initial LUT is all zero and would
    // otherwise match a palette that is entirely black.
    if (cache.pairs && memcmp(cache.lut, lut, sizeof(cache.lut)) == 0) {
        return cache.pairs.get();
    }
    // Declining leaves the cached palette in place, so a small rectangle with another palette does
    // not throw away a table that a later one may still match.
    if (pixels < kPairsWorthFilling) {
        return nullptr;
    }
    if (!cache.pairs) {
        cache.pairs = std::make_unique<uint64_t[]>(65536);
    }
    memcpy(cache.lut, lut, sizeof(cache.lut));
    vmsvga_palette_pairs_fill(lut, cache.pairs.get());
    return cache.pairs.get();
}

// Brings the rectangle of the own surface up to date from its source; the
// rectangle is clipped to the surface.
void convert_rect(vmsvga_state_s *s, int x, int y, int w, int h)
{
    DisplaySurface *ds = s->convert_surface;
    int sw = surface_width(ds), sh = surface_height(ds);
    // The far edges are computed before X and Y are raised to zero, so a negative origin shortens
    // the rectangle instead of shifting it: x = -4, w = 10 ends at 6 and leaves six pixels.
    int x1 = std::min(x + w, sw), y1 = std::min(y + h, sh);
    x = std::max(x, 0);
    y = std::max(y, 0);
    if (x >= x1 || y >= y1) {
        return;
    }
    uint32_t bypp = vmsvga_bytes_per_pixel(s->convert_depth);
    uint8_t *dst = static_cast<uint8_t *>(surface_data(ds));
    int dstride = surface_stride(ds);
    // Rebuilt on each call, so a palette change is picked up without any notice. At depths 15 and
    // 16 the first half is indexed by a pixel's low byte and the second by its high byte.
    uint32_t lut[512];
    for (uint32_t i = 0; i < 256; i++) {
        if (s->convert_depth == 8) {
            // Drops the top byte so that the pixels come out as plain x8r8g8b8.
            lut[i] = s->indexed_palette.rgba[i] & 0x00FFFFFF;
        } else if (s->convert_depth == 15 || s->convert_depth == 16) {
            lut[i] = rgb16_to_x8r8g8b8(s->convert_depth, i);
            lut[256 + i] = rgb16_to_x8r8g8b8(s->convert_depth, i << 8);
        }
    }
    // The size that decides on the pair table is the clipped one, the number of pixels really
    // converted.
    const uint64_t *pairs =
        s->convert_depth == 8 ? palette_pairs(lut, uint64_t(x1 - x) * uint64_t(y1 - y)) : nullptr;
    for (int row = y; row < y1; row++) {
        // The products are taken in 64 bits, since row times stride could pass 32 bits in a large
        // mode.
        const uint8_t *src =
            s->convert_source + (uint64_t)row * s->convert_stride + (uint64_t)x * bypp;
        vmsvga_convert_row(lut, pairs, s->convert_depth, src,
                           reinterpret_cast<uint32_t *>(dst + (int64_t)row * dstride + x * 4),
                           (uint32_t)(x1 - x));
    }
}

// The conversion has to come before the console is told, because its listeners may read the
// rectangle as soon as they are notified. When the surface wraps the source directly there is
// nothing to convert.
void console_update(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    if (converting(s)) {
        convert_rect(s, (int)x, (int)y, (int)w, (int)h);
    }
    zuvo_console_update(s->vga.con, (int)x, (int)y, (int)w, (int)h);
}

// A 1023-pixel row at two bytes each has a stride of 2046, which leaves 2 modulo 4, so such a mode
// is converted even if its format is accepted.
bool wraps_in_place(vmsvga_state_s *s, pixman_format_code_t format, uint32_t stride,
                    const uint8_t *data)
{
    return stride % 4 == 0 && (uintptr_t)data % 4 == 0 &&
           zuvo_console_check_format(s->vga.con, format);
}

// ---- Damage list helpers ----

uint64_t area(uint64_t w, uint64_t h)
{
    return w * h;
}

// True when the rectangles overlap or share part of an edge; meeting at a corner is not enough.
// Rows (0,0,10,1) and (0,1,10,1) qualify, while (10,1,10,1) against the first does not. The 64-bit
// sums keep the far edges from wrapping.
bool damage_candidates(const vmsvga_damage_rect_s &n, const vmsvga_damage_rect_s &e)
{
    uint64_t nr = (uint64_t)n.x + n.w, nb = (uint64_t)n.y + n.h;
    uint64_t er = (uint64_t)e.x + e.w, eb = (uint64_t)e.y + e.h;
    bool x_overlap = n.x < er && e.x < nr;
    bool y_touch = n.y <= eb && e.y <= nb;
    bool x_touch = n.x == er || nr == e.x;
    bool y_overlap = n.y < eb && e.y < nb;
    return (x_overlap && y_touch) || (x_touch && y_overlap);
}

// Accepts a union that covers no more than the two areas added together. Two 10x1 rows, one under
// the other, give 20 <= 20 and merge; a 10x1 row over a 5x1 row gives 20 > 15 and stays apart,
// since the merge would redraw untouched pixels. U is written even when the answer is false, so
// use it only on true.
bool damage_merge_is_efficient(const vmsvga_damage_rect_s &n, const vmsvga_damage_rect_s &e,
                               vmsvga_damage_rect_s *u)
{
    uint64_t x0 = std::min(n.x, e.x), y0 = std::min(n.y, e.y);
    uint64_t x1 = std::max((uint64_t)n.x + n.w, (uint64_t)e.x + e.w);
    uint64_t y1 = std::max((uint64_t)n.y + n.h, (uint64_t)e.y + e.h);
    uint64_t uw = x1 - x0, uh = y1 - y0;
    *u = {(uint32_t)x0, (uint32_t)y0, (uint32_t)uw, (uint32_t)uh};
    // Each side is below 2^33, so the union's area overflows only when its
    // 128-bit product does.
    unsigned __int128 ua = (unsigned __int128)uw * uh;
    if (ua >> 64) {
        return false;
    }
    uint64_t an = area(n.w, n.h), ae = area(e.w, e.h), sum;
    // The sum no longer fits 64 bits while the union does, so the union is certainly the smaller.
    if (__builtin_add_overflow(an, ae, &sum)) {
        return true;
    }
    return (uint64_t)ua <= sum;
}

void clear_vram_dirty(vmsvga_state_s *s)
{
    if (!s->vga.vram_size) {
        return;
    }
    // Taking the snapshot is what clears the bits; its contents are not wanted here and are freed
    // at once.
    g_free(memory_region_snapshot_and_clear_dirty(&s->vga.vram, 0, s->vga.vram_size,
                                                  DIRTY_MEMORY_VGA));
}

// Copies the pending list for a scan that must leave it out; null when it
// is empty.
const vmsvga_damage_rect_s *explicit_snapshot(vmsvga_state_s *s, vmsvga_damage_rect_s *copy)
{
    if (!s->damage_count) {
        return nullptr;
    }
    // The scan adds to and merges within the live list, so it needs a copy that stays still.
    // Unused slots are blanked; having no height, they cannot cover a row.
    std::copy_n(s->damage, VMSVGA_DAMAGE_MAX, copy);
    for (uint32_t i = s->damage_count; i < VMSVGA_DAMAGE_MAX; i++) {
        copy[i] = {};
    }
    return copy;
}

// Passes rows the guest wrote directly into VRAM on to the hand-off buffer while the console shows
// that buffer. Once a rebind is due the console is about to return to VRAM, so the copy is
// skipped.
void legacy_handoff_sync_dirty_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                    uint32_t h)
{
    if (!s->legacy_handoff_active || s->legacy_handoff_rebind || s->screen_defined ||
        !s->active_valid || s->active_depth != 32 || !s->screen_base || !w ||
        x >= s->active_width || y >= s->active_height) {
        return;
    }
    // The far edges are summed in 64 bits and clipped to the mode. X and Y were found to lie
    // inside it, so the subtractions below cannot go negative.
    uint32_t r = (uint32_t)std::min<uint64_t>((uint64_t)x + w, s->active_width);
    uint32_t b = (uint32_t)std::min<uint64_t>((uint64_t)y + h, s->active_height);
    vmsvga_legacy_handoff_copy_rect(s, x, y, r - x, b - y);
}

// Called before a rectangle is queued by the damage entries and the row run, so the 3D layer
// learns that something else wrote the scan-out. Without that layer it does nothing.
void external_scanout_write(vmsvga_state_s *s)
{
    if (s->svga3d) {
        vmsvga3d_legacy_present_snapshot_invalidate_live(s);
    }
}

// The dirty spans of the scan, one row each, gathered into a run of rows
// with the same span so that the run reaches the damage list as one
// rectangle. Each row still syncs the legacy handoff and marks the
// scan-out written in its place. The run is queued whole only where the
// one-row inserts would leave the same list: nothing pending is a merge
// candidate of the run (a candidate of any of its rows or partial unions
// is one of the whole run). The list must also have room, so that no flush
// shows the pending entries after the later rows' hand-off copies instead
// of before them; otherwise its rows go in one at a time as they came.
class DirtyRowRun
{
  public:
    explicit DirtyRowRun(vmsvga_state_s *s) : s_(s) {}
    // Rows still gathered when the object goes out of scope reach the list here.
    ~DirtyRowRun() { flush(); }
    DirtyRowRun(const DirtyRowRun &) = delete;
    DirtyRowRun &operator=(const DirtyRowRun &) = delete;

    // Spans arrive in rising row order and are half-open, [X0, X1). Rows 10, 11 and 12 with span 0
    // to 100 become one run with y0_ = 10 and rows_ = 3; a gap, another span or a second span in
    // the same row closes the run.
    void add(uint32_t y, uint32_t x0, uint32_t x1)
    {
        if (rows_ && y == y0_ + rows_ && x0 == x0_ && x1 == x1_) {
            rows_++;
            return;
        }
        flush();
        x0_ = x0;
        x1_ = x1;
        y0_ = y;
        rows_ = 1;
    }

    void flush()
    {
        if (!rows_) {
            return;
        }
        uint32_t w = x1_ - x0_, rows = rows_;
        // Cleared before the work, so that another flush, such as the destructor's, finds nothing
        // and cannot queue the run twice.
        rows_ = 0;
        vmsvga_damage_rect_s run = {x0_, y0_, w, rows};
        bool whole = rows > 1 && s_->damage_count < VMSVGA_DAMAGE_MAX;
        for (uint32_t i = 0; whole && i < s_->damage_count; i++) {
            whole = !damage_candidates(run, s_->damage[i]);
        }
        if (!whole) {
            for (uint32_t r = 0; r < rows; r++) {
                vmsvga_damage_add_dirty(s_, x0_, y0_ + r, w, 1);
            }
            return;
        }
        // Calls the parts of vmsvga_damage_add_dirty() separately, because calling it for each row
        // would also queue each row.
        for (uint32_t r = 0; s_->legacy_handoff_active && r < rows; r++) {
            legacy_handoff_sync_dirty_rect(s_, x0_, y0_ + r, w, 1);
        }
        external_scanout_write(s_);
        vmsvga_damage_queue(s_, x0_, y0_, w, rows);
    }

  private:
    vmsvga_state_s *s_;
    uint32_t x0_ = 0, x1_ = 0, y0_ = 0, rows_ = 0;
};

// Whether a page of the region's [START, START + LEN) is dirty in SNAP,
// read from the snapshot's words.
bool snapshot_dirty(const DirtyBitmapSnapshot *snap, ram_addr_t ram, uint64_t start, uint64_t len)
{
    // Bit numbers count pages from the snapshot's own start. LEN must not be zero: the last page
    // is found from the last byte, start + len - 1.
    uint64_t first = (ram + start - snap->start) >> TARGET_PAGE_BITS;
    uint64_t last = (ram + start + len - 1 - snap->start) >> TARGET_PAGE_BITS;
    uint64_t wf = first / 32, wl = last / 32;
    // HEAD drops the bits before the first page and TAIL those after the last. For pages 35 to 40,
    // both in word 1, HEAD keeps bits 3 and up and TAIL bits 0 to 8, so bits 3 to 8 are tested.
    uint32_t head = ~0u << (first % 32), tail = ~0u >> (31 - last % 32);
    if (wf == wl) {
        return snap->dirty[wf] & head & tail;
    }
    if (snap->dirty[wf] & head || snap->dirty[wl] & tail) {
        return true;
    }
    for (uint64_t w = wf + 1; w < wl; w++) {
        if (snap->dirty[w]) {
            return true;
        }
    }
    return false;
}

// Bytes to pixels, by shifts at the usual depths.
inline uint32_t per_pixel(uint32_t bytes, uint32_t bypp)
{
    switch (bypp) {
    case 4:
        return bytes >> 2;
    case 2:
        return bytes >> 1;
    case 1:
        return bytes;
    default:
        // Rounds down, as the shifts do: 4096 bytes at three per pixel give 1365. A caller that
        // needs the end of a span adds bypp - 1 first. BYPP must not be zero.
        return bytes / bypp;
    }
}

// Adds the parts of the span that no rectangle in EX covers on row Y, left to right. For span 0 to
// 100 and a rectangle covering 20 to 50, the first pass adds 0 to 20, the second jumps from 20 to
// 50, and the third adds 50 to 100.
void add_uncovered_dirty_span(DirtyRowRun &run, const vmsvga_damage_rect_s *ex, uint32_t count,
                              uint32_t y, uint32_t x0, uint32_t x1)
{
    if (!ex || !count) {
        run.add(y, x0, x1);
        return;
    }
    uint32_t x = x0;
    while (x < x1) {
        uint64_t cover = 0;
        bool covered = false;
        uint32_t next = x1;
        for (uint32_t i = 0; i < count; i++) {
            const vmsvga_damage_rect_s &r = ex[i];
            uint64_t right = (uint64_t)r.x + r.w;
            // Skips rectangles off this row, past the span or ending at or before X. Those left
            // end beyond X, so every pass of the outer loop moves forward and the loop ends.
            if (!(r.y <= y && y < (uint64_t)r.y + r.h) || r.x >= x1 || right <= x) {
                continue;
            }
            if (r.x <= x) {
                covered = true;
                // Several rectangles may cover X, and the furthest end wins. The next pass looks
                // again from there, so chains of overlapping rectangles are stepped over.
                cover = std::max<uint64_t>(cover, std::min<uint64_t>(right, x1));
            } else {
                next = std::min(next, r.x);
            }
        }
        if (covered) {
            x = (uint32_t)cover;
            continue;
        }
        run.add(y, x, next);
        x = next;
    }
}

// Sends a drawn rectangle to the legacy hand-off, arming it if it is not yet active. The rebind
// flag is read after the arming attempt. It applies only to an enabled 32-bit mode without a
// defined screen.
void legacy_handoff_copy(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    if (s->screen_defined || !s->enable || !s->config || !s->active_valid ||
        s->active_depth != 32) {
        return;
    }
    if ((s->legacy_handoff_active || vmsvga_legacy_handoff_arm(s)) && !s->legacy_handoff_rebind) {
        vmsvga_legacy_handoff_present_rect(s, x, y, w, h);
    }
}

void print_dirty_run(uint64_t start, uint64_t end, uint64_t base, uint32_t stride, uint32_t bypp)
{
    // Also covers the empty run that a scan starts with.
    if (start >= end) {
        return;
    }
    // END is exclusive, hence the minus one for the last row: pages 0 to 4096 with a stride of
    // 2560 print rows 0 to 1.
    vmsvga_trace_line("VMVGA-DIRTY pages=[0x%llx,0x%llx) y=%u..%u stride=%u bypp=%u\n",
                      (unsigned long long)start, (unsigned long long)end,
                      (uint32_t)((start - base) / stride), (uint32_t)((end - base - 1) / stride),
                      stride, bypp);
}

// W and H are shortened in place, and only when the answer is true. The 64-bit sums keep huge
// sizes from wrapping: x = 100 with w = 0xFFFFFFFF in a 1024-pixel mode gives 924.
bool clip_visible(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t *w, uint32_t *h)
{
    if (!s->active_valid || y >= s->active_height || x >= s->active_width || !*w || !*h) {
        return false;
    }
    *w = (uint32_t)(std::min<uint64_t>((uint64_t)x + *w, s->active_width) - x);
    *h = (uint32_t)(std::min<uint64_t>((uint64_t)y + *h, s->active_height) - y);
    return true;
}
} // namespace

// ---- Console entries ----

bool vmsvga_update_display(void *opaque)
{
    Phase phase(ZUVO_PERF_VMVGA_DISPLAY_UPDATE);
    return vmsvga_update_display_impl(static_cast<vmsvga_state_s *>(opaque));
}

void vmsvga_invalidate_display(void *opaque)
{
    vmsvga_state_s *s = static_cast<vmsvga_state_s *>(opaque);
    // A hidden adapter takes the request too. The flag it sets survives the hidden refreshes,
    // which return before clearing it, and gives a full frame later. Outside these states the
    // request belongs to the VGA core.
    if (s->enable && s->config && (s->active_valid || s->hidden)) {
        vmsvga_trace_frontend_snapshot(s, "invalidate-request");
        vmsvga_invalidate(s, "frontend-callback");
        return;
    }
    if (s->vga.hw_ops && s->vga.hw_ops->invalidate) {
        s->vga.hw_ops->invalidate(&s->vga);
    }
}

void vmsvga_text_update(void *opaque, uint32_t *chardata)
{
    vmsvga_legacy_vga_text_update(static_cast<vmsvga_state_s *>(opaque), chardata);
}

const GraphicHwOps vmsvga_ops = {
    .invalidate = vmsvga_invalidate_display,
    .gfx_update = vmsvga_update_display,
    .text_update = vmsvga_text_update,
};

// One refresh runs in a fixed order: guest commands, 3D work, choice of the scan-out, collection
// of dirty pages, delivery. Each step can add damage or change the mode that the next one reads,
// so moving a step can delay an update or send it for the wrong surface.
bool vmsvga_update_display_impl(vmsvga_state_s *s)
{
    {
        Phase fifo(ZUVO_PERF_VMVGA_DISPLAY_FIFO);
        if (s->enable && !s->screen_defined) {
            vmsvga_try_commit_mode(s);
        }
        // NEXT_CMD equal to STOP means an empty FIFO. Then only the cursor state is polled.
        if (s->enable && s->config && s->fifo &&
            vmsvga_fifo_reg(s, SVGA_FIFO_NEXT_CMD) != vmsvga_fifo_reg(s, SVGA_FIFO_STOP)) {
            vmsvga_fifo_run(s, 0xFFFFFFFFu);
        } else {
            cursor_update_from_fifo(s);
        }
    }
    {
        Phase queries(ZUVO_PERF_VMVGA_DISPLAY_QUERIES);
        vmsvga3d_process_pending_gb_queries_live(s);
    }
    // Restarts command buffer work that yielded, once the screen target it waited for is no longer
    // pending. A handler that is already running is not scheduled again from here.
    if (s->cb_yield_waiting && !s->cb_screen_target_yield_pending && s->cb_active_work &&
        s->cb_bh && !s->cb_bh_running) {
        zuvo_bh_schedule(s->cb_bh);
    }

    if (!s->enable || !s->config) {
        display_path(s, VMSVGA_PATH_VGA);
        // The VGA renderer may replace the console's surface, so the binding is forgotten first
        // and the next SVGA refresh binds afresh. The converted surface is not freed here, since
        // the console owns it.
        s->svga_surface_bound = false;
        s->convert_surface = nullptr;
        bool done = vmsvga_legacy_vga_render(s);
        DisplaySurface *surface = console_surface(s);
        // Tested after the VGA render, which may have moved the console to another surface. The
        // hand-off buffer is freed only if the console no longer reads from it.
        if (s->legacy_handoff_rebind && !s->screen_defined && s->screen_base &&
            (!surface || surface_data(surface) != s->screen_base)) {
            legacy_handoff_reset_state(s);
            screen_base_clear(s);
        }
        // A destroyed screen's buffer the console showed until now.
        vmsvga_screen_free_unshown_buffers(s);
        return done;
    }
    if (s->hidden) {
        display_path(s, VMSVGA_PATH_HIDDEN);
        // Damage is dropped while nothing is shown, but a pending full invalidation is kept.
        s->damage_count = 0;
        return true;
    }
    if (!s->active_valid) {
        display_path(s, VMSVGA_PATH_VGA);
        s->svga_surface_bound = false;
        s->convert_surface = nullptr;
        // The pending rectangles belong to a mode that is no longer valid.
        s->damage_count = 0;
        vmsvga_legacy_vga_render(s);
        return true;
    }

    display_path(s, VMSVGA_PATH_SVGA);
    {
        Phase deferred(ZUVO_PERF_VMVGA_DISPLAY_DEFERRED_FLUSH);
        {
            Phase legacy_present(ZUVO_PERF_VMVGA_DISPLAY_LEGACY_PRESENT);
            if (s->svga3d) {
                vmsvga3d_legacy_present_flush_live(s);
            }
        }
        // The layer counts the front-end deferral and leaves the screen
        // target alone while a yielding command buffer holds its barrier.
        Phase screen_target(ZUVO_PERF_VMVGA_DISPLAY_SCREEN_TARGET);
        // Both flushes come before the scan and the delivery below, so any damage they queue goes
        // out in this same refresh.
        vmsvga3d_screen_target_flush_live(s);
    }
    // Tested again after the flushes, because everything below relies on a valid mode.
    if (!s->enable || !s->config || !s->active_valid) {
        return true;
    }

    if (s->screen_frontend_hold_frames) {
        uint32_t dropped = s->damage_count;
        s->screen_frontend_hold_frames--;
        s->damage_count = 0;
        // The dropped rectangles are made good by a full frame once the hold ends. The flag is set
        // before the dirty log is updated, so a scan started there clears its bits without
        // queueing anything.
        s->invalidated = true;
        vmsvga_update_dirty_log(s);
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-FRONTEND-HOLD phase=skip remaining=%u damage=%u active=%u "
                              "size=%ux%u screen=%u\n",
                              s->screen_frontend_hold_frames, dropped, s->active_valid,
                              s->active_width, s->active_height, s->screen_defined);
            s->trace_activity_seq++;
        }
        return true;
    }

    if (s->screen_defined && s->screen_handoff_active) {
        // Counts refreshes: with 3 left, two more pass and the third completes the hand-off. A
        // count of zero completes it at once and is not decremented, which would wrap.
        if (!s->screen_handoff_hold_frames || !--s->screen_handoff_hold_frames) {
            vmsvga_screen_handoff_complete(s, "screen-handoff-timeout");
        }
    } else if (!s->screen_defined && s->legacy_handoff_active && s->legacy_handoff_timeout_armed &&
               !s->legacy_handoff_rebind) {
        if (!s->legacy_handoff_hold_frames || !--s->legacy_handoff_hold_frames) {
            // Only marks the rebind as due. vmsvga_check_size() below then binds VRAM and frees
            // the buffer in the right order.
            s->legacy_handoff_rebind = true;
            s->legacy_handoff_timeout_armed = false;
            vmsvga_trace_line("VMVGA-REG_HANDOFF timeout width=%u height=%u\n", s->active_width,
                              s->active_height);
        }
    }

    {
        Phase prep(ZUVO_PERF_VMVGA_DISPLAY_SCAN_PREP);
        // The scan-out is settled first because it can change the hand-off state, which decides
        // whether dirty logging is needed. A new binding also requests a full frame, which lets
        // the scan skip its row work.
        vmsvga_check_size(s);
        vmsvga_update_dirty_log(s);
    }
    {
        Phase scan(ZUVO_PERF_VMVGA_DISPLAY_DIRTY_SCAN);
        if (vmsvga_effective_traces(s)) {
            vmsvga_damage_rect_s copy[VMSVGA_DAMAGE_MAX];
            uint32_t count = s->damage_count;
            // Rectangles already pending are left out of the scan, so an area that was both drawn
            // and found dirty is not queued a second time.
            vmsvga_scan_vram_dirty(s, explicit_snapshot(s, copy), count);
        }
    }
    {
        Phase frontend(ZUVO_PERF_VMVGA_DISPLAY_FRONTEND);
        // A refresh that hands damage to the console is a frame the user
        // sees: the display frame counter the profiler's timeline reads.
        // The 3D layer's screen-target presents count under the same name.
        bool delivers = s->vga.con && (s->invalidated || s->damage_count > 0);
        uint64_t present_start =
            delivers ? zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_SCREEN_TARGET_PRESENT) : 0;
        if (s->invalidated) {
            // The full frame covers every pending rectangle, so sending them as well would only
            // repeat work.
            s->damage_count = 0;
            vmsvga_trace_line("VMVGA-DAMAGE_FULL x=0 y=0 w=%u h=%u\n", s->active_width,
                              s->active_height);
            vmsvga_trace_frontend_snapshot(s, "damage-full");
            console_update(s, 0, 0, s->active_width, s->active_height);
            s->invalidated = false;
        } else {
            vmsvga_damage_flush(s);
        }
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_SCREEN_TARGET_PRESENT, present_start);
    }
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_gmr2_sample(s);
        vmsvga_trace_3d_versions(s);
        vmsvga_trace_flight_report(s, "display", false);
    }
    return true;
}

// ---- Scan-out ----

pixman_format_code_t vmsvga_pixman_format(uint32_t depth)
{
    // 15, 16, 24 and 32 are the host's native layouts.
    switch (depth) {
    case 4:
        return (pixman_format_code_t)0x04020121; // r1g2b1
    case 8:
        // This format needs a palette attached to the image; vmsvga_check_size() does that after
        // wrapping.
        return PIXMAN_c8;
    default:
        return zuvo_default_pixman_format((int)depth, true);
    }
}

// Chooses the memory the console should show, compares it with what it shows now, and binds a new
// surface only on a difference. It is cheap enough to run every refresh, and it does nothing while
// the front end is deferred.
void vmsvga_check_size(vmsvga_state_s *s)
{
    if (!s->active_valid || s->screen_frontend_deferred) {
        return;
    }
    uint8_t *source = nullptr;
    uint32_t stride = 0;
    pixman_format_code_t format;
    const char *tag;
    bool release = false;
    bool handoff_buffer = false;
    if (s->screen_defined) {
        legacy_handoff_reset_state(s);
        // The direct base is used only when neither a hand-off nor a valid backing applies;
        // otherwise the screen's storage is asked for. Without a source the console keeps its
        // present surface.
        if (s->screen_direct_active && !s->screen_handoff_active && !s->screen_backing_valid &&
            s->screen_direct_base) {
            source = s->screen_direct_base;
            stride = s->screen_direct_stride;
        } else if (!vmsvga_screen_storage(s, &source, &stride) || !source) {
            return;
        }
        // A source whose stride disagrees with the mode would show sheared rows, so the present
        // surface stays.
        if (stride != s->active_stride) {
            return;
        }
        format = vmsvga_pixman_format(s->active_depth);
        tag = "screen";
    } else {
        uint8_t *v = vram_host(s);
        // The hand-off buffer can be shown only up to 2560 by 1600, and only once it has been
        // allocated.
        bool fits = s->active_width <= 2560 && s->active_height <= 1600 && s->screen_base;
        // DUE records that the hand-off buffer must be released, which may happen only after VRAM
        // has been bound.
        auto vram_source = [&](pixman_format_code_t f, bool due) {
            source = v;
            stride = s->active_stride;
            format = f;
            tag = "bar1";
            release = due;
        };
        auto handoff_source = [&]() {
            source = s->screen_base;
            stride = s->screen_stride;
            format = PIXMAN_x8r8g8b8;
            tag = "reg-handoff";
            handoff_buffer = true;
        };
        // An active hand-off shows its buffer until a rebind is due. A mode that is not 32 bits
        // deep, or does not fit, forces the rebind at once.
        if (s->legacy_handoff_active) {
            if (s->active_depth == 32 && fits) {
                if (!s->legacy_handoff_rebind) {
                    handoff_source();
                } else {
                    vram_source(PIXMAN_x8r8g8b8, true);
                }
            } else {
                s->legacy_handoff_rebind = true;
                vram_source(s->active_depth == 32 ? PIXMAN_x8r8g8b8
                                                  : vmsvga_pixman_format(s->active_depth),
                            true);
            }
        } else {
            // A rebind still pending from before keeps the hand-off from being armed again, and
            // VRAM is bound with the release due.
            bool pending = s->legacy_handoff_rebind;
            if (!pending && vmsvga_legacy_handoff_arm(s) && s->legacy_handoff_active &&
                s->screen_base) {
                handoff_source();
            } else {
                vram_source(vmsvga_pixman_format(s->active_depth), pending);
            }
        }
    }

    bool in_place = handoff_buffer || wraps_in_place(s, format, stride, source);
    DisplaySurface *cur = console_surface(s);
    // The size is compared first, then the properties that depend on the kind of surface. Any
    // mismatch leads to a new surface.
    if (s->svga_surface_bound && cur && surface_width(cur) == (int)s->active_width &&
        surface_height(cur) == (int)s->active_height) {
        bool same;
        if (in_place) {
            same = cur != s->convert_surface && (uint32_t)surface_stride(cur) == stride &&
                   surface_format(cur) == format && surface_data(cur) == source;
        } else {
            // The own surface does not reveal where its pixels come from, so the remembered
            // source, stride and depth are compared instead.
            same = cur == s->convert_surface && s->convert_source == source &&
                   s->convert_stride == stride && s->convert_depth == s->active_depth;
        }
        if (same) {
            // The console already shows VRAM, so the buffer can go without a new binding.
            if (release) {
                legacy_handoff_reset_state(s);
                screen_base_clear(s);
            }
            return;
        }
    }

    vmsvga_trace_line("vmware_setmode %dx%d @ %d bpp\n", s->active_width, s->active_height,
                      s->active_depth);
    DisplaySurface *surface;
    if (in_place) {
        // Wraps the source without copying, so the memory must stay allocated for as long as the
        // console holds this surface.
        surface = zuvo_create_displaysurface_from((int)s->active_width, (int)s->active_height,
                                                  format, (int)stride, source);
        if (s->active_depth == 8 && !handoff_buffer && surface->image) {
            // pixman keeps the pointer and does not copy the table, so the palette must outlive
            // the image.
            pixman_image_set_indexed(surface->image, &s->indexed_palette);
        }
        s->convert_surface = nullptr;
        s->convert_source = nullptr;
    } else {
        // The own surface has no frame in it yet; the full console_update() below makes the first
        // conversion.
        surface = zuvo_create_displaysurface((int)s->active_width, (int)s->active_height);
        s->convert_surface = surface;
        s->convert_source = source;
        s->convert_stride = stride;
        s->convert_depth = s->active_depth;
    }
    if (s->vga.con) {
        zuvo_console_set_surface(s->vga.con, surface);
    } else {
        // With no console to take the surface it is freed here, and the pointer is cleared so that
        // no later conversion writes into freed memory.
        zuvo_free_displaysurface(surface);
        s->convert_surface = nullptr;
    }
    // Must be set before the console_update() below, since converting() reads it and would
    // otherwise skip the first conversion.
    s->svga_surface_bound = true;
    vmsvga_invalidate(s, "scanout-bind");
    // The buffer is freed only now, after the console has been switched away from the surface that
    // may have wrapped it.
    if (release) {
        legacy_handoff_reset_state(s);
        screen_base_clear(s);
    } else {
        vmsvga_screen_free_unshown_buffers(s);
    }
    if (vmsvga_trace_enabled()) {
        uint8_t *backing = s->screen_defined && s->screen_backing_valid &&
                                   s->screen_backing_gmr_id == VMSVGA_GMR_FRAMEBUFFER
                               ? vram_host(s) + s->screen_backing_offset
                               : nullptr;
        void *data = s->vga.con ? surface_data(console_surface(s)) : nullptr;
        vmsvga_trace_line("VMVGA-SCANOUT-DIAG source=%s surface=%p data=%p scanout=%p backing=%p "
                          "surface-scanout-match=%u surface-backing-match=%u handoff=%u "
                          "reg-handoff=%u stride=%u size=%ux%u\n",
                          tag, (void *)console_surface(s), data, (void *)source, (void *)backing,
                          data == source, backing && data == backing, s->screen_handoff_active,
                          handoff_buffer, stride, s->active_width, s->active_height);
    }
    if (s->vga.con) {
        // Shows the new surface straight away. The invalidated flag stays set, so a refresh that
        // called this sends the full frame once more at its end.
        console_update(s, 0, 0, s->active_width, s->active_height);
    }
    if (vmsvga_trace_enabled() && s->vga.con) {
        DisplaySurface *b = console_surface(s);
        vmsvga_trace_line("VMVGA-SURFACE_BIND data=%p width=%u height=%u stride=%u scanout=%p\n",
                          surface_data(b), surface_width(b), surface_height(b), surface_stride(b),
                          (void *)source);
        vmsvga_trace_line("VMVGA-SCANOUT source=%s width=%u height=%u depth=%u stride=%u\n", tag,
                          s->active_width, s->active_height, s->active_depth, stride);
    }
}

// ---- Damage ----

void vmsvga_invalidate(vmsvga_state_s *s, const char *reason)
{
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-INVALIDATE reason=%s already=%u active=%u size=%ux%u/%u/%u "
                          "screen=%u bound=%u deferred=%u\n",
                          reason, s->invalidated, s->active_valid, s->active_width,
                          s->active_height, s->active_depth, s->active_stride, s->screen_defined,
                          s->svga_surface_bound, s->screen_frontend_deferred);
        s->trace_activity_seq++;
    }
    // From here until a full frame is delivered, vmsvga_damage_queue() ignores single rectangles.
    s->invalidated = true;
}

// Queues a rectangle without touching the hand-off or the 3D layer; callers deal with those first.
// While a full frame is due it drops the rectangle, because the frame will include it.
void vmsvga_damage_queue(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    if (s->invalidated || !w || !h) {
        return;
    }
    vmsvga_damage_rect_s n = {x, y, w, h};
    for (uint32_t i = 0; i < s->damage_count; i++) {
        vmsvga_damage_rect_s u;
        if (damage_candidates(n, s->damage[i]) && damage_merge_is_efficient(n, s->damage[i], &u)) {
            n = u;
            // The new rectangle grows to the union, and the last entry fills the freed slot. With
            // A, B, C pending and a merge with A, the list becomes C, B and the loop goes on with
            // B. C is not compared in this pass; a pair left unmerged is still drawn correctly.
            s->damage[i] = s->damage[--s->damage_count];
        }
    }
    // Flushing here keeps the count below the maximum, so the store that follows stays inside the
    // array.
    if (s->damage_count == VMSVGA_DAMAGE_MAX) {
        vmsvga_damage_flush(s);
    }
    s->damage[s->damage_count++] = n;
}

// The entry for drawn rectangles. It does not clip, so the rectangle must already lie within the
// mode. The legacy copy comes first; if the screen hand-off then returns false, nothing is queued.
void vmsvga_damage_add(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    if (!w || !h) {
        return;
    }
    legacy_handoff_copy(s, x, y, w, h);
    if (!vmsvga_screen_handoff_present_rect(s, x, y, w, h)) {
        return;
    }
    external_scanout_write(s);
    vmsvga_damage_queue(s, x, y, w, h);
}

// Like vmsvga_damage_add(), but does not ask the screen hand-off, so the rectangle is queued
// whatever state that is in.
void vmsvga_damage_add_mirror(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    if (!w || !h) {
        return;
    }
    legacy_handoff_copy(s, x, y, w, h);
    external_scanout_write(s);
    vmsvga_damage_queue(s, x, y, w, h);
}

void vmsvga_damage_add_visible(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    if (clip_visible(s, x, y, &w, &h)) {
        vmsvga_damage_add(s, x, y, w, h);
    }
}

void vmsvga_damage_add_visible_mirror(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                      uint32_t h)
{
    if (clip_visible(s, x, y, &w, &h)) {
        vmsvga_damage_add_mirror(s, x, y, w, h);
    }
}

// The entry for rows found by the dirty scan. It updates a hand-off that is already active but
// does not arm one, unlike the entries for drawn rectangles.
void vmsvga_damage_add_dirty(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    legacy_handoff_sync_dirty_rect(s, x, y, w, h);
    external_scanout_write(s);
    vmsvga_damage_queue(s, x, y, w, h);
}

void vmsvga_update_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    vmsvga_damage_add_visible(s, x, y, w, h);
}

void vmsvga_damage_flush(vmsvga_state_s *s)
{
    bool trace = vmsvga_trace_enabled();
    if (trace) {
        s->trace_activity_seq++;
        s->trace_now.damage_rects += s->damage_count;
    }
    for (uint32_t i = 0; i < s->damage_count; i++) {
        const vmsvga_damage_rect_s &r = s->damage[i];
        if (trace) {
            vmsvga_trace_line("VMVGA-DAMAGE x=%u y=%u w=%u h=%u\n", r.x, r.y, r.w, r.h);
        }
        if (s->vga.con) {
            console_update(s, r.x, r.y, r.w, r.h);
        }
    }
    // Cleared after the loop, whose references point into the array. The list is emptied even
    // without a console, so it cannot stay full.
    s->damage_count = 0;
}

// Each origin is compared with the mode's size before the subtraction, which therefore cannot
// wrap. At width 1024, x = 1000 passes with w = 24 and fails with 25. Without a valid mode, only
// an empty rectangle at the origin passes.
bool vmsvga_verify_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    uint32_t aw = s->active_valid ? s->active_width : 0;
    uint32_t ah = s->active_valid ? s->active_height : 0;
    return x <= 8192 && w <= 8192 && x <= aw && aw - x >= w && y <= 8192 && h <= 8192 && y <= ah &&
           ah - y >= h;
}

// ---- Dirty logging ----

bool vmsvga_effective_traces(vmsvga_state_s *s)
{
    // Outside a valid SVGA mode the VGA renderer needs the log, and with traces set it stays on
    // regardless. Otherwise it is needed only while the console shows VRAM directly.
    if (!s->enable || !s->config || !s->active_valid || s->traces) {
        return true;
    }
    return s->screen_defined ? direct_screen_vram_scanout(s) : direct_legacy_vram_scanout(s);
}

void vmsvga_set_dirty_log(vmsvga_state_s *s, bool enabled)
{
    if (enabled == s->dirty_log_enabled) {
        return;
    }
    if (enabled) {
        vga_dirty_log_start(&s->vga);
        s->dirty_log_enabled = true;
        // Bits set before logging began would appear as damage in the first scan, so they are
        // discarded.
        clear_vram_dirty(s);
        return;
    }
    // Guest writes made up to now are collected before logging ends. This must precede the
    // clearing of dirty_log_enabled, because the scan returns at once without it. During a
    // hand-off the bits are discarded instead.
    if (s->active_valid && !s->legacy_handoff_active && !s->screen_handoff_active) {
        vmsvga_damage_rect_s copy[VMSVGA_DAMAGE_MAX];
        uint32_t count = s->damage_count;
        vmsvga_scan_vram_dirty(s, explicit_snapshot(s, copy), count);
    } else {
        clear_vram_dirty(s);
    }
    vga_dirty_log_stop(&s->vga);
    s->dirty_log_enabled = false;
}

void vmsvga_update_dirty_log(vmsvga_state_s *s)
{
    vmsvga_set_dirty_log(s, vmsvga_effective_traces(s));
}

// Turns the dirty pages of the visible frame into one-row spans, leaves out the areas in
// EXPLICIT_DAMAGE, and feeds the rest to the damage list. The caller must pass a copy, since the
// list changes during the scan.
void vmsvga_scan_vram_dirty(vmsvga_state_s *s, const vmsvga_damage_rect_s *explicit_damage,
                            uint32_t explicit_count)
{
    uint32_t bypp = s->active_valid ? vmsvga_bytes_per_pixel(s->active_depth) : 0;
    uint64_t stride = s->active_valid ? s->active_stride : 0;
    if (!s->dirty_log_enabled || !bypp || !stride || !s->active_valid || !s->active_width ||
        !s->active_height) {
        return;
    }
    uint64_t base = direct_screen_vram_scanout(s) ? s->screen_backing_offset : 0;
    uint64_t size = stride * s->active_height;
    uint64_t vram = s->vga.vram_size;
    // Checks by subtraction that the frame lies within VRAM, so that base + size is not formed
    // before it is known to fit.
    if (base >= vram || vram - base < size) {
        return;
    }
    // With diagnostics on, a screen shown from VRAM takes the whole VRAM's
    // bits for the statistics.
    bool stats = vmsvga_trace_enabled() && direct_screen_vram_scanout(s);
    // Reading and clearing in one step means that a guest write during the scan sets its bit again
    // and is found next time.
    DirtyBitmapSnapshot *snap =
        stats ? memory_region_snapshot_and_clear_dirty(&s->vga.vram, 0, vram, DIRTY_MEMORY_VGA)
              : memory_region_snapshot_and_clear_dirty(&s->vga.vram, base, size,
                                                       DIRTY_MEMORY_VGA);
    if (!snap) {
        return;
    }
    vmsvga_trace_bar1_scan_s scan;
    scan.base = base;
    scan.size = size;
    scan.damage_before = s->damage_count;
    MemoryRegion *mr = &s->vga.vram;
    // The bits are already cleared at this point. That loses nothing when a full frame is due,
    // because that frame shows those writes as well.
    if (s->invalidated || !memory_region_snapshot_get_dirty(mr, snap, base, size) ||
        size > UINT32_MAX) {
        if (stats) {
            vmsvga_trace_bar1_scan(s, snap, &scan);
        }
        g_free(snap);
        return;
    }
    uint64_t end = base + size;
    uint32_t stride32 = (uint32_t)stride;
    // Bytes of a row that reach the screen. A stride may be longer, and writes to the rest of it
    // cause no damage.
    uint64_t visible = (uint64_t)s->active_width * bypp;
    // The run of consecutive dirty pages being gathered for its line.
    uint64_t run_start = 0, run_end = 0;
    ram_addr_t ram = memory_region_get_ram_addr(mr);
    DirtyRowRun rows(s);
    uint64_t first_row = base;
    uint32_t first_y = 0;
    for (uint64_t block = base; block < end; block += kBlock) {
        uint64_t block_end = std::min(block + kBlock, end);
        if (!snapshot_dirty(snap, ram, block, block_end - block)) {
            continue;
        }
        for (uint64_t page = block; page < block_end; page += kPage) {
            uint64_t page_end = std::min(page + kPage, block_end);
            if (!snapshot_dirty(snap, ram, page, page_end - page)) {
                continue;
            }
            if (vmsvga_trace_enabled()) {
                if (!scan.visible_pages++) {
                    scan.visible_first = page;
                }
                scan.visible_last = page_end;
                s->trace_now.dirty_pages++;
                s->trace_activity_seq++;
                // For a frame at offset 0 whose first page is dirty, the initial run_end of 0
                // already matches, and run_start is right as it stands.
                if (run_end != page) {
                    // The rows before the line reach the list first, as
                    // they did one at a time.
                    rows.flush();
                    print_dirty_run(run_start, run_end, base, stride32, bypp);
                    run_start = page;
                }
                run_end = page_end;
            }
            // The rows that start before the page's end, from the one that
            // holds its start: the pages come in order, so the first row
            // only moves forward.
            while (first_row + stride <= page) {
                first_row += stride;
                first_y++;
            }
            uint32_t y = first_y;
            // With 640 pixels of four bytes and a stride of 2560, the page from 4096 to 8192
            // touches row 1 from pixel 384 to 640, all of row 2, and row 3 from pixel 0 to 128.
            for (uint64_t row = first_row; row < page_end; row += stride, y++) {
                uint64_t lo = std::max(row, page);
                uint64_t hi = std::min(row + visible, page_end);
                // The page meets only the unseen end of this row.
                if (lo >= hi) {
                    continue;
                }
                // Offsets inside the frame fit 32 bits (the frame lies in
                // VRAM).
                uint32_t x0 = per_pixel((uint32_t)(lo - row), bypp);
                // Rounds up so that a pixel split between two pages is reported by either. At
                // three bytes per pixel a row starting at 0 ends at pixel 1366 in the first page
                // and starts at 1365 in the next.
                uint32_t x1 = std::min<uint32_t>(s->active_width,
                                                 per_pixel((uint32_t)(hi - row) + bypp - 1, bypp));
                add_uncovered_dirty_span(rows, explicit_damage, explicit_count, y, x0, x1);
            }
        }
    }
    // Done here rather than left to the destructor, so the list is complete before the statistics
    // are taken.
    rows.flush();
    if (vmsvga_trace_enabled()) {
        print_dirty_run(run_start, run_end, base, stride32, bypp);
    }
    if (stats) {
        vmsvga_trace_bar1_scan(s, snap, &scan);
    }
    g_free(snap);
}

// Marks a rectangle of VRAM as written for the dirty clients other than the display. The range
// runs from the first byte of the first row to the last byte of the last, bytes between rows
// included: pitch 4096, four bytes per pixel, w = 10 and h = 3 give 8192 + 40 = 8232.
void vmsvga_mark_vram_dirty_rect(vmsvga_state_s *s, uint64_t base_offset, uint32_t pitch,
                                 uint32_t bypp, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    if (!pitch || !bypp || !w || !h) {
        return;
    }
    uint64_t start, length, a;
    // A rectangle whose offset or length overflows is ignored, as is one that does not fit in
    // VRAM; neither is shortened.
    if (__builtin_add_overflow(base_offset, (uint64_t)pitch * y, &a) ||
        __builtin_add_overflow(a, (uint64_t)bypp * x, &start) ||
        __builtin_add_overflow((uint64_t)pitch * (h - 1), (uint64_t)bypp * w, &length)) {
        return;
    }
    if (start >= s->vga.vram_size || s->vga.vram_size - start < length) {
        return;
    }
    // The display's own bit is left out, so this call does not make the scan report the rectangle.
    // If no other client is logging, the mask is zero and nothing is marked.
    uint8_t mask = memory_region_get_dirty_log_mask(&s->vga.vram) & ~(1u << DIRTY_MEMORY_VGA);
    if (mask) {
        physical_memory_set_dirty_range(memory_region_get_ram_addr(&s->vga.vram) + start, length,
                                        mask);
    }
}
