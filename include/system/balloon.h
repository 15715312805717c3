// The memory balloon registry: the one balloon device that may register
// its callbacks, and the "balloon" and "query-balloon" commands over them.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-machine.h"

typedef void(ZUVOBalloonEvent)(void *opaque, uint64_t target);
typedef void(ZUVOBalloonStatus)(void *opaque, BalloonInfo *info);

// Registers a balloon; -1 when one is registered already.
int zuvo_add_balloon_handler(ZUVOBalloonEvent *event_func, ZUVOBalloonStatus *stat_func,
                             void *opaque);
// Forgets the balloon when opaque is the registered one; otherwise nothing.
void zuvo_remove_balloon_handler(void *opaque);
