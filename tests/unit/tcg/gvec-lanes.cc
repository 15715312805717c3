// The integer lane emitters: 8-, 16- and 32-bit lanes inside one 64-bit or
// 32-bit integer, on the host and in the interpreter, against the per-lane
// result over edge and random values.
#include <gtest/gtest.h>

#include <random>

#include "gvec-test.h"

namespace
{

// Each row fills exactly one of the five emitter pointers, the one its width and kind select, and
// leaves the rest null. The test chooses the call from those two fields alone, so they must agree
// with the pointer that is set.
struct LaneCase {
    const char *name;
    unsigned width; // 32 or 64
    unsigned lane;  // 8, 16 or 32
    int kind;       // 0 binary, 1 unary of b, 2 immediate count
    void (*f64)(TCGv_i64, TCGv_i64, TCGv_i64);
    void (*u64)(TCGv_i64, TCGv_i64);
    void (*i64)(TCGv_i64, TCGv_i64, int64_t);
    void (*f32)(TCGv_i32, TCGv_i32, TCGv_i32);
    void (*i32)(TCGv_i32, TCGv_i32, int32_t);
    // Gets the lanes zero-extended and may leave anything above the lane in its result, because
    // the caller masks it.
    uint64_t (*ref)(uint64_t x, uint64_t y, unsigned bits, int c);
};

// A mask of the low bits. The full width is handled apart because a shift by 64 is undefined.
uint64_t m(unsigned bits)
{
    return bits == 64 ? ~0ull : (1ull << bits) - 1;
}
// Moves the sign bit of the lane to bit 63 and shifts back arithmetically: 0x80 with 8 bits
// becomes -128. Bits must be 1 to 64.
int64_t sx(uint64_t x, unsigned bits)
{
    return (int64_t)(x << (64 - bits)) >> (64 - bits);
}
// The carry out of the lane stays in the sum, as in 0xff + 1 = 0x100, and the caller's mask
// reduces it to 0.
uint64_t r_add(uint64_t x, uint64_t y, unsigned, int)
{
    return x + y;
}
uint64_t r_sub(uint64_t x, uint64_t y, unsigned, int)
{
    return x - y;
}
// The unary emitters are given the second operand, so this and r_abs use y and ignore x.
uint64_t r_neg(uint64_t, uint64_t y, unsigned, int)
{
    return -y;
}
// The most negative lane maps to itself: for the byte 0x80, -y ends in 0x80 again after masking.
uint64_t r_abs(uint64_t, uint64_t y, unsigned b, int)
{
    return sx(y, b) < 0 ? -y : y;
}
uint64_t r_shl(uint64_t x, uint64_t, unsigned, int c)
{
    return x << c;
}
uint64_t r_shr(uint64_t x, uint64_t, unsigned, int c)
{
    return x >> c;
}
// The sign must come from the lane, not from bit 63: the byte 0x90 is -112, and shifted by 3 it
// gives -14, or 0xf2.
uint64_t r_sar(uint64_t x, uint64_t, unsigned b, int c)
{
    return (uint64_t)(sx(x, b) >> c);
}
// For the byte 0x81 and a count of 1, 0x102 | 0x01 is 0x103, which masks to 0x03.
uint64_t r_rotl(uint64_t x, uint64_t, unsigned b, int c)
{
    return c ? (x << c) | (x >> (b - c)) : x;
}

// The initializers are positional, so the emitter must land in the slot for its signature: f64,
// u64, i64, f32, i32. The five macros differ only in width, kind and that slot.
#define B64(NAME, L, REF)                                                                          \
    {                                                                                              \
#NAME, 64, L, 0, tcg_gen_##NAME, nullptr, nullptr, nullptr, nullptr, REF                   \
    }
#define U64(NAME, L, REF)                                                                          \
    {                                                                                              \
#NAME, 64, L, 1, nullptr, tcg_gen_##NAME, nullptr, nullptr, nullptr, REF                   \
    }
#define I64(NAME, L, REF)                                                                          \
    {                                                                                              \
#NAME, 64, L, 2, nullptr, nullptr, tcg_gen_##NAME, nullptr, nullptr, REF                   \
    }
#define B32(NAME, L, REF)                                                                          \
    {                                                                                              \
#NAME, 32, L, 0, nullptr, nullptr, nullptr, tcg_gen_##NAME, nullptr, REF                   \
    }
#define I32(NAME, L, REF)                                                                          \
    {                                                                                              \
#NAME, 32, L, 2, nullptr, nullptr, nullptr, nullptr, tcg_gen_##NAME, REF                   \
    }

const LaneCase cases[] = {
    B64(vec_add8_i64, 8, r_add),      B64(vec_add16_i64, 16, r_add),
    B64(vec_add32_i64, 32, r_add),    B64(vec_sub8_i64, 8, r_sub),
    B64(vec_sub16_i64, 16, r_sub),    B64(vec_sub32_i64, 32, r_sub),
    U64(vec_neg8_i64, 8, r_neg),      U64(vec_neg16_i64, 16, r_neg),
    U64(vec_neg32_i64, 32, r_neg),    U64(vec_abs8_i64, 8, r_abs),
    U64(vec_abs16_i64, 16, r_abs),    I64(vec_shl8i_i64, 8, r_shl),
    I64(vec_shl16i_i64, 16, r_shl),   I64(vec_shr8i_i64, 8, r_shr),
    I64(vec_shr16i_i64, 16, r_shr),   I64(vec_sar8i_i64, 8, r_sar),
    I64(vec_sar16i_i64, 16, r_sar),   I64(vec_rotl8i_i64, 8, r_rotl),
    I64(vec_rotl16i_i64, 16, r_rotl), B32(vec_add8_i32, 8, r_add),
    B32(vec_add16_i32, 16, r_add),    B32(vec_sub8_i32, 8, r_sub),
    B32(vec_sub16_i32, 16, r_sub),    I32(vec_shl8i_i32, 8, r_shl),
    I32(vec_shl16i_i32, 16, r_shl),   I32(vec_shr8i_i32, 8, r_shr),
    I32(vec_shr16i_i32, 16, r_shr),   I32(vec_sar8i_i32, 8, r_sar),
    I32(vec_sar16i_i32, 16, r_sar),
};

// Lanes of edge values: 0, 1, all ones, the sign boundary.
uint64_t edge_word(unsigned lane, std::mt19937_64 &rng)
{
    uint64_t w = 0;
    for (unsigned i = 0; i < 64; i += lane) {
        // For byte lanes the choices are 0, 1, 0xff, 0x7f, 0x80 and a random value, which the mask
        // below trims to the lane.
        const uint64_t e[] = {0, 1, m(lane), m(lane) >> 1, (m(lane) >> 1) + 1, rng()};
        w |= (e[rng() % 6] & m(lane)) << i;
    }
    return w;
}

TEST(GvecLanes, EveryEmitterPerLane)
{
    std::mt19937_64 rng(142);
    for (const LaneCase &c : cases) {
        for (int iter = 0; iter < 24; iter++) {
            // x takes edge lanes in every second iteration and y in every third, so iterations 0,
            // 6, 12 and 18 pair edge values with each other.
            uint64_t x = iter % 2 ? rng() : edge_word(c.lane, rng);
            uint64_t y = iter % 3 ? rng() : edge_word(c.lane, rng);
            const int first_counts[3] = {1, (int)c.lane - 1, 3};
            // The first three iterations fix the counts 1, lane - 1 and 3; later ones draw from 1
            // to lane - 1, so 0 and the full lane width are not used.
            int count = iter < 3 ? first_counts[iter] : 1 + rng() % (c.lane - 1);
            GvecCPU *cpu = new GvecCPU();
            cpu->cpu.regs[1] = x;
            cpu->cpu.regs[2] = y;
            tcg_test_start_block();
            tcg_gen_insn_start(0, 0, 0);
            if (c.width == 64) {
                TCGv_i64 d = tcg_temp_new_i64(), a = tcg_temp_new_i64(), b = tcg_temp_new_i64();
                // Offsets 8 and 16 are regs[1] and regs[2] set above, and the store to offset 0
                // lands in regs[0], which is checked at the end.
                tcg_gen_ld_i64(a, tcg_env, 8);
                tcg_gen_ld_i64(b, tcg_env, 16);
                if (c.kind == 0) {
                    c.f64(d, a, b);
                } else if (c.kind == 1) {
                    c.u64(d, b);
                } else {
                    c.i64(d, a, count);
                }
                tcg_gen_st_i64(d, tcg_env, 0);
            } else {
                TCGv_i32 d = tcg_temp_new_i32(), a = tcg_temp_new_i32(), b = tcg_temp_new_i32();
                tcg_gen_ld_i32(a, tcg_env, 8);
                tcg_gen_ld_i32(b, tcg_env, 16);
                // The 32-bit rows are binary or immediate only, so there is no unary branch. Such
                // a row would need its own pointer in LaneCase and a branch here, or it would call
                // a null i32.
                if (c.kind == 0) {
                    c.f32(d, a, b);
                } else {
                    c.i32(d, a, count);
                }
                tcg_gen_st_i32(d, tcg_env, 0);
            }
            tcg_gen_exit_tb(0);
            // The interpreter on a copy, then the host code.
            GvecCPU *ref = new GvecCPU(*cpu);
            tcg_interp_run(tcg_ctx, fake_env(&ref->cpu));
            TranslationBlock *tb;
            // The host code may run only after this succeeds, since tb is set by the call.
            ASSERT_GT(tcg_test_gen(&tb), 0);
            tcg_zuvo_tb_exec(fake_env(&cpu->cpu), tb->tc.ptr);
            uint64_t want = 0;
            for (unsigned i = 0; i < c.width; i += c.lane) {
                uint64_t lx = (x >> i) & m(c.lane), ly = (y >> i) & m(c.lane);
                // Masking before the shift keeps a carry or sign extension of one lane out of the
                // next, which is the very property the emitters are tested for.
                want |= (c.ref(lx, ly, c.lane, count) & m(c.lane)) << i;
            }
            // A 32-bit row stores only half of regs[0], so the other half is left out of the
            // comparison.
            uint64_t wm = m(c.width);
            EXPECT_EQ(cpu->cpu.regs[0] & wm, want)
                << c.name << std::hex << " x " << x << " y " << y << " count " << std::dec << count;
            EXPECT_EQ(ref->cpu.regs[0] & wm, want) << c.name << " (interpreter)";
            delete ref;
            delete cpu;
        }
    }
}

} // namespace

