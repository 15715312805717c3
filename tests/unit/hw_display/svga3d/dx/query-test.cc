// DX queries and predication through the decoder with crafted guest
// commands, against a host query store that behaves as the renderer's
// Direct3D 11 queries do (results that arrive when the test says, failing
// calls, a completion cache). What is checked is what the guest sees: the
// state word and the result record in its MOB, the entry in the query
// table, and the predicate the host device is given.
#include "fixture.h"

#include "hw/display/svga3d/dx/query.h"
#include "system/bzl.h"
#include "util/log.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{
constexpr uint32_t kCid = kDXTestContext;
constexpr uint32_t kTableMob = 20, kResultMob = 21, kSmallMob = 22, kOtherMob = 23;
constexpr uint64_t kTablePage = 16, kResultPage = 17, kSmallPage = 18, kOtherPage = 19;
constexpr uint32_t kNone = SVGA3D_INVALID_ID;

// The host side of the queries, as the renderer's Direct3D 11 queries
// answer: End makes a non-predicate query pending, GetData answers from
// the result the test has made ready (or fails when told), and keeps the
// last completion.
struct HostQuery {
    uint32_t d3d = 0, misc = 0;
    bool pending = false;
    bool ready = false;        // the device has the result
    bool fail_getdata = false; // GetData returns an error
    std::vector<uint8_t> data;
    bool completion_valid = false, completion_failed = false;
    std::vector<uint8_t> completion;
};

struct HostQueries {
    std::map<std::pair<uint32_t, uint32_t>, HostQuery> queries;
    std::vector<std::string> log;
    uint32_t getdata_calls = 0;
    bool fail_begin = false;
    // Set: a GetData answers ready only once this is true.
    std::atomic<bool> *ready_when = nullptr;
    // Non-zero: a GetData answers ready only from this many calls on.
    uint32_t ready_from_call = 0;
    // The last SetPredication: query, enabled, value.
    std::vector<std::tuple<uint32_t, bool, bool>> predication;
};
HostQueries host;

HostQuery *find(uint32_t cid, uint32_t qid)
{
    auto it = host.queries.find({cid, qid});
    return it == host.queries.end() ? nullptr : &it->second;
}

bool q_define(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid, uint32_t d3d, uint32_t misc)
{
    host.log.push_back("define " + std::to_string(qid) + " d3d=" + std::to_string(d3d) +
                       " misc=" + std::to_string(misc));
    HostQuery q;
    q.d3d = d3d;
    q.misc = misc;
    host.queries[{cid, qid}] = q;
    return true;
}
bool q_destroy(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid)
{
    host.log.push_back("destroy " + std::to_string(qid));
    host.queries.erase({cid, qid});
    return true;
}
bool q_exists(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid)
{
    return find(cid, qid) != nullptr;
}
bool q_begin(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid, bool issue)
{
    HostQuery *q = find(cid, qid);
    if (!q || host.fail_begin) {
        return false;
    }
    if (issue) {
        host.log.push_back("begin " + std::to_string(qid));
        q->completion_valid = q->completion_failed = false;
        q->completion.clear();
    }
    return true;
}
bool q_end(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid, bool issue)
{
    HostQuery *q = find(cid, qid);
    if (!q) {
        return false;
    }
    if (issue) {
        host.log.push_back("end " + std::to_string(qid));
        q->completion_valid = q->completion_failed = false;
        q->pending = !(q->misc & 1);
    }
    return true;
}
bool q_get_data(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid, void *data, uint32_t size, uint32_t,
                bool *ready)
{
    host.getdata_calls++;
    *ready = false;
    HostQuery *q = find(cid, qid);
    if (!q || !data || !size) {
        return false;
    }
    if (q->fail_getdata) {
        q->pending = false;
        q->completion_valid = q->completion_failed = true;
        return false;
    }
    if (!q->ready || (host.ready_when && !host.ready_when->load()) ||
        host.getdata_calls < host.ready_from_call) {
        return true;
    }
    std::vector<uint8_t> bytes = q->data;
    bytes.resize(size, 0);
    memcpy(data, bytes.data(), size);
    q->completion = bytes;
    q->completion_valid = true;
    q->completion_failed = false;
    q->pending = false;
    *ready = true;
    return true;
}
bool q_cached(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid, const void **data, uint32_t *size,
              bool *failed)
{
    HostQuery *q = find(cid, qid);
    if (!q || !q->completion_valid) {
        return false;
    }
    *failed = q->completion_failed;
    if (!q->completion_failed) {
        *data = q->completion.data();
        *size = (uint32_t)q->completion.size();
    }
    return true;
}
bool q_pending(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid)
{
    HostQuery *q = find(cid, qid);
    return q && q->pending;
}
bool q_predication(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid, bool enabled, bool value)
{
    if (enabled && !find(cid, qid)) {
        return false;
    }
    host.log.push_back("predication " + std::to_string(enabled ? qid : kNone));
    host.predication.emplace_back(qid, enabled, value);
    return true;
}

template <typename T> std::vector<uint8_t> bytes_of(const T &v)
{
    std::vector<uint8_t> out(sizeof(v));
    memcpy(out.data(), &v, sizeof(v));
    return out;
}

