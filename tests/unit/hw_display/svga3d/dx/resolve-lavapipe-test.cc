// The DX resolve command on the real renderer's Direct3D 11 device on
// lavapipe: a triangle drawn into a guest's four-sample surface, resolved by
// SVGA_3D_CMD_DX_RESOLVE_COPY into a single-sampled one and read back into
// its MOB, equals plain Vulkan's draw into a four-sample image resolved by
// vkCmdResolveImage, byte for byte; resolves the device cannot do (a source
// of one sample, a destination of another size, a subresource past the
// surface, a copy format that is not averaged or not of the surfaces' texel
// size) are refused and leave the destination as it was.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"
#include "compat/win32/d3d11.h"

#include "dxbc-fixtures.h"
#include "hw/display/svga3d/dx/copy.h"
#include "vk-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
constexpr uint32_t kCid = 3, kMob = 20;
constexpr uint64_t kMobPage = 16;
constexpr uint32_t kW = 16, kH = 12;
// Render target and shader resource, as a guest's driver defines them.
constexpr uint32_t kTargetFlags = 0x01800060;
const float kGrey[4] = {0.25f, 0.5f, 0.75f, 1.0f};

struct Vertex {
    float pos[4];
    float colour[4];
};

class VmvgaDXResolveLavapipeTest : public VmvgaDXLavapipeTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXLavapipeTest::SetUp();
        define_range_mob(kMob, kMobPage, 4096);
        device = static_cast<ID3D11Device *>(s->dxvk->d3d11_device);
        context = static_cast<ID3D11DeviceContext *>(s->dxvk->d3d11_context);
    }
    void TearDown() override
    {
        if (context) {
            context->ClearState();
        }
        VmvgaDXLavapipeTest::TearDown();
    }
    // Surface SID of W x H R8G8B8A8_UNORM texels and SAMPLES samples, made
    // on the device (backed by the MOB when BACKED).
    VMSVGA3DSurface *surface(uint32_t sid, uint32_t samples, uint32_t w, uint32_t h,
                             bool backed = false)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, kTargetFlags, SVGA3D_R8G8B8A8_UNORM, 1,
             samples, 0, w, h, 1, 0, 0});
        if (backed) {
            run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, kMob});
        }
        VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
        if (!sf ||
            !vmsvga3d_d3d10_copy_surface_materialize_live(s, sf, VMSVGA3D_D3D10_CREATE_TEXTURE)) {
            ADD_FAILURE() << "surface " << sid << " not made";
            return nullptr;
        }
        return sf;
    }
    // TRI drawn over grey through the fixtures' pass-through shaders into
    // the host texture of SF.
    void draw(VMSVGA3DSurface *sf, const std::vector<Vertex> &tri)
    {
        auto *target = static_cast<ID3D11Resource *>(sf->dxvk_surface->d3d11_resource);
        const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
        const std::vector<uint8_t> &psc = dxbc_fixture("ps_colour").dxbc;
        const D3D11_INPUT_ELEMENT_DESC els[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0}};
        D3D11_BUFFER_DESC bd = {UINT(tri.size() * sizeof(Vertex)),
                                D3D11_USAGE_DEFAULT,
                                D3D11_BIND_VERTEX_BUFFER,
                                0,
                                0,
                                0};
        D3D11_SUBRESOURCE_DATA init = {tri.data(), 0, 0};
        ID3D11VertexShader *vs = nullptr;
        ID3D11PixelShader *ps = nullptr;
        ID3D11InputLayout *layout = nullptr;
        ID3D11Buffer *vb = nullptr;
        ID3D11RenderTargetView *rtv = nullptr;
        ASSERT_EQ(device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &vs), S_OK);
        ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps), S_OK);
        ASSERT_EQ(device->CreateInputLayout(els, 2, vsc.data(), vsc.size(), &layout), S_OK);
        ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
        // The host texture is typeless (the guest may view it in other
        // formats): the view names the format.
        D3D11_RENDER_TARGET_VIEW_DESC rd = {};
        rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        rd.ViewDimension = sf->dxvk_surface->d3d11_desc.sample_count > 1
                               ? D3D11_RTV_DIMENSION_TEXTURE2DMS
                               : D3D11_RTV_DIMENSION_TEXTURE2D;
        ASSERT_EQ(device->CreateRenderTargetView(target, &rd, &rtv), S_OK);
        context->ClearRenderTargetView(rtv, kGrey);
        UINT stride = sizeof(Vertex), offset = 0;
        context->IASetInputLayout(layout);
        context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
        context->IASetPrimitiveTopology(4); // triangle list
        context->VSSetShader(vs, nullptr, 0);
        context->PSSetShader(ps, nullptr, 0);
        context->OMSetRenderTargets(1, &rtv, nullptr);
        D3D11_VIEWPORT vp = {0, 0, float(kW), float(kH), 0, 1};
        context->RSSetViewports(1, &vp);
        context->Draw(UINT(tri.size()), 0);
        context->ClearState();
        for (IUnknown *o : std::initializer_list<IUnknown *>{rtv, vb, layout, ps, vs}) {
            o->Release();
        }
    }
    bool resolve(uint32_t dst, uint32_t dst_sub, uint32_t src, uint32_t src_sub,
                 uint32_t format = SVGA3D_R8G8B8A8_UNORM)
    {
        SVGA3dCmdDXResolveCopy cmd = {dst, dst_sub, src, src_sub, format};
        return vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_RESOLVE_COPY, &cmd,
                                             sizeof(cmd));
    }
    // Surface SID's subresource 0 read back into the MOB, kW x kH texels.
    std::vector<uint8_t> read_back(uint32_t sid)
    {
        memset(page(kMobPage), 0xEE, 4096);
        SVGA3dCmdDXReadbackSubResource cmd = {sid, 0};
        EXPECT_TRUE(vmsvga3d_dx_readback_subresource_live(s, &cmd));
        const uint8_t *b = page(kMobPage);
        return std::vector<uint8_t>(b, b + kW * kH * 4);
    }

    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
};

