// Op emission cost and the out-of-line vector helpers: the time to emit
// 1000 operations of an integer mix and of an SSE-like mix of generic
// vector operations (emission only, no code generation), and the helpers
// add8, ssadd16 and cmp eq32 over 16 to 256 bytes beside a plain AVX2 loop
// on the same buffers.  A first target, to be revised once measured: the
// helpers within 4x of the AVX2 loop at 256 bytes.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include "accel/tcg/tcg-runtime-gvec.h"
#include "tcg/region.h"
#include "tcg/tcg-op-gvec.h"
#include "util/cpuinfo.h"

static void setup(void)
{
    static bool done;
    if (done) {
        return;
    }
    cpuinfo_init();
    tcg_init(64 * MiB, 0, 1);
    tcg_prologue_init();
    tcg_register_thread();
    tcg_func_start(tcg_ctx);
    done = true;
}

constexpr int OPS = 1000;

static void BM_EmitIntegerMix(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        tcg_func_start(tcg_ctx);
        TCGv_i32 a = tcg_temp_new_i32(), b = tcg_temp_new_i32(), c = tcg_temp_new_i32();
        TCGv_i64 x = tcg_temp_new_i64(), y = tcg_temp_new_i64();
        tcg_gen_ld_i32(a, tcg_env, 0);
        tcg_gen_ld_i32(b, tcg_env, 4);
        tcg_gen_ld_i64(x, tcg_env, 8);
        tcg_gen_ld_i64(y, tcg_env, 16);
        for (int i = 0; i < OPS; i += 10) {
            tcg_gen_add_i32(c, a, b);
            tcg_gen_andi_i32(a, c, 0xff);
            tcg_gen_shli_i64(x, y, 3);
            tcg_gen_setcond_i32(TCG_COND_LTU, b, a, c);
            tcg_gen_deposit_i32(c, c, a, 8, 8);
            tcg_gen_movcond_i64(TCG_COND_NE, y, x, y, x, y);
            tcg_gen_extract_i32(a, c, 4, 12);
            tcg_gen_mul_i32(b, b, c);
            tcg_gen_xori_i64(x, x, -1);
            tcg_gen_sub_i64(y, y, x);
        }
        benchmark::DoNotOptimize(tcg_ctx->nb_ops);
    }
    state.counters["ns_per_1000_ops"] = benchmark::Counter(
        state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmitIntegerMix);

static void BM_EmitGvecMix(benchmark::State &state)
{
    setup();
    const uint32_t r0 = 512, r1 = 528, r2 = 544, mm = 576;
    for (auto _ : state) {
        tcg_func_start(tcg_ctx);
        for (int i = 0; i < OPS; i += 10) {
            tcg_gen_gvec_add(MO_8, r0, r1, r2, 16, 16);
            tcg_gen_gvec_xor(MO_8, r1, r1, r2, 16, 16);
            tcg_gen_gvec_cmp(TCG_COND_EQ, MO_32, r2, r0, r1, 16, 16);
            tcg_gen_gvec_shli(MO_16, r0, r0, 3, 16, 16);
            tcg_gen_gvec_ussub(MO_8, r1, r0, r2, 16, 16);
            tcg_gen_gvec_smax(MO_16, r2, r1, r0, 16, 16);
            tcg_gen_gvec_mov(MO_8, r0, r2, 16, 16);
            tcg_gen_gvec_andc(MO_8, r1, r2, r0, 16, 16);
            tcg_gen_gvec_sub(MO_32, mm, mm, mm + 8, 8, 8);
            tcg_gen_gvec_cmp(TCG_COND_GT, MO_16, r2, r1, r0, 16, 16);
        }
        benchmark::DoNotOptimize(tcg_ctx->nb_ops);
    }
    state.counters["ns_per_1000_ops"] = benchmark::Counter(
        state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmitGvecMix);

// ---- Out-of-line helpers beside an AVX2 loop ------------------------------------------

struct alignas(32) Bufs {
    uint8_t d[256], a[256], b[256];
};

static Bufs *bufs(void)
{
    static Bufs *b = [] {
        Bufs *p = new Bufs;
        for (int i = 0; i < 256; i++) {
            p->a[i] = i * 7 + 1;
            p->b[i] = i * 13 + 5;
        }
        return p;
    }();
    return b;
}

template <void (*HELPER)(void *, void *, void *, uint32_t)>
static void BM_Helper(benchmark::State &state)
{
    Bufs *p = bufs();
    uint32_t n = state.range(0);
    uint32_t desc = simd_desc(n, n, 0);
    for (auto _ : state) {
        HELPER(p->d, p->a, p->b, desc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n);
}

template <__m256i (*OP256)(__m256i, __m256i), __m128i (*OP128)(__m128i, __m128i)>
static void BM_Avx2(benchmark::State &state)
{
    Bufs *p = bufs();
    uint32_t n = state.range(0);
    for (auto _ : state) {
        uint32_t i = 0;
        for (; i + 32 <= n; i += 32) {
            __m256i x = _mm256_load_si256((const __m256i *)(p->a + i));
            __m256i y = _mm256_load_si256((const __m256i *)(p->b + i));
            _mm256_store_si256((__m256i *)(p->d + i), OP256(x, y));
        }
        for (; i < n; i += 16) {
            __m128i x = _mm_load_si128((const __m128i *)(p->a + i));
            __m128i y = _mm_load_si128((const __m128i *)(p->b + i));
            _mm_store_si128((__m128i *)(p->d + i), OP128(x, y));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n);
}

static __m256i add8_256(__m256i a, __m256i b)
{
    return _mm256_add_epi8(a, b);
}
static __m128i add8_128(__m128i a, __m128i b)
{
    return _mm_add_epi8(a, b);
}
static __m256i ssadd16_256(__m256i a, __m256i b)
{
    return _mm256_adds_epi16(a, b);
}
static __m128i ssadd16_128(__m128i a, __m128i b)
{
    return _mm_adds_epi16(a, b);
}
static __m256i eq32_256(__m256i a, __m256i b)
{
    return _mm256_cmpeq_epi32(a, b);
}
static __m128i eq32_128(__m128i a, __m128i b)
{
    return _mm_cmpeq_epi32(a, b);
}

#define SIZES RangeMultiplier(2)->Range(16, 256)
BENCHMARK(BM_Helper<helper_gvec_add8>)->SIZES;
BENCHMARK(BM_Avx2<add8_256, add8_128>)->SIZES;
BENCHMARK(BM_Helper<helper_gvec_ssadd16>)->SIZES;
BENCHMARK(BM_Avx2<ssadd16_256, ssadd16_128>)->SIZES;
BENCHMARK(BM_Helper<helper_gvec_eq32>)->SIZES;
BENCHMARK(BM_Avx2<eq32_256, eq32_128>)->SIZES;
