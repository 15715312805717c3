// Postcopy plumbing without host page trapping: the destination's postcopy
// state as one atomic, the notifier list (order, first failure wins,
// removal), the host-support refusals and the paused-state predicate.
#include "util/osdep.h"
#include "migration/migration.h"
#include "migration/postcopy-ram.h"
#include "util/error.h"
#include "util/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::string take_error(Error *err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

TEST(PostcopyStateTest, SetReturnsThePreviousStateAndNoSwapIsLost)
{
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
    EXPECT_EQ(postcopy_state_set(POSTCOPY_INCOMING_ADVISE), POSTCOPY_INCOMING_NONE);
    EXPECT_EQ(postcopy_state_set(POSTCOPY_INCOMING_LISTENING), POSTCOPY_INCOMING_ADVISE);
    EXPECT_EQ(postcopy_state_get(), POSTCOPY_INCOMING_LISTENING);
    // Two threads each swap in their own value many times: with one atomic
    // exchange every value taken out was put in exactly once, so the
    // counts of what each side saw add up.
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
    constexpr int kRounds = 20000;
    std::atomic<int> seen_running{0}, seen_end{0};
    auto swapper = [&](PostcopyState mine) {
        for (int i = 0; i < kRounds; i++) {
            PostcopyState old = postcopy_state_set(mine);
            if (old == POSTCOPY_INCOMING_RUNNING) {
                seen_running++;
            } else if (old == POSTCOPY_INCOMING_END) {
                seen_end++;
            }
        }
    };
    std::thread a(swapper, POSTCOPY_INCOMING_RUNNING);
    std::thread b(swapper, POSTCOPY_INCOMING_END);
    a.join();
    b.join();
    PostcopyState last = postcopy_state_set(POSTCOPY_INCOMING_NONE);
    (last == POSTCOPY_INCOMING_RUNNING ? seen_running : seen_end)++;
    EXPECT_EQ(seen_running.load(), kRounds);
    EXPECT_EQ(seen_end.load(), kRounds);
}

struct RecordingNotifier {
    NotifierWithReturn n;
    int result = 0;
    std::vector<std::pair<int, int>> *calls = nullptr;
    int id = 0;
};

int record_notify(NotifierWithReturn *n, void *data, Error **errp)
{
    auto *rn = reinterpret_cast<RecordingNotifier *>(n);
    static_assert(std::is_standard_layout_v<RecordingNotifier>);
    auto *pnd = static_cast<PostcopyNotifyData *>(data);
    rn->calls->push_back({rn->id, int(pnd->reason)});
    if (rn->result) {
        error_setg(errp, "notifier %d refused", rn->id);
    }
    return rn->result;
}

TEST(PostcopyNotifierTest, CalledInOrderUntilTheFirstFailure)
{
    EXPECT_TRUE(postcopy_notifier_list_empty());
    EXPECT_EQ(postcopy_notify(POSTCOPY_NOTIFY_INBOUND_LISTEN, &error_abort), 0);

    std::vector<std::pair<int, int>> calls;
    RecordingNotifier first, second, third;
    for (auto [rn, id] : {std::pair{&first, 1}, {&second, 2}, {&third, 3}}) {
        rn->n.notify = record_notify;
        rn->calls = &calls;
        rn->id = id;
    }
    postcopy_add_notifier(&third.n);
    postcopy_add_notifier(&second.n);
    postcopy_add_notifier(&first.n);
    EXPECT_FALSE(postcopy_notifier_list_empty());

    EXPECT_EQ(postcopy_notify(POSTCOPY_NOTIFY_INBOUND_ADVISE, &error_abort), 0);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 1}}));

    calls.clear();
    second.result = -5;
    Error *err = nullptr;
    EXPECT_EQ(postcopy_notify(POSTCOPY_NOTIFY_INBOUND_END, &err), -5);
    EXPECT_EQ(take_error(err), "notifier 2 refused");
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}}));

    postcopy_remove_notifier(&second.n);
    calls.clear();
    EXPECT_EQ(postcopy_notify(POSTCOPY_NOTIFY_PROBE, &error_abort), 0);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 0}, {3, 0}}));
    postcopy_remove_notifier(&first.n);
    postcopy_remove_notifier(&third.n);
    EXPECT_TRUE(postcopy_notifier_list_empty());
}

TEST(PostcopyHostSupportTest, RefusedWithTheRoutineNamed)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    Error *err = nullptr;
    EXPECT_FALSE(postcopy_ram_supported_by_host(mis, &err));
    EXPECT_EQ(take_error(err), "postcopy_ram_supported_by_host: No OS support");
    err = nullptr;
    EXPECT_EQ(postcopy_ram_incoming_init(mis, &err), -1);
    EXPECT_EQ(take_error(err), "postcopy_ram_incoming_init: No OS support");
    err = nullptr;
    EXPECT_EQ(postcopy_ram_prepare_discard(mis, &err), -1);
    EXPECT_EQ(take_error(err), "postcopy_ram_prepare_discard: No OS support");
}

TEST(PostcopyHostSupportTest, PausedStates)
{
    for (int s = 0; s < MIGRATION_STATUS__MAX; s++) {
        bool want = s == MIGRATION_STATUS_POSTCOPY_PAUSED ||
                    s == MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP;
        EXPECT_EQ(postcopy_is_paused(MigrationStatus(s)), want) << s;
    }
}

} // namespace
