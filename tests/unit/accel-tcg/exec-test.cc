// The engine running the test guest with the real code generator: lookup,
// chaining, the inline probe, invalidation, exceptions and the restarts of
// block generation.
#include "engine-fixture.h"

#include <set>

#include "test-target-mem.h"
#include "test-util.h"

#include "tcg/region.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/log.h"
#include "util/host-facts.h"
#include "util/rcu.h"

#include <thread>

TEST_F(EngineTest, ABlockTranslatedOnceIsFoundAfterwards)
{
    TestProg p(0x1000);
    p.movi(1, 0).label("top").addi(1, 1).jmp("next").label("next").hlt();
    start(p);
    // The checks below use differences from this point, so translations made before it do not
    // count.
    uint64_t before = test_translate_calls;
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[1], 1u);
    uint64_t first = test_translate_calls - before;
    EXPECT_EQ(first, 2u) << "two blocks: up to the jump, then the halt";

    // HLT leaves the pc past the program, and cpu_exec() returns at once while halted is set, so a
    // rerun has to reset both. The later reruns in these tests do the same.
    cpu->env.pc = p.origin();
    cs->halted = false;
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(test_translate_calls - before, first) << "the second run translates nothing";

    // The global table answers for a vCPU whose jump cache is cold too.
    TestCPU *other = test_cpu_new();
    // Set up by hand because start() acts on the fixture's own vCPU; the program is already in
    // guest RAM.
    other->env.pc = p.origin();
    EXPECT_EQ(test_cpu_run_on_thread(other), EXCP_HLT_INSN);
    EXPECT_EQ(test_translate_calls - before, first);
    test_cpu_free(other);
}

TEST_F(EngineTest, AChainedLoopStaysInGeneratedCode)
{
    // Two blocks that jump to each other a million times.
    const uint32_t n = 1000000;
    TestProg p(0x2000);
    // The first block runs from the origin through "a" to the jump. The branch back then enters at
    // "a", which is a new start address and so gets a block of its own. That is why block_at()
    // below finds a block at "a" and not the one that merely contains it.
    p.movi(0, n).movi(2, 0).label("a").addi(2, 3).dec(0).jmp("b").label("b").jnz(0, "a").hlt();
    start(p);
    uint64_t before = loops();
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[0], 0u);
    // Each round adds 3, so a million rounds give 3000000, which fits the 32-bit register.
    // Unchained, the same rounds would take about two million trips through the execution loop
    // instead of fewer than 20.
    EXPECT_EQ(cpu->env.regs[2], 3 * n);
    EXPECT_LT(loops() - before, 20u) << "each chained jump is taken in generated code";
    TranslationBlock *a = block_at(p.addr("a")), *b = block_at(p.addr("b"));
    ASSERT_TRUE(a && b);
    // A linked slot holds the address of the block it jumps to with the low bit clear, so a plain
    // comparison is enough. The invalidation test below checks the other state, with the low bit
    // set.
    EXPECT_EQ(a->jmp_dest[0], (uintptr_t)b);
    EXPECT_EQ(b->jmp_dest[0], (uintptr_t)a) << "the taken branch of the loop";
}

TEST_F(EngineTest, WithNoChainEveryBlockReturnsToTheLoop)
{
    const uint32_t n = 1000;
    TestProg p(0x3000);
    p.movi(0, n).label("a").dec(0).jmp("b").label("b").jnz(0, "a").hlt();
    start(p);
    int saved = zuvo_loglevel;
    zuvo_loglevel |= CPU_LOG_TB_NOCHAIN;
    // Raising the log level does not change the compile flags a vCPU already has, so they are
    // recomputed here. They also outlast the restored log level, which lets block_at(), using
    // tcg_cflags(cs) by default, still find the blocks built with CF_NO_CHAIN.
    cpu_neg(cs)->tcg_cflags = tcg_cflags_for_modes(cs, tcg_cflags(cs));
    EXPECT_TRUE(tcg_cflags(cs) & CF_NO_CHAIN);
    uint64_t before = loops();
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    zuvo_loglevel = saved;
    // The blocks end in the jump-cache probe instead of chaining slots.
    for (const char *l : {"a", "b"}) {
        TranslationBlock *tb = block_at(p.addr(l));
        ASSERT_TRUE(tb) << l;
        EXPECT_EQ(tb->jmp_insn_offset[0], TB_JMP_OFFSET_INVALID) << l;
        EXPECT_EQ(tb->jmp_dest[0], 0u) << l;
        EXPECT_EQ(tb->jmp_dest[1], 0u) << l;
    }
    EXPECT_LT(loops() - before, 20u) << "the inline probe keeps the loop in generated code";
}

