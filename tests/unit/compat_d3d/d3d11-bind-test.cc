// Shader resources, samplers and UAVs bound in draws and dispatches, read
// back: a textured quad sampled at texel centres under each address mode
// (against the texels the mode picks, worked out here), a view that does
// not fit the shader's declaration reading zeros, a pixel shader storing to
// a UAV bound through the output merger after the render target, a
// compute shader reading a typed buffer and writing a buffer UAV; then
// indirect draws and dispatches against their direct forms, a depth-only
// pass, and a geometry shader bound for draws.
#include <math.h>
#include <unistd.h>

#include "d3d-test-util.h"
#include "dxbc-fixtures.h"

namespace
{

template <class X> void safe_release(X *&x)
{
    if (x) {
        x->Release();
        x = nullptr;
    }
}

constexpr uint32_t T = 4;  // texture size
constexpr uint32_t W = 12; // target size: three texture periods, one before

uint8_t texel_byte(uint32_t x, uint32_t y, int c)
{
    return uint8_t(c == 0 ? 20 + x * 50 : c == 1 ? 20 + y * 50 : c == 2 ? 7 * (x + y) + 1 : 255);
}

// The T x T texture of texel_byte, row by row.
std::vector<uint8_t> texture_bytes()
{
    std::vector<uint8_t> bytes(T * T * 4);
    for (uint32_t y = 0; y < T; y++) {
        for (uint32_t x = 0; x < T; x++) {
            for (int c = 0; c < 4; c++) {
                bytes[(y * T + x) * 4 + c] = texel_byte(x, y, c);
            }
        }
    }
    return bytes;
}

// The texel index an address mode picks for I (any integer) on an axis of T.
int address(int i, int mode)
{
    switch (mode) {
    case 1: // wrap
        return ((i % int(T)) + int(T)) % int(T);
    case 2: { // mirror
        int m = ((i % int(2 * T)) + int(2 * T)) % int(2 * T);
        return m < int(T) ? m : int(2 * T) - 1 - m;
    }
    case 3: // clamp
        return i < 0 ? 0 : i >= int(T) ? int(T) - 1 : i;
    case 5: { // mirror once: about zero, then clamped
        int m = i < 0 ? -1 - i : i;
        return m >= int(T) ? int(T) - 1 : m;
    }
    }
    return i >= 0 && i < int(T) ? i : -1; // border
}

// A red triangle over the whole target at depth Z.
std::vector<Vertex> red_triangle(float z)
{
    return {{{-1, -1, z, 1}, {1, 0, 0, 1}},
            {{-1, 3, z, 1}, {1, 0, 0, 1}},
            {{3, -1, z, 1}, {1, 0, 0, 1}}};
}

ID3D11Buffer *buffer_of(ID3D11Device *device, const void *bytes, UINT size, UINT bind, UINT misc);

// A predicate, the predication value, and whether a draw then happens.
struct PredicateCase {
    ID3D11Predicate *predicate;
    BOOL value;
    bool drawn;
};

class D3D11BindTest : public D3D11Test
{
  protected:
    void SetUp() override
    {
        D3D11Test::SetUp();
        if (!device) {
            return;
        }
        const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
        ASSERT_EQ(device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &vs), S_OK);
        ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
        // A quad over the whole target, its coordinates from -1 to 2: the
        // centre of target pixel x samples at texel x - 4 + 0.5.
        const Vertex v[6] = {{{-1, 1, 0, 1}, {-1, -1, 0, 0}}, {{1, 1, 0, 1}, {2, -1, 0, 0}},
                             {{-1, -1, 0, 1}, {-1, 2, 0, 0}}, {{1, 1, 0, 1}, {2, -1, 0, 0}},
                             {{1, -1, 0, 1}, {2, 2, 0, 0}},   {{-1, -1, 0, 1}, {-1, 2, 0, 0}}};
        D3D11_BUFFER_DESC bd = {sizeof(v), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA init = {v, 0, 0};
        ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
        rt = texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, W, D3D11_USAGE_DEFAULT,
                     D3D11_BIND_RENDER_TARGET, 0);
        ASSERT_NE(rt, nullptr);
        ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
    }
    void TearDown() override
    {
        safe_release(rtv);
        safe_release(rt);
        safe_release(vb);
        safe_release(layout);
        safe_release(vs);
        D3D11Test::TearDown();
    }
    // The result of Q, NONE while it never comes; GetData flushes, the
    // wait is bounded.
    template <class T> T result_of(ID3D11Asynchronous *q, T none)
    {
        T value = none;
        for (int i = 0; i < 100000 && context->GetData(q, &value, sizeof(value), 0) == S_FALSE;
             i++) {
            usleep(100);
        }
        return value;
    }
    // A triangle in front of the near plane, clipped whole: no samples.
    ID3D11Buffer *clipped_triangle()
    {
        const Vertex clipped[3] = {{{-1, -1, -0.5f, 1}, {1, 1, 1, 1}},
                                   {{-1, 3, -0.5f, 1}, {1, 1, 1, 1}},
                                   {{3, -1, -0.5f, 1}, {1, 1, 1, 1}}};
        return buffer_of(device, clipped, sizeof(clipped), D3D11_BIND_VERTEX_BUFFER, 0);
    }
    // Draws the quad with PS and reads the target back.
    std::vector<uint8_t> draw(ID3D11PixelShader *ps)
    {
        const float black[4] = {0, 0, 0, 0};
        context->ClearRenderTargetView(rtv, black);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, float(W), float(W));
        context->Draw(6, 0);
        return read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, W, 4);
    }

    // Binds CS with SRV in slot 0 and a view of four 32-bit integers of
    // COUNT elements from FIRST of DST in UAV slot 0 (kept in *UAV).
    void bind_compute(ID3D11ComputeShader *cs, ID3D11ShaderResourceView *srv, ID3D11Buffer *dst,
                      UINT first, UINT count, ID3D11UnorderedAccessView **uav)
    {
        D3D11_UNORDERED_ACCESS_VIEW_DESC uv = {};
        uv.Format = DXGI_FORMAT_R32G32B32A32_UINT;
        uv.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
        uv.Buffer.FirstElement = first;
        uv.Buffer.NumElements = count;
        ASSERT_EQ(device->CreateUnorderedAccessView(dst, &uv, uav), S_OK);
        context->CSSetShader(cs, nullptr, 0);
        context->CSSetShaderResources(0, 1, &srv);
        context->CSSetUnorderedAccessViews(0, 1, uav, nullptr);
    }
    // The 32-bit words of BUFFER, through a staging copy.
    std::vector<uint32_t> read_buffer(ID3D11Buffer *buffer)
    {
        D3D11_BUFFER_DESC bd;
        buffer->GetDesc(&bd);
        bd = {bd.ByteWidth, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
        ID3D11Buffer *staging = nullptr;
        std::vector<uint32_t> words;
        EXPECT_EQ(device->CreateBuffer(&bd, nullptr, &staging), S_OK);
        if (!staging) {
            return words;
        }
        context->CopyResource(staging, buffer);
        D3D11_MAPPED_SUBRESOURCE m;
        if (context->Map(staging, 0, D3D11_MAP_READ, 0, &m) == S_OK) {
            words.resize(bd.ByteWidth / 4);
            memcpy(words.data(), m.pData, words.size() * 4);
            context->Unmap(staging, 0);
        }
        staging->Release();
        return words;
    }
    // The fixtures' colour pixel shader.
    void colour_shader(ID3D11PixelShader **ps)
    {
        ID3D11VertexShader *unused = nullptr;
        ASSERT_NO_FATAL_FAILURE(passthrough(device, &unused, ps));
        unused->Release();
    }
    // A SIZE x SIZE texture of four 32-bit integers with a UAV, cleared.
    void cleared_uav(uint32_t size, ID3D11Texture2D **store, ID3D11UnorderedAccessView **uav)
    {
        *store = texture(DXGI_FORMAT_R32G32B32A32_UINT, size, size, D3D11_USAGE_DEFAULT,
                         D3D11_BIND_UNORDERED_ACCESS, 0);
        ASSERT_NE(*store, nullptr);
        ASSERT_EQ(device->CreateUnorderedAccessView(*store, nullptr, uav), S_OK);
        const UINT zero[4] = {0, 0, 0, 0};
        context->ClearUnorderedAccessViewUint(*uav, zero);
    }
    // The fixtures' compute shader storing thread positions, bound with a
    // cleared 16 x 16 UAV.
    void store_shader(ID3D11ComputeShader **cs, ID3D11Texture2D **store,
                      ID3D11UnorderedAccessView **uav)
    {
        const std::vector<uint8_t> &csc = dxbc_fixture("cs_store").dxbc;
        ASSERT_EQ(device->CreateComputeShader(csc.data(), csc.size(), nullptr, cs), S_OK);
        ASSERT_NO_FATAL_FAILURE(cleared_uav(16, store, uav));
        context->CSSetShader(*cs, nullptr, 0);
        context->CSSetUnorderedAccessViews(0, 1, uav, nullptr);
    }
    // Each texel of STORE holds its position (x, y, x, x).
    void expect_positions(ID3D11Texture2D *store, uint32_t size)
    {
        std::vector<uint8_t> got =
            read_texture(store, DXGI_FORMAT_R32G32B32A32_UINT, size, size, 16);
        ASSERT_EQ(got.size(), size_t(size * size * 16));
        for (uint32_t y = 0; y < size; y++) {
            for (uint32_t x = 0; x < size; x++) {
                uint32_t t[4];
                memcpy(t, &got[(y * size + x) * 16], 16);
                EXPECT_TRUE(t[0] == x && t[1] == y && t[2] == x && t[3] == x) << x << "," << y;
            }
        }
    }

    ID3D11VertexShader *vs = nullptr;
    ID3D11InputLayout *layout = nullptr;
    ID3D11Buffer *vb = nullptr;
    ID3D11Texture2D *rt = nullptr;
    ID3D11RenderTargetView *rtv = nullptr;
};

