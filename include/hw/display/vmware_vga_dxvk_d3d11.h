// The renderer's Direct3D 11 side as the DX layer drives it: host resources
// of DX surfaces, the views and state objects of DX contexts (found by
// context id and object id), constant buffers with their pending slot
// ranges, bindings with the binding cache, clears and draws. The
// descriptions are the DX layer's, already validated and translated into
// Direct3D 11 terms; they are laid out as the Direct3D 11 structures of the
// same role and go to the device unchanged. Built with the Direct3D layer
// only (hw/display/renderer/d3d11_res.cc and _d3d11_draw.cc).
#pragma once

#include "hw/display/svga3d/dx/desc.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/vmware_vga_renderer.h"

#include "compat/win32/d3d11.h"

#include <cstdint>
#include <vector>

// ---- The DX layer's descriptions ----
//
// VMSVGA3DDxvkSubresourceData (hw/display/vmware_vga_renderer.h) and the
// view and state descriptions (hw/display/svga3d/dx/desc.h), laid out as
// the Direct3D 11 structures of the same role.

// ---- Objects of DX contexts ----

// One view of a DX context: the node owns one reference of VIEW; SURFACE
// is not owned (whatever frees a host surface removes its views first).
typedef struct vmsvga3d_dxvk_view_s {
    uint32_t cid = 0;
    uint32_t view_id = 0;
    VMSVGA3DDxvkViewKind kind = VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE;
    VMSVGA3DDxvkSurface *surface = nullptr;
    void *view = nullptr;
    struct vmsvga3d_dxvk_view_s *next = nullptr;
} VMSVGA3DDxvkView;

typedef struct vmsvga3d_dxvk_state_s {
    uint32_t cid = 0;
    uint32_t state_id = 0;
    VMSVGA3DDxvkStateKind kind = VMSVGA3D_DXVK_STATE_BLEND;
    void *state = nullptr;
    struct vmsvga3d_dxvk_state_s *next = nullptr;
} VMSVGA3DDxvkState;

// One constant buffer per (context, stage 0..5, slot 0..15).
typedef struct vmsvga3d_dxvk_constant_buffer_s {
    uint32_t cid = 0;
    uint32_t stage_index = 0;
    uint32_t slot = 0;
    void *buffer = nullptr;
    struct vmsvga3d_dxvk_constant_buffer_s *next = nullptr;
} VMSVGA3DDxvkConstantBuffer;

// The lists' walks: the link that points to the first node MATCH selects
// (null: none), and the unlinking of every such node through FREE_NODE.
template <typename Node, typename Match> Node **vmsvga3d_dxvk_list_find(Node **head, Match match)
{
    for (Node **link = head; *link; link = &(*link)->next) {
        if (match(*link)) {
            return link;
        }
    }
    return nullptr;
}

template <typename Node, typename Match, typename Free>
void vmsvga3d_dxvk_list_remove_if(Node **head, Match match, Free free_node)
{
    Node **link = head;
    while (*link) {
        Node *node = *link;
        if (match(node)) {
            *link = node->next;
            free_node(node);
        } else {
            link = &node->next;
        }
    }
}

// ---- Resources, views and state objects ----

[[nodiscard]] bool vmsvga3d_dxvk_renderer_d3d11_surface_materialize(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, const VMSVGA3DD3D10CreateDesc *desc,
    const VMSVGA3DDxvkSubresourceData *initial_data, uint32_t initial_data_count);
bool vmsvga3d_dxvk_d3d11_surface_resident(const VMSVGA3DDxvkSurface *surface);
uint32_t vmsvga3d_dxvk_d3d11_surface_native_format(const VMSVGA3DDxvkSurface *surface);

VMSVGA3DDxvkView *vmsvga3d_dxvk_d3d11_view_find(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind,
                                                uint32_t cid, uint32_t view_id);
void *vmsvga3d_dxvk_d3d11_view_object(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                                      uint32_t view_id);
VMSVGA3DDxvkState *vmsvga3d_dxvk_d3d11_state_find(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkStateKind kind,
                                                  uint32_t cid, uint32_t state_id);

// A NULL description only asks whether the view exists.
bool vmsvga3d_dxvk_renderer_d3d11_shader_resource_view_ensure(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                     uint32_t view_id, VMSVGA3DDxvkSurface *surface,
                                                     const VMSVGA3DD3D11SRVDesc *desc);
bool vmsvga3d_dxvk_renderer_d3d11_render_target_view_ensure(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                   uint32_t view_id, VMSVGA3DDxvkSurface *surface,
                                                   const VMSVGA3DD3D10RTVDesc *desc);
