// Guest loads and stores against a fake software TLB: hits read and write
// host memory directly, misses, page crossings, misalignment and
// write-protected entries reach fake slow-path helpers with the right
// arguments, and the hit sequence decodes as the probe it should be; the
// reference interpreter's 16-byte accesses as the halves the guest sees.
#include <gtest/gtest.h>

#include "accel/tcg/cpu-neg.h"
#include "exec/int128.h"
#include "tcg/helper-info.h"
#include "tcg-interp/interp.h"
#include "tcg-abi-codes.h"
#include "tcg-test.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op.h"

namespace
{

// The probe slots sit where generated code looks for them.
static_assert((int)offsetof(FakeCPU, desc[3].probe_slots.slot[5]) - (int)offsetof(FakeCPU, regs) ==
              tlb_probe_slot_ofs(3, 5));

constexpr uint64_t GUEST_PAGE = 0x10000;
constexpr int TLB_ENTRIES = 256;

// The can_do_io word each reader found, in order: the slow-path helpers
// and io_reader.
std::vector<uint32_t> io_seen;

uint32_t can_do_io_of(const void *env)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)env + NEG_CAN_DO_IO_OFS, 4);
    return v;
}

struct SlowCall {
    bool store;
    uint64_t addr;
    uint64_t val_lo, val_hi;
    MemOpIdx oi;
    uintptr_t ra;
    uint64_t env[32]; // FakeCPU::regs as the helper finds them
};

// What a slow-path helper does to the TLB besides (null: nothing).
void (*slow_hook)() = nullptr;

SlowCall slow_call(void *env, bool store, uint64_t addr, uint64_t lo, uint64_t hi, MemOpIdx oi,
                   uintptr_t ra)
{
    SlowCall c = {store, addr, lo, hi, oi, ra, {}};
    memcpy(c.env, env, sizeof(c.env));
    io_seen.push_back(can_do_io_of(env));
    if (slow_hook) {
        slow_hook();
    }
    return c;
}

std::vector<SlowCall> calls;
// What the slow load helpers return.
uint64_t slow_value_lo = 0x8877665544a3b2c1ull;
uint64_t slow_value_hi = 0x0123456789abcdefull;

uint64_t mask_size(uint64_t v, MemOpIdx oi)
{
    int bits = 8 << (get_memop(oi) & MO_SIZE);
    return bits >= 64 ? v : v & ((1ull << bits) - 1);
}

uint64_t fake_ld(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra)
{
    calls.push_back(slow_call(env, false, addr, 0, 0, oi, ra));
    // Zero-extended, as the software MMU returns it.
    return mask_size(slow_value_lo, oi);
}

Int128 fake_ld16(void *env, uint64_t addr, MemOpIdx oi, uintptr_t ra)
{
    calls.push_back(slow_call(env, false, addr, 0, 0, oi, ra));
    return int128_make128(slow_value_lo, slow_value_hi);
}

void fake_st32(void *env, uint64_t addr, uint32_t val, MemOpIdx oi, uintptr_t ra)
{
    calls.push_back(slow_call(env, true, addr, val, 0, oi, ra));
}

void fake_st64(void *env, uint64_t addr, uint64_t val, MemOpIdx oi, uintptr_t ra)
{
    calls.push_back(slow_call(env, true, addr, val, 0, oi, ra));
}

void fake_st16(void *env, uint64_t addr, Int128 val, MemOpIdx oi, uintptr_t ra)
{
    calls.push_back(slow_call(env, true, addr, (uint64_t)val,
                              (uint64_t)((unsigned __int128)val >> 64), oi, ra));
}

struct FakeTLB {
    alignas(64) uint8_t page[2 * 4096];
    CPUTLBEntry entries[TLB_ENTRIES];

    // Maps guest pages GUEST_PAGE and GUEST_PAGE + 4096 for MMU index K.
    void install(FakeCPU *cpu, int k)
    {
        for (CPUTLBEntry &e : entries) {
            // Invalid: the low bits never match a page address.
            e = CPUTLBEntry{
                .addr_read = ~0ull, .addr_write = ~0ull, .addr_code = ~0ull, .addend = 0};
        }
        for (int i = 0; i < 2; i++) {
            uint64_t va = GUEST_PAGE + 4096 * i;
            CPUTLBEntry &e = entries[(va >> 12) & (TLB_ENTRIES - 1)];
            e.addr_read = e.addr_write = e.addr_code = va;
            e.addend = (uintptr_t)page - GUEST_PAGE;
        }
        cpu->tlb[21 - k].mask = (TLB_ENTRIES - 1) << CPU_TLB_ENTRY_BITS;
        cpu->tlb[21 - k].table = entries;
    }
    CPUTLBEntry &entry(uint64_t va) { return entries[(va >> 12) & (TLB_ENTRIES - 1)]; }
};

void install_fake_helpers()
{
    for (int i = 0; i < 4; i++) {
        zuvo_ld_helpers[i] = (void *)fake_ld;
    }
    zuvo_ld_helpers[MO_128] = (void *)fake_ld16;
    zuvo_st_helpers[MO_8] = zuvo_st_helpers[MO_16] = zuvo_st_helpers[MO_32] = (void *)fake_st32;
    zuvo_st_helpers[MO_64] = (void *)fake_st64;
    zuvo_st_helpers[MO_128] = (void *)fake_st16;
}
// One guest load of E0's address into R1 (I64) or E1 (I32); the block's
// code range for checking the return address.
struct Block {
    const uint8_t *start;
    size_t size;
};

Block run_block(FakeCPU *cpu)
{
    TranslationBlock *tb;
    int rc = tcg_test_gen(&tb);
    EXPECT_GT(rc, 0);
    tcg_zuvo_tb_exec(fake_env(cpu), tb->tc.ptr);
    return Block{(const uint8_t *)tb->tc.ptr, (size_t)rc};
}

} // namespace

struct LoadCase {
    const char *what;
    MemOp mop;
    TCGType type;
    uint32_t addr;
    bool slow;
    uint64_t want; // the loaded value in the output
};

TEST(TcgGuestMemory, LoadsHitOrTakeTheSlowPath)
{
    install_fake_helpers();
    const LoadCase cases[] = {
        {"aligned word", MO_LEUL, TCG_TYPE_I32, 0x10010, false, 0x13121110},
        {"byte", MO_UB, TCG_TYPE_I32, 0x10011, false, 0x11},
        {"signed byte into I64", MO_SB, TCG_TYPE_I64, 0x10080, false, 0xffffffffffffff80ull},
        {"signed word", MO_LESW, TCG_TYPE_I32, 0x10080, false, 0xffff8180},
        {"big-endian word", MO_BEUL, TCG_TYPE_I32, 0x10010, false, 0x10111213},
        {"big-endian halfword", MO_BEUW, TCG_TYPE_I32, 0x10010, false, 0x1011},
        {"quad", MO_LEUQ, TCG_TYPE_I64, 0x10008, false, 0x0f0e0d0c0b0a0908ull},
        {"unaligned word inside the page", MO_LEUL, TCG_TYPE_I32, 0x10013, false, 0x16151413},
        {"word crossing into the second page", MO_LEUL, TCG_TYPE_I32, 0x10ffe, true, 0x44a3b2c1},
        {"unmapped page", MO_LEUL, TCG_TYPE_I32, 0x30000, true, 0x44a3b2c1},
        {"misaligned with MO_ALIGN", (MemOp)(MO_LEUL | MO_ALIGN), TCG_TYPE_I32, 0x10012, true,
         0x44a3b2c1},
        {"aligned with MO_ALIGN", (MemOp)(MO_LEUL | MO_ALIGN), TCG_TYPE_I32, 0x10014, false,
         0x17161514},
        {"alignment left to the TLB", (MemOp)(MO_LEUL | MO_ALIGN | MO_ALIGN_TLB_ONLY), TCG_TYPE_I32,
         0x10012, false, 0x15141312},
        {"slow signed halfword is sign-extended", MO_LESW, TCG_TYPE_I32, 0x30000, true, 0xffffb2c1},
        {"slow signed byte into I64", MO_SB, TCG_TYPE_I64, 0x30000, true, 0xffffffffffffffc1ull},
        {"slow signed word into I64", MO_LESL, TCG_TYPE_I64, 0x30000, true, 0x44a3b2c1},
        {"slow unsigned halfword into I64", MO_LEUW, TCG_TYPE_I64, 0x30000, true, 0xb2c1},
    };
    static const int mmu_indexes[] = {0, 3, 21};
    for (const LoadCase &c : cases) {
        for (int k : mmu_indexes) {
            tcg_test_start_block();
            tcg_ctx->addr_type = TCG_TYPE_I32;
            MemOpIdx oi = make_memop_idx(c.mop, k);
            TCGArg out = c.type == TCG_TYPE_I32 ? E(1) : R(1);
            tcg_gen_insn_start(0, 0, 0);
            tcg_gen_op3(INDEX_op_zuvo_ld, c.type, out, E(0), oi);
            tcg_gen_exit_tb(1);

            static FakeTLB tlb;
            FakeCPU cpu = {};
            for (int i = 0; i < 2 * 4096; i++) {
                tlb.page[i] = (uint8_t)(i + 0x70 * (i >= 0x80 && i < 0x90));
            }
            for (int i = 0; i < 16; i++) {
                tlb.page[i + 8] = 8 + i;
            }
            tlb.page[0x80] = 0x80;
            tlb.page[0x81] = 0x81;
            tlb.install(&cpu, k);
            cpu.regs[16] = c.addr;
            cpu.regs[17] = cpu.regs[1] = 0xdeaddeaddeaddeadull;
            calls.clear();
            Block b = run_block(&cpu);

            uint64_t got = c.type == TCG_TYPE_I32 ? (uint32_t)cpu.regs[17] : cpu.regs[1];
            EXPECT_EQ(got, c.want) << c.what << " mmu " << k;
            ASSERT_EQ(calls.size(), c.slow ? 1u : 0u) << c.what << " mmu " << k;
            if (c.slow) {
                EXPECT_FALSE(calls[0].store);
                EXPECT_EQ(calls[0].addr, c.addr) << c.what;
                EXPECT_EQ(calls[0].oi, oi) << c.what;
                // The return address lies right after the access, in the block.
                EXPECT_GT(calls[0].ra, (uintptr_t)b.start);
                EXPECT_LT(calls[0].ra, (uintptr_t)b.start + b.size);
            }
        }
    }
}

