// Mode queries, palettes and the line drawers of the VGA core: every drawer
// turns one scan line of VRAM into x8r8g8b8 pixels.
//
// Quirks reproduced on purpose: 6-bit DAC components gain two low bits that
// repeat bit 0 (0x01 becomes 0x07), 15/16-bit pixels are widened by shifting
// alone, and the 256-colour planar drawer wraps at 256 KiB.
#include "util/osdep.h"
#include "hw/display/vga/draw.h"
#include "hw/display/include/vga_regs.h"
#include "util/host-utils.h"
#include "util/timer.h"
#include "system/memory.h"
#include "ui/console.h"

#include <algorithm>
#include <array>

#include <immintrin.h>

namespace
{
// Callers pass components of at most eight bits; there is no masking, so a wider one would run
// into its neighbour.
constexpr uint32_t rgb_to_pixel32(unsigned r, unsigned g, unsigned b)
{
    return (r << 16) | (g << 8) | b;
}

// The upper two input bits are ignored. Multiplying bit 0 by 3 fills both low bits at once: 0x21
// gives 0x84 | 3 = 0x87.
uint32_t c6_to_8(uint8_t v)
{
    uint32_t b = v & 0x3f;
    return (b << 2) | ((b & 1) * 3);
}

bool vbe_on(const VGACommonState *s)
{
    return s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED;
}

// The offset is in pixels of four bytes. Going through memcpy avoids any demand on the alignment
// of d.
void put_pixel(uint8_t *d, int x, uint32_t v)
{
    memcpy(d + x * 4, &v, 4);
}

// The mask is worked out again for each byte, so a change of the VBE size takes effect at once and
// no address leaves the masked range.
uint8_t vram_byte(const VGACommonState *s, uint32_t addr)
{
    return s->vram_ptr[addr & vga_draw_mask(s)];
}

// Reads the four plane bytes of planar addresses, with the disabled colour
// planes (AR12) masked off.
struct PlanarReader {
    // Borrowed from the VGA state. A reader is built for one line and must not outlive a change of
    // the VRAM pointer or the registers.
    const uint8_t *vram;
    // Combines the VRAM limit, the 256 KiB wrap and the rounding down to four bytes, so that each
    // read needs a single AND.
    uint32_t addr_mask;
    uint32_t plane_mask;

    explicit PlanarReader(const VGACommonState *s)
        : vram(s->vram_ptr), addr_mask(vga_draw_mask(s) & 0x3fffc), plane_mask(0)
    {
        // Plane k sits in byte k of the word, so enable bit k switches on the eight mask bits from
        // 8 * k. Enable value 0x3 gives 0x0000ffff.
        for (int k = 0; k < 4; k++) {
            if (s->ar[VGA_ATC_PLANE_ENABLE] & (1 << k)) {
                plane_mask |= 0xffu << (8 * k);
            }
        }
    }
    uint32_t operator()(uint32_t addr) const
    {
        uint32_t w;
        memcpy(&w, vram + (addr & addr_mask), 4);
        return w & plane_mask;
    }
};

// Where a palette drawer writes and how many pixels: the line itself, or
// with panning the line and one more group into panning_buf.
struct DrawTarget {
    uint8_t *d;
    // Pixels to write, counted from d. It may end inside a group, so the drawers must check it.
    int count;
    // Where the visible line begins in panning_buf, in pixels; the caller copies from there. It is
    // 0 for a line drawn in place.
    int result;
};

// A drawer cannot start in the middle of a group, so a panned line is drawn from its group start
// into panning_buf and shifted when copied. The cap of width + 16 matches the size
// resize_panning_buf allocates. With pan 3 and scale 2 the copy starts at pixel 6.
DrawTarget draw_target(VGACommonState *s, uint8_t *d, int width, int pan, int group, int scale)
{
    if (pan == 0) {
        return {d, width, 0};
    }
    assert(s->panning_buf);
    return {s->panning_buf, std::min(width + group, width + 16), pan * scale};
}

// Sixteen-colour pixels of one planar word, leftmost first.
ZUVO_ALWAYS_INLINE void line4_pixels(uint32_t w, uint32_t out[8])
{
    // Each plane's expanded byte is shifted by its plane number, so the OR puts the four plane
    // bits of a pixel side by side in one nibble.
    uint32_t v = vga_expand4[w & 0xff] | (vga_expand4[(w >> 8) & 0xff] << 1) |
                 (vga_expand4[(w >> 16) & 0xff] << 2) | (vga_expand4[w >> 24] << 3);
    for (int k = 0; k < 8; k++) {
        out[k] = (v >> (28 - 4 * k)) & 0xf;
    }
}

// Four-colour pixels: planes 0 and 2 give the first four, 1 and 3 the rest.
ZUVO_ALWAYS_INLINE void line2_pixels(uint32_t w, uint32_t out[8])
{
    // Two bits per pixel come from each plane of a pair, the higher plane giving bits 2 and 3 of
    // the index. Four pixels fill 16 bits, so the leftmost sits at bit 12.
    uint32_t first = vga_expand2[w & 0xff] | (vga_expand2[(w >> 16) & 0xff] << 2);
    uint32_t second = vga_expand2[(w >> 8) & 0xff] | (vga_expand2[w >> 24] << 2);
    for (int k = 0; k < 4; k++) {
        out[k] = (first >> (12 - 4 * k)) & 0xf;
        out[4 + k] = (second >> (12 - 4 * k)) & 0xf;
    }
}

// The sixteen-colour palette, entries 0-7 and 8-15, for line4_colours.
struct Palette16 {
    // Eight 32-bit colours per register, which is as many as one AVX2 lane permutation can choose
    // from.
    __m256i lo;
    __m256i hi;
};

// The colours of the eight pixels of a planar word, leftmost first, as
// line4_pixels and the palette give them: lane K shifts bit 7-K of each
// plane byte down to bits 0, 8, 16 and 24, and the multiply by 0x01020408
// gathers those four bits into bits 24-27 without a carry.
ZUVO_ALWAYS_INLINE __m256i line4_colours(uint32_t w, const Palette16 &pal)
{
    // Every lane starts with the whole word and shifts by its own amount, so lane 0 ends up with
    // bit 7, the leftmost pixel, of all four planes.
    __m256i v =
        _mm256_srlv_epi32(_mm256_set1_epi32((int)w), _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    v = _mm256_and_si256(v, _mm256_set1_epi32(0x01010101));
    // With the bits of planes 0 and 3 set, v is 0x01000001; the product is 0x09020408 and the
    // shift leaves index 9.
    __m256i index = _mm256_srli_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(0x01020408)), 24);
    // The permutation looks at the low three bits of each index, so index 9 fetches entry 1 of
    // both halves. The blend then goes by the sign bit of each lane, which is where bit 3 lands
    // after the shift by 28. The casts change the type and not the bits.
    __m256 lo = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(pal.lo, index));
    __m256 hi = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(pal.hi, index));
    // Bit 3 of the index chooses the upper half of the palette.
    return _mm256_castps_si256(
        _mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_slli_epi32(index, 28))));
}

