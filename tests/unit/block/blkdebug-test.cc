// The error-injection filter: rule files and rule options run as I/O test
// scripts over raw and zcow2 images, the state machine, breakpoints and the
// four commands that drive them, request limits, child permissions, file
// names, and broken rule files (a table and a seeded fuzz run).
#include "debug-drivers-test.h"

#include "block/block-backend-global-state.h"
#include "zcow2-image-builder.h"

#include <memory>
#include <random>

namespace
{

// The debug events, by number, as formats and scripts know them.
const char *const event_names[] = {
    "l1_update",
    "l1_grow_alloc_table",
    "l1_grow_write_table",
    "l1_grow_activate_table",
    "l2_load",
    "l2_update",
    "l2_update_compressed",
    "l2_alloc_cow_read",
    "l2_alloc_write",
    "read_aio",
    "read_backing_aio",
    "read_compressed",
    "write_aio",
    "write_compressed",
    "vmstate_load",
    "vmstate_save",
    "cow_read",
    "cow_write",
    "reftable_load",
    "reftable_grow",
    "reftable_update",
    "refblock_load",
    "refblock_update",
    "refblock_update_part",
    "refblock_alloc",
    "refblock_alloc_hookup",
    "refblock_alloc_write",
    "refblock_alloc_write_blocks",
    "refblock_alloc_write_table",
    "refblock_alloc_switch_table",
    "cluster_alloc",
    "cluster_alloc_bytes",
    "cluster_free",
    "flush_to_os",
    "flush_to_disk",
    "pwritev_rmw_head",
    "pwritev_rmw_after_head",
    "pwritev_rmw_tail",
    "pwritev_rmw_after_tail",
    "pwritev",
    "pwritev_zero",
    "pwritev_done",
    "empty_image_prepare",
    "l1_shrink_write_table",
    "l1_shrink_free_l2_clusters",
    "cor_write",
    "cluster_alloc_space",
    "none",
};

// Texts that io() leaves in Result::err: the command word, then the system's message for the
// errno. They also serve rules that give no errno, since such rules fail requests with EIO.
const std::string eio_read = "read failed: Input/output error";
const std::string eio_write = "write failed: Input/output error";
const std::string eio_flush = "flush failed: Input/output error";

// One command of a script with the exact error text it must leave. run_script also derives the
// expected sign of the return value from err, so an empty string demands both no message and a
// non-negative result.
struct Step {
    const char *line;
    std::string err; // empty: the command succeeds
};

// Fixture shared by the tests here. image_ holds the path of the latest host image, so a test can
// look at the bytes below the block layer. Tests that open nodes in a loop take the backend off
// blks_ and unref it themselves, so that the list keeps no pointer to a released backend.
class BlkdebugTest : public DebugDriverTest
{
  protected:
    // A raw node over blkdebug over a 1 MiB host file, with the rule file
    // CONFIG (none when empty) and the blkdebug options EXTRA.
    BlockBackend *over_raw(const std::string &config, const Options &extra = {},
                           std::string *why = nullptr)
    {
        // Each call writes a new zeroed image, and a new rules.conf if there are rules, under the
        // same names. A caller that loops therefore closes the previous node before it calls
        // again.
        image_ = zero_file("img", 1 << 20);
        Options o = {{"driver", "raw"},
                     {"file.driver", "blkdebug"},
                     {"file.image.driver", "file"},
                     {"file.image.filename", image_}};
        if (!config.empty()) {
            o.push_back({"file.config", host_file("rules.conf", config)});
        }
        // The prefix sends the option to raw's file child, which is the blkdebug node. A caller
        // passes align and the node receives file.align; without the prefix the option would go to
        // raw.
        for (const auto &kv : extra) {
            o.push_back({"file." + kv.first, kv.second});
        }
        return open_blk(o, why);
    }

    // Runs the steps in order on one open backend. The checks are EXPECTs, so a mismatch in one
    // step still lets the later ones run and report under their own trace line.
    static void run_script(BlockBackend *blk, const std::vector<Step> &steps)
    {
        for (const Step &s : steps) {
            SCOPED_TRACE(s.line);
            // Options come before the operands: -q goes right after the command word.
            std::string line = s.line;
            // flush is the command here that has no operands and so no space: find would give
            // npos, and insert would throw. For the others, "write -P 0x5a 100 200000" becomes
            // "write -q -P 0x5a 100 200000".
            if (line[0] != 'f') {
                line.insert(line.find(' '), " -q");
            }
            Result r = io(blk, line);
            EXPECT_EQ(r.err, s.err);
            // Checked apart from the text, so that a command which prints an error but returns
            // success, or fails without a message, is caught too.
            EXPECT_EQ(r.ret < 0, !s.err.empty()) << r.ret;
        }
    }

