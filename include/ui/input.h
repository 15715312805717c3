// Emulated input devices as the display's input layer sees them: handlers
// register for kinds of events; each event goes to the newest (or the last
// activated) handler of its kind, and a sync ends a batch.  Only what the
// emulated keyboards and pointers need is here, with the Linux-to-AT key
// maps; the display's input layer replaces this with its own.
#pragma once

#include "util/osdep.h"

#include "util/queue.h"

#include <array>

typedef struct DeviceState DeviceState;

typedef enum InputEventKind {
    INPUT_EVENT_KIND_KEY = 0,
    INPUT_EVENT_KIND_BTN = 1,
    INPUT_EVENT_KIND_REL = 2,
    INPUT_EVENT_KIND_ABS = 3,
    INPUT_EVENT_KIND_MTT = 4,
    INPUT_EVENT_KIND__MAX = 5,
} InputEventKind;

#define INPUT_EVENT_MASK_KEY (1u << INPUT_EVENT_KIND_KEY)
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

// A key by its Linux key code.
typedef struct InputKeyEvent {
    uint32_t key = 0;
    bool down = false;
} InputKeyEvent;

typedef struct InputMoveEvent {
    InputAxis axis = INPUT_AXIS_X;
    int64_t value = 0;
} InputMoveEvent;

typedef struct InputEvent {
    InputEventKind type = INPUT_EVENT_KIND_BTN;
    InputKeyEvent key = {};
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
// Makes S the handler that gets the events of its kinds.
void zuvo_input_handler_activate(ZuvoInputHandlerState *s);
// Keyboard LEDs as the guest set them: bit 0 Scroll Lock, 1 Num Lock,
// 2 Caps Lock.  The console shows the mask it last got.
#define ZUVO_SCROLL_LOCK_LED (1 << 0)
#define ZUVO_NUM_LOCK_LED (1 << 1)
#define ZUVO_CAPS_LOCK_LED (1 << 2)
void zuvo_input_handler_set_leds_mask(ZuvoInputHandlerState *s, int mask);
int zuvo_input_leds_mask(void);
// Delivers EVT to the newest handler of its kind (nothing when none).
void zuvo_input_event_send(void *src, InputEvent *evt);
// Ends a batch: every handler that received events since the last sync syncs.
void zuvo_input_event_sync(void);

// Linux key code to AT scan code of set 1, 2 or 3; 0 where the set has no
// code.  Values above 0xff carry the 0xe0 prefix in the high byte (sets 1
// and 2 only).  Codes at or beyond the length have no scan code.
#define ZUVO_INPUT_MAP_LINUX_LEN 525
typedef std::array<uint16_t, ZUVO_INPUT_MAP_LINUX_LEN> ZuvoKeyMap;
extern const ZuvoKeyMap zuvo_input_map_linux_to_atset1;
extern const ZuvoKeyMap zuvo_input_map_linux_to_atset2;
extern const ZuvoKeyMap zuvo_input_map_linux_to_atset3;
extern const size_t zuvo_input_map_linux_to_atset1_len;
extern const size_t zuvo_input_map_linux_to_atset2_len;
extern const size_t zuvo_input_map_linux_to_atset3_len;

// The set-1 bytes of a key press or release (prefix included, bit 7 set on
// release) into CODES; returns how many, 0 for a key without a code.
int zuvo_input_linux_to_scancode(uint32_t key, bool down, int codes[3]);
