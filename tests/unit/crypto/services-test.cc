// Key derivation, TLS sessions, asymmetric ciphers and X.509 helpers in a
// build without a crypto library: every result and message.
#include "util/osdep.h"

#include "crypto/akcipher.h"
#include "crypto/pbkdf.h"
#include "crypto/tlssession.h"
#include "crypto/x509-utils.h"
#include "util/error.h"

#include "tests/unit/crypto/crypto-test.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const char pbkdf_msg[] =
    "No crypto library supporting PBKDF in this build: Function not implemented";
const char no_tls[] = "TLS requires GNUTLS support";

} // namespace

TEST(Pbkdf, SupportedHashesAndCalibration)
{
    const uint8_t key[4] = {1, 2, 3, 4}, salt[8] = {};
    for (int h = 0; h < ZCRYPTO_HASH_ALGO__MAX; h++) {
        EXPECT_EQ(zcrypto_pbkdf2_supports(ZCryptoHashAlgo(h)), h != ZCRYPTO_HASH_ALGO_SM3);
    }
    Error *err = nullptr;
    uint8_t out[32] = {};
    EXPECT_EQ(zcrypto_pbkdf2(ZCRYPTO_HASH_ALGO_SM3, key, 4, salt, 8, 1000, out, 32, &err), -1);
    EXPECT_EQ(take(err), "PBKDF does not support hash algorithm sm3: Function not implemented");
    EXPECT_EQ(zcrypto_pbkdf2_count_iters(ZCRYPTO_HASH_ALGO_SM3, key, 4, salt, 8, 32, &err),
              UINT64_MAX);
    EXPECT_NE(take(err), "");
}

TEST(TlsSession, EveryOperationButByeRefuses)
{
    Error *err = nullptr;
    EXPECT_EQ(
        zcrypto_tls_session_new(nullptr, "host", nullptr, ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &err),
        nullptr);
    EXPECT_EQ(take(err), no_tls);

    ZCryptoTLSSession *none = nullptr;
    EXPECT_EQ(zcrypto_tls_session_check_credentials(none, &err), -1);
    EXPECT_EQ(take(err), no_tls);
    char buf[8] = {};
    EXPECT_EQ(zcrypto_tls_session_write(none, buf, sizeof buf, &err), -1);
    EXPECT_EQ(take(err), no_tls);
    EXPECT_EQ(zcrypto_tls_session_read(none, buf, sizeof buf, &err), -1);
    EXPECT_EQ(take(err), no_tls);
    EXPECT_EQ(zcrypto_tls_session_handshake(none, &err), -1);
    EXPECT_EQ(take(err), no_tls);
    EXPECT_EQ(zcrypto_tls_session_get_key_size(none, &err), -1);
    EXPECT_EQ(take(err), no_tls);
    zcrypto_tls_session_write_cork(none);
    EXPECT_EQ(zcrypto_tls_session_write_uncork(none, &err), -1);
    EXPECT_EQ(take(err), no_tls);

    EXPECT_EQ(zcrypto_tls_session_check_pending(none), 0u);
    EXPECT_EQ(zcrypto_tls_session_get_peer_name(none), nullptr);
    zcrypto_tls_session_set_callbacks(none, nullptr, nullptr, nullptr);
    EXPECT_EQ(zcrypto_tls_session_bye(none, &err), 0);
    EXPECT_EQ(err, nullptr);
    zcrypto_tls_session_free(none);
}

TEST(AkCipher, NullWithoutErrorAndPkcs8Export)
{
    ZCryptoAkCipherOptions rsa = {};
    rsa.alg = ZCRYPTO_AK_CIPHER_ALGO_RSA;
    rsa.u.rsa.hash_alg = ZCRYPTO_HASH_ALGO_SHA256;
    ZCryptoAkCipherOptions ecdsa = {};
    ecdsa.alg = ZCRYPTO_AK_CIPHER_ALGO_ECDSA;

    uint8_t key[10] = {0x30, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Error *err = nullptr;
    EXPECT_FALSE(zcrypto_akcipher_supports(&rsa));
    EXPECT_EQ(zcrypto_akcipher_new(&rsa, ZCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, key, 10, &err),
              nullptr);
    EXPECT_EQ(err, nullptr);
    zcrypto_akcipher_free(nullptr);

    uint8_t *out = nullptr;
    size_t outlen = 0;
    EXPECT_EQ(zcrypto_akcipher_export_p8info(&ecdsa, key, 10, &out, &outlen, &err), -1);
    EXPECT_EQ(take(err), "Unsupported algorithm: 1");
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(zcrypto_akcipher_export_p8info(&rsa, key, 10, &out, &outlen, &error_abort), 0);
    const uint8_t want[] = {0x30, 0x1e, 0x02, 0x01, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86,
                            0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x0a,
                            0x30, 1,    2,    3,    4,    5,    6,    7,    8,    9};
    ASSERT_EQ(outlen, sizeof want);
    EXPECT_EQ(memcmp(out, want, outlen), 0);
    g_free(out);
}

TEST(X509Utils, EachRefusesWithItsMessage)
{
    static uint8_t x[4];
    static uint8_t *r;
    static size_t l;
    struct Row {
        int (*call)(Error **errp);
        const char *msg;
    } rows[] = {
        {[](Error **e) {
             return zcrypto_get_x509_cert_fingerprint(x, 4, ZCRYPTO_HASH_ALGO_SHA256, x, &l, e);
         },
         "GNUTLS is required to get fingerprint"},
        {[](Error **e) { return zcrypto_x509_convert_cert_der(x, 4, &r, &l, e); },
         "GNUTLS is required to export X.509 certificate"},
        {[](Error **e) { return zcrypto_x509_check_cert_times(x, 4, e); },
         "GNUTLS is required to get certificate times"},
        {[](Error **e) {
             return zcrypto_x509_get_cert_key_id(x, 4, ZCRYPTO_HASH_ALGO_SHA1, &r, &l, e);
         },
         "GNUTLS is required to get key ID"},
        {[](Error **e) { return zcrypto_x509_check_ecc_curve_p521(x, 4, e); },
         "GNUTLS is required to determine ecc curve"},
        {[](Error **e) { return zcrypto_pkcs7_convert_sig_pem(x, 4, &r, &l, e); },
         "GNUTLS is required to export pkcs7 signature"},
        {[](Error **e) { return zcrypto_x509_verify_sig(x, 4, x, 4, x, 4, e); },
         "GNUTLS is required for signature-verification support"},
    };
    for (const Row &row : rows) {
        Error *err = nullptr;
        EXPECT_EQ(row.call(&err), -1);
        EXPECT_EQ(take(err), row.msg);
    }
}
