// The DX layer over surfaces the legacy path left on the real renderer's
// Direct3D 9 device (lavapipe): subresource updates uploaded into the
// device copy, subresource and partial readbacks of what only the device
// holds, and a resolve without a DX context, all through the renderer's
// legacy runtime entries (surface info, image and rectangle readback,
// image upload, resolve).
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"

#include "hw/display/svga3d/dx/copy.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kMob = 20, kSid = 1;
constexpr uint64_t kMobPage = 16;
// One 16 by 8 image at four bytes a pixel takes 512 bytes, so the MOB has plenty of room after it
// for guard bytes that show a write past the image.
constexpr uint32_t kMobBytes = 64 * 1024;
constexpr uint32_t kW = 16, kH = 8, kHintRenderTarget = 0x40;

class VmvgaDXD3D9LavapipeTest : public VmvgaDXLavapipeTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXLavapipeTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before the MOB is defined.
        if (HasFatalFailure()) {
            return;
        }
        define_range_mob(kMob, kMobPage, kMobBytes);
    }
    uint8_t *mob() { return page(kMobPage); }
    // A guest-backed A8R8G8B8 surface bound to the MOB, PATTERN in its
    // image, held by the Direct3D 9 device as a colour target.
    VMSVGA3DSurface *resident(uint32_t sid, const std::vector<uint8_t> &pattern,
                              uint32_t samples = 0)
    {
        // The second word is the payload size in bytes: eleven words follow it, hence 44. The bind
        // below has two, hence 8.
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, kHintRenderTarget, SVGA3D_A8R8G8B8, 1,
             samples, 0, kW, kH, 1, 0, 0});
        VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
        // ASSERT macros need a void function, so this helper records the failure and returns null;
        // callers must test the result before using it.
        EXPECT_NE(sf, nullptr);
        if (!sf) {
            return nullptr;
        }
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, kMob});
        // The pattern goes into the CPU image, not the MOB, and must be there before the surface
        // is materialized. An empty pattern skips the copy, as the multisampled source does.
        if (!pattern.empty()) {
            memcpy(sf->mips[0].data, pattern.data(),
                   std::min<size_t>(pattern.size(), sf->mips[0].data_size));
        }
        EXPECT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
            s, sf, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
        EXPECT_TRUE(sf->dxvk_surface && sf->dxvk_surface->d3d9_resident);
        return sf;
    }
    std::vector<uint8_t> device(VMSVGA3DSurface *sf)
    {
        std::vector<uint8_t> out(size_t(kW) * kH * 4);
        EXPECT_TRUE(vmsvga3d_dxvk_surface_readback_level(s->dxvk, sf->dxvk_surface, 0, out.data(),
                                                         kW * 4, kH));
        return out;
    }
    // COLOR into RECT of SF on the device only.
    void device_clear(VMSVGA3DSurface *sf, VMSVGA3DD3D9Rect rect, uint32_t color)
    {
        // Only slot 0 holds a target, the other seven stay null. RECT has exclusive right and
        // bottom edges, so {0, 0, 4, 4} covers 16 pixels.
        VMSVGA3DDxvkSurface *targets[8] = {sf->dxvk_surface};
        uint32_t levels[8] = {};
        VMSVGA3DD3D9Rect whole = {0, 0, int32_t(kW), int32_t(kH)};
        ASSERT_TRUE(vmsvga3d_dxvk_clear(s->dxvk, targets, levels, nullptr, 0, &rect, 1, &whole,
                                        D3DCLEAR_TARGET, color, 1.0f, 0));
    }
    static std::vector<uint8_t> pattern(uint8_t seed)
    {
        std::vector<uint8_t> p(size_t(kW) * kH * 4);
        for (size_t i = 0; i < p.size(); i++) {
            // The value wraps at 256. Two seeds that differ modulo 256 give different bytes at
            // every offset, so data from the wrong source can't match by chance.
            p[i] = uint8_t(i * 13 + seed);
        }
        return p;
    }
    static void fill(std::vector<uint8_t> *image, VMSVGA3DD3D9Rect r, uint32_t color)
    {
        for (int32_t y = r.top; y < r.bottom; y++) {
            for (int32_t x = r.left; x < r.right; x++) {
                memcpy(&(*image)[(size_t(y) * kW + x) * 4], &color, 4);
            }
        }
    }
    std::string traced(const std::function<void()> &f)
    {
        // The counter is raised only around F, and the trace is returned as text. GoogleTest
        // allows one stderr capture at a time, so F must not call this again. An ASSERT inside F
        // leaves only F, and the test carries on.
        vmvga_trace_debug_capture_devices.fetch_add(1);
        testing::internal::CaptureStderr();
        f();
        std::string out = testing::internal::GetCapturedStderr();
        vmvga_trace_debug_capture_devices.fetch_sub(1);
        return out;
    }
};

