// The library back end's results: every algorithm and mode against
// OpenSSL's answers (python3-cryptography, which shares no code with
// libgcrypt), published XTS and Twofish vectors, PBKDF2 against RFC 6070
// and Python's hashlib, and the IV generators and splitter of the block
// encryption layer.
#include "util/osdep.h"

#include "crypto/afsplit.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/ivgen.h"
#include "crypto/pbkdf.h"
#include "util/error.h"

#include "tests/unit/crypto/crypto-test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// One known-answer case, with every byte string written in hex so a failure prints readably. The
// tables hold plain pointers, and check_vector turns them into std::string and then bytes. The
// cipher field holds either the ciphertext alone or, for GCM, two parts that check_vector splits
// at the bar.
struct Vector {
    ZCryptoCipherAlgo alg;
    ZCryptoCipherMode mode;
    const char *key, *iv, *plain, *cipher; // GCM: "ciphertext|tag", aad "aad"
};

// Key bytes (i * 37 + 1), IV (i * 37 + 7), plaintext (i * 37 + 3), each
// mod 256; ciphertexts computed by OpenSSL through python3-cryptography.
const Vector openssl_vectors[] = {
    {ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_ECB, "01264b7095badf04294e7398bde2072c",
     "", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "64cc055a53bbb513804128b61f31b3367fc835c101fe778d3d2297843c780dd06730d13108b00fb8570b83df14bc8ebd2666c7e8364822d13e688292afa441c7"},
    {ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CBC, "01264b7095badf04294e7398bde2072c",
     "072c51769bc0e50a2f54799ec3e80d32", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "36c90bc823e6d08b5016408d55ab64566ab445bcca2b4e1354c8311c2abf2438c12d49aa29de0094f55ef7ab55b4f5d7afc922adc3ac6af0d479ca0f0c5d6fa9"},
    {ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CTR, "01264b7095badf04294e7398bde2072c",
     "072c51769bc0e50a2f54799ec3e80d32", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "a213109bbfa52637bd1c87c1d4634fe687a6a7b15160a096fe64f83bc2e5af8ad3d19070cfd02d0bf36f335bef86eefbabbea7215bda3f086c0d6b6beb73aca2"},
    {ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_XTS, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32577c",
     "072c51769bc0e50a2f54799ec3e80d32", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "8e2a7f0e77aaf927e7eb2453df533660b6e8d802626ec57aced42c5f6ec34e6bc9c1ae92b2515fd8bcc4c67e73eb3b3981fa1f4c758c00210704fd02ba1f0347"},
    {ZCRYPTO_CIPHER_ALGO_AES_192, ZCRYPTO_CIPHER_MODE_ECB, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54",
     "", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "7786b03d5af3dcba1f1d58bc3c92e5b58466a879835fab5db86897fbbb17709588b85e9f129f97fc61339516efdf55a2bd7be98af29992547d15408808de2c36"},
    {ZCRYPTO_CIPHER_ALGO_AES_192, ZCRYPTO_CIPHER_MODE_CBC, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54",
     "072c51769bc0e50a2f54799ec3e80d32", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "e7dcb8fbc8a6a73781fca59685630afa0561a848d24f40d50f427e020c59a0392272f9cf899f88cc7b24014494033ee8c2bd86d6aab19a8872dbf08d381f3983"},
    {ZCRYPTO_CIPHER_ALGO_AES_192, ZCRYPTO_CIPHER_MODE_CTR, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54",
     "072c51769bc0e50a2f54799ec3e80d32", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "14a39737baef517b17056f62745d58528ec03eff336052697a5945367fe783e62a47abe3f1a7b91d07cfa6c4266b1b3fb5b6febfcabfb01afb4d0917162fdd0f"},
    {ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_ECB, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32577c",
     "", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "ece7465b300d16bbd48993ab5d13b4621f461f85c3a68b3e002a7b1f905c7447217b9110b1dc35fb69a7e9ba84666fa87bb74307d0674225eda0a7495b1a6004"},
    {ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_CBC, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32577c",
     "072c51769bc0e50a2f54799ec3e80d32", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "426ac6f1d779a9b559aa9873c5bf68d3dd754ad4f8bda9d95cffbde0834f4a876303a1f3dfcec79bacb9b2385972b83c13e791a0beff78fc6d6432a141e8a326"},
    {ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_CTR, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32577c",
     "072c51769bc0e50a2f54799ec3e80d32", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "03da8fbfd2dbb93789b757a5d36592ea3c5369edb5b079caec4577850b42b10531be34877cd7cf4f9cc111802a5f9decf6ed284e50b0a46fff730fbbe1df5431"},
    {ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_XTS, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32577ca1c6eb10355a7fa4c9ee13385d82a7ccf1163b6085aacff4193e6388add2f71c",
     "072c51769bc0e50a2f54799ec3e80d32", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "ca65abbbf98b11c61759c6abd5b6af4db743dd24aff021bee3d3066d13a5abd27b61ef2ffa4c80ba6f17ae581d64bd46c32e7b85fc98cc8f37ba0ab4b3f5c4ac"},
    {ZCRYPTO_CIPHER_ALGO_DES, ZCRYPTO_CIPHER_MODE_ECB, "01264b7095badf04",
     "", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "5a958659e5c170f250996eaa78a3ae58e534d9172b562852b2e0ba7d924f20357e2f5e7fe1a891e58163aa8f6b422190613efd07c85774b4f315f400f3dcec48"},
    {ZCRYPTO_CIPHER_ALGO_DES, ZCRYPTO_CIPHER_MODE_CBC, "01264b7095badf04",
     "072c51769bc0e50a", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "2c718105d049f8844e23af5b39cdfd399d43ad43e2d81385fe40a8e50bec18182da7b8e817b936ec2cf1c5648eb2c2281662b7453866bafb6236547c72a0fc99"},
    {ZCRYPTO_CIPHER_ALGO_3DES, ZCRYPTO_CIPHER_MODE_ECB, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54",
     "", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "a6de884eea3754956232823d3b37985978bb9bdf8551155ecc283b2685b40ae149b5bcbb919318958fa3c53a789b00794497e4ccf5f60b1c0495dc1f107e902e"},
    {ZCRYPTO_CIPHER_ALGO_3DES, ZCRYPTO_CIPHER_MODE_CBC, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54",
     "072c51769bc0e50a", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "80d046724c1a1adc5349c2353f3c9d9d9b884d254475bccbd41a6100fc61aaf41c327c910248ebdd0f61f728c029ecb75799c372cbcb75d0bd9cb131de85219a"},
    {ZCRYPTO_CIPHER_ALGO_CAST5_128, ZCRYPTO_CIPHER_MODE_ECB, "01264b7095badf04294e7398bde2072c",
     "", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "c6ccf43c2d46941b21a324c914aaff0545d15dcdcd9c1598447a819e4f9b8e254baac68b333affe9584f9d68893b34569ba847591b1adb1bb7f2d3691b2ac470"},
    {ZCRYPTO_CIPHER_ALGO_CAST5_128, ZCRYPTO_CIPHER_MODE_CBC, "01264b7095badf04294e7398bde2072c",
     "072c51769bc0e50a", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "fe735662668ed1d67e81eb43e991643d0dfc31548950dc32f41222433f01e04ac53da9a7e08e396ff6cac581485dacaa242e3da4414ee969994573ed612a66ad"},
    {ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_GCM, "01264b7095badf04294e7398bde2072c",
     "072c51769bc0e50a2f54799e", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "40593d97dc289ffa0f2d0ae6958fdb370ef661d3a954e0267ae7e90f55b29b72ad8ebaabfb7fc98abab145160b98012be3fd4cfda57a638591098382aebbf596|d7c29498c0b6a68fa65ff343bf450639"},
    {ZCRYPTO_CIPHER_ALGO_AES_256, ZCRYPTO_CIPHER_MODE_GCM, "01264b7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32577c",
     "072c51769bc0e50a2f54799e", "03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e",
     "b1e0b29c62d7d7df7628f9f80cfb8926e6790a8804f41555dc21b945b1e749b27603df17750bf1080a1f23b18ba0081c417c9f5c54e6180571bc5bb3a30cf2b1|c5ef93de3f7f4aa18f5fe534c567c511"},
};

