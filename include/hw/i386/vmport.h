// The VMware backdoor port (I/O port 0x5658): a command table that guest
// code, user mode included, reaches by loading registers and executing IN or
// OUT on the port; the GuestRPC channels of command 30; and the VMware mouse
// ("vmmouse"), which adds commands 39 to 41.
#pragma once

#include "util/osdep.h"
#include "hw/isa/isa.h"

#define TYPE_VMPORT "vmport"
#define TYPE_VMMOUSE "vmmouse"

#define VMPORT_MAGIC 0x564D5868 // "VMXh"
#define VMPORT_PORT 0x5658

typedef enum {
    VMPORT_CMD_GETVERSION = 10,
    VMPORT_CMD_GETBIOSUUID = 19,
    VMPORT_CMD_GETRAMSIZE = 20,
    VMPORT_CMD_MESSAGE = 30,
    VMPORT_CMD_VMMOUSE_DATA = 39,
    VMPORT_CMD_VMMOUSE_STATUS = 40,
    VMPORT_CMD_VMMOUSE_COMMAND = 41,
    VMPORT_CMD_GETHZ = 45,
    VMPORT_CMD_GET_VCPU_INFO = 68,
    VMPORT_CMD_GET_SVGA_CAPABILITIES = 75,
    VMPORT_ENTRIES
} VMPortCommand;

// A command's handler: the slot's opaque pointer and the port offset
// (always 0); the value becomes the port read's result.
typedef uint32_t (*VMPortReadFunc)(void *opaque, uint32_t address);
// Answers command 75 for capability TYPE; false when TYPE is not supported.
typedef bool (*VMPortSVGACapabilityFunc)(void *opaque, uint32_t type, uint32_t *value);

// ---- GuestRPC (command 30) ----

#define VMPORT_GUESTRPC_MAX_CHANNELS 128
#define VMPORT_GUESTRPC_MAX_REQUEST 0x10000
#define VMPORT_GUESTRPC_IDLE_US 79999999LL
#define VMPORT_GUESTRPC_OPEN_MAGIC 0x49435052 // "RPCI"
// The guest-set "guestinfo." table is capped (keys, bytes of keys and values).
#define VMPORT_GUESTINFO_MAX_KEYS 1024
#define VMPORT_GUESTINFO_MAX_BYTES (1024 * 1024)

typedef enum {
    VMPORT_GUESTRPC_OPEN = 0,
    VMPORT_GUESTRPC_SENDSIZE = 1,
    VMPORT_GUESTRPC_SENDPAYLOAD = 2,
    VMPORT_GUESTRPC_RECVSIZE = 3,
    VMPORT_GUESTRPC_RECVPAYLOAD = 4,
    VMPORT_GUESTRPC_RECVSTATUS = 5,
    VMPORT_GUESTRPC_CLOSE = 6,
} VMPortGuestRPCType;

struct VMPortGuestRPCChannelState {
    bool open = false;
    bool uses_cookie = false;
    uint32_t cookie = 0;
    int64_t last_activity = 0;
    uint32_t request_size = 0;
    uint32_t request_pos = 0;
    uint32_t reply_size = 0;
    uint32_t reply_pos = 0;
};
typedef struct VMPortGuestRPCChannelState VMPortGuestRPCChannelState;

struct VMPortGuestRPCChannel {
    VMPortGuestRPCChannelState state = {};
    uint8_t *request = nullptr;
    char *reply = nullptr;
};
typedef struct VMPortGuestRPCChannel VMPortGuestRPCChannel;

struct VMPortGuestRPCRuntimeState {
    // Cookies are random (drawn from the guest random source, so "-seed"
    // makes them repeatable); this is the last one handed out, for tests.
    uint32_t next_cookie = 0;
};
typedef struct VMPortGuestRPCRuntimeState VMPortGuestRPCRuntimeState;

struct VMPortState {
    ISADevice parent_obj = {};
    MemoryRegion io = {};
    VMPortReadFunc func[VMPORT_ENTRIES + 1] = {};
    void *opaque[VMPORT_ENTRIES + 1] = {};
    VMPortSVGACapabilityFunc svga_capability_func = nullptr;
    void *svga_capability_opaque = nullptr;
    uint32_t vmware_vmx_version = 0;
    uint8_t vmware_vmx_type = 0;
    uint32_t compat_flags = 0;
    VMPortGuestRPCChannel guestrpc[VMPORT_GUESTRPC_MAX_CHANNELS] = {};
    VMPortGuestRPCRuntimeState guestrpc_runtime = {};
    GHashTable *guestinfo = nullptr;
    size_t guestinfo_bytes = 0; // keys and values stored, for the cap
};
typedef struct VMPortState VMPortState;

#define VMPORT_COMPAT_READ_SET_EAX_BIT 0
#define VMPORT_COMPAT_SIGNAL_UNSUPPORTED_CMD_BIT 1
#define VMPORT_COMPAT_REPORT_VMX_TYPE_BIT 2
#define VMPORT_COMPAT_CMDS_V2_BIT 3

// Puts HANDLER for COMMAND (at most 75) into the realized port's table.
void vmport_register(VMPortCommand command, VMPortReadFunc func, void *opaque);
// false (nothing stored) when no port has been realized.
bool vmport_register_svga_capability_provider(VMPortSVGACapabilityFunc func, void *opaque);

// The clock GuestRPC uses for idle times, in microseconds
// (g_get_monotonic_time unless a test swapped it).
typedef int64_t (*VMPortClockFunc)(void);
void vmport_set_clock(VMPortClockFunc clock);

// Whether the SVGA adapter's debug logging asks for the backdoor's debug
// lines; evaluated at each use.
bool vmport_guestrpc_debug_enabled(void);
