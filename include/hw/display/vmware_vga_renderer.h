// The host 3D renderer as the SVGA3D layer calls it: the renderer record,
// the host surface record, the result kinds of its executors, and the
// functions the layer uses, reached through one replaceable table. A build
// with the Direct3D layer starts with the real renderer's table, one without
// it with "no renderer" (both in hw/display/renderer/renderer.cc); tests
// install a recording renderer without changing the callers.
#pragma once

#include "util/osdep.h"

#include <cstddef>
#include <cstdint>

typedef struct Error Error;
typedef struct vmsvga_state_s vmsvga_state_s;
typedef struct vmsvga3d_surface_s VMSVGA3DSurface;
typedef struct vmsvga3d_surface_image_s VMSVGA3DSurfaceImage;
typedef struct vmsvga3d_dxvk_surface_s VMSVGA3DDxvkSurface;
typedef struct SVGA3dCopyBox SVGA3dCopyBox;
typedef struct SVGA3dVertexDecl SVGA3dVertexDecl;
typedef struct SVGA3dPrimitiveRange SVGA3dPrimitiveRange;
typedef struct SVGA3dRect SVGA3dRect;
typedef struct SVGA3dSurfaceImageId SVGA3dSurfaceImageId;
typedef struct VMSVGA3DD3D9ClearPlan VMSVGA3DD3D9ClearPlan;
typedef struct VMSVGA3DD3D9SurfaceCopyPlan VMSVGA3DD3D9SurfaceCopyPlan;
typedef struct VMSVGA3DD3D9StretchBltPlan VMSVGA3DD3D9StretchBltPlan;

// The DX layer's descriptions (hw/display/svga3d/dx/dx.h and
// hw/display/svga3d/dx/desc.h).
typedef struct VMSVGA3DD3D10CreateDesc VMSVGA3DD3D10CreateDesc;
typedef struct VMSVGA3DD3D11SRVDesc VMSVGA3DD3D11SRVDesc;
typedef struct VMSVGA3DD3D10RTVDesc VMSVGA3DD3D10RTVDesc;
typedef struct VMSVGA3DD3D10DSVDesc VMSVGA3DD3D10DSVDesc;
typedef struct VMSVGA3DD3D11UAVDesc VMSVGA3DD3D11UAVDesc;
typedef struct VMSVGA3DD3D10BlendDesc VMSVGA3DD3D10BlendDesc;
typedef struct VMSVGA3DD3D11BlendDesc VMSVGA3DD3D11BlendDesc;
typedef struct VMSVGA3DD3D10DepthStencilDesc VMSVGA3DD3D10DepthStencilDesc;
typedef struct VMSVGA3DD3D10RasterizerDesc VMSVGA3DD3D10RasterizerDesc;
typedef struct VMSVGA3DD3D11RasterizerDesc VMSVGA3DD3D11RasterizerDesc;
typedef struct VMSVGA3DD3D10SamplerDesc VMSVGA3DD3D10SamplerDesc;
// The DX pipeline's records (hw/display/svga3d/dx/pipeline.h and
// hw/display/svga3d/dx/shader.h).
struct VMSVGA3DD3D10ShaderInfo;
struct VMSVGA3DD3D10ShaderOutputSemantic;
typedef struct vmsvga3d_d3d10_stream_output_plan_s VMSVGA3DD3D10StreamOutputPlan;
typedef struct vmsvga3d_d3d10_pipeline_variant_key_s VMSVGA3DD3D10PipelineVariantKey;
typedef struct vmsvga3d_d3d10_host_input_element_s VMSVGA3DD3D10HostInputElement;
typedef struct SVGA3dBox SVGA3dBox;
typedef struct SVGA3dSize SVGA3dSize;

// The initial data of one subresource of a new Direct3D 11 resource.
typedef struct VMSVGA3DDxvkSubresourceData {
    const void *data = nullptr;
    uint32_t row_pitch = 0;
    uint32_t slice_pitch = 0;
} VMSVGA3DDxvkSubresourceData;

// Blend states of both Direct3D 11 versions share the blend kind (one id
// space), rasterizer states likewise.
typedef enum VMSVGA3DDxvkStateKind {
    VMSVGA3D_DXVK_STATE_BLEND = 0,
    VMSVGA3D_DXVK_STATE_DEPTH_STENCIL = 1,
    VMSVGA3D_DXVK_STATE_RASTERIZER = 2,
    VMSVGA3D_DXVK_STATE_SAMPLER = 3,
} VMSVGA3DDxvkStateKind;

// The index-buffer binding the context holds (BUFFER carries a reference
// for the caller).
typedef struct vmsvga3d_dxvk_d3d11_index_binding_s {
    void *buffer = nullptr;
    uint32_t format = 0;
    uint32_t offset = 0;
} VMSVGA3DDxvkD3D11IndexBinding;

// What the immediate context itself has bound, for the draw trace: GET has
// a bit for each query method the context offers (VMSVGA3D_DXVK_BOUND_*),
// and each object flag is true when an object is bound.
enum {
    VMSVGA3D_DXVK_BOUND_VS = 1u << 0,
    VMSVGA3D_DXVK_BOUND_PS = 1u << 1,
    VMSVGA3D_DXVK_BOUND_LAYOUT = 1u << 2,
    VMSVGA3D_DXVK_BOUND_VERTEX_BUFFERS = 1u << 3,
    VMSVGA3D_DXVK_BOUND_CONSTANT_BUFFERS = 1u << 4,
    VMSVGA3D_DXVK_BOUND_TARGETS = 1u << 5,
    VMSVGA3D_DXVK_BOUND_BLEND = 1u << 6,
    VMSVGA3D_DXVK_BOUND_RASTERIZER = 1u << 7,
    VMSVGA3D_DXVK_BOUND_TOPOLOGY = 1u << 8,
    VMSVGA3D_DXVK_BOUND_VIEWPORTS = 1u << 9,
};
typedef struct vmsvga3d_dxvk_d3d11_bound_state_s {
    uint32_t get = 0;
    bool vs = false, ps = false, layout = false, vb0 = false, cb0 = false, rtv0 = false,
         blend = false, raster = false;
    uint32_t stride = 0, offset = 0, sample_mask = 0, topology = 0, viewports = 0;
    float vp0[6] = {}; // x, y, width, height, min and max depth of viewport 0
} VMSVGA3DDxvkD3D11BoundState;

// ---- Renderer lifecycle ----

typedef struct vmsvga3d_dxvk_wsi_s VMSVGA3DDxvkWsi;
typedef struct VMSVGA3DDxvkD3D9RetiredScreenReadback VMSVGA3DDxvkD3D9RetiredScreenReadback;

