// Two-sided stencil as the adapter makes it from the guest's depth-stencil
// and rasterizer table entries, on the real renderer's Direct3D 11 device
// on lavapipe: a clockwise and a counter-clockwise quad drawn with
// different operations for front and back faces, under either winding as
// the front; the stencil each quad left is shown by quads drawn where it
// equals a value.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"
#include "compat/win32/d3d11.h"

#include "dxbc-fixtures.h"
#include "hw/display/svga3d/dx/objects.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
constexpr uint32_t kW = 8, kH = 4;

struct Vertex {
    float pos[4];
    float colour[4];
};

// SVGA3D comparison functions and stencil operations.
constexpr uint32_t kAlways = 8, kEqual = 3;
constexpr uint32_t kKeep = 1, kReplace = 3, kDecrSat = 5;
constexpr uint32_t kRed = 0xFF0000FF, kBlue = 0xFFFF0000;

// A vertex at X, Y of colour RGBA (red in the low byte).
Vertex at(float x, float y, uint32_t rgba)
{
    return {{x, y, 0, 1},
            {float(rgba & 0xFF) / 255, float(rgba >> 8 & 0xFF) / 255,
             float(rgba >> 16 & 0xFF) / 255, float(rgba >> 24) / 255}};
}

class VmvgaDXStencilLavapipeTest : public VmvgaDXDeviceTest
{
  protected:
    // The guest's depth-stencil entry ID (defined again, as the define
    // command does: the host state of the id goes first), bound with REF:
    // stencil on, depth off, FRONT and BACK the pass operations (stencil
    // and depth failures keep), FUNC both faces' test, WRITE_MASK the one
    // write mask.
    void depth_stencil(uint32_t id, uint32_t func, uint32_t front, uint32_t back,
                       uint8_t write_mask, uint32_t ref)
    {
        SVGA3dCmdDXDefineDepthStencilState cmd = {};
        cmd.depthStencilId = id;
        SVGACOTableDXDepthStencilEntry &e = cmd.state;
        e.depthEnable = 0;
        e.depthFunc = kAlways;
        e.stencilEnable = 1;
        e.frontEnable = e.backEnable = 1;
        e.stencilReadMask = 0xFF;
        e.stencilWriteMask = write_mask;
        e.frontStencilFailOp = e.frontStencilDepthFailOp = kKeep;
        e.backStencilFailOp = e.backStencilDepthFailOp = kKeep;
        e.frontStencilPassOp = front;
        e.backStencilPassOp = back;
        e.frontStencilFunc = e.backStencilFunc = func;
        SVGACOTableDXDepthStencilEntry entry;
        ASSERT_NE(vmsvga3d_d3d10_depth_stencil_define_entry(&cmd, &entry),
                  VMSVGA3D_D3D10_LEVEL_INVALID);
        VMSVGA3DD3D10DepthStencilDesc desc;
        ASSERT_NE(vmsvga3d_d3d10_depth_stencil_state(&entry, &desc), VMSVGA3D_D3D10_LEVEL_INVALID);
        vmsvga3d_dxvk_d3d11_state_destroy(s->dxvk, VMSVGA3D_DXVK_STATE_DEPTH_STENCIL,
                                          kDXTestContext, id);
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_depth_stencil_state_define(s->dxvk, kDXTestContext, id,
                                                                   &desc));
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_depth_stencil_state(s->dxvk, kDXTestContext, id, ref));
    }
    // The guest's rasterizer entry ID (defined again, as above), bound:
    // solid, no culling, FRONT_CCW.
    void rasterizer(uint32_t id, bool front_ccw)
    {
        SVGA3dCmdDXDefineRasterizerState cmd = {};
        cmd.rasterizerId = id;
        cmd.fillMode = 3;
        cmd.cullMode = 1;
        cmd.frontCounterClockwise = front_ccw;
        cmd.depthClipEnable = 1;
        SVGACOTableDXRasterizerStateEntry entry;
        ASSERT_NE(vmsvga3d_d3d10_rasterizer_define_entry(&cmd, &entry),
                  VMSVGA3D_D3D10_LEVEL_INVALID);
        VMSVGA3DD3D10RasterizerDesc desc;
        ASSERT_NE(vmsvga3d_d3d10_rasterizer_state(&entry, &desc), VMSVGA3D_D3D10_LEVEL_INVALID);
        vmsvga3d_dxvk_d3d11_state_destroy(s->dxvk, VMSVGA3D_DXVK_STATE_RASTERIZER, kDXTestContext,
                                          id);
        ASSERT_TRUE(
            vmsvga3d_dxvk_d3d11_rasterizer_state_define(s->dxvk, kDXTestContext, id, &desc));
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_rasterizer_state(s->dxvk, kDXTestContext, id));
    }
    // The target's pixels, RGBA8 row by row.
    std::vector<uint32_t> pixels() { return rgba8_pixels(target, kW, kH); }

    // The vertices, shaders, target and depth-stencil buffer: the left
    // half drawn clockwise (on the target), the right half
    // counter-clockwise, then a red and a blue quad over both for the
    // checks; each quad of two triangles.
    void scene()
    {
        const std::vector<Vertex> quads = {
            // Left, clockwise.
            at(-1, -1, 0), at(-1, 1, 0), at(0, 1, 0), at(-1, -1, 0), at(0, 1, 0), at(0, -1, 0),
            // Right, counter-clockwise.
            at(0, -1, 0), at(1, 1, 0), at(0, 1, 0), at(0, -1, 0), at(1, -1, 0), at(1, 1, 0)};
        std::vector<Vertex> v = quads;
        for (uint32_t colour : {kRed, kBlue}) {
            for (const Vertex &q : {at(-1, -1, colour), at(-1, 1, colour), at(1, 1, colour),
                                    at(-1, -1, colour), at(1, 1, colour), at(1, -1, colour)}) {
                v.push_back(q);
            }
        }
        D3D11_BUFFER_DESC bd = {UINT(v.size() * sizeof(Vertex)), D3D11_USAGE_DEFAULT,
                                D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA init = {v.data(), 0, 0};
        ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
        keep(vb);
        colour_pipeline(&vs, &ps, &layout);
        D3D11_TEXTURE2D_DESC td = {kW, kH, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0},
                                   D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, 0};
        ID3D11Texture2D *depth = nullptr;
        ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &target), S_OK);
        keep(target);
        td.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
        td.BindFlags = D3D11_BIND_DEPTH_STENCIL;
        ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &depth), S_OK);
        keep(depth);
        ASSERT_EQ(device->CreateRenderTargetView(target, nullptr, &rtv), S_OK);
        keep(rtv);
        ASSERT_EQ(device->CreateDepthStencilView(depth, nullptr, &dsv), S_OK);
        keep(dsv);
    }
    // The scene bound, the target cleared to black and the stencil to
    // STENCIL.
    void bind(uint8_t stencil)
    {
        const float black[4] = {0, 0, 0, 0};
        context->ClearRenderTargetView(rtv, black);
        context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, stencil);
        UINT stride = sizeof(Vertex), offset = 0;
        context->IASetInputLayout(layout);
        context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
        context->IASetPrimitiveTopology(4); // triangle list
        context->VSSetShader(vs, nullptr, 0);
        context->PSSetShader(ps, nullptr, 0);
        context->OMSetRenderTargets(1, &rtv, dsv);
        const D3D11_VIEWPORT vp = {0, 0, float(kW), float(kH), 0, 1};
        context->RSSetViewports(1, &vp);
    }
    // The target after the checks: red where the stencil is RED, then
    // blue where it is BLUE (the stencil kept; the quads drawn black).
    std::vector<uint32_t> checked(uint8_t red, uint8_t blue)
    {
        depth_stencil(2, kEqual, kKeep, kKeep, 0, red);
        context->Draw(6, 12);
        depth_stencil(3, kEqual, kKeep, kKeep, 0, blue);
        context->Draw(6, 18);
        return pixels();
    }
    static std::vector<uint32_t> halves(uint32_t left, uint32_t right)
    {
        std::vector<uint32_t> want;
        for (uint32_t y = 0; y < kH; y++) {
            for (uint32_t x = 0; x < kW; x++) {
                want.push_back(x < kW / 2 ? left : right);
            }
        }
        return want;
    }

    ID3D11Buffer *vb = nullptr;
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ID3D11InputLayout *layout = nullptr;
    ID3D11Texture2D *target = nullptr;
    ID3D11RenderTargetView *rtv = nullptr;
    ID3D11DepthStencilView *dsv = nullptr;
};

