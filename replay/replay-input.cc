// Input events under record/replay.  The mode is always off until
// record/replay itself is built, so every event goes straight to delivery.
#include "util/osdep.h"
#include "replay/replay.h"
#include "ui/input.h"

void replay_input_event(ZuvoConsole *src, ZuvoInputEvent *evt)
{
    zuvo_input_event_send_impl(src, evt);
}

void replay_input_sync_event(void)
{
    zuvo_input_event_sync_impl();
}
