// The sixteen raster operations of the 2D commands, their byte-buffer
// primitives, and the solid and screen-to-screen rectangle fills and copies
// drawn straight into VRAM in the active mode's layout. Every rectangle is
// checked against the mode and VRAM in 64 bits before a byte is touched;
// each drawing marks what it wrote and reports it as damage.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"

#include <algorithm>
#include <array>
#include <utility>

namespace
{
// One raster operation on 64 bits at a time (bytewise by nature).
inline uint64_t rop64(uint32_t rop, uint64_t s, uint64_t d)
{
    // Zero-extended bytes work here as well as full words, because the byte loops cut the result
    // back to 8 bits. With s = 0xF0 and d = 0xCC, operation 6 gives 0x3C. The default arm yields
    // all ones, which is operation 15.
    switch (rop) {
    case 0:
        return 0;
    case 1:
        return s & d;
    case 2:
        return s & ~d;
    case 3:
        return s;
    case 4:
        return ~s & d;
    case 5:
        return d;
    case 6:
        return s ^ d;
    case 7:
        return s | d;
    case 8:
        return ~(s | d);
    case 9:
        return ~(s ^ d);
    case 10:
        return ~d;
    case 11:
        return s | ~d;
    case 12:
        return ~s;
    case 13:
        return ~s | d;
    case 14:
        return ~(s & d);
    default:
        return ~0ull;
    }
}

// Going through memcpy lets P have any alignment, which pixel rows need at 1, 2 or 3 bytes a
// pixel.
inline uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline void store64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

// Rop is a template argument, so the switch in rop64 is settled once per instantiation instead of
// per word. When the buffers overlap, the direction matters: forward suits DST below SRC, reverse
// suits DST above it, so source bytes are read before they are overwritten.
template <uint32_t Rop> void rop_run(uint8_t *dst, const uint8_t *src, size_t length, bool reverse)
{
    if (!reverse) {
        size_t i = 0;
        for (; i + 8 <= length; i += 8) {
            store64(dst + i, rop64(Rop, load64(src + i), load64(dst + i)));
        }
        for (; i < length; i++) {
            dst[i] = (uint8_t)rop64(Rop, src[i], dst[i]);
        }
        return;
    }
    // Words are taken from the top down and the leftover bytes sit at the start: a length of 11
    // handles bytes 3 to 10 as one word, then 2, 1 and 0.
    size_t i = length;
    for (; i >= 8; i -= 8) {
        store64(dst + i - 8, rop64(Rop, load64(src + i - 8), load64(dst + i - 8)));
    }
    while (i > 0) {
        i--;
        dst[i] = (uint8_t)rop64(Rop, src[i], dst[i]);
    }
}

// The 24-byte pattern combined into DST: three words a period, then bytes.
template <uint32_t Rop> void rop_fill_run(uint8_t *dst, const uint8_t *pattern, size_t length)
{
    // 24 bytes is a whole number of pixels at 1, 2, 3 or 4 bytes each and also three whole words,
    // so the colour stays in phase from period to period.
    const uint64_t p0 = load64(pattern), p1 = load64(pattern + 8), p2 = load64(pattern + 16);
    size_t i = 0;
    for (; i + 24 <= length; i += 24) {
        store64(dst + i, rop64(Rop, p0, load64(dst + i)));
        store64(dst + i + 8, rop64(Rop, p1, load64(dst + i + 8)));
        store64(dst + i + 16, rop64(Rop, p2, load64(dst + i + 16)));
    }
    // Here i % 24 can only be 0 or 8, so the load stays inside the pattern. For a length of 45,
    // words go at 24 and 32, then bytes 40 to 44 take pattern bytes 16 to 20.
    for (; i + 8 <= length; i += 8) {
        store64(dst + i, rop64(Rop, load64(pattern + i % 24), load64(dst + i)));
    }
    for (; i < length; i++) {
        dst[i] = (uint8_t)rop64(Rop, pattern[i % 24], dst[i]);
    }
}

using RopRun = void (*)(uint8_t *, const uint8_t *, size_t, bool);
using RopFillRun = void (*)(uint8_t *, const uint8_t *, size_t);
// The pack expands in order, so entry N holds the instantiation for operation N. An index must be
// checked against 15 before the table is used.
template <size_t... I> constexpr std::array<RopRun, 16> make_rop_runs(std::index_sequence<I...>)
{
    return {rop_run<I>...};
}
template <size_t... I>
constexpr std::array<RopFillRun, 16> make_rop_fill_runs(std::index_sequence<I...>)
{
    return {rop_fill_run<I>...};
}
constexpr std::array<RopRun, 16> rop_runs = make_rop_runs(std::make_index_sequence<16>{});
constexpr std::array<RopFillRun, 16> rop_fill_runs =
    make_rop_fill_runs(std::make_index_sequence<16>{});

// Zero means there is no active mode; the drawing functions take it as a refusal.
uint32_t bypp_of(vmsvga_state_s *s)
{
    return s->active_valid ? vmsvga_bytes_per_pixel(s->active_depth) : 0;
}

uint8_t *vram(vmsvga_state_s *s)
{
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vga.vram));
}

