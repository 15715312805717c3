// Occlusion queries: legacy ones with their result written through a GMR
// (the framebuffer), guest-backed ones with their record in a MOB in guest
// RAM, published by the polls, cancelled when their record is re-targeted,
// re-used or its MOB changes, and bounded waits. The order of the guest
// writes is watched through a MOB whose page is a logging device region.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "fixture.h"

namespace
{
// ---- Legacy queries ----

class VmvgaLegacyQueryTest : public VmvgaLegacyTest
{
  protected:
    void SetUp() override
    {
        VmvgaLegacyTest::SetUp();
        send(SVGA_3D_CMD_CONTEXT_DEFINE, {2});
    }
    // Fills the 12 bytes at framebuffer offset 256 with 0xEE before the wait, so a record the
    // device fails to write reads back as 0xEEEEEEEE instead of a stale result from an earlier
    // wait.
    SVGA3dQueryResult wait(uint32_t type)
    {
        memset(fb.data() + 256, 0xEE, 12);
        send(SVGA_3D_CMD_WAIT_FOR_QUERY, {2, type, VMSVGA_GMR_FRAMEBUFFER, 256});
        SVGA3dQueryResult r;
        memcpy(&r, fb.data() + 256, sizeof(r));
        return r;
    }
};

TEST_F(VmvgaLegacyQueryTest, WaitWritesTheRecord)
{
    // Names the same offset 256 that wait() reads. Its type is always 0, so in the "type 1" row
    // only the wait asks for another type.
    const std::vector<uint32_t> end = {2, 0, VMSVGA_GMR_FRAMEBUFFER, 256};
    const struct {
        const char *what;
        bool begin, end;
        uint32_t type;
        const char *failing;
        uint32_t state, result;
    } rows[] = {
        {"wait right after begin", true, false, 0, nullptr, SVGA3D_QUERYSTATE_SUCCEEDED, 0},
        {"type 1 is not run", true, true, 1, nullptr, SVGA3D_QUERYSTATE_FAILED, 0},
        {"begin, end, wait", true, true, 0, nullptr, SVGA3D_QUERYSTATE_SUCCEEDED, 42},
        {"host has no answer within its bound", true, true, 0, "d3d9_query_get_data",
         SVGA3D_QUERYSTATE_FAILED, 0},
        {"no begin", false, false, 0, nullptr, SVGA3D_QUERYSTATE_FAILED, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Every row defines context 2 anew and resets the injected failures, so no row depends on
        // a query begun in the one before.
        send(SVGA_3D_CMD_CONTEXT_DEFINE, {2});
        RecordingRenderer::failing.clear();
        if (r.failing) {
            RecordingRenderer::failing.insert(r.failing);
        }
        // The host's count is 42 in every row, so a result of 0 shows that the count was not used,
        // as when a wait follows begin with no end.
        RecordingRenderer::query_samples = 42;
        if (r.begin) {
            send(SVGA_3D_CMD_BEGIN_QUERY, {2, 0});
        }
        if (r.end) {
            send(SVGA_3D_CMD_END_QUERY, end);
        }
        SVGA3dQueryResult got = wait(r.type);
        EXPECT_EQ(got.totalSize, 12u);
        EXPECT_EQ(got.state, r.state);
        EXPECT_EQ(got.result32, r.result);
    }
    // A second wait returns the stored count without asking the host again.
    RecordingRenderer::failing.clear();
    // The last row began no query, so a complete one is run here. Its first wait fetches the
    // count; the log is cleared after that, leaving only the second wait's host calls to check. As
    // wait() overwrites the record first, the 42 has to be written again.
    send(SVGA_3D_CMD_BEGIN_QUERY, {2, 0});
    send(SVGA_3D_CMD_END_QUERY, end);
    wait(0);
    RecordingRenderer::log.clear();
    EXPECT_EQ(wait(0).result32, 42u);
    EXPECT_TRUE(RecordingRenderer::calls("d3d9_query_get_data").empty());
    // A GMR range outside guest memory is refused, not written.
    send(SVGA_3D_CMD_WAIT_FOR_QUERY, {2, 0, VMSVGA_GMR_FRAMEBUFFER, kFramebuffer - 4});
}

// ---- Guest-backed queries ----

constexpr uint64_t kPage = 4096;
constexpr uint64_t kMobTablePage = 1, kQueryPage = 16, kOtherPage = 17;
// The logging page: a device region the query MOB can be put on.
constexpr uint64_t kLogAddress = 0x500000;

// Backing bytes of the logging page plus its writes in the order they arrived. Filling bytes
// directly, as a test does for its first record, leaves no entry in writes.
struct WriteLog {
    std::vector<std::pair<uint32_t, unsigned>> writes; // offset, size
    uint8_t bytes[4096] = {};
};
// Global because the region is registered with a null opaque pointer, so the callbacks have no
// other way to reach it.
WriteLog write_log;

// Accesses are limited to 4 bytes, so a longer write reaches the callback in pieces and is logged
// as several entries. The limit also keeps each copy within the 8-byte value.
const MemoryRegionOps log_ops = {
    .read = [](void *, hwaddr addr, unsigned size) -> uint64_t {
        uint64_t v = 0;
        memcpy(&v, write_log.bytes + addr, size);
        return v;
    },
    .write =
        [](void *, hwaddr addr, uint64_t data, unsigned size) {
            memcpy(write_log.bytes + addr, &data, size);
            write_log.writes.push_back({(uint32_t)addr, size});
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

class VmvgaGbQueryTest : public VmvgaGuestMemoryTest
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        start_3d(kMobTablePage);
        define_range_mob(7, kQueryPage, 4096);
        run({SVGA_3D_CMD_CONTEXT_DEFINE, 4, 1});
    }
    // Reads the record from guest RAM, not through the MOB, so a test can look at a page the MOB
    // no longer covers. The default offset 32 matches set_record() and end().
    SVGA3dQueryResult record(uint64_t page = kQueryPage, uint32_t offset = 32)
    {
        SVGA3dQueryResult r;
        memcpy(&r, ram() + page * kPage + offset, sizeof(r));
        return r;
    }
    // Plays the guest's part. Until a query finishes, result32 holds the guest's cookie; 12 is the
    // size of the three-word record.
    void set_record(uint32_t state, uint32_t cookie, uint64_t page = kQueryPage)
    {
        SVGA3dQueryResult r = {12, state, cookie};
        memcpy(ram() + page * kPage + 32, &r, sizeof(r));
    }
    std::string end(uint32_t mobid, uint32_t offset = 32)
    {
        DiagnosticGate gate;
        return traced({SVGA_3D_CMD_END_GB_QUERY, 16, 1, 0, mobid, offset});
    }
    // The tests use this command to have pending queries polled again without sending another
    // query command.
    std::string fence()
    {
        DiagnosticGate gate;
        return traced({SVGA_3D_CMD_GB_MOB_FENCE, 12, 0, 7, 0});
    }
    // Walks the device's one list, so queries of all contexts count.
    size_t pending()
    {
        size_t n = 0;
        for (VMSVGA3DGBQuery *q = s->svga3d->gb_queries; q; q = q->next) {
            n++;
        }
        return n;
    }
    // The answer stays in force until the script is cleared; after that, polls succeed with
    // query_samples. The lambda captures by value because it outlives this call.
    void poll_answer(VMSVGA3DD3D9GBQueryPollResult r)
    {
        RecordingRenderer::script["d3d9_gb_query_poll"] = [=](auto &) { return r; };
    }
};

TEST_F(VmvgaGbQueryTest, EndPollsOnceAndPublishesTheCount)
{
    RecordingRenderer::query_samples = 77;
    set_record(SVGA3D_QUERYSTATE_NEW, 0xC00C1E);
    run({SVGA_3D_CMD_BEGIN_GB_QUERY, 8, 1, 0});
    end(7);
    SVGA3dQueryResult r = record();
    EXPECT_EQ(r.state, SVGA3D_QUERYSTATE_SUCCEEDED);
    EXPECT_EQ(r.result32, 77u);
    EXPECT_EQ(pending(), 0u);
    // Exactly one poll, made by END itself: no fence or wait was sent. Its last two arguments are
    // 0, where the poll of a WAIT command has 1.
    EXPECT_EQ(RecordingRenderer::calls("d3d9_gb_query_poll"),
              std::vector<std::string>{"d3d9_gb_query_poll(1, 4, 0, 0)"});
}

TEST_F(VmvgaGbQueryTest, EndWithoutATargetEndsAndCancelsTheHostQuery)
{
    std::vector<uint8_t> before(ram() + kQueryPage * kPage, ram() + (kQueryPage + 1) * kPage);
    // Drops the calls logged during set-up, so the lists compared below hold only what END caused.
    RecordingRenderer::log.clear();
    end(SVGA3D_INVALID_ID);
    EXPECT_EQ(std::vector<uint8_t>(ram() + kQueryPage * kPage, ram() + (kQueryPage + 1) * kPage),
              before);
    EXPECT_EQ(RecordingRenderer::calls("d3d9_gb_query_end"),
              std::vector<std::string>{"d3d9_gb_query_end(1, 9, 1)"});
    EXPECT_EQ(RecordingRenderer::calls("d3d9_gb_query_cancel"),
              std::vector<std::string>{"d3d9_gb_query_cancel(1)"});
    EXPECT_EQ(pending(), 0u);
    // A record past the MOB's end is no target either.
    end(7, 4090);
    // A record at 4090 would end at 4090 + 12 = 4102, past the 4096 bytes of the MOB.
    EXPECT_EQ(pending(), 0u);
}

TEST_F(VmvgaGbQueryTest, PendingQueriesAreCancelledWhenTheirRecordChanges)
{
    // With this answer END's own poll cannot finish the query, which therefore stays on the list
    // for the steps below.
    poll_answer(VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING);
    set_record(SVGA3D_QUERYSTATE_NEW, 0x1111);
    end(7);
    EXPECT_EQ(record().state, SVGA3D_QUERYSTATE_PENDING);
    EXPECT_EQ(record().result32, 0x1111u) << "the guest's cookie stays";
    ASSERT_EQ(pending(), 1u);
    // The same record again: the first is cancelled, only the second stays.
    std::string err = end(7);
    EXPECT_NE(err.find("phase=cancel cid=1 type=0 token=1 mobid=7 offset=0x00000020 "
                       "reason=target-reissued"),
              std::string::npos)
        << err;
    ASSERT_EQ(pending(), 1u);
    EXPECT_EQ(s->svga3d->gb_queries->token, 2u);
    // The guest re-uses the record (a new cookie): the next poll cancels and
    // leaves the guest's bytes alone.
    set_record(SVGA3D_QUERYSTATE_PENDING, 0x2222);
    // The host could now deliver a count, so only the changed cookie, 0x2222 instead of 0x1111,
    // can stop the publish. The state is still PENDING and gives no hint of the re-use.
    RecordingRenderer::script.clear();
    err = fence();
    EXPECT_NE(err.find("reason=target-reused"), std::string::npos) << err;
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(record().result32, 0x2222u);
    EXPECT_EQ(record().state, SVGA3D_QUERYSTATE_PENDING);
}

TEST_F(VmvgaGbQueryTest, MobRedefinedOrDestroyedGetsNothing)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "redefine");
        poll_answer(VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING);
        set_record(SVGA3D_QUERYSTATE_NEW, 0x3333);
        end(7);
        ASSERT_EQ(pending(), 1u);
        if (destroy) {
            run({SVGA_3D_CMD_DESTROY_GB_MOB, 4, 7});
        } else {
            define_range_mob(7, kOtherPage, 4096);
            // The new page gets a record with the same state and cookie as the old one. A query
            // that merely looked up MOB 7 again would find a match and publish here.
            set_record(SVGA3D_QUERYSTATE_PENDING, 0x3333, kOtherPage);
        }
        // The query is gone as soon as the MOB changes, before any further poll.
        EXPECT_EQ(pending(), 0u);
        RecordingRenderer::script.clear();
        fence();
        if (!destroy) {
            EXPECT_EQ(record(kOtherPage).state, SVGA3D_QUERYSTATE_PENDING);
            EXPECT_EQ(record(kOtherPage).result32, 0x3333u);
        }
        // Puts MOB 7 back on its first page, where the next round's set_record() writes.
        define_range_mob(7, kQueryPage, 4096);
    }
}

