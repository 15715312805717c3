// A vCPU record with the engine's words in front of a small architecture
// state, its software TLB set up for the test's lifetime, and helpers that
// read the real entries.
#pragma once

#include "util/osdep.h"
#include "accel/tcg/cpu-neg.h"
#include "exec/cputlb.h"
#include "hw/core/cpu.h"

typedef struct TlbTestCPU {
    CPUState parent_obj;
    CPUNegativeOffsetState neg;
    uint64_t env[8];
} TlbTestCPU;

static_assert(offsetof(TlbTestCPU, neg) == CPU_NEG_OFFSET);
static_assert(offsetof(TlbTestCPU, env) == CPU_NEG_OFFSET + sizeof(CPUNegativeOffsetState));

// Owns a TlbTestCPU whose TLB exists from construction to destruction.
struct TlbCpuHolder {
    TlbTestCPU *rec = new TlbTestCPU();
    CPUState *cpu = &rec->parent_obj;
    explicit TlbCpuHolder(int index = 0)
    {
        cpu->cpu_index = index;
        tlb_init(cpu);
    }
    ~TlbCpuHolder()
    {
        tlb_destroy(cpu);
        delete rec;
    }
    TlbCpuHolder(const TlbCpuHolder &) = delete;
    TlbCpuHolder &operator=(const TlbCpuHolder &) = delete;
};

inline CPUTLBDescFast *tlb_test_fast(CPUState *cpu, int mmu_idx)
{
    return tlb_fast_desc(cpu_tlb(cpu), mmu_idx);
}

inline CPUTLBEntry *tlb_test_entry(CPUState *cpu, int mmu_idx, vaddr addr)
{
    CPUTLBDescFast *fast = tlb_test_fast(cpu, mmu_idx);
    size_t index = (addr >> target_page.bits) & (fast->mask >> CPU_TLB_ENTRY_BITS);
    return &fast->table[index];
}

// The main table holds a usable entry of ADDR's page in MMU_IDX.
inline bool tlb_test_cached(CPUState *cpu, int mmu_idx, vaddr addr)
{
    CPUTLBEntry *te = tlb_test_entry(cpu, mmu_idx, addr);
    vaddr page = addr & vaddr(target_page.mask);
    vaddr mask = vaddr(target_page.mask) | TLBF_INVALID;
    return (te->addr_read & mask) == page || (te->addr_write & mask) == page ||
           (te->addr_code & mask) == page;
}

// Requests for a whole-TLB flush, kept or elided, so far.
inline size_t tlb_test_whole_flushes(CPUState *cpu)
{
    CPUTLBCommon *c = &cpu_tlb(cpu)->c;
    return c->full_flush_count + (c->part_flush_count + c->elide_flush_count) / NB_MMU_MODES;
}
