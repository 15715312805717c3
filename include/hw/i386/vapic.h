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
