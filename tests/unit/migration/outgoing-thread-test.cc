// The outgoing migration thread run for real into a file: how each way a
// migration ends leaves its state, its error and the VM's run state (a
// cancel during the switchover pause, failures in setup, iteration and
// completion, for a running and for a paused VM), and the wait for a guest
// unplug before the migration becomes active.
#include "util/osdep.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/register.h"
#include "migration/savevm.h"
#include "migration/vmstate-register.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-types-migration.h"

#include "main-loop-util.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// A live section with as many iterations to send as `left` says; setup,
// an iteration or the completion fail on request.
struct Section {
    std::atomic<int> left{3};
    bool fail_setup = false;
    bool fail_iterate = false;
    bool fail_complete = false;
    int iterate_sleep_ms = 0;
};

const SaveVMHandlers section_ops = {
    .save_setup =
        [](ZUVOFile *f, void *o, Error **errp) {
            if (static_cast<Section *>(o)->fail_setup) {
                error_setg(errp, "setup refused");
                return -EINVAL;
            }
            zuvo_put_byte(f, 0x51);
            return 0;
        },
    .save_complete =
        [](ZUVOFile *f, void *o) {
            if (static_cast<Section *>(o)->fail_complete) {
                return -EIO;
            }
            zuvo_put_byte(f, 0x53);
            return 0;
        },
    .save_query_pending =
        [](void *o, MigPendingData *p, bool, bool) {
            uint64_t left = uint64_t(static_cast<Section *>(o)->left.load());
            p->precopy_bytes += left;
            p->total_bytes += left;
        },
    .save_live_iterate =
        [](ZUVOFile *f, void *o) {
            auto *sec = static_cast<Section *>(o);
            if (sec->fail_iterate) {
                return -EIO;
            }
            zuvo_put_byte(f, 0x52);
            if (sec->iterate_sleep_ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(sec->iterate_sleep_ms));
            }
            return --sec->left > 0 ? 0 : 1;
        },
};

// A device whose guest has an unplug pending while `pending` is set; each
// call of the callback is recorded with the migration state it saw.
struct Unplug {
    std::atomic<bool> pending{false};
    std::function<bool(MigrationStatus)> answer;
    std::mutex lock;
    std::vector<std::pair<MigrationStatus, Clock::time_point>> calls;
};

const VMStateDescription vmstate_unplug = {
    .name = "test-unplug",
    .version_id = 1,
    .minimum_version_id = 1,
    .dev_unplug_pending =
        [](void *o) {
            auto *u = static_cast<Unplug *>(o);
            MigrationStatus st =
                std::atomic_ref<MigrationStatus>(migrate_get_current()->state).load();
            {
                std::lock_guard<std::mutex> g(u->lock);
                u->calls.emplace_back(st, Clock::now());
            }
            return u->answer ? u->answer(st) : u->pending.load();
        },
    .fields = (const VMStateField[]){VMSTATE_END_OF_LIST()},
};

std::string take(Error *err)
{
    std::string t = err ? error_get_pretty(err) : "";
    error_free(err);
    return t;
}

class OutgoingThreadTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        s = migrate_get_current();
        static bool runstates = [] {
            runstate_init();
            return true;
        }();
        (void)runstates;
        bzl_lock();
        make_running();
        // Guest RAM's live section, which the migration object adds, has
        // no RAM to send here: the test's section stands in for it.
        if (SaveStateEntry *se = zuvo_savevm_find_section("ram", 0)) {
            ram_ops = zuvo_savevm_entry_ops(se);
            ram_opaque = zuvo_savevm_entry_opaque(se);
            unregister_savevm(nullptr, "ram", ram_opaque);
        }
        register_savevm_live("test-outgoing", VMSTATE_INSTANCE_ID_ANY, 1, &section_ops, &section);
    }
    void TearDown() override
    {
        unregister_savevm(nullptr, "test-outgoing", &section);
        if (ram_ops) {
            register_savevm_live("ram", 0, 4, ram_ops, ram_opaque);
        }
        if (unplug_registered) {
            vmstate_unregister(nullptr, &vmstate_unplug, &unplug);
        }
        for (bool &c : s->capabilities) {
            c = false;
        }
        migrate_error_free(s);
        s->state = MIGRATION_STATUS_NONE;
        make_running();
        bzl_unlock();
    }

    // Whatever an earlier test left the VM in.
    static void make_running()
    {
        if (!runstate_is_running()) {
            runstate_set(RUN_STATE_RUNNING);
        }
    }

    void add_unplug()
    {
        ASSERT_EQ(vmstate_register_with_alias_id(nullptr, VMSTATE_INSTANCE_ID_ANY, &vmstate_unplug,
                                                 &unplug, -1, 0, &error_abort),
                  0);
        unplug_registered = true;
    }

    void start()
    {
        std::string uri = "file:" + zuvo_test_tmpdir() + "/stream";
        Error *err = nullptr;
        zmp_migrate(uri.c_str(), false, nullptr, false, false, &err);
        ASSERT_EQ(take(err), "");
    }

    // Runs the main loop (the big lock is released while it waits) until
    // DONE holds; false after 60 s.
    bool run_until(const std::function<bool()> &done)
    {
        return zuvo_test_run_main_loop_until(done, 60);
    }

    MigrationStatus state() { return std::atomic_ref<MigrationStatus>(s->state).load(); }

    // Until the thread has been joined and the streams released.
    bool run_to_end()
    {
        return run_until([this] {
            MigrationStatus st = state();
            return (st == MIGRATION_STATUS_COMPLETED || st == MIGRATION_STATUS_FAILED ||
                    st == MIGRATION_STATUS_CANCELLED) &&
                   !s->migration_thread_running && !s->to_dst_file;
        });
    }

    MigrationState *s = nullptr;
    const SaveVMHandlers *ram_ops = nullptr;
    void *ram_opaque = nullptr;
    Section section;
    Unplug unplug;
    bool unplug_registered = false;
};

// Every way a migration of a running and of a paused VM ends: the state,
// the recorded error, and the run state the VM is left in.
TEST_F(OutgoingThreadTest, EndsAndTheRunStateTheyLeave)
{
    enum How { COMPLETE, CANCEL_IN_PRE_SWITCHOVER, CONTINUE_FROM_PRE_SWITCHOVER, FAIL_SETUP,
               FAIL_ITERATE, FAIL_COMPLETE };
    struct Case {
        const char *what;
        How how;
        MigrationStatus end;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"completes", COMPLETE, MIGRATION_STATUS_COMPLETED, ""},
        {"cancel in pre-switchover", CANCEL_IN_PRE_SWITCHOVER, MIGRATION_STATUS_CANCELLED,
         "Switchover is interrupted"},
        {"continue from pre-switchover", CONTINUE_FROM_PRE_SWITCHOVER,
         MIGRATION_STATUS_COMPLETED, ""},
        {"setup fails", FAIL_SETUP, MIGRATION_STATUS_FAILED, "setup refused"},
        {"an iteration fails", FAIL_ITERATE, MIGRATION_STATUS_FAILED,
         "Channel error: Input/output error"},
        {"the completion fails", FAIL_COMPLETE, MIGRATION_STATUS_FAILED,
         "Failed to save iterable device state: Channel error: Input/output error"},
    };
    for (bool paused : {false, true}) {
        for (const Case &c : cases) {
            std::string what = std::string(c.what) + (paused ? ", paused VM" : ", running VM");
            section.left = 3;
            section.fail_setup = c.how == FAIL_SETUP;
            section.fail_iterate = c.how == FAIL_ITERATE;
            section.fail_complete = c.how == FAIL_COMPLETE;
            bool pause = c.how == CANCEL_IN_PRE_SWITCHOVER || c.how == CONTINUE_FROM_PRE_SWITCHOVER;
            s->capabilities[MIGRATION_CAPABILITY_PAUSE_BEFORE_SWITCHOVER] = pause;
            if (paused) {
                vm_stop(RUN_STATE_PAUSED);
            }
            testing::internal::CaptureStderr();
            start();
            if (pause) {
                ASSERT_TRUE(run_until([this] { return state() == MIGRATION_STATUS_PRE_SWITCHOVER; }))
                    << what;
                EXPECT_EQ(runstate_get(), RUN_STATE_FINISH_MIGRATE) << what;
                Error *err = nullptr;
                if (c.how == CANCEL_IN_PRE_SWITCHOVER) {
                    zmp_migrate_cancel(&err);
                } else {
                    zmp_migrate_continue(MIGRATION_STATUS_PRE_SWITCHOVER, &err);
                }
                EXPECT_EQ(take(err), "") << what;
            }
            bool ended = run_to_end();
            std::string printed = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(ended) << what << ": state " << state();
            EXPECT_EQ(state(), c.end) << what;
            EXPECT_EQ(take(migrate_get_error(s)), c.error) << what;
            if (!c.error.empty()) {
                EXPECT_NE(printed.find(c.error), std::string::npos) << what << ": " << printed;
            }
            RunState want = c.end == MIGRATION_STATUS_COMPLETED ? RUN_STATE_POSTMIGRATE
                            : paused                            ? RUN_STATE_PAUSED
                                                                : RUN_STATE_RUNNING;
            EXPECT_EQ(runstate_get(), want) << what;
            migrate_error_free(s);
            s->state = MIGRATION_STATUS_NONE;
            make_running();
        }
    }
}

