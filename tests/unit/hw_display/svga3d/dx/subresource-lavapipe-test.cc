// DX subresource transfers on the real renderer's Direct3D 11 device on
// lavapipe: for each format the device holds, a pattern updated from the
// guest's MOB into a surface, made into a Direct3D 11 texture from the CPU
// images, overwritten in part by an update while the texture holds it, and
// read back into the MOB, arrives there byte for byte (these formats store
// the guest's bytes unchanged: no channel swap, no range conversion). And
// INTRA_SURFACE_COPY in the order a guest driver sends it after copying
// into a level on its own side.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"

#include "hw/display/svga3d/dx/copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kMob = 20;
constexpr uint64_t kMobPage = 16;
// Room for a 256x256 surface of 16-byte texels and its levels.
constexpr uint32_t kMobBytes = 1408 * 1024;
constexpr uint32_t kTexture2D = 0x20; // D3D11_FORMAT_SUPPORT_TEXTURE2D

class VmvgaDXSubresourceLavapipeTest : public VmvgaDXLavapipeTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXLavapipeTest::SetUp();
        define_range_mob(kMob, kMobPage, kMobBytes);
    }
    uint8_t *mob() { return page(kMobPage); }
    bool update(uint32_t sid, SVGA3dBox box, uint32_t sub = 0)
    {
        SVGA3dCmdDXUpdateSubResource cmd = {sid, sub, box};
        return vmsvga3d_dx_update_subresource_live(s, &cmd);
    }
    bool readback(uint32_t sid, uint32_t sub = 0)
    {
        SVGA3dCmdDXReadbackSubResource cmd = {sid, sub};
        return vmsvga3d_dx_readback_subresource_live(s, &cmd);
    }
};

