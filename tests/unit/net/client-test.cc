// Clients, NICs and delivery, with the recording kinds of net-test-util.
#include "net-test-util.h"
#include "util/iov.h"

using NetClientTest = NetTest;
using NetClientDeathTest = NetTest;

static ssize_t send_frame(NetClientState *from, const Bytes &f, NetPacketSent *cb = nullptr)
{
    return zuvo_send_packet_async(from, f.data(), (int)f.size(), cb);
}

TEST_F(NetClientTest, NamesCountClientsOfTheSameModel)
{
    Recorder r;
    NetClientState *u0 = new_backend(&r, nullptr);
    NetClientState *u1 = new_backend(&r, nullptr);
    NetClientState *s0 = new_backend(&r, nullptr, nullptr, &test_backend_iov_info, "socket");
    EXPECT_STREQ(u0->name, "user.0");
    EXPECT_STREQ(u1->name, "user.1");
    EXPECT_STREQ(s0->name, "socket.0");
    TestNic *n = nic(nullptr, nullptr, 1, "e1000");
    EXPECT_STREQ(n->nc()->name, "e1000.0");
    EXPECT_STREQ(n->nc()->model, "e1000");
    // The list keeps creation order.
    std::vector<std::string> names;
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        names.push_back(nc->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"user.0", "user.1", "socket.0", "e1000.0"}));
}

TEST_F(NetClientTest, LinkDownOrNoPeerSwallowsFramesAsSent)
{
    Recorder rb;
    NetClientState *lone = new_backend(&rb, "lone");
    Bytes f = frame_of(100);
    EXPECT_EQ(send_frame(lone, f), 100);

    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    n->nc()->link_down = 1;
    EXPECT_EQ(send_frame(n->nc(), f), 100);
    struct iovec iov = {f.data(), f.size()};
    EXPECT_EQ(zuvo_sendv_packet(n->nc(), &iov, 1), 100);
    EXPECT_TRUE(rb.frames.empty());

    // A receiver whose link is down consumes and drops.
    n->nc()->link_down = 0;
    be->link_down = 1;
    EXPECT_EQ(send_frame(n->nc(), f), 100);
    EXPECT_TRUE(rb.frames.empty());
    be->link_down = 0;
    EXPECT_EQ(send_frame(n->nc(), f), 100);
    EXPECT_EQ(rb.frames.size(), 1u);
}

TEST_F(NetClientTest, AFullReceiverQueuesEverythingUntilItFlushes)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    rb.script = {0};
    EXPECT_EQ(send_frame(n->nc(), frame_of(60, 1), record_sent), 0);
    EXPECT_TRUE(be->receive_disabled);
    // Later frames, from this sender or another, wait without a receive call.
    EXPECT_EQ(send_frame(n->nc(), frame_of(61, 2), record_sent), 0);
    Bytes other = frame_of(62, 3);
    EXPECT_EQ(
        zuvo_net_queue_send(be->incoming_queue, nullptr, 0, other.data(), other.size(), nullptr),
        0);
    EXPECT_TRUE(rb.script.empty());
    EXPECT_TRUE(rb.frames.empty());
    EXPECT_FALSE(zuvo_can_send_packet(n->nc()));

    rb.script = {5, 7};
    zuvo_flush_queued_packets(be);
    EXPECT_FALSE(be->receive_disabled);
    ASSERT_EQ(rb.frames.size(), 3u);
    EXPECT_EQ(frame_tag(rb.frames[0]), "60:1");
    EXPECT_EQ(frame_tag(rb.frames[1]), "61:2");
    EXPECT_EQ(frame_tag(rb.frames[2]), "62:3");
    ASSERT_EQ(sent_calls.size(), 2u);
    EXPECT_EQ(sent_calls[0].ret, 5);
    EXPECT_EQ(sent_calls[1].ret, 7);
}

