// The legacy (Direct3D 9-shaped) SVGA3D command layer: surface DMA between
// guest memory and the surfaces' CPU images, and the payload layouts its
// commands use.
#pragma once

#include "hw/display/svga3d/svga3d.h"

#pragma pack(push, 1)
// Where a guest image lies: a GMR (or the framebuffer) and its row pitch.
typedef struct SVGAGuestImage {
    uint32_t gmrId;
    uint32_t offset;
    uint32_t pitch;
} SVGAGuestImage;
static_assert(sizeof(SVGAGuestImage) == 12);

// The fixed part of SURFACE_DMA; the boxes and an optional suffix follow.
typedef struct SVGA3dCmdSurfaceDMA {
    SVGAGuestImage guest;
    SVGA3dSurfaceImageId host;
    uint32_t transfer;
} SVGA3dCmdSurfaceDMA;
static_assert(sizeof(SVGA3dCmdSurfaceDMA) == 28);

typedef struct SVGA3dCmdSurfaceDMASuffix {
    uint32_t suffixSize;
    uint32_t maximumOffset;
    uint32_t flags;
} SVGA3dCmdSurfaceDMASuffix;
static_assert(sizeof(SVGA3dCmdSurfaceDMASuffix) == 12);
#pragma pack(pop)

#pragma pack(push, 1)
// One vertex element of a draw: its identity, where its array lies, and the
// range of vertices it is read for.
struct SVGA3dVertexDecl {
    uint32_t type, method, usage, usageIndex;
    uint32_t surfaceId, offset, stride;
    uint32_t first, last;
};
static_assert(sizeof(SVGA3dVertexDecl) == 36);

struct SVGA3dPrimitiveRange {
    uint32_t primType, primitiveCount;
    uint32_t indexSurfaceId, indexOffset, indexStride;
    uint32_t indexWidth;
    int32_t indexBias;
};
static_assert(sizeof(SVGA3dPrimitiveRange) == 28);

// The vertex layout commands' records.
typedef struct SVGA3dVertexElement {
    uint16_t streamOffset;
    uint8_t stream, type, method, usage, usageIndex, padding;
} SVGA3dVertexElement;
static_assert(sizeof(SVGA3dVertexElement) == 8);

typedef struct SVGA3dVertexStream {
    uint32_t sid, stride, offset;
} SVGA3dVertexStream;
static_assert(sizeof(SVGA3dVertexStream) == 12);

typedef struct SVGA3dZRange {
    float min, max;
} SVGA3dZRange;

typedef struct SVGA3dMaterial {
    float diffuse[4], ambient[4], specular[4], emissive[4], shininess;
} SVGA3dMaterial;
static_assert(sizeof(SVGA3dMaterial) == 68);

typedef struct SVGA3dLightData {
    uint32_t type, inWorldSpace;
    float diffuse[4], specular[4], ambient[4], position[4], direction[4];
    float range, falloff, attenuation0, attenuation1, attenuation2, theta, phi;
} SVGA3dLightData;
static_assert(sizeof(SVGA3dLightData) == 116);

// A guest-backed shader's object-table entry.
typedef struct SVGAOTableShaderEntry {
    uint32_t type, sizeInBytes, offsetInBytes, mobid;
} SVGAOTableShaderEntry;
static_assert(sizeof(SVGAOTableShaderEntry) == 16);
#pragma pack(pop)

// Reads a command's payload, hands it to FN with its size and releases it
// (nothing when the command is not complete yet); the handler's result.
template <typename F>
bool vmsvga3d_with_payload(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start, F fn)
{
    void *payload = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &payload, &size)) {
        return true;
    }
    fn(static_cast<const uint8_t *>(payload), size);
    vmsvga3d_fifo_release_payload(s, payload);
    return true;
}

// The 32-bit word INDEX of a payload the caller has sized.
inline uint32_t vmsvga3d_payload_word(const uint8_t *p, uint32_t index)
{
    uint32_t v;
    memcpy(&v, p + 4 * index, 4);
    return v;
}

