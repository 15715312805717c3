// The x86-64 back end's register file as the allocator sees it: constraint
// letters, the 48 constraint sets, the constant classes and which set each
// opcode uses.
#include "tcg/tcg-internal.h"
#include "tcg/x86_64/tcg-target.h"
#include "util/cpuinfo.h"

// clang-format off
const TCGConstraintSet constraint_sets[TCG_NB_CONSTRAINT_SETS] = {
    /*  0 */ {0, 1, {"r"}},
    /*  1 */ {0, 2, {"L", "L"}},
    /*  2 */ {0, 2, {"qi", "r"}},
    /*  3 */ {0, 2, {"re", "r"}},
    /*  4 */ {0, 2, {"ri", "r"}},
    /*  5 */ {0, 2, {"r", "reT"}},
    /*  6 */ {0, 2, {"s", "L"}},
    /*  7 */ {0, 2, {"x", "L"}},
    /*  8 */ {0, 2, {"x", "r"}},
    /*  9 */ {0, 3, {"L", "L", "L"}},
    /* 10 */ {0, 3, {"s", "L", "L"}},
    /* 11 */ {0, 4, {"L", "L", "L", "L"}},
    /* 12 */ {0, 4, {"r", "r", "ri", "ri"}},
    /* 13 */ {1, 1, {"r", "0"}},
    /* 14 */ {1, 1, {"r", "L"}},
    /* 15 */ {1, 1, {"r", "q"}},
    /* 16 */ {1, 1, {"r", "r"}},
    /* 17 */ {1, 1, {"x", "L"}},
    /* 18 */ {1, 1, {"x", "r"}},
    /* 19 */ {1, 1, {"x", "x"}},
    /* 20 */ {1, 2, {"q", "0", "qi"}},
    /* 21 */ {1, 2, {"q", "r", "reT"}},
    /* 22 */ {1, 2, {"r", "0", "ci"}},
    /* 23 */ {1, 2, {"r", "0", "r"}},
    /* 24 */ {1, 2, {"r", "0", "re"}},
    /* 25 */ {1, 2, {"r", "0", "reZ"}},
    /* 26 */ {1, 2, {"r", "0", "ri"}},
    /* 27 */ {1, 2, {"r", "0", "rI"}},
    /* 28 */ {1, 2, {"r", "L", "L"}},
    /* 29 */ {1, 2, {"r", "r", "d"}},
    /* 30 */ {1, 2, {"r", "r", "r"}},
    /* 31 */ {1, 2, {"r", "r", "re"}},
    /* 32 */ {1, 2, {"r", "r", "ri"}},
    /* 33 */ {1, 2, {"r", "rO", "re"}},
    /* 34 */ {1, 2, {"r", "rz", "r"}},
    /* 35 */ {1, 2, {"x", "x", "x"}},
    /* 36 */ {1, 2, {"&r", "r", "r"}},
    /* 37 */ {1, 2, {"&r", "r", "rW"}},
    /* 38 */ {1, 3, {"x", "0", "x", "x"}},
    /* 39 */ {1, 3, {"x", "x", "x", "x"}},
    /* 40 */ {1, 4, {"x", "x", "x", "xO", "x"}},
    /* 41 */ {1, 4, {"r", "r", "reT", "r", "0"}},
    /* 42 */ {1, 4, {"r", "r", "r", "ri", "ri"}},
    /* 43 */ {2, 1, {"r", "r", "L"}},
    /* 44 */ {2, 2, {"a", "d", "a", "r"}},
    /* 45 */ {2, 2, {"r", "r", "r", "d"}},
    /* 46 */ {2, 2, {"r", "r", "L", "L"}},
    /* 47 */ {2, 3, {"a", "d", "0", "1", "r"}},
};
// clang-format on

#define R(r) (1u << (r))
static constexpr TCGRegSet ALL_GENERAL_REGS = 0x0000ffffu;
static constexpr TCGRegSet ALL_VECTOR_REGS = 0xffff0000u;
static constexpr TCGRegSet ALL_BYTEL_REGS = ALL_GENERAL_REGS & ~(R(TCG_REG_RCX) | R(TCG_REG_RDX));

