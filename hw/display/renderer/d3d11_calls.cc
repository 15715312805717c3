// The renderer's Direct3D 11 resource, view and state-object calls as the DX
// layer makes them, through the renderer table: a table without the entry
// (no renderer, or one without a Direct3D 11 device) fails every call.
#include "util/osdep.h"
#include "hw/display/vmware_vga_renderer.h"

// Creates the host resource behind a surface. The pattern here is repeated by the calls below: the
// table is fetched anew on each call, the entry is tested first, and the && keeps an empty entry
// from being called. A false result therefore means either no entry or a refusal by the backend,
// and the caller cannot tell which.
bool vmsvga3d_dxvk_d3d11_surface_materialize(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                             const VMSVGA3DD3D10CreateDesc *desc,
                                             const VMSVGA3DDxvkSubresourceData *initial_data,
                                             uint32_t initial_data_count)
{
    // The table pointer is used without a test, so vmsvga3d_get_renderer must give a table even
    // when there is no renderer; absence shows only as an empty entry.
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_surface_materialize &&
           ops->d3d11_surface_materialize(renderer, host, desc, initial_data, initial_data_count);
}

// The view is named by the pair of context id and view id, and HOST is the surface it looks into.
// The description is passed on as it came, with no check at this level.
bool vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                     uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                     const VMSVGA3DD3D11SRVDesc *desc)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_shader_resource_view_ensure &&
           ops->d3d11_shader_resource_view_ensure(renderer, cid, view_id, host, desc);
}

// Takes the Direct3D 10 form of the description, unlike the shader resource and unordered access
// calls, which take the Direct3D 11 form. The descriptor types are not interchangeable, so each
// view kind keeps an entry of its own.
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

// The id pair has the same form as for the other view kinds. The kind itself is implied by the
// table entry, whereas destruction goes through one shared entry and has to name it.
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
    // The test is the reverse of the other calls: an empty entry counts as success, so that
    // tearing down a context does not fail on a table that could never have made a view. The
    // renderer pointer is tested first, so a null renderer gives false even when the entry is
    // empty.
    return !ops->d3d11_view_destroy || ops->d3d11_view_destroy(renderer, kind, cid, view_id);
}

// This entry and the blend_state1 one below differ only in the description they take, Direct3D 10
// or Direct3D 11. Both name the state by context id and state id, and the two entries are tested
// separately, so a table may offer one without the other.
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

// COLOR is declared as an array but arrives as a plain pointer, so the compiler does not check
// that four floats are really there; the caller must supply them.
bool vmsvga3d_dxvk_d3d11_clear_render_target_view(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                  uint32_t view_id, const float color[4])
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_clear_render_target_view &&
           ops->d3d11_clear_render_target_view(renderer, cid, view_id, color);
}

bool vmsvga3d_dxvk_d3d11_clear_depth_stencil_view(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                  uint32_t view_id, uint32_t clear_flags,
                                                  float depth, uint8_t stencil)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_clear_depth_stencil_view &&
           ops->d3d11_clear_depth_stencil_view(renderer, cid, view_id, clear_flags, depth, stencil);
}

// The integer and float clears are separate entries because the four values are passed on with
// their type. Sending float bits through the integer entry would store the raw bits instead of a
// converted value.
bool vmsvga3d_dxvk_d3d11_clear_unordered_access_view_uint(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                          uint32_t view_id,
                                                          const uint32_t values[4])
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_clear_unordered_access_view_uint &&
           ops->d3d11_clear_unordered_access_view_uint(renderer, cid, view_id, values);
}

bool vmsvga3d_dxvk_d3d11_clear_unordered_access_view_float(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                           uint32_t view_id, const float values[4])
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_clear_unordered_access_view_float &&
           ops->d3d11_clear_unordered_access_view_float(renderer, cid, view_id, values);
}

bool vmsvga3d_dxvk_d3d11_generate_mips(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t view_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_generate_mips && ops->d3d11_generate_mips(renderer, cid, view_id);
}

// Takes two surfaces and no view or context id. The destination comes first and the source second,
// the order Direct3D uses; both have the same type, so swapped arguments would compile.
bool vmsvga3d_dxvk_d3d11_copy_resource(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *destination,
                                       VMSVGA3DDxvkSurface *source)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_copy_resource && ops->d3d11_copy_resource(renderer, destination, source);
}

// X, Y and Z give the place in the destination, while SOURCE_BOX limits what is read from the
// source. In Direct3D a null box stands for the whole source subresource.
bool vmsvga3d_dxvk_d3d11_copy_subresource_region(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *destination, uint32_t destination_subresource,
    uint32_t x, uint32_t y, uint32_t z, VMSVGA3DDxvkSurface *source, uint32_t source_subresource,
    const VMSVGA3DD3D10Box *source_box)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_copy_subresource_region &&
           ops->d3d11_copy_subresource_region(renderer, destination, destination_subresource, x, y,
                                              z, source, source_subresource, source_box);
}

// DXGI_FORMAT is a raw number passed on to the backend. Direct3D needs it to say how typeless
// resources are to be read while samples are merged.
bool vmsvga3d_dxvk_d3d11_resolve_subresource(VMSVGA3DDxvk *renderer,
                                             VMSVGA3DDxvkSurface *destination,
                                             uint32_t destination_subresource,
                                             VMSVGA3DDxvkSurface *source,
                                             uint32_t source_subresource, uint32_t dxgi_format)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return ops->d3d11_resolve_subresource &&
           ops->d3d11_resolve_subresource(renderer, destination, destination_subresource, source,
                                          source_subresource, dxgi_format);
}
