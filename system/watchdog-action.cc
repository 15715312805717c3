// The action a guest watchdog takes when it expires, as set by
// "watchdog-set-action", "set-action" and "-watchdog-action".  The
// watchdog devices that perform it read it back.
#include "util/osdep.h"
#include "system/runstate.h"
#include "zapi/zapi-commands-run-state.h"

WatchdogAction watchdog_action = WATCHDOG_ACTION_RESET;

void zmp_watchdog_set_action(WatchdogAction action, Error **)
{
    watchdog_action = action;
}
