// DX (vgpu10/11) contexts of the SVGA3D layer: the guest-visible context
// image, the context record with its state shadow and its twelve context
// object tables (COTables), the lifecycle and table commands, and the
// small state-application operations the DX layer records bindings with.
#pragma once

#include "hw/display/svga3d/svga3d.h"

#include <cstddef>
#include <cstdint>

// ---- Guest-visible records ----

inline constexpr uint32_t SVGA3D_DX_MAX_VERTEXBUFFERS = 32;
inline constexpr uint32_t SVGA3D_DX_MAX_RENDER_TARGETS = 8;
inline constexpr uint32_t SVGA3D_DX_MAX_SOTARGETS = 4;
inline constexpr uint32_t SVGA3D_DX_MAX_VIEWPORTS = 16;
inline constexpr uint32_t SVGA3D_DX_MAX_CONSTBUFFERS = 16;
inline constexpr uint32_t SVGA3D_DX_MAX_SRVIEWS = 128;
inline constexpr uint32_t SVGA3D_DX_MAX_SAMPLERS = 16;
inline constexpr uint32_t SVGA3D_DX_MAX_QUERY = 64;
inline constexpr uint32_t SVGA3D_DX_MAX_UAVIEWS = 64;
inline constexpr uint32_t SVGA3D_NUM_SHADERTYPE = 6;
inline constexpr uint32_t SVGA3D_DX_CONTEXT_IMAGE_SIZE = 8192;

typedef uint32_t SVGACOTableType;
inline constexpr SVGACOTableType SVGA_COTABLE_RTVIEW = 0;
inline constexpr SVGACOTableType SVGA_COTABLE_DSVIEW = 1;
inline constexpr SVGACOTableType SVGA_COTABLE_SRVIEW = 2;
inline constexpr SVGACOTableType SVGA_COTABLE_ELEMENTLAYOUT = 3;
inline constexpr SVGACOTableType SVGA_COTABLE_BLENDSTATE = 4;
inline constexpr SVGACOTableType SVGA_COTABLE_DEPTHSTENCIL = 5;
inline constexpr SVGACOTableType SVGA_COTABLE_RASTERIZERSTATE = 6;
inline constexpr SVGACOTableType SVGA_COTABLE_SAMPLER = 7;
inline constexpr SVGACOTableType SVGA_COTABLE_STREAMOUTPUT = 8;
inline constexpr SVGACOTableType SVGA_COTABLE_DXQUERY = 9;
inline constexpr SVGACOTableType SVGA_COTABLE_DXSHADER = 10;
inline constexpr SVGACOTableType SVGA_COTABLE_UAVIEW = 11;
inline constexpr uint32_t SVGA_COTABLE_MAX = 12;
// The most entries one table holds, whatever its MOB's size.
inline constexpr uint32_t SVGA_COTABLE_MAX_ENTRIES = 0xFFFD;

#pragma pack(push, 1)
typedef struct SVGA3dVertexBuffer {
    uint32_t sid;
    uint32_t stride;
    uint32_t offset;
} SVGA3dVertexBuffer;

typedef struct SVGA3dViewport {
    float x, y, width, height, minDepth, maxDepth;
} SVGA3dViewport;

typedef struct SVGA3dConstantBufferBinding {
    uint32_t sid;
    uint32_t offsetInBytes;
    uint32_t sizeInBytes;
} SVGA3dConstantBufferBinding;

typedef struct SVGADXInputAssemblyMobFormat {
    uint32_t layoutId;
    SVGA3dVertexBuffer vertexBuffers[SVGA3D_DX_MAX_VERTEXBUFFERS];
    uint32_t indexBufferSid;
    uint32_t pad;
    uint32_t indexBufferOffset;
    uint32_t indexBufferFormat;
    uint32_t topology;
} SVGADXInputAssemblyMobFormat;

