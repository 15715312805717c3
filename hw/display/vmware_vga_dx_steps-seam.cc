// Seams: steps of other DX pieces (copies, converts, resolves and buffer
// transfers, clears and mipmaps, draw-time setup, deferred stream output,
// UA view clears, query type names) that the present blit, the vgpu10 rows
// and the vgpu11 decoder call. Each refuses, so its command fails and is
// reported unhandled, until the piece that owns the step replaces it here
// with the real one.
#include "util/osdep.h"
#include "hw/display/vmware_vga_dx_misc.h"

bool vmsvga3d_d3d10_pred_copy_live(vmsvga_state_s *, uint32_t, const SVGA3dCmdDXPredCopy *,
                                   uint32_t, bool)
{
    return false;
}

bool vmsvga3d_d3d10_pred_copy_region_live(vmsvga_state_s *, uint32_t,
                                          const SVGA3dCmdDXPredCopyRegion *, uint32_t)
{
    return false;
}

bool vmsvga3d_d3d10_resolve_copy_live(vmsvga_state_s *, uint32_t, const SVGA3dCmdDXResolveCopy *,
                                      bool)
{
    return false;
}

bool vmsvga3d_d3d10_buffer_copy_live(vmsvga_state_s *, const SVGA3dCmdDXBufferCopy *)
{
    return false;
}

bool vmsvga3d_d3d10_pipeline_setup_live(vmsvga_state_s *, uint32_t, bool)
{
    return false;
}

// Nothing waits for deferred stream output until that piece exists, so
// binding a surface displaces nothing.
bool vmsvga3d_d3d10_deferred_so_realize_before_sid(vmsvga_state_s *, uint32_t, uint32_t,
                                                   bool *displaced)
{
    if (displaced) {
        *displaced = false;
    }
    return true;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_clear_uint_live(VMSVGA3DDxvk *, uint32_t, uint32_t,
                                                      VMSVGA3DDxvkSurface *,
                                                      const SVGACOTableDXUAViewEntry *, uint32_t,
                                                      const uint32_t[4])
{
    return VMSVGA3D_D3D11_LEVEL_INVALID;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_clear_float_live(VMSVGA3DDxvk *, uint32_t, uint32_t,
                                                       VMSVGA3DDxvkSurface *,
                                                       const SVGACOTableDXUAViewEntry *, uint32_t,
                                                       const float[4])
{
    return VMSVGA3D_D3D11_LEVEL_INVALID;
}

// Query types get their names with the queries themselves.
const char *vmsvga3d_dx_query_type_name(uint32_t)
{
    return "unnamed";
}

bool vmsvga3d_d3d10_pred_convert_region_live(vmsvga_state_s *, uint32_t,
                                             const SVGA3dCmdDXPredConvertRegion *)
{
    return false;
}

bool vmsvga3d_d3d10_pred_convert_live(vmsvga_state_s *, uint32_t, const SVGA3dCmdDXPredConvert *)
{
    return false;
}

bool vmsvga3d_d3d10_whole_surface_copy_live(vmsvga_state_s *, uint32_t,
                                            const SVGA3dCmdWholeSurfaceCopy *)
{
    return false;
}

bool vmsvga3d_d3d10_buffer_update_live(vmsvga_state_s *, const SVGA3dCmdDXBufferUpdate *)
{
    return false;
}

bool vmsvga3d_d3d10_transfer_from_buffer_live(vmsvga_state_s *,
                                              const SVGA3dCmdDXTransferFromBuffer *)
{
    return false;
}

bool vmsvga3d_d3d10_clear_rtv_live(vmsvga_state_s *, uint32_t,
                                   const SVGA3dCmdDXClearRenderTargetView *)
{
    return false;
}

bool vmsvga3d_d3d10_clear_dsv_live(vmsvga_state_s *, uint32_t,
                                   const SVGA3dCmdDXClearDepthStencilView *)
{
    return false;
}

bool vmsvga3d_d3d10_genmips_live(vmsvga_state_s *, uint32_t, const SVGA3dCmdDXGenMips *)
{
    return false;
}
