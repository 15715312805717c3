// Where a TLS back end plugs in: the session operations as a table. A
// session records the table it was made by, and every call on it goes
// there. The table in force when no back end is linked refuses.
#pragma once

#include "crypto/tlssession.h"

struct ZCryptoTLSSessionDriver {
    ZCryptoTLSSession *(*session_new)(ZCryptoTLSCreds *creds, const char *hostname,
                                      const char *authzid, ZCryptoTLSCredsEndpoint endpoint,
                                      Error **errp);
    void (*session_free)(ZCryptoTLSSession *sess);
    int (*check_credentials)(ZCryptoTLSSession *sess, Error **errp);
    void (*set_callbacks)(ZCryptoTLSSession *sess, ZCryptoTLSSessionWriteFunc writeFunc,
                          ZCryptoTLSSessionReadFunc readFunc, void *opaque);
    ssize_t (*write)(ZCryptoTLSSession *sess, const char *buf, size_t len, Error **errp);
    ssize_t (*read)(ZCryptoTLSSession *sess, char *buf, size_t len, Error **errp);
    size_t (*check_pending)(ZCryptoTLSSession *sess);
    int (*handshake)(ZCryptoTLSSession *sess, Error **errp);
    int (*bye)(ZCryptoTLSSession *sess, Error **errp);
    int (*get_key_size)(ZCryptoTLSSession *sess, Error **errp);
    char *(*get_peer_name)(ZCryptoTLSSession *sess);
    void (*write_cork)(ZCryptoTLSSession *sess);
    ssize_t (*write_uncork)(ZCryptoTLSSession *sess, Error **errp);
};

// The header of every session; a back end's own state follows it.
struct ZCryptoTLSSession {
    const ZCryptoTLSSessionDriver *driver;
};

// Makes DRIVER create the sessions from now on; null restores the
// refusing table. Sessions already made keep theirs.
void zcrypto_tls_session_set_driver(const ZCryptoTLSSessionDriver *driver);
