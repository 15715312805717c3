// Guest memory regions driven as a guest driver builds them: descriptor
// chains in guest RAM announced through SVGA_REG_GMR_ID/DESCRIPTOR, and the
// DEFINE_GMR2/REMAP_GMR2 commands through the FIFO, then byte copies
// through the transfer service into and out of guest RAM and VRAM.
#include "guest-memory-fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
constexpr uint32_t kPage = 4096;

class VmvgaGmrTest : public VmvgaGuestMemoryTest
{
  protected:
    // Descriptor entry IDX of the descriptor page PAGE (a page number).
    void desc(uint32_t page, uint32_t idx, uint32_t ppn, uint32_t pages)
    {
        uint32_t e[2] = {ppn, pages};
        memcpy(ram() + uint64_t(page) * kPage + idx * 8, e, 8);
    }
    void clear_page(uint32_t page) { memset(ram() + uint64_t(page) * kPage, 0, kPage); }
    void define(uint32_t id, uint32_t root)
    {
        reg_write(SVGA_REG_GMR_ID, id);
        reg_write(SVGA_REG_GMR_DESCRIPTOR, root);
    }
    vmsvga_gmr_s *gmr(uint32_t id) { return s->gmrs[id]; }
    uint64_t size_of(uint32_t id)
    {
        uint64_t size = ~uint64_t(0);
        EXPECT_TRUE(vmsvga_gmr_size(s, id, &size));
        return size;
    }
};

TEST_F(VmvgaGmrTest, DescriptorChains)
{
    start();
    // Two contiguous entries become one run.
    clear_page(0x10);
    desc(0x10, 0, 0x20, 2);
    desc(0x10, 1, 0x22, 3);
    define(7, 0x10);
    ASSERT_NE(gmr(7), nullptr);
    ASSERT_EQ(gmr(7)->num_runs, 1u);
    EXPECT_EQ(gmr(7)->runs[0].gpa, 0x20000u);
    EXPECT_EQ(gmr(7)->runs[0].num_pages, 5u);
    EXPECT_EQ(gmr(7)->num_pages, 5u);
    EXPECT_EQ(gmr(7)->max_pages, 0u);
    EXPECT_EQ(gmr(7)->page_gpas, nullptr);

    // A link to a second descriptor page, runs that are not contiguous.
    clear_page(0x11);
    clear_page(0x12);
    desc(0x11, 0, 0x40, 1);
    desc(0x11, 1, 0x12, 0); // link
    desc(0x12, 0, 0x30, 1);
    define(8, 0x11);
    ASSERT_NE(gmr(8), nullptr);
    ASSERT_EQ(gmr(8)->num_runs, 2u);
    EXPECT_EQ(gmr(8)->runs[1].gpa, 0x30000u);
    EXPECT_EQ(size_of(8), 2u * kPage);
    // Bytes across the run boundary land in both runs.
    std::vector<uint8_t> pattern(kPage + 8);
    for (size_t i = 0; i < pattern.size(); i++) {
        pattern[i] = uint8_t(i * 7 + 1);
    }
    ASSERT_TRUE(vmsvga_gmr_write(s, 8, 0, pattern.data(), pattern.size()));
    EXPECT_EQ(memcmp(ram() + 0x40000, pattern.data(), kPage), 0);
    EXPECT_EQ(memcmp(ram() + 0x30000, pattern.data() + kPage, 8), 0);
    std::vector<uint8_t> back(pattern.size());
    ASSERT_TRUE(vmsvga_gmr_read(s, 8, 0, back.data(), back.size()));
    EXPECT_EQ(back, pattern);
    EXPECT_FALSE(vmsvga_gmr_read(s, 8, 1, back.data(), 2 * kPage));

    // A terminator first: the shared empty record of size 0.
    clear_page(0x13);
    define(9, 0x13);
    EXPECT_EQ(gmr(9), &vmsvga_gmr_empty);
    uint8_t byte = 0;
    EXPECT_TRUE(vmsvga_gmr_read(s, 9, 0, &byte, 0));
    EXPECT_FALSE(vmsvga_gmr_read(s, 9, 0, &byte, 1));
    // Removing it leaves the shared record alone.
    define(9, 0);
    EXPECT_EQ(gmr(9), nullptr);

    // A data entry in the last slot of a page fails and keeps the old GMR.
    clear_page(0x14);
    desc(0x14, 511, 0x50, 1);
    for (uint32_t i = 0; i < 511; i++) {
        desc(0x14, i, 0x60 + 2 * i, 1);
    }
    vmsvga_gmr_s *before = gmr(7);
    diagnostics_on();
    testing::internal::CaptureStderr();
    define(7, 0x14);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gmr(7), before);
    EXPECT_EQ(gmr(7)->num_pages, 5u);
    EXPECT_NE(err.find("VMVGA-GMR-DIAG parse-fail id=7 root_ppn=0x00000014 "
                       "reason=descriptor-crosses-page descriptor=512 page_gpa=0x14000 "
                       "offset=4096"),
              std::string::npos)
        << err;

    // Ids past the table change nothing; 0 removes.
    define(8192, 0x10);
    EXPECT_EQ(s->gmrdesc, 0x10u);
    define(7, 0);
    EXPECT_EQ(gmr(7), nullptr);
    EXPECT_EQ(s->gmr_total_pages, 2u);
}

