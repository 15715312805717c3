// The x86 CPU's description on the device-state stream.
#pragma once

#include "migration/vmstate.h"

// "cpu": registered for every CPU, its index as the instance id.
extern const VMStateDescription vmstate_x86_cpu;
