// VRAM surfaces: rectangles of VRAM described by descriptors the guest
// writes into VRAM itself, filled, copied and alpha-blended by the surface
// commands. Nothing is kept on the host side: each operation loads its
// descriptors again, checks every field against VRAM in 64 bits, and
// advances the completion counter of each descriptor that loaded, also
// when the operation is then refused, so a guest waiting on a counter is
// never left waiting.
//
// Kept on purpose: 8-bit surfaces cannot be blended; a 32-bit surface
// whose pixels start at VRAM offset 0 has no alpha channel.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"

#include <algorithm>

namespace
{
// The last word a load reads sits at offset 36, so 40 bytes are the least a descriptor can take.
constexpr uint32_t DESCRIPTOR_MIN = 40;

uint8_t *vram(vmsvga_state_s *s)
{
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vga.vram));
}

// Does no bounds check; vmsvga_surface_load first makes sure that 40 bytes from the descriptor's
// offset lie inside VRAM.
uint32_t read_word(vmsvga_state_s *s, uint64_t offset)
{
    uint32_t v;
    memcpy(&v, vram(s) + offset, 4);
    return v;
}

// The products are widened to 64 bits before the addition. The result points into VRAM only for a
// pixel inside a loaded surface, so callers validate the rectangle and drop empty ones first.
uint8_t *surface_pixel(vmsvga_state_s *s, const vmsvga_surface_s *f, uint32_t x, uint32_t y)
{
    return vram(s) + f->data_offset + (uint64_t)y * f->pitch + (uint64_t)x * f->bypp;
}

// Rows follow each other without a gap, so the rectangle can be handled as one run of w * bypp * h
// bytes. With 4-byte pixels and a pitch of 400, that holds for x 0 and w 100, but not for w 99.
bool one_block(const vmsvga_surface_s *f, uint32_t x, uint32_t w)
{
    return x == 0 && f->pitch == (uint64_t)w * f->bypp;
}

// Without an alpha channel the fourth byte is read as 255 and written as 0xFF, whatever VRAM holds
// there.
bool has_alpha(const vmsvga_surface_s *f)
{
    return f->bpp == 32 && f->data_offset != 0;
}

// Compares the geometry, not the descriptor offsets, so two descriptors of the same pixels match.
// The depth is left out: copy has already required equal depths, and blend compares them itself.
bool same_storage(const vmsvga_surface_s *a, const vmsvga_surface_s *b)
{
    return a->width == b->width && a->height == b->height && a->pitch == b->pitch &&
           a->data_offset == b->data_offset;
}

// Whether the byte spans of the two rectangles overlap.
bool spans_overlap(const vmsvga_surface_s *src, uint32_t sx, uint32_t sy,
                   const vmsvga_surface_s *dst, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h)
{
    // Each span is half-open and runs from the first byte of the top row to the end of the bottom
    // row, gaps between rows included. With pitch 400, 4-byte pixels and two rows, 10-pixel
    // rectangles at x 0 and x 50 span 0-440 and 200-640, so they count as overlapping although
    // they share no pixel. h must not be 0, because h - 1 is taken.
    uint64_t s0 = src->data_offset + (uint64_t)sy * src->pitch + (uint64_t)sx * src->bypp;
    uint64_t s1 = src->data_offset + (uint64_t)(sy + h - 1) * src->pitch +
                  (uint64_t)(sx + w) * src->bypp;
    uint64_t d0 = dst->data_offset + (uint64_t)dy * dst->pitch + (uint64_t)dx * dst->bypp;
    uint64_t d1 = dst->data_offset + (uint64_t)(dy + h - 1) * dst->pitch +
                  (uint64_t)(dx + w) * dst->bypp;
    return s0 < d1 && d0 < s1;
}

struct Order {
    bool rows_up;    // bottom row first
    bool bytes_back; // within a row from the end
};

// Picks the direction in which no source pixel is overwritten before it is read. Moving 3 rows
// from y 0 to y 1 must go 2, 1, 0, or row 1 would be lost before its turn. The direction within a
// row matters only when sy equals dy, since otherwise a row never lands on itself. Valid only for
// two rectangles of the same storage.
Order order_of(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h)
{
    return {sy < dy && (uint64_t)dy < (uint64_t)sy + h,
            sy == dy && sx < dx && (uint64_t)dx < (uint64_t)sx + w};
}