    std::string image_;
};

TEST_F(BlkdebugTest, EventNamesAreTheHooksNumbers)
{
    // Fatal on a mismatch, because the loops below index event_names with every number up to
    // BLKDBG__MAX and would read past its end if the enum grew without the table.
    ASSERT_EQ(BLKDBG__MAX, (int)std::size(event_names));
    ASSERT_EQ(BlkdebugEvent_lookup.size, (int)std::size(event_names));
    for (int i = 0; i < BLKDBG__MAX; i++) {
        EXPECT_STREQ(BlkdebugEvent_lookup.array[i], event_names[i]) << i;
    }
    // A breakpoint set by name fires at the hook's number, and only there.
    BlockBackend *blk = open_blk({{"driver", "blkdebug"}, {"image.driver", "null-co"}});
    // No raw node lies on top here, so blk_bs is the blkdebug node itself and the events raised
    // below reach it directly.
    BlockDriverState *bs = blk_bs(blk);
    // Every breakpoint is set before the first event is raised. Each event then meets the tags of
    // all the others still waiting, which is what shows that it fires its own and no neighbour's.
    for (int i = 0; i < BLKDBG__MAX; i++) {
        std::string tag = "t" + std::to_string(i);
        ASSERT_EQ(bdrv_debug_breakpoint(bs, event_names[i], tag.c_str()), 0);
    }
    // Arguments and result of one coroutine. It lives on the stack of the loop body, so the
    // coroutine has to end before the iteration does; the resume below sees to that.
    struct Raise {
        BlockDriverState *bs;
        int event;
        bool done;
    };
    testing::internal::CaptureStdout();
    for (int i = 0; i < BLKDBG__MAX; i++) {
        Raise r = {bs, i, false};
        // The entry point is a plain C function pointer, so the lambda may capture nothing and
        // gets its state through the opaque pointer.
        Coroutine *co = zuvo_coroutine_create(
            [](void *opaque) {
                Raise *r = static_cast<Raise *>(opaque);
                bdrv_co_debug_event(r->bs, (BlkdebugEvent)r->event);
                r->done = true;
            },
            &r);
        zuvo_coroutine_enter(co);
        // zuvo_coroutine_enter returns when the coroutine yields or ends. done still being false
        // shows that it stopped inside the event, in the breakpoint.
        EXPECT_FALSE(r.done) << event_names[i];
        // Looks at every tag, not only tag i: the earlier ones must be gone after their resume and
        // the later ones not yet hit.
        for (int j = 0; j < BLKDBG__MAX; j++) {
            std::string tag = "t" + std::to_string(j);
            EXPECT_EQ(bdrv_debug_is_suspended(bs, tag.c_str()), i == j) << i << " " << j;
        }
        std::string tag = "t" + std::to_string(i);
        // Resuming re-enters the coroutine and runs it to its end before returning, as the next
        // line relies on. A failure is fatal, since the suspended coroutine would otherwise keep a
        // pointer to an r that goes out of scope.
        ASSERT_EQ(bdrv_debug_resume(bs, tag.c_str()), 0);
        EXPECT_TRUE(r.done);
    }
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test.
    // It pins the order suspend, resume, next suspend and leaves the rest of the output unchecked.
    EXPECT_EQ(out.rfind("blkdebug: Suspended request 't0'\nblkdebug: Resuming request 't0'\n"
                        "blkdebug: Suspended request 't1'\n",
                        0),
              0u)
        << out;
}

// One scenario: rules as file text, as node options, or as both, and the script to run against
// them.
struct ScriptRow {
    const char *name;
    std::string config;
    // Written without the "file." prefix, which over_raw adds. Rules given this way are numbered
    // lists, as in inject-error.0.event.
    std::vector<std::pair<std::string, std::string>> options;
    // All steps share one node, so a later step sees the state left by earlier ones. In the row
    // with state 7, the first write passes because the machine is not yet in that state, the
    // read's event moves it to 7, and the second write's event then arms the failure.
    std::vector<Step> steps;
};

// Rules from a file and from options, run as I/O test scripts over a raw
// image (raw raises read_aio and write_aio on its child).
TEST_F(BlkdebugTest, RuleScripts)
{
    // A rule's sector counts 512-byte units, so sector 8 is the bytes 4096 to 4607. A read of 4096
    // bytes at 0 stops just before it and one at 4608 starts just after it, so both pass. A read
    // of 1024 bytes at 3584 covers sectors 7 and 8 and fails, as a request need only touch the
    // sector.
    const std::vector<ScriptRow> rows = {
        {"once fails the first read after the event, then lets reads pass",
         "[inject-error]\nevent = \"read_aio\"\nerrno = \"5\"\nonce = \"on\"\n",
         {},
         {{"read 0 512", eio_read}, {"read 0 512", ""}, {"read 0 512", ""}}},
        {"without once the armed rule keeps failing",
         "[inject-error]\nevent = \"read_aio\"\n",
         {},
         {{"read 0 512", eio_read}, {"read 0 512", eio_read}, {"write 0 512", eio_write}}},
        {"the same rule as node options",
         "",
         {{"inject-error.0.event", "read_aio"}, {"inject-error.0.once", "on"}},
         {{"read 0 512", eio_read}, {"read 0 512", ""}}},
        {"a sector fails only the requests covering it",
         "[inject-error]\nevent = \"read_aio\"\nsector = \"8\"\n",
         {},
         {{"read 0 4096", ""},
          {"read 4608 512", ""},
          {"read 4096 512", eio_read},
          {"read 0 8192", eio_read},
          {"read 3584 1024", eio_read}}},
        {"an I/O type limits the rule; event none arms it at open",
         "[inject-error]\nevent = \"none\"\niotype = \"write\"\nerrno = \"28\"\n",
         {},
         {{"read 0 512", ""},
          {"write 0 512", "write failed: No space left on device"},
          {"write 4096 512", "write failed: No space left on device"}}},
        {"a flush matches a rule without a sector",
         "[inject-error]\nevent = \"none\"\niotype = \"flush\"\n",
         {},
         {{"write 0 512", ""}, {"flush", eio_flush}}},
        {"a flush never matches a rule with a sector",
         "[inject-error]\nevent = \"none\"\niotype = \"flush\"\nsector = \"0\"\n",
         {},
         {{"write 0 512", ""}, {"flush", ""}}},
        // Walked newest first, each against the state the event began in:
        // 1 -> 3 (newest), 2 -> 4 skipped, 1 -> 2 (oldest) wins.  Only in
        // state 2 does the second read's event arm the failure.
        {"two set-state rules end in the oldest rule's state",
         "[inject-error]\nevent = \"read_aio\"\nstate = \"2\"\nonce = \"on\"\n"
         "[set-state]\nevent = \"read_aio\"\nstate = \"1\"\nnew_state = \"2\"\n"
         "[set-state]\nevent = \"read_aio\"\nstate = \"2\"\nnew_state = \"4\"\n"
         "[set-state]\nevent = \"read_aio\"\nstate = \"1\"\nnew_state = \"3\"\n",
         {},
         {{"read 0 512", ""}, {"read 0 512", eio_read}, {"read 0 512", ""}}},
        {"set-state rules as node options",
         "",
         {{"set-state.0.event", "read_aio"},
          {"set-state.0.new_state", "7"},
          {"inject-error.0.event", "write_aio"},
          {"inject-error.0.state", "7"}},
         {{"write 0 512", ""}, {"read 0 512", ""}, {"write 0 512", eio_write}}},
        {"a later event arming other rules disarms the earlier ones",
         "[inject-error]\nevent = \"read_aio\"\niotype = \"read\"\n"
         "[inject-error]\nevent = \"write_aio\"\niotype = \"flush\"\n",
         {},
         {{"read 0 512", eio_read}, {"write 0 512", ""}, {"read 0 512", eio_read}}},
    };
    for (const ScriptRow &row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        // A new node for each row: armed rules and the state number belong to the node, so nothing
        // carries over from the row before.
        BlockBackend *blk = over_raw(row.config, row.options, &why);
        ASSERT_NE(blk, nullptr) << why;
        run_script(blk, row.steps);
        blks_.pop_back();
        blk_unref(blk);
    }
}

TEST_F(BlkdebugTest, ErrnoZeroWithDelayDelaysWithoutFailing)
{
    // With no once in the rule it stays armed after a hit, which is why the loop expects the delay
    // of 50 ms on both reads and not just on the first.
    BlockBackend *blk =
        over_raw("[inject-error]\nevent = \"read_aio\"\nerrno = \"0\"\ndelay-ns = \"50000000\"\n");
    for (int i = 0; i < 2; i++) {
        int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
        Result r = io(blk, "read -q 0 512");
        EXPECT_EQ(r.err, "");
        // Only a lower bound is checked. The time a request takes beyond the delay depends on the
        // load of the machine.
        EXPECT_GE(zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) - t0, 50000000);
    }
    // Writes are not read_aio events but the armed rule matches them too.
    int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    EXPECT_EQ(io(blk, "write -q 0 512").err, "");
    EXPECT_GE(zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) - t0, 50000000);
}

