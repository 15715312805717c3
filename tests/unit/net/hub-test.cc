// Hubs and hub ports, and the "netdev" property resolving a hub port.
// Hubs live for the whole program, so every test takes hub ids of its own.
#include "net-test-util.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/core/zdev.h"
#include "util/error.h"
#include "zapi/zapi-types-net.h"
#include "zom/zom-test-util.h"

using NetHubTest = NetTest;

// Describes a hub port for net_init_hubport. The netdev pointer is stored as it is, so the
// caller's buffer must outlive the returned value; null asks for a port without a peer.
static Netdev hubport_netdev(int hubid, char *netdev = nullptr)
{
    Netdev nd = {};
    nd.type = NET_CLIENT_DRIVER_HUBPORT;
    nd.u.hubport.hubid = hubid;
    nd.u.hubport.netdev = netdev;
    return nd;
}

TEST_F(NetHubTest, AFrameLeavesThroughEveryOtherPort)
{
    Recorder r0, r1, r2;
    NetClientState *p0 = net_hub_add_port(10, nullptr, nullptr);
    NetClientState *p1 = net_hub_add_port(10, nullptr, nullptr);
    NetClientState *p2 = net_hub_add_port(10, nullptr, nullptr);
    TestNic *n0 = nic("n0", p0);
    TestNic *n1 = nic("n1", p1);
    TestNic *n2 = nic("n2", p2);
    Bytes f = frame_of(60, 9);
    // The frame goes from n1 to its peer p1, and the hub sends it on through p0 and p2 to their
    // NICs. It does not come back to n1.
    EXPECT_EQ(zuvo_send_packet(n1->nc(), f.data(), (int)f.size()), 60);
    EXPECT_EQ(n0->rec.frames, std::vector<Bytes>{f});
    EXPECT_EQ(n2->rec.frames, std::vector<Bytes>{f});
    EXPECT_TRUE(n1->rec.frames.empty());

    // Vectors too; the port's result is the whole size, whatever the peers did.
    n2->rec.script = {-3};
    // 20 + 40 bytes make one frame of 60. The scripted -3 makes n2 record nothing, so its count
    // stays at the 1 from the first send, while n1 goes from 0 to 1.
    struct iovec iov[2] = {{f.data(), 20}, {f.data() + 20, 40}};
    EXPECT_EQ(zuvo_sendv_packet(n0->nc(), iov, 2), 60);
    EXPECT_EQ(n1->rec.frames.size(), 1u);
    EXPECT_EQ(n2->rec.frames.size(), 1u);
    (void)r0, (void)r1, (void)r2;
}

// A hub id no case has used yet in this process, for the cases that count
// a hub's ports from its first (a run repeated in one process finds the
// hubs of the run before).
static int unused_hub_id()
{
    // Starting at 1000 keeps clear of the fixed ids, 10 to 60, that the other cases use.
    static int next = 1000;
    return next++;
}

// The numbers run on through the whole case: 0 and 1, then 2 after port 1 is deleted. The port
// called "mine" uses up 3 although its name does not show it, so the last one is port 4.
TEST_F(NetHubTest, PortNamesAndNumbersAreNeverReused)
{
    int hub = unused_hub_id();
    auto port = [&](int i) { return "hub" + std::to_string(hub) + "port" + std::to_string(i); };
    NetClientState *p0 = net_hub_add_port(hub, nullptr, nullptr);
    NetClientState *p1 = net_hub_add_port(hub, nullptr, nullptr);
    EXPECT_EQ(p0->name, port(0));
    EXPECT_EQ(p1->name, port(1));
    EXPECT_STREQ(p0->model, "hub");
    zuvo_del_net_client(p1);
    NetClientState *p2 = net_hub_add_port(hub, nullptr, nullptr);
    EXPECT_EQ(p2->name, port(2));
    NetClientState *named = net_hub_add_port(hub, "mine", nullptr);
    EXPECT_STREQ(named->name, "mine");
    EXPECT_EQ(net_hub_add_port(hub, nullptr, nullptr)->name, port(4));
}

