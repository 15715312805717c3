// Generic vector operations on vectors in memory (normally the CPU state):
// an element size, an operation size and a maximum size in bytes, and a
// base pointer plus offset per operand.  Each expands to host vector ops,
// a few integer lanes or an out-of-line helper call; the destination bytes
// from the operation size up to the maximum size are then zero.
//
// Caller obligations, not checked: oprsz and maxsz are multiples of 8;
// oprsz is 8, 16 or 32 or equal to maxsz; oprsz <= maxsz <= 2048; with
// maxsz >= 16 maxsz and every offset are multiples of 16, else of 8.
// Operands are the same operand only with the same base and offset;
// partial overlap is outside the contract.
#pragma once

#include "tcg/tcg-op-gvec-desc.h"
#include "tcg/tcg-op-vec.h"

// The replicated value of the low element of C (vece up to MO_64) is in
// tcg/tcg.h as dup_const.

// Call stubs of the out-of-line helpers, by argument shape; the descriptor
// is always last.
typedef void gen_helper_gvec_2(TCGv_ptr, TCGv_ptr, TCGv_i32);
typedef void gen_helper_gvec_2i(TCGv_ptr, TCGv_ptr, TCGv_i64, TCGv_i32);
typedef void gen_helper_gvec_2_ptr(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
typedef void gen_helper_gvec_3(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
typedef void gen_helper_gvec_3_ptr(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
typedef void gen_helper_gvec_4(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
typedef void gen_helper_gvec_4_ptr(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
typedef void gen_helper_gvec_5(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
typedef void gen_helper_gvec_5_ptr(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr,
                                   TCGv_i32);

// Expansion records: a 64-bit lane emitter, a 32-bit lane emitter, a host
// vector emitter (with the opcodes it needs in opt_opc, null when it only
// uses ops that always exist), the out-of-line stub, and the choices.
typedef struct {
    void (*fni8)(TCGv_i64, TCGv_i64) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec) = nullptr;
    gen_helper_gvec_2 *fno = nullptr;
    const TCGOpcode *opt_opc = nullptr;
    int32_t data = 0;
    uint8_t vece = 0;
    // Never a 64-bit host vector: 8 bytes go through one 64-bit integer.
    bool prefer_i64 = false;
    // The destination is an input too.
    bool load_dest = false;
} GVecGen2;

typedef struct {
    void (*fni8)(TCGv_i64, TCGv_i64, int64_t) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, int32_t) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, int64_t) = nullptr;
    // The immediate in the data field.
    gen_helper_gvec_2 *fno = nullptr;
    // The immediate as a 64-bit operand (and the data field).
    gen_helper_gvec_2i *fnoi = nullptr;
    const TCGOpcode *opt_opc = nullptr;
    uint8_t vece = 0;
    bool prefer_i64 = false;
    bool load_dest = false;
} GVecGen2i;

typedef struct {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec) = nullptr;
    gen_helper_gvec_2i *fno = nullptr;
    const TCGOpcode *opt_opc = nullptr;
    uint32_t data = 0;
    uint8_t vece = 0;
    bool prefer_i64 = false;
    // The scalar is the first operand of the emitters.
    bool scalar_first = false;
} GVecGen2s;

typedef struct {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec) = nullptr;
    gen_helper_gvec_3 *fno = nullptr;
    const TCGOpcode *opt_opc = nullptr;
    int32_t data = 0;
    uint8_t vece = 0;
    bool prefer_i64 = false;
    bool load_dest = false;
} GVecGen3;

typedef struct {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64, int64_t) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32, int32_t) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec, int64_t) = nullptr;
    gen_helper_gvec_3 *fno = nullptr;
    const TCGOpcode *opt_opc = nullptr;
    uint8_t vece = 0;
    bool prefer_i64 = false;
    bool load_dest = false;
    // The emitter also changes its first source, stored back after the
    // destination.
    bool write_aofs = false;
} GVecGen3i;

typedef struct {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64, TCGv_i64) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32, TCGv_i32) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec, TCGv_vec) = nullptr;
    gen_helper_gvec_4 *fno = nullptr;
    const TCGOpcode *opt_opc = nullptr;
    int32_t data = 0;
    uint8_t vece = 0;
    bool prefer_i64 = false;
    bool write_aofs = false;
} GVecGen4;