TEST_F(VmvgaDXD3D9LavapipeTest, UpdatesReachTheDeviceCopyAndReadbacksComeFromIt)
{
    std::vector<uint8_t> want = pattern(3);
    VMSVGA3DSurface *sf = resident(kSid, want);
    ASSERT_NE(sf, nullptr);
    // A box of the MOB into the resident copy: the rest of the image is
    // what the device holds, not the stale CPU image.
    const VMSVGA3DD3D9Rect held = {0, 0, 4, 4};
    device_clear(sf, held, 0xFF00FF00u);
    fill(&want, held, 0xFF00FF00u);
    // Zeroing the CPU image makes it differ from the device, so an update that uploaded the whole
    // image from it would show up as zeros.
    memset(sf->mips[0].data, 0, sf->mips[0].data_size);
    std::vector<uint8_t> guest = pattern(101);
    memcpy(mob(), guest.data(), guest.size());
    // The box is x 2, y 1, z 0, then 5 by 3 by 1: columns 2 to 6 of rows 1 to 3. It overlaps the
    // cleared square in columns 2 and 3, where the guest bytes must win.
    SVGA3dCmdDXUpdateSubResource update = {kSid, 0, {2, 1, 0, 5, 3, 1}};
    std::string out = traced([&] { ASSERT_TRUE(vmsvga3d_dx_update_subresource_live(s, &update)); });
    for (uint32_t y = 1; y < 4; y++) {
        // The MOB has the same layout as the image, so source and destination offsets agree: row 1
        // starts at (16 + 2) * 4 = 72 and copies 20 bytes.
        memcpy(&want[(y * kW + 2) * 4], &guest[(y * kW + 2) * 4], 5 * 4);
    }
    EXPECT_EQ(device(sf), want) << out;
    EXPECT_TRUE(sf->dxvk_surface->d3d9_resident);
    EXPECT_FALSE(sf->dxvk_surface->d3d11_resident);

    // What only the device holds, read back whole into the MOB.
    const VMSVGA3DD3D9Rect later = {10, 5, 16, 8};
    device_clear(sf, later, 0xFF0000FFu);
    fill(&want, later, 0xFF0000FFu);
    memset(sf->mips[0].data, 0, sf->mips[0].data_size);
    // The filler removes the guest pattern, so the bytes compared below must have been written by
    // the readback.
    memset(mob(), 0xEE, kMobBytes);
    SVGA3dCmdDXReadbackSubResource readback = {kSid, 0};
    ASSERT_TRUE(vmsvga3d_dx_readback_subresource_live(s, &readback));
    EXPECT_EQ(std::vector<uint8_t>(mob(), mob() + want.size()), want);
    // Byte 512 is the first after the image and must keep its filler.
    EXPECT_EQ(mob()[want.size()], 0xEE);
}

TEST_F(VmvgaDXD3D9LavapipeTest, PartialReadbackReadsOnlyItsRectanglesFromTheDevice)
{
    std::vector<uint8_t> want = pattern(9);
    VMSVGA3DSurface *sf = resident(kSid, want);
    ASSERT_NE(sf, nullptr);
    // The clear covers the whole surface, so a readback that ignored the box would put this colour
    // outside it and fail.
    const VMSVGA3DD3D9Rect changed = {0, 0, kW, kH};
    device_clear(sf, changed, 0xFF123456u);
    memset(sf->mips[0].data, 0, sf->mips[0].data_size);
    memset(mob(), 0xEE, kMobBytes);
    SVGA3dSurfaceImageId id = {kSid, 0, 0};
    SVGA3dBox box = {3, 2, 0, 6, 4, 1};
    std::string out = traced(
        [&] { ASSERT_TRUE(vmsvga3d_dx_gb_readback_image_partial_live(s, &id, &box, false)); });
    EXPECT_NE(out.find("backend=d3d9 gpu=partial result=OK"), std::string::npos) << out;
    for (uint32_t y = 0; y < kH; y++) {
        for (uint32_t x = 0; x < kW; x++) {
            // Box x 3, y 2, 6 by 4 gives columns 3 to 8 and rows 2 to 5. Everything else in the
            // image must still be filler.
            bool inside = x >= 3 && x < 9 && y >= 2 && y < 6;
            uint32_t v;
            memcpy(&v, mob() + (y * kW + x) * 4, 4);
            ASSERT_EQ(v, inside ? 0xFF123456u : 0xEEEEEEEEu) << x << "," << y;
        }
    }
}

TEST_F(VmvgaDXD3D9LavapipeTest, ResolveWithoutAContextRunsOnTheDirect3D9Device)
{
    // The source gets its contents from the clear below, while the destination starts with a
    // pattern, so a resolve that wrote nothing can't pass.
    VMSVGA3DSurface *src = resident(1, {}, 4);
    VMSVGA3DSurface *dst = resident(2, pattern(0));
    ASSERT_TRUE(src && dst);
    ASSERT_EQ(src->multisample_count, 4u);
    // With one colour in all samples, averaging them gives exactly that colour and the comparison
    // needs no tolerance.
    device_clear(src, {0, 0, kW, kH}, 0xFF336699u);
    SVGA3dCmdDXResolveCopy cmd = {2, 0, 1, 0, SVGA3D_A8R8G8B8};
    std::string out = traced([&] {
        // The invalid id stands in for the context. The command is five words, 20 bytes, with
        // destination surface 2 ahead of source surface 1, as the trace check confirms.
        EXPECT_TRUE(vmsvga3d_d3d10_command_decode(s, SVGA3D_INVALID_ID, SVGA_3D_CMD_DX_RESOLVE_COPY,
                                                  &cmd, 20));
    });
    EXPECT_NE(out.find("VMVGA-RESOLVE src=1:0 samples=4 dst=2:0 samples="), std::string::npos)
        << out;
    EXPECT_NE(out.find("backend=d3d9 result=OK"), std::string::npos) << out;
    std::vector<uint8_t> want(size_t(kW) * kH * 4);
    fill(&want, {0, 0, kW, kH}, 0xFF336699u);
    EXPECT_EQ(device(dst), want);
}

} // namespace
#endif