class VmvgaDXQueryTest : public VmvgaDXTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXTest::SetUp();
        host = {};
        ops = *vmsvga3d_get_renderer();
        if (!recording()) {
            // The real renderer's own queries.
            tables();
            return;
        }
        ops.d3d11_query_define = q_define;
        ops.d3d11_query_destroy = q_destroy;
        ops.d3d11_query_exists = q_exists;
        ops.d3d11_query_begin = q_begin;
        ops.d3d11_query_end = q_end;
        ops.d3d11_query_get_data = q_get_data;
        ops.d3d11_query_cached_result = q_cached;
        ops.d3d11_query_pending = q_pending;
        ops.d3d11_set_predication = q_predication;
        vmsvga3d_set_renderer(&ops);
        tables();
    }
    void tables()
    {
        define_range_mob(kTableMob, kTablePage, 4096);
        define_range_mob(kResultMob, kResultPage, 4096);
        define_range_mob(kSmallMob, kSmallPage, 8);
        define_range_mob(kOtherMob, kOtherPage, 4096);
        // 256 entries, none valid yet.
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kCid, kTableMob, SVGA_COTABLE_DXQUERY, 0});
        memset(page(kResultPage), 0xAA, 4096);
        memset(page(kOtherPage), 0xAA, 4096);
    }
    void TearDown() override
    {
        zuvo_set_log(0, nullptr);
        VmvgaDXTest::TearDown();
    }

    bool cmd(uint32_t id, std::vector<uint32_t> words, uint32_t cid = kCid)
    {
        return vmsvga3d_d3d10_command(s, cid, id, words.data(), (uint32_t)words.size() * 4);
    }
    bool define(uint32_t qid, uint32_t type, uint32_t flags = 0)
    {
        return cmd(SVGA_3D_CMD_DX_DEFINE_QUERY, {qid, type, flags});
    }
    bool bind(uint32_t qid, uint32_t mobid, uint32_t offset)
    {
        return cmd(SVGA_3D_CMD_DX_BIND_QUERY, {qid, mobid}) &&
               cmd(SVGA_3D_CMD_DX_SET_QUERY_OFFSET, {qid, offset});
    }
    bool begin(uint32_t qid) { return cmd(SVGA_3D_CMD_DX_BEGIN_QUERY, {qid}); }
    bool end(uint32_t qid) { return cmd(SVGA_3D_CMD_DX_END_QUERY, {qid}); }
    bool move(uint32_t qid, uint32_t mobid, uint32_t offset)
    {
        return cmd(SVGA_3D_CMD_DX_MOVE_QUERY, {qid, mobid, offset});
    }
    // Makes the host result of QID ready with DATA.
    void arrive(uint32_t qid, std::vector<uint8_t> data)
    {
        HostQuery *q = find(kCid, qid);
        ASSERT_NE(q, nullptr);
        q->data = std::move(data);
        q->ready = true;
    }
    SVGACOTableDXQueryEntry entry(uint32_t qid)
    {
        SVGACOTableDXQueryEntry *e = vmsvga3d_dx_query_entry(s, kCid, qid);
        EXPECT_NE(e, nullptr);
        return e ? *e : SVGACOTableDXQueryEntry{};
    }
    uint32_t word(uint64_t ppn, uint32_t offset)
    {
        uint32_t v;
        memcpy(&v, page(ppn) + offset, 4);
        return v;
    }
    std::vector<uint8_t> mob_bytes(uint64_t ppn, uint32_t offset, uint32_t size)
    {
        return std::vector<uint8_t>(page(ppn) + offset, page(ppn) + offset + size);
    }
    VMSVGA3DDXContext *context() { return vmsvga3d_dx_context_get(s, kCid); }
    // What the guest errors printed while RUN ran.
    template <typename F> std::string guest_errors(F run)
    {
        zuvo_set_log(LOG_GUEST_ERROR, nullptr);
        testing::internal::CaptureStderr();
        run();
        std::string out = testing::internal::GetCapturedStderr();
        zuvo_set_log(0, nullptr);
        return out;
    }

    // Whether the renderer holds a host query for QID, through its table.
    bool host_has(uint32_t qid)
    {
        const VMSVGA3DRendererOps *r = vmsvga3d_get_renderer();
        return r->d3d11_query_exists && r->d3d11_query_exists(s->dxvk, kCid, qid);
    }

    VMSVGA3DRendererOps ops;
};
// The cases that need no scripted host answer, on both renderers.
using VmvgaDXQueryPassTest = VmvgaDXPasses<VmvgaDXQueryTest>;
VMVGA_DX_PASSES(VmvgaDXQueryPassTest);

// Each type's host result reaches the guest in the guest's layout, after
// a state word SUCCEEDED, and no byte past the record changes.
TEST_F(VmvgaDXQueryTest, ResultLayoutOfEveryType)
{
    const uint64_t big = (1ull << 32) + 5;
    SVGADXPipelineStatisticsQueryResult stats = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    struct Disjoint {
        uint64_t frequency;
        uint32_t disjoint, pad;
    } disjoint = {1000000000ull, 1, 0xDEAD};
    SVGADXStreamOutStatisticsQueryResult so = {300, 301};
    uint32_t yes = 1;
    struct Case {
        uint32_t type, d3d, d3d_size;
        std::vector<uint8_t> host, guest;
    };
    std::vector<uint8_t> big_low = bytes_of((uint32_t)5);
    std::vector<Case> cases = {
        {SVGA3D_QUERYTYPE_OCCLUSION, 1, 8, bytes_of(big), big_low},
        {SVGA3D_QUERYTYPE_TIMESTAMP, 2, 8, bytes_of(big), bytes_of(big)},
        {SVGA3D_QUERYTYPE_TIMESTAMPDISJOINT, 3, 16, bytes_of(disjoint),
         bytes_of(SVGADXTimestampDisjointQueryResult{1000000000ull, 1, 0})},
        {SVGA3D_QUERYTYPE_PIPELINESTATS, 4, 88, bytes_of(stats), bytes_of(stats)},
        {SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 5, 4, bytes_of(yes), bytes_of(yes)},
        {SVGA3D_QUERYTYPE_STREAMOUTPUTSTATS, 6, 16, bytes_of(so), bytes_of(so)},
        {SVGA3D_QUERYTYPE_STREAMOVERFLOWPREDICATE, 7, 4, bytes_of(yes), bytes_of(yes)},
        {SVGA3D_QUERYTYPE_OCCLUSION64, 1, 8, bytes_of(big), bytes_of(big)},
    };
    for (uint32_t stream = 0; stream < 4; stream++) {
        cases.push_back({SVGA3D_QUERYTYPE_SOSTATS_STREAM0 + stream, 8 + 2 * stream, 16,
                         bytes_of(so), bytes_of(so)});
        cases.push_back({SVGA3D_QUERYTYPE_SOP_STREAM0 + stream, 9 + 2 * stream, 4, bytes_of(yes),
                         bytes_of(yes)});
    }
    ASSERT_EQ(cases.size(), 16u);
    for (uint32_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(vmsvga3d_dx_query_type_name(c.type));
        uint32_t offset = 128 * i + 4; // not 8-aligned: the layout is packed
        ASSERT_TRUE(define(i, c.type));
        EXPECT_EQ(find(kCid, i)->d3d, c.d3d);
        ASSERT_TRUE(bind(i, kResultMob, offset));
        ASSERT_TRUE(begin(i));
        if (c.type != SVGA3D_QUERYTYPE_TIMESTAMP) {
            EXPECT_EQ(word(kResultPage, offset), SVGA3D_QUERYSTATE_PENDING);
        }
        arrive(i, c.host);
        ASSERT_TRUE(end(i));
        EXPECT_EQ(word(kResultPage, offset), SVGA3D_QUERYSTATE_SUCCEEDED);
        EXPECT_EQ(mob_bytes(kResultPage, offset + 4, (uint32_t)c.guest.size()), c.guest);
        EXPECT_EQ(page(kResultPage)[offset + 4 + c.guest.size()], 0xAA);
        EXPECT_EQ(entry(i).state, VMSVGA3D_DXQUERY_STATE_FINISHED);
    }
}

