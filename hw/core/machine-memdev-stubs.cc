// Memory devices are not part of this system: nothing is plugged, no
// memory slots are reserved and no automatic slot decision is made.
#include "util/osdep.h"
#include "hw/mem/memory-device.h"

uint64_t get_plugged_memory_size(void)
{
    // Not available: callers then leave plugged memory out.
    return UINT64_MAX;
}

unsigned int memory_devices_get_reserved_memslots(void)
{
    return 0;
}

bool memory_devices_memslot_auto_decision_active(void)
{
    return false;
}

MemoryDeviceInfoList *zmp_memory_device_list(void)
{
    return nullptr;
}
