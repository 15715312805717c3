// Ciphers on libgcrypt: the algorithm and mode maps, the library's one-time
// initialisation, and the driver table the cipher layer forwards to.
#include "util/osdep.h"

#include "crypto/gcrypt-lib.h"
#include "util/error.h"

#include <gcrypt.h>

#include <iterator>
#include <mutex>

namespace
{

// Indexed by ZCryptoCipherAlgo; 0 where the library has no match (its
// Twofish takes 128- and 256-bit keys only).
constexpr int gcry_algos[] = {
    GCRY_CIPHER_AES128,     GCRY_CIPHER_AES192,     GCRY_CIPHER_AES256,
    GCRY_CIPHER_DES,        GCRY_CIPHER_3DES,       GCRY_CIPHER_CAST5,
    GCRY_CIPHER_SERPENT128, GCRY_CIPHER_SERPENT192, GCRY_CIPHER_SERPENT256,
    GCRY_CIPHER_TWOFISH128, 0,                      GCRY_CIPHER_TWOFISH,
    0, // sm4
};
// The array takes its size from its entries, so an algorithm added to the enum without one stops
// the build instead of reading past the end.
static_assert(std::size(gcry_algos) == ZCRYPTO_CIPHER_ALGO__MAX);

// Indexed by ZCryptoCipherMode.
constexpr int gcry_modes[] = {
    GCRY_CIPHER_MODE_ECB, GCRY_CIPHER_MODE_CBC, GCRY_CIPHER_MODE_XTS,
    GCRY_CIPHER_MODE_CTR, GCRY_CIPHER_MODE_GCM,
};
static_assert(std::size(gcry_modes) == ZCRYPTO_CIPHER_MODE__MAX);

// The base must come first, because the cipher layer passes ZCryptoCipher pointers that of() casts
// back.
struct GcryCipher {
    ZCryptoCipher base;
    gcry_cipher_hd_t handle;
    size_t blocksize;
};

GcryCipher *of(ZCryptoCipher *cipher)
{
    return reinterpret_cast<GcryCipher *>(cipher);
}

// Block modes without stealing need whole blocks; XTS needs one block.
bool length_ok(GcryCipher *c, size_t len, Error **errp)
{
    switch (c->base.mode) {
    case ZCRYPTO_CIPHER_MODE_ECB:
    case ZCRYPTO_CIPHER_MODE_CBC:
        // With 16-byte blocks, 512 passes and 520 is refused.
        if (len % c->blocksize) {
            error_setg(errp, "Length %zu must be a multiple of block size %zu", len,
                       c->blocksize);
            return false;
        }
        return true;
    case ZCRYPTO_CIPHER_MODE_XTS:
        // Ciphertext stealing lets XTS end in a part block, but it needs one whole block to steal
        // from: 17 bytes pass and 15 don't. Zero passes, as gcry_crypt then does nothing.
        if (len && len < c->blocksize) {
            error_setg(errp, "Length %zu must be at least block size %zu", len, c->blocksize);
            return false;
        }
        return true;
    // CTR and GCM work as stream modes and take any length.
    default:
        return true;
    }
}

using GcryCrypt = gcry_error_t (*)(gcry_cipher_hd_t, void *, size_t, const void *, size_t);

// Shared body of both directions; fn picks the library call and what fills in the message. The
// length is checked first, so that a bad one gives a message with the numbers in it.
int gcry_crypt(GcryCrypt fn, const char *what, ZCryptoCipher *cipher, const void *in, void *out,
               size_t len, Error **errp)
{
    GcryCipher *c = of(cipher);
    if (!length_ok(c, len, errp)) {
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    // The library takes the output before the input, the reverse of the driver's order.
    gcry_error_t err = fn(c->handle, out, len, in, len);
    if (err) {
        error_setg(errp, "Cannot %s data: %s", what, gcry_strerror(err));
        return -1;
    }
    return 0;
}

int gcry_encrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    return gcry_crypt(gcry_cipher_encrypt, "encrypt", cipher, in, out, len, errp);
}

int gcry_decrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    return gcry_crypt(gcry_cipher_decrypt, "decrypt", cipher, in, out, len, errp);
}

// The sector loop calls this before each sector; for CBC it restarts the chain.
int gcry_setiv(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    GcryCipher *c = of(cipher);
    // Refused rather than ignored, so a caller that believes it uses an IV finds out.
    if (c->base.mode == ZCRYPTO_CIPHER_MODE_ECB) {
        error_setg(errp, "Cipher mode ecb does not take an IV");
        return -1;
    }
    // GCM takes nonces of any length; the other modes one block.
    if (c->base.mode != ZCRYPTO_CIPHER_MODE_GCM && niv != c->blocksize) {
        error_setg(errp, "Expected IV size %zu not %zu", c->blocksize, niv);
        return -1;
    }
    gcry_error_t err;
    // The library keeps the counter block apart from the IV, so CTR has its own call.
    if (c->base.mode == ZCRYPTO_CIPHER_MODE_CTR) {
        err = gcry_cipher_setctr(c->handle, iv, niv);
    } else {
        err = gcry_cipher_setiv(c->handle, iv, niv);
    }
    if (err) {
        error_setg(errp, "Cannot set IV: %s", gcry_strerror(err));
        return -1;
    }
    return 0;
}