// The result sizes and Direct3D 11 kinds, and which types need vgpu11.
TEST_F(VmvgaDXQueryTest, TypeTable)
{
    const uint32_t svga[16] = {4, 8, 16, 88, 4, 16, 4, 8, 16, 16, 16, 16, 4, 4, 4, 4};
    const uint32_t d3d[16] = {8, 8, 16, 88, 4, 16, 4, 8, 16, 16, 16, 16, 4, 4, 4, 4};
    for (uint32_t type = 0; type < 16; type++) {
        VMSVGA3DD3D10QueryInfo info;
        EXPECT_EQ(vmsvga3d_d3d10_query_info(type, 0, &info),
                  type < 8 ? VMSVGA3D_D3D10_LEVEL_10_0 : VMSVGA3D_D3D10_LEVEL_11_0);
        EXPECT_EQ(info.svga_result_size, svga[type]) << type;
        EXPECT_EQ(info.d3d_result_size, d3d[type]) << type;
        EXPECT_EQ(info.boolean_result, type == 4 || type == 6 || type >= 12) << type;
        EXPECT_EQ(vmsvga3d_d3d11_query_info(type, 0, &info), VMSVGA3D_D3D11_LEVEL_11_0);
    }
    VMSVGA3DD3D10QueryInfo info;
    EXPECT_EQ(vmsvga3d_d3d10_query_info(16, 0, &info), VMSVGA3D_D3D10_LEVEL_INVALID);
    EXPECT_STREQ(vmsvga3d_dx_query_type_name(16), "INVALID");
    // A result shorter than the host's size converts to nothing.
    uint8_t out[88];
    uint32_t size = 0;
    uint64_t count = 7;
    EXPECT_FALSE(
        vmsvga3d_d3d10_query_result(SVGA3D_QUERYTYPE_PIPELINESTATS, &count, 8, out, &size));
    EXPECT_TRUE(vmsvga3d_d3d10_query_result(SVGA3D_QUERYTYPE_OCCLUSION, &count, 8, out, &size));
    EXPECT_EQ(size, 4u);

    VMSVGA3DD3D10QueryExecutionPlan plan;
    ASSERT_TRUE(vmsvga3d_d3d10_query_execution_plan(SVGA3D_QUERYTYPE_TIMESTAMP, 0, &plan));
    EXPECT_FALSE(plan.issue_begin);
    ASSERT_TRUE(vmsvga3d_d3d10_query_execution_plan(SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 1, &plan));
    EXPECT_TRUE(plan.issue_begin);
    EXPECT_FALSE(plan.get_data_after_end);
    EXPECT_EQ(plan.misc_flags, 1u);
}

// DEFINE by generation and flags: what is refused reaches no host query.
TEST_P(VmvgaDXQueryPassTest, DefineRefusals)
{
    struct Case {
        const char *what;
        vmsvga_vgpu_generation_e generation;
        uint32_t type, flags;
        bool accepted;
    };
    const Case cases[] = {
        {"stream 1 statistics on vgpu10", VMSVGA_VGPU_10, 9, 0, false},
        {"stream 1 statistics on vgpu11", VMSVGA_VGPU_11, 9, 0, true},
        {"stream 0 predicate with a hint on vgpu11", VMSVGA_VGPU_11, 12, 1, true},
        {"occlusion with the predicate hint", VMSVGA_VGPU_10, 0, 1, false},
        {"occlusion predicate with the hint", VMSVGA_VGPU_10, 4, 1, true},
        {"overflow predicate with the hint", VMSVGA_VGPU_11, 6, 1, false},
        {"type 16", VMSVGA_VGPU_11, 16, 0, false},
        {"type 0xFF", VMSVGA_VGPU_11, 0xFF, 0, false},
    };
    uint32_t qid = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s->vgpu_generation = c.generation;
        host.log.clear();
        std::string errors =
            guest_errors([&] { EXPECT_EQ(define(qid, c.type, c.flags), c.accepted); });
        EXPECT_EQ(host_has(qid), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(entry(qid).type, c.type);
            EXPECT_EQ(entry(qid).state, VMSVGA3D_DXQUERY_STATE_IDLE);
            EXPECT_EQ(entry(qid).mobid, kNone);
        } else {
            EXPECT_NE(errors.find("DEFINE_QUERY"), std::string::npos) << errors;
            EXPECT_TRUE(host.log.empty());
        }
        qid++;
    }
}

