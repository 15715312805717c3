// The asymmetric-cipher layer: forwarding to the driver, no back end.
#include "util/osdep.h"

#include "crypto/akcipher.h"
#include "crypto/rsakey.h"
#include "util/error.h"

// Passes asymmetric-cipher calls on to the function table held in the cipher object, with no
// checks of its own on lengths or results. No algorithm is reported as supported and creation
// gives null for whatever options and key it gets, so the forwarding calls need an object made
// elsewhere. Exporting a key needs no object and works from the options and the raw key.
bool zcrypto_akcipher_supports(ZCryptoAkCipherOptions *)
{
    return false;
}

ZCryptoAkCipher *zcrypto_akcipher_new(const ZCryptoAkCipherOptions *, ZCryptoAkCipherKeyType,
                                      const uint8_t *, size_t, Error **)
{
    return nullptr;
}

int zcrypto_akcipher_encrypt(ZCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                             size_t out_len, Error **errp)
{
    return akcipher->driver->encrypt(akcipher, in, in_len, out, out_len, errp);
}

int zcrypto_akcipher_decrypt(ZCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                             size_t out_len, Error **errp)
{
    return akcipher->driver->decrypt(akcipher, in, in_len, out, out_len, errp);
}

int zcrypto_akcipher_sign(ZCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                          size_t out_len, Error **errp)
{
    return akcipher->driver->sign(akcipher, in, in_len, out, out_len, errp);
}

// Takes two input buffers and no output, unlike the other three operations; the outcome is the
// driver's return value alone.
int zcrypto_akcipher_verify(ZCryptoAkCipher *akcipher, const void *in, size_t in_len,
                            const void *in2, size_t in2_len, Error **errp)
{
    return akcipher->driver->verify(akcipher, in, in_len, in2, in2_len, errp);
}

// This and the next three getters read limits stored in the object, without a driver call.
int zcrypto_akcipher_max_plaintext_len(ZCryptoAkCipher *akcipher)
{
    return akcipher->max_plaintext_len;
}

int zcrypto_akcipher_max_ciphertext_len(ZCryptoAkCipher *akcipher)
{
    return akcipher->max_ciphertext_len;
}

int zcrypto_akcipher_max_signature_len(ZCryptoAkCipher *akcipher)
{
    return akcipher->max_signature_len;
}

int zcrypto_akcipher_max_dgst_len(ZCryptoAkCipher *akcipher)
{
    return akcipher->max_dgst_len;
}

void zcrypto_akcipher_free(ZCryptoAkCipher *akcipher)
{
    // Null is accepted and ignored; otherwise the driver releases the object.
    if (akcipher) {
        akcipher->driver->free(akcipher);
    }
}

int zcrypto_akcipher_export_p8info(const ZCryptoAkCipherOptions *opts, uint8_t *key, size_t keylen,
                                   uint8_t **dst, size_t *dst_len, Error **errp)
{
    // Only RSA has an exporter; other algorithms fail before DST is touched.
    if (opts->alg != ZCRYPTO_AK_CIPHER_ALGO_RSA) {
        error_setg(errp, "Unsupported algorithm: %u", unsigned(opts->alg));
        return -1;
    }
    zcrypto_akcipher_rsakey_export_p8info(key, keylen, dst, dst_len);
    return 0;
}
