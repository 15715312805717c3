// The resolver against python3's getaddrinfo, its refusals and the port
// cut; the listener's sets of sockets, both accept modes, the notifier on
// callback changes, waiting for one client, and descriptors after many
// accept cycles.
#include "io-test.h"

#include "io/dns-resolver.h"
#include "io/net-listener.h"
#include "test-util.h"
#include "util/atomic.h"

namespace {

using ResolverTest = IoTest;
using ListenerTest = IoTest;

// Passive stream lookup of (host or "" for none, port) as python3 does it,
// one "host port" line per result, then "end".
const char *const kPyLookup = R"PY(
import socket, sys
host = sys.argv[1] or None
for fam, typ, proto, name, sa in socket.getaddrinfo(host, sys.argv[2], 0, socket.SOCK_STREAM, 0,
                                                    socket.AI_PASSIVE):
    h, p = socket.getnameinfo(sa, socket.NI_NUMERICHOST | socket.NI_NUMERICSERV)
    print(h, p)
print("end", flush=True)
)PY";

// Gives the reference answer in the same "host port" form as our_lookup(), so the two vectors
// compare directly, order included.
std::vector<std::string> python_lookup(const char *host, const char *port)
{
    PyPeer py(kPyLookup, {host, port});
    std::vector<std::string> lines;
    // An empty line means the output ended early, for example because the script failed; the loop
    // then stops as it does at "end", and the exit status below tells the two apart.
    for (std::string l = py.line(); !l.empty() && l != "end"; l = py.line()) {
        lines.push_back(l);
    }
    EXPECT_EQ(py.wait(), 0);
    return lines;
}

// Returns an empty vector on failure, with the reason in errp; passing &error_abort therefore
// makes any failure fatal. The caller keeps ownership of addr.
std::vector<std::string> our_lookup(SocketAddress *addr, Error **errp)
{
    size_t n = 0;
    SocketAddress **addrs = nullptr;
    std::vector<std::string> lines;
    if (zio_dns_resolver_lookup_sync(zio_dns_resolver_get_instance(), addr, &n, &addrs, errp) < 0) {
        return lines;
    }
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(addrs[i]->type, SOCKET_ADDRESS_TYPE_INET);
        // The results are literal addresses and have to say so, so that using them later needs no
        // second name lookup.
        EXPECT_TRUE(addrs[i]->u.inet.has_numeric && addrs[i]->u.inet.numeric);
        lines.push_back(std::string(addrs[i]->u.inet.host) + " " + addrs[i]->u.inet.port);
        // The caller owns both the array and each address in it, so the elements are freed one by
        // one before the array.
        zapi_free_SocketAddress(addrs[i]);
    }
    g_free(addrs);
    return lines;
}

