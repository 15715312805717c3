// The input core: emulated input devices register handlers for kinds of
// events, optionally bound to one console; sources send events for a
// console, each to the first handler that takes its kind there, and a sync
// ends a batch.  Key events carry Linux key codes; the key-code tables and
// the set-1 conversion are here too.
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

#define INPUT_EVENT_MASK_MTT (1u << INPUT_EVENT_KIND_MTT)

#define INPUT_EVENT_SLOTS_MIN 0x0
#define INPUT_EVENT_SLOTS_MAX 0xa

typedef struct ZuvoConsole ZuvoConsole;
typedef struct Notifier Notifier;
typedef struct Error Error;

typedef struct ZuvoInputBtnEvent {
    InputButton button = INPUT_BUTTON_LEFT;
    bool down = false;
} ZuvoInputBtnEvent;

// A key by its Linux key code.
typedef struct ZuvoInputKeyEvent {
    uint32_t key = 0;
    bool down = false;
} ZuvoInputKeyEvent;

typedef struct ZuvoInputMoveEvent {
    InputAxis axis = INPUT_AXIS_X;
    int64_t value = 0;
} ZuvoInputMoveEvent;

typedef struct ZuvoInputMultiTouchEvent {
    InputMultiTouchType type = INPUT_MULTI_TOUCH_TYPE_BEGIN;
    int64_t slot = 0;
    int64_t tracking_id = 0;
    InputAxis axis = INPUT_AXIS_X;
    int64_t value = 0;
} ZuvoInputMultiTouchEvent;

// One event of the input core; the payload of its kind is meaningful.
typedef struct ZuvoInputEvent {
    InputEventKind type = INPUT_EVENT_KIND_BTN;
    ZuvoInputKeyEvent key = {};
    ZuvoInputBtnEvent btn = {};
    ZuvoInputMoveEvent move = {}; // relative or absolute, by type
    ZuvoInputMultiTouchEvent mtt = {};
} ZuvoInputEvent;

typedef void ZuvoInputHandlerEvent(DeviceState *dev, ZuvoConsole *src, ZuvoInputEvent *evt);
typedef void ZuvoInputHandlerSync(DeviceState *dev);

typedef struct ZuvoInputHandler {
    const char *name = nullptr;
    uint32_t mask = 0;
    ZuvoInputHandlerEvent *event = nullptr;
    ZuvoInputHandlerSync *sync = nullptr;
} ZuvoInputHandler;

typedef struct ZuvoInputHandlerState ZuvoInputHandlerState;

// ---- Handlers (devices) ----

// DEV is passed back to the handler's callbacks (a back end passes itself).
// New handlers go to the tail: the first registered of a kind gets events
// until another is activated.
ZuvoInputHandlerState *zuvo_input_handler_register(DeviceState *dev,
                                                   const ZuvoInputHandler *handler);
void zuvo_input_handler_activate(ZuvoInputHandlerState *s);
void zuvo_input_handler_deactivate(ZuvoInputHandlerState *s);
void zuvo_input_handler_unregister(ZuvoInputHandlerState *s);
// Binds S to the console of DEVICE_ID's head; unchanged on failure.
void zuvo_input_handler_bind(ZuvoInputHandlerState *s, const char *device_id, int head,
                             Error **errp);
// Keyboard LEDs as the guest set them: bit 0 Scroll Lock, 1 Num Lock,
// 2 Caps Lock.  Only for handlers that take keys.
#define ZUVO_SCROLL_LOCK_LED (1 << 0)
#define ZUVO_NUM_LOCK_LED (1 << 1)
#define ZUVO_CAPS_LOCK_LED (1 << 2)
void zuvo_input_handler_set_leds_mask(ZuvoInputHandlerState *s, int mask);
void zuvo_input_led_notifier_add(Notifier *n);
void zuvo_input_led_notifier_remove(Notifier *n);
void zuvo_add_mouse_mode_change_notifier(Notifier *n);
void zuvo_remove_mouse_mode_change_notifier(Notifier *n);

// ---- Sources (front ends, commands) ----

// Events are passed on only while the machine runs or is suspended.
void zuvo_input_event_send(ZuvoConsole *src, ZuvoInputEvent *evt);
void zuvo_input_event_sync(void);
// Delivery itself: the chosen handler gets EVT; a sync ends the batch of
// every handler that got events since the last.
void zuvo_input_event_send_impl(ZuvoConsole *src, ZuvoInputEvent *evt);
void zuvo_input_event_sync_impl(void);

void zuvo_input_queue_btn(ZuvoConsole *src, InputButton btn, bool down);
void zuvo_input_update_buttons(ZuvoConsole *src, const uint32_t *button_map, uint32_t button_old,
                               uint32_t button_new);
void zuvo_input_queue_rel(ZuvoConsole *src, InputAxis axis, int value);
void zuvo_input_queue_abs(ZuvoConsole *src, InputAxis axis, int value, int min_in, int max_in);
void zuvo_input_queue_mtt(ZuvoConsole *src, InputMultiTouchType type, int slot, int tracking_id);
void zuvo_input_queue_mtt_abs(ZuvoConsole *src, InputAxis axis, int value, int min_in,
                              int max_in, int slot, int tracking_id);

struct touch_slot {
    int x = 0;
    int y = 0;
    int tracking_id = 0;
};
void zuvo_input_touch_event(ZuvoConsole *con, struct touch_slot *slots, uint64_t num_slot,
                            int width, int height, double x, double y, InputMultiTouchType type,
                            Error **errp);

// Keys: sent at once, or queued behind a pending delay.
void zuvo_input_event_send_key_linux(ZuvoConsole *src, unsigned int lnx, bool down);
void zuvo_input_event_send_key_number(ZuvoConsole *src, int num, bool down);
// Queues a pause of DELAY_MS of guest time (10 when 0) before later keys.
void zuvo_input_event_send_key_delay(uint32_t delay_ms);

// The Linux code of a key as the management protocol gives it; 0: none.
unsigned int zuvo_input_key_value_to_linux(const KeyValue *value);
// Makes the pointer handler with that id the current one.
bool zuvo_mouse_set(int index, Error **errp);

bool zuvo_input_is_absolute(ZuvoConsole *con);
uint32_t zuvo_input_get_leds_mask(ZuvoConsole *con);
int zuvo_input_scale_axis(int value, int min_in, int max_in, int min_out, int max_out);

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
