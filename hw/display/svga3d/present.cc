// Putting SVGA3D surfaces on the guest's screen: PRESENT, PRESENT_READBACK
// and BLIT_SURFACE_TO_SCREEN, and the pixel copy every present path uses
// (clipping a copy rectangle, converting the surface's pixels into the
// scan-out format, damage and the VRAM dirty log), the swap-chain alpha
// note, and the legacy present queue's flush, reset and mode quiesce.
//
// Without a screen object, a present of a surface the Direct3D 9 device
// holds is copied on the host into the renderer's present surface and only
// queued (at most 256 rectangles); the next flush reads that surface back
// once and converts the queued rectangles into the host screen buffer.
// Every other present takes the CPU road: the surface's CPU image, brought
// up to date from its host copy, is converted into the legacy framebuffer
// or screen object 0. Rectangles are checked in 64 bits and a present whose
// rectangles do not all fit draws nothing.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/svga3d/trace.h"
#include "hw/display/vmware_vga_d3d9_drawplan.h"
#include "hw/display/include/svga3d_surfacedefs.h"
#include "ui/console.h"
#include "util/log.h"
#include "util/perf-stat.h"

#include <algorithm>

#include <immintrin.h>

namespace
{
// Block description bits: colour, unsigned normalised, red, green, blue.
constexpr uint32_t kRgbUnorm = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 14) | (1u << 15);
// Value of screen_backing_gmr_id that marks the framebuffer as the screen's backing; the hand-off
// test and the scaled blit compare against it.
constexpr uint32_t kGmrFramebuffer = 0xFFFFFFFEu;

// Tells which surface formats can go to a 32-bit scan-out byte for byte. A row taken this way
// keeps the surface's fourth byte, while a converted pixel gets 0 there.
bool bgr8_storage_compatible(uint32_t format)
{
    return format == SVGA3D_X8R8G8B8 || format == SVGA3D_A8R8G8B8 ||
           (format >= 114 && format <= 117) || format == SVGA3D_B8G8R8A8_UNORM ||
           format == SVGA3D_B8G8R8X8_UNORM;
}

// One row as it is, in 64-byte pieces: the string-move copy of large rows
// slows down badly on some hosts when source and destination sit a few
// bytes apart modulo the page size, as a surface and the framebuffer may.
void copy_row(uint8_t *dst, const uint8_t *src, size_t n)
{
    // A row of 150 bytes goes as two pieces of 64 and a tail of 22. The fixed size lets the
    // compiler turn each piece into plain vector moves instead of a string move.
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __builtin_memcpy(dst + i, src + i, 64);
    }
    // The tail is 0 to 63 bytes long, so a row shorter than 64 bytes is copied here alone.
    memcpy(dst + i, src + i, n - i);
}

// A 5-bit and a 6-bit channel widened to 8 bits, rounded.
constexpr uint32_t widen5(uint32_t v)
{
    // Stands in for v * 255 / 31 without a division: 0 gives 0, 16 gives 8455 >> 6 = 132, and 31
    // gives 16360 >> 6 = 255, so black and full intensity stay exact.
    return (v * 527 + 23) >> 6;
}
constexpr uint32_t widen6(uint32_t v)
{
    // The same for v * 255 / 63: 32 gives 8321 >> 6 = 130 and 63 gives 16350 >> 6 = 255.
    return (v * 259 + 33) >> 6;
}

// One 16-bit pixel to blue, green, red, 0.
template <bool k565> uint32_t expand16_one(uint16_t p)
{
    uint32_t b = widen5(p & 31);
    uint32_t g = k565 ? widen6((p >> 5) & 63) : widen5((p >> 5) & 31);
    // Red of a 5-6-5 pixel needs no mask, as nothing lies above it in 16 bits. In the 5-5-5
    // layouts the top bit is not colour and has to be masked off. So 0xF800 in 5-6-5 and 0x7C00 in
    // 5-5-5 both become 0x00FF0000.
    uint32_t r = widen5(k565 ? p >> 11 : (p >> 10) & 31);
    return b | g << 8 | r << 16;
}

// 16-bit pixels to blue, green, red, 0, eight at a time (the compiler
// keeps the eight in 16-bit lanes), then the rest: the tail of the wide
// loop below.
template <bool k565> void expand16_plain(uint8_t *dst, const uint8_t *src, uint32_t w)
{
    // A width of 19 runs the loop of eight twice and leaves three pixels to the single-pixel loop.
    // The rows may begin at any byte offset, so pixels are moved with memcpy and not through typed
    // pointers.
    uint32_t x = 0;
    for (; x + 8 <= w; x += 8) {
        uint16_t p[8];
        memcpy(p, src + 2 * x, 16);
        uint32_t out[8];
        for (int i = 0; i < 8; i++) {
            out[i] = expand16_one<k565>(p[i]);
        }
        memcpy(dst + 4 * x, out, 32);
    }
    for (; x < w; x++) {
        uint16_t p;
        memcpy(&p, src + 2 * x, 2);
        uint32_t v = expand16_one<k565>(p);
        memcpy(dst + 4 * x, &v, 4);
    }
}

// The same sixteen at a time (the build's host baseline has AVX2): every
// product of the widening stays below 2^16, so the channels are widened in
// 16-bit lanes, blue and green joined in one lane and red beside it, then
// interleaved into the 32-bit pixels.
template <bool k565> void expand16(uint8_t *dst, const uint8_t *src, uint32_t w)
{
    const __m256i m5 = _mm256_set1_epi16(31), m6 = _mm256_set1_epi16(63);
    const __m256i k5 = _mm256_set1_epi16(527), c5 = _mm256_set1_epi16(23);
    const __m256i k6 = _mm256_set1_epi16(259), c6 = _mm256_set1_epi16(33);
    // mullo keeps only the low 16 bits of a product, which is enough here: the largest sums are 31
    // * 527 + 23 = 16360 and 63 * 259 + 33 = 16350. Other constants or wider channels would have
    // to be checked against that limit again.
    auto widen = [](__m256i v, __m256i k, __m256i c) {
        return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(v, k), c), 6);
    };
    uint32_t x = 0;
    for (; x + 16 <= w; x += 16) {
        // Unaligned loads and stores are needed because a clipped rectangle can start at any pixel
        // of either row.
        __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 2 * x));
        __m256i b = widen(_mm256_and_si256(p, m5), k5, c5);
        __m256i g = k565 ? widen(_mm256_and_si256(_mm256_srli_epi16(p, 5), m6), k6, c6)
                         : widen(_mm256_and_si256(_mm256_srli_epi16(p, 5), m5), k5, c5);
        __m256i r = k565 ? widen(_mm256_srli_epi16(p, 11), k5, c5)
                         : widen(_mm256_and_si256(_mm256_srli_epi16(p, 10), m5), k5, c5);
        // Each lane now holds blue in its low byte and green in its high byte. The red lane has a
        // zero high byte, so interleaving the two yields blue, green, red, 0 in memory.
        __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
        __m256i lo = _mm256_unpacklo_epi16(bg, r); // pixels 0-3 and 8-11
        __m256i hi = _mm256_unpackhi_epi16(bg, r); // pixels 4-7 and 12-15
        // The unpack steps work inside each 128-bit half, which leaves the pixels out of order.
        // Selector 0x20 joins the two low halves into pixels 0-7, and 0x31 below joins the high
        // halves into pixels 8-15.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 4 * x),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 4 * x + 32),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    // Fewer than 16 pixels are left here. For a width of 27 the wide loop does 16 and this call
    // does 11, as eight and then three.
    expand16_plain<k565>(dst + 4 * x, src + 2 * x, w - x);
}

void reject_line(const char *what)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: SVGA3D present refused (%s)\n", what);
}
} // namespace

// ---- Formats and pixels ----

uint64_t vmsvga3d_present_load_pixel(const uint8_t *p, uint32_t bytes)
{
    // The first byte becomes the lowest one, so 11 22 33 44 reads as 0x44332211 whatever the
    // host's byte order. Bytes past the eighth are ignored, as they do not fit the result.
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes && i < 8; i++) {
        v |= (uint64_t)p[i] << (8 * i);
    }
    return v;
}

// Extracts one channel of a loaded pixel and scales it to 0-255.
uint32_t vmsvga3d_present_channel(uint64_t pixel, uint32_t depth, uint32_t offset)
{
    // A depth of 0 would make the mask 0 and divide by it, and a channel reaching past bit 63
    // cannot be extracted. Such descriptions read as 0 instead.
    if (depth < 1 || depth > 63 || offset > 63 || offset + depth > 64) {
        return 0;
    }
    uint64_t m = (1ull << depth) - 1;
    // Adding half the mask before the division rounds to the nearest value. A 5-bit 16 gives (4080
    // + 15) / 31 = 132, the same as widen5, and a 10-bit 512 gives (130560 + 511) / 1023 = 128.
    return (uint32_t)((((pixel >> offset) & m) * 255 + (m >> 1)) / m);
}

