// Events and waits: reset kinds, wait-any order, time-outs, wake-ups from
// other threads and the pollable descriptor behind each event.
#include "compat/win32/win32.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Checks events through two views that have to agree: the wait calls, and the descriptor behind
// each event, which fd_readable polls without blocking. Most tests take their events from Events,
// which closes them at scope end, and then set, reset and wait in a careful order, because a
// successful wait takes an automatic event's signal. Later tests add threads that set events, and
// sockets watched by an event, whose readiness signals it without SetEvent.
bool fd_readable(int fd)
{
    struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Owns n unsignalled events of one reset kind. The destructor closes the handles, so a thread that
// uses them has to be joined first, and a copy of the struct would close them a second time.
struct Events {
    std::vector<HANDLE> h;
    Events(int n, BOOL manual)
    {
        for (int i = 0; i < n; i++) {
            h.push_back(CreateEvent(nullptr, manual, FALSE, nullptr));
            EXPECT_NE(h.back(), nullptr);
        }
    }
    ~Events()
    {
        for (HANDLE e : h) {
            CloseHandle(e);
        }
    }
};

TEST(Event, ManualResetStaysSignalledUntilReset)
{
    Events ev(1, TRUE);
    HANDLE e = ev.h[0];
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(fd_readable(zuvo_win32_handle_fd(e)));
    ASSERT_TRUE(SetEvent(e));
    // Sets do not add up: the single ResetEvent below has to undo both.
    ASSERT_TRUE(SetEvent(e));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(fd_readable(zuvo_win32_handle_fd(e)));
    }
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(fd_readable(zuvo_win32_handle_fd(e)));
}

TEST(Event, AutoResetReleasesOneWait)
{
    Events ev(1, FALSE);
    HANDLE e = ev.h[0];
    SetEvent(e);
    SetEvent(e); // setting a set event changes nothing
    EXPECT_TRUE(fd_readable(zuvo_win32_handle_fd(e)));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(fd_readable(zuvo_win32_handle_fd(e)));
}

TEST(Event, InitialStateAndResetOfAutoEvent)
{
    HANDLE e = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    // Clears the initial signal before a wait has taken it, so the wait below times out.
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

// An event created signalled is signalled to a wait and to a poll alike;
// an automatic one gives the signal to one wait only.
TEST(Event, CreatedSignalled)
{
    for (BOOL manual : {FALSE, TRUE}) {
        SCOPED_TRACE(manual ? "manual" : "automatic");
        HANDLE e = CreateEvent(nullptr, manual, TRUE, nullptr);
        EXPECT_TRUE(fd_readable(zuvo_win32_handle_fd(e)));
        EXPECT_EQ(WaitForMultipleObjects(1, &e, FALSE, 0), WAIT_OBJECT_0);
        // The wait above succeeded for both kinds; only this second one tells them apart, since it
        // finds an automatic event already taken.
        EXPECT_EQ(WaitForSingleObject(e, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        CloseHandle(e);
    }
}

TEST(Event, WaitAnyReturnsLowestSignalledIndex)
{
    Events ev(MAXIMUM_WAIT_OBJECTS, TRUE);
    // Index 63 is the last one a full array of MAXIMUM_WAIT_OBJECTS has, so the scan must reach
    // the very end.
    SetEvent(ev.h[63]);
    EXPECT_EQ(WaitForMultipleObjects(64, ev.h.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
    SetEvent(ev.h[17]);
    SetEvent(ev.h[40]);
    EXPECT_EQ(WaitForMultipleObjects(64, ev.h.data(), FALSE, 0), WAIT_OBJECT_0 + 17);
    // Manual events keep their signal through the waits, so 40 and 63 are still set here and 40,
    // the lower, is the answer.
    ResetEvent(ev.h[17]);
    EXPECT_EQ(WaitForMultipleObjects(64, ev.h.data(), FALSE, 0), WAIT_OBJECT_0 + 40);
}

TEST(Event, WaitAnyConsumesOnlyTheAutoEventItReturns)
{
    Events ev(3, FALSE);
    SetEvent(ev.h[1]);
    SetEvent(ev.h[2]);
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), FALSE, 0), WAIT_OBJECT_0 + 1);
    // Succeeds only if the wait before left event 2's signal alone while returning index 1.
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), FALSE, 0), WAIT_TIMEOUT);
}

TEST(Event, WaitAllNeedsEveryObject)
{
    Events ev(3, FALSE);
    SetEvent(ev.h[0]);
    SetEvent(ev.h[2]);
    // A wait-all that times out must take nothing: events 0 and 2 are not set again, yet the next
    // wait-all needs them along with event 1 from the thread.
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), TRUE, 10), WAIT_TIMEOUT);
    std::thread t([&] { SetEvent(ev.h[1]); });
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), TRUE, INFINITE), WAIT_OBJECT_0);
    t.join();
    // The completed wait-all took all three signals, so none is left for a wait-any.
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), FALSE, 0), WAIT_TIMEOUT);
}

