// The engine's bookkeeping without code generation: the jump cache's set
// index, replacement, generations and non-global tracking, the block hash,
// compile flags, unwind data, page locks, breakpoints and CPU indexes.
#include "engine-fixture.h"
#include "exec/translator.h"

#include "util/atomic.h"
#include "util/log.h"
#include "system/bzl.h"

#include <thread>

TEST(JumpCacheHash, SetIndexOfPc)
{
    struct Case {
        uint64_t pc;
        uint32_t set;
    };
    const Case cases[] = {
        {0x401000, 0x1080},
        {0x401234, 0x10a5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tb_jmp_cache_hash_func(c.pc), c.set) << std::hex << c.pc;
    }
    // All pcs of one 4 KiB page share the upper seven index bits.
    for (uint64_t pc = 0x401000; pc < 0x402000; pc += 0x40) {
        EXPECT_EQ(tb_jmp_cache_hash_func(pc) & 0x3f80, 0x1080u & 0x3f80) << std::hex << pc;
    }
}

TEST(BlockHash, GoldenValues)
{
    // Computed by a separate implementation of the same description.
    struct Case {
        uint64_t phys, pc, cs_base;
        uint32_t flags, cflags, hash;
    };
    const Case cases[] = {
        {0x0, 0x0, 0x0, 0x0, 0x0, 0xedcc016c},
        {0x401000, 0x401000, 0x0, 0xb4, 0x0, 0xfeea9997},
        {0x401000, 0x401000, 0x0, 0xb4, 0x20000, 0x86592d65},
        {0x1234567890, 0xdeadbeef, 0x100000000, 0xffffffff, 0x8001, 0xaf908fd9},
        {0x1000, 0x1000, 0xf0000, 0x40, 0x20200, 0x7e9add0d},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tb_hash_func(c.phys, c.pc, c.cs_base, c.flags, c.cflags), c.hash)
            << std::hex << c.phys << " " << c.pc;
    }
    // A PC-relative block's hash does not depend on its virtual pc.
    EXPECT_EQ(tb_hash_func(0x401000, 0x7777, 0, 0xb4, CF_PC_RELATIVE),
              tb_hash_func(0x401000, 0x401000, 0, 0xb4, CF_PC_RELATIVE));
}

// Fake blocks for the jump cache: never run, only their key and code
// pointer matter.
class JumpCacheTest : public EngineTest
{
  protected:
    TranslationBlock *fake(uint64_t pc, uint64_t cs_base = 0)
    {
        blocks.emplace_back(new TranslationBlock());
        TranslationBlock *tb = blocks.back().get();
        tb->cs_base = cs_base;
        tb->flags = 0x40;
        tb->cflags = tcg_cflags(cs);
        tb->tc.ptr = (const void *)(0x10000 + 0x100 * blocks.size());
        fake_pc[tb] = pc;
        return tb;
    }
    void store(TranslationBlock *tb, bool is_global = false)
    {
        CPUJumpCache *jc = cs->tb_jmp_cache;
        tb_jmp_cache_store(cs, jc, tb_jmp_cache_hash_func(fake_pc[tb]), tb, fake_pc[tb], tb->flags,
                           jc->gen, is_global);
    }
    CPUJumpCacheSet &set_of(uint64_t pc)
    {
        return cs->tb_jmp_cache->sets[tb_jmp_cache_hash_func(pc)];
    }
    // The way that holds TB now, or -1.
    int way_of(TranslationBlock *tb)
    {
        CPUJumpCacheSet &s = set_of(fake_pc[tb]);
        for (int w = 0; w < 2; w++) {
            if (s.way[w].tc_ptr == (uintptr_t)tb->tc.ptr && s.way[w].gen == cs->tb_jmp_cache->gen) {
                return w;
            }
        }
        return -1;
    }
    std::vector<std::unique_ptr<TranslationBlock>> blocks;
    std::map<TranslationBlock *, uint64_t> fake_pc;
};

TEST_F(JumpCacheTest, BothWaysFillThenReplacementAlternates)
{
    // Five pcs of one set (same low bits, same page-number bits).
    const uint64_t pcs[] = {0x401000, 0x401000 + (1ull << 24), 0x401000 + (2ull << 24),
                            0x401000 + (3ull << 24), 0x401000 + (4ull << 24)};
    for (uint64_t pc : pcs) {
        ASSERT_EQ(tb_jmp_cache_hash_func(pc), 0x1080u);
    }
    const int expected_way[] = {0, 1, 0, 1, 0};
    for (int i = 0; i < 5; i++) {
        TranslationBlock *tb = fake(pcs[i]);
        store(tb);
        EXPECT_EQ(way_of(tb), expected_way[i]) << i;
    }
}