TEST_F(VmvgaGmrTest, DescriptorLimits)
{
    start();
    // A chain that links to itself ends at the entry limit.
    clear_page(0x10);
    desc(0x10, 0, 0x10, 0);
    diagnostics_on();
    testing::internal::CaptureStderr();
    define(1, 0x10);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gmr(1), nullptr);
    EXPECT_NE(err.find("reason=descriptor-limit descriptor=1048576"), std::string::npos) << err;

    // 0xFFFFF pages in one GMR are accepted, one more is refused.
    clear_page(0x11);
    desc(0x11, 0, 0x1000, 0xFFFFE);
    desc(0x11, 1, 0x200000, 1);
    define(2, 0x11);
    ASSERT_NE(gmr(2), nullptr);
    EXPECT_EQ(gmr(2)->num_pages, 0xFFFFFu);
    EXPECT_EQ(gmr(2)->num_runs, 2u);
    desc(0x11, 2, 0x300000, 1);
    testing::internal::CaptureStderr();
    define(3, 0x11);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gmr(3), nullptr);
    EXPECT_NE(err.find("reason=page-limit"), std::string::npos) << err;

    // All GMRs together stay within the advertised total: GMR 2 holds
    // 0xFFFFF pages, so one more page fits and a second does not.
    clear_page(0x12);
    desc(0x12, 0, 0x400, 2);
    testing::internal::CaptureStderr();
    define(4, 0x12);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gmr(4), nullptr);
    EXPECT_NE(err.find("reason=page-limit"), std::string::npos) << err;
    desc(0x12, 0, 0x400, 1);
    define(4, 0x12);
    ASSERT_NE(gmr(4), nullptr);
    EXPECT_EQ(s->gmr_total_pages, uint64_t(VMSVGA_GMR_TOTAL_PAGES));
    // Replacing a GMR counts its old pages out first.
    define(2, 0x12);
    EXPECT_EQ(gmr(2)->num_pages, 1u);
    EXPECT_EQ(s->gmr_total_pages, 2u);
    // A device reset empties the table.
    vmsvga_gmrs_free(s);
    EXPECT_EQ(gmr(4), nullptr);
    EXPECT_EQ(s->gmr_total_pages, 0u);
}

