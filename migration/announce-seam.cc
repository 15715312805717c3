// Migration's self-announce parameters until migration parameters exist:
// the defaults, which nothing can change yet.  The migration core replaces
// this file in place.
#include "util/osdep.h"
#include "migration/misc.h"
#include "zapi/zapi-types-net.h"

AnnounceParameters *migrate_announce_params(void)
{
    static AnnounceParameters defaults = {
        .initial = 50,
        .max = 550,
        .rounds = 5,
        .step = 100,
        .has_interfaces = false,
        .interfaces = nullptr,
        .id = nullptr,
    };
    return &defaults;
}
