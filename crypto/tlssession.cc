// TLS sessions over the back-end table; without a TLS library every
// operation that can fail refuses.
#include "util/osdep.h"

#include "crypto/tlssession-driver.h"
#include "util/error.h"

namespace
{

void no_tls(Error **errp)
{
    error_setg(errp, "TLS requires GNUTLS support");
}

const ZCryptoTLSSessionDriver refusing_driver = {
    .session_new = [](ZCryptoTLSCreds *, const char *, const char *, ZCryptoTLSCredsEndpoint,
                      Error **errp) -> ZCryptoTLSSession * {
        no_tls(errp);
        return nullptr;
    },
    .session_free = [](ZCryptoTLSSession *) {},
    .check_credentials =
        [](ZCryptoTLSSession *, Error **errp) {
            no_tls(errp);
            return -1;
        },
    .set_callbacks = [](ZCryptoTLSSession *, ZCryptoTLSSessionWriteFunc, ZCryptoTLSSessionReadFunc,
                        void *) {},
    .write = [](ZCryptoTLSSession *, const char *, size_t, Error **errp) -> ssize_t {
        no_tls(errp);
        return -1;
    },
    .read = [](ZCryptoTLSSession *, char *, size_t, Error **errp) -> ssize_t {
        no_tls(errp);
        return -1;
    },
    .check_pending = [](ZCryptoTLSSession *) -> size_t { return 0; },
    .handshake =
        [](ZCryptoTLSSession *, Error **errp) {
            no_tls(errp);
            return -1;
        },
    .bye = [](ZCryptoTLSSession *, Error **) { return 0; },
    .get_key_size =
        [](ZCryptoTLSSession *, Error **errp) {
            no_tls(errp);
            return -1;
        },
    .get_peer_name = [](ZCryptoTLSSession *) -> char * { return nullptr; },
    .write_cork = [](ZCryptoTLSSession *) {},
    .write_uncork = [](ZCryptoTLSSession *, Error **errp) -> ssize_t {
        no_tls(errp);
        return -1;
    },
};

const ZCryptoTLSSessionDriver *session_driver = &refusing_driver;

const ZCryptoTLSSessionDriver *driver_of(ZCryptoTLSSession *sess)
{
    return sess ? sess->driver : &refusing_driver;
}

} // namespace

void zcrypto_tls_session_set_driver(const ZCryptoTLSSessionDriver *driver)
{
    session_driver = driver ? driver : &refusing_driver;
}

ZCryptoTLSSession *zcrypto_tls_session_new(ZCryptoTLSCreds *creds, const char *hostname,
                                           const char *authzid, ZCryptoTLSCredsEndpoint endpoint,
                                           Error **errp)
{
    const ZCryptoTLSSessionDriver *driver = session_driver;
    ZCryptoTLSSession *sess = driver->session_new(creds, hostname, authzid, endpoint, errp);
    if (sess) {
        sess->driver = driver;
    }
    return sess;
}

void zcrypto_tls_session_free(ZCryptoTLSSession *sess)
{
    if (sess) {
        sess->driver->session_free(sess);
    }
}

int zcrypto_tls_session_check_credentials(ZCryptoTLSSession *sess, Error **errp)
{
    return driver_of(sess)->check_credentials(sess, errp);
}

void zcrypto_tls_session_set_callbacks(ZCryptoTLSSession *sess,
                                       ZCryptoTLSSessionWriteFunc writeFunc,
                                       ZCryptoTLSSessionReadFunc readFunc, void *opaque)
{
    driver_of(sess)->set_callbacks(sess, writeFunc, readFunc, opaque);
}

ssize_t zcrypto_tls_session_write(ZCryptoTLSSession *sess, const char *buf, size_t len,
                                  Error **errp)
{
    return driver_of(sess)->write(sess, buf, len, errp);
}

ssize_t zcrypto_tls_session_read(ZCryptoTLSSession *sess, char *buf, size_t len, Error **errp)
{
    return driver_of(sess)->read(sess, buf, len, errp);
}

size_t zcrypto_tls_session_check_pending(ZCryptoTLSSession *sess)
{
    return driver_of(sess)->check_pending(sess);
}

int zcrypto_tls_session_handshake(ZCryptoTLSSession *sess, Error **errp)
{
    return driver_of(sess)->handshake(sess, errp);
}

int zcrypto_tls_session_bye(ZCryptoTLSSession *sess, Error **errp)
{
    return driver_of(sess)->bye(sess, errp);
}

int zcrypto_tls_session_get_key_size(ZCryptoTLSSession *sess, Error **errp)
{
    return driver_of(sess)->get_key_size(sess, errp);
}

char *zcrypto_tls_session_get_peer_name(ZCryptoTLSSession *sess)
{
    return driver_of(sess)->get_peer_name(sess);
}

void zcrypto_tls_session_write_cork(ZCryptoTLSSession *sess)
{
    driver_of(sess)->write_cork(sess);
}

ssize_t zcrypto_tls_session_write_uncork(ZCryptoTLSSession *sess, Error **errp)
{
    return driver_of(sess)->write_uncork(sess, errp);
}
