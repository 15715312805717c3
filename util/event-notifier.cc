// Event notifiers on Windows manual-reset events.
#include "util/osdep.h"
#include "util/event-notifier.h"
#include "compat/win32/win32.h"

int event_notifier_init(EventNotifier *e, int)
{
    // Created unsignalled whatever ACTIVE says, as the Windows back end does.
    e->event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    assert(e->event);
    return 0;
}

void event_notifier_cleanup(EventNotifier *e)
{
    CloseHandle(e->event);
    e->event = nullptr;
}

HANDLE event_notifier_get_handle(EventNotifier *e)
{
    return e->event;
}

int event_notifier_get_fd(const EventNotifier *e)
{
    return zuvo_win32_handle_fd(e->event);
}

int event_notifier_set(EventNotifier *e)
{
    SetEvent(e->event);
    return 0;
}

bool event_notifier_test_and_clear(EventNotifier *e)
{
    return zuvo_win32_event_test_and_reset(e->event);
}