// A block of one access of MOP (MMU index 3) at E(0) (R(0) for 64-bit
// addresses), of E(1), or of R(1) for 64 bits; null when it could not be
// generated.
static TranslationBlock *gen_one_access(bool store, MemOp mop, TCGType addr_type = TCG_TYPE_I32)
{
    tcg_test_start_block();
    tcg_ctx->addr_type = addr_type;
    TCGType t = (mop & MO_SIZE) == MO_64 ? TCG_TYPE_I64 : TCG_TYPE_I32;
    tcg_gen_insn_start(0, 0, 0);
    tcg_gen_op3(store ? INDEX_op_zuvo_st : INDEX_op_zuvo_ld, t, t == TCG_TYPE_I32 ? E(1) : R(1),
                addr_type == TCG_TYPE_I32 ? E(0) : R(0), make_memop_idx(mop, 3));
    tcg_gen_exit_tb(1);
    TranslationBlock *tb;
    return tcg_test_gen(&tb) > 0 ? tb : nullptr;
}

// One block run again and again while its TLB changes under the site's
// slot: the slot's entry decides as the hashed one would, whatever the
// slot held from the run before.
TEST(TcgGuestMemory, ASlotHitSeesTheEntryAsItIsNow)
{
    install_fake_helpers();
    tcg_short_probe_in_every_block = true;
    for (bool store : {false, true}) {
        TranslationBlock *tb = gen_one_access(store, MO_LEUL);
        ASSERT_NE(tb, nullptr);

        static FakeTLB tlb;
        FakeCPU cpu = {};
        for (int i = 0; i < 2 * 4096; i++) {
            tlb.page[i] = (uint8_t)i;
        }
        tlb.install(&cpu, 3);
        const uint64_t other_page = GUEST_PAGE + 4096 * TLB_ENTRIES; // the same index
        const struct {
            const char *what;
            uint32_t addr;
            void (*change)(FakeTLB &, bool store);
            bool slow;
        } steps[] = {
            {"first run: the slot is empty", GUEST_PAGE + 0x10, nullptr, false},
            {"again: the slot's entry", GUEST_PAGE + 0x20, nullptr, false},
            // On the access's own comparator only.
            {"a comparator flag on the entry", GUEST_PAGE + 0x20,
             [](FakeTLB &t, bool st) {
                 (st ? t.entry(GUEST_PAGE).addr_write : t.entry(GUEST_PAGE).addr_read) |= 1 << 10;
             },
             true},
            {"a flag on the other comparator", GUEST_PAGE + 0x28,
             [](FakeTLB &t, bool st) {
                 t.entry(GUEST_PAGE).addr_read = t.entry(GUEST_PAGE).addr_write = GUEST_PAGE;
                 (st ? t.entry(GUEST_PAGE).addr_read : t.entry(GUEST_PAGE).addr_write) |= 1 << 10;
             },
             false},
            {"the flag gone", GUEST_PAGE + 0x30,
             [](FakeTLB &t, bool) {
                 t.entry(GUEST_PAGE).addr_read = t.entry(GUEST_PAGE).addr_write = GUEST_PAGE;
             },
             false},
            {"another page in the slot's entry", GUEST_PAGE + 0x30,
             [](FakeTLB &t, bool) {
                 t.entry(GUEST_PAGE).addr_read = t.entry(GUEST_PAGE).addr_write = other_page;
             },
             true},
            {"the next page, another entry", GUEST_PAGE + 4096 + 0x40, nullptr, false},
            {"its page back in the first entry", GUEST_PAGE + 0x50,
             [](FakeTLB &t, bool) {
                 t.entry(GUEST_PAGE).addr_read = t.entry(GUEST_PAGE).addr_write = GUEST_PAGE;
             },
             false},
            {"over the page end", GUEST_PAGE + 4096 - 2, nullptr, true},
            {"invalid entry", GUEST_PAGE + 0x60,
             [](FakeTLB &t, bool) {
                 t.entry(GUEST_PAGE).addr_read = t.entry(GUEST_PAGE).addr_write = ~0ull;
             },
             true},
        };
        for (const auto &step : steps) {
            SCOPED_TRACE(std::string(step.what) + (store ? ", store" : ", load"));
            if (step.change) {
                step.change(tlb, store);
            }
            cpu.regs[16] = step.addr;
            cpu.regs[17] = store ? 0xc0ffee00u + (step.addr & 0xff) : 0xdeaddeadu;
            uint32_t before;
            memcpy(&before, tlb.page + (step.addr - GUEST_PAGE), 4);
            calls.clear();
            tcg_zuvo_tb_exec(fake_env(&cpu), tb->tc.ptr);
            ASSERT_EQ(calls.size(), step.slow ? 1u : 0u);
            uint32_t now;
            memcpy(&now, tlb.page + (step.addr - GUEST_PAGE), 4);
            if (step.slow) {
                EXPECT_EQ(calls[0].addr, step.addr);
                EXPECT_EQ(now, before) << "nothing accessed inline";
                continue;
            }
            if (store) {
                EXPECT_EQ(now, 0xc0ffee00u + (step.addr & 0xff));
            } else {
                EXPECT_EQ((uint32_t)cpu.regs[17], before);
            }
            bool remembered = false;
            for (const CPUTLBEntry *e : cpu.desc[3].probe_slots.slot) {
                remembered |= e == &tlb.entry(step.addr);
            }
            EXPECT_TRUE(remembered) << "a slot holds the entry that hit";
        }
    }
    tcg_short_probe_in_every_block = false;
}

