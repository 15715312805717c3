// The text half of the display update: glyphs from a synthetic font in
// plane 2, cell sizes, the cursor and blink phases on the virtual clock,
// changed-cell redraws, line compare, and the character-cell image.
#include "util/osdep.h"
#include "display-fixture.h"

#include <sys/mman.h>

namespace
{
// Row R of character C in the test font: every row of every glyph differs.
uint8_t font_row(int c, int r)
{
    return (uint8_t)(c * 7 + r * 29 + (c >> 3));
}

class VgaTextTest : public VgaDisplayTest
{
  protected:
    void SetUp() override
    {
        VgaDisplayTest::SetUp();
        set_mode(vga_mode_03h);
        load_dac();
        load_font();
        clear_screen();
        set_cursor(80 * 25 + 100); // off the screen until a test places it
        update();
        cap.surface = surface();
    }
    // As a BIOS loads a font: plane 2 alone, sequential addressing at 0xA0000.
    void load_font()
    {
        sr_write(VGA_SEQ_PLANE_WRITE, 0x04);
        sr_write(VGA_SEQ_MEMORY_MODE, 0x07);
        gr_write(0x04, 0x02);
        gr_write(VGA_GFX_MODE, 0x00);
        gr_write(VGA_GFX_MISC, 0x04);
        for (int c = 0; c < 256; c++) {
            for (int r = 0; r < 32; r++) {
                wrmem(c * 32 + r, r < 16 ? font_row(c, r) : 0);
            }
        }
        sr_write(VGA_SEQ_PLANE_WRITE, vga_mode_03h.seq[2]);
        sr_write(VGA_SEQ_MEMORY_MODE, vga_mode_03h.seq[4]);
        gr_write(0x04, vga_mode_03h.gfx[4]);
        gr_write(VGA_GFX_MODE, vga_mode_03h.gfx[5]);
        gr_write(VGA_GFX_MISC, vga_mode_03h.gfx[6]);
    }
    // Text memory at 0xB8000: character, then attribute.
    void put_cell(int i, uint8_t ch, uint8_t attr)
    {
        wrmem(0x18000 + 2 * i, ch);
        wrmem(0x18000 + 2 * i + 1, attr);
    }
    void clear_screen()
    {
        for (int i = 0; i < 80 * 50; i++) {
            put_cell(i, ' ', 0x07);
        }
    }
    uint32_t attr_colour(int index) { return dac_colour(vga_mode_03h.attr[index]); }
    // Checks the glyph of CH in cell (cx, cy) of a CW-wide grid, rows R0..R1.
    void expect_glyph(int cx, int cy, int cw, int ch, uint32_t fg, uint32_t bg, int r0 = 0,
                      int r1 = 15)
    {
        for (int r = r0; r <= r1; r++) {
            uint8_t bits = font_row(ch, r);
            for (int b = 0; b < 8; b++) {
                uint32_t want = (bits & (0x80 >> b)) ? fg : bg;
                ASSERT_EQ(cap.pixel(cx * cw + b, cy * 16 + r), want) << "row " << r << " bit " << b;
            }
        }
    }
    void set_cursor(int offset)
    {
        cr_write(0x0e, offset >> 8);
        cr_write(0x0f, offset & 0xff);
    }
};

TEST_F(VgaTextTest, EightyByTwentyFiveInNineAndEightDotCells)
{
    ASSERT_EQ(surface_width(surface()), 720);
    ASSERT_EQ(surface_height(surface()), 400);
    EXPECT_EQ(cap.text_sizes.back(), std::make_pair(80, 25));
    put_cell(2 * 80 + 3, 'A', 0x1e);
    update();
    expect_glyph(3, 2, 9, 'A', attr_colour(0x0e), attr_colour(0x01));
    // 'A' is no line-graphics character: its ninth column is background.
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(cap.pixel(3 * 9 + 8, 2 * 16 + r), attr_colour(0x01));
    }
    sr_write(VGA_SEQ_CLOCK_MODE, vga_mode_03h.seq[1] | 0x01);
    update();
    cap.surface = surface();
    ASSERT_EQ(surface_width(surface()), 640);
    expect_glyph(3, 2, 8, 'A', attr_colour(0x0e), attr_colour(0x01));
}

