// The zcow2 metadata table cache on the recording in-memory file: slot
// choice, lending, write-back with its errors, the dependency between the
// two caches, and the crash ordering that dependency must give.
#include "zcow2-test.h"
#include "block/zcow2-cache.h"
#include "util/coroutine.h"

#include <map>
#include <random>
#include <set>

namespace
{

class Zcow2CacheTest : public Zcow2Test
{
  protected:
    void SetUp() override
    {
        Zcow2Test::SetUp();
        Zcow2ImageSpec spec;
        file("img") = zcow2_build_image(spec);
        // Room for the tables the tests place past the built image.
        file("img").resize(64 << 20);
        Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
        ASSERT_NE(o.bs, nullptr) << o.err;
        bs = o.bs;
        zcow2_mem().ops.clear();
    }
    void TearDown() override
    {
        if (bs) {
            if (!bs->drv) {
                bs->drv = &bdrv_zcow2;
            }
            bdrv_unref(bs);
        }
        Zcow2Test::TearDown();
    }

    Zcow2Cache *make(int n, unsigned size = 65536) { return zcow2_cache_create(bs, n, size); }
    int get(Zcow2Cache *c, uint64_t offset, void **table)
    {
        int ret = 0;
        run_co([&] { ret = zcow2_cache_get(bs, c, offset, table); });
        return ret;
    }
    int slot(Zcow2Cache *c, void *table)
    {
        return (int)((static_cast<uint8_t *>(table) - static_cast<uint8_t *>(c->table_array)) /
                     c->table_size);
    }
    // Lends, dirties and gives back the table at OFFSET.
    void dirty(Zcow2Cache *c, uint64_t offset, uint8_t fill)
    {
        void *t = nullptr;
        ASSERT_EQ(get(c, offset, &t), 0);
        memset(t, fill, c->table_size);
        zcow2_cache_entry_mark_dirty(c, t);
        zcow2_cache_put(c, &t);
    }
    // Gives back every table of LENT.
    void put_all(Zcow2Cache *c, std::vector<void *> &lent)
    {
        for (void *&p : lent) {
            zcow2_cache_put(c, &p);
        }
        lent.clear();
    }
    int co(const std::function<int()> &fn)
    {
        int ret = 0;
        run_co([&] { ret = fn(); });
        return ret;
    }