TEST_F(VmvgaGmrTest, Gmr2DefineAndRemap)
{
    start();
    // A register-built GMR of 4 pages at 0x20..0x23.
    clear_page(0x10);
    desc(0x10, 0, 0x20, 4);
    define(5, 0x10);
    // No DEFINE_GMR2 yet: the remap is refused.
    push({SVGA_CMD_REMAP_GMR2, 5, 0, 0, 1, 0x70});
    EXPECT_EQ(sync(), 0u);
    EXPECT_EQ(gmr(5)->num_runs, 1u);
    EXPECT_EQ(gmr(5)->page_gpas, nullptr);
    // After it: pages 10..14 from 32-bit numbers; the runs become pages.
    push({SVGA_CMD_DEFINE_GMR2, 5, 16});
    push({SVGA_CMD_REMAP_GMR2, 5, 0, 10, 5, 0x70, 0x71, 0x72, 0xFFFFFFFF, 0x74});
    EXPECT_EQ(sync(), 0u);
    vmsvga_gmr_s *g = gmr(5);
    ASSERT_NE(g->page_gpas, nullptr);
    EXPECT_EQ(g->runs, nullptr);
    EXPECT_EQ(g->num_pages, 15u);
    EXPECT_EQ(g->max_pages, 16u);
    EXPECT_EQ(g->page_gpas[3], 0x23000u);
    for (uint32_t p = 4; p < 10; p++) {
        EXPECT_EQ(g->page_gpas[p], VMSVGA_GMR_PAGE_UNMAPPED) << p;
    }
    EXPECT_EQ(g->page_gpas[10], 0x70000u);
    EXPECT_EQ(g->page_gpas[13], VMSVGA_GMR_PAGE_UNMAPPED);
    EXPECT_EQ(g->page_gpas[14], 0x74000u);
    EXPECT_EQ(s->gmr_total_pages, 15u);
    // A transfer over page 4 stops there; the bytes of page 3 stay.
    std::vector<uint8_t> ones(2 * kPage, 0xAB);
    memset(ram() + 0x23000, 0, kPage);
    EXPECT_FALSE(vmsvga_gmr_write(s, 5, 3 * kPage, ones.data(), ones.size()));
    EXPECT_EQ(ram()[0x23000 + kPage - 1], 0xAB);
    // Page 10 reads back what was written at guest 0x70000.
    ram()[0x70000 + 5] = 0x5A;
    uint8_t b = 0;
    ASSERT_TRUE(vmsvga_gmr_read(s, 5, 10 * kPage + 5, &b, 1));
    EXPECT_EQ(b, 0x5A);

    // The limit holds: 15 + 2 > 16.
    push({SVGA_CMD_REMAP_GMR2, 5, 0, 15, 2, 1, 2});
    EXPECT_EQ(sync(), 0u);
    EXPECT_EQ(gmr(5)->num_pages, 15u);

    // Single 64-bit number for every page; 2^52 leaves them unmapped.
    push({SVGA_CMD_REMAP_GMR2, 5, SVGA_REMAP_GMR2_SINGLE_PPN | SVGA_REMAP_GMR2_PPN64, 0, 3,
          0x80, 0});
    push({SVGA_CMD_REMAP_GMR2, 5, SVGA_REMAP_GMR2_SINGLE_PPN | SVGA_REMAP_GMR2_PPN64, 3, 2, 0,
          1u << 20});
    EXPECT_EQ(sync(), 0u);
    g = gmr(5);
    for (uint32_t p = 0; p < 3; p++) {
        EXPECT_EQ(g->page_gpas[p], 0x80000u) << p;
    }
    EXPECT_EQ(g->page_gpas[3], VMSVGA_GMR_PAGE_UNMAPPED);
    EXPECT_EQ(g->page_gpas[4], VMSVGA_GMR_PAGE_UNMAPPED);

    // Numbers read through another GMR: 64-bit numbers in GMR 5's page 0
    // (guest 0x80000) name pages 0x90 and 0x91 for GMR 6.
    uint64_t numbers[2] = {0x90, 0x91};
    memcpy(ram() + 0x80000 + 16, numbers, sizeof(numbers));
    push({SVGA_CMD_DEFINE_GMR2, 6, 2});
    push({SVGA_CMD_REMAP_GMR2, 6, SVGA_REMAP_GMR2_VIA_GMR | SVGA_REMAP_GMR2_PPN64, 0, 2, 5, 16});
    EXPECT_EQ(sync(), 0u);
    ASSERT_NE(gmr(6), nullptr);
    ASSERT_EQ(gmr(6)->num_pages, 2u);
    EXPECT_EQ(gmr(6)->page_gpas[0], 0x90000u);
    EXPECT_EQ(gmr(6)->page_gpas[1], 0x91000u);
    // A guest pointer past its GMR is refused.
    push({SVGA_CMD_REMAP_GMR2, 6, SVGA_REMAP_GMR2_VIA_GMR | SVGA_REMAP_GMR2_PPN64, 0, 2, 5,
          15 * kPage - 8});
    EXPECT_EQ(sync(), 0u);
    EXPECT_EQ(gmr(6)->page_gpas[1], 0x91000u);

    // DEFINE_GMR2: id 8192 and pages above 0xFFFFF ignored, 0 removes.
    push({SVGA_CMD_DEFINE_GMR2, 8192, 1});
    push({SVGA_CMD_DEFINE_GMR2, 6, 0x100000});
    push({SVGA_CMD_DEFINE_GMR2, 100, 0});
    EXPECT_EQ(sync(), 0u);
    EXPECT_EQ(gmr(6)->max_pages, 2u);
    EXPECT_EQ(gmr(100), nullptr);
    push({SVGA_CMD_DEFINE_GMR2, 6, 0});
    EXPECT_EQ(sync(), 0u);
    EXPECT_EQ(gmr(6), nullptr);
    EXPECT_EQ(s->gmr_total_pages, 15u);
}

