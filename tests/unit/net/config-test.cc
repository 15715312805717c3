// Back-end creation and the management commands, and the shared parsers.
#include "net-test-util.h"
#include "net/hub.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/core/zdev.h"
#include "monitor/hmp.h"
#include "net/net-config.h"
#include "util/bitops.h"
#include "util/readline.h"
#include "zom/zom-test-util.h"
#include "util/error.h"
#include "zapi/zapi-commands-net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace
{

class NetConfigTest : public NetTest
{
  protected:
    // Turns an error into its text, empty when there was none, and frees it. ERR is null again
    // afterwards, so the same variable can go straight into the next call.
    static std::string take(Error *&err)
    {
        std::string s = err ? error_get_pretty(err) : "";
        error_free(err);
        err = nullptr;
        return s;
    }
    // "netdev_add" of a hub port on hub HUBID.
    static std::string add_hubport(const char *id, int hubid)
    {
        // Zeroed first, so optional members read as absent. TYPE says which member of the union U
        // is in use and has to match the one filled in.
        Netdev nd = {};
        nd.id = const_cast<char *>(id);
        nd.type = NET_CLIENT_DRIVER_HUBPORT;
        nd.u.hubport.hubid = hubid;
        Error *err = nullptr;
        zmp_netdev_add(&nd, &err);
        return take(err);
    }
};

} // namespace

