// The DX layer as the SVGA3D layer calls it, through one replaceable table.
// This build has no DX layer: its decoders accept no command, no surface
// format has a Direct3D 11 mapping, and the adapter does not offer DX.
#include "util/osdep.h"
#include "hw/display/vmware_vga_3d.h"

namespace
{
bool no_command(vmsvga_state_s *, uint32_t, uint32_t, const void *, uint32_t)
{
    return false;
}
VMSVGA3DD3D10Format no_format(uint32_t)
{
    return {};
}

const VMSVGA3DDXLayerOps *current = &vmsvga3d_no_dx_layer;
} // namespace

const VMSVGA3DDXLayerOps vmsvga3d_no_dx_layer = {
    .available = false,
    .d3d10_command = no_command,
    .d3d11_command = no_command,
    .d3d10_surface_format = no_format,
};

const VMSVGA3DDXLayerOps *vmsvga3d_get_dx_layer(void)
{
    return current;
}

void vmsvga3d_set_dx_layer(const VMSVGA3DDXLayerOps *ops)
{
    current = ops ? ops : &vmsvga3d_no_dx_layer;
}

bool vmsvga3d_dx_layer_available(void)
{
    return current->available;
}

bool vmsvga3d_d3d10_command(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd,
                            const void *payload, uint32_t size)
{
    return current->d3d10_command(s, dx_context, cmd, payload, size);
}

bool vmsvga3d_d3d11_command(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd,
                            const void *payload, uint32_t size)
{
    return current->d3d11_command(s, dx_context, cmd, payload, size);
}

VMSVGA3DD3D10Format vmsvga3d_d3d10_surface_format(uint32_t format)
{
    return current->d3d10_surface_format(format);
}
