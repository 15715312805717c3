// Shared pieces of the floating-point tests: status presets that behave as
// the host units do, guards that restore MXCSR and the x87 control word,
// seeded operand generators biased towards the edges of a format, and the
// case counts (raised by ZUVO_FPU_COUNT, reseeded by ZUVO_FPU_SEED).
#pragma once

#include <gtest/gtest.h>

#include <immintrin.h>
#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "fpu/softfloat.h"

// Restores MXCSR when a test that changed it ends, so later tests in the
// process never run the fast path in a wrong host mode.
class MxcsrGuard
{
  public:
    MxcsrGuard() : saved_(_mm_getcsr()) {}
    ~MxcsrGuard() { _mm_setcsr(saved_); }
    MxcsrGuard(const MxcsrGuard &) = delete;
    MxcsrGuard &operator=(const MxcsrGuard &) = delete;

  private:
    unsigned saved_;
};

class X87Guard
{
  public:
    X87Guard() { asm volatile("fnstcw %0" : "=m"(cw_)); }
    ~X87Guard()
    {
        asm volatile("fnclex");
        asm volatile("fldcw %0" : : "m"(cw_));
    }
    X87Guard(const X87Guard &) = delete;
    X87Guard &operator=(const X87Guard &) = delete;

  private:
    uint16_t cw_ = 0;
};

// The flags the host units report, in our bit values.
constexpr int host_flag_mask = float_flag_invalid | float_flag_divbyzero | float_flag_overflow |
                               float_flag_underflow | float_flag_inexact |
                               float_flag_input_denormal_used;

// Host exception bits (MXCSR and the x87 status word share the layout).
static inline int host_flags_to_soft(unsigned hw)
{
    int f = 0;
    f |= (hw & 0x01) ? float_flag_invalid : 0;
    f |= (hw & 0x02) ? float_flag_input_denormal_used : 0;
    f |= (hw & 0x04) ? float_flag_divbyzero : 0;
    f |= (hw & 0x08) ? float_flag_overflow : 0;
    f |= (hw & 0x10) ? float_flag_underflow : 0;
    f |= (hw & 0x20) ? float_flag_inexact : 0;
    return f;
}

static const FloatRoundMode ieee_modes[4] = {float_round_nearest_even, float_round_down,
                                             float_round_up, float_round_to_zero};

static inline const char *mode_name(int m)
{
    static const char *const names[] = {"nearest-even", "down", "up",      "to-zero",
                                        "ties-away",    "odd",  "odd-inf", "nearest-even-max"};
    return names[m & 7];
}

// The x86 SSE unit: first-operand NaN, negative default NaN, tininess after
// rounding.  The fused multiply-add NaN rules are read from the host.
float_status sse_status();
// The x87 unit: largest-significand NaN rule, default NaN 0xC0.
float_status x87_status();

static inline uint64_t fpu_env_u64(const char *name, uint64_t dflt)
{
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : dflt;
}

// Cases per operation and mode: the CI default, times ZUVO_FPU_COUNT.
static inline uint64_t fpu_case_count(uint64_t ci_default)
{
    return ci_default * fpu_env_u64("ZUVO_FPU_COUNT", 1);
}

static inline uint64_t fpu_seed(uint64_t salt)
{
    return fpu_env_u64("ZUVO_FPU_SEED", 0x5eed2026) ^ (salt * 0x9e3779b97f4a7c15ull);
}

// Random bit patterns of a binary format with exp_size/frac_size fields,
// biased towards the edges: signed zeros, the smallest and largest
// subnormals and normals, infinities, quiet and signalling NaNs with
// payloads, values next to 1, near overflow and near integer limits, and
// short significands that make halfway cases likely.
class EdgeGen
{
  public:
    EdgeGen(int exp_size, int frac_size, uint64_t seed) : es_(exp_size), fs_(frac_size), rng_(seed)
    {
    }

    uint64_t next()
    {
        uint64_t sign = (rng_() & 1) ? UINT64_C(1) << (es_ + fs_) : 0;
        uint64_t emax = (UINT64_C(1) << es_) - 1;
        uint64_t fmask = (UINT64_C(1) << fs_) - 1;
        uint64_t bias = emax >> 1;
        uint64_t r = rng_();
        uint64_t e, f;
        switch (r % 16) {
        case 0:
            e = 0;
            f = pick_frac_edge(fmask);
            break;
        case 1:
            e = emax;
            f = (rng_() % 3 == 0) ? 0 : pick_frac_edge(fmask);
            break;
        case 2:
            e = 1 + rng_() % 2;
            f = pick_frac_edge(fmask);
            break;
        case 3:
            e = emax - 1 - rng_() % 2;
            f = pick_frac_edge(fmask);
            break;
        case 4:
        case 5:
            e = bias + (int)(rng_() % 9) - 4;
            f = pick_frac_edge(fmask);
            break;
        case 6: // integer-limit neighbourhood: 2^31, 2^32, 2^63, 2^64, 2^15, 2^16
        {
            static const int lim[] = {7, 8, 15, 16, 31, 32, 63, 64};
            int k = lim[rng_() % 8] - (int)(rng_() % 2);
            e = bias + k;
            if (e >= emax) {
                e = emax - 1;
            }
            f = pick_frac_edge(fmask);
            break;
        }
        case 7: // short significand: products and sums land on halfway cases
            e = 1 + rng_() % (emax - 1);
            f = fs_ > 6 ? (rng_() & 0x3f) << (fs_ - 6) : rng_() & fmask;
            break;
        default:
            e = rng_() % (emax + 1);
            f = rng_() & fmask;
            break;
        }
        return sign | (e << fs_) | (f & fmask);
    }

    // A second operand related to the first: close to it (cancellation),
    // scaled by a small power of two, or independent.
    uint64_t related(uint64_t a)
    {
        uint64_t r = rng_() % 8;
        uint64_t mag_mask = (UINT64_C(1) << (es_ + fs_)) - 1;
        if (r == 0) {
            return a ^ (UINT64_C(1) << (es_ + fs_)); // negated
        }
        if (r == 1) {
            return a + (rng_() % 5) - 2;
        }
        if (r == 2) {
            uint64_t e = (a >> fs_) & ((UINT64_C(1) << es_) - 1);
            uint64_t ne = e + (rng_() % (fs_ + 3)) - (fs_ + 3) / 2;
            return (a & ~(mag_mask & ~((UINT64_C(1) << fs_) - 1))) |
                   ((ne & ((UINT64_C(1) << es_) - 1)) << fs_);
        }
        return next();
    }

    uint64_t raw() { return rng_(); }

  private:
    uint64_t pick_frac_edge(uint64_t fmask)
    {
        switch (rng_() % 8) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return fmask;
        case 3:
            return fmask - 1;
        case 4:
            return (fmask >> 1) + 1; // the quiet bit alone
        case 5:
            return (fmask >> 1) + 1 + (rng_() & (fmask >> 1));
        default:
            return rng_() & fmask;
        }
    }

    int es_, fs_;
    std::mt19937_64 rng_;
};

std::string fpu_hex(uint64_t v);