TEST_F(JumpCacheTest, AnEntryWritesTheFieldsGeneratedCodeCompares)
{
    TranslationBlock *tb = fake(0x402340, 0x1234);
    store(tb);
    CPUJumpCacheEntry &e = set_of(0x402340).way[0];
    uint64_t words[4];
    memcpy(words, &e, sizeof(words));
    EXPECT_EQ(words[0], (uint64_t)(uintptr_t)tb->tc.ptr);
    EXPECT_EQ(words[1], 0x402340u);
    EXPECT_EQ(words[2], cs->tb_jmp_cache->gen | (uint64_t)tcg_cflags(cs) << 32);
    EXPECT_EQ(words[3], 0x1234u | (uint64_t)0x40 << 32);
    EXPECT_EQ(cpu_neg(cs)->tb_jmp_cache_gen_cflags, words[2]) << "published for generated code";
}

TEST_F(JumpCacheTest, ACsBaseOfThirtyThreeBitsIsNeverStored)
{
    TranslationBlock *tb = fake(0x403000, 1ull << 32);
    store(tb);
    EXPECT_EQ(set_of(0x403000).way[0].tc_ptr, 0u);
    EXPECT_EQ(set_of(0x403000).way[1].tc_ptr, 0u);
}

TEST_F(JumpCacheTest, TheGenerationWrapsToOneWithEveryEntryCleared)
{
    TranslationBlock *tb = fake(0x404000);
    store(tb);
    CPUJumpCache *jc = cs->tb_jmp_cache;
    ASSERT_EQ(jc->gen, 1u);
    zatomic_set(&jc->gen, 0xffffffffu);
    tcg_flush_jmp_cache(cs);
    EXPECT_EQ(jc->gen, 1u);
    EXPECT_EQ(set_of(0x404000).way[0].tc_ptr, 0u) << "the old generation 1 cannot match";
    EXPECT_EQ(cpu_neg(cs)->tb_jmp_cache_fast_gen, 0u);

    tcg_flush_jmp_cache(cs);
    EXPECT_EQ(jc->gen, 2u);
}

TEST_F(JumpCacheTest, NonGlobalFlushDropsOnlyNonGlobalEntries)
{
    CPUJumpCache *jc = cs->tb_jmp_cache;
    TranslationBlock *global = fake(0x405000), *local = fake(0x406000);
    store(global, true);
    store(local, false);
    uint32_t gen = jc->gen;
    tcg_flush_jmp_cache_nonglobal(cs);
    EXPECT_EQ(jc->gen, gen) << "selective: no new generation";
    EXPECT_EQ(way_of(global), 0);
    EXPECT_EQ(way_of(local), -1);

    // Right after a full flush the tracking is stale: nothing happens.
    tcg_flush_jmp_cache(cs);
    gen = jc->gen;
    tcg_flush_jmp_cache_nonglobal(cs);
    EXPECT_EQ(jc->gen, gen);

    // Only non-global entries: the whole cache goes by a new generation.
    store(fake(0x407000), false);
    tcg_flush_jmp_cache_nonglobal(cs);
    EXPECT_EQ(jc->gen, gen + 1);
}

TEST_F(JumpCacheTest, The4097thNonGlobalEntryOverflowsTheList)
{
    CPUJumpCache *jc = cs->tb_jmp_cache;
    store(fake(0x500000), true);
    // 4096 different slots: at most two pcs of each set, none in the
    // global entry's set.
    std::map<uint32_t, int> used = {{tb_jmp_cache_hash_func(0x500000), 2}};
    uint64_t pc = 0x1000000;
    for (int stored = 0; stored < TB_JMP_NONGLOBAL_MAX; pc += 4) {
        if (used[tb_jmp_cache_hash_func(pc)]++ < 2) {
            store(fake(pc), false);
            stored++;
        }
    }
    EXPECT_EQ(jc->nonglobal_count, (uint32_t)TB_JMP_NONGLOBAL_MAX);
    EXPECT_FALSE(jc->nonglobal_overflow);
    while (used[tb_jmp_cache_hash_func(pc)]) {
        pc += 4;
    }
    store(fake(pc), false);
    EXPECT_TRUE(jc->nonglobal_overflow);
    uint32_t gen = jc->gen;
    tcg_flush_jmp_cache_nonglobal(cs);
    EXPECT_EQ(jc->gen, gen + 1) << "an incomplete list means a full flush";
}

