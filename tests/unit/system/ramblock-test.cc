// RAM blocks and the dirty bitmaps: offsets from the gap search, sizes,
// resizing, naming, host lookups, discard counters, chunked bitmaps and
// snapshots.
#include "memory-fixture.h"
#include "fresh-process.h"
#include "system/ram_addr.h"
#include "system/ramblock.h"

namespace {

// The tests of offsets and of the whole list run in a process of their own
// (in_a_fresh_process): the blocks earlier tests left take offsets and rows.
class RamBlockTest : public MemoryTest {
protected:
    // Blocks over caller memory: the RAM address space is laid out without
    // committing gigabytes of host memory.
    RAMBlock *block(uint64_t size)
    {
        static uint8_t backing[64 << 10];
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init(mr, nullptr, nullptr, size);
        mr->ram = true;
        return zuvo_ram_alloc_from_ptr(size, backing, mr, &error_abort);
    }
};

TEST_F(RamBlockTest, GapSearchTakesTheSmallestFittingGap)
{
    in_a_fresh_process([this] {
        RAMBlock *big = block(2ull << 30);
        EXPECT_EQ(big->offset, 0u);
        RAMBlock *small = block(64 << 10);
        EXPECT_EQ(small->offset, 0x80000000u);
        // Freeing the block leaves a 128 KiB hole before this one.
        RAMBlock *far = block(1 << 20);
        EXPECT_EQ(far->offset, 0x80020000u);
        zuvo_ram_free(small);
        RAMBlock *reuse = block(64 << 10);
        EXPECT_EQ(reuse->offset, 0x80000000u) << "the freed hole is the smallest fitting gap";
        // Too large for the hole: after the last block.
        RAMBlock *large = block(1 << 20);
        EXPECT_EQ(large->offset, 0x80120000u);

        RAMBlock *tiny = block(1);
        EXPECT_EQ(tiny->used_length, 4096u);
        EXPECT_EQ(tiny->offset % (128 << 10), 0u);
        // Largest first in the list.
        EXPECT_EQ(ZLIST_FIRST(&ram_list.blocks), big);
    });
}

TEST_F(RamBlockTest, HostPointerLookups)
{
    MemoryRegion *mr = ram("lookup", 1 << 20);
    RAMBlock *b = mr->ram_block;
    uint8_t *p = b->host + 0x1234;
    ram_addr_t off;
    EXPECT_EQ(zuvo_ram_block_from_host(p, true, &off), b);
    EXPECT_EQ(off, 0x1000u);
    EXPECT_EQ(zuvo_ram_addr_from_host(p), b->offset + 0x1234);
    int outside;
    EXPECT_EQ(zuvo_ram_addr_from_host(&outside), RAM_ADDR_INVALID);
    EXPECT_DEATH(zuvo_ram_addr_from_host_nofail(&outside), "Bad ram pointer");
}

TEST_F(RamBlockTest, ResizeRules)
{
    MemoryRegion *mr = g_new0(MemoryRegion, 1);
    static int calls;
    memory_region_init_resizeable_ram(
        mr, nullptr, "resizable", 0x3000, 0x10000,
        [](const char *, uint64_t, void *) { calls++; }, &error_abort);
    zuvo_ram_set_idstr(mr->ram_block, "resizable", nullptr);
    Error *err = nullptr;
    EXPECT_EQ(zuvo_ram_resize(mr->ram_block, 0x2800, &err), 0);
    EXPECT_EQ(memory_region_size(mr), 0x2800u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(zuvo_ram_resize(mr->ram_block, 0x8000, &err), 0);
    EXPECT_EQ(mr->ram_block->used_length, 0x8000u);
    EXPECT_EQ(zuvo_ram_resize(mr->ram_block, 0x20000, &err), -EINVAL);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(error_get_pretty(err)).find("Size too large: resizable: 0x20000 > 0x10000"),
              std::string::npos);
    error_free(err);
    err = nullptr;

    MemoryRegion *fixed = ram("fixed", 0x4000);
    EXPECT_EQ(zuvo_ram_resize(fixed->ram_block, 0x8000, &err), -EINVAL);
    EXPECT_NE(std::string(error_get_pretty(err)).find("Size mismatch"), std::string::npos);
    error_free(err);
}

TEST_F(RamBlockTest, DuplicateNamesAbortAndDiscardCountersConflict)
{
    ram("dup-a", 0x1000);
    MemoryRegion *b = ram("dup-b", 0x1000);
    zuvo_ram_set_idstr(ZLIST_FIRST(&ram_list.blocks), "same", nullptr);
    EXPECT_DEATH(zuvo_ram_set_idstr(b->ram_block, "same", nullptr),
                 "RAMBlock \"same\" already registered, abort!");

    EXPECT_EQ(ram_block_discard_disable(true), 0);
    EXPECT_EQ(ram_block_discard_require(true), -EBUSY);
    EXPECT_EQ(ram_block_discard_disable(false), 0);
    EXPECT_EQ(ram_block_discard_require(true), 0);
    EXPECT_TRUE(ram_block_discard_is_required());
    EXPECT_FALSE(ram_block_discard_is_disabled());
}

TEST_F(RamBlockTest, DirtyRangesAcrossAChunkBoundary)
{
    in_a_fresh_process([this] {
        // 8 GiB of RAM addresses plus a page spans two chunks of 2^21 pages.
        RAMBlock *b = block((8ull << 30) + 0x2000);
        ram_addr_t boundary = DIRTY_MEMORY_BLOCK_SIZE << TARGET_PAGE_BITS;
        ASSERT_EQ(b->offset, 0u);
        EXPECT_EQ(ram_list.num_dirty_blocks, 2u);
        // New blocks start dirty for everyone; clear the two pages first.
        ram_addr_t start = boundary - 0x1000;
        EXPECT_EQ(physical_memory_test_and_clear_dirty(start, 0x2000, DIRTY_MEMORY_VGA, nullptr),
                  2u);
        EXPECT_FALSE(physical_memory_get_dirty_flag(start, DIRTY_MEMORY_VGA));
        EXPECT_FALSE(physical_memory_get_dirty_flag(boundary, DIRTY_MEMORY_VGA));

        physical_memory_set_dirty_range(start, 0x2000, 0);
        EXPECT_EQ(physical_memory_range_includes_clean(start, 0x2000, 1 << DIRTY_MEMORY_VGA), 1);
        physical_memory_set_dirty_range(start, 0x2000, 1 << DIRTY_MEMORY_VGA);
        EXPECT_TRUE(physical_memory_get_dirty_flag(start, DIRTY_MEMORY_VGA));
        EXPECT_TRUE(physical_memory_get_dirty_flag(boundary, DIRTY_MEMORY_VGA));
        EXPECT_EQ(physical_memory_range_includes_clean(start, 0x2000, DIRTY_CLIENTS_ALL), 0);

        // Clean unless dirty for all three clients.
        physical_memory_test_and_clear_dirty(boundary, 0x1000, DIRTY_MEMORY_CODE, nullptr);
        EXPECT_TRUE(physical_memory_is_clean(boundary));
        EXPECT_FALSE(physical_memory_is_clean(start));
        EXPECT_EQ(physical_memory_range_includes_clean(start, 0x2000, DIRTY_CLIENTS_NOCODE), 0);

        // An output bitmap that already has the page's bit: cleared, not counted.
        // Its bits count pages from the start of the block.
        g_autofree uint32_t *bmap = g_new0(uint32_t, DIRTY_MEMORY_BLOCK_WORDS + 1);
        ram_addr_t page = start >> TARGET_PAGE_BITS;
        bmap[page / 32] |= 1u << (page % 32);
        EXPECT_EQ(physical_memory_test_and_clear_dirty(start, 0x2000, DIRTY_MEMORY_VGA, bmap), 1u);
        EXPECT_FALSE(physical_memory_get_dirty_flag(start, DIRTY_MEMORY_VGA));
    });
}

TEST_F(RamBlockTest, SnapshotCoversWholeWordsOfPages)
{
    MemoryRegion *mr = ram("snap", 0x100000);
    ram_addr_t base = memory_region_get_ram_addr(mr);
    memory_region_reset_dirty(mr, 0, 0x100000, DIRTY_MEMORY_VGA);
    physical_memory_set_dirty_flag(base + 0x21000, DIRTY_MEMORY_VGA);
    DirtyBitmapSnapshot *snap =
        memory_region_snapshot_and_clear_dirty(mr, 0x21000, 0x1000, DIRTY_MEMORY_VGA);
    EXPECT_EQ(snap->start, base + 0x20000);
    EXPECT_EQ(snap->end, base + 0x40000);
    EXPECT_TRUE(memory_region_snapshot_get_dirty(mr, snap, 0x21000, 0x1000));
    EXPECT_FALSE(memory_region_snapshot_get_dirty(mr, snap, 0x22000, 0x1e000));
    EXPECT_FALSE(physical_memory_get_dirty_flag(base + 0x21000, DIRTY_MEMORY_VGA));
    g_free(snap);
}

// Two gaps of the same size: the one after the block first in list order
// (largest first) wins, here the higher one.
TEST_F(RamBlockTest, GapSearchTieGoesToTheFirstBlockInListOrder)
{
    in_a_fresh_process([this] {
        RAMBlock *a = block(512 << 10);
        RAMBlock *hole1 = block(128 << 10);
        RAMBlock *b = block(2 << 20);
        RAMBlock *hole2 = block(128 << 10);
        RAMBlock *c = block(256 << 10);
        ASSERT_EQ(a->offset, 0u);
        ASSERT_EQ(b->offset, 0xa0000u);
        ASSERT_EQ(c->offset, 0x2c0000u);
        zuvo_ram_free(hole1);
        zuvo_ram_free(hole2);
        // Gaps of 128 KiB after a (at 0x80000) and after b (at 0x2a0000).
        ASSERT_EQ(ZLIST_FIRST(&ram_list.blocks), b);
        EXPECT_EQ(block(64 << 10)->offset, 0x2a0000u);
        EXPECT_EQ(block(64 << 10)->offset, 0x80000u);
    });
}

std::string hex16(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%016" PRIx64, v);
    return buf;
}

TEST_F(RamBlockTest, FormatListsEveryBlockInColumns)
{
    in_a_fresh_process([this] {
        MemoryRegion *ram_mr = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram_mr, nullptr, "fmt-ram", 64 << 10, &error_abort);
        MemoryRegion *rom_mr = g_new0(MemoryRegion, 1);
        memory_region_init_rom(rom_mr, nullptr, "fmt-rom", 128 << 10, &error_abort);
        g_autoptr(GString) out = ram_block_format();
        std::string text(out->str, out->len);
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            lines.push_back(text.substr(at, nl + 1 - at));
        }
        ASSERT_EQ(lines.size(), 3u) << text;
        EXPECT_EQ(lines[0],
                  "              Block Name    PSize              Offset               Used"
                  "              Total                HVA  RO\n");
        // Largest first.
        RAMBlock *rom = rom_mr->ram_block, *ram = ram_mr->ram_block;
        EXPECT_EQ(lines[1], "                 fmt-rom    4 KiB  " + hex16(rom->offset) + " " +
                                hex16(128 << 10) + " " + hex16(128 << 10) + " " +
                                hex16(uintptr_t(rom->host)) + "  ro\n");
        EXPECT_EQ(lines[2], "                 fmt-ram    4 KiB  " + hex16(ram->offset) + " " +
                                hex16(64 << 10) + " " + hex16(64 << 10) + " " +
                                hex16(uintptr_t(ram->host)) + "  rw\n");
    });
}

} // namespace
