// The text dumps of the CPU state: the register dump of the monitor, the
// logs and the fatal-error paths, and the local-APIC dump of "info lapic".
#include "util/osdep.h"
#include "util/error-report.h"
#include "exec/cpu-common.h"
#include "system/memory-access.h"
#include "hw/intc/apic.h"
#include "hw/intc/apic_internal.h"
#include "target/i386/cpu.h"
#include "target/i386/fpu-seam.h"
#include "target/i386/gdbstub.h"
#include "zobject/zdict.h"

static const char *const seg_name[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};

// Names of the condition-code kinds, by number; null where a kind has none.
static const char *const cc_op_str[63] = {
    "EFLAGS", "ADCX",   "ADOX",   "ADCOX", "MULB",   "MULW",  "MULL",   "MULQ",   "ADDB",
    "ADDW",   "ADDL",   "ADDQ",   "ADCB",  "ADCW",   "ADCL",  "ADCQ",   "SUBB",   "SUBW",
    "SUBL",   "SUBQ",   "SBBB",   "SBBW",  "SBBL",   "SBBQ",  "LOGICB", "LOGICW", "LOGICL",
    "LOGICQ", "INCB",   "INCW",   "INCL",  "INCQ",   "DECB",  "DECW",   "DECL",   "DECQ",
    "SHLB",   "SHLW",   "SHLL",   "SHLQ",  "SARB",   "SARW",  "SARL",   "SARQ",   "BMILGB",
    "BMILGW", "BMILGL", "BMILGQ", nullptr, nullptr,  nullptr, nullptr,  nullptr,  nullptr,
    nullptr,  nullptr,  nullptr,  nullptr, "POPCNT", nullptr, nullptr,  "SBBx,x", "DYNAMIC",
};

static const char *const sys_type_name[16] = {
    "Reserved",   "TSS16-avl",  "LDT",       "TSS16-busy", "CallGate16", "TaskGate",
    "IntGate16",  "TrapGate16", "Reserved",  "TSS32-avl",  "Reserved",   "TSS32-busy",
    "CallGate32", "Reserved",   "IntGate32", "TrapGate32",
};

static void dump_seg(FILE *f, const CPUX86State *env, const char *name, const SegmentCache *sc)
{
    zuvo_fprintf(f, "%-3s=%04x %08x %08x %08x", name, sc->selector, sc->base, sc->limit,
                 sc->flags & 0x00ffff00);
    if ((env->hflags & HF_PE_MASK) && (sc->flags & DESC_P_MASK)) {
        zuvo_fprintf(f, " DPL=%d ", (sc->flags & DESC_DPL_MASK) >> DESC_DPL_SHIFT);
        if (sc->flags & DESC_S_MASK) {
            if (sc->flags & DESC_CS_MASK) {
                zuvo_fprintf(f, (sc->flags & DESC_L_MASK)   ? "CS64"
                                : (sc->flags & DESC_B_MASK) ? "CS32"
                                                            : "CS16");
                zuvo_fprintf(f, " [%c%c", (sc->flags & DESC_C_MASK) ? 'C' : '-',
                             (sc->flags & DESC_R_MASK) ? 'R' : '-');
            } else {
                zuvo_fprintf(f, (sc->flags & DESC_B_MASK) ? "DS  " : "DS16");
                zuvo_fprintf(f, " [%c%c", (sc->flags & DESC_E_MASK) ? 'E' : '-',
                             (sc->flags & DESC_W_MASK) ? 'W' : '-');
            }
            zuvo_fprintf(f, "%c]", (sc->flags & DESC_A_MASK) ? 'A' : '-');
        } else {
            zuvo_fprintf(f, "%s", sys_type_name[(sc->flags & DESC_TYPE_MASK) >> DESC_TYPE_SHIFT]);
        }
    }
    zuvo_fprintf(f, "\n");
}