typedef struct {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64, TCGv_i64, int64_t) = nullptr;
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32, TCGv_i32, int32_t) = nullptr;
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec, TCGv_vec, int64_t) = nullptr;
    gen_helper_gvec_4 *fno = nullptr;
    const TCGOpcode *opt_opc = nullptr;
    uint8_t vece = 0;
    bool prefer_i64 = false;
} GVecGen4i;

// Expansion by record; the forms without _var use tcg_env for every base.
void tcg_gen_gvec_2_var(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                        uint32_t oprsz, uint32_t maxsz, const GVecGen2 *g);
void tcg_gen_gvec_2(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz,
                    const GVecGen2 *g);
void tcg_gen_gvec_2i_var(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                         uint32_t oprsz, uint32_t maxsz, int64_t c, const GVecGen2i *g);
void tcg_gen_gvec_2i(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, int64_t c,
                     const GVecGen2i *g);
void tcg_gen_gvec_2s_var(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                         uint32_t oprsz, uint32_t maxsz, TCGv_i64 c, const GVecGen2s *g);
void tcg_gen_gvec_2s(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 c,
                     const GVecGen2s *g);
void tcg_gen_gvec_3_var(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                        TCGv_ptr bbase, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                        const GVecGen3 *g);
void tcg_gen_gvec_3(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                    const GVecGen3 *g);
void tcg_gen_gvec_3i(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                     int64_t c, const GVecGen3i *g);
void tcg_gen_gvec_4(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                    uint32_t maxsz, const GVecGen4 *g);
void tcg_gen_gvec_4i(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                     uint32_t maxsz, int64_t c, const GVecGen4i *g);

// Direct out-of-line calls on tcg_env offsets, with the descriptor of
// (oprsz, maxsz, data).
void tcg_gen_gvec_2_ool(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, int32_t data,
                        gen_helper_gvec_2 *fn);
void tcg_gen_gvec_2i_ool(uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz,
                         int32_t data, gen_helper_gvec_2i *fn);
void tcg_gen_gvec_3_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                        int32_t data, gen_helper_gvec_3 *fn);
void tcg_gen_gvec_4_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                        uint32_t maxsz, int32_t data, gen_helper_gvec_4 *fn);
void tcg_gen_gvec_5_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t xofs,
                        uint32_t oprsz, uint32_t maxsz, int32_t data, gen_helper_gvec_5 *fn);
void tcg_gen_gvec_2_ptr(uint32_t dofs, uint32_t aofs, TCGv_ptr ptr, uint32_t oprsz, uint32_t maxsz,
                        int32_t data, gen_helper_gvec_2_ptr *fn);
void tcg_gen_gvec_3_ptr(uint32_t dofs, uint32_t aofs, uint32_t bofs, TCGv_ptr ptr, uint32_t oprsz,
                        uint32_t maxsz, int32_t data, gen_helper_gvec_3_ptr *fn);
void tcg_gen_gvec_4_ptr(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, TCGv_ptr ptr,
                        uint32_t oprsz, uint32_t maxsz, int32_t data, gen_helper_gvec_4_ptr *fn);
void tcg_gen_gvec_5_ptr(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t eofs,
                        TCGv_ptr ptr, uint32_t oprsz, uint32_t maxsz, int32_t data,
                        gen_helper_gvec_5_ptr *fn);

// Broadcasts and the move.
void tcg_gen_gvec_dup_i32_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz,
                              uint32_t maxsz, TCGv_i32 in);
void tcg_gen_gvec_dup_i32(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz,
                          TCGv_i32 in);
void tcg_gen_gvec_dup_i64(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz,
                          TCGv_i64 in);
void tcg_gen_gvec_dup_imm_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz,
                              uint32_t maxsz, uint64_t x);
void tcg_gen_gvec_dup_imm(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint64_t x);
// The element at AOFS (vece up to MO_256) in every element.
void tcg_gen_gvec_dup_mem(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz,
                          uint32_t maxsz);
void tcg_gen_gvec_mov_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,
                          uint32_t aofs, uint32_t oprsz, uint32_t maxsz);
void tcg_gen_gvec_mov(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz);

// ---- The operation catalogue -----------------------------------------------

#define TCG_GVEC_P3(NAME)                                                                          \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs,           \
                             uint32_t oprsz, uint32_t maxsz);
#define TCG_GVEC_P3V(NAME)                                                                         \
    void tcg_gen_gvec_##NAME##_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,   \
                                   uint32_t aofs, TCGv_ptr bbase, uint32_t bofs, uint32_t oprsz,   \
                                   uint32_t maxsz);
#define TCG_GVEC_P2(NAME)                                                                          \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz,          \
                             uint32_t maxsz);
