// Flat views: rendering of holes and overlaps, shared views for full-size
// wrappers, simplification, and the sorting builder against the reference
// renderer over many generated region trees.
#include "memory-fixture.h"
#include "fresh-process.h"
#include "util/perf-stat.h"
#include "util/rcu.h"

#include <future>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

static std::vector<FlatRange> ranges_of(FlatView *view)
{
    return std::vector<FlatRange>(view->ranges, view->ranges + view->nr);
}

// Blocks of the given sizes, held while alive: storage a released view gave
// back to the allocator comes back in these rather than to the next build,
// which then gets the released view's own storage only from the view store.
class OccupiedBlocks
{
  public:
    explicit OccupiedBlocks(std::initializer_list<size_t> sizes)
    {
        for (size_t size : sizes) {
            blocks_.push_back(g_malloc(size));
        }
    }
    ~OccupiedBlocks()
    {
        for (void *block : blocks_) {
            g_free(block);
        }
    }
    OccupiedBlocks(const OccupiedBlocks &) = delete;
    OccupiedBlocks &operator=(const OccupiedBlocks &) = delete;

  private:
    std::vector<void *> blocks_;
};

TEST_F(MemoryTest, RamWithAnIoHoleFlattensIntoThreeRanges)
{
    MemoryRegion *root = container("sysmem", UINT64_MAX);
    MemoryRegion *lowram = ram("ram", 0x100000);
    MemoryRegion *vga = io(nullptr, nullptr, "vga", 0x20000);
    memory_region_add_subregion(root, 0, lowram);
    memory_region_add_subregion_overlap(root, 0xa0000, vga, 1);

    FlatView *view = generate_memory_topology(root);
    auto r = ranges_of(view);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(memory_region_is_ram(lowram));
    EXPECT_EQ(r[0].mr, lowram);
    EXPECT_TRUE(r[0].addr.start == 0 && r[0].addr.size == 0xa0000);
    EXPECT_EQ(r[1].mr, vga);
    EXPECT_TRUE(r[1].addr.start == 0xa0000 && r[1].addr.size == 0x20000);
    EXPECT_EQ(r[2].mr, lowram);
    EXPECT_TRUE(r[2].addr.start == 0xc0000 && r[2].addr.size == 0x40000);
    EXPECT_EQ(r[2].offset_in_region, 0xc0000u);
}

