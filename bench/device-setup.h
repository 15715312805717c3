// The least machine a device or memory benchmark needs: object types
// registered, the machine's containers, the system address spaces and the BZL
// held as device code holds it; for devices also the virtual clock running.
#pragma once

#include "util/osdep.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/cpu-timers.h"
#include "system/memory-access.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "zom/object.h"

inline void bench_machine_memory_init()
{
    module_call_init(MODULE_INIT_ZOM);
    Object *machine = object_property_add_new_container(object_get_root(), "machine");
    object_property_add_new_container(machine, "unattached");
    bzl_lock();
    machine_memory_init();
}

// SIZE bytes of RAM at BASE in the system memory space.
inline MemoryRegion *bench_add_ram(hwaddr base, uint64_t size)
{
    MemoryRegion *ram = g_new0(MemoryRegion, 1);
    memory_region_init_ram(ram, nullptr, "bench-ram", size, &error_abort);
    memory_region_add_subregion(get_system_memory(), base, ram);
    return ram;
}

inline void bench_device_machine_init()
{
    bench_machine_memory_init();
    cpu_timers_init();
    cpu_enable_ticks();
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
}