#define TCG_GVEC_P2V(NAME)                                                                         \
    void tcg_gen_gvec_##NAME##_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,   \
                                   uint32_t aofs, uint32_t oprsz, uint32_t maxsz);
#define TCG_GVEC_P2S(NAME)                                                                         \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c,              \
                             uint32_t oprsz, uint32_t maxsz);
#define TCG_GVEC_P2IMM(NAME)                                                                       \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c,               \
                             uint32_t oprsz, uint32_t maxsz);
#define TCG_GVEC_SHIFTI_VAR(NAME)                                                                  \
    void tcg_gen_gvec_##NAME##_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,   \
                                   uint32_t aofs, int64_t shift, uint32_t oprsz, uint32_t maxsz);
#define TCG_GVEC_SHIFTS(NAME)                                                                      \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i32 shift,          \
                             uint32_t oprsz, uint32_t maxsz);
#define TCG_GVEC_SHIFTS_VAR(NAME)                                                                  \
    void tcg_gen_gvec_##NAME##_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,   \
                                   uint32_t aofs, TCGv_i32 shift, uint32_t oprsz, uint32_t maxsz);

TCG_GVEC_P3(add)
TCG_GVEC_P3(sub) TCG_GVEC_P3(mul) TCG_GVEC_P3(ssadd) TCG_GVEC_P3(sssub) TCG_GVEC_P3(usadd)
    TCG_GVEC_P3(ussub) TCG_GVEC_P3(smin) TCG_GVEC_P3(umin) TCG_GVEC_P3(smax) TCG_GVEC_P3(umax)
        TCG_GVEC_P3V(add) TCG_GVEC_P3V(sub) TCG_GVEC_P3V(mul) TCG_GVEC_P3V(ssadd)
            TCG_GVEC_P3V(sssub) TCG_GVEC_P3V(usadd) TCG_GVEC_P3V(ussub) TCG_GVEC_P3V(smin)
                TCG_GVEC_P3V(umin) TCG_GVEC_P3V(smax) TCG_GVEC_P3V(umax) TCG_GVEC_P3(and)
                    TCG_GVEC_P3(or) TCG_GVEC_P3(xor) TCG_GVEC_P3(andc) TCG_GVEC_P3(orc)
                        TCG_GVEC_P3(nand) TCG_GVEC_P3(nor) TCG_GVEC_P3(eqv) TCG_GVEC_P3V(and)
                            TCG_GVEC_P3V(or) TCG_GVEC_P3V(xor) TCG_GVEC_P3V(andc) TCG_GVEC_P3V(orc)
                                TCG_GVEC_P2(neg) TCG_GVEC_P2(abs) TCG_GVEC_P2(not )
                                    TCG_GVEC_P2V(abs) TCG_GVEC_P2V(not ) TCG_GVEC_P2S(adds)
                                        TCG_GVEC_P2S(subs) TCG_GVEC_P2S(muls) TCG_GVEC_P2S(ands)
                                            TCG_GVEC_P2S(andcs) TCG_GVEC_P2S(ors) TCG_GVEC_P2S(xors)
                                                TCG_GVEC_P2IMM(addi) TCG_GVEC_P2IMM(muli)
                                                    TCG_GVEC_P2IMM(andi) TCG_GVEC_P2IMM(ori)
                                                        TCG_GVEC_P2IMM(xori)
    // Immediate shifts: 0 <= shift < the element width.
    TCG_GVEC_P2IMM(shli) TCG_GVEC_P2IMM(shri) TCG_GVEC_P2IMM(sari) TCG_GVEC_P2IMM(rotli)
        TCG_GVEC_P2IMM(rotri) TCG_GVEC_SHIFTI_VAR(shri) TCG_GVEC_SHIFTI_VAR(sari)
    // One run-time count below the element width for every element.
    TCG_GVEC_SHIFTS(shls) TCG_GVEC_SHIFTS(shrs) TCG_GVEC_SHIFTS(sars) TCG_GVEC_SHIFTS(rotls)
        TCG_GVEC_SHIFTS(rotrs) TCG_GVEC_SHIFTS_VAR(shls) TCG_GVEC_SHIFTS_VAR(shrs)
            TCG_GVEC_SHIFTS_VAR(sars)
    // A count per element, taken modulo the element width.
    TCG_GVEC_P3(shlv) TCG_GVEC_P3(shrv) TCG_GVEC_P3(sarv) TCG_GVEC_P3(rotlv) TCG_GVEC_P3(rotrv)

