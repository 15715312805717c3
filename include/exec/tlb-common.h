// The software TLB as generated code reads it: 32-byte entries and the fast
// descriptor of each MMU index, kept by the engine directly in front of the
// CPU state so that the descriptor of index k is at env - 16 * (k + 5).
#pragma once

#include "util/osdep.h"

#define NB_MMU_MODES 22
#define CPU_TLB_ENTRY_BITS 5

typedef struct CPUTLBEntry {
    // Page-aligned guest address of a valid entry; flag bits below the page
    // offset send that kind of access to the slow path.
    uint64_t addr_read = 0;
    uint64_t addr_write = 0;
    uint64_t addr_code = 0;
    // host address = guest address + addend
    uintptr_t addend = 0;
} CPUTLBEntry;

static_assert(sizeof(CPUTLBEntry) == 1 << CPU_TLB_ENTRY_BITS);
static_assert(std::is_standard_layout_v<CPUTLBEntry>);
static_assert(offsetof(CPUTLBEntry, addr_read) == 0);
static_assert(offsetof(CPUTLBEntry, addr_write) == 8);
static_assert(offsetof(CPUTLBEntry, addr_code) == 16);
static_assert(offsetof(CPUTLBEntry, addend) == 24);

typedef struct CPUTLBDescFast {
    // (number of entries - 1) << CPU_TLB_ENTRY_BITS
    uintptr_t mask = 0;
    CPUTLBEntry *table = nullptr;
} CPUTLBDescFast;

static_assert(sizeof(CPUTLBDescFast) == 16);
static_assert(offsetof(CPUTLBDescFast, table) == 8);

// Byte offset from the env pointer to the fast descriptor of MMU index K.
static inline constexpr int tlb_mask_table_ofs(int k)
{
    return -16 * (k + 5);
}

// The software TLB as it lies in front of the CPU state.  The descriptors
// that generated code reads come last, highest MMU index first, so that
// index k's fast descriptor is at env - 16 * (k + 5); the TLB's other
// records (common state, per-index descriptors) go before them.
typedef struct CPUTLB {
    CPUTLBDescFast f_rev[NB_MMU_MODES] = {};
} CPUTLB;

static_assert(std::is_standard_layout_v<CPUTLB>);
static_assert(offsetof(CPUTLB, f_rev) + sizeof(CPUTLBDescFast) * NB_MMU_MODES == sizeof(CPUTLB));

// The fast descriptor of MMU index K.
static inline CPUTLBDescFast *tlb_fast_desc(CPUTLB *tlb, int k)
{
    return &tlb->f_rev[NB_MMU_MODES - 1 - k];
}