// Guest-chosen ids, MOBs, offsets and sizes: each refused with a line, or,
// where the command stands, nothing written outside the MOB.
TEST_P(VmvgaDXQueryPassTest, BadInput)
{
    ASSERT_TRUE(define(1, SVGA3D_QUERYTYPE_OCCLUSION64));
    struct Case {
        const char *what;
        uint32_t id;
        std::vector<uint32_t> words;
        const char *line;
    };
    const Case cases[] = {
        {"query id past the table", SVGA_3D_CMD_DX_BEGIN_QUERY, {256}, "no query 256"},
        {"query id 0xFFFFFFFF", SVGA_3D_CMD_DX_DEFINE_QUERY, {kNone, 0, 0}, "no query"},
        {"short DEFINE", SVGA_3D_CMD_DX_DEFINE_QUERY, {1, 0}, "of 8 bytes, needs 12"},
        {"short MOVE", SVGA_3D_CMD_DX_MOVE_QUERY, {1, kResultMob}, "of 8 bytes, needs 12"},
        {"MOVE into a MOB too small", SVGA_3D_CMD_DX_MOVE_QUERY, {1, kSmallMob, 0}, "no room"},
        {"MOVE past the end", SVGA_3D_CMD_DX_MOVE_QUERY, {1, kResultMob, 4096 - 11}, "no room"},
        {"MOVE at an offset wrapping 32 bits",
         SVGA_3D_CMD_DX_MOVE_QUERY,
         {1, kResultMob, 0xFFFFFFFC},
         "no room"},
        {"MOVE to no MOB", SVGA_3D_CMD_DX_MOVE_QUERY, {1, 99, 0}, "no room"},
        {"SET_PREDICATION on no query", SVGA_3D_CMD_DX_SET_PREDICATION, {300, 1}, "no predicate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SVGACOTableDXQueryEntry before = entry(1);
        std::string errors = guest_errors([&] { EXPECT_FALSE(cmd(c.id, c.words)); });
        EXPECT_NE(errors.find(c.line), std::string::npos) << errors;
        SVGACOTableDXQueryEntry after = entry(1);
        EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
    }
    // A BIND naming no MOB stands, with no MOB: the result goes nowhere.
    std::string errors = guest_errors([&] { EXPECT_TRUE(bind(1, 99, 0)); });
    EXPECT_NE(errors.find("names MOB 99"), std::string::npos) << errors;
    EXPECT_EQ(entry(1).mobid, kNone);
    // An offset whose record leaves the MOB: the query finishes, the guest
    // error is logged and nothing past the MOB's end is written (the result
    // arrives by the recording renderer's script).
    if (!recording()) {
        return;
    }
    ASSERT_TRUE(bind(1, kSmallMob, 0));
    memset(page(kSmallPage), 0x55, 4096);
    ASSERT_TRUE(begin(1));
    arrive(1, bytes_of((uint64_t)77));
    errors = guest_errors([&] { EXPECT_TRUE(end(1)); });
    EXPECT_NE(errors.find("outside MOB 22"), std::string::npos) << errors;
    EXPECT_EQ(entry(1).state, VMSVGA3D_DXQUERY_STATE_FINISHED);
    // The data did not fit, so the state word stays PENDING: a SUCCEEDED
    // word is never written without its data.
    EXPECT_EQ(word(kSmallPage, 0), SVGA3D_QUERYSTATE_PENDING);
    EXPECT_EQ(word(kSmallPage, 4), 0x55555555u);
    EXPECT_EQ(word(kSmallPage, 8), 0x55555555u);
}

TEST_F(VmvgaDXQueryTest, TimestampBeginIsNothingAndEachEndSamples)
{
    ASSERT_TRUE(define(2, SVGA3D_QUERYTYPE_TIMESTAMP));
    ASSERT_TRUE(bind(2, kResultMob, 16));
    host.log.clear();
    EXPECT_TRUE(begin(2));
    EXPECT_TRUE(host.log.empty());
    EXPECT_EQ(entry(2).state, VMSVGA3D_DXQUERY_STATE_IDLE);
    EXPECT_EQ(word(kResultPage, 16), 0xAAAAAAAAu);

    // END writes PENDING, ends and polls; the result is not there yet.
    EXPECT_TRUE(end(2));
    EXPECT_EQ(host.log, (std::vector<std::string>{"end 2"}));
    EXPECT_EQ(word(kResultPage, 16), SVGA3D_QUERYSTATE_PENDING);
    EXPECT_EQ(entry(2).state, VMSVGA3D_DXQUERY_STATE_PENDING);
    // The display refresh's sweep finds it.
    arrive(2, bytes_of((uint64_t)1000));
    vmsvga3d_process_pending_gb_queries_live(s);
    EXPECT_EQ(word(kResultPage, 16), SVGA3D_QUERYSTATE_SUCCEEDED);
    EXPECT_EQ(mob_bytes(kResultPage, 20, 8), bytes_of((uint64_t)1000));

    // The next END takes a new sample (the query has no BEGIN to restart it).
    arrive(2, bytes_of((uint64_t)2000));
    EXPECT_TRUE(end(2));
    EXPECT_EQ(mob_bytes(kResultPage, 20, 8), bytes_of((uint64_t)2000));
}

TEST_F(VmvgaDXQueryTest, EndResultsByState)
{
    ASSERT_TRUE(define(3, SVGA3D_QUERYTYPE_OCCLUSION));
    ASSERT_TRUE(bind(3, kResultMob, 0));
    // END of an idle query ends it (no BEGIN needed).
    EXPECT_TRUE(end(3));
    EXPECT_EQ(entry(3).state, VMSVGA3D_DXQUERY_STATE_PENDING);
    // END of a pending query is refused.
    EXPECT_FALSE(end(3));
    arrive(3, bytes_of((uint64_t)9));
    vmsvga3d_d3d10_process_pending_queries(s, "CB");
    EXPECT_EQ(entry(3).state, VMSVGA3D_DXQUERY_STATE_FINISHED);
    // END of a finished query succeeds without the host.
    host.log.clear();
    EXPECT_TRUE(end(3));
    EXPECT_TRUE(host.log.empty());

    // BEGIN of an active query ends it first, then begins again.
    ASSERT_TRUE(begin(3));
    host.log.clear();
    find(kCid, 3)->ready = false;
    ASSERT_TRUE(begin(3));
    EXPECT_EQ(host.log, (std::vector<std::string>{"end 3", "begin 3"}));
    EXPECT_EQ(entry(3).state, VMSVGA3D_DXQUERY_STATE_ACTIVE);
    // A sweep leaves the active query alone although its host query is
    // still pending from the first END.
    find(kCid, 3)->ready = true;
    vmsvga3d_d3d10_process_pending_queries(s, "DISPLAY");
    EXPECT_EQ(entry(3).state, VMSVGA3D_DXQUERY_STATE_ACTIVE);
    EXPECT_EQ(word(kResultPage, 0), SVGA3D_QUERYSTATE_PENDING);

    // A host Begin that fails: FAILED for the guest, the entry unchanged.
    ASSERT_TRUE(end(3));
    host.fail_begin = true;
    EXPECT_FALSE(begin(3));
    EXPECT_EQ(word(kResultPage, 0), SVGA3D_QUERYSTATE_FAILED);
    EXPECT_EQ(entry(3).state, VMSVGA3D_DXQUERY_STATE_FINISHED);
}

// Before a fence passes, the queries ended so far are polled until their
// results are in guest memory (the guest's driver reads them once the
// fence has passed); one whose result never comes is given up after the
// bound, with its line, and stays pending.
TEST_F(VmvgaDXQueryTest, FinishWaitsForEndedQueries)
{
    ASSERT_TRUE(define(7, SVGA3D_QUERYTYPE_OCCLUSION));
    ASSERT_TRUE(bind(7, kResultMob, 32));
    ASSERT_TRUE(begin(7));
    arrive(7, bytes_of((uint64_t)128));
    host.getdata_calls = 0;
    host.ready_from_call = 5;
    ASSERT_TRUE(end(7));
    EXPECT_EQ(word(kResultPage, 32), SVGA3D_QUERYSTATE_PENDING);
    vmsvga3d_d3d10_finish_pending_queries(s, "FENCE");
    EXPECT_EQ(host.getdata_calls, 5u);
    EXPECT_EQ(word(kResultPage, 32), SVGA3D_QUERYSTATE_SUCCEEDED);
    EXPECT_EQ(word(kResultPage, 36), 128u);
    EXPECT_EQ(entry(7).state, VMSVGA3D_DXQUERY_STATE_FINISHED);
    host.ready_from_call = 0;

    find(kCid, 7)->ready = false;
    ASSERT_TRUE(begin(7));
    ASSERT_TRUE(end(7));
    host.getdata_calls = 0;
    vmvga_trace_debug_capture_devices++;
    testing::internal::CaptureStderr();
    vmsvga3d_d3d10_finish_pending_queries(s, "FENCE");
    std::string out = testing::internal::GetCapturedStderr();
    vmvga_trace_debug_capture_devices--;
    EXPECT_EQ(host.getdata_calls, VMSVGA3D_DXQUERY_FINISH_POLLS);
    EXPECT_EQ(word(kResultPage, 32), SVGA3D_QUERYSTATE_PENDING);
    EXPECT_NE(out.find("VMVGA-DX-QUERY-FINISH source=FENCE pending=1 result=TIMEOUT"),
              std::string::npos)
        << out;
}

// Inside a command buffer an END does not publish at once, nor does a
// display refresh while the buffer waits part-way: a later BEGIN of the
// same query in it starts the query the guest is already waiting for, and
// the earlier result would be read as that one's. The buffer's end
// publishes the last query's result.
TEST_F(VmvgaDXQueryTest, CommandBufferPublishesOnlyTheLastQuerysResult)
{
    ASSERT_TRUE(define(3, SVGA3D_QUERYTYPE_OCCLUSION));
    ASSERT_TRUE(bind(3, kResultMob, 0));
    // Stands for the buffer the commands come from, running or yielded.
    alignas(64) uint8_t running[256] = {};
    s->cb_active_work = reinterpret_cast<vmsvga_command_buffer_work_s *>(running);
    ASSERT_TRUE(begin(3));
    arrive(3, bytes_of((uint64_t)81));
    ASSERT_TRUE(end(3));
    EXPECT_EQ(word(kResultPage, 0), SVGA3D_QUERYSTATE_PENDING);
    vmsvga3d_process_pending_gb_queries_live(s);
    EXPECT_EQ(word(kResultPage, 0), SVGA3D_QUERYSTATE_PENDING);
    EXPECT_EQ(word(kResultPage, 4), 0xAAAAAAAAu);
    find(kCid, 3)->ready = false;
    ASSERT_TRUE(begin(3));
    ASSERT_TRUE(end(3));
    arrive(3, bytes_of((uint64_t)0));
    vmsvga3d_d3d10_process_pending_queries(s, "CB");
    s->cb_active_work = nullptr;
    EXPECT_EQ(word(kResultPage, 0), SVGA3D_QUERYSTATE_SUCCEEDED);
    EXPECT_EQ(word(kResultPage, 4), 0u);

    // Outside a command buffer END and the refresh publish as before.
    find(kCid, 3)->ready = false;
    ASSERT_TRUE(begin(3));
    arrive(3, bytes_of((uint64_t)5));
    ASSERT_TRUE(end(3));
    EXPECT_EQ(word(kResultPage, 0), SVGA3D_QUERYSTATE_SUCCEEDED);
    EXPECT_EQ(word(kResultPage, 4), 5u);
    find(kCid, 3)->ready = false;
    ASSERT_TRUE(begin(3));
    ASSERT_TRUE(end(3));
    arrive(3, bytes_of((uint64_t)6));
    vmsvga3d_process_pending_gb_queries_live(s);
    EXPECT_EQ(word(kResultPage, 4), 6u);
}

TEST_F(VmvgaDXQueryTest, FailedGetDataAndHintedPredicates)
{
    ASSERT_TRUE(define(4, SVGA3D_QUERYTYPE_PIPELINESTATS));
    ASSERT_TRUE(bind(4, kResultMob, 0));
    ASSERT_TRUE(begin(4));
    find(kCid, 4)->fail_getdata = true;
    EXPECT_FALSE(end(4));
    EXPECT_EQ(word(kResultPage, 0), SVGA3D_QUERYSTATE_FAILED);
    EXPECT_EQ(word(kResultPage, 4), 0xAAAAAAAAu);
    EXPECT_EQ(entry(4).state, VMSVGA3D_DXQUERY_STATE_FINISHED);

    // A predicate with the hint is never polled: its word stays PENDING.
    ASSERT_TRUE(define(5, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 1));
    EXPECT_EQ(find(kCid, 5)->misc, 1u);
    ASSERT_TRUE(bind(5, kResultMob, 64));
    ASSERT_TRUE(begin(5));
    arrive(5, bytes_of((uint32_t)1));
    uint32_t calls = host.getdata_calls;
    ASSERT_TRUE(end(5));
    vmsvga3d_d3d10_process_pending_queries(s, "DISPLAY");
    EXPECT_EQ(host.getdata_calls, calls);
    EXPECT_EQ(word(kResultPage, 64), SVGA3D_QUERYSTATE_PENDING);

    // A query bound to no MOB still finishes; nothing is written.
    ASSERT_TRUE(define(6, SVGA3D_QUERYTYPE_OCCLUSION));
    ASSERT_TRUE(begin(6));
    arrive(6, bytes_of((uint64_t)1));
    ASSERT_TRUE(end(6));
    EXPECT_EQ(entry(6).state, VMSVGA3D_DXQUERY_STATE_FINISHED);
}

TEST_F(VmvgaDXQueryTest, Move)
{
    // Finished: the cached result is written at the new place; the old one
    // is left as it was.
    ASSERT_TRUE(define(7, SVGA3D_QUERYTYPE_OCCLUSION64));
    ASSERT_TRUE(bind(7, kResultMob, 0));
    ASSERT_TRUE(begin(7));
    arrive(7, bytes_of((1ull << 32) + 5));
    ASSERT_TRUE(end(7));
    memset(page(kResultPage), 0xAA, 16);
    ASSERT_TRUE(move(7, kOtherMob, 100));
    EXPECT_EQ(word(kOtherPage, 100), SVGA3D_QUERYSTATE_SUCCEEDED);
    EXPECT_EQ(mob_bytes(kOtherPage, 104, 8), bytes_of((1ull << 32) + 5));
    EXPECT_EQ(word(kResultPage, 0), 0xAAAAAAAAu);
    EXPECT_EQ(entry(7).mobid, kOtherMob);
    EXPECT_EQ(entry(7).offset, 100u);
    EXPECT_EQ(entry(7).state, VMSVGA3D_DXQUERY_STATE_FINISHED);

    // Too small for 4 + 8 bytes: refused, the entry keeps its place.
    EXPECT_FALSE(move(7, kSmallMob, 0));
    EXPECT_EQ(entry(7).mobid, kOtherMob);
    EXPECT_EQ(entry(7).offset, 100u);
    // The exact fit is taken.
    EXPECT_TRUE(move(7, kOtherMob, 4096 - 12));
    EXPECT_EQ(word(kOtherPage, 4096 - 12), SVGA3D_QUERYSTATE_SUCCEEDED);

    // Finished with no completion left on the host: refused, the entry
    // keeps its place.
    ASSERT_TRUE(bind(7, kOtherMob, 100));
    find(kCid, 7)->completion_valid = false;
    EXPECT_FALSE(move(7, kResultMob, 200));
    EXPECT_EQ(entry(7).mobid, kOtherMob);
    EXPECT_EQ(entry(7).offset, 100u);
    EXPECT_EQ(word(kResultPage, 200), 0xAAAAAAAAu);

    // A cached failure moves as FAILED.
    find(kCid, 7)->completion_valid = find(kCid, 7)->completion_failed = true;
    EXPECT_TRUE(move(7, kResultMob, 300));
    EXPECT_EQ(word(kResultPage, 300), SVGA3D_QUERYSTATE_FAILED);

    // Pending: PENDING at the new place, polled at once.
    ASSERT_TRUE(define(8, SVGA3D_QUERYTYPE_OCCLUSION));
    ASSERT_TRUE(bind(8, kResultMob, 400));
    ASSERT_TRUE(end(8));
    ASSERT_TRUE(move(8, kOtherMob, 400));
    EXPECT_EQ(word(kOtherPage, 400), SVGA3D_QUERYSTATE_PENDING);
    arrive(8, bytes_of((uint64_t)3));
    ASSERT_TRUE(move(8, kOtherMob, 500));
    EXPECT_EQ(word(kOtherPage, 500), SVGA3D_QUERYSTATE_SUCCEEDED);
    EXPECT_EQ(word(kOtherPage, 504), 3u);
    EXPECT_EQ(word(kOtherPage, 400), SVGA3D_QUERYSTATE_PENDING);
}

// A MOB destroyed while its query is pending: the sweep drops the result
// with a line and writes nothing where the MOB was.
TEST_F(VmvgaDXQueryTest, MobDestroyedWhilePending)
{
    ASSERT_TRUE(define(9, SVGA3D_QUERYTYPE_OCCLUSION));
    ASSERT_TRUE(bind(9, kOtherMob, 0));
    ASSERT_TRUE(begin(9));
    ASSERT_TRUE(end(9));
    run({SVGA_3D_CMD_DESTROY_GB_MOB, 4, kOtherMob});
    memset(page(kOtherPage), 0x33, 4096);
    arrive(9, bytes_of((uint64_t)12));
    std::string errors =
        guest_errors([&] { vmsvga3d_d3d10_process_pending_queries(s, "DISPLAY"); });
    EXPECT_NE(errors.find("MOB 23 went away; result dropped"), std::string::npos) << errors;
    EXPECT_EQ(entry(9).state, VMSVGA3D_DXQUERY_STATE_FINISHED);
    EXPECT_EQ(word(kOtherPage, 0), 0x33333333u);
    EXPECT_EQ(word(kOtherPage, 4), 0x33333333u);
}

TEST_F(VmvgaDXQueryTest, BindAllAndReadbacks)
{
    // An empty query table: nothing to do.
    run({SVGA_3D_CMD_DX_DEFINE_CONTEXT, 4, 4});
    EXPECT_TRUE(cmd(SVGA_3D_CMD_DX_BIND_ALL_QUERY, {4, kResultMob}));
    // Only entries with a host query are rebound.
    ASSERT_TRUE(define(1, SVGA3D_QUERYTYPE_OCCLUSION));
    ASSERT_TRUE(define(2, SVGA3D_QUERYTYPE_OCCLUSION));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_DESTROY_QUERY, {2}));
    EXPECT_EQ(entry(2).type, 0xFF);
    EXPECT_EQ(entry(2).state, 0xFF);
    EXPECT_TRUE(cmd(SVGA_3D_CMD_DX_BIND_ALL_QUERY, {kCid, kOtherMob}));
    EXPECT_EQ(entry(1).mobid, kOtherMob);
    EXPECT_EQ(entry(2).mobid, kNone);
    EXPECT_FALSE(cmd(SVGA_3D_CMD_DX_BIND_ALL_QUERY, {300, kOtherMob}));
    EXPECT_FALSE(cmd(SVGA_3D_CMD_DX_BIND_ALL_QUERY, {5, kOtherMob}));
    // Readbacks change nothing.
    SVGACOTableDXQueryEntry before = entry(1);
    EXPECT_TRUE(cmd(SVGA_3D_CMD_DX_READBACK_QUERY, {1}));
    EXPECT_TRUE(cmd(SVGA_3D_CMD_DX_READBACK_ALL_QUERY, {kCid}));
    EXPECT_FALSE(cmd(SVGA_3D_CMD_DX_READBACK_ALL_QUERY, {5}));
    SVGACOTableDXQueryEntry after = entry(1);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
}

