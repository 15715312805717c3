// Fixture of the display update tests: the test owner with a graphic
// console driven by the VGA operations, a capturing listener on it, a
// stepped virtual clock, and the mode tables programmed as a BIOS does.
#pragma once

#include "fixture.h"
#include "vga-capture.h"
#include "hw/display/vga/draw.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "util/timer.h"

extern int64_t vga_test_virtual_ns;

class VgaDisplayTest : public VgaTest
{
  protected:
    void SetUp() override
    {
        VgaTest::SetUp();
        static AccelOpsClass ops = {};
        ops.get_virtual_clock = [] { return vga_test_virtual_ns; };
        ops.create_vcpu_thread = [](CPUState *) {};
        ops.handle_interrupt = [](CPUState *, int) {};
        cpus_register_accel(&ops);
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        s->con = zuvo_graphic_console_create(DEVICE(dev), 0, &vga_ops, s);
        cap.reg(s->con);
        cap.clear();
        enable_video(); // as the BIOS leaves it
    }
    void TearDown() override
    {
        zuvo_console_unregister_listener(&cap);
        zuvo_graphic_console_close(s->con);
        VgaTest::TearDown();
    }

    void attr_write(uint8_t index, uint8_t v)
    {
        inb(0x3da);
        outb(0x3c0, index);
        outb(0x3c0, v);
    }
    void enable_video()
    {
        inb(0x3da);
        outb(0x3c0, 0x20);
    }
    void set_mode(const VgaModeTable &t)
    {
        outb(0x3c2, t.misc);
        for (int i = 0; i < 5; i++) {
            sr_write(i, t.seq[i]);
        }
        cr_write(0x11, 0); // unlock CR0-CR7
        for (int i = 0; i < 25; i++) {
            cr_write(i, t.crtc[i]);
        }
        for (int i = 0; i < 9; i++) {
            gr_write(i, t.gfx[i]);
        }
        for (int i = 0; i < 21; i++) {
            attr_write(i, t.attr[i]);
        }
        enable_video();
    }
    void dac_write(uint8_t index, uint8_t r, uint8_t g, uint8_t b)
    {
        outb(0x3c8, index);
        outb(0x3c9, r);
        outb(0x3c9, g);
        outb(0x3c9, b);
    }
    // A distinct palette: DAC entry i holds (i & 0x3f, (i * 7) & 0x3f, (63 - i) & 0x3f).
    void load_dac()
    {
        for (int i = 0; i < 256; i++) {
            dac_write(i, i & 0x3f, (i * 7) & 0x3f, (63 - i) & 0x3f);
        }
    }
    static uint32_t c6(uint32_t v) { return ((v & 0x3f) << 2) | ((v & 1) * 3); }
    static uint32_t dac_colour(int i)
    {
        return c6(i & 0x3f) << 16 | c6((i * 7) & 0x3f) << 8 | c6((63 - i) & 0x3f);
    }
    void update()
    {
        cap.clear();
        EXPECT_TRUE(vga_update_display(s));
    }
    // Draws until nothing is left to report: a full update leaves the
    // dirty log for the next one.
    void settle()
    {
        update();
        update();
        update();
        EXPECT_TRUE(cap.updates.empty());
    }
    // One run over the whole width that holds line Y and no more than the
    // LINES lines of a dirty page.
    void expect_one_run_over(int y, int width, int lines)
    {
        ASSERT_EQ(cap.updates.size(), 1u);
        const VgaRect &r = cap.updates[0];
        EXPECT_EQ(r.x, 0);
        EXPECT_EQ(r.w, width);
        EXPECT_LE(r.y, y);
        EXPECT_GT(r.y + r.h, y);
        EXPECT_LE(r.h, lines);
    }
    static void step_ms(int64_t ms) { vga_test_virtual_ns += ms * SCALE_MS; }
    DisplaySurface *surface() { return zuvo_console_surface(s->con); }
    // Writes VRAM as the guest does through a linear mapping.
    void vram_write(uint32_t addr, const void *p, size_t n)
    {
        memcpy(s->vram_ptr + addr, p, n);
        memory_region_set_dirty(&s->vram, addr, n);
    }

    VgaCapture cap;
};