// A site whose slot remembers the entry of the next page, then runs over
// the end of the page before it: the compare value is the page the access
// ends in, so the slot's entry matches it although the access starts in
// another page.  It must cross through the slow path, as the hashed entry
// sends it, also where a 32-bit address wraps at 4 GiB into page 0; an
// access that ends exactly at the page end stays inline.  Both address
// widths.
TEST(TcgGuestMemory, ASlotHoldingTheNextPageSendsAnAccessOverThePageEndToTheSlowPath)
{
    install_fake_helpers();
    tcg_short_probe_in_every_block = true;
    for (auto [store, addr_type] :
         {std::pair{false, TCG_TYPE_I32}, std::pair{true, TCG_TYPE_I32},
          std::pair{false, TCG_TYPE_I64}, std::pair{true, TCG_TYPE_I64}}) {
        for (MemOp mop : {MO_LEUW, MO_LEUL, MO_BEUL, MO_LEUQ}) {
            int size = 1 << (mop & MO_SIZE);
            int data = size == 8 ? 1 : 17; // R(1) or E(1) in FakeCPU::regs
            TranslationBlock *tb = gen_one_access(store, mop, addr_type);
            ASSERT_NE(tb, nullptr);

            static FakeTLB tlb;
            FakeCPU cpu = {};
            for (int i = 0; i < 2 * 4096; i++) {
                tlb.page[i] = (uint8_t)(i * 7);
            }
            tlb.install(&cpu, 3);
            tlb.entry(0).addr_read = tlb.entry(0).addr_write = 0;
            tlb.entry(0).addend = (uintptr_t)tlb.page + 4096;
            auto host_ofs = [](uint64_t addr) {
                return addr < GUEST_PAGE ? 4096 + addr : addr - GUEST_PAGE;
            };
            const uint64_t page_end = GUEST_PAGE + 4096;
            struct Step {
                uint64_t addr;
                bool slow;
            };
            std::vector<Step> steps = {{page_end + 8, false}};
            for (int over = 1; over < size; over++) {
                steps.push_back({page_end - size + over, true});
            }
            steps.push_back({page_end + 16, false});
            steps.push_back({page_end - size, false}); // the slot takes the first page
            steps.push_back({page_end - size, false}); // and hits on it
            // The same over the end of the 4 GiB space, into page 0 (on the
            // second host page), which the slot last held.
            steps.push_back({8, false});
            for (int over = 1; over < size; over++) {
                steps.push_back({(uint64_t(1) << 32) - size + over, true});
            }
            for (const Step &step : steps) {
                SCOPED_TRACE(testing::Message() << (store ? "store" : "load") << " of " << size
                                                << " at " << (addr_type == TCG_TYPE_I32 ? 32 : 64)
                                                << "-bit " << std::hex << step.addr);
                uint8_t before[sizeof(tlb.page)];
                memcpy(before, tlb.page, sizeof(before));
                cpu.regs[addr_type == TCG_TYPE_I32 ? 16 : 0] = step.addr;
                cpu.regs[data] = store ? 0x1122334455667788ull : 0xdeaddeaddeaddeadull;
                calls.clear();
                tcg_zuvo_tb_exec(fake_env(&cpu), tb->tc.ptr);
                ASSERT_EQ(calls.size(), step.slow ? 1u : 0u);
                if (step.slow) {
                    EXPECT_EQ(calls[0].addr, step.addr);
                    EXPECT_EQ(memcmp(before, tlb.page, sizeof(before)), 0)
                        << "nothing accessed inline";
                    continue;
                }
                uint64_t want = 0;
                memcpy(&want, before + host_ofs(step.addr), size);
                if (store) {
                    uint64_t now = 0;
                    memcpy(&now, tlb.page + host_ofs(step.addr), size);
                    uint64_t v = cpu.regs[data] & (size == 8 ? ~0ull : (1ull << 8 * size) - 1);
                    EXPECT_EQ(now, (mop & MO_BSWAP) ? __builtin_bswap32((uint32_t)v) : v);
                } else {
                    if (mop & MO_BSWAP) {
                        want = __builtin_bswap32((uint32_t)want);
                    }
                    EXPECT_EQ(cpu.regs[data] & (size == 8 ? ~0ull : (1ull << 8 * size) - 1), want);
                }
            }
        }
    }
    tcg_short_probe_in_every_block = false;
}

TEST(TcgGuestMemory, StoresCompareTheWriteComparator)
{
    install_fake_helpers();
    for (bool write_protected : {false, true}) {
        for (MemOp mop : {MO_UB, MO_LEUW, MO_LEUL, MO_BEUL, MO_LEUQ}) {
            tcg_test_start_block();
            tcg_ctx->addr_type = TCG_TYPE_I32;
            MemOpIdx oi = make_memop_idx(mop, 3);
            TCGType t = (mop & MO_SIZE) == MO_64 ? TCG_TYPE_I64 : TCG_TYPE_I32;
            tcg_gen_insn_start(0, 0, 0);
            // A load first: reads must still hit on a write-protected page.
            tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, E(2), E(0), make_memop_idx(MO_UB, 3));
            tcg_gen_op3(INDEX_op_zuvo_st, t, t == TCG_TYPE_I32 ? E(1) : R(1), E(0), oi);
            tcg_gen_exit_tb(1);

            static FakeTLB tlb;
            FakeCPU cpu = {};
            memset(tlb.page, 0, sizeof(tlb.page));
            tlb.page[0x20] = 0x5a;
            tlb.install(&cpu, 3);
            if (write_protected) {
                // A flag bit below the page offset: never equal to an address.
                tlb.entry(GUEST_PAGE).addr_write |= 1 << 10;
            }
            cpu.regs[16] = GUEST_PAGE + 0x20;
            cpu.regs[17] = 0xa1b2c3d4;
            cpu.regs[1] = 0x1122334455667788ull;
            calls.clear();
            run_block(&cpu);
            uint64_t val = t == TCG_TYPE_I32 ? 0xa1b2c3d4 : 0x1122334455667788ull;
            int bytes = 1 << (mop & MO_SIZE);
            EXPECT_EQ((uint32_t)cpu.regs[18], 0x5au) << "the load hit";
            if (write_protected) {
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_TRUE(calls[0].store);
                EXPECT_EQ(calls[0].addr, GUEST_PAGE + 0x20);
                EXPECT_EQ(mask_size(calls[0].val_lo, oi), mask_size(val, oi));
                EXPECT_EQ(calls[0].oi, oi);
                EXPECT_EQ(tlb.page[0x20], 0x5a) << "nothing stored inline";
            } else {
                ASSERT_EQ(calls.size(), 0u);
                uint64_t mem = 0;
                memcpy(&mem, tlb.page + 0x20, bytes);
                uint64_t want = mask_size(val, oi);
                if (mop & MO_BSWAP) {
                    want = __builtin_bswap32((uint32_t)want);
                }
                EXPECT_EQ(mem, want) << "mop " << mop;
            }
        }
    }
}

// The load of a read-modify-write (MO_RMW) compares the write comparator,
// as its store will: a page the store could not write inline sends it to
// the slow path (which checks for writing), a flag on the read comparator
// alone does not (a read watchpoint flags both).  The full probe and a
// site's slot alike.
TEST(TcgGuestMemory, AReadModifyWritesLoadComparesTheWriteComparator)
{
    install_fake_helpers();
    const MemOp mop = MO_LEUL | MO_RMW;
    const struct {
        const char *what;
        bool read_flag, write_flag, slow;
    } rows[] = {
        {"both comparators clean", false, false, false},
        {"the write comparator flagged", false, true, true},
        {"the read comparator flagged", true, false, false},
    };
    for (bool short_probe : {false, true}) {
        tcg_short_probe_in_every_block = short_probe;
        TranslationBlock *tb = gen_one_access(false, mop);
        ASSERT_NE(tb, nullptr);
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (short_probe ? ", slot" : ", full probe"));
            static FakeTLB tlb;
            FakeCPU cpu = {};
            memset(tlb.page, 0, sizeof(tlb.page));
            uint32_t word = 0x12345678;
            memcpy(tlb.page + 0x40, &word, 4);
            tlb.install(&cpu, 3);
            tlb.entry(GUEST_PAGE).addr_read |= row.read_flag ? 1 << 10 : 0;
            tlb.entry(GUEST_PAGE).addr_write |= row.write_flag ? 1 << 10 : 0;
            cpu.regs[16] = GUEST_PAGE + 0x40;
            cpu.regs[17] = 0xdeaddeadu;
            calls.clear();
            tcg_zuvo_tb_exec(fake_env(&cpu), tb->tc.ptr);
            ASSERT_EQ(calls.size(), row.slow ? 1u : 0u);
            if (row.slow) {
                EXPECT_FALSE(calls[0].store);
                EXPECT_EQ(calls[0].oi, make_memop_idx(mop, 3)) << "the helper sees MO_RMW";
                EXPECT_EQ((uint32_t)cpu.regs[17], (uint32_t)slow_value_lo);
            } else {
                EXPECT_EQ((uint32_t)cpu.regs[17], word) << "the load hit";
            }
        }
    }
    tcg_short_probe_in_every_block = false;
}

