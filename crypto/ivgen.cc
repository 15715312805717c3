// The IV generators.
#include "util/osdep.h"

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/ivgen.h"
#include "util/error.h"

namespace
{

// Derives a sector's IV either by writing the sector number in little-endian order or, for ESSIV,
// by encrypting that number with a cipher keyed from a hash of the data key. The helper here
// zeroes the whole IV and fills at most the given width, and every mode builds on it. Only ESSIV
// needs set-up, done once at creation; the generator owns that cipher until it is freed.
void put_le(uint8_t *iv, size_t niv, uint64_t value, size_t width)
{
    memset(iv, 0, niv);
    for (size_t i = 0; i < MIN(niv, width); i++) {
        iv[i] = uint8_t(value >> (8 * i));
    }
}

int essiv_init(ZCryptoIVGen *ivgen, const uint8_t *key, size_t nkey, Error **errp)
{
    size_t nhash = zcrypto_hash_digest_len(ivgen->hash);
    size_t nkeycipher = zcrypto_cipher_get_key_len(ivgen->cipher);
    uint8_t *salt = nullptr;
    size_t nsalt = 0;
    if (zcrypto_hash_bytes(ivgen->hash, reinterpret_cast<const char *>(key), nkey, &salt, &nsalt,
                           errp) < 0) {
        return -1;
    }
    // The cipher takes as much of the salt as its key length.
    if (nsalt > nkeycipher) {
        // With sha256 and a 16-byte cipher key, only the first 16 of the 32 digest bytes are used.
        // A digest shorter than the key is passed on at its own length.
        nsalt = nkeycipher;
    }
    assert(nsalt <= nhash);
    ivgen->essiv = zcrypto_cipher_new(ivgen->cipher, ZCRYPTO_CIPHER_MODE_ECB, salt, nsalt, errp);
    memset(salt, 0, nhash);
    g_free(salt);
    return ivgen->essiv ? 0 : -1;
}

int essiv_calculate(ZCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv, Error **errp)
{
    size_t ndata = zcrypto_cipher_get_block_len(ivgen->cipher);
    uint8_t data[32];
    // The block is built and encrypted in place in this fixed buffer, so a cipher block may not
    // exceed 32 bytes.
    assert(ndata <= sizeof(data));
    put_le(data, ndata, sector, 8);
    if (zcrypto_cipher_encrypt(ivgen->essiv, data, data, ndata, errp) < 0) {
        return -1;
    }
    memset(iv, 0, niv);
    // The IV may differ in size from the cipher block: a longer one keeps trailing zeros, a
    // shorter one takes the leading bytes.
    memcpy(iv, data, MIN(niv, ndata));
    return 0;
}

} // namespace

ZCryptoIVGen *zcrypto_ivgen_new(ZCryptoIVGenAlgo alg, ZCryptoCipherAlgo cipheralg,
                                ZCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                Error **errp)
{
    if (unsigned(alg) >= ZCRYPTO_IV_GEN_ALGO__MAX) {
        error_setg(errp, "Unknown block IV generator algorithm %d", int(alg));
        return nullptr;
    }
    auto *ivgen = g_new0(ZCryptoIVGen, 1);
    ivgen->algorithm = alg;
    ivgen->cipher = cipheralg;
    ivgen->hash = hash;
    // The key is used only for ESSIV; the plain modes ignore it.
    if (alg == ZCRYPTO_IV_GEN_ALGO_ESSIV && essiv_init(ivgen, key, nkey, errp) < 0) {
        g_free(ivgen);
        return nullptr;
    }
    return ivgen;
}

int zcrypto_ivgen_calculate(ZCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                            Error **errp)
{
    switch (ivgen->algorithm) {
    case ZCRYPTO_IV_GEN_ALGO_PLAIN:
        // Only the low 32 bits count, so IVs repeat every 2^32 sectors: sector 0x100000002 gives
        // 02 00 00 00 and then zeros, the same as sector 2.
        put_le(iv, niv, sector & 0xffffffffu, 4);
        return 0;
    case ZCRYPTO_IV_GEN_ALGO_PLAIN64:
        put_le(iv, niv, sector, 8);
        return 0;
    // The constructor rejects out-of-range values, leaving ESSIV for this branch.
    default:
        return essiv_calculate(ivgen, sector, iv, niv, errp);
    }
}

ZCryptoIVGenAlgo zcrypto_ivgen_get_algorithm(ZCryptoIVGen *ivgen)
{
    return ivgen->algorithm;
}

ZCryptoCipherAlgo zcrypto_ivgen_get_cipher(ZCryptoIVGen *ivgen)
{
    return ivgen->cipher;
}

ZCryptoHashAlgo zcrypto_ivgen_get_hash(ZCryptoIVGen *ivgen)
{
    return ivgen->hash;
}

void zcrypto_ivgen_free(ZCryptoIVGen *ivgen)
{
    if (ivgen) {
        // For the plain modes essiv is still null from g_new0.
        zcrypto_cipher_free(ivgen->essiv);
        g_free(ivgen);
    }
}
