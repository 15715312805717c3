// Shutdown requests until run control proper exists: the request is stored
// for the main loop and the loop is woken.  Nothing acts on it yet beyond
// what reads it back.
#include "util/osdep.h"
#include "system/runstate.h"
#include "replay/replay.h"
#include "util/atomic.h"
#include "util/main-loop.h"

namespace {
// Written with release order: whoever sees the cause also sees what the
// requester did before asking.
constinit int shutdown_requested = SHUTDOWN_CAUSE_NONE;
} // namespace

void zuvo_system_shutdown_request(ShutdownCause reason)
{
    replay_shutdown_request(reason);
    zatomic_store_release(&shutdown_requested, int(reason));
    zuvo_notify_event();
}

ShutdownCause zuvo_shutdown_requested_get(void)
{
    return ShutdownCause(zatomic_load_acquire(&shutdown_requested));
}
