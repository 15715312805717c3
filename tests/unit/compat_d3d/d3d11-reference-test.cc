// Scenes drawn through the layer's Direct3D 11 calls and again through
// plain Vulkan calls (the reference renderer) with the same SPIR-V, which
// the shader compiler makes from the same containers: the pixels must be
// equal byte for byte.  A coloured triangle, a textured quad under each
// filter and address mode (border colour included), blending, instances
// stepping through their own buffer by a divisor, a compute shader writing
// a UAV, and a draw an occlusion predicate skips.
#include <string.h>

#include <algorithm>

#include "compat/d3d/shaders.h"
#include "d3d-test-util.h"
#include "dxbc-fixtures.h"
#include "vk-reference.h"

namespace
{

using zuvo_d3d::CompiledShader;
using zuvo_d3d::ShaderStage;

template <class X> void safe_release(X *&x)
{
    if (x) {
        x->Release();
        x = nullptr;
    }
}

constexpr uint32_t W = 16, H = 12; // target size

template <class T> std::vector<uint8_t> bytes_of(const T *p, size_t n)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n * sizeof(T));
}

class D3D11ReferenceTest : public D3D11Test
{
  protected:
    void SetUp() override
    {
        D3D11Test::SetUp();
        if (!device) {
            return;
        }
        ASSERT_TRUE(ref.ok());
        rt = texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, H, D3D11_USAGE_DEFAULT,
                     D3D11_BIND_RENDER_TARGET, 0);
        ASSERT_NE(rt, nullptr);
        ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
        ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs, &colour_ps));
        ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
        ASSERT_TRUE(dxbc_fixture_spirv("vs_passthrough", ShaderStage::vertex, &vs_code));
        ASSERT_TRUE(dxbc_fixture_spirv("ps_colour", ShaderStage::pixel, &colour_code));
    }
    void TearDown() override
    {
        if (context) {
            context->ClearState();
        }
        safe_release(layout);
        safe_release(colour_ps);
        safe_release(vs);
        safe_release(rtv);
        safe_release(rt);
        D3D11Test::TearDown();
    }
    ID3D11Buffer *buffer(const void *bytes, UINT size, UINT bind)
    {
        D3D11_BUFFER_DESC bd = {size, D3D11_USAGE_DEFAULT, bind, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA init = {bytes, 0, 0};
        ID3D11Buffer *b = nullptr;
        EXPECT_EQ(device->CreateBuffer(&bd, &init, &b), S_OK);
        return b;
    }
    // The reference draw of VERTICES (Vertex records) over a target of
    // BACKGROUND, through the pass-through vertex shader.
    ReferenceDraw reference(const std::vector<Vertex> &vertices, const float background[4],
                            const std::vector<uint32_t> *ps)
    {
        ReferenceDraw d;
        d.vs = &vs_code;
        d.ps = ps;
        d.width = W;
        d.height = H;
        d.target.resize(W * H * 4);
        for (uint32_t i = 0; i < W * H * 4; i++) {
            d.target[i] = uint8_t(background[i % 4] * 255.0f + 0.5f);
        }
        d.vertices = bytes_of(vertices.data(), vertices.size());
        d.stride = sizeof(Vertex);
        d.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                        {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
        d.vertex_count = uint32_t(vertices.size());
        return d;
    }
    // The same through the layer: the pass-through vertex shader and PS.
    std::vector<uint8_t> layer(const std::vector<Vertex> &vertices, const float background[4],
                               ID3D11PixelShader *ps)
    {
        ID3D11Buffer *vb = buffer(vertices.data(), UINT(vertices.size() * sizeof(Vertex)),
                                  D3D11_BIND_VERTEX_BUFFER);
        if (!vb) {
            return {};
        }
        context->ClearRenderTargetView(rtv, background);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, float(W), float(H));
        context->Draw(UINT(vertices.size()), 0);
        vb->Release();
        return read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
    }

    VkReference ref;
    ID3D11Texture2D *rt = nullptr;
    ID3D11RenderTargetView *rtv = nullptr;
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *colour_ps = nullptr;
    ID3D11InputLayout *layout = nullptr;
    std::vector<uint32_t> vs_code, colour_code;
};

const float grey[4] = {0.25f, 0.5f, 0.75f, 1.0f};

// The number of distinct pixels of IMAGE: a scene that drew nothing (or
// sampled nothing) in both renderings would match as well.
size_t distinct(const std::vector<uint8_t> &image)
{
    std::vector<uint32_t> px(image.size() / 4);
    memcpy(px.data(), image.data(), px.size() * 4);
    std::sort(px.begin(), px.end());
    return size_t(std::unique(px.begin(), px.end()) - px.begin());
}

