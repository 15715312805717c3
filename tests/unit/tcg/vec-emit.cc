// Host vector op emission: which ops each emitter appends, with and
// without AVX-512 and with the back end's answers forced, and the values
// of every fallback on the host and in the interpreter against a per-element
// reference.
#include <gtest/gtest.h>

#include <random>

#include "gvec-test.h"
#include "tcg/tcg-internal.h"

namespace
{

// Op names in the order they were appended. Tests compare whole lists, so an extra, missing or
// reordered op fails a case, and an empty list says the emitter appended nothing.
typedef std::vector<std::string> Ops;

// The new temp has no value yet. That is enough for the tests that only read the op list; a test
// that runs its block loads the inputs first.
TCGv_vec vnew(TCGType t = TCG_TYPE_V128)
{
    return tcg_temp_new_vec(t);
}

// Sees only the tail of an expansion, so it has to be read before the next emitter call. After a
// TSTEQ compare, for instance, it is the cmp, not the and in front of it.
TCGOp *last_op()
{
    return tcg_last_op();
}

// One emitter call and the exact op list it must leave. The force map gives the back end's answer
// per opcode: 1 for emitted as is, -1 for expanded by the back end, 0 for lacking.
struct SeqCase {
    const char *what;
    bool avx512;
    std::map<TCGOpcode, int> force;
    std::function<void()> emit;
    Ops want;
};

// Walks each emitter down its chain of fallbacks by taking away one answer after another. Nothing
// is generated or executed here, so a case may ask for AVX-512 ops on a host without them.
TEST(VecEmit, OpSequences)
{
    const SeqCase cases[] = {
        {"shli by 0 onto itself",
         false,
         {},
         [] {
             // Source and destination are the same temp, so a shift by 0 has nothing to move and
             // the list stays empty. The next case uses two temps and therefore expects one
             // mov_vec.
             TCGv_vec a = vnew();
             tcg_gen_shli_vec(MO_32, a, a, 0);
         },
         {}},
        {"shli by 0 elsewhere",
         false,
         {},
         [] { tcg_gen_shli_vec(MO_32, vnew(), vnew(), 0); },
         {"mov_vec"}},
        {"rotri by 0", false, {}, [] { tcg_gen_rotri_vec(MO_32, vnew(), vnew(), 0); }, {"mov_vec"}},
        {"not without AVX-512",
         false,
         {},
         [] { tcg_gen_not_vec(MO_8, vnew(), vnew()); },
         {"xor_vec"}},
        {"not with AVX-512", true, {}, [] { tcg_gen_not_vec(MO_8, vnew(), vnew()); }, {"not_vec"}},
        {"orc without AVX-512",
         false,
         {},
         [] { tcg_gen_orc_vec(MO_8, vnew(), vnew(), vnew()); },
         {"xor_vec", "or_vec"}},
        {"nand without AVX-512",
         false,
         {},
         [] { tcg_gen_nand_vec(MO_8, vnew(), vnew(), vnew()); },
         {"and_vec", "xor_vec"}},
        {"nor without AVX-512",
         false,
         {},
         [] { tcg_gen_nor_vec(MO_8, vnew(), vnew(), vnew()); },
         {"or_vec", "xor_vec"}},
        {"eqv without AVX-512",
         false,
         {},
         [] { tcg_gen_eqv_vec(MO_8, vnew(), vnew(), vnew()); },
         {"xor_vec", "xor_vec"}},
        {"eqv with AVX-512",
         true,
         {},
         [] { tcg_gen_eqv_vec(MO_8, vnew(), vnew(), vnew()); },
         {"eqv_vec"}},
        {"bitsel without AVX-512",
         false,
         {},
         [] { tcg_gen_bitsel_vec(MO_8, vnew(), vnew(), vnew(), vnew()); },
         {"and_vec", "andc_vec", "or_vec"}},
        {"bitsel with AVX-512",
         true,
         {},
         [] { tcg_gen_bitsel_vec(MO_8, vnew(), vnew(), vnew(), vnew()); },
         {"bitsel_vec"}},
        {"neg is a subtract",
         true,
         {{INDEX_op_neg_vec, 1}},
         [] { tcg_gen_neg_vec(MO_16, vnew(), vnew()); },
         {"sub_vec"}},
        {"usadd through umin",
         false,
         {{INDEX_op_usadd_vec, 0}},
         [] { tcg_gen_usadd_vec(MO_8, vnew(), vnew(), vnew()); },
         {"xor_vec", "umin_vec", "add_vec"}},
        {"ussub through umax",
         false,
         {{INDEX_op_ussub_vec, 0}},
         [] { tcg_gen_ussub_vec(MO_8, vnew(), vnew(), vnew()); },
         {"umax_vec", "sub_vec"}},
        {"usadd through cmpsel",
         false,
         {{INDEX_op_usadd_vec, 0}, {INDEX_op_umin_vec, 0}},
         [] { tcg_gen_usadd_vec(MO_16, vnew(), vnew(), vnew()); },
         {"xor_vec", "cmpsel_vec", "add_vec"}},
        {"smin through cmp and bitsel",
         false,
         {{INDEX_op_smin_vec, 0}, {INDEX_op_cmpsel_vec, 0}},
         [] { tcg_gen_smin_vec(MO_32, vnew(), vnew(), vnew()); },
         {"cmp_vec", "and_vec", "andc_vec", "or_vec"}},
        {"cmpsel emitted",
         false,
         {{INDEX_op_cmpsel_vec, 1}},
         [] { tcg_gen_cmpsel_vec(TCG_COND_GT, MO_32, vnew(), vnew(), vnew(), vnew(), vnew()); },
         {"cmpsel_vec"}},
        {"abs through smax",
         false,
         {{INDEX_op_abs_vec, 0}, {INDEX_op_smax_vec, 1}},
         [] { tcg_gen_abs_vec(MO_8, vnew(), vnew()); },
         {"sub_vec", "smax_vec"}},
        {"abs through sari",
         false,
         {{INDEX_op_abs_vec, 0}, {INDEX_op_smax_vec, 0}, {INDEX_op_sari_vec, 1}},
         [] { tcg_gen_abs_vec(MO_32, vnew(), vnew()); },
         {"sari_vec", "xor_vec", "sub_vec"}},
        {"abs through a compare",
         false,
         {{INDEX_op_abs_vec, 0}, {INDEX_op_smax_vec, 0}, {INDEX_op_sari_vec, 0}},
         [] { tcg_gen_abs_vec(MO_32, vnew(), vnew()); },
         {"cmp_vec", "xor_vec", "sub_vec"}},
        {"cmp TSTNE without AVX-512",
         false,
         {},
         [] { tcg_gen_cmp_vec(TCG_COND_TSTNE, MO_8, vnew(), vnew(), vnew()); },
         {"and_vec", "cmp_vec"}},
        {"cmp TSTNE with AVX-512",
         true,
         {{INDEX_op_cmp_vec, 1}},
         [] { tcg_gen_cmp_vec(TCG_COND_TSTNE, MO_8, vnew(), vnew(), vnew()); },
         {"cmp_vec"}},
        {"byte multiply expanded by the back end",
         false,
         {},
         [] { tcg_gen_mul_vec(MO_8, vnew(TCG_TYPE_V64), vnew(TCG_TYPE_V64), vnew(TCG_TYPE_V64)); },
         {"x86_punpckl_vec", "x86_punpckl_vec", "mul_vec", "shri_vec", "x86_packus_vec"}},
        {"multiply forced on",
         false,
         {{INDEX_op_mul_vec, 1}},
         [] { tcg_gen_mul_vec(MO_8, vnew(), vnew(), vnew()); },
         {"mul_vec"}},
        {"add the host lacks appends nothing",
         false,
         {{INDEX_op_add_vec, 0}},
         [] { tcg_gen_add_vec(MO_8, vnew(), vnew(), vnew()); },
         {}},
        {"64-bit unsigned compare through the bias",
         false,
         {},
         [] { tcg_gen_cmp_vec(TCG_COND_LTU, MO_64, vnew(), vnew(), vnew()); },
         {"sub_vec", "sub_vec", "cmp_vec"}},
        {"dupi into its own constant",
         false,
         {},
         [] {
             // The destination is itself the interned constant for this type and value, so the
             // move would be from the constant to itself and must be dropped.
             TCGv_vec c = tcg_constant_vec(TCG_TYPE_V128, MO_8, 0x41);
             tcg_gen_dupi_vec(MO_8, c, 0x41);
         },
         {}},
        {"dupi elsewhere", false, {}, [] { tcg_gen_dupi_vec(MO_16, vnew(), 0x1234); }, {"mov_vec"}},
        {"logic ops without a query",
         false,
         {{INDEX_op_and_vec, 0}, {INDEX_op_xor_vec, 0}},
         [] {
             // Both opcodes are answered with 0 and must still appear: these two emitters append
             // their op without asking the back end. Contrast the add case above, where the same
             // answer leaves the list empty.
             tcg_gen_and_vec(MO_8, vnew(), vnew(), vnew());
             tcg_gen_xor_vec(MO_8, vnew(), vnew(), vnew());
         },
         {"and_vec", "xor_vec"}},
    };
    for (const SeqCase &c : cases) {
        // Both guards have to be in place before the emitter runs, since it consults them while
        // choosing its ops. They live until the end of the iteration, so one case's answers do not
        // reach the next.
        ForceAvx512 avx(c.avx512);
        ForceCaps caps;
        caps.answers = c.force;
        // A new block empties the op list, so that gvec_ops() reports the ops of this case alone.
        tcg_test_start_block();
        c.emit();
        EXPECT_EQ(gvec_ops(), c.want) << c.what;
    }
}

// The arguments the rules pick: counts, conditions, constants, vece 0 for
// the ops that ignore the element size.
TEST(VecEmit, OpArguments)
{
    // With AVX-512 off, not has to take its xor form, whose constant operand is examined below.
    // The forced rotli answer keeps the rotate a single op instead of a group of shifts.
    ForceAvx512 avx(false);
    ForceCaps caps;
    caps.answers = {{INDEX_op_rotli_vec, 1}};
    tcg_test_start_block();
    TCGv_vec r = vnew(), a = vnew(), b = vnew();
    tcg_gen_rotri_vec(MO_32, r, a, 8);
    TCGOp *op = last_op();
    EXPECT_EQ(op->opc, INDEX_op_rotli_vec);
    // A right rotate becomes a left rotate by the rest of the element width: 32 - 8 = 24.
    EXPECT_EQ(op->args[2], 24u);
    EXPECT_EQ(TCGOP_VECE(op), MO_32);

    tcg_gen_not_vec(MO_32, r, a);
    op = last_op();
    // The xor behind not is bitwise, so its element size is recorded as 0 although the caller
    // passed MO_32.
    EXPECT_EQ(TCGOP_VECE(op), 0u);
    TCGTemp *ones = arg_temp(op->args[2]);
    EXPECT_EQ(ones->kind, TEMP_CONST);
    EXPECT_EQ(ones->val, -1);
    // The constant takes the vector type of the operands, so the xor flips the full 128 bits.
    EXPECT_EQ(ones->base_type, TCG_TYPE_V128);

    // Without AVX-512 the test becomes an and followed by a compare of the result with zero. TSTEQ
    // therefore turns into EQ, and the second compare operand is the constant 0 rather than b.
    tcg_gen_cmp_vec(TCG_COND_TSTEQ, MO_16, r, a, b);
    op = last_op();
    EXPECT_EQ(op->opc, INDEX_op_cmp_vec);
    EXPECT_EQ(op->args[3], (TCGArg)TCG_COND_EQ);
    EXPECT_EQ(arg_temp(op->args[2])->kind, TEMP_CONST);
    EXPECT_EQ(arg_temp(op->args[2])->val, 0);

    // The vector type is the destination's, except for a low store.
    TCGv_vec w = vnew(TCG_TYPE_V256);
    tcg_gen_add_vec(MO_8, w, w, w);
    EXPECT_EQ(TCGOP_TYPE(last_op()), TCG_TYPE_V256);
    // The temp is 256 bits wide but only its low 64 bits are stored, so the op must carry the type
    // passed in. The plain store that follows goes back to the temp's own type.
    tcg_gen_stl_vec(w, tcg_env, 64, TCG_TYPE_V64);
    EXPECT_EQ(TCGOP_TYPE(last_op()), TCG_TYPE_V64);
    tcg_gen_st_vec(w, tcg_env, 64);
    EXPECT_EQ(TCGOP_TYPE(last_op()), TCG_TYPE_V256);
}

// Checks the answer given before any op is emitted: a list passes only if each op in it is
// available directly, by expansion or through a fallback. The lists here are all asked for V128
// with 16-bit elements.
TEST(VecEmit, CapabilityLists)
{
    struct Case {
        const char *what;
        std::map<TCGOpcode, int> force;
        std::vector<TCGOpcode> list;
        bool want;
    };
    // For abs the kind of answer matters. With smax and sari at -1 and cmp at 0 it is refused, so
    // an expandable smax or sari does not count. With smax and sari at 0 a cmp at -1 is enough.
    const Case cases[] = {
        {"neg with sub", {{INDEX_op_sub_vec, 1}}, {INDEX_op_neg_vec}, true},
        {"neg without sub", {{INDEX_op_sub_vec, 0}}, {INDEX_op_neg_vec}, false},
        {"shlv unsupported", {{INDEX_op_shlv_vec, 0}}, {INDEX_op_shlv_vec}, false},
        {"abs through smax",
         {{INDEX_op_abs_vec, 0}, {INDEX_op_smax_vec, 1}, {INDEX_op_cmp_vec, 0}},
         {INDEX_op_abs_vec},
         true},
        {"abs: an expandable smax is not enough",
         {{INDEX_op_abs_vec, 0},
          {INDEX_op_smax_vec, -1},
          {INDEX_op_sari_vec, -1},
          {INDEX_op_cmp_vec, 0}},
         {INDEX_op_abs_vec},
         false},
        {"abs through a compare",
         {{INDEX_op_abs_vec, 0},
          {INDEX_op_smax_vec, 0},
          {INDEX_op_sari_vec, 0},
          {INDEX_op_cmp_vec, -1}},
         {INDEX_op_abs_vec},
         true},
        {"usadd through cmp",
         {{INDEX_op_usadd_vec, 0}, {INDEX_op_umin_vec, 0}},
         {INDEX_op_usadd_vec},
         true},
        {"ussub without umax or cmp",
         {{INDEX_op_ussub_vec, 0}, {INDEX_op_umax_vec, 0}, {INDEX_op_cmp_vec, 0}},
         {INDEX_op_ussub_vec},
         false},
        {"smin without cmp",
         {{INDEX_op_smin_vec, 0}, {INDEX_op_cmp_vec, 0}},
         {INDEX_op_smin_vec},
         false},
        {"the first failure decides",
         {{INDEX_op_rotlv_vec, 0}},
         {INDEX_op_add_vec, INDEX_op_rotlv_vec, INDEX_op_sub_vec},
         false},
        {"all there", {}, {INDEX_op_add_vec, INDEX_op_sub_vec, INDEX_op_cmp_vec}, true},
    };
    for (const Case &c : cases) {
        ForceCaps caps;
        caps.answers = c.force;
        std::vector<TCGOpcode> list = c.list;
        // The list is ended by opcode 0, which the cases leave out. The case is const, so the
        // terminator goes onto a copy.
        list.push_back((TCGOpcode)0);
        EXPECT_EQ(tcg_can_emit_vecop_list(list.data(), TCG_TYPE_V128, MO_16), c.want) << c.what;
    }
    // A null list names no ops, so there is nothing the host could lack.
    EXPECT_TRUE(tcg_can_emit_vecop_list(nullptr, TCG_TYPE_V64, MO_64));
}

TEST(VecEmitDeathTest, ScalarCountShiftTheHostLacks)
{
    // The block is started inside the statement because a death test runs it in a child process.
    // That process ends at the failed emission, and the parent's generator state stays as it was.
    EXPECT_DEATH(
        {
            tcg_test_start_block();
            tcg_gen_shls_vec(MO_8, vnew(), vnew(), tcg_constant_i32(1));
        },
        "vector shift by a scalar count");
}

// ---- Values of the fallbacks ---------------------------------------------------------

// An element-wise reference: x, y, z are the elements of the three
// inputs (masked to BITS), the result is masked by the caller.
typedef uint64_t RefFn(uint64_t x, uint64_t y, uint64_t z, unsigned bits);

// Moves the element's sign bit up to bit 63, then shifts back arithmetically to copy it downwards.
// For 8 bits 0xf0 becomes 0xf0 << 56 and comes back as -16.
int64_t sx(uint64_t x, unsigned bits)
{
    return bits == 64 ? (int64_t)x : (int64_t)(x << (64 - bits)) >> (64 - bits);
}
// 64 needs its own branch, because shifting a 64-bit value by 64 is undefined. For 8 bits the
// result is 0xff.
uint64_t emask(unsigned bits)
{
    return bits == 64 ? ~0ull : (1ull << bits) - 1;
}

// One fallback route and the scalar function it must match. The emitter gets r unset and a, b, c
// loaded with the inputs that the reference sees as x, y, z.
struct ValCase {
    const char *what;
    std::map<TCGOpcode, int> force;
    // Bit n selects elements of 8 << n bits: 0x6 runs 16 and 32 bits, 0x9 runs 8 and 64, and 0xe
    // leaves out bytes.
    unsigned vece_mask; // element sizes to run
    std::function<void(unsigned vece, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec c)> emit;
    // Null marks the in-place case: the result is then taken from a instead of r and compared with
    // ref_usadd.
    RefFn *ref;
};

// Two overflow tests are needed. Narrow elements exceed the mask, as 0xf0 + 0x20 = 0x110 does for
// bytes, while a 64-bit sum wraps and shows up as smaller than x.
uint64_t ref_usadd(uint64_t x, uint64_t y, uint64_t, unsigned b)
{
    return x + y > emask(b) || x + y < x ? emask(b) : x + y;
}
// Compares before subtracting, since the unsigned difference would wrap: 0x10 - 0x20 must give 0.
uint64_t ref_ussub(uint64_t x, uint64_t y, uint64_t, unsigned)
{
    return x < y ? 0 : x - y;
}
// Only the comparison is signed; the element is returned in its raw form. For bytes 0x80 and 0x01
// it compares -128 with 1 and returns 0x80.
uint64_t ref_smin(uint64_t x, uint64_t y, uint64_t, unsigned b)
{
    return sx(x, b) < sx(y, b) ? x : y;
}
uint64_t ref_umax(uint64_t x, uint64_t y, uint64_t, unsigned)
{
    return x > y ? x : y;
}
// The most negative element has no positive counterpart and stays itself: for bytes, 0x80 negates
// to a value whose low 8 bits are 0x80 again.
uint64_t ref_abs(uint64_t x, uint64_t, uint64_t, unsigned b)
{
    return sx(x, b) < 0 ? -x : x;
}
uint64_t ref_neg(uint64_t x, uint64_t, uint64_t, unsigned)
{
    return -x;
}
// Here and in the other complementing references the bits above the element come out set. The
// caller masks them off before comparing.
uint64_t ref_orc(uint64_t x, uint64_t y, uint64_t, unsigned)
{
    return x | ~y;
}
uint64_t ref_nand(uint64_t x, uint64_t y, uint64_t, unsigned)
{
    return ~(x & y);
}
uint64_t ref_nor(uint64_t x, uint64_t y, uint64_t, unsigned)
{
    return ~(x | y);
}
uint64_t ref_eqv(uint64_t x, uint64_t y, uint64_t, unsigned)
{
    return ~(x ^ y);
}
uint64_t ref_not(uint64_t x, uint64_t, uint64_t, unsigned)
{
    return ~x;
}
// x is the selector: y where its bits are set, z where they are clear. With x 0xf0, y 0xaa and z
// 0x55 the result is 0xa5.
uint64_t ref_bitsel(uint64_t x, uint64_t y, uint64_t z, unsigned)
{
    return (y & x) | (z & ~x);
}
uint64_t ref_tstne(uint64_t x, uint64_t y, uint64_t, unsigned)
{
    return (x & y) ? ~0ull : 0;
}
// The false value is x itself, because the matching case passes a both as the first compare
// operand and as the if-false input.
uint64_t ref_cmpsel_gtu(uint64_t x, uint64_t y, uint64_t z, unsigned)
{
    return x > y ? z : x;
}
// The element arrives masked, so zeros come in from above on the right shift. For 16 bits and x =
// 1 the low bit returns at position 11, giving 0x800. The zero check avoids a shift by the full
// width.
uint64_t ref_rotr5(uint64_t x, uint64_t, uint64_t, unsigned b)
{
    unsigned c = 5 % b;
    return c ? (x >> c) | (x << (b - c)) : x;
}

const unsigned ALL = 0xf, UPTO32 = 0x7;

// Answers not listed in a case stay with the host, so some routes differ between machines while
// the expected values do not. Mask 1 is enough for the bitwise ops, whose result does not depend
// on the element size.
const ValCase val_cases[] = {
    {"usadd through umin",
     {{INDEX_op_usadd_vec, 0}},
     ALL,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec) {
         tcg_gen_usadd_vec(e, r, a, b);
     },
     ref_usadd},
    {"ussub through umax",
     {{INDEX_op_ussub_vec, 0}},
     ALL,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec) {
         tcg_gen_ussub_vec(e, r, a, b);
     },
     ref_ussub},
    {"usadd in place",
     {{INDEX_op_usadd_vec, 0}},
     UPTO32,
     [](unsigned e, TCGv_vec, TCGv_vec a, TCGv_vec b, TCGv_vec) {
         // The destination is also the second operand, which the fallback needs again for its
         // final add; writing b too early would spoil the sum. The result is then copied to a,
         // where a case without a reference function is read.
         tcg_gen_usadd_vec(e, b, a, b);
         tcg_gen_mov_vec(a, b);
     },
     nullptr},
    {"smin through cmp and bitsel",
     {{INDEX_op_smin_vec, 0}, {INDEX_op_cmpsel_vec, 0}},
     ALL,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec) { tcg_gen_smin_vec(e, r, a, b); },
     ref_smin},
    {"umax through cmpsel",
     {{INDEX_op_umax_vec, 0}},
     ALL,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec) { tcg_gen_umax_vec(e, r, a, b); },
     ref_umax},
    {"abs through smax",
     {{INDEX_op_abs_vec, 0}},
     UPTO32,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec, TCGv_vec) { tcg_gen_abs_vec(e, r, a); },
     ref_abs},
    {"abs through sari",
     {{INDEX_op_abs_vec, 0}, {INDEX_op_smax_vec, 0}},
     0x6,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec, TCGv_vec) { tcg_gen_abs_vec(e, r, a); },
     ref_abs},
    {"abs through a compare",
     {{INDEX_op_abs_vec, 0}, {INDEX_op_smax_vec, 0}},
     0x9,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec, TCGv_vec) { tcg_gen_abs_vec(e, r, a); },
     ref_abs},
    {"neg",
     {},
     ALL,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec, TCGv_vec) { tcg_gen_neg_vec(e, r, a); },
     ref_neg},
    {"not",
     {},
     1,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec, TCGv_vec) { tcg_gen_not_vec(e, r, a); },
     ref_not},
    {"orc",
     {},
     1,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec) { tcg_gen_orc_vec(e, r, a, b); },
     ref_orc},
    {"nand",
     {},
     1,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec) { tcg_gen_nand_vec(e, r, a, b); },
     ref_nand},
    {"nor",
     {},
     1,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec) { tcg_gen_nor_vec(e, r, a, b); },
     ref_nor},
    {"eqv",
     {},
     1,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec) { tcg_gen_eqv_vec(e, r, a, b); },
     ref_eqv},
    {"bitsel",
     {},
     1,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec c) {
         tcg_gen_bitsel_vec(e, r, a, b, c);
     },
     ref_bitsel},
    {"bitsel into its selector",
     {},
     1,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec c) {
         // r has no value of its own yet, so it first receives the selector. An expansion into
         // and, andc and or must not overwrite r before both masks have been taken from it.
         tcg_gen_mov_vec(r, a);
         tcg_gen_bitsel_vec(e, r, r, b, c);
     },
     ref_bitsel},
    {"bitsel into its if-clear",
     {},
     1,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec c) {
         // The same overlap for the if-clear input: c has to survive in r until the andc has read
         // it.
         tcg_gen_mov_vec(r, c);
         tcg_gen_bitsel_vec(e, r, a, b, r);
     },
     ref_bitsel},
    {"cmp TSTNE",
     {},
     ALL,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec) {
         tcg_gen_cmp_vec(TCG_COND_TSTNE, e, r, a, b);
     },
     ref_tstne},
    {"cmpsel GTU through cmp and bitsel",
     {{INDEX_op_cmpsel_vec, 0}},
     ALL,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec b, TCGv_vec c) {
         tcg_gen_cmpsel_vec(TCG_COND_GTU, e, r, a, b, c, a);
     },
     ref_cmpsel_gtu},
    {"rotri by 5",
     {},
     0xe,
     [](unsigned e, TCGv_vec r, TCGv_vec a, TCGv_vec, TCGv_vec) { tcg_gen_rotri_vec(e, r, a, 5); },
     ref_rotr5},
};