// Draws whole groups while they fit and the remainder pixel by pixel. Sixteen-colour groups take
// the vector path, four-colour groups the scalar one, and both must give the same pixels. Every
// path consumes four bytes of address per eight source pixels.
template <void (*Pixels)(uint32_t, uint32_t[8]), int Scale>
int draw_planar(VGACommonState *s, uint8_t *d, uint32_t addr, int width, int pan)
{
    DrawTarget t = draw_target(s, d, width, pan, 8 * Scale, Scale);
    // The masks are computed once for the line rather than for each group.
    PlanarReader read(s);
    // A compile-time choice by template argument: the vector code reproduces line4_pixels and
    // would give wrong indices for line2_pixels.
    constexpr bool wide = Pixels == line4_pixels;
    Palette16 pal = {};
    if (wide) {
        // Loaded once per line, so last_palette must be up to date before the drawer is called.
        // The unaligned load puts no demand on the array.
        pal.lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s->last_palette));
        pal.hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s->last_palette + 8));
    }
    for (int x = 0; x < t.count; addr += 4) {
        // The stores below write 8 * Scale pixels at once, so a group that would pass the count
        // must go to the bounded loop at the end.
        if (wide && x + 8 * Scale <= t.count) {
            __m256i c = line4_colours(read(addr), pal);
            auto *out = reinterpret_cast<__m256i *>(t.d + x * 4);
            if (Scale == 1) {
                _mm256_storeu_si256(out, c);
            } else {
                // Doubling: colours 0 to 3 are each written twice into the first eight pixels, and
                // colours 4 to 7 fill the next eight.
                _mm256_storeu_si256(
                    out, _mm256_permutevar8x32_epi32(c, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)));
                _mm256_storeu_si256(out + 1, _mm256_permutevar8x32_epi32(
                                                 c, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7)));
            }
            x += 8 * Scale;
            // The address still advances, because the step stands in the loop header.
            continue;
        }
        uint32_t px[8];
        Pixels(read(addr), px);
        // The whole group fits, so the per-pixel bound checks can be left out.
        if (x + 8 * Scale <= t.count) {
            for (int k = 0; k < 8; k++) {
                uint32_t v = s->last_palette[px[k]];
                for (int r = 0; r < Scale; r++) {
                    put_pixel(t.d, x + k * Scale + r, v);
                }
            }
            x += 8 * Scale;
            continue;
        }
        // Last, partial group. With a count of 20 and Scale 1, two full groups cover pixels 0 to
        // 15 and this loop writes the remaining four.
        for (int k = 0; k < 8 && x < t.count; k++) {
            for (int r = 0; r < Scale && x < t.count; r++) {
                put_pixel(t.d, x++, s->last_palette[px[k]]);
            }
        }
    }
    return t.result;
}

// Palette drawer for doubled 256-colour pixels: four bytes make eight pixels. The 256 KiB wrap is
// applied to addr + k, so it also holds inside a group.
int vga_draw_line8d2(VGACommonState *s, uint8_t *d, uint32_t addr, int width, int pan)
{
    DrawTarget t = draw_target(s, d, width, pan, 8, 2);
    for (int x = 0; x < t.count; addr += 4) {
        for (int k = 0; k < 4 && x < t.count; k++) {
            uint32_t v = s->last_palette[vram_byte(s, (addr + k) & 0x3ffff)];
            put_pixel(t.d, x++, v);
            // The count can be odd, in which case the last byte is shown once.
            if (x < t.count) {
                put_pixel(t.d, x++, v);
            }
        }
    }
    return t.result;
}

// Draws one palette index per byte. When panning it writes eight extra pixels, more than the
// largest shift of three that vga_draw_graphic passes for this drawer.
int vga_draw_line8(VGACommonState *s, uint8_t *d, uint32_t addr, int width, int pan)
{
    DrawTarget t = draw_target(s, d, width, pan, 8, 1);
    for (int x = 0; x < t.count; x++) {
        put_pixel(t.d, x, s->last_palette[vram_byte(s, addr + x)]);
    }
    return t.result;
}

// Assembles a pixel from single bytes, so the result does not depend on the host's byte order or
// on alignment, and each byte wraps separately.
template <int Bytes, bool BigEndian> uint32_t direct_pixel(const VGACommonState *s, uint32_t addr)
{
    uint8_t b[4];
    for (int i = 0; i < Bytes; i++) {
        b[i] = vram_byte(s, addr + i);
    }
    // The 16-bit case returns the undivided value for pixel15 and pixel16; the cases below return
    // a finished colour.
    if (Bytes == 2) {
        return BigEndian ? (uint32_t)b[0] << 8 | b[1] : (uint32_t)b[1] << 8 | b[0];
    }
    if (Bytes == 3) {
        return BigEndian ? rgb_to_pixel32(b[0], b[1], b[2]) : rgb_to_pixel32(b[2], b[1], b[0]);
    }
    // The unused byte is the last in little-endian order and the first in big-endian order, hence
    // the different indices.
    return BigEndian ? rgb_to_pixel32(b[1], b[2], b[3]) : rgb_to_pixel32(b[2], b[1], b[0]);
}

// Moves three five-bit fields to the top of their bytes and leaves the low three bits zero. 0x03e0
// becomes 0x00f800, and bit 15 has no effect.
template <bool BigEndian> uint32_t pixel15(const VGACommonState *s, uint32_t addr)
{
    uint32_t v = direct_pixel<2, BigEndian>(s, addr);
    return rgb_to_pixel32((v >> 7) & 0xf8, (v >> 2) & 0xf8, (v << 3) & 0xf8);
}

// Fields of five, six and five bits: 0xffff becomes 0xf8fcf8, so white stays slightly below full
// intensity.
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

// Usable VRAM is the smaller of the VBE size and the mapped size, rounded down to a power of two
// so that an AND wraps addresses. With 0x500000 bytes the mask is 0x3fffff.
uint32_t vga_draw_mask(const VGACommonState *s)
{
    uint64_t limit = std::min<uint64_t>(s->vbe_size, s->vram_ptr_size);
    return limit ? (uint32_t)(pow2floor(limit) - 1) : 0;
}

