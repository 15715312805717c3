// One interrupt through the local APIC as a device and the CPU see it: an
// MSI taken into the request register, the acknowledge of the CPU's
// interrupt entry, and the EOI the handler writes.
#include "util/osdep.h"
#include "device-setup.h"
#include "hw/intc/apic.h"
#include "hw/intc/apic_internal.h"
#include "system/accel-ops.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/cpu-timers.h"
#include "system/cpus.h"
#include "system/memory-access.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"

#include <benchmark/benchmark.h>

namespace
{

const AccelOpsClass bench_accel_ops = {
    .create_vcpu_thread = [](CPUState *) { abort(); },
    .handle_interrupt = generic_handle_interrupt,
};

APICCommonState *setup()
{
    static APICCommonState *apic;
    if (apic) {
        return apic;
    }
    bench_device_machine_init();
    cpus_register_accel(&bench_accel_ops);
    X86CPU *cpu = new X86CPU();
    x86_cpu_instance_init(cpu, x86_cpu_class_by_name("xp-p4"));
    x86_cpu_parse_prop(cpu, "apic-id", "0", &error_abort);
    x86_cpu_realizefn(cpu, &error_abort);
    // The benchmark thread is the CPU's own.
    static ZuvoThread self;
    zuvo_thread_get_self(&self);
    cpu->parent_obj.thread = &self;
    x86_cpu_apic_create(cpu, &error_abort);
    x86_cpu_apic_realize(cpu, &error_abort);
    device_cold_reset(cpu->apic_state);
    apic = APIC_COMMON(cpu->apic_state);
    apic_register_write(apic, APIC_REG_SVR, 0x1ff);
    return apic;
}

void BM_ApicAcceptAndEoi(benchmark::State &state)
{
    APICCommonState *s = setup();
    MSIMessage msi = {.address = APIC_DEFAULT_ADDRESS, .data = 0x41};
    int vector = 0;
    for (auto _ : state) {
        apic_send_msi(&msi);
        vector = apic_get_interrupt(&s->parent_obj);
        apic_register_write(s, APIC_REG_EOI, 0);
        benchmark::DoNotOptimize(vector);
    }
    if (vector != 0x41) {
        state.SkipWithError("the vector was not delivered");
    }
}
BENCHMARK(BM_ApicAcceptAndEoi);

} // namespace
