// Flat-view rebuild of a PC-sized memory map: RAM split around the legacy
// hole, ROM shadows, a PCI window with device BARs and the APIC pages.
#include "util/osdep.h"
#include "system/memory.h"
#include "system/bzl.h"
#include "util/rcu.h"
#include "util/module.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <sys/resource.h>

// Page faults of the calling thread so far: a rebuild that keeps taking
// fresh memory from the system shows here.
static double thread_minor_faults(void)
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_minflt);
}

static void report_faults(benchmark::State &state, double faults)
{
    state.counters["minor_faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
}

static MemoryRegion *pc_memory_map(void)
{
    module_call_init(MODULE_INIT_ZOM);
    MemoryRegion *root = g_new0(MemoryRegion, 1);
    memory_region_init(root, nullptr, nullptr, UINT64_MAX);
    MemoryRegion *ram = g_new0(MemoryRegion, 1);
    memory_region_init_io(ram, nullptr, nullptr, nullptr, nullptr, 4ull << 30);
    auto add = [&](MemoryRegion *parent, hwaddr addr, uint64_t size, int prio) {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init_io(mr, nullptr, nullptr, nullptr, nullptr, size);
        memory_region_add_subregion_overlap(parent, addr, mr, prio);
        return mr;
    };
    auto add_alias = [&](hwaddr addr, hwaddr offset, uint64_t size) {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init_alias(mr, nullptr, nullptr, ram, offset, size);
        memory_region_add_subregion(root, addr, mr);
    };
    memory_region_transaction_begin();
    add_alias(0, 0, 0xc0000000);
    add_alias(0x100000000ull, 0xc0000000, 0x40000000);
    add(root, 0xa0000, 0x20000, 1); // VGA window
    for (int i = 0; i < 12; i++) {  // ROM shadows, 16 KiB each
        add(root, 0xc0000 + i * 0x4000, 0x4000, 2);
    }
    add(root, 0xfffc0000, 0x40000, 0); // firmware
    MemoryRegion *pci = add(root, 0xc0000000, 0x3ec00000, -1);
    pci->terminates = false;
    for (int i = 0; i < 24; i++) { // BARs of varied sizes
        add(pci, (hwaddr)i * 0x1000000, 0x1000 << (i % 8), 0);
    }
    add(root, 0xfec00000, 0x1000, 0);        // I/O APIC
    add(root, 0xfee00000, 0x100000, 0x1000); // local APIC
    add(root, 0xfed00000, 0x400, 0);         // HPET
    for (int i = 0; i < 4; i++) {
        add(root, 0x80000000ull + i * 0x800, 0x100, 3); // small MMIO pieces
    }
    memory_region_transaction_commit();
    return root;
}

static void BM_FlatViewRebuildPc(benchmark::State &state)
{
    bzl_lock();
    static MemoryRegion *root = pc_memory_map();
    double faults = thread_minor_faults();
    for (auto _ : state) {
        FlatView *view = generate_memory_topology(root);
        benchmark::DoNotOptimize(view->nr);
    }
    report_faults(state, thread_minor_faults() - faults);
    flatviews_reset();
    bzl_unlock();
}
BENCHMARK(BM_FlatViewRebuildPc);

// The same, with the previous view freed before each rebuild, as the main
// loop lets happen between two commits (it releases the BZL, and the RCU
// thread frees replaced views after their grace period).
static void BM_FlatViewRebuildPcSteady(benchmark::State &state)
{
    bzl_lock();
    static MemoryRegion *root = pc_memory_map();
    double faults = 0;
    for (auto _ : state) {
        // Only the rebuild is timed, not the wait for the old view's release.
        double faults_before = thread_minor_faults();
        auto start = std::chrono::steady_clock::now();
        FlatView *view = generate_memory_topology(root);
        benchmark::DoNotOptimize(view->nr);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        faults += thread_minor_faults() - faults_before;
        bzl_unlock();
        drain_call_rcu();
        bzl_lock();
    }
    report_faults(state, faults);
    flatviews_reset();
    bzl_unlock();
}
BENCHMARK(BM_FlatViewRebuildPcSteady)->UseManualTime();
