// The test guest's loads, stores and atomics through the soft MMU, checked
// against a reference model of guest memory: every size, byte order and
// sign at random addresses with page crossings between RAM pages, from a
// device page into RAM and from RAM into a discard-write page, a failing
// device page, cold and warm; victim hits; atomics in parallel blocks that
// need the exclusive step; four vCPUs counting with compare-and-swap and
// fetch-add; watchpoints before and after the access; a second-page fill
// that resizes the TLB; what plug-ins are told about accesses.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "test-target-mem.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "system/ram_addr.h"
#include "exec/atomic-helpers.h"
#include "exec/cputlb.h"
#include "exec/mmu-helpers.h"
#include "tcg/tcg-op-ldst.h"
#include "plugins/plugin-core.h"
#include "util/perf-stat.h"

namespace
{

constexpr uint32_t PT_BASE = 0x80000;
constexpr uint32_t CODE = 0x1000;
constexpr uint32_t DATA = 0x10000;    // 8 identity pages
constexpr uint32_t RESULTS = 0x40000; // identity, 16 bytes per load
constexpr uint32_t V_DEV = 0x20000;   // device, then RAM at 0x30000
constexpr uint32_t V_RAM2 = 0x22000;  // RAM at 0x31000, then discard-write
constexpr uint32_t V_FAIL = 0x24000;

enum class Kind { ram, dev, rom, fail };

struct Page {
    uint32_t vpage;
    Kind kind;
    uint32_t phys;
};

const Page pages[] = {
    {V_DEV, Kind::dev, TEST_DEV_BASE},    {V_DEV + 0x1000, Kind::ram, 0x30000},
    {V_RAM2, Kind::ram, 0x31000},         {V_RAM2 + 0x1000, Kind::rom, TEST_ROM_BASE},
    {V_FAIL, Kind::fail, TEST_FAIL_BASE},
};

class SoftmmuTarget : public testing::Test
{
  protected:
    void SetUp() override
    {
        test_target_init();
        zuvo_perf_stats_start();
        cpu = test_cpu_new();
        cs = test_cs(cpu);
    }
    void TearDown() override { test_cpu_free(cpu); }

    void map(uint32_t vpage, uint32_t pte)
    {
        uint32_t *pt = (uint32_t *)(test_ram() + PT_BASE);
        pt[vpage >> 12] = pte;
    }

    // Identity for code, data, results and the table; the special pages.
    void map_all()
    {
        memset(test_ram() + PT_BASE, 0, 4096);
        for (uint32_t v = CODE; v < 0x8000; v += 0x1000) {
            map(v, v | TEST_PTE_R | TEST_PTE_X);
        }
        for (uint32_t v = DATA; v < DATA + 0x8000; v += 0x1000) {
            map(v, v | TEST_PTE_R | TEST_PTE_W);
        }
        for (uint32_t v = RESULTS; v < RESULTS + 0x10000; v += 0x1000) {
            map(v, v | TEST_PTE_R | TEST_PTE_W);
        }
        for (const Page &p : pages) {
            map(p.vpage, p.phys | TEST_PTE_R | TEST_PTE_W);
        }
        test_mmu(cs)->pt_base = PT_BASE;
    }

    int run(TestProg &p)
    {
        p.load();
        cpu->env.pc = p.origin();
        cs->halted = false;
        return test_cpu_run_on_thread(cpu);
    }

    TestCPU *cpu = nullptr;
    CPUState *cs = nullptr;
};

// The byte model of what the program sees at a virtual address.
struct Model {
    std::vector<uint8_t> ram;
    std::vector<uint8_t> dev;
    std::vector<uint8_t> rom;

    uint8_t *byte(uint32_t v, Kind *kind)
    {
        for (const Page &p : pages) {
            if (v >= p.vpage && v < p.vpage + 0x1000) {
                *kind = p.kind;
                uint32_t o = v - p.vpage;
                switch (p.kind) {
                case Kind::ram:
                    return &ram[p.phys + o];
                case Kind::dev:
                    return &dev[o];
                case Kind::rom:
                    return &rom[o];
                case Kind::fail:
                    return nullptr;
                }
            }
        }
        *kind = Kind::ram;
        return &ram[v];
    }
    uint8_t read(uint32_t v)
    {
        Kind k;
        uint8_t *b = byte(v, &k);
        return b ? *b : 0;
    }
    void write(uint32_t v, uint8_t x)
    {
        Kind k;
        uint8_t *b = byte(v, &k);
        if (b && k != Kind::rom) {
            *b = x;
        }
    }
};

struct Access {
    bool store;
    MemOp mop;
    uint32_t addr;
    uint32_t vals[4];
};

uint32_t pick_addr(std::mt19937 &rng, unsigned size)
{
    unsigned k = 1 + rng() % 15;
    switch (rng() % 8) {
    case 0:
    case 1:
        return DATA + rng() % 0x7ff0;
    case 2:
    case 3: // a crossing between data pages
        return DATA + 0x1000 * (1 + rng() % 6) - (k % size ? k % size : 1);
    case 4: // device into RAM
        return V_DEV + 0x1000 - (size > 1 ? 1 + rng() % (size - 1) : 1);
    case 5: // RAM into discard-write
        return V_RAM2 + 0x1000 - (size > 1 ? 1 + rng() % (size - 1) : 1);
    case 6:
        return V_DEV + rng() % 0xff0;
    default:
        return V_FAIL + rng() % 0xff0;
    }
}

} // namespace

