// PBKDF2 (HMAC of the given hash) on libgcrypt.
#include "util/osdep.h"

#include "crypto/gcrypt-lib.h"
#include "crypto/pbkdf.h"
#include "util/error.h"
#include "zapi/util.h"

#include <gcrypt.h>

#include <iterator>

namespace
{

// Indexed by ZCryptoHashAlgo; 0 where none is offered.
constexpr int gcry_hashes[] = {
    GCRY_MD_MD5,    GCRY_MD_SHA1,   GCRY_MD_SHA224, GCRY_MD_SHA256,
    GCRY_MD_SHA384, GCRY_MD_SHA512, GCRY_MD_RMD160, 0, // sm3
};
// Adding a hash algorithm without extending the table fails to compile, which keeps the lookups
// below in bounds.
static_assert(std::size(gcry_hashes) == ZCRYPTO_HASH_ALGO__MAX);

} // namespace

bool zcrypto_pbkdf2_supports(ZCryptoHashAlgo hash)
{
    return unsigned(hash) < ZCRYPTO_HASH_ALGO__MAX && gcry_hashes[hash];
}

int zcrypto_pbkdf2(ZCryptoHashAlgo hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                   size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp)
{
    if (!zcrypto_pbkdf2_supports(hash)) {
        // The name lookup is made only for in-range values; others are reported as "?".
        error_setg_errno(errp, ENOSYS, "PBKDF does not support hash algorithm %s",
                         unsigned(hash) < ZCRYPTO_HASH_ALGO__MAX
                             ? zapi_enum_lookup(&ZCryptoHashAlgo_lookup, hash)
                             : "?");
        return -1;
    }
    // The count is later cast to unsigned long. Where that type is 32 bits, 4294967296 would turn
    // into 0, so larger values are refused here.
    if (iterations == 0 || iterations > ULONG_MAX) {
        error_setg(errp, "PBKDF iterations %llu must be between 1 and %lu",
                   (unsigned long long)iterations, ULONG_MAX);
        return -1;
    }
    zcrypto_gcrypt_init();
    // The library refuses an empty passphrase pointer; give it a byte.
    static const uint8_t empty = 0;
    // Exactly nout bytes are requested, whatever the digest size, because PBKDF2 can produce any
    // number of blocks. The substitute pointer goes with a length of 0, so its byte is never part
    // of the passphrase.
    gcry_error_t err = gcry_kdf_derive(nkey ? key : &empty, nkey, GCRY_KDF_PBKDF2,
                                       gcry_hashes[hash], salt, nsalt, (unsigned long)iterations,
                                       nout, out);
    if (err) {
        error_setg(errp, "Cannot derive password: %s", gcry_strerror(err));
        return -1;
    }
    return 0;
}