namespace
{

// The edge values the lane formulas are written for.
TEST(GvecLanes, Edges)
{
    struct Case {
        const char *what;
        std::function<void(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)> emit;
        uint64_t a, b, want;
    };
    // In the first row 0x90 is -112 and gives 0xf2, while 0x7f gives 0x0f with no sign bits
    // leaking across. In the bitsel row a is both the selector and the value for its clear bits,
    // so the result reduces to a & b, 0xf000. In the last row 0xffff becomes 1 and 0x8000 stays
    // 0x8000.
    const Case cases[] = {
        {"sar of bytes by 3",
         [](TCGv_i64 d, TCGv_i64 a, TCGv_i64) { tcg_gen_vec_sar8i_i64(d, a, 3); }, 0x7f90, 0,
         0x0ff2},
        {"0xff + 1 leaves the next byte alone",
         [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_vec_add8_i64(d, a, b); }, 0x11ff, 0x0001,
         0x1100},
        {"0 - 1 borrows from no neighbour",
         [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_vec_sub16_i64(d, a, b); }, 0x00050000,
         0x00000001, 0x0005ffff},
        {"usadd of 32 bits saturates",
         [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) {
             // The 32-bit operation is wrapped to fit the 64-bit signature, and its destination is
             // also its first source. 0xfffffff0 + 0x20 would wrap to 0x10, so the result must be
             // 0xffffffff, and the zero extension fixes the upper half.
             TCGv_i32 x = tcg_temp_new_i32(), y = tcg_temp_new_i32();
             tcg_gen_extrl_i64_i32(x, a);
             tcg_gen_extrl_i64_i32(y, b);
             tcg_gen_usadd_i32(x, x, y);
             tcg_gen_extu_i32_i64(d, x);
         },
         0xfffffff0, 0x20, 0xffffffff},
        {"usadd of 64 bits saturates",
         [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_usadd_i64(d, a, b); }, ~0ull - 1, 2,
         ~0ull},
        {"bitsel", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { tcg_gen_bitsel_i64(d, a, b, a); },
         0xf0f0, 0xff00, 0xf0f0 & 0xff00},
        {"abs of the most negative halfword",
         [](TCGv_i64 d, TCGv_i64, TCGv_i64 b) { tcg_gen_vec_abs16_i64(d, b); }, 0, 0xffff8000,
         0x00018000},
    };
    for (const Case &c : cases) {
        GvecCPU *cpu = new GvecCPU();
        cpu->cpu.regs[1] = c.a;
        cpu->cpu.regs[2] = c.b;
        tcg_test_start_block();
        tcg_gen_insn_start(0, 0, 0);
        TCGv_i64 d = tcg_temp_new_i64(), a = tcg_temp_new_i64(), b = tcg_temp_new_i64();
        // Both operands are loaded for every row, even where the emitter ignores one, so the rows
        // need only describe the operation itself.
        tcg_gen_ld_i64(a, tcg_env, 8);
        tcg_gen_ld_i64(b, tcg_env, 16);
        c.emit(d, a, b);
        tcg_gen_st_i64(d, tcg_env, 0);
        tcg_gen_exit_tb(0);
        TranslationBlock *tb;
        ASSERT_GT(tcg_test_gen(&tb), 0);
        tcg_zuvo_tb_exec(fake_env(&cpu->cpu), tb->tc.ptr);
        // All 64 bits are compared without a mask, so a change in any lane the row did not mean to
        // touch also fails.
        EXPECT_EQ(cpu->cpu.regs[0], c.want) << c.what << std::hex << " got " << cpu->cpu.regs[0];
        delete cpu;
    }
}

} // namespace