// vga_draw_graphic picks a drawer by number and reaches a big-endian one by adding a fixed
// distance, so both direct-colour blocks must keep the same order of depths.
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
        // Selects how the 8-bit DAC index is put together: four page bits above four register
        // bits, or two above six. Either way it stays within 0 to 255. Page 0xc and register 0x07
        // give 0xc7 in both cases.
        if (s->ar[VGA_ATC_MODE] & 0x80) {
            v = ((s->ar[VGA_ATC_COLOR_PAGE] & 0xf) << 4) | (v & 0xf);
        } else {
            v = ((s->ar[VGA_ATC_COLOR_PAGE] & 0xc) << 4) | (v & 0x3f);
        }
        const uint8_t *p = &s->palette[v * 3];
        uint32_t col = rgb_to_pixel32(c6_to_8(p[0]), c6_to_8(p[1]), c6_to_8(p[2]));
        // last_palette is what the drawers read, so it is brought up to date here, and the result
        // tells the caller that lines already drawn have the wrong colours.
        if (col != s->last_palette[i]) {
            s->last_palette[i] = col;
            changed = true;
        }
    }
    return changed;
}

// Fills the same last_palette as update_palette16, so after a change between the two kinds of mode
// the entries that differ are reported as changed.
bool update_palette256(VGACommonState *s)
{
    bool changed = false;
    for (int i = 0; i < 256; i++) {
        const uint8_t *p = &s->palette[i * 3];
        // An 8-bit DAC value is used as it is; otherwise the component is widened from six bits.
        uint32_t col = s->dac_8bit ? rgb_to_pixel32(p[0], p[1], p[2])
                                   : rgb_to_pixel32(c6_to_8(p[0]), c6_to_8(p[1]), c6_to_8(p[2]));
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
        // Together these three values switch off the split and the panning: the compare line lies
        // beyond ordinary heights, and vga_draw_graphic derives a shift of 0 from 8.
        params->line_compare = 65535;
        params->hpel = 8;
        params->hpel_split = false;
        return;
    }
    // The register counts in units of eight bytes: 0x28 gives 320 bytes per row.
    params->line_offset = s->cr[VGA_CRTC_OFFSET] << 3;
    // The start address counts groups of four plane bytes; the drawing functions multiply it by 4
    // to get a byte offset.
    params->start_addr = (s->cr[0x0c] << 8) | s->cr[0x0d];
    // Bits 8 and 9 are spread over two other registers. With all ten bits set the value is 1023.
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
    // Bit 1 of the overflow register moves to bit 8 and bit 6 to bit 9. The register holds the
    // last line, so 0x8f with overflow 0x02 means 0x18f + 1 = 400 lines.
    uint8_t ov = s->cr[VGA_CRTC_OVERFLOW];
    *pheight = (s->cr[VGA_CRTC_V_DISP_END] | ((ov & 0x02) << 7) | ((ov & 0x40) << 3)) + 1;
}

// Zero stands for "no VBE depth"; vga_draw_graphic then picks the drawer from the shift mode.
int vga_get_bpp(VGACommonState *s)
{
    return vbe_on(s) ? s->vbe_regs[VBE_DISPI_INDEX_BPP] : 0;
}

bool update_basic_params(VGACommonState *s)
{
    VGADisplayParams p;
    // A null hook means the standard query, which is called directly.
    if (s->get_params == vga_get_params || !s->get_params) {
        vga_get_params(s, &p);
    } else {
        s->get_params(s, &p);
    }
    const VGADisplayParams &o = s->params;
    // The old values are read through a reference to s->params, so the new ones may be stored only
    // after this comparison.
    bool changed = p.line_offset != o.line_offset || p.start_addr != o.start_addr ||
                   p.line_compare != o.line_compare || p.hpel != o.hpel ||
                   p.hpel_split != o.hpel_split;
    s->params = p;
    return changed;
}

// ---- Graphics modes --------------------------------------------------------------------------

namespace
{
// VBE modes have their own copy of the sequencer registers, so clocking bits must be read through
// here to match the active mode.
uint8_t effective_sr(const VGACommonState *s, int idx)
{
    return vbe_on(s) ? s->sr_vbe[idx] : s->sr[idx];
}

// An installed hook takes precedence over the standard query; a null hook is allowed.
int current_bpp(VGACommonState *s)
{
    return s->get_bpp ? s->get_bpp(s) : vga_get_bpp(s);
}

void current_resolution(VGACommonState *s, int *w, int *h)
{
    if (s->get_resolution) {
        s->get_resolution(s, w, h);
    } else {
        vga_get_resolution(s, w, h);
    }
}

// Leaves room for width + 16 zeroed pixels, the most that draw_target lets a drawer write.
// Pointers to the old buffer are invalid afterwards.
void resize_panning_buf(VGACommonState *s, int width)
{
    g_free(s->panning_buf);
    s->panning_buf = static_cast<uint8_t *>(g_malloc0((size_t)(width + 16) * 4));
}

// The snapshot of the frame's VRAM and the bytes it covers.
struct DirtySnap {
    // Stays null on a full update, when no line is tested. vga_draw_graphic frees it at the end of
    // the frame.
    DirtyBitmapSnapshot *snap = nullptr;
    uint64_t lo = 0;
    // Exclusive end of the range, in bytes of VRAM.
    uint64_t hi = 0;
};

bool range_dirty(VGACommonState *s, const DirtySnap &ds, uint64_t a, uint64_t len)
{
    if (a < ds.lo || a + len > ds.hi) {
        return true; // outside what was snapshotted: draw rather than miss it
    }
    return memory_region_snapshot_get_dirty(&s->vram, ds.snap, a, len);
}

// A line can wrap at the mask, in which case its last byte lies below its first and two pieces are
// tested. With mask 0xffff, address 0xfff0 and 0x20 bytes, these are 0xfff0 to 0xffff and 0 to
// 0xf.
bool line_dirty(VGACommonState *s, const DirtySnap &ds, uint32_t addr, int bwidth)
{
    uint32_t mask = vga_draw_mask(s);
    uint64_t a = addr & mask;
    uint64_t b = (addr + bwidth - 1) & mask;
    if (b >= a) {
        return range_dirty(s, ds, a, b - a + 1);
    }
    return range_dirty(s, ds, a, (uint64_t)mask + 1 - a) || range_dirty(s, ds, 0, b + 1);
}
} // namespace

