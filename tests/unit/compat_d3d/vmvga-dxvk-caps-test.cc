// The renderer's host format qualification on the real layer (lavapipe):
// narrowed capability words, the multisample answers, injected answers of
// the device, and agreement with zuvo-d3dinfo's format table.
#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compat/d3d/formats.h"
#include "compat/d3d/test-hooks.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "util/error.h"

namespace
{

class VmvgaDxvkCapsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_d3d_test::reset();
        Error *err = nullptr;
        dxvk = vmsvga3d_dxvk_renderer_create(0, 0, false, &err);
        ASSERT_NE(dxvk, nullptr) << error_get_pretty(err);
    }
    void TearDown() override
    {
        vmsvga3d_dxvk_renderer_destroy(dxvk);
        zuvo_d3d_test::reset();
    }
    uint32_t d3d9(uint32_t format, uint32_t caps)
    {
        return vmsvga3d_dxvk_renderer_d3d9_qualify_format_caps(dxvk, format, caps);
    }
    VMSVGA3DDxvk *dxvk = nullptr;
};

// Legacy capability bits.
constexpr uint32_t TEXTURE = 0x1, ZSTENCIL = 0x40, ZSTENCIL_ARBITRARY = 0x80,
                   CONVERT_TO_ARGB = 0x2000, OFFSCREENPLAIN = 0x4000, NOFILTER = 0x40000,
                   AUTOGENMIPMAP = 0x400000, NOTEXCOORDWRAPNORMIP = 0x1000000;

TEST_F(VmvgaDxvkCapsTest, NothingToAskGivesNothing)
{
    EXPECT_EQ(d3d9(D3DFMT_A8R8G8B8, 0), 0u);
    EXPECT_EQ(d3d9(0, TEXTURE), 0u);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d9_qualify_format_caps(nullptr, D3DFMT_A8R8G8B8, TEXTURE),
              0u);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_qualify_format_caps(dxvk, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                               false, 0),
              0u);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_qualify_format_caps(dxvk, 0, false, 0x3FF), 0u);
    dxvk->ready = false;
    EXPECT_EQ(d3d9(D3DFMT_A8R8G8B8, TEXTURE), 0u);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_qualify_format_caps(dxvk, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                               false, 0x3FF),
              0u);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_check_format(dxvk, D3DFMT_A8R8G8B8, 0, D3DRTYPE_TEXTURE));
    dxvk->ready = true;
}

TEST_F(VmvgaDxvkCapsTest, AnsweredByTheDevice)
{
    // A texture format the device takes keeps what it asks for.
    EXPECT_EQ(d3d9(D3DFMT_A8R8G8B8, TEXTURE | OFFSCREENPLAIN) & (TEXTURE | OFFSCREENPLAIN),
              TEXTURE | OFFSCREENPLAIN);
    // A positive "no automatic mipmaps" answer is no support.
    uint32_t plain = d3d9(D3DFMT_A8R8G8B8, TEXTURE | AUTOGENMIPMAP);
    ASSERT_TRUE(plain & AUTOGENMIPMAP);
    zuvo_d3d_test::fail_call("IDirect3D9", "CheckDeviceFormat", 2, D3DOK_NOAUTOGEN);
    EXPECT_EQ(d3d9(D3DFMT_A8R8G8B8, TEXTURE | AUTOGENMIPMAP), plain & ~AUTOGENMIPMAP);
    // A format whose texture test fails loses TEXTURE and gains no
    // limitation bits.
    zuvo_d3d_test::fail_call("IDirect3D9", "CheckDeviceFormat", 1, D3DERR_NOTAVAILABLE);
    uint32_t no_texture = d3d9(D3DFMT_A8R8G8B8, TEXTURE | OFFSCREENPLAIN);
    EXPECT_EQ(no_texture & (TEXTURE | NOFILTER | NOTEXCOORDWRAPNORMIP), 0u);
    EXPECT_TRUE(no_texture & OFFSCREENPLAIN);
}