TEST_F(SoftmmuTarget, RandomAccessesAgreeWithTheReferenceModelColdAndWarm)
{
    map_all();
    std::mt19937 rng(2027);
    std::vector<Access> acc;
    const MemOp sizes[] = {MO_8, MO_16, MO_32, MO_64, MO_128};
    for (int i = 0; i < 160; i++) {
        Access a = {};
        a.store = rng() % 2;
        MemOp size = sizes[rng() % 5];
        a.mop = size | ((rng() % 2) ? MO_BE : MO_LE) |
                ((!a.store && size < MO_32 && rng() % 2) ? MO_SIGN : MO_8);
        a.addr = pick_addr(rng, memop_size(size));
        for (uint32_t &v : a.vals) {
            v = rng();
        }
        acc.push_back(a);
    }

    TestProg p(CODE);
    for (size_t i = 0; i < acc.size(); i++) {
        const Access &a = acc[i];
        p.movi(4, a.addr);
        for (int r = 0; r < 4; r++) {
            p.movi(r, a.store ? a.vals[r] : 0xdeadbeef);
        }
        if (a.store) {
            test_prog_st(p, 0, 4, a.mop);
        } else {
            test_prog_ld(p, 0, 4, a.mop);
            p.movi(5, RESULTS + 16 * i);
            for (int r = 0; r < 4; r++) {
                test_prog_st(p, r, 5, MO_LEUL);
                p.addi(5, 4);
            }
        }
    }
    p.hlt();

    // The initial memory.
    Model m0;
    m0.ram.assign(test_ram(), test_ram() + TEST_RAM_SIZE);
    for (int i = 0; i < 4096; i++) {
        test_dev_bytes()[i] = (uint8_t)(i * 13 + 5);
    }
    m0.dev.assign(test_dev_bytes(), test_dev_bytes() + 4096);
    m0.rom.resize(4096);
    address_space_read(&address_space_memory, TEST_ROM_BASE, MEMTXATTRS_UNSPECIFIED, m0.rom.data(),
                       4096);

    for (int pass = 0; pass < 2; pass++) {
        // Both passes start from the same memory; the second runs warm.
        memcpy(test_ram() + DATA, m0.ram.data() + DATA, 0x8000);
        memcpy(test_ram() + 0x30000, m0.ram.data() + 0x30000, 0x2000);
        memcpy(test_dev_bytes(), m0.dev.data(), 4096);
        Model m = m0;
        uint32_t fills_before = test_mmu(cs)->fills;
        uint64_t counted_before = zuvo_perf_stats_get_count(ZUVO_PERF_TCG_TLB_FILL);
        ASSERT_EQ(run(p), EXCP_HLT_INSN) << "pass " << pass;

        for (size_t i = 0; i < acc.size(); i++) {
            const Access &a = acc[i];
            unsigned n = memop_size(a.mop);
            bool be = a.mop & MO_BSWAP;
            if (a.store) {
                for (unsigned b = 0; b < n; b++) {
                    unsigned k = be ? n - 1 - b : b;
                    m.write(a.addr + b, (uint8_t)(a.vals[k / 4] >> (8 * (k % 4))));
                }
                continue;
            }
            uint32_t want[4] = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
            uint8_t v[16];
            for (unsigned b = 0; b < n; b++) {
                v[be ? n - 1 - b : b] = m.read(a.addr + b);
            }
            if (n < 4) {
                uint32_t x = n == 1 ? v[0] : (uint32_t)(v[0] | v[1] << 8);
                if (a.mop & MO_SIGN) {
                    x = n == 1 ? (uint32_t)(int8_t)x : (uint32_t)(int16_t)x;
                }
                want[0] = x;
            } else {
                memcpy(want, v, n);
            }
            uint32_t got[4];
            memcpy(got, test_ram() + RESULTS + 16 * i, 16);
            for (int r = 0; r < 4; r++) {
                ASSERT_EQ(got[r], want[r])
                    << "pass " << pass << " load " << i << " at 0x" << std::hex << a.addr
                    << " mop 0x" << a.mop << " reg " << r;
            }
        }
        for (uint32_t v = DATA; v < DATA + 0x8000; v++) {
            ASSERT_EQ(test_ram()[v], m.ram[v]) << "pass " << pass << " RAM at 0x" << std::hex << v;
        }
        for (uint32_t o = 0; o < 0x2000; o++) {
            ASSERT_EQ(test_ram()[0x30000 + o], m.ram[0x30000 + o]) << "pass " << pass;
        }
        for (int o = 0; o < 4096; o++) {
            ASSERT_EQ(test_dev_bytes()[o], m.dev[o]) << "pass " << pass << " device byte " << o;
        }
        uint8_t rom[4096];
        address_space_read(&address_space_memory, TEST_ROM_BASE, MEMTXATTRS_UNSPECIFIED, rom, 4096);
        EXPECT_EQ(memcmp(rom, m0.rom.data(), 4096), 0) << "discarded writes changed nothing";
        if (pass == 0) {
            EXPECT_GT(test_mmu(cs)->fills, fills_before);
        } else {
            EXPECT_EQ(test_mmu(cs)->fills, fills_before) << "warm: no fill";
            EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_TLB_FILL), counted_before)
                << "warm: counter 150 stays flat";
        }
    }
}

TEST_F(SoftmmuTarget, AConflictingPageIsServedFromTheVictimTlb)
{
    map_all();
    // Pages 256 entries apart share a slot of the 256-entry table.
    uint32_t a = DATA, b = DATA + 256 * 0x1000;
    map(b, 0x12000 | TEST_PTE_R | TEST_PTE_W);
    TestProg p(CODE);
    p.movi(4, a);
    test_prog_ld(p, 0, 4, MO_LEUL);
    p.movi(4, b);
    test_prog_ld(p, 1, 4, MO_LEUL);
    p.movi(4, a);
    test_prog_ld(p, 2, 4, MO_LEUL);
    p.hlt();
    memcpy(test_ram() + DATA, "\x11\x22\x33\x44", 4);
    memcpy(test_ram() + 0x12000, "\x55\x66\x77\x88", 4);
    ASSERT_EQ(run(p), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[0], 0x44332211u);
    EXPECT_EQ(cpu->env.regs[1], 0x88776655u);
    EXPECT_EQ(cpu->env.regs[2], 0x44332211u);
    // Code page, the two data pages: the return to A was a victim hit.
    EXPECT_EQ(test_mmu(cs)->fills, 3u);
}