TEST_F(VmvgaDXStencilLavapipeTest, FrontAndBackFacesTakeTheirOwnOperationsUnderEitherWinding)
{
    ASSERT_NO_FATAL_FAILURE(scene());
    // Front faces replace 0x10 with the reference 0x5A, back faces
    // decrement it to 0x0F.  Checks: 0x5A shows red, 0x0F blue.
    for (bool front_ccw : {false, true}) {
        SCOPED_TRACE(front_ccw ? "counter-clockwise front" : "clockwise front");
        bind(0x10);
        ASSERT_NO_FATAL_FAILURE(rasterizer(1, front_ccw));
        ASSERT_NO_FATAL_FAILURE(depth_stencil(1, kAlways, kReplace, kDecrSat, 0xFF, 0x5A));
        context->Draw(12, 0);
        const uint32_t left = front_ccw ? kBlue : kRed, right = front_ccw ? kRed : kBlue;
        EXPECT_EQ(checked(0x5A, 0x0F), halves(left, right));
    }
}

// One write mask for both faces, as the guest's state carries it: the
// front's operation writes only the mask's bits too.
TEST_F(VmvgaDXStencilLavapipeTest, TheOneWriteMaskHoldsForBothFaces)
{
    ASSERT_NO_FATAL_FAILURE(scene());
    bind(0x06);
    ASSERT_NO_FATAL_FAILURE(rasterizer(1, false));
    ASSERT_NO_FATAL_FAILURE(depth_stencil(1, kAlways, kReplace, kReplace, 0x10, 0xF6));
    context->Draw(12, 0);
    // 0x06 with bit 0x10 of 0xF6: 0x16 on both halves.
    EXPECT_EQ(checked(0x16, 0x16), halves(kBlue, kBlue));
}
} // namespace
#endif
