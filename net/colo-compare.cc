// "colo-compare": compares the outgoing frames of the primary and the
// secondary guest of a COLO pair, per connection, and releases the
// primary's frames that the secondary matched.  A difference, or a frame
// that waits too long for its partner, requests a checkpoint: on the
// notification device when one is set, else through the notifier list.
// Each comparator does all of its work (inputs, comparison, output, the
// timeout scan and event handling) in its own iothread.
//
// The three inputs carry records written by other programs: every length,
// header and offset in them is checked before it is read.
#include "util/osdep.h"
#include "net/colo-compare.h"
#include "backends/iothread.h"
#include "chardev/char-fe.h"
#include "migration/colo.h"
#include "net/colo.h"
#include "net/eth.h"
#include "net/net.h"
#include "net/record.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/timer.h"
#include "zapi/visitor.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

#include <atomic>

#define TYPE_COLO_COMPARE "colo-compare"
OBJECT_DECLARE_SIMPLE_TYPE(CompareState, COLO_COMPARE)

// The most input bytes taken at a time, one record's worth.
#define COMPARE_READ_LEN_MAX NET_BUFSIZE
#define DEFAULT_COMPARE_TIMEOUT 3000    // ms
#define DEFAULT_EXPIRED_SCAN_CYCLE 1000 // ms
#define DEFAULT_MAX_QUEUE_SIZE 1024

#define IP_PROTO_ICMP 1

// Packets of frames up to this size are made in blocks of one size, and the
// blocks of packets that were released or matched are kept for the next
// records, at most PACKET_POOL_MAX of them.
#define PACKET_POOL_FRAME 2048
#define PACKET_POOL_MAX 1024

#define COLO_CMD_DO_CHECKPOINT "DO_CHECKPOINT"
#define COLO_CMD_PROXY_INIT "COLO_USERSPACE_PROXY_INIT"
#define COLO_CMD_PROXY_INIT_REPLY "COLO_COMPARE_GET_XEN_INIT"
#define COLO_CMD_CHECKPOINT "COLO_CHECKPOINT"

typedef struct SendCo {
    Coroutine *co;
    CompareState *s;
    CharFrontend *chr;
    // Packets waiting to be written, oldest first.
    GQueue send_list;
    // Bytes of the first one's record already written.
    int head_sent;
    bool notify_remote_frame;
    bool done;
    int ret;
} SendCo;

struct CompareState {
    Object parent;
    char *pri_indev;
    char *sec_indev;
    char *outdev;
    char *notify_dev;
    CharFrontend chr_pri_in;
    CharFrontend chr_sec_in;
    CharFrontend chr_out;
    CharFrontend chr_notify_dev;
    SocketReadState pri_rs;
    SocketReadState sec_rs;
    SocketReadState notify_rs;
    // The packets the input records are being read into.
    Packet *pri_pending;
    Packet *sec_pending;
    // A secondary frame compared where it was read, and whether it is done
    // with (given back) by the end of its comparison.
    Packet sec_in_place;
    bool sec_in_place_given;
    // When the current input chunk was read: the creation time of the
    // packets that start in it.
    int64_t read_ms;
    // The connection of the last frame queued, and its key.
    Connection *last_conn;
    ConnectionKey last_key;
    // Free packet blocks (linked through their first word) and their count.
    void *pool;
    unsigned pool_len;
    SendCo out_sendco;
    SendCo notify_sendco;
    bool vnet_hdr;
    uint64_t compare_timeout;
    uint32_t expired_scan_cycle;
    GQueue conn_list;
    GHashTable *connection_track_table;
    IOThread *iothread;
    GMainContext *worker_context;
    ZUVOTimer *packet_check_timer;
    ZUVOBH *event_bh;
    enum colo_event event;
    ZTAILQ_ENTRY(CompareState) next;
    // Completion got as far as the global list.
    bool listed;
    // Set in the iothread when finalisation starts waiting for the send
    // coroutines: only then does a finished one wake the main loop.
    bool finalizing;
};

static ZTAILQ_HEAD(, CompareState) net_compares = ZTAILQ_HEAD_INITIALIZER(net_compares);
static ZuvoMutex colo_compare_mutex;
static bool colo_compare_active;
static ZuvoMutex event_mtx;
static ZuvoCond event_complete_cond;
static int event_unhandled_count;
static NotifierList colo_compare_notifiers = NOTIFIER_LIST_INITIALIZER(colo_compare_notifiers);
// Written by the property setters, read by every comparator's iothread.
static std::atomic<uint32_t> max_queue_size{0};

enum { PRIMARY_IN = 0, SECONDARY_IN };

// x - y as a signed 32-bit distance: x is after y when it is positive.
static inline bool seq_after(uint32_t x, uint32_t y)
{
    return (int32_t)(x - y) > 0;
}

static int compare_chr_send(CompareState *s, Packet *pkt, bool notify_remote_frame);

// ---- Packet blocks ---------------------------------------------------------------------

static Packet *packet_take(CompareState *s, uint32_t size, uint32_t vnet_hdr_len)
{
    void *block;
    if (size > PACKET_POOL_FRAME) {
        block = g_malloc(packet_inline_block_size((int)size));
    } else if (s->pool) {
        block = s->pool;
        memcpy(&s->pool, block, sizeof(void *));
        s->pool_len--;
    } else {
        block = g_malloc(packet_inline_block_size(PACKET_POOL_FRAME));
    }
    return packet_init_inline(block, (int)size, vnet_hdr_len, s->read_ms);
}

