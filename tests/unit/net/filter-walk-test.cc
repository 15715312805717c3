// The filter chains as the client code walks them: the sender's filters
// head to tail, then the receiver's tail to head, the first that takes a
// packet ending the walk; events offered to every filter in list order.
// The filters here are linked by hand, without completion.
#include "net-test-util.h"
#include "net/filter.h"
#include "util/error.h"
#include "zom/zom-test-util.h"

namespace
{

#define TYPE_TEST_FILTER "test-filter"

// parent comes first, so the NetFilterState pointer a callback gets can be cast back to
// TestFilter. The other fields are plain data because object_new makes the object from
// instance_size, with no C++ constructor of this struct involved.
struct TestFilter {
    NetFilterState parent;
    std::vector<std::string> *log;
    ssize_t answer;
    bool fail_event;
};

// Logs "rx:" and the filter's name before answering, so a filter that lets the packet pass still
// shows in the log. An answer of 0 passes the packet to the next filter; any other value ends the
// walk and becomes the sender's result.
ssize_t test_filter_receive(NetFilterState *nf, NetClientState *, unsigned, const struct iovec *,
                            int, NetPacketSent *)
{
    TestFilter *f = reinterpret_cast<TestFilter *>(nf);
    f->log->push_back(std::string("rx:") + object_get_canonical_path_component(OBJECT(nf)));
    return f->answer;
}

void test_filter_event(NetFilterState *nf, int event, Error **errp)
{
    TestFilter *f = reinterpret_cast<TestFilter *>(nf);
    f->log->push_back(std::string("ev") + std::to_string(event) + ":" +
                      object_get_canonical_path_component(OBJECT(nf)));
    // The event is logged before the refusal, so the filter that fails is the last entry in the
    // log.
    if (f->fail_event) {
        error_setg(errp, "refused");
    }
}

void test_filter_class_init(ObjectClass *oc, const void *)
{
    NetFilterClass *nfc = reinterpret_cast<NetFilterClass *>(oc);
    nfc->receive_iov = test_filter_receive;
    nfc->handle_event = test_filter_event;
}

void register_filter_types()
{
    static const TypeInfo test = {.name = TYPE_TEST_FILTER,
                                  .parent = TYPE_NETFILTER,
                                  .instance_size = sizeof(TestFilter),
                                  .class_init = test_filter_class_init};
    type_register_static(&test);
}

class NetFilterWalkTest : public NetTest
{
  protected:
    void SetUp() override
    {
        NetTest::SetUp();
        zom_test_register_once<register_filter_types>();
    }
    // Creates a filter, names it under the objects root and links it to nc by setting the fields
    // directly. The defaults give a filter that sees both directions and passes everything on.
    TestFilter *add(NetClientState *nc, const char *name,
                    NetFilterDirection dir = NET_FILTER_DIRECTION_ALL, ssize_t answer = 0)
    {
        Object *obj = object_new(TYPE_TEST_FILTER);
        object_property_add_child(object_get_objects_root(), name, obj);
        // The child property keeps the object alive from here on, so the pointer returned below
        // stays valid until the object is unparented.
        object_unref(obj);
        TestFilter *f = reinterpret_cast<TestFilter *>(obj);
        f->log = &log;
        f->answer = answer;
        f->parent.direction = dir;
        f->parent.netdev = nc;
        // Inserting at the tail makes list order the order of the add calls, which the expected
        // logs depend on.
        ZTAILQ_INSERT_TAIL(&nc->filters, &f->parent, next);
        owned.push_back(name);
        return f;
    }
    void TearDown() override
    {
        // Filters are looked up by name and not by a stored pointer, because deleting a back end
        // destroys its filters. A name that no longer resolves is skipped.
        for (const std::string &name : owned) {
            if (Object *obj =
                    object_resolve_path_component(object_get_objects_root(), name.c_str())) {
                object_unparent(obj);
            }
        }
        NetTest::TearDown();
    }
    std::vector<std::string> log;
    std::vector<std::string> owned;
};

} // namespace

