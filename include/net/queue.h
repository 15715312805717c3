// The incoming packet queue of a network client: delivers a packet at once
// when the receiver can take it, else keeps one copy of it in arrival order
// until the receiver asks for a flush.
#pragma once

#include "net/net.h"

typedef struct NetPacket NetPacket;

typedef ssize_t(NetQueueDeliverFunc)(NetClientState *sender, unsigned flags,
                                     const struct iovec *iov, int iovcnt, void *opaque);

// The most packets without a completion callback a queue keeps.
#define NET_QUEUE_MAXLEN 10000

NetQueue *zuvo_new_net_queue(NetQueueDeliverFunc *deliver, void *opaque);
// Frees every queued packet without calling its callback.
void zuvo_del_net_queue(NetQueue *queue);

void zuvo_net_queue_append_iov(NetQueue *queue, NetClientState *sender, unsigned flags,
                               const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb);

ssize_t zuvo_net_queue_receive(NetQueue *queue, const uint8_t *data, size_t size);
ssize_t zuvo_net_queue_send(NetQueue *queue, NetClientState *sender, unsigned flags,
                            const uint8_t *data, size_t size, NetPacketSent *sent_cb);
ssize_t zuvo_net_queue_send_iov(NetQueue *queue, NetClientState *sender, unsigned flags,
                                const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb);
void zuvo_net_queue_purge(NetQueue *queue, NetClientState *from);
// Drops the packets sent by FROM without calling their callbacks: FROM is
// going away.
void zuvo_net_queue_forget_sender(NetQueue *queue, NetClientState *from);
// True when the queue is empty afterwards.
bool zuvo_net_queue_flush(NetQueue *queue);

// For tests and queries: the number of packets queued now.
unsigned zuvo_net_queue_count(const NetQueue *queue);
