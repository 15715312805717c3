// XBZRLE encoders and the decoder. The decoder reads stream input: every
// length is checked against both buffers before a byte is copied.
#include "util/osdep.h"
#include "migration/xbzrle.h"
#include "util/cpuinfo.h"
#include "util/cutils.h"

#include <immintrin.h>

namespace
{

using EncodeFn = int (*)(uint8_t *, uint8_t *, int, uint8_t *, int);
EncodeFn encode_fn = xbzrle_encode_buffer_avx2;

__attribute__((constructor)) void init_accel()
{
    unsigned info = cpuinfo_init();
    encode_fn = (info & CPUINFO_AVX512BW) ? xbzrle_encode_buffer_avx512 : xbzrle_encode_buffer_avx2;
}

// A run of the delta: length ULEB128-encoded, checked only by the callers.
int put_run_length(uint8_t *dst, uint32_t n)
{
    return uleb128_encode_small(dst, n);
}

// Copies N bytes, N > 0, without a call for the short runs a delta mostly
// holds: overlapping fixed-size moves cover exactly [0, N).
inline void copy_run(uint8_t *dst, const uint8_t *src, uint32_t n)
{
    if (n >= 16) {
        memcpy(dst, src, n);
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, src, 8);
        memcpy(&b, src + n - 8, 8);
        memcpy(dst, &a, 8);
        memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, src, 4);
        memcpy(&b, src + n - 4, 4);
        memcpy(dst, &a, 4);
        memcpy(dst + n - 4, &b, 4);
    } else {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

} // namespace

bool xbzrle_uses_avx512(void)
{
    return encode_fn == xbzrle_encode_buffer_avx512;
}

int xbzrle_encode_buffer(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen)
{
    return encode_fn(old_buf, new_buf, slen, dst, dlen);
}

int xbzrle_encode_buffer_int(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen)
{
    // Words are 32 bits, as the format's reference machine had them.
    using word = uint32_t;
    constexpr int kWord = int(sizeof(word));
    constexpr word kOnes = 0x01010101u;
    constexpr word kHighs = 0x80808080u;
    assert(!(((uintptr_t)old_buf | (uintptr_t)new_buf | uintptr_t(slen)) % kWord) &&
           "!(((uintptr_t)old_buf | (uintptr_t)new_buf | slen) % sizeof(long))");
    if (slen <= 0) {
        return 0;
    }
    auto load = [](const uint8_t *p) {
        word w;
        memcpy(&w, p, sizeof(w));
        return w;
    };
    uint32_t zrun_len = 0;
    uint32_t nzrun_len = 0;
    int d = 0;
    int i = 0;
    while (i < slen) {
        if (d + 2 > dlen) {
            return -1;
        }
        int res = (slen - i) % kWord;
        while (res && old_buf[i] == new_buf[i]) {
            zrun_len++;
            i++;
            res--;
        }
        if (!res) {
            // 32 bytes a compare first (the host has AVX2), then words and
            // bytes up to the first difference: the run is the same.
            while (i + 32 <= slen) {
                __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(old_buf + i));
                __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(new_buf + i));
                uint32_t differ = ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
                if (differ) {
                    int k = __builtin_ctz(differ) & ~(kWord - 1);
                    i += k;
                    zrun_len += uint32_t(k);
                    break;
                }
                i += 32;
                zrun_len += 32;
            }
            while (i < slen && load(old_buf + i) == load(new_buf + i)) {
                i += kWord;
                zrun_len += kWord;
            }
            while (i < slen && old_buf[i] == new_buf[i]) {
                zrun_len++;
                i++;
            }
        }
        if (zrun_len == uint32_t(slen)) {
            return 0;
        }
        // A trailing unchanged part is not encoded.
        if (i == slen) {
            return d;
        }
        d += put_run_length(dst + d, zrun_len);
        zrun_len = 0;
        const uint8_t *nzrun_start = new_buf + i;

        if (d + 2 > dlen) {
            return -1;
        }
        res = (slen - i) % kWord;
        while (res && old_buf[i] != new_buf[i]) {
            i++;
            nzrun_len++;
            res--;
        }
        if (!res) {
            while (i < slen) {
                word x = load(old_buf + i) ^ load(new_buf + i);
                if ((x - kOnes) & ~x & kHighs) {
                    // An equal byte inside this word ends the run.
                    while (old_buf[i] != new_buf[i]) {
                        nzrun_len++;
                        i++;
                    }
                    break;
                }
                i += kWord;
                nzrun_len += kWord;
            }
        }
        d += put_run_length(dst + d, nzrun_len);
        if (d + int(nzrun_len) > dlen) {
            return -1;
        }
        memcpy(dst + d, nzrun_start, nzrun_len);
        d += int(nzrun_len);
        nzrun_len = 0;
    }
    return d;
}

