// Throttle groups are not part of this build yet: no group can exist, so
// membership is refused loudly, and the calls that need a member cannot
// be reached.
#include "util/osdep.h"
#include "block/throttle-groups.h"

[[noreturn]] static void no_throttle_groups(const char *func)
{
    fprintf(stderr, "%s: throttle groups are not available in this build\n", func);
    abort();
}

const char *throttle_group_get_name(ThrottleGroupMember *)
{
    no_throttle_groups(__func__);
}

void throttle_group_register_tgm(ThrottleGroupMember *, const char *, AioContext *)
{
    no_throttle_groups(__func__);
}

void throttle_group_unregister_tgm(ThrottleGroupMember *)
{
    no_throttle_groups(__func__);
}

void throttle_group_restart_tgm(ThrottleGroupMember *)
{
    no_throttle_groups(__func__);
}

void throttle_group_config(ThrottleGroupMember *, ThrottleConfig *)
{
    no_throttle_groups(__func__);
}

void throttle_group_get_config(ThrottleGroupMember *, ThrottleConfig *)
{
    no_throttle_groups(__func__);
}

void coroutine_fn throttle_group_co_io_limits_intercept(ThrottleGroupMember *, int64_t,
                                                        ThrottleDirection)
{
    no_throttle_groups(__func__);
}

void throttle_group_attach_aio_context(ThrottleGroupMember *, AioContext *)
{
    no_throttle_groups(__func__);
}

void throttle_group_detach_aio_context(ThrottleGroupMember *)
{
    no_throttle_groups(__func__);
}

bool throttle_group_exists(const char *)
{
    return false;
}