TEST_F(VmvgaDXResolveLavapipeTest, AFourSampleSurfaceResolvesAsPlainVulkanDoes)
{
    // Not symmetric, each vertex its own colour: coverage and
    // interpolation both show, and the edges blend across samples.
    const std::vector<Vertex> tri = {{{-0.9f, -0.7f, 0, 1}, {1, 0, 0, 1}},
                                     {{-0.2f, 0.95f, 0, 1}, {0, 1, 0, 1}},
                                     {{0.8f, -0.3f, 0, 1}, {0, 0, 1, 1}}};
    VMSVGA3DSurface *ms = surface(1, 4, kW, kH);
    VMSVGA3DSurface *single = surface(2, 0, kW, kH, true);
    VMSVGA3DSurface *small = surface(3, 0, kW / 2, kH / 2);
    ASSERT_TRUE(ms && single && small);
    ASSERT_EQ(ms->dxvk_surface->d3d11_desc.sample_count, 4u);
    ASSERT_EQ(single->dxvk_surface->d3d11_desc.sample_count, 1u);
    ASSERT_NO_FATAL_FAILURE(draw(ms, tri));
    // The destination starts as a one-sample drawing of the same triangle,
    // which a refused resolve leaves as it is.
    ASSERT_NO_FATAL_FAILURE(draw(single, tri));
    const std::vector<uint8_t> aliased = read_back(2);

    const uint32_t unorm = SVGA3D_R8G8B8A8_UNORM;
    const struct {
        const char *what;
        uint32_t dst, dst_sub, src, src_sub, format;
    } refused[] = {
        {"a source of one sample", 1, 0, 2, 0, unorm},
        {"a destination of another size", 3, 0, 1, 0, unorm},
        {"a source subresource past the surface", 2, 0, 1, 1, unorm},
        {"a destination subresource past the surface", 2, 1, 1, 0, unorm},
        {"an integer copy format", 2, 0, 1, 0, SVGA3D_R8G8B8A8_UINT},
        {"a typeless copy format", 2, 0, 1, 0, SVGA3D_R8G8B8A8_TYPELESS},
        {"a copy format of another size", 2, 0, 1, 0, SVGA3D_R16G16B16A16_FLOAT},
        {"no copy format", 2, 0, 1, 0, SVGA3D_FORMAT_INVALID},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(resolve(r.dst, r.dst_sub, r.src, r.src_sub, r.format));
        EXPECT_EQ(read_back(2), aliased);
    }

    ASSERT_TRUE(resolve(2, 0, 1, 0));
    const std::vector<uint8_t> got = read_back(2);
    EXPECT_EQ(page(kMobPage)[kW * kH * 4], 0xEE) << "nothing past the subresource";

    VkReference ref;
    ASSERT_TRUE(ref.ok());
    std::vector<uint32_t> vs_code, ps_code;
    ASSERT_TRUE(dxbc_fixture_spirv("vs_passthrough", zuvo_d3d::ShaderStage::vertex, &vs_code));
    ASSERT_TRUE(dxbc_fixture_spirv("ps_colour", zuvo_d3d::ShaderStage::pixel, &ps_code));
    ReferenceDraw d;
    d.vs = &vs_code;
    d.ps = &ps_code;
    d.width = kW;
    d.height = kH;
    d.target.resize(kW * kH * 4);
    d.vertices.resize(tri.size() * sizeof(Vertex));
    memcpy(d.vertices.data(), tri.data(), d.vertices.size());
    d.stride = sizeof(Vertex);
    d.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                    {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
    d.vertex_count = uint32_t(tri.size());
    d.samples = 4;
    std::copy_n(kGrey, 4, d.ms_clear.float32);
    const std::vector<uint8_t> want = ref.draw(d);
    EXPECT_EQ(got, want);
    EXPECT_NE(got, aliased) << "the edges blend the four samples";
}

} // namespace
#endif
