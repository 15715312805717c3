// x87 arithmetic helpers on normal operands: the host-x87 path, the
// software path called directly, and the bare host instruction.
#include "util/osdep.h"
#include "target/i386/fpu-arith.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{

const floatx80 kA = make_floatx80(0x3FFF, 0xC90FDAA22168C235ULL); // pi/2
const floatx80 kB = make_floatx80(0x3FFE, 0xB504F333F9DE6484ULL); // sqrt(2)/2

std::unique_ptr<CPUX86State> bench_env()
{
    auto env = std::make_unique<CPUX86State>();
    cpu_init_fp_statuses(env.get());
    do_fninit(env.get());
    target_i386_helper_fpush(env.get());
    fx_st(env.get(), 0) = kB;
    target_i386_helper_fpush(env.get());
    fx_st(env.get(), 0) = kA;
    return env;
}

template <void (*H)(CPUX86State *, int)> void BM_Helper(benchmark::State &state)
{
    auto env = bench_env();
    for (auto _ : state) {
        fx_st(env.get(), 0) = kA;
        H(env.get(), 1);
        benchmark::DoNotOptimize(env->fpregs);
    }
    x86_hx87_sync_sw(env.get());
    state.SetLabel(hx87_off ? "software (XPZUVO_NO_HX87)" : "host path");
}

template <int OP> void BM_Software(benchmark::State &state)
{
    auto env = bench_env();
    for (auto _ : state) {
        floatx80 *st0 = &fx_st(env.get(), 0);
        *st0 = kA;
        fx_arith_slow(env.get(), OP, st0, st0, &fx_st(env.get(), 1));
        benchmark::DoNotOptimize(env->fpregs);
    }
}

template <HX87Op OP> void BM_BareHost(benchmark::State &state)
{
    floatx80 a = kA, b = kB;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        floatx80 r = hx87_host_arith(OP, a, b);
        benchmark::DoNotOptimize(r);
    }
    asm volatile("fnclex");
}

BENCHMARK(BM_Helper<target_i386_helper_fadd_ST0_STN>)->Name("fadd/helper");
BENCHMARK(BM_Software<0>)->Name("fadd/software");
BENCHMARK(BM_BareHost<HX87_ADD>)->Name("fadd/bare-host");
BENCHMARK(BM_Helper<target_i386_helper_fmul_ST0_STN>)->Name("fmul/helper");
BENCHMARK(BM_Software<3>)->Name("fmul/software");
BENCHMARK(BM_BareHost<HX87_MUL>)->Name("fmul/bare-host");
BENCHMARK(BM_Helper<target_i386_helper_fdiv_ST0_STN>)->Name("fdiv/helper");
BENCHMARK(BM_Software<4>)->Name("fdiv/software");
BENCHMARK(BM_BareHost<HX87_DIV>)->Name("fdiv/bare-host");

} // namespace
