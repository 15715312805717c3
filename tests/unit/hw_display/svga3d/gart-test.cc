// The GART aperture in BAR1, in both of its forms (the IOMMU region of the
// translator and the 4 KiB aliases without it): what a read of BAR1 at an
// aperture page returns after enable, map, unmap, redefinition and
// destruction; the refusals that leave every page as it was; how many
// memory transactions and IOMMU notifications a batch costs; and the
// address table read on another thread while the commands change it.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "recording-renderer.h"
#include "system/iommu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace
{
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMobTablePage = 1;
constexpr uint64_t kTablePage = 2;

int commits;
int unmap_events;

class VmvgaGartTest : public VmvgaGuestMemoryTest, public ::testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        // Without the translator BAR1 takes aliases.
        tcg_allowed = GetParam();
        RecordingRenderer::install();
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        start();
        ASSERT_TRUE(s->svga3d_capable);
        ASSERT_EQ(dev->bar1_gart_iommu_init, GetParam());
        run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, SVGA_OTABLE_MOB, kMobTablePage, 0, 4096, 0,
             SVGA3D_MOBFMT_RANGE});
        // VRAM pages say where they are; guest pages too.
        for (uint32_t p = 0; p < 64; p++) {
            memset(vram() + p * kPage, 0xA0 + (p & 15), kPage);
        }
        for (uint32_t p = 16; p < 1024; p++) {
            memset(ram() + p * kPage, (uint8_t)p, kPage);
        }
        listener.commit = [](MemoryListener *) { commits++; };
        memory_listener_register(&listener, &address_space_memory);
        commits = 0;
        unmap_events = 0;
    }
    void TearDown() override
    {
        if (notifier_registered) {
            memory_region_unregister_iommu_notifier(MEMORY_REGION(&dev->bar1_gart_iommu.parent_obj),
                                                    &notifier);
        }
        memory_listener_unregister(&listener);
        VmvgaGuestMemoryTest::TearDown();
    }

    void run(const std::vector<uint32_t> &words)
    {
        push(words);
        sync();
        ASSERT_EQ(stop(), fifo_read(SVGA_FIFO_NEXT_CMD)) << "the ring ran dry";
    }
    void define_range(uint32_t id, uint64_t first_page, uint32_t size,
                      uint32_t cmd = SVGA_3D_CMD_DEFINE_GB_MOB64)
    {
        run({cmd, 20, id, SVGA3D_MOBFMT_RANGE, (uint32_t)first_page, 0, size});
    }
    // A MOB over the listed guest pages (PT64_1 at page TABLE).
    void define_pages(uint32_t id, uint64_t table, const std::vector<uint64_t> &pages)
    {
        memcpy(ram() + table * kPage, pages.data(), 8 * pages.size());
        run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, id, SVGA3D_MOBFMT_PT64_1, (uint32_t)table, 0,
             (uint32_t)(pages.size() * kPage)});
    }
    std::vector<uint32_t> enable(uint32_t mob, uint32_t initialized, uint32_t must_be_zero = 0)
    {
        return {SVGA_3D_CMD_ENABLE_GART, 12, mob, must_be_zero, initialized};
    }
    std::vector<uint32_t> map(uint32_t mob, uint32_t offset)
    {
        return {SVGA_3D_CMD_MAP_MOB_INTO_GART, 8, mob, offset};
    }
    std::vector<uint32_t> unmap(uint32_t offset, uint32_t pages)
    {
        return {SVGA_3D_CMD_UNMAP_GART_RANGE, 8, offset, pages};
    }
    // The first byte of aperture page P as the vCPU reads BAR1.
    uint8_t bar1(uint32_t p) { return mem_readb(kVmvgaFbBase + p * kPage + 123); }
    uint32_t pages() { return s->svga3d ? s->svga3d->gart_page_count : 0; }
    void count_unmap_events()
    {
        notifier.notify = [](IOMMUNotifier *, IOMMUTLBEntry *e) {
            EXPECT_EQ(e->perm, IOMMU_NONE);
            unmap_events++;
        };
        notifier.notifier_flags = IOMMU_NOTIFIER_UNMAP;
        notifier.start = 0;
        notifier.end = s->vga.vram_size - 1;
        ASSERT_EQ(memory_region_register_iommu_notifier(
                      MEMORY_REGION(&dev->bar1_gart_iommu.parent_obj), &notifier, &error_abort),
                  0);
        notifier_registered = true;
    }

    MemoryListener listener = {};
    IOMMUNotifier notifier = {};
    bool notifier_registered = false;
};