TEST_F(D3D11BindTest, ATexturedQuadSamplesTheTexelsEachAddressModePicks)
{
    const std::vector<uint8_t> bytes = texture_bytes();
    ID3D11Texture2D *tex = nullptr;
    ID3D11ShaderResourceView *srv = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(textured(device, bytes, T, &tex, &srv, &ps));
    context->PSSetShaderResources(0, 1, &srv);

    // Point and linear filtering agree at texel centres; the border colour
    // is one Vulkan has no built-in for.
    const float border[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const uint8_t border_bytes[4] = {64, 128, 191, 255};
    struct Case {
        D3D11_FILTER filter;
        UINT u, v;
    } cases[] = {{0, 1, 1}, {0, 2, 2},    {0, 3, 3},    {0, 4, 4},   {0, 1, 4},
                 {0, 5, 5}, {0x15, 2, 3}, {0x15, 4, 1}, {0x15, 5, 2}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "filter " << k.filter << " address " << k.u << "," << k.v);
        D3D11_SAMPLER_DESC sd = {k.filter, k.u, k.v, 3, 0, 1, 1, {}, 0, 3.402823466e+38f};
        std::copy_n(border, 4, sd.BorderColor);
        ID3D11SamplerState *sampler = nullptr;
        ASSERT_EQ(device->CreateSamplerState(&sd, &sampler), S_OK);
        context->PSSetSamplers(0, 1, &sampler);
        std::vector<uint8_t> got = draw(ps);
        ASSERT_EQ(got.size(), size_t(W * W * 4));
        int wrong = 0;
        for (uint32_t y = 0; y < W; y++) {
            for (uint32_t x = 0; x < W; x++) {
                int tx = address(int(x) - int(T), int(k.u)),
                    ty = address(int(y) - int(T), int(k.v));
                for (int c = 0; c < 4; c++) {
                    int want = tx < 0 || ty < 0 ? border_bytes[c] : texel_byte(tx, ty, c);
                    int have = got[(y * W + x) * 4 + c];
                    // Linear filtering may round the 8-bit value once.
                    if (abs(have - want) > (k.filter ? 1 : 0) && wrong++ < 8) {
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": "
                                      << have << ", want " << want;
                    }
                }
            }
        }
        ID3D11SamplerState *back = nullptr;
        context->PSGetSamplers(0, 1, &back);
        EXPECT_EQ(back, sampler);
        safe_release(back);
        sampler->Release();
    }

    // A view that does not fit the declaration (a buffer where the shader
    // declares a 2D texture) reads zeros; a range past the slots changes
    // nothing.
    D3D11_BUFFER_DESC bd = {64, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0, 0};
    ID3D11Buffer *buf = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, nullptr, &buf), S_OK);
    D3D11_SHADER_RESOURCE_VIEW_DESC bv = {};
    bv.Format = DXGI_FORMAT_R32_UINT;
    bv.ViewDimension = 1; // buffer
    bv.Buffer.FirstElement = 0;
    bv.Buffer.NumElements = 16;
    ID3D11ShaderResourceView *buffer_view = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(buf, &bv, &buffer_view), S_OK);
    context->PSSetShaderResources(127, 2, &srv);
    ID3D11ShaderResourceView *back = nullptr;
    context->PSGetShaderResources(0, 1, &back);
    EXPECT_EQ(back, srv);
    safe_release(back);
    context->PSSetShaderResources(0, 1, &buffer_view);
    context->PSSetSamplers(0, 0, nullptr);
    std::vector<uint8_t> got = draw(ps);
    ASSERT_EQ(got.size(), size_t(W * W * 4));
    EXPECT_EQ(got, std::vector<uint8_t>(W * W * 4, 0));

    // ClearState unbinds them.
    context->ClearState();
    context->PSGetShaderResources(0, 1, &back);
    EXPECT_EQ(back, nullptr);
    buffer_view->Release();
    buf->Release();
    ps->Release();
    srv->Release();
    tex->Release();
}

TEST_F(D3D11BindTest, APixelShaderStoresToTheUavBoundAfterTheTarget)
{
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_uav_store").dxbc;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps), S_OK);
    ID3D11Texture2D *store = nullptr;
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_NO_FATAL_FAILURE(cleared_uav(W, &store, &uav));

    // UAV slots may not overlap the targets: that call changes nothing.
    context->OMSetRenderTargetsAndUnorderedAccessViews(1, &rtv, nullptr, 0, 1, &uav, nullptr);
    ID3D11UnorderedAccessView *back = nullptr;
    context->OMGetRenderTargetsAndUnorderedAccessViews(0, nullptr, nullptr, 0, 1, &back);
    EXPECT_EQ(back, nullptr);

    const float black[4] = {0, 0, 0, 0};
    context->ClearRenderTargetView(rtv, black);
    bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, float(W), float(W));
    context->OMSetRenderTargetsAndUnorderedAccessViews(1, &rtv, nullptr, 1, 1, &uav, nullptr);
    context->OMGetRenderTargetsAndUnorderedAccessViews(0, nullptr, nullptr, 1, 1, &back);
    EXPECT_EQ(back, uav);
    safe_release(back);
    context->Draw(6, 0);

    std::vector<uint8_t> colour = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, W, 4);
    EXPECT_EQ(colour, std::vector<uint8_t>(W * W * 4, 255));
    expect_positions(store, W);

    // Keeping the targets and binding no UAVs unbinds slot 1.
    context->OMSetRenderTargetsAndUnorderedAccessViews(D3D11_KEEP_RENDER_TARGETS_AND_DEPTH_STENCIL,
                                                       nullptr, nullptr, 0, 0, nullptr, nullptr);
    context->OMGetRenderTargetsAndUnorderedAccessViews(0, nullptr, nullptr, 1, 1, &back);
    EXPECT_EQ(back, nullptr);
    ID3D11RenderTargetView *rtv_back = nullptr;
    context->OMGetRenderTargets(1, &rtv_back, nullptr);
    EXPECT_EQ(rtv_back, rtv);
    safe_release(rtv_back);
    uav->Release();
    store->Release();
    ps->Release();
}

// Draws to the same targets that write nothing else go on in one
// rendering, whatever state changes between them; a command of another
// kind, other targets, a shader reading a target or a UAV store each
// begin a new one, and what the earlier draws wrote is there to read.
TEST_F(D3D11BindTest, DrawsShareARenderingUntilAnotherCommandOtherTargetsOrAHazard)
{
    ID3D11PixelShader *colour = nullptr, *sampling = nullptr, *storing = nullptr;
    const std::vector<uint8_t> &pcc = dxbc_fixture("ps_colour").dxbc;
    const std::vector<uint8_t> &ptc = dxbc_fixture("ps_texture").dxbc;
    const std::vector<uint8_t> &puc = dxbc_fixture("ps_uav_store").dxbc;
    ASSERT_EQ(device->CreatePixelShader(pcc.data(), pcc.size(), nullptr, &colour), S_OK);
    ASSERT_EQ(device->CreatePixelShader(ptc.data(), ptc.size(), nullptr, &sampling), S_OK);
    ASSERT_EQ(device->CreatePixelShader(puc.data(), puc.size(), nullptr, &storing), S_OK);
    // One colour over the whole target; the sampling shader reads it as
    // the coordinate (0.125, 0.25).
    const float c[4] = {0.125f, 0.25f, 0, 0.125f};
    const Vertex v[3] = {{{-1, -1, 0, 1}, {c[0], c[1], c[2], c[3]}},
                         {{-1, 3, 0, 1}, {c[0], c[1], c[2], c[3]}},
                         {{3, -1, 0, 1}, {c[0], c[1], c[2], c[3]}}};
    D3D11_BUFFER_DESC bd = {sizeof(v), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {v, 0, 0};
    ID3D11Buffer *tri = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &tri), S_OK);
    ID3D11Texture2D *tex[2] = {};
    ID3D11RenderTargetView *rtvs[2] = {};
    ID3D11ShaderResourceView *srvs[2] = {};
    for (int i = 0; i < 2; i++) {
        tex[i] = texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, W, D3D11_USAGE_DEFAULT,
                         D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0);
        ASSERT_NE(tex[i], nullptr);
        ASSERT_EQ(device->CreateRenderTargetView(tex[i], nullptr, &rtvs[i]), S_OK);
        ASSERT_EQ(device->CreateShaderResourceView(tex[i], nullptr, &srvs[i]), S_OK);
    }
    ID3D11BlendState *add = nullptr, *add_red = nullptr;
    ASSERT_NO_FATAL_FAILURE(additive_blend(device, 0xf, &add));
    ASSERT_NO_FATAL_FAILURE(additive_blend(device, 0x1, &add_red));
    auto expect_all = [&](ID3D11Texture2D *t, const int want[4]) {
        std::vector<uint8_t> got = read_texture(t, DXGI_FORMAT_R8G8B8A8_UNORM, W, W, 4);
        ASSERT_EQ(got.size(), size_t(W * W * 4));
        for (uint32_t p = 0; p < W * W; p++) {
            for (int k = 0; k < 4; k++) {
                ASSERT_NEAR(got[p * 4 + k], want[k], 1) << "pixel " << p << " channel " << k;
            }
        }
    };
    const uint64_t start = zuvo_d3d_test::renderings_begun();
    auto begun = [&] { return zuvo_d3d_test::renderings_begun() - start; };
    const float black[4] = {0, 0, 0, 0}, green[4] = {0, 1, 0, 1};

    // Four draws, the blend state changing between each: one rendering,
    // the draws blended in order (red in each, the rest in every other).
    context->ClearRenderTargetView(rtvs[0], black);
    bind_scene(context, layout, tri, sizeof(Vertex), vs, colour, rtvs[0], float(W), float(W));
    for (int i = 0; i < 4; i++) {
        context->OMSetBlendState(i % 2 ? add_red : add, nullptr, 0xffffffffu);
        context->Draw(3, 0);
    }
    EXPECT_EQ(begun(), 1u);
    // A clear ends it: the next draw to the same target begins another
    // (and adds red once more).
    context->ClearRenderTargetView(rtvs[1], green);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), 2u);
    const int blended[4] = {160, 128, 0, 64};
    expect_all(tex[0], blended);

    // Another target: another rendering; then the first target again,
    // sampling what the draw to the other one wrote over its clear.
    const int drawn[4] = {32, 64, 0, 32};
    context->OMSetBlendState(nullptr, nullptr, 0xffffffffu);
    context->OMSetRenderTargets(1, &rtvs[1], nullptr);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), 3u);
    context->OMSetRenderTargets(1, &rtvs[0], nullptr);
    context->PSSetShader(sampling, nullptr, 0);
    context->PSSetShaderResources(0, 1, &srvs[1]);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), 4u);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), 4u);
    expect_all(tex[0], drawn);

    // A view of its own target is not bound while the target is, so the
    // draw reads nothing and goes on in the open rendering; a draw reading
    // another level of its target's texture does not.
    context->PSSetShader(colour, nullptr, 0);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), 5u);
    context->PSSetShader(sampling, nullptr, 0);
    context->PSSetShaderResources(0, 1, &srvs[0]);
    ID3D11ShaderResourceView *got = nullptr;
    context->PSGetShaderResources(0, 1, &got);
    EXPECT_EQ(got, nullptr);
    safe_release(got);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), 5u);
    D3D11_TEXTURE2D_DESC md = {W,
                               W,
                               2,
                               1,
                               DXGI_FORMAT_R8G8B8A8_UNORM,
                               {1, 0},
                               D3D11_USAGE_DEFAULT,
                               D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                               0,
                               0};
    ID3D11Texture2D *mipped = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&md, nullptr, &mipped), S_OK);
    D3D11_RENDER_TARGET_VIEW_DESC mrd = {};
    mrd.Format = md.Format;
    mrd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    D3D11_SHADER_RESOURCE_VIEW_DESC msd = {};
    msd.Format = md.Format;
    msd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    msd.Texture2D = {1, 1};
    ID3D11RenderTargetView *level0 = nullptr;
    ID3D11ShaderResourceView *level1 = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(mipped, &mrd, &level0), S_OK);
    ASSERT_EQ(device->CreateShaderResourceView(mipped, &msd, &level1), S_OK);
    context->PSSetShader(colour, nullptr, 0);
    context->OMSetRenderTargets(1, &level0, nullptr);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), 6u);
    context->PSSetShader(sampling, nullptr, 0);
    context->PSSetShaderResources(0, 1, &level1);
    context->PSGetShaderResources(0, 1, &got);
    EXPECT_EQ(got, level1);
    safe_release(got);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), 7u);
    context->ClearState();
    bind_scene(context, layout, tri, sizeof(Vertex), vs, colour, rtvs[0], float(W), float(W));
    safe_release(level1);
    safe_release(level0);
    safe_release(mipped);

    // A draw storing to a UAV renders on its own, and so does the draw
    // after it.
    ID3D11Texture2D *store = nullptr;
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_NO_FATAL_FAILURE(cleared_uav(W, &store, &uav));
    const uint64_t before_store = begun();
    context->PSSetShader(storing, nullptr, 0);
    context->OMSetRenderTargetsAndUnorderedAccessViews(1, &rtvs[0], nullptr, 1, 1, &uav, nullptr);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), before_store + 1);
    context->PSSetShader(colour, nullptr, 0);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), before_store + 2);
    context->Draw(3, 0);
    EXPECT_EQ(begun(), before_store + 2);

    context->ClearState();
    safe_release(uav);
    safe_release(store);
    safe_release(add);
    safe_release(add_red);
    for (int i = 0; i < 2; i++) {
        safe_release(srvs[i]);
        safe_release(rtvs[i]);
        safe_release(tex[i]);
    }
    safe_release(tri);
    safe_release(storing);
    safe_release(sampling);
    safe_release(colour);
}

