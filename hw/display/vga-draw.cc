// Mode queries, palettes and the line drawers of the VGA core: every drawer
// turns one scan line of VRAM into x8r8g8b8 pixels.
//
// Quirks reproduced on purpose: 6-bit DAC components gain two low bits that
// repeat bit 0 (0x01 becomes 0x07), 15/16-bit pixels are widened by shifting
// alone, and the 256-colour planar drawer wraps at 256 KiB.
#include "util/osdep.h"
#include "hw/display/vga-draw.h"
#include "hw/display/include/vga_regs.h"
#include "util/host-utils.h"

#include <algorithm>

namespace
{
// The components must already lie in 0 to 255: nothing is masked, so a larger green value would
// spill into red.
constexpr uint32_t rgb_to_pixel32(unsigned r, unsigned g, unsigned b)
{
    return (r << 16) | (g << 8) | b;
}

// Bits 6 and 7 of the input are dropped. 0x3f gives 0xfc | 3 = 0xff and 0x3e gives 0xf8, so full
// intensity still reaches 255.
uint32_t c6_to_8(uint8_t v)
{
    uint32_t b = v & 0x3f;
    return (b << 2) | ((b & 1) * 3);
}

bool vbe_on(const VGACommonState *s)
{
    return s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED;
}

// x counts pixels, not bytes, and memcpy lets d have any alignment.
void put_pixel(uint8_t *d, int x, uint32_t v)
{
    memcpy(d + x * 4, &v, 4);
}

// Each byte address is masked on its own, so a read that runs past the usable VRAM wraps round
// instead of leaving the buffer.
uint8_t vram_byte(const VGACommonState *s, uint32_t addr)
{
    return s->vram_ptr[addr & vga_draw_mask(s)];
}

// The four plane bytes at a planar address, with the disabled colour
// planes (AR12) masked off.
uint32_t planar_word(const VGACommonState *s, uint32_t addr)
{
    uint32_t w;
    // The constant 0x3fffc rounds down to a group of four plane bytes and wraps at 256 KiB:
    // address 0x40006 reads the group at 4.
    memcpy(&w, s->vram_ptr + (addr & vga_draw_mask(s) & 0x3fffc), 4);
    uint32_t plane_mask = 0;
    // Bit k of the register keeps byte k of the word. A value of 0x5 gives the mask 0x00ff00ff, so
    // planes 1 and 3 read as zero.
    for (int k = 0; k < 4; k++) {
        if (s->ar[VGA_ATC_PLANE_ENABLE] & (1 << k)) {
            plane_mask |= 0xffu << (8 * k);
        }
    }
    return w & plane_mask;
}

// Where a palette drawer writes and how many pixels: the line itself, or
// with panning the line and one more group into panning_buf.
struct DrawTarget {
    uint8_t *d;
    int count;
    // Index of the first visible pixel in panning_buf, passed back through the drawers; 0 when the
    // line was written in place.
    int result;
};

// The extra group supplies the pixels that panning shifts in on the right. The cap of width + 16
// bounds what a drawer may write to panning_buf, and pan is multiplied by scale because doubled
// modes pan in doubled pixels.
DrawTarget draw_target(VGACommonState *s, uint8_t *d, int width, int pan, int group, int scale)
{
    if (pan == 0) {
        return {d, width, 0};
    }
    assert(s->panning_buf);
    return {s->panning_buf, std::min(width + group, width + 16), pan * scale};
}

// Sixteen-colour pixels of one planar word, leftmost first.
void line4_pixels(uint32_t w, uint32_t out[8])
{
    // Plane p supplies bit p of every colour index, one nibble per pixel. The leftmost pixel ends
    // up in the top nibble, so the loop reads from bit 28 downwards.
    uint32_t v = vga_expand4[w & 0xff] | (vga_expand4[(w >> 8) & 0xff] << 1) |
                 (vga_expand4[(w >> 16) & 0xff] << 2) | (vga_expand4[w >> 24] << 3);
    for (int k = 0; k < 8; k++) {
        out[k] = (v >> (28 - 4 * k)) & 0xf;
    }
}

// Four-colour pixels: planes 0 and 2 give the first four, 1 and 3 the rest.
void line2_pixels(uint32_t w, uint32_t out[8])
{
    uint32_t first = vga_expand2[w & 0xff] | (vga_expand2[(w >> 16) & 0xff] << 2);
    uint32_t second = vga_expand2[(w >> 8) & 0xff] | (vga_expand2[w >> 24] << 2);
    for (int k = 0; k < 4; k++) {
        out[k] = (first >> (12 - 4 * k)) & 0xf;
        out[4 + k] = (second >> (12 - 4 * k)) & 0xf;
    }
}

// Each group of four plane bytes yields eight pixels, each repeated Scale times. Both inner loops
// test the count again because a width need not be a multiple of the group.
template <void (*Pixels)(uint32_t, uint32_t[8]), int Scale>
int draw_planar(VGACommonState *s, uint8_t *d, uint32_t addr, int width, int pan)
{
    DrawTarget t = draw_target(s, d, width, pan, 8 * Scale, Scale);
    for (int x = 0; x < t.count; addr += 4) {
        uint32_t px[8];
        Pixels(planar_word(s, addr), px);
        for (int k = 0; k < 8 && x < t.count; k++) {
            for (int r = 0; r < Scale && x < t.count; r++) {
                put_pixel(t.d, x++, s->last_palette[px[k]]);
            }
        }
    }
    return t.result;
}

// Every byte is one palette index shown twice, so four bytes fill eight pixels. The address wraps
// at 256 KiB before the VRAM mask is applied.
int vga_draw_line8d2(VGACommonState *s, uint8_t *d, uint32_t addr, int width, int pan)
{
    DrawTarget t = draw_target(s, d, width, pan, 8, 2);
    for (int x = 0; x < t.count; addr += 4) {
        for (int k = 0; k < 4 && x < t.count; k++) {
            uint32_t v = s->last_palette[vram_byte(s, (addr + k) & 0x3ffff)];
            put_pixel(t.d, x++, v);
            // With an odd count the second copy of the last pixel has no room and is left out.
            if (x < t.count) {
                put_pixel(t.d, x++, v);
            }
        }
    }
    return t.result;
}

// One byte per pixel without doubling; unlike the doubled drawer it wraps at the VRAM mask alone.
int vga_draw_line8(VGACommonState *s, uint8_t *d, uint32_t addr, int width, int pan)
{
    DrawTarget t = draw_target(s, d, width, pan, 8, 1);
    for (int x = 0; x < t.count; x++) {
        put_pixel(t.d, x, s->last_palette[vram_byte(s, addr + x)]);
    }
    return t.result;
}

// Each byte is fetched through the mask, so a pixel that straddles the end of VRAM takes its
// remaining bytes from the wrapped address.
template <int Bytes, bool BigEndian> uint32_t direct_pixel(const VGACommonState *s, uint32_t addr)
{
    uint8_t b[4];
    for (int i = 0; i < Bytes; i++) {
        b[i] = vram_byte(s, addr + i);
    }
    // Two-byte pixels come back as the raw 16-bit value, not as a colour; pixel15 and pixel16
    // split it into components.
    if (Bytes == 2) {
        return BigEndian ? (uint32_t)b[0] << 8 | b[1] : (uint32_t)b[1] << 8 | b[0];
    }
    if (Bytes == 3) {
        return BigEndian ? rgb_to_pixel32(b[0], b[1], b[2]) : rgb_to_pixel32(b[2], b[1], b[0]);
    }
    // The fourth byte carries no colour: it is b[3] in little-endian order and b[0] in big-endian
    // order.
    return BigEndian ? rgb_to_pixel32(b[1], b[2], b[3]) : rgb_to_pixel32(b[2], b[1], b[0]);
}

// Five bits per component, and bit 15 is masked away. 0x7c00 becomes 0xf80000 and 0x7fff becomes
// 0xf8f8f8.
template <bool BigEndian> uint32_t pixel15(const VGACommonState *s, uint32_t addr)
{
    uint32_t v = direct_pixel<2, BigEndian>(s, addr);
    return rgb_to_pixel32((v >> 7) & 0xf8, (v >> 2) & 0xf8, (v << 3) & 0xf8);
}

// Green has six bits here, hence the mask 0xfc: 0x07e0 becomes 0x00fc00.
template <bool BigEndian> uint32_t pixel16(const VGACommonState *s, uint32_t addr)
{
    uint32_t v = direct_pixel<2, BigEndian>(s, addr);
    return rgb_to_pixel32((v >> 8) & 0xf8, (v >> 3) & 0xfc, (v << 3) & 0xf8);
}

// The direct-colour drawers: no palette, no panning.
template <uint32_t (*Pixel)(const VGACommonState *, uint32_t), int Bytes>
int draw_direct(VGACommonState *s, uint8_t *d, uint32_t addr, int width, int)
{
    for (int x = 0; x < width; x++, addr += Bytes) {
        put_pixel(d, x, Pixel(s, addr));
    }
    return 0;
}
} // namespace