TEST_P(VmvgaGartTest, EnableSizesTheAperture)
{
    define_range(1, 16, 8192);
    define_range(2, 16, 8191);
    define_range(3, 16, 4);
    define_range(4, 16, (s->vga.vram_size / 4096 + 1) * 8);
    run(enable(2, 0));
    EXPECT_FALSE(s->svga3d->gart_enabled) << "8,191 bytes";
    run(enable(3, 0));
    EXPECT_FALSE(s->svga3d->gart_enabled) << "below 8 bytes";
    run(enable(4, 0));
    EXPECT_FALSE(s->svga3d->gart_enabled) << "more pages than VRAM";
    run(enable(1, 0, 1));
    EXPECT_FALSE(s->svga3d->gart_enabled) << "mustBeZero";
    run(enable(1, 2));
    EXPECT_FALSE(s->svga3d->gart_enabled) << "initialized 2";
    run(enable(9, 0));
    EXPECT_FALSE(s->svga3d->gart_enabled) << "no such MOB";
    diagnostics_on();
    testing::internal::CaptureStderr();
    run({SVGA_3D_CMD_ENABLE_GART, 8, 1, 0});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s->svga3d->gart_enabled) << "short payload";
    EXPECT_NE(err.find("VMVGA-GART cmd=1120 size=8 result=REJECT-SIZE"), std::string::npos) << err;
    run(enable(1, 0));
    ASSERT_TRUE(s->svga3d->gart_enabled);
    EXPECT_EQ(pages(), 1024u);
    EXPECT_EQ(s->svga3d->gart_mobid, 1u);
    // Every page reads VRAM until something is mapped.
    EXPECT_EQ(bar1(5), 0xA5);
    run({SVGA_3D_CMD_DISABLE_GART, 4, 0});
    EXPECT_TRUE(s->svga3d->gart_enabled) << "DISABLE_GART with a payload";
    run({SVGA_3D_CMD_DISABLE_GART, 0});
    EXPECT_FALSE(s->svga3d->gart_enabled);
    EXPECT_EQ(pages(), 0u);
    EXPECT_EQ(bar1(5), 0xA5);
}

