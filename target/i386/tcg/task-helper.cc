// Hardware task switches and the I/O permission check.  The old TSS is
// probed for store and the new one for load before either is touched, so a
// page fault there leaves the old task exactly as it was.
#include "util/osdep.h"
#include "system/system.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/access-helper.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target/i386/tcg/cc-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/mmu-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target/i386/tcg/task-helper.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// The register state a task switch moves between the two TSSs.
struct TaskState {
    // The zero defaults matter for a 16-bit TSS, which has no CR3, FS, GS or trap slot: FS and GS
    // then load as null selectors and no debug trap is raised.
    uint32_t eip = 0, eflags = 0, cr3 = 0;
    uint32_t regs[8] = {};
    uint32_t segs[6] = {};
    uint32_t ldt = 0;
    bool trap = false;
};

[[noreturn]] void raise_ts(CPUX86State *env, uint32_t selector, uintptr_t ra)
{
    // The error code drops the two RPL bits and keeps the table bit, so 0x2f is reported as 0x2c.
    raise_exception_err_ra(env, EXCP0A_TSS, int(selector & 0xfffc), ra);
}

void save_state(CPUX86State *env, X86Access *old, bool old32, uint32_t next_eip)
{
    target_ulong base = env->tr.base;
    uint32_t eflags = cpu_compute_eflags(env);
    if (old32) {
        access_stl(old, base + 0x20, next_eip);
        access_stl(old, base + 0x24, eflags);
        for (int i = 0; i < 8; i++) {
            access_stl(old, base + 0x28 + i * 4, env->regs[i]);
        }
        for (int i = 0; i < 6; i++) {
            // Selectors are 2 bytes in 4-byte slots, and the upper half of each slot is left as it
            // was. CR3 and the LDT selector are not written back.
            access_stw(old, base + 0x48 + i * 4, uint16_t(env->segs[i].selector));
        }
    } else {
        access_stw(old, base + 0x0e, uint16_t(next_eip));
        access_stw(old, base + 0x10, uint16_t(eflags));
        for (int i = 0; i < 8; i++) {
            access_stw(old, base + 0x12 + i * 2, uint16_t(env->regs[i]));
        }
        for (int i = 0; i < 4; i++) {
            access_stw(old, base + 0x22 + i * 2, uint16_t(env->segs[i].selector));
        }
    }
}

TaskState read_state(X86Access *nw, target_ulong base, bool new32)
{
    TaskState t;
    if (new32) {
        t.cr3 = access_ldl(nw, base + 0x1c);
        t.eip = access_ldl(nw, base + 0x20);
        t.eflags = access_ldl(nw, base + 0x24);
        for (int i = 0; i < 8; i++) {
            t.regs[i] = access_ldl(nw, base + 0x28 + i * 4);
        }
        for (int i = 0; i < 6; i++) {
            t.segs[i] = access_ldw(nw, base + 0x48 + i * 4);
        }
        t.ldt = access_ldw(nw, base + 0x60);
        // Bit 0 of this word is the trap flag. The word after it, at 0x66, is the I/O map base
        // that target_i386_helper_check_io reads.
        t.trap = access_ldw(nw, base + 0x64) & 1;
    } else {
        t.eip = access_ldw(nw, base + 0x0e);
        t.eflags = access_ldw(nw, base + 0x10);
        for (int i = 0; i < 8; i++) {
            t.regs[i] = access_ldw(nw, base + 0x12 + i * 2);
        }
        for (int i = 0; i < 4; i++) {
            t.segs[i] = access_ldw(nw, base + 0x22 + i * 2);
        }
        t.ldt = access_ldw(nw, base + 0x2a);
    }
    return t;
}