// Draws one frame: read the mode, choose a drawer, get a matching surface, then visit each line
// and redraw those that changed. The surface either holds converted pixels (shadow) or points
// straight into VRAM, in which case lines are only reported to the console.
void vga_draw_graphic(VGACommonState *s, bool full_update)
{
    DisplaySurface *surface = zuvo_console_surface(s->con);
    // The |= does not short-circuit, so the parameters are refreshed even when a full update is
    // already due.
    full_update |= update_basic_params(s);
    int width, height;
    current_resolution(s, &width, &height);
    int depth = current_bpp(s);
    if (width <= 0 || height <= 0) {
        return;
    }
    // Shift mode 0 is sixteen-colour, 1 four-colour, and 2 or 3 select the 256-colour and
    // direct-colour drawers. A change alters the meaning of every byte, hence the full update.
    uint8_t shift = (s->gr[VGA_GFX_MODE] >> 5) & 3;
    uint8_t dscan = (s->cr[VGA_CRTC_MAX_SCAN] >> 7) & 1;
    if (shift != s->shift_control || dscan != s->double_scan) {
        full_update = true;
        s->shift_control = shift;
        s->double_scan = dscan;
    }

    int hpel = s->params.hpel;
    int v, bits;
    bool div2 = effective_sr(s, VGA_SEQ_CLOCK_MODE) & VGA_SR01_CLOCK_DIV2;
    bool palette = true;
    if (shift == 0) {
        v = div2 ? VGA_DRAW_LINE4D2 : VGA_DRAW_LINE4;
        // Four plane bytes for eight pixels make four bits a pixel. The doubled drawers need half
        // of that, so the line size below is an upper bound for them.
        bits = 4;
    } else if (shift == 1) {
        v = div2 ? VGA_DRAW_LINE2D2 : VGA_DRAW_LINE2;
        bits = 4;
    } else {
        // Distance from a little-endian drawer to its big-endian twin in the drawer table.
        int be = s->big_endian_fb ? VGA_DRAW_LINE15_BE - VGA_DRAW_LINE15_LE : 0;
        if (depth == 8) {
            v = VGA_DRAW_LINE8;
            bits = 8;
        } else if (depth == 15 || depth == 16 || depth == 24 || depth == 32) {
            // Direct colour: 15 and 16 bpp take two bytes a pixel.
            static const int first[4] = {VGA_DRAW_LINE15_LE, VGA_DRAW_LINE16_LE, VGA_DRAW_LINE24_LE,
                                         VGA_DRAW_LINE32_LE};
            // Depths 15, 16, 24 and 32 map to 0, 1, 2 and 3; 15 needs its own case because 15 / 8
            // - 1 would be 0 only by rounding.
            int k = depth == 15 ? 0 : depth / 8 - 1;
            v = first[k] + be;
            bits = depth == 15 ? 16 : depth;
            palette = false;
        } else {
            // Any other depth, including the 0 reported outside VBE modes, means doubled
            // 256-colour pixels.
            v = VGA_DRAW_LINE8D2;
            bits = 4;
        }
    }
    int pan = 0;
    // Bytes of VRAM behind one line, rounded up: 640 pixels of four bits take 320. The product is
    // formed in 64 bits so that a large width cannot overflow.
    int bwidth = (int)(((int64_t)width * bits + 7) / 8);
    if (palette) {
        bool wide = shift >= 2;
        // The palette must be refreshed before any line is drawn, and a change forces a full
        // update because VRAM itself stays clean.
        full_update |= wide ? update_palette256(s) : update_palette16(s);
        // A panned line shows pixels from the next group, so writes to those four bytes have to
        // count as changes too.
        if (hpel & 7) {
            bwidth += 4;
        }
        // In 256-colour modes the panning value advances by two per source pixel: 6 means three
        // pixels, which the doubled drawer turns into six screen pixels.
        pan = wide ? (hpel >> 1) & 3 : hpel & 7;
    }
    vga_draw_line_func *draw_line = vga_draw_line_table[v];

    uint32_t line_offset = s->params.line_offset;
    uint64_t start = (uint64_t)s->params.start_addr * 4;
    // Exclusive end of the frame. The last line contributes its visible bytes and not a whole line
    // offset.
    uint64_t end = start + (uint64_t)line_offset * (height - 1) + bwidth;
    uint64_t fits = std::min<uint64_t>(s->vbe_size, s->vram_ptr_size);
    bool wraps = end > fits;
    // When either mode bit is clear, the loop below replaces address bits with row bits, so lines
    // can fall outside the plain start-to-end range.
    bool interleave = (s->cr[VGA_CRTC_MODE] & 3) != 3;
    DirtySnap ds;
    if (wraps || interleave) {
        ds.lo = 0;
        ds.hi = s->vbe_size;
    } else {
        // The part below a split is read from address 0, so the snapshot has to begin there if the
        // split line is on the screen.
        ds.lo = s->params.line_compare < (uint32_t)height ? 0 : start;
        ds.hi = end;
    }

    pixman_format_code_t format = zuvo_default_pixman_format(depth, !s->big_endian_fb);
    // Direct display of VRAM needs an unbroken frame in a format the console accepts; palette
    // modes and wrapped frames must be converted.
    bool shadow = wraps || s->force_shadow || palette || !format ||
                  !zuvo_console_check_format(s->con, format);
    bool byteswap = s->big_endian_fb;
    // The surface is kept if geometry and kind both match; comparing shadow with the sharing flag
    // catches a change between a private and a VRAM-backed surface.
    if (surface && line_offset == s->last_line_offset && (uint32_t)width == s->last_width &&
        (uint32_t)height == s->last_height && (uint32_t)depth == s->last_depth &&
        byteswap == s->last_byteswap && shadow == !is_buffer_shared(surface) &&
        surface_width(surface) == width && surface_height(surface) == height) {
        resize_panning_buf(s, width);
        // A VRAM-backed surface is tied to its start address, so scrolling the start needs a new
        // surface and not a redraw.
        if (!shadow && (full_update || surface_data(surface) != s->vram_ptr + start)) {
            surface = zuvo_create_displaysurface_from(width, height, format, (int)line_offset,
                                                      s->vram_ptr + start);
            zuvo_console_set_surface(s->con, surface);
        }
    } else {
        s->last_line_offset = line_offset;
        s->last_width = width;
        s->last_height = height;
        s->last_depth = depth;
        s->last_byteswap = byteswap;
        resize_panning_buf(s, width);
        if (shadow) {
            zuvo_console_resize(s->con, width, height);
        } else {
            zuvo_console_set_surface(s->con, zuvo_create_displaysurface_from(width, height, format,
                                                                             (int)line_offset,
                                                                             s->vram_ptr + start));
        }
        // The resize or replacement above may have put another surface in place, so the old
        // pointer must not be used any more.
        surface = zuvo_console_surface(s->con);
        full_update = true;
    }
    if (!surface) {
        return;
    }
    if (shadow && s->cursor_invalidate) {
        s->cursor_invalidate(s);
    }
    // On a full update every line is drawn without a dirty test, so no snapshot is taken.
    // Otherwise fetching and clearing happen in one call, before the lines are read.
    if (!full_update) {
        ds.snap = memory_region_snapshot_and_clear_dirty(&s->vram, ds.lo, ds.hi - ds.lo,
                                                         DIRTY_MEMORY_VGA);
    }

    uint8_t cr17 = s->cr[VGA_CRTC_MODE];
    // Extra repeats of each row. A maximum scan of 1 gives 1, so each row appears twice; with
    // double scan it is (2 << 1) - 1 = 3, four times. With mode bit 0 clear the scan count is not
    // used for repeats, just the double-scan flag.
    int multi_scan = (cr17 & 1) ? ((((s->cr[VGA_CRTC_MAX_SCAN] & 0x1f) + 1) << dscan) - 1) : dscan;
    int multi_run = multi_scan;
    // Row bits that are fed into the address. The base address moves on when all of them are set
    // in y1: each row for 0, every second row for 1.
    uint32_t m = (cr17 & 3) ^ 3;
    uint32_t addr1 = (uint32_t)start;
    uint32_t y1 = 0;
    int y_start = -1;
    uint8_t *d = static_cast<uint8_t *>(surface_data(surface));
    int stride = surface_stride(surface);
    for (int y = 0; y < height; y++) {
        uint32_t addr = addr1;
        if (!(cr17 & 1)) {
            // Row bit 0 replaces address bit 13 or 14, so odd rows come from a second bank: with
            // bit 13 they lie 0x2000 bytes above the even ones.
            int shift_bit = (cr17 & 0x40) ? 14 : 13;
            addr = (addr & ~(1u << shift_bit)) | ((y1 & 1) << shift_bit);
        }
        if (!(cr17 & 2)) {
            // Row bit 1 becomes address bit 15, as 2 << 14 is 0x8000.
            addr = (addr & ~0x8000u) | ((y1 & 2) << 14);
        }
        bool update =
            full_update || line_dirty(s, ds, addr, bwidth) ||
            (y < VGA_MAX_SCANLINES && (s->invalidated_y_table[y >> 5] & (1u << (y & 0x1f))));
        if (update) {
            // Neighbouring updated lines are gathered into one run and reported together; -1 means
            // that no run is open.
            if (y_start < 0) {
                y_start = y;
            }
            // Without a shadow the surface already shows the VRAM bytes, and the line just has to
            // be reported.
            if (shadow) {
                uint8_t *row = d + (size_t)y * stride;
                if (pan) {
                    int pos = draw_line(s, row, addr, width, pan);
                    // The drawer filled panning_buf and returned the first visible pixel, so
                    // exactly one line width is copied from there.
                    memcpy(row, s->panning_buf + (size_t)pos * 4, (size_t)width * 4);
                } else {
                    draw_line(s, row, addr, width, 0);
                }
                // Has to follow the pixels of the row, which would otherwise overwrite the cursor.
                if (s->cursor_draw_line) {
                    s->cursor_draw_line(s, row, y);
                }
            }
        } else if (y_start >= 0) {
            zuvo_console_update(s->con, 0, y_start, width, y - y_start);
            y_start = -1;
        }
        if (multi_run) {
            multi_run--;
        } else {
            if ((y1 & m) == m) {
                addr1 += line_offset;
            }
            y1++;
            multi_run = multi_scan;
        }
        // Split screen: the lines after the compare line start again at address 0. The test comes
        // after the row step, so that the step cannot move the new address.
        if ((uint32_t)y == s->params.line_compare) {
            addr1 = 0;
            if (s->params.hpel_split) {
                pan = 0;
            }
        }
    }
    // Reports a run that reaches the bottom line, which the loop had no later line to close.
    if (y_start >= 0) {
        zuvo_console_update(s->con, 0, y_start, width, height - y_start);
    }
    g_free(ds.snap);
    // The marks apply to one frame and have been used by now.
    memset(s->invalidated_y_table, 0, sizeof(s->invalidated_y_table));
}