bool vmsvga3d_dxvk_renderer_d3d11_depth_stencil_view_ensure(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                   uint32_t view_id, VMSVGA3DDxvkSurface *surface,
                                                   const VMSVGA3DD3D10DSVDesc *desc);
bool vmsvga3d_dxvk_renderer_d3d11_unordered_access_view_ensure(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t view_id,
                                                      VMSVGA3DDxvkSurface *surface,
                                                      const VMSVGA3DD3D11UAVDesc *desc);
bool vmsvga3d_dxvk_d3d11_shader_resource_view_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t view_id);
bool vmsvga3d_dxvk_d3d11_render_target_view_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                    uint32_t view_id);
bool vmsvga3d_dxvk_d3d11_depth_stencil_view_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                    uint32_t view_id);
bool vmsvga3d_dxvk_d3d11_unordered_access_view_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                       uint32_t view_id);
// Takes over the caller's reference of NATIVE_VIEW on success only.
bool vmsvga3d_dxvk_d3d11_view_store(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                                    uint32_t view_id, VMSVGA3DDxvkSurface *surface,
                                    void *native_view);
// True also for a key without a view; false only without a renderer.
bool vmsvga3d_dxvk_renderer_d3d11_view_destroy(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind,
                                               uint32_t cid, uint32_t view_id);
// The views of SURFACE (in any context), then its present views.
void vmsvga3d_dxvk_d3d11_surface_invalidate_views(VMSVGA3DDxvkSurface *surface);

// The renderer table's entries (called through the table's own names in
// vmware_vga_renderer.h). Per surface they work on the lists of the
// surface's renderer; the visitor must not unlink views.
void vmsvga3d_dxvk_renderer_d3d11_surface_visit_views(VMSVGA3DDxvk *dxvk,
                                                      VMSVGA3DDxvkSurface *surface,
                                                      VMSVGA3DDxvkViewVisitor visitor,
                                                      void *opaque);
void vmsvga3d_dxvk_renderer_d3d11_view_surface_destroy(VMSVGA3DDxvk *dxvk,
                                                       VMSVGA3DDxvkSurface *surface);
void vmsvga3d_dxvk_renderer_d3d11_present_views_destroy(VMSVGA3DDxvk *dxvk,
                                                        VMSVGA3DDxvkSurface *surface);
void vmsvga3d_dxvk_renderer_d3d11_shadow_readback_release(VMSVGA3DDxvk *dxvk,
                                                          VMSVGA3DDxvkSurface *surface);
void vmsvga3d_dxvk_renderer_d3d11_view_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid);
void vmsvga3d_dxvk_renderer_d3d11_state_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid);
void vmsvga3d_dxvk_renderer_d3d11_constant_buffer_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid);

bool vmsvga3d_dxvk_renderer_d3d11_clear_render_target_view(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                           uint32_t view_id, const float color[4]);
bool vmsvga3d_dxvk_renderer_d3d11_clear_depth_stencil_view(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                           uint32_t view_id, uint32_t clear_flags,
                                                           float depth, uint8_t stencil);
bool vmsvga3d_dxvk_renderer_d3d11_clear_unordered_access_view_uint(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                                   uint32_t view_id,
                                                                   const uint32_t values[4]);
bool vmsvga3d_dxvk_renderer_d3d11_clear_unordered_access_view_float(VMSVGA3DDxvk *dxvk,
                                                                    uint32_t cid, uint32_t view_id,
                                                                    const float values[4]);
bool vmsvga3d_dxvk_renderer_d3d11_generate_mips(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t view_id);

bool vmsvga3d_dxvk_renderer_d3d11_blend_state_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                     uint32_t state_id,
                                                     const VMSVGA3DD3D10BlendDesc *desc);
bool vmsvga3d_dxvk_renderer_d3d11_blend_state1_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t state_id,
                                                      const VMSVGA3DD3D11BlendDesc *desc);
bool vmsvga3d_dxvk_d3d11_depth_stencil_state_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                    uint32_t state_id,
                                                    const VMSVGA3DD3D10DepthStencilDesc *desc);
bool vmsvga3d_dxvk_d3d11_rasterizer_state_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t state_id,
                                                 const VMSVGA3DD3D10RasterizerDesc *desc);
bool vmsvga3d_dxvk_d3d11_rasterizer_state1_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                  uint32_t state_id,
                                                  const VMSVGA3DD3D11RasterizerDesc *desc);
bool vmsvga3d_dxvk_d3d11_sampler_state_define(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t state_id,
                                              const VMSVGA3DD3D10SamplerDesc *desc);
