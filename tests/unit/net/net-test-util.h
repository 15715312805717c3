// Recording network clients for the core's tests: a back-end kind and a
// NIC kind whose receive records each frame and answers from a script
// (the frame's size once the script is empty), with hooks that run inside
// a delivery; completion callbacks are recorded globally.  The fixture
// starts the machine and deletes every client a test left behind.
#pragma once

#include "util/osdep.h"
#include "net/hub.h"
#include "net/net.h"
#include "net/queue.h"
#include "system/runstate.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Recorder {
    std::vector<Bytes> frames;
    std::vector<int> iovcnts;   // elements of each delivery
    std::deque<ssize_t> script; // answers of receive, in order
    std::function<void(NetClientState *)> on_receive;
    bool can_receive = true;
    bool guard_seen = false; // the NIC's guard was engaged while receiving
    int cleanups = 0;
    int link_changes = 0;
};

struct SentCall {
    NetClientState *sender;
    ssize_t ret;
};
extern std::vector<SentCall> sent_calls;
void record_sent(NetClientState *sender, ssize_t ret);

// A back end: the client followed by its recorder.
struct TestBackend {
    NetClientState nc;
    Recorder *rec;
};

extern const NetClientInfo test_backend_info;     // kind "user", flat receive only
extern const NetClientInfo test_backend_iov_info; // kind "socket", vector receive
extern const NetClientInfo test_nic_info;         // kind "nic", flat receive

Recorder *recorder_of(NetClientState *nc);
NetClientState *new_backend(Recorder *rec, const char *name, NetClientState *peer = nullptr,
                            const NetClientInfo *info = &test_backend_info,
                            const char *model = "user");

// A NIC with its configuration and guard; the recorder is the opaque.
struct TestNic {
    NICConf conf;
    MemReentrancyGuard guard;
    Recorder rec;
    NICState *nic = nullptr;
    NetClientState *nc() const { return zuvo_get_queue(nic); }
};
TestNic *new_test_nic(const char *name, NetClientState *peer = nullptr, int queues = 1,
                      const char *model = "test-nic");
void del_test_nic(TestNic *t);

Bytes frame_of(size_t size, uint8_t seed = 1);
// F as a NIC receives it: zero-filled to the Ethernet minimum of 60 bytes.
Bytes padded_to_60(const Bytes &f);
std::string frame_tag(const Bytes &b);

class NetTest : public testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    std::vector<TestNic *> nics;
    TestNic *nic(const char *name, NetClientState *peer = nullptr, int queues = 1,
                 const char *model = "test-nic")
    {
        TestNic *t = new_test_nic(name, peer, queues, model);
        nics.push_back(t);
        return t;
    }
    void drop_nic(TestNic *t);
    static void set_running(bool running);
};