// Destroys PKT, keeping its block when it is one of the pool's size.
static void packet_give(CompareState *s, Packet *pkt)
{
    if (pkt == &s->sec_in_place) {
        s->sec_in_place_given = true;
        return;
    }
    if (!packet_is_inline(pkt) || pkt->size > PACKET_POOL_FRAME || s->pool_len >= PACKET_POOL_MAX) {
        packet_destroy(pkt, nullptr);
        return;
    }
    memcpy(pkt, &s->pool, sizeof(void *));
    s->pool = pkt;
    s->pool_len++;
}

static void packet_pool_free(CompareState *s)
{
    while (void *block = s->pool) {
        memcpy(&s->pool, block, sizeof(void *));
        g_free(block);
    }
    s->pool_len = 0;
}

// ---- Queueing --------------------------------------------------------------------------

// Fills the TCP fields of PKT from its header; false when the frame does
// not hold the whole TCP header.
static bool fill_pkt_tcp_info(Packet *pkt)
{
    int l4len = packet_l4_len(pkt);
    if (l4len < (int)sizeof(struct tcp_header)) {
        return false;
    }
    const uint8_t *tcp = pkt->transport_header;
    int doff = (tcp[12] >> 4) * 4;
    if (doff < (int)sizeof(struct tcp_header) || doff > l4len) {
        return false;
    }
    pkt->tcp_seq = eth_be32(tcp + 4);
    pkt->tcp_ack = eth_be32(tcp + 8);
    pkt->header_size = (uint8_t)(pkt->transport_header - pkt->data + doff);
    pkt->payload_size = (uint16_t)(pkt->size - pkt->header_size);
    pkt->seq_end = pkt->tcp_seq + pkt->payload_size;
    pkt->flags = tcp[13];
    return true;
}

// Keeps QUEUE ordered so that its tail holds the lowest sequence number.
static void insert_by_seq(GQueue *queue, Packet *pkt)
{
    for (GList *l = queue->head; l; l = l->next) {
        Packet *other = static_cast<Packet *>(l->data);
        if (!seq_after(other->tcp_seq, pkt->tcp_seq)) {
            packet_queue_insert_before(queue, l, pkt);
            return;
        }
    }
    packet_queue_push_tail(queue, pkt);
}

// Queues PKT, just read on input MODE, parsed where it was read.  -1: not a
// frame that can be tracked (PKT stays the caller's); 0: taken, queued or
// refused by the queue limit.
static int packet_enqueue(CompareState *s, int mode, Packet *pkt, Connection **con)
{
    // A TCP frame that ends inside its TCP header cannot be compared.
    if (parse_packet_early(pkt) ||
        (packet_ip_proto(pkt) == IP_PROTO_TCP && !fill_pkt_tcp_info(pkt))) {
        return -1;
    }
    ConnectionKey key;
    fill_connection_key(pkt, &key, false);
    // Frames come in runs of one connection.  Only connection_get destroys
    // connections (when it empties a full table), and its answer replaces
    // the remembered one.
    Connection *conn = s->last_conn;
    if (!conn || !connection_key_equal(&key, &s->last_key)) {
        conn = connection_get(s->connection_track_table, &key, &s->conn_list);
        s->last_conn = conn;
        s->last_key = key;
    }
    if (!conn->processing) {
        g_queue_push_tail(&s->conn_list, conn);
        conn->processing = true;
    }
    GQueue *queue = mode == PRIMARY_IN ? &conn->primary_list : &conn->secondary_list;
    if (queue->length > max_queue_size.load(std::memory_order_relaxed)) {
        packet_give(s, pkt);
    } else if (packet_ip_proto(pkt) == IP_PROTO_TCP) {
        if (mode == PRIMARY_IN) {
            conn->pack = pkt->tcp_ack;
        } else {
            conn->sack = pkt->tcp_ack;
        }
        insert_by_seq(queue, pkt);
    } else {
        // The tail is the next packet to compare or release, as with TCP:
        // the oldest, so that frames leave in the order they came.
        packet_queue_push_head(queue, pkt);
    }
    *con = conn;
    return 0;
}

// ---- Output ----------------------------------------------------------------------------

// PKT leaves as it was read, without a copy.
static void colo_release_primary_pkt(CompareState *s, Packet *pkt)
{
    int ret = compare_chr_send(s, pkt, false);
    if (ret < 0) {
        error_report("colo send primary packet failed");
    }
}

// A notification text as a packet for the notification device.
static Packet *notify_text(CompareState *s, const char *text)
{
    uint32_t len = (uint32_t)strlen(text);
    Packet *pkt = packet_take(s, len, 0);
    memcpy(pkt->data, text, len);
    return pkt;
}

static void colo_compare_inconsistency_notify(CompareState *s)
{
    if (s->notify_dev) {
        int ret = compare_chr_send(s, notify_text(s, COLO_CMD_DO_CHECKPOINT), true);
        if (ret < 0) {
            error_report("Notify Xen COLO-frame failed");
        }
    } else {
        notifier_list_notify(&colo_compare_notifiers, nullptr);
    }
}

// ---- Comparison ------------------------------------------------------------------------

// Whether LEN bytes at POFF of P and at SOFF of S are inside both frames and
// equal.  A range past either frame counts as a difference.
static bool bytes_equal(const Packet *p, int64_t poff, const Packet *s, int64_t soff, int64_t len)
{
    if (len < 0 || poff < 0 || soff < 0 || poff + len > p->size || soff + len > s->size) {
        return false;
    }
    return memcmp(p->data + poff, s->data + soff, len) == 0;
}

