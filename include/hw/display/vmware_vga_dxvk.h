// The host renderer on the Direct3D layer: its hidden device window, the
// readiness predicates, the state resets, the call convention every
// Direct3D call of the renderer follows, and the host format qualification.
// Only built with the Direct3D layer (compat/d3d).
#pragma once

#include "hw/display/vmware_vga_renderer.h"
#include "hw/display/vmware_vga_d3d9_drawplan.h"
#include "hw/display/vmware_vga_d3d9_plan.h"

#include "compat/win32/d3d11.h"
#include "compat/win32/d3d9.h"
#include "compat/win32/misc.h"

#include <cstddef>
#include <cstdint>

// ---- The hidden device window ----

#define VMSVGA3D_DXVK_WSI_MAGIC 0x56575349u

struct vmsvga3d_dxvk_wsi_s {
    uint32_t magic;
    uint32_t width;
    uint32_t height;
    HWND hwnd;
};

VMSVGA3DDxvkWsi *vmsvga3d_dxvk_wsi_create(uint32_t width, uint32_t height, Error **errp);
void vmsvga3d_dxvk_wsi_destroy(VMSVGA3DDxvkWsi *wsi);
void vmsvga3d_dxvk_wsi_resize(VMSVGA3DDxvkWsi *wsi, uint32_t width, uint32_t height);
HWND vmsvga3d_dxvk_wsi_window(const VMSVGA3DDxvkWsi *wsi);
const char *vmsvga3d_dxvk_wsi_driver(const VMSVGA3DDxvkWsi *wsi);

// ---- Lifecycle (the table's entries, called directly by the renderer) ----

VMSVGA3DDxvk *vmsvga3d_dxvk_renderer_create(uint32_t width, uint32_t height, bool debug,
                                            Error **errp);
void vmsvga3d_dxvk_renderer_destroy(VMSVGA3DDxvk *dxvk);
bool vmsvga3d_dxvk_renderer_ready(VMSVGA3DDxvk *dxvk);
bool vmsvga3d_dxvk_renderer_d3d11_ready(VMSVGA3DDxvk *dxvk);
// Puts the Direct3D 9 device back into its state right after creation.
bool vmsvga3d_dxvk_renderer_reset_state(VMSVGA3DDxvk *dxvk);
// Drops every guest-created host object except host surfaces; clears the
// Direct3D 11 context when RESET_D3D11_STATE or any Direct3D 11 object or
// binding exists.
void vmsvga3d_dxvk_renderer_reset_guest_objects(VMSVGA3DDxvk *dxvk, bool reset_d3d11_state);
bool vmsvga3d_dxvk_d3d11_clear_state(VMSVGA3DDxvk *dxvk);
bool vmsvga3d_dxvk_d3d11_device1_acquire(VMSVGA3DDxvk *dxvk);
bool vmsvga3d_dxvk_d3d11_context1_acquire(VMSVGA3DDxvk *dxvk);
// The binding caches forget every entry.
void vmsvga3d_dxvk_d3d9_binding_cache_reset(VMSVGA3DDxvk *dxvk);
void vmsvga3d_dxvk_d3d11_binding_cache_reset(VMSVGA3DDxvk *dxvk);
// The diagnostic line of a failed Direct3D 9 resource creation (only while
// device diagnostics are captured and a surface is named).
void vmsvga3d_dxvk_trace_d3d9_create_failure(const char *operation, const VMSVGA3DSurface *surface,
                                             const VMSVGA3DD3D9CreateDesc *desc, HRESULT result);
// The Vulkan device and driver the renderer runs on ("" before creation).
const char *vmsvga3d_dxvk_device_name(const VMSVGA3DDxvk *dxvk);

// ---- Call convention ----

// The entry INDEX of OBJECT's method table into METHOD (METHOD_SIZE bytes,
// a function pointer); false, with nothing stored, for a null object, table
// or entry.
bool vmsvga3d_dxvk_get_method(void *object, unsigned index, void *method, size_t method_size);
// IUnknown::Release of *OBJECT (when it and the entry exist); *OBJECT is
// null afterwards.
void vmsvga3d_dxvk_release(void **object);
ULONG vmsvga3d_dxvk_addref(void *object);
static inline bool vmsvga3d_dxvk_succeeded(HRESULT hr)
{
    return hr >= 0;
}
void *vmsvga3d_dxvk_open_library(const char *soname, Error **errp);
FARPROC vmsvga3d_dxvk_get_symbol(void *library, const char *name);
void vmsvga3d_dxvk_close_library(void *library);

