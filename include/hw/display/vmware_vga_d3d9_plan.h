// The legacy SVGA3D vocabulary in Direct3D 9 terms: the surface-format map,
// the resource plans of a guest surface, and the fixed-function state
// translations. Every function is pure (arguments and constant tables in,
// the given record out); the legacy runtime makes the Direct3D 9 calls the
// results describe. Guest values arrive as raw 32-bit words: enumerations
// outside their table give "no mapping", floats are read bitwise.
#pragma once

#include "util/osdep.h"

#include <array>
#include <cstdint>

typedef struct VMSVGA3DD3D9Rect VMSVGA3DD3D9Rect;
typedef struct VMSVGA3DD3D9Material VMSVGA3DD3D9Material;
typedef struct VMSVGA3DD3D9Light VMSVGA3DD3D9Light;
typedef struct SVGA3dMaterial SVGA3dMaterial;
typedef struct SVGA3dLightData SVGA3dLightData;
typedef struct SVGA3dRect SVGA3dRect;
typedef struct vmsvga3d_surface_s VMSVGA3DSurface;
typedef struct vmsvga3d_surface_image_s VMSVGA3DSurfaceImage;
typedef struct SVGA3dSurfaceImageId SVGA3dSurfaceImageId;

typedef enum VMSVGA3DD3D9TranslateResult {
    VMSVGA3D_D3D9_TRANSLATE_INVALID = 0,
    VMSVGA3D_D3D9_TRANSLATE_IGNORE = 1,
    VMSVGA3D_D3D9_TRANSLATE_EMIT = 2,
} VMSVGA3DD3D9TranslateResult;

// ---- Formats and resources ----

// One guest surface as the resource plan sees it.
typedef struct VMSVGA3DD3D9SurfaceInfo {
    uint32_t surface_flags;
    uint32_t format;
    uint32_t width, height, depth;
    uint32_t mip_levels;
    uint32_t multisample_count;
    uint32_t autogen_filter;
    uint32_t surface_bytes;
    uint32_t index_width;
    uint32_t multisample_quality_levels;
} VMSVGA3DD3D9SurfaceInfo;

// What the Direct3D 9 device supports among the formats the plan may swap.
typedef struct VMSVGA3DD3D9ResourceCaps {
    bool supports_uyvy;
    bool supports_yuy2;
    bool supports_a8b8g8r8;
    bool supports_intz;
} VMSVGA3DD3D9ResourceCaps;

typedef enum VMSVGA3DD3D9ResourceUse {
    VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE = 0,
    VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET = 1,
    VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET = 2,
    VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER = 3,
    VMSVGA3D_D3D9_RESOURCE_USE_INDEX_BUFFER = 4,
} VMSVGA3DD3D9ResourceUse;

// The arguments of one Direct3D 9 creation call.
typedef struct VMSVGA3DD3D9CreateDesc {
    bool valid;
    uint32_t resource_type;
    uint32_t width, height, depth, levels, length;
    uint32_t usage;
    uint32_t format;
    uint32_t pool;
    uint32_t multisample_type, multisample_quality;
    bool lockable, discard, shared_handle;
} VMSVGA3DD3D9CreateDesc;

// How one guest surface is held on the Direct3D 9 device for one use: the
// resource, its system-memory twin for CPU transfers, the description to
// retry with, the converted-format texture and the plain depth surface.
typedef struct VMSVGA3DD3D9ResourcePlan {
    VMSVGA3DD3D9ResourceUse use;
    uint32_t normalized_surface_flags, post_surface_flags;
    uint32_t requested_format, actual_format;
    uint32_t base_usage, post_usage;
    VMSVGA3DD3D9CreateDesc primary, bounce, fallback, emulated, surface_fallback;
    bool has_bounce, has_fallback, has_emulated, has_surface_fallback;
    bool stencil_as_texture, needs_format_conversion, set_autogen_filter;
    uint32_t autogen_filter;
} VMSVGA3DD3D9ResourcePlan;

