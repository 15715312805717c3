// Hierarchical bitmap: iterating and searching a sparse bitmap over 1 TiB
// of items, where the summary levels let whole empty regions go by in a
// few word reads.
#include "util/osdep.h"
#include "util/hbitmap.h"

#include <benchmark/benchmark.h>

namespace
{

constexpr uint64_t kItems = UINT64_C(1) << 40; // 1 TiB

// One dirty 64 KiB range per STRIDE bytes.
HBitmap *sparse_bitmap(int granularity, uint64_t stride)
{
    HBitmap *hb = hbitmap_alloc(kItems, granularity);
    for (uint64_t off = 0; off < kItems; off += stride) {
        hbitmap_set(hb, off + stride / 2, 64 * KiB);
    }
    return hb;
}

// Arguments: granularity, log2 of the stride.
void BM_HBitmapIterateSparse(benchmark::State &state)
{
    HBitmap *hb = sparse_bitmap(state.range(0), UINT64_C(1) << state.range(1));
    int64_t chunks = 0;
    for (auto _ : state) {
        HBitmapIter hbi;
        hbitmap_iter_init(&hbi, hb, 0);
        int64_t n = 0;
        while (hbitmap_iter_next(&hbi) >= 0) {
            n++;
        }
        chunks = n;
        benchmark::DoNotOptimize(n);
    }
    state.counters["set_chunks"] = chunks;
    state.SetItemsProcessed(state.iterations() * chunks);
    hbitmap_free(hb);
}
BENCHMARK(BM_HBitmapIterateSparse)
    ->Args({16, 30}) // 2^24 chunks, one dirty range per GiB
    ->Args({12, 30}) // 2^28 chunks
    ->Args({12, 36}) // one dirty range per 64 GiB
    ->Unit(benchmark::kMicrosecond);

void BM_HBitmapDirtyAreas(benchmark::State &state)
{
    HBitmap *hb = sparse_bitmap(state.range(0), UINT64_C(1) << state.range(1));
    for (auto _ : state) {
        int64_t offset = 0, count = 0, areas = 0;
        while (hbitmap_next_dirty_area(hb, offset, kItems, INT64_MAX, &offset, &count)) {
            offset += count;
            areas++;
        }
        benchmark::DoNotOptimize(areas);
    }
    hbitmap_free(hb);
}
BENCHMARK(BM_HBitmapDirtyAreas)->Args({16, 30})->Args({12, 36})->Unit(benchmark::kMicrosecond);

} // namespace
