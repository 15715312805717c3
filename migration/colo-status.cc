// What the management interface sees of COLO: the mode the migration core
// is in and the failover request.  The COLO checkpoint loop is not built,
// so no migration enters the "colo" state and the mode stays "none".
#include "util/osdep.h"
#include "migration/migration.h"
#include "util/error.h"
#include "zapi/zapi-commands-migration.h"

namespace
{

COLOMode colo_current_mode(void)
{
    if (migrate_get_current()->state == MIGRATION_STATUS_COLO) {
        return COLO_MODE_PRIMARY;
    }
    if (migration_incoming_get_current()->state == MIGRATION_STATUS_COLO) {
        return COLO_MODE_SECONDARY;
    }
    return COLO_MODE_NONE;
}

} // namespace

void zmp_x_colo_lost_heartbeat(Error **errp)
{
    if (colo_current_mode() == COLO_MODE_NONE) {
        error_setg(errp, "VM is not in COLO mode");
        return;
    }
    // Unreachable until the checkpoint loop can put a migration into COLO.
    error_setg(errp, "COLO failover is not available yet");
}

COLOStatus *zmp_query_colo_status(Error **)
{
    COLOStatus *s = g_new0(COLOStatus, 1);
    s->mode = colo_current_mode();
    // No failover has happened: there is no COLO to fail over from.
    s->last_mode = COLO_MODE_NONE;
    s->reason = COLO_EXIT_REASON_NONE;
    return s;
}