    BlockDriverState *bs = nullptr;
};

TEST_F(Zcow2CacheTest, AMissTakesTheFreeSlotAndWritesItBackFirst)
{
    Zcow2Cache *c = make(2);
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(get(c, 0x100000, &a), 0);
    dirty(c, 0x110000, 0xbb);
    zcow2_mem().ops.clear();
    ASSERT_EQ(get(c, 0x120000, &b), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(zcow2_mem().log(),
              (std::vector<std::string>{"write img 1114112+65536", "read img 1179648+65536"}));
    EXPECT_EQ(file("img")[0x110000], 0xbb);
    zcow2_cache_put(c, &a);
    zcow2_cache_put(c, &b);
    EXPECT_EQ(a, nullptr);
    zcow2_cache_destroy(c);
}

TEST_F(Zcow2CacheTest, AHitLendsTheSamePointerAndTouchesNoCounter)
{
    Zcow2Cache *c = make(4);
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(get(c, 0x100000, &a), 0);
    zcow2_cache_put(c, &a);
    uint64_t clock = c->lru_counter;
    std::vector<uint64_t> ages;
    for (int i = 0; i < c->size; i++) {
        ages.push_back(c->entries[i].lru_counter);
    }
    zcow2_mem().ops.clear();
    ASSERT_EQ(get(c, 0x100000, &a), 0);
    ASSERT_EQ(get(c, 0x100000, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(c->entries[slot(c, a)].ref, 2);
    EXPECT_TRUE(zcow2_mem().log().empty());
    EXPECT_EQ(c->lru_counter, clock);
    zcow2_cache_put(c, &a);
    EXPECT_EQ(c->lru_counter, clock);
    zcow2_cache_put(c, &b);
    EXPECT_EQ(c->lru_counter, clock + 1);
    EXPECT_EQ(c->entries[slot(c, zcow2_cache_is_table_offset(c, 0x100000))].lru_counter, clock + 1);
    for (int i = 0; i < c->size; i++) {
        if (i != slot(c, zcow2_cache_is_table_offset(c, 0x100000))) {
            EXPECT_EQ(c->entries[i].lru_counter, ages[i]);
        }
    }
    zcow2_cache_destroy(c);
}

// The L2 load event counts reads of the node's L2 table cache: a miss, not
// a hit, an empty get or a refcount block.
TEST_F(Zcow2CacheTest, OnlyL2CacheReadsReportAnL2Load)
{
    BDRVZcow2State *s = state(bs);
    zcow2_mem().events.clear();
    void *t = nullptr;
    for (uint64_t off : {0x100000, 0x100000, 0x110000}) {
        ASSERT_EQ(get(s->l2_table_cache, off, &t), 0);
        zcow2_cache_put(s->l2_table_cache, &t);
    }
    EXPECT_EQ(zcow2_mem().events[BLKDBG_L2_LOAD], 2);
    ASSERT_EQ(co([&] { return zcow2_cache_get_empty(bs, s->l2_table_cache, 0x120000, &t); }), 0);
    zcow2_cache_put(s->l2_table_cache, &t);
    ASSERT_EQ(get(s->refcount_block_cache, 0x130000, &t), 0);
    zcow2_cache_put(s->refcount_block_cache, &t);
    EXPECT_EQ(zcow2_mem().events[BLKDBG_L2_LOAD], 2);
    ASSERT_EQ(co([&] { return zcow2_cache_empty(bs, s->l2_table_cache); }), 0);
}

// Tables whose offsets differ by a multiple of 2 TiB share the lookup's
// scan key: each is still found in its own slot, past the first sixteen
// slots too, and a third of the same key is a miss.
TEST_F(Zcow2CacheTest, OffsetsSharingAScanKeyStayApart)
{
    Zcow2Cache *c = make(40, 4096);
    const uint64_t tib2 = 1ULL << 41;
    std::vector<uint64_t> offs;
    for (int i = 0; i < 36; i++) {
        offs.push_back(0x10000 + (uint64_t)i * 4096);
    }
    offs.push_back(0x10000 + tib2);
    offs.push_back(0x10000 + 3 * tib2);
    std::map<uint64_t, void *> where;
    for (uint64_t off : offs) {
        void *t = nullptr;
        ASSERT_EQ(co([&] { return zcow2_cache_get_empty(bs, c, off, &t); }), 0);
        where[off] = t;
        zcow2_cache_put(c, &t);
    }
    std::set<void *> slots;
    for (uint64_t off : offs) {
        void *t = nullptr;
        ASSERT_EQ(get(c, off, &t), 0);
        EXPECT_EQ(t, where[off]) << std::hex << off;
        EXPECT_EQ(zcow2_cache_is_table_offset(c, off), t);
        slots.insert(t);
        zcow2_cache_put(c, &t);
    }
    EXPECT_EQ(slots.size(), offs.size());
    EXPECT_EQ(zcow2_cache_is_table_offset(c, 0x10000 + 2 * tib2), nullptr);
    EXPECT_EQ(zcow2_cache_is_table_offset(c, 0), nullptr);
    zcow2_mem().ops.clear();
    void *t = nullptr;
    ASSERT_EQ(co([&] { return zcow2_cache_get_empty(bs, c, 0x10000 + 2 * tib2, &t); }), 0);
    EXPECT_EQ(slots.count(t), 0u);
    zcow2_cache_put(c, &t);
    zcow2_cache_destroy(c);
}

TEST_F(Zcow2CacheTest, StartSlotsAndTies)
{
    Zcow2Cache *c = make(8);
    void *t = nullptr;
    const struct {
        uint64_t offset;
        int slot;
    } rows[] = {{0x10000, 4}, {0x20000, 0}, {0x30000, 4 + 1}, {0x50000, 4 + 2}};
    // 0x30000 starts at 4 (taken), 0x50000 at 4 as well, then 5 taken.
    for (const auto &r : rows) {
        ASSERT_EQ(get(c, r.offset, &t), 0);
        EXPECT_EQ(slot(c, t), r.slot) << std::hex << r.offset;
        zcow2_cache_put(c, &t);
    }
    // Offsets far apart: the product wraps in 64 bits.
    ASSERT_EQ(get(c, 0x4000000000000000ULL, &t), 0);
    EXPECT_EQ(slot(c, t), 0 + 1);
    zcow2_cache_put(c, &t);

    // Fill every slot, then give two of them the same oldest age: the
    // first in probe order wins, from the start slot round the end.
    Zcow2Cache *d = make(8);
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(get(d, 0x10000ULL * (i + 8) * 2, &t), 0);
        zcow2_cache_put(d, &t);
    }
    for (int i = 0; i < 8; i++) {
        zcow2_cache_set_lru_counter(d, i, 100 + i);
    }
    zcow2_cache_set_lru_counter(d, 2, 1);
    zcow2_cache_set_lru_counter(d, 6, 1);
    // 0x10000 starts at slot 4: slot 6 comes before slot 2.
    ASSERT_EQ(get(d, 0x10000, &t), 0);
    EXPECT_EQ(slot(d, t), 6);
    zcow2_cache_put(d, &t);
    zcow2_cache_set_lru_counter(d, 6, 1);
    zcow2_cache_set_lru_counter(d, 2, 1);
    // 0x20000 starts at slot 0: slot 2 first.
    ASSERT_EQ(get(d, 0x20000, &t), 0);
    EXPECT_EQ(slot(d, t), 2);
    zcow2_cache_put(d, &t);
    zcow2_cache_destroy(c);
    zcow2_cache_destroy(d);
}

// The start slot by the formula ((offset / table size) * 4) mod slots in
// unsigned 64 bits, for power-of-two and other slot counts and offsets up
// to the top of the range; a fresh cache places each table there and
// finds it there again.
TEST_F(Zcow2CacheTest, TablesStartAtTheSlotOfTheFormula)
{
    const int sizes[] = {1, 2, 3, 7, 8, 192, 1000, 2048, 2049};
    const unsigned table_sizes[] = {512, 4096, 65536};
    std::mt19937_64 rng(4);
    for (int n : sizes) {
        for (unsigned ts : table_sizes) {
            if ((uint64_t)n * ts > (16u << 20)) {
                continue;
            }
            Zcow2Cache *c = make(n, ts);
            ASSERT_NE(c, nullptr);
            std::vector<uint64_t> offsets = {ts, (uint64_t)ts * n, (uint64_t)ts * (n + 1),
                                             UINT64_MAX & ~(uint64_t)(ts - 1),
                                             (UINT64_MAX >> 1) & ~(uint64_t)(ts - 1)};
            for (int k = 0; k < 40; k++) {
                offsets.push_back(std::max<uint64_t>(rng() & ~(uint64_t)(ts - 1), ts));
            }
            for (uint64_t off : offsets) {
                unsigned want = (unsigned)(((off / ts) * 4) % (uint64_t)n);
                ASSERT_EQ(zcow2_cache_start_slot(c, off), want)
                    << "slots " << n << " table " << ts << " offset " << std::hex << off;
                void *t = nullptr, *again = nullptr;
                ASSERT_EQ(co([&] { return zcow2_cache_get_empty(bs, c, off, &t); }), 0);
                EXPECT_EQ(slot(c, t), (int)want);
                ASSERT_EQ(get(c, off, &again), 0);
                EXPECT_EQ(again, t);
                EXPECT_EQ(c->entries[want].ref, 2);
                zcow2_cache_put(c, &again);
                zcow2_cache_put(c, &t);
                zcow2_cache_discard(c, zcow2_cache_table_addr(c, want));
            }
            zcow2_cache_destroy(c);
        }
    }
}

// The victim a miss must take, by the plain rule: one circular pass from
// the start slot, the released slot of the smallest age, the first probed
// among equals.
int reference_victim(const Zcow2Cache *c, int start)
{
    int victim = -1;
    for (int n = 0, i = start; n < c->size; n++, i = (i + 1) % c->size) {
        const Zcow2CachedTable *t = &c->entries[i];
        if (t->ref == 0 && (victim < 0 || t->lru_counter < c->entries[victim].lru_counter)) {
            victim = i;
        }
    }
    return victim;
}

// Random slot states, reached both by setting ages directly and by the
// cache's own lending, giving back, discarding, cleaning and emptying:
// each miss must take the slot of the plain rule.  Sizes cover groups of
// slots cut by the start slot, a last partial group and caches below one
// group; small age ranges give many ties on both sides of the wrap.
TEST_F(Zcow2CacheTest, AMissTakesTheSameSlotAsAPlainPass)
{
    const int sizes[] = {1, 2, 3, 5, 63, 64, 65, 127, 128, 130, 191, 257, 1000, 2048, 2049};
    constexpr unsigned ts = 512;
    std::mt19937_64 rng(72);
    auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
    int checked = 0;
    for (int n : sizes) {
        Zcow2Cache *c = make(n, ts);
        ASSERT_NE(c, nullptr);
        uint64_t next = 1;
        void *t = nullptr;
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(co([&] { return zcow2_cache_get_empty(bs, c, next++ * ts, &t); }), 0);
            zcow2_cache_put(c, &t);
        }
        std::vector<void *> lent;
        for (int step = 0; step < 60; step++) {
            int mode = (int)below(6);
            // Ages drawn from a small range (ties), the whole range, or
            // the top of it.
            auto age = [&]() -> uint64_t {
                switch (mode) {
                case 0:
                    return below(3);
                case 1:
                    return rng();
                case 2:
                    return UINT64_MAX - below(2);
                default:
                    return 1 + below(8);
                }
            };
            if (mode < 4) {
                for (int k = (int)below(n) + 1; k > 0; k--) {
                    zcow2_cache_set_lru_counter(c, (int)below(n), age());
                }
            }
            // Lend or give back a few tables (never every slot).
            for (int k = (int)below(4); k > 0; k--) {
                int i = (int)below(n);
                if (!lent.empty() && below(2)) {
                    size_t j = below(lent.size());
                    zcow2_cache_put(c, &lent[j]);
                    lent.erase(lent.begin() + (long)j);
                } else if (c->entries[i].offset && (int)lent.size() < n - 1) {
                    ASSERT_EQ(get(c, c->entries[i].offset, &t), 0);
                    lent.push_back(t);
                }
            }
            if (mode == 4) {
                int i = (int)below(n);
                if (c->entries[i].ref == 0) {
                    zcow2_cache_discard(c, static_cast<uint8_t *>(c->table_array) + (size_t)i * ts);
                }
            } else if (mode == 5 && below(4) == 0) {
                zcow2_cache_clean_unused(c);
            }
            if (step == 30) {
                put_all(c, lent);
                ASSERT_EQ(co([&] { return zcow2_cache_empty(bs, c); }), 0);
            }

            // A miss from a random start slot.
            uint64_t k = (1ULL << 32) + below(1ULL << 30);
            int start = (int)((k * 4) % (uint64_t)n);
            int want = reference_victim(c, start);
            ASSERT_GE(want, 0);
            ASSERT_EQ(co([&] { return zcow2_cache_get_empty(bs, c, k * ts, &t); }), 0);
            ASSERT_EQ(slot(c, t), want) << "size " << n << " step " << step << " start " << start;
            checked++;
            if (below(3)) {
                zcow2_cache_put(c, &t);
            } else if ((int)lent.size() < n - 1) {
                lent.push_back(t);
            } else {
                zcow2_cache_put(c, &t);
            }
        }
        put_all(c, lent);
        zcow2_cache_destroy(c);
    }
    EXPECT_EQ(checked, 60 * (int)(sizeof(sizes) / sizeof(sizes[0])));
}

// The same rule with ages left to the clock, which the miss path follows
// without a pass over the slots: bursts of hits between misses (more
// give-backs than twice the slots), tables kept lent across misses,
// failed reads and write-backs, discarding, cleaning and emptying.
TEST_F(Zcow2CacheTest, AMissInClockOrderTakesTheSameSlotAsAPlainPass)
{
    const int sizes[] = {1, 2, 3, 5, 8, 63, 64, 65, 130, 1000};
    constexpr unsigned ts = 512;
    std::mt19937_64 rng(7);
    auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
    int misses = 0, failed = 0;
    for (int n : sizes) {
        Zcow2Cache *c = make(n, ts);
        ASSERT_NE(c, nullptr);
        std::vector<void *> lent;
        auto present = [&]() {
            std::vector<uint64_t> v;
            for (int i = 0; i < n; i++) {
                if (c->entries[i].offset) {
                    v.push_back(c->entries[i].offset);
                }
            }
            return v;
        };
        for (int step = 0; step < 400; step++) {
            int op = (int)below(20);
            if (op < 2 && !lent.empty()) {
                size_t j = below(lent.size());
                zcow2_cache_put(c, &lent[j]);
                lent.erase(lent.begin() + (long)j);
            } else if (op < 4) {
                // A burst of hits: up to four give-backs per slot.
                std::vector<uint64_t> v = present();
                for (int k = (int)below(4 * (uint64_t)n + 2); k > 0 && !v.empty(); k--) {
                    void *t = nullptr;
                    ASSERT_EQ(get(c, v[below(v.size())], &t), 0);
                    zcow2_cache_put(c, &t);
                }
            } else if (op == 4) {
                int i = (int)below(n);
                if (c->entries[i].ref == 0) {
                    zcow2_cache_discard(c, zcow2_cache_table_addr(c, (unsigned)i));
                }
            } else if (op == 5) {
                zcow2_cache_clean_unused(c);
            } else if (op == 6 && below(8) == 0) {
                put_all(c, lent);
                ASSERT_EQ(co([&] { return zcow2_cache_empty(bs, c); }), 0);
            } else if (op == 7) {
                // A dirty table, so that a miss may have to write it back.
                std::vector<uint64_t> v = present();
                if (!v.empty()) {
                    dirty(c, v[below(v.size())], (uint8_t)step);
                }
            } else {
                uint64_t off = 0x100000 + below(3 * (uint64_t)n + 3) * ts;
                if (zcow2_cache_is_table_offset(c, off)) {
                    continue;
                }
                int start = (int)zcow2_cache_start_slot(c, off);
                int want = reference_victim(c, start);
                if (want < 0 || (int)lent.size() >= n - 1) {
                    continue;
                }
                int64_t had = c->entries[want].offset;
                bool fail_read = below(8) == 0, fail_write = below(8) == 0;
                if (fail_read) {
                    zcow2_mem().failures.push_back({"read", "", 1, EIO});
                }
                if (fail_write) {
                    zcow2_mem().failures.push_back({"write", "", 1, ENOSPC});
                }
                bool write_back = c->entries[want].dirty;
                void *t = nullptr;
                int ret = get(c, off, &t);
                zcow2_mem().failures.clear();
                misses++;
                if (fail_write && write_back) {
                    // The victim stays as it was.
                    ASSERT_EQ(ret, -ENOSPC);
                    EXPECT_EQ(c->entries[want].offset, had);
                    EXPECT_TRUE(c->entries[want].dirty);
                    failed++;
                    continue;
                }
                if (fail_read) {
                    // The victim is left empty, its age unchanged.
                    ASSERT_EQ(ret, -EIO);
                    EXPECT_EQ(c->entries[want].offset, 0) << "size " << n << " step " << step;
                    failed++;
                    continue;
                }
                ASSERT_EQ(ret, 0);
                ASSERT_EQ(slot(c, t), want) << "size " << n << " step " << step << " start " << start;
                if (below(4) == 0 && (int)lent.size() < n - 1) {
                    lent.push_back(t);
                } else {
                    zcow2_cache_put(c, &t);
                }
            }
        }
        put_all(c, lent);
        zcow2_cache_destroy(c);
    }
    // Enough of each kind to mean something.
    EXPECT_GT(misses, 1000);
    EXPECT_GT(failed, 100);
}

TEST_F(Zcow2CacheTest, EmptySlotsGoBeforeReleasedOnes)
{
    Zcow2Cache *c = make(4);
    void *t = nullptr;
    ASSERT_EQ(get(c, 0x10000, &t), 0); // start slot 0
    zcow2_cache_put(c, &t);
    ASSERT_EQ(get(c, 0x20000, &t), 0); // start slot 0: taken, so slot 1 (empty)
    EXPECT_EQ(slot(c, t), 1);
    zcow2_cache_put(c, &t);
    zcow2_cache_destroy(c);
}

TEST_F(Zcow2CacheTest, UnalignedOffsetsAreAFatalCorruptionNamingTheCache)
{
    BDRVZcow2State *s = state(bs);
    testing::internal::CaptureStderr();
    void *t = nullptr;
    EXPECT_EQ(get(s->refcount_block_cache, 0x10200, &t), -EIO);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(zcow2_events().size(), 1u);
    EXPECT_EQ(zcow2_events()[0].msg,
              "Cannot get entry from refcount block cache: Offset 0x10200 is unaligned");
    EXPECT_TRUE(zcow2_events()[0].fatal);
    EXPECT_EQ(bs->drv, nullptr);
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_INCOMPAT) & 2, 2u);
}

