// Locks, condition variables, semaphores and address waits of the
// Windows-shaped layer, across threads.
#include "compat/win32/win32.h"

#include <gtest/gtest.h>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// THREADS threads each take LOCK ROUNDS times and add one to a shared count
// while they hold it, calling HOLD (thread, round) in between; the count.
template <typename Hold> long count_under_lock(SRWLOCK *lock, int nthreads, int rounds, Hold hold)
{
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                AcquireSRWLockExclusive(lock);
                long v = counter;
                hold(t, i);
                counter = v + 1;
                ReleaseSRWLockExclusive(lock);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    return counter;
}

TEST(SRWLock, ExcludesAcrossThreads)
{
    SRWLOCK lock = SRWLOCK_INIT;
    EXPECT_EQ(count_under_lock(&lock, 6, 20000, [](int, int) {}), 6 * 20000);
    EXPECT_EQ(lock.state, 0u);
}

// Holders that release within the contended acquire's spin and holders that
// sleep past it, so that waiters both take the lock spinning and sleep on
// it, in every interleaving: a waiter whose wake-up a spinning taker
// swallowed would hang here; the count shows that exclusion holds.
TEST(SRWLock, SpinningAndSleepingWaitersAllGetTheLock)
{
    SRWLOCK lock = SRWLOCK_INIT;
    auto hold = [](int t, int i) {
        if ((i + t) % 64 == 0) {
            std::this_thread::sleep_for(50us);
        }
    };
    EXPECT_EQ(count_under_lock(&lock, 8, 3000, hold), 8 * 3000);
    EXPECT_EQ(lock.state, 0u);
}

TEST(SRWLock, TryAcquireFailsWhileHeld)
{
    SRWLOCK lock = SRWLOCK_INIT;
    ASSERT_TRUE(TryAcquireSRWLockExclusive(&lock));
    BOOLEAN other = TRUE;
    std::thread([&] { other = TryAcquireSRWLockExclusive(&lock); }).join();
    EXPECT_FALSE(other);
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));  // not recursive
    ReleaseSRWLockExclusive(&lock);
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockExclusive(&lock);
}

TEST(CriticalSection, IsRecursiveAndExclusive)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    BOOL other = TRUE;
    std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(other);
    LeaveCriticalSection(&cs);
    // Still held once: another thread must fail until the last leave.
    std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(other);
    LeaveCriticalSection(&cs);
    std::thread([&] {
        other = TryEnterCriticalSection(&cs);
        if (other) {
            LeaveCriticalSection(&cs);
        }
    }).join();
    EXPECT_TRUE(other);
    DeleteCriticalSection(&cs);
}

TEST(ConditionVariable, TimesOutWithLockHeld)
{
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    AcquireSRWLockExclusive(&lock);
    SetLastError(0);
    EXPECT_FALSE(SleepConditionVariableSRW(&cv, &lock, 20, 0));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    BOOLEAN other = TRUE;
    std::thread([&] { other = TryAcquireSRWLockExclusive(&lock); }).join();
    EXPECT_FALSE(other);
    ReleaseSRWLockExclusive(&lock);
}

TEST(ConditionVariable, WakesSleepersOfOtherThreads)
{
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    int ready = 0, woken = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            AcquireSRWLockExclusive(&lock);
            while (!ready) {
                SleepConditionVariableSRW(&cv, &lock, INFINITE, 0);
            }
            woken++;
            ReleaseSRWLockExclusive(&lock);
        });
    }
    std::this_thread::sleep_for(10ms);
    AcquireSRWLockExclusive(&lock);
    ready = 1;
    WakeAllConditionVariable(&cv);
    ReleaseSRWLockExclusive(&lock);
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(woken, 4);
}

// A sleeper woken from the variable takes the lock as a newcomer: with no
// one else on it, held without waiters, so its release makes no wake-up.
TEST(ConditionVariable, WokenSleeperHoldsTheLockWithoutWaiters)
{
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    std::atomic<int> asleep{0};
    int ready = 0;
    uint32_t state_after = 0;
    std::thread sleeper([&] {
        AcquireSRWLockExclusive(&lock);
        asleep = 1;
        while (!ready) {
            SleepConditionVariableSRW(&cv, &lock, INFINITE, 0);
        }
        state_after = __atomic_load_n(&lock.state, __ATOMIC_RELAXED);
        ReleaseSRWLockExclusive(&lock);
    });
    while (!asleep) {
        std::this_thread::yield();
    }
    AcquireSRWLockExclusive(&lock);
    ready = 1;
    ReleaseSRWLockExclusive(&lock);
    WakeConditionVariable(&cv);
    sleeper.join();
    EXPECT_EQ(state_after, 1u);
}

