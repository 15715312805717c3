// Tessellated scenes: a triangle patch through the hull and domain
// fixtures, drawn through the layer's Direct3D 11 calls and again through
// plain Vulkan calls with the same SPIR-V; the pixels must be equal byte
// for byte.  The compiler makes valid SPIR-V of either numbering of the
// tessellation factors, so the factors are also checked by their effect:
// tessellated into points, the patch lights exactly the pixels of the
// domain locations its factors give (each edge cut into as many segments
// as its own factor says), computed here; the pipeline statistics count
// the patch and its locations.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include <spirv-tools/libspirv.h>

#include "compat/d3d/shaders.h"
#include "d3d-test-util.h"
#include "dxbc-fixtures.h"
#include "vk-reference.h"

namespace
{

using zuvo_d3d::ShaderStage;

constexpr uint32_t W = 64, H = 64;
const float black[4] = {0, 0, 0, 1};

// The patch's corners at pixel centres (x, y from the top left), each
// edge 48 pixels long: every domain location with a denominator of 2, 3
// or 4 along an edge lands on a pixel centre too.
const float corners[3][2] = {{8.5f, 8.5f}, {56.5f, 8.5f}, {8.5f, 56.5f}};

std::vector<Vertex> patch_vertices()
{
    std::vector<Vertex> v;
    for (const auto &c : corners) {
        v.push_back({{c[0] / (W / 2.0f) - 1, 1 - c[1] / (H / 2.0f), 0, 1}, {1, 1, 1, 1}});
    }
    return v;
}

// The pixels of a triangle patch tessellated into points with integer
// partitioning by edge factors EDGE (u = 0, v = 0 and w = 0) and inside
// factor 2: the corners, each edge's cuts, and the centre.  The location
// (u, v, w) sits at u P0 + v P1 + w P2.
std::set<std::pair<int, int>> expected_points(const uint32_t edge[3])
{
    std::set<std::pair<int, int>> out;
    auto at = [&](double u, double v, double w) {
        double x = u * corners[0][0] + v * corners[1][0] + w * corners[2][0];
        double y = u * corners[0][1] + v * corners[1][1] + w * corners[2][1];
        out.insert({int(x), int(y)});
    };
    for (uint32_t i = 0; i <= edge[0]; i++) {
        at(0, double(i) / edge[0], 1 - double(i) / edge[0]);
    }
    for (uint32_t i = 0; i <= edge[1]; i++) {
        at(double(i) / edge[1], 0, 1 - double(i) / edge[1]);
    }
    for (uint32_t i = 0; i <= edge[2]; i++) {
        at(double(i) / edge[2], 1 - double(i) / edge[2], 0);
    }
    at(1 / 3.0, 1 / 3.0, 1 / 3.0);
    return out;
}

class D3D11TessellationTest : public D3D11Test
{
  protected:
    void SetUp() override
    {
        D3D11Test::SetUp();
        if (!device) {
            return;
        }
        ASSERT_TRUE(ref.ok());
        ASSERT_NO_FATAL_FAILURE(render_target(W, H, &rt, &rtv));
        ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
        const std::vector<uint8_t> &vsc = dxbc_fixture("vs_control_point").dxbc,
                                   &psc = dxbc_fixture("ps_colour").dxbc,
                                   &hsc = dxbc_fixture("hs_triangle").dxbc,
                                   &hpc = dxbc_fixture("hs_triangle_points").dxbc,
                                   &htc = dxbc_fixture("hs_triangle_points_through").dxbc,
                                   &dsc = dxbc_fixture("ds_triangle").dxbc;
        ASSERT_EQ(device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &vs), S_OK);
        ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps), S_OK);
        ASSERT_EQ(device->CreateHullShader(hsc.data(), hsc.size(), nullptr, &hs), S_OK);
        ASSERT_EQ(device->CreateHullShader(hpc.data(), hpc.size(), nullptr, &hs_points), S_OK);
        ASSERT_EQ(device->CreateHullShader(htc.data(), htc.size(), nullptr, &hs_through), S_OK);
        const std::vector<uint8_t> &hic = dxbc_fixture("hs_triangle_points_indexed").dxbc;
        ASSERT_EQ(device->CreateHullShader(hic.data(), hic.size(), nullptr, &hs_indexed), S_OK);
        ASSERT_EQ(device->CreateDomainShader(dsc.data(), dsc.size(), nullptr, &ds), S_OK);
        const std::vector<uint8_t> &dcc = dxbc_fixture("ds_triangle_clip_distance").dxbc;
        ASSERT_EQ(device->CreateDomainShader(dcc.data(), dcc.size(), nullptr, &ds_clip), S_OK);
        const std::vector<uint8_t> &dfc = dxbc_fixture("ds_triangle_factors").dxbc;
        ASSERT_EQ(device->CreateDomainShader(dfc.data(), dfc.size(), nullptr, &ds_factors), S_OK);
        const std::vector<uint8_t> &gsc = dxbc_fixture("gs_colour").dxbc;
        ASSERT_EQ(device->CreateGeometryShader(gsc.data(), gsc.size(), nullptr, &gs), S_OK);
    }
    void TearDown() override
    {
        if (context) {
            context->ClearState();
        }
        for (ID3D11DeviceChild *x : std::initializer_list<ID3D11DeviceChild *>{
                 vs, ps, hs, hs_points, hs_through, hs_indexed, ds, ds_clip, ds_factors, gs, layout,
                 rtv, rt}) {
            if (x) {
                x->Release();
            }
        }
        D3D11Test::TearDown();
    }

    // The patch drawn through the layer with hull shader HULL (none:
    // no tessellation stage), FACTORS in its cb0 and TOPOLOGY, filled
    // or in wireframe.
    std::vector<uint8_t> layer(ID3D11HullShader *hull, ID3D11DomainShader *domain,
                               const float factors[4], D3D11_PRIMITIVE_TOPOLOGY topology,
                               bool wireframe, ID3D11GeometryShader *geometry = nullptr)
    {
        const std::vector<Vertex> &v = patch;
        D3D11_BUFFER_DESC bd = {UINT(v.size() * sizeof(Vertex)),
                                D3D11_USAGE_DEFAULT,
                                D3D11_BIND_VERTEX_BUFFER,
                                0,
                                0,
                                0};
        D3D11_SUBRESOURCE_DATA init = {v.data(), 0, 0};
        ID3D11Buffer *vb = nullptr, *cb = nullptr;
        EXPECT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
        D3D11_BUFFER_DESC cd = {
            UINT(constant_floats * 4), D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA cinit = {factors, 0, 0};
        EXPECT_EQ(device->CreateBuffer(&cd, &cinit, &cb), S_OK);
        ID3D11RasterizerState *raster = nullptr;
        D3D11_RASTERIZER_DESC rd = {};
        rd.FillMode = D3D11_FILL_MODE(wireframe ? 2 : 3); // wireframe or solid
        rd.CullMode = D3D11_CULL_NONE;
        rd.DepthClipEnable = TRUE;
        EXPECT_EQ(device->CreateRasterizerState(&rd, &raster), S_OK);
        if (!vb || !cb || !raster) {
            return {};
        }
        context->ClearRenderTargetView(rtv, black);
        bind_scene(context, layout, vb, sizeof(Vertex), vertex ? vertex : vs, ps, rtv, float(W),
                   float(H));
        context->IASetPrimitiveTopology(topology);
        context->HSSetShader(hull, nullptr, 0);
        context->DSSetShader(domain, nullptr, 0);
        context->GSSetShader(geometry, nullptr, 0);
        context->HSSetConstantBuffers(0, 1, &cb);
        if (domain_view) {
            context->DSSetShaderResources(0, 1, &domain_view);
        }
        if (pixel_view) {
            context->PSSetShaderResources(0, 1, &pixel_view);
        }
        context->RSSetState(raster);
        if (so_target) {
            const UINT zero = 0;
            context->SOSetTargets(1, &so_target, &zero);
        }
        context->Draw(UINT(v.size()), 0);
        context->ClearState();
        raster->Release();
        cb->Release();
        vb->Release();
        return read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
    }
    // The same through plain Vulkan with hull shader HULL's SPIR-V.
    std::vector<uint8_t> reference(const char *hull, const float factors[4], bool wireframe,
                                   const char *geometry = nullptr)
    {
        return ref.draw(reference_draw(hull, factors, wireframe, geometry));
    }
    ReferenceDraw reference_draw(const char *hull, const float factors[4], bool wireframe,
                                 const char *geometry = nullptr)
    {
        const std::vector<Vertex> &v = patch;
        ReferenceDraw d;
        d.vs = code(vertex_spirv);
        d.ps = code("ps_colour");
        d.hs = code(hull);
        d.ds = code(domain_spirv);
        d.gs = geometry ? code(geometry) : nullptr;
        d.patch_points = uint32_t(v.size());
        d.hull_constants = bytes_of(factors, constant_floats);
        d.polygon = wireframe ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
        d.width = W;
        d.height = H;
        d.target.resize(W * H * 4);
        for (uint32_t i = 0; i < W * H * 4; i++) {
            d.target[i] = uint8_t(black[i % 4] * 255.0f + 0.5f);
        }
        d.vertices = bytes_of(v.data(), v.size());
        d.stride = sizeof(Vertex);
        d.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                        {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
        d.vertex_count = uint32_t(v.size());
        return d;
    }

    // The SPIR-V of fixture NAME, compiled on first use.
    const std::vector<uint32_t> *code(const char *name)
    {
        auto it = spirv.find(name);
        if (it == spirv.end()) {
            it = spirv.emplace(name, std::vector<uint32_t>()).first;
            EXPECT_TRUE(dxbc_fixture_spirv(name, dxbc_fixture(name).stage, &it->second)) << name;
        }
        return &it->second;
    }

    VkReference ref;
    std::map<std::string, std::vector<uint32_t>> spirv;
    // The patch layer() and reference() draw, the floats of the hull
    // stage's cb0 (FACTORS) and the domain shader reference() uses.
    std::vector<Vertex> patch = patch_vertices();
    size_t constant_floats = 4;
    const char *domain_spirv = "ds_triangle";
    // The vertex shader layer() binds (none: the control-point one) and the
    // one reference() uses.
    ID3D11VertexShader *vertex = nullptr;
    const char *vertex_spirv = "vs_control_point";
    ID3D11Texture2D *rt = nullptr;
    ID3D11RenderTargetView *rtv = nullptr;
    ID3D11InputLayout *layout = nullptr;
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    // Into triangles, into points, into points without a control-point
    // phase (the points passed through).
    ID3D11HullShader *hs = nullptr, *hs_points = nullptr, *hs_through = nullptr;
    // Into points, the edge factors written by index from three fork
    // phase instances.
    ID3D11HullShader *hs_indexed = nullptr;
    ID3D11DomainShader *ds = nullptr;
    ID3D11DomainShader *ds_clip = nullptr; // with a clip distance: the position's x
    ID3D11DomainShader *ds_factors = nullptr; // coloured by the factors it reads
    ID3D11GeometryShader *gs = nullptr; // triangles through
    // Bound by layer() to slot 0 of the domain or the pixel stage when set.
    ID3D11ShaderResourceView *domain_view = nullptr, *pixel_view = nullptr;
    // Bound by layer() as stream-output target 0 at offset 0 when set.
    ID3D11Buffer *so_target = nullptr;
};

const D3D11_PRIMITIVE_TOPOLOGY patches_of_3 = D3D11_PRIMITIVE_TOPOLOGY(35);

// Each edge its own factor, in every order: a factor written to another
// edge (or a numbering that writes other factors) moves the points.  A
// hull shader without a control-point phase gives the same points.
TEST_F(D3D11TessellationTest, PointsLieWhereEachEdgesFactorCutsIt)
{
    if (!device) {
        GTEST_SKIP();
    }
    const uint32_t orders[][3] = {{2, 3, 4}, {4, 2, 3}, {3, 4, 2}, {1, 1, 1}};
    for (const auto &edge : orders) {
        SCOPED_TRACE(testing::Message() << edge[0] << " " << edge[1] << " " << edge[2]);
        const float factors[4] = {float(edge[0]), float(edge[1]), float(edge[2]), 2.0f};
        std::vector<uint8_t> got = layer(hs_points, ds, factors, patches_of_3, false);
        ASSERT_EQ(got.size(), size_t(W * H * 4));
        EXPECT_EQ(got, reference("hs_triangle_points", factors, false));
        // The same points with the control points passed through.
        EXPECT_EQ(layer(hs_through, ds, factors, patches_of_3, false), got);
        EXPECT_EQ(reference("hs_triangle_points_through", factors, false), got);
        const std::set<std::pair<int, int>> want = expected_points(edge);
        std::set<std::pair<int, int>> lit;
        for (uint32_t y = 0; y < H; y++) {
            for (uint32_t x = 0; x < W; x++) {
                const uint8_t *p = &got[(y * W + x) * 4];
                if (p[0] || p[1] || p[2]) {
                    EXPECT_TRUE(p[0] == 255 && p[1] == 255 && p[2] == 255) << x << "," << y;
                    lit.insert({int(x), int(y)});
                }
            }
        }
        EXPECT_EQ(lit, want);
    }
}

// The edge factors written by index, each by its own fork phase instance
// (the range lowered to plain registers like any other), cut the edges as
// the plain hull shader's do: the same pixels as the plain one through
// plain Vulkan, and the points each edge's factor gives.
TEST_F(D3D11TessellationTest, FactorsWrittenByIndexCutTheirOwnEdges)
{
    if (!device) {
        GTEST_SKIP();
    }
    const uint32_t orders[][3] = {{2, 3, 4}, {4, 2, 3}, {3, 4, 2}};
    for (const auto &edge : orders) {
        SCOPED_TRACE(testing::Message() << edge[0] << " " << edge[1] << " " << edge[2]);
        const float factors[4] = {float(edge[0]), float(edge[1]), float(edge[2]), 2.0f};
        std::vector<uint8_t> got = layer(hs_indexed, ds, factors, patches_of_3, false);
        ASSERT_EQ(got.size(), size_t(W * H * 4));
        EXPECT_EQ(got, reference("hs_triangle_points", factors, false));
        std::set<std::pair<int, int>> lit;
        for (uint32_t y = 0; y < H; y++) {
            for (uint32_t x = 0; x < W; x++) {
                if (got[(y * W + x) * 4]) {
                    lit.insert({int(x), int(y)});
                }
            }
        }
        EXPECT_EQ(lit, expected_points(edge));
    }
}

// A domain shader reading the factors gets each factor its hull shader
// wrote, in its own place: for every order of the edges, the colour of
// each point is its edges' and inside factors over 16, and the pixels are
// those of the pair passing the factors as plain patch constants through
// plain Vulkan.  The same holds when the control points pass through and
// when the factors are written by index.
TEST_F(D3D11TessellationTest, ADomainShaderReadsTheFactorsItsHullShaderWrote)
{
    if (!device) {
        GTEST_SKIP();
    }
    const uint32_t orders[][3] = {{2, 3, 4}, {4, 2, 3}, {3, 4, 2}};
    const float inside[] = {2.0f, 5.0f};
    for (const auto &edge : orders) {
        for (float in : inside) {
            SCOPED_TRACE(testing::Message()
                         << edge[0] << " " << edge[1] << " " << edge[2] << " " << in);
            const float factors[4] = {float(edge[0]), float(edge[1]), float(edge[2]), in};
            std::vector<uint8_t> got = layer(hs_points, ds_factors, factors, patches_of_3, false);
            ASSERT_EQ(got.size(), size_t(W * H * 4));
            domain_spirv = "ds_triangle_plain_factors";
            EXPECT_EQ(got, reference("hs_triangle_points_plain_factors", factors, false));
            domain_spirv = "ds_triangle";
            EXPECT_EQ(layer(hs_through, ds_factors, factors, patches_of_3, false), got);
            EXPECT_EQ(layer(hs_indexed, ds_factors, factors, patches_of_3, false), got);
            uint8_t want[4];
            for (int c = 0; c < 4; c++) {
                want[c] = uint8_t(factors[c] / 16.0f * 255.0f + 0.5f);
            }
            std::set<std::pair<int, int>> lit;
            for (uint32_t y = 0; y < H; y++) {
                for (uint32_t x = 0; x < W; x++) {
                    const uint8_t *p = &got[(y * W + x) * 4];
                    if (p[0] || p[1] || p[2]) {
                        for (int c = 0; c < 4; c++) {
                            EXPECT_NEAR(p[c], want[c], 1) << x << "," << y << " " << c;
                        }
                        lit.insert({int(x), int(y)});
                    }
                }
            }
            // An inside factor of 2 leaves one point inside; a larger one
            // rings of them, the edges' points kept.
            std::set<std::pair<int, int>> want_points = expected_points(edge);
            if (in == 2.0f) {
                EXPECT_EQ(lit, want_points);
            } else {
                want_points.erase({24, 24}); // the centre
                EXPECT_TRUE(
                    std::includes(lit.begin(), lit.end(), want_points.begin(), want_points.end()));
                EXPECT_GT(lit.size(), want_points.size() + 1);
            }
        }
    }
}

// A domain shader reading patch constants its hull shader does not write
// where it reads them is refused at the draw (nothing drawn over the
// clear), as is one reading the factors past another highest patch
// constant than its hull shader's (they would pass to other registers);
// pairs whose patch constants link draw each factor over 16, as the
// reference pair through plain Vulkan does.
TEST_F(D3D11TessellationTest, PatchConstantsTheHullShaderDoesNotWriteThereRefuseTheDraw)
{
    if (!device) {
        GTEST_SKIP();
    }
    ID3D11HullShader *hs_plain = nullptr;
    ID3D11DomainShader *ds_plain = nullptr;
    const std::vector<uint8_t> &hc = dxbc_fixture("hs_triangle_points_plain_factors").dxbc,
                               &dc = dxbc_fixture("ds_triangle_plain_factors").dxbc;
    ASSERT_EQ(device->CreateHullShader(hc.data(), hc.size(), nullptr, &hs_plain), S_OK);
    ASSERT_EQ(device->CreateDomainShader(dc.data(), dc.size(), nullptr, &ds_plain), S_OK);
    const float factors[4] = {2, 3, 4, 5};
    domain_spirv = "ds_triangle_plain_factors";
    const std::vector<uint8_t> want = reference("hs_triangle_points_plain_factors", factors, false);
    domain_spirv = "ds_triangle";
    const std::vector<uint8_t> blank = [] {
        std::vector<uint8_t> v(W * H * 4, 0);
        for (uint32_t i = 3; i < v.size(); i += 4) {
            v[i] = 255;
        }
        return v;
    }();
    ASSERT_NE(want, blank);
    const struct {
        const char *name;
        ID3D11HullShader *hull;
        ID3D11DomainShader *domain;
        bool drawn;
    } cases[] = {
        {"factors read as factors", hs_points, ds_factors, true},
        {"plain patch constants the hull shader writes", hs_plain, ds_plain, true},
        {"plain patch constants the hull shader lacks", hs_points, ds_plain, false},
        {"factors read past fewer patch constants", hs_plain, ds_factors, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(layer(k.hull, k.domain, factors, patches_of_3, false), k.drawn ? want : blank);
    }
    hs_plain->Release();
    ds_plain->Release();
}

// A clip distance written by the domain stage (the position's x) cuts the
// tessellated patch at the middle: left of it nothing, right of it the
// pixels of the patch drawn without the distance.
TEST_F(D3D11TessellationTest, ADomainShadersClipDistanceCutsThePatch)
{
    if (!device) {
        GTEST_SKIP();
    }
    const float factors[4] = {3, 3, 3, 3};
    const std::vector<uint8_t> whole = layer(hs, ds, factors, patches_of_3, false),
                               cut = layer(hs, ds_clip, factors, patches_of_3, false);
    ASSERT_EQ(whole.size(), size_t(W * H * 4));
    ASSERT_EQ(cut.size(), size_t(W * H * 4));
    uint32_t kept = 0, clipped = 0;
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            const uint8_t *w = &whole[(y * W + x) * 4], *c = &cut[(y * W + x) * 4];
            if (x < W / 2) {
                EXPECT_EQ(c[0] | c[1] | c[2], 0);
                clipped += w[0] != 0;
            } else {
                EXPECT_EQ(memcmp(w, c, 4), 0);
                kept += c[0] != 0;
            }
        }
    }
    EXPECT_GT(clipped, 100u);
    EXPECT_GT(kept, 100u);
}

