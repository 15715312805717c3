// The SVGA3D device capabilities: built-in values, qualification of the
// format capabilities through the renderer, the switches of the virtual GPU
// generation, and what the adapter shows through DEV_CAP and the FIFO's
// capability block.
#include "hw_display/vmvga/fixture.h"
#include "recording-renderer.h"

#include "hw/display/vmware_vga_dxvk.h"

#include <gtest/gtest.h>

namespace
{
bool definable_only(uint32_t i)
{
    return i == 105 || i == 106 || (i >= 109 && i <= 113) || i == 121 || (i >= 128 && i <= 130) ||
           (i >= 141 && i <= 143) || i == 196 || i == 212 || i == 220;
}

bool needs_11_0(uint32_t format)
{
    return (format >= SVGA3D_BC6H_TYPELESS && format <= SVGA3D_BC7_UNORM_SRGB);
}

// A DX layer whose format mapping is recognisable: DXGI number = format +
// 500, and feature level 11_0 for BC6H and BC7.
const VMSVGA3DDXLayerOps kMappingDx = [] {
    VMSVGA3DDXLayerOps o = vmsvga3d_no_dx_layer;
    o.available = true;
    o.d3d10_surface_format = [](uint32_t format) {
        return VMSVGA3DD3D10Format{format + 500, needs_11_0(format) ? VMSVGA3D_D3D10_LEVEL_11_0
                                                                    : VMSVGA3D_D3D10_LEVEL_10_0};
    };
    return o;
}();

class Vmvga3dDevcapTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        RecordingRenderer::install();
        vmsvga3d_set_dx_layer(&kMappingDx);
        a.s->svga3d_capable = true;
    }
    void TearDown() override
    {
        vmsvga3d_dxvk_destroy(a.s->dxvk);
        a.s->dxvk = nullptr;
        vmsvga3d_set_renderer(nullptr);
        vmsvga3d_set_dx_layer(nullptr);
    }
    void renderer(bool d3d11, vmsvga_vgpu_generation_e vgpu)
    {
        vmsvga3d_dxvk_destroy(a.s->dxvk);
        RecordingRenderer::d3d11_ready = d3d11;
        a.s->dxvk = vmsvga3d_dxvk_create(0, 0, false, nullptr);
        a.s->vgpu_generation = vgpu;
        RecordingRenderer::log.clear();
    }
    uint32_t devcap(uint32_t i) { return vmsvga3d_get_devcap(a.s.get(), i); }

    FakeFifoAdapter a{64, 1024};
};

