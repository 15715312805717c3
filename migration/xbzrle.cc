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
EncodeFn encode_fn = xbzrle_encode_buffer_int;

__attribute__((constructor)) void init_accel()
{
    unsigned info = cpuinfo_init();
    encode_fn = (info & CPUINFO_AVX512BW) ? xbzrle_encode_buffer_avx512 : xbzrle_encode_buffer_int;
}

// A run of the delta: length ULEB128-encoded, checked only by the callers.
int put_run_length(uint8_t *dst, uint32_t n)
{
    return uleb128_encode_small(dst, n);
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

__attribute__((target("avx512f,avx512bw,bmi"))) int
xbzrle_encode_buffer_avx512(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen)
{
    if (slen <= 0) {
        return 0;
    }
    uint32_t zrun_len = 0;
    uint32_t nzrun_len = 0;
    int nzrun_start = 0;
    bool in_nzrun = false;
    int d = 0;
    // Same checks at the same points as the word encoder: before each
    // unchanged run that starts, and before each changed run.
    if (d + 2 > dlen) {
        return -1;
    }
    for (int pos = 0; pos < slen; pos += 64) {
        int n = slen - pos < 64 ? slen - pos : 64;
        __mmask64 live = n == 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1;
        __m512i a = _mm512_maskz_loadu_epi8(live, old_buf + pos);
        __m512i b = _mm512_maskz_loadu_epi8(live, new_buf + pos);
        uint64_t eq = _mm512_mask_cmpeq_epi8_mask(live, a, b);
        uint64_t ne = ~eq & live;
        int k = 0;
        while (k < n) {
            uint64_t rest = (in_nzrun ? eq : ne) >> k;
            if (!rest) {
                // The run goes on to the end of this step.
                if (in_nzrun) {
                    nzrun_len += uint32_t(n - k);
                } else {
                    zrun_len += uint32_t(n - k);
                }
                break;
            }
            int t = int(_tzcnt_u64(rest));
            k += t;
            if (!in_nzrun) {
                zrun_len += uint32_t(t);
                d += put_run_length(dst + d, zrun_len);
                zrun_len = 0;
                if (d + 2 > dlen) {
                    return -1;
                }
                nzrun_start = pos + k;
                in_nzrun = true;
            } else {
                nzrun_len += uint32_t(t);
                d += put_run_length(dst + d, nzrun_len);
                if (d + int(nzrun_len) > dlen) {
                    return -1;
                }
                memcpy(dst + d, new_buf + nzrun_start, nzrun_len);
                d += int(nzrun_len);
                nzrun_len = 0;
                in_nzrun = false;
                if (d + 2 > dlen) {
                    return -1;
                }
            }
        }
    }
    if (in_nzrun) {
        d += put_run_length(dst + d, nzrun_len);
        if (d + int(nzrun_len) > dlen) {
            return -1;
        }
        memcpy(dst + d, new_buf + nzrun_start, nzrun_len);
        d += int(nzrun_len);
    } else if (zrun_len == uint32_t(slen)) {
        return 0;
    }
    return d;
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
            memcpy(dst + d, src + i, count);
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