TEST_F(ResolverTest, PassiveLookupsMatchPython)
{
    // The empty host asks for the wildcard addresses, "localhost" may give more than one family,
    // and the literal gives exactly one form.
    for (const char *host : {"", "localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        SocketAddress *addr = inet_address(host, "4711");
        std::vector<std::string> want = python_lookup(host, "4711");
        // Guards the comparison: two lookups that both found nothing would otherwise count as a
        // match.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(our_lookup(addr, &error_abort), want);
        zapi_free_SocketAddress(addr);
    }
}

TEST_F(ResolverTest, OptionsTravelAndTheLongPortIsCut)
{
    SocketAddress *addr = inet_address("127.0.0.1", "");
    // Each option is a pair, has_x and x; both halves are checked on the result, since a value
    // without its has_ flag counts as not given.
    addr->u.inet.has_keep_alive = true;
    addr->u.inet.keep_alive = true;
    addr->u.inet.has_ipv4 = true;
    addr->u.inet.ipv4 = true;
    // 40 characters: the first 32 name port 80.
    g_free(addr->u.inet.port);
    addr->u.inet.port = g_strdup("0000000000000000000000000000008099999999");
    size_t n = 0;
    SocketAddress **addrs = nullptr;
    ASSERT_EQ(zio_dns_resolver_lookup_sync(zio_dns_resolver_get_instance(), addr, &n, &addrs,
                                           &error_abort),
              0);
    ASSERT_EQ(n, 1u);
    // The result carries the port in its plain numeric form, without the leading zeros of the
    // input.
    EXPECT_STREQ(addrs[0]->u.inet.port, "80");
    EXPECT_TRUE(addrs[0]->u.inet.has_keep_alive && addrs[0]->u.inet.keep_alive);
    EXPECT_TRUE(addrs[0]->u.inet.has_ipv4 && addrs[0]->u.inet.ipv4);
    zapi_free_SocketAddress(addrs[0]);
    g_free(addrs);

    // An empty port asks for no service: port 0.
    g_free(addr->u.inet.port);
    addr->u.inet.port = g_strdup("");
    EXPECT_EQ(our_lookup(addr, &error_abort), std::vector<std::string>{"127.0.0.1 0"});
    zapi_free_SocketAddress(addr);
}

TEST_F(ResolverTest, RefusalsAndAddressKindsThatStay)
{
    SocketAddress *addr = inet_address("127.0.0.1", "1");
    // The helper always fills in a host, so the missing one is made by hand; the old string is
    // freed first because the address owns it.
    g_free(addr->u.inet.host);
    addr->u.inet.host = nullptr;
    Error *err = nullptr;
    EXPECT_TRUE(our_lookup(addr, &err).empty());
    EXPECT_EQ(take_error(&err), "host not specified");

    addr->u.inet.host = g_strdup("no-such-host.invalid");
    // Demands a literal address, so the name is refused without asking a name server.
    addr->u.inet.has_numeric = true;
    addr->u.inet.numeric = true;
    EXPECT_TRUE(our_lookup(addr, &err).empty());
    // Finding the prefix at position 0 is a test for "starts with". The rest of the message is the
    // system's own wording and is left open.
    EXPECT_EQ(take_error(&err).rfind("address resolution failed for no-such-host.invalid:1: ", 0),
              0u);

    // Both families are given explicitly and switched off. The host is still the one that cannot
    // be resolved, so getting this message shows that the options are refused before any lookup.
    addr->u.inet.has_ipv4 = addr->u.inet.has_ipv6 = true;
    addr->u.inet.ipv4 = addr->u.inet.ipv6 = false;
    EXPECT_TRUE(our_lookup(addr, &err).empty());
    EXPECT_EQ(take_error(&err), "Cannot disable IPv4 and IPv6 at same time");
    zapi_free_SocketAddress(addr);

    SocketAddress *path = unix_address("/some/where.sock");
    size_t n = 0;
    SocketAddress **addrs = nullptr;
    ASSERT_EQ(zio_dns_resolver_lookup_sync(zio_dns_resolver_get_instance(), path, &n, &addrs,
                                           &error_abort),
              0);
    ASSERT_EQ(n, 1u);
    // A UNIX address needs no resolving, but the result is still a separate copy: it is freed on
    // its own, and the input stays with the caller.
    EXPECT_NE(addrs[0], path);
    EXPECT_STREQ(addrs[0]->u.z_unix.path, "/some/where.sock");
    zapi_free_SocketAddress(addrs[0]);
    g_free(addrs);
    zapi_free_SocketAddress(path);
}

struct AsyncLookup {
    // Waited on by the test, and compared with exactly 1 so that a repeated completion is not
    // accepted.
    int calls = 0;
    std::vector<std::string> results;
    std::string error;
};

void lookup_done(ZIOTask *task, gpointer opaque)
{
    auto *a = static_cast<AsyncLookup *>(opaque);
    Error *err = nullptr;
    a->calls++;
    // Both start out empty, so after a failed lookup the loop has nothing to visit and g_free()
    // gets a null pointer, which it accepts.
    size_t n = 0;
    SocketAddress **addrs = nullptr;
    // Takes the error out of the task; take_error() then frees it, so the message has to be kept
    // as a string.
    if (zio_task_propagate_error(task, &err)) {
        a->error = take_error(&err);
    }
    zio_dns_resolver_lookup_result(zio_dns_resolver_get_instance(), task, &n, &addrs);
    for (size_t i = 0; i < n; i++) {
        a->results.push_back(std::string(addrs[i]->u.inet.host) + " " + addrs[i]->u.inet.port);
        zapi_free_SocketAddress(addrs[i]);
    }
    g_free(addrs);
}

TEST_F(ResolverTest, AsyncLookupCompletesInTheMainLoop)
{
    SocketAddress *addr = inet_address("localhost", "99");
    AsyncLookup ok;
    zio_dns_resolver_lookup_async(zio_dns_resolver_get_instance(), addr, lookup_done, &ok, nullptr);
    // The expected list is computed synchronously while the other lookup is under way; its
    // callback is delivered by the main-loop turns further down.
    std::vector<std::string> want = our_lookup(addr, &error_abort);
    zapi_free_SocketAddress(addr); // the lookup has its own copy
    EXPECT_TRUE(run_until([&] { return ok.calls == 1; }));
    EXPECT_EQ(ok.results, want);
    EXPECT_EQ(ok.error, "");

    // A failure (numeric, so no name server is asked).
    SocketAddress *bad = inet_address("not-a-number", "1");
    bad->u.inet.has_numeric = true;
    bad->u.inet.numeric = true;
    AsyncLookup failed;
    zio_dns_resolver_lookup_async(zio_dns_resolver_get_instance(), bad, lookup_done, &failed,
                                  nullptr);
    EXPECT_TRUE(run_until([&] { return failed.calls == 1; }));
    EXPECT_EQ(failed.error.rfind("address resolution failed for not-a-number:1: ", 0), 0u)
        << failed.error;
    EXPECT_TRUE(failed.results.empty());
    zapi_free_SocketAddress(bad);
}

// ---- Listener ----

ZIOChannelSocket *connect_to(SocketAddress *addr)
{
    // The caller owns the returned channel. Connecting synchronously works although the same
    // thread does the accepting, because the kernel completes the connection in the listen queue
    // before anyone accepts it.
    ZIOChannelSocket *c = zio_channel_socket_new();
    EXPECT_EQ(zio_channel_socket_connect_sync(c, addr, &error_abort), 0);
    return c;
}

// Needed since the tests listen on port 0: the address returned has the port that the kernel
// picked. The caller frees it.
SocketAddress *address_of(ZIONetListener *l, size_t n)
{
    return zio_net_listener_get_local_address(l, n, &error_abort);
}

TEST_F(ListenerTest, LocalhostListensOnEachAddressAndNamesItsSockets)
{
    SocketAddress *addr = inet_address("localhost", "0");
    // Depending on the machine, localhost has one address or more, so the expected number of
    // sockets is taken from the resolver and not written down.
    size_t expect = our_lookup(addr, &error_abort).size();
    ZIONetListener *l = zio_net_listener_new();
    // Set before the sockets are opened, and expected on each of them below.
    zio_net_listener_set_name(l, "listen-name");
    ASSERT_EQ(zio_net_listener_open_sync(l, addr, 4, &error_abort), 0);
    EXPECT_EQ(zio_net_listener_nsioc(l), expect);
    EXPECT_TRUE(zio_net_listener_is_connected(l));
    for (size_t i = 0; i < zio_net_listener_nsioc(l); i++) {
        EXPECT_STREQ(zio_net_listener_sioc(l, i)->parent.name, "listen-name");
        EXPECT_TRUE(zio_channel_has_feature(ZIO_CHANNEL(zio_net_listener_sioc(l, i)),
                                            ZIO_CHANNEL_FEATURE_LISTEN));
    }
    // An index equal to the count is one past the end and gives null without an error.
    EXPECT_EQ(zio_net_listener_sioc(l, expect), nullptr);
    Error *err = nullptr;
    // Index 5 is out of range as long as localhost has at most five addresses. Unlike the socket
    // getter above, this one reports an error.
    EXPECT_EQ(zio_net_listener_get_local_address(l, 5, &err), nullptr);
    EXPECT_EQ(take_error(&err), "Listener index out of range");

    zio_net_listener_disconnect(l);
    EXPECT_FALSE(zio_net_listener_is_connected(l));
    EXPECT_EQ(zio_net_listener_nsioc(l), expect); // still held, closed
    // A closed socket channel is recognised by its descriptor of -1, while the object itself can
    // still be reached through the listener.
    EXPECT_EQ(zio_net_listener_sioc(l, 0)->fd, -1);
    object_unref(OBJECT(l));
    zapi_free_SocketAddress(addr);
}

TEST_F(ListenerTest, PortTakenOnEveryAddressFailsWithTheFirstError)
{
    ZIONetListener *first = zio_net_listener_new();
    SocketAddress *any = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_net_listener_open_sync(first, any, 1, &error_abort), 0);
    // The address now names the real port, which first keeps occupied until the end of the test.
    SocketAddress *taken = address_of(first, 0);

    ZIONetListener *second = zio_net_listener_new();
    Error *err = nullptr;
    EXPECT_EQ(zio_net_listener_open_sync(second, taken, 1, &err), -1);
    EXPECT_EQ(take_error(&err), "Failed to find an available port: Address already in use");
    // A failed open leaves nothing behind, which is also why second can be used again further
    // down.
    EXPECT_EQ(zio_net_listener_nsioc(second), 0u);
    EXPECT_FALSE(zio_net_listener_is_connected(second));

    // Two addresses, both taken: still one error, the first address's.
    SocketAddress *both = inet_address("localhost", taken->u.inet.port);
    // This part needs localhost to have both an IPv4 and an IPv6 address; elsewhere it is skipped.
    if (our_lookup(both, &error_abort).size() == 2) {
        SocketAddress *v6 = inet_address("::1", taken->u.inet.port);
        ZIONetListener *third = zio_net_listener_new();
        // The IPv4 side of the port is held by first, and this takes the IPv6 side. If that port
        // cannot be had on ::1, the case cannot be set up and is left out, hence the null error
        // pointer.
        if (zio_net_listener_open_sync(third, v6, 1, nullptr) == 0) {
            EXPECT_EQ(zio_net_listener_open_sync(second, both, 1, &err), -1);
            EXPECT_EQ(take_error(&err), "Failed to find an available port: Address already in use");
        }
        object_unref(OBJECT(third));
        zapi_free_SocketAddress(v6);
    }
    for (auto *o : {first, second}) {
        object_unref(OBJECT(o));
    }
    for (auto *a : {any, taken, both}) {
        zapi_free_SocketAddress(a);
    }
}

