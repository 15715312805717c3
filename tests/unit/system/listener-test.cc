// Address spaces, transactions and listeners: call order and direction,
// one rebuild per outermost commit, attribute changes, and the "info mtree"
// listing.
#include "memory-fixture.h"
#include "fresh-process.h"
#include "util/event-notifier.h"
#include "system/runstate.h"
#include "util/perf-stat.h"

#include <string>
#include <vector>

namespace {

// The listener is embedded by value, so a callback that gets a MemoryListener pointer can find its
// way back to the Recorder around it. Registration takes that inner address, so a Recorder must
// stay in place and alive until it is unregistered.
struct Recorder {
    MemoryListener listener = {};
    std::vector<std::string> *log = nullptr;
    std::string tag;
};

// Shared by the recorders on purpose: one common list shows how calls to different listeners
// interleave, which separate logs would lose. It outlives a single test, so tests clear it before
// the step they check.
static std::vector<std::string> events;

// Appends one line per callback, for example "p1 add dev@1000": tag, event, region name, then the
// section's address in the space in hex without a prefix. A null section, as for begin and commit,
// leaves just "p1 begin".
static void record(MemoryListener *l, const char *what, MemoryRegionSection *s)
{
    // The callbacks are plain function pointers and can carry no context of their own, so the
    // recorder is recovered from the listener's position inside it.
    Recorder *r = container_of(l, Recorder, listener);
    std::string line = r->tag + " " + what;
    if (s) {
        char buf[64];
        snprintf(buf, sizeof(buf), " %s@%" PRIx64, memory_region_name(s->mr),
                 s->offset_within_address_space);
        line += buf;
    }
    events.push_back(line);
}

// Fills in the callbacks but does not register the listener. The lambdas capture nothing, since
// they must convert to function pointers. The listener keeps the tag pointer as its name, so the
// tag must outlive it; the string literals passed here do.
static void make_recorder(Recorder *r, const char *tag, unsigned priority)
{
    r->tag = tag;
    r->listener.priority = priority;
    r->listener.name = tag;
    r->listener.begin = [](MemoryListener *l) { record(l, "begin", nullptr); };
    r->listener.commit = [](MemoryListener *l) { record(l, "commit", nullptr); };
    r->listener.region_add = [](MemoryListener *l, MemoryRegionSection *s) {
        record(l, "add", s);
    };
    r->listener.region_del = [](MemoryListener *l, MemoryRegionSection *s) {
        record(l, "del", s);
    };
    r->listener.region_nop = [](MemoryListener *l, MemoryRegionSection *s) {
        record(l, "nop", s);
    };
    // The old and new masks are printed in decimal, as in "log_start 2->3". The temporary string
    // behind c_str() lives until the full call ends, so record() may read it.
    r->listener.log_start = [](MemoryListener *l, MemoryRegionSection *s, int o, int n) {
        record(l, ("log_start " + std::to_string(o) + "->" + std::to_string(n)).c_str(), s);
    };
}

// Puts two listeners on one initially empty space. The one with priority 10 is registered before
// the one with priority 1, so a log in which p1 comes first shows ordering by priority and not by
// registration.
class ListenerTest : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        events.clear();
        root = container("lroot", 0x100000);
        as = space(root, "listened");
        make_recorder(&high, "p10", 10);
        make_recorder(&low, "p1", 1);
        memory_listener_register(&high.listener, as);
        memory_listener_register(&low.listener, as);
        // Registering a listener produces events of its own, so they are dropped and each test
        // starts from an empty log.
        events.clear();
    }
    void TearDown() override
    {
        // The recorders die with the fixture; the process's list of
        // listeners must not keep them for the next test's commits.
        memory_listener_unregister(&high.listener);
        memory_listener_unregister(&low.listener);
        MemoryTest::TearDown();
    }
    MemoryRegion *root = nullptr;
    AddressSpace *as = nullptr;
    Recorder high, low;
};

// Whole logs are compared, so a missing, extra or misplaced call fails. Begin, add and commit run
// from low to high priority; del runs from high to low, so that a listener set up last is taken
// down first.
TEST_F(ListenerTest, AdditionsGoForwardAndRemovalsInReverse)
{
    MemoryRegion *dev = io(nullptr, nullptr, "dev", 0x1000);
    memory_region_add_subregion(root, 0x1000, dev);
    std::vector<std::string> want = { "p1 begin",  "p10 begin", "p1 add dev@1000",
                                      "p10 add dev@1000", "p1 commit", "p10 commit" };
    EXPECT_EQ(events, want);

    events.clear();
    memory_region_del_subregion(root, dev);
    want = { "p1 begin", "p10 begin", "p10 del dev@1000", "p1 del dev@1000",
             "p1 commit", "p10 commit" };
    EXPECT_EQ(events, want);
}

