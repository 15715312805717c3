// The JSON monitor's queue limit with out-of-band support: while a slow
// in-band command runs, a client that has queued eight more requests is no
// longer read, so an out-of-band request sent after them waits for the slow
// command; with seven queued the reader still takes it and answers it at
// once.  The client is a plain socket in its own thread; the slow command
// holds the main loop until the client lets it go.
#include "zmp-peer.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "system/bzl.h"
#include "test-util.h"
#include "zapi/zmp-registry.h"
#include "zobject/zdict.h"

namespace
{

class ZmpOobTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_init();
        zmp_test_init_dispatcher();
        bzl_lock();
    }
    void TearDown() override { bzl_unlock(); }
};

// Runs the exchange with QUEUED in-band requests behind the slow one;
// returns the replies' ids in order and whether the out-of-band reply came
// while the slow command was still running.
void exchange(const std::string &path, int queued, std::vector<std::string> *ids,
              bool *oob_early)
{
    Client c;
    ASSERT_TRUE(c.connect_to(path));
    ASSERT_NE(c.line(60000).find("\"oob\""), std::string::npos);
    c.send_text("{\"execute\": \"zmp_capabilities\", \"arguments\": {\"enable\": [\"oob\"]}}\n");
    ASSERT_EQ(c.line(60000), "{\"return\": {}}");
    c.send_text("{\"execute\": \"test-hold\", \"id\": \"slow\"}\n");
    while (!zmp_test_hold_started) {
        g_usleep(1000);
    }
    for (int i = 0; i < queued; i++) {
        c.send_text("{\"execute\": \"query-version\", \"id\": \"q" + std::to_string(i) + "\"}\n");
    }
    c.send_text("{\"exec-oob\": \"test-oob\", \"id\": \"oob\"}\n");
    // Give a reader that still reads ample time to answer.
    std::string early = c.line(queued < 8 ? 60000 : 500);
    *oob_early = !early.empty();
    if (*oob_early) {
        ids->push_back(early);
    }
    zmp_test_hold_release = true;
    for (int i = 0; i < queued + 2 - int(*oob_early); i++) {
        std::string l = c.line(60000);
        ASSERT_FALSE(l.empty()) << "reply " << i << " missing";
        ids->push_back(l);
    }
}

std::string id_of(const std::string &reply)
{
    size_t pos = reply.find("\"id\": \"");
    if (pos == std::string::npos) {
        return "?";
    }
    return reply.substr(pos + 7, reply.find('"', pos + 7) - pos - 7);
}

TEST_F(ZmpOobTest, EightQueuedRequestsStopReading)
{
    for (int queued : {7, 8}) {
        SCOPED_TRACE(queued);
        zmp_test_hold_started = false;
        zmp_test_hold_release = false;
        std::string path = zmp_test_socket_monitor("oob" + std::to_string(queued));

        std::vector<std::string> replies;
        bool oob_early = false;
        std::atomic<bool> done{false};
        std::thread client([&] {
            exchange(path, queued, &replies, &oob_early);
            done = true;
        });
        gint64 end = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
        while (!done && g_get_monotonic_time() < end) {
            main_loop_wait(true);
        }
        zmp_test_hold_release = true;
        client.join();
        ASSERT_TRUE(done);

        std::vector<std::string> ids;
        for (const std::string &r : replies) {
            ids.push_back(id_of(r));
        }
        std::vector<std::string> in_band = {"slow"};
        for (int i = 0; i < queued; i++) {
            in_band.push_back("q" + std::to_string(i));
        }
        std::vector<std::string> got_in_band;
        for (const std::string &id : ids) {
            if (id != "oob") {
                got_in_band.push_back(id);
            }
        }
        // In-band replies keep their order; the out-of-band one comes once.
        EXPECT_EQ(got_in_band, in_band);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "oob"), 1);
        if (queued < 8) {
            EXPECT_TRUE(oob_early) << "seven queued: the reader still takes the request";
            EXPECT_EQ(ids.front(), "oob");
        } else {
            EXPECT_FALSE(oob_early) << "eight queued: reading has stopped";
        }
    }
}

TEST_F(ZmpOobTest, HumanMonitorCommandRegistration)
{
    // Not out of band, not before machine start-up, feature "savevm-monitor-nodes";
    // a coroutine command, so that a line that goes on waiting (a dump) does
    // not hold the main loop.
    ZmpCommand *cmd;
    bool found = false;
    ZTAILQ_FOREACH(cmd, &zmp_commands, node)
    {
        if (!strcmp(cmd->name, "human-monitor-command")) {
            EXPECT_EQ(cmd->options, unsigned(ZCO_COROUTINE));
            EXPECT_EQ(cmd->features, 512u);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

} // namespace