namespace
{
// The values 0 and 1 equal the graphics bit of the register, which is assigned without
// translation; 2 cannot come from that bit.
enum { GMODE_TEXT = 0, GMODE_GRAPH = 1, GMODE_BLANK = 2 };
} // namespace

// ---- Text modes ------------------------------------------------------------------------------

namespace
{
// Time between two phase changes, so a full on-and-off cycle takes twice as long.
constexpr int CURSOR_BLINK_MS = 266;
constexpr int CHAR_BLINK_MS = 533;

// Cell geometry of the text mode; false when there is nothing to draw.
struct TextGeometry {
    // Cell width and height are in pixels, the other two in cells.
    int cw, cheight, cols, rows;
};

// Fills g even when it returns false, and vga_update_text relies on that for its message. The
// upper limit protects last_ch_attr, which has one entry per cell.
bool text_geometry(VGACommonState *s, TextGeometry *g)
{
    g->cheight = (s->cr[VGA_CRTC_MAX_SCAN] & 0x1f) + 1;
    uint8_t sr1 = effective_sr(s, VGA_SEQ_CLOCK_MODE);
    // Halving the clock doubles the eight columns to 16; otherwise sequencer bit 0 chooses between
    // 8 and 9 pixels.
    g->cw = (sr1 & VGA_SR01_CLOCK_DIV2) ? 16 : (sr1 & 1) ? 8 : 9;
    g->cols = s->cr[VGA_CRTC_H_DISP] + 1;
    if (s->cr[VGA_CRTC_V_TOTAL] == 100) {
        g->rows = 100;
        return g->cols * g->rows <= VGA_MAX_TEXT_CELLS;
    }
    uint8_t ov = s->cr[VGA_CRTC_OVERFLOW];
    int vde = s->cr[VGA_CRTC_V_DISP_END] | ((ov & 0x02) << 7) | ((ov & 0x40) << 3);
    // Divides the visible lines by the cell height, which is at least 1. With 400 lines and a
    // height of 16 there are 25 rows.
    g->rows = (vde + 1) / g->cheight;
    int cells = g->cols * g->rows;
    return cells >= 2 && cells <= VGA_MAX_TEXT_CELLS;
}

// A solid glyph: every row, every column set.
const uint8_t *cursor_glyph()
{
    // Built once and laid out like a font in VRAM, with one used byte in four, so that draw_glyph
    // can take it unchanged. 32 rows are the largest cell height.
    static const auto glyph = [] {
        std::array<uint8_t, 32 * 4> g{};
        for (size_t i = 0; i < g.size(); i += 4) {
            g[i] = 0xff;
        }
        return g;
    }();
    return glyph.data();
}

// Font rows lie four bytes apart because glyphs are stored in one plane of interleaved VRAM. Bit 7
// is the leftmost column, and h must not exceed the 32 rows a glyph holds.
void draw_glyph(uint8_t *d, int stride, const uint8_t *font, int h, int cw, uint32_t fg,
                uint32_t bg, bool dup9)
{
    for (int r = 0; r < h; r++, font += 4, d += stride) {
        uint8_t bits = *font;
        int x = 0;
        for (int b = 7; b >= 0; b--) {
            uint32_t c = ((bits >> b) & 1) ? fg : bg;
            put_pixel(d, x++, c);
            if (cw == 16) {
                put_pixel(d, x++, c);
            }
        }
        if (cw == 9) {
            // The ninth column has no font bit. It repeats the eighth for line-drawing characters,
            // so that they join up, and is background otherwise.
            put_pixel(d, x, (dup9 && (bits & 1)) ? fg : bg);
        }
    }
}
} // namespace