typedef struct SVGADXContextMobFormat {
    SVGADXInputAssemblyMobFormat inputAssembly;
    struct {
        uint32_t blendStateId;
        uint32_t blendFactor[4];
        uint32_t sampleMask;
        uint32_t depthStencilStateId;
        uint32_t stencilRef;
        uint32_t rasterizerStateId;
        uint32_t depthStencilViewId;
        uint32_t renderTargetViewIds[SVGA3D_DX_MAX_RENDER_TARGETS];
    } renderState;
    uint32_t pad0[8];
    struct {
        uint32_t targets[SVGA3D_DX_MAX_SOTARGETS];
        uint32_t soid;
    } streamOut;
    uint32_t pad1[10];
    uint32_t uavSpliceIndex;
    uint8_t numViewports;
    uint8_t numScissorRects;
    uint16_t pad2;
    uint32_t pad3[3];
    SVGA3dViewport viewports[SVGA3D_DX_MAX_VIEWPORTS];
    uint32_t pad4[32];
    SVGASignedRect scissorRects[SVGA3D_DX_MAX_VIEWPORTS];
    uint32_t pad5[64];
    struct {
        uint32_t queryID;
        uint32_t value;
    } predication;
    uint32_t shaderIfaceMobid;
    uint32_t shaderIfaceOffset;
    struct {
        uint32_t shaderId;
        SVGA3dConstantBufferBinding constantBuffers[SVGA3D_DX_MAX_CONSTBUFFERS];
        uint32_t shaderResources[SVGA3D_DX_MAX_SRVIEWS];
        uint32_t samplers[SVGA3D_DX_MAX_SAMPLERS];
    } shaderState[SVGA3D_NUM_SHADERTYPE];
    uint32_t pad6[26];
    uint32_t queryID[SVGA3D_DX_MAX_QUERY];
    // The MOB of each context object table, by SVGACOTableType.
    uint32_t cotables[SVGA_COTABLE_MAX];
    uint32_t pad7[64];
    uint32_t uaViewIds[SVGA3D_DX_MAX_UAVIEWS];
    uint32_t csuaViewIds[SVGA3D_DX_MAX_UAVIEWS];
    uint32_t pad8[188];
} SVGADXContextMobFormat;

typedef struct SVGAOTableDXContextEntry {
    uint32_t cid;
    uint32_t mobid;
} SVGAOTableDXContextEntry;

typedef struct SVGA3dCmdDXDefineContext {
    uint32_t cid;
} SVGA3dCmdDXDefineContext;

typedef struct SVGA3dCmdDXBindContext {
    uint32_t cid;
    SVGAMobId mobid;
    uint32_t validContents;
} SVGA3dCmdDXBindContext;

typedef struct SVGA3dCmdDXSetCOTable {
    uint32_t cid;
    SVGAMobId mobid;
    SVGACOTableType type;
    uint32_t validSizeInBytes;
} SVGA3dCmdDXSetCOTable;

typedef struct SVGA3dCmdDXReadbackCOTable {
    uint32_t cid;
    SVGACOTableType type;
} SVGA3dCmdDXReadbackCOTable;
#pragma pack(pop)

static_assert(sizeof(SVGADXContextMobFormat) == SVGA3D_DX_CONTEXT_IMAGE_SIZE);
static_assert(offsetof(SVGADXContextMobFormat, inputAssembly.topology) == 404);
static_assert(offsetof(SVGADXContextMobFormat, renderState.renderTargetViewIds) == 448);
static_assert(offsetof(SVGADXContextMobFormat, streamOut) == 512);
static_assert(offsetof(SVGADXContextMobFormat, uavSpliceIndex) == 572);
static_assert(offsetof(SVGADXContextMobFormat, numViewports) == 576);
static_assert(offsetof(SVGADXContextMobFormat, viewports) == 592);
static_assert(offsetof(SVGADXContextMobFormat, scissorRects) == 1104);
static_assert(offsetof(SVGADXContextMobFormat, predication) == 1616);
static_assert(offsetof(SVGADXContextMobFormat, shaderState) == 1632);
static_assert(sizeof(SVGADXContextMobFormat::shaderState[0]) == 772);
static_assert(offsetof(SVGADXContextMobFormat, queryID) == 6368);
static_assert(offsetof(SVGADXContextMobFormat, cotables) == 6624);
static_assert(offsetof(SVGADXContextMobFormat, uaViewIds) == 6928);
static_assert(offsetof(SVGADXContextMobFormat, csuaViewIds) == 7184);
static_assert(sizeof(SVGAOTableDXContextEntry) == 8);

