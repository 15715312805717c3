// Inspection of another thread of the Windows-shaped layer: suspension by
// the layer's signal, the stopped thread's registers, nested suspend counts,
// the time-out for a thread that never stops, and its information block.
#include "compat/win32/win32.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

// A spinning loop with known bounds: counts in *RDI until *RSI is non-zero.
extern "C" void suspend_test_spin(std::atomic<uint64_t> *count, std::atomic<int> *stop);
// Marks the first byte after the loop. Declared as an array, its name gives the address directly.
extern "C" char suspend_test_spin_end[];
// Written in assembly so that its address range is exact and it never moves the stack pointer. The
// arguments arrive in rdi and rsi by the System V convention; the 64-bit increment and the 32-bit
// compare match the sizes of the two atomics.
__asm__(".text\n"
        ".globl suspend_test_spin\n"
        ".type suspend_test_spin, @function\n"
        "suspend_test_spin:\n"
        "1:  lock incq (%rdi)\n"
        "    pause\n"
        "    cmpl $0, (%rsi)\n"
        "    je 1b\n"
        "    ret\n"
        ".globl suspend_test_spin_end\n"
        "suspend_test_spin_end:\n"
        ".size suspend_test_spin, suspend_test_spin_end - suspend_test_spin\n");

namespace
{

using namespace std::chrono_literals;

// State shared by a test and its thread. Declare it before the Started that uses it, so that it is
// destroyed after the thread has been joined, and set block_signal before the thread starts.
struct Spinner {
    std::atomic<uint64_t> count{0};
    std::atomic<int> stop{0};
    std::atomic<int> started{0};
    // With the suspend signal blocked while spinning.
    bool block_signal = false;
    std::atomic<int> unblock{0};
    // Address of a variable on the thread's own stack, stored before started is set. It means
    // something only while that thread runs.
    const int *local = nullptr;
};

// Counts in one or two stages: first, if asked, in a C++ loop with the suspend signal blocked
// until unblock is set, then in the assembly loop until stop is set.
unsigned spin_thread(void *arg)
{
    auto *s = static_cast<Spinner *>(arg);
    int local = 1;
    s->local = &local;
    if (s->block_signal) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, zuvo_win32_suspend_signal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // Set after the mask is in place, so a test that sees it knows a suspend request will find
        // the signal blocked.
        s->started = 1;
        while (!s->unblock.load()) {
            s->count++;
        }
        // A signal that became pending in the loop above is delivered here.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    s->started = 1;
    suspend_test_spin(&s->count, &s->stop);
    return 0;
}

// The thread's handle with ACCESS, once it runs.
struct Started {
    Spinner *spinner;
    // The handle from thread creation, used to wait for the end whatever rights the other handle
    // has.
    HANDLE self = nullptr;
    // The handle under test, carrying just the rights the test asked for.
    HANDLE opened = nullptr;
    // Returns once the thread has reported that it started, so the counter and the stack address
    // are ready for the test.
    Started(Spinner *s, DWORD access) : spinner(s)
    {
        unsigned tid = 0;
        self = (HANDLE)_beginthreadex(nullptr, 0, spin_thread, s, 0, &tid);
        opened = OpenThread(access, FALSE, tid);
        while (!s->started.load()) {
            std::this_thread::yield();
        }
    }
    ~Started()
    {
        // A failed check leaves the thread running: end it.
        for (DWORD c = opened ? 1 : 0; c != 0 && c != (DWORD)-1;) {
            // ResumeThread returns the count before the call, so a thread suspended twice gives 2,
            // 1 and then 0, which ends the loop. A handle without the right gives -1 and ends it
            // too.
            c = ResumeThread(opened);
        }
        // Both flags are set because the thread may be in either loop. This and the resuming above
        // must come before the endless wait, or that wait would not return.
        spinner->unblock = 1;
        spinner->stop = 1;
        if (opened) {
            CloseHandle(opened);
        }
        WaitForSingleObject(self, INFINITE);
        CloseHandle(self);
    }
};

// Whether COUNT stays put over a while (the thread is stopped).
bool frozen(const std::atomic<uint64_t> &count)
{
    uint64_t before = count.load();
    std::this_thread::sleep_for(20ms);
    return count.load() == before;
}

// Returns as soon as the count changes and gives up after 200 sleeps of 1 ms, so a running thread
// costs little time.
bool moving(const std::atomic<uint64_t> &count)
{
    uint64_t before = count.load();
    for (int i = 0; i < 200 && count.load() == before; i++) {
        std::this_thread::sleep_for(1ms);
    }
    return count.load() != before;
}

constexpr DWORD all_rights = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION;

// Stops the thread repeatedly and checks that the reported registers lie inside the loop it is
// known to be in.
TEST(SuspendThread, StopsASpinningThreadInsideItsLoopAndResumeLetsItGoOn)
{
    Spinner s;
    Started t(&s, all_rights);
    ASSERT_TRUE(t.opened);
    // The count moves only from inside the assembly loop here, as the signal is not blocked.
    // Without this wait the first stop could catch the thread just before the loop, outside the
    // range checked below.
    ASSERT_TRUE(moving(s.count));
    // Repeated stops can land on different instructions of the loop.
    for (int round = 0; round < 20; round++) {
        ASSERT_EQ(SuspendThread(t.opened), 0u);
        CONTEXT ctx;
        // The flags are input: they choose which registers the call fills in, here the control
        // group with rip and rsp.
        ctx.ContextFlags = CONTEXT_CONTROL;
        ASSERT_TRUE(GetThreadContext(t.opened, &ctx));
        EXPECT_GE(ctx.Rip, (uint64_t)(uintptr_t)&suspend_test_spin);
        // The end label is the address after the ret, so it is itself out of range.
        EXPECT_LT(ctx.Rip, (uint64_t)(uintptr_t)suspend_test_spin_end);
        // The loop calls nothing: rsp is the caller's, holding the return
        // address.
        EXPECT_EQ(ctx.Rsp % 8, 0u);
        // Once is enough, as the check sleeps for 20 ms.
        if (round == 0) {
            EXPECT_TRUE(frozen(s.count));
        }
        ASSERT_EQ(ResumeThread(t.opened), 1u);
    }
    EXPECT_TRUE(moving(s.count));
    CONTEXT ctx;
    ctx.ContextFlags = CONTEXT_CONTROL;
    EXPECT_FALSE(GetThreadContext(t.opened, &ctx)) << "a running thread has no context";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    s.stop = 1;
}

// Both calls return the count before their own change. Three suspensions give 0, 1, 2; the resumes
// then give 3, 2, 1, and only the last lets the thread run.
TEST(SuspendThread, CountsNestedSuspensionsAndRunsOnlyAtZero)
{
    Spinner s;
    Started t(&s, all_rights);
    ASSERT_EQ(ResumeThread(t.opened), 0u) << "not suspended: nothing to undo";
    EXPECT_EQ(SuspendThread(t.opened), 0u);
    EXPECT_EQ(SuspendThread(t.opened), 1u);
    EXPECT_EQ(SuspendThread(t.opened), 2u);
    EXPECT_EQ(ResumeThread(t.opened), 3u);
    EXPECT_EQ(ResumeThread(t.opened), 2u);
    EXPECT_TRUE(frozen(s.count)) << "still suspended once";
    EXPECT_EQ(ResumeThread(t.opened), 1u);
    EXPECT_TRUE(moving(s.count));
    // A resume at zero leaves the count at zero, so the next suspension would not be cancelled in
    // advance.
    EXPECT_EQ(ResumeThread(t.opened), 0u);
    s.stop = 1;
}

// The handle has SYNCHRONIZE alone, so suspending, resuming, reading the context and querying must
// each be refused.
TEST(SuspendThread, NeedsTheRightsItsCallsName)
{
    Spinner s;
    Started t(&s, SYNCHRONIZE);
    CONTEXT ctx;
    ctx.ContextFlags = CONTEXT_CONTROL;
    EXPECT_EQ(SuspendThread(t.opened), (DWORD)-1);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ResumeThread(t.opened), (DWORD)-1);
    EXPECT_FALSE(GetThreadContext(t.opened, &ctx));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    THREAD_BASIC_INFORMATION tbi;
    EXPECT_EQ(
        NtQueryInformationThread(t.opened, ThreadBasicInformation, &tbi, sizeof(tbi), nullptr),
        STATUS_ACCESS_DENIED);
    // A thread that names itself gets an invalid parameter, a null handle an invalid handle, and
    // neither reports the access error above.
    EXPECT_EQ(SuspendThread(GetCurrentThread()), (DWORD)-1) << "not itself";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SuspendThread(nullptr), (DWORD)-1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    s.stop = 1;
}

