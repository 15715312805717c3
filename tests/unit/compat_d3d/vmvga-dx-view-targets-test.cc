// Views a guest names in its object tables, described by the SVGA DX layer
// and cleared or sampled on the device: each clear touches exactly the
// subresources (and, in a volume, the depth slices) the guest's entry
// names, and each sample reads the one the entry names, which the test
// works out from the entry itself. Every subresource is read back and
// compared with that model.
#include "d3d-test-util.h"
#include "dxbc-fixtures.h"
#include "hw/display/svga3d/dx/objects.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace
{
// The device's view descriptions of the DX layer's, as the published
// unions lay them out.
D3D11_RENDER_TARGET_VIEW_DESC device_rtv(const VMSVGA3DD3D10RTVDesc &d)
{
    // Zeroing first matters because only one arm of the description's union is filled below;
    // whatever the chosen arm doesn't set stays 0 when the device reads it.
    D3D11_RENDER_TARGET_VIEW_DESC out = {};
    out.Format = DXGI_FORMAT(d.format);
    out.ViewDimension = D3D11_RTV_DIMENSION(d.view_dimension);
    // The arms share storage, and the device reads the one its ViewDimension selects, so the arm
    // written here has to follow the same dimension value. For a volume the last two values count
    // depth slices, not array layers.
    switch (d.view_dimension) {
    case D3D11_RTV_DIMENSION_TEXTURE2D:
        out.Texture2D.MipSlice = d.mip_slice;
        break;
    case D3D11_RTV_DIMENSION_TEXTURE2DARRAY:
        out.Texture2DArray = {d.mip_slice, d.first_array_slice, d.array_size};
        break;
    case D3D11_RTV_DIMENSION_TEXTURE3D:
        out.Texture3D = {d.mip_slice, d.first_w_slice, d.w_size};
        break;
    default:
        // This failure doesn't stop the test: the description goes back with its dimension set and
        // its union zeroed, and the failure marks the conversion as the cause of whatever the
        // device then answers.
        ADD_FAILURE() << "dimension " << d.view_dimension;
    }
    return out;
}

// The depth-stencil counterpart of device_rtv, which also carries the view flags across. A
// dimension other than the two handled here is reported by the EXPECT but still filled in as a
// plain 2D view, so the caller runs on with the test already marked as failed.
D3D11_DEPTH_STENCIL_VIEW_DESC device_dsv(const VMSVGA3DD3D10DSVDesc &d)
{
    D3D11_DEPTH_STENCIL_VIEW_DESC out = {};
    out.Format = DXGI_FORMAT(d.format);
    out.ViewDimension = D3D11_DSV_DIMENSION(d.view_dimension);
    out.Flags = d.flags;
    if (d.view_dimension == D3D11_DSV_DIMENSION_TEXTURE2DARRAY) {
        out.Texture2DArray = {d.mip_slice, d.first_array_slice, d.array_size};
    } else {
        EXPECT_EQ(d.view_dimension, D3D11_DSV_DIMENSION_TEXTURE2D);
        out.Texture2D.MipSlice = d.mip_slice;
    }
    return out;
}

// Shared helpers for the view tests; the device and context come from the base fixture. The tests
// make a texture, clear or sample it through one view, then compare what comes back with a model
// indexed by subresource number.
class VmvgaDXViewTargetsTest : public D3D11Test
{
  protected:
    // Every subresource of RESOURCE (MIPS x LAYERS, W x H x D at mip 0),
    // tightly packed, in subresource order.
    std::vector<std::vector<uint8_t>> read_all(ID3D11Resource *resource, bool volume,
                                               DXGI_FORMAT format, uint32_t w, uint32_t h,
                                               uint32_t d, uint32_t mips, uint32_t layers,
                                               uint32_t bpp)
    {
        // The CPU can't map a default-usage texture, so the contents go through a staging copy.
        // CopyResource needs the same dimensions, format, mip count and layer count on both sides,
        // so the caller's arguments must describe the resource exactly.
        ID3D11Resource *staging = nullptr;
        if (volume) {
            D3D11_TEXTURE3D_DESC td = {
                w, h, d, mips, format, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0};
            EXPECT_EQ(device->CreateTexture3D(&td, nullptr, (ID3D11Texture3D **)&staging), S_OK);
        } else {
            // The staging texture is a plain 2D array even when the source is a cube texture: the
            // cube's faces are ordinary layers, and they line up one to one for the copy.
            D3D11_TEXTURE2D_DESC td = {
                w, h, mips, layers, format, {1, 0}, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ,
                0};
            EXPECT_EQ(device->CreateTexture2D(&td, nullptr, (ID3D11Texture2D **)&staging), S_OK);
        }
        std::vector<std::vector<uint8_t>> out;
        if (!staging) {
            return out;
        }
        context->CopyResource(staging, resource);
        // Layers outside and mips inside give Direct3D's own numbering, layer * mips + mip, so a
        // position in the result is the subresource index the models use. With 3 mips, layer 2 at
        // mip 1 is entry 7.
        for (uint32_t layer = 0; layer < layers; layer++) {
            for (uint32_t mip = 0; mip < mips; mip++) {
                // Each mip halves the size and stops at 1. An 8 x 8 x 4 volume at mip 1 is 4 x 4 x
                // 2; array layers don't shrink, so for a 2D texture the depth stays 1.
                uint32_t mw = std::max(1u, w >> mip), mh = std::max(1u, h >> mip);
                uint32_t md = volume ? std::max(1u, d >> mip) : 1;
                D3D11_MAPPED_SUBRESOURCE m = {};
                EXPECT_EQ(context->Map(staging, layer * mips + mip, D3D11_MAP_READ, 0, &m), S_OK);
                std::vector<uint8_t> bytes;
                // After a failed Map pData is still null from the zeroed struct, so this entry
                // stays empty. It is pushed all the same, which keeps later entries at their right
                // index and lets the callers' size checks catch the gap.
                for (uint32_t z = 0; m.pData && z < md; z++) {
                    for (uint32_t y = 0; y < mh; y++) {
                        // The driver may pad rows and slices, so the source steps by RowPitch and
                        // DepthPitch while only the mw * bpp meaningful bytes are kept. Callers
                        // can then compare bytes without knowing the pitches.
                        const uint8_t *row = static_cast<const uint8_t *>(m.pData) +
                                             size_t(z) * m.DepthPitch + size_t(y) * m.RowPitch;
                        bytes.insert(bytes.end(), row, row + size_t(mw) * bpp);
                    }
                }
                context->Unmap(staging, layer * mips + mip);
                out.push_back(bytes);
            }
        }
        staging->Release();
        return out;
    }
    // Makes a square, single-sampled texture in default usage. The result is null if creation
    // fails, so callers assert on it before use, and they release it.
    ID3D11Texture2D *array_texture(DXGI_FORMAT format, uint32_t size, uint32_t mips,
                                   uint32_t layers, UINT bind, UINT misc)
    {
        D3D11_TEXTURE2D_DESC td = {size, size, mips, layers, format, {1, 0}, D3D11_USAGE_DEFAULT,
                                   bind, 0,    misc};
        ID3D11Texture2D *t = nullptr;
        EXPECT_EQ(device->CreateTexture2D(&td, nullptr, &t), S_OK);
        return t;
    }
};

const float kRed[4] = {1, 0, 0, 1};
// What kRed becomes in R8G8B8A8_UNORM: 1.0 is stored as 255 and 0 as 0, in R, G, B, A byte order.
const uint8_t kRedBytes[4] = {255, 0, 0, 255};

// Whether each subresource is all zero or all the clear colour, as CLEARED.
void expect_cleared(const std::vector<std::vector<uint8_t>> &subs, const std::vector<bool> &cleared)
{
    // The sizes are compared first because the loop indexes both vectors with the same i. A fatal
    // assertion here leaves only this helper; the calling test goes on to release its objects.
    ASSERT_EQ(subs.size(), cleared.size());
    for (size_t i = 0; i < subs.size(); i++) {
        ASSERT_FALSE(subs[i].empty()) << i;
        for (size_t b = 0; b < subs[i].size(); b++) {
            uint8_t want = cleared[i] ? kRedBytes[b % 4] : 0;
            ASSERT_EQ(subs[i][b], want) << "subresource " << i << " byte " << b;
        }
    }
}

TEST_F(VmvgaDXViewTargetsTest, RenderTargetOnOneSliceAndMipOfAnArray)
{
    if (!device) {
        GTEST_SKIP() << "no device";
    }
    constexpr uint32_t kMips = 3, kLayers = 4;
    ID3D11Texture2D *t =
        array_texture(DXGI_FORMAT_R8G8B8A8_UNORM, 8, kMips, kLayers, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(t, nullptr);
    SVGACOTableDXRTViewEntry e = {1, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, {}, {}};
    // Mip 1, first slice 2, one slice. Neither index is 0, so a description that dropped or
    // swapped them would clear a different subresource and fail the model.
    e.desc.tex = {1, 2, 1};
    VMSVGA3DD3D10RTVDesc desc;
    ASSERT_EQ(vmsvga3d_d3d10_rtv_desc(&e, kLayers, 1, &desc), VMSVGA3D_D3D10_LEVEL_10_0);
    D3D11_RENDER_TARGET_VIEW_DESC rd = device_rtv(desc);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(t, &rd, &rtv), S_OK);
    context->ClearRenderTargetView(rtv, kRed);
    std::vector<bool> model(kMips * kLayers, false);
    // Slice 2 at mip 1 is 2 * 3 + 1 = 7, the only one of the 12 subresources expected to turn red.
    model[2 * kMips + 1] = true;
    expect_cleared(read_all(t, false, DXGI_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, kMips, kLayers, 4),
                   model);
    rtv->Release();
    t->Release();
}

TEST_F(VmvgaDXViewTargetsTest, CubeRenderTargetCoversTheSixFacesOfItsMip)
{
    if (!device) {
        GTEST_SKIP() << "no device";
    }
    // Twelve layers make two cubes, so the test can tell a view of one cube's six faces from a
    // view of the whole array.
    constexpr uint32_t kMips = 2, kLayers = 12;
    ID3D11Texture2D *t = array_texture(DXGI_FORMAT_R8G8B8A8_UNORM, 4, kMips, kLayers,
                                       D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                                       D3D11_RESOURCE_MISC_TEXTURECUBE);
    ASSERT_NE(t, nullptr);
    // The entry's own slices (3, 1) name no faces: the first cube's six do.
    SVGACOTableDXRTViewEntry e = {1, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURECUBE, {}, {}};
    e.desc.tex = {1, 3, 1};
    VMSVGA3DD3D10RTVDesc desc;
    ASSERT_EQ(vmsvga3d_d3d10_rtv_desc(&e, kLayers, 1, &desc), VMSVGA3D_D3D10_LEVEL_10_0);
    D3D11_RENDER_TARGET_VIEW_DESC rd = device_rtv(desc);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(t, &rd, &rtv), S_OK);
    context->ClearRenderTargetView(rtv, kRed);
    std::vector<bool> model(kMips * kLayers, false);
    for (uint32_t face = 0; face < 6; face++) {
        // With two mips this marks entries 1, 3, 5, 7, 9 and 11. Mip 0 of these faces and both
        // mips of layers 6 to 11 must stay zero.
        model[face * kMips + 1] = true;
    }
    expect_cleared(read_all(t, false, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, kMips, kLayers, 4),
                   model);
    rtv->Release();
    t->Release();
}