// Edge elements of each size, mixed into the random operands.
uint64_t edge(unsigned bits, unsigned k)
{
    // For bytes the list is 0, 1, 0xff, 0x7f, 0x80, 0xfe, 0x10, 0x20, 0xf0: both ends of the
    // unsigned range, the signed limits and some values in between. k wraps around after nine
    // entries.
    const uint64_t m = emask(bits);
    const uint64_t e[] = {0, 1, m, m >> 1, (m >> 1) + 1, m - 1, 0x10, 0x20, 0xf0};
    return e[k % std::size(e)] & m;
}

TEST(VecEmit, FallbackValues)
{
    // The fixed seed makes a failing element come back with the same operands on the next run.
    std::mt19937_64 rng(103);
    for (const ValCase &c : val_cases) {
        for (TCGType type : {TCG_TYPE_V64, TCG_TYPE_V128, TCG_TYPE_V256}) {
            for (unsigned vece = 0; vece <= MO_64; vece++) {
                if (!(c.vece_mask & (1 << vece))) {
                    continue;
                }
                // Relies on the three vector types being consecutive: V64, V128 and V256 give 8,
                // 16 and 32 bytes.
                unsigned bits = 8 << vece, bytes = 8 << (type - TCG_TYPE_V64);
                for (int iter = 0; iter < 6; iter++) {
                    GvecCPU *cpu = new GvecCPU();
                    for (int k = 1; k < 4; k++) {
                        for (uint32_t i = 0; i < bytes; i++) {
                            cpu->v[k][i] = rng();
                        }
                    }
                    // Edge values element by element in the first rounds.
                    if (iter < 3) {
                        // The round number shifts x but not y, so the pairs change between rounds.
                        // For bytes in round 0, element 2 gets x = 0xff and y = 0x20, which
                        // overflows; z stays random.
                        for (uint32_t i = 0; i < bytes / (bits / 8); i++) {
                            uint64_t x = edge(bits, i + iter), y = edge(bits, i * 3 + 1);
                            // Copies the low bytes of a 64-bit value, which come first in memory
                            // on the little-endian x86-64 host.
                            memcpy(&cpu->v[1][i * bits / 8], &x, bits / 8);
                            memcpy(&cpu->v[2][i * bits / 8], &y, bits / 8);
                        }
                    }
                    // The reference needs the inputs as they were before the run, so they are
                    // copied before the block can touch cpu.
                    GvecCPU before = *cpu;
                    {
                        // The forced answers cover emission only; they end with this scope, before
                        // the block is handed to gvec_run_both().
                        ForceCaps caps;
                        caps.answers = c.force;
                        tcg_test_start_block();
                        tcg_gen_insn_start(0, 0, 0);
                        TCGv_vec v[4];
                        for (int k = 0; k < 4; k++) {
                            v[k] = tcg_temp_new_vec(type);
                            // Slots 1 to 3 are loaded, while v[0] stays unset: the emitter has to
                            // write the whole destination itself.
                            if (k) {
                                tcg_gen_ld_vec(v[k], tcg_env, vofs(k));
                            }
                        }
                        c.emit(vece, v[0], v[1], v[2], v[3]);
                        tcg_gen_st_vec(c.ref ? v[0] : v[1], tcg_env, vofs(0));
                        tcg_gen_exit_tb(0);
                    }
                    std::string why;
                    ASSERT_TRUE(gvec_run_both(cpu, &why))
                        << c.what << ": " << why << " type " << type << " vece " << vece << "\n"
                        << tcg_test_dump_ops();
                    for (uint32_t i = 0; i < bytes / (bits / 8); i++) {
                        // Cleared first because memcpy fills only the low bytes of a narrow
                        // element, and the references expect zeros above it.
                        uint64_t x = 0, y = 0, z = 0, got = 0;
                        memcpy(&x, &before.v[1][i * bits / 8], bits / 8);
                        memcpy(&y, &before.v[2][i * bits / 8], bits / 8);
                        memcpy(&z, &before.v[3][i * bits / 8], bits / 8);
                        memcpy(&got, &cpu->v[0][i * bits / 8], bits / 8);
                        uint64_t want =
                            (c.ref ? c.ref(x, y, z, bits) : ref_usadd(x, y, 0, bits)) & emask(bits);
                        ASSERT_EQ(got, want)
                            << c.what << " type " << type << " vece " << vece << " element " << i
                            << std::hex << " x " << x << " y " << y << " z " << z;
                    }
                    delete cpu;
                }
            }
        }
    }
}

