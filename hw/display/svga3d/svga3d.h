// The SVGA3D layer's own declarations: the 3D state of one adapter, the
// surface model, the command table and dispatch, the device capabilities,
// the DX layer's seam and the handlers that later pieces of the layer fill.
#pragma once

#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_renderer.h"
#include "hw/display/include/svga3d_types.h"
#include "system/memory-access.h"

#include <array>
#include <cstring>
#include <glib.h>

typedef struct vmsvga3d_context_s VMSVGA3DContext;
typedef struct vmsvga3d_dx_context_s VMSVGA3DDXContext;
typedef struct vmsvga3d_gb_query_s VMSVGA3DGBQuery;

// ---- Surfaces ----

typedef struct vmsvga3d_surface_image_s {
    SVGA3dSize size = {};
    uint32_t pitch = 0;
    uint32_t plane_size = 0;
    uint32_t data_size = 0;
    uint8_t *data = nullptr;
} VMSVGA3DSurfaceImage;

inline constexpr uint32_t VMSVGA3D_SURFACE_WRITE_RECTS = 32;

struct vmsvga3d_surface_s {
    uint32_t sid = 0;
    SVGA3dSurfaceAllFlags surface_flags = 0;
    SVGA3dSurfaceFormat format = SVGA3D_FORMAT_INVALID;
    SVGA3dSurfaceFace face[SVGA3D_MAX_SURFACE_FACES] = {};
    uint32_t multisample_count = 0;
    SVGA3dMSPattern multisample_pattern = 0;
    uint32_t multisample_quality = 0;
    SVGA3dTextureFilter autogen_filter = 0;
    uint32_t buffer_byte_stride = 0;
    uint32_t array_elements = 0;
    uint32_t mip_count = 0;
    size_t storage_bytes = 0;
    bool guest_backed = false;
    VMSVGA3DSurfaceImage *mips = nullptr;
    VMSVGA3DDxvkSurface *dxvk_surface = nullptr;
    VMSVGA3DDxvkSurface *present_d3d9_bridge = nullptr;
    bool screen_target_content_valid = false;
    uint64_t d3d11_1d_d24s8_shadow_valid_mask = 0;
    bool d3d11_indirect_args_shadow_authoritative = false;
    uint32_t vmsvga2d_mobid = 0;
    bool vmsvga2d_mob_authoritative = false;
    uint64_t screen_handoff_coverage_epoch = 0;
    uint32_t screen_handoff_write_count = 0;
    SVGA3dRect screen_handoff_write_rects[VMSVGA3D_SURFACE_WRITE_RECTS] = {};
    bool screen_handoff_write_overflow = false;
    // What the device itself rendered into image 0 (draws, clears, copies,
    // present blits) and no guest upload overwrote since: exact rectangles;
    // an overflowed list counts for nothing.
    uint32_t screen_device_write_count = 0;
    SVGA3dRect screen_device_write_rects[VMSVGA3D_SURFACE_WRITE_RECTS] = {};
    bool screen_device_write_overflow = false;
    bool legacy_active = false;
    bool d3d9_swapchain_alpha_promoted = false;
    uint64_t trace_vgpu9_write_count = 0, trace_vgpu9_draw_count = 0;
    uint64_t trace_vgpu9_copy_count = 0, trace_vgpu9_full_copy_count = 0;
    uint64_t trace_vgpu9_dma_write_count = 0, trace_vgpu9_clear_count = 0;
    uint64_t trace_vgpu9_stretch_count = 0, trace_vgpu9_present_count = 0;
    uint64_t trace_vgpu9_last_present_write_count = 0;
    uint64_t trace_vgpu9_last_write_3d_cmd = 0, trace_vgpu9_last_present_3d_cmd = 0;
    uint32_t trace_vgpu9_last_write_kind = 0, trace_vgpu9_last_write_cid = 0;
};

// ---- Guest-backed objects ----

// One physically contiguous piece of a guest-backed object.
typedef struct VMSVGA3DGBORun {
    uint64_t gpa = 0;
    uint32_t pages = 0;
    uint32_t logical_offset = 0;
    MemoryRegionCache cache = {};
    bool cache_valid = false;
} VMSVGA3DGBORun;

// Guest memory described by a page table: runs in object order. All zero
// is no object.
typedef struct VMSVGA3DGBO {
    SVGAMobFormat format = 0;
    PPN64 base = 0;
    uint32_t size = 0;
    uint32_t page_count = 0;
    VMSVGA3DGBORun *runs = nullptr;
    uint32_t run_count = 0;
    uint32_t cached_run_count = 0;
    uint32_t direct_run_count = 0;
} VMSVGA3DGBO;

// The run a sequential transfer used last.
typedef struct VMSVGA3DGBOCursor {
    uint32_t run_index = 0;
    bool valid = false;
} VMSVGA3DGBOCursor;

typedef struct VMSVGA3DMob {
    SVGAMobId mobid = 0;
    VMSVGA3DGBO gbo = {};
} VMSVGA3DMob;

// One page of the GART aperture in BAR1. The alias is allocated on its
// own: flat views being read on other threads may point at it until a
// grace period after the commit that removed it.
typedef struct VMSVGA3DGARTPage {
    uint64_t gpa = 0;
    SVGAMobId mobid = 0;
    uint32_t mob_page = 0;
    MemoryRegion *alias = nullptr;
    bool alias_active = false;
} VMSVGA3DGARTPage;

inline constexpr uint32_t VMSVGA3D_OTABLE_COUNT = 6;

// ---- The 3D state of one adapter ----

inline constexpr uint32_t VMSVGA3D_SCREEN_TARGET_RECTS = 32;
inline constexpr uint32_t VMSVGA3D_LEGACY_PRESENT_RECTS = 256;

