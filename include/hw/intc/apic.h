// The local APIC as the x86 CPU calls it.  No APIC device type exists yet,
// so a CPU never has one: every call is made with a null device and does
// nothing, and a non-null device stops the program (see apic-seam.cc).
#pragma once

#include "util/osdep.h"
#include "hw/intc/i8259.h"

typedef struct DeviceState DeviceState;

void apic_init_reset(DeviceState *dev);
void apic_sipi(DeviceState *dev);
void apic_designate_bsp(DeviceState *dev, bool bsp);
uint64_t cpu_get_apic_base(DeviceState *dev);
bool cpu_is_apic_enabled(DeviceState *dev);
int apic_get_interrupt(DeviceState *dev);
int apic_accept_pic_intr(DeviceState *dev);
void apic_deliver_pic_intr(DeviceState *dev, int level);
void apic_handle_tpr_access_report(DeviceState *dev, uint32_t eip, int access);
uint8_t cpu_get_apic_tpr(DeviceState *dev);
void cpu_set_apic_tpr(DeviceState *dev, uint8_t val);
