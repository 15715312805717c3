// The generic hash layer: support table, lengths, text forms and one-shot
// calls, over the back end's driver table.
#include "util/osdep.h"

#include "crypto/gcrypt-lib.h"
#include "crypto/glib-result.h"
#include "crypto/hash.h"
#include "util/error.h"
#include "zapi/util.h"

namespace
{

// Offers incremental and one-shot hashing on top of two interchangeable drivers. zcrypto_hash_new
// checks support, chooses the driver and stores it in the hash; later calls dispatch through that
// pointer. The one-shot functions wrap a single buffer as a vector, then create, feed, finalize
// and free in one helper. Raw bytes are the base form, and the hex and base64 forms are made from
// them. This table is indexed by ZCryptoHashAlgo.
const size_t digest_lens[ZCRYPTO_HASH_ALGO__MAX] = {16, 20, 28, 32, 48, 64, 20, 0};

} // namespace

bool zcrypto_hash_supports(ZCryptoHashAlgo alg)
{
    // The range check must stay first because the value then indexes the kinds table.
    return unsigned(alg) < ZCRYPTO_HASH_ALGO__MAX &&
           (zcrypto_hash_glib_kinds[alg] != -1 || zcrypto_hash_gcrypt_supports(alg));
}

size_t zcrypto_hash_digest_len(ZCryptoHashAlgo alg)
{
    assert(unsigned(alg) < ZCRYPTO_HASH_ALGO__MAX);
    // The entry for sm3 is 0, so a caller sizing a buffer from this should check support first.
    return digest_lens[alg];
}

ZCryptoHash *zcrypto_hash_new(ZCryptoHashAlgo alg, Error **errp)
{
    if (!zcrypto_hash_supports(alg)) {
        error_setg(errp, "Unsupported hash algorithm %s",
                   zapi_enum_lookup(&ZCryptoHashAlgo_lookup, alg));
        return nullptr;
    }
    // GLib is preferred; libgcrypt serves only algorithms marked -1 in GLib's table, such as
    // sha224.
    const ZCryptoHashDriver *driver = zcrypto_hash_glib_kinds[alg] != -1
                                          ? &zcrypto_hash_lib_driver
                                          : &zcrypto_hash_gcrypt_driver;
    ZCryptoHash *hash = driver->hash_new(alg, errp);
    if (hash) {
        // Set here for both back ends, since their constructors leave it null and the update,
        // finalize and free calls all go through it.
        hash->driver = driver;
    }
    return hash;
}

int zcrypto_hash_updatev(ZCryptoHash *hash, const struct iovec *iov, size_t niov, Error **errp)
{
    return hash->driver->hash_update(hash, iov, niov, errp);
}

int zcrypto_hash_update(ZCryptoHash *hash, const char *buf, size_t len, Error **errp)
{
    // An iovec has a non-const base pointer, hence the cast; both drivers only read from it.
    struct iovec iov = {const_cast<char *>(buf), len};
    return zcrypto_hash_updatev(hash, &iov, 1, errp);
}

// With *result_len at 0 the back end allocates *result, which the caller releases with g_free;
// otherwise *result_len must equal the digest size exactly.
int zcrypto_hash_finalize_bytes(ZCryptoHash *hash, uint8_t **result, size_t *result_len,
                                Error **errp)
{
    return hash->driver->hash_finalize(hash, result, result_len, errp);
}

char *zcrypto_hex_encode(const uint8_t *buf, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    // Two characters per byte plus the terminator. The caller frees the string with g_free, and a
    // length of 0 gives an empty string.
    char *out = static_cast<char *>(g_malloc(len * 2 + 1));
    for (size_t i = 0; i < len; i++) {
        // High nibble first, so byte 0x3f becomes "3f".
        out[i * 2] = hex[buf[i] >> 4];
        out[i * 2 + 1] = hex[buf[i] & 0xf];
    }
    out[len * 2] = '\0';
    return out;
}

