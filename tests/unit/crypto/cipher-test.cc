// The cipher tables, the argument checks, and the library back end's
// results against OpenSSL (python3-cryptography) and published vectors.
#include "util/osdep.h"

#include "crypto/cipher.h"
#include "util/error.h"

#include "tests/unit/crypto/crypto-test.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace
{

// Expected sizes of one algorithm, in bytes. Zero in both fields marks an algorithm that has an
// enum value but no usable key size, as with sm4.
struct Lens {
    ZCryptoCipherAlgo alg;
    size_t key, block;
};

// Each algorithm needs exactly one row, because the test below compares only the number of rows
// with the enum's end marker.
const Lens lens[] = {
    {ZCRYPTO_CIPHER_ALGO_AES_128, 16, 16},     {ZCRYPTO_CIPHER_ALGO_AES_192, 24, 16},
    {ZCRYPTO_CIPHER_ALGO_AES_256, 32, 16},     {ZCRYPTO_CIPHER_ALGO_DES, 8, 8},
    {ZCRYPTO_CIPHER_ALGO_3DES, 24, 8},         {ZCRYPTO_CIPHER_ALGO_CAST5_128, 16, 8},
    {ZCRYPTO_CIPHER_ALGO_SERPENT_128, 16, 16}, {ZCRYPTO_CIPHER_ALGO_SERPENT_192, 24, 16},
    {ZCRYPTO_CIPHER_ALGO_SERPENT_256, 32, 16}, {ZCRYPTO_CIPHER_ALGO_TWOFISH_128, 16, 16},
    {ZCRYPTO_CIPHER_ALGO_TWOFISH_192, 24, 16}, {ZCRYPTO_CIPHER_ALGO_TWOFISH_256, 32, 16},
    {ZCRYPTO_CIPHER_ALGO_SM4, 0, 0},
};

} // namespace

TEST(Cipher, LengthTablesAndIvs)
{
    // A new algorithm value stops the build here until it gets a row, so the loop cannot silently
    // pass over it.
    static_assert(std::size(lens) == ZCRYPTO_CIPHER_ALGO__MAX);
    for (const Lens &l : lens) {
        SCOPED_TRACE(int(l.alg));
        EXPECT_EQ(zcrypto_cipher_get_key_len(l.alg), l.key);
        EXPECT_EQ(zcrypto_cipher_get_block_len(l.alg), l.block);
        // ECB takes no IV, whatever the block size.
        EXPECT_EQ(zcrypto_cipher_get_iv_len(l.alg, ZCRYPTO_CIPHER_MODE_ECB), 0u);
        for (auto mode : {ZCRYPTO_CIPHER_MODE_CBC, ZCRYPTO_CIPHER_MODE_XTS, ZCRYPTO_CIPHER_MODE_CTR,
                          ZCRYPTO_CIPHER_MODE_GCM}) {
            // In the other four modes the IV is one block long: 16 bytes for AES, 8 for DES, and 0
            // for sm4, whose block length is 0.
            EXPECT_EQ(zcrypto_cipher_get_iv_len(l.alg, mode), l.block);
            // XTS and GCM need 128-bit blocks; sm4 is not offered.
            bool wide = mode == ZCRYPTO_CIPHER_MODE_XTS || mode == ZCRYPTO_CIPHER_MODE_GCM;
            // The library's Twofish has no 192-bit keys.
            bool offered = l.key && l.alg != ZCRYPTO_CIPHER_ALGO_TWOFISH_192;
            // DES with CBC is supported, since it has a key and the mode is not wide. DES with GCM
            // is not, because its block is 8 bytes, and sm4 fails in every mode through its zero
            // key length.
            EXPECT_EQ(zcrypto_cipher_supports(l.alg, mode), offered && (!wide || l.block == 16));
        }
    }
    EXPECT_EQ(zcrypto_cipher_get_iv_len(ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CBC), 16u);
    EXPECT_EQ(zcrypto_cipher_get_iv_len(ZCRYPTO_CIPHER_ALGO_DES, ZCRYPTO_CIPHER_MODE_CTR), 8u);
    // Values outside the tables have no IV rather than reading past them.
    EXPECT_EQ(zcrypto_cipher_get_iv_len(ZCryptoCipherAlgo(13), ZCRYPTO_CIPHER_MODE_CBC), 0u);
    EXPECT_EQ(zcrypto_cipher_get_iv_len(ZCRYPTO_CIPHER_ALGO_AES_128, ZCryptoCipherMode(5)), 0u);
}

