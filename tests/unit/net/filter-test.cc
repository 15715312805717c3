// The network filters as "-object" creates them: attaching and placing a
// filter on a back end with its refusals, the status hook, handing a packet
// on after a filter, failover; the buffer's release on the virtual clock,
// the dump's pcap file read back by tcpdump, and the mirror and redirector
// talking length-prefixed records with a peer on a unix socket.
#include "net-test-util.h"
#include "../chardev/chardev-setup.h"

#include "migration/colo.h"
#include "net/filter.h"
#include "net/record.h"
#include "system/accel-ops.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zom/object_interfaces.h"
#include "zom/zom-test-util.h"
#include "test-util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace
{

#define TYPE_PROBE_FILTER "probe-filter"

// Each probe appends to this one log in the order it is called, as "tx:<id>" or "rx:<id>", so one
// comparison checks which filters ran, in what order and in which direction. SetUp() empties it,
// and a test that sends several rounds clears it between them.
std::vector<std::string> probe_log;

// The parent state has to stay the first member: the same address is cast between Object,
// NetFilterState and ProbeFilter. Tests that set no answer rely on it starting at 0, which lets a
// packet travel on.
struct ProbeFilter {
    NetFilterState parent;
    ssize_t answer;
    int status_changes;
};

// A packet counts as "tx" when the back end the filter sits on sent it, and as "rx" when it comes
// from the other side, so a NIC's packet is logged as "rx". A return of 0 passes the packet on;
// any other answer ends its way and becomes the sender's result.
ssize_t probe_receive(NetFilterState *nf, NetClientState *sender, unsigned, const struct iovec *,
                      int, NetPacketSent *)
{
    ProbeFilter *p = reinterpret_cast<ProbeFilter *>(nf);
    probe_log.push_back(std::string(sender == nf->netdev ? "tx:" : "rx:") +
                        object_get_canonical_path_component(OBJECT(nf)));
    return p->answer;
}

// Only counts the call and leaves the error unset, so the probe never objects to a change of
// status.
void probe_status_changed(NetFilterState *nf, Error **)
{
    reinterpret_cast<ProbeFilter *>(nf)->status_changes++;
}

void probe_class_init(ObjectClass *oc, const void *)
{
    NetFilterClass *nfc = NETFILTER_CLASS(oc);
    nfc->receive_iov = probe_receive;
    nfc->status_changed = probe_status_changed;
}

// Passed as a template argument to zom_test_register_once() in SetUp(), because SetUp() runs for
// every test while the type is to be registered once per process.
void register_probe()
{
    static const TypeInfo probe = {.name = TYPE_PROBE_FILTER,
                                   .parent = TYPE_NETFILTER,
                                   .instance_size = sizeof(ProbeFilter),
                                   .class_init = probe_class_init};
    type_register_static(&probe);
}

// The virtual clock under the test's control, as with the test
// accelerator, until the test ends.
void take_the_clock()
{
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(reinterpret_cast<AccelOpsClass *>(oc));
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
}

// A unix socket in the test's folder and a client connected to it.
int unix_connect(const std::string &path)
{
    // The caller owns the descriptor and gets it even when connecting failed. The check is an
    // EXPECT because a fatal gtest assertion needs a function that returns void.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
    return fd;
}

// A hang-up also makes poll() return 1, so true does not promise data: read_n() still has to
// handle a read of 0 bytes. With a short wait, false serves as proof that nothing was sent.
bool readable(int fd, int ms)
{
    struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, ms) == 1;
}

// Builds the bytes expected on the wire: a 4-byte length, an optional 4-byte virtio-net header
// length, then the frame. A 60-byte frame with a header length of 10 gives 4 + 4 + 60 = 68 bytes,
// and the first field still says 60. The default of -1 leaves the second field out, so 0 stays
// usable as a length.
Bytes record_of(const Bytes &frame, int vnet_hdr_len = -1)
{
    Bytes r(4);
    net_record_header(r.data(), frame.size());
    if (vnet_hdr_len >= 0) {
        r.resize(8);
        net_record_header(r.data() + 4, vnet_hdr_len);
    }
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
}

// Appends the exit status as "rc=N" behind the command's standard output, so one string serves for
// checking both. If the command cannot be started the result is empty, without an "rc=" part.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) {
        out += buf;
    }
    if (p) {
        out += "rc=" + std::to_string(WEXITSTATUS(pclose(p)));
    }
    return out;
}

