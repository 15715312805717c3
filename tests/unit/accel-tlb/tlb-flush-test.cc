// The flush forms on one vCPU: what survives each of them, large pages,
// the non-global flush, the statistics, and tlb_reset_dirty from another
// thread while the vCPU fills.
#include "accel-tlb/tlb-fixture.h"

#include "exec/tb-jmp-cache.h"

#include <atomic>
#include <thread>

namespace
{

TEST_F(TlbTest, FlushOfACleanTlbTouchesNothingAndCountsAllIndexesElided)
{
    CPUTLBCommon *c = &cpu_tlb(cpu)->c;
    // Setting up the address space flushed already.
    tlb_flush(cpu);
    // Zeroed only after a flush has left every index clean, so the next one has nothing to do and
    // elides all 22.
    c->full_flush_count = c->part_flush_count = c->elide_flush_count = 0;
    tlb_flush(cpu);
    EXPECT_EQ(c->full_flush_count, 0u);
    EXPECT_EQ(c->part_flush_count, 0u);
    EXPECT_EQ(c->elide_flush_count, 22u);

    fill(3, 0x1000, 0x1000);
    fill(5, 0x1000, 0x1000);
    EXPECT_EQ(c->dirty, (1u << 3) | (1u << 5));
    // Index 3 is dirty and counts as a partial flush. Index 4 is clean, which takes the elided
    // count from 22 to 23. Index 5 is not in the mask and keeps its entry.
    tlb_flush_by_mmuidx(cpu, (1u << 3) | (1u << 4));
    EXPECT_EQ(c->part_flush_count, 1u);
    EXPECT_EQ(c->elide_flush_count, 23u);
    EXPECT_FALSE(tlb_test_cached(cpu, 3, 0x1000));
    EXPECT_TRUE(tlb_test_cached(cpu, 5, 0x1000));
    EXPECT_EQ(c->dirty, 1u << 5);

    // With every index dirty, the flush is counted once as full instead of once per index.
    for (int i = 0; i < NB_MMU_MODES; i++) {
        fill(i, 0x2000, 0x2000);
    }
    tlb_flush(cpu);
    EXPECT_EQ(c->full_flush_count, 1u);
    EXPECT_EQ(c->dirty, 0u);
}

TEST_F(TlbTest, PageFlushRemovesThatPageInEveryIndex)
{
    for (int i : {0, 7, 21}) {
        fill(i, 0x3000, 0x3000);
        fill(i, 0x4000, 0x4000);
    }
    // The address need not be aligned: 0x3abc selects page 0x3000. One of the two entries then
    // remains in each index.
    tlb_flush_page(cpu, 0x3abc);
    for (int i : {0, 7, 21}) {
        EXPECT_FALSE(tlb_test_cached(cpu, i, 0x3000)) << i;
        EXPECT_TRUE(tlb_test_cached(cpu, i, 0x4000)) << i;
        EXPECT_EQ(cpu_tlb(cpu)->d[i].n_used_entries, 1u) << i;
    }
    tlb_flush_page_by_mmuidx(cpu, 0x4000, 1u << 7);
    EXPECT_FALSE(tlb_test_cached(cpu, 7, 0x4000));
    EXPECT_TRUE(tlb_test_cached(cpu, 0, 0x4000));
}

TEST_F(TlbTest, LargePagesAreTrackedInTheBitmapOrAsARegion)
{
    CPUTLBDesc *d = &cpu_tlb(cpu)->d[0];
    // A 2 MiB page at 0x40200000: word 8, bit 1.
    fill(0, 0x40200000, 0x200000, PAGE_READ, false, 21);
    // The bitmap has one bit per 2 MiB in 64-bit words: 0x40200000 >> 21 is 513, which is 8 * 64 +
    // 1.
    EXPECT_EQ(d->large_page_2m_bitmap[8], 1u << 1);
    // A 4 MiB page at 0x40400000 covers bits 2 and 3.
    fill(0, 0x40400000, 0x400000, PAGE_READ, false, 22);
    EXPECT_EQ(d->large_page_2m_bitmap[8], 0xeu);
    // One bit per bitmap word, so bit 8 says that word 8 has something to clear.
    EXPECT_EQ(d->large_page_2m_dirty, 1u << 8);
    EXPECT_EQ(d->large_page_addr, vaddr(-1)) << "the bitmap holds them";
    // Other sizes widen one region until it covers both.
    fill(0, 0x80000000, 0x0, PAGE_READ, false, 16);
    EXPECT_EQ(d->large_page_addr, 0x80000000u);
    EXPECT_EQ(d->large_page_mask, ~vaddr(0xffff));
    fill(0, 0x80350000, 0x0, PAGE_READ, false, 16);
    EXPECT_EQ(d->large_page_addr, 0x80000000u);
    // The two addresses differ by 0x350000, whose highest set bit is 21. The mask therefore has to
    // drop bits 0 to 21, and the region grows from 64 KiB to 4 MiB.
    EXPECT_EQ(d->large_page_mask, ~vaddr(0x3fffff));
    // A full flush forgets them all.
    tlb_flush(cpu);
    EXPECT_EQ(d->large_page_2m_bitmap[8], 0u);
    EXPECT_EQ(d->large_page_2m_dirty, 0u);
    EXPECT_EQ(d->large_page_addr, vaddr(-1));
}

TEST_F(TlbTest, PageFlushInsideALargePageFlushesTheIndex)
{
    const struct {
        const char *what;
        int lg;
        vaddr base;
        vaddr flushed;
        bool whole_index;
    } rows[] = {
        {"inside a 2 MiB page", 21, 0x40200000, 0x403ff000, true},
        {"inside a 4 MiB page", 22, 0x40400000, 0x40600000, true},
        {"beside a 2 MiB page", 21, 0x40200000, 0x40400000, false},
        {"inside a 64 KiB page", 16, 0x80010000, 0x8001f000, true},
        {"far from any large page", 21, 0x40200000, 0x1000, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Forgets the large pages of the previous row. Without this, the third row's flush of
        // 0x40400000 would hit the 4 MiB page that the second row recorded there.
        tlb_flush(cpu);
        fill(0, r.base, 0x200000, PAGE_READ, false, r.lg);
        // A small page outside the large one, in the same index. It is lost only if the whole
        // index is flushed.
        fill(0, 0x9000, 0x9000);
        fill(1, r.base, 0x200000, PAGE_READ, false, r.lg);
        tlb_flush_page(cpu, r.flushed);
        EXPECT_EQ(tlb_test_cached(cpu, 0, 0x9000), !r.whole_index);
        EXPECT_EQ((cpu_tlb(cpu)->c.dirty & 1) == 0, r.whole_index);
        // The base page is not the flushed address in these rows, so it disappears only together
        // with its index. The second condition covers a row that flushes the base itself.
        EXPECT_EQ(tlb_test_cached(cpu, 0, r.base), !r.whole_index && r.flushed != r.base);
    }
}

TEST_F(TlbTest, NonGlobalFlushKeepsGlobalEntries)
{
    CPUTLBDesc *d = &cpu_tlb(cpu)->d[4];
    fill(4, 0x1000, 0x1000, PAGE_READ, true);
    fill(4, 0x2000, 0x2000, PAGE_READ, false);
    fill(4, 0x3000, 0x3000, PAGE_READ, false);
    EXPECT_EQ(d->global_count, 1u);
    EXPECT_EQ(d->nonglobal_count, 2u);
    tlb_flush_by_mmuidx_nonglobal(cpu, 1u << 4);
    EXPECT_TRUE(tlb_test_cached(cpu, 4, 0x1000));
    EXPECT_FALSE(tlb_test_cached(cpu, 4, 0x2000));
    EXPECT_FALSE(tlb_test_cached(cpu, 4, 0x3000));
    EXPECT_EQ(d->n_used_entries, 1u);
    EXPECT_EQ(d->nonglobal_count, 0u);
    EXPECT_TRUE(cpu_tlb(cpu)->c.dirty & (1u << 4)) << "the global entry keeps it dirty";

    // An index without global entries is flushed whole.
    fill(6, 0x2000, 0x2000, PAGE_READ, false);
    tlb_flush_by_mmuidx_nonglobal(cpu, 1u << 6);
    EXPECT_FALSE(tlb_test_cached(cpu, 6, 0x2000));
    EXPECT_FALSE(cpu_tlb(cpu)->c.dirty & (1u << 6));

    // A global entry turned non-global is flushed by the next one.
    fill(4, 0x1000, 0x1000, PAGE_READ, false);
    // Refilling the same page replaces its entry, so the old global count has to be taken back.
    EXPECT_EQ(d->global_count, 0u);
    // Puts a global entry back in the index. With none, the index would be flushed whole, and the
    // test would not show that 0x1000 is now treated as non-global by itself.
    fill(4, 0x5000, 0x5000, PAGE_READ, true);
    tlb_flush_by_mmuidx_nonglobal(cpu, 1u << 4);
    EXPECT_FALSE(tlb_test_cached(cpu, 4, 0x1000));
    EXPECT_TRUE(tlb_test_cached(cpu, 4, 0x5000));
}

TEST_F(TlbTest, RangeFlushRemovesThePagesOfTheRange)
{
    for (vaddr p = 0x10000; p < 0x20000; p += TARGET_PAGE_SIZE) {
        fill(0, p, p - 0x10000);
    }
    // Pages 0x12000 to 0x14fff, compared on 32 bits.
    tlb_flush_range_by_mmuidx(cpu, 0x12345, 0x3000, 1, 32);
    for (vaddr p = 0x10000; p < 0x20000; p += TARGET_PAGE_SIZE) {
        // The length counts from the rounded-down start: 0x12345 + 0x3000 reaches into page
        // 0x15000, yet that page stays.
        bool flushed = p >= 0x12000 && p < 0x15000;
        EXPECT_EQ(tlb_test_cached(cpu, 0, p), !flushed) << std::hex << p;
    }
    EXPECT_EQ(live_entries(0), cpu_tlb(cpu)->d[0].n_used_entries);
    // Fewer significant bits than a page: the whole index.
    tlb_flush_page_bits_by_mmuidx(cpu, 0x10000, 1, 11);
    // Only 0x10000 was named, but 11 bits cannot tell pages apart, so the 13 pages left by the
    // range flush all go.
    EXPECT_EQ(live_entries(0), 0u);
}

// Another thread re-arms not-dirty tracking while the vCPU thread fills
// and flushes: every write entry ends consistent, and a final reset marks
// all of them.
TEST_F(TlbTest, ResetDirtyFromAnotherThreadRacesFillsSafely)
{
    std::atomic<bool> stop{false};
    uintptr_t host = reinterpret_cast<uintptr_t>(ram_host(0));
    std::thread resetter([&] {
        while (!stop) {
            tlb_reset_dirty(cpu, host, 64 * TARGET_PAGE_SIZE);
            // Let the filling thread have the TLB lock between two resets:
            // a back-to-back retake can starve it for minutes on a busy host.
            std::this_thread::yield();
        }
    });
    // The checks after the loop need a last round that does not flush. With 200 rounds the last is
    // 199, and 199 % 16 is 7; the last flush is in round 191 and later rounds fill all 64 pages
    // again.
    int rounds = getenv("ZUVO_TLB_RACE_ROUNDS") ? atoi(getenv("ZUVO_TLB_RACE_ROUNDS")) : 200;
    for (int round = 0; round < rounds; round++) {
        for (vaddr p = 0; p < 64; p++) {
            // Spreads the pages over indexes 0 to 2; page 5, for example, is 0x105000 in index 2.
            // The checks below find it by the same rule.
            fill(int(p % 3), 0x100000 + p * TARGET_PAGE_SIZE, p * TARGET_PAGE_SIZE);
        }
        if (round % 16 == 15) {
            tlb_flush(cpu);
        }
    }
    stop = true;
    resetter.join();

    // The last fills may have come after the resetter's final pass, so one more reset, with the
    // other thread joined, makes the result definite.
    tlb_reset_dirty(cpu, host, 64 * TARGET_PAGE_SIZE);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(live_entries(i), cpu_tlb(cpu)->d[i].n_used_entries) << i;
    }
    for (vaddr p = 0; p < 64; p++) {
        CPUTLBEntry *te = tlb_test_entry(cpu, int(p % 3), 0x100000 + p * TARGET_PAGE_SIZE);
        // Only the write word gets the flag; reads need no dirty tracking and keep the plain page
        // address.
        EXPECT_EQ(te->addr_write, (0x100000 + p * TARGET_PAGE_SIZE) | TLBF_NOTDIRTY) << p;
        EXPECT_EQ(te->addr_read, 0x100000 + p * TARGET_PAGE_SIZE) << p;
    }
}

} // namespace

