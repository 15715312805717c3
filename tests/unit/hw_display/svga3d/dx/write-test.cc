// GPU writes reported through render-target and depth-stencil views: which
// subresource each view names (seen through the per-subresource validity
// bits of a one-dimensional D24S8 surface's CPU shadow, which a write
// clears), the depth-stencil range rules, the shadow surface behind a
// view, and the invalidate lines only under a capture.
#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
constexpr uint64_t kPage = kDXTestPage;
constexpr uint64_t kRTPage = 16, kDSPage = 17;
constexpr uint32_t k1D = 1u << 18;

class VmvgaDXWriteFixture : public VmvgaDXTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXTest::SetUp();
        define_range_mob(20, kRTPage, 4096);
        define_range_mob(21, kDSPage, 4096);
    }
    // View ID of the table TYPE (backed by the MOB on PAGE) as WORDS.
    void view(uint32_t type, uint64_t ppn, uint32_t mobid, uint32_t id, std::vector<uint32_t> words)
    {
        words.resize(8, 0);
        memcpy(ram() + ppn * kPage + 32 * id, words.data(), 32);
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, 3, mobid, type, 32 * 8});
    }
    void rtv(uint32_t id, uint32_t sid, uint32_t dim, uint32_t mip, uint32_t slice)
    {
        view(SVGA_COTABLE_RTVIEW, kRTPage, 20, id, {sid, 80, dim, mip, slice, 1});
    }
    void dsv(uint32_t id, uint32_t sid, uint32_t format, uint32_t dim, uint32_t mip, uint32_t first,
             uint32_t size)
    {
        view(SVGA_COTABLE_DSVIEW, kDSPage, 21, id, {sid, format, dim, mip, first, size});
    }
};
using VmvgaDXWriteTest = VmvgaDXPasses<VmvgaDXWriteFixture>;
VMVGA_DX_PASSES(VmvgaDXWriteTest);

// An RTV names one subresource: slice x mips per slice + mip for arrays
// and cubes, the mip for a single element or a volume, 0 for a buffer;
// only the first slice of an array view is reported.
TEST_P(VmvgaDXWriteTest, RenderTargetViewReportsItsOneSubresource)
{
    VMSVGA3DSurface *sf = surface(5, k1D, SVGA3D_D24_UNORM_S8_UINT, 4, 8, 1, 4);
    ASSERT_NE(sf, nullptr);
    ASSERT_EQ(sf->mip_count, 16u);
    VMSVGA3DSurface *single = surface(6, k1D, SVGA3D_D24_UNORM_S8_UINT, 4, 8, 1, 1);
    ASSERT_NE(single, nullptr);
    struct Case {
        uint32_t sid, dim, mip, slice;
        bool ok;
        uint64_t cleared; // of the surface's mask
    } cases[] = {
        {5, SVGA3D_RESOURCE_TEXTURE2D, 1, 3, true, 1ull << 13},
        {5, SVGA3D_RESOURCE_TEXTURE1D, 0, 2, true, 1ull << 8},
        {5, SVGA3D_RESOURCE_TEXTURECUBE, 2, 1, true, 1ull << 6},
        {5, SVGA3D_RESOURCE_TEXTURE3D, 3, 2, true, 1ull << 3},
        {5, SVGA3D_RESOURCE_BUFFER, 3, 2, true, 1ull << 0},
        {6, SVGA3D_RESOURCE_TEXTURE2D, 2, 3, true, 1ull << 2},
        {5, SVGA3D_RESOURCE_TEXTURE2D, 0, 4, false, 0},          // past the last subresource
        {5, SVGA3D_RESOURCE_TEXTURE2D, 0, 0x40000000, false, 0}, // sum passes 32 bits
        {5, 6, 0, 0, false, 0},
        {5, 0, 0, 0, false, 0},
        {900, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, false, 0},
    };
    for (const Case &c : cases) {
        VMSVGA3DSurface *target = c.sid == 6 ? single : sf;
        sf->d3d11_1d_d24s8_shadow_valid_mask = 0xFFFF;
        single->d3d11_1d_d24s8_shadow_valid_mask = 0xF;
        uint64_t full = target == sf ? 0xFFFF : 0xF;
        rtv(2, c.sid, c.dim, c.mip, c.slice);
        EXPECT_EQ(vmsvga3d_d3d10_rtv_changed_live(s, 3, 2), c.ok) << c.dim << "/" << c.slice;
        EXPECT_EQ(target->d3d11_1d_d24s8_shadow_valid_mask, full & ~c.cleared)
            << c.dim << "/" << c.mip << "/" << c.slice;
    }
    rtv(2, 5, SVGA3D_RESOURCE_TEXTURE2D, 0, 0);
    EXPECT_FALSE(vmsvga3d_d3d10_rtv_changed_live(s, 3, SVGA3D_INVALID_ID));
    EXPECT_FALSE(vmsvga3d_d3d10_rtv_changed_live(s, 3, 8)) << "past the table's capacity";
    EXPECT_FALSE(vmsvga3d_d3d10_rtv_changed_live(s, 300, 2));
    EXPECT_FALSE(vmsvga3d_d3d10_rtv_changed_live(s, 4, 2));
}

