// PCI costs per guest operation: a configuration read through 0xCF8/0xCFC
// against a plain 4-byte I/O region read (the memory-access baseline), an
// INTx raise and lower through one bridge, and one MSI delivery into a
// recording interrupt-controller window.
#include "util/osdep.h"
#include "device-setup.h"
#include "test-pci.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "util/error.h"

#include <benchmark/benchmark.h>

namespace
{

uint64_t plain_read(void *, hwaddr addr, unsigned)
{
    return addr;
}
void plain_write(void *, hwaddr, uint64_t, unsigned) {}
const MemoryRegionOps plain_ops = {
    .read = plain_read,
    .write = plain_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

uint64_t apic_writes;
void apic_write(void *, hwaddr, uint64_t, unsigned)
{
    apic_writes++;
}
const MemoryRegionOps apic_ops = {
    .read = plain_read,
    .write = apic_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

int line_level;
void set_line(void *, int, int level)
{
    line_level = level;
}
int map_pin(PCIDevice *, int pin)
{
    return pin;
}

struct Setup {
    PCIHostState *host = nullptr;
    PCIDevice *behind = nullptr;
    PCIDevice *msi = nullptr;
};

PCIDevice *add(PCIBus *bus, const char *type, int devfn)
{
    DeviceState *dev = zdev_new(type);
    object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
    zdev_realize_and_unref(dev, BUS(bus), &error_abort);
    return PCI_DEVICE(dev);
}

Setup &setup()
{
    static Setup s;
    if (s.host) {
        return s;
    }
    bench_machine_memory_init();
    msi_nonbroken = true;
    MemoryRegion *plain = g_new0(MemoryRegion, 1);
    memory_region_init_io(plain, nullptr, &plain_ops, nullptr, "bench-plain", 4);
    memory_region_add_subregion(get_system_io(), 0x510, plain);
    MemoryRegion *apic = g_new0(MemoryRegion, 1);
    memory_region_init_io(apic, nullptr, &apic_ops, nullptr, "bench-apic", 0x100000);
    memory_region_add_subregion(get_system_memory(), 0xfee00000, apic);

    s.host = test_pci_host_new(0);
    pci_bus_irqs(s.host->bus, set_line, nullptr, 4);
    pci_bus_map_irqs(s.host->bus, map_pin);
    add(s.host->bus, TYPE_TEST_PCI_FN, PCI_DEVFN(1, 0));
    PCIBridge *br = PCI_BRIDGE(add(s.host->bus, TYPE_TEST_PCI_BRIDGE_FN, PCI_DEVFN(2, 0)));
    s.behind = add(&br->sec_bus, TYPE_TEST_PCI_FN, PCI_DEVFN(5, 0));
    s.msi = add(s.host->bus, TYPE_TEST_PCI_FN_MSI, PCI_DEVFN(3, 0));
    pci_default_write_config(s.msi, PCI_COMMAND, PCI_COMMAND_MASTER, 2);
    pci_default_write_config(s.msi, s.msi->msi_cap + 4, 0xfee00000, 4);
    pci_default_write_config(s.msi, s.msi->msi_cap + 12, 0x41, 2);
    pci_default_write_config(s.msi, s.msi->msi_cap + 2, PCI_MSI_FLAGS_ENABLE, 2);
    return s;
}

void BM_PlainIoRead(benchmark::State &state)
{
    setup();
    uint32_t v = 0;
    for (auto _ : state) {
        address_space_read(&address_space_io, 0x510, MEMTXATTRS_UNSPECIFIED, &v, 4);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_PlainIoRead);

void BM_ConfigReadThroughPorts(benchmark::State &state)
{
    setup();
    uint32_t addr = 0x80000000u | (PCI_DEVFN(1, 0) << 8);
    uint32_t v = 0;
    for (auto _ : state) {
        address_space_write(&address_space_io, 0xcf8, MEMTXATTRS_UNSPECIFIED, &addr, 4);
        address_space_read(&address_space_io, 0xcfc, MEMTXATTRS_UNSPECIFIED, &v, 4);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ConfigReadThroughPorts);

// The data-register read alone, with the address already latched.
void BM_ConfigDataRead(benchmark::State &state)
{
    setup();
    uint32_t addr = 0x80000000u | (PCI_DEVFN(1, 0) << 8);
    address_space_write(&address_space_io, 0xcf8, MEMTXATTRS_UNSPECIFIED, &addr, 4);
    uint32_t v = 0;
    for (auto _ : state) {
        address_space_read(&address_space_io, 0xcfc, MEMTXATTRS_UNSPECIFIED, &v, 4);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ConfigDataRead);

void BM_IntxRaiseLowerThroughBridge(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        pci_set_irq(s.behind, 1);
        pci_set_irq(s.behind, 0);
    }
    benchmark::DoNotOptimize(line_level);
}
BENCHMARK(BM_IntxRaiseLowerThroughBridge);

void BM_MsiDelivery(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        msi_notify(s.msi, 0);
    }
    if (!apic_writes) {
        state.SkipWithError("no MSI write reached the interrupt-controller window");
    }
}
BENCHMARK(BM_MsiDelivery);

} // namespace