uint64_t depth_mask(uint32_t bypp)
{
    // Four bytes are handled apart because shifting a 32-bit one by 32 is undefined. Two bytes
    // give 0xFFFF.
    return bypp >= 4 ? 0xFFFFFFFFu : (1u << (8 * bypp)) - 1;
}

// True when the rows fill the stride exactly, as with 1024 pixels of 4 bytes on a stride of 4096.
// The rectangle is then one unbroken run of h * stride bytes; otherwise rows are drawn singly to
// spare what lies between them.
bool contiguous(vmsvga_state_s *s, uint32_t x, uint32_t w, uint32_t bypp)
{
    return x == 0 && (uint64_t)w * bypp == s->active_stride;
}

// Does no bounds check, so the rectangle must have passed vmsvga_verify_vram_rect first.
uint8_t *pixel(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t bypp)
{
    return vram(s) + (uint64_t)y * s->active_stride + (uint64_t)x * bypp;
}


// Byte fill (0x00 or 0xFF) of the destination rows.
void byte_fill(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bypp,
               uint8_t v)
{
    if (contiguous(s, x, w, bypp)) {
        memset(pixel(s, 0, y, bypp), v, (size_t)h * s->active_stride);
        return;
    }
    for (uint32_t r = 0; r < h; r++) {
        memset(pixel(s, x, y + r, bypp), v, (size_t)w * bypp);
    }
}

// Called once the pixels are written, with the destination rectangle. Paths that change nothing
// return before reaching it and report no damage.
void finish(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bypp)
{
    if (contiguous(s, x, w, bypp)) {
        x = 0;
    }
    vmsvga_mark_active_rect_dirty(s, x, y, w, h);
    vmsvga_damage_add_visible(s, x, y, w, h);
}
} // namespace

// ---- Byte-buffer primitives ----

void vmsvga_fill_pattern(uint8_t *dst, size_t n, uint32_t c, uint32_t bypp)
{
    if (bypp == 1) {
        memset(dst, (uint8_t)c, n);
        return;
    }
    // One pixel is laid down, then the filled part is copied after itself, doubling each time: 3,
    // 6, 12 bytes for a 3-byte pixel. Each copy starts on a pixel boundary, so the phase holds.
    // bypp must be 1 to 4, as a zero would never advance the loop.
    uint8_t bytes[4];
    memcpy(bytes, &c, 4);
    size_t filled = std::min<size_t>(bypp, n);
    memcpy(dst, bytes, filled);
    while (filled < n) {
        size_t more = std::min(filled, n - filled);
        memcpy(dst + filled, dst, more);
        filled += more;
    }
}


void vmsvga_rop_buffer(uint8_t *dst, const uint8_t *src, size_t length, uint32_t rop, bool reverse)
{
    // Operation 5 keeps the destination, so there is nothing to do; a larger number than 15 would
    // index past the table.
    if (rop > 15 || rop == 5) {
        return;
    }
    rop_runs[rop](dst, src, length, reverse);
}

void vmsvga_rop_fill_buffer(uint8_t *dst, size_t length, uint32_t col, uint32_t bypp, uint32_t rop)
{
    if (rop > 15 || rop == 5 || !bypp || bypp > 4) {
        return;
    }
    if (rop == 0 || rop == 15) {
        memset(dst, rop ? 0xFF : 0x00, length);
        return;
    }
    if (rop == 10) {
        vmsvga_rop_invert_buffer(dst, length);
        return;
    }
    uint8_t pattern[24];
    // Lowest colour byte first: 0x1234 at 2 bytes a pixel repeats 34 12. DST must therefore start
    // on a pixel boundary.
    for (uint32_t k = 0; k < 24; k++) {
        pattern[k] = (uint8_t)(col >> (8 * (k % bypp)));
    }
    rop_fill_runs[rop](dst, pattern, length);
}

