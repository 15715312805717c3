// The HMAC back end's constructor, used by the generic layer.
#pragma once

#include "crypto/hmac.h"

// ALG has passed the support check. Sets DRIVER and OPAQUE.
ZCryptoHmac *zcrypto_hmac_lib_new(ZCryptoHashAlgo alg, const uint8_t *key, size_t nkey,
                                  Error **errp);
