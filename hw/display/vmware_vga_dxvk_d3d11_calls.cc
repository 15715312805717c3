// The renderer's Direct3D 11 resource, view and state-object calls as the DX
// layer makes them, through the renderer table: a table without the entry
// (no renderer, or one without a Direct3D 11 device) fails every call.
#include "util/osdep.h"
#include "hw/display/vmware_vga_renderer.h"

bool vmsvga3d_dxvk_d3d11_surface_materialize(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                             const VMSVGA3DD3D10CreateDesc *desc,
                                             const VMSVGA3DDxvkSubresourceData *initial_data,
                                             uint32_t initial_data_count)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_surface_materialize &&
           ops->d3d11_surface_materialize(renderer, host, desc, initial_data, initial_data_count);
}

bool vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                     uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                     const VMSVGA3DD3D11SRVDesc *desc)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_shader_resource_view_ensure &&
           ops->d3d11_shader_resource_view_ensure(renderer, cid, view_id, host, desc);
}

bool vmsvga3d_dxvk_d3d11_render_target_view_ensure(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                   uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                   const VMSVGA3DD3D10RTVDesc *desc)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_render_target_view_ensure &&
           ops->d3d11_render_target_view_ensure(renderer, cid, view_id, host, desc);
}

bool vmsvga3d_dxvk_d3d11_depth_stencil_view_ensure(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                   uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                   const VMSVGA3DD3D10DSVDesc *desc)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_depth_stencil_view_ensure &&
           ops->d3d11_depth_stencil_view_ensure(renderer, cid, view_id, host, desc);
}

bool vmsvga3d_dxvk_d3d11_unordered_access_view_ensure(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                      uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                      const VMSVGA3DD3D11UAVDesc *desc)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_unordered_access_view_ensure &&
           ops->d3d11_unordered_access_view_ensure(renderer, cid, view_id, host, desc);
}

// Without a renderer nothing can be released; with one that has no entry
// there is no view to release.
bool vmsvga3d_dxvk_d3d11_view_destroy(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkViewKind kind,
                                      uint32_t cid, uint32_t view_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    if (!renderer) {
        return false;
    }
    return !ops->d3d11_view_destroy || ops->d3d11_view_destroy(renderer, kind, cid, view_id);
}

bool vmsvga3d_dxvk_d3d11_blend_state_define(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t state_id,
                                            const VMSVGA3DD3D10BlendDesc *desc)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_blend_state_define &&
           ops->d3d11_blend_state_define(renderer, cid, state_id, desc);
}

bool vmsvga3d_dxvk_d3d11_blend_state1_define(VMSVGA3DDxvk *renderer, uint32_t cid,
                                             uint32_t state_id, const VMSVGA3DD3D11BlendDesc *desc)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_blend_state1_define &&
           ops->d3d11_blend_state1_define(renderer, cid, state_id, desc);
}
