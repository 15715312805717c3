// The quorum driver over host files: voted reads (the majority wins, the
// losers are reported and optionally repaired), first-come reads, writes
// to every child against the threshold, the open's option checks, and
// children added and removed at run time.
#include "debug-drivers-test.h"

#include <algorithm>
#include <atomic>
#include <unistd.h>

#include "backends/iothread.h"
#include "block/block-chain.h"
#include "block/block-names.h"
#include "block/graph-lock.h"
#include "block/quorum.h"
#include "monitor/event-seam.h"
#include "zapi/zapi-commands-block-core.h"
#include "zobject/json-writer.h"
#include "zobject/zlist.h"

namespace
{

// The list is a function-local static, so it outlives each test. SetUp clears it, and a test that
// runs several phases clears it again before a phase whose events it compares. It has no lock of
// its own: the threaded test reads it after iothread_destroy has returned.
std::vector<std::string> &quorum_events()
{
    static std::vector<std::string> events;
    return events;
}

// One event as a line with its members in a fixed order.
void watch_quorum(ZAPIEvent, ZDict *zmp)
{
    const char *name = zdict_get_str(zmp, "event");
    // 7 is the length of the prefix. Other events are dropped here, so a comparison with an empty
    // list means no quorum event, whatever else the block layer reports.
    if (strncmp(name, "QUORUM_", 7)) {
        return;
    }
    ZDict *data = zdict_get_zdict(zmp, "data");
    std::string line = name;
    // The order of keys here is the order report_bad() and failure() must build their strings in.
    // A key missing from the event leaves no gap: a lost vote has no "error", so its line goes
    // from type straight to node-name.
    for (const char *key : {"type", "error", "node-name", "reference", "sector-num",
                            "sectors-count"}) {
        if (!zdict_haskey(data, key)) {
            continue;
        }
        // JSON rendering keeps the quotes on strings and leaves numbers bare, as in node-name="c1"
        // sector-num=1. The returned GString belongs to this loop and is freed with its buffer
        // once the text has been copied into the line.
        GString *json = zobject_to_json(zdict_get(data, key));
        line += std::string(" ") + key + "=" + json->str;
        g_string_free(json, true);
    }
    quorum_events().push_back(line);
}

class QuorumTest : public DebugDriverTest
{
  protected:
    void SetUp() override
    {
        DebugDriverTest::SetUp();
        // The list must be emptied before the watcher goes in, since events of an earlier test
        // would otherwise still be there.
        quorum_events().clear();
        zapi_event_set_watcher(watch_quorum);
    }
    void TearDown() override
    {
        // The watcher goes first, so events raised while the base class tears down its nodes are
        // not recorded.
        zapi_event_set_watcher(nullptr);
        DebugDriverTest::TearDown();
    }
    void register_drivers() override
    {
        DebugDriverTest::register_drivers();
        bdrv_register(&bdrv_quorum);
    }

    // Options of a quorum node "q" over host files FILES as children
    // "c0", "c1", ... (file nodes), with EXTRA appended.
    static Options quorum_options(const std::vector<std::string> &files, int threshold,
                                  const Options &extra = {})
    {
        // With files {a, b} and threshold 2 this gives driver, node-name and vote-threshold=2,
        // then children.0.driver, children.0.filename=a, children.0.node-name=c0, and the same for
        // children.1 with b.
        Options o = {{"driver", "quorum"},
                     {"node-name", "q"},
                     {"vote-threshold", std::to_string(threshold)}};
        for (size_t i = 0; i < files.size(); i++) {
            std::string k = "children." + std::to_string(i) + ".";
            o.push_back({k + "driver", "file"});
            o.push_back({k + "filename", files[i]});
            o.push_back({k + "node-name", "c" + std::to_string(i)});
        }
        // EXTRA is appended, not merged: a key already in the list would appear twice. Callers
        // that override a key have to replace it themselves, as OpenOptionMessages does. With an
        // empty FILES the caller adds the children afterwards.
        o.insert(o.end(), extra.begin(), extra.end());
        return o;
    }

    // N host files of BYTES each, named f0, f1, ...
    static std::vector<std::string> files(size_t n, const std::string &bytes)
    {
        std::vector<std::string> v;
        for (size_t i = 0; i < n; i++) {
            // The names restart at f0 on each call, so a second call in the same test writes the
            // same files anew. A test can also change one copy by calling host_file with its name
            // again.
            v.push_back(host_file("f" + std::to_string(i), bytes));
        }
        return v;
    }

