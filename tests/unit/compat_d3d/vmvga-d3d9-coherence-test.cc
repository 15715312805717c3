// Which copy of a surface is current, on the real renderer and layer
// (lavapipe) with surfaces and contexts defined by SVGA3D commands: a
// texture Direct3D 11 rendered comes back through the shadow into its new
// Direct3D 9 texture, a multisampled target with an all-zero shadow is
// cleared instead of uploaded, video surfaces are held natively or
// converted as the layer answers, shapes the device cannot hold are
// refused, and an evicted colour target marks its context's targets,
// viewport and scissor for rebinding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "util/error.h"
#include "vmvga-fifo-adapter.h"

namespace
{

constexpr uint32_t kHintTexture = 0x20, kHintRenderTarget = 0x40;
constexpr uint32_t kCubemap = 0x1;
constexpr uint32_t kTexture = VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE;
constexpr uint32_t kColorTarget = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;

class D3D9CoherenceTest : public FifoRendererTest
{
  protected:
    VMSVGA3DSurface *define(uint32_t sid, uint32_t format, uint32_t flags, uint32_t w, uint32_t h,
                            uint32_t faces = 1)
    {
        std::vector<uint32_t> p = {sid, flags, format};
        for (uint32_t f = 0; f < 6; f++) {
            p.push_back(f < faces ? 1 : 0);
        }
        for (uint32_t f = 0; f < faces; f++) {
            p.insert(p.end(), {w, h, 1});
        }
        a.run(SVGA_3D_CMD_SURFACE_DEFINE, p);
        return a.s->svga3d->surfaces[sid];
    }
    // Materialises with the capture on; what it printed.
    bool materialize(VMSVGA3DSurface *sf, uint32_t use, std::string *printed = nullptr)
    {
        vmvga_trace_debug_capture_devices.fetch_add(1);
        testing::internal::CaptureStderr();
        bool ok = vmsvga3d_dxvk_materialize_surface_ex(a.s, sf, use, true, true);
        std::string out = testing::internal::GetCapturedStderr();
        vmvga_trace_debug_capture_devices.fetch_sub(1);
        if (printed) {
            *printed = out;
        }
        return ok;
    }
    std::vector<uint8_t> device_bytes(VMSVGA3DDxvkSurface *host, uint32_t row_bytes, uint32_t rows)
    {
        std::vector<uint8_t> out(size_t(row_bytes) * rows);
        EXPECT_TRUE(
            vmsvga3d_dxvk_surface_readback_level(a.s->dxvk, host, 0, out.data(), row_bytes, rows));
        return out;
    }
};

// Pixels only Direct3D 11 holds reach the shadow and the new texture.
TEST_F(D3D9CoherenceTest, TextureRenderedByDirect3D11ComesBackThroughTheShadow)
{
    if (!vmsvga3d_dxvk_d3d11_ready(a.s->dxvk)) {
        GTEST_SKIP() << "no Direct3D 11 device";
    }
    VMSVGA3DSurface *sf = define(1, SVGA3D_A8R8G8B8, kHintTexture, 8, 4);
    ASSERT_NE(sf, nullptr);
    std::vector<uint8_t> rendered(8 * 4 * 4);
    for (size_t i = 0; i < rendered.size(); i++) {
        rendered[i] = uint8_t(i * 13 + 5);
    }
    VMSVGA3DD3D10CreateDesc d = {};
    d.valid = true;
    d.resource_dimension = 3;
    d.width = 8;
    d.height = 4;
    d.depth = 1;
    d.mip_levels = 1;
    d.array_size = 1;
    d.format = d.readback_format = 87; // B8G8R8A8_UNORM
    d.sample_count = 1;
    d.bind_flags = 0x8 | 0x20;
    d.initial_subresource_count = 1;
    VMSVGA3DDxvkSubresourceData init = {rendered.data(), 32, 0};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(a.s->dxvk, sf->dxvk_surface, &d, &init, 1));
    ASSERT_TRUE(sf->dxvk_surface->d3d11_resident);
    std::string printed;
    // The Direct3D 11 readback arrives with the Direct3D 11 renderer's
    // copies; until then the move is refused and both copies stay as
    // they are.
    if (vmsvga3d_get_renderer()->d3d11_readback_subresource_box ==
        vmsvga3d_no_renderer.d3d11_readback_subresource_box) {
        std::vector<uint8_t> shadow(sf->mips[0].data, sf->mips[0].data + rendered.size());
        EXPECT_FALSE(materialize(sf, kTexture, &printed));
        EXPECT_NE(printed.find("VMVGA-COHERENCE op=handoff sid=1 from=d3d11 to=d3d9 sub=0 "
                               "result=FAIL"),
                  std::string::npos)
            << printed;
        EXPECT_TRUE(sf->dxvk_surface->d3d11_resident);
        EXPECT_FALSE(sf->dxvk_surface->d3d9_resident);
        EXPECT_EQ(std::vector<uint8_t>(sf->mips[0].data, sf->mips[0].data + rendered.size()),
                  shadow);
        return;
    }
    ASSERT_TRUE(materialize(sf, kTexture, &printed)) << printed;
    EXPECT_NE(printed.find("VMVGA-COHERENCE op=handoff sid=1 from=d3d11 to=d3d9 subresources=1 "
                           "result=OK"),
              std::string::npos)
        << printed;
    EXPECT_FALSE(sf->dxvk_surface->d3d11_resident);
    EXPECT_TRUE(sf->dxvk_surface->d3d9_resident);
    EXPECT_EQ(std::vector<uint8_t>(sf->mips[0].data, sf->mips[0].data + rendered.size()), rendered);
    EXPECT_EQ(device_bytes(sf->dxvk_surface, 32, 4), rendered);
}