TEST_F(SoftmmuTarget, AFailedDeviceLoadYieldsZero)
{
    map_all();
    TestProg p(CODE);
    p.movi(4, V_FAIL + 0x10);
    p.movi(0, 0x12345678);
    test_prog_ld(p, 0, 4, MO_LEUL);
    p.movi(1, 0x12345678);
    test_prog_ld(p, 1, 4, MO_BEUQ);
    p.hlt();
    ASSERT_EQ(run(p), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[0], 0u);
    EXPECT_EQ(cpu->env.regs[1], 0u);
    EXPECT_EQ(cpu->env.regs[2], 0u);
}

TEST_F(SoftmmuTarget, DeviceLoadsComeInPiecesOfTheirAlignment)
{
    map_all();
    TestProg p(CODE);
    p.movi(4, V_DEV + 0x14);
    test_prog_ld(p, 0, 4, MO_LEUQ); // address = 4 (mod 8): two 4-byte pieces
    p.movi(4, V_DEV + 0x22);
    test_prog_ld(p, 2, 4, MO_LEUQ); // = 2 (mod 8): four 2-byte pieces
    p.hlt();
    test_dev_log().clear();
    ASSERT_EQ(run(p), EXCP_HLT_INSN);
    std::vector<std::pair<uint32_t, unsigned>> got;
    for (const TestDevAccess &d : test_dev_log()) {
        got.push_back({d.offset, d.size});
    }
    std::vector<std::pair<uint32_t, unsigned>> want = {{0x14, 4}, {0x18, 4}, {0x22, 2},
                                                       {0x24, 2}, {0x26, 2}, {0x28, 2}};
    EXPECT_EQ(got, want);
}

TEST_F(SoftmmuTarget, MisalignedAndDeviceAtomicsInParallelBlocksRunInTheExclusiveStep)
{
    map_all();
    tcg_cflags_set(cs, CF_MULTI_THREADED);
    TestProg p(CODE);
    p.movi(4, DATA + 0x102); // not a multiple of 4
    p.movi(1, 5);
    test_prog_fetch_add(p, 0, 4, 1, MO_LEUL);
    p.movi(4, V_DEV + 0x40);
    p.movi(2, 0x01020304);
    p.movi(3, 0xaabbccdd);
    test_prog_cmpxchg(p, 5, 4, 2, 3, MO_LEUL);
    p.hlt();
    memcpy(test_ram() + DATA + 0x102, "\xff\xff\xff\x7f", 4);
    memcpy(test_dev_bytes() + 0x40, "\x04\x03\x02\x01", 4);
    ASSERT_EQ(run(p), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[0], 0x7fffffffu);
    uint32_t now;
    memcpy(&now, test_ram() + DATA + 0x102, 4);
    EXPECT_EQ(now, 0x80000004u);
    EXPECT_EQ(cpu->env.regs[5], 0x01020304u);
    uint32_t dev;
    memcpy(&dev, test_dev_bytes() + 0x40, 4);
    EXPECT_EQ(dev, 0xaabbccddu);
}

// The atomic helpers go straight to host memory only for plain RAM with
// no flag; each of these must still take the soft MMU's own path.
TEST_F(SoftmmuTarget, ParallelAtomicsOnFlaggedPagesTakeTheSlowPath)
{
    enum Want { done, align_fault, page_fault, debug_stop };
    struct Row {
        const char *name;
        uint32_t addr;
        MemOp mop;
        Want want;
    } rows[] = {
        {"plain RAM", DATA + 0x100, MO_LEUL, done},
        {"a clean page is marked dirty", DATA + 0x3100, MO_LEUL, done},
        {"alignment asked beyond the size", DATA + 0x104, MemOp(MO_LEUL | MO_ALIGN_16),
         align_fault},
        {"a read-only page faults", DATA + 0x4100, MO_LEUL, page_fault},
        {"a write watchpoint stops before", DATA + 0x5100, MO_LEUL, debug_stop},
    };
    map_all();
    map(DATA + 0x4000, (DATA + 0x4000) | TEST_PTE_R);
    tcg_cflags_set(cs, CF_MULTI_THREADED);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        physical_memory_test_and_clear_dirty(DATA + 0x3000, TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA,
                                             nullptr);
        CPUWatchpoint *wp = nullptr;
        if (r.want == debug_stop) {
            ASSERT_EQ(
                cpu_watchpoint_insert(cs, r.addr, 4, BP_MEM_WRITE | BP_STOP_BEFORE_ACCESS, &wp), 0);
        }
        TestProg p(CODE);
        p.movi(4, r.addr).movi(1, 5);
        test_prog_fetch_add(p, 0, 4, 1, r.mop);
        p.hlt().label("handler").hlt();
        memcpy(test_ram() + r.addr, "\x10\x00\x00\x00", 4);
        cpu->env.handler = p.addr("handler");
        cpu->env.last_excp = -1;
        cpu->env.regs[0] = 0;
        int ret = run(p);
        uint32_t now;
        memcpy(&now, test_ram() + r.addr, 4);
        EXPECT_EQ(now, r.want == done ? 0x15u : 0x10u);
        switch (r.want) {
        case done:
            EXPECT_EQ(ret, EXCP_HLT_INSN);
            EXPECT_EQ(cpu->env.regs[0], 0x10u);
            EXPECT_TRUE(physical_memory_get_dirty_flag(r.addr, DIRTY_MEMORY_VGA));
            break;
        case align_fault:
        case page_fault:
            EXPECT_EQ(ret, EXCP_HLT_INSN);
            EXPECT_EQ(cpu->env.last_excp,
                      r.want == align_fault ? TEST_EXCP_ALIGN : TEST_EXCP_PAGE_FAULT);
            break;
        case debug_stop:
            EXPECT_EQ(ret, EXCP_DEBUG_EVENT);
            EXPECT_EQ(cs->watchpoint_hit, wp);
            cs->watchpoint_hit = nullptr;
            cpu_watchpoint_remove_all(cs, BP_MEM_WRITE);
            break;
        }
    }
}

