// The adapter's display refresh: what reaches the console for a mode set
// through the registers, the damage list's merge rule, VRAM dirty tracking
// of guest writes through BAR1, the scan-out surface (wrapped in place or
// converted) and the FIFO's update commands.
#include "util/osdep.h"
#include "fixture.h"
#include "../../../vga/vga-capture.h"
#include "system/ram_addr.h"
#include "util/perf-stat.h"
#include "ui/vcpu-profile.h"
#include "ui/vcpu-profile-peers.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace
{
using Rects = std::vector<VgaRect>;

Rects list_of(vmsvga_state_s *s)
{
    Rects r;
    for (uint32_t i = 0; i < s->damage_count; i++) {
        r.push_back(
            {(int)s->damage[i].x, (int)s->damage[i].y, (int)s->damage[i].w, (int)s->damage[i].h});
    }
    return r;
}

uint32_t bit_widen(uint32_t v, unsigned bits)
{
    return bits == 5 ? (v << 3 | v >> 2) : (v << 2 | v >> 4);
}
} // namespace

class VmvgaDisplayTest : public VmvgaTest
{
  protected:
    void TearDown() override
    {
        if (registered) {
            zuvo_console_unregister_listener(&cap);
        }
        VmvgaTest::TearDown();
    }
    // An SVGA mode as a driver sets it: mode registers, ENABLE, a FIFO and
    // CONFIG_DONE; then the first refresh, which binds the scan-out.
    void svga(uint32_t w, uint32_t h, uint32_t bpp, uint32_t pitchlock = 0, uint32_t traces = 1)
    {
        create();
        cap.reg(s->vga.con);
        registered = true;
        mode(w, h, bpp, pitchlock, traces);
    }
    // A mode as a driver sets it: mode registers, ENABLE, TRACES, a FIFO and
    // CONFIG_DONE; then the first refresh, which binds the scan-out.
    void mode(uint32_t w, uint32_t h, uint32_t bpp, uint32_t pitchlock, uint32_t traces)
    {
        reg_write(SVGA_REG_WIDTH, w);
        reg_write(SVGA_REG_HEIGHT, h);
        reg_write(SVGA_REG_BITS_PER_PIXEL, bpp);
        if (pitchlock) {
            reg_write(SVGA_REG_PITCHLOCK, pitchlock);
        }
        reg_write(SVGA_REG_ENABLE, 1);
        reg_write(SVGA_REG_TRACES, traces);
        fifo_setup(0x1000, 0x10000);
        next = 0x1000;
        reg_write(SVGA_REG_CONFIG_DONE, 1);
        refresh();
        // A 32-bit mode entered over the console's image keeps that image
        // up until its hold frames run out; then VRAM is shown.
        for (int i = 0; i < 10 && s->legacy_handoff_active; i++) {
            refresh();
        }
        ASSERT_FALSE(s->legacy_handoff_active);
        ASSERT_TRUE(s->active_valid);
        ASSERT_EQ(s->active_width, w);
        ASSERT_EQ(s->active_depth, bpp);
    }
    bool refresh()
    {
        cap.clear();
        return vmsvga_update_display(s);
    }
    void push(std::initializer_list<uint32_t> words) { ring_append(next, words); }
    // A byte written by the guest through BAR1.
    void guest_byte(uint32_t offset, uint8_t v) { mem_writeb(kVmvgaFbBase + offset, v); }

    VgaCapture cap;
    bool registered = false;
    uint32_t next = 0;
};

TEST_F(VmvgaDisplayTest, DamageMergeRule)
{
    svga(1024, 768, 32);
    struct Case {
        const char *what;
        Rects in;
        Rects want;
    };
    const uint32_t M = 0xFFFFFFFFu;
    const Case cases[] = {
        {"full shared edge", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 20, 10}}},
        {"shared bottom edge", {{0, 0, 10, 10}, {0, 10, 10, 5}}, {{0, 0, 10, 15}}},
        {"corner to corner",
         {{0, 0, 10, 10}, {10, 10, 10, 10}},
         {{0, 0, 10, 10}, {10, 10, 10, 10}}},
        {"gap", {{0, 0, 10, 10}, {11, 0, 10, 10}}, {{0, 0, 10, 10}, {11, 0, 10, 10}}},
        {"thin cross", {{0, 0, 10, 1}, {0, 0, 1, 10}}, {{0, 0, 10, 1}, {0, 0, 1, 10}}},
        // The grown rectangle goes to the end, the last entry into the hole.
        {"inner into outer",
         {{0, 0, 100, 100}, {200, 0, 5, 5}, {10, 10, 5, 5}},
         {{200, 0, 5, 5}, {0, 0, 100, 100}}},
        // The entry moved into the freed slot is not compared again: C
        // would now merge with the grown rectangle but stays beside it.
        {"moved entry not compared",
         {{0, 0, 10, 10}, {100, 100, 1, 1}, {20, 0, 10, 10}, {10, 0, 10, 10}},
         {{20, 0, 10, 10}, {100, 100, 1, 1}, {0, 0, 20, 10}}},
        {"empty", {{5, 5, 0, 3}, {5, 5, 3, 0}}, {}},
    };
    for (const Case &c : cases) {
        s->damage_count = 0;
        for (const VgaRect &r : c.in) {
            vmsvga_damage_queue(s, r.x, r.y, r.w, r.h);
        }
        EXPECT_EQ(list_of(s), c.want) << c.what;
    }
    // Areas near 2^64: a sum that overflows still merges when the union
    // fits; a union that overflows never does.
    s->damage_count = 0;
    vmsvga_damage_queue(s, 0, 0, M, M);
    vmsvga_damage_queue(s, 0, 0, M, M);
    EXPECT_EQ(s->damage_count, 1u);
    vmsvga_damage_queue(s, 1, 1, M, M);
    EXPECT_EQ(s->damage_count, 2u);
}