TEST_F(D3D11BindTest, AComputeShaderReadsATypedBufferAndWritesABufferUav)
{
    const std::vector<uint8_t> &csc = dxbc_fixture("cs_buffer_add").dxbc;
    ID3D11ComputeShader *cs = nullptr;
    ASSERT_EQ(device->CreateComputeShader(csc.data(), csc.size(), nullptr, &cs), S_OK);
    // Eight elements of four 32-bit values; the views start at element 2.
    uint32_t in[32];
    for (uint32_t i = 0; i < 32; i++) {
        in[i] = i * 3;
    }
    D3D11_BUFFER_DESC bd = {sizeof(in), D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {in, 0, 0};
    ID3D11Buffer *src = nullptr, *dst = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &src), S_OK);
    bd.BindFlags = D3D11_BIND_UNORDERED_ACCESS;
    const uint32_t zeros[32] = {};
    D3D11_SUBRESOURCE_DATA zero_init = {zeros, 0, 0};
    ASSERT_EQ(device->CreateBuffer(&bd, &zero_init, &dst), S_OK);
    D3D11_SHADER_RESOURCE_VIEW_DESC sv = {};
    sv.Format = DXGI_FORMAT_R32G32B32A32_UINT;
    sv.ViewDimension = 1;
    sv.Buffer.FirstElement = 2;
    sv.Buffer.NumElements = 4;
    ID3D11ShaderResourceView *srv = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(src, &sv, &srv), S_OK);
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_NO_FATAL_FAILURE(bind_compute(cs, srv, dst, 2, 4, &uav));
    // Two groups of four: threads 4-7 fall past the views and change
    // nothing.
    context->Dispatch(2, 1, 1);

    std::vector<uint32_t> out = read_buffer(dst);
    ASSERT_EQ(out.size(), 32u);
    const uint32_t add[4] = {100, 200, 300, 400};
    for (uint32_t i = 0; i < 32; i++) {
        uint32_t element = i / 4;
        uint32_t want = element >= 2 && element < 6 ? in[i] + add[i % 4] : 0;
        EXPECT_EQ(out[i], want) << i;
    }

    // A view whose offset the device cannot take (one byte in) reads as
    // unbound: zeros, plus the shader's constants.
    sv.Format = DXGI_FORMAT_R8_UINT;
    sv.Buffer.FirstElement = 1;
    ID3D11ShaderResourceView *unaligned = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(src, &sv, &unaligned), S_OK);
    context->CSSetShaderResources(0, 1, &unaligned);
    context->Dispatch(1, 1, 1);
    out = read_buffer(dst);
    ASSERT_EQ(out.size(), 32u);
    for (uint32_t i = 8; i < 24; i++) {
        EXPECT_EQ(out[i], add[i % 4]) << i;
    }
    unaligned->Release();
    uav->Release();
    srv->Release();
    dst->Release();
    src->Release();
    cs->Release();
}

} // namespace

namespace
{

// A default buffer of BYTES with BIND and MISC flags.
ID3D11Buffer *buffer_of(ID3D11Device *device, const void *bytes, UINT size, UINT bind, UINT misc)
{
    D3D11_BUFFER_DESC bd = {size, D3D11_USAGE_DEFAULT, bind, 0, misc, 0};
    D3D11_SUBRESOURCE_DATA init = {bytes, 0, 0};
    ID3D11Buffer *b = nullptr;
    EXPECT_EQ(device->CreateBuffer(&bd, &init, &b), S_OK);
    return b;
}

TEST_F(D3D11BindTest, IndirectCallsTakeTheirArgumentsFromTheBufferAndAreCheckedAsDirectOnes)
{
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(colour_shader(&ps));
    const std::vector<uint8_t> want = draw(ps);
    ASSERT_NE(want, std::vector<uint8_t>(W * W * 4, 0));
    const std::vector<uint8_t> blank(W * W * 4, 0);
    const float black[4] = {0, 0, 0, 0};
    auto indirect = [&](ID3D11Buffer *args, UINT offset, bool indexed) {
        context->ClearRenderTargetView(rtv, black);
        if (indexed) {
            context->DrawIndexedInstancedIndirect(args, offset);
        } else {
            context->DrawInstancedIndirect(args, offset);
        }
        return read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, W, 4);
    };
    const uint32_t draw_args[5] = {6, 1, 0, 0, 0};
    ID3D11Buffer *args = buffer_of(device, draw_args, 16, 0, D3D11_RESOURCE_MISC_DRAWINDIRECT_ARGS);
    ID3D11Buffer *not_args = buffer_of(device, draw_args, 16, D3D11_BIND_VERTEX_BUFFER, 0);
    ASSERT_TRUE(args && not_args);
    EXPECT_EQ(indirect(args, 0, false), want);
    EXPECT_EQ(indirect(not_args, 0, false), blank);
    EXPECT_EQ(indirect(args, 4, false), blank); // past the end
    EXPECT_EQ(indirect(nullptr, 0, false), blank);

    // Indexed: an index count past the index buffer's end draws the
    // indices it holds.
    const uint16_t indices[6] = {0, 1, 2, 3, 4, 5};
    ID3D11Buffer *ib = buffer_of(device, indices, sizeof(indices), D3D11_BIND_INDEX_BUFFER, 0);
    const uint32_t indexed_args[2][5] = {{6, 1, 0, 0, 0}, {1000000, 1, 0, 0, 0}};
    ID3D11Buffer *iargs = buffer_of(device, indexed_args, sizeof(indexed_args), 0,
                                    D3D11_RESOURCE_MISC_DRAWINDIRECT_ARGS);
    ASSERT_TRUE(ib && iargs);
    context->IASetIndexBuffer(ib, DXGI_FORMAT_R16_UINT, 0);
    EXPECT_EQ(indirect(iargs, 0, true), want);
    EXPECT_EQ(indirect(iargs, 20, true), want);
    EXPECT_EQ(indirect(iargs, 24, true), blank); // past the end