TEST(SoftmmuTargetParallel, FourVcpusCountExactlyWithCompareAndSwapAndFetchAdd)
{
    test_target_init();
    const int loops = 2000;
    TestCPU *cpus[4];
    uint32_t counter = DATA + 0x200, cas_counter = DATA + 0x300;
    memset(test_ram() + counter, 0, 4);
    memset(test_ram() + cas_counter, 0, 4);
    TestProg p(CODE + 0x2000);
    p.movi(6, loops);
    p.movi(4, counter);
    p.movi(5, cas_counter);
    p.movi(1, 1);
    p.label("loop");
    test_prog_fetch_add(p, 0, 4, 1, MO_LEUL);
    // A compare-and-swap increment, retried until it sees its own value.
    p.label("retry");
    test_prog_ld(p, 2, 5, MO_LEUL);
    p.movi(3, 0);
    p.add(3, 2);
    p.addi(3, 1);
    test_prog_cmpxchg(p, 7, 5, 2, 3, MO_LEUL);
    p.sub(7, 2);
    p.jnz(7, "retry");
    p.dec(6);
    p.jnz(6, "loop");
    p.hlt();
    p.load();
    for (TestCPU *&c : cpus) {
        c = test_cpu_new();
        tcg_cflags_set(test_cs(c), CF_MULTI_THREADED);
        c->env.pc = p.origin();
    }
    std::vector<std::thread> t;
    for (TestCPU *c : cpus) {
        t.emplace_back([c] { EXPECT_EQ(test_cpu_run(c), EXCP_HLT_INSN); });
    }
    for (std::thread &x : t) {
        x.join();
    }
    uint32_t a, b;
    memcpy(&a, test_ram() + counter, 4);
    memcpy(&b, test_ram() + cas_counter, 4);
    EXPECT_EQ(a, 4u * loops);
    EXPECT_EQ(b, 4u * loops);
    for (TestCPU *c : cpus) {
        test_cpu_free(c);
    }
}

TEST_F(SoftmmuTarget, AStoreIntoTheRunningBlockRestartsItWithTheNewCode)
{
    map_all();
    // Code pages must be writable for the guest to patch itself.
    for (uint32_t v = CODE; v < 0x8000; v += 0x1000) {
        map(v, v | TEST_PTE_R | TEST_PTE_W | TEST_PTE_X);
    }
    TestProg p(CODE);
    p.movi_label(4, "patched");
    p.addi(4, 2); // the immediate of the movi below
    p.movi(0, 0x11111111);
    test_prog_st(p, 0, 4, MO_LEUL);
    p.label("patched");
    p.movi(1, 0x22222222);
    p.hlt();
    uint32_t before = tb_phys_invalidate_count_get();
    ASSERT_EQ(run(p), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[1], 0x11111111u) << "the patched instruction ran";
    EXPECT_GT(tb_phys_invalidate_count_get(), before);

    // A store into the same page away from any code invalidates nothing.
    TestProg q(CODE + 0x2000);
    q.movi(4, CODE + 0x2f00);
    q.movi(0, 0x33333333);
    test_prog_st(q, 0, 4, MO_LEUL);
    q.movi(1, 0x44444444);
    q.hlt();
    ASSERT_EQ(run(q), EXCP_HLT_INSN); // translated once
    before = tb_phys_invalidate_count_get();
    cpu->env.pc = q.origin(); // again, without loading it anew
    cs->halted = false;
    ASSERT_EQ(test_cpu_run_on_thread(cpu), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[1], 0x44444444u);
    EXPECT_EQ(tb_phys_invalidate_count_get(), before);
}