struct vmsvga3d_state_s {
    VMSVGA3DContext *contexts[SVGA3D_MAX_CONTEXT_IDS] = {};
    VMSVGA3DDXContext *dx_contexts[SVGA3D_MAX_CONTEXT_IDS] = {};
    bool dx_context_ever_defined = false;
    VMSVGA3DSurface *surfaces[SVGA3D_MAX_SURFACE_IDS] = {};
    size_t surface_bytes = 0;
    size_t legacy_surface_bytes = 0;
    size_t gb_surface_bytes = 0;
    size_t shader_bytes = 0;
    // Memory objects by id + 1.
    GHashTable *mobs = nullptr;
    VMSVGA3DGBQuery *gb_queries = nullptr;
    // The guest's object tables by SVGAOTableType.
    VMSVGA3DGBO otables[VMSVGA3D_OTABLE_COUNT] = {};
    VMSVGA3DGARTPage *gart_pages = nullptr;
    // Aliases removed from BAR1 whose removal is not committed yet.
    GSList *gart_retired_aliases = nullptr;
    uint32_t gart_mobid = 0;
    uint32_t gart_page_count = 0;
    bool gart_enabled = false;
    uint32_t active_legacy_context_id = 0;
    uint32_t active_dx_context_id = 0;
    uint32_t active_screen_target_sid = 0;
    uint32_t screen_target_dirty_sid = 0;
    uint32_t screen_target_dirty_count = 0;
    SVGA3dRect screen_target_dirty_rects[VMSVGA3D_SCREEN_TARGET_RECTS] = {};
    bool screen_target_barrier_active = false;
    uint32_t screen_target_barrier_sid = 0;
    uint64_t screen_target_barrier_sequence = 0;
    uint32_t screen_target_barrier_retry_ms = 0;
    uint32_t screen_target_barrier_inflight_count = 0;
    SVGA3dRect screen_target_barrier_inflight_rects[VMSVGA3D_SCREEN_TARGET_RECTS] = {};
    uint32_t screen_target_barrier_dirty_count = 0;
    SVGA3dRect screen_target_barrier_dirty_rects[VMSVGA3D_SCREEN_TARGET_RECTS] = {};
    bool screen_target_full_present_pending = false;
    uint32_t screen_target_write_sid = 0;
    uint32_t screen_target_write_count = 0;
    SVGA3dRect screen_target_write_rects[VMSVGA3D_SCREEN_TARGET_RECTS] = {};
    bool screen_target_write_tracking_valid = false;
    bool screen_target_frontend_commit_pending = false;
    uint32_t screen_target_frontend_commit_sid = 0;
    uint32_t screen_target_frontend_commit_backend = 0;
    uint64_t screen_target_frontend_commit_sequence = 0;
    uint32_t legacy_present_sid = 0;
    uint32_t last_presented_sid = 0;
    SVGA3dSurfaceFormat legacy_present_format = SVGA3D_FORMAT_INVALID;
    uint32_t legacy_present_d3d9_format = 0;
    uint32_t legacy_present_width = 0;
    uint32_t legacy_present_height = 0;
    uint8_t *legacy_present_pixels = nullptr;
    size_t legacy_present_pixels_size = 0;
    uint32_t legacy_present_rect_count = 0;
    SVGA3dCopyRect legacy_present_rects[VMSVGA3D_LEGACY_PRESENT_RECTS] = {};
    bool legacy_present_pending = false;
    bool legacy_present_snapshot_valid = false;
    uint64_t screen_handoff_coverage_epoch = 0;
    bool screen_handoff_coverage_active = false;
    uint64_t trace_vgpu9_present_seq = 0;
    uint32_t trace_vgpu9_last_present_sid = 0;
    uint64_t trace_vgpu9_last_present_3d_cmd = 0;
};

// ---- Dispatch and payloads ----

bool vmsvga3d_fifo_read_payload(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start,
                                void **payload, uint32_t *size);
void vmsvga3d_fifo_release_payload(vmsvga_state_s *s, void *payload);
// Reads a command's payload and copies its first NEED bytes to OUT: false
// when it cannot be read or is shorter (the packet is consumed either way).
bool vmsvga3d_fifo_read_prefix(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start, void *out,
                               size_t need);
// The first sizeof(T) bytes of a payload that holds them.
template <typename T> bool vmsvga3d_payload_as(const void *data, uint32_t size, T *out)
{
    if (size < sizeof(T)) {
        return false;
    }
    memcpy(out, data, sizeof(T));
    return true;
}
void vmsvga3d_fifo_discard_packet(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start);
bool vmsvga3d_is_dx_command(uint32_t cmd);
bool vmsvga3d_fifo_supported_command(uint32_t cmd);
bool vmsvga3d_2d_gb_command_allowed(uint32_t cmd);
bool vmsvga3d_layer_fifo_command_impl(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd,
                                      int32_t *len, uint32_t fifo_start);
// The rows, ascending by id.
constexpr size_t VMSVGA3D_COMMAND_ROWS = 241;
extern const std::array<vmsvga3d_command_info_s, VMSVGA3D_COMMAND_ROWS> vmsvga3d_commands;
const vmsvga3d_command_info_s *vmsvga3d_command_lookup(uint32_t cmd);
vmsvga3d_state_s *vmsvga3d_state_ensure(vmsvga_state_s *s);
void vmsvga3d_layer_reset(vmsvga_state_s *s);
bool vmsvga3d_surface_memory_available(vmsvga3d_state_s *state, const VMSVGA3DSurface *surface,
                                       const VMSVGA3DSurface *old, size_t limit);

// ---- Device capabilities ----

uint32_t vmsvga3d_layer_get_devcap(vmsvga_state_s *s, uint32_t index);
const char *vmsvga3d_layer_devcap_name(uint32_t index);
extern const std::array<uint32_t, 262> vmsvga3d_devcap;
uint32_t vmsvga3d_legacy_devcap_format(uint32_t index);
uint32_t vmsvga3d_dx_devcap_format(uint32_t index);

// ---- Surfaces ----

inline constexpr size_t VMSVGA3D_LEGACY_SURFACE_MEMORY = 0x20000000;
inline constexpr size_t VMSVGA3D_GB_SURFACE_MEMORY = 0x40000000;

const svga3d_surface_desc *svga3dsurface_get_desc(uint32_t format);
bool vmsvga3d_surface_faces_valid(SVGA3dSurfaceAllFlags flags, const SVGA3dSurfaceFace *face,
                                  uint32_t array_elements, uint32_t mip_count);
bool vmsvga3d_surface_sizes_valid(SVGA3dSurfaceAllFlags flags, uint32_t format,
                                  const SVGA3dSurfaceFace *face, const SVGA3dSize *sizes,
                                  uint32_t array_elements, uint32_t mip_count);
[[nodiscard]] bool vmsvga3d_surface_image_layout(uint32_t format, SVGA3dSize size,
                                                 uint32_t multisample_count,
                                                 VMSVGA3DSurfaceImage *image);
bool vmsvga3d_surface_image(VMSVGA3DSurface *surface, const SVGA3dSurfaceImageId *id,
                            VMSVGA3DSurfaceImage **image);
size_t vmsvga3d_gb_surface_memory_size(vmsvga_state_s *s);
VMSVGA3DSurface *vmsvga3d_surface_prepare(vmsvga_state_s *s, uint32_t sid,
                                          SVGA3dSurfaceAllFlags flags, uint32_t format,
                                          const SVGA3dSurfaceFace *face, uint32_t multisample_count,
                                          SVGA3dMSPattern multisample_pattern,
                                          SVGA3dTextureFilter autogen_filter,
                                          uint32_t array_elements, const SVGA3dSize *sizes,
                                          uint32_t mip_count, bool guest_backed, size_t limit);
void vmsvga3d_surface_commit(vmsvga_state_s *s, VMSVGA3DSurface *surface);
// The same for a CPU-only guest-backed surface (an adapter without 3D): no
// host record, no MOB seen yet, the guest-backed budget, "VMVGA-2D-SURFACE"
// lines; commit leaves legacy contexts and views alone (there are none).
VMSVGA3DSurface *
vmsvga2d_surface_prepare(vmsvga_state_s *s, uint32_t sid, SVGA3dSurfaceAllFlags flags,
                         uint32_t format, const SVGA3dSurfaceFace *face, uint32_t multisample_count,
                         SVGA3dMSPattern multisample_pattern, SVGA3dTextureFilter autogen_filter,
                         uint32_t array_elements, const SVGA3dSize *sizes, uint32_t mip_count);
