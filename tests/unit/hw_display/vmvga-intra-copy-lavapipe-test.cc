// INTRA_SURFACE_COPY on a surface the real renderer's Direct3D 11 device
// (lavapipe) holds, in the order a guest driver sends it after copying
// into the surface on its own side: the whole surface read back into its
// MOB, a box of the MOB rewritten and updated, then the copy within the
// surface, which reads that box, and a read-back of the result. The MOB
// must hold, byte for byte, the bytes a copy within the guest's own image
// would give; the 12-byte texel formats are among the cases.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "vmvga-dx-lavapipe-fixture.h"

#include "hw/display/vmware_vga_dx_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kMob = 20;
constexpr uint64_t kMobPage = 16;
constexpr uint32_t kMobBytes = 1408 * 1024;
constexpr uint32_t kTexture2D = 0x20; // D3D11_FORMAT_SUPPORT_TEXTURE2D

class VmvgaIntraCopyLavapipeTest : public VmvgaDXLavapipeTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXLavapipeTest::SetUp();
        define_range_mob(kMob, kMobPage, kMobBytes);
    }
    uint8_t *mob() { return page(kMobPage); }
    bool update(uint32_t sid, uint32_t sub, SVGA3dBox box)
    {
        SVGA3dCmdDXUpdateSubResource cmd = {sid, sub, box};
        return vmsvga3d_dx_update_subresource_live(s, &cmd);
    }
    bool readback(uint32_t sid, uint32_t sub)
    {
        SVGA3dCmdDXReadbackSubResource cmd = {sid, sub};
        return vmsvga3d_dx_readback_subresource_live(s, &cmd);
    }
};

TEST_F(VmvgaIntraCopyLavapipeTest, CopyAfterAGuestWrittenBoxReadsBackByteForByte)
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
            ASSERT_TRUE(update(sid, l, {0, 0, 0, w, w, 1}));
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
        ASSERT_TRUE(update(sid, kSub, {0, 0, 0, kSize, kSize, 1}));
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
