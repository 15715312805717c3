// Draws through the layer's Direct3D 11 calls on lavapipe, read back: a
// triangle from a vertex buffer lands where Direct3D puts it (clip-space y
// up, the target's rows top down) with the colour the vertices carry; the
// bound state reads back AddRef'd and ClearState returns it to defaults.
#include "d3d-test-util.h"
#include "dxbc-fixtures.h"

namespace
{

TEST_F(D3D11Test, ATriangleLandsWhereDirect3DPutsItInItsColour)
{
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs, &ps));
    ID3D11InputLayout *layout = nullptr;
    ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
    // The upper left part of the target: x from -1 to 1 along the top edge,
    // down to y = 0 on the left.
    const float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const Vertex v[3] = {{{-1, 1, 0, 1}, {c[0], c[1], c[2], c[3]}},
                         {{1, 1, 0, 1}, {c[0], c[1], c[2], c[3]}},
                         {{-1, 0, 0, 1}, {c[0], c[1], c[2], c[3]}}};
    D3D11_BUFFER_DESC bd = {sizeof(v), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {v, 0, 0};
    ID3D11Buffer *vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
    const uint32_t W = 16, H = 16;
    ID3D11Texture2D *rt =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, H, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(rt, nullptr);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
    const float black[4] = {0, 0, 0, 0};
    context->ClearRenderTargetView(rtv, black);

    UINT stride = sizeof(Vertex);
    bind_scene(context, layout, vb, stride, vs, ps, rtv, float(W), float(H));
    context->Draw(3, 0);
    // Drawn twice: the cached pipeline gives the same pixels.
    context->Draw(3, 0);

    std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
    ASSERT_EQ(got.size(), size_t(W * H * 4));
    const uint8_t want_in[4] = {64, 128, 191, 255};
    int inside = 0, outside = 0;
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            // The pixel centre in clip space; inside when above the long
            // edge y = (x + 1) / 2, with pixels near an edge left out.
            float cx = (x + 0.5f) / W * 2 - 1, cy = 1 - (y + 0.5f) / H * 2;
            float edge = cy - (cx + 1) / 2;
            const uint8_t *p = &got[(y * W + x) * 4];
            if (cy > 0.05f && edge > 0.1f && cx > -0.95f) {
                inside++;
                for (int i = 0; i < 4; i++) {
                    EXPECT_NEAR(p[i], want_in[i], 1) << x << "," << y;
                }
            } else if (cy < -0.05f || edge < -0.1f) {
                outside++;
                for (int i = 0; i < 4; i++) {
                    EXPECT_EQ(p[i], 0) << x << "," << y;
                }
            }
        }
    }
    EXPECT_GT(inside, 20);
    EXPECT_GT(outside, 150);

    // The bound state reads back with a reference each.
    ID3D11VertexShader *vs_back = nullptr;
    context->VSGetShader(&vs_back, nullptr, nullptr);
    EXPECT_EQ(vs_back, vs);
    ID3D11InputLayout *layout_back = nullptr;
    context->IAGetInputLayout(&layout_back);
    EXPECT_EQ(layout_back, layout);
    ID3D11Buffer *vb_back = nullptr;
    UINT s_back = 0, o_back = 1;
    context->IAGetVertexBuffers(0, 1, &vb_back, &s_back, &o_back);
    EXPECT_EQ(vb_back, vb);
    EXPECT_EQ(s_back, stride);
    EXPECT_EQ(o_back, 0u);
    D3D11_PRIMITIVE_TOPOLOGY topo = 0;
    context->IAGetPrimitiveTopology(&topo);
    EXPECT_EQ(topo, 4u);
    vs_back->Release();
    layout_back->Release();
    vb_back->Release();

    context->ClearState();
    context->VSGetShader(&vs_back, nullptr, nullptr);
    context->IAGetInputLayout(&layout_back);
    context->IAGetVertexBuffers(0, 1, &vb_back, &s_back, &o_back);
    context->IAGetPrimitiveTopology(&topo);
    EXPECT_EQ(vs_back, nullptr);
    EXPECT_EQ(layout_back, nullptr);
    EXPECT_EQ(vb_back, nullptr);
    EXPECT_EQ(topo, 0u);
    // A draw without state draws nothing and does not fail the device.
    context->Draw(3, 0);

    // Every reference the context held was given back: ours are the last.
    EXPECT_EQ(vs->Release(), 0u);
    EXPECT_EQ(ps->Release(), 0u);
    EXPECT_EQ(layout->Release(), 0u);
    EXPECT_EQ(vb->Release(), 0u);
    rtv->Release();
    rt->Release();
}