bool vmsvga3d_dxvk_d3d11_blend_state_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t state_id);
bool vmsvga3d_dxvk_d3d11_depth_stencil_state_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                     uint32_t state_id);
bool vmsvga3d_dxvk_d3d11_rasterizer_state_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                  uint32_t state_id);
bool vmsvga3d_dxvk_d3d11_sampler_state_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t state_id);
// Replaces the object of an existing key (releasing the old one); takes
// over the caller's reference on success only.
bool vmsvga3d_dxvk_d3d11_state_store(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkStateKind kind, uint32_t cid,
                                     uint32_t state_id, void *native_state);
bool vmsvga3d_dxvk_d3d11_state_destroy(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkStateKind kind, uint32_t cid,
                                       uint32_t state_id);

// Every view, state and constant buffer of every context (the renderer's
// guest-object purge).
void vmsvga3d_dxvk_d3d11_objects_purge(VMSVGA3DDxvk *dxvk);

// ---- Constant buffers ----

bool vmsvga3d_dxvk_d3d11_constant_buffer_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                uint32_t stage_index, uint32_t slot,
                                                const void *data, uint32_t size);
bool vmsvga3d_dxvk_d3d11_constant_buffer_snapshot(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                  uint32_t stage_index, uint32_t slot,
                                                  const void *data, uint32_t copy_size,
                                                  uint32_t size);
// Rewrites the whole buffer: bytes past COPY_SIZE become zero.
bool vmsvga3d_dxvk_d3d11_constant_buffer_update(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                uint32_t stage_index, uint32_t slot,
                                                const void *data, uint32_t copy_size,
                                                uint32_t size);
bool vmsvga3d_dxvk_d3d11_constant_buffer_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t stage_index, uint32_t slot);
// Releases the node's buffer and frees the node (already unlinked).
void vmsvga3d_dxvk_d3d11_constant_buffer_free(VMSVGA3DDxvkConstantBuffer *cb);
VMSVGA3DDxvkConstantBuffer *
vmsvga3d_dxvk_d3d11_constant_buffer_find(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t stage_index,
                                         uint32_t slot, VMSVGA3DDxvkConstantBuffer ***link);
bool vmsvga3d_dxvk_d3d11_constant_buffer_mark_pending(VMSVGA3DDxvk *dxvk, uint32_t stage_index,
                                                      uint32_t slot);
bool vmsvga3d_dxvk_d3d11_constant_buffer_range_set(VMSVGA3DDxvk *dxvk, uint32_t stage_index,
                                                   uint32_t slot, uint32_t first_constant,
                                                   uint32_t num_constants);
bool vmsvga3d_dxvk_d3d11_set_constant_buffers(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                              uint32_t stage_index, uint32_t start_slot,
                                              uint32_t buffer_count);
bool vmsvga3d_dxvk_d3d11_set_constant_buffers1(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                               uint32_t stage_index, uint32_t start_slot,
                                               uint32_t buffer_count,
                                               const uint32_t *first_constants,
                                               const uint32_t *constant_counts);
bool vmsvga3d_dxvk_d3d11_constant_buffers1_flush(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t stage_index);
bool vmsvga3d_dxvk_d3d11_constant_buffers1_flush_all(VMSVGA3DDxvk *dxvk, uint32_t cid);

// ---- Bindings ----

bool vmsvga3d_dxvk_d3d11_set_shader_resources(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                              uint32_t stage_index, uint32_t start_slot,
                                              uint32_t view_count, const uint32_t *view_ids);
bool vmsvga3d_dxvk_d3d11_set_samplers(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t stage_index,
                                      uint32_t start_slot, uint32_t sampler_count,
                                      const uint32_t *state_ids);
// Whether SURFACE is a Direct3D 11 buffer made with BIND_FLAG.
bool vmsvga3d_dxvk_d3d11_buffer_binding(const VMSVGA3DDxvkSurface *surface, uint32_t bind_flag);
bool vmsvga3d_dxvk_d3d11_set_vertex_buffers(VMSVGA3DDxvk *dxvk, uint32_t start_slot,
                                            uint32_t buffer_count,
                                            const VMSVGA3DDxvkSurface *const *surfaces,
                                            const uint32_t *strides, const uint32_t *offsets);
bool vmsvga3d_dxvk_d3d11_set_index_buffer(VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface,
                                          uint32_t format, uint32_t offset);
bool vmsvga3d_dxvk_d3d11_set_native_index_buffer(VMSVGA3DDxvk *dxvk, void *buffer, uint32_t format,
                                                 uint32_t offset);
bool vmsvga3d_dxvk_d3d11_get_index_buffer(VMSVGA3DDxvk *dxvk,
                                          VMSVGA3DDxvkD3D11IndexBinding *binding);
