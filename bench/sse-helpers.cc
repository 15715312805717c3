// SSE ADD/SUB/MUL helpers on in-band operands with inexact recorded: the
// helper (host path), its software form called directly, and the bare host
// instruction.
#include "util/osdep.h"
#include "target/i386/fpu-helper.h"
#include "target/i386/tcg/helper-proto.h"
#include "target/i386/vec-fp-helper.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <memory>

namespace
{

// Times SSE helpers that share one signature, passed to BM_Helper as a template argument, next to
// bare intrinsics run through bare. BM_Helper takes its state from bench_env and its inputs from
// operands, then labels the run by whether sse_fast_count moved, so the report shows which path
// was really taken.
typedef void (*Xmm3)(CPUX86State *, ZMMReg *, ZMMReg *, ZMMReg *);

std::unique_ptr<CPUX86State> bench_env()
{
    auto env = std::make_unique<CPUX86State>();
    cpu_init_fp_statuses(env.get());
    // 0x1F80 is the power-on value, with all exceptions masked and nearest rounding; PE adds 0x20.
    // It must be stored before update_mxcsr_status, which derives the float status from it.
    env->mxcsr = 0x1FA0; // the default with PE already recorded
    update_mxcsr_status(env.get());
    return env;
}

void operands(ZMMReg *v, ZMMReg *s)
{
    *v = ZMMReg{};
    *s = ZMMReg{};
    for (int i = 0; i < 8; i++) {
        v->ZMM_L(i) = 0x3EAAAAAB; // 1/3
        s->ZMM_L(i) = 0x3FC00000; // 1.5
    }
    for (int i = 4; i < 8; i++) {
        v->ZMM_Q(i - 4) = 0x3FD5555555555555ULL;
    }
}

template <Xmm3 H> void BM_Helper(benchmark::State &state)
{
    auto env = bench_env();
    ZMMReg v, s, d;
    operands(&v, &s);
    // Read before the loop, because the counter is global and earlier runs may have raised it.
    uint64_t before = sse_fast_count;
    for (auto _ : state) {
        H(env.get(), &d, &v, &s);
        benchmark::DoNotOptimize(d);
    }
    bool host = sse_fast_count != before;
    state.SetLabel(host ? "host path" : hx87_off ? "software (XPZUVO_NO_HX87)" : "software");
}

// The host instruction alone, on registers: OP(a, b) for vectors of X, Y.
template <typename V, typename Op> void bare(benchmark::State &state, V a, V b, Op op)
{
    for (auto _ : state) {
        // Makes the compiler assume that a may have changed, so it can't fold the operation or
        // move it out of the loop.
        benchmark::DoNotOptimize(a);
        V r = op(a, b);
        benchmark::DoNotOptimize(r);
    }
}

void BM_BareAddps(benchmark::State &state)
{
    bare(state, _mm_set1_ps(1.0f / 3), _mm_set1_ps(1.5f),
         [](__m128 x, __m128 y) { return _mm_add_ps(x, y); });
}

void BM_BareMulpd(benchmark::State &state)
{
    // Two doubles per operation, against four floats in BM_BareAddps.
    bare(state, _mm_set1_pd(1.0 / 3), _mm_set1_pd(1.5),
         [](__m128d x, __m128d y) { return _mm_mul_pd(x, y); });
}

// The part before the slash groups the variants of one instruction; the ymm and mulsd groups have
// no bare run.
BENCHMARK(BM_Helper<target_i386_helper_addps_xmm>)->Name("addps_xmm/helper");
BENCHMARK(BM_Helper<sse_slow_addps_xmm>)->Name("addps_xmm/software");
BENCHMARK(BM_BareAddps)->Name("addps_xmm/bare");
BENCHMARK(BM_Helper<target_i386_helper_mulpd_xmm>)->Name("mulpd_xmm/helper");
BENCHMARK(BM_Helper<sse_slow_mulpd_xmm>)->Name("mulpd_xmm/software");
BENCHMARK(BM_BareMulpd)->Name("mulpd_xmm/bare");
BENCHMARK(BM_Helper<target_i386_helper_addps_ymm>)->Name("addps_ymm/helper");
BENCHMARK(BM_Helper<sse_slow_addps_ymm>)->Name("addps_ymm/software");
BENCHMARK(BM_Helper<target_i386_helper_mulsd>)->Name("mulsd/helper");
BENCHMARK(BM_Helper<sse_slow_mulsd>)->Name("mulsd/software");

} // namespace
