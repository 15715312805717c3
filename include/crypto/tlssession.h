// TLS sessions: the record layer that the TLS channel runs over another
// channel through two transport callbacks.
//
// Reads and writes return byte counts, ZIO_CHANNEL_ERR_BLOCK (-2) when the
// transport would block, -3 (reads) when the stream ended without an
// orderly TLS termination, and -1 with the error set otherwise. Handshake
// and termination steps return a negative value on failure, 0 when done,
// 1 when the transport must become writable first and another positive
// value when it must become readable.
//
// This build links no TLS library: creating a session fails with "TLS
// requires GNUTLS support", as does every other call that can fail.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-crypto.h"

struct Error;
struct ZCryptoTLSCreds;
typedef struct ZCryptoTLSSession ZCryptoTLSSession;

#define ZCRYPTO_TLS_SESSION_ERR_BLOCK -2
#define ZCRYPTO_TLS_SESSION_PREMATURE_TERMINATION -3

typedef ssize_t (*ZCryptoTLSSessionWriteFunc)(const char *buf, size_t len, void *opaque,
                                              Error **errp);
typedef ssize_t (*ZCryptoTLSSessionReadFunc)(char *buf, size_t len, void *opaque, Error **errp);

ZCryptoTLSSession *zcrypto_tls_session_new(ZCryptoTLSCreds *creds, const char *hostname,
                                           const char *authzid, ZCryptoTLSCredsEndpoint endpoint,
                                           Error **errp);
void zcrypto_tls_session_free(ZCryptoTLSSession *sess);
int zcrypto_tls_session_check_credentials(ZCryptoTLSSession *sess, Error **errp);
void zcrypto_tls_session_set_callbacks(ZCryptoTLSSession *sess,
                                       ZCryptoTLSSessionWriteFunc writeFunc,
                                       ZCryptoTLSSessionReadFunc readFunc, void *opaque);
ssize_t zcrypto_tls_session_write(ZCryptoTLSSession *sess, const char *buf, size_t len,
                                  Error **errp);
ssize_t zcrypto_tls_session_read(ZCryptoTLSSession *sess, char *buf, size_t len, Error **errp);
// Decrypted bytes held by the session that no read has taken yet.
size_t zcrypto_tls_session_check_pending(ZCryptoTLSSession *sess);
int zcrypto_tls_session_handshake(ZCryptoTLSSession *sess, Error **errp);
int zcrypto_tls_session_bye(ZCryptoTLSSession *sess, Error **errp);
int zcrypto_tls_session_get_key_size(ZCryptoTLSSession *sess, Error **errp);
char *zcrypto_tls_session_get_peer_name(ZCryptoTLSSession *sess);
// While corked, writes are collected; uncorking sends them and returns the
// bytes the session still holds, or -1 with the error set.
void zcrypto_tls_session_write_cork(ZCryptoTLSSession *sess);
ssize_t zcrypto_tls_session_write_uncork(ZCryptoTLSSession *sess, Error **errp);