// Packs 8-bit channels into one scan-out pixel, dropping low bits without rounding. Red 255, green
// 128, blue 0 becomes 0x7E00 at depth 15, 0xFC00 at depth 16 and 0xFF8000 otherwise. Depths other
// than 15 and 16 all get the 8-8-8 layout, so the caller has to refuse those it does not suit.
uint32_t vmsvga3d_present_scanout_pixel(uint32_t r, uint32_t g, uint32_t b, uint32_t depth)
{
    switch (depth) {
    case 15:
        return (b >> 3) | (g >> 3) << 5 | (r >> 3) << 10;
    case 16:
        return (b >> 3) | (g >> 2) << 5 | (r >> 3) << 11;
    default:
        return b | g << 8 | r << 16;
    }
}

// Writes the low bytes of the value, lowest first. With 3 bytes the unused top byte is left out,
// so the next pixel is not touched. The count must not exceed 4, since the shift is done on a
// 32-bit value.
void vmsvga_store_pixel(uint8_t *dst, uint32_t bytes, uint32_t value)
{
    for (uint32_t i = 0; i < bytes; i++) {
        dst[i] = (uint8_t)(value >> (8 * i));
    }
}

// Decides from the format table and the shape of the first image whether the converter can read a
// surface. It does not ask for pixel data, so flush_queue can use it on an image it has not filled
// yet. The description is handed out only on success.
bool vmsvga3d_present_surface_format_supported(const VMSVGA3DSurface *surface,
                                               const svga3d_surface_desc **out)
{
    if (!surface || surface->format >= SVGA3D_FORMAT_COUNT) {
        return false;
    }
    // Indexing is in bounds only because of the format test above.
    const svga3d_surface_desc *d = &svga3d_surface_descs[surface->format];
    bool typeless =
        surface->format == SVGA3D_B8G8R8A8_TYPELESS || surface->format == SVGA3D_B8G8R8X8_TYPELESS;
    // The entry must describe this very format. The two typeless formats are let through without
    // the colour bits. A 1x1x1 block rules out compressed formats, and at most 8 bytes fit what
    // vmsvga3d_present_load_pixel returns. Red, green and blue must all exist, and the first image
    // must be flat.
    if (d->format != surface->format || (!typeless && (d->block_desc & kRgbUnorm) != kRgbUnorm) ||
        d->block_size.width != 1 || d->block_size.height != 1 || d->block_size.depth != 1 ||
        d->bytes_per_block < 1 || d->bytes_per_block > 8 ||
        d->bytes_per_block != d->pitch_bytes_per_block || !d->bitDepth.red || !d->bitDepth.green ||
        !d->bitDepth.blue || !surface->mips || !surface->mip_count ||
        surface->mips[0].size.depth != 1) {
        return false;
    }
    if (out) {
        *out = d;
    }
    return true;
}

// The stricter test of the CPU road: the surface must also be single-sampled and have a CPU image.
bool vmsvga3d_present_format(const VMSVGA3DSurface *surface, const svga3d_surface_desc **out)
{
    // The order matters: mips[0] is read only after the format check has found mips to be set.
    return surface && surface->mip_count && surface->multisample_count <= 1 &&
           vmsvga3d_present_surface_format_supported(surface, out) && surface->mips[0].data;
}

// Cuts a copy rectangle to the source image and the destination. Only width and height shrink; the
// positions stay as given. A rectangle with nothing left comes back with both sizes 0, which
// callers test for.
void vmsvga3d_clip_present_rect(const SVGA3dCopyRect *rect, SVGA3dSize source, uint32_t dst_w,
                                uint32_t dst_h, SVGA3dCopyRect *clipped)
{
    *clipped = *rect;
    // Each start must lie inside its extent before the subtractions below, which are unsigned and
    // would otherwise wrap to huge sizes.
    if (!rect->w || !rect->h || rect->srcx >= source.width || rect->srcy >= source.height ||
        rect->x >= dst_w || rect->y >= dst_h) {
        clipped->w = clipped->h = 0;
        return;
    }
    // For example, x = 1000 and w = 100 on a destination 1024 wide leave 24, if the source is wide
    // enough.
    clipped->w = std::min({rect->w, source.width - rect->srcx, dst_w - rect->x});
    clipped->h = std::min({rect->h, source.height - rect->srcy, dst_h - rect->y});
}

// ---- One copy ----

bool vmsvga3d_present_rect_to_buffer_internal(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                              const VMSVGA3DSurfaceImage *image,
                                              const svga3d_surface_desc *desc,
                                              const SVGA3dCopyRect *rect, uint8_t *dst,
                                              size_t dst_size, uint32_t dst_w, uint32_t dst_h,
                                              uint32_t depth, uint32_t pitch, uint64_t dirty_base,
                                              bool mark_vram, bool damage, bool execute)
{
    // Depth 8 is treated as having no pixel size, so the next test refuses it: nothing here turns
    // a colour into a one-byte pixel.
    uint32_t d = depth == 8 ? 0 : vmsvga_bytes_per_pixel(depth);
    // The zero sizes are tested too. vmsvga3d_present_rect relies on this when it passes zeros for
    // a mode that is not valid.
    if (!d || !dst_w || !dst_h || !pitch || !dst || !dst_size || !surface || !image || !rect ||
        !desc || !image->data) {
        return false;
    }
    SVGA3dCopyRect c;
    vmsvga3d_clip_present_rect(rect, image->size, dst_w, dst_h, &c);
    // A rectangle that lies wholly outside is no error. It succeeds without drawing, so it does
    // not make the other rectangles of a present fail.
    if (!c.w || !c.h) {
        return true;
    }
    uint64_t b = desc->bytes_per_block;
    uint64_t src_off = (uint64_t)image->pitch * c.srcy + b * c.srcx;
    uint64_t dst_off = (uint64_t)pitch * c.y + (uint64_t)d * c.x;
    uint64_t src_row = c.w * b, dst_row = (uint64_t)c.w * d;
    // The last row needs only its used bytes, not a whole pitch. A 100x50 copy of 4-byte pixels
    // from the origin with a pitch of 512 needs 512 * 49 + 400 = 25488 bytes. The height is at
    // least 1 here, so h - 1 does not wrap.
    if (pitch < dst_row || image->pitch < src_row ||
        image->data_size < src_row + (uint64_t)image->pitch * (c.h - 1) + src_off ||
        dst_size < dst_row + (uint64_t)pitch * (c.h - 1) + dst_off) {
        return false;
    }
    // The checking pass ends here, before anything is written, recorded or marked. Callers run it
    // over a whole batch first and draw only if each rectangle passed.
    if (!execute) {
        return true;
    }
    uint32_t f = surface->format;
    // The surface's pixels already have the layout of the scan-out, so rows can be copied. Source
    // and destination pixels have the same size in these cases, which is why dst_row can serve as
    // the length for both. In the 15-bit case the top bit is carried along as it is.
    bool raw = (depth == 32 && bgr8_storage_compatible(f)) || (depth == 16 && f == SVGA3D_R5G6B5) ||
               (depth == 15 && (f == SVGA3D_X1R5G5B5 || f == SVGA3D_A1R5G5B5));
    zuvo_perf_stats_record_work(ZUVO_PERF_VMVGA_PRESENT_SOURCE_FORMAT, f);
    // Copied and converted pixels are counted apart, so the cost of conversion shows up on its
    // own.
    ZuvoPerfStat stat = raw ? ZUVO_PERF_VMVGA_PRESENT_COPY : ZUVO_PERF_VMVGA_PRESENT_CONVERT;
    uint64_t t0 = zuvo_perf_stats_begin(stat);
    const uint8_t *src = image->data + src_off;
    uint8_t *out = dst + dst_off;
    for (uint32_t y = 0; y < c.h; y++) {
        const uint8_t *sr = src + (size_t)y * image->pitch;
        uint8_t *dr = out + (size_t)y * pitch;
        if (raw) {
            copy_row(dr, sr, dst_row);
        } else if (depth == 32 && f == SVGA3D_R5G6B5) {
            expand16<true>(dr, sr, c.w);
        } else if (depth == 32 && (f == SVGA3D_X1R5G5B5 || f == SVGA3D_A1R5G5B5)) {
            expand16<false>(dr, sr, c.w);
        } else {
            // The slow general road: it takes any supported format to any accepted depth, one
            // pixel at a time, from the table's bit depths and offsets. The channels pass through
            // 8 bits, so a wider source channel loses precision.
            for (uint32_t x = 0; x < c.w; x++) {
                uint64_t v = vmsvga3d_present_load_pixel(sr + b * x, (uint32_t)b);
                uint32_t red = vmsvga3d_present_channel(v, desc->bitDepth.red, desc->bitOffset.red);
                uint32_t green =
                    vmsvga3d_present_channel(v, desc->bitDepth.green, desc->bitOffset.green);
                uint32_t blue =
                    vmsvga3d_present_channel(v, desc->bitDepth.blue, desc->bitOffset.blue);
                vmsvga_store_pixel(dr + (size_t)d * x, d,
                                   vmsvga3d_present_scanout_pixel(red, green, blue, depth));
            }
        }
    }
    zuvo_perf_stats_end(stat, t0);
    zuvo_perf_stats_record_work(stat, (uint64_t)c.w * c.h);
    // The dirty range is counted from dirty_base, the offset of the destination inside VRAM.
    // Callers that draw into a buffer outside VRAM pass false. The state is used only for this
    // step and the damage below.
    if (mark_vram) {
        vmsvga_mark_vram_dirty_rect(s, dirty_base, pitch, d, c.x, c.y, c.w, c.h);
    }
    if (damage) {
        vmsvga_damage_add_visible(s, c.x, c.y, c.w, c.h);
    }
    return true;
}