// Per-instance colours in a slot of their own, stepping every N instances:
// three instances of one triangle drawn over each other show the colour
// of the last instance, element (2 / N) of the colour buffer (element 0
// for N = 0, which never steps).
TEST_F(D3D11Test, InstanceStepRatesPickThePerInstanceElement)
{
    const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs, &ps));
    // A triangle covering the whole target, and three colours.
    const float pos[3][4] = {{-1, -1, 0, 1}, {-1, 3, 0, 1}, {3, -1, 0, 1}};
    const uint8_t colours[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
    D3D11_BUFFER_DESC bd = {sizeof(pos), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {pos, 0, 0};
    ID3D11Buffer *vb[2] = {};
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb[0]), S_OK);
    bd.ByteWidth = sizeof(colours);
    init.pSysMem = colours;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb[1]), S_OK);
    ID3D11Texture2D *rt =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(rt, nullptr);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
    UINT strides[2] = {16, 4}, offsets[2] = {0, 0};
    context->IASetVertexBuffers(0, 2, vb, strides, offsets);
    context->IASetPrimitiveTopology(4);
    context->VSSetShader(vs, nullptr, 0);
    context->PSSetShader(ps, nullptr, 0);
    context->OMSetRenderTargets(1, &rtv, nullptr);
    D3D11_VIEWPORT vp = {0, 0, 4, 4, 0, 1};
    context->RSSetViewports(1, &vp);
    const struct {
        UINT rate;
        int want;
    } rows[] = {{0, 0}, {1, 2}, {2, 1}, {3, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "step rate " << row.rate);
        const D3D11_INPUT_ELEMENT_DESC els[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA,
             row.rate}};
        ID3D11InputLayout *layout = nullptr;
        ASSERT_EQ(device->CreateInputLayout(els, 2, vsc.data(), vsc.size(), &layout), S_OK);
        context->IASetInputLayout(layout);
        context->DrawInstanced(3, 3, 0, 0);
        std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 4);
        ASSERT_EQ(got.size(), 64u);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(memcmp(&got[4 * i], colours[row.want], 4), 0)
                << "pixel " << i << ": " << int(got[4 * i]) << "," << int(got[4 * i + 1]) << ","
                << int(got[4 * i + 2]);
        }
        context->IASetInputLayout(nullptr);
        layout->Release();
    }
    context->ClearState();
    vs->Release();
    ps->Release();
    vb[0]->Release();
    vb[1]->Release();
    rtv->Release();
    rt->Release();
}

