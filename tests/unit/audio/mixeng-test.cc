// Sample conversion, clipping, volume and rate conversion, against the
// format table's edge values and against sox as an independent converter.
#include <gtest/gtest.h>

#include "util/osdep.h"
#include "audio/mixeng.h"
#include "test-util.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// [stereo][signed][swap][size] for a format name.
struct Fmt {
    bool sign;
    int size;
    int bytes;
};
constexpr Fmt U8{false, 0, 1}, S8{true, 0, 1}, U16{false, 1, 2}, S16{true, 1, 2}, U32{false, 2, 4},
    S32{true, 2, 4};

int64_t conv1(Fmt f, bool swap, const std::vector<uint8_t> &bytes)
{
    st_sample s;
    mixeng_conv[0][f.sign][swap][f.size](&s, bytes.data(), 1);
    EXPECT_EQ(s.l, s.r);
    return s.l;
}

std::vector<uint8_t> clip1(Fmt f, bool swap, int64_t l, int64_t r, bool stereo)
{
    std::vector<uint8_t> out(f.bytes * (stereo ? 2 : 1));
    st_sample s{.l = l, .r = r};
    mixeng_clip[stereo][f.sign][swap][f.size](out.data(), &s, 1);
    return out;
}

std::vector<uint8_t> le(uint64_t v, int n)
{
    std::vector<uint8_t> b(n);
    for (int i = 0; i < n; i++) {
        b[i] = uint8_t(v >> (8 * i));
    }
    return b;
}

std::vector<uint8_t> be(uint64_t v, int n)
{
    std::vector<uint8_t> b = le(v, n);
    std::reverse(b.begin(), b.end());
    return b;
}

constexpr int64_t P31 = int64_t{1} << 31;

// Every mapping of the format table at its edges: the low and high
// saturation (the high limit is x >= 0x7FFFFFFF, so 0x7FFFFFFF itself
// saturates), arithmetic shifts of negative values, unsigned offsets.
TEST(MixengTest, FormatTableEdges)
{
    struct Row {
        const char *what;
        Fmt f;
        uint64_t in;      // stream sample
        int64_t internal; // its internal value
    } rows[] = {
        {"s8 -128", S8, 0x80, -P31},
        {"s8 127", S8, 0x7F, int64_t{127} << 24},
        {"u8 128", U8, 128, 0},
        {"u8 0", U8, 0, -P31},
        {"u8 255", U8, 255, int64_t{127} << 24},
        {"s16 -32768", S16, 0x8000, -P31},
        {"s16 32767", S16, 0x7FFF, 2147418112},
        {"u16 32768", U16, 0x8000, 0},
        {"u16 0", U16, 0, -P31},
        {"s32 min", S32, 0x80000000u, -P31},
        {"s32 max", S32, 0x7FFFFFFF, 0x7FFFFFFF},
        {"u32 0", U32, 0, -P31},
        {"u32 2^31", U32, 0x80000000u, 0},
        {"u32 max", U32, 0xFFFFFFFFu, 0x7FFFFFFF},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(conv1(r.f, false, le(r.in, r.f.bytes)), r.internal) << r.what;
        // The round trip is exact for every value except where the high
        // limit saturates (0x7FFFFFFF clips to the maximum, which is the
        // same number for 32-bit formats).
        EXPECT_EQ(clip1(r.f, false, r.internal, r.internal, false), le(r.in, r.f.bytes)) << r.what;
    }

    struct ClipRow {
        const char *what;
        Fmt f;
        int64_t x;
        uint64_t out;
    } clips[] = {
        {"s8 at high limit", S8, 0x7FFFFFFF, 127},
        {"s8 just below", S8, 0x7FFFFFFE, 127}, // >> 24 gives 127 as well
        {"s8 below low", S8, -P31 - 1, 0x80},
        {"s8 -1 shifts down", S8, -1, 0xFF},
        {"u8 high", U8, int64_t{1} << 40, 255},
        {"u8 low", U8, -(int64_t{1} << 40), 0},
        {"u8 -1", U8, -1, 127},
        {"s16 high", S16, 0x7FFFFFFF, 0x7FFF},
        {"s16 -1", S16, -1, 0xFFFF},
        {"s16 low", S16, -P31 - 1, 0x8000},
        {"u16 high", U16, 0x7FFFFFFF, 0xFFFF},
        {"u16 low", U16, -P31 - 1, 0},
        {"s32 high", S32, int64_t{1} << 40, 0x7FFFFFFF},
        {"s32 low", S32, -(int64_t{1} << 40), 0x80000000u},
        {"u32 high", U32, int64_t{1} << 40, 0xFFFFFFFFu},
        {"u32 low", U32, -(int64_t{1} << 40), 0},
        {"u32 -1", U32, -1, 0x7FFFFFFF},
    };
    for (const ClipRow &c : clips) {
        EXPECT_EQ(clip1(c.f, false, c.x, c.x, true), [&] {
            auto v = le(c.out, c.f.bytes);
            v.insert(v.end(), v.begin(), v.end());
            return v;
        }()) << c.what;
    }
}

