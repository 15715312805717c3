// The input state shared by the USB keyboard, mouse and tablet: console
// events gathered into a 16-entry queue, the boot-protocol reports the
// device model polls out of it, the keyboard LEDs and the HID idle timer.
#pragma once

#include "util/osdep.h"
#include "migration/vmstate.h"

typedef struct ZuvoInputHandlerState ZuvoInputHandlerState;
typedef struct ZUVOTimer ZUVOTimer;
typedef struct HIDState HIDState;
typedef void (*HIDEventFunc)(HIDState *s);

#define HID_MOUSE 1
#define HID_TABLET 2
#define HID_KEYBOARD 3

#define HID_QUEUE_LEN 16
#define HID_QUEUE_MASK (HID_QUEUE_LEN - 1)

typedef struct HIDPointerEvent {
    int32_t xdx, ydy; // movement, or the position for the tablet
    int32_t dz;       // wheel
    int32_t buttons_state;
} HIDPointerEvent;

typedef struct HIDMouseState {
    HIDPointerEvent queue[HID_QUEUE_LEN];
    int32_t mouse_grabbed;
} HIDMouseState;

typedef struct HIDKeyboardState {
    uint32_t keycodes[HID_QUEUE_LEN]; // set-1 bytes, bit 7 = release
    uint16_t modifiers;               // the HID modifier byte; bit 8 after 0xe0, bit 9 after 0xe1
    uint8_t leds;
    uint8_t key[16]; // usages of the held keys, in press order
    int32_t keys;
} HIDKeyboardState;

struct HIDState {
    union {
        HIDMouseState ptr;
        HIDKeyboardState kbd;
    };
    uint32_t head; // the oldest waiting entry
    uint32_t n;    // entries the guest has not read
    int32_t kind;
    int32_t protocol;
    uint8_t idle; // in 4 ms units; 0 reports only changes
    bool idle_pending;
    ZUVOTimer *idle_timer;
    HIDEventFunc event;
    ZuvoInputHandlerState *s;
};

void hid_init(HIDState *hs, int kind, HIDEventFunc event);
void hid_reset(HIDState *hs);
void hid_free(HIDState *hs);
bool hid_has_events(HIDState *hs);
void hid_set_next_idle(HIDState *hs);
void hid_pointer_activate(HIDState *hs);
int hid_pointer_poll(HIDState *hs, uint8_t *buf, int len);
int hid_keyboard_poll(HIDState *hs, uint8_t *buf, int len);
int hid_keyboard_write(HIDState *hs, uint8_t *buf, int len);

extern const VMStateDescription vmstate_hid_keyboard_device;
extern const VMStateDescription vmstate_hid_ptr_device;

#define VMSTATE_HID_KEYBOARD_DEVICE(field_, state_)                                                \
    VMSTATE_STRUCT(field_, state_, 0, vmstate_hid_keyboard_device, HIDState)
#define VMSTATE_HID_POINTER_DEVICE(field_, state_)                                                 \
    VMSTATE_STRUCT(field_, state_, 0, vmstate_hid_ptr_device, HIDState)
