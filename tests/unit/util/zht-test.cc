// Concurrent hash table: sizing and growth, packed removal, iteration,
// resets and resizes, statistics, a randomised comparison with a reference
// map, and readers, writers and resizes running at the same time.
#include "util/osdep.h"
#include "util/zht.h"
#include "util/rcu.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

// Drives the zht hash table with small keyed objects that the tests own; the table holds only
// pointers to them, so they must outlive their stay in it. The single-threaded tests go through a
// wrapper that initialises and destroys the table, and they pick hashes by hand to force entries
// into chosen chains. They check bucket counts, chain order and lookups after each kind of change.
// The concurrent tests share one table and a stop flag between threads, and judge the result by
// counters and final statistics once the threads are joined.
struct Obj {
    uint32_t key;
};

// Compares keys only, so two distinct objects with the same key are equal to insert and lookup.
// Several tests rely on such twins.
bool obj_cmp(const void *a, const void *b)
{
    return static_cast<const Obj *>(a)->key == static_cast<const Obj *>(b)->key;
}

// Owns a table for the length of a test. Growth is on by default; passing mode 0 fixes the number
// of head buckets, which the tests of chain layout need.
struct Table {
    struct zht ht = {};
    explicit Table(size_t n, unsigned mode = ZHT_MODE_AUTO_GROW) { zht_init(&ht, obj_cmp, n, mode); }
    ~Table() { zht_destroy(&ht); }

    // Looks up through a temporary object that carries just the key. The read lock ends on return,
    // yet the result stays usable because the tests keep their objects alive themselves.
    void *lookup(uint32_t key, uint32_t hash)
    {
        Obj k = {key};
        RCU_READ_LOCK_GUARD();
        return zht_lookup(&ht, &k, hash);
    }
    // The size is read through a statistics snapshot, which has to be destroyed after each use.
    size_t head_buckets()
    {
        struct zht_stats s;
        zht_statistics_init(&ht, &s);
        size_t n = s.head_buckets;
        zht_statistics_destroy(&s);
        return n;
    }
    size_t entries()
    {
        struct zht_stats s;
        zht_statistics_init(&ht, &s);
        size_t n = s.entries;
        zht_statistics_destroy(&s);
        return n;
    }
    // Entries in iteration order (bucket order, then chain order).
    std::vector<void *> order()
    {
        std::vector<void *> v;
        // The callback is a lambda without captures, so it can serve as a plain function pointer;
        // the vector reaches it through the user pointer.
        zht_iter(
            &ht,
            [](void *p, uint32_t, void *userp) {
                static_cast<std::vector<void *> *>(userp)->push_back(p);
            },
            &v);
        return v;
    }
};

TEST(Zht, BucketCountForExpectedElements)
{
    // The element count is divided by the four entries of a bucket, rounding down, then raised to
    // a power of two, with a minimum of one. So 65 gives 16 and stays there, while 68 gives 17 and
    // becomes 32.
    struct Case {
        size_t n_elems;
        size_t buckets;
    } cases[] = {{0, 1}, {1, 1}, {7, 1}, {8, 2}, {16, 4}, {17, 4}, {64, 16}, {65, 16}, {68, 32},
                 {32768, 8192}};
    for (const Case &c : cases) {
        Table t(c.n_elems);
        EXPECT_EQ(t.head_buckets(), c.buckets) << c.n_elems;
    }
}

