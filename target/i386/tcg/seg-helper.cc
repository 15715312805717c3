// Interrupt and exception delivery, and SYSCALL/SYSRET of the legacy mode.
// Delivery runs with the guest state exact: every access passes return
// address 0, and no register changes before the last push succeeded, so an
// exception raised on the way goes through the nested-exception rule with
// the vector being delivered still recorded.
#include "util/osdep.h"
#include "util/log.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/linear-seam.h"
#include "target/i386/tcg/mmu-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target/i386/tcg/system/svm-helper.h"
#include "target/i386/tcg/task-helper.h"
#include "target/i386/tcg/helper-proto.h"
#include "plugins/plugin.h"

#include <atomic>

#define MSR_EFER_SCE (1 << 0)

uint32_t get_seg_base(uint32_t e1, uint32_t e2)
{
    return (e1 >> 16) | ((e2 & 0xff) << 16) | (e2 & 0xff000000);
}

uint32_t get_seg_limit(uint32_t e1, uint32_t e2)
{
    uint32_t limit = (e1 & 0xffff) | (e2 & 0x000f0000);
    return (e2 & DESC_G_MASK) ? (limit << 12) | 0xfff : limit;
}

int load_segment_ra(CPUX86State *env, uint32_t *e1, uint32_t *e2, uint32_t selector,
                    uintptr_t retaddr)
{
    const SegmentCache *dt = (selector & 4) ? &env->ldt : &env->gdt;
    uint32_t index = selector & ~7u;
    if (index + 7 > dt->limit) {
        return -1;
    }
    int mmu_idx = cpu_mmu_index_kernel(env);
    *e1 = x86_linear_ldl(env, dt->base + index, mmu_idx, retaddr);
    *e2 = x86_linear_ldl(env, dt->base + index + 4, mmu_idx, retaddr);
    return 0;
}

bool load_segment(CPUX86State *env, uint32_t *e1, uint32_t *e2, uint32_t selector)
{
    return load_segment_ra(env, e1, e2, selector, 0) == 0;
}

void get_ss_esp_from_tss(CPUX86State *env, uint32_t *ss, uint32_t *esp, int dpl, uintptr_t retaddr)
{
    // Bit 3 of the type picks the layout, whatever the TSS's busy bit says:
    // reset leaves a busy TSS in TR and RSM may load any.
    int shift = (env->tr.flags >> (DESC_TYPE_SHIFT + 3)) & 1;
    uint32_t index = uint32_t(dpl * 4 + 2) << shift;
    if (index + (4u << shift) - 1 > env->tr.limit) {
        raise_exception_err_ra(env, EXCP0A_TSS, int(env->tr.selector & 0xfffc), retaddr);
    }
    int mmu_idx = cpu_mmu_index_kernel(env);
    if (shift == 0) {
        *esp = x86_linear_lduw(env, env->tr.base + index, mmu_idx, retaddr);
        *ss = x86_linear_lduw(env, env->tr.base + index + 2, mmu_idx, retaddr);
    } else {
        *esp = x86_linear_ldl(env, env->tr.base + index, mmu_idx, retaddr);
        *ss = x86_linear_lduw(env, env->tr.base + index + 4, mmu_idx, retaddr);
    }
}

int exception_has_error_code(int intno)
{
    switch (intno) {
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 17:
        return 1;
    }
    return 0;
}

