// Blits of the adapter's 2D objects onto the screen: a bitmap drawn in a
// foreground and a background colour, or a pixmap's own pixels, copied
// from a source rectangle or tiled from the screen origin, and combined
// with VRAM through a raster operation. Rows are built once in the blit
// scratch buffer (a pattern's period is replicated by doubling copies) and
// combined by the word-wise ROP primitives.
//
// Kept on purpose: a pixmap of the other 24/32-bit depth is stored without
// colour conversion (a 32-bit value loses its top byte on a 24-bit screen).
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"

#include <algorithm>

namespace
{
// Carries one call's arguments so that blit_checks and the failure traces work from the same
// values. fg and bg matter for a bitmap only; a pixmap brings its own pixels.
struct BlitArgs {
    uint32_t id, type;
    bool pattern;
    uint32_t src_x, src_y, dst_x, dst_y, w, h, fg, bg, rop;
};

struct Active {
    uint32_t w, h, depth, stride;
};

// The mode as the failure traces print it: all zeros while no mode is valid, so that a trace never
// shows sizes left from an earlier mode.
Active active_of(vmsvga_state_s *s)
{
    if (!s->active_valid) {
        return {0, 0, 0, 0};
    }
    return {s->active_width, s->active_height, s->active_depth, s->active_stride};
}

// For refusals where no object of the requested id and type was found, so only the request and the
// mode can be printed.
void fail_plain(const char *reason, const BlitArgs &a, const Active &m)
{
    vmsvga_trace_line("VMVGA-BLIT-FAIL: reason=%s id=%u type=%u pattern=%u src=%u,%u dst=%u,%u "
                      "w=%u h=%u rop=0x%02x active=%ux%u depth=%u stride=%u\n",
                      reason, a.id, a.type, a.pattern ? 1u : 0u, a.src_x, a.src_y, a.dst_x,
                      a.dst_y, a.w, a.h, a.rop, m.w, m.h, m.depth, m.stride);
}

// Reads the object's fields, so it may be called only after the lookup has given a non-null
// object.
void fail_object(const char *reason, const BlitArgs &a, const vmsvga_object_s *o, const Active &m)
{
    vmsvga_trace_line("VMVGA-BLIT-FAIL: reason=%s id=%u type=%u pattern=%u src=%u,%u dst=%u,%u "
                      "w=%u h=%u rop=0x%02x object=%ux%u depth=%u stride=%u active=%ux%u "
                      "depth=%u stride=%u\n",
                      reason, a.id, a.type, a.pattern ? 1u : 0u, a.src_x, a.src_y, a.dst_x,
                      a.dst_y, a.w, a.h, a.rop, o->width, o->height, o->depth, o->stride, m.w, m.h,
                      m.depth, m.stride);
}

// The checks in order; true when the blit may draw.
bool blit_checks(vmsvga_state_s *s, const BlitArgs &a, vmsvga_object_s **out, uint32_t *bypp_out)
{
    Active m = active_of(s);
    vmsvga_object_s *o = vmsvga_object_get(s, a.id, a.type);
    // The lookup gives one null for three causes, which are told apart here for the trace. The id
    // is compared with the table size first, because the next two branches index s->objects with
    // it.
    if (!o) {
        if (a.id >= VMSVGA_MAX_OBJECTS) {
            fail_plain("INVALID_ID", a, m);
        } else if (!s->objects[a.id]) {
            fail_plain("NO_OBJECT", a, m);
        } else {
            const vmsvga_object_s *st = s->objects[a.id];
            vmsvga_trace_line("VMVGA-BLIT-FAIL: reason=TYPE_MISMATCH id=%u requested_type=%u "
                              "stored_type=%u pattern=%u src=%u,%u dst=%u,%u w=%u h=%u rop=0x%02x "
                              "object=%ux%u depth=%u stride=%u active=%ux%u depth=%u stride=%u\n",
                              a.id, a.type, st->type, a.pattern ? 1u : 0u, a.src_x, a.src_y,
                              a.dst_x, a.dst_y, a.w, a.h, a.rop, st->width, st->height, st->depth,
                              st->stride, m.w, m.h, m.depth, m.stride);
        }
        return false;
    }
    if (a.rop > 15) {
        fail_object("INVALID_ROP", a, o, m);
        return false;
    }
    // Without a valid mode this stays 0, which the next test refuses, so the code below can count
    // on 1 to 4 bytes per pixel.
    uint32_t bypp = s->active_valid ? vmsvga_bytes_per_pixel(s->active_depth) : 0;
    if (!bypp || bypp > 4) {
        vmsvga_trace_line("VMVGA-BLIT-FAIL: reason=INVALID_BYPP id=%u type=%u pattern=%u "
                          "src=%u,%u dst=%u,%u w=%u h=%u rop=0x%02x bypp=%u active=%ux%u depth=%u "
                          "stride=%u\n",
                          a.id, a.type, a.pattern ? 1u : 0u, a.src_x, a.src_y, a.dst_x, a.dst_y,
                          a.w, a.h, a.rop, 0u, m.w, m.h, m.depth, m.stride);
        return false;
    }
    // Inside the visible screen, and (for a mode whose pitch reaches past
    // VRAM, which the mode checks should never let through) inside VRAM.
    bool in_vram = true;
    // The end offset is the start of the last row plus the end of the rectangle in it. With y=10,
    // h=5, x=100, w=50, a stride of 4096 and 4 bytes per pixel it is 14*4096 + 150*4 = 57944.
    // Empty rectangles are left out, since at y=0 and h=0 the "- 1" would wrap.
    if (a.w && a.h) {
        uint64_t end = ((uint64_t)a.dst_y + a.h - 1) * s->active_stride +
                       ((uint64_t)a.dst_x + a.w) * bypp;
        // The second condition is what lets the row path write a whole row into the scratch buffer
        // without a check of its own.
        in_vram = end <= s->vga.vram_size && (uint64_t)a.w * bypp <= VMSVGA_BLIT_SCRATCH;
    }
    // Comes before the test for an empty blit, so a zero-sized blit at a refused position is still
    // traced as a failure.
    if (!vmsvga_verify_rect(s, a.dst_x, a.dst_y, a.w, a.h) || !in_vram) {
        fail_object("INVALID_DEST", a, o, m);
        return false;
    }
    // Nothing to draw: an empty rectangle, or code 5, which leaves the destination as it is. This
    // is no failure, so it returns false without a trace.
    if (!a.w || !a.h || a.rop == 5) {
        return false;
    }
    // The origin is compared first so that the subtraction cannot wrap. A 64-pixel-wide object
    // with src_x=60 has 4 columns left, so w=8 is refused. A pattern wraps round its object and
    // needs no such limit.
    if (!a.pattern && (a.src_x > o->width || a.w > o->width - a.src_x || a.src_y > o->height ||
                       a.h > o->height - a.src_y)) {
        vmsvga_trace_line("VMVGA-BLIT-FAIL: reason=INVALID_SOURCE id=%u type=%u src=%u,%u "
                          "dst=%u,%u w=%u h=%u rop=0x%02x object=%ux%u depth=%u stride=%u "
                          "active=%ux%u depth=%u stride=%u\n",
                          a.id, a.type, a.src_x, a.src_y, a.dst_x, a.dst_y, a.w, a.h, a.rop,
                          o->width, o->height, o->depth, o->stride, m.w, m.h, m.depth, m.stride);
        return false;
    }
    if (a.type == VMSVGA_OBJECT_PIXMAP && !vmsvga_pixmap_compatible(o->depth, s->active_depth)) {
        fail_object("INCOMPATIBLE_DEPTH", a, o, m);
        return false;
    }
    // Each pixel of a bitmap blit is either fg or bg, so when neither colour would change the
    // screen the whole blit is dropped. Codes 14 and 15 skip this test and draw.
    if (a.type == VMSVGA_OBJECT_BITMAP && a.rop <= 13 &&
        vmsvga_solid_rop_is_noop(a.rop, a.fg, bypp) &&
        vmsvga_solid_rop_is_noop(a.rop, a.bg, bypp)) {
        return false;
    }
    *out = o;
    *bypp_out = bypp;
    return true;
}

// Low byte first, and only bypp bytes: 0x00112233 at 3 bytes per pixel is stored as 33 22 11, and
// at 2 as 33 22.
void store_pixel(uint8_t *p, uint32_t v, uint32_t bypp)
{
    for (uint32_t b = 0; b < bypp; b++) {
        p[b] = (uint8_t)(v >> (8 * b));
    }
}

// The leftmost pixel is the top bit of its byte: x=10 tests mask 0x20 of byte 1.
bool bitmap_bit(const uint8_t *row, uint32_t x)
{
    return row[x / 8] & (0x80 >> (x % 8));
}

// Replicates the first PERIOD bytes of ROW across its first N bytes.
void repeat_pattern_row(uint8_t *row, size_t period, size_t n)
{
    // PERIOD must not be 0, or the loop would never advance. Each copy at most doubles what is
    // there, so source and target do not overlap, and it starts at a multiple of the period, which
    // keeps the phase. A period of 3 over 20 bytes fills 3, 6, 12, then 20.
    size_t filled = std::min(period, n);
    while (filled < n) {
        size_t more = std::min(filled, n - filled);
        memcpy(row + filled, row, more);
        filled += more;
    }
}

// Builds COUNT pixels of object row OROW from column COL0 (wrapping at the
// object's width) into OUT in the screen's layout.
void build_pixels(const vmsvga_object_s *o, const uint8_t *orow, uint32_t col0, uint32_t count,
                  uint32_t fg, uint32_t bg, uint32_t bypp, bool same_bytes, uint8_t *out)
{
    // COL0 must lie below the object's width: the loops wrap by comparing for equality, and the
    // copy below subtracts it from the width.
    uint32_t col = col0;
    if (o->type == VMSVGA_OBJECT_BITMAP) {
        // Background first, then the set bits in the foreground.
        vmsvga_fill_pattern(out, (size_t)count * bypp, bg, bypp);
        for (uint32_t i = 0; i < count; i++) {
            if (bitmap_bit(orow, col)) {
                store_pixel(out + (size_t)i * bypp, fg, bypp);
            }
            if (++col == o->width) {
                col = 0;
            }
        }
        return;
    }
    // Whole runs of pixels can be copied, as the bytes already have the screen's layout. With a
    // width of 10, col0=7 and count=10, the first copy takes columns 7 to 9 and the second takes
    // columns 0 to 6.
    if (same_bytes) {
        uint32_t first = std::min(count, o->width - col0);
        memcpy(out, orow + (size_t)col0 * bypp, (size_t)first * bypp);
        for (uint32_t done = first; done < count;) {
            uint32_t n = std::min(count - done, o->width);
            memcpy(out + (size_t)done * bypp, orow, (size_t)n * bypp);
            done += n;
        }
        return;
    }
    // Other depths are unpacked pixel by pixel. A 24-bit pixel on a 32-bit screen gets a zero top
    // byte, because vmsvga_object_pixel masks it to its depth.
    for (uint32_t i = 0; i < count; i++) {
        store_pixel(out + (size_t)i * bypp, vmsvga_object_pixel(orow, o->stride, o->depth, col),
                    bypp);
        if (++col == o->width) {
            col = 0;
        }
    }
}

// Codes 3 (copy) and 12 (inverted copy) have direct routines; the rest go to the general one. SRC
// is object data or the scratch row, as memcpy needs ranges that do not overlap.
void combine(uint8_t *dst, const uint8_t *src, size_t n, uint32_t rop)
{
    if (rop == 3) {
        memcpy(dst, src, n);
    } else if (rop == 12) {
        vmsvga_rop_copy_inverted_buffer(dst, src, n, false);
    } else {
        vmsvga_rop_buffer(dst, src, n, rop, false);
    }
}
} // namespace

