// PCI costs per guest operation: a configuration read through 0xCF8/0xCFC
// against a plain 4-byte I/O region read (the memory-access baseline), an
// INTx raise and lower through one bridge, one MSI delivery into a
// recording interrupt-controller window, and, as multiples of the
// configuration read measured in the same run, a mailbox discovery
// exchange and one injected error walked up two port levels.
#include "util/osdep.h"
#include "device-setup.h"
#include "test-pci.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_doe.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "util/error.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{

// Answers with the offset inside the region, so no device state adds to the cost. BM_PlainIoRead
// hits offset 0 and gets 0. The interrupt-controller window uses this callback for its reads too.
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

// Counts the writes that land in the 0xfee00000 window. BM_MsiDelivery tests it against zero after
// its loop to tell that messages arrive there.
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

// Last level the host bus reported on its interrupt lines, whichever line it was; it gives the
// INTx path a visible end result.
int line_level;
void set_line(void *, int, int level)
{
    line_level = level;
}
int map_pin(PCIDevice *, int pin)
{
    return pin;
}

// Devices shared by the benchmarks, built once for the process. A non-null host marks the set as
// built.
struct Setup {
    PCIHostState *host = nullptr;
    PCIDevice *behind = nullptr;
    PCIDevice *msi = nullptr;
};

// Creates a function on the bus and realizes it. The address has to be set before realize, which
// claims the slot. The creation reference is dropped there, so the returned pointer is borrowed
// from the bus. A failure aborts through error_abort, so callers need no null check.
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
    // Has to be true before the MSI function is added: msi_init refuses to add the capability
    // while it is false.
    msi_nonbroken = true;
    // The two regions are never freed, because the address spaces keep pointing at them until the
    // process ends.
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
    // Sits on the bridge's secondary bus, so its INTx has to pass the bridge before it reaches
    // set_line.
    s.behind = add(&br->sec_bus, TYPE_TEST_PCI_FN, PCI_DEVFN(5, 0));
    s.msi = add(s.host->bus, TYPE_TEST_PCI_FN_MSI, PCI_DEVFN(3, 0));
    // An MSI is a memory write made by the function itself, so it needs bus mastering to leave the
    // device.
    pci_default_write_config(s.msi, PCI_COMMAND, PCI_COMMAND_MASTER, 2);
    pci_default_write_config(s.msi, s.msi->msi_cap + 4, 0xfee00000, 4);
    // Data at offset 12 is the 64-bit capability layout: address low at 4, address high at 8 (left
    // alone here), data at 12. Enable is written last, once address and data are in place.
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
    // Bit 31 enables the access, and bus 0 and register 0 leave their fields zero. PCI_DEVFN(1, 0)
    // is 8, so the value is 0x80000800 and the read returns the vendor and device IDs.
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
    // The lower belongs to the measurement: it returns the pin to 0, so that the next raise is
    // again a change of level. A raise of a pin already high would have nothing to propagate.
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

// ---- Extended functions ----------------------------------------------------------------

struct ExpressSetup {
    PCIDevice *doe = nullptr;
    PCIDevice *ep = nullptr; // below a downstream port below a root port
};

// Calls the configuration write of the device directly with the 4096-byte limit, bypassing the
// ports and the lookup by bus number. Registers above 255 are therefore reachable.
void ext_write(PCIDevice *d, uint32_t addr, uint32_t v, unsigned len = 4)
{
    pci_host_config_write_common(d, addr, PCIE_CONFIG_SPACE_SIZE, v, len);
}

uint32_t ext_read(PCIDevice *d, uint32_t addr)
{
    return pci_host_config_read_common(d, addr, PCIE_CONFIG_SPACE_SIZE, 4);
}

ExpressSetup &express_setup()
{
    static ExpressSetup e;
    if (e.doe) {
        return e;
    }
    Setup &s = setup();
    // Express root ports: only their buses reach the extended space.
    PCIDevice *doe_port = add(s.host->bus, TYPE_TEST_PCIE_AER_ROOT_PORT, PCI_DEVFN(6, 0));
    ext_write(doe_port, PCI_SECONDARY_BUS, 1, 1);
    ext_write(doe_port, PCI_SUBORDINATE_BUS, 1, 1);
    e.doe = add(&PCI_BRIDGE(doe_port)->sec_bus, TYPE_TEST_PCIE_DOE_EP, 0);
    PCIDevice *root = add(s.host->bus, TYPE_TEST_PCIE_AER_ROOT_PORT, PCI_DEVFN(7, 0));
    ext_write(root, PCI_SECONDARY_BUS, 2, 1);
    ext_write(root, PCI_SUBORDINATE_BUS, 3, 1);
    PCIDevice *down = add(&PCI_BRIDGE(root)->sec_bus, TYPE_TEST_PCIE_AER_DOWN_PORT, 0);
    // The endpoint's requester ID is built from this bus number: bus 3, devfn 0 gives 0x0300.
    ext_write(down, PCI_SECONDARY_BUS, 3, 1);
    ext_write(down, PCI_SUBORDINATE_BUS, 3, 1);
    e.ep = add(&PCI_BRIDGE(down)->sec_bus, TYPE_TEST_PCIE_AER_EP, 0);
    // Every level forwards a correctable message; the root port collects it.
    for (PCIDevice *d : {e.ep, down, root}) {
        // 0xf sets the four reporting enables: correctable, non-fatal, fatal and unsupported
        // request. A bridge also needs SERR forwarding to pass on messages from its secondary
        // side; the endpoint has no such register.
        ext_write(d, d->exp.exp_cap + PCI_EXP_DEVCTL, 0xf, 2);
        if (d != e.ep) {
            ext_write(d, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_SERR, 2);
        }
    }
    // Unmasks the correctable errors; a masked one would send no message.
    ext_write(e.ep, TEST_PCIE_AER_CAP + PCI_ERR_COR_MASK, 0);
    return e;
}