// The copy with damage always requested, for destinations whose coordinates are those of the
// visible picture.
bool vmsvga3d_present_rect_to_buffer(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                     const VMSVGA3DSurfaceImage *image,
                                     const svga3d_surface_desc *desc, const SVGA3dCopyRect *rect,
                                     uint8_t *dst, size_t dst_size, uint32_t dst_w, uint32_t dst_h,
                                     uint32_t depth, uint32_t pitch, uint64_t dirty_base,
                                     bool mark_vram, bool execute)
{
    return vmsvga3d_present_rect_to_buffer_internal(s, surface, image, desc, rect, dst, dst_size,
                                                    dst_w, dst_h, depth, pitch, dirty_base,
                                                    mark_vram, true, execute);
}

// Draws into the legacy framebuffer, which starts at offset 0 of VRAM, hence the dirty base of 0.
// Without a valid mode all sizes are passed as 0 and the copy refuses, so stale mode values are
// not used.
bool vmsvga3d_present_rect(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                           const VMSVGA3DSurfaceImage *image, const svga3d_surface_desc *desc,
                           const SVGA3dCopyRect *rect, bool execute)
{
    bool valid = s->active_valid;
    return vmsvga3d_present_rect_to_buffer(
        s, surface, image, desc, rect, s->vga.vram_ptr, s->vga.vram_size,
        valid ? s->active_width : 0, valid ? s->active_height : 0, valid ? s->active_depth : 0,
        valid ? s->active_stride : 0, 0, true, execute);
}

namespace
{
// True while screen object 0 is in a hand-off and its valid backing is the framebuffer. Drawn
// rectangles must then be mirrored to VRAM as well.
bool handoff_to_framebuffer(vmsvga_state_s *s)
{
    return s->screen_defined && s->screen_handoff_active && s->screen_backing_valid &&
           s->screen_backing_gmr_id == kGmrFramebuffer;
}

// Mirrors a drawn screen rectangle to the VRAM backing of a hand-off and
// completes the hand-off once a whole, not black screen was drawn.
void handoff_drawn(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                   const char *reason)
{
    vmsvga_screen_handoff_mirror_to_backing(s, x, y, w, h);
    vmsvga_damage_add_visible_mirror(s, x, y, w, h);
    // Only one rectangle covering the whole screen can end the hand-off; several partial ones that
    // add up to the screen do not. The scan for a blank picture is costly and comes last, so it
    // runs only for such a full rectangle.
    if (x == 0 && y == 0 && w == s->screen_width && h == s->screen_height &&
        !vmsvga_screen_mirror_rect_is_zero(s, w, h, 0, 0)) {
        vmsvga_screen_handoff_complete(s, reason);
    }
}
} // namespace

// Handles a present whose pixels are already in the screen's storage: nothing is copied, and only
// the dirty log and the damage are updated.
bool vmsvga3d_present_screen_rect_damage_only(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                              const VMSVGA3DSurfaceImage *image,
                                              const svga3d_surface_desc *desc,
                                              const SVGA3dCopyRect *rect)
{
    uint8_t *base = nullptr;
    uint32_t stride = 0;
    size_t size = 0;
    // The copy routine is called with execute false purely for its bounds checks, so a rectangle
    // is refused under the same rules as a real copy.
    if (!s || !surface || !image || !desc || !rect ||
        !vmsvga_screen_storage(s, &base, &stride, &size) ||
        !vmsvga3d_present_rect_to_buffer_internal(s, surface, image, desc, rect, base, size,
                                                  s->screen_width, s->screen_height, 32, stride, 0,
                                                  false, false, false)) {
        return false;
    }
    SVGA3dCopyRect c;
    vmsvga3d_clip_present_rect(rect, image->size, s->screen_width, s->screen_height, &c);
    if (!c.w || !c.h) {
        return true;
    }
    // With a valid backing, the VRAM range behind the rectangle is logged too, at 4 bytes per
    // pixel.
    if (s->screen_backing_valid && stride) {
        vmsvga_mark_vram_dirty_rect(s, s->screen_backing_offset, stride, 4, c.x, c.y, c.w, c.h);
    }
    vmsvga_damage_add_visible_mirror(s, c.x, c.y, c.w, c.h);
    return true;
}

// Draws one unscaled rectangle on screen object 0. It first settles whether the screen is showing
// a surface's image directly, then copies into the screen's storage, and last reports the damage
// or feeds the hand-off.
bool vmsvga3d_present_screen_rect(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                  const VMSVGA3DSurfaceImage *image,
                                  const svga3d_surface_desc *desc, const SVGA3dCopyRect *rect,
                                  bool execute)
{
    if (!s) {
        return false;
    }
    if (s->screen_direct_active) {
        // The image is the screen itself: same address, pitch and size. Copying would move each
        // row onto itself, so the change is only reported.
        if (!s->screen_backing_valid && image && image->data == s->screen_direct_base &&
            image->pitch == s->screen_direct_stride && image->size.width == s->screen_width &&
            image->size.height == s->screen_height) {
            return vmsvga3d_present_screen_rect_damage_only(s, surface, image, desc, rect);
        }
        // Any other image needs storage the present may draw into, so the direct link is given up
        // before the storage is looked up. The order matters, because the address may differ
        // afterwards.
        if (!vmsvga_screen_direct_detach(s, "3d-present")) {
            return false;
        }
    }
    uint8_t *base = nullptr;
    uint32_t stride = 0;
    size_t size = 0;
    if (!vmsvga_screen_storage(s, &base, &stride, &size)) {
        return false;
    }
    // During a hand-off to the framebuffer, handoff_drawn mirrors the pixels to VRAM after the
    // copy. Marking is therefore left off in the copy and used only for a valid backing outside
    // that case.
    bool handoff = handoff_to_framebuffer(s);
    bool mark = !handoff && s->screen_backing_valid;
    if (!vmsvga3d_present_rect_to_buffer_internal(
            s, surface, image, desc, rect, base, size, s->screen_width, s->screen_height, 32,
            stride, mark ? s->screen_backing_offset : 0, mark, false, execute)) {
        return false;
    }
    if (!execute) {
        return true;
    }
    // The copy does not return what it drew, so the same clipping is done again to find the
    // visible part. Damage was switched off in the copy because screens report it through the
    // mirror variant.
    SVGA3dCopyRect c;
    vmsvga3d_clip_present_rect(rect, image->size, s->screen_width, s->screen_height, &c);
    if (c.w && c.h) {
        if (handoff) {
            handoff_drawn(s, c.x, c.y, c.w, c.h, "screen-handoff-3d-present");
        } else {
            vmsvga_damage_add_visible_mirror(s, c.x, c.y, c.w, c.h);
        }
    }
    return true;
}

