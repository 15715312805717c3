// The core's side of guest memory accesses: slow-path records, atomicity
// and alignment, parallel argument moves with extension, and the
// marshalling of the memory helpers' arguments and results.
#include "tcg/tcg-ldst.h"

#include "tcg/helper-info.h"
#include "tcg/x86_64/tcg-target.h"

TCGLabelZuvoLdst *new_ldst_label(TCGContext *s)
{
    TCGLabelZuvoLdst *l = (TCGLabelZuvoLdst *)tcg_malloc(sizeof(*l));
    memset(l, 0, sizeof(*l));
    l->datahi_reg = TCG_REG_NONE;
    l->vec_reg = TCG_REG_NONE;
    l->stores = s->memop_stores;
    l->nb_stores = s->nb_memop_stores;
    l->clears_can_do_io = s->memop_clears_can_do_io;
    // Creation order.
    TCGLabelZuvoLdst **p = &s->ldst_labels;
    while (*p) {
        p = &(*p)->next;
    }
    *p = l;
    return l;
}

TCGAtomAlign atom_and_align_for_opc(TCGContext *s, MemOp opc, bool allow_two_ops)
{
    (void)s;
    MemOp align = (MemOp)(opc & MO_AMASK);
    MemOp size = (MemOp)(opc & MO_SIZE);
    MemOp half = size ? (MemOp)(size - 1) : MO_8;
    MemOp atom = (MemOp)(opc & MO_ATOM_MASK);
    MemOp atmax;

    if (align == MO_UNALN || (opc & MO_ALIGN_TLB_ONLY)) {
        align = (MemOp)0;
    } else if (align == MO_ALIGN) {
        align = size;
    } else {
        align = (MemOp)(align >> MO_ASHIFT);
    }

    switch (atom) {
    case MO_ATOM_NONE:
        atmax = MO_8;
        break;
    case MO_ATOM_IFALIGN_PAIR:
        atmax = half;
        break;
    case MO_ATOM_IFALIGN:
    case MO_ATOM_WITHIN16:
    case MO_ATOM_WITHIN16_PAIR:
        // This host is atomic within 16 bytes: no extra alignment.
        atmax = size;
        break;
    case MO_ATOM_SUBALIGN:
        atmax = size;
        {
            MemOp need = allow_two_ops ? half : size;
            if (align < need) {
                align = need;
            }
        }
        break;
    default:
        tcg_unreachable("known atomicity");
    }
    return TCGAtomAlign{.atom = atmax, .align = align};
}

void tcg_out_movext(TCGContext *s, TCGType dst_type, TCGReg dst, TCGType src_type, MemOp src_ext,
                    TCGReg src)
{
    switch (src_ext) {
    case MO_UB:
        tcg_out_ext8u(s, dst, src);
        break;
    case MO_SB:
        tcg_out_ext8s(s, dst_type, dst, src);
        break;
    case MO_UW:
        tcg_out_ext16u(s, dst, src);
        break;
    case MO_SW:
        tcg_out_ext16s(s, dst_type, dst, src);
        break;
    case MO_UL:
    case MO_SL:
        if (dst_type == TCG_TYPE_I32) {
            if (src_type == TCG_TYPE_I32) {
                tcg_out_mov(s, TCG_TYPE_I32, dst, src);
            } else {
                tcg_out_extrl_i64_i32(s, dst, src);
            }
        } else if (src_type == TCG_TYPE_I32) {
            if (src_ext & MO_SIGN) {
                tcg_out_exts_i32_i64(s, dst, src);
            } else {
                tcg_out_extu_i32_i64(s, dst, src);
            }
        } else if (src_ext & MO_SIGN) {
            tcg_out_ext32s(s, dst, src);
        } else {
            tcg_out_ext32u(s, dst, src);
        }
        break;
    case MO_UQ:
        tcg_debug_assert(src_type == TCG_TYPE_I64);
        if (dst_type == TCG_TYPE_I32) {
            tcg_out_extrl_i64_i32(s, dst, src);
        } else {
            tcg_out_mov(s, TCG_TYPE_I64, dst, src);
        }
        break;
    default:
        tcg_unreachable("known source extension");
    }
}

static void tcg_out_movext1(TCGContext *s, const TCGMovExtend *i)
{
    tcg_out_movext(s, i->dst_type, (TCGReg)i->dst, i->src_type, i->src_ext, i->src);
}

static void tcg_out_movext1_new_src(TCGContext *s, const TCGMovExtend *i, TCGReg src)
{
    tcg_out_movext(s, i->dst_type, (TCGReg)i->dst, i->src_type, i->src_ext, src);
}

void tcg_out_movext2(TCGContext *s, const TCGMovExtend *i1, const TCGMovExtend *i2)
{
    TCGReg src1 = i1->src;
    TCGReg src2 = i2->src;

    if (i1->dst != (unsigned)src2) {
        tcg_out_movext1(s, i1);
        tcg_out_movext1(s, i2);
        return;
    }
    if (i2->dst == (unsigned)src1) {
        // A swap: exchange, then extend each in place.
        TCGType src_type = i1->src_type;
        if (i2->src_type == TCG_TYPE_I64) {
            src_type = TCG_TYPE_I64;
        }
        tcg_out_xchg(s, src_type, src1, src2);
        tcg_out_movext1_new_src(s, i2, (TCGReg)i2->dst);
        tcg_out_movext1_new_src(s, i1, (TCGReg)i1->dst);
        return;
    }
    tcg_out_movext1(s, i2);
    tcg_out_movext1(s, i1);
}