// A breakpoint suspends exactly one request; resume continues it; removing
// a breakpoint deletes its rules and resumes every request with the tag.
TEST_F(BlkdebugTest, BreakpointsSuspendAndResumeByTag)
{
    // The break commands are given to the raw node on top, which has no rules of its own; they
    // take effect on the blkdebug node below it.
    BlockBackend *blk = over_raw("");
    Result r = io(blk, "break write_aio A");
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    // Different fill bytes and ranges that do not overlap, so the file content tells which write
    // has landed. The requests are locals and own their buffers, so each must be done before the
    // test returns.
    AioReq w1(4096, 0x11), w2(4096, 0x22);
    // Both writes raise write_aio, but the breakpoint is used up by the first. w1 stays suspended
    // while w2, issued right after it, runs through to the host file.
    r = io(blk, "wait_break A", [&] {
        w1.write(blk, 0);
        w2.write(blk, 8192);
    });
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "blkdebug: Suspended request 'A'\n");
    poll_until([&] { return w2.done; });
    EXPECT_EQ(w2.ret, 0);
    EXPECT_FALSE(w1.done);
    EXPECT_TRUE(bdrv_debug_is_suspended(blk_bs(blk), "A"));
    // The event comes before the data is passed down, so a suspended write has left no trace in
    // the host file.
    EXPECT_EQ(file_bytes(image_, 0, 1), std::string(1, '\0'));

    r = io(blk, "resume A");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "blkdebug: Resuming request 'A'\n");
    poll_until([&] { return w1.done; });
    EXPECT_EQ(w1.ret, 0);
    EXPECT_EQ(file_bytes(image_, 0, 4096), std::string(4096, '\x11'));
    EXPECT_FALSE(bdrv_debug_is_suspended(blk_bs(blk), "A"));
    // The tag goes away with its last suspended request, so a second resume finds nothing and
    // reports -ENOENT.
    r = io(blk, "resume A");
    EXPECT_EQ(r.ret, -ENOENT);
    EXPECT_EQ(r.err, "Could not resume request: No such file or directory");

    // Two requests suspended under one tag and a third rule not yet hit.
    AioReq w3(4096, 0x33), w4(4096, 0x44), w5(4096, 0x55);
    ASSERT_EQ(io(blk, "break write_aio B").err, "");
    ASSERT_EQ(io(blk, "wait_break B", [&] { w3.write(blk, 0); }).ret, 0);
    // The first B rule was used up when it suspended w3. A second request can only be held under
    // the same tag by a new rule.
    ASSERT_EQ(io(blk, "break write_aio B").err, "");
    // With w3 already held, B counts as suspended before w4 gets anywhere, so the wait by itself
    // would not show that w4 arrived. The ten rounds of pending work let it reach the breakpoint,
    // and the single output line below confirms it.
    r = io(blk, "wait_break B", [&] {
        w4.write(blk, 4096);
        for (int i = 0; i < 10; i++) {
            run_pending();
        }
    });
    EXPECT_EQ(r.out, "blkdebug: Suspended request 'B'\n");
    // This rule is left unhit on purpose of the removal below: remove_break has to delete it as
    // well as resume w3 and w4.
    ASSERT_EQ(io(blk, "break write_aio B").err, "");
    EXPECT_FALSE(w3.done || w4.done);
    r = io(blk, "remove_break B");
    EXPECT_EQ(r.ret, 0);
    // One line for each resumed request: two are held under B. The rule that has not fired adds no
    // line.
    EXPECT_EQ(r.out, "blkdebug: Resuming request 'B'\nblkdebug: Resuming request 'B'\n");
    poll_until([&] { return w3.done && w4.done; });
    // Proves that the third rule is gone. If it were still set, w5 would be suspended and the poll
    // below would not see it finish.
    w5.write(blk, 8192);
    poll_until([&] { return w5.done; });
    EXPECT_FALSE(bdrv_debug_is_suspended(blk_bs(blk), "B"));
    r = io(blk, "remove_break B");
    EXPECT_EQ(r.ret, -ENOENT);
    EXPECT_EQ(r.err, "Could not remove breakpoint B: No such file or directory");

    // A breakpoint removed before it fires lets the request through.
    ASSERT_EQ(io(blk, "break read_aio C").err, "");
    EXPECT_EQ(io(blk, "remove_break C").ret, 0);
    EXPECT_EQ(io(blk, "read -q 0 512").err, "");

    // The event name is looked up when the breakpoint is set, so a wrong name fails at once and
    // does not leave a breakpoint that cannot fire.
    r = io(blk, "break nosuch_event D");
    EXPECT_EQ(r.ret, -ENOENT);
    EXPECT_EQ(r.err, "Could not set breakpoint: No such file or directory");
}