// Bytes per entry of each COTable type.
extern const uint32_t vmsvga3d_dx_cotable_entry_sizes[SVGA_COTABLE_MAX];

// ---- The DX layer's plans, as this layer reads them ----

typedef struct VMSVGA3DD3D10SOTarget {
    uint32_t sid = 0;
    uint32_t offset = 0;
    uint32_t size_in_bytes = 0;
    bool active = false;
    bool ensure_stream_output_buffer = false;
} VMSVGA3DD3D10SOTarget;

typedef struct VMSVGA3DD3D10SOTargetsPlan {
    uint32_t count = 0;
    VMSVGA3DD3D10SOTarget targets[SVGA3D_DX_MAX_SOTARGETS] = {};
    // COUNT is the guest's count and TARGETS the host bindings; the ids
    // the shadow takes, and how the plan reaches the host.
    uint32_t shadow_targets[SVGA3D_DX_MAX_SOTARGETS] = {};
    uint32_t native_target_count = 0;
    uint32_t backend_remembered_count = 0;
    bool shadow_update = false;
    bool shadow_update_before_backend = false;
    bool shadow_stores_only_surface_ids = false;
    bool shadow_clears_unspecified_slots = false;
    bool prepare_targets_sequentially = false;
    bool size_in_bytes_ignored = false;
    bool bind_full_native_table = false;
    bool immediate_bind = false;
} VMSVGA3DD3D10SOTargetsPlan;

typedef struct VMSVGA3DD3D10ConstantBufferPlan {
    uint32_t stage_index = 0;
    uint32_t slot = 0;
    uint32_t sid = SVGA3D_INVALID_ID;
    uint32_t offset_in_bytes = 0;
    uint32_t size_in_bytes = 0;
    bool shadow_update = false;
    // The host buffer the binding makes (a copy of the guest range).
    bool unbind = false;
    bool create_buffer = false;
    bool has_initial_data = false;
    uint32_t initial_data_offset = 0;
    uint32_t backend_copy_size = 0;
    uint32_t backend_buffer_size = 0;
    bool replace_only_on_create_success = false;
    bool preserve_old_buffer_on_create_failure = false;
    bool create_failure_is_success = false;
    bool bind_only_if_pipeline_differs = false;
    uint32_t bind_timing = 0; // VMSVGA3DD3D10BindTiming
    VMSVGA3DD3D10CreateDesc create_desc = {};
} VMSVGA3DD3D10ConstantBufferPlan;

typedef struct VMSVGA3DD3D11ConstantBufferPlan {
    uint32_t shader_type = 0;
    uint32_t stage_index = 0;
    uint32_t slot = 0;
    uint32_t sid = SVGA3D_INVALID_ID;
    uint32_t offset_in_bytes = 0;
    uint32_t size_in_bytes = 0;
    bool shadow_update = false;
    bool unbind = false;
    bool create_buffer = false;
    bool has_initial_data = false;
    uint32_t initial_data_offset = 0;
    uint32_t backend_copy_size = 0;
    uint32_t backend_buffer_size = 0;
} VMSVGA3DD3D11ConstantBufferPlan;

// When a planned binding reaches the host: at once, or at the next draw.
typedef enum VMSVGA3DD3D10BindTiming : uint32_t {
    VMSVGA3D_D3D10_BIND_IMMEDIATE = 0,
    VMSVGA3D_D3D10_BIND_DRAW_SETUP = 1,
} VMSVGA3DD3D10BindTiming;

typedef struct VMSVGA3DD3D10SamplerSetPlan {
    uint32_t stage_index = 0;
    uint32_t start_sampler = 0;
    uint32_t ids[SVGA3D_DX_MAX_SAMPLERS] = {};
    uint32_t shadow_update_count = 0;
    uint32_t count = 0;
    bool partial_shadow_update_on_failure = false;
    VMSVGA3DD3D10BindTiming bind_timing = VMSVGA3D_D3D10_BIND_IMMEDIATE;
} VMSVGA3DD3D10SamplerSetPlan;

