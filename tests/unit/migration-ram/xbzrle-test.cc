// XBZRLE deltas and their page cache: the encoders' output for known page
// pairs and against an encoder written separately from the format, the
// decoder's refusals of malformed deltas (a refused delta changes nothing,
// and no delta writes outside the page), and the cache's sizing and
// eviction rule.
#include "util/osdep.h"
#include "migration/page_cache.h"
#include "migration/xbzrle.h"
#include "util/cpuinfo.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
constexpr int P = 4096;

using Encoder = int (*)(uint8_t *, uint8_t *, int, uint8_t *, int);

bool host_has_avx512bw()
{
    return cpuinfo_init() & CPUINFO_AVX512BW;
}

// Pages on 4-byte boundaries, as the word encoder needs.
struct PagePair {
    alignas(64) uint8_t old_page[P];
    alignas(64) uint8_t new_page[P];
    alignas(64) uint8_t out[P];
};

// The delta of OLD against NEW through ENC, or nullopt-like -1 in LEN.
Bytes encode(Encoder enc, PagePair &pp, int *len)
{
    *len = enc(pp.old_page, pp.new_page, P, pp.out, P);
    return *len > 0 ? Bytes(pp.out, pp.out + *len) : Bytes();
}

TEST(XbzrleTest, KnownPairsEncodeToTheirDeltas)
{
    struct Case {
        const char *what;
        std::vector<int> changed;
        int len;         // expected result
        Bytes prefix;    // the delta's leading bytes (the run lengths)
        int data_at = 0; // where the changed bytes follow in the delta
    };
    std::vector<int> tens;
    for (int i = 10; i < 20; i++) {
        tens.push_back(i);
    }
    std::vector<int> every_second;
    for (int i = 0; i < P; i += 2) {
        every_second.push_back(i);
    }
    const Case cases[] = {
        {"equal pages", {}, 0, {}},
        {"byte 0", {0}, 3, {0x00, 0x01}, 2},
        {"byte 4095", {4095}, 4, {0xFF, 0x1F, 0x01}, 3},
        {"bytes 10..19", tens, 12, {0x0A, 0x0A}, 2},
        {"every second byte", every_second, -1, {}},
    };
    std::vector<std::pair<const char *, Encoder>> encoders = {{"word", xbzrle_encode_buffer_int},
                                                              {"avx2", xbzrle_encode_buffer_avx2}};
    if (host_has_avx512bw()) {
        encoders.push_back({"avx512", xbzrle_encode_buffer_avx512});
    }
    for (auto &[name, enc] : encoders) {
        for (const Case &c : cases) {
            auto pp = std::make_unique<PagePair>();
            for (int i = 0; i < P; i++) {
                pp->old_page[i] = uint8_t(i * 7 + 3);
            }
            memcpy(pp->new_page, pp->old_page, P);
            for (int at : c.changed) {
                pp->new_page[at] = uint8_t(~pp->old_page[at]);
            }
            int len = 0;
            Bytes d = encode(enc, *pp, &len);
            ASSERT_EQ(len, c.len) << name << ": " << c.what;
            if (len <= 0) {
                continue;
            }
            EXPECT_EQ(Bytes(d.begin(), d.begin() + int(c.prefix.size())), c.prefix)
                << name << ": " << c.what;
            for (size_t k = 0; k < c.changed.size(); k++) {
                EXPECT_EQ(d[c.data_at + k], pp->new_page[c.changed[k]]) << name << ": " << c.what;
            }
            // The decoder restores the new page from the old one.
            Bytes page(pp->old_page, pp->old_page + P);
            EXPECT_EQ(xbzrle_decode_buffer(d.data(), len, page.data(), P), c.changed.back() + 1)
                << c.what;
            EXPECT_EQ(page, Bytes(pp->new_page, pp->new_page + P)) << name << ": " << c.what;
        }
    }
}

