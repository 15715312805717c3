// Control-transfer and stack emitters.  Every stack routine stores or loads
// before it moves ESP, so a faulting access leaves the registers as they
// were; near transfers with a known target chain directly, computed ones
// store eip and end the block through the jump-cache probe.
#include <cassert>
#include <cstddef>

#include "target/i386/tcg/emit-internal.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/ops.h"
#include "target/i386/tcg/translate.h"

// Emits the TCG ops for i386 stack instructions, near and far jumps, calls and returns, interrupts
// and the fast system-call instructions. Operands mostly arrive in T0, T1 and A0. The stack
// helpers compute a slot address from ESP or EBP, access it at operand size, and write ESP last at
// the stack's own width, which comes from HF_SS32_MASK and not from the operand size. Transfers
// that leave straight-line code record how the block ends in is_jmp, and set pc_save to -1 once
// eip is a run-time value. Emitters that call a helper able to fault first bring the CPU state up
// to date with gen_sync.
static MemOp stack_aflag(const DisasContext *s)
{
    return (s->flags & HF_SS32_MASK) ? MO_32 : MO_16;
}

// Operand size in the form the far-transfer helpers take: 1 for 32-bit, 0 for 16-bit.
static TCGv shift_of(const DisasContext *s)
{
    return tcg_constant_i32(s->dflag == MO_32 ? 1 : 0);
}

// ADDR = SS:(OFS), OFS truncated to the stack size.
static TCGv stack_addr(DisasContext *s, TCGv ofs)
{
    TCGv addr = tcg_temp_new_i32();
    // Stack accesses through ESP or EBP ignore segment prefixes here, so -1 is passed as the
    // override.
    gen_lea_v_seg_dest(s, stack_aflag(s), addr, ofs, R_SS, -1);
    return addr;
}

// The sum is computed on all 32 bits and cut to the stack size afterwards, so on a 16-bit stack SP
// = 0xFFFE with delta 2 addresses offset 0.
static TCGv stack_addr_esp_plus(DisasContext *s, int delta)
{
    TCGv ofs = tcg_temp_new_i32();
    tcg_gen_addi_i32(ofs, cpu_regs[R_ESP], delta);
    return stack_addr(s, ofs);
}

// On a 16-bit stack this replaces SP alone and keeps the upper half of ESP.
static void set_esp(DisasContext *s, TCGv val)
{
    gen_op_mov_reg_v(s, stack_aflag(s), R_ESP, val);
}

// The slot size follows the operand size (MO_16 gives 2 bytes, MO_32 gives 4), while the address
// and the ESP update follow the stack size; the two may differ.
void gen_push_v(DisasContext *s, TCGv val)
{
    int size = 1 << s->dflag;
    TCGv new_esp = tcg_temp_new_i32();
    tcg_gen_subi_i32(new_esp, cpu_regs[R_ESP], size);
    gen_op_st_v(s, s->dflag, val, stack_addr(s, new_esp));
    set_esp(s, new_esp);
}

// Loads the top of the stack but leaves ESP alone. The caller must follow with gen_pop_update once
// everything that can fault has been emitted.
static void gen_pop_T0(DisasContext *s)
{
    gen_op_ld_v(s, s->dflag, s->T0, stack_addr_esp_plus(s, 0));
}

// EXTRA is the additional byte count released by RET with an immediate: RET 8 at 32-bit operand
// size moves ESP by 4 + 8 = 12.
static void gen_pop_update(DisasContext *s, int extra)
{
    TCGv t = tcg_temp_new_i32();
    tcg_gen_addi_i32(t, cpu_regs[R_ESP], (1 << s->dflag) + extra);
    set_esp(s, t);
}

void gen_PUSH(DisasContext *s, X86DecodedInsn *)
{
    gen_push_v(s, s->T0);
}

void gen_POP(DisasContext *s, X86DecodedInsn *d)
{
    gen_pop_T0(s);
    if (d->op[0].has_ea || d->op[0].unit == X86_OP_SEG) {
        // The store or the segment checks come before ESP moves.
        gen_writeback(s, d, 0, s->T0);
    }
    // A plain register destination is not written above; T0 is left for the later write-back, so
    // POP ESP ends with the popped value and not the incremented one.
    gen_pop_update(s, 0);
}