// Fetches method NAME of interface IFACE of OBJECT into a local pointer FN
// of the method's type (object first); false when it is missing. The
// IUnknown methods share their slots in every interface (IDirect3D9's are
// used); an interface and the one derived from it share theirs too
// (ID3D11Device1's and ID3D11DeviceContext1's are used).
#define VMSVGA3D_DXVK_METHOD(fn, object, iface, name)                                              \
    vmsvga3d_dxvk_get_method((object), zuvo_slot::iface::name, &(fn), sizeof(fn))

// ---- Method types (object first, then the method's parameters) ----

typedef ULONG (*VMSVGA3DDxvkAddRef)(void *self);
typedef ULONG (*VMSVGA3DDxvkRelease)(void *self);
typedef HRESULT (*VMSVGA3DDxvkQueryInterface)(void *self, REFIID iid, void **object);
typedef HRESULT (*VMSVGA3DDxvkCreateDevice)(void *self, UINT adapter, D3DDEVTYPE type, HWND focus,
                                            DWORD behaviour, D3DPRESENT_PARAMETERS *params,
                                            IDirect3DDevice9 **device);
typedef HRESULT (*VMSVGA3DDxvkCheckDeviceFormat)(void *self, UINT adapter, D3DDEVTYPE type,
                                                 D3DFORMAT adapter_format, DWORD usage,
                                                 D3DRESOURCETYPE resource_type, D3DFORMAT format);
typedef HRESULT (*VMSVGA3DDxvkCheckDepthStencilMatch)(void *self, UINT adapter, D3DDEVTYPE type,
                                                      D3DFORMAT adapter_format,
                                                      D3DFORMAT render_target_format,
                                                      D3DFORMAT depth_format);
typedef HRESULT (*VMSVGA3DDxvkCheckDeviceFormatConversion)(void *self, UINT adapter,
                                                           D3DDEVTYPE type, D3DFORMAT source,
                                                           D3DFORMAT target);
typedef HRESULT (*VMSVGA3DDxvkCreateStateBlock)(void *self, D3DSTATEBLOCKTYPE type,
                                                IDirect3DStateBlock9 **block);
typedef HRESULT (*VMSVGA3DDxvkStateBlockApply)(void *self);
typedef void (*VMSVGA3DDxvkD3D11ClearState)(void *self);
typedef void (*VMSVGA3DDxvkD3D11Flush)(void *self);
typedef HRESULT (*VMSVGA3DDxvkD3D11CheckFormatSupport)(void *self, DXGI_FORMAT format,
                                                       UINT *support);
typedef HRESULT (*VMSVGA3DDxvkD3D11CheckMultisampleQualityLevels)(void *self, DXGI_FORMAT format,
                                                                  UINT samples, UINT *levels);
typedef HRESULT (*VMSVGA3DDxvkD3D11CheckFeatureSupport)(void *self, D3D11_FEATURE feature,
                                                        void *data, UINT size);
typedef IDirect3D9 *(*VMSVGA3DDxvkDirect3DCreate9)(UINT sdk_version);
typedef HRESULT (*VMSVGA3DDxvkCreateRenderTarget)(void *self, UINT width, UINT height,
                                                  D3DFORMAT format, D3DMULTISAMPLE_TYPE ms,
                                                  DWORD quality, BOOL lockable,
                                                  IDirect3DSurface9 **surface, HANDLE *shared);
typedef HRESULT (*VMSVGA3DDxvkCreateOffscreenPlainSurface)(void *self, UINT width, UINT height,
                                                           D3DFORMAT format, D3DPOOL pool,
                                                           IDirect3DSurface9 **surface,
                                                           HANDLE *shared);

// ---- Host format qualification ----

bool vmsvga3d_dxvk_d3d9_check_format(VMSVGA3DDxvk *dxvk, uint32_t format, uint32_t usage,
                                     uint32_t resource_type);
bool vmsvga3d_dxvk_d3d9_check_depth_match(VMSVGA3DDxvk *dxvk, uint32_t format);
bool vmsvga3d_dxvk_d3d9_supports_video(VMSVGA3DDxvk *dxvk, uint32_t format);
bool vmsvga3d_dxvk_d3d9_supports_intz(VMSVGA3DDxvk *dxvk);
uint32_t vmsvga3d_dxvk_renderer_d3d9_qualify_format_caps(VMSVGA3DDxvk *dxvk, uint32_t format,
                                                         uint32_t caps);
bool vmsvga3d_dxvk_d3d11_multisample_format_supported(VMSVGA3DDxvk *dxvk, uint32_t format,
                                                      uint32_t samples);
bool vmsvga3d_dxvk_renderer_d3d11_supports_multisample(VMSVGA3DDxvk *dxvk, uint32_t samples);
bool vmsvga3d_dxvk_d3d11_format_supports_advertised_multisample(VMSVGA3DDxvk *dxvk, uint32_t format,
                                                                bool include_8x);