inline constexpr uint32_t SVGA3D_WRITE_HOST_VRAM = 1;
inline constexpr uint32_t SVGA3D_READ_HOST_VRAM = 2;
// The defined suffix flags: discard and unsynchronized.
inline constexpr uint32_t SVGA3D_SURFACE_DMA_FLAGS_KNOWN = 3;
inline constexpr uint32_t SVGA3D_GMR_NONE = 0xFFFFFFFFu;

// ---- Surface DMA ----

// The bytes of plane PLANE that a box (X, Y, W, H in pixels) of a planar
// video image covers: START and SPAN in bytes of each row, from ROW on for
// ROWS rows.
typedef struct VMSVGA3DVideoPlaneBox {
    uint32_t start, span, row, rows;
} VMSVGA3DVideoPlaneBox;
VMSVGA3DVideoPlaneBox vmsvga3d_video_plane_box(uint32_t format, uint32_t plane, uint32_t x,
                                               uint32_t y, uint32_t w, uint32_t h);
// The plane's rows of B lie inside LAYOUT.
bool vmsvga3d_video_plane_fits(const VMSVGA3DVideoLayout &layout, uint32_t plane,
                               const VMSVGA3DVideoPlaneBox &b);
// BOX clipped against SIZE; false when nothing of it remains.
bool vmsvga3d_clip_dma_box(const SVGA3dCopyBox *box, const SVGA3dSize *size, SVGA3dCopyBox *out);
// Checks one box of a DMA and, with EXECUTE, moves its bytes between the
// guest image and IMAGE; false refuses it.
bool vmsvga3d_surface_dma_box(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                              VMSVGA3DSurfaceImage *image, const SVGAGuestImage *guest,
                              uint32_t transfer, const SVGA3dCopyBox *box, uint32_t maximum_offset,
                              bool execute);
// Copies one box of IMAGE's CPU bytes into the surface's Direct3D 11 copy
// (true at once when it has none).
bool vmsvga3d_surface_dma_d3d11_upload_box(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                           VMSVGA3DSurfaceImage *image, uint32_t subresource,
                                           const SVGA3dCopyBox *box);

// ---- Legacy contexts ----

inline constexpr uint32_t VMSVGA3D_RENDER_TARGETS = 10;
inline constexpr uint32_t VMSVGA3D_RENDER_STATES = 99;
inline constexpr uint32_t VMSVGA3D_TEXTURE_STAGES = 21;
inline constexpr uint32_t VMSVGA3D_TEXTURE_STATES = 33;
inline constexpr uint32_t VMSVGA3D_TRANSFORMS = 15;
inline constexpr uint32_t VMSVGA3D_MATERIALS = 5;
inline constexpr uint32_t VMSVGA3D_LIGHTS = 8;
inline constexpr uint32_t VMSVGA3D_CLIP_PLANES = 6;
inline constexpr uint32_t VMSVGA3D_VERTEX_ARRAYS = 32;
inline constexpr uint32_t VMSVGA3D_SHADER_SLOTS = 5000;
inline constexpr uint32_t VMSVGA3D_SHADER_FLOATS = 256;
inline constexpr uint32_t VMSVGA3D_SHADER_INTS = 16;
inline constexpr uint32_t VMSVGA3D_SHADER_BOOLS = 16;
inline constexpr size_t VMSVGA3D_SHADER_MEMORY = 0x800000;

// The coarse bits of legacy_pipeline_dirty.
inline constexpr uint32_t VMSVGA3D_LEGACY_DIRTY_TARGETS = 0x1;
inline constexpr uint32_t VMSVGA3D_LEGACY_DIRTY_FIXED = 0x2;
inline constexpr uint32_t VMSVGA3D_LEGACY_DIRTY_TEXTURES = 0x4;
inline constexpr uint32_t VMSVGA3D_LEGACY_DIRTY_SHADERS = 0x8;

typedef struct VMSVGA3DStateValue {
    uint32_t value = 0;
    bool valid = false;
} VMSVGA3DStateValue;

