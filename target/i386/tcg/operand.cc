// Operand access: effective addresses with their segment rules, guest
// loads and stores, the generic load of operands before an emitter and the
// write-back of operand 0 after it, and register partial writes.
#include <cassert>
#include <cstddef>

#include "target/i386/tcg/emit-vec.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/ops.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg-op-ldst.h"

// ---- Addresses -------------------------------------------------------------

TCGv gen_lea_modrm_1(DisasContext *s, const AddressParts *mem, bool is_vsib)
{
    bool has_index = mem->index >= 0 && !is_vsib;
    TCGv ea;

    if (mem->base < 0 && !has_index) {
        ea = s->A0;
        tcg_gen_movi_i32(ea, mem->disp);
    } else if (mem->base < 0) {
        ea = s->A0;
        if (mem->scale) {
            tcg_gen_shli_i32(ea, cpu_regs[mem->index], mem->scale);
        } else {
            tcg_gen_mov_i32(ea, cpu_regs[mem->index]);
        }
        if (mem->disp) {
            tcg_gen_addi_i32(ea, ea, mem->disp);
        }
    } else if (!has_index) {
        if (mem->disp == 0) {
            return cpu_regs[mem->base];
        }
        ea = s->A0;
        tcg_gen_addi_i32(ea, cpu_regs[mem->base], mem->disp);
    } else {
        ea = s->A0;
        tcg_gen_op5(INDEX_op_lea, TCG_TYPE_I32, tcgv_i32_arg(ea), tcgv_i32_arg(cpu_regs[mem->base]),
                    tcgv_i32_arg(cpu_regs[mem->index]), mem->scale, (TCGArg)(int32_t)mem->disp);
    }
    return ea;
}

int x86_lea_seg(const DisasContext *s, int def_seg, int ovr_seg)
{
    bool addseg = s->flags & HF_ADDSEG_MASK;
    if (ovr_seg < 0) {
        return (def_seg >= R_FS || addseg) ? def_seg : -1;
    }
    if (ovr_seg >= R_FS || addseg) {
        return ovr_seg;
    }
    // The flat-segment shortcut looks at DS, ES and SS only: a CS override
    // must still add a non-zero CS base.
    return (ovr_seg == R_CS && s->cs_base != 0) ? R_CS : -1;
}

void gen_lea_v_seg_dest(DisasContext *s, MemOp aflag, TCGv dest, TCGv a0, int def_seg, int ovr_seg)
{
    int seg = x86_lea_seg(s, def_seg, ovr_seg);
    if (seg < 0) {
        if (aflag == MO_16) {
            x86_gen_ext(dest, a0, MO_16);
        } else {
            tcg_gen_mov_i32(dest, a0);
        }
        return;
    }
    if (aflag == MO_16) {
        x86_gen_ext(dest, a0, MO_16);
        a0 = dest;
    }
    tcg_gen_add_i32(dest, a0, cpu_seg_base[seg]);
}

void gen_lea_modrm(DisasContext *s, X86DecodedInsn *decode)
{
    TCGv ea = gen_lea_modrm_1(s, &decode->mem, decode->e.vex_class == 12);

    if (decode->e.special == X86_SPECIAL_BitTest) {
        // The bit offset's byte part, aligned to the operand size, may
        // reach memory on either side of the operand.
        MemOp ot = decode->op[1].ot;
        int poslen = 8 << ot;
        assert(decode->op[2].unit == X86_OP_INT && !decode->op[2].has_ea &&
               (ot == MO_16 || ot == MO_32));
        TCGv ofs = tcg_temp_new_i32();
        x86_gen_sextract(ofs, cpu_regs[decode->op[2].n], 3, poslen - 3);
        tcg_gen_andi_i32(ofs, ofs, -1 << ot);
        tcg_gen_add_i32(s->A0, ea, ofs);
        ea = s->A0;
    }
    gen_lea_v_seg_dest(s, s->aflag, s->A0, ea, decode->mem.def_seg, s->override);
}

void gen_add_A0_im(DisasContext *s, int val)
{
    tcg_gen_addi_i32(s->A0, s->A0, val);
}

// ---- Guest memory ----------------------------------------------------------

