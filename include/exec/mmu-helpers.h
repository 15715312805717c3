// The software MMU's guest load and store entry points: the helpers that
// the slow paths of translated code call (env, address, [value,] MemOpIdx,
// host return address), the run-time forms for the guest CPU's helpers,
// the code loads of the translator, and the atomic lookup under the guest
// atomic helpers.  They perform the access as the MemOp says or leave
// through the guest-exception path.
#pragma once

#include "util/osdep.h"
#include "exec/int128.h"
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

// A writable host pointer to the SIZE guest bytes at ADDR for an atomic
// operation; does not return on a fault, a misaligned address or a page
// that is not plain RAM (the exclusive step takes over).
void *atomic_mmu_lookup(CPUState *cpu, vaddr addr, MemOpIdx oi, int size, uintptr_t retaddr);

// Records the value of an access and runs the plug-in memory callbacks
// armed for RW (1 read, 2 write).
void zuvo_plugin_vcpu_mem_cb(CPUState *cpu, uint64_t vaddr, uint64_t value_low, uint64_t value_high,
                             MemOpIdx oi, int rw);
