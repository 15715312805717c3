// View entries into the device's view descriptions: the four dimension
// enumerations, the array, multisample and cube rules by the surface's own
// counts, the levels (cube arrays, read-only depth, extended buffers), and
// formats; then the ranges a view names checked against its surface.
#include "hw/display/svga3d/dx/objects.h"
#include "compat/win32/d3d11.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
namespace v = vmsvga_d3d11_view;

// Hand-built view entries go through the vgpu10 and vgpu11 translators, and the returned device
// level and filled description are compared with literal tables. The level doubles as the verdict:
// zero means refused, anything else names the level the view needs. Small entry builders and
// tables give neighbouring fields different values, so a swapped or stale field shows. Later tests
// follow an entry through define, plan and destroy, then check view ranges against a fake surface
// that holds only counts and sizes.
TEST(VmvgaDXViews, DimensionEnumerationsArePinned)
{
    struct Pin {
        const char *name;
        uint32_t ours, published;
    };
    // The name is carried only to label a failure, since the numbers alone would not tell which of
    // the four enumerations broke.
    const Pin pins[] = {
        {"SRV_BUFFER", v::SRV_BUFFER, D3D11_SRV_DIMENSION_BUFFER},
        {"SRV_TEXTURE1D", v::SRV_TEXTURE1D, D3D11_SRV_DIMENSION_TEXTURE1D},
        {"SRV_TEXTURE1DARRAY", v::SRV_TEXTURE1DARRAY, D3D11_SRV_DIMENSION_TEXTURE1DARRAY},
        {"SRV_TEXTURE2D", v::SRV_TEXTURE2D, D3D11_SRV_DIMENSION_TEXTURE2D},
        {"SRV_TEXTURE2DARRAY", v::SRV_TEXTURE2DARRAY, D3D11_SRV_DIMENSION_TEXTURE2DARRAY},
        {"SRV_TEXTURE2DMS", v::SRV_TEXTURE2DMS, D3D11_SRV_DIMENSION_TEXTURE2DMS},
        {"SRV_TEXTURE2DMSARRAY", v::SRV_TEXTURE2DMSARRAY, D3D11_SRV_DIMENSION_TEXTURE2DMSARRAY},
        {"SRV_TEXTURE3D", v::SRV_TEXTURE3D, D3D11_SRV_DIMENSION_TEXTURE3D},
        {"SRV_TEXTURECUBE", v::SRV_TEXTURECUBE, D3D11_SRV_DIMENSION_TEXTURECUBE},
        {"SRV_TEXTURECUBEARRAY", v::SRV_TEXTURECUBEARRAY, D3D11_SRV_DIMENSION_TEXTURECUBEARRAY},
        {"SRV_BUFFEREX", v::SRV_BUFFEREX, D3D11_SRV_DIMENSION_BUFFEREX},
        {"RTV_BUFFER", v::RTV_BUFFER, D3D11_RTV_DIMENSION_BUFFER},
        {"RTV_TEXTURE1D", v::RTV_TEXTURE1D, D3D11_RTV_DIMENSION_TEXTURE1D},
        {"RTV_TEXTURE1DARRAY", v::RTV_TEXTURE1DARRAY, D3D11_RTV_DIMENSION_TEXTURE1DARRAY},
        {"RTV_TEXTURE2D", v::RTV_TEXTURE2D, D3D11_RTV_DIMENSION_TEXTURE2D},
        {"RTV_TEXTURE2DARRAY", v::RTV_TEXTURE2DARRAY, D3D11_RTV_DIMENSION_TEXTURE2DARRAY},
        {"RTV_TEXTURE2DMS", v::RTV_TEXTURE2DMS, D3D11_RTV_DIMENSION_TEXTURE2DMS},
        {"RTV_TEXTURE2DMSARRAY", v::RTV_TEXTURE2DMSARRAY, D3D11_RTV_DIMENSION_TEXTURE2DMSARRAY},
        {"RTV_TEXTURE3D", v::RTV_TEXTURE3D, D3D11_RTV_DIMENSION_TEXTURE3D},
        {"DSV_TEXTURE1D", v::DSV_TEXTURE1D, D3D11_DSV_DIMENSION_TEXTURE1D},
        {"DSV_TEXTURE1DARRAY", v::DSV_TEXTURE1DARRAY, D3D11_DSV_DIMENSION_TEXTURE1DARRAY},
        {"DSV_TEXTURE2D", v::DSV_TEXTURE2D, D3D11_DSV_DIMENSION_TEXTURE2D},
        {"DSV_TEXTURE2DARRAY", v::DSV_TEXTURE2DARRAY, D3D11_DSV_DIMENSION_TEXTURE2DARRAY},
        {"DSV_TEXTURE2DMS", v::DSV_TEXTURE2DMS, D3D11_DSV_DIMENSION_TEXTURE2DMS},
        {"DSV_TEXTURE2DMSARRAY", v::DSV_TEXTURE2DMSARRAY, D3D11_DSV_DIMENSION_TEXTURE2DMSARRAY},
        {"UAV_BUFFER", v::UAV_BUFFER, D3D11_UAV_DIMENSION_BUFFER},
        {"UAV_TEXTURE1D", v::UAV_TEXTURE1D, D3D11_UAV_DIMENSION_TEXTURE1D},
        {"UAV_TEXTURE1DARRAY", v::UAV_TEXTURE1DARRAY, D3D11_UAV_DIMENSION_TEXTURE1DARRAY},
        {"UAV_TEXTURE2D", v::UAV_TEXTURE2D, D3D11_UAV_DIMENSION_TEXTURE2D},
        {"UAV_TEXTURE2DARRAY", v::UAV_TEXTURE2DARRAY, D3D11_UAV_DIMENSION_TEXTURE2DARRAY},
        {"UAV_TEXTURE3D", v::UAV_TEXTURE3D, D3D11_UAV_DIMENSION_TEXTURE3D},
    };
    // The published numbers: the depth-stencil kind counts from 1 without a
    // buffer, the others share the shader-resource numbering.
    const uint32_t numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 2, 3, 4, 5,
                                6, 7, 8, 1, 2, 3, 4, 5, 6, 1,  2,  3, 4, 5, 8};
    // The two arrays are matched by index, so a pin added without its number, or the reverse, has
    // to stop the build rather than shift the comparisons.
    static_assert(std::size(pins) == std::size(numbers));
    for (size_t i = 0; i < std::size(pins); i++) {
        // Both sides are held to the literal number instead of to each other, so a failure shows
        // which of them moved.
        EXPECT_EQ(pins[i].ours, numbers[i]) << pins[i].name;
        EXPECT_EQ(pins[i].published, numbers[i]) << pins[i].name;
    }
}

