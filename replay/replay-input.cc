// Input events under record/replay: recorded ones are queued and logged
// where the engine processes events; in play the live events are dropped
// and the logged ones delivered instead.  A logged event is checked
// against the input core's enumerations before it is delivered.
#include "util/osdep.h"
#include "replay/replay-internal.h"
#include "ui/input.h"

void replay_input_event(ZuvoConsole *src, ZuvoInputEvent *evt)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        zuvo_input_event_send_impl(src, evt);
    } else if (replay_mode == REPLAY_MODE_RECORD) {
        replay_add_input_event(new ZuvoInputEvent(*evt));
    }
    // In play the logged events are delivered instead.
}

void replay_input_sync_event(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        zuvo_input_event_sync_impl();
    } else if (replay_mode == REPLAY_MODE_RECORD) {
        replay_add_input_sync_event();
    }
}

void replay_save_input_event(ZuvoInputEvent *evt)
{
    replay_put_dword(uint32_t(evt->type));
    switch (evt->type) {
    case INPUT_EVENT_KIND_KEY:
        replay_put_dword(evt->key.key);
        replay_put_byte(evt->key.down);
        break;
    case INPUT_EVENT_KIND_BTN:
        replay_put_dword(uint32_t(evt->btn.button));
        replay_put_byte(evt->btn.down);
        break;
    case INPUT_EVENT_KIND_REL:
    case INPUT_EVENT_KIND_ABS:
        replay_put_dword(uint32_t(evt->move.axis));
        replay_put_qword(evt->move.value);
        break;
    case INPUT_EVENT_KIND_MTT:
        replay_put_dword(uint32_t(evt->mtt.type));
        replay_put_qword(evt->mtt.slot);
        replay_put_qword(evt->mtt.tracking_id);
        replay_put_dword(uint32_t(evt->mtt.axis));
        replay_put_qword(evt->mtt.value);
        break;
    default:
        break;
    }
}

// A logged enumeration value, which must lie below LIMIT.
static uint32_t replay_get_enum(uint32_t limit, const char *what)
{
    uint32_t value = replay_get_dword();
    if (value >= limit) {
        replay_log_does_not_fit(what);
    }
    return value;
}

ZuvoInputEvent *replay_read_input_event(void)
{
    ZuvoInputEvent evt;
    evt.type = InputEventKind(replay_get_enum(INPUT_EVENT_KIND__MAX, "an input event kind"));
    switch (evt.type) {
    case INPUT_EVENT_KIND_KEY:
        evt.key.key = replay_get_enum(ZUVO_INPUT_MAP_LINUX_LEN, "an input key");
        evt.key.down = replay_get_byte() != 0;
        break;
    case INPUT_EVENT_KIND_BTN:
        evt.btn.button = InputButton(replay_get_enum(INPUT_BUTTON__MAX, "an input button"));
        evt.btn.down = replay_get_byte() != 0;
        break;
    case INPUT_EVENT_KIND_REL:
    case INPUT_EVENT_KIND_ABS:
        evt.move.axis = InputAxis(replay_get_enum(INPUT_AXIS__MAX, "an input axis"));
        evt.move.value = replay_get_qword();
        break;
    case INPUT_EVENT_KIND_MTT:
        evt.mtt.type =
            InputMultiTouchType(replay_get_enum(INPUT_MULTI_TOUCH_TYPE__MAX, "a multi-touch type"));
        evt.mtt.slot = replay_get_qword();
        evt.mtt.tracking_id = replay_get_qword();
        evt.mtt.axis = InputAxis(replay_get_enum(INPUT_AXIS__MAX, "an input axis"));
        evt.mtt.value = replay_get_qword();
        break;
    default:
        break;
    }
    return new ZuvoInputEvent(evt);
}
