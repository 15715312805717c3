// Self-announce: the frame (byte-exact and as tcpdump reads it), the
// schedule read back from the armed timer, interface lists and named
// timers.
#include "net-test-util.h"
#include "net/announce.h"
#include "test-util.h"
#include "util/timer.h"
#include "zapi/zapi-commands-net.h"

#include <fstream>

namespace
{

class NetAnnounceTest : public NetTest
{
  protected:
    TestNic *mac_nic(const char *name, uint8_t last, NetClientState *peer)
    {
        TestNic *t = nic(name, peer);
        const uint8_t a[6] = {0x52, 0x54, 0x00, 0x12, 0x34, last};
        memcpy(t->conf.macaddr.a, a, 6);
        return t;
    }
    static AnnounceParameters params(int64_t rounds, int64_t initial, int64_t step, int64_t max)
    {
        AnnounceParameters p = {};
        p.rounds = rounds;
        p.initial = initial;
        p.step = step;
        p.max = max;
        return p;
    }
    // The gap in milliseconds the timer is armed for, from now.
    static int64_t armed_gap(AnnounceTimer *t)
    {
        return timer_expire_time_ns(t->tm) / SCALE_MS - zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    }
    static void fire(AnnounceTimer *t) { t->tm->cb(t->tm->opaque); }
};

const uint8_t expected_frame[60] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x80, 0x35,
    0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x03, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56,
    0x00, 0x00, 0x00, 0x00, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x00, 0x00, 0x00, 0x00,
};

} // namespace

TEST_F(NetAnnounceTest, TheFrameIsABroadcastRarpRequest)
{
    uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    uint8_t buf[ANNOUNCE_FRAME_LEN];
    memset(buf, 0xEE, sizeof(buf));
    ASSERT_EQ(announce_self_create(buf, mac), 60);
    EXPECT_EQ(Bytes(buf, buf + 60), Bytes(expected_frame, expected_frame + 60));

    // tcpdump reads it as a RARP reverse request.
    std::string pcap = zuvo_test_tmpdir() + "/announce.pcap";
    {
        std::ofstream out(pcap, std::ios::binary);
        const uint32_t global[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
        out.write(reinterpret_cast<const char *>(global), 24);
        const uint32_t record[4] = {0, 0, 60, 60};
        out.write(reinterpret_cast<const char *>(record), 16);
        out.write(reinterpret_cast<const char *>(buf), 60);
    }
    std::string cmd = "tcpdump -r " + pcap + " -e -n 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512] = {};
    std::string text;
    while (fgets(line, sizeof(line), p)) {
        text += line;
    }
    EXPECT_EQ(pclose(p), 0) << "tcpdump is needed (Debian package tcpdump)";
    EXPECT_NE(text.find("52:54:00:12:34:56 > ff:ff:ff:ff:ff:ff"), std::string::npos) << text;
    EXPECT_NE(text.find("ethertype Reverse ARP (0x8035), length 60"), std::string::npos) << text;
    EXPECT_NE(text.find("Reverse Request who-is 52:54:00:12:34:56 tell 52:54:00:12:34:56"),
              std::string::npos)
        << text;
}

TEST_F(NetAnnounceTest, RoundsFollowTheGapRule)
{
    struct Case {
        int64_t rounds, initial, step, max;
        std::vector<int64_t> gaps; // after each round but the last
    };
    const Case cases[] = {
        {5, 50, 100, 550, {50, 150, 250, 350}}, // frames at 0, 50, 200, 450, 800 ms
        {4, 1000, 0, 100, {100, 100, 100}},
        {3, -10, 0, 70, {70, 70}},
        {1, 50, 100, 550, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rounds);
        Recorder rb;
        NetClientState *be = new_backend(&rb, "peer");
        TestNic *n = mac_nic("n", 0x56, be);
        AnnounceTimer timer;
        AnnounceParameters p = params(c.rounds, c.initial, c.step, c.max);
        zuvo_announce_self(&timer, &p);
        for (size_t i = 0; i < c.gaps.size(); i++) {
            ASSERT_NE(timer.tm, nullptr);
            EXPECT_EQ(rb.frames.size(), i + 1);
            int64_t gap = armed_gap(&timer);
            EXPECT_GE(gap, c.gaps[i] - 1);
            EXPECT_LE(gap, c.gaps[i]);
            fire(&timer);
        }
        EXPECT_EQ(rb.frames.size(), (size_t)c.rounds);
        EXPECT_EQ(timer.tm, nullptr); // deleted after the last round
        for (const Bytes &f : rb.frames) {
            EXPECT_EQ(f, Bytes(expected_frame, expected_frame + 60));
        }
        drop_nic(n);
        zuvo_del_net_client(be);
    }
}

TEST_F(NetAnnounceTest, ZeroRoundsSendNothing)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "peer");
    nic("n", be);
    AnnounceTimer timer;
    AnnounceParameters p = params(0, 50, 100, 550);
    zuvo_announce_self(&timer, &p);
    EXPECT_TRUE(rb.frames.empty());
    EXPECT_EQ(timer.tm, nullptr);
}

