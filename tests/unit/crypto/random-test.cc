// The strong random source and the crypto layer's start-up.
#include <gtest/gtest.h>

#include "crypto/init.h"
#include "crypto/random.h"
#include "util/error.h"

#include <vector>

namespace
{

TEST(CryptoRandom, StartUpIsRepeatable)
{
    EXPECT_EQ(zcrypto_init(&error_abort), 0);
    EXPECT_EQ(zcrypto_init(&error_abort), 0);
    EXPECT_EQ(zcrypto_random_init(&error_abort), 0);
}

TEST(CryptoRandom, ReadsDifferAndFillTheWholeBuffer)
{
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(zcrypto_random_bytes(a, sizeof(a), &error_abort), 0);
    ASSERT_EQ(zcrypto_random_bytes(b, sizeof(b), &error_abort), 0);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);

    // Nothing asked, nothing written.
    uint8_t untouched[8];
    memset(untouched, 0x5a, sizeof(untouched));
    ASSERT_EQ(zcrypto_random_bytes(untouched, 0, &error_abort), 0);
    for (uint8_t v : untouched) {
        EXPECT_EQ(v, 0x5a);
    }

    // A large request reaches its end (its last 4 KiB are not left zero).
    std::vector<uint8_t> big(16 << 20, 0);
    ASSERT_EQ(zcrypto_random_bytes(big.data(), big.size(), &error_abort), 0);
    size_t nonzero = 0;
    for (size_t i = big.size() - 4096; i < big.size(); i++) {
        nonzero += big[i] != 0;
    }
    // 4096 random bytes hold about 16 zeros.
    EXPECT_GT(nonzero, 3900u);
}

} // namespace
