// The block encryption layer's inside: the open block and the operations
// table of each encryption format.
#pragma once

#include "crypto/block.h"
#include "crypto/cipher.h"
#include "crypto/ivgen.h"
#include "util/thread.h"

// Ties the shared layer to the formats: zcrypto_block_open or zcrypto_block_create makes a
// ZCryptoBlock, and the driver's open or create fills in its key, IV generator and geometry. Later
// calls go through the block's driver pointer to this table, and the data operations can return to
// the shared sector loop through the helpers below. Cleanup comes last, before the shared parts
// are freed.
struct ZCryptoBlockDriver {
    int (*open)(ZCryptoBlock *block, ZCryptoBlockOpenOptions *options, const char *optprefix,
                ZCryptoBlockReadFunc *readfunc, void *opaque, unsigned int flags, Error **errp);
    int (*create)(ZCryptoBlock *block, ZCryptoBlockCreateOptions *options, const char *optprefix,
                  ZCryptoBlockInitFunc *initfunc, ZCryptoBlockWriteFunc *writefunc, void *opaque,
                  Error **errp);
    // May be null, as for zcow; the layer then reports that the format can't be amended.
    int (*amend)(ZCryptoBlock *block, ZCryptoBlockReadFunc *readfunc,
                 ZCryptoBlockWriteFunc *writefunc, void *opaque, ZCryptoBlockAmendOptions *options,
                 bool force, Error **errp);
    // May be null; the caller then returns just the format.
    int (*get_info)(ZCryptoBlock *block, ZCryptoBlockInfo *info, Error **errp);
    void (*cleanup)(ZCryptoBlock *block);
    int (*encrypt)(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
    int (*decrypt)(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
    // Works on raw bytes without a block, so it can be asked before an open.
    bool (*has_format)(const uint8_t *buf, size_t buflen);
};

// The algorithm, mode and key must not change while requests run, since pool_take reads them
// without the lock.
struct ZCryptoBlock {
    ZCryptoBlockFormat format;
    const ZCryptoBlockDriver *driver;
    void *opaque;

    ZCryptoCipherAlgo alg;
    ZCryptoCipherMode mode;
    // The block's own copy, wiped before it is freed.
    uint8_t *key;
    size_t nkey;

    // Ciphers not in use; capacity = ciphers ever made.
    ZCryptoCipher **free_ciphers;
    // Equal to n_free_ciphers whenever no request is running.
    size_t max_free_ciphers;
    size_t n_free_ciphers;
    ZCryptoIVGen *ivgen;
    ZuvoMutex mutex; // guards the pool and the IV generator

    ZCryptoHashAlgo kdfhash;
    // IV bytes per sector; 0 makes the sector loop skip IVs.
    size_t niv;
    uint64_t payload_offset;
    uint64_t sector_size;
    bool detached_header;
};

extern const ZCryptoBlockDriver zcrypto_block_driver_zcow;
extern const ZCryptoBlockDriver zcrypto_block_driver_luks;

int zcrypto_block_init_cipher(ZCryptoBlock *block, ZCryptoCipherAlgo alg, ZCryptoCipherMode mode,
                              const uint8_t *key, size_t nkey, Error **errp);
// Call with no request running.
void zcrypto_block_free_cipher(ZCryptoBlock *block);

// The sector loop over the block's pool, IV generator and mutex.
int zcrypto_block_decrypt_helper(ZCryptoBlock *block, size_t sectorsize, uint64_t offset,
                                 uint8_t *buf, size_t len, Error **errp);
int zcrypto_block_encrypt_helper(ZCryptoBlock *block, size_t sectorsize, uint64_t offset,
                                 uint8_t *buf, size_t len, Error **errp);
// The sector loop with a caller's cipher and IV generator, unlocked.
int zcrypto_block_cipher_decrypt_helper(ZCryptoCipher *cipher, size_t niv, ZCryptoIVGen *ivgen,
                                        size_t sectorsize, uint64_t offset, uint8_t *buf,
                                        size_t len, Error **errp);
int zcrypto_block_cipher_encrypt_helper(ZCryptoCipher *cipher, size_t niv, ZCryptoIVGen *ivgen,
                                        size_t sectorsize, uint64_t offset, uint8_t *buf,
                                        size_t len, Error **errp);
