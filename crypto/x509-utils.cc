// X.509 helpers without a TLS library.
#include "util/osdep.h"

#include "crypto/x509-utils.h"
#include "util/error.h"

int zcrypto_get_x509_cert_fingerprint(uint8_t *, size_t, ZCryptoHashAlgo, uint8_t *, size_t *,
                                      Error **errp)
{
    error_setg(errp, "GNUTLS is required to get fingerprint");
    return -1;
}

int zcrypto_x509_convert_cert_der(uint8_t *, size_t, uint8_t **, size_t *, Error **errp)
{
    error_setg(errp, "GNUTLS is required to export X.509 certificate");
    return -1;
}

int zcrypto_x509_check_cert_times(uint8_t *, size_t, Error **errp)
{
    error_setg(errp, "GNUTLS is required to get certificate times");
    return -1;
}

int zcrypto_x509_get_cert_key_id(uint8_t *, size_t, ZCryptoHashAlgo, uint8_t **, size_t *,
                                 Error **errp)
{
    error_setg(errp, "GNUTLS is required to get key ID");
    return -1;
}

int zcrypto_x509_check_ecc_curve_p521(uint8_t *, size_t, Error **errp)
{
    error_setg(errp, "GNUTLS is required to determine ecc curve");
    return -1;
}

int zcrypto_pkcs7_convert_sig_pem(uint8_t *, size_t, uint8_t **, size_t *, Error **errp)
{
    error_setg(errp, "GNUTLS is required to export pkcs7 signature");
    return -1;
}

int zcrypto_x509_verify_sig(uint8_t *, size_t, uint8_t *, size_t, uint8_t *, size_t, Error **errp)
{
    error_setg(errp, "GNUTLS is required for signature-verification support");
    return -1;
}