TEST_F(VmvgaDXSubresourceLavapipeTest, UploadedBytesReadBackUnchanged)
{
    struct Case {
        const char *name;
        uint32_t format;
        // A box in texels that is whole blocks.
        SVGA3dBox box;
    } cases[] = {
        {"A8R8G8B8", SVGA3D_A8R8G8B8, {3, 1, 0, 7, 5, 1}},
        {"R8G8B8A8_UNORM", SVGA3D_R8G8B8A8_UNORM, {0, 0, 0, 16, 1, 1}},
        {"R8G8B8A8_UNORM_SRGB", SVGA3D_R8G8B8A8_UNORM_SRGB, {15, 7, 0, 1, 1, 1}},
        {"R16G16B16A16_UNORM", SVGA3D_R16G16B16A16_UNORM, {2, 2, 0, 4, 4, 1}},
        {"R32G32B32A32_UINT", SVGA3D_R32G32B32A32_UINT, {1, 3, 0, 9, 2, 1}},
        {"R32_FLOAT", SVGA3D_R32_FLOAT, {0, 4, 0, 16, 4, 1}},
        {"R16G16_FLOAT", SVGA3D_R16G16_FLOAT, {5, 0, 0, 3, 8, 1}},
        {"R16_UINT", SVGA3D_R16_UINT, {8, 2, 0, 8, 3, 1}},
        {"R8_UNORM", SVGA3D_R8_UNORM, {1, 1, 0, 13, 6, 1}},
        {"R8G8_UNORM", SVGA3D_R8G8_UNORM, {4, 4, 0, 4, 4, 1}},
        {"R10G10B10A2_UNORM", SVGA3D_R10G10B10A2_UNORM, {6, 1, 0, 2, 2, 1}},
        {"B5G6R5_UNORM", SVGA3D_B5G6R5_UNORM, {0, 0, 0, 1, 8, 1}},
        {"BC1_UNORM", SVGA3D_BC1_UNORM, {4, 4, 0, 8, 4, 1}},
        {"BC3_UNORM", SVGA3D_BC3_UNORM, {0, 0, 0, 4, 4, 1}},
        {"BC7_UNORM", SVGA3D_BC7_UNORM, {12, 0, 0, 4, 8, 1}},
    };
    uint32_t held = 0;
    uint32_t sid = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t dxgi = vmsvga3d_d3d10_surface_format(c.format).dxgi_format;
        ASSERT_NE(dxgi, 0u);
        if (!vmsvga3d_dxvk_d3d11_qualify_format_caps(s->dxvk, dxgi, false, kTexture2D)) {
            continue;
        }
        held++;
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, 0, c.format, 1, 0, 0, 16, 8, 1, 0, 0});
        VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
        ASSERT_NE(sf, nullptr);
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, kMob});
        VMSVGA3DSurfaceImage &image = sf->mips[0];
        uint32_t bytes = image.data_size;
        ASSERT_LE(bytes, kMobBytes);
        // The first pattern, through the CPU image into a new texture.
        std::vector<uint8_t> want(bytes);
        for (uint32_t i = 0; i < bytes; i++) {
            want[i] = (uint8_t)(i * 37 + 11);
        }
        // Finite values for the float formats.
        if (c.format == SVGA3D_R32_FLOAT || c.format == SVGA3D_R16G16_FLOAT) {
            for (uint32_t i = 1; i < bytes; i += 2) {
                want[i] &= 0x3F;
            }
        }
        memcpy(mob(), want.data(), bytes);
        ASSERT_TRUE(update(sid, {0, 0, 0, 16, 8, 1}));
        ASSERT_TRUE(
            vmsvga3d_d3d10_copy_surface_materialize_live(s, sf, VMSVGA3D_D3D10_CREATE_TEXTURE));
        ASSERT_TRUE(sf->dxvk_surface->d3d11_resident);
        // The second pattern only inside the box, sent to the texture.
        VMSVGA3DD3D10UpdateLayout l;
        ASSERT_TRUE(vmsvga3d_d3d10_update_box_live(sf, &image, &c.box, &l));
        for (uint32_t y = 0; y < l.row_count; y++) {
            uint32_t at = l.box_offset + y * image.pitch;
            for (uint32_t i = 0; i < l.row_bytes; i++) {
                want[at + i] = (uint8_t)(want[at + i] ^ 0x15);
                mob()[at + i] = want[at + i];
            }
        }
        ASSERT_TRUE(update(sid, c.box));
        // Only the texture holds both now: the CPU image and the MOB are
        // wiped before the readback.
        memset(image.data, 0, bytes);
        memset(mob(), 0xEE, kMobBytes);
        ASSERT_TRUE(readback(sid));
        for (uint32_t i = 0; i < bytes; i++) {
            ASSERT_EQ(mob()[i], want[i]) << "byte " << i;
        }
        EXPECT_EQ(mob()[bytes], 0xEE) << "nothing past the subresource";
        run({SVGA_3D_CMD_DESTROY_GB_SURFACE, 4, sid});
        sid++;
    }
    EXPECT_GE(held, 10u) << "lavapipe holds most of these formats";
}
// Every format the device holds as a texture, through the CPU image into
// a new texture and back into the MOB, byte for byte. The 64-bit
// depth-stencil formats keep their depth and stencil but not the 24 unused
// bits of each texel (they read back as zeros): those two may still fail.
TEST_F(VmvgaDXSubresourceLavapipeTest, EveryHeldFormatRoundTrips)
{
    const std::set<uint32_t> gaps = {SVGA3D_D32_FLOAT_S8X24_UINT, SVGA3D_R32_FLOAT_X8X24};
    uint32_t held = 0;
    for (uint32_t format = 1; format < 256; format++) {
        uint32_t dxgi = vmsvga3d_d3d10_surface_format(format).dxgi_format;
        if (!dxgi || !vmsvga3d_dxvk_d3d11_qualify_format_caps(s->dxvk, dxgi, false, kTexture2D)) {
            continue;
        }
        SCOPED_TRACE("format " + std::to_string(format));
        // The surface table holds 64 entries.
        uint32_t sid = 1 + format % 60;
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, 0, format, 1, 0, 0, 16, 8, 1, 0, 0});
        VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
        ASSERT_NE(sf, nullptr);
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, kMob});
        uint32_t bytes = sf->mips[0].data_size;
        std::vector<uint8_t> want(bytes);
        for (uint32_t i = 0; i < bytes; i++) {
            want[i] = (uint8_t)(i * 37 + 11);
        }
        memcpy(mob(), want.data(), bytes);
        ASSERT_TRUE(update(sid, {0, 0, 0, 16, 8, 1}));
        bool ok =
            vmsvga3d_d3d10_copy_surface_materialize_live(s, sf, VMSVGA3D_D3D10_CREATE_TEXTURE);
        if (ok) {
            memset(sf->mips[0].data, 0, bytes);
            memset(mob(), 0xEE, bytes + 1);
            ok = readback(sid) && memcmp(mob(), want.data(), bytes) == 0;
            EXPECT_EQ(mob()[bytes], 0xEE) << "nothing past the subresource";
        }
        if (ok) {
            held++;
        } else {
            EXPECT_TRUE(gaps.count(format)) << "the bytes did not come back";
        }
        run({SVGA_3D_CMD_DESTROY_GB_SURFACE, 4, sid});
    }
    EXPECT_GE(held, 100u);
}
// The guest reads the whole surface back into its MOB, rewrites a box of
// one level there, updates the level and copies within it from a part of
// that box: the copy reads the texture (the CPU image is wiped), and the
// level read back after it holds, byte for byte, what the same copy in
// the guest's image gives, 12-byte texels as the others.
TEST_F(VmvgaDXSubresourceLavapipeTest, IntraSurfaceCopyAfterAGuestWrittenLevel)
{
    struct Case {
        const char *name;
        uint32_t format;
        uint32_t bpp;
    } cases[] = {
        {"R32G32B32_UINT", SVGA3D_R32G32B32_UINT, 12},
        {"R32G32B32_SINT", SVGA3D_R32G32B32_SINT, 12},
        {"R32G32B32_FLOAT", SVGA3D_R32G32B32_FLOAT, 12},
        {"R32G32B32A32_UINT", SVGA3D_R32G32B32A32_UINT, 16},
        {"R32G32_UINT", SVGA3D_R32G32_UINT, 8},
        {"R8G8B8A8_UINT", SVGA3D_R8G8B8A8_UINT, 4},
    };
    // A 256x256 surface of five levels; the copy runs in level 3 (32x32).
    constexpr uint32_t kLevels = 5, kSub = 3, kSize = 32;
    uint32_t sid = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t dxgi = vmsvga3d_d3d10_surface_format(c.format).dxgi_format;
        ASSERT_NE(dxgi, 0u);
        if (!vmsvga3d_dxvk_d3d11_qualify_format_caps(s->dxvk, dxgi, false, kTexture2D)) {
            ADD_FAILURE() << "lavapipe holds no " << c.name << " texture";
            continue;
        }
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, 0, c.format, kLevels, 0, 0,
             kSize << kSub, kSize << kSub, 1, 0, 0});
        VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
        ASSERT_NE(sf, nullptr);
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, kMob});
        // The levels lie one after another in the MOB.
        uint32_t total = 0, at = 0;
        for (uint32_t l = 0; l < kLevels; l++) {
            uint32_t w = (kSize << kSub) >> l;
            ASSERT_EQ(sf->mips[l].data_size, w * w * c.bpp);
            if (l == kSub) {
                at = total;
            }
            total += w * w * c.bpp;
        }
        ASSERT_LE(total, kMobBytes);
        const uint32_t pitch = kSize * c.bpp, bytes = pitch * kSize;
        // The surface's first contents, in a Direct3D 11 texture.
        std::vector<uint8_t> want(total);
        for (uint32_t i = 0; i < total; i++) {
            want[i] = (uint8_t)(i * 37 + 11);
        }
        memcpy(mob(), want.data(), total);
        for (uint32_t l = 0; l < kLevels; l++) {
            uint32_t w = (kSize << kSub) >> l;
            ASSERT_TRUE(update(sid, {0, 0, 0, w, w, 1}, l));
        }
        ASSERT_TRUE(make_resident(sf));
        ASSERT_TRUE(sf->dxvk_surface->d3d11_resident);
        // The guest maps the surface: all of it read back into the MOB.
        memset(mob(), 0xEE, total);
        for (uint32_t l = 0; l < kLevels; l++) {
            ASSERT_TRUE(readback(sid, l));
        }
        ASSERT_EQ(memcmp(mob(), want.data(), total), 0);
        // It writes the box (8,8) 16x16 of level 3 in the MOB and updates
        // the level.
        uint8_t *level = mob() + at;
        uint8_t *ref = want.data() + at;
        for (uint32_t y = 8; y < 24; y++) {
            for (uint32_t i = 8 * c.bpp; i < 24 * c.bpp; i++) {
                ref[y * pitch + i] = level[y * pitch + i] = (uint8_t)(y * 101 + i * 7 + 3);
            }
        }
        ASSERT_TRUE(update(sid, {0, 0, 0, kSize, kSize, 1}, kSub));
        // The copy from (0,16) to (16,0), 16x16: its source holds part of
        // the box just written. The level's CPU image is wiped first, so
        // that only the texture holds the update.
        memset(sf->mips[kSub].data, 0, bytes);
        run({SVGA_3D_CMD_INTRA_SURFACE_COPY, 48, sid, 0, kSub, 16, 0, 0, 16, 16, 1, 0, 16, 0});
        for (uint32_t y = 0; y < 16; y++) {
            memmove(&ref[y * pitch + 16 * c.bpp], &ref[(y + 16) * pitch], 16 * c.bpp);
        }
        memset(sf->mips[kSub].data, 0, bytes);
        memset(mob(), 0xEE, total + 1);
        ASSERT_TRUE(readback(sid, kSub));
        for (uint32_t i = 0; i < bytes; i++) {
            ASSERT_EQ(level[i], ref[i])
                << "byte " << i << " (texel " << (i % pitch) / c.bpp << "," << i / pitch << ")";
        }
        EXPECT_EQ(level[bytes], 0xEE) << "nothing past the level";
        run({SVGA_3D_CMD_DESTROY_GB_SURFACE, 4, sid});
        sid++;
    }
}
} // namespace
#endif
