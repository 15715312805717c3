// Palettes, mode queries and the line drawers against pixels worked out
// from the register and VRAM contents by hand.
#include "fixture.h"
#include "hw/display/vga/draw.h"

#include <random>
#include <vector>

namespace
{
// Reference for widening a six-bit DAC component: the value moves up two bits, and its lowest bit
// fills both places left free. So 0x01 becomes 0x07, 0x20 becomes 0x80, 0x3e becomes 0xf8 and 0x3f
// becomes 0xff. Higher input bits are ignored.
uint32_t c6_to_8_ref(unsigned c)
{
    static const uint32_t ends[2] = {0, 3};
    return ((c & 0x3f) << 2) | ends[c & 1];
}

// Runs one drawer of the table and returns the WIDTH pixels it wrote; POS, if given, receives the
// drawer's return value. With a pan the drawer writes to panning_buf instead, and the returned
// line keeps its 0xdeadbeef filling. The 16 spare pixels behind the line are cut off before it is
// returned.
std::vector<uint32_t> draw(VGACommonState *s, int which, uint32_t addr, int width, int pan = 0,
                           int *pos = nullptr)
{
    std::vector<uint32_t> out(width + 16, 0xdeadbeef);
    int p =
        vga_draw_line_table[which](s, reinterpret_cast<uint8_t *>(out.data()), addr, width, pan);
    if (pos) {
        *pos = p;
    }
    out.resize(width);
    return out;
}
} // namespace

TEST_F(VgaTest, PaletteComponentsWidenWithTheLowBitRepeated)
{
    // Sets the DAC write index once. Three data writes make an entry and the index then moves on
    // by itself, so the six values fill entries 0 and 1.
    outb(0x3c8, 0);
    for (uint8_t c : {0x3f, 0x01, 0x20, 0x00, 0x3e, 0xff}) {
        outb(0x3c9, c);
    }
    EXPECT_TRUE(update_palette256(s));
    EXPECT_EQ(s->last_palette[0], 0xff0780u);
    EXPECT_EQ(s->last_palette[1], 0x00f8ffu) << "0x3E -> 0xF8, 0xFF keeps 6 bits -> 0xFF";
    EXPECT_FALSE(update_palette256(s)) << "nothing changed";
    // The DAC contents are not written again, only read differently: with eight-bit components the
    // bytes are used as they are. That 0xff comes back whole shows the six-bit limit is applied on
    // conversion, not when the byte is stored.
    s->dac_8bit = 1;
    EXPECT_TRUE(update_palette256(s));
    EXPECT_EQ(s->last_palette[0], 0x3f0120u);
    EXPECT_EQ(s->last_palette[1], 0x003effu);
}

TEST_F(VgaTest, SixteenColourPaletteFollowsAttributeIndexes)
{
    // Each DAC entry is given a colour that spells its own index, so the colour found in
    // last_palette tells which entry was looked up. Index 0xeb shows as red 0x2b and blue 3.
    for (int i = 0; i < 256; i++) {
        s->palette[i * 3] = (uint8_t)(i & 0x3f);   // red: index low bits
        s->palette[i * 3 + 2] = (uint8_t)(i >> 6); // blue: index bits 6-7
    }
    s->ar[3] = 0x2b;
    s->ar[VGA_ATC_COLOR_PAGE] = 0x0e;
    s->ar[VGA_ATC_MODE] = 0x00; // index = AR14 bits 2-3 as 6-7 | AR & 0x3F: 0xeb
    EXPECT_TRUE(update_palette16(s));
    EXPECT_EQ(s->last_palette[3], (c6_to_8_ref(0xeb & 0x3f) << 16) | c6_to_8_ref(0xeb >> 6));
    s->ar[VGA_ATC_MODE] = 0x80; // index = AR14 bits 0-3 as 4-7 | AR & 0x0F: 0xeb
    // Bit 4 of 0x1b has to be dropped, as the page register now supplies bits 4 to 7: 0xe0 | 0x0b
    // is 0xeb again, where keeping it would give 0xfb.
    s->ar[3] = 0x1b;
    EXPECT_TRUE(update_palette16(s)); // entry 0 changes: AR0 0 -> index 0xe0
    EXPECT_EQ(s->last_palette[3], (c6_to_8_ref(0xeb & 0x3f) << 16) | c6_to_8_ref(0xeb >> 6));
    EXPECT_EQ(s->last_palette[0], (c6_to_8_ref(0xe0 & 0x3f) << 16) | c6_to_8_ref(0xe0 >> 6));
    EXPECT_FALSE(update_palette16(s));
}

