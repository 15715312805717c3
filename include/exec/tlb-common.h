// The software TLB of a vCPU: what generated code reads inline (32-byte
// entries and the 16-byte fast descriptor of each MMU index, kept directly
// in front of the CPU state) and the slow-path bookkeeping beside it.
#pragma once

#include "util/osdep.h"
#include "exec/hwaddr.h"
#include "exec/memattrs.h"
#include "exec/vaddr.h"
#include "util/thread.h"

#define NB_MMU_MODES 22
#define CPU_TLB_ENTRY_BITS 5
#define CPU_VTLB_SIZE 8
// Bounds of a main table, in log2 entries.
#define CPU_TLB_DYN_MIN_BITS 6
#define CPU_TLB_DYN_DEFAULT_BITS 8
// Entry pointers per MMU index that generated code's short probe reads.
// Sites take them in turn, block after block: with 16 a boot to the shell
// found the slot's entry wrong for 32 % of its accesses, with 128 for 18 %.
#define TLB_PROBE_SLOTS 128

// Bit I names MMU index I.
typedef uint32_t MMUIdxMap;
#define ALL_MMUIDX_BITS ((MMUIdxMap(1) << NB_MMU_MODES) - 1)

typedef struct MemoryRegionSection MemoryRegionSection;

// Slow flags: kept per access type in the full entry, summarised in the
// comparator by TLBF_FORCE_SLOW.
#define TLBF_BSWAP 0x01
#define TLBF_WATCHPOINT 0x02
#define TLBF_CHECK_ALIGNED 0x04
#define TLBF_DISCARD_WRITE 0x08
#define TLBF_MMIO 0x10
// Comparator flags: above every alignment bit the inline probe folds into
// its compare, below the smallest page.
#define TLBF_INVALID 0x40
#define TLBF_NOTDIRTY 0x80
#define TLBF_FORCE_SLOW 0x100
#define TLBF_COMPARE_MASK 0x1c0
#define TLBF_SLOW_MASK 0x1f

typedef struct CPUTLBEntry {
    // Page-aligned guest address OR-ed with comparator flags, or all ones
    // when the access type is not permitted (an empty entry has three).
    union {
        struct {
            uint64_t addr_read;
            uint64_t addr_write;
            uint64_t addr_code;
            // host address = guest address + addend
            uintptr_t addend;
        };
        // Indexed by MMUAccessType.
        uint64_t addr_idx[4];
    };
} CPUTLBEntry;

static_assert(sizeof(CPUTLBEntry) == 1 << CPU_TLB_ENTRY_BITS);
static_assert(std::is_standard_layout_v<CPUTLBEntry>);
static_assert(offsetof(CPUTLBEntry, addr_read) == 0);
static_assert(offsetof(CPUTLBEntry, addr_write) == 8);
static_assert(offsetof(CPUTLBEntry, addr_code) == 16);
static_assert(offsetof(CPUTLBEntry, addend) == 24);

// The slow-path data of one entry.
typedef struct CPUTLBEntryFull {
    // RAM: ram_addr_t of the page minus the virtual page; I/O and ROM
    // devices: offset in the region minus the virtual page.
    hwaddr xlat_offset = 0;
    MemoryRegionSection *section = nullptr;
    hwaddr phys_addr = 0;
    MemTxAttrs attrs = {};
    uint8_t prot = 0;
    uint8_t lg_page_size = 0;
    uint8_t tlb_fill_flags = 0;
    bool global = false;
    // Indexed by MMUAccessType.
    uint8_t slow_flags[3] = {};
    uint8_t extra[3] = {};
} CPUTLBEntryFull;

typedef struct CPUTLBDescFast {
    // (number of entries - 1) << CPU_TLB_ENTRY_BITS
    uintptr_t mask = 0;
    CPUTLBEntry *table = nullptr;
} CPUTLBDescFast;

static_assert(sizeof(CPUTLBDescFast) == 16);
static_assert(offsetof(CPUTLBDescFast, table) == 8);

// An entry with every comparator all ones (the invalid bit, and low bits no
// compare value has): a slot that points at it sends its site to the full
// probe.
inline constexpr CPUTLBEntry tlb_probe_slot_empty = {{{.addr_read = ~uint64_t(0),
                                                       .addr_write = ~uint64_t(0),
                                                       .addr_code = ~uint64_t(0),
                                                       .addend = 0}}};

