// Options of the "user" back end: the resolved defaults and derived
// addresses, the mask chosen for a bare network address, every check in
// its order with its message, the forwarding-rule grammars and the order in
// which command-line rules are applied.
#include "slirp-test-util.h"
#include "chardev/char.h"
#include "migration/savevm.h"
#include "net/slirp.h"
#include "util/timer.h"
#include "zapi/zapi-commands-net.h"

#include <arpa/inet.h>

namespace
{

// inet_ntoa writes into one static buffer that the next call overwrites. Returning a std::string
// copies the text at once, so the results of several calls can be held or compared side by side.
std::string dotted(struct in_addr a)
{
    return inet_ntoa(a);
}

// INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminating zero, and the family is
// fixed, so inet_ntop has no cause to return null, which std::string could not be built from.
std::string text6(const struct in6_addr &a)
{
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, buf, sizeof(buf));
}

// create_error puts a whole option text through real creation and removal, for the tests that
// check refusals. connections reads back what a living back end has installed, for the tests that
// check accepted rules.
class SlirpConfigTest : public SlirpTest
{
  protected:
    // The error of creating "user,id=x,OPTS", or "" when it was created
    // (and is then deleted again).
    std::string create_error(const std::string &opts)
    {
        Error *err = nullptr;
        // The comma is added only when there are options: "ipv4=off" gives "user,id=x,ipv4=off",
        // and empty options give "user,id=x" with no trailing comma.
        std::string text = "user,id=x" + (opts.empty() ? "" : "," + opts);
        NetClientState *nc = user(text.c_str(), &err);
        if (nc) {
            // Every call uses the id x, so a back end that was created has to go before the next
            // row of a table asks for the same id.
            zuvo_del_net_client(nc);
            return "";
        }
        // The message is copied before error_free, because its text belongs to the error. The
        // placeholder makes a failure that set no error differ from "", which stands for success.
        std::string msg = err ? error_get_pretty(err) : "(no error set)";
        error_free(err);
        // A refused creation must leave neither the net client nor its saved-state section
        // registered. Otherwise the next row, which uses the id x again, would start from the
        // remains of this one.
        EXPECT_EQ(zuvo_find_netdev("x"), nullptr) << "a failed creation left its back end";
        EXPECT_EQ(zuvo_savevm_find_section("slirp", 0), nullptr) << opts;
        return msg;
    }

    // The table text of a created back end's connections.
    std::string connections(NetClientState *nc)
    {
        // Stays empty when no entry carries the name of this back end, so a later search for a
        // rule fails with an empty table in its message.
        std::string out;
        UsernetInfoList *list = zmp_x_query_usernet(&error_abort);
        for (UsernetInfoList *l = list; l; l = l->next) {
            if (strcmp(l->value->hub_name, nc->name) == 0) {
                out = l->value->info;
            }
        }
        // The info text was copied into a std::string above, so the list can be freed before
        // returning.
        zapi_free_UsernetInfoList(list);
        return out;
    }
};

TEST_F(SlirpConfigTest, DefaultBackEnd)
{
    // With every has_ flag false and every pointer null, no option counts as given, and each value
    // checked below is a default.
    NetdevUserOptions u = {};
    SlirpResolved r;
    ASSERT_TRUE(net_slirp_resolve(&u, &r, &error_abort));
    EXPECT_TRUE(r.ipv4);
    EXPECT_TRUE(r.ipv6);
    EXPECT_FALSE(r.restricted);
    EXPECT_EQ(dotted(r.net), "10.0.2.0");
    EXPECT_EQ(dotted(r.mask), "255.255.255.0");
    EXPECT_EQ(dotted(r.host), "10.0.2.2");
    EXPECT_EQ(dotted(r.dhcp), "10.0.2.15");
    EXPECT_EQ(dotted(r.dns), "10.0.2.3");
    EXPECT_EQ(text6(r.prefix6), "fec0::");
    EXPECT_EQ(r.prefix6_len, 64);
    EXPECT_EQ(text6(r.host6), "fec0::2");
    EXPECT_EQ(text6(r.dns6), "fec0::3");

    NetClientState *nc = user("user,id=u0");
    ASSERT_NE(nc, nullptr);
    EXPECT_STREQ(nc->model, "user");
    EXPECT_EQ(nc->info->type, NET_CLIENT_DRIVER_USER);
    EXPECT_STREQ(nc->info_str, "net=10.0.2.0,restrict=off");
    NetClientState *r2 = user("user,id=u1,restrict=on,net=192.168.76.0/24");
    ASSERT_NE(r2, nullptr);
    EXPECT_STREQ(r2->info_str, "net=192.168.76.0,restrict=on");
}

