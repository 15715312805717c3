// Scenes drawn through the layer's Direct3D 11 calls and again through
// plain Vulkan calls (the reference renderer) with the same SPIR-V, which
// the shader compiler makes from the same containers: the pixels must be
// equal byte for byte.  A coloured triangle, a textured quad under each
// filter and address mode (border colour included), blending, instances
// stepping through their own buffer by a divisor, four-sample targets
// resolved (with depth, and the resolves refused) and read by sample, a
// compute shader writing a UAV, a draw an occlusion predicate skips, a
// geometry shader's stream output drawn back with DrawAuto, and depth and
// stencil tests on each depth format.
#include <string.h>

#include <algorithm>

#include "compat/d3d/shaders.h"
#include "d3d-test-util.h"
#include "hw/display/svga3d/dx/objects.h"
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

const float grey[4] = {0.25f, 0.5f, 0.75f, 1.0f};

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
        ASSERT_NO_FATAL_FAILURE(render_target(W, H, &rt, &rtv));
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

    // COUNT vertices of VB drawn over the grey target with DSV cleared to
    // depth 0.5 and stencil 0x55, under DD with stencil reference REF.
    void depth_draw(ID3D11Buffer *vb, UINT count, ID3D11DepthStencilView *dsv,
                    const D3D11_DEPTH_STENCIL_DESC &dd, UINT ref, std::vector<uint8_t> *image)
    {
        ID3D11DepthStencilState *state = nullptr;
        ASSERT_EQ(device->CreateDepthStencilState(&dd, &state), S_OK);
        context->ClearRenderTargetView(rtv, grey);
        context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 0.5f, 0x55);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, colour_ps, rtv, float(W), float(H));
        context->OMSetRenderTargets(1, &rtv, dsv);
        context->OMSetDepthStencilState(state, ref);
        context->Draw(count, 0);
        context->OMSetDepthStencilState(nullptr, 0);
        state->Release();
        *image = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
    }

    VkReference ref;
    ID3D11Texture2D *rt = nullptr;
    ID3D11RenderTargetView *rtv = nullptr;
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *colour_ps = nullptr;
    ID3D11InputLayout *layout = nullptr;
    std::vector<uint32_t> vs_code, colour_code;
};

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

