// Thread CPU times: the calling thread's user time advances while it
// computes; other threads' work does not count; other handles are refused.
#include "compat/win32/thread-times.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

uint64_t user_units()
{
    FILETIME c, e, k, u;
    EXPECT_TRUE(GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u));
    EXPECT_EQ(c.dwLowDateTime | c.dwHighDateTime | e.dwLowDateTime | e.dwHighDateTime, 0u);
    return uint64_t(u.dwHighDateTime) << 32 | u.dwLowDateTime;
}

// Spins until this thread's user time has grown by WANT units, or a
// generous wall-clock limit passes; returns the growth seen.
uint64_t spin_for(uint64_t want)
{
    uint64_t start = user_units(), now = start;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    volatile uint64_t sink = 0;
    while (now - start < want && std::chrono::steady_clock::now() < limit) {
        for (int i = 0; i < 100000; i++) {
            sink = sink + i;
        }
        now = user_units();
    }
    return now - start;
}

} // namespace

TEST(ThreadTimes, UserTimeOfTheCallingThreadOnly)
{
    // 20 ms of computing shows as at least 200000 units of 100 ns.
    EXPECT_GE(spin_for(200000), 200000u);

    // A thread that only sleeps while another computes sees little time.
    std::atomic<bool> stop{false};
    uint64_t before = 0, after = 0;
    std::thread sleeper([&] {
        before = user_units();
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        after = user_units();
    });
    spin_for(500000);
    stop = true;
    sleeper.join();
    EXPECT_LT(after - before, 500000u);
}

TEST(ThreadTimes, OtherHandlesRefused)
{
    FILETIME c, e, k, u;
    SetLastError(0);
    EXPECT_FALSE(GetThreadTimes(HANDLE(intptr_t(-1)), &c, &e, &k, &u));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