TEST_F(NetConfigTest, MacAddressTexts)
{
    struct Case {
        const char *text;
        int ret;
        uint8_t mac[6];
    };
    // The integer form is limited to 24 bits: 16777215 is 0xFFFFFF and still fits, 0x1000000 is
    // one too many. The colon and dash forms need exactly six hexadecimal bytes.
    const Case cases[] = {
        {"52:54:00:12:34:56", 0, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
        {"52-54-00-12-34-99", 0, {0x52, 0x54, 0x00, 0x12, 0x34, 0x99}},
        {"0x123456", 0, {0xAA, 0xAA, 0xAA, 0x12, 0x34, 0x56}}, // only the last three
        {"16777215", 0, {0xAA, 0xAA, 0xAA, 0xFF, 0xFF, 0xFF}},
        {"0x1000000", -1, {}},
        {"52:54:00:12:34", -1, {}},
        {"52:54:00:12:34:56:", -1, {}},
        {"52:54:00:12:34:5g", -1, {}},
        {"52.54.00.12.34.56", -1, {}},
        {"", -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t mac[6];
        // The 0xAA filling makes bytes that the parser leaves alone visible: after "0x123456" the
        // first three must still be 0xAA.
        memset(mac, 0xAA, sizeof(mac));
        ASSERT_EQ(net_parse_macaddr(mac, c.text), c.ret);
        // After a refusal the contents of MAC are not compared, so no promise is made about them.
        if (c.ret == 0) {
            EXPECT_EQ(Bytes(mac, mac + 6), Bytes(c.mac, c.mac + 6));
        }
    }
}

TEST_F(NetConfigTest, HostAndPortTexts)
{
    struct Case {
        const char *text;
        const char *error; // null: accepted
        const char *addr;
        int port;
    };
    // The port may be decimal or hexadecimal (0x50 is 80) and what follows the digits is ignored,
    // as in "1234x". An empty host means any address. A port must lie between 0 and 65535.
    const Case cases[] = {
        {"localhost:1234x", nullptr, "127.0.0.1", 1234},
        {":80", nullptr, "0.0.0.0", 80},
        {"10.0.2.2:0x50", nullptr, "10.0.2.2", 80},
        {"127.0.0.1:65535", nullptr, "127.0.0.1", 65535},
        {"127.0.0.1:70000", "port number '70000' is invalid", nullptr, 0},
        {"127.0.0.1:-1", "port number '-1' is invalid", nullptr, 0},
        {"127.0.0.1:x", "port number 'x' is invalid", nullptr, 0},
        {"999.1.1.1:80", "host address '999.1.1.1' is not a valid IPv4 address", nullptr, 0},
        {"noport", "host address 'noport' doesn't contain ':' separating host from port", nullptr,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        struct sockaddr_in sa;
        // Fresh for each row, since an error may only be stored into a null pointer.
        Error *err = nullptr;
        int ret = parse_host_port(&sa, c.text, &err);
        if (c.error) {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(take(err), c.error);
            continue;
        }
        // The streamed text is evaluated only if the assertion fails, and then puts the parser's
        // own message into the report.
        ASSERT_EQ(ret, 0) << take(err);
        EXPECT_EQ(sa.sin_family, AF_INET);
        EXPECT_STREQ(inet_ntoa(sa.sin_addr), c.addr);
        EXPECT_EQ(ntohs(sa.sin_port), c.port);
    }
}

TEST_F(NetConfigTest, FdListsAreCheckedBeforeUse)
{
    int *fds = nullptr;
    Error *err = nullptr;
    // Two names where three are wanted. The complaint is about the count, not about the unknown
    // names "a" and "b", so the count is checked first; FDS stays null and there is nothing to
    // free.
    EXPECT_EQ(net_parse_fds("a:b", &fds, 3, &err), -1);
    EXPECT_EQ(take(err), "expected 3 socket fds, got 2");
    EXPECT_EQ(fds, nullptr);
    // A null list with a count of zero is accepted.
    net_free_fds(nullptr, 0);
}

TEST_F(NetConfigTest, NetdevAddChecksIdKindAndDuplicates)
{
    EXPECT_EQ(add_hubport("hp0", 70), "");
    NetClientState *hp = zuvo_find_netdev("hp0");
    ASSERT_NE(hp, nullptr);
    EXPECT_TRUE(hp->is_netdev);
    EXPECT_EQ(add_hubport("hp0", 70), "Duplicate ID 'hp0'");
    // An identifier has to start with a letter, so the leading digit is refused before any hub
    // port is made.
    EXPECT_EQ(add_hubport("0hp", 70), "Parameter 'id' expects an identifier");

    const struct {
        NetClientDriver type;
        const char *name;
    } refused[] = {{NET_CLIENT_DRIVER_NIC, "nic"},
                   {NET_CLIENT_DRIVER_NONE, "none"},
                   {NET_CLIENT_DRIVER_L2TPV3, "l2tpv3"},
                   {NET_CLIENT_DRIVER_BRIDGE, "bridge"},
                   {NET_CLIENT_DRIVER_VHOST_USER, "vhost-user"},
                   {NET_CLIENT_DRIVER_VHOST_VDPA, "vhost-vdpa"}};
    // The id "x0" is used again in each round. That works because a refused request leaves no
    // client behind; otherwise the second round would report a duplicate id instead.
    for (const auto &r : refused) {
        Netdev nd = {};
        nd.id = const_cast<char *>("x0");
        nd.type = r.type;
        Error *err = nullptr;
        zmp_netdev_add(&nd, &err);
        EXPECT_EQ(take(err),
                  std::string("network backend '") + r.name + "' is not compiled into this binary");
    }
    // The legacy path: hub ports only through -netdev/-nic, "none" creates nothing.
    Netdev legacy = {};
    legacy.id = const_cast<char *>("l0");
    legacy.type = NET_CLIENT_DRIVER_HUBPORT;
    Error *err = nullptr;
    // The false argument selects the legacy option, where a hub port is refused although
    // zmp_netdev_add accepts one.
    EXPECT_EQ(net_client_init1(&legacy, false, &err), -1);
    EXPECT_EQ(take(err), "network backend 'hubport' is only supported with -netdev/-nic");
    legacy.type = NET_CLIENT_DRIVER_NONE;
    // "none" succeeds on this path without creating a client, whereas the loop above expects
    // zmp_netdev_add to refuse the same type.
    EXPECT_EQ(net_client_init1(&legacy, false, &error_abort), 0);
    EXPECT_EQ(zuvo_find_netdev("l0"), nullptr);
}

TEST_F(NetConfigTest, NetdevDelFindsOnlyNetdevs)
{
    ASSERT_EQ(add_hubport("hp1", 71), "");
    TestNic *n = nic("nic1");
    // No name is given, so the port gets a generated one, which the test reads back from the
    // client. It has no is_netdev mark, unlike "hp1".
    NetClientState *legacy = net_hub_add_port(72, nullptr, nullptr);
    Error *err = nullptr;
    // For this command a NIC counts as not found, with the error class to match, while a back end
    // of the legacy kind is found and then refused.
    zmp_netdev_del("nic1", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_EQ(take(err), "Device 'nic1' not found");
    // The refusal leaves the client in place, which is why its name can still be read in the next
    // statement.
    zmp_netdev_del(legacy->name, &err);
    EXPECT_EQ(take(err), std::string("Device '") + legacy->name + "' is not a netdev");
    zmp_netdev_del("hp1", &error_abort);
    EXPECT_EQ(zuvo_find_netdev("hp1"), nullptr);
    // The id is unknown once the client is deleted, so a second deletion reports an error.
    zmp_netdev_del("hp1", &err);
    EXPECT_EQ(take(err), "Device 'hp1' not found");
    (void)n;
}

TEST_F(NetConfigTest, SetLinkDownsANicWithItsBackEnd)
{
    Recorder rb;
    // Static because a lambda converts to a plain function pointer only when it captures nothing.
    // The value outlives the test body, so it is set back to zero below in case the test is
    // repeated in one process.
    static int backend_changes;
    // A copy of the shared description, so the callback set here does not reach back ends of other
    // tests.
    static NetClientInfo notified = test_backend_info;
    notified.link_status_changed = [](NetClientState *) { backend_changes++; };
    backend_changes = 0;
    NetClientState *be = new_backend(&rb, "net0", nullptr, &notified);
    TestNic *n = nic("nic0", be);
    // Naming the back end takes both ends down, and each end's callback runs once.
    zmp_set_link("net0", false, &error_abort);
    EXPECT_TRUE(be->link_down);
    EXPECT_TRUE(n->nc()->link_down);
    EXPECT_EQ(backend_changes, 1);
    EXPECT_EQ(n->rec.link_changes, 1);
    zmp_set_link("net0", true, &error_abort);
    EXPECT_FALSE(be->link_down);
    EXPECT_FALSE(n->nc()->link_down);

    // On the NIC's name the back end keeps its own state but hears of it.
    zmp_set_link("nic0", false, &error_abort);
    EXPECT_TRUE(n->nc()->link_down);
    EXPECT_FALSE(be->link_down);
    // The three calls are link down and link up through "net0", then link down through "nic0". The
    // last one notifies the back end without changing its link_down.
    EXPECT_EQ(backend_changes, 3);

    Error *err = nullptr;
    zmp_set_link("nosuch", true, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_EQ(take(err), "Device 'nosuch' not found");
}

TEST_F(NetConfigTest, QueryRxFilter)
{
    Error *err = nullptr;
    // Without a name, clients that cannot answer are skipped silently. With a name, the same
    // situations are errors, as the calls below show.
    EXPECT_EQ(zmp_query_rx_filter(nullptr, &error_abort), nullptr); // no NIC: empty
    Recorder rb;
    new_backend(&rb, "be");
    nic("plain");
    EXPECT_EQ(zmp_query_rx_filter(nullptr, &error_abort), nullptr); // none supports it
    EXPECT_EQ(zmp_query_rx_filter("be", &err), nullptr);
    EXPECT_EQ(take(err), "net client(be) isn't a NIC");
    EXPECT_EQ(zmp_query_rx_filter("plain", &err), nullptr);
    EXPECT_EQ(take(err), "net client(plain) doesn't support rx-filter querying");
    EXPECT_EQ(zmp_query_rx_filter("nosuch", &err), nullptr);
    EXPECT_EQ(take(err), "invalid net client name: nosuch");

    static NetClientInfo filtering = test_nic_info;
    filtering.query_rx_filter = [](NetClientState *nc) {
        // Allocated with GLib, the strings too, because the caller releases the whole list with
        // zapi_free_RxFilterInfoList.
        RxFilterInfo *info = g_new0(RxFilterInfo, 1);
        info->name = g_strdup(nc->name);
        info->main_mac = g_strdup("52:54:00:12:34:56");
        return info;
    };
    TestNic *t = new TestNic();
    t->nic = zuvo_new_nic(&filtering, &t->conf, "f", "filtering", &t->guard, &t->rec);
    nics.push_back(t);
    RxFilterInfoList *all = zmp_query_rx_filter(nullptr, &error_abort);
    ASSERT_NE(all, nullptr);
    EXPECT_STREQ(all->value->name, "filtering");
    // "plain" still exists but has no query callback, so the list holds the one NIC that has it.
    EXPECT_EQ(all->next, nullptr);
    zapi_free_RxFilterInfoList(all);
    RxFilterInfoList *one = zmp_query_rx_filter("filtering", &error_abort);
    ASSERT_NE(one, nullptr);
    zapi_free_RxFilterInfoList(one);
}

TEST_F(NetConfigTest, XQueryNetworkListsHubClientsOnlyUnderTheirPorts)
{
    ASSERT_EQ(add_hubport("hp80", 80), "");
    // The NIC is attached to the hub port itself, which makes both of them hub clients: they have
    // to appear in the hub list and not in the client list.
    TestNic *on_hub = nic("hubnic", zuvo_find_netdev("hp80"));
    Recorder rb;
    NetClientState *be = new_backend(&rb, "direct");
    nic("directnic", be);
    NetworkInfo *info = zmp_x_query_network(&error_abort);
    std::vector<std::string> clients;
    for (NetworkClientInfoList *l = info->clients; l; l = l->next) {
        // Each entry becomes "name>peer", or "name>-" without a peer, so one comparison covers
        // names, peers and order.
        clients.push_back(std::string(l->value->name) + ">" +
                          (l->value->peer ? l->value->peer->name : "-"));
    }
    // An exact match: "hubnic" or "hp80" showing up here as well would make it fail. Both ends of
    // the direct pair are listed, each with the other as its peer.
    EXPECT_EQ(clients, (std::vector<std::string>{"direct>directnic", "directnic>direct"}));
    bool found = false;
    for (NetHubInfoList *h = info->hubs; h; h = h->next) {
        // The hub is looked up by its id, so other hubs in the list do not disturb the test. FOUND
        // guards against the loop ending without a match.
        if (h->value->id == 80) {
            ASSERT_NE(h->value->ports, nullptr);
            EXPECT_STREQ(h->value->ports->value->name, "hp80");
            ASSERT_NE(h->value->ports->value->peer, nullptr);
            EXPECT_STREQ(h->value->ports->value->peer->name, "hubnic");
            found = true;
        }
    }
    EXPECT_TRUE(found);
    zapi_free_NetworkInfo(info);
    (void)on_hub;
}

TEST_F(NetConfigTest, CleanupDeletesBackEndsAndLeavesNics)
{
    Recorder ra, rb, rq;
    NetClientState *a = new_backend(&ra, "a");
    // Two clients with one name and one recorder. Both have to be deleted, which the count of 2
    // below confirms.
    new_backend(&rq, "multi");
    new_backend(&rq, "multi");
    TestNic *n = nic("n", a);
    NetClientState *b = new_backend(&rb, "b");
    TestNic *m = nic("m", b);
    zuvo_del_net_client(b); // b stays, unlinked, under m
    EXPECT_EQ(rb.cleanups, 0);
    net_cleanup();
    // Names are collected in list order, so the comparison also checks that the remaining NICs
    // keep their places.
    std::vector<std::string> left;
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        left.push_back(nc->name);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"n", "m"}));
    EXPECT_EQ(rq.cleanups, 2);
    // Back ends gone under a NIC that stays (b before, a during the walk)
    // get their clean-up when the walk reaches the NIC.
    EXPECT_EQ(rb.cleanups, 1);
    // Exactly once: A is deleted during the walk while N still points to it, and must not be
    // cleaned up a second time when N is reached.
    EXPECT_EQ(ra.cleanups, 1);
    // Losing its back end takes the NIC's link down; the NIC itself stays.
    EXPECT_TRUE(n->nc()->link_down);
    (void)m;
}

namespace
{

// Adds the table of requested NICs to the fixture. The table and its count are global, so each
// test has to leave them empty for the next one.
class NicTableTest : public NetConfigTest
{
  protected:
    void TearDown() override
    {
        // The entries own their strings, though add_nic passes literals, and g_free accepts the
        // null ones. Resetting the entry also clears INSTANTIATED, which would otherwise hide a
        // later request in the same slot.
        for (NICInfo &nd : nd_table) {
            g_free(nd.model);
            g_free(nd.name);
            g_free(nd.devaddr);
            nd = NICInfo{};
        }
        nb_nics = 0;
        NetConfigTest::TearDown();
    }
    // "-net nic" with the given options; the message of a failure.  The
    // address is outside the default range, whose use is counted by the
    // whole process.
    static std::string add_nic(const char *name, const char *mac = "02:00:00:00:00:01",
                               const char *model = nullptr, int64_t vectors = -1)
    {
        Netdev nd = {};
        nd.id = const_cast<char *>(name);
        nd.type = NET_CLIENT_DRIVER_NIC;
        nd.u.nic.macaddr = const_cast<char *>(mac);
        nd.u.nic.model = const_cast<char *>(model);
        // A negative VECTORS means that the option was not given; the table then records -1.
        nd.u.nic.has_vectors = vectors >= 0;
        nd.u.nic.vectors = vectors >= 0 ? uint32_t(vectors) : 0;
        Error *err = nullptr;
        // The return value is dropped since the message tells enough: an empty string is success.
        net_client_init1(&nd, false, &err);
        return take(err);
    }
};

} // namespace

TEST_F(NicTableTest, LegacyNicsFillTheTableAndMeetOnHubZero)
{
    // 0x7ffffff is the largest vector count accepted; 0x8000000, which is 134217728, is refused
    // further down.
    EXPECT_EQ(add_nic("n0", "0x123456", "m0", 0x7ffffff), "");
    EXPECT_EQ(add_nic("n1", "52-54-00-12-34-99"), "");
    ASSERT_EQ(nb_nics, 2);
    // The integer form fills the last three bytes, and the first three are zero in a fresh entry.
    const uint8_t int_form[6] = {0, 0, 0, 0x12, 0x34, 0x56};
    EXPECT_EQ(memcmp(nd_table[0].macaddr.a, int_form, 6), 0);
    const uint8_t dashes[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x99};
    EXPECT_EQ(memcmp(nd_table[1].macaddr.a, dashes, 6), 0);
    EXPECT_STREQ(nd_table[0].model, "m0");
    EXPECT_EQ(nd_table[0].nvectors, 0x7ffffff);
    EXPECT_EQ(nd_table[1].nvectors, -1);
    EXPECT_EQ(nd_table[1].model, nullptr);
    EXPECT_STREQ(nd_table[1].name, "n1");
    // Each request's back end is a new port of hub 0.
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(nd_table[i].netdev, nullptr);
        // Starts at -1 so that a lookup which never stores the id cannot pass for hub 0.
        int hub = -1;
        EXPECT_EQ(net_hub_id_for_client(nd_table[i].netdev, &hub), 0);
        EXPECT_EQ(hub, 0);
    }
    int port0 = -1, port1 = -1;
    EXPECT_EQ(sscanf(nd_table[0].netdev->name, "hub0port%d", &port0), 1);
    EXPECT_EQ(sscanf(nd_table[1].netdev->name, "hub0port%d", &port1), 1);
    // The port numbers themselves are not assumed, only that the second request got the next one.
    EXPECT_EQ(port1, port0 + 1);

    // An odd first byte has the multicast bit set. This request and the two after it fail without
    // using up a slot, so the count remains 2.
    EXPECT_EQ(add_nic("m", "01:00:00:00:00:01"),
              "NIC cannot have multicast MAC address (odd 1st byte)");
    EXPECT_EQ(add_nic("m", "52:54:00"), "invalid syntax for ethernet address");
    EXPECT_EQ(add_nic("m", "02:00:00:00:00:02", nullptr, 0x8000000),
              "invalid # of vectors: 134217728");
    EXPECT_EQ(nb_nics, 2);
    // Fills the slots from 2 to MAX_NICS - 1. The requests share one default address, so equal
    // addresses are no reason for refusal; only the request beyond the last slot fails.
    for (int i = 2; i < MAX_NICS; i++) {
        EXPECT_EQ(add_nic(("x" + std::to_string(i)).c_str()), "");
    }
    EXPECT_EQ(add_nic("full"), "too many NICs");
    EXPECT_EQ(nb_nics, MAX_NICS);
}

TEST_F(NicTableTest, BusesFindRequestsByModelAliasOrDefault)
{
    ASSERT_EQ(add_nic("a", "02:00:00:00:00:0a", "virtio"), "");
    ASSERT_EQ(add_nic("b", "02:00:00:00:00:0b", "e1000"), "");
    ASSERT_EQ(add_nic("c"), "");
    // Request "c" names no model, but it is offered only when the second argument allows a
    // default. With true below, the same model gets entry 2.
    EXPECT_EQ(zuvo_find_nic_info("rtl8139", false, nullptr), nullptr);
    EXPECT_EQ(zuvo_find_nic_info("e1000", false, nullptr), &nd_table[1]);
    EXPECT_EQ(zuvo_find_nic_info("virtio-net-pci", false, nullptr), nullptr);
    // The request says "virtio", so the device's own model name does not match it and the alias
    // has to be passed.
    EXPECT_EQ(zuvo_find_nic_info("virtio-net-pci", false, "virtio"), &nd_table[0]);
    EXPECT_EQ(zuvo_find_nic_info("rtl8139", true, nullptr), &nd_table[2]);
    // A request taken by a device is not offered again.
    nd_table[1].instantiated = true;
    EXPECT_EQ(zuvo_find_nic_info("e1000", false, nullptr), nullptr);
    // No device class of this build takes the request.
    EXPECT_EQ(zuvo_create_nic_device("no-such-nic", false, nullptr), nullptr);
}

namespace
{

// Runs one completion function and returns what it offered. NB_ARGS counts the command word too: 2
// completes the first argument and 3 the second.
std::vector<std::string> completions(void (*fn)(ReadLineState *, int, const char *), int nb_args,
                                     const char *str)
{
    ReadLineState *rs = readline_init(nullptr, nullptr, nullptr, nullptr);
    fn(rs, nb_args, str);
    std::vector<std::string> out;
    for (int i = 0; i < rs->nb_completions; i++) {
        // Copied before the original is freed. The pointer is then cleared so that the string is
        // not freed again when the state is released.
        out.push_back(rs->completions[i]);
        g_free(rs->completions[i]);
        rs->completions[i] = nullptr;
    }
    readline_free(rs);
    return out;
}

} // namespace

TEST_F(NetConfigTest, CompletionOffersKindsClientsAndNetdevs)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(completions(netdev_add_completion, 2, "h"), V{"hubport"});
    EXPECT_EQ(completions(netdev_add_completion, 2, "v"), (V{"vhost-user", "vhost-vdpa"}));
    // An empty prefix matches every kind offered. They include kinds that zmp_netdev_add refuses
    // here, such as "vhost-user".
    EXPECT_EQ(completions(netdev_add_completion, 2, "").size(), 12u);
    EXPECT_EQ(completions(netdev_add_completion, 3, ""), V{});

    ASSERT_EQ(add_hubport("cpa", 80), "");
    NetClientState *legacy = net_hub_add_port(80, "cpb", nullptr); // not a netdev
    ASSERT_NE(legacy, nullptr);
    nic("cpnic", legacy);
    // Three clients start with "cp", but deletion offers just the one marked as a netdev. set_link
    // offers all three, as any client's link can be set.
    EXPECT_EQ(completions(netdev_del_completion, 2, "cp"), V{"cpa"});
    EXPECT_EQ(completions(set_link_completion, 2, "cp"), (V{"cpa", "cpb", "cpnic"}));
    EXPECT_EQ(completions(set_link_completion, 3, "o"), (V{"on", "off"}));
    EXPECT_EQ(completions(set_link_completion, 3, "of"), V{"off"});
}