TEST_F(EngineTest, IndirectJumpsHitTheInlineProbe)
{
    const uint32_t n = 1000;
    TestProg p(0x4000);
    // Register 3 holds the address of "b", so "b" is the one indirect target in the program. The
    // branch back to "a" is direct and never uses the probe, which makes the miss counts below
    // counts of jumps to "b".
    p.movi(0, n).movi_label(3, "b").label("a").dec(0).jmpr(3).label("b").jnz(0, "a").hlt();
    start(p);
    uint64_t misses = zatomic_read(&tb_lookup_miss_helper_calls);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[0], 0u);
    EXPECT_LE(zatomic_read(&tb_lookup_miss_helper_calls) - misses, 1u) << "a cold entry only";

    // Warm: no miss at all.
    cpu->env.pc = p.origin();
    cs->halted = false;
    misses = zatomic_read(&tb_lookup_miss_helper_calls);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(zatomic_read(&tb_lookup_miss_helper_calls) - misses, 0u);

    // A flush retires the generation: the first probe misses, then hits.
    tcg_flush_jmp_cache(cs);
    // Entries stored before the flush carry the old generation. The first jump to "b" therefore
    // goes to the helper, which stores the entry again, and the other 999 jumps hit.
    EXPECT_EQ(cpu_neg(cs)->tb_jmp_cache_fast_gen, 0u);
    cpu->env.pc = p.origin();
    cs->halted = false;
    misses = zatomic_read(&tb_lookup_miss_helper_calls);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(zatomic_read(&tb_lookup_miss_helper_calls) - misses, 1u);

    // With a breakpoint anywhere the probe stays off: every jump misses.
    CPUBreakpoint *bp;
    // The address is far from the program's page at 0x4000, so the breakpoint never fires. Its
    // existence alone keeps the published generation at 0, and all 1000 indirect jumps reach the
    // helper.
    cpu_breakpoint_insert(cs, 0x7f000, BP_GDB, &bp);
    cpu->env.pc = p.origin();
    cs->halted = false;
    misses = zatomic_read(&tb_lookup_miss_helper_calls);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_GE(zatomic_read(&tb_lookup_miss_helper_calls) - misses, n);
    cpu_breakpoint_remove_by_ref(cs, bp);
}

TEST_F(EngineTest, BothWaysOfASetHitTheInlineProbe)
{
    // Two targets in one set, jumped to in turn: after the first round one
    // sits in each way and every probe hits, the second way's too.
    const uint32_t b = 0x21000;
    // Zero stands for "not found yet" and can not be a real candidate, since the search starts one
    // page above b. It stops at the first pc in b's set and stays 0x100 short of the end of RAM,
    // leaving room for the small program placed there.
    uint32_t c = 0;
    for (uint32_t pc = b + 0x1000; pc < TEST_RAM_SIZE - 0x100 && !c; pc += 0x40) {
        if (tb_jmp_cache_hash_func(pc) == tb_jmp_cache_hash_func(b)) {
            c = pc;
        }
    }
    ASSERT_NE(c, 0u) << "no second target in the set of " << b;
    const uint32_t n = 500;
    TestProg a(0x5000);
    // One round goes loop, b, from_b, c, from_c and back to loop. It makes two indirect jumps, one
    // to b and one to c, so 500 rounds probe the set 1000 times with alternating targets.
    a.movi(0, n).label("loop").dec(0).movi(3, b).jmpr(3);
    a.label("from_b").movi(3, c).jmpr(3);
    a.label("from_c").jnz(0, "loop").hlt();
    a.load();
    TestProg pb(b), pc(c);
    pb.jmp_abs(a.addr("from_b"));
    pc.jmp_abs(a.addr("from_c"));
    pb.load();
    pc.load();
    start(a);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[0], 0u);

    const CPUJumpCacheSet &set = cs->tb_jmp_cache->sets[tb_jmp_cache_hash_func(b)];
    // Collected into a std::set because which way holds which target does not matter. If both ways
    // held the same pc, the set would have one element and the comparison would fail.
    std::set<uint64_t> held = {set.way[0].pc, set.way[1].pc};
    EXPECT_EQ(held, (std::set<uint64_t>{b, c})) << "one target in each way";

    cpu->env.pc = a.origin();
    cs->halted = false;
    uint64_t misses = zatomic_read(&tb_lookup_miss_helper_calls);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[0], 0u);
    EXPECT_EQ(zatomic_read(&tb_lookup_miss_helper_calls) - misses, 0u);
}