TEST_F(NetClientTest, EmptyFrameLeavesAUserStyleBackEndReceiving)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "user0");
    TestNic *n = nic("n", be);
    // A receiver that cannot take an empty frame would answer 0.
    rb.script = {0};
    EXPECT_EQ(zuvo_send_packet(n->nc(), nullptr, 0), 0);
    struct iovec empty[2] = {{nullptr, 0}, {nullptr, 0}};
    EXPECT_EQ(zuvo_sendv_packet_async(n->nc(), empty, 2, record_sent), 0);
    EXPECT_FALSE(be->receive_disabled);
    EXPECT_EQ(zuvo_net_queue_count(be->incoming_queue), 0u);
    EXPECT_TRUE(sent_calls.empty());
    rb.script.clear();
    EXPECT_EQ(send_frame(n->nc(), frame_of(60)), 60);
    EXPECT_EQ(rb.frames.size(), 1u);
}

TEST_F(NetClientTest, VectorLimitOnSendAndOnGathering)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    Bytes big = frame_of(NET_BUFSIZE + 1);
    struct iovec at_limit[2] = {{big.data(), 4096}, {big.data() + 4096, NET_BUFSIZE - 4096}};
    EXPECT_EQ(zuvo_sendv_packet(n->nc(), at_limit, 2), NET_BUFSIZE);
    ASSERT_EQ(rb.frames.size(), 1u);
    EXPECT_EQ(rb.frames[0].size(), (size_t)NET_BUFSIZE);
    EXPECT_EQ(rb.iovcnts[0], 1); // gathered for a flat receiver

    struct iovec over[2] = {{big.data(), 4096}, {big.data() + 4096, NET_BUFSIZE - 4095}};
    EXPECT_EQ(zuvo_sendv_packet(n->nc(), over, 2), NET_BUFSIZE + 1);
    EXPECT_EQ(rb.frames.size(), 1u);
    // A flat frame of that size goes through.
    EXPECT_EQ(send_frame(n->nc(), big), NET_BUFSIZE + 1);
    EXPECT_EQ(rb.frames.size(), 2u);

    // Delivery itself refuses to gather more than the limit in three pieces.
    struct iovec three[3] = {
        {big.data(), 1000}, {big.data() + 1000, 1000}, {big.data() + 2000, NET_BUFSIZE - 1999}};
    EXPECT_EQ(zuvo_deliver_packet_iov(n->nc(), 0, three, 3, be), -1);
    EXPECT_EQ(rb.frames.size(), 2u);
    EXPECT_FALSE(be->receive_disabled);
}

TEST_F(NetClientTest, RawFramesGetAZeroedHeaderWhereOneIsExpected)
{
    struct Case {
        const NetClientInfo *info;
        int vnet_hdr_len;
        bool raw;
        size_t expect_size;
        int expect_iovcnt;
    };
    const Case cases[] = {
        {&test_backend_info, 12, true, 72, 1},     {&test_backend_info, 12, false, 60, 1},
        {&test_backend_info, 0, true, 60, 1},      {&test_backend_iov_info, 12, true, 72, 2},
        {&test_backend_iov_info, 10, true, 70, 2}, {&test_backend_iov_info, 12, false, 60, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.vnet_hdr_len) + (c.raw ? " raw" : " plain") +
                     (c.info->receive_iov ? " iov" : " flat"));
        Recorder rb;
        NetClientState *be = new_backend(&rb, "be", nullptr, c.info);
        TestNic *n = nic("n", be);
        be->vnet_hdr_len = c.vnet_hdr_len;
        Bytes f = frame_of(60, 0x11);
        if (c.raw) {
            EXPECT_EQ(zuvo_send_packet_raw(n->nc(), f.data(), (int)f.size()),
                      (ssize_t)c.expect_size);
        } else {
            EXPECT_EQ(send_frame(n->nc(), f), 60);
        }
        ASSERT_EQ(rb.frames.size(), 1u);
        const Bytes &got = rb.frames[0];
        ASSERT_EQ(got.size(), c.expect_size);
        size_t hdr = c.expect_size - 60;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + (long)hdr), Bytes(hdr, 0));
        EXPECT_EQ(Bytes(got.begin() + (long)hdr, got.end()), f);
        EXPECT_EQ(rb.iovcnts[0], c.expect_iovcnt);
        drop_nic(n);
        zuvo_del_net_client(be);
    }
}