bool tcg_target_con_letter(char c, TCGRegSet *regs, unsigned *ct)
{
    switch (c) {
    case 'a':
        *regs |= R(TCG_REG_RAX);
        return true;
    case 'b':
        *regs |= R(TCG_REG_RBX);
        return true;
    case 'c':
        *regs |= R(TCG_REG_RCX);
        return true;
    case 'd':
        *regs |= R(TCG_REG_RDX);
        return true;
    case 'S':
        *regs |= R(TCG_REG_RSI);
        return true;
    case 'D':
        *regs |= R(TCG_REG_RDI);
        return true;
    case 'q':
    case 'r':
        *regs |= ALL_GENERAL_REGS;
        return true;
    case 'x':
        *regs |= ALL_VECTOR_REGS;
        return true;
    case 'L':
    case 's':
        *regs |= ALL_BYTEL_REGS;
        return true;
    case 'e':
        *ct |= TCG_CT_CONST_S32;
        return true;
    case 'Z':
        *ct |= TCG_CT_CONST_U32;
        return true;
    case 'I':
        *ct |= TCG_CT_CONST_I32;
        return true;
    case 'W':
        *ct |= TCG_CT_CONST_WSZ;
        return true;
    case 'T':
        *ct |= TCG_CT_CONST_TST;
        return true;
    case 'O':
        *ct |= TCG_CT_CONST_ZERO;
        return true;
    }
    return false;
}

bool tcg_target_const_match(int64_t val, int ct, TCGType type, TCGCond cond, int vece)
{
    (void)vece;
    if (ct & TCG_CT_CONST) {
        return true;
    }
    if (type == TCG_TYPE_I32) {
        if (ct & (TCG_CT_CONST_S32 | TCG_CT_CONST_U32 | TCG_CT_CONST_I32 | TCG_CT_CONST_TST)) {
            return true;
        }
    } else {
        if ((ct & TCG_CT_CONST_S32) && val == (int32_t)val) {
            return true;
        }
        if ((ct & TCG_CT_CONST_U32) && val == (uint32_t)val) {
            return true;
        }
        if ((ct & TCG_CT_CONST_I32) && ~val == (int32_t)~val) {
            return true;
        }
        // Test conditions also take a single bit or a 32-bit unsigned mask,
        // which TEST/BT encode; the sets pair T with e.
        if ((ct & TCG_CT_CONST_TST) && is_tst_cond(cond) &&
            (val == (uint32_t)val || ((uint64_t)val & ((uint64_t)val - 1)) == 0)) {
            return true;
        }
    }
    if ((ct & TCG_CT_CONST_WSZ) && val == (type == TCG_TYPE_I32 ? 32 : 64)) {
        return true;
    }
    if ((ct & TCG_CT_CONST_ZERO) && val == 0) {
        return true;
    }
    return false;
}

static bool have_avx512vl(void)
{
    return (cpuinfo & (CPUINFO_AVX512F | CPUINFO_AVX512VL)) == (CPUINFO_AVX512F | CPUINFO_AVX512VL);
}