// The host renderer of one adapter: whether its Direct3D 9 device and its
// Direct3D 11 device are usable, and the host surfaces it owns.
typedef struct vmsvga3d_dxvk_s {
    bool ready = false;
    bool d3d11_ready = false;
    // The devices (hw/display/renderer/renderer.cc). Every Direct3D object is
    // an owned interface pointer, held untyped and called by method slot.
    VMSVGA3DDxvkWsi *wsi = nullptr;
    void *d3d9_library = nullptr;
    void *d3d11_library = nullptr;
    void *d3d9 = nullptr;
    void *d3d9_device = nullptr;
    bool d3d9_software_vp = false;
    void *d3d9_pristine_state = nullptr;
    void *d3d11_device = nullptr;
    void *d3d11_device1 = nullptr;
    void *d3d11_context = nullptr;
    void *d3d11_context1 = nullptr;
    // The Vulkan device and driver the devices run on, for diagnostics,
    // and whether that device runs the stages of shader model 5.
    char device_name[160] = {};
    bool device_shader_model_5 = false;
    // Which entries of the two binding caches hold a value (a cached value
    // means something only while its flag is set).
    bool d3d9_bound_stream_source_valid[32] = {};
    bool d3d9_bound_stream_frequency_valid[32] = {};
    bool d3d9_bound_index_buffer_valid = false;
    bool d3d9_bound_vertex_declaration_valid = false;
    bool d3d9_bound_render_target_valid[8] = {};
    bool d3d9_bound_depth_stencil_valid = false;
    // The cached values of the Direct3D 9 bindings: stream sources (the
    // host buffer, offset, stride, frequency), the index buffer, the
    // vertex declaration, and the render targets and depth-stencil as the
    // host surface record and level bound.
    void *d3d9_bound_stream_source[32] = {};
    uint32_t d3d9_bound_stream_offset[32] = {};
    uint32_t d3d9_bound_stream_stride[32] = {};
    uint32_t d3d9_bound_stream_frequency[32] = {};
    void *d3d9_bound_index_buffer = nullptr;
    void *d3d9_bound_vertex_declaration = nullptr;
    VMSVGA3DDxvkSurface *d3d9_bound_render_target[8] = {};
    uint32_t d3d9_bound_render_target_level[8] = {};
    VMSVGA3DDxvkSurface *d3d9_bound_depth_stencil = nullptr;
    uint32_t d3d9_bound_depth_stencil_level = 0;
    // Bytes by which vertex buffers were widened into rings, over all
    // host surfaces.
    uint64_t d3d9_ring_vb_extra_bytes = 0;
    // The vertex declarations made so far, by their element lists, and the
    // one last returned (owned by the cache).
    struct vmsvga3d_dxvk_vertex_decl_cache_s *d3d9_vertex_declarations = nullptr;
    bool d3d11_bound_constant_buffer_valid[6][16] = {};
    bool d3d11_bound_vertex_buffer_valid[32] = {};
    bool d3d11_bound_index_buffer_valid = false;
    // The Direct3D 11 objects of DX contexts (hw/display/vmware_vga_dxvk_d3d11_*.cc),
    // newest first, and the Direct3D 11 binding cache: what was last bound
    // (pointers, not references), the constant-buffer windows in 16-byte
    // constants and each stage's range of slots still to be bound.
    struct vmsvga3d_dxvk_view_s *d3d11_views = nullptr;
    struct vmsvga3d_dxvk_state_s *d3d11_states = nullptr;
    struct vmsvga3d_dxvk_constant_buffer_s *d3d11_constant_buffers = nullptr;
    void *d3d11_bound_constant_buffers[6][16] = {};
    uint32_t d3d11_bound_constant_buffer_first_constant[6][16] = {};
    uint32_t d3d11_bound_constant_buffer_num_constants[6][16] = {};
    uint32_t d3d11_constant_buffer_start_slot[6] = {};
    uint32_t d3d11_constant_buffer_num_buffers[6] = {};
    void *d3d11_bound_vertex_buffers[32] = {};
    uint32_t d3d11_bound_vertex_strides[32] = {};
    uint32_t d3d11_bound_vertex_offsets[32] = {};
    void *d3d11_bound_index_buffer = nullptr;
    uint32_t d3d11_bound_index_format = 0;
    uint32_t d3d11_bound_index_offset = 0;
    // Host surfaces owned by this renderer, newest first.
    VMSVGA3DDxvkSurface *surfaces = nullptr;
    // The adapter's activity sequence, stamped before each command when
    // detailed diagnostics are on.
    uint64_t trace_sequence = 0;
    bool vb_ring_profile_enabled = false;
    bool vb_ring_profile_detail = false;
    // The Direct3D 9 screen readback moved out of a ring when its screen
    // target was replaced (null: none), and how long a waiting readback
    // poll waits for the device before it gives up.
    VMSVGA3DDxvkD3D9RetiredScreenReadback *d3d9_retired_screen_readback = nullptr;
    uint32_t screen_readback_wait_limit_ms = 1000;
    // Shaders, stream-output records, input layouts and queries of DX
    // contexts (hw/display/renderer/d3d11_shader.cc and _query.cc),
    // newest first, and the generation counter of shader definitions.
    struct vmsvga3d_dxvk_shader_s *d3d11_shaders = nullptr;
    uint64_t d3d11_shader_definition_serial = 0;
    struct vmsvga3d_dxvk_stream_output_s *d3d11_stream_outputs = nullptr;
    struct vmsvga3d_dxvk_input_layout_s *d3d11_input_layouts = nullptr;
    struct vmsvga3d_dxvk_query_s *d3d11_queries = nullptr;
    // The present blitter's objects (hw/display/renderer/d3d11_present.cc),
    // made at the first present blit, all owned references.
    void *d3d11_blit_constant_buffer = nullptr;
    void *d3d11_blit_vertex_shader = nullptr;
    void *d3d11_blit_pixel_shader = nullptr;
    void *d3d11_blit_pixel_shader_srgb = nullptr;
    void *d3d11_blit_sampler_state = nullptr;
    void *d3d11_blit_point_sampler_state = nullptr;
    void *d3d11_blit_rasterizer_state = nullptr;
    void *d3d11_blit_blend_state = nullptr;
    bool d3d11_blitter_initialized = false;
    // Occlusion and event queries of legacy contexts (one per context) and
    // of guest-backed queries (by context and type until ended, then by
    // token), newest first (hw/display/renderer/d3d9_query.cc); the
    // last token handed out; how long a waiting fetch asks the device
    // before it gives up.
    struct vmsvga3d_dxvk_d3d9_query_s *d3d9_queries = nullptr;
    struct vmsvga3d_dxvk_d3d9_gb_query_s *d3d9_gb_queries = nullptr;
    uint64_t d3d9_gb_query_next_token = 0;
    uint32_t d3d9_query_wait_limit_ms = 1000;
    // The legacy present's render target of the mode's size and its
    // system-memory twin (hw/display/renderer/d3d9_present.cc),
    // owned references made at the first copy, and their size and
    // Direct3D 9 format (0 while there is none).
    void *d3d9_legacy_present_render_target = nullptr;
    void *d3d9_legacy_present_staging = nullptr;
    uint32_t d3d9_legacy_present_width = 0;
    uint32_t d3d9_legacy_present_height = 0;
    uint32_t d3d9_legacy_present_format = 0;
} VMSVGA3DDxvk;

// ---- Host surfaces ----

// The DX layer's description of a Direct3D 11 host resource (the fields of
// D3D11_BUFFER_DESC and the texture descriptions, by dimension).
typedef struct VMSVGA3DD3D10CreateDesc {
    bool valid = false;
    uint32_t resource_dimension = 0; // 1 buffer, 2 1D, 3 2D, 4 3D
    uint32_t byte_width = 0;
    uint32_t width = 0, height = 0, depth = 0;
    uint32_t mip_levels = 0;
    uint32_t array_size = 0;
    uint32_t format = 0;
    uint32_t readback_format = 0;
    uint32_t sample_count = 0, sample_quality = 0;
    uint32_t usage = 0;
    uint32_t bind_flags = 0;
    uint32_t cpu_access_flags = 0;
    uint32_t misc_flags = 0;
    uint32_t structure_byte_stride = 0;
    uint32_t initial_subresource_count = 0;
} VMSVGA3DD3D10CreateDesc;


typedef enum VMSVGA3DD3D9HostResourceType {
    VMSVGA3D_D3D9_HOST_RESOURCE_NONE = 0,
    VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE = 1,
    VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE = 2,
    VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE = 3,
    VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE = 4,
    VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER = 5,
    VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER = 6,
} VMSVGA3DD3D9HostResourceType;

// ---- Screen readback rings (hw/display/renderer/readback.cc) ----

#define VMSVGA3D_DXVK_SCREEN_READBACK_SLOTS 3
#define VMSVGA3D_DXVK_SCREEN_READBACK_RECTS 32

typedef struct VMSVGA3DD3D9Rect VMSVGA3DD3D9Rect;
// A rectangle of a screen readback: signed edges, right and bottom
// exclusive, in the coordinates of the image that is read.
struct VMSVGA3DD3D9Rect {
    int32_t left, top, right, bottom;
};

// A pixel as a little-endian integer of 1..8 bytes: each channel's width
// in bits and the bit position of its lowest bit (alpha may be absent).
typedef struct VMSVGA3DDxvkScreenPixelLayout {
    uint32_t bytes_per_pixel;
    uint8_t red_depth, green_depth, blue_depth, alpha_depth;
    uint8_t red_offset, green_offset, blue_offset, alpha_offset;
} VMSVGA3DDxvkScreenPixelLayout;

// What a Direct3D 11 readback copies into: the DXGI format of the staging
// texture and its pixel layout.
typedef struct VMSVGA3DDxvkScreenReadbackSource {
    uint32_t readback_format;
    VMSVGA3DDxvkScreenPixelLayout layout;
} VMSVGA3DDxvkScreenReadbackSource;

// One readback of a ring. Direct3D 9 uses a render target and a
// system-memory surface of the bounding box; Direct3D 11 a staging texture
// that only grows. Each object pointer is an owned reference.
typedef struct VMSVGA3DDxvkScreenReadbackSlot {
    void *render_target;
    void *staging;
    void *query;
    uint32_t width, height;
    uint32_t format;
    VMSVGA3DDxvkScreenReadbackSource source;
    uint32_t subresource;
    uint32_t source_width, source_height;
    uint32_t bytes_per_pixel;
    uint32_t rect_count;
    uint64_t sequence;
    bool pending;
    bool d3d9_staging_submitted;
    VMSVGA3DD3D9Rect rects[VMSVGA3D_DXVK_SCREEN_READBACK_RECTS];
} VMSVGA3DDxvkScreenReadbackSlot;

// A guest byte range of a buffer, END exclusive.
typedef struct VMSVGA3DDxvkBufferRange {
    uint32_t start, end;
} VMSVGA3DDxvkBufferRange;

#define VMSVGA3D_DXVK_BUFFER_INFLIGHT_RANGES 16