// Constant buffers of the pixel stage: the whole buffer, a window of 16
// constants from constant 16, a buffer not bound for constants (zeros) and
// nothing bound (zeros); the getter answers what was bound.
TEST_F(D3D11Test, ConstantBuffersAndTheirWindowsReachThePixelShader)
{
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *unused = nullptr, *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs, &unused));
    unused->Release();
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_constant").dxbc;
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps), S_OK);
    const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
    const D3D11_INPUT_ELEMENT_DESC els[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0}};
    ID3D11InputLayout *layout = nullptr;
    ASSERT_EQ(device->CreateInputLayout(els, 2, vsc.data(), vsc.size(), &layout), S_OK);
    const float pos[3][4] = {{-1, -1, 0, 1}, {-1, 3, 0, 1}, {3, -1, 0, 1}};
    D3D11_BUFFER_DESC bd = {sizeof(pos), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {pos, 0, 0};
    ID3D11Buffer *vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
    float constants[32][4] = {};
    const float a[4] = {1, 0.5f, 0, 1}, b[4] = {0, 0.25f, 1, 1};
    memcpy(constants[0], a, 16);
    memcpy(constants[16], b, 16);
    bd = {sizeof(constants), D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    init.pSysMem = constants;
    ID3D11Buffer *cb = nullptr, *not_cb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &cb), S_OK);
    bd.BindFlags = D3D11_BIND_VERTEX_BUFFER;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &not_cb), S_OK);
    ID3D11Texture2D *rt =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(rt, nullptr);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
    UINT stride = 16;
    bind_scene(context, layout, vb, stride, vs, ps, rtv, 4, 4);
    ID3D11DeviceContext1 *c1 = nullptr;
    ASSERT_EQ(context->QueryInterface(IID_ID3D11DeviceContext1, reinterpret_cast<void **>(&c1)),
              S_OK);
    auto centre = [&]() {
        context->Draw(3, 0);
        std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 4);
        return std::vector<uint8_t>(got.begin() + 4 * 5, got.begin() + 4 * 6);
    };
    const std::vector<uint8_t> want_a = {255, 128, 0, 255}, want_b = {0, 64, 255, 255},
                               zeros = {0, 0, 0, 0};
    context->PSSetConstantBuffers(0, 1, &cb);
    EXPECT_EQ(centre(), want_a);
    UINT first = 16, count = 16;
    c1->PSSetConstantBuffers1(0, 1, &cb, &first, &count);
    EXPECT_EQ(centre(), want_b);
    // A window not on a 16-constant boundary is refused and changes nothing.
    first = 8;
    c1->PSSetConstantBuffers1(0, 1, &cb, &first, &count);
    EXPECT_EQ(centre(), want_b);
    // A window past the end binds nothing.
    first = 32;
    c1->PSSetConstantBuffers1(0, 1, &cb, &first, &count);
    EXPECT_EQ(centre(), zeros);
    ID3D11Buffer *back = nullptr;
    context->PSGetConstantBuffers(0, 1, &back);
    EXPECT_EQ(back, cb);
    back->Release();
    context->PSSetConstantBuffers(0, 1, &not_cb);
    EXPECT_EQ(centre(), zeros);
    context->PSGetConstantBuffers(0, 1, &back);
    EXPECT_EQ(back, nullptr);
    ID3D11Buffer *none = nullptr;
    context->PSSetConstantBuffers(0, 1, &none);
    EXPECT_EQ(centre(), zeros);
    // Slots 14 and 15 do not exist.
    ID3D11Buffer *const two[2] = {cb, cb};
    context->PSSetConstantBuffers(13, 2, two);
    context->PSGetConstantBuffers(13, 1, &back);
    EXPECT_EQ(back, nullptr);

    c1->Release();
    context->ClearState();
    EXPECT_EQ(cb->Release(), 0u);
    not_cb->Release();
    vb->Release();
    layout->Release();
    vs->Release();
    ps->Release();
    rtv->Release();
    rt->Release();
}