TEST_F(VmvgaGmrTest, RemapPayloadWords)
{
    start();
    push({SVGA_CMD_DEFINE_GMR2, 1, 64});
    EXPECT_EQ(sync(), 0u);
    // Each remap is followed by a NOP; the ring must land right after it.
    static const struct {
        uint32_t flags, pages, payload;
    } cases[] = {
        {SVGA_REMAP_GMR2_PPN64, 10, 20},
        {0, 10, 10},
        {SVGA_REMAP_GMR2_VIA_GMR, 10, 2},
        {SVGA_REMAP_GMR2_SINGLE_PPN, 10, 1},
        {SVGA_REMAP_GMR2_SINGLE_PPN | SVGA_REMAP_GMR2_PPN64, 10, 2},
        {SVGA_REMAP_GMR2_VIA_GMR | SVGA_REMAP_GMR2_PPN64 | SVGA_REMAP_GMR2_SINGLE_PPN, 10, 2},
    };
    for (const auto &c : cases) {
        std::vector<uint32_t> words = {SVGA_CMD_REMAP_GMR2, 1, c.flags, 0, c.pages};
        words.resize(words.size() + c.payload, 0x100);
        words.push_back(SVGA_CMD_NOP);
        push(words);
        EXPECT_EQ(sync(), 0u) << c.flags;
        EXPECT_EQ(stop(), next) << c.flags;
    }
    // Flags above 7 and a payload of 2^32 words halt the ring.
    uint32_t at = next;
    push({SVGA_CMD_REMAP_GMR2, 1, 8, 0, 1, 0});
    EXPECT_EQ(sync(), 1u);
    EXPECT_EQ(stop(), at);
    next = at;
    push({SVGA_CMD_REMAP_GMR2, 1, SVGA_REMAP_GMR2_PPN64, 0, 0x80000000u, 0});
    EXPECT_EQ(sync(), 1u);
    EXPECT_EQ(stop(), at);
}

TEST_F(VmvgaGmrTest, VramTransfers)
{
    start();
    uint64_t vram_size = size_of(VMSVGA_GMR_FRAMEBUFFER);
    EXPECT_EQ(vram_size, s->vga.vram_size);
    EXPECT_FALSE(vmsvga_gmr_validate_range(s, VMSVGA_GMR_NONE, 0, 0));
    EXPECT_FALSE(vmsvga_gmr_validate_range(s, 3, 0, 0));
    EXPECT_TRUE(vmsvga_gmr_validate_range(s, VMSVGA_GMR_FRAMEBUFFER, uint32_t(vram_size), 0));
    EXPECT_FALSE(vmsvga_gmr_validate_range(s, VMSVGA_GMR_FRAMEBUFFER, 0xFFFFFFFFu, 2));
    // A write at the end of VRAM lands and is marked dirty; past the end it
    // is refused and touches nothing.
    memory_region_set_log(&s->vga.vram, true, DIRTY_MEMORY_VGA);
    // Which of the ranges were written since the last call.
    auto dirty = [&](std::vector<std::pair<uint64_t, uint64_t>> ranges) {
        DirtyBitmapSnapshot *snap =
            memory_region_snapshot_and_clear_dirty(&s->vga.vram, 0, vram_size, DIRTY_MEMORY_VGA);
        std::vector<bool> out;
        for (auto [a, l] : ranges) {
            out.push_back(memory_region_snapshot_get_dirty(&s->vga.vram, snap, a, l));
        }
        g_free(snap);
        return out;
    };
    dirty({});
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t at = uint32_t(vram_size - 8);
    ASSERT_TRUE(vmsvga_gmr_write(s, VMSVGA_GMR_FRAMEBUFFER, at, data, 8));
    EXPECT_EQ(memcmp(vram() + at, data, 8), 0);
    EXPECT_EQ(dirty({{at, 8}, {0, 4096}}), (std::vector<bool>{true, false}));
    EXPECT_FALSE(vmsvga_gmr_write(s, VMSVGA_GMR_FRAMEBUFFER, at + 4, data, 8));
    EXPECT_EQ(vram()[at + 4], 5);
    EXPECT_EQ(dirty({{at, 8}}), (std::vector<bool>{false}));
    // Buffers missing for the direction asked.
    EXPECT_FALSE(vmsvga_gmr_transfer(s, VMSVGA_GMR_FRAMEBUFFER, 0, nullptr, data, 1, true));
    EXPECT_FALSE(vmsvga_gmr_transfer(s, VMSVGA_GMR_FRAMEBUFFER, 0, data, nullptr, 1, false));
    uint8_t back[8] = {};
    ASSERT_TRUE(vmsvga_gmr_read(s, VMSVGA_GMR_FRAMEBUFFER, at, back, 8));
    EXPECT_EQ(memcmp(back, data, 8), 0);
}