uint32_t vmsvga3d_dxvk_renderer_d3d11_qualify_format_caps(VMSVGA3DDxvk *dxvk, uint32_t format,
                                                          bool include_8x, uint32_t caps);
uint32_t vmsvga3d_dxvk_renderer_d3d11_max_forced_sample_count(VMSVGA3DDxvk *dxvk);

// ---- Host surfaces (hw/display/renderer/surface.cc) ----

// What the transfer code needs to know of a host surface is its part of
// VMSVGA3DD3D9TransferSurface (vmware_vga_d3d9_drawplan.h).

VMSVGA3DDxvkSurface *vmsvga3d_dxvk_renderer_surface_create(VMSVGA3DDxvk *dxvk, uint32_t sid);
void vmsvga3d_dxvk_renderer_surface_set_renderer(VMSVGA3DDxvkSurface *surface, VMSVGA3DDxvk *dxvk);
void vmsvga3d_dxvk_renderer_surface_evict(VMSVGA3DDxvkSurface *surface);
void vmsvga3d_dxvk_surface_evict_d3d9(VMSVGA3DDxvkSurface *surface);
// Forgets a buffer's pending upload state: dirty range and updates,
// in-flight ranges, no-overwrite bytes, discard flags.
void vmsvga3d_dxvk_surface_buffer_fresh(VMSVGA3DDxvkSurface *surface);
void vmsvga3d_dxvk_renderer_surface_destroy(VMSVGA3DDxvkSurface *surface);
// The Direct3D 9 resource exists and fits PLAN afterwards (a fitting one
// is kept without any device call).
bool vmsvga3d_dxvk_surface_materialize(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                       const VMSVGA3DD3D9ResourcePlan *plan);
bool vmsvga3d_dxvk_create_depth_surface(VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface,
                                        const VMSVGA3DD3D9CreateDesc *desc,
                                        IDirect3DSurface9 **out);
// One level (for a cube texture: face x levels + mip) of the resource or
// its bounce as a surface reference the caller releases.
bool vmsvga3d_dxvk_surface_level_acquire(VMSVGA3DDxvkSurface *surface, bool bounce, uint32_t level,
                                         IDirect3DSurface9 **out);
bool vmsvga3d_dxvk_surface_generate_mipmaps(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                            uint32_t filter);
bool vmsvga3d_dxvk_surface_info(const VMSVGA3DDxvkSurface *surface,
                                VMSVGA3DD3D9TransferSurface *info);
bool vmsvga3d_dxvk_d3d9_buffer_compatible(const VMSVGA3DDxvkSurface *surface, bool index_buffer,
                                          uint32_t length, uint32_t format);
void vmsvga3d_dxvk_d3d9_target_cache_invalidate(VMSVGA3DDxvk *dxvk);
void vmsvga3d_dxvk_d3d9_binding_cache_invalidate_surface(VMSVGA3DDxvk *dxvk,
                                                         const VMSVGA3DDxvkSurface *surface);
bool vmsvga3d_dxvk_d3d9_software_vp(const VMSVGA3DDxvk *dxvk);
// The failure line of a creation for surface id SID.
void vmsvga3d_dxvk_trace_d3d9_create_failure_sid(const char *operation, uint32_t sid,
                                                 const VMSVGA3DD3D9CreateDesc *desc,
                                                 HRESULT result);

// ---- Uploads and readbacks (hw/display/renderer/transfer.cc) ----

// Writes one level (as vmsvga3d_dxvk_surface_level_acquire numbers them)
// from DATA: DEPTH slices SLICE_BYTES apart of ROWS rows of ROW_BYTES.
bool vmsvga3d_dxvk_surface_upload_level(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                        uint32_t level, const void *data, uint32_t row_bytes,
                                        uint32_t rows, uint32_t depth, uint32_t slice_bytes);
// Writes a guest video image of SVGA3D FORMAT (UYVY, YUY2, NV12, YV12;
// WIDTH x HEIGHT, rows PITCH apart, DATA_SIZE bytes) into a single-level
// texture held in that format's own Direct3D 9 format: the packed rows, or
// the luma plane then NV12's interleaved or YV12's two chroma planes.
bool vmsvga3d_dxvk_surface_upload_video(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                        uint32_t format, uint32_t width, uint32_t height,
                                        const void *data, uint32_t pitch, uint64_t data_size);
// Replaces a vertex or index buffer's contents from offset 0 with SIZE
// bytes (all of it with REQUIRE_FULL_RANGE).
bool vmsvga3d_dxvk_surface_upload_buffer_impl(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                              const void *data, uint32_t size,
                                              bool require_full_range);