int zcrypto_hash_finalize_digest(ZCryptoHash *hash, char **digest, Error **errp)
{
    uint8_t *result = nullptr;
    // A zero length makes the back end allocate the raw digest, which is freed below once it has
    // been converted.
    size_t len = 0;
    if (zcrypto_hash_finalize_bytes(hash, &result, &len, errp) < 0) {
        return -1;
    }
    *digest = zcrypto_hex_encode(result, len);
    g_free(result);
    return 0;
}

int zcrypto_hash_finalize_base64(ZCryptoHash *hash, char **base64, Error **errp)
{
    uint8_t *result = nullptr;
    size_t len = 0;
    // On failure *base64 is left unwritten.
    if (zcrypto_hash_finalize_bytes(hash, &result, &len, errp) < 0) {
        return -1;
    }
    *base64 = g_base64_encode(result, len);
    g_free(result);
    return 0;
}

// Accepts null. The driver frees the ZCryptoHash itself as well as its state, unlike the HMAC
// layer, where the generic code frees the outer object.
void zcrypto_hash_free(ZCryptoHash *hash)
{
    if (hash) {
        hash->driver->hash_free(hash);
    }
}

namespace
{

// Creates a hash, feeds IOV, lets FINISH produce the result, frees the hash.
template <typename Finish>
int hash_oneshot(ZCryptoHashAlgo alg, const struct iovec *iov, size_t niov, Error **errp,
                 Finish finish)
{
    ZCryptoHash *hash = zcrypto_hash_new(alg, errp);
    if (!hash) {
        return -1;
    }
    int ret = zcrypto_hash_updatev(hash, iov, niov, errp);
    // Finalizing is skipped after a failed update, but the hash is freed on either path.
    if (ret == 0) {
        ret = finish(hash);
    }
    zcrypto_hash_free(hash);
    return ret;
}

struct iovec one_vec(const char *buf, size_t len)
{
    // The vector only points at the caller's buffer, which must outlive the call using it.
    return {const_cast<char *>(buf), len};
}

} // namespace

int zcrypto_hash_bytesv(ZCryptoHashAlgo alg, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *resultlen, Error **errp)
{
    // The lambda captures by reference, which is sound because hash_oneshot calls it before
    // returning.
    return hash_oneshot(alg, iov, niov, errp, [&](ZCryptoHash *h) {
        return zcrypto_hash_finalize_bytes(h, result, resultlen, errp);
    });
}

int zcrypto_hash_bytes(ZCryptoHashAlgo alg, const char *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp)
{
    struct iovec iov = one_vec(buf, len);
    return zcrypto_hash_bytesv(alg, &iov, 1, result, resultlen, errp);
}

int zcrypto_hash_digestv(ZCryptoHashAlgo alg, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp)
{
    return hash_oneshot(alg, iov, niov, errp, [&](ZCryptoHash *h) {
        return zcrypto_hash_finalize_digest(h, digest, errp);
    });
}

int zcrypto_hash_digest(ZCryptoHashAlgo alg, const char *buf, size_t len, char **digest,
                        Error **errp)
{
    struct iovec iov = one_vec(buf, len);
    return zcrypto_hash_digestv(alg, &iov, 1, digest, errp);
}

int zcrypto_hash_base64v(ZCryptoHashAlgo alg, const struct iovec *iov, size_t niov, char **base64,
                         Error **errp)
{
    return hash_oneshot(alg, iov, niov, errp, [&](ZCryptoHash *h) {
        return zcrypto_hash_finalize_base64(h, base64, errp);
    });
}

int zcrypto_hash_base64(ZCryptoHashAlgo alg, const char *buf, size_t len, char **base64,
                        Error **errp)
{
    struct iovec iov = one_vec(buf, len);
    return zcrypto_hash_base64v(alg, &iov, 1, base64, errp);
}
