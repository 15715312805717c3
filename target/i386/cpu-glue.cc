// The board side of the x86 CPU: its interrupt line from the 8259, the
// vector a hard interrupt delivers, the time-stamp counter source, the
// reset callbacks, the "max" type's identity, the crash report, the monitor
// register table, and the placeholders of host-virtualisation features this
// system leaves out.
#include "util/osdep.h"
#include "util/atomic.h"
#include "util/error.h"
#include "hw/core/irq.h"
#include "hw/core/resettable.h"
#include "hw/core/zdev.h"
#include "hw/intc/apic.h"
#include "accel/tcg/cpu-work.h"
#include "system/cpus.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu-glue.h"
#include "trace/trace-target_i386.h"
#include "zapi/zapi-types-run-state.h"

#define MSR_IA32_APICBASE_BSP (1ULL << 8)

static void pic_irq_request(void *, int irq, int level)
{
    CPUState *cs = cpus_queue_first();
    trace_x86_pic_interrupt(irq, level);
    if (!cs) {
        return;
    }
    X86CPU *cpu = X86_CPU(cs);
    if (cpu->apic_state && cpu_is_apic_enabled(cpu->apic_state)) {
        CPU_FOREACH(cs)
        {
            cpu = X86_CPU(cs);
            if (apic_accept_pic_intr(cpu->apic_state)) {
                apic_deliver_pic_intr(cpu->apic_state, level);
            }
        }
        return;
    }
    if (level) {
        cpu_interrupt(cs, CPU_INTERRUPT_HARD);
    } else {
        zatomic_and(&cs->interrupt_request, ~uint32_t(CPU_INTERRUPT_HARD));
    }
}

zuvo_irq x86_allocate_cpu_irq(void)
{
    return zuvo_allocate_irq(pic_irq_request, nullptr, 0);
}

int cpu_get_pic_interrupt(CPUX86State *env)
{
    X86CPU *cpu = env_archcpu(env);
    int intno = apic_get_interrupt(cpu->apic_state);
    if (intno >= 0) {
        return intno;
    }
    if (apic_accept_pic_intr(cpu->apic_state)) {
        return pic_read_irq(isa_pic);
    }
    return -1;
}

DeviceState *cpu_get_current_apic(void)
{
    return current_cpu ? X86_CPU(current_cpu)->apic_state : nullptr;
}

uint64_t cpu_get_tsc(CPUX86State *)
{
    return cpus_get_elapsed_ticks();
}

bool cpu_is_bsp(X86CPU *cpu)
{
    return cpu_get_apic_base(cpu->apic_state) & MSR_IA32_APICBASE_BSP;
}

void x86_cpu_after_reset(X86CPU *cpu)
{
    if (cpu->apic_state) {
        device_cold_reset(cpu->apic_state);
    }
}

void x86_cpu_machine_reset_cb(void *opaque)
{
    x86_cpu_reset(static_cast<X86CPU *>(opaque));
}

// ---- The "max" type --------------------------------------------------------------

void max_x86_cpu_initfn(X86CPU *cpu)
{
    if (!cpu->env.cpuid_vendor1) {
        x86_cpuid_set_vendor(cpu, CPUID_VENDOR_AMD, &error_abort);
    }
    if (!cpu->env.cpuid_model[0]) {
        x86_cpuid_set_model_id(cpu, "ZUVO TCG CPU version 2.5+");
    }
}

void max_x86_cpu_realize_identity(X86CPU *cpu)
{
    if (x86_cpuid_version_get_family(cpu) != 0) {
        return;
    }
    bool lm = cpu->env.features[FEAT_8000_0001_EDX] & CPUID_EXT2_LM;
    x86_cpuid_version_set_family(cpu, lm ? 15 : 6, &error_abort);
    x86_cpuid_version_set_model(cpu, lm ? 107 : 6, &error_abort);
    x86_cpuid_version_set_stepping(cpu, lm ? 1 : 3, &error_abort);
}

// ---- Crash report --------------------------------------------------------------

#define HYPERV_FEAT_CRASH 3

GuestPanicInformation *x86_cpu_get_crash_info(CPUState *cs)
{
    X86CPU *cpu = X86_CPU(cs);
    if (!(cpu->hyperv_features & (1ULL << HYPERV_FEAT_CRASH))) {
        return nullptr;
    }
    GuestPanicInformation *info = g_new0(GuestPanicInformation, 1);
    info->type = GUEST_PANIC_INFORMATION_TYPE_HYPER_V;
    const uint64_t *p = cpu->env.msr_hv_crash_params;
    info->u.hyper_v = {.arg1 = p[0], .arg2 = p[1], .arg3 = p[2], .arg4 = p[3], .arg5 = p[4]};
    return info;
}

GuestPanicInformation *x86_cpu_get_crash_information(CPUState *cs, Error **errp)
{
    if (!cs->crash_occurred) {
        error_setg(errp, "No crash occurred");
        return nullptr;
    }
    GuestPanicInformation *info = x86_cpu_get_crash_info(cs);
    if (!info) {
        error_setg(errp, "No crash information");
    }
    return info;
}

// ---- Monitor registers -------------------------------------------------------------

static target_ulong seg_limit(CPUState *cs, int seg)
{
    return X86_CPU(cs)->env.segs[seg].limit;
}

const X86MonitorDef x86_monitor_defs[] = {
    {"cs.limit", [](CPUState *cs) { return seg_limit(cs, R_CS); }},
    {"ds.limit", [](CPUState *cs) { return seg_limit(cs, R_DS); }},
    {"es.limit", [](CPUState *cs) { return seg_limit(cs, R_ES); }},
    {"ss.limit", [](CPUState *cs) { return seg_limit(cs, R_SS); }},
    {"fs.limit", [](CPUState *cs) { return seg_limit(cs, R_FS); }},
    {"gs.limit", [](CPUState *cs) { return seg_limit(cs, R_GS); }},
    {"pc", [](CPUState *cs) { return (target_ulong)x86_cpu_get_pc(cs); }},
    {nullptr, nullptr},
};

// ---- Placeholders for left-out features ------------------------------------------

void sev_es_set_reset_vector(CPUState *) {}

void pc_system_parse_sev_metadata(uint8_t *, size_t) {}

void hyperv_x86_synic_reset(X86CPU *) {}

void hyperv_x86_synic_update(X86CPU *) {}

void hyperv_x86_set_vmbus_recommended_features_enabled(void) {}

int hyperv_x86_synic_add(X86CPU *)
{
    return -ENOSYS;
}

uint64_t hyperv_syndbg_query_options(void)
{
    return 0;
}

int hyperv_enable_synic(X86CPU *)
{
    return 0;
}

// No confidential guest exists, so these are never reached.
void sev_encrypt_flash(hwaddr, uint8_t *, uint64_t, Error **)
{
    fprintf(stderr, "sev_encrypt_flash: internal error: no confidential guest exists\n");
    abort();
}

bool sev_es_save_reset_vector(void *, size_t)
{
    fprintf(stderr, "sev_es_save_reset_vector: internal error: no confidential guest exists\n");
    abort();
}