    // A blkdebug child failing every request of IOTYPE with EIO over a
    // host file, as the options of child INDEX.
    static Options failing_child(size_t index, const std::string &file, const char *iotype)
    {
        // The rule file is named after the child index, so failing children at different indexes
        // have separate rules. The rule gives no errno, which leaves blkdebug at its default, EIO.
        std::string cfg = host_file("rules" + std::to_string(index) + ".conf",
                                    std::string("[inject-error]\nevent = \"none\"\niotype = \"") +
                                        iotype + "\"\n");
        std::string k = "children." + std::to_string(index) + ".";
        // The node name goes to the blkdebug node and not to the file under it, so quorum events
        // name the failing child as c<index>, just as they do for a plain file child.
        return {{k + "driver", "blkdebug"},     {k + "config", cfg},
                {k + "node-name", "c" + std::to_string(index)},
                {k + "image.driver", "file"}, {k + "image.filename", file}};
    }

    // The result must match a line of watch_quorum() character by character. ERROR stays null for
    // a child that answered with losing data and is set for one whose request failed. Sectors are
    // 512 bytes.
    static std::string report_bad(const char *type, const char *node, int64_t sector,
                                  int64_t count, const char *error = nullptr)
    {
        std::string s = std::string("QUORUM_REPORT_BAD type=\"") + type + "\"";
        if (error) {
            s += std::string(" error=\"") + error + "\"";
        }
        return s + " node-name=\"" + node + "\" sector-num=" + std::to_string(sector) +
               " sectors-count=" + std::to_string(count);
    }
    // The reference is the quorum node's own name, so this fits only nodes opened as "q".
    static std::string failure(int64_t sector, int64_t count)
    {
        return "QUORUM_FAILURE reference=\"q\" sector-num=" + std::to_string(sector) +
               " sectors-count=" + std::to_string(count);
    }

