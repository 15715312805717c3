// The executable code region: sizing, region geometry, guard pages, block
// allocation and the lookup of blocks by host address; the prologue run on
// the host CPU.
#include <gtest/gtest.h>

#include "tcg-test.h"
#include "tcg/region.h"
#include "tcg/x86_64/tcg-target.h"
#include "tcg/tcg-op.h"

#include <atomic>
#include <set>
#include <thread>

TEST(TcgRegion, BufferSizeForRequestsAndHostMemory)
{
    struct Case {
        size_t request;
        uint64_t physmem;
        size_t want;
    };
    const Case cases[] = {
        {0, 8 * GiB, 1 * GiB},
        {0, 4 * GiB, 512 * MiB},
        {0, 0, 1 * GiB},
        {0, 64 * GiB, 1 * GiB},
        {512 * KiB, 8 * GiB, 1 * MiB},
        {3 * GiB, 8 * GiB, 2 * GiB},
        {16 * MiB, 8 * GiB, 16 * MiB},
        // Rounded down to the page size.
        {0, 4 * GiB + 8 * 4096 + 8 * 100, 512 * MiB + 4096},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tcg_region_size_for(c.request, c.physmem, 4096), c.want)
            << c.request << " " << c.physmem;
    }
}

TEST(TcgRegion, NumberOfRegions)
{
    EXPECT_EQ(tcg_n_regions(1 * GiB, 1), 1u);
    EXPECT_EQ(tcg_n_regions(64 * MiB, 4), 32u);
    EXPECT_EQ(tcg_n_regions(4 * MiB, 4), 4u);
    EXPECT_EQ(tcg_n_regions(1 * GiB, 4), 32u);
    EXPECT_EQ(tcg_n_regions(16 * MiB, 8), 8u);
}

TEST(TcgRegion, GeometryAndInclusiveBufferEnd)
{
    tcg_test_start_block();
    TCGRegionGeometry g = tcg_region_geometry();
    // 16 MiB for 8 threads: 8 regions of 2 MiB, the last page of each a guard.
    EXPECT_EQ(g.n, 8u);
    EXPECT_EQ(g.stride, 2 * MiB);
    EXPECT_EQ(g.size, 2 * MiB - 4096);
    EXPECT_EQ(g.total_size, 16 * MiB - 4096);
    EXPECT_GT(g.after_prologue, g.start);
    const char *start = (const char *)g.start;
    EXPECT_TRUE(in_code_gen_buffer(start));
    EXPECT_TRUE(in_code_gen_buffer(start + g.total_size));
    EXPECT_FALSE(in_code_gen_buffer(start + g.total_size + 1));
    EXPECT_FALSE(in_code_gen_buffer(start - 1));
    EXPECT_EQ(tcg_code_capacity(), g.total_size - 8 * 1024 - 7 * 4096);
}

TEST(TcgRegionDeath, GuardPageAfterEachRegionIsInaccessible)
{
    tcg_test_start_block();
    TCGRegionGeometry g = tcg_region_geometry();
    volatile char *guard = (char *)g.start + g.size;
    EXPECT_DEATH(*guard = 1, "");
    volatile char *guard3 = (char *)g.start + 3 * g.stride + g.size;
    EXPECT_DEATH(*guard3 = 1, "");
    // The byte before it is usable code space.
    guard[-1] = 0x90;
}

TEST(TcgRegion, BlocksAreFoundByAnyAddressInsideTheirCode)
{
    tcg_test_start_block();
    TCGContext *s = tcg_ctx;
    TranslationBlock *tbs[3];
    for (auto &tb : tbs) {
        tb = tcg_tb_alloc(s);
        ASSERT_NE(tb, nullptr);
        tb->tc.ptr = s->code_gen_ptr;
        tb->tc.size = 100;
        s->code_gen_ptr = (char *)s->code_gen_ptr + 100;
        tcg_tb_insert(tb);
    }
    EXPECT_EQ(tcg_nb_tbs(), 3u);
    const char *p0 = (const char *)tbs[0]->tc.ptr;
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)p0), tbs[0]);
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)p0 + 99), tbs[0]);
    // The first byte after a block: the next block's header lies between.
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)p0 + 100), nullptr);
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)tbs[1]->tc.ptr + 50), tbs[1]);
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)&s), nullptr);
    int seen = 0;
    tcg_tb_foreach(
        [](gpointer, gpointer, gpointer data) -> gboolean {
            ++*(int *)data;
            return FALSE;
        },
        &seen);
    EXPECT_EQ(seen, 3);
    tcg_tb_remove(tbs[1]);
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)tbs[1]->tc.ptr + 50), nullptr);
    EXPECT_GT(tcg_code_size(), 300u);

    tcg_region_reset_all();
    EXPECT_EQ(tcg_nb_tbs(), 0u);
    EXPECT_EQ(tcg_code_size(), 0u);
    // Region 0 still begins after the prologue.
    EXPECT_EQ(tcg_ctx->code_gen_buffer, tcg_region_geometry().after_prologue);
}