void vmsvga2d_surface_commit(vmsvga_state_s *s, VMSVGA3DSurface *surface);
// Frees the CPU-only surface of SID with its bytes (nothing when none).
void vmsvga2d_surface_release(vmsvga_state_s *s, uint32_t sid);
bool vmsvga3d_surface_install(vmsvga_state_s *s, uint32_t sid, SVGA3dSurfaceAllFlags flags,
                              uint32_t format, const SVGA3dSurfaceFace *face,
                              uint32_t multisample_count, SVGA3dMSPattern multisample_pattern,
                              SVGA3dTextureFilter autogen_filter, uint32_t array_elements,
                              const SVGA3dSize *sizes, uint32_t mip_count);
void vmsvga3d_surface_free(VMSVGA3DSurface *surface);
void vmsvga3d_surface_destroy_live(vmsvga_state_s *s, uint32_t sid);
void vmsvga3d_surface_destroy_view_live(void *opaque, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                                        uint32_t view_id);
void vmsvga3d_layer_surface_renderer_set(vmsvga_state_s *s, VMSVGA3DDxvk *renderer, bool evict);
bool vmsvga3d_handle_surface_define(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                    uint32_t fifo_start);
bool vmsvga3d_handle_surface_define_v2(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                       uint32_t fifo_start);
bool vmsvga3d_handle_surface_destroy(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                     uint32_t fifo_start);
bool vmsvga3d_handle_surface_activation(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                        uint32_t fifo_start);

// ---- The DX layer's seam ----

typedef enum VMSVGA3DD3D10Level {
    VMSVGA3D_D3D10_LEVEL_INVALID = 0,
    VMSVGA3D_D3D10_LEVEL_10_0 = 1,
    VMSVGA3D_D3D10_LEVEL_10_1 = 2,
    VMSVGA3D_D3D10_LEVEL_11_0 = 3,
    VMSVGA3D_D3D10_LEVEL_11_1 = 4,
} VMSVGA3DD3D10Level;

typedef struct VMSVGA3DD3D10Format {
    uint32_t dxgi_format = 0;
    VMSVGA3DD3D10Level min_level = VMSVGA3D_D3D10_LEVEL_INVALID;
} VMSVGA3DD3D10Format;

// The DX layer's functions that this layer calls, as one table. This
// build's table (vmsvga3d_no_dx_layer) has no DX layer: no command is
// accepted, no format is mapped, and DX is not offered to the guest.
typedef struct VMSVGA3DDXLayerOps {
    bool available = false;
    bool (*d3d10_command)(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd, const void *payload,
                          uint32_t size) = nullptr;
    bool (*d3d11_command)(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd, const void *payload,
                          uint32_t size) = nullptr;
    VMSVGA3DD3D10Format (*d3d10_surface_format)(uint32_t format) = nullptr;
    // Guest-backed surface transfers of a 3D adapter (false: refused).
    bool (*d3d10_update_subresource_live_impl)(vmsvga_state_s *s,
                                               const SVGA3dCmdDXUpdateSubResource *cmd) = nullptr;
    bool (*d3d10_readback_subresource_live)(vmsvga_state_s *s,
                                            const SVGA3dCmdDXReadbackSubResource *cmd) = nullptr;
    bool (*gb_readback_image_partial_live)(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                           const SVGA3dBox *box, bool invert) = nullptr;
    // Makes the defined DX context CID current on the host renderer for a
    // command buffer (false: a command error).
    bool (*d3d10_context_switch_live)(vmsvga_state_s *s, uint32_t cid) = nullptr;
    // Reconciles the host objects of one COTable of a DX context after the
    // table changed (empty: there are none to reconcile).
    bool (*d3d10_state_cotable_replay_live)(vmsvga_state_s *s, uint32_t cid, uint32_t type,
                                            uint32_t first, uint32_t end,
                                            bool after_set) = nullptr;
    // Rewrites the host constant buffers bound from surface SID after its
    // first image changed (empty: none are bound; false: refused).
    bool (*d3d10_constant_buffers_refresh_sid_live)(vmsvga_state_s *s, uint32_t sid) = nullptr;
    // Polls every pending DX query once without waiting; SOURCE names the
    // caller ("CB" after a command buffer, "DISPLAY" on a refresh). Empty:
    // there are none.
    void (*d3d10_process_pending_queries)(vmsvga_state_s *s, const char *source) = nullptr;
    // Polls every ended DX query until it has its result written, within a
    // bound (before a fence is published). Empty: there are none.
    void (*d3d10_finish_pending_queries)(vmsvga_state_s *s, const char *source) = nullptr;
    // Takes query QUERY_ID of context CID away from being its predicate
    // (empty: no query is one; false: refused).
    bool (*d3d10_query_detach_predication_live)(vmsvga_state_s *s, uint32_t cid,
                                                uint32_t query_id) = nullptr;
} VMSVGA3DDXLayerOps;

// vmsvga3d_no_dx_layer, vmsvga3d_get_dx_layer and vmsvga3d_set_dx_layer are
// in hw/display/vmware_vga.h (the adapter installs the table).
bool vmsvga3d_dx_layer_available(void);
// The DX layer's query sweep and predicate detach, as this layer calls them.
void vmsvga3d_dx_process_pending_queries_live(vmsvga_state_s *s, const char *source);
bool vmsvga3d_dx_query_detach_predication(vmsvga_state_s *s, uint32_t cid, uint32_t query_id);
bool vmsvga3d_d3d10_command(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd,
                            const void *payload, uint32_t size);
bool vmsvga3d_d3d11_command(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd,
                            const void *payload, uint32_t size);
VMSVGA3DD3D10Format vmsvga3d_d3d10_surface_format(uint32_t format);
bool vmsvga3d_d3d10_update_subresource_live_impl(vmsvga_state_s *s,
                                                 const SVGA3dCmdDXUpdateSubResource *cmd);
bool vmsvga3d_d3d10_readback_subresource_live(vmsvga_state_s *s,
                                              const SVGA3dCmdDXReadbackSubResource *cmd);
bool vmsvga3d_gb_readback_image_partial_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                             const SVGA3dBox *box, bool invert);
bool vmsvga3d_d3d10_context_switch_live(vmsvga_state_s *s, uint32_t cid);
bool vmsvga3d_d3d10_constant_buffers_refresh_sid_live(vmsvga_state_s *s, uint32_t sid);

// ---- Guest-backed objects and memory objects ----

// Whether the adapter sits in a registered PCI function (with a bus-master
// space and BAR1); the layer's tests also run it without one.
bool vmsvga3d_pci_registered(vmsvga_state_s *s);

bool vmsvga3d_guest_memory_read(vmsvga_state_s *s, uint64_t gpa, void *buf, uint32_t size);
bool vmsvga3d_guest_memory_write(vmsvga_state_s *s, uint64_t gpa, const void *buf, uint32_t size);
bool vmsvga3d_gbo_create(vmsvga_state_s *s, SVGAMobFormat format, PPN64 base, uint32_t size,
                         VMSVGA3DGBO *gbo);
void vmsvga3d_gbo_destroy(VMSVGA3DGBO *gbo);
uint32_t vmsvga3d_gbo_find_run(const VMSVGA3DGBO *gbo, uint32_t offset);
bool vmsvga3d_gbo_page_gpa(const VMSVGA3DGBO *gbo, uint32_t page_index, uint64_t *gpa);
bool vmsvga3d_gbo_transfer_cursor(vmsvga_state_s *s, VMSVGA3DGBO *gbo, VMSVGA3DGBOCursor *cursor,
                                  uint32_t offset, const void *src, void *dst, uint32_t size,
                                  bool write_guest);
