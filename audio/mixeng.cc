// Sample and rate conversion of the mixing engine.  Every integer format maps
// onto the signed 32-bit full scale of the internal frame; clipping saturates
// at 0x7FFFFFFF (inclusive) and below -2^31.  Floats beyond the int64 range
// saturate instead of overflowing, and interpolation and volume products are
// formed in 128 bits so that loud or many mixed voices cannot overflow.
#include "util/osdep.h"
#include "audio/mixeng.h"

#include <bit>
#include <immintrin.h>
#include <limits>

namespace
{

constexpr int64_t high_limit = INT32_MAX;
constexpr int64_t low_limit = INT32_MIN;

template <typename T> T swap_sample(T v)
{
    if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
    } else {
        return v;
    }
}

template <> float swap_sample(float v)
{
    return std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(v)));
}

// v times 2^shift, with the shift as a multiplication so that negative
// values are well defined.
template <typename T> int64_t to_internal(T v)
{
    if constexpr (std::is_same_v<T, int8_t>) {
        return int64_t{v} * (int64_t{1} << 24);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return (int64_t{v} - 128) * (int64_t{1} << 24);
    } else if constexpr (std::is_same_v<T, int16_t>) {
        return int64_t{v} * (int64_t{1} << 16);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        return (int64_t{v} - 32768) * (int64_t{1} << 16);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return v;
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return int64_t{v} - (int64_t{1} << 31);
    } else {
        float f = v * 2147483648.0f;
        // 2^63 is exact in single precision; anything at or above it (or
        // below -2^63) would be undefined in the conversion.
        if (f != f) {
            return 0;
        }
        if (f >= 9223372036854775808.0f) {
            return INT64_MAX;
        }
        if (f < -9223372036854775808.0f) {
            return INT64_MIN;
        }
        return static_cast<int64_t>(f);
    }
}

template <typename T> T from_internal(int64_t x)
{
    if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(x) * (1.0f / 2147483648.0f);
    } else {
        constexpr int shift = 32 - 8 * int{sizeof(T)};
        constexpr bool is_signed = std::is_signed_v<T>;
        using Max = std::numeric_limits<T>;
        if (x >= high_limit) {
            return Max::max();
        }
        if (x < low_limit) {
            return Max::min();
        }
        int64_t v = x >> shift;
        if (!is_signed) {
            v += int64_t{1} << (8 * sizeof(T) - 1);
        }
        return static_cast<T>(v);
    }
}

template <typename T, bool swap, bool stereo> void conv(st_sample *dst, const void *src, int n)
{
    const uint8_t *p = static_cast<const uint8_t *>(src);
    int i = 0;
    if constexpr (std::is_same_v<T, int16_t> && !swap && stereo) {
        // Two frames at a time: four samples widened to 64 bits, times 2^16.
        for (; i + 2 <= n; i += 2, p += 8) {
            __m128i s4 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i),
                                _mm256_slli_epi64(_mm256_cvtepi16_epi64(s4), 16));
        }
    }
    for (; i < n; i++) {
        T v[2];
        memcpy(v, p, sizeof(T) * (stereo ? 2 : 1));
        p += sizeof(T) * (stereo ? 2 : 1);
        if constexpr (swap) {
            v[0] = swap_sample(v[0]);
        }
        dst[i].l = to_internal<T>(v[0]);
        if constexpr (stereo) {
            if constexpr (swap) {
                v[1] = swap_sample(v[1]);
            }
            dst[i].r = to_internal<T>(v[1]);
        } else {
            dst[i].r = dst[i].l;
        }
    }
}

// The mean of two channels for a mono destination, so a mono source (l = r)
// keeps its level. The sum is formed in 128 bits: each channel may be
// anywhere in int64, and half of any such sum fits int64 again.
int64_t mono_mean(const st_sample &s)
{
    __int128 sum = static_cast<__int128>(s.l) + s.r;
    return static_cast<int64_t>(sum / 2);
}

