// Host vector op emission: the three-way attempt (emit, let the back end
// expand, or fail), the fallbacks built from other vector ops where the host
// lacks an op, the AVX-512 gating of the ternary-logic forms and bit-test
// compares, and the capability check of an op list.
#include "tcg/tcg-op-vec.h"

#include "tcg/tcg-internal.h"
#include "util/cpuinfo.h"

int (*tcg_can_emit_vec_op_hook)(TCGOpcode op, TCGType type, unsigned vece);

static int can_emit(TCGOpcode opc, TCGType type, unsigned vece)
{
    if (tcg_can_emit_vec_op_hook) {
        return tcg_can_emit_vec_op_hook(opc, type, vece);
    }
    return tcg_can_emit_vec_op(opc, type, vece);
}

// The ternary-logic forms (not, orc, nand, nor, eqv, bitsel) need AVX-512 F
// and VL; the bit-test compares BW as well.  Asked at every call: the bits
// are fixed after start-up, and XPZUVO_NO_AVX512 clears them there.
static bool have_avx512vl(void)
{
    const unsigned need = CPUINFO_AVX512F | CPUINFO_AVX512VL;
    return (cpuinfo & need) == need;
}

static bool have_avx512bw(void)
{
    const unsigned need = CPUINFO_AVX512F | CPUINFO_AVX512VL | CPUINFO_AVX512BW;
    return (cpuinfo & need) == need;
}

void vec_gen_2(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a)
{
    TCGOp *op = tcg_gen_op2(opc, type, r, a);
    TCGOP_VECE(op) = vece;
}

static TCGType vec_type(TCGv_vec v)
{
    return (TCGType)tcgv_vec_temp(v)->base_type;
}

static TCGArg varg(TCGv_vec v)
{
    return tcgv_vec_arg(v);
}

// Emit, expand or fail: false when the back end cannot do OPC at all.
static bool do_op3(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGOpcode opc)
{
    TCGType type = vec_type(r);
    int can = can_emit(opc, type, vece);
    if (can > 0) {
        vec_gen_3(opc, type, vece, varg(r), varg(a), varg(b));
    } else if (can < 0) {
        tcg_expand_vec_op(opc, type, vece, varg(r), varg(a), varg(b));
    } else {
        return false;
    }
    return true;
}

static void do_op3_nofail(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGOpcode opc)
{
    // The callers check the op list first; an op the host lacks appends nothing.
    (void)do_op3(vece, r, a, b, opc);
}

bool tcg_can_emit_vecop_list(const TCGOpcode *list, TCGType type, unsigned vece)
{
    if (!list) {
        return true;
    }
    for (; *list; list++) {
        TCGOpcode opc = *list;
        if (can_emit(opc, type, vece)) {
            continue;
        }
        // Ops the fallbacks below build from others.
        switch (opc) {
        case INDEX_op_neg_vec:
            if (can_emit(INDEX_op_sub_vec, type, vece)) {
                continue;
            }
            break;
        case INDEX_op_abs_vec:
            if (can_emit(INDEX_op_sub_vec, type, vece) &&
                (can_emit(INDEX_op_smax_vec, type, vece) > 0 ||
                 can_emit(INDEX_op_sari_vec, type, vece) > 0 ||
                 can_emit(INDEX_op_cmp_vec, type, vece))) {
                continue;
            }
            break;
        case INDEX_op_usadd_vec:
            if (can_emit(INDEX_op_umin_vec, type, vece) || can_emit(INDEX_op_cmp_vec, type, vece)) {
                continue;
            }
            break;
        case INDEX_op_ussub_vec:
            if (can_emit(INDEX_op_umax_vec, type, vece) || can_emit(INDEX_op_cmp_vec, type, vece)) {
                continue;
            }
            break;
        case INDEX_op_smin_vec:
        case INDEX_op_umin_vec:
        case INDEX_op_smax_vec:
        case INDEX_op_umax_vec:
        case INDEX_op_cmpsel_vec:
            if (can_emit(INDEX_op_cmp_vec, type, vece)) {
                continue;
            }
            break;
        default:
            break;
        }
        return false;
    }
    return true;
}

// ---- Moves and memory ------------------------------------------------------

void tcg_gen_mov_vec(TCGv_vec r, TCGv_vec a)
{
    if (r != a) {
        vec_gen_2(INDEX_op_mov_vec, vec_type(r), 0, varg(r), varg(a));
    }
}

void tcg_gen_dupi_vec(unsigned vece, TCGv_vec r, uint64_t a)
{
    TCGv_vec c = tcg_constant_vec(vec_type(r), vece, (int64_t)a);
    tcg_gen_mov_vec(r, c);
}