TEST_F(BlkdebugTest, BreakpointCommandsWithoutADebugNode)
{
    // null-co has no breakpoint support and no child to pass the request on to. The first four
    // lines get as far as the block layer and come back as unsupported; the last two are stopped
    // earlier by the argument count.
    BlockBackend *blk = open_blk({{"driver", "null-co"}});
    const char *const lines[][2] = {
        {"break write_aio A", "Could not set breakpoint: Operation not supported"},
        {"remove_break A", "Could not remove breakpoint A: Operation not supported"},
        {"resume A", "Could not resume request: Operation not supported"},
        {"wait_break A", "Could not wait for breakpoint A: Operation not supported"},
        {"break A", "bad argument count 1 to break, expected 2 arguments"},
        {"wait_break", "bad argument count 0 to wait_break, expected 1 arguments"},
    };
    for (const auto &l : lines) {
        Result r = io(blk, l[0]);
        EXPECT_LT(r.ret, 0) << l[0];
        EXPECT_EQ(r.err, l[1]) << l[0];
    }
}

TEST_F(BlkdebugTest, LimitsAreCheckedAndApplied)
{
    // An alignment must be a power of two below 2147483648, and the other limits must be multiples
    // of the unit they build on. 1000 is not a multiple of 512, 768 is one and a half times 512,
    // and 98304 is one and a half times 65536. 4096 fails as max-write-zero because it is smaller
    // than its unit of 8192. 2147483648 divides evenly by 512 and is still refused, for its size.
    const std::pair<Options, std::string> rows[] = {
        {{{"align", "3"}}, "Cannot meet constraints with align 3"},
        {{{"align", "2147483648"}}, "Cannot meet constraints with align 2147483648"},
        {{{"align", "512"}, {"max-transfer", "1000"}},
         "Cannot meet constraints with max-transfer 1000"},
        {{{"align", "512"}, {"max-transfer", "2147483648"}},
         "Cannot meet constraints with max-transfer 2147483648"},
        {{{"max-transfer", "2147483647"}}, "Cannot meet constraints with max-transfer 2147483647"},
        {{{"align", "512"}, {"opt-write-zero", "768"}},
         "Cannot meet constraints with opt-write-zero 768"},
        {{{"opt-write-zero", "8192"}, {"max-write-zero", "4096"}},
         "Cannot meet constraints with max-write-zero 4096"},
        {{{"align", "64"}, {"opt-discard", "100"}}, "Cannot meet constraints with opt-discard 100"},
        {{{"opt-discard", "65536"}, {"max-discard", "98304"}},
         "Cannot meet constraints with max-discard 98304"},
        {{{"align", "4096"},
          {"max-transfer", "65536"},
          {"opt-write-zero", "8192"},
          {"max-write-zero", "65536"},
          {"opt-discard", "8192"},
          {"max-discard", "65536"}},
         ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.second);
        std::string why;
        BlockBackend *blk = over_raw("", row.first, &why);
        // Compared whole, and for the accepted row too: there the open must leave no message at
        // all.
        EXPECT_EQ(why, row.second);
        EXPECT_EQ(blk != nullptr, row.second.empty());
        // Only the last row goes on from here. Its script first writes bytes 100 to 200100.
        // Widened to the 4096 alignment that is 0 to 200704, and the 65536 cap makes at least four
        // requests of it. The zero write of 1024 bytes lies inside one 4096-byte block, too small
        // for the 8192 unit, and the last read checks that the bytes from 1536 on kept their
        // pattern.
        if (!blk) {
            continue;
        }
        // raw is the top node, so the node carrying the limits is its file child.
        BlockDriverState *dbg = blk_bs(blk)->file->bs;
        EXPECT_EQ(dbg->bl.request_alignment, 4096u);
        EXPECT_EQ(dbg->bl.max_transfer, 65536u);
        EXPECT_EQ(dbg->bl.pwrite_zeroes_alignment, 8192u);
        EXPECT_EQ(dbg->bl.max_pwrite_zeroes, 65536);
        EXPECT_EQ(dbg->bl.pdiscard_alignment, 8192u);
        EXPECT_EQ(dbg->bl.max_pdiscard, 65536);
        // The block layer pads, splits and falls back around the limits.
        run_script(blk, {{"write -P 0x5a 100 200000", ""},
                         {"read -P 0x5a 100 200000", ""},
                         {"write -z 512 1024", ""},
                         {"read -P 0 512 1024", ""},
                         {"read -P 0x5a 1536 1000", ""}});
    }
}