// Runs after the pixels are written and before the counters advance, so a guest that sees the new
// count finds the pixels in place.
void finish(vmsvga_state_s *s, const vmsvga_surface_s *f, uint32_t x, uint32_t y, uint32_t w,
            uint32_t h)
{
    vmsvga_mark_vram_dirty_rect(s, f->data_offset, f->pitch, f->bypp, x, y, w, h);
    vmsvga_surface_update_display(s, f, x, y, w, h);
}

// Both descriptors loaded (counters advanced for whichever did when not).
bool load_pair(vmsvga_state_s *s, uint32_t src_offset, uint32_t dst_offset, vmsvga_surface_s *src,
               vmsvga_surface_s *dst)
{
    // Both loads run even when the first fails, because a destination that loads must still have
    // its counter advanced. After a true result the caller owes both counters and has to leave
    // through done_pair.
    bool src_ok = vmsvga_surface_load(s, src_offset, src);
    bool dst_ok = vmsvga_surface_load(s, dst_offset, dst);
    if (src_ok && dst_ok) {
        return true;
    }
    if (src_ok) {
        vmsvga_surface_dequeue(s, src);
    }
    if (dst_ok) {
        vmsvga_surface_dequeue(s, dst);
    }
    return false;
}

// When both offsets name the same descriptor, its counter goes up by two, as each dequeue reads it
// again from VRAM.
bool done_pair(vmsvga_state_s *s, const vmsvga_surface_s *src, const vmsvga_surface_s *dst,
               bool result)
{
    vmsvga_surface_dequeue(s, src);
    vmsvga_surface_dequeue(s, dst);
    return result;
}

// ---- Pixels of the blend ----

struct Rgba {
    uint32_t r, g, b, a;
};

// Repeats the top bits at the bottom so that the full range is reached: 31 gives 248 + 7 = 255,
// and 16 gives 128 + 4 = 132.
uint32_t widen5(uint32_t c)
{
    return c * 8 + c / 4;
}

uint32_t widen6(uint32_t c)
{
    return c * 4 + c / 16;
}

// Rounds to the nearest step, which undoes widen5: 132 gives (4092 + 127) / 255 = 16.
uint32_t narrow5(uint32_t c)
{
    return (c * 31 + 127) / 255;
}

uint32_t narrow6(uint32_t c)
{
    return (c * 63 + 127) / 255;
}

// Brings each depth to components of 0 to 255. The 16-bit value 0xF800 has 31 in its red field and
// becomes red 255, green 0, blue 0. The 24-bit and 32-bit layouts store blue first. The 16-bit
// reads use memcpy because a load does not require aligned pixel data.
Rgba read_pixel(const vmsvga_surface_s *f, const uint8_t *p)
{
    uint16_t v;
    switch (f->bpp) {
    case 15:
        memcpy(&v, p, 2);
        return {widen5(v >> 10 & 31), widen5(v >> 5 & 31), widen5(v & 31), 255};
    case 16:
        memcpy(&v, p, 2);
        return {widen5(v >> 11 & 31), widen6(v >> 5 & 63), widen5(v & 31), 255};
    case 24:
        return {p[2], p[1], p[0], 255};
    default:
        return {p[2], p[1], p[0], has_alpha(f) ? p[3] : 255u};
    }
}

// Components must not exceed 255, or a narrowed field would spill into its neighbour;
// blend_component caps them. At depth 15 the top bit is written as 0.
void write_pixel(const vmsvga_surface_s *f, uint8_t *p, const Rgba &c)
{
    uint16_t v;
    switch (f->bpp) {
    case 15:
        v = (uint16_t)(narrow5(c.r) << 10 | narrow5(c.g) << 5 | narrow5(c.b));
        memcpy(p, &v, 2);
        break;
    case 16:
        v = (uint16_t)(narrow5(c.r) << 11 | narrow6(c.g) << 5 | narrow5(c.b));
        memcpy(p, &v, 2);
        break;
    case 24:
        p[0] = (uint8_t)c.b, p[1] = (uint8_t)c.g, p[2] = (uint8_t)c.r;
        break;
    default:
        p[0] = (uint8_t)c.b, p[1] = (uint8_t)c.g, p[2] = (uint8_t)c.r;
        p[3] = has_alpha(f) ? (uint8_t)c.a : 0xFF;
        break;
    }
}