    // One quorum option set whose open must fail with a message.
    struct BadOpen {
        const char *why;
        size_t children;
        int threshold;
        // An option here replaces the one of the same key from quorum_options(), or is added if
        // there is none.
        Options extra;
        // Null where the text is not pinned down; the open must then still leave some message.
        const char *message;
    };
};

using Events = std::vector<std::string>;

TEST_F(QuorumTest, OpenOptionMessages)
{
    std::string f = zero_file("f", 65536);
    const char *thr1 = "Parameter 'vote-threshold' expects a value >= 1";
    const char *blkv =
        "blkverify=on can only be set if there are exactly two files and vote-threshold is 2";
    // The wrapping case uses 4294967297, which is 2^32 + 1: cut to 32 bits it would be 1, a valid
    // threshold for three children. It does not fit the int field, so it comes in through extra
    // and replaces the 0. The numbering gap has children.1 without children.0.
    const std::vector<BadOpen> cases = {
        {"no children", 0, 1, {}, "Number of provided children must be 1 or more"},
        {"a gap in the numbering", 0, 1,
         {{"children.1.driver", "file"}, {"children.1.filename", f}},
         "Option children is not a valid array"},
        {"threshold 0", 3, 0, {}, thr1},
        {"threshold -1", 3, -1, {}, nullptr},
        {"threshold above the count", 3, 4, {}, "threshold may not exceed children count"},
        {"a threshold that wraps to 1 in 32 bits", 3, 0,
         {{"vote-threshold", "4294967297"}}, "threshold may not exceed children count"},
        {"unknown pattern", 3, 2, {{"read-pattern", "random"}},
         "Please set read-pattern as fifo or quorum"},
        {"blkverify over three", 3, 2, {{"blkverify", "on"}}, blkv},
        {"blkverify with threshold 1", 2, 1, {{"blkverify", "on"}}, blkv},
        {"blkverify and rewrite", 2, 2, {{"blkverify", "on"}, {"rewrite-corrupted", "on"}},
         "rewrite-corrupted=on cannot be used with blkverify=on"},
        {"a child that cannot open", 2, 1,
         {{"children.1.filename", zuvo_test_tmpdir() + "/absent"}}, nullptr},
    };
    for (const BadOpen &c : cases) {
        SCOPED_TRACE(c.why);
        Options o = quorum_options(std::vector<std::string>(c.children, f), c.threshold);
        // Merge by key so that each option is given once. For the absent child, for example,
        // children.1.filename is overwritten while its driver and node-name stay as built.
        for (const auto &kv : c.extra) {
            bool replaced = false;
            for (auto &okv : o) {
                if (okv.first == kv.first) {
                    okv.second = kv.second;
                    replaced = true;
                }
            }
            if (!replaced) {
                o.push_back(kv);
            }
        }
        std::string why;
        EXPECT_EQ(open_blk(o, &why), nullptr);
        if (c.message) {
            EXPECT_EQ(why, c.message);
        } else {
            EXPECT_NE(why, "");
        }
    }
    // A refused open must not raise a quorum event either; none of the cases above clears the
    // list.
    EXPECT_EQ(quorum_events(), Events{});

    // The pattern and modes that do open: fifo turns blkverify off.
    for (const Options &extra : std::vector<Options>{
             {{"read-pattern", "fifo"}, {"blkverify", "on"}, {"rewrite-corrupted", "on"}},
             {{"read-pattern", "quorum"}, {"rewrite-corrupted", "on"}}}) {
        std::string why;
        // Three children would be refused with blkverify=on in quorum mode, and so would blkverify
        // together with rewrite-corrupted. The first set opens because fifo makes both checks
        // moot.
        BlockBackend *blk = open_blk(quorum_options(files(3, std::string(4096, 0)), 3, extra), &why);
        EXPECT_NE(blk, nullptr) << why;
        // The backend is released at once and its entry, the last in blks_, is dropped with it.
        // Later tests do the same pair of steps before they open another node "q", since node
        // names must be unique.
        blk_unref(blk);
        blks_.pop_back();
    }
}

TEST_F(QuorumTest, TheMajorityWinsAndTheOddChildIsReported)
{
    for (bool rewrite : {false, true}) {
        for (size_t odd = 0; odd < 3; odd++) {
            SCOPED_TRACE(std::string(rewrite ? "rewrite, " : "") + "odd child " +
                         std::to_string(odd));
            quorum_events().clear();
            // Writes all three copies afresh, which undoes the odd byte or the repair left by the
            // round before.
            std::vector<std::string> f = files(3, std::string(16384, '\x42'));
            std::string bad(16384, '\x42');
            // Byte 4100 lies in sector 8, inside the first read (bytes 1000 to 7999) and outside
            // the second (8192 to 12287).
            bad[4100] = '\x43';
            host_file("f" + std::to_string(odd), bad);
            BlockBackend *blk = open_blk(quorum_options(
                f, 2, {{"rewrite-corrupted", rewrite ? "on" : "off"}}));
            ASSERT_NE(blk, nullptr);
            // 1000 + 7000 bytes: sectors 1 to 15 inclusive.
            EXPECT_EQ(io(blk, "read -q -P 0x42 1000 7000").err, "");
            // The report covers the whole request rounded out to sectors, not just the sector that
            // differs: 1000 / 512 gives first sector 1, and the last byte, 7999, is in sector 15,
            // hence 15 sectors.
            std::string node = "c" + std::to_string(odd);
            EXPECT_EQ(quorum_events(), Events{report_bad("read", node.c_str(), 1, 15)});
            // Repaired before the read returned, and only with the option.
            EXPECT_EQ(file_bytes(f[odd], 0, 16384) == std::string(16384, '\x42'), rewrite);
            // Equal copies read without any event.
            quorum_events().clear();
            // Without the rewrite option the odd file still differs at byte 4100, so this range
            // has to stay clear of it.
            EXPECT_EQ(io(blk, "read -q -P 0x42 8192 4096").err, "");
            EXPECT_EQ(quorum_events(), Events{});
            blk_unref(blk);
            blks_.pop_back();
        }
    }
}

TEST_F(QuorumTest, NoVersionReachingTheThresholdFailsTheRead)
{
    std::vector<std::string> f;
    for (char c : {'\x01', '\x02', '\x03'}) {
        f.push_back(host_file("f" + std::to_string(f.size()), std::string(8192, c)));
    }
    BlockBackend *blk = open_blk(quorum_options(f, 2));
    ASSERT_NE(blk, nullptr);
    uint8_t buf[512];
    // Each version has one vote and two are needed. The read is one sector at offset 512, so the
    // event says sector 1, count 1.
    EXPECT_EQ(blk_pread(blk, 512, sizeof(buf), buf, (BdrvRequestFlags)0), -EIO);
    // No child is reported as bad here: without a winning version there is nothing to call a
    // loser.
    EXPECT_EQ(quorum_events(), Events{failure(1, 1)});
}

// Two versions with two votes each: the version first voted for by the
// later child wins, and the other version's children are reported.
TEST_F(QuorumTest, ATieGoesToTheLaterVersion)
{
    std::vector<std::string> f;
    for (char c : {'\x0a', '\x0a', '\x0b', '\x0b'}) {
        f.push_back(host_file("f" + std::to_string(f.size()), std::string(4096, c)));
    }
    // Threshold 2 lets both versions qualify, so the outcome depends on how the tie is broken and
    // not on the threshold check.
    BlockBackend *blk = open_blk(quorum_options(f, 2));
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(io(blk, "read -q -P 0x0b 0 4096").err, "");
    // The order matters in this comparison: the losing version's children come out last voter
    // first, c1 before c0. 4096 bytes are 8 sectors.
    EXPECT_EQ(quorum_events(),
              (Events{report_bad("read", "c1", 0, 8), report_bad("read", "c0", 0, 8)}));
}

TEST_F(QuorumTest, WritesReachEveryChildAndFailBelowTheThreshold)
{
    // Three children, one failing: the write still succeeds.
    std::vector<std::string> f = files(3, std::string(8192, '\0'));
    Options o = quorum_options(f, 2);
    // quorum_options() made child 1 a plain file. Its options are taken out by prefix before the
    // blkdebug ones go in, or both sets would describe children.1. rfind with position 0 can match
    // only at the start of the key.
    o.erase(std::remove_if(o.begin(), o.end(),
                           [](const auto &kv) { return kv.first.rfind("children.1.", 0) == 0; }),
            o.end());
    Options bad = failing_child(1, f[1], "write");
    o.insert(o.end(), bad.begin(), bad.end());
    BlockBackend *blk = open_blk(o);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(io(blk, "write -q -P 0x5a 1024 2048").err, "");
    // Two of three writes succeed, which meets threshold 2, so the failure shows up as an event
    // alone. Offset 1024 is sector 2 and 2048 bytes are 4 sectors.
    EXPECT_EQ(quorum_events(), Events{report_bad("write", "c1", 2, 4, "Input/output error")});
    EXPECT_EQ(file_bytes(f[0], 1024, 2048), std::string(2048, '\x5a'));
    EXPECT_EQ(file_bytes(f[2], 1024, 2048), std::string(2048, '\x5a'));
    EXPECT_EQ(file_bytes(f[1], 1024, 2048), std::string(2048, '\0'));
    // Zero writes reach every child too (the failing child fails writes
    // of data only).
    quorum_events().clear();
    // Children 0 and 2 held 0x5a in this range and must turn to zeroes. Child 1 is still zero from
    // its failed write, so for it the empty event list below is what shows that the request
    // succeeded.
    EXPECT_EQ(blk_pwrite_zeroes(blk, 1024, 1024, (BdrvRequestFlags)0), 0);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(file_bytes(f[i], 1024, 1024), std::string(1024, '\0')) << i;
    }
    EXPECT_EQ(quorum_events(), Events{});
    blk_unref(blk);
    blks_.pop_back();