SVGACOTableDXSRViewEntry srv(uint32_t dimension, uint32_t format = SVGA3D_R8G8B8A8_UNORM)
{
    // Zeroing first keeps the padding and the unused parts of the description defined for tests
    // that set only a few fields.
    SVGACOTableDXSRViewEntry e = {};
    e.sid = 1;
    e.format = format;
    e.resourceDimension = dimension;
    // In order: most detailed mip 2, first slice 3, mip count 4, array size 12. The values all
    // differ so that a mix-up is visible, and 12 is a multiple of six so the same entry can serve
    // as a cube array.
    e.desc.tex = {2, 3, 4, 12};
    return e;
}

TEST(VmvgaDXViews, ShaderResourceDescriptions)
{
    // The dimension is what the entry asks for; arrays and samples are the surface's own counts.
    // Together they select the view kind, so dimension 3 becomes 4, 5, 6 or 7 depending on the
    // counts.
    struct Case {
        uint32_t dimension, arrays, samples;
        uint32_t view;
        VMSVGA3DD3D10Level level;
        uint32_t mdm, mips, first, size;
    };
    // Fields a view kind has no use for are expected as zero, not copied from the entry.
    // Multisampled rows lose the mips 2 and 4 but keep slices 3 and 12 when arrayed; the single
    // cube and the volume keep the mips and lose the slices. Dimension 6 still reports a level,
    // with an empty view, while 0 and 7 are refused outright.
    const Case cases[] = {
        {2, 1, 1, 2, VMSVGA3D_D3D10_LEVEL_10_0, 2, 4, 0, 0},
        {2, 2, 1, 3, VMSVGA3D_D3D10_LEVEL_10_0, 2, 4, 3, 12},
        {3, 1, 1, 4, VMSVGA3D_D3D10_LEVEL_10_0, 2, 4, 0, 0},
        {3, 4, 1, 5, VMSVGA3D_D3D10_LEVEL_10_0, 2, 4, 3, 12},
        {3, 1, 4, 6, VMSVGA3D_D3D10_LEVEL_10_0, 0, 0, 0, 0},
        {3, 4, 4, 7, VMSVGA3D_D3D10_LEVEL_10_0, 0, 0, 3, 12},
        {4, 8, 1, 8, VMSVGA3D_D3D10_LEVEL_10_0, 2, 4, 0, 0},
        {5, 6, 1, 9, VMSVGA3D_D3D10_LEVEL_10_0, 2, 4, 0, 0},
        // Twelve elements: two cubes, which the first device level lacks.
        {5, 12, 1, 10, VMSVGA3D_D3D10_LEVEL_10_1, 2, 4, 3, 2},
        {6, 1, 1, 0, VMSVGA3D_D3D10_LEVEL_11_0, 0, 0, 0, 0},
        {0, 1, 1, 0, {}, 0, 0, 0, 0},
        {7, 1, 1, 0, {}, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SVGACOTableDXSRViewEntry e = srv(c.dimension);
        VMSVGA3DD3D10SRVDesc d;
        // A stale value planted in the output: reading back 0 below proves the translator clears
        // the description, also on the rows it refuses.
        d.num_elements = 99;
        EXPECT_EQ(vmsvga3d_d3d10_srv_desc(&e, c.arrays, c.samples, &d), c.level)
            << c.dimension << " " << c.arrays;
        EXPECT_EQ(d.view_dimension, c.view) << c.dimension << " " << c.arrays << " " << c.samples;
        EXPECT_EQ(d.most_detailed_mip, c.mdm);
        EXPECT_EQ(d.mip_levels, c.mips);
        EXPECT_EQ(d.first_array_slice, c.first);
        EXPECT_EQ(d.array_size, c.size);
        EXPECT_EQ(d.num_elements, 0u);
        // The format follows the level, not the view kind: dimension 6 has view 0 but a nonzero
        // level, so its format is still translated.
        EXPECT_EQ(d.format, c.level ? (uint32_t)DXGI_FORMAT_R8G8B8A8_UNORM : 0u);
    }
    // A buffer translates to an unknown format and is accepted all the same, so that format alone
    // must not be taken as a failure. The B4G4R4A4 entry below is the one refused for its format.
    SVGACOTableDXSRViewEntry buffer = srv(1, SVGA3D_BUFFER);
    buffer.desc.buffer.firstElement = 16;
    buffer.desc.buffer.numElements = 32;
    VMSVGA3DD3D10SRVDesc d;
    ASSERT_EQ(vmsvga3d_d3d10_srv_desc(&buffer, 1, 1, &d), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(d.view_dimension, 1u);
    EXPECT_EQ(d.format, (uint32_t)DXGI_FORMAT_UNKNOWN);
    EXPECT_EQ(d.first_element, 16u);
    EXPECT_EQ(d.num_elements, 32u);
    SVGACOTableDXSRViewEntry unmapped = srv(3, SVGA3D_B4G4R4A4_UNORM);
    EXPECT_EQ(vmsvga3d_d3d10_srv_desc(&unmapped, 1, 1, &d), 0);

    // vgpu11: the extended buffer with its flags; the rest as vgpu10 on the
    // vgpu11 scale.
    SVGACOTableDXSRViewEntry ex = srv(6, SVGA3D_R32_TYPELESS);
    ex.desc.bufferex = {4, 8, 1, 0};
    VMSVGA3DD3D11SRVDesc d1;
    ASSERT_EQ(vmsvga3d_d3d11_srv_desc(&ex, 1, 1, &d1), VMSVGA3D_D3D11_LEVEL_11_0);
    EXPECT_EQ(d1.view_dimension, v::SRV_BUFFEREX);
    // Each field gets its own decimal digit: 4 + 8 * 10 + 1 * 100 = 184, so one comparison covers
    // the first element, the count and the flags.
    EXPECT_EQ(d1.first_element + d1.num_elements * 10 + d1.flags * 100, 184u);
    SVGACOTableDXSRViewEntry cube = srv(5);
    // The cube array that needed 10.1 on the vgpu10 scale is simply 11.0 here. Its size is again
    // counted in cubes, 12 / 6 = 2.
    ASSERT_EQ(vmsvga3d_d3d11_srv_desc(&cube, 12, 1, &d1), VMSVGA3D_D3D11_LEVEL_11_0);
    EXPECT_EQ(d1.view_dimension, v::SRV_TEXTURECUBEARRAY);
    EXPECT_EQ(d1.array_size, 2u);
    // The same output held flags of 1 from the extended buffer, so zero shows they are cleared
    // between uses.
    EXPECT_EQ(d1.flags, 0u);
    EXPECT_EQ(vmsvga3d_d3d11_srv_desc(&unmapped, 1, 1, &d1), 0);
}

TEST(VmvgaDXViews, RenderTargetDescriptions)
{
    struct Case {
        uint32_t dimension, arrays, samples, view;
        uint32_t mip, first, size;
    };
    // The entry asks for mip 2, first slice 3 and size 4. Single-element rows drop the slices and
    // multisampled rows drop the mip. The cube rows ignore the requested 3 and 4 and give slices 0
    // to 5, even on a surface of twelve elements.
    const Case cases[] = {
        {2, 1, 1, 2, 2, 0, 0},
        {2, 3, 1, 3, 2, 3, 4},
        {3, 1, 1, 4, 2, 0, 0},
        {3, 3, 1, 5, 2, 3, 4},
        {3, 1, 2, 6, 0, 0, 0},
        {3, 3, 2, 7, 0, 3, 4},
        // A cube target is all six faces of its mip.
        {5, 6, 1, 5, 2, 0, 6},
        {5, 12, 1, 5, 2, 0, 6},
    };
    for (const Case &c : cases) {
        SVGACOTableDXRTViewEntry e = {1, SVGA3D_R8G8B8A8_UNORM, c.dimension, {}, {}};
        e.desc.tex = {2, 3, 4};
        VMSVGA3DD3D10RTVDesc d;
        ASSERT_EQ(vmsvga3d_d3d10_rtv_desc(&e, c.arrays, c.samples, &d), VMSVGA3D_D3D10_LEVEL_10_0)
            << c.dimension;
        EXPECT_EQ(d.view_dimension, c.view) << c.dimension << " " << c.arrays;
        EXPECT_EQ(d.mip_slice, c.mip) << c.dimension;
        EXPECT_EQ(d.first_array_slice, c.first) << c.dimension;
        EXPECT_EQ(d.array_size, c.size) << c.dimension;
    }
    SVGACOTableDXRTViewEntry volume = {1, SVGA3D_R8G8B8A8_UNORM, 4, {}, {}};
    volume.desc.tex3D = {1, 2, 3};
    VMSVGA3DD3D10RTVDesc d;
    ASSERT_EQ(vmsvga3d_d3d10_rtv_desc(&volume, 1, 1, &d), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(d.view_dimension, 8u);
    // Mip 1, first W slice 2 and W size 3 give 1 + 20 + 300 = 321.
    EXPECT_EQ(d.mip_slice + d.first_w_slice * 10 + d.w_size * 100, 321u);
    SVGACOTableDXRTViewEntry ex = {1, SVGA3D_R8G8B8A8_UNORM, 6, {}, {}};
    // The two translators disagree on purpose for dimension 6: vgpu10 names a level above its own,
    // while vgpu11 refuses the entry with 0. A caller cannot treat a nonzero vgpu10 result as
    // proof that the view was built.
    EXPECT_EQ(vmsvga3d_d3d10_rtv_desc(&ex, 1, 1, &d), VMSVGA3D_D3D10_LEVEL_11_0);
    EXPECT_EQ(vmsvga3d_d3d11_rtv_desc(&ex, 1, 1, &d), 0);
    ex.resourceDimension = 0;
    EXPECT_EQ(vmsvga3d_d3d10_rtv_desc(&ex, 1, 1, &d), 0);
    SVGACOTableDXRTViewEntry a4 = {1, SVGA3D_A8R8G8B8, 3, {}, {}};
    // The format can raise the level by itself: the view is a plain 2D one, yet this format needs
    // 10.1.
    EXPECT_EQ(vmsvga3d_d3d10_rtv_desc(&a4, 1, 1, &d), VMSVGA3D_D3D10_LEVEL_10_1);
    EXPECT_EQ(vmsvga3d_d3d11_rtv_desc(&a4, 1, 1, &d), VMSVGA3D_D3D11_LEVEL_11_0);
}

TEST(VmvgaDXViews, DepthStencilDescriptions)
{
    struct Case {
        uint32_t dimension, arrays, samples, flags, view;
        VMSVGA3DD3D10Level level;
    };
    const Case cases[] = {
        {2, 1, 1, 0, 1, VMSVGA3D_D3D10_LEVEL_10_0},
        {2, 2, 1, 0, 2, VMSVGA3D_D3D10_LEVEL_10_0},
        {3, 1, 1, 0, 3, VMSVGA3D_D3D10_LEVEL_10_0},
        {3, 2, 1, 0, 4, VMSVGA3D_D3D10_LEVEL_10_0},
        {3, 1, 4, 0, 5, VMSVGA3D_D3D10_LEVEL_10_0},
        {3, 2, 4, 0, 6, VMSVGA3D_D3D10_LEVEL_10_0},
        // Read-only depth or stencil needs the vgpu11 level.
        {3, 1, 1, 1, 3, VMSVGA3D_D3D10_LEVEL_11_0},
        {3, 1, 1, 2, 3, VMSVGA3D_D3D10_LEVEL_11_0},
        {5, 6, 1, 0, 0, {}},
        {4, 1, 1, 0, 0, {}},
        {1, 1, 1, 0, 0, {}},
    };
    for (const Case &c : cases) {
        // Mip, first slice and array size are 1, followed by the flags and the padding. The size
        // of 1 is what the array check below expects back.
        SVGACOTableDXDSViewEntry e = {1, SVGA3D_D24_UNORM_S8_UINT, c.dimension, 1, 1,
                                      1, (uint8_t)c.flags,         0,           0, 0};
        VMSVGA3DD3D10DSVDesc d;
        EXPECT_EQ(vmsvga3d_d3d10_dsv_desc(&e, c.arrays, c.samples, &d), c.level) << c.dimension;
        EXPECT_EQ(d.view_dimension, c.view) << c.dimension << " " << c.arrays << " " << c.samples;
        EXPECT_EQ(d.flags, c.level ? c.flags : 0);
        // The size survives only for an accepted view of an arrayed surface; a single-element view
        // reports 0 although the entry says 1.
        EXPECT_EQ(d.array_size, c.level && c.arrays > 1 ? 1u : 0u);
        VMSVGA3DD3D11DSVDesc d1;
        // On the vgpu11 scale the read-only rows no longer stand out: whatever vgpu10 accepts at
        // 10.0 or 11.0 is 11.0 here, and its refusals stay refusals.
        EXPECT_EQ(vmsvga3d_d3d11_dsv_desc(&e, c.arrays, c.samples, &d1),
                  c.level ? VMSVGA3D_D3D11_LEVEL_11_0 : VMSVGA3D_D3D11_LEVEL_INVALID);
    }
    // Dimension 3 is acceptable for depth, so the refusal comes from the buffer format.
    SVGACOTableDXDSViewEntry buffer = {1, SVGA3D_BUFFER, 3, 0, 0, 1, 0, 0, 0, 0};
    VMSVGA3DD3D10DSVDesc d;
    EXPECT_EQ(vmsvga3d_d3d10_dsv_desc(&buffer, 1, 1, &d), 0);
}

TEST(VmvgaDXViews, UnorderedAccessDescriptions)
{
    struct Case {
        uint32_t dimension, arrays, view;
    };
    const Case cases[] = {{1, 1, 1}, {2, 1, 2}, {2, 2, 3}, {3, 1, 4},
                          {3, 2, 5}, {4, 1, 8}, {5, 6, 0}, {6, 1, 0}};
    for (const Case &c : cases) {
        SVGACOTableDXUAViewEntry e = {};
        e.sid = 1;
        e.format = c.dimension == 1 ? SVGA3D_BUFFER : SVGA3D_R32_UINT;
        e.resourceDimension = c.dimension;
        // The description forms share storage, so writing the buffer form also fills the others.
        // The 5 is read as first element or mip, 6 as element count or first slice, and 7 as flags
        // or size.
        e.desc.buffer = {5, 6, 7, 0, 0};
        VMSVGA3DD3D11UAVDesc d;
        EXPECT_EQ(vmsvga3d_d3d11_uav_desc(&e, c.arrays, &d),
                  c.view ? VMSVGA3D_D3D11_LEVEL_11_0 : VMSVGA3D_D3D11_LEVEL_INVALID)
            << c.dimension;
        EXPECT_EQ(d.view_dimension, c.view) << c.dimension;
        if (c.dimension == 1) {
            // 5 + 6 * 10 + 7 * 100 = 765. The array and volume branches reach the same sum through
            // their own field names.
            EXPECT_EQ(d.first_element + d.num_elements * 10 + d.flags * 100, 765u);
        } else if (c.view == 3 || c.view == 5) {
            EXPECT_EQ(d.mip_slice + d.first_array_slice * 10 + d.array_size * 100, 765u);
        } else if (c.view == 8) {
            EXPECT_EQ(d.mip_slice + d.first_w_slice * 10 + d.w_size * 100, 765u);
        } else if (c.view) {
            // A single-element texture keeps only the mip; the 7 stored where an array size would
            // be must not leak into the result.
            EXPECT_EQ(d.mip_slice, 5u);
            EXPECT_EQ(d.array_size, 0u);
        }
    }
}

TEST(VmvgaDXViews, EntryOperations)
{
    SVGA3dCmdDXDefineDepthStencilView_v2 dsv = {4,    9,     SVGA3D_D32_FLOAT, 3, 1, 2, 3, 2,
                                                0xEE, 0xEEEE};
    SVGACOTableDXDSViewEntry de;
    // The fill pattern reveals which bytes the define step writes. The last padding word must
    // still read 0x77777777 afterwards, whereas destroy has to zero it too.
    memset(&de, 0x77, sizeof(de));
    ASSERT_EQ(vmsvga3d_d3d10_dsv_define_entry(&dsv, &de), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(de.sid, 9u);
    EXPECT_EQ(de.arraySize, 3u);
    EXPECT_EQ(de.flags, 2);
    EXPECT_EQ(de.pad2, 0x77777777u);
    ASSERT_EQ(vmsvga3d_d3d10_dsv_destroy_entry(&de), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(de.sid | de.flags | de.pad2, 0u);

    SVGA3dCmdDXDefineUAView ua = {2, 8, SVGA3D_R32_UINT, 1, {}};
    ua.desc.buffer = {1, 2, 3, 4, 5};
    SVGACOTableDXUAViewEntry ue;
    memset(&ue, 0x33, sizeof(ue));
    ASSERT_EQ(vmsvga3d_d3d11_uav_define_entry(&ua, &ue), VMSVGA3D_D3D11_LEVEL_11_0);
    // The define step carries the command's description over down to its padding, but the
    // structure count is not part of the command and starts at 0 instead of keeping the 0x33 fill.
    EXPECT_EQ(ue.desc.buffer.padding1, 5u);
    EXPECT_EQ(ue.structureCount, 0u);
    ASSERT_EQ(vmsvga3d_d3d11_uav_destroy_entry(&ue), VMSVGA3D_D3D11_LEVEL_11_0);
    EXPECT_EQ(ue.pad[6], 0u);

    VMSVGA3DD3D11UAVDefinePlan plan;
    // The second argument is the table's entry count and the bound is exclusive: view 2 does not
    // fit a table of two, since the IDs are 0 and 1, but fits one of three. The destroy plan below
    // follows the same rule, with 63 the last ID of 64.
    EXPECT_EQ(vmsvga3d_d3d11_uav_define_plan(&ua, 2, &plan), 0);
    ASSERT_EQ(vmsvga3d_d3d11_uav_define_plan(&ua, 3, &plan), VMSVGA3D_D3D11_LEVEL_11_0);
    EXPECT_EQ(plan.view_id, 2u);
    EXPECT_EQ(plan.entry.sid, 8u);
    SVGA3dCmdDXDestroyUAView destroy = {SVGA3D_INVALID_ID};
    VMSVGA3DD3D11UAVDestroyPlan dplan;
    EXPECT_EQ(vmsvga3d_d3d11_uav_destroy_plan(&destroy, 64, &dplan), 0);
    destroy.uaViewId = 63;
    EXPECT_EQ(vmsvga3d_d3d11_uav_destroy_plan(&destroy, 64, &dplan), VMSVGA3D_D3D11_LEVEL_11_0);

    // View 5 sits in slots 1, 2, 4 and 7. Every occurrence has to become the invalid ID, not just
    // the first, and the other slots must stay untouched. No length is passed, so the callee
    // relies on the array's fixed size.
    uint32_t slots[8] = {1, 5, 5, 2, 5, 0, 0, 5};
    ASSERT_EQ(vmsvga3d_d3d10_rtv_destroy_shadow_refs(5, slots), VMSVGA3D_D3D10_LEVEL_10_0);
    const uint32_t expect[8] = {1, SVGA3D_INVALID_ID, SVGA3D_INVALID_ID, 2, SVGA3D_INVALID_ID, 0,
                                0, SVGA3D_INVALID_ID};
    EXPECT_EQ(0, memcmp(slots, expect, sizeof(slots)));
    EXPECT_EQ(vmsvga3d_d3d10_rtv_destroy_shadow_refs(5, nullptr), 0);
}

// A surface record with just what the range checks read.
struct FakeSurface {
    VMSVGA3DSurface surface;
    // Backing store for the pointer in the surface record. Resizing it later or copying this
    // object would leave that pointer aimed at the wrong storage.
    std::vector<VMSVGA3DSurfaceImage> images;
    FakeSurface(uint32_t mips, uint32_t arrays, uint32_t depth, uint32_t bytes)
    {
        surface.face[0].numMipLevels = mips;
        surface.array_elements = arrays;
        surface.mip_count = mips * arrays;
        surface.format = SVGA3D_R8G8B8A8_UNORM;
        images.resize(surface.mip_count);
        // Only the first image gets a size, so the extents of smaller mips have to be derived from
        // it.
        images[0].size = {16, 16, depth};
        images[0].data_size = bytes;
        surface.mips = images.data();
    }
};

TEST(VmvgaDXViews, RangesAgainstTheSurface)
{
    FakeSurface array(4, 6, 1, 1024);
    struct Srv {
        uint32_t dimension, mdm, mips, first, size;
        bool fits;
    };
    // The surface has 4 mips and 6 slices. Mip 3 with one level and slice 5 with one slice are the
    // last that fit; 3 + 2 mips or 5 + 2 slices run past. A mip count of 0xFFFFFFFF means the
    // rest, which is fine from mip 1 but empty from mip 4. A start of 0xFFFFFFFF plus 2 would wrap
    // to 1 in 32 bits and must still be refused.
    const Srv srvs[] = {
        {3, 0, 4, 0, 6, true},           {3, 3, 1, 5, 1, true},           {3, 3, 2, 0, 1, false},
        {3, 4, 0xFFFFFFFF, 0, 1, false}, {3, 1, 0xFFFFFFFF, 0, 1, true},  {3, 0, 1, 5, 2, false},
        {3, 0, 1, 0xFFFFFFFF, 2, false}, {3, 0xFFFFFFFF, 2, 0, 1, false}, {5, 0, 4, 0, 6, true},
    };
    for (const Srv &c : srvs) {
        SVGACOTableDXSRViewEntry e = srv(c.dimension);
        // The entry's order differs from the table's: the first slice comes before the mip count.
        e.desc.tex = {c.mdm, c.first, c.mips, c.size};
        EXPECT_EQ(
            vmsvga3d_dx_view_fits_surface(VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE, &e, &array.surface),
            c.fits)
            << c.mdm << " " << c.mips << " " << c.first << " " << c.size;
    }
    // 1024 bytes of four-byte elements: 256.
    struct Buf {
        uint32_t first, count;
        bool fits;
    };
    // 255 + 1 reaches exactly 256 and fits, 255 + 2 does not. The last row would wrap to 1 if the
    // sum were taken in 32 bits.
    const Buf bufs[] = {{0, 256, true}, {255, 1, true}, {255, 2, false}, {0xFFFFFFFF, 2, false}};
    for (const Buf &b : bufs) {
        SVGACOTableDXRTViewEntry e = {1, SVGA3D_R8G8B8A8_UNORM, 1, {}, {}};
        e.desc.buffer.firstElement = b.first;
        e.desc.buffer.numElements = b.count;
        EXPECT_EQ(
            vmsvga3d_dx_view_fits_surface(VMSVGA3D_DXVK_VIEW_RENDER_TARGET, &e, &array.surface),
            b.fits)
            << b.first << " " << b.count;
    }
    FakeSurface volume(3, 1, 8, 4096);
    struct W {
        uint32_t mip, first, size;
        bool fits;
    };
    // Depth 8 halves per mip to 8, 4 and 2. At mip 1, slices 2 + 2 just fit and 2 + 3 do not. A
    // size of 0xFFFFFFFF takes the remaining slices, but starting at 8 of 8 leaves none and is
    // refused, as is mip 3 of a three-mip surface.
    const W ws[] = {{0, 0, 8, true},          {1, 2, 2, true},          {1, 2, 3, false},
                    {2, 1, 1, true},          {2, 0, 0xFFFFFFFF, true}, {3, 0, 1, false},
                    {0, 8, 0xFFFFFFFF, false}};
    for (const W &w : ws) {
        SVGACOTableDXUAViewEntry e = {};
        e.format = SVGA3D_R32_UINT;
        e.resourceDimension = 4;
        e.desc.tex3D = {w.mip, w.first, w.size, 0, 0};
        EXPECT_EQ(
            vmsvga3d_dx_view_fits_surface(VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, &e, &volume.surface),
            w.fits)
            << w.mip << " " << w.first << " " << w.size;
    }
    // Mip 3 and slice 5 are the last of the array, so one slice fits; raising the size to 2 below
    // asks for slice 6, which does not exist.
    SVGACOTableDXDSViewEntry dsv = {1, SVGA3D_D32_FLOAT, 3, 3, 5, 1, 0, 0, 0, 0};
    EXPECT_TRUE(
        vmsvga3d_dx_view_fits_surface(VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, &dsv, &array.surface));
    dsv.arraySize = 2;
    EXPECT_FALSE(
        vmsvga3d_dx_view_fits_surface(VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, &dsv, &array.surface));
    // A missing entry is reported as not fitting, so it must be tested for before the view is
    // read.
    EXPECT_FALSE(
        vmsvga3d_dx_view_fits_surface(VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, nullptr, &array.surface));
}
} // namespace