typedef struct VMSVGA3DD3D10VertexBufferBinding {
    uint32_t sid = SVGA3D_INVALID_ID;
    uint32_t stride = 0;
    uint32_t offset = 0;
    bool unbind = false;
    bool ensure_buffer_on_set = false;
} VMSVGA3DD3D10VertexBufferBinding;

typedef struct VMSVGA3DD3D10VertexBufferSetPlan {
    uint32_t start_buffer = 0;
    VMSVGA3DD3D10VertexBufferBinding bindings[SVGA3D_DX_MAX_VERTEXBUFFERS] = {};
    uint32_t shadow_update_count = 0;
    uint32_t count = 0;
    bool prepare_backend_on_set = false;
    bool backend_updates_sequentially = false;
    bool bind_from_slot_zero_at_draw = false;
    bool bind_only_if_pipeline_differs = false;
    VMSVGA3DD3D10BindTiming bind_timing = VMSVGA3D_D3D10_BIND_IMMEDIATE;
} VMSVGA3DD3D10VertexBufferSetPlan;

typedef struct VMSVGA3DD3D10IndexBufferSetPlan {
    uint32_t sid = SVGA3D_INVALID_ID;
    uint32_t format = 0;
    uint32_t offset = 0;
    bool shadow_update = false;
    bool unbind = false;
    uint32_t backend_offset = 0;
    uint32_t dxgi_format = 0;
    uint32_t bytes_per_index = 0;
    bool ensure_buffer_on_set = false;
    bool backend_reject = false;
    bool bind_only_if_pipeline_differs = false;
    VMSVGA3DD3D10BindTiming bind_timing = VMSVGA3D_D3D10_BIND_IMMEDIATE;
} VMSVGA3DD3D10IndexBufferSetPlan;

// ---- The context record ----

// One COTable binding of a DX context with its host copy.
typedef struct VMSVGA3DDXCOTable {
    SVGAMobId mobid = SVGA3D_INVALID_ID;
    uint32_t valid_size = 0;
    uint32_t entry_size = 0;
    uint32_t capacity_entries = 0;
    uint32_t valid_entries = 0;
    uint8_t *host = nullptr;
    uint32_t host_size = 0;
} VMSVGA3DDXCOTable;

// The renderer_dirty bits this layer sets; the rest are the DX layer's.
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_REAPPLY = 1ull << 0;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_INDEX_BUFFER = 0x2000;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_VERTEX_BUFFERS = 0x4000;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_SAMPLERS_BASE = 16;
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_NEW_IMAGE = (1ull << 30) | (1ull << 31) | (1ull << 32);
inline constexpr uint64_t VMSVGA3D_DX_DIRTY_INITIAL = 0xFF3F7DB3;

struct vmsvga3d_dx_context_s {
    uint32_t cid = 0;
    uint32_t render_target_count = 0;
    uint32_t stream_output_target_count = 0;
    VMSVGA3DD3D10SOTargetsPlan pending_so_targets = {};
    bool pending_so_targets_valid = false;
    uint64_t renderer_dirty = 0;
    uint32_t vertex_buffer_max_bound = 0;
    uint64_t vertex_buffer_modified = 0;
    uint64_t vertex_buffer_size[SVGA3D_DX_MAX_VERTEXBUFFERS] = {};
    uint64_t index_buffer_size = 0;
    uint32_t constant_buffer_max_bound[SVGA3D_NUM_SHADERTYPE] = {};
    uint32_t constant_buffer_start_slot[SVGA3D_NUM_SHADERTYPE] = {};
    uint32_t constant_buffer_num_buffers[SVGA3D_NUM_SHADERTYPE] = {};
    uint32_t shader_resource_max_bound[SVGA3D_NUM_SHADERTYPE] = {};
    uint64_t shader_resource_modified[SVGA3D_NUM_SHADERTYPE][2] = {};
    uint32_t uav_max_bound = 0;
    uint32_t cs_uav_max_bound = 0;
    uint64_t cs_uav_modified[1] = {};
    SVGADXContextMobFormat shadow = {};
    VMSVGA3DDXCOTable cotables[SVGA_COTABLE_MAX] = {};
};