typedef struct VMSVGA3DTransformState {
    float matrix[16] = {};
    bool valid = false;
} VMSVGA3DTransformState;

typedef struct VMSVGA3DMaterialState {
    SVGA3dMaterial material = {};
    bool valid = false;
} VMSVGA3DMaterialState;

typedef struct VMSVGA3DLightState {
    SVGA3dLightData data = {};
    uint32_t enabled = 0;
    bool data_valid = false;
    bool enabled_valid = false;
} VMSVGA3DLightState;

typedef struct VMSVGA3DClipPlaneState {
    float plane[4] = {};
    bool valid = false;
} VMSVGA3DClipPlaneState;

typedef struct VMSVGA3DShaderConstant {
    uint32_t values[4] = {};
    bool valid = false;
} VMSVGA3DShaderConstant;

// A context's copy of one shader's byte code (guest bytes, never parsed
// here). The host object is the renderer's, made from the code when a
// draw first needs it.
typedef struct vmsvga3d_shader_s {
    uint32_t shid = 0;
    uint32_t type = 0;
    uint32_t bytecode_size = 0;
    uint32_t *bytecode = nullptr;
    void *d3d9_native_shader = nullptr;
    uint64_t d3d9_native_serial = 0; // names the host object in diagnostics
    bool d3d9_failure_traced = false;
} VMSVGA3DShader;

// ---- Queries ----

inline constexpr uint32_t SVGA3D_QUERYTYPE_OCCLUSION = 0;
inline constexpr uint32_t SVGA3D_QUERYSTATE_PENDING = 0;
inline constexpr uint32_t SVGA3D_QUERYSTATE_SUCCEEDED = 1;
inline constexpr uint32_t SVGA3D_QUERYSTATE_FAILED = 2;
inline constexpr uint32_t SVGA3D_QUERYSTATE_NEW = 3;

#pragma pack(push, 1)
// The record a query's result is written into in guest memory; result32
// holds the guest's cookie until a guest-backed query completes.
typedef struct SVGA3dQueryResult {
    uint32_t totalSize;
    uint32_t state;
    uint32_t result32;
} SVGA3dQueryResult;
static_assert(sizeof(SVGA3dQueryResult) == 12);
#pragma pack(pop)

typedef enum VMSVGA3DQueryState {
    VMSVGA3D_QUERY_NULL = 0,
    VMSVGA3D_QUERY_SIGNALED = 1,
    VMSVGA3D_QUERY_BUILDING = 2,
    VMSVGA3D_QUERY_ISSUED = 3,
} VMSVGA3DQueryState;

// A legacy context's occlusion query.
typedef struct VMSVGA3DQuery {
    VMSVGA3DQueryState state = VMSVGA3D_QUERY_NULL;
    uint32_t result = 0;
    bool defined = false;
} VMSVGA3DQuery;

typedef enum VMSVGA3DQueryWaitStatus {
    VMSVGA3D_QUERY_WAIT_FAILED = 0,
    VMSVGA3D_QUERY_WAIT_READY = 1,
    VMSVGA3D_QUERY_WAIT_NEEDS_RENDERER = 2,
} VMSVGA3DQueryWaitStatus;

// A guest-backed query ended on the host and not yet published.
struct vmsvga3d_gb_query_s {
    uint64_t token = 0;
    uint32_t cid = 0;
    uint32_t type = 0;
    uint32_t mobid = 0;
    uint32_t offset = 0;
    uint32_t query_cookie = 0;
    // The MOB that had MOBID when the query ended (compared, never used).
    const VMSVGA3DMob *mob = nullptr;
    VMSVGA3DGBQuery *next = nullptr;
};