// The host copies of one surface. The residency flags say which host copy
// exists; which copy is current is the transfer code's business.
struct vmsvga3d_dxvk_surface_s {
    uint32_t sid = 0;
    // Numbered in creation order within the run, for diagnostics.
    uint64_t serial = 0;
    VMSVGA3DDxvk *renderer = nullptr;
    VMSVGA3DDxvkSurface *next = nullptr;
    VMSVGA3DDxvkSurface *prev = nullptr;
    VMSVGA3DD3D9HostResourceType d3d9_resource_type = VMSVGA3D_D3D9_HOST_RESOURCE_NONE;
    // The Direct3D 9 resource as created: usage bits, format, the buffer
    // length the guest sees and the host buffer's (larger once widened
    // into a ring), the ring window, mip levels per face; the resource
    // and its system-memory twin (the bounce), both owned references.
    uint32_t d3d9_usage = 0;
    uint32_t d3d9_format = 0;
    uint32_t d3d9_length = 0;
    uint32_t d3d9_host_length = 0;
    uint32_t d3d9_ring_base = 0;
    uint32_t d3d9_ring_high = 0;
    uint32_t d3d9_levels = 0;
    void *d3d9_resource = nullptr;
    void *d3d9_bounce = nullptr;
    // The rectangle readback's render target and staging surface, kept
    // for their size.
    void *d3d9_readback_render_target = nullptr;
    void *d3d9_readback_staging = nullptr;
    uint32_t d3d9_readback_width = 0;
    uint32_t d3d9_readback_height = 0;
    bool d3d9_has_bounce = false;
    // Buffer upload state.
    bool d3d9_buffer_dirty = false;
    bool d3d9_buffer_full_dirty_pending = false;
    uint32_t d3d9_buffer_dirty_start = 0;
    uint32_t d3d9_buffer_dirty_end = 0;
    uint32_t d3d9_buffer_dirty_updates = 0;
    uint32_t d3d9_buffer_inflight_count = 0;
    uint32_t d3d9_buffer_discard_count = 0;
    uint64_t d3d9_buffer_nooverwrite_bytes = 0;
    bool d3d9_buffer_discard_pending = false;
    bool d3d9_buffer_last_was_overlap_discard = false;
    // The guest ranges draws read since the buffer's last new generation:
    // sorted by start, disjoint and not touching.
    VMSVGA3DDxvkBufferRange d3d9_buffer_inflight[VMSVGA3D_DXVK_BUFFER_INFLIGHT_RANGES] = {};
    bool d3d9_resident = false;
    bool d3d11_resident = false;
    // The Direct3D 11 buffer or texture (one reference owned) and the
    // description it was made from; the views the present blit caches on
    // the surface; the staging copy of the shadow readback.
    void *d3d11_resource = nullptr;
    VMSVGA3DD3D10CreateDesc d3d11_desc = {};
    void *d3d11_present_srv = nullptr;
    uint32_t d3d11_present_srv_subresource = 0;
    uint32_t d3d11_present_srv_format = 0;
    void *d3d11_present_copy = nullptr;
    void *d3d11_present_copy_srv = nullptr;
    uint32_t d3d11_present_copy_width = 0;
    uint32_t d3d11_present_copy_height = 0;
    uint32_t d3d11_present_copy_resource_format = 0;
    uint32_t d3d11_present_copy_view_format = 0;
    void *d3d11_present_rtv = nullptr;
    uint32_t d3d11_present_rtv_subresource = 0;
    uint32_t d3d11_present_rtv_format = 0;
    void *d3d11_shadow_readback_staging = nullptr;
    uint32_t d3d11_shadow_readback_width = 0;
    uint32_t d3d11_shadow_readback_height = 0;
    uint32_t d3d11_shadow_readback_format = 0;
    uint32_t d3d11_shadow_readback_subresource = 0;
    bool d3d11_shadow_readback_pending = false;
    // The staging texture of box readbacks, kept (and only grown) until
    // eviction.
    void *d3d11_readback_staging_2d = nullptr;
    uint32_t d3d11_readback_staging_width = 0;
    uint32_t d3d11_readback_staging_height = 0;
    uint32_t d3d11_readback_staging_format = 0;
    bool vb_ring_profile_enabled = false;
    bool vb_ring_profile_detail = false;
    // The ring's profile while one is captured (a dynamic vertex buffer is
    // eligible).
    bool vb_ring_profile_eligible = false;
    uint64_t vb_ring_profile_capacity_bytes = 0;
    uint64_t vb_ring_profile_allocated_bytes = 0;
    uint64_t vb_ring_profile_reused_bytes = 0;
    uint64_t vb_ring_profile_discard_count = 0;
    uint64_t vb_ring_profile_wrap_count = 0;
    uint64_t vb_ring_profile_high_water_bytes = 0;
    uint64_t vb_ring_profile_overlap_discard_count = 0;
    uint64_t vb_ring_profile_allocation_failures = 0;
    // The screen readback rings, one per API, with their sequence counters.
    VMSVGA3DDxvkScreenReadbackSlot d3d9_screen_readback[VMSVGA3D_DXVK_SCREEN_READBACK_SLOTS] = {};
    uint64_t d3d9_screen_readback_sequence = 0;
    VMSVGA3DDxvkScreenReadbackSlot d3d11_screen_readback[VMSVGA3D_DXVK_SCREEN_READBACK_SLOTS] = {};
    uint64_t d3d11_screen_readback_sequence = 0;
};

// Why a surface's CPU bytes are written into its Direct3D 9 buffer ring.
typedef enum VMSVGA3DDxvkBufferFlushReason {
    VMSVGA3D_DXVK_BUFFER_FLUSH_UPLOAD = 0,
    VMSVGA3D_DXVK_BUFFER_FLUSH_DRAW = 1,
    VMSVGA3D_DXVK_BUFFER_FLUSH_EVICT = 2,
    // Before the host buffer is replaced by one that does not fit.
    VMSVGA3D_DXVK_BUFFER_FLUSH_REPLACE = 3,
} VMSVGA3DDxvkBufferFlushReason;

// The kinds of Direct3D 11 views, as the DX object tables hold them.
typedef enum VMSVGA3DDxvkViewKind {
    VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE = 0,
    VMSVGA3D_DXVK_VIEW_RENDER_TARGET = 1,
    VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL = 2,
    VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS = 3,
} VMSVGA3DDxvkViewKind;

// Called for each Direct3D 11 view made on a host surface.
typedef void (*VMSVGA3DDxvkViewVisitor)(void *opaque, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                                        uint32_t view_id);

// ---- Results of the executors ----

typedef enum VMSVGA3DD3D9AccelResult {
    VMSVGA3D_D3D9_ACCEL_UNAVAILABLE = 0,
    VMSVGA3D_D3D9_ACCEL_COMPLETE = 1,
    VMSVGA3D_D3D9_ACCEL_FAILED = 2,
} VMSVGA3DD3D9AccelResult;

typedef enum VMSVGA3DD3D9ExecutionPreference {
    VMSVGA3D_D3D9_EXECUTION_CPU = 0,
    VMSVGA3D_D3D9_EXECUTION_PREFER_HOST = 1,
    VMSVGA3D_D3D9_EXECUTION_REQUIRE_HOST = 2,
} VMSVGA3DD3D9ExecutionPreference;

typedef enum VMSVGA3DDxvkScreenReadbackSubmitResult {
    VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED = 0,
    VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_BUSY = 1,
    VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED = 2,
} VMSVGA3DDxvkScreenReadbackSubmitResult;

typedef enum VMSVGA3DDxvkScreenReadbackPollResult {
    VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED = 0,
    VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE = 1,
    VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING = 2,
    VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY = 3,
} VMSVGA3DDxvkScreenReadbackPollResult;

typedef enum VMSVGA3DDxvkScreenReadbackRetireResult {
    VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_FAILED = 0,
    VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_IDLE = 1,
    VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_BUSY = 2,
    VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED = 3,
} VMSVGA3DDxvkScreenReadbackRetireResult;

// The destination of a screen readback: the caller's buffer, addressed in
// the coordinates of the source image.
typedef struct VMSVGA3DScreenReadbackTarget {
    uint8_t *data;
    uint32_t bytes_per_pixel;
    uint32_t row_pitch;
    size_t data_size;
} VMSVGA3DScreenReadbackTarget;

// What the Direct3D 9 side knows of a surface (diagnostics and planning).
typedef struct VMSVGA3DD3D9RuntimeSurfaceInfo {
    uint32_t d3d9_format = 0;
    bool resident = false;
    bool bounce = false;
} VMSVGA3DD3D9RuntimeSurfaceInfo;

// What a poll of an ended guest-backed host query answers.
typedef enum VMSVGA3DD3D9GBQueryPollResult {
    VMSVGA3D_D3D9_GB_QUERY_POLL_FAILED = 0,
    VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING = 1,
    VMSVGA3D_D3D9_GB_QUERY_POLL_READY = 2,
} VMSVGA3DD3D9GBQueryPollResult;

// A box of a Direct3D 11 subresource (the D3D11_BOX layout).
typedef struct VMSVGA3DD3D10Box {
    uint32_t left, top, front, right, bottom, back;
} VMSVGA3DD3D10Box;

// What an asynchronous Direct3D 11 readback answers.
typedef enum VMSVGA3DDxvkAsyncReadbackResult {
    VMSVGA3D_DXVK_ASYNC_READBACK_FAILED = 0,
    VMSVGA3D_DXVK_ASYNC_READBACK_DONE = 1,
    VMSVGA3D_DXVK_ASYNC_READBACK_IN_FLIGHT = 2,
    VMSVGA3D_DXVK_ASYNC_READBACK_SYNC = 3,
} VMSVGA3DDxvkAsyncReadbackResult;

// ---- The renderer table ----

