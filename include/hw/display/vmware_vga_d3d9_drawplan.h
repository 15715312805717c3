// How a legacy SVGA3D draw, clear, surface copy, surface DMA, present or
// query is carried out on Direct3D 9: pure plans over the guest's draw
// payloads and the host description of the surfaces involved. Nothing here
// calls the device or keeps state; the executors read the plans' flags and
// act on them. Every guest word is checked before it sizes anything: a value
// out of range gives false (and, for a draw range, the failure's name).
#pragma once

#include "util/osdep.h"

#include "hw/display/include/svga3d_types.h"
#include "hw/display/vmware_vga_renderer.h"

#include <cstdint>

typedef uint32_t SVGA3dVertexDivisor;

// The execution preferences and host resource types are the renderer's
// (vmware_vga_renderer.h): a plain surface is a RENDER_TARGET or
// DEPTH_STENCIL resource.

// A surface taking part in a copy, DMA or present, as held on the device.
typedef struct VMSVGA3DD3D9TransferSurface {
    VMSVGA3DD3D9HostResourceType resource_type;
    uint32_t surface_flags;
    uint32_t usage;
    uint32_t format;
    uint32_t block_width, block_height, block_depth, bytes_per_block;
    bool resident;
    bool has_bounce;
} VMSVGA3DD3D9TransferSurface;

// One D3DVERTEXELEMENT9.
typedef struct VMSVGA3DD3D9VertexElement {
    uint16_t stream;
    uint16_t offset;
    uint8_t type, method, usage, usage_index;
} VMSVGA3DD3D9VertexElement;

// One vertex stream made from a run of guest declarations.
typedef struct VMSVGA3DD3D9VertexStream {
    uint32_t surface_id, source_offset, stride, frequency, first_decl, decl_count;
} VMSVGA3DD3D9VertexStream;

// The arguments of DrawIndexedPrimitive.
typedef struct VMSVGA3DD3D9IndexedDraw {
    int32_t base_vertex_index;
    uint32_t min_vertex_index, num_vertices, start_index, primitive_count;
} VMSVGA3DD3D9IndexedDraw;

typedef enum VMSVGA3DD3D9DrawAction {
    VMSVGA3D_D3D9_DRAW_ACTION_NONINDEXED = 0,
    VMSVGA3D_D3D9_DRAW_ACTION_INDEXED = 1,
} VMSVGA3DD3D9DrawAction;

// One guest primitive range. When the plan is refused, `failure` names why
// ("primitive-type", "index-width", "vertex-range"), else it is null.
typedef struct VMSVGA3DD3D9DrawRangePlan {
    VMSVGA3DD3D9DrawAction action;
    uint32_t primitive_type, primitive_count, index_surface_id;
    bool unbind_indices, sync_index_buffer;
    uint32_t index_format, start_vertex;
    VMSVGA3DD3D9IndexedDraw indexed;
    const char *failure;
} VMSVGA3DD3D9DrawRangePlan;

// The steps around one draw command.
typedef struct VMSVGA3DD3D9DrawBatchPlan {
    bool sync_vertex_buffers, create_or_reuse_vertex_declaration, begin_scene, end_scene,
        end_scene_after_draw_failure;
    uint32_t stream_count;
    bool reset_stream_sources, reset_streams_after_draw_failure, reset_stream_frequencies,
        clear_vertex_dirty_on_success, clear_index_dirty_on_success, track_context_usage_on_success;
} VMSVGA3DD3D9DrawBatchPlan;

typedef struct VMSVGA3DD3D9ClearPlan {
    VMSVGA3DD3D9ExecutionPreference execution;
    bool cpu_fallback_allowed, require_color0;
    uint32_t flags, color;
    float depth;
    uint32_t stencil, rect_count;
    bool convert_rectangles, save_scissor, override_scissor;
    VMSVGA3DD3D9Rect clear_scissor;
    bool restore_scissor, clear, track_active_render_targets;
    uint32_t active_render_target_mask;
} VMSVGA3DD3D9ClearPlan;

typedef enum VMSVGA3DD3D9CopyFallback {
    VMSVGA3D_D3D9_COPY_FALLBACK_NONE = 0,
    VMSVGA3D_D3D9_COPY_FALLBACK_READBACK_UPDATE = 1,
    VMSVGA3D_D3D9_COPY_FALLBACK_LOCK_BOTH = 2,
} VMSVGA3DD3D9CopyFallback;

typedef struct VMSVGA3DD3D9SurfaceCopyPlan {
    VMSVGA3DD3D9ExecutionPreference execution;
    VMSVGA3DD3D9CopyFallback gpu_failure_fallback;
    bool cpu_fallback_allowed, create_destination_texture, reject_volume_texture,
        require_identical_layout, flush_source, flush_destination, stretch_rect;
    uint32_t stretch_filter;
    bool lock_single_gpu_surface, lock_source_readonly, mark_cpu_destination_dirty,
        update_destination_texture, track_source, track_destination, skip_identical_self_copy,
        require_zero_z;
} VMSVGA3DD3D9SurfaceCopyPlan;