// Draws one blit whose source and destination sizes differ, taking the nearest source pixel
// without filtering. The destination and clip may reach past the screen, but the source must lie
// wholly inside the image.
bool vmsvga3d_present_scaled_screen_rect(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                         const VMSVGA3DSurfaceImage *image,
                                         const svga3d_surface_desc *desc, const SVGASignedRect *src,
                                         const SVGASignedRect *dst, const SVGASignedRect *clip,
                                         bool execute)
{
    if (!s || !surface || !image || !desc || !src || !dst || !image->data) {
        return false;
    }
    if (s->screen_direct_active && !vmsvga_screen_direct_detach(s, "3d-scaled-present")) {
        return false;
    }
    uint8_t *base = nullptr;
    uint32_t stride = 0;
    size_t size = 0;
    if (!vmsvga_screen_storage(s, &base, &stride, &size)) {
        return false;
    }
    // Widths are formed in 64 bits, since the difference of two signed 32-bit edges can exceed 32
    // bits.
    int64_t sw = (int64_t)src->right - src->left, sh = (int64_t)src->bottom - src->top;
    int64_t dw = (int64_t)dst->right - dst->left, dh = (int64_t)dst->bottom - dst->top;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || src->left < 0 || src->top < 0 ||
        src->right > (int64_t)image->size.width || src->bottom > (int64_t)image->size.height ||
        !desc->bytes_per_block || desc->block_size.width != 1 || desc->block_size.height != 1 ||
        desc->block_size.depth != 1) {
        return false;
    }
    // The ranges x0-x1 and y0-y1 are offsets inside the destination rectangle, not screen
    // positions. With left = -10, a width of 100 and a screen 1024 wide, x runs from 10 to 100,
    // which puts the first drawn pixel at screen column 0.
    int64_t x0 = std::max<int64_t>(0, -(int64_t)dst->left);
    int64_t x1 = std::min<int64_t>(dw, (int64_t)s->screen_width - dst->left);
    int64_t y0 = std::max<int64_t>(0, -(int64_t)dst->top);
    int64_t y1 = std::min<int64_t>(dh, (int64_t)s->screen_height - dst->top);
    // The clip is given relative to the destination rectangle's corner, so it can be intersected
    // with these offsets directly.
    if (clip) {
        x0 = std::max<int64_t>(x0, clip->left);
        x1 = std::min<int64_t>(x1, clip->right);
        y0 = std::max<int64_t>(y0, clip->top);
        y1 = std::min<int64_t>(y1, clip->bottom);
    }
    if (x0 >= x1 || y0 >= y1) {
        return true;
    }
    // The checking pass stops once the shapes are accepted. The byte ranges are tested pixel by
    // pixel in the loop below.
    if (!execute) {
        return true;
    }
    uint64_t b = desc->bytes_per_block;
    for (int64_t y = y0; y < y1; y++) {
        // Scales the offset down to the source: with 100 source rows and 50 destination rows, row
        // 10 reads row 20. As y stays below dh, the result stays below sh. Offsets count from the
        // unclipped corner, so clipping hides part of the picture without shifting the rest.
        uint64_t sy = (uint64_t)src->top + (uint64_t)(y * sh / dh);
        uint64_t row = (uint64_t)stride * (uint64_t)(dst->top + y);
        for (int64_t x = x0; x < x1; x++) {
            uint64_t sx = (uint64_t)src->left + (uint64_t)(x * sw / dw);
            uint64_t at = sy * image->pitch + sx * b;
            uint64_t out = row + 4 * (uint64_t)(dst->left + x);
            // The image's stated size was checked above, but the bytes it really holds are bounded
            // by data_size. Both the read and the write are therefore tested against their
            // buffers.
            if ((uint64_t)image->data_size < at + b || out + 4 > size) {
                return false;
            }
            uint64_t v = vmsvga3d_present_load_pixel(image->data + at, (uint32_t)b);
            uint32_t px = vmsvga3d_present_scanout_pixel(
                vmsvga3d_present_channel(v, desc->bitDepth.red, desc->bitOffset.red),
                vmsvga3d_present_channel(v, desc->bitDepth.green, desc->bitOffset.green),
                vmsvga3d_present_channel(v, desc->bitDepth.blue, desc->bitOffset.blue), 32);
            vmsvga_store_pixel(base + out, 4, px);
        }
    }
    // Back to screen coordinates. Neither sum is negative, because x0 and y0 were raised to at
    // least -left and -top.
    uint32_t left = (uint32_t)(dst->left + x0), top = (uint32_t)(dst->top + y0);
    uint32_t w = (uint32_t)(x1 - x0), h = (uint32_t)(y1 - y0);
    if (handoff_to_framebuffer(s)) {
        handoff_drawn(s, left, top, w, h, "screen-handoff-3d-blit");
        return true;
    }
    // Outside a hand-off, the VRAM log is updated only when the screen's valid backing is the
    // framebuffer, using the pitch of that backing.
    if (!s->screen_handoff_active && s->screen_backing_valid &&
        s->screen_backing_gmr_id == kGmrFramebuffer) {
        vmsvga_mark_vram_dirty_rect(s, s->screen_backing_offset, s->screen_backing_pitch, 4, left,
                                    top, w, h);
    }
    vmsvga_damage_add_visible_mirror(s, left, top, w, h);
    return true;
}

// ---- The swap-chain note ----

void vmsvga3d_note_swapchain_flip_alpha(vmsvga_state_s *s, uint32_t sid_a, uint32_t sid_b)
{
    // Two surfaces presented one after the other are taken for the buffers of one swap chain if
    // they match in all but the alpha channel. The one without alpha is then flagged as promoted
    // to the other's format. Ids that are equal or out of range, such as SVGA3D_INVALID_ID, end
    // the note here.
    if (sid_a >= SVGA3D_MAX_SURFACE_IDS || sid_b >= SVGA3D_MAX_SURFACE_IDS || sid_a == sid_b ||
        !s->svga3d) {
        return;
    }
    VMSVGA3DSurface *a = s->svga3d->surfaces[sid_a], *b = s->svga3d->surfaces[sid_b];
    // Accepts only an ordinary 2D surface: one level, one array element, no cube, volume or 1D
    // flag, and a size that is not empty.
    auto plain = [](const VMSVGA3DSurface *x) {
        return x && x->mips && x->mip_count == 1 && x->face[0].numMipLevels == 1 &&
               x->array_elements == 1 &&
               !(x->surface_flags &
                 (SVGA3D_SURFACE_CUBEMAP | SVGA3D_SURFACE_VOLUME | SVGA3D_SURFACE_1D)) &&
               x->mips[0].size.depth == 1 && x->mips[0].size.width && x->mips[0].size.height;
    };
    if (!plain(a) || !plain(b) || a->multisample_count != b->multisample_count ||
        a->mips[0].size.width != b->mips[0].size.width ||
        a->mips[0].size.height != b->mips[0].size.height) {
        return;
    }
    // The pair may come in either order, and x8 is the X8R8G8B8 one. Two surfaces of the same
    // format give null, as there is nothing to align.
    VMSVGA3DSurface *x8 = a->format == SVGA3D_X8R8G8B8 && b->format == SVGA3D_A8R8G8B8   ? a
                          : b->format == SVGA3D_X8R8G8B8 && a->format == SVGA3D_A8R8G8B8 ? b
                                                                                         : nullptr;
    // The flag makes this a one-time step. A swap chain alternates its buffers on each present,
    // and without the test the bindings would be marked dirty again each time.
    if (!x8 || x8->d3d9_swapchain_alpha_promoted) {
        return;
    }
    VMSVGA3DSurface *partner = x8 == a ? b : a;
    // The flag is set before the bindings are marked dirty, so whoever rebuilds them already sees
    // the promoted surface.
    x8->d3d9_swapchain_alpha_promoted = true;
    vmsvga3d_legacy_surface_bindings_dirty(s, x8->sid);
    vmsvga_trace_line("VMVGA-D3D9-SWAPCHAIN-ALPHA sid=%u partner=%u size=%ux%u "
                      "promote=X8R8G8B8->A8R8G8B8\n",
                      x8->sid, partner->sid, x8->mips[0].size.width, x8->mips[0].size.height);
}

namespace
{
void note_presented(vmsvga_state_s *s, uint32_t sid)
{
    // The previous id has to be compared before it is overwritten. Callers must have a non-null
    // svga3d, which finding the surface in its table already proves.
    vmsvga3d_note_swapchain_flip_alpha(s, s->svga3d->last_presented_sid, sid);
    s->svga3d->last_presented_sid = sid;
}
} // namespace

// ---- The legacy present queue ----