// One segment register of the new task, with the task-switch checks.
void tss_load_seg(CPUX86State *env, int seg_reg, uint32_t selector, int cpl, uintptr_t ra)
{
    if ((selector & 0xfffc) == 0) {
        if (seg_reg == R_SS || seg_reg == R_CS) {
            raise_exception_err_ra(env, EXCP0A_TSS, 0, ra);
        }
        // A null data selector is allowed. The register keeps the zero base, limit and flags that
        // switch_tss_ra gave it before the checks.
        return;
    }
    uint32_t e1, e2;
    if (load_segment_ra(env, &e1, &e2, selector, ra) != 0 || !(e2 & DESC_S_MASK)) {
        raise_ts(env, selector, ra);
    }
    int rpl = int(selector & 3);
    int dpl = int(e2 >> DESC_DPL_SHIFT) & 3;
    if (seg_reg == R_CS) {
        if (!(e2 & DESC_CS_MASK) || dpl != rpl) {
            raise_ts(env, selector, ra);
        }
    } else if (seg_reg == R_SS) {
        if ((e2 & DESC_CS_MASK) || !(e2 & DESC_W_MASK) || dpl != cpl || dpl != rpl) {
            raise_ts(env, selector, ra);
        }
    } else {
        if ((e2 & DESC_CS_MASK) && !(e2 & DESC_R_MASK)) {
            raise_ts(env, selector, ra);
        }
        // Data and non-conforming code obey the privilege rule.
        if (((e2 >> DESC_TYPE_SHIFT) & 0xf) < 12 && (dpl < cpl || dpl < rpl)) {
            raise_ts(env, selector, ra);
        }
    }
    // Presence is tested last, so a descriptor of the wrong type or privilege raises #TS even when
    // it is also absent.
    if (!(e2 & DESC_P_MASK)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, int(selector & 0xfffc), ra);
    }
    cpu_x86_load_seg_cache(env, seg_reg, selector, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
}

void load_new_ldt(CPUX86State *env, uint32_t selector, uintptr_t ra)
{
    // The selector goes in with an empty base and limit before its checks, so a fault below leaves
    // the new task with an empty LDT, not with the old task's.
    env->ldt = {selector & ~4u, 0, 0, 0};
    if (selector & 4) {
        raise_ts(env, selector, ra);
    }
    if ((selector & 0xfffc) == 0) {
        return;
    }
    uint32_t e1, e2;
    if (load_segment_ra(env, &e1, &e2, selector, ra) != 0 || (e2 & DESC_S_MASK) ||
        ((e2 >> DESC_TYPE_SHIFT) & 0xf) != 2 || !(e2 & DESC_P_MASK)) {
        raise_ts(env, selector, ra);
    }
    env->ldt.base = get_seg_base(e1, e2);
    env->ldt.limit = get_seg_limit(e1, e2);
    env->ldt.flags = e2;
}

} // namespace

void tss_set_busy(CPUX86State *env, int tss_selector, bool value, uintptr_t retaddr)
{
    // The busy bit is in the upper half of the 8-byte descriptor, hence the 4: selector 0x2b gives
    // GDT offset 0x28 + 4 = 0x2c.
    target_ulong ptr = env->gdt.base + (uint32_t(tss_selector) & ~7u) + 4;
    int mmu_idx = cpu_mmu_index_kernel(env);
    uint32_t e2 = x86_linear_ldl(env, ptr, mmu_idx, retaddr);
    e2 = value ? (e2 | DESC_TSS_BUSY_MASK) : (e2 & ~uint32_t(DESC_TSS_BUSY_MASK));
    x86_linear_stl(env, ptr, e2, mmu_idx, retaddr);
}