TEST_F(NetAnnounceTest, InterfaceListsChooseTheNics)
{
    Recorder r0, r1;
    NetClientState *b0 = new_backend(&r0, "b0");
    NetClientState *b1 = new_backend(&r1, "b1");
    nic("net0", b0);
    nic("net1", b1);
    strList one = {.next = nullptr, .value = const_cast<char *>("net1")};
    AnnounceTimer timer;
    AnnounceParameters p = params(1, 0, 0, 0);
    p.has_interfaces = true;
    p.interfaces = &one;
    zuvo_announce_self(&timer, &p);
    EXPECT_TRUE(r0.frames.empty());
    EXPECT_EQ(r1.frames.size(), 1u);
    // An explicit empty list announces no NIC; no list announces every NIC.
    p.interfaces = nullptr;
    zuvo_announce_self(&timer, &p);
    EXPECT_EQ(r0.frames.size() + r1.frames.size(), 1u);
    p.has_interfaces = false;
    zuvo_announce_self(&timer, &p);
    EXPECT_EQ(r0.frames.size(), 1u);
    EXPECT_EQ(r1.frames.size(), 2u);
}

TEST_F(NetAnnounceTest, ANamedTimerIsRestartedByTheSameId)
{
    Recorder rb;
    NetClientState *be = new_backend(&rb, "peer");
    nic("n", be);
    AnnounceParameters slow = params(3, 100000, 0, 100000);
    zmp_announce_self(&slow, nullptr);
    EXPECT_STREQ(slow.id, ""); // an absent id is the empty one
    EXPECT_EQ(rb.frames.size(), 1u);
    // The same (empty) id: the slow series is replaced by a quick one.
    AnnounceParameters quick = params(2, 0, 0, 0);
    zmp_announce_self(&quick, nullptr);
    EXPECT_EQ(rb.frames.size(), 2u);
    zuvo_clock_run_timers(ZUVO_CLOCK_REALTIME);
    EXPECT_EQ(rb.frames.size(), 3u);
    // Nothing is left armed: the slow timer did not survive beside it.
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_REALTIME, ~0), -1);
    g_free(slow.id);
    g_free(quick.id);

    // Different ids run side by side, each freed after its last round.
    AnnounceParameters a = params(2, 0, 0, 0), b = params(2, 0, 0, 0);
    a.id = g_strdup("a");
    b.id = g_strdup("b");
    zmp_announce_self(&a, nullptr);
    zmp_announce_self(&b, nullptr);
    EXPECT_EQ(rb.frames.size(), 5u);
    zuvo_clock_run_timers(ZUVO_CLOCK_REALTIME);
    EXPECT_EQ(rb.frames.size(), 7u);
    EXPECT_EQ(zuvo_clock_deadline_ns_all(ZUVO_CLOCK_REALTIME, ~0), -1);
    g_free(a.id);
    g_free(b.id);
}