TEST_F(Zcow2CacheTest, UnalignedL2OffsetOnAReadOnlyNode)
{
    bdrv_unref(bs);
    Zcow2Open o = open_image("img", 0);
    ASSERT_NE(o.bs, nullptr) << o.err;
    bs = o.bs;
    testing::internal::CaptureStderr();
    void *t = nullptr;
    EXPECT_EQ(get(state(bs)->l2_table_cache, 0x10008, &t), -EIO);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(zcow2_events().size(), 1u);
    EXPECT_EQ(zcow2_events()[0].msg, "Cannot get entry from L2 table cache: Offset 0x10008 is "
                                     "unaligned");
    EXPECT_FALSE(zcow2_events()[0].fatal);
    Zcow2Cache *c = make(2);
    EXPECT_EQ(get(c, 0x10100, &t), -EIO);
    zcow2_cache_destroy(c);
}

TEST_F(Zcow2CacheTest, WriteAllKeepsNoSpaceOtherwiseTheLastError)
{
    const struct {
        int first, second, want;
    } rows[] = {{ENOSPC, EIO, -ENOSPC}, {EIO, EPERM, -EPERM}, {EIO, 0, -EIO}, {0, 0, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.first) + "," + std::to_string(r.second));
        Zcow2Cache *c = make(4);
        dirty(c, 0x100000, 1);
        dirty(c, 0x110000, 2);
        dirty(c, 0x120000, 3);
        zcow2_mem().ops.clear();
        zcow2_mem().failures.clear();
        if (r.first) {
            zcow2_mem().failures.push_back({"write", "", 1, r.first});
        }
        if (r.second) {
            zcow2_mem().failures.push_back({"write", "", 2, r.second});
        }
        EXPECT_EQ(co([&] { return zcow2_cache_write(bs, c); }), r.want);
        // Every slot was tried, and the failed ones stay dirty.
        EXPECT_EQ(zcow2_mem().log("write").size(), 3u);
        int dirty_left = 0;
        for (int i = 0; i < c->size; i++) {
            dirty_left += c->entries[i].dirty;
        }
        EXPECT_EQ(dirty_left, (r.first != 0) + (r.second != 0));
        zcow2_mem().failures.clear();
        zcow2_cache_destroy(c);
    }
}