// A compute shader writing its thread ids into a typed UAV: every texel
// of the 8x8 group's texture holds (x, y, x, x); a second dispatch with the
// UAV unbound writes nothing.
TEST_F(D3D11Test, AComputeShaderWritesEachThreadsTexelOfAUav)
{
    const std::vector<uint8_t> &csc = dxbc_fixture("cs_store").dxbc;
    ID3D11ComputeShader *cs = nullptr;
    ASSERT_EQ(device->CreateComputeShader(csc.data(), csc.size(), nullptr, &cs), S_OK);
    ID3D11Texture2D *t = texture(DXGI_FORMAT_R32G32B32A32_UINT, 8, 8, D3D11_USAGE_DEFAULT,
                                 D3D11_BIND_UNORDERED_ACCESS, 0);
    ASSERT_NE(t, nullptr);
    ID3D11UnorderedAccessView *uav = nullptr;
    ASSERT_EQ(device->CreateUnorderedAccessView(t, nullptr, &uav), S_OK);
    context->CSSetShader(cs, nullptr, 0);
    context->CSSetUnorderedAccessViews(0, 1, &uav, nullptr);
    context->Dispatch(1, 1, 1);
    std::vector<uint8_t> got = read_texture(t, DXGI_FORMAT_R32G32B32A32_UINT, 8, 8, 16);
    ASSERT_EQ(got.size(), 8u * 8 * 16);
    for (uint32_t y = 0; y < 8; y++) {
        for (uint32_t x = 0; x < 8; x++) {
            uint32_t texel[4];
            memcpy(texel, &got[(y * 8 + x) * 16], 16);
            const uint32_t want[4] = {x, y, x, x};
            EXPECT_EQ(memcmp(texel, want, 16), 0) << x << "," << y << ": " << texel[0] << " "
                                                  << texel[1] << " " << texel[2] << " " << texel[3];
        }
    }
    ID3D11UnorderedAccessView *back = nullptr;
    context->CSGetUnorderedAccessViews(0, 1, &back);
    EXPECT_EQ(back, uav);
    back->Release();
    // Groups beyond 65535 in a dimension, and a dispatch without its UAV,
    // run nothing.
    const UINT zero[4] = {0, 0, 0, 0};
    context->ClearUnorderedAccessViewUint(uav, zero);
    context->Dispatch(65536, 1, 1);
    ID3D11UnorderedAccessView *none = nullptr;
    context->CSSetUnorderedAccessViews(0, 1, &none, nullptr);
    context->Dispatch(1, 1, 1);
    got = read_texture(t, DXGI_FORMAT_R32G32B32A32_UINT, 8, 8, 16);
    EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0));
    context->ClearState();
    EXPECT_EQ(uav->Release(), 0u);
    EXPECT_EQ(cs->Release(), 0u);
    t->Release();
}

// Indexed draws: 16-bit indices from an offset, each plus a base vertex
// that skips four off-target vertices; a count far beyond the buffer draws
// only the indices it holds; an index buffer not bound for indices draws
// nothing.
TEST_F(D3D11Test, IndexedDrawsReadOnlyTheIndicesTheBufferHolds)
{
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs, &ps));
    ID3D11InputLayout *layout = nullptr;
    ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
    Vertex v[8] = {};
    for (int i = 0; i < 4; i++) {
        v[i] = {{9, 9, 0, 1}, {1, 0, 0, 1}}; // off the target
    }
    v[4] = {{-1, -1, 0, 1}, {0, 1, 0, 1}};
    v[5] = {{-1, 1, 0, 1}, {0, 1, 0, 1}};
    v[6] = {{1, -1, 0, 1}, {0, 1, 0, 1}};
    v[7] = {{1, 1, 0, 1}, {0, 1, 0, 1}};
    const uint16_t indices[8] = {0xffff, 0xffff, 0, 1, 2, 2, 1, 3};
    D3D11_BUFFER_DESC bd = {sizeof(v), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {v, 0, 0};
    ID3D11Buffer *vb = nullptr, *ib = nullptr, *not_ib = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
    bd = {sizeof(indices), D3D11_USAGE_DEFAULT, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
    init.pSysMem = indices;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &ib), S_OK);
    bd.BindFlags = D3D11_BIND_VERTEX_BUFFER;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &not_ib), S_OK);
    ID3D11Texture2D *rt =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(rt, nullptr);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
    UINT stride = sizeof(Vertex);
    bind_scene(context, layout, vb, stride, vs, ps, rtv, 4, 4);
    const float black[4] = {0, 0, 0, 0};
    auto green_pixels = [&](UINT count) {
        context->ClearRenderTargetView(rtv, black);
        context->DrawIndexed(count, 0, 4);
        std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 4);
        int n = 0;
        for (int i = 0; i < 16; i++) {
            const uint8_t green[4] = {0, 255, 0, 255}, none[4] = {0, 0, 0, 0};
            bool g = !memcmp(&got[4 * i], green, 4);
            EXPECT_TRUE(g || !memcmp(&got[4 * i], none, 4)) << i;
            n += g;
        }
        return n;
    };
    // From the third index (byte offset 4): one triangle, then the quad.
    context->IASetIndexBuffer(ib, DXGI_FORMAT_R16_UINT, 4);
    int half = green_pixels(3);
    EXPECT_GT(half, 4);
    EXPECT_LT(half, 12);
    EXPECT_EQ(green_pixels(6), 16);
    EXPECT_EQ(green_pixels(0x40000000), 16);
    // An odd offset, an offset past the end, a buffer without the index
    // binding: nothing.
    context->IASetIndexBuffer(ib, DXGI_FORMAT_R16_UINT, 3);
    EXPECT_EQ(green_pixels(6), 0);
    context->IASetIndexBuffer(ib, DXGI_FORMAT_R16_UINT, 16);
    EXPECT_EQ(green_pixels(6), 0);
    context->IASetIndexBuffer(not_ib, DXGI_FORMAT_R16_UINT, 4);
    EXPECT_EQ(green_pixels(6), 0);
    ID3D11Buffer *back = ib;
    DXGI_FORMAT f = DXGI_FORMAT_UNKNOWN;
    UINT o = 0;
    context->IAGetIndexBuffer(&back, &f, &o);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(f, DXGI_FORMAT_R16_UINT);
    EXPECT_EQ(o, 4u);

    context->ClearState();
    EXPECT_EQ(ib->Release(), 0u);
    not_ib->Release();
    vb->Release();
    layout->Release();
    vs->Release();
    ps->Release();
    rtv->Release();
    rt->Release();
}

