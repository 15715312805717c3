// The 8042 keyboard controller ("i8042" on the ISA bus, "i8042-mmio" as a
// system-bus device): its state, its PS/2 children and what the board and
// the VMware mouse call.
#pragma once

#include "hw/input/ps2.h"
#include "hw/isa/isa.h"
#include "util/timer.h"

#define TYPE_I8042 "i8042"
#define TYPE_I8042_MMIO "i8042-mmio"

#define I8042_KBD_IRQ 0
#define I8042_MOUSE_IRQ 1

// Status register.
#define KBD_STAT_OBF 0x01
#define KBD_STAT_SELFTEST 0x04
#define KBD_STAT_CMD 0x08
#define KBD_STAT_UNLOCKED 0x10
#define KBD_STAT_MOUSE_OBF 0x20

// Command byte.
#define KBD_MODE_KBD_INT 0x01
#define KBD_MODE_MOUSE_INT 0x02
#define KBD_MODE_DISABLE_KBD 0x10
#define KBD_MODE_DISABLE_MOUSE 0x20
#define KBD_MODE_KCC 0x40

// Output port.
#define KBD_OUT_RESET 0x01
#define KBD_OUT_A20 0x02
#define KBD_OUT_OBF 0x10
#define KBD_OUT_MOUSE_OBF 0x20
#define KBD_OUT_ONES 0xcc

// Sources of the output buffer.
#define KBD_OBSRC_KBD 0x01
#define KBD_OBSRC_MOUSE 0x02
#define KBD_OBSRC_CTRL 0x04

// Sources waiting for it.
#define KBD_PENDING_CTRL_KBD 0x04
#define KBD_PENDING_CTRL_AUX 0x08
#define KBD_PENDING_KBD 0x10
#define KBD_PENDING_AUX 0x20

#define KBD_MIGR_TIMER_PENDING 0x1

struct KBDState {
    uint8_t write_cmd = 0;
    uint8_t status = 0;
    uint8_t mode = 0;
    uint8_t outport = 0;
    uint32_t migration_flags = 0;
    uint32_t obsrc = 0;
    bool outport_present = false;
    bool extended_state = false;
    bool extended_state_loaded = false;
    uint8_t pending = 0;
    uint8_t obdata = 0;
    uint8_t cbdata = 0;
    uint8_t pending_tmp = 0;
    PS2KbdState ps2kbd = {};
    PS2MouseState ps2mouse = {};
    ZUVOTimer *throttle_timer = nullptr;
    zuvo_irq irqs[2] = {};
    zuvo_irq a20_out = nullptr;
    uint64_t mask = 0;
};
typedef struct KBDState KBDState;

struct ISAKBDState {
    ISADevice parent_obj = {};
    KBDState kbd = {};
    bool kbd_throttle = false;
    MemoryRegion io[2] = {};
    uint8_t kbd_irq = 0;
    uint8_t mouse_irq = 0;
};
typedef struct ISAKBDState ISAKBDState;

struct MMIOKBDState {
    SysBusDevice parent_obj = {};
    KBDState kbd = {};
    uint32_t size = 0;
    MemoryRegion region = {};
};
typedef struct MMIOKBDState MMIOKBDState;

DECLARE_INSTANCE_CHECKER(ISAKBDState, I8042, TYPE_I8042)
DECLARE_INSTANCE_CHECKER(MMIOKBDState, I8042_MMIO, TYPE_I8042_MMIO)

void i8042_isa_mouse_fake_event(ISAKBDState *isa);

// The controller's state description; its load hooks rebuild what older
// streams lack.
extern const VMStateDescription vmstate_kbd;