TEST_F(NetClientTest, DeliveryToANicEngagesItsGuardOnlyWhenFree)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    EXPECT_EQ(send_frame(be, frame_of(60)), 60);
    EXPECT_TRUE(n->rec.guard_seen);
    EXPECT_FALSE(n->guard.engaged_in_io);
    n->guard.engaged_in_io = true; // the device is already running
    EXPECT_EQ(send_frame(be, frame_of(60)), 60);
    EXPECT_TRUE(n->guard.engaged_in_io);
    n->guard.engaged_in_io = false;
}

TEST_F(NetClientTest, AReceiverThatSendsBackIntoItselfIsQueuedNotReentered)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    // The back end answers every frame; the NIC answers the first answer.
    rb.on_receive = [&](NetClientState *self) {
        if (rb.frames.size() == 1) {
            Bytes reply = frame_of(70, 0x70);
            EXPECT_EQ(send_frame(self, reply), 70);
        }
    };
    n->rec.on_receive = [&](NetClientState *self) {
        if (n->rec.frames.size() == 1) {
            Bytes again = frame_of(80, 0x80);
            // The back end's queue is delivering: this one waits.
            EXPECT_EQ(send_frame(self, again), 0);
        }
    };
    EXPECT_EQ(send_frame(n->nc(), frame_of(60, 0x60)), 60);
    ASSERT_EQ(rb.frames.size(), 2u);
    EXPECT_EQ(frame_tag(rb.frames[0]), "60:96");
    EXPECT_EQ(frame_tag(rb.frames[1]), "80:128");
    ASSERT_EQ(n->rec.frames.size(), 1u);
    EXPECT_EQ(zuvo_net_queue_count(be->incoming_queue), 0u);
}

TEST_F(NetClientTest, LoopbackPadsUnlessTold)
{
    TestNic *n = nic("n");
    Bytes f = frame_of(59, 5);
    EXPECT_EQ(zuvo_receive_packet(n->nc(), f.data(), (int)f.size()), 60);
    ASSERT_EQ(n->rec.frames.size(), 1u);
    Bytes padded = f;
    padded.push_back(0);
    EXPECT_EQ(n->rec.frames[0], padded);

    n->nc()->do_not_pad = true;
    EXPECT_EQ(zuvo_receive_packet(n->nc(), f.data(), (int)f.size()), 59);
    EXPECT_EQ(n->rec.frames[1], f);

    n->rec.can_receive = false;
    EXPECT_EQ(zuvo_receive_packet(n->nc(), f.data(), (int)f.size()), 0);
    EXPECT_EQ(n->rec.frames.size(), 2u);
}

