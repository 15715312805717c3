// Mutexes, recursive mutexes, condition variables, semaphores, spin and
// sequence locks, lockables and the BZL-held flag.
#include "util/osdep.h"
#include "util/thread.h"
#include "util/lockable.h"
#include "util/seqlock.h"
#include "system/bzl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The result of a try from another thread; a successful try is undone there.
template <typename Try, typename Unlock> int try_elsewhere(Try trylock, Unlock unlock)
{
    int r = 0;
    std::thread([&] {
        r = trylock();
        if (r == 0) {
            unlock();
        }
    }).join();
    return r;
}

int trylock_elsewhere(ZuvoMutex *m)
{
    return try_elsewhere([m] { return zuvo_mutex_trylock(m); }, [m] { zuvo_mutex_unlock(m); });
}

int trylock_elsewhere(ZuvoRecMutex *m)
{
    return try_elsewhere([m] { return zuvo_rec_mutex_trylock(m); },
                         [m] { zuvo_rec_mutex_unlock(m); });
}

struct MutexTest : testing::Test {
    ZuvoMutex m;
    void SetUp() override { zuvo_mutex_init(&m); }
    void TearDown() override { zuvo_mutex_destroy(&m); }
};

TEST_F(MutexTest, TrylockOnAHeldMutexIsBusy)
{
    ASSERT_EQ(zuvo_mutex_trylock(&m), 0);
    EXPECT_EQ(trylock_elsewhere(&m), -EBUSY);
    EXPECT_EQ(zuvo_mutex_trylock(&m), -EBUSY);  // not recursive
    zuvo_mutex_unlock(&m);
    EXPECT_EQ(trylock_elsewhere(&m), 0);
}

TEST_F(MutexTest, ExcludesUnderContention)
{
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                zuvo_mutex_lock(&m);
                counter++;
                zuvo_mutex_unlock(&m);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 60000);
}

TEST_F(MutexTest, DestroyedMutexCanBeInitialisedAgain)
{
    zuvo_mutex_lock(&m);
    zuvo_mutex_unlock(&m);
    zuvo_mutex_destroy(&m);
    zuvo_mutex_init(&m);
    EXPECT_EQ(zuvo_mutex_trylock(&m), 0);
    zuvo_mutex_unlock(&m);
}

TEST(MutexDeathTest, UninitialisedMutexAsserts)
{
    ZuvoMutex m;
    EXPECT_DEATH(zuvo_mutex_lock(&m), "mutex->initialized");
    ZuvoCond c;
    EXPECT_DEATH(zuvo_cond_signal(&c), "cond->initialized");
    ZuvoSemaphore s;
    EXPECT_DEATH(zuvo_sem_post(&s), "sem->initialized");
    ZuvoEvent ev;
    EXPECT_DEATH(zuvo_event_set(&ev), "ev->initialized");
}

// The profiler swaps the entry points; every lock form must go through them.
// Only the case's own mutex is counted: the process's other threads lock
// theirs through the same entry points meanwhile.
ZuvoMutex *counted_mutex;
int swapped_locks, swapped_trylocks;
void counting_lock(ZuvoMutex *m, const char *f, int l)
{
    swapped_locks += m == counted_mutex;
    zuvo_mutex_lock_impl(m, f, l);
}
int counting_trylock(ZuvoMutex *m, const char *f, int l)
{
    swapped_trylocks += m == counted_mutex;
    return zuvo_mutex_trylock_impl(m, f, l);
}

TEST_F(MutexTest, LocksGoThroughTheSwappableEntryPoints)
{
    counted_mutex = &m;
    swapped_locks = swapped_trylocks = 0;
    zatomic_set(&zuvo_mutex_lock_func, &counting_lock);
    zatomic_set(&zuvo_mutex_trylock_func, &counting_trylock);
    zuvo_mutex_lock(&m);
    zuvo_mutex_unlock(&m);
    ASSERT_EQ(zuvo_mutex_trylock(&m), 0);
    zuvo_mutex_unlock(&m);
    {
        ZUVO_LOCK_GUARD(&m);
    }
    zatomic_set(&zuvo_mutex_lock_func, &zuvo_mutex_lock_impl);
    zatomic_set(&zuvo_mutex_trylock_func, &zuvo_mutex_trylock_impl);
    EXPECT_EQ(swapped_locks, 2);
    EXPECT_EQ(swapped_trylocks, 1);
}

