// Occlusion and event queries of the real renderer on the layer
// (lavapipe): the one query of a legacy context, guest-backed tokens, the
// failures that drop a record, and the bounded wait of a device that never
// answers; an occlusion count of a real draw against OpenGL's.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/d3d9.h"
#include "gl-reference.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "vmvga-d3d9-buffer-fixture.h"

namespace
{

constexpr uint32_t kEvent = 8, kOcclusion = 9;
constexpr uint32_t kBegin = 2, kEnd = 1, kFlush = 1;

class D3D9QueryTest : public D3D9BufferFixture
{
  protected:
    D3D9QueryTest() : D3D9BufferFixture(40) {}
    static unsigned count(const char *method)
    {
        unsigned n = 0;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            n += c.method == method;
        }
        return n;
    }
    unsigned legacy_records() const
    {
        unsigned n = 0;
        for (auto *q = dxvk->d3d9_queries; q; q = q->next) {
            n++;
        }
        return n;
    }
    unsigned gb_records() const
    {
        unsigned n = 0;
        for (auto *q = dxvk->d3d9_gb_queries; q; q = q->next) {
            n++;
        }
        return n;
    }
    void *gb_query(uint64_t token) const
    {
        for (auto *q = dxvk->d3d9_gb_queries; q; q = q->next) {
            if (q->ended && q->token == token) {
                return q->query;
            }
        }
        return nullptr;
    }
    static unsigned occurrences(const std::string &log, const std::string &what)
    {
        unsigned n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            n++;
        }
        return n;
    }
};

// One query per context, whatever type it is begun with; an occlusion
// query over no draw counts 0 samples, an event answers 1.
TEST_F(D3D9QueryTest, LegacyContextKeepsOneQuery)
{
    uint32_t value = 0xdead;
    // The first query goes through the renderer table.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d9_query_begin(dxvk, 3, kOcclusion, kBegin));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d9_query_end(dxvk, 3, kEnd));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d9_query_get_data(dxvk, 3, 4, kFlush, &value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(count("CreateQuery"), 1u);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_query_begin(dxvk, 3, kEvent, kBegin));
    EXPECT_EQ(count("CreateQuery"), 0u) << "the context's first query is reused";
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_query_begin(dxvk, 4, kEvent, kEnd));
    value = 0;
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_query_get_data(dxvk, 4, 4, kFlush, &value));
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(legacy_records(), 2u);
    // Refusals without a call: no record, a size other than 4, no value.
    zuvo_d3d_test::call_log_take();
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_query_end(dxvk, 7, kEnd));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_query_get_data(dxvk, 7, 4, kFlush, &value));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_query_get_data(dxvk, 3, 8, kFlush, &value));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_query_get_data(dxvk, 3, 4, kFlush, nullptr));
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    // A failed Issue drops the record; the next begin makes a new query.
    zuvo_d3d_test::fail_call("IDirect3DQuery9", "Issue", 1, E_FAIL);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_query_end(dxvk, 3, kEnd));
    EXPECT_EQ(legacy_records(), 1u);
    // A failed creation leaves nothing.
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "CreateQuery", 1, E_OUTOFMEMORY);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_query_begin(dxvk, 3, kOcclusion, kBegin));
    EXPECT_EQ(legacy_records(), 1u);
    // An unknown type is refused by the device.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_query_begin(dxvk, 5, 4, kBegin));
    EXPECT_EQ(legacy_records(), 1u);
    vmsvga3d_dxvk_renderer_d3d9_query_context_destroy(dxvk, 4);
    EXPECT_EQ(legacy_records(), 0u);
}