TEST(Zht, OverflowBucketsTriggerGrowthPastTheThreshold)
{
    Table t(0);
    Obj o[9];
    for (int i = 0; i < 8; i++) {
        o[i].key = i;
        ASSERT_TRUE(zht_insert(&t.ht, &o[i], 42, nullptr));
    }
    // Entries 5..8 went to one overflow bucket: count 1, threshold 1.
    EXPECT_EQ(t.head_buckets(), 1u);
    struct zht_stats s;
    zht_statistics_init(&t.ht, &s);
    ASSERT_EQ(s.chain.n, 1u);
    // Four entries in the head bucket and four in the overflow bucket make a chain of length two.
    EXPECT_EQ(s.chain.entries[0].x, 2.0);
    zht_statistics_destroy(&s);

    // The ninth entry needs a second overflow bucket, which passes the threshold and doubles the
    // heads. All nine share one hash, so growth cannot spread them; the lookups show that none was
    // lost in the move.
    o[8].key = 8;
    ASSERT_TRUE(zht_insert(&t.ht, &o[8], 42, nullptr));
    EXPECT_EQ(t.head_buckets(), 2u);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(t.lookup(i, 42), &o[i]);
    }

    // Without the growth mode the chain simply gets longer.
    Table fixed(0, 0);
    for (int i = 0; i < 9; i++) {
        ASSERT_TRUE(zht_insert(&fixed.ht, &o[i], 42, nullptr));
    }
    EXPECT_EQ(fixed.head_buckets(), 1u);
}

TEST(Zht, InsertOfAnEqualObjectIsRefused)
{
    Table t(16);
    Obj a = {7}, b = {7};
    ASSERT_TRUE(zht_insert(&t.ht, &a, 7, nullptr));
    // A refused insert reports the object already stored, here a and not b. The out pointer may be
    // null when the caller does not need it.
    void *existing = nullptr;
    EXPECT_FALSE(zht_insert(&t.ht, &b, 7, &existing));
    EXPECT_EQ(existing, &a);
    EXPECT_FALSE(zht_insert(&t.ht, &b, 7, nullptr));
    EXPECT_EQ(t.entries(), 1u);
    EXPECT_EQ(t.lookup(7, 7), &a);
    // Equal by cmp but under another hash is a different entry.
    EXPECT_TRUE(zht_insert(&t.ht, &b, 8, nullptr));
}

TEST(Zht, RemovalKeepsTheChainPacked)
{
    // Chains of 1 to 9 entries (up to three buckets), removing each position.
    for (int len = 1; len <= 9; len++) {
        for (int victim = 0; victim < len; victim++) {
            // One head bucket and no growth put every entry in a single chain, so the iteration
            // order is exactly the chain order.
            Table t(0, 0);
            std::vector<Obj> o(len);
            for (int i = 0; i < len; i++) {
                o[i].key = i;
                ASSERT_TRUE(zht_insert(&t.ht, &o[i], 1, nullptr));
            }
            ASSERT_TRUE(zht_remove(&t.ht, &o[victim], 1));
            std::vector<void *> want;
            for (int i = 0; i < len; i++) {
                want.push_back(&o[i]);
            }
            // The chain's last entry fills the hole.
            want[victim] = want[len - 1];
            want.pop_back();
            EXPECT_EQ(t.order(), want) << len << " " << victim;
            EXPECT_EQ(t.entries(), (size_t)len - 1);
            for (int i = 0; i < len; i++) {
                EXPECT_EQ(t.lookup(i, 1), i == victim ? nullptr : &o[i]);
            }
        }
    }
}

TEST(Zht, RemoveMatchesByIdentity)
{
    Table t(16);
    Obj a = {3}, twin = {3};
    ASSERT_TRUE(zht_insert(&t.ht, &a, 3, nullptr));
    // The twin has an equal key and the same hash, but removal wants the very pointer that was
    // inserted. The right pointer under the wrong hash is refused too.
    EXPECT_FALSE(zht_remove(&t.ht, &twin, 3));
    EXPECT_FALSE(zht_remove(&t.ht, &a, 4));
    EXPECT_TRUE(zht_remove(&t.ht, &a, 3));
    EXPECT_FALSE(zht_remove(&t.ht, &a, 3));
}