// Serves as the callback's data and as the owner of the accepted channels: each entry in got
// carries one reference, dropped by the destructor. It has to outlive the callback that points to
// it.
struct Clients {
    std::vector<ZIOChannelSocket *> got;
    int notified = 0;
    ~Clients()
    {
        for (auto *c : got) {
            object_unref(OBJECT(c));
        }
    }
};

void keep_client(ZIONetListener *, ZIOChannelSocket *sioc, gpointer data)
{
    // The vector needs a reference of its own to keep the channel beyond the callback.
    object_ref(OBJECT(sioc));
    static_cast<Clients *>(data)->got.push_back(sioc);
}

void count_notify(gpointer data)
{
    // The count lands in the data the callback was registered with, so a test can tell which
    // registration was given up.
    static_cast<Clients *>(data)->notified++;
}

TEST_F(ListenerTest, BothAcceptModesHandClientsToTheCallback)
{
    // A fresh listener is used for each mode, so no watch of the first round can serve the second.
    for (bool aio : {false, true}) {
        SCOPED_TRACE(aio ? "AioContext" : "GLib");
        ZIONetListener *l = zio_net_listener_new();
        SocketAddress *any = inet_address("127.0.0.1", "0");
        ASSERT_EQ(zio_net_listener_open_sync(l, any, 4, &error_abort), 0);
        SocketAddress *there = address_of(l, 0);
        Clients clients;
        if (aio) {
            zio_net_listener_set_client_aio_func(l, keep_client, &clients, nullptr);
            EXPECT_EQ(l->aio_context, zuvo_get_aio_context());
        } else {
            zio_net_listener_set_client_func(l, keep_client, &clients, nullptr);
            EXPECT_NE(zio_net_listener_sioc(l, 0)->parent.parent.ref, 0u);
        }
        // Both clients connect before the main loop runs and wait in the listen queue, which has
        // room for 4.
        ZIOChannelSocket *c1 = connect_to(there);
        ZIOChannelSocket *c2 = connect_to(there);
        EXPECT_TRUE(run_until([&] { return clients.got.size() == 2; }));
        // Each accepted channel talks to its client, in either direction.
        for (size_t i = 0; i < clients.got.size(); i++) {
            char b = 0;
            // One byte is enough to prove the pairing: if the accepted channel belonged to another
            // client, the read on peer would not get it.
            ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(clients.got[i]), "k", 1, &error_abort), 0);
            ZIOChannelSocket *peer = i == 0 ? c1 : c2;
            // The accept order follows the connect order on one socket.
            EXPECT_EQ(zio_channel_read_all(ZIO_CHANNEL(peer), &b, 1, &error_abort), 0);
            EXPECT_EQ(b, 'k');
        }
        // Removing the callback stops accepting.
        zio_net_listener_set_client_func(l, nullptr, nullptr, nullptr);
        // The connect still succeeds because the socket goes on listening; the client just stays
        // in the queue, and got keeps its 2 entries.
        ZIOChannelSocket *c3 = connect_to(there);
        for (int i = 0; i < 5; i++) {
            main_loop_wait(true);
        }
        EXPECT_EQ(clients.got.size(), 2u);
        for (auto *o : {c1, c2, c3}) {
            object_unref(OBJECT(o));
        }
        object_unref(OBJECT(l));
        zapi_free_SocketAddress(any);
        zapi_free_SocketAddress(there);
    }
}

