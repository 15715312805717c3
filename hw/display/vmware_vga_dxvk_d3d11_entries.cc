// The renderer's Direct3D 11 shader, stream-output, input-layout, query,
// copy and present-blit calls as the DX layer makes them, through the
// renderer table: a table without the entry fails every call, and a
// destroy of what such a renderer cannot hold succeeds.
#include "util/osdep.h"
#include "hw/display/vmware_vga_renderer.h"

bool vmsvga3d_dxvk_d3d11_shader_object_define(VMSVGA3DDxvk *renderer, uint32_t cid,
                                              uint32_t shader_id, uint32_t shader_type)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_shader_object_define &&
           ops->d3d11_shader_object_define(renderer, cid, shader_id, shader_type);
}

bool vmsvga3d_dxvk_d3d11_shader_object_exists(VMSVGA3DDxvk *renderer, uint32_t cid,
                                              uint32_t shader_id, uint32_t *shader_type)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_shader_object_exists &&
           ops->d3d11_shader_object_exists(renderer, cid, shader_id, shader_type);
}

bool vmsvga3d_dxvk_d3d11_shader_bind_info(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                                          VMSVGA3DD3D10ShaderInfo *info)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_shader_bind_info &&
           ops->d3d11_shader_bind_info(renderer, cid, shader_id, info);
}

bool vmsvga3d_dxvk_d3d11_shader_generation(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                                           uint32_t shader_type, uint64_t *generation)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_shader_generation &&
           ops->d3d11_shader_generation(renderer, cid, shader_id, shader_type, generation);
}

bool vmsvga3d_dxvk_d3d11_shader_info(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                                     uint32_t shader_type, const VMSVGA3DD3D10ShaderInfo **info)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_shader_info &&
           ops->d3d11_shader_info(renderer, cid, shader_id, shader_type, info);
}

bool vmsvga3d_dxvk_d3d11_shader_info_for_realize(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                 uint32_t shader_id, uint32_t shader_type,
                                                 VMSVGA3DD3D10ShaderInfo **info)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_shader_info_for_realize &&
           ops->d3d11_shader_info_for_realize(renderer, cid, shader_id, shader_type, info);
}

bool vmsvga3d_dxvk_d3d11_shader_realize(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                                        uint32_t stream_output_id,
                                        const VMSVGA3DD3D10StreamOutputPlan *plan,
                                        const VMSVGA3DD3D10PipelineVariantKey *pipeline_key)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_shader_realize &&
           ops->d3d11_shader_realize(renderer, cid, shader_id, stream_output_id, plan,
                                     pipeline_key);
}

bool vmsvga3d_dxvk_d3d11_pipeline_variant_activate(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                   const VMSVGA3DD3D10PipelineVariantKey *key,
                                                   uint32_t stream_output_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_pipeline_variant_activate &&
           ops->d3d11_pipeline_variant_activate(renderer, cid, key, stream_output_id);
}

bool vmsvga3d_dxvk_d3d11_shader_set(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                                    uint32_t shader_type)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_shader_set &&
           ops->d3d11_shader_set(renderer, cid, shader_id, shader_type);
}

bool vmsvga3d_dxvk_d3d11_shader_invalidate(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    if (!renderer) {
        return false;
    }
    return !ops->d3d11_shader_invalidate || ops->d3d11_shader_invalidate(renderer, cid, shader_id);
}

bool vmsvga3d_dxvk_d3d11_shader_bytecode(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                                         uint32_t shader_type, const void **bytecode,
                                         uint32_t *size)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_shader_bytecode &&
           ops->d3d11_shader_bytecode(renderer, cid, shader_id, shader_type, bytecode, size);
}

bool vmsvga3d_dxvk_d3d11_shader_destroy(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    if (!renderer) {
        return false;
    }
    return !ops->d3d11_shader_destroy || ops->d3d11_shader_destroy(renderer, cid, shader_id);
}

bool vmsvga3d_dxvk_d3d11_stream_output_cached(VMSVGA3DDxvk *renderer, uint32_t cid,
                                              uint32_t stream_output_id,
                                              const VMSVGA3DD3D10ShaderOutputSemantic *outputs,
                                              uint32_t output_count,
                                              VMSVGA3DD3D10StreamOutputPlan *plan)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_stream_output_cached &&
           ops->d3d11_stream_output_cached(renderer, cid, stream_output_id, outputs, output_count,
                                           plan);
}

bool vmsvga3d_dxvk_d3d11_stream_output_cache(VMSVGA3DDxvk *renderer, uint32_t cid,
                                             uint32_t stream_output_id,
                                             const VMSVGA3DD3D10ShaderOutputSemantic *outputs,
                                             uint32_t output_count,
                                             const VMSVGA3DD3D10StreamOutputPlan *plan)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_stream_output_cache &&
           ops->d3d11_stream_output_cache(renderer, cid, stream_output_id, outputs, output_count,
                                          plan);
}

bool vmsvga3d_dxvk_d3d11_stream_output_destroy(VMSVGA3DDxvk *renderer, uint32_t cid,
                                               uint32_t stream_output_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    if (!renderer) {
        return false;
    }
    return !ops->d3d11_stream_output_destroy ||
           ops->d3d11_stream_output_destroy(renderer, cid, stream_output_id);
}