// The caller owns the result and must release it with zcrypto_cipher_free. Key length is taken
// from the vector, so XTS callers have to pass both of its keys joined in one.
ZCryptoCipher *make(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode, const std::vector<uint8_t> &key)
{
    return zcrypto_cipher_new(alg, mode, key.data(), key.size(), &error_abort);
}

// Encrypts in one call and in two halves (chaining must carry over), and
// decrypts back.
void check_vector(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode, const std::string &key,
                  const std::string &iv, const std::string &plain, const std::string &want)
{
    // An ASSERT that fails here returns from this function only, so the loop in the calling test
    // still goes on to its next vector.
    std::vector<uint8_t> k = unhex(key), v = unhex(iv), p = unhex(plain);
    // Without a bar, find gives npos and substr keeps the whole string, so the modes that have no
    // tag need no case of their own.
    std::string want_ct = want.substr(0, want.find('|'));
    // The output is exactly as long as the input: no padding is added in any mode, so block modes
    // need whole blocks of plaintext.
    std::vector<uint8_t> out(p.size());
    ZCryptoCipher *c = make(alg, mode, k);
    // An empty IV stands for a mode that takes none, and setiv is then not called at all.
    if (!v.empty()) {
        ASSERT_EQ(zcrypto_cipher_setiv(c, v.data(), v.size(), &error_abort), 0);
    }
    // GCM authenticates the associated data ahead of the ciphertext, so it has to be set before
    // the encrypt call. The length 3 leaves out the literal's terminating NUL, which would change
    // the tag.
    if (mode == ZCRYPTO_CIPHER_MODE_GCM) {
        ASSERT_EQ(zcrypto_cipher_setaad(c, reinterpret_cast<const uint8_t *>("aad"), 3,
                                        &error_abort),
                  0);
    }
    ASSERT_EQ(zcrypto_cipher_encrypt(c, p.data(), out.data(), p.size(), &error_abort), 0);
    EXPECT_EQ(hex(out.data(), out.size()), want_ct);
    // The tag covers all that was encrypted, so it is read only after the encrypt call. GCM ends
    // here: the split and decrypt checks below are not run for it, and the cipher is freed before
    // the early return.
    if (mode == ZCRYPTO_CIPHER_MODE_GCM) {
        uint8_t tag[16];
        ASSERT_EQ(zcrypto_cipher_gettag(c, tag, sizeof(tag), &error_abort), 0);
        EXPECT_EQ(hex(tag, 16), want.substr(want.find('|') + 1));
        zcrypto_cipher_free(c);
        return;
    }
    // XTS takes each call as one data unit, so halves are checked only
    // for the chaining modes.
    size_t block = zcrypto_cipher_get_block_len(alg);
    // Rounds half the length down to whole blocks. 64 bytes with 16-byte blocks give 64 / 2 / 16 *
    // 16 = 32; a single 16-byte block gives 8 / 16 * 16 = 0, which leaves nothing to split.
    size_t h = p.size() / 2 / block * block;
    if (mode != ZCRYPTO_CIPHER_MODE_XTS && h > 0) {
        std::vector<uint8_t> halves(p.size());
        // The full encryption above has moved the chaining state on, so the IV is set again to
        // start the split run from the same point. It is not set between the halves, as that would
        // hide a lost chain.
        if (!v.empty()) {
            ASSERT_EQ(zcrypto_cipher_setiv(c, v.data(), v.size(), &error_abort), 0);
        }
        ASSERT_EQ(zcrypto_cipher_encrypt(c, p.data(), halves.data(), h, &error_abort), 0);
        // The second half relies on what the cipher kept from the first: the last ciphertext block
        // in CBC, the counter in CTR. ECB keeps nothing and passes trivially.
        ASSERT_EQ(
            zcrypto_cipher_encrypt(c, p.data() + h, halves.data() + h, p.size() - h, &error_abort),
            0);
        // Compared with the one-call output rather than the expected hex, so a failure here points
        // at the carry-over between calls and not at the algorithm.
        EXPECT_EQ(halves, out);
    }
    // Decryption must begin from the IV too, not from the state the last encryption left behind.
    if (!v.empty()) {
        ASSERT_EQ(zcrypto_cipher_setiv(c, v.data(), v.size(), &error_abort), 0);
    }
    std::vector<uint8_t> back(p.size());
    // Uses the same cipher object and the one-call ciphertext, which also shows that one handle
    // can serve both directions once its IV is set again.
    ASSERT_EQ(zcrypto_cipher_decrypt(c, out.data(), back.data(), out.size(), &error_abort), 0);
    EXPECT_EQ(back, p);
    zcrypto_cipher_free(c);
}

} // namespace