TEST(TcgGuestMemory, PairsAndVectorsOfSixteenBytes)
{
    install_fake_helpers();
    for (bool slow : {false, true}) {
        tcg_test_start_block();
        tcg_ctx->addr_type = TCG_TYPE_I32;
        MemOpIdx oi = make_memop_idx((MemOp)(MO_LEUO | MO_ATOM_IFALIGN_PAIR), 0);
        tcg_gen_insn_start(0, 0, 0);
        tcg_gen_op4(INDEX_op_zuvo_ld2, TCG_TYPE_I128, R(2), R(3), E(0), oi);
        tcg_gen_op4(INDEX_op_zuvo_st2, TCG_TYPE_I128, R(4), R(5), E(1), oi);
        TCGTemp *v = tcg_temp_new_internal(TCG_TYPE_V128, TEMP_TB);
        MemOpIdx voi = make_memop_idx((MemOp)(MO_LEUO | MO_ATOM_IFALIGN_PAIR), 0);
        TCGOp *op = tcg_gen_op3(INDEX_op_zuvo_ld_vec, TCG_TYPE_V128, temp_arg(v), E(0), voi);
        (void)op;
        tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V128, temp_arg(v), tcgv_ptr_arg(tcg_env), 256);
        tcg_gen_exit_tb(1);

        static FakeTLB tlb;
        FakeCPU cpu = {};
        for (int i = 0; i < 32; i++) {
            tlb.page[0x40 + i] = 0xa0 + i;
        }
        tlb.install(&cpu, 0);
        cpu.regs[16] = slow ? 0x30040 : GUEST_PAGE + 0x40;
        cpu.regs[17] = slow ? 0x30060 : GUEST_PAGE + 0x60;
        cpu.regs[4] = 0x0706050403020100ull;
        cpu.regs[5] = 0x0f0e0d0c0b0a0908ull;
        calls.clear();
        run_block(&cpu);
        uint64_t lo, hi, vlo, vhi;
        memcpy(&vlo, cpu.scratch, 8);
        memcpy(&vhi, cpu.scratch + 8, 8);
        if (!slow) {
            memcpy(&lo, tlb.page + 0x40, 8);
            memcpy(&hi, tlb.page + 0x48, 8);
            EXPECT_EQ(cpu.regs[2], lo);
            EXPECT_EQ(cpu.regs[3], hi);
            EXPECT_EQ(vlo, lo);
            EXPECT_EQ(vhi, hi);
            memcpy(&lo, tlb.page + 0x60, 8);
            memcpy(&hi, tlb.page + 0x68, 8);
            EXPECT_EQ(lo, cpu.regs[4]);
            EXPECT_EQ(hi, cpu.regs[5]);
            EXPECT_EQ(calls.size(), 0u);
        } else {
            ASSERT_EQ(calls.size(), 3u);
            EXPECT_EQ(cpu.regs[2], slow_value_lo);
            EXPECT_EQ(cpu.regs[3], slow_value_hi);
            EXPECT_TRUE(calls[1].store);
            EXPECT_EQ(calls[1].addr, 0x30060u);
            EXPECT_EQ(calls[1].val_lo, cpu.regs[4]);
            EXPECT_EQ(calls[1].val_hi, cpu.regs[5]);
            EXPECT_EQ(vlo, slow_value_lo);
            EXPECT_EQ(vhi, slow_value_hi);
        }
    }
}

// Changed globals around each kind of access, in both code shapes: the
// helper of a slow access finds every one of them in env as the ops before
// the access left it (one overwritten after the access, one a constant,
// one a load's own output, one live to the end), and every exit leaves the
// same state.  With the globals kept in host registers the one overwritten
// after the access is never stored before the access's probe; the
// reference shape stores it there.
TEST(TcgGuestMemory, TheSlowPathStoresTheChangedGlobals)
{
    install_fake_helpers();
    enum Kind { LD32, ST32, LD64, ST64, LD2, ST2, LD_VEC, ST_VEC };
    static const char *const names[] = {"ld32", "st32", "ld64",   "st64",
                                        "ld2",  "st2",  "ld_vec", "st_vec"};
    for (int kind = LD32; kind <= ST_VEC; kind++) {
        for (bool sync : {true, false}) {
            for (bool slow : {false, true}) {
                std::string what = std::string(sync ? "reference " : "kept ") +
                                   (slow ? "slow " : "hit ") + names[kind];
                tcg_reference_shape = sync;
                tcg_test_start_block();
                tcg_ctx->addr_type = TCG_TYPE_I32;
                MemOpIdx oi32 = make_memop_idx(MO_LEUL, 3);
                MemOpIdx oi64 = make_memop_idx(MO_LEUQ, 3);
                MemOpIdx oi128 = make_memop_idx((MemOp)(MO_LEUO | MO_ATOM_IFALIGN_PAIR), 3);
                TCGTemp *v = tcg_temp_new_internal(TCG_TYPE_V128, TEMP_TB);
                tcg_gen_insn_start(0, 0, 0);
                if (kind == ST_VEC) {
                    tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V128, temp_arg(v), tcgv_ptr_arg(tcg_env),
                                256);
                }
                tcg_gen_add_i64(tcg_test_r[2], tcg_test_r[2], tcg_test_r[3]); // overwritten later
                tcg_gen_add_i32(tcg_test_e[2], tcg_test_e[2], tcg_test_e[3]); // live to the end
                tcg_gen_movi_i64(tcg_test_r[5], 0x55);                        // a constant
                tcg_gen_add_i32(tcg_test_e[1], tcg_test_e[1], tcg_test_e[3]); // ld32's output
                switch (kind) {
                case LD32:
                    tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, E(1), E(0), oi32);
                    break;
                case ST32:
                    tcg_gen_op3(INDEX_op_zuvo_st, TCG_TYPE_I32, E(2), E(0), oi32);
                    break;
                case LD64:
                    tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I64, R(6), E(0), oi64);
                    break;
                case ST64:
                    tcg_gen_op3(INDEX_op_zuvo_st, TCG_TYPE_I64, R(3), E(0), oi64);
                    break;
                case LD2:
                    tcg_gen_op4(INDEX_op_zuvo_ld2, TCG_TYPE_I128, R(6), R(7), E(0), oi128);
                    break;
                case ST2:
                    tcg_gen_op4(INDEX_op_zuvo_st2, TCG_TYPE_I128, R(3), R(4), E(0), oi128);
                    break;
                case LD_VEC:
                    tcg_gen_op3(INDEX_op_zuvo_ld_vec, TCG_TYPE_V128, temp_arg(v), E(0), oi128);
                    tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V128, temp_arg(v), tcgv_ptr_arg(tcg_env),
                                256);
                    break;
                default:
                    tcg_gen_op3(INDEX_op_zuvo_st_vec, TCG_TYPE_V128, temp_arg(v), E(0), oi128);
                    break;
                }
                tcg_gen_mov_i64(tcg_test_r[2], tcg_test_r[4]);
                tcg_gen_mov_i64(tcg_test_r[5], tcg_test_r[4]);
                tcg_gen_exit_tb(1);

                static FakeTLB tlb;
                FakeCPU cpu = {};
                memset(tlb.page, 0x5a, sizeof(tlb.page));
                tlb.install(&cpu, 3);
                cpu.regs[16] = slow ? 0x30000 : 0x10010;
                cpu.regs[2] = 0x100;
                cpu.regs[3] = 0x23;
                cpu.regs[4] = 0x4444;
                cpu.regs[5] = 0x77;
                cpu.regs[17] = 0x1000;
                cpu.regs[18] = 0x2000;
                cpu.regs[19] = 0x300;
                calls.clear();
                Block b = run_block(&cpu);
                tcg_reference_shape = false;

                ASSERT_EQ(calls.size(), slow ? 1u : 0u) << what;
                if (slow) {
                    const uint64_t *env = calls[0].env;
                    EXPECT_EQ(env[2], 0x123u) << what;
                    EXPECT_EQ((uint32_t)env[18], 0x2300u) << what;
                    EXPECT_EQ(env[5], 0x55u) << what;
                    EXPECT_EQ((uint32_t)env[17], 0x1300u) << what;
                }
                EXPECT_EQ(cpu.regs[2], 0x4444u) << what;
                EXPECT_EQ(cpu.regs[5], 0x4444u) << what;
                EXPECT_EQ((uint32_t)cpu.regs[18], 0x2300u) << what;
                uint32_t loaded = slow ? 0x44a3b2c1 : 0x5a5a5a5a;
                EXPECT_EQ((uint32_t)cpu.regs[17], kind == LD32 ? loaded : 0x1300u) << what;

                // R2's own store before the probe (env is RBP, R2 at +0x10).
                int r2_stores = 0;
                for (const std::string &insn : tcg_test_decode(b.start, b.size)) {
                    if (insn.rfind("jnz ", 0) == 0) {
                        break;
                    }
                    r2_stores += insn.rfind("mov m64[rbp+0x10],", 0) == 0;
                }
                EXPECT_EQ(r2_stores, sync ? 1 : 0) << what;
            }
        }
    }
}