namespace
{

void do_interrupt_real(CPUX86State *env, int intno, int is_int, target_ulong next_eip)
{
    if (uint32_t(intno) * 4 + 3 > env->idt.limit) {
        raise_exception_err(env, EXCP0D_GPF, intno * 8 + 2);
    }
    target_ulong ptr = env->idt.base + uint32_t(intno) * 4;
    int mmu_idx = cpu_mmu_index_kernel(env);
    uint32_t offset = x86_linear_lduw(env, ptr, mmu_idx, 0);
    uint32_t selector = x86_linear_lduw(env, ptr + 2, mmu_idx, 0);

    StackAccess st = stack_of(env, x86_mmu_index_pl(env, 0), 0);
    target_ulong old_eip = is_int ? next_eip : env->eip;
    st.pushw(cpu_compute_eflags(env));
    st.pushw(env->segs[R_CS].selector);
    st.pushw(old_eip);

    // Every push succeeded: commit.
    st.write_esp();
    env->eip = offset;
    env->segs[R_CS].selector = selector;
    env->segs[R_CS].base = selector << 4;
    env->eflags &= ~(IF_MASK | TF_MASK | AC_MASK | RF_MASK);
}

// Vectors whose frame carries RF = 0: the trap-like ones.
bool exception_is_fault(int intno)
{
    return !(intno == 1 || intno == 3 || intno == 4 || intno == 8 || intno == 18);
}

void do_interrupt_protected(CPUX86State *env, int intno, int is_int, int error_code,
                            target_ulong next_eip, int is_hw)
{
    bool has_error_code = !is_int && !is_hw && exception_has_error_code(intno);
    target_ulong old_eip = is_int ? next_eip : env->eip;
    uint32_t gate_err = uint32_t(intno) * 8 + 2;

    if (uint32_t(intno) * 8 + 7 > env->idt.limit) {
        raise_exception_err(env, EXCP0D_GPF, int(gate_err));
    }
    target_ulong ptr = env->idt.base + uint32_t(intno) * 8;
    uint32_t e1 = x86_linear_ldl(env, ptr, cpu_mmu_index_kernel(env), 0);
    uint32_t e2 = x86_linear_ldl(env, ptr + 4, cpu_mmu_index_kernel(env), 0);
    int type = (e2 >> DESC_TYPE_SHIFT) & 0x1f;
    switch (type) {
    case 5:
    case 6:
    case 7:
    case 14:
    case 15:
        break;
    default:
        raise_exception_err(env, EXCP0D_GPF, int(gate_err));
    }
    int cpl = env->hflags & HF_CPL_MASK;
    int gate_dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    if (is_int && gate_dpl < cpl) {
        raise_exception_err(env, EXCP0D_GPF, int(gate_err));
    }
    if (type == 5) {
        if (!(e2 & DESC_P_MASK)) {
            raise_exception_err(env, EXCP0B_NOSEG, int(gate_err));
        }
        switch_tss_ra(env, int(intno * 8), e1, e2, SWITCH_TSS_CALL, old_eip, has_error_code,
                      uint32_t(error_code), 0);
        return;
    }
    if (!(e2 & DESC_P_MASK)) {
        raise_exception_err(env, EXCP0B_NOSEG, int(gate_err));
    }
    uint32_t selector = e1 >> 16;
    uint32_t offset = (e2 & 0xffff0000) | (e1 & 0xffff);
    if ((selector & 0xfffc) == 0) {
        raise_exception_err(env, EXCP0D_GPF, 0);
    }
    uint32_t c1, c2;
    if (!load_segment(env, &c1, &c2, selector)) {
        raise_exception_err(env, EXCP0D_GPF, int(selector & 0xfffc));
    }
    int dpl = (c2 >> DESC_DPL_SHIFT) & 3;
    if (!(c2 & DESC_S_MASK) || !(c2 & DESC_CS_MASK) || dpl > cpl) {
        raise_exception_err(env, EXCP0D_GPF, int(selector & 0xfffc));
    }
    if (!(c2 & DESC_P_MASK)) {
        raise_exception_err(env, EXCP0B_NOSEG, int(selector & 0xfffc));
    }
    if (c2 & DESC_C_MASK) {
        dpl = cpl;
    }

    bool new_stack = dpl < cpl;
    bool from_vm86 = env->eflags & VM_MASK;
    uint32_t ss = 0, ss1 = 0, ss2 = 0;
    StackAccess st = {env, 0, 0, 0, 0, x86_mmu_index_pl(env, unsigned(dpl))};
    if (new_stack) {
        uint32_t esp;
        get_ss_esp_from_tss(env, &ss, &esp, dpl, 0);
        if ((ss & 0xfffc) == 0) {
            raise_exception_err(env, EXCP0A_TSS, 0);
        }
        if ((int(ss) & 3) != dpl || !load_segment(env, &ss1, &ss2, ss) ||
            int((ss2 >> DESC_DPL_SHIFT) & 3) != dpl || !(ss2 & DESC_S_MASK) ||
            (ss2 & DESC_CS_MASK) || !(ss2 & DESC_W_MASK) || !(ss2 & DESC_P_MASK)) {
            raise_exception_err(env, EXCP0A_TSS, int(ss & 0xfffc));
        }
        st.ss_base = get_seg_base(ss1, ss2);
        st.sp = esp;
        st.sp_mask = get_sp_mask(ss2);
    } else {
        if (from_vm86) {
            raise_exception_err(env, EXCP0D_GPF, int(selector & 0xfffc));
        }
        st.ss_base = env->segs[R_SS].base;
        st.sp = env->regs[R_ESP];
        st.sp_mask = get_sp_mask(env->segs[R_SS].flags);
    }

    bool big = type & 8;
    uint32_t eflags = cpu_compute_eflags(env) & ~RF_MASK;
    if (!is_int && exception_is_fault(intno)) {
        eflags |= RF_MASK;
    }
    if (new_stack) {
        if (from_vm86) {
            st.push(big, env->segs[R_GS].selector);
            st.push(big, env->segs[R_FS].selector);
            st.push(big, env->segs[R_DS].selector);
            st.push(big, env->segs[R_ES].selector);
        }
        st.push(big, env->segs[R_SS].selector);
        st.push(big, env->regs[R_ESP]);
    }
    st.push(big, eflags);
    st.push(big, env->segs[R_CS].selector);
    st.push(big, old_eip);
    if (has_error_code) {
        st.push(big, uint32_t(error_code));
    }

    // Every check and push succeeded: commit.
    if (!(type & 1)) {
        env->eflags &= ~IF_MASK;
    }
    env->eflags &= ~(TF_MASK | VM_MASK | RF_MASK | NT_MASK);
    if (new_stack) {
        if (from_vm86) {
            for (int seg : {R_ES, R_DS, R_FS, R_GS}) {
                cpu_x86_load_seg_cache(env, seg, 0, 0, 0, 0);
            }
        }
        cpu_x86_load_seg_cache(env, R_SS, (ss & ~3u) | uint32_t(dpl), get_seg_base(ss1, ss2),
                               get_seg_limit(ss1, ss2), ss2);
    }
    st.write_esp();
    cpu_x86_load_seg_cache(env, R_CS, (selector & ~3u) | uint32_t(dpl), get_seg_base(c1, c2),
                           get_seg_limit(c1, c2), c2);
    env->eip = offset;
}

} // namespace

