// Far transfers.  Every check and every stack access that can fault comes
// before the first register change, so a fault restarts the instruction
// with the state untouched (the direct far CALL checks the offset after its
// pushes, which then stay in memory while ESP does not move).
#include "util/osdep.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/cc-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/far-helper.h"
#include "target/i386/tcg/mmu-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target/i386/tcg/task-helper.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// Carries out far jumps, calls, returns and IRET by reading the target's two descriptor words,
// judging type, privilege and presence, then loading CS and EIP. Jumps and calls split on the S
// bit: code segments go through check_direct_code, system descriptors through
// far_through_system_descriptor, which either completes a task switch or leaves a call gate for
// its caller to follow. Protected-mode returns meet in helper_ret_protected, except an IRET from a
// nested task, which switches tasks. Pushes and pops move a local StackAccess pointer that reaches
// ESP only at write_esp.
int dpl_of(uint32_t e2)
{
    return int(e2 >> DESC_DPL_SHIFT) & 3;
}

// The S bit is left out, so test DESC_S_MASK first: code and data segments reuse the same sixteen
// numbers.
int type_of(uint32_t e2)
{
    return int(e2 >> DESC_TYPE_SHIFT) & 0xf;
}

// The error code is the selector without its RPL bits: 0x1b is reported as 0x18.
[[noreturn]] void gp(CPUX86State *env, uint32_t selector, uintptr_t ra)
{
    raise_exception_err_ra(env, EXCP0D_GPF, int(selector & 0xfffc), ra);
}

void read_desc_or_gp(CPUX86State *env, uint32_t selector, uint32_t *e1, uint32_t *e2, uintptr_t ra)
{
    if (load_segment_ra(env, e1, e2, selector, ra) != 0) {
        gp(env, selector, ra);
    }
}

// The code-segment rules of a direct far JMP or CALL.
void check_direct_code(CPUX86State *env, uint32_t selector, uint32_t e2, uintptr_t ra)
{
    int cpl = env->hflags & HF_CPL_MASK;
    int dpl = dpl_of(e2);
    if (!(e2 & DESC_CS_MASK)) {
        gp(env, selector, ra);
    }
    // A conforming segment may be entered from its own or a less privileged level, and the
    // selector's RPL is ignored. A nonconforming one needs DPL equal to CPL and an RPL no greater
    // than CPL.
    if (e2 & DESC_C_MASK) {
        if (dpl > cpl) {
            gp(env, selector, ra);
        }
    } else if (int(selector & 3) > cpl || dpl != cpl) {
        gp(env, selector, ra);
    }
    // Presence is tested last, so a privilege violation on an absent segment reports #GP rather
    // than #NP.
    if (!(e2 & DESC_P_MASK)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, int(selector & 0xfffc), ra);
    }
}

// A gate or TSS used from the current privilege: DPL at least CPL and RPL.
void check_gate_privilege(CPUX86State *env, uint32_t selector, uint32_t e2, uintptr_t ra)
{
    int dpl = dpl_of(e2);
    // The weaker of CPL and RPL decides: at CPL 0, a selector with RPL 3 still cannot use a gate
    // of DPL 0.
    if (dpl < int(env->hflags & HF_CPL_MASK) || dpl < int(selector & 3)) {
        gp(env, selector, ra);
    }
}

// Available 16-bit TSS, task gate and available 32-bit TSS. The busy types 3 and 11 are left out,
// so a jump or call to a running task ends in #GP.
bool is_task_type(int type)
{
    return type == 1 || type == 5 || type == 9;
}

// A segment register left pointing at a more privileged segment after a
// return to an outer level becomes null.
void validate_seg(CPUX86State *env, int seg_reg, int cpl)
{
    SegmentCache *sc = &env->segs[seg_reg];
    // FS and GS already holding a null selector keep their cached base and flags.
    if ((seg_reg == R_FS || seg_reg == R_GS) && (sc->selector & 0xfffc) == 0) {
        return;
    }
    // The cached flags are judged, not the descriptor table. With a new level of 3, a data segment
    // of DPL 0 is nulled and one of DPL 3 stays; conforming code is exempt because its DPL does
    // not restrict outer levels.
    uint32_t e2 = sc->flags;
    if (!(e2 & DESC_CS_MASK) || !(e2 & DESC_C_MASK)) {
        if (dpl_of(e2) < cpl) {
            cpu_x86_load_seg_cache(env, seg_reg, 0, sc->base, sc->limit, e2 & ~DESC_P_MASK);
        }
    }
}