// The code of a 4-byte load of [RSI] into EBX with byte alignment at MMU
// index 3, emitted into BUF in one shape (the faster one's site taking
// probe slot SLOT_NEXT).
static TCGContext *emit_load_of_rsi(uint8_t *buf, bool reference, unsigned slot_next = 0)
{
    tcg_short_probe_in_every_block = !reference;
    tcg_test_start_block();
    tcg_ctx->addr_type = TCG_TYPE_I32;
    TCGContext *s = tcg_ctx;
    s->reference_shape = reference;
    s->probe_slot_next = slot_next;
    s->code_buf = s->code_ptr = buf;
    s->ldst_labels = nullptr;
    tcg_out_zuvo_ldst(s, true, TCG_TYPE_I32, TCG_REG_RBX, TCG_REG_NONE, TCG_REG_RSI,
                      make_memop_idx(MO_LEUL, 3));
    tcg_short_probe_in_every_block = false;
    return s;
}

// The hit path of a 4-byte load with byte alignment at MMU index 3.
TEST(TcgGuestMemory, HitPathSequenceDecodes)
{
    uint8_t buf[256];
    TCGContext *s = emit_load_of_rsi(buf, true);
    auto d = tcg_test_decode(buf, s->code_ptr - buf);
    ASSERT_EQ(d.size(), 10u);
    EXPECT_EQ(d[0], "mov rcx,rsi");
    EXPECT_EQ(d[1], "shr rcx,0x7");
    EXPECT_EQ(d[2], "and ecx,m32[rbp-0x80]");
    EXPECT_EQ(d[3], "add rcx,m64[rbp-0x78]");
    // A 4-byte access ending past the page fails the compare.
    EXPECT_EQ(d[4], "lea edx,m64[rsi+0x3]");
    EXPECT_EQ(d[5], "and edx,0xfffff000");
    EXPECT_EQ(d[6], "cmp edx,m32[rcx]");
    EXPECT_EQ(d[7].substr(0, 4), "jnz ");
    EXPECT_EQ(d[8], "mov rcx,m64[rcx+0x18]");
    EXPECT_EQ(d[9], "mov ebx,m32[rsi+rcx*1]");
    ASSERT_NE(s->ldst_labels, nullptr);
    EXPECT_EQ(s->ldst_labels->raddr, s->code_ptr);

    // Stores compare addr_write; an aligned access has no LEA.
    s->code_ptr = buf;
    s->ldst_labels = nullptr;
    tcg_out_zuvo_ldst(s, false, TCG_TYPE_I32, TCG_REG_RBX, TCG_REG_NONE, TCG_REG_RSI,
                      make_memop_idx((MemOp)(MO_LEUL | MO_ALIGN), 21));
    d = tcg_test_decode(buf, s->code_ptr - buf);
    ASSERT_EQ(d.size(), 10u);
    EXPECT_EQ(d[2], "and ecx,m32[rbp-0x1a0]");
    EXPECT_EQ(d[4], "mov edx,esi");
    EXPECT_EQ(d[5], "and edx,0xfffff003");
    EXPECT_EQ(d[6], "cmp edx,m32[rcx+0x8]");
    EXPECT_EQ(d[9], "mov m32[rsi+rcx*1],ebx");
    s->reference_shape = false;
}

// The faster shape's hit path: the site's slot gives the entry, the same
// compare against it; the full probe, which also refills the slot, runs
// out of line and jumps back to the access.
TEST(TcgGuestMemory, ShortProbeSequenceDecodes)
{
    uint8_t buf[512];
    TCGContext *s = emit_load_of_rsi(buf, false, TLB_PROBE_SLOTS + 5);
    void *highwater = s->code_gen_highwater;
    s->code_gen_highwater = buf + sizeof(buf);
    size_t inline_bytes = s->code_ptr - buf;
    auto d = tcg_test_decode(buf, inline_bytes);
    char slot[64];
    snprintf(slot, sizeof(slot), "m64[rbp-0x%x]", -tlb_probe_slot_ofs(3, 5));
    ASSERT_EQ(d.size(), 9u);
    EXPECT_EQ(d[0], std::string("mov rcx,") + slot);
    // The last byte's page, summed past 4 GiB for an access that wraps.
    EXPECT_EQ(d[1], "lea rdx,m64[rsi+0x3]");
    EXPECT_EQ(d[2], "and rdx,0xfffffffffffff000");
    EXPECT_EQ(d[3], "cmp edx,m32[rcx]");
    EXPECT_EQ(d[4].substr(0, 4), "jnz ");
    // The entry may be the page the access ends in: it must start there.
    EXPECT_EQ(d[5], "cmp rsi,rdx");
    EXPECT_EQ(d[6].substr(0, 3), "jb ");
    EXPECT_EQ(d[7], "mov rcx,m64[rcx+0x18]");
    EXPECT_EQ(d[8], "mov ebx,m32[rsi+rcx*1]");
    EXPECT_EQ(s->probe_slot_next, TLB_PROBE_SLOTS + 6u);

    int finalized = tcg_out_ldst_finalize(s);
    s->code_gen_highwater = highwater;
    ASSERT_EQ(finalized, 0);
    auto miss = tcg_test_decode(buf + inline_bytes, 64);
    ASSERT_GE(miss.size(), 9u);
    EXPECT_EQ(miss[0], "mov rcx,rsi");
    EXPECT_EQ(miss[1], "shr rcx,0x7");
    EXPECT_EQ(miss[2], "and ecx,m32[rbp-0x80]");
    EXPECT_EQ(miss[3], "add rcx,m64[rbp-0x78]");
    EXPECT_EQ(miss[4], std::string("mov ") + slot + ",rcx");
    EXPECT_EQ(miss[5], "cmp edx,m32[rcx]");
    EXPECT_EQ(miss[6].substr(0, 4), "jnz ");
    EXPECT_EQ(miss[7], "mov rcx,m64[rcx+0x18]");
    EXPECT_EQ(miss[8].substr(0, 4), "jmp ");
}

TEST(TcgGuestMemory, AtomicityAndAlignmentOfAccesses)
{
    struct Case {
        MemOp mop;
        bool two_ops;
        int atom, align;
    };
    const Case cases[] = {
        {MO_LEUL, false, MO_32, 0},
        {(MemOp)(MO_LEUL | MO_ALIGN), false, MO_32, MO_32},
        {(MemOp)(MO_LEUQ | MO_ALIGN_4), false, MO_64, MO_32},
        {(MemOp)(MO_LEUL | MO_ALIGN | MO_ALIGN_TLB_ONLY), false, MO_32, 0},
        {(MemOp)(MO_LEUQ | MO_ATOM_IFALIGN_PAIR), false, MO_32, 0},
        {(MemOp)(MO_LEUO | MO_ATOM_WITHIN16), false, MO_128, 0},
        {(MemOp)(MO_LEUQ | MO_ATOM_SUBALIGN), true, MO_64, MO_32},
        {(MemOp)(MO_LEUQ | MO_ATOM_SUBALIGN), false, MO_64, MO_64},
        {(MemOp)(MO_LEUQ | MO_ATOM_NONE), false, MO_8, 0},
        {(MemOp)(MO_UB | MO_ATOM_IFALIGN_PAIR), false, MO_8, 0},
    };
    for (const Case &c : cases) {
        TCGAtomAlign aa = atom_and_align_for_opc(tcg_ctx, c.mop, c.two_ops);
        EXPECT_EQ(aa.atom, c.atom) << "mop " << c.mop;
        EXPECT_EQ(aa.align, c.align) << "mop " << c.mop;
    }
}