// The view names slice 2 only, as the description tests show: its clear
// leaves the other slices and the other level alone.
TEST_F(VmvgaDXViewTargetsTest, RenderTargetOnOneDepthSliceOfAVolume)
{
    if (!device) {
        GTEST_SKIP() << "no device";
    }
    constexpr uint32_t kSize = 8, kDepth = 4, kMips = 2;
    D3D11_TEXTURE3D_DESC td = {kSize,
                               kSize,
                               kDepth,
                               kMips,
                               DXGI_FORMAT_R8G8B8A8_UNORM,
                               D3D11_USAGE_DEFAULT,
                               D3D11_BIND_RENDER_TARGET,
                               0,
                               0};
    ID3D11Texture3D *t = nullptr;
    ASSERT_EQ(device->CreateTexture3D(&td, nullptr, &t), S_OK);
    SVGACOTableDXRTViewEntry e = {1, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE3D, {}, {}};
    // Mip 0, first depth slice 2, one slice.
    e.desc.tex3D = {0, 2, 1};
    VMSVGA3DD3D10RTVDesc desc;
    ASSERT_EQ(vmsvga3d_d3d10_rtv_desc(&e, 1, 1, &desc), VMSVGA3D_D3D10_LEVEL_10_0);
    D3D11_RENDER_TARGET_VIEW_DESC rd = device_rtv(desc);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(t, &rd, &rtv), S_OK);
    context->ClearRenderTargetView(rtv, kRed);
    std::vector<std::vector<uint8_t>> subs =
        read_all(t, true, DXGI_FORMAT_R8G8B8A8_UNORM, kSize, kSize, kDepth, kMips, 1, 4);
    // A volume's subresources are its mips alone; the depth slices lie one after another inside
    // each. That is why the slice has to be checked by byte offset below and not by subresource
    // index.
    ASSERT_EQ(subs.size(), size_t(kMips));
    // One slice is 8 * 8 * 4 = 256 bytes and mip 0 holds four, 1024 in all. Slice 2 is therefore
    // bytes 512 to 767, where b / slice is 2.
    const size_t slice = kSize * kSize * 4;
    ASSERT_EQ(subs[0].size(), slice * kDepth);
    for (size_t b = 0; b < subs[0].size(); b++) {
        uint8_t want = b / slice == 2 ? kRedBytes[b % 4] : 0;
        ASSERT_EQ(subs[0][b], want) << "byte " << b;
    }
    expect_cleared({subs[1]}, {false});
    rtv->Release();
    t->Release();
}

