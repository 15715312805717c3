// Input events for the device tests, delivered by the input core to the
// handler that takes their kind, as a front end's events are once the
// machine runs (the device tests do not run one).
#pragma once

#include "util/osdep.h"
#include "ui/input.h"

// Key CODE (a Linux key number) going down or up.
inline void input_test_key(uint32_t code, bool down)
{
    ZuvoInputEvent evt = {.type = INPUT_EVENT_KIND_KEY, .key = {code, down}};
    zuvo_input_event_send_impl(nullptr, &evt);
}

inline void input_test_button(InputButton button, bool down)
{
    ZuvoInputEvent evt = {.type = INPUT_EVENT_KIND_BTN, .btn = {button, down}};
    zuvo_input_event_send_impl(nullptr, &evt);
}

// A relative (INPUT_EVENT_KIND_REL) or absolute (INPUT_EVENT_KIND_ABS)
// movement of VALUE along AXIS.
inline void input_test_move(InputEventKind kind, InputAxis axis, int64_t value)
{
    ZuvoInputEvent evt = {.type = kind, .move = {axis, value}};
    zuvo_input_event_send_impl(nullptr, &evt);
}

// Ends a batch of events.
inline void input_test_sync()
{
    zuvo_input_event_sync_impl();
}