// Filled and in wireframe (where the tessellated triangles' edges show),
// under factors 1 and others.
TEST_F(D3D11TessellationTest, TrianglesMatchPlainVulkan)
{
    if (!device) {
        GTEST_SKIP();
    }
    const float factor_sets[][4] = {{1, 1, 1, 1}, {2, 3, 4, 3}, {5, 5, 5, 6}};
    for (bool wireframe : {false, true}) {
        for (const auto &factors : factor_sets) {
            SCOPED_TRACE(testing::Message() << (wireframe ? "wireframe " : "filled ") << factors[0]
                                            << " " << factors[3]);
            std::vector<uint8_t> got = layer(hs, ds, factors, patches_of_3, wireframe);
            ASSERT_EQ(got.size(), size_t(W * H * 4));
            EXPECT_EQ(got, reference("hs_triangle", factors, wireframe));
            EXPECT_NE(got, std::vector<uint8_t>(W * H * 4, 0)) << "nothing drawn";
        }
    }
    // Wireframe shows the factors: more cuts, other pixels.
    const float one[4] = {1, 1, 1, 1}, four[4] = {4, 4, 4, 4};
    EXPECT_NE(layer(hs, ds, one, patches_of_3, true), layer(hs, ds, four, patches_of_3, true));
}

// A quad's control points: the origin at a pixel centre, then the u and v
// axes, 48 pixels each; and the pixels of its points with integer
// partitioning by edge factors EDGE (u = 0, v = 0, u = 1, v = 1) and
// inside factors INSIDE (u, v; 2 or more): each edge's cuts and the
// inner grid.
std::vector<Vertex> quad_vertices()
{
    return {{{8.5f / 32 - 1, 1 - 8.5f / 32, 0, 1}, {1, 1, 1, 1}},
            {{1.5f, 0, 0, 0}, {}},
            {{0, -1.5f, 0, 0}, {}},
            {{0, 0, 0, 0}, {}}};
}
std::set<std::pair<int, int>> expected_quad_points(const uint32_t edge[4], const uint32_t inside[2])
{
    std::set<std::pair<int, int>> out;
    auto at = [&](double u, double v) { out.insert({int(8.5 + 48 * u), int(8.5 + 48 * v)}); };
    for (uint32_t i = 0; i <= edge[0]; i++) {
        at(0, double(i) / edge[0]);
    }
    for (uint32_t i = 0; i <= edge[1]; i++) {
        at(double(i) / edge[1], 0);
    }
    for (uint32_t i = 0; i <= edge[2]; i++) {
        at(1, double(i) / edge[2]);
    }
    for (uint32_t i = 0; i <= edge[3]; i++) {
        at(double(i) / edge[3], 1);
    }
    for (uint32_t i = 1; i < inside[0]; i++) {
        for (uint32_t j = 1; j < inside[1]; j++) {
            at(double(i) / inside[0], double(j) / inside[1]);
        }
    }
    return out;
}