// An AND with the result replaces a bounds check, which needs a power of two. A limit of 3 MiB is
// therefore rounded down to 2 MiB and gives 0x1fffff.
uint32_t vga_draw_mask(const VGACommonState *s)
{
    uint64_t limit = std::min<uint64_t>(s->vbe_size, s->vram_ptr_size);
    return limit ? (uint32_t)(pow2floor(limit) - 1) : 0;
}

// The drawer number is the index, so the order is fixed by the enumeration. The big-endian drawers
// repeat the depth order of the little-endian ones.
vga_draw_line_func *const vga_draw_line_table[VGA_DRAW_LINE_NB] = {
    draw_planar<line2_pixels, 1>,
    draw_planar<line2_pixels, 2>,
    draw_planar<line4_pixels, 1>,
    draw_planar<line4_pixels, 2>,
    vga_draw_line8d2,
    vga_draw_line8,
    draw_direct<pixel15<false>, 2>,
    draw_direct<pixel16<false>, 2>,
    draw_direct<direct_pixel<3, false>, 3>,
    draw_direct<direct_pixel<4, false>, 4>,
    draw_direct<pixel15<true>, 2>,
    draw_direct<pixel16<true>, 2>,
    draw_direct<direct_pixel<3, true>, 3>,
    draw_direct<direct_pixel<4, true>, 4>,
};

