// The "vmcoreinfo" device: a writable fw_cfg file in which the guest kernel
// records where its crash-dump description note lives.
#pragma once

#include "util/osdep.h"
#include "hw/core/zdev.h"

#define TYPE_VMCOREINFO "vmcoreinfo"
#define VMCOREINFO_FW_CFG_FILE "etc/vmcoreinfo"
#define FW_CFG_VMCOREINFO_FORMAT_NONE 0x0
#define FW_CFG_VMCOREINFO_FORMAT_ELF 0x1

// The file's 16 bytes, little-endian as the guest writes them (naturally
// aligned, so no packing is needed).
typedef struct FWCfgVMCoreInfo {
    uint16_t host_format;
    uint16_t guest_format;
    uint32_t size;
    uint64_t paddr;
} FWCfgVMCoreInfo;
static_assert(sizeof(FWCfgVMCoreInfo) == 16);

typedef struct VMCoreInfoState {
    DeviceState parent_obj = {};
    bool has_vmcoreinfo = false;
    FWCfgVMCoreInfo vmcoreinfo = {};
} VMCoreInfoState;

DECLARE_INSTANCE_CHECKER(VMCoreInfoState, VMCOREINFO, TYPE_VMCOREINFO)

// The one device, or null.
VMCoreInfoState *vmcoreinfo_find(void);
