// The legacy runtime operations of the real renderer on its Direct3D 9
// device: the image converters between a surface's CPU images and its
// device copy (which may hold a video or R8G8B8A8 surface as A8R8G8B8),
// and the executors of DMA, image transfers, mipmaps and resolves, each
// answering COMPLETE, FAILED or UNAVAILABLE (the caller's CPU path). Only
// built with the Direct3D layer.
#pragma once

#include "hw/display/vmware_vga_d3d9_drawplan.h"
#include "hw/display/vmware_vga_renderer.h"

#include <cstdint>

// ---- Guest video and R8G8B8A8 images against B, G, R, A pixels ----

// UYVY, YUY2, NV12, YV12 and R8G8B8A8_UNORM.
bool vmsvga3d_video_convertible(uint32_t format);
// The bytes a guest image of FORMAT needs, 0 when its shape is refused
// (odd packed widths, odd planar sizes or pitches, short pitches, 4 GiB).
uint64_t vmsvga3d_video_bytes_needed(uint32_t format, uint32_t width, uint32_t height,
                                     uint32_t pitch);
bool vmsvga3d_video_layout_valid(uint32_t format, const VMSVGA3DSurfaceImage *image);
// The size of IMAGE as tightly packed B, G, R, A rows (0 when the image is
// not one slice or the size reaches 4 GiB).
uint64_t vmsvga3d_video_bgra_bytes(const VMSVGA3DSurfaceImage *image);
// IMAGE's pixels as B, G, R, A rows of width x 4 bytes into BGRA.
bool vmsvga3d_video_to_bgra(uint32_t format, const VMSVGA3DSurfaceImage *image, uint8_t *bgra,
                            uint64_t bgra_size);
// The reverse: luma of every pixel, chroma per pair or 2 x 2 block.
bool vmsvga3d_video_from_bgra(uint32_t format, const uint8_t *bgra, uint64_t bgra_size,
                              VMSVGA3DSurfaceImage *image);

// ---- Image converters between a CPU image and its device copy ----

// Writes IMAGE into image LEVEL (face x levels + mip) of HOST, a surface
// of guest FORMAT, converting where the device holds it as A8R8G8B8.
bool vmsvga3d_dxvk_upload_image(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host, uint32_t format,
                                uint32_t level, const VMSVGA3DSurfaceImage *image);
// The table's readback_image entry: image LEVEL of HOST into IMAGE.
bool vmsvga3d_dxvk_renderer_readback_image(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host,
                                           uint32_t format, uint32_t level,
                                           VMSVGA3DSurfaceImage *image);

// ---- Executors (the renderer table's entries) ----

bool vmsvga3d_dxvk_runtime_surface_info(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                        VMSVGA3DD3D9RuntimeSurfaceInfo *info);
bool vmsvga3d_dxvk_runtime_dma_plan(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                    uint32_t transfer, bool first_box, bool *gpu_preferred);
VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_readback_surface_image(vmsvga_state_s *s,
                                                                     VMSVGA3DSurface *surface,
                                                                     uint32_t index);
// Rectangles of image 0 into its shadow and, with TARGET, into TARGET.
VMSVGA3DD3D9AccelResult
vmsvga3d_dxvk_runtime_readback_surface_rects(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                             const VMSVGA3DD3D9Rect *rects, uint32_t rect_count,
                                             const VMSVGA3DScreenReadbackTarget *target);
VMSVGA3DD3D9AccelResult
vmsvga3d_dxvk_runtime_upload_surface_image(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                           const VMSVGA3DSurfaceImage *image, uint32_t index,
                                           uint32_t offset, uint32_t size);
VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_surface_dma(vmsvga_state_s *s, const void *command,
                                                          const SVGA3dCopyBox *boxes,
                                                          uint32_t box_count,
                                                          uint32_t maximum_offset);
VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_generate_mipmaps(vmsvga_state_s *s,
                                                               VMSVGA3DSurface *surface,
                                                               uint32_t filter);
VMSVGA3DD3D9AccelResult
vmsvga3d_dxvk_runtime_resolve_copy(vmsvga_state_s *s, uint32_t destination_sid,
                                   uint32_t destination_subresource, uint32_t source_sid,
                                   uint32_t source_subresource, uint32_t copy_format);
// The table's copy: each box by StretchRect between the two resident
// copies (the destination made from its shadow where the plan says), then
// again between the shadows. UNAVAILABLE for one surface, a video format,
// a box the CPU copy would refuse or that is not flat, a rectangle past
// the device's signed edges, or a refused StretchRect.
VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_surface_copy(
    vmsvga_state_s *s, const SVGA3dSurfaceImageId *source, const SVGA3dSurfaceImageId *destination,
    const SVGA3dCopyBox *boxes, uint32_t box_count, const VMSVGA3DD3D9SurfaceCopyPlan *plan);
// The table's stretch blit of COMMAND (an SVGA3dCmdSurfaceStretchBlt) with
// the plan's filter, the destination's image read back afterwards; a
// native video source the device refuses is retried once as A8R8G8B8.
VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_stretch_blt(vmsvga_state_s *s, const void *command,
                                                          const VMSVGA3DD3D9StretchBltPlan *plan);