// ---- Adapter models -----------------------------------------------------------------------

namespace
{

// The parent object has to be the first member: the object model allocates instance_size bytes and
// the same address is used both as DeviceState and as ModelNic.
typedef struct ModelNic {
    DeviceState parent_obj;
    NICConf conf;
} ModelNic;

const Property model_nic_props[] = {
    DEFINE_PROP_MACADDR("mac", ModelNic, conf.macaddr),
    DEFINE_PROP_NETDEV("netdev", ModelNic, conf.peers),
};
// The same device without the "netdev" property, which is enough to keep its type out of the model
// list.
const Property mac_only_props[] = {
    DEFINE_PROP_MACADDR("mac", ModelNic, conf.macaddr),
};

// Each flag switches off one condition for being listed as a NIC model, while the network category
// is set for all four types. With no bus type the devices can be created without a bus.
void network_class(ObjectClass *oc, bool user_creatable, bool with_netdev)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->bus_type = nullptr;
    dc->user_creatable = user_creatable;
    set_bit(DEVICE_CATEGORY_NETWORK, dc->categories);
    if (with_netdev) {
        device_class_set_props(dc, model_nic_props);
    } else {
        device_class_set_props(dc, mac_only_props);
    }
}

// "tmodel-b" is registered ahead of "tmodel-a" while the expected list has them the other way
// round, so registration order alone cannot satisfy the test.
const TypeInfo model_types[] = {
    {.name = "tmodel-b",
     .parent = TYPE_DEVICE,
     .instance_size = sizeof(ModelNic),
     .class_init = [](ObjectClass *oc, const void *) { network_class(oc, true, true); }},
    {.name = "tmodel-a",
     .parent = TYPE_DEVICE,
     .instance_size = sizeof(ModelNic),
     .class_init = [](ObjectClass *oc, const void *) { network_class(oc, true, true); }},
    {.name = "tmodel-nonetdev",
     .parent = TYPE_DEVICE,
     .instance_size = sizeof(ModelNic),
     .class_init = [](ObjectClass *oc, const void *) { network_class(oc, true, false); }},
    {.name = "tmodel-internal",
     .parent = TYPE_DEVICE,
     .instance_size = sizeof(ModelNic),
     .class_init = [](ObjectClass *oc, const void *) { network_class(oc, false, true); }},
};

} // namespace