TEST_F(Zcow2CacheTest, FailedReadsAndWriteBacks)
{
    Zcow2Cache *c = make(1);
    void *t = nullptr;
    zcow2_mem().failures = {{"read", "", 1, EIO}};
    EXPECT_EQ(get(c, 0x100000, &t), -EIO);
    EXPECT_EQ(c->entries[0].offset, 0);
    EXPECT_EQ(c->entries[0].ref, 0);

    dirty(c, 0x100000, 7);
    zcow2_mem().failures = {{"write", "", 1, ENOSPC}};
    EXPECT_EQ(get(c, 0x110000, &t), -ENOSPC);
    EXPECT_EQ(c->entries[0].offset, 0x100000);
    EXPECT_TRUE(c->entries[0].dirty);
    // The next miss retries the write-back.
    ASSERT_EQ(get(c, 0x110000, &t), 0);
    EXPECT_EQ(file("img")[0x100000], 7);
    zcow2_cache_put(c, &t);

    // A table filled by its caller is not read.
    zcow2_mem().ops.clear();
    ASSERT_EQ(co([&] { return zcow2_cache_get_empty(bs, c, 0x130000, &t); }), 0);
    EXPECT_TRUE(zcow2_mem().log("read").empty());
    zcow2_cache_put(c, &t);
    zcow2_cache_destroy(c);
}