TEST_F(VgaTextTest, NinthColumnRepeatsOnlyLineGraphics)
{
    struct Case {
        uint8_t ch;
        bool line_graphics;
        bool repeats;
    } cases[] = {{0xc4, true, true},  {0xb0, true, true},  {0xdf, true, true},
                 {0xaf, true, false}, {0xe0, true, false}, {0xc4, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)c.ch << " " << c.line_graphics);
        attr_write(VGA_ATC_MODE, c.line_graphics ? 0x0c : 0x08);
        enable_video();
        put_cell(0, c.ch, 0x07);
        update();
        for (int r = 0; r < 16; r++) {
            bool bit0 = font_row(c.ch, r) & 1;
            uint32_t want = (c.repeats && bit0) ? attr_colour(7) : attr_colour(0);
            ASSERT_EQ(cap.pixel(8, r), want) << r;
        }
    }
}

TEST_F(VgaTextTest, HundredRowsWhenVerticalTotalIsHundred)
{
    cr_write(0x11, vga_mode_03h.crtc[0x11] & 0x7f); // unlock CR0-CR7
    cr_write(VGA_CRTC_V_TOTAL, 100);
    cr_write(VGA_CRTC_MAX_SCAN, 0x47); // 8-line cells
    update();
    EXPECT_EQ(cap.text_sizes, (std::vector<std::pair<int, int>>{{80, 100}}));
    EXPECT_EQ(surface_height(surface()), 800);
    cr_write(VGA_CRTC_V_TOTAL, 99);
    update();
    EXPECT_EQ(cap.text_sizes, (std::vector<std::pair<int, int>>{{80, 400 / 8}}));
}

TEST_F(VgaTextTest, CursorRowsAndBlinkPhases)
{
    put_cell(81, 'x', 0x07);
    set_cursor(81);
    cr_write(0x0a, 0x0d);
    cr_write(0x0b, 0x0e);
    update();
    cap.surface = surface();
    // The phase started on: rows 13-14 of the cell are foreground.
    expect_glyph(1, 1, 9, 'x', attr_colour(7), attr_colour(0), 0, 12);
    for (int r = 13; r <= 14; r++) {
        for (int x = 0; x < 8; x++) {
            ASSERT_EQ(cap.pixel(9 + x, 16 + r), attr_colour(7)) << r;
        }
    }
    expect_glyph(1, 1, 9, 'x', attr_colour(7), attr_colour(0), 15, 15);
    // 265 ms later the phase holds; at 266 ms it turns off.
    step_ms(265);
    update();
    EXPECT_EQ(cap.pixel(9, 16 + 13), attr_colour(7));
    step_ms(1);
    update();
    expect_glyph(1, 1, 9, 'x', attr_colour(7), attr_colour(0));
    EXPECT_EQ(cap.updates, (std::vector<VgaRect>{{9, 16, 9, 16}}));
    step_ms(266);
    update();
    EXPECT_EQ(cap.pixel(9, 16 + 13), attr_colour(7));
    // An end row past the cell is cut at its last row; bit 5 hides the cursor.
    cr_write(0x0b, 0x1f);
    update();
    EXPECT_EQ(cap.pixel(9, 16 + 15), attr_colour(7));
    cr_write(0x0a, 0x2d);
    update();
    expect_glyph(1, 1, 9, 'x', attr_colour(7), attr_colour(0));
}

TEST_F(VgaTextTest, BlinkingCharactersFollowTheSlowPhase)
{
    put_cell(0, 'B', 0x9e); // blinking yellow on blue
    update();
    cap.surface = surface();
    // Blink enabled: the background loses its intensity bit's meaning.
    expect_glyph(0, 0, 9, 'B', attr_colour(0x0e), attr_colour(0x01));
    step_ms(532);
    update();
    expect_glyph(0, 0, 9, 'B', attr_colour(0x0e), attr_colour(0x01));
    step_ms(1);
    update();
    expect_glyph(0, 0, 9, 'B', attr_colour(0x01), attr_colour(0x01));
    // The blink phase forces a full redraw of every row.
    EXPECT_EQ(cap.updates.size(), 25u);
    // Blink off: bit 7 selects a bright background instead.
    attr_write(VGA_ATC_MODE, 0x04);
    enable_video();
    vga_invalidate_display(s);
    update();
    expect_glyph(0, 0, 9, 'B', attr_colour(0x0e), attr_colour(0x09));
}

