// Event notifiers: manual-reset events that GLib can poll.
#include "util/osdep.h"
#include "util/event-notifier.h"

#include <gtest/gtest.h>

namespace {

// Checks that a notifier holds one pending state and not a count, and that its descriptor polls as
// readable while that state is set.
TEST(EventNotifier, TestAndClear)
{
    EventNotifier e;
    ASSERT_EQ(event_notifier_init(&e, true), 0);
    // Created unsignalled even when asked for active.
    EXPECT_FALSE(event_notifier_test_and_clear(&e));
    EXPECT_FALSE(event_notifier_test_and_clear(&e));
    event_notifier_set(&e);
    event_notifier_set(&e);
    // Two sets leave one signal: the first test takes it, the second finds nothing.
    EXPECT_TRUE(event_notifier_test_and_clear(&e));
    EXPECT_FALSE(event_notifier_test_and_clear(&e));
    event_notifier_cleanup(&e);
    EXPECT_EQ(event_notifier_get_handle(&e), nullptr);
}

TEST(EventNotifier, DescriptorReadsReadyExactlyWhileSignalled)
{
    EventNotifier e;
    event_notifier_init(&e, false);
    GPollFD pfd = {event_notifier_get_fd(&e), G_IO_IN, 0};
    ASSERT_GE(pfd.fd, 0);
    // A zero timeout returns at once, and the result is the number of ready descriptors.
    EXPECT_EQ(g_poll(&pfd, 1, 0), 0);
    event_notifier_set(&e);
    EXPECT_EQ(g_poll(&pfd, 1, 0), 1);
    event_notifier_test_and_clear(&e);
    EXPECT_EQ(g_poll(&pfd, 1, 0), 0);
    event_notifier_cleanup(&e);
}

} // namespace