TEST(XbzrleTest, MalformedDeltasAreRefusedAndChangeNothing)
{
    struct Case {
        const char *what;
        Bytes delta;
    };
    const Case cases[] = {
        {"a changed run of length 0", {0x00, 0x00}},
        {"a second pair starting with an unchanged run of 0", {0x00, 0x01, 0xAA, 0x00, 0x01, 0xBB}},
        {"a single trailing byte", {0x00, 0x01, 0xAA, 0x05}},
        {"a lone byte", {0x05}},
        {"an unchanged run with a second byte of top bit set", {0x80, 0x80, 0x01, 0xAA}},
        {"a changed run with a second byte of top bit set", {0x00, 0x81, 0x80, 0xAA}},
        {"an unchanged run past the page", {0x81, 0x20, 0x01, 0xAA}},
        {"a changed run past the page", {0xFF, 0x1F, 0x02, 0xAA, 0xBB}},
        {"a run of 0x3FFF bytes", {0x00, 0xFF, 0x7F}},
        {"data past the delta", {0x00, 0x05, 0xAA, 0xBB}},
        {"no room for a changed-run length", {0x00, 0x01, 0xAA, 0x01}},
        {"a good first pair, then a run past the page",
         {0x00, 0x01, 0xAA, 0xFF, 0x1F, 0x02, 0xAA, 0xBB}},
    };
    for (const Case &c : cases) {
        Bytes page(P, 0x5A);
        EXPECT_EQ(xbzrle_decode_buffer(c.delta.data(), int(c.delta.size()), page.data(), P), -1)
            << c.what;
        EXPECT_EQ(page, Bytes(P, 0x5A)) << c.what << ": the page is unchanged";
    }
    // The largest well-formed pair: a changed run to the page's end.
    Bytes whole = {0x00, 0x80, 0x20};
    whole.insert(whole.end(), P, 0x11);
    Bytes page(P, 0);
    EXPECT_EQ(xbzrle_decode_buffer(whole.data(), int(whole.size()), page.data(), P), P);
    EXPECT_EQ(page, Bytes(P, 0x11));
}

// Reads the reference encoder's pairs: old page, new page, int32 length
// (-1: overflow), delta.
struct RefPair {
    Bytes old_page, new_page, delta;
    int len;
};

std::vector<RefPair> reference_pairs(int seed, int count)
{
    std::string cmd = std::string("python3 '") + ZUVO_SOURCE_DIR +
                      "/tests/unit/migration-ram/xbzrle_ref.py' " + std::to_string(seed) + " " +
                      std::to_string(count);
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<RefPair> pairs;
    if (!p) {
        return pairs;
    }
    for (int i = 0; i < count; i++) {
        RefPair r{Bytes(P), Bytes(P), {}, 0};
        int32_t len;
        if (fread(r.old_page.data(), 1, P, p) != size_t(P) ||
            fread(r.new_page.data(), 1, P, p) != size_t(P) || fread(&len, 4, 1, p) != 1) {
            break;
        }
        r.len = len;
        if (len > 0) {
            r.delta.resize(size_t(len));
            if (fread(r.delta.data(), 1, size_t(len), p) != size_t(len)) {
                break;
            }
        }
        pairs.push_back(std::move(r));
    }
    pclose(p);
    return pairs;
}

void expect_same_as_reference(Encoder enc, const char *name)
{
    constexpr int kPairs = 10000;
    std::vector<RefPair> pairs = reference_pairs(1, kPairs);
    ASSERT_EQ(pairs.size(), size_t(kPairs)) << "the reference encoder ran";
    auto pp = std::make_unique<PagePair>();
    int overflows = 0;
    for (size_t i = 0; i < pairs.size(); i++) {
        const RefPair &r = pairs[i];
        memcpy(pp->old_page, r.old_page.data(), P);
        memcpy(pp->new_page, r.new_page.data(), P);
        int len = 0;
        Bytes d = encode(enc, *pp, &len);
        ASSERT_EQ(len, r.len) << name << " pair " << i;
        if (len < 0) {
            overflows++;
            continue;
        }
        ASSERT_EQ(d, r.delta) << name << " pair " << i;
        Bytes page = r.old_page;
        ASSERT_GT(xbzrle_decode_buffer(d.data(), len, page.data(), P), 0) << "pair " << i;
        ASSERT_EQ(page, r.new_page) << "pair " << i;
    }
    // Up to 30 % changed bytes, in runs, fit in a page (overflow has its
    // own vector above).
    EXPECT_EQ(overflows, 0);
}

