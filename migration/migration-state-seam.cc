// The migration state machine's answer until migration exists: no
// migration can have been started, so none is running.  The migration
// core replaces this file in place.
#include "util/osdep.h"
#include "migration/misc.h"

bool migration_is_running(void)
{
    return false;
}

// Checkpoint-restart does not exist yet, so nothing is ever coming in.
bool cpr_is_incoming(void)
{
    return false;
}