TEST_F(VmvgaDXViewTargetsTest, DepthStencilOnOneSliceOfAnArray)
{
    if (!device) {
        GTEST_SKIP() << "no device";
    }
    constexpr uint32_t kLayers = 3;
    ID3D11Texture2D *t =
        array_texture(DXGI_FORMAT_D32_FLOAT, 8, 1, kLayers, D3D11_BIND_DEPTH_STENCIL, 0);
    ASSERT_NE(t, nullptr);
    SVGACOTableDXDSViewEntry e = {
        1, SVGA3D_D32_FLOAT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, kLayers, 0, 0, 0, 0};
    VMSVGA3DD3D10DSVDesc desc;
    ID3D11DepthStencilView *all = nullptr, *one = nullptr;
    ASSERT_EQ(vmsvga3d_d3d10_dsv_desc(&e, kLayers, 1, &desc), VMSVGA3D_D3D10_LEVEL_10_0);
    D3D11_DEPTH_STENCIL_VIEW_DESC dd = device_dsv(desc);
    ASSERT_EQ(device->CreateDepthStencilView(t, &dd, &all), S_OK);
    // The whole array is set to 1.0 first, so every slice has a known value before the narrow
    // clear. The order counts: run second, this clear would wipe out the 0.25 the test looks for.
    context->ClearDepthStencilView(all, D3D11_CLEAR_DEPTH, 1.0f, 0);
    // The same entry is narrowed to slice 1 and described again, so the two views differ only in
    // the slices they name.
    e.firstArraySlice = 1;
    e.arraySize = 1;
    ASSERT_EQ(vmsvga3d_d3d10_dsv_desc(&e, kLayers, 1, &desc), VMSVGA3D_D3D10_LEVEL_10_0);
    dd = device_dsv(desc);
    ASSERT_EQ(device->CreateDepthStencilView(t, &dd, &one), S_OK);
    context->ClearDepthStencilView(one, D3D11_CLEAR_DEPTH, 0.25f, 0);
    std::vector<std::vector<uint8_t>> subs =
        read_all(t, false, DXGI_FORMAT_D32_FLOAT, 8, 8, 1, 1, kLayers, 4);
    ASSERT_EQ(subs.size(), size_t(kLayers));
    for (uint32_t layer = 0; layer < kLayers; layer++) {
        ASSERT_EQ(subs[layer].size(), 8u * 8u * 4u);
        for (size_t i = 0; i < 64; i++) {
            float depth;
            memcpy(&depth, &subs[layer][i * 4], 4);
            // Both depths are exact in binary floating point and D32_FLOAT stores them unchanged,
            // so plain equality is enough.
            ASSERT_EQ(depth, layer == 1 ? 0.25f : 1.0f) << "slice " << layer << " texel " << i;
        }
    }
    one->Release();
    all->Release();
    t->Release();
}

