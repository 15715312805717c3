// The x86-64 back end's register file as the allocator sees it: constraint
// letters, the 56 constraint sets, the constant classes and which set each
// opcode uses.
#include "tcg/tcg-internal.h"
#include "tcg/tcg-outop.h"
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
    /* 48 */ {1, 2, {"x", "0", "x"}},
    /* 49 */ {1, 3, {"x", "0", "x", "Y"}},
    /* 50 */ {2, 2, {"c", "r", "x", "x"}},
    /* 51 */ {2, 4, {"c", "r", "x", "x", "a", "d"}},
    /* 52 */ {1, 2, {"c", "x", "x"}},
    /* 53 */ {1, 4, {"c", "x", "x", "a", "d"}},
    /* 54 */ {2, 2, {"x", "r", "x", "x"}},
    // zuvo_atomic: the old value in RAX (the compare-exchange's register),
    // the inputs apart from it and from the probe's RCX and RDX.
    /* 55 */ {1, 3, {"&a", "M", "M", "M"}},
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
    case 'Y':
        *regs |= R(TCG_REG_XMM0);
        return true;
    case 'L':
    case 's':
        *regs |= ALL_BYTEL_REGS;
        return true;
    case 'M':
        *regs |= ALL_BYTEL_REGS & ~R(TCG_REG_RAX);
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

// The constraint set of every vector opcode the back end emits; the integer
// ops take theirs from their descriptor records (all_outop).
// clang-format off
static constexpr int FIRST_VEC_OP = INDEX_op_mov_vec;
static constexpr int8_t vec_op_constraint[NB_OPS - FIRST_VEC_OP] = {
    [INDEX_op_mov_vec - FIRST_VEC_OP] = C_NotImplemented,
    [INDEX_op_dup_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_ld_vec - FIRST_VEC_OP] = 18,
    [INDEX_op_st_vec - FIRST_VEC_OP] = 8,
    [INDEX_op_dupm_vec - FIRST_VEC_OP] = 18,
    [INDEX_op_zuvo_ld_vec - FIRST_VEC_OP] = 17,
    [INDEX_op_zuvo_st_vec - FIRST_VEC_OP] = 7,
    [INDEX_op_add_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_sub_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_mul_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_neg_vec - FIRST_VEC_OP] = C_NotImplemented,
    [INDEX_op_abs_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_ssadd_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_usadd_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_sssub_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_ussub_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_smin_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_umin_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_smax_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_umax_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_and_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_or_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_xor_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_andc_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_orc_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_nand_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_nor_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_eqv_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_not_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_shli_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_shri_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_sari_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_rotli_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_shls_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_shrs_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_sars_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_rotls_vec - FIRST_VEC_OP] = C_NotImplemented,
    [INDEX_op_shlv_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_shrv_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_sarv_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_rotlv_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_rotrv_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_cmp_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_bitsel_vec - FIRST_VEC_OP] = 39,
    [INDEX_op_cmpsel_vec - FIRST_VEC_OP] = 40,
    [INDEX_op_last_generic - FIRST_VEC_OP] = C_NotImplemented,
    [INDEX_op_x86_shufps_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_pshufd_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_x86_pshuflw_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_x86_pshufhw_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_x86_blend_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_packss_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_packus_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_psrldq_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_x86_vperm2i128_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_punpckl_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_punpckh_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_vpshldi_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_vpshldv_vec - FIRST_VEC_OP] = 38,
    [INDEX_op_x86_vpshrdv_vec - FIRST_VEC_OP] = 38,
    [INDEX_op_x86_vgf2p8affineqb_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_aesenc_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_aesenclast_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_aesdec_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_aesdeclast_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_aesimc_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_x86_aeskeygen_vec - FIRST_VEC_OP] = 19,
    [INDEX_op_x86_pclmulqdq_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_pcmpistri_vec - FIRST_VEC_OP] = 50,
    [INDEX_op_x86_pcmpestri_vec - FIRST_VEC_OP] = 51,
    [INDEX_op_x86_pcmpistri_index_vec - FIRST_VEC_OP] = 52,
    [INDEX_op_x86_pcmpestri_index_vec - FIRST_VEC_OP] = 53,
    [INDEX_op_x86_sha1rnds4_vec - FIRST_VEC_OP] = 48,
    [INDEX_op_x86_sha1nexte_vec - FIRST_VEC_OP] = 48,
    [INDEX_op_x86_sha1msg1_vec - FIRST_VEC_OP] = 48,
    [INDEX_op_x86_sha1msg2_vec - FIRST_VEC_OP] = 48,
    [INDEX_op_x86_sha256msg1_vec - FIRST_VEC_OP] = 48,
    [INDEX_op_x86_sha256msg2_vec - FIRST_VEC_OP] = 48,
    [INDEX_op_x86_sha256rnds2_vec - FIRST_VEC_OP] = 49,
    [INDEX_op_x86_intop_vec - FIRST_VEC_OP] = 35,
    [INDEX_op_x86_fpop_vec - FIRST_VEC_OP] = 54,
};
// clang-format on

TCGConstraintSetIndex tcg_target_op_constraint(TCGOpcode op, TCGType type, unsigned flags)
{
    if (!(tcg_op_defs[op].flags & TCG_OPF_VECTOR)) {
        return tcg_outop_constraint(op, type, flags);
    }
    int c = vec_op_constraint[op - FIRST_VEC_OP];
    if (c >= 0) {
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
        // The host's AES, carry-less multiply and SHA units, only where
        // it has them; the 128-bit forms alone.
        case INDEX_op_x86_aesenc_vec:
        case INDEX_op_x86_aesenclast_vec:
        case INDEX_op_x86_aesdec_vec:
        case INDEX_op_x86_aesdeclast_vec:
        case INDEX_op_x86_aesimc_vec:
        case INDEX_op_x86_aeskeygen_vec:
            return type == TCG_TYPE_V128 && (cpuinfo & CPUINFO_AES) ? c : C_NotImplemented;
        case INDEX_op_x86_pclmulqdq_vec:
            return type == TCG_TYPE_V128 && (cpuinfo & CPUINFO_PCLMUL) ? c : C_NotImplemented;
        case INDEX_op_x86_sha1rnds4_vec:
        case INDEX_op_x86_sha1nexte_vec:
        case INDEX_op_x86_sha1msg1_vec:
        case INDEX_op_x86_sha1msg2_vec:
        case INDEX_op_x86_sha256msg1_vec:
        case INDEX_op_x86_sha256msg2_vec:
        case INDEX_op_x86_sha256rnds2_vec:
            return type == TCG_TYPE_V128 && (cpuinfo & CPUINFO_SHA) ? c : C_NotImplemented;
        case INDEX_op_x86_pcmpistri_vec:
        case INDEX_op_x86_pcmpestri_vec:
        case INDEX_op_x86_pcmpistri_index_vec:
        case INDEX_op_x86_pcmpestri_index_vec:
            return type == TCG_TYPE_V128 ? c : C_NotImplemented;
        case INDEX_op_x86_fpop_vec:
            return type == TCG_TYPE_V128 ? c : C_NotImplemented;
        case INDEX_op_x86_intop_vec:
            return type == TCG_TYPE_V256 && !(cpuinfo & CPUINFO_AVX2) ? C_NotImplemented : c;
        default:
            break;
        }
    }
    return c;
}
