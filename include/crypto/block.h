// Block encryption: the cipher that an encrypted disk image opens through
// its format driver, with the callbacks through which a format keeps the
// cipher's header inside its own file.  This build has no disk encryption
// layer: every call that would open or create a cipher refuses.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

typedef struct ZCryptoBlock ZCryptoBlock;
typedef struct ZDict ZDict;
typedef struct Error Error;

// The refusal every opening call gives.
extern const char *const zcrypto_block_unavailable;

enum {
    ZCRYPTO_BLOCK_OPEN_NO_IO = 1,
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
                                   ZCryptoBlockWriteFunc *writefunc, void *opaque, Error **errp);
void zcrypto_block_free(ZCryptoBlock *block);
uint64_t zcrypto_block_get_sector_size(ZCryptoBlock *block);
int zcrypto_block_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp);
int zcrypto_block_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp);

// The encryption options of a block driver's option dictionary ("format"
// and the members under the driver's "encrypt." prefix).
ZCryptoBlockOpenOptions *block_crypto_open_opts_init(ZDict *opts, Error **errp);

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

// A cipher that a test stands in for the missing layer: with one set, the
// calls above open, use and free it instead of refusing.  The program
// never sets one.
typedef struct ZCryptoBlockTestCipher {
    ZCryptoBlock *(*open)(ZCryptoBlockOpenOptions *options, Error **errp);
    void (*free)(ZCryptoBlock *block);
    uint64_t (*sector_size)(ZCryptoBlock *block);
    int (*encrypt)(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
    int (*decrypt)(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
} ZCryptoBlockTestCipher;
// CIPHER (null: none) must outlive its use.
void zcrypto_block_set_test_cipher(const ZCryptoBlockTestCipher *cipher);