// The interpreter hands a 16-byte vector access to the memory callbacks as
// two 8-byte halves, the first with the whole access's alignment demand;
// the second continues at address 0 past the top of a 32-bit space and at
// 4 GiB in a 64-bit one.
TEST(TcgGuestMemory, TheInterpreterSplitsSixteenBytesAtTheAddressWidth)
{
    struct Access {
        bool store;
        uint64_t addr, val;
        MemOpIdx oi;
    };
    auto text = [](const std::vector<Access> &list) {
        std::string out;
        char line[96];
        for (const Access &a : list) {
            snprintf(line, sizeof(line), "%s %#llx %#llx oi %#x\n", a.store ? "st" : "ld",
                     (unsigned long long)a.addr, (unsigned long long)a.val, a.oi);
            out += line;
        }
        return out;
    };
    const MemOpIdx aligned = make_memop_idx(MemOp(MO_LEUQ | MO_ALIGN_16), 3);
    const MemOpIdx plain = make_memop_idx(MO_LEUQ, 3);
    for (TCGType type : {TCG_TYPE_I32, TCG_TYPE_I64}) {
        SCOPED_TRACE(type == TCG_TYPE_I32 ? "32-bit addresses" : "64-bit addresses");
        tcg_test_start_block();
        tcg_ctx->addr_type = type;
        bool narrow = type == TCG_TYPE_I32;
        TCGArg top = narrow ? E(0) : R(0), across = narrow ? E(1) : R(1);
        MemOp pair = MemOp(MO_LEUO | MO_ATOM_IFALIGN_PAIR);
        TCGv_vec v = tcg_temp_new_vec(TCG_TYPE_V128);
        tcg_gen_op3(INDEX_op_zuvo_ld_vec, TCG_TYPE_V128, tcgv_vec_arg(v), top,
                    make_memop_idx(MemOp(pair | MO_ALIGN_16), 3));
        tcg_gen_op3(INDEX_op_zuvo_st_vec, TCG_TYPE_V128, tcgv_vec_arg(v), across,
                    make_memop_idx(pair, 3));
        tcg_gen_exit_tb(0);

        FakeCPU cpu = {};
        cpu.regs[narrow ? 16 : 0] = 0xfffffff0u;
        cpu.regs[narrow ? 17 : 1] = 0xfffffff8u;
        std::vector<Access> seen;
        TcgInterpMemory mem;
        mem.load = [&](uint64_t a, MemOpIdx o) -> uint64_t {
            seen.push_back({false, a, 0, o});
            return a * 3;
        };
        mem.store = [&](uint64_t a, uint64_t val, MemOpIdx o) {
            seen.push_back({true, a, val, o});
        };
        tcg_interp_run(tcg_ctx, fake_env(&cpu), &mem);
        uint64_t wrapped = narrow ? 0 : 0x100000000ull;
        std::vector<Access> want = {
            {false, 0xfffffff0u, 0, aligned},
            {false, 0xfffffff8u, 0, plain},
            {true, 0xfffffff8u, 0xfffffff0ull * 3, plain},
            {true, wrapped, 0xfffffff8ull * 3, plain},
        };
        EXPECT_EQ(text(seen), text(want));
    }
}

namespace
{

void io_reader(void *env)
{
    io_seen.push_back(can_do_io_of(env));
}

uint64_t pure_helper(uint64_t a)
{
    return a * 3 + 1;
}

// How many stores to can_do_io (env - 32, env in RBP) the code has.
int can_do_io_stores(const Block &b)
{
    int n = 0;
    for (const std::string &insn : tcg_test_decode(b.start, b.size)) {
        n += insn.rfind("mov m32[rbp-0x20],", 0) == 0;
    }
    return n;
}

} // namespace

// can_do_io as every reader sees it, in both code shapes, on every path
// through blocks of helper calls, slow and fast accesses, branches and
// early exits.  Each character of an instruction is one item:
//   c  a helper with side effects (reads the flag)
//   p  a helper without side effects (reads nothing)
//   l  a load that takes the slow path (its helper reads the flag)
//   s  a store that takes the slow path
//   h  a load that hits the TLB
//   b  a branch over the rest of the instruction, taken when R9 is set
//   x  an exit of the block, taken when R10 is set
// A reader in an instruction before the last must see the flag clear, one
// in the last instruction set.  The reference shape has the translator
// loop's two stores, and leaves the flag clear when an earlier instruction
// leaves the block; the faster one leaves the flag to code generation,
// which stores nothing on the fast path where no earlier instruction calls
// out, and sets it on every way out, since its blocks rely on being
// entered with it set.
TEST(TcgGuestMemory, CanDoIoAsEachReaderSeesIt)
{
    install_fake_helpers();
    static TCGHelperInfo reader = {};
    reader.func = (void *)io_reader;
    reader.name = "io_reader";
    reader.typemask = tcg_typemask(V, P);
    static TCGHelperInfo pure = {};
    pure.func = (void *)pure_helper;
    pure.name = "pure";
    pure.typemask = tcg_typemask(I64, I64);
    pure.flags = TCG_CALL_NO_RWG | TCG_CALL_NO_SE;

    struct Case {
        std::vector<std::string> insns;
        int fast_stores; // stores of the flag on the faster shape's fast path
    };
    static const Case cases[] = {
        {{"c"}, 0},
        {{"l"}, 0},
        {{"hph", "h", "c"}, 0},
        {{"c", "c"}, 2},
        {{"ll", "s", "lc"}, 0},
        {{"cl", "ls", "c"}, 2},
        {{"bc", "c", "l"}, 3},
        {{"lbcl", "cb", "ch"}, 3},
        {{"cxc", "l"}, 4},
        {{"h", "xl", "sc"}, 0},
        {{"xh", "h", "x"}, 0},
    };
    for (const Case &c : cases) {
        for (bool reference : {true, false}) {
            for (int path = 0; path < 4; path++) {
                bool branch = path & 1, exit_early = path & 2;
                std::string what = std::string(reference ? "reference " : "faster ");
                for (const std::string &i : c.insns) {
                    what += "[" + i + "]";
                }
                what += branch ? " branch" : "";
                what += exit_early ? " exit" : "";
                tcg_reference_shape = reference;
                tcg_test_start_block();
                tcg_ctx->addr_type = TCG_TYPE_I32;
                tcg_ctx->can_do_io_at_codegen = !reference;
                MemOpIdx oi = make_memop_idx(MO_LEUL, 3);

                // What the readers must see on this path, and the exit.
                std::vector<uint32_t> expect;
                uintptr_t expect_exit = 1;
                size_t n = c.insns.size();
                bool gone = false;
                for (size_t k = 0; k < n; k++) {
                    TCGv_i32 flag = tcg_constant_i32(k + 1 < n ? 0 : 1);
                    if (reference && (k == n - 1 || (k == 0 && n > 1))) {
                        tcg_gen_st_i32(flag, tcg_env, NEG_CAN_DO_IO_OFS);
                    }
                    tcg_gen_insn_start(k, 0, 0);
                    TCGLabel *skip = nullptr;
                    bool skipping = false;
                    for (char item : c.insns[k]) {
                        bool runs = !gone && !skipping;
                        uint32_t seen = k + 1 < n ? 0 : 1;
                        switch (item) {
                        case 'c':
                            tcg_gen_call1((void *)io_reader, &reader, nullptr,
                                          tcgv_ptr_temp(tcg_env));
                            break;
                        case 'p':
                            tcg_gen_call1((void *)pure_helper, &pure, tcgv_i64_temp(tcg_test_r[8]),
                                          tcgv_i64_temp(tcg_test_r[8]));
                            break;
                        case 'l':
                            tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, E(2), E(0), oi);
                            break;
                        case 's':
                            tcg_gen_op3(INDEX_op_zuvo_st, TCG_TYPE_I32, E(2), E(0), oi);
                            break;
                        case 'h':
                            tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, E(3), E(1), oi);
                            break;
                        case 'b':
                            skip = gen_new_label();
                            tcg_gen_brcondi_i64(TCG_COND_NE, tcg_test_r[9], 0, skip);
                            skipping = runs && branch;
                            break;
                        case 'x': {
                            TCGLabel *stay = gen_new_label();
                            tcg_gen_brcondi_i64(TCG_COND_EQ, tcg_test_r[10], 0, stay);
                            tcg_gen_exit_tb(2);
                            gen_set_label(stay);
                            if (runs && exit_early) {
                                gone = true;
                                expect_exit = 2;
                            }
                            break;
                        }
                        }
                        if (runs && strchr("cls", item)) {
                            expect.push_back(seen);
                        }
                    }
                    if (skip) {
                        gen_set_label(skip);
                    }
                }
                tcg_gen_exit_tb(1);

                static FakeTLB tlb;
                FakeCPU cpu = {};
                tlb.install(&cpu, 3);
                cpu.regs[16] = 0x30000;           // E0: misses
                cpu.regs[17] = GUEST_PAGE + 0x10; // E1: hits
                cpu.regs[9] = branch;
                cpu.regs[10] = exit_early;
                // Generated code is entered with the flag set.
                uint32_t one = 1;
                memcpy((uint8_t *)fake_env(&cpu) + NEG_CAN_DO_IO_OFS, &one, 4);
                io_seen.clear();
                calls.clear();
                TranslationBlock *tb;
                int size = tcg_test_gen(&tb, (int)n);
                ASSERT_GT(size, 0) << what;
                uintptr_t exit = tcg_zuvo_tb_exec(fake_env(&cpu), tb->tc.ptr);
                tcg_reference_shape = false;

                EXPECT_EQ(io_seen, expect) << what;
                EXPECT_EQ(exit & 3, expect_exit) << what;
                EXPECT_EQ(can_do_io_of(fake_env(&cpu)), reference && expect_exit == 2 ? 0u : 1u)
                    << what;
                if (!reference && path == 0) {
                    // The slow paths follow the last instruction's code.
                    Block b = {(const uint8_t *)tb->tc.ptr, tcg_ctx->gen_insn_end_off[n - 1]};
                    EXPECT_EQ(can_do_io_stores(b), c.fast_stores) << what;
                }
            }
        }
    }
}