D3D11_SHADER_RESOURCE_VIEW_DESC device_srv(const VMSVGA3DD3D10SRVDesc &d)
{
    D3D11_SHADER_RESOURCE_VIEW_DESC out = {};
    out.Format = DXGI_FORMAT(d.format);
    out.ViewDimension = D3D11_SRV_DIMENSION(d.view_dimension);
    // One assignment serves both dimensions because their union arms are four UINTs in matching
    // order. For a cube array the last two are read as the first face and the number of cubes, so
    // there array_size has to count cubes, not faces.
    if (d.view_dimension == D3D11_SRV_DIMENSION_TEXTURE2DARRAY ||
        d.view_dimension == D3D11_SRV_DIMENSION_TEXTURECUBEARRAY) {
        out.Texture2DArray = {d.most_detailed_mip, d.mip_levels, d.first_array_slice, d.array_size};
    } else {
        ADD_FAILURE() << "dimension " << d.view_dimension;
    }
    return out;
}

// The colour every texel of subresource INDEX starts as.
std::array<uint8_t, 4> subresource_colour(uint32_t index)
{
    // Red alone tells the subresources apart: it rises by 20 each time and reaches only 230 at
    // index 11, the highest used here. Blue wraps at 256, so index 9 gives {190, 115, 77, 255}.
    return {uint8_t(10 + 20 * index), uint8_t(250 - 15 * index), uint8_t(index * 37), 255};
}