namespace
{
// Declares that the present surface no longer holds a known picture. Queued rectangles are left in
// place but can no longer be flushed, as flush_queue demands a valid snapshot. Anything pending
// must therefore be flushed first.
void snapshot_invalidate(vmsvga3d_state_s *state)
{
    if (state) {
        state->legacy_present_sid = SVGA3D_INVALID_ID;
        state->legacy_present_snapshot_valid = false;
    }
}

// Empties the queue and clears the pending mark but leaves the snapshot valid, so a later partial
// present can still build on the same picture.
void damage_reset(vmsvga3d_state_s *state)
{
    if (state) {
        state->legacy_present_rect_count = 0;
        std::fill(std::begin(state->legacy_present_rects), std::end(state->legacy_present_rects),
                  SVGA3dCopyRect{});
        state->legacy_present_pending = false;
    }
}
} // namespace

// Drops the queue, the snapshot and the recorded shape together. After this, only a present
// covering the whole mode can start the host road again.
void vmsvga3d_layer_legacy_present_reset_live(vmsvga_state_s *s)
{
    vmsvga3d_state_s *state = s->svga3d;
    if (!state) {
        return;
    }
    damage_reset(state);
    snapshot_invalidate(state);
    state->legacy_present_format = SVGA3D_FORMAT_INVALID;
    state->legacy_present_d3d9_format = 0;
    state->legacy_present_width = state->legacy_present_height = 0;
}

void vmsvga3d_layer_legacy_present_snapshot_invalidate_live(vmsvga_state_s *s)
{
    snapshot_invalidate(s->svga3d);
}

namespace
{
// Largest mode the host road takes. The queue and the scan-out share the limit, so a present is
// not queued for a mode the flush would then refuse for its size.
constexpr uint32_t kHostPresentMaxWidth = 2560, kHostPresentMaxHeight = 1600;

// The host screen buffer as the legacy mode's scan-out: kept when the
// legacy hand-off already holds one of the mode's shape, else seeded from
// the console's current picture.
bool host_scanout_ensure(vmsvga_state_s *s)
{
    uint32_t w = s->active_width, h = s->active_height;
    // A defined screen object has its own storage, so the legacy scan-out is only for a mode
    // without one, and only at 32 bits per pixel.
    if (s->screen_defined || !s->enable || !s->config || !s->active_valid ||
        s->active_depth != 32 || !w || w > kHostPresentMaxWidth || !h ||
        h > kHostPresentMaxHeight) {
        return false;
    }
    uint32_t stride = 4 * w;
    s->legacy_handoff_hold_frames = 0;
    // The buffer is kept only on an exact match of stride and size: a mode of 800x600 needs a
    // stride of 3200 and 1920000 bytes. Keeping it preserves what earlier flushes drew outside the
    // current rectangles.
    if (s->legacy_handoff_active && !s->legacy_handoff_rebind && s->screen_base &&
        s->screen_stride == stride && s->screen_base_size == (size_t)stride * h) {
        s->legacy_handoff_timeout_armed = false;
        return true;
    }
    DisplaySurface *console = s->vga.con ? zuvo_console_surface(s->vga.con) : nullptr;
    if (!console || !vmsvga_screen_handoff_seed(s, console, w, h, stride)) {
        return false;
    }
    // The hand-off flags change only after seeding has succeeded, so a failed attempt does not
    // claim a buffer that was never filled.
    s->screen_destroyed_reuse_valid = false;
    s->legacy_handoff_active = true;
    s->legacy_handoff_rebind = false;
    s->legacy_handoff_timeout_armed = false;
    s->svga_surface_bound = false;
    return true;
}

// Reads the present surface back once and copies every queued rectangle
// into the host screen buffer; false leaves the queue for the caller to
// drop.
bool flush_queue(vmsvga_state_s *s)
{
    vmsvga3d_state_s *state = s->svga3d;
    uint32_t w = state->legacy_present_width, h = state->legacy_present_height;
    uint32_t count = state->legacy_present_rect_count;
    // Without a valid snapshot the rectangles describe pixels the present surface may no longer
    // hold, so drawing them would show a wrong picture.
    if (!state->legacy_present_snapshot_valid ||
        state->legacy_present_format == SVGA3D_FORMAT_INVALID || !w || !h || !count ||
        count > VMSVGA3D_LEGACY_PRESENT_RECTS) {
        return false;
    }
    // The read-back present surface, wrapped as a one-image surface.
    VMSVGA3DSurfaceImage image = {};
    image.size = {w, h, 1};
    VMSVGA3DSurface wrap = {};
    wrap.sid = state->legacy_present_sid;
    wrap.format = state->legacy_present_format;
    wrap.mip_count = 1;
    wrap.array_elements = 1;
    wrap.face[0].numMipLevels = 1;
    wrap.mips = &image;
    const svga3d_surface_desc *desc = nullptr;
    // The format is tested first because host_scanout_ensure changes state. The snapshot must also
    // have the size of the active mode; after a mode change the queued coordinates would belong to
    // another picture.
    if (!vmsvga3d_present_surface_format_supported(&wrap, &desc) || !host_scanout_ensure(s) ||
        w != s->active_width || h != s->active_height) {
        return false;
    }
    // Pitch and byte count are computed in 64 bits but handed on as 32-bit values, so larger ones
    // are refused rather than cut off.
    uint64_t row = (uint64_t)desc->bytes_per_block * w, bytes = row * h;
    if (!row || row > UINT32_MAX || bytes > UINT32_MAX) {
        return false;
    }
    // The read-back buffer grows but never shrinks here, and it is reused by later flushes. If
    // growing fails, g_try_realloc leaves the old block alone, so pointer and size still belong
    // together.
    if (state->legacy_present_pixels_size < bytes) {
        auto *grown = static_cast<uint8_t *>(g_try_realloc(state->legacy_present_pixels, bytes));
        if (!grown) {
            return false;
        }
        state->legacy_present_pixels = grown;
        state->legacy_present_pixels_size = bytes;
    }
    if (!vmsvga3d_dxvk_d3d9_legacy_present_readback(s->dxvk, state->legacy_present_pixels,
                                                    (uint32_t)row, h)) {
        return false;
    }
    image.data = state->legacy_present_pixels;
    image.pitch = (uint32_t)row;
    image.data_size = (uint32_t)bytes;
    // The first pass only checks and the second draws, so one bad rectangle leaves the host buffer
    // untouched.
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < count; i++) {
            // The copy put the rectangle where it goes on the screen: the
            // present surface is read there, not at the guest surface's
            // source position.
            SVGA3dCopyRect at = state->legacy_present_rects[i];
            at.srcx = at.x;
            at.srcy = at.y;
            const SVGA3dCopyRect *r = &at;
            if (!vmsvga3d_present_rect_to_buffer_internal(
                    s, &wrap, &image, desc, r, s->screen_base, s->screen_base_size, w, h, 32,
                    s->screen_stride, 0, false, false, pass)) {
                if (!pass) {
                    reject_line("a queued host present rectangle does not fit");
                }
                return false;
            }
            SVGA3dCopyRect c;
            vmsvga3d_clip_present_rect(r, image.size, w, h, &c);
            // Damage is queued only for pixels really drawn, and not while the display is already
            // flagged as invalidated.
            if (pass && c.w && c.h && !s->invalidated) {
                vmsvga_damage_queue(s, c.x, c.y, c.w, c.h);
            }
        }
    }
    return true;
}
} // namespace

// Returns true only if queued rectangles reached the host buffer. A failed flush drops the queue
// and the snapshot, so a caller that wants to go on using the snapshot has to test it again.
bool vmsvga3d_layer_legacy_present_flush_live(vmsvga_state_s *s)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state || !state->legacy_present_pending) {
        return false;
    }
    if (!flush_queue(s)) {
        vmsvga3d_layer_legacy_present_reset_live(s);
        return false;
    }
    // Traced before the reset below, which would set the rectangle count to 0.
    vmsvga_trace_line("VMVGA-LEGACY-PRESENT phase=host-mirror-flush sid=%u rects=%u\n",
                      state->legacy_present_sid, state->legacy_present_rect_count);
    // The snapshot stays: later single-rectangle presents extend it.
    damage_reset(state);
    return true;
}

