// The legacy clear executor on the real renderer's Direct3D 9 device
// (lavapipe), with a legacy context whose targets are set through the
// FIFO: which targets are made without their shadows, when depth and
// stencil go to the device, the shadow road after a device failure, and
// guest rectangles and slots that never reach a device call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "vmvga-dxvk-runtime-fixture.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_d3d9_drawplan.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"

namespace
{

constexpr uint32_t kCid = 2, kHintDepthStencil = 0x80, kColor1 = SVGA3D_RT_COLOR0 + 1;
constexpr uint32_t kW = 16, kH = 8;
constexpr uint32_t kColor = 0xFF3366CCu;

class VmvgaDxvkClearTest : public VmvgaDxvkRuntimeTest
{
  protected:
    void SetUp() override
    {
        VmvgaDxvkRuntimeTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        send(SVGA_3D_CMD_CONTEXT_DEFINE, {kCid});
        zuvo_d3d_test::call_log_enable(true);
    }
    void TearDown() override
    {
        zuvo_d3d_test::call_log_enable(false);
        VmvgaDxvkRuntimeTest::TearDown();
    }
    // A colour target SID with a pattern in its shadow.
    VMSVGA3DSurface *target(uint32_t sid, uint32_t format = SVGA3D_A8R8G8B8)
    {
        VMSVGA3DSurface *sf = define_sized(sid, format, kHintRenderTarget, {{kW, kH, 1}});
        EXPECT_NE(sf, nullptr);
        for (uint32_t i = 0; sf && i < sf->mips[0].data_size; i++) {
            sf->mips[0].data[i] = uint8_t(i * 11 + 1);
        }
        return sf;
    }
    VMSVGA3DSurface *depth(uint32_t sid, uint32_t format = SVGA3D_Z_D24S8)
    {
        VMSVGA3DSurface *sf = define_sized(sid, format, kHintDepthStencil, {{kW, kH, 1}});
        EXPECT_NE(sf, nullptr);
        return sf;
    }
    void bind(uint32_t type, uint32_t sid, uint32_t mipmap = 0)
    {
        send(SVGA_3D_CMD_SETRENDERTARGET, {kCid, type, sid, 0, mipmap});
    }
    // The executor with the plan the CLEAR handler makes.
    VMSVGA3DD3D9AccelResult clear(uint32_t flags, const std::vector<SVGA3dRect> &rects = {},
                                  uint32_t cid = kCid)
    {
        SVGA3dCmdClear cmd = {cid, flags, kColor, 0.25f, 0x5A};
        VMSVGA3DD3D9ClearPlan plan;
        EXPECT_TRUE(vmsvga3d_d3d9_clear_plan(flags, kColor, 0.25f, 0x5A, uint32_t(rects.size()), kW,
                                             kH, 0x3FF, &plan));
        zuvo_d3d_test::call_log_take();
        VMSVGA3DD3D9AccelResult r =
            vmsvga3d_dxvk_runtime_clear(a.s, &cmd, rects.data(), uint32_t(rects.size()), &plan);
        calls = zuvo_d3d_test::call_log_take();
        return r;
    }
    // The flags of the device clears of the last step.
    std::vector<std::string> device_clears() const
    {
        std::vector<std::string> out;
        for (const auto &c : calls) {
            if (c.method == "Clear") {
                size_t at = c.arguments.find("flags=");
                out.push_back(c.arguments.substr(at, c.arguments.find(' ', at) - at));
            }
        }
        return out;
    }
    size_t uploads() const
    {
        size_t n = 0;
        for (const auto &c : calls) {
            n += c.method == "UpdateSurface" || c.method == "UpdateTexture" ||
                 c.method == "LockRect";
        }
        return n;
    }
    std::vector<uint8_t> device(const VMSVGA3DSurface *sf)
    {
        return device_bytes(sf->dxvk_surface, 0, kW * 4, kH);
    }
    // IMAGE with COLOR inside each rectangle.
    static std::vector<uint8_t> cleared(std::vector<uint8_t> image,
                                        const std::vector<SVGA3dRect> &rects)
    {
        for (const SVGA3dRect &r : rects) {
            for (uint32_t y = r.y; y < r.y + r.h; y++) {
                for (uint32_t x = r.x; x < r.x + r.w; x++) {
                    memcpy(&image[(y * kW + x) * 4], &kColor, 4);
                }
            }
        }
        return image;
    }