// The context's bound state (every reference the queries return released);
// false without a ready renderer and context.
bool vmsvga3d_dxvk_d3d11_bound_state(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkD3D11BoundState *state);
bool vmsvga3d_dxvk_d3d11_create_immutable_index_buffer(VMSVGA3DDxvk *dxvk, const void *indices,
                                                       uint32_t size, void **buffer);
// *DATA is the caller's, freed with free().
bool vmsvga3d_dxvk_d3d11_read_index_buffer(VMSVGA3DDxvk *dxvk, void *buffer, uint32_t offset,
                                           uint32_t bytes, void **data, uint32_t *data_bytes);
void vmsvga3d_dxvk_d3d11_release_index_buffer(void *buffer);
bool vmsvga3d_dxvk_d3d11_set_stream_output_targets(VMSVGA3DDxvk *dxvk,
                                                   const VMSVGA3DDxvkSurface *const surfaces[4],
                                                   const uint32_t offsets[4]);
bool vmsvga3d_dxvk_d3d11_set_render_targets(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                            uint32_t render_target_count,
                                            const uint32_t *render_target_ids,
                                            uint32_t depth_stencil_view_id,
                                            uint32_t uav_start_slot);
bool vmsvga3d_dxvk_d3d11_set_render_targets_and_uavs(
    VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t render_target_count,
    const uint32_t *render_target_ids, uint32_t depth_stencil_view_id, uint32_t uav_start_slot,
    uint32_t uav_count, const uint32_t *uav_ids, const uint32_t *initial_counts);
bool vmsvga3d_dxvk_d3d11_set_cs_unordered_access_views(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                       uint32_t start_slot, uint32_t view_count,
                                                       const uint32_t *view_ids,
                                                       const uint32_t *initial_counts);
// One unbind call per slot whose bit is set in MODIFIED (bit i of word
// i / 64, counted from slot 0).
bool vmsvga3d_dxvk_d3d11_unbind_cs_unordered_access_views(VMSVGA3DDxvk *dxvk, uint32_t start_slot,
                                                          uint32_t view_count,
                                                          const uint64_t *modified);
bool vmsvga3d_dxvk_d3d11_set_blend_state(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t state_id,
                                         const float blend_factor[4], uint32_t sample_mask);
bool vmsvga3d_dxvk_d3d11_set_depth_stencil_state(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t state_id, uint32_t stencil_ref);
bool vmsvga3d_dxvk_d3d11_set_rasterizer_state(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t state_id);
bool vmsvga3d_dxvk_d3d11_set_primitive_topology(VMSVGA3DDxvk *dxvk, uint32_t topology);
// VIEWPORTS: D3D11_VIEWPORT entries; RECTS: D3D11_RECT entries; 16 at most.
bool vmsvga3d_dxvk_d3d11_set_viewports(VMSVGA3DDxvk *dxvk, uint32_t viewport_count,
                                       const void *viewports);
bool vmsvga3d_dxvk_d3d11_set_scissor_rects(VMSVGA3DDxvk *dxvk, uint32_t rect_count,
                                           const void *rects);

// ---- Draws and dispatches ----

bool vmsvga3d_dxvk_d3d11_draw(VMSVGA3DDxvk *dxvk, uint32_t vertex_count,
                              uint32_t start_vertex_location);
bool vmsvga3d_dxvk_d3d11_draw_indexed(VMSVGA3DDxvk *dxvk, uint32_t index_count,
                                      uint32_t start_index_location, int32_t base_vertex_location);
bool vmsvga3d_dxvk_d3d11_draw_instanced(VMSVGA3DDxvk *dxvk, uint32_t vertex_count_per_instance,
                                        uint32_t instance_count, uint32_t start_vertex_location,
                                        uint32_t start_instance_location);
bool vmsvga3d_dxvk_d3d11_draw_indexed_instanced(
    VMSVGA3DDxvk *dxvk, uint32_t index_count_per_instance, uint32_t instance_count,
    uint32_t start_index_location, int32_t base_vertex_location, uint32_t start_instance_location);
// The indirect forms need a Direct3D 11 buffer surface; without one they
// fail with no device call.
bool vmsvga3d_dxvk_d3d11_draw_indexed_instanced_indirect(VMSVGA3DDxvk *dxvk,
                                                         VMSVGA3DDxvkSurface *args_buffer,
                                                         uint32_t aligned_byte_offset);
bool vmsvga3d_dxvk_d3d11_draw_instanced_indirect(VMSVGA3DDxvk *dxvk,
                                                 VMSVGA3DDxvkSurface *args_buffer,
                                                 uint32_t aligned_byte_offset);
