// The software TLB's tables without generated code: the resize policy on
// an injected clock, the bounds, allocation failures, the choice of what a
// flush of one index clears, and the victim TLB.
#include "accel-tlb/tlb-fixture.h"
#include "accel/tcg/cpu-work.h"
#include "accel/tcg/icount.h"
#include "replay/replay.h"

#include <map>

namespace
{

// ---- Resize policy -----------------------------------------------------------------

// A stand-alone index whose geometry the rows set; only a resize that
// really changes the size allocates.
class ResizeTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        finalize_target_page_bits();
        tlb_set_try_alloc_for_test(nullptr);
    }
    void TearDown() override
    {
        tlb_set_try_alloc_for_test(nullptr);
        release();
    }
    void release()
    {
        if (owned) {
            g_free(fast.table);
            g_free(desc.fulltlb);
            g_free(desc.dirty_indices);
            g_free(desc.nonglobal_indices);
            owned = false;
        }
    }
    // Entries of the index; a resize to another size frees what it had,
    // so the rows start from real allocations of that size.
    void start(size_t entries, size_t used, size_t window_max, int64_t begin)
    {
        fast.mask = (entries - 1) << CPU_TLB_ENTRY_BITS;
        fast.table = g_new(CPUTLBEntry, entries);
        desc.fulltlb = g_new(CPUTLBEntryFull, entries);
        desc.dirty_indices = g_new(uint32_t, 1);
        desc.nonglobal_indices = g_new(uint32_t, 1);
        owned = true;
        desc.n_used_entries = used;
        desc.window_max_entries = window_max;
        desc.window_begin_ns = begin;
    }
    CPUTLBDesc desc;
    CPUTLBDescFast fast;
    bool owned = false;
};

constexpr int64_t WINDOW = 100 * 1000 * 1000;
constexpr int64_t T0 = 5 * WINDOW;

