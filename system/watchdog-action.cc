// The action a guest watchdog takes when it expires, as set by
// "watchdog-set-action", "set-action" and "-watchdog-action", and the
// routine an expiring watchdog device calls to carry it out.
#include "util/osdep.h"
#include "hw/core/hotplug.h"
#include "system/runstate.h"
#include "trace/trace-system.h"
#include "zapi/zapi-commands-run-state.h"
#include "zapi/zapi-events-run-state.h"

WatchdogAction watchdog_action = WATCHDOG_ACTION_RESET;

void zmp_watchdog_set_action(WatchdogAction action, Error **)
{
    trace_watchdog_set_action(action);
    watchdog_action = action;
}

WatchdogAction get_watchdog_action(void)
{
    return watchdog_action;
}

void watchdog_perform_action(void)
{
    trace_watchdog_perform_action(watchdog_action);
    switch (watchdog_action) {
    case WATCHDOG_ACTION_RESET:
        zapi_event_send_watchdog(WATCHDOG_ACTION_RESET);
        zuvo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        break;
    case WATCHDOG_ACTION_SHUTDOWN:
        zapi_event_send_watchdog(WATCHDOG_ACTION_SHUTDOWN);
        zuvo_system_powerdown_request();
        break;
    case WATCHDOG_ACTION_POWEROFF:
        // Through the main loop, so that its cleanup still flushes and
        // closes the disk images; "pause" as shutdown action does not hold it.
        zapi_event_send_watchdog(WATCHDOG_ACTION_POWEROFF);
        zuvo_system_forced_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        break;
    case WATCHDOG_ACTION_PAUSE:
        // The machine stops from the main loop, not inside the device.
        zuvo_system_vmstop_request_prepare();
        zapi_event_send_watchdog(WATCHDOG_ACTION_PAUSE);
        zuvo_system_vmstop_request(RUN_STATE_WATCHDOG);
        break;
    case WATCHDOG_ACTION_DEBUG:
        zapi_event_send_watchdog(WATCHDOG_ACTION_DEBUG);
        fprintf(stderr, "watchdog: timer fired\n");
        break;
    case WATCHDOG_ACTION_NONE:
        zapi_event_send_watchdog(WATCHDOG_ACTION_NONE);
        break;
    case WATCHDOG_ACTION_INJECT_NMI:
        zapi_event_send_watchdog(WATCHDOG_ACTION_INJECT_NMI);
        nmi_inject(nullptr);
        break;
    default:
        g_assert_not_reached();
    }
}