// A port answers with its own hub's id and a NIC with that of the port it is wired to. The
// directly wired pair has no hub on either side, so both get -ENOENT.
TEST_F(NetHubTest, HubIdForPortsAndTheirPeers)
{
    NetClientState *port = net_hub_add_port(11, nullptr, nullptr);
    TestNic *on_hub = nic("on_hub", port);
    Recorder r;
    NetClientState *be = new_backend(&r, "direct");
    TestNic *direct = nic("direct_nic", be);
    int id = -1;
    EXPECT_EQ(net_hub_id_for_client(port, &id), 0);
    EXPECT_EQ(id, 11);
    // Reset, so that the next 11 proves the call wrote the id and is not left over from the call
    // before.
    id = -1;
    EXPECT_EQ(net_hub_id_for_client(on_hub->nc(), &id), 0);
    EXPECT_EQ(id, 11);
    // The id pointer may be null when only the question "is it on a hub" matters.
    EXPECT_EQ(net_hub_id_for_client(on_hub->nc(), nullptr), 0);
    EXPECT_EQ(net_hub_id_for_client(direct->nc(), &id), -ENOENT);
    EXPECT_EQ(net_hub_id_for_client(be, &id), -ENOENT);
}

TEST_F(NetHubTest, StartUpWarnings)
{
    // hub 20: NIC only; hub 21: user back end only; hub 22: a lone port;
    // hub 23: both sides, no warning.
    NetClientState *p20 = net_hub_add_port(20, nullptr, nullptr);
    nic("n20", p20);
    Recorder r;
    // The back end is of kind "user", which counts as the hub's connection to the host; with no
    // NIC on hub 21 this gives the "no nics" warning.
    new_backend(&r, "u21", net_hub_add_port(21, nullptr, nullptr));
    net_hub_add_port(22, "lonely", nullptr);
    nic("n23", net_hub_add_port(23, nullptr, nullptr));
    new_backend(&r, "u23", net_hub_add_port(23, nullptr, nullptr));
    // Only the check itself is captured, so messages printed while the clients were set up cannot
    // satisfy or spoil the searches.
    testing::internal::CaptureStderr();
    net_hub_check_clients();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning: hub 20 is not connected to host network"), std::string::npos)
        << err;
    EXPECT_NE(err.find("warning: hub 21 with no nics"), std::string::npos) << err;
    EXPECT_NE(err.find("warning: hub port lonely has no peer"), std::string::npos) << err;
    EXPECT_EQ(err.find("hub 23"), std::string::npos) << err;
    // Hub 22 has neither a NIC nor a host side, so it gets the warning for its port and none for
    // the hub. The space after the number matches the form of the hub messages above.
    EXPECT_EQ(err.find("hub 22 "), std::string::npos) << err;
}

// A port can receive only if some other port of the hub can pass the frame on. The case takes
// away, in turn, the other port, the willing NIC behind it and the running machine.
TEST_F(NetHubTest, CanReceiveNeedsAnotherPortThatCanSend)
{
    NetClientState *p0 = net_hub_add_port(30, nullptr, nullptr);
    EXPECT_FALSE(p0->info->can_receive(p0)); // alone
    NetClientState *p1 = net_hub_add_port(30, nullptr, nullptr);
    TestNic *n1 = nic("n1", p1);
    EXPECT_TRUE(p0->info->can_receive(p0));
    n1->rec.can_receive = false;
    EXPECT_FALSE(p0->info->can_receive(p0));
    n1->rec.can_receive = true;
    // n1 is willing again at this point, so the false below comes from the paused machine alone.
    set_running(false);
    EXPECT_FALSE(p0->info->can_receive(p0));
}