void gen_op_ld_v(DisasContext *s, MemOp ot, TCGv t0, TCGv a0)
{
    tcg_gen_zuvo_ld_chk_i32(t0, tcgv_i32_temp(a0), s->mem_index, ot | MO_LE, TCG_TYPE_I32);
}

void gen_op_st_v(DisasContext *s, MemOp ot, TCGv t0, TCGv a0)
{
    tcg_gen_zuvo_st_chk_i32(t0, tcgv_i32_temp(a0), s->mem_index, ot | MO_LE, TCG_TYPE_I32);
}

// ---- Registers ---------------------------------------------------------------

static bool byte_reg_is_xH(int reg)
{
    return reg >= 4 && reg < 8;
}

TCGv gen_op_deposit_reg_v(DisasContext *, MemOp ot, int reg, TCGv dest, TCGv t0)
{
    switch (ot) {
    case MO_8:
        if (byte_reg_is_xH(reg)) {
            dest = dest ? dest : cpu_regs[reg - 4];
            x86_gen_deposit(dest, cpu_regs[reg - 4], t0, 8, 8);
            return cpu_regs[reg - 4];
        }
        dest = dest ? dest : cpu_regs[reg];
        x86_gen_deposit(dest, cpu_regs[reg], t0, 0, 8);
        break;
    case MO_16:
        dest = dest ? dest : cpu_regs[reg];
        x86_gen_deposit(dest, cpu_regs[reg], t0, 0, 16);
        break;
    case MO_32:
        dest = dest ? dest : cpu_regs[reg];
        tcg_gen_mov_i32(dest, t0);
        break;
    default:
        assert(!"register write of 8, 16 or 32 bits");
    }
    return cpu_regs[reg];
}

void gen_op_mov_reg_v(DisasContext *s, MemOp ot, int reg, TCGv t0)
{
    gen_op_deposit_reg_v(s, ot, reg, nullptr, t0);
}

void gen_op_add_reg(DisasContext *s, MemOp ot, int reg, TCGv val)
{
    assert(ot >= MO_16 && "register add of 16 or 32 bits");
    TCGv t = tcg_temp_new_i32();
    tcg_gen_add_i32(t, cpu_regs[reg], val);
    gen_op_mov_reg_v(s, ot, reg, t);
}

void gen_op_add_reg_im(DisasContext *s, MemOp ot, int reg, int32_t val)
{
    gen_op_add_reg(s, ot, reg, tcg_constant_i32(val));
}

// V = general register REG (AH..BH for 8-bit 4..7), extended by EXT.
static void load_int_reg(TCGv v, int reg, MemOp ot, X86OpExt ext)
{
    bool xh = ot == MO_8 && byte_reg_is_xH(reg);
    TCGv r = cpu_regs[xh ? reg - 4 : reg];
    if (ot < MO_32 && ext != X86_EXT_None) {
        int bits = 8 << ot;
        if (ext == X86_EXT_Signed) {
            x86_gen_sextract(v, r, xh ? 8 : 0, bits);
        } else {
            x86_gen_extract(v, r, xh ? 8 : 0, bits);
        }
    } else if (xh) {
        tcg_gen_shri_i32(v, r, 8);
    } else {
        tcg_gen_mov_i32(v, r);
    }
}

// A memory operand 0 is written back after the emitter; an instruction
// that only reads its memory operand has operand 0 of another unit (CMP,
// TEST, BT) or none.  ARPL writes its operand only when it raises the RPL,
// and reads it first as a read.
static bool is_memory_destination(const X86DecodedInsn *decode)
{
    const X86DecodedOp *op = &decode->op[0];
    return op->unit == X86_OP_INT && op->has_ea && decode->e.gen != gen_ARPL;
}

