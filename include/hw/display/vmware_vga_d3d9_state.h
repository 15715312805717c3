// Applying a legacy context's dirty state to the Direct3D 9 device before a
// draw, in four steps (targets, fixed-function state, textures, shaders).
// Each step sends only what is dirty (everything valid on a full replay),
// clears the dirty state it consumed and stops at the first failing call.
// The device is reached through VMSVGA3DD3D9StateDevice: the renderer
// supplies the operations on its Direct3D 9 device (surface lookup and
// materialisation included); diagnostics name surfaces by id and host
// objects by a per-run serial, never by address.
#pragma once

#include "util/osdep.h"

#include "hw/display/vmware_vga_d3d9_plan.h"

#include <cstdint>
#include <cstdio>

typedef struct vmsvga3d_context_s VMSVGA3DContext;
typedef struct SVGA3dVertexDecl SVGA3dVertexDecl;

// What the diagnostics and the viewport read of one image of a surface,
// and of the surface's host copy.
typedef struct VMSVGA3DD3D9StateSurface {
    uint32_t format; // SVGA3D format
    uint32_t width, height, depth, pitch, data_size; // the image
    uint32_t image_count;
    uint64_t storage_bytes;
    // The host copy as held on the device (false: not described) and its
    // per-run serial (0: none yet).
    bool described;
    bool resident;
    uint32_t host_type, host_format;
    uint64_t host_serial;
} VMSVGA3DD3D9StateSurface;

typedef struct VMSVGA3DD3D9StateDevice {
    void *opaque;
    // Image LEVEL of surface SID (0x7FFF at most) as the device would use
    // it; false when there is no such surface or image.
    bool (*surface)(void *opaque, uint32_t sid, uint32_t level, VMSVGA3DD3D9StateSurface *out);
    // The index in surface SID's image array of image FACE/MIP; false
    // when the surface has no such image.
    bool (*image_level)(void *opaque, uint32_t sid, uint32_t face, uint32_t mip, uint32_t *level);
    // Makes surface SID resident for USE, uploading its CPU copy.
    bool (*materialize)(void *opaque, uint32_t sid, VMSVGA3DD3D9ResourceUse use);
    // Binds image LEVEL of resident surface SID (sid 0xFFFFFFFF: detach)
    // as colour target COLOR_INDEX or as the depth-stencil surface.
    bool (*bind_target)(void *opaque, uint32_t sid, uint32_t level, uint32_t color_index,
                        bool depth_stencil);
    bool (*set_viewport)(void *opaque, const VMSVGA3DD3D9Viewport *viewport);
    bool (*set_scissor)(void *opaque, const VMSVGA3DD3D9Rect *rect);
    bool (*set_transform)(void *opaque, uint32_t d3d_transform, const float matrix[16]);
    bool (*set_render_state)(void *opaque, uint32_t state, uint32_t value);
    bool (*set_material)(void *opaque, const VMSVGA3DD3D9Material *material);
    bool (*set_light)(void *opaque, uint32_t index, const VMSVGA3DD3D9Light *light);
    bool (*light_enable)(void *opaque, uint32_t index, bool enable);
    bool (*set_clip_plane)(void *opaque, uint32_t index, const float plane[4]);
    bool (*set_texture_stage_state)(void *opaque, uint32_t stage, uint32_t state, uint32_t value);
    bool (*set_sampler_state)(void *opaque, uint32_t sampler, uint32_t state, uint32_t value);
    // Binds resident surface SID (0xFFFFFFFF: none) to SAMPLER as a
    // texture.
    bool (*set_texture)(void *opaque, uint32_t sampler, uint32_t sid);
    // Creates a shader from DWORDS tokens; the host object or null, with the
    // creation result in HR.
    void *(*shader_create)(void *opaque, VMSVGA3DD3D9ShaderStage stage, const uint32_t *tokens,
                           uint32_t dwords, uint32_t *hr);
    bool (*shader_bind)(void *opaque, VMSVGA3DD3D9ShaderStage stage, void *shader);
    bool (*shader_constants)(void *opaque, VMSVGA3DD3D9ShaderConstTarget target, uint32_t first,
                             uint32_t count, const uint32_t *values);
    // Diagnostic lines go here when set; the detailed ones also need
    // DETAIL.
    FILE *trace;
    bool detail;
} VMSVGA3DD3D9StateDevice;

// The D3DTSS_TEXCOORDINDEX value of a stage: the coordinate index (the stage
// number when none is stored) with the generation mode in bits 16..19.
uint32_t vmsvga3d_d3d9_texcoord_index_value(uint32_t stage, bool index_valid, uint32_t index,
                                            bool gen_valid, uint32_t gen);

bool vmsvga3d_d3d9_apply_targets(const VMSVGA3DD3D9StateDevice *dev, VMSVGA3DContext *ctx,
                                 bool full);
bool vmsvga3d_d3d9_apply_fixed_state(const VMSVGA3DD3D9StateDevice *dev, VMSVGA3DContext *ctx,
                                     bool full);
bool vmsvga3d_d3d9_apply_textures(const VMSVGA3DD3D9StateDevice *dev, VMSVGA3DContext *ctx,
                                  bool full);
// DECLS are the vertex declarations of the draw, read by the shader
// normalisation when a guest shader is refused as sent.
bool vmsvga3d_d3d9_apply_shaders(const VMSVGA3DD3D9StateDevice *dev, VMSVGA3DContext *ctx,
                                 bool full, const SVGA3dVertexDecl *decls, uint32_t decl_count);