TEST(MixengTest, MonoMeanAndSwapVariantsSwapEverything)
{
    // Two full-scale voices: 2^32 - 2^17 clips to 32767.
    int64_t full = 2147418112;
    EXPECT_EQ(clip1(S16, false, 2 * full, 2 * full, true),
              (std::vector<uint8_t>{0xFF, 0x7F, 0xFF, 0x7F}));

    // A mono destination takes the mean of the channels, so a mono source
    // (l = r) keeps its level and a stereo source is not doubled.
    struct MonoRow {
        const char *what;
        int64_t l, r;
        uint16_t out;
    } monos[] = {
        {"l = r = 2^30 is 2^30", int64_t{1} << 30, int64_t{1} << 30, 0x4000},
        {"l = r = 2^29 is 2^29", int64_t{1} << 29, int64_t{1} << 29, 0x2000},
        {"full scale on both", full, full, 0x7FFF},
        {"full scale left only", full, 0, 0x3FFF},
        {"full scale right only", 0, full, 0x3FFF},
        {"opposite full scale cancels", full, -full, 0},
        {"negative full scale", -P31, -P31, 0x8000},
        {"int64 max on both", INT64_MAX, INT64_MAX, 0x7FFF},
        {"int64 min on both", INT64_MIN, INT64_MIN, 0x8000},
        {"int64 max and min", INT64_MAX, INT64_MIN, 0},
        {"int64 max and -1", INT64_MAX, -1, 0x7FFF},
    };
    for (const MonoRow &m : monos) {
        EXPECT_EQ(clip1(S16, false, m.l, m.r, false), le(m.out, 2)) << m.what;
    }

    // Mono card format into the same mono host format gives the guest's
    // bytes back for every value (a sum would double and clip them).
    for (Fmt f : {U8, S8, S16, U16}) {
        int count = f.bytes == 1 ? 256 : 65536;
        for (int v = 0; v < count; v++) {
            auto bytes = le(uint64_t(v), f.bytes);
            st_sample s;
            mixeng_conv[0][f.sign][0][f.size](&s, bytes.data(), 1);
            std::vector<uint8_t> out(f.bytes);
            mixeng_clip[0][f.sign][0][f.size](out.data(), &s, 1);
            ASSERT_EQ(out, bytes) << "sign " << f.sign << " size " << f.size << " value " << v;
        }
    }
    for (float x : {0.5f, -0.5f, 0.25f, -1.0f, 0.999f}) {
        st_sample s;
        mixeng_conv_float[0][0](&s, &x, 1);
        float out;
        mixeng_clip_float[0][0](&out, &s, 1);
        EXPECT_EQ(out, x);
    }

    // Big-endian S16: 0x12 0x34 is 0x1234; saturation stored as 7F FF.
    EXPECT_EQ(conv1(S16, true, {0x12, 0x34}), int64_t{0x1234} << 16);
    EXPECT_EQ(clip1(S16, true, P31, P31, false), (std::vector<uint8_t>{0x7F, 0xFF}));
    EXPECT_EQ(conv1(U32, true, be(0x80000001u, 4)), 1);
    EXPECT_EQ(clip1(U16, true, -P31 - 5, 0, true), (std::vector<uint8_t>{0, 0, 0x80, 0}));
    // 8-bit formats have one byte order.
    EXPECT_EQ(mixeng_conv[1][0][1][0], mixeng_conv[1][0][0][0]);
    EXPECT_EQ(mixeng_clip[0][1][1][0], mixeng_clip[0][1][0][0]);
    EXPECT_NE(mixeng_conv[1][1][1][1], mixeng_conv[1][1][0][1]);

    // Stereo conversion keeps the channels apart.
    int16_t lr[2] = {100, -200};
    st_sample s;
    mixeng_conv[1][1][0][1](&s, lr, 1);
    EXPECT_EQ(s.l, 100 << 16);
    EXPECT_EQ(s.r, -200 * 65536);
}

