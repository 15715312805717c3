// The disk encryption layer's entry points in a build without it: opening,
// creating or amending a cipher refuses with one message, so an encrypted
// image never opens as if its payload were plain.
#include "util/osdep.h"
#include "crypto/block.h"
#include "util/error.h"
#include "zobject/zdict.h"

const char *const zcrypto_block_unavailable =
    "Encrypted images need the disk encryption layer, which this build does not have";

namespace
{

const ZCryptoBlockTestCipher *test_cipher;

} // namespace

void zcrypto_block_set_test_cipher(const ZCryptoBlockTestCipher *cipher)
{
    test_cipher = cipher;
}

ZCryptoBlock *zcrypto_block_open(ZCryptoBlockOpenOptions *options, const char *,
                                 ZCryptoBlockReadFunc *, void *, unsigned int, Error **errp)
{
    if (test_cipher) {
        return test_cipher->open(options, errp);
    }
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
    if (block && test_cipher) {
        test_cipher->free(block);
        return;
    }
    // No cipher is ever opened here otherwise.
    assert(!block);
}

uint64_t zcrypto_block_get_sector_size(ZCryptoBlock *block)
{
    if (test_cipher) {
        return test_cipher->sector_size(block);
    }
    assert(!block && "no cipher can be open in this build");
    abort();
}

int zcrypto_block_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    if (test_cipher) {
        return test_cipher->encrypt(block, offset, buf, len, errp);
    }
    error_setg(errp, "%s", zcrypto_block_unavailable);
    return -ENOTSUP;
}

int zcrypto_block_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    if (test_cipher) {
        return test_cipher->decrypt(block, offset, buf, len, errp);
    }
    error_setg(errp, "%s", zcrypto_block_unavailable);
    return -ENOTSUP;
}

ZCryptoBlockOpenOptions *block_crypto_open_opts_init(ZDict *opts, Error **errp)
{
    if (test_cipher) {
        // Only the format matters to a stand-in.
        const char *format = zdict_get_try_str(opts, "format");
        ZCryptoBlockOpenOptions *o = g_new0(ZCryptoBlockOpenOptions, 1);
        o->format = format && !strcmp(format, "luks") ? ZCRYPTO_BLOCK_FORMAT_LUKS
                                                      : ZCRYPTO_BLOCK_FORMAT_ZCOW;
        return o;
    }
    error_setg(errp, "%s", zcrypto_block_unavailable);
    return nullptr;
}

int zcrypto_block_amend_options(ZCryptoBlock *, ZCryptoBlockReadFunc *, ZCryptoBlockWriteFunc *,
                                void *, ZCryptoBlockAmendOptions *, bool, Error **errp)
{
    error_setg(errp, "%s", zcrypto_block_unavailable);
    return -ENOTSUP;
}

// Refused before any member is looked at: no secret object is resolved.
ZCryptoBlockAmendOptions *block_crypto_amend_opts_init(ZDict *, Error **errp)
{
    error_setg(errp, "%s", zcrypto_block_unavailable);
    return nullptr;
}