struct vmsvga3d_context_s {
    uint32_t cid = 0;
    SVGA3dSurfaceImageId render_targets[VMSVGA3D_RENDER_TARGETS] = {};
    SVGA3dRect viewport = {};
    SVGA3dRect scissor = {};
    VMSVGA3DStateValue render_state[VMSVGA3D_RENDER_STATES] = {};
    VMSVGA3DStateValue texture_state[VMSVGA3D_TEXTURE_STAGES][VMSVGA3D_TEXTURE_STATES] = {};
    VMSVGA3DTransformState transform[VMSVGA3D_TRANSFORMS] = {};
    SVGA3dZRange z_range = {};
    VMSVGA3DMaterialState material[VMSVGA3D_MATERIALS] = {};
    VMSVGA3DLightState light[VMSVGA3D_LIGHTS] = {};
    VMSVGA3DClipPlaneState clip_plane[VMSVGA3D_CLIP_PLANES] = {};
    VMSVGA3DShader *shader[2][VMSVGA3D_SHADER_SLOTS] = {};
    uint32_t bound_shader[2] = {};
    SVGA3dVertexElement vertex_decls[VMSVGA3D_VERTEX_ARRAYS] = {};
    SVGA3dVertexStream vertex_streams[VMSVGA3D_VERTEX_ARRAYS] = {};
    uint32_t vertex_divisors[VMSVGA3D_VERTEX_ARRAYS] = {};
    uint32_t num_vertex_decls = 0, num_vertex_streams = 0, num_vertex_divisors = 0;
    VMSVGA3DShaderConstant shader_float[2][VMSVGA3D_SHADER_FLOATS] = {};
    VMSVGA3DShaderConstant shader_int[2][VMSVGA3D_SHADER_INTS] = {};
    VMSVGA3DShaderConstant shader_bool[2][VMSVGA3D_SHADER_BOOLS] = {};
    uint32_t legacy_pipeline_dirty = 0;
    uint32_t legacy_target_dirty = 0;
    uint64_t legacy_transform_dirty = 0;
    uint64_t legacy_render_state_dirty[2] = {};
    uint64_t legacy_texture_state_dirty[VMSVGA3D_TEXTURE_STAGES] = {};
    uint32_t legacy_material_dirty = 0;
    uint32_t legacy_light_data_dirty = 0;
    uint32_t legacy_light_enable_dirty = 0;
    uint32_t legacy_clip_plane_dirty = 0;
    uint32_t legacy_shader_dirty = 0;
    uint64_t legacy_shader_float_dirty[2][4] = {};
    uint64_t legacy_shader_int_dirty[2][1] = {};
    uint64_t legacy_shader_bool_dirty[2][1] = {};
    bool legacy_viewport_dirty = false;
    bool legacy_scissor_dirty = false;
    bool legacy_full_replay = false;
    bool viewport_valid = false, scissor_valid = false, z_range_valid = false;
    VMSVGA3DQuery occlusion = {};
};

// The defined context CID, or null.
VMSVGA3DContext *vmsvga3d_legacy_context(vmsvga_state_s *s, uint32_t cid);
bool vmsvga3d_state_context_define(vmsvga_state_s *s, uint32_t cid);
bool vmsvga3d_state_context_destroy(vmsvga_state_s *s, uint32_t cid);

// ---- Shaders and shader constants ----

void vmsvga3d_shader_free(VMSVGA3DShader *shader);
bool vmsvga3d_state_shader_define(vmsvga_state_s *s, uint32_t cid, uint32_t shid, uint32_t type,
                                  uint32_t bytecode_size, const void *bytecode);
bool vmsvga3d_state_shader_destroy(vmsvga_state_s *s, uint32_t cid, uint32_t shid, uint32_t type);
// Records the binding; true when SHID is none or names a shader the
// context holds.
bool vmsvga3d_state_set_shader(vmsvga_state_s *s, uint32_t cid, uint32_t type, uint32_t shid);
bool vmsvga3d_state_set_shader_const(vmsvga_state_s *s, uint32_t cid, uint32_t reg, uint32_t type,
                                     uint32_t ctype, uint32_t count, const uint32_t *values);

// ---- Draws ----

