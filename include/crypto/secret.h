// "secret": a secret given inline ("data") or read from a file ("file").
#pragma once

#include "crypto/secret_common.h"

#define TYPE_ZCRYPTO_SECRET "secret"

typedef struct ZCryptoSecret ZCryptoSecret;

struct ZCryptoSecret {
    ZCryptoSecretCommon parent_obj = {};
    char *data = nullptr;
    char *file = nullptr;
};

DECLARE_INSTANCE_CHECKER(ZCryptoSecret, ZCRYPTO_SECRET, TYPE_ZCRYPTO_SECRET)