TEST_F(Vmvga3dDevcapTest, BuiltInValuesWithoutAdapterOrRenderer)
{
    static const struct {
        uint32_t index, value;
    } pins[] = {
        {0, 1},
        {SVGA3D_DEVCAP_MAX_POINT_SIZE, 0x43800000},
        {SVGA3D_DEVCAP_MAX_TEXTURE_WIDTH, 16384},
        {SVGA3D_DEVCAP_MAX_VOLUME_EXTENT, 2048},
        {SVGA3D_DEVCAP_SURFACEFMT_X8R8G8B8, 0x18EC1F},
        {SVGA3D_DEVCAP_SURFACEFMT_A8R8G8B8, 0x18E11F},
        {SVGA3D_DEVCAP_SURFACEFMT_DXT1, 0xE005},
        {SVGA3D_DEVCAP_SURFACEFMT_NV12, 0x1246000},
        {76, 0x1044000}, // AYUV
        {SVGA3D_DEVCAP_MISSING62, 0},
        {SVGA3D_DEVCAP_MAX_SURFACE_IDS, 32768},
        {96, 2048},
        {SVGA3D_DEVCAP_DXFMT_X8R8G8B8, 0x2F7},
        {SVGA3D_DEVCAP_DXFMT_A8R8G8B8, 0x3F7},
        {SVGA3D_DEVCAP_DXFMT_BUFFER, 1},
        {SVGA3D_DEVCAP_DXFMT_FORMAT_DEAD2, 0},
        {SVGA3D_DEVCAP_DXFMT_R10G10B10_XR_BIAS_A2_UNORM, 0x45},
        // The twelve-byte formats are colour targets (a guest's driver
        // copies into them from wider texels by drawing); V16U16, of the
        // same row otherwise, is not.
        {SVGA3D_DEVCAP_DXFMT_R32G32B32_FLOAT, 0x1E7},
        {SVGA3D_DEVCAP_DXFMT_R32G32B32_UINT, 0x1E7},
        {SVGA3D_DEVCAP_DXFMT_R32G32B32_SINT, 0x1E7},
        {SVGA3D_DEVCAP_DXFMT_V16U16, 0x1E3},
        {SVGA3D_DEVCAP_DXFMT_BC7_UNORM, 0},
        {SVGA3D_DEVCAP_SM41, 1},
        {SVGA3D_DEVCAP_GL43, 0},
    };
    for (const auto &p : pins) {
        EXPECT_EQ(vmsvga3d_devcap[p.index], p.value) << p.index;
    }
    // A null adapter: the built-in value, except the computed ones.
    for (uint32_t i = 0; i < 262; i++) {
        bool computed = i == 245 || i == 246 || (i >= 258 && i <= 260);
        EXPECT_EQ(vmsvga3d_get_devcap(nullptr, i), computed ? 0 : vmsvga3d_devcap[i]) << i;
    }
    EXPECT_EQ(vmsvga3d_get_devcap(nullptr, 262), 0u);
    // An adapter without a renderer: unchanged values, SM5 by generation.
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_SURFACEFMT_A8R8G8B8), 0x18E11Fu);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_DXFMT_BC7_UNORM), 0u);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_SM5), 1u);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_MULTISAMPLE_2X), 0u);
    EXPECT_TRUE(RecordingRenderer::log.empty());
}

TEST_F(Vmvga3dDevcapTest, WithoutDirect3D11OnlyDefinableFormatsAreReported)
{
    renderer(false, VMSVGA_VGPU_11);
    int dx_indices = 0;
    for (uint32_t i = 95; i < 262; i++) {
        if (!vmsvga3d_dx_devcap_format(i) && i != SVGA3D_DEVCAP_DXFMT_FORMAT_DEAD1 &&
            i != SVGA3D_DEVCAP_DXFMT_FORMAT_DEAD2) {
            continue;
        }
        dx_indices++;
        EXPECT_EQ(devcap(i), definable_only(i) ? 1u : 0u) << svga3d_devcap_names[i];
    }
    // 100 to 143 (FORMAT_DEAD1 at 122 among them), 144, 145 to 243, 251 to 256.
    EXPECT_EQ(dx_indices, 44 + 1 + 99 + 6);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_DXFMT_R10G10B10_XR_BIAS_A2_UNORM), 1u);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_MULTISAMPLE_4X), 0u);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_MAX_FORCED_SAMPLE_COUNT), 0u);
}