namespace
{

// Deliveries logged so far, process-wide.
std::atomic<int> interrupt_log_count;

void log_delivery(X86CPU *cpu, int intno, int is_int, int error_code, int is_hw)
{
    CPUX86State *env = &cpu->env;
    FILE *f = zuvo_log_trylock();
    if (!f) {
        return;
    }
    const char *name = is_hw ? "IRQ" : is_int && intno > 31 ? "INT" : x86_exception_name(intno);
    fprintf(f, "%6d: v=%02x (%s) e=%04x i=%d cpl=%d IP=%04x:%08x pc=%08x SP=%04x:%08x",
            interrupt_log_count.load(), intno, name, error_code, is_int, env->hflags & HF_CPL_MASK,
            env->segs[R_CS].selector, env->eip, uint32_t(env->segs[R_CS].base + env->eip),
            env->segs[R_SS].selector, env->regs[R_ESP]);
    if (intno == EXCP0E_PAGE) {
        fprintf(f, " CR2=%08x", env->cr[2]);
    } else {
        fprintf(f, " env->regs[R_EAX]=%08x", env->regs[R_EAX]);
    }
    fprintf(f, "\n");
    x86_cpu_dump_state(&cpu->parent_obj, f, CPU_DUMP_CCOP);
    zuvo_log_unlock(f);
    interrupt_log_count++;
}

} // namespace