// The constraint set of every opcode the back end emits; C_NotImplemented
// for the ones the op-emission layer expands, and for the core's own ops.
// clang-format off
static constexpr int8_t op_constraint[NB_OPS] = {
    [INDEX_op_discard] = C_NotImplemented,
    [INDEX_op_set_label] = C_NotImplemented,
    [INDEX_op_call] = C_NotImplemented,
    [INDEX_op_br] = C_NotImplemented,
    [INDEX_op_brcond] = 5,
    [INDEX_op_mb] = C_NotImplemented,
    [INDEX_op_mov] = C_NotImplemented,
    [INDEX_op_add] = 31,
    [INDEX_op_and] = 25,
    [INDEX_op_andc] = C_Dynamic,
    [INDEX_op_bswap16] = 13,
    [INDEX_op_bswap32] = 13,
    [INDEX_op_bswap64] = 13,
    [INDEX_op_clz] = C_Dynamic,
    [INDEX_op_ctpop] = C_Dynamic,
    [INDEX_op_ctz] = C_Dynamic,
    [INDEX_op_deposit] = 20,
    [INDEX_op_divs] = C_NotImplemented,
    [INDEX_op_divs2] = 47,
    [INDEX_op_divu] = C_NotImplemented,
    [INDEX_op_divu2] = 47,
    [INDEX_op_eqv] = C_NotImplemented,
    [INDEX_op_extract] = 16,
    [INDEX_op_extract2] = 23,
    [INDEX_op_ld8u] = 16,
    [INDEX_op_ld8s] = 16,
    [INDEX_op_ld16u] = 16,
    [INDEX_op_ld16s] = 16,
    [INDEX_op_ld32u] = 16,
    [INDEX_op_ld32s] = 16,
    [INDEX_op_ld] = 16,
    [INDEX_op_lea] = 34,
    [INDEX_op_movcond] = 41,
    [INDEX_op_mul] = 24,
    [INDEX_op_muls2] = 44,
    [INDEX_op_mulsh] = C_NotImplemented,
    [INDEX_op_mulu2] = C_Dynamic,
    [INDEX_op_muluh] = C_Dynamic,
    [INDEX_op_nand] = C_NotImplemented,
    [INDEX_op_neg] = 13,
    [INDEX_op_negsetcond] = 21,
    [INDEX_op_nor] = C_NotImplemented,
    [INDEX_op_not] = 13,
    [INDEX_op_or] = 24,
    [INDEX_op_orc] = C_NotImplemented,
    [INDEX_op_rems] = C_NotImplemented,
    [INDEX_op_remu] = C_NotImplemented,
    [INDEX_op_revbit8] = C_NotImplemented,
    [INDEX_op_revbit32] = C_NotImplemented,
    [INDEX_op_revbit64] = C_NotImplemented,
    [INDEX_op_rotl] = 22,
    [INDEX_op_rotr] = 22,
    [INDEX_op_sar] = C_Dynamic,
    [INDEX_op_setcond] = 21,
    [INDEX_op_sextract] = 16,
    [INDEX_op_shl] = C_Dynamic,
    [INDEX_op_shr] = C_Dynamic,
    [INDEX_op_smax] = C_NotImplemented,
    [INDEX_op_smin] = C_NotImplemented,
    [INDEX_op_st8] = 2,
    [INDEX_op_st16] = 4,
    [INDEX_op_st32] = 3,
    [INDEX_op_st] = 3,
    [INDEX_op_sub] = 23,
    [INDEX_op_umax] = C_NotImplemented,
    [INDEX_op_umin] = C_NotImplemented,
    [INDEX_op_xor] = 24,
    [INDEX_op_addco] = 24,
    [INDEX_op_addc1o] = 24,
    [INDEX_op_addci] = 33,
    [INDEX_op_addcio] = 24,
    [INDEX_op_subbo] = 24,
    [INDEX_op_subb1o] = 24,
    [INDEX_op_subbi] = 24,
    [INDEX_op_subbio] = 24,
    [INDEX_op_ext_i32_i64] = 16,
    [INDEX_op_extu_i32_i64] = 16,
    [INDEX_op_extrl_i64_i32] = 16,
    [INDEX_op_extrh_i64_i32] = 13,
    [INDEX_op_insn_start] = C_NotImplemented,
    [INDEX_op_exit_tb] = C_NotImplemented,
    [INDEX_op_goto_tb] = C_NotImplemented,
    [INDEX_op_goto_ptr] = 0,
    [INDEX_op_plugin_cb] = C_NotImplemented,
    [INDEX_op_plugin_mem_cb] = C_NotImplemented,
    [INDEX_op_zuvo_ld] = 14,
    [INDEX_op_zuvo_st] = 1,
    [INDEX_op_zuvo_ld2] = 43,
    [INDEX_op_zuvo_st2] = 9,
    [INDEX_op_mov_vec] = C_NotImplemented,
    [INDEX_op_dup_vec] = 19,
    [INDEX_op_ld_vec] = 18,
    [INDEX_op_st_vec] = 8,
    [INDEX_op_dupm_vec] = 18,
    [INDEX_op_zuvo_ld_vec] = 17,
    [INDEX_op_zuvo_st_vec] = 7,
    [INDEX_op_add_vec] = 35,
    [INDEX_op_sub_vec] = 35,
    [INDEX_op_mul_vec] = 35,
    [INDEX_op_neg_vec] = C_NotImplemented,
    [INDEX_op_abs_vec] = 19,
    [INDEX_op_ssadd_vec] = 35,
    [INDEX_op_usadd_vec] = 35,
    [INDEX_op_sssub_vec] = 35,
    [INDEX_op_ussub_vec] = 35,
    [INDEX_op_smin_vec] = 35,
    [INDEX_op_umin_vec] = 35,
    [INDEX_op_smax_vec] = 35,
    [INDEX_op_umax_vec] = 35,
    [INDEX_op_and_vec] = 35,
    [INDEX_op_or_vec] = 35,
    [INDEX_op_xor_vec] = 35,
    [INDEX_op_andc_vec] = 35,
    [INDEX_op_orc_vec] = 35,
    [INDEX_op_nand_vec] = 35,
    [INDEX_op_nor_vec] = 35,
    [INDEX_op_eqv_vec] = 35,
    [INDEX_op_not_vec] = 19,
    [INDEX_op_shli_vec] = 19,
    [INDEX_op_shri_vec] = 19,
    [INDEX_op_sari_vec] = 19,
    [INDEX_op_rotli_vec] = 19,
    [INDEX_op_shls_vec] = 35,
    [INDEX_op_shrs_vec] = 35,
    [INDEX_op_sars_vec] = 35,
    [INDEX_op_rotls_vec] = C_NotImplemented,
    [INDEX_op_shlv_vec] = 35,
    [INDEX_op_shrv_vec] = 35,
    [INDEX_op_sarv_vec] = 35,
    [INDEX_op_rotlv_vec] = 35,
    [INDEX_op_rotrv_vec] = 35,
    [INDEX_op_cmp_vec] = 35,
    [INDEX_op_bitsel_vec] = 39,
    [INDEX_op_cmpsel_vec] = 40,
    [INDEX_op_last_generic] = C_NotImplemented,
    [INDEX_op_x86_shufps_vec] = 35,
    [INDEX_op_x86_pshufd_vec] = 19,
    [INDEX_op_x86_pshuflw_vec] = 19,
    [INDEX_op_x86_pshufhw_vec] = 19,
    [INDEX_op_x86_blend_vec] = 35,
    [INDEX_op_x86_packss_vec] = 35,
    [INDEX_op_x86_packus_vec] = 35,
    [INDEX_op_x86_psrldq_vec] = 19,
    [INDEX_op_x86_vperm2i128_vec] = 35,
    [INDEX_op_x86_punpckl_vec] = 35,
    [INDEX_op_x86_punpckh_vec] = 35,
    [INDEX_op_x86_vpshldi_vec] = 35,
    [INDEX_op_x86_vpshldv_vec] = 38,
    [INDEX_op_x86_vpshrdv_vec] = 38,
    [INDEX_op_x86_vgf2p8affineqb_vec] = 35,
};
// clang-format on

