// Calls from generated code into g++-compiled helpers: a table of
// signatures of 0 to 7 arguments over every type code, 128-bit arguments
// and results; each helper checks every value it receives against what
// the block passed, and its result is checked after the call.
#include <gtest/gtest.h>

#include "tcg-abi-codes.h"
#include "tcg-test.h"
#include "tcg/helper-info.h"
#include "tcg/tcg-op.h"

typedef unsigned __int128 u128;

namespace
{

// Filled while a block is being built and read by the helper when that block runs. The index is
// the argument position, and f11 uses all eight entries.
u128 expect_arg[8];
// Helpers run in the middle of generated code, so they only count mismatches; the test judges the
// count once the block has returned.
int bad_args;
int calls;

// Compares at the width of the parameter type. A signed -5 would widen to all ones above bit 31,
// while the expected value is stored zero-extended, so both are cut to 32 bits first.
template <typename T> void check(int i, T v)
{
    u128 want = expect_arg[i];
    bool ok;
    if constexpr (sizeof(T) == 16) {
        ok = (u128)v == want;
    } else if constexpr (sizeof(T) == 4) {
        ok = (uint32_t)v == (uint32_t)want;
    } else {
        ok = (uint64_t)v == (uint64_t)want;
    }
    if (!ok) {
        // Prints the low 64 bits only, so a 128-bit argument that is wrong just in its upper half
        // shows two equal numbers here.
        fprintf(stderr, "argument %d: got %llx want %llx\n", i, (unsigned long long)(uint64_t)v,
                (unsigned long long)(uint64_t)want);
        bad_args++;
    }
}

// The two halves differ, so a swapped or repeated result register is noticed. The narrower helpers
// return its low bits, 0x4b5a6978 at 32 bits.
const u128 RESULT = ((u128)0xfedcba9876543210ull << 64) | 0x0f1e2d3c4b5a6978ull;

// With nothing to check and nothing returned, the call counter is the only sign that this helper
// ran.
void f0()
{
    calls++;
}
uint32_t f1(uint32_t a)
{
    calls++;
    check(0, a);
    return (uint32_t)RESULT;
}
int32_t f2(int32_t a, uint64_t b)
{
    calls++;
    check(0, a);
    check(1, b);
    // A negative result in place of RESULT; the test expects its 32-bit pattern, 0xfffffff9.
    return -7;
}
int64_t f3(int64_t a, void *b, uint32_t c)
{
    calls++;
    check(0, a);
    // The pointer is an arbitrary bit pattern that is compared as an integer and must not be
    // dereferenced.
    check(1, (uintptr_t)b);
    check(2, c);
    return (int64_t)RESULT;
}
void *f4(uint32_t a, int32_t b, uint32_t c, int32_t d)
{
    calls++;
    check(0, a);
    check(1, b);
    check(2, c);
    check(3, d);
    return (void *)(uintptr_t)RESULT;
}
uint64_t f5(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e)
{
    calls++;
    check(0, a);
    check(1, b);
    check(2, c);
    check(3, d);
    check(4, e);
    return (uint64_t)RESULT;
}
// Six one-word arguments, exactly as many as System V passes in integer registers.
uint64_t f6(uint32_t a, int64_t b, uint64_t c, int32_t d, void *e, uint64_t f)
{
    calls++;
    check(0, a);
    check(1, b);
    check(2, c);
    check(3, d);
    check(4, (uintptr_t)e);
    check(5, f);
    return (uint64_t)RESULT;
}
// One word more than the registers hold, so g arrives on the stack.
uint64_t f7(uint64_t a, uint32_t b, int64_t c, uint64_t d, int32_t e, uint64_t f, uint32_t g)
{
    calls++;
    check(0, a);
    check(1, b);
    check(2, c);
    check(3, d);
    check(4, e);
    check(5, f);
    check(6, g);
    return (uint64_t)RESULT;
}
u128 f8(u128 a)
{
    calls++;
    check(0, a);
    return RESULT;
}
// After a in RDI, b takes RSI and RDX: a 128-bit value needs two free registers, not an
// even-numbered pair.
uint64_t f9(uint32_t a, u128 b)
{
    calls++;
    check(0, a);
    check(1, b);
    return (uint64_t)RESULT;
}
// The first five words leave only R9 free. A 128-bit value is not split between register and
// stack, so x goes to the stack whole and the later g takes R9.
uint64_t f10(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, u128 x, uint64_t g)
{
    calls++;
    check(0, a);
    check(1, b);
    check(2, c);
    check(3, d);
    check(4, e);
    check(5, x);
    check(6, g);
    return (uint64_t)RESULT;
}
// Here g is already on the stack when x follows, so x must skip one 8-byte word to reach its
// 16-byte alignment.
uint64_t f11(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g,
             u128 x)
{
    calls++;
    check(0, a);
    check(1, b);
    check(2, c);
    check(3, d);
    check(4, e);
    check(5, f);
    check(6, g);
    check(7, x);
    return (uint64_t)RESULT;
}
// Three 128-bit values use up the six argument registers.
u128 f12(u128 a, u128 b, u128 c)
{
    calls++;
    check(0, a);
    check(1, b);
    check(2, c);
    return RESULT;
}
// One pair more than f12, so d comes from the stack.
void f13(u128 a, u128 b, u128 c, u128 d)
{
    calls++;
    check(0, a);
    check(1, b);
    check(2, c);
    check(3, d);
}
// Mixes widths so that pairs start at odd places: b in RSI and RDX, c in RCX, d in R8 and R9, and
// e on the stack.
uint64_t f14(uint32_t a, u128 b, uint32_t c, u128 d, uint32_t e)
{
    calls++;
    check(0, a);
    check(1, b);
    check(2, c);
    check(3, d);
    check(4, e);
    return (uint64_t)RESULT;
}

// Since func is an untyped pointer, the compiler cannot compare codes with the real signature. A
// wrong code would show only as a failed check at run time.
struct Sig {
    const char *name;
    void *func;
    std::vector<int> codes; // return, then arguments
};

const Sig sigs[] = {
    {"f0", (void *)f0, {V}},
    {"f1", (void *)f1, {I32, I32}},
    {"f2", (void *)f2, {S32, S32, I64}},
    {"f3", (void *)f3, {S64, S64, P, I32}},
    {"f4", (void *)f4, {P, I32, S32, I32, S32}},
    {"f5", (void *)f5, {I64, I64, I64, I64, I64, I64}},
    {"f6", (void *)f6, {I64, I32, S64, I64, S32, P, I64}},
    {"f7", (void *)f7, {I64, I64, I32, S64, I64, S32, I64, I32}},
    {"f8", (void *)f8, {X, X}},
    {"f9", (void *)f9, {I64, I32, X}},
    {"f10", (void *)f10, {I64, I64, I64, I64, I64, I64, X, I64}},
    {"f11", (void *)f11, {I64, I64, I64, I64, I64, I64, I64, I64, X}},
    {"f12", (void *)f12, {X, X, X, X}},
    {"f13", (void *)f13, {V, X, X, X, X}},
    {"f14", (void *)f14, {I64, I32, X, I32, X, I32}},
};

// Packs three bits per code, the return type lowest and argument i at bit 3 * (i + 1). The nine
// codes of f11 take 27 of the 32 bits; more than ten codes would not fit.
uint32_t mask_of(const std::vector<int> &c)
{
    uint32_t m = 0;
    for (size_t i = 0; i < c.size(); i++) {
        m |= (uint32_t)c[i] << (3 * i);
    }
    return m;
}

// A distinct value per argument with the upper half of 32-bit arguments
// and both halves of 128-bit ones telling apart a wrong register.
u128 value_for(int i, int code)
{
    // Position 0 gives 0x1badc0de10000001 and position 1 gives 0x2badc0de20000002, so both 32-bit
    // halves identify the argument or carry a recognizable pattern.
    uint64_t lo = 0x1000000010000001ull * (i + 1) ^ 0x0badc0de00000000ull;
    switch (code) {
    case I32:
        // Bit 31 is set, as in 0x80001234 for position 0, so sign and zero extension give
        // different 64-bit values.
        return 0x80000000u | (0x1234u * (i + 1));
    case S32:
        // Position 0 gives -5. The cast to uint32_t stops the sign from filling the upper 96 bits
        // of the result.
        return (uint32_t)(-(int32_t)(i + 5));
    case X:
        return ((u128)(lo ^ 0x5555aaaa5555aaaaull) << 64) | lo;
    default:
        return lo;
    }
}

} // namespace