bool vmsvga3d_gbo_transfer(vmsvga_state_s *s, VMSVGA3DGBO *gbo, uint32_t offset, const void *src,
                           void *dst, uint32_t size, bool write_guest);
bool vmsvga3d_gbo_read(vmsvga_state_s *s, VMSVGA3DGBO *gbo, uint32_t offset, void *dst,
                       uint32_t size);
bool vmsvga3d_gbo_write(vmsvga_state_s *s, VMSVGA3DGBO *gbo, uint32_t offset, const void *src,
                        uint32_t size);
bool vmsvga3d_gbo_copy(vmsvga_state_s *s, VMSVGA3DGBO *dst, VMSVGA3DGBO *src, uint32_t size);

VMSVGA3DMob *vmsvga3d_mob_get(vmsvga_state_s *s, uint32_t mobid);
bool vmsvga3d_mob_read(vmsvga_state_s *s, VMSVGA3DMob *mob, uint32_t offset, void *dst,
                       uint32_t size);
bool vmsvga3d_mob_write(vmsvga_state_s *s, VMSVGA3DMob *mob, uint32_t offset, const void *src,
                        uint32_t size);
bool vmsvga3d_mob_define(vmsvga_state_s *s, uint32_t mobid, SVGAMobFormat format, PPN64 base,
                         uint32_t size);
bool vmsvga3d_mob_redefine(vmsvga_state_s *s, uint32_t mobid, SVGAMobFormat format, PPN64 base,
                           uint32_t size);
// Puts FRESH in place of MOB's pages, the GART pages that map it follow;
// gives the old pages back to the caller.
VMSVGA3DGBO vmsvga3d_mob_swap_gbo(vmsvga_state_s *s, VMSVGA3DMob *mob, const VMSVGA3DGBO &fresh,
                                  uint32_t *refreshed, uint32_t *invalidated);
void vmsvga3d_mob_destroy(vmsvga_state_s *s, uint32_t mobid);
void vmsvga3d_mob_free(gpointer mob);
// MOBID made again from its description in a saved state, checked as
// DEFINE_GB_MOB checks it (the id new and inside the MOB table, the pages
// read from the guest's tables); its table entry is left as it is.
bool vmsvga3d_mob_restore(vmsvga_state_s *s, uint32_t mobid, SVGAMobFormat format, PPN64 base,
                          uint32_t size);
// The layer table's MOB entries (by id).
bool vmsvga3d_layer_mob_size(vmsvga_state_s *s, uint32_t mobid, uint32_t *size);
bool vmsvga3d_layer_mob_read(vmsvga_state_s *s, uint32_t mobid, uint32_t offset, void *dst,
                             uint32_t len);
bool vmsvga3d_handle_define_gb_mob(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                   uint32_t fifo_start);
bool vmsvga3d_handle_destroy_gb_mob(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                    uint32_t fifo_start);
bool vmsvga_handle_gb_mob_fence(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start);

// ---- Object tables ----

bool vmsvga3d_otable_read(vmsvga_state_s *s, SVGAOTableType type, uint32_t index,
                          uint32_t entry_size, void *dst, uint32_t data_size);
bool vmsvga3d_otable_write(vmsvga_state_s *s, SVGAOTableType type, uint32_t index,
                           uint32_t entry_size, const void *src, uint32_t data_size);
bool vmsvga3d_otable_set_or_grow(vmsvga_state_s *s, SVGAOTableType type, PPN64 base, uint32_t size,
                                 uint32_t valid_size, SVGAMobFormat format, bool grow);
void vmsvga3d_otables_destroy(vmsvga3d_state_s *state);
bool vmsvga3d_handle_set_otable_base(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                     uint32_t fifo_start);
bool vmsvga3d_handle_grow_otable(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                 uint32_t fifo_start);

// ---- GART ----

bool vmsvga3d_handle_gart(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start);
// The operations behind ENABLE_GART, MAP_MOB_INTO_GART and UNMAP_GART_RANGE.
void vmsvga3d_gart_enable_live(vmsvga_state_s *s, const SVGA3dCmdEnableGart &c);
void vmsvga3d_gart_map_mob_live(vmsvga_state_s *s, const SVGA3dCmdMapMobIntoGart &c);
// Maps COUNT pages of MOBID from its page MOB_PAGE at aperture page FIRST;
// false (nothing changed) when they do not fit or cannot be reached.
bool vmsvga3d_gart_map_pages_live(vmsvga_state_s *s, uint32_t mobid, uint32_t first,
                                  uint32_t mob_page, uint32_t count);
void vmsvga3d_gart_unmap_live(vmsvga_state_s *s, const SVGA3dCmdUnmapGartRange &c);
void vmsvga3d_gart_disable_live(vmsvga_state_s *s);
void vmsvga3d_layer_gart_txn_flush(vmsvga_state_s *s);
bool vmsvga3d_gart_resolve_page(vmsvga_state_s *s, uint64_t gpa, MemoryRegionSection *section);
void vmsvga3d_gart_iommu_notify_unmap(vmsvga_state_s *s);
// Re-resolves the aperture pages of MOBID against its new backing.
void vmsvga3d_gart_refresh_mob(vmsvga_state_s *s, uint32_t mobid, uint32_t *refreshed,
                               uint32_t *invalidated);

// ---- Guest-backed surfaces ----

// Where one subresource of a guest-backed surface lies in its MOB.
typedef struct VMSVGA3DD3D10MobLayout {
    uint32_t subresource_offset = 0;
    uint32_t row_pitch = 0;
    uint32_t plane_size = 0;
} VMSVGA3DD3D10MobLayout;

// A box of one CPU image: clipped, with its bytes in the image (rows and
// slices counted in blocks).
typedef struct VMSVGA3DD3D10UpdateLayout {
    SVGA3dBox box = {};
    uint32_t box_offset = 0;
    uint32_t row_bytes = 0;
    uint32_t row_count = 0;
    uint32_t depth_count = 0;
} VMSVGA3DD3D10UpdateLayout;

bool vmsvga3d_d3d10_mob_subresource_layout_live(const SVGAOTableSurfaceEntry *entry,
                                                const VMSVGA3DSurface *surface,
                                                uint32_t subresource, VMSVGA3DD3D10MobLayout *out);
bool vmsvga3d_d3d10_update_box_live(const VMSVGA3DSurface *surface,
                                    const VMSVGA3DSurfaceImage *image, const SVGA3dBox *box,
                                    VMSVGA3DD3D10UpdateLayout *out);
// Where a box of IMAGE starts in its MOB; false (with STAGE's line) when
// the MOB row cannot hold the box's row or the start passes 4 GiB.
bool vmsvga2d_mob_box_start(const VMSVGA3DSurface *surface, uint32_t index,
                            const VMSVGA3DSurfaceImage *image, const VMSVGA3DD3D10UpdateLayout &box,
                            const VMSVGA3DD3D10MobLayout &mob, const char *stage, uint64_t *start);