TEST(BzlFlag, FollowsLockTrylockUnlockAndWait)
{
    EXPECT_FALSE(bzl_locked());
    bzl_lock();
    EXPECT_TRUE(bzl_locked());
    EXPECT_TRUE(mutex_is_bzl(&bzl));

    // A failed trylock elsewhere leaves both threads' flags alone.
    std::thread([] {
        EXPECT_EQ(zuvo_mutex_trylock(&bzl), -EBUSY);
        EXPECT_FALSE(bzl_locked());
    }).join();
    EXPECT_TRUE(bzl_locked());

    // A wait on the BZL drops the flag for its duration.
    ZuvoCond c;
    zuvo_cond_init(&c);
    std::atomic<bool> ready{false};
    std::thread other([&] {
        while (!ready) {
            std::this_thread::yield();
        }
        zuvo_mutex_lock(&bzl);
        EXPECT_TRUE(bzl_locked());
        zuvo_cond_signal(&c);
        zuvo_mutex_unlock(&bzl);
        EXPECT_FALSE(bzl_locked());
    });
    ready = true;
    zuvo_cond_wait(&c, &bzl);
    EXPECT_TRUE(bzl_locked());
    other.join();
    bzl_unlock();
    EXPECT_FALSE(bzl_locked());

    ASSERT_EQ(zuvo_mutex_trylock(&bzl), 0);
    EXPECT_TRUE(bzl_locked());
    zuvo_mutex_unlock(&bzl);
    EXPECT_FALSE(bzl_locked());
    zuvo_cond_destroy(&c);
}

TEST(BzlFlagDeathTest, TakingItTwiceAsserts)
{
    EXPECT_DEATH(
        {
            bzl_lock();
            bzl_lock();
        },
        "!bzl_locked\\(\\)");
    EXPECT_DEATH(bzl_unlock(), "bzl_locked\\(\\)");
    EXPECT_DEATH(bzl_update_status(false), "bzl_locked\\(\\) != locked");
}

TEST(RecMutex, IsRecursiveAndExclusive)
{
    ZuvoRecMutex m;
    zuvo_rec_mutex_init(&m);
    zuvo_rec_mutex_lock(&m);
    EXPECT_EQ(zuvo_rec_mutex_trylock(&m), 0);
    EXPECT_EQ(trylock_elsewhere(&m), 1);
    zuvo_rec_mutex_unlock(&m);
    zuvo_rec_mutex_unlock(&m);
    EXPECT_EQ(trylock_elsewhere(&m), 0);
    zuvo_rec_mutex_destroy(&m);
}

struct CondTest : MutexTest {
    ZuvoCond c;
    void SetUp() override
    {
        MutexTest::SetUp();
        zuvo_cond_init(&c);
    }
    void TearDown() override
    {
        zuvo_cond_destroy(&c);
        MutexTest::TearDown();
    }
};

TEST_F(CondTest, TimedWaitTimesOutWithTheMutexHeld)
{
    zuvo_mutex_lock(&m);
    EXPECT_FALSE(zuvo_cond_timedwait(&c, &m, 20));
    EXPECT_EQ(trylock_elsewhere(&m), -EBUSY);
    zuvo_mutex_unlock(&m);
}

TEST_F(CondTest, TimedWaitReturnsTrueWhenSignalled)
{
    bool flag = false;
    std::thread signaller([&] {
        zuvo_mutex_lock(&m);
        flag = true;
        zuvo_cond_signal(&c);
        zuvo_mutex_unlock(&m);
    });
    zuvo_mutex_lock(&m);
    bool woken = true;
    while (!flag && woken) {
        woken = zuvo_cond_timedwait(&c, &m, 60000);
    }
    EXPECT_TRUE(woken);
    EXPECT_TRUE(flag);
    zuvo_mutex_unlock(&m);
    signaller.join();
}

TEST_F(CondTest, BroadcastWakesEveryWaiter)
{
    int go = 0, woken = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            zuvo_mutex_lock(&m);
            while (!go) {
                zuvo_cond_wait(&c, &m);
            }
            woken++;
            zuvo_mutex_unlock(&m);
        });
    }
    zuvo_mutex_lock(&m);
    go = 1;
    zuvo_cond_broadcast(&c);
    zuvo_mutex_unlock(&m);
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(woken, 4);
}

