// The record fields the catalogue does not use (load_dest, write_aofs,
// scalar_first, the immediate-operand helper, the 3i, 4 and 4i records)
// and the direct out-of-line and extra-pointer calls, with records and
// helpers of the test's own, on every expansion path.
#include <gtest/gtest.h>

#include <random>

#include "gvec-test.h"
#include "tcg/tcg-op-gvec-desc.h"

namespace
{

// Checks generic vector expansion in two ways: by the bytes it leaves in the CPU state and by the
// ops it emits. The first test expands a table of records at several sizes, with the back end's
// vector ops and with none, runs the block and compares each lane with a lambda of the same
// arithmetic, so a record's scalar, vector and helper forms must agree. The second test runs
// nothing: stubs note the pointers and descriptor they are handed, and the test looks these up in
// the op list.
const uint32_t D = vofs(0), A = vofs(1), B = vofs(2), C = vofs(3);

// Element functions on 32-bit lanes: the test's records all work on
// 32-bit elements, so every path computes the same thing.
uint32_t e32(const uint8_t *p, uint32_t i)
{
    uint32_t x;
    // Copied rather than read through a uint32_t pointer, which the aliasing rules forbid for a
    // byte buffer. The index is in bytes, so lane 2 is at i = 8.
    memcpy(&x, p + i, 4);
    return x;
}

// d = d + a - b (the destination is an input).
void ld_fni4(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b)
{
    // d holds the old destination here because g_load_dest sets load_dest. All three forms wrap
    // modulo 2^32: d = 1, a = 2, b = 5 gives 0xfffffffe.
    tcg_gen_add_i32(d, d, a);
    tcg_gen_sub_i32(d, d, b);
}
void ld_fniv(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b)
{
    tcg_gen_add_vec(vece, d, d, a);
    tcg_gen_sub_vec(vece, d, d, b);
}
void ld_helper(void *d, void *a, void *b, uint32_t desc)
{
    for (intptr_t i = 0; i < simd_oprsz(desc); i += 4) {
        uint32_t x = e32((uint8_t *)d, i) + e32((uint8_t *)a, i) - e32((uint8_t *)b, i);
        memcpy((uint8_t *)d + i, &x, 4);
    }
    // Bytes from oprsz up to maxsz must end as zero, which the test expects on every path. With
    // oprsz 32 and maxsz 128 this clears 96 bytes; with equal sizes the length is 0.
    memset((uint8_t *)d + simd_oprsz(desc), 0, simd_maxsz(desc) - simd_oprsz(desc));
}

// The test helpers' call records and stubs.
TCGHelperInfo info_3 = {nullptr,
                        "test_3",
                        0,
                        tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_ptr,
                                     dh_typecode_ptr, dh_typecode_i32),
                        TCG_CALL_NO_RWG,
                        0,
                        0,
                        0,
                        {}};
// The helper call_3 will emit a call to. Two records share call_3, so the test sets this before
// each expansion; it is read while ops are emitted, not when they run.
void (*stub_3_fn)(void *, void *, void *, uint32_t);
void call_3(TCGv_ptr d, TCGv_ptr a, TCGv_ptr b, TCGv_i32 desc)
{
    info_3.func = (void *)stub_3_fn;
    tcg_gen_call4((void *)stub_3_fn, &info_3, nullptr, tcgv_ptr_temp(d), tcgv_ptr_temp(a),
                  tcgv_ptr_temp(b), tcgv_i32_temp(desc));
}

// 3i with write_aofs: d = a + b + imm, and a = a ^ imm stored back.
void w_fni4(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b, int32_t c)
{
    tcg_gen_add_i32(d, a, b);
    tcg_gen_addi_i32(d, d, c);
    // Has to come last, as the sum needs the old a. With a = 1, b = 2, c = 4, d is 7 and a becomes
    // 5; with the xor first, d would be 11.
    tcg_gen_xori_i32(a, a, c);
}
void w_fniv(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b, int64_t c)
{
    // Spreads c over the lanes of a vector of d's type, so the add and the xor use the same
    // immediate as the scalar form.
    TCGv_vec k = tcg_constant_vec_matching(d, vece, c);
    tcg_gen_add_vec(vece, d, a, b);
    tcg_gen_add_vec(vece, d, d, k);
    tcg_gen_xor_vec(vece, a, a, k);
}
// Out of line only d = a + b + data (a helper does not write its sources).
void w_helper(void *d, void *a, void *b, uint32_t desc)
{
    for (intptr_t i = 0; i < simd_oprsz(desc); i += 4) {
        // The immediate arrives in the descriptor's data field, since call_3 has no operand for
        // it.
        uint32_t x = e32((uint8_t *)a, i) + e32((uint8_t *)b, i) + simd_data(desc);
        memcpy((uint8_t *)d + i, &x, 4);
    }
    memset((uint8_t *)d + simd_oprsz(desc), 0, simd_maxsz(desc) - simd_oprsz(desc));
}