typedef enum VMSVGA3DD3D9DmaPath {
    VMSVGA3D_D3D9_DMA_PATH_CPU_SHADOW = 0,
    VMSVGA3D_D3D9_DMA_PATH_GPU_SURFACE = 1,
    VMSVGA3D_D3D9_DMA_PATH_BUFFER_SHADOW = 2,
} VMSVGA3DD3D9DmaPath;

typedef struct VMSVGA3DD3D9DmaPlan {
    VMSVGA3DD3D9ExecutionPreference execution;
    VMSVGA3DD3D9DmaPath path;
    bool cpu_fallback_allowed, reject_volume_texture, flush_surface, use_bounce_surface,
        readback_render_target_first_box, lock_readonly, gmr_transfer, update_texture_after_write,
        track_after_update, mark_mipmap_dirty, mark_surface_dirty;
} VMSVGA3DD3D9DmaPlan;

typedef struct VMSVGA3DD3D9ScreenBlitPlan {
    VMSVGA3DD3D9ExecutionPreference execution;
    bool cpu_fallback_allowed;
    uint32_t destination_screen, source_face, source_mipmap, clip_count;
    bool clips_relative_to_destination, no_clips_means_full_destination, force_source_face0_mip0,
        require_accelerated_screen, require_2d_source, create_source_texture, flush_source,
        direct_scanout_blit, supports_scaling, scaling;
    uint32_t filter;
    bool track_source, update_scanout, fallback_to_dma_readback;
} VMSVGA3DD3D9ScreenBlitPlan;

typedef struct VMSVGA3DD3D9PresentPlan {
    VMSVGA3DD3D9ExecutionPreference execution;
    bool cpu_fallback_allowed;
    uint32_t destination_screen, source_face, source_mipmap, input_rect_count, effective_rect_count;
    bool synthesize_full_screen_rect;
    SVGA3dCopyRect full_screen_rect;
    bool legacy_d3d9_screen_blit_unimplemented, prefer_direct_screen_blit;
    VMSVGA3DD3D9ScreenBlitPlan screen_blit;
    bool use_surface_dma_readback;
    uint32_t transfer;
    bool one_dma_per_rect, dma_first_box_each_rect;
    VMSVGA3DD3D9DmaPlan dma;
    bool update_screen_after_each_rect;
} VMSVGA3DD3D9PresentPlan;

typedef struct VMSVGA3DD3D9MipmapPlan {
    uint32_t filter;
    bool store_filter, require_associated_context, create_texture_if_missing, allow_texture,
        allow_cube_texture, allow_volume_texture, set_autogen_filter, filter_debug_assert,
        filter_failure_is_fatal, generate_after_filter_failure, generate_sublevels;
} VMSVGA3DD3D9MipmapPlan;

typedef struct VMSVGA3DD3D9StretchBltPlan {
    VMSVGA3DD3D9ExecutionPreference execution;
    bool cpu_fallback_allowed, require_existing_context, create_source_texture,
        create_destination_texture, reject_volume_texture, flush_source, flush_destination,
        stretch_rect;
    uint32_t filter;
    bool filter_debug_assert, require_zero_z, track_source, track_destination;
} VMSVGA3DD3D9StretchBltPlan;

typedef struct VMSVGA3DD3D9PresentReadbackPlan {
    VMSVGA3DD3D9ExecutionPreference execution;
    bool cpu_fallback_allowed;
    uint32_t destination_screen;
    bool readback_last_presented_content, write_cpu_framebuffer, clip_to_screen, update_screen,
        cpu_fallback_is_noop, unavailable_requires_cpu_coherent;
} VMSVGA3DD3D9PresentReadbackPlan;

typedef struct VMSVGA3DD3D9QueryPlan {
    uint32_t query_type;
    uint32_t issue_begin, issue_end, getdata_flags, result_size;
    bool wait_until_ready;
} VMSVGA3DD3D9QueryPlan;

// The byte size of each vertex declaration type 0..16.
extern const uint8_t vmsvga3d_d3d9_decl_type_size[17];

bool vmsvga3d_d3d9_vertex_layout(const SVGA3dVertexDecl *decls, uint32_t decl_count,
                                 const SVGA3dVertexDivisor *divisors, uint32_t divisor_count,
                                 VMSVGA3DD3D9VertexElement *elements, uint32_t element_capacity,
                                 VMSVGA3DD3D9VertexStream *streams, uint32_t stream_capacity,
                                 uint32_t *stream_count);
bool vmsvga3d_d3d9_primitive_type(uint32_t type, uint32_t primitive_count, uint32_t *d3d_primitive);
uint32_t vmsvga3d_d3d9_primitive_vertex_count(uint32_t d3d_primitive, uint32_t primitive_count);
uint32_t vmsvga3d_d3d9_index_format(uint32_t index_width);
bool vmsvga3d_d3d9_indexed_draw(const SVGA3dVertexDecl *first_decl,
                                const SVGA3dPrimitiveRange *range, uint32_t vertex_buffer_bytes,
                                VMSVGA3DD3D9IndexedDraw *draw);