    // Dispatch: group counts over the limit are refused as in Dispatch.
    ID3D11ComputeShader *cs = nullptr;
    ID3D11Texture2D *store = nullptr;
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_NO_FATAL_FAILURE(store_shader(&cs, &store, &uav));
    const uint32_t groups[2][3] = {{70000, 1, 1}, {2, 2, 1}};
    ID3D11Buffer *dargs =
        buffer_of(device, groups, sizeof(groups), 0, D3D11_RESOURCE_MISC_DRAWINDIRECT_ARGS);
    ASSERT_NE(dargs, nullptr);
    context->DispatchIndirect(dargs, 0);
    std::vector<uint8_t> got = read_texture(store, DXGI_FORMAT_R32G32B32A32_UINT, 16, 16, 16);
    EXPECT_EQ(got, std::vector<uint8_t>(16 * 16 * 16, 0));
    context->DispatchIndirect(dargs, 12);
    expect_positions(store, 16);
    dargs->Release();
    uav->Release();
    store->Release();
    cs->Release();
    iargs->Release();
    ib->Release();
    not_args->Release();
    args->Release();
    ps->Release();
}

TEST_F(D3D11BindTest, ADepthOnlyPassWritesTheDepthALaterDrawIsTestedAgainst)
{
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(colour_shader(&ps));
    std::vector<Vertex> near = red_triangle(0.2f), far = red_triangle(0.5f);
    ID3D11Buffer *near_vb =
        buffer_of(device, near.data(), sizeof(Vertex) * 3, D3D11_BIND_VERTEX_BUFFER, 0);
    ID3D11Buffer *far_vb =
        buffer_of(device, far.data(), sizeof(Vertex) * 3, D3D11_BIND_VERTEX_BUFFER, 0);
    ID3D11Texture2D *zs = texture(DXGI_FORMAT_D24_UNORM_S8_UINT, W, W, D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_DEPTH_STENCIL, 0);
    ASSERT_TRUE(near_vb && far_vb && zs);
    ID3D11DepthStencilView *dsv = nullptr;
    ASSERT_EQ(device->CreateDepthStencilView(zs, nullptr, &dsv), S_OK);
    const float black[4] = {0, 0, 0, 0};
    UINT stride = sizeof(Vertex), offset = 0;
    for (bool depth_pass : {true, false}) {
        SCOPED_TRACE(depth_pass ? "after a depth-only pass" : "without one");
        context->ClearRenderTargetView(rtv, black);
        context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 1.0f, 0);
        bind_scene(context, layout, near_vb, stride, vs, ps, rtv, float(W), float(W));
        if (depth_pass) {
            context->OMSetRenderTargets(0, nullptr, dsv);
            context->Draw(3, 0);
        }
        context->OMSetRenderTargets(1, &rtv, dsv);
        context->IASetVertexBuffers(0, 1, &far_vb, &stride, &offset);
        context->Draw(3, 0);
        std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, W, 4);
        ASSERT_EQ(got.size(), size_t(W * W * 4));
        for (uint32_t i = 0; i < W * W; i++) {
            EXPECT_EQ(got[i * 4], depth_pass ? 0 : 255) << i;
        }
    }
    dsv->Release();
    zs->Release();
    far_vb->Release();
    near_vb->Release();
    ps->Release();
}

// A structured buffer's view addresses whole 12-byte elements: the view
// from element 4 gives thread i fields 1 and 2 of element 4 + i; a view
// with a format, or past the buffer, is refused.
TEST_F(D3D11BindTest, AComputeShaderReadsFieldsOfStructuredElements)
{
    const std::vector<uint8_t> &csc = dxbc_fixture("cs_structured").dxbc;
    ID3D11ComputeShader *cs = nullptr;
    ASSERT_EQ(device->CreateComputeShader(csc.data(), csc.size(), nullptr, &cs), S_OK);
    uint32_t in[36]; // twelve elements of three 32-bit fields
    for (uint32_t i = 0; i < 36; i++) {
        in[i] = i * 3 + 1;
    }
    D3D11_BUFFER_DESC bd = {sizeof(in),
                            D3D11_USAGE_DEFAULT,
                            D3D11_BIND_SHADER_RESOURCE,
                            0,
                            D3D11_RESOURCE_MISC_BUFFER_STRUCTURED,
                            12};
    D3D11_SUBRESOURCE_DATA init = {in, 0, 0};
    ID3D11Buffer *src = nullptr, *dst = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &src), S_OK);
    const uint32_t zeros[16] = {};
    D3D11_SUBRESOURCE_DATA zero_init = {zeros, 0, 0};
    D3D11_BUFFER_DESC ud = {
        sizeof(zeros), D3D11_USAGE_DEFAULT, D3D11_BIND_UNORDERED_ACCESS, 0, 0, 0};
    ASSERT_EQ(device->CreateBuffer(&ud, &zero_init, &dst), S_OK);
    D3D11_SHADER_RESOURCE_VIEW_DESC sv = {};
    sv.Format = DXGI_FORMAT_UNKNOWN;
    sv.ViewDimension = D3D11_SRV_DIMENSION_BUFFEREX;
    sv.BufferEx = {4, 9, 0};
    ID3D11ShaderResourceView *srv = nullptr, *bad = nullptr;
    // Elements 4 to 12 end past the twelve; a typed view of it is no view.
    EXPECT_EQ(device->CreateShaderResourceView(src, &sv, &bad), E_INVALIDARG);
    sv.BufferEx.NumElements = 4;
    sv.Format = DXGI_FORMAT_R32_UINT;
    EXPECT_EQ(device->CreateShaderResourceView(src, &sv, &bad), E_INVALIDARG);
    EXPECT_EQ(bad, nullptr);
    sv.Format = DXGI_FORMAT_UNKNOWN;
    ASSERT_EQ(device->CreateShaderResourceView(src, &sv, &srv), S_OK);
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_NO_FATAL_FAILURE(bind_compute(cs, srv, dst, 0, 4, &uav));
    context->Dispatch(1, 1, 1);
    std::vector<uint32_t> out = read_buffer(dst);
    ASSERT_EQ(out.size(), 16u);
    for (uint32_t i = 0; i < 4; i++) {
        const uint32_t *element = in + 3 * (4 + i);
        EXPECT_EQ(out[4 * i], element[1]) << i;
        EXPECT_EQ(out[4 * i + 1], element[2]) << i;
        EXPECT_EQ(out[4 * i + 2], 7u) << i;
        EXPECT_EQ(out[4 * i + 3], 7u) << i;
    }
    uav->Release();
    srv->Release();
    dst->Release();
    src->Release();
    cs->Release();
}

// A pixel shader writing oDepth (its signature's depth element without a
// register, as compilers write it) lands at the depth it writes, 0.25, not
// at its triangle's 0.9: a later red triangle at 0.5 fails the test where
// it covers the green, one at 0.2 passes.
TEST_F(D3D11BindTest, APixelShaderWritingDepthIsTestedAtTheDepthItWrote)
{
    const std::vector<uint8_t> &dpc = dxbc_fixture("ps_depth").dxbc;
    ID3D11PixelShader *depth_ps = nullptr, *ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(dpc.data(), dpc.size(), nullptr, &depth_ps), S_OK);
    ASSERT_NO_FATAL_FAILURE(colour_shader(&ps));
    std::vector<Vertex> back = red_triangle(0.9f), mid = red_triangle(0.5f),
                        front = red_triangle(0.2f);
    ID3D11Buffer *back_vb =
        buffer_of(device, back.data(), sizeof(Vertex) * 3, D3D11_BIND_VERTEX_BUFFER, 0);
    ID3D11Buffer *mid_vb =
        buffer_of(device, mid.data(), sizeof(Vertex) * 3, D3D11_BIND_VERTEX_BUFFER, 0);
    ID3D11Buffer *front_vb =
        buffer_of(device, front.data(), sizeof(Vertex) * 3, D3D11_BIND_VERTEX_BUFFER, 0);
    ID3D11Texture2D *zs = texture(DXGI_FORMAT_D24_UNORM_S8_UINT, W, W, D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_DEPTH_STENCIL, 0);
    ASSERT_TRUE(back_vb && mid_vb && front_vb && zs);
    ID3D11DepthStencilView *dsv = nullptr;
    ASSERT_EQ(device->CreateDepthStencilView(zs, nullptr, &dsv), S_OK);
    const float black[4] = {0, 0, 0, 0};
    UINT stride = sizeof(Vertex), offset = 0;
    for (bool nearer : {false, true}) {
        SCOPED_TRACE(nearer ? "red at 0.2" : "red at 0.5");
        context->ClearRenderTargetView(rtv, black);
        context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 1.0f, 0);
        bind_scene(context, layout, back_vb, stride, vs, depth_ps, rtv, float(W), float(W));
        context->OMSetRenderTargets(1, &rtv, dsv);
        context->Draw(3, 0);
        context->PSSetShader(ps, nullptr, 0);
        context->IASetVertexBuffers(0, 1, nearer ? &front_vb : &mid_vb, &stride, &offset);
        context->Draw(3, 0);
        std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, W, 4);
        ASSERT_EQ(got.size(), size_t(W * W * 4));
        for (uint32_t i = 0; i < W * W; i++) {
            EXPECT_EQ(got[i * 4], nearer ? 255 : 0) << i;
            EXPECT_EQ(got[i * 4 + 1], nearer ? 0 : 255) << i;
        }
    }
    dsv->Release();
    zs->Release();
    front_vb->Release();
    mid_vb->Release();
    back_vb->Release();
    ps->Release();
    depth_ps->Release();
}