namespace
{
// Copies a present's rectangles into the renderer's present surface and
// queues them for the next flush; true when the present is done (queued,
// or nothing of it is visible), false for the CPU road.
bool vmsvga3d_legacy_present_queue_live(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                        uint32_t sid, const VMSVGA3DD3D9PresentPlan *plan,
                                        const SVGA3dCopyRect *rects, uint32_t count)
{
    vmsvga3d_state_s *state = s->svga3d;
    uint32_t w = s->active_width, h = s->active_height;
    const svga3d_surface_desc *desc = nullptr;
    VMSVGA3DD3D9TransferSurface info;
    // Any condition not met sends the present to the CPU road before state is touched. The host
    // copy works on the first image of a resident, single-sampled surface and a 32-bit mode with
    // no screen as destination.
    if (!state || !plan || plan->destination_screen || plan->source_face ||
        plan->source_mipmap || !plan->use_surface_dma_readback ||
        !plan->update_screen_after_each_rect || s->active_depth != 32 || !surface->mips ||
        !surface->mip_count || w > kHostPresentMaxWidth || h > kHostPresentMaxHeight ||
        surface->multisample_count > 1 ||
        !vmsvga3d_present_surface_format_supported(surface, &desc) ||
        !vmsvga3d_d3d9_transfer_surface(s, surface, &info) || !info.resident) {
        return false;
    }
    // The present's rectangles, clipped against the image and the mode.
    const SVGA3dCopyRect *in = rects;
    uint32_t n = count;
    // A command without rectangles means the whole screen, and the plan then supplies that one
    // rectangle. A given count must agree with the plan.
    if (count) {
        if (count != plan->effective_rect_count) {
            return false;
        }
    } else if (plan->synthesize_full_screen_rect && plan->effective_rect_count == 1) {
        in = &plan->full_screen_rect;
        n = 1;
    } else {
        return false;
    }
    if (n > VMSVGA3D_LEGACY_PRESENT_RECTS) {
        return false;
    }
    SVGA3dCopyRect clipped[VMSVGA3D_LEGACY_PRESENT_RECTS];
    uint32_t visible = 0;
    bool full = false;
    // The clipped array keeps the order and the length of the input. Invisible entries stay in it
    // with a size of 0 and are skipped below. One rectangle that copies the whole mode from the
    // source's origin makes the present full.
    for (uint32_t i = 0; i < n; i++) {
        SVGA3dCopyRect &c = clipped[i];
        vmsvga3d_clip_present_rect(&in[i], surface->mips[0].size, w, h, &c);
        if (c.w && c.h) {
            visible++;
            full |= !c.x && !c.y && !c.srcx && !c.srcy && c.w == w && c.h == h;
        }
    }
    // Nothing visible counts as done. The CPU road would have nothing to draw either.
    if (!visible) {
        return true;
    }
    // The surface id is not part of the test. Buffers of a swap chain that share format and size
    // can therefore extend one snapshot in turn.
    bool compatible = state->legacy_present_snapshot_valid &&
                      state->legacy_present_format == surface->format &&
                      state->legacy_present_d3d9_format == info.format &&
                      state->legacy_present_width == w && state->legacy_present_height == h;
    if (!compatible) {
        // Only a whole new picture can start a snapshot.
        if (!full) {
            return false;
        }
        // Rectangles queued from the old snapshot are flushed while it is still valid. The copies
        // below would overwrite their pixels in the present surface.
        if (state->legacy_present_pending) {
            vmsvga3d_layer_legacy_present_flush_live(s);
        }
        snapshot_invalidate(state);
    } else {
        // Pending rectangles go out first if this present brings several, or if they would not
        // fit. With 256 queued the room is 0, less than the one needed, and a flush makes space. A
        // single full rectangle does not flush, because it replaces the queue.
        if (state->legacy_present_pending &&
            (visible > 1 ||
             (!full && VMSVGA3D_LEGACY_PRESENT_RECTS - state->legacy_present_rect_count < visible))) {
            vmsvga3d_layer_legacy_present_flush_live(s);
        }
        // A flush that failed dropped the snapshot: what the present surface
        // holds outside these rectangles is no longer known.
        if (!state->legacy_present_snapshot_valid && !full) {
            return false;
        }
    }
    // The last test of the room left, after any flush. The unguarded append at the end of this
    // function depends on it.
    if (!full && VMSVGA3D_LEGACY_PRESENT_RECTS - state->legacy_present_rect_count < visible) {
        return false;
    }
    for (uint32_t i = 0; i < n; i++) {
        const SVGA3dCopyRect &c = clipped[i];
        VMSVGA3DD3D9Rect src, dst;
        if (c.w && c.h &&
            (!vmsvga3d_d3d9_screen_blit_copy_rect(&c, &src, &dst) ||
             !vmsvga3d_dxvk_d3d9_legacy_present_copy(s->dxvk, surface->dxvk_surface, 0, w, h,
                                                     info.format, &src, &dst))) {
            // Some of this present's rectangles may already be in the present surface. What
            // earlier presents queued is flushed while the snapshot is still valid, then the
            // snapshot is given up and the CPU road draws the whole present again.
            if (state->legacy_present_pending) {
                vmsvga3d_layer_legacy_present_flush_live(s);
            }
            snapshot_invalidate(state);
            return false;
        }
    }
    // The state is updated only after all copies have succeeded, so a failure above never leaves a
    // rectangle queued without its pixels.
    state->legacy_present_sid = sid;
    state->legacy_present_format = surface->format;
    state->legacy_present_d3d9_format = info.format;
    state->legacy_present_width = w;
    state->legacy_present_height = h;
    state->legacy_present_pending = true;
    state->legacy_present_snapshot_valid = true;
    // A full picture covers whatever was queued before, so the queue shrinks to one rectangle. The
    // reset also clears the pending mark, which is why it is set again here.
    if (full) {
        damage_reset(state);
        state->legacy_present_rects[0] = {0, 0, w, h, 0, 0};
        state->legacy_present_rect_count = 1;
        state->legacy_present_pending = true;
        return true;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (clipped[i].w && clipped[i].h) {
            state->legacy_present_rects[state->legacy_present_rect_count++] = clipped[i];
        }
    }
    return true;
}

// The host road of a present: taken without a screen object for a surface
// the Direct3D 9 device holds, when its plan prefers the host.
bool d3d9_try_present(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t sid,
                      const uint8_t *payload, uint32_t count)
{
    uint32_t w = s->active_width, h = s->active_height;
    VMSVGA3DD3D9TransferSurface info;
    VMSVGA3DD3D9PresentPlan plan;
    // A refusal leaves the queue and the snapshot as they were; the caller flushes and invalidates
    // them before it draws on the CPU.
    if (s->screen_defined || !w || !h || !vmsvga3d_d3d9_transfer_surface(s, surface, &info) ||
        !vmsvga3d_d3d9_present_plan(&info, count, w, h, &plan) ||
        plan.execution != VMSVGA3D_D3D9_EXECUTION_PREFER_HOST || !info.resident ||
        plan.effective_rect_count > VMSVGA3D_LEGACY_PRESENT_RECTS) {
        return false;
    }
    SVGA3dCopyRect rects[VMSVGA3D_LEGACY_PRESENT_RECTS];
    memcpy(rects, payload, (size_t)count * sizeof(SVGA3dCopyRect));
    return vmsvga3d_legacy_present_queue_live(s, surface, sid, &plan, rects, count);
}
} // namespace

// Meant to run before the active mode changes. flush_queue draws only when the snapshot's size
// equals the active mode, so after a change the queued rectangles would be dropped.
void vmsvga3d_layer_legacy_present_mode_quiesce_live(vmsvga_state_s *s)
{
    // Sampled before the flush, which can itself start a hand-off or reset the queue. The decision
    // to check the size follows the state found on entry.
    bool host_screen = s->legacy_handoff_active && !s->legacy_handoff_rebind && s->screen_base;
    if (!s->svga3d) {
        if (host_screen) {
            vmsvga_check_size(s);
        }
        return;
    }
    if (s->svga3d->legacy_present_pending) {
        vmsvga3d_layer_legacy_present_flush_live(s);
    }
    if (host_screen) {
        vmsvga_check_size(s);
    }
    // The reset comes last because it erases the snapshot and shape that the flush needed.
    vmsvga3d_layer_legacy_present_reset_live(s);
}

// ---- The commands ----