// A 4-sample target: an all-zero shadow is created and cleared; a shadow
// with data is traced as unsupported and left to the upload, which the
// device cannot do for a multisampled target.
TEST_F(D3D9CoherenceTest, MultisampledTargetWithZeroShadowIsClearedNotUploaded)
{
    for (bool zero : {true, false}) {
        SCOPED_TRACE(zero);
        uint32_t sid = zero ? 2 : 3;
        VMSVGA3DSurface *sf = define(sid, SVGA3D_A8R8G8B8, kHintRenderTarget, 16, 16);
        ASSERT_NE(sf, nullptr);
        sf->multisample_count = 4;
        sf->mips[0].data[5] = zero ? 0 : 1;
        zuvo_d3d_test::call_log_enable(true);
        zuvo_d3d_test::call_log_take();
        std::string printed;
        bool ok = materialize(sf, kColorTarget, &printed);
        bool cleared = false;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            cleared |= c.method == "Clear";
        }
        zuvo_d3d_test::call_log_enable(false);
        std::string line = "VMVGA-D3D9-MSAA sid=" + std::to_string(sid) + " samples=4 init=" +
                           (zero ? "zero-shadow result=OK" : "cpu-shadow result=UNSUPPORTED");
        EXPECT_NE(printed.find(line), std::string::npos) << printed;
        if (zero) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(cleared);
            EXPECT_TRUE(sf->dxvk_surface->d3d9_resident);
        } else {
            EXPECT_FALSE(cleared);
        }
    }
}