// 2s with scalar_first: d = s - a.
void sf_fni4(TCGv_i32 d, TCGv_i32 s, TCGv_i32 a)
{
    // The scalar is the first source because scalar_first is set. Subtraction exposes a swap: s =
    // 9, a = 4 gives 5 one way and 0xfffffffb the other.
    tcg_gen_sub_i32(d, s, a);
}
void sf_fniv(unsigned vece, TCGv_vec d, TCGv_vec s, TCGv_vec a)
{
    tcg_gen_sub_vec(vece, d, s, a);
}
// Takes the source before the scalar, the reverse of the emitters above, to match the operand
// order of call_2s. The scalar comes as 64 bits, of which the low 32 take part.
void sf_helper(void *d, void *a, uint64_t s, uint32_t desc)
{
    for (intptr_t i = 0; i < simd_oprsz(desc); i += 4) {
        uint32_t x = (uint32_t)s - e32((uint8_t *)a, i);
        memcpy((uint8_t *)d + i, &x, 4);
    }
    memset((uint8_t *)d + simd_oprsz(desc), 0, simd_maxsz(desc) - simd_oprsz(desc));
}
// The type mask has to follow sf_helper's signature, return type first and then the arguments in
// order, because the call is set up from it.
TCGHelperInfo info_2i = {(void *)sf_helper,
                         "test_2i",
                         0,
                         tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_ptr,
                                      dh_typecode_i64, dh_typecode_i32),
                         TCG_CALL_NO_RWG,
                         0,
                         0,
                         0,
                         {}};
void call_2s(TCGv_ptr d, TCGv_ptr a, TCGv_i64 s, TCGv_i32 desc)
{
    tcg_gen_call4((void *)sf_helper, &info_2i, nullptr, tcgv_ptr_temp(d), tcgv_ptr_temp(a),
                  tcgv_i64_temp(s), tcgv_i32_temp(desc));
}

// 2i with only the immediate-operand helper: d = a * c, with the data
// field checked to carry the same immediate.
void imm_helper(void *d, void *a, uint64_t c, uint32_t desc)
{
    for (intptr_t i = 0; i < simd_oprsz(desc); i += 4) {
        uint32_t x = e32((uint8_t *)a, i) * (uint32_t)c;
        // A mismatch spoils the product and fails the lane comparison: with c = 0x12345 and a data
        // field of 0, the product is xored with 0x12345.
        x ^= (uint32_t)simd_data(desc) ^ (uint32_t)c; // 0 when the two agree
        memcpy((uint8_t *)d + i, &x, 4);
    }
    memset((uint8_t *)d + simd_oprsz(desc), 0, simd_maxsz(desc) - simd_oprsz(desc));
}
TCGHelperInfo info_imm = {(void *)imm_helper,
                          "test_imm",
                          0,
                          tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_ptr,
                                       dh_typecode_i64, dh_typecode_i32),
                          TCG_CALL_NO_RWG,
                          0,
                          0,
                          0,
                          {}};
void call_imm(TCGv_ptr d, TCGv_ptr a, TCGv_i64 c, TCGv_i32 desc)
{
    tcg_gen_call4((void *)imm_helper, &info_imm, nullptr, tcgv_ptr_temp(d), tcgv_ptr_temp(a),
                  tcgv_i64_temp(c), tcgv_i32_temp(desc));
}
void imm_fni4(TCGv_i32 d, TCGv_i32 a, int32_t c)
{
    tcg_gen_muli_i32(d, a, c);
}

