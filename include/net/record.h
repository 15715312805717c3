// Length-prefixed frame records over host byte streams: a 4-byte
// big-endian length, an optional 4-byte big-endian virtio-net header
// length, then the frame.  The reader reassembles records from chunks of
// any size; the socket and stream back ends and the network filters share
// it.
#pragma once

#include "util/osdep.h"
#include "net/net.h"

// The largest frame a record may carry.
#define NET_RECORD_MAX_LEN NET_BUFSIZE

typedef struct SocketReadState SocketReadState;
typedef void (*SocketReadStateFinalize)(SocketReadState *rs);

struct SocketReadState {
    // 0 reading the length, 1 reading the vnet header length, 2 the frame.
    int state = 0;
    // Records carry the vnet header length field.
    bool vnet_hdr = false;
    // Bytes of the current field already read.
    uint32_t index = 0;
    uint32_t packet_len = 0;
    uint32_t vnet_hdr_len = 0;
    // The frame being assembled (and the length fields while they are read).
    uint8_t buf[NET_RECORD_MAX_LEN] = {};
    // Called for every complete record: the frame is FRAME (BUF unless
    // FRAME_ALLOC placed it elsewhere), PACKET_LEN bytes.
    SocketReadStateFinalize finalize = nullptr;
    // When set, called once a record's frame length is known and within
    // the limit: returns where that frame is assembled, at least LEN bytes
    // the caller owns and keeps valid until `finalize` (a user that keeps
    // frames takes them without another copy).
    uint8_t *(*frame_alloc)(SocketReadState *rs, uint32_t len) = nullptr;
    // When set, called instead of `frame_alloc` and `finalize` for a record
    // whose whole frame (LEN bytes, within the limit) lies in the chunk
    // being fed: FRAME points into that chunk and is valid only during the
    // call (a user that keeps it copies it).
    void (*frame_whole)(SocketReadState *rs, const uint8_t *frame, uint32_t len) = nullptr;
    // Set as each frame starts.
    uint8_t *frame = nullptr;
};

void net_socket_rs_init(SocketReadState *rs, SocketReadStateFinalize finalize, bool vnet_hdr);

// Feeds SIZE bytes of input; complete records reach `finalize` in order.
// Returns 0, or -1 when a record is longer than NET_RECORD_MAX_LEN or its
// vnet header length exceeds its length (the rest of the chunk is dropped
// and the reader starts over).
int net_fill_rstate(SocketReadState *rs, const uint8_t *buf, int size);

// The 4-byte big-endian length that starts the record of a SIZE-byte frame.
void net_record_header(uint8_t out[4], uint32_t size);
