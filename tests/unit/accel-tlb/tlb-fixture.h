// A vCPU with a real TLB over 8 MiB of guest RAM, the TLB's clock under
// the test's control, and helpers that fill and read entries.
#pragma once

#include "accel-tlb/tlb-cpu.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-ops.h"
#include "accel/tcg/cputlb-internal.h"
#include "system/access-fixture.h"
#include "system/ram_addr.h"
#include "util/host-utils.h"

#include <algorithm>
#include <set>

// Offsets passed to fill, ram_addr_of and ram_host count from here and must stay below RAM_SIZE. A
// 4 MiB page at offset 0x400000 ends exactly at the limit.
constexpr hwaddr RAM_BASE = 0x40000000;
constexpr uint64_t RAM_SIZE = 8 * MiB;

// The TLB's clock reads this, so time stands still until a test changes it.
inline int64_t tlb_test_now;

class TlbTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        finalize_target_page_bits();
        tlb_test_now = 1000 * 1000 * 1000;
        tlb_set_clock_for_test([] { return tlb_test_now; });
        // Static because each test gets a new fixture object: the region is added once per process
        // and reused, so RAM contents and dirty state carry over between tests.
        static MemoryRegion *ram;
        if (!ram) {
            ram = add_ram(RAM_BASE, RAM_SIZE, "tlb-test-ram");
        }
        ram_mr = ram;
        holder = std::make_unique<TlbCpuHolder>(1);
        cpu = holder->cpu;
        cpu->cc = &cc;
        cpu_address_space_init(cpu, 0, "cpu-memory", get_system_memory());
    }
    void TearDown() override
    {
        // Watchpoints and address spaces go while the vCPU record still exists. The holder then
        // destroys the TLB and frees the record, leaving cpu dangling, and the clock is restored
        // after that.
        cpu_watchpoint_remove_all(cpu, ~0);
        cpu_destroy_address_spaces(cpu);
        holder.reset();
        tlb_set_clock_for_test(nullptr);
        MemoryAccessTest::TearDown();
    }
    // Maps virtual ADDR to RAM offset OFFSET in MMU_IDX.
    void fill(int mmu_idx, vaddr addr, hwaddr offset, int prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC,
              bool global = false, int lg_page_size = TARGET_PAGE_BITS)
    {
        RCU_READ_LOCK_GUARD();
        CPUTLBEntryFull full = {
            .phys_addr = RAM_BASE + offset,
            .attrs = MEMTXATTRS_UNSPECIFIED,
            .prot = uint8_t(prot),
            .lg_page_size = uint8_t(lg_page_size),
            .global = global,
        };
        tlb_set_page_full(cpu, mmu_idx, addr, &full);
    }
    static bool tlb_entry_empty(const CPUTLBEntry *te)
    {
        // All three words must be all ones: a live read-only entry also has UINT64_MAX in
        // addr_write.
        return te->addr_read == UINT64_MAX && te->addr_write == UINT64_MAX &&
               te->addr_code == UINT64_MAX;
    }
    size_t live_entries(int mmu_idx)
    {
        CPUTLBDescFast *fast = tlb_test_fast(cpu, mmu_idx);
        size_t n = 0;
        // Walks the table itself rather than trusting n_used_entries, so tests can check that
        // counter against it.
        for (size_t i = 0; i < tlb_n_entries(fast); i++) {
            n += !tlb_entry_empty(&fast->table[i]);
        }
        return n;
    }
    ram_addr_t ram_addr_of(hwaddr offset) { return memory_region_get_ram_addr(ram_mr) + offset; }
    void *ram_host(hwaddr offset)
    {
        return static_cast<uint8_t *>(memory_region_get_ram_ptr(ram_mr)) + offset;
    }
    CPUClass cc = {};
    std::unique_ptr<TlbCpuHolder> holder;
    CPUState *cpu = nullptr;
    MemoryRegion *ram_mr = nullptr;
};
