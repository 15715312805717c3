// Suspend and wake-up requests recorded for run control (see the header).
#include "util/osdep.h"
#include "system/wakeup-seam.h"

// Keeps suspend and wake-up state in file-level variables that other code reads back through the
// getters. A suspend request or disk event is just noted, whereas a wake-up request goes straight
// to the registered notifiers if its reason is enabled.
static bool suspend_requested;
// Bit N stands for reason N. The initial value enables every reason except
// ZUVO_WAKEUP_REASON_NONE, whose bit is cleared.
static uint32_t wakeup_reason_mask = ~(1u << ZUVO_WAKEUP_REASON_NONE);
static NotifierList wakeup_notifiers = NOTIFIER_LIST_INITIALIZER(wakeup_notifiers);
static bool wakeup_suspend_enabled;
static unsigned suspend_disk_events;

void zuvo_system_suspend_request(void)
{
    suspend_requested = true;
}

bool zuvo_suspend_requested_get(void)
{
    return suspend_requested;
}

void zuvo_system_wakeup_enable(WakeupReason reason, bool enabled)
{
    if (enabled) {
        wakeup_reason_mask |= 1u << reason;
    } else {
        wakeup_reason_mask &= ~(1u << reason);
    }
}

bool zuvo_wakeup_reason_enabled(WakeupReason reason)
{
    return wakeup_reason_mask & (1u << reason);
}

void zuvo_system_wakeup_request(WakeupReason reason, Error **)
{
    if (zuvo_wakeup_reason_enabled(reason)) {
        // Notifiers receive the address of this function's parameter, so the pointer must not be
        // kept after the call.
        notifier_list_notify(&wakeup_notifiers, &reason);
    }
}

void zuvo_register_wakeup_notifier(Notifier *notifier)
{
    notifier_list_add(&wakeup_notifiers, notifier);
}

void zuvo_register_wakeup_support(void)
{
    wakeup_suspend_enabled = true;
}

bool zuvo_wakeup_suspend_enabled(void)
{
    return wakeup_suspend_enabled;
}

void zapi_event_send_suspend_disk(void)
{
    suspend_disk_events++;
}

unsigned zuvo_suspend_disk_events_get(void)
{
    return suspend_disk_events;
}