namespace
{

// Guest pages of the shared-probe rows and the host pages behind them:
// neighbouring guest pages on host pages that are not neighbours, so an
// access through the wrong entry lands on the wrong bytes.
constexpr uint64_t SP_PAGE = 0x10000, SP_NEXT = 0x11000, SP_TOP = 0xfffff000, SP_ZERO = 0;
enum { H_PAGE, H_TOP, H_NEXT, H_ZERO, H_REMAPPED, H_STALE, H_COUNT };

struct ShareTLB {
    alignas(4096) uint8_t host[H_COUNT][4096];
    CPUTLBEntry entries[TLB_ENTRIES];
    CPUTLBEntry grown[2 * TLB_ENTRIES];
    FakeCPU *cpu;

    void map(CPUTLBEntry *table, uint64_t va, int h)
    {
        CPUTLBEntry &e = table[(va >> 12) & (TLB_ENTRIES - 1)];
        e.addr_read = e.addr_write = e.addr_code = va;
        e.addend = (uintptr_t)host[h] - va;
    }
    void install(FakeCPU *c)
    {
        cpu = c;
        for (CPUTLBEntry &e : entries) {
            e = CPUTLBEntry{
                .addr_read = ~0ull, .addr_write = ~0ull, .addr_code = ~0ull, .addend = 0};
        }
        map(entries, SP_PAGE, H_PAGE);
        map(entries, SP_NEXT, H_NEXT);
        map(entries, SP_TOP, H_TOP);
        map(entries, SP_ZERO, H_ZERO);
        for (int h = 0; h < H_COUNT; h++) {
            for (int i = 0; i < 4096; i++) {
                host[h][i] = (uint8_t)(i * 7 + h * 41 + 3);
            }
        }
        c->tlb[21 - 3].mask = (TLB_ENTRIES - 1) << CPU_TLB_ENTRY_BITS;
        c->tlb[21 - 3].table = entries;
    }
    CPUTLBEntry &entry(uint64_t va) { return entries[(va >> 12) & (TLB_ENTRIES - 1)]; }
};
ShareTLB *share_tlb;

// Where guest address VA is, through the TLB as generated code finds it
// now (the page's hashed entry, flags aside).
uint8_t *share_host(uint64_t va)
{
    const CPUTLBDescFast &f = share_tlb->cpu->tlb[21 - 3];
    size_t n = f.mask / sizeof(CPUTLBEntry) + 1;
    const CPUTLBEntry &e = f.table[(va >> 12) & (n - 1)];
    return (uint8_t *)(uintptr_t)(va + e.addend);
}

// The slow-path helper of the first access changes the TLB.
void remap_page()
{
    share_tlb->entry(SP_PAGE).addend = (uintptr_t)share_tlb->host[H_REMAPPED] - SP_PAGE;
}
void invalidate_page()
{
    share_tlb->entry(SP_PAGE).addr_read = share_tlb->entry(SP_PAGE).addr_write = ~0ull;
}
// The table grows into a new array; the old one is left matching the
// page but pointing at other bytes, as freed memory might.
void resize_table()
{
    ShareTLB &t = *share_tlb;
    for (int i = 0; i < 2 * TLB_ENTRIES; i++) {
        t.grown[i] =
            CPUTLBEntry{.addr_read = ~0ull, .addr_write = ~0ull, .addr_code = ~0ull, .addend = 0};
    }
    for (uint64_t va : {SP_PAGE, SP_NEXT, SP_TOP, SP_ZERO}) {
        t.grown[(va >> 12) & (2 * TLB_ENTRIES - 1)] = t.entry(va);
    }
    t.entry(SP_PAGE).addend = (uintptr_t)t.host[H_STALE] - SP_PAGE;
    t.cpu->tlb[21 - 3].mask = (2 * TLB_ENTRIES - 1) << CPU_TLB_ENTRY_BITS;
    t.cpu->tlb[21 - 3].table = t.grown;
}

// An access to VA takes the slow path by a flag on the read comparator,
// which its helper clears before changing the TLB with F.
template <uint64_t VA> void flag_read(ShareTLB &t)
{
    t.entry(VA).addr_read |= 1 << 10;
}
template <uint64_t VA, void (*F)()> void unflagged()
{
    share_tlb->entry(VA).addr_read &= ~(uint64_t)(1 << 10);
    F();
}

// A block of two accesses off E0, at E0 + DA (a 4-byte load into E1) and
// at E0 + DB (MOP, a load into E2 or a store of it); with MID, a 4-byte
// load of [E4] into E5 between them.
Block gen_two_accesses(int32_t da, int32_t db, bool b_store, MemOp mop, bool mid)
{
    tcg_test_start_block();
    tcg_ctx->addr_type = TCG_TYPE_I32;
    tcg_gen_insn_start(0, 0, 0);
    TCGv_i32 a = tcg_temp_new_i32(), b = tcg_temp_new_i32();
    tcg_gen_addi_i32(a, tcg_test_e[0], da);
    tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, E(1), tcgv_i32_arg(a), make_memop_idx(MO_LEUL, 3));
    if (mid) {
        tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, E(5), E(4), make_memop_idx(MO_LEUL, 3));
    }
    tcg_gen_addi_i32(b, tcg_test_e[0], db);
    tcg_gen_op3(b_store ? INDEX_op_zuvo_st : INDEX_op_zuvo_ld, TCG_TYPE_I32, E(2), tcgv_i32_arg(b),
                make_memop_idx(mop, 3));
    tcg_gen_exit_tb(1);
    TranslationBlock *tb;
    int rc = tcg_test_gen(&tb);
    return rc > 0 ? Block{(const uint8_t *)tb->tc.ptr, (size_t)rc} : Block{nullptr, 0};
}

} // namespace

