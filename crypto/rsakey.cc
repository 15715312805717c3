// PKCS#1 RSA key parsing and PKCS#8 wrapping over the DER codec.
#include "util/osdep.h"

#include "crypto/der.h"
#include "crypto/rsakey.h"
#include "util/error.h"

#include <initializer_list>

namespace
{

// rsaEncryption, 1.2.840.113549.1.1.1
const uint8_t rsa_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

// The stretch of DER still to be read. outer_sequence points it at the content of the key's
// SEQUENCE, and each decode call then moves data forward and shrinks len. It borrows the caller's
// key buffer, so it is of use only during the parse.
struct Cursor {
    const uint8_t *data;
    size_t len;
};

// Decoder callback for one INTEGER. The bytes are duplicated, so the parsed key owns its numbers
// and no longer depends on the input buffer. An empty value is refused, so a filled field has a
// len of at least 1.
int extract_mpi(void *opaque, const uint8_t *value, size_t vlen, Error **errp)
{
    auto *mpi = static_cast<ZCryptoAkCipherMPI *>(opaque);
    if (vlen == 0) {
        error_setg(errp, "Empty mpi field");
        return -1;
    }
    mpi->data = static_cast<uint8_t *>(g_memdup2(value, vlen));
    mpi->len = vlen;
    return 0;
}

int extract_seq_content(void *opaque, const uint8_t *value, size_t vlen, Error **errp)
{
    if (vlen == 0) {
        error_setg(errp, "Empty sequence");
        return -1;
    }
    *static_cast<Cursor *>(opaque) = {value, vlen};
    return 0;
}

// Accepts a single byte, 0 or 1. parse_private needs it later: 0 forbids anything after u, 1
// allows one more sequence.
int extract_version(void *opaque, const uint8_t *value, size_t vlen, Error **errp)
{
    if (vlen != 1 || value[0] > 1) {
        error_setg(errp, "Invalid rsakey version");
        return -1;
    }
    *static_cast<uint8_t *>(opaque) = value[0];
    return 0;
}

// The content of the one SEQUENCE the whole key must be.
bool outer_sequence(const uint8_t *key, size_t keylen, Cursor *inner, Error **errp)
{
    // key and keylen are this function's own copies, so the decoder can advance them; what keylen
    // still counts afterwards lies outside the sequence.
    if (zcrypto_der_decode_seq(&key, &keylen, extract_seq_content, inner, errp) < 0) {
        return false;
    }
    return keylen == 0;
}

// Reads the integers in list order, which has to be their order in the DER: a swapped entry would
// still parse, but into the wrong field. Fields filled before a failure stay allocated for the
// caller to free.
bool decode_mpis(Cursor *c, std::initializer_list<ZCryptoAkCipherMPI *> mpis, Error **errp)
{
    for (ZCryptoAkCipherMPI *mpi : mpis) {
        if (zcrypto_der_decode_int(&c->data, &c->len, extract_mpi, mpi, errp) < 0) {
            return false;
        }
    }
    return true;
}

bool parse_public(ZCryptoAkCipherRSAKey *rsa, const uint8_t *key, size_t keylen, Error **errp)
{
    Cursor c;
    if (!outer_sequence(key, keylen, &c, errp) || !decode_mpis(&c, {&rsa->n, &rsa->e}, errp)) {
        return false;
    }
    if (c.len) {
        error_setg(errp, "Invalid RSA public key");
        return false;
    }
    return true;
}

bool parse_private(ZCryptoAkCipherRSAKey *rsa, const uint8_t *key, size_t keylen, Error **errp)
{
    Cursor c;
    uint8_t version = 0;
    // Evaluated left to right: c must be set before the version is read, and the version stands
    // ahead of the eight integers.
    if (!outer_sequence(key, keylen, &c, errp) ||
        zcrypto_der_decode_int(&c.data, &c.len, extract_version, &version, errp) < 0 ||
        !decode_mpis(&c, {&rsa->n, &rsa->e, &rsa->d, &rsa->p, &rsa->q, &rsa->dp, &rsa->dq, &rsa->u},
                     errp)) {
        return false;
    }
    if (!c.len) {
        return true;
    }
    if (version == 0) {
        error_setg(errp, "Invalid RSA private key");
        return false;
    }
    // Multi-prime keys: the further primes are one sequence, not kept.
    return zcrypto_der_decode_seq(&c.data, &c.len, nullptr, nullptr, errp) >= 0 && c.len == 0;
}

} // namespace

ZCryptoAkCipherRSAKey *zcrypto_akcipher_rsakey_parse(ZCryptoAkCipherKeyType type,
                                                     const uint8_t *key, size_t keylen,
                                                     Error **errp)
{
    // Zeroed, so that a key abandoned halfway can go to zcrypto_akcipher_rsakey_free, which
    // expects null data in unfilled fields.
    auto *rsa = g_new0(ZCryptoAkCipherRSAKey, 1);
    bool ok;
    switch (type) {
    case ZCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC:
        ok = parse_public(rsa, key, keylen, errp);
        break;
    case ZCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE:
        ok = parse_private(rsa, key, keylen, errp);
        break;
    default:
        error_setg(errp, "Unknown key type: %d", int(type));
        ok = false;
        break;
    }
    if (!ok) {
        zcrypto_akcipher_rsakey_free(rsa);
        return nullptr;
    }
    return rsa;
}

void zcrypto_akcipher_rsakey_free(ZCryptoAkCipherRSAKey *key)
{
    if (!key) {
        return;
    }
    for (ZCryptoAkCipherMPI *mpi :
         {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dp, &key->dq, &key->u}) {
        // Private key material is wiped before it goes back to the heap.
        if (mpi->data) {
            memset(mpi->data, 0, mpi->len);
        }
        g_free(mpi->data);
    }
    g_free(key);
}

// The key bytes go in unparsed, as an octet string after the version and the algorithm sequence.
// For a 100-byte key that is 3 + 15 + 102 = 120 bytes of content, 122 with the outer header.
void zcrypto_akcipher_rsakey_export_p8info(const uint8_t *key, size_t keylen, uint8_t **dst,
                                           size_t *dlen)
{
    static const uint8_t version = 0;
    ZCryptoEncodeContext *ctx = zcrypto_der_encode_ctx_new();

    zcrypto_der_encode_seq_begin(ctx);
    zcrypto_der_encode_int(ctx, &version, 1);
    zcrypto_der_encode_seq_begin(ctx);
    zcrypto_der_encode_oid(ctx, rsa_oid, sizeof(rsa_oid));
    zcrypto_der_encode_null(ctx);
    zcrypto_der_encode_seq_end(ctx);
    zcrypto_der_encode_octet_str(ctx, key, keylen);
    zcrypto_der_encode_seq_end(ctx);

    *dlen = zcrypto_der_encode_ctx_buffer_len(ctx);
    *dst = static_cast<uint8_t *>(g_malloc(*dlen));
    // Also frees ctx, so the length had to be read before this.
    zcrypto_der_encode_ctx_flush_and_free(ctx, *dst);
}
