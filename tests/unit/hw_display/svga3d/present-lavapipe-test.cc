// The legacy present's host road on the real renderer's Direct3D 9 device
// on lavapipe: a surface the device holds is presented whole, then by three
// single rectangles; each flush puts exactly the device's pixels into the
// host screen buffer (the stale CPU image never shows), and what lies
// outside the rectangles keeps the earlier picture. A lost device, a render
// target the device refuses and a surface the device no longer holds fall
// back to the CPU road, which draws the device's pixels into the
// framebuffer, with a logged line.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "compat/d3d/test-hooks.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kHintRenderTarget = 0x40;

class VmvgaHostPresentLavapipeTest : public VmvgaGuestMemoryTest
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        use_lavapipe();
        zuvo_d3d_test::reset();
        start();
        ASSERT_NE(s->dxvk, nullptr);
        ASSERT_TRUE(vmsvga3d_dxvk_ready(s->dxvk));
        ASSERT_EQ(s->active_depth, 32u);
        w = s->active_width;
        h = s->active_height;
        diagnostics_on();
    }
    void TearDown() override
    {
        zuvo_d3d_test::call_log_enable(false);
        zuvo_d3d_test::reset();
        VmvgaGuestMemoryTest::TearDown();
    }
    // The device's pixel (x, y) of picture N: every byte differs between
    // pictures, neighbours and rows.
    static uint32_t value(uint32_t n, uint32_t x, uint32_t y)
    {
        return (n * 0x3Bu + 0x11u) << 24 | (y & 0xFFF) << 12 | (x & 0xFFF);
    }
    std::vector<uint8_t> picture(uint32_t n) const
    {
        std::vector<uint8_t> p((size_t)w * h * 4);
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                uint32_t v = value(n, x, y);
                memcpy(p.data() + 4 * ((size_t)y * w + x), &v, 4);
            }
        }
        return p;
    }
    // A mode-sized A8R8G8B8 render target SID on the device holding
    // picture N; its CPU image is left at 0x7F bytes.
    VMSVGA3DSurface *device_surface(uint32_t sid, uint32_t n)
    {
        run({SVGA_3D_CMD_SURFACE_DEFINE, 4 * 12, sid, kHintRenderTarget, SVGA3D_A8R8G8B8, 1, 0, 0,
             0, 0, 0, w, h, 1});
        VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
        EXPECT_NE(sf, nullptr);
        if (!sf) {
            return nullptr;
        }
        std::vector<uint8_t> p = picture(n);
        memcpy(sf->mips[0].data, p.data(), p.size());
        EXPECT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
            s, sf, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
        EXPECT_TRUE(sf->dxvk_surface->d3d9_resident);
        memset(sf->mips[0].data, 0x7F, sf->mips[0].data_size);
        return sf;
    }
    void device_picture(VMSVGA3DSurface *sf, uint32_t n)
    {
        std::vector<uint8_t> p = picture(n);
        ASSERT_TRUE(vmsvga3d_dxvk_surface_upload_level(s->dxvk, sf->dxvk_surface, 0, p.data(),
                                                       w * 4, h, 1, w * 4 * h));
    }
    std::vector<uint32_t> present(uint32_t sid, const std::vector<SVGA3dCopyRect> &rects)
    {
        std::vector<uint32_t> words = {SVGA_3D_CMD_PRESENT, (uint32_t)(4 + 24 * rects.size()),
                                       sid};
        for (const SVGA3dCopyRect &r : rects) {
            words.insert(words.end(), {r.x, r.y, r.w, r.h, r.srcx, r.srcy});
        }
        return words;
    }
    uint32_t host_screen(uint32_t x, uint32_t y) const
    {
        uint32_t v;
        memcpy(&v, s->screen_base + (size_t)y * s->screen_stride + 4 * x, 4);
        return v;
    }
    uint32_t framebuffer(uint32_t x, uint32_t y)
    {
        uint32_t v;
        memcpy(&v, vram() + (size_t)y * s->active_stride + 4 * x, 4);
        return v;
    }
    // Flushes; what it printed.
    std::string flush(bool expect_ok = true)
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(vmsvga3d_legacy_present_flush_live(s), expect_ok);
        return testing::internal::GetCapturedStderr();
    }
    size_t device_calls(const char *method)
    {
        size_t n = 0;
        for (const zuvo_d3d_test::CallRecord &r : zuvo_d3d_test::call_log_take()) {
            n += r.method == method;
        }
        return n;
    }
    // Where (x, y) of the screen comes from after the present of RECTS
    // over picture BASE: picture TOP's (srcx + dx, srcy + dy) inside a
    // rectangle, BASE's own pixel outside.
    uint32_t expected(const std::vector<SVGA3dCopyRect> &rects, uint32_t base, uint32_t top,
                      uint32_t x, uint32_t y) const
    {
        for (const SVGA3dCopyRect &r : rects) {
            if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) {
                return value(top, r.srcx + (x - r.x), r.srcy + (y - r.y));
            }
        }
        return value(base, x, y);
    }
    uint32_t w = 0, h = 0;
};

