// The library's hashes, for the algorithms GLib's checksums lack (sha224
// and ripemd160).
#include "util/osdep.h"

#include "crypto/gcrypt-lib.h"
#include "crypto/glib-result.h"
#include "util/error.h"

#include <gcrypt.h>

namespace
{

// Runs SHA-224 and RIPEMD-160 on libgcrypt message digest handles, filling the driver table that
// zcrypto_hash_new picks when GLib has no matching checksum. The handle travels in the hash's
// opaque field from creation, through updates, to the final read and close. The algorithm mapping
// below serves both the support test and the calls, with 0 meaning not offered.
int gcry_kind(ZCryptoHashAlgo alg)
{
    switch (alg) {
    case ZCRYPTO_HASH_ALGO_SHA224:
        return GCRY_MD_SHA224;
    case ZCRYPTO_HASH_ALGO_RIPEMD160:
        return GCRY_MD_RMD160;
    default:
        return 0;
    }
}

ZCryptoHash *gcrypt_hash_new(ZCryptoHashAlgo alg, Error **errp)
{
    zcrypto_gcrypt_init();
    gcry_md_hd_t md;
    gcry_error_t err = gcry_md_open(&md, gcry_kind(alg), 0);
    if (err) {
        error_setg(errp, "Unable to initialize hash algorithm: %s", gcry_strerror(err));
        return nullptr;
    }
    // The driver field stays null here; zcrypto_hash_new sets it after this returns.
    auto *hash = g_new0(ZCryptoHash, 1);
    hash->alg = alg;
    hash->opaque = md;
    return hash;
}

int gcrypt_hash_update(ZCryptoHash *hash, const struct iovec *iov, size_t niov, Error **)
{
    for (size_t i = 0; i < niov; i++) {
        gcry_md_write(static_cast<gcry_md_hd_t>(hash->opaque), iov[i].iov_base, iov[i].iov_len);
    }
    return 0;
}

int gcrypt_hash_finalize(ZCryptoHash *hash, uint8_t **result, size_t *result_len, Error **errp)
{
    auto md = static_cast<gcry_md_hd_t>(hash->opaque);
    int kind = gcry_kind(hash->alg);
    // The digest size is 28 bytes for sha224 and 20 for ripemd160.
    gssize glen = gssize(gcry_md_get_algo_dlen(kind));
    if (zcrypto_glib_result_buffer(glen, "hash", result, result_len, errp) < 0) {
        return -1;
    }
    // gcry_md_read finishes the computation and returns memory owned by the handle, so the bytes
    // must be copied out before gcrypt_hash_free closes it.
    memcpy(*result, gcry_md_read(md, kind), *result_len);
    return 0;
}

void gcrypt_hash_free(ZCryptoHash *hash)
{
    gcry_md_close(static_cast<gcry_md_hd_t>(hash->opaque));
    g_free(hash);
}

} // namespace

bool zcrypto_hash_gcrypt_supports(ZCryptoHashAlgo alg)
{
    // The range test comes first, and the unsigned cast makes a negative value fail it too.
    return unsigned(alg) < ZCRYPTO_HASH_ALGO__MAX && gcry_kind(alg) != 0;
}

const ZCryptoHashDriver zcrypto_hash_gcrypt_driver = {
    gcrypt_hash_new,
    gcrypt_hash_update,
    gcrypt_hash_finalize,
    gcrypt_hash_free,
};
