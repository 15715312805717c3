// The process-wide set-up the network adapter tests share: guest RAM at
// RAM of SIZE bytes, the test accelerator and a running virtual clock.
// Done once per process, whichever adapter's fixture comes first.
#pragma once

#include "access-fixture.h"
#include "accel/dummy-cpus.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/timer.h"
#include "zom/object.h"

inline void net_adapter_env_once(MemoryRegion *(*add_ram)(hwaddr, uint64_t, const char *),
                                 hwaddr ram, uint64_t size)
{
    static bool once;
    if (once) {
        return;
    }
    once = true;
    add_ram(ram, size, "ram");
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
}