// A draw through an RTV of a screen-target surface is the device's own
// rendering of the whole image it names (what a hand-off of the screen
// counts later); a view of another mip records nothing.
TEST_P(VmvgaDXWriteTest, RenderTargetViewRecordsTheDeviceWrite)
{
    VMSVGA3DSurface *sf =
        surface(7, SVGA3D_SURFACE_SCREENTARGET, SVGA3D_R8G8B8A8_UNORM, 2, 64, 32, 1);
    ASSERT_NE(sf, nullptr);
    rtv(2, 7, SVGA3D_RESOURCE_TEXTURE2D, 1, 0);
    EXPECT_TRUE(vmsvga3d_d3d10_rtv_changed_live(s, 3, 2));
    EXPECT_EQ(sf->screen_device_write_count, 0u);
    rtv(2, 7, SVGA3D_RESOURCE_TEXTURE2D, 0, 0);
    EXPECT_TRUE(vmsvga3d_d3d10_rtv_changed_live(s, 3, 2));
    ASSERT_EQ(sf->screen_device_write_count, 1u);
    const SVGA3dRect &r = sf->screen_device_write_rects[0];
    EXPECT_TRUE(r.x == 0 && r.y == 0 && r.w == 64 && r.h == 32)
        << r.x << "," << r.y << "/" << r.w << "x" << r.h;
    EXPECT_FALSE(sf->screen_device_write_overflow);
}

// A DSV covers its slices; a range past the array reports nothing.
TEST_P(VmvgaDXWriteTest, DepthStencilViewRange)
{
    VMSVGA3DSurface *sf = surface(5, k1D, SVGA3D_D24_UNORM_S8_UINT, 2, 8, 1, 6);
    ASSERT_NE(sf, nullptr);
    ASSERT_EQ(sf->mip_count, 12u);
    struct Case {
        uint32_t dim, mip, first, size;
        bool ok;
        uint64_t cleared;
    } cases[] = {
        {SVGA3D_RESOURCE_TEXTURE1D, 0, 2, 0, true, 1ull << 4},
        {SVGA3D_RESOURCE_TEXTURE1D, 1, 2, 3, true, (1ull << 5) | (1ull << 7) | (1ull << 9)},
        {SVGA3D_RESOURCE_TEXTURE1D, 0, 2, 5, false, 0},
        {SVGA3D_RESOURCE_TEXTURE1D, 0, 6, 1, false, 0},
        {SVGA3D_RESOURCE_TEXTURE1D, 2, 0, 1, false, 0},
        {SVGA3D_RESOURCE_TEXTURE1D, 0, 0xFFFFFFFF, 2, false, 0},
        {SVGA3D_RESOURCE_TEXTURE2D, 1, 5, 1, true, 1ull << 11},
        {SVGA3D_RESOURCE_TEXTURECUBE, 0, 0, 1, false, 0},
    };
    for (const Case &c : cases) {
        sf->d3d11_1d_d24s8_shadow_valid_mask = 0xFFF;
        dsv(1, 5, 80, c.dim, c.mip, c.first, c.size);
        EXPECT_EQ(vmsvga3d_d3d10_dsv_changed_live(s, 3, 1, true), c.ok)
            << c.mip << "/" << c.first << "/" << c.size;
        EXPECT_EQ(sf->d3d11_1d_d24s8_shadow_valid_mask, 0xFFFull & ~c.cleared)
            << c.mip << "/" << c.first << "/" << c.size;
    }
    sf->d3d11_1d_d24s8_shadow_valid_mask = 0xFFF;
    dsv(1, 5, 80, SVGA3D_RESOURCE_TEXTURE1D, 0, 0, 6);
    EXPECT_TRUE(vmsvga3d_d3d10_dsv_changed_live(s, 3, 1, false));
    EXPECT_EQ(sf->d3d11_1d_d24s8_shadow_valid_mask, 0xFFFu) << "the caller kept the shadow";
    EXPECT_TRUE(vmsvga3d_d3d10_dsv_changed_live(s, 3, SVGA3D_INVALID_ID, true));
    EXPECT_FALSE(vmsvga3d_d3d10_dsv_changed_live(s, 3, 9, true));
}