TEST(Zht, LookupCustomUsesTheGivenMatch)
{
    Table t(16);
    Obj a = {10}, b = {20};
    zht_insert(&t.ht, &a, 5, nullptr);
    zht_insert(&t.ht, &b, 5, nullptr);
    // These lookups bypass the wrapper, so the read lock is taken here and held to the end of the
    // scope.
    RCU_READ_LOCK_GUARD();
    auto above15 = [](const void *obj, const void *) {
        return static_cast<const Obj *>(obj)->key > 15;
    };
    EXPECT_EQ(zht_lookup_custom(&t.ht, nullptr, 5, above15), &b);
    // The hash is checked as well as the match function: b satisfies above15 but is stored under
    // 5, so asking for 6 finds nothing.
    EXPECT_EQ(zht_lookup_custom(&t.ht, nullptr, 6, above15), nullptr);
}

TEST(Zht, IterRemoveVisitsEachEntryOnce)
{
    Table t(16);
    std::vector<Obj> o(100);
    for (uint32_t i = 0; i < o.size(); i++) {
        o[i].key = i;
        // Only five hashes for 100 objects, 20 entries each, give chains of several buckets.
        ASSERT_TRUE(zht_insert(&t.ht, &o[i], i % 5, nullptr));
    }
    std::map<void *, int> seen;
    // Removing an entry pulls the chain's last one into its slot, so the iteration has to look at
    // that slot again. Stepping on would skip the moved entry, and the map would show fewer than
    // 100 objects.
    zht_iter_remove(
        &t.ht,
        [](void *p, uint32_t hash, void *userp) {
            EXPECT_EQ(static_cast<Obj *>(p)->key % 5, hash);
            (*static_cast<std::map<void *, int> *>(userp))[p]++;
            return true;
        },
        &seen);
    EXPECT_EQ(seen.size(), o.size());
    for (auto &kv : seen) {
        EXPECT_EQ(kv.second, 1);
    }
    EXPECT_EQ(t.entries(), 0u);

    // Removing only some keeps the others findable.
    for (uint32_t i = 0; i < o.size(); i++) {
        ASSERT_TRUE(zht_insert(&t.ht, &o[i], i % 5, nullptr));
    }
    zht_iter_remove(
        &t.ht, [](void *p, uint32_t, void *) { return static_cast<Obj *>(p)->key % 2 == 0; },
        nullptr);
    for (uint32_t i = 0; i < o.size(); i++) {
        EXPECT_EQ(t.lookup(i, i % 5), i % 2 ? &o[i] : nullptr);
    }
}

TEST(Zht, ResetAndResize)
{
    Table t(16);
    std::vector<Obj> o(50);
    // Multiplying by an odd number modulo 2^32 maps distinct keys to distinct hashes. Refilling is
    // valid only after the table was emptied, since the same objects are used again.
    auto fill = [&] {
        for (uint32_t i = 0; i < o.size(); i++) {
            o[i].key = i;
            zht_insert(&t.ht, &o[i], i * 2654435761u, nullptr);
        }
    };
    fill();
    size_t n = t.head_buckets();
    zht_reset(&t.ht);
    EXPECT_EQ(t.entries(), 0u);
    EXPECT_EQ(t.head_buckets(), n);

    fill();
    // Sizes are given in elements, so n * 4 asks for the n buckets already there. The result says
    // whether the size changed, not whether the reset took place: the table is emptied either way.
    EXPECT_FALSE(zht_reset_size(&t.ht, n * 4));
    EXPECT_EQ(t.entries(), 0u);
    fill();
    EXPECT_TRUE(zht_reset_size(&t.ht, n * 8));
    EXPECT_EQ(t.entries(), 0u);
    EXPECT_EQ(t.head_buckets(), n * 2);

    fill();
    // The table already has the 2n buckets this asks for, so nothing is replaced.
    EXPECT_FALSE(zht_resize(&t.ht, n * 8));
    EXPECT_TRUE(zht_resize(&t.ht, 1024));
    EXPECT_EQ(t.head_buckets(), 256u);
    // Shrinking is honoured even far below the load: all 50 entries end up in one chain, and
    // unlike a reset, a resize keeps them.
    EXPECT_TRUE(zht_resize(&t.ht, 4));
    EXPECT_EQ(t.head_buckets(), 1u);
    for (uint32_t i = 0; i < o.size(); i++) {
        EXPECT_EQ(t.lookup(i, i * 2654435761u), &o[i]);
    }
    EXPECT_EQ(t.entries(), o.size());
    // Maps replaced by a resize are freed after a grace period; this waits for those callbacks to
    // run.
    drain_call_rcu();
}

