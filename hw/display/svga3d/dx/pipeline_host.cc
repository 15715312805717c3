// Helpers the DX pipeline's files share: the renderer when usable, the
// surfaces the pipeline binds, and the host buffers made from them.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/pipeline.h"

VMSVGA3DDxvk *vmsvga3d_dx_pipeline_renderer(vmsvga_state_s *s)
{
    return s && s->svga3d && s->dxvk && vmsvga3d_dxvk_ready(s->dxvk) &&
                   vmsvga3d_dxvk_d3d11_ready(s->dxvk)
               ? s->dxvk
               : nullptr;
}

VMSVGA3DSurface *vmsvga3d_dx_pipeline_surface(vmsvga_state_s *s, uint32_t sid)
{
    if (!s || !s->svga3d || sid >= SVGA3D_MAX_SURFACE_IDS) {
        return nullptr;
    }
    VMSVGA3DSurface *surface = s->svga3d->surfaces[sid];
    return surface && surface->dxvk_surface && surface->mips && surface->mip_count ? surface
                                                                                   : nullptr;
}

uint64_t vmsvga3d_dx_pipeline_surface_bytes(const VMSVGA3DSurface *surface)
{
    return surface && surface->mips && surface->mip_count ? surface->mips[0].data_size : 0;
}

bool vmsvga3d_dx_pipeline_buffer_materialize_live(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                                  VMSVGA3DD3D10ResourceUse use)
{
    if (!surface || !surface->dxvk_surface || !vmsvga3d_dx_pipeline_renderer(s)) {
        return false;
    }
    if (surface->dxvk_surface->d3d11_resident) {
        return vmsvga3d_d3d10_handoff_d3d9_to_shadow_live(s, surface);
    }
    VMSVGA3DD3D10ResourcePlan plan;
    if (!vmsvga3d_dx_resource_plan_live(s, surface, use, &plan) ||
        !vmsvga3d_d3d10_handoff_d3d9_to_shadow_live(s, surface)) {
        return false;
    }
    return vmsvga3d_d3d10_resource_create_live(s, surface, &plan);
}

uint32_t vmsvga3d_dx_pipeline_stage_count(const vmsvga_state_s *s)
{
    return s && s->vgpu_generation == VMSVGA_VGPU_11 ? 6 : 3;
}