TEST_F(VmvgaGmrTest, GmrfbAndAnnotations)
{
    static const struct {
        uint32_t word;
        bool ok;
        uint32_t bypp;
    } formats[] = {
        {0x1820, true, 4},  {0x1818, true, 3},  {0x1010, true, 2},   {0x0F10, true, 2},
        {0x2020, false, 0}, {0x1810, false, 0}, {0x0F20, false, 0},  {0x11820, false, 0},
        {0x0808, false, 0}, {0, false, 0},
    };
    for (const auto &f : formats) {
        uint32_t bpp = 0, depth = 0, bypp = 0;
        EXPECT_EQ(vmsvga_screen_format_decode(f.word, &bpp, &depth, &bypp), f.ok) << f.word;
        if (f.ok) {
            EXPECT_EQ(bypp, f.bypp) << f.word;
            EXPECT_EQ(bpp | depth << 8, f.word) << f.word;
        }
    }
    start();
    diagnostics_on();
    testing::internal::CaptureStderr();
    push({SVGA_CMD_DEFINE_GMRFB, VMSVGA_GMR_FRAMEBUFFER, 0x1000, 4096, 0x1820});
    push({SVGA_CMD_ANNOTATION_FILL, 0x00FF00});
    EXPECT_EQ(sync(), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VMVGA-GMR-DIAG gmrfb seq=1 source=framebuffer gmr=4294967294 "
                       "offset=0x00001000 pitch=4096 format=0x00001820 bpp=32 depth=24 "
                       "format-valid=1"),
              std::string::npos)
        << err;
    EXPECT_TRUE(s->gmrfb_defined);
    EXPECT_EQ(s->gmrfb_offset, 0x1000u);
    EXPECT_EQ(s->gmrfb_bytes_per_line, 4096u);
    EXPECT_EQ(s->screen_annotation_type, 1u);
    EXPECT_EQ(s->screen_annotation_color, 0x00FF00u);
    // Unchecked at definition: a bad format is stored as given.
    push({SVGA_CMD_DEFINE_GMRFB, 3, 0, 1, 0x2020});
    push({SVGA_CMD_ANNOTATION_COPY, uint32_t(-5), 7, 0, SVGA_CMD_NOP});
    EXPECT_EQ(sync(), 0u);
    EXPECT_EQ(stop(), next);
    EXPECT_EQ(s->gmrfb_format, 0x2020u);
    EXPECT_EQ(s->screen_annotation_type, 2u);
    EXPECT_EQ(s->screen_annotation_src_x, -5);
    EXPECT_EQ(s->screen_annotation_src_y, 7);
    EXPECT_EQ(s->screen_annotation_src_id, 0u);
    vmsvga_screen_reset(s);
    EXPECT_FALSE(s->gmrfb_defined);
    EXPECT_EQ(s->gmrfb_gmr_id, VMSVGA_GMR_NONE);
    EXPECT_EQ(s->screen_annotation_type, 0u);
    EXPECT_EQ(s->screen_annotation_src_id, VMSVGA_GMR_NONE);
}

} // namespace