// The lit pixels of a picture.
std::set<std::pair<int, int>> lit_of(const std::vector<uint8_t> &picture)
{
    std::set<std::pair<int, int>> lit;
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            const uint8_t *p = &picture[(y * W + x) * 4];
            if (p[0] || p[1] || p[2]) {
                lit.insert({int(x), int(y)});
            }
        }
    }
    return lit;
}

// A quad's four edge factors and two inside ones each land where they
// belong.
TEST_F(D3D11TessellationTest, QuadPointsLieWhereEachFactorCutsTheQuad)
{
    if (!device) {
        GTEST_SKIP();
    }
    const std::vector<uint8_t> &hqc = dxbc_fixture("hs_quad_points").dxbc,
                               &dqc = dxbc_fixture("ds_quad").dxbc;
    ID3D11HullShader *quad_hs = nullptr;
    ID3D11DomainShader *quad_ds = nullptr;
    ASSERT_EQ(device->CreateHullShader(hqc.data(), hqc.size(), nullptr, &quad_hs), S_OK);
    ASSERT_EQ(device->CreateDomainShader(dqc.data(), dqc.size(), nullptr, &quad_ds), S_OK);
    patch = quad_vertices();
    constant_floats = 8;
    domain_spirv = "ds_quad";
    const uint32_t rows[][6] = {{1, 2, 3, 4, 2, 3}, {4, 3, 2, 1, 3, 2}, {2, 2, 2, 2, 2, 2}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r[0] << r[1] << r[2] << r[3] << " " << r[4] << r[5]);
        const float factors[8] = {float(r[0]), float(r[1]), float(r[2]), float(r[3]),
                                  float(r[4]), float(r[5]), 0,           0};
        std::vector<uint8_t> got =
            layer(quad_hs, quad_ds, factors, D3D11_PRIMITIVE_TOPOLOGY(36), false);
        ASSERT_EQ(got.size(), size_t(W * H * 4));
        EXPECT_EQ(got, reference("hs_quad_points", factors, false));
        EXPECT_EQ(lit_of(got), expected_quad_points(r, r + 4));
    }
    // Into triangles, filled and in wireframe, as plain Vulkan draws them.
    const std::vector<uint8_t> &htc = dxbc_fixture("hs_quad").dxbc;
    ID3D11HullShader *tri_hs = nullptr;
    ASSERT_EQ(device->CreateHullShader(htc.data(), htc.size(), nullptr, &tri_hs), S_OK);
    const float factors[8] = {1, 2, 3, 4, 2, 3, 0, 0};
    for (bool wireframe : {false, true}) {
        std::vector<uint8_t> got =
            layer(tri_hs, quad_ds, factors, D3D11_PRIMITIVE_TOPOLOGY(36), wireframe);
        EXPECT_EQ(got, reference("hs_quad", factors, wireframe));
        EXPECT_FALSE(lit_of(got).empty());
    }
    tri_hs->Release();
    quad_ds->Release();
    quad_hs->Release();
}