// A whole picture, then three single rectangles (two of them read from
// elsewhere in the surface) through the queue: three copies on the device
// and one readback serve them, and the host screen buffer equals the
// device's bytes pixel for pixel.
TEST_F(VmvgaHostPresentLavapipeTest, ThreeRectanglesReachTheHostScreen)
{
    VMSVGA3DSurface *sf = device_surface(1, 1);
    ASSERT_NE(sf, nullptr);
    run(present(1, {}));
    ASSERT_TRUE(s->svga3d->legacy_present_pending) << "the host road was not taken";
    std::string out = flush();
    EXPECT_NE(out.find("VMVGA-LEGACY-PRESENT phase=host-mirror-flush sid=1 rects=1\n"),
              std::string::npos)
        << out;
    ASSERT_NE(s->screen_base, nullptr);
    EXPECT_EQ(s->dxvk->d3d9_legacy_present_width, w);
    EXPECT_EQ(s->dxvk->d3d9_legacy_present_height, h);
    size_t wrong = 0;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            wrong += host_screen(x, y) != value(1, x, y);
        }
    }
    EXPECT_EQ(wrong, 0u) << "the whole picture";

    device_picture(sf, 2);
    const std::vector<SVGA3dCopyRect> rects = {
        {10, 20, 30, 40, 100, 50}, {w - 40, 0, 40, 8, 0, 0}, {0, h - 10, 16, 10, 5, h - 30}};
    zuvo_d3d_test::call_log_enable(true);
    for (const SVGA3dCopyRect &r : rects) {
        run(present(1, {r}));
    }
    EXPECT_EQ(s->svga3d->legacy_present_rect_count, 3u);
    EXPECT_EQ(device_calls("StretchRect"), 3u);
    out = flush();
    EXPECT_NE(out.find("VMVGA-LEGACY-PRESENT phase=host-mirror-flush sid=1 rects=3\n"),
              std::string::npos)
        << out;
    std::vector<zuvo_d3d_test::CallRecord> log = zuvo_d3d_test::call_log_take();
    size_t readbacks = 0, targets = 0;
    for (const zuvo_d3d_test::CallRecord &r : log) {
        readbacks += r.method == "GetRenderTargetData";
        targets += r.method == "CreateRenderTarget" || r.method == "CreateOffscreenPlainSurface";
    }
    EXPECT_EQ(readbacks, 1u);
    EXPECT_EQ(targets, 0u) << "the present target and its twin are kept";
    wrong = 0;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint32_t want = expected(rects, 1, 2, x, y);
            if (host_screen(x, y) != want && wrong++ < 4) {
                ADD_FAILURE() << x << "," << y << ": " << std::hex << host_screen(x, y)
                              << " != " << want;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// Each failure leaves the present to the CPU road in the same command: the
// framebuffer gets the device's pixels, a line names the failure, and the
// next whole present takes the host road again.
TEST_F(VmvgaHostPresentLavapipeTest, FailuresFallBackToTheCpuRoad)
{
    VMSVGA3DSurface *sf = device_surface(1, 3);
    ASSERT_NE(sf, nullptr);
    struct Case {
        const char *name;
        const char *method;
        HRESULT result;
        const char *line;
    } cases[] = {
        {"lost device", "StretchRect", D3DERR_DEVICELOST,
         "VMVGA-D3D9-DXVK result=FAIL operation=LegacyPresent stage=StretchRect"},
        {"refused target", "CreateRenderTarget", D3DERR_OUTOFVIDEOMEMORY,
         "VMVGA-D3D9-DXVK result=FAIL operation=LegacyPresent stage=CreateRenderTarget"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!strcmp(c.method, "CreateRenderTarget")) {
            // A target of another size is made afresh.
            vmsvga3d_dxvk_d3d9_legacy_present_release(s->dxvk);
        }
        vmsvga3d_layer_legacy_present_reset_live(s);
        memset(vram(), 0, (size_t)s->active_stride * h);
        zuvo_d3d_test::fail_call("IDirect3DDevice9", c.method, 1, c.result);
        std::string out = traced(present(1, {}));
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_FALSE(s->svga3d->legacy_present_pending);
        EXPECT_FALSE(s->svga3d->legacy_present_snapshot_valid);
        EXPECT_EQ(s->dxvk->d3d9_legacy_present_render_target, nullptr)
            << "nothing made before the failure is kept";
        for (uint32_t y : {0u, 7u, h - 1}) {
            for (uint32_t x : {0u, 9u, w - 1}) {
                EXPECT_EQ(framebuffer(x, y), value(3, x, y)) << x << "," << y;
            }
        }
        // The device is whole again: the host road serves the next present.
        run(present(1, {}));
        EXPECT_TRUE(s->svga3d->legacy_present_pending);
        out = flush();
        EXPECT_NE(out.find("phase=host-mirror-flush sid=1 rects=1"), std::string::npos) << out;
        EXPECT_EQ(host_screen(w - 1, h - 1), value(3, w - 1, h - 1));
    }

    // A lost device at the readback: the flush fails, the queue and the
    // present target are dropped.
    run(present(1, {{0, 0, 8, 8, 0, 0}}));
    ASSERT_EQ(s->svga3d->legacy_present_rect_count, 1u);
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "GetRenderTargetData", 1, D3DERR_DEVICELOST);
    std::string out = flush(false);
    EXPECT_NE(out.find("stage=GetRenderTargetData"), std::string::npos) << out;
    EXPECT_FALSE(s->svga3d->legacy_present_pending);
    EXPECT_FALSE(s->svga3d->legacy_present_snapshot_valid);
    EXPECT_EQ(s->dxvk->d3d9_legacy_present_render_target, nullptr);
    EXPECT_EQ(s->dxvk->d3d9_legacy_present_staging, nullptr);

    // A surface the device no longer holds is not presented by the host.
    vmsvga3d_dxvk_surface_evict_d3d9(sf->dxvk_surface);
    ASSERT_FALSE(sf->dxvk_surface->d3d9_resident);
    memset(sf->mips[0].data, 0x5A, sf->mips[0].data_size);
    run(present(1, {}));
    EXPECT_FALSE(s->svga3d->legacy_present_pending);
    EXPECT_EQ(framebuffer(3, 3), 0x5A5A5A5Au);
}

