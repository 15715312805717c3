// The least machine a device benchmark needs: object types registered, the
// machine's containers, the system address spaces, the BZL held as device
// code holds it, and the virtual clock running.
#pragma once

#include "util/osdep.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/cpu-timers.h"
#include "system/memory-access.h"
#include "util/module.h"
#include "util/timer.h"
#include "zom/object.h"

inline void bench_device_machine_init()
{
    module_call_init(MODULE_INIT_ZOM);
    Object *machine = object_property_add_new_container(object_get_root(), "machine");
    object_property_add_new_container(machine, "unattached");
    bzl_lock();
    machine_memory_init();
    cpu_timers_init();
    cpu_enable_ticks();
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
}