// The Porter-Duff factors of OP for scaled alphas SA and DA.
void blend_factors(uint32_t op, uint32_t sa, uint32_t da, uint32_t *fs, uint32_t *fd)
{
    // Each row holds the source and destination factor codes of one operation, decoded by the
    // lambda below. Row 3 is {1, 2}: the source at full weight plus the destination times 255 -
    // sa, which suits colours already multiplied by their alpha. There are 14 rows and no check
    // here, so op must be at most 13.
    static const uint8_t table[14][2] = {
        {0, 0}, {1, 0}, {0, 1}, {1, 2}, {3, 1}, {4, 0}, {0, 5}, {3, 0}, {0, 2}, {4, 2}, {3, 5},
        {3, 2}, {1, 1}, {6, 1},
    };
    auto value = [&](uint8_t k) -> uint32_t {
        switch (k) {
        case 1:
            return 255;
        case 2:
            return 255 - sa;
        case 3:
            return 255 - da;
        case 4:
            return da;
        case 5:
            return sa;
        case 6:
            // The share of the source that fits in the room the destination alpha leaves. sa 100
            // and da 200 give (14025 + 50) / 100 = 140; sa 50 and da 100 would give 791 and are
            // capped at 255. A zero sa must not reach the division.
            return sa ? std::min<uint32_t>(255, (255 * (255 - da) + sa / 2) / sa) : 255;
        default:
            return 0;
        }
    };
    *fs = value(table[op][0]);
    *fd = value(table[op][1]);
}

// The two terms can add up to more than a byte, for instance with operation 12, where both factors
// are 255, so the sum saturates instead of wrapping.
uint32_t blend_component(uint32_t sc, uint32_t fs, uint32_t dc, uint32_t fd)
{
    return std::min<uint32_t>(255, vmsvga_mul_u8(sc, fs) + vmsvga_mul_u8(dc, fd));
}

Rgba blend_pixel(Rgba sp, Rgba dp, uint32_t op, uint32_t flags, uint32_t p1, uint32_t p2,
                 bool dst_alpha)
{
    // The constant scales colour and alpha together, and does so before blend_factors, so the
    // factors are derived from the scaled alphas.
    if (flags & 1) {
        sp = {vmsvga_mul_u8(sp.r, p1), vmsvga_mul_u8(sp.g, p1), vmsvga_mul_u8(sp.b, p1),
              vmsvga_mul_u8(sp.a, p1)};
    }
    if (flags & 2) {
        dp = {vmsvga_mul_u8(dp.r, p2), vmsvga_mul_u8(dp.g, p2), vmsvga_mul_u8(dp.b, p2),
              vmsvga_mul_u8(dp.a, p2)};
    }
    uint32_t fs, fd;
    blend_factors(op, sp.a, dp.a, &fs, &fd);
    return {blend_component(sp.r, fs, dp.r, fd), blend_component(sp.g, fs, dp.g, fd),
            blend_component(sp.b, fs, dp.b, fd),
            dst_alpha ? blend_component(sp.a, fs, dp.a, fd) : 255u};
}
} // namespace

// Fills f only on success; after false it must not be used, not even for a dequeue.
bool vmsvga_surface_load(vmsvga_state_s *s, uint32_t offset, vmsvga_surface_s *f)
{
    uint64_t vram_size = s->vga.vram_size;
    // The offset is compared with the size before the subtraction, which would otherwise wrap. In
    // 4096 bytes of VRAM, offset 4056 is the last one accepted.
    if (offset % 4 || offset > vram_size || vram_size - offset < DESCRIPTOR_MIN) {
        return false;
    }
    // Each word is read once into a local, so the values checked are the values used even if the
    // guest rewrites the descriptor meanwhile.
    uint32_t size = read_word(s, offset), version = read_word(s, offset + 4);
    uint32_t bpp = read_word(s, offset + 8), width = read_word(s, offset + 12);
    uint32_t height = read_word(s, offset + 16), pitch = read_word(s, offset + 20);
    uint32_t data = read_word(s, offset + 36);
    uint32_t bypp = vmsvga_bytes_per_pixel(bpp);
    if (!bypp) {
        return false;
    }
    // These limits are what the rest of the code relies on: sides of at most 8192 keep sums such
    // as x + w within 32 bits, the pitch keeps rows from overlapping, and the last row fits in
    // VRAM with its padding. A 640x480 surface with pitch 2560 needs 1228800 bytes after its data
    // offset.
    if (size < DESCRIPTOR_MIN || size > vram_size - offset || version != 1 || width < 1 ||
        width > 8192 || height < 1 || height > 8192 || pitch < (uint64_t)width * bypp ||
        (uint64_t)data + (uint64_t)height * pitch > vram_size) {
        return false;
    }
    *f = {offset, bpp, width, height, pitch, data, bypp};
    return true;
}

