// "chardev-socket": a character stream over a TCP or local socket, as a
// server or a client, optionally under TLS and, as a server, WebSocket.
// The instance layout is public for the kinds that build on it (the D-Bus
// display's device hands it connected descriptors).
#pragma once

#include "chardev/char.h"
#include "crypto/tlscreds.h"
#include "io/channel-socket.h"
#include "io/net-listener.h"
#include "io/task.h"

#define TYPE_CHARDEV_SOCKET "chardev-socket"

typedef enum {
    TCP_CHARDEV_STATE_DISCONNECTED = 0,
    TCP_CHARDEV_STATE_CONNECTING = 1,
    TCP_CHARDEV_STATE_CONNECTED = 2,
} TCPChardevState;

// Negotiation bytes still to send to a telnet or TN3270 client.
typedef struct TCPChardevTelnetInit {
    char buf[21] = {};
    size_t buflen = 0;
} TCPChardevTelnetInit;

struct SocketChardev {
    Chardev parent;
    ZIOChannel *ioc = nullptr;
    ZIOChannelSocket *sioc = nullptr;
    ZIONetListener *listener = nullptr;
    GSource *hup_source = nullptr;
    ZCryptoTLSCreds *tls_creds = nullptr; // referenced
    char *tls_authz = nullptr;
    TCPChardevState state = TCP_CHARDEV_STATE_DISCONNECTED;
    int max_size = 0;
    int do_telnetopt = 0;
    int do_nodelay = 0;
    int *read_msgfds = nullptr;
    size_t read_msgfds_num = 0;
    int *write_msgfds = nullptr;
    size_t write_msgfds_num = 0;
    bool registered_yank = false;
    SocketAddress *addr = nullptr;
    bool is_listen = false;
    bool is_telnet = false;
    bool is_tn3270 = false;
    GSource *telnet_source = nullptr;
    TCPChardevTelnetInit *telnet_init = nullptr;
    bool is_websock = false;
    GSource *reconnect_timer = nullptr;
    int64_t reconnect_time_ms = 0;
    bool connect_err_reported = false;
    ZIOTask *connect_task = nullptr;
    // Received bytes the front end has not taken yet (read ahead so that an
    // owner taking one byte at a time costs no system call per byte).
    uint8_t read_buf[4096] = {};
    size_t read_buf_len = 0;
    size_t read_buf_pos = 0;
};
typedef struct SocketChardev SocketChardev;

DECLARE_INSTANCE_CHECKER(SocketChardev, SOCKET_CHARDEV, TYPE_CHARDEV_SOCKET)
