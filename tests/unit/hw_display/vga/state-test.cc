// Initialisation, reset, precise retrace, the saved state and its checks,
// and the small helpers around the display.
#include "fixture.h"
#include "stream-util.h"
#include "hw/acpi/aml-build.h"
#include "hw/core/resettable.h"
#include "migration/vmstate.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/ramblock.h"

#include <functional>
#include <string>

TEST_F(VgaTest, InitNormalisesTheVramSize)
{
    // The request is clamped to 1-512 MiB and rounded up to a power of two: 0 becomes 1, 3 becomes
    // 4, 100 becomes 128 and 600 becomes 512.
    struct Row {
        uint32_t requested, mb;
    } rows[] = {{0, 1}, {1, 1}, {3, 4}, {16, 16}, {100, 128}, {600, 512}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.requested);
        TestVGAState *d = test_vga_new(r.requested, false, &error_abort);
        EXPECT_EQ(d->vga.vram_size_mb, r.mb);
        EXPECT_EQ(d->vga.vram_size, r.mb * MiB);
        EXPECT_EQ(memory_region_size(&d->vga.vram), r.mb * MiB);
        EXPECT_EQ(d->vga.vbe_size, r.mb * MiB);
        // Size minus one works as an address mask only because the size is a power of two.
        EXPECT_EQ(d->vga.vbe_size_mask, r.mb * MiB - 1);
        // A bank is 64 KiB, so each MiB holds 16 of them. 16 MiB gives 256 banks and the mask 255.
        EXPECT_EQ(d->vga.vbe_bank_mask, r.mb * 16 - 1);
        EXPECT_EQ(d->vga.is_vbe_vmstate, 1);
        EXPECT_EQ(d->vga.vram_ptr, memory_region_get_ram_ptr(&d->vga.vram));
        EXPECT_TRUE(memory_region_is_logging(&d->vga.vram, DIRTY_MEMORY_VGA));
        EXPECT_FALSE(d->vga.big_endian_fb);
    }
    EXPECT_EQ(s->vbe_bank_mask, 255u);
}

TEST_F(VgaTest, OnlyOneGlobalVgaDevice)
{
    // In a child: a global device stays for the process (the core is never
    // unplugged), and would refuse every later one.
    auto second_global = [] {
        // The first global device must succeed, hence error_abort. The second gets its own Error,
        // so the refusal can be printed instead of ending the process.
        TestVGAState *first = test_vga_new(8, true, &error_abort);
        Error *err = nullptr;
        TestVGAState *second = test_vga_new(8, true, &err);
        // The parent cannot see the child's variables, so the results travel as one stderr line
        // that EXPECT_EXIT matches.
        fprintf(stderr, "first %d block %d second %d: %s\n", first != nullptr,
                zuvo_ram_block_by_name("vga.vram") != nullptr, second != nullptr,
                err ? error_get_pretty(err) : "no error");
        exit(0);
    };
    EXPECT_EXIT(second_global(), testing::ExitedWithCode(0),
                "first 1 block 1 second 0: Only one global VGA device can be used at a time");
}