TEST_F(D3D11ReferenceTest, AColouredTriangleMatchesTheReference)
{
    // Not symmetric, and each vertex its own colour: the interpolation and
    // the coverage both show.
    const std::vector<Vertex> tri = {{{-0.9f, -0.7f, 0, 1}, {1, 0, 0, 1}},
                                     {{-0.2f, 0.95f, 0, 1}, {0, 1, 0, 1}},
                                     {{0.8f, -0.3f, 0, 1}, {0, 0, 1, 1}}};
    const std::vector<uint8_t> got = layer(tri, grey, colour_ps);
    const std::vector<uint8_t> want = ref.draw(reference(tri, grey, &colour_code));
    ASSERT_EQ(want.size(), size_t(W * H * 4));
    EXPECT_EQ(got, want);
    EXPECT_GT(distinct(want), 20u);
}

TEST_F(D3D11ReferenceTest, ATexturedQuadUnderEachFilterAndAddressModeMatchesTheReference)
{
    std::vector<uint32_t> texture_code;
    ASSERT_TRUE(dxbc_fixture_spirv("ps_texture", ShaderStage::pixel, &texture_code));
    // A 4 x 4 texture of distinct texels.
    constexpr uint32_t T = 4;
    std::vector<uint8_t> texels(T * T * 4);
    for (uint32_t i = 0; i < T * T; i++) {
        texels[i * 4] = uint8_t(17 * i);
        texels[i * 4 + 1] = uint8_t(255 - 13 * i);
        texels[i * 4 + 2] = uint8_t((i * 97) & 0xff);
        texels[i * 4 + 3] = 255;
    }
    ID3D11Texture2D *tex = nullptr;
    ID3D11ShaderResourceView *srv = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(textured(device, texels, T, &tex, &srv, &ps));
    // A quad whose coordinates run from -1.3 to 2.2: every mode's region
    // outside the texture shows, at positions off the texel centres.
    const std::vector<Vertex> quad = {
        {{-1, 1, 0, 1}, {-1.3f, -1.1f, 0, 0}}, {{1, 1, 0, 1}, {2.2f, -1.1f, 0, 0}},
        {{-1, -1, 0, 1}, {-1.3f, 2.1f, 0, 0}}, {{1, 1, 0, 1}, {2.2f, -1.1f, 0, 0}},
        {{1, -1, 0, 1}, {2.2f, 2.1f, 0, 0}},   {{-1, -1, 0, 1}, {-1.3f, 2.1f, 0, 0}}};
    const float border[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const VkSamplerAddressMode vk_address[6] = {
        VK_SAMPLER_ADDRESS_MODE_REPEAT,          VK_SAMPLER_ADDRESS_MODE_REPEAT,
        VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE};
    for (D3D11_FILTER filter : {0u, 0x15u}) {
        for (UINT u = 1; u <= 5; u++) {
            const UINT v = u == 5 ? 1 : u + 1; // each pair of modes differs by axis
            SCOPED_TRACE(testing::Message() << "filter " << filter << " address " << u << "," << v);
            D3D11_SAMPLER_DESC sd = {filter, u, v, 3, 0, 1, 1, {}, 0, 3.402823466e+38f};
            std::copy_n(border, 4, sd.BorderColor);
            ID3D11SamplerState *sampler = nullptr;
            ASSERT_EQ(device->CreateSamplerState(&sd, &sampler), S_OK);
            context->PSSetShaderResources(0, 1, &srv);
            context->PSSetSamplers(0, 1, &sampler);
            const std::vector<uint8_t> got = layer(quad, grey, ps);
            sampler->Release();

            ReferenceDraw d = reference(quad, grey, &texture_code);
            d.texels = texels;
            d.texture_width = d.texture_height = T;
            d.sampler.magFilter = d.sampler.minFilter =
                filter ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
            d.sampler.mipmapMode =
                filter ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
            d.sampler.addressModeU = vk_address[u];
            d.sampler.addressModeV = vk_address[v];
            d.sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            d.sampler.maxLod = VK_LOD_CLAMP_NONE;
            d.border = u == 4 || v == 4;
            std::copy_n(border, 4, d.border_colour);
            const std::vector<uint8_t> want = ref.draw(d);
            EXPECT_EQ(got, want);
            EXPECT_GE(distinct(want), filter ? 20u : 8u);
        }
    }
    srv->Release();
    tex->Release();
    ps->Release();
}

TEST_F(D3D11ReferenceTest, AlphaBlendingMatchesTheReference)
{
    // Two overlapping translucent triangles over the background.
    const std::vector<Vertex> tris = {
        {{-1, -1, 0, 1}, {1, 0, 0, 0.25f}}, {{-1, 1, 0, 1}, {1, 0.5f, 0, 0.75f}},
        {{0.6f, 0, 0, 1}, {1, 0, 1, 0.5f}}, {{1, 1, 0, 1}, {0, 1, 0, 0.6f}},
        {{1, -1, 0, 1}, {0, 0, 1, 0.3f}},   {{-0.5f, 0.1f, 0, 1}, {0, 1, 1, 0.9f}}};
    D3D11_BLEND_DESC bd = {};
    bd.RenderTarget[0] = {TRUE,
                          D3D11_BLEND_SRC_ALPHA,
                          D3D11_BLEND_INV_SRC_ALPHA,
                          D3D11_BLEND_OP_ADD,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_INV_SRC_ALPHA,
                          D3D11_BLEND_OP_ADD,
                          0xf};
    ID3D11BlendState *blend = nullptr;
    ASSERT_EQ(device->CreateBlendState(&bd, &blend), S_OK);
    context->OMSetBlendState(blend, nullptr, 0xffffffffu);
    const std::vector<uint8_t> got = layer(tris, grey, colour_ps);
    ReferenceDraw d = reference(tris, grey, &colour_code);
    d.blend = {VK_TRUE,
               VK_BLEND_FACTOR_SRC_ALPHA,
               VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
               VK_BLEND_OP_ADD,
               VK_BLEND_FACTOR_ONE,
               VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
               VK_BLEND_OP_ADD,
               0xf};
    const std::vector<uint8_t> want = ref.draw(d);
    EXPECT_EQ(got, want);
    EXPECT_GT(distinct(want), 20u);
    blend->Release();
}

TEST_F(D3D11ReferenceTest, InstancesSteppingByADivisorMatchTheReference)
{
    // Four instances of one triangle added up, their colours stepping
    // every second instance through a buffer of their own.
    const float pos[3][4] = {{-0.8f, -0.9f, 0, 1}, {-0.1f, 0.9f, 0, 1}, {0.9f, -0.4f, 0, 1}};
    const uint8_t colours[3][4] = {{40, 0, 0, 10}, {0, 50, 0, 10}, {0, 0, 60, 10}};
    ID3D11Buffer *vb[2] = {buffer(pos, sizeof(pos), D3D11_BIND_VERTEX_BUFFER),
                           buffer(colours, sizeof(colours), D3D11_BIND_VERTEX_BUFFER)};
    ASSERT_TRUE(vb[0] && vb[1]);
    const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
    const D3D11_INPUT_ELEMENT_DESC els[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA, 2}};
    ID3D11InputLayout *stepped = nullptr;
    ASSERT_EQ(device->CreateInputLayout(els, 2, vsc.data(), vsc.size(), &stepped), S_OK);
    D3D11_BLEND_DESC bd = {};
    bd.RenderTarget[0] = {TRUE,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_OP_ADD,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_OP_ADD,
                          0xf};
    ID3D11BlendState *add = nullptr;
    ASSERT_EQ(device->CreateBlendState(&bd, &add), S_OK);
    const float black[4] = {0, 0, 0, 0};
    context->ClearRenderTargetView(rtv, black);
    bind_scene(context, stepped, vb[0], 16, vs, colour_ps, rtv, float(W), float(H));
    UINT strides[2] = {16, 4}, offsets[2] = {0, 0};
    context->IASetVertexBuffers(0, 2, vb, strides, offsets);
    context->OMSetBlendState(add, nullptr, 0xffffffffu);
    context->DrawInstanced(3, 4, 0, 0);
    const std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);

    ReferenceDraw d = reference({}, black, &colour_code);
    d.vertices = bytes_of(&pos[0][0], 12);
    d.stride = 16;
    d.instances = bytes_of(&colours[0][0], 12);
    d.instance_stride = 4;
    d.divisor = 2;
    d.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}, {1, 1, VK_FORMAT_R8G8B8A8_UNORM, 0}};
    d.vertex_count = 3;
    d.instance_count = 4;
    d.blend = {VK_TRUE,
               VK_BLEND_FACTOR_ONE,
               VK_BLEND_FACTOR_ONE,
               VK_BLEND_OP_ADD,
               VK_BLEND_FACTOR_ONE,
               VK_BLEND_FACTOR_ONE,
               VK_BLEND_OP_ADD,
               0xf};
    const std::vector<uint8_t> want = ref.draw(d);
    EXPECT_EQ(got, want);
    // Two of the first colour and two of the second inside the triangle.
    const uint8_t inside[4] = {80, 100, 0, 40};
    EXPECT_EQ(memcmp(&want[((H / 2) * W + W / 2) * 4], inside, 4), 0);
    add->Release();
    stepped->Release();
    vb[0]->Release();
    vb[1]->Release();
}

