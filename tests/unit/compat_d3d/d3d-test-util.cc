// The devices of the Direct3D layer's tests.
#include "d3d-test-util.h"
#include "dxbc-fixtures.h"
#include "../lavapipe-keep.h"

#include <stdlib.h>

#include <string>

void d3d_test_pin_lavapipe()
{
    // The final 1 overwrites a value already in the environment, so a machine's own driver choice
    // cannot win. The Vulkan loader knows the driver list under an older and a newer variable
    // name, and both get the same path.
    setenv("VK_ICD_FILENAMES", ZUVO_TEST_LVP_ICD, 1);
    setenv("VK_DRIVER_FILES", ZUVO_TEST_LVP_ICD, 1);
}

namespace
{
// Before any test touches Vulkan.
struct Pin {
    // Runs during static initialisation, ahead of the fixtures' SetUp. The order against static
    // objects of other source files is unspecified, so their constructors must not count on the
    // pin.
    Pin()
    {
        d3d_test_pin_lavapipe();
        keep_vulkan_driver_loaded(ZUVO_TEST_LVP_ICD);
    }
} pin;
} // namespace

// A failed ASSERT returns at once and leaves the later members null. GoogleTest then skips the
// test body but still calls TearDown, which is why TearDown checks each pointer.
void D3D9Test::SetUp()
{
    zuvo_d3d_test::reset();
    window = CreateWindowExA(0, "STATIC", "zuvo-vmvga-3d", WS_POPUP | WS_DISABLED, 0, 0, 64, 32,
                             nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    d3d9 = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(d3d9, nullptr);
    // Zeroed first, so the fields not set below stay 0; among them is the automatic depth-stencil,
    // which means the device starts without a depth buffer. The back buffer has the window's 64 x
    // 32 size.
    D3DPRESENT_PARAMETERS pp = {};
    pp.BackBufferWidth = 64;
    pp.BackBufferHeight = 32;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.hDeviceWindow = window;
    pp.Windowed = TRUE;
    pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    HRESULT hr = d3d9->CreateDevice(0, D3DDEVTYPE_HAL, window, 0x44, &pp, &device);
    ASSERT_EQ(hr, D3D_OK) << zuvo_d3d::last_creation_error();
}

void D3D9Test::TearDown()
{
    // Released in the reverse order of creation: the device goes before the window it was created
    // on.
    if (device) {
        device->Release();
    }
    if (d3d9) {
        d3d9->Release();
    }
    if (window) {
        DestroyWindow(window);
    }
    zuvo_d3d_test::reset();
}

// The caller owns the returned reference and releases it; the stages the texture is bound to hold
// their own.
IDirect3DTexture9 *D3D9Test::pattern_texture(uint32_t (*texel)(int x, int y),
                                             std::initializer_list<DWORD> stages, uint32_t side)
{
    IDirect3DTexture9 *tex = nullptr;
    D3DLOCKED_RECT lr = {};
    // The lock is tried only once creation has succeeded, so a non-null texture in the failure
    // branch means the lock failed and the texture has to be released there.
    if (device->CreateTexture(side, side, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex, nullptr) !=
            D3D_OK ||
        tex->LockRect(0, &lr, nullptr, 0) != D3D_OK) {
        ADD_FAILURE() << "no " << side << "x" << side << " texture";
        if (tex) {
            tex->Release();
        }
        return nullptr;
    }
    for (int y = 0; y < int(side); y++) {
        for (int x = 0; x < int(side); x++) {
            // Pitch counts bytes and may exceed side * 4, so the row is found in bytes and the
            // column in 32-bit texels. With a pitch of 32, texel (1, 2) lies at byte 2 * 32 + 4 =
            // 68.
            reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch)[x] =
                texel(x, y);
        }
    }
    tex->UnlockRect(0);
    for (DWORD s : stages) {
        device->SetTexture(s, tex);
        device->SetSamplerState(s, D3DSAMPLERSTATETYPE(1), 3); // CLAMP
        device->SetSamplerState(s, D3DSAMPLERSTATETYPE(2), 3);
        device->SetSamplerState(s, D3DSAMPLERSTATETYPE(5), 1); // POINT
        device->SetSamplerState(s, D3DSAMPLERSTATETYPE(6), 1);
        // Mip filtering is off: the texture was created with a single level.
        device->SetSamplerState(s, D3DSAMPLERSTATETYPE(7), 0);
    }
    return tex;
}