TEST_F(VgaTest, MachineResetClearsRegistersAndKeepsVram)
{
    outb(0x3c2, 0xe3);
    sr_write(VGA_SEQ_PLANE_WRITE, 0x0f);
    // 0x0E includes the chain-4 bit. Together with the full plane mask it gives the adapter a
    // chain-4 alias, which the reset then has to remove.
    sr_write(VGA_SEQ_MEMORY_MODE, 0x0e);
    gr_write(VGA_GFX_MISC, 0x05);
    cr_write(0x0c, 0x12);
    // A single write leaves the attribute controller between index and data, so the index and the
    // flip-flop are both nonzero before the reset.
    outb(0x3c0, 0x10);
    outb(0x3c8, 0x20);
    // One component of three leaves the DAC in the middle of a triplet, with 0x3F in its cache and
    // a sub-index of 1.
    outb(0x3c9, 0x3f);
    set_vbe_mode(800, 600, 32, VBE_DISPI_ENABLED);
    vbe_write(VBE_DISPI_INDEX_BANK, 7);
    memset(s->vram_ptr, 0x99, 4096);
    // These two fields are set directly to values that the reset must change, or the checks on
    // them below would prove nothing.
    s->plane_updated = 3;
    s->invalidated_y_table[5] = 1;
    // Without an alias at this point, the later check that it is gone would pass for nothing.
    ASSERT_TRUE(s->has_chain4_alias);

    zuvo_devices_reset(RESET_TYPE_COLD);

    EXPECT_EQ(s->msr, 0);
    EXPECT_EQ(s->sr[VGA_SEQ_MEMORY_MODE], 0);
    EXPECT_EQ(s->sr_vbe[VGA_SEQ_MEMORY_MODE], 0);
    EXPECT_EQ(s->gr[VGA_GFX_MISC], 0);
    EXPECT_EQ(s->cr[0x0c], 0);
    EXPECT_EQ(s->ar_index, 0);
    EXPECT_EQ(s->ar_flip_flop, 0);
    EXPECT_EQ(s->dac_write_index, 0);
    EXPECT_EQ(s->dac_sub_index, 0);
    EXPECT_EQ(s->dac_cache[0], 0);
    EXPECT_EQ(s->bank_offset, 0);
    EXPECT_EQ(s->vbe_regs[VBE_DISPI_INDEX_ENABLE], 0);
    EXPECT_EQ(s->vbe_regs[VBE_DISPI_INDEX_XRES], 0);
    // The ID register is the exception among the VBE registers checked here: it returns to 0xB0C5,
    // not 0.
    EXPECT_EQ(s->vbe_regs[VBE_DISPI_INDEX_ID], 0xB0C5);
    EXPECT_EQ(s->vbe_line_offset, 0u);
    EXPECT_EQ(s->vbe_bank_mask, 255u);
    EXPECT_EQ(s->graphic_mode, -1);
    EXPECT_EQ(s->plane_updated, 0x0fu) << "the alias went: every plane counts as written";
    EXPECT_EQ(s->invalidated_y_table[5], 0u);
    EXPECT_FALSE(s->has_chain4_alias);
    EXPECT_EQ(std::count(s->vram_ptr, s->vram_ptr + 4096, 0x99), 4096) << "VRAM is kept";
}

TEST_F(VgaTest, InvalidationHelpers)
{
    vga_invalidate_scanlines(s, 2040, 3000);
    vga_invalidate_scanlines(s, -5, 2);
    vga_invalidate_scanlines(s, 4000, 5000);
    EXPECT_EQ(s->invalidated_y_table[63], 0xff000000u);
    EXPECT_EQ(s->invalidated_y_table[0], 0x3u);
    for (int i = 1; i < 63; i++) {
        EXPECT_EQ(s->invalidated_y_table[i], 0u) << i;
    }
    vga_invalidate_display(s);
    // No real display has this size, so the stored values cannot match the next mode's size.
    EXPECT_EQ(s->last_width, UINT32_MAX);
    EXPECT_EQ(s->last_height, UINT32_MAX);
    EXPECT_EQ(s->last_text_width, UINT32_MAX);
    EXPECT_EQ(s->last_text_height, UINT32_MAX);

    vga_dirty_log_stop(s);
    EXPECT_FALSE(memory_region_is_logging(&s->vram, DIRTY_MEMORY_VGA));
    vga_dirty_log_start(s);
    EXPECT_TRUE(memory_region_is_logging(&s->vram, DIRTY_MEMORY_VGA));
}

TEST_F(VgaTest, PowerStateMethodsForAcpi)
{
    init_aml_allocator();
    Aml *scope = aml_scope("PCI0");
    build_vga_aml(DEVICE(dev), scope);
    // Built from a pointer range because AML contains zero bytes, at which a C string would end.
    std::string bytes(scope->buf->data, scope->buf->data + scope->buf->len);
    for (const char *name : {"_S1D", "_S2D", "_S3D"}) {
        size_t at = bytes.find(name);
        // This must stop the test: npos + 4 wraps round to 3, and the comparison below would look
        // at unrelated bytes.
        ASSERT_NE(at, std::string::npos) << name;
        // No arguments, not serialised, Return (Zero).
        EXPECT_EQ(bytes.substr(at + 4, 3), std::string("\x00\xa4\x00", 3)) << name;
    }
    free_aml_allocator();
}

// ---- Precise retrace ---------------------------------------------------------------------

namespace
{
// Virtual time in nanoseconds. It moves only when a test assigns it, so each status read happens
// at an exactly known moment.
int64_t fake_now;
int64_t fake_clock()
{
    return fake_now;
}
} // namespace