// Reached through the GCM table alone. The data must be given after the IV and before the first
// encrypt or decrypt.
int gcry_setaad(ZCryptoCipher *cipher, const uint8_t *aad, size_t naad, Error **errp)
{
    gcry_error_t err = gcry_cipher_authenticate(of(cipher)->handle, aad, naad);
    if (err) {
        error_setg(errp, "Cannot set associated data: %s", gcry_strerror(err));
        return -1;
    }
    return 0;
}

// To be called after the last data, since the tag covers everything processed under the current
// IV.
int gcry_gettag(ZCryptoCipher *cipher, uint8_t *tag, size_t ntag, Error **errp)
{
    gcry_error_t err = gcry_cipher_gettag(of(cipher)->handle, tag, ntag);
    if (err) {
        error_setg(errp, "Cannot get tag: %s", gcry_strerror(err));
        return -1;
    }
    return 0;
}

void gcry_free(ZCryptoCipher *cipher)
{
    GcryCipher *c = of(cipher);
    // The handle goes first, as it is stored in the record freed next.
    gcry_cipher_close(c->handle); // the library wipes its key schedule
    g_free(c);
}

// The null entries make zcrypto_cipher_setaad and zcrypto_cipher_gettag report an unsupported
// mode.
const ZCryptoCipherDriver gcry_driver = {
    gcry_encrypt, gcry_decrypt, gcry_setiv, nullptr, nullptr, gcry_free,
};

const ZCryptoCipherDriver gcry_aead_driver = {
    gcry_encrypt, gcry_decrypt, gcry_setiv, gcry_setaad, gcry_gettag, gcry_free,
};

} // namespace

// Must run before other library calls. Later calls cost little, and a thread that arrives during
// the first one waits until it is done.
void zcrypto_gcrypt_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // This call also starts the library's own setup, so it has to come before the control
        // calls.
        if (!gcry_check_version(GCRYPT_VERSION)) {
            g_error("libgcrypt older than the %s it was built with", GCRYPT_VERSION);
        }
        // No secure-memory pool: key material is wiped by its owners.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        // Tells the library that setup is over; options such as the one above must be set before
        // it.
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

// Says whether the pair can be opened, without an error message, so callers can use it as a plain
// question.
bool zcrypto_cipher_lib_supports(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode)
{
    // The range tests come first because the table lookup relies on them.
    if (unsigned(alg) >= ZCRYPTO_CIPHER_ALGO__MAX || unsigned(mode) >= ZCRYPTO_CIPHER_MODE__MAX ||
        !gcry_algos[alg]) {
        return false;
    }
    zcrypto_gcrypt_init();
    size_t block = gcry_cipher_get_algo_blklen(gcry_algos[alg]);
    switch (mode) {
    case ZCRYPTO_CIPHER_MODE_XTS:
        // The library's XTS is for 128-bit blocks, and never for DES.
        return block == 16;
    // GCM is defined for 128-bit blocks, so DES, 3DES and CAST5 with their 8-byte blocks are
    // refused.
    case ZCRYPTO_CIPHER_MODE_GCM:
        return block == 16;
    default:
        return true;
    }
}

ZCryptoCipher *zcrypto_cipher_lib_new(ZCryptoCipherAlgo alg, ZCryptoCipherMode mode,
                                      const uint8_t *key, size_t nkey, Error **errp)
{
    // Sets no error: zcrypto_cipher_new has asked the same question and reported a refusal itself.
    if (!zcrypto_cipher_lib_supports(alg, mode)) {
        return nullptr;
    }
    gcry_cipher_hd_t handle;
    gcry_error_t err = gcry_cipher_open(&handle, gcry_algos[alg], gcry_modes[mode], 0);
    if (err) {
        error_setg(errp, "Cannot initialize cipher: %s", gcry_strerror(err));
        return nullptr;
    }
    // For XTS the key holds both halves, so AES-128 takes 32 bytes here.
    err = gcry_cipher_setkey(handle, key, nkey);
    if (err) {
        // Nothing else owns the handle yet, so a failure has to close it here.
        gcry_cipher_close(handle);
        error_setg(errp, "Cannot set key: %s", gcry_strerror(err));
        return nullptr;
    }
    // Allocated last, so the failures above have no record to free.
    auto *c = g_new0(GcryCipher, 1);
    c->base.alg = alg;
    c->base.mode = mode;
    // Just GCM gets the table with associated data and tag.
    c->base.driver = mode == ZCRYPTO_CIPHER_MODE_GCM ? &gcry_aead_driver : &gcry_driver;
    c->handle = handle;
    // Kept in the record for the length and IV checks made on each call.
    c->blocksize = gcry_cipher_get_algo_blklen(gcry_algos[alg]);
    return &c->base;
}