// Two accesses off one base value, the second close enough to be guessed
// on the first one's page: in the faster shape it compares against the
// entry the first found, and must decide exactly as its own hashed entry
// would, in both shapes: on the page, on the next one, over the page end
// (with the entry of either page in hand), after a slow path of the first
// that remapped or invalidated the page or grew the table, a store after
// a load on a page that is read-only or not dirty (or MMIO: any flag of
// the write comparator), and both sides of the 32-bit wrap.
TEST(TcgGuestMemory, AnAccessSharingTheProbeBeforeItSeesItsOwnEntry)
{
    install_fake_helpers();
    static ShareTLB tlb;
    share_tlb = &tlb;
    const struct {
        const char *what;
        uint32_t base;
        int32_t da, db;
        bool b_store;
        MemOp mop;
        void (*before)(ShareTLB &); // before the block runs
        void (*hook)();             // in a slow path's helper
        bool a_slow, b_slow;
        bool mid = false; // an access off another base between, slow when flagged
    } cases[] = {
        {"on the page", SP_PAGE + 0x100, 0, 0x24, false, MO_LEUL, nullptr, nullptr, false, false},
        {"a store on the page", SP_PAGE + 0x100, 0, -0x24, true, MO_LEUL, nullptr, nullptr, false,
         false},
        {"on the next page", SP_PAGE + 0xff0, 0, 0x20, false, MO_LEUL, nullptr, nullptr, false,
         false},
        {"a store on the page before", SP_NEXT + 0x8, 0, -0x10, true, MO_LEUW, nullptr, nullptr,
         false, false},
        {"over the page end, the next page's entry in hand", SP_PAGE + 0xffe, 0x10, 0, false,
         MO_LEUL, nullptr, nullptr, false, true},
        {"a store over the page end, the next page's entry in hand", SP_PAGE + 0xffd, 0x10, 0, true,
         MO_LEUL, nullptr, nullptr, false, true},
        {"a word over the page end, the next page's entry in hand", SP_PAGE + 0xfff, 0x10, 0, false,
         MO_BEUW, nullptr, nullptr, false, true},
        {"over the page end, its own page's entry in hand", SP_PAGE + 0xf00, 0, 0xfd, false,
         MO_LEUL, nullptr, nullptr, false, true},
        {"ending at the page end", SP_PAGE + 0xf00, 0, 0xfc, false, MO_LEUL, nullptr, nullptr,
         false, false},
        {"ending at the page end, the next page's entry in hand", SP_PAGE + 0xffc, 0x10, 0, true,
         MO_LEUL, nullptr, nullptr, false, false},
        {"the first one's slow path remaps the page", SP_PAGE + 0x100, 0, 0x10, false, MO_LEUL,
         flag_read<SP_PAGE>, unflagged<SP_PAGE, remap_page>, true, false},
        {"the first one's slow path invalidates the page", SP_PAGE + 0x100, 0, 0x10, true, MO_LEUL,
         flag_read<SP_PAGE>, invalidate_page, true, true},
        {"the first one's slow path grows the table", SP_PAGE + 0x100, 0, 0x10, false, MO_LEUL,
         flag_read<SP_PAGE>, unflagged<SP_PAGE, resize_table>, true, false},
        {"a store after a load, the page read-only", SP_PAGE + 0x100, 0, 0x8, true, MO_LEUL,
         [](ShareTLB &t) { t.entry(SP_PAGE).addr_write = ~0ull; }, nullptr, false, true},
        {"a store after a load, a flag on the write comparator", SP_PAGE + 0x100, 0, 0x8, true,
         MO_LEUL, [](ShareTLB &t) { t.entry(SP_PAGE).addr_write |= 1 << 9; }, nullptr, false, true},
        {"a load after a load, a flag on the write comparator", SP_PAGE + 0x100, 0, 0x8, false,
         MO_LEUL, [](ShareTLB &t) { t.entry(SP_PAGE).addr_write |= 1 << 9; }, nullptr, false,
         false},
        {"over the 4 GiB end, the top page's entry in hand", 0xfffffff0, 0, 0xe, false, MO_LEUL,
         nullptr, nullptr, false, true},
        {"over the 4 GiB end, page 0's entry in hand", 0xfffffff0, 0x20, 0xe, true, MO_LEUL,
         nullptr, nullptr, false, true},
        {"a word over the 4 GiB end, page 0's entry in hand", 0xfffffff0, 0x20, 0xf, false, MO_LEUW,
         nullptr, nullptr, false, true},
        {"past the 4 GiB end into page 0", 0xfffffff0, 0, 0x14, false, MO_LEUL, nullptr, nullptr,
         false, false},
        {"back from page 0 to the top page", 0xfffffff0, 0x20, 0x8, true, MO_LEUL, nullptr, nullptr,
         false, false},
        {"all inline, an access off another base between", SP_PAGE + 0x100, 0, 0x10, false, MO_LEUL,
         nullptr, nullptr, false, false, true},
        {"the slow path of an access off another base between remaps the page", SP_PAGE + 0x100, 0,
         0x10, false, MO_LEUL, flag_read<SP_NEXT>, unflagged<SP_NEXT, remap_page>, false, false,
         true},
        {"the slow path of an access off another base between grows the table", SP_PAGE + 0x100, 0,
         0x10, true, MO_LEUL, flag_read<SP_NEXT>, unflagged<SP_NEXT, resize_table>, false, false,
         true},
        {"the slow path of an access off another base between invalidates the page",
         SP_PAGE + 0x100, 0, 0x10, false, MO_LEUL, flag_read<SP_NEXT>, invalidate_page, false, true,
         true},
    };
    for (bool reference : {true, false}) {
        tcg_reference_shape = reference;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) +
                         (reference ? ", reference shape" : ", faster shape"));
            Block blk = gen_two_accesses(c.da, c.db, c.b_store, c.mop, c.mid);
            ASSERT_NE(blk.start, nullptr);
            bool shared = false, second = false;
            for (const std::string &insn : tcg_test_decode(blk.start, blk.size)) {
                shared |= insn == "mov rdx,m64[rcx+0x18]";
                second |= insn == "mov rdx,m64[r8+0x18]";
            }
            EXPECT_EQ(shared, !reference) << "the second access shares the first one's probe";
            EXPECT_EQ(second, c.mid && !reference)
                << "the one between probes in the other register";

            FakeCPU cpu = {};
            tlb.install(&cpu);
            if (c.before) {
                c.before(tlb);
            }
            uint32_t a_addr = c.base + c.da, b_addr = c.base + c.db;
            int size = 1 << (c.mop & MO_SIZE);
            cpu.regs[16] = c.base;
            cpu.regs[20] = SP_NEXT + 0x40;
            cpu.regs[17] = 0xdeaddeadu;
            cpu.regs[18] = c.b_store ? 0x5566778899aabbccull : 0xdeaddeadu;
            uint32_t want_a = 0, want_mid = 0;
            if (!c.a_slow) {
                memcpy(&want_a, share_host(a_addr), 4);
            }
            memcpy(&want_mid, share_host(SP_NEXT + 0x40), 4);
            slow_hook = c.hook;
            calls.clear();
            tcg_zuvo_tb_exec(fake_env(&cpu), (const void *)blk.start);
            slow_hook = nullptr;
            bool mid_slow = c.mid && c.before;
            size_t n = (c.a_slow ? 1 : 0) + (mid_slow ? 1 : 0) + (c.b_slow ? 1 : 0);
            ASSERT_EQ(calls.size(), n);
            if (c.a_slow) {
                EXPECT_EQ(calls[0].addr, a_addr);
                EXPECT_EQ((uint32_t)cpu.regs[17], (uint32_t)slow_value_lo);
            } else {
                EXPECT_EQ((uint32_t)cpu.regs[17], want_a);
            }
            if (c.mid) {
                EXPECT_EQ((uint32_t)cpu.regs[21], mid_slow ? (uint32_t)slow_value_lo : want_mid);
                if (mid_slow) {
                    EXPECT_EQ(calls[c.a_slow].addr, SP_NEXT + 0x40);
                }
            }
            if (c.b_slow) {
                EXPECT_EQ(calls[n - 1].addr, b_addr);
                EXPECT_EQ(calls[n - 1].store, c.b_store);
                if (!c.b_store) {
                    EXPECT_EQ((uint32_t)cpu.regs[18],
                              (uint32_t)mask_size(slow_value_lo, make_memop_idx(c.mop, 3)));
                }
                continue;
            }
            uint64_t got = 0, v = cpu.regs[18] & ((1ull << 4 * size << 4 * size) - 1);
            if (c.mop & MO_BSWAP) {
                v = size == 2 ? __builtin_bswap16((uint16_t)v) : __builtin_bswap32((uint32_t)v);
            }
            memcpy(&got, share_host(b_addr), size);
            if (c.b_store) {
                EXPECT_EQ(got, cpu.regs[18] & ((1ull << 4 * size << 4 * size) - 1));
            } else {
                EXPECT_EQ(v, got);
            }
        }
    }
    tcg_reference_shape = false;
    share_tlb = nullptr;
}