void tcg_out_movext3(TCGContext *s, const TCGMovExtend *i1, const TCGMovExtend *i2,
                     const TCGMovExtend *i3)
{
    TCGReg src1 = i1->src;
    TCGReg src2 = i2->src;
    TCGReg src3 = i3->src;

    if (i1->dst != (unsigned)src2 && i1->dst != (unsigned)src3) {
        tcg_out_movext1(s, i1);
        tcg_out_movext2(s, i2, i3);
        return;
    }
    if (i2->dst != (unsigned)src1 && i2->dst != (unsigned)src3) {
        tcg_out_movext1(s, i2);
        tcg_out_movext2(s, i1, i3);
        return;
    }
    if (i3->dst != (unsigned)src1 && i3->dst != (unsigned)src2) {
        tcg_out_movext1(s, i3);
        tcg_out_movext2(s, i1, i2);
        return;
    }
    // A rotation: two exchanges, then extend all three in place.
    if (i1->dst == (unsigned)src2 && i2->dst == (unsigned)src3 && i3->dst == (unsigned)src1) {
        tcg_out_xchg(s, TCG_TYPE_I64, src1, src2);
        tcg_out_xchg(s, TCG_TYPE_I64, src2, src3);
    } else if (i1->dst == (unsigned)src3 && i2->dst == (unsigned)src1 &&
               i3->dst == (unsigned)src2) {
        tcg_out_xchg(s, TCG_TYPE_I64, src1, src3);
        tcg_out_xchg(s, TCG_TYPE_I64, src2, src3);
    } else {
        tcg_unreachable("three moves that form a rotation");
    }
    tcg_out_movext1_new_src(s, i1, (TCGReg)i1->dst);
    tcg_out_movext1_new_src(s, i2, (TCGReg)i2->dst);
    tcg_out_movext1_new_src(s, i3, (TCGReg)i3->dst);
}

static const TCGHelperInfo *ldst_helper_info(MemOpIdx oi, bool is_ld)
{
    switch (get_memop(oi) & MO_SIZE) {
    case MO_64:
        return is_ld ? &info_helper_ld64_mmu : &info_helper_st64_mmu;
    case MO_128:
        return is_ld ? &info_helper_ld128_mmu : &info_helper_st128_mmu;
    default:
        return is_ld ? &info_helper_ld32_mmu : &info_helper_st32_mmu;
    }
}

// Stack destinations first, from the last; then the registers in parallel.
static void tcg_out_helper_load_slots(TCGContext *s, unsigned nmov, TCGMovExtend *mov)
{
    while (nmov > 0 && !arg_slot_reg_p(mov[nmov - 1].dst)) {
        const TCGMovExtend *m = &mov[nmov - 1];
        tcg_out_st(s, m->dst_type, m->src, TCG_REG_CALL_STACK, arg_slot_stk_ofs(m->dst));
        nmov--;
    }
    for (unsigned i = 0; i < nmov; i++) {
        mov[i].dst = tcg_target_call_iarg_regs[mov[i].dst];
    }
    switch (nmov) {
    case 0:
        break;
    case 1:
        tcg_out_movext1(s, &mov[0]);
        break;
    case 2:
        tcg_out_movext2(s, &mov[0], &mov[1]);
        break;
    case 3:
        tcg_out_movext3(s, &mov[0], &mov[1], &mov[2]);
        break;
    default:
        tcg_unreachable("at most three parallel moves");
    }
}

static void tcg_out_helper_load_imm(TCGContext *s, unsigned slot, TCGType type, int64_t imm)
{
    if (arg_slot_reg_p(slot)) {
        tcg_out_movi(s, type, tcg_target_call_iarg_regs[slot], imm);
    } else if (!tcg_out_sti(s, type, imm, TCG_REG_CALL_STACK, arg_slot_stk_ofs(slot))) {
        tcg_out_movi(s, type, TCG_REG_RAX, imm);
        tcg_out_st(s, type, TCG_REG_RAX, TCG_REG_CALL_STACK, arg_slot_stk_ofs(slot));
    }
}