bool vmsvga3d_d3d9_draw_range_plan(const SVGA3dVertexDecl *first_decl,
                                   const SVGA3dPrimitiveRange *range, uint32_t vertex_buffer_bytes,
                                   VMSVGA3DD3D9DrawRangePlan *plan);
bool vmsvga3d_d3d9_draw_batch_plan(uint32_t stream_count, uint32_t vertex_decl_count,
                                   uint32_t divisor_count, VMSVGA3DD3D9DrawBatchPlan *plan);
bool vmsvga3d_d3d9_scan_index_bounds(const uint8_t *data, uint32_t data_size, uint32_t index_width,
                                     uint32_t start_index, uint32_t index_count,
                                     uint32_t *min_index_out, uint32_t *max_index_out);

// One attribute of one vertex read from the CPU image of its stream's
// surface (STREAM_SURFACES holds 32 entries, by stream): FLOAT1..FLOAT4
// only, false for a finite-check failure or any read outside the image.
bool vmsvga3d_d3d9_vertex_element_values(VMSVGA3DSurface *const *stream_surfaces,
                                         const VMSVGA3DD3D9VertexStream *streams,
                                         const VMSVGA3DD3D9VertexElement *element,
                                         uint32_t vertex_index, float values[4],
                                         uint32_t *component_count);

// The bounding box of decoded vertex data: only the first COMPONENTS of
// MIN and MAX mean anything; SAMPLES counts the vertices added.
typedef struct VMSVGA3DD3D9VertexBounds {
    float min[4], max[4];
    uint32_t samples, components;
    bool valid;
} VMSVGA3DD3D9VertexBounds;

// The positions and first texture coordinates one planned range would
// draw, decoded from the CPU images of its streams (and of its index
// surface when indexed) as two bounding boxes. ELEMENTS is the layout of
// DECLS (one element per declaration); STREAM_SURFACES and STREAMS hold
// STREAM_COUNT entries, at most 32. *REASON names the outcome on every
// return ("ok" with true); nothing outside the images is read, and at most
// 65536 vertices are decoded.
bool vmsvga3d_d3d9_decode_geometry_bounds(VMSVGA3DSurface *const *stream_surfaces,
                                          const VMSVGA3DD3D9VertexStream *streams,
                                          const VMSVGA3DD3D9VertexElement *elements,
                                          const SVGA3dVertexDecl *decls, uint32_t decl_count,
                                          const VMSVGA3DD3D9DrawRangePlan *plan,
                                          const SVGA3dPrimitiveRange *range,
                                          VMSVGA3DSurface *index_surface, uint32_t stream_count,
                                          VMSVGA3DD3D9VertexBounds *position,
                                          VMSVGA3DD3D9VertexBounds *uv, const char **reason);

uint32_t vmsvga3d_d3d9_clear_flags(uint32_t flags);
bool vmsvga3d_d3d9_clear_plan(uint32_t flags, uint32_t color, float depth, uint32_t stencil,
                              uint32_t rect_count, uint32_t target_width, uint32_t target_height,
                              uint32_t active_render_target_mask, VMSVGA3DD3D9ClearPlan *plan);
bool vmsvga3d_d3d9_surface_copy_plan(const VMSVGA3DD3D9TransferSurface *source,
                                     const VMSVGA3DD3D9TransferSurface *destination,
                                     VMSVGA3DD3D9SurfaceCopyPlan *plan);
bool vmsvga3d_d3d9_dma_plan(const VMSVGA3DD3D9TransferSurface *surface, uint32_t transfer,
                            bool first_box, VMSVGA3DD3D9DmaPlan *plan);
bool vmsvga3d_d3d9_screen_blit_plan(const VMSVGA3DD3D9TransferSurface *surface,
                                    uint32_t destination_screen, bool scaling, uint32_t clip_count,
                                    VMSVGA3DD3D9ScreenBlitPlan *plan);
bool vmsvga3d_d3d9_present_plan(const VMSVGA3DD3D9TransferSurface *surface, uint32_t rect_count,
                                uint32_t screen_width, uint32_t screen_height,
                                VMSVGA3DD3D9PresentPlan *plan);
bool vmsvga3d_d3d9_mipmap_plan(uint32_t filter, VMSVGA3DD3D9MipmapPlan *plan);
bool vmsvga3d_d3d9_stretch_blt_plan(const VMSVGA3DD3D9TransferSurface *source,
                                    const VMSVGA3DD3D9TransferSurface *destination, uint32_t mode,
                                    VMSVGA3DD3D9StretchBltPlan *plan);
bool vmsvga3d_d3d9_screen_blit_copy_rect(const SVGA3dCopyRect *rect, VMSVGA3DD3D9Rect *source,
                                         VMSVGA3DD3D9Rect *destination);
bool vmsvga3d_d3d9_present_dma_box(const SVGA3dCopyRect *rect, SVGA3dCopyBox *box);
bool vmsvga3d_d3d9_present_readback_plan(VMSVGA3DD3D9PresentReadbackPlan *plan);
bool vmsvga3d_d3d9_query_plan(uint32_t type, VMSVGA3DD3D9QueryPlan *plan);
