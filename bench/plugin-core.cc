// The plug-in layer's cost: the test guest's compute loop with no plug-in
// and with "lifecycle" loaded (goal: within 2 %; the loop takes no event,
// so the difference is what loading costs the translated code), and one
// runner call with four registered callbacks against four direct indirect
// calls (goal: within 3 times).  Reports only.  Compare the loop's two
// rows with --benchmark_repetitions=9 --benchmark_enable_random_interleaving.
#include <benchmark/benchmark.h>

#include "plugin-fixture.h"
#include "test-target.h"

static TestCPU *bench_cpu(void)
{
    static TestCPU *cpu;
    if (!cpu) {
        test_target_init();
        test_thread_register();
        cpu = test_cpu_new();
        test_plugin_start_vcpu(test_cs(cpu));
    }
    return cpu;
}

static const uint32_t loop_iterations = 1000000;

// Loads "lifecycle" for WANTED, uninstalls it otherwise (no vCPU runs
// between passes, so that completes at once after discarding the code).
static void lifecycle_loaded(bool wanted)
{
    static zuvo_plugin_id_t id;
    if (wanted && !id) {
        id = test_plugin_load("lifecycle");
    } else if (!wanted && id) {
        zuvo_plugin_uninstall(id, nullptr, nullptr);
        id = 0;
    }
}

static void BM_ComputeLoop(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    lifecycle_loaded(state.range(0) != 0);
    TestProg p(0x10000);
    p.movi(0, loop_iterations).movi(1, 1).movi(2, 2).movi(3, 3);
    p.label("a").add(1, 2).addi(2, 3).sub(3, 1).dec(0).jnz(0, "a").hlt();
    p.load();
    auto run = [&] {
        cpu->env.pc = p.origin();
        test_cs(cpu)->halted = false;
        test_cpu_run(cpu);
    };
    run(); // translate once
    for (auto _ : state) {
        run();
    }
    state.SetItemsProcessed(state.iterations() * loop_iterations);
    state.SetLabel(state.range(0) ? "lifecycle loaded" : "no plug-in");
}
BENCHMARK(BM_ComputeLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

static void count_cb(unsigned int, void *opaque)
{
    ++*static_cast<uint64_t *>(opaque);
}

static void BM_RunnerWithFourCallbacks(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    lifecycle_loaded(false);
    static uint64_t counts[4];
    static bool registered;
    if (!registered) {
        for (auto &c : counts) {
            zuvo_plugin_register_vcpu_idle_cb(test_plugin_load("empty"), count_cb, &c);
        }
        test_plugin_run_cpu_work(test_cs(cpu));
        registered = true;
    }
    for (auto _ : state) {
        zuvo_plugin_vcpu_idle_cb(test_cs(cpu));
    }
    benchmark::DoNotOptimize(counts);
}
BENCHMARK(BM_RunnerWithFourCallbacks);

static void BM_FourIndirectCalls(benchmark::State &state)
{
    static uint64_t counts[4];
    zuvo_plugin_vcpu_udata_cb_t f[4] = {count_cb, count_cb, count_cb, count_cb};
    for (auto _ : state) {
        for (int i = 0; i < 4; i++) {
            benchmark::DoNotOptimize(f[i]);
            f[i](0, &counts[i]);
        }
    }
    benchmark::DoNotOptimize(counts);
}
BENCHMARK(BM_FourIndirectCalls);
