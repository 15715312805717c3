// String and port I/O emitters: one element routine per instruction, and
// the repeat loop that runs inside the block in passes of at most 65536
// iterations, peels the last one, and restarts the instruction with RF set
// when a pass ends with iterations left.
#include <cassert>
#include <cstddef>

#include "target/i386/tcg/emit-internal.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/ops.h"
#include "target/i386/tcg/translate.h"

// The string operand size of the instruction: bit 0 of the opcode picks
// the operand size over a byte.
static MemOp string_ot(const DisasContext *s, const X86DecodedInsn *d)
{
    return (d->b & 1) ? s->dflag : MO_8;
}

static TCGv dshift(MemOp ot)
{
    TCGv t = tcg_temp_new_i32();
    tcg_gen_ld_i32(t, tcg_env, offsetof(CPUX86State, df));
    tcg_gen_shli_i32(t, t, ot);
    return t;
}

// ADDR = segment:index register at the address size.
static TCGv string_addr(DisasContext *s, int reg, int seg, int ovr)
{
    TCGv addr = tcg_temp_new_i32();
    gen_lea_v_seg_dest(s, s->aflag, addr, cpu_regs[reg], seg, ovr);
    return addr;
}

static TCGv src_addr(DisasContext *s)
{
    return string_addr(s, R_ESI, R_DS, s->override);
}

static TCGv dst_addr(DisasContext *s)
{
    // The destination is always ES, whatever the override.
    return string_addr(s, R_EDI, R_ES, -1);
}

static void gen_bpt_io(DisasContext *s, TCGv port, MemOp ot)
{
    if (s->flags & HF_IOBPT_MASK) {
        gen_helper_bpt_io(tcg_env, port, tcg_constant_i32(1 << ot), eip_next_tl(s));
    }
}

static void gen_helper_in_func(MemOp ot, TCGv v, TCGv port)
{
    switch (ot) {
    case MO_8:
        gen_helper_inb(v, tcg_env, port);
        break;
    case MO_16:
        gen_helper_inw(v, tcg_env, port);
        break;
    default:
        gen_helper_inl(v, tcg_env, port);
        break;
    }
}

static void gen_helper_out_func(MemOp ot, TCGv port, TCGv v)
{
    switch (ot) {
    case MO_8:
        gen_helper_outb(tcg_env, port, v);
        break;
    case MO_16:
        gen_helper_outw(tcg_env, port, v);
        break;
    default:
        gen_helper_outl(tcg_env, port, v);
        break;
    }
}

typedef void (*StringElement)(DisasContext *s, MemOp ot, TCGv dshift);

static void gen_movs(DisasContext *s, MemOp ot, TCGv ds)
{
    gen_op_ld_v(s, ot, s->T0, src_addr(s));
    gen_op_st_v(s, ot, s->T0, dst_addr(s));
    gen_op_add_reg(s, s->aflag, R_ESI, ds);
    gen_op_add_reg(s, s->aflag, R_EDI, ds);
}

static void gen_stos(DisasContext *s, MemOp ot, TCGv ds)
{
    gen_op_st_v(s, ot, s->T0, dst_addr(s));
    gen_op_add_reg(s, s->aflag, R_EDI, ds);
}

static void gen_lods(DisasContext *s, MemOp ot, TCGv ds)
{
    gen_op_ld_v(s, ot, s->T0, src_addr(s));
    gen_op_mov_reg_v(s, ot, R_EAX, s->T0);
    gen_op_add_reg(s, s->aflag, R_ESI, ds);
}

static void cmp_flags(DisasContext *s, MemOp ot)
{
    tcg_gen_mov_i32(cpu_cc_src, s->T1);
    s->cc_srcT = tcg_temp_new_i32();
    tcg_gen_mov_i32(s->cc_srcT, s->T0);
    tcg_gen_sub_i32(cpu_cc_dst, s->T0, s->T1);
    set_cc_op(s, cc_kind(CC_OP_SUBB, ot), true);
}

static void gen_scas(DisasContext *s, MemOp ot, TCGv ds)
{
    gen_op_ld_v(s, ot, s->T1, dst_addr(s));
    cmp_flags(s, ot);
    gen_op_add_reg(s, s->aflag, R_EDI, ds);
}

