// Input events for the device tests, sent through the input layer as the
// display front end sends them, to the handler that takes their kind.
#pragma once

#include "util/osdep.h"
#include "ui/input.h"

// Key CODE (a Linux key number) going down or up.
inline void input_test_key(uint32_t code, bool down)
{
    InputEvent evt = {.type = INPUT_EVENT_KIND_KEY, .key = {code, down}};
    zuvo_input_event_send(nullptr, &evt);
}

inline void input_test_button(InputButton button, bool down)
{
    InputEvent evt = {.type = INPUT_EVENT_KIND_BTN, .btn = {button, down}};
    zuvo_input_event_send(nullptr, &evt);
}

// A relative (INPUT_EVENT_KIND_REL) or absolute (INPUT_EVENT_KIND_ABS)
// movement of VALUE along AXIS.
inline void input_test_move(InputEventKind kind, InputAxis axis, int64_t value)
{
    InputEvent evt = {.type = kind, .move = {axis, value}};
    zuvo_input_event_send(nullptr, &evt);
}