// Chooses the EFLAGS bits IRET may change. It reads IOPL from the current EFLAGS, so it must run
// before the popped value is loaded, and cpl must be the level IRET started from. With IOPL 0 and
// CPL 3, the popped IF is ignored.
uint32_t iret_eflags_mask(const CPUX86State *env, int cpl, int shift)
{
    int iopl = int(env->eflags >> IOPL_SHIFT) & 3;
    uint32_t mask = TF_MASK | AC_MASK | ID_MASK | RF_MASK | NT_MASK;
    if (cpl == 0) {
        mask |= IF_MASK | IOPL_MASK;
    } else if (cpl <= iopl) {
        mask |= IF_MASK;
    }
    // A 16-bit IRET popped only the low half, so RF, AC and ID, which lie above bit 15, must stay
    // as they are.
    return shift ? mask : mask & 0xffff;
}

// A far JMP or CALL to a system descriptor: a task state segment or task
// gate switches tasks (true); anything but a call gate faults; a call gate
// passes its privilege and presence checks and is followed by the caller.
bool far_through_system_descriptor(CPUX86State *env, uint32_t new_cs, uint32_t e1, uint32_t e2,
                                   int source, target_ulong next_eip, uintptr_t ra)
{
    int type = type_of(e2);
    if (is_task_type(type)) {
        check_gate_privilege(env, new_cs, e2, ra);
        switch_tss_ra(env, int(new_cs), e1, e2, source, next_eip, false, 0, ra);
        return true;
    }
    if (type != 4 && type != 12) {
        gp(env, new_cs, ra);
    }
    check_gate_privilege(env, new_cs, e2, ra);
    if (!(e2 & DESC_P_MASK)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, int(new_cs & 0xfffc), ra);
    }
    return false;
}

} // namespace