// The draw declarations of C's vertex elements and streams (OUT holds 32);
// returns the context's element count.
uint32_t vmsvga3d_build_vertex_decls(const VMSVGA3DContext *c, SVGA3dVertexDecl *out);
// Whether a draw may go to the renderer: every id, count and type checked
// against the recorded state and the surfaces.
bool vmsvga3d_state_draw_primitives(vmsvga_state_s *s, uint32_t cid, uint32_t decl_count,
                                    const SVGA3dVertexDecl *decls, uint32_t range_count,
                                    const SVGA3dPrimitiveRange *ranges, uint32_t divisor_count,
                                    const uint32_t *divisors);
// Around a Direct3D 9 draw on context CID: before, write tracking stops
// when the screen target it draws into lives on Direct3D 11; after, the
// drawn area of each colour target is reported as written.
void vmsvga3d_screen_target_prepare_d3d9_draw_live(vmsvga_state_s *s, uint32_t cid);
void vmsvga3d_screen_target_note_d3d9_draw_live(vmsvga_state_s *s, uint32_t cid);

// ---- Clears ----

inline constexpr uint32_t SVGA3D_CLEAR_COLOR = 1;
inline constexpr uint32_t SVGA3D_CLEAR_DEPTH = 2;
inline constexpr uint32_t SVGA3D_CLEAR_STENCIL = 4;
inline constexpr uint32_t SVGA3D_RT_DEPTH = 0;
inline constexpr uint32_t SVGA3D_RT_STENCIL = 1;
inline constexpr uint32_t SVGA3D_RT_COLOR0 = 2;

#pragma pack(push, 1)
typedef struct SVGA3dCmdClear {
    uint32_t cid;
    uint32_t clearFlag;
    uint32_t color;
    float depth;
    uint32_t stencil;
} SVGA3dCmdClear;
static_assert(sizeof(SVGA3dCmdClear) == 20);
#pragma pack(pop)

// RECT clipped to an image of SIZE; false when it is empty or starts outside.
bool vmsvga3d_clear_rect(const SVGA3dRect *rect, const SVGA3dSize *size, SVGA3dRect *out);
// Fills the rectangles (none: the whole image) of a colour IMAGE of FORMAT
// with COLOR (0xAARRGGBB) packed into the format; with EXECUTE false only
// whether it could.
bool vmsvga3d_clear_color_image(uint32_t format, uint32_t multisample_count,
                                VMSVGA3DSurfaceImage *image, uint32_t color,
                                const SVGA3dRect *rects, uint32_t rect_count, bool execute);
// Clears render-target slot TYPE of context C on its CPU shadow (an unbound
// slot succeeds at once).
bool vmsvga3d_clear_target(vmsvga_state_s *s, const VMSVGA3DContext *c, uint32_t type,
                           uint32_t color, float depth, uint32_t stencil, const SVGA3dRect *rects,
                           uint32_t rect_count, bool execute);
bool vmsvga3d_clear_target_d3d11_resident(vmsvga_state_s *s, const VMSVGA3DContext *c,
                                          uint32_t type);
bool vmsvga3d_clear_readback_image(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id);

// Brings every CPU image of SURFACE up to date from its Direct3D 11 copy
// and drops that copy (and its views), so that the next host copy is made
// from the CPU images; false when a readback or the eviction failed. True
// at once without a Direct3D 11 copy.
bool vmsvga3d_legacy_surface_leave_d3d11(vmsvga_state_s *s, VMSVGA3DSurface *surface);

// ---- Surface copies and stretch blits ----

inline constexpr uint32_t SVGA3D_STRETCH_BLT_POINT = 0;
inline constexpr uint32_t SVGA3D_STRETCH_BLT_LINEAR = 1;

#pragma pack(push, 1)
typedef struct SVGA3dCmdSurfaceCopy {
    SVGA3dSurfaceImageId src;
    SVGA3dSurfaceImageId dest;
} SVGA3dCmdSurfaceCopy;
static_assert(sizeof(SVGA3dCmdSurfaceCopy) == 24);