// Whatever sends it (a flat or a vector back end, several pieces, a hub
// between, a queue that held it), a short frame reaches a NIC padded with
// zeros to 60 bytes, and the sender is told its own length; a NIC that
// asks for no padding, a back end on the receiving end, and frames of 60
// bytes or more get the bytes as sent.
TEST_F(NetClientTest, ShortFramesReachANicPaddedWhateverSendsThem)
{
    auto padded = padded_to_60;
    const Bytes arp = frame_of(42, 7), f59 = frame_of(59, 8), f60 = frame_of(60, 9),
                f61 = frame_of(61, 10);
    // Flat sends from a back end of each receive kind.
    for (const NetClientInfo *info : {&test_backend_info, &test_backend_iov_info}) {
        Recorder rb;
        NetClientState *be = new_backend(&rb, "be", nullptr, info);
        TestNic *n = nic("n", be);
        for (const Bytes *f : {&arp, &f59, &f60, &f61}) {
            EXPECT_EQ(send_frame(be, *f), (ssize_t)f->size());
            ASSERT_FALSE(n->rec.frames.empty());
            EXPECT_EQ(n->rec.frames.back(), padded(*f)) << f->size();
        }
        // The NIC's own short frame reaches the back end as it was sent.
        EXPECT_EQ(send_frame(n->nc(), arp), 42);
        ASSERT_EQ(rb.frames.size(), 1u);
        EXPECT_EQ(rb.frames[0], arp);
        // Two pieces of 20 and 22 bytes come gathered and padded.
        struct iovec two[2] = {{const_cast<uint8_t *>(arp.data()), 20},
                               {const_cast<uint8_t *>(arp.data()) + 20, 22}};
        EXPECT_EQ(zuvo_sendv_packet(be, two, 2), 42);
        EXPECT_EQ(n->rec.frames.back(), padded(arp));
        // Held by a full NIC, then delivered padded from the queue.
        n->rec.script = {0};
        EXPECT_EQ(send_frame(be, f59, record_sent), 0);
        n->rec.script.clear();
        size_t before = n->rec.frames.size();
        zuvo_flush_queued_packets(n->nc());
        ASSERT_EQ(n->rec.frames.size(), before + 1);
        EXPECT_EQ(n->rec.frames.back(), padded(f59));
        ASSERT_FALSE(sent_calls.empty());
        EXPECT_EQ(sent_calls.back().ret, 59);
        sent_calls.clear();
        // Without padding for this NIC.
        n->nc()->do_not_pad = true;
        EXPECT_EQ(send_frame(be, arp), 42);
        EXPECT_EQ(n->rec.frames.back(), arp);
        drop_nic(n);
        zuvo_del_net_client(be);
    }
    // Through a hub: the port is not a NIC, the NIC behind the other port is.
    NetClientState *p0 = net_hub_add_port(4232, nullptr, nullptr);
    NetClientState *p1 = net_hub_add_port(4232, nullptr, nullptr);
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be-hub", p0);
    TestNic *n = nic("n-hub", p1);
    EXPECT_EQ(send_frame(be, arp), 42);
    ASSERT_EQ(n->rec.frames.size(), 1u);
    EXPECT_EQ(n->rec.frames[0], padded(arp));
    EXPECT_EQ(send_frame(n->nc(), arp), 42);
    ASSERT_EQ(rb.frames.size(), 1u);
    EXPECT_EQ(rb.frames[0], arp);
}

TEST_F(NetClientTest, SendingDependsOnTheRunStateReceivingDoesNot)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    EXPECT_TRUE(zuvo_can_send_packet(n->nc()));
    rb.can_receive = false;
    EXPECT_FALSE(zuvo_can_send_packet(n->nc()));
    EXPECT_FALSE(zuvo_can_receive_packet(be));
    rb.can_receive = true;
    set_running(false);
    EXPECT_FALSE(zuvo_can_send_packet(n->nc()));
    EXPECT_TRUE(zuvo_can_receive_packet(be));
    be->receive_disabled = 1;
    EXPECT_FALSE(zuvo_can_receive_packet(be));
    be->receive_disabled = 0;
    // Stopped: frames wait in the receiver's queue.
    EXPECT_EQ(send_frame(n->nc(), frame_of(60)), 0);
    EXPECT_TRUE(rb.frames.empty());
}