void do_interrupt_all(X86CPU *cpu, int intno, int is_int, int error_code, target_ulong next_eip,
                      int is_hw)
{
    CPUX86State *env = &cpu->env;
    uint32_t from = env->eip + env->segs[R_CS].base;
    bool pe = env->cr[0] & CR0_PE_MASK;
    if (unlikely(zuvo_loglevel_mask(CPU_LOG_INT)) && pe) {
        log_delivery(cpu, intno, is_int, error_code, is_hw);
    }
    if (env->hflags & HF_GUEST_MASK) {
        handle_even_inj(env, intno, is_int, error_code, is_hw, !pe);
    }
    if (pe) {
        do_interrupt_protected(env, intno, is_int, error_code, next_eip, is_hw);
    } else {
        do_interrupt_real(env, intno, is_int, next_eip);
    }
    if (env->hflags & HF_GUEST_MASK) {
        svm_event_delivered(env);
    }
    zuvo_plugin_vcpu_interrupt_cb(&cpu->parent_obj, from);
}

void do_interrupt_x86_hardirq(CPUX86State *env, int intno, int is_hw)
{
    do_interrupt_all(env_archcpu(env), intno, 0, 0, 0, is_hw);
}

void x86_cpu_do_interrupt(CPUState *cs)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;
    if (cs->exception_index == EXCP_VMEXIT) {
        assert(env->old_exception == -1);
        do_vmexit(env);
        return;
    }
    do_interrupt_all(cpu, cs->exception_index, env->exception_is_int, env->error_code,
                     env->exception_next_eip, 0);
    env->old_exception = -1;
}

void target_i386_helper_syscall(CPUX86State *env, int next_eip_addend)
{
    if (!(env->efer & MSR_EFER_SCE)) {
        raise_exception_err_ra(env, EXCP06_ILLOP, 0, GETPC());
    }
    uint32_t selector = uint32_t(env->star >> 32) & 0xffff;
    env->regs[R_ECX] = env->eip + uint32_t(next_eip_addend);
    env->eflags &= ~(IF_MASK | RF_MASK | VM_MASK);
    cpu_x86_load_seg_cache(env, R_CS, selector & 0xfffc, 0, 0xffffffff, 0xc09b00);
    cpu_x86_load_seg_cache(env, R_SS, (selector + 8) & 0xfffc, 0, 0xffffffff, 0xc09300);
    env->eip = uint32_t(env->star);
}

void target_i386_helper_sysret(CPUX86State *env, int)
{
    if (!(env->efer & MSR_EFER_SCE)) {
        raise_exception_err_ra(env, EXCP06_ILLOP, 0, GETPC());
    }
    if (!(env->cr[0] & CR0_PE_MASK) || (env->hflags & HF_CPL_MASK) != 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, GETPC());
    }
    uint32_t selector = uint32_t(env->star >> 48) & 0xffff;
    env->eflags |= IF_MASK;
    cpu_x86_load_seg_cache(env, R_CS, selector | 3, 0, 0xffffffff, 0xc0fb00);
    env->eip = env->regs[R_ECX];
    cpu_x86_load_seg_cache(env, R_SS, (selector + 8) | 3, 0, 0xffffffff, 0xc0f300);
}

// ---- Segment loads and descriptor queries ------------------------------------------