TEST_F(NetHubTest, FlushingANicFlushesTheOtherPorts)
{
    NetClientState *p0 = net_hub_add_port(31, nullptr, nullptr);
    NetClientState *p1 = net_hub_add_port(31, nullptr, nullptr);
    TestNic *n0 = nic("n0", p0);
    TestNic *n1 = nic("n1", p1);
    set_running(false);
    Bytes f = frame_of(60, 4);
    // Stopped: the frame waits in port 1's queue.
    EXPECT_EQ(zuvo_send_packet(n1->nc(), f.data(), (int)f.size()), 0);
    EXPECT_EQ(zuvo_net_queue_count(p1->incoming_queue), 1u);
    set_running(true);
    // Only n0 is flushed, yet the waiting frame is in p1's queue. The flush reaches p0, n0's peer,
    // and the hub carries it over to its other ports; p1 then delivers, and the frame goes out
    // through p0 to n0.
    zuvo_flush_queued_packets(n0->nc());
    EXPECT_EQ(zuvo_net_queue_count(p1->incoming_queue), 0u);
    EXPECT_EQ(n0->rec.frames, std::vector<Bytes>{f});
}

// Hubs are listed by creation, newest first, and so are the ports in each. The older hub gets its
// second port after the newer hub exists, which shows that adding a port does not move a hub
// forward.
TEST_F(NetHubTest, QueryListsNewestFirst)
{
    int older = unused_hub_id(), newer = unused_hub_id();
    NetClientState *a = net_hub_add_port(older, nullptr, nullptr);
    net_hub_add_port(newer, nullptr, nullptr);
    NetClientState *c = net_hub_add_port(older, nullptr, nullptr);
    TestNic *n = nic("qnic", c);
    zuvo_format_nic_info_str(n->nc(), n->conf.macaddr.a);
    NetHubInfoList *list = net_hub_query_info();
    std::vector<std::string> seen;
    for (NetHubInfoList *h = list; h; h = h->next) {
        // Hubs outlive the tests that made them, so the list may hold more than these two.
        if (h->value->id != older && h->value->id != newer) {
            continue; // hubs of other tests in this process
        }
        std::string line = std::to_string(h->value->id) + ":";
        for (NetHubPortInfoList *p = h->value->ports; p; p = p->next) {
            line += std::string(" ") + p->value->name;
            if (p->value->peer) {
                // Builds one line for each hub. With ids 1001 and 1002 the result is "1002:
                // hub1002port0", then "1001: hub1001port1->qnic(...) hub1001port0".
                line +=
                    std::string("->") + p->value->peer->name + "(" + p->value->peer->info_str + ")";
                EXPECT_EQ(p->value->peer->type, NET_CLIENT_DRIVER_NIC);
                // The NIC's entry names its own peer, the port c, and stops there. Port and NIC
                // point at each other, so following peers further would never end.
                ASSERT_NE(p->value->peer->peer, nullptr);
                EXPECT_STREQ(p->value->peer->peer->name, c->name);
                EXPECT_EQ(p->value->peer->peer->peer, nullptr); // one level only
            }
        }
        seen.push_back(line);
    }
    zapi_free_NetHubInfoList(list);
    std::string o = std::to_string(older), w = std::to_string(newer);
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  w + ": hub" + w + "port0",
                  o + ": hub" + o + "port1->qnic(model=test-nic,macaddr=00:00:00:00:00:00) hub" +
                      o + "port0",
              }));
    (void)a;
}

TEST_F(NetHubTest, HubportBackEnd)
{
    Error *err = nullptr;
    // A writable array, as the netdev field is a plain char pointer and a string literal does not
    // convert to one in C++.
    char missing[] = "nope";
    Netdev nd = hubport_netdev(50, missing);
    EXPECT_EQ(net_init_hubport(&nd, "hp", nullptr, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "netdev 'nope' not found");
    error_free(err);
    // The failed call left no port behind, so the same name can be used for the call that succeeds
    // below.
    EXPECT_EQ(zuvo_find_netdev("hp"), nullptr);

    Recorder r;
    new_backend(&r, "be50");
    char be_name[] = "be50";
    nd = hubport_netdev(50, be_name);
    EXPECT_EQ(net_init_hubport(&nd, "hp", nullptr, &error_abort), 0);
    NetClientState *hp = zuvo_find_netdev("hp");
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->info->type, NET_CLIENT_DRIVER_HUBPORT);
    ASSERT_NE(hp->peer, nullptr);
    EXPECT_STREQ(hp->peer->name, "be50");
}