// The fixture remembers the ids of objects and chardevs and the sockets a test opens, so that
// TearDown() can release them even when an assertion left the test early.
class NetFilterTest : public NetTest
{
  protected:
    void SetUp() override
    {
        NetTest::SetUp();
        // Without this, a write to a socket whose other end has closed would kill the whole test
        // process instead of returning an error.
        signal(SIGPIPE, SIG_IGN);
        chardev_test_register();
        zom_test_register_once<register_probe>();
        // Held from here until the last line of TearDown(), so test bodies and helpers call into
        // the network and object code with the lock already taken.
        bzl_lock();
        probe_log.clear();
    }
    void TearDown() override
    {
        // Filters go first, because they refer to both the back ends and the chardevs; the base
        // class then clears up the network side, and the chardevs follow once nothing uses them.
        for (const std::string &id : objects) {
            // The lookup is needed because add() also records the ids of refused objects, may
            // record one id many times, and tests delete some filters themselves. Deleting an
            // absent id with error_abort would end the process.
            if (object_resolve_path_component(object_get_objects_root(), id.c_str())) {
                user_creatable_del(id.c_str(), &error_abort);
            }
        }
        for (int fd : fds) {
            close(fd);
        }
        // Undoes take_the_clock(). It runs after every test, including those that never took the
        // clock.
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, false);
        cpus_unregister_accel_for_test();
        NetTest::TearDown();
        for (const std::string &id : chardevs) {
            if (Chardev *chr = zuvo_chr_find(id.c_str())) {
                object_unparent(OBJECT(chr));
            }
        }
        bzl_unlock();
    }
    // Creates an object from its "-object" text; the error text or "".
    std::string add(const std::string &text, ErrorClass *cls = nullptr)
    {
        Error *err = nullptr;
        // The two adjacent literals join into "probe-filter,", so the text must begin with exactly
        // that type name followed by a comma to take the probe's own path.
        if (text.starts_with(TYPE_PROBE_FILTER ",")) {
            add_probe(text, &err);
        } else {
            user_creatable_add_from_str(text.c_str(), &err);
        }
        // Takes the first "id=" in the text, so the object's own id has to stand before any
        // "position=id=...". For "probe-filter,id=a,netdev=be" it is found at 13 and the next
        // comma at 17, giving 17 - 13 - 3 = 1 character, "a". Without a later comma the count is
        // huge and substr() stops at the end of the text.
        size_t at = text.find("id=");
        if (at != std::string::npos) {
            objects.push_back(text.substr(at + 3, text.find(',', at) - at - 3));
        }
        if (!err) {
            return "";
        }
        std::string s = error_get_pretty(err);
        // The class is read here, and the message was copied into a string above, because both
        // belong to the error that is about to be freed.
        if (cls) {
            *cls = error_get_class(err);
        }
        error_free(err);
        return s;
    }
    // The probe type is the test's own and has no place in the schema:
    // its properties are set one by one, as the option's parser would.
    void add_probe(const std::string &text, Error **errp)
    {
        // This function holds one reference throughout. Adding the object as a child gives the
        // tree its own, so the final unref leaves a completed filter alive, while after a failed
        // completion the unparent and that unref together free it.
        Object *o = object_new(TYPE_PROBE_FILTER);
        std::string id;
        g_auto(GStrv) parts = g_strsplit(text.c_str(), ",", -1);
        for (int i = 1; parts[i]; i++) {
            // The limit of 2 splits at the first "=" only: "position=id=b" becomes the key
            // "position" with the value "id=b".
            g_auto(GStrv) kv = g_strsplit(parts[i], "=", 2);
            // The id is not set as a property; it is kept as the child name for when the object
            // joins the tree.
            if (!strcmp(kv[0], "id")) {
                id = kv[1];
            } else if (!object_property_parse(o, kv[0], kv[1], errp)) {
                object_unref(o);
                return;
            }
        }
        // The object joins the tree before it is completed, so a refusal at completion has to take
        // it out again. The refusal tests look for exactly that.
        object_property_add_child(object_get_objects_root(), id.c_str(), o);
        if (!user_creatable_complete(USER_CREATABLE(o), errp)) {
            object_unparent(o);
        }
        object_unref(o);
    }
    // Probes a, b and c at the tail of back end "be".
    bool add_abc()
    {
        // The chain of && stops at the first filter that fails. With no position given each one
        // lands at the tail, so the order of the calls yields a, b, c.
        return add("probe-filter,id=a,netdev=be") == "" &&
               add("probe-filter,id=b,netdev=be") == "" && add("probe-filter,id=c,netdev=be") == "";
    }
    Object *obj(const char *id)
    {
        return object_resolve_path_component(object_get_objects_root(), id);
    }
    std::string prop(const char *id, const char *name)
    {
        // The property's text is freed when this function returns; the returned string is a copy.
        // A missing object or property is a mistake in the test and ends it through error_abort.
        g_autofree char *value = object_property_get_str(obj(id), name, &error_abort);
        return value;
    }
    // The cast is unchecked, so the id must name an existing filter of the probe type.
    ProbeFilter *probe(const char *id) { return reinterpret_cast<ProbeFilter *>(obj(id)); }
    std::vector<std::string> chain(NetClientState *nc)
    {
        // Lists the ids from head to tail. That is the order in which the back end's own packets
        // meet the filters; packets coming to the back end meet them in reverse.
        std::vector<std::string> names;
        NetFilterState *nf;
        ZTAILQ_FOREACH(nf, &nc->filters, next)
        {
            names.push_back(object_get_canonical_path_component(OBJECT(nf)));
        }
        return names;
    }
    // A listening unix socket chardev LABEL; returns its path.
    std::string listener(const std::string &label)
    {
        std::string path = zuvo_test_tmpdir() + "/" + label + ".sock";
        // A socket file left at this path would make binding fail. With "wait=off" the chardev is
        // created without waiting for a client, which connects later through peer().
        unlink(path.c_str());
        chardev_test_create("socket,id=" + label + ",path=" + path + ",server=on,wait=off",
                            &error_abort);
        chardevs.push_back(label);
        return path;
    }
    int peer(const std::string &path)
    {
        int fd = unix_connect(path);
        fds.push_back(fd);
        // The connection can succeed from the listen queue before the chardev has accepted it.
        // These rounds of the main loop let it do so, so that records sent next find a client.
        spin();
        return fd;
    }
    // Gives pending events a fixed number of rounds, by default 20 with a pause of 1 ms each. It
    // suits tests that expect nothing to happen; where a result is awaited, loop_until() returns
    // sooner.
    void spin(int rounds = 20)
    {
        for (int i = 0; i < rounds; i++) {
            main_loop_wait(true);
            g_usleep(1000);
        }
    }
    template <typename P> bool loop_until(P pred, int ms = 3000)
    {
        // Each round sleeps about 2 ms, so the default of 3000 means up to 1500 rounds, plus the
        // time the main loop takes. The predicate runs several times per round and must have no
        // side effects.
        for (int i = 0; i < ms / 2 && !pred(); i++) {
            main_loop_wait(true);
            if (!pred()) {
                g_usleep(2000);
            }
        }
        return pred();
    }
    // Reads exactly N bytes from FD (or what came within a second).
    static Bytes read_n(int fd, size_t n)
    {
        Bytes b(n);
        size_t got = 0;
        // The second of waiting starts anew for each piece that arrives. On a timeout, end of file
        // or error the result is shorter than asked, so the caller's comparison fails instead of
        // the test hanging.
        while (got < n && readable(fd, 1000)) {
            ssize_t r = read(fd, b.data() + got, n - got);
            if (r <= 0) {
                break;
            }
            got += r;
        }
        b.resize(got);
        return b;
    }
    std::vector<std::string> objects;
    std::vector<std::string> chardevs;
    std::vector<int> fds;
};

} // namespace

// ---- Framework -------------------------------------------------------------------------