TEST_F(VmvgaDisplayTest, FullListSendsItsEntriesFirst)
{
    svga(1024, 768, 32);
    s->damage_count = 0;
    Rects want;
    for (int i = 0; i < 256; i++) {
        int x = (i % 64) * 16, y = (i / 64) * 16;
        vmsvga_damage_queue(s, x, y, 2, 2);
        want.push_back({x, y, 2, 2});
    }
    ASSERT_EQ(s->damage_count, 256u);
    cap.clear();
    vmsvga_damage_queue(s, 500, 500, 3, 3);
    EXPECT_EQ(cap.updates, want);
    EXPECT_EQ(list_of(s), (Rects{{500, 500, 3, 3}}));
}

TEST_F(VmvgaDisplayTest, InvalidateDropsDamageAndSendsOneFullUpdate)
{
    svga(1024, 768, 32);
    EXPECT_TRUE(refresh());
    EXPECT_TRUE(cap.updates.empty()) << "a second refresh of an unchanged frame sends nothing";
    vmsvga_invalidate(s, "test");
    vmsvga_damage_add_visible(s, 10, 10, 5, 5);
    guest_byte(4096 * 3, 1);
    EXPECT_EQ(s->damage_count, 0u);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(cap.updates, (Rects{{0, 0, 1024, 768}}));
    EXPECT_TRUE(refresh());
    EXPECT_TRUE(cap.updates.empty());

    // Visible clipping.
    vmsvga_damage_add_visible(s, 1000, 700, 100, 100);
    vmsvga_damage_add_visible(s, 1024, 0, 5, 5);
    vmsvga_damage_add_visible(s, 0, 768, 5, 5);
    vmsvga_damage_add_visible(s, 3, 3, 0, 5);
    vmsvga_damage_add_visible(s, 0xFFFFFFF0u, 0, 0x20, 1);
    vmsvga_damage_add_visible(s, 5, 6, 0xFFFFFFFFu, 1);
    EXPECT_EQ(list_of(s), (Rects{{1000, 700, 24, 68}, {5, 6, 1019, 1}}));
}

TEST_F(VmvgaDisplayTest, GuestWritesBecomeRowSpans)
{
    struct Case {
        const char *what;
        uint32_t w, h, pitchlock, offset;
        Rects want;
    };
    const Case cases[] = {
        {"1024x768, one byte", 1024, 768, 0, 4096 * 5 + 100, {{0, 5, 1024, 1}}},
        {"800x600, page 0", 800, 600, 0, 17, {{0, 0, 800, 1}, {0, 1, 224, 1}}},
        {"800x600, a page over rows 1 and 2",
         800,
         600,
         0,
         4096 + 5,
         {{224, 1, 576, 1}, {0, 2, 448, 1}}},
        {"past the visible width only", 800, 600, 8192, 4096 + 12, {}},
        {"last row", 1024, 768, 0, 4096 * 767 + 4095, {{0, 767, 1024, 1}}},
    };
    for (const Case &c : cases) {
        svga(c.w, c.h, 32, c.pitchlock);
        EXPECT_TRUE(refresh());
        guest_byte(c.offset, 0x5a);
        EXPECT_TRUE(refresh());
        EXPECT_EQ(cap.updates, c.want) << c.what;
        EXPECT_TRUE(refresh());
        EXPECT_TRUE(cap.updates.empty()) << c.what << ": the bits were not cleared";
        zuvo_console_unregister_listener(&cap);
        registered = false;
        destroy();
    }
}