typedef struct VMSVGA3DRendererOps {
    // Lifecycle.
    VMSVGA3DDxvk *(*create)(uint32_t width, uint32_t height, bool debug, Error **errp) = nullptr;
    void (*destroy)(VMSVGA3DDxvk *renderer) = nullptr;
    void (*vb_ring_profile_capture)(VMSVGA3DDxvk *renderer, bool enabled, bool detail) = nullptr;
    bool (*ready)(VMSVGA3DDxvk *renderer) = nullptr;
    bool (*d3d11_ready)(VMSVGA3DDxvk *renderer) = nullptr;
    void (*trace_sequence)(VMSVGA3DDxvk *renderer, uint64_t sequence) = nullptr;
    void (*reset_state)(VMSVGA3DDxvk *renderer) = nullptr;
    void (*reset_guest_objects)(VMSVGA3DDxvk *renderer, bool dx_context_ever_defined) = nullptr;
    // Format capabilities.
    uint32_t (*d3d9_qualify_format_caps)(VMSVGA3DDxvk *renderer, uint32_t d3d9_format,
                                         uint32_t caps) = nullptr;
    uint32_t (*d3d11_qualify_format_caps)(VMSVGA3DDxvk *renderer, uint32_t dxgi_format,
                                          bool include_8x, uint32_t caps) = nullptr;
    bool (*d3d11_supports_multisample)(VMSVGA3DDxvk *renderer, uint32_t samples) = nullptr;
    uint32_t (*d3d11_max_forced_sample_count)(VMSVGA3DDxvk *renderer) = nullptr;
    // The Direct3D 9 format that holds an SVGA3D format (0: none).
    uint32_t (*d3d9_format_map)(uint32_t svga_format) = nullptr;
    // Host surfaces.
    VMSVGA3DDxvkSurface *(*surface_create)(VMSVGA3DDxvk *renderer, uint32_t sid) = nullptr;
    void (*surface_evict)(VMSVGA3DDxvkSurface *host) = nullptr;
    // Unlinks the record from its renderer (if any), evicts it and frees it.
    void (*surface_destroy)(VMSVGA3DDxvkSurface *host) = nullptr;
    void (*surface_set_renderer)(VMSVGA3DDxvkSurface *host, VMSVGA3DDxvk *renderer) = nullptr;
    bool (*surface_flush_buffer_range_bounded)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                               const uint8_t *data, size_t size, bool discard,
                                               VMSVGA3DDxvkBufferFlushReason reason,
                                               uint32_t end_bound) = nullptr;
    void (*d3d11_surface_visit_views)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                      VMSVGA3DDxvkViewVisitor visit, void *opaque) = nullptr;
    bool (*d3d9_runtime_surface_info)(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                      VMSVGA3DD3D9RuntimeSurfaceInfo *info) = nullptr;
    void (*legacy_surface_evict)(vmsvga_state_s *s, VMSVGA3DSurface *surface) = nullptr;
    // Readbacks into a surface's CPU image INDEX (DATA, ROWS rows of
    // ROW_BYTES ROW_PITCH apart, SLICES slices DEPTH_PITCH apart).
    VMSVGA3DD3D9AccelResult (*d3d9_runtime_readback_surface_image)(vmsvga_state_s *s,
                                                                   VMSVGA3DSurface *surface,
                                                                   uint32_t index) = nullptr;
    VMSVGA3DDxvkAsyncReadbackResult (*d3d11_readback_subresource_async)(
        VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint32_t index, uint8_t *data,
        uint32_t row_bytes, uint32_t row_pitch, uint32_t rows, uint32_t depth_pitch,
        uint32_t slices) = nullptr;
    bool (*d3d11_readback_subresource_box)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                           uint32_t index, const VMSVGA3DD3D10Box *box,
                                           uint8_t *data, uint32_t row_bytes, uint32_t row_pitch,
                                           uint32_t rows, uint32_t depth_pitch,
                                           uint32_t slices) = nullptr;
    void (*d3d11_shadow_readback_release)(VMSVGA3DDxvk *renderer,
                                          VMSVGA3DDxvkSurface *host) = nullptr;
    // Invalidation: drops a pending Direct3D 9 buffer upload (the bytes it
    // held), and the Direct3D 11 views and present views of a host surface.
    uint32_t (*surface_invalidate_buffer)(VMSVGA3DDxvk *renderer,
                                          VMSVGA3DDxvkSurface *host) = nullptr;
    void (*d3d11_view_surface_destroy)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host) = nullptr;
    void (*d3d11_present_views_destroy)(VMSVGA3DDxvk *renderer,
                                        VMSVGA3DDxvkSurface *host) = nullptr;
    // Screen readback rings. An entry left null answers as a renderer
    // without rings: submits and polls fail, nothing is pending or retired.
    // A poll asked to WAIT returns within a bound of its own (failed when
    // the GPU has not finished by then); it never blocks for good.
    VMSVGA3DDxvkScreenReadbackSubmitResult (*d3d9_screen_readback_submit)(
        VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint32_t level,
        const VMSVGA3DD3D9Rect *rects, uint32_t rect_count, uint32_t source_width,
        uint32_t source_height, uint32_t bytes_per_pixel, uint64_t *sequence_out) = nullptr;
    VMSVGA3DDxvkScreenReadbackPollResult (*d3d9_screen_readback_poll)(
        VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, bool wait,
        const VMSVGA3DScreenReadbackTarget *target, VMSVGA3DD3D9Rect *rects, uint32_t rect_capacity,
        uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out) = nullptr;
    VMSVGA3DDxvkScreenReadbackPollResult (*d3d9_screen_readback_discard_completed)(
        VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint64_t *sequence_out) = nullptr;
    bool (*d3d9_screen_readback_has_pending)(VMSVGA3DDxvkSurface *host) = nullptr;
    VMSVGA3DDxvkScreenReadbackRetireResult (*d3d9_screen_readback_retire_latest)(
        VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint32_t sid) = nullptr;
    bool (*d3d11_screen_readback_supported)(VMSVGA3DDxvkSurface *host) = nullptr;
    bool (*d3d11_screen_readback_pending_info)(VMSVGA3DDxvkSurface *host, VMSVGA3DD3D9Rect *rects,
                                               uint32_t rect_capacity, uint32_t *rect_count,
                                               uint64_t *sequence_out) = nullptr;
    VMSVGA3DDxvkScreenReadbackSubmitResult (*d3d11_screen_readback_submit)(
        VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint32_t subresource,
        const VMSVGA3DD3D9Rect *rects, uint32_t rect_count, uint32_t source_width,
        uint32_t source_height, uint64_t *sequence_out) = nullptr;
    VMSVGA3DDxvkScreenReadbackPollResult (*d3d11_screen_readback_poll_internal)(
        VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, bool wait,
        const VMSVGA3DScreenReadbackTarget *target, VMSVGA3DD3D9Rect *rects, uint32_t rect_capacity,
        uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out,
        bool exact_sequence) = nullptr;
    // Releases all six slots of a host surface and zeroes both sequences.
    void (*screen_readback_discard)(VMSVGA3DDxvkSurface *host) = nullptr;
    // The retired mailboxes (API 9 or 11): occupied (0 or 1), the bytes of
    // the entry about to be copied, its copy into a DESTINATION_WIDTH x
    // DESTINATION_HEIGHT target, and its discard.
    uint32_t (*retired_screen_readback_count)(VMSVGA3DDxvk *renderer, uint32_t api) = nullptr;
    bool (*retired_screen_readback_peek_bytes)(VMSVGA3DDxvk *renderer, uint32_t api,
                                               uint64_t *bytes_out) = nullptr;
    VMSVGA3DDxvkScreenReadbackPollResult (*retired_screen_readback_poll)(
        VMSVGA3DDxvk *renderer, uint32_t api, bool wait, const VMSVGA3DScreenReadbackTarget *target,
        uint32_t destination_width, uint32_t destination_height, VMSVGA3DD3D9Rect *rects,
        uint32_t rect_capacity, uint32_t *rect_count, uint32_t *sid_out,
        uint64_t *sequence_out) = nullptr;
    void (*retired_screen_readback_discard)(VMSVGA3DDxvk *renderer, uint32_t api) = nullptr;
    // Synchronous readbacks of rectangles of level 0 into the CPU image
    // and, with a TARGET, into it as well.
    VMSVGA3DD3D9AccelResult (*d3d9_runtime_readback_surface_rects)(
        vmsvga_state_s *s, VMSVGA3DSurface *surface, const VMSVGA3DD3D9Rect *rects,
        uint32_t rect_count, const VMSVGA3DScreenReadbackTarget *target) = nullptr;
    bool (*d3d11_readback_subresource_boxes)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                             uint32_t index, const VMSVGA3DD3D10Box *boxes,
                                             uint32_t box_count, uint8_t *data, uint32_t row_pitch,
                                             uint32_t data_size,
                                             const VMSVGA3DScreenReadbackTarget *target) = nullptr;
    // Uploads SIZE bytes at OFFSET of a surface's CPU image INDEX to its
    // Direct3D 9 copy (null: unavailable).
    VMSVGA3DD3D9AccelResult (*d3d9_runtime_upload_surface_image)(
        vmsvga_state_s *s, VMSVGA3DSurface *surface, const VMSVGA3DSurfaceImage *image,
        uint32_t index, uint32_t offset, uint32_t size) = nullptr;
    // DX contexts: submits pending Direct3D 11 work, and releases every
    // host object of one kind made for a DX context id. A null entry does
    // nothing (a renderer that made none).
    void (*d3d11_flush)(VMSVGA3DDxvk *renderer) = nullptr;
    void (*d3d11_query_context_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid) = nullptr;
    void (*d3d11_state_context_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid) = nullptr;
    void (*d3d11_constant_buffer_context_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid) = nullptr;
    void (*d3d11_view_context_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid) = nullptr;
    void (*d3d11_shader_context_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid) = nullptr;
    // Legacy (Direct3D 9) transfers, mipmaps and draws. An entry left null
    // answers as no renderer: the plan refuses, the executors are
    // unavailable, an upload into Direct3D 11 fails, a CPU sync does nothing.
    // The DMA plan of SURFACE for TRANSFER: false refuses the command; true
    // with *GPU_PREFERRED when the device is to be offered it first.
    bool (*d3d9_dma_plan)(vmsvga_state_s *s, const VMSVGA3DSurface *surface, uint32_t transfer,
                          bool first_box, bool *gpu_preferred) = nullptr;
    // A whole SURFACE_DMA: COMMAND is its fixed part (guest image, host
    // image id, transfer), then BOX_COUNT boxes.
    VMSVGA3DD3D9AccelResult (*d3d9_runtime_surface_dma)(vmsvga_state_s *s, const void *command,
                                                        const SVGA3dCopyBox *boxes,
                                                        uint32_t box_count,
                                                        uint32_t maximum_offset) = nullptr;
    bool (*d3d11_update_subresource)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                     uint32_t subresource, const VMSVGA3DD3D10Box *box,
                                     const void *data, uint32_t row_pitch,
                                     uint32_t depth_pitch) = nullptr;
    // Pushes the CPU images into the surface's Direct3D 9 copy, evicting it
    // when that is not possible.
    void (*sync_surface_from_cpu)(vmsvga_state_s *s, VMSVGA3DSurface *surface) = nullptr;
    VMSVGA3DD3D9AccelResult (*d3d9_runtime_generate_mipmaps)(vmsvga_state_s *s,
                                                             VMSVGA3DSurface *surface,
                                                             uint32_t filter) = nullptr;
    // Replays the dirty state of legacy context CID and draws the ranges.
    VMSVGA3DD3D9AccelResult (*d3d9_runtime_draw_primitives)(vmsvga_state_s *s, uint32_t cid,
                                                            uint32_t vertex_decl_count,
                                                            const SVGA3dVertexDecl *vertex_decls,
                                                            uint32_t range_count,
                                                            const SVGA3dPrimitiveRange *ranges,
                                                            uint32_t divisor_count,
                                                            const uint32_t *divisors) = nullptr;
    // Drops the renderer's object made from a legacy shader's byte code.
    void (*d3d9_shader_release)(void *native_shader) = nullptr;
    // Reads image LEVEL (the image index) of a host surface of FORMAT into
    // IMAGE's bytes, laid out as IMAGE says.
    bool (*readback_image)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint32_t format,
                           uint32_t level, VMSVGA3DSurfaceImage *image) = nullptr;
    // DX resources, views and state objects. An entry left null answers as
    // a renderer without a Direct3D 11 device: every call fails.
    bool (*d3d11_surface_materialize)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                      const VMSVGA3DD3D10CreateDesc *desc,
                                      const VMSVGA3DDxvkSubresourceData *initial_data,
                                      uint32_t initial_data_count) = nullptr;
    bool (*d3d11_shader_resource_view_ensure)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                              uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                              const VMSVGA3DD3D11SRVDesc *desc) = nullptr;
    bool (*d3d11_render_target_view_ensure)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                            uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                            const VMSVGA3DD3D10RTVDesc *desc) = nullptr;
    bool (*d3d11_depth_stencil_view_ensure)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                            uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                            const VMSVGA3DD3D10DSVDesc *desc) = nullptr;
    bool (*d3d11_unordered_access_view_ensure)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                               uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                               const VMSVGA3DD3D11UAVDesc *desc) = nullptr;
    bool (*d3d11_view_destroy)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                               uint32_t view_id) = nullptr;
    bool (*d3d11_blend_state_define)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t state_id,
                                     const VMSVGA3DD3D10BlendDesc *desc) = nullptr;
    bool (*d3d11_blend_state1_define)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t state_id,
                                      const VMSVGA3DD3D11BlendDesc *desc) = nullptr;
    // Resolves multisampled surface SOURCE_SID into the single-sampled
    // DESTINATION_SID on the Direct3D 9 device (null: unavailable).
    VMSVGA3DD3D9AccelResult (*d3d9_runtime_resolve_copy)(
        vmsvga_state_s *s, uint32_t destination_sid, uint32_t destination_subresource,
        uint32_t source_sid, uint32_t source_subresource, uint32_t copy_format) = nullptr;
    // Legacy clears, copies and stretch blits on the Direct3D 9 device
    // (null: unavailable). COMMAND is the SVGA3dCmdClear header or the
    // whole SVGA3dCmdSurfaceStretchBlt.
    VMSVGA3DD3D9AccelResult (*d3d9_runtime_clear)(vmsvga_state_s *s, const void *command,
                                                  const SVGA3dRect *rects, uint32_t rect_count,
                                                  const VMSVGA3DD3D9ClearPlan *plan) = nullptr;
    VMSVGA3DD3D9AccelResult (*d3d9_runtime_surface_copy)(
        vmsvga_state_s *s, const SVGA3dSurfaceImageId *source,
        const SVGA3dSurfaceImageId *destination, const SVGA3dCopyBox *boxes, uint32_t box_count,
        const VMSVGA3DD3D9SurfaceCopyPlan *plan) = nullptr;
    VMSVGA3DD3D9AccelResult (*d3d9_runtime_stretch_blt)(
        vmsvga_state_s *s, const void *command, const VMSVGA3DD3D9StretchBltPlan *plan) = nullptr;
    // Pushes the CPU-cleared shadows of the targets of legacy context CID
    // that FLAGS (SVGA3D_CLEAR_*) name into their host copies, evicting a
    // host copy that cannot take them (null: nothing).
    void (*sync_clear_targets_from_cpu)(vmsvga_state_s *s, uint32_t cid, uint32_t flags) = nullptr;
    // Occlusion queries of legacy contexts (null: refused). A fetch or poll
    // asked to wait returns within a bound of its own (false, or pending,
    // when the host has no answer by then); none blocks for good.
    bool (*d3d9_query_begin)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t type,
                             uint32_t flags) = nullptr;
    bool (*d3d9_query_end)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t flags) = nullptr;
    bool (*d3d9_query_get_data)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t size, uint32_t flags,
                                uint32_t *value) = nullptr;
    bool (*d3d9_gb_query_begin)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t type,
                                uint32_t flags) = nullptr;
    bool (*d3d9_gb_query_end)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t type, uint32_t flags,
                              uint64_t *token) = nullptr;
    VMSVGA3DD3D9GBQueryPollResult (*d3d9_gb_query_poll)(VMSVGA3DDxvk *renderer, uint64_t token,
                                                        uint32_t size, uint32_t flags, bool wait,
                                                        uint32_t *value) = nullptr;
    void (*d3d9_gb_query_cancel)(VMSVGA3DDxvk *renderer, uint64_t token) = nullptr;
    void (*d3d9_query_context_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid) = nullptr;
    // Clears and mip generation through the views of DX contexts (null:
    // refused). CLEAR_FLAGS: 1 depth, 2 stencil.
    bool (*d3d11_clear_render_target_view)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t view_id,
                                           const float color[4]) = nullptr;
    bool (*d3d11_clear_depth_stencil_view)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t view_id,
                                           uint32_t clear_flags, float depth,
                                           uint8_t stencil) = nullptr;
    bool (*d3d11_clear_unordered_access_view_uint)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                   uint32_t view_id,
                                                   const uint32_t values[4]) = nullptr;
    bool (*d3d11_clear_unordered_access_view_float)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                    uint32_t view_id,
                                                    const float values[4]) = nullptr;
    bool (*d3d11_generate_mips)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t view_id) = nullptr;
    // Copies and resolves between the Direct3D 11 resources of two host
    // surfaces (null: refused). A seam: the renderer's copy operations fill
    // these; until then the DX layer's native copies fail.
    bool (*d3d11_copy_resource)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *destination,
                                VMSVGA3DDxvkSurface *source) = nullptr;
    bool (*d3d11_copy_subresource_region)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *destination,
                                          uint32_t destination_subresource, uint32_t x, uint32_t y,
                                          uint32_t z, VMSVGA3DDxvkSurface *source,
                                          uint32_t source_subresource,
                                          const VMSVGA3DD3D10Box *source_box) = nullptr;
    bool (*d3d11_resolve_subresource)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *destination,
                                      uint32_t destination_subresource, VMSVGA3DDxvkSurface *source,
                                      uint32_t source_subresource, uint32_t dxgi_format) = nullptr;
    // Direct3D 11 queries and predicates of DX contexts, keyed by (CID,
    // QUERY_ID). Seam: the renderer's query objects live with its other
    // Direct3D 11 objects; an entry left null answers as a renderer without
    // them (nothing defined, every call fails, a destroy has nothing to do).
    bool (*d3d11_query_define)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                               uint32_t d3d_query, uint32_t misc_flags) = nullptr;
    bool (*d3d11_query_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id) = nullptr;
    bool (*d3d11_query_exists)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id) = nullptr;
    bool (*d3d11_query_begin)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                              bool issue_begin) = nullptr;
    bool (*d3d11_query_end)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                            bool issue_end) = nullptr;
    // Never waits: *READY false (and true returned) while the result is out.
    bool (*d3d11_query_get_data)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                 void *data, uint32_t data_size, uint32_t getdata_flags,
                                 bool *ready) = nullptr;
    bool (*d3d11_query_cached_result)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                      const void **data, uint32_t *data_size,
                                      bool *failed) = nullptr;
    bool (*d3d11_query_pending)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id) = nullptr;
    bool (*d3d11_set_predication)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                  bool enabled, bool predicate_value) = nullptr;
    // The DX pipeline (hw/display/svga3d/dx/pipeline_host.h calls
    // them): state objects, bindings and the indexed draw of a triangle
    // fan's list. An entry left null fails (a void one does nothing).
    bool (*d3d11_set_primitive_topology)(VMSVGA3DDxvk *renderer, uint32_t topology) = nullptr;
    bool (*d3d11_set_blend_state)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t state_id,
                                  const float blend_factor[4], uint32_t sample_mask) = nullptr;
    bool (*d3d11_depth_stencil_state_define)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                             uint32_t state_id,
                                             const VMSVGA3DD3D10DepthStencilDesc *desc) = nullptr;
    bool (*d3d11_set_depth_stencil_state)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t state_id,
                                          uint32_t stencil_ref) = nullptr;
    bool (*d3d11_set_viewports)(VMSVGA3DDxvk *renderer, uint32_t count,
                                const void *viewports) = nullptr;
    bool (*d3d11_set_scissor_rects)(VMSVGA3DDxvk *renderer, uint32_t count,
                                    const void *rects) = nullptr;
    bool (*d3d11_rasterizer_state_define)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t state_id,
                                          const VMSVGA3DD3D10RasterizerDesc *desc) = nullptr;
    bool (*d3d11_rasterizer_state1_define)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                           uint32_t state_id,
                                           const VMSVGA3DD3D11RasterizerDesc *desc) = nullptr;
    bool (*d3d11_set_rasterizer_state)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                       uint32_t state_id) = nullptr;
    bool (*d3d11_sampler_state_define)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t state_id,
                                       const VMSVGA3DD3D10SamplerDesc *desc) = nullptr;
    bool (*d3d11_set_samplers)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t stage_index,
                               uint32_t start_slot, uint32_t count,
                               const uint32_t *state_ids) = nullptr;
    bool (*d3d11_set_render_targets)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t count,
                                     const uint32_t *render_target_ids,
                                     uint32_t depth_stencil_view_id,
                                     uint32_t uav_start_slot) = nullptr;
    bool (*d3d11_set_render_targets_and_uavs)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                              uint32_t count, const uint32_t *render_target_ids,
                                              uint32_t depth_stencil_view_id,
                                              uint32_t uav_start_slot, uint32_t uav_count,
                                              const uint32_t *uav_ids,
                                              const uint32_t *initial_counts) = nullptr;
    bool (*d3d11_set_cs_unordered_access_views)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                uint32_t start_slot, uint32_t count,
                                                const uint32_t *view_ids,
                                                const uint32_t *initial_counts) = nullptr;
    bool (*d3d11_constant_buffer_define)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                         uint32_t stage_index, uint32_t slot, const void *data,
                                         uint32_t size) = nullptr;
    bool (*d3d11_constant_buffer_snapshot)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                           uint32_t stage_index, uint32_t slot, const void *data,
                                           uint32_t copy_size, uint32_t size) = nullptr;
    bool (*d3d11_constant_buffer_update)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                         uint32_t stage_index, uint32_t slot, const void *data,
                                         uint32_t copy_size, uint32_t size) = nullptr;
    bool (*d3d11_constant_buffer_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                          uint32_t stage_index, uint32_t slot) = nullptr;
    bool (*d3d11_set_constant_buffers)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t stage_index,
                                       uint32_t start_slot, uint32_t count) = nullptr;
    bool (*d3d11_set_constant_buffers1)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                        uint32_t stage_index, uint32_t start_slot, uint32_t count,
                                        const uint32_t *first_constants,
                                        const uint32_t *constant_counts) = nullptr;
    bool (*d3d11_set_vertex_buffers)(VMSVGA3DDxvk *renderer, uint32_t start_slot, uint32_t count,
                                     const VMSVGA3DDxvkSurface *const *surfaces,
                                     const uint32_t *strides, const uint32_t *offsets) = nullptr;
    bool (*d3d11_set_index_buffer)(VMSVGA3DDxvk *renderer, const VMSVGA3DDxvkSurface *surface,
                                   uint32_t format, uint32_t offset) = nullptr;
    bool (*d3d11_set_native_index_buffer)(VMSVGA3DDxvk *renderer, void *buffer, uint32_t format,
                                          uint32_t offset) = nullptr;
    // BINDING's buffer carries a reference for the caller.
    bool (*d3d11_get_index_buffer)(VMSVGA3DDxvk *renderer,
                                   VMSVGA3DDxvkD3D11IndexBinding *binding) = nullptr;
    // What the context itself has bound, for the draw trace (null: not told).
    bool (*d3d11_bound_state)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkD3D11BoundState *state) = nullptr;
    bool (*d3d11_create_immutable_index_buffer)(VMSVGA3DDxvk *renderer, const void *indices,
                                                uint32_t size, void **buffer) = nullptr;
    // *DATA is the caller's, freed with free().
    bool (*d3d11_read_index_buffer)(VMSVGA3DDxvk *renderer, void *buffer, uint32_t offset,
                                    uint32_t bytes, void **data, uint32_t *data_bytes) = nullptr;
    void (*d3d11_release_index_buffer)(void *buffer) = nullptr;
    bool (*d3d11_draw_indexed)(VMSVGA3DDxvk *renderer, uint32_t index_count,
                               uint32_t start_index_location,
                               int32_t base_vertex_location) = nullptr;
    bool (*d3d11_set_shader_resources)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t stage_index,
                                       uint32_t start_slot, uint32_t count,
                                       const uint32_t *view_ids) = nullptr;
    bool (*d3d11_set_stream_output_targets)(VMSVGA3DDxvk *renderer,
                                            const VMSVGA3DDxvkSurface *const surfaces[4],
                                            const uint32_t offsets[4]) = nullptr;
    // The renderer's shader side: its record of each bound guest shader
    // (a copy of the parsed shader, with a generation counter that moves
    // with each new code), realised variants, input layouts and the
    // stream-output declarations it caches. A seam: the real renderer
    // fills these with its Direct3D 11 shaders.
    bool (*d3d11_shader_bind_info)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                                   uint32_t type, const VMSVGA3DD3D10ShaderInfo *info) = nullptr;
    // The record's parsed shader (owned by the renderer; null: none) and
    // its shader type.
    VMSVGA3DD3D10ShaderInfo *(*d3d11_shader_info)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                  uint32_t shader_id, uint32_t *type) = nullptr;
    bool (*d3d11_shader_generation)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                                    uint64_t *generation) = nullptr;
    bool (*d3d11_shader_invalidate)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                    uint32_t shader_id) = nullptr;
    bool (*d3d11_shader_realize)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                                 uint32_t stream_output_id,
                                 const VMSVGA3DD3D10StreamOutputPlan *plan,
                                 const VMSVGA3DD3D10PipelineVariantKey *key) = nullptr;
    bool (*d3d11_shader_set)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                             uint32_t type) = nullptr;
    bool (*d3d11_pipeline_variant_activate)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                            const VMSVGA3DD3D10PipelineVariantKey *key,
                                            uint32_t stream_output_id) = nullptr;
    bool (*d3d11_stream_output_proxy_set)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                          uint32_t vertex_shader_id,
                                          uint32_t stream_output_id) = nullptr;
    bool (*d3d11_stream_output_cached)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                       uint32_t stream_output_id,
                                       const VMSVGA3DD3D10ShaderOutputSemantic *outputs,
                                       uint32_t count,
                                       VMSVGA3DD3D10StreamOutputPlan *plan) = nullptr;
    bool (*d3d11_stream_output_cache)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                      uint32_t stream_output_id,
                                      const VMSVGA3DD3D10ShaderOutputSemantic *outputs,
                                      uint32_t count,
                                      const VMSVGA3DD3D10StreamOutputPlan *plan) = nullptr;
    bool (*d3d11_input_layout_ensure)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t layout_id,
                                      uint32_t vertex_shader_id,
                                      const VMSVGA3DD3D10HostInputElement *elements,
                                      uint32_t count) = nullptr;
    void (*d3d11_input_layout_context_invalidate)(VMSVGA3DDxvk *renderer, uint32_t cid) = nullptr;
    // Binds the layout of (CID, LAYOUT_ID, VERTEX_SHADER_ID); the invalid
    // layout id unbinds.
    bool (*d3d11_set_input_layout)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t layout_id,
                                   uint32_t vertex_shader_id) = nullptr;
    // Direct3D 11 steps of the DX present blit and of the vgpu11 rows
    // (null: refused). KIND of a state is a VMSVGA3DDxvkStateKind;
    // MODIFIED has a bit per compute UA slot, counted from slot 0.
    bool (*d3d11_state_destroy)(VMSVGA3DDxvk *renderer, uint32_t kind, uint32_t cid,
                                uint32_t state_id) = nullptr;
    bool (*d3d11_unbind_cs_unordered_access_views)(VMSVGA3DDxvk *renderer, uint32_t start_slot,
                                                   uint32_t view_count,
                                                   const uint64_t *modified) = nullptr;
    bool (*d3d11_draw_indexed_instanced_indirect)(VMSVGA3DDxvk *renderer,
                                                  VMSVGA3DDxvkSurface *args_buffer,
                                                  uint32_t aligned_byte_offset) = nullptr;
    bool (*d3d11_draw_instanced_indirect)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *args_buffer,
                                          uint32_t aligned_byte_offset) = nullptr;
    bool (*d3d11_dispatch_indirect)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *args_buffer,
                                    uint32_t aligned_byte_offset) = nullptr;
    bool (*d3d11_constant_buffer_mark_pending)(VMSVGA3DDxvk *renderer, uint32_t stage_index,
                                               uint32_t slot) = nullptr;
    bool (*d3d11_draw_indexed_instanced)(VMSVGA3DDxvk *renderer, uint32_t index_count_per_instance,
                                         uint32_t instance_count, uint32_t start_index_location,
                                         int32_t base_vertex_location,
                                         uint32_t start_instance_location) = nullptr;
    bool (*d3d11_dispatch)(VMSVGA3DDxvk *renderer, uint32_t x, uint32_t y, uint32_t z) = nullptr;
    // The rest of the renderer's shader, stream-output and input-layout
    // records, then the structure-count copy and the present blit
    // (hw/display/renderer/d3d11_shader.cc, _query.cc, _present.cc).
    // An entry left null fails; a destroy of what it cannot hold succeeds.
    bool (*d3d11_shader_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                 uint32_t shader_id) = nullptr;
    bool (*d3d11_stream_output_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                        uint32_t stream_output_id) = nullptr;
    bool (*d3d11_input_layout_destroy)(VMSVGA3DDxvk *renderer, uint32_t cid,
                                       uint32_t layout_id) = nullptr;
    bool (*d3d11_copy_structure_count)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *destination,
                                       uint32_t destination_byte_offset, uint32_t cid,
                                       uint32_t source_view_id) = nullptr;
    bool (*d3d11_present_blt)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *source,
                              uint32_t source_subresource, uint32_t source_format,
                              const struct SVGA3dBox *source_box,
                              const struct SVGA3dSize *source_size, bool source_srgb,
                              VMSVGA3DDxvkSurface *destination, uint32_t destination_subresource,
                              uint32_t destination_format, const struct SVGA3dBox *destination_box,
                              const struct SVGA3dSize *destination_size) = nullptr;
    // Whether the renderer compiles and draws with every shader stage of
    // shader model 5 (hull, domain and compute shaders, tessellated
    // draws); null: it does not.
    bool (*d3d11_shader_model_5)(VMSVGA3DDxvk *renderer) = nullptr;
    // Reads level LEVEL of HOST's Direct3D 9 resource into DATA: ROWS rows
    // of ROW_BYTES, tightly packed (null: refused).
    bool (*d3d9_surface_readback_level)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                        uint32_t level, void *data, uint32_t row_bytes,
                                        uint32_t rows) = nullptr;
    // The legacy present's two steps on the Direct3D 9 device (null:
    // refused): SOURCE_RECT of image LEVEL of SOURCE (whose host format is
    // FORMAT) into DESTINATION_RECT of a present target of WIDTH x HEIGHT,
    // then that target read into DATA, ROWS (its height) rows of ROW_BYTES.
    bool (*d3d9_legacy_present_copy)(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *source,
                                     uint32_t level, uint32_t width, uint32_t height,
                                     uint32_t format, const VMSVGA3DD3D9Rect *source_rect,
                                     const VMSVGA3DD3D9Rect *destination_rect) = nullptr;
    bool (*d3d9_legacy_present_readback)(VMSVGA3DDxvk *renderer, void *data, uint32_t row_bytes,
                                         uint32_t rows) = nullptr;
    // The DX draw commands' non-indexed, instanced and stream-output
    // draws, and the empty host shader record a DX shader definition
    // makes (null: refused).
    bool (*d3d11_draw)(VMSVGA3DDxvk *renderer, uint32_t vertex_count,
                       uint32_t start_vertex_location) = nullptr;
    bool (*d3d11_draw_instanced)(VMSVGA3DDxvk *renderer, uint32_t vertex_count_per_instance,
                                 uint32_t instance_count, uint32_t start_vertex_location,
                                 uint32_t start_instance_location) = nullptr;
    bool (*d3d11_draw_auto)(VMSVGA3DDxvk *renderer) = nullptr;
    bool (*d3d11_shader_object_define)(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id,
                                       uint32_t shader_type) = nullptr;
    // A DX context switch: the device context's whole pipeline state
    // cleared, and a constant-buffer slot's range (FIRST_CONSTANT and
    // NUM_CONSTANTS, 16-byte constants) set and marked for binding.
    bool (*d3d11_clear_state)(VMSVGA3DDxvk *renderer) = nullptr;
    bool (*d3d11_constant_buffer_range_set)(VMSVGA3DDxvk *renderer, uint32_t stage_index,
                                            uint32_t slot, uint32_t first_constant,
                                            uint32_t num_constants) = nullptr;
} VMSVGA3DRendererOps;