void gen_PUSHA(DisasContext *s, X86DecodedInsn *)
{
    int size = 1 << s->dflag;
    for (int i = 0; i < 8; i++) {
        // Addresses count down from the unchanged ESP: with 4-byte slots EAX goes to ESP-4 and EDI
        // to ESP-32. The ESP slot therefore receives the value from before the instruction.
        gen_op_st_v(s, s->dflag, cpu_regs[i], stack_addr_esp_plus(s, -(i + 1) * size));
    }
    TCGv t = tcg_temp_new_i32();
    tcg_gen_subi_i32(t, cpu_regs[R_ESP], 8 * size);
    set_esp(s, t);
}

void gen_POPA(DisasContext *s, X86DecodedInsn *)
{
    int size = 1 << s->dflag;
    for (int i = 0; i < 8; i++) {
        // The saved ESP (slot i = 3) is skipped: ESP is the base for the remaining loads, and its
        // final value comes from the addition after the loop.
        if (7 - i == R_ESP) {
            continue;
        }
        gen_op_ld_v(s, s->dflag, s->T0, stack_addr_esp_plus(s, i * size));
        gen_op_mov_reg_v(s, s->dflag, 7 - i, s->T0);
    }
    TCGv t = tcg_temp_new_i32();
    tcg_gen_addi_i32(t, cpu_regs[R_ESP], 8 * size);
    set_esp(s, t);
}

void gen_PUSHF(DisasContext *s, X86DecodedInsn *)
{
    gen_update_cc_op(s);
    gen_helper_read_eflags(s->T0, tcg_env);
    gen_push_v(s, s->T0);
    set_cc_op(s, CC_OP_EFLAGS, false);
}

void gen_POPF(DisasContext *s, X86DecodedInsn *)
{
    // The flags POPF may change depend on privilege: IOPL only at CPL 0, IF only when CPL <= IOPL.
    // With CPL 3 and IOPL 0 both keep their old values.
    uint32_t mask;
    if (s->cpl == 0) {
        mask = TF_MASK | AC_MASK | ID_MASK | NT_MASK | IF_MASK | IOPL_MASK;
    } else if (s->cpl <= s->iopl) {
        mask = TF_MASK | AC_MASK | ID_MASK | NT_MASK | IF_MASK;
    } else {
        mask = TF_MASK | AC_MASK | ID_MASK | NT_MASK;
    }
    if (s->dflag == MO_16) {
        // A 16-bit POPF supplies only the low word, so AC and ID, which lie above bit 15, must
        // drop out of the mask.
        mask &= 0xffff;
    }
    gen_pop_T0(s);
    gen_helper_write_eflags(tcg_env, s->T0, tcg_constant_i32(mask));
    gen_pop_update(s, 0);
    set_cc_op(s, CC_OP_EFLAGS, true);
    // The new flags can change how following code has to run (TF, IF), so translation does not
    // simply carry on past this point.
    s->base.is_jmp = DISAS_TARGET_0;
}

// Example with 4-byte slots, ESP = 0x1000, frame size 8, level 2: EBP is saved at 0xFFC, one outer
// frame pointer is copied from EBP-4 to 0xFF8, the new frame pointer 0xFFC is stored at 0xFF4, and
// ESP becomes 0xFFC - (8 + 8) = 0xFEC. EBP and ESP are written after all accesses, since the loop
// still reads through the old EBP.
void gen_ENTER(DisasContext *s, X86DecodedInsn *d)
{
    int size = 1 << s->dflag;
    int frame_size = d->op[1].imm & 0xffff;
    int level = d->op[2].imm & 31;
    TCGv frame = tcg_temp_new_i32();
    tcg_gen_subi_i32(frame, cpu_regs[R_ESP], size);
    gen_op_st_v(s, s->dflag, cpu_regs[R_EBP], stack_addr(s, frame));
    if (level) {
        TCGv t = tcg_temp_new_i32(), v = tcg_temp_new_i32();
        // Starts at 1 because the last of the LEVEL slots holds the new frame pointer itself; at
        // level 1 nothing is copied.
        for (int i = 1; i < level; i++) {
            tcg_gen_subi_i32(t, cpu_regs[R_EBP], i * size);
            gen_op_ld_v(s, s->dflag, v, stack_addr(s, t));
            tcg_gen_subi_i32(t, frame, i * size);
            gen_op_st_v(s, s->dflag, v, stack_addr(s, t));
        }
        tcg_gen_subi_i32(t, frame, level * size);
        gen_op_st_v(s, s->dflag, frame, stack_addr(s, t));
    }
    TCGv esp = tcg_temp_new_i32();
    tcg_gen_subi_i32(esp, frame, frame_size + level * size);
    gen_op_mov_reg_v(s, s->dflag, R_EBP, frame);
    set_esp(s, esp);
}