TEST_F(VmvgaDisplayTest, ExplicitRectanglesAreLeftOut)
{
    svga(1024, 768, 32);
    s->damage_count = 0;
    const vmsvga_damage_rect_s one[] = {{100, 5, 200, 1}};
    guest_byte(4096 * 5, 1);
    vmsvga_scan_vram_dirty(s, one, 1);
    EXPECT_EQ(list_of(s), (Rects{{0, 5, 100, 1}, {300, 5, 724, 1}}));

    // Overlapping explicit rectangles; one that misses the row is ignored.
    s->damage_count = 0;
    const vmsvga_damage_rect_s two[] = {{100, 5, 200, 1}, {250, 0, 100, 10}, {0, 6, 1024, 1}};
    guest_byte(4096 * 5, 1);
    vmsvga_scan_vram_dirty(s, two, 3);
    EXPECT_EQ(list_of(s), (Rects{{0, 5, 100, 1}, {350, 5, 674, 1}}));

    // A row fully covered produces nothing.
    s->damage_count = 0;
    const vmsvga_damage_rect_s all[] = {{0, 0, 1024, 768}};
    guest_byte(4096 * 5, 1);
    vmsvga_scan_vram_dirty(s, all, 1);
    EXPECT_EQ(s->damage_count, 0u);
}

namespace
{
// The scan's damage worked out one row at a time: every dirty page of a
// frame at VRAM offset 0, every row it touches, the row's visible bytes in
// it as pixels, less the explicit rectangles, each piece queued alone.
void queue_dirty_rows(vmsvga_state_s *s, const std::vector<bool> &dirty,
                      const vmsvga_damage_rect_s *ex, uint32_t count)
{
    uint32_t bypp = vmsvga_bytes_per_pixel(s->active_depth);
    uint64_t stride = s->active_stride, size = stride * s->active_height;
    uint64_t visible = uint64_t(s->active_width) * bypp;
    for (uint64_t page = 0; page < size; page += 4096) {
        if (!dirty[page / 4096]) {
            continue;
        }
        uint64_t page_end = std::min(page + 4096, size);
        for (uint64_t y = page / stride; y <= (page_end - 1) / stride; y++) {
            uint64_t row = y * stride;
            uint64_t lo = std::max(row, page), hi = std::min(row + visible, page_end);
            if (lo >= hi) {
                continue;
            }
            uint64_t x = (lo - row) / bypp;
            uint64_t x1 = std::min<uint64_t>(s->active_width, (hi - row + bypp - 1) / bypp);
            while (x < x1) {
                uint64_t next = x1;
                bool covered = false;
                uint64_t cover = 0;
                for (uint32_t i = 0; i < count; i++) {
                    const vmsvga_damage_rect_s &r = ex[i];
                    uint64_t right = uint64_t(r.x) + r.w;
                    if (y < r.y || y >= uint64_t(r.y) + r.h || r.x >= x1 || right <= x) {
                        continue;
                    }
                    if (r.x <= x) {
                        covered = true;
                        cover = std::max(cover, std::min(right, x1));
                    } else {
                        next = std::min<uint64_t>(next, r.x);
                    }
                }
                if (covered) {
                    x = cover;
                    continue;
                }
                vmsvga_damage_add_dirty(s, uint32_t(x), uint32_t(y), uint32_t(next - x), 1);
                x = next;
            }
        }
    }
}
} // namespace

// The scan against the one-row-at-a-time model on seeded dirty pages of
// modes of every depth, odd widths and pitches: the same damage list and
// the same console updates (from a full list's flush), whatever the list
// held before (nothing, rectangles that merge with the dirty rows or not,
// a full list) and with or without explicit rectangles left out.
TEST_F(VmvgaDisplayTest, DirtyScanMatchesRowByRowInserts)
{
    struct Mode {
        uint32_t w, h, bpp, pitchlock;
    };
    const Mode modes[] = {{1024, 768, 32, 0}, {800, 600, 32, 0},     {1365, 768, 16, 0},
                          {1366, 768, 8, 0},  {1000, 700, 32, 4100}, {333, 200, 8, 0}};
    std::mt19937 rng(20270104);
    for (const Mode &m : modes) {
        svga(m.w, m.h, m.bpp, m.pitchlock);
        refresh();
        uint64_t size = uint64_t(s->active_stride) * s->active_height;
        uint32_t pages = uint32_t((size + 4095) / 4096);
        for (int pattern = 0; pattern < 4; pattern++) {
            std::vector<bool> dirty(pages);
            for (uint32_t p = 0; p < pages; p++) {
                dirty[p] = pattern == 0 || (pattern == 1 && p % 2) ||
                           (pattern == 2 && rng() % 10 < 3) || (pattern == 3 && (p / 7) % 3 == 0);
            }
            for (int before = 0; before < 5; before++) {
                std::vector<vmsvga_damage_rect_s> list;
                uint32_t n = before == 0   ? 0
                             : before == 1 ? 5
                             : before == 2 ? 12
                             : before == 3 ? 255
                                           : 256;
                for (uint32_t i = 0; i < n; i++) {
                    uint32_t y = uint32_t(rng() % m.h);
                    // Some lie in dirty rows' reach, some far off to the
                    // right; the full lists keep small spaced squares.
                    list.push_back(
                        before >= 3 ? vmsvga_damage_rect_s{(i % 64) * 16, (i / 64) * 16 % m.h, 2, 2}
                        : i % 2     ? vmsvga_damage_rect_s{uint32_t(rng() % m.w), y, 3, 1}
                                    : vmsvga_damage_rect_s{m.w + 50, y, 4, 4});
                }
                const vmsvga_damage_rect_s ex[] = {{10, 0, 40, m.h}, {m.w / 2, 5, 7, 9}};
                for (uint32_t excount : {0u, 2u}) {
                    SCOPED_TRACE(testing::Message()
                                 << m.w << "x" << m.h << "x" << m.bpp << " pattern " << pattern
                                 << " before " << n << " explicit " << excount);
                    Rects got_list, got_updates;
                    for (int model = 0; model < 2; model++) {
                        std::copy(list.begin(), list.end(), s->damage);
                        s->damage_count = n;
                        cap.clear();
                        if (model) {
                            queue_dirty_rows(s, dirty, excount ? ex : nullptr, excount);
                            EXPECT_EQ(list_of(s), got_list);
                            EXPECT_EQ(cap.updates, got_updates);
                            continue;
                        }
                        for (uint32_t p = 0; p < pages; p++) {
                            if (dirty[p]) {
                                memory_region_set_dirty(&s->vga.vram, uint64_t(p) * 4096, 4096);
                            }
                        }
                        vmsvga_scan_vram_dirty(s, excount ? ex : nullptr, excount);
                        got_list = list_of(s);
                        got_updates = cap.updates;
                    }
                }
            }
        }
        zuvo_console_unregister_listener(&cap);
        registered = false;
        destroy();
    }
}