TEST_F(JumpCacheTest, BreakpointsZeroThePublishedGeneration)
{
    store(fake(0x408000));
    CPUNegativeOffsetState *neg = cpu_neg(cs);
    EXPECT_EQ(neg->tb_jmp_cache_fast_gen, cs->tb_jmp_cache->gen);
    CPUBreakpoint *bp;
    cpu_breakpoint_insert(cs, 0x408000, BP_GDB, &bp);
    EXPECT_EQ(neg->tb_jmp_cache_fast_gen, 0u);
    tcg_flush_jmp_cache(cs);
    store(fake(0x409000));
    tcg_sync_jmp_cache_fast(cs);
    EXPECT_EQ(neg->tb_jmp_cache_fast_gen, 0u) << "not while a breakpoint exists";
    cpu_breakpoint_remove_by_ref(cs, bp);
    EXPECT_EQ(neg->tb_jmp_cache_fast_gen, 0u);
    store(fake(0x40a000));
    EXPECT_EQ(neg->tb_jmp_cache_fast_gen, cs->tb_jmp_cache->gen) << "the next store publishes";

    // Logging of executed blocks keeps it off as well.
    int saved = zuvo_loglevel;
    zuvo_loglevel |= CPU_LOG_EXEC;
    tcg_sync_jmp_cache_fast(cs);
    EXPECT_EQ(neg->tb_jmp_cache_fast_gen, 0u);
    zuvo_loglevel = saved;
}

TEST_F(EngineTest, BreakpointListAndChecks)
{
    CPUBreakpoint *cpu_bp, *gdb_bp;
    cpu_breakpoint_insert(cs, 0x1000, BP_CPU, &cpu_bp);
    cpu_breakpoint_insert(cs, 0x2000, BP_GDB, &gdb_bp);
    EXPECT_EQ(ZTAILQ_FIRST(&cs->breakpoints), gdb_bp) << "the debugger's first";
    EXPECT_TRUE(cpu_breakpoint_test(cs, 0x2000, BP_GDB));
    EXPECT_FALSE(cpu_breakpoint_test(cs, 0x2000, BP_CPU));
    EXPECT_EQ(cpu_breakpoint_remove(cs, 0x3000, BP_GDB), -2);
    EXPECT_EQ(cpu_breakpoint_remove(cs, 0x2000, BP_CPU), -2) << "flags must match";

    struct Case {
        uint64_t pc;
        bool fires;
        uint32_t cflags_after;
    };
    uint32_t cf = tcg_cflags(cs);
    const Case cases[] = {
        {0x2000, true, cf},                          // the debugger's breakpoint itself
        {0x2010, false, cflags_breakpoint_page(cf)}, // elsewhere on its page
        {0x5000, false, cf},                         // another page
    };
    for (const Case &c : cases) {
        uint32_t flags = cf;
        cs->exception_index = -1;
        EXPECT_EQ(check_for_breakpoints(cs, c.pc, &flags), c.fires) << std::hex << c.pc;
        EXPECT_EQ(flags, c.cflags_after) << std::hex << c.pc;
        EXPECT_EQ(cs->exception_index, c.fires ? EXCP_DEBUG_EVENT : -1);
    }
    cs->exception_index = -1;
    cpu_breakpoint_remove_all(cs, BP_GDB | BP_CPU);
    EXPECT_TRUE(ZTAILQ_EMPTY(&cs->breakpoints));
}

TEST_F(EngineTest, CompileFlagsOfTheModes)
{
    uint32_t base = tcg_cflags(cs) & ~CF_MODE_MASK;
    ASSERT_TRUE(base & CF_PC_RELATIVE);
    struct Case {
        int singlestep;
        bool one_insn, nochain;
        uint32_t mode_bits;
    };
    const Case cases[] = {
        {0, false, false, 0},    {0, false, true, CF_NO_CHAIN}, {0, true, false, 0x201},
        {1, false, true, 0xe01}, {1, true, false, 0xe01},
    };
    int saved = zuvo_loglevel;
    for (const Case &c : cases) {
        cs->singlestep_flags = c.singlestep;
        one_insn_per_tb = c.one_insn;
        zuvo_loglevel = c.nochain ? (saved | CPU_LOG_TB_NOCHAIN) : (saved & ~CPU_LOG_TB_NOCHAIN);
        EXPECT_EQ(tcg_cflags_for_modes(cs, tcg_cflags(cs) | 0x1ff), base | c.mode_bits)
            << c.singlestep << c.one_insn << c.nochain;
    }
    zuvo_loglevel = saved;
    cs->singlestep_flags = 0;
    one_insn_per_tb = false;

    EXPECT_FALSE(tcg_cflags_has(cs, CF_MULTI_THREADED));
    tcg_cflags_set(cs, CF_MULTI_THREADED);
    EXPECT_TRUE(tcg_cflags_has(cs, CF_MULTI_THREADED));
    EXPECT_DEATH(tcg_cflags_set(cs, CF_STEP), "CF_MODE_MASK");
}

