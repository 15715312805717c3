// The local APIC as the x86 CPU, the interrupt controllers and the board
// call it.  Every service takes the CPU's APIC device, which is null on a
// CPU without one; the null cases answer as a CPU without an APIC sees it.
#pragma once

#include "util/osdep.h"
#include "hw/intc/i8259.h"

typedef struct DeviceState DeviceState;

int cpu_set_apic_base(DeviceState *dev, uint64_t val);
uint64_t cpu_get_apic_base(DeviceState *dev);
bool cpu_is_apic_enabled(DeviceState *dev);
void cpu_set_apic_tpr(DeviceState *dev, uint8_t val);
uint8_t cpu_get_apic_tpr(DeviceState *dev);
int apic_get_interrupt(DeviceState *dev);
void apic_poll_irq(DeviceState *dev);
int apic_accept_pic_intr(DeviceState *dev);
void apic_deliver_pic_intr(DeviceState *dev, int level);
void apic_sipi(DeviceState *dev);
void apic_init_reset(DeviceState *dev);
void apic_designate_bsp(DeviceState *dev, bool bsp);
void apic_deliver_nmi(DeviceState *dev);
int apic_get_highest_priority_irr(DeviceState *dev);
int apic_get_ppr(DeviceState *dev);
uint32_t apic_get_current_count(DeviceState *dev);
void apic_set_max_apic_id(uint32_t max_apic_id);
void apic_enable_tpr_access_reporting(DeviceState *dev, bool enable);
void apic_enable_vapic(DeviceState *dev, uint64_t paddr);
void apic_handle_tpr_access_report(DeviceState *dev, uint32_t eip, int access);
bool is_x2apic_mode(DeviceState *dev);

// The x2APIC registers as MSRs 0x800-0x8ff: -1 (the caller raises #GP)
// unless the APIC exists and is in x2APIC mode.
int apic_msr_read(DeviceState *dev, int index, uint64_t *val);
int apic_msr_write(DeviceState *dev, int index, uint64_t val);

// The CPU's local APIC: created with the CPU's APIC id and an enabled base
// at 0xfee00000, then realized; the first realized APIC maps the register
// window into system memory.
typedef struct X86CPU X86CPU;
typedef struct Error Error;
bool x86_cpu_apic_create(X86CPU *cpu, Error **errp);
bool x86_cpu_apic_realize(X86CPU *cpu, Error **errp);