// Apart from the 24/32 pair the depths must be equal: a 16-bit pixmap is refused on a 32-bit
// screen.
bool vmsvga_pixmap_compatible(uint32_t object_depth, uint32_t screen_depth)
{
    return object_depth == screen_depth || (object_depth == 32 && screen_depth == 24) ||
           (object_depth == 24 && screen_depth == 32);
}

// Pixels are packed without regard to byte borders. A pixel of up to 32 bits can start at bit 7 of
// a byte and so reach over 39 bits, hence five bytes. With depth 15, x=1 starts at bit 15: byte 1,
// shifted right by 7. Bytes past ROW_BYTES count as zero.
uint32_t vmsvga_object_pixel(const uint8_t *row, uint32_t row_bytes, uint32_t depth, uint32_t x)
{
    if (!depth || depth > 32) {
        return 0;
    }
    uint64_t bit = (uint64_t)x * depth;
    uint64_t byte = bit / 8;
    uint64_t v = 0;
    for (uint32_t k = 0; k < 5; k++) {
        if (byte + k < row_bytes) {
            v |= (uint64_t)row[byte + k] << (8 * k);
        }
    }
    v >>= bit % 8;
    // The 64-bit constant keeps the shift defined for a depth of 32.
    return (uint32_t)(v & ((1ull << depth) - 1));
}