// Redraws the cells whose character or attribute differs from last_ch_attr, and all of them when
// something outside the cells changed, such as fonts, palette, size or blink phase.
void vga_draw_text(VGACommonState *s, bool full_update)
{
    uint8_t sr3 = s->sr[VGA_SEQ_CHARACTER_MAP];
    // Three scattered bits form a font number from 0 to 7, each font taking 0x8000 bytes of
    // interleaved VRAM. The 2 selects the plane that holds glyphs: a register value of 0x01 gives
    // font 2 at 0x10002.
    uint32_t offset_a = ((((sr3 & 3) << 1) | ((sr3 >> 4) & 1)) * 0x8000) + 2;
    uint32_t offset_b = (((((sr3 >> 2) & 3) << 1) | ((sr3 >> 5) & 1)) * 0x8000) + 2;
    // The cell cache knows characters and not glyph shapes, so a write to plane 2 has to force a
    // full update.
    if (offset_a != s->font_offsets[0] || offset_b != s->font_offsets[1] ||
        (s->plane_updated & (1 << 2)) || s->has_chain4_alias) {
        s->font_offsets[0] = offset_a;
        s->font_offsets[1] = offset_b;
        full_update = true;
    }
    // Cleared after the test above; the other order would lose font changes.
    s->plane_updated = 0;
    full_update |= update_basic_params(s);

    TextGeometry g;
    if (!text_geometry(s, &g)) {
        return;
    }
    DisplaySurface *surface = zuvo_console_surface(s->con);
    int scr_w = g.cols * g.cw, scr_h = g.rows * g.cheight;
    // last_width and last_height count cells here but pixels in graphics modes, and a nonzero
    // last_depth reveals that graphics were drawn last. A shared surface lies in VRAM and must not
    // be painted with text.
    if (!surface || surface_width(surface) != scr_w || surface_height(surface) != scr_h ||
        is_buffer_shared(surface) || (uint32_t)g.cols != s->last_width ||
        (uint32_t)g.rows != s->last_height || g.cheight != s->last_ch || g.cw != s->last_cw ||
        s->last_depth) {
        s->last_scr_width = scr_w;
        s->last_scr_height = scr_h;
        zuvo_console_resize(s->con, scr_w, scr_h);
        zuvo_console_text_resize(s->con, g.cols, g.rows);
        s->last_depth = 0;
        s->last_width = g.cols;
        s->last_height = g.rows;
        s->last_ch = g.cheight;
        s->last_cw = g.cw;
        update_palette16(s);
        full_update = true;
    } else {
        full_update |= update_palette16(s);
    }
    // Passes the request on to vga_update_text. It is set before full_update_gfx is looked at, so
    // a request coming from that function is not sent straight back.
    if (full_update) {
        s->full_update_text = true;
    }
    if (s->full_update_gfx) {
        s->full_update_gfx = false;
        full_update = true;
    }
    surface = zuvo_console_surface(s->con);
    if (!surface) {
        return;
    }

    uint32_t start = s->params.start_addr;
    // Position relative to the first visible cell. A cursor before the start wraps to a huge
    // number, 0x10 - 0x50 = 0xffffffc0, which the range tests below reject.
    uint32_t cursor_offset =
        (((uint32_t)s->cr[VGA_CRTC_CURSOR_HI] << 8) | s->cr[VGA_CRTC_CURSOR_LO]) - start;
    if (cursor_offset != s->cursor_offset || s->cr[VGA_CRTC_CURSOR_START] != s->cursor_start ||
        s->cr[VGA_CRTC_CURSOR_END] != s->cursor_end) {
        // A cell value has 16 bits and never equals UINT32_MAX, so both the cell the cursor left
        // and the one it enters are redrawn.
        if (s->cursor_offset < VGA_MAX_TEXT_CELLS) {
            s->last_ch_attr[s->cursor_offset] = UINT32_MAX;
        }
        if (cursor_offset < VGA_MAX_TEXT_CELLS) {
            s->last_ch_attr[cursor_offset] = UINT32_MAX;
        }
        s->cursor_offset = cursor_offset;
        s->cursor_start = s->cr[VGA_CRTC_CURSOR_START];
        s->cursor_end = s->cr[VGA_CRTC_CURSOR_END];
    }

    int64_t now = zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL);
    if (now >= s->cursor_blink_time) {
        s->cursor_blink_time = now + CURSOR_BLINK_MS;
        s->cursor_visible_phase = !s->cursor_visible_phase;
    }
    bool blink_enable = s->ar[VGA_ATC_MODE] & 0x08;
    if (now >= s->blink_time) {
        s->blink_time = now + CHAR_BLINK_MS;
        s->blink_visible_phase = !s->blink_visible_phase;
        // Cells do not change when the blink phase does, so they are redrawn explicitly, but not
        // while blinking is off.
        full_update |= blink_enable;
    }

    uint8_t *dest = static_cast<uint8_t *>(surface_data(surface));
    int stride = surface_stride(surface);
    uint64_t vram_end = std::min<uint64_t>(s->vram_size, s->vram_ptr_size);
    uint64_t addr1 = (uint64_t)start * 4;
    uint32_t *ch_attr = s->last_ch_attr;
    bool dup9_enable = s->ar[VGA_ATC_MODE] & 0x04;
    int cur_start = s->cr[VGA_CRTC_CURSOR_START] & 0x1f;
    // The end is limited to the last row of the cell, which keeps the cursor inside it. A start
    // beyond the end hides the cursor.
    int cur_end = std::min<int>(s->cr[VGA_CRTC_CURSOR_END] & 0x1f, g.cheight - 1);
    bool cursor_on = !(s->cr[VGA_CRTC_CURSOR_START] & 0x20) && s->cursor_visible_phase &&
                     cur_start <= cur_end && cur_start < g.cheight;
    // The sum is taken in 32 bits and undoes any wrap in cursor_offset, giving back the cursor
    // register's address. Comparing addresses also finds the cursor below a split.
    const uint64_t cursor_addr = (uint64_t)(start + cursor_offset) * 4;
    for (int cy = 0, line = 0; cy < g.rows; cy++, line += g.cheight) {
        uint64_t src = addr1;
        // Span of redrawn cells in this row; cx_max stays -1 if there are none.
        int cx_min = g.cols, cx_max = -1;
        uint8_t *row = dest + (size_t)line * stride;
        for (int cx = 0; cx < g.cols; cx++, src += 4, ch_attr++) {
            if (src + 2 > vram_end) {
                // Skips the cache entries of the cells that were not visited, so that the next row
                // again starts at its own entries.
                ch_attr += g.cols - cx;
                break;
            }
            uint32_t ch_att = s->vram_ptr[src] | ((uint32_t)s->vram_ptr[src + 1] << 8);
            bool is_cursor = src == cursor_addr;
            // The cursor cell is redrawn on every pass, which is how its blinking shows without a
            // full update.
            if (!full_update && ch_att == *ch_attr && !is_cursor) {
                continue;
            }
            *ch_attr = ch_att;
            cx_min = std::min(cx_min, cx);
            cx_max = std::max(cx_max, cx);
            uint8_t ch = ch_att & 0xff, attr = ch_att >> 8;
            uint32_t bg, fg;
            // With blinking on, attribute bit 7 is the blink flag and leaves eight background
            // colours; in the hidden phase the text takes the background colour. Attribute 0x9e
            // has background 1 when blinking is enabled and 9 when not.
            if (blink_enable) {
                bg = s->last_palette[(attr >> 4) & 7];
                fg = ((attr & 0x80) && !s->blink_visible_phase) ? bg : s->last_palette[attr & 0x0f];
            } else {
                bg = s->last_palette[attr >> 4];
                fg = s->last_palette[attr & 0x0f];
            }
            // Attribute bit 3 chooses between the two fonts. A glyph takes 128 bytes: 32 rows,
            // four bytes apart.
            uint32_t font_off = s->font_offsets[(attr & 0x08) ? 1 : 0] + ch * 128u;
            const uint8_t *font = s->vram_ptr + font_off;
            bool dup9 = dup9_enable && ch >= 0xb0 && ch <= 0xdf;
            uint8_t *d = row + (size_t)cx * g.cw * 4;
            draw_glyph(d, stride, font, g.cheight, g.cw, fg, bg, dup9);
            // Drawn over the finished glyph, covering the cursor's rows with the foreground
            // colour.
            if (is_cursor && cursor_on) {
                draw_glyph(d + (size_t)cur_start * stride, stride, cursor_glyph(),
                           cur_end - cur_start + 1, g.cw, fg, bg, dup9);
            }
        }
        if (cx_max >= 0) {
            zuvo_console_update(s->con, cx_min * g.cw, line, (cx_max - cx_min + 1) * g.cw,
                                g.cheight);
        }
        addr1 += s->params.line_offset;
        if (line < (int)s->params.line_compare && (int)s->params.line_compare <= line + g.cheight) {
            addr1 = 0;
        }
    }
}

