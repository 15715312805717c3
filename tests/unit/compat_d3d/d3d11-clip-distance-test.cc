// Clip and cull distances drawn on lavapipe: every pixel of the scene is
// checked against the coverage computed here, and the same scene through
// the pass-through vertex shader shows what the distances took away.
#include <math.h>

#include <tuple>
#include <utility>

#include "compat/d3d/shaders.h"
#include "d3d-test-util.h"
#include "dxbc-fixtures.h"

namespace
{

constexpr uint32_t W = 32, H = 32;
const float black[4] = {0, 0, 0, 1};

struct Tri {
    float x[3], y[3]; // clip space, w = 1
};

// Where pixel (PX, PY)'s centre lies against triangle T: 1 inside by
// more than a pixel's half, -1 outside by as much, 0 too near an edge to
// say.
int coverage(const Tri &t, uint32_t px, uint32_t py)
{
    const double cx = (px + 0.5) / (W / 2.0) - 1, cy = 1 - (py + 0.5) / (H / 2.0);
    int inside = 1;
    for (int i = 0; i < 3; i++) {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        const double ex = t.x[j] - t.x[i], ey = t.y[j] - t.y[i];
        const double len = sqrt(ex * ex + ey * ey);
        // Signed distance in pixels, positive on the side of the third corner.
        double d = (ex * (cy - t.y[i]) - ey * (cx - t.x[i])) / len;
        const double side = ex * (t.y[k] - t.y[i]) - ey * (t.x[k] - t.x[i]);
        d = (side > 0 ? d : -d) * (W / 2.0);
        if (d < -0.5) {
            return -1;
        }
        if (d < 0.5) {
            inside = 0;
        }
    }
    return inside;
}

class D3D11ClipDistanceTest : public D3D11Test
{
  protected:
    void SetUp() override
    {
        D3D11Test::SetUp();
        if (!device) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(render_target(W, H, &rt, &rtv));
        ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
        ASSERT_NO_FATAL_FAILURE(passthrough(device, &plain, &ps));
        for (auto [name, out] :
             {std::pair{"vs_clip_distances", &clip}, std::pair{"vs_cull_distance", &cull}}) {
            const std::vector<uint8_t> &c = dxbc_fixture(name).dxbc;
            ASSERT_EQ(device->CreateVertexShader(c.data(), c.size(), nullptr, out), S_OK) << name;
        }
        const std::vector<uint8_t> &g = dxbc_fixture("gs_clip_distance").dxbc;
        ASSERT_EQ(device->CreateGeometryShader(g.data(), g.size(), nullptr, &gs), S_OK);
    }
    void TearDown() override
    {
        if (context) {
            context->ClearState();
        }
        for (ID3D11DeviceChild *x : std::initializer_list<ID3D11DeviceChild *>{
                 plain, clip, cull, gs, ps, layout, rtv, rt}) {
            if (x) {
                x->Release();
            }
        }
        D3D11Test::TearDown();
    }

    // TRIS in white through VS (and GS when given), culling none; the
    // target read back.
    std::vector<uint8_t> draw(const std::vector<Tri> &tris, ID3D11VertexShader *vs,
                              ID3D11GeometryShader *geometry = nullptr)
    {
        std::vector<Vertex> v;
        for (const Tri &t : tris) {
            for (int i = 0; i < 3; i++) {
                v.push_back({{t.x[i], t.y[i], 0.5f, 1}, {1, 1, 1, 1}});
            }
        }
        D3D11_BUFFER_DESC bd = {UINT(v.size() * sizeof(Vertex)),
                                D3D11_USAGE_DEFAULT,
                                D3D11_BIND_VERTEX_BUFFER,
                                0,
                                0,
                                0};
        D3D11_SUBRESOURCE_DATA init = {v.data(), 0, 0};
        ID3D11Buffer *vb = nullptr;
        EXPECT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
        D3D11_RASTERIZER_DESC rd = {};
        rd.FillMode = D3D11_FILL_SOLID;
        rd.CullMode = D3D11_CULL_NONE;
        rd.DepthClipEnable = TRUE;
        ID3D11RasterizerState *raster = nullptr;
        EXPECT_EQ(device->CreateRasterizerState(&rd, &raster), S_OK);
        if (!vb || !raster) {
            return {};
        }
        context->ClearRenderTargetView(rtv, black);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, float(W), float(H));
        context->GSSetShader(geometry, nullptr, 0);
        context->RSSetState(raster);
        context->Draw(UINT(v.size()), 0);
        context->ClearState();
        raster->Release();
        vb->Release();
        return read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
    }

