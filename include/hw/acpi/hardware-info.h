// The "etc/hardware-info" blob: typed records describing emulated hardware
// for UEFI firmware.  Nothing on the PC board publishes one.
#pragma once

#include "util/osdep.h"

typedef enum {
    HardwareInfoTypeUndefined = 0,
    HardwareInfoTypeHostBridge = 1,
    HardwareInfoZuvoUefiVars = 2,
} HardwareInfoType;

typedef struct HARDWARE_INFO_HEADER {
    uint64_t type;  // little-endian
    uint64_t size;  // payload bytes, little-endian
} HARDWARE_INFO_HEADER;
static_assert(sizeof(HARDWARE_INFO_HEADER) == 16);

#define HARDWARE_INFO_FW_CFG_FILE "etc/hardware-info"

// Appends one record and publishes the whole blob again; the fw_cfg device
// must exist.
void hardware_info_register(HardwareInfoType type, const void *info, uint64_t infosize);