TEST_F(VgaTest, ModeQueriesFromCrtcAndVbe)
{
    EXPECT_EQ(s->get_params, vga_get_params);
    outb(0x3c2, VGA_MIS_COLOR);
    // The register holds the number of character columns less one: (79 + 1) * 8 = 640 pixels.
    cr_write(VGA_CRTC_H_DISP, 79);
    cr_write(VGA_CRTC_V_DISP_END, 0xdf);
    cr_write(VGA_CRTC_OVERFLOW, 0x52); // height bits 8 and 9, line compare bit 8
    cr_write(VGA_CRTC_OFFSET, 40);
    cr_write(0x0c, 0x12);
    cr_write(0x0d, 0x34);
    cr_write(VGA_CRTC_LINE_COMPARE, 0x10);
    // Bit 6 is bit 9 of the line compare, which makes 0x200 + 0x100 + 0x10 = 0x310.
    cr_write(VGA_CRTC_MAX_SCAN, 0x40);
    // Reading the status port resets the attribute controller's flip-flop, so that the next write
    // to 0x3c0 is taken as an index and the one after it as data. Without it the four writes could
    // be taken the wrong way round.
    inb(0x3da);
    outb(0x3c0, 0x13);
    outb(0x3c0, 0x05);
    outb(0x3c0, 0x10);
    outb(0x3c0, 0x21);
    int w, h;
    vga_get_resolution(s, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 0xdf + 256 + 512 + 1);
    EXPECT_EQ(vga_get_bpp(s), 0);
    EXPECT_TRUE(update_basic_params(s));
    EXPECT_EQ(s->params.line_offset, 320u);
    EXPECT_EQ(s->params.start_addr, 0x1234u);
    EXPECT_EQ(s->params.line_compare, 0x310u);
    EXPECT_EQ(s->params.hpel, 5);
    EXPECT_TRUE(s->params.hpel_split);
    // The return value reports a change since the last call, so a second call with the same
    // registers is false, and moving the start address by one makes it true again.
    EXPECT_FALSE(update_basic_params(s));
    cr_write(0x0d, 0x35);
    EXPECT_TRUE(update_basic_params(s));

    // The CRTC and attribute registers keep their values, yet VBE takes over: the line offset is
    // 1024 * 2 = 2048 bytes, and the line compare of 65535 lies below any visible line, so the
    // screen is not split.
    set_vbe_mode(1024, 768, 16, VBE_DISPI_ENABLED | VBE_DISPI_NOCLEARMEM);
    vga_get_resolution(s, &w, &h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 768);
    EXPECT_EQ(vga_get_bpp(s), 16);
    EXPECT_TRUE(update_basic_params(s));
    EXPECT_EQ(s->params.line_offset, 2048u);
    EXPECT_EQ(s->params.line_compare, 65535u);
    EXPECT_EQ(s->params.hpel, 8);
    EXPECT_FALSE(s->params.hpel_split);
}