TEST_F(NetFilterTest, QueueChoosesWhichTrafficAFilterSees)
{
    struct Case {
        const char *queue;
        std::vector<std::string> seen;
    } cases[] = {
        {"all", {"rx:p", "tx:p"}},
        {"rx", {"rx:p"}},
        {"tx", {"tx:p"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.queue);
        Recorder rb;
        NetClientState *be = new_backend(&rb, "be");
        TestNic *n = nic("n", be);
        ASSERT_EQ(add(std::string("probe-filter,id=p,netdev=be,queue=") + c.queue), "");
        Bytes f = frame_of(60);
        // The NIC sends first, which is why the "all" case expects "rx:p" ahead of "tx:p".
        zuvo_send_packet(n->nc(), f.data(), 60);
        zuvo_send_packet(be, f.data(), 60);
        EXPECT_EQ(probe_log, c.seen);
        // Passed on both ways.
        EXPECT_EQ(rb.frames.size(), 1u);
        EXPECT_EQ(n->rec.frames.size(), 1u);
        probe_log.clear();
        // Every case uses the ids "p", "n" and "be" again, so all three are removed before the
        // next round, the filter before the clients it works with.
        user_creatable_del("p", &error_abort);
        drop_nic(n);
        zuvo_del_net_client(be);
    }
}

TEST_F(NetFilterTest, PositionPlacesFiltersAndPacketsMeetThemInOrder)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    ASSERT_TRUE(add_abc());
    Bytes f = frame_of(60);
    zuvo_send_packet(be, f.data(), 60);
    zuvo_send_packet(n->nc(), f.data(), 60);
    EXPECT_EQ(probe_log,
              (std::vector<std::string>{"tx:a", "tx:b", "tx:c", "rx:c", "rx:b", "rx:a"}));

    ASSERT_EQ(add("probe-filter,id=d,netdev=be,position=id=b,insert=before"), "");
    ASSERT_EQ(add("probe-filter,id=e,netdev=be,position=id=b,insert=behind"), "");
    ASSERT_EQ(add("probe-filter,id=h,netdev=be,position=head"), "");
    // Starting from a, b, c: d goes before b, giving a, d, b, c; e goes behind b, giving a, d, b,
    // e, c; h then takes the head.
    EXPECT_EQ(chain(be), (std::vector<std::string>{"h", "a", "d", "b", "e", "c"}));
    EXPECT_EQ(prop("d", "insert"), "before");
    EXPECT_EQ(prop("e", "insert"), "behind");
}

TEST_F(NetFilterTest, CompletionRefusals)
{
    Recorder r1, r2, r3, r4;
    NetClientState *be = new_backend(&r1, "be");
    NetClientState *other = new_backend(&r2, "other");
    // Two queues of one back end share its name.
    new_backend(&r3, "mq");
    new_backend(&r4, "mq");
    // The NIC's name is there for the "netdev=n" row: a client of that name exists, yet it is
    // refused because it is not a back end.
    nic("n", be);
    ASSERT_EQ(add("probe-filter,id=a,netdev=be"), "");
    // This filter and the authz object below give the "position=id=" rows three distinct failures:
    // an id that does not exist, a filter on another back end, and an object that is no filter at
    // all.
    ASSERT_EQ(add("probe-filter,id=o,netdev=other"), "");
    ASSERT_EQ(add("authz-simple,id=notafilter,identity=x"), "");
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"probe-filter,id=x", "Parameter 'netdev' is required"},
        {"probe-filter,id=x,netdev=nope", "Parameter 'netdev' expects a network backend id"},
        {"probe-filter,id=x,netdev=n", "Parameter 'netdev' expects a network backend id"},
        {"probe-filter,id=x,netdev=mq", "multiqueue is not supported"},
        {"probe-filter,id=x,netdev=be,position=middle",
         "Parameter 'position' expects 'head', 'tail' or 'id=<id>'"},
        {"probe-filter,id=x,netdev=be,position=id=",
         "Parameter 'position' expects 'head', 'tail' or 'id=<id>'"},
        {"probe-filter,id=x,netdev=be,position=id=ghost", "filter 'ghost' not found"},
        {"probe-filter,id=x,netdev=be,position=id=o", "filter 'o' belongs to a different netdev"},
        {"probe-filter,id=x,netdev=be,position=id=notafilter",
         "object 'notafilter' is not a network filter"},
        {"probe-filter,id=x,netdev=be,insert=middle",
         "Invalid value for netfilter insert, should be 'before' or 'behind'"},
        {"probe-filter,id=x,netdev=be,status=maybe",
         "Invalid value for netfilter status, should be 'on' or 'off'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(add(c.text), c.error);
        // All rows use the id "x", so a refused filter must leave no object behind before the next
        // row tries it.
        EXPECT_EQ(obj("x"), nullptr);
    }
    EXPECT_EQ(chain(be), std::vector<std::string>{"a"});
    EXPECT_EQ(chain(other), std::vector<std::string>{"o"});
}

// Every filter type names its back end in its options: one without
// "netdev" is refused while its options are read, as a missing member,
// and nothing is created; the same options with it attach the filter.
TEST_F(NetFilterTest, EveryFilterTypeRequiresItsBackEndInItsOptions)
{
    take_the_clock();
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    chardev_test_create("null,id=nul0", &error_abort);
    chardevs.push_back("nul0");
    chardev_test_create("null,id=nul1", &error_abort);
    chardevs.push_back("nul1");
    const std::string options[] = {
        "filter-buffer,id=f0,interval=1000",
        "filter-dump,id=f1,file=" + zuvo_test_tmpdir() + "/netdev.pcap",
        "filter-mirror,id=f2,outdev=nul0",
        "filter-redirector,id=f3,indev=nul1",
        "filter-rewriter,id=f4",
        "filter-replay,id=f5",
    };
    for (const std::string &o : options) {
        SCOPED_TRACE(o);
        // The wording differs from the probe's "is required" because these texts go through the
        // ordinary option parser, which refuses them while reading, whereas add_probe() sets
        // single properties and only fails at completion.
        EXPECT_EQ(add(o), "Parameter 'netdev' is missing");
        // Cuts two characters after "id=", which fits because all the ids in this list have that
        // length.
        EXPECT_EQ(obj(o.substr(o.find("id=") + 3, 2).c_str()), nullptr);
    }
    EXPECT_TRUE(chain(be).empty());
    for (const std::string &o : options) {
        SCOPED_TRACE(o);
        EXPECT_EQ(add(o + ",netdev=be"), "");
    }
    EXPECT_EQ(chain(be), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5"}));
}

TEST_F(NetFilterTest, StatusHookRunsOnRealChangesAndAnOffFilterIsSkipped)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    ASSERT_EQ(add("probe-filter,id=a,netdev=be"), "");
    ASSERT_EQ(add("probe-filter,id=b,netdev=be"), "");
    // Any non-zero answer takes the packet, so while this filter is on, neither b nor the NIC
    // would see one. That makes a skipped filter visible below.
    probe("a")->answer = 60; // takes packets while on
    object_property_set_str(obj("a"), "status", "on", &error_abort);
    // The filter starts switched on, so setting "on" is no change. The two "off" calls that follow
    // count as one, and the final "on" makes it 2.
    EXPECT_EQ(probe("a")->status_changes, 0);
    object_property_set_str(obj("a"), "status", "off", &error_abort);
    object_property_set_str(obj("a"), "status", "off", &error_abort);
    EXPECT_EQ(probe("a")->status_changes, 1);
    EXPECT_EQ(prop("a", "status"), "off");
    Bytes f = frame_of(60);
    // The result of 60 alone proves little, since a's answer would also be 60. The log with only b
    // in it and the frame at the NIC show that a was skipped.
    EXPECT_EQ(zuvo_send_packet(be, f.data(), 60), 60);
    EXPECT_EQ(probe_log, std::vector<std::string>{"tx:b"});
    EXPECT_EQ(n->rec.frames.size(), 1u);
    object_property_set_str(obj("a"), "status", "on", &error_abort);
    EXPECT_EQ(probe("a")->status_changes, 2);
}

