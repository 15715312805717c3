// COLO packet parsing and connection tracking.
#include "util/osdep.h"
#include "net/colo.h"
#include "net/eth.h"
#include "util/timer.h"

static Packet *packet_init(Packet *pkt, uint8_t *data, int size, uint32_t vnet_hdr_len)
{
    memset(pkt, 0, sizeof(*pkt));
    pkt->data = data;
    pkt->size = size;
    pkt->vnet_hdr_len = vnet_hdr_len;
    return pkt;
}

static Packet *packet_stamp(Packet *pkt)
{
    pkt->creation_ms = zuvo_clock_get_ms(ZUVO_CLOCK_HOST);
    return pkt;
}

Packet *packet_new(const void *data, int size, uint32_t vnet_hdr_len)
{
    return packet_stamp(packet_init(g_new(Packet, 1), static_cast<uint8_t *>(g_memdup2(data, size)),
                                    size, vnet_hdr_len));
}

Packet *packet_new_nocopy(void *data, int size, uint32_t vnet_hdr_len)
{
    return packet_stamp(
        packet_init(g_new(Packet, 1), static_cast<uint8_t *>(data), size, vnet_hdr_len));
}

// The bytes of a packet made with its data, after its headroom.  No
// separately allocated data block can start there: the packet's own
// allocation and the allocator's bookkeeping lie between.
static inline uint8_t *packet_inline_data(Packet *pkt)
{
    return reinterpret_cast<uint8_t *>(pkt + 1) + PACKET_INLINE_HEADROOM;
}

Packet *packet_init_inline(void *block, int size, uint32_t vnet_hdr_len, int64_t creation_ms)
{
    assert(size >= 0);
    Packet *pkt = static_cast<Packet *>(block);
    packet_init(pkt, packet_inline_data(pkt), size, vnet_hdr_len);
    pkt->creation_ms = creation_ms;
    return pkt;
}

bool packet_is_inline(Packet *pkt)
{
    return pkt->data == packet_inline_data(pkt);
}

void packet_destroy(void *opaque, void *)
{
    Packet *pkt = static_cast<Packet *>(opaque);
    if (!packet_is_inline(pkt)) {
        g_free(pkt->data);
    }
    g_free(pkt);
}

void packet_queue_destroy(GQueue *queue)
{
    while (Packet *pkt = packet_queue_pop_head(queue)) {
        packet_destroy(pkt, nullptr);
    }
}

void packet_destroy_partial(void *opaque, void *)
{
    Packet *pkt = static_cast<Packet *>(opaque);
    // Its data cannot be taken away.
    assert(!packet_is_inline(pkt));
    g_free(pkt);
}

// Where the 32-bit port word of PROTO starts in its layer-4 header, or -1
// when the protocol has none.
static int port_word_offset(uint8_t proto)
{
    switch (proto) {
    case IP_PROTO_TCP:
    case IP_PROTO_UDP:
    case 33:  // DCCP
    case 50:  // ESP
    case 132: // SCTP
    case 136: // UDP-Lite
        return 0;
    case 51: // AH
        return 4;
    default:
        return -1;
    }
}

int parse_packet_early(Packet *pkt)
{
    if (pkt->vnet_hdr_len > COLO_VNET_HDR_MAX || pkt->size < 0 ||
        (uint32_t)pkt->size < pkt->vnet_hdr_len + 18) {
        return 1;
    }
    uint8_t *frame = pkt->data + pkt->vnet_hdr_len;
    size_t frame_len = pkt->size - pkt->vnet_hdr_len;
    uint16_t type = eth_be16(frame + 12);
    size_t l2len;
    if (type == ETH_P_VLAN) {
        return 1;
    } else if (type == ETH_P_DVLAN) {
        l2len = eth_be16(frame + 16) == ETH_P_VLAN ? 22 : 18;
    } else {
        l2len = ETH_HLEN;
    }
    // The type field ends the layer-2 header.
    if (frame_len < l2len + 1 || eth_be16(frame + l2len - 2) != ETH_P_IP) {
        return 1;
    }
    pkt->network_header = frame + l2len;
    size_t hlen = (pkt->network_header[0] & 0x0f) * 4;
    if (hlen < sizeof(struct ip_header) || frame_len < l2len + hlen) {
        return 1;
    }
    pkt->transport_header = pkt->network_header + hlen;
    // The connection key reads the port word: it must lie in the frame.
    int at = port_word_offset(pkt->network_header[9]);
    if (at >= 0 && frame_len < l2len + hlen + at + 4) {
        return 1;
    }
    return 0;
}

