// The DX layer as the SVGA3D layer calls it, through one replaceable table.
// This build has no DX layer: its decoders accept no command, no surface
// format has a Direct3D 11 mapping, the guest-backed surface transfers it
// owns refuse, and the adapter does not offer DX.
#include "util/osdep.h"
#include "hw/display/vmware_vga_3d.h"

namespace
{
// Forwards DX calls to the table that current points to, at first the one that refuses everything.
// Setting another table redirects the wrappers from the next call on. The two command decoders and
// the format lookup are required entries, while the live transfer and context entries may be null
// and then answer false.
bool no_command(vmsvga_state_s *, uint32_t, uint32_t, const void *, uint32_t)
{
    return false;
}
VMSVGA3DD3D10Format no_format(uint32_t)
{
    // The value-initialised result stands for no mapping.
    return {};
}

bool no_update(vmsvga_state_s *, const SVGA3dCmdDXUpdateSubResource *)
{
    return false;
}
bool no_readback(vmsvga_state_s *, const SVGA3dCmdDXReadbackSubResource *)
{
    return false;
}
bool no_partial(vmsvga_state_s *, const SVGA3dSurfaceImageId *, const SVGA3dBox *, bool)
{
    return false;
}

const VMSVGA3DDXLayerOps *current = &vmsvga3d_no_dx_layer;
} // namespace

// d3d10_context_switch_live is not named here, so it takes its default and its wrapper tests it
// before calling. Both decoder entries share one stub because their signatures match.
const VMSVGA3DDXLayerOps vmsvga3d_no_dx_layer = {
    .available = false,
    .d3d10_command = no_command,
    .d3d11_command = no_command,
    .d3d10_surface_format = no_format,
    .d3d10_update_subresource_live_impl = no_update,
    .d3d10_readback_subresource_live = no_readback,
    .gb_readback_image_partial_live = no_partial,
};

const VMSVGA3DDXLayerOps *vmsvga3d_get_dx_layer(void)
{
    return current;
}

void vmsvga3d_set_dx_layer(const VMSVGA3DDXLayerOps *ops)
{
    // Null goes back to the refusing table, so the wrappers can use current without a test. Only
    // the pointer is kept, so the table must stay alive while it is set.
    current = ops ? ops : &vmsvga3d_no_dx_layer;
}

bool vmsvga3d_dx_layer_available(void)
{
    // A plain flag, not derived from the entries: a table that fills its decoders still has to set
    // it for DX to be offered.
    return current->available;
}

bool vmsvga3d_d3d10_command(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd,
                            const void *payload, uint32_t size)
{
    // Called without a null test, as are the d3d11 decoder and the format lookup, so a replacement
    // table must supply these three.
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

// A table that leaves an entry empty refuses it.
bool vmsvga3d_d3d10_update_subresource_live_impl(vmsvga_state_s *s,
                                                 const SVGA3dCmdDXUpdateSubResource *cmd)
{
    return current->d3d10_update_subresource_live_impl &&
           current->d3d10_update_subresource_live_impl(s, cmd);
}

bool vmsvga3d_d3d10_readback_subresource_live(vmsvga_state_s *s,
                                              const SVGA3dCmdDXReadbackSubResource *cmd)
{
    return current->d3d10_readback_subresource_live &&
           current->d3d10_readback_subresource_live(s, cmd);
}

bool vmsvga3d_gb_readback_image_partial_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                             const SVGA3dBox *box, bool invert)
{
    return current->gb_readback_image_partial_live &&
           current->gb_readback_image_partial_live(s, id, box, invert);
}

bool vmsvga3d_d3d10_context_switch_live(vmsvga_state_s *s, uint32_t cid)
{
    // The && stops at a null entry, so the switch is reported as refused rather than called
    // through null.
    return current->d3d10_context_switch_live && current->d3d10_context_switch_live(s, cid);
}