TEST_F(NetFilterTest, PassToNextContinuesAfterTheFilterIntoThePeersQueue)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    ASSERT_TRUE(add_abc());
    Bytes f = frame_of(70, 7);
    // The same vector is passed to every call. The first argument, the sender, decides the
    // direction: from the back end the walk goes on towards the tail, from the NIC towards the
    // head.
    struct iovec iov = {f.data(), f.size()};
    // After b, outbound: c, then the NIC.
    EXPECT_EQ(zuvo_netfilter_pass_to_next(be, 0, &iov, 1, obj("b")), 70);
    EXPECT_EQ(probe_log, std::vector<std::string>{"tx:c"});
    ASSERT_EQ(n->rec.frames.size(), 1u);
    EXPECT_EQ(n->rec.frames[0], f);
    // After b, inbound: a, then the back end.
    probe_log.clear();
    EXPECT_EQ(zuvo_netfilter_pass_to_next(n->nc(), 0, &iov, 1, obj("b")), 70);
    EXPECT_EQ(probe_log, std::vector<std::string>{"rx:a"});
    EXPECT_EQ(rb.frames.size(), 1u);
    // A later filter that takes it ends the way with its answer.
    probe("c")->answer = -5;
    // Starting after a, the packet passes b, whose answer is 0, and c ends its way with -5, so the
    // NIC's count stays at 1.
    EXPECT_EQ(zuvo_netfilter_pass_to_next(be, 0, &iov, 1, obj("a")), -5);
    EXPECT_EQ(n->rec.frames.size(), 1u);
    // The last filter: straight into the queue.  No peer: nothing, the size.
    probe_log.clear();
    // The walk starts after c, so c's answer of -5 is not asked for and the full size comes back.
    EXPECT_EQ(zuvo_netfilter_pass_to_next(be, 0, &iov, 1, obj("c")), 70);
    EXPECT_EQ(n->rec.frames.size(), 2u);
    drop_nic(n);
    EXPECT_EQ(zuvo_netfilter_pass_to_next(be, 0, &iov, 1, obj("a")), 70);
    EXPECT_EQ(zuvo_netfilter_pass_to_next(nullptr, 0, &iov, 1, obj("a")), 70);
    // Covers all three calls since the log was cleared: with no peer or no sender, even the
    // filters after a are not run.
    EXPECT_TRUE(probe_log.empty());
}

TEST_F(NetFilterTest, FailoverSwitchesEveryFilterOff)
{
    take_the_clock();
    Recorder rb;
    new_backend(&rb, "be");
    chardev_test_create("null,id=nul0", &error_abort);
    chardevs.push_back("nul0");
    chardev_test_create("null,id=nul1", &error_abort);
    chardevs.push_back("nul1");
    std::string pcap = zuvo_test_tmpdir() + "/failover.pcap";
    ASSERT_EQ(add("probe-filter,id=f0,netdev=be"), "");
    ASSERT_EQ(add("filter-buffer,id=f1,netdev=be,interval=1000"), "");
    ASSERT_EQ(add("filter-dump,id=f2,netdev=be,file=" + pcap), "");
    ASSERT_EQ(add("filter-mirror,id=f3,netdev=be,outdev=nul0"), "");
    ASSERT_EQ(add("filter-redirector,id=f4,netdev=be,indev=nul1"), "");
    ASSERT_EQ(add("filter-replay,id=f5,netdev=be"), "");
    // A checkpoint serves as the counter-check: it must leave the filters on, so that the "off"
    // seen below can only come from the failover event.
    colo_notify_filters_event(COLO_EVENT_CHECKPOINT, &error_abort);
    EXPECT_EQ(prop("f1", "status"), "on");
    colo_notify_filters_event(COLO_EVENT_FAILOVER, &error_abort);
    for (const char *id : {"f0", "f1", "f2", "f3", "f4", "f5"}) {
        EXPECT_EQ(prop(id, "status"), "off") << id;
    }
    // The failover runs the status hook just as setting the property does, and once only.
    EXPECT_EQ(probe("f0")->status_changes, 1);
}

TEST_F(NetFilterTest, DeletingAFilterInTheMiddleWhileTrafficFlows)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    ASSERT_TRUE(add_abc());
    Bytes f = frame_of(60);
    // b goes inside the delivery of a packet that passed it.
    rb.on_receive = [&](NetClientState *) {
        // The callback runs for each frame the back end receives, and only the first finds b still
        // there.
        if (obj("b")) {
            user_creatable_del("b", &error_abort);
        }
    };
    zuvo_send_packet(n->nc(), f.data(), 60);
    // Inbound order is c, b, a and then the back end, so all three have logged the packet by the
    // time b is deleted. The deletion happens inside the send call, which must still finish
    // properly.
    EXPECT_EQ(probe_log, (std::vector<std::string>{"rx:c", "rx:b", "rx:a"}));
    probe_log.clear();
    zuvo_send_packet(n->nc(), f.data(), 60);
    zuvo_send_packet(be, f.data(), 60);
    EXPECT_EQ(probe_log, (std::vector<std::string>{"rx:c", "rx:a", "tx:a", "tx:c"}));
    EXPECT_EQ(chain(be), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(rb.frames.size(), 2u);
    EXPECT_EQ(n->rec.frames.size(), 1u);
}

