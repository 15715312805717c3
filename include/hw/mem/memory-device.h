// What the machine asks of memory devices (DIMMs and the like).  This
// system has none, so the answers are fixed.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-machine.h"

typedef struct MachineState MachineState;

// The plugged memory size, or all ones when it is not available.
uint64_t get_plugged_memory_size(void);
unsigned int memory_devices_get_reserved_memslots(void);
bool memory_devices_memslot_auto_decision_active(void);

// The memory devices of the machine: always an empty list here.
MemoryDeviceInfoList *zmp_memory_device_list(void);