// Moves ROWS rows of ROW_BYTES in each of SLICES slices between MOB (from
// START, MOB_PITCH and MOB_PLANE apart) and IMAGE (from OFFSET); TO_MOB
// writes the MOB. False (the rest not moved) when a row leaves either.
bool vmsvga2d_mob_copy_rows(vmsvga_state_s *s, VMSVGA3DMob *mob, uint64_t start, uint64_t mob_pitch,
                            uint64_t mob_plane, VMSVGA3DSurfaceImage *image, uint64_t offset,
                            uint32_t row_bytes, uint32_t rows, uint32_t slices, bool to_mob);
// The regions of an image of SIZE a partial readback of the clamped box B
// writes: B itself, or with INVERT the non-empty parts of the image around
// it (front and back slabs, top and bottom strips, left and right strips,
// in that order); their count (0: nothing to write).
uint32_t vmsvga3d_gb_readback_regions(const SVGA3dSize &size, const SVGA3dBox &b, bool invert,
                                      SVGA3dBox regions[6]);
// Whether INDEX names an entry of the object table of TYPE.
bool vmsvga3d_otable_index_valid(vmsvga_state_s *s, SVGAOTableType type, uint32_t index,
                                 uint32_t entry_size);

// A CPU-only guest-backed surface made again from its definition, checked
// as DEFINE_GB_SURFACE checks it, installed without touching its object
// table entry (the guest's memory already holds it); null when refused.
VMSVGA3DSurface *vmsvga2d_gb_surface_restore(vmsvga_state_s *s, uint32_t sid,
                                             SVGA3dSurfaceAllFlags flags, uint32_t format,
                                             uint32_t num_mip_levels, uint32_t multisample_count,
                                             SVGA3dMSPattern multisample_pattern,
                                             uint32_t multisample_quality,
                                             SVGA3dTextureFilter autogen_filter, SVGA3dSize size,
                                             uint32_t array_size, uint32_t buffer_byte_stride);
bool vmsvga_gb_surface_define_live(vmsvga_state_s *s, uint32_t sid, SVGA3dSurfaceAllFlags flags,
                                   uint32_t format, uint32_t num_mip_levels,
                                   uint32_t multisample_count, SVGA3dMSPattern multisample_pattern,
                                   uint32_t multisample_quality, SVGA3dTextureFilter autogen_filter,
                                   SVGA3dSize size, uint32_t array_size,
                                   uint32_t buffer_byte_stride);
bool vmsvga3d_handle_define_gb_surface(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                       uint32_t fifo_start);
bool vmsvga_handle_destroy_gb_surface(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                      uint32_t fifo_start);
bool vmsvga3d_handle_gb_surface_sync(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                     uint32_t fifo_start);
bool vmsvga3d_handle_bind_gb_surface(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                     uint32_t fifo_start);
bool vmsvga3d_handle_cond_bind_gb_surface(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                          uint32_t fifo_start);
bool vmsvga3d_gb_surface_image_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                    VMSVGA3DSurface **surface, VMSVGA3DSurfaceImage **image,
                                    uint32_t *subresource);
bool vmsvga3d_gb_update_image_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                   const SVGA3dBox *box);
void vmsvga3d_gb_surface_transfer_live(vmsvga_state_s *s, uint32_t sid, bool readback);
bool vmsvga2d_gb_update_image_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                   const SVGA3dBox *box);
bool vmsvga2d_gb_readback_image_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id);
bool vmsvga2d_gb_readback_image_partial_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                             const SVGA3dBox *box, bool invert);
void vmsvga2d_gb_surface_transfer_live(vmsvga_state_s *s, uint32_t sid, bool readback);
void vmsvga_gb_surface_invalidate_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                       uint32_t sid, bool whole_surface);
// Brings the CPU image INDEX of SURFACE up to date from the host copy that
// holds its current content; false when it could not, or when a command
// buffer has to yield first (cb_shadow_yield_pending).
bool vmsvga3d_surface_readback_to_shadow(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                         VMSVGA3DSurfaceImage *image, uint32_t index);
bool vmsvga3d_d3d11_readback_shadow_image(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                          VMSVGA3DSurfaceImage *image, uint32_t index);

// ---- Command buffers ----

// The header of a command buffer, written by the guest (64 bytes).
typedef struct SVGACBHeader {
    uint32_t status;
    uint32_t errorOffset;
    uint64_t id;
    uint32_t flags;
    uint32_t length;
    union {
        uint64_t pa;
        struct {
            uint32_t mobid;
            uint32_t mobOffset;
        } mob;
    } ptr;
    uint32_t offset;
    uint32_t dxContext;
    uint32_t mustBeZero[6];
} SVGACBHeader;
static_assert(sizeof(SVGACBHeader) == 64);

typedef enum SVGACBStatus {
    SVGA_CB_STATUS_NONE = 0,
    SVGA_CB_STATUS_COMPLETED = 1,
    SVGA_CB_STATUS_QUEUE_FULL = 2,
    SVGA_CB_STATUS_COMMAND_ERROR = 3,
    SVGA_CB_STATUS_CB_HEADER_ERROR = 4,
    SVGA_CB_STATUS_PREEMPTED = 5,
} SVGACBStatus;

inline constexpr uint32_t SVGA_CB_FLAG_NO_IRQ = 1;
inline constexpr uint32_t SVGA_CB_FLAG_DX_CONTEXT = 2;
inline constexpr uint32_t SVGA_CB_FLAG_MOB = 4;
inline constexpr uint32_t SVGA_CB_CONTEXT_0 = 0;
inline constexpr uint32_t SVGA_CB_CONTEXT_MAX = 1;
inline constexpr uint32_t SVGA_CB_CONTEXT_DEVICE = 63;
inline constexpr uint32_t SVGA_IRQFLAG_COMMAND_BUFFER = 0x8;
inline constexpr uint32_t SVGA_IRQFLAG_ERROR = 0x10;
inline constexpr uint32_t SVGA_DC_CMD_NOP = 0;
inline constexpr uint32_t SVGA_DC_CMD_START_STOP_CONTEXT = 1;
inline constexpr uint32_t SVGA_DC_CMD_PREEMPT = 2;
// At most this many buffers wait in the queue.
inline constexpr uint32_t VMSVGA_CB_QUEUE_MAX = 32;
inline constexpr uint32_t VMSVGA_CB_MAX_SIZE_DX = 0x400000;
inline constexpr uint32_t VMSVGA_CB_MAX_SIZE = 0x80000;
// One bottom-half run: at most 8 buffers and 4 MiB.
inline constexpr uint32_t VMSVGA_CB_RUN_BUFFERS = 8;
inline constexpr uint64_t VMSVGA_CB_RUN_BYTES = 0x400000;
// The temporary FIFO's ring, and the steps its scratch grows by.
inline constexpr uint32_t VMSVGA_CB_MIN_RING = 10240;
inline constexpr size_t VMSVGA_CB_SCRATCH_STEP = 65536;
inline constexpr uint32_t VMSVGA_CB_RETRY_MS = 8;
// A submitted buffer starts this long after the last submission (at most
// four times as long after the first one waiting).
inline constexpr int64_t VMSVGA_CB_START_NS = 1000000;

// One queued buffer, owned by the queue until freed.
struct vmsvga_command_buffer_work_s {
    vmsvga_command_buffer_work_s *next = nullptr;
    SVGACBHeader header = {};
    uint64_t header_gpa = 0;
    uint64_t sequence = 0;
    uint32_t context = 0;
    bool prepend = false;
    bool shadow_yielded = false;
    // The whole buffer (length bytes), null for length 0.
    uint8_t *commands = nullptr;
};

