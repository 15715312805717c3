// The packets and connections that the COLO comparison and the COLO TCP
// sequence rewriter share: a frame with its parsed IPv4 and layer-4
// header positions, the early parser that accepts or rejects a frame, the
// connection key and its hash, and the connection table with its limit.
// Single-threaded: each user keeps its table in the one thread that owns it.
#pragma once

#include "util/osdep.h"

#include <glib.h>

// A connection table holds at most this many connections.
#define HASHTABLE_MAX_SIZE 16384

// The largest virtio-net header a frame may start with.
#define COLO_VNET_HDR_MAX 20

typedef struct Packet {
    uint8_t *data;
    uint8_t *network_header;
    uint8_t *transport_header;
    int size;
    int64_t creation_ms;
    uint32_t vnet_hdr_len;
    uint32_t tcp_seq;
    uint32_t tcp_ack;
    uint32_t seq_end;
    uint8_t header_size;
    uint16_t payload_size;
    uint16_t offset;
    uint8_t flags;
    // The packet's node in the one queue holding it.
    GList link;
} Packet;

// Queues of packets link them through their own node, so that queueing
// allocates nothing: every queue of packets goes through these (the
// queue's fields kept as GQueue keeps them).
static inline void packet_queue_push_tail(GQueue *queue, Packet *pkt)
{
    pkt->link = {pkt, nullptr, queue->tail};
    if (queue->tail) {
        queue->tail->next = &pkt->link;
    } else {
        queue->head = &pkt->link;
    }
    queue->tail = &pkt->link;
    queue->length++;
}
static inline void packet_queue_push_head(GQueue *queue, Packet *pkt)
{
    pkt->link = {pkt, queue->head, nullptr};
    if (queue->head) {
        queue->head->prev = &pkt->link;
    } else {
        queue->tail = &pkt->link;
    }
    queue->head = &pkt->link;
    queue->length++;
}
// PKT before SIBLING, a node of QUEUE.
static inline void packet_queue_insert_before(GQueue *queue, GList *sibling, Packet *pkt)
{
    pkt->link = {pkt, sibling, sibling->prev};
    if (sibling->prev) {
        sibling->prev->next = &pkt->link;
    } else {
        queue->head = &pkt->link;
    }
    sibling->prev = &pkt->link;
    queue->length++;
}
static inline void packet_queue_unlink(GQueue *queue, Packet *pkt)
{
    GList *l = &pkt->link;
    if (l->prev) {
        l->prev->next = l->next;
    } else {
        queue->head = l->next;
    }
    if (l->next) {
        l->next->prev = l->prev;
    } else {
        queue->tail = l->prev;
    }
    l->prev = l->next = nullptr;
    queue->length--;
}
// The packet at the tail (head) of QUEUE, or null.
static inline Packet *packet_queue_peek_tail(const GQueue *queue)
{
    return queue->tail ? static_cast<Packet *>(queue->tail->data) : nullptr;
}
static inline Packet *packet_queue_peek_head(const GQueue *queue)
{
    return queue->head ? static_cast<Packet *>(queue->head->data) : nullptr;
}
static inline Packet *packet_queue_pop_tail(GQueue *queue)
{
    Packet *pkt = packet_queue_peek_tail(queue);
    if (pkt) {
        packet_queue_unlink(queue, pkt);
    }
    return pkt;
}
static inline Packet *packet_queue_pop_head(GQueue *queue)
{
    Packet *pkt = packet_queue_peek_head(queue);
    if (pkt) {
        packet_queue_unlink(queue, pkt);
    }
    return pkt;
}
// Destroys every packet of QUEUE, leaving it empty.
void packet_queue_destroy(GQueue *queue);

typedef struct __attribute__((packed)) ConnectionKey {
    uint32_t src; // network order
    uint32_t dst;
    uint16_t src_port; // host order
    uint16_t dst_port;
    uint8_t ip_proto;
} ConnectionKey;
static_assert(sizeof(ConnectionKey) == 13);

typedef struct Connection {
    GQueue primary_list;
    GQueue secondary_list;
    bool processing;
    uint8_t ip_proto;
    uint32_t compare_seq;
    uint32_t pack;
    uint32_t sack;
    uint32_t offset;
    int tcp_state;
    uint32_t fin_ack_seq;
} Connection;

Packet *packet_new(const void *data, int size, uint32_t vnet_hdr_len);
Packet *packet_new_nocopy(void *data, int size, uint32_t vnet_hdr_len);
// Bytes left free before the data of a packet that holds its data itself,
// where a frame record's length fields can be written in front of it.
#define PACKET_INLINE_HEADROOM 8

// The allocation a packet needs to hold SIZE bytes of data itself.
static inline size_t packet_inline_block_size(int size)
{
    return sizeof(Packet) + PACKET_INLINE_HEADROOM + (size_t)size;
}
// Makes BLOCK (from g_malloc, at least packet_inline_block_size(SIZE)
// bytes) a packet holding its SIZE bytes of data, not yet filled, after
// PACKET_INLINE_HEADROOM bytes of headroom: one allocation, freed by
// packet_destroy.  Its data cannot be taken over (packet_destroy_partial).
Packet *packet_init_inline(void *block, int size, uint32_t vnet_hdr_len, int64_t creation_ms);
// Whether PKT holds its data itself.
bool packet_is_inline(Packet *pkt);
void packet_destroy(void *opaque, void *user_data);
void packet_destroy_partial(void *opaque, void *user_data);

// 0 accepted (header positions set), 1 rejected.  An accepted frame holds
// its IPv4 header whole, and the port word of protocols that have one.
int parse_packet_early(Packet *pkt);

// The IPv4 protocol of an accepted packet.
static inline uint8_t packet_ip_proto(const Packet *pkt)
{
    return pkt->network_header[9];
}
// The IPv4 header length of an accepted packet.
static inline int packet_ip_hlen(const Packet *pkt)
{
    return (pkt->network_header[0] & 0x0f) * 4;
}
// Bytes of the frame from the layer-4 header on.
static inline int packet_l4_len(const Packet *pkt)
{
    return pkt->size - (int)(pkt->transport_header - pkt->data);
}

void fill_connection_key(const Packet *pkt, ConnectionKey *key, bool reverse);
uint32_t connection_key_hash(const void *opaque);
int connection_key_equal(const void *opaque1, const void *opaque2);

Connection *connection_new(const ConnectionKey *key);
void connection_destroy(void *opaque);
// A table from keys to connections.  Removing an entry frees its key, and
// its connection too when DESTROY_CONNECTIONS is set; otherwise the user
// destroys the connections through its own list.
GHashTable *connection_table_new(bool destroy_connections);
// Finds or creates the connection of KEY.  A table already above its limit
// is emptied first, and the connections of CONN_LIST (when given) with it.
Connection *connection_get(GHashTable *table, const ConnectionKey *key, GQueue *conn_list);
bool connection_has_tracked(GHashTable *table, const ConnectionKey *key);
void connection_hashtable_reset(GHashTable *table);