// query-migrate while the thread iterates and measures (as the monitor's
// poll does): the iteration's figures are read while the thread writes
// them.
TEST_F(OutgoingThreadTest, QueriedWhileItIterates)
{
    section.left = 400;
    section.iterate_sleep_ms = 1;
    start();
    bool seen_active = false;
    ASSERT_TRUE(run_until([&] {
        MigrationInfo *info = zmp_query_migrate(&error_abort);
        if (info->has_status && info->status == MIGRATION_STATUS_ACTIVE) {
            seen_active = true;
            EXPECT_NE(info->ram, nullptr);
            EXPECT_TRUE(info->has_expected_downtime);
        }
        bool done = info->has_status && info->status == MIGRATION_STATUS_COMPLETED &&
                    !s->migration_thread_running;
        zapi_free_MigrationInfo(info);
        return done;
    }));
    EXPECT_TRUE(seen_active);
    EXPECT_GT(s->mbps, 0.0) << "a measuring window ended";
    migrate_error_free(s);
}

// The main loop pauses and resumes the VM while the thread iterates with
// "switchover-ack" on, so that each iteration asks whether the VM runs:
// the thread must read the run state under the big lock that guards it
// (a build with the thread sanitizer sees any other read race the
// changes).  The migration completes and the VM ends post-migrate.
TEST_F(OutgoingThreadTest, RunStateChangesWhileItIterates)
{
    s->capabilities[MIGRATION_CAPABILITY_SWITCHOVER_ACK] = true;
    section.left = 200;
    section.iterate_sleep_ms = 1;
    start();
    int changes = 0;
    ASSERT_TRUE(run_until([&] {
        MigrationStatus st = state();
        // Only while the thread iterates: its completion stops the VM
        // itself, and nothing may start it again behind it.
        if (st == MIGRATION_STATUS_ACTIVE && runstate_is_running()) {
            vm_stop(RUN_STATE_PAUSED);
            changes++;
        } else if (st == MIGRATION_STATUS_ACTIVE && runstate_check(RUN_STATE_PAUSED)) {
            vm_start();
            changes++;
        }
        return st == MIGRATION_STATUS_COMPLETED && !s->migration_thread_running && !s->to_dst_file;
    }));
    EXPECT_GT(changes, 10) << "the run state changed while the thread iterated";
    EXPECT_EQ(runstate_get(), RUN_STATE_POSTMIGRATE);
    EXPECT_EQ(take(migrate_get_error(s)), "");
}