TEST_F(D3D9QueryTest, GuestBackedTokensAndPolls)
{
    uint64_t t1 = 0, t2 = 0;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d9_gb_query_begin(dxvk, 1, kOcclusion, kBegin));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d9_gb_query_end(dxvk, 1, kOcclusion, kEnd, &t1));
    // An end without a begin makes its own query.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_gb_query_end(dxvk, 1, kOcclusion, kEnd, &t2));
    EXPECT_EQ(t1, 1u);
    EXPECT_EQ(t2, 2u);
    EXPECT_EQ(count("CreateQuery"), 2u);
    uint32_t value = 0xdead;
    // Not yet flushed: pending without waiting, and the record stays.
    zuvo_d3d_test::script_pending(gb_query(t1), 1);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_gb_query_poll(dxvk, t1, 4, kFlush, false, &value),
              VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_gb_query_poll(dxvk, t1, 4, kFlush, true, &value),
              VMSVGA3D_D3D9_GB_QUERY_POLL_READY);
    EXPECT_EQ(value, 0u);
    // Answered once: the token is gone.
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_gb_query_poll(dxvk, t1, 4, kFlush, true, &value),
              VMSVGA3D_D3D9_GB_QUERY_POLL_FAILED);
    struct Bad {
        uint64_t token;
        uint32_t size;
        bool value;
    };
    for (const Bad &b : {Bad{0, 4, true}, Bad{99, 4, true}, Bad{t2, 8, true}, Bad{t2, 4, false}}) {
        SCOPED_TRACE(b.token);
        EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_gb_query_poll(dxvk, b.token, b.size, kFlush, true,
                                                            b.value ? &value : nullptr),
                  VMSVGA3D_D3D9_GB_QUERY_POLL_FAILED);
    }
    EXPECT_EQ(gb_records(), 1u) << "refused polls keep the record";
    // The counter starts again at 1 rather than wrap to 0.
    dxvk->d3d9_gb_query_next_token = UINT64_MAX;
    uint64_t t3 = 0;
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_gb_query_end(dxvk, 2, kEvent, kEnd, &t3));
    EXPECT_EQ(t3, 1u);
    // A cancelled token polls as failed.
    vmsvga3d_dxvk_renderer_d3d9_gb_query_cancel(dxvk, t3);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_gb_query_poll(dxvk, t3, 4, kFlush, true, &value),
              VMSVGA3D_D3D9_GB_QUERY_POLL_FAILED);
    // A failed Issue at the end hands out no token and drops the record.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_gb_query_begin(dxvk, 2, kOcclusion, kBegin));
    zuvo_d3d_test::fail_call("IDirect3DQuery9", "Issue", 1, E_FAIL);
    uint64_t t4 = 77;
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_gb_query_end(dxvk, 2, kOcclusion, kEnd, &t4));
    EXPECT_EQ(t4, 0u);
    EXPECT_EQ(gb_records(), 1u);
    // Destroying a context drops its open and ended records alike.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_gb_query_begin(dxvk, 1, kEvent, kBegin));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_gb_query_begin(dxvk, 6, kEvent, kBegin));
    EXPECT_EQ(gb_records(), 3u);
    vmsvga3d_dxvk_renderer_d3d9_query_context_destroy(dxvk, 1);
    EXPECT_EQ(gb_records(), 1u);
    EXPECT_EQ(dxvk->d3d9_gb_queries->cid, 6u);
    // A purge of guest objects drops every query; tokens go on counting.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_query_begin(dxvk, 6, kEvent, kBegin));
    vmsvga3d_dxvk_renderer_reset_guest_objects(dxvk, false);
    EXPECT_EQ(gb_records(), 0u);
    EXPECT_EQ(legacy_records(), 0u);
    uint64_t t5 = 0;
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_gb_query_end(dxvk, 6, kEvent, kEnd, &t5));
    EXPECT_EQ(t5, 2u);
}

// A device that never answers: each waiting fetch fails after the limit
// with one TIMEOUT line, and the record is dropped. The wait runs on its
// own thread, as a vCPU thread runs the adapter, while the emulator's main
// loop on this one keeps firing its timer.
TEST_F(D3D9QueryTest, WaitOnADeviceThatNeverAnswersIsBounded)
{
    // The default limit, long enough for the loop to run on a loaded host.
    EXPECT_EQ(dxvk->d3d9_query_wait_limit_ms, 1000u);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_query_begin(dxvk, 3, kOcclusion, kBegin));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_query_end(dxvk, 3, kEnd));
    uint64_t token = 0;
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_gb_query_end(dxvk, 2, kOcclusion, kEnd, &token));
    zuvo_d3d_test::script_pending(dxvk->d3d9_queries->query, 0xFFFFFFFFu);
    zuvo_d3d_test::script_pending(gb_query(token), 0xFFFFFFFFu);
    // Without waiting the guest-backed poll only says pending.
    uint32_t value = 0;
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_gb_query_poll(dxvk, token, 4, kFlush, false, &value),
              VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING);

    // The emulator's main loop on this thread, with a timer that rearms
    // itself every 5 ms.
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
    struct Ticker {
        ZUVOTimer *timer = nullptr;
        std::atomic<unsigned> ticks{0};
    } ticker;
    ticker.timer = timer_new_ms(
        ZUVO_CLOCK_REALTIME,
        [](void *p) {
            auto *t = static_cast<Ticker *>(p);
            ++t->ticks;
            timer_mod(t->timer, zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + 5);
        },
        &ticker);
    timer_mod(ticker.timer, zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + 5);
    std::atomic<unsigned> ticks_at_start{0}, ticks_at_end{0};
    std::atomic<bool> done{false};
    bool legacy = true;
    VMSVGA3DD3D9GBQueryPollResult polled = VMSVGA3D_D3D9_GB_QUERY_POLL_READY;
    testing::internal::CaptureStderr();
    std::thread waiter([&] {
        ticks_at_start = ticker.ticks.load();
        legacy = vmsvga3d_dxvk_renderer_d3d9_query_get_data(dxvk, 3, 4, kFlush, &value);
        polled = vmsvga3d_dxvk_renderer_d3d9_gb_query_poll(dxvk, token, 4, kFlush, true, &value);
        ticks_at_end = ticker.ticks.load();
        done = true;
    });
    bzl_lock();
    while (!done) {
        main_loop_wait(false);
    }
    bzl_unlock();
    waiter.join();
    std::string log = testing::internal::GetCapturedStderr();
    timer_free(ticker.timer);

    EXPECT_FALSE(legacy);
    EXPECT_EQ(polled, VMSVGA3D_D3D9_GB_QUERY_POLL_FAILED);
    EXPECT_GT(ticks_at_end.load(), ticks_at_start.load()) << "the main loop ran during the wait";
    EXPECT_EQ(occurrences(log, "VMVGA-D3D9-DXVK result=TIMEOUT operation=QueryGetData"), 1u) << log;
    EXPECT_EQ(occurrences(log, "VMVGA-D3D9-DXVK result=TIMEOUT operation=GBQueryPoll"), 1u) << log;
    EXPECT_EQ(legacy_records(), 0u);
    EXPECT_EQ(gb_records(), 0u);
}

