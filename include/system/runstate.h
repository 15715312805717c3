// Run control as the event loop and the host's console see it: shutdown
// requests and their causes.  The rest of run control (run states, resets,
// the change-state handlers) is added here by the subsystem that owns it.
#pragma once

#include "util/osdep.h"

// Why the machine is being reset or shut down; causes above
// SHUTDOWN_CAUSE_HOST_UI come from the guest.
typedef enum ShutdownCause {
    SHUTDOWN_CAUSE_NONE = 0,
    SHUTDOWN_CAUSE_HOST_ERROR = 1,
    SHUTDOWN_CAUSE_HOST_ZMP_QUIT = 2,
    SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET = 3,
    SHUTDOWN_CAUSE_HOST_SIGNAL = 4,
    SHUTDOWN_CAUSE_HOST_UI = 5,
    SHUTDOWN_CAUSE_GUEST_SHUTDOWN = 6,
    SHUTDOWN_CAUSE_GUEST_RESET = 7,
    SHUTDOWN_CAUSE_GUEST_PANIC = 8,
    SHUTDOWN_CAUSE_SUBSYSTEM_RESET = 9,
    SHUTDOWN_CAUSE_SNAPSHOT_LOAD = 10,
    SHUTDOWN_CAUSE__MAX,
} ShutdownCause;

// Records a shutdown request with its cause and wakes the main loop, which
// carries it out; returns at once.  Any thread may call it.
void zuvo_system_shutdown_request(ShutdownCause reason);
// The cause of the pending shutdown request; SHUTDOWN_CAUSE_NONE when none.
ShutdownCause zuvo_shutdown_requested_get(void);