// The wait for a guest unplug: the state is wait-unplug while one is
// pending, polled every 250 ms, and active (here: completed) once it is
// done.  After a cancel the thread still waits, at most 120 more polls,
// and warns when the device is still half unplugged.
TEST_F(OutgoingThreadTest, UnplugWait)
{
    add_unplug();
    unplug.pending = true;
    start();
    ASSERT_TRUE(run_until([this] {
        std::lock_guard<std::mutex> g(unplug.lock);
        return unplug.calls.size() >= 4;
    }));
    EXPECT_EQ(state(), MIGRATION_STATUS_WAIT_UNPLUG);
    {
        std::lock_guard<std::mutex> g(unplug.lock);
        // The first two checks come back to back; the polls after them are
        // at least 250 ms apart, as nothing posts the semaphore.
        for (size_t i = 2; i < unplug.calls.size(); i++) {
            EXPECT_GE(unplug.calls[i].second - unplug.calls[i - 1].second,
                      std::chrono::milliseconds(245))
                << i;
        }
    }
    unplug.pending = false;
    zuvo_sem_post(&s->wait_unplug_sem);
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(state(), MIGRATION_STATUS_COMPLETED);
    migrate_error_free(s);
    s->state = MIGRATION_STATUS_NONE;
    make_running();

    struct Case {
        const char *what;
        int done_after; // polls after the cancel until the unplug ends; -1 never
        size_t calls;   // checks made once the state is cancelling (the
                        // polls, then one for the warning)
        bool warned;
    };
    for (const Case &c : {Case{"never finishes", -1, 121, true},
                          Case{"finishes on the 5th poll", 5, 6, false}}) {
        section.left = 3;
        {
            std::lock_guard<std::mutex> g(unplug.lock);
            unplug.calls.clear();
        }
        // Cancelled from the thread's own first poll, so that the checks
        // after it are counted exactly; every later check wakes the next
        // wait at once instead of after 250 ms.
        int after = 0;
        unplug.answer = [&](MigrationStatus st) {
            if (st == MIGRATION_STATUS_SETUP) {
                return true;
            }
            if (st == MIGRATION_STATUS_WAIT_UNPLUG) {
                migration_cancel();
                return true;
            }
            zuvo_sem_post(&s->wait_unplug_sem);
            return c.done_after < 0 || ++after < c.done_after;
        };
        testing::internal::CaptureStderr();
        start();
        bool ended = run_to_end();
        std::string printed = testing::internal::GetCapturedStderr();
        unplug.answer = nullptr;
        ASSERT_TRUE(ended) << c.what;
        EXPECT_EQ(state(), MIGRATION_STATUS_CANCELLED) << c.what;
        EXPECT_EQ(runstate_get(), RUN_STATE_RUNNING) << c.what;
        size_t cancelling = 0;
        for (const auto &call : unplug.calls) {
            cancelling += call.first == MIGRATION_STATUS_CANCELLING;
        }
        EXPECT_EQ(cancelling, c.calls) << c.what;
        EXPECT_EQ(printed.find("migration: partially unplugged device on failure") !=
                      std::string::npos,
                  c.warned)
            << c.what << ": " << printed;
        migrate_error_free(s);
        s->state = MIGRATION_STATUS_NONE;
        // Leftover wake-ups would shorten the next polls.
        while (zuvo_sem_timedwait(&s->wait_unplug_sem, 0) == 0) {
        }
    }
}

// A section that takes part in postcopy: it has data pending while `hold`
// is set, and every iteration sends 4 KiB of it.
struct PostcopySection {
    std::atomic<bool> hold{true};
    std::atomic<bool> completed{false};
    std::atomic<int> resume_ret{0};
    std::atomic<int> resumes{0};
};

