// Moving nodes between event-loop contexts: whole chains with their
// parents, refusals that leave everything in place, edges the move must
// not cross, notifiers and driver hooks around a switch, attaches across
// contexts, and coroutines entering a node's context while it moves.
#include "block-test.h"
#include "backends/iothread.h"
#include "util/coroutine.h"

#include <atomic>

namespace
{

using Log = std::vector<std::string>;

// One I/O thread beside the main loop gives the tests a second context to move nodes into. They
// bring their nodes back to the main context before dropping the last reference.
class BdrvAioContext : public BlockTest
{
  protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        io = iothread_create("block-move", &error_abort);
        io_ctx = iothread_get_aio_context(io);
    }

    // The base class cleans up while the I/O thread still runs, so io_ctx stays valid for whatever
    // that cleanup touches; the thread goes last.
    void TearDown() override
    {
        BlockTest::TearDown();
        iothread_destroy(io);
    }

    IOThread *io = nullptr;
    AioContext *io_ctx = nullptr;
};

// A format node with a "file" and a "backing" child, under a parent DEV.
struct Chain {
    BlockDriverState *fmt = nullptr;
    BlockDriverState *file = nullptr;
    BlockDriverState *base = nullptr;
    BdrvChild *file_edge = nullptr;
    TestRootParent dev{.name = "dev"};

