// Fixture of the DX layer's tests on the build's own renderer with its
// Direct3D 11 device on lavapipe: the DX fixture's adapter, tables and DX
// context 3, on the real renderer.
#pragma once

#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "fixture.h"
#include "compat/win32/d3d11.h"
#include "dxbc-fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

class VmvgaDXLavapipeTest : public VmvgaDXTest
{
  protected:
    VmvgaDXRenderer renderer() const override { return VmvgaDXRenderer::Lavapipe; }
};

// The same with the renderer's Direct3D 11 device and context at hand for
// a case's own objects: those kept in OBJECTS are released when the case
// ends, after the context has let go of them.
class VmvgaDXDeviceTest : public VmvgaDXLavapipeTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXLavapipeTest::SetUp();
        device = static_cast<ID3D11Device *>(s->dxvk->d3d11_device);
        context = static_cast<ID3D11DeviceContext *>(s->dxvk->d3d11_context);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override
    {
        if (context) {
            context->ClearState();
        }
        for (IUnknown *o : objects) {
            o->Release();
        }
        VmvgaDXLavapipeTest::TearDown();
    }
    // O, kept for release at the end (a null one is not).
    template <class T> T *keep(T *o)
    {
        if (o) {
            objects.push_back(o);
        }
        return o;
    }

    // The pass-through vertex shader (float4 position, float4 colour), the
    // colour pixel shader and their input layout, kept.
    void colour_pipeline(ID3D11VertexShader **vs, ID3D11PixelShader **ps,
                         ID3D11InputLayout **layout)
    {
        const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
        const std::vector<uint8_t> &psc = dxbc_fixture("ps_colour").dxbc;
        ASSERT_EQ(device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, vs), S_OK);
        keep(*vs);
        ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, ps), S_OK);
        keep(*ps);
        const D3D11_INPUT_ELEMENT_DESC els[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0}};
        ASSERT_EQ(device->CreateInputLayout(els, 2, vsc.data(), vsc.size(), layout), S_OK);
        keep(*layout);
    }
    // The pixels of TARGET (RGBA8, W x H), row by row; empty on a failure,
    // which fails the case.
    std::vector<uint32_t> rgba8_pixels(ID3D11Texture2D *target, uint32_t w, uint32_t h)
    {
        D3D11_TEXTURE2D_DESC td = {w,
                                   h,
                                   1,
                                   1,
                                   DXGI_FORMAT_R8G8B8A8_UNORM,
                                   {1, 0},
                                   D3D11_USAGE_STAGING,
                                   0,
                                   D3D11_CPU_ACCESS_READ,
                                   0};
        ID3D11Texture2D *staging = nullptr;
        std::vector<uint32_t> out;
        if (device->CreateTexture2D(&td, nullptr, &staging) != S_OK) {
            ADD_FAILURE() << "no staging texture";
            return out;
        }
        keep(staging);
        context->CopyResource(staging, target);
        D3D11_MAPPED_SUBRESOURCE m = {};
        if (context->Map(staging, 0, D3D11_MAP_READ, 0, &m) != S_OK) {
            ADD_FAILURE() << "no map";
            return out;
        }
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                uint32_t p;
                memcpy(&p, static_cast<const uint8_t *>(m.pData) + y * m.RowPitch + 4 * x, 4);
                out.push_back(p);
            }
        }
        context->Unmap(staging, 0);
        return out;
    }

    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    std::vector<IUnknown *> objects;
};
#endif
