// The software MMU's load and store helpers that the slow paths of guest
// memory accesses in translated code call.  They perform the access as the
// MemOp says or leave through the guest-exception path.
#pragma once

#include "util/osdep.h"
#include "exec/int128.h"

typedef uint32_t MemOpIdx;

uint64_t helper_ldub_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
uint64_t helper_lduw_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
uint64_t helper_ldul_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
uint64_t helper_ldq_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
Int128 helper_ld16_mmu(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra);
void helper_stb_mmu(void *env, uint64_t addr, uint32_t val, MemOpIdx oi, uintptr_t ra);
void helper_stw_mmu(void *env, uint64_t addr, uint32_t val, MemOpIdx oi, uintptr_t ra);
void helper_stl_mmu(void *env, uint64_t addr, uint32_t val, MemOpIdx oi, uintptr_t ra);
void helper_stq_mmu(void *env, uint64_t addr, uint64_t val, MemOpIdx oi, uintptr_t ra);
void helper_st16_mmu(void *env, uint64_t addr, Int128 val, MemOpIdx oi, uintptr_t ra);