// A full-target quad of one texture coordinate, sampled with a point
// sampler through VIEW by fixture pixel shader PS_NAME; the target after.
class VmvgaDXViewSamplingTest : public VmvgaDXViewTargetsTest
{
  protected:
    // Returns an empty vector if one of the objects the draw needs can't be made, which
    // expect_every_pixel rejects. The view stays the caller's and isn't released here.
    std::vector<uint8_t> sample_through(ID3D11ShaderResourceView *view, const char *ps_name,
                                        const float coordinate[4])
    {
        constexpr uint32_t kSize = 8;
        ID3D11Texture2D *rt = texture(DXGI_FORMAT_R8G8B8A8_UNORM, kSize, kSize, D3D11_USAGE_DEFAULT,
                                      D3D11_BIND_RENDER_TARGET, 0);
        ID3D11RenderTargetView *rtv = nullptr;
        EXPECT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
        ID3D11VertexShader *vs = nullptr;
        ID3D11PixelShader *unused = nullptr, *ps = nullptr;
        // Only the vertex shader of this pair is wanted; the pixel shader that comes with it is
        // never bound, just released at the end.
        passthrough(device, &vs, &unused);
        const std::vector<uint8_t> &code = dxbc_fixture(ps_name).dxbc;
        EXPECT_EQ(device->CreatePixelShader(code.data(), code.size(), nullptr, &ps), S_OK);
        ID3D11InputLayout *layout = nullptr;
        vertex_layout(device, &layout);
        std::vector<Vertex> quad;
        // Two clockwise triangles, the default front-facing order, that together cover clip space
        // from -1 to 1 and so every pixel of the target.
        const float corners[6][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, 1}, {1, -1}, {-1, -1}};
        for (const auto &c : corners) {
            Vertex v = {{c[0], c[1], 0, 1}, {}};
            // The coordinate travels in the vertex colour. All six vertices carry the same one, so
            // interpolation leaves it unchanged and every pixel samples the same point.
            std::copy_n(coordinate, 4, v.colour);
            quad.push_back(v);
        }
        D3D11_BUFFER_DESC bd = {UINT(quad.size() * sizeof(Vertex)),
                                D3D11_USAGE_DEFAULT,
                                D3D11_BIND_VERTEX_BUFFER,
                                0,
                                0,
                                0};
        D3D11_SUBRESOURCE_DATA init = {quad.data(), 0, 0};
        ID3D11Buffer *vb = nullptr;
        EXPECT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
        // Point filtering returns a single texel with no blending, so the result can be compared
        // byte for byte with that subresource's colour.
        D3D11_SAMPLER_DESC sd = {0, 3, 3, 3, 0, 1, 1, {}, 0, 1000.0f};
        ID3D11SamplerState *sampler = nullptr;
        EXPECT_EQ(device->CreateSamplerState(&sd, &sampler), S_OK);
        std::vector<uint8_t> out;
        if (rtv && vs && ps && layout && vb && sampler) {
            bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, float(kSize),
                       float(kSize));
            context->PSSetShaderResources(0, 1, &view);
            context->PSSetSamplers(0, 1, &sampler);
            context->Draw(6, 0);
            out = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, kSize, kSize, 4);
            // Unbinds the view, target and shaders, so the context no longer holds references to
            // the objects released below and a second call starts from default state.
            context->ClearState();
        }
        for (IUnknown *u :
             std::initializer_list<IUnknown *>{sampler, vb, layout, ps, unused, vs, rtv, rt}) {
            if (u) {
                u->Release();
            }
        }
        return out;
    }
    // A texture of LAYERS x MIPS subresources (SIZE square at mip 0), each
    // of its own colour.
    ID3D11Texture2D *coloured(uint32_t size, uint32_t mips, uint32_t layers, UINT misc)
    {
        // This owns the bytes that init only points at, so it has to stay alive until
        // CreateTexture2D has read them.
        std::vector<std::vector<uint8_t>> texels;
        std::vector<D3D11_SUBRESOURCE_DATA> init;
        for (uint32_t i = 0; i < mips * layers; i++) {
            // Mips vary fastest in subresource order, so i % mips is the mip level. With size 4
            // and two mips, i = 5 is layer 2 at mip 1, 2 texels wide.
            uint32_t w = std::max(1u, size >> (i % mips));
            std::vector<uint8_t> t(size_t(w) * w * 4);
            for (size_t b = 0; b < t.size(); b++) {
                t[b] = subresource_colour(i)[b % 4];
            }
            texels.push_back(std::move(t));
        }
        for (uint32_t i = 0; i < mips * layers; i++) {
            uint32_t w = std::max(1u, size >> (i % mips));
            init.push_back({texels[i].data(), w * 4, w * w * 4});
        }
        D3D11_TEXTURE2D_DESC td = {size,
                                   size,
                                   mips,
                                   layers,
                                   DXGI_FORMAT_R8G8B8A8_UNORM,
                                   {1, 0},
                                   D3D11_USAGE_DEFAULT,
                                   D3D11_BIND_SHADER_RESOURCE,
                                   0,
                                   misc};
        ID3D11Texture2D *t = nullptr;
        EXPECT_EQ(device->CreateTexture2D(&td, init.data(), &t), S_OK);
        return t;
    }
};