// The table in use; null restores the build's own (the real renderer where the
// Direct3D layer is built, else "no renderer").
const VMSVGA3DRendererOps *vmsvga3d_get_renderer(void);
void vmsvga3d_set_renderer(const VMSVGA3DRendererOps *ops);
extern const VMSVGA3DRendererOps vmsvga3d_no_renderer;

// The calls, as the layer makes them. Each readiness test is false for a
// null renderer.
VMSVGA3DDxvk *vmsvga3d_dxvk_create(uint32_t width, uint32_t height, bool debug, Error **errp);
void vmsvga3d_dxvk_destroy(VMSVGA3DDxvk *renderer);
void vmsvga3d_dxvk_vb_ring_profile_capture(VMSVGA3DDxvk *renderer, bool enabled, bool detail);
bool vmsvga3d_dxvk_ready(VMSVGA3DDxvk *renderer);
bool vmsvga3d_dxvk_d3d11_ready(VMSVGA3DDxvk *renderer);
void vmsvga3d_dxvk_trace_sequence(VMSVGA3DDxvk *renderer, uint64_t sequence);
void vmsvga3d_dxvk_reset_state(VMSVGA3DDxvk *renderer);
void vmsvga3d_dxvk_reset_guest_objects(VMSVGA3DDxvk *renderer, bool dx_context_ever_defined);
uint32_t vmsvga3d_dxvk_d3d9_qualify_format_caps(VMSVGA3DDxvk *renderer, uint32_t d3d9_format,
                                                uint32_t caps);
