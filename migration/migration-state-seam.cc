// The migration state machine's answer until migration exists: no
// migration can have been started, so none is running.  The migration
// core replaces this file in place.
#include "util/osdep.h"
#include "migration/misc.h"
#include "zapi/zapi-types-migration.h"

bool migration_is_running(void)
{
    return false;
}

// Checkpoint-restart does not exist yet, so nothing is ever coming in.
bool cpr_is_incoming(void)
{
    return false;
}

// Without migration parameters, every transfer is an ordinary one.
MigMode migrate_mode(void)
{
    return MIG_MODE_NORMAL;
}