bool vmsvga3d_dxvk_d3d11_draw_auto(VMSVGA3DDxvk *dxvk);
bool vmsvga3d_dxvk_d3d11_dispatch(VMSVGA3DDxvk *dxvk, uint32_t thread_group_count_x,
                                  uint32_t thread_group_count_y, uint32_t thread_group_count_z);
bool vmsvga3d_dxvk_d3d11_dispatch_indirect(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *args_buffer,
                                           uint32_t aligned_byte_offset);

// ---- Shaders, stream output and input layouts ----
// (hw/display/renderer/d3d11_shader.cc)


// The part of a shader's parsed info that signature linking changes.
typedef struct VMSVGA3DDxvkShaderLinkageState {
    bool semantics_complete = false;
    bool match_masks_covered = false;
    bool input_signature_synthesized = false;
    bool output_signature_synthesized = false;
    uint32_t pipeline_linked_input_semantic_mask = 0;
    uint32_t pipeline_linked_input_component_mask = 0;
    uint32_t pipeline_linked_output_component_mask = 0;
    uint32_t pipeline_linked_patch_component_mask = 0;
    uint32_t input_signature_count = 0;
    uint32_t output_signature_count = 0;
    uint32_t patch_signature_count = 0;
    SVGA3dDXShaderSignatureEntry input_signature[32] = {};
    SVGA3dDXShaderSignatureEntry output_signature[32] = {};
    SVGA3dDXShaderSignatureEntry patch_signature[32] = {};
    VMSVGA3DD3D10ShaderSemantic input_semantic[32] = {};
    VMSVGA3DD3D10ShaderSemantic output_semantic[32] = {};
    VMSVGA3DD3D10ShaderSemantic patch_semantic[32] = {};
} VMSVGA3DDxvkShaderLinkageState;

typedef struct VMSVGA3DDxvkShaderVariantKey {
    VMSVGA3DD3D10PipelineVariantKey key = {};
    VMSVGA3DDxvkShaderLinkageState linkage = {};
} VMSVGA3DDxvkShaderVariantKey;

// One compiled form of a shader: its native shader and the DXBC it was
// made from (both owned), the stream-output id it was created with
// (0xFFFFFFFF: none), and up to four pipeline configurations it served.
typedef struct vmsvga3d_dxvk_shader_variant_s {
    void *shader = nullptr;
    uint8_t *bytecode = nullptr; // g_malloc
    uint32_t bytecode_size = 0;
    uint32_t stream_output_id = 0xFFFFFFFFu;
    VMSVGA3DDxvkShaderVariantKey pipeline_keys[4] = {};
    uint32_t pipeline_key_count = 0;
    uint32_t pipeline_key_next = 0;
    uint64_t last_used = 0;
    struct vmsvga3d_dxvk_shader_variant_s *next = nullptr;
} VMSVGA3DDxvkShaderVariant;

// One DX shader, keyed by (cid, shader_id); it owns INFO once INFO_VALID,
// its variants and its stream-output proxy. SHADER and BYTECODE are the
// active variant's.
typedef struct vmsvga3d_dxvk_shader_s {
    uint32_t cid = 0;
    uint32_t shader_id = 0;
    uint32_t shader_type = 0;
    VMSVGA3DD3D10ShaderInfo info = {};
    bool info_valid = false;
    void *shader = nullptr;
    void *stream_output_proxy = nullptr;
    const uint8_t *bytecode = nullptr;
    uint32_t bytecode_size = 0;
    uint32_t stream_output_id = 0xFFFFFFFFu;
    uint32_t stream_output_proxy_id = 0xFFFFFFFFu;
    VMSVGA3DDxvkShaderVariant *variants = nullptr;
    VMSVGA3DDxvkShaderVariant *active_variant = nullptr;
    uint64_t definition_serial = 0;
    uint64_t variant_serial = 0;
    uint32_t variant_count = 0;
    struct vmsvga3d_dxvk_shader_s *next = nullptr;
} VMSVGA3DDxvkShader;

// The stream-output declarations of (cid, stream_output_id) with the
// shader outputs they were resolved against.
typedef struct vmsvga3d_dxvk_stream_output_s {
    uint32_t cid = 0;
    uint32_t stream_output_id = 0;
    uint32_t output_count = 0;
    VMSVGA3DD3D10ShaderOutputSemantic outputs[32] = {};
    VMSVGA3DD3D10StreamOutputPlan plan = {};
    struct vmsvga3d_dxvk_stream_output_s *next = nullptr;
} VMSVGA3DDxvkStreamOutput;

typedef struct vmsvga3d_dxvk_input_layout_s {
    uint32_t cid = 0;
    uint32_t layout_id = 0;
    void *layout = nullptr;
    struct vmsvga3d_dxvk_input_layout_s *next = nullptr;
} VMSVGA3DDxvkInputLayout;