TEST_F(Zcow2CacheTest, ATableIsWrittenOnlyAfterItsDependencyAndAFlush)
{
    Zcow2Cache *l2 = make(4), *ref = make(4);
    dirty(ref, 0x100000, 1);
    dirty(ref, 0x110000, 2);
    dirty(l2, 0x200000, 3);
    ASSERT_EQ(co([&] { return zcow2_cache_set_dependency(bs, l2, ref); }), 0);
    zcow2_mem().ops.clear();
    ASSERT_EQ(co([&] { return zcow2_cache_flush(bs, l2); }), 0);
    EXPECT_EQ(zcow2_mem().log(),
              (std::vector<std::string>{"write img 1048576+65536", "write img 1114112+65536",
                                        "flush img", "write img 2097152+65536", "flush img"}));
    EXPECT_EQ(l2->depends, nullptr);

    // A flush needed before any table, after something else was written
    // (a file written since its last flush is the one a flush reaches).
    dirty(ref, 0x100000, 8);
    ASSERT_EQ(co([&] { return zcow2_cache_write(bs, ref); }), 0);
    dirty(l2, 0x200000, 4);
    zcow2_cache_depends_on_flush(l2);
    zcow2_mem().ops.clear();
    ASSERT_EQ(co([&] { return zcow2_cache_write(bs, l2); }), 0);
    EXPECT_EQ(zcow2_mem().log(),
              (std::vector<std::string>{"flush img", "write img 2097152+65536"}));
    EXPECT_FALSE(l2->depends_on_flush);

    // Chains stay one link long; a new dependency writes the old one out.
    Zcow2Cache *third = make(2);
    dirty(third, 0x300000, 5);
    ASSERT_EQ(co([&] { return zcow2_cache_set_dependency(bs, ref, third); }), 0);
    dirty(ref, 0x100000, 6);
    zcow2_mem().ops.clear();
    ASSERT_EQ(co([&] { return zcow2_cache_set_dependency(bs, l2, ref); }), 0);
    EXPECT_EQ(zcow2_mem().log(),
              (std::vector<std::string>{"write img 3145728+65536", "flush img"}));
    EXPECT_EQ(ref->depends, nullptr);
    EXPECT_EQ(l2->depends, ref);
    zcow2_mem().ops.clear();
    ASSERT_EQ(co([&] { return zcow2_cache_set_dependency(bs, l2, third); }), 0);
    EXPECT_EQ(zcow2_mem().log(),
              (std::vector<std::string>{"write img 1048576+65536", "flush img"}));
    EXPECT_EQ(l2->depends, third);

    // A failed write of the dependency keeps the link.
    l2->depends = ref;
    dirty(ref, 0x110000, 8);
    dirty(l2, 0x200000, 9);
    zcow2_mem().failures = {{"write", "", 1, EIO}};
    EXPECT_EQ(co([&] { return zcow2_cache_write(bs, l2); }), -EIO);
    EXPECT_EQ(l2->depends, ref);
    zcow2_mem().failures.clear();
    zcow2_cache_destroy(l2);
    zcow2_cache_destroy(ref);
    zcow2_cache_destroy(third);
}

