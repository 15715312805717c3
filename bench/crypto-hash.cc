// One-shot SHA-256 and SHA-1 digests through the hash layer against GLib's
// checksum called directly: the layer's cost over the library (goal: at
// least 0.95 of the direct rate).
#include "util/osdep.h"

#include "crypto/hash.h"
#include "util/error.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

std::vector<char> payload(size_t len)
{
    std::vector<char> data(len);
    for (size_t i = 0; i < len; i++) {
        // The conversion to char keeps the low eight bits, giving fixed, repeatable data: bytes 0,
        // 1 and 2 are 7, 138 and 13 (from 269). As 131 is odd, the pattern repeats only every 256
        // bytes.
        data[i] = char(i * 131 + 7);
    }
    return data;
}

void layer(benchmark::State &state, ZCryptoHashAlgo alg)
{
    auto data = payload(size_t(state.range(0)));
    for (auto _ : state) {
        // The digest comes back in a buffer this loop must free. The allocation is thus part of
        // the timed work, as it is in direct().
        uint8_t *result = nullptr;
        size_t len = 0;
        zcrypto_hash_bytes(alg, data.data(), data.size(), &result, &len, &error_abort);
        benchmark::DoNotOptimize(result);
        g_free(result);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void direct(benchmark::State &state, GChecksumType kind)
{
    auto data = payload(size_t(state.range(0)));
    for (auto _ : state) {
        // A GChecksum takes no more data once its digest has been read, so each iteration needs a
        // new one.
        GChecksum *cs = g_checksum_new(kind);
        g_checksum_update(cs, reinterpret_cast<const guchar *>(data.data()), gssize(data.size()));
        // On the way in len is the room in result, on return the bytes written: 32 for SHA-256, 20
        // for SHA-1.
        gsize len = size_t(g_checksum_type_get_length(kind));
        auto *result = static_cast<uint8_t *>(g_malloc(len));
        g_checksum_get_digest(cs, result, &len);
        benchmark::DoNotOptimize(result);
        g_free(result);
        g_checksum_free(cs);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_LayerSha256(benchmark::State &s)
{
    layer(s, ZCRYPTO_HASH_ALGO_SHA256);
}
void BM_DirectSha256(benchmark::State &s)
{
    direct(s, G_CHECKSUM_SHA256);
}
void BM_LayerSha1(benchmark::State &s)
{
    layer(s, ZCRYPTO_HASH_ALGO_SHA1);
}
void BM_DirectSha1(benchmark::State &s)
{
    direct(s, G_CHECKSUM_SHA1);
}

} // namespace

// Both sides use the same two sizes, so each layer figure has a direct one to be divided by.
BENCHMARK(BM_LayerSha256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_DirectSha256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_LayerSha1)->Arg(4096)->Arg(65536);
BENCHMARK(BM_DirectSha1)->Arg(4096)->Arg(65536);