void vmsvga_surface_dequeue(vmsvga_state_s *s, const vmsvga_surface_s *f)
{
    // The counter is the word at byte 28 of the descriptor, inside the 40 bytes that a load has
    // checked.
    uint64_t at = (uint64_t)f->descriptor_offset + 28;
    if (at >= s->vga.vram_size) {
        return;
    }
    uint64_t n = std::min<uint64_t>(4, s->vga.vram_size - at);
    uint8_t bytes[4] = {};
    memcpy(bytes, vram(s) + at, n);
    uint32_t counter;
    memcpy(&counter, bytes, 4);
    // Unsigned, so the count goes from 0xFFFFFFFF back to 0.
    counter++;
    memcpy(bytes, &counter, 4);
    memcpy(vram(s) + at, bytes, n);
    // The store went through a host pointer, which dirty tracking does not notice by itself.
    memory_region_set_dirty(&s->vga.vram, at, n);
}

bool vmsvga_surface_rect_valid(const vmsvga_surface_s *f, uint32_t x, uint32_t y, uint32_t w,
                               uint32_t h)
{
    // Subtracting instead of adding avoids wraparound: with width 100, x 90 and w 0xFFFFFFF0, x +
    // w would wrap to 74 and pass, while w <= 10 fails. Empty rectangles are valid, even at the
    // far edge.
    return x <= f->width && y <= f->height && w <= f->width - x && h <= f->height - y;
}

void vmsvga_surface_update_display(vmsvga_state_s *s, const vmsvga_surface_s *f, uint32_t x,
                                   uint32_t y, uint32_t w, uint32_t h)
{
    uint32_t bypp = s->active_valid ? vmsvga_bytes_per_pixel(s->active_depth) : 0;
    if (!bypp || !w || !h || !s->active_stride) {
        return;
    }
    // The screen is taken to start at VRAM offset 0, so a rectangle whose first byte lies at or
    // beyond this size cannot show.
    uint64_t screen = (uint64_t)s->active_height * s->active_stride;
    uint64_t first = f->data_offset + (uint64_t)y * f->pitch + (uint64_t)x * f->bypp;
    if (f->data_offset >= screen || first >= screen) {
        return;
    }
    // With equal pitch and pixel size the rectangle keeps its shape and only moves. At stride 4096
    // and 4 bytes per pixel, a data offset of 8200 shifts it by 2 rows and 2 columns.
    if (f->pitch == s->active_stride && f->bypp == bypp && f->data_offset % bypp == 0) {
        uint64_t sy = (uint64_t)y + f->data_offset / s->active_stride;
        uint64_t sx = (uint64_t)x + (f->data_offset % s->active_stride) / bypp;
        if (sx + w <= s->active_width && sy + h <= s->active_height) {
            vmsvga_damage_add(s, (uint32_t)sx, (uint32_t)sy, w, h);
        }
        return;
    }
    // The layouts differ, so the written bytes form no simple rectangle on screen and all of it is
    // reported.
    if (s->active_width && s->active_height) {
        vmsvga_damage_add(s, 0, 0, s->active_width, s->active_height);
    }
}

bool vmsvga_surface_fill(vmsvga_state_s *s, uint32_t color, uint32_t surface_offset, uint32_t x,
                         uint32_t y, uint32_t w, uint32_t h, uint32_t rop)
{
    vmsvga_surface_s f;
    if (!vmsvga_surface_load(s, surface_offset, &f)) {
        return false;
    }
    if (!vmsvga_surface_rect_valid(&f, x, y, w, h) || rop > 15) {
        vmsvga_surface_dequeue(s, &f);
        return false;
    }
    // Rop 5 leaves the destination as it is. Such requests succeed without marking anything dirty,
    // and the code below can count on at least one row and one pixel.
    if (!w || !h || rop == 5 || vmsvga_solid_rop_is_noop(rop, color, f.bypp)) {
        vmsvga_surface_dequeue(s, &f);
        return true;
    }
    size_t n = (size_t)w * f.bypp;
    bool block = one_block(&f, x, w);
    uint8_t *first = surface_pixel(s, &f, x, y);
    if (rop == 3 || rop == 12) {
        // Rop 12 stores the inverted colour, so both cases become a plain pattern fill.
        uint32_t c = rop == 12 ? ~color : color;
        if (block) {
            vmsvga_fill_pattern(first, n * h, c, f.bypp);
        } else {
            // Only the first row is built from the pattern; the others are copies of it, which
            // cannot overlap it because the pitch is at least n.
            vmsvga_fill_pattern(first, n, c, f.bypp);
            for (uint32_t r = 1; r < h; r++) {
                memcpy(first + (size_t)r * f.pitch, first, n);
            }
        }
    } else {
        // A gapless rectangle is done in a single pass: 50 rows of 400 bytes become one run of
        // 20000.
        for (uint32_t r = 0; r < (block ? 1 : h); r++) {
            uint8_t *d = first + (size_t)r * f.pitch;
            size_t len = block ? n * h : n;
            if (rop == 0 || rop == 15) {
                memset(d, rop ? 0xFF : 0x00, len);
            } else if (rop == 10) {
                vmsvga_rop_invert_buffer(d, len);
            } else {
                vmsvga_rop_fill_buffer(d, len, color, f.bypp, rop);
            }
        }
    }
    finish(s, &f, x, y, w, h);
    vmsvga_surface_dequeue(s, &f);
    return true;
}