void vmsvga_object_blit(vmsvga_state_s *s, uint32_t id, uint32_t type, bool pattern,
                        uint32_t src_x, uint32_t src_y, uint32_t dst_x, uint32_t dst_y,
                        uint32_t width, uint32_t height, uint32_t foreground, uint32_t background,
                        uint32_t rop)
{
    vmsvga_trace_line("VMVGA-OBJECT_BLIT id=%u type=%u pattern=%u src=%u,%u dst=%u,%u w=%u h=%u "
                      "fg=0x%08x bg=0x%08x rop=0x%02x\n",
                      id, type, pattern ? 1u : 0u, src_x, src_y, dst_x, dst_y, width, height,
                      foreground, background, rop);
    BlitArgs a{id, type, pattern, src_x, src_y, dst_x, dst_y, width, height, foreground,
               background, rop};
    vmsvga_object_s *o = nullptr;
    uint32_t bypp = 0;
    // False stands for a refusal, already traced, and for a blit with nothing to do; o and bypp
    // are set only when it is true.
    if (!blit_checks(s, a, &o, &bypp)) {
        return;
    }
    uint8_t *vram = static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vga.vram));
    uint32_t stride = s->active_stride;
    size_t row_bytes = (size_t)width * bypp;
    // Rows that fill the whole stride follow each other without a gap, so they can be handled as
    // one run: 1024 pixels of 4 bytes with a stride of 4096.
    bool block = dst_x == 0 && row_bytes == stride;
    uint8_t *dst0 = vram + (uint64_t)dst_y * stride + (uint64_t)dst_x * bypp;
    uint32_t damage_x = dst_x;

    // The object had to pass blit_checks even here, although its pixels are not read.
    if (rop == 0 || rop == 10 || rop == 15) {
        // Codes that ignore the source.
        size_t n = block ? row_bytes * height : row_bytes;
        for (uint32_t r = 0; r < (block ? 1 : height); r++) {
            uint8_t *d = dst0 + (size_t)r * stride;
            if (rop == 10) {
                vmsvga_rop_invert_buffer(d, n);
            } else {
                memset(d, rop ? 0xFF : 0x00, n);
            }
        }
    } else {
        // Equal depth alone is not enough: the depth must also be one of the four listed, or the
        // pixels go through the unpacking path.
        bool same_bytes = type == VMSVGA_OBJECT_PIXMAP && o->depth == s->active_depth &&
                          (o->depth == 8 || o->depth == 16 || o->depth == 24 || o->depth == 32);
        if (same_bytes && !pattern) {
            // The object's own bytes, as one block when the layouts agree.
            const uint8_t *src0 = o->data + (size_t)src_y * o->stride + (size_t)src_x * bypp;
            if (src_x == 0 && dst_x == 0 && o->stride == row_bytes && row_bytes == stride) {
                combine(dst0, src0, row_bytes * height, rop);
                damage_x = 0;
            } else {
                for (uint32_t r = 0; r < height; r++) {
                    combine(dst0 + (size_t)r * stride, src0 + (size_t)r * o->stride, row_bytes,
                            rop);
                }
            }
        } else {
            // Holds one row at a time. If there is no buffer the blit ends before VRAM is touched,
            // so there is nothing to mark as damaged.
            uint8_t *row = vmsvga_blit_scratch(s);
            if (!row) {
                return;
            }
            for (uint32_t r = 0; r < height; r++) {
                uint32_t orow_index, col0, count;
                if (pattern) {
                    // Counting from the screen's origin, not the rectangle's, makes neighbouring
                    // fills join without a seam. With a pattern 8 rows high, a fill at y=10 starts
                    // with row 2. The sum is made in 64 bits so that it cannot wrap.
                    orow_index = (uint32_t)(((uint64_t)dst_y + r) % o->height);
                    col0 = dst_x % o->width;
                    // One period is enough, starting at the column that belongs to dst_x. For a
                    // pattern 8 wide at x=13 the row starts with columns 5, 6, 7, 0 to 4, and
                    // repeat_pattern_row extends that. In a plain copy count is the full width, so
                    // the repeat does nothing.
                    count = std::min(o->width, width);
                } else {
                    orow_index = src_y + r;
                    col0 = src_x;
                    count = width;
                }
                const uint8_t *orow = o->data + (size_t)orow_index * o->stride;
                build_pixels(o, orow, col0, count, foreground, background, bypp, same_bytes, row);
                repeat_pattern_row(row, (size_t)count * bypp, row_bytes);
                combine(dst0 + (size_t)r * stride, row, row_bytes, rop);
            }
        }
    }
    // Reached only after drawing. The dirty marking of VRAM and the screen damage get the same
    // rectangle.
    vmsvga_mark_vram_dirty_rect(s, 0, stride, bypp, damage_x, dst_y, width, height);
    vmsvga_damage_add(s, damage_x, dst_y, width, height);
}