// Rasterizer and blend state reach the pipeline: Direct3D's default culls
// counter-clockwise triangles on the target, FrontCounterClockwise turns
// that round, CULL_NONE draws both; scissoring keeps the rectangle; alpha
// blending mixes with what the target held; the getters answer the state.
TEST_F(D3D11Test, RasterizerAndBlendStatesShapeTheDraw)
{
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs, &ps));
    ID3D11InputLayout *layout = nullptr;
    ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
    // The whole target, clockwise on it, then the same counter-clockwise;
    // colour (1, 0, 0, 0.5).
    const Vertex v[6] = {{{-1, -1, 0, 1}, {1, 0, 0, 0.5f}}, {{-1, 3, 0, 1}, {1, 0, 0, 0.5f}},
                         {{3, -1, 0, 1}, {1, 0, 0, 0.5f}},  {{-1, -1, 0, 1}, {1, 0, 0, 0.5f}},
                         {{3, -1, 0, 1}, {1, 0, 0, 0.5f}},  {{-1, 3, 0, 1}, {1, 0, 0, 0.5f}}};
    D3D11_BUFFER_DESC bd = {sizeof(v), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {v, 0, 0};
    ID3D11Buffer *vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
    ID3D11Texture2D *rt =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(rt, nullptr);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
    bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, 4, 4);
    const float blue[4] = {0, 0, 1, 1};
    // Pixels drawn red (the blend leaves other values).
    auto draw = [&](UINT first) {
        context->ClearRenderTargetView(rtv, blue);
        context->Draw(3, first);
        return read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 4);
    };
    auto count = [](const std::vector<uint8_t> &px, const std::vector<uint8_t> &want) {
        int n = 0;
        for (size_t i = 0; i + 4 <= px.size(); i += 4) {
            n += std::equal(want.begin(), want.end(), px.begin() + i);
        }
        return n;
    };
    const std::vector<uint8_t> red = {255, 0, 0, 128};
    EXPECT_EQ(count(draw(0), red), 16);
    EXPECT_EQ(count(draw(3), red), 0);

    D3D11_RASTERIZER_DESC rd = {
        D3D11_FILL_SOLID, D3D11_CULL_BACK, TRUE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState *ccw = nullptr, *none = nullptr, *scissor = nullptr;
    ASSERT_EQ(device->CreateRasterizerState(&rd, &ccw), S_OK);
    rd.CullMode = D3D11_CULL_NONE;
    rd.FrontCounterClockwise = FALSE;
    ASSERT_EQ(device->CreateRasterizerState(&rd, &none), S_OK);
    rd.ScissorEnable = TRUE;
    ASSERT_EQ(device->CreateRasterizerState(&rd, &scissor), S_OK);
    context->RSSetState(ccw);
    EXPECT_EQ(count(draw(0), red), 0);
    EXPECT_EQ(count(draw(3), red), 16);
    context->RSSetState(none);
    EXPECT_EQ(count(draw(0), red), 16);
    EXPECT_EQ(count(draw(3), red), 16);
    context->RSSetState(scissor);
    const D3D11_RECT rect = {1, 2, 3, 9}; // clamped to the target: 2 x 2
    context->RSSetScissorRects(1, &rect);
    std::vector<uint8_t> px = draw(0);
    EXPECT_EQ(count(px, red), 4);
    EXPECT_TRUE(std::equal(red.begin(), red.end(), px.begin() + 4 * (2 * 4 + 1)));
    ID3D11RasterizerState *back = nullptr;
    context->RSGetState(&back);
    EXPECT_EQ(back, scissor);
    back->Release();
    context->RSSetState(none);

    D3D11_BLEND_DESC bl = {};
    bl.RenderTarget[0] = {TRUE,
                          D3D11_BLEND_SRC_ALPHA,
                          D3D11_BLEND_INV_SRC_ALPHA,
                          D3D11_BLEND_OP_ADD,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_ZERO,
                          D3D11_BLEND_OP_ADD,
                          D3D11_COLOR_WRITE_ENABLE_ALL};
    ID3D11BlendState *alpha = nullptr;
    ASSERT_EQ(device->CreateBlendState(&bl, &alpha), S_OK);
    context->OMSetBlendState(alpha, nullptr, 0xffffffffu);
    // 0.5 red over blue: (0.5, 0, 0.5) and the source alpha.
    px = draw(0);
    EXPECT_NEAR(px[0], 128, 1);
    EXPECT_EQ(px[1], 0);
    EXPECT_NEAR(px[2], 128, 1);
    EXPECT_EQ(px[3], 128);
    ID3D11BlendState *bback = nullptr;
    FLOAT factor[4] = {};
    UINT mask = 0;
    context->OMGetBlendState(&bback, factor, &mask);
    EXPECT_EQ(bback, alpha);
    EXPECT_EQ(factor[0], 1.0f);
    EXPECT_EQ(mask, 0xffffffffu);
    bback->Release();

    context->ClearState();
    context->OMGetBlendState(&bback, nullptr, nullptr);
    EXPECT_EQ(bback, nullptr);
    EXPECT_EQ(alpha->Release(), 0u);
    EXPECT_EQ(ccw->Release(), 0u);
    none->Release();
    scissor->Release();
    vb->Release();
    layout->Release();
    vs->Release();
    ps->Release();
    rtv->Release();
    rt->Release();
}

