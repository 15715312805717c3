// The server side of a WebSocket connection (RFC 6455) over another
// channel, its master: it answers the client's HTTP upgrade request, then
// carries the byte stream as binary frames. Reads return the unmasked
// payload of the client's binary frames; each write sends one binary frame
// of at most 8192 bytes. Watches on the master move data between the
// buffers and the network in the default main context, so reads, writes
// and watches belong to that context's thread. The channel cannot be
// handed to a coroutine wait.
#pragma once

#include "io/channel.h"
#include "io/task.h"
#include "util/buffer.h"

#define TYPE_ZIO_CHANNEL_WEBSOCK "zio-channel-websock"
OBJECT_DECLARE_SIMPLE_TYPE(ZIOChannelWebsock, ZIO_CHANNEL_WEBSOCK)

// A frame's masking key, as bytes or as one word in frame byte order.
typedef union ZIOChannelWebsockMask {
    char c[4];
    uint32_t u;
} ZIOChannelWebsockMask;

struct ZIOChannelWebsock {
    ZIOChannel parent = {};
    ZIOChannel *master = nullptr; // referenced
    Buffer encinput = {};         // received, not yet decoded
    Buffer encoutput = {};        // encoded, not yet written to the master
    Buffer rawinput = {};         // decoded payload for the reader
    size_t payload_remain = 0;    // of the frame being decoded
    size_t pong_remain = 0;       // encoutput bytes up to the end of the queued pong
    ZIOChannelWebsockMask mask = {};
    guint hs_io_tag = 0; // handshake watch on the master
    guint io_tag = 0;    // background watch on the master
    Error *io_err = nullptr;
    bool io_eof = false;
    uint8_t opcode = 0;     // of the frame being decoded
    uint8_t msg_opcode = 0; // of the data message its continuation frames belong to
    unsigned io_cond = 0;   // what the background watch waits for
};

ZIOChannelWebsock *zio_channel_websock_new_server(ZIOChannel *master);
// FUNC runs once the response to the client's request has been sent, or
// the handshake failed; it learns which with zio_task_propagate_error.
void zio_channel_websock_handshake(ZIOChannelWebsock *ioc, ZIOTaskFunc func, gpointer opaque,
                                   GDestroyNotify destroy);
