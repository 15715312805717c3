// x86 system helpers: a PAE 4 KiB TLB fill (the walk and its accessed-bit
// update), IN/OUT with the capture off against a direct I/O-space access,
// and a 512-byte probed block against memcpy.
#include "util/osdep.h"
#include "device-setup.h"
#include "util/error.h"
#include "exec/cputlb.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/memory-access.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/access-helper.h"
#include "target/i386/tcg/system/page-walk.h"
#include "target/i386/tcg/system/pio-helper.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// On a loaded machine the fastest repetition is the steadiest figure to
// compare two benchmarks by (run with --benchmark_repetitions).
double fastest(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

uint64_t port_read(void *, hwaddr addr, unsigned)
{
    return addr;
}

void port_write(void *, hwaddr, uint64_t, unsigned) {}

const MemoryRegionOps port_ops = {
    .read = port_read,
    .write = port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

constexpr uint32_t kPdpt = 0x100000, kPd = 0x101000, kPt = 0x102000, kVaddr = 0x00403000;

X86CPU *setup()
{
    static X86CPU *cpu;
    if (cpu) {
        return cpu;
    }
    bench_machine_memory_init();
    bench_add_ram(0, 16 << 20);
    MemoryRegion *io = g_new0(MemoryRegion, 1);
    memory_region_init_io(io, nullptr, &port_ops, nullptr, "bench-ports", 8);
    memory_region_add_subregion(get_system_io(), 0x80, io);
    bzl_unlock();

    cpu = new X86CPU();
    x86_cpu_instance_init(cpu, x86_cpu_class_by_name("xp-p4"));
    x86_cpu_parse_prop(cpu, "apic-id", "0", &error_abort);
    x86_cpu_realizefn(cpu, &error_abort);
    cpu_address_space_init(&cpu->parent_obj, 0, "cpu-memory", get_system_memory());
    cpu_address_space_init(&cpu->parent_obj, 1, "cpu-smm", get_system_memory());
    tlb_init(&cpu->parent_obj);

    // PAE: kVaddr and the page after it map to 0x200000 and 0x201000.
    CPUX86State *env = &cpu->env;
    x86_stq_phys(cpu, kPdpt, kPd | 1);
    x86_stq_phys(cpu, kPd + 8 * ((kVaddr >> 21) & 0x1ff), kPt | 0x7);
    for (uint32_t i = 0; i < 2; i++) {
        x86_stq_phys(cpu, kPt + 8 * (((kVaddr >> 12) + i) & 0x1ff), (0x200000 + i * 0x1000) | 0x67);
    }
    env->a20_mask = -1;
    env->cr[0] = CR0_PE_MASK | CR0_PG_MASK;
    env->cr[3] = kPdpt;
    env->cr[4] = CR4_PAE_MASK;
    return cpu;
}

void BM_TlbFillPae4K(benchmark::State &state)
{
    X86CPU *cpu = setup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(x86_cpu_tlb_fill(&cpu->parent_obj, kVaddr, 4, MMU_DATA_LOAD,
                                                  MMU_KNOSMAP32_IDX, false, 0));
    }
}
BENCHMARK(BM_TlbFillPae4K);

void BM_InbHelper(benchmark::State &state)
{
    X86CPU *cpu = setup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(target_i386_helper_inb(&cpu->env, 0x81));
    }
}
BENCHMARK(BM_InbHelper)->ComputeStatistics("min", fastest);

void BM_InbDirect(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(address_space_ldub(&address_space_io, 0x81, {}, nullptr));
    }
}
BENCHMARK(BM_InbDirect)->ComputeStatistics("min", fastest);

void BM_OutbHelper(benchmark::State &state)
{
    X86CPU *cpu = setup();
    for (auto _ : state) {
        target_i386_helper_outb(&cpu->env, 0x81, 1);
    }
}
BENCHMARK(BM_OutbHelper)->ComputeStatistics("min", fastest);

// A 512-byte block crossing into the next page, read as 64 quadwords.
void BM_Block512(benchmark::State &state)
{
    X86CPU *cpu = setup();
    uint64_t sum = 0;
    for (auto _ : state) {
        X86Access ac;
        access_prepare_mmu(&ac, &cpu->env, kVaddr + 0xf00, 512, MMU_DATA_LOAD, MMU_KNOSMAP32_IDX,
                           0);
        for (uint32_t off = 0; off < 512; off += 8) {
            sum += access_ldq(&ac, kVaddr + 0xf00 + off);
        }
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Block512)->ComputeStatistics("min", fastest);

void BM_Memcpy512(benchmark::State &state)
{
    static uint8_t src[512], dst[512];
    uint8_t *from = src, *to = dst;
    for (auto _ : state) {
        // Opaque pointers: the copy can be neither hoisted nor dropped.
        benchmark::DoNotOptimize(from);
        benchmark::DoNotOptimize(to);
        memcpy(to, from, sizeof(dst));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy512)->ComputeStatistics("min", fastest);

} // namespace