TEST_F(Vmvga3dDevcapTest, FormatsAreQualifiedByTheRendererPerGeneration)
{
    auto d3d11 = [](uint32_t format, bool include_8x, uint32_t caps) {
        return "d3d11_qualify_format_caps(" + std::to_string(500 + format) + ", " +
               std::to_string(include_8x) + ", " + std::to_string(caps) + ")";
    };
    auto d3d9 = [](uint32_t format, uint32_t caps) {
        return "d3d9_qualify_format_caps(" + std::to_string(1000 + format) + ", " +
               std::to_string(caps) + ")";
    };
    const struct {
        vmsvga_vgpu_generation_e vgpu;
        uint32_t index, value;
        std::string asked; // the qualification call, or empty when none
    } rows[] = {
        // BC7 needs feature level 11_0: only vgpu 11 asks, with its canonical caps.
        {VMSVGA_VGPU_10, SVGA3D_DEVCAP_DXFMT_BC7_UNORM, 0, ""},
        {VMSVGA_VGPU_11, SVGA3D_DEVCAP_DXFMT_BC7_UNORM, 0xE3, d3d11(SVGA3D_BC7_UNORM, 1, 0xE3)},
        {VMSVGA_VGPU_11, SVGA3D_DEVCAP_DXFMT_BC6H_TYPELESS, 0xE1,
         d3d11(SVGA3D_BC6H_TYPELESS, 1, 0xE1)},
        {VMSVGA_VGPU_10, SVGA3D_DEVCAP_DXFMT_A8R8G8B8, 0x3F7, d3d11(SVGA3D_A8R8G8B8, 0, 0x3F7)},
        // Packed video formats lose all but sampling on vgpu 11.
        {VMSVGA_VGPU_11, SVGA3D_DEVCAP_DXFMT_NV12, 0x41, d3d11(SVGA3D_NV12, 1, 0x41)},
        {VMSVGA_VGPU_10, SVGA3D_DEVCAP_DXFMT_NV12, 1, d3d11(SVGA3D_NV12, 0, 1)},
        // Legacy formats go through the Direct3D 9 format map.
        {VMSVGA_VGPU_10, SVGA3D_DEVCAP_SURFACEFMT_A8R8G8B8, 0x18E11F,
         d3d9(SVGA3D_A8R8G8B8, 0x18E11F)},
        {VMSVGA_VGPU_11, 76, 0x1044000, d3d9(SVGA3D_AYUV, 0x1044000)},
        // Shader model 5 only where the renderer runs all of its stages.
        {VMSVGA_VGPU_11, SVGA3D_DEVCAP_SM5, 1, "d3d11_shader_model_5()"},
        {VMSVGA_VGPU_10, SVGA3D_DEVCAP_SM5, 0, ""},
        {VMSVGA_VGPU_11, SVGA3D_DEVCAP_MAX_FORCED_SAMPLE_COUNT, 8,
         "d3d11_max_forced_sample_count()"},
        {VMSVGA_VGPU_10, SVGA3D_DEVCAP_MAX_FORCED_SAMPLE_COUNT, 0, ""},
        {VMSVGA_VGPU_11, SVGA3D_DEVCAP_MAX_LIGHTS, 8, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(svga3d_devcap_names[r.index]);
        renderer(true, r.vgpu);
        EXPECT_EQ(devcap(r.index), r.value);
        std::vector<std::string> asked = RecordingRenderer::calls("d3d11_");
        for (const std::string &c : RecordingRenderer::calls("d3d9_qualify")) {
            asked.push_back(c);
        }
        if (!r.asked.empty()) {
            EXPECT_EQ(asked, std::vector<std::string>{r.asked});
        } else {
            EXPECT_TRUE(asked.empty()) << asked[0];
        }
    }
    // A renderer that supports nothing for a format leaves the definable
    // bit only.
    renderer(true, VMSVGA_VGPU_11);
    RecordingRenderer::failing.insert("d3d11_qualify_format_caps");
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_DXFMT_YV12), 1u);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_DXFMT_A8R8G8B8), 0u);
}

TEST_F(Vmvga3dDevcapTest, MultisampleCapabilitiesFollowTheQualityLevels)
{
    RecordingRenderer::script["d3d11_supports_multisample"] = [](const std::vector<int64_t> &a) {
        return a[0] == 4;
    };
    renderer(true, VMSVGA_VGPU_11);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_MULTISAMPLE_2X), 0u);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_MULTISAMPLE_4X), 1u);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_MULTISAMPLE_8X), 0u);
    RecordingRenderer::script["d3d11_supports_multisample"] = [](const std::vector<int64_t> &) {
        return 1;
    };
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_MULTISAMPLE_8X), 1u);
    renderer(true, VMSVGA_VGPU_10);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_MULTISAMPLE_8X), 0u);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_MULTISAMPLE_2X), 1u);
}

