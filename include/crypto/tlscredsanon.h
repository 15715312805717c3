// Anonymous Diffie-Hellman TLS credentials.
#pragma once

#include "crypto/tlscreds.h"

#define TYPE_ZCRYPTO_TLS_CREDS_ANON "tls-creds-anon"
OBJECT_DECLARE_SIMPLE_TYPE(ZCryptoTLSCredsAnon, ZCRYPTO_TLS_CREDS_ANON)

struct ZCryptoTLSCredsAnon {
    ZCryptoTLSCreds parent_obj = {};
};