// ---- The text-cell image ------------------------------------------------------------------

namespace
{
constexpr int MSG_WIDTH = 60;
constexpr int MSG_HEIGHT = 3;

// The text image's cell of a VRAM cell word: character, foreground and
// background colour, bold from the intensity bit, the top byte kept.
uint32_t text_cell(uint32_t v)
{
    // Attribute bit 3 moves to bit 21 as bold and the background's three bits move down by one,
    // next to the foreground. 0x1f41 becomes 0x200f41; the blink bit is dropped.
    return (v & 0xff0007ff) | ((v & 0x800) << 10) | ((v >> 1) & 0x3800);
}

// Records the message size as the last text size, so a later text mode of any other size is
// treated as a resize.
void text_message(VGACommonState *s, uint32_t *chardata, const char *msg)
{
    s->last_text_width = MSG_WIDTH;
    s->last_text_height = MSG_HEIGHT;
    zuvo_console_text_set_cursor(s->con, -1, -1);
    zuvo_console_text_resize(s->con, MSG_WIDTH, MSG_HEIGHT);
    for (int i = 0; i < MSG_WIDTH * MSG_HEIGHT; i++) {
        chardata[i] = ' ';
    }
    size_t len = std::min<size_t>(strlen(msg), 79);
    // Keeps the message within one row, so the subtraction below cannot go negative.
    len = std::min<size_t>(len, MSG_WIDTH);
    // Centres the text in the middle row: 14 characters start at column 23, which is cell 83.
    uint32_t *row = chardata + MSG_WIDTH * (MSG_HEIGHT / 2) + (MSG_WIDTH - len) / 2;
    for (size_t i = 0; i < len; i++) {
        // Without the cast a character above 0x7f could be sign-extended into the attribute bits.
        row[i] = 0x00200100 | (uint8_t)msg[i];
    }
    zuvo_console_text_update(s->con, 0, 0, MSG_WIDTH, MSG_HEIGHT);
}
} // namespace

