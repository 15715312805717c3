// The packet queue: one allocation per queued packet, header and bytes
// together; a packet with a completion callback is always kept, so its
// sender is always told.
#include "util/osdep.h"
#include "net/queue.h"
#include "util/iov.h"

// Passes packets to one deliver callback and stores those it cannot take yet. A send goes straight
// to deliver unless a delivery is already running or the sender may not send; in those cases, and
// when deliver returns 0, the packet is copied to the tail of the list. A later flush retries from
// the head and stops at the first 0. The delivering bit keeps deliver from being entered again
// from inside itself.
struct NetPacket {
    ZTAILQ_ENTRY(NetPacket) entry = {};
    NetClientState *sender = nullptr;
    unsigned flags = 0;
    int size = 0;
    NetPacketSent *sent_cb = nullptr;
    uint8_t data[];
};

struct NetQueue {
    void *opaque = nullptr;
    uint32_t nq_maxlen = 0;
    uint32_t nq_count = 0;
    NetQueueDeliverFunc *deliver = nullptr;
    ZTAILQ_HEAD(, NetPacket) packets = {};
    unsigned delivering : 1 = 0;
};

NetQueue *zuvo_new_net_queue(NetQueueDeliverFunc *deliver, void *opaque)
{
    NetQueue *queue = g_new0(NetQueue, 1);
    queue->opaque = opaque;
    queue->nq_maxlen = NET_QUEUE_MAXLEN;
    queue->nq_count = 0;
    queue->deliver = deliver;
    ZTAILQ_INIT(&queue->packets);
    queue->delivering = 0;
    return queue;
}

// Packets still queued are freed without a call to their sent_cb.
void zuvo_del_net_queue(NetQueue *queue)
{
    NetPacket *packet, *next;
    ZTAILQ_FOREACH_SAFE(packet, &queue->packets, entry, next)
    {
        ZTAILQ_REMOVE(&queue->packets, packet, entry);
        g_free(packet);
    }
    g_free(queue);
}

unsigned zuvo_net_queue_count(const NetQueue *queue)
{
    return queue->nq_count;
}

void zuvo_net_queue_append_iov(NetQueue *queue, NetClientState *sender, unsigned flags,
                               const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    // The limit binds only packets without a callback: with nq_maxlen 2 and two queued, a plain
    // third is dropped, while one with sent_cb is stored and the count becomes 3.
    if (queue->nq_count >= queue->nq_maxlen && !sent_cb) {
        return; // drop: nobody waits for this one
    }
    size_t max_len = iov_size(iov, (unsigned)iovcnt);
    // g_malloc runs no constructor and clears nothing, so the member defaults do not apply and
    // each field must be set here; the list insertion fills entry.
    NetPacket *packet = static_cast<NetPacket *>(g_malloc(sizeof(NetPacket) + max_len));
    packet->sender = sender;
    packet->sent_cb = sent_cb;
    packet->flags = flags;
    packet->size = (int)iov_to_buf(iov, (unsigned)iovcnt, 0, packet->data, max_len);
    queue->nq_count++;
    ZTAILQ_INSERT_TAIL(&queue->packets, packet, entry);
}

static ssize_t zuvo_net_queue_deliver(NetQueue *queue, NetClientState *sender, unsigned flags,
                                      const struct iovec *iov, int iovcnt)
{
    queue->delivering = 1;
    ssize_t ret = queue->deliver(sender, flags, iov, iovcnt, queue->opaque);
    queue->delivering = 0;
    return ret;
}

// A 0 returned during a running delivery means nothing was stored: unlike send, this path never
// queues, so the caller still has the data to offer again.
ssize_t zuvo_net_queue_receive(NetQueue *queue, const uint8_t *data, size_t size)
{
    if (queue->delivering) {
        return 0;
    }
    struct iovec iov = {.iov_base = const_cast<uint8_t *>(data), .iov_len = size};
    return zuvo_net_queue_deliver(queue, nullptr, 0, &iov, 1);
}

ssize_t zuvo_net_queue_send(NetQueue *queue, NetClientState *sender, unsigned flags,
                            const uint8_t *data, size_t size, NetPacketSent *sent_cb)
{
    struct iovec iov = {.iov_base = const_cast<uint8_t *>(data), .iov_len = size};
    return zuvo_net_queue_send_iov(queue, sender, flags, &iov, 1, sent_cb);
}

ssize_t zuvo_net_queue_send_iov(NetQueue *queue, NetClientState *sender, unsigned flags,
                                const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    if (queue->delivering || !zuvo_can_send_packet(sender)) {
        zuvo_net_queue_append_iov(queue, sender, flags, iov, iovcnt, sent_cb);
        return 0;
    }
    ssize_t ret = zuvo_net_queue_deliver(queue, sender, flags, iov, iovcnt);
    // Only 0 means "not taken". A negative result goes back to the caller and the packet is not
    // queued.
    if (ret == 0) {
        zuvo_net_queue_append_iov(queue, sender, flags, iov, iovcnt, sent_cb);
        return 0;
    }
    // Sends made from inside the deliver call were queued because the bit was set; this gives them
    // their turn.
    zuvo_net_queue_flush(queue);
    return ret;
}

static void remove_sent_by(NetQueue *queue, NetClientState *from, bool tell_sender)
{
    NetPacket *packet, *next;
    ZTAILQ_FOREACH_SAFE(packet, &queue->packets, entry, next)
    {
        if (packet->sender != from) {
            continue;
        }
        ZTAILQ_REMOVE(&queue->packets, packet, entry);
        queue->nq_count--;
        // A discarded packet reports 0 to its callback, a value flush never passes.
        if (tell_sender && packet->sent_cb) {
            packet->sent_cb(packet->sender, 0);
        }
        g_free(packet);
    }
}

void zuvo_net_queue_purge(NetQueue *queue, NetClientState *from)
{
    remove_sent_by(queue, from, true);
}

void zuvo_net_queue_forget_sender(NetQueue *queue, NetClientState *from)
{
    remove_sent_by(queue, from, false);
}

bool zuvo_net_queue_flush(NetQueue *queue)
{
    if (queue->delivering) {
        return false;
    }
    while (!ZTAILQ_EMPTY(&queue->packets)) {
        NetPacket *packet = ZTAILQ_FIRST(&queue->packets);
        // Unlinked before delivery, so a purge made from within deliver cannot free the packet in
        // use.
        ZTAILQ_REMOVE(&queue->packets, packet, entry);
        queue->nq_count--;
        struct iovec iov = {.iov_base = packet->data, .iov_len = (size_t)packet->size};
        ssize_t ret = zuvo_net_queue_deliver(queue, packet->sender, packet->flags, &iov, 1);
        if (ret == 0) {
            queue->nq_count++;
            // Back at the head, not the tail, so the retry keeps the order.
            ZTAILQ_INSERT_HEAD(&queue->packets, packet, entry);
            return false;
        }
        if (packet->sent_cb) {
            packet->sent_cb(packet->sender, ret);
        }
        g_free(packet);
    }
    return true;
}
