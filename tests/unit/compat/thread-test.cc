// Threads of the Windows-shaped layer: start, ids, handles that signal the
// end of the thread, and thread descriptions.
#include "compat/win32/win32.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Holds back threads that run wait_for_gate. It is shared by several tests, so each sets it to 0
// before starting a thread and to 1 before waiting for the thread's end.
std::atomic<int> gate{0};

// Stores its own id for the test to compare and then stays alive until the gate opens, so a test
// decides when the thread ends.
unsigned wait_for_gate(void *arg)
{
    auto *seen = static_cast<std::atomic<DWORD> *>(arg);
    *seen = GetCurrentThreadId();
    while (!gate.load()) {
        std::this_thread::yield();
    }
    return 0;
}

// Has no return after the call, because _endthreadex does not come back. The store shows that the
// thread got this far.
unsigned end_explicitly(void *arg)
{
    *static_cast<int *>(arg) = 1;
    _endthreadex(7);
}

// The id from creation must match the one the thread sees, and the handle must signal at the
// thread's end and not before.
TEST(BeginThread, HandleIsSignalledWhenTheThreadEnds)
{
    gate = 0;
    std::atomic<DWORD> seen{0};
    unsigned tid = 0;
    HANDLE h = (HANDLE)_beginthreadex(nullptr, 0, wait_for_gate, &seen, 0, &tid);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());
    // The gate is still closed, so the thread cannot have ended and the wait has to time out.
    EXPECT_EQ(WaitForSingleObject(h, 10), WAIT_TIMEOUT);
    gate = 1;
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(seen.load(), tid);
    // Stays signalled: every later wait succeeds too.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(h));
}

// Ending through _endthreadex signals the handle as a return does. The plain int is read after
// that wait, when the thread no longer writes it.
TEST(BeginThread, EndThreadEndsIt)
{
    int reached = 0;
    HANDLE h = (HANDLE)_beginthreadex(nullptr, 0, end_explicitly, &reached, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(reached, 1);
    CloseHandle(h);
}

// Follows a thread's id from a running thread, through an ended one that a handle keeps findable,
// to one that is gone.
TEST(OpenThread, FindsAThreadWhileSomeHandleIsOpen)
{
    gate = 0;
    std::atomic<DWORD> seen{0};
    unsigned tid = 0;
    HANDLE h = (HANDLE)_beginthreadex(nullptr, 0, wait_for_gate, &seen, 0, &tid);
    HANDLE again = OpenThread(SYNCHRONIZE, FALSE, tid);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
    gate = 1;
    EXPECT_EQ(WaitForSingleObject(again, INFINITE), WAIT_OBJECT_0);
    // Ended, but the first handle keeps the object alive.
    HANDLE late = OpenThread(SYNCHRONIZE, FALSE, tid);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(WaitForSingleObject(late, 0), WAIT_OBJECT_0);
    CloseHandle(late);
    CloseHandle(again);
    CloseHandle(h);
    // Ended and no handle left: gone once the thread has let go of its own
    // reference, just after it signalled its end.
    HANDLE gone = nullptr;
    // The thread may hold its reference a moment longer, so the look-up is repeated. Each handle
    // that still opens is closed at once, since it would keep the object alive by itself.
    for (int i = 0; i < 100000; i++) {
        SetLastError(0);
        gone = OpenThread(SYNCHRONIZE, FALSE, tid);
        if (!gone) {
            break;
        }
        CloseHandle(gone);
        std::this_thread::yield();
    }
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadId, DiffersBetweenThreads)
{
    DWORD mine = GetCurrentThreadId();
    DWORD other = 0;
    // Joined before the comparison, so the id has been written by the time it is read.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(mine, other);
    EXPECT_EQ(GetCurrentThreadId(), mine);
}

// Copies the description before freeing it, as the layer hands over a buffer the caller must
// release with LocalFree. The cast reads its 16-bit units as char16_t.
std::u16string description_of_current(void)
{
    PWSTR desc = nullptr;
    EXPECT_TRUE(SUCCEEDED(GetThreadDescription(GetCurrentThread(), &desc)));
    std::u16string s(reinterpret_cast<const char16_t *>(desc));
    LocalFree(desc);
    return s;
}

TEST(ThreadDescription, IsKeptWholeWhileTheKernelNameIsCut)
{
    // A new thread starts without a description, and the test's own thread keeps its name.
    std::thread([] {
        EXPECT_EQ(description_of_current(), u"");
        std::u16string name = u"a-rather-long-thread-description-\u00e9";
        ASSERT_TRUE(SUCCEEDED(SetThreadDescription(
            GetCurrentThread(), reinterpret_cast<PCWSTR>(name.c_str()))));
        EXPECT_EQ(description_of_current(), name);
        char kernel[32] = "";
        pthread_getname_np(pthread_self(), kernel, sizeof(kernel));
        // Linux keeps 15 bytes of a thread's name and a terminator. The description itself must
        // come back at full length, with its non-ASCII last letter.
        EXPECT_STREQ(kernel, "a-rather-long-t");
    }).join();
}

// Below normal a thread becomes a batch thread, which the kernel does not let
// preempt the running thread when it is woken; normal makes it an ordinary
// one again.  Other priorities and other threads are refused, changing nothing.
TEST(ThreadPriority, BelowNormalIsABatchThreadAndOthersAreRefused)
{
    // A thread of its own, so the changed policy does not carry over to later tests.
    std::thread([] {
        // The rows run in order on one thread. A refused row therefore expects the policy left by
        // the row before it: 1 and -15 stay at batch, while 2 comes after normal and stays there.
        const struct {
            int priority;
            BOOL ok;
            int policy;
        } cases[] = {
            {THREAD_PRIORITY_BELOW_NORMAL, TRUE, SCHED_BATCH},
            {THREAD_PRIORITY_NORMAL, TRUE, SCHED_OTHER},
            {THREAD_PRIORITY_LOWEST, TRUE, SCHED_BATCH},
            {1, FALSE, SCHED_BATCH},
            {-15, FALSE, SCHED_BATCH},
            {THREAD_PRIORITY_NORMAL, TRUE, SCHED_OTHER},
            {2, FALSE, SCHED_OTHER},
        };
        for (const auto &c : cases) {
            // Cleared so that a successful call can be checked for leaving the last error alone.
            SetLastError(0);
            EXPECT_EQ(SetThreadPriority(GetCurrentThread(), c.priority), c.ok) << c.priority;
            EXPECT_EQ(GetLastError(), c.ok ? 0u : DWORD(ERROR_INVALID_PARAMETER)) << c.priority;
            EXPECT_EQ(sched_getscheduler(0), c.policy) << c.priority;
        }
    }).join();

    std::atomic<DWORD> tid{0};
    gate = 0;
    unsigned id;
    HANDLE other = (HANDLE)_beginthreadex(nullptr, 0, wait_for_gate, &tid, 0, &id);
    ASSERT_NE(other, nullptr);
    // The handle is valid and the priority is one accepted above, so the refusal is for naming
    // another thread.
    EXPECT_FALSE(SetThreadPriority(other, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    gate = 1;
    EXPECT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
    CloseHandle(other);
    // The calling thread must not have taken the priority meant for the other one.
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

} // namespace