// An isoline's hull stage written here as SPIR-V assembly, for the
// reference: the quad's four control points (position and colour at
// locations 0 and 1) through, the first outer level (how many lines) from
// cb0[0].x and the second (segments per line) from cb0[0].y, as the
// device reads them; cut into points with POINTS.  Assembled by the
// SPIR-V tools, independent of the layer and of its compiler.
std::vector<uint32_t> reference_isoline_hull(bool points)
{
    const std::string text = std::string(R"(
               OpCapability Tessellation
               OpMemoryModel Logical GLSL450
               OpEntryPoint TessellationControl %main "main" %id %outer %in0 %out0 %in1 %out1
               OpExecutionMode %main OutputVertices 4
               OpExecutionMode %main SpacingEqual
)") + (points ? "OpExecutionMode %main PointMode\n" : "") +
                             R"(
               OpDecorate %id BuiltIn InvocationId
               OpDecorate %outer BuiltIn TessLevelOuter
               OpDecorate %outer Patch
               OpDecorate %in0 Location 0
               OpDecorate %out0 Location 0
               OpDecorate %in1 Location 1
               OpDecorate %out1 Location 1
               OpDecorate %cbs Block
               OpMemberDecorate %cbs 0 Offset 0
               OpDecorate %cb DescriptorSet 3
               OpDecorate %cb Binding 0
       %void = OpTypeVoid
         %fn = OpTypeFunction %void
      %float = OpTypeFloat 32
        %int = OpTypeInt 32 1
       %uint = OpTypeInt 32 0
         %v4 = OpTypeVector %float 4
     %uint_4 = OpConstant %uint 4
      %int_0 = OpConstant %int 0
      %int_1 = OpConstant %int 1
       %arr4 = OpTypeArray %v4 %uint_4
      %arrf4 = OpTypeArray %float %uint_4
      %p_int = OpTypePointer Input %int
     %p_iarr = OpTypePointer Input %arr4
     %p_oarr = OpTypePointer Output %arr4
     %p_farr = OpTypePointer Output %arrf4
       %p_iv = OpTypePointer Input %v4
       %p_ov = OpTypePointer Output %v4
       %p_of = OpTypePointer Output %float
        %cbs = OpTypeStruct %v4
       %p_cb = OpTypePointer Uniform %cbs
       %p_uv = OpTypePointer Uniform %v4
         %id = OpVariable %p_int Input
      %outer = OpVariable %p_farr Output
        %in0 = OpVariable %p_iarr Input
        %in1 = OpVariable %p_iarr Input
       %out0 = OpVariable %p_oarr Output
       %out1 = OpVariable %p_oarr Output
         %cb = OpVariable %p_cb Uniform
       %main = OpFunction %void None %fn
      %entry = OpLabel
          %i = OpLoad %int %id
        %pi0 = OpAccessChain %p_iv %in0 %i
         %v0 = OpLoad %v4 %pi0
        %po0 = OpAccessChain %p_ov %out0 %i
               OpStore %po0 %v0
        %pi1 = OpAccessChain %p_iv %in1 %i
         %v1 = OpLoad %v4 %pi1
        %po1 = OpAccessChain %p_ov %out1 %i
               OpStore %po1 %v1
         %pc = OpAccessChain %p_uv %cb %int_0
          %c = OpLoad %v4 %pc
    %density = OpCompositeExtract %float %c 0
     %detail = OpCompositeExtract %float %c 1
    %plines = OpAccessChain %p_of %outer %int_0
               OpStore %plines %density
     %psegs = OpAccessChain %p_of %outer %int_1
               OpStore %psegs %detail
               OpReturn
               OpFunctionEnd
)";
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_0);
    spv_binary bin = nullptr;
    spv_diagnostic diag = nullptr;
    std::vector<uint32_t> out;
    if (spvTextToBinary(ctx, text.data(), text.size(), &bin, &diag) == SPV_SUCCESS) {
        out.assign(bin->code, bin->code + bin->wordCount);
    } else {
        ADD_FAILURE() << (diag && diag->error ? diag->error : "assembly failed");
    }
    spvBinaryDestroy(bin);
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    EXPECT_TRUE(zuvo_d3d::spirv_valid(out, nullptr));
    return out;
}

