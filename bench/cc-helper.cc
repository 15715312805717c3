// Lazy condition codes: one compute-all or compute-C call over a mix of the
// recorded kinds, as a flag consumer whose producer was not known at
// translation time makes it.
#include "util/osdep.h"
#include "target/i386/tcg/cc-helper.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

struct LazyState {
    uint32_t dst, src, src2;
    int op;
};

std::vector<LazyState> lazy_mix()
{
    static const int ops[] = {CC_OP_ADDL, CC_OP_SUBB, CC_OP_LOGICL, CC_OP_INCW, CC_OP_SHLL,
                              CC_OP_SARB, CC_OP_ADCL, CC_OP_SBBW,   CC_OP_MULL, CC_OP_EFLAGS};
    std::mt19937 rng(1);
    std::vector<LazyState> v(1024);
    for (auto &s : v) {
        s = {uint32_t(rng()), uint32_t(rng()), uint32_t(rng() & 1), ops[rng() % std::size(ops)]};
    }
    return v;
}

typedef target_ulong (*ComputeFn)(target_ulong, target_ulong, target_ulong, int);

template <ComputeFn F> void BM_Compute(benchmark::State &state)
{
    std::vector<LazyState> mix = lazy_mix();
    size_t i = 0;
    for (auto _ : state) {
        const LazyState &s = mix[i++ & 1023];
        benchmark::DoNotOptimize(F(s.dst, s.src, s.src2, s.op));
    }
}
BENCHMARK_TEMPLATE(BM_Compute, target_i386_helper_cc_compute_all)->Name("BM_CcComputeAll");
BENCHMARK_TEMPLATE(BM_Compute, target_i386_helper_cc_compute_c)->Name("BM_CcComputeC");

} // namespace