    explicit Chain(bool movable)
    {
        fmt = test_node_new(&bdrv_test_recfmt, "fmt");
        file = test_node_new(&bdrv_test_leaf, "file");
        base = test_node_new(&bdrv_test_leaf, "base");
        file_edge = test_attach(fmt, file, "file", BDRV_CHILD_IMAGE, &error_abort);
        test_attach(fmt, base, "backing", BDRV_CHILD_COW, &error_abort);
        dev.movable = movable;
        // The root attach takes over one reference to fmt. This extra one leaves the chain a
        // reference of its own for the destructor to drop.
        bdrv_ref(fmt);
        test_root_attach(&dev, fmt, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    }
    // Moving one node takes its connected nodes along, so a later round mostly finds its node at
    // home. Each is still checked, because a move that ignored an edge can leave the chain split.
    // Under an immovable dev nothing has moved, so no move is asked for that error_abort would
    // turn into a crash.
    ~Chain()
    {
        for (BlockDriverState *bs : {fmt, file, base}) {
            if (bs->aio_context != zuvo_get_aio_context()) {
                bdrv_try_change_aio_context(bs, zuvo_get_aio_context(), nullptr, &error_abort);
            }
        }
        test_root_detach(&dev);
        bdrv_unref(fmt);
        bdrv_unref(file);
        bdrv_unref(base);
    }
};

// The move starts at a child, so it has to climb to fmt, go down again to base and tell dev on the
// way.
TEST_F(BdrvAioContext, ChainUnderAMovableParentMovesWholeStartingNodeFirst)
{
    Chain chain(true);
    take_log();
    ASSERT_EQ(bdrv_try_change_aio_context(chain.file, io_ctx, nullptr, &error_abort), 0);
    EXPECT_EQ(chain.fmt->aio_context, io_ctx);
    EXPECT_EQ(chain.file->aio_context, io_ctx);
    EXPECT_EQ(chain.base->aio_context, io_ctx);
    EXPECT_EQ(chain.dev.ctx, io_ctx);
    Log switches = only(take_log(), {"detach_ctx", "parent_moved"});
    // One detach for each of the three nodes and one parent_moved for dev. Beyond the starting
    // node coming first, the order is left open.
    ASSERT_EQ(switches.size(), 4u);
    EXPECT_EQ(switches.front(), "detach_ctx:file");
    EXPECT_EQ(std::count(switches.begin(), switches.end(), "detach_ctx:fmt"), 1);
    EXPECT_EQ(std::count(switches.begin(), switches.end(), "detach_ctx:base"), 1);

    // Already there: nothing is recorded, nobody is told.
    ASSERT_EQ(bdrv_try_change_aio_context(chain.fmt, io_ctx, nullptr, &error_abort), 0);
    EXPECT_EQ(only(take_log(), {"detach_ctx", "attach_ctx", "parent_moved"}), Log{});
}

// The request names base while dev sits on fmt, so the refusal has to be found by walking up
// before any node switches.
TEST_F(BdrvAioContext, ParentThatCannotMoveLeavesEveryNodeInPlace)
{
    Chain chain(false);
    Error *err = nullptr;
    take_log();
    EXPECT_EQ(bdrv_try_change_aio_context(chain.base, io_ctx, nullptr, &err), -EPERM);
    EXPECT_EQ(take_error(err), "Changing iothreads is not supported by test parent 'dev'");
    for (BlockDriverState *bs : {chain.fmt, chain.file, chain.base}) {
        EXPECT_EQ(bs->aio_context, zuvo_get_aio_context()) << bs->node_name;
    }
    // An empty log shows more than unchanged pointers do: no driver was even detached and attached
    // again.
    EXPECT_EQ(only(take_log(), {"detach_ctx", "attach_ctx"}), Log{});
}

// A movable parent that refuses is asked and answers with its own message, where an immovable one
// gets the general text of the test before.
TEST_F(BdrvAioContext, ParentThatRefusesToMoveIsReportedInItsOwnWords)
{
    Chain chain(true);
    chain.dev.refuse_move = true;
    Error *err = nullptr;
    EXPECT_EQ(bdrv_try_change_aio_context(chain.base, io_ctx, nullptr, &err), -EPERM);
    EXPECT_EQ(take_error(err), "test parent 'dev' stays where it is");
    EXPECT_EQ(chain.file->aio_context, zuvo_get_aio_context());
    EXPECT_EQ(chain.dev.ctx, nullptr);
}

// In this chain file hangs on file_edge alone, so ignoring that edge cuts it off, while base
// follows through its backing edge.
TEST_F(BdrvAioContext, IgnoredEdgeKeepsItsFarSide)
{
    Chain chain(true);
    ASSERT_EQ(bdrv_try_change_aio_context(chain.fmt, io_ctx, chain.file_edge, &error_abort), 0);
    EXPECT_EQ(chain.fmt->aio_context, io_ctx);
    EXPECT_EQ(chain.base->aio_context, io_ctx);
    EXPECT_EQ(chain.file->aio_context, zuvo_get_aio_context());
    ASSERT_EQ(bdrv_try_change_aio_context(chain.fmt, zuvo_get_aio_context(), chain.file_edge,
                                          &error_abort),
              0);
}

// ---- Notifiers ----

struct NotifierPair {
    // Read by second_detach just when remove_other is set, so it may stay null during the first
    // walk.
    BlockDriverState *bs = nullptr;
    bool remove_other = false;
};

// Their addresses are the opaque values of the two notifiers. Removal has to name the same
// callbacks and the same pointer as the add did.
NotifierPair first_pair, second_pair;

void first_attached(AioContext *, void *)
{
    test_blockdrv_log().push_back("notify_attached:first");
}
void first_detach(void *)
{
    test_blockdrv_log().push_back("notify_detach:first");
}
void second_attached(AioContext *, void *)
{
    test_blockdrv_log().push_back("notify_attached:second");
}
// Runs inside the walk over the node's notifiers and removes an entry that walk has not reached
// yet. The flag is cleared first, so a later move does not try to remove it again.
void second_detach(void *opaque)
{
    test_blockdrv_log().push_back("notify_detach:second");
    NotifierPair *p = static_cast<NotifierPair *>(opaque);
    if (p->remove_other) {
        p->remove_other = false;
        bdrv_remove_aio_context_notifier(p->bs, first_attached, first_detach, &first_pair);
    }
}

TEST_F(BdrvAioContext, NotifiersAroundTheDriverAndRemovalDuringAWalk)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_leaf, "watched");
    bdrv_add_aio_context_notifier(bs, first_attached, first_detach, &first_pair);
    bdrv_add_aio_context_notifier(bs, second_attached, second_detach, &second_pair);
    take_log();

    ASSERT_EQ(bdrv_try_change_aio_context(bs, io_ctx, nullptr, &error_abort), 0);
    // Newest notifier first; the driver leaves after and arrives before them.
    EXPECT_EQ(only(take_log(), {"notify", "detach_ctx", "attach_ctx"}),
              (Log{"notify_detach:second", "notify_detach:first", "detach_ctx:watched",
                   "attach_ctx:watched", "notify_attached:second", "notify_attached:first"}));

    // Removed by the newer notifier's own callback: never called again.
    second_pair = {.bs = bs, .remove_other = true};
    ASSERT_EQ(bdrv_try_change_aio_context(bs, zuvo_get_aio_context(), nullptr, &error_abort), 0);
    EXPECT_EQ(only(take_log(), {"notify"}),
              (Log{"notify_detach:second", "notify_attached:second"}));
    // The removed entry is unlinked by the time the move returns, not merely skipped.
    EXPECT_EQ(ZLIST_NEXT(ZLIST_FIRST(&bs->aio_notifiers), list), nullptr);

    bdrv_remove_aio_context_notifier(bs, second_attached, second_detach, &second_pair);
    EXPECT_TRUE(ZLIST_EMPTY(&bs->aio_notifiers));
    // Removing a notifier that is not in the list ends the process. The death test does it in a
    // child process, so this one carries on.
    EXPECT_DEATH(bdrv_remove_aio_context_notifier(bs, second_attached, second_detach, &second_pair),
                 "");
    bdrv_unref(bs);
}

