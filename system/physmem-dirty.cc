// The dirty-memory bitmaps of the VGA, code and migration clients: one bit
// per guest page of the RAM address space, in chunks of 2^21 pages behind
// per-client pointer arrays that grow under RCU.  Bits are set and cleared
// atomically from any thread.
#include "util/osdep.h"
#include "system/memory.h"
#include "system/ram_addr.h"
#include "system/ramblock.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/host-utils.h"
#include "accel/tcg/cpu-work.h"
#include "memory-internal.h"

// Turns byte ranges of guest RAM into page ranges, splits them at chunk boundaries and hands the
// pieces to atomic bitmap helpers. Writes are recorded through invalidate_and_set_dirty_clients or
// physical_memory_set_dirty_lebitmap, and consumers collect the bits with the test-and-clear and
// snapshot functions. tlb_reset_dirty_range_all then makes later writes through cached TLB entries
// get noticed again. Each user of a pointer array stays inside an RCU read section, because
// dirty_memory_extend swaps the arrays; the chunks they point to stay where they are.
uint64_t total_dirty_pages;

// Input bitmaps are arrays of little-endian 32-bit words.
static inline uint32_t le32_word(uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}

// 65,536 words of 32 bits give the 2^21 pages of a chunk.
static_assert(DIRTY_MEMORY_BLOCK_WORDS == 65536, "a chunk holds 65,536 words");

// Grows the pointer arrays of all clients to cover new_ram_pages and never shrinks them. The block
// count is read and written without atomics, so callers must not run two extensions at once.
void dirty_memory_extend(ram_addr_t new_ram_pages)
{
    // Rounded up: 2^21 + 1 pages need two chunks.
    unsigned new_num_blocks = DIV_ROUND_UP(new_ram_pages, DIRTY_MEMORY_BLOCK_SIZE);
    unsigned old_num_blocks = ram_list.num_dirty_blocks;
    if (new_num_blocks <= old_num_blocks) {
        return;
    }
    for (int i = 0; i < DIRTY_MEMORY_NUM; i++) {
        DirtyMemoryBlocks *old_blocks = zatomic_rcu_read(&ram_list.dirty_memory[i]);
        DirtyMemoryBlocks *new_blocks = static_cast<DirtyMemoryBlocks *>(
            g_malloc0(sizeof(*new_blocks) + sizeof(new_blocks->blocks[0]) * new_num_blocks));
        if (old_num_blocks) {
            // Only the chunk pointers are copied. Old and new array share the chunks, so a bit
            // that another thread sets through the old array during the switch is not lost.
            memcpy(new_blocks->blocks, old_blocks->blocks,
                   old_num_blocks * sizeof(old_blocks->blocks[0]));
        }
        for (unsigned j = old_num_blocks; j < new_num_blocks; j++) {
            new_blocks->blocks[j] = g_new0(uint32_t, DIRTY_MEMORY_BLOCK_WORDS);
        }
        // Published only once every slot is filled, so a reader sees either the old array or a
        // complete new one.
        zatomic_rcu_set(&ram_list.dirty_memory[i], new_blocks);
        if (old_blocks) {
            // Readers may still be walking the old array, so it is freed after a grace period. Its
            // chunks live on in the new one.
            g_free_rcu(old_blocks, rcu);
        }
    }
    ram_list.num_dirty_blocks = new_num_blocks;
}

// Calls FN(chunk words, first bit in chunk, bit count) for each chunk that
// the pages [page, end) touch; stops when FN returns true.
template <typename Fn>
static bool for_each_dirty_chunk(DirtyMemoryBlocks *blocks, ram_addr_t page, ram_addr_t end,
                                 Fn fn)
{
    while (page < end) {
        ram_addr_t idx = page / DIRTY_MEMORY_BLOCK_SIZE;
        ram_addr_t offset = page % DIRTY_MEMORY_BLOCK_SIZE;
        // Cuts the range at the end of the chunk. For pages 2^21 - 2 up to 2^21 + 3, the first
        // call gets chunk 0 with offset 2,097,150 and 2 bits, the second gets chunk 1 with offset
        // 0 and 3 bits.
        ram_addr_t num = MIN(end - page, DIRTY_MEMORY_BLOCK_SIZE - offset);
        if (fn(blocks->blocks[idx], (uint32_t)offset, (uint32_t)num)) {
            return true;
        }
        page += num;
    }
    return false;
}

