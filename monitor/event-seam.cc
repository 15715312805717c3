// Delivery of management events until the monitor proper exists: no
// monitor can be connected yet, so an event reaches no client; a watcher
// installed with zapi_event_set_watcher (tests) sees each one.
#include "util/osdep.h"
#include "zapi/zapi-events.h"
#include "monitor/event-seam.h"

static void (*event_watcher)(ZAPIEvent event, ZDict *zmp);

void zapi_event_set_watcher(void (*watcher)(ZAPIEvent event, ZDict *zmp))
{
    event_watcher = watcher;
}

void zapi_event_emit(ZAPIEvent event, ZDict *zmp)
{
    if (event_watcher) {
        event_watcher(event, zmp);
    }
}