// ---- Attaching across contexts ----

TEST_F(BdrvAioContext, AttachMovesTheChildElseTheParentElseReportsTheChildsRefusal)
{
    // The child starts in io_ctx and fmt in the main context, so an attach must bring one to the
    // other. Row one moves the child, row two pins the child and moves fmt, row three pins both
    // and fails.
    struct Row {
        bool child_can_move;
        bool parent_can_move;
        bool attached;
        bool child_moved;
    } rows[] = {
        {true, true, true, true},
        {false, true, true, false},
        {false, false, false, false},
    };
    for (const Row &r : rows) {
        BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "parent");
        BlockDriverState *child = test_node_new(&bdrv_test_leaf, "child");
        TestRootParent child_user{.name = "child-user"};
        TestRootParent parent_user{.name = "parent-user"};
        ASSERT_EQ(bdrv_try_change_aio_context(child, io_ctx, nullptr, &error_abort), 0);
        // A TestRootParent with default settings does not let its node move, so attaching one is
        // what pins the child here and fmt below.
        if (!r.child_can_move) {
            child_user.ctx = io_ctx;
            bdrv_ref(child);
            test_root_attach(&child_user, child, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL,
                             &error_abort);
        }
        if (!r.parent_can_move) {
            bdrv_ref(fmt);
            test_root_attach(&parent_user, fmt, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL,
                             &error_abort);
        }

        Error *err = nullptr;
        BdrvChild *c = test_attach(fmt, child, "file", BDRV_CHILD_IMAGE, &err);
        // The streamed message is evaluated just when the check fails, so in the failing row err
        // is still there for the take_error below.
        EXPECT_EQ(c != nullptr, r.attached) << take_error(err);
        if (!r.attached) {
            EXPECT_EQ(take_error(err),
                      "Changing iothreads is not supported by test parent 'child-user'");
            EXPECT_EQ(fmt->aio_context, zuvo_get_aio_context());
            EXPECT_EQ(child->aio_context, io_ctx);
            EXPECT_TRUE(ZLIST_EMPTY(&fmt->children));
        } else if (r.child_moved) {
            EXPECT_EQ(child->aio_context, zuvo_get_aio_context());
            EXPECT_EQ(fmt->aio_context, zuvo_get_aio_context());
        } else {
            EXPECT_EQ(child->aio_context, io_ctx);
            EXPECT_EQ(fmt->aio_context, io_ctx);
        }

        if (c) {
            test_unref_child(fmt, c);
        }
        // Both users are detached in each row, attached or not. This must come before the moves
        // below: a child-user still in place would refuse, and error_abort would end the test.
        test_root_detach(&child_user);
        test_root_detach(&parent_user);
        for (BlockDriverState *bs : {fmt, child}) {
            bdrv_try_change_aio_context(bs, zuvo_get_aio_context(), nullptr, &error_abort);
            bdrv_unref(bs);
        }
        run_pending();
    }
}

// ---- Entering a node's context ----

struct Hop {
    BlockDriverState *bs = nullptr;
    AioContext *in_node_ctx = nullptr;
    AioContext *back_in = nullptr;
    unsigned in_flight_there = 0;
    // Written after bdrv_co_leave has brought the coroutine back to the main thread, which is also
    // the thread that polls it, so a plain bool is enough.
    bool done = false;
};

void coroutine_fn hop_once(void *opaque)
{
    Hop *h = static_cast<Hop *>(opaque);
    AioContext *old = bdrv_co_enter(h->bs);
    h->in_node_ctx = zuvo_get_current_aio_context();
    // No request is running on the node, so the count read here is the one bdrv_co_enter itself
    // took; the leave gives it back.
    h->in_flight_there = zatomic_read(&h->bs->in_flight);
    bdrv_co_leave(h->bs, old);
    h->back_in = zuvo_get_current_aio_context();
    h->done = true;
}