TEST(XbzrleTest, WordEncoderMatchesTheReferenceEncoder)
{
    expect_same_as_reference(xbzrle_encode_buffer_int, "word");
}

TEST(XbzrleTest, Avx2EncoderMatchesTheReferenceEncoder)
{
    expect_same_as_reference(xbzrle_encode_buffer_avx2, "avx2");
}

TEST(XbzrleTest, Avx512EncoderMatchesTheReferenceEncoder)
{
    if (!host_has_avx512bw()) {
        GTEST_SKIP() << "not run: this host reports no AVX-512BW (or XPZUVO_NO_AVX512 is set)";
    }
    EXPECT_TRUE(xbzrle_uses_avx512());
    expect_same_as_reference(xbzrle_encode_buffer_avx512, "avx512");
}

// Where the delta does not fit, the mask encoders give up exactly where the
// word encoder does: every output size from 0 to two bytes past the
// delta's length, over pages with changes at the start, the end, across
// 64-byte steps and dense enough to overflow a page.
TEST(XbzrleTest, MaskEncodersFailAtTheSameOutputSizesAsTheWordEncoder)
{
    std::vector<std::pair<const char *, Encoder>> encoders = {{"avx2", xbzrle_encode_buffer_avx2}};
    if (host_has_avx512bw()) {
        encoders.push_back({"avx512", xbzrle_encode_buffer_avx512});
    }
    std::mt19937 rng(7);
    auto pp = std::make_unique<PagePair>();
    alignas(64) static uint8_t want[P + 64], got[P + 64];
    for (int pair = 0; pair < 48; pair++) {
        for (auto &b : pp->old_page) {
            b = uint8_t(rng());
        }
        memcpy(pp->new_page, pp->old_page, P);
        // A few runs, one straddling a 64-byte step, one at each end, and
        // for the last pairs every third byte.
        int runs = pair < 40 ? 1 + pair % 8 : P / 3;
        for (int k = 0; k < runs; k++) {
            int at = pair < 40 ? int(rng() % P) : 3 * k;
            int len = pair < 40 ? 1 + int(rng() % 70) : 1;
            for (int i = at; i < at + len && i < P; i++) {
                pp->new_page[i] ^= uint8_t(1 + rng() % 255);
            }
        }
        pp->new_page[0] ^= uint8_t(pair & 1);
        pp->new_page[P - 1] ^= uint8_t((pair >> 1) & 1);
        int full = xbzrle_encode_buffer_int(pp->old_page, pp->new_page, P, want, P + 64);
        int top = full < 0 ? P + 64 : full + 2;
        for (int dlen = 0; dlen <= top; dlen++) {
            int w = xbzrle_encode_buffer_int(pp->old_page, pp->new_page, P, want, dlen);
            for (auto &[name, enc] : encoders) {
                int g = enc(pp->old_page, pp->new_page, P, got, dlen);
                ASSERT_EQ(g, w) << name << " pair " << pair << " dlen " << dlen;
                if (g > 0) {
                    ASSERT_EQ(memcmp(got, want, size_t(g)), 0) << name << " pair " << pair;
                }
            }
        }
    }
}