    std::vector<zuvo_d3d_test::CallRecord> calls;
};

TEST_F(VmvgaDxvkClearTest, AWholeClearMakesItsTargetWithoutTheShadowARectangleUploadsFirst)
{
    VMSVGA3DSurface *rt = target(1);
    ASSERT_NE(rt, nullptr);
    std::vector<uint8_t> pattern(rt->mips[0].data, rt->mips[0].data + rt->mips[0].data_size);
    bind(SVGA3D_RT_COLOR0, 1);
    ASSERT_EQ(clear(SVGA3D_CLEAR_COLOR), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_EQ(uploads(), 0u) << "the clear replaces every pixel";
    EXPECT_EQ(device_clears(), std::vector<std::string>{"flags=0x1"});
    EXPECT_EQ(device(rt), cleared(pattern, {{0, 0, kW, kH}}));
    EXPECT_EQ(std::vector<uint8_t>(rt->mips[0].data, rt->mips[0].data + pattern.size()), pattern)
        << "the device copy is the newer one; the shadow is left";

    vmsvga3d_legacy_surface_evict(a.s, rt);
    const std::vector<SVGA3dRect> rects = {{2, 1, 5, 3}};
    ASSERT_EQ(clear(SVGA3D_CLEAR_COLOR, rects), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_GT(uploads(), 0u);
    EXPECT_EQ(device(rt), cleared(pattern, rects)) << "the pixels around the rectangle survive";
}

TEST_F(VmvgaDxvkClearTest, DepthAndStencilGoToTheDeviceOnlyWhenItCanHoldThem)
{
    ASSERT_NE(target(1), nullptr);
    VMSVGA3DSurface *ds = depth(2);
    ASSERT_NE(ds, nullptr);
    ASSERT_NE(depth(3), nullptr);
    bind(SVGA3D_RT_COLOR0, 1);
    // No depth slot: the depth flag drops out and the colour is cleared.
    ASSERT_EQ(clear(SVGA3D_CLEAR_COLOR | SVGA3D_CLEAR_DEPTH), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_EQ(device_clears(), std::vector<std::string>{"flags=0x1"});
    // A depth-only clear then has nothing left for the device; the shadow
    // road has nothing to clear either.
    ASSERT_EQ(clear(SVGA3D_CLEAR_DEPTH), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_TRUE(device_clears().empty());

    bind(SVGA3D_RT_DEPTH, 2);
    bind(SVGA3D_RT_STENCIL, 2);
    // D24S8 not on the device: a depth-only clear would leave its stencil
    // as the device makes it, not as the shadow holds it.
    ASSERT_FALSE(ds->dxvk_surface && ds->dxvk_surface->d3d9_resident);
    EXPECT_EQ(clear(SVGA3D_CLEAR_DEPTH), VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    EXPECT_TRUE(device_clears().empty());
    EXPECT_EQ(clear(SVGA3D_CLEAR_DEPTH | SVGA3D_CLEAR_STENCIL, {{0, 0, 4, 4}}),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE)
        << "a part of it neither";
    // Both aspects, the whole image: made on the device and cleared there.
    ASSERT_EQ(clear(SVGA3D_CLEAR_DEPTH | SVGA3D_CLEAR_STENCIL), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_EQ(device_clears(), std::vector<std::string>{"flags=0x6"});
    ASSERT_TRUE(ds->dxvk_surface->d3d9_resident);
    EXPECT_TRUE(ds->dxvk_surface->d3d9_usage & D3DUSAGE_DEPTHSTENCIL);
    // Held by the device, it takes rectangles and one aspect too.
    ASSERT_EQ(clear(SVGA3D_CLEAR_DEPTH, {{0, 0, 4, 4}}), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_EQ(device_clears(), std::vector<std::string>{"flags=0x2"});
    // Depth and stencil on two images.
    bind(SVGA3D_RT_STENCIL, 3);
    EXPECT_EQ(clear(SVGA3D_CLEAR_DEPTH | SVGA3D_CLEAR_STENCIL), VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    EXPECT_TRUE(device_clears().empty());
}

TEST_F(VmvgaDxvkClearTest, ADeviceFailureFallsBackToTheShadowsUnlessATargetIsMultisampled)
{
    VMSVGA3DSurface *rt = target(1);
    ASSERT_NE(rt, nullptr);
    bind(SVGA3D_RT_COLOR0, 1);
    const std::vector<SVGA3dRect> rects = {{1, 1, 3, 2}};
    // Single-sampled: the shadow is brought up to date, cleared and pushed.
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, rt, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
    std::vector<uint8_t> before = device(rt);
    vmsvga3d_legacy_context(a.s, kCid)->legacy_full_replay = false;
    a.s->svga3d->active_legacy_context_id = kCid;
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "Clear", 1, E_FAIL);
    ASSERT_EQ(clear(SVGA3D_CLEAR_COLOR, rects), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_TRUE(vmsvga3d_legacy_context(a.s, kCid)->legacy_full_replay);
    EXPECT_EQ(a.s->svga3d->active_legacy_context_id, 0xFFFFFFFFu);
    std::vector<uint8_t> want = cleared(before, rects);
    EXPECT_EQ(std::vector<uint8_t>(rt->mips[0].data, rt->mips[0].data + want.size()), want);
    EXPECT_EQ(device(rt), want);
    // A 4-sample target in slot 1 cannot be cleared on the CPU: FAILED.
    VMSVGA3DSurface *msaa = target(4);
    ASSERT_NE(msaa, nullptr);
    msaa->multisample_count = 4;
    bind(kColor1, 4);
    std::vector<uint8_t> shadow(rt->mips[0].data, rt->mips[0].data + want.size());
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "Clear", 1, E_FAIL);
    EXPECT_EQ(clear(SVGA3D_CLEAR_COLOR, {{0, 0, kW, kH}}), VMSVGA3D_D3D9_ACCEL_FAILED);
    EXPECT_EQ(std::vector<uint8_t>(rt->mips[0].data, rt->mips[0].data + want.size()), shadow);
}

// Guest-chosen rectangles, slots and ids: a refusal before any device
// call, or the failure the command's own checks give.
TEST_F(VmvgaDxvkClearTest, BadRectanglesAndSlotsNeverReachTheDevice)
{
    VMSVGA3DSurface *rt = target(1);
    ASSERT_NE(rt, nullptr);
    bind(SVGA3D_RT_COLOR0, 1);
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, rt, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
    struct Case {
        const char *name;
        std::vector<SVGA3dRect> rects;
        VMSVGA3DD3D9AccelResult want;
    };
    const Case cases[] = {
        {"x = -1", {{0xFFFFFFFFu, 0, 4, 4}}, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"y = -1", {{0, 0xFFFFFFFFu, 4, 4}}, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"x = 2^31", {{0x80000000u, 0, 1, 1}}, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"x + w past INT32_MAX", {{0x7FFFFFF0u, 0, 0x20, 1}}, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"y + h past 2^32", {{0, 1, 1, 0xFFFFFFFFu}}, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"a good one then x = -1",
         {{0, 0, 2, 2}, {0xFFFFFFFFu, 0, 4, 4}},
         VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clear(SVGA3D_CLEAR_COLOR, c.rects), c.want);
        EXPECT_TRUE(device_clears().empty());
    }
    // Rectangles past the image but within the device's edges are the
    // device's to clip.
    EXPECT_EQ(clear(SVGA3D_CLEAR_COLOR, {{8, 4, 1000, 1000}}), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_EQ(device_clears().size(), 1u);

    EXPECT_EQ(clear(SVGA3D_CLEAR_COLOR, {}, 256), VMSVGA3D_D3D9_ACCEL_FAILED) << "cid past 255";
    EXPECT_EQ(clear(SVGA3D_CLEAR_COLOR, {}, 7), VMSVGA3D_D3D9_ACCEL_FAILED) << "no such context";
    EXPECT_TRUE(device_clears().empty());
    VMSVGA3DContext *c = vmsvga3d_legacy_context(a.s, kCid);
    ASSERT_NE(c, nullptr);
    struct Slot {
        const char *name;
        uint32_t type;
        SVGA3dSurfaceImageId id;
        VMSVGA3DD3D9AccelResult want;
    };
    const Slot slots[] = {
        {"a colour sid past the table", kColor1, {0x8000, 0, 0}, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"a colour level the surface lacks", kColor1, {1, 0, 3}, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"a colour face the surface lacks", kColor1, {1, 5, 0}, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"a missing colour surface", kColor1, {9, 0, 0}, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"a depth sid past the table",
         SVGA3D_RT_DEPTH,
         {0xFFFFFFF0u, 0, 0},
         VMSVGA3D_D3D9_ACCEL_FAILED},
        {"a depth level the surface lacks", SVGA3D_RT_DEPTH, {1, 0, 1}, VMSVGA3D_D3D9_ACCEL_FAILED},
    };
    for (const Slot &s : slots) {
        SCOPED_TRACE(s.name);
        SVGA3dSurfaceImageId saved = c->render_targets[s.type];
        c->render_targets[s.type] = s.id;
        EXPECT_EQ(clear(SVGA3D_CLEAR_COLOR | SVGA3D_CLEAR_DEPTH), s.want);
        EXPECT_TRUE(device_clears().empty());
        c->render_targets[s.type] = saved;
    }
    // Without COLOR0 the device path is not taken.
    bind(SVGA3D_RT_COLOR0, SVGA3D_INVALID_ID);
    bind(kColor1, 1);
    EXPECT_EQ(clear(SVGA3D_CLEAR_COLOR), VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    EXPECT_TRUE(device_clears().empty());
}

} // namespace
