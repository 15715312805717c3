// The integer expansions: the ops each call leaves (a table of calls and op
// lists, with the back end's answers forced where a fallback is wanted), and
// what every expansion computes with each fallback, run in the IR
// interpreter and as host code against a C++ reference on the host CPU.
#include <climits>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "edges.h"
#include "ops-text.h"
#include "tcg/tcg-op.h"
#include "tcg-interp/interp.h"
#include "unit/tcg/tcg-test.h"
#include "util/cpuinfo.h"

namespace
{

// Ops the emitters are told the back end lacks, for one type or both.
struct Off {
    TCGOpcode op;
    int type; // a TCGType, or -1 for both
};
// This list is the shared state between ForceGuard, which fills and clears it, and hook, which
// reads it on each query. While it is empty, hook passes every question on to tcg_op_supported.
std::vector<Off> forced_off;
// Can only take support away. An op on the list gets false for the matching type, or for either
// type when the entry holds -1, and flags play no part in that match.
bool hook(TCGOpcode op, TCGType type, unsigned flags)
{
    for (const Off &o : forced_off) {
        if (o.op == op && (o.type < 0 || o.type == type)) {
            return false;
        }
    }
    // Unlisted ops get the back end's own answer, so a forced run still depends on what the host
    // offers.
    return tcg_op_supported(op, type, flags);
}
// Scopes a set of forced answers to one stretch of emission. Guards must not be nested: the
// destructor resets to no hook and an empty list, not to what was there before, so an inner guard
// would end the outer one's effect as well.
struct ForceGuard {
    explicit ForceGuard(std::vector<Off> off)
    {
        // The list is in place before the hook that reads it is installed, and the destructor
        // undoes the two in reverse.
        forced_off = std::move(off);
        tcg_op_supported_hook = hook;
    }
    ~ForceGuard()
    {
        tcg_op_supported_hook = nullptr;
        forced_off.clear();
    }
};

// One row of a sequence table: emit is called once, and the text of the ops it leaves must equal
// want line for line, in order. An empty want says that the call may leave no op at all.
struct SeqCase {
    const char *what;
    std::function<void()> emit;
    std::vector<std::string> want;
    // Rows that omit this run with an empty list, so their expected ops rest on the back end's
    // real answers.
    std::vector<Off> off = {};
};

// Runs each row in a block of its own, so the ops of one row do not show up in the next. The
// comparison is an EXPECT, so a mismatch is reported under the row's label and the remaining rows
// still run.
void check_sequences(const std::vector<SeqCase> &cases)
{
    for (const SeqCase &c : cases) {
        tcg_test_start_block();
        {
            // The forced answers are needed only while the emitters choose their ops. The inner
            // scope drops them before the ops are read back as text.
            ForceGuard g(c.off);
            c.emit();
        }
        EXPECT_EQ(ops_text(), c.want) << c.what;
    }
}

// Held as an int because Off::type is one, with -1 as its extra value.
const int I32 = TCG_TYPE_I32;

// ALWAYS and NEVER are decided at emission, so no compare is left: setcond becomes a load of 0,
// negsetcond a load of -1, movcond a plain move and brcond nothing. The other conditions stay as
// ops even with equal-looking or constant operands.
TEST(TcgOpExpand, ConditionsFoldOnlyAlwaysAndNever)
{
    // The two movcond rows share the same operands, with e1 as both destination and true value.
    // ALWAYS would therefore copy e1 onto itself and leaves no op, while NEVER must still bring in
    // e4.
    check_sequences({
        {"setcond NEVER loads 0 even onto an operand",
         [] { tcg_gen_setcond_i32(TCG_COND_NEVER, e(1), e(1), e(2)); },
         {"mov_i32 e1,$0x0"}},
        {"negsetcond ALWAYS loads -1",
         [] { tcg_gen_negsetcond_i64(TCG_COND_ALWAYS, r(1), r(2), r(3)); },
         {"mov_i64 r1,$0xffffffffffffffff"}},
        {"setcond",
         [] { tcg_gen_setcond_i64(TCG_COND_LTU, r(1), r(2), r(3)); },
         {"setcond_i64 r1,r2,r3,ltu"}},
        {"setcondi keeps test conditions",
         [] { tcg_gen_setcondi_i32(TCG_COND_TSTNE, e(1), e(2), 8); },
         {"setcond_i32 e1,e2,$0x8,tstne"}},
        {"movcond ALWAYS onto the true value is nothing",
         [] { tcg_gen_movcond_i32(TCG_COND_ALWAYS, e(1), e(2), e(3), e(1), e(4)); },
         {}},
        {"movcond NEVER moves the false value",
         [] { tcg_gen_movcond_i32(TCG_COND_NEVER, e(1), e(2), e(3), e(1), e(4)); },
         {"mov_i32 e1,e4"}},
        {"brcondi NEVER appends nothing",
         [] { tcg_gen_brcondi_i32(TCG_COND_NEVER, e(1), 5, gen_new_label()); },
         {}},
    });
}

// Pins the shape chosen for each field position. A field that is not one op is reached in two
// steps: cut at offset 0 and then shift, or shift down and then cut. Extract (4, 4) ends at bit 8,
// so the low 8 bits are taken and shifted right by 4. Extract (4, 5) ends at bit 9, so it is
// shifted right by 4 and masked with 0x1f, which is 2^5 - 1.
TEST(TcgOpExpand, FieldShapes)
{
    // Where both steps are shifts, the first puts the field's top bit at the top of the register
    // and the second brings it down, filling with zeros or sign bits. Extract_i64 (4, 40) shifts
    // up by 64 - 4 - 40 = 20 (0x14), then down by 64 - 40 = 24 (0x18). Sextract_i32 (4, 5) shifts
    // up by 32 - 4 - 5 = 23 (0x17), then down by 32 - 5 = 27 (0x1b).
    check_sequences({
        {"extract (8, 8) is one op",
         [] { tcg_gen_extract_i32(e(1), e(2), 8, 8); },
         {"extract_i32 e1,e2,$0x8,$0x8"}},
        {"extract (4, 4): extract (0, 8), then shr",
         [] { tcg_gen_extract_i32(e(1), e(2), 4, 4); },
         {"extract_i32 e1,e2,$0x0,$0x8", "shr_i32 e1,e1,$0x4"}},
        {"extract (12, 8): shr, then extract (0, 8)",
         [] { tcg_gen_extract_i32(e(1), e(2), 12, 8); },
         {"shr_i32 e1,e2,$0xc", "extract_i32 e1,e1,$0x0,$0x8"}},
        {"extract (4, 5): shr, then and",
         [] { tcg_gen_extract_i32(e(1), e(2), 4, 5); },
         {"shr_i32 e1,e2,$0x4", "and_i32 e1,e1,$0x1f"}},
        {"extract (16, 16) of 32 bits is a shift",
         [] { tcg_gen_extract_i32(e(1), e(2), 16, 16); },
         {"shr_i32 e1,e2,$0x10"}},
        {"extract_i64 (8, 24) ends at bit 32: one op",
         [] { tcg_gen_extract_i64(r(1), r(2), 8, 24); },
         {"extract_i64 r1,r2,$0x8,$0x18"}},
        {"extract_i64 (4, 40): shifted up and down",
         [] { tcg_gen_extract_i64(r(1), r(2), 4, 40); },
         {"shl_i64 r1,r2,$0x14", "shr_i64 r1,r1,$0x18"}},
        {"sextract_i64 (8, 8): sextract (0, 16), then sar",
         [] { tcg_gen_sextract_i64(r(1), r(2), 8, 8); },
         {"sextract_i64 r1,r2,$0x0,$0x10", "sar_i64 r1,r1,$0x8"}},
        {"sextract_i32 (8, 8) is one op",
         [] { tcg_gen_sextract_i32(e(1), e(2), 8, 8); },
         {"sextract_i32 e1,e2,$0x8,$0x8"}},
        {"sextract_i32 (20, 8): shr, then sextract (0, 8)",
         [] { tcg_gen_sextract_i32(e(1), e(2), 20, 8); },
         {"shr_i32 e1,e2,$0x14", "sextract_i32 e1,e1,$0x0,$0x8"}},
        {"sextract_i32 (4, 5): shifted up, then sar",
         [] { tcg_gen_sextract_i32(e(1), e(2), 4, 5); },
         {"shl_i32 e1,e2,$0x17", "sar_i32 e1,e1,$0x1b"}},
        {"ext32s of 64 bits is one op",
         [] { tcg_gen_ext_i64(r(1), r(2), (MemOp)(MO_32 | MO_SIGN)); },
         {"sextract_i64 r1,r2,$0x0,$0x20"}},
        {"ext of the full width is a move",
         [] { tcg_gen_ext_i32(e(1), e(2), MO_32); },
         {"mov_i32 e1,e2"}},
        {"deposit of the full width moves the field",
         [] { tcg_gen_deposit_i32(e(1), e(2), e(3), 0, 32); },
         {"mov_i32 e1,e3"}},
        {"deposit of any other field is one op",
         [] { tcg_gen_deposit_i64(r(1), r(2), r(3), 8, 8); },
         {"deposit_i64 r1,r2,r3,$0x8,$0x8"}},
        {"deposit_z at the top is a shift",
         [] { tcg_gen_deposit_z_i32(e(1), e(2), 24, 8); },
         {"shl_i32 e1,e2,$0x18"}},
        {"deposit_z at 0 is an extract",
         [] { tcg_gen_deposit_z_i64(r(1), r(2), 0, 16); },
         {"extract_i64 r1,r2,$0x0,$0x10"}},
        {"deposit_z elsewhere deposits into zero",
         [] { tcg_gen_deposit_z_i32(e(1), e(2), 8, 4); },
         {"deposit_i32 e1,$0x0,e2,$0x8,$0x4"}},
        {"extract2 at 32 moves high",
         [] { tcg_gen_extract2_i32(e(1), e(2), e(3), 32); },
         {"mov_i32 e1,e3"}},
        {"extract2 at 0 moves low",
         [] { tcg_gen_extract2_i32(e(1), e(2), e(3), 0); },
         {"mov_i32 e1,e2"}},
        {"extract2 of one value is a rotate",
         [] { tcg_gen_extract2_i64(r(1), r(2), r(2), 12); },
         {"rotr_i64 r1,r2,$0xc"}},
    });
}

// The count fallbacks rest on identities. For ctz, (x - 1) & ~x turns the trailing zeros into
// ones: 8 gives 7, whose population count is 3, and 0 gives all ones, hence the width, so no
// movcond is needed when the zero value is 32. Through clz, x & -x keeps the lowest set bit: 8 has
// 60 leading zeros in 64 bits, and 60 ^ 63 is 3. There the zero input needs a movcond to select
// r3.
TEST(TcgOpExpand, CountsMultipliesCarriesAndDivisions)
{
    // The 32-bit clz done in 64 bits counts 32 zeros too many, so 32 is added to the zero value
    // first and taken from the result last: input 1 gives 63 - 32 = 31, and input 0 with zero
    // value 7 gives 39 - 32 = 7. A left rotate by 8 becomes a right rotate by 64 - 8 = 56 (0x38).
    // The large lea offset is divided by the scale, 0x100000000 / 4 = 0x40000000, and added to the
    // index before it is scaled.
    check_sequences({
        {"clz", [] { tcg_gen_clzi_i32(e(1), e(2), 32); }, {"clz_i32 e1,e2,$0x20"}},
        {"clz_i32 through 64 bits",
         [] { tcg_gen_clz_i32(e(1), e(2), e(3)); },
         {"extu_i32_i64 tmp0,e2", "extu_i32_i64 tmp1,e3", "add_i64 tmp1,tmp1,$0x20",
          "clz_i64 tmp0,tmp0,tmp1", "extrl_i64_i32 e1,tmp0", "add_i32 e1,e1,$0xffffffe0"},
         {{INDEX_op_clz, I32}}},
        {"ctz with ctpop and the width as zero value: no movcond",
         [] { tcg_gen_ctzi_i32(e(1), e(2), 32); },
         {"add_i32 tmp1,e2,$0xffffffff", "andc_i32 tmp1,tmp1,e2", "ctpop_i32 e1,tmp1"},
         {{INDEX_op_ctz, -1}}},
        {"ctz through clz",
         [] { tcg_gen_ctz_i64(r(1), r(2), r(3)); },
         {"neg_i64 tmp0,r2", "and_i64 tmp0,tmp0,r2", "clz_i64 tmp0,tmp0,$0x40",
          "xor_i64 tmp0,tmp0,$0x3f", "movcond_i64 r1,r2,$0x0,r3,tmp0,eq"},
         {{INDEX_op_ctz, -1}, {INDEX_op_ctpop, -1}}},
        {"clrsb",
         [] { tcg_gen_clrsb_i32(e(1), e(2)); },
         {"sar_i32 tmp0,e2,$0x1f", "xor_i32 tmp0,tmp0,e2", "clz_i32 tmp0,tmp0,$0x20",
          "add_i32 e1,tmp0,$0xffffffff"}},
        {"mulu2 without mulu2 or muluh, 32 bits",
         [] { tcg_gen_mulu2_i32(e(1), e(2), e(3), e(4)); },
         {"extu_i32_i64 tmp0,e3", "extu_i32_i64 tmp1,e4", "mul_i64 tmp0,tmp0,tmp1",
          "extrl_i64_i32 e1,tmp0", "extrh_i64_i32 e2,tmp0"},
         {{INDEX_op_mulu2, -1}, {INDEX_op_muluh, -1}}},
        {"add2 builds the low half in a temporary",
         [] { tcg_gen_add2_i32(e(1), e(2), e(1), e(3), e(4), e(5)); },
         {"addco_i32 tmp0,e1,e4", "addci_i32 e2,e3,e5", "mov_i32 e1,tmp0"}},
        {"div through divs2",
         [] { tcg_gen_div_i64(r(1), r(2), r(3)); },
         {"sar_i64 tmp0,r2,$0x3f", "divs2_i64 r1,tmp0,r2,tmp0,r3"}},
        {"remu through divu2",
         [] { tcg_gen_remu_i32(e(1), e(2), e(3)); },
         {"divu2_i32 tmp0,e1,e2,$0x0,e3"}},
        {"rotri without rotates is extract2",
         [] { tcg_gen_rotri_i32(e(1), e(2), 8); },
         {"extract2_i32 e1,e2,e2,$0x8"},
         {{INDEX_op_rotl, -1}, {INDEX_op_rotr, -1}}},
        {"rotli through rotr",
         [] { tcg_gen_rotli_i64(r(1), r(2), 8); },
         {"rotr_i64 r1,r2,$0x38"},
         {{INDEX_op_rotl, -1}}},
        {"smin is a movcond",
         [] { tcg_gen_smin_i32(e(1), e(2), e(3)); },
         {"movcond_i32 e1,e2,e3,e2,e3,lt"}},
        {"lea with shift 2 and offset 0x10",
         [] { tcg_gen_lea_i32(e(1), e(2), e(3), 2, 0x10); },
         {"lea_i32 e1,e2,e3,$0x2,$0x10"}},
        {"lea without shift or offset is an add",
         [] { tcg_gen_lea_i32(e(1), e(2), e(3), 0, 0); },
         {"add_i32 e1,e2,e3"}},
        {"lea with shift 4: shl first",
         [] { tcg_gen_lea_i64(r(1), r(2), r(3), 4, 8); },
         {"shl_i64 tmp0,r3,$0x4", "lea_i64 r1,r2,tmp0,$0x0,$0x8"}},
        {"lea with a large multiple of the scale",
         [] { tcg_gen_lea_i64(r(1), r(2), r(3), 2, 0x100000000ll); },
         {"add_i64 tmp0,r3,$0x40000000", "lea_i64 r1,r2,tmp0,$0x2,$0x0"}},
    });
}

// ---- Values ------------------------------------------------------------------

using Pair = std::pair<uint64_t, uint64_t>;

// One operation checked by value. The same emit and ref serve both widths, so each has to take its
// width from the type or bit count it is given.
struct ValCase {
    // Used in failure messages and, with the fallback set's number, as the seed of the random
    // inputs.
    const char *name;
    // Emits for TYPE: outputs o0, o1; inputs a, b, c.
    std::function<void(TCGType, TCGTemp *, TCGTemp *, TCGTemp *, TCGTemp *, TCGTemp *)> emit;
    // The two outputs for W-bit inputs (zero-extended); o1 ignored when
    // TWO is false.
    std::function<Pair(uint64_t, uint64_t, uint64_t, unsigned)> ref;
    // Leave this false for operations that write only o0; the second output register then keeps
    // its start value and must not be compared.
    bool two = false;
    // Adjusts the inputs (divisors) before the run.
    void (*prep)(uint64_t *a, uint64_t *b, uint64_t *c, unsigned bits) = nullptr;
};

// The two widths are picked by a test, since computing (1 << bits) - 1 would shift by the full
// width at 64, which C++ leaves undefined. Any width other than 64 counts as 32.
uint64_t mask_of(unsigned bits)
{
    return bits == 64 ? ~0ull : 0xffffffffull;
}
// Reads a W-bit value as signed. For 32 bits the narrowing cast drops the upper half first, so
// 0x80000000 becomes -2147483648 whether or not the upper bits are set.
int64_t sx(uint64_t v, unsigned bits)
{
    return bits == 64 ? (int64_t)v : (int64_t)(int32_t)v;
}

// Makes the operands valid for a division in the tested code and in the reference, which divides
// on the host too. The unsigned cases share it, although only the signed ones can overflow.
void no_div_trap(uint64_t *a, uint64_t *b, uint64_t *, unsigned bits)
{
    // The divisor is tested after masking, because a 32-bit operation sees only the low half:
    // 0x100000000 counts as zero there and becomes 3. In the overflow test, (m >> 1) + 1 is the
    // sign bit alone, 0x80000000 for 32 bits.
    uint64_t m = mask_of(bits);
    *b &= m;
    if (*b == 0) {
        *b = 3;
    }
    // No most-negative value divided by -1.
    if ((*b & m) == m && (*a & m) == (m >> 1) + 1) {
        *a = 5;
    }
}
// Brings a rotate count into 0 to bits - 1. The mask works as a remainder because both widths are
// powers of two, so 67 becomes 3 at either width.
void small_count(uint64_t *, uint64_t *b, uint64_t *, unsigned bits)
{
    *b &= bits - 1;
}
// The carry input has to be 0 or 1. The largest sum is then 2 * (2^W - 1) + 1 = 2^(W+1) - 1, so
// the carry out is a single bit as well.
void carry_bit(uint64_t *, uint64_t *, uint64_t *c, unsigned)
{
    *c &= 1;
}

// Builds the table of operations. Each reference gets zero-extended inputs and must return
// zero-extended outputs, so anything that may set bits above the width is masked, while a result
// that cannot leave the width is returned as it is.
std::vector<ValCase> val_cases()
{
    return {
        {"clz",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_clz(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             // The builtins are undefined for 0, so that input takes b, the zero value. The width
             // matters: the 64-bit count of a zero-extended 32-bit value would be 32 too high.
             return Pair{
                 a ? (uint64_t)(w == 64 ? __builtin_clzll(a) : __builtin_clz((uint32_t)a)) : b, 0};
         }},
        {"ctz",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_ctz(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned) {
             // One builtin serves both widths, since zero extension adds no bits below the lowest
             // set one.
             return Pair{a ? (uint64_t)__builtin_ctzll(a) : b, 0};
         }},
        {"ctpop",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *, TCGTemp *) {
             tcg_gen_ctpop(t, o, a);
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned) {
             return Pair{(uint64_t)__builtin_popcountll(a), 0};
         }},
        {"clrsb",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *, TCGTemp *) {
             tcg_gen_clrsb(t, o, a);
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned w) {
             // The sign bit sits at the top of the width, so each width needs its own builtin:
             // 0x80000000 has no redundant sign bits in 32 bits, but 31 when read as a 64-bit
             // value.
             return Pair{
                 (uint64_t)(w == 64 ? __builtin_clrsbll((int64_t)a) : __builtin_clrsb((int32_t)a)),
                 0};
         }},
        {"mulu2",
         [](TCGType t, TCGTemp *o0, TCGTemp *o1, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_mulu2(t, o0, o1, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             // The product is formed in 128 bits and split at the width. For 32 bits, 0xffffffff
             // squared is 0xfffffffe00000001, so the low half is 1 and the high half 0xfffffffe.
             unsigned __int128 p = (unsigned __int128)a * b;
             return w == 64 ? Pair{(uint64_t)p, (uint64_t)(p >> 64)}
                            : Pair{(uint32_t)p, (uint32_t)(p >> 32)};
         },
         true},
        {"muls2",
         [](TCGType t, TCGTemp *o0, TCGTemp *o1, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_muls2(t, o0, o1, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             // Both factors are sign-extended before they are multiplied. In 32 bits, -1 times 2
             // gives low 0xfffffffe and high 0xffffffff.
             __int128 p = (__int128)sx(a, w) * sx(b, w);
             return w == 64 ? Pair{(uint64_t)p, (uint64_t)(p >> 64)}
                            : Pair{(uint32_t)p, (uint32_t)(p >> 32)};
         },
         true},
        {"add2 (a:b + c:a)",
         [](TCGType t, TCGTemp *o0, TCGTemp *o1, TCGTemp *a, TCGTemp *b, TCGTemp *c) {
             // With three inputs for four halves, a serves twice: as the low half of the first
             // number and the high half of the second. An expansion that overwrote it between the
             // halves would show up here.
             tcg_gen_add2(t, o0, o1, a, b, c, a);
         },
         [](uint64_t a, uint64_t b, uint64_t c, unsigned w) {
             uint64_t m = mask_of(w), lo = (a + c) & m;
             // An unsigned sum that wrapped is smaller than either addend, so lo < a is the carry.
             // In 32 bits, a = 0xffffffff and c = 1 give lo = 0 and a carry of 1.
             return Pair{lo, (b + a + (lo < a)) & m};
         },
         true},
        {"sub2 (a:b - c:a)",
         [](TCGType t, TCGTemp *o0, TCGTemp *o1, TCGTemp *a, TCGTemp *b, TCGTemp *c) {
             tcg_gen_sub2(t, o0, o1, a, b, c, a);
         },
         [](uint64_t a, uint64_t b, uint64_t c, unsigned w) {
             uint64_t m = mask_of(w);
             // The low half borrows exactly when a < c. In 32 bits, a = 0, b = 5, c = 1 gives low
             // 0xffffffff and high 5 - 0 - 1 = 4.
             return Pair{(a - c) & m, (b - a - (a < c)) & m};
         },
         true},
        {"addcio",
         [](TCGType t, TCGTemp *o0, TCGTemp *o1, TCGTemp *a, TCGTemp *b, TCGTemp *c) {
             tcg_gen_addcio(t, o0, o1, a, b, c);
         },
         [](uint64_t a, uint64_t b, uint64_t c, unsigned w) {
             uint64_t m = mask_of(w);
             unsigned __int128 s = (unsigned __int128)a + b + c;
             // The carry out is the bit just above the width: bit 64 of the sum, or bit 32 for the
             // narrow case.
             return Pair{(uint64_t)s & m, (uint64_t)(w == 64 ? s >> 64 : (s >> 32) & 1)};
         },
         true, carry_bit},
        {"div",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_div(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             // C++ division truncates toward zero, so -7 / 2 is -3, returned in 32 bits as
             // 0xfffffffd. The mask removes the sign bits that lie above the width.
             return Pair{(uint64_t)(sx(a, w) / sx(b, w)) & mask_of(w), 0};
         },
         false, no_div_trap},
        {"rem",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_rem(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             // The remainder takes the sign of the dividend: -7 % 2 is -1, not 1.
             return Pair{(uint64_t)(sx(a, w) % sx(b, w)) & mask_of(w), 0};
         },
         false, no_div_trap},
        {"divu",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_divu(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned) {
             // Zero-extended operands divide the same way at either width, and the quotient cannot
             // exceed a, so no mask is needed.
             return Pair{a / b, 0};
         },
         false, no_div_trap},
        {"remu",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_remu(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned) {
             return Pair{a % b, 0};
         },
         false, no_div_trap},
        {"rotl",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_rotl(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             uint64_t m = mask_of(w);
             // A count of 0 is handled apart, since the other shift would then be by w, undefined
             // when w is 64. In 32 bits the left shift spills above bit 31 and the mask cuts it
             // off: 0x80000001 by 4 is (0x800000010 | 0x8) & m = 0x18.
             return Pair{b ? ((a << b) | (a >> (w - b))) & m : a, 0};
         },
         false, small_count},
        {"rotr",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_rotr(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             uint64_t m = mask_of(w);
             return Pair{b ? ((a >> b) | (a << (w - b))) & m : a, 0};
         },
         false, small_count},
        {"smin",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_smin(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             // The comparison is signed, but the operand is returned as it came in, still
             // zero-extended.
             return Pair{sx(a, w) < sx(b, w) ? a : b, 0};
         }},
        {"umax",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_umax(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned) {
             return Pair{a > b ? a : b, 0};
         }},
        {"abs",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *, TCGTemp *) {
             tcg_gen_abs(t, o, a);
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned w) {
             // The most negative value stays itself, computed without overflow.
             return Pair{sx(a, w) < 0 ? (0 - a) & mask_of(w) : a, 0};
         }},
        {"ussub",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_ussub(t, o, a, b);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned) {
             return Pair{a > b ? a - b : 0, 0};
         }},
        {"extract (5, 11)",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *, TCGTemp *) {
             tcg_gen_extract(t, o, a, 5, 11);
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned) {
             return Pair{(a >> 5) & 0x7ff, 0};
         }},
        {"sextract (3, 13)",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *, TCGTemp *) {
             tcg_gen_sextract(t, o, a, 3, 13);
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned w) {
             // The field covers bits 3 to 15. Shifting left by 48 puts bit 15 at bit 63, and the
             // arithmetic shift right by 48 + 3 = 51 brings bit 3 down to bit 0. For a = 0x8000
             // the result is -4096, or 0xfffff000 in 32 bits.
             return Pair{(uint64_t)((int64_t)(a << 48) >> 51) & mask_of(w), 0};
         }},
        {"lea (shift 3, offset -12)",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_lea(t, o, a, b, 3, -12);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             // The sum wraps modulo 2^64 before the mask, so a negative total comes out right: a =
             // 0 and b = 1 give 8 - 12 = -4, or 0xfffffffc in 32 bits.
             return Pair{(a + (b << 3) - 12) & mask_of(w), 0};
         }},
        {"lea (shift 5, offset 0x7fff0)",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             tcg_gen_lea(t, o, a, b, 5, 0x7fff0);
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             // A shift of 5 is beyond the largest scale that the lea rows above keep inside the
             // op, so this covers an index that has to be shifted as well as a larger offset.
             return Pair{(a + (b << 5) + 0x7fff0) & mask_of(w), 0};
         }},
        {"bswap16 sign-extended",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *, TCGTemp *) {
             tcg_gen_bswap16(t, o, a, TCG_BSWAP_OS);
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned w) {
             // The cast to int16_t makes bit 15 of the swapped value the sign: a = 0x80 swaps to
             // 0x8000 and becomes 0xffff8000 in 32 bits. Input bits above 15 must have no
             // influence.
             return Pair{(uint64_t)(int16_t)__builtin_bswap16((uint16_t)a) & mask_of(w), 0};
         }},
        {"bswap16 zero-extended",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *, TCGTemp *) {
             tcg_gen_bswap16(t, o, a, TCG_BSWAP_OZ);
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned) {
             return Pair{__builtin_bswap16((uint16_t)a), 0};
         }},
        {"bswap32",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *, TCGTemp *) {
             if (t == TCG_TYPE_I32) {
                 tcg_gen_bswap32_i32(temp_tcgv_i32(o), temp_tcgv_i32(a));
             } else {
                 tcg_gen_bswap32_i64(temp_tcgv_i64(o), temp_tcgv_i64(a), TCG_BSWAP_OS);
             }
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned w) {
             // The reference sign-extends for both widths; for 32 bits the mask takes the
             // extension off again, which matches the narrow emitter that has no flag for it.
             return Pair{(uint64_t)(int32_t)__builtin_bswap32((uint32_t)a) & mask_of(w), 0};
         }},
        {"bswap64 and hswap",
         [](TCGType t, TCGTemp *o, TCGTemp *o1, TCGTemp *a, TCGTemp *, TCGTemp *) {
             if (t == TCG_TYPE_I32) {
                 tcg_gen_bswap32_i32(temp_tcgv_i32(o), temp_tcgv_i32(a));
                 tcg_gen_hswap_i32(temp_tcgv_i32(o1), temp_tcgv_i32(a));
             } else {
                 tcg_gen_bswap64_i64(temp_tcgv_i64(o), temp_tcgv_i64(a));
                 tcg_gen_hswap_i64(temp_tcgv_i64(o1), temp_tcgv_i64(a));
             }
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned w) {
             if (w == 32) {
                 return Pair{__builtin_bswap32((uint32_t)a), (uint32_t)((a << 16) | (a >> 16))};
             }
             // Reverses the order of the four halfwords and leaves the bytes inside each alone:
             // 0x1111222233334444 becomes 0x4444333322221111.
             uint64_t h =
                 (a << 48) | ((a & 0xffff0000) << 16) | ((a >> 16) & 0xffff0000) | (a >> 48);
             return Pair{__builtin_bswap64(a), h};
         },
         true},
        {"revbit8 and the full bit reversal",
         [](TCGType t, TCGTemp *o, TCGTemp *o1, TCGTemp *a, TCGTemp *, TCGTemp *) {
             tcg_gen_revbit8(t, o, a);
             if (t == TCG_TYPE_I32) {
                 tcg_gen_revbit32_i32(temp_tcgv_i32(o1), temp_tcgv_i32(a));
             } else {
                 tcg_gen_revbit64_i64(temp_tcgv_i64(o1), temp_tcgv_i64(a));
             }
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned w) {
             uint64_t r8 = 0, full = 0;
             for (unsigned i = 0; i < w; i++) {
                 uint64_t bit = (a >> i) & 1;
                 // The bit keeps its byte, i & ~7, and is mirrored inside it, while the full
                 // reversal mirrors it across the width. Bit 10 goes to 8 + 7 - 2 = 13 here, and
                 // to 31 - 10 = 21 in the full 32-bit reversal.
                 r8 |= bit << ((i & ~7u) + 7 - (i & 7));
                 full |= bit << (w - 1 - i);
             }
             return Pair{r8, full};
         },
         true},
        {"revbit32 of 64 bits, sign-extended",
         [](TCGType t, TCGTemp *o, TCGTemp *, TCGTemp *a, TCGTemp *, TCGTemp *) {
             if (t == TCG_TYPE_I32) {
                 tcg_gen_revbit32_i32(temp_tcgv_i32(o), temp_tcgv_i32(a));
             } else {
                 tcg_gen_revbit32_i64(temp_tcgv_i64(o), temp_tcgv_i64(a), TCG_BSWAP_OS);
             }
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned w) {
             uint32_t r = 0;
             for (unsigned i = 0; i < 32; i++) {
                 r |= (uint32_t)((a >> i) & 1) << (31 - i);
             }
             // The reversed low word is sign-extended from bit 31: a = 1 reverses to 0x80000000,
             // which is 0xffffffff80000000 in 64 bits. The upper half of a is not read.
             return Pair{(uint64_t)(int32_t)r & mask_of(w), 0};
         }},
        {"dup of bytes and halves",
         [](TCGType t, TCGTemp *o, TCGTemp *o1, TCGTemp *a, TCGTemp *, TCGTemp *) {
             tcg_gen_dup(t, MO_8, o, a);
             // The second output repeats an element of half the type's width, so it is a halfword
             // for 32 bits and a word for 64.
             tcg_gen_dup(t, t == TCG_TYPE_I32 ? MO_16 : MO_32, o1, a);
         },
         [](uint64_t a, uint64_t, uint64_t, unsigned w) {
             uint64_t m = mask_of(w);
             // Multiplying by a constant with a one at each element's lowest bit copies the
             // element into every place: 0xabcd * 0x10001 = 0xabcdabcd. No copy carries into the
             // next, as each fits its element.
             uint64_t half = w == 32 ? (a & 0xffff) * 0x10001 : (a & 0xffffffff) * 0x100000001ull;
             return Pair{(a & 0xff) * 0x0101010101010101ull & m, half & m};
         },
         true},
        {"mulsu2",
         [](TCGType t, TCGTemp *o0, TCGTemp *o1, TCGTemp *a, TCGTemp *b, TCGTemp *) {
             if (t == TCG_TYPE_I32) {
                 tcg_gen_mulsu2_i32(temp_tcgv_i32(o0), temp_tcgv_i32(o1), temp_tcgv_i32(a),
                                    temp_tcgv_i32(b));
             } else {
                 tcg_gen_mulsu2_i64(temp_tcgv_i64(o0), temp_tcgv_i64(o1), temp_tcgv_i64(a),
                                    temp_tcgv_i64(b));
             }
         },
         [](uint64_t a, uint64_t b, uint64_t, unsigned w) {
             // Only a is signed. Passing b through an unsigned 128-bit type keeps it non-negative,
             // so in 32 bits 0xffffffff times 0xffffffff means -1 * 4294967295, with low half 1
             // and high half 0xffffffff.
             __int128 p = (__int128)sx(a, w) * (__int128)(unsigned __int128)b;
             return w == 64 ? Pair{(uint64_t)p, (uint64_t)(p >> 64)}
                            : Pair{(uint32_t)p, (uint32_t)(p >> 32)};
         },
         true},
    };
}