TEST_F(VgaTest, PlanarDrawersDecodePlanesThroughThePalette)
{
    for (int i = 0; i < 16; i++) {
        // The last hex digit of a drawn pixel is its palette index, which lets the expected rows
        // be read directly.
        s->last_palette[i] = 0x100 + i;
    }
    // Pixel k takes bit 7-k of each plane.
    const uint8_t planes[4] = {0x81, 0x42, 0x24, 0xff};
    // 0x81 lights pixels 0 and 7 in plane 0, 0x42 pixels 1 and 6 in plane 1, 0x24 pixels 2 and 5
    // in plane 2, and plane 3 all of them. Pixel 0 is thus 8 + 1 = 9 and pixel 3 just 8.
    memcpy(s->vram_ptr + 0x40, planes, 4);
    s->ar[VGA_ATC_PLANE_ENABLE] = 0x0f;
    std::vector<uint32_t> want4 = {0x109, 0x10a, 0x10c, 0x108, 0x108, 0x10c, 0x10a, 0x109};
    EXPECT_EQ(draw(s, VGA_DRAW_LINE4, 0x40, 8), want4);
    s->ar[VGA_ATC_PLANE_ENABLE] = 0x07; // plane 3 masked off
    std::vector<uint32_t> masked = {0x101, 0x102, 0x104, 0x100, 0x100, 0x104, 0x102, 0x101};
    EXPECT_EQ(draw(s, VGA_DRAW_LINE4, 0x40, 8), masked);
    s->ar[VGA_ATC_PLANE_ENABLE] = 0x0f;
    std::vector<uint32_t> doubled;
    for (uint32_t v : want4) {
        doubled.insert(doubled.end(), {v, v});
    }
    EXPECT_EQ(draw(s, VGA_DRAW_LINE4D2, 0x40, 16), doubled);

    // CGA: pairs of planes 0/2 for the first four pixels, 1/3 for the rest.
    const uint8_t cga[4] = {0x1b, 0xe4, 0xff, 0x00}; // pairs 0,1,2,3 / 3,2,1,0
    // The plane 0 or 1 pair gives the low two index bits and the plane 2 or 3 pair the high two.
    // Plane 2 is all ones, so the first four pixels are 0xc to 0xf; plane 3 is zero, so the rest
    // are 3 down to 0.
    memcpy(s->vram_ptr + 0x80, cga, 4);
    std::vector<uint32_t> want2 = {0x10c, 0x10d, 0x10e, 0x10f, 0x103, 0x102, 0x101, 0x100};
    EXPECT_EQ(draw(s, VGA_DRAW_LINE2, 0x80, 8), want2);
    // The width counts pixels drawn, not pixels read: four make two source pixels, each doubled.
    EXPECT_EQ(draw(s, VGA_DRAW_LINE2D2, 0x80, 4),
              (std::vector<uint32_t>{0x10c, 0x10c, 0x10d, 0x10d}));
}

namespace
{
// COUNT pixels of the sixteen-colour drawers worked out one at a time:
// pixel k of the planar word at ADDR takes bit 7-k of each enabled plane
// byte, plane j as bit j of the palette index, each repeated SCALE times;
// words wrap inside the first 256 KiB of what vram_ptr holds.
std::vector<uint32_t> planar16_model(const VGACommonState *s, uint32_t addr, int count, int scale)
{
    std::vector<uint32_t> out;
    // Whole words are decoded until there are enough pixels, and the surplus of the last one is
    // cut off at the end.
    for (; (int)out.size() < count; addr += 4) {
        // The last mask wraps at 256 KiB and also clears the two low bits, so a word's four plane
        // bytes stay together: 0x40000 becomes 0.
        const uint8_t *w = s->vram_ptr + (addr & vga_draw_mask(s) & 0x3fffc);
        for (int k = 0; k < 8; k++) {
            uint32_t index = 0;
            for (int j = 0; j < 4; j++) {
                // A disabled plane adds a zero bit; with all four off each pixel is palette entry
                // 0.
                if (s->ar[VGA_ATC_PLANE_ENABLE] & (1 << j)) {
                    index |= ((w[j] >> (7 - k)) & 1u) << j;
                }
            }
            for (int r = 0; r < scale; r++) {
                out.push_back(s->last_palette[index]);
            }
        }
    }
    out.resize(count);
    return out;
}
} // namespace