TEST_F(ListenerTest, NotifierRunsOncePerChangeNeverForIdenticalValues)
{
    ZIONetListener *l = zio_net_listener_new();
    SocketAddress *any = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_net_listener_open_sync(l, any, 1, &error_abort), 0);
    Clients a, b;
    zio_net_listener_set_client_func(l, keep_client, &a, count_notify);
    // Function, data and notifier are the same as before, so the call changes nothing and must not
    // run the notifier: running it would release data that is still in use.
    zio_net_listener_set_client_func(l, keep_client, &a, count_notify);
    EXPECT_EQ(a.notified, 0);
    // The data differs, so the old registration ends and its notifier runs with &a. The new one
    // has not ended yet, and b stays at 0.
    zio_net_listener_set_client_func(l, keep_client, &b, count_notify);
    EXPECT_EQ(a.notified, 1);
    EXPECT_EQ(b.notified, 0);
    // Another context with the same callback is a change too.
    GMainContext *ctx = g_main_context_new();
    zio_net_listener_set_client_func_full(l, keep_client, &b, count_notify, ctx);
    EXPECT_EQ(b.notified, 1);
    zio_net_listener_set_client_func_full(l, keep_client, &b, count_notify, ctx);
    EXPECT_EQ(b.notified, 1);
    // Clearing the callback ends the registration as well, which brings b to 2 while a stays at 1.
    zio_net_listener_set_client_func(l, nullptr, nullptr, nullptr);
    EXPECT_EQ(b.notified, 2);
    EXPECT_EQ(a.notified, 1);

    // Finalising runs the notifier of the callback still set.
    Clients c;
    // Setting, clearing and setting again gives one notification: the clearing ends the first
    // registration, and the second one starts from no callback, so nothing is given up by it.
    zio_net_listener_set_client_func(l, keep_client, &c, count_notify);
    zio_net_listener_set_client_func(l, nullptr, nullptr, nullptr);
    zio_net_listener_set_client_func(l, keep_client, &c, count_notify);
    EXPECT_EQ(c.notified, 1);
    // The GLib watch holds the listener: drop the callback's watch first.
    object_ref(OBJECT(l));
    zio_net_listener_disconnect(l);
    object_unref(OBJECT(l));
    object_unref(OBJECT(l));
    EXPECT_EQ(c.notified, 2);
    g_main_context_unref(ctx);
    zapi_free_SocketAddress(any);
}

