// Deferred calls: immediate outside a section, deduplicated and postponed to
// the outermost end inside one.
#include "util/osdep.h"
#include "util/defer-call.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Shared by the tests, which clear it first. The order of its letters is the order in which the
// calls ran.
std::string calls;
// OPAQUE is read when the call runs, not when it is recorded, so the letter must outlive the
// outermost defer_call_end().
void note(void *opaque) { calls += *static_cast<const char *>(opaque); }

TEST(DeferCall, RunsAtOnceOutsideASection)
{
    calls.clear();
    char x = 'x';
    defer_call(note, &x);
    EXPECT_EQ(calls, "x");
}

TEST(DeferCall, DeduplicatesAndWaitsForTheOutermostEnd)
{
    calls.clear();
    char x = 'x', y = 'y';
    defer_call_begin();
    defer_call(note, &x);
    defer_call_begin();
    defer_call(note, &y);
    // Same function and same pointer as the first record, so it is dropped. The inner end takes
    // the nesting from 2 to 1 and runs nothing; the outer end runs x, then y, in the order first
    // recorded.
    defer_call(note, &x);
    defer_call_end();
    EXPECT_EQ(calls, "");
    defer_call(note, &y);
    defer_call_end();
    EXPECT_EQ(calls, "xy");

    // The recorded calls are gone once run.
    defer_call_begin();
    defer_call_end();
    EXPECT_EQ(calls, "xy");
}

char z = 'z';
void defer_again(void *opaque)
{
    note(opaque);
    defer_call(note, &z);  // the section has ended: runs at once
}

TEST(DeferCall, CallsFromDeferredCallsRunAtOnce)
{
    calls.clear();
    char x = 'x';
    defer_call_begin();
    defer_call(defer_again, &x);
    defer_call_end();
    EXPECT_EQ(calls, "xz");
}

TEST(DeferCall, SectionsArePerThread)
{
    calls.clear();
    char x = 'x', y = 'y';
    defer_call_begin();
    defer_call(note, &x);
    std::string other;
    std::thread([&] {
        defer_call_begin();
        defer_call(note, &y);
        defer_call_end();
        // Read while the outer thread's section is still open: its x must not have run yet. The
        // join orders the two threads' accesses to the string.
        other = calls;
    }).join();
    EXPECT_EQ(other, "y");
    defer_call_end();
    EXPECT_EQ(calls, "yx");
}

void *deferring_thread(void *)
{
    char *x = g_new(char, 1);
    *x = 'w';
    defer_call_begin();
    defer_call(note, x);
    defer_call_end();
    // Freed after the section's end, because note() reads the letter there.
    g_free(x);
    return nullptr;  // its array is freed by the exit notifier
}

TEST(DeferCall, ThreadsFreeTheirRecordsWhenTheyEnd)
{
    calls.clear();
    ZuvoThread t;
    zuvo_thread_create(&t, "defer", deferring_thread, nullptr, ZUVO_THREAD_JOINABLE);
    zuvo_thread_join(&t);
    EXPECT_EQ(calls, "w");
}

TEST(DeferCallDeathTest, EndWithoutBeginAsserts)
{
    EXPECT_DEATH(defer_call_end(), "thread_state->nesting_level > 0");
}

} // namespace
