// Hashing on GLib's checksum objects.
#include "util/osdep.h"

#include "crypto/glib-result.h"
#include "crypto/hash.h"
#include "util/error.h"

// Computes digests with GChecksum objects and holds the result buffer rule that the libgcrypt and
// HMAC back ends also use. The table is indexed by ZCryptoHashAlgo, and -1 marks algorithms GLib
// does not handle, which the generic layer reads to choose a driver. A hash is created, fed any
// number of times, finalized once and freed.
const int zcrypto_hash_glib_kinds[8] = {
    G_CHECKSUM_MD5,    // md5
    G_CHECKSUM_SHA1,   // sha1
    -1,                // sha224
    G_CHECKSUM_SHA256, // sha256
    G_CHECKSUM_SHA384, // sha384
    G_CHECKSUM_SHA512, // sha512
    -1,                // ripemd160
    -1,                // sm3
};

int zcrypto_glib_result_buffer(gssize glen, const char *what, uint8_t **result, size_t *result_len,
                               Error **errp)
{
    if (glen < 0) {
        error_setg(errp, "Unable to get %s length", what);
        return -1;
    }
    // A length of 0 asks for allocation and the caller then owns the g_malloc buffer. With sha256,
    // a passed length of 32 uses the caller's buffer, while 20 or 64 fails.
    if (*result_len == 0) {
        *result = static_cast<uint8_t *>(g_malloc(size_t(glen)));
        *result_len = size_t(glen);
    } else if (*result_len != size_t(glen)) {
        error_setg(errp, "Result buffer size %zu is smaller than %s %d", *result_len, what,
                   int(glen));
        return -1;
    }
    return 0;
}

namespace
{

GChecksumType kind_of(ZCryptoHashAlgo alg)
{
    // Valid only for algorithms whose table entry is not -1; zcrypto_hash_new sends no others to
    // this driver.
    return GChecksumType(zcrypto_hash_glib_kinds[alg]);
}

ZCryptoHash *glib_hash_new(ZCryptoHashAlgo alg, Error **)
{
    auto *hash = g_new0(ZCryptoHash, 1);
    hash->alg = alg;
    hash->opaque = g_checksum_new(kind_of(alg));
    return hash;
}

int glib_hash_update(ZCryptoHash *hash, const struct iovec *iov, size_t niov, Error **)
{
    zcrypto_glib_feed(static_cast<GChecksum *>(hash->opaque), g_checksum_update, iov, niov);
    return 0;
}

int glib_hash_finalize(ZCryptoHash *hash, uint8_t **result, size_t *result_len, Error **errp)
{
    gssize glen = g_checksum_type_get_length(kind_of(hash->alg));
    if (glen < 0) {
        *result_len = 0;
    }
    if (zcrypto_glib_result_buffer(glen, "hash", result, result_len, errp) < 0) {
        return -1;
    }
    // GLib takes the buffer size in and writes the digest size back, so a local copy is passed.
    // Reading the digest closes the checksum, and later updates are not accepted.
    gsize len = *result_len;
    g_checksum_get_digest(static_cast<GChecksum *>(hash->opaque), *result, &len);
    return 0;
}

void glib_hash_free(ZCryptoHash *hash)
{
    if (hash->opaque) {
        g_checksum_free(static_cast<GChecksum *>(hash->opaque));
    }
    g_free(hash);
}

} // namespace

const ZCryptoHashDriver zcrypto_hash_lib_driver = {
    glib_hash_new,
    glib_hash_update,
    glib_hash_finalize,
    glib_hash_free,
};