// The points of an isoline patch over the quad's control points with
// integer partitioning: DENSITY lines at v = 0, 1/DENSITY, ... (none at
// v = 1), each cut into DETAIL segments.
std::set<std::pair<int, int>> expected_isoline_points(uint32_t density, uint32_t detail)
{
    std::set<std::pair<int, int>> out;
    for (uint32_t k = 0; k < density; k++) {
        for (uint32_t i = 0; i <= detail; i++) {
            out.insert({int(8.5 + 48.0 * i / detail), int(8.5 + 48.0 * k / density)});
        }
    }
    return out;
}

// An isoline's density and detail each do what the guest meant: the
// layer's points equal the reference's, drawn with levels set as the
// device reads them, and lie where the two factors put them (a swap
// gives DETAIL + 1 lines of DENSITY + 1 points instead), whichever order
// the factors are declared in.  Cut into lines, the rows equal the
// reference's too.
TEST_F(D3D11TessellationTest, IsolinesHaveTheirDensityOfLinesAndDetailOfSegments)
{
    if (!device) {
        GTEST_SKIP();
    }
    const std::vector<uint8_t> &hpc = dxbc_fixture("hs_isoline_points").dxbc,
                               &hlc = dxbc_fixture("hs_isoline").dxbc,
                               &dic = dxbc_fixture("ds_isoline").dxbc;
    const std::vector<uint8_t> &hfc = dxbc_fixture("hs_isoline_points_detail_first").dxbc;
    ID3D11HullShader *points_hs = nullptr, *lines_hs = nullptr, *first_hs = nullptr;
    ID3D11DomainShader *line_ds = nullptr;
    ASSERT_EQ(device->CreateHullShader(hpc.data(), hpc.size(), nullptr, &points_hs), S_OK);
    ASSERT_EQ(device->CreateHullShader(hfc.data(), hfc.size(), nullptr, &first_hs), S_OK);
    ASSERT_EQ(device->CreateHullShader(hlc.data(), hlc.size(), nullptr, &lines_hs), S_OK);
    ASSERT_EQ(device->CreateDomainShader(dic.data(), dic.size(), nullptr, &line_ds), S_OK);
    spirv["ref_isoline_points"] = reference_isoline_hull(true);
    spirv["ref_isoline"] = reference_isoline_hull(false);
    patch = quad_vertices();
    constant_floats = 8;
    domain_spirv = "ds_isoline";
    const uint32_t rows[][2] = {{3, 2}, {2, 4}, {4, 3}, {1, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "density " << r[0] << " detail " << r[1]);
        const float factors[8] = {float(r[0]), float(r[1]), 0, 0, 0, 0, 0, 0};
        std::vector<uint8_t> got =
            layer(points_hs, line_ds, factors, D3D11_PRIMITIVE_TOPOLOGY(36), false);
        ASSERT_EQ(got.size(), size_t(W * H * 4));
        EXPECT_EQ(got, reference("ref_isoline_points", factors, false));
        EXPECT_EQ(lit_of(got), expected_isoline_points(r[0], r[1]));
        // The factors declared detail first, as a guest's driver does.
        EXPECT_EQ(layer(first_hs, line_ds, factors, D3D11_PRIMITIVE_TOPOLOGY(36), false), got);
        std::vector<uint8_t> lines =
            layer(lines_hs, line_ds, factors, D3D11_PRIMITIVE_TOPOLOGY(36), false);
        EXPECT_EQ(lines, reference("ref_isoline", factors, false));
        // Each line is a row of the patch's width.
        std::set<int> rows_lit;
        for (const auto &xy : lit_of(lines)) {
            rows_lit.insert(xy.second);
        }
        EXPECT_EQ(rows_lit.size(), size_t(r[0]));
    }
    line_ds->Release();
    lines_hs->Release();
    first_hs->Release();
    points_hs->Release();
}

