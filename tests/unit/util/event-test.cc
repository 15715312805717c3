// Manual-reset events on a futex word: the set/free/busy state machine and
// wake-ups under contention.
#include "util/osdep.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Event, StatesFollowSetResetAndWait)
{
    ZuvoEvent ev;
    zuvo_event_init(&ev, true);
    EXPECT_EQ(ev.value, 0);
    zuvo_event_wait(&ev);  // set: returns at once
    zuvo_event_reset(&ev);
    EXPECT_EQ(ev.value, 1);
    zuvo_event_reset(&ev);
    EXPECT_EQ(ev.value, 1);
    zuvo_event_set(&ev);
    EXPECT_EQ(ev.value, 0);
    zuvo_event_set(&ev);
    EXPECT_EQ(ev.value, 0);
    zuvo_event_destroy(&ev);

    zuvo_event_init(&ev, false);
    EXPECT_EQ(ev.value, 1);
    zuvo_event_destroy(&ev);
}

TEST(Event, ResetOnABusyEventKeepsItBusyAndSetWakesEveryWaiter)
{
    ZuvoEvent ev;
    zuvo_event_init(&ev, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; t++) {
        waiters.emplace_back([&] {
            zuvo_event_wait(&ev);
            woken++;
        });
    }
    while (zatomic_read(&ev.value) != -1) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(woken.load(), 0);
    zuvo_event_reset(&ev);
    EXPECT_EQ(ev.value, -1);
    zuvo_event_set(&ev);
    for (auto &t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(ev.value, 0);
    zuvo_event_destroy(&ev);
}

// Ping-pong between two threads: every hand-over is one set, one wait and one
// reset, so a lost wake-up hangs the test and a spurious one breaks the count.
TEST(Event, PingPongUnderContention)
{
    ZuvoEvent ping, pong;
    zuvo_event_init(&ping, false);
    zuvo_event_init(&pong, false);
    constexpr int rounds = 20000;
    int turn = 0;
    std::thread other([&] {
        for (int i = 0; i < rounds; i++) {
            zuvo_event_wait(&ping);
            zuvo_event_reset(&ping);
            ASSERT_EQ(turn, 2 * i + 1);
            turn++;
            zuvo_event_set(&pong);
        }
    });
    for (int i = 0; i < rounds; i++) {
        ASSERT_EQ(turn, 2 * i);
        turn++;
        zuvo_event_set(&ping);
        zuvo_event_wait(&pong);
        zuvo_event_reset(&pong);
    }
    other.join();
    EXPECT_EQ(turn, 2 * rounds);
    zuvo_event_destroy(&ping);
    zuvo_event_destroy(&pong);
}

} // namespace