// ---- Predication ----

TEST_F(VmvgaDXQueryTest, PredicateTruthTable)
{
    ASSERT_TRUE(define(10, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 1));
    ASSERT_TRUE(begin(10));
    ASSERT_TRUE(end(10));
    struct Case {
        uint32_t raw, value;
        bool executed;
    };
    // Executed unless the result equals the value given with it.
    const Case cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true},
                          {1, 1, false}, {7, 0, true}, {7, 2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "raw=" << c.raw << " value=" << c.value);
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {10, c.value}));
        EXPECT_EQ(host.predication.back(), std::make_tuple(10u, true, c.value != 0));
        EXPECT_EQ(context()->shadow.predication.queryID, 10u);
        arrive(10, bytes_of(c.raw));
        bool executed = !c.executed;
        ASSERT_TRUE(vmsvga3d_d3d10_predicate_write_executed_live(s, kCid, context(), &executed));
        EXPECT_EQ(executed, c.executed);
    }
    // Off: no query, and nothing to resolve.
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {kNone, 0}));
    EXPECT_EQ(host.predication.back(), std::make_tuple(kNone, false, false));
    bool executed;
    EXPECT_FALSE(vmsvga3d_d3d10_predicate_write_executed_live(s, kCid, context(), &executed));
}

TEST_F(VmvgaDXQueryTest, PredicatesThatCannotResolve)
{
    // Statistics are no predicate: SET_PREDICATION takes them (the device
    // decides), the resolve refuses them.
    ASSERT_TRUE(define(11, SVGA3D_QUERYTYPE_SOSTATS_STREAM0));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {11, 0}));
    bool executed;
    EXPECT_FALSE(vmsvga3d_d3d10_predicate_write_executed_live(s, kCid, context(), &executed));
    // On vgpu10 a stream query is no predicate at all.
    s->vgpu_generation = VMSVGA_VGPU_10;
    EXPECT_FALSE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {11, 0}));
    s->vgpu_generation = VMSVGA_VGPU_11;

    // A result that never comes: 1000 polls, then failure with the line.
    ASSERT_TRUE(define(12, SVGA3D_QUERYTYPE_STREAMOVERFLOWPREDICATE));
    ASSERT_TRUE(begin(12));
    ASSERT_TRUE(end(12));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {12, 1}));
    host.getdata_calls = 0;
    vmvga_trace_debug_capture_devices++;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vmsvga3d_d3d10_predicate_write_executed_live(s, kCid, context(), &executed));
    std::string out = testing::internal::GetCapturedStderr();
    vmvga_trace_debug_capture_devices--;
    EXPECT_EQ(host.getdata_calls, 1000u);
    EXPECT_NE(out.find("VMVGA-DX-PREDICATE-RESOLVE cid=3 query=12 result=FAIL reason=timeout"),
              std::string::npos)
        << out;
}

