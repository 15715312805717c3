// Glyphs: 1-bit images carried in the FIFO right after their command,
// drawn at once in the foreground colour, optionally clipped and over a
// background. The bits are read in place (wrapping at the end of the ring)
// and always consumed, so the ring stays in step whatever is drawn.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"

#include <algorithm>

namespace
{
// Byte OFFSET of the payload that starts at the read position, in the ring.
uint8_t payload_byte(vmsvga_state_s *s, uint64_t offset)
{
    uint64_t span = s->fifo_max - s->fifo_min;
    uint64_t pos = s->fifo_min + ((uint64_t)(s->fifo_stop - s->fifo_min) + offset) % span;
    return reinterpret_cast<const volatile uint8_t *>(s->fifo)[pos];
}

void put_pixel(uint8_t *p, uint32_t colour, uint32_t bypp)
{
    for (uint32_t b = 0; b < bypp; b++) {
        p[b] = (uint8_t)(colour >> (8 * b));
    }
}
} // namespace

void vmsvga_draw_glyph(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       uint32_t foreground, uint32_t background, bool clipped, uint32_t clip_x,
                       uint32_t clip_y, uint32_t clip_w, uint32_t clip_h, uint32_t payload_words)
{
    uint32_t bypp = s->active_valid ? vmsvga_bytes_per_pixel(s->active_depth) : 0;
    uint64_t x0 = x, y0 = y, x1 = (uint64_t)x + w, y1 = (uint64_t)y + h;
    if (clipped) {
        x0 = std::max<uint64_t>(x0, clip_x);
        y0 = std::max<uint64_t>(y0, clip_y);
        x1 = std::min<uint64_t>(x1, (uint64_t)clip_x + clip_w);
        y1 = std::min<uint64_t>(y1, (uint64_t)clip_y + clip_h);
    }
    x1 = std::min<uint64_t>(x1, s->active_valid ? s->active_width : 0);
    y1 = std::min<uint64_t>(y1, s->active_valid ? s->active_height : 0);
    bool wrote = false;
    uint32_t row_bytes = (w + 7) / 8;
    if (w >= 1 && w <= 8192 && h >= 1 && h <= 8192 && bypp >= 1 && bypp <= 4 && x0 < x1 &&
        y0 < y1 && s->fifo && s->fifo_max > s->fifo_min &&
        (uint64_t)row_bytes * h <= (uint64_t)payload_words * 4) {
        uint8_t *vram = static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vga.vram));
        bool fill = clipped && background != 0xFFFFFFFFu;
        uint8_t bits[8192 / 8];
        for (uint64_t sy = y0; sy < y1; sy++) {
            uint32_t r = (uint32_t)(sy - y);
            for (uint32_t b = 0; b < row_bytes; b++) {
                bits[b] = payload_byte(s, (uint64_t)r * row_bytes + b);
            }
            uint8_t *line = vram + sy * s->active_stride;
            for (uint64_t sx = x0; sx < x1; sx++) {
                uint32_t k = (uint32_t)(sx - x);
                bool set = bits[k / 8] & (0x80 >> (k % 8));
                if (set || fill) {
                    put_pixel(line + sx * bypp, set ? foreground : background, bypp);
                    wrote = true;
                }
            }
        }
    }
    vmsvga_fifo_skip(s, payload_words);
    if (wrote) {
        uint32_t ax = (uint32_t)x0, ay = (uint32_t)y0;
        uint32_t aw = (uint32_t)(x1 - x0), ah = (uint32_t)(y1 - y0);
        vmsvga_mark_active_rect_dirty(s, ax, ay, aw, ah);
        vmsvga_damage_add(s, ax, ay, aw, ah);
    }
}