    // Two children, threshold 2, one failing: that child's error.
    quorum_events().clear();
    // One file child with threshold 2 is not a valid set yet; it becomes one when the failing
    // child is appended as children.1.
    o = quorum_options({f[0]}, 2);
    bad = failing_child(1, f[1], "write");
    o.insert(o.end(), bad.begin(), bad.end());
    blk = open_blk(o);
    ASSERT_NE(blk, nullptr);
    uint8_t buf[4096] = {};
    EXPECT_EQ(blk_pwrite(blk, 0, sizeof(buf), buf, (BdrvRequestFlags)0), -EIO);
    // One success out of the two needed: the child's own report comes first, then the failure of
    // the whole request. Both cover 4096 bytes, 8 sectors.
    EXPECT_EQ(quorum_events(),
              (Events{report_bad("write", "c1", 0, 8, "Input/output error"), failure(0, 8)}));
}

TEST_F(QuorumTest, FifoReadsTheFirstChildThatAnswers)
{
    std::vector<std::string> f;
    for (char c : {'\x01', '\x02', '\x03'}) {
        f.push_back(host_file("f" + std::to_string(f.size()), std::string(8192, c)));
    }
    // No files are passed because child 0 is the failing one; the loop below therefore adds the
    // file children from index 1.
    Options o = quorum_options({}, 1, {{"read-pattern", "fifo"}});
    Options bad = failing_child(0, f[0], "read");
    o.insert(o.end(), bad.begin(), bad.end());
    for (size_t i = 1; i < 3; i++) {
        std::string k = "children." + std::to_string(i) + ".";
        o.push_back({k + "driver", "file"});
        o.push_back({k + "filename", f[i]});
        o.push_back({k + "node-name", "c" + std::to_string(i)});
    }
    BlockBackend *blk = open_blk(o);
    ASSERT_NE(blk, nullptr);
    // Children 1 and 2 differ, yet no vote: the second child's data.
    EXPECT_EQ(io(blk, "read -q -P 0x02 0 4096").err, "");
    // The failed first child is reported with its error though the read as a whole succeeds.
    // Children 1 and 2 raise nothing, as fifo does not compare their contents.
    EXPECT_EQ(quorum_events(), Events{report_bad("read", "c0", 0, 8, "Input/output error")});
}

// Carries the node into the coroutine and the result back. It lives on the test's stack, so the
// test must wait for done before it leaves the scope.
struct LengthCall {
    BlockDriverState *bs;
    int64_t len = 0;
    bool done = false;
};

