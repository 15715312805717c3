// The abstract "cpu-core" device: a core of a CPU socket with its id and
// thread count.
#pragma once

#include "hw/core/zdev.h"

#define TYPE_CPU_CORE "cpu-core"

typedef struct CPUCore {
    DeviceState parent_obj = {};
    int32_t core_id = 0;
    int32_t nr_threads = 0;
} CPUCore;
DECLARE_INSTANCE_CHECKER(CPUCore, CPU_CORE, TYPE_CPU_CORE)