TEST_F(EngineTest, TheHelperLookupFindsTheSameBlocks)
{
    const uint32_t n = 500;
    TestProg p(0x4800);
    // Like the loop of the inline probe test, but the jump asks the lookup helper for its target.
    // The low loop count below shows that the block found is entered without going back to the
    // execution loop.
    p.movi(0, n).movi(2, 0).movi_label(3, "b").label("a").dec(0).jmpr_helper(3);
    p.label("b").addi(2, 2).jnz(0, "a").hlt();
    start(p);
    uint64_t before = loops();
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[2], 2 * n);
    EXPECT_LT(loops() - before, 20u);
}

// Rewrites the ADDI at ADDR to add IMM instead.
static void patch_addi(uint32_t addr, int r, int8_t imm)
{
    uint8_t insn[3] = {TOP_ADDI, (uint8_t)r, (uint8_t)imm};
    // The write goes through the guest write path and not straight into RAM, because that path is
    // what invalidates blocks translated from these bytes. ADDI is three bytes long: opcode,
    // register and a one-byte immediate.
    test_guest_write(addr, insn, sizeof(insn));
}

TEST_F(EngineTest, InvalidatingABlockOthersChainToRunsTheNewCode)
{
    struct Case {
        const char *what;
        bool self_chained;
    };
    for (Case c : {Case{"two chained blocks", false}, Case{"a self-chained block", true}}) {
        SCOPED_TRACE(c.what);
        // Separate origins keep the second case from starting in code that the first one has
        // already patched.
        uint32_t origin = c.self_chained ? 0x5800 : 0x5000;
        TestProg p(origin);
        p.label("init").movi(2, 0).movi(0, 10).jmp("a");
        // "a" is reached by a jump from "init", so it starts its own block in both cases. In the
        // self-chained case that block ends in a branch to itself, so the block being invalidated
        // is also one of those that chain into it.
        p.label("a").label("add").addi(2, 1).dec(0);
        if (c.self_chained) {
            p.jnz(0, "a").hlt();
        } else {
            p.jmp("b").label("b").jnz(0, "a").hlt();
        }
        start(p);
        EXPECT_EQ(run(), EXCP_HLT_INSN);
        EXPECT_EQ(cpu->env.regs[2], 10u);
        TranslationBlock *a = block_at(p.addr("a"));
        ASSERT_TRUE(a);
        EXPECT_NE(a->jmp_list_head, 0u) << "something chains into the block";

        uint32_t invalidated = tb_phys_invalidate_count_get();
        // The loop runs ten rounds, so adding 1 gives 10 and adding 5 gives 50. Any jump still
        // leading to the old code would make the second result smaller than 50.
        patch_addi(p.addr("add"), 2, 5);
        EXPECT_GT(tb_phys_invalidate_count_get(), invalidated);
        EXPECT_TRUE(tb_cflags(a) & CF_INVALID);
        EXPECT_EQ(a->jmp_list_head, 0u) << "every jump into it was reset";
        EXPECT_EQ(a->jmp_dest[0] & 1, 1u) << "its own jump is unlinked and can not chain again";

        cpu->env.pc = p.origin();
        cs->halted = false;
        EXPECT_EQ(run(), EXCP_HLT_INSN);
        EXPECT_EQ(cpu->env.regs[2], 50u) << "every path runs the new code";
    }
}

