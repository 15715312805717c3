// Postcopy plumbing without host page trapping: the destination's postcopy
// state as one atomic, the notifier list (order, first failure wins,
// removal), the host-support refusals, the paused-state predicate and the
// destination's preempt channel.
#include "util/osdep.h"
#include "migration/channel.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/postcopy-ram.h"
#include "migration/yank_functions.h"
#include "migration/zuvo-file.h"
#include "io/channel-socket.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/notify.h"
#include "util/sockets.h"
#include "util/yank.h"

#include "main-loop-util.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::string take_error(Error *err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

TEST(PostcopyStateTest, SetReturnsThePreviousStateAndNoSwapIsLost)
{
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
    EXPECT_EQ(postcopy_state_set(POSTCOPY_INCOMING_ADVISE), POSTCOPY_INCOMING_NONE);
    EXPECT_EQ(postcopy_state_set(POSTCOPY_INCOMING_LISTENING), POSTCOPY_INCOMING_ADVISE);
    EXPECT_EQ(postcopy_state_get(), POSTCOPY_INCOMING_LISTENING);
    // Two threads each swap in their own value many times: with one atomic
    // exchange every value taken out was put in exactly once, so the
    // counts of what each side saw add up.
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
    constexpr int kRounds = 20000;
    std::atomic<int> seen_running{0}, seen_end{0};
    auto swapper = [&](PostcopyState mine) {
        for (int i = 0; i < kRounds; i++) {
            PostcopyState old = postcopy_state_set(mine);
            if (old == POSTCOPY_INCOMING_RUNNING) {
                seen_running++;
            } else if (old == POSTCOPY_INCOMING_END) {
                seen_end++;
            }
        }
    };
    std::thread a(swapper, POSTCOPY_INCOMING_RUNNING);
    std::thread b(swapper, POSTCOPY_INCOMING_END);
    a.join();
    b.join();
    PostcopyState last = postcopy_state_set(POSTCOPY_INCOMING_NONE);
    (last == POSTCOPY_INCOMING_RUNNING ? seen_running : seen_end)++;
    EXPECT_EQ(seen_running.load(), kRounds);
    EXPECT_EQ(seen_end.load(), kRounds);
}

struct RecordingNotifier {
    NotifierWithReturn n;
    int result = 0;
    std::vector<std::pair<int, int>> *calls = nullptr;
    int id = 0;
};

int record_notify(NotifierWithReturn *n, void *data, Error **errp)
{
    auto *rn = reinterpret_cast<RecordingNotifier *>(n);
    static_assert(std::is_standard_layout_v<RecordingNotifier>);
    auto *pnd = static_cast<PostcopyNotifyData *>(data);
    rn->calls->push_back({rn->id, int(pnd->reason)});
    if (rn->result) {
        error_setg(errp, "notifier %d refused", rn->id);
    }
    return rn->result;
}

TEST(PostcopyNotifierTest, CalledInOrderUntilTheFirstFailure)
{
    EXPECT_TRUE(postcopy_notifier_list_empty());
    EXPECT_EQ(postcopy_notify(POSTCOPY_NOTIFY_INBOUND_LISTEN, &error_abort), 0);

    std::vector<std::pair<int, int>> calls;
    RecordingNotifier first, second, third;
    for (auto [rn, id] : {std::pair{&first, 1}, {&second, 2}, {&third, 3}}) {
        rn->n.notify = record_notify;
        rn->calls = &calls;
        rn->id = id;
    }
    postcopy_add_notifier(&third.n);
    postcopy_add_notifier(&second.n);
    postcopy_add_notifier(&first.n);
    EXPECT_FALSE(postcopy_notifier_list_empty());

    EXPECT_EQ(postcopy_notify(POSTCOPY_NOTIFY_INBOUND_ADVISE, &error_abort), 0);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 1}}));

    calls.clear();
    second.result = -5;
    Error *err = nullptr;
    EXPECT_EQ(postcopy_notify(POSTCOPY_NOTIFY_INBOUND_END, &err), -5);
    EXPECT_EQ(take_error(err), "notifier 2 refused");
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}}));

    postcopy_remove_notifier(&second.n);
    calls.clear();
    EXPECT_EQ(postcopy_notify(POSTCOPY_NOTIFY_PROBE, &error_abort), 0);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 0}, {3, 0}}));
    postcopy_remove_notifier(&first.n);
    postcopy_remove_notifier(&third.n);
    EXPECT_TRUE(postcopy_notifier_list_empty());
}