TEST_F(ListenerTest, WaitClientReturnsTheFirstAndDropsTheSecond)
{
    // Two listening sockets, one client each, both waiting before the call:
    // one accept runs per socket in the same iteration.
    ZIONetListener *l = zio_net_listener_new();
    SocketAddress *any = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_net_listener_open_sync(l, any, 1, &error_abort), 0);
    // Opening again adds to the set and does not replace it. Port 0 makes the kernel choose anew,
    // so the two sockets do not collide.
    ASSERT_EQ(zio_net_listener_open_sync(l, any, 1, &error_abort), 0);
    ASSERT_EQ(zio_net_listener_nsioc(l), 2u);
    Clients watched;
    // This callback is meant to be out of action during the wait and back in force afterwards;
    // both are checked below.
    zio_net_listener_set_client_func(l, keep_client, &watched, nullptr);
    SocketAddress *a0 = address_of(l, 0), *a1 = address_of(l, 1);
    ZIOChannelSocket *c0 = connect_to(a0);
    ZIOChannelSocket *c1 = connect_to(a1);

    // The returned channel belongs to the test, which drops it with the others at the end.
    ZIOChannelSocket *first = zio_net_listener_wait_client(l);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(watched.got.empty());
    // One of the two clients was returned; the other reads end of stream.
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(first), "w", 1, &error_abort), 0);
    // It is not known yet which client was chosen, and a blocking read could not be given a
    // deadline, so c0 is polled.
    ASSERT_TRUE(zio_channel_set_blocking(ZIO_CHANNEL(c0), false, &error_abort));
    char b = 0;
    ZIOChannelSocket *winner = nullptr, *loser = nullptr;
    int64_t deadline = g_get_monotonic_time() + kIoTestDeadlineUs;
    while (!winner && g_get_monotonic_time() < deadline) {
        // The result decides for both clients: 1 means c0 got the byte and won, 0 means its
        // connection was closed and c1 won, and a negative value means nothing has arrived yet.
        ssize_t n = zio_channel_read(ZIO_CHANNEL(c0), &b, 1, &error_abort);
        if (n == 1) {
            winner = c0, loser = c1;
        } else if (n == 0) {
            winner = c1, loser = c0;
        } else {
            g_usleep(1000);
        }
    }
    ASSERT_NE(winner, nullptr);
    // The remaining reads should wait for their data, so both channels go back to blocking mode.
    ASSERT_TRUE(zio_channel_set_blocking(ZIO_CHANNEL(winner), true, &error_abort));
    ASSERT_TRUE(zio_channel_set_blocking(ZIO_CHANNEL(loser), true, &error_abort));
    // If c0 won, the polling loop has already put the byte into b. If c1 won, its byte is still
    // unread and is fetched here.
    if (winner == c1) {
        EXPECT_EQ(zio_channel_read_all(ZIO_CHANNEL(c1), &b, 1, &error_abort), 0);
    }
    EXPECT_EQ(b, 'w');
    // This variant returns 0 for an end of stream before the first byte, which is how the dropped
    // client learns that its connection was closed.
    EXPECT_EQ(zio_channel_read_all_eof(ZIO_CHANNEL(loser), &b, 1, &error_abort), 0);

    // The normal watches are back afterwards.
    ZIOChannelSocket *later = connect_to(a0);
    EXPECT_TRUE(run_until([&] { return watched.got.size() == 1; }));
    for (auto *o : {first, c0, c1, later}) {
        object_unref(OBJECT(o));
    }
    // Taken off while watched still exists, since the callback writes through a pointer to it, and
    // before the unref, since the watch keeps the listener alive.
    zio_net_listener_set_client_func(l, nullptr, nullptr, nullptr);
    object_unref(OBJECT(l));
    for (auto *a : {any, a0, a1}) {
        zapi_free_SocketAddress(a);
    }
}