template <typename T, bool swap, bool stereo> void clip(void *dst, const st_sample *src, int n)
{
    uint8_t *p = static_cast<uint8_t *>(dst);
    for (int i = 0; i < n; i++) {
        T v[2];
        if constexpr (stereo) {
            v[0] = from_internal<T>(src[i].l);
            v[1] = from_internal<T>(src[i].r);
        } else {
            v[0] = from_internal<T>(mono_mean(src[i]));
        }
        if constexpr (swap) {
            v[0] = swap_sample(v[0]);
            if constexpr (stereo) {
                v[1] = swap_sample(v[1]);
            }
        }
        memcpy(p, v, sizeof(T) * (stereo ? 2 : 1));
        p += sizeof(T) * (stereo ? 2 : 1);
    }
}

template <typename T, bool swap> void fill_row(int sign, int size)
{
    mixeng_conv[0][sign][swap][size] = conv<T, swap, false>;
    mixeng_conv[1][sign][swap][size] = conv<T, swap, true>;
    mixeng_clip[0][sign][swap][size] = clip<T, swap, false>;
    mixeng_clip[1][sign][swap][size] = clip<T, swap, true>;
}

// 8-bit samples have one byte order: both entries hold the natural functions.
template <typename T, int sign, int size> void fill_type()
{
    fill_row<T, false>(sign, size);
    if constexpr (sizeof(T) == 1) {
        mixeng_conv[0][sign][1][size] = conv<T, false, false>;
        mixeng_conv[1][sign][1][size] = conv<T, false, true>;
        mixeng_clip[0][sign][1][size] = clip<T, false, false>;
        mixeng_clip[1][sign][1][size] = clip<T, false, true>;
    } else {
        fill_row<T, true>(sign, size);
    }
}

template <bool swap> void fill_float()
{
    mixeng_conv_float[0][swap] = conv<float, swap, false>;
    mixeng_conv_float[1][swap] = conv<float, swap, true>;
    mixeng_clip_float[0][swap] = clip<float, swap, false>;
    mixeng_clip_float[1][swap] = clip<float, swap, true>;
}

bool fill_tables()
{
    fill_type<uint8_t, 0, 0>();
    fill_type<int8_t, 1, 0>();
    fill_type<uint16_t, 0, 1>();
    fill_type<int16_t, 1, 1>();
    fill_type<uint32_t, 0, 2>();
    fill_type<int32_t, 1, 2>();
    fill_float<false>();
    fill_float<true>();
    return true;
}

int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) {
        return r;
    }
    return b < 0 ? INT64_MIN : INT64_MAX;
}

// (a × (0xFFFFFFFF - t) + b × t) >> 32 without overflow; the weights sum to
// below 2^32, so the result lies between a and b.
int64_t interpolate(int64_t a, int64_t b, uint64_t t)
{
    // Samples of every integer format lie within +-2^31, where the sum is
    // below 2^31 x 0xFFFFFFFF and 64 bits give the same result.
    auto within_31_bits = [](int64_t v) {
        return static_cast<uint64_t>(v) + (uint64_t{1} << 31) <= (uint64_t{1} << 32);
    };
    if (within_31_bits(a) && within_31_bits(b)) [[likely]] {
        // a x 0xFFFFFFFF + (b - a) x t, whose exact value fits; computed
        // modulo 2^64, so that the product on its own may wrap.
        uint64_t ua = static_cast<uint64_t>(a);
        uint64_t sum = (ua << 32) - ua + static_cast<uint64_t>(b - a) * t;
        return static_cast<int64_t>(sum) >> 32;
    }
    __int128 sum = static_cast<__int128>(a) * static_cast<__int128>(0xFFFFFFFFu - t) +
                   static_cast<__int128>(b) * static_cast<__int128>(t);
    return static_cast<int64_t>(sum >> 32);
}