// Marks a TCP pair: both done, the primary done, the secondary done, or
// (false) a difference.
enum { MARK_PRIMARY = 1, MARK_SECONDARY = 2 };
static bool colo_mark_tcp_pkt(Packet *ppkt, Packet *spkt, int *mark, uint32_t max_ack)
{
    *mark = 0;
    if (ppkt->tcp_seq == spkt->tcp_seq && ppkt->seq_end == spkt->seq_end &&
        bytes_equal(ppkt, ppkt->header_size, spkt, spkt->header_size, ppkt->payload_size)) {
        *mark = MARK_PRIMARY | MARK_SECONDARY;
        return true;
    }
    if (!seq_after(ppkt->seq_end, spkt->seq_end)) {
        int64_t rest = (int64_t)ppkt->payload_size - ppkt->offset;
        if (rest >= 0 && (int64_t)spkt->offset + rest <= spkt->payload_size &&
            bytes_equal(ppkt, ppkt->header_size + ppkt->offset, spkt,
                        spkt->header_size + spkt->offset, rest) &&
            !seq_after(ppkt->tcp_ack, max_ack)) {
            *mark = MARK_PRIMARY;
            spkt->offset += (uint16_t)rest;
            return true;
        }
    } else {
        int64_t rest = (int64_t)spkt->payload_size - spkt->offset;
        if (rest >= 0 && (int64_t)ppkt->offset + rest <= ppkt->payload_size &&
            bytes_equal(ppkt, ppkt->header_size + ppkt->offset, spkt,
                        spkt->header_size + spkt->offset, rest)) {
            *mark = MARK_SECONDARY;
            ppkt->offset += (uint16_t)rest;
            return true;
        }
    }
    return false;
}

// A packet with no data, or data matched already.
static bool tcp_pkt_done(const Connection *conn, const Packet *pkt)
{
    return pkt->tcp_seq == pkt->seq_end ||
           (conn->compare_seq && !seq_after(pkt->seq_end, conn->compare_seq));
}

// Compares the queues' tails (their lowest sequence numbers) for as long
// as both sides have packets, each left in its place until it is done.
static void colo_compare_tcp(CompareState *s, Connection *conn)
{
    // The acknowledgement limit: the side that acknowledged less.
    uint32_t max_ack = seq_after(conn->pack, conn->sack) ? conn->sack : conn->pack;
    for (;;) {
        Packet *ppkt = packet_queue_peek_tail(&conn->primary_list);
        Packet *spkt = packet_queue_peek_tail(&conn->secondary_list);
        if (!ppkt || !spkt) {
            return;
        }
        bool primary_done = tcp_pkt_done(conn, ppkt);
        if (primary_done) {
            packet_queue_unlink(&conn->primary_list, ppkt);
            colo_release_primary_pkt(s, ppkt);
        }
        if (tcp_pkt_done(conn, spkt)) {
            packet_queue_unlink(&conn->secondary_list, spkt);
            packet_give(s, spkt);
            continue;
        }
        if (primary_done) {
            continue;
        }

        int mark;
        if (!colo_mark_tcp_pkt(ppkt, spkt, &mark, max_ack)) {
            colo_compare_inconsistency_notify(s);
            return;
        }
        if (mark & MARK_PRIMARY) {
            conn->compare_seq = ppkt->seq_end;
            packet_queue_unlink(&conn->primary_list, ppkt);
            colo_release_primary_pkt(s, ppkt);
        } else {
            conn->compare_seq = spkt->seq_end;
        }
        if (mark & MARK_SECONDARY) {
            packet_queue_unlink(&conn->secondary_list, spkt);
            packet_give(s, spkt);
        }
    }
}

// UDP and ICMP: equal from the transport header on, so that the IPv4
// identification, TTL and checksum may differ.
static int colo_packet_compare_l4(const void *a, const void *b)
{
    const Packet *spkt = static_cast<const Packet *>(a);
    const Packet *ppkt = static_cast<const Packet *>(b);
    if (ppkt->size != spkt->size) {
        return -1;
    }
    int64_t off = ppkt->transport_header - ppkt->data;
    if (spkt->transport_header - spkt->data != off) {
        return -1;
    }
    return bytes_equal(ppkt, off, spkt, off, ppkt->size - off) ? 0 : -1;
}

// Every other protocol: equal after the virtio-net header.
static int colo_packet_compare_other(const void *a, const void *b)
{
    const Packet *spkt = static_cast<const Packet *>(a);
    const Packet *ppkt = static_cast<const Packet *>(b);
    if (ppkt->size != spkt->size) {
        return -1;
    }
    int64_t off = ppkt->vnet_hdr_len;
    return bytes_equal(ppkt, off, spkt, off, ppkt->size - off) ? 0 : -1;
}

static void colo_compare_packet(CompareState *s, Connection *conn, GCompareFunc rule)
{
    while (!g_queue_is_empty(&conn->primary_list) && !g_queue_is_empty(&conn->secondary_list)) {
        Packet *pkt = packet_queue_pop_tail(&conn->primary_list);
        GList *found = g_queue_find_custom(&conn->secondary_list, pkt, rule);
        if (!found) {
            packet_queue_push_tail(&conn->primary_list, pkt);
            colo_compare_inconsistency_notify(s);
            return;
        }
        colo_release_primary_pkt(s, pkt);
        Packet *spkt = static_cast<Packet *>(found->data);
        packet_queue_unlink(&conn->secondary_list, spkt);
        packet_give(s, spkt);
    }
}

static void colo_compare_connection(CompareState *s, Connection *conn)
{
    switch (conn->ip_proto) {
    case IP_PROTO_TCP:
        colo_compare_tcp(s, conn);
        break;
    case IP_PROTO_UDP:
    case IP_PROTO_ICMP:
        colo_compare_packet(s, conn, colo_packet_compare_l4);
        break;
    default:
        colo_compare_packet(s, conn, colo_packet_compare_other);
        break;
    }
}

