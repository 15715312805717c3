// The "tap" back end on the TAP stand-in, in a private network namespace:
// the constructor's errors and its choice of adapter, host frames reaching
// a padding peer, the 32-buffer read-ahead while the main loop is held, one
// delivery per filled buffer and an idle loop after, a write failing under
// the back end (dropped, warned once), a read failing (the reader ends),
// and the back end removed and created again on the same adapter.
#include "net-test-util.h"

#include "compat/tap-netns.h"
#include "compat/win32/tap.h"
#include "net/tap.h"
#include "system/bzl.h"
#include "util/main-loop.h"

#include <sys/resource.h>

namespace
{

using tap_netns::sh;
using tap_netns::sh_out;

Bytes host_frame(size_t size, uint8_t seq)
{
    return tap_netns::test_frame(size, seq);
}

using tap_netns::hex;

// Only the test's own frames (the kernel sends its own on an interface).
std::vector<Bytes> ours(const std::vector<Bytes> &frames)
{
    std::vector<Bytes> out;
    for (const Bytes &f : frames) {
        if (tap_netns::is_test_frame(f)) {
            out.push_back(f);
        }
    }
    return out;
}

class TapBackendTest : public NetTest
{
  protected:
    void SetUp() override
    {
        NetTest::SetUp();
        TAP_NETNS_REQUIRED();
        for (const char *n : {"zt0", "zt1"}) {
            tap_netns::del_link(n);
        }
        ASSERT_TRUE(tap_netns::add_tap("zt1"));
        ASSERT_TRUE(tap_netns::add_tap("zt0"));
        bzl_lock();
        locked = true;
    }
    void TearDown() override
    {
        // The NICs first: a back end whose NIC is gone is cleaned up at once.
        while (!nics.empty()) {
            drop_nic(nics.back());
        }
        for (NetClientState *nc : taps) {
            zuvo_del_net_client(nc);
        }
        taps.clear();
        if (locked) {
            bzl_unlock();
        }
        for (const char *n : {"zt0", "zt1"}) {
            tap_netns::del_link(n);
        }
        NetTest::TearDown();
    }
    // net_init_tap for IFNAME (null: none given) with PEER; its result
    // and what it printed.
    int create(const char *id, const char *ifname, NetClientState *peer, std::string *out = nullptr,
               std::string *err = nullptr)
    {
        Netdev nd = {};
        nd.id = const_cast<char *>(id);
        nd.type = NET_CLIENT_DRIVER_TAP;
        nd.u.tap.ifname = const_cast<char *>(ifname);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = net_init_tap(&nd, id, peer, nullptr);
        std::string o = testing::internal::GetCapturedStdout();
        std::string e = testing::internal::GetCapturedStderr();
        if (out) {
            *out = o;
        }
        if (err) {
            *err = e;
        }
        if (r == 0) {
            taps.push_back(zuvo_find_netdev(id));
        }
        return r;
    }
    // Runs the main loop until PRED holds (at most about two seconds).
    template <typename P> bool loop_until(P pred)
    {
        for (int i = 0; i < 400 && !pred(); i++) {
            main_loop_wait(false);
            if (!pred()) {
                g_usleep(5000);
            }
        }
        return pred();
    }
    std::vector<NetClientState *> taps;
    bool locked = false;
};

TEST_F(TapBackendTest, ConstructorErrors)
{
    TestNic *n = nic("tapnic0");
    std::string out, err;
    EXPECT_EQ(create("t0", nullptr, n->nc(), &out, &err), -1);
    EXPECT_NE(err.find("tap: no interface name"), std::string::npos) << err;
    EXPECT_EQ(create("t0", "nonesuch", n->nc(), &out, &err), -1);
    EXPECT_EQ(out, "tap: Could not open 'nonesuch'\n");
    EXPECT_EQ(create("t0", "zt1", n->nc(), &out), 0);
    EXPECT_STREQ(taps[0]->info_str, "tap: ifname=zt1");
    EXPECT_STREQ(taps[0]->model, "tap");
    EXPECT_EQ(sh_out("cat /sys/class/net/zt1/carrier"), "1\n");
    EXPECT_EQ(sh_out("cat /sys/class/net/zt0/carrier"), "0\n");
    EXPECT_EQ(tap_enable(taps[0]), -ENOTSUP);
    EXPECT_EQ(tap_disable(taps[0]), -ENOTSUP);
}

TEST_F(TapBackendTest, EmptyNamePicksTheFirstAdapter)
{
    TestNic *n = nic("tapnic1");
    ASSERT_EQ(create("t1", "", n->nc()), 0);
    EXPECT_EQ(sh_out("cat /sys/class/net/zt0/carrier"), "1\n") << "zt0 sorts first";
    EXPECT_EQ(sh_out("cat /sys/class/net/zt1/carrier"), "0\n");
}

TEST_F(TapBackendTest, HostFramesReachThePeerPaddedOncePerBuffer)
{
    for (bool pad : {true, false}) {
        SCOPED_TRACE(pad);
        TestNic *n = nic(pad ? "tapnic2" : "tapnic3");
        n->nc()->do_not_pad = !pad;
        ASSERT_EQ(create(pad ? "t2" : "t3", "zt0", n->nc()), 0);
        Bytes small = host_frame(42, 1), big = host_frame(1514, 2);
        ASSERT_TRUE(tap_netns::sendp("zt0", {hex(small), hex(big)}));
        ASSERT_TRUE(loop_until([&] { return ours(n->rec.frames).size() >= 2; }));
        std::vector<Bytes> got = ours(n->rec.frames);
        Bytes want = small;
        if (pad) {
            want.resize(60, 0);
        }
        EXPECT_EQ(got[0], want);
        EXPECT_EQ(got[1], big);
        // Every filled buffer was delivered once; the loop is idle after.
        for (int i = 0; i < 20; i++) {
            main_loop_wait(true);
        }
        EXPECT_EQ(ours(n->rec.frames).size(), 2u);
        EXPECT_EQ(tap_win32_frames_waiting(taps.back()), 0);
        zuvo_del_net_client(taps.back());
        taps.pop_back();
        drop_nic(n);
    }
}

TEST_F(TapBackendTest, ReaderStopsAfterThirtyTwoFramesWhileTheLoopIsHeld)
{
    TestNic *n = nic("tapnic4");
    ASSERT_EQ(create("t4", "zt0", n->nc()), 0);
    std::vector<std::string> frames;
    for (int i = 0; i < 40; i++) {
        frames.push_back(hex(host_frame(100, (uint8_t)i)));
    }
    ASSERT_TRUE(tap_netns::sendp("zt0", frames));
    for (int i = 0; i < 100 && tap_win32_frames_waiting(taps[0]) < 32; i++) {
        g_usleep(10000);
    }
    g_usleep(100000);
    EXPECT_EQ(tap_win32_frames_waiting(taps[0]), 32) << "read ahead, and no more";
    EXPECT_TRUE(n->rec.frames.empty());
    // The loop runs again: the reader resumes, and every frame arrives in order.
    ASSERT_TRUE(loop_until([&] { return ours(n->rec.frames).size() >= 40; }));
    std::vector<Bytes> got = ours(n->rec.frames);
    ASSERT_EQ(got.size(), 40u);
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(got[i], host_frame(100, (uint8_t)i)) << i;
    }
}