uint32_t vmsvga3d_dxvk_d3d11_qualify_format_caps(VMSVGA3DDxvk *renderer, uint32_t dxgi_format,
                                                 bool include_8x, uint32_t caps);
bool vmsvga3d_dxvk_d3d11_supports_multisample(VMSVGA3DDxvk *renderer, uint32_t samples);
uint32_t vmsvga3d_dxvk_d3d11_max_forced_sample_count(VMSVGA3DDxvk *renderer);
uint32_t vmsvga3d_d3d9_format_map(uint32_t svga_format);
VMSVGA3DDxvkSurface *vmsvga3d_dxvk_surface_create(VMSVGA3DDxvk *renderer, uint32_t sid);
void vmsvga3d_dxvk_surface_evict(VMSVGA3DDxvkSurface *host);
void vmsvga3d_dxvk_surface_destroy(VMSVGA3DDxvkSurface *host);
void vmsvga3d_dxvk_surface_set_renderer(VMSVGA3DDxvkSurface *host, VMSVGA3DDxvk *renderer);
bool vmsvga3d_dxvk_surface_flush_buffer_range_bounded(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, const uint8_t *data, size_t size,
    bool discard, VMSVGA3DDxvkBufferFlushReason reason, uint32_t end_bound);
void vmsvga3d_dxvk_d3d11_surface_visit_views(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                             VMSVGA3DDxvkViewVisitor visit, void *opaque);
bool vmsvga3d_d3d9_runtime_surface_info(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                        VMSVGA3DD3D9RuntimeSurfaceInfo *info);
void vmsvga3d_legacy_surface_evict(vmsvga_state_s *s, VMSVGA3DSurface *surface);
VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_readback_surface_image(vmsvga_state_s *s,
                                                                     VMSVGA3DSurface *surface,
                                                                     uint32_t index);