// The device's input-element description.
typedef D3D11_INPUT_ELEMENT_DESC VMSVGA3DDxvkD3D11InputElementDesc;

bool vmsvga3d_dxvk_renderer_d3d11_shader_object_define(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                              uint32_t shader_type);
bool vmsvga3d_dxvk_renderer_d3d11_shader_object_exists(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                              uint32_t *shader_type);
// Takes over everything INFO owns and leaves INFO empty (on success only).
bool vmsvga3d_dxvk_renderer_d3d11_shader_bind_info(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                          VMSVGA3DD3D10ShaderInfo *info);
bool vmsvga3d_dxvk_renderer_d3d11_shader_generation(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                           uint32_t shader_type, uint64_t *generation);
bool vmsvga3d_dxvk_renderer_d3d11_shader_info(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                     uint32_t shader_type, const VMSVGA3DD3D10ShaderInfo **info);
// True with *INFO null: already realised.
bool vmsvga3d_dxvk_renderer_d3d11_shader_info_for_realize(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t shader_id, uint32_t shader_type,
                                                 VMSVGA3DD3D10ShaderInfo **info);
bool vmsvga3d_dxvk_renderer_d3d11_shader_realize(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                        uint32_t stream_output_id,
                                        const VMSVGA3DD3D10StreamOutputPlan *plan,
                                        const VMSVGA3DD3D10PipelineVariantKey *pipeline_key);
bool vmsvga3d_dxvk_renderer_d3d11_pipeline_variant_activate(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                   const VMSVGA3DD3D10PipelineVariantKey *key,
                                                   uint32_t stream_output_id);
bool vmsvga3d_dxvk_renderer_d3d11_shader_set(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                    uint32_t shader_type);
bool vmsvga3d_dxvk_renderer_d3d11_shader_invalidate(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id);
bool vmsvga3d_dxvk_renderer_d3d11_shader_bytecode(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                         uint32_t shader_type, const void **bytecode,
                                         uint32_t *size);
bool vmsvga3d_dxvk_renderer_d3d11_shader_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id);
// The renderer table's entry: input layouts, stream-output records and
// shaders of context CID.
void vmsvga3d_dxvk_renderer_d3d11_shader_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid);
VMSVGA3DDxvkShader *vmsvga3d_dxvk_d3d11_shader_find(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                    uint32_t shader_id);

bool vmsvga3d_dxvk_renderer_d3d11_stream_output_cached(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                              uint32_t stream_output_id,
                                              const VMSVGA3DD3D10ShaderOutputSemantic *outputs,
                                              uint32_t output_count,
                                              VMSVGA3DD3D10StreamOutputPlan *plan);
bool vmsvga3d_dxvk_renderer_d3d11_stream_output_cache(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                             uint32_t stream_output_id,
                                             const VMSVGA3DD3D10ShaderOutputSemantic *outputs,
                                             uint32_t output_count,
                                             const VMSVGA3DD3D10StreamOutputPlan *plan);
bool vmsvga3d_dxvk_renderer_d3d11_stream_output_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                               uint32_t stream_output_id);
bool vmsvga3d_dxvk_renderer_d3d11_stream_output_proxy_set(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t source_shader_id,
                                                 uint32_t stream_output_id,
                                                 const VMSVGA3DD3D10StreamOutputPlan *plan);

bool vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t layout_id, uint32_t shader_id,
                                                      const VMSVGA3DD3D10HostInputElement *elements,
                                                      uint32_t element_count);
bool vmsvga3d_dxvk_renderer_d3d11_set_input_layout(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t layout_id);
bool vmsvga3d_dxvk_renderer_d3d11_input_layout_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t layout_id);
void vmsvga3d_dxvk_renderer_d3d11_input_layout_context_invalidate(VMSVGA3DDxvk *dxvk, uint32_t cid);
void vmsvga3d_dxvk_d3d11_input_layout_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid);

// The renderer table's forms: a bind that defines the record (again, for
// another type) and copies INFO; the record's info and type; its
// generation whatever its type; the proxy of a cached stream-output
// record; the layout bind (the vertex shader is the one of its creation).
bool vmsvga3d_dxvk_renderer_d3d11_shader_bind(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                              uint32_t shader_type,
                                              const VMSVGA3DD3D10ShaderInfo *info);
VMSVGA3DD3D10ShaderInfo *vmsvga3d_dxvk_renderer_d3d11_shader_record_info(VMSVGA3DDxvk *dxvk,
                                                                         uint32_t cid,
                                                                         uint32_t shader_id,
                                                                         uint32_t *shader_type);