void tcg_gen_dup_i32_vec(unsigned vece, TCGv_vec r, TCGv_i32 a)
{
    vec_gen_2(INDEX_op_dup_vec, vec_type(r), vece, varg(r), tcgv_i32_arg(a));
}

void tcg_gen_dup_i64_vec(unsigned vece, TCGv_vec r, TCGv_i64 a)
{
    vec_gen_2(INDEX_op_dup_vec, vec_type(r), vece, varg(r), tcgv_i64_arg(a));
}

void tcg_gen_dup_mem_vec(unsigned vece, TCGv_vec r, TCGv_ptr base, intptr_t ofs)
{
    vec_gen_3(INDEX_op_dupm_vec, vec_type(r), vece, varg(r), tcgv_ptr_arg(base), (TCGArg)ofs);
}

void tcg_gen_ld_vec(TCGv_vec r, TCGv_ptr base, intptr_t ofs)
{
    vec_gen_3(INDEX_op_ld_vec, vec_type(r), 0, varg(r), tcgv_ptr_arg(base), (TCGArg)ofs);
}

void tcg_gen_st_vec(TCGv_vec r, TCGv_ptr base, intptr_t ofs)
{
    vec_gen_3(INDEX_op_st_vec, vec_type(r), 0, varg(r), tcgv_ptr_arg(base), (TCGArg)ofs);
}

void tcg_gen_stl_vec(TCGv_vec r, TCGv_ptr base, intptr_t ofs, TCGType low_type)
{
    vec_gen_3(INDEX_op_st_vec, low_type, 0, varg(r), tcgv_ptr_arg(base), (TCGArg)ofs);
}

// ---- Logic -----------------------------------------------------------------

static void logic3(TCGOpcode opc, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    vec_gen_3(opc, vec_type(r), 0, varg(r), varg(a), varg(b));
}

void tcg_gen_and_vec(unsigned, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    logic3(INDEX_op_and_vec, r, a, b);
}

void tcg_gen_or_vec(unsigned, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    logic3(INDEX_op_or_vec, r, a, b);
}

void tcg_gen_xor_vec(unsigned, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    logic3(INDEX_op_xor_vec, r, a, b);
}

void tcg_gen_andc_vec(unsigned, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    logic3(INDEX_op_andc_vec, r, a, b);
}

void tcg_gen_not_vec(unsigned, TCGv_vec r, TCGv_vec a)
{
    if (have_avx512vl()) {
        vec_gen_2(INDEX_op_not_vec, vec_type(r), 0, varg(r), varg(a));
        return;
    }
    logic3(INDEX_op_xor_vec, r, a, tcg_constant_vec_matching(r, 0, -1));
}

void tcg_gen_orc_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    if (have_avx512vl()) {
        logic3(INDEX_op_orc_vec, r, a, b);
        return;
    }
    TCGv_vec t = tcg_temp_new_vec_matching(r);
    tcg_gen_not_vec(vece, t, b);
    logic3(INDEX_op_or_vec, r, a, t);
    tcg_temp_free_vec(t);
}

// nand, nor, eqv: the op itself with AVX-512, else its base op and a not.
static void logic3_inverted(TCGOpcode native, TCGOpcode base, unsigned vece, TCGv_vec r, TCGv_vec a,
                            TCGv_vec b)
{
    if (have_avx512vl()) {
        logic3(native, r, a, b);
        return;
    }
    logic3(base, r, a, b);
    tcg_gen_not_vec(vece, r, r);
}

void tcg_gen_nand_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    logic3_inverted(INDEX_op_nand_vec, INDEX_op_and_vec, vece, r, a, b);
}

void tcg_gen_nor_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    logic3_inverted(INDEX_op_nor_vec, INDEX_op_or_vec, vece, r, a, b);
}

void tcg_gen_eqv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    logic3_inverted(INDEX_op_eqv_vec, INDEX_op_xor_vec, vece, r, a, b);
}

void tcg_gen_bitsel_vec(unsigned, TCGv_vec r, TCGv_vec sel, TCGv_vec if_set, TCGv_vec if_clear)
{
    if (have_avx512vl()) {
        vec_gen_4(INDEX_op_bitsel_vec, vec_type(r), 0, varg(r), varg(sel), varg(if_set),
                  varg(if_clear));
        return;
    }
    // R is written only after the last read of the inputs it may alias.
    TCGv_vec t = tcg_temp_new_vec_matching(r);
    logic3(INDEX_op_and_vec, t, sel, if_set);
    logic3(INDEX_op_andc_vec, r, if_clear, sel);
    logic3(INDEX_op_or_vec, r, r, t);
    tcg_temp_free_vec(t);
}