TEST_F(BdrvAioContext, CoroutineEntersTheNodesContextCountedInFlight)
{
    BlockDriverState *bs = test_node_new(&bdrv_test_leaf, "remote");
    ASSERT_EQ(bdrv_try_change_aio_context(bs, io_ctx, nullptr, &error_abort), 0);
    Hop h{.bs = bs};
    zuvo_coroutine_enter(zuvo_coroutine_create(hop_once, &h));
    while (!h.done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    EXPECT_EQ(h.in_node_ctx, io_ctx);
    EXPECT_EQ(h.in_flight_there, 1u);
    EXPECT_EQ(h.back_in, zuvo_get_aio_context());
    EXPECT_EQ(bs->in_flight, 0u);
    ASSERT_EQ(bdrv_try_change_aio_context(bs, zuvo_get_aio_context(), nullptr, &error_abort), 0);
    bdrv_unref(bs);
}

// A user in an I/O thread hopping into the node's context while the main
// loop moves the node to and fro.  Its gate is what a backend's request
// queue is: a drained section stops new hops (drained_begin) and waits
// for those under way (drained_poll).
struct Gate {
    // Raised before paused is looked at and lowered once the coroutine is home again, so it covers
    // the whole hop. While it is not zero, drained_poll reports the gate as busy.
    std::atomic<int> inside{0};
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
    std::atomic<long> hops{0};
    // The last thing gate_user writes. The Gate lives on the test's stack, so the test must not
    // return before it sees this.
    std::atomic<bool> finished{false};
    BlockDriverState *bs = nullptr;
};

Gate *gate_of(BdrvChild *c)
{
    return static_cast<Gate *>(c->opaque);
}

char *gate_desc(BdrvChild *)
{
    return g_strdup("gate");
}
void gate_drained_begin(BdrvChild *c)
{
    gate_of(c)->paused.store(true);
}
void gate_drained_end(BdrvChild *c)
{
    gate_of(c)->paused.store(false);
}
bool gate_drained_poll(BdrvChild *c)
{
    return gate_of(c)->inside.load() != 0;
}
bool gate_change_aio_ctx(BdrvChild *, AioContext *, GHashTable *, Transaction *, Error **)
{
    // The user stays in its own thread; it hops to wherever the node is.
    return true;
}
// Names the node's own context as the parent's, so the two sides of this edge agree at the attach
// and after each move.
AioContext *gate_parent_ctx(BdrvChild *c)
{
    return bdrv_get_aio_context(c->bs);
}

const BdrvChildClass gate_class = {
    .get_parent_desc = gate_desc,
    .drained_begin = gate_drained_begin,
    .drained_end = gate_drained_end,
    .drained_poll = gate_drained_poll,
    .change_aio_ctx = gate_change_aio_ctx,
    .get_parent_aio_context = gate_parent_ctx,
};

// The order of inside++ and the paused check matters. Checked the other way round, a drain could
// begin in between, find inside at 0 and let the node switch while a hop was just starting. As it
// is, either the coroutine sees paused or the drain sees inside.
void coroutine_fn gate_user(void *opaque)
{
    Gate *g = static_cast<Gate *>(opaque);
    AioContext *home = zuvo_get_current_aio_context();
    while (!g->stop.load()) {
        g->inside++;
        if (!g->paused.load()) {
            AioContext *old = bdrv_co_enter(g->bs);
            bdrv_co_leave(g->bs, old);
            g->hops++;
        }
        g->inside--;
        // A drain in the main thread may be asleep waiting for inside to reach 0. The kick makes
        // it look again, so it has to follow the decrement.
        aio_wait_kick();
        // The coroutine runs in home's own thread, which cannot enter it again until it has
        // yielded, so scheduling first does not race with the yield.
        aio_co_schedule(home, zuvo_coroutine_self());
        zuvo_coroutine_yield();
    }
    g->finished.store(true);
}

TEST_F(BdrvAioContext, NodeMovesAHundredTimesWhileACoroutineHopsIntoIt)
{
    Gate g;
    g.bs = test_node_new(&bdrv_test_leaf, "hopped");
    bdrv_graph_wrlock_drained();
    BdrvChild *c = bdrv_root_attach_child(g.bs, "gate", &gate_class, BDRV_CHILD_IMAGE,
                                          BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &g, &error_abort);
    bdrv_ref(g.bs);
    bdrv_graph_wrunlock();
    aio_co_schedule(io_ctx, zuvo_coroutine_create(gate_user, &g));

    for (int i = 0; i < 100; i++) {
        // Even rounds go to the I/O thread and odd ones come back, so round 99 leaves the node in
        // the main context, where the checks and the unref at the end expect it.
        AioContext *to = (i % 2 == 0) ? io_ctx : zuvo_get_aio_context();
        ASSERT_EQ(bdrv_try_change_aio_context(g.bs, to, nullptr, &error_abort), 0);
        EXPECT_EQ(g.bs->aio_context, to);
        // A hop may have been sent to the main context by the last move; this lets it run without
        // blocking when there is none.
        aio_poll(zuvo_get_aio_context(), false);
    }
    // At least one hop ran, and the user may be on its way into the main
    // context: keep the main loop running while it finishes.
    while (g.hops.load() == 0) {
        aio_poll(zuvo_get_aio_context(), false);
    }
    g.stop.store(true);
    while (!g.finished.load()) {
        aio_poll(zuvo_get_aio_context(), false);
    }
    EXPECT_EQ(g.bs->in_flight, 0u);
    EXPECT_EQ(g.bs->aio_context, zuvo_get_aio_context());

    bdrv_graph_wrlock_drained();
    bdrv_root_unref_child(c);
    bdrv_graph_wrunlock();
    bdrv_unref(g.bs);
}

} // namespace