void switch_tss_ra(CPUX86State *env, int tss_selector_in, uint32_t e1, uint32_t e2, int source,
                   uint32_t next_eip, bool has_error_code, uint32_t error_code, uintptr_t retaddr)
{
    uint32_t tss_selector = uint32_t(tss_selector_in);
    int mmu_index = cpu_mmu_index_kernel(env);
    int type = int(e2 >> DESC_TYPE_SHIFT) & 0xf;

    // 1. A task gate names the TSS.
    if (type == 5) {
        if (!(e2 & DESC_P_MASK)) {
            // The selector still names the gate here. After the next assignment, errors name the
            // TSS, and E1/E2 are reloaded with its descriptor.
            raise_exception_err_ra(env, EXCP0B_NOSEG, int(tss_selector & 0xfffc), retaddr);
        }
        tss_selector = e1 >> 16;
        if (tss_selector & 4) {
            raise_ts(env, tss_selector, retaddr);
        }
        // Masking the type with 7 ignores the 32-bit bit, so the available types 1 and 9 pass. The
        // busy types 3 and 11 raise #GP here and do not reach the busy test below.
        if (load_segment_ra(env, &e1, &e2, tss_selector, retaddr) != 0 || (e2 & DESC_S_MASK) ||
            ((e2 >> DESC_TYPE_SHIFT) & 7) != 1) {
            raise_exception_err_ra(env, EXCP0D_GPF, int(tss_selector & 0xfffc), retaddr);
        }
        type = int(e2 >> DESC_TYPE_SHIFT) & 0xf;
    }

    // 2-3. The new TSS.
    if (!(e2 & DESC_P_MASK)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, int(tss_selector & 0xfffc), retaddr);
    }
    bool new32 = type & 8;
    uint32_t tss_limit = get_seg_limit(e1, e2);
    target_ulong tss_base = get_seg_base(e1, e2);
    // A limit is the offset of the last valid byte, so 103 and 43 stand for the 104 and 44 bytes
    // probed below. The table bit must be clear because a TSS descriptor lives in the GDT.
    if ((tss_selector & 4) || tss_limit < (new32 ? 103u : 43u)) {
        raise_ts(env, tss_selector, retaddr);
    }
    bool busy = e2 & DESC_TSS_BUSY_MASK;
    // IRET goes back to a task that is still marked busy, while a jump or call needs one that is
    // not. This keeps a task from being entered twice.
    if (busy != (source == SWITCH_TSS_IRET)) {
        raise_ts(env, tss_selector, retaddr);
    }

    // 4. Probe both areas before writing either.
    bool old32 = (env->tr.flags >> DESC_TYPE_SHIFT) & 8;
    X86Access old, nw, link;
    access_prepare_mmu(&old, env, env->tr.base, old32 ? 104 : 44, MMU_DATA_STORE, mmu_index,
                       retaddr);
    // A call also writes the back link into the new TSS, which is otherwise probed for load only,
    // so those 2 bytes need their own store probe.
    if (source == SWITCH_TSS_CALL) {
        access_prepare_mmu(&link, env, tss_base, 2, MMU_DATA_STORE, mmu_index, retaddr);
    }
    access_prepare_mmu(&nw, env, tss_base, new32 ? 104 : 44, MMU_DATA_LOAD, mmu_index, retaddr);

    // 5-6. Save the old task, read the new one.
    save_state(env, &old, old32, next_eip);
    TaskState t = read_state(&nw, tss_base, new32);

    // 7. Busy bits and the back link.
    if (source == SWITCH_TSS_CALL) {
        // The back link and NT belong together: NT in the new task's flags tells a later IRET to
        // return through this link. The old task stays busy, as it is only suspended.
        access_stw(&link, tss_base, uint16_t(env->tr.selector));
        t.eflags |= NT_MASK;
    }
    if (source == SWITCH_TSS_JMP || source == SWITCH_TSS_IRET) {
        tss_set_busy(env, int(env->tr.selector), false, retaddr);
    }
    if (source == SWITCH_TSS_IRET) {
        // This overwrites the flags image save_state has just stored, so the task being left does
        // not resume with NT set.
        uint32_t saved = cpu_compute_eflags(env) & ~uint32_t(NT_MASK);
        if (old32) {
            access_stl(&old, env->tr.base + 0x24, saved);
        } else {
            access_stw(&old, env->tr.base + 0x10, uint16_t(saved));
        }
    }
    // For IRET the new TSS passed the test above as busy already, so there is nothing to set.
    if (source == SWITCH_TSS_JMP || source == SWITCH_TSS_CALL) {
        tss_set_busy(env, int(tss_selector), true, retaddr);
    }

    // 8. From here on exceptions belong to the new task.
    env->cr[0] |= CR0_TS_MASK;
    env->hflags |= HF_TS_MASK;
    // The cached flags drop the busy bit, so a 32-bit TSS has type 9 here even when entered by
    // IRET. The 0x8900 comparison in target_i386_helper_check_io depends on that.
    env->tr = {tss_selector, tss_base, tss_limit, e2 & ~uint32_t(DESC_TSS_BUSY_MASK)};

    // 9-10.
    if (new32 && (env->cr[0] & CR0_PG_MASK)) {
        cpu_x86_update_cr3_nonglobal(env, t.cr3);
    }
    env->eip = t.eip;
    // The wider mask adds only flags from bit 16 up, which a 16-bit TSS image cannot supply.
    cpu_load_eflags(env, int(t.eflags), new32 ? 0x277300 : 0x7300);
    for (int i = 0; i < 8; i++) {
        // A 16-bit task replaces the low halves only: 0x12345678 loaded with 0xabcd becomes
        // 0x1234abcd.
        env->regs[i] = new32 ? t.regs[i] : (env->regs[i] & 0xffff0000) | t.regs[i];
    }

    // 11. The segment registers without checks.
    bool vm86 = t.eflags & VM_MASK;
    for (int i = 0; i < 6; i++) {
        if (vm86) {
            load_seg_vm(env, i, int(t.segs[i]));
        } else {
            // Each register gets its new selector with an empty descriptor first, so a fault
            // during the checked loads never leaves the old task's segment in use.
            cpu_x86_load_seg_cache(env, i, t.segs[i], 0, 0, 0);
        }
    }

    // 12-14. The LDT, then each segment with its checks.
    load_new_ldt(env, t.ldt, retaddr);
    if (!vm86) {
        // The new privilege level is the RPL of the incoming CS selector. CS is checked first,
        // then SS and the data segments are held against this level.
        int cpl = int(t.segs[R_CS] & 3);
        for (int seg : {R_CS, R_SS, R_ES, R_DS, R_FS, R_GS}) {
            tss_load_seg(env, seg, t.segs[seg], cpl, retaddr);
        }
    }
    if (t.eip > env->segs[R_CS].limit) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, retaddr);
    }

    // 15. Local breakpoints do not survive a task switch.
    if (env->dr[7] & DR7_LOCAL_BP_MASK) {
        cpu_x86_update_dr7(env, env->dr[7] & ~uint32_t(DR7_LOCAL_BP_MASK));
    }

    // 16-17.
    if (has_error_code) {
        // By now SS, ESP and CPL are the new task's, so the error code lands on its stack, as 4
        // bytes for a 32-bit TSS and 2 for a 16-bit one.
        StackAccess sa = stack_of(env, x86_mmu_index_pl(env, env->hflags & HF_CPL_MASK), retaddr);
        sa.push(new32, error_code);
        sa.write_esp();
    }
    // The trap comes last, so the debug exception finds the new task complete, with any error code
    // already pushed.
    if (t.trap) {
        env->dr[6] |= DR6_BT;
        raise_exception_ra(env, EXCP01_DB, retaddr);
    }
}

void target_i386_helper_check_io(CPUX86State *env, uint32_t port, uint32_t size)
{
    uintptr_t ra = GETPC();
    if (vmport_tcg_backdoor_enabled && (port == 0x5658 || port == 0x5659) && size <= 4) {
        return;
    }
    if ((env->tr.flags & 0x8f00) != 0x8900 || env->tr.limit < 103) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    int mmu_idx = cpu_mmu_index_kernel(env);
    uint32_t offset = x86_linear_lduw(env, env->tr.base + 0x66, mmu_idx, ra) + (port >> 3);
    // Two bytes are read below whatever the size, so the byte after the port's own must also lie
    // within the limit.
    if (offset + 1 > env->tr.limit) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    // A set bit denies its port. Port 0x3fd with size 2 reads from map byte 0x7f, shifts by 5 and
    // tests two bits. At shift 7, a 4-byte access needs bits 7 to 10, hence the 16-bit read.
    uint32_t bits = x86_linear_lduw(env, env->tr.base + offset, mmu_idx, ra) >> (port & 7);
    if (bits & ((1u << size) - 1)) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
}
