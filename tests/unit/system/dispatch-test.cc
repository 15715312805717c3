// The dispatch map: whole pages, subpage containers, compaction and the
// limit of the 16-bit section index.
#include "memory-fixture.h"
#include "util/rcu.h"

#include <random>
#include <vector>

namespace {

TEST_F(MemoryTest, UnalignedRegionGetsHeadAndTailSubpages)
{
    MemoryRegion *root = container("root", 0x10000);
    MemoryRegion *dev = io(nullptr, nullptr, "dev", 0x1000);
    memory_region_add_subregion(root, 0x2800, dev);
    FlatView *view = generate_memory_topology(root);
    AddressSpaceDispatch *d = view->dispatch;

    // Both touched pages are containers; the bytes outside dev are unassigned.
    for (hwaddr page : { 0x2000, 0x3000 }) {
        EXPECT_TRUE(phys_page_find(d, page)->mr->subpage) << page;
    }
    struct {
        hwaddr addr;
        MemoryRegion *mr;
        hwaddr xlat;
    } cases[] = {
        { 0x27ff, &io_mem_unassigned, 0x27ff }, { 0x2800, dev, 0 },
        { 0x2fff, dev, 0x7ff },  { 0x3000, dev, 0x800 },
        { 0x37ff, dev, 0xfff },  { 0x3800, &io_mem_unassigned, 0x3800 },
        { 0x9000, &io_mem_unassigned, 0x9000 },
    };
    for (const auto &c : cases) {
        hwaddr xlat, plen = 1;
        MemoryRegionSection *s = address_space_translate_internal(d, c.addr, &xlat, &plen, true);
        EXPECT_EQ(s->mr, c.mr) << std::hex << c.addr;
        EXPECT_EQ(xlat, c.xlat) << std::hex << c.addr;
    }
}

TEST_F(MemoryTest, TwoSectionsShareOnePageContainer)
{
    MemoryRegion *root = container("root", 0x10000);
    MemoryRegion *a = io(nullptr, nullptr, "a", 0x100);
    MemoryRegion *b = io(nullptr, nullptr, "b", 0x100);
    memory_region_add_subregion(root, 0x1000, a);
    memory_region_add_subregion(root, 0x1800, b);
    AddressSpaceDispatch *d = generate_memory_topology(root)->dispatch;
    MemoryRegion *container_mr = phys_page_find(d, 0x1000)->mr;
    EXPECT_TRUE(container_mr->subpage);
    EXPECT_EQ(phys_page_find(d, 0x1800)->mr, container_mr);
    hwaddr xlat, plen = 1;
    EXPECT_EQ(address_space_translate_internal(d, 0x10ff, &xlat, &plen, true)->mr, a);
    EXPECT_EQ(address_space_translate_internal(d, 0x1850, &xlat, &plen, true)->mr, b);
    EXPECT_EQ(xlat, 0x50u);
    EXPECT_EQ(address_space_translate_internal(d, 0x1200, &xlat, &plen, true)->mr,
              &io_mem_unassigned);
}

TEST_F(MemoryTest, AlignedTwoMegabyteRangeCompactsIntoTheRoot)
{
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *big = io(nullptr, nullptr, "big", 0x200000);
    memory_region_add_subregion(root, 0x40000000, big);
    AddressSpaceDispatch *d = generate_memory_topology(root)->dispatch;

    testing::internal::CaptureStdout();
    mtree_print_dispatch(d, root);
    std::string out = testing::internal::GetCapturedStdout();
    // The root entry itself became the leaf naming section 1.
    EXPECT_NE(out.find("    Nodes (9 bits per level, 6 levels) ptr=[1] skip=0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("      #0 @0000000000000000..ffffffffffffffff (noname) [unassigned]"),
              std::string::npos)
        << out;
    EXPECT_EQ(phys_page_find(d, 0x40000000)->mr, big);
    EXPECT_EQ(phys_page_find(d, 0x401fffff)->mr, big);
    // Coverage is still checked outside the range.
    EXPECT_EQ(phys_page_find(d, 0x40200000)->mr, &io_mem_unassigned);
    EXPECT_EQ(phys_page_find(d, 0)->mr, &io_mem_unassigned);
}

TEST_F(MemoryTest, EmptyViewResolvesEverythingToUnassigned)
{
    FlatView *view = generate_memory_topology(nullptr);
    // The view takes the table's slot of the empty view, and a view with
    // no root is never retired: the next commit's reset of the table must
    // not drop its last reference, so it is kept for good as the table's
    // own empty view is.
    flatview_ref(view);
    EXPECT_EQ(phys_page_find(view->dispatch, 0x1234)->mr, &io_mem_unassigned);
    EXPECT_EQ(phys_page_find(view->dispatch, ~0ull)->mr, &io_mem_unassigned);
}

TEST_F(MemoryTest, MoreSectionsThanTheIndexHoldsFailLoudly)
{
    // Each one-byte region at its own page costs a container and a piece.
    MemoryRegion *root = container("root", UINT64_MAX);
    memory_region_transaction_begin();
    for (hwaddr i = 0; i < 33000; i++) {
        memory_region_add_subregion(root, i * 0x1000, io(nullptr, nullptr, nullptr, 1));
    }
    memory_region_transaction_commit();
    EXPECT_DEATH(generate_memory_topology(root),
                 "Physical dispatch map needs more than 65536 sections");
}

// A node holding one whole entry beside an entry that leads further down
// must not collapse into that one entry.
TEST_F(MemoryTest, WholeEntryBesideASmallerPieceKeepsItsNode)
{
    MemoryRegion *root = container("root", 4ull << 30);
    MemoryRegion *block = io(nullptr, nullptr, "block", 0x200000);
    MemoryRegion *page = io(nullptr, nullptr, "page", 0x1000);
    memory_region_add_subregion(root, 0x40000000, block);
    memory_region_add_subregion(root, 0x40400000, page);
    FlatView *view = generate_memory_topology(root);
    const struct {
        hwaddr addr;
        MemoryRegion *mr;
    } cases[] = {
        {0x40000000, block}, {0x401fffff, block}, {0x40200000, &io_mem_unassigned},
        {0x40400000, page},  {0x40400fff, page},  {0x40401000, &io_mem_unassigned},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(phys_page_find(view->dispatch, c.addr)->mr, c.mr) << std::hex << c.addr;
    }
}

// The tree starts at the lowest level whose node spans the whole view: with
// the highest page on either side of each level's span, and a low page
// beside it, every page resolves as the view says.
TEST_F(MemoryTest, HighestPageDecidesWhereTheTreeStarts)
{
    const hwaddr tops[] = {
        0x3000,
        0x1ff000,
        0x200000,
        0x3ffff000,
        0x40000000,
        (1ull << 39) - 0x1000,
        1ull << 39,
        (1ull << 48) - 0x1000,
        1ull << 48,
        1ull << 57,
        UINT64_MAX - 0xfff,
    };
    for (hwaddr top : tops) {
        MemoryRegion *root = container("root", UINT64_MAX);
        MemoryRegion *low = io(nullptr, nullptr, "low", 0x1000);
        MemoryRegion *high = io(nullptr, nullptr, "high", 0x1000);
        memory_region_add_subregion(root, 0x1000, low);
        memory_region_add_subregion(root, top, high);
        AddressSpaceDispatch *d = generate_memory_topology(root)->dispatch;
        const struct {
            hwaddr addr;
            MemoryRegion *mr;
        } cases[] = {
            {0, &io_mem_unassigned},
            {0x1000, low},
            {0x1fff, low},
            {0x2000, &io_mem_unassigned},
            {top - 0x1000, &io_mem_unassigned},
            {top, high},
            {top + 0xfff, high},
            {top ^ (1ull << 63), &io_mem_unassigned},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(phys_page_find(d, c.addr)->mr, c.mr) << std::hex << top << " " << c.addr;
        }
        if (top != UINT64_MAX - 0xfff) {
            EXPECT_EQ(phys_page_find(d, top + 0x1000)->mr, &io_mem_unassigned) << std::hex << top;
        }
    }
}

// At every range edge of VIEW (and next to it) and at EXTRA, the dispatch
// resolves to the view's range, or to unassigned outside them.
void expect_dispatch_matches_view(FlatView *view, std::vector<hwaddr> probes, int map)
{
    for (unsigned i = 0; i < view->nr; i++) {
        uint64_t start = int128_get64(view->ranges[i].addr.start);
        uint64_t end = start + int128_get64(view->ranges[i].addr.size);
        for (uint64_t a : {start, end - 1, end}) {
            probes.push_back(a);
            probes.push_back(a ? a - 1 : a);
        }
    }
    for (hwaddr addr : probes) {
        const FlatRange *fr = nullptr;
        for (unsigned i = 0; i < view->nr && !fr; i++) {
            uint64_t start = int128_get64(view->ranges[i].addr.start);
            if (addr >= start && addr - start < int128_get64(view->ranges[i].addr.size)) {
                fr = &view->ranges[i];
            }
        }
        hwaddr xlat, plen = 1;
        MemoryRegionSection *s =
            address_space_translate_internal(view->dispatch, addr, &xlat, &plen, true);
        if (!fr) {
            ASSERT_EQ(s->mr, &io_mem_unassigned) << "map " << map << " addr " << std::hex << addr;
            continue;
        }
        ASSERT_EQ(s->mr, fr->mr) << "map " << map << " addr " << std::hex << addr;
        ASSERT_EQ(xlat, fr->offset_in_region + (addr - int128_get64(fr->addr.start)))
            << "map " << map << " addr " << std::hex << addr;
    }
}

// Random maps over 16 GiB, regions from a byte to a gigabyte at byte, page
// and 2 MiB offsets and three priorities: at every range edge (and next to it)
// and at random addresses, the dispatch resolves to the flat view's range.
TEST_F(MemoryTest, DispatchAgreesWithTheFlatViewOnRandomMaps)
{
    std::mt19937_64 rng(20261219);
    for (int map = 0; map < 60; map++) {
        MemoryRegion *root = container(nullptr, 16ull << 30);
        int regions = 1 + int(rng() % 40);
        for (int i = 0; i < regions; i++) {
            int shift = int(rng() % 31);
            uint64_t size = 1 + (rng() % (2ull << shift));
            uint64_t addr = rng() % (16ull << 30);
            switch (rng() % 4) {
            case 1: // whole pages
                addr &= ~0xfffull;
                break;
            case 2: // whole 2 MiB blocks, the entries one level up
                addr &= ~0x1fffffull;
                size = ROUND_UP(size, 0x200000);
                break;
            case 3: // exactly one entry of a level: a node's only whole entry
                addr &= rng() % 2 ? ~0x1fffffull : ~0x3fffffffull;
                size = rng() % 2 ? 0x200000 : 0x40000000;
                break;
            }
            addr = MIN(addr, (16ull << 30) - size);
            memory_region_add_subregion_overlap(root, addr, io(nullptr, nullptr, nullptr, size),
                                                int(rng() % 3) - 1);
        }
        FlatView *view = generate_memory_topology(root);
        std::vector<hwaddr> probes;
        for (int i = 0; i < 200; i++) {
            probes.push_back(rng() % (16ull << 30));
        }
        expect_dispatch_matches_view(view, probes, map);
        flatviews_reset();
        // Every other map is built from the storage and containers the
        // previous one released.
        if (map % 2) {
            drain_call_rcu();
        }
    }
}

// A build that reuses what a released view's dispatch held starts from an
// empty map: no byte of a reused container and no entry of a reused node
// keeps the earlier view's sections.
TEST_F(MemoryTest, ReusedDispatchStorageKeepsNothingOfTheReleasedView)
{
    MemoryRegion *first = container("first", 4ull << 30);
    memory_region_transaction_begin();
    for (hwaddr i = 0; i < 40; i++) {
        // Pieces filling most of a page each, and a whole page beside them.
        memory_region_add_subregion(first, 0x40000000 + i * 0x200000 + 0x10,
                                    io(nullptr, nullptr, "piece", 0xfe0));
        memory_region_add_subregion(first, 0x40000000 + i * 0x200000 + 0x3000,
                                    io(nullptr, nullptr, "page", 0x1000));
    }
    memory_region_transaction_commit();
    generate_memory_topology(first);
    flatviews_reset();
    drain_call_rcu();

    // One piece at the start of each page the first view used; the rest of
    // those pages is unassigned in the new view.
    MemoryRegion *second = container("second", 4ull << 30);
    MemoryRegion *small = io(nullptr, nullptr, "small", 0x8);
    memory_region_add_subregion(second, 0x40000000, small);
    FlatView *view = generate_memory_topology(second);
    for (hwaddr i = 0; i < 40; i++) {
        hwaddr base = 0x40000000 + i * 0x200000;
        for (hwaddr addr :
             {base + 0x10, base + 0x800, base + 0xfef, base + 0x3000, base + 0x3fff}) {
            hwaddr xlat, plen = 1;
            MemoryRegionSection *s =
                address_space_translate_internal(view->dispatch, addr, &xlat, &plen, true);
            EXPECT_EQ(s->mr, &io_mem_unassigned) << std::hex << addr;
        }
    }
    hwaddr xlat, plen = 1;
    EXPECT_EQ(address_space_translate_internal(view->dispatch, 0x40000007, &xlat, &plen, true)->mr,
              small);
    EXPECT_EQ(xlat, 7u);
    flatviews_reset();
}

// A released map keeps only so many of its subpage containers for the next
// build; a map with more frees the rest, and the next build makes the
// difference afresh.  Either way each page resolves to its own piece.
TEST_F(MemoryTest, MapsWithMoreContainersThanAMapKeepsResolveEveryPiece)
{
    MemoryRegion *root = container(nullptr, 4ull << 30);
    memory_region_transaction_begin();
    for (hwaddr i = 0; i < 100; i++) {
        memory_region_add_subregion(root, 0x40000000 + i * 0x3000 + 0x20,
                                    io(nullptr, nullptr, nullptr, 0x40));
    }
    memory_region_transaction_commit();
    std::vector<hwaddr> probes;
    for (hwaddr i = 0; i < 100; i++) {
        hwaddr page = 0x40000000 + i * 0x3000;
        probes.insert(probes.end(), {page, page + 0x1f, page + 0x20, page + 0x5f, page + 0x60});
    }
    for (int build = 0; build < 3; build++) {
        FlatView *view = generate_memory_topology(root);
        expect_dispatch_matches_view(view, probes, build);
        flatviews_reset();
        drain_call_rcu();
        if (build == 1) {
            // Half the pieces go: the next build has spare containers left.
            MemoryRegion *mr, *next;
            int n = 0;
            memory_region_transaction_begin();
            ZTAILQ_FOREACH_SAFE(mr, &root->subregions, subregions_link, next) {
                if (n++ % 2) {
                    memory_region_del_subregion(root, mr);
                }
            }
            memory_region_transaction_commit();
        }
    }
}

// A reused node or container is cleared lazily, as the new build writes past
// its entries.  Each pair of maps is built one after the other, the second on
// what the first released; the second must resolve as if built on fresh
// memory: between, before and after what it writes, and where the first one
// had a node of the other kind (leaf pages against whole 2 MiB entries).
TEST_F(MemoryTest, ReusedStorageIsClearedAroundWhatTheNextViewWrites)
{
    struct Piece {
        hwaddr addr;
        uint64_t size;
    };
    constexpr hwaddr base = 0x40000000;
    // N pieces of 16 bytes, 0x100 apart from BASE on.
    auto spaced = [](int n) {
        std::vector<Piece> v;
        for (int i = 0; i < n; i++) {
            v.push_back({base + 0x100 * hwaddr(i), 0x10});
        }
        return v;
    };
    const struct {
        const char *what;
        std::vector<Piece> first, second;
    } cases[] = {
        {"gap inside a container", {{base, 0x1000}}, {{base, 0x100}, {base + 0xf00, 0x100}}},
        {"gap between leaf entries", {{base, 0x10000}}, {{base, 0x1000}, {base + 0xf000, 0x1000}}},
        {"container before and after a new one",
         {{base + 0x10, 0x20}, {base + 0x1010, 0x20}, {base + 0x2010, 0x20}},
         {{base + 0x1800, 0x20}}},
        {"gap between interior entries",
         {{base, 0x1000000}},
         {{base, 0x200000}, {base + 0xe00000, 0x200000}}},
        {"whole entries where leaf pages were",
         {{base + 0x1000, 0x1000}, {base + 0x201000, 0x1000}, {base + 0x400010, 0x10}},
         {{base, 0x600000}}},
        {"leaf pages where whole entries were",
         {{base, 0x600000}},
         {{base + 0x1000, 0x1000}, {base + 0x201000, 0x1000}, {base + 0x400010, 0x10}}},
        {"pieces in the middle of a page the first one filled",
         {{base, 0x3000}},
         {{base + 0x1400, 0x200}, {base + 0x1800, 0x10}}},
        // A container gets the runs of its last build again, or almost.
        {"the same pieces again",
         {{base + 0x10, 0x20}, {base + 0x100, 0x300}, {base + 0x1800, 0x800}},
         {{base + 0x10, 0x20}, {base + 0x100, 0x300}, {base + 0x1800, 0x800}}},
        {"the same pieces but the last",
         {{base + 0x10, 0x20}, {base + 0x100, 0x300}, {base + 0x800, 0x10}},
         {{base + 0x10, 0x20}, {base + 0x100, 0x300}}},
        {"one piece moved",
         {{base + 0x10, 0x20}, {base + 0x100, 0x300}, {base + 0x800, 0x10}},
         {{base + 0x10, 0x20}, {base + 0x180, 0x300}, {base + 0x800, 0x10}}},
        {"one more piece",
         {{base + 0x10, 0x20}, {base + 0x800, 0x10}},
         {{base + 0x10, 0x20}, {base + 0x400, 0x10}, {base + 0x800, 0x10}}},
        {"one piece shrunk",
         {{base + 0x10, 0x20}, {base + 0x100, 0x300}, {base + 0x800, 0x10}},
         {{base + 0x10, 0x20}, {base + 0x100, 0x100}, {base + 0x800, 0x10}}},
        {"more pieces than a container remembers", spaced(11),
         [&] {
             std::vector<Piece> v = spaced(9);
             v.push_back({base + 0x980, 0x10});
             return v;
         }()},
        // The same for the pages of a bottom-level node.
        {"the same pages again",
         {{base, 0x1000}, {base + 0x3000, 0x2000}},
         {{base, 0x1000}, {base + 0x3000, 0x2000}}},
        {"one page moved",
         {{base, 0x1000}, {base + 0x3000, 0x1000}, {base + 0x8000, 0x1000}},
         {{base, 0x1000}, {base + 0x4000, 0x1000}, {base + 0x8000, 0x1000}}},
        {"the same pages under other section numbers",
         {{base + 0x10, 0x10}, {base + 0x3000, 0x1000}, {base + 0x8000, 0x1000}},
         {{base + 0x3000, 0x1000}, {base + 0x8000, 0x1000}}},
        {"the same pieces under other section numbers",
         {{base - 0x1000, 0x1000}, {base + 0x10, 0x20}, {base + 0x800, 0x10}},
         {{base + 0x10, 0x20}, {base + 0x800, 0x10}}},
    };
    int map = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FlatView *second = nullptr;
        for (const auto *pieces : {&c.first, &c.second}) {
            MemoryRegion *root = container(nullptr, 4ull << 30);
            memory_region_transaction_begin();
            for (const Piece &piece : *pieces) {
                memory_region_add_subregion(root, piece.addr,
                                            io(nullptr, nullptr, nullptr, piece.size));
            }
            memory_region_transaction_commit();
            second = generate_memory_topology(root);
            if (pieces == &c.first) {
                flatviews_reset();
                drain_call_rcu();
            }
        }
        std::vector<hwaddr> probes;
        for (const Piece &piece : c.first) {
            for (hwaddr a = piece.addr; a < piece.addr + piece.size; a += 0x80) {
                probes.push_back(a);
            }
        }
        expect_dispatch_matches_view(second, probes, map++);
        flatviews_reset();
        drain_call_rcu();
    }
}

} // namespace
