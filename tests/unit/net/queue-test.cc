// The packet queue on its own: a scripted deliver function stands for the
// receiving client.
#include "net-test-util.h"
#include "util/iov.h"

namespace
{

struct QueueRig {
    std::deque<ssize_t> script; // deliver answers; the size once empty
    std::vector<std::string> delivered;
    std::vector<int> iovcnts;
    std::function<void()> inside;
    NetQueue *queue = nullptr;
};

// Plays the receiver: joins the vector, takes the next scripted answer and records the packet
// unless that answer is 0. The answer is taken before the hook runs, so a delivery started inside
// the hook would get the one after it. A null sender is logged as "-".
ssize_t rig_deliver(NetClientState *sender, unsigned, const struct iovec *iov, int iovcnt,
                    void *opaque)
{
    QueueRig *rig = static_cast<QueueRig *>(opaque);
    Bytes b(iov_size(iov, (unsigned)iovcnt));
    iov_to_buf(iov, (unsigned)iovcnt, 0, b.data(), b.size());
    ssize_t ret = (ssize_t)b.size();
    if (!rig->script.empty()) {
        ret = rig->script.front();
        rig->script.pop_front();
    }
    if (rig->inside) {
        rig->inside();
    }
    if (ret != 0) {
        rig->delivered.push_back(std::string(sender ? sender->name : "-") + "/" + frame_tag(b));
        rig->iovcnts.push_back(iovcnt);
    }
    return ret;
}

class NetQueueTest : public NetTest
{
  protected:
    void SetUp() override
    {
        NetTest::SetUp();
        rig.queue = zuvo_new_net_queue(rig_deliver, &rig);
        a = new_backend(&ra, "qa");
        b = new_backend(&rb, "qb");
    }
    void TearDown() override
    {
        // Packets still queued name a and b as their senders, so the queue is deleted before the
        // base class deletes those clients.
        zuvo_del_net_queue(rig.queue);
        NetTest::TearDown();
    }
    ssize_t send(NetClientState *from, size_t size, NetPacketSent *cb = nullptr)
    {
        // The size doubles as the seed, so a packet of 100 bytes is logged as "qa/100:100" and
        // each size can be told apart. From 256 on the seed wraps: 300 would give "300:44".
        Bytes f = frame_of(size, (uint8_t)size);
        return zuvo_net_queue_send(rig.queue, from, 0, f.data(), f.size(), cb);
    }
    QueueRig rig;
    Recorder ra, rb;
    NetClientState *a = nullptr, *b = nullptr;
};

} // namespace

TEST_F(NetQueueTest, DeliversAtOnceOrKeepsACopyUntilFlushed)
{
    EXPECT_EQ(send(a, 100), 100);
    EXPECT_EQ(zuvo_net_queue_count(rig.queue), 0u);

    rig.script = {0};
    EXPECT_EQ(send(a, 101, record_sent), 0);
    EXPECT_EQ(zuvo_net_queue_count(rig.queue), 1u);
    EXPECT_TRUE(sent_calls.empty());

    // 77 differs from the packet's 101 bytes, which shows that the callback gets the receiver's
    // answer and not the size.
    rig.script = {77};
    EXPECT_TRUE(zuvo_net_queue_flush(rig.queue));
    ASSERT_EQ(sent_calls.size(), 1u);
    EXPECT_EQ(sent_calls[0].sender, a);
    EXPECT_EQ(sent_calls[0].ret, 77);
    EXPECT_EQ(rig.delivered, (std::vector<std::string>{"qa/100:100", "qa/101:101"}));
}

TEST_F(NetQueueTest, TenThousandPacketsWithoutCallbackThenOnlyThoseWithOne)
{
    for (int i = 0; i < NET_QUEUE_MAXLEN; i++) {
        // A send tries to deliver even when packets are already waiting, so each one needs its own
        // refusal.
        rig.script = {0};
        ASSERT_EQ(send(a, 60), 0);
    }
    EXPECT_EQ(zuvo_net_queue_count(rig.queue), 10000u);
    // At the limit a packet without a callback is dropped, and the sender sees the same 0 as for a
    // queued one. One with a callback is kept beyond the limit, since its sender expects to hear
    // of its completion; hence 10001 below.
    rig.script = {0};
    EXPECT_EQ(send(a, 61), 0); // dropped
    EXPECT_EQ(zuvo_net_queue_count(rig.queue), 10000u);
    rig.script = {0};
    EXPECT_EQ(send(a, 62, record_sent), 0); // kept
    EXPECT_EQ(zuvo_net_queue_count(rig.queue), 10001u);

    EXPECT_TRUE(zuvo_net_queue_flush(rig.queue));
    ASSERT_EQ(rig.delivered.size(), 10001u);
    EXPECT_EQ(rig.delivered.back(), "qa/62:62");
    ASSERT_EQ(sent_calls.size(), 1u);
    EXPECT_EQ(sent_calls[0].ret, 62);
}