constexpr uint64_t unit_step = uint64_t{1} << 32;

template <bool mix> void store(st_sample *out, const st_sample &v)
{
    if constexpr (mix) {
        out->l = saturating_add(out->l, v.l);
        out->r = saturating_add(out->r, v.r);
    } else {
        *out = v;
    }
}

// How many outputs from opos on have both input frames within the avail
// frames from ipos on (the earlier one at ipos - 1) and stay below the
// position wrap, capped at room.
size_t steady_run(uint64_t opos, uint64_t opos_inc, uint32_t ipos, size_t avail, size_t room)
{
    // Output j uses frames (opos + j x inc) >> 32 and the one after it; that
    // index must stay below ipos - 1 + avail and below 65536.
    uint64_t limit = MIN(uint64_t(ipos) - 1 + avail, uint64_t{65536}) << 32;
    if (opos >= limit) {
        return 0;
    }
    uint64_t n = (limit - opos + opos_inc - 1) / opos_inc;
    return size_t(MIN(n, uint64_t(room)));
}

// One output from the pair at base[at >> 32] and the frame after it.
template <bool mix> void steady_one(const st_sample *base, st_sample *out, uint64_t at)
{
    const st_sample *a = base + (at >> 32);
    uint64_t t = at & 0xFFFFFFFF;
    store<mix>(out, {.l = interpolate(a[0].l, a[1].l, t), .r = interpolate(a[0].r, a[1].r, t)});
}

// n outputs at input positions at, at + inc, ... relative to base, two at a
// time in 256-bit lanes: the same 64-bit interpolation and saturating sum as
// the scalar path, which takes any pair with a frame beyond +-2^31.
template <bool mix>
void steady_flow(const st_sample *base, st_sample *obuf, uint64_t at, uint64_t inc, size_t n)
{
    const __m256i bias = _mm256_set1_epi64x(int64_t{1} << 31);
    const __m256i sign = _mm256_set1_epi64x(INT64_MIN);
    const __m256i span =
        _mm256_set1_epi64x(static_cast<int64_t>((uint64_t{1} << 32) ^ (uint64_t{1} << 63)));
    size_t j = 0;
    for (; j + 2 <= n; j += 2, at += 2 * inc) {
        uint64_t at1 = at + inc;
        // Each load is one output's pair: {a.l, a.r, b.l, b.r}.
        __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + (at >> 32)));
        __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + (at1 >> 32)));
        // Frames within +-2^31: v + 2^31 no more than 2^32 as unsigned.
        __m256i far0 = _mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_add_epi64(x0, bias), sign), span);
        __m256i far1 = _mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_add_epi64(x1, bias), sign), span);
        if (!_mm256_testz_si256(_mm256_or_si256(far0, far1), _mm256_or_si256(far0, far1)))
            [[unlikely]] {
            steady_one<mix>(base, obuf + j, at);
            steady_one<mix>(base, obuf + j + 1, at1);
            continue;
        }
        __m256i a = _mm256_permute2x128_si256(x0, x1, 0x20);
        __m256i b = _mm256_permute2x128_si256(x0, x1, 0x31);
        // Only the low 32 bits of each lane take part in the products.
        __m256i t = _mm256_set_epi64x(static_cast<int64_t>(at1), static_cast<int64_t>(at1),
                                      static_cast<int64_t>(at), static_cast<int64_t>(at));
        // a x 0xFFFFFFFF + (b - a) x t modulo 2^64.
        __m256i d = _mm256_sub_epi64(b, a);
        __m256i dt =
            _mm256_add_epi64(_mm256_mul_epu32(d, t),
                             _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(d, 32), t), 32));
        __m256i sum = _mm256_add_epi64(_mm256_sub_epi64(_mm256_slli_epi64(a, 32), a), dt);
        // The arithmetic shift by 32: the result fits 32 bits signed.
        __m256i v =
            _mm256_blend_epi32(_mm256_srli_epi64(sum, 32), _mm256_srai_epi32(sum, 31), 0xAA);
        __m256i *out = reinterpret_cast<__m256i *>(obuf + j);
        if constexpr (mix) {
            __m256i o = _mm256_loadu_si256(out);
            __m256i r = _mm256_add_epi64(o, v);
            // A sum that overflows saturates on the scalar path.
            __m256i over = _mm256_and_si256(_mm256_xor_si256(o, r), _mm256_xor_si256(v, r));
            if (!_mm256_testz_si256(over, sign)) [[unlikely]] {
                steady_one<mix>(base, obuf + j, at);
                steady_one<mix>(base, obuf + j + 1, at1);
                continue;
            }
            v = r;
        }
        _mm256_storeu_si256(out, v);
    }
    if (j < n) {
        steady_one<mix>(base, obuf + j, at);
    }
}