// On a checkpoint: every primary frame goes out, every secondary one goes.
static void colo_flush_packets(void *opaque, void *user_data)
{
    CompareState *s = static_cast<CompareState *>(user_data);
    Connection *conn = static_cast<Connection *>(opaque);
    while (!g_queue_is_empty(&conn->primary_list)) {
        colo_release_primary_pkt(s, packet_queue_pop_tail(&conn->primary_list));
    }
    while (!g_queue_is_empty(&conn->secondary_list)) {
        packet_give(s, packet_queue_pop_head(&conn->secondary_list));
    }
}

// ---- Sending ---------------------------------------------------------------------------

static int compare_write(CharFrontend *chr, const uint8_t *buf, int len)
{
    int ret = zuvo_chr_fe_write_all(chr, buf, len);
    if (ret < 0) {
        return ret;
    }
    return ret == len ? 0 : -EIO;
}

// The record of PKT (holding its data itself), its length fields written
// in the headroom before the frame: where it starts, and its length in *LEN.
static const uint8_t *packet_record(Packet *pkt, bool vnet_hdr_field, int *len)
{
    assert(packet_is_inline(pkt));
    uint8_t *at = pkt->data;
    if (vnet_hdr_field) {
        at -= 4;
        net_record_header(at, pkt->vnet_hdr_len);
    }
    at -= 4;
    net_record_header(at, pkt->size);
    *len = (int)(pkt->data - at) + pkt->size;
    return at;
}

static bool sendco_vnet_hdr_field(const SendCo *sendco)
{
    return !sendco->notify_remote_frame && sendco->s->vnet_hdr;
}

static void coroutine_fn compare_chr_send_co(void *opaque)
{
    SendCo *sendco = static_cast<SendCo *>(opaque);
    CompareState *s = sendco->s;
    int ret = 0;
    while (!g_queue_is_empty(&sendco->send_list)) {
        // First in, first out: the released frames keep their order.
        Packet *entry = packet_queue_pop_head(&sendco->send_list);
        int len;
        const uint8_t *record = packet_record(entry, sendco_vnet_hdr_field(sendco), &len);
        ret = compare_write(sendco->chr, record + sendco->head_sent, len - sendco->head_sent);
        sendco->head_sent = 0;
        packet_give(s, entry);
        if (ret) {
            while (Packet *rest = packet_queue_pop_head(&sendco->send_list)) {
                packet_give(s, rest);
            }
            break;
        }
    }
    sendco->ret = ret;
    sendco->co = nullptr;
    sendco->done = true;
    if (s->finalizing) {
        aio_wait_kick();
    }
}

// Queues PKT (taken over) for the output device, or the notification
// device.  The first write error when the queue was sent at once, else 0;
// -1 for an empty frame.
static int compare_chr_send(CompareState *s, Packet *pkt, bool notify_remote_frame)
{
    if (pkt->size <= 0) {
        packet_give(s, pkt);
        return -1;
    }
    SendCo *sendco = notify_remote_frame ? &s->notify_sendco : &s->out_sendco;
    if (sendco->done) {
        // Nothing is waiting: a device that takes the whole record at once
        // needs no coroutine.  What it leaves (or refuses) goes through
        // the coroutine, which also sees a failing device's error.
        int len;
        const uint8_t *record = packet_record(pkt, sendco_vnet_hdr_field(sendco), &len);
        int ret = zuvo_chr_fe_write(sendco->chr, record, len);
        if (ret == len) {
            packet_give(s, pkt);
            return 0;
        }
        sendco->head_sent = ret > 0 ? ret : 0;
    }
    packet_queue_push_tail(&sendco->send_list, pkt);
    if (sendco->done) {
        sendco->co = zuvo_coroutine_create(compare_chr_send_co, sendco);
        sendco->done = false;
        zuvo_coroutine_enter(sendco->co);
        if (sendco->done) {
            return sendco->ret;
        }
    }
    return 0;
}

// ---- Inputs ----------------------------------------------------------------------------

static int compare_chr_can_read(void *)
{
    return COMPARE_READ_LEN_MAX;
}

static void compare_input(CompareState *s, CharFrontend *fe, SocketReadState *rs,
                          const uint8_t *buf, int size, const char *name)
{
    s->read_ms = zuvo_clock_get_ms(ZUVO_CLOCK_HOST);
    if (net_fill_rstate(rs, buf, size) == -1) {
        zuvo_chr_fe_set_handlers(fe, nullptr, nullptr, nullptr, nullptr, nullptr, s->worker_context,
                                 true);
        error_report("colo-compare %s error", name);
    }
}

static void compare_pri_chr_in(void *opaque, const uint8_t *buf, int size)
{
    CompareState *s = COLO_COMPARE(opaque);
    compare_input(s, &s->chr_pri_in, &s->pri_rs, buf, size, "primary_in");
}

static void compare_sec_chr_in(void *opaque, const uint8_t *buf, int size)
{
    CompareState *s = COLO_COMPARE(opaque);
    compare_input(s, &s->chr_sec_in, &s->sec_rs, buf, size, "secondary_in");
}

static void compare_notify_chr(void *opaque, const uint8_t *buf, int size)
{
    CompareState *s = COLO_COMPARE(opaque);
    compare_input(s, &s->chr_notify_dev, &s->notify_rs, buf, size, "notify_dev");
}

