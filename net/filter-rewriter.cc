// "filter-rewriter": on the secondary host of a COLO pair, hides the
// difference between the secondary guest's TCP sequence numbers and the
// primary's.  The offset of each connection is learnt in its handshake; it
// is added to the acknowledgement numbers of the client's packets going to
// the guest and subtracted from the sequence numbers of the guest's
// packets.  Connections are followed through their close to be forgotten.
#include "util/osdep.h"
#include "migration/colo.h"
#include "net/checksum.h"
#include "net/colo.h"
#include "net/eth.h"
#include "net/filter.h"
#include "net/queue.h"
#include "util/iov.h"
#include "util/module.h"
#include "zom/object.h"

#define TYPE_FILTER_REWRITER "filter-rewriter"
OBJECT_DECLARE_SIMPLE_TYPE(RewriterState, FILTER_REWRITER)

#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_ACK 0x10

// Connection states.
enum {
    TCPS_CLOSED = 0,
    TCPS_SYN_SENT = 2,
    TCPS_SYN_RECEIVED = 3,
    TCPS_ESTABLISHED = 4,
    TCPS_CLOSE_WAIT = 5,
    TCPS_FIN_WAIT = 6,
    TCPS_LAST_ACK = 8,
};

struct RewriterState {
    NetFilterState parent_obj;
    NetQueue *incoming_queue = nullptr;
    GHashTable *connection_track_table = nullptr;
    bool vnet_hdr = false;
    bool failover_mode = false;
};