// The edge values the rules are written for.
TEST(VecEmit, SaturationFallbackEdges)
{
    struct Case {
        bool add;
        uint8_t x, y, want;
    };
    // The first add exceeds a byte and must stop at 0xff, the second fits. A clamp by umin gives
    // min(0xf0, ~0x20 = 0xdf) + 0x20 = 0xff. For the subtract, umax gives max(0x10, 0x20) - 0x20 =
    // 0.
    const Case cases[] = {{true, 0xf0, 0x20, 0xff},
                          {true, 0x10, 0x20, 0x30},
                          {false, 0x10, 0x20, 0x00},
                          {false, 0x20, 0x10, 0x10}};
    for (const Case &c : cases) {
        GvecCPU *cpu = new GvecCPU();
        // Fills all 16 bytes of the V128 operand alike, so each lane of the result must show the
        // same value.
        memset(cpu->v[1], c.x, 16);
        memset(cpu->v[2], c.y, 16);
        {
            ForceCaps caps;
            // Only the saturating ops are taken away; whether umin and umax are there to replace
            // them is still the host's answer.
            caps.answers = {{INDEX_op_usadd_vec, 0}, {INDEX_op_ussub_vec, 0}};
            tcg_test_start_block();
            tcg_gen_insn_start(0, 0, 0);
            TCGv_vec r = vnew(), a = vnew(), b = vnew();
            tcg_gen_ld_vec(a, tcg_env, vofs(1));
            tcg_gen_ld_vec(b, tcg_env, vofs(2));
            if (c.add) {
                tcg_gen_usadd_vec(MO_8, r, a, b);
            } else {
                tcg_gen_ussub_vec(MO_8, r, a, b);
            }
            tcg_gen_st_vec(r, tcg_env, vofs(0));
            tcg_gen_exit_tb(0);
        }
        std::string why;
        ASSERT_TRUE(gvec_run_both(cpu, &why)) << why;
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(cpu->v[0][i], c.want)
                << (c.add ? "usadd " : "ussub ") << (int)c.x << " " << (int)c.y;
        }
        delete cpu;
    }
}

} // namespace