namespace
{

int desc_dpl(uint32_t e2)
{
    return int(e2 >> DESC_DPL_SHIFT) & 3;
}

int desc_type(uint32_t e2)
{
    return int(e2 >> DESC_TYPE_SHIFT) & 0xf;
}

// Linear address of SELECTOR's descriptor in its table.
target_ulong desc_addr(const CPUX86State *env, uint32_t selector)
{
    const SegmentCache *dt = (selector & 4) ? &env->ldt : &env->gdt;
    return dt->base + (selector & ~7u);
}

void store_desc_high(CPUX86State *env, uint32_t selector, uint32_t e2, uintptr_t ra)
{
    x86_linear_stl(env, desc_addr(env, selector) + 4, e2, cpu_mmu_index_kernel(env), ra);
}

// The system descriptor of LLDT and LTR from the GDT: #GP for a local or
// out-of-table selector or one whose descriptor fails TYPE_OK, #NP when it
// is not present.
void load_gdt_desc(CPUX86State *env, uint32_t selector, uint32_t *e1, uint32_t *e2,
                   bool (*type_ok)(uint32_t e2), uintptr_t ra)
{
    int err = int(selector & 0xfffc);
    if ((selector & 4) || (selector & ~7u) + 7 > env->gdt.limit) {
        raise_exception_err_ra(env, EXCP0D_GPF, err, ra);
    }
    int mmu_idx = cpu_mmu_index_kernel(env);
    target_ulong ptr = env->gdt.base + (selector & ~7u);
    *e1 = x86_linear_ldl(env, ptr, mmu_idx, ra);
    *e2 = x86_linear_ldl(env, ptr + 4, mmu_idx, ra);
    if (!type_ok(*e2)) {
        raise_exception_err_ra(env, EXCP0D_GPF, err, ra);
    }
    if (!(*e2 & DESC_P_MASK)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, err, ra);
    }
}

void load_seg_cache_raw_dt(SegmentCache *sc, uint32_t e1, uint32_t e2)
{
    sc->base = get_seg_base(e1, e2);
    sc->limit = get_seg_limit(e1, e2);
    sc->flags = e2;
}

// DPL at least CPL and RPL: the privilege rule of the queries.
bool query_privileged(const CPUX86State *env, uint32_t selector, uint32_t e2)
{
    int dpl = desc_dpl(e2);
    return dpl >= int(env->hflags & HF_CPL_MASK) && dpl >= int(selector & 3);
}

// The descriptor a query looks at; false (ZF = 0) for a null selector or
// one beyond its table.
bool query_desc(CPUX86State *env, uint32_t selector, uint32_t *e1, uint32_t *e2, uintptr_t ra)
{
    if ((selector & 0xfffc) == 0) {
        return false;
    }
    return load_segment_ra(env, e1, e2, selector, ra) == 0;
}

// LSL and LAR: code and data segments alike, system types from TYPES.
bool limit_or_rights_visible(const CPUX86State *env, uint32_t selector, uint32_t e2, uint32_t types)
{
    if (e2 & DESC_S_MASK) {
        if ((e2 & DESC_CS_MASK) && (e2 & DESC_C_MASK)) {
            return true;
        }
        return query_privileged(env, selector, e2);
    }
    return (types >> desc_type(e2) & 1) && query_privileged(env, selector, e2);
}

// LAR and LSL find the flags already computed (the translator sees to it).
target_ulong set_zf_in_cc_src(CPUX86State *env, bool ok, target_ulong result)
{
    assert(env->cc_op == CC_OP_EFLAGS);
    env->cc_src = ok ? (env->cc_src | CC_Z) : (env->cc_src & ~uint32_t(CC_Z));
    return ok ? result : 0;
}

void set_zf_computed(CPUX86State *env, bool ok)
{
    uint32_t eflags = cpu_cc_compute_all(env);
    env->cc_src = ok ? (eflags | CC_Z) : (eflags & ~uint32_t(CC_Z));
    env->cc_op = CC_OP_EFLAGS;
}

} // namespace