// The TCP header of an accepted TCP packet, when the frame holds it whole
// (its data offset included); else null.
static uint8_t *rewriter_tcp_header(Packet *pkt)
{
    int l4len = packet_l4_len(pkt);
    if (l4len < (int)sizeof(struct tcp_header)) {
        return nullptr;
    }
    int doff = (pkt->transport_header[12] >> 4) * 4;
    if (doff < (int)sizeof(struct tcp_header) || doff > l4len) {
        return nullptr;
    }
    return pkt->transport_header;
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

static void rewriter_fix_checksum(Packet *pkt)
{
    net_checksum_calculate(pkt->data + pkt->vnet_hdr_len, pkt->size - pkt->vnet_hdr_len, CSUM_TCP);
}

static void rewriter_forget(RewriterState *s, const ConnectionKey *key)
{
    g_hash_table_remove(s->connection_track_table, key);
}

// A packet of the client, on its way to the secondary guest.
static void handle_primary_tcp_pkt(RewriterState *s, Connection *conn, Packet *pkt, uint8_t *tcp,
                                   const ConnectionKey *key)
{
    uint8_t flags = tcp[13];
    uint8_t synack = flags & (TCPHDR_SYN | TCPHDR_ACK);
    if (synack == (TCPHDR_SYN | TCPHDR_ACK) && conn->tcp_state == TCPS_SYN_SENT) {
        conn->tcp_state = TCPS_ESTABLISHED;
    }
    if (synack == TCPHDR_SYN) {
        // The client opens a connection to the guest.
        conn->tcp_state = TCPS_SYN_RECEIVED;
    }
    if (synack == TCPHDR_ACK) {
        // The client's acknowledgement, in the primary's numbers.
        uint32_t ack = eth_be32(tcp + 8);
        if (conn->tcp_state == TCPS_SYN_RECEIVED) {
            // The secondary's SYN+ACK left its initial sequence number in
            // the offset; the client's acknowledgement less one is the
            // primary's.
            conn->offset -= ack - 1;
            conn->tcp_state = TCPS_ESTABLISHED;
        }
        if (conn->offset) {
            put_be32(tcp + 8, ack + conn->offset);
            rewriter_fix_checksum(pkt);
        }
        // The guest's FIN was stored in the primary's numbers too: the
        // two compare before the rewrite, whatever the offset.
        if (conn->tcp_state == TCPS_LAST_ACK && ack == conn->fin_ack_seq + 1) {
            conn->tcp_state = TCPS_CLOSED;
            rewriter_forget(s, key);
            return;
        }
    }
    if (flags & TCPHDR_FIN) {
        if (conn->tcp_state == TCPS_ESTABLISHED) {
            conn->tcp_state = TCPS_CLOSE_WAIT;
        } else if (conn->tcp_state == TCPS_FIN_WAIT) {
            conn->tcp_state = TCPS_CLOSED;
            rewriter_forget(s, key);
        }
    }
}

// A packet of the secondary guest.
static void handle_secondary_tcp_pkt(Connection *conn, Packet *pkt, uint8_t *tcp)
{
    uint8_t flags = tcp[13];
    uint8_t synack = flags & (TCPHDR_SYN | TCPHDR_ACK);
    if (synack == (TCPHDR_SYN | TCPHDR_ACK) && conn->tcp_state == TCPS_SYN_RECEIVED) {
        conn->offset = eth_be32(tcp + 4);
    }
    if (synack == TCPHDR_SYN && conn->tcp_state == TCPS_CLOSED) {
        // The guest opens a connection.
        conn->tcp_state = TCPS_SYN_SENT;
    }
    if (synack == TCPHDR_ACK && conn->offset) {
        put_be32(tcp + 4, eth_be32(tcp + 4) - conn->offset);
        rewriter_fix_checksum(pkt);
    }
    bool fin = flags & TCPHDR_FIN, ack = flags & TCPHDR_ACK;
    if (fin && ack && conn->tcp_state == TCPS_CLOSE_WAIT) {
        conn->fin_ack_seq = eth_be32(tcp + 4);
        conn->tcp_state = TCPS_LAST_ACK;
    } else if (fin && !ack && conn->tcp_state == TCPS_ESTABLISHED) {
        conn->tcp_state = TCPS_FIN_WAIT;
    }
}

static ssize_t colo_rewriter_receive_iov(NetFilterState *nf, NetClientState *sender, unsigned,
                                         const struct iovec *iov, int iovcnt, NetPacketSent *)
{
    RewriterState *s = FILTER_REWRITER(nf);
    size_t size = iov_size(iov, iovcnt);
    if (size > (size_t)INT_MAX) {
        return 0;
    }
    uint8_t *buf = static_cast<uint8_t *>(g_malloc(size ? size : 1));
    iov_to_buf(iov, iovcnt, 0, buf, size);
    uint32_t vnet_hdr_len = s->vnet_hdr ? (uint32_t)nf->netdev->vnet_hdr_len : 0;
    Packet *pkt = packet_new_nocopy(buf, (int)size, vnet_hdr_len);

    uint8_t *tcp = nullptr;
    if (!parse_packet_early(pkt) && packet_ip_proto(pkt) == IP_PROTO_TCP) {
        tcp = rewriter_tcp_header(pkt);
    }
    // Not TCP, or a TCP header cut short: the packet passes as it is.
    if (!tcp) {
        packet_destroy(pkt, nullptr);
        return 0;
    }

    bool primary = sender == nf->netdev;
    ConnectionKey key;
    fill_connection_key(pkt, &key, primary);
    if (s->failover_mode && !connection_has_tracked(s->connection_track_table, &key)) {
        packet_destroy(pkt, nullptr);
        return 0;
    }
    Connection *conn = connection_get(s->connection_track_table, &key, nullptr);
    if (primary) {
        handle_primary_tcp_pkt(s, conn, pkt, tcp, &key);
    } else {
        handle_secondary_tcp_pkt(conn, pkt, tcp);
    }
    zuvo_net_queue_send(s->incoming_queue, sender, 0, pkt->data, pkt->size, nullptr);
    packet_destroy(pkt, nullptr);
    return 1;
}

static void reset_offset(void *, void *value, void *)
{
    static_cast<Connection *>(value)->offset = 0;
}

static gboolean offset_is_nonzero(void *, void *value, void *)
{
    return static_cast<Connection *>(value)->offset != 0;
}

static void colo_rewriter_handle_event(NetFilterState *nf, int event, Error **)
{
    RewriterState *s = FILTER_REWRITER(nf);
    switch (event) {
    case COLO_EVENT_CHECKPOINT:
        // The secondary continues from the primary's state.
        g_hash_table_foreach(s->connection_track_table, reset_offset, nullptr);
        break;
    case COLO_EVENT_FAILOVER:
        if (!g_hash_table_find(s->connection_track_table, offset_is_nonzero, nullptr)) {
            s->failover_mode = true;
        }
        break;
    default:
        break;
    }
}

static void colo_rewriter_cleanup(NetFilterState *nf)
{
    RewriterState *s = FILTER_REWRITER(nf);
    if (s->incoming_queue) {
        if (!zuvo_net_queue_flush(s->incoming_queue)) {
            zuvo_net_queue_purge(s->incoming_queue, nf->netdev);
        }
        zuvo_del_net_queue(s->incoming_queue);
        s->incoming_queue = nullptr;
    }
    if (s->connection_track_table) {
        g_hash_table_destroy(s->connection_track_table);
        s->connection_track_table = nullptr;
    }
}

static void colo_rewriter_setup(NetFilterState *nf, Error **)
{
    RewriterState *s = FILTER_REWRITER(nf);
    // A connection that leaves the table is not used again: it goes with
    // its entry.
    s->connection_track_table = connection_table_new(true);
    s->incoming_queue = zuvo_new_net_queue(zuvo_netfilter_pass_to_next, nf);
}

static bool filter_rewriter_get_vnet_hdr(Object *obj, Error **)
{
    return FILTER_REWRITER(obj)->vnet_hdr;
}

static void filter_rewriter_set_vnet_hdr(Object *obj, bool value, Error **)
{
    FILTER_REWRITER(obj)->vnet_hdr = value;
}

static void colo_rewriter_class_init(ObjectClass *oc, const void *)
{
    NetFilterClass *nfc = NETFILTER_CLASS(oc);
    object_class_property_add_bool(oc, "vnet_hdr_support", filter_rewriter_get_vnet_hdr,
                                   filter_rewriter_set_vnet_hdr);
    nfc->setup = colo_rewriter_setup;
    nfc->cleanup = colo_rewriter_cleanup;
    nfc->receive_iov = colo_rewriter_receive_iov;
    nfc->handle_event = colo_rewriter_handle_event;
}

static void colo_rewriter_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_FILTER_REWRITER,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(RewriterState),
        .class_init = colo_rewriter_class_init,
    };
    type_register_static(&info);
}
type_init(colo_rewriter_register_types)
