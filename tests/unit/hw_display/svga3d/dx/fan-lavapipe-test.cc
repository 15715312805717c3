// A guest's non-indexed triangle fan past 65,535 vertices, drawn by the DX
// layer on the real renderer's Direct3D 11 device on lavapipe: the fan's
// centre is the bottom-left corner, its first 65,536 rim vertices run
// along the top edge and the rest down the right edge, so only triangles
// naming vertices past 65,535 cover the lower-right half of the target.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"
#include "compat/win32/d3d11.h"

#include "dxbc-fixtures.h"
#include "hw/display/svga3d/dx/draw.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
constexpr uint32_t kW = 8, kH = 4;
constexpr uint32_t kVertices = 70000, kTop = 65536; // rim vertices on the top edge
constexpr uint32_t kRed = 0xFF0000FF;
constexpr uint32_t kTopologyFan = 6;

struct Vertex {
    float pos[4];
    float colour[4];
};

class VmvgaDXFanLavapipeTest : public VmvgaDXDeviceTest
{
  protected:
    // The fan's vertices, shaders and an 8x4 target, bound on the host;
    // the guest's topology set to the fan through its command.
    void scene()
    {
        define_cotables();
        s->vgpu_generation = VMSVGA_VGPU_10;
        uint32_t fan = kTopologyFan;
        ASSERT_TRUE(
            vmsvga3d_d3d10_command_decode(s, kDXTestContext, SVGA_3D_CMD_DX_SET_TOPOLOGY, &fan, 4));
        std::vector<Vertex> v(kVertices);
        const float red[4] = {1, 0, 0, 1};
        for (uint32_t i = 0; i < kVertices; i++) {
            float x = -1, y = -1;
            if (i >= 1 && i <= kTop) {
                x = -1 + 2.0f * float(i - 1) / float(kTop - 1);
                y = 1;
            } else if (i > kTop) {
                x = 1;
                y = 1 - 2.0f * float(i - kTop) / float(kVertices - 1 - kTop);
            }
            v[i] = {{x, y, 0, 1}, {red[0], red[1], red[2], red[3]}};
        }
        D3D11_BUFFER_DESC bd = {UINT(v.size() * sizeof(Vertex)),
                                D3D11_USAGE_DEFAULT,
                                D3D11_BIND_VERTEX_BUFFER,
                                0,
                                0,
                                0};
        D3D11_SUBRESOURCE_DATA init = {v.data(), 0, 0};
        ID3D11Buffer *vb = nullptr;
        ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
        keep(vb);
        ID3D11VertexShader *vs = nullptr;
        ID3D11PixelShader *ps = nullptr;
        ID3D11InputLayout *layout = nullptr;
        colour_pipeline(&vs, &ps, &layout);
        D3D11_TEXTURE2D_DESC td = {kW,
                                   kH,
                                   1,
                                   1,
                                   DXGI_FORMAT_R8G8B8A8_UNORM,
                                   {1, 0},
                                   D3D11_USAGE_DEFAULT,
                                   D3D11_BIND_RENDER_TARGET,
                                   0,
                                   0};
        ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &target), S_OK);
        keep(target);
        ASSERT_EQ(device->CreateRenderTargetView(target, nullptr, &rtv), S_OK);
        keep(rtv);
        UINT stride = sizeof(Vertex), offset = 0;
        context->IASetInputLayout(layout);
        context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
        context->VSSetShader(vs, nullptr, 0);
        context->PSSetShader(ps, nullptr, 0);
        context->OMSetRenderTargets(1, &rtv, nullptr);
        const D3D11_VIEWPORT vp = {0, 0, float(kW), float(kH), 0, 1};
        context->RSSetViewports(1, &vp);
        // Nothing of the guest's is left for the draw-time setup to bind.
        vmsvga3d_dx_context_get(s, kDXTestContext)->renderer_dirty = 0;
    }
    std::vector<uint32_t> pixels() { return rgba8_pixels(target, kW, kH); }

    ID3D11Texture2D *target = nullptr;
    ID3D11RenderTargetView *rtv = nullptr;
};

// The whole fan fills the target; the fan of its first 65,536 vertices
// (also past the 16-bit list) fills only the half above the diagonal, so
// a list that wrapped or dropped the vertices past 65,535 shows.
TEST_F(VmvgaDXFanLavapipeTest, AFanPastSixtyFiveThousandVerticesDrawsEveryTriangle)
{
    scene();
    struct Case {
        uint32_t count;
        bool lower_right; // drawn below the diagonal
    } cases[] = {{kVertices, true}, {kTop, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.count);
        const float black[4] = {0, 0, 0, 0};
        context->ClearRenderTargetView(rtv, black);
        ASSERT_TRUE(vmsvga3d_d3d10_draw_live(s, kDXTestContext, k.count, 0));
        std::vector<uint32_t> want;
        for (uint32_t y = 0; y < kH; y++) {
            for (uint32_t x = 0; x < kW; x++) {
                // Pixel centres in NDC; none lies on the diagonal.
                float nx = -1 + (2 * float(x) + 1) / kW, ny = 1 - (2 * float(y) + 1) / kH;
                want.push_back(ny > nx || k.lower_right ? kRed : 0);
            }
        }
        EXPECT_EQ(pixels(), want);
    }
}
// While device capture is on, a draw traces the host context's own bound
// state next to the guest's: the scene's shaders, layout, vertex buffer
// (stride and offset), target, the default blend and rasterizer states
// (none bound), the strip the fan topology binds and the one viewport.
TEST_F(VmvgaDXFanLavapipeTest, ADrawTracesTheHostContextsOwnBoundState)
{
    scene();
    const char *want = "VMVGA-DX-DRAW-NATIVE cid=3 get=0x3ff vs=1 ps=1 layout=1 vb0=1 stride=32 "
                       "offset=0 cb0=0 rtv0=1 blend=0 sampleMask=0xffffffff raster=0 topology=5 "
                       "viewports=1 vp0=0,0/8x4/0..1\n";
    auto refs = [](IUnknown *o) {
        o->AddRef();
        return o->Release();
    };
    ULONG target_refs = refs(rtv);
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(vmsvga3d_d3d10_draw_live(s, kDXTestContext, 3, 0));
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("VMVGA-DX-DRAW-STATE cid=3 count=3 "), std::string::npos) << out;
        EXPECT_NE(out.find(want), std::string::npos) << out;
    }
    // The references the queries returned were given back.
    EXPECT_EQ(refs(rtv), target_refs);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(vmsvga3d_d3d10_draw_live(s, kDXTestContext, 3, 0));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("VMVGA-DX-DRAW-"), std::string::npos) << "capture is off: " << out;
}
} // namespace
#endif
