// The record reader shared by the socket back ends and the filters.
#include "util/osdep.h"
#include "net/record.h"

// Splits a byte stream into records: a 4-byte big-endian length, a second such length when
// vnet_hdr is set, then the frame. net_fill_rstate accepts chunks cut at any point and keeps its
// place in state and index between calls, so init must run first. A frame lying whole in the
// current chunk can go to frame_whole without a copy; otherwise it is gathered and finalize is
// called.
void net_socket_rs_init(SocketReadState *rs, SocketReadStateFinalize finalize, bool vnet_hdr)
{
    rs->state = 0;
    rs->vnet_hdr = vnet_hdr;
    rs->index = 0;
    rs->packet_len = 0;
    rs->vnet_hdr_len = 0;
    memset(rs->buf, 0, sizeof(rs->buf));
    rs->finalize = finalize;
    rs->frame = nullptr;
}

// Each assignment keeps the low 8 bits: 1500 is written as 00 00 05 dc, which be32_of turns back
// into 1500.
void net_record_header(uint8_t out[4], uint32_t size)
{
    out[0] = size >> 24;
    out[1] = size >> 16;
    out[2] = size >> 8;
    out[3] = size;
}

static uint32_t be32_of(const uint8_t *p)
{
    // The casts matter: a byte of 0x80 or more, promoted to int and shifted by 24, would not fit a
    // signed int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int net_fill_rstate(SocketReadState *rs, const uint8_t *buf, int size)
{
    assert(size >= 0);
    assert(rs->finalize);
    while (size > 0) {
        switch (rs->state) {
        case 0:
        case 1: {
            // The length fields are gathered in the frame buffer.
            unsigned int l = MIN(4 - rs->index, (unsigned int)size);
            // With 3 length bytes held and 10 arriving, l is 1 and the other 9 stay for what
            // follows.
            memcpy(rs->buf + rs->index, buf, l);
            buf += l;
            size -= l;
            rs->index += l;
            if (rs->index == 4) {
                uint32_t v = be32_of(rs->buf);
                // The same index counts length bytes and frame bytes, so it restarts after each
                // field.
                rs->index = 0;
                if (rs->state == 0) {
                    rs->packet_len = v;
                    if (rs->vnet_hdr) {
                        rs->state = 1;
                    } else {
                        rs->state = 2;
                        rs->vnet_hdr_len = 0;
                    }
                } else {
                    rs->vnet_hdr_len = v;
                    rs->state = 2;
                    // The header is part of the frame: a record that says
                    // otherwise is malformed, and everything after its
                    // length fields is as untrustworthy as they are.
                    if (v > rs->packet_len) {
                        fprintf(stderr,
                                "serious error: vnet header length %u exceeds packet length "
                                "%u,connection terminated.\n",
                                v, rs->packet_len);
                        rs->index = 0;
                        rs->state = 0;
                        rs->vnet_hdr_len = 0;
                        return -1;
                    }
                }
                if (rs->state == 2 && rs->frame_whole && rs->packet_len <= sizeof(rs->buf) &&
                    (uint32_t)size >= rs->packet_len) {
                    // The whole frame is here: handed over where it lies.
                    const uint8_t *frame = buf;
                    buf += rs->packet_len;
                    size -= (int)rs->packet_len;
                    // Reset before the callback. The frame pointer passed points into the caller's
                    // chunk, and rs->frame is not set on this path.
                    rs->state = 0;
                    rs->frame_whole(rs, frame, rs->packet_len);
                } else if (rs->state == 2) {
                    // An oversized frame is refused below, as its bytes come.
                    rs->frame = rs->frame_alloc && rs->packet_len <= sizeof(rs->buf)
                                    ? rs->frame_alloc(rs, rs->packet_len)
                                    : rs->buf;
                }
            }
            break;
        }
        case 2: {
            uint32_t l = MIN(rs->packet_len - rs->index, (uint32_t)size);
            // Summed in 64 bits so that a huge length cannot wrap past the check.
            if ((uint64_t)rs->index + l > sizeof(rs->buf)) {
                fprintf(stderr, "serious error: oversized packet received,"
                                "connection terminated.\n");
                rs->index = 0;
                rs->state = 0;
                return -1;
            }
            memcpy(rs->frame + rs->index, buf, l);
            buf += l;
            size -= l;
            rs->index += l;
            if (rs->index == rs->packet_len) {
                // Position is reset before finalize, while packet_len, vnet_hdr_len and frame
                // still describe the finished record.
                rs->index = 0;
                rs->state = 0;
                rs->finalize(rs);
            }
            break;
        }
        }
    }
    return 0;
}