TEST_F(SoftmmuTarget, TheFirstStoreToACleanPageMarksItDirtyAndLaterOnesRunInline)
{
    map_all();
    const uint32_t page = DATA + 0x3000;
    physical_memory_test_and_clear_dirty(page, TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA, nullptr);
    physical_memory_test_and_clear_dirty(page, TARGET_PAGE_SIZE, DIRTY_MEMORY_MIGRATION, nullptr);
    ASSERT_FALSE(physical_memory_get_dirty_flag(page, DIRTY_MEMORY_VGA));
    TestProg p(CODE);
    p.movi(4, page + 0x10);
    p.movi(0, 0x5a5a5a5a);
    test_prog_st(p, 0, 4, MO_LEUL);
    test_prog_st(p, 0, 4, MO_LEUW);
    p.hlt();
    ASSERT_EQ(run(p), EXCP_HLT_INSN);
    EXPECT_TRUE(physical_memory_get_dirty_flag(page, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(physical_memory_get_dirty_flag(page, DIRTY_MEMORY_MIGRATION));
    // The write comparator lost TLBF_NOTDIRTY: later stores take the inline path.
    CPUTLBDescFast *fast = tlb_fast_desc(cpu_tlb(cs), 0);
    const CPUTLBEntry &e = fast->table[(page >> 12) & (fast->mask >> CPU_TLB_ENTRY_BITS)];
    EXPECT_EQ(e.addr_write, page);
}

TEST_F(SoftmmuTarget, AWatchpointStopsBeforeTheAccess)
{
    map_all();
    const uint32_t addr = DATA + 0x500;
    CPUWatchpoint *wp = nullptr;
    ASSERT_EQ(cpu_watchpoint_insert(cs, addr, 4, BP_MEM_WRITE | BP_STOP_BEFORE_ACCESS, &wp), 0);
    TestProg p(CODE);
    p.movi(4, addr);
    p.movi(0, 0x77777777);
    test_prog_st(p, 0, 4, MO_LEUL);
    p.hlt();
    memset(test_ram() + addr, 0, 4);
    EXPECT_EQ(run(p), EXCP_DEBUG_EVENT);
    uint32_t now;
    memcpy(&now, test_ram() + addr, 4);
    EXPECT_EQ(now, 0u) << "stopped before the store";
    EXPECT_EQ(cs->watchpoint_hit, wp);
    EXPECT_TRUE(wp->flags & BP_WATCHPOINT_HIT_WRITE);
    EXPECT_EQ(wp->hitaddr, addr);
    cs->watchpoint_hit = nullptr;
    cpu_watchpoint_remove_all(cs, BP_MEM_WRITE);
}

TEST_F(SoftmmuTarget, ASubPageMappingIsRefilledEveryTimeAndNeverHoldsCode)
{
    map_all();
    const uint32_t page = DATA + 0x4000;
    map(page, page | TEST_PTE_R | TEST_PTE_W | TEST_PTE_X | TEST_PTE_S);
    TestProg p(CODE);
    p.movi(4, page);
    test_prog_ld(p, 0, 4, MO_LEUL);
    test_prog_ld(p, 1, 4, MO_LEUL);
    p.hlt();
    memcpy(test_ram() + page, "\x01\x02\x03\x04", 4);
    ASSERT_EQ(run(p), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[1], 0x04030201u);
    // The code page once, the sub-page mapping for each of the two loads.
    EXPECT_EQ(test_mmu(cs)->fills, 3u);
    void *host = (void *)1;
    EXPECT_EQ(get_page_addr_code_hostp(cs, page, &host), (tb_page_addr_t)-1);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(get_page_addr_code_hostp(cs, CODE, &host), (tb_page_addr_t)CODE);
    EXPECT_EQ(host, test_ram() + CODE);
}

TEST_F(SoftmmuTarget, ProbesOfWatchedAndCleanPages)
{
    map_all();
    void *env = cpu_env(cs);
    const uint32_t watched = DATA + 0x5000, clean = DATA + 0x6000;
    CPUWatchpoint *wp;
    ASSERT_EQ(cpu_watchpoint_insert(cs, watched + 8, 4, BP_MEM_WRITE, &wp), 0);
    physical_memory_test_and_clear_dirty(clean, TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA, nullptr);
    for (uint32_t a : {watched, clean}) {
        EXPECT_EQ(tlb_vaddr_to_host(env, a, MMU_DATA_STORE, 0), nullptr) << std::hex << a;
        void *host = nullptr;
        int flags = probe_access_flags(env, a, 4, MMU_DATA_STORE, 0, true, &host, 0);
        EXPECT_EQ(host, test_ram() + a) << std::hex << a;
        // The not-dirty write was done by the probe; a watchpoint is reported.
        EXPECT_EQ(flags, a == watched ? TLBF_WATCHPOINT : 0) << std::hex << a;
    }
    EXPECT_TRUE(physical_memory_get_dirty_flag(clean, DIRTY_MEMORY_VGA));
    // A missing mapping: no fault for a non-faulting probe.
    void *host = (void *)1;
    EXPECT_EQ(probe_access_flags(env, 0x300000, 1, MMU_DATA_LOAD, 0, true, &host, 0), TLBF_INVALID);
    EXPECT_EQ(host, nullptr);
    cpu_watchpoint_remove_all(cs, BP_MEM_WRITE);
}

// tlb_vaddr_to_host answers a main-table entry with no flag on its own
// and leaves everything else to the full probe: each row asks twice, cold
// (the fill) and warm (the entry the fill left), and both must give the
// full probe's answer for the entry's state.
TEST_F(SoftmmuTarget, HostAddressOfEachEntryStateColdAndWarm)
{
    map_all();
    void *env = cpu_env(cs);
    const uint32_t read_only = DATA + 0x3000, sub_page = DATA + 0x4000;
    const uint32_t write_watched = DATA + 0x5000, clean = DATA + 0x6000;
    const uint32_t read_watched = DATA + 0x7000;
    map(read_only, read_only | TEST_PTE_R);
    map(sub_page, sub_page | TEST_PTE_R | TEST_PTE_W | TEST_PTE_S);
    CPUWatchpoint *wp;
    ASSERT_EQ(cpu_watchpoint_insert(cs, write_watched + 8, 4, BP_MEM_WRITE, &wp), 0);
    ASSERT_EQ(cpu_watchpoint_insert(cs, read_watched + 8, 4, BP_MEM_READ, &wp), 0);
    struct Row {
        const char *what;
        uint32_t addr;
        MMUAccessType type;
        bool host;
    };
    const Row rows[] = {
        {"RAM, load", DATA + 0x123, MMU_DATA_LOAD, true},
        {"RAM, store", DATA + 0x1ff, MMU_DATA_STORE, true},
        {"RAM without execute, fetch", DATA + 0x20, MMU_INST_FETCH, false},
        {"code, fetch", CODE + 0x40, MMU_INST_FETCH, true},
        {"read-only, load", read_only + 4, MMU_DATA_LOAD, true},
        {"read-only, store", read_only + 4, MMU_DATA_STORE, false},
        {"write watchpoint, load", write_watched + 8, MMU_DATA_LOAD, true},
        {"write watchpoint, store", write_watched + 8, MMU_DATA_STORE, false},
        {"read watchpoint, load", read_watched + 8, MMU_DATA_LOAD, false},
        {"read watchpoint, store", read_watched + 8, MMU_DATA_STORE, false},
        {"clean page, load", clean + 0x10, MMU_DATA_LOAD, true},
        {"clean page, store", clean + 0x10, MMU_DATA_STORE, false},
        {"device, load", V_DEV + 4, MMU_DATA_LOAD, false},
        {"device, store", V_DEV + 4, MMU_DATA_STORE, false},
        {"discard-write, store", V_RAM2 + 0x1004, MMU_DATA_STORE, false},
        {"unmapped, load", 0x300000, MMU_DATA_LOAD, false},
    };
    for (const Row &r : rows) {
        physical_memory_test_and_clear_dirty(clean, TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA, nullptr);
        tlb_flush(cs);
        void *want = r.host ? test_ram() + r.addr : nullptr;
        for (const char *when : {"cold", "warm"}) {
            EXPECT_EQ(tlb_vaddr_to_host(env, r.addr, r.type, 0), want) << r.what << ", " << when;
        }
    }
    // A mapping smaller than a page serves the probe that filled it and is
    // walked again each time.
    uint32_t fills = test_mmu(cs)->fills;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(tlb_vaddr_to_host(env, sub_page + 8, MMU_DATA_LOAD, 0),
                  test_ram() + sub_page + 8);
        EXPECT_EQ(test_mmu(cs)->fills, fills + 1 + i) << "sub-page mapping, probe " << i;
    }
    // A page evicted into the victim TLB comes back from there, unwalked.
    const uint32_t a = DATA + 0x80, b = DATA + 256 * 0x1000 + 0x80;
    map(b & TEST_PTE_ADDR, 0x12000 | TEST_PTE_R | TEST_PTE_W);
    EXPECT_EQ(tlb_vaddr_to_host(env, a, MMU_DATA_LOAD, 0), test_ram() + a);
    EXPECT_EQ(tlb_vaddr_to_host(env, b, MMU_DATA_LOAD, 0), test_ram() + 0x12080);
    fills = test_mmu(cs)->fills;
    EXPECT_EQ(tlb_vaddr_to_host(env, a, MMU_DATA_LOAD, 0), test_ram() + a);
    EXPECT_EQ(tlb_vaddr_to_host(env, b, MMU_DATA_LOAD, 0), test_ram() + 0x12080);
    EXPECT_EQ(test_mmu(cs)->fills, fills);
    // After the dirty-log pass sets not-dirty in a live entry, stores go
    // to the full probe again.
    EXPECT_EQ(tlb_vaddr_to_host(env, clean, MMU_DATA_STORE, 0), nullptr);
    physical_memory_set_dirty_range(clean, TARGET_PAGE_SIZE, DIRTY_CLIENTS_ALL);
    tlb_flush(cs);
    EXPECT_EQ(tlb_vaddr_to_host(env, clean, MMU_DATA_STORE, 0), test_ram() + clean);
    physical_memory_test_and_clear_dirty(clean, TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA, nullptr);
    EXPECT_EQ(tlb_vaddr_to_host(env, clean, MMU_DATA_STORE, 0), nullptr);
    cpu_watchpoint_remove_all(cs, BP_MEM_ACCESS);
}

TEST_F(SoftmmuTarget, EntryPointsOfRunTimeCode)
{
    map_all();
    void *env = cpu_env(cs);
    memcpy(test_ram() + DATA + 0x10, "\x00\x80", 2);
    EXPECT_EQ(helper_ldsw_mmu(env, DATA + 0x10, make_memop_idx(MO_LESW, 0), 0),
              0xffffffffffff8000ull);
    EXPECT_EQ(helper_lduw_mmu(env, DATA + 0x10, make_memop_idx(MO_LEUW, 0), 0), 0x8000u);

    // Four bytes over a page end: two from each page, in address order.
    const uint32_t end = DATA + 0x1000 - 2;
    memcpy(test_ram() + end, "\x11\x22\x33\x44", 4);
    EXPECT_EQ(cpu_ldl_mmu(env, end, make_memop_idx(MO_LEUL, 0), 0), 0x44332211u);
    EXPECT_EQ(cpu_ldl_mmu(env, end, make_memop_idx(MO_BEUL, 0), 0), 0x11223344u);

    // Two bytes from the device page into RAM: the low byte to the device.
    test_dev_log().clear();
    test_ram()[0x30000] = 0;
    cpu_stw_mmu(env, V_DEV + 0xfff, 0xabcd, make_memop_idx(MO_LEUW, 0), 0);
    ASSERT_EQ(test_dev_log().size(), 1u);
    EXPECT_TRUE(test_dev_log()[0].write);
    EXPECT_EQ(test_dev_log()[0].offset, 0xfffu);
    EXPECT_EQ(test_dev_log()[0].value, 0xcdu);
    EXPECT_EQ(test_ram()[0x30000], 0xab);

    // A store into the discard-write page changes nothing and raises nothing.
    cpu_stl_mmu(env, V_RAM2 + 0x1000 + 0x20, 0xffffffff, make_memop_idx(MO_LEUL, 0), 0);
    uint32_t rom;
    address_space_read(&address_space_memory, TEST_ROM_BASE + 0x20, MEMTXATTRS_UNSPECIFIED, &rom,
                       4);
    EXPECT_EQ(rom, 0u);

    // Sixteen bytes whose first page holds exactly eight: two 8-byte halves.
    const uint32_t half = DATA + 0x2000 - 8;
    for (int i = 0; i < 16; i++) {
        test_ram()[half + i] = 0x60 + i;
    }
    Int128 v = cpu_ld16_mmu(env, half, make_memop_idx(MO_LEUO, 0), 0);
    EXPECT_EQ(int128_getlo(v), 0x6766656463626160ull);
    EXPECT_EQ((uint64_t)int128_gethi(v), 0x6f6e6d6c6b6a6968ull);
    v = cpu_ld16_mmu(env, half, make_memop_idx(MO_BE | MO_128, 0), 0);
    EXPECT_EQ((uint64_t)int128_gethi(v), 0x6061626364656667ull);
    EXPECT_EQ(int128_getlo(v), 0x68696a6b6c6d6e6full);
}

// A watchpoint without the stop-before bit lets the access complete in a
// one-instruction block and stops right after it.
TEST_F(SoftmmuTarget, AWatchpointWithoutStopBeforeStopsAfterTheAccess)
{
    struct Row {
        int kind;
        bool store;
        int hit;
    } rows[] = {
        {BP_MEM_WRITE, true, BP_WATCHPOINT_HIT_WRITE},
        {BP_MEM_READ, false, BP_WATCHPOINT_HIT_READ},
    };
    map_all();
    const uint32_t addr = DATA + 0x700;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.store ? "store" : "load");
        CPUWatchpoint *wp = nullptr;
        ASSERT_EQ(cpu_watchpoint_insert(cs, addr + 2, 2, r.kind, &wp), 0);
        TestProg p(CODE);
        p.movi(4, addr).movi(0, 0x77777777).movi(1, 0);
        if (r.store) {
            test_prog_st(p, 0, 4, MO_LEUL);
        } else {
            test_prog_ld(p, 1, 4, MO_LEUL);
        }
        p.label("next").movi(5, 0x1234).hlt();
        memcpy(test_ram() + addr, "\x01\x02\x03\x04", 4);
        cpu->env.regs[5] = 0;
        EXPECT_EQ(run(p), EXCP_DEBUG_EVENT);
        uint32_t mem;
        memcpy(&mem, test_ram() + addr, 4);
        if (r.store) {
            EXPECT_EQ(mem, 0x77777777u) << "the store happened";
        } else {
            EXPECT_EQ(cpu->env.regs[1], 0x04030201u) << "the load happened";
        }
        EXPECT_EQ(cpu->env.regs[5], 0u) << "nothing after it ran";
        EXPECT_EQ(cpu->env.pc, p.addr("next"));
        EXPECT_EQ(cs->watchpoint_hit, wp);
        EXPECT_EQ(wp->flags & BP_WATCHPOINT_HIT, r.hit);
        EXPECT_EQ(wp->hitaddr, addr + 2);

        // Resumed without the watchpoint, the program goes on from there.
        cs->watchpoint_hit = nullptr;
        cpu_watchpoint_remove_all(cs, BP_MEM_ACCESS);
        cs->halted = false;
        EXPECT_EQ(test_cpu_run_on_thread(cpu), EXCP_HLT_INSN);
        EXPECT_EQ(cpu->env.regs[5], 0x1234u);
    }
}