TEST_F(NetFilterWalkTest, SenderHeadToTailThenReceiverTailToHead)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    // Only the back end has filters, so the log shows its chain alone, whichever side sends.
    add(be, "a");
    add(be, "b");
    add(be, "c");
    Bytes f = frame_of(60);
    // To the back end: its filters as receiver, C B A.
    EXPECT_EQ(zuvo_send_packet(n->nc(), f.data(), 60), 60);
    EXPECT_EQ(log, (std::vector<std::string>{"rx:c", "rx:b", "rx:a"}));
    EXPECT_EQ(rb.frames.size(), 1u);
    // From the back end: its filters as sender, A B C.
    log.clear();
    EXPECT_EQ(zuvo_send_packet(be, f.data(), 60), 60);
    EXPECT_EQ(log, (std::vector<std::string>{"rx:a", "rx:b", "rx:c"}));
    EXPECT_EQ(n->rec.frames.size(), 1u);
}

TEST_F(NetFilterWalkTest, TheFirstFilterThatTakesAPacketEndsTheWalk)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    add(be, "a");
    // 33 is neither 0 nor the frame's 60 bytes, so a send that returns 33 must have got it from
    // this filter.
    add(be, "b", NET_FILTER_DIRECTION_ALL, 33);
    add(be, "c");
    Bytes f = frame_of(60);
    EXPECT_EQ(zuvo_send_packet(be, f.data(), 60), 33);
    EXPECT_EQ(log, (std::vector<std::string>{"rx:a", "rx:b"}));
    EXPECT_TRUE(n->rec.frames.empty());
    log.clear();
    struct iovec iov = {f.data(), 60};
    // The vector path in the other direction: the walk starts at c and ends at b, so a is not
    // reached this time.
    EXPECT_EQ(zuvo_sendv_packet(n->nc(), &iov, 1), 33);
    EXPECT_EQ(log, (std::vector<std::string>{"rx:c", "rx:b"}));
    EXPECT_TRUE(rb.frames.empty());
}

TEST_F(NetFilterWalkTest, DirectionAndStatusChooseWhichFiltersSeeAPacket)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "be");
    TestNic *n = nic("n", be);
    // The direction is seen from the client that owns the filter: RX matches packets going to be,
    // TX those it sends.
    add(be, "rx", NET_FILTER_DIRECTION_RX);
    add(be, "tx", NET_FILTER_DIRECTION_TX);
    TestFilter *off = add(be, "off");
    // This filter covers both directions, so its absence from both logs is due to the cleared flag
    // alone.
    off->parent.on = false;
    Bytes f = frame_of(60);
    zuvo_send_packet(n->nc(), f.data(), 60); // received by the back end
    EXPECT_EQ(log, std::vector<std::string>{"rx:rx"});
    log.clear();
    zuvo_send_packet(be, f.data(), 60); // sent by it
    EXPECT_EQ(log, std::vector<std::string>{"rx:tx"});
}

TEST_F(NetFilterWalkTest, EventsReachEveryFilterUntilOneFails)
{
    Recorder r;
    NetClientState *one = new_backend(&r, "one");
    NetClientState *two = new_backend(&r, "two");
    add(one, "a");
    TestFilter *b = add(one, "b");
    add(two, "c");
    // With error_abort an unexpected failure ends the program, so this call also checks that no
    // filter refused.
    colo_notify_filters_event(2, &error_abort);
    EXPECT_EQ(log, (std::vector<std::string>{"ev2:a", "ev2:b", "ev2:c"}));
    log.clear();
    // b now logs the event and then fails. That ends the walk across clients too: c sits on the
    // other back end and is not offered event 1.
    b->fail_event = true;
    Error *err = nullptr;
    colo_notify_filters_event(1, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "refused");
    error_free(err);
    EXPECT_EQ(log, (std::vector<std::string>{"ev1:a", "ev1:b"}));
}

TEST_F(NetFilterWalkTest, DeletingABackEndDestroysItsFiltersAndListsThem)
{
    Recorder r;
    NetClientState *be = new_backend(&r, "be");
    add(be, "f1");
    add(be, "f2", NET_FILTER_DIRECTION_RX);
    NetworkClientInfo *info = net_client_info_no_peer(be);
    std::vector<std::string> names;
    for (NetFilterInfoList *l = info->filters; l; l = l->next) {
        // The names are copied into strings here because the list is freed before they are
        // compared.
        names.push_back(std::string(l->value->name) + "/" + l->value->type);
    }
    zapi_free_NetworkClientInfo(info);
    EXPECT_EQ(names, (std::vector<std::string>{"f1/test-filter", "f2/test-filter"}));
    // After this the names no longer resolve, so the fixture's clean-up finds nothing left to
    // unparent.
    zuvo_del_net_client(be);
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "f1"), nullptr);
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "f2"), nullptr);
}