// Threads pass a turn round a ring under one lock, each waking all the
// others and sleeping until its turn comes: sleepers on the variable and
// threads queued on the lock mix all the time, and no wake-up may be lost
// (a lost one hangs the ring).
TEST(ConditionVariable, TurnsPassRoundUnderContention)
{
    constexpr int kThreads = 4, kRounds = 3000;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    int turn = 0, passes = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                AcquireSRWLockExclusive(&lock);
                while (turn != t) {
                    SleepConditionVariableSRW(&cv, &lock, INFINITE, 0);
                }
                turn = (turn + 1) % kThreads;
                passes++;
                ReleaseSRWLockExclusive(&lock);
                WakeAllConditionVariable(&cv);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(passes, kThreads * kRounds);
    EXPECT_EQ(__atomic_load_n(&lock.state, __ATOMIC_RELAXED), 0u);
}

TEST(Semaphore, CountsWaitsAndTimesOut)
{
    HANDLE sem = CreateSemaphoreA(nullptr, 2, 0x7fffffff, nullptr);
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 10), WAIT_TIMEOUT);

    DWORD got = WAIT_FAILED;
    std::thread waiter([&] { got = WaitForSingleObject(sem, INFINITE); });
    std::this_thread::sleep_for(10ms);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(sem, 1, &previous));
    EXPECT_EQ(previous, 0);
    waiter.join();
    EXPECT_EQ(got, WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(sem));
}

TEST(Semaphore, RefusesPostsBeyondTheMaximum)
{
    HANDLE sem = CreateSemaphoreA(nullptr, 1, 2, nullptr);
    ASSERT_NE(sem, nullptr);
    EXPECT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(sem, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    CloseHandle(sem);
    EXPECT_EQ(CreateSemaphoreA(nullptr, 3, 2, nullptr), nullptr);
}

TEST(Semaphore, EachPostReleasesOneWaiter)
{
    HANDLE sem = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; i++) {
                ASSERT_EQ(WaitForSingleObject(sem, INFINITE), WAIT_OBJECT_0);
                taken++;
            }
        });
    }
    for (int i = 0; i < 2000; i++) {
        ReleaseSemaphore(sem, 1, nullptr);
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(taken.load(), 2000);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    CloseHandle(sem);
}

TEST(WaitOnAddress, ReturnsAtOnceWhenTheValueDiffers)
{
    uint32_t word = 5, compare = 6;
    EXPECT_TRUE(WaitOnAddress(&word, &compare, sizeof(word), INFINITE));
}

TEST(WaitOnAddress, TimesOutWhileTheValueStays)
{
    uint32_t word = 5, compare = 5;
    SetLastError(0);
    EXPECT_FALSE(WaitOnAddress(&word, &compare, sizeof(word), 10));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_FALSE(WaitOnAddress(&word, &compare, 3, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Every width: a waiter sleeps until another thread changes the value and
// wakes the address.
template <typename T> void wait_and_wake(bool wake_all)
{
    T value = 1;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        T compare = 1;
        while (__atomic_load_n(&value, __ATOMIC_SEQ_CST) == compare) {
            WaitOnAddress(&value, &compare, sizeof(T), INFINITE);
        }
        done = true;
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(done.load());
    __atomic_store_n(&value, (T)2, __ATOMIC_SEQ_CST);
    if (wake_all) {
        WakeByAddressAll(&value);
    } else {
        WakeByAddressSingle(&value);
    }
    waiter.join();
    EXPECT_TRUE(done.load());
}

TEST(WaitOnAddress, WakesAcrossThreadsForEveryWidth)
{
    for (bool all : {false, true}) {
        wait_and_wake<uint8_t>(all);
        wait_and_wake<uint16_t>(all);
        wait_and_wake<uint32_t>(all);
        wait_and_wake<uint64_t>(all);
    }
}

TEST(WaitOnAddress, WakeAllReleasesEveryWaiter)
{
    uint32_t word = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            uint32_t compare = 0;
            while (__atomic_load_n(&word, __ATOMIC_SEQ_CST) == 0) {
                WaitOnAddress(&word, &compare, sizeof(word), INFINITE);
            }
            woken++;
        });
    }
    std::this_thread::sleep_for(10ms);
    __atomic_store_n(&word, 1u, __ATOMIC_SEQ_CST);
    WakeByAddressAll(&word);
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);
}

// The process-wide barrier is exported exactly when the kernel offers the
// expedited private membarrier, and works with other threads running, and
// in a child made by fork, which may have to register again.
TEST(ProcessWriteBuffers, ExportedWhereTheKernelHasItAndWorksAfterFork)
{
    long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    bool kernel_has_it = cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    EXPECT_EQ(zuvo_win32_process_barrier_available(), kernel_has_it);
    HMODULE k32 = LoadLibraryA("kernel32.dll");
    ASSERT_NE(k32, nullptr);
    FARPROC flush = GetProcAddress(k32, "FlushProcessWriteBuffers");
    if (!kernel_has_it) {
        EXPECT_EQ(flush, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
        GTEST_SKIP() << "the kernel has no expedited private membarrier";
    }
    ASSERT_EQ(flush, reinterpret_cast<FARPROC>(FlushProcessWriteBuffers));

    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int t = 0; t < 3; t++) {
        spinners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    for (int i = 0; i < 100; i++) {
        FlushProcessWriteBuffers();
    }
    stop = true;
    for (auto &t : spinners) {
        t.join();
    }

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FlushProcessWriteBuffers(); // aborts if the barrier failed
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