TEST(PostcopyHostSupportTest, RefusedWithTheRoutineNamed)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    Error *err = nullptr;
    EXPECT_FALSE(postcopy_ram_supported_by_host(mis, &err));
    EXPECT_EQ(take_error(err), "postcopy_ram_supported_by_host: No OS support");
    err = nullptr;
    EXPECT_EQ(postcopy_ram_incoming_init(mis, &err), -1);
    EXPECT_EQ(take_error(err), "postcopy_ram_incoming_init: No OS support");
    err = nullptr;
    EXPECT_EQ(postcopy_ram_prepare_discard(mis, &err), -1);
    EXPECT_EQ(take_error(err), "postcopy_ram_prepare_discard: No OS support");
}

TEST(PostcopyHostSupportTest, PausedStates)
{
    for (int s = 0; s < MIGRATION_STATUS__MAX; s++) {
        bool want = s == MIGRATION_STATUS_POSTCOPY_PAUSED ||
                    s == MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP;
        EXPECT_EQ(postcopy_is_paused(MigrationStatus(s)), want) << s;
    }
}

// The destination's preempt channel: once the main stream is there, with
// postcopy-preempt on, the next connection is the preempt channel (it has
// no magic of its own); it is adopted as a blocking stream, the semaphore
// tells a waiting load, and only then are all channels present.  A second
// one is refused, and the teardown closes the one kept.
TEST(PostcopyPreemptTest, TheDestinationAdoptsOneChannelAfterTheMain)
{
    zuvo_test_init_main_loop();
    MigrationState *s = migrate_get_current();
    MigrationIncomingState *mis = migration_incoming_get_current();
    s->capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = true;
    s->capabilities[MIGRATION_CAPABILITY_POSTCOPY_PREEMPT] = true;
    ASSERT_TRUE(yank_register_instance(migration_yank_instance(), &error_abort));
    int main_fds[2], preempt_fds[2], extra_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, main_fds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, preempt_fds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, extra_fds), 0);
    auto channel = [](int fd) { return ZIO_CHANNEL(zio_channel_socket_new_fd(fd, &error_abort)); };
    ZIOChannel *main_ioc = channel(main_fds[1]);
    Error *err = nullptr;
    // As the channel code sets up an identified main channel.
    migration_ioc_register_yank(main_ioc);
    ASSERT_TRUE(migration_incoming_setup(main_ioc, 1, &err));
    object_unref(OBJECT(main_ioc));
    EXPECT_TRUE(migration_has_main_and_multifd_channels());
    EXPECT_FALSE(migration_has_all_channels()) << "the preempt channel is still to come";

    ZIOChannel *preempt_ioc = channel(preempt_fds[1]);
    migration_channel_process_incoming(preempt_ioc);
    object_unref(OBJECT(preempt_ioc));
    ASSERT_NE(mis->postcopy_zuvofile_dst, nullptr);
    EXPECT_EQ(zuvo_file_get_ioc(mis->postcopy_zuvofile_dst), preempt_ioc);
    EXPECT_TRUE(migration_has_all_channels());
    EXPECT_EQ(zuvo_sem_timedwait(&mis->postcopy_zuvofile_dst_done, 0), 0);
    // Blocking: a record that arrives in pieces is read whole.
    std::thread writer([&] {
        for (uint8_t b : {0x12, 0x34, 0x56, 0x78}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(write(preempt_fds[0], &b, 1), 1);
        }
    });
    EXPECT_EQ(zuvo_get_be32(mis->postcopy_zuvofile_dst), 0x12345678u);
    writer.join();
    EXPECT_EQ(zuvo_file_get_error(mis->postcopy_zuvofile_dst), 0);

    ZIOChannel *extra_ioc = channel(extra_fds[1]);
    EXPECT_FALSE(migration_incoming_setup(extra_ioc, 3, &err));
    EXPECT_EQ(take_error(err), "Unexpected second postcopy preempt channel");
    err = nullptr;
    object_unref(OBJECT(extra_ioc));

    bzl_lock();
    migration_incoming_state_destroy();
    bzl_unlock();
    EXPECT_EQ(mis->postcopy_zuvofile_dst, nullptr);
    EXPECT_EQ(mis->from_src_file, nullptr);
    // The destination's ends are closed.
    uint8_t b;
    EXPECT_EQ(read(preempt_fds[0], &b, 1), 0);
    for (int fd : {main_fds[0], preempt_fds[0], extra_fds[0]}) {
        close(fd);
    }
    s->capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = false;
    s->capabilities[MIGRATION_CAPABILITY_POSTCOPY_PREEMPT] = false;
}

