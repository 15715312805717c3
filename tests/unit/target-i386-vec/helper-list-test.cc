// The aliasing and width rules for every vector helper of the one helper
// list (helper.h), whatever its shape: a destination that is also a source
// gives what it gives when apart, with the same flags and CPU state, and no
// byte of the destination beyond the instance's width changes (8 for MMX,
// 16 for the 128-bit and scalar forms, 32 for the 256-bit ones).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "target-i386-fpu/fp-guard.h"
#include "target/i386/tcg/helper-proto.h"
#include "test-util.h"

namespace
{

typedef ZMMReg Z;
typedef MMXReg M;

// The register-slot shapes of the list: how many register operands (the
// first is the destination), whether the CPU state comes first and how
// many 32-bit immediates follow.  Other helpers are left out.
struct Entry {
    // Member order matters here: SHAPE fills an Entry by position, so a field added or moved must
    // be matched in that macro.
    const char *name;
    int nregs = 0; // 0: not a register-slot helper
    bool env = false;
    int nimm = 0;
    bool mmx = false;
    // The helper's address with its type erased; call() rebuilds the type from nregs, env and
    // nimm, so these three must describe the real signature.
    void *fn = nullptr;
};

// Fallback for a signature that no overload below accepts. Those overloads are more specialized,
// so they win whenever they match; the rest land here and keep nregs at 0, which makes
// helper_list() drop them.
template <typename F> Entry of(const char *n, F)
{
    return {n};
}

template <typename R> constexpr bool is_reg = std::is_same_v<R, Z *> || std::is_same_v<R, M *>;
// Only 4-byte integers count, so a helper with a 64-bit or pointer parameter in that place falls
// through to the fallback.
template <typename I> constexpr bool is_imm = std::is_integral_v<I> && sizeof(I) == 4;

// Relies on the names n, f and R of the overload it is used in. For instance SHAPE(3, true, 1)
// describes the CPU state, three registers and one immediate.
#define SHAPE(nr, e, ni, ...)                                                                      \
    {                                                                                              \
        n, nr, e, ni, std::is_same_v<R, M *>, reinterpret_cast<void *>(f)                          \
    }

// One R stands for every register operand, so a helper mixing Z and M pointers fails deduction
// here and in the overloads below, and goes to the fallback.
template <typename R>
requires is_reg<R> Entry of(const char *n, void (*f)(CPUX86State *, R, R))
{
    return SHAPE(2, true, 0);
}
template <typename R>
requires is_reg<R> Entry of(const char *n, void (*f)(CPUX86State *, R, R, R))
{
    return SHAPE(3, true, 0);
}
template <typename R>
requires is_reg<R> Entry of(const char *n, void (*f)(CPUX86State *, R, R, R, R))
{
    return SHAPE(4, true, 0);
}
template <typename R, typename I>
requires is_reg<R> && is_imm<I> Entry of(const char *n, void (*f)(CPUX86State *, R, R, I))
{
    return SHAPE(2, true, 1);
}
template <typename R, typename I>
requires is_reg<R> && is_imm<I> Entry of(const char *n, void (*f)(CPUX86State *, R, R, R, I))
{
    return SHAPE(3, true, 1);
}
template <typename R, typename I>
requires is_reg<R> && is_imm<I> Entry of(const char *n, void (*f)(CPUX86State *, R, R, R, R, I))
{
    return SHAPE(4, true, 1);
}
template <typename R, typename I>
requires is_reg<R> && is_imm<I> Entry of(const char *n, void (*f)(CPUX86State *, R, R, R, R, I, I))
{
    return SHAPE(4, true, 2);
}
template <typename R>
requires is_reg<R> Entry of(const char *n, void (*f)(R, R, R))
{
    return SHAPE(3, false, 0);
}
template <typename R, typename I>
requires is_reg<R> && is_imm<I> Entry of(const char *n, void (*f)(R, R, I))
{
    return SHAPE(2, false, 1);
}
template <typename R, typename I>
requires is_reg<R> && is_imm<I> Entry of(const char *n, void (*f)(R, R, R, I))
{
    return SHAPE(3, false, 1);
}
#undef SHAPE

std::vector<Entry> helper_list()
{
    // Each DEF_HELPER_FLAGS_n is defined as one of() call with a trailing comma, so including the
    // list expands it in place into the initializers of this vector. Overload resolution then
    // classifies each helper at compile time.
    std::vector<Entry> all = {
#define DEF_HELPER_FLAGS_1(name, ...) of(#name, target_i386_helper_##name),
#define DEF_HELPER_FLAGS_2(name, ...) of(#name, target_i386_helper_##name),
#define DEF_HELPER_FLAGS_3(name, ...) of(#name, target_i386_helper_##name),
#define DEF_HELPER_FLAGS_4(name, ...) of(#name, target_i386_helper_##name),
#define DEF_HELPER_FLAGS_5(name, ...) of(#name, target_i386_helper_##name),
#define DEF_HELPER_FLAGS_6(name, ...) of(#name, target_i386_helper_##name),
#define DEF_HELPER_FLAGS_7(name, ...) of(#name, target_i386_helper_##name),
#include "target/i386/tcg/helper.h"
#undef DEF_HELPER_FLAGS_1
#undef DEF_HELPER_FLAGS_2
#undef DEF_HELPER_FLAGS_3
#undef DEF_HELPER_FLAGS_4
#undef DEF_HELPER_FLAGS_5
#undef DEF_HELPER_FLAGS_6
#undef DEF_HELPER_FLAGS_7
    };
    std::vector<Entry> regs;
    for (const Entry &e : all) {
        if (e.nregs) {
            regs.push_back(e);
        }
    }
    return regs;
}

// The bytes of the destination the helper may write.
int width_of(const Entry &e)
{
    std::string n = e.name;
    // The strict size comparison means a name that consists of nothing but the suffix does not
    // count as having it.
    auto ends = [&](const char *s) { return n.size() > strlen(s) && n.ends_with(s); };
    // The four conversions are named one by one because neither their suffix nor necessarily their
    // operand type marks the 8-byte destination.
    if (e.mmx || ends("_mmx") || n == "cvtps2pi" || n == "cvttps2pi" || n == "cvtpd2pi" ||
        n == "cvttpd2pi") {
        return 8;
    }
    return ends("_ymm") ? 32 : 16;
}

// One call with register slots P[0..nregs-1] and immediates.
void call(const Entry &e, CPUX86State *env, Z **p, uint32_t i0, uint32_t i1)
{
    // Slots are passed as Z pointers for MMX entries too, so an MMX operand begins at byte 0 of
    // its slot and the check of the bytes from 8 up applies to it.
    typedef Z *R;
    if (e.env) {
        // The key packs both counts into one number, unique while nimm stays below 4: two
        // registers and one immediate give 9, four registers and two immediates give 18. A new
        // of() overload needs its case here.
        switch (e.nregs * 4 + e.nimm) {
        case 8:
            return reinterpret_cast<void (*)(CPUX86State *, R, R)>(e.fn)(env, p[0], p[1]);
        case 12:
            return reinterpret_cast<void (*)(CPUX86State *, R, R, R)>(e.fn)(env, p[0], p[1], p[2]);
        case 16:
            return reinterpret_cast<void (*)(CPUX86State *, R, R, R, R)>(e.fn)(env, p[0], p[1],
                                                                               p[2], p[3]);
        case 9:
            return reinterpret_cast<void (*)(CPUX86State *, R, R, uint32_t)>(e.fn)(env, p[0], p[1],
                                                                                   i0);
        case 13:
            return reinterpret_cast<void (*)(CPUX86State *, R, R, R, uint32_t)>(e.fn)(
                env, p[0], p[1], p[2], i0);
        case 17:
            return reinterpret_cast<void (*)(CPUX86State *, R, R, R, R, uint32_t)>(e.fn)(
                env, p[0], p[1], p[2], p[3], i0);
        case 18:
            return reinterpret_cast<void (*)(CPUX86State *, R, R, R, R, uint32_t, uint32_t)>(e.fn)(
                env, p[0], p[1], p[2], p[3], i0, i1);
        }
    } else {
        switch (e.nregs * 4 + e.nimm) {
        case 12:
            return reinterpret_cast<void (*)(R, R, R)>(e.fn)(p[0], p[1], p[2]);
        case 9:
            return reinterpret_cast<void (*)(R, R, uint32_t)>(e.fn)(p[0], p[1], i0);
        case 13:
            return reinterpret_cast<void (*)(R, R, R, uint32_t)>(e.fn)(p[0], p[1], p[2], i0);
        }
    }
    // FAIL only returns from this function; the test goes on until it looks at HasFatalFailure()
    // after the rounds.
    FAIL() << e.name << ": shape without a call";
}

// Helpers that reach guest memory: the masked stores (MASKMOVQ,
// MASKMOVDQU, VPMASKMOV to memory) write at their address operand.
bool left_out(const Entry &e)
{
    // Prefixes are matched so that every width suffix is covered. Shape alone cannot exclude
    // these: a 32-bit address parameter satisfies is_imm just as an immediate does.
    std::string n = e.name;
    return n.starts_with("maskmov") || n.starts_with("vpmaskmovd_st") ||
           n.starts_with("vpmaskmovq_st");
}

// Everything compared between the separate and the aliased call. It holds copies, so the first
// result survives the reset and the second call.
struct Outcome {
    Z d;
    uint16_t sse_flags, mmx_flags;
    uint32_t cc_src, cc_op, regs[8];
};

Outcome observe(CPUX86State *env, const Z &d)
{
    Outcome o;
    o.d = d;
    o.sse_flags = get_float_exception_flags(&env->sse_status);
    o.mmx_flags = get_float_exception_flags(&env->mmx_status);
    o.cc_src = env->cc_src;
    o.cc_op = env->cc_op;
    memcpy(o.regs, env->regs, sizeof(o.regs));
    return o;
}

// Needed before each compared call: exception flags accumulate, and a helper may change cc_src,
// cc_op or the registers, which would leak into the next outcome.
void reset_env(CPUX86State *env)
{
    // The x86 power-on value: all exceptions masked, round to nearest, no flags set. It must be
    // stored before update_mxcsr_status() derives the status from it.
    env->mxcsr = 0x1F80;
    update_mxcsr_status(env);
    set_float_exception_flags(0, &env->mmx_status);
    env->cc_src = 0x1234;
    env->cc_op = 7;
    for (int i = 0; i < 8; i++) {
        env->regs[i] = 0x11111111u * uint32_t(i + 1);
    }
    // Has to follow the loop, which would overwrite it. The lengths differ, and 9 exceeds the 8
    // elements of a word string, so clamping is exercised there while byte strings stay partial.
    env->regs[R_EAX] = 5; // explicit string lengths
    env->regs[R_EDX] = 9;
}

TEST(VecHelperList, EveryHelperKeepsTheAliasingAndWidthRules)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    std::vector<Entry> list = helper_list();
    // Guards against a silent pass: if signatures stopped matching the overloads, their helpers
    // would vanish from the list instead of failing.
    ASSERT_GT(list.size(), 300u) << "the register-slot helpers of helper.h";
    // A fixed seed makes the operands the same on every run, as long as the order of the list and
    // the number of draws stay the same.
    std::mt19937_64 rng(31);
    int checked = 0;
    for (const Entry &e : list) {
        if (left_out(e)) {
            continue;
        }
        SCOPED_TRACE(e.name);
        int width = width_of(e);
        for (int round = 0; round < 6; round++) {
            Z src[4];
            // All 64 bytes are random, including those above the width, so that a stray write
            // there, even of zeros, shows up.
            for (Z &r : src) {
                for (auto &q : r._q_ZMMReg) {
                    q = rng();
                }
            }
            // Some elements as small floats and equal pairs, so that the
            // arithmetic meets ordinary values too.
            if (round & 1) {
                for (int i = 0; i < 16; i++) {
                    // Bit patterns from 0x3F800000 to 0x407FFFFF are the floats from 1.0 to just
                    // under 4.0.
                    src[1].ZMM_L(i) = 0x3F800000u + uint32_t(rng() % 0x1000000);
                    // Odd lanes repeat source 1, so comparisons see equality; even lanes lie
                    // between 2.0 and about 2.016.
                    src[2].ZMM_L(i) =
                        (i & 1) ? src[1].ZMM_L(i) : 0x40000000u + uint32_t(rng() & 0xFFFF);
                }
            }
            // The fused multiply-adds take their negation flags as immediates.
            uint32_t imm0 = uint32_t(rng() & (e.nimm == 2 ? 7 : 0xFF)), imm1 = uint32_t(rng() & 1);

            // Apart: the destination starts as a copy of source 0's slot.
            Z slots[4];
            memcpy(slots, src, sizeof(slots));
            Z *p[4] = {&slots[0], &slots[1], &slots[2], &slots[3]};
            reset_env(env.get());
            call(e, env.get(), p, imm0, imm1);
            EXPECT_EQ(memcmp(slots[0]._b_ZMMReg + width, src[0]._b_ZMMReg + width, 64 - width), 0)
                << "bytes beyond " << width << " changed: " << zmm_hex(slots[0]);
            // Starts at 1 to skip the destination; sources must keep all 64 bytes, whatever the
            // width.
            for (int k = 1; k < e.nregs; k++) {
                EXPECT_EQ(memcmp(&slots[k], &src[k], sizeof(Z)), 0) << "source " << k << " changed";
            }

            // The destination in the place of each source in turn, then all
            // of them one register: the same result when they hold the same.
            for (int k = 1; k <= e.nregs; k++) {
                Z alias[4];
                memcpy(alias, src, sizeof(alias));
                Z *q[4] = {&alias[0], &alias[1], &alias[2], &alias[3]};
                if (k < e.nregs) {
                    // The shared slot takes the source's value, since the helper must still read
                    // its proper input through q[k].
                    alias[0] = src[k];
                    q[k] = &alias[0];
                } else {
                    for (int j = 0; j < e.nregs; j++) {
                        q[j] = &alias[0];
                    }
                }
                // The reference holds the same operand values at distinct addresses. The
                // destination's old contents must match as well, because bytes the helper leaves
                // alone show up in the result.
                Z same[4];
                memcpy(same, src, sizeof(same));
                if (k < e.nregs) {
                    same[0] = src[k];
                } else {
                    for (int j = 0; j < e.nregs; j++) {
                        same[j] = src[0];
                    }
                }
                Z *r[4] = {&same[0], &same[1], &same[2], &same[3]};
                reset_env(env.get());
                call(e, env.get(), r, imm0, imm1);
                Outcome want = observe(env.get(), same[0]);
                reset_env(env.get());
                call(e, env.get(), q, imm0, imm1);
                Outcome got = observe(env.get(), alias[0]);
                std::string what = k < e.nregs ? "d = operand " + std::to_string(k) : "all one";
                // Fatal, so the first differing destination ends the whole test; differences in
                // flags or CPU state below are recorded and the loop continues.
                ASSERT_EQ(zmm_hex(got.d), zmm_hex(want.d)) << what << " imm " << imm0;
                EXPECT_EQ(got.sse_flags, want.sse_flags) << what;
                EXPECT_EQ(got.mmx_flags, want.mmx_flags) << what;
                EXPECT_EQ(got.cc_src, want.cc_src) << what;
                EXPECT_EQ(got.cc_op, want.cc_op) << what;
                EXPECT_EQ(memcmp(got.regs, want.regs, sizeof(got.regs)), 0) << what;
            }
        }
        checked++;
        // Catches the failure raised inside call(), which does not leave this function by itself.
        if (HasFatalFailure()) {
            return;
        }
    }
    // Counts what was really exercised, so a left_out() that grew too broad would be noticed.
    EXPECT_GT(checked, 200);
}

} // namespace