// The result keeps the surface's row padding: it holds Pitch * h bytes, so row y starts at y *
// (size / h), which need not be y * w * bytes per pixel. D3D11Test::read_texture, by contrast,
// strips the padding.
std::vector<uint8_t> D3D9Test::read_target(IDirect3DSurface9 *target, D3DFORMAT format, uint32_t w,
                                           uint32_t h)
{
    IDirect3DSurface9 *sys = nullptr;
    // GetRenderTargetData copies only into a system-memory surface of the target's own size and
    // format, so w, h and format must describe the target exactly.
    EXPECT_EQ(device->CreateOffscreenPlainSurface(w, h, format, D3DPOOL_SYSTEMMEM, &sys, nullptr),
              D3D_OK);
    if (!sys) {
        return {};
    }
    EXPECT_EQ(device->GetRenderTargetData(target, sys), D3D_OK);
    // Zeroed so that a failed lock leaves pBits null; the result is then empty and there is
    // nothing to unlock.
    D3DLOCKED_RECT lr = {};
    EXPECT_EQ(sys->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
    std::vector<uint8_t> out;
    if (lr.pBits) {
        out.assign(static_cast<uint8_t *>(lr.pBits),
                   static_cast<uint8_t *>(lr.pBits) + size_t(lr.Pitch) * h);
        sys->UnlockRect();
    }
    sys->Release();
    return out;
}

// BYTES must hold at least w * h * bpp bytes, bpp being bytes per pixel. The caller releases the
// surface.
IDirect3DSurface9 *D3D9Test::sysmem_surface(D3DFORMAT format, uint32_t w, uint32_t h,
                                            const std::vector<uint8_t> &bytes, uint32_t bpp)
{
    IDirect3DSurface9 *s = nullptr;
    EXPECT_EQ(device->CreateOffscreenPlainSurface(w, h, format, D3DPOOL_SYSTEMMEM, &s, nullptr),
              D3D_OK);
    D3DLOCKED_RECT lr = {};
    EXPECT_EQ(s->LockRect(&lr, nullptr, 0), D3D_OK);
    for (uint32_t y = 0; y < h; y++) {
        // Copied row by row because the source is packed while the surface steps by Pitch. For w =
        // 3 and bpp = 4, row 2 is read from byte 24 and written at 2 * Pitch.
        memcpy(static_cast<uint8_t *>(lr.pBits) + size_t(y) * lr.Pitch, &bytes[size_t(y) * w * bpp],
               size_t(w) * bpp);
    }
    EXPECT_EQ(s->UnlockRect(), D3D_OK);
    return s;
}

void D3D11Test::SetUp()
{
    zuvo_d3d_test::reset();
    // Only level 11_0 is offered, and the output starts at another level, so the check below
    // passes only if the call wrote it.
    D3D_FEATURE_LEVEL want = D3D_FEATURE_LEVEL_11_0, got = D3D_FEATURE_LEVEL_10_0;
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &want, 1,
                                   D3D11_SDK_VERSION, &device, &got, &context);
    ASSERT_EQ(hr, S_OK) << zuvo_d3d::last_creation_error();
    ASSERT_EQ(got, D3D_FEATURE_LEVEL_11_0);
}

void D3D11Test::TearDown()
{
    if (context) {
        context->Release();
    }
    if (device) {
        device->Release();
    }
    zuvo_d3d_test::reset();
}

// An ASSERT here ends only this helper; a caller that must stop too wraps the call in
// ASSERT_NO_FATAL_FAILURE. The caller releases both objects, including a texture whose view could
// not be made.
void D3D11Test::render_target(uint32_t w, uint32_t h, ID3D11Texture2D **rt,
                              ID3D11RenderTargetView **rtv)
{
    *rt =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, w, h, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(*rt, nullptr);
    ASSERT_EQ(device->CreateRenderTargetView(*rt, nullptr, rtv), S_OK);
}

// One mip level, one array slice and no initial data. Failure is recorded and returned as null,
// since ASSERT cannot be used in a function that returns a value.
ID3D11Texture2D *D3D11Test::texture(DXGI_FORMAT format, uint32_t w, uint32_t h, D3D11_USAGE usage,
                                    UINT bind, UINT cpu, UINT samples)
{
    D3D11_TEXTURE2D_DESC d = {};
    d.Width = w;
    d.Height = h;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = format;
    d.SampleDesc = {samples, 0};
    d.Usage = usage;
    d.BindFlags = bind;
    d.CPUAccessFlags = cpu;
    ID3D11Texture2D *t = nullptr;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &t), S_OK);
    return t;
}

