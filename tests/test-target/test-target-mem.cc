// The test guest's memory instructions, page table and extra pages (see
// the header).  The page walk reads the table with the physical address
// space's own accessors; a missing or forbidden mapping raises
// TEST_EXCP_PAGE_FAULT with the address and access type recorded.
#include "test-target-mem.h"

#include "exec/cputlb.h"
#include "exec/translator.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "tcg/tcg-op-ldst.h"
#include "tcg/tcg-op.h"
#include "util/atomic.h"
#include "util/error.h"

#include <mutex>

// One slot for each cpu_index from 0 to 63. The array outlives the vCPUs, so a new vCPU that
// reuses an index starts clean only because test_mmu_attach resets its slot.
static TestMmuState mmu_states[64];

TestMmuState *test_mmu(CPUState *cs)
{
    assert(cs->cpu_index >= 0 && cs->cpu_index < 64);
    return &mmu_states[cs->cpu_index];
}

void test_mmu_attach(CPUState *cs)
{
    *test_mmu(cs) = TestMmuState{};
    // The BZL is taken only when the calling thread does not hold it, and released only if it was
    // taken here, so attach works from both kinds of caller and leaves the lock as it found it.
    bool locked = bzl_locked();
    if (!locked) {
        bzl_lock();
    }
    cpu_address_space_init(cs, 0, "test-cpu-memory", get_system_memory());
    if (!locked) {
        bzl_unlock();
    }
    // A TLB that is already set up is kept as it is.
    if (!cs->tlb_initialized) {
        tlb_init(cs);
    }
}

void test_mmu_detach(CPUState *cs)
{
    tlb_destroy(cs);
    bool locked = bzl_locked();
    if (!locked) {
        bzl_lock();
    }
    cpu_destroy_address_spaces(cs);
    if (!locked) {
        bzl_unlock();
    }
}

// ---- Extra pages ---------------------------------------------------------------------

static uint8_t dev_bytes[4096];
static std::vector<TestDevAccess> dev_log;
static MemoryRegion *dev_mr;

uint8_t *test_dev_bytes(void)
{
    return dev_bytes;
}

std::vector<TestDevAccess> &test_dev_log(void)
{
    return dev_log;
}

static uint64_t dev_read(void *, hwaddr addr, unsigned size)
{
    uint64_t v = 0;
    // V starts as zero and the copy fills its low SIZE bytes, so on a little-endian host a short
    // read comes back zero-extended, and the log holds that same value.
    memcpy(&v, dev_bytes + addr, size);
    dev_log.push_back({false, (uint32_t)addr, size, v});
    return v;
}

static void dev_write(void *, hwaddr addr, uint64_t val, unsigned size)
{
    memcpy(dev_bytes + addr, &val, size);
    dev_log.push_back({true, (uint32_t)addr, size, val});
}

static MemTxResult fail_read(void *, hwaddr, uint64_t *, unsigned, MemTxAttrs)
{
    return MEMTX_DECODE_ERROR;
}

static MemTxResult fail_write(void *, hwaddr, uint64_t, unsigned, MemTxAttrs)
{
    return MEMTX_DECODE_ERROR;
}

// Fills in what both devices share. The impl limits equal the valid ones, so an access of 1 to 8
// bytes, aligned or not, can reach the callback in one piece and be logged with the size it was
// made with.
static MemoryRegionOps any_size_ops(MemoryRegionOps o)
{
    o.endianness = DEVICE_LITTLE_ENDIAN;
    o.valid.min_access_size = o.impl.min_access_size = 1;
    o.valid.max_access_size = o.impl.max_access_size = 8;
    o.valid.unaligned = o.impl.unaligned = true;
    return o;
}

static const MemoryRegionOps dev_ops = any_size_ops({.read = dev_read, .write = dev_write});
static const MemoryRegionOps fail_ops =
    any_size_ops({.read_with_attrs = fail_read, .write_with_attrs = fail_write});

// Needs test_mem_init to have run, since dev_mr is null until then.
void test_dev_set_lockless(bool lockless)
{
    dev_mr->lockless_io = lockless;
}