// A network text and the mask, network and derived addresses it gives.
struct NetworkRow {
    // Each row sets exactly one of net and ip. The test relies on this when it picks a label,
    // which would be null if both were missing.
    const char *net;
    const char *ip; // the legacy option instead, when net is null
    const char *mask, *network, *host, *dhcp, *dns;
};

TEST_F(SlirpConfigTest, NetworkMasksAndDerivedAddresses)
{
    static const NetworkRow rows[] = {
        {"192.0.2.0", nullptr, "255.255.255.240", "192.0.2.0", "192.0.2.2", "192.0.2.15",
         "192.0.2.3"},
        {"192.168.1.0", nullptr, "255.255.0.0", "192.168.0.0", "192.168.2.2", "192.168.2.15",
         "192.168.2.3"},
        {"10.1.0.0", nullptr, "255.0.0.0", "10.0.0.0", "10.0.2.2", "10.0.2.15", "10.0.2.3"},
        {"172.20.0.0", nullptr, "255.240.0.0", "172.16.0.0", "172.16.2.2", "172.16.2.15",
         "172.16.2.3"},
        {"198.18.0.0", nullptr, "255.254.0.0", "198.18.0.0", "198.18.2.2", "198.18.2.15",
         "198.18.2.3"},
        {"230.0.0.0", nullptr, "255.255.255.0", "230.0.0.0", "230.0.0.2", "230.0.0.15",
         "230.0.0.3"},
        // Above 128.0.0.0 but outside the named ranges: the top-bits-10 row.
        {"150.1.0.0", nullptr, "255.255.0.0", "150.1.0.0", "150.1.2.2", "150.1.2.15", "150.1.2.3"},
        {"192.168.76.0/24", nullptr, "255.255.255.0", "192.168.76.0", "192.168.76.2",
         "192.168.76.15", "192.168.76.3"},
        {"10.0.0.0/16", nullptr, "255.255.0.0", "10.0.0.0", "10.0.2.2", "10.0.2.15", "10.0.2.3"},
        {"10.9.9.9/255.255.0.0", nullptr, "255.255.0.0", "10.9.0.0", "10.9.2.2", "10.9.2.15",
         "10.9.2.3"},
        {"10.0.2.0/32", nullptr, "255.255.255.255", "10.0.2.0", "10.0.2.0", "10.0.2.0", "10.0.2.0"},
        {"10.0.2.0/4", nullptr, "240.0.0.0", "0.0.0.0", "0.0.2.2", "0.0.2.15", "0.0.2.3"},
        {nullptr, "192.168.5.7", "255.255.255.0", "192.168.5.0", "192.168.5.2", "192.168.5.15",
         "192.168.5.3"},
    };
    for (const NetworkRow &row : rows) {
        NetdevUserOptions u = {};
        // The options only borrow the literals of the table, and the casts merely satisfy the
        // field type. These structures must therefore not be passed to a function that frees their
        // members.
        u.net = const_cast<char *>(row.net);
        u.ip = const_cast<char *>(row.ip);
        SlirpResolved r;
        Error *err = nullptr;
        bool ok = net_slirp_resolve(&u, &r, &err);
        const char *label = row.net ? row.net : row.ip;
        if (row.net && strcmp(row.net, "10.0.2.0/32") == 0) {
            // Every derived address collapses onto the network itself.
            ASSERT_FALSE(ok);
            EXPECT_STREQ(error_get_pretty(err), "DNS must be different from host");
            error_free(err);
            continue;
        }
        // The streamed operands are evaluated only when the assertion fails, so err is not read
        // while it is still null.
        ASSERT_TRUE(ok) << label << ": " << error_get_pretty(err);
        EXPECT_EQ(dotted(r.mask), row.mask) << label;
        EXPECT_EQ(dotted(r.net), row.network) << label;
        EXPECT_EQ(dotted(r.host), row.host) << label;
        EXPECT_EQ(dotted(r.dhcp), row.dhcp) << label;
        EXPECT_EQ(dotted(r.dns), row.dns) << label;
    }
}