// A renderer without every shader model 5 stage keeps SM5 off on vgpu 11
// (the guest then stays at the lower shader model instead of failing its
// draws); the build's own renderer answers for its device.
TEST_F(Vmvga3dDevcapTest, ShaderModel5OnlyWhereTheRendererRunsItsStages)
{
    renderer(true, VMSVGA_VGPU_11);
    RecordingRenderer::failing.insert("d3d11_shader_model_5");
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_SM5), 0u);
    RecordingRenderer::failing.clear();
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_SM5), 1u);
    VMSVGA3DRendererOps without = {};
    without.ready = [](VMSVGA3DDxvk *) { return true; };
    vmsvga3d_set_renderer(&without);
    EXPECT_EQ(devcap(SVGA3D_DEVCAP_SM5), 0u) << "no entry";
    RecordingRenderer::install();
#ifdef ZUVO_HAVE_D3D
    ASSERT_NE(vmsvga3d_dxvk_renderer.d3d11_shader_model_5, nullptr);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer.d3d11_shader_model_5(nullptr));
#endif
}

// The adapter reports the layer's values through DEV_CAP and the FIFO's
// capability block, and names them in its diagnostic line.
class Vmvga3dDevcapDeviceTest : public VmvgaTest
{
};

TEST_F(Vmvga3dDevcapDeviceTest, RegisterAndFifoBlockShowTheLayersValues)
{
    RecordingRenderer::install();
    RecordingRenderer::script["d3d11_supports_multisample"] = [](const std::vector<int64_t> &a) {
        return a[0] == 4;
    };
    vmsvga3d_set_dx_layer(&kMappingDx);
    g_setenv("OMBRIX_3D_HEADLESS", "1", true);
    create({{"vgpu", "11"}});
    ASSERT_TRUE(s->svga3d_capable);
    ASSERT_TRUE(s->svga3d_dx_capable);
    for (uint32_t i :
         {0u, 19u, 33u, 62u, 94u, 96u, 136u, 212u, 245u, 246u, 255u, 258u, 259u, 260u, 261u}) {
        reg_write(SVGA_REG_DEV_CAP, i);
        EXPECT_EQ(reg_read(SVGA_REG_DEV_CAP), vmsvga3d_get_devcap(s, i)) << i;
    }
    reg_write(SVGA_REG_DEV_CAP, SVGA3D_DEVCAP_SM5);
    EXPECT_EQ(reg_read(SVGA_REG_DEV_CAP), 1u);
    reg_write(SVGA_REG_DEV_CAP, SVGA3D_DEVCAP_MULTISAMPLE_2X);
    EXPECT_EQ(reg_read(SVGA_REG_DEV_CAP), 0u);
    reg_write(SVGA_REG_DEV_CAP, SVGA3D_DEVCAP_MULTISAMPLE_4X);
    EXPECT_EQ(reg_read(SVGA_REG_DEV_CAP), 1u);

    reg_write(SVGA_REG_WIDTH, 640);
    reg_write(SVGA_REG_HEIGHT, 480);
    reg_write(SVGA_REG_ENABLE, 1);
    fifo_setup(4096, 65536);
    reg_write(SVGA_REG_CONFIG_DONE, 1);
    EXPECT_EQ(fifo_read(SVGA_FIFO_3D_CAPS), 0xAAu);
    // A device-capability record: a guest's driver reads the words only
    // under a type from 0x100 to 0x1ff.
    EXPECT_EQ(fifo_read(SVGA_FIFO_3D_CAPS + 1), 0x100u);
    for (uint32_t i = 0; i < 84; i++) {
        EXPECT_EQ(fifo_read(SVGA_FIFO_3D_CAPS + 2 + 2 * i), i);
        EXPECT_EQ(fifo_read(SVGA_FIFO_3D_CAPS + 3 + 2 * i), vmsvga3d_get_devcap(s, i)) << i;
    }
    EXPECT_EQ(fifo_read(SVGA_FIFO_3D_CAPS + 3 + 2 * SVGA3D_DEVCAP_SURFACEFMT_A8R8G8B8), 0x18E11Fu);

    diagnostics_on();
    testing::internal::CaptureStderr();
    reg_write(SVGA_REG_DEV_CAP, SVGA3D_DEVCAP_MULTISAMPLE_4X);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VMVGA-DEVCAP index=246 name=SVGA3D_DEVCAP_MULTISAMPLE_4X value=0x00000001"),
              std::string::npos)
        << err;
}
} // namespace
