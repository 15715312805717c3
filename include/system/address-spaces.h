// The machine's global address spaces and their root regions, set up by
// the physical-memory start-up.
#pragma once

#include "system/memory.h"

MemoryRegion *get_system_memory(void);
MemoryRegion *get_system_io(void);

extern AddressSpace address_space_memory;
extern AddressSpace address_space_io;
