// The disk encryption layer's entry points in a build without it: opening
// or creating a cipher refuses with one message, so an encrypted image
// never opens as if its payload were plain.
#include "util/osdep.h"
#include "crypto/block.h"
#include "util/error.h"

const char *const zcrypto_block_unavailable =
    "Encrypted images need the disk encryption layer, which this build does not have";

ZCryptoBlock *zcrypto_block_open(ZCryptoBlockOpenOptions *, const char *, ZCryptoBlockReadFunc *,
                                 void *, unsigned int, Error **errp)
{
    error_setg(errp, "%s", zcrypto_block_unavailable);
    return nullptr;
}

ZCryptoBlock *zcrypto_block_create(ZCryptoBlockCreateOptions *, const char *,
                                   ZCryptoBlockInitFunc *, ZCryptoBlockWriteFunc *, void *,
                                   Error **errp)
{
    error_setg(errp, "%s", zcrypto_block_unavailable);
    return nullptr;
}

void zcrypto_block_free(ZCryptoBlock *block)
{
    // No cipher is ever opened here.
    assert(!block);
}

uint64_t zcrypto_block_get_sector_size(ZCryptoBlock *block)
{
    assert(!block && "no cipher can be open in this build");
    abort();
}

int zcrypto_block_encrypt(ZCryptoBlock *, uint64_t, uint8_t *, size_t, Error **errp)
{
    error_setg(errp, "%s", zcrypto_block_unavailable);
    return -ENOTSUP;
}

int zcrypto_block_decrypt(ZCryptoBlock *, uint64_t, uint8_t *, size_t, Error **errp)
{
    error_setg(errp, "%s", zcrypto_block_unavailable);
    return -ENOTSUP;
}

ZCryptoBlockOpenOptions *block_crypto_open_opts_init(ZDict *, Error **errp)
{
    error_setg(errp, "%s", zcrypto_block_unavailable);
    return nullptr;
}
