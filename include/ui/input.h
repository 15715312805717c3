// Emulated input devices as the display's input layer sees them: handlers
// register for kinds of events; each event goes to the newest (or the last
// activated) handler of its kind, and a sync ends a batch.  Only what the
// emulated keyboards and pointers need is here, with the Linux-to-AT key
// maps; the display's input layer replaces this with its own.
#pragma once

#include "util/osdep.h"

#include "util/queue.h"
#include "zapi/zapi-types-ui.h"

#include <array>

typedef struct DeviceState DeviceState;

#define INPUT_EVENT_MASK_KEY (1u << INPUT_EVENT_KIND_KEY)
#define INPUT_EVENT_MASK_BTN (1u << INPUT_EVENT_KIND_BTN)
#define INPUT_EVENT_MASK_REL (1u << INPUT_EVENT_KIND_REL)
#define INPUT_EVENT_MASK_ABS (1u << INPUT_EVENT_KIND_ABS)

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

// Key-code tables, all built from one list of keys: USB HID keyboard usage,
// key number (the set-1 make code, 0x80 added for an E0-prefixed key) and
// ZKeyCode to Linux, and Linux to key number and ZKeyCode.  0: no key.
#define ZUVO_INPUT_MAP_USB_LEN 252
#define ZUVO_INPUT_MAP_KEY_NUMBER_LEN 254
extern const std::array<uint16_t, ZUVO_INPUT_MAP_USB_LEN> zuvo_input_map_usb_to_linux;
extern const std::array<uint16_t, ZUVO_INPUT_MAP_KEY_NUMBER_LEN> zuvo_input_map_key_number_to_linux;
extern const std::array<uint16_t, ZUVO_INPUT_MAP_LINUX_LEN> zuvo_input_map_linux_to_key_number;
extern const std::array<uint16_t, Z_KEY_CODE__MAX> zuvo_input_map_zcode_to_linux;
extern const std::array<uint16_t, ZUVO_INPUT_MAP_LINUX_LEN> zuvo_input_map_linux_to_zcode;

ZKeyCode zuvo_input_linux_to_zcode(unsigned int lnx);
ZKeyCode zuvo_input_key_number_to_zcode(unsigned int nr);
unsigned int zuvo_input_key_number_to_linux(unsigned int nr);
unsigned int zuvo_input_zcode_to_linux(ZKeyCode zcode);

// The set-1 bytes of a key press or release into CODES; returns how many.
// Pause is E1 1D 45 / E1 9D C5; an E0-prefixed key is E0 and its key number
// without (press) or with (release) bit 7; a code beyond the tables is one
// byte 0x00 / 0x80.
int zuvo_input_linux_to_scancode(unsigned int lnx, bool down, int codes[3]);