// Depth and stencil: Direct3D's default depth state (LESS, writes on)
// keeps a nearer red triangle over a farther green one drawn later; ALWAYS
// lets the green through; a read-only depth view keeps the depth as it
// was; a stencil written where the left triangle lies masks a later
// full-target draw to that half.
TEST_F(D3D11Test, DepthAndStencilDecideWhichDrawsLand)
{
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs, &ps));
    ID3D11InputLayout *layout = nullptr;
    ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
    const float R[4] = {1, 0, 0, 1}, G[4] = {0, 1, 0, 1};
    auto vtx = [](float x, float y, float z, const float *c) {
        return Vertex{{x, y, z, 1}, {c[0], c[1], c[2], c[3]}};
    };
    const Vertex v[9] = {// full target, z 0.5, red
                         vtx(-1, -1, 0.5f, R), vtx(-1, 3, 0.5f, R), vtx(3, -1, 0.5f, R),
                         // full target, z 0.7, green
                         vtx(-1, -1, 0.7f, G), vtx(-1, 3, 0.7f, G), vtx(3, -1, 0.7f, G),
                         // the left half only (x < 0), z 0.2
                         vtx(-1, -1, 0.2f, R), vtx(-1, 3, 0.2f, R), vtx(0, -1, 0.2f, R)};
    D3D11_BUFFER_DESC bd = {sizeof(v), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {v, 0, 0};
    ID3D11Buffer *vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
    ID3D11Texture2D *rt =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ID3D11Texture2D *zs = texture(DXGI_FORMAT_D24_UNORM_S8_UINT, 4, 4, D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_DEPTH_STENCIL, 0);
    ASSERT_TRUE(rt && zs);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
    ID3D11DepthStencilView *dsv = nullptr, *dsv_ro = nullptr;
    ASSERT_EQ(device->CreateDepthStencilView(zs, nullptr, &dsv), S_OK);
    D3D11_DEPTH_STENCIL_VIEW_DESC rod = {DXGI_FORMAT_D24_UNORM_S8_UINT,
                                         D3D11_DSV_DIMENSION_TEXTURE2D,
                                         D3D11_DSV_READ_ONLY_DEPTH,
                                         {}};
    ASSERT_EQ(device->CreateDepthStencilView(zs, &rod, &dsv_ro), S_OK);
    bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, 4, 4);
    context->OMSetRenderTargets(1, &rtv, dsv);
    const float black[4] = {0, 0, 0, 0};
    auto start = [&]() {
        context->ClearRenderTargetView(rtv, black);
        context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0);
    };
    auto pixels = [&](const float *c) {
        std::vector<uint8_t> px = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 4);
        const uint8_t want[4] = {uint8_t(c[0] * 255), uint8_t(c[1] * 255), uint8_t(c[2] * 255),
                                 255};
        int n = 0;
        for (int i = 0; i < 16; i++) {
            n += !memcmp(&px[4 * i], want, 4);
        }
        return n;
    };
    start();
    context->Draw(3, 0);
    context->Draw(3, 3);
    EXPECT_EQ(pixels(R), 16);

    D3D11_DEPTH_STENCILOP_DESC keep = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                       D3D11_STENCIL_OP_KEEP, D3D11_COMPARISON_ALWAYS};
    D3D11_DEPTH_STENCIL_DESC dd = {
        TRUE, D3D11_DEPTH_WRITE_MASK_ALL, D3D11_COMPARISON_ALWAYS, FALSE, 0xff, 0xff, keep, keep};
    ID3D11DepthStencilState *always = nullptr;
    ASSERT_EQ(device->CreateDepthStencilState(&dd, &always), S_OK);
    context->OMSetDepthStencilState(always, 0);
    start();
    context->Draw(3, 0);
    context->Draw(3, 3);
    EXPECT_EQ(pixels(G), 16);

    // Read-only depth: red at 0.5 tests against the cleared 1.0 and passes,
    // but leaves 1.0, so green at 0.7 passes too under LESS.
    context->OMSetDepthStencilState(nullptr, 0);
    start();
    context->OMSetRenderTargets(1, &rtv, dsv_ro);
    context->Draw(3, 0);
    context->Draw(3, 3);
    EXPECT_EQ(pixels(G), 16);
    context->OMSetRenderTargets(1, &rtv, dsv);

    // Stencil: the left triangle replaces the stencil with 1, depth off;
    // then full-target green where the stencil equals 1.
    D3D11_DEPTH_STENCILOP_DESC replace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, 3,
                                          D3D11_COMPARISON_ALWAYS};
    D3D11_DEPTH_STENCILOP_DESC equal = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                        D3D11_STENCIL_OP_KEEP, 3};
    D3D11_DEPTH_STENCIL_DESC mark = {FALSE,   0,      D3D11_COMPARISON_ALWAYS, TRUE, 0xff, 0xff,
                                     replace, replace};
    D3D11_DEPTH_STENCIL_DESC test = {FALSE, 0,    D3D11_COMPARISON_ALWAYS, TRUE, 0xff, 0xff,
                                     equal, equal};
    ID3D11DepthStencilState *marker = nullptr, *tester = nullptr;
    ASSERT_EQ(device->CreateDepthStencilState(&mark, &marker), S_OK);
    ASSERT_EQ(device->CreateDepthStencilState(&test, &tester), S_OK);
    start();
    context->OMSetDepthStencilState(marker, 1);
    context->Draw(3, 6);
    context->OMSetDepthStencilState(tester, 1);
    context->Draw(3, 3);
    std::vector<uint8_t> px = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 4);
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 4; x++) {
            // The left triangle's long edge runs from (0, -1) to (-1, 3):
            // it holds column 0 of every row and column 1 of the lower
            // two rows.
            bool inside = x == 0 || (x == 1 && y >= 2);
            EXPECT_EQ(px[4 * (y * 4 + x) + 1], inside ? 255 : 0) << x << "," << y;
        }
    }
    UINT ref = 0;
    ID3D11DepthStencilState *dback = nullptr;
    context->OMGetDepthStencilState(&dback, &ref);
    EXPECT_EQ(dback, tester);
    EXPECT_EQ(ref, 1u);
    dback->Release();

    context->ClearState();
    EXPECT_EQ(always->Release(), 0u);
    marker->Release();
    tester->Release();
    dsv->Release();
    dsv_ro->Release();
    rtv->Release();
    zs->Release();
    rt->Release();
    vb->Release();
    layout->Release();
    vs->Release();
    ps->Release();
}