namespace
{

// All-ones and zero constants fill the whole register of their type.
TEST(VecEmit, ConstantsFillTheWholeRegister)
{
    struct Case {
        TCGType type;
        int64_t val;
        const char *want;
    };
    // Comparing a register with itself sets every bit of the width used. All-ones therefore needs
    // the ymm form for V256, as the xmm form would leave the upper half zero.
    const Case cases[] = {
        {TCG_TYPE_V256, -1, "vpcmpeqb ymm3,ymm3,ymm3"},
        {TCG_TYPE_V128, -1, "vpcmpeqb xmm3,xmm3,xmm3"},
        // A 128-bit VEX instruction clears the upper half: zero is whole.
        {TCG_TYPE_V256, 0, "vpxor xmm3,xmm3,xmm3"},
    };
    EmitBuffer e;
    for (const Case &c : cases) {
        // Rewinds the private buffer so that it holds just this case's instruction when it is
        // decoded.
        e.reset();
        tcg_out_dupi_vec(e.s, c.type, MO_8, TCG_REG_XMM3, c.val);
        EXPECT_EQ(e.one(), c.want) << c.type << " " << c.val;
    }
}

} // namespace

namespace
{

// The bits an AVX-512 host reports, with and without XPZUVO_NO_AVX512
// (which the probe turns into the second argument), steer the emitters.
TEST(VecEmit, Avx512BitsFromTheProbe)
{
    // These words stand in for the CPU's own answers, so the result does not depend on the machine
    // running the test. Only op lists are read afterwards and no code is executed.
    CpuidWords w;
    w.max_leaf = 7;
    w.l1_ecx = (1u << 27) | (1u << 28);
    w.xcr0 = 0xe7;
    w.l7_ebx = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
    struct Case {
        bool no_avx512;
        Ops not_ops, tst_ops;
    };
    const Case cases[] = {
        {false, {"not_vec"}, {"cmp_vec"}},
        {true, {"xor_vec"}, {"and_vec", "cmp_vec"}},
    };
    for (const Case &c : cases) {
        // cpuinfo is shared by the whole test process, so its value is kept here and put back once
        // both op lists have been taken.
        unsigned saved = cpuinfo;
        cpuinfo = cpuinfo_from_words(&w, c.no_avx512);
        tcg_test_start_block();
        tcg_gen_not_vec(MO_8, vnew(), vnew());
        Ops not_ops = gvec_ops();
        // A second block keeps the ops of the not out of the list read for the compare.
        tcg_test_start_block();
        {
            ForceCaps caps;
            // A byte compare otherwise answers -1 and would be expanded. With 1 forced, the only
            // thing left to decide between one cmp_vec and the and in front of it is the AVX-512
            // bits.
            caps.answers = {{INDEX_op_cmp_vec, 1}};
            tcg_gen_cmp_vec(TCG_COND_TSTNE, MO_8, vnew(), vnew(), vnew());
        }
        Ops tst_ops = gvec_ops();
        cpuinfo = saved;
        EXPECT_EQ(not_ops, c.not_ops) << c.no_avx512;
        EXPECT_EQ(tst_ops, c.tst_ops) << c.no_avx512;
    }
}

} // namespace