TEST_F(VmvgaDxvkCapsTest, ArbitraryColourDepthNeedsTheDepthMatch)
{
    ASSERT_TRUE(vmsvga3d_dxvk_d3d9_check_depth_match(dxvk, D3DFMT_D24S8));
    EXPECT_EQ(d3d9(D3DFMT_D24S8, ZSTENCIL | ZSTENCIL_ARBITRARY), ZSTENCIL | ZSTENCIL_ARBITRARY);
    EXPECT_EQ(d3d9(D3DFMT_D24S8, ZSTENCIL_ARBITRARY), ZSTENCIL_ARBITRARY);
    zuvo_d3d_test::fail_call("IDirect3D9", "CheckDepthStencilMatch", 1, D3DERR_NOTAVAILABLE);
    EXPECT_EQ(d3d9(D3DFMT_D24S8, ZSTENCIL | ZSTENCIL_ARBITRARY), ZSTENCIL);
    zuvo_d3d_test::fail_call("IDirect3D9", "CheckDepthStencilMatch", 1, D3DERR_NOTAVAILABLE);
    EXPECT_EQ(d3d9(D3DFMT_D24S8, ZSTENCIL_ARBITRARY), 0u);
    // A failed depth-stencil test takes both bits, without asking for the
    // match.
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::fail_call("IDirect3D9", "CheckDeviceFormat", 1, D3DERR_NOTAVAILABLE);
    EXPECT_EQ(d3d9(D3DFMT_D24S8, ZSTENCIL | ZSTENCIL_ARBITRARY), 0u);
    for (const auto &c : zuvo_d3d_test::call_log_take()) {
        EXPECT_NE(c.method, "CheckDepthStencilMatch");
    }
}

TEST_F(VmvgaDxvkCapsTest, VideoFormatsNeedOffscreenPlain)
{
    EXPECT_EQ(d3d9(D3DFMT_YUY2, TEXTURE | CONVERT_TO_ARGB), 0u);
    EXPECT_EQ(d3d9(D3DFMT_YUY2, TEXTURE | CONVERT_TO_ARGB | OFFSCREENPLAIN),
              CONVERT_TO_ARGB | OFFSCREENPLAIN);
    // The layer takes no YUY2 texture on lavapipe (its YUV formats are
    // converted on the CPU), so the device is asked and says no; a format
    // that is no video format is not even asked about.
    zuvo_d3d_test::call_log_enable(true);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_supports_video(dxvk, D3DFMT_YUY2));
    EXPECT_EQ(zuvo_d3d_test::call_log_take().size(), 1u);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_supports_video(dxvk, D3DFMT_A8R8G8B8));
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    EXPECT_TRUE(vmsvga3d_dxvk_d3d9_supports_intz(dxvk));
}