static void dump_fpu(FILE *f, CPUX86State *env)
{
    unsigned fptag = 0;
    for (int i = 0; i < 8; i++) {
        fptag |= (env->fptags[i] == 0) << i;
    }
    update_mxcsr_from_sse_status(env);
    zuvo_fprintf(f, "FCW=%04x FSW=%04x [ST=%d] FTW=%02x MXCSR=%08x\n", env->fpuc,
                 (env->fpus & ~0x3800) | (env->fpstt & 7) << 11, env->fpstt, fptag, env->mxcsr);
    for (int i = 0; i < 8; i++) {
        zuvo_fprintf(f, "FPR%d=%016llx %04x", i, (unsigned long long)env->fpregs[i].d.low,
                     env->fpregs[i].d.high);
        zuvo_fprintf(f, (i & 1) ? "\n" : " ");
    }
    const uint64_t zmm_bits = (1 << 1) | (1 << 2) | (1 << 5) | (1 << 6) | (1 << 7);
    const uint64_t ymm_bits = (1 << 1) | (1 << 2);
    if ((env->xcr0 & zmm_bits) == zmm_bits) {
        for (int i = 0; i < 8; i++) {
            zuvo_fprintf(f, "Opmask%02d=%016llx%s", i, (unsigned long long)env->opmask_regs[i],
                         ((i & 3) == 3) ? "\n" : " ");
        }
        for (int i = 0; i < CPU_NB_REGS; i++) {
            zuvo_fprintf(f, "ZMM%02d=", i);
            for (int q = 7; q >= 0; q--) {
                zuvo_fprintf(f, "%016llx%s", (unsigned long long)env->xmm_regs[i].ZMM_Q(q),
                             q ? " " : "\n");
            }
        }
    } else if ((env->xcr0 & ymm_bits) == ymm_bits) {
        for (int i = 0; i < CPU_NB_REGS; i++) {
            const ZMMReg &r = env->xmm_regs[i];
            zuvo_fprintf(f, "YMM%02d=%016llx %016llx %016llx %016llx\n", i,
                         (unsigned long long)r.ZMM_Q(3), (unsigned long long)r.ZMM_Q(2),
                         (unsigned long long)r.ZMM_Q(1), (unsigned long long)r.ZMM_Q(0));
        }
    } else {
        for (int i = 0; i < CPU_NB_REGS; i++) {
            const ZMMReg &r = env->xmm_regs[i];
            zuvo_fprintf(f, "XMM%02d=%016llx %016llx%s", i, (unsigned long long)r.ZMM_Q(1),
                         (unsigned long long)r.ZMM_Q(0), (i & 1) ? "\n" : " ");
        }
    }
}

static void dump_code(FILE *f, CPUState *cs, const CPUX86State *env)
{
    const unsigned total = 50;
    const unsigned before = MIN(env->eip, 20u);
    target_ulong start = env->segs[R_CS].base + env->eip - before;
    zuvo_fprintf(f, "Code=");
    for (unsigned i = 0; i < total; i++) {
        uint8_t byte;
        char text[4];
        if (cpu_memory_rw_debug(cs, (target_ulong)(start + i), &byte, 1, false) == 0) {
            snprintf(text, sizeof(text), "%02x", byte);
        } else {
            snprintf(text, sizeof(text), "??");
        }
        zuvo_fprintf(f, "%s%s%s%s", i ? " " : "", i == before ? "<" : "", text,
                     i == before ? ">" : "");
    }
    zuvo_fprintf(f, "\n");
}