TEST_F(NetClientTest, StoppingDeliversWhatFitsAndPurgesTheRest)
{
    Recorder ra, rb;
    NetClientState *a = new_backend(&ra, "a");
    NetClientState *b = new_backend(&rb, "b");
    TestNic *na = nic("na", a);
    TestNic *nb = nic("nb", b);
    set_running(false);
    EXPECT_EQ(send_frame(na->nc(), frame_of(60, 1), record_sent), 0);
    EXPECT_EQ(send_frame(nb->nc(), frame_of(61, 2), record_sent), 0);
    // a takes its frame, b is full.
    rb.script = {0};
    net_vm_change_state_handler(nullptr, false, RUN_STATE_PAUSED);
    ASSERT_EQ(ra.frames.size(), 1u);
    EXPECT_TRUE(rb.frames.empty());
    ASSERT_EQ(sent_calls.size(), 2u);
    EXPECT_EQ(sent_calls[0].sender, na->nc());
    EXPECT_EQ(sent_calls[0].ret, 60);
    EXPECT_EQ(sent_calls[1].sender, nb->nc());
    EXPECT_EQ(sent_calls[1].ret, 0);
    EXPECT_EQ(zuvo_net_queue_count(b->incoming_queue), 0u);

    // Starting again flushes what was sent while stopped.
    EXPECT_EQ(send_frame(na->nc(), frame_of(62, 3)), 0);
    set_running(true);
    net_vm_change_state_handler(nullptr, true, RUN_STATE_RUNNING);
    ASSERT_EQ(ra.frames.size(), 2u);
    EXPECT_EQ(frame_tag(ra.frames[1]), "62:3");
}

TEST_F(NetClientTest, DefaultMacAddressesAreCountedAndReused)
{
    auto mac_of = [](TestNic *t) { return t->conf.macaddr.a[5]; };
    auto make = [&](uint8_t last = 0) {
        TestNic *t = new TestNic();
        if (last) {
            const uint8_t a[6] = {0x52, 0x54, 0x00, 0x12, 0x34, last};
            memcpy(t->conf.macaddr.a, a, 6);
        }
        zuvo_macaddr_default_if_unset(&t->conf.macaddr);
        t->nic = zuvo_new_nic(&test_nic_info, &t->conf, "m", nullptr, &t->guard, &t->rec);
        nics.push_back(t);
        return t;
    };
    TestNic *first = make();
    TestNic *second = make();
    EXPECT_EQ(mac_of(first), 0x56);
    EXPECT_EQ(mac_of(second), 0x57);
    EXPECT_EQ(memcmp(first->conf.macaddr.a, "\x52\x54\x00\x12\x34", 5), 0);
    drop_nic(first);
    EXPECT_EQ(mac_of(make()), 0x56);
    make(0x58);
    EXPECT_EQ(mac_of(make()), 0x59);
    // Take every value up to 0xFE; the next gets 0xFF, which is not counted.
    while (mac_of(nics.back()) != 0xFE) {
        make();
    }
    EXPECT_EQ(mac_of(make()), 0xFF);
    EXPECT_EQ(mac_of(make()), 0xFF);
    // Another prefix is left alone and counts nothing.
    TestNic *foreign = new TestNic();
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x60};
    memcpy(foreign->conf.macaddr.a, other, 6);
    zuvo_macaddr_default_if_unset(&foreign->conf.macaddr);
    EXPECT_EQ(memcmp(foreign->conf.macaddr.a, other, 6), 0);
    delete foreign;
    g_autofree char *text = zuvo_mac_strdup_printf(nics[0]->conf.macaddr.a);
    EXPECT_STREQ(text, "52:54:00:12:34:57");
}

TEST_F(NetClientTest, InfoStringsAreCutAt255)
{
    TestNic *n = nic("n", nullptr, 1, "rtl8139");
    uint8_t mac[6] = {0x52, 0x54, 0, 0xab, 0xcd, 0xef};
    zuvo_format_nic_info_str(n->nc(), mac);
    EXPECT_STREQ(n->nc()->info_str, "model=rtl8139,macaddr=52:54:00:ab:cd:ef");
    std::string longer(300, 'x');
    zuvo_set_info_str(n->nc(), "%s", longer.c_str());
    EXPECT_EQ(strlen(n->nc()->info_str), 255u);
}