void gen_LEAVE(DisasContext *s, X86DecodedInsn *)
{
    // The saved EBP is loaded into T0 first; ESP must then be derived from the old EBP before that
    // register is overwritten.
    gen_op_ld_v(s, s->dflag, s->T0, stack_addr(s, cpu_regs[R_EBP]));
    TCGv esp = tcg_temp_new_i32();
    tcg_gen_addi_i32(esp, cpu_regs[R_EBP], 1 << s->dflag);
    set_esp(s, esp);
    gen_op_mov_reg_v(s, s->dflag, R_EBP, s->T0);
}

// ---- Near transfers --------------------------------------------------------------

void gen_JMP(DisasContext *s, X86DecodedInsn *d)
{
    gen_update_cc_op(s);
    // When this returns true, no jump is emitted here.
    if (x86_keep_forward_jmp(s, (target_long)d->immediate)) {
        return;
    }
    gen_jmp_rel(s, s->dflag, (int)d->immediate, 0);
}

void gen_CALL(DisasContext *s, X86DecodedInsn *d)
{
    // The push may fault, so it comes before anything that moves eip to the target.
    gen_push_v(s, eip_next_tl(s));
    gen_frame_call_key(s, (int32_t)d->immediate);
    gen_update_cc_op(s);
    gen_jmp_rel(s, s->dflag, (int)d->immediate, 0);
}

void gen_Jcc(DisasContext *s, X86DecodedInsn *d)
{
    gen_bnd_jmp(s);
    // The low four opcode bits select the condition, as in 0x74 & 15 = 4 for ZF. It is prepared
    // while the flag kind is still the one known at translation time, and the kind is stored
    // before the branch so that both paths see it.
    CCPrepare p = gen_prepare_cc(s, d->b & 15, nullptr);
    gen_update_cc_op(s);
    TCGLabel *taken = gen_new_label();
    x86_gen_brcond(p.cond, p.reg, p.reg2, taken);
    gen_conditional_jump_labels(s, (target_long)d->immediate, nullptr, taken);
}

// Zero-extends the counter at address size, so with 16-bit addressing ECX = 0x10000 counts as
// zero.
static TCGv counter_masked(DisasContext *s)
{
    TCGv t = tcg_temp_new_i32();
    x86_gen_ext(t, cpu_regs[R_ECX], s->aflag);
    return t;
}

// ZF_COND is a condition number, or -1 to test the counter alone. The decrement precedes the test
// and leaves the guest flags alone: a counter of 1 falls through, while 0 wraps to all ones and
// jumps. With a condition, a zero counter exits before ZF is looked at.
static void gen_loop(DisasContext *s, X86DecodedInsn *d, int zf_cond)
{
    CCPrepare zp;
    if (zf_cond >= 0) {
        zp = gen_prepare_cc(s, zf_cond, nullptr);
    }
    gen_update_cc_op(s);
    gen_op_add_reg_im(s, s->aflag, R_ECX, -1);
    TCGLabel *taken = gen_new_label(), *not_taken = gen_new_label();
    TCGv cx = counter_masked(s);
    if (zf_cond >= 0) {
        x86_gen_brcond(TCG_COND_EQ, cx, tcg_constant_i32(0), not_taken);
        x86_gen_brcond(zp.cond, zp.reg, zp.reg2, taken);
    } else {
        x86_gen_brcond(TCG_COND_NE, cx, tcg_constant_i32(0), taken);
    }
    gen_conditional_jump_labels(s, (target_long)d->immediate, not_taken, taken);
}

void gen_LOOP(DisasContext *s, X86DecodedInsn *d)
{
    gen_loop(s, d, -1);
}

void gen_LOOPE(DisasContext *s, X86DecodedInsn *d)
{
    gen_loop(s, d, 4); // taken while ZF
}

void gen_LOOPNE(DisasContext *s, X86DecodedInsn *d)
{
    gen_loop(s, d, 5); // taken while not ZF
}

void gen_JCXZ(DisasContext *s, X86DecodedInsn *d)
{
    gen_update_cc_op(s);
    TCGLabel *taken = gen_new_label();
    x86_gen_brcond(TCG_COND_EQ, counter_masked(s), tcg_constant_i32(0), taken);
    gen_conditional_jump_labels(s, (target_long)d->immediate, nullptr, taken);
}