static void gen_cmps(DisasContext *s, MemOp ot, TCGv ds)
{
    gen_op_ld_v(s, ot, s->T1, dst_addr(s));
    gen_op_ld_v(s, ot, s->T0, src_addr(s));
    cmp_flags(s, ot);
    gen_op_add_reg(s, s->aflag, R_ESI, ds);
    gen_op_add_reg(s, s->aflag, R_EDI, ds);
}

static void gen_ins(DisasContext *s, MemOp ot, TCGv ds)
{
    // The destination faults before the device sees the read.
    TCGv addr = dst_addr(s);
    gen_op_st_v(s, ot, tcg_constant_i32(0), addr);
    TCGv port = tcg_temp_new_i32();
    x86_gen_ext(port, cpu_regs[R_EDX], MO_16);
    gen_helper_in_func(ot, s->T0, port);
    gen_op_st_v(s, ot, s->T0, addr);
    gen_op_add_reg(s, s->aflag, R_EDI, ds);
    gen_bpt_io(s, port, ot);
}

static void gen_outs(DisasContext *s, MemOp ot, TCGv ds)
{
    gen_op_ld_v(s, ot, s->T0, src_addr(s));
    TCGv port = tcg_temp_new_i32();
    x86_gen_ext(port, cpu_regs[R_EDX], MO_16);
    gen_helper_out_func(ot, port, s->T0);
    gen_op_add_reg(s, s->aflag, R_ESI, ds);
    gen_bpt_io(s, port, ot);
}

static void set_rf(DisasContext *, bool set)
{
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_ld_i32(t, tcg_env, offsetof(CPUX86State, eflags));
    if (set) {
        tcg_gen_ori_i32(t, t, RF_MASK);
    } else {
        tcg_gen_andi_i32(t, t, ~RF_MASK);
    }
    tcg_gen_st_i32(t, tcg_env, offsetof(CPUX86State, eflags));
}

// REP STOS, MOVS, INS and OUTS with 32-bit addresses first run what they
// can of the pass on plain RAM in one helper call; the loop below does the
// rest.  Plug-ins that watch memory accesses see every iteration through
// the loop, and so do I/O breakpoints, checked after each element.
static void gen_bulk(DisasContext *s, MemOp ot, StringElement fn)
{
    if (s->aflag != MO_32 || s->base.plugin_enabled) {
        return;
    }
    TCGv_i32 es = tcg_constant_i32(x86_lea_seg(s, R_ES, -1));
    TCGv_i32 ds = tcg_constant_i32(x86_lea_seg(s, R_DS, s->override));
    TCGv_i32 mmu_idx = tcg_constant_i32(s->mem_index);
    bool port_ok = !(s->flags & HF_IOBPT_MASK);
    if (fn == gen_stos) {
        gen_helper_rep_stos_bulk(tcg_env, tcg_constant_i32(ot), es, mmu_idx);
    } else if (fn == gen_movs) {
        gen_helper_rep_movs_bulk(tcg_env, tcg_constant_i32(ot), ds, es, mmu_idx);
    } else if (fn == gen_ins && port_ok) {
        gen_helper_rep_ins_bulk(tcg_env, tcg_constant_i32(ot), es, mmu_idx);
    } else if (fn == gen_outs && port_ok) {
        gen_helper_rep_outs_bulk(tcg_env, tcg_constant_i32(ot), ds, mmu_idx);
    }
}

// Under instruction counting the repeat is one iteration per block (its
// own, after the first).  STOS and MOVS with 32-bit addresses then run the
// iterations those blocks' passes would, up to the budget's end, in one
// helper call after the block's own iteration, and go on after the
// instruction when the helper also took the pass that finds the count at 0
// (see counted_bulk in string-helper.cc, and what it relies on there).
// The reference shape, record and replay, plug-ins, single steps, the trap
// flag, interrupt inhibition, blocks of a breakpoint page and those limited
// to the budget's rest keep one iteration per pass.
static bool counted_bulk_ok(DisasContext *s, StringElement fn, uint32_t cflags)
{
    return (cflags & CF_ICOUNT) && s->aflag == MO_32 && (fn == gen_stos || fn == gen_movs) &&
           !(s->flags & (HF_TF_MASK | HF_INHIBIT_IRQ_MASK)) &&
           translator_faster_shape(&s->base, CF_STEP | CF_IO_ONLY | CF_BREAKPOINT_PAGE |
                                                 CF_COUNT_MASK | CF_EXCLUSIVE_STEP);
}