TEST_F(NetFilterTest, QueryRecordListsTheFiltersWithTheirProperties)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    ASSERT_EQ(add("filter-replay,id=r0,netdev=be,queue=rx"), "");
    // The record is owned by the caller and is freed below, after the last look at its strings.
    NetworkClientInfo *info = net_client_info(be);
    ASSERT_TRUE(info->filters);
    EXPECT_STREQ(info->filters->value->name, "r0");
    EXPECT_STREQ(info->filters->value->type, "filter-replay");
    // Searching for parts of the text keeps the test independent of the order in which the
    // properties are listed.
    EXPECT_NE(strstr(info->filters->value->info, "netdev=be"), nullptr);
    EXPECT_NE(strstr(info->filters->value->info, "queue=rx"), nullptr);
    EXPECT_NE(strstr(info->filters->value->info, "status=on"), nullptr);
    zapi_free_NetworkClientInfo(info);
    // The replay filter passes everything while nothing is recorded.
    TestNic *n = nic("n", be);
    Bytes f = frame_of(60);
    EXPECT_EQ(zuvo_send_packet(n->nc(), f.data(), 60), 60);
    EXPECT_EQ(rb.frames.size(), 1u);
}

// ---- filter-buffer ---------------------------------------------------------------------

TEST_F(NetFilterTest, BufferReleasesOnTheNextTickAndWhenSwitchedOff)
{
    take_the_clock();
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    EXPECT_EQ(add("filter-buffer,id=buf0,netdev=be"),
              "Parameter 'interval' expects a non-zero interval");
    // Only a refusal is asked for here, not its wording. 4294967296 is 2^32, one more than an
    // unsigned 32-bit value can hold.
    EXPECT_NE(add("filter-buffer,id=buf0,netdev=be,interval=abc"), "");
    EXPECT_NE(add("filter-buffer,id=buf0,netdev=be,interval=4294967296"), "");
    EXPECT_EQ(obj("buf0"), nullptr);

    // The interval is in microseconds and the clock in nanoseconds, so 1000 means a tick at t0 +
    // 1000 * 1000. Advancing to t0 + 999 * 1000 stops one microsecond short, and nothing may have
    // been released.
    int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    ASSERT_EQ(add("filter-buffer,id=buf,netdev=be,interval=1000"), "");
    Error *err = nullptr;
    // Checks the property's setter on a living filter, a different path from the refusal at
    // creation. The old interval must stay in force, as the tick tested below shows.
    object_property_set_uint(obj("buf"), "interval", 0, &err);
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err),
                 "Property 'filter-buffer.interval' requires a positive value");
    error_free(err);

    Bytes f = frame_of(60);
    // The sender is told the full size at once although the packet is only held, so both
    // directions look delivered to their senders.
    EXPECT_EQ(zuvo_send_packet(be, f.data(), 60), 60);
    EXPECT_EQ(zuvo_send_packet(n->nc(), f.data(), 60), 60);
    zuvo_clock_advance_virtual_time(t0 + 999 * 1000);
    EXPECT_TRUE(n->rec.frames.empty());
    EXPECT_TRUE(rb.frames.empty());
    zuvo_clock_advance_virtual_time(t0 + 1000 * 1000);
    EXPECT_EQ(n->rec.frames.size(), 1u);
    EXPECT_EQ(rb.frames.size(), 1u);

    // Held again until switched off, then all at once.
    for (int i = 0; i < 3; i++) {
        zuvo_send_packet(be, f.data(), 60);
    }
    EXPECT_EQ(n->rec.frames.size(), 1u);
    // No time passes between the three sends and this call, so the release comes from the change
    // of status itself: 1 frame from before plus 3 held makes 4.
    object_property_set_str(obj("buf"), "status", "off", &error_abort);
    EXPECT_EQ(n->rec.frames.size(), 4u);
    // Off, it passes packets at once; on again it holds them.
    zuvo_send_packet(be, f.data(), 60);
    EXPECT_EQ(n->rec.frames.size(), 5u);
    object_property_set_str(obj("buf"), "status", "on", &error_abort);
    zuvo_send_packet(be, f.data(), 60);
    EXPECT_EQ(n->rec.frames.size(), 5u);
    // Deleting it releases what it holds.
    user_creatable_del("buf", &error_abort);
    EXPECT_EQ(n->rec.frames.size(), 6u);
}

// A NIC unplugged while the buffer holds what it sent: those packets go
// with it (released later they would reach the freed client); what the
// back end sent is still released, and the filter keeps working for the
// next NIC.
TEST_F(NetFilterTest, BufferDropsThePacketsOfANicThatGoesAway)
{
    take_the_clock();
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    ASSERT_EQ(add("filter-buffer,id=buf,netdev=be,interval=1000"), "");
    // The frames differ in length and content, so a frame that reaches the back end can be told
    // apart as the old NIC's or the new one's.
    Bytes f = frame_of(60), g = frame_of(61, 2);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(zuvo_send_packet(n->nc(), f.data(), 60), 60);
    }
    EXPECT_EQ(zuvo_send_packet(be, g.data(), 61), 61);
    EXPECT_TRUE(rb.frames.empty());
    drop_nic(n);
    zuvo_clock_advance_virtual_time(t0 + 1000 * 1000);
    EXPECT_TRUE(rb.frames.empty()) << "the unplugged NIC's frames were released";
    TestNic *n2 = nic("n2", be);
    EXPECT_EQ(zuvo_send_packet(n2->nc(), g.data(), 61), 61);
    // The second tick falls at t0 + 2 ms, which also shows that the timer goes on after a tick
    // that had nothing for the back end.
    zuvo_clock_advance_virtual_time(t0 + 2000 * 1000);
    ASSERT_EQ(rb.frames.size(), 1u);
    EXPECT_EQ(rb.frames[0], g);
    // Switched off with the NIC's frames waiting and the NIC gone: nothing.
    EXPECT_EQ(zuvo_send_packet(n2->nc(), f.data(), 60), 60);
    drop_nic(n2);
    // Switching off normally releases what is held, so an unchanged count shows that the frame
    // went away with its NIC.
    object_property_set_str(obj("buf"), "status", "off", &error_abort);
    EXPECT_EQ(rb.frames.size(), 1u);
}

