// The 8259A pair's interrupt acknowledge, as the CPU's interrupt entry runs
// it: a request raised on an ISA line, acknowledged and ended again, for a
// master input and for a slave input behind the cascade.
#include "util/osdep.h"
#include "device-setup.h"
#include "hw/intc/i8259.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "system/ioport.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/module.h"

#include <benchmark/benchmark.h>

namespace
{

zuvo_irq *lines;

void ignore_cpu_line(void *, int, int) {}

void setup()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    bench_device_machine_init();
    isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
    lines = i8259_init(isabus, zuvo_allocate_irq(ignore_cpu_line, nullptr, 0));
    for (uint16_t base : {0x20, 0xa0}) {
        cpu_outb(base, 0x11);
        cpu_outb(base + 1, base == 0x20 ? 0x08 : 0x70);
        cpu_outb(base + 1, base == 0x20 ? 0x04 : 0x02);
        cpu_outb(base + 1, 0x01);
    }
}

void acknowledge_cycle(benchmark::State &state, int irq)
{
    setup();
    int vector = 0;
    for (auto _ : state) {
        zuvo_set_irq(lines[irq], 1);
        vector = pic_read_irq(isa_pic);
        zuvo_set_irq(lines[irq], 0);
        if (irq >= 8) {
            cpu_outb(0xa0, 0x20);
        }
        cpu_outb(0x20, 0x20);
        benchmark::DoNotOptimize(vector);
    }
}

void BM_PicReadIrqMaster(benchmark::State &state)
{
    acknowledge_cycle(state, 1);
}
BENCHMARK(BM_PicReadIrqMaster);

void BM_PicReadIrqSlave(benchmark::State &state)
{
    acknowledge_cycle(state, 12);
}
BENCHMARK(BM_PicReadIrqSlave);

} // namespace