// The records of the two frame inputs are read straight into packets.
static uint8_t *pending_packet(CompareState *s, Packet **pending, SocketReadState *rs,
                               uint32_t len)
{
    // A record cut short by an oversized one never finished.
    if (*pending) {
        packet_give(s, *pending);
    }
    *pending = packet_take(s, len, rs->vnet_hdr_len);
    return (*pending)->data;
}

static uint8_t *compare_pri_frame_alloc(SocketReadState *rs, uint32_t len)
{
    CompareState *s = container_of(rs, CompareState, pri_rs);
    return pending_packet(s, &s->pri_pending, rs, len);
}

static uint8_t *compare_sec_frame_alloc(SocketReadState *rs, uint32_t len)
{
    CompareState *s = container_of(rs, CompareState, sec_rs);
    return pending_packet(s, &s->sec_pending, rs, len);
}

// PKT, read whole on input MODE: queued and compared, or (not a frame the
// comparator tracks) sent on from the primary and dropped from the
// secondary.  Its connection, if it has one.
static Connection *compare_packet_in(CompareState *s, int mode, Packet *pkt)
{
    Connection *conn = nullptr;
    if (!packet_enqueue(s, mode, pkt, &conn)) {
        colo_compare_connection(s, conn);
    } else if (mode == PRIMARY_IN) {
        // Not ours to compare: it leaves at once.
        compare_chr_send(s, pkt, false);
    } else {
        packet_give(s, pkt);
    }
    return conn;
}

// A secondary frame (LEN bytes at FRAME, which stays the caller's) compared
// where it lies.  Most match a primary frame waiting for it and are done
// with at once; one still queued afterwards is copied into a packet of the
// comparator's own, which takes its place in the queue.
static void compare_secondary_in_place(CompareState *s, const uint8_t *frame, uint32_t len,
                                       uint32_t vnet_hdr_len)
{
    Packet *pkt = &s->sec_in_place;
    memset(pkt, 0, sizeof(*pkt));
    // Never written: secondary frames are only compared and dropped.
    pkt->data = const_cast<uint8_t *>(frame);
    pkt->size = (int)len;
    pkt->vnet_hdr_len = vnet_hdr_len;
    pkt->creation_ms = s->read_ms;
    s->sec_in_place_given = false;
    Connection *conn = compare_packet_in(s, SECONDARY_IN, pkt);
    if (s->sec_in_place_given) {
        return;
    }
    // Only a tracked frame is kept, and only in its connection's queue.
    assert(conn);
    GQueue *queue = &conn->secondary_list;
    Packet *own = packet_take(s, len, vnet_hdr_len);
    uint8_t *data = own->data;
    memcpy(data, frame, len);
    *own = *pkt;
    own->data = data;
    own->network_header = data + (pkt->network_header - pkt->data);
    own->transport_header = data + (pkt->transport_header - pkt->data);
    own->link.data = own;
    if (own->link.prev) {
        own->link.prev->next = &own->link;
    } else {
        queue->head = &own->link;
    }
    if (own->link.next) {
        own->link.next->prev = &own->link;
    } else {
        queue->tail = &own->link;
    }
}

static void compare_pri_rs_finalize(SocketReadState *pri_rs)
{
    CompareState *s = container_of(pri_rs, CompareState, pri_rs);
    Packet *pkt = s->pri_pending;
    s->pri_pending = nullptr;
    compare_packet_in(s, PRIMARY_IN, pkt);
}

static void compare_sec_frame_whole(SocketReadState *sec_rs, const uint8_t *frame, uint32_t len)
{
    CompareState *s = container_of(sec_rs, CompareState, sec_rs);
    compare_secondary_in_place(s, frame, len, sec_rs->vnet_hdr_len);
}

static void compare_sec_rs_finalize(SocketReadState *sec_rs)
{
    CompareState *s = container_of(sec_rs, CompareState, sec_rs);
    Packet *pkt = s->sec_pending;
    s->sec_pending = nullptr;
    compare_packet_in(s, SECONDARY_IN, pkt);
}

void colo_compare_receive(Object *obj, bool secondary, const struct iovec *frames, int count,
                          uint32_t vnet_hdr_len)
{
    CompareState *s = COLO_COMPARE(obj);
    s->read_ms = zuvo_clock_get_ms(ZUVO_CLOCK_HOST);
    for (int i = 0; i < count; i++) {
        size_t size = frames[i].iov_len;
        assert(size <= COMPARE_READ_LEN_MAX);
        const uint8_t *frame = static_cast<const uint8_t *>(frames[i].iov_base);
        if (secondary) {
            compare_secondary_in_place(s, frame, (uint32_t)size, vnet_hdr_len);
            continue;
        }
        Packet *pkt = packet_take(s, (uint32_t)size, vnet_hdr_len);
        memcpy(pkt->data, frame, size);
        compare_packet_in(s, PRIMARY_IN, pkt);
    }
}

static bool notify_is(const SocketReadState *rs, const char *text)
{
    size_t len = strlen(text);
    return rs->packet_len == len && memcmp(rs->buf, text, len) == 0;
}

static void compare_notify_rs_finalize(SocketReadState *notify_rs)
{
    CompareState *s = container_of(notify_rs, CompareState, notify_rs);
    if (notify_is(notify_rs, COLO_CMD_PROXY_INIT)) {
        int ret = compare_chr_send(s, notify_text(s, COLO_CMD_PROXY_INIT_REPLY), true);
        if (ret < 0) {
            error_report("Notify Xen COLO-frame INIT failed");
        }
    } else if (notify_is(notify_rs, COLO_CMD_CHECKPOINT)) {
        g_queue_foreach(&s->conn_list, colo_flush_packets, s);
    } else {
        error_report("COLO compare got unsupported instruction");
    }
}