// ---- The jump cache kept in step ------------------------------------------------------

class TlbJumpCacheTest : public TlbTest
{
  protected:
    void SetUp() override
    {
        TlbTest::SetUp();
        jc = static_cast<CPUJumpCache *>(g_aligned_alloc0(1, sizeof(CPUJumpCache), 64));
        // Zeroed entries carry generation 0, so starting at 1 keeps them from matching.
        jc->gen = 1;
        jc->nonglobal_gen = 1;
        cpu->tb_jmp_cache = jc;
    }
    void TearDown() override
    {
        // Detached before it is freed, and before the base teardown, so that no flush there can
        // reach the freed cache.
        cpu->tb_jmp_cache = nullptr;
        g_aligned_free(jc);
        TlbTest::TearDown();
    }
    // A block at PC in the jump cache, in way WAY of its set.
    void add_block(vaddr pc, int way = 0)
    {
        CPUJumpCacheEntry *e =
            &jc->sets[tb_jmp_cache_hash_func_bits(pc, TARGET_PAGE_BITS)].way[way];
        // Any non-zero value marks the entry as used; the tests never jump to it.
        e->tc_ptr = 0x1234;
        e->pc = pc;
        e->gen = jc->gen;
    }
    bool has_block(vaddr pc, int way = 0)
    {
        const CPUJumpCacheEntry *e =
            &jc->sets[tb_jmp_cache_hash_func_bits(pc, TARGET_PAGE_BITS)].way[way];
        // A block can be dropped by clearing its entry or by moving the cache's generation on, and
        // this check notices both.
        return e->tc_ptr != 0 && e->pc == pc && e->gen == jc->gen;
    }
    CPUJumpCache *jc = nullptr;
};