TEST_F(D3D11ReferenceTest, AComputeShaderWritingAUavMatchesTheReference)
{
    std::vector<uint32_t> cs_code;
    ASSERT_TRUE(dxbc_fixture_spirv("cs_store", ShaderStage::compute, &cs_code));
    const std::vector<uint8_t> &csc = dxbc_fixture("cs_store").dxbc;
    ID3D11ComputeShader *cs = nullptr;
    ASSERT_EQ(device->CreateComputeShader(csc.data(), csc.size(), nullptr, &cs), S_OK);
    // Groups of 8 x 8 over a 24 x 16 image, two by one of them: the last
    // columns stay as they were.
    constexpr uint32_t U = 24, V = 16;
    std::vector<uint8_t> start(U * V * 16);
    for (size_t i = 0; i < start.size(); i++) {
        start[i] = uint8_t(i * 7 + 3);
    }
    ID3D11Texture2D *store = texture(DXGI_FORMAT_R32G32B32A32_UINT, U, V, D3D11_USAGE_DEFAULT,
                                     D3D11_BIND_UNORDERED_ACCESS, 0);
    ASSERT_NE(store, nullptr);
    context->UpdateSubresource(store, 0, nullptr, start.data(), U * 16, 0);
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_EQ(device->CreateUnorderedAccessView(store, nullptr, &uav), S_OK);
    context->CSSetShader(cs, nullptr, 0);
    context->CSSetUnorderedAccessViews(0, 1, &uav, nullptr);
    context->Dispatch(2, 1, 1);
    const std::vector<uint8_t> got = read_texture(store, DXGI_FORMAT_R32G32B32A32_UINT, U, V, 16);
    const uint32_t groups[3] = {2, 1, 1};
    const std::vector<uint8_t> want =
        ref.dispatch(cs_code, VK_FORMAT_R32G32B32A32_UINT, U, V, start, groups);
    EXPECT_EQ(got, want);
    EXPECT_NE(want, start);
    uav->Release();
    store->Release();
    cs->Release();
}