// Between its polls the resolve lets the big lock go: a thread waiting for
// it gets it while the predicate is still out.
TEST_F(VmvgaDXQueryTest, ResolveWaitsWithoutTheBigLock)
{
    ASSERT_TRUE(define(15, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 1));
    ASSERT_TRUE(begin(15));
    ASSERT_TRUE(end(15));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {15, 0}));
    arrive(15, bytes_of((uint32_t)1));
    ASSERT_TRUE(bzl_locked());
    std::atomic<bool> other_ran{false};
    host.ready_when = &other_ran;
    std::thread other([&] {
        bzl_lock();
        other_ran = true;
        bzl_unlock();
    });
    bool executed = false;
    bool resolved = vmsvga3d_d3d10_predicate_write_executed_live(s, kCid, context(), &executed);
    if (!other_ran) {
        bzl_unlock();
    }
    other.join();
    if (!bzl_locked()) {
        bzl_lock();
    }
    host.ready_when = nullptr;
    EXPECT_TRUE(resolved);
    EXPECT_TRUE(executed);
    EXPECT_TRUE(other_ran);
    EXPECT_TRUE(bzl_locked());
    EXPECT_FALSE(s->bzl_released.load());
}

TEST_F(VmvgaDXQueryTest, DestroyingThePredicateTurnsHostPredicationOff)
{
    s->svga3d->active_dx_context_id = kCid;
    ASSERT_TRUE(define(13, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 1));
    ASSERT_TRUE(define(14, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 1));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {13, 1}));
    // Another query goes without touching predication.
    host.log.clear();
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_DESTROY_QUERY, {14}));
    EXPECT_EQ(host.log, (std::vector<std::string>{"destroy 14"}));
    EXPECT_EQ(context()->shadow.predication.queryID, 13u);
    // The predicate: host predication off before the host query goes.
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_DESTROY_QUERY, {13}));
    EXPECT_EQ(host.log,
              (std::vector<std::string>{"destroy 14", "predication 4294967295", "destroy 13"}));
    EXPECT_EQ(context()->shadow.predication.queryID, kNone);
    EXPECT_EQ(context()->shadow.predication.value, 0u);

    // Redefining the predicate of a context that is not the active one
    // detaches it without a host call.
    ASSERT_TRUE(define(13, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 1));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {13, 1}));
    s->svga3d->active_dx_context_id = 0;
    host.log.clear();
    ASSERT_TRUE(define(13, SVGA3D_QUERYTYPE_OCCLUSION));
    EXPECT_EQ(host.log, (std::vector<std::string>{"destroy 13", "define 13 d3d=1 misc=0"}));
    EXPECT_EQ(context()->shadow.predication.queryID, kNone);
}