// A quad over 100 x 50 pixels of a 256 x 256 target, drawn on the
// renderer's own device between the legacy context's begin and end,
// counts the samples OpenGL's GL_SAMPLES_PASSED counts for the same quad.
TEST_F(D3D9QueryTest, OcclusionCountOfADrawMatchesOpenGL)
{
    constexpr uint32_t kSize = 256;
    const float x0 = 40, y0 = 60, x1 = 140, y1 = 110;
    auto ndc_x = [](float x) { return x / kSize * 2 - 1; };
    auto ndc_y = [](float y) { return 1 - y / kSize * 2; };
    uint64_t gl_count = 0;
    std::string why;
    ASSERT_TRUE(gl_reference::samples_passed(kSize, kSize, ndc_x(x0), ndc_y(y0), ndc_x(x1),
                                             ndc_y(y1), &gl_count, &why))
        << why;
    EXPECT_EQ(gl_count, 5000u);

    auto *device = static_cast<IDirect3DDevice9 *>(dxvk->d3d9_device);
    ASSERT_NE(device, nullptr);
    IDirect3DSurface9 *target = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(kSize, kSize, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0,
                                         FALSE, &target, nullptr),
              D3D_OK);
    ASSERT_EQ(device->SetRenderTarget(0, target), D3D_OK);
    ASSERT_EQ(device->SetDepthStencilSurface(nullptr), D3D_OK);
    device->SetRenderState(7, 0);   // ZENABLE off
    device->SetRenderState(137, 0); // LIGHTING off
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff000000, 1, 0), D3D_OK);
    struct ScreenVertex {
        float x, y, z, rhw;
        D3DCOLOR diffuse;
    };
    const ScreenVertex quad[4] = {{x0, y0, 0, 1, 0xffffffff},
                                  {x1, y0, 0, 1, 0xffffffff},
                                  {x0, y1, 0, 1, 0xffffffff},
                                  {x1, y1, 0, 1, 0xffffffff}};
    ASSERT_EQ(device->SetFVF(0x004 | 0x040), D3D_OK);

    // The legacy query, then a guest-backed one over the same draw.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_query_begin(dxvk, 3, kOcclusion, kBegin));
    ASSERT_EQ(device->DrawPrimitiveUP(5, 2, quad, sizeof(ScreenVertex)), D3D_OK);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_query_end(dxvk, 3, kEnd));
    uint32_t value = 0;
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_query_get_data(dxvk, 3, 4, kFlush, &value));
    EXPECT_EQ(value, gl_count);

    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_gb_query_begin(dxvk, 1, kOcclusion, kBegin));
    ASSERT_EQ(device->DrawPrimitiveUP(5, 2, quad, sizeof(ScreenVertex)), D3D_OK);
    uint64_t token = 0;
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d9_gb_query_end(dxvk, 1, kOcclusion, kEnd, &token));
    value = 0;
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_gb_query_poll(dxvk, token, 4, kFlush, true, &value),
              VMSVGA3D_D3D9_GB_QUERY_POLL_READY);
    EXPECT_EQ(value, gl_count);
    target->Release();
}

} // namespace