// ---- The "netdev" property of a NIC device ----

#define TYPE_TEST_NET_DEV "test-net-dev"

// parent_obj comes first, so the DeviceState pointer from zdev_new can be cast to this struct.
typedef struct TestNetDev {
    DeviceState parent_obj;
    NICConf conf;
} TestNetDev;

// Both properties write into conf, the same NICConf later passed to zuvo_new_nic; this is how the
// textual settings reach the NIC.
static const Property test_net_props[] = {
    DEFINE_PROP_MACADDR("mac", TestNetDev, conf.macaddr),
    DEFINE_PROP_NETDEV("netdev", TestNetDev, conf.peers),
};

static void test_net_class_init(ObjectClass *oc, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->bus_type = nullptr;
    device_class_set_props(dc, test_net_props);
}

TEST_F(NetHubTest, NetdevPropertyFillsThePeersOfANic)
{
    static const TypeInfo info = {.name = TYPE_TEST_NET_DEV,
                                  .parent = TYPE_DEVICE,
                                  .instance_size = sizeof(TestNetDev),
                                  .class_init = test_net_class_init};
    // The static's initialiser runs once in the process, however often the case is repeated, and
    // always before the type is registered below.
    static bool types_ready = (zom_test_init(), true);
    (void)types_ready;
    zom_test_register_static_once(&info);
    Netdev nd = hubport_netdev(60);
    ASSERT_EQ(net_init_hubport(&nd, "hub60", nullptr, &error_abort), 0);
    NetClientState *port = zuvo_find_netdev("hub60");

    TestNetDev *d = reinterpret_cast<TestNetDev *>(zdev_new(TYPE_TEST_NET_DEV));
    // Parsing looks the name up and stores the client itself: "hub60" becomes the port pointer in
    // ncs[0], with queues set to 1. Printing turns it back into the name.
    ASSERT_TRUE(object_property_parse(OBJECT(d), "netdev", "hub60", &error_abort));
    ASSERT_TRUE(object_property_parse(OBJECT(d), "mac", "52:54:00:12:34:99", &error_abort));
    EXPECT_EQ(d->conf.peers.ncs[0], port);
    EXPECT_EQ(d->conf.peers.queues, 1);
    g_autofree char *printed = object_property_print(OBJECT(d), "netdev", false, &error_abort);
    EXPECT_STREQ(printed, "hub60");

    // The NIC the device would create is wired to the port.
    MemReentrancyGuard guard;
    // No name is given, so the NIC is named after its model with a number added: "test-net-dev.0".
    NICState *n = zuvo_new_nic(&test_nic_info, &d->conf, "test-net-dev", nullptr, &guard, d);
    EXPECT_EQ(port->peer, zuvo_get_queue(n));
    EXPECT_STREQ(zuvo_get_queue(n)->name, "test-net-dev.0");

    // A back end that has a peer already is refused.
    TestNetDev *d2 = reinterpret_cast<TestNetDev *>(zdev_new(TYPE_TEST_NET_DEV));
    Error *err = nullptr;
    EXPECT_FALSE(object_property_parse(OBJECT(d2), "netdev", "hub60", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Property 'test-net-dev.netdev' can't take value 'hub60', it's in use");
    error_free(err);
    // The NIC was given &d->conf and the local guard, so it is deleted while both still exist. It
    // was not made through the fixture's nic(), whose clean-up would otherwise delete it; TearDown
    // fails on a NIC left behind.
    zuvo_del_nic(n);
    object_unref(OBJECT(d2));
    object_unref(OBJECT(d));
}