// Copies ROWS rows of ROW_BYTES out of a locked level into DATA, tightly
// packed; false when the lock cannot hold them.
bool vmsvga3d_dxvk_copy_locked_rows_out(const D3DLOCKED_RECT &locked, void *data,
                                        uint32_t row_bytes, uint32_t rows);
// Reads one level into DATA: ROWS rows of ROW_BYTES, tightly packed.
bool vmsvga3d_dxvk_surface_readback_level(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                          uint32_t level, void *data, uint32_t row_bytes,
                                          uint32_t rows);

// Reads RECTS of level LEVEL (a render target of SOURCE_WIDTH x
// SOURCE_HEIGHT) into DATA (PITCH apart, BPP bytes a pixel) and, when
// given, SECONDARY: the whole level when the rectangles cover it and DATA
// holds it, else each rectangle through a render target and staging
// surface of their bounding box, kept for the next readback of that size.
bool vmsvga3d_dxvk_surface_readback_rects(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                          uint32_t level, const VMSVGA3DD3D9Rect *rects,
                                          uint32_t count, uint32_t source_width,
                                          uint32_t source_height, uint8_t *data, uint32_t bpp,
                                          uint32_t pitch, uint32_t data_size, uint8_t *secondary,
                                          uint32_t secondary_pitch, uint32_t secondary_size);

// StretchRect from image SOURCE_LEVEL of SOURCE into DESTINATION_LEVEL of
// DESTINATION (a null rectangle is the whole image) with FILTER.
bool vmsvga3d_dxvk_surface_stretch_rect(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *source,
                                        uint32_t source_level, const VMSVGA3DD3D9Rect *source_rect,
                                        VMSVGA3DDxvkSurface *destination,
                                        uint32_t destination_level,
                                        const VMSVGA3DD3D9Rect *destination_rect, uint32_t filter);
// Clears the 8 TARGETS (TARGETS[0] required; LEVELS their images) and
// DEPTH_STENCIL within RECTS (all of them when RECT_COUNT is 0) and the
// CLEAR_SCISSOR with the D3DCLEAR FLAGS, leaving the device's targets,
// scissor and viewport as they were; the target cache is kept when they
// were all known, else forgotten.
bool vmsvga3d_dxvk_clear(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *const *targets,
                         const uint32_t *levels, VMSVGA3DDxvkSurface *depth_stencil,
                         uint32_t depth_level, const VMSVGA3DD3D9Rect *rects, uint32_t rect_count,
                         const VMSVGA3DD3D9Rect *clear_scissor, uint32_t flags, uint32_t color,
                         float depth, uint32_t stencil);

// ---- The legacy present (hw/display/renderer/d3d9_present.cc) ----

// SOURCE_RECT of level LEVEL of SOURCE (resident, in D3D9_FORMAT) into
// DESTINATION_RECT of the present render target, which is made or
// replaced when it is not WIDTH x HEIGHT in D3D9_FORMAT.
bool vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(VMSVGA3DDxvk *dxvk,
                                                     VMSVGA3DDxvkSurface *source, uint32_t level,
                                                     uint32_t width, uint32_t height,
                                                     uint32_t d3d9_format,
                                                     const VMSVGA3DD3D9Rect *source_rect,
                                                     const VMSVGA3DD3D9Rect *destination_rect);
// The whole present render target into DATA: ROWS rows (its height) of
// ROW_BYTES, tightly packed.
bool vmsvga3d_dxvk_renderer_d3d9_legacy_present_readback(VMSVGA3DDxvk *dxvk, void *data,
                                                         uint32_t row_bytes, uint32_t rows);
// Releases the present render target and its twin.
void vmsvga3d_dxvk_d3d9_legacy_present_release(VMSVGA3DDxvk *dxvk);

// ---- The vertex-buffer ring (hw/display/renderer/d3d9_vbring.cc) ----

// How every upload of a Direct3D 9 vertex or index buffer from the guest's
// CPU copy locks: NOOVERWRITE into bytes no draw since the buffer's last
// new generation reads, DISCARD to start a new generation, flags 0 when
// nothing else is safe. A dynamic vertex buffer rewritten whole again and
// again becomes a ring: the guest's bytes move through windows of a larger
// host buffer, each new one written with NOOVERWRITE.

// Records a guest write of [OFFSET, OFFSET + SIZE), merged into the one
// dirty range; false for anything but a resident buffer and a range
// inside it.
bool vmsvga3d_dxvk_surface_defer_buffer_range(VMSVGA3DDxvkSurface *surface, uint32_t offset,
                                              uint32_t size);
// The guest invalidated the contents: the dirty range is dropped (its size
// is returned) and the next upload may discard.
uint32_t vmsvga3d_dxvk_renderer_surface_invalidate_buffer(VMSVGA3DDxvk *dxvk,
                                                          VMSVGA3DDxvkSurface *surface);
