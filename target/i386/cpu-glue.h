// The board side of the x86 CPU (see cpu-glue.cc).
#pragma once

#include "hw/core/irq.h"
#include "target/i386/cpu.h"

typedef struct GuestPanicInformation GuestPanicInformation;

// The CPU's interrupt line: the PC board connects the 8259's output to it.
zuvo_irq x86_allocate_cpu_irq(void);
// The vector a hard interrupt delivers, or -1.
int cpu_get_pic_interrupt(CPUX86State *env);
DeviceState *cpu_get_current_apic(void);
uint64_t cpu_get_tsc(CPUX86State *env);
bool cpu_is_bsp(X86CPU *cpu);
void x86_cpu_after_reset(X86CPU *cpu);
void x86_cpu_machine_reset_cb(void *opaque);

void max_x86_cpu_initfn(X86CPU *cpu);
// Before the common realize: a family nobody set becomes the model's own.
void max_x86_cpu_realize_identity(X86CPU *cpu);

// A Hyper-V crash report when "hv-crash" is on, else null.
GuestPanicInformation *x86_cpu_get_crash_info(CPUState *cs);
// The "crash-information" getter.
GuestPanicInformation *x86_cpu_get_crash_information(CPUState *cs, Error **errp);

typedef struct X86MonitorDef {
    const char *name = nullptr;
    target_ulong (*get)(CPUState *cs) = nullptr;
} X86MonitorDef;
extern const X86MonitorDef x86_monitor_defs[];

void sev_es_set_reset_vector(CPUState *cpu);
void pc_system_parse_sev_metadata(uint8_t *flash_ptr, size_t flash_size);
void hyperv_x86_synic_reset(X86CPU *cpu);
void hyperv_x86_synic_update(X86CPU *cpu);
void hyperv_x86_set_vmbus_recommended_features_enabled(void);
int hyperv_x86_synic_add(X86CPU *cpu);
uint64_t hyperv_syndbg_query_options(void);
int hyperv_enable_synic(X86CPU *cpu);
void sev_encrypt_flash(hwaddr gpa, uint8_t *ptr, uint64_t len, Error **errp);
bool sev_es_save_reset_vector(void *flash_ptr, size_t flash_size);