static bool physical_memory_get_dirty(ram_addr_t start, ram_addr_t length, unsigned client)
{
    assert(client < DIRTY_MEMORY_NUM && "client < 3");
    if (length == 0) {
        return false;
    }
    // The end is rounded up and the start down, so partly covered pages count. With 4 KiB pages,
    // start 0x1ff0 and length 0x20 give page 1 and end 3, that is pages 1 and 2.
    ram_addr_t end = TARGET_PAGE_ALIGN(start + length) >> TARGET_PAGE_BITS;
    ram_addr_t page = start >> TARGET_PAGE_BITS;
    RCU_READ_LOCK_GUARD();
    DirtyMemoryBlocks *blocks = zatomic_rcu_read(&ram_list.dirty_memory[client]);
    return for_each_dirty_chunk(blocks, page, end, [](uint32_t *map, uint32_t off, uint32_t n) {
        return bitmap_range_has_atomic(map, int32_t(off), int32_t(n), true);
    });
}

static bool physical_memory_all_dirty(ram_addr_t start, ram_addr_t length, unsigned client)
{
    assert(client < DIRTY_MEMORY_NUM && "client < 3");
    if (length == 0) {
        // An empty range has no clean page, so physical_memory_range_includes_clean reports no
        // client for it.
        return true;
    }
    ram_addr_t end = TARGET_PAGE_ALIGN(start + length) >> TARGET_PAGE_BITS;
    ram_addr_t page = start >> TARGET_PAGE_BITS;
    RCU_READ_LOCK_GUARD();
    DirtyMemoryBlocks *blocks = zatomic_rcu_read(&ram_list.dirty_memory[client]);
    // Searches for a clear bit and stops at the first one; the range is all dirty if none turns
    // up.
    return !for_each_dirty_chunk(blocks, page, end,
                                 [](uint32_t *map, uint32_t off, uint32_t n) {
                                     return bitmap_range_has_atomic(map, int32_t(off), int32_t(n), false);
                                 });
}

bool physical_memory_get_dirty_flag(ram_addr_t addr, unsigned client)
{
    return physical_memory_get_dirty(addr, 1, client);
}

bool physical_memory_is_clean(ram_addr_t addr)
{
    bool vga = physical_memory_get_dirty_flag(addr, DIRTY_MEMORY_VGA);
    bool code = physical_memory_get_dirty_flag(addr, DIRTY_MEMORY_CODE);
    bool migration = physical_memory_get_dirty_flag(addr, DIRTY_MEMORY_MIGRATION);
    // One clear bit is enough to make the page clean: a write to it still has something to record
    // until all three clients have their bit set.
    return !(vga && code && migration);
}

// Reduces mask to the clients that have at least one clear bit in the range. A result of 0 means
// that a write there has nothing new to record.
uint8_t physical_memory_range_includes_clean(ram_addr_t start, ram_addr_t length, uint8_t mask)
{
    uint8_t ret = 0;
    for (unsigned client = 0; client < DIRTY_MEMORY_NUM; client++) {
        if ((mask & (1 << client)) && !physical_memory_all_dirty(start, length, client)) {
            ret |= 1 << client;
        }
    }
    return ret;
}

void physical_memory_set_dirty_flag(ram_addr_t addr, unsigned client)
{
    assert(client < DIRTY_MEMORY_NUM && "client < 3");
    ram_addr_t page = addr >> TARGET_PAGE_BITS;
    RCU_READ_LOCK_GUARD();
    DirtyMemoryBlocks *blocks = zatomic_rcu_read(&ram_list.dirty_memory[client]);
    // Page 2^21 + 5 is bit 5 of chunk 1. The chunk must exist already, so dirty_memory_extend has
    // to have covered the page.
    set_bit_atomic(page % DIRTY_MEMORY_BLOCK_SIZE,
                   blocks->blocks[page / DIRTY_MEMORY_BLOCK_SIZE]);
}