// Keeps chardata in step with text memory. It shares the mode, the parameters and the cell size
// with the pixel path, so whenever it stores a new value first it sets full_update_gfx; otherwise
// vga_draw_text would see nothing to redraw.
void vga_update_text(void *opaque, uint32_t *chardata)
{
    VGACommonState *s = static_cast<VGACommonState *>(opaque);
    bool full_update = false;
    // UINT32_MAX is a request to rebuild the whole image, replaced by 0 once it has been seen.
    if (s->last_text_width == UINT32_MAX) {
        s->last_text_width = 0;
        full_update = true;
    }
    char msg[80];
    int graphic_mode = (s->ar_index & 0x20) ? (s->gr[VGA_GFX_MISC] & 1) : GMODE_BLANK;
    if (graphic_mode == GMODE_BLANK) {
        // The message is written on entry to the mode or on request, not on every call.
        if (s->graphic_mode != GMODE_BLANK || full_update) {
            s->graphic_mode = GMODE_BLANK;
            text_message(s, chardata, "VGA Blank mode");
        }
        return;
    }
    if (graphic_mode == GMODE_GRAPH) {
        if (s->graphic_mode != GMODE_GRAPH || full_update) {
            s->graphic_mode = GMODE_GRAPH;
            int w, h;
            current_resolution(s, &w, &h);
            snprintf(msg, sizeof(msg), "%i x %i Graphic mode", w, h);
            text_message(s, chardata, msg);
        }
        return;
    }
    if (s->graphic_mode != GMODE_TEXT) {
        s->graphic_mode = GMODE_TEXT;
        s->full_update_gfx = true;
        full_update = true;
    }
    if (update_basic_params(s)) {
        s->full_update_gfx = true;
        full_update = true;
    }
    TextGeometry g;
    bool drawable = text_geometry(s, &g);
    if (!drawable) {
        // Too many cells get a message; a screen of fewer than two cells leaves the image as it
        // was.
        if (full_update && g.cols * g.rows > VGA_MAX_TEXT_CELLS) {
            snprintf(msg, sizeof(msg), "%i x %i Text mode", g.cols, g.rows);
            text_message(s, chardata, msg);
        }
        return;
    }
    if ((uint32_t)g.cols != s->last_text_width || (uint32_t)g.rows != s->last_text_height ||
        g.cw != s->last_cw || g.cheight != s->last_ch) {
        s->last_scr_width = g.cols * g.cw;
        s->last_scr_height = g.rows * g.cheight;
        zuvo_console_resize(s->con, s->last_scr_width, s->last_scr_height);
        zuvo_console_text_resize(s->con, g.cols, g.rows);
        s->last_text_width = g.cols;
        s->last_text_height = g.rows;
        s->last_cw = g.cw;
        s->last_ch = g.cheight;
        s->last_depth = 0;
        s->full_update_gfx = true;
        full_update = true;
    }
    // The counterpart of full_update_gfx: vga_draw_text asks for a complete image after a full
    // redraw.
    if (s->full_update_text) {
        s->full_update_text = false;
        full_update = true;
    }

    uint32_t start = s->params.start_addr;
    uint32_t cursor_offset =
        (((uint32_t)s->cr[VGA_CRTC_CURSOR_HI] << 8) | s->cr[VGA_CRTC_CURSOR_LO]) - start;
    if (full_update || cursor_offset != s->cursor_offset ||
        s->cr[VGA_CRTC_CURSOR_START] != s->cursor_start ||
        s->cr[VGA_CRTC_CURSOR_END] != s->cursor_end) {
        s->cursor_offset = cursor_offset;
        s->cursor_start = s->cr[VGA_CRTC_CURSOR_START];
        s->cursor_end = s->cr[VGA_CRTC_CURSOR_END];
        // Read as signed, a cursor before the first visible cell is negative. It is hidden in the
        // same way as one beyond the last cell or one switched off.
        int32_t off = (int32_t)cursor_offset;
        if (off < 0 || off >= g.cols * g.rows || (s->cr[VGA_CRTC_CURSOR_START] & 0x20)) {
            zuvo_console_text_set_cursor(s->con, -1, -1);
        } else {
            // Cell number to column and row: 85 in an 80-column mode is column 5 of row 1.
            zuvo_console_text_set_cursor(s->con, off % g.cols, off / g.cols);
        }
    }

    // Cells past the end of the memory behind vram_ptr read as zero.
    uint64_t vram_end = std::min<uint64_t>(s->vram_size, s->vram_ptr_size);
    uint64_t src = (uint64_t)start * 4;
    int size = g.cols * g.rows;
    int first = -1, last = -1;
    for (int i = 0; i < size; i++, src += 4) {
        uint32_t v = 0;
        if (src + 4 <= vram_end) {
            memcpy(&v, s->vram_ptr + src, 4);
        }
        uint32_t c = text_cell(v);
        // chardata still holds the previous image and serves as the cache to compare with, so the
        // caller has to pass the same contents back.
        if (full_update || chardata[i] != c) {
            chardata[i] = c;
            if (first < 0) {
                first = i;
            }
            last = i;
        }
    }
    if (full_update) {
        zuvo_console_text_update(s->con, 0, 0, g.cols, g.rows);
    } else if (first >= 0) {
        // Reports whole rows from the first to the last change. Cells 85 to 250 at 80 columns are
        // rows 1 to 3.
        int y0 = first / g.cols, y1 = last / g.cols;
        zuvo_console_text_update(s->con, 0, y0, g.cols, y1 - y0 + 1);
    }
}

// ---- The display update ----------------------------------------------------------------------

namespace
{

// Blackens the screen once, when the mode is entered. Without a recorded screen size there is
// nothing to create or clear.
void vga_draw_blank(VGACommonState *s, bool full_update)
{
    if (!full_update || !s->last_scr_width || !s->last_scr_height) {
        return;
    }
    DisplaySurface *surface = zuvo_console_surface(s->con);
    // A shared surface lies in VRAM, and clearing it would erase the guest's memory, so a private
    // one is put in its place first.
    if (!surface || is_buffer_shared(surface)) {
        zuvo_console_set_surface(
            s->con, zuvo_create_displaysurface((int)s->last_scr_width, (int)s->last_scr_height));
        surface = zuvo_console_surface(s->con);
    }
    if (!surface) {
        return;
    }
    uint8_t *d = static_cast<uint8_t *>(surface_data(surface));
    // Bytes of visible pixels; the stride may be larger, so each row is cleared separately.
    int w = surface_width(surface) * surface_bytes_per_pixel(surface);
    for (int y = 0; y < surface_height(surface); y++) {
        memset(d + (size_t)y * surface_stride(surface), 0, (size_t)w);
    }
    zuvo_console_update(s->con, 0, 0, surface_width(surface), surface_height(surface));
}
} // namespace

// Decides between text, graphics and blank and hands the frame to the matching function. A change
// of mode forces a full update, since the surface still shows the old one.
bool vga_update_display(void *opaque)
{
    VGACommonState *s = static_cast<VGACommonState *>(opaque);
    DisplaySurface *surface = zuvo_console_surface(s->con);
    if (!surface || surface_bits_per_pixel(surface) == 0) {
        return true;
    }
    bool full_update = false;
    int graphic_mode;
    if (!(s->ar_index & 0x20)) {
        graphic_mode = GMODE_BLANK;
    } else {
        graphic_mode = s->gr[VGA_GFX_MISC] & 1;
    }
    if (graphic_mode != s->graphic_mode) {
        s->graphic_mode = graphic_mode;
        // Makes the blink time due at once, so the first text frame toggles the cursor phase and
        // starts a new interval.
        s->cursor_blink_time = zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL);
        full_update = true;
    }
    switch (graphic_mode) {
    case GMODE_TEXT:
        vga_draw_text(s, full_update);
        break;
    case GMODE_GRAPH:
        vga_draw_graphic(s, full_update);
        break;
    default:
        vga_draw_blank(s, full_update);
        break;
    }
    return true;
}

// The console's entry points into this code: one renders pixels, another fills character cells.
// They work on the same state and exchange redraw requests through its two full-update flags.
const GraphicHwOps vga_ops = {
    .invalidate = vga_invalidate_display,
    .gfx_update = vga_update_display,
    .text_update = vga_update_text,
};
