// The DX pipeline's calls into the host renderer, through the renderer
// table: each fails (or does nothing) without a renderer or when the
// table leaves its entry empty.
#pragma once

#include "hw/display/vmware_vga_renderer.h"

#include <cstdint>
#include <utility>

// The entry ENTRY of the table in use called with RENDERER and ARGS; false
// without either.
template <typename Fn, typename... Args>
bool vmsvga3d_dx_host_call(Fn VMSVGA3DRendererOps::*entry, VMSVGA3DDxvk *renderer, Args &&...args)
{
    Fn fn = vmsvga3d_get_renderer()->*entry;
    return renderer && fn && fn(renderer, std::forward<Args>(args)...);
}

#define VMSVGA3D_DX_HOST(name) &VMSVGA3DRendererOps::d3d11_##name

inline bool vmsvga3d_dx_host_set_vertex_buffers(VMSVGA3DDxvk *r, uint32_t start, uint32_t count,
                                                const VMSVGA3DDxvkSurface *const *surfaces,
                                                const uint32_t *strides, const uint32_t *offsets)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_vertex_buffers), r, start, count, surfaces,
                                 strides, offsets);
}
inline bool vmsvga3d_dx_host_set_index_buffer(VMSVGA3DDxvk *r, const VMSVGA3DDxvkSurface *surface,
                                              uint32_t format, uint32_t offset)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_index_buffer), r, surface, format, offset);
}
inline bool vmsvga3d_dx_host_set_native_index_buffer(VMSVGA3DDxvk *r, void *buffer, uint32_t format,
                                                     uint32_t offset)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_native_index_buffer), r, buffer, format,
                                 offset);
}
inline bool vmsvga3d_dx_host_get_index_buffer(VMSVGA3DDxvk *r,
                                              VMSVGA3DDxvkD3D11IndexBinding *binding)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(get_index_buffer), r, binding);
}
inline bool vmsvga3d_dx_host_read_index_buffer(VMSVGA3DDxvk *r, void *buffer, uint32_t offset,
                                               uint32_t bytes, void **data, uint32_t *data_bytes)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(read_index_buffer), r, buffer, offset, bytes,
                                 data, data_bytes);
}
inline bool vmsvga3d_dx_host_create_immutable_index_buffer(VMSVGA3DDxvk *r, const void *indices,
                                                           uint32_t size, void **buffer)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(create_immutable_index_buffer), r, indices, size,
                                 buffer);
}
inline void vmsvga3d_dx_host_release_index_buffer(VMSVGA3DDxvk *r, void *buffer)
{
    auto fn = vmsvga3d_get_renderer()->d3d11_release_index_buffer;
    if (r && buffer && fn) {
        fn(buffer);
    }
}
inline bool vmsvga3d_dx_host_set_primitive_topology(VMSVGA3DDxvk *r, uint32_t topology)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_primitive_topology), r, topology);
}
inline bool vmsvga3d_dx_host_draw_indexed(VMSVGA3DDxvk *r, uint32_t count, uint32_t start,
                                          int32_t base_vertex)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(draw_indexed), r, count, start, base_vertex);
}
inline bool vmsvga3d_dx_host_input_layout_ensure(VMSVGA3DDxvk *r, uint32_t cid, uint32_t layout_id,
                                                 uint32_t vs_id,
                                                 const VMSVGA3DD3D10HostInputElement *elements,
                                                 uint32_t count)
{
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(input_layout_ensure), r, cid, layout_id, vs_id,
                                 elements, count);
}
inline void vmsvga3d_dx_host_input_layout_context_invalidate(VMSVGA3DDxvk *r, uint32_t cid)
{
    auto fn = vmsvga3d_get_renderer()->d3d11_input_layout_context_invalidate;
    if (r && fn) {
        fn(r, cid);
    }
}
// The parsed shader the renderer holds for SHADER_ID of CID (null: none).
inline VMSVGA3DD3D10ShaderInfo *vmsvga3d_dx_host_shader_info(VMSVGA3DDxvk *r, uint32_t cid,
                                                             uint32_t shader_id, uint32_t *type)
{
    auto fn = vmsvga3d_get_renderer()->d3d11_shader_info;
    return r && fn ? fn(r, cid, shader_id, type) : nullptr;
}