namespace
{
// PRESENT_READBACK: the host screen buffer back into guest VRAM.
void present_readback(vmsvga_state_s *s)
{
    vmsvga3d_state_s *state = s->svga3d;
    // Queued presents must be in the host buffer first, or the guest would read back an older
    // picture.
    if (state->legacy_present_pending) {
        vmsvga3d_layer_legacy_present_flush_live(s);
    }
    uint64_t w = s->active_width, h = s->active_height;
    uint64_t row = 4 * w;
    // A snapshot of another size means the host buffer may belong to a different mode. Having no
    // snapshot is fine.
    bool snapshot_fits = !state->legacy_present_snapshot_valid ||
                         (state->legacy_present_width == w && state->legacy_present_height == h);
    uint64_t span = (uint64_t)s->active_stride * h;
    // Copies only if the legacy hand-off owns a host buffer that holds the whole 32-bit mode, and
    // if the mode fits both strides and VRAM. The span is computed in 64 bits, so a large stride
    // cannot wrap past the size test.
    if (s->legacy_handoff_active && !s->legacy_handoff_rebind && !s->screen_defined &&
        s->screen_base && s->active_valid && s->active_depth == 32 && snapshot_fits && row >= 1 &&
        row <= s->active_stride && row <= s->screen_stride && h &&
        s->screen_base_size >= (uint64_t)s->screen_stride * h && span && span <= s->vga.vram_size &&
        s->vga.vram_ptr) {
        // Rows are copied one by one since the two strides may differ. Bytes between the end of a
        // row and the guest's stride are left alone.
        for (uint64_t y = 0; y < h; y++) {
            memcpy(s->vga.vram_ptr + y * s->active_stride, s->screen_base + y * s->screen_stride,
                   row);
        }
        vmsvga_mark_vram_dirty_rect(s, 0, s->active_stride, 4, 0, 0, (uint32_t)w, (uint32_t)h);
        return;
    }
    // Nothing was copied, so the snapshot is dropped and the next host present has to begin with a
    // whole picture.
    snapshot_invalidate(state);
}

void present(vmsvga_state_s *s, const uint8_t *payload, uint32_t size)
{
    uint32_t sid;
    memcpy(&sid, payload, 4);
    // Bytes after the id divided by the 24 of one rectangle. The caller has checked that they
    // divide evenly; 0 stands for the whole screen.
    uint32_t count = (size - 4) / sizeof(SVGA3dCopyRect);
    vmsvga3d_state_s *state = s->svga3d;
    VMSVGA3DSurface *surface =
        state && sid < SVGA3D_MAX_SURFACE_IDS && s->active_valid ? state->surfaces[sid] : nullptr;
    if (!surface) {
        return;
    }
    // The host road is tried first. On false none of this present is queued, and the code below
    // draws all of it.
    if (d3d9_try_present(s, surface, sid, payload + 4, count)) {
        note_presented(s, sid);
        if (vmsvga_trace_enabled()) {
            vmsvga3d_trace_vgpu9_present(s, sid, "present");
        }
        return;
    }
    // Older rectangles must reach the screen before this present, or a later flush would paint old
    // pixels over new ones. The flush has to come before the invalidation, since it needs the
    // snapshot.
    if (state->legacy_present_pending) {
        vmsvga3d_layer_legacy_present_flush_live(s);
    }
    snapshot_invalidate(state);
    const svga3d_surface_desc *desc = nullptr;
    // The CPU image may be older than the host copy, so it is refreshed before any pixel is read.
    // If that fails, nothing is drawn.
    if (!vmsvga3d_present_format(surface, &desc) ||
        !vmsvga3d_surface_readback_to_shadow(s, surface, &surface->mips[0], 0)) {
        return;
    }
    SVGA3dCopyRect whole = {};
    if (s->screen_defined) {
        whole.w = s->screen_width;
        whole.h = s->screen_height;
    } else {
        whole.w = s->active_width;
        whole.h = s->active_height;
    }
    // The rectangles follow a 4-byte id in a raw payload, so each is copied out rather than read
    // through a cast pointer. Without rectangles it yields the whole screen, read from the
    // source's origin.
    auto rect = [&](uint32_t i) {
        SVGA3dCopyRect r = whole;
        if (count) {
            memcpy(&r, payload + 4 + (size_t)i * sizeof(r), sizeof(r));
        }
        return r;
    };
    uint32_t n = count ? count : 1;
    bool screen = s->screen_defined;
    const VMSVGA3DSurfaceImage *image = &surface->mips[0];
    // Pass 0 runs with execute false and checks the rectangles, and pass 1 draws them. Only pass 0
    // logs, so a refused command gives one line.
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < n; i++) {
            SVGA3dCopyRect r = rect(i);
            bool ok = screen ? vmsvga3d_present_screen_rect(s, surface, image, desc, &r, pass)
                             : vmsvga3d_present_rect(s, surface, image, desc, &r, pass);
            if (!ok) {
                if (!pass) {
                    reject_line("a rectangle does not fit");
                }
                return;
            }
        }
    }
    note_presented(s, sid);
    if (vmsvga_trace_enabled()) {
        vmsvga3d_trace_vgpu9_present(s, sid, "present");
    }
}
} // namespace

// Returns true on every path, so a malformed command is consumed without drawing. A payload that
// was read is released on each way out.
bool vmsvga3d_handle_present(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start)
{
    void *payload = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &payload, &size)) {
        return true;
    }
    // This command carries no data. One that does is skipped.
    if (cmd == SVGA_3D_CMD_PRESENT_READBACK) {
        if (size == 0 && s->svga3d) {
            present_readback(s);
        }
        vmsvga3d_fifo_release_payload(s, payload);
        return true;
    }
    uint32_t sid = SVGA3D_INVALID_ID;
    // A valid size is 4 + 24 * n: 52 bytes hold an id and two rectangles, and 4 bytes ask for the
    // whole screen. With any other size the id stays invalid, and only the frame boundary below is
    // traced.
    if (size >= 4 && (size - 4) % sizeof(SVGA3dCopyRect) == 0) {
        memcpy(&sid, payload, 4);
        present(s, static_cast<const uint8_t *>(payload), size);
    }
    vmsvga_trace_frame_boundary(s, "guest-present-command", sid);
    vmsvga3d_fifo_release_payload(s, payload);
    return true;
}

// Turns an unscaled blit with signed edges into the unsigned copy rectangle the present code
// takes. False means the sizes are empty or differ, or a value does not fit 32 bits. True with
// *empty set means nothing is left to draw. Only negative positions are cut here; the far edges
// are left to vmsvga3d_clip_present_rect.
bool vmsvga3d_screen_blit_copy_rect(const SVGASignedRect *src, const SVGASignedRect *dst,
                                    const SVGASignedRect *clip, SVGA3dCopyRect *copy, bool *empty)
{
    int64_t width = (int64_t)src->right - src->left, height = (int64_t)src->bottom - src->top;
    if (width <= 0 || height <= 0 || width != (int64_t)dst->right - dst->left ||
        height != (int64_t)dst->bottom - dst->top) {
        return false;
    }
    int64_t sx = src->left, sy = src->top, dx = dst->left, dy = dst->top, w = width, h = height;
    *empty = false;
    // The clip is relative to the destination corner and moves source and destination alike. For a
    // blit 100 wide, a clip from 20 to 60 adds 20 to both x positions and leaves a width of 40.
    if (clip) {
        int64_t l = std::max<int64_t>(clip->left, 0), t = std::max<int64_t>(clip->top, 0);
        int64_t r = std::min<int64_t>(clip->right, width),
                b = std::min<int64_t>(clip->bottom, height);
        if (l >= r || t >= b) {
            *empty = true;
            *copy = {};
            return true;
        }
        sx += l;
        sy += t;
        dx += l;
        dy += t;
        w = r - l;
        h = b - t;
    }
    // Cuts off the part before 0 on one side and moves the other side by the same amount. With dx
    // = -10, sx = 5 and w = 100 the result is dx = 0, sx = 15 and w = 90.
    auto drop = [](int64_t &a, int64_t &other, int64_t &extent) {
        if (a < 0) {
            other -= a;
            extent += a;
            a = 0;
        }
    };
    // Each call only raises the other position, so the second one cannot make the first negative
    // again. After both pairs all four positions are at least 0, and the range test below needs no
    // lower bound.
    drop(sx, dx, w);
    drop(dx, sx, w);
    drop(sy, dy, h);
    drop(dy, sy, h);
    if (w <= 0 || h <= 0) {
        *empty = true;
        *copy = {};
        return true;
    }
    if (sx > UINT32_MAX || sy > UINT32_MAX || dx > UINT32_MAX || dy > UINT32_MAX ||
        w > UINT32_MAX || h > UINT32_MAX) {
        return false;
    }
    *copy = {(uint32_t)dx, (uint32_t)dy, (uint32_t)w, (uint32_t)h, (uint32_t)sx, (uint32_t)sy};
    return true;
}