// The target is known only at run time, hence pc_save = -1. Callers must have finished their stack
// access first, and T0 must still hold the target.
static void gen_jmp_to_T0(DisasContext *s)
{
    tcg_gen_mov_i32(cpu_eip, s->T0);
    s->pc_save = (target_ulong)-1;
    gen_bnd_jmp(s);
    s->base.is_jmp = DISAS_TARGET_3;
}

// An indirect transfer through a pointer at a fixed address (the jump of
// a linker's PLT entry through its GOT slot, a call through one) finds the
// same block nearly every time: it leaves through an inline cache keyed on
// the eip it loaded, as a direct exit to another page does.  A pointer
// reached through a register (jump tables, virtual calls, returns) keeps
// the probe, where a cache of one entry would keep missing.
static bool fixed_pointer_operand(const X86DecodedInsn *d)
{
    // JMP [0x1000] qualifies; JMP [EBX+4] does not, nor does a jump to a register's own value,
    // which has no memory operand.
    return d->op[1].has_ea && d->mem.base < 0 && d->mem.index < 0;
}

void gen_JMP_m(DisasContext *s, X86DecodedInsn *d)
{
    gen_jmp_to_T0(s);
    s->jump_ic = fixed_pointer_operand(d);
}

void gen_CALL_m(DisasContext *s, X86DecodedInsn *d)
{
    gen_push_v(s, eip_next_tl(s));
    gen_jmp_to_T0(s);
    s->jump_ic = fixed_pointer_operand(d);
}

void gen_RET(DisasContext *s, X86DecodedInsn *d)
{
    // The immediate is an unsigned 16-bit count: 0xFFFC releases 65532 bytes and is not -4.
    int adjust = d->op[1].unit == X86_OP_IMM ? (int)(d->op[1].imm & 0xffff) : 0;
    gen_pop_T0(s);
    gen_pop_update(s, adjust);
    gen_jmp_to_T0(s);
    gen_frame_ret_key(s);
}

// ---- Far transfers ---------------------------------------------------------------

static void set_cs_real(TCGv selector)
{
    TCGv sel = tcg_temp_new_i32();
    x86_gen_ext(sel, selector, MO_16);
    tcg_gen_st_i32(sel, tcg_env,
                   offsetof(CPUX86State, segs) + R_CS * sizeof(SegmentCache) +
                       offsetof(SegmentCache, selector));
    tcg_gen_shli_i32(cpu_seg_base[R_CS], sel, 4);
}

// Expects the offset in T0 and the selector in T1. The helper gets the next eip as the return
// address.
static void gen_far_call(DisasContext *s)
{
    gen_sync(s);
    if (protected_mode(s)) {
        gen_helper_lcall_protected(tcg_env, s->T1, s->T0, shift_of(s), eip_next_tl(s));
    } else {
        gen_helper_lcall_real(tcg_env, s->T1, s->T0, shift_of(s), eip_next_tl(s));
    }
    s->pc_save = (target_ulong)-1;
    // CS has been reloaded, so state that block lookup depends on may differ from this block's.
    s->eob_key_changed = true;
    s->base.is_jmp = DISAS_TARGET_3;
}

static void gen_far_jmp(DisasContext *s)
{
    if (protected_mode(s)) {
        gen_sync(s);
        gen_helper_ljmp_protected(tcg_env, s->T1, s->T0, eip_next_tl(s));
    } else {
        set_cs_real(s->T1);
        tcg_gen_mov_i32(cpu_eip, s->T0);
    }
    s->pc_save = (target_ulong)-1;
    s->eob_key_changed = true;
    s->base.is_jmp = DISAS_TARGET_3;
}

// T0 = offset, T1 = selector of a far pointer in memory at A0.
static void load_far_pointer(DisasContext *s)
{
    gen_op_ld_v(s, s->dflag, s->T0, s->A0);
    // The selector follows the offset, at A0+2 or A0+4 by operand size, and is 16 bits wide in
    // both cases.
    gen_add_A0_im(s, 1 << s->dflag);
    gen_op_ld_v(s, MO_16, s->T1, s->A0);
}

void gen_CALLF(DisasContext *s, X86DecodedInsn *)
{
    gen_far_call(s);
}

void gen_JMPF(DisasContext *s, X86DecodedInsn *)
{
    gen_far_jmp(s);
}

void gen_CALLF_m(DisasContext *s, X86DecodedInsn *)
{
    load_far_pointer(s);
    gen_far_call(s);
}

