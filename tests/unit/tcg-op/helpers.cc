// The scalar runtime helpers against the host's 128-bit arithmetic and a
// bit-by-bit count, and their records as the call layer reads them.
#include <climits>
#include <random>

#include <gtest/gtest.h>

#include "edges.h"

#include "accel/tcg/tcg-runtime.h"

namespace
{

// Counts done one bit at a time, independent of any instruction.
unsigned slow_clz(uint64_t v, unsigned bits)
{
    unsigned n = 0;
    // The index is signed so that the loop can end at -1. For v = 0 no set bit stops it and the
    // count is the full width; for v = 1 in 32 bits it is 31.
    for (int i = bits - 1; i >= 0 && !((v >> i) & 1); i--) {
        n++;
    }
    return n;
}
// Walks up from bit 0 and returns the full width for 0; for 0x80 it returns 7.
unsigned slow_ctz(uint64_t v, unsigned bits)
{
    unsigned n = 0;
    for (unsigned i = 0; i < bits && !((v >> i) & 1); i++) {
        n++;
    }
    return n;
}
// Needs no width: a 32-bit operand arrives zero-extended, and the loop ends once no set bits are
// left.
unsigned slow_pop(uint64_t v)
{
    unsigned n = 0;
    for (; v; v >>= 1) {
        n += v & 1;
    }
    return n;
}
// Counts the bits below the sign bit that equal it. The sign bit itself is left out, so the result
// runs from 0 to bits - 1: both 0 and all ones give 31 in 32 bits.
unsigned slow_clrsb(uint64_t v, unsigned bits)
{
    unsigned top = (v >> (bits - 1)) & 1, n = 0;
    for (int i = bits - 2; i >= 0 && ((v >> i) & 1) == top; i--) {
        n++;
    }
    return n;
}

// Checks the arithmetic helpers on one pair. The second operand doubles as the value that the clz
// and ctz helpers return for a zero input. A failed ASSERT leaves only this function, so the
// caller goes on to the next pair.
void check_one(uint64_t a, uint64_t b)
{
    unsigned __int128 up = (unsigned __int128)a * b;
    // The casts to int64_t come first, so both factors are sign-extended to 128 bits; widening the
    // unsigned values directly would give the unsigned product again.
    __int128 sp = (__int128)(int64_t)a * (int64_t)b;
    ASSERT_EQ(helper_muluh_i64(a, b), (uint64_t)(up >> 64)) << a << " " << b;
    ASSERT_EQ(helper_mulsh_i64(a, b), (int64_t)(sp >> 64)) << a << " " << b;
    uint32_t a32 = (uint32_t)a;
    uint32_t zv = (uint32_t)b;
    ASSERT_EQ(helper_clz_i32(a32, zv), a32 ? slow_clz(a32, 32) : zv) << a32;
    ASSERT_EQ(helper_ctz_i32(a32, zv), a32 ? slow_ctz(a32, 32) : zv) << a32;
    ASSERT_EQ(helper_clz_i64(a, b), a ? slow_clz(a, 64) : b) << a;
    ASSERT_EQ(helper_ctz_i64(a, b), a ? slow_ctz(a, 64) : b) << a;
    ASSERT_EQ(helper_clrsb_i32(a32), slow_clrsb(a32, 32)) << a32;
    ASSERT_EQ(helper_clrsb_i64(a), slow_clrsb(a, 64)) << a;
    ASSERT_EQ(helper_ctpop_i32(a32), slow_pop(a32)) << a32;
    ASSERT_EQ(helper_ctpop_i64(a), slow_pop(a)) << a;
}

TEST(TcgRuntime, ArithmeticHelpersOnEdgesAndRandomOperands)
{

    // Every ordered pair of edge values is used, so each one also serves as the zero value.
    for (uint64_t a : tcg_op_edges) {
        for (uint64_t b : tcg_op_edges) {
            check_one(a, b);
        }
    }
    // The constant seed makes the generator yield the same numbers on each run.
    std::mt19937_64 rng(23);
    for (int i = 0; i < 100000; i++) {
        uint64_t a = rng(), b = rng();
        // Short runs of leading or trailing bits are rare at random.
        check_one(a >> (rng() % 64), b << (rng() % 64));
    }
}

TEST(TcgRuntime, RecordsNameTypeMaskAndFlags)
{
    // One expected record. The name doubles as the label in failure messages.
    struct Want {
        TCGHelperInfo *info;
        void *func;
        const char *name;
        uint32_t typemask;
        uint8_t flags;
    };
    const Want table[] = {
        {&helper_info_muluh_i64, (void *)helper_muluh_i64, "muluh_i64", 0x124, 5},
        {&helper_info_mulsh_i64, (void *)helper_mulsh_i64, "mulsh_i64", 0x16d, 5},
        {&helper_info_clz_i32, (void *)helper_clz_i32, "clz_i32", 0x92, 5},
        {&helper_info_ctz_i32, (void *)helper_ctz_i32, "ctz_i32", 0x92, 5},
        {&helper_info_clz_i64, (void *)helper_clz_i64, "clz_i64", 0x124, 5},
        {&helper_info_ctz_i64, (void *)helper_ctz_i64, "ctz_i64", 0x124, 5},
        {&helper_info_clrsb_i32, (void *)helper_clrsb_i32, "clrsb_i32", 0x12, 5},
        {&helper_info_clrsb_i64, (void *)helper_clrsb_i64, "clrsb_i64", 0x24, 5},
        {&helper_info_ctpop_i32, (void *)helper_ctpop_i32, "ctpop_i32", 0x12, 5},
        {&helper_info_ctpop_i64, (void *)helper_ctpop_i64, "ctpop_i64", 0x24, 5},
        {&helper_info_exit_atomic, (void *)helper_exit_atomic, "exit_atomic", 0x30, 0xa},
    };
    for (const Want &w : table) {
        EXPECT_EQ(w.info->func, w.func) << w.name;
        // Compares the characters, as the two strings need not share an address.
        EXPECT_STREQ(w.info->name, w.name);
        EXPECT_EQ(w.info->typemask, w.typemask) << w.name;
        EXPECT_EQ(w.info->flags, w.flags) << w.name;
    }
}

TEST(TcgRuntimeDeathTest, ExitAtomicStopsNamingTheMissingExit)
{
    // A zeroed array serves as the env argument. EXPECT_DEATH makes the call in a child process,
    // so the test program survives it, and the text must appear in what the child writes to
    // stderr.
    uint64_t env[4] = {};
    EXPECT_DEATH(helper_exit_atomic(env), "cpu_loop_exit_atomic");
}

} // namespace