TEST_F(TapBackendTest, FailingDeviceDropsWritesAndEndsTheReader)
{
    TestNic *n = nic("tapnic5");
    ASSERT_EQ(create("t5", "zt0", n->nc()), 0);
    Bytes f = host_frame(80, 9);
    EXPECT_EQ(zuvo_send_packet(n->nc(), f.data(), (int)f.size()), (ssize_t)f.size());
    EXPECT_TRUE(tap_win32_reader_running(taps[0]));
    testing::internal::CaptureStderr();
    tap_netns::del_link("zt0");
    for (int i = 0; i < 3; i++) {
        // Dropped, not queued for a flush that never comes.
        EXPECT_EQ(zuvo_send_packet(n->nc(), f.data(), (int)f.size()), (ssize_t)f.size()) << i;
    }
    for (int i = 0; i < 200 && tap_win32_reader_running(taps[0]); i++) {
        g_usleep(10000);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(tap_win32_reader_running(taps[0])) << "the reader ended";
    size_t w = err.find("tap: writing a frame to the adapter failed");
    EXPECT_NE(w, std::string::npos) << err;
    EXPECT_EQ(err.find("tap: writing", w + 1), std::string::npos) << "warned once: " << err;
    size_t r = err.find("tap: reading from the adapter failed");
    EXPECT_NE(r, std::string::npos) << err;
    EXPECT_EQ(err.find("tap: reading", r + 1), std::string::npos) << err;
    // No spin: the process stays idle.
    struct rusage a, b;
    getrusage(RUSAGE_SELF, &a);
    g_usleep(300000);
    getrusage(RUSAGE_SELF, &b);
    double used =
        (b.ru_utime.tv_sec - a.ru_utime.tv_sec) + (b.ru_stime.tv_sec - a.ru_stime.tv_sec) +
        ((b.ru_utime.tv_usec - a.ru_utime.tv_usec) + (b.ru_stime.tv_usec - a.ru_stime.tv_usec)) /
            1e6;
    EXPECT_LT(used, 0.1);
}

TEST_F(TapBackendTest, RemovedAndCreatedAgainOnTheSameAdapter)
{
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        TestNic *n = nic("tapnic6");
        ASSERT_EQ(create("t6", "zt0", n->nc()), 0);
        ASSERT_TRUE(tap_netns::sendp("zt0", {hex(host_frame(64, (uint8_t)round))}));
        ASSERT_TRUE(loop_until([&] { return !ours(n->rec.frames).empty(); }));
        // The adapter's NIC goes, then "netdev_del": the client is cleaned
        // up, its reader stops and the device closes.
        drop_nic(n);
        zuvo_del_net_client(taps.back());
        taps.pop_back();
        EXPECT_EQ(sh_out("cat /sys/class/net/zt0/carrier"), "0\n");
    }
    // A back end without a peer, deleted and made again at once.
    ASSERT_EQ(create("t7", "zt0", nullptr), 0);
    zuvo_del_net_client(taps.back());
    taps.pop_back();
    EXPECT_EQ(create("t7", "zt0", nullptr), 0);
}

} // namespace