// A draw reads [OFFSET, OFFSET + SIZE) (clamped to the buffer), or all of it.
void vmsvga3d_dxvk_surface_mark_buffer_drawn_range(VMSVGA3DDxvkSurface *surface, uint32_t offset,
                                                   uint32_t size);
void vmsvga3d_dxvk_surface_mark_buffer_drawn_all(VMSVGA3DDxvkSurface *surface);
// The streams of one draw: each stream's bytes for vertices MIN_VERTEX ..
// MAX_VERTEX when RANGE_EXACT and its EXACT flag are set and the range
// fits in 32 bits, else its whole buffer.
void vmsvga3d_d3d9_mark_streams_inflight(VMSVGA3DSurface *const *stream_surfaces,
                                         const VMSVGA3DD3D9VertexStream *streams,
                                         const uint32_t *element_end, const bool *exact,
                                         uint32_t stream_count, bool range_exact,
                                         uint32_t min_vertex, uint32_t max_vertex);
bool vmsvga3d_dxvk_surface_buffer_fully_inflight(const VMSVGA3DDxvkSurface *surface);
// A fully rewritten dynamic vertex buffer above 4 KiB, whose upload a draw
// may bound to the bytes it reads.
bool vmsvga3d_dxvk_surface_wants_bounded_draw_flush(const VMSVGA3DDxvkSurface *surface);
// Uploads the dirty range from DATA (SIZE bytes, indexed by guest offset)
// with the lock the ring chooses (DISCARD allowed with DISCARD_FULL_RANGE);
// a draw's flush (REASON DRAW) may stop at MAX_NEEDED_END. True when the
// bytes the caller needs are on the host; a failure leaves the range
// dirty.
bool vmsvga3d_dxvk_renderer_surface_flush_buffer_range_bounded(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, const uint8_t *data, size_t size,
    bool discard_full_range, VMSVGA3DDxvkBufferFlushReason reason, uint32_t max_needed_end);
bool vmsvga3d_dxvk_surface_flush_buffer_range(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                              const uint8_t *data, size_t size,
                                              bool discard_full_range,
                                              VMSVGA3DDxvkBufferFlushReason reason);
// Replaces a dynamic vertex buffer by one of TARGET_LENGTH bytes (within
// the renderer's 32 MiB of extra ring memory); its contents are undefined.
bool vmsvga3d_dxvk_d3d9_vb_try_upgrade_ring(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                            uint32_t target_length);
// The table's entry: starts or ends a profile of every surface's ring; the
// end prints one line per eligible surface.
void vmsvga3d_dxvk_renderer_vb_ring_profile_capture(VMSVGA3DDxvk *dxvk, bool enabled, bool detail);

// ---- Device operations (hw/display/renderer/d3d9.cc) ----

// Binds level LEVEL of SURFACE (or nothing) as render target INDEX; a
// binding the target cache already holds makes no call (indices 8 and up
// are never cached).
bool vmsvga3d_dxvk_set_render_target(VMSVGA3DDxvk *dxvk, uint32_t index,
                                     VMSVGA3DDxvkSurface *surface, uint32_t level);
// A material and a light as the device takes them (the layouts of
// D3DMATERIAL9 and D3DLIGHT9).
typedef struct VMSVGA3DD3D9Material {
    float diffuse[4], ambient[4], specular[4], emissive[4];
    float power;
} VMSVGA3DD3D9Material;
typedef struct VMSVGA3DD3D9Light {
    uint32_t type;
    float diffuse[4], specular[4], ambient[4];
    float position[3], direction[3];
    float range, falloff, attenuation0, attenuation1, attenuation2, theta, phi;
} VMSVGA3DD3D9Light;

// Fixed-function and sampler state, one device call each.
bool vmsvga3d_dxvk_set_viewport(VMSVGA3DDxvk *dxvk, const VMSVGA3DD3D9Viewport *viewport);
bool vmsvga3d_dxvk_set_scissor(VMSVGA3DDxvk *dxvk, const VMSVGA3DD3D9Rect *rect);
bool vmsvga3d_dxvk_set_transform(VMSVGA3DDxvk *dxvk, uint32_t type, const float matrix[16]);
bool vmsvga3d_dxvk_set_material(VMSVGA3DDxvk *dxvk, const VMSVGA3DD3D9Material *material);
bool vmsvga3d_dxvk_set_light(VMSVGA3DDxvk *dxvk, uint32_t index, const VMSVGA3DD3D9Light *light);
bool vmsvga3d_dxvk_light_enable(VMSVGA3DDxvk *dxvk, uint32_t index, bool enabled);
bool vmsvga3d_dxvk_set_clip_plane(VMSVGA3DDxvk *dxvk, uint32_t index, const float plane[4]);
bool vmsvga3d_dxvk_set_texture_stage_state(VMSVGA3DDxvk *dxvk, uint32_t stage, uint32_t state,
                                           uint32_t value);