// Writing the tables a cache depends on ends with a flush of the file only
// when something was written through the file since its last completed
// flush: a dependency already on the disk costs no flush, and the table
// still goes out after it.
TEST_F(Zcow2CacheTest, ADependencyAlreadyFlushedCostsNoFlush)
{
    Zcow2Cache *l2 = make(4), *ref = make(4);
    dirty(ref, 0x100000, 1);
    dirty(l2, 0x200000, 2);
    ASSERT_EQ(co([&] { return zcow2_cache_set_dependency(bs, l2, ref); }), 0);
    ASSERT_EQ(co([&] { return zcow2_cache_flush(bs, l2); }), 0);

    // Nothing written since that flush: the dependency is resolved without
    // one, and only the table is written.
    ASSERT_EQ(co([&] { return zcow2_cache_set_dependency(bs, l2, ref); }), 0);
    dirty(l2, 0x200000, 3);
    zcow2_mem().ops.clear();
    ASSERT_EQ(co([&] { return zcow2_cache_write(bs, l2); }), 0);
    EXPECT_EQ(zcow2_mem().log(), (std::vector<std::string>{"write img 2097152+65536"}));
    EXPECT_EQ(l2->depends, nullptr);

    // That write is not flushed yet: the next resolution flushes first,
    // though the dependency itself wrote nothing.
    ASSERT_EQ(co([&] { return zcow2_cache_set_dependency(bs, l2, ref); }), 0);
    dirty(l2, 0x210000, 4);
    zcow2_mem().ops.clear();
    ASSERT_EQ(co([&] { return zcow2_cache_write(bs, l2); }), 0);
    EXPECT_EQ(zcow2_mem().log(),
              (std::vector<std::string>{"flush img", "write img 2162688+65536"}));

    // A dependency with tables of its own: written, flushed, then the table.
    ASSERT_EQ(co([&] { return bdrv_co_flush(bs->file->bs); }), 0);
    dirty(ref, 0x110000, 5);
    ASSERT_EQ(co([&] { return zcow2_cache_set_dependency(bs, l2, ref); }), 0);
    dirty(l2, 0x200000, 6);
    zcow2_mem().ops.clear();
    ASSERT_EQ(co([&] { return zcow2_cache_write(bs, l2); }), 0);
    EXPECT_EQ(zcow2_mem().log(), (std::vector<std::string>{"write img 1114112+65536", "flush img",
                                                           "write img 2097152+65536"}));
    zcow2_cache_destroy(l2);
    zcow2_cache_destroy(ref);
}

