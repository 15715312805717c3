// State stream put paths into a discarding channel, each beside memcpy of
// the same bytes in the same run: copying puts of be64 values (goal: at
// least 1/8 of memcpy) and of 4 KiB buffers (at least 1/2), and in-place
// puts of 4 KiB pages (at least 10 million pages per second).
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "io/channel-null.h"
#include "migration/zuvo-file.h"
#include "util/module.h"

namespace
{

constexpr size_t kPage = 4096;
constexpr size_t kBytesPerIteration = 1 << 20;

ZUVOFile *discarding_stream()
{
    static bool types_ready = [] {
        module_call_init(MODULE_INIT_ZOM);
        return true;
    }();
    (void)types_ready;
    ZIOChannelNull *ioc = zio_channel_null_new();
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(ioc));
    object_unref(OBJECT(ioc));
    return f;
}

void BM_PutBe64(benchmark::State &state)
{
    ZUVOFile *f = discarding_stream();
    uint64_t v = 0x0123456789abcdefull;
    for (auto _ : state) {
        for (size_t i = 0; i < kBytesPerIteration / 8; i++) {
            zuvo_put_be64(f, v + i);
        }
    }
    zuvo_fclose(f);
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytesPerIteration));
}

void BM_MemcpyBe64(benchmark::State &state)
{
    std::vector<uint8_t> dst(32768);
    size_t at = 0;
    uint64_t v = 0x0123456789abcdefull;
    for (auto _ : state) {
        for (size_t i = 0; i < kBytesPerIteration / 8; i++) {
            uint64_t be = __builtin_bswap64(v + i);
            memcpy(dst.data() + at, &be, 8);
            at = (at + 8) % dst.size();
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytesPerIteration));
}

void BM_PutBuffer4K(benchmark::State &state)
{
    ZUVOFile *f = discarding_stream();
    std::vector<uint8_t> page(kPage, 0x5a);
    for (auto _ : state) {
        for (size_t i = 0; i < kBytesPerIteration / kPage; i++) {
            zuvo_put_buffer(f, page.data(), kPage);
        }
    }
    zuvo_fclose(f);
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytesPerIteration));
}

void BM_Memcpy4K(benchmark::State &state)
{
    std::vector<uint8_t> dst(32768), page(kPage, 0x5a);
    size_t at = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kBytesPerIteration / kPage; i++) {
            memcpy(dst.data() + at, page.data(), kPage);
            at = (at + kPage) % dst.size();
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytesPerIteration));
}

// Pages far enough apart that no two merge: one vector entry each.
void BM_PutBufferAsync4K(benchmark::State &state)
{
    ZUVOFile *f = discarding_stream();
    constexpr size_t kPages = 256;
    std::vector<uint8_t> ram(kPages * 2 * kPage, 0x11);
    for (auto _ : state) {
        for (size_t i = 0; i < kPages; i++) {
            zuvo_put_buffer_async(f, ram.data() + 2 * kPage * i, kPage, false);
        }
    }
    zuvo_fclose(f);
    state.SetItemsProcessed((int64_t)(state.iterations() * kPages));
    state.SetLabel("items = pages");
}

} // namespace

BENCHMARK(BM_PutBe64);
BENCHMARK(BM_MemcpyBe64);
BENCHMARK(BM_PutBuffer4K);
BENCHMARK(BM_Memcpy4K);
BENCHMARK(BM_PutBufferAsync4K);