// ---- Timeout scan and events -----------------------------------------------------------

static bool queue_has_expired(const GQueue *queue, int64_t now, uint64_t timeout)
{
    for (GList *l = queue->head; l; l = l->next) {
        const Packet *pkt = static_cast<const Packet *>(l->data);
        if (now - pkt->creation_ms > (int64_t)timeout) {
            return true;
        }
    }
    return false;
}

static void check_old_packet_regular(void *opaque)
{
    CompareState *s = static_cast<CompareState *>(opaque);
    int64_t now = zuvo_clock_get_ms(ZUVO_CLOCK_HOST);
    for (GList *l = s->conn_list.head; l; l = l->next) {
        Connection *conn = static_cast<Connection *>(l->data);
        if (queue_has_expired(&conn->primary_list, now, s->compare_timeout) ||
            queue_has_expired(&conn->secondary_list, now, s->compare_timeout)) {
            colo_compare_inconsistency_notify(s);
            break;
        }
    }
    timer_mod(s->packet_check_timer, zuvo_clock_get_ms(ZUVO_CLOCK_HOST) + s->expired_scan_cycle);
}

static void colo_compare_handle_event(void *opaque)
{
    CompareState *s = static_cast<CompareState *>(opaque);
    zuvo_mutex_lock(&event_mtx);
    enum colo_event event = s->event;
    zuvo_mutex_unlock(&event_mtx);
    switch (event) {
    case COLO_EVENT_CHECKPOINT:
        g_queue_foreach(&s->conn_list, colo_flush_packets, s);
        break;
    case COLO_EVENT_FAILOVER:
    default:
        break;
    }
    zuvo_mutex_lock(&event_mtx);
    assert(event_unhandled_count > 0);
    event_unhandled_count--;
    zuvo_cond_broadcast(&event_complete_cond);
    zuvo_mutex_unlock(&event_mtx);
}

void colo_notify_compares_event(void *, int event, Error **)
{
    zuvo_mutex_lock(&colo_compare_mutex);
    if (!colo_compare_active) {
        zuvo_mutex_unlock(&colo_compare_mutex);
        return;
    }
    zuvo_mutex_lock(&event_mtx);
    CompareState *s;
    ZTAILQ_FOREACH(s, &net_compares, next)
    {
        s->event = (enum colo_event)event;
        zuvo_bh_schedule(s->event_bh);
        event_unhandled_count++;
    }
    while (event_unhandled_count > 0) {
        zuvo_cond_wait(&event_complete_cond, &event_mtx);
    }
    zuvo_mutex_unlock(&event_mtx);
    zuvo_mutex_unlock(&colo_compare_mutex);
}

void colo_compare_register_notifier(Notifier *notify)
{
    notifier_list_add(&colo_compare_notifiers, notify);
}

void colo_compare_unregister_notifier(Notifier *notify)
{
    notifier_remove(notify);
}

// ---- Completion ------------------------------------------------------------------------

static bool find_and_check_chardev(Chardev **chr, const char *name, Error **errp)
{
    *chr = zuvo_chr_find(name);
    if (!*chr) {
        error_setg(errp, "Device '%s' not found", name);
        return false;
    }
    if (!zuvo_chr_has_feature(*chr, ZUVO_CHAR_FEATURE_RECONNECTABLE)) {
        error_setg(errp, "chardev \"%s\" is not reconnectable", name);
        return false;
    }
    if (!zuvo_chr_has_feature(*chr, ZUVO_CHAR_FEATURE_GCONTEXT)) {
        error_setg(errp, "chardev \"%s\" cannot switch context", name);
        return false;
    }
    return true;
}

static bool compare_attach(CharFrontend *fe, const char *name, Error **errp)
{
    Chardev *chr;
    return find_and_check_chardev(&chr, name, errp) && zuvo_chr_fe_init(fe, chr, errp);
}

static void sendco_init(SendCo *sendco, CompareState *s, CharFrontend *chr, bool notify)
{
    sendco->co = nullptr;
    sendco->s = s;
    sendco->chr = chr;
    g_queue_init(&sendco->send_list);
    sendco->notify_remote_frame = notify;
    sendco->done = true;
    sendco->ret = 0;
    sendco->head_sent = 0;
}