TEST_F(TlbJumpCacheTest, PageFlushClearsThePageAndThePageBefore)
{
    fill(0, 0x5000, 0x5000);
    const vaddr blocks[] = {0x3ffc, 0x4010, 0x4ff0, 0x5000, 0x5abc, 0x6000, 0x9000};
    for (vaddr pc : blocks) {
        add_block(pc);
    }
    add_block(0x5400, 1);
    tlb_flush_page(cpu, 0x5123);
    for (vaddr pc : blocks) {
        // A block that starts in page 0x4000 can run on into the flushed page 0x5000, so both
        // pages are cleared. 0x3ffc and 0x6000 lie just outside.
        bool cleared = pc >= 0x4000 && pc < 0x6000;
        EXPECT_EQ(has_block(pc), !cleared) << std::hex << pc;
    }
    EXPECT_FALSE(has_block(0x5400, 1)) << "both ways of a set";
}

TEST_F(TlbJumpCacheTest, PageBelowZeroIsTheTopPageOf32Bits)
{
    fill(0, 0x0, 0x0);
    add_block(0x10);
    add_block(0xfffff010);
    add_block(0xffffe010);
    // The page before wraps at 32 bits, to 0xfffff000, and not at the top of the 64-bit address
    // type.
    tlb_flush_page(cpu, 0x0);
    EXPECT_FALSE(has_block(0x10));
    EXPECT_FALSE(has_block(0xfffff010)) << "the page before page 0";
    EXPECT_TRUE(has_block(0xffffe010));
}

