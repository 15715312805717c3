// Legacy CLEAR and SURFACE_STRETCHBLT on surfaces the DX layer left on the
// real renderer's Direct3D 11 device (lavapipe): what only that copy held
// comes back first, the copy goes, and the command then moves the texels
// (the clear on a Direct3D 9 copy made for it, the stretch on the CPU
// images), nothing dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "vmvga-dxvk-runtime-fixture.h"
#include "hw/display/svga3d/dx/copy.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"

namespace
{

constexpr uint32_t kCid = 1, kSR = 0x800000, kRT = 0x1000000;

class VmvgaDxvkD3D11LegacyTest : public VmvgaDxvkRuntimeTest
{
  protected:
    // A fatal assertion in the base SetUp returns only from that function, so the failure is
    // checked here before dxvk() is used.
    void SetUp() override
    {
        VmvgaDxvkRuntimeTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        vmsvga3d_set_dx_layer(&vmsvga3d_dx_layer);
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_ready(dxvk()));
    }
    void TearDown() override
    {
        // The setter takes no device, so the layer would stay set for the next test. It goes
        // before the base teardown, in the reverse order of SetUp.
        vmsvga3d_set_dx_layer(nullptr);
        VmvgaDxvkRuntimeTest::TearDown();
    }
    // A W x H A8R8G8B8 surface whose pixels only its Direct3D 11 copy
    // holds: PATTERN there, zeros in the CPU image.
    VMSVGA3DSurface *on_d3d11(uint32_t sid, uint32_t w, uint32_t h,
                              const std::vector<uint8_t> &pattern)
    {
        VMSVGA3DSurface *sf =
            define_sized(sid, SVGA3D_A8R8G8B8, kHintRenderTarget | kSR | kRT, {{w, h, 1}});
        EXPECT_NE(sf, nullptr);
        if (!sf) {
            return nullptr;
        }
        // define_sized may leave the surface without its renderer record, which the update and the
        // residency checks below dereference.
        if (!sf->dxvk_surface) {
            sf->dxvk_surface = vmsvga3d_dxvk_surface_create(dxvk(), sid);
        }
        EXPECT_TRUE(
            vmsvga3d_d3d10_copy_surface_materialize_live(a.s, sf, VMSVGA3D_D3D10_CREATE_TEXTURE));
        EXPECT_TRUE(sf->dxvk_surface->d3d11_resident);
        VMSVGA3DD3D10Box box = {0, 0, 0, w, h, 1};
        EXPECT_TRUE(vmsvga3d_dxvk_d3d11_update_subresource(dxvk(), sf->dxvk_surface, 0, &box,
                                                           pattern.data(), w * 4, w * h * 4));
        // Zeroed after the upload, so a command that took the CPU image as current would move
        // zeros and miss the pattern.
        memset(sf->mips[0].data, 0, sf->mips[0].data_size);
        return sf;
    }
    static std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint8_t seed)
    {
        // Byte i is i * 7 + seed modulo 256. As 7 is odd, no value repeats within 256 bytes, so a
        // misplaced texel shows. Seed 5 gives 5, 12, 19, 26 for the first texel.
        std::vector<uint8_t> p(size_t(w) * h * 4);
        for (size_t i = 0; i < p.size(); i++) {
            p[i] = uint8_t(i * 7 + seed);
        }
        return p;
    }
    std::vector<uint8_t> shadow(VMSVGA3DSurface *sf)
    {
        // The readback comes first, as the current pixels may be on either device. Only after it
        // does mips[0].data hold them.
        EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(a.s, sf, &sf->mips[0], 0));
        return std::vector<uint8_t>(sf->mips[0].data, sf->mips[0].data + sf->mips[0].data_size);
    }
};