// ---- Arithmetic ------------------------------------------------------------

void tcg_gen_add_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    do_op3_nofail(vece, r, a, b, INDEX_op_add_vec);
}

void tcg_gen_sub_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    do_op3_nofail(vece, r, a, b, INDEX_op_sub_vec);
}

void tcg_gen_mul_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    do_op3_nofail(vece, r, a, b, INDEX_op_mul_vec);
}

void tcg_gen_ssadd_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    do_op3_nofail(vece, r, a, b, INDEX_op_ssadd_vec);
}

void tcg_gen_sssub_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    do_op3_nofail(vece, r, a, b, INDEX_op_sssub_vec);
}

// Minimum and maximum: the op, else a compare-and-select of the operands.
static void do_minmax(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGOpcode opc,
                      TCGCond cond)
{
    if (!do_op3(vece, r, a, b, opc)) {
        tcg_gen_cmpsel_vec(cond, vece, r, a, b, a, b);
    }
}

void tcg_gen_smin_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    do_minmax(vece, r, a, b, INDEX_op_smin_vec, TCG_COND_LT);
}

void tcg_gen_umin_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    do_minmax(vece, r, a, b, INDEX_op_umin_vec, TCG_COND_LTU);
}

void tcg_gen_smax_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    do_minmax(vece, r, a, b, INDEX_op_smax_vec, TCG_COND_GT);
}

void tcg_gen_umax_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    do_minmax(vece, r, a, b, INDEX_op_umax_vec, TCG_COND_GTU);
}

void tcg_gen_usadd_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    if (do_op3(vece, r, a, b, INDEX_op_usadd_vec)) {
        return;
    }
    // min(a, ~b) + b: all ones exactly when a + b would carry out.
    TCGv_vec t = tcg_temp_new_vec_matching(r);
    tcg_gen_not_vec(vece, t, b);
    tcg_gen_umin_vec(vece, t, t, a);
    tcg_gen_add_vec(vece, r, t, b);
    tcg_temp_free_vec(t);
}

void tcg_gen_ussub_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    if (do_op3(vece, r, a, b, INDEX_op_ussub_vec)) {
        return;
    }
    // max(a, b) - b: zero where a is below b.
    TCGv_vec t = tcg_temp_new_vec_matching(r);
    tcg_gen_umax_vec(vece, t, a, b);
    tcg_gen_sub_vec(vece, r, t, b);
    tcg_temp_free_vec(t);
}

void tcg_gen_neg_vec(unsigned vece, TCGv_vec r, TCGv_vec a)
{
    do_op3_nofail(vece, r, tcg_constant_vec_matching(r, vece, 0), a, INDEX_op_sub_vec);
}

void tcg_gen_abs_vec(unsigned vece, TCGv_vec r, TCGv_vec a)
{
    TCGType type = vec_type(r);
    int can = can_emit(INDEX_op_abs_vec, type, vece);
    if (can > 0) {
        vec_gen_2(INDEX_op_abs_vec, type, vece, varg(r), varg(a));
        return;
    }
    if (can < 0) {
        tcg_expand_vec_op(INDEX_op_abs_vec, type, vece, varg(r), varg(a), 0);
        return;
    }
    TCGv_vec t = tcg_temp_new_vec(type);
    if (can_emit(INDEX_op_smax_vec, type, vece) > 0) {
        do_op3_nofail(vece, t, tcg_constant_vec(type, vece, 0), a, INDEX_op_sub_vec);
        tcg_gen_smax_vec(vece, r, a, t);
    } else {
        // t = the sign mask of each element; r = (a ^ t) - t.
        if (can_emit(INDEX_op_sari_vec, type, vece) > 0) {
            vec_gen_3(INDEX_op_sari_vec, type, vece, varg(t), varg(a), (8 << vece) - 1);
        } else {
            tcg_gen_cmp_vec(TCG_COND_LT, vece, t, a, tcg_constant_vec(type, vece, 0));
        }
        logic3(INDEX_op_xor_vec, r, a, t);
        do_op3_nofail(vece, r, r, t, INDEX_op_sub_vec);
    }
    tcg_temp_free_vec(t);
}

// ---- Shifts and rotates ----------------------------------------------------

static void do_shifti(TCGOpcode opc, unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i)
{
    TCGType type = vec_type(r);
    if (i == 0) {
        tcg_gen_mov_vec(r, a);
        return;
    }
    if (can_emit(opc, type, vece) > 0) {
        vec_gen_3(opc, type, vece, varg(r), varg(a), (TCGArg)i);
    } else {
        tcg_expand_vec_op(opc, type, vece, varg(r), varg(a), (TCGArg)i);
    }
}