TEST_F(TlbJumpCacheTest, RangeOf128PagesFlushesTheWholeJumpCache)
{
    const struct {
        vaddr pages;
        // 127 pages are still cleared page by page, so the blocks at 0x17f000 and 0x800000
        // survive. From 128 on, the whole cache is dropped.
        bool whole;
    } rows[] = {{127, false}, {128, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.pages);
        fill(0, 0x100000, 0x0);
        add_block(0x100010);                              // in the range
        add_block(0xfff80);                               // the page before it
        add_block(0x100000 + r.pages * TARGET_PAGE_SIZE); // the page after it
        add_block(0x800000);                              // far away
        tlb_flush_range_by_mmuidx(cpu, 0x100000, r.pages * TARGET_PAGE_SIZE, 1, 32);
        EXPECT_FALSE(has_block(0x100010));
        EXPECT_FALSE(has_block(0xfff80));
        EXPECT_EQ(has_block(0x100000 + r.pages * TARGET_PAGE_SIZE), !r.whole);
        EXPECT_EQ(has_block(0x800000), !r.whole);
        EXPECT_FALSE(tlb_test_cached(cpu, 0, 0x100000));
    }
}

TEST_F(TlbJumpCacheTest, FlushOfACleanTlbStillFlushesTheJumpCache)
{
    tlb_flush(cpu);
    add_block(0x7000);
    // No index is dirty by now, so the TLB part is elided, but the jump cache must not be skipped
    // with it.
    tlb_flush(cpu);
    EXPECT_FALSE(has_block(0x7000));
}
