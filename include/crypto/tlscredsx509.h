// X.509 certificate TLS credentials.
#pragma once

#include "crypto/tlscreds.h"

#define TYPE_ZCRYPTO_TLS_CREDS_X509 "tls-creds-x509"
OBJECT_DECLARE_SIMPLE_TYPE(ZCryptoTLSCredsX509, ZCRYPTO_TLS_CREDS_X509)

struct ZCryptoTLSCredsX509 {
    ZCryptoTLSCreds parent_obj = {};
    bool sanityCheck = true;
    char *passwordid = nullptr; // id of the secret with the private key's password
};
