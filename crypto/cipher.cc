// The cipher layer: length tables, argument checks and forwarding to the
// driver. A request that passes the checks gets a cipher of the library
// back end (crypto/cipher-gcrypt.cc), unless the library lacks the pair.
#include "util/osdep.h"

#include "crypto/cipher.h"
#include "crypto/gcrypt-lib.h"
#include "util/error.h"
#include "zapi/util.h"

#include <iterator>

namespace
{

// Checks cipher requests against fixed tables before the library sees them, and forwards later
// calls to the driver table stored in the cipher. zcrypto_cipher_new tests the key length first,
// then the library's support for the pair, and then has the back end build the object. From there
// a caller sets an IV if the mode takes one, passes data and frees the cipher. The length queries
// need no cipher object. Lengths are in bytes.
struct CipherLens {
    size_t key;
    size_t block;
};

constexpr CipherLens cipher_lens[] = {
    {16, 16}, // aes-128
    {24, 16}, // aes-192
    {32, 16}, // aes-256
    {8, 8},   // des
    {24, 8},  // 3des
    {16, 8},  // cast5-128
    {16, 16}, // serpent-128
    {24, 16}, // serpent-192
    {32, 16}, // serpent-256
    {16, 16}, // twofish-128
    {24, 16}, // twofish-192
    {32, 16}, // twofish-256
    {0, 0},   // sm4: not available
};
// Keeps the table in step with the enum, as the lookups index it by algorithm.
static_assert(std::size(cipher_lens) == ZCRYPTO_CIPHER_ALGO__MAX);

// Indexed by ZCryptoCipherMode; ECB, the first entry, is the one mode without an IV.
constexpr bool mode_takes_iv[] = {false, true, true, true, true};
static_assert(std::size(mode_takes_iv) == ZCRYPTO_CIPHER_MODE__MAX);

// For callers whose algorithm must be valid already: a bad value is a programming error here,
// while cipher_key_ok reports it.
const CipherLens &lens_of(ZCryptoCipherAlgo alg)
{
    assert(unsigned(alg) < ZCRYPTO_CIPHER_ALGO__MAX);
    return cipher_lens[alg];
}

// Sets errp on each refusal. An exact match is required, so a longer key isn't cut down.
bool cipher_key_ok(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode, size_t nkey, Error **errp)
{
    if (unsigned(alg) >= ZCRYPTO_CIPHER_ALGO__MAX) {
        error_setg(errp, "Cipher algorithm %d out of range", int(alg));
        return false;
    }
    size_t want = cipher_lens[alg].key;
    if (mode == ZCRYPTO_CIPHER_MODE_XTS) {
        if (alg == ZCRYPTO_CIPHER_ALGO_DES || alg == ZCRYPTO_CIPHER_ALGO_3DES) {
            error_setg(errp, "XTS mode not compatible with DES/3DES");
            return false;
        }
        // Tested apart from the total, for a clearer message: 33 bytes can't be split into two
        // equal keys.
        if (nkey % 2) {
            error_setg(errp, "XTS cipher key length should be a multiple of 2");
            return false;
        }
        // XTS uses two keys of the cipher's own length, so AES-256 needs 64 bytes.
        want *= 2;
    }
    if (nkey != want) {
        error_setg(errp, "Cipher key length %zu should be %zu", nkey, want);
        return false;
    }
    return true;
}

} // namespace

size_t zcrypto_cipher_get_key_len(ZCryptoCipherAlgo alg)
{
    return lens_of(alg).key;
}

size_t zcrypto_cipher_get_block_len(ZCryptoCipherAlgo alg)
{
    return lens_of(alg).block;
}

// Gives 0 for ECB and for values out of range, and otherwise the block length: 16 for AES in CBC,
// 8 for DES in CBC. The sector loop takes 0 to mean that no IV is set.
size_t zcrypto_cipher_get_iv_len(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode)
{
    if (unsigned(alg) >= ZCRYPTO_CIPHER_ALGO__MAX || unsigned(mode) >= ZCRYPTO_CIPHER_MODE__MAX ||
        !mode_takes_iv[mode]) {
        return 0;
    }
    return cipher_lens[alg].block;
}

bool zcrypto_cipher_supports(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode)
{
    return zcrypto_cipher_lib_supports(alg, mode);
}

// Returns a cipher that the caller must free with zcrypto_cipher_free, or null.
ZCryptoCipher *zcrypto_cipher_new(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode,
                                  const uint8_t *key, size_t nkey, Error **errp)
{
    if (!cipher_key_ok(alg, mode, nkey, errp)) {
        return nullptr;
    }
    if (!zcrypto_cipher_lib_supports(alg, mode)) {
        // ECB passes for any algorithm the library has, so it tells a missing algorithm from a
        // missing mode. Twofish-192 fails here as an algorithm, while CAST5 with XTS is reported
        // as a mode.
        if (!zcrypto_cipher_lib_supports(alg, ZCRYPTO_CIPHER_MODE_ECB)) {
            error_setg(errp, "Unsupported cipher algorithm %s",
                       zapi_enum_lookup(&ZCryptoCipherAlgo_lookup, alg));
        } else {
            error_setg(errp, "Unsupported cipher mode %s for algorithm %s",
                       zapi_enum_lookup(&ZCryptoCipherMode_lookup, mode),
                       zapi_enum_lookup(&ZCryptoCipherAlgo_lookup, alg));
        }
        return nullptr;
    }
    return zcrypto_cipher_lib_new(alg, mode, key, nkey, errp);
}

// The length rules depend on the mode and are checked by the driver. The block layer passes the
// same buffer as in and out.
int zcrypto_cipher_encrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp)
{
    return cipher->driver->cipher_encrypt(cipher, in, out, len, errp);
}

int zcrypto_cipher_decrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp)
{
    return cipher->driver->cipher_decrypt(cipher, in, out, len, errp);
}

int zcrypto_cipher_setiv(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    return cipher->driver->cipher_setiv(cipher, iv, niv, errp);
}

// A null entry means the mode has no associated data; that gives an error here instead of a call
// through null.
int zcrypto_cipher_setaad(ZCryptoCipher *cipher, const uint8_t *aad, size_t naad, Error **errp)
{
    if (!cipher->driver->cipher_setaad) {
        error_setg(errp, "The cipher mode does not support associated data");
        return -1;
    }
    return cipher->driver->cipher_setaad(cipher, aad, naad, errp);
}

int zcrypto_cipher_gettag(ZCryptoCipher *cipher, uint8_t *tag, size_t ntag, Error **errp)
{
    if (!cipher->driver->cipher_gettag) {
        error_setg(errp, "The cipher mode does not produce an authentication tag");
        return -1;
    }
    return cipher->driver->cipher_gettag(cipher, tag, ntag, errp);
}

// Null is accepted, so error paths needn't test for it.
void zcrypto_cipher_free(ZCryptoCipher *cipher)
{
    if (cipher) {
        cipher->driver->cipher_free(cipher);
    }
}