void expect_every_pixel(const std::vector<uint8_t> &image, std::array<uint8_t, 4> colour)
{
    // Without this check an empty image from a failed draw would pass, since the loop would have
    // nothing to compare.
    ASSERT_FALSE(image.empty());
    for (size_t b = 0; b < image.size(); b++) {
        ASSERT_EQ(image[b], colour[b % 4]) << "byte " << b;
    }
}

TEST_F(VmvgaDXViewSamplingTest, ShaderResourceOnOneSliceAndMipOfAnArray)
{
    if (!device) {
        GTEST_SKIP() << "no device";
    }
    constexpr uint32_t kMips = 2, kLayers = 3;
    ID3D11Texture2D *t = coloured(4, kMips, kLayers, 0);
    ASSERT_NE(t, nullptr);
    SVGACOTableDXSRViewEntry e = {1, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, {}, 0};
    // Mip 1, first slice 2, one mip, one slice. The guest's order puts the first slice before the
    // mip count, while the device's description has them the other way round.
    e.desc.tex = {1, 2, 1, 1};
    VMSVGA3DD3D10SRVDesc desc;
    ASSERT_EQ(vmsvga3d_d3d10_srv_desc(&e, kLayers, 1, &desc), VMSVGA3D_D3D10_LEVEL_10_0);
    D3D11_SHADER_RESOURCE_VIEW_DESC sd = device_srv(desc);
    ID3D11ShaderResourceView *srv = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(t, &sd, &srv), S_OK);
    // The slice part of the coordinate is 0 because it counts from the view's first slice, which
    // is slice 2 of the texture. The expected subresource is 2 * 2 + 1 = 5, coloured {110, 175,
    // 185, 255}.
    const float coordinate[4] = {0.5f, 0.5f, 0, 0};
    expect_every_pixel(sample_through(srv, "ps_texture_array", coordinate),
                       subresource_colour(2 * kMips + 1));
    srv->Release();
    t->Release();
}