// Every encoder against the word encoder on tables of buffers: a changed
// run of every length at the start, the end and inside the buffer; an
// unchanged run of every length between two changes and before the end; in
// buffers of one page, two pages (runs across the encoders' page-sized
// chunks) and sizes that end inside a 64-byte step. For each, the output
// sizes just around the delta's length too, so that every encoder gives up
// exactly where the word encoder does.
TEST(XbzrleTest, MaskEncodersMatchTheWordEncoderForEveryRunLength)
{
    std::vector<std::pair<const char *, Encoder>> encoders = {{"avx2", xbzrle_encode_buffer_avx2}};
    if (host_has_avx512bw()) {
        encoders.push_back({"avx512", xbzrle_encode_buffer_avx512});
    }
    constexpr int kMax = 2 * P;
    alignas(64) static uint8_t old_buf[kMax], new_buf[kMax], want[kMax + 64];
    for (int i = 0; i < kMax; i++) {
        old_buf[i] = uint8_t(i * 13 + 5);
    }
    int checked = 0;
    auto check = [&](int slen, const char *what, int len) {
        // Exactly sized copies, so that ASan sees any access past a buffer.
        auto old_copy = std::make_unique<uint8_t[]>(size_t(slen));
        auto new_copy = std::make_unique<uint8_t[]>(size_t(slen));
        memcpy(old_copy.get(), old_buf, size_t(slen));
        memcpy(new_copy.get(), new_buf, size_t(slen));
        int full = xbzrle_encode_buffer_int(old_buf, new_buf, slen, want, kMax + 64);
        // The decoder restores the buffer from the delta, whose length may
        // pass a page's here.
        if (full > 0) {
            Bytes restored(old_buf, old_buf + slen);
            ASSERT_GT(xbzrle_decode_buffer(want, full, restored.data(), slen), 0);
            ASSERT_EQ(restored, Bytes(new_buf, new_buf + slen)) << what << " " << len;
        }
        std::vector<int> dlens = {slen, 0, 1, 2};
        if (full >= 0) {
            for (int dl = full - 2; dl <= full + 3; dl++) {
                dlens.push_back(dl);
            }
        }
        for (int dlen : dlens) {
            if (dlen < 0 || dlen > kMax + 64) {
                continue;
            }
            int w = xbzrle_encode_buffer_int(old_buf, new_buf, slen, want, dlen);
            auto out = std::make_unique<uint8_t[]>(size_t(dlen ? dlen : 1));
            for (auto &[name, enc] : encoders) {
                int g = enc(old_copy.get(), new_copy.get(), slen, out.get(), dlen);
                ASSERT_EQ(g, w) << name << ": " << what << " " << len << " in " << slen
                                << " bytes, dlen " << dlen;
                if (g > 0) {
                    ASSERT_EQ(memcmp(out.get(), want, size_t(g)), 0)
                        << name << ": " << what << " " << len << " in " << slen << " bytes";
                }
            }
            checked++;
        }
    };
    auto set_changed = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            new_buf[i] = uint8_t(~old_buf[i]);
        }
    };
    for (int slen : {P, 2 * P, 4, 60, 100, P - 4, P + 4}) {
        for (int len = 1; len <= slen; len++) {
            // A changed run at the start, at the end, and inside.
            const int inside = 1 + (len * 37) % (slen - len + 1);
            for (int at : {0, slen - len, inside < slen - len ? inside : 0}) {
                memcpy(new_buf, old_buf, size_t(slen));
                set_changed(at, at + len);
                check(slen, "changed run", len);
            }
            // An unchanged run of LEN - 1 between two changes from the start,
            // and one of LEN - 1 up to the end.
            if (len + 1 <= slen) {
                memcpy(new_buf, old_buf, size_t(slen));
                set_changed(0, 1);
                set_changed(len, len + 1);
                check(slen, "unchanged run", len - 1);
            }
            memcpy(new_buf, old_buf, size_t(slen));
            set_changed(slen - len, slen - len + 1);
            check(slen, "unchanged run at the end", len - 1);
        }
        // Overflow: alternating bytes, and runs of three with gaps of one.
        memcpy(new_buf, old_buf, size_t(slen));
        for (int i = 0; i < slen; i += 2) {
            set_changed(i, i + 1);
        }
        check(slen, "every second byte", 1);
        memcpy(new_buf, old_buf, size_t(slen));
        for (int i = 0; i < slen; i += 4) {
            set_changed(i, std::min(i + 3, slen));
        }
        check(slen, "runs of three", 3);
    }
    EXPECT_GT(checked, 100000);

    // A delta of more than 0x8000 bytes, and one just short of it.
    for (int n : {0x8000 - 3, 3 * 0x4000}) {
        Bytes big_old(size_t(n), 0), big_new(size_t(n), 0);
        for (int i = 0; i < n; i += 3) {
            big_new[size_t(i)] = uint8_t(1 + i % 255);
        }
        const int m = n - n % 4;
        Bytes delta(size_t(n) + 64);
        int len = xbzrle_encode_buffer_int(big_old.data(), big_new.data(), m, delta.data(),
                                           int(delta.size()));
        ASSERT_GT(len, 0x8000 - 3 * 1024) << n;
        ASSERT_EQ(xbzrle_decode_buffer(delta.data(), len, big_old.data(), n), (m - 1) / 3 * 3 + 1);
        EXPECT_EQ(big_old, big_new) << n;
    }
}

