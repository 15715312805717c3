// SVGA3D surface formats as the host Direct3D 11 device knows them: the
// DXGI format and the lowest feature level the DX layer accepts each at,
// the typeless families, and the small format tests resource planning,
// views, copies and index buffers share. Pure functions.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/dx.h"

namespace dxgi = vmsvga_dxgi;

// Looks a guest format number up in one switch. A number with no case returns an empty result, and
// callers in this code recognise that by comparing min_level with VMSVGA3D_D3D10_LEVEL_INVALID, so
// they must test the level before they use dxgi_format.
VMSVGA3DD3D10Format vmsvga3d_d3d10_surface_format_map(uint32_t format)
{
    constexpr VMSVGA3DD3D10Level L10_0 = VMSVGA3D_D3D10_LEVEL_10_0;
    constexpr VMSVGA3DD3D10Level L10_1 = VMSVGA3D_D3D10_LEVEL_10_1;
    constexpr VMSVGA3DD3D10Level L11_0 = VMSVGA3D_D3D10_LEVEL_11_0;
    constexpr VMSVGA3DD3D10Level L11_1 = VMSVGA3D_D3D10_LEVEL_11_1;
// For formats whose guest and DXGI names match after the prefix: one token makes both the case
// label and the enumerator. The macro ends without a semicolon, which each use supplies.
#define SAME(name, level)                                                                          \
    case SVGA3D_##name:                                                                            \
        return                                                                                     \
        {                                                                                          \
            dxgi::name, level                                                                      \
        }
// For guest names that differ from the DXGI one. Several guest formats can land on one DXGI
// format, so the map cannot be run backwards to recover the guest's number.
#define AS(svga, dx, level)                                                                        \
    case SVGA3D_##svga:                                                                            \
        return                                                                                     \
        {                                                                                          \
            dxgi::dx, level                                                                        \
        }
    switch (format) {
        SAME(R32G32B32A32_TYPELESS, L10_0);
        SAME(R32G32B32A32_UINT, L10_0);
        SAME(R32G32B32A32_SINT, L10_0);
        SAME(R32G32B32_TYPELESS, L10_0);
        SAME(R32G32B32_FLOAT, L10_0);
        SAME(R32G32B32_UINT, L10_0);
        SAME(R32G32B32_SINT, L10_0);
        SAME(R16G16B16A16_TYPELESS, L10_0);
        SAME(R16G16B16A16_UINT, L10_0);
        SAME(R16G16B16A16_SNORM, L10_0);
        SAME(R16G16B16A16_SINT, L10_0);
        SAME(R32G32_TYPELESS, L10_0);
        SAME(R32G32_UINT, L10_0);
        SAME(R32G32_SINT, L10_0);
        SAME(R32G8X24_TYPELESS, L10_0);
        SAME(D32_FLOAT_S8X24_UINT, L10_0);
        SAME(R10G10B10A2_TYPELESS, L10_0);
        SAME(R10G10B10A2_UINT, L10_0);
        SAME(R11G11B10_FLOAT, L10_0);
        SAME(R8G8B8A8_TYPELESS, L10_0);
        SAME(R8G8B8A8_UNORM, L10_0);
        SAME(R8G8B8A8_UNORM_SRGB, L10_0);
        SAME(R8G8B8A8_UINT, L10_0);
        SAME(R8G8B8A8_SINT, L10_0);
        SAME(R16G16_TYPELESS, L10_0);
        SAME(R16G16_UINT, L10_0);
        SAME(R16G16_SINT, L10_0);
        SAME(R32_TYPELESS, L10_0);
        SAME(D32_FLOAT, L10_0);
        SAME(R32_UINT, L10_0);
        SAME(R32_SINT, L10_0);
        SAME(R24G8_TYPELESS, L10_0);
        SAME(D24_UNORM_S8_UINT, L10_0);
        SAME(R8G8_TYPELESS, L10_0);
        SAME(R8G8_UNORM, L10_0);
        SAME(R8G8_UINT, L10_0);
        SAME(R8G8_SINT, L10_0);
        SAME(R16_TYPELESS, L10_0);
        SAME(R16_UNORM, L10_0);
        SAME(R16_UINT, L10_0);
        SAME(R16_SNORM, L10_0);
        SAME(R16_SINT, L10_0);
        SAME(R8_TYPELESS, L10_0);
        SAME(R8_UNORM, L10_0);
        SAME(R8_UINT, L10_0);
        SAME(R8_SNORM, L10_0);
        SAME(R8_SINT, L10_0);
        SAME(R9G9B9E5_SHAREDEXP, L10_0);
        SAME(R8G8_B8G8_UNORM, L10_0);
        SAME(G8R8_G8B8_UNORM, L10_0);
        SAME(BC1_TYPELESS, L10_0);
        SAME(BC1_UNORM_SRGB, L10_0);
        SAME(BC2_TYPELESS, L10_0);
        SAME(BC2_UNORM_SRGB, L10_0);
        SAME(BC3_TYPELESS, L10_0);
        SAME(BC3_UNORM_SRGB, L10_0);
        SAME(BC4_TYPELESS, L10_0);
        SAME(BC4_SNORM, L10_0);
        SAME(BC5_TYPELESS, L10_0);
        SAME(BC5_SNORM, L10_0);
        SAME(R32G32B32A32_FLOAT, L10_0);
        SAME(R16G16B16A16_FLOAT, L10_0);
        SAME(R16G16B16A16_UNORM, L10_0);
        SAME(R32G32_FLOAT, L10_0);
        SAME(R10G10B10A2_UNORM, L10_0);
        SAME(R8G8B8A8_SNORM, L10_0);
        SAME(R16G16_FLOAT, L10_0);
        SAME(R16G16_UNORM, L10_0);
        SAME(R16G16_SNORM, L10_0);
        SAME(R32_FLOAT, L10_0);
        SAME(R8G8_SNORM, L10_0);
        SAME(R16_FLOAT, L10_0);
        SAME(D16_UNORM, L10_0);
        SAME(A8_UNORM, L10_0);
        SAME(BC1_UNORM, L10_0);
        SAME(BC2_UNORM, L10_0);
        SAME(BC3_UNORM, L10_0);
        SAME(BC4_UNORM, L10_0);
        SAME(BC5_UNORM, L10_0);

        // The level is more than a label: vmsvga3d_d3d10_input_layout_realize_live takes elements
        // up to 10.1 on any device generation, but those marked 11.0 or above only when the device
        // is a VGPU 11 one.
        SAME(R10G10B10_XR_BIAS_A2_UNORM, L10_1);
        SAME(B8G8R8A8_TYPELESS, L10_1);
        SAME(B8G8R8A8_UNORM, L10_1);
        SAME(B8G8R8A8_UNORM_SRGB, L10_1);
        SAME(B8G8R8X8_TYPELESS, L10_1);
        SAME(B8G8R8X8_UNORM, L10_1);
        SAME(B8G8R8X8_UNORM_SRGB, L10_1);
        SAME(B5G6R5_UNORM, L10_1);
        SAME(B5G5R5A1_UNORM, L10_1);
        SAME(BC6H_TYPELESS, L11_0);
        SAME(BC6H_UF16, L11_0);
        SAME(BC6H_SF16, L11_0);
        SAME(BC7_TYPELESS, L11_0);
        SAME(BC7_UNORM, L11_0);
        SAME(BC7_UNORM_SRGB, L11_0);
        SAME(YUY2, L11_0);
        SAME(NV12, L11_0);

        // X8R8G8B8 and A8R8G8B8 both become the format with alpha, as X1R5G5B5 and A1R5G5B5 do
        // below. After the mapping nothing tells whether the guest's top bits were alpha or
        // padding.
        AS(X8R8G8B8, B8G8R8A8_UNORM, L10_1);
        AS(A8R8G8B8, B8G8R8A8_UNORM, L10_1);
        AS(R5G6B5, B5G6R5_UNORM, L10_1);
        AS(X1R5G5B5, B5G5R5A1_UNORM, L10_1);
        AS(A1R5G5B5, B5G5R5A1_UNORM, L10_1);
        // The one entry at 11.1, and so the one format for which vmsvga3d_d3d11_surface_format
        // answers 11.1 instead of 11.0.
        AS(A4R4G4B4, B4G4R4A4_UNORM, L11_1);
        AS(Z_D16, D16_UNORM, L10_0);
        AS(Z_D24S8, D24_UNORM_S8_UINT, L10_0);
        AS(DXT1, BC1_UNORM, L10_0);
        // DXT2 and DXT3 share a block layout, as do DXT4 and DXT5. They differ only in whether
        // colour is premultiplied by alpha, which DXGI formats do not express.
        AS(DXT2, BC2_UNORM, L10_0);
        AS(DXT3, BC2_UNORM, L10_0);
        AS(DXT4, BC3_UNORM, L10_0);
        AS(DXT5, BC3_UNORM, L10_0);
        AS(BUMPU8V8, R8G8_SNORM, L10_0);
        AS(ARGB_S10E5, R16G16B16A16_FLOAT, L10_0);
        AS(ARGB_S23E8, R32G32B32A32_FLOAT, L10_0);
        AS(A2R10G10B10, R10G10B10A2_UNORM, L10_0);
        AS(V8U8, R8G8_SNORM, L10_0);
        AS(Q8W8V8U8, R8G8B8A8_SNORM, L10_0);
        AS(ALPHA8, A8_UNORM, L10_0);
        AS(R_S10E5, R16_FLOAT, L10_0);
        AS(R_S23E8, R32_FLOAT, L10_0);
        AS(RG_S10E5, R16G16_FLOAT, L10_0);
        AS(RG_S23E8, R32G32_FLOAT, L10_0);
        AS(Z_D24X8, D24_UNORM_S8_UINT, L10_0);
        AS(V16U16, R16G16_SNORM, L10_0);
        AS(G16R16, R16G16_UNORM, L10_0);
        AS(A16B16G16R16, R16G16B16A16_UNORM, L10_0);
        // These four name a single plane of a combined depth and stencil format. They are not
        // depth formats to vmsvga3d_d3d10_is_depth_stencil_format, so
        // vmsvga3d_d3d10_resource_format turns them into the typeless head of their family.
        AS(R32_FLOAT_X8X24, R32_FLOAT_X8X24_TYPELESS, L10_0);
        AS(X32_G8X24_UINT, X32_TYPELESS_G8X24_UINT, L10_0);
        AS(R24_UNORM_X8, R24_UNORM_X8_TYPELESS, L10_0);
        AS(X24_G8_UINT, X24_TYPELESS_G8_UINT, L10_0);
        AS(ATI1, BC4_UNORM, L10_0);
        AS(ATI2, BC5_UNORM, L10_0);
        AS(Z_DF16, D16_UNORM, L10_0);
        AS(Z_DF24, D24_UNORM_S8_UINT, L10_0);
        AS(Z_D24S8_INT, D24_UNORM_S8_UINT, L10_0);
    default:
        return {};
    }
#undef SAME
#undef AS
}