// The largest buffer this adapter takes.
uint32_t vmsvga3d_command_buffer_max_size(vmsvga_state_s *s);
void vmsvga3d_layer_command_buffer_submit(vmsvga_state_s *s, uint32_t command_low,
                                          uint32_t command_high, bool prepend);
void vmsvga3d_layer_command_buffer_bh(void *opaque);
void vmsvga3d_layer_command_buffer_retry_timer(void *opaque);
void vmsvga3d_layer_command_buffer_drain(vmsvga_state_s *s, const char *reason);
void vmsvga3d_layer_command_buffer_discard(vmsvga_state_s *s, bool publish_preempted,
                                           const char *reason);
// Runs WORK (context 0); false when it yielded and waits for its retry.
bool vmsvga3d_command_buffer_execute_work(vmsvga_state_s *s, vmsvga_command_buffer_work_s *work,
                                          bool allow_yield);
// Takes the next queued buffer, prepended ones first.
vmsvga_command_buffer_work_s *vmsvga3d_command_buffer_pop(vmsvga_state_s *s);
// Preempts the queued buffers of one list (sparing id 0 when asked).
uint32_t vmsvga3d_command_buffer_preempt_list(vmsvga_state_s *s,
                                              vmsvga_command_buffer_work_s **head,
                                              vmsvga_command_buffer_work_s **tail,
                                              bool ignore_id_zero);
void vmsvga3d_command_buffer_raise_irq(vmsvga_state_s *s, uint32_t flags);
void vmsvga3d_command_buffer_shadow_pending_cancel(vmsvga_state_s *s);

// ---- The command-buffer shadow journal ----

void vmsvga3d_command_buffer_shadow_packet_begin(vmsvga_state_s *s, uint32_t fifo_start);
bool vmsvga3d_command_buffer_shadow_journal_contains(vmsvga_state_s *s, uint32_t sid,
                                                     uint32_t subresource);
void vmsvga3d_command_buffer_shadow_journal_add(vmsvga_state_s *s, uint32_t sid,
                                                uint32_t subresource);

// ---- Presents ----

uint64_t vmsvga3d_present_load_pixel(const uint8_t *p, uint32_t bytes);
// The 8-bit value of a channel of DEPTH bits at OFFSET (0 when unusable).
uint32_t vmsvga3d_present_channel(uint64_t pixel, uint32_t depth, uint32_t offset);
uint32_t vmsvga3d_present_scanout_pixel(uint32_t r, uint32_t g, uint32_t b, uint32_t depth);
void vmsvga_store_pixel(uint8_t *dst, uint32_t bytes, uint32_t value);
bool vmsvga3d_present_surface_format_supported(const VMSVGA3DSurface *surface,
                                               const svga3d_surface_desc **out);
bool vmsvga3d_present_format(const VMSVGA3DSurface *surface, const svga3d_surface_desc **out);
void vmsvga3d_clip_present_rect(const SVGA3dCopyRect *rect, SVGA3dSize source, uint32_t dst_w,
                                uint32_t dst_h, SVGA3dCopyRect *clipped);
// One copy of RECT of IMAGE into a DST_W x DST_H scan-out buffer of DEPTH
// at PITCH: true when it fits (also when it clips to nothing); the pixels
// move only with EXECUTE.
bool vmsvga3d_present_rect_to_buffer_internal(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                              const VMSVGA3DSurfaceImage *image,
                                              const svga3d_surface_desc *desc,
                                              const SVGA3dCopyRect *rect, uint8_t *dst,
                                              size_t dst_size, uint32_t dst_w, uint32_t dst_h,
                                              uint32_t depth, uint32_t pitch, uint64_t dirty_base,
                                              bool mark_vram, bool damage, bool execute);
bool vmsvga3d_present_rect_to_buffer(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                     const VMSVGA3DSurfaceImage *image,
                                     const svga3d_surface_desc *desc, const SVGA3dCopyRect *rect,
                                     uint8_t *dst, size_t dst_size, uint32_t dst_w, uint32_t dst_h,
                                     uint32_t depth, uint32_t pitch, uint64_t dirty_base,
                                     bool mark_vram, bool execute);
bool vmsvga3d_present_rect(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                           const VMSVGA3DSurfaceImage *image, const svga3d_surface_desc *desc,
                           const SVGA3dCopyRect *rect, bool execute);
bool vmsvga3d_present_screen_rect(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                  const VMSVGA3DSurfaceImage *image,
                                  const svga3d_surface_desc *desc, const SVGA3dCopyRect *rect,
                                  bool execute);
bool vmsvga3d_present_screen_rect_damage_only(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                              const VMSVGA3DSurfaceImage *image,
                                              const svga3d_surface_desc *desc,
                                              const SVGA3dCopyRect *rect);
bool vmsvga3d_present_scaled_screen_rect(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                         const VMSVGA3DSurfaceImage *image,
                                         const svga3d_surface_desc *desc, const SVGASignedRect *src,
                                         const SVGASignedRect *dst, const SVGASignedRect *clip,
                                         bool execute);
bool vmsvga3d_screen_blit_copy_rect(const SVGASignedRect *src, const SVGASignedRect *dst,
                                    const SVGASignedRect *clip, SVGA3dCopyRect *copy, bool *empty);
void vmsvga3d_note_swapchain_flip_alpha(vmsvga_state_s *s, uint32_t sid_a, uint32_t sid_b);
bool vmsvga3d_handle_present(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start);
bool vmsvga3d_handle_blit_surface_to_screen(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                            uint32_t fifo_start);
// The layer table's legacy present entries.
bool vmsvga3d_layer_legacy_present_flush_live(vmsvga_state_s *s);
void vmsvga3d_layer_legacy_present_reset_live(vmsvga_state_s *s);
void vmsvga3d_layer_legacy_present_mode_quiesce_live(vmsvga_state_s *s);
void vmsvga3d_layer_legacy_present_snapshot_invalidate_live(vmsvga_state_s *s);

// ---- Screen targets ----

inline constexpr uint32_t VMSVGA3D_NO_SID = 0xFFFFFFFFu;
inline constexpr uint32_t VMSVGA3D_SCREEN_SID_LIMIT = 0x8000;

#pragma pack(push, 1)
typedef struct SVGAOTableScreenTargetEntry {
    SVGA3dSurfaceImageId image;
    uint32_t width;
    uint32_t height;
    int32_t xRoot;
    int32_t yRoot;
    uint32_t flags;
    uint32_t dpi;
    uint32_t pad[7];
} SVGAOTableScreenTargetEntry;
static_assert(sizeof(SVGAOTableScreenTargetEntry) == 64);

typedef struct SVGA3dCmdDefineGBScreenTarget {
    uint32_t stid;
    uint32_t width;
    uint32_t height;
    int32_t xRoot;
    int32_t yRoot;
    uint32_t flags;
    uint32_t dpi;
} SVGA3dCmdDefineGBScreenTarget;
static_assert(sizeof(SVGA3dCmdDefineGBScreenTarget) == 28);

typedef struct SVGA3dCmdBindGBScreenTarget {
    uint32_t stid;
    SVGA3dSurfaceImageId image;
} SVGA3dCmdBindGBScreenTarget;
static_assert(sizeof(SVGA3dCmdBindGBScreenTarget) == 16);