// A changed attribute makes the old and new ranges differ even though address and size stay the
// same, so dev is deleted and added again. Deletions for the old view come before the additions
// and nops for the new one, which follow in address order: dev at 1000, then other at 4000.
TEST_F(ListenerTest, ChangedAttributesAreRemovedThenAdded)
{
    MemoryRegion *dev = io(nullptr, nullptr, "dev", 0x1000);
    MemoryRegion *other = io(nullptr, nullptr, "other", 0x1000);
    memory_region_add_subregion(root, 0x1000, dev);
    memory_region_add_subregion(root, 0x4000, other);
    events.clear();
    memory_region_set_readonly(dev, true);
    std::vector<std::string> want = {
        "p1 begin",        "p10 begin",         "p10 del dev@1000", "p1 del dev@1000",
        "p1 add dev@1000", "p10 add dev@1000", "p1 nop other@4000", "p10 nop other@4000",
        "p1 commit",       "p10 commit",
    };
    EXPECT_EQ(events, want);
}

// Turning logging on leaves the range itself equal, so it is reported as nop and not as del and
// add. The mask goes from 2 to 3 because the VGA client adds the bit of value 1 to the one already
// set. Both listeners hear the nop before either hears log_start.
TEST_F(ListenerTest, VgaLoggingOnAnUnchangedRangeStartsTheLog)
{
    MemoryRegion *fb = ram("fb", 0x4000);
    memory_region_add_subregion(root, 0x8000, fb);
    events.clear();
    memory_region_set_log(fb, true, DIRTY_MEMORY_VGA);
    std::vector<std::string> want = {
        "p1 begin", "p10 begin", "p1 nop fb@8000", "p10 nop fb@8000",
        "p1 log_start 2->3 fb@8000", "p10 log_start 2->3 fb@8000", "p1 commit", "p10 commit",
    };
    EXPECT_EQ(events, want);
    // A second user does not change the mask again.
    events.clear();
    memory_region_set_log(fb, true, DIRTY_MEMORY_VGA);
    // Not even begin and commit may appear: a call that leaves the mask alone must not reach the
    // listeners.
    EXPECT_TRUE(events.empty());
}

// The depth goes 1, 2, then back to 1 at the inner commit, where nothing may be built or reported
// yet. The region z is still added inside the outer transaction, and the last commit brings the
// depth to 0 and publishes x, y and z together.
TEST_F(ListenerTest, NestedTransactionsRebuildOnceAtTheOuterCommit)
{
    in_a_fresh_process([this] {
        zuvo_perf_stats_start();
        // The counter is compared with this starting value, so builds made earlier in the process
        // do not matter.
        uint64_t before = zuvo_perf_stats_get_count(ZUVO_PERF_TOPOLOGY_TOTAL);
        memory_region_transaction_begin();
        memory_region_transaction_begin();
        memory_region_add_subregion(root, 0x1000, io(nullptr, nullptr, "x", 0x100));
        memory_region_add_subregion(root, 0x2000, io(nullptr, nullptr, "y", 0x100));
        memory_region_transaction_commit();
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TOPOLOGY_TOTAL), before);
        memory_region_add_subregion(root, 0x3000, io(nullptr, nullptr, "z", 0x100));
        memory_region_transaction_commit();
        zuvo_perf_stats_stop();
        // One build for the one root; the empty view is never rebuilt.  (The
        // address spaces of earlier tests would rebuild too.)
        EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TOPOLOGY_TOTAL) - before, 1u);
        EXPECT_EQ(std::count(events.begin(), events.end(), "p1 begin"), 1);
        // The three regions are 0x100 long and start 0x1000 apart, so the gaps keep them as three
        // separate ranges.
        EXPECT_EQ(address_space_to_flatview(as)->nr, 3u);
    });
}

