// X.509 certificate and PKCS#7 helpers. They need a TLS library, which
// this build does not link: each fails with its own message.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

struct Error;

int zcrypto_get_x509_cert_fingerprint(uint8_t *cert, size_t size, ZCryptoHashAlgo hash,
                                      uint8_t *result, size_t *resultlen, Error **errp);
int zcrypto_x509_convert_cert_der(uint8_t *cert, size_t size, uint8_t **result, size_t *resultlen,
                                  Error **errp);
int zcrypto_x509_check_cert_times(uint8_t *cert, size_t size, Error **errp);
int zcrypto_x509_get_cert_key_id(uint8_t *cert, size_t size, ZCryptoHashAlgo hash, uint8_t **result,
                                 size_t *resultlen, Error **errp);
int zcrypto_x509_check_ecc_curve_p521(uint8_t *cert, size_t size, Error **errp);
int zcrypto_pkcs7_convert_sig_pem(uint8_t *sig, size_t sig_size, uint8_t **result,
                                  size_t *resultlen, Error **errp);
int zcrypto_x509_verify_sig(uint8_t *cert, size_t cert_size, uint8_t *data, size_t data_size,
                            uint8_t *sig, size_t sig_size, Error **errp);