TEST_F(NetClientTest, MultiQueueNicsAndLookup)
{
    Recorder r;
    NetClientState *q0 = new_backend(&r, "mq");
    NetClientState *q1 = new_backend(&r, "mq");
    NetClientState *q2 = new_backend(&r, "mq");
    NetClientState *found[2] = {};
    // The count goes beyond what the array holds.
    EXPECT_EQ(zuvo_find_net_clients_except("mq", found, NET_CLIENT_DRIVER_NIC, 2), 3);
    EXPECT_EQ(found[0], q0);
    EXPECT_EQ(found[1], q1);

    TestNic *t = new TestNic();
    t->conf.peers.queues = 3;
    t->conf.peers.ncs[0] = q0;
    t->conf.peers.ncs[1] = q1;
    t->conf.peers.ncs[2] = q2;
    int marker = 0;
    t->nic = zuvo_new_nic(&test_nic_info, &t->conf, "multi", "mnic", &t->guard, &marker);
    nics.push_back(t);
    for (int i = 0; i < 3; i++) {
        NetClientState *nc = zuvo_get_subqueue(t->nic, i);
        EXPECT_EQ(nc->queue_index, (unsigned)i);
        EXPECT_STREQ(nc->name, "mnic");
        EXPECT_EQ(zuvo_get_nic(nc), t->nic);
        EXPECT_EQ(zuvo_get_nic_opaque(nc), &marker);
        EXPECT_EQ(zuvo_get_peer(zuvo_get_queue(t->nic), i), t->conf.peers.ncs[i]);
        EXPECT_EQ(t->conf.peers.ncs[i]->peer, nc);
    }
    EXPECT_EQ(zuvo_find_netdev("mq"), q0);
    EXPECT_EQ(zuvo_find_netdev("mnic"), nullptr); // NICs are not back ends
    EXPECT_EQ(zuvo_find_net_clients_except(nullptr, found, NET_CLIENT_DRIVER__MAX, 0), 6);

    std::vector<NICState *> seen;
    zuvo_foreach_nic(
        [](NICState *nic, void *opaque) {
            static_cast<std::vector<NICState *> *>(opaque)->push_back(nic);
        },
        &seen);
    EXPECT_EQ(seen, std::vector<NICState *>{t->nic});
    // Deleting the NIC releases its back ends for others.
    drop_nic(t);
    EXPECT_EQ(q0->peer, nullptr);
    EXPECT_EQ(q2->peer, nullptr);
}

TEST_F(NetClientTest, DeletingANicsBackEndDownsTheLinkAndDefersCleanup)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "net0");
    TestNic *n = nic("n", be);
    zuvo_del_net_client(be);
    EXPECT_TRUE(n->nc()->link_down);
    EXPECT_EQ(n->rec.link_changes, 1);
    EXPECT_EQ(rb.cleanups, 0);
    EXPECT_EQ(zuvo_find_netdev("net0"), nullptr);
    EXPECT_EQ(n->nc()->peer, be);
    // Frames from the NIC are swallowed.
    EXPECT_EQ(send_frame(n->nc(), frame_of(60)), 60);
    EXPECT_TRUE(rb.frames.empty());
    drop_nic(n);
    EXPECT_EQ(rb.cleanups, 1);
}

TEST_F(NetClientTest, DeletingANicPurgesWhatItsPeerSentAndForgetsWhatItSent)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    // The back end's frame waits in the NIC's queue ...
    n->rec.script = {0};
    EXPECT_EQ(send_frame(be, frame_of(60, 1), record_sent), 0);
    // ... and the NIC's frame in the back end's.
    rb.script = {0};
    EXPECT_EQ(send_frame(n->nc(), frame_of(61, 2), record_sent), 0);
    drop_nic(n);
    ASSERT_EQ(sent_calls.size(), 1u);
    EXPECT_EQ(sent_calls[0].sender, be);
    EXPECT_EQ(sent_calls[0].ret, 0);
    // A later flush of the back end calls back into no freed NIC.
    zuvo_flush_queued_packets(be);
    EXPECT_EQ(sent_calls.size(), 1u);
    EXPECT_TRUE(rb.frames.empty());
}