bool vmsvga_surface_copy(vmsvga_state_s *s, uint32_t src_surface_offset,
                         uint32_t dst_surface_offset, uint32_t src_x, uint32_t src_y,
                         uint32_t dst_x, uint32_t dst_y, uint32_t w, uint32_t h, uint32_t rop)
{
    vmsvga_surface_s src, dst;
    if (!load_pair(s, src_surface_offset, dst_surface_offset, &src, &dst)) {
        return false;
    }
    if (!vmsvga_surface_rect_valid(&src, src_x, src_y, w, h) ||
        !vmsvga_surface_rect_valid(&dst, dst_x, dst_y, w, h) || src.bpp != dst.bpp ||
        src.bypp != dst.bypp || rop > 15) {
        return done_pair(s, &src, &dst, false);
    }
    if (!w || !h || rop == 5) {
        return done_pair(s, &src, &dst, true);
    }
    bool same = same_storage(&src, &dst);
    // Between different layouts no row order is sure to read every pixel before it is overwritten,
    // so overlap is refused. The empty case has to be gone by now, as spans_overlap needs h of at
    // least 1.
    if (spans_overlap(&src, src_x, src_y, &dst, dst_x, dst_y, w, h) && !same) {
        return done_pair(s, &src, &dst, false);
    }
    Order ord = same ? order_of(src_x, src_y, dst_x, dst_y, w, h) : Order{false, false};
    size_t n = (size_t)w * dst.bypp;
    uint8_t *d0 = surface_pixel(s, &dst, dst_x, dst_y);
    const uint8_t *s0 = surface_pixel(s, &src, src_x, src_y);
    uint32_t report_x = dst_x;
    // back matters only to the rops that combine or invert source bytes one after another; memmove
    // copes with overlap itself, and rops 0, 10 and 15 never read the source.
    auto run = [&](uint8_t *d, const uint8_t *sp, size_t len, bool back) {
        switch (rop) {
        case 0:
        case 15:
            memset(d, rop ? 0xFF : 0x00, len);
            break;
        case 3:
            memmove(d, sp, len);
            break;
        case 10:
            vmsvga_rop_invert_buffer(d, len);
            break;
        case 12:
            vmsvga_rop_copy_inverted_buffer(d, sp, len, back);
            break;
        default:
            vmsvga_rop_buffer(d, sp, len, rop, back);
            break;
        }
    };
    bool dst_block = one_block(&dst, dst_x, w);
    bool src_block = one_block(&src, src_x, w);
    // Rops 0, 10 and 15 ignore the source, so its layout need not be gapless. For the others,
    // moving down a row is also an overlap within the single run: with pitch 400 and 3 rows, d0 is
    // s0 + 400, below s0 + 1200, so the run goes from the end.
    if (dst_block && (rop == 0 || rop == 15 || rop == 10 || src_block)) {
        // The source block reaching into the destination block from before
        // it goes from the end.
        bool back = s0 < d0 && d0 < s0 + n * h;
        run(d0, s0, n * h, back);
        report_x = 0;
    } else {
        for (uint32_t i = 0; i < h; i++) {
            uint32_t r = ord.rows_up ? h - 1 - i : i;
            run(d0 + (size_t)r * dst.pitch, s0 + (size_t)r * src.pitch, n, ord.bytes_back);
        }
    }
    finish(s, &dst, report_x, dst_y, w, h);
    return done_pair(s, &src, &dst, true);
}

