// The test guest's memory side: loads and stores of 1 to 16 bytes in both
// byte orders, compare-and-swap and fetch-add, a one-level page table in
// guest RAM with two MMU indexes, and extra pages behind the RAM (a logged
// device page, a failing device page, a discard-write page).
#pragma once

#include "test-target.h"
#include "exec/translator.h"

#include <functional>
#include <vector>

// Opcodes; MOP is a 16-bit little-endian word: the MemOp in bits 0-11 and
// the MMU index in bits 12-15.  64-bit values use the register pair d, d+1
// (low first), 128-bit values d..d+3.
enum TestMemOpcode : uint8_t {
    TOP_LD = 0x50,        // d, a, mop: d = [a]
    TOP_ST = 0x51,        // s, a, mop: [a] = s
    TOP_CMPXCHG = 0x52,   // d, a, c, n, mop: d = [a]; if d == c then [a] = n (32 bits and less)
    TOP_FETCH_ADD = 0x53, // d, a, s, mop: d = [a]; [a] += s
};

#define TEST_EXCP_PAGE_FAULT 14
#define TEST_EXCP_ALIGN 17

// The extra pages: a device that logs its accesses over 4 KiB of bytes,
// a device whose every access fails, and a read-only RAM page.
#define TEST_DEV_BASE 0x200000
#define TEST_FAIL_BASE 0x201000
#define TEST_ROM_BASE 0x202000

// Page-table entry bits (one 32-bit entry per 4 KiB page of the low 4 MiB).
#define TEST_PTE_R 0x01
#define TEST_PTE_W 0x02
#define TEST_PTE_X 0x04
#define TEST_PTE_U 0x08 // reachable from MMU index 1
#define TEST_PTE_G 0x10 // global
#define TEST_PTE_L 0x20 // part of a 64 KiB mapping
#define TEST_PTE_S 0x40 // a mapping below page size (1 KiB)
#define TEST_PTE_ADDR 0xfffff000u

struct TestMmuState {
    // 0: virtual = physical, every access allowed.
    uint32_t pt_base = 0;
    uint32_t fault_addr = 0;
    uint32_t fault_type = 0;
    uint32_t fills = 0;
    // Runs at the start of every fill (a page walk that changes the TLB).
    std::function<void(CPUState *cs, vaddr addr)> before_fill;
};
TestMmuState *test_mmu(CPUState *cs);

struct TestDevAccess {
    bool write;
    uint32_t offset;
    unsigned size;
    uint64_t value;
};
// The logged device's bytes and its log (both under the BZL or lock-free).
uint8_t *test_dev_bytes(void);
std::vector<TestDevAccess> &test_dev_log(void);
// Makes the logged device lock-free (no BZL around its accesses).
void test_dev_set_lockless(bool lockless);

// Hooks of the test guest: the vCPU's own address space and software TLB,
// made at creation and freed with it.
void test_mmu_attach(CPUState *cs);
void test_mmu_detach(CPUState *cs);
void test_mem_init(void);
bool test_translate_mem(DisasContextBase *db, CPUState *cs, uint8_t op);
bool test_tlb_fill(CPUState *cs, vaddr addr, int size, MMUAccessType type, int mmu_idx, bool probe,
                   uintptr_t ra);
[[noreturn]] void test_do_unaligned_access(CPUState *cs, vaddr addr, MMUAccessType type,
                                           int mmu_idx, uintptr_t ra);

// Program builders for the new instructions.
void test_prog_ld(TestProg &p, int d, int a, MemOp mop, int mmu_idx = 0);
void test_prog_st(TestProg &p, int s, int a, MemOp mop, int mmu_idx = 0);
void test_prog_cmpxchg(TestProg &p, int d, int a, int c, int n, MemOp mop, int mmu_idx = 0);
void test_prog_fetch_add(TestProg &p, int d, int a, int s, MemOp mop, int mmu_idx = 0);

// "r += 1; [a] = r" (32 bits): a loop's progress kept in guest memory, where
// another thread can watch it while the vCPU runs; the guest registers in
// env show it only once the vCPU is out of guest code.
void test_prog_count(TestProg &p, int r, int a);
// The counter's value as another thread sees it now.
uint32_t test_read_count(uint32_t addr);