typedef struct SVGA3dCmdUpdateGBScreenTarget {
    uint32_t stid;
    SVGA3dRect rect;
} SVGA3dCmdUpdateGBScreenTarget;
static_assert(sizeof(SVGA3dCmdUpdateGBScreenTarget) == 20);
#pragma pack(pop)

// The result of the MOB scan-out lookup.
typedef struct VMSVGA2DMobScanout {
    VMSVGA3DMob *mob = nullptr;
    SVGAMobId mobid = 0;
    uint8_t *base = nullptr;
    size_t size = 0;
    uint32_t stride = 0;
} VMSVGA2DMobScanout;

bool vmsvga_handle_gb_screen_target(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                    uint32_t fifo_start);
bool vmsvga3d_screen_target_mark_dirty_live(vmsvga_state_s *s, uint32_t sid, uint32_t subresource,
                                            const SVGA3dRect *rect, bool presentation);
// A write of BOX into subresource SUBRESOURCE of SID; never schedules a
// present by itself. False only without the 3D state.
bool vmsvga3d_surface_changed_live(vmsvga_state_s *s, uint32_t sid, uint32_t subresource,
                                   const SVGA3dBox *box);
// The same for a write the device rendered (a draw, clear, copy or blit
// by a 3D command) rather than guest data uploaded.
bool vmsvga3d_surface_rendered_live(vmsvga_state_s *s, uint32_t sid, uint32_t subresource,
                                    const SVGA3dBox *box);
void vmsvga3d_screen_target_write_tracking_reset_live(vmsvga_state_s *s, bool valid);
void vmsvga3d_screen_target_barrier_capture_live(vmsvga_state_s *s);
void vmsvga3d_screen_target_barrier_clear_live(vmsvga_state_s *s);
void vmsvga3d_screen_target_barrier_restore_live(vmsvga_state_s *s, bool discard_async);
bool vmsvga3d_screen_target_scanout_alias_matches_live(vmsvga_state_s *s,
                                                       const uint8_t *expected_base,
                                                       uint32_t expected_stride);
bool vmsvga3d_screen_target_scanout_alias_ensure_live(vmsvga_state_s *s);
// Rectangle helpers.
bool vmsvga3d_screen_target_clip_rect(const VMSVGA3DSurface *surface, SVGA3dRect *rect);
bool vmsvga3d_screen_target_rect_is_full(const VMSVGA3DSurface *surface, const SVGA3dRect *rect);
SVGA3dRect vmsvga3d_screen_target_rect_union(const SVGA3dRect &a, const SVGA3dRect &b);
bool vmsvga3d_screen_target_rect_contains(const SVGA3dRect &outer, const SVGA3dRect &inner);
uint64_t vmsvga3d_screen_target_rect_area(const SVGA3dRect &r);
bool vmsvga3d_screen_target_rects_in_scanout(vmsvga_state_s *s, const SVGA3dRect *rects,
                                             uint32_t count);
bool vmsvga3d_screen_target_direct_format_compatible(const VMSVGA3DSurface *surface,
                                                     const svga3d_surface_desc *desc);
// Adds RECT to a list of at most 32 (containment, quarter-waste merge,
// cheapest pair when full).
void vmsvga3d_screen_target_rect_list_add(SVGA3dRect *rects, uint32_t *count, SVGA3dRect rect);
// Whether SURFACE may be bound to a screen target.
bool vmsvga3d_screen_target_surface_bindable(const VMSVGA3DSurface *surface);
VMSVGA3DSurface *vmsvga3d_screen_target_surface(vmsvga_state_s *s, uint32_t sid);
void vmsvga3d_screen_target_dirty_clear(vmsvga3d_state_s *state);
void vmsvga3d_screen_target_frontend_commit_clear(vmsvga3d_state_s *state);

// The flush, its asynchronous presentation and the quiesces.
bool vmsvga3d_screen_target_flush_live_mode(vmsvga_state_s *s, bool allow_async);
VMSVGA3DDxvkScreenReadbackSubmitResult vmsvga3d_screen_target_async_submit_live(
    vmsvga_state_s *s, VMSVGA3DSurface *surface, bool d3d9_resident, bool d3d11_resident,
    const SVGA3dRect *rects, uint32_t rect_count, uint32_t bytes_per_pixel, uint64_t *sequence_out);
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_screen_target_async_poll_present_live(
    vmsvga_state_s *s, VMSVGA3DSurface *surface, bool d3d9_resident, bool d3d11_resident, bool wait,
    bool exact_sequence, uint64_t min_sequence, uint64_t *sequence_out);
bool vmsvga3d_screen_target_present_live(vmsvga_state_s *s, uint32_t sid, const SVGA3dRect *rect,
                                         bool readback, bool copy_to_screen);
void vmsvga3d_screen_target_async_discard_live(vmsvga_state_s *s, VMSVGA3DSurface *surface);
bool vmsvga3d_layer_screen_target_quiesce_live(vmsvga_state_s *s);
bool vmsvga3d_screen_target_quiesce_yieldable_live(vmsvga_state_s *s, bool allow_d3d9_detach,
                                                   bool *pending_out);
bool vmsvga2d_screen_target_quiesce_live(vmsvga_state_s *s);
bool vmsvga2d_screen_target_flush_live(vmsvga_state_s *s);
bool vmsvga3d_screen_target_retired_snapshot_service_live(vmsvga_state_s *s, bool wait,
                                                          uint32_t max_ready_entries,
                                                          uint64_t max_ready_bytes,
                                                          bool *pending_out);
void vmsvga3d_screen_target_retired_snapshot_fail_live(vmsvga_state_s *s);
// Residency of SURFACE's host copy; false when it has none.
bool vmsvga3d_screen_target_residency(vmsvga_state_s *s, const VMSVGA3DSurface *surface, bool *d3d9,
                                      bool *d3d11);

// Direct scan-out and the screen hand-off coverage.
void vmsvga3d_screen_direct_attach_cpu_shadow(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                              uint32_t sid);
void vmsvga3d_surface_direct_scanout_commit(vmsvga_state_s *s, uint32_t sid);
bool vmsvga2d_screen_target_mob_scanout_live(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                             VMSVGA2DMobScanout *out);
bool vmsvga2d_screen_direct_matches_mob_live(vmsvga_state_s *s, const VMSVGA3DSurface *surface);
bool vmsvga2d_screen_direct_materialize_mob_shadow_live_mode(vmsvga_state_s *s, const char *reason,
                                                             bool detach);
bool vmsvga2d_mob_mapping_invalidate_live(vmsvga_state_s *s, uint32_t mobid, VMSVGA3DMob *mob,
                                          const char *reason);
void vmsvga3d_screen_handoff_coverage_add_live(vmsvga_state_s *s, uint32_t sid,
                                               uint32_t subresource, const SVGA3dRect *rect,
                                               const char *source);
VMSVGA3DSurface *vmsvga3d_screen_handoff_coverage_surface_live(vmsvga_state_s *s, uint32_t sid,
                                                               bool create);
uint64_t vmsvga3d_screen_handoff_rect_union_area(const SVGA3dRect *rects, uint32_t count);
// RECT (clipped to image 0 of SURFACE) written by the device (DEVICE) or
// uploaded by the guest, which takes what it overlaps out of the record.
void vmsvga3d_screen_handoff_device_write(VMSVGA3DSurface *surface, const SVGA3dRect *rect,
                                          bool device);