// The sixteen-colour drawers against the pixel model on seeded random VRAM:
// every plane mask, widths on both sides of each eight-pixel group and
// across the 256 KiB wrap, every pan, and a row holding each value of each
// plane byte; nothing is written past the pixels drawn.
TEST_F(VgaTest, SixteenColourDrawersMatchThePixelModel)
{
    // The fixed seed gives the same memory and palette on each run, so a failure can be repeated.
    std::mt19937 rng(20270103);
    for (int i = 0; i < 16; i++) {
        // The top byte stays zero, so no palette colour can equal the 0xdeadbeef that marks pixels
        // not drawn.
        s->last_palette[i] = rng() & 0x00ffffff;
    }
    for (uint32_t a = 0; a < 256 * KiB; a++) {
        s->vram_ptr[a] = (uint8_t)rng();
    }
    std::vector<uint8_t> buf((8192 + 32) * 4);
    for (int scale : {1, 2}) {
        int which = scale == 1 ? VGA_DRAW_LINE4 : VGA_DRAW_LINE4D2;
        for (int planes = 0; planes < 16; planes++) {
            s->ar[VGA_ATC_PLANE_ENABLE] = (uint8_t)planes;
            // 0x3fff0 is four words before the 256 KiB limit. Undoubled these make 32 pixels, so a
            // width of 33 is the first to wrap.
            for (uint32_t addr : {0u, 4u, 0x3fff0u}) {
                for (int width : {1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 33, 639, 640, 641}) {
                    std::vector<uint32_t> out(width + 32, 0xdeadbeef);
                    vga_draw_line_table[which](s, reinterpret_cast<uint8_t *>(out.data()), addr,
                                               width, 0);
                    std::vector<uint32_t> want = planar16_model(s, addr, width, scale);
                    // The expected row is filled up with the same marker, so the comparison also
                    // covers the 32 pixels behind the line.
                    want.resize(width + 32, 0xdeadbeef);
                    EXPECT_EQ(out, want) << "scale " << scale << " planes " << planes << " addr "
                                         << addr << " width " << width;
                }
            }
        }
        s->ar[VGA_ATC_PLANE_ENABLE] = 0x0f;
        // A panned line is drawn here, so the destination passed below may be null.
        s->panning_buf = buf.data();
        for (int pan = 1; pan <= 7; pan++) {
            for (int width : {8, 17, 640}) {
                std::fill(buf.begin(), buf.end(), 0xa5);
                int pos = vga_draw_line_table[which](s, nullptr, 0x100, width, pan);
                EXPECT_EQ(pos, pan * scale);
                // Panning needs one more group of eight source pixels, which is 8 pixels drawn or,
                // when doubled, 16. The byte after them must still hold the 0xa5 filling.
                int count = std::min(width + 8 * scale, width + 16);
                std::vector<uint32_t> got(count);
                memcpy(got.data(), buf.data(), (size_t)count * 4);
                EXPECT_EQ(got, planar16_model(s, 0x100, count, scale))
                    << "scale " << scale << " pan " << pan << " width " << width;
                EXPECT_EQ(buf[(size_t)count * 4], 0xa5);
            }
        }
        // The buffer is local to the test, so the device must not keep a pointer to it.
        s->panning_buf = nullptr;
    }
    // Word i of the row holds value i % 256 in plane i / 256.
    for (uint32_t i = 0; i < 1024; i++) {
        s->vram_ptr[0x1000 + 4 * i + i / 256] = (uint8_t)i;
    }
    // All four planes are still enabled from the loop above, so each of the 256 values of each
    // plane byte takes part.
    for (int scale : {1, 2}) {
        int width = 1024 * 8 * scale;
        std::vector<uint32_t> out(width);
        vga_draw_line_table[scale == 1 ? VGA_DRAW_LINE4 : VGA_DRAW_LINE4D2](
            s, reinterpret_cast<uint8_t *>(out.data()), 0x1000, width, 0);
        EXPECT_EQ(out, planar16_model(s, 0x1000, width, scale)) << "scale " << scale;
    }
}

TEST_F(VgaTest, PanningRendersAnExtraGroupAndReturnsThePanPosition)
{
    for (int i = 0; i < 16; i++) {
        s->last_palette[i] = 0x200 + i;
    }
    for (int i = 0; i < 16; i++) {
        uint8_t b = (uint8_t)(0x80 >> (i % 8));
        memcpy(s->vram_ptr + i * 4, &b, 1); // plane 0: one bit walks along
    }
    s->ar[VGA_ATC_PLANE_ENABLE] = 0x0f;
    // Sized for the widest use below: 16 pixels and the 16 extra ones of the doubled drawer.
    std::vector<uint8_t> buf((16 + 16) * 4);
    s->panning_buf = buf.data();
    // The unpanned line is the measure: a line panned by N must equal its pixels N to N + 15, at
    // most 22, well inside the 32 drawn.
    std::vector<uint32_t> reference = draw(s, VGA_DRAW_LINE4, 0, 32);
    for (int pan = 1; pan <= 7; pan++) {
        int pos = -1;
        std::vector<uint32_t> line = draw(s, VGA_DRAW_LINE4, 0, 16, pan, &pos);
        EXPECT_EQ(pos, pan);
        EXPECT_EQ(line[0], 0xdeadbeefu) << "the panned line goes to panning_buf";
        std::vector<uint32_t> panned(16);
        memcpy(panned.data(), buf.data() + pos * 4, 16 * 4);
        EXPECT_EQ(panned,
                  std::vector<uint32_t>(reference.begin() + pan, reference.begin() + pan + 16))
            << "pan " << pan;
    }
    int pos = -1;
    draw(s, VGA_DRAW_LINE4D2, 0, 16, 3, &pos);
    EXPECT_EQ(pos, 6) << "doubled drawers pan twice as far";
    s->panning_buf = nullptr;
}