// The capability answers under which every case runs: the back end's, then
// each fallback of the rules.
const std::vector<std::vector<Off>> fallbacks = {
    {},
    {{INDEX_op_clz, I32},
     {INDEX_op_mulu2, -1},
     {INDEX_op_muls2, -1},
     {INDEX_op_addci, -1},
     {INDEX_op_subbi, -1},
     {INDEX_op_rotl, -1},
     {INDEX_op_ctz, -1}},
    {{INDEX_op_clz, -1},
     {INDEX_op_muluh, -1},
     {INDEX_op_mulu2, -1},
     {INDEX_op_rotr, -1},
     {INDEX_op_rotl, -1},
     {INDEX_op_ctz, -1},
     {INDEX_op_ctpop, I32}},
    {{INDEX_op_ctz, -1},
     {INDEX_op_ctpop, -1},
     {INDEX_op_muls2, -1},
     {INDEX_op_muluh, -1},
     {INDEX_op_mulu2, I32}},
    {{INDEX_op_ctz, -1},
     {INDEX_op_ctpop, -1},
     {INDEX_op_clz, -1},
     {INDEX_op_muls2, -1},
     {INDEX_op_mulu2, -1},
     {INDEX_op_muluh, -1}},
    {{INDEX_op_bswap16, -1},
     {INDEX_op_bswap32, -1},
     {INDEX_op_bswap64, -1},
     {INDEX_op_rotl, -1},
     {INDEX_op_deposit, -1}},
};

