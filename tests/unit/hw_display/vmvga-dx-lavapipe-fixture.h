// Fixture of the DX layer's tests on the build's own renderer with its
// Direct3D 11 device on lavapipe: the DX fixture's adapter, tables and DX
// context 3, on the real renderer.
#pragma once

#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "vmvga-dx-fixture.h"
#include "compat/win32/d3d11.h"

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

    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    std::vector<IUnknown *> objects;
};
#endif
