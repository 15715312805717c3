// Fixture of the DX layer's tests on the build's own renderer with its
// Direct3D 11 device on lavapipe: a 3D adapter with guest RAM, the DX
// layer's table installed, object tables for MOBs, DX contexts and
// surfaces, and DX context 3 defined.
#pragma once

#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "vmvga-dx-fixture.h"
#include "lavapipe-keep.h"

class VmvgaDXLavapipeTest : public VmvgaGuestMemoryTest
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        g_setenv("VK_ICD_FILENAMES", ZUVO_TEST_LVP_ICD, true);
        g_setenv("VK_DRIVER_FILES", ZUVO_TEST_LVP_ICD, true);
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        keep_vulkan_driver_loaded(ZUVO_TEST_LVP_ICD);
        vmsvga3d_set_renderer(nullptr);
        vmsvga3d_set_dx_layer(&vmsvga3d_dx_layer);
        start();
        ASSERT_TRUE(s->svga3d_capable);
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_ready(s->dxvk));
        set_range_otable(SVGA_OTABLE_MOB, 1, 4096);
        set_range_otable(SVGA_OTABLE_DXCONTEXT, 2, 4096);
        set_range_otable(SVGA_OTABLE_SURFACE, 3, 4096);
        run({SVGA_3D_CMD_DX_DEFINE_CONTEXT, 4, kDXTestContext});
    }
    void TearDown() override
    {
        vmsvga3d_set_dx_layer(nullptr);
        VmvgaGuestMemoryTest::TearDown();
    }
    uint8_t *page(uint64_t ppn) { return ram() + ppn * kDXTestPage; }
};
#endif