void physical_memory_set_dirty_range(ram_addr_t start, ram_addr_t length, uint8_t mask)
{
    if (!mask) {
        return;
    }
    ram_addr_t end = TARGET_PAGE_ALIGN(start + length) >> TARGET_PAGE_BITS;
    ram_addr_t page = start >> TARGET_PAGE_BITS;
    RCU_READ_LOCK_GUARD();
    DirtyMemoryBlocks *blocks[DIRTY_MEMORY_NUM];
    for (int i = 0; i < DIRTY_MEMORY_NUM; i++) {
        blocks[i] = zatomic_rcu_read(&ram_list.dirty_memory[i]);
    }
    // Splits at chunk boundaries as for_each_dirty_chunk does, but in one pass that serves every
    // client in the mask.
    while (page < end) {
        ram_addr_t idx = page / DIRTY_MEMORY_BLOCK_SIZE;
        ram_addr_t offset = page % DIRTY_MEMORY_BLOCK_SIZE;
        ram_addr_t num = MIN(end - page, DIRTY_MEMORY_BLOCK_SIZE - offset);
        if (mask & (1 << DIRTY_MEMORY_MIGRATION)) {
            bitmap_set_atomic(blocks[DIRTY_MEMORY_MIGRATION]->blocks[idx], offset, num);
        }
        if (mask & (1 << DIRTY_MEMORY_VGA)) {
            bitmap_set_atomic(blocks[DIRTY_MEMORY_VGA]->blocks[idx], offset, num);
        }
        if (mask & (1 << DIRTY_MEMORY_CODE)) {
            bitmap_set_atomic(blocks[DIRTY_MEMORY_CODE]->blocks[idx], offset, num);
        }
        page += num;
    }
}

// Clears the client's bits page by page. Without bmap it returns how many were set; with bmap it
// also merges them in there and counts only pages that bmap did not have yet, so a page already
// pending is not counted twice.
uint64_t physical_memory_test_and_clear_dirty(ram_addr_t start, ram_addr_t length,
                                              unsigned client, uint32_t *bmap)
{
    assert(client < DIRTY_MEMORY_NUM && "client < 3");
    if (length == 0) {
        return 0;
    }
    uint64_t num_dirty = 0;
    ram_addr_t end = TARGET_PAGE_ALIGN(start + length) >> TARGET_PAGE_BITS;
    ram_addr_t start_page = start >> TARGET_PAGE_BITS;
    {
        RCU_READ_LOCK_GUARD();
        DirtyMemoryBlocks *blocks = zatomic_rcu_read(&ram_list.dirty_memory[client]);
        RAMBlock *ramblock = zuvo_get_ram_block(start);
        // The whole range must lie in one RAMBlock, because bmap and the region offset passed on
        // below are both relative to that block.
        assert(start >= ramblock->offset &&
               start + length <= ramblock->offset + ramblock->used_length &&
               "start >= ramblock->offset && start + length <= ramblock->offset + "
               "ramblock->used_length");
        ram_addr_t block_first_page = ramblock->offset >> TARGET_PAGE_BITS;
        for (ram_addr_t page = start_page; page < end; page++) {
            ram_addr_t idx = page / DIRTY_MEMORY_BLOCK_SIZE;
            ram_addr_t offset = page % DIRTY_MEMORY_BLOCK_SIZE;
            if (!bitmap_test_and_clear_atomic(blocks->blocks[idx], offset, 1)) {
                continue;
            }
            if (!bmap) {
                num_dirty++;
                continue;
            }
            // bmap starts at the block's first page. If the block begins at page 100, page 135
            // gives k = 35, which is bit 3 of word 1. The update below is not atomic, so the
            // caller must keep other writers away from bmap.
            ram_addr_t k = page - block_first_page;
            uint32_t bit = 1u << (k % 32);
            if (!(bmap[k / 32] & bit)) {
                bmap[k / 32] |= bit;
                num_dirty++;
            }
        }
        // Passed on for the whole page-rounded range, even when no bit in it was set.
        memory_region_clear_dirty_bitmap(ramblock->mr,
                                         (start_page << TARGET_PAGE_BITS) - ramblock->offset,
                                         (end - start_page) << TARGET_PAGE_BITS);
    }
    if (num_dirty && tcg_allowed) {
        tlb_reset_dirty_range_all(start, length);
    }
    return num_dirty;
}

void physical_memory_dirty_bits_cleared(ram_addr_t start, ram_addr_t length)
{
    // Without TCG there is no software TLB to reset, and tlb_reset_dirty_range_all asserts that it
    // is not called then.
    if (tcg_allowed) {
        tlb_reset_dirty_range_all(start, length);
    }
}

