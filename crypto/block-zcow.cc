// The legacy AES method of zcow and zcow2 images: no header of its own,
// the key is the password's first 16 bytes (zero-padded), and each
// 512-byte sector is AES-128-CBC with the sector number as its IV.
#include "util/osdep.h"

#include "crypto/blockpriv.h"
#include "crypto/secret_common.h"
#include "util/error.h"

namespace
{

constexpr unsigned ZCOW_SECTOR = 512;
constexpr size_t ZCOW_KEY_LEN = 16;

// Looks up SECRET and sets up the block's cipher pool and IV generator.
int set_up_key(ZCryptoBlock *block, const char *optprefix, const char *secret, Error **errp)
{
    if (!secret) {
        error_setg(errp, "Parameter '%skey-secret' is required for cipher", optprefix);
        return -1;
    }
    char *password = zcrypto_secret_lookup_as_utf8(secret, errp);
    if (!password) {
        return -1;
    }
    uint8_t key[ZCOW_KEY_LEN] = {};
    memcpy(key, password, MIN(strlen(password), sizeof(key)));
    zcrypto_secret_free_str(password);

    int ret = -ENOTSUP;
    block->niv = zcrypto_cipher_get_iv_len(ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CBC);
    block->ivgen = zcrypto_ivgen_new(ZCRYPTO_IV_GEN_ALGO_PLAIN64, ZCRYPTO_CIPHER_ALGO_AES_128,
                                     ZCRYPTO_HASH_ALGO_MD5, key, sizeof(key), errp);
    if (block->ivgen &&
        zcrypto_block_init_cipher(block, ZCRYPTO_CIPHER_ALGO_AES_128, ZCRYPTO_CIPHER_MODE_CBC, key,
                                  sizeof(key), errp) == 0) {
        block->sector_size = ZCOW_SECTOR;
        block->payload_offset = 0;
        ret = 0;
    } else {
        zcrypto_block_free_cipher(block);
        zcrypto_ivgen_free(block->ivgen);
        block->ivgen = nullptr;
    }
    memset(key, 0, sizeof(key));
    return ret;
}

int zcow_open(ZCryptoBlock *block, ZCryptoBlockOpenOptions *options, const char *optprefix,
              ZCryptoBlockReadFunc *, void *, unsigned int flags, Error **errp)
{
    if (flags & ZCRYPTO_BLOCK_OPEN_NO_IO) {
        block->sector_size = ZCOW_SECTOR;
        block->payload_offset = 0;
        return 0;
    }
    return set_up_key(block, optprefix, options->u.zcow.key_secret, errp);
}

// The format keeps nothing in the image, so neither callback is called.
int zcow_create(ZCryptoBlock *block, ZCryptoBlockCreateOptions *options, const char *optprefix,
                ZCryptoBlockInitFunc *, ZCryptoBlockWriteFunc *, void *, Error **errp)
{
    return set_up_key(block, optprefix, options->u.zcow.key_secret, errp);
}

void zcow_cleanup(ZCryptoBlock *) {}

// The sector loop asserts whole sectors.
int zcow_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    return zcrypto_block_encrypt_helper(block, ZCOW_SECTOR, offset, buf, len, errp);
}

int zcow_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    return zcrypto_block_decrypt_helper(block, ZCOW_SECTOR, offset, buf, len, errp);
}

// The image driver knows the method from its own header.
bool zcow_has_format(const uint8_t *, size_t)
{
    return false;
}

} // namespace

const ZCryptoBlockDriver zcrypto_block_driver_zcow = {
    zcow_open,    zcow_create,  nullptr,      nullptr,
    zcow_cleanup, zcow_encrypt, zcow_decrypt, zcow_has_format,
};
