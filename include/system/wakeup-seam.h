// Suspend and wake-up as run control will own them, until run control
// lands: requests are recorded for the main loop to carry out, wake-up
// reasons can be enabled, and wake-up notifiers registered.  Nothing here
// suspends a machine; zuvo_suspend_requested_get says what was asked.
#pragma once

#include "util/osdep.h"
#include "util/notify.h"

typedef enum WakeupReason {
    ZUVO_WAKEUP_REASON_NONE = 0,
    ZUVO_WAKEUP_REASON_RTC = 1,
    ZUVO_WAKEUP_REASON_PMTIMER = 2,
    ZUVO_WAKEUP_REASON_OTHER = 3,
} WakeupReason;

void zuvo_system_suspend_request(void);
bool zuvo_suspend_requested_get(void);
void zuvo_system_wakeup_enable(WakeupReason reason, bool enabled);
bool zuvo_wakeup_reason_enabled(WakeupReason reason);
// Runs the wake-up notifiers with REASON when it is enabled (the machine is
// never suspended yet, so nothing else happens).
void zuvo_system_wakeup_request(WakeupReason reason, Error **errp);
void zuvo_register_wakeup_notifier(Notifier *notifier);
void zuvo_register_wakeup_support(void);
bool zuvo_wakeup_suspend_enabled(void);

// The SUSPEND_DISK management event, counted until the monitor's event
// channel exists to carry it.
void zapi_event_send_suspend_disk(void);
unsigned zuvo_suspend_disk_events_get(void);