bool vmsvga3d_dxvk_renderer_d3d11_shader_record_generation(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                           uint32_t shader_id,
                                                           uint64_t *generation);
bool vmsvga3d_dxvk_renderer_d3d11_stream_output_proxy_bind(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                           uint32_t vertex_shader_id,
                                                           uint32_t stream_output_id);
bool vmsvga3d_dxvk_renderer_d3d11_set_input_layout_of(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t layout_id,
                                                      uint32_t vertex_shader_id);

// Every shader, stream-output record and input layout of every context
// (the renderer's guest-object purge).
void vmsvga3d_dxvk_d3d11_shaders_purge(VMSVGA3DDxvk *dxvk);

// ---- Queries, predication, copies and readbacks ----
// (hw/display/renderer/d3d11_query.cc)

// One query of a DX context: the native query or predicate (owned) and the
// cached completion of its last result (GLib allocation).
typedef struct vmsvga3d_dxvk_query_s {
    uint32_t cid = 0;
    uint32_t query_id = 0;
    uint32_t d3d_query = 0;
    uint32_t misc_flags = 0;
    bool pending = false;
    bool completion_valid = false;
    bool completion_failed = false;
    uint32_t completion_size = 0;
    void *completion_data = nullptr;
    void *query = nullptr;
    struct vmsvga3d_dxvk_query_s *next = nullptr;
} VMSVGA3DDxvkQuery;

// D3D_QUERY is 0 (event) to 15; anything else is refused before the device.
bool vmsvga3d_dxvk_renderer_d3d11_query_define(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id,
                                      uint32_t d3d_query, uint32_t misc_flags);
bool vmsvga3d_dxvk_renderer_d3d11_query_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id);
void vmsvga3d_dxvk_renderer_d3d11_query_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid);
bool vmsvga3d_dxvk_renderer_d3d11_query_exists(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id);
bool vmsvga3d_dxvk_renderer_d3d11_query_begin(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id,
                                     bool issue_begin);
bool vmsvga3d_dxvk_renderer_d3d11_query_end(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id,
                                   bool issue_end);
bool vmsvga3d_dxvk_renderer_d3d11_query_get_data(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id,
                                        void *data, uint32_t data_size, uint32_t getdata_flags,
                                        bool *ready);
// *DATA stays the node's until its next Begin, End, GetData result or
// destroy.
bool vmsvga3d_dxvk_renderer_d3d11_query_cached_result(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id,
                                             const void **data, uint32_t *data_size,
                                             bool *failed);
bool vmsvga3d_dxvk_renderer_d3d11_query_pending(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id);
bool vmsvga3d_dxvk_renderer_d3d11_set_predication(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id,
                                         bool enabled, bool predicate_value);
void vmsvga3d_dxvk_d3d11_queries_purge(VMSVGA3DDxvk *dxvk);

bool vmsvga3d_dxvk_renderer_d3d11_copy_subresource_region(VMSVGA3DDxvk *dxvk,
                                                 VMSVGA3DDxvkSurface *destination,
                                                 uint32_t destination_subresource,
                                                 uint32_t destination_x, uint32_t destination_y,
                                                 uint32_t destination_z,
                                                 VMSVGA3DDxvkSurface *source,
                                                 uint32_t source_subresource,
                                                 const VMSVGA3DD3D10Box *source_box);
bool vmsvga3d_dxvk_renderer_d3d11_copy_resource(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *destination,
                                       VMSVGA3DDxvkSurface *source);
bool vmsvga3d_dxvk_renderer_d3d11_resolve_subresource(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *destination,
                                             uint32_t destination_subresource,
                                             VMSVGA3DDxvkSurface *source,
                                             uint32_t source_subresource, uint32_t format);
// A null destination fails with no device call.
bool vmsvga3d_dxvk_renderer_d3d11_copy_structure_count(VMSVGA3DDxvk *dxvk,
                                              VMSVGA3DDxvkSurface *destination,
                                              uint32_t destination_byte_offset, uint32_t cid,
                                              uint32_t source_view_id);
// The renderer table's entries.
void vmsvga3d_dxvk_renderer_d3d11_flush(VMSVGA3DDxvk *dxvk);
bool vmsvga3d_dxvk_renderer_d3d11_update_subresource(VMSVGA3DDxvk *dxvk,
                                                     VMSVGA3DDxvkSurface *surface,
                                                     uint32_t subresource,
                                                     const VMSVGA3DD3D10Box *box, const void *data,
                                                     uint32_t row_pitch, uint32_t depth_pitch);
