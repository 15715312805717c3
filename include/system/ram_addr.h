// The three per-client dirty-memory bitmaps over the RAM address space: one
// bit per guest page, in chunks of 2^21 pages that are never freed.
#pragma once

#include "util/osdep.h"
#include "util/rcu.h"
#include "exec/cpu-common.h"
#include "system/ramblock.h"
#include "system/memory.h"
#include "util/bitops.h"

typedef struct MemoryRegion MemoryRegion;

#define DIRTY_CLIENTS_ALL ((1 << 3) - 1)
#define DIRTY_CLIENTS_NOCODE (DIRTY_CLIENTS_ALL & ~(1 << 1))

// Pages per chunk and 32-bit words per chunk.
#define DIRTY_MEMORY_BLOCK_SIZE ((ram_addr_t)256 * 1024 * 8)
#define DIRTY_MEMORY_BLOCK_WORDS (DIRTY_MEMORY_BLOCK_SIZE / 32)

struct DirtyMemoryBlocks {
    struct rcu_head rcu = {};
    uint32_t *blocks[];
};

struct DirtyBitmapSnapshot {
    ram_addr_t start = 0;
    ram_addr_t end = 0;
    uint32_t dirty[];
};

bool physical_memory_get_dirty_flag(ram_addr_t addr, unsigned client);
bool physical_memory_is_clean(ram_addr_t addr);
uint8_t physical_memory_range_includes_clean(ram_addr_t start, ram_addr_t length, uint8_t mask);
void physical_memory_set_dirty_flag(ram_addr_t addr, unsigned client);
void physical_memory_set_dirty_range(ram_addr_t start, ram_addr_t length, uint8_t mask);
uint64_t physical_memory_test_and_clear_dirty(ram_addr_t start, ram_addr_t length,
                                              unsigned client, uint32_t *bmap);
void physical_memory_dirty_bits_cleared(ram_addr_t start, ram_addr_t length);
DirtyBitmapSnapshot *physical_memory_snapshot_and_clear_dirty(MemoryRegion *mr, hwaddr offset,
                                                              hwaddr length, unsigned client);
bool physical_memory_snapshot_get_dirty(DirtyBitmapSnapshot *snap, ram_addr_t start,
                                        ram_addr_t length);
uint64_t physical_memory_set_dirty_lebitmap(uint32_t *bitmap, ram_addr_t start,
                                            ram_addr_t pages);
// The marking of invalidate_and_set_dirty at RAM address RAMADDR for the
// clients in MASK (the region's log mask).
void invalidate_and_set_dirty_clients(ram_addr_t ramaddr, hwaddr length, uint8_t mask);

// Whether the code client counts the page at RAMADDR dirty: no translated
// code was made from it since it was last written.
static inline bool physical_memory_page_code_dirty(ram_addr_t ramaddr)
{
    ram_addr_t page = ramaddr >> TARGET_PAGE_BITS;
    RCU_READ_LOCK_GUARD();
    DirtyMemoryBlocks *blocks = zatomic_rcu_read(&ram_list.dirty_memory[DIRTY_MEMORY_CODE]);
    const uint32_t *map = blocks->blocks[page / DIRTY_MEMORY_BLOCK_SIZE];
    ram_addr_t bit = page % DIRTY_MEMORY_BLOCK_SIZE;
    return zatomic_read(&map[BIT_WORD(bit)]) & BIT_MASK(bit);
}

// Marks [ADDR, ADDR + LENGTH) of MR's RAM written for every client that
// logs it, invalidating translated code made from it.  Inline for the
// common cases, where there is nothing to do: no client logs the region,
// or only the code client does and the bytes lie on one page without code.
// Always inline: left to itself the compiler calls it out of line from the
// ring and cache accessors, and the call costs as much as those cases do.
static inline __attribute__((always_inline)) void
invalidate_and_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr length)
{
    RAMBlock *rb = mr->ram_block;
    assert(rb && "ramaddr != (~(ram_addr_t)0)");
    ram_addr_t ramaddr = rb->offset + addr;
    uint8_t mask = memory_region_get_dirty_log_mask(mr);
    if (!mask) {
        return;
    }
    if (mask == (1 << DIRTY_MEMORY_CODE) && length &&
        (ramaddr >> TARGET_PAGE_BITS) == ((ramaddr + length - 1) >> TARGET_PAGE_BITS) &&
        physical_memory_page_code_dirty(ramaddr)) {
        return;
    }
    invalidate_and_set_dirty_clients(ramaddr, length, mask);
}
void tlb_reset_dirty_range_all(ram_addr_t start, ram_addr_t length);
// Grows every client's chunk array to cover NEW_RAM_PAGES pages; the caller
// holds the RAM-list mutex.
void dirty_memory_extend(ram_addr_t new_ram_pages);
// Dirty pages counted for the dirty-rate measurement.
extern uint64_t total_dirty_pages;
