// The virtual-APIC option-ROM patcher ("kvmvapic"): with the option ROM
// "kvmvapic.bin" it rewrites a 32-bit Windows kernel's accesses to the
// local APIC's task-priority register into calls of ROM handlers that keep
// the TPR in a per-CPU virtual APIC record in guest memory.
#pragma once

#include "util/osdep.h"

#define TYPE_VAPIC "kvmvapic"

#include "target/i386/cpu.h"

typedef struct DeviceState DeviceState;

// Called by the local APIC when TPR-access reporting is on and the guest
// touched the TPR; IP is the guest-virtual address of the instruction.
void vapic_report_tpr_access(DeviceState *dev, CPUState *cs, uint32_t ip, TPRAccess access);

#include "hw/core/sysbus.h"

typedef enum VAPICMode {
    VAPIC_INACTIVE = 0,
    VAPIC_ACTIVE = 1,
    VAPIC_STANDBY = 2,
} VAPICMode;

// Handler entry points inside the ROM (guest-virtual, little-endian).
struct [[gnu::packed]] VAPICHandlers {
    uint32_t set_tpr = 0;
    uint32_t set_tpr_eax = 0;
    uint32_t get_tpr[8] = {};
    uint32_t get_tpr_stack = 0;
};
typedef struct VAPICHandlers VAPICHandlers;
static_assert(sizeof(VAPICHandlers) == 44);

// The state block inside the ROM, as the guest sees it.
struct [[gnu::packed]] GuestROMState {
    char signature[8] = {};
    uint32_t vaddr = 0;
    uint32_t fixup_start = 0;
    uint32_t fixup_end = 0;
    uint32_t vapic_vaddr = 0;
    uint32_t vapic_size = 0;
    uint32_t vcpu_shift = 0;
    uint32_t real_tpr_addr = 0;
    VAPICHandlers up = {};
    VAPICHandlers mp = {};
};
typedef struct GuestROMState GuestROMState;
static_assert(sizeof(GuestROMState) == 124);

typedef struct VMChangeStateEntry VMChangeStateEntry;

struct VAPICROMState {
    SysBusDevice busdev = {};
    MemoryRegion io = {};
    MemoryRegion rom = {};
    uint32_t state = 0;
    uint32_t rom_state_paddr = 0;
    uint32_t rom_state_vaddr = 0;
    uint32_t vapic_paddr = 0;
    uint32_t real_tpr_addr = 0;
    GuestROMState rom_state = {};
    size_t rom_size = 0;
    bool rom_mapped_writable = false;
    VMChangeStateEntry *vmsentry = nullptr;
};
typedef struct VAPICROMState VAPICROMState;