// Number of input sets for each operation and fallback set. The first 48 come from the edge
// values, so the default of 300 adds 252 random ones and a setting of 48 or less uses edges alone.
// Text that atoi cannot read gives 0, and then nothing is executed.
int value_runs()
{
    const char *env = getenv("ZUVO_TCG_OP_RUNS");
    return env ? atoi(env) : 300;
}

// For each operation and fallback set, both widths are emitted into one block. The interpreter
// runs it on every input, then host code is generated and run on the same inputs, and both results
// are held against the reference.
TEST(TcgOpExpand, ValuesMatchTheHostWithEveryFallback)
{
    cpuinfo_init();
    for (const ValCase &c : val_cases()) {
        for (size_t f = 0; f < fallbacks.size(); f++) {
            std::string what = std::string(c.name) + " fallback set " + std::to_string(f);
            tcg_test_start_block();
            tcg_gen_insn_start(0, 0, 0);
            {
                // Covers the emitters alone. The guard is gone before tcg_test_gen runs, so host
                // code is generated under the back end's real answers.
                ForceGuard g(fallbacks[f]);
                // The 64-bit operation uses slots 0 to 2 as inputs and 8 and 9 as outputs. The
                // 32-bit one uses the same numbers among the e registers, which lie 16 slots
                // higher, so neither disturbs the other.
                c.emit(TCG_TYPE_I64, tcgv_i64_temp(r(8)), tcgv_i64_temp(r(9)), tcgv_i64_temp(r(0)),
                       tcgv_i64_temp(r(1)), tcgv_i64_temp(r(2)));
                c.emit(TCG_TYPE_I32, tcgv_i32_temp(e(8)), tcgv_i32_temp(e(9)), tcgv_i32_temp(e(0)),
                       tcgv_i32_temp(e(1)), tcgv_i32_temp(e(2)));
            }
            tcg_gen_exit_tb(0);
            // Seeding from the label gives each operation and fallback set a sequence of its own.
            std::mt19937_64 rng(std::hash<std::string>()(what));
            int n = value_runs();
            std::vector<FakeCPU> starts, interp;
            for (int i = 0; i < n; i++) {
                FakeCPU s = {};
                for (int k = 0; k < 32; k++) {
                    // The strides spread the edge values, so that one run pairs different ones:
                    // run 0 gives the three inputs entries 0, 3 and 6, wrapped to the table size.
                    // All 32 slots are filled, which also puts data in the upper halves of the
                    // 32-bit registers.
                    s.regs[k] =
                        i < 48 ? tcg_op_edges[(i * 5 + k * 3) % std::size(tcg_op_edges)] : rng();
                }
                // The inputs are adjusted before they are saved, so the interpreter, the host code
                // and the reference all see the same operands. Each width has its own slots and
                // its own limits.
                if (c.prep) {
                    c.prep(&s.regs[0], &s.regs[1], &s.regs[2], 64);
                    c.prep(&s.regs[16], &s.regs[17], &s.regs[18], 32);
                }
                starts.push_back(s);
                // A run overwrites the CPU state it is given, so it works on a copy and the start
                // state stays intact for the host run and the reference.
                FakeCPU ref = s;
                tcg_interp_run(tcg_ctx, fake_env(&ref));
                interp.push_back(ref);
            }
            TranslationBlock *tb;
            // A negative result means that no code was generated. The assertion leaves the whole
            // test at that point, before tb is used.
            ASSERT_GE(tcg_test_gen(&tb), 0) << what;
            for (int i = 0; i < n; i++) {
                FakeCPU host = starts[i];
                tcg_zuvo_tb_exec(fake_env(&host), tb->tc.ptr);
                const FakeCPU &s = starts[i];
                Pair w64 = c.ref(s.regs[0], s.regs[1], s.regs[2], 64);
                // The casts supply the zero-extended inputs that the references expect, since the
                // slots hold data above bit 31.
                Pair w32 =
                    c.ref((uint32_t)s.regs[16], (uint32_t)s.regs[17], (uint32_t)s.regs[18], 32);
                for (const FakeCPU *got : {&interp[i], &host}) {
                    const char *who = got == &host ? "host" : "interpreter";
                    ASSERT_EQ(got->regs[8], w64.first) << what << " i64 " << who << " run " << i;
                    // Only the low half is compared, so what a 32-bit operation leaves in the
                    // upper half of its slot is not checked.
                    ASSERT_EQ((uint32_t)got->regs[24], (uint32_t)w32.first)
                        << what << " i32 " << who << " run " << i;
                    if (c.two) {
                        ASSERT_EQ(got->regs[9], w64.second)
                            << what << " i64 high " << who << " run " << i;
                        ASSERT_EQ((uint32_t)got->regs[25], (uint32_t)w32.second)
                            << what << " i32 high " << who << " run " << i;
                    }
                }
            }
        }
    }
}

} // namespace

