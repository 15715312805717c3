// Code generation speed and density: IR ops per second through
// tcg_gen_code and host bytes per IR op over a fixed corpus of ALU,
// guest-memory, helper-call and vector blocks, and the time each pass
// takes.  Targets (no outside reference): at least 5 million ops per
// second per core and at most 5 bytes per integer op.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tcg/helper-info.h"
#include "tcg/optimize.h"
#include "tcg/region.h"
#include "tcg/tcg-liveness.h"
#include "tcg/tcg-op.h"
#include "util/cpuinfo.h"

static TCGv_i64 r[8];
static TCGv_i32 e[8];

static void setup(void)
{
    static bool done;
    if (done) {
        return;
    }
    cpuinfo_init();
    tcg_init(64 * MiB, 0, 1);
    tcg_prologue_init();
    tcg_register_thread();
    tcg_func_start(tcg_ctx);
    static const char *rn[8] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};
    static const char *en[8] = {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"};
    for (int i = 0; i < 8; i++) {
        r[i] = tcg_global_mem_new_i64(tcg_env, 8 * i, rn[i]);
    }
    for (int i = 0; i < 8; i++) {
        e[i] = tcg_global_mem_new_i32(tcg_env, 64 + 8 * i, en[i]);
    }
    done = true;
}

static uint64_t bench_helper(uint64_t a, uint64_t b)
{
    return a ^ (b << 1);
}
static TCGHelperInfo info_bench = {
    .func = (void *)bench_helper,
    .name = "bench",
    .init = 0,
    .typemask = tcg_typemask(dh_typecode_i64, dh_typecode_i64, dh_typecode_i64),
    .flags = TCG_CALL_NO_WG,
    .nr_in = 0,
    .nr_out = 0,
    .out_kind = 0,
    .in = {}};

enum Corpus { ALU, MEMORY, CALLS, VECTORS };

// A block of about N ops; returns the number of ops emitted.
static int build(Corpus c, int n)
{
    tcg_func_start(tcg_ctx);
    tcg_gen_insn_start(0x1000, 0, 0);
    TCGTemp *t[6];
    for (int i = 0; i < 6; i++) {
        t[i] = tcgv_i32_temp(tcg_temp_new_i32());
        tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, temp_arg(t[i]), tcgv_i32_arg(e[i]));
    }
    TCGTemp *v[3];
    if (c == VECTORS) {
        for (int i = 0; i < 3; i++) {
            v[i] = tcg_temp_new_internal(TCG_TYPE_V128, TEMP_TB);
            tcg_gen_op3(INDEX_op_ld_vec, TCG_TYPE_V128, temp_arg(v[i]), tcgv_ptr_arg(tcg_env),
                        128 + 16 * i);
        }
    }
    static const TCGOpcode alu[] = {INDEX_op_add, INDEX_op_sub, INDEX_op_and, INDEX_op_or,
                                    INDEX_op_xor, INDEX_op_shl, INDEX_op_add, INDEX_op_mul};
    for (int i = 0; i < n; i++) {
        TCGTemp *a = t[i % 6], *b = t[(i + 1) % 6], *o = t[(i + 3) % 6];
        switch (c) {
        case ALU:
            if (alu[i % 8] == INDEX_op_shl) {
                tcg_gen_op3(INDEX_op_shl, TCG_TYPE_I32, temp_arg(o), temp_arg(a),
                            tcgv_i32_arg(tcg_constant_i32(i % 31)));
            } else if (i % 5 == 0) {
                tcg_gen_op3(alu[i % 8], TCG_TYPE_I32, temp_arg(o), temp_arg(a),
                            tcgv_i32_arg(tcg_constant_i32(i)));
            } else {
                tcg_gen_op3(alu[i % 8], TCG_TYPE_I32, temp_arg(o), temp_arg(a), temp_arg(b));
            }
            break;
        case MEMORY:
            if (i % 2) {
                tcg_gen_op3(INDEX_op_zuvo_ld, TCG_TYPE_I32, temp_arg(o), temp_arg(a),
                            make_memop_idx(MO_LEUL, 1));
            } else {
                tcg_gen_op3(INDEX_op_zuvo_st, TCG_TYPE_I32, temp_arg(b), temp_arg(a),
                            make_memop_idx(MO_LEUL, 1));
            }
            break;
        case CALLS:
            tcg_gen_call2((void *)bench_helper, &info_bench, tcgv_i64_temp(r[i % 8]),
                          tcgv_i64_temp(r[(i + 1) % 8]), tcgv_i64_temp(r[(i + 2) % 8]));
            break;
        case VECTORS:
            vec_gen_3(i % 2 ? INDEX_op_add_vec : INDEX_op_xor_vec, TCG_TYPE_V128, MO_32,
                      temp_arg(v[i % 3]), temp_arg(v[(i + 1) % 3]), temp_arg(v[(i + 2) % 3]));
            break;
        }
    }
    for (int i = 0; i < 6; i++) {
        tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, tcgv_i32_arg(e[i]), temp_arg(t[i]));
    }
    if (c == VECTORS) {
        tcg_gen_op3(INDEX_op_st_vec, TCG_TYPE_V128, temp_arg(v[0]), tcgv_ptr_arg(tcg_env), 128);
    }
    tcg_gen_exit_tb(0);
    return tcg_ctx->nb_ops;
}

static int gen_with_restart(TCGContext *s, TranslationBlock *tb)
{
    if (int rc = sigsetjmp(s->jmp_trans, 0)) {
        return rc;
    }
    return tcg_gen_code(s, tb, 0);
}

static void BM_GenCode(benchmark::State &state)
{
    setup();
    Corpus c = (Corpus)state.range(0);
    TCGContext *s = tcg_ctx;
    int64_t ops = 0, bytes = 0;
    double t_opt = 0, t_live = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if ((char *)s->code_gen_highwater - (char *)s->code_gen_ptr < 256 * 1024) {
            tcg_region_reset_all();
        }
        int n = build(c, 100);
        // The passes' share, measured on an identical block beforehand;
        // the timed part is the whole of tcg_gen_code.
        auto t0 = std::chrono::steady_clock::now();
        tcg_optimize(s);
        auto t1 = std::chrono::steady_clock::now();
        reachable_code_pass(s);
        liveness_pass_0(s);
        liveness_pass_1(s);
        auto t2 = std::chrono::steady_clock::now();
        t_opt += std::chrono::duration<double>(t1 - t0).count();
        t_live += std::chrono::duration<double>(t2 - t1).count();
        build(c, 100);
        TranslationBlock *tb = tcg_tb_alloc(s);
        tb->icount = 1;
        tb->tc.ptr = s->code_gen_ptr;
        state.ResumeTiming();

        int rc = gen_with_restart(s, tb);

        state.PauseTiming();
        if (rc > 0) {
            s->code_gen_ptr = (char *)s->code_gen_ptr + ROUND_UP(rc, 16);
            ops += n;
            bytes += rc;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(ops);
    state.counters["bytes_per_op"] = ops ? (double)bytes / ops : 0;
    state.counters["ops_per_s"] = benchmark::Counter((double)ops, benchmark::Counter::kIsRate);
    state.counters["optimize_us_per_block"] =
        t_opt * 1e6 / std::max<int64_t>(1, state.iterations());
    state.counters["liveness_us_per_block"] =
        t_live * 1e6 / std::max<int64_t>(1, state.iterations());
}

BENCHMARK(BM_GenCode)->ArgName("corpus")->Arg(ALU)->Arg(MEMORY)->Arg(CALLS)->Arg(VECTORS);
