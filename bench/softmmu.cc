// The soft MMU's costs: a guest loop of one load and one store per three
// ALU operations over RAM against the same loop in C++ over a host array
// (the inline probe's cost), a TLB fill and a victim hit, the host
// address of a page for run-time code, a device read through the slow
// path against address_space_read of the same region, and the parallel
// fetch-add helper against a host lock xadd.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include "exec/atomic-helpers.h"
#include "exec/cputlb.h"
#include "exec/mmu-helpers.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "test-target-mem.h"

namespace
{

constexpr uint32_t LOOP_CODE = 0x4000;
constexpr uint32_t LOOP_DATA = 0x60000;
constexpr int LOOP_ITERS = 100000;

TestCPU *bench_cpu()
{
    static TestCPU *cpu;
    if (!cpu) {
        test_target_init();
        cpu = test_cpu_new();
        test_thread_register();
        // Identity below 1 MiB and one alias 1 MiB up, on the same TLB slot.
        uint32_t *pt = (uint32_t *)(test_ram() + 0xf0000);
        for (uint32_t v = 0; v < 0x100000; v += 0x1000) {
            pt[v >> 12] = v | TEST_PTE_R | TEST_PTE_W | TEST_PTE_X;
        }
        pt[(LOOP_DATA + 0x100000) >> 12] = (LOOP_DATA + 0x1000) | TEST_PTE_R | TEST_PTE_W;
        pt[TEST_DEV_BASE >> 12] = TEST_DEV_BASE | TEST_PTE_R | TEST_PTE_W;
        test_mmu(test_cs(cpu))->pt_base = 0xf0000;
        // Warm the data page for the helpers called from several threads.
        cpu_ldl_mmu(cpu_env(test_cs(cpu)), LOOP_DATA, make_memop_idx(MO_LEUL, 0), 0);
    }
    return cpu;
}

// r4 walks a 4 KiB window: load, three ALU operations, store.
TestProg &loop_prog()
{
    static TestProg p(LOOP_CODE);
    static bool built;
    if (!built) {
        p.movi(6, LOOP_ITERS);
        p.movi(4, LOOP_DATA);
        p.movi(2, 4);
        p.label("loop");
        test_prog_ld(p, 0, 4, MO_LEUL);
        p.addi(0, 3);
        p.add(1, 0);
        p.add(4, 2);
        test_prog_st(p, 1, 4, MO_LEUL);
        p.dec(6);
        p.jnz(6, "loop");
        p.hlt();
        built = true;
    }
    return p;
}

void BM_GuestLoopRam(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    TestProg &p = loop_prog();
    p.load();
    for (auto _ : state) {
        cpu->env.pc = p.origin();
        test_cs(cpu)->halted = false;
        test_cpu_run(cpu);
    }
    state.SetItemsProcessed(state.iterations() * LOOP_ITERS);
}
BENCHMARK(BM_GuestLoopRam)->Unit(benchmark::kMicrosecond);

void BM_NativeLoopHostArray(benchmark::State &state)
{
    static uint32_t mem[LOOP_ITERS + 1];
    for (auto _ : state) {
        uint32_t r1 = 0;
        volatile uint32_t *p = mem;
        for (int i = 0; i < LOOP_ITERS; i++) {
            uint32_t r0 = p[i] + 3;
            r1 += r0;
            p[i + 1] = r1;
        }
        benchmark::DoNotOptimize(r1);
    }
    state.SetItemsProcessed(state.iterations() * LOOP_ITERS);
}
BENCHMARK(BM_NativeLoopHostArray)->Unit(benchmark::kMicrosecond);

// A flush, then a load that fills the entry again.
void BM_TlbFill(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    CPUState *cs = test_cs(cpu);
    for (auto _ : state) {
        tlb_flush(cs);
        benchmark::DoNotOptimize(
            cpu_ldl_mmu(cpu_env(cs), LOOP_DATA, make_memop_idx(MO_LEUL, 0), 0));
    }
    cpu_ldl_mmu(cpu_env(cs), LOOP_DATA + 0x40, make_memop_idx(MO_LEUL, 0), 0);
}
BENCHMARK(BM_TlbFill);

// Two pages on one slot: every load swaps the other one in from the victim TLB.
void BM_VictimHit(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    CPUState *cs = test_cs(cpu);
    uint32_t a = LOOP_DATA, b = LOOP_DATA + 0x100000;
    MemOpIdx oi = make_memop_idx(MO_LEUL, 0);
    cpu_ldl_mmu(cpu_env(cs), a, oi, 0);
    cpu_ldl_mmu(cpu_env(cs), b, oi, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cpu_ldl_mmu(cpu_env(cs), a, oi, 0));
        benchmark::DoNotOptimize(cpu_ldl_mmu(cpu_env(cs), b, oi, 0));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_VictimHit);

// The string helpers' question for each page of a repeat: a RAM page the
// main table holds, and a device page, which the full probe answers.
void BM_HostAddressOfPage(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    void *env = cpu_env(test_cs(cpu));
    uint32_t addr = state.range(0) ? TEST_DEV_BASE + 0x40 : LOOP_DATA + 0x40;
    tlb_vaddr_to_host(env, addr, MMU_DATA_STORE, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tlb_vaddr_to_host(env, addr, MMU_DATA_STORE, 0));
    }
}
BENCHMARK(BM_HostAddressOfPage)->ArgName("device")->Arg(0)->Arg(1);

void BM_DeviceReadSlowPath(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    CPUState *cs = test_cs(cpu);
    MemOpIdx oi = make_memop_idx(MO_LEUL, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cpu_ldl_mmu(cpu_env(cs), TEST_DEV_BASE + 0x40, oi, 0));
        test_dev_log().clear();
    }
}
BENCHMARK(BM_DeviceReadSlowPath);

void BM_DeviceReadAddressSpace(benchmark::State &state)
{
    bench_cpu();
    for (auto _ : state) {
        uint32_t v;
        address_space_read(&address_space_memory, TEST_DEV_BASE + 0x40, MEMTXATTRS_UNSPECIFIED, &v,
                           4);
        benchmark::DoNotOptimize(v);
        test_dev_log().clear();
    }
}
BENCHMARK(BM_DeviceReadAddressSpace);

void BM_FetchAddHelper(benchmark::State &state)
{
    TestCPU *cpu = bench_cpu();
    CPUState *cs = test_cs(cpu);
    MemOpIdx oi = make_memop_idx(MO_LEUL, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cpu_atomic_fetch_addl_le_mmu(cpu_env(cs), LOOP_DATA, 1, oi, 0));
    }
}
BENCHMARK(BM_FetchAddHelper)->Threads(1)->Threads(4);

void BM_HostLockXadd(benchmark::State &state)
{
    alignas(64) static uint32_t word;
    for (auto _ : state) {
        uint32_t v = 1;
        asm volatile("lock xaddl %0, %1" : "+r"(v), "+m"(word) : : "memory", "cc");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_HostLockXadd)->Threads(1)->Threads(4);

} // namespace