TEST_F(EngineTest, NochainSwitchesThroughQueuedWork)
{
    uint32_t before = tcg_cflags(cs);
    int saved = zuvo_loglevel;
    zuvo_loglevel |= CPU_LOG_TB_NOCHAIN;
    bzl_lock();
    tcg_update_all_cflags();
    bzl_unlock();
    EXPECT_EQ(tcg_cflags(cs), before) << "queued, not yet run";
    process_queued_cpu_work(cs);
    EXPECT_EQ(tcg_cflags(cs), before | CF_NO_CHAIN);
    zuvo_loglevel = saved;
    bzl_lock();
    tcg_update_all_cflags();
    bzl_unlock();
    process_queued_cpu_work(cs);
    EXPECT_EQ(tcg_cflags(cs), before);
}

TEST(EngineTables, ExitCodeNames)
{
    EXPECT_STREQ(excp_name(EXCP_INTERRUPTION), "async interruption");
    EXPECT_STREQ(excp_name(EXCP_HLT_INSN), "hlt instruction");
    EXPECT_STREQ(excp_name(EXCP_EMULATE_ATOMIC), "emulate atomic");
    EXPECT_STREQ(excp_name(EXCP_EMULATE_ATOMIC + 1), "unknown");
    EXPECT_STREQ(excp_name(13), "unknown");
}

TEST(EngineTables, UnwindDataFindsTheInstructionOfAHostAddress)
{
    // Two instructions: words {+5, 0, 0} ending at 10, then {-3, +2, 0}
    // ending 6 bytes later; signed LEB128 after the code.
    alignas(16) static uint8_t code[32 + 8];
    const uint8_t unwind[] = {5, 0, 0, 10, 0x7d, 2, 0, 6};
    memcpy(code + 32, unwind, sizeof(unwind));
    TranslationBlock tb;
    tb.pc = 0x1000;
    tb.icount = 2;
    tb.tc.ptr = code;
    tb.tc.size = 32;
    struct Case {
        size_t host_offset; // of the return address
        int left;
        uint64_t word0, word1;
    };
    const Case cases[] = {
        {1, -1, 0, 0}, // before the code
        {2, 2, 0x1005, 0},  {11, 2, 0x1005, 0}, {12, 1, 0x1002, 2},
        {17, 1, 0x1002, 2}, {18, -1, 0, 0}, // past the last instruction
    };
    for (const Case &c : cases) {
        uint64_t data[3] = {};
        EXPECT_EQ(cpu_unwind_data_from_tb(&tb, (uintptr_t)code + c.host_offset, data), c.left)
            << c.host_offset;
        if (c.left > 0) {
            EXPECT_EQ(data[0], c.word0) << c.host_offset;
            EXPECT_EQ(data[1], c.word1) << c.host_offset;
        }
    }
}

TEST_F(EngineTest, ASecondPageLockedOutOfOrderRestartsWithBothHeld)
{
    const tb_page_addr_t low = 0x20000, high = 0x21000;
    std::atomic<bool> held{false}, release{false};
    std::thread other([&] {
        tb_lock_page0(low);
        held = true;
        while (!release) {
            std::this_thread::yield();
        }
        tb_unlock_page1(high, low);
    });
    while (!held) {
        std::this_thread::yield();
    }
    test_thread_register();
    tb_lock_page0(high);
    volatile int restarts = 0;
    int r = sigsetjmp(tcg_ctx->jmp_trans, 0);
    if (r == 0) {
        // Lower and busy: the lock gives way and the translation restarts.
        std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            release = true;
        }).detach();
        tb_lock_page1(high, low);
        ADD_FAILURE() << "no restart";
    } else {
        restarts = restarts + 1;
    }
    other.join();
    EXPECT_EQ(r, -3);
    EXPECT_EQ(restarts, 1);
    // Both are held now, and released as a block's pages are.
    TranslationBlock tb;
    tb.page_addr[0] = high;
    tb.page_addr[1] = low;
    tb_unlock_pages(&tb);
}