// 4i: d = a + b + c + imm; 4 with write_aofs: d = a + b - c, a = b.
void q_fni4(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b, TCGv_i32 c, int32_t k)
{
    tcg_gen_add_i32(d, a, b);
    tcg_gen_add_i32(d, d, c);
    tcg_gen_addi_i32(d, d, k);
}
void q4_fni4(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b, TCGv_i32 c)
{
    tcg_gen_add_i32(d, a, b);
    tcg_gen_sub_i32(d, d, c);
    // Follows the computation of d, which needs the old a. With a = 1, b = 2, c = 3, d is 0;
    // moving first would make it 1.
    tcg_gen_mov_i32(a, b);
}
void q4_fniv(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b, TCGv_vec c)
{
    tcg_gen_add_vec(vece, d, a, b);
    tcg_gen_sub_vec(vece, d, d, c);
    tcg_gen_mov_vec(a, b);
}

// The extra pointer of the _ptr forms: d = a + *(uint32_t *)ptr.
void ptr_helper(void *d, void *a, void *p, uint32_t desc)
{
    uint32_t k;
    // Read when the helper runs, not at emission, so the word comes from the CPU state of that
    // run.
    memcpy(&k, p, 4);
    for (intptr_t i = 0; i < simd_oprsz(desc); i += 4) {
        uint32_t x = e32((uint8_t *)a, i) + k + simd_data(desc);
        memcpy((uint8_t *)d + i, &x, 4);
    }
    memset((uint8_t *)d + simd_oprsz(desc), 0, simd_maxsz(desc) - simd_oprsz(desc));
}
TCGHelperInfo info_ptr = {(void *)ptr_helper,
                          "test_ptr",
                          0,
                          tcg_typemask(dh_typecode_void, dh_typecode_ptr, dh_typecode_ptr,
                                       dh_typecode_ptr, dh_typecode_i32),
                          TCG_CALL_NO_RWG,
                          0,
                          0,
                          0,
                          {}};
void call_ptr(TCGv_ptr d, TCGv_ptr a, TCGv_ptr p, TCGv_i32 desc)
{
    tcg_gen_call4((void *)ptr_helper, &info_ptr, nullptr, tcgv_ptr_temp(d), tcgv_ptr_temp(a),
                  tcgv_ptr_temp(p), tcgv_i32_temp(desc));
}

// REAL leaves the back end's answers alone. NO_VECTORS denies every vector op, which pushes
// expansion to 32-bit lanes or to a helper.
enum Caps { REAL, NO_VECTORS };

// One row of the table: emit expands the record, and the lambdas give what a lane should hold,
// worked out from the sources as they were before the run. A null want_d marks the row with the
// extra pointer, whose result the loop computes itself.
struct Case {
    const char *what;
    std::function<void(uint32_t oprsz, uint32_t maxsz)> emit;
    // The expected 32-bit element I from the sources; also the new element
    // of a when the record writes it back (null: unchanged).
    std::function<uint32_t(uint32_t d, uint32_t a, uint32_t b, uint32_t c)> want_d, want_a;
    bool vector_path; // the record has a vector emitter
    bool has_ool = true;
};

// Immediate and scalar of the rows. w_helper and imm_helper read it back from the descriptor's
// data field, so a new value has to fit there.
const uint32_t K = 0x12345;

// The vector ops the test emitters need.
const TCGOpcode add_sub[] = {INDEX_op_add_vec, INDEX_op_sub_vec, (TCGOpcode)0};

const GVecGen3 g_load_dest = {.fni4 = ld_fni4,
                              .fniv = ld_fniv,
                              .fno = call_3,
                              .opt_opc = add_sub,
                              .vece = MO_32,
                              .load_dest = true};
// The write-back of a belongs to the inline forms. When call_3 is used instead, w_helper leaves a
// as it was, and the test's ool flag allows for that.
const GVecGen3i g_write_aofs = {.fni4 = w_fni4,
                                .fniv = w_fniv,
                                .fno = call_3,
                                .opt_opc = add_sub,
                                .vece = MO_32,
                                .write_aofs = true};
