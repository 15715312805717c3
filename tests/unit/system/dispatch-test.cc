// The dispatch map: whole pages, subpage containers, compaction and the
// limit of the 16-bit section index.
#include "memory-fixture.h"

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

} // namespace