TEST_F(VgaTest, ByteAndDirectColourDrawers)
{
    for (int i = 0; i < 256; i++) {
        s->last_palette[i] = 0x10000 + i;
    }
    const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    memcpy(s->vram_ptr + 0x100, bytes, 8);
    EXPECT_EQ(draw(s, VGA_DRAW_LINE8, 0x100, 4),
              (std::vector<uint32_t>{0x10001, 0x10002, 0x10003, 0x10004}));
    EXPECT_EQ(draw(s, VGA_DRAW_LINE8D2, 0x100, 10),
              (std::vector<uint32_t>{0x10001, 0x10001, 0x10002, 0x10002, 0x10003, 0x10003, 0x10004,
                                     0x10004, 0x10005, 0x10005}));
    // The 256-colour planar drawer wraps at 256 KiB.
    s->vram_ptr[0] = 0x77;
    EXPECT_EQ(draw(s, VGA_DRAW_LINE8D2, 0x40000, 2), (std::vector<uint32_t>{0x10077, 0x10077}));

    // The 15 and 16 bit formats move their fields up and leave the low bits zero, unlike the
    // palette: 0x7fff gives 0xf8f8f8, not 0xffffff. The 32 bit ones drop the unused byte, the last
    // in little-endian order and the first in big-endian.
    struct Row {
        int drawer;
        std::vector<uint8_t> bytes;
        uint32_t pixel;
    } rows[] = {
        {VGA_DRAW_LINE15_LE, {0xff, 0x7f}, 0xf8f8f8},
        {VGA_DRAW_LINE15_LE, {0x1f, 0x7c}, 0xf800f8},
        {VGA_DRAW_LINE15_BE, {0x7c, 0x1f}, 0xf800f8},
        {VGA_DRAW_LINE16_LE, {0xe0, 0x07}, 0x00fc00},
        {VGA_DRAW_LINE16_LE, {0x1f, 0xf8}, 0xf800f8},
        {VGA_DRAW_LINE16_BE, {0x07, 0xe0}, 0x00fc00},
        {VGA_DRAW_LINE24_LE, {0x11, 0x22, 0x33}, 0x332211},
        {VGA_DRAW_LINE24_BE, {0x11, 0x22, 0x33}, 0x112233},
        {VGA_DRAW_LINE32_LE, {0x11, 0x22, 0x33, 0x44}, 0x332211},
        {VGA_DRAW_LINE32_BE, {0x11, 0x22, 0x33, 0x44}, 0x223344},
    };
    for (const Row &r : rows) {
        memcpy(s->vram_ptr + 0x200, r.bytes.data(), r.bytes.size());
        // A second copy right behind the first checks that the drawer steps on by the right number
        // of bytes.
        memcpy(s->vram_ptr + 0x200 + r.bytes.size(), r.bytes.data(), r.bytes.size());
        EXPECT_EQ(draw(s, r.drawer, 0x200, 2), (std::vector<uint32_t>{r.pixel, r.pixel}))
            << "drawer " << r.drawer;
    }
}

// With vram_ptr at a 512 KiB buffer, addresses anywhere in VRAM wrap inside it.
TEST_F(VgaTest, DrawersStayInsideTheMemoryBehindVramPtr)
{
    // The size has to be a power of two, as the mask is the size less one.
    constexpr uint32_t kShadow = 512 * KiB;
    std::vector<uint8_t> shadow(kShadow, 0x01);
    uint8_t *vram = s->vram_ptr;
    s->vram_ptr = shadow.data();
    // The mask follows this size, so it has to change together with the pointer, both here and
    // when they are put back.
    s->vram_ptr_size = kShadow;
    EXPECT_EQ(vga_draw_mask(s), kShadow - 1);
    s->ar[VGA_ATC_PLANE_ENABLE] = 0x0f;
    for (int which = 0; which < VGA_DRAW_LINE_NB; which++) {
        // These start at the buffer's last word, just below 256 KiB, and eight bytes before the
        // end of the 16 MiB VRAM, far beyond the buffer.
        for (uint32_t addr : {kShadow - 4, 0xfffcu * 4, 16 * (uint32_t)MiB - 8}) {
            draw(s, which, addr, 64);
        }
    }
    // Put back before the test ends, because the shadow buffer is freed with it while the fixture
    // still has the device to take down.
    s->vram_ptr = vram;
    s->vram_ptr_size = s->vram_size;
    EXPECT_EQ(vga_draw_mask(s), 16 * MiB - 1);
}
