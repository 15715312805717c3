// Probed block access: a block of up to one page of guest memory is checked
// for its access type as a whole before any element is read or written, so
// an instruction that stores a block never faults halfway through it.
#pragma once

#include "target/i386/cpu.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-ops.h"

typedef struct X86Access {
    target_ulong vaddr = 0;
    // Host addresses of the part in the first page and, when the block
    // crosses into a page that is not contiguous in host memory, of the
    // second part; null where accesses take the slow path.
    void *haddr1 = nullptr;
    void *haddr2 = nullptr;
    uint16_t size = 0;
    uint16_t size1 = 0;
    int mmu_idx = 0;
    CPUX86State *env = nullptr;
    uintptr_t ra = 0;
} X86Access;

// Probes [VADDR, VADDR + SIZE) for TYPE through MMU_IDX, raising its fault.
void access_prepare_mmu(X86Access *ret, CPUX86State *env, vaddr vaddr, unsigned size,
                        MMUAccessType type, int mmu_idx, uintptr_t ra);
// The same with the index of ordinary accesses at the current privilege.
void access_prepare(X86Access *ret, CPUX86State *env, vaddr vaddr, unsigned size,
                    MMUAccessType type, uintptr_t ra);

uint8_t access_ldb(X86Access *ac, vaddr addr);
uint16_t access_ldw(X86Access *ac, vaddr addr);
uint32_t access_ldl(X86Access *ac, vaddr addr);
uint64_t access_ldq(X86Access *ac, vaddr addr);
void access_stb(X86Access *ac, vaddr addr, uint8_t val);
void access_stw(X86Access *ac, vaddr addr, uint16_t val);
void access_stl(X86Access *ac, vaddr addr, uint32_t val);
void access_stq(X86Access *ac, vaddr addr, uint64_t val);