TEST_F(D3D11BindTest, AGeometryShaderPassesTrianglesOfItsOwnPrimitiveOnly)
{
    const std::vector<uint8_t> &gsc = dxbc_fixture("gs_triangle").dxbc;
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_constant").dxbc;
    ID3D11GeometryShader *gs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_EQ(device->CreateGeometryShader(gsc.data(), gsc.size(), nullptr, &gs), S_OK);
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps), S_OK);
    const float green[4] = {0, 1, 0, 1};
    ID3D11Buffer *cb = buffer_of(device, green, 16, D3D11_BIND_CONSTANT_BUFFER, 0);
    ASSERT_NE(cb, nullptr);
    context->PSSetConstantBuffers(0, 1, &cb);
    context->GSSetShader(gs, nullptr, 0);
    ID3D11GeometryShader *back = nullptr;
    context->GSGetShader(&back, nullptr, nullptr);
    EXPECT_EQ(back, gs);
    safe_release(back);
    std::vector<uint8_t> got = draw(ps);
    std::vector<uint8_t> want(W * W * 4);
    for (uint32_t i = 0; i < W * W; i++) {
        const uint8_t g[4] = {0, 255, 0, 255};
        memcpy(&want[i * 4], g, 4);
    }
    EXPECT_EQ(got, want);
    // Lines do not reach a shader of triangles: nothing is drawn.
    const float black[4] = {0, 0, 0, 0};
    context->ClearRenderTargetView(rtv, black);
    context->IASetPrimitiveTopology(2);
    context->Draw(6, 0);
    EXPECT_EQ(read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, W, 4),
              std::vector<uint8_t>(W * W * 4, 0));
    context->ClearState();
    context->GSGetShader(&back, nullptr, nullptr);
    EXPECT_EQ(back, nullptr);
    cb->Release();
    ps->Release();
    gs->Release();
}

// Occlusion queries open over one another count the same draws: each
// counts exactly the draws between its own begin and end (before the
// other begins, while both are open, across a flush, after the other
// ended), and a predicate opened inside another query's count sees only
// its own draws, also when it decides a draw.
TEST_F(D3D11BindTest, OverlappingOcclusionQueriesEachCountTheirOwnDraws)
{
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(colour_shader(&ps));
    const std::vector<uint8_t> want = draw(ps);
    const std::vector<uint8_t> blank(W * W * 4, 0);
    ID3D11Buffer *clipped_vb = clipped_triangle();
    ASSERT_NE(clipped_vb, nullptr);
    auto count = [&](ID3D11Asynchronous *q) { return result_of<UINT64>(q, ~0ull); };
    auto passed = [&](ID3D11Asynchronous *q) { return result_of<BOOL>(q, 2); };
    UINT stride = sizeof(Vertex), offset = 0;
    auto visible = [&](int times) {
        context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
        for (int i = 0; i < times; i++) {
            context->Draw(6, 0);
        }
    };
    const D3D11_QUERY_DESC od = {D3D11_QUERY_OCCLUSION, 0};
    const D3D11_QUERY_DESC pd = {D3D11_QUERY_OCCLUSION_PREDICATE, 0};
    ID3D11Query *one = nullptr, *a = nullptr, *b = nullptr;
    ID3D11Predicate *hidden = nullptr, *seen = nullptr;
    ASSERT_EQ(device->CreateQuery(&od, &one), S_OK);
    ASSERT_EQ(device->CreateQuery(&od, &a), S_OK);
    ASSERT_EQ(device->CreateQuery(&od, &b), S_OK);
    ASSERT_EQ(device->CreatePredicate(&pd, &hidden), S_OK);
    ASSERT_EQ(device->CreatePredicate(&pd, &seen), S_OK);
    // The samples of one draw, alone.
    context->Begin(one);
    visible(1);
    context->End(one);
    const UINT64 n = count(one);
    ASSERT_EQ(n, UINT64(W * W));

    context->Begin(a);
    visible(1); // a
    context->Begin(b);
    visible(2); // a and b
    context->Flush();
    visible(1); // a and b, in the next batch
    context->Begin(hidden);
    context->IASetVertexBuffers(0, 1, &clipped_vb, &stride, &offset);
    context->Draw(3, 0); // a, b and hidden: no samples
    context->End(hidden);
    context->End(a);
    context->Begin(seen);
    visible(3); // b and seen
    context->End(seen);
    context->End(b);
    visible(4); // nobody
    EXPECT_EQ(count(a), 4 * n);
    EXPECT_EQ(count(b), 6 * n);
    EXPECT_EQ(passed(hidden), FALSE);
    EXPECT_EQ(passed(seen), TRUE);
    // A query begun again counts afresh, while another stays open.
    context->Begin(b);
    context->Begin(a);
    visible(1);
    context->End(a);
    context->End(b);
    EXPECT_EQ(count(a), n);
    EXPECT_EQ(count(b), n);

    // Predication reads the same counts.
    const PredicateCase cases[] = {
        {hidden, FALSE, false}, {hidden, TRUE, true}, {seen, TRUE, false}, {seen, FALSE, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << (k.predicate == seen ? "seen " : "hidden ") << k.value);
        // draw()'s own clear is predicated too: the target is cleared first.
        const float black[4] = {0, 0, 0, 0};
        context->ClearRenderTargetView(rtv, black);
        context->SetPredication(k.predicate, k.value);
        EXPECT_EQ(draw(ps), k.drawn ? want : blank);
        context->SetPredication(nullptr, FALSE);
    }
    one->Release();
    a->Release();
    b->Release();
    hidden->Release();
    seen->Release();
    clipped_vb->Release();
    ps->Release();
}

// A query stays open over many more segments than it holds at once (each
// begin and end of another query of its type cuts one, and so does each
// batch): the counts of every draw still add up, for occlusion and for the
// pipeline statistics, with the cuts inside one batch and across batches.
TEST_F(D3D11BindTest, AnOpenQueryCountsOverAThousandCuts)
{
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(colour_shader(&ps));
    draw(ps);
    UINT stride = sizeof(Vertex), offset = 0;
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    const D3D11_QUERY_DESC od = {D3D11_QUERY_OCCLUSION, 0};
    const D3D11_QUERY_DESC sd = {D3D11_QUERY_PIPELINE_STATISTICS, 0};
    const struct {
        int cuts;
        bool flush; // each cut in a batch of its own
    } cases[] = {{1000, false}, {150, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.cuts << (k.flush ? " flushed" : ""));
        ID3D11Query *outer = nullptr, *inner = nullptr, *stats = nullptr, *inner_stats = nullptr;
        ASSERT_EQ(device->CreateQuery(&od, &outer), S_OK);
        ASSERT_EQ(device->CreateQuery(&od, &inner), S_OK);
        ASSERT_EQ(device->CreateQuery(&sd, &stats), S_OK);
        ASSERT_EQ(device->CreateQuery(&sd, &inner_stats), S_OK);
        context->Begin(outer);
        context->Begin(stats);
        for (int i = 0; i < k.cuts; i++) {
            context->Begin(inner);
            context->Begin(inner_stats);
            context->Draw(6, 0);
            context->End(inner_stats);
            context->End(inner);
            if (k.flush) {
                context->Flush();
            }
        }
        context->Draw(6, 0); // after the last cut
        context->End(stats);
        context->End(outer);
        EXPECT_EQ(result_of<UINT64>(inner, ~0ull), UINT64(W * W));
        EXPECT_EQ(result_of<UINT64>(outer, ~0ull), UINT64(k.cuts + 1) * W * W);
        const D3D11_QUERY_DATA_PIPELINE_STATISTICS none = {};
        // The counters of the vertex and primitive stages (the device's
        // pixel count is its own business).
        const D3D11_QUERY_DATA_PIPELINE_STATISTICS got = result_of(stats, none),
                                                   one = result_of(inner_stats, none);
        const UINT64 n = UINT64(k.cuts + 1);
        EXPECT_EQ(one.IAVertices, 6u);
        EXPECT_EQ(one.IAPrimitives, 2u);
        EXPECT_EQ(got.IAVertices, n * 6);
        EXPECT_EQ(got.IAPrimitives, n * 2);
        EXPECT_EQ(got.VSInvocations, n * one.VSInvocations);
        EXPECT_EQ(got.CPrimitives, n * 2);
        outer->Release();
        inner->Release();
        stats->Release();
        inner_stats->Release();
    }
    ps->Release();
}

TEST_F(D3D11BindTest, AnOcclusionPredicateSkipsTheDrawsAndClearsItsValueNames)
{
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(colour_shader(&ps));
    const std::vector<uint8_t> want = draw(ps);
    const std::vector<uint8_t> blank(W * W * 4, 0);
    ASSERT_NE(want, blank);
    ID3D11Buffer *clipped_vb = clipped_triangle();
    ASSERT_NE(clipped_vb, nullptr);
    const D3D11_QUERY_DESC pd = {D3D11_QUERY_OCCLUSION_PREDICATE, 0};
    ID3D11Predicate *hidden = nullptr, *seen = nullptr;
    ASSERT_EQ(device->CreatePredicate(&pd, &hidden), S_OK);
    ASSERT_EQ(device->CreatePredicate(&pd, &seen), S_OK);
    UINT stride = sizeof(Vertex), offset = 0;
    context->IASetVertexBuffers(0, 1, &clipped_vb, &stride, &offset);
    context->Begin(hidden);
    context->Draw(3, 0);
    context->End(hidden);
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context->Begin(seen);
    context->Draw(6, 0);
    context->End(seen);
    // GetData flushes; the results come within a bounded wait.
    auto result = [&](ID3D11Predicate *p) { return result_of<BOOL>(p, 2); };
    EXPECT_EQ(result(hidden), FALSE);
    EXPECT_EQ(result(seen), TRUE);

    const PredicateCase cases[] = {{hidden, FALSE, false},
                                   {hidden, TRUE, true},
                                   {seen, FALSE, true},
                                   {seen, TRUE, false},
                                   {nullptr, TRUE, true}};
    for (const PredicateCase &k : cases) {
        SCOPED_TRACE(testing::Message()
                     << (k.predicate == seen ? "seen" : "hidden") << " " << k.value);
        // The target cleared with no predicate set: draw()'s own clear is
        // predicated too.
        const float black[4] = {0, 0, 0, 0}, white[4] = {1, 1, 1, 1};
        context->SetPredication(nullptr, FALSE);
        context->ClearRenderTargetView(rtv, black);
        context->SetPredication(k.predicate, k.value);
        EXPECT_EQ(draw(ps), k.drawn ? want : blank);
        // A clear follows the predicate as the draw does.
        context->ClearRenderTargetView(rtv, white);
        EXPECT_EQ(read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, W, 4),
                  k.drawn ? std::vector<uint8_t>(W * W * 4, 0xFF) : blank);
        ID3D11Predicate *back = nullptr;
        BOOL value = 2;
        context->GetPredication(&back, &value);
        EXPECT_EQ(back, k.predicate);
        EXPECT_EQ(value, k.value);
        safe_release(back);
    }

    // Kinds that are no predicates are refused; past the last kind
    // neither a predicate nor a query.
    const D3D11_QUERY_DESC occlusion = {D3D11_QUERY_OCCLUSION, 0},
                           statistics = {D3D11_QUERY_SO_STATISTICS, 0},
                           unknown = {D3D11_QUERY(16), 0};
    ID3D11Predicate *none = nullptr;
    ID3D11Query *query = nullptr;
    EXPECT_EQ(device->CreatePredicate(&occlusion, &none), E_INVALIDARG);
    EXPECT_EQ(device->CreatePredicate(&statistics, &none), E_INVALIDARG);
    EXPECT_EQ(device->CreatePredicate(&unknown, &none), E_INVALIDARG);
    EXPECT_EQ(device->CreateQuery(&unknown, &query), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(query, nullptr);
    seen->Release();
    hidden->Release();
    clipped_vb->Release();
    ps->Release();
}

