// Shared pieces of the Direct3D layer's tests: the devices under test on
// lavapipe, and small readback helpers.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "compat/d3d/d3d.h"
#include "compat/d3d/test-hooks.h"
#include "compat/win32/d3d11.h"
#include "compat/win32/d3d9.h"
#include "compat/win32/window.h"

// Every test of this binary runs on lavapipe, whatever the machine has.
void d3d_test_pin_lavapipe();

class D3D9Test : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // A render target of FORMAT read back through GetRenderTargetData.
    std::vector<uint8_t> read_target(IDirect3DSurface9 *target, D3DFORMAT format, uint32_t w,
                                     uint32_t h);
    // A SIDE x SIDE A8R8G8B8 texture of the words TEXEL(x, y) (B, G, R, A
    // bytes), bound to each of STAGES with point sampling and clamped
    // addressing; null on failure (a test failure is recorded).
    IDirect3DTexture9 *pattern_texture(uint32_t (*texel)(int x, int y),
                                       std::initializer_list<DWORD> stages, uint32_t side = 4);
    // A SYSTEMMEM surface filled with BYTES (tightly packed rows).
    IDirect3DSurface9 *sysmem_surface(D3DFORMAT format, uint32_t w, uint32_t h,
                                      const std::vector<uint8_t> &bytes, uint32_t bpp);

    HWND window = nullptr;
    IDirect3D9 *d3d9 = nullptr;
    IDirect3DDevice9 *device = nullptr;
};

class D3D11Test : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    ID3D11Texture2D *texture(DXGI_FORMAT format, uint32_t w, uint32_t h, D3D11_USAGE usage,
                             UINT bind, UINT cpu, UINT samples = 1);
    // Copies SOURCE into a staging texture and maps it (waiting).
    std::vector<uint8_t> read_texture(ID3D11Texture2D *source, DXGI_FORMAT format, uint32_t w,
                                      uint32_t h, uint32_t bpp);
    // A W x H R8G8B8A8_UNORM render target and its view.
    void render_target(uint32_t w, uint32_t h, ID3D11Texture2D **rt, ID3D11RenderTargetView **rtv);
    // Copies buffer B into a staging buffer and maps it (waiting).
    std::vector<uint8_t> read_buffer(ID3D11Buffer *b);

    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
};

// The bytes of N records at P.
template <class T> std::vector<uint8_t> bytes_of(const T *p, size_t n)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n * sizeof(T));
}

// The pass-through scene of the draw tests: vertices of a position and a
// colour (or coordinates) read by the fixtures' pass-through vertex shader.
struct Vertex {
    float pos[4];
    float colour[4];
};
// Binds one vertex buffer of STRIDE-byte vertices read through LAYOUT as
// a triangle list, the two shaders, and TARGET with a viewport of W x H.
void bind_scene(ID3D11DeviceContext *context, ID3D11InputLayout *layout, ID3D11Buffer *vb,
                UINT stride, ID3D11VertexShader *vs, ID3D11PixelShader *ps,
                ID3D11RenderTargetView *target, float w, float h);
// The input layout of Vertex for the pass-through vertex shader.
void vertex_layout(ID3D11Device *device, ID3D11InputLayout **layout);
// An R8G8B8A8_UNORM texture of SIZE x SIZE TEXELS with a view, and the
// fixtures' pixel shader sampling it (texture 0, sampler 0).
void textured(ID3D11Device *device, const std::vector<uint8_t> &texels, uint32_t size,
              ID3D11Texture2D **texture, ID3D11ShaderResourceView **view, ID3D11PixelShader **ps);
// The fixtures' pass-through vertex shader and colour pixel shader.
void passthrough(ID3D11Device *device, ID3D11VertexShader **vs, ID3D11PixelShader **ps);
// A blend state adding the shader's colour to the target's (source and
// destination factors one) in the channels of WRITE_MASK.
void additive_blend(ID3D11Device *device, UINT8 write_mask, ID3D11BlendState **state);