// Giving one family alone also settles the other: ipv4=on turns IPv6 off, and ipv4=off leaves IPv6
// on. The ninth combination, both off, is an error and is covered by the table of messages in the
// next test.
TEST_F(SlirpConfigTest, IpFamilySwitches)
{
    // ipv4, ipv6 as given (-1 = absent) and the resolved pair.
    static const struct {
        int ipv4, ipv6;
        bool want4, want6;
    } rows[] = {
        {-1, -1, true, true}, {0, -1, false, true}, {1, -1, true, false}, {-1, 0, true, false},
        {-1, 1, false, true}, {1, 1, true, true},   {1, 0, true, false},  {0, 1, false, true},
    };
    for (const auto &row : rows) {
        NetdevUserOptions u = {};
        // The flag keeps "absent" apart from "off", since the value is false for both: -1 gives
        // has_ipv4 false, while 0 gives has_ipv4 true with ipv4 false.
        u.has_ipv4 = row.ipv4 >= 0;
        u.ipv4 = row.ipv4 == 1;
        u.has_ipv6 = row.ipv6 >= 0;
        u.ipv6 = row.ipv6 == 1;
        SlirpResolved r;
        ASSERT_TRUE(net_slirp_resolve(&u, &r, &error_abort)) << row.ipv4 << "," << row.ipv6;
        EXPECT_EQ(r.ipv4, row.want4) << row.ipv4 << "," << row.ipv6;
        EXPECT_EQ(r.ipv6, row.want6) << row.ipv4 << "," << row.ipv6;
    }
}