bool vmsvga3d_dxvk_set_sampler_state(VMSVGA3DDxvk *dxvk, uint32_t sampler, uint32_t state,
                                     uint32_t value);
// The depth-stencil surface, filtered and recorded the same way.
bool vmsvga3d_dxvk_set_depth_stencil(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                     uint32_t level);
// Binds SURFACE's texture, cube or volume texture (or nothing) to STAGE;
// any other host surface, or one not resident, is refused.
bool vmsvga3d_dxvk_set_texture(VMSVGA3DDxvk *dxvk, uint32_t stage, VMSVGA3DDxvkSurface *surface);
// SetRenderState; a failure prints its line while diagnostics are captured.
bool vmsvga3d_dxvk_set_render_state(VMSVGA3DDxvk *dxvk, uint32_t state, uint32_t value);
// COUNT registers from START of TARGET (a VMSVGA3DD3D9ShaderConstTarget):
// four words a register for floats and integers, one for booleans (sent
// as 0 or 1); at most 256 float and 16 integer or boolean registers.
bool vmsvga3d_dxvk_shader_constants(VMSVGA3DDxvk *dxvk, uint32_t target, uint32_t start,
                                    const uint32_t *values, uint32_t count);

// Shaders of STAGE (VMSVGA3D_D3D9_SHADER_STAGE_VERTEX or _PIXEL) from a
// token stream the device reads up to its end token: a new one (the
// caller's reference; *HR, when asked, is the device's answer, or
// 0xFFFFFFFF when no call was made), its release, and its binding.
void *vmsvga3d_dxvk_shader_create_with_hr(VMSVGA3DDxvk *dxvk, uint32_t stage,
                                          const uint32_t *tokens, uint32_t *hr);
void *vmsvga3d_dxvk_shader_create(VMSVGA3DDxvk *dxvk, uint32_t stage, const uint32_t *tokens);
void vmsvga3d_dxvk_shader_destroy(void *shader);
bool vmsvga3d_dxvk_shader_bind(VMSVGA3DDxvk *dxvk, uint32_t stage, void *shader);

// The draw path's bindings, each skipped when the binding cache holds it.
// A stream's OFFSET is into the guest buffer: the ring base is added (a
// sum past 32 bits fails); a null SURFACE unbinds. Streams 32 and up are
// never cached.
bool vmsvga3d_dxvk_set_stream_source(VMSVGA3DDxvk *dxvk, uint32_t stream,
                                     VMSVGA3DDxvkSurface *surface, uint32_t offset,
                                     uint32_t stride);
bool vmsvga3d_dxvk_set_stream_frequency(VMSVGA3DDxvk *dxvk, uint32_t stream, uint32_t frequency);
bool vmsvga3d_dxvk_set_indices(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface);
// Vertex declarations: a new one (the caller's reference), one from the
// renderer's cache by element list (ending with stream 0xFF within 33
// elements; owned by the cache, never released by the caller), and its
// binding.
void *vmsvga3d_dxvk_vertex_declaration_create(VMSVGA3DDxvk *dxvk,
                                              const VMSVGA3DD3D9VertexElement *elements);
void *vmsvga3d_dxvk_vertex_declaration_get_cached(VMSVGA3DDxvk *dxvk,
                                                  const VMSVGA3DD3D9VertexElement *elements);
void vmsvga3d_dxvk_vertex_declaration_destroy(void *declaration);
bool vmsvga3d_dxvk_vertex_declaration_bind(VMSVGA3DDxvk *dxvk, void *declaration);
// Empties the declaration cache (before the device goes).
void vmsvga3d_dxvk_vertex_declarations_release(VMSVGA3DDxvk *dxvk);
uint32_t vmsvga3d_dxvk_vertex_declaration_cache_size(const VMSVGA3DDxvk *dxvk);
bool vmsvga3d_dxvk_begin_scene(VMSVGA3DDxvk *dxvk);
bool vmsvga3d_dxvk_end_scene(VMSVGA3DDxvk *dxvk);
bool vmsvga3d_dxvk_draw_primitive(VMSVGA3DDxvk *dxvk, uint32_t type, uint32_t start_vertex,
                                  uint32_t primitive_count);
bool vmsvga3d_dxvk_draw_indexed_primitive(VMSVGA3DDxvk *dxvk, uint32_t type,
                                          int32_t base_vertex_index, uint32_t min_vertex_index,
                                          uint32_t num_vertices, uint32_t start_index,
                                          uint32_t primitive_count);