static void colo_compare_complete(UserCreatable *uc, Error **errp)
{
    CompareState *s = COLO_COMPARE(uc);
    if (!s->pri_indev || !s->sec_indev || !s->outdev || !s->iothread) {
        error_setg(errp, "colo compare needs 'primary_in' ,"
                         "'secondary_in','outdev','iothread' property set");
        return;
    }
    if (!strcmp(s->pri_indev, s->outdev) || !strcmp(s->sec_indev, s->outdev) ||
        !strcmp(s->pri_indev, s->sec_indev)) {
        error_setg(errp, "'indev' and 'outdev' could not be same for compare module");
        return;
    }
    if (!s->compare_timeout) {
        s->compare_timeout = DEFAULT_COMPARE_TIMEOUT;
    }
    if (!s->expired_scan_cycle) {
        s->expired_scan_cycle = DEFAULT_EXPIRED_SCAN_CYCLE;
    }
    uint32_t zero = 0;
    max_queue_size.compare_exchange_strong(zero, DEFAULT_MAX_QUEUE_SIZE, std::memory_order_relaxed);

    if (!compare_attach(&s->chr_pri_in, s->pri_indev, errp) ||
        !compare_attach(&s->chr_sec_in, s->sec_indev, errp) ||
        !compare_attach(&s->chr_out, s->outdev, errp)) {
        return;
    }
    net_socket_rs_init(&s->pri_rs, compare_pri_rs_finalize, s->vnet_hdr);
    s->pri_rs.frame_alloc = compare_pri_frame_alloc;
    net_socket_rs_init(&s->sec_rs, compare_sec_rs_finalize, s->vnet_hdr);
    s->sec_rs.frame_alloc = compare_sec_frame_alloc;
    s->sec_rs.frame_whole = compare_sec_frame_whole;
    if (s->notify_dev) {
        if (!compare_attach(&s->chr_notify_dev, s->notify_dev, errp)) {
            return;
        }
        net_socket_rs_init(&s->notify_rs, compare_notify_rs_finalize, s->vnet_hdr);
    }

    sendco_init(&s->out_sendco, s, &s->chr_out, false);
    if (s->notify_dev) {
        sendco_init(&s->notify_sendco, s, &s->chr_notify_dev, true);
    }
    g_queue_init(&s->conn_list);
    s->connection_track_table = connection_table_new(false);

    object_ref(OBJECT(s->iothread));
    s->worker_context = iothread_get_g_main_context(s->iothread);
    AioContext *ctx = iothread_get_aio_context(s->iothread);
    zuvo_chr_fe_set_handlers(&s->chr_pri_in, compare_chr_can_read, compare_pri_chr_in, nullptr,
                             nullptr, s, s->worker_context, true);
    zuvo_chr_fe_set_handlers(&s->chr_sec_in, compare_chr_can_read, compare_sec_chr_in, nullptr,
                             nullptr, s, s->worker_context, true);
    if (s->notify_dev) {
        zuvo_chr_fe_set_handlers(&s->chr_notify_dev, compare_chr_can_read, compare_notify_chr,
                                 nullptr, nullptr, s, s->worker_context, true);
    }

    s->packet_check_timer =
        timer_new_full(&ctx->tlg, ZUVO_CLOCK_HOST, SCALE_MS, 0, check_old_packet_regular, s);
    timer_mod(s->packet_check_timer, zuvo_clock_get_ms(ZUVO_CLOCK_HOST) + s->expired_scan_cycle);
    s->event_bh = aio_bh_new(ctx, colo_compare_handle_event, s);

    zuvo_mutex_lock(&colo_compare_mutex);
    if (!colo_compare_active) {
        zuvo_mutex_init(&event_mtx);
        zuvo_cond_init(&event_complete_cond);
        colo_compare_active = true;
    }
    ZTAILQ_INSERT_TAIL(&net_compares, s, next);
    s->listed = true;
    zuvo_mutex_unlock(&colo_compare_mutex);
}

// ---- Properties ------------------------------------------------------------------------

#define COMPARE_STR_PROP(getter, setter, field)                                                    \
    static char *getter(Object *obj, Error **)                                                     \
    {                                                                                              \
        return g_strdup(COLO_COMPARE(obj)->field);                                                 \
    }                                                                                              \
    static void setter(Object *obj, const char *value, Error **)                                   \
    {                                                                                              \
        CompareState *s = COLO_COMPARE(obj);                                                       \
        g_free(s->field);                                                                          \
        s->field = g_strdup(value);                                                                \
    }
COMPARE_STR_PROP(compare_get_pri_indev, compare_set_pri_indev, pri_indev)
COMPARE_STR_PROP(compare_get_sec_indev, compare_set_sec_indev, sec_indev)
COMPARE_STR_PROP(compare_get_outdev, compare_set_outdev, outdev)
COMPARE_STR_PROP(compare_get_notify_dev, compare_set_notify_dev, notify_dev)

static bool compare_get_vnet_hdr(Object *obj, Error **)
{
    return COLO_COMPARE(obj)->vnet_hdr;
}

static void compare_set_vnet_hdr(Object *obj, bool value, Error **)
{
    COLO_COMPARE(obj)->vnet_hdr = value;
}

static void positive_value_error(Object *obj, const char *name, Error **errp)
{
    error_setg(errp, "Property '%s.%s' requires a positive value", object_get_typename(obj), name);
}

static void compare_get_timeout(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint64_t value = COLO_COMPARE(obj)->compare_timeout;
    visit_type_uint64(v, name, &value, errp);
}

static void compare_set_timeout(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint64_t value;
    if (!visit_type_uint64(v, name, &value, errp)) {
        return;
    }
    if (!value) {
        positive_value_error(obj, name, errp);
        return;
    }
    COLO_COMPARE(obj)->compare_timeout = value;
}

static void compare_get_expired_scan_cycle(Object *obj, Visitor *v, const char *name, void *,
                                           Error **errp)
{
    uint32_t value = COLO_COMPARE(obj)->expired_scan_cycle;
    visit_type_uint32(v, name, &value, errp);
}

// Reads a positive uint32 property value into *OUT.
static bool visit_positive_uint32(Object *obj, Visitor *v, const char *name, uint32_t *out,
                                  Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return false;
    }
    if (!value) {
        positive_value_error(obj, name, errp);
        return false;
    }
    *out = value;
    return true;
}

static void compare_set_expired_scan_cycle(Object *obj, Visitor *v, const char *name, void *,
                                           Error **errp)
{
    visit_positive_uint32(obj, v, name, &COLO_COMPARE(obj)->expired_scan_cycle, errp);
}

static void get_max_queue_size(Object *, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value = max_queue_size.load(std::memory_order_relaxed);
    visit_type_uint32(v, name, &value, errp);
}

static void set_max_queue_size(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value;
    if (visit_positive_uint32(obj, v, name, &value, errp)) {
        max_queue_size.store(value, std::memory_order_relaxed);
    }
}

