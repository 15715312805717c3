// Software floating point against the host units on the same operand
// arrays, each operation in a dependent chain (every result feeds the next
// operation): float32/float64 on the fast path (inexact set, nearest-even)
// and on the software path (round-down), floatx80 against the host x87, and
// float128 against GCC's __float128.
#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <string.h>

#include <random>
#include <vector>

#include "fpu/softfloat.h"

namespace
{

// Every benchmark draws N operands from near_one with a fixed seed, runs one chain of N steps per
// iteration and counts N items for it. The soft and host versions of a format use the same seed,
// so they work on the same values. Soft operands are raw bit patterns, made by bits_of and, for
// the wider formats, by a softfloat conversion. The float_status from bench_status selects the
// path and is carried through the whole run. Preparing operands and status stays outside the timed
// loop.
constexpr size_t N = 1024;

// Operands near 1 so that chains of products and quotients stay finite.
template <class T> std::vector<T> near_one(double spread, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    // A spread of 1.0 gives values from 0 to 2, and 0.01 gives 0.99 to 1.01.
    std::uniform_real_distribution<double> d(1.0 - spread, 1.0 + spread);
    std::vector<T> v(N);
    for (auto &x : v) {
        x = (T)d(rng);
    }
    return v;
}

// Reinterprets the bits without converting the value, so 1.0f becomes 0x3f800000. U must not be
// larger than T, as sizeof(U) bytes are read from V.
template <class T, class U> U bits_of(T v)
{
    U u;
    memcpy(&u, &v, sizeof(u));
    return u;
}

// Builds the status for either path. The NaN rules are filled in for completeness of the status;
// the operands themselves are finite.
float_status bench_status(bool fast)
{
    float_status s;
    s.float_2nan_prop_rule = float_2nan_prop_ab;
    s.float_3nan_prop_rule = float_3nan_prop_abc;
    s.float_infzeronan_rule = float_infzeronan_dnan_never;
    s.default_nan_pattern = 0xc0;
    // With inexact already raised, an operation has no new inexact flag to report, which the fast
    // path depends on. Both settings raise it, so the rounding mode is the only difference between
    // them.
    s.float_exception_flags = float_flag_inexact;
    s.float_rounding_mode = fast ? float_round_nearest_even : float_round_down;
    return s;
}

// The names double as benchmark name suffixes through the macro and captures below. SQRT stands
// for an addition followed by a root.
enum Op { ADD, MUL, DIV, SQRT, MULADD };

// Runs one chain of N steps and returns the last value, so that the caller can keep the work from
// being optimised away. The switch is inside the loop here and in the host versions alike.
float32 soft_chain32(Op op, const std::vector<float32> &y, float_status *s)
{
    // The bit pattern of 1.0f.
    float32 x = 0x3f800000;
    for (size_t i = 0; i < N; i++) {
        switch (op) {
        case ADD:
            x = float32_add(x, y[i], s);
            break;
        case MUL:
            x = float32_mul(x, y[i], s);
            break;
        case DIV:
            x = float32_div(x, y[i], s);
            break;
        case SQRT:
            // Adding an operand first keeps the root from settling at 1. With operands near 1 the
            // value hovers around 1.618, since sqrt(1.618 + 1) is 1.618. The two operations count
            // as one item.
            x = float32_sqrt(float32_add(x, y[i], s), s);
            break;
        case MULADD:
            // The addend is read from the far end of the array, so step 0 uses y[0] and y[1023].
            // The 0 asks for a plain x * y + z with nothing negated.
            x = float32_muladd(x, y[i], y[N - 1 - i], 0, s);
            break;
        }
    }
    return x;
}

float64 soft_chain64(Op op, const std::vector<float64> &y, float_status *s)
{
    // The bit pattern of 1.0 as a double.
    float64 x = 0x3ff0000000000000ull;
    for (size_t i = 0; i < N; i++) {
        switch (op) {
        case ADD:
            x = float64_add(x, y[i], s);
            break;
        case MUL:
            x = float64_mul(x, y[i], s);
            break;
        case DIV:
            x = float64_div(x, y[i], s);
            break;
        case SQRT:
            x = float64_sqrt(float64_add(x, y[i], s), s);
            break;
        case MULADD:
            x = float64_muladd(x, y[i], y[N - 1 - i], 0, s);
            break;
        }
    }
    return x;
}

void BM_float32_soft(benchmark::State &st, Op op, bool fast)
{
    // The narrow spread bounds the product and quotient chains: 1.01 to the power 1024 is about
    // 2.7e4 and 0.99 to it about 3.4e-5, well inside float range. Sums can take the wide spread,
    // as 1024 operands below 2 add up to less than 2048. This choice and the seed must match
    // BM_float32_host.
    std::vector<float> f = near_one<float>(op == ADD || op == MULADD ? 1.0 : 0.01, 1);
    std::vector<float32> y(N);
    for (size_t i = 0; i < N; i++) {
        y[i] = bits_of<float, float32>(f[i]);
    }
    // One status serves all iterations, so its flags carry over from chain to chain.
    float_status s = bench_status(fast);
    for (auto _ : st) {
        benchmark::DoNotOptimize(soft_chain32(op, y, &s));
    }
    st.SetItemsProcessed(st.iterations() * N);
}

void BM_float64_soft(benchmark::State &st, Op op, bool fast)
{
    // Same spreads as for float32, with seed 2 shared with BM_float64_host.
    std::vector<double> f = near_one<double>(op == ADD || op == MULADD ? 1.0 : 0.01, 2);
    std::vector<float64> y(N);
    for (size_t i = 0; i < N; i++) {
        y[i] = bits_of<double, float64>(f[i]);
    }
    float_status s = bench_status(fast);
    for (auto _ : st) {
        benchmark::DoNotOptimize(soft_chain64(op, y, &s));
    }
    st.SetItemsProcessed(st.iterations() * N);
}

void BM_float32_host(benchmark::State &st, Op op)
{
    std::vector<float> y = near_one<float>(op == ADD || op == MULADD ? 1.0 : 0.01, 1);
    for (auto _ : st) {
        // The scalar intrinsics work on the low lane only, one operation per step as in the soft
        // chain.
        __m128 x = _mm_set_ss(1.0f);
        for (size_t i = 0; i < N; i++) {
            __m128 v = _mm_set_ss(y[i]);
            switch (op) {
            case ADD:
                x = _mm_add_ss(x, v);
                break;
            case MUL:
                x = _mm_mul_ss(x, v);
                break;
            case DIV:
                x = _mm_div_ss(x, v);
                break;
            case SQRT:
                x = _mm_sqrt_ss(_mm_add_ss(x, v));
                break;
            case MULADD:
                // Needs a build and a host with FMA; like the soft muladd it rounds once.
                x = _mm_fmadd_ss(x, v, _mm_set_ss(y[N - 1 - i]));
                break;
            }
        }
        benchmark::DoNotOptimize(x);
    }
    st.SetItemsProcessed(st.iterations() * N);
}

void BM_float64_host(benchmark::State &st, Op op)
{
    std::vector<double> y = near_one<double>(op == ADD || op == MULADD ? 1.0 : 0.01, 2);
    for (auto _ : st) {
        __m128d x = _mm_set_sd(1.0);
        for (size_t i = 0; i < N; i++) {
            __m128d v = _mm_set_sd(y[i]);
            switch (op) {
            case ADD:
                x = _mm_add_sd(x, v);
                break;
            case MUL:
                x = _mm_mul_sd(x, v);
                break;
            case DIV:
                x = _mm_div_sd(x, v);
                break;
            case SQRT:
                // Unlike the ss form, this one takes two arguments: the root is of the second, and
                // the first only supplies the upper lane.
                x = _mm_sqrt_sd(x, _mm_add_sd(x, v));
                break;
            case MULADD:
                x = _mm_fmadd_sd(x, v, _mm_set_sd(y[N - 1 - i]));
                break;
            }
        }
        benchmark::DoNotOptimize(x);
    }
    st.SetItemsProcessed(st.iterations() * N);
}

// Registers six runs per operation. SF_BENCH(ADD) yields BM_float32_host/ADD,
// BM_float32_soft/ADD_fast and BM_float32_soft/ADD_software, then the same three for float64. The
// last line carries its own semicolon, so the uses below have none.
#define SF_BENCH(OP)                                                                               \
    BENCHMARK_CAPTURE(BM_float32_host, OP, OP);                                                    \
    BENCHMARK_CAPTURE(BM_float32_soft, OP##_fast, OP, true);                                       \
    BENCHMARK_CAPTURE(BM_float32_soft, OP##_software, OP, false);                                  \
    BENCHMARK_CAPTURE(BM_float64_host, OP, OP);                                                    \
    BENCHMARK_CAPTURE(BM_float64_soft, OP##_fast, OP, true);                                       \
    BENCHMARK_CAPTURE(BM_float64_soft, OP##_software, OP, false);
SF_BENCH(ADD)
SF_BENCH(MUL)
SF_BENCH(DIV)
SF_BENCH(SQRT)
SF_BENCH(MULADD)

// floatx80 against the host x87.
std::vector<floatx80> x80_operands()
{
    std::vector<floatx80> v(N);
    std::vector<double> d = near_one<double>(0.01, 3);
    float_status s = bench_status(true);
    for (size_t i = 0; i < N; i++) {
        // Widening a double is exact, so these equal the long doubles that BM_floatx80_host makes
        // from the same seed.
        v[i] = float64_to_floatx80(bits_of<double, float64>(d[i]), &s);
    }
    return v;
}

void BM_floatx80_soft(benchmark::State &st, Op op)
{
    std::vector<floatx80> y = x80_operands();
    float_status s = bench_status(true);
    for (auto _ : st) {
        // The chain starts at y[0] and step 0 uses y[0] again, so a DIV chain begins with a
        // quotient of 1. The host version does the same.
        floatx80 x = y[0];
        for (size_t i = 0; i < N; i++) {
            // Whatever is not ADD, MUL or DIV takes the root branch, so MULADD would be measured
            // as SQRT; it is not registered for this format.
            x = op == ADD   ? floatx80_add(x, y[i], &s)
                : op == MUL ? floatx80_mul(x, y[i], &s)
                : op == DIV ? floatx80_div(x, y[i], &s)
                            : floatx80_sqrt(floatx80_add(x, y[i], &s), &s);
        }
        benchmark::DoNotOptimize(x);
    }
    st.SetItemsProcessed(st.iterations() * N);
}

void BM_floatx80_host(benchmark::State &st, Op op)
{
    std::vector<long double> y(N);
    std::vector<double> d = near_one<double>(0.01, 3);
    for (size_t i = 0; i < N; i++) {
        y[i] = d[i];
    }
    for (auto _ : st) {
        long double x = y[0];
        for (size_t i = 0; i < N; i++) {
            long double v = y[i];
            switch (op) {
            case ADD:
                // x enters and leaves in st(0) and v sits in st(1). The instruction pops nothing,
                // so the register stack stays as the compiler expects.
                asm("fadd %2, %0" : "=t"(x) : "0"(x), "u"(v));
                break;
            case MUL:
                asm("fmul %2, %0" : "=t"(x) : "0"(x), "u"(v));
                break;
            case DIV:
                asm("fdiv %2, %0" : "=t"(x) : "0"(x), "u"(v));
                break;
            default:
                asm("fadd %2, %0\n\tfsqrt" : "=t"(x) : "0"(x), "u"(v));
                break;
            }
        }
        benchmark::DoNotOptimize(x);
    }
    st.SetItemsProcessed(st.iterations() * N);
}

BENCHMARK_CAPTURE(BM_floatx80_host, ADD, ADD);
BENCHMARK_CAPTURE(BM_floatx80_soft, ADD, ADD);
BENCHMARK_CAPTURE(BM_floatx80_host, MUL, MUL);
BENCHMARK_CAPTURE(BM_floatx80_soft, MUL, MUL);
BENCHMARK_CAPTURE(BM_floatx80_host, DIV, DIV);
BENCHMARK_CAPTURE(BM_floatx80_soft, DIV, DIV);
BENCHMARK_CAPTURE(BM_floatx80_host, SQRT, SQRT);
BENCHMARK_CAPTURE(BM_floatx80_soft, SQRT, SQRT);

// float128 against GCC's __float128 (itself a software implementation).
void BM_float128_soft(benchmark::State &st, Op op)
{
    std::vector<double> d = near_one<double>(0.01, 4);
    std::vector<float128> y(N);
    float_status s = bench_status(true);
    for (size_t i = 0; i < N; i++) {
        // Exact again, matching the plain assignment in BM_float128_gcc, which also uses seed 4.
        y[i] = float64_to_float128(bits_of<double, float64>(d[i]), &s);
    }
    for (auto _ : st) {
        float128 x = y[0];
        for (size_t i = 0; i < N; i++) {
            x = op == ADD   ? float128_add(x, y[i], &s)
                : op == MUL ? float128_mul(x, y[i], &s)
                : op == DIV ? float128_div(x, y[i], &s)
                            : float128_sqrt(float128_add(x, y[i], &s), &s);
        }
        benchmark::DoNotOptimize(x);
    }
    st.SetItemsProcessed(st.iterations() * N);
}

void BM_float128_gcc(benchmark::State &st, Op op)
{
    std::vector<double> d = near_one<double>(0.01, 4);
    std::vector<__float128> y(N);
    for (size_t i = 0; i < N; i++) {
        y[i] = d[i];
    }
    for (auto _ : st) {
        __float128 x = y[0];
        for (size_t i = 0; i < N; i++) {
            // There is no root here: anything but ADD and MUL divides. SQRT is therefore
            // registered for the soft version alone.
            x = op == ADD ? x + y[i] : op == MUL ? x * y[i] : x / y[i];
        }
        benchmark::DoNotOptimize(x);
    }
    st.SetItemsProcessed(st.iterations() * N);
}

BENCHMARK_CAPTURE(BM_float128_gcc, ADD, ADD);
BENCHMARK_CAPTURE(BM_float128_soft, ADD, ADD);
BENCHMARK_CAPTURE(BM_float128_gcc, MUL, MUL);
BENCHMARK_CAPTURE(BM_float128_soft, MUL, MUL);
BENCHMARK_CAPTURE(BM_float128_gcc, DIV, DIV);
BENCHMARK_CAPTURE(BM_float128_soft, DIV, DIV);
BENCHMARK_CAPTURE(BM_float128_soft, SQRT, SQRT);

} // namespace