// Drops the Direct3D 9 objects guests made: the declaration cache, the
// legacy present surfaces and every query (the token counter goes on).
void vmsvga3d_dxvk_d3d9_guest_objects_purge(VMSVGA3DDxvk *dxvk);

// ---- Queries (hw/display/renderer/d3d9_query.cc) ----

// The query of one legacy context, and a guest-backed query (TOKEN set
// once ended); each owns one reference to its query.
struct vmsvga3d_dxvk_d3d9_query_s {
    uint32_t cid = 0;
    void *query = nullptr;
    vmsvga3d_dxvk_d3d9_query_s *next = nullptr;
};
struct vmsvga3d_dxvk_d3d9_gb_query_s {
    uint32_t cid = 0;
    uint32_t query_type = 0;
    uint64_t token = 0;
    bool ended = false;
    void *query = nullptr;
    vmsvga3d_dxvk_d3d9_gb_query_s *next = nullptr;
};

// The table's entries. A legacy context has one query, made at its first
// begin with that begin's type; a guest-backed query is open per context
// and type until it ends, then found by its token (never 0). Every fetch
// that waits gives up after the renderer's d3d9_query_wait_limit_ms with
// one TIMEOUT line, as a failure. A failed Issue or fetch drops the record.
bool vmsvga3d_dxvk_renderer_d3d9_query_begin(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t type,
                                             uint32_t flags);
bool vmsvga3d_dxvk_renderer_d3d9_query_end(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t flags);
bool vmsvga3d_dxvk_renderer_d3d9_query_get_data(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t size,
                                                uint32_t flags, uint32_t *value);
bool vmsvga3d_dxvk_renderer_d3d9_gb_query_begin(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t type,
                                                uint32_t flags);
bool vmsvga3d_dxvk_renderer_d3d9_gb_query_end(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t type,
                                              uint32_t flags, uint64_t *token);
VMSVGA3DD3D9GBQueryPollResult
vmsvga3d_dxvk_renderer_d3d9_gb_query_poll(VMSVGA3DDxvk *dxvk, uint64_t token, uint32_t size,
                                          uint32_t flags, bool wait, uint32_t *value);
void vmsvga3d_dxvk_renderer_d3d9_gb_query_cancel(VMSVGA3DDxvk *dxvk, uint64_t token);
void vmsvga3d_dxvk_renderer_d3d9_query_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid);
void vmsvga3d_dxvk_d3d9_queries_purge(VMSVGA3DDxvk *dxvk);

// ---- Screen readback rings (hw/display/renderer/readback.cc) ----

// The table's entries.
VMSVGA3DDxvkScreenReadbackSubmitResult vmsvga3d_dxvk_renderer_d3d9_screen_readback_submit(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, uint32_t level,
    const VMSVGA3DD3D9Rect *rects, uint32_t rect_count, uint32_t source_width,
    uint32_t source_height, uint32_t bytes_per_pixel, uint64_t *sequence_out);
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_renderer_d3d9_screen_readback_poll(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, bool wait,
    const VMSVGA3DScreenReadbackTarget *target, VMSVGA3DD3D9Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out);
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_renderer_d3d9_screen_readback_discard_completed(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, uint64_t *sequence_out);
bool vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(VMSVGA3DDxvkSurface *surface);
VMSVGA3DDxvkScreenReadbackRetireResult vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, uint32_t sid);
bool vmsvga3d_dxvk_renderer_d3d11_screen_readback_supported(VMSVGA3DDxvkSurface *surface);
bool vmsvga3d_dxvk_renderer_d3d11_screen_readback_pending_info(VMSVGA3DDxvkSurface *surface,
                                                               VMSVGA3DD3D9Rect *rects,
                                                               uint32_t rect_capacity,
                                                               uint32_t *rect_count,
                                                               uint64_t *sequence_out);
VMSVGA3DDxvkScreenReadbackSubmitResult vmsvga3d_dxvk_renderer_d3d11_screen_readback_submit(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, uint32_t subresource,
    const VMSVGA3DD3D9Rect *rects, uint32_t rect_count, uint32_t source_width,
    uint32_t source_height, uint64_t *sequence_out);
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_renderer_d3d11_screen_readback_poll_internal(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, bool wait,
    const VMSVGA3DScreenReadbackTarget *target, VMSVGA3DD3D9Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out, bool exact_sequence);
void vmsvga3d_dxvk_renderer_screen_readback_discard(VMSVGA3DDxvkSurface *surface);
uint32_t vmsvga3d_dxvk_renderer_retired_screen_readback_count(VMSVGA3DDxvk *dxvk, uint32_t api);
bool vmsvga3d_dxvk_renderer_retired_screen_readback_peek_bytes(VMSVGA3DDxvk *dxvk, uint32_t api,
                                                               uint64_t *bytes_out);
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_renderer_retired_screen_readback_poll(
    VMSVGA3DDxvk *dxvk, uint32_t api, bool wait, const VMSVGA3DScreenReadbackTarget *target,
    uint32_t destination_width, uint32_t destination_height, VMSVGA3DD3D9Rect *rects,
    uint32_t rect_capacity, uint32_t *rect_count, uint32_t *sid_out, uint64_t *sequence_out);