namespace
{

// The three byte-wise swaps leave bits 32 and up zero, and the byte swap
// that follows is told so.
TEST(TcgOpExpand, RevbitOfTheLowHalfPromisesAZeroInput)
{
    tcg_test_start_block();
    tcg_gen_revbit32_i64(r(1), r(2), TCG_BSWAP_OZ);
    std::vector<std::string> ops = ops_text();
    // Each of the three swaps takes five ops, and the final byte swap makes 3 * 5 + 1 = 16. This
    // is an ASSERT because the next lines index into the list.
    ASSERT_EQ(ops.size(), 16u);
    // The mask has no bit above 31, so the upper half of r2 is already dropped by this first op.
    EXPECT_EQ(ops[0], "and_i64 tmp0,r2,$0x55555555");
    // The caller asked only for oz, a zero-extended output; iz is the promise about the input that
    // the expansion adds itself.
    EXPECT_EQ(ops.back(), "bswap32_i64 r1,r1,iz,oz");
}

} // namespace

namespace
{

// Three 64-bit limbs: one carry chain, or the carries as compares.
TEST(TcgOpExpand, MultiLimbAdditionCarriesThroughEveryLimb)
{
    cpuinfo_init();
    for (bool chain : {true, false}) {
        tcg_test_start_block();
        tcg_gen_insn_start(0, 0, 0);
        {
            // With addci reported as unsupported, the expansion cannot lean on a carry flag and
            // has to work out each carry from the limbs.
            ForceGuard g(chain ? std::vector<Off>{} : std::vector<Off>{{INDEX_op_addci, -1}});
            // Limbs are ordered from the least significant up: a is in slots 0 to 2, b in 3 to 5
            // and the sum in 8 to 10.
            TCGv_i64 res[3] = {r(8), r(9), r(10)}, a[3] = {r(0), r(1), r(2)},
                     b[3] = {r(3), r(4), r(5)};
            tcg_gen_addN_i64(3, res, a, b);
        }
        tcg_gen_exit_tb(0);
        std::mt19937_64 rng(chain);
        std::vector<FakeCPU> starts, interp;
        for (int i = 0; i < 200; i++) {
            FakeCPU s = {};
            for (int k = 0; k < 6; k++) {
                // Only the six input slots are filled; the rest stay zero.
                s.regs[k] =
                    i < 60 ? tcg_op_edges[(i * 7 + k * 5) % std::size(tcg_op_edges)] : rng();
            }
            starts.push_back(s);
            FakeCPU ref = s;
            tcg_interp_run(tcg_ctx, fake_env(&ref));
            interp.push_back(ref);
        }
        TranslationBlock *tb;
        ASSERT_GE(tcg_test_gen(&tb), 0);
        for (size_t i = 0; i < starts.size(); i++) {
            const FakeCPU &s = starts[i];
            // Each limb is summed in 128 bits, so its carry is what lies above bit 63. The carry
            // out of the third limb is dropped. With a = {~0, ~0, 0} and b = {1, 0, 0}, the carry
            // passes through two limbs and the sum is {0, 0, 1}.
            unsigned __int128 lo = (unsigned __int128)s.regs[0] + s.regs[3];
            unsigned __int128 mid = (unsigned __int128)s.regs[1] + s.regs[4] + (uint64_t)(lo >> 64);
            uint64_t want[3] = {(uint64_t)lo, (uint64_t)mid,
                                s.regs[2] + s.regs[5] + (uint64_t)(mid >> 64)};
            FakeCPU host = s;
            tcg_zuvo_tb_exec(fake_env(&host), tb->tc.ptr);
            for (int k = 0; k < 3; k++) {
                ASSERT_EQ(interp[i].regs[8 + k], want[k]) << "chain " << chain << " limb " << k;
                ASSERT_EQ(host.regs[8 + k], want[k]) << "chain " << chain << " limb " << k;
            }
        }
    }
}

} // namespace