class VgaPreciseTest : public VgaTest
{
  protected:
    void SetUp() override
    {
        // Static because the registered operations are still used after SetUp returns, whenever
        // the clock is read.
        static AccelOpsClass ops;
        ops.create_vcpu_thread = [](CPUState *) {};
        ops.handle_interrupt = [](CPUState *, int) {};
        ops.get_virtual_clock = fake_clock;
        cpus_register_accel(&ops);
        // Set before the base SetUp, so that everything initialised there already sees the precise
        // method.
        vga_retrace_method = VGA_RETRACE_PRECISE;
        VgaTest::SetUp();
    }
    void TearDown() override
    {
        // The method is a global, so it is put back for the tests that expect the dumb toggling.
        vga_retrace_method = VGA_RETRACE_DUMB;
        VgaTest::TearDown();
    }
};

TEST_F(VgaPreciseTest, RetraceFollowsTheVirtualClock)
{
    // 525 lines of 100 characters, vertical retrace on lines 490-503,
    // horizontal retrace on characters 81-87 of each line.
    outb(0x3c2, 0x01);
    // The horizontal total is stored less 5: 95 + 5 = 100 characters.
    cr_write(VGA_CRTC_H_TOTAL, 95);
    cr_write(VGA_CRTC_V_TOTAL, 0x0b);
    // Bit 5 adds 0x200 to the vertical total and bit 2 adds 0x100 to the retrace start: 0x20B + 2
    // = 525 lines, and 0x1EA = 490.
    cr_write(VGA_CRTC_OVERFLOW, 0x24);
    cr_write(VGA_CRTC_V_SYNC_START, 0xea);
    cr_write(VGA_CRTC_H_SYNC_START, 80);
    // Bits 5-6 hold a skew of 1 and the low five bits hold 5. The retrace therefore starts at 80 +
    // 1 = 81 and ends at 81 + 5 + 1 = 87.
    cr_write(VGA_CRTC_H_SYNC_END, 0x25);
    // The low four bits give the last retrace line: 490 + 12 + 1 = 503.
    cr_write(VGA_CRTC_V_SYNC_END, 0x0c);
    const auto &r = s->retrace_info.precise;
    ASSERT_EQ(r.total_chars, 525 * 100);
    // Integer division gives 317 ns per character.
    ASSERT_EQ(r.ticks_per_char, 1000000000 / (25175000 / 8));

    int vertical = 0, horizontal = 0;
    for (int64_t c = 0; c < r.total_chars; c++) {
        // Three whole frames are added, so the position must be taken modulo the frame. The extra
        // nanosecond puts the sample inside the character instead of on its edge.
        fake_now = c * r.ticks_per_char + 1 + 525 * 100 * r.ticks_per_char * 3;
        uint8_t v = inb(0x3da);
        bool in_v = (c / 100 >= 490 && c / 100 <= 503);
        bool in_h = (c % 100 >= 81 && c % 100 <= 87);
        ASSERT_EQ(v & 0x08, in_v ? 0x08 : 0) << "char " << c;
        // Bit 0 is set in either retrace, bit 3 only in the vertical one.
        ASSERT_EQ(v & 0x01, (in_v || in_h) ? 0x01 : 0) << "char " << c;
        vertical += (v & 0x08) != 0;
        horizontal += !in_v && (v & 0x01);
    }
    // Multiplied out to avoid a rounded division: 14 lines of 100 characters are 1400 samples, and
    // 1400 * 525 = 14 * 52500.
    EXPECT_EQ(vertical * 525, (503 - 490 + 1) * r.total_chars) << "(vend - vstart + 1) / vtotal";
    EXPECT_EQ(horizontal, 7 * (525 - 14));
}