TEST_F(Zcow2CacheTest, EmptyingResetsTheClockAndCleaningDropsUnusedTables)
{
    Zcow2Cache *c = make(4);
    dirty(c, 0x100000, 1);
    dirty(c, 0x110000, 2);
    ASSERT_EQ(co([&] { return zcow2_cache_empty(bs, c); }), 0);
    EXPECT_EQ(c->lru_counter, 0u);
    for (int i = 0; i < c->size; i++) {
        EXPECT_EQ(c->entries[i].offset, 0);
        EXPECT_EQ(c->entries[i].lru_counter, 0u);
    }
    EXPECT_EQ(file("img")[0x110000], 2);
    void *t = nullptr;
    ASSERT_EQ(get(c, 0x100000, &t), 0);
    zcow2_cache_put(c, &t);
    EXPECT_EQ(c->entries[slot(c, zcow2_cache_is_table_offset(c, 0x100000))].lru_counter, 1u);

    // Cleaning: a table given back since the last pass stays; a dirty one
    // always stays; one unused since the last pass goes.
    zcow2_cache_clean_unused(c);
    dirty(c, 0x120000, 3);
    ASSERT_EQ(get(c, 0x130000, &t), 0);
    zcow2_cache_put(c, &t);
    zcow2_cache_clean_unused(c);
    EXPECT_EQ(zcow2_cache_is_table_offset(c, 0x100000), nullptr);
    EXPECT_NE(zcow2_cache_is_table_offset(c, 0x120000), nullptr);
    EXPECT_NE(zcow2_cache_is_table_offset(c, 0x130000), nullptr);
    zcow2_cache_clean_unused(c);
    EXPECT_EQ(zcow2_cache_is_table_offset(c, 0x130000), nullptr);
    EXPECT_NE(zcow2_cache_is_table_offset(c, 0x120000), nullptr);

    // Discard drops a dirty table unwritten.
    void *d = zcow2_cache_is_table_offset(c, 0x120000);
    zcow2_cache_discard(c, d);
    EXPECT_EQ(zcow2_cache_is_table_offset(c, 0x120000), nullptr);
    zcow2_mem().ops.clear();
    ASSERT_EQ(co([&] { return zcow2_cache_write(bs, c); }), 0);
    EXPECT_TRUE(zcow2_mem().log("write").empty());
    zcow2_cache_destroy(c);
}

using Zcow2CacheDeathTest = Zcow2CacheTest;