void x86_cpu_dump_state(CPUState *cs, FILE *f, int flags)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;
    uint32_t eflags = cpu_compute_eflags(env);

    zuvo_fprintf(f,
                 "EAX=%08x EBX=%08x ECX=%08x EDX=%08x\n"
                 "ESI=%08x EDI=%08x EBP=%08x ESP=%08x\n"
                 "EIP=%08x EFL=%08x [%c%c%c%c%c%c%c] CPL=%d II=%d A20=%d SMM=%d HLT=%d\n",
                 env->regs[R_EAX], env->regs[R_EBX], env->regs[R_ECX], env->regs[R_EDX],
                 env->regs[R_ESI], env->regs[R_EDI], env->regs[R_EBP], env->regs[R_ESP], env->eip,
                 eflags, (eflags & DF_MASK) ? 'D' : '-', (eflags & CC_O) ? 'O' : '-',
                 (eflags & CC_S) ? 'S' : '-', (eflags & CC_Z) ? 'Z' : '-',
                 (eflags & CC_A) ? 'A' : '-', (eflags & CC_P) ? 'P' : '-',
                 (eflags & CC_C) ? 'C' : '-', env->hflags & HF_CPL_MASK,
                 (env->hflags >> HF_INHIBIT_IRQ_SHIFT) & 1, (env->a20_mask >> 20) & 1,
                 (env->hflags >> HF_SMM_SHIFT) & 1, cs->halted);
    for (int i = 0; i < 6; i++) {
        dump_seg(f, env, seg_name[i], &env->segs[i]);
    }
    dump_seg(f, env, "LDT", &env->ldt);
    dump_seg(f, env, "TR", &env->tr);
    zuvo_fprintf(f, "GDT=     %08x %08x\n", env->gdt.base, env->gdt.limit);
    zuvo_fprintf(f, "IDT=     %08x %08x\n", env->idt.base, env->idt.limit);
    zuvo_fprintf(f, "CR0=%08x CR2=%08x CR3=%08x CR4=%08x\n", env->cr[0], env->cr[2], env->cr[3],
                 env->cr[4]);
    for (int i = 0; i < 4; i++) {
        zuvo_fprintf(f, "DR%d=%08x ", i, env->dr[i]);
    }
    zuvo_fprintf(f, "\nDR6=%08x DR7=%08x\n", env->dr[6], env->dr[7]);
    if (flags & CPU_DUMP_CCOP) {
        char unknown[16];
        const char *name = env->cc_op < ARRAY_SIZE(cc_op_str) ? cc_op_str[env->cc_op] : nullptr;
        if (!name) {
            snprintf(unknown, sizeof(unknown), "[%d]", env->cc_op);
            name = unknown;
        }
        zuvo_fprintf(f, "CCS=%08x CCD=%08x CCO=%s\n", env->cc_src, env->cc_dst, name);
    }
    zuvo_fprintf(f, "EFER=%016llx\n", (unsigned long long)env->efer);
    if (flags & CPU_DUMP_FPU) {
        dump_fpu(f, env);
    }
    if (flags & CPU_DUMP_CODE) {
        dump_code(f, cs, env);
    }
}

void x86_cpu_dump_local_apic_state(CPUState *cs, int)
{
    DeviceState *dev = X86_CPU(cs)->apic_state;
    if (!dev) {
        zuvo_printf("local apic state not available\n");
        return;
    }
    x86_dump_apic_state(APIC_COMMON(dev), cs->cpu_index, is_x2apic_mode(dev),
                        apic_get_current_count(dev), (uint8_t)apic_get_ppr(dev));
}

void x86_info_local_apic(CPUState *current, const ZDict *args)
{
    CPUState *cs = current;
    if (zdict_haskey(args, "apic-id")) {
        cs = cpu_by_arch_id(zdict_get_int(args, "apic-id"));
        if (cs) {
            cpu_synchronize_state(cs);
        }
    }
    if (!cs) {
        zuvo_printf("No CPU available\n");
        return;
    }
    x86_cpu_dump_local_apic_state(cs, CPU_DUMP_FPU);
}

// ---- Local APIC ---------------------------------------------------------------------

static void dump_apic_lvt(const char *name, uint32_t lvt, bool is_timer)
{
    static const char *const modes[8] = {"Fixed", "...",  "SMI", "...",
                                         "NMI",   "INIT", "...", "ExtINT"};
    uint32_t mode = (lvt >> 8) & 7;
    const char *timer = "";
    if (is_timer) {
        timer = (lvt & (1 << 17)) ? "periodic" : (lvt & (1 << 18)) ? "tsc-deadline" : "one-shot";
    }
    zuvo_printf("%s\t 0x%08x %s %-5s %-6s %-7s %-12s %-6s", name, lvt,
                (lvt & (1 << 13)) ? "active-lo" : "active-hi", (lvt & (1 << 15)) ? "level" : "edge",
                (lvt & (1 << 16)) ? "masked" : "", (lvt & (1 << 12)) ? "pending" : "", timer,
                modes[mode]);
    if (mode != 4) {
        zuvo_printf(" (vec %u)\n", lvt & 0xff);
    } else {
        zuvo_printf("\n");
    }
}

static void dump_apic_bits(const char *name, const uint32_t *bits, const uint32_t *tmr)
{
    zuvo_printf("%s\t ", name);
    bool any = false;
    for (unsigned v = 0; v < 256; v++) {
        if (bits[v >> 5] & (1U << (v & 31))) {
            any = true;
            zuvo_printf("%u%s ", v, (tmr[v >> 5] & (1U << (v & 31))) ? "(level)" : "");
        }
    }
    zuvo_printf("%s\n", any ? "" : "(none)");
}

