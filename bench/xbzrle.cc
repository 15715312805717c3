// XBZRLE encoding of page pairs with 0 %, 1 % and 10 % changed bytes,
// against memcmp of the same pages in the same run, and decoding against
// memcpy of the page. Goals: encoding at least 1/3 of memcmp's speed up to
// 1 % changed, decoding at least 1/2 of memcpy's.
#include "util/osdep.h"
#include "migration/xbzrle.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{

constexpr int P = 4096;
constexpr int kPairs = 256;

// KPAIRS page pairs whose new pages differ in PERMILLE / 1000 of the bytes.
struct Pairs {
    std::vector<uint8_t> old_pages, new_pages;
    explicit Pairs(int permille) : old_pages(size_t(kPairs) * P), new_pages(size_t(kPairs) * P)
    {
        std::mt19937 rng(uint32_t(permille) + 1);
        for (auto &b : old_pages) {
            b = uint8_t(rng());
        }
        new_pages = old_pages;
        int changes = P * permille / 1000;
        for (int pg = 0; pg < kPairs; pg++) {
            for (int i = 0; i < changes; i++) {
                new_pages[size_t(pg) * P + rng() % P] ^= uint8_t(1 + rng() % 255);
            }
        }
    }
    uint8_t *old_page(int i) { return &old_pages[size_t(i % kPairs) * P]; }
    uint8_t *new_page(int i) { return &new_pages[size_t(i % kPairs) * P]; }
};

void BM_Encode(benchmark::State &state)
{
    Pairs pairs(int(state.range(0)));
    alignas(64) static uint8_t dst[P];
    int i = 0;
    for (auto _ : state) {
        int n = xbzrle_encode_buffer(pairs.old_page(i), pairs.new_page(i), P, dst, P);
        benchmark::DoNotOptimize(n);
        i++;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * P);
    state.SetLabel(xbzrle_uses_avx512() ? "avx512" : "avx2");
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(10)->Arg(100);

void BM_Memcmp(benchmark::State &state)
{
    Pairs pairs(int(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        // The whole page, as an encoder reads it.
        int n = memcmp(pairs.old_page(i), pairs.new_page(i), P);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        i++;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * P);
}
BENCHMARK(BM_Memcmp)->Arg(0);

void BM_Decode(benchmark::State &state)
{
    Pairs pairs(int(state.range(0)));
    std::vector<std::vector<uint8_t>> deltas;
    for (int i = 0; i < kPairs; i++) {
        std::vector<uint8_t> d(P);
        int n = xbzrle_encode_buffer(pairs.old_page(i), pairs.new_page(i), P, d.data(), P);
        d.resize(size_t(n > 0 ? n : 0));
        deltas.push_back(std::move(d));
    }
    alignas(64) static uint8_t page[P];
    int i = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &d = deltas[size_t(i % kPairs)];
        int n = xbzrle_decode_buffer(d.data(), int(d.size()), page, P);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        i++;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * P);
}
BENCHMARK(BM_Decode)->Arg(10)->Arg(100);

void BM_Memcpy(benchmark::State &state)
{
    Pairs pairs(0);
    alignas(64) static uint8_t page[P];
    int i = 0;
    for (auto _ : state) {
        memcpy(page, pairs.new_page(i), P);
        // The page must escape, or the clobber does not cover it and the
        // copy is dropped.
        uint8_t *escaped = page;
        benchmark::DoNotOptimize(escaped);
        benchmark::ClobberMemory();
        i++;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * P);
}
BENCHMARK(BM_Memcpy);

} // namespace