TEST_F(VmvgaDisplayTest, SwitchingTheDirtyLog)
{
    svga(1024, 768, 32);
    ASSERT_TRUE(s->dirty_log_enabled);
    s->damage_count = 0;
    // Off: a last scan turns outstanding writes into damage.
    guest_byte(4096 * 9, 1);
    vmsvga_set_dirty_log(s, false);
    EXPECT_FALSE(s->dirty_log_enabled);
    EXPECT_EQ(list_of(s), (Rects{{0, 9, 1024, 1}}));
    // On: writes made before are dropped.
    s->damage_count = 0;
    vmsvga_set_dirty_log(s, true);
    guest_byte(4096 * 2, 1);
    vmsvga_set_dirty_log(s, false);
    vmsvga_set_dirty_log(s, true);
    vmsvga_scan_vram_dirty(s, nullptr, 0);
    EXPECT_EQ(list_of(s), (Rects{{0, 2, 1024, 1}})) << "only the last scan's row";
    s->damage_count = 0;
    guest_byte(4096 * 4, 1);
    vmsvga_set_dirty_log(s, false);
    s->damage_count = 0;
    vmsvga_set_dirty_log(s, true);
    vmsvga_scan_vram_dirty(s, nullptr, 0);
    EXPECT_EQ(s->damage_count, 0u) << "switching on keeps no older bit";
    // During a hand-off switching off drops the bits instead.
    guest_byte(4096 * 4, 1);
    s->legacy_handoff_active = true;
    vmsvga_set_dirty_log(s, false);
    s->legacy_handoff_active = false;
    EXPECT_EQ(s->damage_count, 0u);
}