// The delta format's decoding rules, one byte at a time: the result, and
// PAGE changed only for a delta that follows them.
int reference_decode(const Bytes &delta, Bytes &page)
{
    Bytes out = page;
    size_t i = 0;
    size_t d = 0;
    // A length of one or two bytes, the second below 0x80; -1 when fewer
    // than two bytes are left or the second has its top bit set.
    auto length = [&](uint32_t *n) {
        if (delta.size() - i < 2) {
            return false;
        }
        *n = delta[i] & 0x7f;
        if (delta[i++] & 0x80) {
            if (delta[i] & 0x80) {
                return false;
            }
            *n |= uint32_t(delta[i++]) << 7;
        }
        return true;
    };
    while (i < delta.size()) {
        uint32_t zc, nc;
        bool first = i == 0;
        if (!length(&zc) || (!first && zc == 0) || d + zc > page.size()) {
            return -1;
        }
        d += zc;
        if (!length(&nc) || nc == 0 || d + nc > page.size() || i + nc > delta.size()) {
            return -1;
        }
        for (uint32_t k = 0; k < nc; k++) {
            out[d++] = delta[i++];
        }
    }
    page = out;
    return int(d);
}

// Seeded garbage and mutated good deltas: each decodes as the format's
// rules say (or is refused without a change, as they say); the guard bytes
// around the page stay (and ASan sees any access outside the buffer).
TEST(XbzrleTest, FuzzedDeltasStayInsideThePage)
{
    std::mt19937 rng(20261231);
    auto pp = std::make_unique<PagePair>();
    Bytes buf(P + 2 * 64);
    uint8_t *page = buf.data() + 64;
    int decoded = 0, refused = 0;
    for (int iter = 0; iter < 20000; iter++) {
        Bytes delta;
        if (iter % 2) {
            size_t n = 1 + rng() % 64;
            for (size_t i = 0; i < n; i++) {
                delta.push_back(uint8_t(rng()));
            }
        } else {
            for (int i = 0; i < P; i++) {
                pp->old_page[i] = uint8_t(i);
                pp->new_page[i] = uint8_t(i);
            }
            int runs = 1 + int(rng() % 8);
            for (int r = 0; r < runs; r++) {
                int at = int(rng() % P);
                // Now and then a changed run with a two-byte length.
                int n = 1 + int(rng() % (iter % 8 ? 40 : 400));
                for (int i = at; i < at + n && i < P; i++) {
                    pp->new_page[i] ^= 0xFF;
                }
            }
            int len = xbzrle_encode_buffer_int(pp->old_page, pp->new_page, P, pp->out, P);
            ASSERT_GT(len, 0);
            delta.assign(pp->out, pp->out + len);
            // One to three byte flips, truncation or extension.
            int muts = 1 + int(rng() % 3);
            for (int m = 0; m < muts; m++) {
                switch (rng() % 3) {
                case 0:
                    delta[rng() % delta.size()] ^= uint8_t(1u << (rng() % 8));
                    break;
                case 1:
                    delta.resize(delta.size() - rng() % std::min<size_t>(delta.size(), 4));
                    break;
                default:
                    delta.push_back(uint8_t(rng()));
                }
                if (delta.empty()) {
                    delta.push_back(0);
                }
            }
        }
        std::fill(buf.begin(), buf.end(), 0xC3);
        // An exactly sized copy, so that ASan sees a read past the delta.
        auto src = std::make_unique<uint8_t[]>(delta.size());
        memcpy(src.get(), delta.data(), delta.size());
        int ret = xbzrle_decode_buffer(src.get(), int(delta.size()), page, P);
        ASSERT_LE(ret, P);
        for (int i = 0; i < 64; i++) {
            ASSERT_EQ(buf[size_t(i)], 0xC3) << "iteration " << iter;
            ASSERT_EQ(buf[size_t(64 + P + i)], 0xC3) << "iteration " << iter;
        }
        Bytes want(P, 0xC3);
        ASSERT_EQ(ret, reference_decode(delta, want)) << "iteration " << iter;
        ASSERT_EQ(Bytes(page, page + P), want) << "iteration " << iter;
        if (ret < 0) {
            refused++;
        } else {
            decoded++;
        }
    }
    EXPECT_GT(decoded, 1000);
    EXPECT_GT(refused, 1000);
}