// The shadow surface behind a DSV: a 1D view of format 80 on a 1D surface
// of format 80, nothing else.
TEST_P(VmvgaDXWriteTest, ShadowSurfaceBehindAView)
{
    VMSVGA3DSurface *one_d = surface(5, k1D, SVGA3D_D24_UNORM_S8_UINT, 1, 8, 1, 1);
    ASSERT_NE(surface(6, 0, SVGA3D_D24_UNORM_S8_UINT, 1, 8, 8, 1), nullptr);
    ASSERT_NE(one_d, nullptr);
    dsv(1, 5, 80, SVGA3D_RESOURCE_TEXTURE1D, 0, 0, 1);
    EXPECT_EQ(vmsvga3d_d3d10_dsv_shadow_surface_live(s, 3, 1), one_d);
    dsv(1, 6, 80, SVGA3D_RESOURCE_TEXTURE1D, 0, 0, 1);
    EXPECT_EQ(vmsvga3d_d3d10_dsv_shadow_surface_live(s, 3, 1), nullptr) << "surface not 1D";
    dsv(1, 5, 80, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1);
    EXPECT_EQ(vmsvga3d_d3d10_dsv_shadow_surface_live(s, 3, 1), nullptr) << "2D view";
    dsv(1, 5, 45, SVGA3D_RESOURCE_TEXTURE1D, 0, 0, 1);
    EXPECT_EQ(vmsvga3d_d3d10_dsv_shadow_surface_live(s, 3, 1), nullptr) << "view format";
    EXPECT_EQ(vmsvga3d_d3d10_dsv_shadow_surface_live(s, 3, 8), nullptr);
    EXPECT_EQ(vmsvga3d_d3d10_dsv_shadow_surface_live(s, 7, 1), nullptr);
}

// A write to subresource 0 drops the indirect-arguments shadow; bits that
// are already clear print nothing; a surface of format 80 without the 1D
// flag, or with more than 64 images, keeps no mask.
TEST_P(VmvgaDXWriteTest, ShadowMarkersAndLines)
{
    VMSVGA3DSurface *sf = surface(5, k1D, SVGA3D_D24_UNORM_S8_UINT, 2, 8, 1, 2);
    ASSERT_NE(sf, nullptr);
    sf->d3d11_indirect_args_shadow_authoritative = true;
    EXPECT_TRUE(vmsvga3d_d3d10_surface_changed_full_live_internal(s, 5, 1, true));
    EXPECT_TRUE(sf->d3d11_indirect_args_shadow_authoritative);
    EXPECT_TRUE(vmsvga3d_d3d10_surface_changed_full_live_internal(s, 5, 0, true));
    EXPECT_FALSE(sf->d3d11_indirect_args_shadow_authoritative);
    EXPECT_FALSE(vmsvga3d_d3d10_surface_changed_full_live_internal(s, 5, 4, true));
    EXPECT_FALSE(vmsvga3d_d3d10_surface_changed_full_live_internal(s, 0x8000, 0, true));

    sf->d3d11_1d_d24s8_shadow_valid_mask = 0x5;
    std::string lines;
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        vmsvga3d_d3d10_surface_changed_full_live_internal(s, 5, 2, true);
        vmsvga3d_d3d10_surface_changed_full_live_internal(s, 5, 1, true); // already clear
        vmsvga3d_d3d10_1d_d24s8_shadow_invalidate_all(sf, "whole-surface-copy");
        vmsvga3d_d3d10_1d_d24s8_shadow_invalidate_all(sf, "whole-surface-copy"); // mask 0
        lines = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(lines, "VMVGA-DX-1D-DS-SHADOW action=invalidate sid=5 sub=2 reason=gpu-write\n"
                     "VMVGA-DX-1D-DS-SHADOW action=invalidate-all sid=5 "
                     "reason=whole-surface-copy\n");
    sf->d3d11_1d_d24s8_shadow_valid_mask = 0x1;
    testing::internal::CaptureStderr();
    vmsvga3d_d3d10_1d_d24s8_shadow_invalidate(sf, 0, "gpu-write");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no capture, no line";
    EXPECT_EQ(sf->d3d11_1d_d24s8_shadow_valid_mask, 0u) << "the mask changes regardless";

    VMSVGA3DSurface *two_d = surface(6, 0, SVGA3D_D24_UNORM_S8_UINT, 1, 8, 8, 1);
    ASSERT_NE(two_d, nullptr);
    two_d->d3d11_1d_d24s8_shadow_valid_mask = 1;
    vmsvga3d_d3d10_1d_d24s8_shadow_invalidate(two_d, 0, "gpu-write");
    vmsvga3d_d3d10_1d_d24s8_shadow_invalidate_all(two_d, "gpu-write");
    EXPECT_EQ(two_d->d3d11_1d_d24s8_shadow_valid_mask, 1u);

    VMSVGA3DSurface *many = surface(7, k1D, SVGA3D_D24_UNORM_S8_UINT, 1, 8, 1, 65);
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->mip_count, 65u);
    many->d3d11_1d_d24s8_shadow_valid_mask = ~0ull;
    vmsvga3d_d3d10_1d_d24s8_shadow_invalidate(many, 3, "gpu-write");
    vmsvga3d_d3d10_1d_d24s8_shadow_invalidate_all(many, "gpu-write");
    EXPECT_EQ(many->d3d11_1d_d24s8_shadow_valid_mask, ~0ull);
    EXPECT_FALSE(vmsvga3d_d3d10_is_1d_d24s8_shadow_surface(many));
}
} // namespace
