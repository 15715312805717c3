// Notifier lists: order, self-removal during the walk, and the walk with
// return values that stops at the first failure.
#include "util/osdep.h"
#include "util/notify.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Walks two kinds of callback list and checks who was called and what the walk returned. A list
// links only the small node inside each record, so a callback gets the node's address and finds
// its record with container_of. It then leaves a trace outside the record, a tag in a shared
// string or a step of a shared counter, which the tests compare after each walk.
struct Recorder {
    Notifier n;
    std::string *log;
    char tag;
    bool remove_self;
};

void record(Notifier *n, void *data)
{
    Recorder *r = container_of(n, Recorder, n);
    *r->log += r->tag;
    // The data argument of notifier_list_notify reaches the callback unchanged; here it is the log
    // itself.
    EXPECT_EQ(data, (void *)r->log);
    if (r->remove_self) {
        notifier_remove(n);
    }
}

TEST(NotifierList, NewestFirstAndCallbacksMayRemoveThemselves)
{
    std::string log;
    NotifierList list = NOTIFIER_LIST_INITIALIZER(list);
    EXPECT_TRUE(notifier_list_empty(&list));
    Recorder a{{record}, &log, 'a', false};
    Recorder b{{record}, &log, 'b', true};
    Recorder c{{record}, &log, 'c', false};
    notifier_list_add(&list, &a.n);
    notifier_list_add(&list, &b.n);
    notifier_list_add(&list, &c.n);
    notifier_list_notify(&list, &log);
    EXPECT_EQ(log, "cba");
    log.clear();
    notifier_list_notify(&list, &log);
    // b took itself out while the first walk was running, which still went on to a; this walk no
    // longer meets it.
    EXPECT_EQ(log, "ca");

    // Removing a node twice, or one never added, is harmless.
    notifier_remove(&b.n);
    Recorder d{{record}, &log, 'd', false};
    notifier_remove(&d.n);
    notifier_remove(&c.n);
    notifier_remove(&a.n);
    EXPECT_TRUE(notifier_list_empty(&list));
}

struct Returner {
    NotifierWithReturn n;
    int result;
    int *calls;
};

int give_result(NotifierWithReturn *n, void *, Error **)
{
    Returner *r = container_of(n, Returner, n);
    ++*r->calls;
    return r->result;
}

TEST(NotifierWithReturnList, StopsAtTheFirstFailure)
{
    int calls = 0;
    NotifierWithReturnList list;
    notifier_with_return_list_init(&list);
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr, nullptr), 0);
    Returner last{{give_result}, 0, &calls};
    Returner failing{{give_result}, -EIO, &calls};
    Returner first{{give_result}, 0, &calls};
    notifier_with_return_list_add(&list, &last.n);
    notifier_with_return_list_add(&list, &failing.n);
    notifier_with_return_list_add(&list, &first.n);  // runs first
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr, nullptr), -EIO);
    // first returns 0 and the walk goes on, failing returns -EIO and ends it, so last is not
    // reached and the count is 2.
    EXPECT_EQ(calls, 2);

    notifier_with_return_remove(&failing.n);
    calls = 0;
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr, nullptr), 0);
    EXPECT_EQ(calls, 2);
    notifier_with_return_remove(&first.n);
    notifier_with_return_remove(&last.n);
    EXPECT_TRUE(notifier_with_return_list_empty(&list));
}

} // namespace