// A view is built on the structure, range array and dispatch map that the
// view released before it left behind, and keeps what it finds there when it
// is what it would write.  Whatever that view held, the new one has exactly
// its own ranges, at the capacity its leaf count gives, and a dispatch map
// that resolves them alone.
TEST_F(MemoryTest, ViewsBuiltOnReleasedStorageHoldOnlyTheirOwnRanges)
{
    in_a_fresh_process([] {
        // N one-page regions, one every 0x10000 bytes from 0x100000 on.
        auto pages = [](int n) {
            MemoryRegion *root = container(nullptr, 1ull << 32);
            for (int i = 0; i < n; i++) {
                memory_region_add_subregion(root, 0x100000 + hwaddr(i) * 0x10000,
                                            io(nullptr, nullptr, nullptr, 0x1000));
            }
            return root;
        };
        auto none = [](MemoryRegion *) {};
        const struct {
            const char *what;
            int first, second; // region counts; -1: the first root again
            void (*change)(MemoryRegion *root);
        } cases[] = {
            {"fewer ranges than the view before", 40, 3, none},
            {"no ranges at all", 5, 0, none},
            {"more ranges than the array held", 3, 300, none},
            {"the same map again", 40, -1, none},
            {"the same map with one region moved", 40, -1,
             [](MemoryRegion *root) {
                 MemoryRegion *mr = ZTAILQ_FIRST(&root->subregions);
                 memory_region_set_address(mr, mr->addr + 0x2000);
             }},
            {"the same map with one region disabled", 40, -1,
             [](MemoryRegion *root) {
                 memory_region_set_enabled(
                     ZTAILQ_NEXT(ZTAILQ_FIRST(&root->subregions), subregions_link), false);
             }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            MemoryRegion *first = pages(c.first);
            FlatView *released = generate_memory_topology(first);
            size_t released_ranges_size = released->nr_allocated * sizeof(FlatRange);
            flatviews_reset();
            drain_call_rcu();

            MemoryRegion *root = c.second < 0 ? first : pages(c.second);
            c.change(root);
            std::vector<FlatRange> want;
            MemoryRegion *mr;
            ZTAILQ_FOREACH(mr, &root->subregions, subregions_link)
            {
                if (mr->enabled) {
                    want.push_back(
                        {.mr = mr, .addr = addrrange_make(int128_make64(mr->addr), mr->size)});
                }
            }
            std::sort(want.begin(), want.end(), [](const FlatRange &a, const FlatRange &b) {
                return a.addr.start < b.addr.start;
            });
            OccupiedBlocks occupied({sizeof(FlatView), released_ranges_size});
            FlatView *view = generate_memory_topology(root);
            EXPECT_EQ(view, released) << "the view was not built on the released one";
            unsigned n = unsigned(want.size());
            ASSERT_EQ(view->nr, n);
            EXPECT_EQ(view->nr_allocated, n ? MAX(32u, n + n / 8 + 16) : 0u);
            EXPECT_EQ(view->ranges == nullptr, n == 0);
            for (unsigned i = 0; i < n; i++) {
                const FlatRange &fr = view->ranges[i];
                EXPECT_EQ(fr.mr, want[i].mr) << i;
                EXPECT_EQ(fr.offset_in_region, 0u) << i;
                EXPECT_TRUE(fr.addr == want[i].addr) << i;
            }
            // Each range resolves to its region, the page after it to nothing.
            for (unsigned i = 0; i < MAX(n, 40u); i++) {
                hwaddr addr = 0x100000 + hwaddr(i) * 0x10000;
                hwaddr xlat, plen = 1;
                for (hwaddr probe : {addr, addr + 0x2000, addr + 0x3000}) {
                    MemoryRegion *expect = &io_mem_unassigned;
                    for (const FlatRange &fr : want) {
                        if (addrrange_contains(fr.addr, int128_make64(probe))) {
                            expect = fr.mr;
                        }
                    }
                    EXPECT_EQ(
                        address_space_translate_internal(view->dispatch, probe, &xlat, &plen, true)
                            ->mr,
                        expect)
                        << std::hex << probe;
                }
            }
            flatviews_reset();
            drain_call_rcu();
        }
    });
}

// A range or section that differs from what the released view had there
// only in its offset or one flag is written again: a moved alias window
// translates to its new offset, a region made read-only is read-only, a
// region that starts logging carries the new mask.  Each change is on a
// range of its own, so that no other difference forces the rewrite.
TEST_F(MemoryTest, RebuiltRangesTakeChangedOffsetsAndFlags)
{
    in_a_fresh_process([] {
        MemoryRegion *root = container(nullptr, 1ull << 32);
        MemoryRegion *window = alias(nullptr, ram(nullptr, 0x10000), 0x1000, 0x1000);
        MemoryRegion *rom = ram(nullptr, 0x1000);
        MemoryRegion *vram = ram(nullptr, 0x1000);
        memory_region_add_subregion(root, 0x100000, window);
        memory_region_add_subregion(root, 0x200000, rom);
        memory_region_add_subregion(root, 0x300000, vram);

        FlatView *released = generate_memory_topology(root);
        ASSERT_EQ(released->nr, 3u);
        FlatRange *released_ranges = released->ranges;
        AddressSpaceDispatch *released_dispatch = released->dispatch;
        unsigned released_nr_allocated = released->nr_allocated;
        uint8_t vram_mask = released->ranges[2].dirty_log_mask;
        flatview_ref(released);
        flatviews_reset();
        memory_region_set_alias_offset(window, 0x3000);
        memory_region_set_readonly(rom, true);
        memory_region_set_log(vram, true, DIRTY_MEMORY_VGA);
        flatview_unref(released);
        drain_call_rcu();

        OccupiedBlocks occupied({sizeof(FlatView), released_nr_allocated * sizeof(FlatRange)});
        FlatView *view = generate_memory_topology(root);
        // The build ran on the released storage, not on fresh memory.
        EXPECT_EQ(view, released);
        EXPECT_EQ(view->ranges, released_ranges);
        EXPECT_EQ(view->dispatch, released_dispatch);
        ASSERT_EQ(view->nr, 3u);
        EXPECT_EQ(view->ranges[0].offset_in_region, 0x3000u);
        EXPECT_TRUE(view->ranges[1].readonly);
        EXPECT_EQ(view->ranges[2].dirty_log_mask, vram_mask | (1 << DIRTY_MEMORY_VGA));

        hwaddr xlat, plen = 1;
        MemoryRegionSection *s =
            address_space_translate_internal(view->dispatch, 0x100010, &xlat, &plen, true);
        EXPECT_EQ(s->mr, window->alias);
        EXPECT_EQ(s->offset_within_region, 0x3000u);
        EXPECT_EQ(xlat, 0x3010u);
        plen = 1;
        s = address_space_translate_internal(view->dispatch, 0x200010, &xlat, &plen, true);
        EXPECT_EQ(s->mr, rom);
        EXPECT_TRUE(s->readonly);
        flatviews_reset();
        drain_call_rcu();
    });
}

// A released view waits in the store for the next build; under
// AddressSanitizer a reader that kept it past its grace period is reported,
// as it would be had the view been freed.
TEST_F(MemoryTest, AReaderOfAKeptViewIsReportedUnderAddressSanitizer)
{
#if defined(__SANITIZE_ADDRESS__)
    MemoryRegion *root = container(nullptr, 1ull << 32);
    memory_region_add_subregion(root, 0x100000, ram(nullptr, 0x1000));
    FlatView *view = generate_memory_topology(root);
    FlatRange *ranges = view->ranges;
    AddressSpaceDispatch *dispatch = view->dispatch;
    flatviews_reset();
    drain_call_rcu();
    EXPECT_DEATH((void)*(volatile unsigned *)&view->nr, "use-after-poison");
    EXPECT_DEATH((void)*(MemoryRegion *volatile *)&ranges[0].mr, "use-after-poison");
    hwaddr xlat, plen = 1;
    EXPECT_DEATH(address_space_translate_internal(dispatch, 0x100000, &xlat, &plen, true),
                 "use-after-poison");
#else
    GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

// Rebuilds in a row with the BZL held all along, so that no "call_rcu"
// callback can free a replaced view: while no reader is inside a read
// section, each build frees the views retired before it and runs on their
// storage, as after a pause.  A reader inside a section keeps every view
// retired meanwhile from being reused until it leaves.
TEST_F(MemoryTest, RebuildsInARowReuseRetiredViewsOnlyOnceReadersLeft)
{
    MemoryRegion *root = container(nullptr, 1ull << 32);
    memory_region_add_subregion(root, 0x100000, ram(nullptr, 0x1000));
    memory_region_add_subregion(root, 0x200000, io(nullptr, nullptr, nullptr, 0x100));

    std::set<FlatView *> quiet;
    for (int i = 0; i < 50; i++) {
        quiet.insert(generate_memory_topology(root));
    }
    // The store's views and the one or two still retired; fresh views else.
    EXPECT_LE(quiet.size(), 10u);

    std::promise<void> entered, leave;
    std::thread reader([&entered, done = leave.get_future()] {
        rcu_register_thread();
        {
            RCU_READ_LOCK_GUARD();
            entered.set_value();
            done.wait();
        }
        rcu_unregister_thread();
    });
    entered.get_future().wait();
    // The view current when the reader entered, and each built after, may
    // be what the reader sees: none of them may come back.
    std::set<FlatView *> held = {flatviews_lookup(root)};
    for (int i = 0; i < 20; i++) {
        FlatView *view = generate_memory_topology(root);
        EXPECT_EQ(held.count(view), 0u) << "a view reused while a reader may see it, build " << i;
        held.insert(view);
    }
    leave.set_value();
    reader.join();
    // Until the grace period that "call_rcu" waited in meanwhile is over.
    synchronize_rcu();
    // Then builds run on the views retired before, none on fresh memory
    // (with the BZL held nothing has been given back to the allocator).
    for (int i = 0; i < 30; i++) {
        FlatView *view = generate_memory_topology(root);
        EXPECT_TRUE(held.count(view) || quiet.count(view)) << "a fresh view, build " << i;
    }
    flatviews_reset();
    drain_call_rcu();
}

// A retired view that holds the last reference of a region's owner does not
// finalise the owner inside the build that frees the view (in the middle of
// a commit): that waits until the BZL is next released.
TEST_F(MemoryTest, AnOwnerAReusedViewKeptAliveIsFinalisedOutsideTheBuild)
{
    static bool finalised;
    finalised = false;
    Object *owner = object_new(TYPE_CONTAINER);
    owner->free = [](void *obj) {
        finalised = true;
        g_free(obj);
    };
    MemoryRegion *root = container(nullptr, 1ull << 32);
    MemoryRegion *dev = io(nullptr, nullptr, nullptr, 0x100, owner);
    memory_region_add_subregion(root, 0x200000, dev);
    generate_memory_topology(root);
    memory_region_del_subregion(root, dev);
    object_unref(owner);            // the view's references are the last ones
    generate_memory_topology(root); // retires the view that maps dev
    for (int i = 0; i < 20; i++) {
        generate_memory_topology(root); // frees it and reuses its storage
    }
    EXPECT_FALSE(finalised) << "finalised inside a build";
    flatviews_reset();
    drain_call_rcu();
    EXPECT_TRUE(finalised) << "the owner's last reference was never dropped";
}

TEST_F(MemoryTest, EqualPriorityOverlapShowsTheLastMapped)
{
    MemoryRegion *root = container("root", 0x10000);
    MemoryRegion *first = io(nullptr, nullptr, "first", 0x1000);
    MemoryRegion *second = io(nullptr, nullptr, "second", 0x1000);
    memory_region_add_subregion(root, 0x1000, first);
    memory_region_add_subregion(root, 0x1000, second);
    EXPECT_EQ(generate_memory_topology(root)->ranges[0].mr, second);

    // Moving the first away and back makes it the most recent.
    memory_region_set_address(first, 0x3000);
    memory_region_set_address(first, 0x1000);
    FlatView *view = generate_memory_topology(root);
    ASSERT_EQ(view->nr, 1u);
    EXPECT_EQ(view->ranges[0].mr, first);
}

TEST_F(MemoryTest, FullSizeAliasRootSharesOneView)
{
    MemoryRegion *root = container("shared-root", 0x100000);
    memory_region_add_subregion(root, 0, io(nullptr, nullptr, "a", 0x1000));
    memory_region_add_subregion(root, 0x2000, io(nullptr, nullptr, "b", 0x1000));
    MemoryRegion *wrapper = alias("wrapper", root, 0, 0x100000);
    EXPECT_EQ(memory_region_get_flatview_root(wrapper), root);

    AddressSpace *as1 = space(root, "plain");
    AddressSpace *as2 = space(wrapper, "wrapped");
    EXPECT_EQ(address_space_to_flatview(as1), address_space_to_flatview(as2));

    // A container with no enabled child renders the empty view.
    MemoryRegion *empty = container("empty", 0x1000);
    MemoryRegion *off = io(nullptr, nullptr, "off", 0x10);
    memory_region_add_subregion(empty, 0, off);
    memory_region_set_enabled(off, false);
    EXPECT_EQ(memory_region_get_flatview_root(empty), nullptr);
    AddressSpace *as3 = space(empty, "empty");
    EXPECT_EQ(address_space_to_flatview(as3)->nr, 0u);
}

TEST_F(MemoryTest, ReadOnlyContainersAndMergeRules)
{
    MemoryRegion *root = container("root", 0x10000);
    MemoryRegion *rom = container("romarea", 0x4000);
    MemoryRegion *leaf = io(nullptr, nullptr, "leaf", 0x4000);
    memory_region_add_subregion(rom, 0, leaf);
    memory_region_set_readonly(rom, true);
    // Two aliases of one leaf with consecutive offsets merge into one range...
    MemoryRegion *target = io(nullptr, nullptr, "target", 0x4000);
    memory_region_add_subregion(root, 0x4000, alias("lo", target, 0, 0x2000));
    MemoryRegion *hi = alias("hi", target, 0x2000, 0x2000);
    memory_region_add_subregion(root, 0x6000, hi);
    // ...reached through an alias, the read-only flag still applies.
    memory_region_add_subregion(root, 0, alias("romalias", rom, 0, 0x4000));
    FlatView *view = generate_memory_topology(root);
    ASSERT_EQ(view->nr, 2u);
    EXPECT_TRUE(view->ranges[0].readonly);
    EXPECT_EQ(view->ranges[1].mr, target);
    EXPECT_TRUE(view->ranges[1].addr.size == 0x4000);

    // ...unless either side is unmergeable.
    memory_region_set_unmergeable(hi, true);
    view = generate_memory_topology(root);
    EXPECT_EQ(view->nr, 3u);
}

// Random trees of containers, I/O leaves and aliases; every build runs the
// reference renderer too and aborts on any difference.
class BuilderDifferentialTest : public MemoryTest {
protected:
    void SetUp() override
    {
        g_setenv("OMBRIX_FLATVIEW_VERIFY", "1", true);
        MemoryTest::SetUp();
    }
    MemoryRegion *random_tree(std::mt19937_64 &rng, int depth, uint64_t size,
                              std::vector<MemoryRegion *> &leaves)
    {
        std::uniform_int_distribution<int> kind(0, 9);
        int k = depth == 0 ? 0 : kind(rng);
        if (k >= 7 || depth > 3) {
            MemoryRegion *leaf = io(nullptr, nullptr, nullptr, size);
            leaves.push_back(leaf);
            return leaf;
        }
        if (k == 6 && !leaves.empty()) {
            MemoryRegion *target = leaves[rng() % leaves.size()];
            uint64_t tsize = memory_region_size(target);
            return alias(nullptr, target, rng() % tsize, size);
        }
        MemoryRegion *c = container(nullptr, size);
        int children = rng() % 6;
        for (int i = 0; i < children; i++) {
            uint64_t csize = 1 + rng() % (size / 2 + 1);
            uint64_t off = rng() % size;
            MemoryRegion *child = random_tree(rng, depth + 1, csize, leaves);
            memory_region_add_subregion_overlap(c, off, child, (int)(rng() % 3) - 1);
            if (rng() % 8 == 0) {
                memory_region_set_enabled(child, false);
            }
            if (rng() % 10 == 0) {
                memory_region_set_readonly(child, true);
            }
        }
        if (rng() % 4 == 0) {
            // Containers may have contents of their own below their children.
            c->terminates = true;
        }
        return c;
    }
};

TEST_F(BuilderDifferentialTest, SortingBuilderMatchesReferenceRenderer)
{
    in_a_fresh_process([this] {
        zuvo_perf_stats_start();
        std::mt19937_64 rng(20240611);
        uint64_t total_ranges = 0;
        memory_region_transaction_begin();
        for (int tree = 0; tree < 3000; tree++) {
            std::vector<MemoryRegion *> leaves;
            uint64_t size = tree % 2 ? 0x10000 : 0x100000000ull << (tree % 5);
            MemoryRegion *root = random_tree(rng, 0, size, leaves);
            total_ranges += generate_memory_topology(root)->nr;
            flatviews_reset();
        }
        memory_region_transaction_commit();
        EXPECT_GT(total_ranges, 10000u) << "the trees are too simple to tell anything";
        EXPECT_GT(zuvo_perf_stats_get_work_units(ZUVO_PERF_FLATVIEW_INSERT), 0u)
            << "the reference renderer did not run";
        zuvo_perf_stats_stop();
    });
}

// Wide maps, of more leaves than the comparison sort takes, go through the
// radix passes: starts that differ in every byte, many equal starts (whose
// order is their precedence) and overlaps of every priority.
TEST_F(BuilderDifferentialTest, WideMapsSortedByRadixPassesMatchTheReference)
{
    in_a_fresh_process([] {
        std::mt19937_64 rng(20261219);
        memory_region_transaction_begin();
        for (int map = 0; map < 40; map++) {
            MemoryRegion *root = container(nullptr, UINT64_MAX);
            int leaves = 129 + int(rng() % 600);
            for (int i = 0; i < leaves; i++) {
                uint64_t size = 1 + rng() % (map % 2 ? 0x10000 : 0x100000000ull);
                // A few starts shared by many leaves, or anywhere below 2^63.
                uint64_t addr = rng() % 4 ? rng() >> 1 : (rng() % 8) << (8 * (rng() % 8));
                memory_region_add_subregion_overlap(root, addr, io(nullptr, nullptr, nullptr, size),
                                                    int(rng() % 5) - 2);
            }
            EXPECT_GT(generate_memory_topology(root)->nr, 128u);
            flatviews_reset();
        }
        memory_region_transaction_commit();
    });
}

// Four adjacent I/O regions at 0x1000..0x5000 of a 64 KiB root, the root
// of an address space.
struct FourRegions {
    MemoryRegion *root;
    MemoryRegion *leaf[4];
};

class FourRegionTest : public MemoryTest {
protected:
    static FourRegions four_regions(const char *name)
    {
        FourRegions f;
        f.root = container(name, 0x10000);
        for (int i = 0; i < 4; i++) {
            f.leaf[i] = io(nullptr, nullptr, nullptr, 0x1000);
            memory_region_add_subregion(f.root, 0x1000 * (i + 1), f.leaf[i]);
        }
        // Lookups go through the view of an address space on the root.
        space(f.root, name);
        return f;
    }
    // Verification is on for exactly "1"; the setting is read once per
    // process, so each value is tried in a child of its own.
    static void exit_with_verification(const char *value)
    {
        if (value) {
            g_setenv("OMBRIX_FLATVIEW_VERIFY", value, true);
        } else {
            g_unsetenv("OMBRIX_FLATVIEW_VERIFY");
        }
        zuvo_perf_stats_start();
        generate_memory_topology(four_regions("verify-root").root);
        // The reference renderer is the only one that inserts ranges.
        _exit(zuvo_perf_stats_get_work_units(ZUVO_PERF_FLATVIEW_INSERT) > 0 ? 1 : 0);
    }
};

// A range over several flat ranges finds the lowest of them, clipped to
// the request (the binary search alone may land on any of them).
TEST_F(FourRegionTest, FindReturnsTheLowestRangeClippedToTheRequest)
{
    FourRegions f = four_regions("find-root");
    const struct {
        hwaddr addr;
        uint64_t size;
        int leaf; // -1: nothing mapped
        hwaddr start, offset;
        uint64_t len;
    } cases[] = {
        {0x1800, 0x1000, 0, 0x1800, 0x800, 0x800},
        {0x2800, 0x2000, 1, 0x2800, 0x800, 0x800},
        {0x0, 0x5000, 0, 0x1000, 0x0, 0x1000},
        {0x1000, 0x4000, 0, 0x1000, 0x0, 0x1000},
        {0x3fff, 2, 2, 0x3fff, 0xfff, 1},
        {0x4800, 0x10, 3, 0x4800, 0x800, 0x10},
        {0x5000, 0x100, -1, 0, 0, 0},
        {0x0, 0x1000, -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        MemoryRegionSection s = memory_region_find(f.root, c.addr, c.size);
        SCOPED_TRACE(c.addr);
        if (c.leaf < 0) {
            EXPECT_EQ(s.mr, nullptr);
            continue;
        }
        EXPECT_EQ(s.mr, f.leaf[c.leaf]);
        EXPECT_EQ(s.offset_within_address_space, c.start);
        EXPECT_EQ(s.offset_within_region, c.offset);
        EXPECT_TRUE(s.size == int128_make64(c.len));
        memory_region_unref(s.mr);
    }
}

TEST_F(FourRegionTest, PresentMeansAnotherRegionCoversTheAddress)
{
    FourRegions f = four_regions("present-root");
    EXPECT_TRUE(memory_region_present(f.root, 0x1000));
    EXPECT_TRUE(memory_region_present(f.root, 0x4fff));
    EXPECT_FALSE(memory_region_present(f.root, 0x0fff));
    EXPECT_FALSE(memory_region_present(f.root, 0x5000));
    // Asked of the region itself, what covers the address is that region.
    EXPECT_FALSE(memory_region_present(f.leaf[1], 0x10));
}

TEST_F(FourRegionTest, ForEachRangeStopsWhenTheCallbackSaysSo)
{
    FourRegions f = four_regions("each-root");
    FlatView *view = generate_memory_topology(f.root);
    ASSERT_EQ(view->nr, 4u);
    struct Seen {
        std::vector<uint64_t> starts;
        size_t stop_after;
    };
    auto cb = [](Int128 start, Int128, const MemoryRegion *, hwaddr, void *opaque) -> bool {
        Seen *seen = static_cast<Seen *>(opaque);
        seen->starts.push_back(int128_get64(start));
        return seen->starts.size() == seen->stop_after;
    };
    for (size_t stop_after : {size_t(1), size_t(2), size_t(5)}) {
        Seen seen{{}, stop_after};
        flatview_for_each_range(view, cb, &seen);
        std::vector<uint64_t> all = {0x1000, 0x2000, 0x3000, 0x4000};
        all.resize(std::min(stop_after, all.size()));
        EXPECT_EQ(seen.starts, all) << "stop after " << stop_after;
    }
}

TEST_F(FourRegionTest, VerificationIsOnOnlyForExactlyOne)
{
    const struct {
        const char *value;
        int verified;
    } cases[] = {{"1", 1}, {"true", 0}, {"11", 0}, {"0", 0}, {"", 0}, {nullptr, 0}};
    for (const auto &c : cases) {
        EXPECT_EXIT(exit_with_verification(c.value), testing::ExitedWithCode(c.verified), "")
            << (c.value ? c.value : "(unset)");
    }
}

} // namespace
