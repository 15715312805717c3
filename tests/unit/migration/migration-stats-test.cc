// The rate limit's window arithmetic, a failed stream, the urgent wake
// that leaves its request posted, block activation under the big lock,
// and the yank hooks of a channel that can be shut down.
#include "util/osdep.h"
#include "io/channel-socket.h"
#include "main-loop-util.h"
#include "migration/migration-stats.h"
#include "migration/migration.h"
#include "migration/misc.h"
#include "migration/stream-util.h"
#include "migration/yank_functions.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/timer.h"
#include "util/yank.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

namespace
{

class RateLimitTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        migration_stats_clear();
        ZIOChannelBuffer *b = zuvo_test_buffer_channel(0);
        f = zuvo_file_new_output(ZIO_CHANNEL(b));
        object_unref(OBJECT(b));
        s = migrate_get_current();
        s->to_dst_file = f;
    }
    void TearDown() override
    {
        s->to_dst_file = nullptr;
        zuvo_fclose(f);
        migration_rate_set(0);
    }
    // Sends N bytes on the stream.
    void send(size_t n)
    {
        std::vector<uint8_t> bytes(n, 0x5A);
        zuvo_put_buffer(f, bytes.data(), n);
        zuvo_fflush(f);
    }
    ZUVOFile *f = nullptr;
    MigrationState *s = nullptr;
};

TEST_F(RateLimitTest, WindowsOfATenthOfTheLimit)
{
    migration_rate_set(134217728);
    EXPECT_EQ(migration_rate_get(), 13421772u);
    migration_rate_set(1000);
    migration_rate_reset();
    send(100);
    EXPECT_FALSE(migration_rate_exceeded(f)); // 100 of 100 is not over
    send(1);
    EXPECT_TRUE(migration_rate_exceeded(f));
    migration_rate_reset();
    EXPECT_FALSE(migration_rate_exceeded(f));
    EXPECT_EQ(migration_transferred_bytes(), 101u);
    // 0 removes the limit.
    migration_rate_set(0);
    send(1 << 20);
    EXPECT_FALSE(migration_rate_exceeded(f));
}

// Bytes still waiting in the stream count against the limit, and the
// wait writes them out first: the destination is not left without them
// while the thread sleeps.
TEST_F(RateLimitTest, BytesWaitingInTheStreamCountAndGoBeforeTheWait)
{
    migration_rate_set(1000);
    s->iteration_start_time = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    migration_rate_reset();
    static uint8_t page[60];
    zuvo_put_buffer_async(f, page, sizeof(page), false);
    EXPECT_FALSE(migration_rate_exceeded(f));
    std::vector<uint8_t> more(41, 0x5A);
    zuvo_put_buffer(f, more.data(), more.size());
    EXPECT_EQ(migration_transferred_bytes(), 0u) << "nothing written yet";
    EXPECT_TRUE(migration_rate_exceeded(f)) << "101 bytes put in a window of 100";
    EXPECT_FALSE(migration_rate_limit());
    EXPECT_EQ(migration_transferred_bytes(), 101u);
    EXPECT_EQ(zuvo_file_pending(f), 0u);
    s->iteration_start_time = 0;
}

TEST_F(RateLimitTest, AFailedStreamIsOverTheLimitButNeverWaits)
{
    migration_rate_set(10);
    s->iteration_start_time = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    migration_rate_reset();
    send(100);
    zuvo_file_set_error(f, -EIO);
    EXPECT_TRUE(migration_rate_exceeded(f));
    int64_t before = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    EXPECT_FALSE(migration_rate_limit());
    EXPECT_LT(zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) - before, 50);
}

TEST_F(RateLimitTest, AnUrgentRequestEndsTheWaitAndStaysPosted)
{
    migration_rate_set(10);
    s->iteration_start_time = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    migration_rate_reset();
    send(100);
    // Over the limit with no request: the rest of the window passes.
    EXPECT_FALSE(migration_rate_limit());

    s->iteration_start_time = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + 10000;
    migration_rate_reset();
    send(100);
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        migration_make_urgent_request();
    });
    EXPECT_TRUE(migration_rate_limit());
    waker.join();
    // The request is still there for its consumer, once.
    EXPECT_EQ(zuvo_sem_timedwait(&s->rate_limit_sem, 0), 0);
    EXPECT_EQ(zuvo_sem_timedwait(&s->rate_limit_sem, 0), -1);
    s->iteration_start_time = 0;
}

TEST(BlockActivation, AllDevicesUnderTheBigLock)
{
    zuvo_test_init_main_loop();
    bzl_lock();
    EXPECT_TRUE(migration_block_activate(&error_abort));
    EXPECT_TRUE(migration_block_inactivate());
    EXPECT_TRUE(migration_block_activate(&error_abort));
    bzl_unlock();
}

TEST(MigrationYank, ChannelsThatCanBeShutDown)
{
    zuvo_test_stream_types();
    ASSERT_TRUE(yank_register_instance(migration_yank_instance(), &error_abort));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fds[0], &error_abort);
    migration_ioc_register_yank(ZIO_CHANNEL(sioc));
    // While a function is registered the instance cannot go: yanking it
    // shuts the channel down, so the peer reads the end of the stream.
    migration_yank_iochannel(sioc);
    char c;
    EXPECT_EQ(read(fds[1], &c, 1), 0);
    ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(sioc));
    migration_ioc_unregister_yank_from_file(f);
    zuvo_fclose(f);
    object_unref(OBJECT(sioc));
    close(fds[1]);
    // A buffer channel cannot be shut down and is not registered.
    ZIOChannelBuffer *b = zuvo_test_buffer_channel(0);
    migration_ioc_register_yank(ZIO_CHANNEL(b));
    migration_ioc_unregister_yank(ZIO_CHANNEL(b));
    object_unref(OBJECT(b));
    yank_unregister_instance(migration_yank_instance());
}

} // namespace