// The short probe of generated code: each access site reads one slot,
// compares its address with the entry the slot points at and, on a match,
// uses that entry's addend; otherwise it hashes as the full probe does and
// stores the entry it found in the slot.  A slot points at an entry of the
// current main table or at tlb_probe_slot_empty, so a slot hit on the
// access's own page is exactly the full probe's hit: an entry holds a page
// only at that page's own index.  (The compare is on the page of the last
// byte; the site checks that the first is in it too.)  Only freeing the
// table can break that, and it resets the slots.
struct TLBProbeSlots {
    const CPUTLBEntry *slot[TLB_PROBE_SLOTS];
    TLBProbeSlots() { reset(); }
    void reset()
    {
        for (const CPUTLBEntry *&p : slot) {
            p = &tlb_probe_slot_empty;
        }
    }
};

// The slow-path data of one MMU index.
typedef struct CPUTLBDesc {
    // Region of large pages outside the 2 MiB bitmap; all ones for none.
    vaddr large_page_addr = 0;
    vaddr large_page_mask = 0;
    // The resize window, on the monotonic clock.
    int64_t window_begin_ns = 0;
    size_t window_max_entries = 0;
    size_t n_used_entries = 0;
    // Victim insertions so far; 0 when the victim TLB is empty.
    size_t vindex = 0;
    // Victim hits and fills that evicted another page since the last
    // flush, and whether a flush has been asked for on their account (see
    // tlb_note_conflict_locked).
    size_t conflict_misses = 0;
    bool grow_queued = false;
    CPUTLBEntry vtable[CPU_VTLB_SIZE] = {};
    CPUTLBEntryFull vfulltlb[CPU_VTLB_SIZE] = {};
    CPUTLBEntryFull *fulltlb = nullptr;
    // Bit W: word W of the bitmap may be non-zero.
    uint32_t large_page_2m_dirty = 0;
    // One bit per 2 MiB of the lower 4 GiB holding a 2 or 4 MiB page.
    uint64_t large_page_2m_bitmap[32] = {};
    // Bit K: chunk K (of 64) of the main table may hold entries.
    uint64_t dirty_chunks = 0;
    uint32_t *dirty_indices = nullptr;
    uint32_t *nonglobal_indices = nullptr;
    // A count equal to its capacity means that the list overflowed.
    uint32_t dirty_cap = 0;
    uint32_t dirty_count = 0;
    uint32_t nonglobal_cap = 0;
    uint32_t nonglobal_count = 0;
    uint32_t global_count = 0;
    uint8_t dirty_chunk_shift = 0;
    TLBProbeSlots probe_slots;
} CPUTLBDesc;

typedef struct CPUTLBCommon {
    // Held for every write of entries, lists and counters.
    ZuvoSpin lock = {};
    // Bit I: index I may hold entries since its last full flush.
    MMUIdxMap dirty = 0;
    size_t full_flush_count = 0;
    size_t part_flush_count = 0;
    size_t elide_flush_count = 0;
} CPUTLBCommon;

// The fast descriptors are in reverse index order, so that index K lies
// 16 * K bytes further below the CPU state than index 0.
typedef struct alignas(16) CPUTLB {
    CPUTLBCommon c = {};
    CPUTLBDesc d[NB_MMU_MODES] = {};
    CPUTLBDescFast f[NB_MMU_MODES] = {};
} CPUTLB;

static_assert(std::is_standard_layout_v<CPUTLB>);
static_assert(offsetof(CPUTLB, f) + sizeof(((CPUTLB *)0)->f) == sizeof(CPUTLB));

static inline constexpr int mmuidx_to_fast_index(int mmu_idx)
{
    return NB_MMU_MODES - 1 - mmu_idx;
}

// The fast descriptor of MMU index K.
static inline CPUTLBDescFast *tlb_fast_desc(CPUTLB *tlb, int k)
{
    return &tlb->f[mmuidx_to_fast_index(k)];
}

// The words of the execution engine between the TLB and the CPU state.
#define TLB_NEG_TAIL_BYTES 64

// Byte offset from the env pointer to the fast descriptor of MMU index K.
static inline constexpr int tlb_mask_table_ofs(int k)
{
    return -TLB_NEG_TAIL_BYTES - 16 * (k + 1);
}
static_assert(tlb_mask_table_ofs(0) == -16 * 5);