// Folds the D3D10 levels into the two a D3D11 device distinguishes: 10.0, 10.1 and 11.0 all give
// 11.0. R8G8B8A8_UNORM, listed at 10.0, therefore comes back as 11.0, while an unknown format
// keeps the invalid level.
VMSVGA3DD3D11Format vmsvga3d_d3d11_surface_format(uint32_t format)
{
    VMSVGA3DD3D10Format f = vmsvga3d_d3d10_surface_format_map(format);
    VMSVGA3DD3D11Level level = VMSVGA3D_D3D11_LEVEL_INVALID;
    if (f.min_level == VMSVGA3D_D3D10_LEVEL_11_1) {
        level = VMSVGA3D_D3D11_LEVEL_11_1;
    } else if (f.min_level != VMSVGA3D_D3D10_LEVEL_INVALID) {
        level = VMSVGA3D_D3D11_LEVEL_11_0;
    }
    return {f.dxgi_format, level};
}

// Takes a DXGI number, not a guest one. For example 29, R8G8B8A8_UNORM_SRGB, lies in the run 28 to
// 32 and gives R8G8B8A8_TYPELESS. A format without a family, or one that is already typeless,
// comes back unchanged, so applying this twice does no more than applying it once.
uint32_t vmsvga3d_d3d10_typeless_format(uint32_t f)
{
    // Families are runs of consecutive numbers headed by their typeless
    // member, except where noted.
    struct Family {
        // Both ends are inclusive, and the typeless head itself lies just before first.
        uint32_t typeless, first, last;
    };
    // The runs do not overlap, so their order is free. They do contain the depth formats,
    // D32_FLOAT being 40 and D16_UNORM 55, so a caller that wants depth kept typed must test for
    // it first. A8_UNORM, 65, stays outside the R8 run, which ends at 64.
    static constexpr Family kFamilies[] = {
        {dxgi::R32G32B32A32_TYPELESS, 2, 4},   {dxgi::R32G32B32_TYPELESS, 6, 8},
        {dxgi::R16G16B16A16_TYPELESS, 10, 14}, {dxgi::R32G32_TYPELESS, 16, 18},
        {dxgi::R32G8X24_TYPELESS, 20, 22},     {dxgi::R10G10B10A2_TYPELESS, 24, 25},
        {dxgi::R8G8B8A8_TYPELESS, 28, 32},     {dxgi::R16G16_TYPELESS, 34, 38},
        {dxgi::R32_TYPELESS, 40, 43},          {dxgi::R24G8_TYPELESS, 45, 47},
        {dxgi::R8G8_TYPELESS, 49, 52},         {dxgi::R16_TYPELESS, 54, 59},
        {dxgi::R8_TYPELESS, 61, 64},           {dxgi::BC1_TYPELESS, 71, 72},
        {dxgi::BC2_TYPELESS, 74, 75},          {dxgi::BC3_TYPELESS, 77, 78},
        {dxgi::BC4_TYPELESS, 80, 81},          {dxgi::BC5_TYPELESS, 83, 84},
        {dxgi::BC6H_TYPELESS, 95, 96},         {dxgi::BC7_TYPELESS, 98, 99},
    };
    for (const Family &fam : kFamilies) {
        if (f >= fam.first && f <= fam.last) {
            return fam.typeless;
        }
    }
    // The BGRA families are not contiguous.
    switch (f) {
    // The A8 and X8 members interleave: 87 is B8G8R8A8_UNORM, 88 is B8G8R8X8_UNORM and 91 is
    // B8G8R8A8_UNORM_SRGB. A run from 87 to 91 would pull in the wrong family.
    case dxgi::B8G8R8A8_UNORM:
    case dxgi::B8G8R8A8_UNORM_SRGB:
        return dxgi::B8G8R8A8_TYPELESS;
    case dxgi::B8G8R8X8_UNORM:
    case dxgi::B8G8R8X8_UNORM_SRGB:
        return dxgi::B8G8R8X8_TYPELESS;
    default:
        return f;
    }
}

