// Pre-shared-key TLS credentials.
#pragma once

#include "crypto/tlscreds.h"

#define TYPE_ZCRYPTO_TLS_CREDS_PSK "tls-creds-psk"
OBJECT_DECLARE_SIMPLE_TYPE(ZCryptoTLSCredsPSK, ZCRYPTO_TLS_CREDS_PSK)

struct ZCryptoTLSCredsPSK {
    ZCryptoTLSCreds parent_obj = {};
    char *username = nullptr;
};
