// The base of the secret objects: loads, optionally decrypts and decodes
// the secret once when the object is completed, and hands out copies by id.
#pragma once

#include "zom/object.h"
#include "zapi/zapi-types-crypto.h"

#define TYPE_ZCRYPTO_SECRET_COMMON "secret_common"

typedef struct ZCryptoSecretCommon ZCryptoSecretCommon;
typedef struct ZCryptoSecretCommonClass ZCryptoSecretCommonClass;

struct ZCryptoSecretCommon {
    Object parent_obj = {};
    uint8_t *rawdata = nullptr;
    size_t rawlen = 0;
    ZCryptoSecretFormat format = ZCRYPTO_SECRET_FORMAT_RAW;
    char *keyid = nullptr;
    char *iv = nullptr;
};

struct ZCryptoSecretCommonClass {
    ObjectClass parent_class = {};
    // The still encoded, possibly encrypted payload, NUL-terminated one byte
    // past *OUTPUTLEN.
    void (*load_data)(ZCryptoSecretCommon *secret, uint8_t **output, size_t *outputlen,
                      Error **errp) = nullptr;
};

DECLARE_OBJ_CHECKERS(ZCryptoSecretCommon, ZCryptoSecretCommonClass, ZCRYPTO_SECRET_COMMON,
                     TYPE_ZCRYPTO_SECRET_COMMON)

// A new copy of the secret SECRETID (NUL-terminated one byte past
// *DATALEN): 0, or -1 with the error.  Release the copy with
// zcrypto_secret_free.
int zcrypto_secret_lookup(const char *secretid, uint8_t **data, size_t *datalen, Error **errp);
// The secret as a new string, which must be valid UTF-8; null on failure.
char *zcrypto_secret_lookup_as_utf8(const char *secretid, Error **errp);
// The secret in standard base64; null on failure.
char *zcrypto_secret_lookup_as_base64(const char *secretid, Error **errp);

// Clears LEN bytes of DATA, then frees it (null accepted).
void zcrypto_secret_free(void *data, size_t len);
// The same for a NUL-terminated string.
void zcrypto_secret_free_str(char *str);