// A triangle drawn into a four-sample target and resolved by
// ResolveSubresource, under sample masks and alpha to coverage, from a
// typed texture and from a typeless one viewed as UNORM (whose own Vulkan
// format is an integer one, which a resolve of the image itself would not
// average): the resolved pixels equal plain Vulkan's draw into a
// four-sample image resolved by vkCmdResolveImage.  With every sample drawn
// the edges blend, so the result also differs from the triangle drawn at
// one sample.
TEST_F(D3D11ReferenceTest, AFourSampleTriangleResolvedMatchesTheReference)
{
    const std::vector<Vertex> tri = {{{-0.9f, -0.7f, 0, 1}, {1, 0, 0, 0.9f}},
                                     {{-0.2f, 0.95f, 0, 1}, {0, 1, 0, 0.2f}},
                                     {{0.8f, -0.3f, 0, 1}, {0, 0, 1, 0.6f}}};
    ID3D11Buffer *vb =
        buffer(tri.data(), UINT(tri.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER);
    ASSERT_NE(vb, nullptr);
    D3D11_BLEND_DESC bd = {};
    bd.AlphaToCoverageEnable = TRUE;
    bd.RenderTarget[0].RenderTargetWriteMask = 0xf;
    ID3D11BlendState *coverage = nullptr;
    ASSERT_EQ(device->CreateBlendState(&bd, &coverage), S_OK);
    const std::vector<uint8_t> single = layer(tri, grey, colour_ps);
    const struct {
        const char *what;
        UINT mask;
        bool alpha_to_coverage;
    } rows[] = {
        {"every sample", 0xffffffffu, false},
        {"samples 0 and 2", 0x5, false},
        {"sample 3, the bits above the count ignored", 0xfffffff8u, false},
        {"no sample", 0, false},
        {"alpha to coverage", 0xffffffffu, true},
    };
    for (DXGI_FORMAT format : {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_TYPELESS}) {
        SCOPED_TRACE(format == DXGI_FORMAT_R8G8B8A8_UNORM ? "typed" : "typeless");
        ID3D11Texture2D *ms =
            texture(format, W, H, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, 4);
        ASSERT_NE(ms, nullptr);
        D3D11_RENDER_TARGET_VIEW_DESC rd = {};
        rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DMS;
        ID3D11RenderTargetView *ms_rtv = nullptr;
        ASSERT_EQ(device->CreateRenderTargetView(ms, &rd, &ms_rtv), S_OK);
        for (const auto &row : rows) {
            SCOPED_TRACE(row.what);
            context->ClearRenderTargetView(ms_rtv, grey);
            bind_scene(context, layout, vb, sizeof(Vertex), vs, colour_ps, ms_rtv, float(W),
                       float(H));
            context->OMSetBlendState(row.alpha_to_coverage ? coverage : nullptr, nullptr, row.mask);
            context->Draw(UINT(tri.size()), 0);
            context->OMSetBlendState(nullptr, nullptr, 0xffffffffu);
            context->ResolveSubresource(rt, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
            const std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
            ReferenceDraw d = reference(tri, grey, &colour_code);
            d.samples = 4;
            d.sample_mask = row.mask;
            d.alpha_to_coverage = row.alpha_to_coverage;
            std::copy_n(grey, 4, d.ms_clear.float32);
            const std::vector<uint8_t> want = ref.draw(d);
            ASSERT_EQ(want.size(), size_t(W * H * 4));
            EXPECT_EQ(got, want);
            if (row.mask == 0) {
                EXPECT_EQ(distinct(got), 1u); // the clear alone
            } else {
                EXPECT_GT(distinct(got), 10u);
                EXPECT_NE(got, single);
            }
        }
        ms_rtv->Release();
        ms->Release();
    }
    coverage->Release();
    vb->Release();
}

// A pixel shader reading a four-sample texture with ld_ms at samples 0
// and 1 (the index of the second from resinfo's level count) and
// averaging them, over a texture whose sample 0 alone was drawn red (the
// sample mask) on a background: every pixel is the mean of the two, whose
// bytes (red's and the background's of even sums) make it exact.
TEST_F(D3D11ReferenceTest, ATextureReadBySampleGivesEachSampleOnItsOwn)
{
    const std::vector<Vertex> quad = {
        {{-1, -1, 0, 1}, {1, 0, 0, 1}}, {{-1, 1, 0, 1}, {1, 0, 0, 1}},
        {{1, 1, 0, 1}, {1, 0, 0, 1}},   {{-1, -1, 0, 1}, {1, 0, 0, 1}},
        {{1, 1, 0, 1}, {1, 0, 0, 1}},   {{1, -1, 0, 1}, {1, 0, 0, 1}}};
    ID3D11Buffer *vb =
        buffer(quad.data(), UINT(quad.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER);
    ASSERT_NE(vb, nullptr);
    ID3D11Texture2D *ms = texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, H, D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, 4);
    ASSERT_NE(ms, nullptr);
    ID3D11RenderTargetView *ms_rtv = nullptr;
    ID3D11ShaderResourceView *srv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(ms, nullptr, &ms_rtv), S_OK);
    ASSERT_EQ(device->CreateShaderResourceView(ms, nullptr, &srv), S_OK);
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_texture_ms").dxbc;
    ID3D11PixelShader *by_sample = nullptr;
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &by_sample), S_OK);

    const uint8_t background[4] = {65, 128, 190, 255}, red[4] = {255, 0, 0, 255};
    const float clear[4] = {65 / 255.0f, 128 / 255.0f, 190 / 255.0f, 1};
    context->ClearRenderTargetView(ms_rtv, clear);
    bind_scene(context, layout, vb, sizeof(Vertex), vs, colour_ps, ms_rtv, float(W), float(H));
    context->OMSetBlendState(nullptr, nullptr, 0x1);
    context->Draw(UINT(quad.size()), 0);
    context->OMSetBlendState(nullptr, nullptr, 0xffffffffu);
    bind_scene(context, layout, vb, sizeof(Vertex), vs, by_sample, rtv, float(W), float(H));
    context->PSSetShaderResources(0, 1, &srv);
    context->Draw(UINT(quad.size()), 0);
    ID3D11ShaderResourceView *none = nullptr;
    context->PSSetShaderResources(0, 1, &none);
    const std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
    std::vector<uint8_t> want(W * H * 4);
    for (size_t i = 0; i < want.size(); i++) {
        want[i] = uint8_t((red[i % 4] + background[i % 4]) / 2);
    }
    EXPECT_EQ(got, want);
    by_sample->Release();
    srv->Release();
    ms_rtv->Release();
    ms->Release();
    vb->Release();
}

// Resolves the layer refuses, each leaving the destination as it was: in
// a format a resolve does not average (typeless, integer, depth, block
// compressed), in a format the textures are not (sRGB of UNORM ones), from
// a texture of one sample, into one of several or of another size, and at
// subresources past either texture.
TEST_F(D3D11ReferenceTest, ResolvesTheLayerCannotDoAreRefused)
{
    ID3D11Texture2D *ms = texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, H, D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_RENDER_TARGET, 0, 4);
    ID3D11Texture2D *ms2 = texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, H, D3D11_USAGE_DEFAULT,
                                   D3D11_BIND_RENDER_TARGET, 0, 4);
    ID3D11Texture2D *small = texture(DXGI_FORMAT_R8G8B8A8_UNORM, W / 2, H, D3D11_USAGE_DEFAULT,
                                     D3D11_BIND_RENDER_TARGET, 0);
    ID3D11Texture2D *flat =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, H, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_TRUE(ms && ms2 && small && flat);
    ID3D11RenderTargetView *ms_rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(ms, nullptr, &ms_rtv), S_OK);
    const float red[4] = {1, 0, 0, 1};
    context->ClearRenderTargetView(ms_rtv, red);
    context->ClearRenderTargetView(rtv, grey);
    const std::vector<uint8_t> before = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
    const struct {
        const char *what;
        ID3D11Resource *dst;
        UINT dst_sub;
        ID3D11Resource *src;
        UINT src_sub;
        DXGI_FORMAT format;
    } rows[] = {
        {"typeless", rt, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_TYPELESS},
        {"integer", rt, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UINT},
        {"depth", rt, 0, ms, 0, DXGI_FORMAT_D32_FLOAT},
        {"block compressed", rt, 0, ms, 0, DXGI_FORMAT_BC1_UNORM},
        {"sRGB of UNORM textures", rt, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB},
        {"unknown", rt, 0, ms, 0, DXGI_FORMAT_UNKNOWN},
        {"a source of one sample", rt, 0, flat, 0, DXGI_FORMAT_R8G8B8A8_UNORM},
        {"a destination of four samples", ms2, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM},
        {"a destination of another size", small, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM},
        {"a source subresource past the texture", rt, 0, ms, 1, DXGI_FORMAT_R8G8B8A8_UNORM},
        {"a destination subresource past the texture", rt, 1, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        zuvo_d3d_test::call_log_enable(true);
        context->ResolveSubresource(row.dst, row.dst_sub, row.src, row.src_sub, row.format);
        zuvo_d3d_test::call_log_enable(false);
        const auto log = zuvo_d3d_test::call_log_take();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].result, E_INVALIDARG);
        EXPECT_EQ(read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4), before);
    }
    // And the resolve itself, for contrast: the clear colour.
    context->ResolveSubresource(rt, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_NE(read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4), before);
    ms_rtv->Release();
    flat->Release();
    small->Release();
    ms2->Release();
    ms->Release();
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
    ID3D11BlendState *add = nullptr;
    ASSERT_NO_FATAL_FAILURE(additive_blend(device, 0xf, &add));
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

