// The execution engine on the test guest: a chained ALU loop against the
// same loop compiled natively (bare, and with a block's CPU-state traffic
// written by hand), an indirect-jump loop through the inline probe, a
// jump-cache hit against a hash-table lookup, and translation time per
// guest instruction.  Reports only.  On a loaded host single numbers move
// by 2x within minutes, and not alike for every loop: compare with
// --benchmark_repetitions=9 --benchmark_enable_random_interleaving.
#include <benchmark/benchmark.h>

#include "test-target.h"
#include "accel/tcg/internal.h"
#include "util/perf-stat.h"

static TestCPU *bench_cpu(void)
{
    static TestCPU *cpu;
    if (!cpu) {
        test_target_init();
        zuvo_perf_stats_start();
        test_thread_register();
        cpu = test_cpu_new();
    }
    return cpu;
}

static int run_at(TestCPU *cpu, uint32_t pc)
{
    cpu->env.pc = pc;
    test_cs(cpu)->halted = false;
    return test_cpu_run(cpu);
}

static const uint32_t loop_iterations = 1000000;

static void BM_ChainedAluLoop(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    TestProg p(0x10000);
    p.movi(0, loop_iterations).movi(1, 1).movi(2, 2).movi(3, 3);
    p.label("a").add(1, 2).addi(2, 3).sub(3, 1).dec(0).jnz(0, "a").hlt();
    p.load();
    run_at(cpu, p.origin()); // translate once
    uint64_t entries = zuvo_perf_stats_get_work_units(ZUVO_PERF_TCG_TB_EXEC_LOOPS);
    for (auto _ : state) {
        run_at(cpu, p.origin());
    }
    entries = zuvo_perf_stats_get_work_units(ZUVO_PERF_TCG_TB_EXEC_LOOPS) - entries;
    state.SetItemsProcessed(state.iterations() * loop_iterations);
    state.counters["loop_entries_per_pass"] =
        benchmark::Counter((double)entries / state.iterations() / loop_iterations);
}
BENCHMARK(BM_ChainedAluLoop)->Unit(benchmark::kMillisecond);

static void BM_NativeAluLoop(benchmark::State &state)
{
    for (auto _ : state) {
        uint32_t r1 = 1, r2 = 2, r3 = 3;
        for (uint32_t i = loop_iterations; i; i--) {
            r1 += r2;
            r2 += 3;
            r3 -= r1;
            asm volatile("" : "+r"(r1), "+r"(r2), "+r"(r3));
        }
        benchmark::DoNotOptimize(r3);
    }
    state.SetItemsProcessed(state.iterations() * loop_iterations);
}
BENCHMARK(BM_NativeAluLoop)->Unit(benchmark::kMillisecond);

// The two loops below are the native loop with what every block of the
// chained loop has to do besides the arithmetic, written by hand, so that
// the gap to the native loop splits into its parts: the four guest
// registers written to the CPU state and the I/O flag cleared and set
// each pass (StoringState keeps the registers in host registers), and
// the registers read back at the block's start plus the stop check
// (ThroughState: the host code the chained block is generated as, one
// instruction for one).  The words sit where the CPU state has them: the stop
// request 36 bytes and the I/O flag 32 bytes before the registers.
struct alignas(64) NativeState {
    uint8_t neg[64];
    uint32_t regs[4];
};

static uint32_t *native_state_regs(NativeState *st)
{
    memset(st, 0, sizeof(*st));
    st->regs[0] = loop_iterations;
    st->regs[1] = 1;
    st->regs[2] = 2;
    st->regs[3] = 3;
    return st->regs;
}

static void BM_NativeAluLoopStoringState(benchmark::State &state)
{
    NativeState st;
    for (auto _ : state) {
        uint32_t *env = native_state_regs(&st);
        uint32_t r0 = loop_iterations, r1 = 1, r2 = 2, r3 = 3;
        asm volatile("1:\n\t"
                     "movl $0, -32(%[env])\n\t"
                     "addl %[r2], %[r1]\n\t"
                     "movl %[r1], 4(%[env])\n\t"
                     "addl $3, %[r2]\n\t"
                     "movl %[r2], 8(%[env])\n\t"
                     "subl %[r1], %[r3]\n\t"
                     "movl %[r3], 12(%[env])\n\t"
                     "decl %[r0]\n\t"
                     "movl %[r0], (%[env])\n\t"
                     "movl $1, -32(%[env])\n\t"
                     "jnz 1b"
                     : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), [r3] "+r"(r3)
                     : [env] "r"(env)
                     : "cc", "memory");
        benchmark::DoNotOptimize(env[3]);
    }
    state.SetItemsProcessed(state.iterations() * loop_iterations);
}
BENCHMARK(BM_NativeAluLoopStoringState)->Unit(benchmark::kMillisecond);