void vmsvga_rop_invert_buffer(uint8_t *dst, size_t length)
{
    // Operation 10 ignores its source, so DST stands in as a readable one.
    rop_runs[10](dst, dst, length, false);
}

void vmsvga_rop_copy_inverted_buffer(uint8_t *dst, const uint8_t *src, size_t length, bool reverse)
{
    rop_runs[12](dst, src, length, reverse);
}

bool vmsvga_solid_rop_is_noop(uint32_t rop, uint32_t c, uint32_t bypp)
{
    if (rop > 13) {
        return false;
    }
    // Colour bits above the pixel depth are never drawn and must not affect the answer: 0xABCD0000
    // counts as zero at 2 bytes a pixel.
    uint64_t m = depth_mask(bypp);
    uint64_t v = c & m;
    // Operations 4, 6 and 7 return d when s is all zeros; 1, 9 and 13 do so when s is all ones.
    return ((rop == 4 || rop == 6 || rop == 7) && v == 0) ||
           ((rop == 1 || rop == 9 || rop == 13) && v == m);
}

// ---- Rectangles ----

bool vmsvga_verify_vram_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    uint64_t bypp = bypp_of(s);
    uint64_t stride = s->active_stride;
    if (!stride || !bypp) {
        return false;
    }
    // The products are 64-bit, so x = 0x40000000 at 4 bytes does not wrap to zero. Subtracting
    // after the first test avoids an overflowing sum.
    if (x * bypp > stride || stride - x * bypp < w * bypp) {
        return false;
    }
    // Rows are counted over all of VRAM, not just the visible height, so rectangles below the
    // screen are accepted. The active width limits only those that start on a visible row; the
    // others may use the full stride.
    uint32_t rows = (uint32_t)(s->vga.vram_size / stride);
    if (h == 0) {
        return y <= rows;
    }
    if (y < s->active_height && (x > s->active_width || s->active_width - x < w)) {
        return false;
    }
    // The first test keeps rows - y from wrapping. With 768 rows and y = 760, a height of 8 passes
    // and 9 fails.
    return y <= rows && rows - y >= h;
}

void vmsvga_mark_active_rect_dirty(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                   uint32_t h)
{
    vmsvga_mark_vram_dirty_rect(s, 0, s->active_stride, bypp_of(s), x, y, w, h);
}

bool vmsvga_fill_rect(vmsvga_state_s *s, uint32_t c, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    uint32_t bypp = bypp_of(s);
    if (!bypp || !vmsvga_verify_vram_rect(s, x, y, w, h)) {
        return false;
    }
    // An empty rectangle that passed the check counts as success.
    if (!w || !h) {
        return true;
    }
    if (contiguous(s, x, w, bypp)) {
        vmsvga_fill_pattern(pixel(s, 0, y, bypp), (size_t)h * s->active_stride, c, bypp);
    } else {
        size_t n = (size_t)w * bypp;
        uint8_t *first = pixel(s, x, y, bypp);
        // Only the first row is built from the colour and the rest are copied from it. memcpy is
        // allowed because the check keeps each row within its stride, so rows never overlap.
        vmsvga_fill_pattern(first, n, c, bypp);
        for (uint32_t r = 1; r < h; r++) {
            memcpy(pixel(s, x, y + r, bypp), first, n);
        }
    }
    finish(s, x, y, w, h, bypp);
    return true;
}

bool vmsvga_copy_rect(vmsvga_state_s *s, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                      uint32_t w, uint32_t h)
{
    uint32_t bypp = bypp_of(s);
    if (!bypp || !vmsvga_verify_vram_rect(s, x0, y0, w, h) ||
        !vmsvga_verify_vram_rect(s, x1, y1, w, h)) {
        return false;
    }
    if (!w || !h) {
        return true;
    }
    if (x0 == 0 && contiguous(s, x1, w, bypp)) {
        memmove(pixel(s, 0, y1, bypp), pixel(s, 0, y0, bypp), (size_t)h * s->active_stride);
    } else {
        size_t n = (size_t)w * bypp;
        for (uint32_t i = 0; i < h; i++) {
            // Moving down goes bottom row first. From y0 = 10 to y1 = 12 with h = 5, row 14 goes
            // to 16 first; top-down, row 12 would be overwritten before it was read. Overlap
            // within a row is left to memmove.
            uint32_t r = y0 < y1 ? h - 1 - i : i;
            memmove(pixel(s, x1, y1 + r, bypp), pixel(s, x0, y0 + r, bypp), n);
        }
    }
    finish(s, x1, y1, w, h, bypp);
    return true;
}