TEST_F(EngineTest, AWriteFromAnotherThreadInvalidatesOnlyTheBlocksItOverlaps)
{
    // Two blocks on one page, in different 64-byte chunks.
    TestProg p(0x6000);
    p.movi(1, 1).jmp("second").nop(0x80).label("second").movi(2, 2).addi(2, 0).hlt();
    start(p);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    TranslationBlock *first = block_at(p.origin()), *second = block_at(p.addr("second"));
    ASSERT_TRUE(first && second);

    struct Write {
        const char *what;
        uint32_t addr;
        bool first_stays, second_stays;
    };
    // The order matters: the first write has to leave both blocks valid, because the second row
    // drops one of them for good. MOVI takes 6 bytes and ADDI 3, so offset 7 from "second" is the
    // register byte of the ADDI.
    const Write writes[] = {
        {"into the gap between the blocks", p.origin() + 0x40, true, true},
        {"into the second block's last instruction", p.addr("second") + 7, true, false},
    };
    for (const Write &w : writes) {
        SCOPED_TRACE(w.what);
        uint8_t byte;
        // The byte is written back unchanged. Invalidation goes by the address written and not by
        // a change of content, and the program stays intact for the last run.
        memcpy(&byte, test_ram() + w.addr, 1);
        // Joining before the checks means the other thread has finished invalidating when the
        // flags are read.
        std::thread([&] { test_guest_write(w.addr, &byte, 1); }).join();
        EXPECT_EQ(!(tb_cflags(first) & CF_INVALID), w.first_stays);
        EXPECT_EQ(!(tb_cflags(second) & CF_INVALID), w.second_stays);
        EXPECT_EQ(block_at(p.origin()) == first, w.first_stays);
    }
    // The rewritten page runs as before.
    cpu->env.pc = p.origin();
    cs->halted = false;
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[2], 2u);
}

TEST_F(EngineTest, ABlockOnTwoPagesIsInvalidatedThroughEither)
{
    // The value just selects the page to write: 0x10 the first, 0x900 the second. Each round loads
    // and translates the program again, as the round before left its block invalid.
    for (uint32_t offset : {0x10u, 0x900u}) {
        SCOPED_TRACE(offset);
        // The MOVI's immediate straddles the boundary of pages 7 and 8.
        TestProg p(0x7ff6);
        p.movi(1, 0).movi(3, 0x44332211).hlt();
        start(p);
        EXPECT_EQ(run(), EXCP_HLT_INSN);
        EXPECT_EQ(cpu->env.regs[3], 0x44332211u);
        TranslationBlock *tb = block_at(p.origin());
        ASSERT_TRUE(tb);
        EXPECT_EQ(tb->page_addr[1], 0x8000u);
        // The first MOVI fills 0x7ff6 to 0x7ffb and the second starts at 0x7ffc, so its immediate
        // lies at 0x7ffe to 0x8001. Address 0x7ff6 is the first opcode and 0x8001 the last
        // immediate byte, the only part of that instruction besides 0x8000 on the second page.
        uint32_t addr = offset == 0x10 ? 0x7ff6 : 0x8001; // first page / second page
        uint8_t byte;
        memcpy(&byte, test_ram() + addr, 1);
        test_guest_write(addr, &byte, 1);
        EXPECT_TRUE(tb_cflags(tb) & CF_INVALID);
    }
}

TEST_F(EngineTest, ABlockBeforeANonRamPageIsNotLinked)
{
    // The second MOVI's immediate comes from the device page, whose bytes
    // all read as HLT, which then runs from the device.
    TestProg p(TEST_MMIO_BASE - 8);
    // The full MOVI takes 6 of the 8 bytes before the device page, and the raw opcode and register
    // take the last 2. The four immediate bytes are then read from the device, 0x30 each, and the
    // HLT that runs is at TEST_MMIO_BASE + 4.
    p.movi(3, 7).emit_raw({TOP_MOVI, 4});
    start(p);
    size_t before = tb_htable_count();
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[3], 7u);
    EXPECT_EQ(cpu->env.regs[4], 0x30303030u);
    EXPECT_EQ(cpu->env.pc, TEST_MMIO_BASE + 5) << "the HLT after the immediate ran";
    EXPECT_EQ(block_at(p.origin()), nullptr);
    EXPECT_EQ(tb_htable_count(), before) << "neither block is in the table";
}