#undef TCG_GVEC_P3
#undef TCG_GVEC_P3V
#undef TCG_GVEC_P2
#undef TCG_GVEC_P2V
#undef TCG_GVEC_P2S
#undef TCG_GVEC_P2IMM
#undef TCG_GVEC_SHIFTI_VAR
#undef TCG_GVEC_SHIFTS
#undef TCG_GVEC_SHIFTS_VAR

    // Compares: all ones in an element where COND holds for a and b (or the
    // scalar c), else zero.
    void tcg_gen_gvec_cmp(TCGCond cond, unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs,
                          uint32_t oprsz, uint32_t maxsz);
void tcg_gen_gvec_cmp_var(TCGCond cond, unsigned vece, TCGv_ptr dbase, uint32_t dofs,
                          TCGv_ptr abase, uint32_t aofs, TCGv_ptr bbase, uint32_t bofs,
                          uint32_t oprsz, uint32_t maxsz);
void tcg_gen_gvec_cmps(TCGCond cond, unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c,
                       uint32_t oprsz, uint32_t maxsz);
void tcg_gen_gvec_cmpi(TCGCond cond, unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c,
                       uint32_t oprsz, uint32_t maxsz);
// Every bit of the destination from b where a has a 1, else from c.
void tcg_gen_gvec_bitsel(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs,
                         uint32_t oprsz, uint32_t maxsz);

// ---- Integer lane emitters: 8- and 16-bit (and 32-bit) lanes inside one
// 64-bit or 32-bit integer ---------------------------------------------------

void tcg_gen_vec_add8_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_vec_add16_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_vec_add32_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_vec_add8_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_vec_add16_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_vec_sub8_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_vec_sub16_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_vec_sub32_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_vec_sub8_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_vec_sub16_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_vec_neg8_i64(TCGv_i64 d, TCGv_i64 b);
void tcg_gen_vec_neg16_i64(TCGv_i64 d, TCGv_i64 b);
void tcg_gen_vec_neg32_i64(TCGv_i64 d, TCGv_i64 b);
void tcg_gen_vec_abs8_i64(TCGv_i64 d, TCGv_i64 b);
void tcg_gen_vec_abs16_i64(TCGv_i64 d, TCGv_i64 b);
void tcg_gen_vec_shl8i_i64(TCGv_i64 d, TCGv_i64 a, int64_t c);
void tcg_gen_vec_shl16i_i64(TCGv_i64 d, TCGv_i64 a, int64_t c);
void tcg_gen_vec_shr8i_i64(TCGv_i64 d, TCGv_i64 a, int64_t c);
void tcg_gen_vec_shr16i_i64(TCGv_i64 d, TCGv_i64 a, int64_t c);
void tcg_gen_vec_sar8i_i64(TCGv_i64 d, TCGv_i64 a, int64_t c);
void tcg_gen_vec_sar16i_i64(TCGv_i64 d, TCGv_i64 a, int64_t c);
void tcg_gen_vec_rotl8i_i64(TCGv_i64 d, TCGv_i64 a, int64_t c);
void tcg_gen_vec_rotl16i_i64(TCGv_i64 d, TCGv_i64 a, int64_t c);
void tcg_gen_vec_shl8i_i32(TCGv_i32 d, TCGv_i32 a, int32_t c);
void tcg_gen_vec_shl16i_i32(TCGv_i32 d, TCGv_i32 a, int32_t c);
void tcg_gen_vec_shr8i_i32(TCGv_i32 d, TCGv_i32 a, int32_t c);
void tcg_gen_vec_shr16i_i32(TCGv_i32 d, TCGv_i32 a, int32_t c);
void tcg_gen_vec_sar8i_i32(TCGv_i32 d, TCGv_i32 a, int32_t c);
void tcg_gen_vec_sar16i_i32(TCGv_i32 d, TCGv_i32 a, int32_t c);
// d = (b & a) | (c & ~a).
void tcg_gen_bitsel_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, TCGv_i64 c);
void tcg_gen_usadd_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_usadd_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
// Shifts and rotates by b modulo the lane or element width.
void tcg_gen_shl_mod_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_shr_mod_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_sar_mod_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_rotl_mod_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_rotr_mod_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void tcg_gen_shl_mod_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_shr_mod_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_sar_mod_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_rotl_mod_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_rotr_mod_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void tcg_gen_shlv_mod_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_shrv_mod_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_sarv_mod_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_rotlv_mod_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_rotrv_mod_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