static void binary_digits(char *out, uint32_t value, int digits)
{
    for (int i = 0; i < digits; i++) {
        out[i] = (value & (1U << (digits - 1 - i))) ? '1' : '0';
    }
    out[digits] = '\0';
}

static void dump_apic_icr(const APICCommonState *s, bool x2apic)
{
    static const char *const shorthand[4] = {"no-shorthand", "self", "all-self", "all"};
    uint32_t icr = s->icr[0], icr2 = s->icr[1];
    bool logical = icr & (1 << 11);
    uint32_t sh = (icr >> 18) & 3;
    zuvo_printf("ICR\t 0x%08x %s %s %s %s\n", icr, logical ? "logical" : "physical",
                (icr & (1 << 15)) ? "level" : "edge", (icr & (1 << 14)) ? "assert" : "de-assert",
                shorthand[sh]);
    zuvo_printf("ICR2\t 0x%08x", icr2);
    if (sh) {
        zuvo_printf("\n");
        return;
    }
    const char *id = x2apic ? "X2APIC ID" : "APIC ID";
    uint32_t dest = x2apic ? icr2 : icr2 >> 24;
    char bits[17];
    if (!logical) {
        zuvo_printf(" cpu %u (%s)\n", x2apic ? dest : dest & 0xf, id);
    } else if (s->dest_mode == 0xf) {
        binary_digits(bits, dest & 0xff, 8);
        zuvo_printf(" mask %s (%s)\n", bits, id);
    } else if (s->dest_mode == 0) {
        if (x2apic) {
            binary_digits(bits, dest & 0xffff, 16);
            zuvo_printf(" cluster %u mask %s (%s)\n", dest >> 16, bits, id);
        } else {
            binary_digits(bits, dest & 0xf, 4);
            zuvo_printf(" cluster %u mask %s (%s)\n", dest >> 4, bits, id);
        }
    }
}

void x86_dump_apic_state(const APICCommonState *s, unsigned cpu_index, bool x2apic,
                         uint32_t current_count, uint8_t ppr)
{
    zuvo_printf("dumping local APIC state for CPU %-2u\n\n", cpu_index);
    dump_apic_lvt("LVT0", s->lvt[APIC_LVT_LINT0], false);
    dump_apic_lvt("LVT1", s->lvt[APIC_LVT_LINT1], false);
    dump_apic_lvt("LVTPC", s->lvt[APIC_LVT_PERFORM], false);
    dump_apic_lvt("LVTERR", s->lvt[APIC_LVT_ERROR], false);
    dump_apic_lvt("LVTTHMR", s->lvt[APIC_LVT_THERMAL], false);
    dump_apic_lvt("LVTT", s->lvt[APIC_LVT_TIMER], true);

    uint32_t dcr = s->divide_conf & 0xf;
    uint32_t sel = ((dcr >> 1) & 4) | (dcr & 3);
    uint32_t divider = sel == 7 ? 1 : 2u << sel;
    zuvo_printf("Timer\t DCR=0x%x (divide by %u) initial_count = %u current_count = %u\n", dcr,
                divider, s->initial_count, current_count);
    zuvo_printf("SPIV\t 0x%08x APIC %s, focus=%s, spurious vec %u\n", s->spurious_vec,
                (s->spurious_vec & (1 << 8)) ? "enabled" : "disabled",
                (s->spurious_vec & (1 << 9)) ? "on" : "off", s->spurious_vec & 0xff);
    dump_apic_icr(s, x2apic);
    zuvo_printf("ESR\t 0x%08x\n", s->esr);
    dump_apic_bits("ISR", s->isr, s->tmr);
    dump_apic_bits("IRR", s->irr, s->tmr);
    zuvo_printf("\nAPR 0x%02x TPR 0x%02x DFR 0x%02x LDR 0x%02x", s->arb_id, s->tpr, s->dest_mode,
                s->log_dest);
    if (s->dest_mode == 0) {
        zuvo_printf("(cluster %u: id %u)", s->log_dest >> 4, s->log_dest & 0xf);
    }
    zuvo_printf(" PPR 0x%02x\n", ppr);
}