TEST_F(ListenerTest, ThousandAcceptCyclesLeaveTheDescriptorCountUnchanged)
{
    ZIONetListener *l = zio_net_listener_new();
    std::string path = zuvo_test_tmpdir() + "/cycles.sock";
    SocketAddress *addr = unix_address(path);
    ASSERT_EQ(zio_net_listener_open_sync(l, addr, 8, &error_abort), 0);
    Clients clients;
    zio_net_listener_set_client_func(l, keep_client, &clients, nullptr);
    // One cycle first, so that lazily opened descriptors are counted.
    int before = 0;
    // Runs 1001 cycles. The count is taken at the start of cycle 1, so cycle 0 is the warm-up and
    // 1000 cycles are measured; one descriptor lost in each would raise the final count by 1000.
    for (int i = 0; i <= 1000; i++) {
        if (i == 1) {
            before = zuvo_test_open_descriptors();
        }
        ZIOChannelSocket *c = connect_to(addr);
        // Stops the test at the first cycle that gets no client, so a failure does not wait out
        // the deadline a thousand times.
        ASSERT_TRUE(run_until([&] { return clients.got.size() == 1; })) << i;
        // The reference taken by keep_client is dropped by hand, and the vector is emptied so that
        // its destructor does not drop it again and the next cycle starts from size 0.
        object_unref(OBJECT(clients.got[0]));
        clients.got.clear();
        object_unref(OBJECT(c));
    }
    // The listener is still open at both counts, so its own socket cancels out.
    EXPECT_EQ(zuvo_test_open_descriptors(), before);
    zio_net_listener_set_client_func(l, nullptr, nullptr, nullptr);
    object_unref(OBJECT(l));
    // With the listener gone, its socket file has to be gone from the file system as well.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    zapi_free_SocketAddress(addr);
}

} // namespace