// ---- Operations ----

// The context CID, or null (no 3D state, CID above 255, empty slot).
VMSVGA3DDXContext *vmsvga3d_dx_context_get(vmsvga_state_s *s, uint32_t cid);
// Fills a fresh record for CID as DX_DEFINE_CONTEXT makes it.
void vmsvga3d_dx_context_init(VMSVGA3DDXContext *context, uint32_t cid);
void vmsvga3d_dx_context_define(vmsvga_state_s *s, uint32_t cid);
void vmsvga3d_dx_context_destroy(vmsvga_state_s *s, uint32_t cid);
void vmsvga3d_dx_context_bind(vmsvga_state_s *s, uint32_t cid, uint32_t mobid,
                              uint32_t valid_contents);
void vmsvga3d_dx_context_readback(vmsvga_state_s *s, uint32_t cid);
bool vmsvga3d_handle_dx_context_lifecycle(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                          uint32_t fifo_start);

bool vmsvga3d_state_dx_apply_constant_buffer(vmsvga_state_s *s, uint32_t cid,
                                             const VMSVGA3DD3D10ConstantBufferPlan *plan);
bool vmsvga3d_state_dx_apply_constant_buffer_d3d11(vmsvga_state_s *s, uint32_t cid,
                                                   const VMSVGA3DD3D11ConstantBufferPlan *plan);
bool vmsvga3d_state_dx_apply_samplers(vmsvga_state_s *s, uint32_t cid,
                                      const VMSVGA3DD3D10SamplerSetPlan *plan);
bool vmsvga3d_state_dx_apply_vertex_buffers(vmsvga_state_s *s, uint32_t cid,
                                            const VMSVGA3DD3D10VertexBufferSetPlan *plan);
bool vmsvga3d_state_dx_apply_index_buffer(vmsvga_state_s *s, uint32_t cid,
                                          const VMSVGA3DD3D10IndexBufferSetPlan *plan);

// COTables.
void *vmsvga3d_dx_cotable_entry_ptr(vmsvga_state_s *s, uint32_t cid, uint32_t type,
                                    uint32_t index);
void vmsvga3d_dx_cotable_set_or_grow(vmsvga_state_s *s, uint32_t cid, uint32_t mobid,
                                     uint32_t type, uint32_t valid_size, bool grow);
void vmsvga3d_dx_cotable_readback(vmsvga_state_s *s, uint32_t cid, uint32_t type);
bool vmsvga3d_handle_dx_cotable(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                uint32_t fifo_start);
// Frees the host copies of every table of CONTEXT.
void vmsvga3d_dx_cotables_free(VMSVGA3DDXContext *context);

// The DX layer's side of a table change (dx-seam.cc).
// Neutralises guest content of TABLE (of TYPE) that the DX layer must not
// see: over its valid entries, within its host copy.
void vmsvga3d_d3d10_cotable_sanitize_live(VMSVGA3DDXCOTable *table, uint32_t type);
// Destroys the host objects of entries FIRST up to END (exclusive) of the
// table TYPE of context CID and, after a SET, defines again the host
// shaders and queries of the new table's entries; false at the first
// failure.
bool vmsvga3d_d3d10_state_cotable_replay_live(vmsvga_state_s *s, uint32_t cid, uint32_t type,
                                              uint32_t first, uint32_t end, bool after_set);

// ---- Video surfaces ----

// Moves image SUBRESOURCE (IMAGE) of an NV12 or YV12 SURFACE between its
// MOB and its CPU image: READBACK into the MOB, else out of it; the box
// REQUESTED (null: all of it) or, with INVERT_BOX, all but the box. False
// (nothing moved before the copy starts) for anything else or a refusal.
bool vmsvga3d_video_mob_transfer_live(vmsvga_state_s *s, const SVGAOTableSurfaceEntry *entry,
                                      VMSVGA3DMob *mob, VMSVGA3DSurface *surface,
                                      VMSVGA3DSurfaceImage *image, uint32_t subresource,
                                      const SVGA3dBox *requested, bool readback, bool invert_box);