TEST_F(NetQueueTest, FlushStopsWhereTheReceiverIsFullAgain)
{
    for (size_t size = 1; size <= 5; size++) {
        rig.script = {0};
        send(a, size, record_sent);
    }
    // Packet 1 is answered with 10 and packet 2 with -5, and both leave the queue. Packet 3 gets
    // 0, goes back to the front and stops the flush, leaving 3, 4 and 5 in order.
    rig.script = {10, -5, 0};
    EXPECT_FALSE(zuvo_net_queue_flush(rig.queue));
    EXPECT_EQ(rig.delivered, (std::vector<std::string>{"qa/1:1", "qa/2:2"}));
    ASSERT_EQ(sent_calls.size(), 2u);
    EXPECT_EQ(sent_calls[0].ret, 10);
    EXPECT_EQ(sent_calls[1].ret, -5); // an error counts as done
    EXPECT_EQ(zuvo_net_queue_count(rig.queue), 3u);

    rig.delivered.clear();
    EXPECT_TRUE(zuvo_net_queue_flush(rig.queue));
    EXPECT_EQ(rig.delivered, (std::vector<std::string>{"qa/3:3", "qa/4:4", "qa/5:5"}));
}

TEST_F(NetQueueTest, FlushOfEmptyOrBusyQueue)
{
    EXPECT_TRUE(zuvo_net_queue_flush(rig.queue));
    bool inner = true;
    ssize_t inner_receive = -1;
    // Runs while the queue is delivering. Both calls must turn back at once, flush with false and
    // receive with 0, without entering rig_deliver again; the single recorded delivery confirms
    // it.
    rig.inside = [&] {
        inner = zuvo_net_queue_flush(rig.queue);
        uint8_t byte = 0;
        inner_receive = zuvo_net_queue_receive(rig.queue, &byte, 1);
    };
    EXPECT_EQ(send(a, 10), 10);
    EXPECT_FALSE(inner);
    EXPECT_EQ(inner_receive, 0);
    EXPECT_EQ(rig.delivered.size(), 1u);
}

TEST_F(NetQueueTest, SendingWhileDeliveringAppendsAndTheOuterSendFlushes)
{
    bool once = true;
    rig.inside = [&] {
        // The hook runs again when the outer send flushes b's packet. Without the flag each
        // delivery would queue another packet and the flush would not end.
        if (once) {
            once = false;
            EXPECT_EQ(send(b, 20), 0);
        }
    };
    EXPECT_EQ(send(a, 10), 10);
    EXPECT_EQ(rig.delivered, (std::vector<std::string>{"qa/10:10", "qb/20:20"}));
}

TEST_F(NetQueueTest, PurgeRemovesOneSenderKeepingTheOthersOrder)
{
    // The blank is skipped and the sizes count up, so the queue holds a1, b2, a3, b4, a5. Purging
    // a calls back three times with 0 and leaves b2 and b4.
    const char *order = "abab a";
    size_t size = 1;
    for (const char *p = order; *p; p++) {
        if (*p == ' ') {
            continue;
        }
        rig.script = {0};
        send(*p == 'a' ? a : b, size++, record_sent);
    }
    zuvo_net_queue_purge(rig.queue, a);
    ASSERT_EQ(sent_calls.size(), 3u);
    for (const SentCall &c : sent_calls) {
        EXPECT_EQ(c.sender, a);
        EXPECT_EQ(c.ret, 0);
    }
    EXPECT_EQ(zuvo_net_queue_count(rig.queue), 2u);
    EXPECT_TRUE(zuvo_net_queue_flush(rig.queue));
    EXPECT_EQ(rig.delivered, (std::vector<std::string>{"qb/2:2", "qb/4:4"}));
}

TEST_F(NetQueueTest, AVectorIsQueuedAsOneCopyAndDeliveredAsOneElement)
{
    Bytes f = frame_of(30);
    // 10 + 5 + 15 bytes cover the frame's 30 without a gap.
    struct iovec iov[3] = {{f.data(), 10}, {f.data() + 10, 5}, {f.data() + 15, 15}};
    rig.script = {0};
    EXPECT_EQ(zuvo_net_queue_send_iov(rig.queue, a, 0, iov, 3, nullptr), 0);
    ASSERT_EQ(rig.iovcnts.size(), 0u);
    f.assign(f.size(), 0); // the queue holds its own copy
    EXPECT_TRUE(zuvo_net_queue_flush(rig.queue));
    ASSERT_EQ(rig.iovcnts, std::vector<int>{1});
    // The tag's 1 is the first byte from the default seed. Had the queue kept pointers to f, it
    // would be 0.
    EXPECT_EQ(rig.delivered[0], "qa/30:1");
}

TEST_F(NetQueueTest, ReceiveNeverQueues)
{
    uint8_t frame[40] = {9};
    rig.script = {0};
    // A refused receive returns 0 and the packet is not kept, so trying again is up to the caller.
    // The next call offers the frame afresh and gets its 40 bytes back.
    EXPECT_EQ(zuvo_net_queue_receive(rig.queue, frame, sizeof(frame)), 0);
    EXPECT_EQ(zuvo_net_queue_count(rig.queue), 0u);
    EXPECT_EQ(zuvo_net_queue_receive(rig.queue, frame, sizeof(frame)), 40);
    EXPECT_EQ(rig.delivered, std::vector<std::string>{"-/40:9"});
}

TEST_F(NetQueueTest, DeletingAQueueCallsNoCallbacks)
{
    NetQueue *q = zuvo_new_net_queue(rig_deliver, &rig);
    Bytes f = frame_of(50);
    // One refusal for each of the two sends, so both packets wait in q. Deleting q then drops them
    // without telling either sender, unlike a purge, which calls back with 0.
    rig.script = {0, 0};
    zuvo_net_queue_send(q, a, 0, f.data(), f.size(), record_sent);
    zuvo_net_queue_send(q, b, 0, f.data(), f.size(), record_sent);
    EXPECT_EQ(zuvo_net_queue_count(q), 2u);
    zuvo_del_net_queue(q);
    EXPECT_TRUE(sent_calls.empty());
}
