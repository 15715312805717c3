// Internal snapshots until the snapshot layer exists: there is no image
// that could hold one, so every load is refused.
#include "util/osdep.h"
#include "migration/misc.h"
#include "util/error.h"

bool load_snapshot(const char *name, const char *, bool, strList *, Error **errp)
{
    error_setg(errp, "Snapshot '%s' cannot be loaded: snapshots are not supported in this build",
               name);
    return false;
}