    ID3D11Texture2D *rt = nullptr;
    ID3D11RenderTargetView *rtv = nullptr;
    ID3D11InputLayout *layout = nullptr;
    ID3D11VertexShader *plain = nullptr, *clip = nullptr, *cull = nullptr;
    ID3D11GeometryShader *gs = nullptr;
    ID3D11PixelShader *ps = nullptr;
};

bool lit(const std::vector<uint8_t> &px, uint32_t x, uint32_t y)
{
    return px[(y * W + x) * 4] == 255;
}

// One triangle over the whole target: the clip distance (the last of
// eight, written by the vertex stage or by the geometry stage) is the
// position's x, so exactly the columns right of the middle stay; without
// the distances every pixel is lit.
TEST_F(D3D11ClipDistanceTest, AClipDistanceCutsTheTriangleAtItsZero)
{
    if (!device) {
        GTEST_SKIP();
    }
    const std::vector<Tri> whole = {{{-1, 3, -1}, {-1, -1, 3}}};
    const std::vector<uint8_t> none = draw(whole, plain), by_vertex = draw(whole, clip),
                               by_geometry = draw(whole, plain, gs);
    ASSERT_EQ(none.size(), W * H * 4);
    ASSERT_EQ(by_vertex.size(), W * H * 4);
    ASSERT_EQ(by_geometry.size(), W * H * 4);
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            EXPECT_TRUE(lit(none, x, y));
            EXPECT_EQ(lit(by_vertex, x, y), x >= W / 2);
            EXPECT_EQ(lit(by_geometry, x, y), x >= W / 2);
        }
    }
}

// The cull distance is the position's y: a triangle wholly below the
// middle is dropped, while one across the middle is drawn whole, below the
// middle too (culling cuts nothing); the pass-through shader draws both.
TEST_F(D3D11ClipDistanceTest, ACullDistanceDropsOnlyTrianglesWhollyOutside)
{
    if (!device) {
        GTEST_SKIP();
    }
    const Tri below = {{-0.9f, -0.1f, -0.9f}, {-0.1f, -0.1f, -0.9f}},
              across = {{0.1f, 0.9f, 0.1f}, {0.8f, 0.8f, -0.8f}};
    const std::vector<uint8_t> none = draw({below, across}, plain),
                               culled = draw({below, across}, cull);
    ASSERT_EQ(none.size(), W * H * 4);
    ASSERT_EQ(culled.size(), W * H * 4);
    uint32_t below_pixels = 0, across_below_middle = 0;
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            const int b = coverage(below, x, y), a = coverage(across, x, y);
            if (b == 1) {
                below_pixels++;
                EXPECT_TRUE(lit(none, x, y));
                EXPECT_FALSE(lit(culled, x, y));
            }
            if (a == 1) {
                across_below_middle += y >= H / 2;
                EXPECT_TRUE(lit(none, x, y));
                EXPECT_TRUE(lit(culled, x, y));
            }
            if (a == -1 && b != 0) {
                EXPECT_FALSE(lit(culled, x, y));
            }
        }
    }
    EXPECT_GT(below_pixels, 20u);
    EXPECT_GT(across_below_middle, 20u);
}

// Streaming a distance (a built-in array, never measured on the compiler)
// is refused; streaming the colour beside it is not.
TEST(D3D11ClipDistanceStream, StreamingADistanceIsRefused)
{
    const std::vector<uint8_t> &c = dxbc_fixture("vs_clip_distances").dxbc;
    for (auto [semantic, index, ok] :
         {std::tuple{"COLOR", 0u, true}, std::tuple{"SV_ClipDistance", 1u, false},
          std::tuple{"sv_clipdistance", 0u, false}}) {
        SCOPED_TRACE(semantic);
        zuvo_d3d::StreamOutputDesc so;
        so.elements.push_back({0, semantic, index, 0, 4, 0});
        so.strides = {16};
        zuvo_d3d::CompiledShader s;
        zuvo_d3d::DxbcVerdict v =
            zuvo_d3d::compile_shader(c.data(), c.size(), zuvo_d3d::ShaderStage::vertex, &so, &s);
        EXPECT_EQ(v.ok(), ok) << zuvo_d3d::dxbc_reason_name(v.reason);
        EXPECT_EQ(s.spirv.empty(), !ok);
        if (!ok) {
            EXPECT_EQ(v.reason, zuvo_d3d::DxbcReason::BAD_STREAM_OUTPUT);
        }
    }
}

} // namespace