TEST_F(VmvgaDxvkCapsTest, MultisampleIsFourTimesOnLavapipe)
{
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_supports_multisample(dxvk, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_supports_multisample(dxvk, 2));
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_supports_multisample(dxvk, 4));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_supports_multisample(dxvk, 8));
    auto s = std::make_unique<vmsvga_state_s>();
    s->dxvk = dxvk;
    s->vgpu_generation = VMSVGA_VGPU_11;
    EXPECT_EQ(vmsvga3d_layer_get_devcap(s.get(), SVGA3D_DEVCAP_MULTISAMPLE_2X), 0u);
    EXPECT_EQ(vmsvga3d_layer_get_devcap(s.get(), SVGA3D_DEVCAP_MULTISAMPLE_4X), 1u);
    // The DX word of the colour reference format follows CheckFormatSupport
    // bit by bit, and keeps MULTISAMPLE (4x passes everywhere it is asked).
    UINT support = 0;
    ASSERT_EQ(static_cast<ID3D11Device *>(dxvk->d3d11_device)
                  ->CheckFormatSupport(DXGI_FORMAT_R8G8B8A8_UNORM, &support),
              S_OK);
    uint32_t want = 0x201;
    want |= support & D3D11_FORMAT_SUPPORT_SHADER_SAMPLE ? 0x2 : 0;
    want |= support & D3D11_FORMAT_SUPPORT_RENDER_TARGET ? 0x4 : 0;
    want |= support & D3D11_FORMAT_SUPPORT_DEPTH_STENCIL ? 0x8 : 0;
    want |= support & D3D11_FORMAT_SUPPORT_BLENDABLE ? 0x10 : 0;
    want |= support & D3D11_FORMAT_SUPPORT_MIP ? 0x20 : 0;
    want |= support & D3D11_FORMAT_SUPPORT_TEXTURE2D ? 0x40 : 0;
    want |= support & D3D11_FORMAT_SUPPORT_TEXTURE3D ? 0x80 : 0;
    want |= support & D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER ? 0x100 : 0;
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_qualify_format_caps(dxvk, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                               true, 0x3FF | 0x400),
              want | 0x400);
    // A format without 4x loses MULTISAMPLE.
    zuvo_d3d_test::fail_call("ID3D11Device", "CheckMultisampleQualityLevels", 4, E_FAIL);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_qualify_format_caps(dxvk, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                               false, 0x201),
              0x1u);
    uint32_t forced = vmsvga3d_dxvk_renderer_d3d11_max_forced_sample_count(dxvk);
    EXPECT_TRUE(forced == 1 || forced == 8) << forced;
    zuvo_d3d_test::fail_call("ID3D11Device", "CheckFeatureSupport", 1, E_FAIL);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_max_forced_sample_count(dxvk), 0u);
}

// Lavapipe runs the hull, domain and compute stages: shader model 5 is
// offered on vgpu 11, and on vgpu 10 never.
TEST_F(VmvgaDxvkCapsTest, ShaderModel5IsOfferedOnVgpu11)
{
    ASSERT_TRUE(dxvk->d3d11_ready);
    EXPECT_TRUE(dxvk->device_shader_model_5) << dxvk->device_name;
    auto s = std::make_unique<vmsvga_state_s>();
    s->dxvk = dxvk;
    s->vgpu_generation = VMSVGA_VGPU_11;
    EXPECT_EQ(vmsvga3d_layer_get_devcap(s.get(), SVGA3D_DEVCAP_SM5), 1u);
    EXPECT_EQ(vmsvga3d_layer_get_devcap(s.get(), SVGA3D_DEVCAP_SM41), 1u);
    s->vgpu_generation = VMSVGA_VGPU_10;
    EXPECT_EQ(vmsvga3d_layer_get_devcap(s.get(), SVGA3D_DEVCAP_SM5), 0u);
}

// The views that read a typeless depth image's depth are sampled (a guest
// driver offers float depth buffers only when they are), while the depth
// formats themselves are not, and keep their depth-stencil use.
TEST_F(VmvgaDxvkCapsTest, DepthViewsAreSampled)
{
    constexpr uint32_t SAMPLE = 0x2, DEPTH = 0x8, VIEW = 0x63, DEPTH_CAPS = 0x269;
    for (uint32_t f : {DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, DXGI_FORMAT_R24_UNORM_X8_TYPELESS}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_qualify_format_caps(dxvk, f, false, VIEW), VIEW);
    }
    for (uint32_t f :
         {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_D32_FLOAT}) {
        SCOPED_TRACE(f);
        uint32_t caps =
            vmsvga3d_dxvk_renderer_d3d11_qualify_format_caps(dxvk, f, false, DEPTH_CAPS | SAMPLE);
        EXPECT_EQ(caps & (SAMPLE | DEPTH), DEPTH);
    }
}