TEST_F(D3D11ReferenceTest, ADrawAnOcclusionPredicateSkipsLeavesTheReferenceClear)
{
    // A triangle in front of the near plane, clipped whole: no samples.
    const std::vector<Vertex> clipped = {{{-1, -1, -0.5f, 1}, {1, 1, 1, 1}},
                                         {{-1, 3, -0.5f, 1}, {1, 1, 1, 1}},
                                         {{3, -1, -0.5f, 1}, {1, 1, 1, 1}}};
    const std::vector<Vertex> tri = {{{-0.9f, -0.7f, 0, 1}, {1, 0, 0, 1}},
                                     {{-0.2f, 0.95f, 0, 1}, {0, 1, 0, 1}},
                                     {{0.8f, -0.3f, 0, 1}, {0, 0, 1, 1}}};
    const D3D11_QUERY_DESC pd = {D3D11_QUERY_OCCLUSION_PREDICATE, 0};
    ID3D11Predicate *hidden = nullptr;
    ASSERT_EQ(device->CreatePredicate(&pd, &hidden), S_OK);
    context->Begin(hidden);
    layer(clipped, grey, colour_ps);
    context->End(hidden);
    // Skipped: the predicate is false, and drawing is asked when true.
    context->SetPredication(hidden, FALSE);
    const std::vector<uint8_t> skipped = layer(tri, grey, colour_ps);
    context->SetPredication(nullptr, FALSE);
    VkClearColorValue g = {};
    std::copy_n(grey, 4, g.float32);
    EXPECT_EQ(skipped, ref.clear(VK_FORMAT_R8G8B8A8_UNORM, W, H, g, 4));
    // Drawn when the value names the other outcome.
    context->SetPredication(hidden, TRUE);
    const std::vector<uint8_t> drawn = layer(tri, grey, colour_ps);
    context->SetPredication(nullptr, FALSE);
    EXPECT_EQ(drawn, ref.draw(reference(tri, grey, &colour_code)));
    hidden->Release();
}

} // namespace
