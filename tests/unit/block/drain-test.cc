// Drained sections: what the outermost begin and end tell parents and the
// driver and in which order, polling on parents' activity and requests in
// flight, the bounce out of coroutines, the drain of every node and its
// count, record/replay, and the cancellation of a request.
#include "block-test.h"
#include "replay/replay.h"
#include "util/coroutine.h"

namespace
{

using Log = std::vector<std::string>;

class BdrvDrain : public BlockTest
{
  protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        leaf = test_node_new(&bdrv_test_leaf, "leaf");
        fmt = test_node_new(&bdrv_test_recfmt, "fmt");
        Error *err = nullptr;
        file = test_attach(fmt, leaf, "file", BDRV_CHILD_IMAGE, &err);
        ASSERT_NE(file, nullptr) << take_error(err);
        bdrv_ref(leaf);
        root.name = "dev0";
        ASSERT_NE(test_root_attach(&root, leaf, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &err),
                  nullptr)
            << take_error(err);
        take_log();
        // The attaches quiesced their parents for a moment.
        root.drained_begins = root.drained_ends = 0;
    }

    void TearDown() override
    {
        test_root_detach(&root);
        bdrv_unref(fmt);
        bdrv_unref(leaf);
        BlockTest::TearDown();
    }

    BlockDriverState *leaf = nullptr;
    BlockDriverState *fmt = nullptr;
    BdrvChild *file = nullptr;
    TestRootParent root;
};

TEST_F(BdrvDrain, NestedSectionsReachParentsAndDriverOnceInOrder)
{
    bdrv_drained_begin(leaf);
    // Parents (newest edge first) stop before the node's own driver.
    EXPECT_EQ(take_log(),
              (Log{"parent_drained_begin:dev0", "drain_begin:fmt", "drain_begin:leaf"}));
    EXPECT_EQ(fmt->quiesce_counter, 1);
    EXPECT_TRUE(file->quiesced_parent);
    EXPECT_TRUE(root.child->quiesced_parent);

    bdrv_drained_begin(leaf);
    EXPECT_EQ(leaf->quiesce_counter, 2);
    EXPECT_EQ(take_log(), Log{});
    EXPECT_EQ(root.drained_begins, 1);

    bdrv_drained_end(leaf);
    EXPECT_EQ(take_log(), Log{});
    EXPECT_EQ(root.drained_ends, 0);
    EXPECT_EQ(fmt->quiesce_counter, 1);

    bdrv_drained_end(leaf);
    // The node restarts before its parents.
    EXPECT_EQ(take_log(), (Log{"drain_end:leaf", "parent_drained_end:dev0", "drain_end:fmt"}));
    EXPECT_EQ(fmt->quiesce_counter, 0);
    EXPECT_FALSE(file->quiesced_parent);
    EXPECT_FALSE(root.child->quiesced_parent);
}

TEST_F(BdrvDrain, BusyParentKeepsTheBeginPollingWithNothingInFlight)
{
    root.busy_polls = 3;
    bdrv_drained_begin(leaf);
    EXPECT_EQ(root.busy_polls, 0);
    EXPECT_EQ(leaf->in_flight, 0u);
    bdrv_drained_end(leaf);
}

void finish_request(void *opaque)
{
    bdrv_dec_in_flight(static_cast<BlockDriverState *>(opaque));
}

TEST_F(BdrvDrain, BeginWaitsForRequestsInFlightButTheQuiesceDoesNot)
{
    bdrv_inc_in_flight(leaf);
    root.busy_polls = 2;
    bdrv_do_drained_begin_quiesce(leaf, nullptr);
    // Neither polled nor waited for the request.
    EXPECT_EQ(root.busy_polls, 2);
    EXPECT_EQ(leaf->in_flight, 1u);
    EXPECT_EQ(leaf->quiesce_counter, 1);
    root.busy_polls = 0;

    aio_bh_schedule_oneshot(zuvo_get_aio_context(), finish_request, leaf);
    bdrv_drained_begin(leaf);
    EXPECT_EQ(leaf->in_flight, 0u);
    EXPECT_EQ(leaf->quiesce_counter, 2);
    bdrv_drained_end(leaf);
    bdrv_drained_end(leaf);
    EXPECT_EQ(leaf->quiesce_counter, 0);
}

struct BounceState {
    BlockDriverState *bs = nullptr;
    int step = 0;
};

void coroutine_fn drain_in_coroutine(void *opaque)
{
    BounceState *s = static_cast<BounceState *>(opaque);
    bdrv_drained_begin(s->bs);
    s->step = 1;
    zuvo_coroutine_yield();
    bdrv_drained_end(s->bs);
    s->step = 2;
}

TEST_F(BdrvDrain, CoroutineBouncesToTheMainLoopHoldingTheNodeInFlight)
{
    BounceState s{.bs = leaf};
    Coroutine *co = zuvo_coroutine_create(drain_in_coroutine, &s);
    zuvo_coroutine_enter(co);
    // The begin waits for the main loop, keeping the node counted busy.
    EXPECT_EQ(s.step, 0);
    EXPECT_EQ(leaf->in_flight, 1u);
    EXPECT_EQ(leaf->quiesce_counter, 0);

    run_pending();
    EXPECT_EQ(s.step, 1);
    EXPECT_EQ(leaf->in_flight, 0u);
    EXPECT_EQ(leaf->quiesce_counter, 1);

    zuvo_coroutine_enter(co);
    EXPECT_EQ(s.step, 1);
    EXPECT_EQ(leaf->in_flight, 1u);
    run_pending();
    EXPECT_EQ(s.step, 2);
    EXPECT_EQ(leaf->in_flight, 0u);
    EXPECT_EQ(leaf->quiesce_counter, 0);
}

