// Reopening nodes is not built yet: only the no-op case succeeds.
#include "util/osdep.h"
#include "block/block-reopen.h"
#include "block/block-options.h"
#include "util/error.h"

int bdrv_reopen_set_read_only(BlockDriverState *bs, bool read_only, Error **errp)
{
    if (bdrv_is_read_only(bs) == read_only) {
        return 0;
    }
    error_setg(errp, "Reopening node '%s' is not available in this build", bs->node_name);
    return -ENOTSUP;
}
