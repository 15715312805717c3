// Dirty-page rate limit of vCPUs.  The limit works through an accelerator's
// dirty ring; no accelerator of this system has one, so the management
// commands give the answers of a host without it: setting a limit fails,
// cancelling does nothing, and the query lists no vCPU.
#pragma once

#include "util/osdep.h"

// The text every request to set a limit fails with here.
#define DIRTYLIMIT_NEEDS_DIRTY_RING                                                               \
    "dirty page limit feature requires KVM with accelerator property 'dirty-ring-size' set'"

// Whether the running accelerator keeps a dirty ring the limit could use.
bool dirtylimit_accel_has_dirty_ring(void);
// Whether limits are being enforced (never here).
bool dirtylimit_in_service(void);