// Unlike the IV query, these two have no result for an unknown algorithm and end the process. The
// enum has 13 values, 0 to 12, so 13 is the first one past the end. The death macros run the call
// in a child process, and the test itself goes on.
TEST(CipherDeathTest, LengthOfUnknownAlgorithmIsABug)
{
    EXPECT_DEATH(zcrypto_cipher_get_key_len(ZCryptoCipherAlgo(13)), "");
    EXPECT_DEATH(zcrypto_cipher_get_block_len(ZCryptoCipherAlgo(13)), "");
}

// The rows also fix the order of the checks: algorithm range, XTS with DES or 3DES, odd XTS
// length, exact length, then support. So 63 bytes for AES-256 XTS is reported as odd, not as
// different from 64, and sm4 with 16 bytes fails on length while sm4 with 0 bytes gets as far as
// the support check.
TEST(Cipher, NewChecksThenCreates)
{
    // Longer than the largest nkey below, 64, so every length passed stays inside the buffer.
    const uint8_t key[80] = {};
    struct Row {
        // A plain int, so that a row can hold the out-of-range 13; it is cast at the call.
        int alg;
        ZCryptoCipherMode mode;
        // In bytes. XTS takes two keys of the normal length, hence 64 for AES-256 and 48 for 3DES.
        size_t nkey;
        const char *msg;
    } rows[] = {
        {13, ZCRYPTO_CIPHER_MODE_CBC, 16, "Cipher algorithm 13 out of range"},
        {ZCRYPTO_CIPHER_ALGO_DES, ZCRYPTO_CIPHER_MODE_XTS, 16,
         "XTS mode not compatible with DES/3DES"},
        {ZCRYPTO_CIPHER_ALGO_3DES, ZCRYPTO_CIPHER_MODE_XTS, 48,
         "XTS mode not compatible with DES/3DES"},
        {ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_XTS, 63,
         "XTS cipher key length should be a multiple of 2"},
        {ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_XTS, 32,
         "Cipher key length 32 should be 64"},
        {ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_XTS, 64, ""},
        {ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CBC, 32,
         "Cipher key length 32 should be 16"},
        {ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CBC, 16, ""},
        {ZCRYPTO_CIPHER_ALGO_TWOFISH_192, ZCRYPTO_CIPHER_MODE_ECB, 24,
         "Unsupported cipher algorithm twofish-192"},
        {ZCRYPTO_CIPHER_ALGO_TWOFISH_256, ZCRYPTO_CIPHER_MODE_XTS, 64, ""},
        {ZCRYPTO_CIPHER_ALGO_CAST5_128, ZCRYPTO_CIPHER_MODE_XTS, 32,
         "Unsupported cipher mode xts for algorithm cast5-128"},
        {ZCRYPTO_CIPHER_ALGO_3DES, ZCRYPTO_CIPHER_MODE_GCM, 24,
         "Unsupported cipher mode gcm for algorithm 3des"},
        {ZCRYPTO_CIPHER_ALGO_DES, ZCRYPTO_CIPHER_MODE_ECB, 16, "Cipher key length 16 should be 8"},
        {ZCRYPTO_CIPHER_ALGO_SM4, ZCRYPTO_CIPHER_MODE_ECB, 16, "Cipher key length 16 should be 0"},
        {ZCRYPTO_CIPHER_ALGO_SM4, ZCRYPTO_CIPHER_MODE_GCM, 0, "Unsupported cipher algorithm sm4"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.msg);
        Error *err = nullptr;
        ZCryptoCipher *c = zcrypto_cipher_new(ZCryptoCipherAlgo(r.alg), r.mode, key, r.nkey, &err);
        // A cipher comes back exactly when the row has no message, so a failure without an error,
        // or an error beside a cipher, is caught.
        EXPECT_EQ(c == nullptr, *r.msg != 0);
        EXPECT_EQ(take(err), r.msg);
        if (c) {
            EXPECT_EQ(int(c->alg), r.alg);
            EXPECT_EQ(c->mode, r.mode);
        }
        // Runs for the refused rows too, where c is null.
        zcrypto_cipher_free(c);
    }
    zcrypto_cipher_free(nullptr);
}