DirtyBitmapSnapshot *physical_memory_snapshot_and_clear_dirty(MemoryRegion *mr, hwaddr offset,
                                                              hwaddr length, unsigned client)
{
    ram_addr_t start = memory_region_get_ram_addr(mr);
    assert(start != RAM_ADDR_INVALID && "start != (~(ram_addr_t)0)");
    const ram_addr_t align = (ram_addr_t)32 << TARGET_PAGE_BITS;
    // Widened to multiples of 32 pages so that whole bitmap words can be moved. With 4 KiB pages
    // align is 0x20000: address 0x25000 with length 0x1000 gives first 0x20000, last 0x40000 and
    // 32 bits, or 4 bytes. The snapshot thus covers neighbouring pages too.
    ram_addr_t first = ROUND_DOWN(start + offset, align);
    ram_addr_t last = ROUND_UP(start + offset + length, align);
    ram_addr_t bits = (last - first) >> TARGET_PAGE_BITS;

    // Header and bits share one allocation, which passes to the caller.
    DirtyBitmapSnapshot *snap = static_cast<DirtyBitmapSnapshot *>(
        g_malloc0(sizeof(*snap) + bits / 8));
    snap->start = first;
    snap->end = last;

    {
        RCU_READ_LOCK_GUARD();
        DirtyMemoryBlocks *blocks = zatomic_rcu_read(&ram_list.dirty_memory[client]);
        ram_addr_t page = first >> TARGET_PAGE_BITS;
        ram_addr_t end = last >> TARGET_PAGE_BITS;
        uint32_t *dest = snap->dirty;
        while (page < end) {
            ram_addr_t idx = page / DIRTY_MEMORY_BLOCK_SIZE;
            ram_addr_t ofs = page % DIRTY_MEMORY_BLOCK_SIZE;
            ram_addr_t num = MIN(end - page, DIRTY_MEMORY_BLOCK_SIZE - ofs);
            // Holds because first and last are multiples of 32 pages and so is the chunk size; the
            // word arithmetic below depends on it.
            assert(ofs % 32 == 0 && num % 32 == 0 && "ofs % 32 == 0 && num % 32 == 0");
            // Each word is fetched and zeroed in one atomic step, so a bit set meanwhile by
            // another thread ends up either in the snapshot or in the live bitmap.
            bitmap_copy_and_clear_atomic(dest, blocks->blocks[idx] + ofs / 32, num);
            page += num;
            dest += num / 32;
        }
    }
    if (tcg_allowed) {
        tlb_reset_dirty_range_all(start + offset, length);
    }
    memory_region_clear_dirty_bitmap(mr, offset, length);
    return snap;
}

bool physical_memory_snapshot_get_dirty(DirtyBitmapSnapshot *snap, ram_addr_t start,
                                        ram_addr_t length)
{
    assert(start >= snap->start && "start >= snap->start");
    assert(start + length <= snap->end && "start + length <= snap->end");
    // Bits count from snap->start, not from page 0. With snap->start 0x20000 and 4 KiB pages,
    // address 0x25000 with length 0x1000 tests only bit 5 of word 0.
    ram_addr_t first = (start - snap->start) >> TARGET_PAGE_BITS;
    ram_addr_t last = TARGET_PAGE_ALIGN(start + length - snap->start) >> TARGET_PAGE_BITS;
    for (ram_addr_t page = first; page < last; page++) {
        if (snap->dirty[page / 32] & (1u << (page % 32))) {
            return true;
        }
    }
    return false;
}