// A query table that grows past fewer entries, or is replaced, drops the
// predicate with it.
TEST_F(VmvgaDXQueryTest, TableChangesDetachThePredicate)
{
    s->svga3d->active_dx_context_id = kCid;
    ASSERT_TRUE(define(1, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 1));
    ASSERT_TRUE(define(5, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE, 1));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {5, 1}));
    // Growing with all entries kept: the predicate stays.
    define_range_mob(30, 40, 8192);
    run({SVGA_3D_CMD_DX_GROW_COTABLE, 16, kCid, 30, SVGA_COTABLE_DXQUERY, 4096});
    EXPECT_EQ(context()->shadow.predication.queryID, 5u);
    // Growing with two entries kept drops entry 5.
    define_range_mob(31, 48, 8192);
    host.predication.clear();
    run({SVGA_3D_CMD_DX_GROW_COTABLE, 16, kCid, 31, SVGA_COTABLE_DXQUERY, 32});
    EXPECT_EQ(context()->shadow.predication.queryID, kNone);
    ASSERT_EQ(host.predication.size(), 1u);
    EXPECT_EQ(host.predication[0], std::make_tuple(kNone, false, false));
    // A new table replaces every entry.
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {1, 0}));
    run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kCid, kTableMob, SVGA_COTABLE_DXQUERY, 0});
    EXPECT_EQ(context()->shadow.predication.queryID, kNone);
}