TEST(Event, TimeOutWithNothingSignalled)
{
    Events ev(2, TRUE);
    EXPECT_EQ(WaitForMultipleObjects(2, ev.h.data(), FALSE, 20), WAIT_TIMEOUT);
}

TEST(Event, BadArgumentsFail)
{
    Events ev(1, TRUE);
    // Every slot holds the same valid handle, so the count of one too many is the first thing
    // wrong with the call.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE &h : many) {
        h = ev.h[0];
    }
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
    // The address of a plain int is neither null nor an event, so the calls below must recognise a
    // foreign pointer and not just test for null.
    int not_a_handle = 0;
    HANDLE bad = &not_a_handle;
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(bad));
    EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(Event, WakeUpFromAnotherThread)
{
    Events ev(4, FALSE);
    for (int round = 0; round < 200; round++) {
        int idx = round % 4;
        std::thread t([&] { SetEvent(ev.h[idx]); });
        // The wait takes the automatic signal, so each round starts with all four events clear; a
        // leftover signal would show up as a wrong index in a later round.
        EXPECT_EQ(WaitForMultipleObjects(4, ev.h.data(), FALSE, INFINITE), WAIT_OBJECT_0 + idx);
        t.join();
    }
}

// Many waiters on one automatic-reset event: each SetEvent releases
// exactly one of them.
TEST(Event, AutoResetReleasesExactlyOneOfManyWaiters)
{
    Events ev(1, FALSE);
    HANDLE e = ev.h[0];
    // The waiters need 4 * 100 = 400 releases and the loop below makes exactly 400 sets, so a lost
    // set would leave the test hanging.
    constexpr int kWaiters = 4, kRounds = 100;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++) {
        waiters.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                ASSERT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
                released++;
            }
        });
    }
    Events ack(1, FALSE);
    for (int n = 1; n <= kWaiters * kRounds; n++) {
        SetEvent(e);
        // The next set must wait until this one was taken: two sets on an event still signalled
        // merge into one, and a waiter would then block for good.
        while (released.load() < n) {
            std::this_thread::yield();
        }
        // A count above n would mean that one set released two waiters.
        EXPECT_EQ(released.load(), n);
    }
    for (auto &t : waiters) {
        t.join();
    }
}