uint64_t physical_memory_set_dirty_lebitmap(uint32_t *bitmap, ram_addr_t start,
                                            ram_addr_t pages)
{
    uint64_t num_dirty = 0;
    ram_addr_t page = start >> TARGET_PAGE_BITS;
    // 33 pages take two words. The words are used whole, so the caller must leave the unused bits
    // of the last one clear.
    uint64_t len = (pages + 31) / 32;
    // Input words line up with dirty bitmap words only if the start page is a multiple of 32. They
    // can then be ORed in whole instead of page by page.
    if ((page % 32) == 0 && zuvo_host_page_size() == TARGET_PAGE_SIZE) {
        RCU_READ_LOCK_GUARD();
        DirtyMemoryBlocks *blocks[DIRTY_MEMORY_NUM];
        for (int i = 0; i < DIRTY_MEMORY_NUM; i++) {
            blocks[i] = zatomic_rcu_read(&ram_list.dirty_memory[i]);
        }
        uint64_t idx = page / DIRTY_MEMORY_BLOCK_SIZE;
        // Counted in words within the chunk: page 2^21 + 64 gives idx 1 and offset 2.
        uint64_t offset = (page % DIRTY_MEMORY_BLOCK_SIZE) / 32;
        for (uint64_t k = 0; k < len; k++) {
            uint32_t temp = le32_word(bitmap[k]);
            if (temp) {
                uint32_t nbits = __builtin_popcount(temp);
                // The VGA client gets the bits unconditionally, migration only while dirty
                // tracking is on, and code only under TCG. The slow path picks its clients by the
                // same conditions.
                zatomic_or(&blocks[DIRTY_MEMORY_VGA]->blocks[idx][offset], temp);
                if (global_dirty_tracking) {
                    zatomic_or(&blocks[DIRTY_MEMORY_MIGRATION]->blocks[idx][offset], temp);
                    if (global_dirty_tracking & GLOBAL_DIRTY_DIRTY_RATE) {
                        total_dirty_pages += nbits;
                    }
                }
                num_dirty += nbits;
                if (tcg_allowed) {
                    zatomic_or(&blocks[DIRTY_MEMORY_CODE]->blocks[idx][offset], temp);
                }
            }
            // Past word 65,535 the walk goes on at word 0 of the next chunk.
            if (++offset >= DIRTY_MEMORY_BLOCK_WORDS) {
                offset = 0;
                idx++;
            }
        }
        return num_dirty;
    }
    uint8_t clients = tcg_allowed ? DIRTY_CLIENTS_ALL : DIRTY_CLIENTS_NOCODE;
    if (!global_dirty_tracking) {
        clients &= ~(1 << DIRTY_MEMORY_MIGRATION);
    }
    for (uint64_t k = 0; k < len; k++) {
        uint32_t c = le32_word(bitmap[k]);
        if (!c) {
            continue;
        }
        uint32_t nbits = __builtin_popcount(c);
        if (global_dirty_tracking & GLOBAL_DIRTY_DIRTY_RATE) {
            total_dirty_pages += nbits;
        }
        num_dirty += nbits;
        while (c) {
            // Takes the lowest set bit and removes it, so the loop runs once per dirty page. For k
            // = 2 and c = 0x12 it yields j = 1 and then 4, which are pages 65 and 68 after start.
            int j = __builtin_ctz(c);
            c &= ~(1u << j);
            ram_addr_t page_number = (k * 32 + j);
            physical_memory_set_dirty_range(start + (page_number << TARGET_PAGE_BITS),
                                            TARGET_PAGE_SIZE, clients);
        }
    }
    return num_dirty;
}

void invalidate_and_set_dirty_clients(ram_addr_t addr, hwaddr length, uint8_t dirty_log_mask)
{
    // From here on the mask holds only clients with something left to record. It becomes 0 for an
    // empty range, so the inclusive end addr + length - 1 below is not computed with a length of
    // 0.
    dirty_log_mask = physical_memory_range_includes_clean(addr, length, dirty_log_mask);
    if (dirty_log_mask & (1 << DIRTY_MEMORY_CODE)) {
        assert(tcg_allowed && "(tcg_allowed)");
        tb_invalidate_phys_range(nullptr, addr, addr + length - 1);
        // The code client's bit is left as it is by the call below. Once set, it would drop out of
        // the mask for later writes, and those would no longer invalidate translated code.
        dirty_log_mask &= ~(1 << DIRTY_MEMORY_CODE);
    }
    physical_memory_set_dirty_range(addr, length, dirty_log_mask);
}

void tlb_reset_dirty_range_all(ram_addr_t start, ram_addr_t length)
{
    assert(tcg_allowed && "(tcg_allowed)");
    RCU_READ_LOCK_GUARD();
    ram_addr_t end = TARGET_PAGE_ALIGN(start + length);
    start &= TARGET_PAGE_MASK;
    RAMBlock *block = zuvo_get_ram_block(start);
    // end is exclusive and may be the first byte of the next block, hence end - 1. The range must
    // stay within one block because it is handed on as a single host address and length.
    assert(block == zuvo_get_ram_block(end - 1) && "block == zuvo_get_ram_block(end - 1)");
    uintptr_t start1 = (uintptr_t)zuvo_map_ram_ptr(block, start - block->offset);
    // The first vCPU heads the list of all vCPUs; none exists before the
    // execution engine creates them.
    if (CPUState *cpu = cpus_queue_first()) {
        tlb_reset_dirty(cpu, start1, end - start);
    }
}