TEST_F(VgaPreciseTest, TimingFollowsClockSelectAndCharacterWidth)
{
    cr_write(VGA_CRTC_H_TOTAL, 95);
    cr_write(VGA_CRTC_V_TOTAL, 0x0b);
    // Bit 0 is bit 8 of the vertical total: 0x10B + 2 = 269 lines, or 26900 characters per frame.
    cr_write(VGA_CRTC_OVERFLOW, 0x01);
    struct Row {
        // Bits 2-3 select the clock: 0 is 25.175 MHz, 1 is 28.322 MHz, and 3 is timed like 0. Bit
        // 0 decides between 8 and 9 dots per character. The rows come to 317, 282, 317 and 357 ns.
        uint8_t msr;
        int64_t ticks;
    } rows[] = {{0x01, 1000000000 / (25175000 / 8)},
                {0x05, 1000000000 / (28322000 / 8)},
                {0x0d, 1000000000 / (25175000 / 8)},
                {0x00, 1000000000 / (25175000 / 9)}};
    for (const Row &r : rows) {
        outb(0x3c2, r.msr);
        EXPECT_EQ(s->retrace_info.precise.ticks_per_char, r.ticks) << int(r.msr);
    }
    EXPECT_EQ(s->retrace_info.precise.total_chars, (0x10b + 2) * 100);
    // Halving the dot clock doubles the count per line from 100 to 200. The sequencer write alone
    // must bring the timing up to date.
    sr_write(VGA_SEQ_CLOCK_MODE, VGA_SR01_CLOCK_DIV2);
    EXPECT_EQ(s->retrace_info.precise.total_chars, (0x10b + 2) * 200);
    // Without timing the status reads toggle as with the dumb method.
    s->retrace_info.precise.total_chars = 0;
    // The last row wrote 0x00 to the miscellaneous register, which selects the mono block, so the
    // status port is 0x3BA.
    uint8_t a = inb(0x3ba), b = inb(0x3ba);
    EXPECT_EQ(a ^ b, 0x09);
}

// ---- Saved state -------------------------------------------------------------------------

namespace
{
std::vector<uint8_t> save_vga(VGACommonState *vga)
{
    return zuvo_test_save_bytes([&](ZUVOFile *f) {
        EXPECT_EQ(vmstate_save_state(f, &vmstate_vga_common, vga, nullptr, &error_abort), 0);
    });
}

// The error of loading BYTES into VGA, or "" when the load succeeds.
std::string load_vga(VGACommonState *vga, const std::vector<uint8_t> &bytes)
{
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    int ret = vmstate_load_state(f, &vmstate_vga_common, vga, 2, &err);
    zuvo_fclose(f);
    // The text is copied before error_free releases it.
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    // A failed load must set an error and a successful one must not, so callers can judge by the
    // message alone.
    EXPECT_EQ(ret == 0, msg.empty());
    return msg;
}
} // namespace

TEST_F(VgaTest, StateRoundTripReappliesVbe)
{
    outb(0x3c2, 0xe3);
    cr_write(0x0c, 0x12);
    cr_write(0x0d, 0x34);
    outb(0x3c8, 0x40);
    outb(0x3c9, 0x3f);
    // Two of three components are written, so the saved state must carry a half-finished triplet.
    outb(0x3c9, 0x2a);
    outb(0x3c0, 0x11);
    outb(0x3c0, 0x07);
    // After index 0x11 and its data, this is an index again. The save then happens with the
    // flip-flop at 1.
    outb(0x3c0, 0x32);
    set_vbe_mode(1024, 768, 32, VBE_DISPI_ENABLED | VBE_DISPI_8BIT_DAC);
    vbe_write(VBE_DISPI_INDEX_BANK, 9);
    // Selects another register after the bank write, so the loaded index has a known value of its
    // own to match.
    outw(VBE_DISPI_IOPORT_INDEX, VBE_DISPI_INDEX_YRES);
    std::vector<uint8_t> bytes = save_vga(s);

    TestVGAState *other = test_vga_new(16, false, &error_abort);
    VGACommonState *t = &other->vga;
    ASSERT_EQ(load_vga(t, bytes), "");
    EXPECT_EQ(memcmp(t->cr, s->cr, sizeof(s->cr)), 0);
    EXPECT_EQ(memcmp(t->gr, s->gr, 16), 0);
    EXPECT_EQ(memcmp(t->ar, s->ar, sizeof(s->ar)), 0);
    EXPECT_EQ(memcmp(t->palette, s->palette, sizeof(s->palette)), 0);
    EXPECT_EQ(memcmp(t->vbe_regs, s->vbe_regs, sizeof(s->vbe_regs)), 0);
    EXPECT_EQ(t->msr, 0xe3);
    EXPECT_EQ(t->ar_index, 0x32);
    EXPECT_EQ(t->ar_flip_flop, 1);
    EXPECT_EQ(t->dac_write_index, 0x40);
    EXPECT_EQ(t->dac_sub_index, 2);
    EXPECT_EQ(t->vbe_index, VBE_DISPI_INDEX_YRES);
    EXPECT_EQ(t->bank_offset, 9 << 16);
    // 1024 pixels of 4 bytes each.
    EXPECT_EQ(t->vbe_line_offset, 4096u);
    EXPECT_EQ(t->vbe_start_addr, s->vbe_start_addr);
    EXPECT_EQ(t->graphic_mode, -1);
    // The sequencer's VBE bank is rebuilt: chain-4 in the effective SR04.
    EXPECT_EQ(t->sr_vbe[VGA_SEQ_MEMORY_MODE] & VGA_SR04_CHN_4M, VGA_SR04_CHN_4M);
    EXPECT_EQ(t->sr_vbe[VGA_SEQ_PLANE_WRITE], 0x0f);
    // The guest's own SR04 stays 0. Only the effective copy in sr_vbe has chain-4.
    EXPECT_EQ(t->sr[VGA_SEQ_MEMORY_MODE], 0);
    ASSERT_TRUE(t->has_chain4_alias);
    uint8_t v = 0x4d;
    // Written through the other device's address space, not its registers, so it tests the mapping
    // itself: 0xA0020 in bank 9 is VRAM offset 0x90020.
    ASSERT_EQ(address_space_write(&other->as_memory, 0xa0000 + 0x20, MEMTXATTRS_UNSPECIFIED, &v, 1),
              MEMTX_OK);
    EXPECT_EQ(t->vram_ptr[(9 << 16) + 0x20], 0x4d) << "the loaded bank is mapped";
    EXPECT_FALSE(t->big_endian_fb);
}