// Adds vCPUs with indexes 0 and 3 and one to be assigned; true when the
// list behaves as it should.
static bool cpu_list_assigns_after_the_highest(void)
{
    static CPUState a, b, c;
    a.cpu_index = 0;
    b.cpu_index = 3;
    cpu_list_add(&a);
    cpu_list_add(&b);
    cpu_list_add(&c);
    uint32_t gen = cpu_list_generation_id_get();
    bool ok = c.cpu_index == 4 && zuvo_get_cpu(3) == &b && zuvo_get_cpu(1) == nullptr;
    cpu_list_remove(&b);
    ok = ok && b.cpu_index == -1 && cpu_list_generation_id_get() == gen + 1;
    cpu_list_remove(&b); // not in the list any more: nothing changes
    return ok && cpu_list_generation_id_get() == gen + 1;
}

TEST(CpuList, IndexesAssignedAfterTheHighest)
{
    // The list is process-wide: check it where nothing else has added to it.
    EXPECT_EXIT(exit(cpu_list_assigns_after_the_highest() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// The bytes recorded for one instruction: at most 32, whether in one piece
// or grown by later reads at the same place.
TEST(TranslatorRecord, FakeBytesAreRecordedUpToThirtyTwo)
{
    test_target_init();
    uint8_t bytes[40];
    for (int i = 0; i < 40; i++) {
        bytes[i] = i;
    }
    DisasContextBase db = {};
    db.pc_first = db.pc_next = 0x1000;
    db.pc_second_page = (vaddr)-1;
    translator_fake_ld(&db, bytes, 20);
    EXPECT_TRUE(db.fake_insn);
    EXPECT_EQ(translator_st_len(&db), 20u);
    translator_fake_ld(&db, bytes, 32);
    EXPECT_EQ(translator_st_len(&db), 32u);
    EXPECT_EQ(memcmp(db.record, bytes, 32), 0);
}

TEST(TranslatorRecordDeathTest, MoreThanThirtyTwoBytesStop)
{
    uint8_t bytes[40] = {};
    const size_t first[] = {0, 20};
    for (size_t already : first) {
        SCOPED_TRACE(already);
        EXPECT_DEATH(
            {
                test_target_init();
                DisasContextBase db = {};
                db.pc_first = db.pc_next = 0x1000;
                db.pc_second_page = (vaddr)-1;
                if (already) {
                    translator_fake_ld(&db, bytes, already);
                }
                translator_fake_ld(&db, bytes, 33);
            },
            "end <= sizeof\\(db->record\\)");
    }
}

// A chained slot enters its block past the exit-request check only from a
// block that allows it, into one whose code starts with the check alone,
// and only forward on one page of RAM: every cycle of chained blocks then
// has an edge that runs the check.
TEST(ChainPastCheck, OnlyForwardOnOnePageBetweenBlocksThatAllowIt)
{
    const tb_page_addr_t none = (tb_page_addr_t)-1;
    struct Case {
        tb_page_addr_t from, to;
        bool allows;
        uint16_t offset;
        bool enters;
    };
    const Case cases[] = {
        {0x5010, 0x5020, true, 11, true},   // forward on the page
        {0x5010, 0x5fff, true, 11, true},   // to the page's last byte
        {0x5000, 0x5001, true, 11, true},   // one byte on
        {0x5020, 0x5010, true, 11, false},  // back
        {0x5010, 0x5010, true, 11, false},  // to the same start
        {0x5010, 0x6010, true, 11, false},  // to the next page
        {0x5ff0, 0x6000, true, 11, false},  // just over the page's end
        {0x5010, 0x4010, true, 11, false},  // to the page before
        {0x5010, 0x5020, false, 11, false}, // the source keeps the check
        {0x5010, 0x5020, true, 0, false},   // the target's code has no bare check
        {none, 0x5020, true, 11, false},    // the source's code not in RAM
        {0x5010, none, true, 11, false},    // the target's code not in RAM
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.from << " -> " << c.to << " allows "
                                        << c.allows << " offset " << c.offset);
        TranslationBlock tb, next;
        tb.page_addr[0] = c.from;
        tb.chains_past_check = c.allows;
        next.page_addr[0] = c.to;
        next.past_check_offset = c.offset;
        EXPECT_EQ(c.enters, tb_chain_enters_past_check(&tb, &next));
    }
}