TEST_F(D3D11BindTest, PipelineStatisticsCountTheDrawsAndDispatchesBetweenBeginAndEnd)
{
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(colour_shader(&ps));
    ID3D11ComputeShader *cs = nullptr;
    ID3D11Texture2D *store = nullptr;
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_NO_FATAL_FAILURE(store_shader(&cs, &store, &uav));
    const D3D11_QUERY_DESC qd = {D3D11_QUERY_PIPELINE_STATISTICS, 0};
    ID3D11Query *q = nullptr;
    ASSERT_EQ(device->CreateQuery(&qd, &q), S_OK);
    EXPECT_EQ(q->GetDataSize(), 88u);
    draw(ps); // not counted
    context->Begin(q);
    draw(ps);
    context->Dispatch(2, 2, 1);
    context->End(q);
    draw(ps); // not counted
    D3D11_QUERY_DATA_PIPELINE_STATISTICS st = {};
    HRESULT hr = S_FALSE;
    for (int i = 0; i < 100000 && (hr = context->GetData(q, &st, sizeof(st), 0)) == S_FALSE; i++) {
        usleep(100);
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(st.IAVertices, 6u);
    EXPECT_EQ(st.IAPrimitives, 2u);
    EXPECT_EQ(st.VSInvocations, 6u);
    EXPECT_EQ(st.GSInvocations, 0u);
    EXPECT_GE(st.PSInvocations, uint64_t(W * W));
    EXPECT_LE(st.PSInvocations, uint64_t(2 * W * W));
    EXPECT_EQ(st.CSInvocations, 256u);
    EXPECT_EQ(context->GetData(q, &st, 8, 0), E_INVALIDARG);
    q->Release();
    uav->Release();
    store->Release();
    cs->Release();
    ps->Release();
}

} // namespace

namespace
{

// Append UAVs: each thread takes the next element by the view's counter;
// the counter starts at the initial count given with the view (0xFFFFFFFF
// keeps it) and CopyStructureCount copies it out.
TEST_F(D3D11BindTest, AnAppendUavCountsFromItsInitialCountAndCopyStructureCountReadsIt)
{
    const std::vector<uint8_t> &csc = dxbc_fixture("cs_append").dxbc;
    ID3D11ComputeShader *cs = nullptr;
    ASSERT_EQ(device->CreateComputeShader(csc.data(), csc.size(), nullptr, &cs), S_OK);
    std::vector<uint32_t> fill(16, 0xeeeeeeeeu);
    D3D11_BUFFER_DESC bd = {64,
                            D3D11_USAGE_DEFAULT,
                            D3D11_BIND_UNORDERED_ACCESS,
                            0,
                            D3D11_RESOURCE_MISC_BUFFER_STRUCTURED,
                            4};
    D3D11_SUBRESOURCE_DATA init = {fill.data(), 0, 0};
    ID3D11Buffer *store = nullptr, *count = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &store), S_OK);
    count = buffer_of(device, fill.data(), 16, D3D11_BIND_SHADER_RESOURCE, 0);
    ASSERT_NE(count, nullptr);
    D3D11_UNORDERED_ACCESS_VIEW_DESC uv = {};
    uv.Format = DXGI_FORMAT_UNKNOWN;
    uv.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
    uv.Buffer.NumElements = 16;
    uv.Buffer.Flags = D3D11_BUFFER_UAV_FLAG_APPEND;
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_EQ(device->CreateUnorderedAccessView(store, &uv, &uav), S_OK);
    context->CSSetShader(cs, nullptr, 0);
    const UINT three = 3, keep = UINT32_MAX;
    context->CSSetUnorderedAccessViews(0, 1, &uav, &three);
    context->Dispatch(2, 1, 1);
    context->CopyStructureCount(count, 4, uav);
    std::vector<uint32_t> got = read_buffer(store);
    ASSERT_EQ(got.size(), 16u);
    // Threads 0 to 7 took elements 3 to 10, in some order.
    std::vector<uint32_t> taken(got.begin() + 3, got.begin() + 11);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (int i : {0, 1, 2, 11, 12, 13, 14, 15}) {
        EXPECT_EQ(got[i], 0xeeeeeeeeu) << i;
    }
    EXPECT_EQ(read_buffer(count),
              (std::vector<uint32_t>{0xeeeeeeeeu, 11, 0xeeeeeeeeu, 0xeeeeeeeeu}));
    // Kept: the next eight go on from 11; the three past the view's end
    // are dropped, and the counter still counts them.
    context->CSSetUnorderedAccessViews(0, 1, &uav, &keep);
    context->Dispatch(2, 1, 1);
    context->CopyStructureCount(count, 0, uav);
    got = read_buffer(store);
    std::vector<uint32_t> tail(got.begin() + 11, got.end());
    for (uint32_t t : tail) {
        EXPECT_LT(t, 8u);
    }
    EXPECT_EQ(read_buffer(count)[0], 19u);
    // Offsets off the buffer or unaligned copy nothing.
    context->CopyStructureCount(count, 14, uav);
    context->CopyStructureCount(count, 16, uav);
    EXPECT_EQ(read_buffer(count), (std::vector<uint32_t>{19, 11, 0xeeeeeeeeu, 0xeeeeeeeeu}));
    uav->Release();
    count->Release();
    store->Release();
    cs->Release();
}

} // namespace

namespace
{

// Each of the sixteen logic ops, against the bits it makes of the shader's
// colour and the target's, worked out here.
TEST_F(D3D11BindTest, EachLogicOpCombinesTheShadersBitsWithTheTargets)
{
    ID3D11Device1 *device1 = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_ID3D11Device1, (void **)&device1), S_OK);
    D3D11_FEATURE_DATA_D3D11_OPTIONS o = {};
    ASSERT_EQ(device->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS, &o, sizeof(o)), S_OK);
    EXPECT_TRUE(o.OutputMergerLogicOp); // lavapipe has them
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_constant").dxbc;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps), S_OK);
    const float colour[4] = {1, 0, 1, 0}, target[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    const uint8_t s_bytes[4] = {255, 0, 255, 0}, d_bytes[4] = {51, 102, 153, 204};
    ID3D11Buffer *cb = buffer_of(device, colour, 16, D3D11_BIND_CONSTANT_BUFFER, 0);
    ASSERT_NE(cb, nullptr);
    using Op = uint8_t (*)(uint8_t, uint8_t);
    const Op ops[16] = {
        [](uint8_t, uint8_t) { return uint8_t(0); },            // clear
        [](uint8_t, uint8_t) { return uint8_t(0xff); },         // set
        [](uint8_t s, uint8_t) { return s; },                   // copy
        [](uint8_t s, uint8_t) { return uint8_t(~s); },         // copy inverted
        [](uint8_t, uint8_t d) { return d; },                   // noop
        [](uint8_t, uint8_t d) { return uint8_t(~d); },         // invert
        [](uint8_t s, uint8_t d) { return uint8_t(s & d); },    // and
        [](uint8_t s, uint8_t d) { return uint8_t(~(s & d)); }, // nand
        [](uint8_t s, uint8_t d) { return uint8_t(s | d); },    // or
        [](uint8_t s, uint8_t d) { return uint8_t(~(s | d)); }, // nor
        [](uint8_t s, uint8_t d) { return uint8_t(s ^ d); },    // xor
        [](uint8_t s, uint8_t d) { return uint8_t(~(s ^ d)); }, // equiv
        [](uint8_t s, uint8_t d) { return uint8_t(s & ~d); },   // and reverse
        [](uint8_t s, uint8_t d) { return uint8_t(~s & d); },   // and inverted
        [](uint8_t s, uint8_t d) { return uint8_t(s | ~d); },   // or reverse
        [](uint8_t s, uint8_t d) { return uint8_t(~s | d); },   // or inverted
    };
    for (UINT op = 0; op < 16; op++) {
        SCOPED_TRACE(op);
        D3D11_BLEND_DESC1 bd = {};
        bd.RenderTarget[0].LogicOpEnable = TRUE;
        bd.RenderTarget[0].LogicOp = op;
        bd.RenderTarget[0].RenderTargetWriteMask = 0xf;
        ID3D11BlendState1 *blend = nullptr;
        ASSERT_EQ(device1->CreateBlendState1(&bd, &blend), S_OK);
        context->ClearRenderTargetView(rtv, target);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, float(W), float(W));
        context->PSSetConstantBuffers(0, 1, &cb);
        context->OMSetBlendState(blend, nullptr, 0xffffffffu);
        context->Draw(6, 0);
        std::vector<uint8_t> want(W * W * 4);
        for (uint32_t i = 0; i < W * W * 4; i++) {
            want[i] = ops[op](s_bytes[i % 4], d_bytes[i % 4]);
        }
        EXPECT_EQ(read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, W, 4), want);
        context->OMSetBlendState(nullptr, nullptr, 0xffffffffu);
        blend->Release();
    }
    cb->Release();
    ps->Release();
    device1->Release();
}

} // namespace