// A new listener is told of the existing view as if it had just been built, and on leaving is told
// of its removal. The log holds nothing from p1 or p10, so neither step disturbs listeners already
// registered.
TEST_F(ListenerTest, LateListenerIsReplayedAndUnregistrationRemovesAll)
{
    memory_region_add_subregion(root, 0x1000, io(nullptr, nullptr, "dev", 0x1000));
    events.clear();
    Recorder late;
    make_recorder(&late, "late", 5);
    memory_listener_register(&late.listener, as);
    std::vector<std::string> want = { "late begin", "late add dev@1000", "late commit" };
    EXPECT_EQ(events, want);
    events.clear();
    // The recorder is a local variable, so it has to leave the listener list before the function
    // returns.
    memory_listener_unregister(&late.listener);
    want = { "late begin", "late del dev@1000", "late commit" };
    EXPECT_EQ(events, want);
}

// Builds texts such as "efd_add 1/7 @4040+4": match flag and data in decimal, then address and
// size in hex. The longest result needs 66 bytes with its terminator, within the 80 available.
// Callers pass record() a null section, so no region name is appended.
static std::string efd_text(const char *what, const MemoryRegionSection *s, bool match,
                            uint64_t data)
{
    char buf[80];
    snprintf(buf, sizeof(buf), "%s %d/%" PRIu64 " @%" PRIx64 "+%" PRIx64, what, match, data,
             s->offset_within_address_space, int128_get64(s->size));
    return buf;
}

// Extends make_recorder() at priority 0. These callbacks must be set before registration, because
// registering replays existing ranges and ioeventfds through them. Coalesced ranges print in
// decimal while the section address after them is hex.
static void make_io_recorder(Recorder *r, const char *tag)
{
    make_recorder(r, tag, 0);
    r->listener.coalesced_io_add = [](MemoryListener *l, MemoryRegionSection *s, hwaddr a,
                                      hwaddr n) {
        record(l, ("cio_add " + std::to_string(a) + "+" + std::to_string(n)).c_str(), s);
    };
    r->listener.coalesced_io_del = [](MemoryListener *l, MemoryRegionSection *s, hwaddr a,
                                      hwaddr n) {
        record(l, ("cio_del " + std::to_string(a) + "+" + std::to_string(n)).c_str(), s);
    };
    r->listener.eventfd_add = [](MemoryListener *l, MemoryRegionSection *s, bool match,
                                 uint64_t data, EventNotifier *) {
        record(l, efd_text("efd_add", s, match, data).c_str(), nullptr);
    };
    r->listener.eventfd_del = [](MemoryListener *l, MemoryRegionSection *s, bool match,
                                 uint64_t data, EventNotifier *) {
        record(l, efd_text("efd_del", s, match, data).c_str(), nullptr);
    };
}

// Coalesced ranges and ioeventfds are offsets in the region; listeners hear
// them at their addresses in the space, through an alias window that starts
// inside the region, and only where the window shows them.  A listener
// registered late has them replayed.
TEST_F(MemoryTest, ListenersHearCoalescedRangesAndIoeventfdsInSpaceAddresses)
{
    MemoryRegion *root = container("cio-root", 0x10000);
    MemoryRegion *dev = io(nullptr, nullptr, "cio-dev", 0x1000);
    // The window shows device offsets 0x800 to 0xfff at 0x4000 to 0x47ff, so a space address is
    // 0x4000 + offset - 0x800. Offset 0x900 becomes 0x4100 and 0x840 becomes 0x4040, while 0x100
    // lies before the window and is not visible.
    memory_region_add_subregion(root, 0x4000, alias("cio-win", dev, 0x800, 0x800));
    AddressSpace *as = space(root, "cio-space");
    events.clear();
    // The space keeps its ioeventfds once a listener wants them.
    Recorder early;
    make_io_recorder(&early, "e");
    memory_listener_register(&early.listener, as);
    memory_region_add_coalescing(dev, 0x900, 0x20);
    memory_region_add_coalescing(dev, 0x100, 0x20);  // outside the window
    EventNotifier e = {};
    memory_region_add_eventfd(dev, 0x840, 4, true, 7, &e);
    // 0x4100 = 16640, 0x20 = 32.
    EXPECT_NE(std::find(events.begin(), events.end(), "e cio_add 16640+32 cio-dev@4000"),
              events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "e efd_add 1/7 @4040+4"), events.end());
    // Exactly one addition proves that the range at offset 0x100 was not reported at some wrong
    // address.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string &ev) { return ev.find("cio_add") != ev.npos; }),
              1);

    events.clear();
    Recorder late;
    make_io_recorder(&late, "l");
    memory_listener_register(&late.listener, as);
    // A region is added before its coalesced range, and ioeventfds come last, all within one begin
    // and commit.
    std::vector<std::string> want = { "l begin", "l add cio-dev@4000",
                                      "l cio_add 16640+32 cio-dev@4000", "l efd_add 1/7 @4040+4",
                                      "l commit" };
    EXPECT_EQ(events, want);

    events.clear();
    memory_listener_unregister(&late.listener);
    // On removal the coalesced range goes before the region that carries it, and the ioeventfd is
    // again last.
    want = { "l begin", "l cio_del 16640+32 cio-dev@4000", "l del cio-dev@4000",
             "l efd_del 1/7 @4040+4", "l commit" };
    EXPECT_EQ(events, want);
    memory_listener_unregister(&early.listener);
}

