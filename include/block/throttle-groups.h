// Throttle groups: members (backends with I/O limits and "throttle" filter
// nodes) share one set of leaky buckets; requests that must wait queue per
// member and direction and proceed round-robin among the members.
#pragma once

#include "util/osdep.h"
#include "util/coroutine.h"
#include "util/queue.h"
#include "util/throttle.h"

typedef struct BlockDriver BlockDriver;

typedef struct AioContext AioContext;

typedef struct ThrottleGroupMember {
    AioContext *aio_context = nullptr;
    // Requests waiting for their turn, per direction.
    CoQueue throttled_reqs[THROTTLE_MAX] = {};
    // Non-zero while the member is drained: its requests bypass the limits.
    unsigned int io_limits_disabled = 0;
    // Restart coroutines scheduled and not yet finished.
    unsigned int restart_pending = 0;
    // The group's state; null while the member is in no group.
    ThrottleState *throttle_state = nullptr;
    ThrottleTimers throttle_timers = {};
    // Requests queued or about to queue, per direction (group lock).
    unsigned int pending_reqs[THROTTLE_MAX] = {};
    ZLIST_ENTRY(ThrottleGroupMember) round_robin = {};
} ThrottleGroupMember;

#define TYPE_THROTTLE_GROUP "throttle-group"

const char *throttle_group_get_name(ThrottleGroupMember *tgm);
// Takes a reference on the group GROUPNAME (made when missing) and adds the
// member, whose timers run in CTX.
void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname, AioContext *ctx);
void throttle_group_unregister_tgm(ThrottleGroupMember *tgm);
// Starts the member's queued requests at once.
void throttle_group_restart_tgm(ThrottleGroupMember *tgm);
void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
void throttle_group_get_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
// Waits until the group lets BYTES pass in DIRECTION.
void coroutine_fn throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm, int64_t bytes,
                                                        ThrottleDirection direction);
void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context);
void throttle_group_detach_aio_context(ThrottleGroupMember *tgm);
bool throttle_group_exists(const char *name);
extern BlockDriver bdrv_throttle;