static void gen_counted_bulk(DisasContext *s, MemOp ot, StringElement fn, TCGLabel *done)
{
    TCGv_i32 es = tcg_constant_i32(x86_lea_seg(s, R_ES, -1));
    TCGv_i32 mmu_idx = tcg_constant_i32(s->mem_index);
    TCGv_i32 ended = tcg_temp_new_i32();
    if (fn == gen_stos) {
        gen_helper_rep_stos_counted(ended, tcg_env, tcg_constant_i32(ot), es, mmu_idx);
    } else {
        TCGv_i32 ds = tcg_constant_i32(x86_lea_seg(s, R_DS, s->override));
        gen_helper_rep_movs_counted(ended, tcg_env, tcg_constant_i32(ot), ds, es, mmu_idx);
    }
    x86_gen_brcond(TCG_COND_NE, ended, tcg_constant_i32(0), done);
}

static void do_gen_rep(DisasContext *s, MemOp ot, TCGv ds, StringElement fn, bool is_repz_nz)
{
    uint32_t cflags = s->base.tb ? s->base.tb->cflags : 0;
    bool can_loop =
        !(cflags & (CF_ICOUNT | CF_STEP)) && !(s->flags & (HF_TF_MASK | HF_INHIBIT_IRQ_MASK));
    bool had_rf = s->flags & HF_RF_MASK;
    uint32_t cx_mask = s->aflag == MO_16 ? 0xffff : 0xffffffff;
    TCGv zero = tcg_constant_i32(0);
    TCGLabel *done = gen_new_label(), *loop = gen_new_label(), *last = gen_new_label();

    // This routine manages RF itself; the block end must not clear it, and
    // the next block is looked up with the RF this leaves.
    s->flags &= ~HF_RF_MASK;
    s->eob_key_changed = true;
    // Each exit leaves RF as it is taken (set to come back, clear when
    // done), so both may chain even in the block that starts with RF set:
    // an iteration per block, as under instruction counting, then does not
    // go through the execution loop each time.
    if (!(cflags & CF_NO_CHAIN) && !(s->flags & (HF_TF_MASK | HF_INHIBIT_IRQ_MASK))) {
        s->jmp_opt = true;
    }
    gen_update_cc_op(s);
    // A fault in any iteration restores the kind from env, kept current.
    if (s->base.insn_start) {
        s->base.insn_start->args[1] = CC_OP_DYNAMIC;
    }

    if (can_loop) {
        gen_bulk(s, ot, fn);
    }

    TCGv cx = tcg_temp_new_i32(), cx_next = tcg_temp_new_i32();
    tcg_gen_andi_i32(cx, cpu_regs[R_ECX], (int32_t)cx_mask);
    x86_gen_brcond(TCG_COND_EQ, cx, zero, done);
    tcg_gen_subi_i32(cx_next, cpu_regs[R_ECX], 1);
    if (can_loop) {
        TCGv t = tcg_temp_new_i32();
        tcg_gen_andi_i32(t, cx_next, (int32_t)cx_mask);
        x86_gen_brcond(TCG_COND_EQ, t, zero, last);
    }

    gen_set_label(loop);
    fn(s, ot, ds);
    tcg_gen_mov_i32(cpu_regs[R_ECX], cx_next);
    gen_update_cc_op(s);
    if (is_repz_nz) {
        // REPNZ leaves on ZF set, REPZ on ZF clear.
        int b = (s->prefix & PFX_REPNZ) ? 4 : 5;
        CCPrepare p = gen_prepare_cc(s, b, nullptr);
        x86_gen_brcond(p.cond, p.reg, p.reg2, done);
    }
    if (counted_bulk_ok(s, fn, cflags)) {
        gen_counted_bulk(s, ot, fn, done);
    }
    if (can_loop) {
        TCGv t = tcg_temp_new_i32();
        tcg_gen_subi_i32(cx_next, cx_next, 1);
        tcg_gen_andi_i32(t, cx_next, 0xffff);
        x86_gen_brcond(TCG_COND_NE, t, zero, loop);
        tcg_gen_andi_i32(t, cx_next, (int32_t)cx_mask);
        x86_gen_brcond(TCG_COND_EQ, t, zero, last);
    }
    // Iterations left: come back to this instruction through the loop.
    if (!had_rf) {
        set_rf(s, true);
    }
    gen_update_cc_op(s);
    gen_jmp_rel_csize(s, -(int)(s->pc - (target_ulong)s->base.pc_next), 0);

    if (can_loop) {
        gen_set_label(last);
        set_cc_op(s, CC_OP_DYNAMIC, false);
        fn(s, ot, ds);
        tcg_gen_mov_i32(cpu_regs[R_ECX], cx_next);
        gen_update_cc_op(s);
    }

    gen_set_label(done);
    set_cc_op(s, CC_OP_DYNAMIC, false);
    if (had_rf) {
        set_rf(s, false);
    }
    gen_jmp_rel_csize(s, 0, 1);
}

