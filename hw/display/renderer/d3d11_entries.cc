// The renderer's Direct3D 11 destroys of shader, stream-output and
// input-layout records, the structure-count copy and the present blit as
// the DX layer calls them, through the renderer table: a table without the
// entry fails every call, and a destroy of what such a renderer cannot
// hold succeeds.
#include "util/osdep.h"
#include "hw/display/vmware_vga_renderer.h"

namespace
{
// A destroy through ENTRY: false only without a renderer.
template <typename Entry, typename... Args>
bool destroy_through(Entry entry, VMSVGA3DDxvk *renderer, Args... args)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    if (!renderer) {
        return false;
    }
    return !(ops->*entry) || (ops->*entry)(renderer, args...);
}
} // namespace

bool vmsvga3d_dxvk_d3d11_shader_destroy(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id)
{
    return destroy_through(&VMSVGA3DRendererOps::d3d11_shader_destroy, renderer, cid, shader_id);
}

bool vmsvga3d_dxvk_d3d11_stream_output_destroy(VMSVGA3DDxvk *renderer, uint32_t cid,
                                               uint32_t stream_output_id)
{
    return destroy_through(&VMSVGA3DRendererOps::d3d11_stream_output_destroy, renderer, cid,
                           stream_output_id);
}

bool vmsvga3d_dxvk_d3d11_input_layout_destroy(VMSVGA3DDxvk *renderer, uint32_t cid,
                                              uint32_t layout_id)
{
    return destroy_through(&VMSVGA3DRendererOps::d3d11_input_layout_destroy, renderer, cid,
                           layout_id);
}

bool vmsvga3d_dxvk_d3d11_copy_structure_count(VMSVGA3DDxvk *renderer,
                                              VMSVGA3DDxvkSurface *destination,
                                              uint32_t destination_byte_offset, uint32_t cid,
                                              uint32_t source_view_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_copy_structure_count &&
           ops->d3d11_copy_structure_count(renderer, destination, destination_byte_offset, cid,
                                           source_view_id);
}

bool vmsvga3d_dxvk_d3d11_present_blt(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *source,
                                     uint32_t source_subresource, uint32_t source_format,
                                     const SVGA3dBox *source_box, const SVGA3dSize *source_size,
                                     bool source_srgb, VMSVGA3DDxvkSurface *destination,
                                     uint32_t destination_subresource, uint32_t destination_format,
                                     const SVGA3dBox *destination_box,
                                     const SVGA3dSize *destination_size)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_present_blt &&
           ops->d3d11_present_blt(renderer, source, source_subresource, source_format, source_box,
                                  source_size, source_srgb, destination, destination_subresource,
                                  destination_format, destination_box, destination_size);
}