namespace
{

// A typeless texture seen through views of other formats of its size: an
// sRGB target view clears and draws sRGB-encoded bytes, a plain one the
// same colour unencoded; typed textures take views of their own format only.
TEST_F(D3D11BindTest, ViewsOfATypelessTextureClearAndDrawInTheirOwnFormats)
{
    ID3D11Texture2D *tex = texture(DXGI_FORMAT_R8G8B8A8_TYPELESS, W, W, D3D11_USAGE_DEFAULT,
                                   D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0);
    ASSERT_NE(tex, nullptr);
    auto view_of = [&](DXGI_FORMAT f, ID3D11Resource *r, ID3D11RenderTargetView **out) {
        D3D11_RENDER_TARGET_VIEW_DESC d = {};
        d.Format = f;
        d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
        return device->CreateRenderTargetView(r, &d, out);
    };
    ID3D11RenderTargetView *srgb = nullptr, *plain = nullptr;
    ASSERT_EQ(view_of(DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, tex, &srgb), S_OK);
    ASSERT_EQ(view_of(DXGI_FORMAT_R8G8B8A8_UNORM, tex, &plain), S_OK);
    // 0.5 is stored as 188 in sRGB, 128 plainly; alpha is never encoded.
    auto filled = [](uint8_t c, uint8_t a) {
        std::vector<uint8_t> v(W * W * 4, c);
        for (uint32_t i = 3; i < v.size(); i += 4) {
            v[i] = a;
        }
        return v;
    };
    const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    context->ClearRenderTargetView(srgb, half);
    EXPECT_EQ(read_texture(tex, DXGI_FORMAT_R8G8B8A8_TYPELESS, W, W, 4), filled(188, 128));
    context->ClearRenderTargetView(plain, half);
    EXPECT_EQ(read_texture(tex, DXGI_FORMAT_R8G8B8A8_TYPELESS, W, W, 4), filled(128, 128));
    // Drawn: the constant colour (0.5, 0.5, 0.5, 1) through each view.
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_constant").dxbc;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps), S_OK);
    const float colour[4] = {0.5f, 0.5f, 0.5f, 1};
    ID3D11Buffer *cb = buffer_of(device, colour, 16, D3D11_BIND_CONSTANT_BUFFER, 0);
    ASSERT_NE(cb, nullptr);
    for (ID3D11RenderTargetView *v : {srgb, plain}) {
        const float black[4] = {0, 0, 0, 0};
        context->ClearRenderTargetView(v, black);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, v, float(W), float(W));
        context->PSSetConstantBuffers(0, 1, &cb);
        context->Draw(6, 0);
        // The encoding may round either way in a draw (187.52 here).
        const std::vector<uint8_t> got = read_texture(tex, DXGI_FORMAT_R8G8B8A8_TYPELESS, W, W, 4),
                                   want = filled(v == srgb ? 188 : 128, 255);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_LE(abs(int(got[i]) - int(want[i])), v == srgb ? 1 : 0) << i;
        }
    }
    context->ClearState();
    // Another format of the size is a view; one of another size is not,
    // nor is another format on a typed texture.
    ID3D11RenderTargetView *other = nullptr;
    EXPECT_EQ(view_of(DXGI_FORMAT_R8G8B8A8_UINT, tex, &other), S_OK);
    safe_release(other);
    EXPECT_EQ(view_of(DXGI_FORMAT_R16G16B16A16_FLOAT, tex, &other), E_INVALIDARG);
    EXPECT_EQ(view_of(DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, rt, &other), E_INVALIDARG);
    EXPECT_EQ(view_of(DXGI_FORMAT_R8G8B8A8_UNORM, rt, &other), S_OK);
    safe_release(other);
    cb->Release();
    ps->Release();
    plain->Release();
    srgb->Release();
    tex->Release();
}

// Shader-resource views of a typeless texture read it in their own
// formats: R8G8B8A8_UNORM gives the texels as stored, the sRGB view
// decodes them (alpha as stored).  Before, any view format other than the
// image's own (UINT for the typeless family) read as unbound: zeros.
TEST_F(D3D11BindTest, ShaderResourceViewsOfATypelessTextureSampleInTheirOwnFormats)
{
    const std::vector<uint8_t> bytes = texture_bytes();
    D3D11_TEXTURE2D_DESC td = {T,
                               T,
                               1,
                               1,
                               DXGI_FORMAT_R8G8B8A8_TYPELESS,
                               {1, 0},
                               D3D11_USAGE_DEFAULT,
                               D3D11_BIND_SHADER_RESOURCE,
                               0,
                               0};
    D3D11_SUBRESOURCE_DATA init = {bytes.data(), T * 4, 0};
    ID3D11Texture2D *tex = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&td, &init, &tex), S_OK);
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_texture").dxbc;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps), S_OK);
    D3D11_SAMPLER_DESC sd = {0, 3, 3, 3, 0, 1, 1, {}, 0, 3.402823466e+38f};
    ID3D11SamplerState *sampler = nullptr;
    ASSERT_EQ(device->CreateSamplerState(&sd, &sampler), S_OK);
    auto decoded = [](uint8_t v) {
        double c = v / 255.0;
        double l = c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
        return int(lround(l * 255));
    };
    for (DXGI_FORMAT f : {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB}) {
        SCOPED_TRACE(testing::Message() << "view format " << f);
        D3D11_SHADER_RESOURCE_VIEW_DESC vd = {};
        vd.Format = f;
        vd.ViewDimension = 4; // 2D
        vd.Texture2D.MostDetailedMip = 0;
        vd.Texture2D.MipLevels = 1;
        ID3D11ShaderResourceView *srv = nullptr;
        ASSERT_EQ(device->CreateShaderResourceView(tex, &vd, &srv), S_OK);
        context->PSSetShaderResources(0, 1, &srv);
        context->PSSetSamplers(0, 1, &sampler);
        std::vector<uint8_t> got = draw(ps);
        ASSERT_EQ(got.size(), size_t(W * W * 4));
        int wrong = 0;
        for (uint32_t y = 0; y < W; y++) {
            for (uint32_t x = 0; x < W; x++) {
                int tx = address(int(x) - int(T), 3), ty = address(int(y) - int(T), 3);
                for (int c = 0; c < 4; c++) {
                    uint8_t stored = texel_byte(tx, ty, c);
                    int want = f == DXGI_FORMAT_R8G8B8A8_UNORM || c == 3 ? stored : decoded(stored);
                    int have = got[(y * W + x) * 4 + c];
                    if (abs(have - want) > (f == DXGI_FORMAT_R8G8B8A8_UNORM ? 0 : 1) &&
                        wrong++ < 8) {
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": "
                                      << have << ", want " << want;
                    }
                }
            }
        }
        context->ClearState();
        srv->Release();
    }
    sampler->Release();
    ps->Release();
    tex->Release();
}

} // namespace

namespace
{
// The views of the hazard rows: of a two-level texture (both levels, level
// 1, level 0 as a target), of another texture, and of a depth texture (read,
// written, and read-only), the colour textures also bindable as EXTRA_BIND.
struct HazardViews {
    ID3D11Texture2D *tex = nullptr, *other = nullptr, *depth = nullptr;
    ID3D11ShaderResourceView *all = nullptr, *mip1 = nullptr, *elsewhere = nullptr,
                             *depth_srv = nullptr;
    ID3D11RenderTargetView *mip0_rtv = nullptr;
    ID3D11DepthStencilView *dsv = nullptr, *dsv_read = nullptr;

    void create(ID3D11Device *device, UINT extra_bind)
    {
        D3D11_TEXTURE2D_DESC td = {8,
                                   8,
                                   2,
                                   1,
                                   DXGI_FORMAT_R8G8B8A8_UNORM,
                                   {1, 0},
                                   D3D11_USAGE_DEFAULT,
                                   D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE |
                                       extra_bind,
                                   0,
                                   0};
        ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &tex), S_OK);
        ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &other), S_OK);
        td.MipLevels = 1;
        td.Format = DXGI_FORMAT_R32_TYPELESS;
        td.BindFlags = D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE;
        ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &depth), S_OK);
        D3D11_SHADER_RESOURCE_VIEW_DESC sd = {};
        sd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        sd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
        sd.Texture2D = {0, 2};
        ASSERT_EQ(device->CreateShaderResourceView(tex, &sd, &all), S_OK);
        ASSERT_EQ(device->CreateShaderResourceView(other, &sd, &elsewhere), S_OK);
        sd.Texture2D = {1, 1};
        ASSERT_EQ(device->CreateShaderResourceView(tex, &sd, &mip1), S_OK);
        sd.Format = DXGI_FORMAT_R32_FLOAT;
        sd.Texture2D = {0, 1};
        ASSERT_EQ(device->CreateShaderResourceView(depth, &sd, &depth_srv), S_OK);
        D3D11_RENDER_TARGET_VIEW_DESC rd = {};
        rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
        rd.Texture2D.MipSlice = 0;
        ASSERT_EQ(device->CreateRenderTargetView(tex, &rd, &mip0_rtv), S_OK);
        D3D11_DEPTH_STENCIL_VIEW_DESC dd = {};
        dd.Format = DXGI_FORMAT_D32_FLOAT;
        dd.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
        ASSERT_EQ(device->CreateDepthStencilView(depth, &dd, &dsv), S_OK);
        dd.Flags = D3D11_DSV_READ_ONLY_DEPTH;
        ASSERT_EQ(device->CreateDepthStencilView(depth, &dd, &dsv_read), S_OK);
    }
    // Each is held by nobody but its maker (so no slot lost or kept a
    // reference).
    void release_all()
    {
        for (IUnknown *o : std::initializer_list<IUnknown *>{
                 all, mip1, elsewhere, depth_srv, mip0_rtv, dsv, dsv_read, tex, other, depth}) {
            EXPECT_EQ(o->Release(), 0u);
        }
    }
};