// ---- filter-dump -----------------------------------------------------------------------

struct PcapRecord {
    // The order follows the 16-byte record header in the file, and read_pcap() fills the members
    // by position. Here caplen is the number of bytes stored and len the packet's full length.
    uint32_t sec, usec, caplen, len;
    Bytes data;
};

// Returns false if the file cannot be opened, its header does not match or a record's data is cut
// short. Records read up to then remain in the output, so the result has to be checked first.
static bool read_pcap(const std::string &path, uint32_t *snaplen, std::vector<PcapRecord> *out)
{
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) {
        return false;
    }
    uint32_t h[6];
    // The six words are read in the machine's own byte order. The second holds two 16-bit version
    // numbers: on a little-endian machine, major 2 lies in the low half and minor 4 in the high
    // half, hence 2 | 4 << 16.
    bool ok = fread(h, 4, 6, fp) == 6 && h[0] == 0xa1b2c3d4 && h[1] == (2 | 4 << 16) && h[2] == 0 &&
              h[3] == 0 && h[5] == 1;
    *snaplen = h[4];
    uint32_t r[4];
    // Fewer than four words left ends the loop without an error, as happens at the normal end of
    // the file.
    while (ok && fread(r, 4, 4, fp) == 4) {
        PcapRecord rec = {r[0], r[1], r[2], r[3], Bytes(r[2])};
        ok = r[2] <= r[3] && fread(rec.data.data(), 1, r[2], fp) == r[2];
        out->push_back(rec);
    }
    fclose(fp);
    return ok;
}

