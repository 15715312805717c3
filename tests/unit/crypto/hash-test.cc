// Hashes and HMAC against coreutils, base64, openssl and the RFC vectors.
#include "util/osdep.h"

#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "tests/unit/test-util.h"
#include "util/error.h"
#include "zapi/util.h"

#include "tests/unit/crypto/crypto-test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

// Truncates an existing file, so one name can serve input after input. The ASSERT macros need a
// void function and on failure leave just this helper, not the calling test.
void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

std::string first_word(const std::string &s)
{
    // The tools print the digest, then a space and the file name. With no space or newline,
    // find_first_of gives npos and the whole string comes back.
    return s.substr(0, s.find_first_of(" \n"));
}

// Copies the text out of an error and then frees it; a null error gives "". The pointer comes in
// by value, so a caller that reuses its variable has to set it to nullptr first.
std::string errtext(Error *err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

// Test data that is the same on every run, since the standard fixes the output of mt19937 for a
// given seed. One draw is made per byte and the cast keeps its low eight bits.
std::string seeded_fixture(size_t len, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string data(len, '\0');
    for (auto &c : data) {
        c = char(gen());
    }
    return data;
}

// Pairs an algorithm with the command that computes it independently. len counts raw bytes, so the
// tool's hex text is twice as long, 64 characters for SHA-256.
struct Supported {
    ZCryptoHashAlgo alg;
    const char *tool;
    size_t len;
};

const Supported supported[] = {
    {ZCRYPTO_HASH_ALGO_MD5, "md5sum", 16},       {ZCRYPTO_HASH_ALGO_SHA1, "sha1sum", 20},
    {ZCRYPTO_HASH_ALGO_SHA256, "sha256sum", 32}, {ZCRYPTO_HASH_ALGO_SHA384, "sha384sum", 48},
    {ZCRYPTO_HASH_ALGO_SHA512, "sha512sum", 64},
};

class HashTest : public ::testing::Test
{
  protected:
    void SetUp() override { zuvo_test_enter_tmpdir(); }
    void TearDown() override { zuvo_test_leave_tmpdir(); }
};

TEST_F(HashTest, MatchesCoreutilsWholeAndInThreeVectors)
{
    const std::string inputs[] = {"", "abc", seeded_fixture(1 << 20, 1234)};
    for (const auto &data : inputs) {
        write_file("in.bin", data);
        for (const auto &s : supported) {
            SCOPED_TRACE(std::string(s.tool) + " over " + std::to_string(data.size()));
            std::string want = first_word(run(std::string(s.tool) + " in.bin"));
            // Stops the test here if the tool is missing or prints something else, before digests
            // are compared. SHA-1 must give 40 characters.
            ASSERT_EQ(want.size(), s.len * 2);
            // Base64 encodes the raw digest, not its hex text, so the pipeline turns the hex back
            // into bytes first. Without -w0, base64 would wrap the 88 characters of a SHA-512
            // digest onto two lines.
            std::string want64 = first_word(run(std::string(s.tool) +
                                                " in.bin | cut -d' ' -f1 | python3 -c 'import sys; "
                                                "sys.stdout.buffer.write(bytes.fromhex("
                                                "sys.stdin.read().strip()))' | base64 -w0"));

            char *hex = nullptr;
            ASSERT_EQ(zcrypto_hash_digest(s.alg, data.data(), data.size(), &hex, &error_abort), 0);
            EXPECT_EQ(hex, want);
            g_free(hex);

            // Three uneven pieces, the first possibly empty.
            size_t a = data.size() / 3, b = data.size() - data.size() / 5;
            // The divisions round down: for "abc" a is 1 and b is 3, so the pieces have lengths 1,
            // 2 and 0; for empty input all three are 0. The const_cast is there because iov_base
            // is a non-const pointer.
            struct iovec iov[3] = {{const_cast<char *>(data.data()), a},
                                   {const_cast<char *>(data.data()) + a, b - a},
                                   {const_cast<char *>(data.data()) + b, data.size() - b}};
            // hex still holds the freed address. The digest and Base64 calls are expected to
            // overwrite it, unlike the bytes calls, where a non-null pointer means the caller's
            // own buffer.
            ASSERT_EQ(zcrypto_hash_digestv(s.alg, iov, 3, &hex, &error_abort), 0);
            EXPECT_EQ(hex, want);
            g_free(hex);

            char *b64 = nullptr;
            ASSERT_EQ(zcrypto_hash_base64(s.alg, data.data(), data.size(), &b64, &error_abort), 0);
            EXPECT_EQ(b64, want64);
            g_free(b64);
            ASSERT_EQ(zcrypto_hash_base64v(s.alg, iov, 3, &b64, &error_abort), 0);
            EXPECT_EQ(b64, want64);
            g_free(b64);

            // A null pointer asks the call to allocate the digest and report its size.
            uint8_t *raw = nullptr;
            size_t rawlen = 0;
            ASSERT_EQ(zcrypto_hash_bytesv(s.alg, iov, 3, &raw, &rawlen, &error_abort), 0);
            ASSERT_EQ(rawlen, s.len);
            char *rawhex = zcrypto_hex_encode(raw, rawlen);
            EXPECT_EQ(rawhex, want);
            g_free(rawhex);
            g_free(raw);

            // Incremental updates over the object give the same digest.
            ZCryptoHash *h = zcrypto_hash_new(s.alg, &error_abort);
            // Replays the same pieces, so zero-length updates are covered too: "abc" ends with
            // one, and empty input consists of nothing else.
            for (const auto &v : iov) {
                ASSERT_EQ(zcrypto_hash_update(h, static_cast<const char *>(v.iov_base), v.iov_len,
                                              &error_abort),
                          0);
            }
            ASSERT_EQ(zcrypto_hash_finalize_digest(h, &hex, &error_abort), 0);
            EXPECT_EQ(hex, want);
            g_free(hex);
            zcrypto_hash_free(h);
        }
    }
}

TEST(HashTable, SupportAndLengths)
{
    // Hash and HMAC support are separate columns because they differ: SHA-224, SHA-384 and
    // RIPEMD-160 hash but have no HMAC here. SM3 has neither, and its length must read as 0.
    struct Row {
        ZCryptoHashAlgo alg;
        bool hash, hmac;
        size_t len;
    } rows[] = {
        {ZCRYPTO_HASH_ALGO_MD5, true, true, 16},         {ZCRYPTO_HASH_ALGO_SHA1, true, true, 20},
        {ZCRYPTO_HASH_ALGO_SHA224, true, false, 28},    {ZCRYPTO_HASH_ALGO_SHA256, true, true, 32},
        {ZCRYPTO_HASH_ALGO_SHA384, true, false, 48},     {ZCRYPTO_HASH_ALGO_SHA512, true, true, 64},
        {ZCRYPTO_HASH_ALGO_RIPEMD160, true, false, 20}, {ZCRYPTO_HASH_ALGO_SM3, false, false, 0},
    };
    for (const auto &r : rows) {
        const char *name = zapi_enum_lookup(&ZCryptoHashAlgo_lookup, r.alg);
        SCOPED_TRACE(name);
        EXPECT_EQ(zcrypto_hash_supports(r.alg), r.hash);
        EXPECT_EQ(zcrypto_hmac_supports(r.alg), r.hmac);
        EXPECT_EQ(zcrypto_hash_digest_len(r.alg), r.len);
        Error *err = nullptr;
        ZCryptoHash *h = zcrypto_hash_new(r.alg, &err);
        if (r.hash) {
            EXPECT_TRUE(h);
            EXPECT_FALSE(err);
        } else {
            EXPECT_FALSE(h);
            EXPECT_EQ(errtext(err), std::string("Unsupported hash algorithm ") + name);
            // The one-shot forms fail the same way and leave the output alone.
            char *out = reinterpret_cast<char *>(0x1);
            err = nullptr;
            EXPECT_EQ(zcrypto_hash_digest(r.alg, "abc", 3, &out, &err), -1);
            EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
            EXPECT_EQ(errtext(err), std::string("Unsupported hash algorithm ") + name);
        }
        zcrypto_hash_free(h);
        err = nullptr;
        ZCryptoHmac *m = zcrypto_hmac_new(r.alg, reinterpret_cast<const uint8_t *>("k"), 1, &err);
        if (r.hmac) {
            EXPECT_TRUE(m);
        } else {
            EXPECT_FALSE(m);
            EXPECT_EQ(errtext(err), std::string("Unsupported hmac algorithm ") + name);
        }
        zcrypto_hmac_free(m);
    }
    // Both free functions have to accept null. The loop depends on it too, as the SM3 row leaves h
    // and m null.
    zcrypto_hash_free(nullptr);
    zcrypto_hmac_free(nullptr);
}

TEST(HashTable, CallerResultBuffer)
{
    const char *empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    uint8_t buf[40];
    // The fill makes byte 32, the first after the digest, a guard. The eight spare bytes keep a
    // small overrun inside the array, where it can be seen.
    memset(buf, 0xaa, sizeof buf);
    uint8_t *p = buf;
    size_t len = 32;
    ASSERT_EQ(zcrypto_hash_bytes(ZCRYPTO_HASH_ALGO_SHA256, "", 0, &p, &len, &error_abort), 0);
    EXPECT_EQ(p, buf);
    EXPECT_EQ(len, 32u);
    char *hex = zcrypto_hex_encode(buf, 32);
    EXPECT_STREQ(hex, empty_sha256);
    g_free(hex);
    EXPECT_EQ(buf[32], 0xaa); // nothing written past the digest

    // One byte too few and one too many are both refused, so the caller's length must equal the
    // digest size, not just be large enough.
    for (size_t wrong : {size_t(31), size_t(33)}) {
        Error *err = nullptr;
        len = wrong;
        EXPECT_EQ(zcrypto_hash_bytes(ZCRYPTO_HASH_ALGO_SHA256, "", 0, &p, &len, &err), -1);
        EXPECT_EQ(errtext(err),
                  "Result buffer size " + std::to_string(wrong) + " is smaller than hash 32");
        ZCryptoHmac *m = zcrypto_hmac_new(ZCRYPTO_HASH_ALGO_SHA256,
                                          reinterpret_cast<const uint8_t *>("k"), 1, &error_abort);
        err = nullptr;
        // len is not set again after the hash call, so this also relies on a refused call leaving
        // the length as it was.
        EXPECT_EQ(zcrypto_hmac_bytes(m, "", 0, &p, &len, &err), -1);
        EXPECT_EQ(errtext(err),
                  "Result buffer size " + std::to_string(wrong) + " is smaller than hmac 32");
        zcrypto_hmac_free(m);
    }
}

// Turns "9294" into the two bytes 0x92 and 0x94. The i + 1 bound drops a lone last digit, and stoi
// throws on a pair such as "zz".
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

struct HmacCase {
    const char *name;
    ZCryptoHashAlgo alg;
    std::string key, data, want;
};

TEST(Hmac, RfcVectors)
{
    // RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256, SHA-512) cases.
    const std::string k131(131, '\xaa');
    // Goes with keys longer than the hash's block: 80 bytes against 64 for MD5 and SHA-1, 131
    // against 128 for SHA-512. HMAC replaces such a key by its digest, a step the short keys don't
    // reach.
    const std::string big_key_data = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string big_both =
        "This is a test using a larger than block-size key and a larger than block-size "
        "data. The key needs to be hashed before being used by the HMAC algorithm.";
    const HmacCase cases[] = {
        {"2202 md5 1", ZCRYPTO_HASH_ALGO_MD5, std::string(16, '\x0b'), "Hi There",
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {"2202 md5 2", ZCRYPTO_HASH_ALGO_MD5, "Jefe", "what do ya want for nothing?",
         "750c783e6ab0b503eaa86e310a5db738"},
        {"2202 md5 3", ZCRYPTO_HASH_ALGO_MD5, std::string(16, '\xaa'), std::string(50, '\xdd'),
         "56be34521d144c88dbb8c733f0e8b3f6"},
        {"2202 md5 6", ZCRYPTO_HASH_ALGO_MD5, std::string(80, '\xaa'), big_key_data,
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"2202 sha1 1", ZCRYPTO_HASH_ALGO_SHA1, std::string(20, '\x0b'), "Hi There",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2202 sha1 2", ZCRYPTO_HASH_ALGO_SHA1, "Jefe", "what do ya want for nothing?",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"2202 sha1 6", ZCRYPTO_HASH_ALGO_SHA1, std::string(80, '\xaa'), big_key_data,
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"4231 sha256 1", ZCRYPTO_HASH_ALGO_SHA256, std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4231 sha256 2", ZCRYPTO_HASH_ALGO_SHA256, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"4231 sha256 6", ZCRYPTO_HASH_ALGO_SHA256, k131, big_key_data,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"4231 sha256 7", ZCRYPTO_HASH_ALGO_SHA256, k131, big_both,
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"4231 sha512 1", ZCRYPTO_HASH_ALGO_SHA512, std::string(20, '\x0b'), "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"4231 sha512 2", ZCRYPTO_HASH_ALGO_SHA512, "Jefe", "what do ya want for nothing?",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"4231 sha512 6", ZCRYPTO_HASH_ALGO_SHA512, k131, big_key_data,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZCryptoHmac *m = zcrypto_hmac_new(c.alg, reinterpret_cast<const uint8_t *>(c.key.data()),
                                          c.key.size(), &error_abort);
        char *hex = nullptr;
        ASSERT_EQ(zcrypto_hmac_digest(m, c.data.data(), c.data.size(), &hex, &error_abort), 0);
        EXPECT_EQ(hex, c.want);
        g_free(hex);
        zcrypto_hmac_free(m);

        // Feed-only calls accumulate; the digest call covers everything.
        m = zcrypto_hmac_new(c.alg, reinterpret_cast<const uint8_t *>(c.key.data()), c.key.size(),
                             &error_abort);
        // "Hi There" goes in as 4 and 4 bytes. Null result and length pointers mark the first call
        // as feed-only; the second returns the digest over both halves.
        size_t half = c.data.size() / 2;
        uint8_t *untouched = nullptr;
        ASSERT_EQ(zcrypto_hmac_bytes(m, c.data.data(), half, &untouched, nullptr, &error_abort), 0);
        EXPECT_EQ(untouched, nullptr);
        uint8_t *raw = nullptr;
        size_t rawlen = 0;
        ASSERT_EQ(zcrypto_hmac_bytes(m, c.data.data() + half, c.data.size() - half, &raw, &rawlen,
                                     &error_abort),
                  0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), rawlen), unhex(c.want));
        g_free(raw);
        zcrypto_hmac_free(m);
    }
}