// The fill of a crossing access's second page flushes and doubles the
// table and puts the first page back: the not-dirty write of the first
// page must go through its entry in the new table, not the freed one.
TEST_F(SoftmmuTarget, ASecondPageFillThatResizesTheTlbUsesTheFirstPagesNewEntry)
{
    void *env = cpu_env(cs);
    const MemOpIdx ob = make_memop_idx(MO_UB, 0);
    const uint32_t first = 0xc7000, second = 0xc8000;
    physical_memory_test_and_clear_dirty(first, TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA, nullptr);
    // 200 of the 256 entries in use: the next flush doubles the table.
    for (uint32_t v = 0; v < second; v += TARGET_PAGE_SIZE) {
        cpu_ldb_mmu(env, v, ob, 0);
    }
    CPUTLBDescFast *fast = tlb_fast_desc(cpu_tlb(cs), 0);
    ASSERT_EQ((fast->mask >> CPU_TLB_ENTRY_BITS) + 1, 256u);
    CPUTLBEntryFull *old_full = cpu_tlb(cs)->d[0].fulltlb;
    bool resized = false;
    test_mmu(cs)->before_fill = [&](CPUState *c, vaddr a) {
        if ((a & TARGET_PAGE_MASK) == second && !resized) {
            resized = true;
            tlb_flush(c);
            tlb_set_page(c, first, first, PAGE_READ | PAGE_WRITE, 0, TARGET_PAGE_SIZE);
        }
    };
    cpu_stl_mmu(env, second - 2, 0xddccbbaa, make_memop_idx(MO_LEUL, 0), 0);
    test_mmu(cs)->before_fill = nullptr;
    ASSERT_TRUE(resized);
    ASSERT_EQ((fast->mask >> CPU_TLB_ENTRY_BITS) + 1, 512u);
    EXPECT_NE(cpu_tlb(cs)->d[0].fulltlb, old_full);
    EXPECT_EQ(memcmp(test_ram() + second - 2, "\xaa\xbb\xcc\xdd", 4), 0);
    EXPECT_TRUE(physical_memory_get_dirty_flag(first, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(physical_memory_get_dirty_flag(second, DIRTY_MEMORY_VGA));
}

// What a plug-in learns of the physical side of an access: only from the
// main entry the access used, never from a fill or the victim TLB.
TEST_F(SoftmmuTarget, TlbPluginLookupReadsOnlyTheMainEntry)
{
    map_all();
    void *env = cpu_env(cs);
    const uint32_t ro = DATA + 0x3000, uncached = DATA + 0x4000;
    map(ro, 0x33000 | TEST_PTE_R);
    cpu_ldb_mmu(env, ro + 0x34, make_memop_idx(MO_UB, 0), 0);
    cpu_ldb_mmu(env, V_DEV + 0x10, make_memop_idx(MO_UB, 0), 0);
    MemoryRegion *dev = cpu_tlb(cs)->d[0].fulltlb[(V_DEV >> 12) & 0xff].section->mr;
    ASSERT_NE(dev, nullptr);
    const uint32_t fills = test_mmu(cs)->fills;
    struct Row {
        uint32_t addr;
        bool is_store;
        bool found;
        bool is_io;
        uint64_t phys;
    } rows[] = {
        {ro + 0x34, false, true, false, 0x33034},
        {ro + 0xfff, false, true, false, 0x33fff},
        {ro + 0x34, true, false, false, 0},
        {V_DEV + 0x20, false, true, true, TEST_DEV_BASE + 0x20},
        {V_DEV + 0x20, true, true, true, TEST_DEV_BASE + 0x20},
        {uncached, false, false, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.addr << (r.is_store ? " store" : " load"));
        zuvo_plugin_hwaddr hw;
        hw.phys_addr = 0xdead;
        hw.is_io = true;
        EXPECT_EQ(tlb_plugin_lookup(cs, r.addr, 0, r.is_store, &hw), r.found);
        if (!r.found) {
            EXPECT_EQ(hw.phys_addr, 0xdeadu) << "the record is left alone";
            continue;
        }
        EXPECT_EQ(hw.phys_addr, r.phys);
        EXPECT_EQ(hw.is_io, r.is_io);
        EXPECT_EQ(hw.mr, r.is_io ? dev : nullptr);
    }
    EXPECT_EQ(test_mmu(cs)->fills, fills) << "lookups never fill";

    // A page moved to the victim TLB is not found either.
    map(ro + 256 * 0x1000, 0x34000 | TEST_PTE_R);
    cpu_ldb_mmu(env, ro + 256 * 0x1000, make_memop_idx(MO_UB, 0), 0);
    zuvo_plugin_hwaddr hw;
    EXPECT_FALSE(tlb_plugin_lookup(cs, ro + 0x34, 0, false, &hw));
}

// ---- Reports to memory plug-ins -------------------------------------------------------

struct MemReport {
    uint64_t vaddr, lo, hi;
    MemOpIdx oi;
    int rw;
    bool operator==(const MemReport &) const = default;
};
static std::vector<MemReport> mem_reports;

// A plug-in memory callback as the slow path runs it: the access
// description carries oi | rw << 16, the value is in the vCPU's words.
static void record_mem_access(unsigned int, zuvo_plugin_meminfo_t info, uint64_t vaddr,
                              void *opaque)
{
    CPUNegativeOffsetState *neg = cpu_neg(static_cast<CPUState *>(opaque));
    mem_reports.push_back({vaddr, neg->plugin_mem_value_low, neg->plugin_mem_value_high,
                           (MemOpIdx)(info & 0xffff), (int)(info >> 16)});
}

TEST_F(SoftmmuTarget, RunTimeAccessesAreReportedToMemoryPluginsWithTheirValues)
{
    map_all();
    void *env = cpu_env(cs);
    const uint32_t a = DATA + 0x2000 - 8; // 16 bytes over a page end
    for (int i = 0; i < 16; i++) {
        test_ram()[a + i] = 0x80 + i;
    }
    const MemOpIdx ub = make_memop_idx(MO_UB, 0), uw = make_memop_idx(MO_LEUW, 0),
                   uq = make_memop_idx(MO_BEUQ, 0), uo = make_memop_idx(MO_LEUO, 0),
                   ul = make_memop_idx(MO_LEUL, 0);
    GArray *armed = nullptr;
    plugin_register_vcpu_mem_cb(&armed, (void *)record_mem_access, ZUVO_PLUGIN_CB_R_REGS,
                                ZUVO_PLUGIN_MEM_RW, cs);
    mem_reports.clear();

    // Nothing is reported while no callbacks are armed.
    cpu_ldb_mmu(env, a, ub, 0);
    EXPECT_TRUE(mem_reports.empty());

    cpu_neg(cs)->plugin_mem_cbs = armed;
    EXPECT_EQ(cpu_ldw_mmu(env, a, uw, 0), 0x8180u);
    cpu_stb_mmu(env, a + 4, 0x5a, ub, 0);
    cpu_stw_mmu(env, a + 5, 0x867b, uw, 0);
    EXPECT_EQ(cpu_ldq_mmu(env, a, uq, 0), 0x808182835a7b8687ull);
    Int128 v = cpu_ld16_mmu(env, a, uo, 0);
    cpu_st16_mmu(env, a, v, uo, 0);
    cpu_ldb_code_mmu(env, CODE, make_memop_idx(MO_UB, 0), 0);
    uint32_t word = 0;
    memcpy(&word, test_ram() + DATA + 0x100, 4);
    EXPECT_EQ(cpu_atomic_fetch_addl_le_mmu(env, DATA + 0x100, 5, ul, 0), word);
    cpu_neg(cs)->plugin_mem_cbs = nullptr;

    const uint64_t lo = 0x87867b5a83828180ull, hi = 0x8f8e8d8c8b8a8988ull;
    const std::vector<MemReport> want = {
        {a, 0x8180, 0, uw, ZUVO_PLUGIN_MEM_R},
        {a + 4, 0x5a, 0, ub, ZUVO_PLUGIN_MEM_W},
        {a + 5, 0x867b, 0, uw, ZUVO_PLUGIN_MEM_W},
        {a, 0x808182835a7b8687ull, 0, uq, ZUVO_PLUGIN_MEM_R},
        {a, lo, hi, uo, ZUVO_PLUGIN_MEM_R},
        {a, lo, hi, uo, ZUVO_PLUGIN_MEM_W},
        // No report for the code load; the atomic reads the old value and
        // writes the sum, as a load and store of the same add report them.
        {DATA + 0x100, word, 0, ul, ZUVO_PLUGIN_MEM_R},
        {DATA + 0x100, word + 5, 0, ul, ZUVO_PLUGIN_MEM_W},
    };
    EXPECT_EQ(mem_reports, want);
    g_array_free(armed, TRUE);
}
