// What the memory API needs of the execution engine: the fixed guest page
// geometry, the accelerator flags, the guest byte order, and the hooks that
// keep translated code and the software TLB in step with RAM writes.
#pragma once

#include "util/osdep.h"
#include "exec/hwaddr.h"

typedef struct CPUState CPUState;

// All ones is the invalid RAM address.
typedef uint64_t ram_addr_t;
#define RAM_ADDR_INVALID (~(ram_addr_t)0)
#define RAM_ADDR_MAX UINT64_MAX
#define RAM_ADDR_FMT "%" PRIx64

typedef struct TargetPageBits {
    int bits = 0;
    int64_t mask = 0;
} TargetPageBits;

extern TargetPageBits target_page;

#define TARGET_PAGE_BITS 12
#define TARGET_PAGE_SIZE (1 << TARGET_PAGE_BITS)
#define TARGET_PAGE_MASK ((int64_t)-1 << TARGET_PAGE_BITS)
#define TARGET_PAGE_ALIGN(addr) (((addr) + TARGET_PAGE_SIZE - 1) & TARGET_PAGE_MASK)

// Fixes the guest page size; called once at memory start-up.
void finalize_target_page_bits(void);

// Translated code is always in use; no hardware accelerator exists.
extern bool tcg_allowed;
extern bool kvm_allowed;

bool target_big_endian(void);

// Discards translated code overlapping [start, last].
void tb_invalidate_phys_range(CPUState *cpu, ram_addr_t start, ram_addr_t last);
// Makes write entries of [start, start + length) of the vCPU's TLB take the
// slow path again.
void tlb_reset_dirty(CPUState *cpu, uintptr_t start, uintptr_t length);