void fill_connection_key(const Packet *pkt, ConnectionKey *key, bool reverse)
{
    const uint8_t *ip = pkt->network_header;
    key->ip_proto = ip[9];
    uint16_t a = 0, b = 0;
    int at = port_word_offset(key->ip_proto);
    if (at >= 0) {
        a = eth_be16(pkt->transport_header + at);
        b = eth_be16(pkt->transport_header + at + 2);
    }
    uint32_t src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    if (!reverse) {
        key->src = src;
        key->dst = dst;
        key->src_port = b;
        key->dst_port = a;
    } else {
        key->src = dst;
        key->dst = src;
        key->src_port = a;
        key->dst_port = b;
    }
}

static inline uint32_t rol32(uint32_t x, int k)
{
    return (x << k) | (x >> (32 - k));
}

uint32_t connection_key_hash(const void *opaque)
{
    const ConnectionKey *key = static_cast<const ConnectionKey *>(opaque);
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + 13;
    a += key->src;
    b += key->dst;
    c += key->src_port | ((uint32_t)key->dst_port << 16);
    // mix
    a -= c;
    a ^= rol32(c, 4);
    c += b;
    b -= a;
    b ^= rol32(a, 6);
    a += c;
    c -= b;
    c ^= rol32(b, 8);
    b += a;
    a -= c;
    a ^= rol32(c, 16);
    c += b;
    b -= a;
    b ^= rol32(a, 19);
    a += c;
    c -= b;
    c ^= rol32(b, 4);
    b += a;
    a += key->ip_proto;
    // final
    c ^= b;
    c -= rol32(b, 14);
    a ^= c;
    a -= rol32(c, 11);
    b ^= a;
    b -= rol32(a, 25);
    c ^= b;
    c -= rol32(b, 16);
    a ^= c;
    a -= rol32(c, 4);
    b ^= a;
    b -= rol32(a, 14);
    c ^= b;
    c -= rol32(b, 24);
    return c;
}

int connection_key_equal(const void *opaque1, const void *opaque2)
{
    // Field by field: a key just filled in is read back as it was written.
    const ConnectionKey *a = static_cast<const ConnectionKey *>(opaque1);
    const ConnectionKey *b = static_cast<const ConnectionKey *>(opaque2);
    return a->src == b->src && a->dst == b->dst && a->src_port == b->src_port &&
           a->dst_port == b->dst_port && a->ip_proto == b->ip_proto;
}

Connection *connection_new(const ConnectionKey *key)
{
    Connection *conn = g_new0(Connection, 1);
    conn->ip_proto = key->ip_proto;
    g_queue_init(&conn->primary_list);
    g_queue_init(&conn->secondary_list);
    return conn;
}

void connection_destroy(void *opaque)
{
    Connection *conn = static_cast<Connection *>(opaque);
    packet_queue_destroy(&conn->primary_list);
    packet_queue_destroy(&conn->secondary_list);
    g_free(conn);
}

GHashTable *connection_table_new(bool destroy_connections)
{
    return g_hash_table_new_full(connection_key_hash, connection_key_equal, g_free,
                                 destroy_connections ? connection_destroy : nullptr);
}

Connection *connection_get(GHashTable *table, const ConnectionKey *key, GQueue *conn_list)
{
    Connection *conn = static_cast<Connection *>(g_hash_table_lookup(table, key));
    if (conn) {
        return conn;
    }
    ConnectionKey *new_key = static_cast<ConnectionKey *>(g_memdup2(key, sizeof(*key)));
    conn = connection_new(key);
    if (g_hash_table_size(table) > HASHTABLE_MAX_SIZE) {
        connection_hashtable_reset(table);
        if (conn_list) {
            while (Connection *old = static_cast<Connection *>(g_queue_pop_head(conn_list))) {
                connection_destroy(old);
            }
        }
    }
    g_hash_table_insert(table, new_key, conn);
    return conn;
}

bool connection_has_tracked(GHashTable *table, const ConnectionKey *key)
{
    return g_hash_table_lookup(table, key) != nullptr;
}

void connection_hashtable_reset(GHashTable *table)
{
    g_hash_table_remove_all(table);
}