TEST_F(SlirpConfigTest, EveryCheckWithItsMessage)
{
    // These sit on both sides of the limit: 255 bytes must pass and 256 must be refused.
    const std::string long_name(256, 'a');
    const std::string max_name(255, 'a');
    // Shared by the rows just outside the range, 3 and 33, and by the one with nothing after the
    // slash.
    static const char *const range = "Invalid netmask provided (must be in range 4-32)";
    static const char *const range6 =
        "Invalid IPv6 prefix provided (IPv6 prefix length must be between 0 and 126)";
    const struct {
        std::string opts, message;
    } rows[] = {
        {"ipv4=off,net=10.0.2.0/24", "IPv4 disabled but netmask/host/dns provided"},
        {"ipv4=off,ip=10.0.2.0", "IPv4 disabled but netmask/host/dns provided"},
        {"ipv4=off,host=10.0.2.2", "IPv4 disabled but netmask/host/dns provided"},
        {"ipv4=off,dns=10.0.2.3", "IPv4 disabled but netmask/host/dns provided"},
        {"ipv4=off,dhcpstart=10.0.2.15", ""},
        {"ipv6=off,ipv6-prefix=fec0::", "IPv6 disabled but prefix/host6/dns6 provided"},
        {"ipv6=off,ipv6-host=fec0::2", "IPv6 disabled but prefix/host6/dns6 provided"},
        {"ipv6=off,ipv6-dns=fec0::3", "IPv6 disabled but prefix/host6/dns6 provided"},
        {"ipv4=off,ipv6=off", "IPv4 and IPv6 disabled"},
        // The IPv4 switch is checked first, then the IPv6 one.
        {"ipv4=off,ipv6=off,net=10.0.0.0,ipv6-prefix=fec0::",
         "IPv4 disabled but netmask/host/dns provided"},
        {"net=bogus", "Failed to parse netmask"},
        {"net=bogus/24", "Failed to parse netmask"},
        {"net=10.0.2.0/24x", "Failed to parse netmask (trailing chars)"},
        {"net=10.0.2.0/255.255.0.0", ""},
        {"net=10.0.2.0/33", range},
        {"net=10.0.2.0/3", range},
        {"net=10.0.2.0/", range},
        {"host=bogus", "Failed to parse host"},
        {"host=10.0.3.2", "Host doesn't belong to network"},
        {"net=bogus,host=bogus", "Failed to parse netmask"},
        {"dns=bogus", "Failed to parse DNS"},
        {"dns=10.0.2.2", "DNS must be different from host"},
        {"dns=8.8.8.8", ""},
        {"restrict=on,dns=8.8.8.8", "DNS doesn't belong to network"},
        {"host=bogus,dns=bogus", "Failed to parse host"},
        {"dhcpstart=bogus", "Failed to parse DHCP start address"},
        {"dhcpstart=10.0.3.15", "DHCP doesn't belong to network"},
        {"dhcpstart=10.0.2.2", "DHCP must be different from host and DNS"},
        {"dhcpstart=10.0.2.3", "DHCP must be different from host and DNS"},
        {"dns=10.0.2.2,dhcpstart=bogus", "DNS must be different from host"},
        {"dhcpstart=10.0.2.100", ""},
        {"ipv6-prefix=zz::x", "Failed to parse IPv6 prefix"},
        {"ipv6-prefixlen=127", range6},
        {"ipv6-prefixlen=-1", range6},
        {"ipv6-prefix=zz::x,ipv6-prefixlen=127", "Failed to parse IPv6 prefix"},
        {"ipv6-prefixlen=0,ipv6-host=fec0:0:0:1::2", "IPv6 Host doesn't belong to network"},
        {"ipv6-host=zz::x", "Failed to parse IPv6 host"},
        {"ipv6-host=fec1::2", "IPv6 Host doesn't belong to network"},
        // /60 compares the high four bits of the eighth byte only.
        {"ipv6-prefixlen=60,ipv6-host=fec0:0:0:f::2", ""},
        {"ipv6-prefixlen=60,ipv6-host=fec0:0:0:10::2", "IPv6 Host doesn't belong to network"},
        {"ipv6-dns=zz::x", "Failed to parse IPv6 DNS"},
        {"ipv6-dns=fec1::3", ""},
        {"restrict=on,ipv6-dns=fec1::3", "IPv6 DNS doesn't belong to network"},
        {"domainname=", "'domainname' parameter cannot be empty"},
        {"domainname=" + long_name, "'domainname' parameter cannot exceed 255 bytes"},
        {"domainname=" + max_name, ""},
        {"hostname=" + long_name, "'vhostname' parameter cannot exceed 255 bytes"},
        {"hostname=" + max_name, ""},
        {"tftp-server-name=" + long_name, "'tftp-server-name' parameter cannot exceed 255 bytes"},
        {"smb=/nonexistent,smbserver=10.0.2.4", ""},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(create_error(row.opts), row.message) << row.opts;
    }
    // The longest TFTP server name passes the checks.  (Not created here:
    // libslirp 4.7 does not free its copy of the name at cleanup.)
    NetdevUserOptions u = {};
    // The option points into max_name, which has to outlive the resolve call.
    u.tftp_server_name = const_cast<char *>(max_name.c_str());
    SlirpResolved r;
    EXPECT_TRUE(net_slirp_resolve(&u, &r, &error_abort));
}

