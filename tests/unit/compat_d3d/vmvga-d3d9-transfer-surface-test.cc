// The description of a surface the copy, DMA and present plans read: the
// block geometry of every format from its descriptor (or no description),
// the surface's flags as the device sees them, and the host copy's type,
// usage, format, residency and system-memory twin.
#include <gtest/gtest.h>

#include "hw/display/include/svga3d_surfacedefs.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_d3d9_drawplan.h"
#include "hw/display/vmware_vga_d3d9_plan.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"

namespace
{

TEST(VmvgaD3D9TransferSurface, DescribesEveryFormatItsDescriptorNames)
{
    VMSVGA3DDxvkSurface host;
    host.d3d9_resource_type = VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE;
    host.d3d9_usage = 0x201;
    host.d3d9_format = 894720068;
    host.d3d9_resident = true;
    host.d3d9_has_bounce = true;
    VMSVGA3DSurface surface;
    surface.dxvk_surface = &host;
    // A high flag bit the device never sees, and the cube-map bit.
    surface.surface_flags = SVGA3dSurfaceAllFlags(1) << 40 | 0x1;
    size_t described = 0;
    for (uint32_t format = 0; format < 160; ++format) {
        SCOPED_TRACE(format);
        surface.format = SVGA3dSurfaceFormat(format);
        VMSVGA3DD3D9TransferSurface info;
        memset(&info, 0xA5, sizeof(info));
        const bool ok = vmsvga3d_dxvk_runtime_describe_surface(&surface, &info);
        const svga3d_surface_desc *d =
            format < std::size(svga3d_surface_descs) ? &svga3d_surface_descs[format] : nullptr;
        const bool want = d && d->format == format && d->bytes_per_block &&
                          d->block_size.width && d->block_size.height && d->block_size.depth;
        ASSERT_EQ(ok, want);
        if (!ok) {
            continue;
        }
        ++described;
        EXPECT_EQ(info.block_width, d->block_size.width);
        EXPECT_EQ(info.block_height, d->block_size.height);
        EXPECT_EQ(info.block_depth, d->block_size.depth);
        EXPECT_EQ(info.bytes_per_block, d->bytes_per_block);
        EXPECT_EQ(info.surface_flags, vmsvga3d_d3d9_normalize_surface_flags(0x1, format));
        EXPECT_EQ(info.resource_type, VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE);
        EXPECT_EQ(info.usage, 0x201u);
        EXPECT_EQ(info.format, 894720068u);
        EXPECT_TRUE(info.resident);
        EXPECT_TRUE(info.has_bounce);
    }
    // Format 0 has no block size; most others do.
    EXPECT_GT(described, size_t(100));

    // Without a host copy there is nothing to describe; a copy not on the
    // device is described as such.
    surface.format = SVGA3D_A8R8G8B8;
    VMSVGA3DD3D9TransferSurface info;
    surface.dxvk_surface = nullptr;
    EXPECT_FALSE(vmsvga3d_dxvk_runtime_describe_surface(&surface, &info));
    EXPECT_FALSE(vmsvga3d_dxvk_runtime_describe_surface(nullptr, &info));
    VMSVGA3DDxvkSurface idle;
    surface.dxvk_surface = &idle;
    ASSERT_TRUE(vmsvga3d_dxvk_runtime_describe_surface(&surface, &info));
    EXPECT_EQ(info.resource_type, VMSVGA3D_D3D9_HOST_RESOURCE_NONE);
    EXPECT_FALSE(info.resident);
    EXPECT_FALSE(info.has_bounce);
    EXPECT_EQ(info.bytes_per_block, 4u);
}

} // namespace
