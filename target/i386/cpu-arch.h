// The architectural-state operations of the x86 CPU (see cpu-arch.cc) and
// its lifecycle entry points (cpu-object.cc).
#pragma once

#include "target/i386/cpu.h"

void cpu_x86_update_cr0(CPUX86State *env, uint32_t new_cr0);
// Full flush of guest translations: RSM, VMRUN, #VMEXIT, the debugger.
void cpu_x86_update_cr3(CPUX86State *env, target_ulong new_cr3);
// Keeps global translations where the architecture allows: MOV to CR3 and
// task switches.
void cpu_x86_update_cr3_nonglobal(CPUX86State *env, target_ulong new_cr3);
void cpu_x86_update_cr4(CPUX86State *env, uint32_t new_cr4);
void cpu_load_efer(CPUX86State *env, uint64_t val);
void cpu_sync_avx_hflag(CPUX86State *env);
void cpu_sync_apx_hflag(CPUX86State *env);
void cpu_sync_bndcs_hflags(CPUX86State *env);
void x86_cpu_set_a20(X86CPU *cpu, int a20_state);

void do_cpu_init(X86CPU *cpu);
void do_cpu_sipi(X86CPU *cpu);

// Injection flags.
#define MCE_INJECT_BROADCAST 1
#define MCE_INJECT_UNCOND_AO 2

typedef struct X86MCEInjection {
    int bank = 0;
    uint64_t status = 0;
    uint64_t mcg_status = 0;
    uint64_t addr = 0;
    uint64_t misc = 0;
    int flags = 0;
} X86MCEInjection;

bool cpu_x86_inject_mce(X86CPU *cpu, int bank, uint64_t status, uint64_t mcg_status, uint64_t addr,
                        uint64_t misc, int flags, Error **errp);
bool cpu_x86_support_mca_broadcast(CPUX86State *env);

// The address space the physical accessors below use (the SMM one in SMM)
// and the attributes they pass.
AddressSpace *x86_phys_as(X86CPU *cpu, MemTxAttrs *attrs);
uint32_t x86_ldub_phys(X86CPU *cpu, hwaddr addr);
uint32_t x86_lduw_phys(X86CPU *cpu, hwaddr addr);
uint32_t x86_ldl_phys(X86CPU *cpu, hwaddr addr);
uint64_t x86_ldq_phys(X86CPU *cpu, hwaddr addr);
void x86_stb_phys(X86CPU *cpu, hwaddr addr, uint32_t val);
void x86_stw_phys(X86CPU *cpu, hwaddr addr, uint32_t val);
void x86_stl_phys(X86CPU *cpu, hwaddr addr, uint32_t val);
void x86_stq_phys(X86CPU *cpu, hwaddr addr, uint64_t val);

bool x86_cpu_translate_for_debug(CPUState *cs, vaddr addr, TranslateForDebugResult *result);
bool x86_cpu_get_paging_enabled(const CPUState *cs);
int x86_asidx_from_attrs(CPUState *cs, MemTxAttrs attrs);
int cpu_x86_get_descr_debug(CPUX86State *env, unsigned int selector, target_ulong *base,
                            unsigned int *limit, unsigned int *flags);
void cpu_report_tpr_access(CPUX86State *env, TPRAccess access);

// ---- Lifecycle -------------------------------------------------------------------

// Creates a CPU of the class: static property defaults, instance init and
// the JIT's per-CPU defaults.
void x86_cpu_instance_init(X86CPU *cpu, X86CPUClass *xcc);
// Realize and unrealize of a CPU record not made through the object model.
bool x86_cpu_realizefn(X86CPU *cpu, Error **errp);
void x86_cpu_unrealizefn(X86CPU *cpu);
// The same steps for a CPU object realized as a device: the generic CPU
// realize, the local APIC (the CPU's child "lapic") and the vCPU thread
// when an accelerator runs vCPUs.
bool x86_cpu_realize_device(X86CPU *cpu, Error **errp);
void x86_cpu_unrealize_device(X86CPU *cpu);
// Registers the x86 CPU types with the object model (once).
void x86_cpu_register_types(void);
// Frees what the instance owns.
void x86_cpu_finalize(X86CPU *cpu);
void x86_cpu_reset(X86CPU *cpu);
int x86_cpu_pending_interrupt(CPUState *cs, int interrupt_request);
bool x86_cpu_has_work(CPUState *cs);
const char *x86_exception_name(int vector);
// Little-endian x86 in the mode of the current code segment, decoded by the
// engine's own disassembler.
void x86_disas_set_info(CPUState *cs, disassemble_info *info);
void x86_cpu_set_pc(CPUState *cs, vaddr value);
vaddr x86_cpu_get_pc(CPUState *cs);
int64_t x86_cpu_get_arch_id(CPUState *cs);
uint64_t cpu_x86_get_msr_core_thread_count(X86CPU *cpu);
void cpu_clear_apic_feature(CPUX86State *env);
void cpu_set_apic_feature(CPUX86State *env);
bool cpu_has_x2apic_feature(CPUX86State *env);
