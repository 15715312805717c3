// A TLS session layered over another channel, its master: the session's
// records travel through the master, and this channel's reads and writes
// carry the plaintext. Handshake and termination run as tasks on watches
// of the master. Without a TLS library both constructors fail with "TLS
// requires GNUTLS support".
#pragma once

#include "crypto/tlscreds.h"
#include "crypto/tlssession.h"
#include "io/channel.h"
#include "io/task.h"

#define TYPE_ZIO_CHANNEL_TLS "zio-channel-tls"
OBJECT_DECLARE_SIMPLE_TYPE(ZIOChannelTLS, ZIO_CHANNEL_TLS)

struct ZIOChannelTLS {
    ZIOChannel parent = {};
    ZIOChannel *master = nullptr; // referenced
    ZCryptoTLSSession *session = nullptr;
    uint32_t shutdown = 0; // ZIOChannelShutdown directions so far, ORed atomically
    guint hs_ioc_tag = 0;
    guint bye_ioc_tag = 0;
    size_t corked = 0; // bytes an earlier write left in the session unsent
};

// The task of a pending handshake or termination watch and its context.
struct ZIOChannelTLSData {
    ZIOTask *task = nullptr;
    GMainContext *context = nullptr; // referenced when set
};

ZIOChannelTLS *zio_channel_tls_new_server(ZIOChannel *master, ZCryptoTLSCreds *creds,
                                          const char *aclname, Error **errp);
ZIOChannelTLS *zio_channel_tls_new_client(ZIOChannel *master, ZCryptoTLSCreds *creds,
                                          const char *hostname, Error **errp);
// FUNC learns the outcome with zio_task_propagate_error; the steps wait on
// watches in CONTEXT (null: the default context).
void zio_channel_tls_handshake(ZIOChannelTLS *ioc, ZIOTaskFunc func, gpointer opaque,
                               GDestroyNotify destroy, GMainContext *context);
// Starts the orderly termination. A failure within the call is put in
// ERRP; one that comes later, once the termination had to wait, is
// reported as an error message, since ERRP is then gone.
void zio_channel_tls_bye(ZIOChannelTLS *ioc, Error **errp);
ZCryptoTLSSession *zio_channel_tls_get_session(ZIOChannelTLS *ioc);