TEST(MixengTest, FloatConversionDoesNotSaturateButStaysDefined)
{
    float v = 1.5f;
    st_sample s;
    mixeng_conv_float[0][0](&s, &v, 1);
    EXPECT_EQ(s.l, 3221225472);
    float out;
    mixeng_clip_float[0][0](&out, &s, 1);
    EXPECT_EQ(out, 1.5f); // the mono clip keeps a mono frame's level
    float pair[2];
    mixeng_clip_float[1][0](pair, &s, 1);
    EXPECT_EQ(pair[0], 1.5f);

    // Beyond the int64 range the conversion saturates (under UBSan a plain
    // cast would be reported); volume and interpolation stay defined too.
    float huge[4] = {1e30f, -1e30f, 1e30f, -1e30f};
    st_sample f[2];
    mixeng_conv_float[1][0](f, huge, 2);
    EXPECT_EQ(f[0].l, INT64_MAX);
    EXPECT_EQ(f[0].r, INT64_MIN);
    struct mixeng_volume vol = {.mute = 0, .r = int64_t{1} << 32, .l = int64_t{1} << 31};
    mixeng_volume(f, 2, &vol);
    EXPECT_EQ(f[0].r, INT64_MIN);
    EXPECT_EQ(f[0].l, INT64_MAX / 2);
    void *rate = st_rate_start(44100, 48000);
    st_sample in[8], mix[16] = {};
    for (int i = 0; i < 8; i++) {
        in[i] = {.l = i % 2 ? INT64_MAX : INT64_MIN, .r = INT64_MAX};
    }
    size_t isamp = 8, osamp = 16;
    st_rate_flow_mix(rate, in, mix, &isamp, &osamp);
    st_rate_flow_mix(rate, in, mix, &isamp, &osamp); // sums saturate
    EXPECT_GT(osamp, 0u);
    st_rate_stop(rate);

    // Byte-swapped floats swap the 32-bit pattern.
    uint32_t bits;
    memcpy(&bits, &v, 4);
    bits = __builtin_bswap32(bits);
    mixeng_conv_float[0][1](&s, &bits, 1);
    EXPECT_EQ(s.l, 3221225472);
}