// The position as a system value from the vertex shader through the
// control points (read from the position built-in, passed on plain) gives
// the same points, with and without a control-point phase.
TEST_F(D3D11TessellationTest, PositionsAsSystemValuesGiveTheSamePoints)
{
    if (!device) {
        GTEST_SKIP();
    }
    const float factors[4] = {2, 3, 4, 2};
    const std::vector<uint8_t> want = layer(hs_points, ds, factors, patches_of_3, false);
    ASSERT_EQ(want.size(), size_t(W * H * 4));
    const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc,
                               &dsc = dxbc_fixture("ds_triangle_position").dxbc;
    ID3D11DomainShader *position_ds = nullptr;
    ASSERT_EQ(device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &vertex), S_OK);
    ASSERT_EQ(device->CreateDomainShader(dsc.data(), dsc.size(), nullptr, &position_ds), S_OK);
    vertex_spirv = "vs_passthrough";
    domain_spirv = "ds_triangle_position";
    for (const char *hull :
         {"hs_triangle_points_position", "hs_triangle_points_through_position"}) {
        SCOPED_TRACE(hull);
        const std::vector<uint8_t> &hsc = dxbc_fixture(hull).dxbc;
        ID3D11HullShader *position_hs = nullptr;
        ASSERT_EQ(device->CreateHullShader(hsc.data(), hsc.size(), nullptr, &position_hs), S_OK);
        EXPECT_EQ(layer(position_hs, position_ds, factors, patches_of_3, false), want);
        EXPECT_EQ(reference(hull, factors, false), want);
        position_hs->Release();
    }
    position_ds->Release();
    vertex->Release();
    vertex = nullptr;
}

