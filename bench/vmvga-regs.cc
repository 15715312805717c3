// The SVGA adapter's register ports as a polling driver uses them: a read
// of the value port, and a BUSY read with SYNC clear (one lock acquisition
// and release), each against a 4-byte read of a plain I/O region, all
// through the system I/O space as a vCPU issues them.
#include "util/osdep.h"
#include "device-setup.h"
#include "exec/cpu-common.h"
#include "hw/core/zdev-properties.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/display/vmware_vga.h"
#include "test-pci.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr uint16_t kSvgaBase = 0xc000;
constexpr uint16_t kPlainBase = 0xd000;
constexpr int kDevfn = PCI_DEVFN(3, 0);

uint64_t plain_read(void *, hwaddr addr, unsigned)
{
    return addr;
}
void plain_write(void *, hwaddr, uint64_t, unsigned) {}
const MemoryRegionOps plain_ops = {
    .read = plain_read,
    .write = plain_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void out(uint16_t port, uint32_t v)
{
    address_space_write(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, 4);
}

uint32_t in(uint16_t port)
{
    uint32_t v = 0;
    address_space_read(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, 4);
    return v;
}

void setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    bench_machine_memory_init();
    tcg_allowed = true; // the device lock is taken as in the product
    PCIHostState *host = test_pci_host_new(0);
    DeviceState *d = zdev_new(TYPE_VMWARE_SVGA);
    zdev_prop_set_string(d, "romfile", "");
    object_property_set_int(OBJECT(d), "addr", kDevfn, &error_abort);
    zdev_realize_and_unref(d, BUS(host->bus), &error_abort);
    out(0xcf8, 0x80000000u | (kDevfn << 8) | 0x10);
    out(0xcfc, kSvgaBase | 1);
    out(0xcf8, 0x80000000u | (kDevfn << 8) | 0x04);
    out(0xcfc, PCI_COMMAND_IO);
    MemoryRegion *plain = g_new0(MemoryRegion, 1);
    memory_region_init_io(plain, nullptr, &plain_ops, nullptr, "bench-plain-io", 16);
    memory_region_add_subregion(get_system_io(), kPlainBase, plain);
}

void BM_PlainIoRead(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(in(kPlainBase + 4));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainIoRead);

void BM_ValuePortRead(benchmark::State &state)
{
    setup();
    out(kSvgaBase + SVGA_INDEX_PORT, SVGA_REG_ID);
    for (auto _ : state) {
        benchmark::DoNotOptimize(in(kSvgaBase + SVGA_VALUE_PORT));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValuePortRead);

void BM_BusyReadSyncClear(benchmark::State &state)
{
    setup();
    out(kSvgaBase + SVGA_INDEX_PORT, SVGA_REG_BUSY);
    for (auto _ : state) {
        benchmark::DoNotOptimize(in(kSvgaBase + SVGA_VALUE_PORT));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BusyReadSyncClear);
} // namespace
