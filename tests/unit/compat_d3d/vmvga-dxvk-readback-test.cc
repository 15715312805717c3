// Screen readback rings of the real renderer on the real layer (lavapipe):
// rendered content read back into a scan-out buffer pixel for pixel, the
// rectangle checks, merged rectangles, a full ring, dropped older
// readbacks, the bounded wait, the mailbox of a retired readback, and the
// Direct3D 11 ring with its readback formats and the BGR32 conversion.
// "Not yet" is driven by the layer's pending scripts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "tests/unit/test-util.h"
#include "util/error.h"

namespace
{

constexpr uint32_t ARGB = 21; // D3DFMT_A8R8G8B8
constexpr uint32_t W = 64, H = 48;
constexpr uint8_t SENTINEL = 0xA5;

using Rect = VMSVGA3DD3D9Rect;
using Slot = VMSVGA3DDxvkScreenReadbackSlot;

typedef HRESULT (*ClearFn)(void *self, DWORD count, const D3DRECT *rects, DWORD flags,
                           D3DCOLOR color, float z, DWORD stencil);
typedef HRESULT (*QueryGetDataFn)(void *self, void *data, DWORD size, DWORD flags);

// A pattern no two pixels share: byte i of the image.
uint8_t pattern_byte(uint32_t i)
{
    return uint8_t(i * 7 + (i >> 8) * 13 + 1);
}

// A scan-out buffer: the source's size with a wider pitch, filled with
// SENTINEL so that bytes outside the rectangles show any stray write.
struct Scanout {
    uint32_t pitch;
    uint32_t rows;
    uint32_t bpp;
    std::vector<uint8_t> bytes;
    Scanout(uint32_t width, uint32_t height, uint32_t bytes_per_pixel, uint32_t pad = 16)
        : pitch(width * bytes_per_pixel + pad), rows(height), bpp(bytes_per_pixel),
          bytes(size_t(pitch) * height, SENTINEL)
    {
    }
    VMSVGA3DScreenReadbackTarget target() { return {bytes.data(), bpp, pitch, bytes.size()}; }
    const uint8_t *at(uint32_t x, uint32_t y) const
    {
        return bytes.data() + size_t(y) * pitch + size_t(x) * bpp;
    }
};

bool inside(const std::vector<Rect> &rects, uint32_t x, uint32_t y)
{
    for (const Rect &r : rects) {
        if (int32_t(x) >= r.left && int32_t(x) < r.right && int32_t(y) >= r.top &&
            int32_t(y) < r.bottom) {
            return true;
        }
    }
    return false;
}

class VmvgaDxvkReadbackTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_d3d_test::reset();
        Error *err = nullptr;
        dxvk = vmsvga3d_dxvk_renderer_create(0, 0, false, &err);
        ASSERT_NE(dxvk, nullptr) << (err ? error_get_pretty(err) : "");
        host = vmsvga3d_dxvk_renderer_surface_create(dxvk, 7);
        ASSERT_NE(host, nullptr);
    }
    void TearDown() override
    {
        if (host && host->d3d11_resource) {
            vmsvga3d_dxvk_release(&host->d3d11_resource);
        }
        vmsvga3d_dxvk_renderer_surface_destroy(host);
        vmsvga3d_dxvk_renderer_destroy(dxvk);
        zuvo_d3d_test::reset();
    }

    // A W x H render target holding the pattern, with RENDERED cleared
    // to COLOUR on the device.
    void make_d3d9_frame(const D3DRECT *rendered = nullptr, D3DCOLOR colour = 0)
    {
        VMSVGA3DD3D9ResourcePlan plan = {};
        plan.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
        VMSVGA3DD3D9CreateDesc &d = plan.primary;
        d.valid = true;
        d.resource_type = 1;
        d.width = W;
        d.height = H;
        d.depth = 1;
        d.levels = 1;
        d.usage = 1;
        d.format = ARGB;
        ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
        frame.assign(size_t(W) * H * 4, 0);
        for (uint32_t i = 0; i < frame.size(); i++) {
            frame[i] = pattern_byte(i);
        }
        ASSERT_TRUE(vmsvga3d_dxvk_surface_upload_level(dxvk, host, 0, frame.data(), W * 4, H, 1,
                                                       W * H * 4));
        if (rendered) {
            ASSERT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk, 0, host, 0));
            ClearFn clear = nullptr;
            ASSERT_TRUE(VMSVGA3D_DXVK_METHOD(clear, dxvk->d3d9_device, IDirect3DDevice9, Clear));
            ASSERT_EQ(clear(dxvk->d3d9_device, 1, rendered, D3DCLEAR_TARGET, colour, 1.0f, 0),
                      S_OK);
            for (long y = rendered->y1; y < rendered->y2; y++) {
                for (long x = rendered->x1; x < rendered->x2; x++) {
                    uint8_t *p = &frame[(size_t(y) * W + x) * 4];
                    p[0] = uint8_t(colour);
                    p[1] = uint8_t(colour >> 8);
                    p[2] = uint8_t(colour >> 16);
                    p[3] = uint8_t(colour >> 24);
                }
            }
        }
    }

    VMSVGA3DDxvkScreenReadbackSubmitResult submit9(const std::vector<Rect> &rects,
                                                   uint64_t *sequence = nullptr, uint32_t width = W,
                                                   uint32_t height = H)
    {
        uint64_t seq = 0;
        auto r = vmsvga3d_dxvk_renderer_d3d9_screen_readback_submit(
            dxvk, host, 0, rects.data(), uint32_t(rects.size()), width, height, 4, &seq);
        if (sequence) {
            *sequence = seq;
        }
        return r;
    }

    VMSVGA3DDxvkScreenReadbackPollResult poll9(Scanout &out, bool wait, std::vector<Rect> *rects,
                                               uint64_t *sequence, uint64_t min_sequence = 0,
                                               uint32_t capacity = 32)
    {
        VMSVGA3DScreenReadbackTarget t = out.target();
        Rect got[32];
        uint32_t count = 0;
        auto r = vmsvga3d_dxvk_renderer_d3d9_screen_readback_poll(
            dxvk, host, wait, &t, got, capacity, &count, min_sequence, sequence);
        if (rects) {
            rects->assign(got, got + count);
        }
        return r;
    }

    struct Retired {
        VMSVGA3DDxvkScreenReadbackPollResult result;
        std::vector<Rect> rects;
        uint32_t sid;
        uint64_t sequence;
    };
    // The Direct3D 9 mailbox polled into OUT, a DW x DH destination.
    Retired retired_poll(Scanout &out, uint32_t dw, uint32_t dh, bool wait = true,
                         uint32_t capacity = 32)
    {
        VMSVGA3DScreenReadbackTarget t = out.target();
        Rect got[32];
        uint32_t count = 0;
        Retired r = {};
        r.result = vmsvga3d_dxvk_renderer_retired_screen_readback_poll(
            dxvk, 9, wait, &t, dw, dh, got, capacity, &count, &r.sid, &r.sequence);
        r.rects.assign(got, got + count);
        return r;
    }

    // Waits (test-side, no time limit) until the event query of SLOT has
    // really completed on the device.
    static void settle(const Slot &slot)
    {
        QueryGetDataFn get = nullptr;
        ASSERT_TRUE(VMSVGA3D_DXVK_METHOD(get, slot.query, IDirect3DQuery9, GetData));
        DWORD v = 0;
        while (get(slot.query, &v, sizeof(v), D3DGETDATA_FLUSH) == S_FALSE) {
        }
    }

    // Every pixel inside RECTS equals the frame's, every byte outside is
    // untouched.
    void expect_frame(const Scanout &out, const std::vector<Rect> &rects)
    {
        for (uint32_t y = 0; y < out.rows; y++) {
            for (uint32_t x = 0; x < out.pitch / 4; x++) {
                const uint8_t *p = out.bytes.data() + size_t(y) * out.pitch + size_t(x) * 4;
                if (x < W && inside(rects, x, y)) {
                    ASSERT_EQ(memcmp(p, &frame[(size_t(y) * W + x) * 4], 4), 0)
                        << "pixel " << x << "," << y;
                } else {
                    ASSERT_EQ(p[0] & p[1] & p[2] & p[3], SENTINEL) << "stray " << x << "," << y;
                    ASSERT_EQ(p[0] | p[1] | p[2] | p[3], SENTINEL) << "stray " << x << "," << y;
                }
            }
        }
    }

    VMSVGA3DDxvk *dxvk = nullptr;
    VMSVGA3DDxvkSurface *host = nullptr;
    std::vector<uint8_t> frame;
};