// Jumps directly or through a gate, at unchanged privilege either way. CS, its cache and EIP are
// written only after the final limit check.
void target_i386_helper_ljmp_protected(CPUX86State *env, int new_cs_in, target_ulong new_eip,
                                       target_ulong next_eip)
{
    // GETPC must be evaluated in the helper itself: one level deeper it would give an address
    // inside this code instead of the helper's caller.
    uintptr_t ra = GETPC();
    uint32_t new_cs = uint32_t(new_cs_in) & 0xffff;
    int cpl = env->hflags & HF_CPL_MASK;
    uint32_t e1, e2;

    // Selectors 0 to 3 are all null, since the RPL bits do not count.
    if ((new_cs & 0xfffc) == 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    read_desc_or_gp(env, new_cs, &e1, &e2, ra);
    if (e2 & DESC_S_MASK) {
        check_direct_code(env, new_cs, e2, ra);
        uint32_t limit = get_seg_limit(e1, e2);
        // The limit is the last valid offset: with limit 0xffff, 0xffff passes and 0x10000 faults.
        if (new_eip > limit) {
            raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
        }
        // The RPL field of CS takes the current CPL, not the selector's own bits: conforming code
        // at 0x08 entered from CPL 3 is loaded as 0x0b.
        cpu_x86_load_seg_cache(env, R_CS, (new_cs & 0xfffc) | uint32_t(cpl), get_seg_base(e1, e2),
                               limit, e2);
        env->eip = new_eip;
        return;
    }
    if (far_through_system_descriptor(env, new_cs, e1, e2, SWITCH_TSS_JMP, next_eip, ra)) {
        return;
    }
    int type = type_of(e2);
    // The gate replaces the instruction's offset. With e1 0x00081234 and e2 0x00408c00, type 12
    // gives selector 0x08 and offset 0x00401234; a type 4 gate would use only 0x1234. Both must be
    // taken before e1 and e2 are overwritten with the target's descriptor.
    uint32_t gate_cs = e1 >> 16;
    new_eip = e1 & 0xffff;
    if (type == 12) {
        new_eip |= e2 & 0xffff0000;
    }
    read_desc_or_gp(env, gate_cs, &e1, &e2, ra);
    int dpl = dpl_of(e2);
    // A jump cannot raise privilege even through a gate, so nonconforming code must have exactly
    // DPL equal to CPL.
    if ((e2 & (DESC_S_MASK | DESC_CS_MASK)) != (DESC_S_MASK | DESC_CS_MASK) ||
        ((e2 & DESC_C_MASK) ? dpl > cpl : dpl != cpl) || !(e2 & DESC_P_MASK)) {
        // Even a target that is not present is a #GP here.
        gp(env, gate_cs, ra);
    }
    uint32_t limit = get_seg_limit(e1, e2);
    if (new_eip > limit) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    cpu_x86_load_seg_cache(env, R_CS, (gate_cs & 0xfffc) | uint32_t(cpl), get_seg_base(e1, e2),
                           limit, e2);
    env->eip = new_eip;
}

void target_i386_helper_lcall_real(CPUX86State *env, uint32_t new_cs, target_ulong new_eip,
                                   int shift, uint32_t next_eip)
{
    StackAccess sa = stack_of(env, x86_mmu_index_pl(env, 0), GETPC());
    // CS goes first so that the return offset ends on top, where the far return pops it first.
    sa.push(shift, env->segs[R_CS].selector);
    sa.push(shift, next_eip);
    sa.write_esp();
    env->eip = new_eip;
    env->segs[R_CS].selector = new_cs & 0xffff;
    // Real-mode bases are the selector times 16: 0x1234 gives 0x12340. Cached limit and flags are
    // left alone.
    env->segs[R_CS].base = (new_cs & 0xffff) << 4;
}

// Calls directly at the same level or through a call gate, which may lead inward and switch
// stacks. The return address is next_eip with the old CS, so CS must not be reloaded before the
// pushes.
void target_i386_helper_lcall_protected(CPUX86State *env, int new_cs_in, target_ulong new_eip,
                                        int shift, target_ulong next_eip)
{
    uintptr_t ra = GETPC();
    uint32_t new_cs = uint32_t(new_cs_in) & 0xffff;
    int cpl = env->hflags & HF_CPL_MASK;
    uint32_t e1, e2;

    if ((new_cs & 0xfffc) == 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    read_desc_or_gp(env, new_cs, &e1, &e2, ra);
    if (e2 & DESC_S_MASK) {
        check_direct_code(env, new_cs, e2, ra);
        StackAccess sa = stack_of(env, x86_mmu_index_pl(env, unsigned(cpl)), ra);
        sa.push(shift, env->segs[R_CS].selector);
        sa.push(shift, next_eip);
        uint32_t limit = get_seg_limit(e1, e2);
        if (new_eip > limit) {
            gp(env, new_cs, ra);
        }
        sa.write_esp();
        cpu_x86_load_seg_cache(env, R_CS, (new_cs & 0xfffc) | uint32_t(cpl), get_seg_base(e1, e2),
                               limit, e2);
        env->eip = new_eip;
        return;
    }

    if (far_through_system_descriptor(env, new_cs, e1, e2, SWITCH_TSS_CALL, next_eip, ra)) {
        return;
    }
    int type = type_of(e2);
    // The gate's size decides, whatever the instruction's.
    bool big = type == 12;
    // Five bits, so 0 to 31 parameters, counted in units of the gate's size and not in bytes.
    int param_count = int(e2 & 0x1f);
    uint32_t selector = e1 >> 16;
    uint32_t offset = (e2 & 0xffff0000) | (e1 & 0x0000ffff);

    if ((selector & 0xfffc) == 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    read_desc_or_gp(env, selector, &e1, &e2, ra);
    int dpl = dpl_of(e2);
    // A call gate leads to the same or a more privileged level, never outward, hence the refusal
    // of DPL above CPL.
    if (!(e2 & DESC_S_MASK) || !(e2 & DESC_CS_MASK) || dpl > cpl) {
        gp(env, selector, ra);
    }
    if (!(e2 & DESC_P_MASK)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, int(selector & 0xfffc), ra);
    }

    StackAccess sa;
    // Only nonconforming code of a more privileged level brings its own stack; otherwise the frame
    // goes on the current one.
    bool new_stack = !(e2 & DESC_C_MASK) && dpl < cpl;
    uint32_t ss = 0, ss_e1 = 0, ss_e2 = 0;
    if (new_stack) {
        uint32_t sp;
        get_ss_esp_from_tss(env, &ss, &sp, dpl, ra);
        if ((ss & 0xfffc) == 0) {
            raise_exception_err_ra(env, EXCP0A_TSS, 0, ra);
        }
        // The order of the tests matters: load_segment_ra must fill ss_e1 and ss_e2 before the
        // later terms read them. The stack's RPL and DPL must both equal the new level, and
        // failures are blamed on the TSS that supplied the selector.
        if (int(ss & 3) != dpl || load_segment_ra(env, &ss_e1, &ss_e2, ss, ra) != 0 ||
            dpl_of(ss_e2) != dpl || !(ss_e2 & DESC_S_MASK) || (ss_e2 & DESC_CS_MASK) ||
            !(ss_e2 & DESC_W_MASK) || !(ss_e2 & DESC_P_MASK)) {
            raise_exception_err_ra(env, EXCP0A_TSS, int(ss & 0xfffc), ra);
        }
        sa = {env,
              ra,
              get_seg_base(ss_e1, ss_e2),
              sp,
              get_sp_mask(ss_e2),
              x86_mmu_index_pl(env, unsigned(dpl))};
        // The parameters come from the caller's stack with its own rights.
        StackAccess caller = stack_of(env, x86_cpu_mmu_index(env), ra);
        // SS and ESP here are still the caller's, because nothing is committed yet. They lie
        // deepest in the new frame, below which come parameters, CS and EIP.
        sa.push(big, env->segs[R_SS].selector);
        sa.push(big, env->regs[R_ESP]);
        int size = big ? 4 : 2;
        // Copying from the last parameter down keeps the caller's layout: with two 32-bit
        // parameters it reads ESP+4, then ESP+0, so the first one ends at the lowest address. The
        // offset wraps by the caller's stack mask before the base is added.
        for (int i = param_count - 1; i >= 0; i--) {
            target_ulong addr =
                caller.ss_base + ((env->regs[R_ESP] + uint32_t(i * size)) & caller.sp_mask);
            uint32_t val = big ? x86_linear_ldl(env, addr, caller.mmu_index, ra)
                               : x86_linear_lduw(env, addr, caller.mmu_index, ra);
            sa.push(big, val);
        }
    } else {
        sa = stack_of(env, x86_mmu_index_pl(env, unsigned(cpl)), ra);
    }
    sa.push(big, env->segs[R_CS].selector);
    sa.push(big, next_eip);

    // Every access done: commit.
    if (new_stack) {
        cpu_x86_load_seg_cache(env, R_SS, (ss & ~3u) | uint32_t(dpl), get_seg_base(ss_e1, ss_e2),
                               get_seg_limit(ss_e1, ss_e2), ss_e2);
    }
    cpu_x86_load_seg_cache(env, R_CS, (selector & ~3u) | uint32_t(dpl), get_seg_base(e1, e2),
                           get_seg_limit(e1, e2), e2);
    sa.write_esp();
    env->eip = offset;
}

// Shared body of far RET and protected IRET. The caller passes its own return address, and addend
// is the number of parameter bytes to release, zero for IRET.
void helper_ret_protected(CPUX86State *env, int shift, int is_iret, int addend, uintptr_t retaddr)
{
    int cpl = env->hflags & HF_CPL_MASK;
    StackAccess sa = stack_of(env, x86_mmu_index_pl(env, unsigned(cpl)), retaddr);
    uint32_t new_eip = sa.pop(shift);
    uint32_t new_cs = sa.pop(shift) & 0xffff;
    uint32_t new_eflags = 0;
    if (is_iret) {
        new_eflags = sa.pop(shift);
        // At any other CPL a popped VM bit is not honoured: the ordinary return follows, and its
        // flag mask leaves VM out.
        if (shift && (new_eflags & VM_MASK) && cpl == 0) {
            // Back to virtual-8086 mode.
            uint32_t new_esp = sa.popl();
            uint32_t new_ss = sa.popl();
            uint32_t new_es = sa.popl();
            uint32_t new_ds = sa.popl();
            uint32_t new_fs = sa.popl();
            uint32_t new_gs = sa.popl();
            cpu_load_eflags(env, int(new_eflags), 0x3e7300);
            load_seg_vm(env, R_CS, int(new_cs));
            load_seg_vm(env, R_SS, int(new_ss));
            load_seg_vm(env, R_ES, int(new_es));
            load_seg_vm(env, R_DS, int(new_ds));
            load_seg_vm(env, R_FS, int(new_fs));
            load_seg_vm(env, R_GS, int(new_gs));
            env->eip = new_eip & 0xffff;
            // Written directly, because sa still describes the stack being left.
            env->regs[R_ESP] = new_esp;
            return;
        }
    }

    if ((new_cs & 0xfffc) == 0) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, retaddr);
    }
    uint32_t e1, e2;
    read_desc_or_gp(env, new_cs, &e1, &e2, retaddr);
    int rpl = int(new_cs & 3);
    int dpl = dpl_of(e2);
    // A return may stay level or go outward, never inward, so RPL below CPL faults.
    if (!(e2 & DESC_S_MASK) || !(e2 & DESC_CS_MASK) || rpl < cpl ||
        ((e2 & DESC_C_MASK) ? dpl > rpl : dpl != rpl)) {
        gp(env, new_cs, retaddr);
    }
    if (!(e2 & DESC_P_MASK)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, int(new_cs & 0xfffc), retaddr);
    }
    // On an outward return the parameters lie between CS and the saved ESP, so they must be
    // skipped before that ESP is popped. They are skipped again on the outer stack: a RET of 8
    // bytes moves both pointers by 8.
    sa.sp += uint32_t(addend);

    if (rpl == cpl) {
        cpu_x86_load_seg_cache(env, R_CS, new_cs, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
    } else {
        // Return to an outer level, with its own stack.
        uint32_t new_esp = sa.pop(shift);
        uint32_t new_ss = sa.pop(shift) & 0xffff;
        if ((new_ss & 0xfffc) == 0) {
            raise_exception_err_ra(env, EXCP0D_GPF, 0, retaddr);
        }
        uint32_t ss_e1, ss_e2;
        if (int(new_ss & 3) != rpl) {
            gp(env, new_ss, retaddr);
        }
        read_desc_or_gp(env, new_ss, &ss_e1, &ss_e2, retaddr);
        if (!(ss_e2 & DESC_S_MASK) || (ss_e2 & DESC_CS_MASK) || !(ss_e2 & DESC_W_MASK) ||
            dpl_of(ss_e2) != rpl) {
            gp(env, new_ss, retaddr);
        }
        if (!(ss_e2 & DESC_P_MASK)) {
            raise_exception_err_ra(env, EXCP0B_NOSEG, int(new_ss & 0xfffc), retaddr);
        }
        cpu_x86_load_seg_cache(env, R_SS, new_ss, get_seg_base(ss_e1, ss_e2),
                               get_seg_limit(ss_e1, ss_e2), ss_e2);
        cpu_x86_load_seg_cache(env, R_CS, new_cs, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
        // From here sa stands for the outer stack, so write_esp stores the popped ESP under the
        // new segment's mask. Nothing more is popped through it.
        sa.sp = new_esp;
        sa.sp_mask = get_sp_mask(ss_e2);
        for (int seg : {R_ES, R_DS, R_FS, R_GS}) {
            validate_seg(env, seg, rpl);
        }
        sa.sp += uint32_t(addend);
    }
    sa.write_esp();
    env->eip = new_eip;
    if (is_iret) {
        // cpl was read before CS changed, so an IRET from level 0 to 3 can still restore IF and
        // IOPL.
        cpu_load_eflags(env, int(new_eflags), int(iret_eflags_mask(env, cpl, shift)));
    }
}

void target_i386_helper_lret_protected(CPUX86State *env, int shift, int addend)
{
    helper_ret_protected(env, shift, 0, addend, GETPC());
}

void target_i386_helper_iret_real(CPUX86State *env, int shift)
{
    StackAccess sa = stack_of(env, x86_mmu_index_pl(env, 0), GETPC());
    uint32_t new_eip = sa.pop(shift);
    uint32_t new_cs = sa.pop(shift) & 0xffff;
    uint32_t new_eflags = sa.pop(shift);
    sa.write_esp();
    env->segs[R_CS].selector = new_cs;
    env->segs[R_CS].base = new_cs << 4;
    env->eip = new_eip;
    // The two masks differ by 0x3000, the IOPL field, which an IRET in virtual-8086 mode must not
    // change.
    uint32_t mask = (env->eflags & VM_MASK) ? 0x254300 : 0x257300;
    if (!shift) {
        mask &= 0xffff;
    }
    cpu_load_eflags(env, int(new_eflags), int(mask));
    // Completing an IRET lets NMIs in again; a fault in a pop leaves before this and keeps them
    // blocked.
    env->hflags2 &= ~HF2_NMI_MASK;
}

void target_i386_helper_iret_protected(CPUX86State *env, int shift, int next_eip)
{
    uintptr_t ra = GETPC();
    // NT marks a nested task: IRET then pops no frame but goes back to the task named by the link
    // in the first word of the current TSS, read with kernel rights whatever the CPL.
    if (env->eflags & NT_MASK) {
        uint32_t link = x86_linear_lduw(env, env->tr.base, cpu_mmu_index_kernel(env), ra);
        uint32_t e1, e2;
        // Bit 2 set would mean the LDT, where a TSS may not live. The mask 0x17 keeps S but drops
        // the size bit, so busy types 3 and 11 both compare equal to 3, while available ones fail.
        if ((link & 4) || load_segment_ra(env, &e1, &e2, link, ra) != 0 ||
            ((e2 >> DESC_TYPE_SHIFT) & 0x17) != 3) {
            raise_exception_err_ra(env, EXCP0A_TSS, int(link & 0xfffc), ra);
        }
        switch_tss_ra(env, int(link), e1, e2, SWITCH_TSS_IRET, uint32_t(next_eip), false, 0, ra);
    } else {
        helper_ret_protected(env, shift, 1, 0, ra);
    }
    env->hflags2 &= ~HF2_NMI_MASK;
}