TEST_F(MemoryTest, MtreeListsTreesAliasTargetsAndFlatViews)
{
    MemoryRegion *root = container("mt-root", 0x10000);
    MemoryRegion *ramr = io(nullptr, nullptr, "mt-ram", 0x8000);
    MemoryRegion *lo = io(nullptr, nullptr, "mt-lo", 0x1000);
    MemoryRegion *hi = io(nullptr, nullptr, "mt-hi", 0x1000);
    memory_region_add_subregion(root, 0x8000, alias("mt-alias", ramr, 0x1000, 0x2000));
    memory_region_add_subregion_overlap(root, 0x1000, lo, 0);
    // Both regions cover the same addresses, so priority 5 hides mt-lo completely. The tree still
    // lists both, higher priority first, but the flat view must show just mt-hi.
    memory_region_add_subregion_overlap(root, 0x1000, hi, 5);
    MemoryRegion *off = io(nullptr, nullptr, "mt-off", 0x10);
    memory_region_add_subregion(root, 0x4000, off);
    memory_region_set_enabled(off, false);
    space(root, "mt-space");

    // GoogleTest allows one stdout capture at a time, so each capture is collected before the next
    // begins.
    testing::internal::CaptureStdout();
    mtree_info(false, false, false, false);
    std::string out = testing::internal::GetCapturedStdout();
    const char *tree =
        "address-space: mt-space\n"
        "  0000000000000000-000000000000ffff (prio 0, container): mt-root\n"
        "    0000000000001000-0000000000001fff (prio 5, i/o): mt-hi\n"
        "    0000000000001000-0000000000001fff (prio 0, i/o): mt-lo\n"
        "    0000000000008000-0000000000009fff (prio 0, container): alias mt-alias @mt-ram "
        "0000000000001000-0000000000002fff\n"
        "\n";
    // The tree is searched for as one unbroken block, so a line for the disabled region at 0x4000
    // would break the match. Printed ends are inclusive: 0x2000 bytes at 0x8000 end at 0x9fff.
    EXPECT_NE(out.find(tree), std::string::npos) << out;
    // The alias target is not mapped into the tree itself, so it gets a listing of its own, with
    // its full size and not just the aliased part.
    EXPECT_NE(out.find("memory-region: mt-ram\n"
                       "  0000000000000000-0000000000007fff (prio 0, container): mt-ram\n\n"),
              std::string::npos)
        << out;

    testing::internal::CaptureStdout();
    mtree_info(false, false, false, true);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("    0000000000004000-000000000000400f (prio 0, i/o): mt-off [disabled]\n"),
              std::string::npos)
        << out;

    testing::internal::CaptureStdout();
    mtree_info(true, false, false, false);
    out = testing::internal::GetCapturedStdout();
    // Here the alias is resolved: the range carries the target's name, and "@0000000000001000" is
    // the offset in the target at which it starts. That offset is left out for mt-hi, which starts
    // at 0.
    EXPECT_NE(out.find(" AS \"mt-space\", root: mt-root\n"
                       " Root memory region: mt-root\n"
                       "  0000000000001000-0000000000001fff (prio 5, i/o): mt-hi\n"
                       "  0000000000008000-0000000000009fff (prio 0, container): mt-ram "
                       "@0000000000001000\n\n"),
              std::string::npos)
        << out;
}

} // namespace