static void gen_string(DisasContext *s, X86DecodedInsn *d, StringElement fn, bool is_repz_nz)
{
    MemOp ot = string_ot(s, d);
    TCGv ds = dshift(ot);
    if (s->prefix & (PFX_REPZ | PFX_REPNZ)) {
        do_gen_rep(s, ot, ds, fn, is_repz_nz);
    } else {
        fn(s, ot, ds);
    }
}

void gen_MOVS(DisasContext *s, X86DecodedInsn *d)
{
    gen_string(s, d, gen_movs, false);
}

void gen_STOS(DisasContext *s, X86DecodedInsn *d)
{
    gen_string(s, d, gen_stos, false);
}

void gen_LODS(DisasContext *s, X86DecodedInsn *d)
{
    gen_string(s, d, gen_lods, false);
}

void gen_SCAS(DisasContext *s, X86DecodedInsn *d)
{
    gen_string(s, d, gen_scas, true);
}

void gen_CMPS(DisasContext *s, X86DecodedInsn *d)
{
    gen_string(s, d, gen_cmps, true);
}

// ---- Port I/O ----------------------------------------------------------------------

static void gen_check_io(DisasContext *s, MemOp ot, TCGv port, uint32_t svm_flags)
{
    if ((s->flags & HF_PE_MASK) && (s->cpl > s->iopl || (s->flags & HF_VM_MASK))) {
        gen_helper_check_io(tcg_env, port, tcg_constant_i32(1 << ot));
    }
    if (s->flags & HF_GUEST_MASK) {
        gen_update_cc_op(s);
        gen_update_eip_cur(s);
        if (s->prefix & (PFX_REPZ | PFX_REPNZ)) {
            svm_flags |= 8;
        }
        svm_flags |= 1 << (ot + 4);
        gen_helper_svm_check_io(tcg_env, port, tcg_constant_i32(svm_flags),
                                tcg_constant_i32((int)(s->pc - (target_ulong)s->base.pc_next)));
    }
}

static MemOp io_ot(const DisasContext *s, const X86DecodedInsn *d)
{
    return (d->b & 1) ? (s->dflag == MO_16 ? MO_16 : MO_32) : MO_8;
}

void gen_IN(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[0].ot;
    TCGv port = tcg_temp_new_i32();
    x86_gen_ext(port, s->T0, MO_16);
    gen_check_io(s, ot, port, 1);
    translator_io_start(&s->base);
    gen_helper_in_func(ot, s->T0, port);
    gen_writeback(s, d, 0, s->T0);
    gen_bpt_io(s, port, ot);
}

void gen_OUT(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[1].ot;
    TCGv port = tcg_temp_new_i32();
    x86_gen_ext(port, s->T1, MO_16);
    gen_check_io(s, ot, port, 0);
    translator_io_start(&s->base);
    TCGv v = tcg_temp_new_i32();
    x86_gen_ext(v, s->T0, ot);
    gen_helper_out_func(ot, port, v);
    gen_bpt_io(s, port, ot);
}

static void gen_port_string(DisasContext *s, X86DecodedInsn *d, StringElement fn, uint32_t svm)
{
    MemOp ot = io_ot(s, d);
    TCGv port = tcg_temp_new_i32();
    x86_gen_ext(port, cpu_regs[R_EDX], MO_16);
    gen_check_io(s, ot, port, svm);
    translator_io_start(&s->base);
    TCGv ds = dshift(ot);
    if (s->prefix & (PFX_REPZ | PFX_REPNZ)) {
        do_gen_rep(s, ot, ds, fn, false);
    } else {
        fn(s, ot, ds);
    }
}

void gen_INS(DisasContext *s, X86DecodedInsn *d)
{
    gen_port_string(s, d, gen_ins, 5);
}

void gen_OUTS(DisasContext *s, X86DecodedInsn *d)
{
    gen_port_string(s, d, gen_outs, 4);
}
