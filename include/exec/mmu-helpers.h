// The software MMU's guest load and store entry points: the helpers that
// the slow paths of translated code call (env, address, [value,] MemOpIdx,
// host return address), the run-time forms for the guest CPU's helpers,
// the code loads of the translator, and the atomic lookup under the guest
// atomic helpers.  They perform the access as the MemOp says or leave
// through the guest-exception path.
#pragma once

#include "util/osdep.h"
#include "exec/int128.h"
#include "exec/memattrs.h"
#include "exec/memop.h"
#include "exec/vaddr.h"

typedef struct CPUState CPUState;
typedef struct TCGHelperInfo TCGHelperInfo;

uint64_t helper_ldub_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
uint64_t helper_lduw_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
uint64_t helper_ldul_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
uint64_t helper_ldq_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
uint64_t helper_ldsb_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
uint64_t helper_ldsw_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
uint64_t helper_ldsl_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
Int128 helper_ld16_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
void helper_stb_mmu(void *env, uint64_t addr, uint32_t val, MemOpIdx oi, uintptr_t ra);
void helper_stw_mmu(void *env, uint64_t addr, uint32_t val, MemOpIdx oi, uintptr_t ra);
void helper_stl_mmu(void *env, uint64_t addr, uint32_t val, MemOpIdx oi, uintptr_t ra);
void helper_stq_mmu(void *env, uint64_t addr, uint64_t val, MemOpIdx oi, uintptr_t ra);
void helper_st16_mmu(void *env, uint64_t addr, Int128 val, MemOpIdx oi, uintptr_t ra);

// 16-byte accesses called as ordinary helpers (their own return address).
Int128 helper_ld_i128(void *env, uint64_t addr, MemOpIdx oi);
void helper_st_i128(void *env, uint64_t addr, Int128 val, MemOpIdx oi);
extern TCGHelperInfo helper_info_ld_i128;
extern TCGHelperInfo helper_info_st_i128;

// Run-time accesses; each reports itself to memory plug-ins.
uint8_t cpu_ldb_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra);
uint16_t cpu_ldw_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra);
uint32_t cpu_ldl_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra);
uint64_t cpu_ldq_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra);
Int128 cpu_ld16_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra);
void cpu_stb_mmu(void *env, vaddr addr, uint8_t val, MemOpIdx oi, uintptr_t ra);
void cpu_stw_mmu(void *env, vaddr addr, uint16_t val, MemOpIdx oi, uintptr_t ra);
void cpu_stl_mmu(void *env, vaddr addr, uint32_t val, MemOpIdx oi, uintptr_t ra);
void cpu_stq_mmu(void *env, vaddr addr, uint64_t val, MemOpIdx oi, uintptr_t ra);
void cpu_st16_mmu(void *env, vaddr addr, Int128 val, MemOpIdx oi, uintptr_t ra);

// Instruction fetch; no plug-in report.
uint8_t cpu_ldb_code_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra);
uint16_t cpu_ldw_code_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra);
uint32_t cpu_ldl_code_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra);
uint64_t cpu_ldq_code_mmu(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra);

// The host's locked instructions are atomic on an operand inside one
// 64-byte cache line, aligned or not.  One that splits a line is a split
// lock, which the host may slow for the whole machine or fault where its
// kernel forbids them, and one that crosses a page has no one host pointer:
// neither is made as one host atomic.  The 16-byte compare-exchange needs
// its operand aligned.
static constexpr unsigned HOST_LOCK_LINE_SIZE = 64;
static inline bool atomic_operand_splits(vaddr addr, unsigned size)
{
    if (size >= 16) {
        return addr & (size - 1);
    }
    return ((addr ^ (addr + size - 1)) & ~(vaddr)(HOST_LOCK_LINE_SIZE - 1)) != 0;
}

// A writable host pointer to the SIZE guest bytes at ADDR for an atomic
// operation; does not return on a fault.  For an operand that splits a
// host cache line (see atomic_operand_splits) or a page that is not plain
// RAM the exclusive step takes over, but in a
// serial context, where the result is null: the caller makes the access as
// a plain load and store (no other vCPU runs between them).
void *atomic_mmu_lookup(CPUState *cpu, vaddr addr, MemOpIdx oi, int size, uintptr_t retaddr);

// Records the value of an access and runs the plug-in memory callbacks
// armed for RW (1 read, 2 write).
void zuvo_plugin_vcpu_mem_cb(CPUState *cpu, uint64_t vaddr, uint64_t value_low, uint64_t value_high,
                             MemOpIdx oi, int rw);

// ---- Probes and translations ---------------------------------------------------------

typedef struct CPUTLBEntryFull CPUTLBEntryFull;
typedef struct MemoryRegion MemoryRegion;
typedef uint64_t tb_page_addr_t;

// Probe result flag: plug-in memory callbacks want every access reported,
// so no host pointer is given.
#define TLB_PLUGIN_MEM_CBS 0x100

// The TLB flags of the page of ADDR for the access type (faulting unless
// NONFAULT; a failed non-faulting probe gives TLBF_INVALID and nulls),
// with the host address when the page may be used directly.  A write to a
// clean RAM page is marked dirty here.
int probe_access_full(void *env, vaddr addr, int size, int access_type, int mmu_idx, bool nonfault,
                      void **phost, CPUTLBEntryFull **pfull, uintptr_t retaddr);
// Never faults and ignores plug-ins; PHOST and PFULL may be null.
int probe_access_full_mmu(void *env, vaddr addr, int size, int access_type, int mmu_idx,
                          void **phost, CPUTLBEntryFull **pfull);
int probe_access_flags(void *env, vaddr addr, int size, int access_type, int mmu_idx, bool nonfault,
                       void **phost, uintptr_t retaddr);
// The host address of SIZE bytes in one page, after watchpoints and the
// not-dirty write; null for device pages and for SIZE 0.
void *probe_access(void *env, vaddr addr, int size, int access_type, int mmu_idx,
                   uintptr_t retaddr);
// Non-faulting: null whenever the page cannot be used directly.
void *tlb_vaddr_to_host(void *env, vaddr addr, int access_type, int mmu_idx);

// The RAM address of the guest code at ADDR (-1 when it is not RAM or is
// mapped below page size), with its host address and whether the mapping
// is global.
tb_page_addr_t get_page_addr_code_hostp_global(CPUState *cpu, vaddr addr, void **hostp,
                                               bool *is_global);

// What a plug-in learns of the physical side of an access.
struct zuvo_plugin_hwaddr {
    bool is_io = false;
    bool is_store = false;
    uint64_t phys_addr = 0;
    MemoryRegion *mr = nullptr;
};
// Fills DATA from the TLB entry that the access just used; false when the
// entry is not there any more.
bool tlb_plugin_lookup(CPUState *cpu, vaddr addr, int mmu_idx, bool is_store,
                       struct zuvo_plugin_hwaddr *data);

// The address of the second page of a crossing access for 32-bit guests,
// and for guests whose accesses never wrap.
vaddr cpu_pointer_wrap_uint32(CPUState *cs, int idx, vaddr res, vaddr base);
vaddr cpu_pointer_wrap_notreached(CPUState *cs, int idx, vaddr res, vaddr base);

// Watchpoints: the flags of those overlapping [addr, addr + len), and the
// check of an access (FLAGS: 1 read, 2 write) that stops the vCPU on a hit.
int cpu_watchpoint_address_matches(CPUState *cpu, vaddr addr, vaddr len);
void cpu_check_watchpoint(CPUState *cpu, vaddr addr, vaddr len, MemTxAttrs attrs, int flags,
                          uintptr_t ra);