namespace {

// The global dirty log of a paused machine: a stop waits for the machine to
// run again, and a restart of the same reason in between cancels it.
class DirtyLogRunStateTest : public ListenerTest {
protected:
    void SetUp() override
    {
        ListenerTest::SetUp();
        // The recorders are already registered; setting the fields in place works because the
        // listener list refers to these same objects.
        for (Recorder *r : { &high, &low }) {
            r->listener.log_global_start = [](MemoryListener *l, Error **) {
                record(l, "global_start", nullptr);
                return true;
            };
            r->listener.log_global_stop = [](MemoryListener *l) {
                record(l, "global_stop", nullptr);
            };
        }
        // A local static is initialised once per process, so the run state is set up once however
        // many tests use this fixture.
        static bool ready = (runstate_init(), true);
        (void)ready;
        // TearDown() leaves the machine running, so a later test in the same process skips this
        // step.
        if (runstate_check(RUN_STATE_PRELAUNCH)) {
            runstate_set(RUN_STATE_RUNNING);
        }
        pause();
        events.clear();
    }
    void TearDown() override
    {
        // Running again before the base class unregisters the recorders lets a postponed stop
        // finish while they can still hear it, even if a test ended while paused.
        resume();
        ListenerTest::TearDown();
    }
    // The state is set before the handlers are notified, so a handler that checks it sees the new
    // one.
    static void pause()
    {
        runstate_set(RUN_STATE_PAUSED);
        vm_state_notify(false, RUN_STATE_PAUSED);
    }
    // What "cont" does to the run state and its handlers.
    static void resume()
    {
        runstate_set(RUN_STATE_RUNNING);
        vm_state_notify(true, RUN_STATE_RUNNING);
    }
};

TEST_F(DirtyLogRunStateTest, StopWhilePausedHappensAtTheNextRun)
{
    ASSERT_TRUE(memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION, &error_abort));
    std::vector<std::string> want = { "p1 global_start", "p10 global_start", "p1 begin",
                                      "p10 begin", "p1 commit", "p10 commit" };
    EXPECT_EQ(events, want);
    events.clear();
    // While paused, the request is just remembered: no listener is called and the tracking flag
    // stays set until resume().
    memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(global_dirty_tracking, unsigned(GLOBAL_DIRTY_MIGRATION));
    // Pausing again changes nothing; running stops the log, in reverse.
    pause();
    EXPECT_TRUE(events.empty());
    resume();
    // The commit comes before the global_stop calls, the opposite of starting, where global_start
    // comes first.
    want = { "p1 begin", "p10 begin", "p1 commit", "p10 commit", "p10 global_stop",
             "p1 global_stop" };
    EXPECT_EQ(events, want);
    EXPECT_EQ(global_dirty_tracking, 0u);
    // The handler is gone: a later pause and run do nothing more.
    events.clear();
    pause();
    resume();
    EXPECT_TRUE(events.empty());

    // While running the stop is at once.
    ASSERT_TRUE(memory_global_dirty_log_start(GLOBAL_DIRTY_DIRTY_RATE, &error_abort));
    events.clear();
    memory_global_dirty_log_stop(GLOBAL_DIRTY_DIRTY_RATE);
    // Stops run from high to low priority, so p1 is the last to be called.
    EXPECT_EQ(events.back(), "p1 global_stop");
    EXPECT_EQ(global_dirty_tracking, 0u);
}

// Two reasons are on and both stops are postponed. Starting one again withdraws its stop and
// carries out the other, leaving just the dirty rate bit. Listeners hear nothing, because the log
// as a whole never went off.
TEST_F(DirtyLogRunStateTest, RestartWhilePausedCancelsTheStop)
{
    ASSERT_TRUE(memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION | GLOBAL_DIRTY_DIRTY_RATE,
                                              &error_abort));
    memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
    memory_global_dirty_log_stop(GLOBAL_DIRTY_DIRTY_RATE);
    events.clear();
    // Restarting one reason stops the other at once; tracking stays on.
    ASSERT_TRUE(memory_global_dirty_log_start(GLOBAL_DIRTY_DIRTY_RATE, &error_abort));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(global_dirty_tracking, unsigned(GLOBAL_DIRTY_DIRTY_RATE));
    resume();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(global_dirty_tracking, unsigned(GLOBAL_DIRTY_DIRTY_RATE));

    // A restart of everything postponed leaves no stop behind.
    pause();
    memory_global_dirty_log_stop(GLOBAL_DIRTY_DIRTY_RATE);
    ASSERT_TRUE(memory_global_dirty_log_start(GLOBAL_DIRTY_DIRTY_RATE, &error_abort));
    resume();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(global_dirty_tracking, unsigned(GLOBAL_DIRTY_DIRTY_RATE));
    // The machine is running, so this stop acts at once. It also returns the process-wide tracking
    // mask to 0 for whichever test comes next.
    memory_global_dirty_log_stop(GLOBAL_DIRTY_DIRTY_RATE);
    EXPECT_EQ(global_dirty_tracking, 0u);
    EXPECT_EQ(events.back(), "p1 global_stop");
}

} // namespace