void tcg_gen_shli_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i)
{
    do_shifti(INDEX_op_shli_vec, vece, r, a, i);
}

void tcg_gen_shri_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i)
{
    do_shifti(INDEX_op_shri_vec, vece, r, a, i);
}

void tcg_gen_sari_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i)
{
    do_shifti(INDEX_op_sari_vec, vece, r, a, i);
}

void tcg_gen_rotli_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i)
{
    do_shifti(INDEX_op_rotli_vec, vece, r, a, i);
}

void tcg_gen_rotri_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i)
{
    int bits = 8 << vece;
    do_shifti(INDEX_op_rotli_vec, vece, r, a, -(uint64_t)i & (bits - 1));
}

static void do_shifts(TCGOpcode opc, unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_i32 s)
{
    TCGType type = vec_type(r);
    int can = can_emit(opc, type, vece);
    if (can > 0) {
        vec_gen_3(opc, type, vece, varg(r), varg(a), tcgv_i32_arg(s));
    } else if (can < 0) {
        tcg_expand_vec_op(opc, type, vece, varg(r), varg(a), tcgv_i32_arg(s));
    } else {
        tcg_unreachable("vector shift by a scalar count the host cannot do");
    }
}

void tcg_gen_shls_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_i32 s)
{
    do_shifts(INDEX_op_shls_vec, vece, r, a, s);
}

void tcg_gen_shrs_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_i32 s)
{
    do_shifts(INDEX_op_shrs_vec, vece, r, a, s);
}

void tcg_gen_sars_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_i32 s)
{
    do_shifts(INDEX_op_sars_vec, vece, r, a, s);
}

void tcg_gen_rotls_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_i32 s)
{
    do_shifts(INDEX_op_rotls_vec, vece, r, a, s);
}

void tcg_gen_shlv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec s)
{
    do_op3_nofail(vece, r, a, s, INDEX_op_shlv_vec);
}

void tcg_gen_shrv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec s)
{
    do_op3_nofail(vece, r, a, s, INDEX_op_shrv_vec);
}

void tcg_gen_sarv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec s)
{
    do_op3_nofail(vece, r, a, s, INDEX_op_sarv_vec);
}

void tcg_gen_rotlv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec s)
{
    do_op3_nofail(vece, r, a, s, INDEX_op_rotlv_vec);
}

void tcg_gen_rotrv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec s)
{
    do_op3_nofail(vece, r, a, s, INDEX_op_rotrv_vec);
}

// ---- Compares --------------------------------------------------------------

void tcg_gen_cmp_vec(TCGCond cond, unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b)
{
    TCGType type = vec_type(r);
    int can = can_emit(INDEX_op_cmp_vec, type, vece);
    TCGv_vec t = nullptr;
    if (is_tst_cond(cond) && !have_avx512bw()) {
        // Without the test-mask instructions: (a & b) compared with zero.
        t = tcg_temp_new_vec(type);
        logic3(INDEX_op_and_vec, t, a, b);
        a = t;
        b = tcg_constant_vec(type, vece, 0);
        cond = (TCGCond)(cond - 4);
    }
    if (can > 0) {
        vec_gen_4(INDEX_op_cmp_vec, type, vece, varg(r), varg(a), varg(b), cond);
    } else {
        tcg_expand_vec_op(INDEX_op_cmp_vec, type, vece, varg(r), varg(a), varg(b), cond);
    }
    if (t) {
        tcg_temp_free_vec(t);
    }
}

void tcg_gen_cmpsel_vec(TCGCond cond, unsigned vece, TCGv_vec r, TCGv_vec c1, TCGv_vec c2,
                        TCGv_vec v1, TCGv_vec v2)
{
    TCGType type = vec_type(r);
    int can = can_emit(INDEX_op_cmpsel_vec, type, vece);
    if (can > 0) {
        vec_gen_6(INDEX_op_cmpsel_vec, type, vece, varg(r), varg(c1), varg(c2), varg(v1), varg(v2),
                  cond);
    } else if (can < 0) {
        tcg_expand_vec_op(INDEX_op_cmpsel_vec, type, vece, varg(r), varg(c1), varg(c2), varg(v1),
                          varg(v2), cond);
    } else {
        TCGv_vec t = tcg_temp_new_vec(type);
        tcg_gen_cmp_vec(cond, vece, t, c1, c2);
        tcg_gen_bitsel_vec(vece, r, t, v1, v2);
        tcg_temp_free_vec(t);
    }
}
