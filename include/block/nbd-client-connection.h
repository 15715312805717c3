// The NBD client's connection object: a socket connected and negotiated on
// a thread of its own, handed to a waiting coroutine (nbd/client-connection.cc).
#pragma once

#include "block/nbd.h"
#include "zapi/zapi-types-sockets.h"

typedef struct NBDClientConnection NBDClientConnection;

// The pause between two attempts, in whole seconds (a test hook replaces it).
typedef void (*NBDConnectSleepFn)(uint64_t seconds);

NBDClientConnection *nbd_client_connection_new(const SocketAddress *saddr, bool do_negotiation,
                                               const char *export_name, const char *x_dirty_bitmap,
                                               ZCryptoTLSCreds *tlscreds, const char *tlshostname);
void nbd_client_connection_enable_retry(NBDClientConnection *conn);
void nbd_client_connection_set_sleep(NBDClientConnection *conn, NBDConnectSleepFn fn);
void nbd_client_connection_release(NBDClientConnection *conn);

ZIOChannel *coroutine_fn nbd_co_establish_connection(NBDClientConnection *conn,
                                                     NBDExportInfo *info, bool blocking,
                                                     Error **errp);
void nbd_co_establish_connection_cancel(NBDClientConnection *conn);