// The domain stage reads its own shader resources and samplers: points
// of the texture's colour where the texture is bound to it, of none
// (unbound reads zeros) where it is bound to the pixel stage.
TEST_F(D3D11TessellationTest, TheDomainStageSamplesItsOwnTexture)
{
    if (!device) {
        GTEST_SKIP();
    }
    const std::vector<uint8_t> &dtc = dxbc_fixture("ds_triangle_textured").dxbc;
    ID3D11DomainShader *textured_ds = nullptr;
    ASSERT_EQ(device->CreateDomainShader(dtc.data(), dtc.size(), nullptr, &textured_ds), S_OK);
    ID3D11Texture2D *tex = nullptr;
    ID3D11ShaderResourceView *view = nullptr;
    ID3D11PixelShader *unused = nullptr;
    ASSERT_NO_FATAL_FAILURE(textured(device, {0x40, 0x80, 0xc0, 0xff}, 1, &tex, &view, &unused));
    const uint32_t edge[3] = {2, 3, 4};
    const float factors[4] = {2, 3, 4, 2};
    for (bool on_domain : {true, false}) {
        SCOPED_TRACE(on_domain ? "bound to the domain stage" : "bound to the pixel stage");
        (on_domain ? domain_view : pixel_view) = view;
        std::vector<uint8_t> got = layer(hs_points, textured_ds, factors, patches_of_3, false);
        domain_view = pixel_view = nullptr;
        ASSERT_EQ(got.size(), size_t(W * H * 4));
        const std::set<std::pair<int, int>> points = expected_points(edge);
        for (uint32_t y = 0; y < H; y++) {
            for (uint32_t x = 0; x < W; x++) {
                const uint8_t *p = &got[(y * W + x) * 4];
                const bool lit = on_domain && points.count({int(x), int(y)});
                EXPECT_EQ(p[0], lit ? 0x40 : 0) << x << "," << y;
                EXPECT_EQ(p[1], lit ? 0x80 : 0) << x << "," << y;
                EXPECT_EQ(p[2], lit ? 0xc0 : 0) << x << "," << y;
            }
        }
    }
    unused->Release();
    view->Release();
    tex->Release();
    textured_ds->Release();
}

// A geometry stage after tessellation takes its triangles: the fixture's
// passes them through unchanged.
TEST_F(D3D11TessellationTest, AGeometryShaderTakesTheTessellatedTriangles)
{
    if (!device) {
        GTEST_SKIP();
    }
    const float factors[4] = {2, 3, 4, 3};
    for (bool wireframe : {false, true}) {
        SCOPED_TRACE(wireframe ? "wireframe" : "filled");
        std::vector<uint8_t> got = layer(hs, ds, factors, patches_of_3, wireframe, gs);
        ASSERT_EQ(got.size(), size_t(W * H * 4));
        EXPECT_EQ(got, layer(hs, ds, factors, patches_of_3, wireframe));
        EXPECT_EQ(got, reference("hs_triangle", factors, wireframe, "gs_colour"));
    }
}