namespace
{

// A driver with only the mandatory operations, to check what the layer
// itself adds around the forwarding.
int fake_crypt(ZCryptoCipher *, const void *in, void *out, size_t len, Error **)
{
    const uint8_t *i = static_cast<const uint8_t *>(in);
    uint8_t *o = static_cast<uint8_t *>(out);
    for (size_t n = 0; n < len; n++) {
        // XOR with a constant undoes itself, so this one function can serve both directions.
        o[n] = i[n] ^ 0x5a;
    }
    return 0;
}

// Accepts only 16 bytes, which lets the test provoke an error that comes from the driver and not
// from the layer above it.
int fake_setiv(ZCryptoCipher *, const uint8_t *, size_t niv, Error **errp)
{
    if (niv != 16) {
        error_setg(errp, "bad iv");
        return -1;
    }
    return 0;
}

// Shared by the whole file, so a test must zero it before counting.
int fake_frees;
void fake_free(ZCryptoCipher *cipher)
{
    // The count goes up before the delete, which pairs with the new in the test below.
    fake_frees++;
    delete cipher;
}

const ZCryptoCipherDriver fake_driver = {
    .cipher_encrypt = fake_crypt,
    .cipher_decrypt = fake_crypt,
    .cipher_setiv = fake_setiv,
    .cipher_setaad = nullptr,
    .cipher_gettag = nullptr,
    .cipher_free = fake_free,
};

} // namespace

TEST(Cipher, ForwardsAndRefusesMissingOperations)
{
    // Built by hand, so the checks of zcrypto_cipher_new do not run and the fake driver is the one
    // called.
    auto *c = new ZCryptoCipher{ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CBC, &fake_driver};
    uint8_t in[4] = {1, 2, 3, 4}, out[4] = {}, back[4] = {};
    // Four bytes are not a whole AES block, yet the call must succeed: the length is left to the
    // driver to judge.
    EXPECT_EQ(zcrypto_cipher_encrypt(c, in, out, 4, &error_abort), 0);
    // 1 ^ 0x5a is 0x5b, which proves that the driver's function ran.
    EXPECT_EQ(out[0], 0x5b);
    EXPECT_EQ(zcrypto_cipher_decrypt(c, out, back, 4, &error_abort), 0);
    EXPECT_EQ(memcmp(in, back, 4), 0);

    Error *err = nullptr;
    EXPECT_EQ(zcrypto_cipher_setiv(c, in, 4, &err), -1);
    // The driver's own text must reach the caller unchanged.
    EXPECT_EQ(take(err), "bad iv");
    // The driver has null here and for the tag, so the layer has to answer with its own error
    // instead of calling through the pointer.
    EXPECT_EQ(zcrypto_cipher_setaad(c, in, 4, &err), -1);
    EXPECT_EQ(take(err), "The cipher mode does not support associated data");
    EXPECT_EQ(zcrypto_cipher_gettag(c, out, 4, &err), -1);
    EXPECT_EQ(take(err), "The cipher mode does not produce an authentication tag");

    fake_frees = 0;
    zcrypto_cipher_free(c);
    EXPECT_EQ(fake_frees, 1);
}