TEST_F(VmvgaDXViewSamplingTest, CubeArrayShaderResourceOnTheSecondCube)
{
    if (!device) {
        GTEST_SKIP() << "no device";
    }
    constexpr uint32_t kLayers = 12;
    // With a single mip the subresource index is simply the face number, 0 to 11.
    ID3D11Texture2D *t = coloured(2, 1, kLayers, D3D11_RESOURCE_MISC_TEXTURECUBE);
    ASSERT_NE(t, nullptr);
    // Faces 6 to 11: the second cube, seen as the view's first.
    SVGACOTableDXSRViewEntry e = {1, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURECUBE, {}, 0};
    e.desc.tex = {0, 6, 1, 6};
    VMSVGA3DD3D10SRVDesc desc;
    // Cube array views came with Direct3D 10.1, so a higher level is expected here than in the
    // other tests.
    ASSERT_EQ(vmsvga3d_d3d10_srv_desc(&e, kLayers, 1, &desc), VMSVGA3D_D3D10_LEVEL_10_1);
    D3D11_SHADER_RESOURCE_VIEW_DESC sd = device_srv(desc);
    ID3D11ShaderResourceView *srv = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(t, &sd, &srv), S_OK);
    // Towards +X (face 0 of a cube) and -Y (face 3), of the view's cube 0.
    const float plus_x[4] = {1, 0.1f, 0.2f, 0}, minus_y[4] = {0.1f, -1, 0.2f, 0};
    // The component of largest magnitude picks the face. +X gives face 0 of the view's cube,
    // texture layer 6 + 0 = 6; -Y gives face 3, layer 9. A view that wrongly began at the first
    // cube would return the colours of layers 0 and 3.
    expect_every_pixel(sample_through(srv, "ps_texture_cube_array", plus_x), subresource_colour(6));
    expect_every_pixel(sample_through(srv, "ps_texture_cube_array", minus_y),
                       subresource_colour(9));
    srv->Release();
    t->Release();
}
} // namespace