// A target of an X format (B8G8R8X8, as a guest's scan-out surface) takes
// draws, and blending reads its alpha as one whatever the image holds:
// with DEST_ALPHA / INV_DEST_ALPHA the source lands on it, while on
// B8G8R8A8 cleared to alpha 0 the target's colour stays.  Without blending
// both show the drawn colour.
TEST_F(D3D11Test, XFormatTargetsTakeDrawsAndBlendWithAlphaOne)
{
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs, &ps));
    ID3D11InputLayout *layout = nullptr;
    ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
    // The whole target in red, alpha 0.5.
    const Vertex v[3] = {{{-1, -1, 0, 1}, {1, 0, 0, 0.5f}},
                         {{-1, 3, 0, 1}, {1, 0, 0, 0.5f}},
                         {{3, -1, 0, 1}, {1, 0, 0, 0.5f}}};
    D3D11_BUFFER_DESC bd = {sizeof(v), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {v, 0, 0};
    ID3D11Buffer *vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
    D3D11_BLEND_DESC bl = {};
    bl.RenderTarget[0] = {TRUE,
                          D3D11_BLEND_DEST_ALPHA,
                          D3D11_BLEND_INV_DEST_ALPHA,
                          D3D11_BLEND_OP_ADD,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_ZERO,
                          D3D11_BLEND_OP_ADD,
                          D3D11_COLOR_WRITE_ENABLE_ALL};
    ID3D11BlendState *dest_alpha = nullptr;
    ASSERT_EQ(device->CreateBlendState(&bl, &dest_alpha), S_OK);
    // Pixels in memory order, B G R of each format.
    const std::vector<uint8_t> red = {0, 0, 255}, blue = {255, 0, 0};
    struct Case {
        DXGI_FORMAT format;
        bool blend;
        const std::vector<uint8_t> &want;
    } cases[] = {
        {DXGI_FORMAT_B8G8R8X8_UNORM, false, red},
        {DXGI_FORMAT_B8G8R8X8_UNORM, true, red},
        {DXGI_FORMAT_B8G8R8A8_UNORM, false, red},
        {DXGI_FORMAT_B8G8R8A8_UNORM, true, blue},
    };
    for (const Case &k : cases) {
        ID3D11Texture2D *rt =
            texture(k.format, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
        ASSERT_NE(rt, nullptr);
        ID3D11RenderTargetView *rtv = nullptr;
        ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, 4, 4);
        context->OMSetBlendState(k.blend ? dest_alpha : nullptr, nullptr, 0xffffffffu);
        const float clear[4] = {0, 0, 1, 0};
        context->ClearRenderTargetView(rtv, clear);
        context->Draw(3, 0);
        std::vector<uint8_t> px = read_texture(rt, k.format, 4, 4, 4);
        ASSERT_EQ(px.size(), 64u);
        for (size_t i = 0; i < px.size(); i += 4) {
            EXPECT_TRUE(std::equal(k.want.begin(), k.want.end(), px.begin() + i))
                << "format " << k.format << " blend " << k.blend << " pixel " << i / 4 << ": "
                << int(px[i]) << "," << int(px[i + 1]) << "," << int(px[i + 2]);
        }
        context->OMSetRenderTargets(0, nullptr, nullptr);
        rtv->Release();
        rt->Release();
    }
    context->ClearState();
    dest_alpha->Release();
    vb->Release();
    layout->Release();
    vs->Release();
    ps->Release();
}

} // namespace