// Requests shorter than the unit a zero write or discard needs come back
// as -ENOTSUP at once, so that callers exercise their fallbacks; block
// status answers raw data at the same offset unless a rule fails it.
TEST_F(BlkdebugTest, RequestChecksPerIoType)
{
    std::string cfg = host_file("rules.conf", "[inject-error]\nevent = \"none\"\n"
                                              "iotype = \"block-status\"\nsector = \"64\"\n");
    image_ = zero_file("img", 1 << 20);
    BlockBackend *blk = open_blk({{"driver", "blkdebug"},
                                  {"config", cfg},
                                  {"align", "4096"},
                                  {"opt-write-zero", "8192"},
                                  {"opt-discard", "65536"},
                                  {"image.driver", "file"},
                                  {"image.filename", image_}});
    ASSERT_NE(blk, nullptr);
    // The result fields start at 1, which is neither success nor a negative errno, so a call that
    // did not run cannot pass for one that did. The coroutine writes through a pointer to this
    // local, so it has to be finished before the test returns.
    struct Call {
        BlockDriverState *bs;
        int zero_short, zero_long, discard_short, status_ok, status_hit;
        int64_t pnum, map;
        BlockDriverState *file;
        bool done;
    } c = {blk_bs(blk), 1, 1, 1, 1, 1, 0, 0, nullptr, false};
    Coroutine *co = zuvo_coroutine_create(
        [](void *opaque) {
            Call *c = static_cast<Call *>(opaque);
            // The driver's callbacks are called directly. Through the block layer an -ENOTSUP
            // would be met by a fallback, and the result of the check would be hidden.
            BlockDriver *drv = c->bs->drv;
            // The callbacks reach into the child node, so the graph must not change under them;
            // the read lock is held across all the calls and released on the single way out.
            bdrv_graph_co_rdlock();
            // 4096 bytes meet the align option but are shorter than the 8192 of opt-write-zero, so
            // the request is turned down. The next call covers 16384 bytes, two whole units, and
            // goes through to the file.
            c->zero_short = drv->bdrv_co_pwrite_zeroes(c->bs, 4096, 4096, (BdrvRequestFlags)0);
            c->zero_long = drv->bdrv_co_pwrite_zeroes(c->bs, 8192, 16384, (BdrvRequestFlags)0);
            c->discard_short = drv->bdrv_co_pdiscard(c->bs, 0, 0);
            c->status_ok =
                drv->bdrv_co_block_status(c->bs, 0, 0, 8192, &c->pnum, &c->map, &c->file);
            int64_t pnum, map;
            BlockDriverState *file;
            // The rule's sector 64 is byte 32768. This range runs from 28672 to 36864 and covers
            // it, while the query above ends at 8192 and does not. The outputs go to locals, as
            // they are not looked at after an error.
            c->status_hit = drv->bdrv_co_block_status(c->bs, 0, 28672, 8192, &pnum, &map, &file);
            bdrv_graph_co_rdunlock();
            c->done = true;
        },
        &c);
    zuvo_coroutine_enter(co);
    // The zero write does real file I/O and may yield, so entering the coroutine once does not
    // mean that it has finished.
    poll_until([&] { return c.done; });
    EXPECT_EQ(c.zero_short, -ENOTSUP);
    EXPECT_EQ(c.zero_long, 0);
    EXPECT_EQ(c.discard_short, -ENOTSUP);
    EXPECT_EQ(c.status_ok, BDRV_STATUS_RAW | BDRV_STATUS_OFFSET_VALID);
    EXPECT_EQ(c.pnum, 8192);
    EXPECT_EQ(c.map, 0);
    EXPECT_EQ(c.file, blk_bs(blk)->file->bs);
    EXPECT_EQ(c.status_hit, -EIO);
}

// What blkdebug takes and shares on its child shows in a second user's
// permission conflict on the same node.
TEST_F(BlkdebugTest, ChildPermissionsSeenByAnotherBackend)
{
    std::string path = zero_file("shared", 1 << 20);
    Error *err = nullptr;
    // The file node is opened once under a name, so that blkdebug and the second backend can both
    // attach to the same node. The test holds its own reference, dropped at the end, which keeps
    // the node alive between rows.
    BlockDriverState *f = open_options(
        {{"driver", "file"}, {"filename", path}, {"node-name", "f0"}}, BDRV_OPEN_READ_WRITE);
    ASSERT_NE(f, nullptr);
    // extra configures blkdebug; perm and shared are what the second backend asks for and
    // tolerates on f0. A conflict arises if either user needs something that the other does not
    // share.
    struct Row {
        Options extra;
        uint64_t perm, shared;
        bool conflict;
    };
    // The rows work in pairs. Unsharing write hurts a second user that writes but not one that
    // only reads. A second user that does not share resize gets along with a plain blkdebug and
    // conflicts as soon as take-child-perms makes blkdebug hold resize. The last row shows that
    // the list may name several permissions.
    const Row rows[] = {
        {{}, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, false},
        {{{"unshare-child-perms.0", "write"}},
         BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
         BLK_PERM_ALL,
         true},
        {{{"unshare-child-perms.0", "write"}}, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, false},
        {{}, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL & ~BLK_PERM_RESIZE, false},
        {{{"take-child-perms.0", "resize"}},
         BLK_PERM_CONSISTENT_READ,
         BLK_PERM_ALL & ~BLK_PERM_RESIZE,
         true},
        {{{"take-child-perms.0", "consistent-read"}, {"take-child-perms.1", "resize"}},
         BLK_PERM_CONSISTENT_READ,
         BLK_PERM_ALL & ~BLK_PERM_RESIZE,
         true},
    };
    for (const Row &row : rows) {
        Options o = {{"driver", "blkdebug"}, {"image", "f0"}};
        o.insert(o.end(), row.extra.begin(), row.extra.end());
        std::string why;
        // Flags of 0 leave out BDRV_OPEN_READ_WRITE, so the first backend brings no write access
        // of its own and the outcome depends on the options in the row.
        BlockBackend *first = open_blk(o, &why, 0);
        ASSERT_NE(first, nullptr) << why;
        BlockBackend *second = blk_new(zuvo_get_aio_context(), row.perm, row.shared);
        // Attaching the node is the moment at which the permissions are checked, so a conflict
        // shows up here as a negative return and an Error.
        int ret = blk_insert_bs(second, f, &err);
        EXPECT_EQ(ret < 0, row.conflict) << take_error(err);
        error_free(err);
        // The same variable is passed again for the next row, so it must not keep pointing at the
        // freed Error.
        err = nullptr;
        blk_unref(second);
        blks_.pop_back();
        blk_unref(first);
    }
    std::string why;
    // A permission name that is not known fails the open itself; it is not skipped.
    EXPECT_EQ(
        open_blk({{"driver", "blkdebug"}, {"image", "f0"}, {"take-child-perms.0", "fly"}}, &why, 0),
        nullptr);
    EXPECT_EQ(why, "invalid parameter value: fly");
    bdrv_unref(f);
}