// ROW_COUNT rows of ROW_BYTES, ROW_PITCH apart, in DEPTH_COUNT planes
// DEPTH_PITCH apart; a null BOX reads the whole subresource. Boxes are
// checked against the subresource in 64 bits.
bool vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, uint32_t subresource,
    const VMSVGA3DD3D10Box *box, uint8_t *data, uint32_t row_bytes, uint32_t row_pitch,
    uint32_t row_count, uint32_t depth_pitch, uint32_t depth_count);
// Polled with the same arguments: IN_FLIGHT while the copy runs, DONE once
// the rows are in DATA, SYNC for what only the blocking readback serves.
VMSVGA3DDxvkAsyncReadbackResult vmsvga3d_dxvk_renderer_d3d11_readback_subresource_async(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, uint32_t subresource, uint8_t *data,
    uint32_t row_bytes, uint32_t row_pitch, uint32_t row_count, uint32_t depth_pitch,
    uint32_t depth_count);
void vmsvga3d_dxvk_d3d11_readback_async_cancel(VMSVGA3DDxvkSurface *surface);
// Rectangles BOXES of a 2D subresource with one copy each into the kept
// staging and one map, into DATA (ROW_PITCH apart, DATA_SIZE bytes) at their
// own places and, when given, into SECONDARY the same way; every box is
// checked first and one bad box fails the call before any device work.
bool vmsvga3d_dxvk_renderer_d3d11_readback_subresource_boxes(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, uint32_t subresource,
    const VMSVGA3DD3D10Box *boxes, uint32_t box_count, uint8_t *data, uint32_t row_pitch,
    uint32_t data_size, const VMSVGA3DScreenReadbackTarget *secondary);

// ---- The present blit ----
// (hw/display/renderer/d3d11_present.cc)

typedef struct SVGA3dBox SVGA3dBox;
typedef struct SVGA3dSize SVGA3dSize;

// The blit's constant buffer (vertex-shader register b0): source scale and
// offset, destination scale and offset, in texture and clip coordinates.
typedef struct vmsvga3d_dxvk_d3d11_blit_constants_s {
    float src_scale_x = 0, src_scale_y = 0, src_offset_x = 0, src_offset_y = 0;
    float dst_scale_x = 0, dst_scale_y = 0, dst_offset_x = 0, dst_offset_y = 0;
} VMSVGA3DDxvkD3D11BlitConstants;

// The blit's shader-model-5 programs (version and length token first).
extern const uint32_t vmsvga3d_dxvk_d3d11_blit_vs_tokens[];
extern const uint32_t vmsvga3d_dxvk_d3d11_blit_ps_tokens[];
extern const uint32_t vmsvga3d_dxvk_d3d11_blit_ps_srgb_tokens[];
extern const uint32_t vmsvga3d_dxvk_d3d11_blit_vs_token_count;
extern const uint32_t vmsvga3d_dxvk_d3d11_blit_ps_token_count;
extern const uint32_t vmsvga3d_dxvk_d3d11_blit_ps_srgb_token_count;

// Wraps TOKENS into a container with the blit's signatures (vertex or
// pixel), and creates the shader from it.
bool vmsvga3d_dxvk_d3d11_blit_shader_dxbc(uint32_t program_type, const uint32_t *tokens,
                                          uint32_t token_count, bool vertex,
                                          std::vector<uint8_t> *dxbc);
bool vmsvga3d_dxvk_d3d11_blit_shader(VMSVGA3DDxvk *dxvk, uint32_t program_type,
                                     const uint32_t *tokens, uint32_t token_count, bool vertex,
                                     void **shader);
// Releases the blitter's objects (made again by the next blit).
void vmsvga3d_dxvk_d3d11_blitter_reset(VMSVGA3DDxvk *dxvk);
// The constants of a blit; false for a missing argument or a size of zero.
bool vmsvga3d_dxvk_d3d11_blit_constants(const SVGA3dBox *source_box, const SVGA3dSize *source_size,
                                        const SVGA3dBox *destination_box,
                                        const SVGA3dSize *destination_size,
                                        VMSVGA3DDxvkD3D11BlitConstants *out);
// Draws SOURCE_BOX of subresource SOURCE_SUBRESOURCE of SOURCE (viewed as
// DXGI SOURCE_FORMAT, SRGB-encoded when SOURCE_SRGB) into DESTINATION_BOX of
// DESTINATION; the boxes use x, y, w, h, the sizes width and height.
bool vmsvga3d_dxvk_renderer_d3d11_present_blt(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *source, uint32_t source_subresource,
    uint32_t source_format, const SVGA3dBox *source_box, const SVGA3dSize *source_size,
    bool source_srgb, VMSVGA3DDxvkSurface *destination, uint32_t destination_subresource,
    uint32_t destination_format, const SVGA3dBox *destination_box,
    const SVGA3dSize *destination_size);
