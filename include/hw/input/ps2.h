// The PS/2 keyboard ("ps2-kbd") and mouse ("ps2-mouse") behind the keyboard
// controller: their byte queue, command protocols and the controller's
// operations on them.
#pragma once

#include "util/osdep.h"
#include "hw/core/irq.h"
#include "hw/core/sysbus.h"
#include "migration/vmstate.h"
#include "ui/input.h"

#define TYPE_PS2_DEVICE "ps2-device"
#define TYPE_PS2_KBD_DEVICE "ps2-kbd"
#define TYPE_PS2_MOUSE_DEVICE "ps2-mouse"

#define PS2_BUFFER_SIZE 256
// Scan codes, packets and mouse replies stop at this many held bytes; the
// keyboard's command replies go in front of them beyond it.
#define PS2_QUEUE_SIZE 16

// Keyboard modifiers held, by their bit in `modifiers`.
#define MOD_CTRL_L (1 << 0)
#define MOD_SHIFT_L (1 << 1)
#define MOD_ALT_L (1 << 2)
#define MOD_CTRL_R (1 << 3)
#define MOD_SHIFT_R (1 << 4)
#define MOD_ALT_R (1 << 5)

// Mouse status bits.
#define MOUSE_STATUS_REMOTE 0x40
#define MOUSE_STATUS_ENABLED 0x20
#define MOUSE_STATUS_SCALE21 0x10

typedef struct PS2Queue {
    uint8_t data[PS2_BUFFER_SIZE] = {};
    int32_t rptr = 0;
    int32_t wptr = 0;
    int32_t cwptr = 0; // -1 when no command reply is held (set at instance creation)
    int32_t count = 0;
} PS2Queue;

struct PS2DeviceClass {
    SysBusDeviceClass parent_class = {};
    ResettablePhases parent_phases = {};
};
typedef struct PS2DeviceClass PS2DeviceClass;

struct PS2State {
    SysBusDevice parent_obj = {};
    PS2Queue queue = {};
    int32_t write_cmd = 0; // -1 when no parameter is expected (set at instance creation)
    zuvo_irq irq = nullptr;
    ZuvoInputHandlerState *hs = nullptr;
};
typedef struct PS2State PS2State;

struct PS2KbdState {
    PS2State parent_obj = {};
    int32_t scan_enabled = 0;
    int32_t translate = 0;
    int32_t scancode_set = 0;
    int32_t ledstate = 0;
    bool need_high_bit = false;
    uint32_t modifiers = 0;
};
typedef struct PS2KbdState PS2KbdState;

struct PS2MouseState {
    PS2State parent_obj = {};
    uint8_t mouse_status = 0;
    uint8_t mouse_resolution = 0;
    uint8_t mouse_sample_rate = 0;
    uint8_t mouse_wrap = 0;
    uint8_t mouse_type = 0;
    uint8_t mouse_detect_state = 0;
    int32_t mouse_dx = 0;
    int32_t mouse_dy = 0;
    int32_t mouse_dz = 0;
    int32_t mouse_dw = 0;
    uint8_t mouse_buttons = 0;
};
typedef struct PS2MouseState PS2MouseState;

DECLARE_OBJ_CHECKERS(PS2State, PS2DeviceClass, PS2_DEVICE, TYPE_PS2_DEVICE)
DECLARE_INSTANCE_CHECKER(PS2KbdState, PS2_KBD_DEVICE, TYPE_PS2_KBD_DEVICE)
DECLARE_INSTANCE_CHECKER(PS2MouseState, PS2_MOUSE_DEVICE, TYPE_PS2_MOUSE_DEVICE)

// The 8042's set-2 to set-1 translation.
extern const uint8_t translate_table[256];

uint32_t ps2_read_data(PS2State *s);
void ps2_write_keyboard(PS2KbdState *s, int val);
void ps2_write_mouse(PS2MouseState *s, int val);
void ps2_keyboard_set_translation(PS2KbdState *s, int mode);
void ps2_mouse_fake_event(PS2MouseState *s);

void ps2_queue_noirq(PS2State *s, int b);
void ps2_queue(PS2State *s, int b);
void ps2_queue_2(PS2State *s, int b1, int b2);
void ps2_queue_3(PS2State *s, int b1, int b2, int b3);
void ps2_queue_4(PS2State *s, int b1, int b2, int b3, int b4);
bool ps2_queue_empty(PS2State *s);

// Makes a loaded queue consistent: indexes inside the ring, the count
// within what the ring can hold behind the command replies.
void ps2_common_post_load(PS2State *s);

// Device-state descriptions of the two devices; their load hooks check the
// scan-code set and normalise the queue.
extern const VMStateDescription vmstate_ps2_keyboard;
extern const VMStateDescription vmstate_ps2_mouse;