TEST_F(NetFilterTest, DumpWritesAPcapFileThatTcpdumpReads)
{
    take_the_clock();
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    std::string path = zuvo_test_tmpdir() + "/dump64.pcap";
    EXPECT_EQ(add("filter-dump,id=d1,netdev=be"), "dump filter needs 'file' property set!");
    EXPECT_EQ(add("filter-dump,id=d1,netdev=be,maxlen=0,file=" + path),
              "Property 'filter-dump.maxlen' doesn't take value '0'");
    EXPECT_EQ(add("filter-dump,id=d1,netdev=be,file=/nonexistent/x.pcap"),
              "Could not open '/nonexistent/x.pcap': No such file or directory");
    // This device opens without trouble and fails on writing, so the error shows that the filter
    // writes to the file while it is created, not first with a packet.
    EXPECT_EQ(add("filter-dump,id=d1,netdev=be,file=/dev/full"),
              "net dump write error: No space left on device");
    EXPECT_EQ(obj("d1"), nullptr);

    // With an empty mask the mode 0600 checked below can only come from the filter itself. The
    // mask belongs to the whole process and is put back at once.
    mode_t old = umask(0);
    ASSERT_EQ(add("filter-dump,id=d0,netdev=be,maxlen=64,file=" + path), "");
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(object_property_get_uint(obj("d0"), "maxlen", &error_abort), 64u);

    // An IPv4/UDP frame tcpdump can decode, 100 bytes, and a short one.
    Bytes udp = {0x52, 0x54, 0, 0x12, 0x34, 0x56, 0x52, 0x55, 0x0a, 0, 2, 2, 0x08, 0};
    Bytes ip = {0x45, 0,  0,  86, 0, 1, 0,    0,    64,   17,   0, 0,  10, 0,
                2,    15, 10, 0,  2, 2, 0x30, 0x39, 0x00, 0x35, 0, 66, 0,  0};
    udp.insert(udp.end(), ip.begin(), ip.end());
    // The headers take 14 + 28 = 42 bytes, and the filling makes the frame 100 long. That is more
    // than the maxlen of 64, so the record must show 64 stored bytes and a full length of 100.
    udp.resize(100, 0xab);
    int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    // One and a half seconds puts a fraction into the time stamp: counted from 0, 1500000000 /
    // 1000 = 1500000 microseconds, and modulo 1000000 that leaves 500000.
    zuvo_clock_advance_virtual_time(t0 + 1500000000LL);
    EXPECT_EQ(zuvo_send_packet(n->nc(), udp.data(), udp.size()), 100);
    Bytes small = frame_of(42, 3);
    EXPECT_EQ(zuvo_send_packet(be, small.data(), small.size()), 42);
    // A back end with a virtio-net header: the record leaves it out,
    // unless the packet is a raw frame.
    be->vnet_hdr_len = 12;
    // The packet is 12 + 42 = 54 bytes and its record must hold the last 42. The raw send that
    // follows has no header, and taking 12 bytes off it would wrongly leave 30.
    Bytes withhdr(12, 0xee);
    withhdr.insert(withhdr.end(), small.begin(), small.end());
    zuvo_send_packet(n->nc(), withhdr.data(), withhdr.size());
    zuvo_send_packet_raw(n->nc(), small.data(), small.size());
    be->vnet_hdr_len = 0;
    EXPECT_EQ(rb.frames.size(), 3u);
    EXPECT_EQ(n->rec.frames.size(), 1u);

    uint32_t snaplen = 0;
    std::vector<PcapRecord> recs;
    ASSERT_TRUE(read_pcap(path, &snaplen, &recs));
    EXPECT_EQ(snaplen, 64u);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].caplen, 64u);
    EXPECT_EQ(recs[0].len, 100u);
    EXPECT_EQ(recs[0].data, Bytes(udp.begin(), udp.begin() + 64));
    // The clock has not been moved since the packets were sent, so reading it now gives the time
    // they were recorded at.
    int64_t ns = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    EXPECT_EQ(recs[0].usec, (uint32_t)((ns / 1000) % 1000000));
    // These are the back end's frame, the one with a header and the raw one, and all three must
    // come out as the same 42 bytes.
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(recs[i].caplen, 42u) << i;
        EXPECT_EQ(recs[i].len, 42u) << i;
        EXPECT_EQ(recs[i].data, small) << i;
    }

    // Comes last, so that on a machine without the tool the checks of the file's bytes have
    // already been made.
    if (access("/usr/bin/tcpdump", X_OK) != 0) {
        GTEST_SKIP() << "tcpdump is not installed";
    }
    // popen() reads standard output only, so standard error is joined in; tcpdump reports what it
    // reads, with the snapshot length, there.
    std::string out = run("tcpdump -r " + path + " -nn -vv 2>&1");
    EXPECT_NE(out.find("snapshot length 64"), std::string::npos) << out;
    EXPECT_NE(out.find("10.0.2.15.12345 > 10.0.2.2.53"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

TEST_F(NetFilterTest, DumpStopsAtAFailedWriteAndPacketsKeepPassing)
{
    take_the_clock();
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    std::string path = zuvo_test_tmpdir() + "/full.pcap";
    ASSERT_EQ(add("filter-dump,id=d0,netdev=be,file=" + path), "");
    Bytes f = frame_of(100);
    zuvo_send_packet(n->nc(), f.data(), 100);
    // Room for a little more than one further record.
    struct rlimit saved, small = {24 + 2 * 116 + 50, RLIM_INFINITY};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Keeps the hard limit as it was, because an unprivileged process that lowers it could not
    // raise it again afterwards.
    small.rlim_max = saved.rlim_max;
    // By default, growing a file beyond the limit kills the process with this signal. Ignored, the
    // write fails with an error that the filter can handle.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    // The file has a 24-byte header and 16 + 100 = 116 bytes per record, so it stands at 140 and
    // the limit is 306. This record ends at 256 and fits, the next would end at 372 and fails, and
    // the third meets a dump that has stopped.
    zuvo_send_packet(n->nc(), f.data(), 100);
    zuvo_send_packet(n->nc(), f.data(), 100);
    zuvo_send_packet(n->nc(), f.data(), 100);
    std::string err = testing::internal::GetCapturedStderr();
    // The limit applies to every file the process writes, so it is lifted before any check can
    // report a failure.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_NE(err.find("network dump write error - stopping dump"), std::string::npos) << err;
    EXPECT_EQ(rb.frames.size(), 4u);
    // Stopped: nothing more is written even with room again.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    off_t size = st.st_size;
    zuvo_send_packet(n->nc(), f.data(), 100);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_EQ(rb.frames.size(), 5u);
}

// ---- filter-mirror and filter-redirector -----------------------------------------------

TEST_F(NetFilterTest, MirrorAndRedirectorSetUpRefusals)
{
    Recorder rb;
    new_backend(&rb, "be");
    // The one real chardev in this test. The last row claims it as input before failing on its
    // output, and the closing call can only succeed if that claim was given up.
    listener("ch0");
    struct Case {
        const char *text;
        const char *error;
        bool not_found;
    } cases[] = {
        {"filter-mirror,id=x,netdev=be", "filter-mirror parameter 'outdev' cannot be empty", true},
        {"filter-mirror,id=x,netdev=be,outdev=nope", "Device 'nope' not found", true},
        {"filter-redirector,id=x,netdev=be",
         "filter redirector needs 'indev' or 'outdev' at least one property set", false},
        {"filter-redirector,id=x,netdev=be,indev=ch0,outdev=ch0",
         "'indev' and 'outdev' could not be same for filter redirector", false},
        {"filter-redirector,id=x,netdev=be,indev=nope", "IN Device 'nope' not found", true},
        {"filter-redirector,id=x,netdev=be,indev=ch0,outdev=nope", "OUT Device 'nope' not found",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Each row starts from the generic class, so the comparison below depends on what this
        // row's error reported and not on the row before.
        ErrorClass cls = ERROR_CLASS_GENERIC_ERROR;
        EXPECT_EQ(add(c.text, &cls), c.error);
        EXPECT_EQ(cls == ERROR_CLASS_DEVICE_NOT_FOUND, c.not_found);
        EXPECT_EQ(obj("x"), nullptr);
    }
    // The input device of a refused filter is free again.
    EXPECT_EQ(add("filter-redirector,id=r,netdev=be,indev=ch0"), "");
}

TEST_F(NetFilterTest, MirrorSendsRecordsAndThePacketsPass)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    std::string p0 = listener("m0"), p1 = listener("m1");
    ASSERT_EQ(add("filter-mirror,id=mir,netdev=be,outdev=m0"), "");
    // Limited to the back end's own packets and with the header length in its records, while the
    // first mirror sees both directions and sends plain records.
    ASSERT_EQ(add("filter-mirror,id=mirv,netdev=be,outdev=m1,vnet_hdr_support=on,queue=tx"), "");
    int s0 = peer(p0), s1 = peer(p1);
    be->vnet_hdr_len = 10;
    Bytes a = frame_of(90, 4), b = frame_of(60, 5);
    EXPECT_EQ(zuvo_send_packet(n->nc(), a.data(), a.size()), 90);
    EXPECT_EQ(zuvo_send_packet(be, b.data(), b.size()), 60);
    be->vnet_hdr_len = 0;
    // The first peer gets both records in the order of sending, 4 + 90 + 4 + 60 = 158 bytes,
    // without a header length even though the back end has one set.
    Bytes both = record_of(a), rb2 = record_of(b);
    both.insert(both.end(), rb2.begin(), rb2.end());
    EXPECT_EQ(read_n(s0, both.size()), both);
    EXPECT_EQ(read_n(s1, 8 + 60), record_of(b, 10));
    // The second peer must get nothing beyond its one record: the NIC's packet is outside this
    // mirror's direction.
    EXPECT_FALSE(readable(s1, 50));
    ASSERT_EQ(rb.frames.size(), 1u);
    EXPECT_EQ(rb.frames[0], a);
    EXPECT_EQ(n->rec.frames.size(), 1u);
}

TEST_F(NetFilterTest, RedirectorInjectsRecordsByDirection)
{
    struct Case {
        const char *queue;
        // How many injected frames each side should get in addition to the one sent normally: "tx"
        // injects towards the NIC, "rx" towards the back end, "all" both ways.
        size_t to_nic, to_backend;
    } cases[] = {{"all", 1, 1}, {"tx", 1, 0}, {"rx", 0, 1}};
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.queue);
        Recorder rb;
        NetClientState *be = new_backend(&rb, "be");
        TestNic *n = nic("n", be);
        // The chardevs live until TearDown(), unlike the filter and clients, so each round needs a
        // label of its own.
        std::string label = "in" + std::to_string(round++);
        std::string path = listener(label);
        ASSERT_EQ(add("filter-redirector,id=red,netdev=be,indev=" + label + ",queue=" + c.queue),
                  "");
        int s = peer(path);
        // Without "outdev" the back end's traffic passes untouched.
        Bytes f = frame_of(60);
        EXPECT_EQ(zuvo_send_packet(n->nc(), f.data(), 60), 60);
        EXPECT_EQ(zuvo_send_packet(be, f.data(), 60), 60);
        ASSERT_EQ(rb.frames.size(), 1u);
        ASSERT_EQ(n->rec.frames.size(), 1u);
        // A record written one byte at a time is reassembled.
        Bytes g = frame_of(300, 9);
        Bytes rec = record_of(g);
        // The record has 4 + 300 = 304 bytes. Running the main loop after each one spreads both
        // the length field and the frame over many reads.
        for (uint8_t byte : rec) {
            ASSERT_EQ(write(s, &byte, 1), 1);
            main_loop_wait(false);
        }
        EXPECT_TRUE(loop_until([&] {
            return n->rec.frames.size() == 1 + c.to_nic && rb.frames.size() == 1 + c.to_backend;
        }));
        // The wait above ends as soon as the counts fit; a few more rounds would bring to light a
        // frame that was injected twice.
        spin(5);
        EXPECT_EQ(n->rec.frames.size(), 1 + c.to_nic);
        EXPECT_EQ(rb.frames.size(), 1 + c.to_backend);
        if (c.to_nic) {
            EXPECT_EQ(n->rec.frames.back(), g);
        }
        if (c.to_backend) {
            EXPECT_EQ(rb.frames.back(), g);
        }
        user_creatable_del("red", &error_abort);
        drop_nic(n);
        zuvo_del_net_client(be);
    }
}

