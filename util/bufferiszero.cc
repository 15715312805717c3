// Whether a memory region is all zero bytes, with the fastest variant the
// host supports for long regions.  Every variant reads the unaligned head
// and tail once and then ORs aligned blocks of eight units, testing the
// accumulated OR once per block.
#include "util/osdep.h"

#include <immintrin.h>

#include "util/buffer.h"
#include "util/cpuinfo.h"

namespace {

typedef bool (*biz_accel_fn)(const void *, size_t);

uint64_t load64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t load32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

bool buffer_is_zero_int_lt256(const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    if (len <= 8) {
        return (load32(p) | load32(p + len - 4)) == 0;
    }
    uint64_t t = load64(p) | load64(p + len - 8);
    auto *q = reinterpret_cast<const uint64_t *>(ROUND_UP(uintptr_t(p) + 1, 8));
    auto *e = reinterpret_cast<const uint64_t *>(ROUND_DOWN(uintptr_t(p) + len - 1, 8));
    for (; q < e; q++) {
        t |= *q;
    }
    return t == 0;
}

bool buffer_is_zero_int_ge256(const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    auto *q = reinterpret_cast<const uint64_t *>(ROUND_UP(uintptr_t(p) + 1, 8));
    auto *e = reinterpret_cast<const uint64_t *>(ROUND_DOWN(uintptr_t(p) + len - 1, 8));
    // Head, tail and the seven aligned words below the last one.
    uint64_t t = load64(p) | load64(p + len - 8);
    t |= e[-1] | e[-2] | e[-3] | e[-4] | e[-5] | e[-6] | e[-7];
    e -= 7;
    while (q < e) {
        if (t) {
            return false;
        }
        t = q[0] | q[1] | q[2] | q[3] | q[4] | q[5] | q[6] | q[7];
        q += 8;
    }
    return t == 0;
}

__attribute__((target("sse2"))) bool buffer_zero_sse2(const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    auto *q = reinterpret_cast<const __m128i *>(ROUND_UP(uintptr_t(p) + 1, 16));
    auto *e = reinterpret_cast<const __m128i *>(ROUND_DOWN(uintptr_t(p) + len - 1, 16));
    __m128i t = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + len - 16)));
    t = _mm_or_si128(t, _mm_or_si128(_mm_or_si128(e[-1], e[-2]), _mm_or_si128(e[-3], e[-4])));
    t = _mm_or_si128(t, _mm_or_si128(_mm_or_si128(e[-5], e[-6]), e[-7]));
    e -= 7;
    const __m128i zero = _mm_setzero_si128();
    while (q < e) {
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(t, zero)) != 0xffff) {
            return false;
        }
        t = _mm_or_si128(_mm_or_si128(_mm_or_si128(q[0], q[1]), _mm_or_si128(q[2], q[3])),
                         _mm_or_si128(_mm_or_si128(q[4], q[5]), _mm_or_si128(q[6], q[7])));
        q += 8;
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(t, zero)) == 0xffff;
}

__attribute__((target("avx2"))) bool buffer_zero_avx2(const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    auto *q = reinterpret_cast<const __m256i *>(ROUND_UP(uintptr_t(p) + 1, 32));
    auto *e = reinterpret_cast<const __m256i *>(ROUND_DOWN(uintptr_t(p) + len - 1, 32));
    __m256i t = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + len - 32)));
    t = _mm256_or_si256(t, _mm256_or_si256(_mm256_or_si256(e[-1], e[-2]),
                                           _mm256_or_si256(e[-3], e[-4])));
    t = _mm256_or_si256(t, _mm256_or_si256(_mm256_or_si256(e[-5], e[-6]), e[-7]));
    e -= 7;
    while (q < e) {
        if (!_mm256_testz_si256(t, t)) {
            return false;
        }
        t = _mm256_or_si256(
            _mm256_or_si256(_mm256_or_si256(q[0], q[1]), _mm256_or_si256(q[2], q[3])),
            _mm256_or_si256(_mm256_or_si256(q[4], q[5]), _mm256_or_si256(q[6], q[7])));
        q += 8;
    }
    return _mm256_testz_si256(t, t);
}

constexpr biz_accel_fn accel_table[] = {
    buffer_is_zero_int_ge256,
    buffer_zero_sse2,
    buffer_zero_avx2,
};

unsigned accel_index;
biz_accel_fn buffer_is_zero_accel = buffer_is_zero_int_ge256;

void select_accel(unsigned idx)
{
    accel_index = idx;
    buffer_is_zero_accel = accel_table[idx];
}

void select_best_accel()
{
    unsigned info = cpuinfo_init();
    select_accel((info & CPUINFO_AVX2) ? 2 : (info & CPUINFO_SSE2) ? 1 : 0);
}

__attribute__((constructor)) void init_accel()
{
    select_best_accel();
}

} // namespace

void test_buffer_is_zero_reset_accel(void)
{
    select_best_accel();
}

bool test_buffer_is_zero_next_accel(void)
{
    if (accel_index == 0) {
        return false;
    }
    select_accel(accel_index - 1);
    return true;
}

bool buffer_is_zero_ge256(const void *buf, size_t len)
{
    return buffer_is_zero_accel(buf, len);
}

bool buffer_is_zero_ool(const void *vbuf, size_t len)
{
    const char *buf = static_cast<const char *>(vbuf);
    if (unlikely(len == 0)) {
        return true;
    }
    if (!buffer_is_zero_sample3(buf, len)) {
        return false;
    }
    if (len <= 3) {
        return true;
    }
    if (len >= 256) {
        return buffer_is_zero_accel(buf, len);
    }
    return buffer_is_zero_int_lt256(buf, len);
}