TEST_F(EngineTest, AGuestExceptionMidBlockRestoresItsInstructionsState)
{
    TestProg p(0x9000);
    // chkz raises exception 9 when register 0 is zero. It sits in the middle of a block, so the
    // engine has to work out the faulting pc from the place in the generated code. Register 1 is 5
    // + 1 = 6 at that point and would be 106 had the rest of the block run.
    p.movi(1, 5).addi(1, 1).label("fault").chkz(0, 9).addi(1, 100).hlt();
    p.label("handler").hlt();
    start(p, p.addr("handler"));
    cpu->env.regs[0] = 0;
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.last_excp, 9);
    EXPECT_EQ(cpu->env.excp_pc, p.addr("fault"));
    EXPECT_EQ(cpu->env.regs[1], 6u) << "the instructions before it completed, none after";

    // Without the fault the block runs through.
    cpu->env.pc = p.origin();
    cpu->env.regs[0] = 1;
    cs->halted = false;
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[1], 106u);
}

TEST_F(EngineTest, ARestartOnAFullRegionTranslatesAgain)
{
    TestProg p(0xa000);
    p.movi(1, 42).hlt();
    start(p);
    test_translate_limits.clear();
    int r = 0;
    // tcg_ctx belongs to the thread, so the limit has to be changed on the thread that then runs
    // the vCPU. run() would start another thread, hence the direct call of test_cpu_run().
    std::thread([&] {
        test_thread_register();
        // The current region ends right after the next block record.
        size_t line = zuvo_icache_linesize;
        // The next block record starts at the next cache line and is itself rounded up to whole
        // lines. Adding 32 leaves only that many bytes for code before the mark, so the first
        // attempt passes it and has to restart.
        tcg_ctx->code_gen_highwater = (char *)ROUND_UP((uintptr_t)tcg_ctx->code_gen_ptr, line) +
                                      ROUND_UP(sizeof(TranslationBlock), line) + 32;
        r = test_cpu_run(cpu);
    }).join();
    EXPECT_EQ(r, EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[1], 42u);
    ASSERT_GE(test_translate_limits.size(), 2u);
    EXPECT_EQ(test_translate_limits[0], 512);
    // The program has two instructions, MOVI and HLT, and the first attempt had translated both
    // when it ran out of room.
    EXPECT_EQ(test_translate_limits[1], 2) << "again, up to what the first attempt translated";
}

TEST_F(EngineTest, AFullBufferQueuesOneFlushAndGoesOn)
{
    TestProg p(0xa800);
    p.movi(1, 43).hlt();
    start(p);
    uint32_t flushes = tb_flush_count_get();
    int r = 0;
    std::thread([&] {
        test_thread_register();
        // Each successful call takes one more region, and the loop ends when none is left. With
        // the mark then set to the current position, the thread has no room in its own region
        // either, so only a flush can make space.
        while (tcg_region_alloc(tcg_ctx)) {
        }
        tcg_ctx->code_gen_highwater = tcg_ctx->code_gen_ptr;
        r = test_cpu_run(cpu);
    }).join();
    EXPECT_EQ(r, EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[1], 43u);
    // Exactly one more: the retry after the flush must find room and not queue another.
    EXPECT_EQ(tb_flush_count_get(), flushes + 1);
}