// Calls the driver's length callback directly, so its answer is seen as it is. The callback walks
// the children and needs the graph read lock. done is set last because the waiting test reads len
// as soon as it sees it.
void coroutine_fn length_entry(void *opaque)
{
    LengthCall *c = static_cast<LengthCall *>(opaque);
    bdrv_graph_co_rdlock();
    c->len = bdrv_quorum.bdrv_co_getlength(c->bs);
    bdrv_graph_co_rdunlock();
    c->done = true;
}

TEST_F(QuorumTest, ChildrenOfUnequalLengthHaveNoLength)
{
    std::vector<std::string> f = files(3, std::string(8192, '\0'));
    ASSERT_EQ(truncate(f[1].c_str(), 4096), 0);
    std::string why;
    EXPECT_EQ(open_blk(quorum_options(f, 2), &why), nullptr);
    EXPECT_NE(why, "");

    ASSERT_EQ(truncate(f[1].c_str(), 8192), 0);
    BlockBackend *blk = open_blk(quorum_options(f, 2));
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 8192);
    // A child whose length changes under the node (a host device can):
    // the length query fails rather than answering with either length.
    BdrvChild *c;
    ZLIST_FOREACH(c, &blk_bs(blk)->children, next)
    {
        SCOPED_TRACE(c->name);
        // 8 sectors are 4096 bytes against 8192 in the other two. Each child takes its turn as the
        // short one, so the check cannot depend on which position differs. The saved value is put
        // back each time so that one child differs at a time.
        int64_t saved = c->bs->total_sectors;
        c->bs->total_sectors = 8;
        LengthCall call = {blk_bs(blk)};
        zuvo_coroutine_enter(zuvo_coroutine_create(length_entry, &call));
        // The coroutine may yield before it finishes, so entering it once is not enough to have a
        // result.
        poll_until([&] { return call.done; });
        EXPECT_EQ(call.len, -EIO);
        c->bs->total_sectors = saved;
    }
}

TEST_F(QuorumTest, ChildrenAddedAndRemovedAtRunTime)
{
    std::vector<std::string> f = files(7, std::string(8192, '\x11'));
    BlockBackend *blk = open_blk(quorum_options({f[0], f[1], f[2]}, 2));
    ASSERT_NE(blk, nullptr);
    // The caller owns the returned reference. Once the node has been added, the quorum holds its
    // own, and the caller drops this one; the node then lives as long as it is a child.
    auto extra = [&](const std::string &name, const std::string &file) {
        BlockDriverState *bs = open_options(
            {{"driver", "file"}, {"filename", file}, {"node-name", name}}, BDRV_OPEN_READ_WRITE);
        EXPECT_NE(bs, nullptr);
        return bs;
    };
    // A child name with a null node removes that child, a null child with a node name adds one.
    // The result is the error text, empty on success.
    auto change = [](const char *child, const char *node) {
        Error *err = nullptr;
        zmp_x_blockdev_change("q", child, node, &err);
        return take_error(err);
    };
    // Sorted, so that the comparisons pin the names and their nodes without depending on the order
    // of the child list.
    auto names = [&] {
        std::string s;
        std::vector<std::string> v;
        BdrvChild *c;
        ZLIST_FOREACH(c, &blk_bs(blk)->children, next)
        {
            v.push_back(std::string(c->name) + "=" + c->bs->node_name + " ");
        }
        std::sort(v.begin(), v.end());
        for (const std::string &n : v) {
            s += n;
        }
        return s;
    };
    // The highest name's index is reused; a lower one's is not.
    BlockDriverState *x = extra("x", f[3]);
    EXPECT_EQ(change("children.2", nullptr), "");
    EXPECT_EQ(change(nullptr, "x"), "");
    bdrv_unref(x);
    EXPECT_EQ(names(), "children.0=c0 children.1=c1 children.2=x ");
    EXPECT_EQ(change("children.2", nullptr), "");
    // After children.2 has gone, two children are left with threshold 2, so one more removal would
    // make every vote fail.
    EXPECT_EQ(change("children.1", nullptr),
              "The number of children cannot be lower than the vote threshold 2");
    BlockDriverState *y = extra("y", f[4]);
    EXPECT_EQ(change(nullptr, "y"), "");
    bdrv_unref(y);
    // The set is c0, c1 and y, with y at index 2 again. Removing children.0 leaves 2 as the
    // highest index, so z becomes children.3 and index 0 stays empty.
    EXPECT_EQ(change("children.0", nullptr), "");
    BlockDriverState *z = extra("z", f[5]);
    EXPECT_EQ(change(nullptr, "z"), "");
    bdrv_unref(z);
    EXPECT_EQ(names(), "children.1=c1 children.2=y children.3=z ");
    // Writes reach the added children, reads vote among the current set.
    EXPECT_EQ(io(blk, "write -q -P 0x77 0 4096").err, "");
    // Files 1, 4 and 5 are c1, y and z, the present children. File 0 was removed before the write
    // and must keep its 0x11.
    for (size_t i : {1, 4, 5}) {
        EXPECT_EQ(file_bytes(f[i], 0, 4096), std::string(4096, '\x77')) << i;
    }
    EXPECT_EQ(file_bytes(f[0], 0, 4096), std::string(4096, '\x11'));
    EXPECT_EQ(io(blk, "read -q -P 0x77 0 4096").err, "");
    EXPECT_EQ(quorum_events(), Events{});

    // Blkverify mode keeps its two children.
    std::vector<std::string> g = {host_file("g0", std::string(4096, 0)),
                                  host_file("g1", std::string(4096, 0))};
    Options o = quorum_options(g, 2, {{"blkverify", "on"}});
    // The first quorum is still open and holds the names q and c1, so the second one needs others:
    // q becomes v, c0 becomes vc0. Matching on the value is enough since only node names have
    // these values.
    for (auto &kv : o) {
        if (kv.second == "q") {
            kv.second = "v";
        } else if (kv.second == "c0" || kv.second == "c1") {
            kv.second = "v" + kv.second;
        }
    }
    ASSERT_NE(open_blk(o), nullptr);
    BlockDriverState *w = extra("w", f[6]);
    Error *err = nullptr;
    zmp_x_blockdev_change("v", nullptr, "w", &err);
    EXPECT_EQ(take_error(err), "Cannot add a child to a quorum in blkverify mode");
    bdrv_unref(w);
}

