// All block devices made active for this process, or inactive, around
// the switchover.
#include "util/osdep.h"
#include "migration/misc.h"
#include "block/block.h"
#include "system/bzl.h"
#include "util/error-report.h"
#include "util/error.h"

// Wraps the block layer's activate-all and inactivate-all calls, which need the BZL held here, and
// turns a failure into a report and false.
bool migration_block_activate(Error **errp)
{
    assert(bzl_locked());
    Error *local = nullptr;
    bdrv_activate_all(&local);
    if (local) {
        // A copy is reported because error_report_err frees its argument, and the original still
        // goes to errp.
        error_report_err(error_copy(local));
        error_propagate(errp, local);
        return false;
    }
    return true;
}

bool migration_block_inactivate(void)
{
    assert(bzl_locked());
    int ret = bdrv_inactivate_all();
    if (ret) {
        error_report("%s: bdrv_inactivate_all() failed: %d", "migration_block_inactivate", ret);
        return false;
    }
    return true;
}