// The one-step test-and-reset answers what a zero time-out wait followed
// by ResetEvent answers, and leaves the event as that pair leaves it, for
// every kind of event, with and without its own signal, with and without a
// watched socket that is ready.
TEST(Event, TestAndResetMatchesWaitThenReset)
{
    struct Case {
        BOOL manual;
        bool set;
        bool socket_ready;
    };
    std::vector<Case> cases;
    for (BOOL manual : {FALSE, TRUE}) {
        for (bool set : {false, true}) {
            for (bool ready : {false, true}) {
                cases.push_back({manual, set, ready});
            }
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manual << " set " << c.set
                                        << " socket ready " << c.socket_ready);
        bool answer[2], signalled_after[2];
        // Way 0 is the reference pair, way 1 the one-step call. Each gets a new event and socket
        // pair, so the first way leaves nothing behind for the second.
        for (int way = 0; way < 2; way++) {
            Events ev(1, c.manual);
            HANDLE e = ev.h[0];
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            ASSERT_TRUE(zuvo_win32_event_watch_fd(e, sv[0], EPOLLIN));
            if (c.socket_ready) {
                ASSERT_EQ(write(sv[1], "x", 1), 1);
            }
            if (c.set) {
                SetEvent(e);
            }
            if (way == 0) {
                answer[way] = WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
                // For an automatic event the wait has already taken the signal; for a manual one
                // this is what clears it.
                ResetEvent(e);
            } else {
                answer[way] = zuvo_win32_event_test_and_reset(e);
            }
            // Nobody reads the byte, so a ready socket keeps the descriptor readable after the
            // reset. With set false and socket ready true, both ways answer true and still leave
            // the event signalled.
            signalled_after[way] = fd_readable(zuvo_win32_handle_fd(e));
            // Released while the event and the socket are both still open.
            zuvo_win32_event_unwatch_fd(e, sv[0]);
            close(sv[0]);
            close(sv[1]);
        }
        EXPECT_EQ(answer[1], answer[0]);
        EXPECT_EQ(answer[1], c.set || c.socket_ready);
        EXPECT_EQ(signalled_after[1], signalled_after[0]);
        EXPECT_EQ(signalled_after[1], c.socket_ready);
    }
    SetLastError(0);
    EXPECT_FALSE(zuvo_win32_event_test_and_reset(nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// Setting and resetting from two threads at once: once both are done, a
// zero time-out wait and a poll of the descriptor agree on whether the
// event is signalled, whichever way set and reset raced.
TEST(Event, RacingSetAndResetLeaveWaitAndDescriptorAgreeing)
{
    using Op = void (*)(HANDLE);
    // Picked by round number modulo 3: round 1 uses the one-step call, round 2 the zero time-out
    // wait, round 3 ResetEvent, then round 4 starts over.
    const Op resets[] = {
        [](HANDLE e) { ResetEvent(e); },
        [](HANDLE e) { zuvo_win32_event_test_and_reset(e); },
        [](HANDLE e) { WaitForSingleObject(e, 0); },
    };
    for (BOOL manual : {FALSE, TRUE}) {
        Events ev(1, manual);
        HANDLE e = ev.h[0];
        // The round number is the handshake: go = r lets the setter start burst r, and done = r
        // says that its last set has returned. Only then is the event quiet enough to compare the
        // two views.
        std::atomic<int> go{0}, done{0};
        constexpr int kRounds = 1000, kBurst = 16;
        std::thread setter([&] {
            for (int r = 1; r <= kRounds; r++) {
                while (go.load() < r) {
                }
                for (int k = 0; k < kBurst; k++) {
                    SetEvent(e);
                }
                done.store(r);
            }
        });
        for (int r = 1; r <= kRounds; r++) {
            go.store(r);
            for (int k = 0; k < kBurst; k++) {
                resets[(unsigned)r % 3](e);
            }
            while (done.load() < r) {
            }
            // Polled before the wait, because the wait takes an automatic event's signal and a
            // later poll would then disagree.
            bool readable = fd_readable(zuvo_win32_handle_fd(e));
            bool waited = WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
            ASSERT_EQ(waited, readable) << "manual " << manual << " round " << r;
            // The wait took an automatic event's signal: the descriptor follows.
            ASSERT_EQ(fd_readable(zuvo_win32_handle_fd(e)), manual && readable)
                << "manual " << manual << " round " << r;
            // A manual event is still set if the sets won the race; clearing it keeps this round's
            // result out of the next.
            ResetEvent(e);
        }
        setter.join();
    }
}

// A wait-any over events one of which a ready socket keeps signalled: the
// socket's event counts at its index beside events with their own signal,
// also after a second selection of the same socket and a release of a
// socket never selected.
TEST(Event, WaitAnySeesASelectedSocketBesideOwnSignals)
{
    // One way of selecting and releasing sockets on event 0, while event 1 is always set by hand.
    // Bit i of expect_mask stands for event i: 0b11 when both are ready, 0b10 when the socket was
    // released and only event 1 remains, which also moves the wait's answer to index 1.
    struct Case {
        const char *name;
        bool select_twice;
        bool unwatch_other;
        bool unwatch_socket;
        DWORD expect;         // WaitForMultipleObjects' answer
        uint64_t expect_mask; // what the every-ready wait takes
    };
    const Case cases[] = {
        {"selected once", false, false, false, WAIT_OBJECT_0, 0b11},
        {"selected twice", true, false, false, WAIT_OBJECT_0, 0b11},
        {"another released", true, true, false, WAIT_OBJECT_0, 0b11},
        {"socket released", false, false, true, WAIT_OBJECT_0 + 1, 0b10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Events ev(2, TRUE);
        int sv[2], other[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
        ASSERT_TRUE(zuvo_win32_event_watch_fd(ev.h[0], sv[0], EPOLLIN));
        if (c.select_twice) {
            // Selecting the same socket again, with other events, must succeed and not be refused
            // as a duplicate.
            ASSERT_TRUE(zuvo_win32_event_watch_fd(ev.h[0], sv[0], EPOLLIN | EPOLLRDHUP));
        }
        if (c.unwatch_other) {
            // This socket was never selected on the event; releasing it must leave the watch on
            // sv[0] in place.
            zuvo_win32_event_unwatch_fd(ev.h[0], other[0]);
        }
        if (c.unwatch_socket) {
            zuvo_win32_event_unwatch_fd(ev.h[0], sv[0]);
        }
        ASSERT_EQ(write(sv[1], "x", 1), 1);
        SetEvent(ev.h[1]);
        EXPECT_EQ(WaitForMultipleObjects(2, ev.h.data(), FALSE, 0), c.expect);
        uint64_t mask = 0;
        // Both events are manual, so the wait above took nothing and this call sees the same
        // state.
        EXPECT_EQ(zuvo_win32_wait_any_ready(2, ev.h.data(), 0, &mask), c.expect);
        EXPECT_EQ(mask, c.expect_mask);
        for (int fd : {sv[0], sv[1], other[0], other[1]}) {
            close(fd);
        }
    }
}

} // namespace
