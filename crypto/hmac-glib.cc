// Keyed digests on GLib's HMAC objects.
#include "util/osdep.h"

#include "crypto/glib-result.h"
#include "crypto/hmac-lib.h"
#include "util/error.h"

// Computes keyed digests with GHmac objects behind the generic HMAC driver table. The constructor
// binds the key, and each call feeds data into the same running state, reading the digest only
// when a result length is supplied. The table is indexed by ZCryptoHashAlgo, with -1 for
// algorithms the generic layer must reject before calling in.
const int zcrypto_hmac_glib_kinds[8] = {
    G_CHECKSUM_MD5,    // md5
    G_CHECKSUM_SHA1,   // sha1
    -1,                // sha224
    G_CHECKSUM_SHA256, // sha256
    -1,                // sha384
    G_CHECKSUM_SHA512, // sha512
    -1,                // ripemd160
    -1,                // sm3
};

namespace
{

struct ZCryptoHmacGlib {
    GHmac *ghmac;
};

int glib_hmac_bytesv(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                     size_t *resultlen, Error **errp)
{
    auto *ctx = static_cast<ZCryptoHmacGlib *>(hmac->opaque);
    zcrypto_glib_feed(ctx->ghmac, g_hmac_update, iov, niov);
    // A null length pointer lets a message be fed over several calls, with the last one passing a
    // length to collect the digest.
    if (!resultlen) {
        return 0; // feed only
    }
    gssize glen = g_checksum_type_get_length(GChecksumType(zcrypto_hmac_glib_kinds[hmac->alg]));
    if (zcrypto_glib_result_buffer(glen, "hmac", result, resultlen, errp) < 0) {
        return -1;
    }
    gsize len = *resultlen;
    // Reading the digest closes the GHmac, so one object yields one digest.
    g_hmac_get_digest(ctx->ghmac, *result, &len);
    return 0;
}

// Frees only the back end's state; zcrypto_hmac_free releases the ZCryptoHmac afterwards.
void glib_hmac_free(ZCryptoHmac *hmac)
{
    auto *ctx = static_cast<ZCryptoHmacGlib *>(hmac->opaque);
    g_hmac_unref(ctx->ghmac);
    g_free(ctx);
}

const ZCryptoHmacDriver glib_hmac_driver = {glib_hmac_bytesv, glib_hmac_free};

} // namespace

ZCryptoHmac *zcrypto_hmac_lib_new(ZCryptoHashAlgo alg, const uint8_t *key, size_t nkey,
                                  Error **errp)
{
    // The -1 entries are not checked here, so the algorithm must already have passed
    // zcrypto_hmac_supports.
    GHmac *ghmac = g_hmac_new(GChecksumType(zcrypto_hmac_glib_kinds[alg]), key, nkey);
    if (!ghmac) {
        error_setg(errp, "Cannot initialize hmac and set key");
        return nullptr;
    }
    auto *ctx = g_new0(ZCryptoHmacGlib, 1);
    ctx->ghmac = ghmac;
    auto *hmac = g_new0(ZCryptoHmac, 1);
    hmac->alg = alg;
    hmac->opaque = ctx;
    hmac->driver = &glib_hmac_driver;
    return hmac;
}
