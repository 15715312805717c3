// The dirty-limit management commands.  Limiting needs the accelerator's
// dirty ring, which the translating accelerator does not have: the limit
// service never starts, so "set" is refused before any argument is looked
// at, "cancel" has nothing to undo and the query has nothing to report.
#include "util/osdep.h"
#include "system/dirtylimit.h"
#include "util/error.h"
#include "zapi/zapi-commands-migration.h"

bool dirtylimit_accel_has_dirty_ring(void)
{
    return false;
}

bool dirtylimit_in_service(void)
{
    return false;
}

void zmp_set_vcpu_dirty_limit(bool has_cpu_index, int64_t cpu_index, uint64_t dirty_rate,
                              Error **errp)
{
    (void)has_cpu_index;
    (void)cpu_index;
    (void)dirty_rate;
    if (!dirtylimit_accel_has_dirty_ring()) {
        error_setg(errp, DIRTYLIMIT_NEEDS_DIRTY_RING);
    }
}

void zmp_cancel_vcpu_dirty_limit(bool has_cpu_index, int64_t cpu_index, Error **errp)
{
    (void)has_cpu_index;
    (void)cpu_index;
    (void)errp;
}

DirtyLimitInfoList *zmp_query_vcpu_dirty_limit(Error **errp)
{
    (void)errp;
    return nullptr;
}