// YUY2 as the layer answers: its own format with a system-memory twin, or
// A8R8G8B8; a failed native creation falls back to the conversion. Odd
// NV12 heights and five-element cubes are refused.
TEST_F(D3D9CoherenceTest, VideoFormatsAndShapes)
{
    VMSVGA3DSurface *yuy2 = define(4, SVGA3D_YUY2, kHintTexture, 8, 8);
    ASSERT_NE(yuy2, nullptr);
    bool native = vmsvga3d_dxvk_d3d9_supports_video(a.s->dxvk, D3DFMT_YUY2);
    ASSERT_TRUE(materialize(yuy2, kTexture));
    EXPECT_EQ(yuy2->dxvk_surface->d3d9_format, native ? uint32_t(D3DFMT_YUY2) : D3DFMT_A8R8G8B8);
    EXPECT_EQ(yuy2->dxvk_surface->d3d9_has_bounce, true);
    if (native) {
        VMSVGA3DSurface *again = define(5, SVGA3D_YUY2, kHintTexture, 8, 8);
        zuvo_d3d_test::fail_call("IDirect3DDevice9", "CreateTexture", 1, E_OUTOFMEMORY);
        ASSERT_TRUE(materialize(again, kTexture));
        EXPECT_EQ(again->dxvk_surface->d3d9_format, uint32_t(D3DFMT_A8R8G8B8));
    }
    struct Case {
        const char *name;
        uint32_t format, flags, w, h, faces, array_elements;
        bool ok;
    };
    for (const Case &c :
         {Case{"NV12 16x16", SVGA3D_NV12, kHintTexture, 16, 16, 1, 1, true},
          Case{"NV12 16x15", SVGA3D_NV12, kHintTexture, 16, 15, 1, 1, false},
          Case{"YUY2 of odd width", SVGA3D_YUY2, kHintTexture, 7, 8, 1, 1, false},
          Case{"cube of 6", SVGA3D_A8R8G8B8, kHintTexture | kCubemap, 8, 8, 6, 6, true},
          Case{"cube of 5", SVGA3D_A8R8G8B8, kHintTexture | kCubemap, 8, 8, 6, 5, false}}) {
        SCOPED_TRACE(c.name);
        static uint32_t sid = 10;
        VMSVGA3DSurface *sf = define(sid++, c.format, c.flags, c.w, c.h, c.faces);
        if (!sf) {
            // The layer refused the definition itself.
            EXPECT_FALSE(c.ok);
            continue;
        }
        sf->array_elements = c.array_elements;
        EXPECT_EQ(materialize(sf, kTexture), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(sf->dxvk_surface->d3d9_resident);
        }
    }
}

// Evicting colour target 0 of context 3 marks its target, viewport and
// scissor dirty there, and nowhere else.
TEST_F(D3D9CoherenceTest, EvictingAColourTargetMarksItsContextDirty)
{
    VMSVGA3DSurface *rt = define(20, SVGA3D_A8R8G8B8, kHintRenderTarget, 16, 16);
    ASSERT_NE(rt, nullptr);
    for (uint32_t cid : {2u, 3u}) {
        a.run(SVGA_3D_CMD_CONTEXT_DEFINE, {cid});
    }
    a.run(SVGA_3D_CMD_SETRENDERTARGET, {3, 2, 20, 0, 0});
    ASSERT_TRUE(materialize(rt, kColorTarget));
    for (uint32_t cid : {2u, 3u}) {
        VMSVGA3DContext *c = vmsvga3d_legacy_context(a.s, cid);
        c->legacy_target_dirty = c->legacy_pipeline_dirty = 0;
        c->legacy_viewport_dirty = c->legacy_scissor_dirty = false;
    }
    vmsvga3d_legacy_surface_evict(a.s, rt);
    EXPECT_FALSE(rt->dxvk_surface->d3d9_resident);
    VMSVGA3DContext *c3 = vmsvga3d_legacy_context(a.s, 3), *c2 = vmsvga3d_legacy_context(a.s, 2);
    EXPECT_EQ(c3->legacy_target_dirty, 1u << 2);
    EXPECT_TRUE(c3->legacy_viewport_dirty);
    EXPECT_TRUE(c3->legacy_scissor_dirty);
    EXPECT_EQ(c3->legacy_pipeline_dirty & 0x3u, 0x3u);
    EXPECT_EQ(c2->legacy_target_dirty, 0u);
    EXPECT_FALSE(c2->legacy_viewport_dirty);
}

} // namespace
