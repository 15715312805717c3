// Emulated input devices as the display's input layer sees them: handlers
// register for kinds of events; each event goes to the newest handler of its
// kind, and a sync ends a batch.  Only what the pointer peers need is here;
// the display's input layer replaces this with its own.
#pragma once

#include "util/osdep.h"

#include "util/queue.h"

typedef struct DeviceState DeviceState;

typedef enum InputEventKind {
    INPUT_EVENT_KIND_KEY = 0,
    INPUT_EVENT_KIND_BTN = 1,
    INPUT_EVENT_KIND_REL = 2,
    INPUT_EVENT_KIND_ABS = 3,
    INPUT_EVENT_KIND__MAX = 4,
} InputEventKind;

#define INPUT_EVENT_MASK_BTN (1u << INPUT_EVENT_KIND_BTN)
#define INPUT_EVENT_MASK_REL (1u << INPUT_EVENT_KIND_REL)
#define INPUT_EVENT_MASK_ABS (1u << INPUT_EVENT_KIND_ABS)

typedef enum InputButton {
    INPUT_BUTTON_LEFT = 0,
    INPUT_BUTTON_MIDDLE = 1,
    INPUT_BUTTON_RIGHT = 2,
    INPUT_BUTTON_WHEEL_UP = 3,
    INPUT_BUTTON_WHEEL_DOWN = 4,
    INPUT_BUTTON_SIDE = 5,
    INPUT_BUTTON_EXTRA = 6,
    INPUT_BUTTON_WHEEL_LEFT = 7,
    INPUT_BUTTON_WHEEL_RIGHT = 8,
    INPUT_BUTTON_TOUCH = 9,
    INPUT_BUTTON__MAX = 10,
} InputButton;

typedef enum InputAxis {
    INPUT_AXIS_X = 0,
    INPUT_AXIS_Y = 1,
    INPUT_AXIS__MAX = 2,
} InputAxis;

#define INPUT_EVENT_ABS_MIN 0x0000
#define INPUT_EVENT_ABS_MAX 0x7FFF

typedef struct InputBtnEvent {
    InputButton button = INPUT_BUTTON_LEFT;
    bool down = false;
} InputBtnEvent;

typedef struct InputMoveEvent {
    InputAxis axis = INPUT_AXIS_X;
    int64_t value = 0;
} InputMoveEvent;

typedef struct InputEvent {
    InputEventKind type = INPUT_EVENT_KIND_BTN;
    InputBtnEvent btn = {};
    InputMoveEvent move = {}; // relative or absolute, by type
} InputEvent;

typedef void ZuvoInputHandlerEvent(DeviceState *dev, void *src, InputEvent *evt);
typedef void ZuvoInputHandlerSync(DeviceState *dev);

typedef struct ZuvoInputHandler {
    const char *name = nullptr;
    uint32_t mask = 0;
    ZuvoInputHandlerEvent *event = nullptr;
    ZuvoInputHandlerSync *sync = nullptr;
} ZuvoInputHandler;

typedef struct ZuvoInputHandlerState ZuvoInputHandlerState;

// DEV is passed back to the handler's callbacks (a back end passes itself).
ZuvoInputHandlerState *zuvo_input_handler_register(DeviceState *dev,
                                                   const ZuvoInputHandler *handler);
void zuvo_input_handler_unregister(ZuvoInputHandlerState *s);
// Delivers EVT to the newest handler of its kind (nothing when none).
void zuvo_input_event_send(void *src, InputEvent *evt);
// Ends a batch: every handler that received events since the last sync syncs.
void zuvo_input_event_sync(void);
