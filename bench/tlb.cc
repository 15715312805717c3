// The software TLB: flushing a 4096-entry table that holds 8 live entries
// (what the dirty list is for) against clearing it whole with memset,
// filling entries, victim hits, resizes, and a synced flush over four
// running vCPUs of the engine's test guest.
#include "util/osdep.h"
#include "accel/accel.h"
#include "accel/target-info.h"
#include "accel/tcg/cputlb-internal.h"
#include "exec/cputlb.h"
#include "hw/core/boards.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "system/memory.h"
#include "system/runstate.h"
#include "test-target.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"

#include <benchmark/benchmark.h>

namespace
{

constexpr size_t N_ENTRIES = 4096;

// A stand-alone index of N_ENTRIES entries.
struct Index {
    CPUTLBDesc desc;
    CPUTLBDescFast fast;
    Index()
    {
        finalize_target_page_bits();
        fast.mask = (N_ENTRIES - 1) << CPU_TLB_ENTRY_BITS;
        fast.table = g_new0(CPUTLBEntry, N_ENTRIES);
        desc.dirty_cap = N_ENTRIES / 8;
        desc.dirty_indices = g_new0(uint32_t, desc.dirty_cap);
        desc.dirty_chunk_shift = 6;
    }
    ~Index()
    {
        g_free(fast.table);
        g_free(desc.dirty_indices);
    }
    // Eight live entries spread over the table, as fills record them.
    void eight_live()
    {
        desc.dirty_count = 0;
        for (uint32_t i = 0; i < 8; i++) {
            uint32_t index = i * 509 % N_ENTRIES;
            fast.table[index].addr_read = 0x1000;
            desc.dirty_indices[desc.dirty_count++] = index;
            desc.dirty_chunks |= uint64_t(1) << (index >> desc.dirty_chunk_shift);
        }
    }
};

void BM_FlushEightLiveOf4096(benchmark::State &state)
{
    Index ix;
    for (auto _ : state) {
        ix.eight_live();
        tlb_mmu_flush_locked(&ix.desc, &ix.fast);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FlushEightLiveOf4096);

void BM_MemsetWhole4096(benchmark::State &state)
{
    Index ix;
    for (auto _ : state) {
        ix.eight_live();
        memset(ix.fast.table, 0xff, N_ENTRIES * sizeof(CPUTLBEntry));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemsetWhole4096);

// Two resizes per iteration: 256 entries used above 70 % grow to 512; 512
// used below 30 % after an expired window shrink back to 256.
int64_t fake_now;

void BM_ResizeGrowAndShrink(benchmark::State &state)
{
    CPUTLBDesc desc;
    CPUTLBDescFast fast;
    fast.mask = 255 << CPU_TLB_ENTRY_BITS;
    fast.table = g_new0(CPUTLBEntry, 256);
    desc.fulltlb = g_new0(CPUTLBEntryFull, 256);
    desc.dirty_indices = g_new0(uint32_t, 64);
    desc.nonglobal_indices = g_new0(uint32_t, 64);
    for (auto _ : state) {
        desc.n_used_entries = 250;
        tlb_mmu_resize_locked(&desc, &fast, fake_now += 1000);
        desc.n_used_entries = 150;
        desc.window_max_entries = 0;
        tlb_mmu_resize_locked(&desc, &fast, fake_now += 200 * 1000 * 1000);
    }
    if (tlb_n_entries(&fast) != 256) {
        state.SkipWithError("the table did not come back to 256 entries");
    }
    g_free(fast.table);
    g_free(desc.fulltlb);
    g_free(desc.dirty_indices);
    g_free(desc.nonglobal_indices);
}
BENCHMARK(BM_ResizeGrowAndShrink);

// ---- On real vCPUs of the test guest ----------------------------------------------

TestCPU *tlb_vcpu()
{
    static TestCPU *cpu = [] {
        test_target_init();
        TestCPU *c = test_cpu_new();
        CPUState *cs = test_cs(c);
        bzl_lock();
        cpu_address_space_init(cs, 0, "cpu-memory", get_system_memory());
        bzl_unlock();
        tlb_init(cs);
        return c;
    }();
    return cpu;
}

void BM_FillOnePage(benchmark::State &state)
{
    CPUState *cs = test_cs(tlb_vcpu());
    vaddr page = 0;
    RCU_READ_LOCK_GUARD();
    for (auto _ : state) {
        tlb_set_page(cs, 0x400000 + page, page, PAGE_READ | PAGE_WRITE, 0, TARGET_PAGE_SIZE);
        page = (page + TARGET_PAGE_SIZE) & 0xfffff;
    }
    tlb_flush(cs);
}
BENCHMARK(BM_FillOnePage);

void BM_VictimHit(benchmark::State &state)
{
    CPUState *cs = test_cs(tlb_vcpu());
    tlb_flush(cs);
    CPUTLBDescFast *fast = tlb_fast_desc(cpu_tlb(cs), 0);
    vaddr stride = vaddr(tlb_n_entries(fast)) << TARGET_PAGE_BITS;
    vaddr pages[2] = {0x1000, 0x1000 + stride};
    {
        RCU_READ_LOCK_GUARD();
        tlb_set_page(cs, pages[0], 0x1000, PAGE_READ, 0, TARGET_PAGE_SIZE);
        tlb_set_page(cs, pages[1], 0x2000, PAGE_READ, 0, TARGET_PAGE_SIZE);
    }
    size_t index = (0x1000 >> TARGET_PAGE_BITS) & (fast->mask >> CPU_TLB_ENTRY_BITS);
    int k = 0;
    for (auto _ : state) {
        // The page in the victim TLB swaps back; the other one goes there.
        if (!victim_tlb_hit(cs, 0, index, 0, pages[k])) {
            state.SkipWithError("no victim hit");
            break;
        }
        k ^= 1;
    }
}
BENCHMARK(BM_VictimHit);

// Four multi-threaded vCPUs running a counting loop; each iteration is a
// synced flush requested by one of them and waited for on every vCPU.
struct RunningMachine {
    MachineState machine = {};
    TargetInfo target = target_info_stub;
    std::vector<CPUState *> cpus;
    RunningMachine()
    {
        test_target_init();
        module_call_init(MODULE_INIT_ZOM);
        bzl_lock();
        runstate_init();
        current_machine = &machine;
        machine.smp.max_cpus = 4;
        AccelState *accel = ACCEL(object_new("tcg-accel"));
        object_property_set_str(OBJECT(accel), "thread", "multi", &error_abort);
        accel_init_machine(accel, &machine);
        accel_init_interfaces(ACCEL_GET_CLASS(accel));
        TestProg p(0x30000);
        p.label("a").addi(1, 1).jmp("a");
        p.load();
        CPUClass *cc = test_cs(tlb_vcpu())->cc;
        for (int i = 0; i < 4; i++) {
            TestCPU *c = new TestCPU();
            CPUState *cs = test_cs(c);
            cs->cc = cc;
            cpu_list_add(cs);
            cpu_address_space_init(cs, 0, "cpu-memory", get_system_memory());
            accel_cpu_common_realize(cs, &error_abort);
            tcg_cflags_set(cs, CF_PC_RELATIVE);
            c->env.pc = 0x30000;
            zuvo_init_vcpu(cs);
            cpus.push_back(cs);
        }
        runstate_set(RUN_STATE_PRELAUNCH);
        vm_start();
        bzl_unlock();
    }
};

void BM_SyncedFlushOverFourVcpus(benchmark::State &state)
{
    static RunningMachine *m = new RunningMachine();
    bzl_lock();
    for (auto _ : state) {
        run_on_cpu(
            m->cpus[1], [](CPUState *cpu, run_on_cpu_data) { tlb_flush_all_cpus_synced(cpu); },
            RUN_ON_CPU_NULL);
        for (CPUState *cs : m->cpus) {
            run_on_cpu(
                cs, [](CPUState *, run_on_cpu_data) {}, RUN_ON_CPU_NULL);
        }
    }
    bzl_unlock();
}
BENCHMARK(BM_SyncedFlushOverFourVcpus)->UseRealTime();

} // namespace
