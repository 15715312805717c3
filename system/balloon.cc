// The memory balloon registry.  At most one balloon device registers its
// target-size and statistics callbacks; the management commands reach the
// guest's balloon driver through them.
#include "util/osdep.h"
#include "system/balloon.h"
#include "util/error.h"
#include "zapi/zapi-commands-machine.h"
#include "trace/trace-system.h"

namespace
{

ZUVOBalloonEvent *balloon_event_fn;
ZUVOBalloonStatus *balloon_stat_fn;
void *balloon_opaque;

bool have_balloon(Error **errp)
{
    if (!balloon_event_fn) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "No balloon device has been activated");
        return false;
    }
    return true;
}

} // namespace

int zuvo_add_balloon_handler(ZUVOBalloonEvent *event_func, ZUVOBalloonStatus *stat_func,
                             void *opaque)
{
    if (balloon_event_fn || balloon_stat_fn || balloon_opaque) {
        // Only one balloon at a time.
        return -1;
    }
    balloon_event_fn = event_func;
    balloon_stat_fn = stat_func;
    balloon_opaque = opaque;
    return 0;
}

void zuvo_remove_balloon_handler(void *opaque)
{
    if (balloon_opaque != opaque) {
        return;
    }
    balloon_event_fn = nullptr;
    balloon_stat_fn = nullptr;
    balloon_opaque = nullptr;
}

BalloonInfo *zmp_query_balloon(Error **errp)
{
    if (!have_balloon(errp)) {
        return nullptr;
    }
    BalloonInfo *info = g_new0(BalloonInfo, 1);
    balloon_stat_fn(balloon_opaque, info);
    return info;
}

void zmp_balloon(int64_t target, Error **errp)
{
    if (!have_balloon(errp)) {
        return;
    }
    if (target <= 0) {
        error_setg(errp, "Parameter '%s' expects %s", "value", "a size");
        return;
    }
    trace_balloon_event(balloon_opaque, target);
    balloon_event_fn(balloon_opaque, uint64_t(target));
}