TEST_F(HashTest, HmacRandomKeysMatchOpenssl)
{
    struct Row {
        ZCryptoHashAlgo alg;
        const char *digest;
    } rows[] = {{ZCRYPTO_HASH_ALGO_MD5, "md5"},
                {ZCRYPTO_HASH_ALGO_SHA1, "sha1"},
                {ZCRYPTO_HASH_ALGO_SHA256, "sha256"},
                {ZCRYPTO_HASH_ALGO_SHA512, "sha512"}};
    // Runs on through both loops, so each of the twelve combinations draws a new key while the
    // data stays the same.
    std::mt19937 gen(99);
    const std::string data = seeded_fixture(100000, 7);
    write_file("in.bin", data);
    for (const auto &r : rows) {
        // 64 is exactly the block of MD5, SHA-1 and SHA-256; 200 also exceeds the 128-byte block
        // of SHA-512, so that key is hashed first.
        for (size_t keylen : {size_t(1), size_t(64), size_t(200)}) {
            SCOPED_TRACE(std::string(r.digest) + " key " + std::to_string(keylen));
            std::string key(keylen, '\0');
            for (auto &c : key) {
                c = char(gen());
            }
            // Random keys may hold zero bytes or shell characters, so the key travels as hex. With
            // -r, openssl prints the digest first, which is what first_word needs.
            char *keyhex =
                zcrypto_hex_encode(reinterpret_cast<const uint8_t *>(key.data()), key.size());
            std::string out = run(std::string("openssl dgst -") + r.digest +
                                  " -mac HMAC -macopt hexkey:" + keyhex + " -r in.bin");
            g_free(keyhex);
            std::string want = first_word(out);
            ASSERT_FALSE(want.empty()) << out;
            ZCryptoHmac *m = zcrypto_hmac_new(r.alg, reinterpret_cast<const uint8_t *>(key.data()),
                                              key.size(), &error_abort);
            char *hex = nullptr;
            ASSERT_EQ(zcrypto_hmac_digest(m, data.data(), data.size(), &hex, &error_abort), 0);
            EXPECT_EQ(hex, want);
            g_free(hex);
            zcrypto_hmac_free(m);
        }
    }
}

} // namespace