namespace
{

// The mask encoders' state between 64-byte steps.
struct MaskRuns {
    uint32_t zrun_len = 0;
    uint32_t nzrun_len = 0;
    int nzrun_start = 0;
    bool in_nzrun = false;
    int d = 0;
};

// Takes the N bytes at POS whose unchanged bytes are the set bits of EQ:
// false when the delta does not fit. Same checks at the same points as
// the word encoder: before each unchanged run that starts, and before each
// changed run.
inline bool mask_step(MaskRuns &r, uint64_t eq, int pos, int n, const uint8_t *new_buf,
                      uint8_t *dst, int dlen)
{
    uint64_t live = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    uint64_t ne = ~eq & live;
    int k = 0;
    while (k < n) {
        uint64_t rest = (r.in_nzrun ? eq : ne) >> k;
        if (!rest) {
            // The run goes on to the end of this step.
            if (r.in_nzrun) {
                r.nzrun_len += uint32_t(n - k);
            } else {
                r.zrun_len += uint32_t(n - k);
            }
            break;
        }
        int t = __builtin_ctzll(rest);
        k += t;
        if (!r.in_nzrun) {
            r.zrun_len += uint32_t(t);
            r.d += put_run_length(dst + r.d, r.zrun_len);
            r.zrun_len = 0;
            if (r.d + 2 > dlen) {
                return false;
            }
            r.nzrun_start = pos + k;
            r.in_nzrun = true;
        } else {
            r.nzrun_len += uint32_t(t);
            r.d += put_run_length(dst + r.d, r.nzrun_len);
            if (r.d + int(r.nzrun_len) > dlen) {
                return false;
            }
            copy_run(dst + r.d, new_buf + r.nzrun_start, r.nzrun_len);
            r.d += int(r.nzrun_len);
            r.nzrun_len = 0;
            r.in_nzrun = false;
            if (r.d + 2 > dlen) {
                return false;
            }
        }
    }
    return true;
}

// The delta's length once every step was taken, or -1.
inline int mask_finish(MaskRuns &r, int slen, const uint8_t *new_buf, uint8_t *dst, int dlen)
{
    if (r.in_nzrun) {
        r.d += put_run_length(dst + r.d, r.nzrun_len);
        if (r.d + int(r.nzrun_len) > dlen) {
            return -1;
        }
        copy_run(dst + r.d, new_buf + r.nzrun_start, r.nzrun_len);
        r.d += int(r.nzrun_len);
    } else if (r.zrun_len == uint32_t(slen)) {
        return 0;
    }
    return r.d;
}

} // namespace

__attribute__((target("avx512f,avx512bw,bmi"))) int
xbzrle_encode_buffer_avx512(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen)
{
    if (slen <= 0) {
        return 0;
    }
    if (dlen < 2) {
        return -1;
    }
    MaskRuns r;
    for (int pos = 0; pos < slen; pos += 64) {
        int n = slen - pos < 64 ? slen - pos : 64;
        __mmask64 live = n == 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1;
        __m512i a = _mm512_maskz_loadu_epi8(live, old_buf + pos);
        __m512i b = _mm512_maskz_loadu_epi8(live, new_buf + pos);
        if (!mask_step(r, _mm512_mask_cmpeq_epi8_mask(live, a, b), pos, n, new_buf, dst, dlen)) {
            return -1;
        }
    }
    return mask_finish(r, slen, new_buf, dst, dlen);
}

int xbzrle_encode_buffer_avx2(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen)
{
    if (slen <= 0) {
        return 0;
    }
    if (dlen < 2) {
        return -1;
    }
    auto equal32 = [&](int at) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(old_buf + at));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(new_buf + at));
        return uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b))));
    };
    MaskRuns r;
    for (int pos = 0; pos < slen; pos += 64) {
        int n = slen - pos < 64 ? slen - pos : 64;
        uint64_t eq = 0;
        if (n == 64) {
            if (!r.in_nzrun) {
                // Inside an unchanged run: whole steps at a time.
                __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(old_buf + pos));
                __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(new_buf + pos));
                __m256i a1 =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(old_buf + pos + 32));
                __m256i b1 =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(new_buf + pos + 32));
                __m256i x = _mm256_or_si256(_mm256_xor_si256(a0, b0), _mm256_xor_si256(a1, b1));
                if (_mm256_testz_si256(x, x)) {
                    r.zrun_len += 64;
                    continue;
                }
            }
            eq = equal32(pos) | equal32(pos + 32) << 32;
        } else {
            for (int j = 0; j < n; j++) {
                eq |= uint64_t(old_buf[pos + j] == new_buf[pos + j]) << j;
            }
        }
        if (!mask_step(r, eq, pos, n, new_buf, dst, dlen)) {
            return -1;
        }
    }
    return mask_finish(r, slen, new_buf, dst, dlen);
}

namespace
{

// Walks the delta; with DST, copies each changed run. The offset past the
// last changed byte, or -1.
int xbzrle_walk(const uint8_t *src, int slen, uint8_t *dst, int dlen)
{
    int i = 0;
    int64_t d = 0;
    while (i < slen) {
        uint32_t count = 0;
        if (slen - i < 2) {
            return -1;
        }
        int ret = uleb128_decode_small(src + i, &count);
        // Only the first pair may start with a change.
        if (ret < 0 || (i && !count)) {
            return -1;
        }
        i += ret;
        d += count;
        if (d > dlen) {
            return -1;
        }
        if (slen - i < 2) {
            return -1;
        }
        ret = uleb128_decode_small(src + i, &count);
        if (ret < 0 || !count) {
            return -1;
        }
        i += ret;
        if (d + count > dlen || int64_t(i) + count > slen) {
            return -1;
        }
        if (dst) {
            copy_run(dst + d, src + i, count);
        }
        d += count;
        i += int(count);
    }
    return int(d);
}

} // namespace

int xbzrle_decode_buffer(const uint8_t *src, int slen, uint8_t *dst, int dlen)
{
    // Checked whole first, so that a bad delta changes nothing.
    int d = xbzrle_walk(src, slen, nullptr, dlen);
    if (d < 0) {
        return -1;
    }
    return xbzrle_walk(src, slen, dst, dlen);
}