std::vector<uint8_t> D3D11Test::read_buffer(ID3D11Buffer *b)
{
    D3D11_BUFFER_DESC bd;
    b->GetDesc(&bd);
    // The size is read from the old description before the assignment replaces it. Everything else
    // is reset: a staging buffer may have no bind flags, and CopyResource needs equal sizes.
    bd = {bd.ByteWidth, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer *staging = nullptr;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(device->CreateBuffer(&bd, nullptr, &staging), S_OK);
    if (!staging) {
        return bytes;
    }
    context->CopyResource(staging, b);
    D3D11_MAPPED_SUBRESOURCE m;
    // Without a do-not-wait flag, Map blocks until the copy has finished. If it fails, the result
    // stays empty.
    if (context->Map(staging, 0, D3D11_MAP_READ, 0, &m) == S_OK) {
        bytes.assign((uint8_t *)m.pData, (uint8_t *)m.pData + bd.ByteWidth);
        context->Unmap(staging, 0);
    }
    staging->Release();
    return bytes;
}

std::vector<uint8_t> D3D11Test::read_texture(ID3D11Texture2D *source, DXGI_FORMAT format,
                                             uint32_t w, uint32_t h, uint32_t bpp)
{
    // CopyResource copies whole resources, so SOURCE must be single-sampled with one level and one
    // slice, w x h in size, and of a format compatible with FORMAT.
    ID3D11Texture2D *staging = texture(format, w, h, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
    if (!staging) {
        return {};
    }
    context->CopyResource(staging, source);
    D3D11_MAPPED_SUBRESOURCE m = {};
    EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
    std::vector<uint8_t> out;
    if (m.pData) {
        for (uint32_t y = 0; y < h; y++) {
            const uint8_t *row = static_cast<uint8_t *>(m.pData) + size_t(y) * m.RowPitch;
            // Keeps w * bpp bytes of each row and drops the padding up to RowPitch. A 12 x 12
            // target at 4 bytes gives 576 bytes, with pixel (x, y) at (y * 12 + x) * 4.
            out.insert(out.end(), row, row + size_t(w) * bpp);
        }
        context->Unmap(staging, 0);
    }
    staging->Release();
    return out;
}

// Blend state, shader resources, samplers and constant buffers are left alone, so they carry over
// from earlier calls.
void bind_scene(ID3D11DeviceContext *context, ID3D11InputLayout *layout, ID3D11Buffer *vb,
                UINT stride, ID3D11VertexShader *vs, ID3D11PixelShader *ps,
                ID3D11RenderTargetView *target, float w, float h)
{
    UINT offset = 0;
    context->IASetInputLayout(layout);
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context->IASetPrimitiveTopology(4); // triangle list
    context->VSSetShader(vs, nullptr, 0);
    context->PSSetShader(ps, nullptr, 0);
    // The null also unbinds an earlier depth view, so a test that needs depth sets its targets
    // again after this call.
    context->OMSetRenderTargets(1, &target, nullptr);
    D3D11_VIEWPORT vp = {0, 0, w, h, 0, 1};
    context->RSSetViewports(1, &vp);
}

void vertex_layout(ID3D11Device *device, ID3D11InputLayout **layout)
{
    // Creating a layout checks the elements against the input signature in the shader's bytecode,
    // so this must be the same fixture that passthrough() loads. The offsets follow Vertex: the
    // colour starts at byte 16, after four floats of position.
    const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
    const D3D11_INPUT_ELEMENT_DESC els[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0}};
    ASSERT_EQ(device->CreateInputLayout(els, 2, vsc.data(), vsc.size(), layout), S_OK);
}

void passthrough(ID3D11Device *device, ID3D11VertexShader **vs, ID3D11PixelShader **ps)
{
    const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_colour").dxbc;
    ASSERT_EQ(device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, vs), S_OK);
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, ps), S_OK);
}

void additive_blend(ID3D11Device *device, UINT8 write_mask, ID3D11BlendState **state)
{
    // With independent blending left at zero, entry 0 applies to all bound targets. Two draws of
    // 0.25 over black give 0.5; a mask of 0x1 changes red alone, 0xf all four channels.
    D3D11_BLEND_DESC bd = {};
    bd.RenderTarget[0] = {TRUE,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_OP_ADD,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_ONE,
                          D3D11_BLEND_OP_ADD,
                          write_mask};
    ASSERT_EQ(device->CreateBlendState(&bd, state), S_OK);
}

void textured(ID3D11Device *device, const std::vector<uint8_t> &texels, uint32_t size,
              ID3D11Texture2D **texture, ID3D11ShaderResourceView **view, ID3D11PixelShader **ps)
{
    D3D11_TEXTURE2D_DESC td = {size,
                               size,
                               1,
                               1,
                               DXGI_FORMAT_R8G8B8A8_UNORM,
                               {1, 0},
                               D3D11_USAGE_DEFAULT,
                               D3D11_BIND_SHADER_RESOURCE,
                               0,
                               0};
    // Rows are tightly packed at four bytes a texel, so TEXELS needs size * size * 4 bytes: for
    // size 4, rows of 16 and 64 in all.
    D3D11_SUBRESOURCE_DATA init = {texels.data(), size * 4, 0};
    ASSERT_EQ(device->CreateTexture2D(&td, &init, texture), S_OK);
    // No description: the view takes the texture's own format and its whole mip range. Nothing is
    // bound here; the caller sets the view, a sampler and the shader.
    ASSERT_EQ(device->CreateShaderResourceView(*texture, nullptr, view), S_OK);
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_texture").dxbc;
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, ps), S_OK);
}