namespace
{
// The lines of a blit whose surface was found: the command, its clips and
// the acceleration (none: every blit is a CPU copy).
void blit_lookup_lines(vmsvga_state_s *s, const SVGA3dSurfaceImageId *src,
                       const SVGASignedRect *src_rect, uint32_t screen,
                       const SVGASignedRect *dst_rect, const VMSVGA3DSurface *surface,
                       uint32_t clips, const uint8_t *clip_at)
{
    // Gathers values only for the log; nothing here affects the blit. The caller skips it when
    // tracing is off or no surface was found.
    VMSVGA3DD3D9RuntimeSurfaceInfo info = {};
    bool described = vmsvga3d_d3d9_runtime_surface_info(s, surface, &info);
    bool d3d11 = surface->dxvk_surface && surface->dxvk_surface->d3d11_resident;
    vmsvga_trace_line("VMVGA-SCREEN-BLIT3D sid=%u face=%u mip=%u src=%d,%d-%d,%d dst-screen=%u "
                      "dst=%d,%d-%d,%d clips=%u screen-defined=%u surface-active=%u "
                      "d3d9-info=%u d3d9-resident=%u d3d9-bounce=%u d3d11-resident=%u\n",
                      src->sid, src->face, src->mipmap, src_rect->left, src_rect->top,
                      src_rect->right, src_rect->bottom, screen, dst_rect->left, dst_rect->top,
                      dst_rect->right, dst_rect->bottom, clips, s->screen_defined,
                      surface->legacy_active, described, info.resident, info.bounce, d3d11);
    for (uint32_t i = 0; i < clips; i++) {
        SVGASignedRect r;
        memcpy(&r, clip_at + 16 * (size_t)i, sizeof(r));
        vmsvga_trace_line("VMVGA-SCREEN-BLIT3D clip[%u]=%d,%d-%d,%d\n", i, r.left, r.top,
                          r.right, r.bottom);
    }
    vmsvga_trace_line("VMVGA-SCREEN-BLIT3D accel=%s\n", "unavailable");
}
} // namespace

bool vmsvga3d_handle_blit_surface_to_screen(vmsvga_state_s *s, uint32_t, int32_t *len,
                                            uint32_t fifo_start)
{
    void *payload = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &payload, &size)) {
        return true;
    }
    struct Blit {
        SVGA3dSurfaceImageId src;
        SVGASignedRect src_rect;
        uint32_t screen;
        SVGASignedRect dst_rect;
    } c;
    // The struct is filled straight from the command's bytes, so it must contain no padding.
    static_assert(sizeof(Blit) == 48);
    // The header takes 48 bytes and each clip 16, so the size is always a multiple of 16. An
    // 80-byte command gives 80 / 16 - 3 = 2 clips.
    if (size < sizeof(c) || size % 16) {
        vmsvga3d_fifo_release_payload(s, payload);
        return true;
    }
    memcpy(&c, payload, sizeof(c));
    bool traced = vmsvga_trace_enabled();
    VMSVGA3DScreenBlitTrace trace = {};
    // Earlier presents go to the screen before this blit, and the snapshot is dropped because the
    // blit changes the picture behind its back. The state may still be null here, which
    // snapshot_invalidate accepts.
    vmsvga3d_legacy_present_flush_live(s);
    snapshot_invalidate(s->svga3d);
    if (traced) {
        s->trace_now.surface_to_screen++;
        s->trace_activity_seq++;
    }
    vmsvga3d_state_s *state = s->svga3d;
    VMSVGA3DSurface *surface = state && c.src.sid < SVGA3D_MAX_SURFACE_IDS && s->active_valid
                                   ? state->surfaces[c.src.sid]
                                   : nullptr;
    uint32_t clips = size / 16 - 3;
    // A blit without clips is one unclipped copy, so the loops below run at least once.
    uint32_t copies = clips ? clips : 1;
    const auto *clip_at = static_cast<const uint8_t *>(payload) + sizeof(c);
    // The returned pointer refers to the caller's r, so r has to stay in scope while the clip is
    // used. Null means unclipped to both drawing routines.
    auto clip = [&](uint32_t i, SVGASignedRect *r) {
        if (!clips) {
            return (const SVGASignedRect *)nullptr;
        }
        memcpy(r, clip_at + 16 * (size_t)i, sizeof(*r));
        return (const SVGASignedRect *)r;
    };
    if (surface && traced) {
        blit_lookup_lines(s, &c.src, &c.src_rect, c.screen, &c.dst_rect, surface, clips, clip_at);
    }
    const svga3d_surface_desc *desc = nullptr;
    // Only screen 0 exists for this code. The edges are subtracted in 64 bits, and reversed or
    // empty rectangles are refused before the surface is read back.
    bool drawable = surface && s->screen_defined && c.screen == 0 &&
                    (int64_t)c.src_rect.right - c.src_rect.left > 0 &&
                    (int64_t)c.src_rect.bottom - c.src_rect.top > 0 &&
                    (int64_t)c.dst_rect.right - c.dst_rect.left > 0 &&
                    (int64_t)c.dst_rect.bottom - c.dst_rect.top > 0 &&
                    vmsvga3d_present_format(surface, &desc);
    bool ok = drawable && vmsvga3d_surface_readback_to_shadow(s, surface, &surface->mips[0], 0);
    if (drawable) {
        vmsvga_trace_line("VMVGA-SCREEN-BLIT3D readback sid=%u result=%s\n", c.src.sid,
                          ok ? "complete" : "failed");
    }
    if (ok && traced) {
        vmsvga3d_screen_blit_trace_capture(s, &surface->mips[0], &trace);
    }
    // One differing side is enough to need the scaling road, because the plain copy demands equal
    // width and height.
    bool scaled =
        (int64_t)c.src_rect.right - c.src_rect.left !=
            (int64_t)c.dst_rect.right - c.dst_rect.left ||
        (int64_t)c.src_rect.bottom - c.src_rect.top != (int64_t)c.dst_rect.bottom - c.dst_rect.top;
    VMSVGA3DSurfaceImage *image = ok ? &surface->mips[0] : nullptr;
    SVGA3dCopyRect *plan = nullptr;
    bool *empty = nullptr;
    // The clips of an unscaled blit are all turned into copy rectangles before the first is drawn,
    // so a bad one stops the blit while the screen is still untouched. A failed allocation counts
    // as a failure too.
    if (ok && !scaled) {
        plan = g_try_new0(SVGA3dCopyRect, copies);
        empty = g_try_new0(bool, copies);
        ok = plan && empty;
        for (uint32_t i = 0; ok && i < copies; i++) {
            SVGASignedRect r;
            ok = vmsvga3d_screen_blit_copy_rect(&c.src_rect, &c.dst_rect, clip(i, &r), &plan[i],
                                                &empty[i]);
            if (ok) {
                vmsvga_trace_line("VMVGA-SCREEN-BLIT3D copy[%u] src=%u,%u dst=%u,%u size=%ux%u "
                                  "empty=%u\n",
                                  i, plan[i].srcx, plan[i].srcy, plan[i].x, plan[i].y, plan[i].w,
                                  plan[i].h, empty[i]);
            }
        }
    }
    // Checks all copies and then draws them, as present does. The plan and empty arrays exist only
    // for an unscaled blit, so scaled must be tested before empty[i] is read.
    for (int pass = 0; ok && pass < 2; pass++) {
        for (uint32_t i = 0; ok && i < copies; i++) {
            SVGASignedRect r;
            if (scaled) {
                ok = vmsvga3d_present_scaled_screen_rect(s, surface, image, desc, &c.src_rect,
                                                         &c.dst_rect, clip(i, &r), pass);
            } else if (!empty[i]) {
                ok = vmsvga3d_present_screen_rect(s, surface, image, desc, &plan[i], pass);
            }
        }
    }
    // Both are null for a scaled or refused blit, which g_free allows.
    g_free(plan);
    g_free(empty);
    if (surface && !ok && drawable) {
        reject_line("a blit does not fit the screen or the surface");
    }
    if (traced) {
        vmsvga3d_screen_blit_trace_report(s, c.src.sid, &trace);
    }
    // Runs whether or not anything was captured; the trace was zeroed at its declaration for that
    // reason.
    vmsvga3d_screen_blit_trace_cleanup(&trace);
    vmsvga_trace_line("VMVGA-SCREEN-BLIT3D result sid=%u valid=%u accel=%s copies=%u\n", c.src.sid,
                      ok, "unavailable", copies);
    // Only a completed blit counts as the last presented surface, so a refused one cannot form a
    // swap-chain pair.
    if (ok) {
        note_presented(s, c.src.sid);
        if (vmsvga_trace_enabled()) {
            vmsvga3d_trace_vgpu9_present(s, c.src.sid, "screen-blit");
        }
    }
    vmsvga3d_fifo_release_payload(s, payload);
    return true;
}