TEST(Zht, Statistics)
{
    Table t(16, 0);
    Obj o[6];
    for (int i = 0; i < 5; i++) {
        o[i].key = i;
        zht_insert(&t.ht, &o[i], 4, nullptr);  // head bucket 0 of 4
    }
    o[5].key = 5;
    zht_insert(&t.ht, &o[5], 1, nullptr);
    struct zht_stats s;
    zht_statistics_init(&t.ht, &s);
    EXPECT_EQ(s.head_buckets, 4u);
    EXPECT_EQ(s.used_head_buckets, 2u);
    EXPECT_EQ(s.entries, 6u);
    // Chains: one of two buckets, one of one.
    ASSERT_EQ(s.chain.n, 2u);
    EXPECT_EQ(s.chain.entries[0].x, 1.0);
    EXPECT_EQ(s.chain.entries[1].x, 2.0);
    // Occupancy: two unused heads at 0, 0.25 for the single entry, 0.625.
    ASSERT_EQ(s.occupancy.n, 3u);
    EXPECT_EQ(s.occupancy.entries[0].x, 0.0);
    EXPECT_EQ(s.occupancy.entries[0].count, 2u);
    EXPECT_EQ(s.occupancy.entries[1].x, 0.25);
    EXPECT_EQ(s.occupancy.entries[2].x, 0.625);
    zht_statistics_destroy(&s);

    // A zeroed table that was never initialised is accepted and reports zeros. The snapshot still
    // gets its destroy.
    struct zht never = {};
    zht_statistics_init(&never, &s);
    EXPECT_EQ(s.head_buckets, 0u);
    EXPECT_EQ(s.entries, 0u);
    zht_statistics_destroy(&s);
}

TEST(Zht, RandomOperationsAgreeWithAReferenceMap)
{
    Table t(8);
    // A fixed seed replays the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(1234);
    const uint32_t nkeys = 600;
    std::vector<Obj> objs(nkeys);
    std::map<uint32_t, Obj *> ref;
    // The 600 keys share 97 hashes, six or seven to each; 0, 97 and 194 collide, for example.
    auto hash_of = [](uint32_t key) { return key % 97; };  // plenty of collisions
    for (uint32_t i = 0; i < nkeys; i++) {
        objs[i].key = i;
    }
    for (int step = 0; step < 20000; step++) {
        uint32_t k = rng() % nkeys;
        switch (rng() % 6) {
        case 0:
        case 1: {
            bool added = zht_insert(&t.ht, &objs[k], hash_of(k), nullptr);
            EXPECT_EQ(added, ref.count(k) == 0);
            // Harmless after a refused insert, because a key has just one object and the same
            // pointer is written again.
            ref[k] = &objs[k];
            break;
        }
        case 2: {
            bool removed = zht_remove(&t.ht, &objs[k], hash_of(k));
            EXPECT_EQ(removed, ref.erase(k) == 1);
            break;
        }
        case 3:
            // About one step in 1200 resizes, some 16 times over the run, to anything from 1 to
            // 4096 elements. The contents must not change, so the reference map is left alone.
            if (rng() % 200 == 0) {
                zht_resize(&t.ht, (rng() % 4096) + 1);
            }
            break;
        default: {
            auto it = ref.find(k);
            EXPECT_EQ(t.lookup(k, hash_of(k)), it == ref.end() ? nullptr : it->second);
        }
        }
    }
    EXPECT_EQ(t.entries(), ref.size());
    drain_call_rcu();
}