// A rule reads protocol:host address:host port-guest address:guest port. An empty protocol is
// accepted, and so are empty addresses. Port 0 is valid on the host side but refused on the guest
// side. Text after the digits of a port is ignored, as in "0junk", while a port with no digits,
// such as "x", is refused.
TEST_F(SlirpConfigTest, HostForwardingGrammar)
{
    static const struct {
        const char *rule, *reason; // reason null: installed
    } rows[] = {
        {"nocolon", "No : separators"},
        {"icmp::1-:1", "Bad protocol name"},
        {"tcp:127.0.0.1", "Missing : separator"},
        {"tcp:localhost:0-:22", "Bad host address"},
        {"tcp:127.0.0.1:0", "Bad host port separator"},
        {"tcp:127.0.0.1:x-:22", "Bad host port"},
        {"tcp:127.0.0.1:65536-:22", "Bad host port"},
        // Read in any base: 0x10000 is 65536, not 0 followed by junk.
        {"tcp:127.0.0.1:0x10000-:22", "Bad host port"},
        {"tcp:127.0.0.1:0-22", "Missing guest address"},
        {"tcp:127.0.0.1:0-bad:22", "Bad guest address"},
        {"tcp::0-:0", "Bad guest port"},
        {"tcp:127.0.0.1:0-:65536", "Bad guest port"},
        {"tcp:127.0.0.1:0-:x", "Bad guest port"},
        {"tcp:127.0.0.1:0-:22", nullptr},
        {":127.0.0.1:0-:22", nullptr},
        {"udp:127.0.0.1:0x0-10.0.2.15:0x15b3", nullptr},
        {"tcp:127.0.0.1:0junk-:22junk", nullptr},
    };
    for (const auto &row : rows) {
        std::string opts = std::string("hostfwd=") + row.rule;
        // The row "nocolon" gives "Invalid host forwarding rule 'nocolon' (No : separators)". An
        // accepted row expects the empty string that create_error returns on success.
        std::string want = row.reason ? std::string("Invalid host forwarding rule '") + row.rule +
                                            "' (" + row.reason + ")"
                                      : "";
        EXPECT_EQ(create_error(opts), want) << row.rule;
    }

    // The hex guest port is 5555, the empty guest address the default
    // guest, and UDP a UDP rule.
    NetClientState *nc = user("user,id=h,hostfwd=udp:127.0.0.1:0-:0x15b3");
    ASSERT_NE(nc, nullptr);
    std::string table = connections(nc);
    EXPECT_NE(table.find("UDP[HOST_FORWARD]"), std::string::npos) << table;
    // 0x15b3 is 4096 + 1280 + 176 + 3 = 5555. Ports are right-aligned in the table, so two spaces
    // precede a port of four digits.
    EXPECT_NE(table.find("10.0.2.15  5555"), std::string::npos) << table;

    // An empty host address is the wildcard.
    Error *err = nullptr;
    // This adds a rule to a back end that is already running. The table is a copied text, so it
    // has to be fetched again to show the new rule.
    EXPECT_EQ(slirp_hostfwd(nc, "tcp::0-:22", &err), 0);
    table = connections(nc);
    EXPECT_NE(table.find("TCP[HOST_FORWARD]"), std::string::npos) << table;
    EXPECT_NE(table.find("*"), std::string::npos) << table;
}

// Ports are read more strictly here than in host rules: only plain decimal from 1 to 65535 passes,
// so both "0x10" and "12x" are refused. An empty protocol or server address is accepted, and the
// message gives no reason.
TEST_F(SlirpConfigTest, GuestForwardingGrammar)
{
    static const struct {
        const char *rule;
        bool valid;
    } rows[] = {
        {"udp:10.0.2.100:1234-cmd:cat", false},
        {"tcp:10.0.2.100:0-cmd:cat", false},
        {"tcp:10.0.2.100:65536-cmd:cat", false},
        {"tcp:10.0.2.100:12x-cmd:cat", false},
        {"tcp:10.0.2.100:0x10-cmd:cat", false},
        {"tcp:bad:1234-cmd:cat", false},
        {"tcp:10.0.2.100", false},
        {"tcp:10.0.2.100:1234", false},
        {"tcp:10.0.2.100:1234-cmd:cat", true},
        {":10.0.2.100:1234-cmd:cat", true},
        {"tcp::1234-cmd:cat", true},
    };
    for (const auto &row : rows) {
        std::string want =
            row.valid ? "" : std::string("Invalid guest forwarding rule '") + row.rule + "'";
        EXPECT_EQ(create_error(std::string("guestfwd=") + row.rule), want) << row.rule;
    }
    // The stack refuses the gateway's and the DNS server's addresses and
    // any outside the network.
    for (const char *server : {"10.0.2.2", "10.0.2.3", "10.0.3.100"}) {
        // These rules are well formed, so they pass the grammar and fail only when the address is
        // handed to the stack, which gives a different message from the one above.
        std::string rule = std::string("tcp:") + server + ":1234-cmd:cat";
        EXPECT_EQ(create_error("guestfwd=" + rule),
                  "Conflicting/invalid host:port in guest forwarding rule '" + rule + "'");
    }
    EXPECT_EQ(create_error("guestfwd=tcp:10.0.3.100:1234-null"),
              "Conflicting/invalid host:port in guest forwarding rule 'tcp:10.0.3.100:1234-null'");
    // The device is named after the protocol and port, so every rule here for port 1234 uses this
    // name. One left behind by a refused rule would still be found under it.
    EXPECT_EQ(zuvo_chr_find("guestfwd.tcp.1234"), nullptr);
    EXPECT_EQ(create_error("guestfwd=tcp:10.0.2.100:1234-nosuchkind:x"),
              "Could not open guest forwarding device 'guestfwd.tcp.1234'");
    EXPECT_EQ(zuvo_chr_find("guestfwd.tcp.1234"), nullptr);
}