// The source's preempt connection is made by a thread and completes in the
// main loop, by which time the migration may have failed and its cleanup
// dropped the yank instance that registering the channel needs: then the
// channel is dropped.  A running migration keeps it as the preempt stream;
// a failed connection becomes the migration's error.  Every attempt posts
// the semaphore the switch to postcopy waits on.
TEST(PostcopyPreemptTest, TheSourceKeepsAChannelOnlyForARunningMigration)
{
    zuvo_test_init_main_loop();
    MigrationState *s = migrate_get_current();
    char dir[] = "/tmp/zuvo-preempt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/dst.sock";
    std::string nowhere = std::string(dir) + "/nobody.sock";
    SocketAddress listening = {};
    listening.type = SOCKET_ADDRESS_TYPE_UNIX;
    listening.u.z_unix.path = path.data();
    SocketAddress absent = listening;
    absent.u.z_unix.path = nowhere.data();
    Error *err = nullptr;
    int lfd = socket_listen(&listening, 4, &err);
    ASSERT_GE(lfd, 0) << take_error(err);

    const struct {
        const char *what;
        MigrationStatus state;
        bool has_yank; // false: the failed migration's cleanup has run
        bool peer_listens;
        bool kept;
    } cases[] = {
        {"failed, its cleanup done", MIGRATION_STATUS_FAILED, false, true, false},
        {"failing", MIGRATION_STATUS_FAILING, true, true, false},
        {"cancelling", MIGRATION_STATUS_CANCELLING, true, true, false},
        {"cancelled", MIGRATION_STATUS_CANCELLED, false, true, false},
        {"completed", MIGRATION_STATUS_COMPLETED, false, true, false},
        {"in postcopy", MIGRATION_STATUS_POSTCOPY_ACTIVE, true, true, true},
        {"at set-up", MIGRATION_STATUS_ACTIVE, true, true, true},
        {"nobody listening", MIGRATION_STATUS_ACTIVE, true, false, false},
    };
    bzl_lock();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic_ref<MigrationStatus>(s->state).store(c.state);
        if (c.has_yank) {
            ASSERT_TRUE(yank_register_instance(migration_yank_instance(), &error_abort));
        }
        // As postcopy_preempt_setup starts it, to the migration's address.
        ZIOChannelSocket *sioc = zio_channel_socket_new();
        zio_channel_socket_connect_async(sioc, c.peer_listens ? &listening : &absent,
                                         postcopy_preempt_send_channel_new, s, nullptr, nullptr);
        ASSERT_TRUE(zuvo_test_run_main_loop_until(
            [&] { return zuvo_sem_timedwait(&s->postcopy_zuvofile_src_sem, 0) == 0; }, 60));
        EXPECT_EQ(s->postcopy_zuvofile_src != nullptr, c.kept);
        EXPECT_EQ(migrate_has_error(s), !c.peer_listens);
        if (!c.peer_listens) {
            EXPECT_NE(take_error(migrate_get_error(s)).find(nowhere), std::string::npos);
        }
        migrate_error_free(s);
        if (c.peer_listens) {
            int peer = accept(lfd, nullptr, nullptr);
            ASSERT_GE(peer, 0);
            if (c.kept) {
                // The stream reaches the peer; closing it unregisters it.
                zuvo_put_be32(s->postcopy_zuvofile_src, 0xC0FFEE01);
                EXPECT_EQ(zuvo_fflush(s->postcopy_zuvofile_src), 0);
                uint32_t got = 0;
                ASSERT_EQ(read(peer, &got, 4), 4);
                EXPECT_EQ(got, htonl(0xC0FFEE01));
                migration_ioc_unregister_yank_from_file(s->postcopy_zuvofile_src);
                zuvo_fclose(s->postcopy_zuvofile_src);
                s->postcopy_zuvofile_src = nullptr;
            }
            // Dropped or closed: the peer sees the end.
            struct pollfd pfd = {.fd = peer, .events = POLLIN, .revents = 0};
            ASSERT_EQ(poll(&pfd, 1, 60000), 1);
            uint8_t b;
            EXPECT_EQ(read(peer, &b, 1), 0);
            close(peer);
        }
        if (c.has_yank) {
            yank_unregister_instance(migration_yank_instance());
        }
    }
    std::atomic_ref<MigrationStatus>(s->state).store(MIGRATION_STATUS_NONE);
    bzl_unlock();
    close(lfd);
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