VMSVGA3DDxvkAsyncReadbackResult vmsvga3d_dxvk_d3d11_readback_subresource_async(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint32_t index, uint8_t *data,
    uint32_t row_bytes, uint32_t row_pitch, uint32_t rows, uint32_t depth_pitch, uint32_t slices);
bool vmsvga3d_dxvk_d3d11_readback_subresource_box(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                                  uint32_t index, const VMSVGA3DD3D10Box *box,
                                                  uint8_t *data, uint32_t row_bytes,
                                                  uint32_t row_pitch, uint32_t rows,
                                                  uint32_t depth_pitch, uint32_t slices);
void vmsvga3d_dxvk_d3d11_shadow_readback_release(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host);
uint32_t vmsvga3d_dxvk_surface_invalidate_buffer(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host);
void vmsvga3d_dxvk_d3d11_view_surface_destroy(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host);
void vmsvga3d_dxvk_d3d11_present_views_destroy(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host);

// The screen readback rings, as the layer calls them (API 9 or 11 for the
// retired mailboxes).
VMSVGA3DDxvkScreenReadbackSubmitResult vmsvga3d_dxvk_d3d9_screen_readback_submit(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint32_t level,
    const VMSVGA3DD3D9Rect *rects, uint32_t rect_count, uint32_t source_width,
    uint32_t source_height, uint32_t bytes_per_pixel, uint64_t *sequence_out);
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_d3d9_screen_readback_poll(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, bool wait,
    const VMSVGA3DScreenReadbackTarget *target, VMSVGA3DD3D9Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out);
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_d3d9_screen_readback_discard_completed(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint64_t *sequence_out);
bool vmsvga3d_dxvk_d3d9_screen_readback_has_pending(VMSVGA3DDxvkSurface *host);
VMSVGA3DDxvkScreenReadbackRetireResult
vmsvga3d_dxvk_d3d9_screen_readback_retire_latest(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                                 uint32_t sid);
bool vmsvga3d_dxvk_d3d11_screen_readback_supported(VMSVGA3DDxvkSurface *host);
bool vmsvga3d_dxvk_d3d11_screen_readback_pending_info(VMSVGA3DDxvkSurface *host,
                                                      VMSVGA3DD3D9Rect *rects,
                                                      uint32_t rect_capacity, uint32_t *rect_count,
                                                      uint64_t *sequence_out);
VMSVGA3DDxvkScreenReadbackSubmitResult
vmsvga3d_dxvk_d3d11_screen_readback_submit(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                           uint32_t subresource, const VMSVGA3DD3D9Rect *rects,
                                           uint32_t rect_count, uint32_t source_width,
                                           uint32_t source_height, uint64_t *sequence_out);
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_d3d11_screen_readback_poll_internal(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, bool wait,
    const VMSVGA3DScreenReadbackTarget *target, VMSVGA3DD3D9Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out, bool exact_sequence);
void vmsvga3d_dxvk_screen_readback_discard(VMSVGA3DDxvkSurface *host);
uint32_t vmsvga3d_dxvk_retired_screen_readback_count(VMSVGA3DDxvk *renderer, uint32_t api);
bool vmsvga3d_dxvk_retired_screen_readback_peek_bytes(VMSVGA3DDxvk *renderer, uint32_t api,
                                                      uint64_t *bytes_out);
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_retired_screen_readback_poll(
    VMSVGA3DDxvk *renderer, uint32_t api, bool wait, const VMSVGA3DScreenReadbackTarget *target,
    uint32_t destination_width, uint32_t destination_height, VMSVGA3DD3D9Rect *rects,
    uint32_t rect_capacity, uint32_t *rect_count, uint32_t *sid_out, uint64_t *sequence_out);
void vmsvga3d_dxvk_retired_screen_readback_discard(VMSVGA3DDxvk *renderer, uint32_t api);
VMSVGA3DD3D9AccelResult
vmsvga3d_d3d9_runtime_readback_surface_rects(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                             const VMSVGA3DD3D9Rect *rects, uint32_t rect_count,
                                             const VMSVGA3DScreenReadbackTarget *target);
bool vmsvga3d_dxvk_d3d11_readback_subresource_boxes(VMSVGA3DDxvk *renderer,
                                                    VMSVGA3DDxvkSurface *host, uint32_t index,
                                                    const VMSVGA3DD3D10Box *boxes,
                                                    uint32_t box_count, uint8_t *data,
                                                    uint32_t row_pitch, uint32_t data_size,
                                                    const VMSVGA3DScreenReadbackTarget *target);

VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_upload_surface_image(vmsvga_state_s *s,
                                                                    VMSVGA3DSurface *surface,
                                                                    const VMSVGA3DSurfaceImage *image,
                                                                    uint32_t index, uint32_t offset,
                                                                    uint32_t size);