// env, the memory-op index and the return address, from argument NEXT on.
static void tcg_out_helper_load_common_args(TCGContext *s, const TCGLabelZuvoLdst *ldst,
                                            const TCGLdstHelperParam *parm,
                                            const TCGHelperInfo *info, unsigned next)
{
    const TCGCallArgumentLoc *loc = &info->in[0];
    tcg_debug_assert(arg_slot_reg_p(loc->arg_slot));
    tcg_out_mov(s, TCG_TYPE_PTR, tcg_target_call_iarg_regs[loc->arg_slot], TCG_AREG0);

    loc = &info->in[next];
    tcg_out_helper_load_imm(s, loc->arg_slot, TCG_TYPE_I32, ldst->oi);

    loc = &info->in[next + 1];
    int reg = arg_slot_reg_p(loc->arg_slot) ? tcg_target_call_iarg_regs[loc->arg_slot] : -1;
    TCGReg r = parm->ra_gen(s, ldst, reg);
    if (!arg_slot_reg_p(loc->arg_slot)) {
        tcg_out_st(s, TCG_TYPE_PTR, r, TCG_REG_CALL_STACK, arg_slot_stk_ofs(loc->arg_slot));
    } else if (r != tcg_target_call_iarg_regs[loc->arg_slot]) {
        tcg_out_mov(s, TCG_TYPE_PTR, tcg_target_call_iarg_regs[loc->arg_slot], r);
    }
}

static void addr_move(TCGContext *s, const TCGLabelZuvoLdst *ldst, const TCGCallArgumentLoc *loc,
                      TCGMovExtend *m)
{
    m->dst = loc->arg_slot;
    m->src = ldst->addr_reg;
    m->dst_type = TCG_TYPE_I64;
    m->src_type = s->addr_type;
    m->src_ext = s->addr_type == TCG_TYPE_I32 ? MO_UL : MO_UQ;
}

void tcg_out_ld_helper_args(TCGContext *s, const TCGLabelZuvoLdst *ldst,
                            const TCGLdstHelperParam *parm)
{
    const TCGHelperInfo *info = ldst_helper_info(ldst->oi, true);
    TCGMovExtend mov[1];
    addr_move(s, ldst, &info->in[1], &mov[0]);
    tcg_out_helper_load_slots(s, 1, mov);
    tcg_out_helper_load_common_args(s, ldst, parm, info, 2);
}

void tcg_out_st_helper_args(TCGContext *s, const TCGLabelZuvoLdst *ldst,
                            const TCGLdstHelperParam *parm)
{
    const TCGHelperInfo *info = ldst_helper_info(ldst->oi, false);
    MemOp size = (MemOp)(get_memop(ldst->oi) & MO_SIZE);
    TCGMovExtend mov[3];
    unsigned n = 0, next = 2;

    addr_move(s, ldst, &info->in[1], &mov[n++]);
    if (size <= MO_64) {
        mov[n].dst = info->in[2].arg_slot;
        mov[n].src = ldst->datalo_reg;
        mov[n].dst_type = size <= MO_32 ? TCG_TYPE_I32 : TCG_TYPE_I64;
        mov[n].src_type = ldst->type;
        mov[n].src_ext = ldst->type == TCG_TYPE_I32 ? MO_UL : MO_UQ;
        if (mov[n].dst_type == TCG_TYPE_I32 && ldst->type == TCG_TYPE_I64) {
            // Only the low 32 bits travel.
            mov[n].src_ext = MO_UL;
        }
        n++;
        next = 3;
    } else {
        // A 128-bit value by value in two words.
        for (int i = 0; i < 2; i++) {
            mov[n].dst = info->in[2 + i].arg_slot;
            mov[n].src = i ? ldst->datahi_reg : ldst->datalo_reg;
            mov[n].dst_type = TCG_TYPE_I64;
            mov[n].src_type = TCG_TYPE_I64;
            mov[n].src_ext = MO_UQ;
            n++;
        }
        next = 4;
    }
    tcg_out_helper_load_slots(s, n, mov);
    tcg_out_helper_load_common_args(s, ldst, parm, info, next);
}

void tcg_out_ld_helper_ret(TCGContext *s, const TCGLabelZuvoLdst *ldst, bool load_sign,
                           const TCGLdstHelperParam *parm)
{
    (void)parm;
    MemOp mop = get_memop(ldst->oi);
    (void)load_sign;

    switch (ldst->type) {
    case TCG_TYPE_I32:
    case TCG_TYPE_I64: {
        MemOp ext;
        if (mop & MO_SIGN) {
            // The helpers return the value zero-extended.
            ext = (MemOp)(mop & MO_SSIZE);
        } else {
            ext = ldst->type == TCG_TYPE_I32 ? MO_UL : MO_UQ;
        }
        tcg_out_movext(s, ldst->type, ldst->datalo_reg, TCG_TYPE_I64, ext, TCG_REG_RAX);
        break;
    }
    case TCG_TYPE_I128: {
        // RAX:RDX into the data pair.
        TCGMovExtend lo = {.dst = (unsigned)ldst->datalo_reg,
                           .src = TCG_REG_RAX,
                           .dst_type = TCG_TYPE_I64,
                           .src_type = TCG_TYPE_I64,
                           .src_ext = MO_UQ};
        TCGMovExtend hi = {.dst = (unsigned)ldst->datahi_reg,
                           .src = TCG_REG_RDX,
                           .dst_type = TCG_TYPE_I64,
                           .src_type = TCG_TYPE_I64,
                           .src_ext = MO_UQ};
        tcg_out_movext2(s, &lo, &hi);
        break;
    }
    default:
        tcg_unreachable("record type of a load");
    }
}