// Creation stops at the first rule that fails, so when several rules are bad the message names the
// one that was reached first. That is how the order is observed here.
TEST_F(SlirpConfigTest, RulesAreAppliedInReverse)
{
    // Of two bad host rules the second one is applied, and refused, first.
    EXPECT_EQ(create_error("hostfwd=icmp::1-:1,hostfwd=tcp::1-:0"),
              "Invalid host forwarding rule 'tcp::1-:0' (Bad guest port)");
    // Guest rules go before every host rule.
    EXPECT_EQ(create_error("hostfwd=icmp::1-:1,guestfwd=udp::1-cmd:x"),
              "Invalid guest forwarding rule 'udp::1-cmd:x'");
    // A refused guest rule stops the rest: the host rule is never seen.
    EXPECT_EQ(create_error("hostfwd=icmp::1-:1,guestfwd=tcp:10.0.2.2:1234-cmd:x"),
              "Conflicting/invalid host:port in guest forwarding rule 'tcp:10.0.2.2:1234-cmd:x'");
    // A failure after a guest rule opened its device deletes the device.
    EXPECT_EQ(create_error("hostfwd=icmp::1-:1,guestfwd=tcp:10.0.2.100:1234-null"),
              "Invalid host forwarding rule 'icmp::1-:1' (Bad protocol name)");
    // The guest rule was valid and had opened its null device before the host rule failed, so this
    // lookup shows that the cleanup reached it.
    EXPECT_EQ(zuvo_chr_find("guestfwd.tcp.1234"), nullptr);

    // Both of two good rules are there, the later one installed first.
    NetClientState *nc =
        user("user,id=two,hostfwd=tcp:127.0.0.1:0-:22,hostfwd=tcp:127.0.0.1:0-:23");
    ASSERT_NE(nc, nullptr);
    std::string table = connections(nc);
    size_t p22 = table.find("10.0.2.15    22");
    size_t p23 = table.find("10.0.2.15    23");
    // Both searches must succeed before the positions are compared. npos is the largest size_t, so
    // a missing rule for port 23 would otherwise satisfy p22 < p23.
    ASSERT_NE(p22, std::string::npos) << table;
    ASSERT_NE(p23, std::string::npos) << table;
    // The stack lists its newest socket first.
    EXPECT_LT(p22, p23) << table;
}

TEST_F(SlirpConfigTest, StackTimersRunOnTheVirtualClockInMilliseconds)
{
    // The stack arms its router-advertisement timer 200 to 600 seconds out
    // (in milliseconds): an external timer on the virtual clock, freed with
    // the back end.
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    // Passing the external attribute includes external timers in the search. The result is the
    // time left until the nearest one, or -1 when there is none.
    auto deadline = [] {
        return zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_EXTERNAL);
    };
    // With no timer pending beforehand, the deadline measured next can only come from the back end
    // created here.
    EXPECT_EQ(deadline(), -1);
    NetClientState *nc = user("user,id=t");
    // The bounds allow a second on either side of 200 to 600. They also catch a mix-up of units:
    // 200 seconds is 200000 milliseconds, which taken as nanoseconds would fall far below the
    // lower bound. The products exceed 32 bits, hence INT64_C.
    EXPECT_GE(deadline(), INT64_C(199) * NANOSECONDS_PER_SECOND);
    EXPECT_LE(deadline(), INT64_C(601) * NANOSECONDS_PER_SECOND);
    // Without the attribute external timers are skipped, so -1 shows that the timer found above is
    // an external one.
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, 0), -1) << "not an external timer";
    // Without IPv6 there is no such timer.
    NetClientState *v4 = user("user,id=v4,ipv6=off");
    // The IPv4-only back end is still alive at this point. The -1 that follows therefore shows two
    // things: deleting the first back end freed its timer, and the second never armed one.
    zuvo_del_net_client(nc);
    EXPECT_EQ(deadline(), -1);
    zuvo_del_net_client(v4);
}

} // namespace