TEST(TcgCallAbi, HelpersReceiveEveryArgumentAndReturnTheirResult)
{
    for (const Sig &sig : sigs) {
        for (bool from_temps : {false, true}) {
            tcg_test_start_block();
            static TCGHelperInfo infos[ARRAY_SIZE(sigs)];
            // The call op refers to this descriptor by address, so it lives in static storage. It
            // is reset for each pass, so that nothing from the previous one is reused.
            TCGHelperInfo *info = &infos[&sig - sigs];
            *info = TCGHelperInfo{};
            info->func = sig.func;
            info->name = sig.name;
            info->typemask = mask_of(sig.codes);

            tcg_gen_insn_start(0, 0, 0);
            std::vector<TCGTemp *> args;
            // Entry 0 is the return code, so argument numbers are one less than i.
            for (size_t i = 1; i < sig.codes.size(); i++) {
                int code = sig.codes[i];
                u128 v = value_for(i - 1, code);
                expect_arg[i - 1] = v;
                TCGTemp *t;
                if (code == X) {
                    t = tcgv_i128_temp(tcg_temp_new_i128());
                    // A 128-bit temporary is two adjacent 64-bit ones, t for the low half and t +
                    // 1 for the high half, and each is set by its own move. It is filled this way
                    // in both passes.
                    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, temp_arg(t),
                                tcgv_i64_arg(tcg_constant_i64((uint64_t)v)));
                    tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, temp_arg(t + 1),
                                tcgv_i64_arg(tcg_constant_i64((uint64_t)(v >> 64))));
                } else if (code == I32 || code == S32) {
                    t = tcg_constant_internal(TCG_TYPE_I32, (uint32_t)v);
                    // The first pass hands the constant itself to the call, the second a temporary
                    // loaded from it, so the call has to place both kinds of input.
                    if (from_temps) {
                        TCGTemp *c = t;
                        t = tcgv_i32_temp(tcg_temp_new_i32());
                        tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, temp_arg(t), temp_arg(c));
                    }
                } else {
                    t = tcg_constant_internal(TCG_TYPE_I64, (uint64_t)v);
                    if (from_temps) {
                        TCGTemp *c = t;
                        t = tcgv_i64_temp(tcg_temp_new_i64());
                        tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, temp_arg(t), temp_arg(c));
                    }
                }
                args.push_back(t);
            }
            int ret = sig.codes[0];
            TCGTemp *out = nullptr;
            // For V, out stays null and the call has no output.
            if (ret == X) {
                out = tcgv_i128_temp(tcg_temp_new_i128());
            } else if (ret == I32 || ret == S32) {
                out = tcgv_i32_temp(tcg_temp_new_i32());
            } else if (ret != V) {
                out = tcgv_i64_temp(tcg_temp_new_i64());
            }
            tcg_gen_callN(sig.func, info, out, args.data());
            if (ret == X) {
                // Temporaries cannot be inspected after the block, so the result is copied to
                // globals that end up in cpu.regs: the low half in r0 and the high half in r1.
                tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, tcgv_i64_arg(tcg_test_r[0]), temp_arg(out));
                tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, tcgv_i64_arg(tcg_test_r[1]),
                            temp_arg(out + 1));
            } else if (ret == I32 || ret == S32) {
                tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I32, tcgv_i32_arg(tcg_test_e[0]), temp_arg(out));
            } else if (ret != V) {
                tcg_gen_op2(INDEX_op_mov, TCG_TYPE_I64, tcgv_i64_arg(tcg_test_r[0]), temp_arg(out));
            }
            // The value 5 comes back from tcg_test_run, which shows that execution continued to
            // the end of the block after the call.
            tcg_gen_exit_tb(5);

            FakeCPU cpu = {};
            // The counters are shared by all signatures and must be cleared before each run.
            bad_args = 0;
            calls = 0;
            EXPECT_EQ(tcg_test_run(&cpu), 5u) << sig.name;
            EXPECT_EQ(calls, 1) << sig.name;
            EXPECT_EQ(bad_args, 0) << sig.name << (from_temps ? " from temporaries" : "");
            switch (ret) {
            case X:
                EXPECT_EQ(cpu.regs[0], (uint64_t)RESULT) << sig.name;
                EXPECT_EQ(cpu.regs[1], (uint64_t)(RESULT >> 64)) << sig.name;
                break;
            case I32:
                EXPECT_EQ((uint32_t)cpu.regs[16], (uint32_t)RESULT) << sig.name;
                break;
            case S32:
                EXPECT_EQ((uint32_t)cpu.regs[16], (uint32_t)-7) << sig.name;
                break;
            case V:
                break;
            // Covers the 64-bit integer and pointer results, which all return the low half of
            // RESULT.
            default:
                EXPECT_EQ(cpu.regs[0], (uint64_t)RESULT) << sig.name;
            }
        }
    }
}