const SaveVMHandlers postcopy_section_ops = {
    .save_setup =
        [](ZUVOFile *f, void *, Error **) {
            zuvo_put_byte(f, 0x61);
            return 0;
        },
    .save_complete =
        [](ZUVOFile *f, void *o) {
            zuvo_put_byte(f, 0x63);
            static_cast<PostcopySection *>(o)->completed = true;
            return 0;
        },
    .has_postcopy = [](void *) { return true; },
    .save_query_pending =
        [](void *o, MigPendingData *p, bool, bool) {
            if (static_cast<PostcopySection *>(o)->hold) {
                p->postcopy_bytes += 4096;
                p->total_bytes += 4096;
            }
        },
    .save_live_iterate =
        [](ZUVOFile *f, void *) {
            static const uint8_t chunk[4096] = {};
            zuvo_put_buffer(f, chunk, sizeof(chunk));
            zuvo_fflush(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        },
    .resume_prepare =
        [](void *, void *o) {
            auto *sec = static_cast<PostcopySection *>(o);
            sec->resumes++;
            return sec->resume_ret.load();
        },
};

// The return-path message TYPE with a be32 VALUE.
std::vector<uint8_t> rp_be32(uint16_t type, uint32_t value)
{
    return {0,
            uint8_t(type),
            0,
            4,
            uint8_t(value >> 24),
            uint8_t(value >> 16),
            uint8_t(value >> 8),
            uint8_t(value)};
}

bool write_all(int fd, const std::vector<uint8_t> &b)
{
    return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

// Reads exactly N bytes, or fewer at the end of the stream.
std::vector<uint8_t> read_n(int fd, size_t n)
{
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, b.data() + got, n - got);
        if (r <= 0) {
            break;
        }
        got += size_t(r);
    }
    b.resize(got);
    return b;
}

