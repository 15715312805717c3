// Host vector ops on vector temporaries of 64, 128 or 256 bits: each asks
// the back end whether it has the op for the type and element size, emits
// it, lets the back end expand it, or builds it from other vector ops.
#pragma once

#include "tcg/tcg-op.h"

// Raw emitters: one op with the type and element size, arguments as given.
void vec_gen_2(TCGOpcode opc, TCGType type, unsigned vece, TCGArg r, TCGArg a);

// Test hook: when set, the emitters ask it instead of tcg_can_emit_vec_op
// (1 emit, -1 expand, 0 not possible), so that tests reach every fallback.
extern int (*tcg_can_emit_vec_op_hook)(TCGOpcode op, TCGType type, unsigned vece);

// Whether every op of LIST (zero-terminated; null is always true) can be
// emitted at TYPE and VECE, directly, by expansion or by a fallback here.
bool tcg_can_emit_vecop_list(const TCGOpcode *list, TCGType type, unsigned vece);

// Moves and memory.
void tcg_gen_mov_vec(TCGv_vec r, TCGv_vec a);
void tcg_gen_dupi_vec(unsigned vece, TCGv_vec r, uint64_t a);
void tcg_gen_dup_i32_vec(unsigned vece, TCGv_vec r, TCGv_i32 a);
void tcg_gen_dup_i64_vec(unsigned vece, TCGv_vec r, TCGv_i64 a);
void tcg_gen_dup_mem_vec(unsigned vece, TCGv_vec r, TCGv_ptr base, intptr_t ofs);
void tcg_gen_ld_vec(TCGv_vec r, TCGv_ptr base, intptr_t ofs);
void tcg_gen_st_vec(TCGv_vec r, TCGv_ptr base, intptr_t ofs);
// Stores the low part of R that LOW_TYPE covers.
void tcg_gen_stl_vec(TCGv_vec r, TCGv_ptr base, intptr_t ofs, TCGType low_type);

// Logic.
void tcg_gen_and_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_or_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_xor_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_andc_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_orc_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_nand_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_nor_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_eqv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_not_vec(unsigned vece, TCGv_vec r, TCGv_vec a);
// Each bit from IF_SET where SEL has a 1, else from IF_CLEAR.
void tcg_gen_bitsel_vec(unsigned vece, TCGv_vec r, TCGv_vec sel, TCGv_vec if_set,
                        TCGv_vec if_clear);

// Arithmetic.
void tcg_gen_add_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_sub_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_mul_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_ssadd_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_usadd_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_sssub_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_ussub_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_smin_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_umin_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_smax_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_umax_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_neg_vec(unsigned vece, TCGv_vec r, TCGv_vec a);
void tcg_gen_abs_vec(unsigned vece, TCGv_vec r, TCGv_vec a);

// Shifts and rotates: by an immediate (0 to the element width - 1), by one
// count for every element, by a count per element.
void tcg_gen_shli_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i);
void tcg_gen_shri_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i);
void tcg_gen_sari_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i);
void tcg_gen_rotli_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i);
void tcg_gen_rotri_vec(unsigned vece, TCGv_vec r, TCGv_vec a, int64_t i);
void tcg_gen_shls_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_i32 s);
void tcg_gen_shrs_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_i32 s);
void tcg_gen_sars_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_i32 s);
void tcg_gen_rotls_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_i32 s);
void tcg_gen_shlv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec s);
void tcg_gen_shrv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec s);
void tcg_gen_sarv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec s);
void tcg_gen_rotlv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec s);
void tcg_gen_rotrv_vec(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec s);

// Compares: every bit of an element set where COND holds, else clear.
void tcg_gen_cmp_vec(TCGCond cond, unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b);
void tcg_gen_cmpsel_vec(TCGCond cond, unsigned vece, TCGv_vec r, TCGv_vec c1, TCGv_vec c2,
                        TCGv_vec v1, TCGv_vec v2);