TEST_F(VmvgaGbQueryTest, ContextRedefinitionCancels)
{
    poll_answer(VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING);
    set_record(SVGA3D_QUERYSTATE_NEW, 1);
    end(7);
    ASSERT_EQ(pending(), 1u);
    run({SVGA_3D_CMD_CONTEXT_DEFINE, 4, 1});
    EXPECT_EQ(pending(), 0u);
    // The cancel must reach the host as well as empty the device's list.
    EXPECT_EQ(RecordingRenderer::calls("d3d9_gb_query_cancel"),
              std::vector<std::string>{"d3d9_gb_query_cancel(1)"});
}

TEST_F(VmvgaGbQueryTest, WaitThatRunsOutPublishesFailedAndTheStreamMovesOn)
{
    poll_answer(VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING);
    set_record(SVGA3D_QUERYSTATE_NEW, 9);
    end(7);
    ASSERT_EQ(pending(), 1u);
    // The recording renderer's waiting poll answers PENDING at once, as the
    // real one does when its bound runs out.
    DiagnosticGate gate;
    // Both commands travel in one stream, so the BEGIN runs only if the timed-out wait lets
    // parsing go on.
    std::string err = traced(
        {SVGA_3D_CMD_WAIT_FOR_GB_QUERY, 16, 1, 0, 7, 32, SVGA_3D_CMD_BEGIN_GB_QUERY, 8, 1, 0});
    EXPECT_EQ(record().state, SVGA3D_QUERYSTATE_FAILED);
    // The failed publish replaces the cookie 9 with 0.
    EXPECT_EQ(record().result32, 0u);
    EXPECT_EQ(pending(), 0u);
    EXPECT_NE(err.find("VMVGA-GB-QUERY phase=timeout"), std::string::npos) << err;
    EXPECT_EQ(RecordingRenderer::calls("d3d9_gb_query_poll").back(),
              "d3d9_gb_query_poll(1, 4, 1, 1)");
    EXPECT_EQ(RecordingRenderer::calls("d3d9_gb_query_begin").size(), 1u) << "the next command ran";
}