// Reads until the end of the stream, or until STOP holds (checked between
// reads, which wait at most 10 ms).
void drain(int fd, const std::function<bool()> &stop = nullptr)
{
    uint8_t buf[65536];
    for (;;) {
        if (stop && stop()) {
            return;
        }
        struct timeval tv = {0, 10000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
    }
}

// A postcopy whose channel breaks pauses the source; each "migrate" with
// resume connects again and goes through the handshake: the new channel
// starts with the resume command alone (no stream header), and only a
// RESUME_ACK of 1 makes the postcopy active again.  A peer that closes,
// an acknowledgement of 2 and a failing resume_prepare of a section each
// leave the source paused for the next attempt; the last one completes.
// The test plays the destination on a UNIX socket.
TEST_F(OutgoingThreadTest, PostcopyPauseAndResumeHandshake)
{
    PostcopySection pc;
    register_savevm_live("test-postcopy", VMSTATE_INSTANCE_ID_ANY, 1, &postcopy_section_ops, &pc);
    section.left = 1;
    s->capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS] = true;
    s->capabilities[MIGRATION_CAPABILITY_RETURN_PATH] = true;
    std::string path = zuvo_test_tmpdir() + "/postcopy.sock";
    unlink(path.c_str());
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    std::string uri = "unix:" + path;

    enum Answer { CLOSE, ACK_2, PREPARE_FAILS, ACK_1 };
    struct Attempt {
        const char *what;
        Answer answer;
        MigrationStatus end;
        std::string printed;
        const char *error; // nullptr: whichever of the two streams failed first
    };
    const std::vector<Attempt> attempts = {
        {"the peer closes unanswered", CLOSE, MIGRATION_STATUS_POSTCOPY_PAUSED,
         "postcopy_do_resume: handshake failed: -1", nullptr},
        {"RESUME_ACK of 2", ACK_2, MIGRATION_STATUS_POSTCOPY_PAUSED,
         "postcopy_do_resume: handshake failed: -1", "illegal resume_ack value 2"},
        {"a section's resume_prepare fails", PREPARE_FAILS, MIGRATION_STATUS_POSTCOPY_PAUSED,
         "postcopy_do_resume: resume_prepare() failure detected: -5", nullptr},
        {"RESUME_ACK of 1", ACK_1, MIGRATION_STATUS_COMPLETED, "", ""},
    };

    // The destination: the first connection carries the migration until
    // BREAK_MAIN; each later one is one resume attempt.
    std::atomic<bool> break_main{false};
    std::atomic<size_t> attempt_no{0};
    std::vector<std::vector<uint8_t>> first_bytes(attempts.size());
    // How many attempts' first bytes the destination has taken (published
    // after first_bytes[i] is written).
    std::atomic<size_t> bytes_seen{0};
    std::thread destination([&] {
        int fd = accept(lfd, nullptr, nullptr);
        // The package counts as loaded at once.
        write_all(fd, rp_be32(MIG_RP_MSG_PONG, 66));
        drain(fd, [&] { return break_main.load(); });
        shutdown(fd, SHUT_RDWR);
        close(fd);
        for (size_t i = 0; i < attempts.size(); i++) {
            fd = accept(lfd, nullptr, nullptr);
            if (attempts[i].answer == PREPARE_FAILS) {
                // Nothing is sent: the source gives the channel up.
                drain(fd);
                close(fd);
                bytes_seen.store(i + 1, std::memory_order_release);
                continue;
            }
            first_bytes[i] = read_n(fd, 5);
            bytes_seen.store(i + 1, std::memory_order_release);
            if (attempts[i].answer == CLOSE) {
                close(fd);
                continue;
            }
            write_all(fd, rp_be32(MIG_RP_MSG_RESUME_ACK, attempts[i].answer == ACK_2 ? 2 : 1));
            if (attempts[i].answer == ACK_1) {
                // The end of the postcopy: the destination's SHUT lets the
                // source's return path end.
                drain(fd, [&] { return pc.completed.load(); });
                write_all(fd, rp_be32(MIG_RP_MSG_SHUT, 0));
            }
            drain(fd);
            close(fd);
        }
    });

    testing::internal::CaptureStderr();
    Error *err = nullptr;
    zmp_migrate(uri.c_str(), false, nullptr, false, false, &err);
    ASSERT_EQ(take(err), "");
    zmp_migrate_start_postcopy(&err);
    ASSERT_EQ(take(err), "");
    ASSERT_TRUE(run_until([this] { return state() == MIGRATION_STATUS_POSTCOPY_ACTIVE; }))
        << state();
    break_main = true;
    ASSERT_TRUE(run_until([this] { return state() == MIGRATION_STATUS_POSTCOPY_PAUSED; }))
        << state();
    EXPECT_EQ(runstate_get(), RUN_STATE_FINISH_MIGRATE) << "the source's VM stays stopped";
    // A cancel cannot end a postcopy.
    zmp_migrate_cancel(&err);
    EXPECT_EQ(take(err), "Postcopy migration in progress, cannot cancel.");
    err = nullptr;

    for (size_t i = 0; i < attempts.size(); i++) {
        const Attempt &a = attempts[i];
        pc.resume_ret = a.answer == PREPARE_FAILS ? -5 : 0;
        pc.hold = a.answer != ACK_1;
        int resumes = pc.resumes;
        attempt_no = i;
        zmp_migrate(uri.c_str(), false, nullptr, true, true, &err);
        ASSERT_EQ(take(err), "") << a.what;
        // The thread is back in the pause (its resume_prepare ran, or the
        // migration ended).
        ASSERT_TRUE(run_until([&] {
            MigrationStatus st = state();
            return pc.resumes > resumes &&
                   (a.end == MIGRATION_STATUS_COMPLETED
                        ? st == MIGRATION_STATUS_COMPLETED && !s->migration_thread_running
                        : st == MIGRATION_STATUS_POSTCOPY_PAUSED && !s->to_dst_file);
        })) << a.what
            << ": " << state();
        ASSERT_TRUE(run_until([&] { return bytes_seen.load(std::memory_order_acquire) > i; }))
            << a.what;
        if (a.answer == PREPARE_FAILS) {
            EXPECT_TRUE(first_bytes[i].empty()) << a.what;
        } else {
            // MIG_CMD_POSTCOPY_RESUME with no payload, and nothing before it.
            EXPECT_EQ(first_bytes[i], (std::vector<uint8_t>{0x08, 0x00, 0x09, 0x00, 0x00}))
                << a.what;
        }
        if (a.end != MIGRATION_STATUS_COMPLETED && a.error) {
            EXPECT_EQ(take(migrate_get_error(s)), a.error) << a.what;
        }
    }
    destination.join();
    close(lfd);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Detected IO failure for postcopy. Migration paused."),
              std::string::npos)
        << printed;
    for (const Attempt &a : attempts) {
        EXPECT_NE(printed.find(a.printed), std::string::npos) << a.what << ": " << printed;
    }
    EXPECT_EQ(pc.resumes, int(attempts.size()));
    EXPECT_TRUE(pc.completed);
    EXPECT_EQ(runstate_get(), RUN_STATE_POSTMIGRATE);
    unregister_savevm(nullptr, "test-postcopy", &pc);
    migrate_error_free(s);
}

} // namespace