void target_i386_helper_load_seg(CPUX86State *env, int seg_reg, int selector_in)
{
    uintptr_t ra = GETPC();
    uint32_t selector = uint32_t(selector_in) & 0xffff;
    int cpl = env->hflags & HF_CPL_MASK;
    int err = int(selector & 0xfffc);

    if ((selector & 0xfffc) == 0) {
        if (seg_reg == R_SS) {
            raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
        }
        cpu_x86_load_seg_cache(env, seg_reg, selector, 0, 0, 0);
        return;
    }
    uint32_t e1, e2;
    if (load_segment_ra(env, &e1, &e2, selector, ra) != 0 || !(e2 & DESC_S_MASK)) {
        raise_exception_err_ra(env, EXCP0D_GPF, err, ra);
    }
    int rpl = int(selector & 3);
    int dpl = desc_dpl(e2);
    if (seg_reg == R_SS) {
        if ((e2 & DESC_CS_MASK) || !(e2 & DESC_W_MASK) || rpl != cpl || dpl != cpl) {
            raise_exception_err_ra(env, EXCP0D_GPF, err, ra);
        }
    } else {
        if ((e2 & (DESC_CS_MASK | DESC_R_MASK)) == DESC_CS_MASK) {
            raise_exception_err_ra(env, EXCP0D_GPF, err, ra);
        }
        bool conforming_code = (e2 & DESC_CS_MASK) && (e2 & DESC_C_MASK);
        if (!conforming_code && (dpl < cpl || dpl < rpl)) {
            raise_exception_err_ra(env, EXCP0D_GPF, err, ra);
        }
    }
    if (!(e2 & DESC_P_MASK)) {
        raise_exception_err_ra(env, seg_reg == R_SS ? EXCP0C_STACK : EXCP0B_NOSEG, err, ra);
    }
    if (!(e2 & DESC_A_MASK)) {
        e2 |= DESC_A_MASK;
        store_desc_high(env, selector, e2, ra);
    }
    cpu_x86_load_seg_cache(env, seg_reg, selector, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
}

void target_i386_helper_lldt(CPUX86State *env, int selector_in)
{
    uintptr_t ra = GETPC();
    uint32_t selector = uint32_t(selector_in) & 0xffff;
    if ((selector & 0xfffc) == 0) {
        env->ldt.base = 0;
        env->ldt.limit = 0;
    } else {
        uint32_t e1, e2;
        load_gdt_desc(
            env, selector, &e1, &e2, [](uint32_t e2) { return (e2 & 0x1f00) == 0x200; }, ra);
        load_seg_cache_raw_dt(&env->ldt, e1, e2);
    }
    env->ldt.selector = selector;
}

void target_i386_helper_ltr(CPUX86State *env, int selector_in)
{
    uintptr_t ra = GETPC();
    uint32_t selector = uint32_t(selector_in) & 0xffff;
    if ((selector & 0xfffc) == 0) {
        env->tr.base = 0;
        env->tr.limit = 0;
        env->tr.flags = 0;
    } else {
        uint32_t e1, e2;
        // Only an available TSS: a busy one is refused.
        load_gdt_desc(
            env, selector, &e1, &e2,
            [](uint32_t e2) {
                return !(e2 & DESC_S_MASK) && (desc_type(e2) == 1 || desc_type(e2) == 9);
            },
            ra);
        load_seg_cache_raw_dt(&env->tr, e1, e2);
        store_desc_high(env, selector, e2 | DESC_TSS_BUSY_MASK, ra);
    }
    env->tr.selector = selector;
}

namespace
{

// LSL (WANT_LIMIT) and LAR: the system types each shows, then the result.
target_ulong limit_or_rights(CPUX86State *env, target_ulong selector1, bool want_limit,
                             uintptr_t ra)
{
    // Available and busy TSSs and LDTs; LAR also shows call and task gates.
    constexpr uint32_t lsl_types = (1 << 1) | (1 << 2) | (1 << 3) | (1 << 9) | (1 << 11);
    constexpr uint32_t lar_types = lsl_types | (1 << 4) | (1 << 5) | (1 << 12);
    uint32_t selector = selector1 & 0xffff;
    uint32_t e1 = 0, e2 = 0;
    bool ok = query_desc(env, selector, &e1, &e2, ra) &&
              limit_or_rights_visible(env, selector, e2, want_limit ? lsl_types : lar_types);
    return set_zf_in_cc_src(env, ok, want_limit ? get_seg_limit(e1, e2) : e2 & 0x00f0ff00);
}

} // namespace

target_ulong target_i386_helper_lsl(CPUX86State *env, target_ulong selector1)
{
    return limit_or_rights(env, selector1, true, GETPC());
}

target_ulong target_i386_helper_lar(CPUX86State *env, target_ulong selector1)
{
    return limit_or_rights(env, selector1, false, GETPC());
}

void target_i386_helper_verr(CPUX86State *env, target_ulong selector1)
{
    uintptr_t ra = GETPC();
    uint32_t selector = selector1 & 0xffff;
    uint32_t e1 = 0, e2 = 0;
    bool ok = query_desc(env, selector, &e1, &e2, ra) && (e2 & DESC_S_MASK);
    if (ok && (e2 & DESC_CS_MASK)) {
        ok = (e2 & DESC_R_MASK) && ((e2 & DESC_C_MASK) || query_privileged(env, selector, e2));
    } else if (ok) {
        ok = query_privileged(env, selector, e2);
    }
    set_zf_computed(env, ok);
}

void target_i386_helper_verw(CPUX86State *env, target_ulong selector1)
{
    uintptr_t ra = GETPC();
    uint32_t selector = selector1 & 0xffff;
    uint32_t e1 = 0, e2 = 0;
    bool ok = query_desc(env, selector, &e1, &e2, ra) && (e2 & DESC_S_MASK) &&
              !(e2 & DESC_CS_MASK) && (e2 & DESC_W_MASK) && query_privileged(env, selector, e2);
    set_zf_computed(env, ok);
}

// ---- SYSENTER and SYSEXIT --------------------------------------------------------------

void target_i386_helper_sysenter(CPUX86State *env)
{
    if (env->sysenter_cs == 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, GETPC());
    }
    env->eflags &= ~(VM_MASK | IF_MASK | RF_MASK);
    cpu_x86_load_seg_cache(env, R_CS, env->sysenter_cs & 0xfffc, 0, 0xffffffff, 0xc09b00);
    cpu_x86_load_seg_cache(env, R_SS, (env->sysenter_cs + 8) & 0xfffc, 0, 0xffffffff, 0xc09300);
    env->regs[R_ESP] = env->sysenter_esp;
    env->eip = env->sysenter_eip;
}

void target_i386_helper_sysexit(CPUX86State *env, int)
{
    if (env->sysenter_cs == 0 || (env->hflags & HF_CPL_MASK) != 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, GETPC());
    }
    cpu_x86_load_seg_cache(env, R_CS, ((env->sysenter_cs + 16) & 0xfffc) | 3, 0, 0xffffffff,
                           0xc0fb00);
    cpu_x86_load_seg_cache(env, R_SS, ((env->sysenter_cs + 24) & 0xfffc) | 3, 0, 0xffffffff,
                           0xc0f300);
    env->regs[R_ESP] = env->regs[R_ECX];
    env->eip = env->regs[R_EDX];
}

void load_seg_vm(CPUX86State *env, int seg, int selector)
{
    uint32_t sel = uint32_t(selector) & 0xffff;
    cpu_x86_load_seg_cache(env, seg, sel, sel << 4, 0xffff,
                           DESC_P_MASK | DESC_S_MASK | DESC_W_MASK | DESC_A_MASK |
                               (3 << DESC_DPL_SHIFT));
}