void gen_load(DisasContext *s, X86DecodedInsn *decode, int opn, TCGv v)
{
    X86DecodedOp *op = &decode->op[opn];

    switch (op->unit) {
    case X86_OP_SKIP:
        return;
    case X86_OP_SEG:
        tcg_gen_ld_i32(v, tcg_env,
                       offsetof(CPUX86State, segs) + op->n * sizeof(SegmentCache) +
                           offsetof(SegmentCache, selector));
        return;
    case X86_OP_CR:
        if (op->n == 8) {
            translator_io_start(&s->base);
            gen_helper_read_cr8(v, tcg_env);
        } else {
            tcg_gen_ld_i32(v, tcg_env, offsetof(CPUX86State, cr) + op->n * sizeof(target_ulong));
        }
        return;
    case X86_OP_DR:
        gen_helper_get_dr(v, tcg_env, tcg_constant_i32(op->n));
        return;
    case X86_OP_INT:
        if (op->has_ea) {
            MemOp mop = op->ot;
            if (op->ext == X86_EXT_Signed) {
                mop = (MemOp)(mop | MO_SIGN);
            }
            if (opn == 1 && is_memory_destination(decode)) {
                // Operand 1 is the destination's copy: its bytes are written
                // back, and the processor checks them for writing first.
                mop = (MemOp)(mop | MO_RMW);
            }
            gen_op_ld_v(s, mop, v, s->A0);
        } else {
            load_int_reg(v, op->n, op->ot, op->ext);
        }
        return;
    case X86_OP_IMM:
        tcg_gen_movi_i32(v, (int32_t)op->imm);
        return;
    case X86_OP_SSE:
    case X86_OP_MMX:
        gen_load_vector_operand(s, decode, opn);
        return;
    }
}

void gen_writeback(DisasContext *s, X86DecodedInsn *decode, int opn, TCGv v)
{
    X86DecodedOp *op = &decode->op[opn];

    switch (op->unit) {
    case X86_OP_SKIP:
        break;
    case X86_OP_MMX:
    case X86_OP_SSE:
        gen_writeback_vector_operand(s, decode, opn);
        break;
    case X86_OP_SEG:
        gen_movl_seg(s, op->n, v, op->n == R_SS);
        break;
    case X86_OP_CR:
        if (op->n == 8) {
            translator_io_start(&s->base);
        }
        gen_helper_write_crN(tcg_env, tcg_constant_i32(op->n), v);
        s->base.is_jmp = DISAS_TARGET_0;
        break;
    case X86_OP_DR:
        gen_helper_set_dr(tcg_env, tcg_constant_i32(op->n), v);
        s->base.is_jmp = DISAS_TARGET_0;
        break;
    case X86_OP_INT:
        if (op->has_ea) {
            gen_op_st_v(s, op->ot, v, s->A0);
        } else if (op->ot < MO_32 && op->ext != X86_EXT_None) {
            x86_gen_ext(cpu_regs[op->n], v,
                        op->ext == X86_EXT_Signed ? (MemOp)(op->ot | MO_SIGN) : op->ot);
        } else {
            gen_op_deposit_reg_v(s, op->ot, op->n, nullptr, v);
        }
        break;
    case X86_OP_IMM:
        assert(!"write-back to an immediate");
        break;
    }
    op->unit = X86_OP_SKIP;
}

// ---- Segment registers ---------------------------------------------------------

void gen_movl_seg(DisasContext *s, int seg_reg, TCGv src, bool inhibit_irq)
{
    bool prot = (s->flags & HF_PE_MASK) && !(s->flags & HF_VM_MASK);

    if (prot) {
        gen_helper_load_seg(tcg_env, tcg_constant_i32(seg_reg), src);
        // The hidden flags that depend on these segments may change.
        if (seg_reg == R_SS || ((s->flags & HF_CS32_MASK) && seg_reg < R_FS)) {
            s->base.is_jmp = DISAS_TARGET_0;
        }
    } else {
        TCGv sel = tcg_temp_new_i32();
        x86_gen_ext(sel, src, MO_16);
        tcg_gen_st_i32(sel, tcg_env,
                       offsetof(CPUX86State, segs) + seg_reg * sizeof(SegmentCache) +
                           offsetof(SegmentCache, selector));
        tcg_gen_shli_i32(cpu_seg_base[seg_reg], sel, 4);
    }
    if (inhibit_irq) {
        // No interrupt and no single-step trap between this and the next
        // instruction.
        s->flags &= ~HF_TF_MASK;
        s->base.is_jmp = DISAS_TARGET_1;
    }
}