TEST_F(BlkdebugTest, FileNames)
{
    std::string img = zero_file("img", 65536);
    std::string cfg = host_file("rules.conf", "");
    // Split into a directory of 200 characters and a file name of 60, because common file systems
    // limit one path component to 255. Together they make the long path that the last row needs.
    std::string long_dir = zuvo_test_tmpdir() + "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(long_dir.c_str(), 0700), 0);
    std::string long_cfg = host_file(std::string(200, 'd') + "/" + std::string(60, 'c'), "");
    const int rw = BDRV_OPEN_READ_WRITE;
    std::string why;
    // After the prefix the name must hold a colon that separates the rule file from the image.
    // This one has none, so neither part can be told.
    EXPECT_EQ(open_blk({{"driver", "blkdebug"}}, &why, rw, "blkdebug:nocolon"), nullptr);
    EXPECT_EQ(why, "blkdebug requires both config file and image path");

    // name is what the node is opened with; exact is the exact_filename it must then report, empty
    // where a plain name cannot describe the node.
    struct Row {
        std::string name;
        Options options;
        std::string exact;
    };
    // Nothing between the two colons means no rule file. Where the name says everything about the
    // node, it comes back unchanged.
    const Row rows[] = {
        {"blkdebug::" + img, {}, "blkdebug::" + img},
        {"blkdebug:" + cfg + ":" + img, {}, "blkdebug:" + cfg + ":" + img},
        // A limit is not in the name: the options describe the node.
        {"blkdebug:" + cfg + ":" + img, {{"align", "4096"}}, ""},
        {"blkdebug::" + img, {{"inject-error.0.event", "none"}}, ""},
        // A name that does not fit is left out rather than cut.
        {"blkdebug:" + long_cfg + ":" + img, {}, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Options o = {{"driver", "blkdebug"}};
        o.insert(o.end(), row.options.begin(), row.options.end());
        BlockBackend *blk = open_blk(o, &why, rw, row.name.c_str());
        ASSERT_NE(blk, nullptr) << why;
        // Computes the names anew from the node's current options; the strings checked below are
        // its result.
        bdrv_refresh_filename(blk_bs(blk));
        EXPECT_EQ(std::string(blk_bs(blk)->exact_filename), row.exact);
        // Without an exact name the node is described by its options, in the json: form that can
        // hold limits and rules.
        if (row.exact.empty()) {
            EXPECT_EQ(std::string(blk_bs(blk)->filename).rfind("json:", 0), 0u);
        }
        blks_.pop_back();
        blk_unref(blk);
    }
}

// Rule files are untrusted text: each broken one fails the open with a
// message and leaves nothing behind.
TEST_F(BlkdebugTest, BrokenRuleFiles)
{
    // The sector limit is 2 to the power of 54 less one, the last sector whose byte offset fits in
    // a signed 64-bit number: 18014398509481984 times 512 would be 2 to the power of 63. A
    // new_state of 4294967296 would turn into 0 if cut to 32 bits, so the row also shows that the
    // range is checked on the full value.
    const std::pair<std::string, std::string> rows[] = {
        {"[inject-error]\nevent = \"nosuch\"\n", "invalid parameter value: nosuch"},
        {"[inject-error]\nerrno = \"5\"\n", "Missing event name for rule"},
        {"[set-state]\nnew_state = \"2\"\n", "Missing event name for rule"},
        {"[inject-error]\nevent = \"read_aio\"\niotype = \"bogus\"\n",
         "invalid parameter value: bogus"},
        {"[inject-error]\nevent = \"read_aio\"\nsector = \"-2\"\n",
         "Invalid sector -2 for rule (must be between -1 and 18014398509481983)"},
        {"[inject-error]\nevent = \"read_aio\"\nsector = \"18014398509481984\"\n",
         "Invalid sector 18014398509481984 for rule (must be between -1 and 18014398509481983)"},
        {"[inject-error]\nevent = \"read_aio\"\nerrno = \"4096\"\n",
         "Invalid errno 4096 for rule (must be between 0 and 4095)"},
        {"[inject-error]\nevent = \"read_aio\"\nerrno = \"-5\"\n",
         "Invalid errno -5 for rule (must be between 0 and 4095)"},
        {"[inject-error]\nevent = \"read_aio\"\nstate = \"-1\"\n",
         "Invalid state -1 for rule (must be between 0 and 2147483647)"},
        {"[set-state]\nevent = \"read_aio\"\nnew_state = \"4294967296\"\n",
         "Invalid new_state 4294967296 for rule (must be between 0 and 2147483647)"},
        {"[inject-error]\nevent = \"read_aio\"\ndelay-ns = \"-1\"\n",
         "Invalid delay-ns -1 for rule (must be between 0 and 9223372036854775807)"},
        {"[inject-error]\nevent = \"read_aio\"\nerrno = \"five\"\n",
         "Parameter 'errno' expects a number"},
        {"[inject-error]\nevent = \"read_aio\"\nonce = \"maybe\"\n",
         "Parameter 'once' expects 'on' or 'off'"},
        {"[inject-error]\nevent = \"read_aio\"\nnew_state = \"1\"\n",
         "Invalid parameter 'new_state'"},
        {"[bogus]\nevent = \"read_aio\"\n", "There is no option group 'bogus'"},
        {"event = \"read_aio\"\n", "no group defined"},
        {"[inject-error]\nevent read_aio\n", "invalid parameter value: "},
        {"[inject-error]\n   \n", "parse error"},
        {"[inject-error]\nevent = \"" + std::string(2000, 'x') + "\"\n", "parse error"},
    };
    for (const auto &row : rows) {
        // The trace is cut to 80 characters because the last row holds a value of 2000.
        SCOPED_TRACE(row.first.substr(0, 80));
        std::string why;
        EXPECT_EQ(over_raw(row.first, {}, &why), nullptr);
        // The expected text need only occur somewhere in the message. The option checks below
        // compare the whole message.
        EXPECT_NE(why.find(row.second), std::string::npos) << why;
    }
    // The same checks hold for rules given as options.
    std::string why;
    EXPECT_EQ(over_raw("", {{"inject-error.0.errno", "5"}}, &why), nullptr);
    EXPECT_EQ(why, "Missing event name for rule");
    EXPECT_EQ(over_raw("", {{"set-state.0.event", "x"}}, &why), nullptr);
    EXPECT_EQ(why, "invalid parameter value: x");

    // The file is only ever read: a missing one is not created, and a
    // directory is refused.
    std::string missing = zuvo_test_tmpdir() + "/missing.conf";
    image_ = zero_file("img", 65536);
    EXPECT_EQ(open_blk({{"driver", "blkdebug"},
                        {"config", missing},
                        {"image.driver", "file"},
                        {"image.filename", image_}},
                       &why),
              nullptr);
    EXPECT_EQ(why, "Could not open '" + missing + "': No such file or directory");
    // Checked on the host as well, since an open that creates files could report an error and
    // still leave one behind.
    EXPECT_FALSE(g_file_test(missing.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(open_blk({{"driver", "blkdebug"},
                        {"config", zuvo_test_tmpdir()},
                        {"image.driver", "file"},
                        {"image.filename", image_}},
                       &why),
              nullptr);
    EXPECT_EQ(why, "Could not open '" + zuvo_test_tmpdir() + "': Is a directory");

    // An empty file has no rules.
    BlockBackend *blk = over_raw("", {}, &why);
    ASSERT_NE(blk, nullptr) << why;
    EXPECT_EQ(io(blk, "read -q 0 512").err, "");
}

// Random rule files: a good file with one to three of its sections, keys
// and values mutated.  Every one opens or fails with a message; none
// crashes, leaks or hangs.
TEST_F(BlkdebugTest, FuzzedRuleFiles)
{
    // The fixed seed gives the same sequence in each run, so a failing file comes up again. The
    // numbers are reduced with a plain modulo, because the library's distributions may differ
    // between implementations.
    std::mt19937 rng(0x6b1d);
    const char *const sections[] = {"[inject-error]",
                                    "[set-state]",
                                    "[inject-error \"x\"]",
                                    "[",
                                    "[]",
                                    "[set-state",
                                    "#[inject-error]",
                                    ""};
    const char *const keys[] = {"event", "state",       "iotype",   "errno",     "sector",
                                "once",  "immediately", "delay-ns", "new_state", "id",
                                "",      "event.x",     "=",        "\"event\""};
    // Ordinary words are mixed with the edges of the ranges: 4095 and 4096 lie on both sides of
    // the errno limit, and 18446744073709551615 is too big for a signed 64-bit number. The quote
    // and the newline break out of the quoting, and the last entry is not valid UTF-8.
    const char *const values[] = {"read_aio",
                                  "write_aio",
                                  "none",
                                  "flush_to_disk",
                                  "read",
                                  "write",
                                  "block-status",
                                  "flush",
                                  "0",
                                  "1",
                                  "-1",
                                  "5",
                                  "28",
                                  "4095",
                                  "4096",
                                  "on",
                                  "off",
                                  "9223372036854775807",
                                  "18446744073709551615",
                                  "0x10",
                                  "1k",
                                  "",
                                  "\"",
                                  "]",
                                  "\n",
                                  "l2_update",
                                  "cluster_alloc",
                                  "\xff\xfe"};
    // One string per line, without the newline, so that a mutation can replace, drop or repeat a
    // line; the text is joined only after the mutations.
    const std::vector<std::string> good = {
        "[inject-error]",         " event = \"read_aio\"", " errno = \"5\"",
        " once = \"on\"",         " sector = \"0\"",       "[set-state]",
        " event = \"write_aio\"", " new_state = \"2\"",    "[inject-error]",
        " event = \"none\"",      " iotype = \"flush\"",   " delay-ns = \"1000\"",
    };
    // Takes the table by reference so that std::size still knows its length, and returns a copy
    // that can be joined with other strings.
    auto pick = [&](auto &arr) { return std::string(arr[rng() % std::size(arr)]); };
    int opened = 0;
    for (int i = 0; i < 1000; i++) {
        std::vector<std::string> lines = good;
        int mutations = 1 + (int)(rng() % 3);
        for (int m = 0; m < mutations; m++) {
            // Drawn again for each mutation from the current length, as lines come and go. Two
            // mutations may hit the same line.
            size_t at = rng() % lines.size();
            switch (rng() % 6) {
            case 0:
                lines[at] = pick(sections);
                break;
            case 1:
                lines[at] = " " + pick(keys) + " = \"" + pick(values) + "\"";
                break;
            case 2:
                // Keeps the key and replaces the value with two joined ones: an errno line may end
                // up as errno = "528". On a section header find gives npos, npos + 1 wraps to 0,
                // and the line is left with the quoted value alone.
                lines[at] = lines[at].substr(0, lines[at].find('=') + 1) + " \"" + pick(values) +
                            pick(values) + "\"";
                break;
            case 3:
                lines.erase(lines.begin() + (long)at);
                // Three deletions at most cannot empty a list of twelve lines. The guard keeps the
                // modulo above from dividing by zero if the file gets shorter or the mutations
                // more.
                if (lines.empty()) {
                    lines.push_back("");
                }
                break;
            case 4:
                // Repeats the line in place, which gives a doubled key or section. Inserting a
                // vector's own element is allowed; the library copes with the move of its storage.
                lines.insert(lines.begin() + (long)at, lines[at]);
                break;
            default:
                // Like case 1 but without quotes around the value, which the well-formed lines
                // have.
                lines[at] = pick(keys) + " = " + pick(values);
            }
        }
        std::string text;
        for (const std::string &l : lines) {
            text += l + "\n";
        }
        std::string why;
        BlockBackend *blk = over_raw(text, {}, &why);
        if (!blk) {
            // A refusal without a message counts as a failure too, and the whole text is printed
            // so that the case can be replayed by hand.
            EXPECT_NE(why, "") << text;
            continue;
        }
        opened++;
        // An armed rule may fail these; the point is that they finish.
        for (const char *line : {"write -q 0 512", "read -q 0 512", "flush"}) {
            io(blk, line);
        }
        blks_.pop_back();
        blk_unref(blk);
    }
    // Both outcomes must be common, or the mutations test nothing.
    EXPECT_GT(opened, 100);
    EXPECT_LT(opened, 900);
}

// zcow2 over blkdebug over a host file: the events zcow2 raises on its file
// arm the rules, and the failure comes back as zcow2's own request error.
class BlkdebugZcow2Test : public BlkdebugTest
{
  protected:
    // cluster_bits is the base-2 logarithm of the cluster size: the default 16 gives 64 KiB, and 9
    // gives 512 bytes.
    BlockBackend *open_zcow2(const std::string &config, uint32_t cluster_bits = 16)
    {
        Zcow2ImageSpec spec;
        spec.cluster_bits = cluster_bits;
        std::vector<uint8_t> img = zcow2_build_image(spec);
        // Built from iterators and not from a C string, because the image holds zero bytes that
        // would end the string early.
        image_ = host_file("img.zcow2", std::string(img.begin(), img.end()));
        Options o = {{"driver", "zcow2"},
                     {"file.driver", "blkdebug"},
                     {"file.image.driver", "file"},
                     {"file.image.filename", image_}};
        if (!config.empty()) {
            o.push_back({"file.config", host_file("rules.conf", config)});
        }
        std::string why;
        BlockBackend *blk = open_blk(o, &why);
        // ASSERT macros work only in functions that return void, so a failed open is recorded here
        // and null is still returned.
        EXPECT_NE(blk, nullptr) << why;
        return blk;
    }
};

TEST_F(BlkdebugZcow2Test, InjectedFailuresAtZcow2Events)
{
    // before prepares the image with the rule already loaded. In the rows that have such steps the
    // rule is for reads or flushes, so the preparing writes pass it.
    struct Row {
        const char *event;
        const char *iotype;
        uint32_t cluster_bits;
        std::vector<Step> before;
        // The step run while the rule may strike. Its err is empty in the l2_load row, where the
        // read is expected to succeed.
        Step failing;
    };
    // A write of 65536 bytes fills one default cluster, so it has to allocate. The refblock_alloc
    // row uses 512-byte clusters instead: 262144 bytes then take 512 clusters, enough to need
    // another refcount block.
    const Row rows[] = {
        {"l2_alloc_write", "write", 16, {}, {"write -P 0x61 0 65536", eio_write}},
        {"l1_update", "write", 16, {}, {"write -P 0x61 0 65536", eio_write}},
        {"cluster_alloc", "write", 16, {}, {"write -P 0x61 0 65536", eio_write}},
        {"write_aio", "write", 16, {}, {"write -P 0x61 0 65536", eio_write}},
        {"refblock_alloc", "write", 9, {}, {"write -P 0x61 0 262144", eio_write}},
        {"l2_load", "read", 16, {{"write -P 0x61 0 65536", ""}}, {"read -P 0x61 0 4096", ""}},
        {"read_aio", "read", 16, {{"write -P 0x61 0 65536", ""}}, {"read 0 4096", eio_read}},
        {"flush_to_disk", "flush", 16, {{"write -P 0x61 0 4096", ""}}, {"flush", eio_flush}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.event);
        // The event decides when the rule is armed and iotype which request it then fails, so a
        // flush rule leaves the writes around it alone. With once the rule goes away after its
        // hit, which the last script of the row depends on.
        std::string cfg = std::string("[inject-error]\nevent = \"") + row.event +
                          "\"\niotype = \"" + row.iotype + "\"\nonce = \"on\"\n";
        BlockBackend *blk = open_zcow2(cfg, row.cluster_bits);
        ASSERT_NE(blk, nullptr);
        testing::internal::CaptureStderr();
        run_script(blk, row.before);
        run_script(blk, {row.failing});
        // Once hit, the rule is gone: the same request now succeeds and the
        // data reads back.
        run_script(blk, {{"write -P 0x62 0 65536", ""}, {"read -P 0x62 0 65536", ""}});
        // Drops whatever was printed while the requests failed. The capture must end in each row,
        // as the test library allows only one stderr capture at a time; run_script uses no fatal
        // checks, so this line is reached.
        testing::internal::GetCapturedStderr();
        blks_.pop_back();
        blk_unref(blk);
    }
}

TEST_F(BlkdebugZcow2Test, WaitBreakSuspendsAnAllocatingWrite)
{
    BlockBackend *blk = open_zcow2("");
    ASSERT_EQ(io(blk, "break cluster_alloc X").err, "");
    // The read buffer starts out as zeros, so finding 0x77 in it later can only come from the
    // image.
    AioReq w(65536, 0x77), r(65536, 0);
    // The image is new and nothing is allocated at 1 MiB, so the write has to allocate a cluster
    // and raises the event.
    Result res = io(blk, "wait_break X", [&] { w.write(blk, 1 << 20); });
    EXPECT_EQ(res.ret, 0);
    EXPECT_EQ(res.out, "blkdebug: Suspended request 'X'\n");
    // Gives the write ten chances to go on. That it is still not done shows that it is held by the
    // breakpoint and not merely slow.
    for (int i = 0; i < 10; i++) {
        run_pending();
    }
    EXPECT_FALSE(w.done);
    res = io(blk, "resume X");
    EXPECT_EQ(res.ret, 0);
    poll_until([&] { return w.done; });
    EXPECT_EQ(w.ret, 0);
    // Started only after the write is done, so it reads the finished mapping and data through
    // zcow2 and checks that the suspended allocation was completed correctly.
    r.read(blk, 1 << 20);
    poll_until([&] { return r.done; });
    EXPECT_EQ(r.buf, std::vector<uint8_t>(65536, 0x77));
}

} // namespace