TEST(PageCacheTest, SizesAndTheirErrors)
{
    struct Case {
        uint64_t size;
        size_t slots;
        const char *error;
    };
    const Case cases[] = {
        {64 << 20, 16384, nullptr},
        {4096, 1, nullptr},
        {48 << 20, 0, "number of pages is not a power of two"},
        {1024, 0, "cache size is smaller than target page size"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        PageCache *cache = cache_init(c.size, P, &err);
        if (c.error) {
            EXPECT_EQ(cache, nullptr);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
            continue;
        }
        ASSERT_NE(cache, nullptr) << c.size;
        EXPECT_EQ(cache->max_num_items, c.slots);
        EXPECT_EQ(cache->num_items, 0u) << "buffers come with their first page";
        EXPECT_FALSE(cache_is_cached(cache, 0, 1)) << "slots start empty";
        cache_fini(cache);
    }
}

TEST(PageCacheTest, ACollidingPageEvictsOnlyTwoGenerationsAfterTheLastUse)
{
    PageCache *cache = cache_init(16 * P, P, &error_abort);
    Bytes a(P, 0xA1), b(P, 0xB2);
    const uint64_t addr_a = 3 * P;
    const uint64_t addr_b = addr_a + 16 * P; // the same slot
    ASSERT_EQ(cache_insert(cache, addr_a, a.data(), 1), 0);
    a[0] = 0; // the cache holds a copy
    EXPECT_EQ(get_cached_data(cache, addr_a)[0], 0xA1);
    EXPECT_EQ(cache->num_items, 1u);
    EXPECT_EQ(cache_insert(cache, addr_b, b.data(), 1), -1) << "same generation";
    EXPECT_EQ(cache_insert(cache, addr_b, b.data(), 2), -1) << "next generation";
    // A hit in generation 2 renews A.
    EXPECT_TRUE(cache_is_cached(cache, addr_a, 2));
    EXPECT_EQ(cache_insert(cache, addr_b, b.data(), 3), -1) << "one generation after the hit";
    EXPECT_EQ(cache_insert(cache, addr_b, b.data(), 4), 0) << "two generations after the hit";
    EXPECT_FALSE(cache_is_cached(cache, addr_a, 4));
    EXPECT_TRUE(cache_is_cached(cache, addr_b, 4));
    EXPECT_EQ(Bytes(get_cached_data(cache, addr_b), get_cached_data(cache, addr_b) + P), b);
    EXPECT_EQ(cache->num_items, 1u) << "the slot's buffer is reused";
    // The same page may always be refreshed.
    EXPECT_EQ(cache_insert(cache, addr_b, a.data(), 4), 0);
    // Another slot gets its own buffer.
    EXPECT_EQ(cache_insert(cache, addr_a + P, a.data(), 4), 0);
    EXPECT_EQ(cache->num_items, 2u);
    cache_fini(cache);
}

} // namespace