// A rendered frame reaches the scan-out buffer pixel for pixel, only
// inside the submitted rectangles.
TEST_F(VmvgaDxvkReadbackTest, RenderedRectanglesReachTheScanoutExactly)
{
    D3DRECT rendered = {10, 5, 40, 30};
    make_d3d9_frame(&rendered, 0xFF336699u);
    std::vector<Rect> rects = {{2, 3, 20, 11}, {30, 20, 63, 47}, {0, 40, 5, 48}};
    uint64_t seq = 0;
    ASSERT_EQ(submit9(rects, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    EXPECT_EQ(seq, 1u);
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(host));
    // The device copied only the bounding box.
    EXPECT_EQ(host->d3d9_screen_readback[0].width, 63u);
    EXPECT_EQ(host->d3d9_screen_readback[0].height, 45u);
    Scanout out(W, H, 4);
    std::vector<Rect> got;
    uint64_t done = 0;
    ASSERT_EQ(poll9(out, true, &got, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
    EXPECT_EQ(done, 1u);
    ASSERT_EQ(got.size(), rects.size());
    for (size_t i = 0; i < rects.size(); i++) {
        EXPECT_EQ(memcmp(&got[i], &rects[i], sizeof(Rect)), 0);
    }
    expect_frame(out, rects);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(host));
    // Nothing left: idle; the slot keeps its objects for the next submit.
    EXPECT_EQ(poll9(out, false, nullptr, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE);
    void *rt = host->d3d9_screen_readback[0].render_target;
    EXPECT_NE(rt, nullptr);
    ASSERT_EQ(submit9(rects, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(host->d3d9_screen_readback[0].render_target, rt);
}

// Bad rectangle lists fail the submit and leave the ring as it was; so
// does a destination too small for a rectangle at poll time.
TEST_F(VmvgaDxvkReadbackTest, BadRectanglesFailAndLeaveTheRingUnchanged)
{
    make_d3d9_frame();
    struct Case {
        const char *name;
        std::vector<Rect> rects;
        uint32_t width, height;
    };
    std::vector<Rect> many(33, Rect{0, 0, 1, 1});
    const std::vector<Case> cases = {
        {"33 rectangles", many, W, H},
        {"none", {}, W, H},
        {"left = right", {{4, 4, 4, 8}}, W, H},
        {"top = bottom", {{4, 4, 8, 4}}, W, H},
        {"negative left", {{-1, 0, 8, 8}}, W, H},
        {"negative top", {{0, -2, 8, 8}}, W, H},
        {"right beyond", {{0, 0, W + 1, 8}}, W, H},
        {"bottom beyond", {{0, 0, 8, H + 1}}, W, H},
        {"good then bad", {{0, 0, 8, 8}, {9, 9, 9, 10}}, W, H},
        {"no source", {{0, 0, 1, 1}}, 0, H},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t seq = 99;
        EXPECT_EQ(submit9(c.rects, &seq, c.width, c.height),
                  VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED);
        EXPECT_EQ(seq, 0u);
        EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(host));
        EXPECT_EQ(host->d3d9_screen_readback_sequence, 0u);
    }
    // 32 is the limit, not 33.
    std::vector<Rect> limit(32, Rect{0, 0, 1, 1});
    EXPECT_EQ(submit9(limit), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    // A destination that shrank: the rectangle does not fit the buffer, the
    // poll fails without writing past it and the readback stays pending.
    Scanout small(4, 1, 4, 0);
    small.bytes.resize(small.bytes.size() + 0);
    std::vector<Rect> wide = {{0, 0, 32, 4}};
    vmsvga3d_dxvk_renderer_screen_readback_discard(host);
    ASSERT_EQ(submit9(wide), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    uint64_t done = 0;
    EXPECT_EQ(poll9(small, true, nullptr, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED);
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(host));
    // Too few places for the rectangles: failed, still pending.
    Scanout out(W, H, 4);
    EXPECT_EQ(poll9(out, true, nullptr, &done, 0, 0), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED);
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(host));
    // Bytes per pixel that do not match the submit: failed.
    Scanout two(W, H, 2);
    EXPECT_EQ(poll9(two, true, nullptr, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED);
    std::vector<Rect> got;
    ASSERT_EQ(poll9(out, true, &got, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
    expect_frame(out, wide);
}

// A submit while another readback is pending reads back one merged
// rectangle covering both, so the newest covers everything in flight; a
// pending readback of another source size refuses the submit.
TEST_F(VmvgaDxvkReadbackTest, NewRectangleWhilePendingIsMergedIntoOne)
{
    make_d3d9_frame();
    uint64_t first = 0, second = 0;
    ASSERT_EQ(submit9({{2, 2, 10, 10}}, &first), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    zuvo_d3d_test::script_pending(host->d3d9_screen_readback[0].query, 1000);
    vmvga_trace_debug_capture_devices = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(submit9({{40, 30, 50, 40}}, &second), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    std::string log = testing::internal::GetCapturedStderr();
    vmvga_trace_debug_capture_devices = 0;
    EXPECT_NE(log.find("backend=d3d9 phase=submit sid=7 seq=2 slot=1 rects=1 source-rects=1 "
                       "cumulative=1 bbox=2,2/48x38"),
              std::string::npos)
        << log;
    const Slot &s = host->d3d9_screen_readback[1];
    ASSERT_TRUE(s.pending);
    ASSERT_EQ(s.rect_count, 1u);
    EXPECT_EQ(s.rects[0].left, 2);
    EXPECT_EQ(s.rects[0].top, 2);
    EXPECT_EQ(s.rects[0].right, 50);
    EXPECT_EQ(s.rects[0].bottom, 40);
    // Another source size while these are pending: refused, ring unchanged.
    EXPECT_EQ(submit9({{0, 0, 4, 4}}, nullptr, W / 2, H / 2),
              VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED);
    EXPECT_FALSE(host->d3d9_screen_readback[2].pending);
    // The newer readback's success drops the older one.
    Scanout out(W, H, 4);
    std::vector<Rect> got;
    uint64_t done = 0;
    ASSERT_EQ(poll9(out, true, &got, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
    EXPECT_EQ(done, second);
    expect_frame(out, {{2, 2, 50, 40}});
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(host));
    EXPECT_EQ(host->d3d9_screen_readback[0].rect_count, 0u);
}

// Three readbacks running make the ring busy; once the oldest has
// completed it is reaped and its slot reused.
TEST_F(VmvgaDxvkReadbackTest, FullRingIsBusyUntilTheOldestIsReaped)
{
    make_d3d9_frame();
    uint64_t seq = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(submit9({{i, i, i + 4, i + 4}}, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
        zuvo_d3d_test::script_pending(host->d3d9_screen_readback[i].query, 1000);
    }
    EXPECT_EQ(seq, 3u);
    EXPECT_EQ(submit9({{0, 0, 8, 8}}, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_BUSY);
    EXPECT_EQ(seq, 0u);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(host->d3d9_screen_readback[i].pending);
    }
    // The oldest completes (the scripts are forgotten; its copy has run).
    zuvo_d3d_test::reset();
    settle(host->d3d9_screen_readback[0]);
    ASSERT_EQ(submit9({{0, 0, 8, 8}}, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    EXPECT_EQ(seq, 4u);
    EXPECT_EQ(host->d3d9_screen_readback[0].sequence, 4u);
    EXPECT_EQ(host->d3d9_screen_readback[1].sequence, 2u);
    EXPECT_EQ(host->d3d9_screen_readback[2].sequence, 3u);
    // Polls that ask for sequence 5 and up see nothing.
    Scanout out(W, H, 4);
    uint64_t done = 0;
    EXPECT_EQ(poll9(out, true, nullptr, &done, 5), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE);
    std::vector<Rect> got;
    ASSERT_EQ(poll9(out, true, &got, &done, 4), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
    EXPECT_EQ(done, 4u);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(host));
}

// Without waiting: pending while the render-target copy runs, then the
// second copy is issued once, and a later poll copies the pixels.
TEST_F(VmvgaDxvkReadbackTest, PollWithoutWaitingStagesThenCopies)
{
    make_d3d9_frame();
    std::vector<Rect> rects = {{8, 8, 24, 16}};
    ASSERT_EQ(submit9(rects), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    Slot &s = host->d3d9_screen_readback[0];
    zuvo_d3d_test::script_pending(s.query, 1);
    Scanout out(W, H, 4);
    uint64_t done = 0;
    EXPECT_EQ(poll9(out, false, nullptr, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING);
    EXPECT_FALSE(s.d3d9_staging_submitted);
    EXPECT_EQ(out.bytes, std::vector<uint8_t>(out.bytes.size(), SENTINEL));
    zuvo_d3d_test::call_log_enable(true);
    std::vector<Rect> got;
    VMSVGA3DDxvkScreenReadbackPollResult r;
    int polls = 0;
    do {
        r = poll9(out, false, &got, &done);
        polls++;
        if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING) {
            g_thread_yield();
        }
    } while (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING);
    ASSERT_EQ(r, VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
    unsigned copies = 0;
    for (const auto &c : zuvo_d3d_test::call_log_take()) {
        copies += c.method == "GetRenderTargetData";
    }
    zuvo_d3d_test::call_log_enable(false);
    EXPECT_EQ(copies, 1u) << polls << " polls";
    expect_frame(out, rects);
}

// A waiting poll whose readback never completes gives up after the
// renderer's limit with one TIMEOUT line, fails, and keeps the readback.
TEST_F(VmvgaDxvkReadbackTest, WaitingPollOnAStuckReadbackFailsAfterTheLimit)
{
    make_d3d9_frame();
    ASSERT_EQ(submit9({{0, 0, 8, 8}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    zuvo_d3d_test::script_pending(host->d3d9_screen_readback[0].query, 0xFFFFFFFFu);
    dxvk->screen_readback_wait_limit_ms = 20;
    Scanout out(W, H, 4);
    uint64_t done = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(poll9(out, true, nullptr, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("TIMEOUT"), std::string::npos) << log;
    EXPECT_EQ(log.find("TIMEOUT"), log.rfind("TIMEOUT")) << log;
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(host));
    // The Direct3D 9 quiesce's discard of completed readbacks sees it
    // still running, and a retire moves it nonetheless.
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_discard_completed(dxvk, host, &done),
              VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING);
}

// Completed readbacks are discarded without copying; the counter starts
// again.
TEST_F(VmvgaDxvkReadbackTest, DiscardOfCompletedReadbacksReleasesTheRing)
{
    make_d3d9_frame();
    uint64_t seq = 0, done = 0;
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_discard_completed(dxvk, host, &done),
              VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE);
    ASSERT_EQ(submit9({{0, 0, 8, 8}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    ASSERT_EQ(submit9({{8, 8, 16, 16}}, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    settle(host->d3d9_screen_readback[1]);
    ASSERT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_discard_completed(dxvk, host, &done),
              VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
    EXPECT_EQ(done, seq);
    for (const Slot &s : host->d3d9_screen_readback) {
        EXPECT_FALSE(s.pending);
        EXPECT_EQ(s.query, nullptr);
        EXPECT_EQ(s.render_target, nullptr);
    }
    EXPECT_EQ(host->d3d9_screen_readback_sequence, 0u);
    ASSERT_EQ(submit9({{0, 0, 8, 8}}, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    EXPECT_EQ(seq, 1u);
}

// Retiring moves the pending readbacks into the mailbox: the ring is
// empty, every submit is busy until the retired poll, which copies the
// newest frame clipped to a destination that shrank.
TEST_F(VmvgaDxvkReadbackTest, RetireAndMailboxOnASurfaceSwitch)
{
    D3DRECT rendered = {0, 0, W, H};
    make_d3d9_frame(&rendered, 0xFF102030u);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(dxvk, host, 5),
              VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_IDLE);
    uint64_t seq = 0;
    ASSERT_EQ(submit9({{0, 0, 10, 10}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    zuvo_d3d_test::script_pending(host->d3d9_screen_readback[0].query, 1000);
    std::vector<Rect> rects = {{4, 4, 40, 20}, {30, 30, 60, 44}, {50, 2, 60, 8}};
    ASSERT_EQ(submit9(rects, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    zuvo_d3d_test::reset();
    ASSERT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(dxvk, host, 5),
              VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(host));
    EXPECT_EQ(vmsvga3d_dxvk_renderer_retired_screen_readback_count(dxvk, 9), 1u);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_retired_screen_readback_count(dxvk, 11), 0u);
    uint64_t bytes = 0;
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_retired_screen_readback_peek_bytes(dxvk, 9, &bytes));
    EXPECT_EQ(bytes, uint64_t(60) * 44 * 4); // the newest slot's merged box
    // Occupied mailbox: submits of any surface and retires are busy.
    EXPECT_EQ(submit9({{0, 0, 4, 4}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_BUSY);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(dxvk, host, 6),
              VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_BUSY);
    // The mode shrank to 48 x 24 between retire and poll.
    const uint32_t dw = 48, dh = 24;
    Scanout out(dw, dh, 4, 0);
    Retired r = retired_poll(out, dw, dh);
    ASSERT_EQ(r.result, VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
    EXPECT_EQ(r.sid, 5u);
    EXPECT_EQ(r.sequence, seq);
    // The merged rectangle (0,0)-(60,44) clipped to the destination.
    ASSERT_EQ(r.rects.size(), 1u);
    const std::vector<Rect> &got = r.rects;
    EXPECT_EQ(got[0].left, 0);
    EXPECT_EQ(got[0].top, 0);
    EXPECT_EQ(got[0].right, int32_t(dw));
    EXPECT_EQ(got[0].bottom, int32_t(dh));
    for (uint32_t y = 0; y < dh; y++) {
        ASSERT_EQ(memcmp(out.at(0, y), &frame[size_t(y) * W * 4], dw * 4), 0) << y;
    }
    EXPECT_EQ(vmsvga3d_dxvk_renderer_retired_screen_readback_count(dxvk, 9), 0u);
    EXPECT_EQ(submit9({{0, 0, 4, 4}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    r = retired_poll(out, dw, dh, false);
    ASSERT_EQ(r.result, VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE);
    EXPECT_EQ(r.sid, 0xFFFFFFFFu);
}

// A retired rectangle that starts outside the destination is skipped;
// one over the edge is clipped.
TEST_F(VmvgaDxvkReadbackTest, RetiredPollClipsAndSkipsRectangles)
{
    make_d3d9_frame();
    std::vector<Rect> rects = {{40, 0, 64, 8}, {0, 30, 16, 40}, {4, 4, 8, 8}};
    ASSERT_EQ(submit9(rects), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    ASSERT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(dxvk, host, 3),
              VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED);
    const uint32_t dw = 48, dh = 24;
    Scanout out(dw, dh, 4, 0);
    Retired r = retired_poll(out, dw, dh);
    ASSERT_EQ(r.result, VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
    ASSERT_EQ(r.rects.size(), 2u);
    const std::vector<Rect> &got = r.rects;
    EXPECT_EQ(got[0].left, 40);
    EXPECT_EQ(got[0].right, 48);
    EXPECT_EQ(got[0].bottom, 8);
    EXPECT_EQ(got[1].left, 4);
    EXPECT_EQ(got[1].right, 8);
    for (uint32_t y = 0; y < dh; y++) {
        for (uint32_t x = 0; x < dw; x++) {
            bool in = (x >= 40 && y < 8) || (x >= 4 && x < 8 && y >= 4 && y < 8);
            if (in) {
                ASSERT_EQ(memcmp(out.at(x, y), &frame[(size_t(y) * W + x) * 4], 4), 0);
            } else {
                ASSERT_EQ(out.at(x, y)[0], SENTINEL) << x << "," << y;
            }
        }
    }
    // Too small a rectangle capacity empties the mailbox and fails.
    ASSERT_EQ(submit9(rects), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    ASSERT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(dxvk, host, 3),
              VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED);
    EXPECT_EQ(retired_poll(out, dw, dh, true, 2).result, VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_retired_screen_readback_count(dxvk, 9), 0u);
}

// The retire budget: pending readbacks needing more than 256 MiB of
// render target plus staging are busy and nothing moves.
TEST_F(VmvgaDxvkReadbackTest, RetireOverTheBudgetIsBusy)
{
    make_d3d9_frame();
    ASSERT_EQ(submit9({{0, 0, 8, 8}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    Slot &s = host->d3d9_screen_readback[0];
    const uint32_t w = s.width, h = s.height;
    struct Case {
        uint32_t width, height;
        VMSVGA3DDxvkScreenReadbackRetireResult result;
    };
    // 2 x 8192 x 4096 x 4 is exactly the limit; a row more is over it.
    const std::vector<Case> cases = {
        {8192, 4097, VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_BUSY},
        {0xFFFFFFFFu, 0xFFFFFFFFu, VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_FAILED},
        {8192, 4096, VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.height);
        s.width = c.width;
        s.height = c.height;
        EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(dxvk, host, 1),
                  c.result);
        if (c.result != VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED) {
            EXPECT_TRUE(s.pending);
            EXPECT_EQ(vmsvga3d_dxvk_renderer_retired_screen_readback_count(dxvk, 9), 0u);
        }
    }
    (void)w;
    (void)h;
    // The mailbox holds the slot with its forged size; discarding it
    // releases its objects without a copy.
    EXPECT_EQ(vmsvga3d_dxvk_renderer_retired_screen_readback_count(dxvk, 9), 1u);
    vmsvga3d_dxvk_renderer_retired_screen_readback_discard(dxvk, 9);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_retired_screen_readback_count(dxvk, 9), 0u);
}

// Destroying the renderer with a full mailbox and pending readbacks
// releases them (the leak checker and the layer's live-object count see
// it in the sanitizer build).
TEST_F(VmvgaDxvkReadbackTest, DestroyReleasesMailboxAndRings)
{
    make_d3d9_frame();
    ASSERT_EQ(submit9({{0, 0, 8, 8}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    ASSERT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(dxvk, host, 1),
              VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED);
    ASSERT_EQ(submit9({{0, 0, 8, 8}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_BUSY);
    vmsvga3d_dxvk_renderer_retired_screen_readback_discard(dxvk, 9);
    ASSERT_EQ(submit9({{0, 0, 8, 8}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    ASSERT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(dxvk, host, 1),
              VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED);
    ASSERT_EQ(submit9({{0, 0, 8, 8}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_BUSY);
    vmsvga3d_dxvk_screen_readbacks_release_all(dxvk);
    EXPECT_EQ(dxvk->d3d9_retired_screen_readback, nullptr);
    ASSERT_EQ(submit9({{0, 0, 8, 8}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    vmsvga3d_dxvk_renderer_destroy(dxvk);
    dxvk = nullptr;
    for (const Slot &s : host->d3d9_screen_readback) {
        EXPECT_EQ(s.query, nullptr);
        EXPECT_EQ(s.staging, nullptr);
    }
    host->renderer = nullptr;
}

// A failing device call fails the submit and leaves no half-made slot; a
// failing second copy or lock fails the poll and keeps the readback.
TEST_F(VmvgaDxvkReadbackTest, DeviceFailuresLeaveNoPartialState)
{
    make_d3d9_frame();
    struct Case {
        const char *interface, *method;
    };
    const std::vector<Case> submits = {
        {"IDirect3DDevice9", "CreateRenderTarget"},
        {"IDirect3DDevice9", "CreateOffscreenPlainSurface"},
        {"IDirect3DDevice9", "CreateQuery"},
        {"IDirect3DDevice9", "StretchRect"},
        {"IDirect3DQuery9", "Issue"},
    };
    for (const Case &c : submits) {
        SCOPED_TRACE(c.method);
        zuvo_d3d_test::fail_call(c.interface, c.method, 1, E_FAIL);
        uint64_t seq = 7;
        EXPECT_EQ(submit9({{0, 0, 8, 8}}, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED);
        EXPECT_EQ(seq, 0u);
        const Slot &s = host->d3d9_screen_readback[0];
        EXPECT_FALSE(s.pending);
        EXPECT_EQ(s.render_target, nullptr);
        EXPECT_EQ(s.staging, nullptr);
        EXPECT_EQ(s.query, nullptr);
        zuvo_d3d_test::reset();
    }
    const std::vector<Case> polls = {
        {"IDirect3DDevice9", "GetRenderTargetData"},
        {"IDirect3DSurface9", "LockRect"},
    };
    Scanout out(W, H, 4);
    for (const Case &c : polls) {
        SCOPED_TRACE(c.method);
        vmsvga3d_dxvk_renderer_screen_readback_discard(host);
        ASSERT_EQ(submit9({{0, 0, 8, 8}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
        zuvo_d3d_test::fail_call(c.interface, c.method, 1, E_FAIL);
        uint64_t done = 0;
        EXPECT_EQ(poll9(out, true, nullptr, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED);
        EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(host));
        zuvo_d3d_test::reset();
        // The next poll succeeds.
        std::vector<Rect> got;
        EXPECT_EQ(poll9(out, true, &got, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
        expect_frame(out, {{0, 0, 8, 8}});
    }
    // The same failure in a retired poll empties its mailbox.
    ASSERT_EQ(submit9({{0, 0, 8, 8}}), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "GetRenderTargetData", 1, E_FAIL);
    ASSERT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(dxvk, host, 2),
              VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED);
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "GetRenderTargetData", 1, E_FAIL);
    EXPECT_EQ(retired_poll(out, W, H).result, VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_retired_screen_readback_count(dxvk, 9), 0u);
}

// The render-correlation lines carry the adapter's activity sequence, and
// only with the detail profile on.
TEST_F(VmvgaDxvkReadbackTest, CorrelationLinesOnlyWithTheDetailProfile)
{
    make_d3d9_frame();
    dxvk->trace_sequence = 42;
    vmvga_trace_debug_capture_devices = 1;
    for (bool detail : {false, true}) {
        SCOPED_TRACE(detail);
        dxvk->vb_ring_profile_detail = detail;
        vmsvga3d_dxvk_renderer_screen_readback_discard(host);
        testing::internal::CaptureStderr();
        uint64_t seq = 0, done = 0;
        ASSERT_EQ(submit9({{0, 0, 8, 8}}, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
        Scanout out(W, H, 4);
        ASSERT_EQ(poll9(out, true, nullptr, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
        ASSERT_EQ(submit9({{0, 0, 8, 8}}, &seq), VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
        ASSERT_EQ(vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(dxvk, host, 9),
                  VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED);
        ASSERT_EQ(retired_poll(out, W, H).result, VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
        std::string log = testing::internal::GetCapturedStderr();
        const char *lines[] = {
            "VMVGA-RENDER-CORRELATION event=readback-submit backend=d3d9 last_fifo_seq=42 sid=7 "
            "readback_seq=1\n",
            "VMVGA-RENDER-CORRELATION event=readback-ready backend=d3d9 last_fifo_seq=42 sid=7 "
            "readback_seq=1\n",
            "VMVGA-RENDER-CORRELATION event=readback-retire backend=d3d9 last_fifo_seq=42 sid=9 "
            "readback_seq=2\n",
            "VMVGA-RENDER-CORRELATION event=retired-readback-ready backend=d3d9 last_fifo_seq=42 "
            "sid=9 readback_seq=2\n",
        };
        for (const char *line : lines) {
            EXPECT_EQ(log.find(line) != std::string::npos, detail) << line << log;
        }
        EXPECT_NE(log.find("phase=retired-ready sid=9 seq=2 rects=1 wait=1"), std::string::npos)
            << log;
    }
    vmvga_trace_debug_capture_devices = 0;
}

// ---- Direct3D 11 ----

typedef HRESULT (*CreateTexture2DFn)(void *self, const D3D11_TEXTURE2D_DESC *desc,
                                     const D3D11_SUBRESOURCE_DATA *initial,
                                     ID3D11Texture2D **texture);
typedef void (*UpdateSubresourceFn)(void *self, ID3D11Resource *dest, UINT subresource,
                                    const D3D11_BOX *box, const void *data, UINT row_pitch,
                                    UINT depth_pitch);

class VmvgaDxvkReadback11Test : public VmvgaDxvkReadbackTest
{
  protected:
    // A W x H texture of FORMAT (the description's readback format
    // READBACK) holding the pattern.
    void make_d3d11_frame(uint32_t format, uint32_t readback = 0, uint32_t bpp = 4)
    {
        ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_ready(dxvk));
        CreateTexture2DFn create = nullptr;
        UpdateSubresourceFn update = nullptr;
        ASSERT_TRUE(
            VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreateTexture2D));
        ASSERT_TRUE(VMSVGA3D_DXVK_METHOD(update, dxvk->d3d11_context, ID3D11DeviceContext1,
                                         UpdateSubresource));
        D3D11_TEXTURE2D_DESC d = {};
        d.Width = W;
        d.Height = H;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = DXGI_FORMAT(readback ? readback : format);
        d.SampleDesc.Count = 1;
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        ID3D11Texture2D *texture = nullptr;
        ASSERT_EQ(create(dxvk->d3d11_device, &d, nullptr, &texture), S_OK);
        host->d3d11_resource = texture;
        host->d3d11_resident = true;
        VMSVGA3DD3D10CreateDesc &desc = host->d3d11_desc;
        desc.valid = true;
        desc.resource_dimension = 3;
        desc.width = W;
        desc.height = H;
        desc.mip_levels = 1;
        desc.array_size = 1;
        desc.format = format;
        desc.readback_format = readback;
        desc.sample_count = 1;
        frame.assign(size_t(W) * H * bpp, 0);
        for (uint32_t i = 0; i < frame.size(); i++) {
            frame[i] = pattern_byte(i);
        }
        update(dxvk->d3d11_context, static_cast<ID3D11Resource *>(texture), 0, nullptr,
               frame.data(), W * bpp, 0);
    }

    VMSVGA3DDxvkScreenReadbackPollResult poll11(Scanout &out, bool wait, bool exact,
                                                uint64_t sequence, std::vector<Rect> *rects,
                                                uint64_t *done)
    {
        VMSVGA3DScreenReadbackTarget t = out.target();
        Rect got[32];
        uint32_t count = 0;
        auto r = vmsvga3d_dxvk_renderer_d3d11_screen_readback_poll_internal(
            dxvk, host, wait, &t, got, 32, &count, sequence, done, exact);
        if (rects) {
            rects->assign(got, got + count);
        }
        return r;
    }
};

// An R8G8B8A8 frame reaches a BGRX scan-out pixel for pixel; the Map
// without waiting reports pending first (scripted), and a submit while
// the slot is pending is busy.
TEST_F(VmvgaDxvkReadback11Test, FrameReachesTheScanoutAsBgrx)
{
    make_d3d11_frame(DXGI_FORMAT_R8G8B8A8_UNORM);
    std::vector<Rect> rects = {{3, 1, 20, 9}, {40, 30, 64, 48}};
    uint64_t seq = 0;
    ASSERT_EQ(vmsvga3d_dxvk_renderer_d3d11_screen_readback_submit(dxvk, host, 0, rects.data(), 2, W,
                                                                  H, &seq),
              VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    EXPECT_EQ(seq, 1u);
    uint64_t other = 0;
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_screen_readback_submit(dxvk, host, 0, rects.data(), 1, W,
                                                                  H, &other),
              VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_BUSY);
    Rect info[32];
    uint32_t info_count = 0;
    uint64_t info_seq = 0;
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_screen_readback_pending_info(host, info, 32,
                                                                          &info_count, &info_seq));
    EXPECT_EQ(info_count, 2u);
    EXPECT_EQ(info_seq, 1u);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_screen_readback_pending_info(host, info, 1,
                                                                           &info_count, &info_seq));
    Scanout out(W, H, 4);
    uint64_t done = 0;
    zuvo_d3d_test::script_pending(host->d3d11_screen_readback[0].staging, 1);
    VMSVGA3DDxvkScreenReadbackPollResult r;
    std::vector<Rect> got;
    bool saw_pending = false;
    while ((r = poll11(out, false, false, 0, &got, &done)) ==
           VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING) {
        saw_pending = true;
        g_thread_yield();
    }
    EXPECT_TRUE(saw_pending);
    ASSERT_EQ(r, VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
    EXPECT_EQ(done, 1u);
    ASSERT_EQ(got.size(), 2u);
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            const uint8_t *p = out.at(x, y);
            if (inside(rects, x, y)) {
                const uint8_t *s = &frame[(size_t(y) * W + x) * 4];
                uint8_t want[4] = {s[2], s[1], s[0], 0};
                ASSERT_EQ(memcmp(p, want, 4), 0) << x << "," << y;
            } else {
                ASSERT_EQ(p[0], SENTINEL) << x << "," << y;
            }
        }
    }
    // The staging texture is reused for a box that is not larger.
    void *staging = host->d3d11_screen_readback[0].staging;
    Rect small = {0, 0, 8, 8};
    ASSERT_EQ(
        vmsvga3d_dxvk_renderer_d3d11_screen_readback_submit(dxvk, host, 0, &small, 1, W, H, &seq),
        VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    EXPECT_EQ(host->d3d11_screen_readback[0].staging, staging);
    EXPECT_EQ(seq, 2u);
    // Exact-sequence polls: 0 fails, an unknown sequence is idle, the
    // right one with waiting copies.
    EXPECT_EQ(poll11(out, true, true, 0, nullptr, &done),
              VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED);
    EXPECT_EQ(poll11(out, true, true, 9, nullptr, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE);
    // 2 bytes per pixel are refused.
    Scanout two(W, H, 2);
    EXPECT_EQ(poll11(two, true, false, 0, nullptr, &done),
              VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED);
    EXPECT_EQ(poll11(out, true, true, 2, &got, &done), VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY);
    EXPECT_EQ(done, 2u);
}

// A waiting Direct3D 11 poll on a readback that never finishes fails
// after the limit.
TEST_F(VmvgaDxvkReadback11Test, WaitingPollOnAStuckReadbackFailsAfterTheLimit)
{
    make_d3d11_frame(DXGI_FORMAT_B8G8R8A8_UNORM);
    Rect r = {0, 0, 16, 16};
    uint64_t seq = 0;
    ASSERT_EQ(vmsvga3d_dxvk_renderer_d3d11_screen_readback_submit(dxvk, host, 0, &r, 1, W, H, &seq),
              VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED);
    zuvo_d3d_test::script_pending(host->d3d11_screen_readback[0].query, 0xFFFFFFFFu);
    dxvk->screen_readback_wait_limit_ms = 20;
    Scanout out(W, H, 4);
    uint64_t done = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(poll11(out, true, false, 0, nullptr, &done),
              VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("TIMEOUT"), std::string::npos) << log;
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_screen_readback_pending(host));
}

// Which surface formats have a readback source.
TEST_F(VmvgaDxvkReadback11Test, ReadbackSources)
{
    struct Case {
        uint32_t format, readback;
        bool supported;
        uint32_t source;
    };
    const std::vector<Case> cases = {
        {DXGI_FORMAT_R16G16B16A16_FLOAT, 0, false, 0},
        {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM, true,
         DXGI_FORMAT_R8G8B8A8_UNORM},
        {DXGI_FORMAT_R8G8B8A8_TYPELESS, 0, false, 0},
        {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 0, true, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB},
        {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM, false, 0},
        {DXGI_FORMAT_B8G8R8A8_TYPELESS, DXGI_FORMAT_B8G8R8A8_UNORM, true,
         DXGI_FORMAT_B8G8R8A8_UNORM},
        {DXGI_FORMAT_B8G8R8X8_UNORM, 0, true, DXGI_FORMAT_B8G8R8X8_UNORM},
        {DXGI_FORMAT_B5G6R5_UNORM, 0, true, DXGI_FORMAT_B5G6R5_UNORM},
        {DXGI_FORMAT_R10G10B10A2_TYPELESS, DXGI_FORMAT_R10G10B10A2_UNORM, true,
         DXGI_FORMAT_R10G10B10A2_UNORM},
        {DXGI_FORMAT_R16G16B16A16_UNORM, 0, true, DXGI_FORMAT_R16G16B16A16_UNORM},
        {DXGI_FORMAT_R32G32B32A32_FLOAT, 0, false, 0},
    };
    host->d3d11_resident = true;
    host->d3d11_resource = nullptr;
    int dummy = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        host->d3d11_resource = &dummy; // only tested for presence here
        host->d3d11_desc = {};
        host->d3d11_desc.valid = true;
        host->d3d11_desc.resource_dimension = 3;
        host->d3d11_desc.mip_levels = 1;
        host->d3d11_desc.array_size = 1;
        host->d3d11_desc.sample_count = 1;
        host->d3d11_desc.format = c.format;
        host->d3d11_desc.readback_format = c.readback;
        VMSVGA3DDxvkScreenReadbackSource source = {};
        EXPECT_EQ(vmsvga3d_dxvk_d3d11_screen_readback_source(host, &source), c.supported);
        EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_screen_readback_supported(host), c.supported);
        if (c.supported) {
            EXPECT_EQ(source.readback_format, c.source);
        }
    }
    // Multisampled, arrays of none and other dimensions have none.
    host->d3d11_desc.format = DXGI_FORMAT_B8G8R8A8_UNORM;
    host->d3d11_desc.readback_format = 0;
    host->d3d11_desc.sample_count = 4;
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_screen_readback_source(host, nullptr));
    host->d3d11_desc.sample_count = 1;
    host->d3d11_desc.resource_dimension = 4;
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_screen_readback_source(host, nullptr));
    host->d3d11_desc.resource_dimension = 3;
    host->d3d9_resident = true;
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_screen_readback_source(host, nullptr));
    host->d3d9_resident = false;
    host->d3d11_resource = nullptr;
    host->d3d11_resident = false;
}

// ---- BGR32 conversion ----

// A slot for the conversion alone: FORMAT's layout, W x 1 pixels.
Slot conversion_slot(uint32_t format, uint32_t width)
{
    Slot s = {};
    s.format = format;
    s.source.readback_format = format;
    EXPECT_TRUE(vmsvga3d_dxvk_screen_pixel_layout_from_format(format, &s.source.layout));
    s.bytes_per_pixel = s.source.layout.bytes_per_pixel;
    s.width = width;
    s.height = 1;
    return s;
}

std::vector<uint8_t> convert_pixels(uint32_t format, const std::vector<uint8_t> &pixels)
{
    Slot s = conversion_slot(format, 0);
    uint32_t width = uint32_t(pixels.size() / s.bytes_per_pixel);
    s.width = width;
    D3D11_MAPPED_SUBRESOURCE m = {const_cast<uint8_t *>(pixels.data()), UINT(pixels.size()), 0};
    std::vector<uint8_t> out(4 * width, SENTINEL);
    EXPECT_TRUE(vmsvga3d_dxvk_screen_readback_copy_bgr32(&s, &m, 0, 0, width, 1, out.data(), 0, 0,
                                                         uint32_t(out.size()), out.size()));
    return out;
}

TEST(VmvgaDxvkBgr32Test, ConversionCases)
{
    struct Case {
        const char *name;
        uint32_t format;
        std::vector<uint8_t> pixel, want;
    };
    const std::vector<Case> cases = {
        {"B5G6R5 white", DXGI_FORMAT_B5G6R5_UNORM, {0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0x00}},
        {"B5G6R5 red", DXGI_FORMAT_B5G6R5_UNORM, {0x00, 0xF8}, {0x00, 0x00, 0xFF, 0x00}},
        {"B5G6R5 green 1", DXGI_FORMAT_B5G6R5_UNORM, {0x20, 0x00}, {0x00, 0x04, 0x00, 0x00}},
        {"R8G8B8A8",
         DXGI_FORMAT_R8G8B8A8_UNORM,
         {0x11, 0x22, 0x33, 0x44},
         {0x33, 0x22, 0x11, 0x00}},
        {"B8G8R8A8 keeps alpha",
         DXGI_FORMAT_B8G8R8A8_UNORM,
         {0x11, 0x22, 0x33, 0x44},
         {0x11, 0x22, 0x33, 0x44}},
        {"R10G10B10A2 red 1023",
         DXGI_FORMAT_R10G10B10A2_UNORM,
         {0xFF, 0x03, 0x00, 0x00},
         {0x00, 0x00, 0xFF, 0x00}},
        {"R10G10B10A2 blue 512",
         DXGI_FORMAT_R10G10B10A2_UNORM,
         {0x00, 0x00, 0x00, 0x20},
         {0x80, 0x00, 0x00, 0x00}},
        {"B4G4R4A4", DXGI_FORMAT_B4G4R4A4_UNORM, {0x5A, 0xF3}, {0xAA, 0x55, 0x33, 0x00}},
        {"B5G5R5A1", DXGI_FORMAT_B5G5R5A1_UNORM, {0x1F, 0x80}, {0xFF, 0x00, 0x00, 0x00}},
        {"R16G16B16A16",
         DXGI_FORMAT_R16G16B16A16_UNORM,
         {0xFF, 0xFF, 0x00, 0x80, 0, 0, 9, 9},
         {0x00, 0x80, 0xFF, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert_pixels(c.format, c.pixel), c.want);
    }
}

// The conversion refuses areas outside the slot or the destination and
// writes nothing then; wide rows go through whole.
TEST(VmvgaDxvkBgr32Test, BoundsAreCheckedBeforeWriting)
{
    Slot s = conversion_slot(DXGI_FORMAT_B8G8R8A8_UNORM, 8);
    s.height = 4;
    std::vector<uint8_t> pixels(8 * 4 * 4, 0x77);
    D3D11_MAPPED_SUBRESOURCE m = {pixels.data(), 32, 0};
    std::vector<uint8_t> out(16 * 4, SENTINEL);
    struct Case {
        const char *name;
        uint32_t sx, sy, w, h, dx, dy, pitch;
        size_t size;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"fits", 0, 0, 4, 4, 0, 0, 16, 64, true},
        {"source beyond width", 6, 0, 4, 1, 0, 0, 16, 64, false},
        {"source beyond height", 0, 2, 1, 3, 0, 0, 16, 64, false},
        {"destination pitch", 0, 0, 4, 1, 1, 0, 16, 64, false},
        {"destination size", 0, 0, 4, 4, 0, 1, 16, 64, false},
        {"empty", 0, 0, 0, 1, 0, 0, 16, 64, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(out.begin(), out.end(), SENTINEL);
        EXPECT_EQ(vmsvga3d_dxvk_screen_readback_copy_bgr32(&s, &m, c.sx, c.sy, c.w, c.h, out.data(),
                                                           c.dx, c.dy, c.pitch, c.size),
                  c.ok);
        if (!c.ok) {
            EXPECT_EQ(out, std::vector<uint8_t>(out.size(), SENTINEL));
        }
    }
    // A slot whose layout does not match its format is refused.
    s.source.layout.red_offset = 0;
    EXPECT_FALSE(
        vmsvga3d_dxvk_screen_readback_copy_bgr32(&s, &m, 0, 0, 1, 1, out.data(), 0, 0, 16, 64));
}

// R8G8B8A8 rows go eight pixels at a time with the rest one by one:
// every width around those steps, from an odd source column into an odd
// destination column of pitched rows, gives each pixel swapped and
// nothing written beside the rectangle.
TEST(VmvgaDxvkBgr32Test, RgbaRowsOfEveryWidthAroundTheStep)
{
    constexpr uint32_t src_w = 48, rows = 3, sx = 3, dx = 5, dpitch = 4 * 64;
    Slot s = conversion_slot(DXGI_FORMAT_R8G8B8A8_UNORM, src_w);
    s.height = rows;
    std::vector<uint8_t> pixels(4 * src_w * rows);
    for (size_t i = 0; i < pixels.size(); i++) {
        pixels[i] = uint8_t(i * 7 + 1);
    }
    D3D11_MAPPED_SUBRESOURCE m = {pixels.data(), 4 * src_w, 0};
    for (uint32_t w : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 45u}) {
        SCOPED_TRACE(w);
        std::vector<uint8_t> out(dpitch * (rows + 1), SENTINEL), want = out;
        for (uint32_t y = 0; y < rows; y++) {
            for (uint32_t x = 0; x < w; x++) {
                const uint8_t *p = &pixels[4 * (y * src_w + sx + x)];
                uint8_t *q = &want[(y + 1) * dpitch + 4 * (dx + x)];
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
                q[3] = 0;
            }
        }
        ASSERT_TRUE(vmsvga3d_dxvk_screen_readback_copy_bgr32(&s, &m, sx, 0, w, rows, out.data(), dx,
                                                             1, dpitch, out.size()));
        EXPECT_EQ(out, want);
    }
}

// The conversions agree with ImageMagick's conversion of the same pixel
// buffers to BGRA (alpha dropped to 0 on our side).
TEST(VmvgaDxvkBgr32Test, AgreesWithImageMagick)
{
    if (system("command -v convert >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    }
    std::string dir = zuvo_test_tmpdir();
    // RGBA: every byte value appears in each channel.
    std::vector<uint8_t> rgba(256 * 4);
    for (uint32_t i = 0; i < 256; i++) {
        rgba[4 * i + 0] = uint8_t(i);
        rgba[4 * i + 1] = uint8_t(255 - i);
        rgba[4 * i + 2] = uint8_t(i * 37);
        rgba[4 * i + 3] = uint8_t(i * 11);
    }
    auto run = [&](const std::string &in_spec, const std::vector<uint8_t> &in) {
        std::string in_path = dir + "/in.raw", out_path = dir + "/out.bgra";
        std::ofstream(in_path, std::ios::binary)
            .write(reinterpret_cast<const char *>(in.data()), std::streamsize(in.size()));
        std::string cmd = "convert -size 256x1 -depth 8 " + in_spec + ":" + in_path + " -depth 8 " +
                          "bgra:" + out_path + " 2>/dev/null";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        std::ifstream f(out_path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    };
    std::vector<uint8_t> reference = run("rgba", rgba);
    ASSERT_EQ(reference.size(), rgba.size());
    std::vector<uint8_t> ours = convert_pixels(DXGI_FORMAT_R8G8B8A8_UNORM, rgba);
    for (uint32_t i = 0; i < 256; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ours[4 * i + 0], reference[4 * i + 0]);
        EXPECT_EQ(ours[4 * i + 1], reference[4 * i + 1]);
        EXPECT_EQ(ours[4 * i + 2], reference[4 * i + 2]);
        EXPECT_EQ(ours[4 * i + 3], 0);
    }
    // RGB565: ImageMagick reads 5- and 6-bit samples through its own
    // scaling; the pixels are given as 16-bit little-endian words.
    std::vector<uint8_t> r565(256 * 2);
    for (uint32_t i = 0; i < 256; i++) {
        uint16_t v = uint16_t(i * 257 + 0x1234 * (i & 3));
        r565[2 * i] = uint8_t(v);
        r565[2 * i + 1] = uint8_t(v >> 8);
    }
    // Each channel of the 16-bit little-endian words through ImageMagick's
    // own arithmetic, rounded to the nearest of 256 levels.
    std::string in_path = dir + "/in565.raw";
    std::ofstream(in_path, std::ios::binary)
        .write(reinterpret_cast<const char *>(r565.data()), std::streamsize(r565.size()));
    auto channel = [&](const char *expr, const char *name) {
        std::string out = dir + "/" + name + ".gray";
        std::string c = "convert -size 256x1 -depth 16 -endian LSB gray:" + in_path +
                        " -fx \"pv=floor(u*65535+0.5); floor((" + expr +
                        ")*255+0.5)/255\" -depth 8 gray:" + out + " 2>/dev/null";
        EXPECT_EQ(system(c.c_str()), 0) << c;
        std::ifstream f(out, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    };
    std::vector<uint8_t> red = channel("floor(pv/2048)/31", "r");
    std::vector<uint8_t> green = channel("(floor(pv/32)%64)/63", "g");
    std::vector<uint8_t> blue = channel("(pv%32)/31", "b");
    ASSERT_EQ(red.size(), 256u);
    ASSERT_EQ(green.size(), 256u);
    ASSERT_EQ(blue.size(), 256u);
    std::vector<uint8_t> ours565 = convert_pixels(DXGI_FORMAT_B5G6R5_UNORM, r565);
    for (uint32_t i = 0; i < 256; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ours565[4 * i + 0], blue[i]);
        EXPECT_EQ(ours565[4 * i + 1], green[i]);
        EXPECT_EQ(ours565[4 * i + 2], red[i]);
        EXPECT_EQ(ours565[4 * i + 3], 0);
    }
}

} // namespace
