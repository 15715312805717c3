// Fixture of the DX layer's tests on the build's own renderer with its
// Direct3D 11 device on lavapipe: the DX fixture's adapter, tables and DX
// context 3, on the real renderer.
#pragma once

#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "vmvga-dx-fixture.h"

class VmvgaDXLavapipeTest : public VmvgaDXTest
{
  protected:
    VmvgaDXRenderer renderer() const override { return VmvgaDXRenderer::Lavapipe; }
};
#endif