TEST_F(NicTableTest, ModelsAreUserNetworkDevicesWithANetdevProperty)
{
    // The initializer of a static runs once, so repeating the test in one process does not set up
    // the object model again.
    static bool types_ready = (zom_test_init(), true);
    (void)types_ready;
    zom_test_register_static_once(model_types, int(G_N_ELEMENTS(model_types)));
    std::vector<std::string> found;
    g_auto(GStrv) models = zuvo_get_nic_models(TYPE_DEVICE);
    for (char **m = models; *m; m++) {
        // Other device types in the program may be listed as well; the prefix limits the
        // comparison to the types defined above.
        if (g_str_has_prefix(*m, "tmodel-")) {
            found.push_back(*m);
        }
    }
    EXPECT_EQ(found, (std::vector<std::string>{"tmodel-a", "tmodel-b"}));

    // A request gives the new device its address and back end.
    ASSERT_EQ(add_nic("na", "52:54:00:00:00:0a", "tmodel-a"), "");
    // Finds the request for this model, creates the device, copies address and back end into its
    // properties and marks the request as taken.
    DeviceState *dev = zuvo_create_nic_device("tmodel-a", false, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(nd_table[0].instantiated);
    ModelNic *m = reinterpret_cast<ModelNic *>(dev);
    const uint8_t mac[6] = {0x52, 0x54, 0, 0, 0, 0x0a};
    EXPECT_EQ(memcmp(m->conf.macaddr.a, mac, 6), 0);
    EXPECT_EQ(m->conf.peers.ncs[0], nd_table[0].netdev);
    // The only request for this model is taken by now, so no second device is made.
    EXPECT_EQ(zuvo_create_nic_device("tmodel-a", false, nullptr), nullptr);
    // The reference to the new device belongs to the caller, which has to drop it.
    object_unref(OBJECT(dev));

    // An existing device takes a request that names no model.
    ASSERT_EQ(add_nic("nb"), "");
    DeviceState *other = zdev_new("tmodel-b");
    // The request names no model, so it matches only when defaults are allowed. The failed attempt
    // leaves it free for the next call, which takes it.
    EXPECT_FALSE(zuvo_configure_nic_device(other, false, nullptr));
    EXPECT_TRUE(zuvo_configure_nic_device(other, true, nullptr));
    EXPECT_TRUE(nd_table[1].instantiated);
    object_unref(OBJECT(other));
}