// Several writers churn their own keys while readers look up keys that are
// always present and a resizer keeps replacing the map underneath them.
struct Shared {
    // The table points into these vectors, so they must reach their full size before anything is
    // inserted; growing them later would move the objects. The stop flag and the counters are
    // accessed atomically while threads run. Nothing here destroys the table, so each test does
    // that itself.
    struct zht ht = {};
    std::vector<Obj> stable;
    std::vector<std::vector<Obj>> churn;
    bool stop = false;
    int misses = 0;
    int wrong = 0;
};

// Stable keys are 0 to 1999 and writer w owns the 3000 keys from 2000 + 3000 * w, so no two
// threads ever insert equal objects.
constexpr uint32_t kStable = 2000;
constexpr uint32_t kChurnPerWriter = 3000;

uint32_t hash_key(uint32_t key)
{
    return key * 0x9e3779b1u;
}

// Counts failures instead of asserting, and keeps missing entries apart from wrong ones. Comparing
// p after the unlock is fine because the objects outlive the threads and only the address is used.
void *reader_fn(void *opaque)
{
    Shared *s = static_cast<Shared *>(opaque);
    rcu_register_thread();
    uint32_t i = 0;
    while (!zatomic_read(&s->stop)) {
        uint32_t k = i++ % kStable;
        Obj key = {k};
        rcu_read_lock();
        void *p = zht_lookup(&s->ht, &key, hash_key(k));
        rcu_read_unlock();
        if (p == nullptr) {
            zatomic_inc(&s->misses);
        } else if (p != &s->stable[k]) {
            zatomic_inc(&s->wrong);
        }
    }
    rcu_unregister_thread();
    return nullptr;
}

struct WriterArg {
    Shared *s;
    int idx;
};

// Each round inserts all of the writer's keys, removes the even positions, then finds and removes
// the odd ones. It must end with none left, or the next round's inserts would be refused. The
// checks are EXPECT because gtest's ASSERT macros need a function returning void.
void *writer_fn(void *opaque)
{
    WriterArg *a = static_cast<WriterArg *>(opaque);
    Shared *s = a->s;
    std::vector<Obj> &mine = s->churn[a->idx];
    rcu_register_thread();
    for (int round = 0; round < 4; round++) {
        for (Obj &o : mine) {
            EXPECT_TRUE(zht_insert(&s->ht, &o, hash_key(o.key), nullptr));
        }
        for (size_t j = 0; j < mine.size(); j += 2) {
            EXPECT_TRUE(zht_remove(&s->ht, &mine[j], hash_key(mine[j].key)));
        }
        for (size_t j = 1; j < mine.size(); j += 2) {
            // A separate key object makes the lookup match by key, and the result must still be
            // the writer's own object.
            Obj key = {mine[j].key};
            rcu_read_lock();
            EXPECT_EQ(zht_lookup(&s->ht, &key, hash_key(key.key)), &mine[j]);
            rcu_read_unlock();
            EXPECT_TRUE(zht_remove(&s->ht, &mine[j], hash_key(mine[j].key)));
        }
    }
    rcu_unregister_thread();
    return nullptr;
}

void *resizer_fn(void *opaque)
{
    Shared *s = static_cast<Shared *>(opaque);
    rcu_register_thread();
    // Neighbouring sizes ask for different bucket counts (16, 1024, 4, 256, 64), so the map keeps
    // being replaced in both directions.
    size_t sizes[] = {64, 4096, 16, 1024, 256};
    for (int i = 0; !zatomic_read(&s->stop); i++) {
        zht_resize(&s->ht, sizes[i % 5]);
        g_usleep(100);
    }
    rcu_unregister_thread();
    return nullptr;
}