TEST_F(Zcow2CacheDeathTest, AMissWithEverySlotLentAborts)
{
    Zcow2Cache *c = make(2);
    void *a = nullptr, *b = nullptr, *x = nullptr;
    ASSERT_EQ(get(c, 0x100000, &a), 0);
    ASSERT_EQ(get(c, 0x110000, &b), 0);
    EXPECT_DEATH(get(c, 0x120000, &x), "");
    zcow2_cache_put(c, &a);
    zcow2_cache_put(c, &b);
    zcow2_cache_destroy(c);
}

// Replays the write log of a scripted sequence: at every flush, whatever
// was written before it is on the disk, and any write after it may be too.
// No L2 table may then be on the disk in a version that needs a refcount
// block version that is not.
TEST_F(Zcow2CacheTest, NoPrefixOfTheLogHoldsAnL2TableBeforeItsRefcounts)
{
    BDRVZcow2State *s = state(bs);
    Zcow2Cache *l2 = s->l2_table_cache, *ref = s->refcount_block_cache;
    // Small caches force write-backs by eviction too.
    std::vector<uint8_t> start = file("img");
    const uint64_t rb[] = {0x400000, 0x410000, 0x420000, 0x430000, 0x440000, 0x450000};
    const uint64_t tb[] = {0x800000, 0x810000, 0x820000};
    // Version tags: refcount blocks carry 'R', L2 tables 'L', then a
    // 32-bit version; an L2 version records the refcount versions it needs.
    std::map<uint64_t, uint32_t> rb_version;
    std::map<std::pair<uint64_t, uint32_t>, std::map<uint64_t, uint32_t>> needs;
    uint32_t next = 1;
    auto write_rb = [&](uint64_t off) {
        void *t = nullptr;
        ASSERT_EQ(co([&] { return zcow2_cache_get(bs, ref, off, &t); }), 0);
        uint32_t v = next++;
        static_cast<uint8_t *>(t)[0] = 'R';
        memcpy(static_cast<uint8_t *>(t) + 1, &v, 4);
        zcow2_cache_entry_mark_dirty(ref, t);
        zcow2_cache_put(ref, &t);
        rb_version[off] = v;
    };
    auto write_l2 = [&](uint64_t off, bool after_refcounts) {
        if (after_refcounts) {
            ASSERT_EQ(co([&] { return zcow2_cache_set_dependency(bs, l2, ref); }), 0);
        } else {
            zcow2_cache_depends_on_flush(l2);
        }
        void *t = nullptr;
        ASSERT_EQ(co([&] { return zcow2_cache_get(bs, l2, off, &t); }), 0);
        uint32_t v = next++;
        static_cast<uint8_t *>(t)[0] = 'L';
        memcpy(static_cast<uint8_t *>(t) + 1, &v, 4);
        zcow2_cache_entry_mark_dirty(l2, t);
        zcow2_cache_put(l2, &t);
        if (after_refcounts) {
            needs[{off, v}] = rb_version;
        }
    };
    zcow2_mem().ops.clear();
    for (int round = 0; round < 6; round++) {
        write_rb(rb[round % 6]);
        write_rb(rb[(round + 2) % 6]);
        write_l2(tb[round % 3], true);
        write_rb(rb[(round + 4) % 6]);
        write_l2(tb[(round + 1) % 3], round % 2 == 0);
    }
    ASSERT_EQ(co([&] { return zcow2_flush_caches(bs); }), 0);

    const std::vector<Zcow2MemOp> &ops = zcow2_mem().ops;
    auto version_at = [](const std::vector<uint8_t> &img, uint64_t off, char kind) {
        uint32_t v = 0;
        if (img[off] == (uint8_t)kind) {
            memcpy(&v, &img[off + 1], 4);
        }
        return v;
    };
    int checked = 0;
    for (size_t f = 0; f < ops.size(); f++) {
        if (ops[f].kind != "flush") {
            continue;
        }
        std::vector<uint8_t> disk = start;
        for (size_t i = 0; i < f; i++) {
            if (ops[i].kind == "write") {
                std::copy(ops[i].data.begin(), ops[i].data.end(), disk.begin() + ops[i].offset);
            }
        }
        // Each write up to the next flush may reach the disk alone.
        for (size_t w = f + 1; w < ops.size() && ops[w].kind != "flush"; w++) {
            if (ops[w].kind != "write") {
                continue;
            }
            std::vector<uint8_t> crash = disk;
            std::copy(ops[w].data.begin(), ops[w].data.end(), crash.begin() + ops[w].offset);
            for (uint64_t t : tb) {
                uint32_t v = version_at(crash, t, 'L');
                auto it = needs.find({t, v});
                if (it == needs.end()) {
                    continue;
                }
                for (const auto &[off, want] : it->second) {
                    EXPECT_GE(version_at(crash, off, 'R'), want)
                        << "L2 table " << std::hex << t << " v" << std::dec << v
                        << " on disk before refcount block " << std::hex << off;
                }
                checked++;
            }
        }
    }
    EXPECT_GT(checked, 0);
}

} // namespace