TEST_F(QuorumTest, FlushAndChildOptions)
{
    std::vector<std::string> f = files(2, std::string(4096, 0));
    BlockBackend *blk = open_blk(quorum_options(f, 2));
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_flush(blk), 0);
    Error *err = nullptr;
    // The children may lie in different directories, so the node has no one base for relative
    // names.
    EXPECT_EQ(bdrv_dirname(blk_bs(blk), &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot generate a base directory for quorum nodes");
    // full_open_options is filled in by this call, so it has to come before the lookup. The list
    // below must give the children in index order, as it is compared with f directly.
    bdrv_refresh_filename(blk_bs(blk));
    ZDict *full = blk_bs(blk)->full_open_options;
    ASSERT_NE(full, nullptr);
    ZList *children = zdict_get_zlist(full, "children");
    ASSERT_NE(children, nullptr);
    std::vector<std::string> got;
    for (const ZListEntry *e = zlist_first(children); e; e = zlist_next(e)) {
        got.push_back(zdict_get_str(zobject_to(ZDict, zlist_entry_obj(e)), "filename"));
    }
    EXPECT_EQ(got, f);
}

TEST_F(QuorumTest, FlushVotesAndStatusMerges)
{
    // Two children, threshold 2, one failing flushes: that error.
    std::vector<std::string> f = files(2, std::string(4096, 0));
    Options o = quorum_options({f[0]}, 2);
    Options bad = failing_child(1, f[1], "flush");
    o.insert(o.end(), bad.begin(), bad.end());
    BlockBackend *blk = open_blk(o);
    ASSERT_NE(blk, nullptr);
    // (A flush with nothing written since the last one reaches no driver.)
    EXPECT_EQ(io(blk, "write -q 0 512").err, "");
    EXPECT_EQ(blk_flush(blk), -EIO);
    // A flush has no range, so it is reported as sector 0, count 0. Unlike a write below the
    // threshold it raises no QUORUM_FAILURE event.
    EXPECT_EQ(quorum_events(), Events{report_bad("flush", "c1", 0, 0, "Input/output error")});
    blk_unref(blk);
    blks_.pop_back();

    // Threshold 1: the other child's flush is enough.
    quorum_events().clear();
    o = quorum_options({f[0]}, 1);
    // The same child options are used again; the rule file they point to is still in place.
    o.insert(o.end(), bad.begin(), bad.end());
    blk = open_blk(o);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(io(blk, "write -q 0 512").err, "");
    EXPECT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(quorum_events(), Events{report_bad("flush", "c1", 0, 0, "Input/output error")});
    blk_unref(blk);
    blks_.pop_back();

    // Block status: data in any child makes the range data; zero only
    // when every child reads zeroes.
    for (bool all_zero : {false, true}) {
        SCOPED_TRACE(all_zero ? "all zero" : "one child with data");
        quorum_events().clear();
        Options q = {{"driver", "quorum"}, {"node-name", "q"}, {"vote-threshold", "2"}};
        for (size_t i = 0; i < 3; i++) {
            std::string k = "children." + std::to_string(i) + ".";
            q.push_back({k + "driver", "null-co"});
            q.push_back({k + "size", "1M"});
            // Child 1 is the one that differs, so neither the first nor the last child alone would
            // give the right answer.
            q.push_back({k + "read-zeroes", i == 1 && !all_zero ? "off" : "on"});
        }
        blk = open_blk(q);
        ASSERT_NE(blk, nullptr);
        int64_t pnum = 0;
        // The query runs from 4096 to the end of the 1 MiB node, 1044480 bytes, and pnum must
        // cover all of it in one go. A non-negative result is a set of flags, hence the masks
        // below.
        int ret = bdrv_block_status(blk_bs(blk), 4096, (1 << 20) - 4096, &pnum, nullptr, nullptr);
        EXPECT_EQ(!!(ret & BDRV_STATUS_ZERO), all_zero) << ret;
        EXPECT_EQ(!!(ret & BDRV_STATUS_DATA), !all_zero) << ret;
        EXPECT_EQ(pnum, (1 << 20) - 4096);
        EXPECT_EQ(quorum_events(), Events{});
        blk_unref(blk);
        blks_.pop_back();
    }
}

// Only a direct child with no other parent may be replaced; the
// children's own chains are never searched.
TEST_F(QuorumTest, OnlyDirectChildrenCanBeReplaced)
{
    std::vector<std::string> f = files(2, std::string(4096, 0));
    Options o = {{"driver", "quorum"}, {"node-name", "q"}, {"vote-threshold", "1"}};
    for (size_t i = 0; i < 2; i++) {
        std::string k = "children." + std::to_string(i) + ".";
        // Each child is a raw node over a file node, so p0 can be reached from q but only through
        // c0.
        o.push_back({k + "driver", "raw"});
        o.push_back({k + "node-name", "c" + std::to_string(i)});
        o.push_back({k + "file.driver", "file"});
        o.push_back({k + "file.filename", f[i]});
        o.push_back({k + "file.node-name", "p" + std::to_string(i)});
    }
    BlockBackend *blk = open_blk(o);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *q = blk_bs(blk);
    // Looking up nodes and walking the graph need the read lock. It is released before
    // blk_insert_bs() below, which changes the graph and so must not run under it.
    bdrv_graph_rdlock_main_loop();
    EXPECT_TRUE(bdrv_recurse_can_replace(q, bdrv_find_node("c0")));
    EXPECT_TRUE(bdrv_recurse_can_replace(q, bdrv_find_node("c1")));
    EXPECT_FALSE(bdrv_recurse_can_replace(q, bdrv_find_node("p0")));
    bdrv_graph_rdunlock_main_loop();
    // A second parent on c1.
    BlockBackend *other = blk_new(zuvo_get_aio_context(), BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(other, bdrv_find_node("c1"), nullptr), 0);
    bdrv_graph_rdlock_main_loop();
    EXPECT_FALSE(bdrv_recurse_can_replace(q, bdrv_find_node("c1")));
    bdrv_graph_rdunlock_main_loop();
    blk_unref(other);
}

// Requests submitted together from an I/O thread: each one's children run
// as coroutines there, the reads' rewrites too, while the main thread only
// waits.  Region R (of REGIONS, 4 KiB each) is read when even, with the
// third child odd there, and written when odd.
struct ThreadedRequests {
    BlockBackend *blk = nullptr;
    static constexpr int REGIONS = 32;
    // One 4 KiB buffer for each region. The entries of qiovs point into these, so the buffers have
    // to stay in place until the last request is done.
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<ZUVOIOVector> qiovs;
    std::vector<int> rets;
    // Counted up in the I/O thread and polled by the main thread, so it must be atomic.
    std::atomic<int> done{0};
};

// Allocated for one request and freed by its completion callback.
struct ThreadedRequest {
    ThreadedRequests *t;
    int region;
};

// The result is stored before done goes up, so a main thread that sees the full count can read
// every entry of rets. After the increment the shared struct is not touched again; only the
// request itself is freed.
void threaded_request_done(void *opaque, int ret)
{
    auto *r = static_cast<ThreadedRequest *>(opaque);
    r->t->rets[(size_t)r->region] = ret;
    r->t->done++;
    delete r;
}

// Runs as a bottom half in the I/O thread's context, where the backend has been moved, so
// submission and completion happen in the same thread. The loop submits all regions without
// waiting for earlier ones.
void threaded_requests_start(void *opaque)
{
    auto *t = static_cast<ThreadedRequests *>(opaque);
    for (int r = 0; r < ThreadedRequests::REGIONS; r++) {
        auto *req = new ThreadedRequest{t, r};
        if (r % 2) {
            blk_aio_pwritev(t->blk, r * 4096, &t->qiovs[(size_t)r], 0, threaded_request_done,
                            req);
        } else {
            blk_aio_preadv(t->blk, r * 4096, &t->qiovs[(size_t)r], 0, threaded_request_done,
                           req);
        }
    }
}

TEST_F(QuorumTest, VotedReadsAndWritesInAnIOThread)
{
    constexpr int REGIONS = ThreadedRequests::REGIONS;
    std::string same(REGIONS * 4096, '\x42');
    std::vector<std::string> f = files(3, same);
    std::string odd = same;
    // One differing byte in each even region gives every read a loser to report and repair. The
    // odd regions are equal in all files until they are written.
    for (int r = 0; r < REGIONS; r += 2) {
        odd[(size_t)r * 4096 + 17] = '\x43';
    }
    host_file("f2", odd);
    BlockBackend *blk = open_blk(quorum_options(f, 2, {{"rewrite-corrupted", "on"}}));
    ASSERT_NE(blk, nullptr);
    IOThread *thread = iothread_create("quorum-io", &error_abort);
    AioContext *ctx = iothread_get_aio_context(thread);
    ASSERT_EQ(blk_set_aio_context(blk, ctx, &error_abort), 0);

    ThreadedRequests t;
    t.blk = blk;
    // 1 is neither success nor a negative errno, so an entry that no callback filled in would fail
    // the check for 0.
    t.rets.assign(REGIONS, 1);
    t.qiovs.resize(REGIONS);
    for (int r = 0; r < REGIONS; r++) {
        // Each written region has its own fill, 0x61 for region 1 up to 0x7f for region 31, so
        // data landing in the wrong region would show. Read buffers start as zeroes and must end
        // up as 0x42.
        t.bufs.push_back(std::vector<uint8_t>(4096, r % 2 ? (uint8_t)(0x60 + r) : 0));
    }
    for (int r = 0; r < REGIONS; r++) {
        zuvo_iovec_init_buf(&t.qiovs[(size_t)r], t.bufs[(size_t)r].data(), 4096);
    }
    aio_bh_schedule_oneshot(ctx, threaded_requests_start, &t);
    int64_t deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
    // The main thread sleeps and does not run its own event loop here, so a request that needed it
    // to make progress would run into the 120 second limit.
    while (t.done.load() < REGIONS && g_get_monotonic_time() < deadline) {
        g_usleep(1000);
    }
    ASSERT_EQ(t.done.load(), REGIONS) << "the I/O thread did not finish the requests";
    // The backend has to be back in the main context before the I/O thread that served it is
    // destroyed.
    ASSERT_EQ(blk_set_aio_context(blk, zuvo_get_aio_context(), &error_abort), 0);
    iothread_destroy(thread);

    Events want;
    for (int r = 0; r < REGIONS; r++) {
        SCOPED_TRACE("region " + std::to_string(r));
        EXPECT_EQ(t.rets[(size_t)r], 0);
        std::string expect = r % 2 ? std::string(4096, (char)(0x60 + r)) : same.substr(0, 4096);
        if (r % 2 == 0) {
            EXPECT_EQ(std::string(t.bufs[(size_t)r].begin(), t.bufs[(size_t)r].end()), expect);
            // A region is 4096 / 512 = 8 sectors, so region 2 is reported as sector 16, count 8.
            // Odd regions add nothing, since their writes succeed on every child.
            want.push_back(report_bad("read", "c2", r * 8, 8));
        }
        // Written to every child, or repaired on the odd one.
        for (size_t c = 0; c < 3; c++) {
            EXPECT_EQ(file_bytes(f[c], r * 4096, 4096), expect) << "child " << c;
        }
    }
    Events got = quorum_events();
    // The requests run side by side and may finish in any order, so both lists are sorted before
    // they are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

using QuorumDeathTest = QuorumTest;

// The statement runs in a child process, since the expected outcome is that the process exits with
// status 1. The fixture's own process opens no node here.
TEST_F(QuorumDeathTest, BlkverifyModeStopsOnADifference)
{
    std::string bytes(16384, '\x42');
    std::string a = host_file("a", bytes);
    // Byte 4100 is the fifth byte of the read at 4096. The message gives it as an offset in the
    // node, 4100, and not as 4 within the request.
    bytes[4100] = '\x43';
    std::string b = host_file("b", bytes);
    EXPECT_EXIT(
        {
            BlockBackend *blk = open_blk(quorum_options({a, b}, 2, {{"blkverify", "on"}}));
            io(blk, "read -q 4096 4096");
        },
        testing::ExitedWithCode(1),
        "^quorum: offset=4096 bytes=4096 contents mismatch at offset 4100\n");
}

} // namespace
