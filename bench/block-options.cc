// The cost of working out a child's flags and options by inheritance,
// for a chain of three levels, against absorbing the same dictionary into
// an option set, which that work must at least match.
#include "util/osdep.h"
#include "block-bench.h"
#include "block/block-options.h"
#include "util/option.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>

namespace
{

ZDict *top_options()
{
    ZDict *d = zdict_new();
    zdict_put_str(d, "cache.direct", "on");
    zdict_put_str(d, "cache.no-flush", "off");
    zdict_put_str(d, "read-only", "off");
    zdict_put_str(d, "auto-read-only", "off");
    zdict_put_str(d, "force-share", "off");
    zdict_put_str(d, "discard", "unmap");
    return d;
}

void BM_InheritThreeLevels(benchmark::State &state)
{
    block_bench_setup();
    ZDict *top = top_options();
    for (auto _ : state) {
        ZDict *parent = top;
        int flags = BDRV_OPEN_READ_WRITE;
        zobject_ref(parent);
        for (int level = 0; level < 3; level++) {
            ZDict *child = zdict_new();
            int child_flags;
            bdrv_inherited_options(level == 1 ? BDRV_CHILD_COW : BDRV_CHILD_IMAGE, true,
                                   &child_flags, child, flags, parent);
            zobject_unref(parent);
            parent = child;
            flags = child_flags;
        }
        benchmark::DoNotOptimize(flags);
        zobject_unref(parent);
    }
    zobject_unref(top);
}
BENCHMARK(BM_InheritThreeLevels);

void BM_AbsorbTheSameDictionary(benchmark::State &state)
{
    block_bench_setup();
    ZDict *top = top_options();
    for (auto _ : state) {
        ZDict *copy = zdict_clone_shallow(top);
        ZuvoOpts *opts = zuvo_opts_create_private(&bdrv_runtime_opts);
        benchmark::DoNotOptimize(zuvo_opts_absorb_zdict(opts, copy, &error_abort));
        zuvo_opts_del(opts);
        zobject_unref(copy);
    }
    zobject_unref(top);
}
BENCHMARK(BM_AbsorbTheSameDictionary);

} // namespace