TEST_F(VmvgaDXQueryTest, PredicationPlan)
{
    VMSVGA3DD3D10PredicationPlan plan;
    EXPECT_EQ(vmsvga3d_d3d10_predication_plan(false, 99, 0, 3, &plan), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_FALSE(plan.enabled);
    EXPECT_TRUE(plan.predicate_value);
    EXPECT_EQ(vmsvga3d_d3d10_predication_plan(true, 4, 1, 0, &plan), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_TRUE(plan.enabled);
    EXPECT_EQ(plan.d3d_query, 5u);
    EXPECT_EQ(plan.misc_flags, 1u);
    EXPECT_EQ(vmsvga3d_d3d10_predication_plan(true, 0, 1, 0, &plan), VMSVGA3D_D3D10_LEVEL_INVALID);
    EXPECT_EQ(vmsvga3d_d3d10_predication_plan(true, 13, 1, 0, &plan), VMSVGA3D_D3D10_LEVEL_11_0);
    EXPECT_EQ(plan.d3d_query, 11u);
    EXPECT_EQ(vmsvga3d_d3d10_predication_plan(true, 16, 0, 0, &plan), VMSVGA3D_D3D10_LEVEL_INVALID);
}

// A renderer without query objects: every query command refuses, a
// DESTROY still clears the entry.
TEST_F(VmvgaDXQueryTest, RendererWithoutQueries)
{
    vmsvga3d_set_renderer(nullptr);
    RecordingRenderer::install();
    // The recording renderer keeps the queries the guest defines and
    // answers predication for the present and vgpu11 rows; without query
    // objects there is none.
    static VMSVGA3DRendererOps without;
    without = *vmsvga3d_get_renderer();
    without.d3d11_query_define = nullptr;
    without.d3d11_query_destroy = nullptr;
    without.d3d11_query_exists = nullptr;
    without.d3d11_set_predication = nullptr;
    without.d3d11_query_pending = nullptr;
    vmsvga3d_set_renderer(&without);
    EXPECT_FALSE(define(1, SVGA3D_QUERYTYPE_OCCLUSION));
    EXPECT_FALSE(begin(1));
    EXPECT_FALSE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {1, 0}));
    EXPECT_TRUE(cmd(SVGA_3D_CMD_DX_DESTROY_QUERY, {1}));
    EXPECT_EQ(entry(1).type, 0xFF);
}
} // namespace