TEST_F(VgaTest, EndianSubsectionTravelsOnlyWhenTheOrderDiffers)
{
    std::vector<uint8_t> plain = save_vga(s);
    s->big_endian_fb = true;
    std::vector<uint8_t> swapped = save_vga(s);
    EXPECT_GT(swapped.size(), plain.size());
    TestVGAState *other = test_vga_new(16, false, &error_abort);
    ASSERT_EQ(load_vga(&other->vga, swapped), "");
    EXPECT_TRUE(other->vga.big_endian_fb);
    ASSERT_EQ(load_vga(&other->vga, plain), "");
}

TEST_F(VgaTest, CraftedStatesAreRefusedWithTheFieldNamed)
{
    struct Row {
        const char *field; // or the text the message must hold
        // Most rows sit just outside a limit: sequencer index 8 of 0-7, DAC component 3 of 0-2,
        // bank 256 of 0-255 with 16 MiB. The offset 0x10 is no multiple of 64 KiB, and a bank mask
        // of 127 does not fit this VRAM size.
        std::function<void(VGACommonState *)> craft;
    } rows[] = {
        {"sr_index", [](VGACommonState *v) { v->sr_index = 8; }},
        {"gr_index", [](VGACommonState *v) { v->gr_index = 16; }},
        {"ar_index", [](VGACommonState *v) { v->ar_index = 0x40; }},
        {"dac_sub_index", [](VGACommonState *v) { v->dac_sub_index = 3; }},
        {"bank_offset", [](VGACommonState *v) { v->bank_offset = -65536; }},
        {"bank_offset", [](VGACommonState *v) { v->bank_offset = 0x10; }},
        {"bank_offset", [](VGACommonState *v) { v->bank_offset = 256 << 16; }},
        {"vbe_bank_mask", [](VGACommonState *v) { v->vbe_bank_mask = 0x1fff; }},
        {"vbe_bank_mask", [](VGACommonState *v) { v->vbe_bank_mask = 127; }},
        // The equality kind's own message: held value, then the stream's.
        {"1 != 0", [](VGACommonState *v) { v->is_vbe_vmstate = 0; }},
    };
    TestVGAState *other = test_vga_new(16, false, &error_abort);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.field);
        // A new source for each row keeps one row's bad field out of the next. The target is
        // shared, so it also has to survive the refused loads.
        VGACommonState *source = &test_vga_new(16, false, &error_abort)->vga;
        r.craft(source);
        std::string msg = load_vga(&other->vga, save_vga(source));
        EXPECT_NE(msg.find(r.field), std::string::npos) << msg;
    }
    // The largest bank and the edge indexes are fine.
    s->bank_offset = 255 << 16;
    // Each of these is one below a refused value above: 7 against 8, 15 against 16, 0x3F against
    // 0x40 and 2 against 3.
    s->sr_index = 7;
    s->gr_index = 15;
    s->ar_index = 0x3f;
    s->dac_sub_index = 2;
    EXPECT_EQ(load_vga(&other->vga, save_vga(s)), "");
}