// With its signal blocked the thread cannot answer, so the request has to end by time-out and
// leave no suspension behind.
TEST(SuspendThread, TimesOutOnAThreadWithTheSignalBlockedAndTakesTheRequestBack)
{
    Spinner s;
    // Has to precede the start of the thread, which reads it once at the beginning.
    s.block_signal = true;
    Started t(&s, all_rights);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SuspendThread(t.opened), (DWORD)-1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // The lower bound shows that the call really waited for an answer, the upper one that it gave
    // up in reasonable time.
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 2s);
    EXPECT_TRUE(moving(s.count)) << "the thread was never stopped";
    // The signal still pending reaches the thread once it unblocks it; the
    // request was taken back, so the thread does not stop for it.
    s.unblock = 1;
    EXPECT_TRUE(moving(s.count));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(moving(s.count));
    // The earlier count of zero shows that the failed request did not add a suspension.
    EXPECT_EQ(SuspendThread(t.opened), 0u) << "the next request works";
    EXPECT_EQ(ResumeThread(t.opened), 1u);
    s.stop = 1;
}

// The handle stays open after the thread has ended, yet a suspension is refused and a resume finds
// a count of 0.
TEST(SuspendThread, RefusesAThreadThatEnded)
{
    Spinner s;
    Started t(&s, all_rights);
    s.stop = 1;
    // The wait makes sure the thread is over before the calls. The destructor waits on the same
    // handle again, which works because an ended thread stays signalled.
    ASSERT_EQ(WaitForSingleObject(t.self, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(SuspendThread(t.opened), (DWORD)-1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ResumeThread(t.opened), 0u);
}

// State for a thread that sleeps on a condition. ready is guarded by lock; waiting and woke are
// atomic because the test reads them without it.
struct Waiter {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    bool ready = false;
    std::atomic<int> waiting{0};
    std::atomic<int> woke{0};
};

// Sleeps until ready is true, checking again after each wake-up, so a wake without the condition
// does not end the wait. woke is therefore set only after the test has changed ready.
unsigned wait_thread(void *arg)
{
    auto *w = static_cast<Waiter *>(arg);
    AcquireSRWLockExclusive(&w->lock);
    w->waiting = 1;
    while (!w->ready) {
        SleepConditionVariableSRW(&w->cv, &w->lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&w->lock);
    w->woke = 1;
    return 0;
}

// A thread blocked in a condition wait may be stopped and let go any number
// of times: it goes back to waiting and wakes only by its own condition.
TEST(SuspendThread, LeavesAConditionWaitWaitingForItsOwnCondition)
{
    Waiter w;
    unsigned tid = 0;
    HANDLE self = (HANDLE)_beginthreadex(nullptr, 0, wait_thread, &w, 0, &tid);
    HANDLE h = OpenThread(all_rights, FALSE, tid);
    ASSERT_TRUE(h);
    while (!w.waiting.load()) {
        std::this_thread::yield();
    }
    // waiting is set just before the sleep call, so this gives the thread time to get from the
    // flag into the wait itself.
    std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(SuspendThread(h), 0u);
        CONTEXT ctx;
        ctx.ContextFlags = CONTEXT_CONTROL;
        ASSERT_TRUE(GetThreadContext(h, &ctx));
        EXPECT_NE(ctx.Rip, 0u);
        ASSERT_EQ(ResumeThread(h), 1u);
    }
    std::this_thread::sleep_for(30ms);
    // Fifty interruptions must not have ended the wait.
    EXPECT_EQ(w.woke.load(), 0);
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
    // ready changes under the lock, so the thread cannot check it and then miss the wake-up before
    // it sleeps.
    AcquireSRWLockExclusive(&w.lock);
    w.ready = true;
    ReleaseSRWLockExclusive(&w.lock);
    WakeConditionVariable(&w.cv);
    ASSERT_EQ(WaitForSingleObject(self, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(w.woke.load(), 1);
    CloseHandle(h);
    CloseHandle(self);
}

// The block's stack limits are checked from both sides: an address on the thread's stack lies
// within them, one on the test's own stack does not.
TEST(NtQueryInformationThread, GivesABlockWhoseStackHoldsALocalOfTheThread)
{
    Spinner s;
    Started t(&s, all_rights);
    // The function is looked up by name at run time, which also checks that the layer's ntdll
    // offers it.
    HMODULE ntdll = LoadLibraryA("ntdll.dll");
    ASSERT_TRUE(ntdll);
    auto query = reinterpret_cast<NTSTATUS (*)(HANDLE, THREADINFOCLASS, void *, ULONG, ULONG *)>(
        GetProcAddress(ntdll, "NtQueryInformationThread"));
    ASSERT_TRUE(query);
    THREAD_BASIC_INFORMATION tbi = {};
    ULONG len = 0;
    ASSERT_EQ(query(t.opened, ThreadBasicInformation, &tbi, sizeof(tbi), &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 48u);
    const auto *tib = static_cast<const NT_TIB *>(tbi.TebBaseAddress);
    ASSERT_TRUE(tib);
    EXPECT_EQ(tib->Self, tib);
    EXPECT_LT(tib->StackLimit, tib->StackBase);
    auto local = (uintptr_t)s.local;
    // The stack range includes its limit and excludes its base, as the stack grows down from the
    // base.
    EXPECT_GE(local, (uintptr_t)tib->StackLimit);
    EXPECT_LT(local, (uintptr_t)tib->StackBase);
    int mine = 0;
    EXPECT_FALSE((uintptr_t)&mine >= (uintptr_t)tib->StackLimit &&
                 (uintptr_t)&mine < (uintptr_t)tib->StackBase)
        << "another thread's local is outside";
    // 40 bytes is less than the 48 the structure takes, and a wrong length is refused.
    EXPECT_EQ(query(t.opened, ThreadBasicInformation, &tbi, 40, nullptr),
              STATUS_INFO_LENGTH_MISMATCH);
    FreeLibrary(ntdll);
    s.stop = 1;
}

} // namespace