TEST_P(VmvgaGartTest, MappedPagesReadTheMobsGuestPages)
{
    define_range(1, 16, 8192);
    define_pages(2, kTablePage, {40, 60, 41});
    run(enable(1, 0));
    run(map(2, 0x3000));
    EXPECT_EQ(bar1(2), 0xA2);
    EXPECT_EQ(bar1(3), 40);
    EXPECT_EQ(bar1(4), 60);
    EXPECT_EQ(bar1(5), 41);
    EXPECT_EQ(bar1(6), 0xA6);
    // Writes through the aperture reach guest RAM, not VRAM.
    mem_writeb(kVmvgaFbBase + 4 * kPage + 7, 0x5C);
    EXPECT_EQ(ram()[60 * kPage + 7], 0x5C);
    EXPECT_EQ(vram()[4 * kPage + 7], 0xA4);

    // Refusals change no page.
    define_range(3, 100, 2 * 4096);
    run(map(3, 0x1001));
    run(map(3, 1023 * 0x1000));
    run(map(3, 1024 * 0x1000));
    run(map(SVGA3D_INVALID_ID, 0));
    run({SVGA_3D_CMD_MAP_MOB_INTO_GART, 4, 3});
    // A MOB one of whose pages is BAR1 itself, one beyond guest RAM.
    define_pages(4, kTablePage + 1, {70, kVmvgaFbBase / kPage + 3});
    define_pages(5, kTablePage + 2, {71, 0x7FFFF000});
    run(map(4, 0x3000));
    run(map(5, 0x3000));
    const uint8_t expect[8] = {0xA0, 0xA1, 0xA2, 40, 60, 41, 0xA6, 0xA7};
    for (uint32_t p = 0; p < 8; p++) {
        EXPECT_EQ(bar1(p), expect[p]) << p;
    }
    EXPECT_EQ(s->svga3d->gart_pages[3].mobid, 2u);

    // Unmapping the middle page shows VRAM there again.
    run(unmap(0x4000, 1));
    EXPECT_EQ(bar1(3), 40);
    EXPECT_EQ(bar1(4), 0xA4);
    EXPECT_EQ(bar1(5), 41);
    run(unmap(0x1001, 1));
    run(unmap(0x3000, 1022));
    EXPECT_EQ(bar1(3), 40) << "a range past the aperture is refused";
    run(unmap(0, 1024));
    EXPECT_EQ(bar1(3), 0xA3);
    EXPECT_EQ(bar1(5), 0xA5);
}

TEST_P(VmvgaGartTest, ReEnableKeepsOrClearsTheMappings)
{
    define_range(1, 16, 8192);
    define_range(2, 40, 4096);
    define_range(3, 16, 4096);
    run(enable(1, 0));
    run(map(2, 0x2000));
    ASSERT_EQ(bar1(2), 40);
    run(enable(1, 1));
    EXPECT_EQ(bar1(2), 40) << "initialized 1, the same MOB: kept";
    run(enable(1, 0));
    EXPECT_EQ(bar1(2), 0xA2) << "initialized 0: cleared";
    run(map(2, 0x2000));
    run(enable(3, 1));
    EXPECT_EQ(pages(), 512u);
    EXPECT_EQ(bar1(2), 0xA2) << "another MOB: a new aperture";
}

TEST_P(VmvgaGartTest, RedefinitionReResolvesAndDestructionDisables)
{
    diagnostics_on();
    define_range(1, 16, 8192);
    define_range(2, 40, 3 * 4096);
    run(enable(1, 0));
    run(map(2, 0));
    ASSERT_EQ(bar1(2), 42);
    testing::internal::CaptureStderr();
    define_range(2, 80, 2 * 4096, SVGA_3D_CMD_REDEFINE_GB_MOB64);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gart-refreshed=2 gart-invalidated=1 result=OK"), std::string::npos) << err;
    EXPECT_EQ(bar1(0), 80);
    EXPECT_EQ(bar1(1), 81);
    EXPECT_EQ(bar1(2), 0xA2) << "beyond the new size";
    EXPECT_EQ(s->svga3d->gart_pages[2].mobid, SVGA3D_INVALID_ID);
    // Destroying a mapped MOB leaves its pages where they were.
    run({SVGA_3D_CMD_DESTROY_GB_MOB, 4, 2});
    EXPECT_EQ(bar1(1), 81);
    // Destroying the backing MOB turns the aperture off.
    testing::internal::CaptureStderr();
    run({SVGA_3D_CMD_DESTROY_GB_MOB, 4, 1});
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VMVGA-GART backing-mob-destroy mobid=1 action=DISABLE"), std::string::npos)
        << err;
    EXPECT_FALSE(s->svga3d->gart_enabled);
    EXPECT_EQ(bar1(1), 0xA1);
    EXPECT_FALSE(dev->bar1_gart_iommu_attached);
}

