// The balloon registry: one balloon at a time, removal only by its owner,
// and the two commands over the registered callbacks.
#include "fixture.h"

#include "../trace-capture.h"
#include "ebpf/ebpf_rss.h"
#include "system/balloon.h"
#include "zapi/zapi-commands-machine.h"

namespace
{

// Fake callbacks are registered and then driven through zmp_balloon and zmp_query_balloon, with a
// FakeBalloon as the opaque pointer that records targets and supplies the reported size. The
// registry is reached without a handle, so its state is shared between tests: whoever registers a
// handler must remove it, and the inactive case relies on an empty slot. Commands expected to fail
// run through failure(), which turns the Error into a comparable pair. The steering program checks
// reuse that helper but need no balloon.
struct FakeBalloon {
    std::vector<uint64_t> targets;
    int64_t actual = 0;
};

void balloon_target(void *opaque, uint64_t target)
{
    static_cast<FakeBalloon *>(opaque)->targets.push_back(target);
}

void balloon_stats(void *opaque, BalloonInfo *info)
{
    info->actual = static_cast<FakeBalloon *>(opaque)->actual;
}

// Belongs to the refused registration, so a call here means it displaced the first balloon.
void other_target(void *, uint64_t)
{
    ADD_FAILURE() << "the second balloon was called";
}

// The error class and text of a command that must fail.
std::pair<ErrorClass, std::string> failure(const std::function<void(Error **)> &call)
{
    Error *err = nullptr;
    call(&err);
    EXPECT_NE(err, nullptr);
    // EXPECT_NE records a failure but carries on, so this return keeps a null err from being read
    // below.
    if (!err) {
        return {ERROR_CLASS_GENERIC_ERROR, ""};
    }
    // The text is copied into a std::string because error_free releases the error next.
    auto r = std::make_pair(error_get_class(err), std::string(error_get_pretty(err)));
    error_free(err);
    return r;
}

} // namespace

TEST(BalloonTest, CommandsWithoutABalloonFailAsInactive)
{
    const auto inactive = std::make_pair(ERROR_CLASS_DEVICE_NOT_ACTIVE,
                                         std::string("No balloon device has been activated"));
    EXPECT_EQ(failure([](Error **e) { zmp_balloon(1 << 20, e); }), inactive);
    // Even a bad size is refused as "no balloon" first.
    EXPECT_EQ(failure([](Error **e) { zmp_balloon(0, e); }), inactive);
    EXPECT_EQ(failure([](Error **e) { EXPECT_EQ(zmp_query_balloon(e), nullptr); }), inactive);
}

TEST(BalloonTest, OneBalloonAtATime)
{
    FakeBalloon first, second;
    ASSERT_EQ(zuvo_add_balloon_handler(balloon_target, balloon_stats, &first), 0);
    EXPECT_EQ(zuvo_add_balloon_handler(other_target, balloon_stats, &second), -1);
    // Removing with a foreign opaque leaves the first in place.
    zuvo_remove_balloon_handler(&second);

    {
        TraceCapture trace("balloon_event");
        zmp_balloon(512 << 20, &error_abort);
        std::string log = trace.text();
        char want[64];
        snprintf(want, sizeof want, "balloon_event opaque %p addr %lu", (void *)&first,
                 512ul << 20);
        EXPECT_NE(log.find(want), std::string::npos) << log;
    }
    // 512 << 20 is 536870912 bytes, delivered unchanged and exactly once.
    EXPECT_EQ(first.targets, std::vector<uint64_t>{512u << 20});

    first.actual = 300 << 20;
    BalloonInfo *info = zmp_query_balloon(&error_abort);
    EXPECT_EQ(info->actual, 300 << 20);
    zapi_free_BalloonInfo(info);

    for (int64_t bad : {int64_t(0), int64_t(-1), INT64_MIN}) {
        auto f = failure([bad](Error **e) { zmp_balloon(bad, e); });
        EXPECT_EQ(f.first, ERROR_CLASS_GENERIC_ERROR);
        EXPECT_EQ(f.second, "Parameter 'value' expects a size");
    }
    // Still the one target from the valid call: the three refused sizes never reached the
    // callback.
    EXPECT_EQ(first.targets.size(), 1u);

    zuvo_remove_balloon_handler(&first);
    // The slot is free again.
    ASSERT_EQ(zuvo_add_balloon_handler(balloon_target, balloon_stats, &second), 0);
    zuvo_remove_balloon_handler(&second);
    // A size of 1 is positive, so only the empty slot can cause this error.
    EXPECT_EQ(failure([](Error **e) { zmp_balloon(1, e); }).first, ERROR_CLASS_DEVICE_NOT_ACTIVE);
}

TEST(BalloonTest, SteeringProgramIsNeverLoaded)
{
    EBPFRSSContext ctx;
    ebpf_rss_init(&ctx);
    EXPECT_FALSE(ebpf_rss_is_loaded(&ctx));
    auto f = failure([&](Error **e) { EXPECT_FALSE(ebpf_rss_load(&ctx, e)); });
    EXPECT_EQ(f.second, "eBPF support is not compiled in");
    EXPECT_FALSE(ebpf_rss_is_loaded(&ctx));
    // The context is checked again after this second way of loading, since a failed attempt must
    // leave it unloaded.
    f = failure([&](Error **e) { EXPECT_FALSE(ebpf_rss_load_fds(&ctx, 3, 4, 5, 6, e)); });
    EXPECT_EQ(f.second, "eBPF support is not compiled in");
    EXPECT_FALSE(ebpf_rss_is_loaded(&ctx));
    ebpf_rss_unload(&ctx);
}