TEST_F(VmvgaDisplayTest, MarkingVramForOtherClients)
{
    svga(1024, 768, 32);
    MemoryRegion *mr = &s->vga.vram;
    uint64_t size = s->vga.vram_size;
    ram_addr_t ram = memory_region_get_ram_addr(mr);
    ASSERT_TRUE(memory_region_get_dirty_log_mask(mr) & (1u << DIRTY_MEMORY_CODE));
    auto reset = [&] {
        memory_region_reset_dirty(mr, 0, size, DIRTY_MEMORY_CODE);
        memory_region_reset_dirty(mr, 0, size, DIRTY_MEMORY_VGA);
    };
    uint32_t last_row = (uint32_t)(size / 4096 - 1);
    reset();
    vmsvga_mark_vram_dirty_rect(s, 0, 4096, 4, 0, last_row, 1024, 1);
    EXPECT_TRUE(physical_memory_get_dirty_flag(ram + size - 1, DIRTY_MEMORY_CODE));
    EXPECT_TRUE(physical_memory_get_dirty_flag(ram + size - 4096, DIRTY_MEMORY_CODE));
    EXPECT_FALSE(physical_memory_get_dirty_flag(ram + size - 1, DIRTY_MEMORY_VGA))
        << "the display client reports its own damage";
    // One byte further, past the end, or overflowing: nothing is marked.
    const struct {
        uint64_t base;
        uint32_t pitch, bypp, x, y, w, h;
    } refused[] = {
        {1, 4096, 4, 0, last_row, 1024, 1},
        {0, 4096, 4, 1, last_row, 1024, 1},
        {0, 4096, 4, 0, last_row, 1024, 2},
        {size, 1, 1, 0, 0, 1, 1},
        {UINT64_MAX - 8, 4096, 4, 0, 1, 4, 1},
        {0, 0xFFFFFFFFu, 4, 0, 0xFFFFFFFFu, 1, 1},
        {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto &r : refused) {
        reset();
        vmsvga_mark_vram_dirty_rect(s, r.base, r.pitch, r.bypp, r.x, r.y, r.w, r.h);
        EXPECT_FALSE(physical_memory_get_dirty_flag(ram + size - 1, DIRTY_MEMORY_CODE))
            << r.base << " " << r.x << " " << r.h;
    }
}

namespace
{
// The VGA core's operations with a gfx_update that answers false.
int fake_updates;
bool fake_gfx_update(void *)
{
    fake_updates++;
    return false;
}
} // namespace

TEST_F(VmvgaDisplayTest, RefreshPaths)
{
    svga(1024, 768, 32);
    // SVGA off: the VGA core's answer.
    GraphicHwOps fake = *s->vga.hw_ops;
    fake.gfx_update = fake_gfx_update;
    const GraphicHwOps *real = s->vga.hw_ops;
    s->vga.hw_ops = &fake;
    fake_updates = 0;
    reg_write(SVGA_REG_ENABLE, 0);
    int before = fake_updates;
    EXPECT_FALSE(refresh());
    EXPECT_EQ(fake_updates, before + 1);
    EXPECT_FALSE(s->svga_surface_bound);
    s->vga.hw_ops = real;
    // A host buffer a legacy hand-off left behind is released once the
    // console no longer shows it.
    s->legacy_handoff_rebind = true;
    s->legacy_handoff_hold_frames = 3;
    s->screen_base = static_cast<uint8_t *>(g_malloc0(64));
    s->screen_base_size = 64;
    s->screen_stride = 16;
    refresh();
    EXPECT_EQ(s->screen_base, nullptr);
    EXPECT_FALSE(s->legacy_handoff_rebind);
    EXPECT_EQ(s->legacy_handoff_hold_frames, 0u);
    EXPECT_EQ(s->screen_base_size, 0u);
    // The console's invalidate is the VGA core's while SVGA is off.
    s->invalidated = false;
    s->vga.hw_ops->invalidate(&s->vga);
    vmsvga_ops.invalidate(s);
    EXPECT_FALSE(s->invalidated);

    // Hidden: nothing is sent and pending damage is dropped.
    reg_write(SVGA_REG_ENABLE, 1);
    refresh();
    s->invalidated = false;
    vmsvga_ops.invalidate(s);
    EXPECT_TRUE(s->invalidated) << "the adapter's own invalidate in SVGA mode";
    refresh();
    reg_write(SVGA_REG_ENABLE, 3);
    ASSERT_TRUE(s->hidden);
    vmsvga_damage_queue(s, 0, 0, 4, 4);
    EXPECT_TRUE(refresh());
    EXPECT_TRUE(cap.updates.empty());
    EXPECT_EQ(s->damage_count, 0u);

    // A front-end hold: two frames send nothing, then one full update.
    reg_write(SVGA_REG_ENABLE, 1);
    refresh();
    refresh();
    s->screen_frontend_hold_frames = 2;
    for (int i = 0; i < 2; i++) {
        vmsvga_damage_add_visible(s, 1, 1, 1, 1);
        guest_byte(4096 * 7, 1);
        EXPECT_TRUE(refresh());
        EXPECT_TRUE(cap.updates.empty()) << "hold frame " << i;
    }
    EXPECT_TRUE(refresh());
    EXPECT_EQ(cap.updates, (Rects{{0, 0, 1024, 768}}));

    // Each phase counts once per refresh while a capture runs.
    const ZuvoPerfStat phases[] = {
        ZUVO_PERF_VMVGA_DISPLAY_UPDATE,         ZUVO_PERF_VMVGA_DISPLAY_FIFO,
        ZUVO_PERF_VMVGA_DISPLAY_QUERIES,        ZUVO_PERF_VMVGA_DISPLAY_DEFERRED_FLUSH,
        ZUVO_PERF_VMVGA_DISPLAY_LEGACY_PRESENT, ZUVO_PERF_VMVGA_DISPLAY_SCREEN_TARGET,
        ZUVO_PERF_VMVGA_DISPLAY_SCAN_PREP,      ZUVO_PERF_VMVGA_DISPLAY_DIRTY_SCAN,
        ZUVO_PERF_VMVGA_DISPLAY_FRONTEND,
    };
    zuvo_perf_stats_start();
    refresh();
    refresh();
    zuvo_perf_stats_stop();
    for (ZuvoPerfStat p : phases) {
        EXPECT_EQ(zuvo_perf_stats_get_count(p), 2u) << perf_stat_names[p];
    }
    // The legacy path stops after the queries.
    reg_write(SVGA_REG_ENABLE, 0);
    zuvo_perf_stats_start();
    refresh();
    zuvo_perf_stats_stop();
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_DISPLAY_QUERIES), 1u);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_DISPLAY_SCAN_PREP), 0u);
}