#include "tcg-interp/interp.h"
#include "tcg/tcg-op.h"
#include "unit/tcg/tcg-test.h"

namespace
{

// The records drive real calls: translated code calls each helper with
// its arguments in the registers the call layer chose.
TEST(TcgRuntime, HelpersCalledFromTranslatedCode)
{
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    TCGv_i64 *r = tcg_test_r;
    TCGv_i32 *e = tcg_test_e;
    auto t64 = tcgv_i64_temp;
    auto t32 = tcgv_i32_temp;
    // Outputs go to slots 8 to 11 and to e8 and e9, which are slots 24 and 25. Slots 0 to 2 are
    // only read, so all calls see the same inputs.
    tcg_gen_call2((void *)helper_muluh_i64, &helper_info_muluh_i64, t64(r[8]), t64(r[0]),
                  t64(r[1]));
    tcg_gen_call2((void *)helper_mulsh_i64, &helper_info_mulsh_i64, t64(r[9]), t64(r[0]),
                  t64(r[1]));
    tcg_gen_call2((void *)helper_clz_i64, &helper_info_clz_i64, t64(r[10]), t64(r[2]), t64(r[1]));
    tcg_gen_call2((void *)helper_ctz_i32, &helper_info_ctz_i32, t32(e[8]), t32(e[2]), t32(e[1]));
    tcg_gen_call1((void *)helper_clrsb_i32, &helper_info_clrsb_i32, t32(e[9]), t32(e[0]));
    tcg_gen_call1((void *)helper_ctpop_i64, &helper_info_ctpop_i64, t64(r[11]), t64(r[0]));
    tcg_gen_exit_tb(0);

    // The third column is the operand of the clz and ctz calls, and the second is their zero
    // value. The last row therefore expects 77 from both, while 0x80 in the third row gives 56
    // leading and 7 trailing zeros.
    const uint64_t vals[][3] = {{~0ull, ~0ull, 0},
                                {0x8000000000000000ull, 2, 1},
                                {0x123456789abcdef0ull, 0xfedcba9876543210ull, 0x80},
                                {0, 77, 0}};
    std::vector<FakeCPU> starts, interp;
    for (const auto &v : vals) {
        FakeCPU c = {};
        // The same values go into slots 16 to 18, where the 32-bit registers e0 to e2 live, so the
        // narrow calls work on the low halves.
        c.regs[0] = c.regs[16] = v[0];
        c.regs[1] = c.regs[17] = v[1];
        c.regs[2] = c.regs[18] = v[2];
        // Saved before the interpreter overwrites c, because the host run has to begin from the
        // same state.
        starts.push_back(c);
        tcg_interp_run(tcg_ctx, fake_env(&c));
        interp.push_back(c);
    }
    TranslationBlock *tb;
    ASSERT_GE(tcg_test_gen(&tb), 0);
    for (size_t i = 0; i < starts.size(); i++) {
        FakeCPU host = starts[i];
        tcg_zuvo_tb_exec(fake_env(&host), tb->tc.ptr);
        const uint64_t *v = vals[i];
        // The builtin is undefined for 0, so the reference picks the zero value itself, after
        // cutting the operand to 32 bits.
        uint32_t ctz = (uint32_t)v[2] ? __builtin_ctz((uint32_t)v[2]) : (uint32_t)v[1];
        for (const FakeCPU *got : {&interp[i], &host}) {
            EXPECT_EQ(got->regs[8], (uint64_t)(((unsigned __int128)v[0] * v[1]) >> 64)) << i;
            // The second row separates the two multiplies: 2^63 * 2 has an unsigned high half of
            // 1, while the signed reading, -2^63 * 2, gives all ones.
            EXPECT_EQ(got->regs[9], (uint64_t)(((__int128)(int64_t)v[0] * (int64_t)v[1]) >> 64));
            EXPECT_EQ(got->regs[10], v[2] ? (uint64_t)__builtin_clzll(v[2]) : v[1]) << i;
            EXPECT_EQ((uint32_t)got->regs[24], ctz) << i;
            EXPECT_EQ((uint32_t)got->regs[25], (uint32_t)__builtin_clrsb((int32_t)v[0])) << i;
            EXPECT_EQ(got->regs[11], (uint64_t)__builtin_popcountll(v[0])) << i;
        }
    }
}

} // namespace