// Maps in one FIFO run commit once at the flush; maps outside a batch
// each commit; unmapping pages that were never mapped commits nothing.
TEST_P(VmvgaGartTest, BatchedChangesCommitOnce)
{
    bool iommu = GetParam();
    if (iommu) {
        count_unmap_events();
    }
    define_range(1, 16, 8192);
    define_range(2, 40, 4096);
    define_range(3, 50, 2 * 4096);
    run(enable(1, 0));
    commits = 0;
    unmap_events = 0;
    std::vector<uint32_t> batch = map(2, 0);
    for (uint32_t off : {0x1000u, 0x5000u}) {
        std::vector<uint32_t> m = map(3, off);
        batch.insert(batch.end(), m.begin(), m.end());
    }
    run(batch);
    EXPECT_EQ(iommu ? unmap_events : commits, 1);
    EXPECT_EQ(bar1(0), 40);
    EXPECT_EQ(bar1(1), 50);
    EXPECT_EQ(bar1(2), 51);
    EXPECT_EQ(bar1(6), 51);
    EXPECT_FALSE(s->gart_txn_active);
    EXPECT_FALSE(s->gart_iommu_dirty);

    // Outside the FIFO runner nothing batches.
    commits = 0;
    unmap_events = 0;
    s->gart_txn_batch_allowed = false;
    for (uint32_t off : {0x10000u, 0x20000u}) {
        vmsvga3d_gart_map_mob_live(s, {3, off});
    }
    EXPECT_EQ(iommu ? unmap_events : commits, 2);

    commits = 0;
    unmap_events = 0;
    run(unmap(0x100000, 16));
    EXPECT_EQ(commits, 0);
    EXPECT_EQ(unmap_events, 0);
    run(unmap(0, 3));
    EXPECT_EQ(iommu ? unmap_events : commits, 1);
    EXPECT_EQ(bar1(1), 0xA1);
}

// A vCPU thread translates aperture addresses while the FIFO maps,
// unmaps, disables and enables: every answer is VRAM at the same offset
// or one of the MOB's guest pages, and the address table is never read
// while it is swapped or freed.
using VmvgaGartThreadTest = VmvgaGartTest;

TEST_P(VmvgaGartThreadTest, TranslationWhileTheTableChanges)
{
    define_range(1, 16, 8192);
    define_range(2, 40, 4 * 4096);
    run(enable(1, 0));
    IOMMUMemoryRegion *iommu = &dev->bar1_gart_iommu.parent_obj;
    AddressSpace *vram_as = &dev->bar1_vram_as;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, mapped_seen{0};
    std::thread vcpu([&] {
        for (uint64_t i = 0; !done.load(std::memory_order_relaxed); i++) {
            hwaddr addr = (i % 8) * kPage + 12;
            IOMMUTLBEntry e = vmsvga_gart_iommu_translate(iommu, addr, IOMMU_RW, 0);
            hwaddr page = addr & ~(hwaddr)4095;
            if (e.target_as == vram_as) {
                bad += e.translated_addr != page;
            } else {
                uint64_t p = e.translated_addr / kPage;
                bad += e.target_as != &address_space_memory || p < 40 || p >= 44;
                mapped_seen++;
            }
        }
    });
    for (int round = 0; round < 200; round++) {
        std::vector<uint32_t> words = map(2, (round % 4) * 0x1000);
        std::vector<uint32_t> more = unmap(0, 2);
        words.insert(words.end(), more.begin(), more.end());
        if (round % 10 == 9) {
            more = {SVGA_3D_CMD_DISABLE_GART, 0};
            words.insert(words.end(), more.begin(), more.end());
            more = enable(1, 0);
            words.insert(words.end(), more.begin(), more.end());
        }
        run(words);
    }
    done = true;
    vcpu.join();
    EXPECT_EQ(bad.load(), 0);
    RecordProperty("mapped_translations", mapped_seen.load());
}

INSTANTIATE_TEST_SUITE_P(Iommu, VmvgaGartThreadTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool> &) { return "Iommu"; });

INSTANTIATE_TEST_SUITE_P(Modes, VmvgaGartTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Iommu" : "Alias";
                         });

} // namespace