typedef struct SVGA3dCmdSurfaceStretchBlt {
    SVGA3dSurfaceImageId src;
    SVGA3dSurfaceImageId dest;
    SVGA3dBox boxSrc;
    SVGA3dBox boxDest;
    uint32_t mode;
} SVGA3dCmdSurfaceStretchBlt;
static_assert(sizeof(SVGA3dCmdSurfaceStretchBlt) == 76);
#pragma pack(pop)

void vmsvga3d_clip_surface_copy_box(const SVGA3dCopyBox *box, const SVGA3dSize *source,
                                    const SVGA3dSize *destination, SVGA3dCopyBox *out);
void vmsvga3d_clip_surface_box(const SVGA3dBox *box, const SVGA3dSize *size, SVGA3dBox *out);
// One box between two images on the CPU. Without EXECUTE it only checks
// and reports in *SCRATCH_NEEDED the scratch a copy within one image needs;
// with EXECUTE a copy within one image needs that much SCRATCH.
bool vmsvga3d_surface_copy_box(VMSVGA3DSurface *src_surface, VMSVGA3DSurfaceImage *src,
                               VMSVGA3DSurface *dst_surface, VMSVGA3DSurfaceImage *dst,
                               const SVGA3dCopyBox *box, uint8_t *scratch, size_t scratch_size,
                               bool execute, size_t *scratch_needed);
bool vmsvga3d_surface_stretchblt_point(VMSVGA3DSurface *src_surface, VMSVGA3DSurfaceImage *src,
                                       VMSVGA3DSurface *dst_surface, VMSVGA3DSurfaceImage *dst,
                                       const SVGA3dBox *src_box, const SVGA3dBox *dst_box,
                                       uint8_t *scratch, size_t scratch_size, bool execute,
                                       size_t *scratch_needed);

// ---- Queries ----

bool vmsvga3d_state_query_complete(vmsvga_state_s *s, uint32_t cid, uint32_t type, uint32_t result);
// Removes the query at *LINK from the pending list and frees it, cancelling
// its host query first when CANCEL_NATIVE.
void vmsvga3d_gb_query_unlink_at(vmsvga_state_s *s, VMSVGA3DGBQuery **link, bool cancel_native,
                                 const char *reason);
void vmsvga3d_gb_query_cancel_context(vmsvga_state_s *s, uint32_t cid, const char *reason);
void vmsvga3d_gb_query_cancel_target(vmsvga_state_s *s, const char *reason, uint32_t mobid,
                                     uint32_t offset);
bool vmsvga3d_gb_query_target_current(vmsvga_state_s *s, const VMSVGA3DGBQuery *query);
bool vmsvga3d_gb_query_publish(vmsvga_state_s *s, const VMSVGA3DGBQuery *query, uint32_t state,
                               uint32_t result);
// Polls the pending queries (with FILTER only those of CID and TYPE; with a
// TOKEN only that one) and publishes the finished ones.
void vmsvga3d_d3d9_process_pending_gb_queries_filtered(vmsvga_state_s *s, bool filter, uint32_t cid,
                                                       uint32_t type, uint64_t token,
                                                       uint32_t flags, bool wait,
                                                       const char *source);

// ---- Guest-backed contexts and the context image ----

inline constexpr uint32_t VMSVGA3D_GB_CONTEXT_IMAGE_SIZE = 16384;

// The context object table's entry of one context.
typedef struct SVGAOTableContextEntry {
    uint32_t cid;
    uint32_t mobid;
} SVGAOTableContextEntry;
static_assert(sizeof(SVGAOTableContextEntry) == 8);

// Fills IMAGE (16384 bytes) from context CID; false (IMAGE unspecified)
// when the context cannot be represented.
bool vmsvga3d_gb_context_snapshot(vmsvga_state_s *s, uint32_t cid, uint8_t *image);
// Replaces context CID with one built from IMAGE; false leaves the old
// context as it was.
bool vmsvga3d_gb_context_restore(vmsvga_state_s *s, uint32_t cid, const uint8_t *image);