TEST(Semaphore, TimedWaitTakesOrTimesOut)
{
    ZuvoSemaphore s;
    zuvo_sem_init(&s, 1);
    EXPECT_EQ(zuvo_sem_timedwait(&s, 0), 0);
    EXPECT_EQ(zuvo_sem_timedwait(&s, 10), -1);
    std::thread poster([&] { zuvo_sem_post(&s); });
    EXPECT_EQ(zuvo_sem_wait(&s), 0);
    poster.join();
    zuvo_sem_post(&s);
    zuvo_sem_post(&s);
    EXPECT_EQ(zuvo_sem_timedwait(&s, 0), 0);
    EXPECT_EQ(zuvo_sem_timedwait(&s, 0), 0);
    EXPECT_EQ(zuvo_sem_timedwait(&s, 0), -1);
    zuvo_sem_destroy(&s);
}

// Creation is not checked, so a refused count leaves no handle; waiting on it
// is a kernel failure, which ends the process with the system's text.
TEST(SemaphoreDeathTest, FailedWaitsAreFatalWithTheSystemText)
{
    ZuvoSemaphore s;
    zuvo_sem_init(&s, -1);
    EXPECT_DEATH(zuvo_sem_wait(&s), "zuvo: zuvo_sem_wait: The handle is invalid\\.\r\n\n");
    EXPECT_DEATH(zuvo_sem_timedwait(&s, 0),
                 "zuvo: zuvo_sem_timedwait: The handle is invalid\\.\r\n\n");
}

TEST(SpinLock, ExcludesUnderContention)
{
    ZuvoSpin spin;
    zuvo_spin_init(&spin);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                ZUVO_LOCK_GUARD(&spin);
                counter++;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(spin.value, 0);
}

TEST(SeqLock, ReadersRetryAcrossAWriter)
{
    ZuvoSeqLock sl;
    seqlock_init(&sl);
    unsigned start = seqlock_read_begin(&sl);
    EXPECT_FALSE(seqlock_read_retry(&sl, start));

    seqlock_write_begin(&sl);
    unsigned inside = seqlock_read_begin(&sl);
    EXPECT_TRUE(seqlock_read_retry(&sl, inside));  // a writer is inside
    seqlock_write_end(&sl);
    EXPECT_TRUE(seqlock_read_retry(&sl, start));  // a writer finished meanwhile
    EXPECT_FALSE(seqlock_read_retry(&sl, seqlock_read_begin(&sl)));
}

TEST(SeqLock, ReadersNeverSeeATornPair)
{
    ZuvoSeqLock sl;
    ZuvoSpin writer_lock;
    seqlock_init(&sl);
    zuvo_spin_init(&writer_lock);
    uint32_t a = 0, b = 0;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t i = 1; i < 20000; i++) {
            zuvo_spin_lock(&writer_lock);
            seqlock_write_begin(&sl);
            zatomic_set(&a, i);
            zatomic_set(&b, i);
            seqlock_write_end(&sl);
            zuvo_spin_unlock(&writer_lock);
        }
        stop = true;
    });
    while (!stop) {
        uint32_t ra, rb;
        unsigned start;
        do {
            start = seqlock_read_begin(&sl);
            ra = zatomic_read(&a);
            rb = zatomic_read(&b);
        } while (seqlock_read_retry(&sl, start));
        ASSERT_EQ(ra, rb);
    }
    writer.join();
}

TEST(Lockable, GuardsReleaseAtTheEndOfTheirScope)
{
    ZuvoMutex m;
    ZuvoRecMutex rm;
    zuvo_mutex_init(&m);
    zuvo_rec_mutex_init(&rm);
    int passes = 0;
    WITH_ZUVO_LOCK_GUARD(&m) {
        passes++;
        EXPECT_EQ(zuvo_mutex_trylock(&m), -EBUSY);
    }
    EXPECT_EQ(passes, 1);
    WITH_ZUVO_LOCK_GUARD(&m) {
        passes++;
        break;
    }
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(zuvo_mutex_trylock(&m), 0);
    zuvo_mutex_unlock(&m);

    ZuvoLockable l = zuvo_make_lockable(&rm);
    zuvo_lockable_lock(&l);
    EXPECT_EQ(trylock_elsewhere(&rm), 1);
    zuvo_lockable_unlock(&l);
    EXPECT_EQ(trylock_elsewhere(&rm), 0);
    zuvo_rec_mutex_destroy(&rm);
    zuvo_mutex_destroy(&m);
}

} // namespace
