// The COLO failover state machine: a request moves none -> require and
// schedules the failover bottom half, which moves require -> active and
// runs the failover; it ends in completed, or in relaunch when the
// secondary was loading a checkpoint.  The state changes only by
// compare-and-swap.
#include "util/osdep.h"
#include "migration/colo.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/lockable.h"
#include "util/main-loop.h"
#include "zapi/util.h"
#include "trace/trace-migration.h"

#include <atomic>

namespace
{

std::atomic<int> failover_state{FAILOVER_STATUS_NONE};
ZUVOBH *failover_bh;

void colo_failover_bh(void *)
{
    zuvo_bh_delete(failover_bh);
    failover_bh = nullptr;
    FailoverStatus old = failover_set_state(FAILOVER_STATUS_REQUIRE, FAILOVER_STATUS_ACTIVE);
    if (old != FAILOVER_STATUS_REQUIRE) {
        error_report("Unknown error for failover, old_state = %s",
                     zapi_enum_lookup(&FailoverStatus_lookup, old));
        return;
    }
    colo_do_failover();
}

} // namespace

void failover_init_state(void)
{
    failover_state.store(FAILOVER_STATUS_NONE);
}

FailoverStatus failover_set_state(FailoverStatus old_state, FailoverStatus new_state)
{
    int expected = old_state;
    if (failover_state.compare_exchange_strong(expected, new_state)) {
        trace_colo_failover_set_state(zapi_enum_lookup(&FailoverStatus_lookup, new_state));
    }
    return FailoverStatus(expected);
}

FailoverStatus failover_get_state(void)
{
    return FailoverStatus(failover_state.load());
}

void failover_request_active(Error **errp)
{
    if (failover_set_state(FAILOVER_STATUS_NONE, FAILOVER_STATUS_REQUIRE) != FAILOVER_STATUS_NONE) {
        error_setg(errp, "COLO failover is already activated");
        return;
    }
    failover_bh = zuvo_bh_new(colo_failover_bh, nullptr);
    zuvo_bh_schedule(failover_bh);
}