TEST_F(VgaTextTest, OnlyChangedCellsAreRedrawn)
{
    step_ms(100);
    update();
    update();
    EXPECT_TRUE(cap.updates.empty());
    put_cell(5 * 80 + 10, 'q', 0x07);
    put_cell(5 * 80 + 20, 'r', 0x07);
    put_cell(7 * 80 + 0, 's', 0x07);
    update();
    EXPECT_EQ(cap.updates,
              (std::vector<VgaRect>{{10 * 9, 5 * 16, 11 * 9, 16}, {0, 7 * 16, 9, 16}}));
    expect_glyph(20, 5, 9, 'r', attr_colour(7), attr_colour(0));
}

TEST_F(VgaTextTest, LineCompareRestartsTheRowAddress)
{
    put_cell(0, 'Z', 0x07);
    put_cell(5 * 80, 'Y', 0x07);
    // Line 70 lies in row 4: row 5 shows the cells at address 0.
    cr_write(VGA_CRTC_LINE_COMPARE, 70);
    cr_write(VGA_CRTC_OVERFLOW, vga_mode_03h.crtc[VGA_CRTC_OVERFLOW] & ~0x10);
    cr_write(VGA_CRTC_MAX_SCAN, vga_mode_03h.crtc[VGA_CRTC_MAX_SCAN] & ~0x40);
    update();
    expect_glyph(0, 0, 9, 'Z', attr_colour(7), attr_colour(0));
    expect_glyph(0, 5, 9, 'Z', attr_colour(7), attr_colour(0));
}

// ---- The character-cell image ----

class VgaTextImageTest : public VgaTextTest
{
  protected:
    std::vector<uint32_t> cells = std::vector<uint32_t>(VGA_MAX_TEXT_CELLS);
    void text_update()
    {
        cap.clear();
        vga_update_text(s, cells.data());
    }
    std::string row_text(int row, int width)
    {
        std::string t;
        for (int x = 0; x < width; x++) {
            t += (char)(cells[row * width + x] & 0xff);
        }
        return t;
    }
};

TEST_F(VgaTextImageTest, CellFormula)
{
    struct Case {
        uint8_t ch, attr;
        uint32_t cell;
    } cases[] = {
        {'a', 0x07, 0x00000761}, // fg 7
        {'b', 0x0f, 0x00200762}, // bold from bit 3
        {'c', 0x70, 0x00003863}, // bg 7
        {'d', 0xf8, 0x00203864}, // blink bit dropped, bold kept
        {0xff, 0x5a, 0x00202aff},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        put_cell((int)i, cases[i].ch, cases[i].attr);
    }
    text_update();
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(cells[i], cases[i].cell) << i;
    }
    EXPECT_EQ(cap.text_updates, (std::vector<VgaRect>{{0, 0, 80, 25}}));
}

TEST_F(VgaTextImageTest, ChangedRangesCoverWholeRows)
{
    text_update();
    text_update();
    EXPECT_TRUE(cap.text_updates.empty());
    put_cell(3 * 80 + 70, 'k', 0x07);
    put_cell(6 * 80 + 2, 'l', 0x07);
    text_update();
    EXPECT_EQ(cap.text_updates, (std::vector<VgaRect>{{0, 3, 80, 4}}));
    EXPECT_EQ(cells[6 * 80 + 2] & 0xff, (uint32_t)'l');
    // The cursor goes to (x, y), and hides when CR0A bit 5 is set.
    set_cursor(2 * 80 + 5);
    text_update();
    EXPECT_EQ(cap.cursors, (std::vector<std::pair<int, int>>{{5, 2}}));
    cr_write(0x0a, 0x20);
    text_update();
    EXPECT_EQ(cap.cursors, (std::vector<std::pair<int, int>>{{-1, -1}}));
}