// The dynamic choices are fixed at this host feature level.
static TCGConstraintSetIndex dynamic_constraint(TCGOpcode op)
{
    switch (op) {
    case INDEX_op_andc:
        return 30;
    case INDEX_op_clz:
    case INDEX_op_ctz:
        return 37;
    case INDEX_op_ctpop:
        return 16;
    case INDEX_op_muluh:
        return 29;
    case INDEX_op_mulu2:
        return 45;
    case INDEX_op_shl:
    case INDEX_op_shr:
    case INDEX_op_sar:
        return 32;
    default:
        tcg_unreachable("op has a dynamic constraint");
    }
}

TCGConstraintSetIndex tcg_target_op_constraint(TCGOpcode op, TCGType type, unsigned flags)
{
    (void)type;
    (void)flags;
    int c = op_constraint[op];
    if (c == C_Dynamic) {
        return dynamic_constraint(op);
    }
    if (c >= 0 && (tcg_op_defs[op].flags & TCG_OPF_VECTOR)) {
        // Vector ops whose encodings need AVX-512 are absent without it.
        switch (op) {
        case INDEX_op_orc_vec:
        case INDEX_op_nand_vec:
        case INDEX_op_nor_vec:
        case INDEX_op_eqv_vec:
        case INDEX_op_not_vec:
        case INDEX_op_rotli_vec:
        case INDEX_op_rotlv_vec:
        case INDEX_op_rotrv_vec:
        case INDEX_op_bitsel_vec:
            return have_avx512vl() ? c : C_NotImplemented;
        default:
            break;
        }
    }
    return c;
}