// Tests a DXGI number against the uncompressed sRGB formats, each four bytes a pixel. The
// block-compressed sRGB formats answer false.
bool vmsvga3d_d3d10_is_srgb_format(uint32_t f)
{
    return f == dxgi::R8G8B8A8_UNORM_SRGB || f == dxgi::B8G8R8A8_UNORM_SRGB ||
           f == dxgi::B8G8R8X8_UNORM_SRGB;
}

// Expects a DXGI number. The guest's Z_ formats have to go through the format map before they are
// tested here.
bool vmsvga3d_d3d10_is_depth_stencil_format(uint32_t f)
{
    return f == dxgi::D32_FLOAT_S8X24_UINT || f == dxgi::D32_FLOAT ||
           f == dxgi::D24_UNORM_S8_UINT || f == dxgi::D16_UNORM;
}

// Gives the format to create the resource itself with. Typeless storage lets views of different
// types in one family, such as UNORM and UNORM_SRGB, share a resource. The flags argument is
// unnamed and has no influence on the result. Zero, DXGI's unknown format, reports a guest format
// the map does not know.
uint32_t vmsvga3d_d3d10_resource_format(uint32_t format, SVGA3dSurfaceAllFlags)
{
    VMSVGA3DD3D10Format f = vmsvga3d_d3d10_surface_format_map(format);
    if (f.min_level == VMSVGA3D_D3D10_LEVEL_INVALID) {
        return 0;
    }
    // This has to come before the family lookup, whose runs include these formats:
    // D24_UNORM_S8_UINT would otherwise become R24G8_TYPELESS.
    if (vmsvga3d_d3d10_is_depth_stencil_format(f.dxgi_format)) {
        return f.dxgi_format;
    }
    return vmsvga3d_d3d10_typeless_format(f.dxgi_format);
}

// Both outputs are required, and they are written only on success. A caller that reads them after
// a failure, as the trace in vmsvga3d_d3d10_pipeline_index_buffer_live does with the format, must
// set them beforehand.
VMSVGA3DD3D10Level vmsvga3d_d3d10_index_format(uint32_t format, uint32_t *dxgi_format,
                                               uint32_t *bytes_per_index)
{
    if (!dxgi_format || !bytes_per_index) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    VMSVGA3DD3D10Format f = vmsvga3d_d3d10_surface_format_map(format);
    uint32_t bytes;
    // The match is on the exact type and not on the size: R16_UNORM is also two bytes wide but is
    // refused.
    if (f.min_level == VMSVGA3D_D3D10_LEVEL_INVALID) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    } else if (f.dxgi_format == dxgi::R16_UINT) {
        bytes = 2;
    } else if (f.dxgi_format == dxgi::R32_UINT) {
        bytes = 4;
    } else {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *dxgi_format = f.dxgi_format;
    *bytes_per_index = bytes;
    return f.min_level;
}