TEST_F(VmvgaDisplayTest, ScanoutWrapsVramInPlace)
{
    svga(1024, 768, 32);
    DisplaySurface *ds = zuvo_console_surface(s->vga.con);
    ASSERT_TRUE(ds && ds->image);
    EXPECT_EQ(surface_data(ds), vram());
    EXPECT_EQ(surface_stride(ds), 4096);
    EXPECT_EQ(surface_format(ds), PIXMAN_x8r8g8b8);
    EXPECT_TRUE(is_buffer_shared(ds));
    EXPECT_TRUE(s->svga_surface_bound);
    cap.clear();
    vmsvga_check_size(s);
    EXPECT_TRUE(cap.updates.empty());
    EXPECT_EQ(cap.switches, 0);
    EXPECT_EQ(zuvo_console_surface(s->vga.con), ds);
    EXPECT_EQ(vmsvga_pixman_format(15), PIXMAN_x1r5g5b5);
    EXPECT_EQ(vmsvga_pixman_format(24), PIXMAN_r8g8b8);
    EXPECT_EQ((uint32_t)vmsvga_pixman_format(4), 0x04020121u);
}

TEST_F(VmvgaDisplayTest, ConvertedScanoutShowsTheRightPixels)
{
    struct Case {
        uint32_t w, h, bpp, pitchlock;
        bool refuse;
    };
    const Case cases[] = {
        {1366, 768, 8, 0, false}, {1365, 768, 16, 0, false}, {1024, 768, 32, 4097, false},
        {1024, 768, 8, 0, true},  {1023, 700, 15, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << "x" << c.bpp << " pitch " << c.pitchlock);
        create();
        cap.reg(s->vga.con);
        registered = true;
        cap.refuse_format = c.refuse;
        for (uint32_t e = 0; e < 256; e++) {
            reg_write(SVGA_PALETTE_BASE + 3 * e, e);
            reg_write(SVGA_PALETTE_BASE + 3 * e + 1, 255 - e);
            reg_write(SVGA_PALETTE_BASE + 3 * e + 2, (e * 7) & 255);
        }
        mode(c.w, c.h, c.bpp, c.pitchlock, 1);
        uint32_t stride = s->active_stride;
        uint32_t bypp = vmsvga_bytes_per_pixel(c.bpp);
        for (uint32_t y = 0; y < c.h; y++) {
            for (uint32_t x = 0; x < c.w * bypp; x++) {
                vram()[(size_t)y * stride + x] = (uint8_t)(x * 13 + y * 7 + (x >> 8));
            }
        }
        vmsvga_invalidate(s, "test");
        refresh();
        DisplaySurface *ds = zuvo_console_surface(s->vga.con);
        ASSERT_TRUE(ds && ds->image);
        ASSERT_EQ(surface_format(ds), PIXMAN_x8r8g8b8);
        ASSERT_EQ(surface_width(ds), (int)c.w);
        auto want = [&](uint32_t x, uint32_t y) -> uint32_t {
            const uint8_t *p = vram() + (size_t)y * stride + (size_t)x * bypp;
            uint32_t v = p[0] | (bypp > 1 ? p[1] << 8 : 0) | (bypp > 2 ? p[2] << 16 : 0) |
                         (bypp > 3 ? (uint32_t)p[3] << 24 : 0);
            switch (c.bpp) {
            case 8:
                return v << 16 | (255 - v) << 8 | ((v * 7) & 255);
            case 15:
                return bit_widen(v >> 10 & 31, 5) << 16 | bit_widen(v >> 5 & 31, 5) << 8 |
                       bit_widen(v & 31, 5);
            case 16:
                return bit_widen(v >> 11 & 31, 5) << 16 | bit_widen(v >> 5 & 63, 6) << 8 |
                       bit_widen(v & 31, 5);
            default:
                return v & 0xFFFFFF;
            }
        };
        uint32_t bad = 0;
        for (uint32_t y = 0; y < c.h; y++) {
            for (uint32_t x = 0; x < c.w; x++) {
                bad += cap.pixel((int)x, (int)y) != want(x, y);
            }
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(cap.updates, (Rects{{0, 0, (int)c.w, (int)c.h}}));

        // A later guest write reaches the converted surface through the
        // dirty scan.
        guest_byte(stride * 100 + 2 * bypp, 0x42);
        refresh();
        EXPECT_EQ(cap.pixel(2, 100), want(2, 100));
        ASSERT_FALSE(cap.updates.empty());

        // A palette write redraws the 8-bit mode.
        if (c.bpp == 8) {
            uint8_t idx = vram()[0];
            reg_write(SVGA_PALETTE_BASE + 3 * idx, 0x11);
            refresh();
            EXPECT_EQ(cap.pixel(0, 0) >> 16, 0x11u);
            EXPECT_EQ(cap.updates, (Rects{{0, 0, (int)c.w, (int)c.h}}));
        }
        // Unchanged: a second check sends nothing.
        cap.clear();
        vmsvga_check_size(s);
        EXPECT_TRUE(cap.updates.empty());
        zuvo_console_unregister_listener(&cap);
        registered = false;
        destroy();
    }
}

TEST_F(VmvgaDisplayTest, UpdateCommandsThroughTheFifo)
{
    svga(1024, 768, 32, 0, 0);
    refresh();
    push({SVGA_CMD_UPDATE, 10, 20, 30, 40});
    push({SVGA_CMD_UPDATE_VERBOSE, 1000, 760, 100, 100, 7});
    EXPECT_TRUE(refresh());
    EXPECT_EQ(cap.updates, (Rects{{10, 20, 30, 40}, {1000, 760, 24, 8}}));
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);

    // FRONT_ROP_FILL refreshes a copy fill inside the mode, consumes the rest.
    push({SVGA_CMD_FRONT_ROP_FILL, 0xdeadbeef, 0, 0, 8, 8, 3});
    push({SVGA_CMD_FRONT_ROP_FILL, 0, 100, 100, 8, 8, 4});
    push({SVGA_CMD_FRONT_ROP_FILL, 0, 1020, 0, 5, 1, 3});
    push({SVGA_CMD_FRONT_ROP_FILL, 0, 0, 0, 1024, 768, 3});
    EXPECT_TRUE(refresh());
    EXPECT_EQ(cap.updates, (Rects{{0, 0, 1024, 768}}));
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);

    // An UPDATE missing a word waits in the ring.
    uint32_t at = next;
    push({SVGA_CMD_UPDATE, 1, 2, 3});
    EXPECT_TRUE(refresh());
    EXPECT_TRUE(cap.updates.empty());
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), at);
    push({4});
    EXPECT_TRUE(refresh());
    EXPECT_EQ(cap.updates, (Rects{{1, 2, 3, 4}}));
}