// Without Direct3D 11, the DX format words are 0 but for the formats a
// guest may only define (1).
TEST_F(VmvgaDxvkCapsTest, DxFormatsWithoutDirect3D11)
{
    vmsvga3d_dxvk_renderer_destroy(dxvk);
    zuvo_d3d_test::fail_call("d3d11", "D3D11CreateDevice", 1, E_FAIL);
    zuvo_d3d_test::fail_call("d3d11", "D3D11CreateDevice", 1, E_FAIL);
    Error *err = nullptr;
    dxvk = vmsvga3d_dxvk_renderer_create(0, 0, false, &err);
    ASSERT_NE(dxvk, nullptr);
    ASSERT_FALSE(dxvk->d3d11_ready);
    auto s = std::make_unique<vmsvga_state_s>();
    s->dxvk = dxvk;
    const std::set<uint32_t> definable = {105, 106, 109, 110, 111, 112, 113, 121, 128,
                                          129, 130, 141, 142, 143, 196, 212, 220};
    int dx = 0, xr_bias = 0;
    for (auto gen : {VMSVGA_VGPU_10, VMSVGA_VGPU_11}) {
        s->vgpu_generation = gen;
        for (uint32_t i = 0; i < 262; i++) {
            const char *name = vmsvga3d_devcap_name(i);
            if (!name || !strstr(name, "DXFMT_")) {
                continue;
            }
            dx++;
            uint32_t want = definable.count(i) ? 1 : 0;
            EXPECT_EQ(vmsvga3d_layer_get_devcap(s.get(), i), want) << name;
            if (strstr(name, "R10G10B10_XR_BIAS_A2_UNORM")) {
                EXPECT_EQ(vmsvga3d_layer_get_devcap(s.get(), i), 1u);
                xr_bias++;
            }
        }
    }
    EXPECT_GT(dx, 100);
    EXPECT_EQ(xr_bias, 2);
    EXPECT_EQ(vmsvga3d_layer_get_devcap(s.get(), SVGA3D_DEVCAP_MULTISAMPLE_4X), 0u);
    // Nor shader model 5: no stage of it runs without the device.
    EXPECT_EQ(vmsvga3d_layer_get_devcap(s.get(), SVGA3D_DEVCAP_SM5), 0u);
}

// zuvo-d3dinfo's Direct3D 9 answers per format (texture, render target,
// depth-stencil, automatic mipmaps) are the renderer's qualification tests.
TEST_F(VmvgaDxvkCapsTest, AgreesWithD3dinfo)
{
    // Under the leak checker the driver's once-only tables would fail the
    // tool's exit status; its answers are what is compared here.
    FILE *p = popen("ASAN_OPTIONS=detect_leaks=0 " ZUVO_D3DINFO " 2>/dev/null", "r");
    ASSERT_NE(p, nullptr);
    std::map<std::string, uint32_t> d3d9_of;
    size_t count = 0;
    const zuvo_d3d::FormatInfo *table = zuvo_d3d::format_table(&count);
    for (size_t i = 0; i < count; i++) {
        d3d9_of[table[i].name] = table[i].d3d9;
    }
    char line[512];
    int compared = 0;
    while (fgets(line, sizeof(line), p)) {
        std::istringstream in(line);
        std::vector<std::string> t;
        for (std::string w; in >> w;) {
            t.push_back(w);
        }
        if (t.size() < 7 || t[2] != "d3d9" || !d3d9_of.count(t[0])) {
            continue;
        }
        uint32_t f = d3d9_of[t[0]];
        auto yes = [&](const std::string &field, const char *key) {
            EXPECT_EQ(field.rfind(key, 0), 0u) << line;
            return field.substr(strlen(key)) == "yes";
        };
        SCOPED_TRACE(t[0]);
        EXPECT_EQ(vmsvga3d_dxvk_d3d9_check_format(dxvk, f, 0, D3DRTYPE_TEXTURE), yes(t[3], "tex="));
        EXPECT_EQ(vmsvga3d_dxvk_d3d9_check_format(dxvk, f, D3DUSAGE_RENDERTARGET, D3DRTYPE_SURFACE),
                  yes(t[4], "rt="));
        EXPECT_EQ(vmsvga3d_dxvk_d3d9_check_format(dxvk, f, D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE),
                  yes(t[5], "ds="));
        EXPECT_EQ(
            vmsvga3d_dxvk_d3d9_check_format(dxvk, f, D3DUSAGE_AUTOGENMIPMAP, D3DRTYPE_TEXTURE),
            yes(t[6], "autogen="));
        compared++;
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_GT(compared, 30);
}

} // namespace
