// Guest memory pictures: mapping lists merged and filtered, and the
// physical blocks of system memory with ROM and RAM devices left out.
#include "access-fixture.h"
#include "fresh-process.h"
#include "system/memory_mapping.h"

namespace {

struct Triple {
    hwaddr phys, virt, len;
    bool operator==(const Triple &) const = default;
};

std::vector<Triple> triples(const MemoryMappingList &list)
{
    std::vector<Triple> out;
    MemoryMapping *m;
    ZTAILQ_FOREACH(m, &list.head, next) {
        out.push_back({ m->phys_addr, m->virt_addr, m->length });
    }
    EXPECT_EQ(out.size(), list.num);
    return out;
}

TEST(MappingListTest, TriplesMergeWhereTheyContinueEachOther)
{
    struct Case {
        std::vector<Triple> added;
        std::vector<Triple> expected;
    };
    const Case cases[] = {
        { { { 0x2000, 0x8000, 0x1000 }, { 0x1000, 0x7000, 0x1000 } },
          { { 0x1000, 0x7000, 0x2000 } } },
        { { { 0x2000, 0x8000, 0x1000 }, { 0x1000, 0x9000, 0x1000 } },
          { { 0x1000, 0x9000, 0x1000 }, { 0x2000, 0x8000, 0x1000 } } },
        { { { 0x1000, 0x5000, 0x1000 }, { 0x2000, 0x6000, 0x1000 }, { 0x8000, 0, 0x1000 } },
          { { 0x1000, 0x5000, 0x2000 }, { 0x8000, 0, 0x1000 } } },
        // Overlapping with the same offset grows the mapping to cover both.
        { { { 0x1000, 0x5000, 0x2000 }, { 0x2000, 0x6000, 0x3000 } },
          { { 0x1000, 0x5000, 0x4000 } } },
    };
    for (const Case &c : cases) {
        MemoryMappingList list;
        memory_mapping_list_init(&list);
        for (const Triple &t : c.added) {
            memory_mapping_list_add_merge_sorted(&list, t.phys, t.virt, t.len);
        }
        EXPECT_EQ(triples(list), c.expected);
        memory_mapping_list_free(&list);
        EXPECT_EQ(list.num, 0u);
        EXPECT_EQ(list.last_mapping, nullptr);
    }
}

TEST(MappingListTest, FilterClipsToTheWindow)
{
    MemoryMappingList list;
    memory_mapping_list_init(&list);
    memory_mapping_list_add_merge_sorted(&list, 0x1000, 0x5000, 0x3000);
    memory_mapping_list_add_merge_sorted(&list, 0x10000, 0, 0x3000);
    memory_mapping_list_add_merge_sorted(&list, 0x20000, 0x9000, 0x1000);
    memory_mapping_filter(&list, 0x2000, 0x1000);
    EXPECT_EQ(triples(list), (std::vector<Triple>{ { 0x2000, 0x6000, 0x1000 } }));
    memory_mapping_list_free(&list);

    memory_mapping_list_add_merge_sorted(&list, 0x10000, 0, 0x3000);
    memory_mapping_filter(&list, 0x11000, 0x10000);
    // A physical-only mapping keeps virtual address 0.
    EXPECT_EQ(triples(list), (std::vector<Triple>{ { 0x11000, 0, 0x2000 } }));
    memory_mapping_list_free(&list);
}

class MappingBlocksTest : public MemoryAccessTest {};

// In a process of its own: RAM that earlier tests left mapped next to
// these regions would join their blocks.
TEST_F(MappingBlocksTest, BlocksSkipRamDevicesAndJoinContinuousRam)
{
    in_a_fresh_process([] {
        // One RAM region shown through two adjacent aliases joins into one block;
        // a ROM is RAM of its own region and stays a block of its own; a RAM
        // device leaves a gap.
        MemoryRegion *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram, nullptr, "blocks-ram", 0x4000, &error_abort);
        MemoryRegion *lo = g_new0(MemoryRegion, 1);
        MemoryRegion *hi = g_new0(MemoryRegion, 1);
        memory_region_init_alias(lo, nullptr, "blocks-lo", ram, 0, 0x2000);
        memory_region_init_alias(hi, nullptr, "blocks-hi", ram, 0x2000, 0x2000);
        memory_region_add_subregion(get_system_memory(), 0x70000000, lo);
        memory_region_add_subregion(get_system_memory(), 0x70002000, hi);

        MemoryRegion *rom = g_new0(MemoryRegion, 1);
        ASSERT_TRUE(memory_region_init_rom(rom, nullptr, "blocks-rom", 0x1000, &error_abort));
        memory_region_add_subregion(get_system_memory(), 0x70004000, rom);
        static uint8_t device_memory[0x1000];
        MemoryRegion *ramd = g_new0(MemoryRegion, 1);
        memory_region_init_ram_device_ptr(ramd, nullptr, "blocks-ramd", 0x1000, device_memory);
        memory_region_add_subregion(get_system_memory(), 0x70005000, ramd);
        MemoryRegion *after = add_ram(0x70006000, 0x1000, "blocks-after");

        GuestPhysBlockList blocks;
        guest_phys_blocks_init(&blocks);
        guest_phys_blocks_append(&blocks);
        std::vector<Triple> seen;
        GuestPhysBlock *b;
        ZTAILQ_FOREACH(b, &blocks.head, next)
        {
            if (b->target_start >= 0x70000000 && b->target_start < 0x71000000) {
                seen.push_back({b->target_start, b->target_end, 0});
            }
        }
        EXPECT_EQ(seen, (std::vector<Triple>{{0x70000000, 0x70004000, 0},
                                             {0x70004000, 0x70005000, 0},
                                             {0x70006000, 0x70007000, 0}}));
        ZTAILQ_FOREACH(b, &blocks.head, next)
        {
            if (b->target_start == 0x70006000) {
                EXPECT_EQ(b->host_addr, memory_region_get_ram_ptr(after));
                EXPECT_EQ(b->mr, after);
            }
        }

        // No vCPU has paging on: virtual equals physical; the simple form has none.
        MemoryMappingList list;
        memory_mapping_list_init(&list);
        ASSERT_TRUE(zuvo_get_guest_memory_mapping(&list, &blocks, &error_abort));
        EXPECT_EQ(list.num, blocks.num);
        MemoryMapping *m = ZTAILQ_FIRST(&list.head);
        EXPECT_EQ(m->virt_addr, m->phys_addr);
        memory_mapping_list_free(&list);
        zuvo_get_guest_simple_memory_mapping(&list, &blocks);
        EXPECT_EQ(ZTAILQ_FIRST(&list.head)->virt_addr, 0u);
        memory_mapping_list_free(&list);

        guest_phys_blocks_free(&blocks);
        EXPECT_EQ(blocks.num, 0u);
    });
}

} // namespace