// Binding a subresource as a target or a writing depth-stencil view empties
// every shader-resource slot, of any stage, whose view shares a subresource
// with it; views of other mip levels of the resource, of other resources,
// and of a read-only depth view stay bound.
TEST_F(D3D11BindTest, OutputsUnbindTheShaderResourceViewsOfTheirSubresources)
{
    HazardViews h;
    ASSERT_NO_FATAL_FAILURE(h.create(device, 0));
    auto [tex, other, depth, all, mip1, elsewhere, depth_srv, mip0_rtv, dsv, dsv_read] = h;
    struct Case {
        const char *name;
        ID3D11DepthStencilView *dsv;
        // What PS slots 0..3 and VS slot 5 hold afterwards.
        ID3D11ShaderResourceView *ps[4], *vs;
    } cases[] = {
        {"target of mip 0", nullptr, {nullptr, mip1, elsewhere, depth_srv}, nullptr},
        {"and a writing depth view", dsv, {nullptr, mip1, elsewhere, nullptr}, nullptr},
        {"and a read-only depth view", dsv_read, {nullptr, mip1, elsewhere, depth_srv}, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ID3D11ShaderResourceView *bound[4] = {all, mip1, elsewhere, depth_srv};
        context->PSSetShaderResources(0, 4, bound);
        context->VSSetShaderResources(5, 1, &all);
        context->OMSetRenderTargets(1, &mip0_rtv, k.dsv);
        ID3D11ShaderResourceView *got[4] = {}, *vs_got = nullptr;
        context->PSGetShaderResources(0, 4, got);
        context->VSGetShaderResources(5, 1, &vs_got);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(got[i], k.ps[i]) << "slot " << i;
            safe_release(got[i]);
        }
        EXPECT_EQ(vs_got, k.vs);
        safe_release(vs_got);
        context->OMSetRenderTargets(0, nullptr, nullptr);
    }
    // Unbound views are held by nobody but their makers.
    context->ClearState();
    h.release_all();
}
} // namespace

namespace
{
// A shader-resource view set while its subresource is bound for output (a
// render target, a writing depth view, an unordered-access view of the
// output merger or of the compute stage) is not bound; a UAV bound later
// empties the shader-resource slots of its subresources, as targets do; a
// UAV of the output merger sharing a subresource with its targets makes
// the call change nothing.  Views of other levels, other elements and
// other resources are bound as asked.
TEST_F(D3D11BindTest, ShaderResourcesOfSubresourcesBoundForOutputAreNotBound)
{
    HazardViews h;
    ASSERT_NO_FATAL_FAILURE(h.create(device, D3D11_BIND_UNORDERED_ACCESS));
    auto [tex, other, depth, all, mip1, elsewhere, depth_srv, mip0_rtv, dsv, dsv_read] = h;
    const uint32_t zeros[64] = {};
    ID3D11Buffer *buf = buffer_of(device, zeros, sizeof(zeros),
                                  D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS, 0);
    ASSERT_NE(buf, nullptr);

    D3D11_SHADER_RESOURCE_VIEW_DESC sd = {};
    ID3D11ShaderResourceView *low = nullptr, *high = nullptr;
    sd.Format = DXGI_FORMAT_R32_UINT;
    sd.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
    sd.Buffer.FirstElement = 8; // words 8..23: shares 8..15 with the UAV
    sd.Buffer.NumElements = 16;
    ASSERT_EQ(device->CreateShaderResourceView(buf, &sd, &low), S_OK);
    sd.Buffer.FirstElement = 16; // words 16..31: after it
    ASSERT_EQ(device->CreateShaderResourceView(buf, &sd, &high), S_OK);
    D3D11_UNORDERED_ACCESS_VIEW_DESC ud = {};
    ud.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    ud.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE2D;
    ID3D11UnorderedAccessView *mip0_uav = nullptr, *mip1_uav = nullptr, *buf_uav = nullptr;
    ASSERT_EQ(device->CreateUnorderedAccessView(tex, &ud, &mip0_uav), S_OK);
    ud.Texture2D.MipSlice = 1;
    ASSERT_EQ(device->CreateUnorderedAccessView(tex, &ud, &mip1_uav), S_OK);
    ud.Format = DXGI_FORMAT_R32_UINT;
    ud.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
    ud.Buffer = {0, 16, 0}; // words 0..15
    ASSERT_EQ(device->CreateUnorderedAccessView(buf, &ud, &buf_uav), S_OK);

    ID3D11ShaderResourceView *const asked[6] = {all, mip1, elsewhere, depth_srv, low, high};
    auto slots = [&](ID3D11ShaderResourceView **got) {
        std::vector<ID3D11ShaderResourceView *> v(got, got + 6);
        for (int i = 0; i < 6; i++) {
            safe_release(got[i]);
        }
        return v;
    };
    using Views = std::vector<ID3D11ShaderResourceView *>;
    // The outputs a case binds.
    enum class Bind { target, depth, depth_read, merger_uav, compute_uav, buffer_uav };
    auto bind = [&](Bind b) {
        switch (b) {
        case Bind::target:
            context->OMSetRenderTargets(1, &mip0_rtv, nullptr);
            break;
        case Bind::depth:
            context->OMSetRenderTargets(0, nullptr, dsv);
            break;
        case Bind::depth_read:
            context->OMSetRenderTargets(0, nullptr, dsv_read);
            break;
        case Bind::merger_uav:
            context->OMSetRenderTargetsAndUnorderedAccessViews(0, nullptr, nullptr, 0, 1, &mip0_uav,
                                                               nullptr);
            break;
        case Bind::compute_uav:
            context->CSSetUnorderedAccessViews(0, 1, &mip0_uav, nullptr);
            break;
        case Bind::buffer_uav:
            context->CSSetUnorderedAccessViews(3, 1, &buf_uav, nullptr);
            break;
        }
    };
    const struct {
        const char *name;
        Bind output;
        Views kept; // what slots 0..5 hold, whichever came first
    } cases[] = {
        {"target of mip 0", Bind::target, {nullptr, mip1, elsewhere, depth_srv, low, high}},
        {"writing depth view", Bind::depth, {all, mip1, elsewhere, nullptr, low, high}},
        {"read-only depth view", Bind::depth_read, {all, mip1, elsewhere, depth_srv, low, high}},
        {"merger UAV of mip 0", Bind::merger_uav, {nullptr, mip1, elsewhere, depth_srv, low, high}},
        {"compute UAV of mip 0",
         Bind::compute_uav,
         {nullptr, mip1, elsewhere, depth_srv, low, high}},
        {"compute UAV of words 0..15",
         Bind::buffer_uav,
         {all, mip1, elsewhere, depth_srv, nullptr, high}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Outputs first: the views set afterwards are not bound.
        bind(k.output);
        context->PSSetShaderResources(0, 6, asked);
        context->CSSetShaderResources(2, 6, asked);
        ID3D11ShaderResourceView *got[6] = {};
        context->PSGetShaderResources(0, 6, got);
        EXPECT_EQ(slots(got), k.kept) << "set after";
        context->CSGetShaderResources(2, 6, got);
        EXPECT_EQ(slots(got), k.kept) << "set after, compute";
        context->ClearState();
        // Views first: binding the outputs empties their slots.
        context->PSSetShaderResources(0, 6, asked);
        context->CSSetShaderResources(2, 6, asked);
        bind(k.output);
        context->PSGetShaderResources(0, 6, got);
        EXPECT_EQ(slots(got), k.kept) << "set before";
        context->CSGetShaderResources(2, 6, got);
        EXPECT_EQ(slots(got), k.kept) << "set before, compute";
        context->ClearState();
    }

    // Targets and merger UAVs of one subresource: the call changes nothing,
    // whether the targets come with it or are kept.
    ID3D11RenderTargetView *rtv_got = nullptr;
    ID3D11UnorderedAccessView *uav_got = nullptr;
    context->OMSetRenderTargetsAndUnorderedAccessViews(1, &mip0_rtv, nullptr, 1, 1, &mip0_uav,
                                                       nullptr);
    context->OMGetRenderTargetsAndUnorderedAccessViews(1, &rtv_got, nullptr, 1, 1, &uav_got);
    EXPECT_EQ(rtv_got, nullptr);
    EXPECT_EQ(uav_got, nullptr);
    context->OMSetRenderTargetsAndUnorderedAccessViews(1, &mip0_rtv, nullptr, 1, 1, &mip1_uav,
                                                       nullptr);
    context->OMGetRenderTargetsAndUnorderedAccessViews(1, &rtv_got, nullptr, 1, 1, &uav_got);
    EXPECT_EQ(rtv_got, mip0_rtv);
    EXPECT_EQ(uav_got, mip1_uav);
    safe_release(rtv_got);
    safe_release(uav_got);
    context->OMSetRenderTargetsAndUnorderedAccessViews(D3D11_KEEP_RENDER_TARGETS_AND_DEPTH_STENCIL,
                                                       nullptr, nullptr, 1, 1, &mip0_uav, nullptr);
    context->OMGetRenderTargetsAndUnorderedAccessViews(1, &rtv_got, nullptr, 1, 1, &uav_got);
    EXPECT_EQ(rtv_got, mip0_rtv);
    EXPECT_EQ(uav_got, mip1_uav);
    safe_release(rtv_got);
    safe_release(uav_got);

    // Views refused or emptied are held by nobody but their makers.
    context->ClearState();
    for (IUnknown *o :
         std::initializer_list<IUnknown *>{low, high, mip0_uav, mip1_uav, buf_uav, buf}) {
        EXPECT_EQ(o->Release(), 0u);
    }
    h.release_all();
}
} // namespace