// The renderer's own checks: a source the device does not hold, a size the
// device refuses, rectangles outside the target, a readback of the wrong
// height.
TEST_F(VmvgaHostPresentLavapipeTest, RendererRefusals)
{
    VMSVGA3DSurface *sf = device_surface(1, 4);
    ASSERT_NE(sf, nullptr);
    VMSVGA3DDxvk *dxvk = s->dxvk;
    VMSVGA3DDxvkSurface *host = sf->dxvk_surface;
    uint32_t format = host->d3d9_format;
    VMSVGA3DD3D9Rect r = {0, 0, 8, 8};
    struct Case {
        const char *name;
        uint32_t width, height, format;
        VMSVGA3DD3D9Rect source, destination;
    } cases[] = {
        {"size refused", 40000, 8, format, r, r},
        {"other format", w, h, D3DFMT_X8R8G8B8, r, r},
        {"destination outside", 8, 8, format, r, {4, 4, 12, 12}},
        {"empty destination", w, h, format, r, {4, 4, 4, 12}},
        {"negative source", w, h, format, {-1, 0, 7, 8}, r},
        {"source outside", w, h, format, {int32_t(w) - 4, 0, int32_t(w) + 4, 8}, r},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(vmsvga3d_dxvk_d3d9_legacy_present_copy(dxvk, host, 0, c.width, c.height,
                                                            c.format, &c.source, &c.destination));
    }
    ASSERT_TRUE(vmsvga3d_dxvk_d3d9_legacy_present_copy(dxvk, host, 0, w, h, format, &r, &r));
    std::vector<uint8_t> rows((size_t)w * 4 * h);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_legacy_present_readback(dxvk, rows.data(), w * 4, h - 1));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_legacy_present_readback(dxvk, rows.data(), 0, h));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d9_legacy_present_readback(dxvk, rows.data(), w * 4, h));
    uint32_t v;
    memcpy(&v, rows.data() + 4 * (7 * w + 7), 4);
    EXPECT_EQ(v, value(4, 7, 7));

    vmsvga3d_dxvk_surface_evict_d3d9(host);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_legacy_present_copy(dxvk, host, 0, w, h, format, &r, &r));
}
} // namespace
#endif