// Draws the stages cannot make are skipped, and the next good one draws.
TEST_F(D3D11TessellationTest, MismatchedStagesAndTopologiesDrawNothing)
{
    if (!device) {
        GTEST_SKIP();
    }
    const float factors[4] = {2, 2, 2, 2};
    std::vector<uint8_t> background(W * H * 4);
    for (uint32_t i = 0; i < W * H * 4; i++) {
        background[i] = i % 4 == 3 ? 255 : 0;
    }
    const struct {
        const char *what;
        bool hull, domain;
        D3D11_PRIMITIVE_TOPOLOGY topology;
        bool geometry = false;
    } rows[] = {
        {"patches without the stages", false, false, patches_of_3},
        {"patches without a domain shader", true, false, patches_of_3},
        {"a hull shader with a triangle list", true, true, D3D11_PRIMITIVE_TOPOLOGY(4)},
        {"patches of 4 for a hull shader of 3", true, true, D3D11_PRIMITIVE_TOPOLOGY(36)},
        {"patches of 33 control points", true, true, D3D11_PRIMITIVE_TOPOLOGY(65)},
        {"a geometry shader of triangles after points", true, true, patches_of_3, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(layer(row.geometry ? hs_points
                        : row.hull   ? hs
                                     : nullptr,
                        row.domain ? ds : nullptr, factors, row.topology, false,
                        row.geometry ? gs : nullptr),
                  background);
    }
    EXPECT_NE(layer(hs, ds, factors, patches_of_3, false), background);
}

// The hull stage counts the patch, the domain stage each of its domain
// locations.
TEST_F(D3D11TessellationTest, PipelineStatisticsCountThePatchAndItsDomainLocations)
{
    if (!device) {
        GTEST_SKIP();
    }
    const D3D11_QUERY_DESC qd = {D3D11_QUERY_PIPELINE_STATISTICS, 0};
    ID3D11Query *q = nullptr;
    ASSERT_EQ(device->CreateQuery(&qd, &q), S_OK);
    const uint32_t edge[3] = {2, 3, 4};
    const float factors[4] = {2, 3, 4, 2};
    context->Begin(q);
    layer(hs_points, ds, factors, patches_of_3, false);
    context->End(q);
    D3D11_QUERY_DATA_PIPELINE_STATISTICS st = {};
    HRESULT hr = S_FALSE;
    for (int i = 0; i < 100000 && (hr = context->GetData(q, &st, sizeof(st), 0)) == S_FALSE; i++) {
        usleep(100);
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(st.IAVertices, 3u);
    EXPECT_EQ(st.VSInvocations, 3u);
    EXPECT_EQ(st.HSInvocations, 1u);
    EXPECT_EQ(st.DSInvocations, expected_points(edge).size());
    q->Release();
}

} // namespace

// Stream output after tessellation: a domain shader's bytecode given for
// the stream-output shader streams the bound domain shader's vertices (no
// geometry stage), and a geometry shader after the tessellator streams its
// own; the buffer's bytes and the pixels equal plain Vulkan's streaming the
// same stages.  Streamed as points, the positions are exactly the domain
// locations the factors give, each once.
TEST_F(D3D11TessellationTest, StreamOutputAfterTessellationStreamsWhatReachesTheRasterizer)
{
    if (!device) {
        GTEST_SKIP();
    }
    const D3D11_SO_DECLARATION_ENTRY decl[] = {{0, "SV_POSITION", 0, 0, 4, 0},
                                               {0, "COLOR", 0, 0, 4, 0}};
    const UINT stride = sizeof(Vertex);
    zuvo_d3d::StreamOutputDesc sod;
    sod.elements = {{0, "SV_POSITION", 0, 0, 4, 0}, {0, "COLOR", 0, 0, 4, 0}};
    sod.strides = {stride};
    // Room for more vertices than any row streams: the rest stays zero.
    const UINT bytes = 64 * stride;
    const uint32_t edge[3] = {2, 3, 4};
    const float factors[4] = {2, 3, 4, 2};
    const std::set<std::pair<int, int>> points = expected_points(edge);
    struct Row {
        const char *what, *so_fixture, *hull;
        ShaderStage stage;
        bool points;
    } rows[] = {
        {"a domain shader's points", "ds_triangle", "hs_triangle_points", ShaderStage::domain,
         true},
        {"a domain shader reading the factors", "ds_triangle_factors", "hs_triangle_points",
         ShaderStage::domain, true},
        {"a domain shader's triangles", "ds_triangle", "hs_triangle", ShaderStage::domain, false},
        {"a geometry shader after the tessellator", "gs_colour", "hs_triangle",
         ShaderStage::geometry, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<uint8_t> &c = dxbc_fixture(row.so_fixture).dxbc;
        ID3D11GeometryShader *streaming = nullptr;
        ASSERT_EQ(device->CreateGeometryShaderWithStreamOutput(c.data(), c.size(), decl, 2, &stride,
                                                               1, 0, nullptr, &streaming),
                  S_OK);
        ID3D11Buffer *so = nullptr;
        std::vector<uint8_t> zeros(bytes);
        D3D11_BUFFER_DESC bd = {bytes, D3D11_USAGE_DEFAULT, D3D11_BIND_STREAM_OUTPUT, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA init = {zeros.data(), 0, 0};
        ASSERT_EQ(device->CreateBuffer(&bd, &init, &so), S_OK);
        so_target = so;
        const bool factor_ds = !strcmp(row.so_fixture, "ds_triangle_factors");
        ID3D11HullShader *hull = row.points ? hs_points : hs;
        ID3D11DomainShader *domain = factor_ds ? ds_factors : ds;
        // Either form is bound in the geometry slot, as Direct3D 11 has it.
        const std::vector<uint8_t> got =
            layer(hull, domain, factors, patches_of_3, false, streaming);
        so_target = nullptr;
        const std::vector<uint8_t> streamed = read_buffer(so);
        // The reference: the same stages, the streaming one compiled for
        // the declaration.
        zuvo_d3d::CompiledShader code;
        ASSERT_TRUE(zuvo_d3d::compile_shader(c.data(), c.size(), row.stage, &sod, &code).ok());
        ReferenceDraw d = reference_draw(row.hull, factors, false);
        (row.stage == ShaderStage::domain ? d.ds : d.gs) = &code.spirv;
        d.stream_bytes = bytes;
        std::vector<uint8_t> want_bytes;
        EXPECT_EQ(got, ref.draw(d, &want_bytes));
        EXPECT_EQ(streamed, want_bytes);
        // The vertices streamed: whole vertices, then zeros.
        std::vector<Vertex> v(bytes / stride);
        memcpy(v.data(), streamed.data(), bytes);
        size_t n = 0;
        while (n < v.size() && v[n].pos[3] != 0) {
            n++;
        }
        for (size_t i = n; i < v.size(); i++) {
            EXPECT_EQ(v[i].pos[3], 0.0f) << i;
        }
        if (row.points) {
            std::set<std::pair<int, int>> at;
            for (size_t i = 0; i < n; i++) {
                at.insert(
                    {int((v[i].pos[0] + 1) * (W / 2.0f)), int((1 - v[i].pos[1]) * (H / 2.0f))});
            }
            EXPECT_EQ(n, points.size());
            EXPECT_EQ(at, points);
        } else {
            // Triangle lists: whole triangles, more than the patch's one.
            EXPECT_EQ(n % 3, 0u);
            EXPECT_GT(n, 3u);
        }
        so->Release();
        streaming->Release();
    }
    // A domain shader's form streaming what the domain shader does not
    // write is refused when it is made.
    const std::vector<uint8_t> &dc = dxbc_fixture("ds_triangle").dxbc;
    const D3D11_SO_DECLARATION_ENTRY missing = {0, "TEXCOORD", 0, 0, 4, 0};
    ID3D11GeometryShader *none = nullptr;
    EXPECT_EQ(device->CreateGeometryShaderWithStreamOutput(dc.data(), dc.size(), &missing, 1,
                                                           &stride, 1, 0, nullptr, &none),
              E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
}
