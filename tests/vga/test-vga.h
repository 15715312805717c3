// Test-only owner of the VGA core: a bus-less device that embeds the core
// and maps its legacy window and ports into a memory and an I/O address
// space of its own, so that every test reaches a fresh core the way a guest
// reaches the adapter's.
#pragma once

#include "hw/core/zdev.h"
#include "hw/display/vga_int.h"

#define TYPE_TEST_VGA "test-vga"
// Names each owner "test-vga.N", so that every VRAM block has its own name.
#define TYPE_TEST_VGA_BUS "test-vga-bus"

typedef struct TestVGAState {
    DeviceState parent_obj;
    int serial;
    VGACommonState vga;
    MemoryRegion memory; // 1 MiB: the low megabyte with the legacy window
    MemoryRegion io;     // 64 KiB of ports
    AddressSpace as_memory;
    AddressSpace as_io;
} TestVGAState;

DECLARE_INSTANCE_CHECKER(TestVGAState, TEST_VGA, TYPE_TEST_VGA)

// A realized owner with VRAM_MB MiB of VRAM (before normalisation); null
// with ERRP set when the core refuses it.
TestVGAState *test_vga_new(uint32_t vram_mb, bool global_vmstate, Error **errp);