TEST_F(EngineTest, ABlockTooBigForOneGenerationIsHalved)
{
    TestProg p(0xb000);
    for (int i = 0; i < 600; i++) {
        p.bloat();
    }
    p.hlt();
    start(p);
    test_translate_limits.clear();
    cpu->env.bloat_calls = 0;
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    // Stops the test here if there are fewer than three entries, since the next check copies the
    // first three. Later entries belong to the blocks that follow and are not compared.
    ASSERT_GE(test_translate_limits.size(), 3u);
    EXPECT_EQ(std::vector<int>(test_translate_limits.begin(), test_translate_limits.begin() + 3),
              (std::vector<int>{512, 256, 128}));
    // Each bloat instruction makes 6 calls, so 600 of them make 3600. A different total would mean
    // that an abandoned attempt had run or that instructions were lost or repeated where the
    // program was split into blocks.
    EXPECT_EQ(cpu->env.bloat_calls, 600u * 6);
    TranslationBlock *tb = block_at(p.origin());
    ASSERT_TRUE(tb);
    EXPECT_EQ(tb->icount, 128);
}

TEST_F(EngineTest, AnIdenticalBlockPublishedFirstWinsAndTheLoserIsRolledBack)
{
    TestProg p(0xc000);
    p.movi(1, 1).hlt();
    start(p);
    std::thread([&] {
        test_thread_register();
        // tb_gen_code() is called directly here, so the test provides what the execution loop
        // normally would: a registered thread, current_cpu and an RCU read section.
        current_cpu = cs;
        rcu_read_lock();
        TCGTBCPUState key = cs->cc->tcg_ops->get_tb_cpu_state(cs);
        key.cflags = tcg_cflags(cs);
        TranslationBlock *first = tb_gen_code(cs, key);
        void *code_ptr = tcg_ctx->code_gen_ptr;
        // The key is the same, so this call translates the code again, finds the first block
        // already in the table and returns that one. The position in the code buffer may differ
        // from before only by rounding up to a cache line, which is why the check allows less than
        // one line.
        TranslationBlock *second = tb_gen_code(cs, key);
        EXPECT_EQ(second, first);
        // Back to where the loser's record began, after the first block.
        EXPECT_GE(tcg_ctx->code_gen_ptr, code_ptr);
        EXPECT_LT((char *)tcg_ctx->code_gen_ptr - (char *)code_ptr, zuvo_icache_linesize);
        // Looking up the host address must still give the first block, so undoing the second one
        // has not disturbed its registration.
        EXPECT_EQ(tcg_tb_lookup((uintptr_t)first->tc.ptr), first);
        rcu_read_unlock();
        current_cpu = nullptr;
    }).join();
}

