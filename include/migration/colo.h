// The events of COLO fault tolerance that reach the network filters.  The
// rest of COLO is not built; colo_notify_filters_event delivers these.
#pragma once

enum colo_event {
    COLO_EVENT_NONE = 0,
    COLO_EVENT_CHECKPOINT = 1,
    COLO_EVENT_FAILOVER = 2,
};