TEST(TcgRegion, ExhaustedRegionsMoveOnThenRunOut)
{
    tcg_test_start_block();
    tcg_region_reset_all();
    TCGContext *s = tcg_ctx;
    void *first = s->code_gen_buffer;
    // Fill the region: the next block header goes to a fresh region.
    s->code_gen_ptr = s->code_gen_highwater;
    TranslationBlock *tb = tcg_tb_alloc(s);
    ASSERT_NE(tb, nullptr);
    EXPECT_NE(s->code_gen_buffer, first);
    int regions = 1;
    while (true) {
        s->code_gen_ptr = s->code_gen_highwater;
        if (!tcg_tb_alloc(s)) {
            break;
        }
        regions++;
    }
    // Each registered context holds one region; the rest were free.
    EXPECT_EQ(regions, (int)(tcg_region_geometry().n - tcg_cur_ctxs));
    tcg_region_reset_all();
    EXPECT_NE(tcg_tb_alloc(s), nullptr);
}

// The prologue runs generated code and returns its exit value.
TEST(TcgPrologue, EntersAndLeavesThroughBothEpilogues)
{
    tcg_test_start_block();
    TCGContext *s = tcg_ctx;
    TranslationBlock *tb = tcg_tb_alloc(s);
    ASSERT_NE(tb, nullptr);
    uint8_t *code = (uint8_t *)s->code_gen_ptr;
    s->code_buf = s->code_ptr = code;
    // Reads env through RBP, returns it plus one through tb_ret_addr.
    tcg_out_modrm_offset(s, 0x8b | P_REXW, TCG_REG_RAX, TCG_REG_RBP, 8);
    tgen_arithi(s, ARITH_ADD | P_REXW, TCG_REG_RAX, 1, false);
    tcg_out_jmp(s, (const tcg_insn_unit *)tb_ret_addr);
    uint8_t *code2 = s->code_ptr;
    tcg_out_jmp(s, (const tcg_insn_unit *)tcg_code_gen_epilogue);
    // Leaves with RSP far below the entry's, as with host call frames
    // open, and with RBX clobbered: the epilogue starts from the entry's
    // stack pointer, so the saved registers and the return come back.
    uint8_t *code3 = s->code_ptr;
    tcg_out_modrm_offset(s, 0x8d | P_REXW, TCG_REG_RSP, TCG_REG_RSP, -672 * 3);
    tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_RBX, 0x5a5a5a5a);
    tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_RAX, 7);
    tcg_out_jmp(s, (const tcg_insn_unit *)tb_ret_addr);
    // The negative-offset word before env holds the entry's stack pointer.
    uint64_t mem[5] = {0, 0, 41, 0, 0};
    uint64_t *env = mem + 1;
    EXPECT_EQ(tcg_zuvo_tb_exec(env, code), 42u);
    EXPECT_EQ(tcg_zuvo_tb_exec(env, code2), 0u);
    EXPECT_NE(mem[0], 0u);
    EXPECT_EQ(mem[0] % 16, 0u);
    // Only a restored stack pointer pops the caller's registers and
    // returns to it.
    EXPECT_EQ(tcg_zuvo_tb_exec(env, code3), 7u);
    EXPECT_EQ(tcg_zuvo_tb_exec(env, code), 42u);
    // The prologue decodes as pushes, the env move, the frame, the entry's
    // stack pointer kept before env, and JMP RSI.
    auto d = tcg_test_decode((const uint8_t *)tcg_zuvo_tb_exec, 26);
    const std::vector<std::string> want = {"push rbp",
                                           "push rbx",
                                           "push r12",
                                           "push r13",
                                           "push r14",
                                           "push r15",
                                           "mov rbp,rdi",
                                           "add rsp,0xfffffffffffffd78",
                                           "mov m64[rbp-0x8],rsp",
                                           "jmp rsi"};
    EXPECT_EQ(d, want);
}

TEST(TcgRegionDeath, SplitWxIsRefused)
{
    EXPECT_EXIT(tcg_region_init(MiB, 1, 1), testing::ExitedWithCode(1),
                "jit split-wx not supported");
}

// A thread that ends gives its context back: threads started one after
// another, many more than there are contexts, all translate and run a
// block, and take no new context; two threads at once still get two.
TEST(TcgRegion, EndedThreadsGiveTheirContextsBack)
{
    tcg_test_start_block();
    const unsigned before = tcg_cur_ctxs;
    auto translate_and_run = [](uint64_t value) {
        tcg_func_start(tcg_ctx);
        tcg_gen_insn_start(0, 0, 0);
        tcg_gen_st_i64(tcg_constant_i64((int64_t)value), tcg_env, 8 * 5);
        tcg_gen_exit_tb(3);
        FakeCPU cpu = {};
        return tcg_test_run(&cpu) == 3 && cpu.regs[5] == value;
    };
    std::set<TCGContext *> seen;
    int ran = 0;
    for (unsigned i = 0; i < 3 * tcg_max_ctxs; i++) {
        std::thread([&] {
            tcg_register_thread();
            seen.insert(tcg_ctx);
            ran += translate_and_run(1000 + i);
            tcg_unregister_thread();
        }).join();
    }
    EXPECT_EQ(ran, (int)(3 * tcg_max_ctxs));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_LE(tcg_cur_ctxs, before + 1);

    std::atomic<int> registered{0};
    TCGContext *ctx[2] = {};
    std::thread pair[2];
    for (int t = 0; t < 2; t++) {
        pair[t] = std::thread([&, t] {
            tcg_register_thread();
            ctx[t] = tcg_ctx;
            registered++;
            while (registered.load() < 2) {
            }
            EXPECT_TRUE(translate_and_run(7 + t));
            tcg_unregister_thread();
        });
    }
    pair[0].join();
    pair[1].join();
    EXPECT_NE(ctx[0], ctx[1]);
    EXPECT_LE(tcg_cur_ctxs, before + 2);
}
