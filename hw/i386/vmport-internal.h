// What the backdoor port's command table and the GuestRPC channels share.
#pragma once

#include "hw/i386/vmport.h"
#include "target/i386/cpu.h"
#include "ui/input.h"

typedef struct ISAKBDState ISAKBDState;
typedef struct ZuvoInputHandlerState ZuvoInputHandlerState;

// The realized port, or null.
extern VMPortState *port_state;

// The calling CPU's state, or null when the access comes from no CPU.
CPUX86State *vmport_cpu_env(void);

// GuestRPC (command 30) and its runtime reset.
uint32_t vmport_cmd_message(void *opaque, uint32_t addr);
void vmport_guestrpc_reset_runtime(VMPortState *s);
// Frees the guest-set "guestinfo." table (device finalize).
void vmport_guestinfo_free(VMPortState *s);
// DST gets PREFIX and MSG with control bytes escaped (the debug lines).
void vmport_guestrpc_format_line(GString *dst, const char *prefix, const uint8_t *msg, size_t len);

// ---- the VMware mouse ----

#define VMMOUSE_QUEUE_SIZE 1024
#define VMMOUSE_VERSION 0x3442554A

// Sub-commands of command 41 (in EBX).
#define VMMOUSE_READ_ID 0x45414552
#define VMMOUSE_DISABLE 0x000000F5
#define VMMOUSE_REQUEST_RELATIVE 0x4C455252
#define VMMOUSE_REQUEST_ABSOLUTE 0x53424152

#define VMMOUSE_RELATIVE_PACKET 0x00010000
#define VMMOUSE_LEFT_BUTTON 0x20
#define VMMOUSE_RIGHT_BUTTON 0x10
#define VMMOUSE_MIDDLE_BUTTON 0x08

struct VMMouseState {
    ISADevice parent_obj = {};
    uint32_t queue[VMMOUSE_QUEUE_SIZE] = {};
    int32_t queue_size = 0;
    uint16_t nb_queue = 0;
    uint16_t status = 0;
    uint8_t absolute = 0;
    ZuvoInputHandlerState *hs = nullptr;
    int axis[INPUT_AXIS__MAX] = {};
    int dz = 0;
    bool btns[INPUT_BUTTON__MAX] = {};
    ISAKBDState *i8042 = nullptr;
};
typedef struct VMMouseState VMMouseState;
static_assert(std::is_standard_layout_v<VMMouseState>);