// The Direct3D 9 format of an SVGA3D format; 0 for none and for a value
// past the table.
uint32_t vmsvga3d_d3d9_surface_format(uint32_t format);
uint32_t vmsvga3d_d3d9_normalize_surface_flags(uint32_t flags, uint32_t format);
uint32_t vmsvga3d_d3d9_surface_usage(uint32_t flags);
uint32_t vmsvga3d_d3d9_actual_format(uint32_t requested_format,
                                     const VMSVGA3DD3D9ResourceCaps *caps);
uint32_t vmsvga3d_d3d9_multisample_type(uint32_t sample_count);
bool vmsvga3d_d3d9_resource_plan(const VMSVGA3DD3D9SurfaceInfo *surface,
                                 VMSVGA3DD3D9ResourceUse use, const VMSVGA3DD3D9ResourceCaps *caps,
                                 VMSVGA3DD3D9ResourcePlan *plan);

// The image IMAGE_ID names in SURFACE and its index in the surface's image
// array; false when the lookup fails or the image lies outside that array.
bool vmsvga3d_dxvk_surface_level_index(VMSVGA3DSurface *surface,
                                       const SVGA3dSurfaceImageId *image_id,
                                       VMSVGA3DSurfaceImage **image, uint32_t *level);

// ---- Fixed-function state ----

typedef struct VMSVGA3DD3D9StateOp {
    uint32_t state;
    uint32_t value;
} VMSVGA3DD3D9StateOp;

// SetRenderState for the first COUNT ops, in order.
typedef struct VMSVGA3DD3D9RenderStatePlan {
    uint32_t count;
    VMSVGA3DD3D9StateOp ops[3];
} VMSVGA3DD3D9RenderStatePlan;

typedef struct VMSVGA3DD3D9DirectRenderState {
    uint16_t state;
    uint16_t d3d_state;
} VMSVGA3DD3D9DirectRenderState;

inline constexpr uint32_t VMSVGA3D_D3D9_FORMAT_MAP_SIZE = 154;
inline constexpr uint32_t VMSVGA3D_D3D9_RENDER_MAP_SIZE = 66;
extern const std::array<uint32_t, VMSVGA3D_D3D9_FORMAT_MAP_SIZE> vmsvga3d_d3d9_format_map_table;
extern const VMSVGA3DD3D9DirectRenderState vmsvga3d_d3d9_render_map[VMSVGA3D_D3D9_RENDER_MAP_SIZE];

typedef enum VMSVGA3DD3D9RenderTargetAction {
    VMSVGA3D_D3D9_RT_ACTION_NONE = 0,
    VMSVGA3D_D3D9_RT_ACTION_DEPTH_STENCIL = 1,
    VMSVGA3D_D3D9_RT_ACTION_COLOR = 2,
} VMSVGA3DD3D9RenderTargetAction;

typedef struct VMSVGA3DD3D9RenderTargetPlan {
    VMSVGA3DD3D9RenderTargetAction action;
    uint32_t color_index;
    bool unbind;
    bool restore_viewport_zrange_scissor;
} VMSVGA3DD3D9RenderTargetPlan;

typedef enum VMSVGA3DD3D9TextureAction {
    VMSVGA3D_D3D9_TEXTURE_ACTION_NONE = 0,
    VMSVGA3D_D3D9_TEXTURE_ACTION_BIND = 1,
    VMSVGA3D_D3D9_TEXTURE_ACTION_STAGE_STATE = 2,
    VMSVGA3D_D3D9_TEXTURE_ACTION_SAMPLER_STATE = 3,
} VMSVGA3DD3D9TextureAction;

typedef struct VMSVGA3DD3D9TextureStatePlan {
    VMSVGA3DD3D9TextureAction action;
    uint32_t stage;
    uint32_t state;
    uint32_t value;
} VMSVGA3DD3D9TextureStatePlan;

typedef struct VMSVGA3DD3D9Viewport {
    uint32_t x, y, width, height;
    float min_z, max_z;
} VMSVGA3DD3D9Viewport;

typedef enum VMSVGA3DD3D9ShaderStage {
    VMSVGA3D_D3D9_SHADER_STAGE_INVALID = 0,
    VMSVGA3D_D3D9_SHADER_STAGE_VERTEX = 1,
    VMSVGA3D_D3D9_SHADER_STAGE_PIXEL = 2,
} VMSVGA3DD3D9ShaderStage;

