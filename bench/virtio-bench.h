// What the virtio benchmarks share: the machine, a guest driver's stores to device
// registers and guest RAM, and a function's modern BAR placed and enabled
// through configuration cycles on the test host bridge.
#pragma once

#include "util/osdep.h"
#include "device-setup.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "hw/virtio/virtio-pci.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "system/runstate.h"
#include "util/main-loop.h"

// The machine a virtio device runs in here: memory, the main loop, a
// running state, working MSI and 16 MiB of RAM at 0, which is returned.
inline MemoryRegion *bench_virtio_machine_init()
{
    bench_machine_memory_init();
    zuvo_init_main_loop(&error_abort);
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    msi_nonbroken = true;
    return bench_add_ram(0, 16 << 20);
}

inline void bench_mw(uint64_t addr, uint64_t v, unsigned len)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, len);
}

inline void bench_cfg_write(int devfn, int reg, uint32_t v, unsigned len)
{
    uint32_t addr = 0x80000000u | (devfn << 8) | (reg & 0xfc);
    address_space_write(&address_space_io, 0xcf8, MEMTXATTRS_UNSPECIFIED, &addr, 4);
    address_space_write(&address_space_io, 0xcfc + (reg & 3), MEMTXATTRS_UNSPECIFIED, &v, len);
}

// BAR 4 (64-bit memory, the modern registers) of DEVFN at BAR, with memory
// decoding and bus mastering on.
inline void bench_virtio_map_modern_bar(int devfn, uint64_t bar)
{
    bench_cfg_write(devfn, PCI_BASE_ADDRESS_0 + 16, (uint32_t)bar | 0xc, 4);
    bench_cfg_write(devfn, PCI_BASE_ADDRESS_0 + 20, (uint32_t)(bar >> 32), 4);
    bench_cfg_write(devfn, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
}

// Queue Q of the modern registers at MODERN: NUM entries, the descriptors
// at RING, the available ring after them and the used ring at RING +
// 0x2000; enabled.
inline void bench_virtio_queue_start(uint64_t modern, uint16_t q, uint16_t num, uint64_t ring)
{
    bench_mw(modern + VIRTIO_PCI_COMMON_Q_SELECT, q, 2);
    bench_mw(modern + VIRTIO_PCI_COMMON_Q_SIZE, num, 2);
    bench_mw(modern + VIRTIO_PCI_COMMON_Q_DESCLO, ring, 4);
    bench_mw(modern + VIRTIO_PCI_COMMON_Q_AVAILLO, ring + 16 * num, 4);
    bench_mw(modern + VIRTIO_PCI_COMMON_Q_USEDLO, ring + 0x2000, 4);
    bench_mw(modern + VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
}
