// DX copies on the real renderer's Direct3D 11 device on lavapipe, against
// plain Vulkan's vkCmdCopyImage of the same texels on the same device:
// region copies at corners, edges and inside, a region that reaches the
// far edges, and a whole-surface copy, each read back into the guest's
// MOB byte for byte as the reference leaves the image.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "vmvga-dx-lavapipe-fixture.h"

#include "hw/display/vmware_vga_dx_copy.h"
#include "vk-reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
constexpr uint32_t kCid = 3, kMob = 20;
constexpr uint64_t kMobPage = 16;
constexpr uint32_t kW = 16, kH = 12, kBytes = kW * kH * 4;
constexpr uint32_t kTextureFlags = 0x01800060;

class VmvgaDXCopyLavapipeTest : public VmvgaDXLavapipeTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXLavapipeTest::SetUp();
        define_range_mob(kMob, kMobPage, 4096);
    }
    uint8_t *mob() { return page(kMobPage); }
    // Surface SID of kW x kH R8G8B8A8_UNORM holding BYTES, on the device.
    VMSVGA3DSurface *surface(uint32_t sid, const std::vector<uint8_t> &bytes)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, kTextureFlags, SVGA3D_R8G8B8A8_UNORM, 1,
             0, 0, kW, kH, 1, 0, 0});
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, kMob});
        VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
        if (!sf) {
            return nullptr;
        }
        memcpy(mob(), bytes.data(), kBytes);
        SVGA3dCmdDXUpdateSubResource up = {sid, 0, {0, 0, 0, kW, kH, 1}};
        if (!vmsvga3d_dx_update_subresource_live(s, &up) ||
            !vmsvga3d_d3d10_copy_surface_materialize_live(s, sf, VMSVGA3D_D3D10_CREATE_TEXTURE) ||
            !sf->dxvk_surface->d3d11_resident) {
            return nullptr;
        }
        return sf;
    }
    std::vector<uint8_t> read_back(uint32_t sid)
    {
        memset(mob(), 0xEE, 4096);
        SVGA3dCmdDXReadbackSubResource cmd = {sid, 0};
        EXPECT_TRUE(vmsvga3d_dx_readback_subresource_live(s, &cmd));
        return std::vector<uint8_t>(mob(), mob() + kBytes);
    }
};

std::vector<uint8_t> pattern(uint32_t seed)
{
    std::vector<uint8_t> b(kBytes);
    for (uint32_t i = 0; i < kBytes; i++) {
        b[i] = uint8_t(i * (seed * 2 + 1) + seed * 37 + (i >> 6));
    }
    return b;
}

TEST_F(VmvgaDXCopyLavapipeTest, RegionAndWholeCopiesMatchVkCmdCopyImage)
{
    VkReference ref;
    ASSERT_TRUE(ref.ok());
    const std::vector<uint8_t> src = pattern(1), dst = pattern(2);
    struct Region {
        const char *what;
        SVGA3dCopyBox box; // x, y, z, w, h, d, srcx, srcy, srcz
    } regions[] = {
        {"a corner onto the opposite corner", {11, 8, 0, 5, 4, 1, 0, 0, 0}},
        {"one texel inside", {7, 5, 0, 1, 1, 1, 3, 9, 0}},
        {"a row across the image", {0, 6, 0, kW, 1, 1, 0, 2, 0}},
        {"a column down the image", {15, 0, 0, 1, kH, 1, 4, 0, 0}},
        {"the whole image at its place", {0, 0, 0, kW, kH, 1, 0, 0, 0}},
        {"a block reaching the far edges", {9, 3, 0, 7, 9, 1, 2, 1, 0}},
    };
    uint32_t sid = 1;
    for (const Region &r : regions) {
        SCOPED_TRACE(r.what);
        ASSERT_NE(surface(sid, src), nullptr);
        ASSERT_NE(surface(sid + 1, dst), nullptr);
        SVGA3dCmdDXPredCopyRegion cmd = {sid + 1, 0, sid, 0, r.box};
        ASSERT_TRUE(vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_PRED_COPY_REGION, &cmd,
                                                  sizeof(cmd)));
        const int32_t rect[4] = {int32_t(r.box.srcx), int32_t(r.box.srcy),
                                 int32_t(r.box.srcx + r.box.w), int32_t(r.box.srcy + r.box.h)};
        std::vector<uint8_t> want = ref.copy(VK_FORMAT_R8G8B8A8_UNORM, src, kW, kH, rect, dst, kW,
                                             kH, int32_t(r.box.x), int32_t(r.box.y));
        ASSERT_NE(want, dst);
        EXPECT_EQ(read_back(sid + 1), want);
        sid += 2;
    }
    // The whole surface.
    ASSERT_NE(surface(sid, src), nullptr);
    ASSERT_NE(surface(sid + 1, dst), nullptr);
    SVGA3dCmdDXPredCopy whole = {sid + 1, sid};
    ASSERT_TRUE(
        vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_PRED_COPY, &whole, sizeof(whole)));
    const int32_t all[4] = {0, 0, int32_t(kW), int32_t(kH)};
    EXPECT_EQ(read_back(sid + 1),
              ref.copy(VK_FORMAT_R8G8B8A8_UNORM, src, kW, kH, all, dst, kW, kH, 0, 0));
}

} // namespace
#endif