// ---- Palettes ----------------------------------------------------------------------------

bool update_palette16(VGACommonState *s)
{
    bool changed = false;
    for (int i = 0; i < 16; i++) {
        unsigned v = s->ar[i];
        // With mode bit 7 set the colour page supplies the upper four index bits, otherwise just
        // the upper two. Page 5 and register 0x2a give 0x5a in the first case and 0x6a in the
        // second.
        if (s->ar[VGA_ATC_MODE] & 0x80) {
            v = ((s->ar[VGA_ATC_COLOR_PAGE] & 0xf) << 4) | (v & 0xf);
        } else {
            v = ((s->ar[VGA_ATC_COLOR_PAGE] & 0xc) << 4) | (v & 0x3f);
        }
        const uint8_t *p = &s->palette[v * 3];
        uint32_t col = rgb_to_pixel32(c6_to_8(p[0]), c6_to_8(p[1]), c6_to_8(p[2]));
        if (col != s->last_palette[i]) {
            s->last_palette[i] = col;
            changed = true;
        }
    }
    return changed;
}

bool update_palette256(VGACommonState *s)
{
    bool changed = false;
    for (int i = 0; i < 256; i++) {
        const uint8_t *p = &s->palette[i * 3];
        uint32_t col = s->dac_8bit ? rgb_to_pixel32(p[0], p[1], p[2])
                                   : rgb_to_pixel32(c6_to_8(p[0]), c6_to_8(p[1]), c6_to_8(p[2]));
        // The loop goes on after the first difference, since every stale entry has to be replaced
        // and not merely detected.
        if (col != s->last_palette[i]) {
            s->last_palette[i] = col;
            changed = true;
        }
    }
    return changed;
}

// ---- Mode queries --------------------------------------------------------------------------

void vga_get_params(VGACommonState *s, VGADisplayParams *params)
{
    if (vbe_on(s)) {
        params->line_offset = s->vbe_line_offset;
        params->start_addr = s->vbe_start_addr;
        // No split and no panning in VBE modes: 65535 is out of reach of ordinary line numbers,
        // and the low three bits of 8 are zero.
        params->line_compare = 65535;
        params->hpel = 8;
        params->hpel_split = false;
        return;
    }
    params->line_offset = s->cr[VGA_CRTC_OFFSET] << 3;
    params->start_addr = (s->cr[0x0c] << 8) | s->cr[0x0d];
    // A ten-bit value: overflow bit 4 becomes bit 8 and maximum-scan bit 6 becomes bit 9.
    params->line_compare = s->cr[VGA_CRTC_LINE_COMPARE] | ((s->cr[VGA_CRTC_OVERFLOW] & 0x10) << 4) |
                           ((s->cr[VGA_CRTC_MAX_SCAN] & 0x40) << 3);
    params->hpel = s->ar[VGA_ATC_PEL];
    params->hpel_split = s->ar[VGA_ATC_MODE] & 0x20;
}

void vga_get_resolution(VGACommonState *s, int *pwidth, int *pheight)
{
    if (vbe_on(s)) {
        *pwidth = s->vbe_regs[VBE_DISPI_INDEX_XRES];
        *pheight = s->vbe_regs[VBE_DISPI_INDEX_YRES];
        return;
    }
    *pwidth = (s->cr[VGA_CRTC_H_DISP] + 1) * 8;
    // The overflow register holds bits 8 and 9 of the last line number. 0xdf with overflow 0x02
    // gives 0x1df, so the height is 480.
    uint8_t ov = s->cr[VGA_CRTC_OVERFLOW];
    *pheight = (s->cr[VGA_CRTC_V_DISP_END] | ((ov & 0x02) << 7) | ((ov & 0x40) << 3)) + 1;
}

// Returns 0 outside VBE modes, where the depth follows from other registers.
int vga_get_bpp(VGACommonState *s)
{
    return vbe_on(s) ? s->vbe_regs[VBE_DISPI_INDEX_BPP] : 0;
}

bool update_basic_params(VGACommonState *s)
{
    VGADisplayParams p;
    if (s->get_params == vga_get_params || !s->get_params) {
        vga_get_params(s, &p);
    } else {
        s->get_params(s, &p);
    }
    const VGADisplayParams &o = s->params;
    bool changed = p.line_offset != o.line_offset || p.start_addr != o.start_addr ||
                   p.line_compare != o.line_compare || p.hpel != o.hpel ||
                   p.hpel_split != o.hpel_split;
    // o refers to s->params, so the comparison has to be finished before this store; otherwise no
    // change would ever be seen.
    s->params = p;
    return changed;
}