const GVecGen2s g_scalar_first = {.fni4 = sf_fni4,
                                  .fniv = sf_fniv,
                                  .fno = call_2s,
                                  .opt_opc = add_sub,
                                  .vece = MO_32,
                                  .scalar_first = true};
// With no vector emitter, 16-byte operations use imm_fni4 lane by lane and larger ones use fnoi,
// which gets the immediate twice: as an i64 operand and in the descriptor.
const GVecGen2i g_fnoi = {.fni4 = imm_fni4, .fnoi = call_imm, .vece = MO_32};
// Has neither a vector emitter nor a helper, so the test expands it at an operation size of 16
// bytes only.
const GVecGen4i g_4i = {.fni4 = q_fni4, .vece = MO_32};
const GVecGen4 g_4 = {
    .fni4 = q4_fni4, .fniv = q4_fniv, .opt_opc = add_sub, .vece = MO_32, .write_aofs = true};

// For each combination the order is: choose the helper, fill and snapshot the state, emit under
// the forced answers, run, then compare lane by lane with values computed from the snapshot.
TEST(GvecRecords, FieldsOnEveryPath)
{
    static_assert(sizeof(FakeCPU::regs) >= 16);
    const Case cases[] = {
        {"load_dest", [](uint32_t o, uint32_t m) { tcg_gen_gvec_3(D, A, B, o, m, &g_load_dest); },
         [](uint32_t d, uint32_t a, uint32_t b, uint32_t) { return d + a - b; }, nullptr, true},
        {"write_aofs",
         [](uint32_t o, uint32_t m) { tcg_gen_gvec_3i(D, A, B, o, m, K, &g_write_aofs); },
         [](uint32_t, uint32_t a, uint32_t b, uint32_t) { return a + b + K; },
         [](uint32_t, uint32_t a, uint32_t, uint32_t) { return a ^ K; }, true},
        {"scalar_first",
         [](uint32_t o, uint32_t m) {
             tcg_gen_gvec_2s(D, A, o, m, tcg_constant_i64(K), &g_scalar_first);
         },
         [](uint32_t, uint32_t a, uint32_t, uint32_t) { return K - a; }, nullptr, true},
        {"fnoi", [](uint32_t o, uint32_t m) { tcg_gen_gvec_2i(D, A, o, m, K, &g_fnoi); },
         [](uint32_t, uint32_t a, uint32_t, uint32_t) { return a * K; }, nullptr, false},
        {"4i", [](uint32_t o, uint32_t m) { tcg_gen_gvec_4i(D, A, B, C, o, m, K, &g_4i); },
         [](uint32_t, uint32_t a, uint32_t b, uint32_t c) { return a + b + c + K; }, nullptr, false,
         false},
        {"4 with write_aofs",
         [](uint32_t o, uint32_t m) { tcg_gen_gvec_4(D, A, B, C, o, m, &g_4); },
         [](uint32_t, uint32_t a, uint32_t b, uint32_t c) { return a + b - c; },
         [](uint32_t, uint32_t, uint32_t b, uint32_t) { return b; }, true, false},
        {"2_ptr",
         [](uint32_t o, uint32_t m) {
             TCGv_ptr p = tcg_temp_ebb_new_ptr();
             // Points p at the slot of C, so the helper's extra word is the first word of v[3].
             // The expected lane is a plus that word plus the data value 7.
             tcg_gen_addi_ptr(p, tcg_env, C);
             tcg_gen_gvec_2_ptr(D, A, p, o, m, 7, call_ptr);
             tcg_temp_free_ptr(p);
         },
         nullptr, nullptr, false},
    };
    struct Size {
        uint32_t oprsz, maxsz;
    };
    // Vector chunks, 32-bit lanes (16 bytes without vectors) and the
    // helper (64 bytes without vectors).
    const Size sizes[] = {{16, 16}, {16, 32}, {32, 32}, {64, 64}, {32, 128}};
    // A fixed seed gives the same operand bytes on each run, so a failure repeats.
    std::mt19937 rng(4);
    for (const Case &c : cases) {
        for (const Size &sz : sizes) {
            for (Caps caps : {REAL, NO_VECTORS}) {
                // Skips sizes that would need a helper the record lacks. The 4i row runs just {16,
                // 16} and {16, 32}; the row with four operands and write_aofs runs all five sizes
                // with REAL but only those two with NO_VECTORS.
                if (!c.has_ool && sz.oprsz > 16 && !(caps == REAL && c.vector_path)) {
                    continue;
                }
                // Must precede emit, which reads it through call_3. The choice rests on the row's
                // first letter, so another row named with a leading 'l' would get ld_helper too.
                stub_3_fn = c.what[0] == 'l' ? ld_helper : w_helper;
                GvecCPU *cpu = new GvecCPU();
                for (int k = 0; k < 4; k++) {
                    for (uint32_t i = 0; i < GVEC_SLOT; i++) {
                        cpu->v[k][i] = rng();
                    }
                }
                // Kept because gvec_run_both writes its results into *cpu, while the load_dest row
                // needs the old destination.
                GvecCPU before = *cpu;
                {
                    // The block limits the forced answers to emission: the hook is gone again when
                    // gvec_run_both generates host code.
                    ForceCaps force;
                    force.all_zero = caps == NO_VECTORS;
                    tcg_test_start_block();
                    tcg_gen_insn_start(0, 0, 0);
                    c.emit(sz.oprsz, sz.maxsz);
                    tcg_gen_exit_tb(0);
                }
                // Whether a helper is expected. The write_aofs row at 32 bytes goes to w_helper
                // with NO_VECTORS but stays inline with REAL.
                bool ool = !(caps == REAL && c.vector_path) && sz.oprsz > 16;
                std::string why;
                ASSERT_TRUE(gvec_run_both(cpu, &why)) << c.what << ": " << why;
                for (uint32_t i = 0; i < sz.maxsz; i += 4) {
                    uint32_t d = e32(before.v[0], i), a = e32(before.v[1], i),
                             b = e32(before.v[2], i), k = e32(before.v[3], i);
                    // Stays 0 for lanes at or past oprsz, which the expansion has to clear up to
                    // maxsz.
                    uint32_t want = 0;
                    if (i < sz.oprsz) {
                        // The extra pointer is the c slot: its first word.
                        want = c.want_d ? c.want_d(d, a, b, k) : a + e32(before.v[3], 0) + 7;
                    }
                    ASSERT_EQ(e32(cpu->v[0], i), want)
                        << c.what << " oprsz " << sz.oprsz << " maxsz " << sz.maxsz << " caps "
                        << caps << " byte " << i;
                    // For the write_aofs row at {16, 32}, bytes 0 to 15 of a become a ^ K and the
                    // rest stay. At {32, 32} without vectors the helper runs and all of a stays.
                    uint32_t want_a = c.want_a && i < sz.oprsz && !ool ? c.want_a(d, a, b, k) : a;
                    ASSERT_EQ(e32(cpu->v[1], i), want_a)
                        << c.what << " first source, oprsz " << sz.oprsz << " caps " << caps;
                }
                delete cpu;
            }
        }
    }
}

} // namespace