bool vmsvga_rop_fill_rect(vmsvga_state_s *s, uint32_t c, uint32_t x, uint32_t y, uint32_t w,
                          uint32_t h, uint32_t rop)
{
    if (rop == 3) {
        return vmsvga_fill_rect(s, c, x, y, w, h);
    }
    uint32_t bypp = bypp_of(s);
    if (!bypp || !vmsvga_verify_vram_rect(s, x, y, w, h) || rop > 15) {
        return false;
    }
    // This comes after validation, so a bad rectangle fails even when the operation would change
    // nothing.
    if (!w || !h || rop == 5 || vmsvga_solid_rop_is_noop(rop, c, bypp)) {
        return true;
    }
    if (rop == 12) {
        // With a solid source, ~s is just a plain fill in the inverted colour.
        return vmsvga_fill_rect(s, ~c, x, y, w, h);
    }
    if (rop == 0 || rop == 15) {
        byte_fill(s, x, y, w, h, bypp, rop ? 0xFF : 0x00);
    } else if (contiguous(s, x, w, bypp)) {
        // One run over all rows keeps the pattern in phase, since a contiguous stride is a whole
        // number of pixels.
        vmsvga_rop_fill_buffer(pixel(s, 0, y, bypp), (size_t)h * s->active_stride, c, bypp, rop);
    } else {
        for (uint32_t r = 0; r < h; r++) {
            vmsvga_rop_fill_buffer(pixel(s, x, y + r, bypp), (size_t)w * bypp, c, bypp, rop);
        }
    }
    finish(s, x, y, w, h, bypp);
    return true;
}

bool vmsvga_rop_copy_rect(vmsvga_state_s *s, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                          uint32_t w, uint32_t h, uint32_t rop)
{
    if (rop == 3) {
        return vmsvga_copy_rect(s, x0, y0, x1, y1, w, h);
    }
    uint32_t bypp = bypp_of(s);
    if (!bypp || !vmsvga_verify_vram_rect(s, x0, y0, w, h) ||
        !vmsvga_verify_vram_rect(s, x1, y1, w, h) || rop > 15) {
        return false;
    }
    if (!w || !h || rop == 5) {
        return true;
    }
    auto run = [&](uint8_t *dst, const uint8_t *src, size_t n, bool reverse) {
        if (rop == 10) {
            vmsvga_rop_invert_buffer(dst, n);
        } else if (rop == 12) {
            vmsvga_rop_copy_inverted_buffer(dst, src, n, reverse);
        } else {
            vmsvga_rop_buffer(dst, src, n, rop, reverse);
        }
    };
    // Unlike memmove, the rop loops do not sort out overlap themselves, so the order is chosen
    // here. The sum is 64-bit so that y0 + h cannot wrap.
    bool rows_up = y0 < y1 && (uint64_t)y1 < (uint64_t)y0 + h;
    if (rop == 0 || rop == 15) {
        byte_fill(s, x1, y1, w, h, bypp, rop ? 0xFF : 0x00);
    } else if (x0 == 0 && contiguous(s, x1, w, bypp)) {
        // Both sides start at column 0, so a downward overlap becomes one buffer overlapping
        // itself from above, and rows_up serves as the byte direction.
        run(pixel(s, 0, y1, bypp), pixel(s, 0, y0, bypp), (size_t)h * s->active_stride, rows_up);
    } else {
        // Bytes within a row pair can overlap only when source and destination rows are the same.
        // With x0 = 0, x1 = 2 and w = 8, a forward run would read pixels it had already changed.
        bool bytes_back = y0 == y1 && x0 < x1 && (uint64_t)x1 < (uint64_t)x0 + w;
        size_t n = (size_t)w * bypp;
        for (uint32_t i = 0; i < h; i++) {
            uint32_t r = rows_up ? h - 1 - i : i;
            run(pixel(s, x1, y1 + r, bypp), pixel(s, x0, y0 + r, bypp), n, bytes_back);
        }
    }
    finish(s, x1, y1, w, h, bypp);
    return true;
}
