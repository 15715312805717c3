// The anti-forensic splitter of LUKS key slots: a secret of BLOCKLEN
// bytes spread over STRIPES stripes so that losing any stripe loses it.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

struct Error;

// IN: BLOCKLEN bytes; OUT: BLOCKLEN * STRIPES bytes.
int zcrypto_afsplit_encode(ZCryptoHashAlgo hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp);
// IN: BLOCKLEN * STRIPES bytes; OUT: BLOCKLEN bytes.
int zcrypto_afsplit_decode(ZCryptoHashAlgo hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp);