// The table's clear: the context's colour targets and its depth and
// stencil image cleared on the device within RECTS (the whole targets
// without any), scissor and viewport left as they were. UNAVAILABLE when
// a rectangle does not fit the device's signed edges, depth and stencil
// are on different images, or a depth image the device does not hold yet
// would be cleared only in part (the CPU path takes those); FAILED for a
// slot naming no image or a clear the shadows could not take. A device
// failure leaves the context for a full replay and clears the shadows
// instead (read back first), pushing them to the device.
VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_clear(vmsvga_state_s *s, const void *command,
                                                    const SVGA3dRect *rects, uint32_t rect_count,
                                                    const VMSVGA3DD3D9ClearPlan *plan);
// The CPU clear of the slots CMD names in its context: checked only
// without EXECUTE (SKIPPED_MULTISAMPLE then first set false); targets of
// two or more samples are left alone and reported there.
bool vmsvga3d_d3d9_clear_shadow_non_msaa(vmsvga_state_s *s, const struct SVGA3dCmdClear &cmd,
                                         const SVGA3dRect *rects, uint32_t rect_count,
                                         bool execute, bool *skipped_multisample);
// The table's push of CPU-cleared targets of context CID (the slots FLAGS
// names) into their resident copies; a resident depth copy is evicted.
void vmsvga3d_dxvk_runtime_sync_clear_targets_from_cpu(vmsvga_state_s *s, uint32_t cid,
                                                       uint32_t flags);

// ---- Materialisation and coherence (hw/display/renderer/d3d9_coherence.cc) ----

// True when SURFACE has a Direct3D 9 resource fit for USE holding its
// current contents: those held only by Direct3D 11 are read back into the
// shadow first; a fitting resource is kept, another made (native video
// formats only with ALLOW_NATIVE, else as A8R8G8B8) and, with UPLOAD_CPU,
// filled from the shadow (a multisampled target with an all-zero shadow is
// cleared instead; what the device rendered into a single-sampled target
// it replaces is read back into the shadow first). Shapes the device
// cannot hold are refused.
bool vmsvga3d_dxvk_materialize_surface_ex(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t use,
                                          bool upload_cpu, bool allow_native);
// True when SURFACE's contents are in its shadow (read back from
// Direct3D 11 when only that copy held them; both device copies go then).
bool vmsvga3d_dxvk_handoff_d3d11_to_shadow(vmsvga_state_s *s, VMSVGA3DSurface *surface);
// Writes the shadow's image LEVEL (every one for VMSVGA3D_DXVK_ALL_LEVELS)
// into SURFACE's resident depth copy, tracing the step as OP. Only a depth
// texture takes them; a plain depth surface keeps the device's contents
// (false, traced).
#define VMSVGA3D_DXVK_ALL_LEVELS UINT32_MAX
bool vmsvga3d_dxvk_upload_depth_shadow(VMSVGA3DDxvk *dxvk, VMSVGA3DSurface *surface, const char *op,
                                       uint32_t level);
// The table's eviction of a surface's Direct3D 9 copy (pending buffer
// bytes flushed first, every legacy binding of it marked for rebinding),
// and its push of the CPU images into a resident copy (evicted when that
// fails; a depth copy that cannot take them is kept).
void vmsvga3d_dxvk_runtime_legacy_surface_evict(vmsvga_state_s *s, VMSVGA3DSurface *surface);
void vmsvga3d_dxvk_runtime_sync_surface_from_cpu(vmsvga_state_s *s, VMSVGA3DSurface *surface);
// The transfer description of SURFACE and its host copy (false for an
// unknown format or no host surface).
bool vmsvga3d_dxvk_runtime_describe_surface(const VMSVGA3DSurface *surface,
                                            VMSVGA3DD3D9TransferSurface *info);

// ---- Legacy draws (hw/display/renderer/d3d9_draw.cc) ----

// Makes SURFACE a resident vertex buffer (INDEX_WIDTH 0) or index buffer
// (2 or 4) holding its shadow: a fitting buffer only flushes its pending
// guest writes (for a draw, up to MAX_NEEDED_END), any other is made and
// filled whole.
bool vmsvga3d_dxvk_materialize_buffer_bounded(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                              uint32_t index_width, uint32_t max_needed_end);
// The table's draw entry: COMPLETE, FAILED (the device left pristine and
// the context marked for a full replay) or UNAVAILABLE (nothing touched).
VMSVGA3DD3D9AccelResult vmsvga3d_dxvk_runtime_draw_primitives(
    vmsvga_state_s *s, uint32_t cid, uint32_t decl_count, const SVGA3dVertexDecl *decls,
    uint32_t range_count, const SVGA3dPrimitiveRange *ranges, uint32_t divisor_count,
    const uint32_t *divisors);
// The table's release of a guest shader's device object.
void vmsvga3d_dxvk_d3d9_shader_release(void *native_shader);