TEST_F(NetFilterTest, RedirectorInputRefusesOversizeAndDropsACutRecord)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    nic("n", be);
    std::string path = listener("in");
    ASSERT_EQ(add("filter-redirector,id=red,netdev=be,indev=in,queue=rx"), "");
    // A peer that closes in the middle of a record: nothing is injected,
    // and the next peer starts with a fresh record.
    int s = unix_connect(path);
    spin();
    Bytes g = frame_of(200, 2);
    Bytes rec = record_of(g);
    // 100 of the 204 bytes are the whole length field and 96 bytes of the frame, so the reader is
    // left waiting for 104 more.
    ASSERT_EQ(write(s, rec.data(), 100), 100);
    spin();
    // Closed by hand, which is why this connection was not made with peer(): that would have
    // TearDown() close the same number again.
    close(s);
    spin(40);
    EXPECT_TRUE(rb.frames.empty());
    s = peer(path);
    // If the 100 bytes of the cut record were still counted, the start of this one would be taken
    // for its missing part and the frame would not match.
    ASSERT_EQ(write(s, rec.data(), rec.size()), (ssize_t)rec.size());
    ASSERT_TRUE(loop_until([&] { return rb.frames.size() == 1; }));
    EXPECT_EQ(rb.frames[0], g);

    // A length above the largest frame stops the input: a good record
    // after it is not read.
    Bytes big(4 + NET_RECORD_MAX_LEN + 1, 0x5a);
    // The length is one above the limit, and that many bytes really follow, so the good record
    // appended next stands where a reader that skipped the large one would find it.
    net_record_header(big.data(), NET_RECORD_MAX_LEN + 1);
    big.insert(big.end(), rec.begin(), rec.end());
    testing::internal::CaptureStderr();
    size_t off = 0;
    // A write may take only part of the data. The main loop runs in this same thread, so it has to
    // get its turn between the writes for the other end to read.
    while (off < big.size()) {
        ssize_t w = write(s, big.data() + off, big.size() - off);
        if (w > 0) {
            off += w;
        }
        main_loop_wait(false);
    }
    spin(60);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("serious error: oversized packet received"), std::string::npos) << err;
    EXPECT_EQ(rb.frames.size(), 1u);
    // Switching the filter off and on reads the input again.
    ASSERT_EQ(write(s, rec.data(), rec.size()), (ssize_t)rec.size());
    spin(10);
    EXPECT_EQ(rb.frames.size(), 1u);
    object_property_set_str(obj("red"), "status", "off", &error_abort);
    object_property_set_str(obj("red"), "status", "on", &error_abort);
    // Two good records were sent since the stop, one behind the oversized data and one just now,
    // so the test accepts any count from 2 upwards.
    ASSERT_TRUE(loop_until([&] { return rb.frames.size() >= 2; }));
}

TEST_F(NetFilterTest, RedirectorWithOutdevDivertsThePackets)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    std::string po = listener("out"), pi = listener("in");
    // With both devices the filter takes the NIC's packets out of their way to "out" and puts
    // records from "in" back on the way to the back end.
    ASSERT_EQ(add("filter-redirector,id=red,netdev=be,outdev=out,indev=in,queue=rx"), "");
    int so = peer(po);
    int si = peer(pi);
    Bytes f = frame_of(80, 6);
    // The NIC is told the full size although the back end receives nothing yet.
    EXPECT_EQ(zuvo_send_packet(n->nc(), f.data(), 80), 80);
    EXPECT_TRUE(rb.frames.empty());
    Bytes rec = read_n(so, 84);
    EXPECT_EQ(rec, record_of(f));
    // The peer hands it back: an external loop.
    ASSERT_EQ(write(si, rec.data(), rec.size()), (ssize_t)rec.size());
    ASSERT_TRUE(loop_until([&] { return rb.frames.size() == 1; }));
    EXPECT_EQ(rb.frames[0], f);
    // The back end's own traffic is not in the filter's direction.
    EXPECT_EQ(zuvo_send_packet(be, f.data(), 80), 80);
    // The packet went straight to the NIC, and the next check confirms that no copy of it was sent
    // to the output device.
    EXPECT_EQ(n->rec.frames.size(), 1u);
    EXPECT_FALSE(readable(so, 50));
}