TEST_F(EngineTest, GuestExceptionsAreDeliveredBetweenBlocks)
{
    struct Case {
        const char *what;
        void (*emit)(TestProg &);
        int excp;
    };
    const Case cases[] = {
        {"a raise", [](TestProg &p) { p.raise(3); }, 3},
        {"an illegal opcode", [](TestProg &p) { p.illegal(); }, TEST_EXCP_ILLEGAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestProg p(0xf000);
        p.movi(1, 1).label("fault");
        c.emit(p);
        // The MOVI after the faulting instruction is there to be skipped: register 1 stays 1 only
        // if control goes straight to the handler.
        p.movi(1, 2).label("handler").hlt();
        start(p, p.addr("handler"));
        EXPECT_EQ(run(), EXCP_HLT_INSN);
        EXPECT_EQ(cpu->env.last_excp, c.excp);
        EXPECT_EQ(cpu->env.excp_pc, p.addr("fault"));
        EXPECT_EQ(cpu->env.regs[1], 1u);
        // -1 means that no exception is pending, so the exception was used up when it was
        // delivered to the guest.
        EXPECT_EQ(cs->exception_index, -1);
    }
}

TEST_F(EngineTest, TheLoopsEarlyExits)
{
    TestProg p(0xf800);
    p.movi(1, 9).hlt();
    start(p);
    // cpu_exec() is called on the test's own thread so that the vCPU's state can be set and
    // checked between calls. The thread has to be registered first.
    test_thread_register();

    // Halted without work: nothing runs.
    cs->halted = true;
    EXPECT_EQ(cpu_exec(cs), EXCP_CPU_HALTED);
    EXPECT_EQ(cpu->env.regs[1], 0u);

    // A debug request wins over a pending interrupt.
    cs->halted = false;
    zatomic_or(&cs->interrupt_request, 0x80u | 0x2u);
    EXPECT_EQ(cpu_exec(cs), EXCP_DEBUG_EVENT);
    // The debug bit 0x80 is consumed and 0x2 stays pending. It is cleared by hand afterwards so
    // that it does not affect the next step.
    EXPECT_EQ(cs->interrupt_request, 0x2u);
    EXPECT_EQ(cpu->env.excp_count, 0u) << "the interrupt was not taken";
    cs->interrupt_request = 0;

    // An exit request leaves before any block with no exception pending.
    cs->exit_request = true;
    EXPECT_EQ(cpu_exec(cs), EXCP_INTERRUPTION);
    EXPECT_EQ(cs->exception_index, -1);
    EXPECT_EQ(cpu->env.regs[1], 0u);
    cs->exit_request = false;
    // With no request left, the program runs from its origin, which shows that the earlier exits
    // had not moved the pc.
    EXPECT_EQ(cpu_exec(cs), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[1], 9u);
    // TearDown() frees the vCPU, so this thread must not keep pointing to it.
    current_cpu = nullptr;
}

TEST_F(EngineTest, PcKeyedBlocksChainAndAreInvalidatedToo)
{
    TestCPU *keyed = test_cpu_new(false);
    TestProg p(0x11000);
    // Ten rounds add 1 each for 10, and after the patch 3 each for 30. The loop branches to its
    // own block, so a stale chain would show in the second sum.
    p.movi(2, 0).movi(0, 10).label("a").label("add").addi(2, 1).dec(0).jnz(0, "a").hlt();
    p.load();
    keyed->env.pc = p.origin();
    EXPECT_EQ(test_cpu_run_on_thread(keyed), EXCP_HLT_INSN);
    EXPECT_EQ(keyed->env.regs[2], 10u);
    patch_addi(p.addr("add"), 2, 3);
    keyed->env.pc = p.origin();
    test_cs(keyed)->halted = false;
    EXPECT_EQ(test_cpu_run_on_thread(keyed), EXCP_HLT_INSN);
    EXPECT_EQ(keyed->env.regs[2], 30u);
    test_cpu_free(keyed);
}

TEST(EngineHooks, APcRelativeModelMustReloadThePcItself)
{
    // A PC-relative block keeps no pc: without synchronize_from_tb a
    // stopped block would send the guest to 0.
    static TCGCPUOps ops;
    // Static objects start out zeroed, so every hook in the table is null until it is set below.
    // Each death test runs in a child process and leaves these objects unchanged here.
    static CPUClass cc;
    cc.tcg_ops = &ops;
    static TestCPU cpu;
    cpu.parent_obj.cc = &cc;
    EXPECT_DEATH(tcg_cflags_set(&cpu.parent_obj, CF_PC_RELATIVE), "synchronize_from_tb");

    // A table with every required hook passes, unless it is PC-relative.
    ops.initialize = [] {};
    ops.translate_code = [](CPUState *, TranslationBlock *, int *, vaddr, void *) {};
    ops.get_tb_cpu_state = [](CPUState *) { return TCGTBCPUState{}; };
    ops.mmu_index = [](CPUState *, bool) { return 0; };
    ops.cpu_exec_interrupt = [](CPUState *, int) { return false; };
    ops.cpu_exec_reset = [](CPUState *) {};
    EXPECT_DEATH(tcg_cpu_ops_check(&ops, false), "pointer_wrap");
    ops.pointer_wrap = [](CPUState *, int, vaddr r, vaddr) { return r; };
    tcg_cpu_ops_check(&ops, false);
    EXPECT_DEATH(tcg_cpu_ops_check(&ops, true), "synchronize_from_tb");
}

// The calls get a null vCPU, so they have to reject address 0 before they need one. The child
// exits with 0 only if both of them report that they found nothing.
TEST(EngineHooks, ReturnAddressZeroNamesNoBlockEvenWithoutACodeBuffer)
{
    // In a fresh process no code buffer exists: its empty range at address
    // 0 must not make address 0 look like generated code.
    EXPECT_EXIT(
        {
            uint64_t data[3];
            bool found = cpu_restore_state(nullptr, 0) || cpu_unwind_state_data(nullptr, 0, data);
            exit(found ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(EngineTest, AWatchpointHitFromOutsideGeneratedCodeDropsTheBlockAtThePc)
{
    TestProg p(0xf000);
    p.movi(1, 5).hlt();
    start(p);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    ASSERT_TRUE(block_at(p.origin()));
    cpu->env.pc = p.origin();
    std::thread([&] {
        test_thread_register();
        current_cpu = cs;
        // Return address 0 matches no generated code, so there is no block to unwind and the
        // vCPU's own pc decides which block goes. That is why the pc was set back to the origin
        // first.
        tb_check_watchpoint(cs, 0);
        current_cpu = nullptr;
    }).join();
    EXPECT_EQ(block_at(p.origin()), nullptr) << "the block covering the pc's byte is gone";
    EXPECT_EQ(cpu->env.pc, p.origin()) << "no state was restored";
}

TEST_F(EngineTest, ADeviceAccessBeforeTheLastInstructionRunsAgainAlone)
{
    TestProg p(0x10000);
    // The load is followed by more instructions in its block, so its device access must not go
    // ahead there. The block stops before the device sees it, and the load is run again as a block
    // of one instruction, after which the ADDI runs once.
    p.movi(4, TEST_DEV_BASE + 0x10).label("ld");
    test_prog_ld(p, 0, 4, MO_LEUL);
    p.addi(1, 1).hlt();
    memcpy(test_dev_bytes() + 0x10, "\x44\x33\x22\x11", 4);
    test_dev_log().clear();
    start(p);
    cpu->env.regs[1] = 0;
    // As between blocks: the block itself must clear it.
    cpu_neg(cs)->can_do_io = true;
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    EXPECT_EQ(cpu->env.regs[0], 0x11223344u);
    EXPECT_EQ(cpu->env.regs[1], 1u) << "the instruction after it ran once";
    EXPECT_EQ(test_dev_log().size(), 1u) << "the device saw the read once";
    // These are the flags of that one-instruction block, with the limit of 1 in the low bits. The
    // lookup compares compile flags too, so block_at() with its default flags would not find it.
    uint32_t io_only = tcg_cflags(cs) | CF_IO_ONLY | CF_NO_IRQ_CHECK | 1;
    EXPECT_NE(block_at(p.addr("ld"), io_only), nullptr) << "the load ran as a block of its own";
}

TEST_F(EngineTest, TheHostCodeLogFollowsTheAddressFilterByTheBlocksPc)
{
    // Blocks are PC-relative: their first unwind word is an offset, the
    // filter must see the virtual pc.
    ASSERT_TRUE(tcg_cflags(cs) & CF_PC_RELATIVE);
    std::string path = zuvo_test_tmpdir() + "/out_asm.log";
    TestProg inside(0x12000), outside(0x13000);
    inside.movi(1, 1).hlt();
    outside.movi(1, 2).hlt();
    ASSERT_TRUE(zuvo_set_log_filename_flags(path.c_str(), CPU_LOG_TB_OUT_ASM, &error_abort));
    zuvo_set_dfilter_ranges("0x12000..0x12fff", &error_abort);
    start(inside);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    start(outside);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    // The log is closed before the file is read, and the filter is opened to all addresses again
    // so that later tests are not affected.
    ASSERT_TRUE(zuvo_set_log_filename_flags(nullptr, 0, &error_abort));
    zuvo_set_dfilter_ranges("0..0xffffffffffffffff", &error_abort);

    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr));
    std::string log(text);
    g_free(text);
    size_t first = log.find("OUT: [size=");
    ASSERT_NE(first, std::string::npos) << "the block inside the filter is logged";
    // The block starts at 0x12000, the beginning of its page, so its first unwind word is the
    // offset 0. Filtering by that word instead of the virtual pc would leave the block out of the
    // log.
    EXPECT_NE(log.find("  -- guest addr 0x0000000000000000 + tb prologue"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("OUT: [size=", first + 1), std::string::npos)
        << "only one block is logged: " << log;
}