static void colo_compare_init(Object *obj)
{
    CompareState *s = COLO_COMPARE(obj);
    object_property_add_str(obj, "primary_in", compare_get_pri_indev, compare_set_pri_indev);
    object_property_add_str(obj, "secondary_in", compare_get_sec_indev, compare_set_sec_indev);
    object_property_add_str(obj, "outdev", compare_get_outdev, compare_set_outdev);
    object_property_add_link(obj, "iothread", TYPE_IOTHREAD, (Object **)&s->iothread,
                             object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    object_property_add_str(obj, "notify_dev", compare_get_notify_dev, compare_set_notify_dev);
    object_property_add(obj, "compare_timeout", "uint64", nullptr, compare_get_timeout,
                        compare_set_timeout, nullptr, nullptr);
    object_property_add(obj, "expired_scan_cycle", "uint32", nullptr,
                        compare_get_expired_scan_cycle, compare_set_expired_scan_cycle, nullptr,
                        nullptr);
    object_property_add(obj, "max_queue_size", "uint32", nullptr, get_max_queue_size,
                        set_max_queue_size, nullptr, nullptr);
    object_property_add_bool(obj, "vnet_hdr_support", compare_get_vnet_hdr, compare_set_vnet_hdr);
}

// ---- Finalisation ----------------------------------------------------------------------

static void compare_destroy_connection(void *opaque, void *)
{
    connection_destroy(opaque);
}

// In the comparator's iothread: the timer and the bottom half go, and
// what is still queued is released.
static void colo_compare_teardown_bh(void *opaque)
{
    CompareState *s = static_cast<CompareState *>(opaque);
    timer_free(s->packet_check_timer);
    s->packet_check_timer = nullptr;
    zuvo_bh_delete(s->event_bh);
    s->event_bh = nullptr;
    s->finalizing = true;
    g_queue_foreach(&s->conn_list, colo_flush_packets, s);
}

// In the comparator's iothread, between two reads: the inputs stop.
static void colo_compare_stop_inputs_bh(void *opaque)
{
    CompareState *s = static_cast<CompareState *>(opaque);
    CharFrontend *inputs[] = {&s->chr_pri_in, &s->chr_sec_in, &s->chr_notify_dev};
    for (CharFrontend *fe : inputs) {
        zuvo_chr_fe_set_handlers(fe, nullptr, nullptr, nullptr, nullptr, nullptr, s->worker_context,
                                 true);
    }
}

static void colo_compare_finalize(Object *obj)
{
    CompareState *s = COLO_COMPARE(obj);

    zuvo_mutex_lock(&colo_compare_mutex);
    if (s->listed) {
        ZTAILQ_REMOVE(&net_compares, s, next);
        s->listed = false;
        if (ZTAILQ_EMPTY(&net_compares) && colo_compare_active) {
            colo_compare_active = false;
            zuvo_mutex_destroy(&event_mtx);
            zuvo_cond_destroy(&event_complete_cond);
        }
    }
    zuvo_mutex_unlock(&colo_compare_mutex);

    // The inputs stop first, in the iothread that reads them; the output
    // stays until the queued frames have been released to it.
    if (s->packet_check_timer) {
        aio_wait_bh_oneshot(iothread_get_aio_context(s->iothread), colo_compare_stop_inputs_bh, s);
    }
    zuvo_chr_fe_deinit(&s->chr_pri_in, false);
    zuvo_chr_fe_deinit(&s->chr_sec_in, false);
    if (s->notify_dev) {
        zuvo_chr_fe_deinit(&s->chr_notify_dev, false);
    }

    if (s->packet_check_timer) {
        // Completed: the iothread owns the timer, the bottom half and the
        // connections.
        aio_wait_bh_oneshot(iothread_get_aio_context(s->iothread), colo_compare_teardown_bh, s);
        AIO_WAIT_WHILE(nullptr, !s->out_sendco.done);
        if (s->notify_dev) {
            AIO_WAIT_WHILE(nullptr, !s->notify_sendco.done);
        }
        object_unref(OBJECT(s->iothread));
        packet_queue_destroy(&s->out_sendco.send_list);
        packet_queue_destroy(&s->notify_sendco.send_list);
    }
    zuvo_chr_fe_deinit(&s->chr_out, false);
    if (s->connection_track_table) {
        // The table frees the keys; the connections go through the list.
        g_hash_table_destroy(s->connection_track_table);
        s->connection_track_table = nullptr;
        g_queue_foreach(&s->conn_list, compare_destroy_connection, nullptr);
        g_queue_clear(&s->conn_list);
    }
    for (Packet *pending : {s->pri_pending, s->sec_pending}) {
        if (pending) {
            packet_destroy(pending, nullptr);
        }
    }
    packet_pool_free(s);
    g_free(s->pri_indev);
    g_free(s->sec_indev);
    g_free(s->outdev);
    g_free(s->notify_dev);
}

void colo_compare_cleanup(void)
{
    CompareState *s, *next;
    ZTAILQ_FOREACH_SAFE(s, &net_compares, next, next)
    {
        object_unparent(OBJECT(s));
    }
}

static void colo_compare_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = colo_compare_complete;
}

static void colo_compare_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_COLO_COMPARE,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(CompareState),
        .instance_init = colo_compare_init,
        .instance_finalize = colo_compare_finalize,
        .class_init = colo_compare_class_init,
        .interfaces = interfaces,
    };
    zuvo_mutex_init(&colo_compare_mutex);
    type_register_static(&info);
}
type_init(colo_compare_register_types)