TEST_F(VmvgaGbQueryTest, DisplayRefreshPublishes)
{
    poll_answer(VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING);
    set_record(SVGA3D_QUERYSTATE_NEW, 9);
    end(7);
    RecordingRenderer::script.clear();
    RecordingRenderer::query_samples = 5;
    // Called directly, with no guest command in between: a result must arrive even when the guest
    // sends nothing more.
    vmsvga3d_process_pending_gb_queries_live(s);
    EXPECT_EQ(record().state, SVGA3D_QUERYSTATE_SUCCEEDED);
    EXPECT_EQ(record().result32, 5u);
}

// A guest that watches the state may read result32 as soon as the state changes. Were the state
// written first, it could take its own cookie for the count.
TEST_F(VmvgaGbQueryTest, PublishingWritesTheCountBeforeTheState)
{
    // Static because system memory keeps pointing at the region after the test returns; the flag
    // prevents a second mapping when the test is repeated in one process.
    static MemoryRegion region;
    static bool mapped = false;
    if (!mapped) {
        memory_region_init_io(&region, nullptr, &log_ops, nullptr, "query-log", 4096);
        memory_region_add_subregion(get_system_memory(), kLogAddress, &region);
        mapped = true;
    }
    define_range_mob(8, kLogAddress / kPage, 4096);
    SVGA3dQueryResult r0 = {12, SVGA3D_QUERYSTATE_NEW, 0xABCD};
    memcpy(write_log.bytes + 64, &r0, sizeof(r0));
    poll_answer(VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING);
    end(8, 64);
    // Forgets the writes END made when it marked the record pending, leaving only those of the
    // publish.
    write_log.writes.clear();
    RecordingRenderer::script.clear();
    RecordingRenderer::query_samples = 123;
    fence();
    // The count (offset 72) is written before the state (68); totalSize
    // (64) is left alone.
    auto first = [](uint32_t lo) {
        // Finds the first write that overlaps the four bytes at lo, whatever its size. For lo =
        // 72, a 4-byte write at 68 ends at 72 and does not count, while a single byte at 73 does.
        for (size_t i = 0; i < write_log.writes.size(); i++) {
            auto [offset, size] = write_log.writes[i];
            if (offset < lo + 4 && offset + size > lo) {
                return (int)i;
            }
        }
        return -1;
    };
    // Both fields must have been written at all: a missing count gives -1, which would pass the
    // order check below.
    ASSERT_GE(first(72), 0);
    ASSERT_GE(first(68), 0);
    EXPECT_LT(first(72), first(68));
    EXPECT_EQ(first(64), -1);
    SVGA3dQueryResult r;
    memcpy(&r, write_log.bytes + 64, sizeof(r));
    EXPECT_EQ(r.state, SVGA3D_QUERYSTATE_SUCCEEDED);
    EXPECT_EQ(r.result32, 123u);
    run({SVGA_3D_CMD_DESTROY_GB_MOB, 4, 8});
}
} // namespace