TEST_F(VmvgaDxvkD3D11LegacyTest, ClearOfATargetOnDirect3D11ClearsItOnARecreatedCopy)
{
    constexpr uint32_t W = 8, H = 4, kColor = 0xFF336699u;
    std::vector<uint8_t> held = pattern(W, H, 5);
    VMSVGA3DSurface *sf = on_d3d11(7, W, H, held);
    ASSERT_NE(sf, nullptr);
    send(SVGA_3D_CMD_CONTEXT_DEFINE, {kCid});
    // Bound before the log is emptied, so that what the binding does on the device is not taken
    // for part of the clear.
    send(SVGA_3D_CMD_SETRENDERTARGET, {kCid, SVGA3D_RT_COLOR0, 7, 0, 0});
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::call_log_take();
    // After the colour come depth and stencil, both 0, then the rectangle x 2, y 1, 3 wide and 2
    // high: columns 2 to 4 of rows 1 and 2.
    std::string err = send(SVGA_3D_CMD_CLEAR, {kCid, SVGA3D_CLEAR_COLOR, kColor, 0, 0, 2, 1, 3, 2});
    std::vector<std::string> order;
    for (const auto &c : zuvo_d3d_test::call_log_take()) {
        if ((c.interface == "ID3D11DeviceContext" && c.method == "Map") ||
            (c.interface == "IDirect3DDevice9" &&
             (c.method == "CreateRenderTarget" || c.method == "CreateTexture" ||
              c.method == "Clear"))) {
            // Repeats in a row are folded: Map, Map, CreateTexture, Clear becomes Map,
            // CreateTexture, Clear. Only the order matters.
            if (order.empty() || order.back() != c.method) {
                order.push_back(c.method);
            }
        }
    }
    // Switched off before the assertions below, since a failing ASSERT returns and would leave
    // logging on.
    zuvo_d3d_test::call_log_enable(false);
    EXPECT_FALSE(sf->dxvk_surface->d3d11_resident) << "the Direct3D 11 copy is dropped";
    ASSERT_TRUE(sf->dxvk_surface->d3d9_resident) << "and a Direct3D 9 one made for the clear";
    ASSERT_GE(order.size(), 2u) << err;
    EXPECT_EQ(order.front(), "Map") << "the Direct3D 11 pixels came back first";
    EXPECT_EQ(order.back(), "Clear");
    // Starts from the held pattern, not from zeros, so losing the texels around the rectangle
    // fails too.
    std::vector<uint8_t> want = held;
    for (uint32_t y = 1; y < 3; y++) {
        for (uint32_t x = 2; x < 5; x++) {
            memcpy(&want[(y * W + x) * 4], &kColor, 4);
        }
    }
    EXPECT_EQ(shadow(sf), want) << "the cleared value, and around it what Direct3D 11 held";
}

TEST_F(VmvgaDxvkD3D11LegacyTest, StretchBetweenSurfacesOnDirect3D11MovesTheTexels)
{
    std::vector<uint8_t> from = pattern(2, 2, 40);
    // This local hides the fixture's member a, which on_d3d11 uses, for the rest of the body.
    VMSVGA3DSurface *a = on_d3d11(5, 2, 2, from);
    VMSVGA3DSurface *b = on_d3d11(6, 4, 4, pattern(4, 4, 90));
    ASSERT_TRUE(a && b);
    send(SVGA_3D_CMD_CONTEXT_DEFINE, {kCid});
    // Surface 5 is the source and 6 the destination. The boxes are 2 x 2 and 4 x 4 from the
    // origin, so a texel becomes a 2 x 2 block.
    send(SVGA_3D_CMD_SURFACE_STRETCHBLT,
         {5, 0, 0, 6, 0, 0, 0, 0, 0, 2, 2, 1, 0, 0, 0, 4, 4, 1, SVGA3D_STRETCH_BLT_POINT});
    EXPECT_FALSE(a->dxvk_surface->d3d11_resident);
    EXPECT_FALSE(b->dxvk_surface->d3d11_resident);
    std::vector<uint8_t> want(4 * 4 * 4);
    for (uint32_t y = 0; y < 4; y++) {
        for (uint32_t x = 0; x < 4; x++) {
            // Point sampling by integer division: destination (3, 1) takes source (1, 0), whose
            // first byte is 4 * 7 + 40 = 68.
            memcpy(&want[(y * 4 + x) * 4], &from[((y / 2) * 2 + x / 2) * 4], 4);
        }
    }
    EXPECT_EQ(shadow(b), want);
}

} // namespace