// Run once, before a test touches the extra pages. The regions stay in the system address space
// and are not freed here.
void test_mem_init(void)
{
    dev_mr = g_new0(MemoryRegion, 1);
    memory_region_init_io(dev_mr, nullptr, &dev_ops, nullptr, "test-target.dev", 4096);
    memory_region_add_subregion(get_system_memory(), TEST_DEV_BASE, dev_mr);
    MemoryRegion *fail = g_new0(MemoryRegion, 1);
    memory_region_init_io(fail, nullptr, &fail_ops, nullptr, "test-target.fail", 4096);
    memory_region_add_subregion(get_system_memory(), TEST_FAIL_BASE, fail);
    MemoryRegion *rom = g_new0(MemoryRegion, 1);
    memory_region_init_rom(rom, nullptr, "test-target.rom", 4096, &error_abort);
    memory_region_add_subregion(get_system_memory(), TEST_ROM_BASE, rom);
}

// ---- The page table ------------------------------------------------------------------

bool test_tlb_fill(CPUState *cs, vaddr addr, int, MMUAccessType type, int mmu_idx, bool probe,
                   uintptr_t ra)
{
    TestMmuState *m = test_mmu(cs);
    CPUTLBEntryFull full = {};
    full.attrs = MEMTXATTRS_UNSPECIFIED;
    // Counts every call, including probes and fills that end in a fault.
    m->fills++;
    // The hook runs before pt_base and the entry are read, so a table change it makes already
    // applies to this fill.
    if (m->before_fill) {
        m->before_fill(cs, addr);
    }
    if (!m->pt_base) {
        full.phys_addr = addr & TARGET_PAGE_MASK;
        full.prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
        full.lg_page_size = TARGET_PAGE_BITS;
        tlb_set_page_full(cs, mmu_idx, addr, &full);
        return true;
    }
    uint32_t pte = 0;
    // The table has 1024 entries. Address 0x5123 is page 5, so its entry lies at pt_base + 20. An
    // address past the table keeps pte at 0, which grants nothing and so ends as a page fault.
    if (addr < 1024 * TARGET_PAGE_SIZE) {
        pte = address_space_ldl_le(&address_space_memory, m->pt_base + 4 * (addr >> 12),
                                   MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    // Indexed by the access type, so the order must stay load, store, instruction fetch.
    static const uint32_t need[3] = {TEST_PTE_R, TEST_PTE_W, TEST_PTE_X};
    // MMU index 0 ignores the U bit; any other index needs it as well as the right for the access.
    bool ok = (pte & need[type]) && (mmu_idx == 0 || (pte & TEST_PTE_U));
    if (!ok) {
        // A probe only reports the failure: the fault record and exception_index stay untouched.
        // Otherwise the record is written first, because cpu_loop_exit_restore does not return; it
        // uses RA to restore the guest state of the faulting instruction.
        if (probe) {
            return false;
        }
        m->fault_addr = (uint32_t)addr;
        m->fault_type = type;
        cs->exception_index = TEST_EXCP_PAGE_FAULT;
        cpu_loop_exit_restore(cs, ra);
    }
    // The TLB entry gets all the rights of the page-table entry, not just the one asked for, so a
    // load from a writable page also prepares it for stores.
    full.prot = ((pte & TEST_PTE_R) ? PAGE_READ : 0) | ((pte & TEST_PTE_W) ? PAGE_WRITE : 0) |
                ((pte & TEST_PTE_X) ? PAGE_EXEC : 0);
    full.global = pte & TEST_PTE_G;
    // The entry supplies bits 16 and up, the address bits 12 to 15. With pte 0x30027 and address
    // 0x5123 the page is 0x30000 | 0x5000 = 0x35000. The walk still reads one entry per 4 KiB
    // page, so each page of the 64 KiB needs its own. L wins when S is set too.
    if (pte & TEST_PTE_L) {
        full.lg_page_size = 16;
        full.phys_addr = (pte & 0xffff0000u) | (addr & 0xf000);
    } else {
        // S changes only the size that is reported; phys_addr remains the base of the whole page.
        full.lg_page_size = (pte & TEST_PTE_S) ? 10 : TARGET_PAGE_BITS;
        full.phys_addr = pte & TEST_PTE_ADDR;
    }
    tlb_set_page_full(cs, mmu_idx, addr, &full);
    return true;
}

// Leaves through the same exit as a page fault and overwrites the same fault_addr and fault_type,
// so only the exception number tells the two apart.
void test_do_unaligned_access(CPUState *cs, vaddr addr, MMUAccessType type, int, uintptr_t ra)
{
    TestMmuState *m = test_mmu(cs);
    m->fault_addr = (uint32_t)addr;
    m->fault_type = type;
    cs->exception_index = TEST_EXCP_ALIGN;
    cpu_loop_exit_restore(cs, ra);
}

// ---- Instructions --------------------------------------------------------------------

static TCGv_i32 reg_temp(int r)
{
    // This is the register's global itself, not a copy. The mask makes register groups wrap: a
    // pair that starts at 7 continues in register 0.
    return test_cpu_reg(r & 7);
}

static void reg_store(int r, TCGv_i32 v)
{
    tcg_gen_mov_i32(test_cpu_reg(r & 7), v);
}

// Expects pc_next at the opcode byte. For an opcode that is not a memory instruction it returns
// false with pc_next unmoved and nothing emitted.
bool test_translate_mem(DisasContextBase *db, CPUState *cs, uint8_t op)
{
    void *env = cpu_env(cs);
    uint32_t pc = db->pc_next;
    int nregs;
    switch (op) {
    case TOP_LD:
    case TOP_ST:
        nregs = 2;
        break;
    case TOP_FETCH_ADD:
        nregs = 3;
        break;
    case TOP_CMPXCHG:
        nregs = 4;
        break;
    default:
        return false;
    }
    int r[4];
    for (int i = 0; i < nregs; i++) {
        r[i] = translator_ldub(env, db, pc + 1 + i) & 7;
    }
    // The MOP word follows the register bytes, so the length is 3 + nregs: a load takes 5 bytes, a
    // compare-and-swap 7.
    uint16_t word = translator_lduw(env, db, pc + 1 + nregs);
    MemOp mop = (MemOp)(word & 0xfff);
    int idx = word >> 12;
    db->pc_next = pc + 3 + nregs;

    TCGv_i32 addr = tcg_temp_new_i32();
    // The access gets an address temporary of its own, apart from the register the instruction may
    // write, as in a load with d == a.
    tcg_gen_mov_i32(addr, reg_temp(r[1]));
    TCGTemp *a = tcgv_i32_temp(addr);
    unsigned size = mop & MO_SIZE;
    if (op == TOP_LD || op == TOP_ST) {
        bool ld = op == TOP_LD;
        if (size <= MO_32) {
            // A load goes through a temporary and reaches the register after the access, so a load
            // that faults leaves d unchanged. A store can use the global directly.
            TCGv_i32 v = ld ? tcg_temp_new_i32() : reg_temp(r[0]);
            if (ld) {
                tcg_gen_zuvo_ld_chk_i32(v, a, idx, mop, TCG_TYPE_I32);
                reg_store(r[0], v);
            } else {
                tcg_gen_zuvo_st_chk_i32(v, a, idx, mop, TCG_TYPE_I32);
            }
        } else if (size == MO_64) {
            TCGv_i64 v = tcg_temp_new_i64();
            if (ld) {
                tcg_gen_zuvo_ld_chk_i64(v, a, idx, mop, TCG_TYPE_I32);
                TCGv_i32 lo = tcg_temp_new_i32(), hi = tcg_temp_new_i32();
                tcg_gen_extr_i64_i32(lo, hi, v);
                reg_store(r[0], lo);
                reg_store(r[0] + 1, hi);
            } else {
                tcg_gen_concat_i32_i64(v, reg_temp(r[0]), reg_temp(r[0] + 1));
                tcg_gen_zuvo_st_chk_i64(v, a, idx, mop, TCG_TYPE_I32);
            }
        } else {
            TCGv_i128 v = tcg_temp_new_i128();
            if (ld) {
                tcg_gen_zuvo_ld_chk_i128(v, a, idx, mop, TCG_TYPE_I32);
                // The low half goes to d and d+1, the high half to d+2 and d+3; with d = 6 these
                // are registers 6, 7, 0 and 1.
                for (int h = 0; h < 2; h++) {
                    TCGv_i32 lo = tcg_temp_new_i32(), hi = tcg_temp_new_i32();
                    tcg_gen_extr_i64_i32(lo, hi, h ? tcg_i128_high(v) : tcg_i128_low(v));
                    reg_store(r[0] + 2 * h, lo);
                    reg_store(r[0] + 2 * h + 1, hi);
                }
            } else {
                tcg_gen_concat_i32_i64(tcg_i128_low(v), reg_temp(r[0]), reg_temp(r[0] + 1));
                tcg_gen_concat_i32_i64(tcg_i128_high(v), reg_temp(r[0] + 2), reg_temp(r[0] + 3));
                tcg_gen_zuvo_st_chk_i128(v, a, idx, mop, TCG_TYPE_I32);
            }
        }
        return true;
    }
    TCGv_i32 ret = tcg_temp_new_i32();
    if (op == TOP_FETCH_ADD) {
        tcg_gen_atomic_fetch_add_chk_i32(ret, a, reg_temp(r[2]), idx, mop, TCG_TYPE_I32);
    } else {
        tcg_gen_atomic_cmpxchg_chk_i32(ret, a, reg_temp(r[2]), reg_temp(r[3]), idx, mop,
                                       TCG_TYPE_I32);
    }
    // Both operations yield the old memory value. It is written to d last, so d may be the same
    // register as an operand.
    reg_store(r[0], ret);
    return true;
}

// ---- Program builders ----------------------------------------------------------------

static void emit_mem(TestProg &p, uint8_t op, std::initializer_list<int> regs, MemOp mop,
                     int mmu_idx)
{
    // Must match the decoding in test_translate_mem. A load with d = 1, a = 2, MO_32 and MMU index
    // 1 has the word 0x1002 and becomes 50 01 02 02 10.
    std::vector<uint8_t> b = {op};
    for (int r : regs) {
        b.push_back((uint8_t)r);
    }
    uint16_t word = (uint16_t)((mop & 0xfff) | (mmu_idx << 12));
    b.push_back((uint8_t)word);
    b.push_back((uint8_t)(word >> 8));
    for (uint8_t x : b) {
        p.emit_raw({x});
    }
}

void test_prog_ld(TestProg &p, int d, int a, MemOp mop, int mmu_idx)
{
    emit_mem(p, TOP_LD, {d, a}, mop, mmu_idx);
}

void test_prog_st(TestProg &p, int s, int a, MemOp mop, int mmu_idx)
{
    emit_mem(p, TOP_ST, {s, a}, mop, mmu_idx);
}

void test_prog_cmpxchg(TestProg &p, int d, int a, int c, int n, MemOp mop, int mmu_idx)
{
    // The order d, a, c, n is what the translator reads as r[0] to r[3].
    emit_mem(p, TOP_CMPXCHG, {d, a, c, n}, mop, mmu_idx);
}

void test_prog_fetch_add(TestProg &p, int d, int a, int s, MemOp mop, int mmu_idx)
{
    emit_mem(p, TOP_FETCH_ADD, {d, a, s}, mop, mmu_idx);
}

void test_prog_count(TestProg &p, int r, int a)
{
    p.addi(r, 1);
    test_prog_st(p, r, a, MO_LEUL);
}

uint32_t test_read_count(uint32_t addr)
{
    // ADDR is an offset into RAM, hence a physical address. The alignment lets the word be read in
    // one atomic access, so a count being stored is not seen half written.
    assert(addr % 4 == 0 && addr + 4 <= TEST_RAM_SIZE);
    // The host is little-endian, as the stored word.
    return zatomic_read((uint32_t *)(test_ram() + addr));
}