// Seconds for ROUNDS configuration reads through 0xCF8/0xCFC.
double time_config_reads(int rounds)
{
    // Function 1.0 comes from setup(), which has to have run before. One round is an address write
    // plus a data read, as in BM_ConfigReadThroughPorts, and this pair is the unit of the "reads"
    // counters.
    uint32_t addr = 0x80000000u | (PCI_DEVFN(1, 0) << 8);
    uint32_t v = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        address_space_write(&address_space_io, 0xcf8, MEMTXATTRS_UNSPECIFIED, &addr, 4);
        address_space_read(&address_space_io, 0xcfc, MEMTXATTRS_UNSPECIFIED, &v, 4);
        benchmark::DoNotOptimize(v);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Both sides of a ratio run this many rounds, so it cancels out: 50 us for the reads and 300 us
// for the exchanges give 6 reads per exchange.
constexpr int kRounds = 256;

// A discovery request of three dwords, Go, and the three response dwords
// read and advanced, through the extended-space path (a mailbox sits above
// the 256 bytes that 0xCF8/0xCFC reach).
void BM_DoeDiscoveryExchange(benchmark::State &state)
{
    ExpressSetup &e = express_setup();
    const uint32_t cap = TEST_PCIE_DOE_CAP;
    double t_read = 0, t_exchange = 0;
    uint32_t sum = 0;
    // The time the library reports covers the baseline reads as well; the result to look at is the
    // "reads" counter. Baseline and exchange alternate, so a drift in host speed touches both.
    for (auto _ : state) {
        t_read += time_config_reads(kRounds);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; i++) {
            // Discovery header: vendor ID 1 with object type 0, then the length of 3 dwords
            // including the header, then the index asked for, alternating between 0 and 1.
            ext_write(e.doe, cap + PCI_EXP_DOE_WR_DATA_MBOX, 0x00000001);
            ext_write(e.doe, cap + PCI_EXP_DOE_WR_DATA_MBOX, 3);
            ext_write(e.doe, cap + PCI_EXP_DOE_WR_DATA_MBOX, (uint32_t)i & 1);
            ext_write(e.doe, cap + PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_GO);
            for (int dw = 0; dw < 3; dw++) {
                // The status is not polled after Go, so the response has to be ready when that
                // write returns. A read leaves the dword in place; the write to the same register
                // moves on to the next.
                sum += ext_read(e.doe, cap + PCI_EXP_DOE_RD_DATA_MBOX);
                ext_write(e.doe, cap + PCI_EXP_DOE_RD_DATA_MBOX, 0);
            }
        }
        t_exchange += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(sum);
    // Zero means neither busy, error nor object ready is set, so the last response was read to its
    // end.
    if (ext_read(e.doe, cap + PCI_EXP_DOE_STATUS)) {
        state.SkipWithError("the exchange did not end with the mailbox idle");
    }
    state.counters["reads"] = t_read > 0 ? t_exchange / t_read : 0;
    // Reported beside the measured ratio for comparison; exceeding it does not fail the run.
    state.counters["goal"] = 8;
}
BENCHMARK(BM_DoeDiscoveryExchange);

// A correctable error injected on an endpoint and its message walked up
// through a downstream port to the root port.
void BM_AerInjectTwoLevels(benchmark::State &state)
{
    ExpressSetup &e = express_setup();
    PCIEAERErr err = {};
    err.status = PCI_ERR_COR_BAD_TLP;
    err.flags = PCIE_AER_ERR_IS_CORRECTABLE;
    // Taken after express_setup() has programmed the bus numbers, since the ID contains the bus.
    err.source_id = pci_requester_id(e.ep);
    double t_read = 0, t_inject = 0;
    for (auto _ : state) {
        t_read += time_config_reads(kRounds);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; i++) {
            pcie_aer_inject_error(e.ep, &err);
        }
        t_inject += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // ExpressSetup does not keep the root port, so it is found by going up: the endpoint's bus
    // leads to the downstream port, and that port's bus to the root port.
    PCIDevice *root = pci_get_bus(pci_get_bus(e.ep)->parent_dev)->parent_dev;
    if (!(ext_read(root, TEST_PCIE_AER_CAP + PCI_ERR_ROOT_STATUS) & PCI_ERR_ROOT_COR_RCV)) {
        state.SkipWithError("no message reached the root port");
    }
    state.counters["reads"] = t_read > 0 ? t_inject / t_read : 0;
}
BENCHMARK(BM_AerInjectTwoLevels);

} // namespace
