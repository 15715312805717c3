// Committing a node into its backing file belongs to block management,
// which this build does not have yet: it says so instead of pretending
// that data reached the backing file.  Only nodes with a copy-on-write
// child get here, and no driver of this build makes one.
#include "util/osdep.h"

#include "block/block-commit-all.h"
#include "util/error-report.h"

int bdrv_commit(BlockDriverState *)
{
    error_report("Committing to a backing file is not available in this build");
    return -ENOTSUP;
}