TEST_F(ResizeTest, UseRateAndWindowDecideTheSize)
{
    const struct {
        const char *what;
        size_t entries, used, window_max;
        int64_t now;
        size_t expect_entries;
        // The window after the decision: begin and maximum.
        int64_t expect_begin;
        size_t expect_max;
    } rows[] = {
        {"exactly 70 % keeps the size", 256, 180, 0, T0 + 1, 256, T0, 180},
        {"above 70 % doubles", 256, 182, 0, T0 + 1, 512, T0 + 1, 0},
        {"the window maximum counts", 256, 10, 182, T0 + 1, 512, T0 + 1, 0},
        {"70 % with an expired window resets it", 256, 180, 0, T0 + WINDOW + 1, 256,
         T0 + WINDOW + 1, 180},
        {"exactly 30 % with an expired window keeps the size", 1024, 308, 0, T0 + WINDOW + 1, 1024,
         T0 + WINDOW + 1, 308},
        {"below 30 % waits for the window", 1024, 306, 0, T0 + WINDOW, 1024, T0, 306},
        {"below 30 % after more than 100 ms shrinks", 1024, 306, 0, T0 + WINDOW + 1, 512,
         T0 + WINDOW + 1, 0},
        {"a shrink target used above 70 % is doubled", 1024, 200, 0, T0 + WINDOW + 1, 512,
         T0 + WINDOW + 1, 0},
        {"never below 64 entries", 128, 0, 0, T0 + WINDOW + 1, 64, T0 + WINDOW + 1, 0},
        {"64 entries unused stay 64", 64, 0, 0, T0 + WINDOW + 1, 64, T0 + WINDOW + 1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        desc = CPUTLBDesc{};
        fast = CPUTLBDescFast{};
        start(r.entries, r.used, r.window_max, T0);
        tlb_mmu_resize_locked(&desc, &fast, r.now);
        EXPECT_EQ(tlb_n_entries(&fast), r.expect_entries);
        EXPECT_EQ(desc.window_begin_ns, r.expect_begin);
        EXPECT_EQ(desc.window_max_entries, r.expect_max);
        if (r.expect_entries != r.entries) {
            // A new table: capacities from its size, everything to clear.
            EXPECT_EQ(desc.dirty_cap, std::max<size_t>(64, r.expect_entries / 8));
            EXPECT_EQ(desc.nonglobal_cap, std::max<size_t>(64, r.expect_entries / 4));
            EXPECT_EQ(desc.dirty_chunk_shift, ctz64(r.expect_entries) - 6);
            EXPECT_EQ(desc.dirty_chunks, UINT64_MAX);
            EXPECT_EQ(desc.dirty_count, desc.dirty_cap);
        }
    }
}

TEST_F(ResizeTest, AFullTableOfTheLargestSizeStays)
{
    // 2^20 entries for 4 KiB pages: the geometry alone, nothing allocates.
    fast.mask = ((size_t(1) << 20) - 1) << CPU_TLB_ENTRY_BITS;
    desc.n_used_entries = size_t(1) << 20;
    desc.window_begin_ns = T0;
    tlb_mmu_resize_locked(&desc, &fast, T0 + 1);
    EXPECT_EQ(tlb_n_entries(&fast), size_t(1) << 20);
}

// Generated code's probe slots point into the main table; a resize frees
// that table, so it must leave every slot on the entry that matches
// nothing, while a flush that keeps the table keeps them (they are still
// exact there: an entry holds a page only at its own index).
TEST_F(ResizeTest, AResizeLeavesNoProbeSlotInTheFreedTable)
{
    const struct {
        const char *what;
        size_t entries, used;
        int64_t now;
        bool reset;
    } rows[] = {
        {"a grown table", 256, 200, T0 + 1, true},
        {"a shrunk table", 1024, 10, T0 + WINDOW + 1, true},
        {"the same size", 256, 100, T0 + 1, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        start(row.entries, row.used, 0, T0);
        for (int k = 0; k < TLB_PROBE_SLOTS; k++) {
            desc.probe_slots.slot[k] = &fast.table[k * 3];
        }
        CPUTLBEntry *old = fast.table;
        tlb_mmu_resize_locked(&desc, &fast, row.now);
        EXPECT_EQ(tlb_n_entries(&fast) != row.entries, row.reset);
        for (int k = 0; k < TLB_PROBE_SLOTS; k++) {
            EXPECT_EQ(desc.probe_slots.slot[k], row.reset ? &tlb_probe_slot_empty : &old[k * 3]) << k;
        }
        release();
    }
    // All ones has the invalid bit and low bits no compare value has.
    EXPECT_EQ(tlb_probe_slot_empty.addr_read, ~uint64_t(0));
    EXPECT_EQ(tlb_probe_slot_empty.addr_write, ~uint64_t(0));
    EXPECT_EQ(tlb_probe_slot_empty.addr_code, ~uint64_t(0));
}

// Records the sizes asked for; fails every request of a table above the
// limit and fills what it hands out with a marker.
std::vector<size_t> requested;
size_t fail_above;

void *limited_alloc(size_t size)
{
    requested.push_back(size);
    if (size > fail_above) {
        return nullptr;
    }
    void *p = g_malloc(size);
    memset(p, 0x5a, size);
    return p;
}

TEST_F(ResizeTest, FailingAllocationsHalveTheTableAndTheLargestIs2To20)
{
    requested.clear();
    fail_above = 2048 * sizeof(CPUTLBEntryFull); // 2048 entries still fit
    tlb_set_try_alloc_for_test(limited_alloc);
    start(size_t(1) << 19, size_t(1) << 19, 0, T0);
    // Lay out what the next flush sees, as the real allocation would.
    tlb_mmu_resize_locked(&desc, &fast, T0 + 1);
    ASSERT_FALSE(requested.empty());
    EXPECT_EQ(requested.front(), sizeof(CPUTLBEntry) << 20) << "grows to 2^20 at most";
    EXPECT_EQ(tlb_n_entries(&fast), 2048u);
    EXPECT_EQ(desc.dirty_cap, 256u);
    EXPECT_EQ(desc.nonglobal_cap, 512u);

    // The following flush clears the whole new table though no list says so.
    tlb_mmu_flush_locked(&desc, &fast);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(fast.table);
    EXPECT_TRUE(std::all_of(bytes, bytes + 2048 * sizeof(CPUTLBEntry),
                            [](uint8_t b) { return b == 0xff; }));
    EXPECT_EQ(desc.dirty_chunks, 0u);
    EXPECT_EQ(desc.dirty_count, 0u);
}

TEST_F(ResizeTest, NoRoomEvenForTheSmallestTableAborts)
{
    EXPECT_DEATH(
        {
            fail_above = 0;
            tlb_set_try_alloc_for_test(limited_alloc);
            start(256, 0, 0, T0);
            tlb_mmu_resize_locked(&desc, &fast, T0 + WINDOW + 1);
        },
        "tlb_mmu_resize_locked: ");
}

// ---- What a flush of one index clears ----------------------------------------------

class FlushChoiceTest : public testing::Test
{
  protected:
    void SetUp() override { finalize_target_page_bits(); }
    void TearDown() override { release(); }
    void release()
    {
        g_free(fast.table);
        g_free(desc.dirty_indices);
        fast.table = nullptr;
        desc.dirty_indices = nullptr;
    }
    // A table of N entries, all "live" (zero), with chunks CHUNKS dirty and
    // the dirty list holding LISTED.
    void start(size_t n, uint64_t chunks, std::vector<uint32_t> listed, uint32_t cap)
    {
        release();
        desc = CPUTLBDesc{};
        fast.mask = (n - 1) << CPU_TLB_ENTRY_BITS;
        fast.table = g_new0(CPUTLBEntry, n);
        desc.dirty_cap = cap;
        desc.dirty_indices = g_new0(uint32_t, cap);
        desc.dirty_count = uint32_t(listed.size());
        std::copy(listed.begin(), listed.end(), desc.dirty_indices);
        desc.dirty_chunk_shift = uint8_t(ctz64(n) - 6);
        desc.dirty_chunks = chunks;
    }
    // The chunks in which some entry was cleared.
    uint64_t cleared_chunks(size_t n)
    {
        uint64_t mask = 0;
        for (size_t i = 0; i < n; i++) {
            if (fast.table[i].addr_read == UINT64_MAX) {
                mask |= uint64_t(1) << (i >> desc.dirty_chunk_shift);
            }
        }
        return mask;
    }
    CPUTLBDesc desc;
    CPUTLBDescFast fast;
};

uint64_t bits(std::initializer_list<int> list)
{
    uint64_t m = 0;
    for (int b : list) {
        m |= uint64_t(1) << b;
    }
    return m;
}

uint64_t range(int lo, int hi, int step = 1)
{
    uint64_t m = 0;
    for (int b = lo; b <= hi; b += step) {
        m |= uint64_t(1) << b;
    }
    return m;
}

TEST_F(FlushChoiceTest, ChunksAreClearedAsOneSpanOrRunByRun)
{
    const struct {
        const char *what;
        size_t n;
        uint64_t chunks;
        uint64_t expect_cleared;
    } rows[] = {
        {"1024 entries: one span", 1024, bits({0, 10, 20}), range(0, 20)},
        {"2048 entries: run by run", 2048, bits({0, 10, 20}), bits({0, 10, 20})},
        {"a single clean chunk joins its neighbours", 4096, bits({0, 2, 40}), bits({0, 1, 2, 40})},
        {"39 dirty chunks: runs", 4096, range(0, 37) | bits({50}), range(0, 37) | bits({50})},
        {"40 dirty chunks: span", 4096, range(0, 38) | bits({50}), range(0, 50)},
        {"8 runs: runs", 4096, range(0, 56, 8), range(0, 56, 8)},
        {"9 runs: span", 4096, range(0, 48, 6), range(0, 48)},
        {"43 merged chunks: runs", 4096, range(0, 40, 2) | bits({60}), range(0, 40) | bits({60})},
        {"44 merged chunks: span", 4096, range(0, 42, 2) | bits({60}), range(0, 60)},
        {"the span ends at the last dirty chunk", 8192, bits({3}) | range(50, 63, 1) | bits({20}),
         bits({3, 20}) | range(50, 63)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // An overflowed list: the chunks decide.
        start(r.n, r.chunks, {}, 64);
        desc.dirty_count = desc.dirty_cap;
        tlb_mmu_flush_locked(&desc, &fast);
        EXPECT_EQ(cleared_chunks(r.n), r.expect_cleared);
        // Every entry of a cleared chunk is cleared.
        for (size_t i = 0; i < r.n; i++) {
            bool in = r.expect_cleared >> (i >> desc.dirty_chunk_shift) & 1;
            ASSERT_EQ(fast.table[i].addr_read == UINT64_MAX, in) << i;
        }
        EXPECT_EQ(desc.dirty_chunks, 0u);
        EXPECT_EQ(desc.dirty_count, 0u);
    }
}

TEST_F(FlushChoiceTest, ShortListClearsOnlyItsEntries)
{
    const struct {
        const char *what;
        size_t n;
        uint32_t listed;
        uint32_t cap;
        bool by_list;
    } rows[] = {
        {"list under an eighth", 4096, 511, 512, true},
        {"eight listed per 64 entries uses the chunks", 512, 64, 64, false},
        {"an overflowed list uses the chunks", 4096, 64, 64, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint32_t> listed;
        for (uint32_t i = 0; i < r.listed; i++) {
            listed.push_back(i * 7 % uint32_t(r.n));
        }
        start(r.n, UINT64_MAX >> 1, listed, r.cap);
        tlb_mmu_flush_locked(&desc, &fast);
        std::set<uint32_t> in_list(listed.begin(), listed.end());
        size_t cleared = 0;
        for (size_t i = 0; i < r.n; i++) {
            bool c = fast.table[i].addr_read == UINT64_MAX;
            cleared += c;
            if (in_list.count(uint32_t(i))) {
                ASSERT_TRUE(c) << i;
            }
        }
        EXPECT_EQ(cleared == in_list.size(), r.by_list);
    }
}

// ---- Victim TLB and bookkeeping on a real vCPU -------------------------------------

// A new vCPU's slots (and those of every index after its first flushes)
// point at the entry that matches nothing, never at null or a table.
TEST_F(TlbTest, ProbeSlotsStartOnTheEntryThatMatchesNothing)
{
    for (int mmu_idx = 0; mmu_idx < NB_MMU_MODES; mmu_idx++) {
        for (const CPUTLBEntry *slot : cpu_tlb(cpu)->d[mmu_idx].probe_slots.slot) {
            EXPECT_EQ(slot, &tlb_probe_slot_empty) << mmu_idx;
        }
    }
}

TEST_F(TlbTest, ReplacedEntriesGoToVictimSlotVindexMod8)
{
    const vaddr stride = vaddr(tlb_n_entries(tlb_test_fast(cpu, 0))) << TARGET_PAGE_BITS;
    CPUTLBDesc *desc = &cpu_tlb(cpu)->d[0];
    EXPECT_EQ(desc->vindex, 0u) << "a new TLB's victims are empty";
    // Eleven pages share one index: each fill moves the previous one out.
    for (int k = 0; k < 11; k++) {
        fill(0, 0x1000 + k * stride, 0x1000);
    }
    EXPECT_EQ(desc->vindex, 10u);
    // Evictions 8 and 9 reused slots 0 and 1.
    const int slot_page[CPU_VTLB_SIZE] = {8, 9, 2, 3, 4, 5, 6, 7};
    for (int k = 0; k < CPU_VTLB_SIZE; k++) {
        EXPECT_EQ(desc->vtable[k].addr_read, 0x1000 + slot_page[k] * stride) << k;
    }
    // A victim hit swaps the page back and the current one out.
    size_t index = (0x1000 >> TARGET_PAGE_BITS) & (tlb_test_fast(cpu, 0)->mask >> 5);
    vaddr page5 = 0x1000 + 5 * stride;
    EXPECT_TRUE(victim_tlb_hit(cpu, 0, index, MMU_DATA_LOAD, page5));
    EXPECT_TRUE(tlb_test_cached(cpu, 0, page5));
    EXPECT_FALSE(tlb_test_cached(cpu, 0, 0x1000 + 10 * stride));
    EXPECT_EQ(desc->n_used_entries, 1u);
    EXPECT_FALSE(victim_tlb_hit(cpu, 0, index, MMU_DATA_LOAD, 0x9000));
    // Once eight replacements happened, a flush clears all eight slots.
    tlb_flush(cpu);
    EXPECT_EQ(desc->vindex, 0u);
    for (const CPUTLBEntry &v : desc->vtable) {
        EXPECT_EQ(v.addr_read & v.addr_write & v.addr_code, UINT64_MAX);
    }
}

TEST_F(TlbTest, FillWithoutPermissionKeepsTheCountersConsistent)
{
    CPUTLBDesc *desc = &cpu_tlb(cpu)->d[2];
    fill(2, 0x3000, 0x3000, PAGE_READ, /*global=*/true);
    fill(2, 0x4000, 0x4000, PAGE_READ);
    EXPECT_EQ(desc->n_used_entries, 2u);
    EXPECT_EQ(desc->global_count, 1u);
    // No access permitted: a new entry stays empty and counts nothing.
    fill(2, 0x5000, 0x5000, 0);
    EXPECT_EQ(desc->n_used_entries, 2u);
    EXPECT_TRUE(tlb_entry_empty(tlb_test_entry(cpu, 2, 0x5000)));
    // Over a live global entry of the same page: it is gone from the counts.
    fill(2, 0x3000, 0x3000, 0, /*global=*/true);
    EXPECT_EQ(desc->n_used_entries, 1u);
    EXPECT_EQ(desc->global_count, 0u);
    EXPECT_FALSE(cpu_tlb(cpu)->d[2].fulltlb[3].global);
    EXPECT_EQ(live_entries(2), desc->n_used_entries);
}

TEST_F(TlbTest, NotDirtyAndDiscardWriteFlags)
{
    // A page clean for the code client: writes go through the slow path.
    tlb_protect_code(ram_addr_of(0x6000));
    fill(0, 0x6000, 0x6000);
    CPUTLBEntry *te = tlb_test_entry(cpu, 0, 0x6000);
    EXPECT_EQ(te->addr_write, 0x6000u | TLBF_NOTDIRTY);
    EXPECT_EQ(te->addr_read, 0x6000u);
    tlb_set_dirty(cpu, 0x6abc);
    EXPECT_EQ(te->addr_write, 0x6000u);
    tlb_unprotect_code(ram_addr_of(0x6000));
    EXPECT_FALSE(physical_memory_is_clean(ram_addr_of(0x6000)));

    // tlb_reset_dirty re-arms writes into the given host range only.
    fill(0, 0x7000, 0x7000);
    uintptr_t host7 = reinterpret_cast<uintptr_t>(ram_host(0x7000));
    tlb_reset_dirty(cpu, host7, TARGET_PAGE_SIZE);
    EXPECT_EQ(tlb_test_entry(cpu, 0, 0x7000)->addr_write, 0x7000u | TLBF_NOTDIRTY);
    EXPECT_EQ(te->addr_write, 0x6000u);
}

// Every index that holds entries, and its victim TLB, is re-armed for the
// host range, nothing outside it; an index never filled has nothing.
TEST_F(TlbTest, ResetDirtyReachesEveryFilledIndexAndTheVictims)
{
    struct Row {
        int mmu_idx;
        vaddr addr;
        hwaddr offset;
        bool in_range;
    } rows[] = {
        {0, 0x10000, 0x10000, true},  {5, 0x10000, 0x11000, true}, // moves to the victim TLB below
        {5, 0x110000, 0x12000, true},                              // the same slot of index 5
        {5, 0x20000, 0x30000, false}, {21, 0x13000, 0x13000, true},
    };
    for (const Row &r : rows) {
        fill(r.mmu_idx, r.addr, r.offset);
    }
    CPUTLBDesc *d5 = &cpu_tlb(cpu)->d[5];
    ASSERT_EQ(d5->vindex, 1u);
    ASSERT_EQ(d5->vtable[0].addr_write, 0x10000u);
    uintptr_t start = reinterpret_cast<uintptr_t>(ram_host(0x10000));
    tlb_reset_dirty(cpu, start, 4 * TARGET_PAGE_SIZE);
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.mmu_idx << " " << std::hex << r.addr);
        const CPUTLBEntry *te = r.mmu_idx == 5 && r.addr == 0x10000
                                    ? &d5->vtable[0]
                                    : tlb_test_entry(cpu, r.mmu_idx, r.addr);
        EXPECT_EQ(te->addr_write, r.addr | (r.in_range ? TLBF_NOTDIRTY : 0));
        EXPECT_EQ(te->addr_read, r.addr) << "reads stay inline";
    }
}

TEST_F(TlbTest, SmallerMappingsThanAPageAreRefilledOnEveryAccess)
{
    tlb_set_page_with_attrs(cpu, 0x8000, RAM_BASE + 0x8000, MEMTXATTRS_UNSPECIFIED,
                            PAGE_READ | PAGE_WRITE, 0, 1024);
    CPUTLBEntry *te = tlb_test_entry(cpu, 0, 0x8000);
    EXPECT_EQ(te->addr_read, 0x8000u | TLBF_INVALID);
    EXPECT_FALSE(tlb_test_cached(cpu, 0, 0x8000));
    EXPECT_DEATH(tlb_set_page(cpu, 0x8000, RAM_BASE, PAGE_READ, 0, 3000), "is_power_of_2");
}

// ---- A table that thrashes asks to grow ----------------------------------------

// The queued items of the vCPU (work runs nowhere in these rows but here).
static int queued_items(CPUState *cpu)
{
    int n = 0;
    for (const zuvo_work_item *wi = cpu->work_list_head; wi; wi = wi->node) {
        n++;
    }
    return n;
}

class TlbThrashTest : public TlbTest
{
  protected:
    void TearDown() override
    {
        use_icount = 0;
        replay_mode = REPLAY_MODE_NONE;
        free_queued_cpu_work(cpu);
        TlbTest::TearDown();
    }
    size_t entries() { return tlb_n_entries(tlb_test_fast(cpu, 0)); }
    vaddr stride() { return vaddr(entries()) << TARGET_PAGE_BITS; }
    // Fills every index of index 0's table with a page of its own, then
    // streams CONFLICTS more pages over them, one per index in turn (the
    // decompressor's input and output passing through a small table).
    void fill_and_stream(size_t conflicts)
    {
        size_t n = entries();
        for (size_t i = 0; i < n + conflicts; i++) {
            fill(0, vaddr(i) << TARGET_PAGE_BITS, (i % 16) << TARGET_PAGE_BITS);
        }
    }
};

TEST_F(TlbThrashTest, ConflictsAsManyAsEntriesInAFullTableQueueOneFlushThatDoublesIt)
{
    const size_t n = entries();
    ASSERT_EQ(n, size_t(256)) << "a new vCPU's table";
    fill_and_stream(n - 1);
    EXPECT_EQ(queued_items(cpu), 0) << "one conflict short";
    EXPECT_FALSE(cpu_tlb(cpu)->d[0].grow_queued);
    fill(0, vaddr(2 * n) << TARGET_PAGE_BITS, 0);
    EXPECT_EQ(queued_items(cpu), 1);
    EXPECT_EQ(entries(), n) << "nothing is freed by the fill itself";
    EXPECT_TRUE(tlb_test_cached(cpu, 0, vaddr(2 * n) << TARGET_PAGE_BITS));
    // More conflicts while it waits add nothing.
    fill_and_stream(3 * n);
    EXPECT_EQ(queued_items(cpu), 1);
    process_queued_cpu_work(cpu);
    EXPECT_EQ(entries(), 2 * n);
    EXPECT_EQ(live_entries(0), size_t(0));
    EXPECT_EQ(cpu_tlb(cpu)->d[0].conflict_misses, size_t(0));
    EXPECT_FALSE(cpu_tlb(cpu)->d[0].grow_queued);
    for (const CPUTLBEntry *slot : cpu_tlb(cpu)->d[0].probe_slots.slot) {
        EXPECT_EQ(slot, &tlb_probe_slot_empty);
    }
    // The bigger table asks again once it thrashes in its turn.
    fill_and_stream(2 * n);
    EXPECT_EQ(queued_items(cpu), 1);
    process_queued_cpu_work(cpu);
    EXPECT_EQ(entries(), 4 * n);
}

TEST_F(TlbThrashTest, VictimHitsCountAsConflicts)
{
    const size_t n = entries();
    fill_and_stream(0);
    // Two pages at index 1 take turns through the victim TLB.
    const vaddr a = vaddr(1) << TARGET_PAGE_BITS, b = a + stride();
    fill(0, b, 0);
    size_t swaps = 0;
    for (; queued_items(cpu) == 0 && swaps < 2 * n; swaps++) {
        ASSERT_TRUE(victim_tlb_hit(cpu, 0, 1, MMU_DATA_LOAD, swaps % 2 ? b : a));
    }
    EXPECT_EQ(swaps, n - 1) << "the fill of B was the first conflict";
}

TEST_F(TlbThrashTest, TwoPagesTakingTurnsInAnEmptyTableGrowItUntilTheirIndicesDiffer)
{
    // A page and one 4 tables of 256 further on share index 5 until the
    // table has 2048 entries; nothing else is in use.
    const size_t n = entries();
    ASSERT_EQ(n, size_t(256)) << "a new vCPU's table";
    const vaddr a = vaddr(5) << TARGET_PAGE_BITS, b = a + 4 * stride();
    size_t doublings = 0;
    for (size_t turn = 0; turn < 8 * n && doublings < 4; turn++) {
        vaddr page = turn % 2 ? b : a;
        size_t index = size_t(page >> TARGET_PAGE_BITS) & (entries() - 1);
        if (!victim_tlb_hit(cpu, 0, index, MMU_DATA_LOAD, page)) {
            fill(0, page, 0);
        }
        if (queued_items(cpu)) {
            EXPECT_EQ(cpu_tlb(cpu)->d[0].n_used_entries, size_t(1)) << entries();
            process_queued_cpu_work(cpu);
            doublings++;
            EXPECT_EQ(entries(), n << doublings);
        }
    }
    EXPECT_EQ(doublings, 3u);
    ASSERT_EQ(entries(), 8 * n);
    // Both stay now, each at an index of its own.
    fill(0, a, 0);
    fill(0, b, 0);
    EXPECT_TRUE(tlb_test_cached(cpu, 0, a));
    EXPECT_TRUE(tlb_test_cached(cpu, 0, b));
    EXPECT_EQ(cpu_tlb(cpu)->d[0].conflict_misses, size_t(0));
}

TEST_F(TlbThrashTest, WhatAsksForNothing)
{
    const struct {
        const char *what;
        // The share of the entries filled before the stream, and the state.
        size_t used_percent;
        int icount, replay;
    } rows[] = {
        {"instruction counting", 100, 1, REPLAY_MODE_NONE},
        {"recording", 100, 0, REPLAY_MODE_RECORD},
        {"replaying", 100, 0, REPLAY_MODE_PLAY},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        tlb_flush(cpu);
        const size_t n = entries(), used = n * r.used_percent / 100;
        for (size_t i = 0; i < used; i++) {
            fill(0, vaddr(i) << TARGET_PAGE_BITS, 0);
        }
        use_icount = r.icount;
        replay_mode = r.replay;
        // Twice as many conflicts as entries, on the filled indices only.
        for (size_t k = 0; k < 2 * n; k++) {
            fill(0, (vaddr(k % used) << TARGET_PAGE_BITS) + (k / used + 1) * stride(), 0);
        }
        EXPECT_EQ(cpu_tlb(cpu)->d[0].n_used_entries, used);
        EXPECT_EQ(cpu_tlb(cpu)->d[0].conflict_misses, 2 * n);
        EXPECT_EQ(queued_items(cpu), 0);
        use_icount = 0;
        replay_mode = REPLAY_MODE_NONE;
    }
}

TEST_F(TlbThrashTest, AFlushBetweenStartsTheCountAgain)
{
    fill_and_stream(entries() - 1);
    tlb_flush(cpu);
    fill_and_stream(entries() - 1);
    EXPECT_EQ(queued_items(cpu), 0);
    fill(0, vaddr(3 * entries()) << TARGET_PAGE_BITS, 0);
    EXPECT_EQ(queued_items(cpu), 1);
}

TEST_F(TlbThrashTest, NoneFrom2To14Entries)
{
    // Grown by full flushes at full use, as the resize policy does.
    while (entries() < (size_t(1) << 14)) {
        fill_and_stream(0);
        free_queued_cpu_work(cpu);
        tlb_flush(cpu);
    }
    fill_and_stream(2 * entries());
    EXPECT_EQ(queued_items(cpu), 0);
}

} // namespace

namespace
{

// The resize window runs on the monotonic clock: a wall clock stepped back
// would keep every window from expiring.
TEST(TlbClock, WindowsBeginOnTheMonotonicClock)
{
    finalize_target_page_bits();
    tlb_set_clock_for_test(nullptr);
    TlbCpuHolder holder;
    int64_t begin_us = cpu_tlb(holder.cpu)->d[0].window_begin_ns / 1000;
    EXPECT_LT(std::llabs(begin_us - g_get_monotonic_time()), 60LL * G_USEC_PER_SEC);
    EXPECT_GT(std::llabs(begin_us - g_get_real_time()), 3600LL * G_USEC_PER_SEC)
        << "not the wall clock";
}

} // namespace
