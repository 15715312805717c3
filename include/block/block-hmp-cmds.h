// Block-layer services the human monitor's generic commands call.
#pragma once

#include "util/osdep.h"

typedef struct Error Error;
typedef struct MonitorHMP MonitorHMP;

// "change": a new medium (TARGET, optional format ARG and read-only mode
// text, "retain" when null) for the removable drive DEVICE.
void hmp_change_medium(MonitorHMP *mon, const char *device, const char *target, const char *arg,
                       const char *read_only_mode, bool force, Error **errp);