void vmsvga3d_dxvk_renderer_retired_screen_readback_discard(VMSVGA3DDxvk *dxvk, uint32_t api);
// Discards the mailbox and releases every ring of the renderer's surfaces
// (renderer destroy and reset).
void vmsvga3d_dxvk_screen_readbacks_release_all(VMSVGA3DDxvk *dxvk);

// The parts, for the renderer and its tests.
bool vmsvga3d_dxvk_screen_readback_rect_bounds(const VMSVGA3DD3D9Rect *rects, uint32_t rect_count,
                                               uint32_t source_width, uint32_t source_height,
                                               VMSVGA3DD3D9Rect *bounds);
uint32_t vmsvga3d_dxvk_screen_readback_drop_older_slots(VMSVGA3DDxvkScreenReadbackSlot *ring,
                                                        uint64_t sequence);
bool vmsvga3d_dxvk_screen_readback_slot_is_full_frame(const VMSVGA3DDxvkScreenReadbackSlot *slot);
void vmsvga3d_dxvk_screen_readback_slot_release_d3d9(VMSVGA3DDxvkScreenReadbackSlot *slot);
void vmsvga3d_dxvk_screen_readback_slot_release_d3d11(VMSVGA3DDxvkScreenReadbackSlot *slot);
// The second copy of a Direct3D 9 readback (render target to system
// memory), issued once, and whether it has finished; WAIT waits at most
// the renderer's limit (failed after it). SID names the lines.
VMSVGA3DDxvkScreenReadbackPollResult
vmsvga3d_dxvk_d3d9_screen_readback_staging_poll(VMSVGA3DDxvk *dxvk,
                                                VMSVGA3DDxvkScreenReadbackSlot *slot, bool wait,
                                                uint32_t sid);
uint32_t vmsvga3d_dxvk_d3d9_retired_screen_readback_count(const VMSVGA3DDxvk *dxvk);
bool vmsvga3d_dxvk_d3d9_retired_screen_readback_peek_bytes(const VMSVGA3DDxvk *dxvk,
                                                           uint64_t *bytes_out);
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_d3d9_retired_screen_readback_poll(
    VMSVGA3DDxvk *dxvk, bool wait, const VMSVGA3DScreenReadbackTarget *target,
    uint32_t destination_width, uint32_t destination_height, VMSVGA3DD3D9Rect *rects,
    uint32_t rect_capacity, uint32_t *rect_count, uint32_t *sid_out, uint64_t *sequence_out);
void vmsvga3d_dxvk_d3d9_retired_screen_readback_discard(VMSVGA3DDxvk *dxvk);
uint32_t vmsvga3d_dxvk_screen_readback_format_family(uint32_t dxgi_format);
bool vmsvga3d_dxvk_screen_pixel_layout_from_format(uint32_t dxgi_format,
                                                   VMSVGA3DDxvkScreenPixelLayout *out);
bool vmsvga3d_dxvk_screen_pixel_layout_valid(const VMSVGA3DDxvkScreenPixelLayout *layout);
bool vmsvga3d_dxvk_screen_readback_slot_layout(const VMSVGA3DDxvkScreenReadbackSlot *slot);
bool vmsvga3d_dxvk_d3d11_screen_readback_source(const VMSVGA3DDxvkSurface *surface,
                                                VMSVGA3DDxvkScreenReadbackSource *source);
bool vmsvga3d_dxvk_d3d11_screen_readback_pending(const VMSVGA3DDxvkSurface *surface);
// Converts WIDTH x HEIGHT pixels at (SOURCE_X, SOURCE_Y) of a mapped
// staging texture of SLOT into B, G, R, X bytes at (DEST_X, DEST_Y) of
// DEST; false, with nothing written, when either side is out of bounds.
bool vmsvga3d_dxvk_screen_readback_copy_bgr32(const VMSVGA3DDxvkScreenReadbackSlot *slot,
                                              const D3D11_MAPPED_SUBRESOURCE *mapping,
                                              uint32_t source_x, uint32_t source_y, uint32_t width,
                                              uint32_t height, uint8_t *dest, uint32_t dest_x,
                                              uint32_t dest_y, uint32_t dest_pitch,
                                              size_t dest_size);

// The real renderer's table.
extern const VMSVGA3DRendererOps vmsvga3d_dxvk_renderer;
