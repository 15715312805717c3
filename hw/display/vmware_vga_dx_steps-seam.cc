// Seams: steps of other DX pieces that the vgpu10 rows call (the buffer
// update of the DX layer's subresource updates). Each refuses, so its
// command fails and is reported unhandled, until the piece that owns the
// step replaces it here with the real one.
#include "util/osdep.h"
#include "hw/display/vmware_vga_dx_misc.h"

bool vmsvga3d_d3d10_buffer_update_live(vmsvga_state_s *, const SVGA3dCmdDXBufferUpdate *)
{
    return false;
}