TEST_F(NetClientTest, CapabilityWrappers)
{
    EXPECT_FALSE(zuvo_has_ufo(nullptr));
    EXPECT_FALSE(zuvo_has_uso(nullptr));
    EXPECT_FALSE(zuvo_has_tunnel(nullptr));
    EXPECT_FALSE(zuvo_has_vnet_hdr(nullptr));
    EXPECT_FALSE(zuvo_has_vnet_hdr_len(nullptr, 12));
    uint32_t types = 0;
    EXPECT_FALSE(zuvo_get_vnet_hash_supported_types(nullptr, &types));
    EXPECT_EQ(zuvo_get_mtu(nullptr), -1);
    EXPECT_EQ(zuvo_set_vnet_be(nullptr, true), -ENOSYS);
    EXPECT_EQ(zuvo_set_vnet_le(nullptr, true), 0);
    EXPECT_EQ(zuvo_get_vnet_hdr_len(nullptr), 0);
    NetOffloads ol = {.csum = true};
    zuvo_set_offload(nullptr, &ol);
    zuvo_set_vnet_hdr_len(nullptr, 12);

    // A kind without the hooks answers the same.
    Recorder r;
    NetClientState *plain = new_backend(&r, "plain");
    EXPECT_FALSE(zuvo_has_vnet_hdr(plain));
    EXPECT_EQ(zuvo_get_mtu(plain), -1);
    EXPECT_EQ(zuvo_set_vnet_be(plain, false), -ENOSYS);
    zuvo_set_vnet_hdr_len(plain, 12);
    EXPECT_EQ(plain->vnet_hdr_len, 0); // nothing stored without the hook

    static int hdr_len_seen;
    static NetClientInfo hooked = test_backend_info;
    hooked.has_vnet_hdr = [](NetClientState *) { return true; };
    hooked.has_vnet_hdr_len = [](NetClientState *, int len) { return len == 12; };
    hooked.get_mtu = [](NetClientState *) { return 1400; };
    hooked.set_vnet_be = [](NetClientState *, bool be) { return be ? -EINVAL : 0; };
    hooked.set_vnet_hdr_len = [](NetClientState *, int len) { hdr_len_seen = len; };
    hooked.get_vnet_hash_supported_types = [](NetClientState *, uint32_t *t) {
        *t = 0x1ff;
        return true;
    };
    NetClientState *h = new_backend(&r, "hooked", nullptr, &hooked);
    EXPECT_TRUE(zuvo_has_vnet_hdr(h));
    EXPECT_TRUE(zuvo_has_vnet_hdr_len(h, 12));
    EXPECT_FALSE(zuvo_has_vnet_hdr_len(h, 10));
    EXPECT_EQ(zuvo_get_mtu(h), 1400);
    EXPECT_EQ(zuvo_set_vnet_be(h, true), -EINVAL);
    EXPECT_TRUE(zuvo_get_vnet_hash_supported_types(h, &types));
    EXPECT_EQ(types, 0x1ffu);
    zuvo_set_vnet_hdr_len(h, 24);
    EXPECT_EQ(h->vnet_hdr_len, 24);
    EXPECT_EQ(hdr_len_seen, 24);
    EXPECT_EQ(zuvo_get_vnet_hdr_len(h), 24);
}

TEST_F(NetClientDeathTest, ProgrammingErrorsStop)
{
    Recorder r;
    NetClientState *be = new_backend(&r, "be");
    EXPECT_DEATH(zuvo_set_vnet_hdr_len(be, 11), "len == 10");
    TestNic *n = nic("n", be);
    EXPECT_DEATH(zuvo_del_net_client(n->nc()), "NET_CLIENT_DRIVER_NIC");
    EXPECT_DEATH(new_backend(&r, "x", be), "peer->peer");
    static const NetClientInfo tiny = {.type = NET_CLIENT_DRIVER_USER, .size = 8};
    EXPECT_DEATH(zuvo_new_net_client(&tiny, nullptr, "user", "t"), "sizeof\\(NetClientState\\)");
}