TEST(MixengTest, Volume)
{
    st_sample f[2] = {{.l = 1000, .r = -1000}, {.l = -7, .r = 7}};
    struct mixeng_volume unity = {.mute = 0, .r = int64_t{1} << 32, .l = int64_t{1} << 32};
    mixeng_volume(f, 2, &unity);
    EXPECT_EQ(f[0].l, 1000);
    EXPECT_EQ(f[1].l, -7);
    struct mixeng_volume half = {.mute = 0, .r = int64_t{1} << 31, .l = 0};
    mixeng_volume(f, 2, &half);
    EXPECT_EQ(f[0].l, 0);
    EXPECT_EQ(f[0].r, -500);
    EXPECT_EQ(f[1].r, 3);
    EXPECT_EQ(f[1].l, 0);
    st_sample g = {.l = 5, .r = 6};
    struct mixeng_volume muted = unity;
    muted.mute = 1;
    mixeng_volume(&g, 1, &muted);
    EXPECT_EQ(g.l, 0);
    EXPECT_EQ(g.r, 0);
}

std::vector<int64_t> flow(struct rate *r, std::vector<int64_t> in, size_t room, size_t *consumed)
{
    std::vector<st_sample> ib, ob(room);
    for (int64_t v : in) {
        ib.push_back({.l = v, .r = v});
    }
    size_t isamp = ib.size(), osamp = room;
    st_rate_flow(r, ib.data(), ob.data(), &isamp, &osamp);
    *consumed = isamp;
    std::vector<int64_t> out;
    for (size_t i = 0; i < osamp; i++) {
        EXPECT_EQ(ob[i].l, ob[i].r);
        out.push_back(ob[i].l);
    }
    return out;
}

