// The CryptoAPI random generator and the crypto layer's random bytes on it.
#include "compat/win32/crypt.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "crypto/random.h"

namespace {

TEST(CryptRandom, ContextLifecycle)
{
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL,
                                     CRYPT_SILENT | CRYPT_VERIFYCONTEXT));
    // Two fills of 64 bytes are never all-zero nor equal.
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_TRUE(CryptGenRandom(prov, sizeof(a), a));
    ASSERT_TRUE(CryptGenRandom(prov, sizeof(b), b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_TRUE(CryptGenRandom(prov, 0, nullptr));
    SetLastError(0);
    EXPECT_FALSE(CryptGenRandom(prov, 4, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    // A released context is refused, not read through.
    EXPECT_FALSE(CryptGenRandom(prov, sizeof(a), a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CryptReleaseContext(prov, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CryptGenRandom(0, sizeof(a), a));
}

TEST(CryptRandom, OnlyVerifyContextsExist)
{
    HCRYPTPROV prov = 0;
    EXPECT_FALSE(CryptAcquireContextA(&prov, "keys", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
    EXPECT_FALSE(CryptAcquireContextA(nullptr, nullptr, nullptr, PROV_RSA_FULL,
                                      CRYPT_VERIFYCONTEXT));
}

TEST(CryptRandom, CryptoLayerFillsEveryByte)
{
    // Each byte of a large buffer takes a value other than its initial 0
    // in at least one of a few fills (a missed tail would stay 0).
    std::vector<uint8_t> seen(100000, 0);
    for (int round = 0; round < 5; round++) {
        std::vector<uint8_t> buf(seen.size(), 0);
        ASSERT_EQ(zcrypto_random_bytes(buf.data(), buf.size(), nullptr), 0);
        for (size_t i = 0; i < buf.size(); i++) {
            seen[i] |= buf[i];
        }
    }
    size_t untouched = 0;
    for (uint8_t v : seen) {
        untouched += v == 0;
    }
    EXPECT_EQ(untouched, 0u);
    EXPECT_EQ(zcrypto_random_bytes(nullptr, 0, nullptr), 0);
}

} // namespace