template <bool mix>
void rate_flow(void *opaque, st_sample *ibuf, st_sample *obuf, size_t *isamp, size_t *osamp)
{
    struct rate *rate = static_cast<struct rate *>(opaque);
    if (rate->opos_inc == unit_step) {
        size_t n = MIN(*isamp, *osamp);
        for (size_t i = 0; i < n; i++) {
            store<mix>(&obuf[i], ibuf[i]);
        }
        *isamp = n;
        *osamp = n;
        return;
    }
    if (!*isamp) {
        *osamp = 0;
        return;
    }
    st_sample *istart = ibuf, *iend = ibuf + *isamp;
    st_sample *ostart = obuf, *oend = obuf + *osamp;
    // The state lives in locals while the loop runs: the samples are 64-bit
    // integers too, so each store would otherwise make the compiler read the
    // state again.
    uint64_t opos = rate->opos;
    const uint64_t opos_inc = rate->opos_inc;
    uint32_t ipos = rate->ipos;
    st_sample ilast = rate->ilast;
    bool input_done = false;
    while (!input_done) {
        while (ipos <= (opos >> 32)) {
            ilast = *ibuf++;
            ipos++;
            if (ibuf >= iend) {
                input_done = true;
                break;
            }
        }
        if (input_done || obuf >= oend) {
            break;
        }
        if (ibuf > istart && ipos <= 65536 && ipos == (opos >> 32) + 1) {
            // Steady state: the earlier frame of each pair is ibuf[-1], so a
            // run of outputs indexes the input directly, up to the end of
            // either buffer or the position wrap.
            size_t n = steady_run(opos, opos_inc, ipos, size_t(iend - ibuf), size_t(oend - obuf));
            uint64_t at = opos - (uint64_t(ipos - 1) << 32);
            steady_flow<mix>(ibuf - 1, obuf, at, opos_inc, n);
            opos += n * opos_inc;
            if (n) {
                // Where the consumption step would stand after the last one.
                uint64_t last = (opos - opos_inc) >> 32;
                ibuf += last + 1 - ipos;
                ipos = static_cast<uint32_t>(last + 1);
                ilast = ibuf[-1];
                obuf += n;
                continue;
            }
        }
        st_sample icur = *ibuf;
        if (ipos > 65536) {
            ipos = 1;
            opos &= 0xFFFFFFFF;
        }
        uint64_t t = opos & 0xFFFFFFFF;
        st_sample out = {.l = interpolate(ilast.l, icur.l, t),
                         .r = interpolate(ilast.r, icur.r, t)};
        store<mix>(obuf++, out);
        opos += opos_inc;
    }
    rate->opos = opos;
    rate->ipos = ipos;
    rate->ilast = ilast;
    *isamp = ibuf - istart;
    *osamp = obuf - ostart;
}

} // namespace

t_sample *mixeng_conv[2][2][2][3];
f_sample *mixeng_clip[2][2][2][3];
t_sample *mixeng_conv_float[2][2];
f_sample *mixeng_clip_float[2][2];
static const bool tables_filled = fill_tables();

