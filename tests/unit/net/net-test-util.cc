/*
 * Each client kind here funnels its receive calls into record, which finds the client's Recorder,
 * takes the next scripted answer and keeps the frame if the answer is positive. NICs reach their
 * Recorder through the opaque pointer, back ends through the field that follows the client.
 * Completion callbacks go to the global sent_calls, which SetUp clears. TearDown first points
 * left-over back ends at a lasting recorder, then deletes the NICs, then the other clients.
 */
#include "net-test-util.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"

std::vector<SentCall> sent_calls;

void record_sent(NetClientState *sender, ssize_t ret)
{
    sent_calls.push_back({sender, ret});
}

// Valid only for clients made with the infos in this file. A hub port, for example, is not a
// TestBackend, and the cast would read beyond it.
Recorder *recorder_of(NetClientState *nc)
{
    if (nc->info->type == NET_CLIENT_DRIVER_NIC) {
        return static_cast<Recorder *>(zuvo_get_nic_opaque(nc));
    }
    return reinterpret_cast<TestBackend *>(nc)->rec;
}

static ssize_t record(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    Recorder *rec = recorder_of(nc);
    if (nc->info->type == NET_CLIENT_DRIVER_NIC) {
        // Sampled during the delivery, because the guard's state is of interest only while receive
        // is running.
        rec->guard_seen = zuvo_get_nic(nc)->reentrancy_guard->engaged_in_io;
    }
    size_t size = iov_size(iov, (unsigned)iovcnt);
    ssize_t ret = (ssize_t)size;
    if (!rec->script.empty()) {
        ret = rec->script.front();
        rec->script.pop_front();
    }
    // 0 (not taken) and negative answers (errors) record nothing. A positive answer keeps the
    // whole frame, even if it differs from the frame's size.
    if (ret > 0) {
        Bytes b(size);
        iov_to_buf(iov, (unsigned)iovcnt, 0, b.data(), size);
        rec->frames.push_back(b);
        rec->iovcnts.push_back(iovcnt);
    }
    // The hook runs last, so it sees the frame already recorded and the script already advanced.
    if (rec->on_receive) {
        rec->on_receive(nc);
    }
    return ret;
}

static ssize_t test_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    struct iovec iov = {.iov_base = const_cast<uint8_t *>(buf), .iov_len = size};
    return record(nc, &iov, 1);
}

static ssize_t test_receive_iov(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    return record(nc, iov, iovcnt);
}

static bool test_can_receive(NetClientState *nc)
{
    return recorder_of(nc)->can_receive;
}

static void test_cleanup(NetClientState *nc)
{
    recorder_of(nc)->cleanups++;
}

static void test_link_status_changed(NetClientState *nc)
{
    recorder_of(nc)->link_changes++;
}

// The size covers TestBackend and not just NetClientState, so the allocated client has room for
// the recorder pointer that new_backend fills in.
const NetClientInfo test_backend_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(TestBackend),
    .receive = test_receive,
    .can_receive = test_can_receive,
    .cleanup = test_cleanup,
};

const NetClientInfo test_backend_iov_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(TestBackend),
    .receive = test_receive,
    .receive_iov = test_receive_iov,
    .can_receive = test_can_receive,
    .cleanup = test_cleanup,
};

const NetClientInfo test_nic_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = test_receive,
    .can_receive = test_can_receive,
    .cleanup = test_cleanup,
    .link_status_changed = test_link_status_changed,
};

NetClientState *new_backend(Recorder *rec, const char *name, NetClientState *peer,
                            const NetClientInfo *info, const char *model)
{
    NetClientState *nc = zuvo_new_net_client(info, peer, model, name);
    reinterpret_cast<TestBackend *>(nc)->rec = rec;
    return nc;
}

TestNic *new_test_nic(const char *name, NetClientState *peer, int queues, const char *model)
{
    // The parentheses zero the plain members as well, so the MAC address in conf starts as
    // 00:00:00:00:00:00.
    TestNic *t = new TestNic();
    t->conf.peers.queues = queues;
    t->conf.peers.ncs[0] = peer;
    t->nic = zuvo_new_nic(&test_nic_info, &t->conf, model, name, &t->guard, &t->rec);
    return t;
}

void del_test_nic(TestNic *t)
{
    // The NIC goes first: its cleanup callback writes to t->rec, and its conf and guard live in t
    // too.
    zuvo_del_nic(t->nic);
    delete t;
}

Bytes padded_to_60(const Bytes &f)
{
    Bytes p = f;
    if (p.size() < 60) {
        p.resize(60, 0);
    }
    return p;
}

Bytes frame_of(size_t size, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; i++) {
        // The bytes wrap at 256: with seed 1, byte 37 is 1 + 259 = 260, stored as 4. Byte 0 is the
        // seed itself, which frame_tag uses to identify a frame.
        b[i] = (uint8_t)(seed + i * 7);
    }
    return b;
}

std::string frame_tag(const Bytes &b)
{
    return std::to_string(b.size()) + ":" + (b.empty() ? "-" : std::to_string(b[0]));
}

void NetTest::set_running(bool running)
{
    runstate_set(running ? RUN_STATE_RUNNING : RUN_STATE_PAUSED);
}

void NetTest::SetUp()
{
    // Process-wide set-up, run by the first test only; the later ones just reset the run state and
    // the callback record.
    static bool transitions_ready = [] {
        runstate_init();
        zuvo_init_main_loop(&error_abort);
        return true;
    }();
    (void)transitions_ready;
    set_running(true);
    sent_calls.clear();
}

void NetTest::drop_nic(TestNic *t)
{
    // Taken off the list first, so a NIC dropped in a test's body is not deleted again by
    // TearDown.
    std::erase(nics, t);
    del_test_nic(t);
}

// The recorders of a test's back ends lived in its body; what the clean-up
// records now goes to one that outlives every test.
static void park_recorder(NetClientState *nc)
{
    static Recorder parked;
    // The comparison with test_cleanup picks out real TestBackend objects; other clients, such as
    // hub ports, have no rec field to set.
    if (nc && nc->info->type != NET_CLIENT_DRIVER_NIC && nc->info->cleanup == test_cleanup) {
        reinterpret_cast<TestBackend *>(nc)->rec = &parked;
    }
}

void NetTest::TearDown()
{
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        park_recorder(nc);
        park_recorder(nc->peer);
    }
    set_running(true);
    while (!nics.empty()) {
        drop_nic(nics.back());
    }
    // Back ends left behind, newest first so that multi-queue names resolve.
    while (NetClientState *nc = ZTAILQ_LAST(&net_clients)) {
        // NICs made through nic() are gone by now. One found here was created some other way, and
        // the assertion leaves the function before it is deleted as a plain client.
        ASSERT_NE(nc->info->type, NET_CLIENT_DRIVER_NIC) << nc->name;
        zuvo_del_net_client(nc);
    }
}