// A geometry shader passing the scene on to the rasterizer and to a
// stream-output buffer, then what was streamed drawn back with DrawAuto:
// the target after each pass and the streamed bytes match the reference's
// transform feedback and draw by byte count.
TEST_F(D3D11ReferenceTest, AStreamedSceneAndItsDrawAutoMatchTheReference)
{
    // Two triangles apart, each vertex its own colour.
    const std::vector<Vertex> tris = {
        {{-0.9f, -0.8f, 0, 1}, {1, 0, 0, 1}}, {{-0.6f, 0.9f, 0, 1}, {0, 1, 0, 1}},
        {{0.1f, -0.2f, 0, 1}, {0, 0, 1, 1}},  {{0.2f, 0.1f, 0, 1}, {1, 1, 0, 1}},
        {{0.5f, 0.95f, 0, 1}, {0, 1, 1, 1}},  {{0.9f, -0.9f, 0, 1}, {1, 0, 1, 1}}};
    const std::vector<uint8_t> &gsc = dxbc_fixture("gs_colour").dxbc;
    const D3D11_SO_DECLARATION_ENTRY decl[] = {{0, "SV_POSITION", 0, 0, 4, 0},
                                               {0, "COLOR", 0, 0, 4, 0}};
    const UINT stride = sizeof(Vertex), zero = 0;
    ID3D11GeometryShader *gs = nullptr;
    ASSERT_EQ(device->CreateGeometryShaderWithStreamOutput(gsc.data(), gsc.size(), decl, 2, &stride,
                                                           1, 0, nullptr, &gs),
              S_OK);
    // Room for the scene twice: the rest stays zero.
    const UINT so_bytes = UINT(2 * tris.size() * sizeof(Vertex));
    const std::vector<uint8_t> zeros(so_bytes);
    ID3D11Buffer *so =
        buffer(zeros.data(), so_bytes, D3D11_BIND_STREAM_OUTPUT | D3D11_BIND_VERTEX_BUFFER);
    ID3D11Buffer *vb =
        buffer(tris.data(), UINT(tris.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER);
    D3D11_BUFFER_DESC sd = {so_bytes, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer *staging = nullptr;
    ASSERT_EQ(device->CreateBuffer(&sd, nullptr, &staging), S_OK);
    ASSERT_TRUE(so && vb);

    context->ClearRenderTargetView(rtv, grey);
    bind_scene(context, layout, vb, sizeof(Vertex), vs, colour_ps, rtv, float(W), float(H));
    context->GSSetShader(gs, nullptr, 0);
    context->SOSetTargets(1, &so, &zero);
    context->Draw(UINT(tris.size()), 0);
    const std::vector<uint8_t> got_streaming =
        read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
    ID3D11Buffer *none = nullptr;
    context->SOSetTargets(1, &none, nullptr);
    context->GSSetShader(nullptr, nullptr, 0);
    context->CopyResource(staging, so);
    D3D11_MAPPED_SUBRESOURCE m;
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
    const std::vector<uint8_t> got_bytes(static_cast<uint8_t *>(m.pData),
                                         static_cast<uint8_t *>(m.pData) + so_bytes);
    context->Unmap(staging, 0);
    context->ClearRenderTargetView(rtv, grey);
    context->IASetVertexBuffers(0, 1, &so, &stride, &zero);
    context->DrawAuto();
    const std::vector<uint8_t> got_back = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);

    // The geometry shader's SPIR-V as the layer compiles it for that
    // declaration.
    zuvo_d3d::StreamOutputDesc sod;
    sod.elements = {{0, "SV_POSITION", 0, 0, 4, 0}, {0, "COLOR", 0, 0, 4, 0}};
    sod.strides = {stride};
    CompiledShader gs_code;
    ASSERT_TRUE(
        zuvo_d3d::compile_shader(gsc.data(), gsc.size(), ShaderStage::geometry, &sod, &gs_code)
            .ok());
    ReferenceDraw d = reference(tris, grey, &colour_code);
    d.gs = &gs_code.spirv;
    d.stream_bytes = so_bytes;
    std::vector<uint8_t> want_bytes, want_back;
    const std::vector<uint8_t> want_streaming = ref.draw(d, &want_bytes, &want_back);
    EXPECT_EQ(got_streaming, want_streaming);
    EXPECT_EQ(got_bytes, want_bytes);
    EXPECT_EQ(got_back, want_back);
    // The pass-through stages stream the scene as it was given.
    std::vector<uint8_t> scene = bytes_of(tris.data(), tris.size());
    scene.resize(so_bytes);
    EXPECT_EQ(want_bytes, scene);
    EXPECT_GT(distinct(want_back), 20u);
    staging->Release();
    vb->Release();
    so->Release();
    gs->Release();
}

// ---- States the SVGA DX layer translates from a guest's object tables ----
//
// Each state below starts as the guest's object-table entry, goes through
// the DX layer's translation to the device's description, and is drawn on
// the device; the reference draws the same scene with the Vulkan state that
// the published meaning of the guest's value gives.

// By SVGA3D blend value: the Vulkan factor of the colour and of the alpha
// slot (0, 1 and 20 and above blend with zero; 14 to 17 need a second
// source colour the fixture shader does not write).
struct GuestBlend {
    uint8_t value;
    VkBlendFactor colour, alpha;
};
const GuestBlend kGuestBlends[] = {
    {0, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO},
    {1, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO},
    {2, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE},
    {3, VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_SRC_ALPHA},
    {4, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
    {5, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_SRC_ALPHA},
    {6, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
    {7, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_DST_ALPHA},
    {8, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
    {9, VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_DST_ALPHA},
    {10, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
    {11, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE},
    {12, VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_CONSTANT_ALPHA},
    {13, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
    {18, VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_CONSTANT_ALPHA},
    {19, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
    {20, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO},
};
const VkBlendOp kGuestBlendOps[6] = {VK_BLEND_OP_ADD,      VK_BLEND_OP_ADD,
                                     VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT,
                                     VK_BLEND_OP_MIN,      VK_BLEND_OP_MAX};

const std::vector<Vertex> kTranslucent = {
    {{-1, -1, 0, 1}, {1, 0, 0, 0.25f}}, {{-1, 1, 0, 1}, {1, 0.5f, 0, 0.75f}},
    {{0.6f, 0, 0, 1}, {1, 0, 1, 0.5f}}, {{1, 1, 0, 1}, {0, 1, 0, 0.6f}},
    {{1, -1, 0, 1}, {0, 0, 1, 0.3f}},   {{-0.5f, 0.1f, 0, 1}, {0, 1, 1, 0.9f}}};

TEST_F(D3D11ReferenceTest, GuestBlendStatesMatchTheReference)
{
    const float factor[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    const float background[4] = {0.25f, 0.5f, 0.75f, 0.5f};
    struct Draw {
        const GuestBlend &src, &dst;
        uint8_t op;
    };
    std::vector<Draw> draws;
    const GuestBlend &one = kGuestBlends[2], &inv_src_alpha = kGuestBlends[6];
    for (const GuestBlend &b : kGuestBlends) {
        draws.push_back({b, inv_src_alpha, 1});
        draws.push_back({one, b, 1});
    }
    for (uint8_t op = 2; op <= 5; op++) {
        draws.push_back({kGuestBlends[5], kGuestBlends[9], op});
    }
    for (const Draw &k : draws) {
        SCOPED_TRACE(testing::Message() << "src " << unsigned(k.src.value) << " dst "
                                        << unsigned(k.dst.value) << " op " << unsigned(k.op));
        SVGACOTableDXBlendStateEntry e = {};
        for (SVGA3dDXBlendStatePerRT &rt : e.perRT) {
            rt = {1, k.src.value, k.dst.value, k.op, k.src.value, k.dst.value, k.op, 0xF, 0, 0, 0};
        }
        VMSVGA3DD3D10BlendDesc desc;
        ASSERT_EQ(vmsvga3d_d3d10_blend_state(&e, &desc), VMSVGA3D_D3D10_LEVEL_10_0);
        D3D11_BLEND_DESC bd;
        memcpy(&bd, &desc, sizeof(bd));
        ID3D11BlendState *blend = nullptr;
        ASSERT_EQ(device->CreateBlendState(&bd, &blend), S_OK);
        context->OMSetBlendState(blend, factor, 0xffffffffu);
        const std::vector<uint8_t> got = layer(kTranslucent, background, colour_ps);
        blend->Release();

        ReferenceDraw d = reference(kTranslucent, background, &colour_code);
        d.blend = {VK_TRUE,     k.src.colour, k.dst.colour,         kGuestBlendOps[k.op],
                   k.src.alpha, k.dst.alpha,  kGuestBlendOps[k.op], 0xf};
        std::copy_n(factor, 4, d.blend_constants);
        EXPECT_EQ(got, ref.draw(d));
    }
}

TEST_F(D3D11ReferenceTest, GuestLogicOperationsMatchTheReference)
{
    ID3D11Device1 *device1 = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_ID3D11Device1, (void **)&device1), S_OK);
    // The device's logic operations by number, as Vulkan names them.
    const VkLogicOp vk_ops[16] = {
        VK_LOGIC_OP_CLEAR,         VK_LOGIC_OP_SET,          VK_LOGIC_OP_COPY,
        VK_LOGIC_OP_COPY_INVERTED, VK_LOGIC_OP_NO_OP,        VK_LOGIC_OP_INVERT,
        VK_LOGIC_OP_AND,           VK_LOGIC_OP_NAND,         VK_LOGIC_OP_OR,
        VK_LOGIC_OP_NOR,           VK_LOGIC_OP_XOR,          VK_LOGIC_OP_EQUIVALENT,
        VK_LOGIC_OP_AND_REVERSE,   VK_LOGIC_OP_AND_INVERTED, VK_LOGIC_OP_OR_REVERSE,
        VK_LOGIC_OP_OR_INVERTED};
    for (uint8_t op = 0; op < 16; op++) {
        SCOPED_TRACE(unsigned(op));
        SVGACOTableDXBlendStateEntry e = {};
        e.perRT[0] = {0, 2, 1, 1, 2, 1, 1, 0xF, 1, op, 0};
        VMSVGA3DD3D11BlendDesc desc;
        ASSERT_EQ(vmsvga3d_d3d11_blend_state(&e, &desc), VMSVGA3D_D3D11_LEVEL_11_1);
        D3D11_BLEND_DESC1 bd;
        memcpy(&bd, &desc, sizeof(bd));
        ID3D11BlendState1 *blend = nullptr;
        ASSERT_EQ(device1->CreateBlendState1(&bd, &blend), S_OK);
        context->OMSetBlendState(blend, nullptr, 0xffffffffu);
        const std::vector<uint8_t> got = layer(kTranslucent, grey, colour_ps);
        blend->Release();
        ReferenceDraw d = reference(kTranslucent, grey, &colour_code);
        d.logic_op_enable = VK_TRUE;
        d.logic_op = vk_ops[op];
        EXPECT_EQ(got, ref.draw(d));
    }
    device1->Release();
}

TEST_F(D3D11ReferenceTest, GuestSamplerStatesMatchTheReference)
{
    std::vector<uint32_t> texture_code;
    ASSERT_TRUE(dxbc_fixture_spirv("ps_texture", ShaderStage::pixel, &texture_code));
    constexpr uint32_t T = 4;
    std::vector<uint8_t> texels(T * T * 4);
    for (uint32_t i = 0; i < T * T; i++) {
        texels[i * 4] = uint8_t(19 * i);
        texels[i * 4 + 1] = uint8_t(250 - 11 * i);
        texels[i * 4 + 2] = uint8_t((i * 73) & 0xff);
        texels[i * 4 + 3] = 255;
    }
    ID3D11Texture2D *tex = nullptr;
    ID3D11ShaderResourceView *srv = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(textured(device, texels, T, &tex, &srv, &ps));
    const std::vector<Vertex> quad = {
        {{-1, 1, 0, 1}, {-1.3f, -1.1f, 0, 0}}, {{1, 1, 0, 1}, {2.2f, -1.1f, 0, 0}},
        {{-1, -1, 0, 1}, {-1.3f, 2.1f, 0, 0}}, {{1, 1, 0, 1}, {2.2f, -1.1f, 0, 0}},
        {{1, -1, 0, 1}, {2.2f, 2.1f, 0, 0}},   {{-1, -1, 0, 1}, {-1.3f, 2.1f, 0, 0}}};
    const VkSamplerAddressMode vk_address[6] = {
        VK_SAMPLER_ADDRESS_MODE_REPEAT,          VK_SAMPLER_ADDRESS_MODE_REPEAT,
        VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE};
    const float border[4] = {0.75f, 0.125f, 0.5f, 1.0f};
    // Point and linear per mip, magnification and minification, then the
    // anisotropic form (which 0xC5 spells with comparison) at the most the
    // guest may ask for.
    for (uint32_t filter : {0x00u, 0x01u, 0x04u, 0x05u, 0x10u, 0x11u, 0x14u, 0x15u, 0x45u}) {
        for (uint8_t u = 1; u <= 5; u++) {
            const uint8_t v = u == 5 ? 1 : u + 1;
            SCOPED_TRACE(testing::Message() << "filter " << filter << " address " << unsigned(u)
                                            << "," << unsigned(v));
            SVGACOTableDXSamplerEntry e = {};
            e.filter = filter;
            e.addressU = u;
            e.addressV = v;
            e.addressW = 3;
            e.maxAnisotropy = 40;
            std::copy_n(border, 4, e.borderColor);
            e.maxLOD = 1000.0f;
            VMSVGA3DD3D10SamplerDesc desc;
            ASSERT_EQ(vmsvga3d_d3d10_sampler_state(&e, &desc), VMSVGA3D_D3D10_LEVEL_10_0);
            D3D11_SAMPLER_DESC sd;
            memcpy(&sd, &desc, sizeof(sd));
            ID3D11SamplerState *sampler = nullptr;
            ASSERT_EQ(device->CreateSamplerState(&sd, &sampler), S_OK);
            context->PSSetShaderResources(0, 1, &srv);
            context->PSSetSamplers(0, 1, &sampler);
            const std::vector<uint8_t> got = layer(quad, grey, ps);
            sampler->Release();

            bool anisotropic = filter & 0x40;
            ReferenceDraw d = reference(quad, grey, &texture_code);
            d.texels = texels;
            d.texture_width = d.texture_height = T;
            d.sampler.magFilter =
                anisotropic || (filter & 4) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
            d.sampler.minFilter =
                anisotropic || (filter & 0x10) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
            d.sampler.mipmapMode = anisotropic || (filter & 1) ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                               : VK_SAMPLER_MIPMAP_MODE_NEAREST;
            d.sampler.anisotropyEnable = anisotropic;
            d.sampler.maxAnisotropy = anisotropic ? 16.0f : 0.0f;
            d.sampler.addressModeU = vk_address[u];
            d.sampler.addressModeV = vk_address[v];
            d.sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            d.sampler.maxLod = 1000.0f;
            d.border = u == 4 || v == 4;
            std::copy_n(border, 4, d.border_colour);
            const std::vector<uint8_t> want = ref.draw(d);
            ASSERT_EQ(got.size(), want.size());
            if (!anisotropic) {
                EXPECT_EQ(got, want);
                continue;
            }
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_LE(std::abs(int(got[i]) - int(want[i])), 1) << "byte " << i;
            }
        }
    }
    srv->Release();
    tex->Release();
    ps->Release();
}

TEST_F(D3D11ReferenceTest, GuestRasterizerStatesMatchTheReference)
{
    // One triangle of each winding on the target, apart.
    const std::vector<Vertex> tris = {
        {{-0.9f, -0.8f, 0, 1}, {1, 0, 0, 1}}, {{-0.5f, 0.8f, 0, 1}, {0, 1, 0, 1}},
        {{-0.1f, -0.8f, 0, 1}, {0, 0, 1, 1}}, {{0.1f, -0.8f, 0, 1}, {1, 1, 0, 1}},
        {{0.9f, -0.8f, 0, 1}, {0, 1, 1, 1}},  {{0.5f, 0.8f, 0, 1}, {1, 0, 1, 1}}};
    const VkCullModeFlags vk_cull[4] = {0, VK_CULL_MODE_NONE, VK_CULL_MODE_FRONT_BIT,
                                        VK_CULL_MODE_BACK_BIT};
    for (uint8_t fill = 1; fill <= 3; fill++) {
        for (uint8_t cull = 1; cull <= 3; cull++) {
            for (uint8_t ccw = 0; ccw <= 1; ccw++) {
                SCOPED_TRACE(testing::Message() << "fill " << unsigned(fill) << " cull "
                                                << unsigned(cull) << " ccw " << unsigned(ccw));
                SVGACOTableDXRasterizerStateEntry e = {};
                e.fillMode = fill;
                e.cullMode = cull;
                e.frontCounterClockwise = ccw;
                e.depthClipEnable = 1;
                VMSVGA3DD3D10RasterizerDesc desc;
                ASSERT_EQ(vmsvga3d_d3d10_rasterizer_state(&e, &desc), VMSVGA3D_D3D10_LEVEL_10_0);
                D3D11_RASTERIZER_DESC rd;
                memcpy(&rd, &desc, sizeof(rd));
                ID3D11RasterizerState *raster = nullptr;
                ASSERT_EQ(device->CreateRasterizerState(&rd, &raster), S_OK);
                context->RSSetState(raster);
                const std::vector<uint8_t> got = layer(tris, grey, colour_ps);
                context->RSSetState(nullptr);
                raster->Release();

                ReferenceDraw d = reference(tris, grey, &colour_code);
                // Points are drawn as lines; the rest as the guest asks.
                d.polygon = fill == 3 ? VK_POLYGON_MODE_FILL : VK_POLYGON_MODE_LINE;
                d.cull = vk_cull[cull];
                d.front_face = ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
                const std::vector<uint8_t> want = ref.draw(d);
                EXPECT_EQ(got, want);
                EXPECT_GT(distinct(want), cull == 1 ? 2u : 1u);
            }
        }
    }
}

// Two overlapping triangles of one winding, the second deeper, over a
// depth of 0.5 and a stencil of 0x55, then a nearer third over part of
// both: each is tested against the stencil the ones before it left.
const std::vector<Vertex> depth_scene = {{{-1, -1, 0.3f, 1}, {1, 0, 0, 1}},
                                         {{-1, 1, 0.3f, 1}, {1, 1, 0, 1}},
                                         {{0.7f, 0, 0.3f, 1}, {1, 0, 1, 1}},
                                         {{-0.6f, -1, 0.7f, 1}, {0, 1, 0, 1}},
                                         {{-0.6f, 1, 0.7f, 1}, {0, 1, 1, 1}},
                                         {{1, 0.2f, 0.7f, 1}, {0, 0, 1, 1}},
                                         {{-0.8f, -0.6f, 0.1f, 1}, {0.5f, 0.5f, 0.5f, 1}},
                                         {{-0.8f, 0.6f, 0.1f, 1}, {1, 1, 1, 1}},
                                         {{0.9f, 0, 0.1f, 1}, {0.2f, 0.2f, 0.2f, 1}}};

TEST_F(D3D11ReferenceTest, GuestDepthStencilStatesMatchTheReference)
{
    const std::vector<Vertex> &tris = depth_scene;
    // The device's comparison functions and stencil operations by number.
    const VkCompareOp vk_compare[9] = {VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_NEVER,
                                       VK_COMPARE_OP_LESS,          VK_COMPARE_OP_EQUAL,
                                       VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_GREATER,
                                       VK_COMPARE_OP_NOT_EQUAL,     VK_COMPARE_OP_GREATER_OR_EQUAL,
                                       VK_COMPARE_OP_ALWAYS};
    const VkStencilOp vk_stencil[9] = {VK_STENCIL_OP_KEEP,
                                       VK_STENCIL_OP_KEEP,
                                       VK_STENCIL_OP_ZERO,
                                       VK_STENCIL_OP_REPLACE,
                                       VK_STENCIL_OP_INCREMENT_AND_CLAMP,
                                       VK_STENCIL_OP_DECREMENT_AND_CLAMP,
                                       VK_STENCIL_OP_INVERT,
                                       VK_STENCIL_OP_INCREMENT_AND_WRAP,
                                       VK_STENCIL_OP_DECREMENT_AND_WRAP};
    struct Case {
        uint8_t depth_enable, write, depth_func, stencil_enable, stencil_func, pass, fail,
            depth_fail;
    };
    std::vector<Case> cases;
    for (uint8_t func = 1; func <= 8; func++) {
        cases.push_back({1, 1, func, 0, 8, 1, 1, 1});
        cases.push_back({1, 0, func, 0, 8, 1, 1, 1});
    }
    for (uint8_t func = 1; func <= 8; func++) {
        cases.push_back({0, 0, 8, 1, func, 7, 1, 1});
    }
    // Each operation on a stencil pass (the first triangle) and on a depth
    // failure (the second), seen by the third's test.
    for (uint8_t op = 1; op <= 8; op++) {
        cases.push_back({1, 1, 2, 1, 5, op, 2, op});
        cases.push_back({1, 1, 2, 1, 5, 1, op, 2});
    }

    D3D11_TEXTURE2D_DESC td = {W,
                               H,
                               1,
                               1,
                               DXGI_FORMAT_D32_FLOAT_S8X24_UINT,
                               {1, 0},
                               D3D11_USAGE_DEFAULT,
                               D3D11_BIND_DEPTH_STENCIL,
                               0,
                               0};
    ID3D11Texture2D *depth = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &depth), S_OK);
    ID3D11DepthStencilView *dsv = nullptr;
    ASSERT_EQ(device->CreateDepthStencilView(depth, nullptr, &dsv), S_OK);
    ID3D11Buffer *vb =
        buffer(tris.data(), UINT(tris.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER);
    ASSERT_NE(vb, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "depth " << unsigned(c.depth_enable) << "/" << unsigned(c.write) << "/"
                     << unsigned(c.depth_func) << " stencil " << unsigned(c.stencil_enable) << "/"
                     << unsigned(c.stencil_func) << " ops " << unsigned(c.pass) << ","
                     << unsigned(c.fail) << "," << unsigned(c.depth_fail));
        SVGACOTableDXDepthStencilEntry e = {
            c.depth_enable, c.write,      c.depth_func, c.stencil_enable, 1,      1,
            0xFF,           0xF0,         c.fail,       c.depth_fail,     c.pass, c.stencil_func,
            c.fail,         c.depth_fail, c.pass,       c.stencil_func};
        VMSVGA3DD3D10DepthStencilDesc desc;
        ASSERT_EQ(vmsvga3d_d3d10_depth_stencil_state(&e, &desc), VMSVGA3D_D3D10_LEVEL_10_0);
        D3D11_DEPTH_STENCIL_DESC dd;
        memcpy(&dd, &desc, sizeof(dd));
        std::vector<uint8_t> got;
        ASSERT_NO_FATAL_FAILURE(depth_draw(vb, UINT(tris.size()), dsv, dd, 0x5A, &got));

        ReferenceDraw d = reference(tris, grey, &colour_code);
        d.depth_format = VK_FORMAT_D32_SFLOAT_S8_UINT;
        d.depth_clear = 0.5f;
        d.stencil_clear = 0x55;
        VkPipelineDepthStencilStateCreateInfo &ds = d.depth_stencil;
        ds.depthTestEnable = c.depth_enable;
        ds.depthWriteEnable = c.depth_enable && c.write;
        ds.depthCompareOp = vk_compare[c.depth_func];
        ds.stencilTestEnable = c.stencil_enable;
        ds.front = {vk_stencil[c.fail],
                    vk_stencil[c.pass],
                    vk_stencil[c.depth_fail],
                    vk_compare[c.stencil_func],
                    0xFF,
                    0xF0,
                    0x5A};
        ds.back = ds.front;
        EXPECT_EQ(got, ref.draw(d));
    }
    vb->Release();
    dsv->Release();
    depth->Release();
}

// Each depth format, with its stencil where it has one: depth tested
// less-than and written, the stencil passing where it still holds the
// reference and counting up where a triangle landed.  Depths lie far
// apart, so that a format's precision cannot decide a test: the reference
// draws each into a 32-bit float depth (with stencil where the format has
// one) and must give the same pixels.
TEST_F(D3D11ReferenceTest, EachDepthFormatMatchesTheReference)
{
    const struct {
        DXGI_FORMAT format;
        bool stencil;
    } formats[] = {{DXGI_FORMAT_D16_UNORM, false},
                   {DXGI_FORMAT_D24_UNORM_S8_UINT, true},
                   {DXGI_FORMAT_D32_FLOAT, false},
                   {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, true}};
    ID3D11Buffer *vb = buffer(depth_scene.data(), UINT(depth_scene.size() * sizeof(Vertex)),
                              D3D11_BIND_VERTEX_BUFFER);
    ASSERT_NE(vb, nullptr);
    D3D11_DEPTH_STENCIL_DESC dd = {};
    dd.DepthEnable = TRUE;
    dd.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    dd.DepthFunc = D3D11_COMPARISON_LESS;
    dd.StencilReadMask = dd.StencilWriteMask = 0xff;
    // Failing the stencil keeps it; passing it (or only failing the depth
    // test) counts up, saturating (4), where it equals the reference (3).
    dd.FrontFace = {D3D11_STENCIL_OP_KEEP, 4, 4, 3};
    dd.BackFace = dd.FrontFace;
    std::vector<std::vector<uint8_t>> images[2]; // without and with a stencil
    for (const auto &f : formats) {
        SCOPED_TRACE(testing::Message() << "format " << f.format);
        D3D11_TEXTURE2D_DESC td = {
            W, H, 1, 1, f.format, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DEPTH_STENCIL, 0, 0};
        ID3D11Texture2D *depth = nullptr;
        ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &depth), S_OK);
        ID3D11DepthStencilView *dsv = nullptr;
        ASSERT_EQ(device->CreateDepthStencilView(depth, nullptr, &dsv), S_OK);
        dd.StencilEnable = f.stencil;
        std::vector<uint8_t> got;
        ASSERT_NO_FATAL_FAILURE(depth_draw(vb, UINT(depth_scene.size()), dsv, dd, 0x55, &got));

        ReferenceDraw d = reference(depth_scene, grey, &colour_code);
        d.depth_format = f.stencil ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_D32_SFLOAT;
        d.depth_clear = 0.5f;
        d.stencil_clear = 0x55;
        VkPipelineDepthStencilStateCreateInfo &ds = d.depth_stencil;
        ds.depthTestEnable = VK_TRUE;
        ds.depthWriteEnable = VK_TRUE;
        ds.depthCompareOp = VK_COMPARE_OP_LESS;
        ds.stencilTestEnable = f.stencil;
        ds.front = {VK_STENCIL_OP_KEEP,
                    VK_STENCIL_OP_INCREMENT_AND_CLAMP,
                    VK_STENCIL_OP_INCREMENT_AND_CLAMP,
                    VK_COMPARE_OP_EQUAL,
                    0xff,
                    0xff,
                    0x55};
        ds.back = ds.front;
        const std::vector<uint8_t> want = ref.draw(d);
        EXPECT_EQ(got, want);
        EXPECT_GT(distinct(want), 8u);
        images[f.stencil].push_back(want);
        dsv->Release();
        depth->Release();
    }
    // The stencil decides pixels: the formats with one draw another image.
    ASSERT_EQ(images[0].size(), 2u);
    ASSERT_EQ(images[1].size(), 2u);
    EXPECT_EQ(images[0][0], images[0][1]);
    EXPECT_EQ(images[1][0], images[1][1]);
    EXPECT_NE(images[0][0], images[1][0]);
    vb->Release();
}

// The depth scene drawn into a four-sample colour target over a
// four-sample depth target of each depth format, then resolved: where the
// triangles cross, the depth test decides each sample on its own, and the
// resolved pixels equal plain Vulkan's.  A depth target of another sample
// count than the colour target's is refused.
TEST_F(D3D11ReferenceTest, AFourSampleDepthTestedSceneMatchesTheReference)
{
    ID3D11Buffer *vb = buffer(depth_scene.data(), UINT(depth_scene.size() * sizeof(Vertex)),
                              D3D11_BIND_VERTEX_BUFFER);
    ASSERT_NE(vb, nullptr);
    ID3D11Texture2D *ms = texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, H, D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_RENDER_TARGET, 0, 4);
    ASSERT_NE(ms, nullptr);
    ID3D11RenderTargetView *ms_rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(ms, nullptr, &ms_rtv), S_OK);
    D3D11_DEPTH_STENCIL_DESC dd = {};
    dd.DepthEnable = TRUE;
    dd.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    dd.DepthFunc = D3D11_COMPARISON_LESS;
    ID3D11DepthStencilState *state = nullptr;
    ASSERT_EQ(device->CreateDepthStencilState(&dd, &state), S_OK);
    for (DXGI_FORMAT format : {DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_D32_FLOAT}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        D3D11_TEXTURE2D_DESC td = {
            W, H, 1, 1, format, {4, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DEPTH_STENCIL, 0, 0};
        ID3D11Texture2D *depth = nullptr;
        ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &depth), S_OK);
        ID3D11DepthStencilView *dsv = nullptr;
        ASSERT_EQ(device->CreateDepthStencilView(depth, nullptr, &dsv), S_OK);
        context->ClearRenderTargetView(ms_rtv, grey);
        context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 0.5f, 0);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, colour_ps, ms_rtv, float(W), float(H));
        context->OMSetRenderTargets(1, &ms_rtv, dsv);
        context->OMSetDepthStencilState(state, 0);
        context->Draw(UINT(depth_scene.size()), 0);
        context->OMSetDepthStencilState(nullptr, 0);
        context->ResolveSubresource(rt, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
        const std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);

        ReferenceDraw d = reference(depth_scene, grey, &colour_code);
        d.samples = 4;
        std::copy_n(grey, 4, d.ms_clear.float32);
        d.depth_format =
            format == DXGI_FORMAT_D32_FLOAT ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_D32_SFLOAT_S8_UINT;
        d.depth_clear = 0.5f;
        d.depth_stencil.depthTestEnable = VK_TRUE;
        d.depth_stencil.depthWriteEnable = VK_TRUE;
        d.depth_stencil.depthCompareOp = VK_COMPARE_OP_LESS;
        const std::vector<uint8_t> want = ref.draw(d);
        EXPECT_EQ(got, want);
        EXPECT_GT(distinct(want), 8u);
        dsv->Release();
        depth->Release();
    }
    // A depth target of one sample under a four-sample colour target: the
    // draw is refused, and the colour target keeps its clear.
    ID3D11Texture2D *flat_depth = nullptr;
    D3D11_TEXTURE2D_DESC td = {
        W, H, 1, 1, DXGI_FORMAT_D32_FLOAT, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DEPTH_STENCIL,
        0, 0};
    ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &flat_depth), S_OK);
    ID3D11DepthStencilView *flat_dsv = nullptr;
    ASSERT_EQ(device->CreateDepthStencilView(flat_depth, nullptr, &flat_dsv), S_OK);
    context->ClearRenderTargetView(ms_rtv, grey);
    context->OMSetRenderTargets(1, &ms_rtv, flat_dsv);
    context->Draw(UINT(depth_scene.size()), 0);
    context->ResolveSubresource(rt, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(distinct(read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4)), 1u);
    flat_dsv->Release();
    flat_depth->Release();
    state->Release();
    ms_rtv->Release();
    ms->Release();
    vb->Release();
}

} // namespace
