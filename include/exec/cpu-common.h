// What the memory API needs of the execution engine: the fixed guest page
// geometry, the accelerator flags, the guest byte order, and the hooks that
// keep translated code and the software TLB in step with RAM writes.
#pragma once

#include "util/osdep.h"
#include "exec/hwaddr.h"
#include "exec/vaddr.h"

typedef struct CPUState CPUState;

// All ones is the invalid RAM address.
typedef uint64_t ram_addr_t;
#define RAM_ADDR_INVALID (~(ram_addr_t)0)
#define RAM_ADDR_MAX UINT64_MAX
#define RAM_ADDR_FMT "%" PRIx64

// The guest page size: open until finalize_target_page_bits decides it.
typedef struct TargetPageBits {
    bool decided = false;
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

// The accelerator in use, set when it is attached to the machine; no
// hardware accelerator exists in this program.
extern bool tcg_allowed;
extern bool kvm_allowed;

bool target_big_endian(void);

// Discards translated code overlapping [start, last].
void tb_invalidate_phys_range(CPUState *cpu, ram_addr_t start, ram_addr_t last);
// Makes write entries of [start, start + length) of the vCPU's TLB take the
// slow path again.
void tlb_reset_dirty(CPUState *cpu, uintptr_t start, uintptr_t length);
// Flushes the vCPU's whole software TLB, or the entries of one guest page.
void tlb_flush(CPUState *cpu);
void tlb_flush_page(CPUState *cpu, vaddr addr);

// Page protection bits of a software TLB fill.
#define PAGE_READ 0x0001
#define PAGE_WRITE 0x0002
#define PAGE_EXEC 0x0004

typedef struct AddressSpace AddressSpace;
typedef struct MemoryRegion MemoryRegion;
typedef struct MemoryRegionSection MemoryRegionSection;
typedef struct CPUAddressSpace CPUAddressSpace;

// Creates address space ASIDX of the vCPU over MR, named "PREFIX-INDEX";
// index 0 is also the vCPU's default address space.
void cpu_address_space_init(CPUState *cpu, int asidx, const char *prefix, MemoryRegion *mr);
AddressSpace *cpu_get_address_space(CPUState *cpu, int asidx);
void cpu_destroy_address_spaces(CPUState *cpu);

// The vCPU's record of the IOMMU regions it translated through; each one's
// unmap event flushes the vCPU's TLB.
void tcg_iommu_init_notifier_list(CPUState *cpu);
void tcg_iommu_free_notifier_list(CPUState *cpu);