void gen_JMPF_m(DisasContext *s, X86DecodedInsn *)
{
    load_far_pointer(s);
    gen_far_jmp(s);
}

void gen_RETF(DisasContext *s, X86DecodedInsn *d)
{
    int adjust = d->op[1].unit == X86_OP_IMM ? (int)(d->op[1].imm & 0xffff) : 0;
    if (protected_mode(s)) {
        gen_sync(s);
        gen_helper_lret_protected(tcg_env, shift_of(s), tcg_constant_i32(adjust));
    } else {
        int size = 1 << s->dflag;
        TCGv sel = tcg_temp_new_i32();
        gen_op_ld_v(s, s->dflag, s->T0, stack_addr_esp_plus(s, 0));
        TCGv addr = stack_addr_esp_plus(s, 0);
        tcg_gen_addi_i32(addr, addr, size);
        gen_op_ld_v(s, s->dflag, sel, addr);
        // Both stack words are loaded by now, so a fault on either leaves CS, eip and ESP
        // untouched.
        set_cs_real(sel);
        tcg_gen_mov_i32(cpu_eip, s->T0);
        TCGv esp = tcg_temp_new_i32();
        // Releases offset, selector and the immediate: RETF 4 with 16-bit operands adds 4 + 2 * 2
        // = 8.
        tcg_gen_addi_i32(esp, cpu_regs[R_ESP], adjust + 2 * size);
        set_esp(s, esp);
    }
    s->pc_save = (target_ulong)-1;
    s->base.is_jmp = DISAS_TARGET_2;
}

void gen_IRET(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    if (protected_mode(s)) {
        gen_helper_iret_protected(tcg_env, shift_of(s), eip_next_tl(s));
    } else {
        gen_helper_iret_real(tcg_env, shift_of(s));
    }
    // The helper has replaced the flags, so the kind tracked before it no longer applies.
    set_cc_op(s, CC_OP_EFLAGS, false);
    s->pc_save = (target_ulong)-1;
    s->base.is_jmp = DISAS_TARGET_2;
}

// ---- Interrupts and checks -----------------------------------------------------------

static void gen_interrupt(DisasContext *s, int vector)
{
    gen_sync(s);
    gen_helper_raise_interrupt(tcg_env, tcg_constant_i32(vector & 0xff),
                               tcg_constant_i32(insn_len(s)));
    s->base.is_jmp = DISAS_NORETURN;
}

void gen_INT(DisasContext *s, X86DecodedInsn *d)
{
    gen_interrupt(s, (int)d->op[1].imm);
}

void gen_INT3(DisasContext *s, X86DecodedInsn *)
{
    gen_interrupt(s, 3);
}

void gen_INT1(DisasContext *s, X86DecodedInsn *)
{
    gen_update_cc_op(s);
    // This helper takes no length, so eip is moved past the instruction beforehand.
    gen_update_eip_next(s);
    gen_helper_icebp(tcg_env);
    s->base.is_jmp = DISAS_NORETURN;
}

// Unlike INT, is_jmp stays as it was: with OF clear no interrupt is raised and execution continues
// with the next instruction.
void gen_INTO(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    gen_helper_into(tcg_env, tcg_constant_i32(insn_len(s)));
}

// An index within its bounds continues in the same block; the state is synced first because the
// helper may raise.
void gen_BOUND(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    if (s->dflag == MO_16) {
        gen_helper_boundw(tcg_env, s->A0, s->T0);
    } else {
        gen_helper_boundl(tcg_env, s->A0, s->T0);
    }
}

void gen_SYSENTER(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    gen_helper_sysenter(tcg_env);
    s->pc_save = (target_ulong)-1;
    s->base.is_jmp = DISAS_TARGET_2;
}

void gen_SYSEXIT(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    gen_helper_sysexit(tcg_env, shift_of(s));
    s->pc_save = (target_ulong)-1;
    s->base.is_jmp = DISAS_TARGET_2;
}

void gen_SYSCALL(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    // The length lets the helper work out the return address, which lies after the SYSCALL.
    gen_helper_syscall(tcg_env, tcg_constant_i32(insn_len(s)));
    s->pc_save = (target_ulong)-1;
    s->base.is_jmp = DISAS_TARGET_4;
}

void gen_SYSRET(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    gen_helper_sysret(tcg_env, shift_of(s));
    s->pc_save = (target_ulong)-1;
    s->base.is_jmp = DISAS_TARGET_4;
}