TEST_F(VgaTextImageTest, GraphicAndBlankModesShowAMessage)
{
    set_mode(vga_mode_12h);
    text_update();
    text_update(); // shown on entering only
    vga_invalidate_display(s);
    text_update();
    EXPECT_EQ(cap.text_sizes, (std::vector<std::pair<int, int>>{{60, 3}}));
    EXPECT_EQ(row_text(1, 60),
              std::string(19, ' ') + "640 x 480 Graphic mode" + std::string(19, ' '));
    EXPECT_EQ(cells[60 + 19], 0x00200100u | '6');
    EXPECT_EQ(cells[0], (uint32_t)' ');
    text_update();
    EXPECT_TRUE(cap.text_sizes.empty());

    inb(0x3da);
    outb(0x3c0, 0x00);
    text_update();
    EXPECT_EQ(row_text(1, 60), std::string(23, ' ') + "VGA Blank mode" + std::string(23, ' '));
    EXPECT_EQ(cap.cursors, (std::vector<std::pair<int, int>>{{-1, -1}}));
}
} // namespace

namespace
{
// An owner that shows a 512 KiB copy of VRAM: every drawer stays inside it.
class VgaShadowBoundTest : public VgaTextTest
{
  protected:
    void SetUp() override
    {
        VgaTextTest::SetUp();
        real_vram = s->vram_ptr;
        real_size = s->vram_ptr_size;
        // A page nobody may touch follows the shadow: a stray read faults.
        void *m = mmap(nullptr, 512 * KiB + 64 * KiB, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        shadow = static_cast<uint8_t *>(m);
        ASSERT_EQ(mprotect(shadow + 512 * KiB, 64 * KiB, PROT_NONE), 0);
        memcpy(shadow, real_vram, 512 * KiB);
        s->vram_ptr = shadow;
        s->vram_ptr_size = 512 * KiB;
    }
    void TearDown() override
    {
        s->vram_ptr = real_vram;
        s->vram_ptr_size = real_size;
        munmap(shadow, 512 * KiB + 64 * KiB);
        VgaTextTest::TearDown();
    }
    void far_frame()
    {
        cr_write(0x0c, 0xff);
        cr_write(0x0d, 0xff);
        cr_write(VGA_CRTC_OFFSET, 0xff);
    }
    uint8_t *shadow = nullptr;
    uint8_t *real_vram = nullptr;
    uint32_t real_size = 0;
};

TEST_F(VgaShadowBoundTest, FarTextFrameReadsOnlyTheShadow)
{
    far_frame();
    // Two-line cells: 200 rows of 2040 bytes from 0x3FFFC end near 656 KiB.
    cr_write(VGA_CRTC_MAX_SCAN, 0x01);
    update();
    EXPECT_EQ(cap.text_sizes, (std::vector<std::pair<int, int>>{{80, 200}}));
    // Rows that start past the shadow's end are not drawn.
    ASSERT_FALSE(cap.updates.empty());
    EXPECT_LT(cap.updates.back().y, 200 * 2);
    EXPECT_LE((0x3fffcu + (uint32_t)cap.updates.back().y / 2 * 2040), 512 * KiB);
    std::vector<uint32_t> cells(VGA_MAX_TEXT_CELLS, 1);
    vga_update_text(s, cells.data());
    EXPECT_EQ(cells[0], 0u);
}

TEST_F(VgaShadowBoundTest, FarPlanarAndVbeFramesReadOnlyTheShadow)
{
    set_mode(vga_mode_12h);
    far_frame();
    update();
    ASSERT_FALSE(is_buffer_shared(surface()));
    // A VBE frame larger than the shadow is drawn, never shown in place.
    set_vbe_mode(1024, 768, 32, VBE_DISPI_ENABLED | VBE_DISPI_LFB_ENABLED);
    update();
    ASSERT_NE(surface(), nullptr);
    EXPECT_FALSE(is_buffer_shared(surface()));
    EXPECT_EQ(surface_width(surface()), 1024);
}
} // namespace