// The DX context calls (nothing without a renderer).
void vmsvga3d_dxvk_d3d11_flush(VMSVGA3DDxvk *renderer);
void vmsvga3d_dxvk_d3d11_query_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid);
void vmsvga3d_dxvk_d3d11_state_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid);
void vmsvga3d_dxvk_d3d11_constant_buffer_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid);
void vmsvga3d_dxvk_d3d11_view_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid);
void vmsvga3d_dxvk_d3d11_shader_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid);
bool vmsvga3d_dxvk_d3d9_dma_plan(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                 uint32_t transfer, bool first_box, bool *gpu_preferred);
VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_surface_dma(vmsvga_state_s *s, const void *command,
                                                          const SVGA3dCopyBox *boxes,
                                                          uint32_t box_count,
                                                          uint32_t maximum_offset);
bool vmsvga3d_dxvk_d3d11_update_subresource(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                            uint32_t subresource, const VMSVGA3DD3D10Box *box,
                                            const void *data, uint32_t row_pitch,
                                            uint32_t depth_pitch);
void vmsvga3d_dxvk_sync_surface_from_cpu(vmsvga_state_s *s, VMSVGA3DSurface *surface);
VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_generate_mipmaps(vmsvga_state_s *s,
                                                               VMSVGA3DSurface *surface,
                                                               uint32_t filter);
VMSVGA3DD3D9AccelResult
vmsvga3d_d3d9_runtime_draw_primitives(vmsvga_state_s *s, uint32_t cid, uint32_t vertex_decl_count,
                                      const SVGA3dVertexDecl *vertex_decls, uint32_t range_count,
                                      const SVGA3dPrimitiveRange *ranges, uint32_t divisor_count,
                                      const uint32_t *divisors);
void vmsvga3d_d3d9_shader_release(void *native_shader);
bool vmsvga3d_dxvk_readback_image(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                  uint32_t format, uint32_t level, VMSVGA3DSurfaceImage *image);
VMSVGA3DD3D9AccelResult
vmsvga3d_d3d9_runtime_resolve_copy(vmsvga_state_s *s, uint32_t destination_sid,
                                   uint32_t destination_subresource, uint32_t source_sid,
                                   uint32_t source_subresource, uint32_t copy_format);
// The legacy clear, copy and query calls (hw/display/svga3d/legacy/renderer.cc).
VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_clear(vmsvga_state_s *s, const void *command,
                                                    const SVGA3dRect *rects, uint32_t rect_count,
                                                    const VMSVGA3DD3D9ClearPlan *plan);
VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_surface_copy(
    vmsvga_state_s *s, const SVGA3dSurfaceImageId *source, const SVGA3dSurfaceImageId *destination,
    const SVGA3dCopyBox *boxes, uint32_t box_count, const VMSVGA3DD3D9SurfaceCopyPlan *plan);
VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_stretch_blt(vmsvga_state_s *s, const void *command,
                                                          const VMSVGA3DD3D9StretchBltPlan *plan);
void vmsvga3d_dxvk_sync_clear_targets_from_cpu(vmsvga_state_s *s, uint32_t cid, uint32_t flags);
bool vmsvga3d_dxvk_d3d9_query_begin(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t type,
                                    uint32_t flags);
bool vmsvga3d_dxvk_d3d9_query_end(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t flags);
bool vmsvga3d_dxvk_d3d9_query_get_data(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t size,
                                       uint32_t flags, uint32_t *value);
bool vmsvga3d_dxvk_d3d9_gb_query_begin(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t type,
                                       uint32_t flags);
bool vmsvga3d_dxvk_d3d9_gb_query_end(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t type,
                                     uint32_t flags, uint64_t *token);
VMSVGA3DD3D9GBQueryPollResult vmsvga3d_dxvk_d3d9_gb_query_poll(VMSVGA3DDxvk *renderer,
                                                               uint64_t token, uint32_t size,
                                                               uint32_t flags, bool wait,
                                                               uint32_t *value);
void vmsvga3d_dxvk_d3d9_gb_query_cancel(VMSVGA3DDxvk *renderer, uint64_t token);
void vmsvga3d_dxvk_d3d9_query_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid);
bool vmsvga3d_dxvk_d3d9_legacy_present_copy(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *source,
                                            uint32_t level, uint32_t width, uint32_t height,
                                            uint32_t format, const VMSVGA3DD3D9Rect *source_rect,
                                            const VMSVGA3DD3D9Rect *destination_rect);
bool vmsvga3d_dxvk_d3d9_legacy_present_readback(VMSVGA3DDxvk *renderer, void *data,
                                                uint32_t row_bytes, uint32_t rows);
bool vmsvga3d_dxvk_d3d11_clear_render_target_view(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                  uint32_t view_id, const float color[4]);
bool vmsvga3d_dxvk_d3d11_clear_depth_stencil_view(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                  uint32_t view_id, uint32_t clear_flags,
                                                  float depth, uint8_t stencil);
bool vmsvga3d_dxvk_d3d11_clear_unordered_access_view_uint(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                          uint32_t view_id,
                                                          const uint32_t values[4]);
bool vmsvga3d_dxvk_d3d11_clear_unordered_access_view_float(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                           uint32_t view_id, const float values[4]);
bool vmsvga3d_dxvk_d3d11_generate_mips(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t view_id);
bool vmsvga3d_dxvk_d3d11_copy_resource(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *destination,
                                       VMSVGA3DDxvkSurface *source);
bool vmsvga3d_dxvk_d3d11_copy_subresource_region(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *destination, uint32_t destination_subresource,
    uint32_t x, uint32_t y, uint32_t z, VMSVGA3DDxvkSurface *source, uint32_t source_subresource,
    const VMSVGA3DD3D10Box *source_box);
bool vmsvga3d_dxvk_d3d11_resolve_subresource(VMSVGA3DDxvk *renderer,
                                             VMSVGA3DDxvkSurface *destination,
                                             uint32_t destination_subresource,
                                             VMSVGA3DDxvkSurface *source,
                                             uint32_t source_subresource, uint32_t dxgi_format);
// The Direct3D 11 queries and predication of DX contexts (false without a
// renderer or its query objects; a destroy without them has nothing to do).
bool vmsvga3d_dxvk_d3d11_query_define(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                      uint32_t d3d_query, uint32_t misc_flags);
bool vmsvga3d_dxvk_d3d11_query_destroy(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id);
bool vmsvga3d_dxvk_d3d11_query_exists(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id);
bool vmsvga3d_dxvk_d3d11_query_begin(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                     bool issue_begin);
bool vmsvga3d_dxvk_d3d11_query_end(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                   bool issue_end);
bool vmsvga3d_dxvk_d3d11_query_get_data(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                        void *data, uint32_t data_size, uint32_t getdata_flags,
                                        bool *ready);
bool vmsvga3d_dxvk_d3d11_query_cached_result(VMSVGA3DDxvk *renderer, uint32_t cid,
                                             uint32_t query_id, const void **data,
                                             uint32_t *data_size, bool *failed);
bool vmsvga3d_dxvk_d3d11_query_pending(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id);
bool vmsvga3d_dxvk_d3d11_set_predication(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                         bool enabled, bool predicate_value);

// The host surface list of a renderer (helpers shared by every renderer
// table): link at the front, unlink.
void vmsvga3d_dxvk_surface_link(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host);
void vmsvga3d_dxvk_surface_unlink(VMSVGA3DDxvkSurface *host);

// DX resources, views and state objects (nothing without a renderer).
bool vmsvga3d_dxvk_d3d11_surface_materialize(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                             const VMSVGA3DD3D10CreateDesc *desc,
                                             const VMSVGA3DDxvkSubresourceData *initial_data,
                                             uint32_t initial_data_count);
bool vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                     uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                     const VMSVGA3DD3D11SRVDesc *desc);
bool vmsvga3d_dxvk_d3d11_render_target_view_ensure(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                   uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                   const VMSVGA3DD3D10RTVDesc *desc);
bool vmsvga3d_dxvk_d3d11_depth_stencil_view_ensure(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                   uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                   const VMSVGA3DD3D10DSVDesc *desc);
bool vmsvga3d_dxvk_d3d11_unordered_access_view_ensure(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                      uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                      const VMSVGA3DD3D11UAVDesc *desc);
bool vmsvga3d_dxvk_d3d11_view_destroy(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkViewKind kind,
                                      uint32_t cid, uint32_t view_id);
bool vmsvga3d_dxvk_d3d11_blend_state_define(VMSVGA3DDxvk *renderer, uint32_t cid,
                                            uint32_t state_id, const VMSVGA3DD3D10BlendDesc *desc);
bool vmsvga3d_dxvk_d3d11_blend_state1_define(VMSVGA3DDxvk *renderer, uint32_t cid,
                                             uint32_t state_id, const VMSVGA3DD3D11BlendDesc *desc);

// The structure-count copy, the present blit and the destroys of shader,
// stream-output and input-layout records, through the table (nothing
// without a renderer).
bool vmsvga3d_dxvk_d3d11_shader_destroy(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t shader_id);
bool vmsvga3d_dxvk_d3d11_stream_output_destroy(VMSVGA3DDxvk *renderer, uint32_t cid,
                                               uint32_t stream_output_id);
bool vmsvga3d_dxvk_d3d11_input_layout_destroy(VMSVGA3DDxvk *renderer, uint32_t cid,
                                              uint32_t layout_id);
bool vmsvga3d_dxvk_d3d11_copy_structure_count(VMSVGA3DDxvk *renderer,
                                              VMSVGA3DDxvkSurface *destination,
                                              uint32_t destination_byte_offset, uint32_t cid,
                                              uint32_t source_view_id);
bool vmsvga3d_dxvk_d3d11_present_blt(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *source,
                                     uint32_t source_subresource, uint32_t source_format,
                                     const SVGA3dBox *source_box, const SVGA3dSize *source_size,
                                     bool source_srgb, VMSVGA3DDxvkSurface *destination,
                                     uint32_t destination_subresource, uint32_t destination_format,
                                     const SVGA3dBox *destination_box,
                                     const SVGA3dSize *destination_size);