static void BM_NativeAluLoopThroughState(benchmark::State &state)
{
    NativeState st;
    for (auto _ : state) {
        uint32_t *env = native_state_regs(&st);
        uint32_t a, b;
        asm volatile("1:\n\t"
                     "movl -36(%[env]), %[a]\n\t"
                     "testl %[a], %[a]\n\t"
                     "jl 2f\n\t"
                     "movl $0, -32(%[env])\n\t"
                     "movl 4(%[env]), %[a]\n\t"
                     "movl 8(%[env]), %[b]\n\t"
                     "addl %[b], %[a]\n\t"
                     "movl %[a], 4(%[env])\n\t"
                     "addl $3, %[b]\n\t"
                     "movl %[b], 8(%[env])\n\t"
                     "movl 12(%[env]), %[b]\n\t"
                     "subl %[a], %[b]\n\t"
                     "movl %[b], 12(%[env])\n\t"
                     "movl (%[env]), %[a]\n\t"
                     "decl %[a]\n\t"
                     "movl %[a], (%[env])\n\t"
                     "movl $1, -32(%[env])\n\t"
                     "testl %[a], %[a]\n\t"
                     "jz 2f\n\t"
                     "jmp 1b\n"
                     "2:"
                     : [a] "=&r"(a), [b] "=&r"(b)
                     : [env] "r"(env)
                     : "cc", "memory");
        benchmark::DoNotOptimize(env[3]);
    }
    state.SetItemsProcessed(state.iterations() * loop_iterations);
}
BENCHMARK(BM_NativeAluLoopThroughState)->Unit(benchmark::kMillisecond);

static void BM_IndirectJumpLoop(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    TestProg p(0x20000);
    p.movi(0, loop_iterations).movi(1, 1).movi(2, 2).movi(3, 3).movi_label(4, "b");
    p.label("a").add(1, 2).addi(2, 3).jmpr(4).label("b").sub(3, 1).dec(0).jnz(0, "a").hlt();
    p.load();
    run_at(cpu, p.origin());
    uint64_t misses = tb_lookup_miss_helper_calls;
    for (auto _ : state) {
        run_at(cpu, p.origin());
    }
    state.SetItemsProcessed(state.iterations() * loop_iterations);
    state.counters["miss_helper_calls_per_pass"] =
        benchmark::Counter((double)(tb_lookup_miss_helper_calls - misses) / state.iterations());
}
BENCHMARK(BM_IndirectJumpLoop)->Unit(benchmark::kMillisecond);

static TCGTBCPUState lookup_key(TestCPU *cpu, uint32_t pc)
{
    return {.pc = pc, .flags = 0, .cflags = tcg_cflags(test_cs(cpu)), .cs_base = 0};
}

// The key of a block that has run, so that both lookups know it.
static TCGTBCPUState translated_key(TestCPU *cpu)
{
    TestProg p(0x30000);
    p.hlt();
    p.load();
    run_at(cpu, p.origin());
    return lookup_key(cpu, p.origin());
}

static void BM_JumpCacheHit(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    TCGTBCPUState key = translated_key(cpu);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tb_lookup(test_cs(cpu), key));
    }
}
BENCHMARK(BM_JumpCacheHit);

static void BM_HashTableLookup(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    TCGTBCPUState key = translated_key(cpu);
    bool is_global;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tb_htable_lookup(test_cs(cpu), key, &is_global));
    }
}
BENCHMARK(BM_HashTableLookup);

struct GenArgs {
    CPUState *cs;
    TCGTBCPUState key;
    TranslationBlock *tb;
};

static void BM_TranslationPerInstruction(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    CPUState *cs = test_cs(cpu);
    const int insns = 100;
    TestProg p(0x40000);
    for (int i = 0; i < insns / 4; i++) {
        p.add(1, 2).addi(2, 3).sub(3, 1).dec(0);
    }
    p.hlt();
    p.load();
    GenArgs args = {cs, lookup_key(cpu, p.origin()), nullptr};
    current_cpu = cs;
    rcu_read_lock();
    for (auto _ : state) {
        args.tb = nullptr;
        cpu_loop_run(
            cs,
            [](void *opaque) {
                GenArgs *a = static_cast<GenArgs *>(opaque);
                a->tb = tb_gen_code(a->cs, a->key);
            },
            &args);
        state.PauseTiming();
        if (args.tb) {
            tb_phys_invalidate(args.tb, (tb_page_addr_t)-1);
        }
        // A full buffer left with a flush queued.
        cs->exception_index = -1;
        process_queued_cpu_work(cs);
        state.ResumeTiming();
    }
    rcu_read_unlock();
    current_cpu = nullptr;
    state.SetItemsProcessed(state.iterations() * (insns + 1));
}
BENCHMARK(BM_TranslationPerInstruction);
