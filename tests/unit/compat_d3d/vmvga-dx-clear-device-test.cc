// The CPU mirror of a D24S8 depth-stencil clear against the device: every
// texel the device leaves after a clear (read back through a staging copy)
// equals the texel the DX layer's shadow mirror computes from the same
// clear, for depths inside, on and outside [0, 1] and for depth-only and
// stencil-only clears.
#include "d3d-test-util.h"
#include "hw/display/svga3d/dx/copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
class VmvgaDXClearDeviceTest : public D3D11Test
{
};

// D24_UNORM_S8_UINT in DXGI's layout: depth in the low 24 bits, stencil
// in the high 8; a depth outside [0, 1] clears to the nearer end.
TEST_F(VmvgaDXClearDeviceTest, DepthStencilClearMatchesTheShadowMirror)
{
    if (!device) {
        GTEST_SKIP() << "no device";
    }
    constexpr uint32_t kWidth = 8;
    ID3D11Texture2D *zs = texture(DXGI_FORMAT_D24_UNORM_S8_UINT, kWidth, 1, D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_DEPTH_STENCIL, 0);
    ASSERT_NE(zs, nullptr);
    ID3D11DepthStencilView *view = nullptr;
    ASSERT_EQ(device->CreateDepthStencilView(zs, nullptr, &view), S_OK);
    struct Case {
        uint32_t guest_flags;
        float depth;
        uint32_t stencil;
    } cases[] = {
        {6, 0.5f, 0x1FF}, {6, 0.25f, 7},  {6, 1.0f, 0},      {6, 0.0f, 0xFF},
        {6, 1.0f / 3, 1}, {6, 0.75f, 2},  {6, 1e-7f, 3},     {6, 0.9999999f, 4},
        {6, 1.5f, 0x80},  {6, -0.25f, 9}, {2, 0.125f, 0x55}, {4, 0.875f, 0x66},
    };
    uint32_t previous = 0;
    bool have_previous = false;
    for (const Case &c : cases) {
        VMSVGA3DD3D10ClearDSVPlan plan;
        ASSERT_EQ(vmsvga3d_d3d10_clear_dsv_plan(c.guest_flags, 0, c.depth, c.stencil, 1, &plan),
                  VMSVGA3D_D3D10_LEVEL_10_0);
        context->ClearDepthStencilView(view, plan.d3d_clear_flags, plan.depth, plan.stencil);
        std::vector<uint8_t> bytes = read_texture(zs, DXGI_FORMAT_D24_UNORM_S8_UINT, kWidth, 1, 4);
        ASSERT_EQ(bytes.size(), 4u * kWidth);
        // The mirror's texel from the one before (the device keeps the
        // channel a clear leaves alone).
        uint32_t want = have_previous ? previous : 0;
        if (c.guest_flags & SVGA3D_DX_CLEAR_DEPTH) {
            want = (want & 0xFF000000u) | vmsvga3d_d3d10_depth24(c.depth);
        }
        if (c.guest_flags & SVGA3D_DX_CLEAR_STENCIL) {
            want = (want & 0x00FFFFFFu) | uint32_t(plan.stencil) << 24;
        }
        for (uint32_t i = 0; i < kWidth; i++) {
            uint32_t texel;
            memcpy(&texel, &bytes[4 * i], 4);
            ASSERT_EQ(texel, want) << "depth " << c.depth << " stencil " << c.stencil << " flags "
                                   << c.guest_flags << " texel " << i;
        }
        previous = want;
        have_previous = true;
    }
    view->Release();
    zs->Release();
}
} // namespace