bool vmsvga_surface_alpha_blend(vmsvga_state_s *s, uint32_t src_surface_offset,
                                uint32_t dst_surface_offset, uint32_t src_x, uint32_t src_y,
                                uint32_t dst_x, uint32_t dst_y, uint32_t w, uint32_t h,
                                uint32_t blend_op, uint32_t flags, uint32_t param1,
                                uint32_t param2)
{
    vmsvga_surface_s src, dst;
    if (!load_pair(s, src_surface_offset, dst_surface_offset, &src, &dst)) {
        return false;
    }
    // Each parameter is checked only when its flag is set, since blend_pixel ignores it otherwise.
    if (!vmsvga_surface_rect_valid(&src, src_x, src_y, w, h) ||
        !vmsvga_surface_rect_valid(&dst, dst_x, dst_y, w, h) || src.bpp < 15 || dst.bpp < 15 ||
        blend_op > 13 || flags > 3 || ((flags & 1) && param1 > 255) ||
        ((flags & 2) && param2 > 255)) {
        return done_pair(s, &src, &dst, false);
    }
    // The depth has to match too, because pixels of different sizes at the same coordinates lie at
    // different bytes and order_of would not hold.
    bool same = same_storage(&src, &dst) && src.bpp == dst.bpp;
    if (w && h && spans_overlap(&src, src_x, src_y, &dst, dst_x, dst_y, w, h) && !same) {
        return done_pair(s, &src, &dst, false);
    }
    // Operation 2 keeps the destination unchanged unless flag 2 scales it first.
    if (!w || !h || (blend_op == 2 && !(flags & 2))) {
        return done_pair(s, &src, &dst, true);
    }
    Order ord = same ? order_of(src_x, src_y, dst_x, dst_y, w, h) : Order{false, false};
    bool dst_alpha = has_alpha(&dst);
    size_t dn = (size_t)w * dst.bypp;
    for (uint32_t i = 0; i < h; i++) {
        uint32_t r = ord.rows_up ? h - 1 - i : i;
        uint8_t *drow = surface_pixel(s, &dst, dst_x, dst_y + r);
        const uint8_t *srow = surface_pixel(s, &src, src_x, src_y + r);
        // Both factors are 0, so the source is not read. A 32-bit destination without alpha still
        // needs 0xFF in its fourth byte, which a plain memset to 0 would lose.
        if (blend_op == 0) {
            if (dst.bpp == 32 && !dst_alpha) {
                static const uint8_t opaque_black[4] = {0, 0, 0, 0xFF};
                for (uint32_t k = 0; k < w; k++) {
                    memcpy(drow + (size_t)k * 4, opaque_black, 4);
                }
            } else {
                memset(drow, 0, dn);
            }
            continue;
        }
        // Operation 1 is a plain copy when the formats agree. At 32 bits both sides need real
        // alpha, otherwise the fourth byte has to be replaced by 255 on the slow path.
        if (blend_op == 1 && !flags && src.bpp == dst.bpp &&
            (src.bpp != 32 || (has_alpha(&src) && dst_alpha))) {
            memmove(drow, srow, dn);
            continue;
        }
        for (uint32_t j = 0; j < w; j++) {
            // Pixels are read and written one at a time, so a shift to the right within a row has
            // to start at its right end.
            uint32_t k = ord.bytes_back ? w - 1 - j : j;
            uint8_t *dp = drow + (size_t)k * dst.bypp;
            const uint8_t *sp = srow + (size_t)k * src.bypp;
            if (blend_op == 3 && !flags && src.bpp == 32 && has_alpha(&src) && dst.bpp == 32 &&
                !dst_alpha) {
                // "Over" from an alpha surface onto the opaque screen.
                uint32_t inv = 255 - sp[3];
                for (uint32_t b = 0; b < 3; b++) {
                    // The cap is needed when a source colour exceeds its alpha: 200 with alpha 100
                    // over a white pixel would pass 255.
                    dp[b] = (uint8_t)std::min<uint32_t>(255, vmsvga_mul_u8(dp[b], inv) + sp[b]);
                }
                dp[3] = 0xFF;
                continue;
            }
            // Both pixels are read before the write, so blending a pixel onto itself works.
            Rgba out = blend_pixel(read_pixel(&src, sp), read_pixel(&dst, dp), blend_op, flags,
                                   param1, param2, dst_alpha);
            write_pixel(&dst, dp, out);
        }
    }
    finish(s, &dst, dst_x, dst_y, w, h);
    return done_pair(s, &src, &dst, true);
}
