// The SVGA adapter on the test host bridge, as its benchmarks drive it: one
// function at DEVFN with its ports at IO_BASE, reached through the system
// I/O space.
#pragma once

#include "device-setup.h"
#include "exec/cpu-common.h"
#include "hw/core/zdev-properties.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/display/vmware_vga.h"
#include "test-pci.h"

#include <vector>

inline void vmvga_bench_out(uint16_t port, uint32_t v)
{
    address_space_write(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, 4);
}

inline void vmvga_bench_reg_write(uint16_t io_base, uint32_t index, uint32_t v)
{
    vmvga_bench_out(io_base + SVGA_INDEX_PORT, index);
    vmvga_bench_out(io_base + SVGA_VALUE_PORT, v);
}

// Creates the adapter and enables its I/O ports.
inline vmsvga_state_s *vmvga_bench_adapter(uint16_t io_base, int devfn)
{
    bench_machine_memory_init();
    tcg_allowed = true;
    PCIHostState *host = test_pci_host_new(0);
    DeviceState *d = zdev_new(TYPE_VMWARE_SVGA);
    zdev_prop_set_string(d, "romfile", "");
    object_property_set_int(OBJECT(d), "addr", devfn, &error_abort);
    zdev_realize_and_unref(d, BUS(host->bus), &error_abort);
    vmvga_bench_out(0xcf8, 0x80000000u | (devfn << 8) | 0x10);
    vmvga_bench_out(0xcfc, io_base | 1);
    vmvga_bench_out(0xcf8, 0x80000000u | (devfn << 8) | 0x04);
    vmvga_bench_out(0xcfc, PCI_COMMAND_IO);
    return &VMWARE_SVGA(d)->chip;
}

// Turns SVGA on with an empty FIFO from 4096 to its end and CONFIG_DONE.
inline void vmvga_bench_fifo_on(vmsvga_state_s *chip, uint16_t io_base)
{
    vmvga_bench_reg_write(io_base, SVGA_REG_ENABLE, 1);
    chip->fifo[SVGA_FIFO_MIN] = 4096;
    chip->fifo[SVGA_FIFO_MAX] = SVGA_FIFO_SIZE;
    chip->fifo[SVGA_FIFO_NEXT_CMD] = 4096;
    chip->fifo[SVGA_FIFO_STOP] = 4096;
    vmvga_bench_reg_write(io_base, SVGA_REG_CONFIG_DONE, 1);
}

// The adapter in 1024x768x32 with its FIFO on.
inline vmsvga_state_s *vmvga_bench_svga_on(uint16_t io_base, int devfn)
{
    vmsvga_state_s *chip = vmvga_bench_adapter(io_base, devfn);
    vmvga_bench_reg_write(io_base, SVGA_REG_WIDTH, 1024);
    vmvga_bench_reg_write(io_base, SVGA_REG_HEIGHT, 768);
    vmvga_bench_reg_write(io_base, SVGA_REG_BITS_PER_PIXEL, 32);
    vmvga_bench_fifo_on(chip, io_base);
    return chip;
}

// Runs WORDS written at the FIFO's start (MIN); true when they were all
// consumed.
inline bool vmvga_bench_fifo_run(vmsvga_state_s *chip, uint32_t min,
                                 const std::vector<uint32_t> &words)
{
    for (size_t i = 0; i < words.size(); i++) {
        chip->fifo[min / 4 + i] = words[i];
    }
    chip->fifo[SVGA_FIFO_STOP] = min;
    chip->fifo[SVGA_FIFO_NEXT_CMD] = min + 4 * uint32_t(words.size());
    vmsvga_fifo_run_impl(chip, 0xFFFFFFFFu);
    return chip->fifo[SVGA_FIFO_STOP] == min + 4 * words.size();
}