TEST_F(BdrvDrain, DrainAllCountsItsSectionsAndCoversNodesMadeInside)
{
    unsigned int before = bdrv_drain_all_sections();
    bdrv_inc_in_flight(fmt);
    aio_bh_schedule_oneshot(zuvo_get_aio_context(), finish_request, fmt);
    bdrv_drain_all_begin();
    EXPECT_EQ(fmt->in_flight, 0u);
    EXPECT_EQ(bdrv_drain_all_sections(), before + 1);
    EXPECT_GT(leaf->quiesce_counter, 0);
    EXPECT_GT(fmt->quiesce_counter, 0);

    BlockDriverState *late = test_node_new(&bdrv_test_leaf, "late");
    EXPECT_EQ(late->quiesce_counter, 1);
    bdrv_drain_all_begin();
    EXPECT_EQ(late->quiesce_counter, 2);
    // Closed inside the sections, it ends its share of them itself.
    bdrv_unref(late);
    bdrv_drain_all_end();
    bdrv_drain_all_end();

    EXPECT_EQ(bdrv_drain_all_sections(), before);
    EXPECT_EQ(leaf->quiesce_counter, 0);
    EXPECT_EQ(fmt->quiesce_counter, 0);
}

TEST_F(BdrvDrain, DrainAllDoesNothingWhileReplayEventsAreOn)
{
    unsigned int before = bdrv_drain_all_sections();
    replay_events_set_enabled_for_test(true);
    bdrv_drain_all_begin();
    EXPECT_EQ(bdrv_drain_all_sections(), before);
    EXPECT_EQ(leaf->quiesce_counter, 0);
    bdrv_drain_all_end();
    EXPECT_EQ(bdrv_drain_all_sections(), before);
    replay_events_set_enabled_for_test(false);
    EXPECT_EQ(take_log(), Log{});
}

// ---- Cancellation ----

struct FakeRequest {
    BlockAIOCB common;
    bool completed = false;
};

void complete_fake_request(void *opaque)
{
    FakeRequest *req = static_cast<FakeRequest *>(opaque);
    req->completed = true;
    req->common.cb(req->common.opaque, -ECANCELED);
    zuvo_aio_unref(req);
}

void cancel_fake_request(BlockAIOCB *acb)
{
    // Completes later, as an asynchronous request does.
    aio_bh_schedule_oneshot(zuvo_get_aio_context(), complete_fake_request, acb);
}

const AIOCBInfo fake_request_info = {
    .cancel_async = cancel_fake_request,
    .aiocb_size = sizeof(FakeRequest),
};

struct CancelOutcome {
    int ret = 0;
    int calls = 0;
};

void note_completion(void *opaque, int ret)
{
    CancelOutcome *o = static_cast<CancelOutcome *>(opaque);
    o->ret = ret;
    o->calls++;
}

TEST_F(BdrvDrain, CancelReturnsOnlyAfterTheCompletionDroppedItsReference)
{
    CancelOutcome outcome;
    FakeRequest *req = static_cast<FakeRequest *>(
        zuvo_aio_get(&fake_request_info, leaf, note_completion, &outcome));
    req->completed = false;
    bdrv_aio_cancel(&req->common);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.ret, -ECANCELED);
}

// A request that completes only once it has been asked to cancel twice,
// the second time from a bottom half that the first cancel's wait runs.
struct NestedCancel {
    BlockAIOCB *acb = nullptr;
    int asked = 0;
    bool inner_returned = false;
};

NestedCancel *nested_cancel;

void cancel_on_second_ask(BlockAIOCB *acb)
{
    if (++nested_cancel->asked == 2) {
        aio_bh_schedule_oneshot(zuvo_get_aio_context(), complete_fake_request, acb);
    }
}

const AIOCBInfo second_ask_info = {
    .cancel_async = cancel_on_second_ask,
    .aiocb_size = sizeof(FakeRequest),
};

void cancel_again(void *opaque)
{
    NestedCancel *n = static_cast<NestedCancel *>(opaque);
    bdrv_aio_cancel(n->acb);
    n->inner_returned = true;
}

TEST_F(BdrvDrain, ACancelNestedInAnotherCancelOfTheSameRequestReturns)
{
    // A drive reset cancelling its request ran the bottom half of a second
    // reset of the same drive, which cancelled the request again: the inner
    // wait counted the outer caller's reference as the request's own and
    // never returned.
    CancelOutcome outcome;
    NestedCancel n;
    nested_cancel = &n;
    FakeRequest *req = static_cast<FakeRequest *>(
        zuvo_aio_get(&second_ask_info, leaf, note_completion, &outcome));
    n.acb = &req->common;
    aio_bh_schedule_oneshot(zuvo_get_aio_context(), cancel_again, &n);
    bdrv_aio_cancel(&req->common);
    EXPECT_TRUE(n.inner_returned);
    EXPECT_EQ(n.asked, 2);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.ret, -ECANCELED);
    nested_cancel = nullptr;
}

} // namespace