TEST(MixengTest, RateConversion)
{
    auto *up = static_cast<struct rate *>(st_rate_start(1, 2));
    EXPECT_EQ(up->opos_inc, uint64_t{1} << 31);
    size_t consumed;
    EXPECT_EQ(flow(up, {0, 1000, 2000, 3000}, 10, &consumed),
              (std::vector<int64_t>{0, 500, 999, 1499, 1999, 2499}));
    EXPECT_EQ(consumed, 4u);
    EXPECT_EQ(up->ilast.l, 3000);
    st_rate_stop(up);

    auto *down = static_cast<struct rate *>(st_rate_start(2, 1));
    EXPECT_EQ(flow(down, {0, 1000, 2000, 3000, 4000}, 10, &consumed),
              (std::vector<int64_t>{0, 1999}));
    EXPECT_EQ(consumed, 5u);
    st_rate_stop(down);

    auto *r = static_cast<struct rate *>(st_rate_start(44100, 48000));
    EXPECT_EQ(r->opos_inc, 3946001203u);
    st_rate_stop(r);

    // Equal rates copy one to one and leave the state alone.
    auto *same = static_cast<struct rate *>(st_rate_start(48000, 48000));
    same->opos = 12345;
    same->ipos = 7;
    EXPECT_EQ(flow(same, {5, 6, 7}, 2, &consumed), (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(same->opos, 12345u);
    EXPECT_EQ(same->ipos, 7u);
    EXPECT_EQ(st_rate_frames_in(same, 99), 99u);
    EXPECT_EQ(st_rate_frames_out(same, 99), 99u);
    st_rate_stop(same);

    // No input: nothing produced.
    auto *z = static_cast<struct rate *>(st_rate_start(1, 2));
    EXPECT_TRUE(flow(z, {}, 4, &consumed).empty());
    st_rate_stop(z);
}

// The input index wraps at 65536 without a jump in the output.
TEST(MixengTest, InputIndexWraps)
{
    auto *r = static_cast<struct rate *>(st_rate_start(3, 2));
    std::vector<st_sample> in(70000), out(50000);
    for (size_t i = 0; i < in.size(); i++) {
        in[i] = {.l = int64_t(i) << 16, .r = int64_t(i) << 16};
    }
    size_t isamp = in.size(), osamp = out.size();
    st_rate_flow(r, in.data(), out.data(), &isamp, &osamp);
    EXPECT_LT(r->ipos, 65537u);
    for (size_t i = 1; i < osamp; i++) {
        int64_t step = out[i].l - out[i - 1].l;
        ASSERT_NEAR(double(step), 1.5 * 65536, 2) << i;
    }
    st_rate_stop(r);
}

// The two frame-count formulas against the converter itself: frames_out
// says how many outputs N more inputs give, frames_in how many inputs M
// outputs need (with M = 0: the inputs needed before the next output).
TEST(MixengTest, FrameCountsMatchTheConverter)
{
    for (auto [in_rate, out_rate] :
         {std::pair{8000, 44100}, {44100, 48000}, {48000, 44100}, {1, 2}, {2, 1}, {22050, 44100}}) {
        auto *r = static_cast<struct rate *>(st_rate_start(in_rate, out_rate));
        for (int round = 0; round < 20; round++) {
            for (uint32_t m : {0u, 1u, 7u, 100u}) {
                uint32_t need = st_rate_frames_in(r, m);
                struct rate copy = *r;
                std::vector<st_sample> ib(need + 1), ob(m + 1);
                size_t isamp = need, osamp = m ? m : 1;
                st_rate_flow(&copy, ib.data(), ob.data(), &isamp, &osamp);
                if (m) {
                    // Enough input for M outputs, and one frame less is not.
                    EXPECT_EQ(osamp, m) << in_rate << "->" << out_rate << " m=" << m;
                    copy = *r;
                    isamp = need - 1;
                    osamp = m;
                    st_rate_flow(&copy, ib.data(), ob.data(), &isamp, &osamp);
                    EXPECT_LT(osamp, m) << in_rate << "->" << out_rate << " m=" << m;
                }
                EXPECT_LE(isamp, need) << in_rate << "->" << out_rate << " m=" << m;
            }
            for (uint32_t n : {1u, 3u, 50u}) {
                uint32_t got = st_rate_frames_out(r, n);
                struct rate copy = *r;
                std::vector<st_sample> ib(n), ob(1000);
                size_t isamp = n, osamp = 1000;
                st_rate_flow(&copy, ib.data(), ob.data(), &isamp, &osamp);
                EXPECT_EQ(osamp, got) << in_rate << "->" << out_rate << " n=" << n;
            }
            // Advance the state by a few frames.
            std::vector<st_sample> ib(3), ob(10);
            size_t isamp = 3, osamp = 10;
            st_rate_flow(r, ib.data(), ob.data(), &isamp, &osamp);
        }
        st_rate_stop(r);
    }
    // The m = 0 case asks for input before any output.
    auto *up = static_cast<struct rate *>(st_rate_start(1, 2));
    EXPECT_EQ(st_rate_frames_in(up, 0), 1u);
    EXPECT_EQ(st_rate_frames_out(up, 0), 0u);
    st_rate_stop(up);
}

// sox without dither widening every u8 and s16 value to s16, s32 and f32
// gives exactly our conversion followed by our clip.
TEST(MixengTest, WideningMatchesSox)
{
    struct Src {
        const char *enc;
        int bits;
        Fmt f;
        int count;
    } srcs[] = {{"unsigned-integer", 8, U8, 256}, {"signed-integer", 16, S16, 65536}};
    struct Dst {
        const char *enc;
        int bits;
    } dsts[] = {{"signed-integer", 16}, {"signed-integer", 32}, {"floating-point", 32}};
    for (const Src &src : srcs) {
        std::string raw;
        for (int v = 0; v < src.count; v++) {
            auto b = le(uint64_t(v), src.f.bytes);
            raw.append(b.begin(), b.end());
        }
        std::vector<st_sample> internal(src.count);
        mixeng_conv[0][src.f.sign][0][src.f.size](internal.data(), raw.data(), src.count);
        {
            std::ofstream("in.raw", std::ios::binary) << raw;
        }
        for (const Dst &dst : dsts) {
            std::string cmd = "sox -D -t raw -r 8000 -c 1 -e " + std::string(src.enc) + " -b " +
                              std::to_string(src.bits) + " in.raw -t raw -e " + dst.enc + " -b " +
                              std::to_string(dst.bits) + " out.raw 2>&1";
            ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
            std::ifstream f("out.raw", std::ios::binary);
            std::string theirs((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
            std::string ours(size_t(src.count) * dst.bits / 8, '\0');
            // A mono frame (l = r) into a mono clip.
            if (dst.enc[0] == 'f') {
                mixeng_clip_float[0][0](ours.data(), internal.data(), src.count);
            } else {
                mixeng_clip[0][1][0][dst.bits / 16](ours.data(), internal.data(), src.count);
            }
            EXPECT_TRUE(ours == theirs) << src.enc << src.bits << " -> " << dst.enc << dst.bits;
        }
    }
}

// Narrowing: sox rounds where we shift, so only the table's own values hold:
// s16 -> u8 keeps the high byte, arithmetic for negative samples.
TEST(MixengTest, NarrowingShiftsDown)
{
    int16_t v[4] = {-32768, -1, 255, 32767};
    st_sample s[4];
    mixeng_conv[0][1][0][1](s, v, 4);
    uint8_t out[4];
    mixeng_clip[0][0][0][0](out, s, 4);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 127);
    EXPECT_EQ(out[2], 128);
    EXPECT_EQ(out[3], 255);
}

} // namespace

namespace
{

// The converter written plainly, one output at a time: the reference that
// the engine's run loop must match in every output and in its state.
int64_t ref_interpolate(int64_t a, int64_t b, uint64_t t)
{
    __int128 sum = static_cast<__int128>(a) * static_cast<__int128>(0xFFFFFFFFu - t) +
                   static_cast<__int128>(b) * static_cast<__int128>(t);
    return static_cast<int64_t>(sum >> 32);
}

int64_t ref_add(int64_t a, int64_t b)
{
    int64_t r;
    return !__builtin_add_overflow(a, b, &r) ? r : b < 0 ? INT64_MIN : INT64_MAX;
}

void ref_flow(struct rate *rate, bool mix, const st_sample *ibuf, st_sample *obuf, size_t *isamp,
              size_t *osamp)
{
    const st_sample *istart = ibuf, *iend = ibuf + *isamp;
    st_sample *ostart = obuf, *oend = obuf + *osamp;
    if (!*isamp) {
        *osamp = 0;
        return;
    }
    for (;;) {
        bool done = false;
        while (rate->ipos <= (rate->opos >> 32)) {
            rate->ilast = *ibuf++;
            rate->ipos++;
            if (ibuf >= iend) {
                done = true;
                break;
            }
        }
        if (done || obuf >= oend) {
            break;
        }
        if (rate->ipos > 65536) {
            rate->ipos = 1;
            rate->opos &= 0xFFFFFFFF;
        }
        uint64_t t = rate->opos & 0xFFFFFFFF;
        st_sample v = {.l = ref_interpolate(rate->ilast.l, ibuf->l, t),
                       .r = ref_interpolate(rate->ilast.r, ibuf->r, t)};
        *obuf = mix ? st_sample{.l = ref_add(obuf->l, v.l), .r = ref_add(obuf->r, v.r)} : v;
        obuf++;
        rate->opos += rate->opos_inc;
    }
    *isamp = ibuf - istart;
    *osamp = obuf - ostart;
}

} // namespace

// Every rate pair the cards use, in chunks of odd and even sizes, plain and
// mixed into a buffer that already holds sound: outputs, counts and state
// equal the plain loop's. Inputs near the int64 limits and mix buffers near
// them take the slow paths inside a run; the long case crosses the wrap of
// the input index.
TEST(MixengTest, RateConversionMatchesPlainLoop)
{
    uint64_t seed = 0x9E3779B97F4A7C15u;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    auto sample = [&](int kind) -> int64_t {
        uint64_t x = next();
        switch (kind) {
        case 0: // within the integer formats' range
            return int64_t(int32_t(x));
        case 1: // mostly in range, now and then at the limits
            return x % 61 == 0 ? (x & 256 ? INT64_MAX : INT64_MIN) : int64_t(int32_t(x));
        default: // anywhere
            return int64_t(x);
        }
    };
    const std::pair<int, int> rates[] = {
        {48000, 44100}, {44100, 48000}, {8000, 44100}, {22050, 44100}, {32000, 48000},
        {3, 2},         {2, 3},         {1, 2},        {11025, 48000}, {47999, 48000}};
    for (auto [in_rate, out_rate] : rates) {
        for (int kind = 0; kind < 3; kind++) {
            for (bool mix : {false, true}) {
                auto *got = static_cast<struct rate *>(st_rate_start(in_rate, out_rate));
                auto *want = static_cast<struct rate *>(st_rate_start(in_rate, out_rate));
                size_t total = kind == 0 && !mix ? 140000 : 6000;
                for (size_t done = 0; done < total;) {
                    size_t ilen = 1 + next() % 700, olen = next() % 800;
                    std::vector<st_sample> in(ilen), out(olen), ref;
                    for (auto &s : in) {
                        s = {.l = sample(kind), .r = sample(kind)};
                    }
                    for (auto &s : out) {
                        s = {.l = sample(kind == 0 ? 1 : kind), .r = sample(kind)};
                    }
                    ref = out;
                    size_t gi = ilen, go = olen, wi = ilen, wo = olen;
                    (mix ? st_rate_flow_mix : st_rate_flow)(got, in.data(), out.data(), &gi, &go);
                    ref_flow(want, mix, in.data(), ref.data(), &wi, &wo);
                    ASSERT_EQ(gi, wi) << in_rate << "->" << out_rate << " at " << done;
                    ASSERT_EQ(go, wo) << in_rate << "->" << out_rate << " at " << done;
                    for (size_t i = 0; i < olen; i++) {
                        ASSERT_EQ(out[i].l, ref[i].l)
                            << in_rate << "->" << out_rate << " frame " << i;
                        ASSERT_EQ(out[i].r, ref[i].r)
                            << in_rate << "->" << out_rate << " frame " << i;
                    }
                    ASSERT_EQ(got->opos, want->opos);
                    ASSERT_EQ(got->ipos, want->ipos);
                    ASSERT_EQ(got->ilast.l, want->ilast.l);
                    ASSERT_EQ(got->ilast.r, want->ilast.r);
                    done += wi;
                }
                st_rate_stop(got);
                st_rate_stop(want);
            }
        }
    }
}

// The engine's writes into the D-Bus voice's ring of 480 frames: at each
// tick the driver takes part of the ring or all of it (a late tick), the
// card's frames go in up to the ring's end and then from its start, as
// many as st_rate_frames_in asks for the room, and what a call leaves of
// them goes in again at the next. The stream the driver takes equals one
// run of the plain loop over the whole input, so no chunk boundary, hand
// over to the tail or state carried between calls shows; 140000 frames
// cross the input index's wrap twice.
TEST(MixengTest, RingWritesMatchOneRunOfThePlainLoop)
{
    constexpr size_t ring_frames = 480, total = 140000;
    std::vector<st_sample> input(total);
    uint64_t seed = 0x2545F4914F6CDD1Du;
    for (size_t i = 0; i < total; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // A 1000 Hz half-scale tone with some noise, at the card's 16 bits.
        double tone = 16384 * std::sin(2 * M_PI * 1000 * double(i) / 48000);
        input[i] = {.l = int64_t(tone + double(int(seed % 65) - 32)) * 65536,
                    .r = int64_t(int16_t(seed >> 32)) * 65536};
    }
    // Frames the driver takes at each tick: on time, a late tick's whole
    // ring, the odd counts that leave the ring's write position anywhere.
    const std::vector<std::vector<size_t>> takes = {
        {480}, {441}, {32, 448}, {479, 1, 480}, {441, 480, 480, 142}, {7, 300, 173, 11}};
    const std::pair<int, int> rates[] = {{48000, 44100}, {44100, 48000}, {22050, 44100},
                                         {8000, 44100},  {32000, 48000}, {11025, 48000}};
    for (auto [in_rate, out_rate] : rates) {
        auto *one = static_cast<struct rate *>(st_rate_start(in_rate, out_rate));
        size_t in_all = total, out_all = 2 * total * size_t(out_rate) / size_t(in_rate) + 2;
        std::vector<st_sample> want(out_all);
        ref_flow(one, false, input.data(), want.data(), &in_all, &out_all);
        st_rate_stop(one);
        for (const auto &take : takes) {
            for (bool wide : {true, false}) {
                auto *rate = static_cast<struct rate *>(st_rate_start(in_rate, out_rate));
                auto flow = [&](const st_sample *in, st_sample *out, size_t *isamp, size_t *osamp) {
                    if (wide) {
                        st_rate_flow_mix(rate, const_cast<st_sample *>(in), out, isamp, osamp);
                    } else {
                        ref_flow(rate, true, in, out, isamp, osamp);
                    }
                };
                std::vector<st_sample> ring(ring_frames, {.l = 0, .r = 0}), got;
                size_t in_pos = 0, rpos = 0, live = 0;
                for (size_t tick = 0; in_pos < total && got.size() < out_all; tick++) {
                    size_t room = ring_frames - live;
                    size_t wpos = (rpos + live) % ring_frames;
                    size_t in_max =
                        MIN(size_t(st_rate_frames_in(rate, uint32_t(room))), total - in_pos);
                    size_t i1 = in_max, o1 = MIN(room, ring_frames - wpos);
                    flow(input.data() + in_pos, ring.data() + wpos, &i1, &o1);
                    in_pos += i1;
                    live += o1;
                    if (i1 < in_max && wpos + o1 == ring_frames) {
                        size_t i2 = in_max - i1, o2 = room - o1;
                        flow(input.data() + in_pos, ring.data(), &i2, &o2);
                        in_pos += i2;
                        live += o2;
                    }
                    for (size_t n = MIN(take[tick % take.size()], live); n; n--, live--) {
                        got.push_back(ring[rpos]);
                        ring[rpos] = {.l = 0, .r = 0};
                        rpos = (rpos + 1) % ring_frames;
                    }
                }
                ASSERT_GT(got.size(), out_all - 2 * ring_frames);
                for (size_t i = 0; i < got.size(); i++) {
                    ASSERT_TRUE(got[i].l == want[i].l && got[i].r == want[i].r)
                        << in_rate << "->" << out_rate << (wide ? " engine" : " plain loop")
                        << ", takes from " << take[0] << ": frame " << i << " " << got[i].l
                        << " against " << want[i].l;
                }
                st_rate_stop(rate);
            }
        }
    }
}

// Every 16-bit value through the stereo and mono converters, at each
// length up to a few frames so that both the pairs and the odd tail run.
TEST(MixengTest, S16ConversionCoversEveryValue)
{
    std::vector<int16_t> all(65536 + 2);
    for (size_t i = 0; i < all.size(); i++) {
        all[i] = int16_t(i * 40503u);
    }
    for (size_t len : {size_t(1), size_t(2), size_t(3), size_t(7), all.size() / 2}) {
        std::vector<st_sample> st(len + 1, {.l = 77, .r = 77});
        mixeng_conv[1][1][0][1](st.data(), all.data(), int(len));
        for (size_t i = 0; i < len; i++) {
            ASSERT_EQ(st[i].l, int64_t{all[2 * i]} * 65536) << i;
            ASSERT_EQ(st[i].r, int64_t{all[2 * i + 1]} * 65536) << i;
        }
        EXPECT_EQ(st[len].l, 77); // nothing written past the end
    }
}