bool vmsvga3d_dxvk_d3d11_stream_output_proxy_set(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                 uint32_t source_shader_id,
                                                 uint32_t stream_output_id,
                                                 const VMSVGA3DD3D10StreamOutputPlan *plan)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_stream_output_proxy_set &&
           ops->d3d11_stream_output_proxy_set(renderer, cid, source_shader_id, stream_output_id,
                                              plan);
}

bool vmsvga3d_dxvk_d3d11_input_layout_ensure(VMSVGA3DDxvk *renderer, uint32_t cid,
                                             uint32_t layout_id, uint32_t shader_id,
                                             const VMSVGA3DD3D10InputLayoutElement *elements,
                                             uint32_t element_count)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_input_layout_ensure &&
           ops->d3d11_input_layout_ensure(renderer, cid, layout_id, shader_id, elements,
                                          element_count);
}

bool vmsvga3d_dxvk_d3d11_set_input_layout(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t layout_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_set_input_layout &&
           ops->d3d11_set_input_layout(renderer, cid, layout_id);
}

bool vmsvga3d_dxvk_d3d11_input_layout_destroy(VMSVGA3DDxvk *renderer, uint32_t cid,
                                              uint32_t layout_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    if (!renderer) {
        return false;
    }
    return !ops->d3d11_input_layout_destroy ||
           ops->d3d11_input_layout_destroy(renderer, cid, layout_id);
}

void vmsvga3d_dxvk_d3d11_input_layout_context_invalidate(VMSVGA3DDxvk *renderer, uint32_t cid)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    if (renderer && ops->d3d11_input_layout_context_invalidate) {
        ops->d3d11_input_layout_context_invalidate(renderer, cid);
    }
}

bool vmsvga3d_dxvk_d3d11_query_define(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                      uint32_t d3d_query, uint32_t misc_flags)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_query_define &&
           ops->d3d11_query_define(renderer, cid, query_id, d3d_query, misc_flags);
}

bool vmsvga3d_dxvk_d3d11_query_destroy(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    if (!renderer) {
        return false;
    }
    return !ops->d3d11_query_destroy || ops->d3d11_query_destroy(renderer, cid, query_id);
}

bool vmsvga3d_dxvk_d3d11_query_exists(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_query_exists && ops->d3d11_query_exists(renderer, cid, query_id);
}

bool vmsvga3d_dxvk_d3d11_query_begin(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                     bool issue_begin)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_query_begin &&
           ops->d3d11_query_begin(renderer, cid, query_id, issue_begin);
}

bool vmsvga3d_dxvk_d3d11_query_end(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                   bool issue_end)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_query_end &&
           ops->d3d11_query_end(renderer, cid, query_id, issue_end);
}

bool vmsvga3d_dxvk_d3d11_query_get_data(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                        void *data, uint32_t data_size, uint32_t getdata_flags,
                                        bool *ready)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_query_get_data &&
           ops->d3d11_query_get_data(renderer, cid, query_id, data, data_size, getdata_flags,
                                     ready);
}

bool vmsvga3d_dxvk_d3d11_query_cached_result(VMSVGA3DDxvk *renderer, uint32_t cid,
                                             uint32_t query_id, const void **data,
                                             uint32_t *data_size, bool *failed)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_query_cached_result &&
           ops->d3d11_query_cached_result(renderer, cid, query_id, data, data_size, failed);
}

bool vmsvga3d_dxvk_d3d11_query_pending(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_query_pending &&
           ops->d3d11_query_pending(renderer, cid, query_id);
}

bool vmsvga3d_dxvk_d3d11_set_predication(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                         bool enabled, bool predicate_value)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_set_predication &&
           ops->d3d11_set_predication(renderer, cid, query_id, enabled, predicate_value);
}

bool vmsvga3d_dxvk_d3d11_copy_subresource_region(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *destination, uint32_t destination_subresource,
    uint32_t destination_x, uint32_t destination_y, uint32_t destination_z,
    VMSVGA3DDxvkSurface *source, uint32_t source_subresource, const VMSVGA3DD3D10Box *source_box)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_copy_subresource_region &&
           ops->d3d11_copy_subresource_region(renderer, destination, destination_subresource,
                                              destination_x, destination_y, destination_z, source,
                                              source_subresource, source_box);
}

bool vmsvga3d_dxvk_d3d11_copy_resource(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *destination,
                                       VMSVGA3DDxvkSurface *source)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_copy_resource &&
           ops->d3d11_copy_resource(renderer, destination, source);
}

bool vmsvga3d_dxvk_d3d11_resolve_subresource(VMSVGA3DDxvk *renderer,
                                             VMSVGA3DDxvkSurface *destination,
                                             uint32_t destination_subresource,
                                             VMSVGA3DDxvkSurface *source,
                                             uint32_t source_subresource, uint32_t format)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    return renderer && ops->d3d11_resolve_subresource &&
           ops->d3d11_resolve_subresource(renderer, destination, destination_subresource, source,
                                          source_subresource, format);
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
