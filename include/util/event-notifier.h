// A Windows manual-reset event used to wake an event loop.  GLib polls it
// through the descriptor the platform layer gives for the event.
#pragma once

#include "util/osdep.h"
#include "compat/win32/win32.h"

typedef struct EventNotifier {
    HANDLE event = nullptr;
} EventNotifier;

typedef void EventNotifierHandler(EventNotifier *);

int event_notifier_init(EventNotifier *e, int active);
void event_notifier_cleanup(EventNotifier *e);
int event_notifier_set(EventNotifier *e);
bool event_notifier_test_and_clear(EventNotifier *e);
HANDLE event_notifier_get_handle(EventNotifier *e);
// The descriptor that becomes readable exactly while the event is signalled.
int event_notifier_get_fd(const EventNotifier *e);