// A refresh that hands damage to the console is one presented frame: the
// counter the profiler's frame rate comes from.  Refreshes with nothing to
// show count nothing, so a second of changes is a high-rate second and one
// without them a low-rate one.
TEST_F(VmvgaDisplayTest, EachDeliveredRefreshCountsOnePresentedFrame)
{
    svga(1024, 768, 32);
    refresh();
    zuvo_perf_stats_set_vcpu_profile_hooks(nullptr, nullptr);
    zuvo_perf_stats_start();
    std::vector<VcpuProfSample> samples;
    const uint64_t rip = (uint64_t)(uintptr_t)&vmsvga_update_display_impl + 8;
    auto sample = [&](uint16_t sec) {
        uint32_t frame = (uint32_t)zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_SCREEN_TARGET_PRESENT);
        samples.push_back(VcpuProfSample{rip, 0, 0, frame, sec, 0, 0, 3, 0});
    };
    uint64_t delivered = 0;
    sample(0);
    for (int i = 0; i < 12; i++) {
        bool change = i % 2 == 0;
        if (change) {
            guest_byte(4096 * (i + 1), (uint8_t)(i + 1));
        }
        refresh();
        EXPECT_EQ(!cap.updates.empty(), change) << i;
        delivered += !cap.updates.empty();
        EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_SCREEN_TARGET_PRESENT), delivered) << i;
        sample(0);
    }
    vmsvga_invalidate(s, "test");
    refresh();
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_SCREEN_TARGET_PRESENT), delivered + 1)
        << "a full update is a frame too";
    sample(0);
    for (int i = 0; i < 6; i++) {
        refresh();
        EXPECT_TRUE(cap.updates.empty());
        sample(1);
    }
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_SCREEN_TARGET_PRESENT), delivered + 1);
    testing::internal::CaptureStderr();
    zuvo_perf_stats_stop();
    testing::internal::GetCapturedStderr();

    auto st = std::make_unique<VcpuProfState>();
    st->samples = samples.data();
    st->sample_count = (uint32_t)samples.size();
    st->stop_us = 2000000;
    testing::internal::CaptureStderr();
    vcpu_profile_report(st.get());
    std::string report = testing::internal::GetCapturedStderr();
    st->samples = nullptr;
    std::vector<std::string> phases = prof_lines(report, "OMBRIX-PROF-PHASE");
    ASSERT_EQ(phases.size(), 2u) << report;
    EXPECT_EQ(prof_field(phases[0], "phase"), "high_fps");
    EXPECT_EQ(prof_field(phases[0], "secs"), "1");
    EXPECT_EQ(prof_field(phases[0], "frames"), "7");
    EXPECT_EQ(prof_field(phases[0], "samples"), "14");
    EXPECT_EQ(prof_field(phases[1], "phase"), "low_fps");
    EXPECT_EQ(prof_field(phases[1], "frames"), "0");
    EXPECT_EQ(prof_field(phases[1], "samples"), "6");
}