namespace
{

// The direct calls: one pointer per operand at its offset in operand
// order, the extra pointer unchanged, the descriptor last.
TCGv_ptr seen[6];
int nseen;
TCGv_i32 seen_desc;
TCGv_i64 seen_c;

// Restarts the count, so the record describes the latest call. seen has six entries, as many as
// s6, the widest stub, passes.
void rec(std::initializer_list<TCGv_ptr> ptrs, TCGv_i32 desc)
{
    nseen = 0;
    for (TCGv_ptr p : ptrs) {
        seen[nseen++] = p;
    }
    seen_desc = desc;
}
void s2(TCGv_ptr a, TCGv_ptr b, TCGv_i32 d)
{
    rec({a, b}, d);
}
void s2i(TCGv_ptr a, TCGv_ptr b, TCGv_i64 c, TCGv_i32 d)
{
    seen_c = c;
    rec({a, b}, d);
}
// Serves both 3_ool and 2_ptr: the third pointer is an operand in one and the extra pointer in the
// other, which the row's extra flag tells apart.
void s3(TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_i32 d)
{
    rec({a, b, c}, d);
}
void s4(TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_ptr e, TCGv_i32 d)
{
    rec({a, b, c, e}, d);
}
void s5(TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_ptr e, TCGv_ptr f, TCGv_i32 d)
{
    rec({a, b, c, e, f}, d);
}
void s6(TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_ptr e, TCGv_ptr f, TCGv_ptr g, TCGv_i32 d)
{
    rec({a, b, c, e, f, g}, d);
}

TEST(GvecRecords, DirectCalls)
{
    struct Case {
        const char *what;
        std::function<void(TCGv_ptr extra)> emit;
        std::vector<int64_t> ofs; // of the operand pointers
        bool extra;               // the last pointer is the extra one
    };
    // A fifth offset, 16 bytes into the slot of C. It differs from the other four, so swapped
    // operands show; the overlap does not matter because the block is not run.
    const uint32_t X = vofs(3, 16);
    const Case cases[] = {
        {"2_ool", [](TCGv_ptr) { tcg_gen_gvec_2_ool(D, A, 16, 32, -3, s2); }, {D, A}, false},
        {"2i_ool",
         [](TCGv_ptr) { tcg_gen_gvec_2i_ool(D, A, tcg_constant_i64(9), 16, 32, -3, s2i); },
         {D, A},
         false},
        {"3_ool", [](TCGv_ptr) { tcg_gen_gvec_3_ool(D, A, B, 16, 32, -3, s3); }, {D, A, B}, false},
        {"4_ool",
         [](TCGv_ptr) { tcg_gen_gvec_4_ool(D, A, B, C, 16, 32, -3, s4); },
         {D, A, B, C},
         false},
        {"5_ool",
         [X](TCGv_ptr) { tcg_gen_gvec_5_ool(D, A, B, C, X, 16, 32, -3, s5); },
         {D, A, B, C, X},
         false},
        {"2_ptr", [](TCGv_ptr p) { tcg_gen_gvec_2_ptr(D, A, p, 16, 32, -3, s3); }, {D, A}, true},
        {"3_ptr",
         [](TCGv_ptr p) { tcg_gen_gvec_3_ptr(D, A, B, p, 16, 32, -3, s4); },
         {D, A, B},
         true},
        {"4_ptr",
         [](TCGv_ptr p) { tcg_gen_gvec_4_ptr(D, A, B, C, p, 16, 32, -3, s5); },
         {D, A, B, C},
         true},
        {"5_ptr",
         [X](TCGv_ptr p) { tcg_gen_gvec_5_ptr(D, A, B, C, X, p, 16, 32, -3, s6); },
         {D, A, B, C, X},
         true},
    };
    for (const Case &c : cases) {
        tcg_test_start_block();
        // Gets no value, as only its identity is compared with the last pointer seen.
        TCGv_ptr extra = tcg_temp_ebb_new_ptr();
        // Without this, a callback that is not reached could pass the count check on the preceding
        // row's record.
        nseen = 0;
        c.emit(extra);
        // The flag counts as 0 or 1: 5_ptr expects 5 + 1 = 6 pointers, 3_ool 3 + 0 = 3.
        size_t nptr = c.ofs.size() + c.extra;
        ASSERT_EQ((size_t)nseen, nptr) << c.what;
        for (size_t i = 0; i < c.ofs.size(); i++) {
            // Each operand pointer is env plus its offset.
            bool found = false;
            TCGOp *op;
            ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
            {
                // The order matters: the third argument is looked up as a temporary only once the
                // op is known to be an add of env into this pointer.
                if (op->opc == INDEX_op_add && op->args[0] == tcgv_ptr_arg(seen[i]) &&
                    op->args[1] == tcgv_ptr_arg(tcg_env) &&
                    arg_temp(op->args[2])->val == c.ofs[i]) {
                    found = true;
                }
            }
            EXPECT_TRUE(found) << c.what << " pointer " << i;
        }
        if (c.extra) {
            EXPECT_EQ(seen[nseen - 1], extra) << c.what;
        }
        // Both sizes and the data are known at emission, so the descriptor has to be a constant,
        // not a computed value.
        TCGTemp *d = tcgv_i32_temp(seen_desc);
        EXPECT_EQ(d->kind, TEMP_CONST) << c.what;
        // val is wider than the descriptor and may be sign-extended, so only its low 32 bits are
        // compared.
        EXPECT_EQ((uint32_t)d->val, simd_desc(16, 32, -3)) << c.what;
    }
}

} // namespace