// Runs the table above through check_vector, so each row is checked for its ciphertext, and
// outside GCM for decryption as well.
TEST(CipherLib, OpenSslVectors)
{
    for (const Vector &t : openssl_vectors) {
        // Rows differ mainly in algorithm and mode, so their enum numbers label a failure, which
        // would otherwise name only a line in check_vector.
        SCOPED_TRACE(std::to_string(t.alg) + "/" + std::to_string(t.mode));
        check_vector(t.alg, t.mode, t.key, t.iv, t.plain, t.cipher);
    }
}

// Fills in the fields left empty in its table before calling check_vector, so long runs of zeros
// need not be typed out. The expected ciphertext must be given in full, because the plaintext
// length is taken from it.
TEST(CipherLib, PublishedVectors)
{
    const std::string z16(32, '0'), z24(48, '0'), z32(64, '0');
    // IEEE 1619-2007 XTS-AES-128 vectors 1 and 2; Twofish paper's
    // all-zero keys and block.
    const Vector published[] = {
        {ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_XTS, "", "", "",
         "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
        {ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_XTS,
         "1111111111111111111111111111111122222222222222222222222222222222",
         "33333333330000000000000000000000",
         "4444444444444444444444444444444444444444444444444444444444444444",
         "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
        {ZCRYPTO_CIPHER_ALGO_TWOFISH_128, ZCRYPTO_CIPHER_MODE_ECB, "", "", "",
         "9f589f5cf6122c32b6bfec2f2ae8c35a"},
        {ZCRYPTO_CIPHER_ALGO_TWOFISH_256, ZCRYPTO_CIPHER_MODE_ECB, "", "", "",
         "57ff739d4dc92c1bd7fc01700cc8216f"},
    };
    for (const Vector &t : published) {
        SCOPED_TRACE(t.cipher);
        // XTS uses two keys of the cipher's size, one for the data and one for the tweak. AES-128
        // thus needs 2 * 16 = 32 bytes.
        size_t nkey = zcrypto_cipher_get_key_len(t.alg) * (t.mode == ZCRYPTO_CIPHER_MODE_XTS ? 2 : 1);
        // nkey counts bytes and each byte takes two hex digits, so 32 bytes become 64 characters.
        std::string key = *t.key ? t.key : std::string(nkey * 2, '0');
        // ECB keeps the empty string, which makes check_vector skip setiv; any other mode without
        // an IV gets 32 zero digits, or 16 bytes.
        std::string iv = *t.iv ? t.iv : (t.mode == ZCRYPTO_CIPHER_MODE_ECB ? "" : z16);
        // Both lengths are in hex digits, so nothing is doubled here: a ciphertext of 64 digits
        // gives 64 zero digits, or 32 bytes of plaintext.
        std::string plain = *t.plain ? t.plain : std::string(strlen(t.cipher), '0');
        check_vector(t.alg, t.mode, key, iv, plain, t.cipher);
    }
}

// Serpent has no second implementation on the host: the modes must at
// least be inverses, differ from each other, and chain across calls.
TEST(CipherLib, SerpentModesRoundTrip)
{
    // All three key sizes go through the same four modes, and ciphertexts are compared only within
    // one key size.
    for (auto alg : {ZCRYPTO_CIPHER_ALGO_SERPENT_128, ZCRYPTO_CIPHER_ALGO_SERPENT_192,
                     ZCRYPTO_CIPHER_ALGO_SERPENT_256}) {
        std::vector<std::string> seen;
        for (auto mode : {ZCRYPTO_CIPHER_MODE_ECB, ZCRYPTO_CIPHER_MODE_CBC,
                          ZCRYPTO_CIPHER_MODE_CTR, ZCRYPTO_CIPHER_MODE_XTS}) {
            size_t nkey = zcrypto_cipher_get_key_len(alg) * (mode == ZCRYPTO_CIPHER_MODE_XTS ? 2 : 1);
            // The plaintext is four equal 16-byte blocks, and key and IV are fixed, so the
            // ciphertexts collected below differ only through the mode. The buffers are sized to
            // the same 64 bytes that the calls pass.
            std::vector<uint8_t> key(nkey, 0x42), iv(16, 0x17), p(64, 0x5a), out(64), back(64);
            ZCryptoCipher *c = make(alg, mode, key);
            if (mode != ZCRYPTO_CIPHER_MODE_ECB) {
                ASSERT_EQ(zcrypto_cipher_setiv(c, iv.data(), iv.size(), &error_abort), 0);
            }
            ASSERT_EQ(zcrypto_cipher_encrypt(c, p.data(), out.data(), 64, &error_abort), 0);
            // Encryption has advanced the state, so without setting the IV again the first block
            // would not decrypt to the plaintext.
            if (mode != ZCRYPTO_CIPHER_MODE_ECB) {
                ASSERT_EQ(zcrypto_cipher_setiv(c, iv.data(), iv.size(), &error_abort), 0);
            }
            ASSERT_EQ(zcrypto_cipher_decrypt(c, out.data(), back.data(), 64, &error_abort), 0);
            EXPECT_EQ(back, p);
            // A cipher that merely copied its input would pass the round trip, and this check
            // rules that out.
            EXPECT_NE(out, p);
            seen.push_back(hex(out.data(), 64));
            zcrypto_cipher_free(c);
        }
        // std::unique drops only neighbouring duplicates, so the strings must be sorted first. It
        // returns the old end exactly when no two modes gave the same ciphertext.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    }
}

// Misuse must be reported through the return value and err, not by ending the process, so these
// calls pass &err where setup passes error_abort. Messages are compared word for word, so
// rewording one in the library breaks this test.
TEST(CipherLib, BadLengthsAndIvs)
{
    std::vector<uint8_t> key(16, 1), buf(32);
    Error *err = nullptr;
    ZCryptoCipher *c = make(ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CBC, key);
    // One byte more than a block, yet within the 32-byte buffer, so only the length rule can
    // reject it.
    EXPECT_EQ(zcrypto_cipher_encrypt(c, buf.data(), buf.data(), 17, &err), -1);
    EXPECT_EQ(take(err), "Length 17 must be a multiple of block size 16");
    // Eight bytes would suit a cipher with 8-byte blocks such as DES, but CBC needs an IV as long
    // as the block, 16 for AES.
    EXPECT_EQ(zcrypto_cipher_setiv(c, buf.data(), 8, &err), -1);
    EXPECT_EQ(take(err), "Expected IV size 16 not 8");
    // Associated data belongs to authenticated modes such as GCM; CBC has nowhere to account for
    // it and must refuse it.
    EXPECT_EQ(zcrypto_cipher_setaad(c, buf.data(), 1, &err), -1);
    EXPECT_EQ(take(err), "The cipher mode does not support associated data");
    zcrypto_cipher_free(c);
}

// Covers three things in turn: known SHA-1 answers, one fixed derivation for each listed hash, and
// the refusal of bad requests.
TEST(PbkdfLib, Rfc6070AndEveryHash)
{
    // Password and salt are std::string rather than char pointers because one row holds NUL bytes
    // inside both. That row gives its lengths, 9 and 5; built from the bare literals, the strings
    // would stop at the NUL.
    struct Rfc {
        std::string pw, salt;
        uint64_t iters;
        const char *want;
    } rfc[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Rfc &r : rfc) {
        SCOPED_TRACE(r.want);
        // The expected hex sets how much is derived: 40 digits ask for 20 bytes, one SHA-1 digest;
        // 50 ask for 25, which needs a second block; 32 ask for 16, a cut-off digest.
        std::vector<uint8_t> out(strlen(r.want) / 2);
        ASSERT_EQ(zcrypto_pbkdf2(ZCRYPTO_HASH_ALGO_SHA1,
                                 reinterpret_cast<const uint8_t *>(r.pw.data()), r.pw.size(),
                                 reinterpret_cast<const uint8_t *>(r.salt.data()), r.salt.size(),
                                 r.iters, out.data(), out.size(), &error_abort),
                  0);
        EXPECT_EQ(hex(out.data(), out.size()), r.want);
    }
    // "pass", "saltsalt", 3 iterations, 40 bytes (beyond one block of
    // every digest but sha512), by hashlib.pbkdf2_hmac.
    struct Row {
        // A hash and the 80 hex digits, or 40 bytes, expected from it.
        ZCryptoHashAlgo hash;
        const char *want;
    } rows[] = {
        {ZCRYPTO_HASH_ALGO_MD5, "b5b7e522b7d72312e521a181ad81f118be10b06000321709ca5f84c54b2509b631e5f2f77ef82a34"},
        {ZCRYPTO_HASH_ALGO_SHA1, "1518dc7caf6d4889ee7e6107305cca79e6c302adf03439ac0729c36da72fef28d9b5e74c49c56cdf"},
        {ZCRYPTO_HASH_ALGO_SHA224, "06ef8c641a5a46287292b10b39728867a9ed4196ac7e2e6e63745d9c44a70a677e4858dcddc22e5a"},
        {ZCRYPTO_HASH_ALGO_SHA256, "05950680673caa444f9193f491c79de2a58d912b542d03f8ed0e49f9d39da6f7441da3d0d6dcbbbe"},
        {ZCRYPTO_HASH_ALGO_SHA384, "2cedc434a47ad2443923a6141c74451281ff7d492ba8ab00371c9c081ad55ba60467a320de62b0f3"},
        {ZCRYPTO_HASH_ALGO_SHA512, "7db9946c1f75f6eed501dcb5c17aad9ef4ae463a9b6c2248c53cb0ca4ac3f8d5b66e760f7530685d"},
        {ZCRYPTO_HASH_ALGO_RIPEMD160, "a79444e870b9e29b7cb4b60575b6215528efd3e7cea3fd6e68078176920fd85efcc0289dcd72b706"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.want);
        // Support is asked for separately, so a hash that reports itself unsupported yet still
        // derives a key is caught.
        EXPECT_TRUE(zcrypto_pbkdf2_supports(r.hash));
        // 40 bytes take three blocks with MD5 (16 + 16 + 8), two with SHA-1, SHA-224, SHA-256 and
        // RIPEMD-160, and part of one with SHA-384 (48) and SHA-512 (64). Both joining and cutting
        // blocks are thus exercised.
        uint8_t out[40];
        ASSERT_EQ(zcrypto_pbkdf2(r.hash, reinterpret_cast<const uint8_t *>("pass"), 4,
                                 reinterpret_cast<const uint8_t *>("saltsalt"), 8, 3, out, 40,
                                 &error_abort),
                  0);
        EXPECT_EQ(hex(out, 40), r.want);
    }
    Error *err = nullptr;
    uint8_t out[20];
    // A hash this back end offers no PBKDF2 for must be reported as such, not found out by a
    // failed derivation.
    EXPECT_FALSE(zcrypto_pbkdf2_supports(ZCRYPTO_HASH_ALGO_SM3));
    // The iteration count of 0 is what must be refused. Only the presence of a message is checked
    // below, not its wording.
    EXPECT_EQ(zcrypto_pbkdf2(ZCRYPTO_HASH_ALGO_SHA1, out, 1, out, 1, 0, out, 20, &err), -1);
    EXPECT_NE(take(err), "");
}

TEST(PbkdfLib, CalibrationMeasuresARate)
{
    const uint8_t key[4] = {1, 2, 3, 4}, salt[32] = {};
    // The result depends on the speed of the host, so it can only be held to wide bounds; an exact
    // figure would fail from one machine to the next.
    uint64_t rate =
        zcrypto_pbkdf2_count_iters(ZCRYPTO_HASH_ALGO_SHA256, key, 4, salt, 32, 32, &error_abort);
    // Any host does more than ten thousand and less than a billion.
    EXPECT_GT(rate, 10000u);
    // The upper bound also catches a count that wrapped, since a small negative number turns into
    // a huge one in uint64_t.
    EXPECT_LT(rate, 1000000000u);
}

TEST(IvGen, PlainPlain64AndEssiv)
{
    Error *err = nullptr;
    uint8_t iv[16];
    // 2^32 + 2 has bits set on both sides of the 32-bit boundary, so a generator that truncates
    // the sector can be told from one that keeps it.
    const uint64_t sector = (uint64_t(1) << 32) + 2;
    ZCryptoIVGen *plain = zcrypto_ivgen_new(ZCRYPTO_IV_GEN_ALGO_PLAIN, ZCRYPTO_CIPHER_ALGO_AES_128,
                                            ZCRYPTO_HASH_ALGO_MD5, nullptr, 0, &error_abort);
    ASSERT_EQ(zcrypto_ivgen_calculate(plain, sector, iv, 16, &error_abort), 0);
    // Only the low 32 bits remain: 2 as little-endian bytes, with the 1 from the upper half gone.
    EXPECT_EQ(hex(iv, 16), "02000000000000000000000000000000");
    ZCryptoIVGen *p64 = zcrypto_ivgen_new(ZCRYPTO_IV_GEN_ALGO_PLAIN64, ZCRYPTO_CIPHER_ALGO_AES_128,
                                          ZCRYPTO_HASH_ALGO_MD5, nullptr, 0, &error_abort);
    ASSERT_EQ(zcrypto_ivgen_calculate(p64, sector, iv, 16, &error_abort), 0);
    // The full 64-bit sector, little-endian: 02000000 for the low half, then 01000000 for the high
    // half, then zero padding.
    EXPECT_EQ(hex(iv, 16), "02000000010000000000000000000000");
    // An 8-byte IV (CAST5) takes the low bytes only.
    uint8_t iv8[8];
    // The IV length is given on each call, so the same generator serves a shorter IV. Eight bytes
    // just hold the sector, with no padding left.
    ASSERT_EQ(zcrypto_ivgen_calculate(p64, sector, iv8, 8, &error_abort), 0);
    EXPECT_EQ(hex(iv8, 8), "0200000001000000");

    // ESSIV: the sector, little-endian and padded, under AES-256 keyed
    // with sha256(key); the expected block from OpenSSL.
    const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // A SHA-256 digest has 32 bytes, which is the key length of AES-256, so hash and cipher have
    // to be chosen to match. Unlike the two generators above, this one needs the key.
    ZCryptoIVGen *essiv = zcrypto_ivgen_new(ZCRYPTO_IV_GEN_ALGO_ESSIV, ZCRYPTO_CIPHER_ALGO_AES_256,
                                            ZCRYPTO_HASH_ALGO_SHA256, key, 16, &error_abort);
    ASSERT_EQ(zcrypto_ivgen_calculate(essiv, 5, iv, 16, &error_abort), 0);
    // The expected value is computed while the test runs, so the host needs python3 with the
    // cryptography package. range(16) repeats the key array above, and end='' avoids a newline
    // that would spoil the comparison. Python's own errors are discarded, so look at the script
    // first if this mismatches.
    std::string want = run("python3 -c \"import hashlib\n"
                           "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                           "k = hashlib.sha256(bytes(range(16))).digest()\n"
                           "e = Cipher(algorithms.AES(k), modes.ECB()).encryptor()\n"
                           "print(e.update((5).to_bytes(16, 'little')).hex(), end='')\" 2>/dev/null");
    EXPECT_EQ(hex(iv, 16), want);
    // A value outside the known generators must give a null result and an error naming the number,
    // rather than fall back to some default.
    EXPECT_EQ(zcrypto_ivgen_new(ZCryptoIVGenAlgo(3), ZCRYPTO_CIPHER_ALGO_AES_128,
                                ZCRYPTO_HASH_ALGO_MD5, nullptr, 0, &err),
              nullptr);
    EXPECT_EQ(take(err), "Unknown block IV generator algorithm 3");
    zcrypto_ivgen_free(plain);
    zcrypto_ivgen_free(p64);
    zcrypto_ivgen_free(essiv);
    // Freeing null has to be harmless; no assertion is needed, since the call only has to return.
    zcrypto_ivgen_free(nullptr);
}

// The splitter against a direct rendering of the LUKS1 scheme: with the
// random stripes known (taken from the encoder's output), the last stripe
// must be the secret XOR the diffused running sum.
TEST(AfSplit, MatchesTheSchemeAndRoundTrips)
{
    // Digests of 20, 32 and 64 bytes meet secrets of 16 to 64, so chunks come out shorter than,
    // equal to and longer than one digest, with and without a remainder.
    for (auto hash : {ZCRYPTO_HASH_ALGO_SHA1, ZCRYPTO_HASH_ALGO_SHA256, ZCRYPTO_HASH_ALGO_SHA512,
                      ZCRYPTO_HASH_ALGO_RIPEMD160}) {
        for (size_t n : {16, 32, 40, 64}) {
            for (uint32_t stripes : {1u, 2u, 7u}) {
                SCOPED_TRACE(std::to_string(hash) + " " + std::to_string(n) + " " +
                             std::to_string(stripes));
                // The encoded form is the secret's length times the stripe count, laid out stripe
                // after stripe: 64 bytes in 7 stripes take 448.
                std::vector<uint8_t> in(n), out(n * stripes), back(n);
                for (size_t i = 0; i < n; i++) {
                    // Because 7 is odd, the bytes do not repeat within 256 positions, so swapped
                    // or shifted bytes would show in the comparison.
                    in[i] = uint8_t(i * 7 + 1);
                }
                ASSERT_EQ(zcrypto_afsplit_encode(hash, n, stripes, in.data(), out.data(),
                                                 &error_abort),
                          0);
                ASSERT_EQ(zcrypto_afsplit_decode(hash, n, stripes, out.data(), back.data(),
                                                 &error_abort),
                          0);
                EXPECT_EQ(back, in);
                // With one stripe there is no random material to mix in, so the output is the
                // secret itself.
                if (stripes == 1) {
                    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
                }
                // Diffuse by hand: chunk i of digest length d becomes the
                // first bytes of H(be32(i) || chunk).
                size_t d = zcrypto_hash_digest_len(hash);
                std::vector<uint8_t> sum(n, 0);
                // Goes over every stripe but the last. Written as s + 1 < stripes, it runs zero
                // times for one stripe, leaving sum at zero, and six times for seven.
                for (uint32_t s = 0; s + 1 < stripes; s++) {
                    // The stripe is mixed into the sum left by the previous round, and the result
                    // is then hashed, so the order of the stripes matters.
                    for (size_t i = 0; i < n; i++) {
                        sum[i] ^= out[s * n + i];
                    }
                    // Splits the sum into digest-sized chunks, the last possibly shorter. For n =
                    // 40 and d = 32 the lengths are 32 and 8; for n = 64 and d = 20 they are 20,
                    // 20, 20 and 4.
                    for (size_t c = 0; c * d < n; c++) {
                        size_t len = std::min(d, n - c * d);
                        // The brace list makes a string of exactly four chars, zeros included,
                        // where a literal would end at the first NUL. One byte is enough for the
                        // index, as it never goes above 3 with these sizes.
                        std::string data = {0, 0, 0, char(c)};
                        data.append(reinterpret_cast<char *>(sum.data() + c * d), len);
                        uint8_t *h = nullptr;
                        size_t hl = 0;
                        ASSERT_EQ(zcrypto_hash_bytes(hash, data.data(), data.size(), &h, &hl,
                                                     &error_abort),
                                  0);
                        // Writing back in place is fine because each chunk is hashed from its own
                        // bytes alone. len is at most the digest length, so a short last chunk
                        // takes just the start of its digest.
                        memcpy(sum.data() + c * d, h, len);
                        // The hash call hands over a buffer of its own for every chunk, so it is
                        // freed inside the loop.
                        g_free(h);
                    }
                }
                // Decoding works from the same relation, since XOR with the same sum undoes
                // itself. The cast is needed because XOR promotes both bytes to int.
                for (size_t i = 0; i < n; i++) {
                    EXPECT_EQ(out[(stripes - 1) * n + i], uint8_t(in[i] ^ sum[i]));
                }
            }
        }
    }
}