// The guest declared SURFACE's contents undefined.
void vmsvga3d_screen_handoff_device_forget(VMSVGA3DSurface *surface);

// ---- Guest-backed commands of the adapter without 3D ----

bool vmsvga2d_handle_update_gb_mob_mapping(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                           uint32_t fifo_start);
bool vmsvga2d_handle_invalidate_gb_image_partial(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                                 uint32_t fifo_start);
bool vmsvga2d_handle_intra_surface_copy(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                        uint32_t fifo_start);
bool vmsvga2d_mob_update_mapping_live(vmsvga_state_s *s, uint32_t mobid);
bool vmsvga2d_gb_image_invalidate_partial_live(vmsvga_state_s *s,
                                               const SVGA3dCmdInvalidateGBImagePartial *c);
// Names the path taken in *PATH on success.
bool vmsvga2d_intra_surface_copy_live(vmsvga_state_s *s, const SVGA3dCmdIntraSurfaceCopy *c,
                                      const char **path, uint32_t *subresource);

// Frees a legacy context with its shaders (their bytes leave the budget).
void vmsvga3d_context_free(vmsvga3d_state_s *state, VMSVGA3DContext *context);
void vmsvga3d_dx_context_free(VMSVGA3DDXContext *context);
// The guest-backed queries waiting on MOBID are cancelled (REASON names why).
void vmsvga3d_gb_query_unlink(vmsvga_state_s *s, uint32_t mobid, const char *reason);
void vmsvga3d_gb_query_cancel_all(vmsvga_state_s *s, const char *reason);
bool vmsvga3d_gb_queries_pending(vmsvga_state_s *s);
// Polls every pending guest-backed query without waiting (SOURCE names the
// caller) and publishes the finished ones.
void vmsvga3d_d3d9_process_pending_gb_queries(vmsvga_state_s *s, const char *source);
// The display refresh's poll of the pending queries.
void vmsvga3d_layer_process_pending_gb_queries(vmsvga_state_s *s);
void vmsvga3d_surface_clear_legacy_bindings(vmsvga3d_state_s *state, uint32_t sid);
// How often the legacy bindings of a sid were cleared (for the tests until
// legacy contexts exist).
extern uint64_t vmsvga3d_legacy_binding_resets;
// Marks the legacy contexts that bind SID for rebinding.
void vmsvga3d_legacy_surface_bindings_dirty(vmsvga_state_s *s, uint32_t sid);

// ---- The legacy layer as the SVGA3D layer calls it ----
//
// Defined in svga3d/legacy/: the legacy commands' rows of the command table, the
// plane layouts of video images, and the Direct3D 9 planner's view of a surface.

// The planes of an NV12 or YV12 image (offsets in bytes from its start).
typedef struct VMSVGA3DVideoLayout {
    uint32_t planes = 0;
    uint32_t pitch[3] = {};
    uint32_t rows[3] = {};
    uint32_t offset[3] = {};
    uint32_t size = 0;
} VMSVGA3DVideoLayout;

bool vmsvga3d_video_planar(uint32_t format);
bool vmsvga3d_video_layout(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch,
                           VMSVGA3DVideoLayout *out);

bool vmsvga3d_handle_surface_dma(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                 uint32_t fifo_start);

bool vmsvga3d_handle_context_define(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                    uint32_t fifo_start);
bool vmsvga3d_handle_context_destroy(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                     uint32_t fifo_start);
// The state commands of a context: each records and marks, nothing more.
bool vmsvga3d_handle_set_transform(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                   uint32_t fifo_start);
bool vmsvga3d_handle_set_z_range(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                 uint32_t fifo_start);
bool vmsvga3d_handle_set_render_state(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                      uint32_t fifo_start);
bool vmsvga3d_handle_set_render_target(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                       uint32_t fifo_start);
bool vmsvga3d_handle_set_texture_state(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                       uint32_t fifo_start);
bool vmsvga3d_handle_set_material(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                  uint32_t fifo_start);
bool vmsvga3d_handle_set_light_data(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                    uint32_t fifo_start);
bool vmsvga3d_handle_set_light_enabled(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                       uint32_t fifo_start);
bool vmsvga3d_handle_set_viewport(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                  uint32_t fifo_start);
bool vmsvga3d_handle_set_clip_plane(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                    uint32_t fifo_start);
bool vmsvga3d_handle_set_scissor(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                 uint32_t fifo_start);
bool vmsvga3d_handle_set_vertex_streams(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                        uint32_t fifo_start);
bool vmsvga3d_handle_set_vertex_decls(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                      uint32_t fifo_start);
bool vmsvga3d_handle_set_vertex_divisors(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                         uint32_t fifo_start);
bool vmsvga3d_handle_generate_mipmaps(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                      uint32_t fifo_start);

// Drops every shader's host object (the byte code stays), for a renderer
// that goes away.
void vmsvga3d_layer_shader_native_reset_all(vmsvga_state_s *s);

bool vmsvga3d_handle_shader_define(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                   uint32_t fifo_start);
bool vmsvga3d_handle_shader_destroy(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                    uint32_t fifo_start);
bool vmsvga3d_handle_set_shader(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start);
bool vmsvga3d_handle_set_shader_const(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                      uint32_t fifo_start);
// DEFINE, DESTROY and BIND_GB_SHADER, chosen by CMD.
bool vmsvga3d_handle_gb_shader(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start);
bool vmsvga3d_handle_set_gb_shader_consts_inline(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                                 uint32_t fifo_start);

bool vmsvga3d_handle_draw_primitives(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                     uint32_t fifo_start);
bool vmsvga3d_handle_draw(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start);
bool vmsvga3d_handle_draw_indexed(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                  uint32_t fifo_start);

bool vmsvga3d_handle_clear(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start);
// WRITE_ZERO_SURFACE and HINT_ZERO_SURFACE.
bool vmsvga3d_handle_zero_surface(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                  uint32_t fifo_start);

bool vmsvga3d_handle_surface_copy(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                  uint32_t fifo_start);
bool vmsvga3d_handle_surface_stretchblt(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                        uint32_t fifo_start);
bool vmsvga3d_handle_intra_surface_copy(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                        uint32_t fifo_start);

bool vmsvga3d_handle_begin_query(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                 uint32_t fifo_start);
bool vmsvga3d_handle_end_query(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start);
bool vmsvga3d_handle_wait_for_query(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                    uint32_t fifo_start);
// BEGIN, END and WAIT_FOR_GB_QUERY, chosen by CMD.
bool vmsvga3d_handle_gb_query(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start);

// DEFINE, DESTROY, BIND, READBACK and INVALIDATE_GB_CONTEXT, chosen by CMD.
bool vmsvga3d_handle_gb_context(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start);

typedef struct VMSVGA3DD3D9TransferSurface VMSVGA3DD3D9TransferSurface;
// What the Direct3D 9 planner needs to know of SURFACE (its host resource,
// format and residency); false when the surface has no format descriptor
// or the renderer cannot describe it.
bool vmsvga3d_d3d9_transfer_surface(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                    VMSVGA3DD3D9TransferSurface *out);