namespace
{
// The byte tables of 15- and 16-bit pixels as the refresh fills them: low
// byte in entries 0-255, high byte in 256-511, each component widened by
// repeating its top bits.
void widening_tables(uint32_t depth, uint32_t *lut)
{
    auto widen = [](uint32_t v, unsigned bits) {
        v <<= 8 - bits;
        return v | v >> bits;
    };
    for (uint32_t i = 0; i < 512; i++) {
        uint32_t p = (i & 255) << (i < 256 ? 0 : 8);
        lut[i] = depth == 15 ? widen(p >> 10 & 31, 5) << 16 | widen(p >> 5 & 31, 5) << 8 |
                                   widen(p & 31, 5)
                             : widen(p >> 11 & 31, 5) << 16 | widen(p >> 5 & 63, 6) << 8 |
                                   widen(p & 31, 5);
    }
}

// The row converter against the per-pixel one on seeded random rows of
// every depth (a random palette at 8 bpp), at lengths around its
// eight-pixel steps and at source offsets off their alignment.
TEST(VmvgaConvertRow, MatchesThePerPixelConverter)
{
    std::mt19937 rng(20270101);
    for (uint32_t depth : {8u, 15u, 16u, 24u, 32u}) {
        uint32_t lut[512];
        if (depth == 15 || depth == 16) {
            widening_tables(depth, lut);
        } else {
            for (uint32_t &e : lut) {
                e = rng() & 0x00FFFFFF;
            }
        }
        // At 8 bpp the row form runs with and without the pair table.
        std::vector<uint64_t> pairs(65536);
        vmsvga_palette_pairs_fill(lut, pairs.data());
        uint32_t bypp = vmsvga_bytes_per_pixel(depth);
        for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 64u, 1365u, 1366u}) {
            for (uint32_t skew : {0u, 1u, 3u}) {
                std::vector<uint8_t> src(size_t(n) * bypp + skew);
                for (uint8_t &b : src) {
                    b = uint8_t(rng());
                }
                // One guard pixel on each side: neither writes outside N.
                std::vector<uint32_t> want(n + 2, 0xA5A5A5A5u), got(n + 2, 0xA5A5A5A5u);
                vmsvga_convert_row_per_pixel(lut, depth, src.data() + skew, want.data() + 1, n);
                const uint64_t *tables[] = {nullptr, pairs.data()};
                for (const uint64_t *table : tables) {
                    std::fill(got.begin(), got.end(), 0xA5A5A5A5u);
                    vmsvga_convert_row(lut, table, depth, src.data() + skew, got.data() + 1, n);
                    EXPECT_EQ(got, want) << "depth " << depth << " n " << n << " skew " << skew
                                         << " pairs " << (table != nullptr);
                }
            }
        }
    }
}

// Every 15- and 16-bit value through both converters.
TEST(VmvgaConvertRow, EverySixteenBitValue)
{
    for (uint32_t depth : {15u, 16u}) {
        uint32_t lut[512];
        widening_tables(depth, lut);
        std::vector<uint16_t> all(65536);
        for (uint32_t v = 0; v < 65536; v++) {
            all[v] = uint16_t(v);
        }
        std::vector<uint32_t> want(65536), got(65536);
        const auto *bytes = reinterpret_cast<const uint8_t *>(all.data());
        vmsvga_convert_row_per_pixel(lut, depth, bytes, want.data(), 65536);
        vmsvga_convert_row(lut, nullptr, depth, bytes, got.data(), 65536);
        EXPECT_EQ(got, want) << depth;
        EXPECT_EQ(got[0xFFFF], 0x00FFFFFFu);
        EXPECT_EQ(got[depth == 15 ? 0x7C00 : 0xF800], 0x00FF0000u);
    }
}

// Every pair of 8-bit pixels through the pair table, at both alignments of
// the pair in the row, against the palette one pixel at a time.
TEST(VmvgaConvertRow, EveryPairOfEightBitPixels)
{
    std::mt19937 rng(20270102);
    uint32_t lut[512] = {};
    for (uint32_t i = 0; i < 256; i++) {
        lut[i] = rng() & 0x00FFFFFF;
    }
    std::vector<uint64_t> pairs(65536);
    vmsvga_palette_pairs_fill(lut, pairs.data());
    std::vector<uint8_t> bytes(2 * 65536 + 1);
    for (uint32_t v = 0; v < 65536; v++) {
        bytes[2 * v] = uint8_t(v);
        bytes[2 * v + 1] = uint8_t(v >> 8);
    }
    for (uint32_t skew : {0u, 1u}) {
        std::vector<uint32_t> want(2 * 65536), got(2 * 65536);
        vmsvga_convert_row_per_pixel(lut, 8, bytes.data() + skew, want.data(), 2 * 65536);
        vmsvga_convert_row(lut, pairs.data(), 8, bytes.data() + skew, got.data(), 2 * 65536);
        EXPECT_EQ(got, want) << skew;
    }
    EXPECT_EQ(pairs[0x1234], uint64_t(lut[0x12]) << 32 | lut[0x34]);
}
} // namespace
