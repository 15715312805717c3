// Block encryption: the cipher that an encrypted disk image opens through
// its format driver, with the callbacks through which a format keeps the
// cipher's header inside its own file: LUKS1, and the legacy AES method
// of zcow images, which keeps nothing in the file.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

typedef struct ZCryptoBlock ZCryptoBlock;
typedef struct ZDict ZDict;
typedef struct Error Error;

typedef struct ZCryptoCipher ZCryptoCipher;
typedef struct ZCryptoIVGen ZCryptoIVGen;

enum {
    ZCRYPTO_BLOCK_OPEN_NO_IO = 1,    // parse the header only; no key
    ZCRYPTO_BLOCK_OPEN_DETACHED = 2, // the header is stored apart from the payload
};

enum {
    ZCRYPTO_BLOCK_CREATE_DETACHED = 1,
};

typedef int ZCryptoBlockReadFunc(ZCryptoBlock *block, size_t offset, uint8_t *buf, size_t buflen,
                                 void *opaque, Error **errp);
typedef int ZCryptoBlockWriteFunc(ZCryptoBlock *block, size_t offset, const uint8_t *buf,
                                  size_t buflen, void *opaque, Error **errp);
typedef int ZCryptoBlockInitFunc(ZCryptoBlock *block, size_t headerlen, void *opaque, Error **errp);

ZCryptoBlock *zcrypto_block_open(ZCryptoBlockOpenOptions *options, const char *optprefix,
                                 ZCryptoBlockReadFunc *readfunc, void *opaque, unsigned int flags,
                                 Error **errp);
// Creates a cipher and its header through INITFUNC and WRITEFUNC.
ZCryptoBlock *zcrypto_block_create(ZCryptoBlockCreateOptions *options, const char *optprefix,
                                   ZCryptoBlockInitFunc *initfunc,
                                   ZCryptoBlockWriteFunc *writefunc, void *opaque,
                                   unsigned int flags, Error **errp);
// The header length a create with OPTIONS would reserve, in *LEN.
bool zcrypto_block_calculate_payload_offset(ZCryptoBlockCreateOptions *options,
                                            const char *optprefix, size_t *len, Error **errp);
// Whether BUF holds a header of FORMAT.
bool zcrypto_block_has_format(ZCryptoBlockFormat format, const uint8_t *buf, size_t len);
void zcrypto_block_free(ZCryptoBlock *block);
uint64_t zcrypto_block_get_sector_size(ZCryptoBlock *block);
uint64_t zcrypto_block_get_payload_offset(ZCryptoBlock *block);
ZCryptoHashAlgo zcrypto_block_get_kdf_hash(ZCryptoBlock *block);
// The single cipher and the IV generator, for callers that never encrypt
// concurrently.
ZCryptoCipher *zcrypto_block_get_cipher(ZCryptoBlock *block);
ZCryptoIVGen *zcrypto_block_get_ivgen(ZCryptoBlock *block);
// A new information record (the format's details included), or null.
ZCryptoBlockInfo *zcrypto_block_get_info(ZCryptoBlock *block, Error **errp);
int zcrypto_block_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp);
int zcrypto_block_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp);

// The encryption options of a block driver's option dictionary ("format"
// and the members under the driver's "encrypt." prefix), converted by the
// flat string-typed visitor (block/crypto.cc).
ZCryptoBlockOpenOptions *block_crypto_open_opts_init(ZDict *opts, Error **errp);
ZCryptoBlockCreateOptions *block_crypto_create_opts_init(ZDict *opts, Error **errp);

// Changes the key slots of an open cipher's header as OPTIONS say,
// through READFUNC and WRITEFUNC; FORCE allows what would lose the last
// usable key.  0 or a negative errno with ERRP set.
int zcrypto_block_amend_options(ZCryptoBlock *block, ZCryptoBlockReadFunc *readfunc,
                                ZCryptoBlockWriteFunc *writefunc, void *opaque,
                                ZCryptoBlockAmendOptions *options, bool force, Error **errp);
// The amendment options of a block driver's option dictionary ("format"
// and the members under its "encrypt." prefix; the secrets name secret
// objects).  Null with ERRP set when they cannot be built.
ZCryptoBlockAmendOptions *block_crypto_amend_opts_init(ZDict *opts, Error **errp);

// A cipher that a test stands in for the layer: with one set, the calls
// above open, use and free it instead.  The program never sets one.
typedef struct ZCryptoBlockTestCipher {
    ZCryptoBlock *(*open)(ZCryptoBlockOpenOptions *options, Error **errp);
    void (*free)(ZCryptoBlock *block);
    uint64_t (*sector_size)(ZCryptoBlock *block);
    int (*encrypt)(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
    int (*decrypt)(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
} ZCryptoBlockTestCipher;
// CIPHER (null: none) must outlive its use.
void zcrypto_block_set_test_cipher(const ZCryptoBlockTestCipher *cipher);