TEST(ZhtConcurrent, ReadersWritersAndResizes)
{
    Shared s;
    zht_init(&s.ht, obj_cmp, 64, ZHT_MODE_AUTO_GROW);
    s.stable.resize(kStable);
    // The stable entries go in before any thread starts; a reader running earlier would count
    // misses that are no fault of the table.
    for (uint32_t i = 0; i < kStable; i++) {
        s.stable[i].key = i;
        ASSERT_TRUE(zht_insert(&s.ht, &s.stable[i], hash_key(i), nullptr));
    }
    const int nwriters = 3;
    s.churn.resize(nwriters);
    for (int w = 0; w < nwriters; w++) {
        s.churn[w].resize(kChurnPerWriter);
        for (uint32_t j = 0; j < kChurnPerWriter; j++) {
            s.churn[w][j].key = kStable + w * kChurnPerWriter + j;
        }
    }

    ZuvoThread readers[3], writers[nwriters], resizer;
    // Each writer keeps a pointer to its element, so the array has to live until the joins.
    WriterArg args[nwriters];
    for (ZuvoThread &r : readers) {
        zuvo_thread_create(&r, "zht-reader", reader_fn, &s, ZUVO_THREAD_JOINABLE);
    }
    zuvo_thread_create(&resizer, "zht-resizer", resizer_fn, &s, ZUVO_THREAD_JOINABLE);
    for (int w = 0; w < nwriters; w++) {
        args[w] = {&s, w};
        zuvo_thread_create(&writers[w], "zht-writer", writer_fn, &args[w], ZUVO_THREAD_JOINABLE);
    }
    // Only the writers finish by themselves. Stopping the others after this join keeps lookups and
    // resizes going for the whole churn.
    for (ZuvoThread &w : writers) {
        zuvo_thread_join(&w);
    }
    zatomic_set(&s.stop, true);
    for (ZuvoThread &r : readers) {
        zuvo_thread_join(&r);
    }
    zuvo_thread_join(&resizer);

    EXPECT_EQ(s.misses, 0);
    EXPECT_EQ(s.wrong, 0);
    struct zht_stats st;
    zht_statistics_init(&s.ht, &st);
    // The writers have removed all their keys, so exactly the 2000 stable entries remain.
    EXPECT_EQ(st.entries, kStable);
    zht_statistics_destroy(&st);
    drain_call_rcu();
    zht_destroy(&s.ht);
}

// A removing iteration racing with resizes removes from the live map.
TEST(ZhtConcurrent, IterRemoveDuringResizes)
{
    Shared s;
    zht_init(&s.ht, obj_cmp, 64, ZHT_MODE_AUTO_GROW);
    s.stable.resize(kStable);
    ZuvoThread resizer;
    zuvo_thread_create(&resizer, "zht-resizer", resizer_fn, &s, ZUVO_THREAD_JOINABLE);
    for (int round = 0; round < 10; round++) {
        for (uint32_t i = 0; i < kStable; i++) {
            s.stable[i].key = i;
            ASSERT_TRUE(zht_insert(&s.ht, &s.stable[i], hash_key(i), nullptr));
        }
        // This thread alone inserts and removes, so the table must be empty afterwards, however
        // often it was resized. Entries removed from a map that had already been replaced would
        // survive in the new one and show up in the count below.
        zht_iter_remove(&s.ht, [](void *, uint32_t, void *) { return true; }, nullptr);
        struct zht_stats st;
        // The resizer frees replaced maps after a grace period: read inside one.
        WITH_RCU_READ_LOCK_GUARD() {
            zht_statistics_init(&s.ht, &st);
        }
        ASSERT_EQ(st.entries, 0u) << "round " << round;
        zht_statistics_destroy(&st);
    }
    zatomic_set(&s.stop, true);
    zuvo_thread_join(&resizer);
    drain_call_rcu();
    zht_destroy(&s.ht);
}

TEST(ZhtDeathTest, NullCompareFunctionIsRefused)
{
    // The statement runs in a child process that has to die with "cmp" in its error output, so
    // this process carries on unharmed.
    EXPECT_DEATH(
        {
            struct zht ht;
            zht_init(&ht, nullptr, 16, 0);
        },
        "cmp");
}

} // namespace