typedef enum VMSVGA3DD3D9ShaderConstTarget {
    VMSVGA3D_D3D9_CONST_TARGET_INVALID = 0,
    VMSVGA3D_D3D9_CONST_TARGET_VS_FLOAT = 1,
    VMSVGA3D_D3D9_CONST_TARGET_VS_INT = 2,
    VMSVGA3D_D3D9_CONST_TARGET_VS_BOOL = 3,
    VMSVGA3D_D3D9_CONST_TARGET_PS_FLOAT = 4,
    VMSVGA3D_D3D9_CONST_TARGET_PS_INT = 5,
    VMSVGA3D_D3D9_CONST_TARGET_PS_BOOL = 6,
} VMSVGA3DD3D9ShaderConstTarget;

// A render state (STATE) with its value word (VALUE, also read as a float
// where the state holds one).
VMSVGA3DD3D9TranslateResult vmsvga3d_d3d9_render_state(uint32_t state, uint32_t value,
                                                       VMSVGA3DD3D9RenderStatePlan *plan);
uint32_t vmsvga3d_d3d9_blend(uint32_t value, uint32_t fallback);
// A render-target binding of TYPE to surface SID.
VMSVGA3DD3D9TranslateResult vmsvga3d_d3d9_render_target(uint32_t type, uint32_t sid,
                                                        VMSVGA3DD3D9RenderTargetPlan *plan);
// A texture state NAME of STAGE with its value word.
VMSVGA3DD3D9TranslateResult vmsvga3d_d3d9_texture_state(uint32_t stage, uint32_t name,
                                                        uint32_t value,
                                                        VMSVGA3DD3D9TextureStatePlan *plan);
uint32_t vmsvga3d_d3d9_sampler_index(uint32_t stage);
uint32_t vmsvga3d_d3d9_texture_combiner(uint32_t value);
uint32_t vmsvga3d_d3d9_texture_arg(uint32_t value);
uint32_t vmsvga3d_d3d9_texture_address(uint32_t value);
uint32_t vmsvga3d_d3d9_sampler_filter(uint32_t value);
uint32_t vmsvga3d_d3d9_texture_transform(uint32_t value);
bool vmsvga3d_d3d9_transform_type(uint32_t type, uint32_t *d3d_transform);
// The Direct3D 9 kind of a guest light: point 1 and the first spot 2 keep
// their numbers, directional 4 becomes 3; the second spot model and any
// other value give 0 (refused).
uint32_t vmsvga3d_d3d9_light_type(uint32_t type);
// The depth range of a viewport from the guest's two float words: a minimum
// below 0 is raised to 0, a maximum above 1 lowered to 1 (floats stay floats;
// the device checks the range it is given).
void vmsvga3d_d3d9_apply_z_range(VMSVGA3DD3D9Viewport *viewport, uint32_t min_bits,
                                 uint32_t max_bits);
void vmsvga3d_d3d9_apply_viewport(VMSVGA3DD3D9Viewport *viewport, uint32_t x, uint32_t y,
                                  uint32_t w, uint32_t h);
// A guest material for FACE (at most front-and-back, 4) as the device takes
// it; the face does not change the record.
bool vmsvga3d_d3d9_material(uint32_t face, const SVGA3dMaterial *material,
                            VMSVGA3DD3D9Material *d3d_material);
// A guest light as the device takes it: point, spot (the first kind) and
// directional lights, their positions and directions without the fourth
// component; any other type gives false.
bool vmsvga3d_d3d9_light(const SVGA3dLightData *light, VMSVGA3DD3D9Light *d3d_light);
// The edges of a guest rectangle (32-bit wrap-around sums).
void vmsvga3d_d3d9_rect(const SVGA3dRect *rect, VMSVGA3DD3D9Rect *d3d_rect);
VMSVGA3DD3D9ShaderStage vmsvga3d_d3d9_shader_stage(uint32_t type);
VMSVGA3DD3D9ShaderConstTarget vmsvga3d_d3d9_shader_const_target(uint32_t type, uint32_t ctype);
// A guest float word scaled into 0..SCALE: NaN gives 0, the value is
// clamped to [0, 1] first, then truncated toward zero.
uint32_t vmsvga3d_d3d9_unorm_from_float_bits(uint32_t bits, uint32_t scale);