void *st_rate_start(int inrate, int outrate)
{
    (void)tables_filled;
    struct rate *rate = g_new0(struct rate, 1);
    rate->opos_inc = (static_cast<uint64_t>(static_cast<uint32_t>(inrate)) << 32) /
                     static_cast<uint64_t>(outrate);
    return rate;
}

void st_rate_stop(void *opaque)
{
    g_free(opaque);
}

void st_rate_flow(void *opaque, st_sample *ibuf, st_sample *obuf, size_t *isamp, size_t *osamp)
{
    rate_flow<false>(opaque, ibuf, obuf, isamp, osamp);
}

void st_rate_flow_mix(void *opaque, st_sample *ibuf, st_sample *obuf, size_t *isamp, size_t *osamp)
{
    rate_flow<true>(opaque, ibuf, obuf, isamp, osamp);
}

uint32_t st_rate_frames_out(void *opaque, uint32_t frames_in)
{
    struct rate *rate = static_cast<struct rate *>(opaque);
    if (rate->opos_inc == unit_step) {
        return frames_in;
    }
    if (!frames_in) {
        return 0;
    }
    uint32_t ipos_end = rate->ipos - 1 + frames_in;
    uint64_t opos_end = static_cast<uint64_t>(ipos_end) << 32;
    if (rate->opos >= opos_end + rate->opos_inc) {
        return 0;
    }
    uint64_t delta = opos_end - rate->opos + rate->opos_inc;
    uint64_t frames = delta / rate->opos_inc;
    return static_cast<uint32_t>(delta % rate->opos_inc ? frames : frames - 1);
}

uint32_t st_rate_frames_in(void *opaque, uint32_t frames_out)
{
    struct rate *rate = static_cast<struct rate *>(opaque);
    if (rate->opos_inc == unit_step) {
        return frames_out;
    }
    uint64_t start, start_index;
    if (frames_out) {
        start = rate->opos;
        start_index = rate->ipos;
    } else {
        uint64_t offset = (rate->opos_inc + 0xFFFFFFFFu) & ~uint64_t{0xFFFFFFFF};
        start = rate->opos + offset;
        start_index = rate->ipos + (offset >> 32);
    }
    uint64_t opos_end = start - rate->opos_inc + rate->opos_inc * frames_out;
    uint64_t limit = static_cast<uint64_t>(static_cast<uint32_t>(opos_end >> 32)) + 2;
    return start_index < limit ? static_cast<uint32_t>(limit - start_index) : 0;
}

void mixeng_clear(st_sample *buf, int len)
{
    for (int i = 0; i < len; i++) {
        buf[i] = {};
    }
}

void mixeng_volume(st_sample *buf, int len, struct mixeng_volume *vol)
{
    if (vol->mute) {
        mixeng_clear(buf, len);
        return;
    }
    constexpr int64_t unit = int64_t{1} << 32;
    if (vol->l == unit && vol->r == unit) {
        // Full volume: (x * 2^32) >> 32 is x.
        return;
    }
    for (int i = 0; i < len; i++) {
        buf[i].l = static_cast<int64_t>((static_cast<__int128>(buf[i].l) * vol->l) >> 32);
        buf[i].r = static_cast<int64_t>((static_cast<__int128>(buf[i].r) * vol->r) >> 32);
    }
}

void audio_sample_to_uint64(const void *samples, int pos, uint64_t *left, uint64_t *right)
{
    const st_sample *sample = static_cast<const st_sample *>(samples) + pos;
    *left = sample->l;
    *right = sample->r;
}

void audio_sample_from_uint64(void *samples, int pos, uint64_t left, uint64_t right)
{
    st_sample *sample = static_cast<st_sample *>(samples) + pos;
    sample->l = left;
    sample->r = right;
}
