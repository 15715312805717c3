// The VMware SVGA II adapter "vmvga": its PCI instance, the device state
// every adapter callback receives, and the entry points the register file,
// the legacy VGA window, the FIFO and the SVGA3D layer share.
#pragma once

#include "util/osdep.h"
#include "util/thread.h"
#include "hw/pci/pci.h"
#include "hw/display/vga_int.h"
#include "system/memory.h"
#include "hw/display/vmware_vga_renderer.h"
#include "util/notify.h"

#include <array>
#include <atomic>
#include <pixman.h>
#include <type_traits>

typedef struct ZUVOBH ZUVOBH;
typedef struct ZUVOTimer ZUVOTimer;
typedef struct ZUVOCursor ZUVOCursor;
typedef struct DisplaySurface DisplaySurface;
typedef struct vmsvga3d_state_s vmsvga3d_state_s;
typedef struct vmsvga3d_gb_migration_s vmsvga3d_gb_migration_s;
typedef struct vmsvga_state_s vmsvga_state_s;
typedef struct vmsvga_gmr_s vmsvga_gmr_s;
typedef struct vmsvga_command_buffer_work_s vmsvga_command_buffer_work_s;
typedef struct vmsvga_object_s vmsvga_object_s;
typedef struct vmsvga_cursor_source_s vmsvga_cursor_source_s;

#define TYPE_VMWARE_SVGA "vmvga"
#define TYPE_VMSVGA_GART_IOMMU_MEMORY_REGION "vmsvga-gart-iommu-memory-region"

inline constexpr uint32_t VMSVGA_MAX_OBJECTS = 500;
inline constexpr uint32_t VMSVGA_MAX_CURSORS = 500;
inline constexpr uint32_t VMSVGA_MAX_GMRS = 8192;
inline constexpr uint32_t VMSVGA_DAMAGE_MAX = 256;
inline constexpr uint32_t VMSVGA_SCRATCH_SIZE = 256;
inline constexpr uint32_t VMSVGA_BLIT_SCRATCH = 32768;

typedef enum vmsvga_vgpu_generation_e {
    VMSVGA_VGPU_AUTO = 0,
    VMSVGA_VGPU_9 = 9,
    VMSVGA_VGPU_10 = 10,
    VMSVGA_VGPU_11 = 11,
} vmsvga_vgpu_generation_e;

typedef enum VMSVGA3DCommandAction {
    // Without a handler the command stops the stream, or is skipped.
    VMSVGA3D_COMMAND_STALL = 0,
    VMSVGA3D_COMMAND_DISCARD = 1,
} VMSVGA3DCommandAction;

// A command handler: the command id, the words left from the command's id
// on, and the command's FIFO offset; true when the command was handled.
typedef bool (*VMSVGA3DCommandHandler)(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                       uint32_t fifo_start);

// One entry of the SVGA3D layer's command table, sorted by id. SUPPORTED
// is the FIFO statistics' class of the id.
typedef struct vmsvga3d_command_info_s {
    uint32_t id = 0;
    uint32_t supported = 0;
    VMSVGA3DCommandHandler handler = nullptr;
    const char *name = nullptr;
    VMSVGA3DCommandAction action = VMSVGA3D_COMMAND_STALL;
} vmsvga3d_command_info_s;

// The services the adapter uses of the SVGA3D layer and the host renderer,
// as one table: the build's own is the SVGA3D layer (vmsvga3d_layer); tests
// install a fake one with vmsvga3d_set_layer.
typedef struct VMSVGA3DLayerOps {
    // The layer serves guest-backed objects and command buffers, so the
    // adapter may advertise them.
    bool guest_backed = false;
    vmsvga3d_dxvk_s *(*dxvk_create)(uint32_t width, uint32_t height, bool debug,
                                    Error **errp) = nullptr;
    void (*dxvk_destroy)(vmsvga3d_dxvk_s *renderer) = nullptr;
    void (*dxvk_vb_ring_profile_capture)(vmsvga3d_dxvk_s *renderer, bool enabled,
                                         bool detail) = nullptr;
    void (*renderer_surface_renderer_set)(vmsvga_state_s *s, vmsvga3d_dxvk_s *renderer,
                                          bool evict) = nullptr;
    void (*shader_native_reset_all)(vmsvga_state_s *s) = nullptr;
    // Realize/unrealize bookkeeping of an existing 3D state (pending
    // queries unlinked with REASON, screen-target and present reset).
    void (*renderer_bookkeeping_reset)(vmsvga_state_s *s, const char *reason) = nullptr;
    void (*reset)(vmsvga_state_s *s) = nullptr;
    void (*command_buffer_discard)(vmsvga_state_s *s, bool publish_preempted,
                                   const char *reason) = nullptr;
    void (*command_buffer_drain)(vmsvga_state_s *s, const char *reason) = nullptr;
    void (*command_buffer_submit)(vmsvga_state_s *s, uint32_t command_low, uint32_t command_high,
                                  bool prepend) = nullptr;
    void (*command_buffer_bh)(void *opaque) = nullptr;
    void (*command_buffer_retry_timer)(void *opaque) = nullptr;
    void (*legacy_present_mode_quiesce_live)(vmsvga_state_s *s) = nullptr;
    void (*legacy_present_reset_live)(vmsvga_state_s *s) = nullptr;
    uint32_t (*get_devcap)(vmsvga_state_s *s, uint32_t index) = nullptr;
    // The protocol name of a device capability (indices 0 to 261), or
    // null when the layer has none for it.
    const char *(*devcap_name)(uint32_t index) = nullptr;
    bool (*fifo_command_impl)(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd, int32_t *len,
                              uint32_t fifo_start) = nullptr;
    bool (*screen_target_quiesce_live)(vmsvga_state_s *s) = nullptr;
    // The screen target's part of each display refresh (retired snapshots,
    // the front-end deferral's time-out, the flush of its dirty rectangles).
    bool (*screen_target_flush_live)(vmsvga_state_s *s) = nullptr;
    // Ends (VALID false) or arms for SID the screen hand-off coverage.
    void (*screen_handoff_coverage_reset_live)(vmsvga_state_s *s, uint32_t sid,
                                               bool valid) = nullptr;
    bool (*legacy_present_flush_live)(vmsvga_state_s *s) = nullptr;
    void (*legacy_present_snapshot_invalidate_live)(vmsvga_state_s *s) = nullptr;
    // Each display refresh's poll of the pending guest-backed queries,
    // after the FIFO run (null: there are none).
    void (*process_pending_gb_queries)(vmsvga_state_s *s) = nullptr;
    void (*gart_txn_flush)(vmsvga_state_s *s) = nullptr;
    // Guest-backed memory objects: the byte size of one (false when there
    // is none), and LEN of its bytes from OFFSET.
    bool (*mob_size)(vmsvga_state_s *s, uint32_t mobid, uint32_t *size) = nullptr;
    bool (*mob_read)(vmsvga_state_s *s, uint32_t mobid, uint32_t offset, void *dst,
                     uint32_t len) = nullptr;
    const vmsvga3d_command_info_s *commands = nullptr;
    size_t command_count = 0;
} VMSVGA3DLayerOps;

// The layer in use; the build's own unless a test replaced it.
const VMSVGA3DLayerOps *vmsvga3d_get_layer(void);
// Null restores the build's own layer.
void vmsvga3d_set_layer(const VMSVGA3DLayerOps *ops);
// The build's SVGA3D layer.
extern const VMSVGA3DLayerOps vmsvga3d_layer;

typedef struct vmsvga_damage_rect_s {
    uint32_t x = 0, y = 0, w = 0, h = 0;
} vmsvga_damage_rect_s;

typedef enum vmsvga_object_type_e {
    VMSVGA_OBJECT_BITMAP = 1,
    VMSVGA_OBJECT_PIXMAP = 2,
} vmsvga_object_type_e;

struct vmsvga_object_s {
    uint32_t type = 0;
    uint32_t width = 0, height = 0;
    uint32_t depth = 0;
    uint32_t stride = 0;
    size_t size = 0;
    uint8_t *data = nullptr;
};

typedef struct vmsvga_fifo_upload_s {
    bool active = false;
    bool discard = false;
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t total_words = 0;
    uint32_t received_words = 0;
} vmsvga_fifo_upload_s;

// A 2D object as the saved state carries it.
typedef struct vmsvga_object_migration_s {
    bool present = false;
    uint32_t type = 0, width = 0, height = 0, depth = 0, stride = 0;
    uint32_t data_size = 0;
    uint8_t *data = nullptr;
} vmsvga_object_migration_s;

// A cursor slot as the saved state carries it: the rendered image
// (PIXEL_COUNT words) and, for a kept definition (RAW), its masks.
typedef struct vmsvga_cursor_migration_s {
    bool present = false;
    uint32_t width = 0, height = 0;
    int32_t hot_x = 0, hot_y = 0;
    uint32_t pixel_count = 0;
    uint32_t *data = nullptr;
    bool raw = false;
    bool alpha = false;
    uint32_t and_mask_bpp = 0, xor_mask_bpp = 0;
    uint32_t and_size = 0, xor_size = 0;
    uint8_t *and_data = nullptr;
    uint8_t *xor_data = nullptr;
} vmsvga_cursor_migration_s;

// Running totals of the diagnostics (only counted while the gate is open).
typedef struct vmsvga_trace_counters_s {
    uint64_t fifo_runs = 0, fifo_empty_runs = 0;
    uint64_t fifo_cmds = 0, fifo_2d_cmds = 0, fifo_3d_cmds = 0;
    uint64_t fifo_updates = 0, fifo_surface_2d = 0, fifo_screen_blits = 0, fifo_gmr = 0;
    uint64_t fifo_fences = 0;
    uint64_t fifo_stalls = 0, fifo_prefilter_stalls = 0;
    uint64_t screen_defines = 0, screen_destroys = 0, gmrfb_defines = 0, gmrfb_to_screen = 0;
    uint64_t screen_to_gmrfb = 0, annotation_fills = 0, annotation_copies = 0;
    uint64_t surface_to_screen = 0;
    uint64_t sync_writes = 0, sync_fifo_busy_zero = 0, sync_fifo_busy_one = 0;
    uint64_t busy_reads = 0;
    uint64_t dirty_pages = 0, damage_rects = 0;
    uint64_t screen_readback_supersede = 0;
    uint32_t screen_readback_supersede_first_sid = 0, screen_readback_supersede_last_sid = 0;
    uint32_t screen_readback_supersede_sid_count = 0;
    uint32_t screen_readback_supersede_sid[4] = {};
    uint64_t screen_readback_supersede_sid_hits[4] = {};
    uint64_t screen_readback_supersede_other_sid = 0;
    uint32_t screen_readback_supersede_event_lines = 0;
} vmsvga_trace_counters_s;

// Commands by id, in order of first appearance.
typedef struct vmsvga_trace_cmd_counter_s {
    uint32_t cmd = 0;
    uint64_t count = 0;
} vmsvga_trace_cmd_counter_s;

inline constexpr uint32_t VMSVGA_TRACE_GMR2_MAX_PAGES = 16384;

typedef struct vmsvga_trace_devcap_s {
    uint32_t index = 0;
    uint32_t value = 0;
} vmsvga_trace_devcap_s;

struct vmsvga_state_s {
    // Palette registers.
    uint32_t svgapalettebase[768] = {};
    pixman_indexed_t indexed_palette = {};
    // Register file.
    uint32_t enable = 0;
    uint32_t config = 0;
    uint32_t index = 0;
    uint32_t scratch_size = 0;
    uint32_t new_width = 0;
    uint32_t new_height = 0;
    uint32_t new_depth = 0;
    // Committed mode.
    bool active_valid = false;
    uint32_t active_width = 0;
    uint32_t active_height = 0;
    uint32_t active_depth = 0;
    uint32_t active_stride = 0;
    // Register file continued.
    uint32_t num_gd = 0;
    uint32_t disp_prim = 0;
    uint32_t disp_x = 0;
    uint32_t disp_y = 0;
    uint32_t disp_width = 0;
    uint32_t disp_height = 0;
    uint32_t devcap_val = 0;
    uint32_t gmrdesc = 0;
    uint32_t gmrid = 0;
    uint32_t gmrpage = 0;
    uint32_t traces = 0;
    uint32_t cmd_low = 0;
    uint32_t cmd_high = 0;
    uint32_t cmd_prepend_low = 0;
    uint32_t cmd_prepend_high = 0;
    uint32_t guest = 0;
    uint32_t svgaid = 0;
    uint32_t thread = 0;
    // Read on other vCPU threads by the SYNC fast path; changed under the
    // BZL or the device lock.
    std::atomic<uint32_t> sync{0};
    // FIFO bottom half; command-buffer worker (SVGA3D layer).
    ZUVOBH *fifo_bh = nullptr;
    ZUVOBH *cb_bh = nullptr;
    ZUVOTimer *cb_retry_timer = nullptr;
    // Starts the queue a short while after the last submission, and the
    // time of the first submission it waits for (ns, virtual clock).
    ZUVOTimer *cb_start_timer = nullptr;
    int64_t cb_start_first_ns = 0;
    // Command buffers: two lists (prepended ones run first), the buffer
    // being executed or waiting for its retry, the queued count without
    // it, and the statistics.
    vmsvga_command_buffer_work_s *cb_prepend_head = nullptr;
    vmsvga_command_buffer_work_s *cb_prepend_tail = nullptr;
    vmsvga_command_buffer_work_s *cb_queue_head = nullptr;
    vmsvga_command_buffer_work_s *cb_queue_tail = nullptr;
    vmsvga_command_buffer_work_s *cb_active_work = nullptr;
    uint32_t cb_queue_count = 0;
    uint64_t cb_queue_drains = 0;
    uint32_t cb_queue_depth_max = 0;
    uint64_t cb_queue_sequence = 0;
    uint64_t cb_queue_submitted = 0;
    uint64_t cb_queue_executed = 0;
    uint64_t cb_queue_bytes = 0;
    bool cb_bh_running = false;
    bool cb_shadow_yield_allowed = false;
    // GART transaction (SVGA3D layer).
    bool gart_txn_batch_allowed = false;
    bool gart_txn_active = false;
    bool gart_iommu_dirty = false;
    uint32_t gart_txn_map_pages = 0;
    uint32_t gart_txn_unmap_pages = 0;
    // Command-buffer shadow journal (SVGA3D layer).
    bool cb_shadow_yield_pending = false;
    bool cb_screen_target_yield_pending = false;
    uint32_t cb_shadow_yield_sid = 0xFFFFFFFFu;
    uint32_t cb_shadow_yield_subresource = 0;
    // Keys (sid << 32) | subresource read back in the current packet.
    uint64_t *cb_shadow_journal = nullptr;
    uint32_t cb_shadow_journal_count = 0;
    uint32_t cb_shadow_journal_capacity = 0;
    uint32_t cb_shadow_exec_base_offset = 0;
    uint32_t cb_shadow_packet_offset = 0;
    bool cb_shadow_packet_valid = false;
    bool cb_shadow_packet_side_effect_done = false;
    bool cb_shadow_journal_oom = false;
    bool cb_yield_waiting = false;
    // FIFO bounds.
    uint32_t fifo_size = 0;
    uint32_t fifo_min = 0;
    uint32_t fifo_max = 0;
    uint32_t fifo_next = 0;
    uint32_t fifo_stop = 0;
    // Scratch buffers.
    uint8_t *cb_fifo_scratch = nullptr;
    size_t cb_fifo_scratch_capacity = 0;
    bool cb_fifo_scratch_in_use = false;
    // The guest's own FIFO words while a command buffer runs over the
    // temporary FIFO (null otherwise): fences are published there at once.
    uint32_t *cb_guest_fifo = nullptr;
    uint32_t cb_guest_fifo_size = 0;
    uint8_t *d3d_payload_scratch = nullptr;
    size_t d3d_payload_scratch_capacity = 0;
    bool d3d_payload_scratch_in_use = false;
    // Interrupts and display.
    uint32_t irq_mask = 0;
    uint32_t irq_status = 0;
    uint32_t display_id = 0;
    uint32_t pitchlock = 0;
    // Cursor registers and latched cursor.
    uint32_t cursor = 0;
    uint32_t cursor_x = 0;
    uint32_t cursor_y = 0;
    uint32_t cursor_on = 0;
    bool cursor_x_valid = false;
    bool cursor_y_valid = false;
    bool cursor_id_pending = false;
    bool mob_cursor_active = false;
    uint32_t active_cursor = 0;
    uint32_t active_cursor_x = 0;
    uint32_t active_cursor_y = 0;
    uint32_t active_cursor_on = 0;
    bool active_cursor_position_valid = false;
    // Fences and FIFO words.
    uint32_t fence = 0;
    uint32_t fence_goal = 0;
    uint32_t fc = 0;
    uint32_t ff = 0;
    uint32_t *fifo = nullptr;
    // Scratch registers.
    uint32_t scratch[VMSVGA_SCRATCH_SIZE] = {};
    // GMR table.
    vmsvga_gmr_s *gmrs[VMSVGA_MAX_GMRS] = {};
    // Pages held by all GMR records together, kept within the advertised
    // SVGA_REG_GMRS_MAX_PAGES.
    uint64_t gmr_total_pages = 0;
    // Screen object, hand-off, preseed, GMRFB and annotation.
    uint8_t *screen_base = nullptr;
    size_t screen_base_size = 0;
    uint8_t *screen_retired_base = nullptr;
    uint32_t screen_stride = 0;
    bool screen_direct_active = false;
    bool screen_defined = false;
    bool screen_backing_valid = false;
    bool screen_handoff_active = false;
    bool screen_frontend_deferred = false;
    uint32_t screen_backing_gmr_id = 0xFFFFFFFFu;
    uint32_t screen_backing_offset = 0;
    uint32_t screen_width = 0;
    uint32_t screen_height = 0;
    uint8_t *screen_direct_base = nullptr;
    size_t screen_direct_size = 0;
    uint32_t screen_direct_stride = 0;
    uint32_t screen_direct_sid = 0xFFFFFFFFu;
    // Names the attached source in diagnostics, which print no host
    // addresses: the count of attachments when it was attached.
    uint64_t screen_direct_serial = 0;
    uint64_t screen_direct_attachments = 0;
    bool screen_handoff_same_backing = false;
    uint32_t screen_clone_count = 0;
    uint32_t screen_handoff_hold_frames = 0;
    uint32_t screen_frontend_deferred_frames = 0;
    uint32_t screen_frontend_hold_frames = 0;
    uint32_t screen_backing_pitch = 0;
    bool screen_handoff_skipped_same_backing_full = false;
    uint32_t screen_flags = 0;
    int32_t screen_root_x = 0;
    int32_t screen_root_y = 0;
    // The last destroyed VRAM-backed screen that was on display.
    bool screen_destroyed_reuse_valid = false;
    uint32_t screen_destroyed_flags = 0;
    uint32_t screen_destroyed_width = 0;
    uint32_t screen_destroyed_height = 0;
    int32_t screen_destroyed_root_x = 0;
    int32_t screen_destroyed_root_y = 0;
    uint32_t screen_destroyed_backing_gmr_id = 0xFFFFFFFFu;
    uint32_t screen_destroyed_backing_offset = 0;
    uint32_t screen_destroyed_backing_pitch = 0;
    uint32_t screen_destroyed_clone_count = 0;
    // Preseed image: x8r8g8b8 at stride width x 4, used by the next seed.
    uint8_t *screen_preseed_base = nullptr;
    size_t screen_preseed_size = 0;
    uint32_t screen_preseed_width = 0;
    uint32_t screen_preseed_height = 0;
    uint32_t screen_preseed_stride = 0;
    bool gmrfb_defined = false;
    uint32_t gmrfb_gmr_id = 0xFFFFFFFFu;
    uint32_t gmrfb_offset = 0;
    uint32_t gmrfb_bytes_per_line = 0;
    uint32_t gmrfb_format = 0;
    uint32_t screen_annotation_type = 0;
    uint32_t screen_annotation_color = 0;
    int32_t screen_annotation_src_x = 0;
    int32_t screen_annotation_src_y = 0;
    uint32_t screen_annotation_src_id = 0xFFFFFFFFu;
    // 3D layer and host renderer.
    vmsvga3d_state_s *svga3d = nullptr;
    vmsvga3d_dxvk_s *dxvk = nullptr;
    // Options.
    bool debug = false;
    bool debug_log = false;
    bool debug_detail = false;
    bool enable_3d = true;
    // Whether realize installed this build's DX layer (unrealize removes
    // it then).
    bool dx_layer_owned = false;
    // Offers guest-backed objects and command buffers (x-guest-backed, on
    // by default; off gives the pre-guest-backed device).
    bool enable_guest_backed = false;
    // How long a waiting fetch of a host Direct3D 9 query asks the device
    // before the query fails (x-query-wait-ms).
    uint32_t query_wait_limit_ms = 1000;
    char *vgpu = nullptr;
    // Where each distinct DX shader's guest bytes are written as they are
    // bound (x-dx-shader-dump; null: nowhere), and what the writer keeps
    // (hw/display/svga3d/dx/shader_dump.cc).
    char *dx_shader_dump_dir = nullptr;
    struct VMSVGA3DShaderDump *dx_shader_dump = nullptr;
    vmsvga_vgpu_generation_e vgpu_generation = VMSVGA_VGPU_11;
    bool svga3d_capable = false;
    bool svga3d_dx_capable = false;
    // 2D objects and the FIFO upload.
    vmsvga_object_s *objects[VMSVGA_MAX_OBJECTS] = {};
    vmsvga_fifo_upload_s fifo_upload = {};
    // Cursor cache.
    ZUVOCursor *cursor_cache[VMSVGA_MAX_CURSORS] = {};
    vmsvga_cursor_source_s *cursor_source[VMSVGA_MAX_CURSORS] = {};
    ZUVOCursor *mob_cursor_cache = nullptr;
    vmsvga_cursor_source_s *mob_cursor_source = nullptr;
    // Migration records: empty between migrations; while saving they
    // borrow the live buffers, after a load they own what the loader made
    // until the post-load step hands it on or frees it.
    vmsvga_object_migration_s object_migration[VMSVGA_MAX_OBJECTS] = {};
    vmsvga_cursor_migration_s cursor_migration[VMSVGA_MAX_CURSORS] = {};
    vmsvga_cursor_migration_s mob_cursor_migration = {};
    // The records hold borrowed pointers: a save filled them and has not
    // emptied them yet (it ended early), so they are forgotten, not freed.
    bool migration_records_borrowed = false;
    uint32_t screen_base_migration_size = 0;
    // The stream's copy of sync (the live word is an atomic).
    uint32_t sync_migration = 0;
    // The guest-backed objects' records while they are saved or loaded
    // (null otherwise).
    vmsvga3d_gb_migration_s *gb_migration = nullptr;
    size_t object_bytes = 0;
    uint8_t *blit_scratch = nullptr;
    // Damage list.
    vmsvga_damage_rect_s damage[VMSVGA_DAMAGE_MAX] = {};
    uint32_t damage_count = 0;
    // Embedded VGA core.
    VGACommonState vga;
    // Flags.
    bool invalidated = false;
    bool svga_surface_bound = false;
    bool hidden = false;
    bool cursor_dirty = false;
    bool dirty_log_enabled = false;
    // Converted scan-out: a mode the console cannot show in place (a stride
    // or address off a 4-byte boundary, or a format no listener takes) is
    // shown through an own x8r8g8b8 surface that each update refreshes from
    // the source below.
    DisplaySurface *convert_surface = nullptr;
    const uint8_t *convert_source = nullptr;
    uint32_t convert_stride = 0;
    uint32_t convert_depth = 0;
    // Diagnostics.
    uint32_t trace_display_path = 0;
    vmsvga_trace_counters_s trace_now = {};
    vmsvga_trace_counters_s trace_last = {};
    vmsvga_trace_cmd_counter_s trace_cmd[256] = {};
    uint32_t trace_cmd_count = 0;
    vmsvga_trace_devcap_s trace_devcap[256] = {};
    uint32_t trace_devcap_count = 0;
    uint64_t trace_activity_seq = 0;
    uint64_t trace_frame_id = 0;
    uint64_t trace_last_report_seq = 0;
    int64_t trace_last_report_us = 0;
    uint64_t trace_key_reg_seen[2] = {};
    uint64_t trace_key_reg_write_seen[2] = {};
    uint32_t trace_key_reg_value[128] = {};
    uint32_t trace_key_reg_write_value[128] = {};
    bool trace_fifo_have_stall = false;
    uint32_t trace_fifo_last_stall_cmd = 0;
    uint32_t trace_fifo_last_stall_stop = 0;
    const char *trace_fifo_last_stall_stage = nullptr;
    uint64_t trace_fifo_stall_repeat = 0;
    uint32_t trace_3d_cmd_sample_count = 0;
    // GMR2 page monitor of region 1.
    uint32_t trace_gmr2_id = 0xFFFFFFFFu;
    uint32_t trace_gmr2_defined_pages = 0;
    uint32_t trace_gmr2_tracked_pages = 0;
    uint64_t *trace_gmr2_gpa = nullptr;
    uint32_t *trace_gmr2_page_hash = nullptr;
    uint8_t *trace_gmr2_page_hash_valid = nullptr;
    uint64_t trace_gmr2_samples = 0;
    uint64_t trace_gmr2_changes = 0;
    int64_t trace_gmr2_last_sample_us = 0;
    uint32_t trace_gmr2_last_hash = 0;
    bool trace_gmr2_hash_valid = false;
    uint32_t trace_gmr2_last_scanout_hash = 0;
    bool trace_gmr2_scanout_hash_valid = false;
    // VRAM statistics of the dirty scan for a screen shown from VRAM.
    uint64_t trace_bar1_dirty_scans = 0;
    uint32_t trace_bar1_last_hash = 0;
    bool trace_bar1_hash_valid = false;
    bool trace_bar1_change_seen = false;
    bool trace_bar1_dirty_seen = false;
    uint32_t trace_bar1_probe_slot = 0;
    uint64_t trace_bar1_probe_valid = 0;
    uint32_t trace_bar1_probe_hash[64] = {};
    // Legacy framebuffer updates of an unbacked screen seen by the capture.
    uint64_t trace_screen_updates = 0;
    // 3D version report.
    bool trace_3d_version_seen = false;
    uint32_t trace_last_guest_3d_hwversion = 0;
    uint32_t trace_last_host_3d_hwversion = 0;
    uint32_t trace_last_revised_3d_hwversion = 0;
    // FIFO RAM region.
    MemoryRegion fifo_ram;
    // Legacy VGA window.
    MemoryRegion legacy_vga_mem;
    uint8_t *legacy_vga_ptr = nullptr;
    uint32_t legacy_vga_size = 0;
    // Legacy hand-off.
    bool legacy_handoff_active = false;
    bool legacy_handoff_rebind = false;
    bool legacy_handoff_timeout_armed = false;
    uint32_t legacy_handoff_hold_frames = 0;
    // Device lock. bzl_released and device_lock_owned are read by threads
    // other than the holder: atomics with acquire/release.
    ZuvoMutex device_lock = {};
    bool device_lock_initialized = false;
    std::atomic<bool> device_lock_owned{false};
    std::atomic<bool> bzl_released{false};
    bool gbo_has_non_direct = false;
    bool fifo_stop_deferred = false;
    MemReentrancyGuard *reentrancy_guard = nullptr;
    bool saved_engaged_in_io = false;
    std::atomic<uint32_t> io_waiters{0};
};
static_assert(std::is_standard_layout_v<vmsvga_state_s>);

typedef struct pci_vmsvga_state_s pci_vmsvga_state_s;

typedef struct VMSVGAGartIOMMUMemoryRegion {
    IOMMUMemoryRegion parent_obj;
    pci_vmsvga_state_s *pci_vmsvga = nullptr;
} VMSVGAGartIOMMUMemoryRegion;

struct pci_vmsvga_state_s {
    PCIDevice parent_obj;
    vmsvga_state_s chip;
    MemoryRegion io_bar;
    MemoryRegion bar1;
    MemoryRegion bar1_vram;
    VMSVGAGartIOMMUMemoryRegion bar1_gart_iommu;
    AddressSpace bar1_vram_as = {};
    ZuvoSpin gart_iommu_lock = {};
    uint64_t *gart_iommu_gpas = nullptr;
    uint32_t gart_iommu_page_count = 0;
    bool bar1_gart_iommu_init = false;
    bool bar1_gart_iommu_attached = false;
    // The board creates the backdoor port after its display adapter: a
    // registration that found no port is tried again once the machine is
    // complete.
    Notifier vmport_retry = {};
    bool vmport_retry_armed = false;
};

// ---- Saved state ----
// "vmvga": the PCI function, then the adapter ("vmvga_internal").
extern const VMStateDescription vmstate_vmvga;
extern const VMStateDescription vmstate_vmvga_internal;
// The optional subsection with the guest-backed objects of an adapter
// without 3D.
extern const VMStateDescription vmstate_vmvga_guest_backed;
// Frees the guest-backed objects' records (nothing when there are none).
void vmsvga3d_gb_migration_free(vmsvga_state_s *s);
int vmsvga_pre_save(void *opaque);
int vmsvga_post_save(void *opaque);
int vmsvga_pre_load(void *opaque);
int vmsvga_post_load(void *opaque, int version_id);
// Frees every buffer the migration records hold and empties them.
void vmsvga_migration_buffers_clear(vmsvga_state_s *s);

#define VMWARE_SVGA(obj) OBJECT_CHECK(pci_vmsvga_state_s, (obj), TYPE_VMWARE_SVGA)

// The PCI instance that holds CHIP.
pci_vmsvga_state_s *vmsvga_pci_of(vmsvga_state_s *s);

// ---- Device (life cycle, capabilities, lock) ----
[[nodiscard]] bool vmsvga_vgpu_parse(const char *value, vmsvga_vgpu_generation_e *out);
uint32_t vmsvga_get_capabilities(vmsvga_state_s *s);
uint32_t vmsvga_get_cap2(vmsvga_state_s *s);
bool vmsvga_vgpu9_modern_3d_capable(vmsvga_state_s *s);
bool vmsvga_command_buffers_capable(vmsvga_state_s *s);
bool vmsvga_vmport_get_capabilities(void *opaque, uint32_t type, uint32_t *value);
void vmsvga_set_fifo_capabilities(vmsvga_state_s *s);
IOMMUTLBEntry vmsvga_gart_iommu_translate(IOMMUMemoryRegion *iommu_mr, hwaddr addr,
                                          IOMMUAccessFlags flag, int iommu_idx);
void vmsvga_io_lock(vmsvga_state_s *s);
void vmsvga_io_unlock(vmsvga_state_s *s);
// Whether the device lock is in use (the translator runs and realize made it).
bool vmsvga_device_lock_active(const vmsvga_state_s *s);

// ---- Register file ----
uint64_t vmsvga_io_read(void *opaque, hwaddr addr, unsigned size);
void vmsvga_io_write(void *opaque, hwaddr addr, uint64_t value, unsigned size);
uint32_t vmsvga_bytes_per_pixel(uint32_t depth);
// One row of N pixels of DEPTH (8, 15, 16, 24 or 32) as x8r8g8b8: 8 bpp
// through LUT's 256 palette entries, 15 and 16 bpp through its two byte
// tables (entries 0-255 for the low byte, 256-511 for the high one) in the
// per-pixel form. The row form takes 8 bpp two pixels at a time through
// PAIRS (vmsvga_palette_pairs_fill of LUT) when given, and 15 and 16 bpp
// sixteen at a time by shifts and multiplies.
void vmsvga_convert_row(const uint32_t *lut, const uint64_t *pairs, uint32_t depth,
                        const uint8_t *__restrict src, uint32_t *__restrict dst, uint32_t n);
// PAIRS[hi << 8 | lo] = LUT[hi] << 32 | LUT[lo], for the 65536 pairs of
// 8-bit pixels.
void vmsvga_palette_pairs_fill(const uint32_t *lut, uint64_t *pairs);
void vmsvga_convert_row_per_pixel(const uint32_t *lut, uint32_t depth,
                                  const uint8_t *__restrict src, uint32_t *__restrict dst,
                                  uint32_t n);
bool vmsvga_pending_pitch_valid(vmsvga_state_s *s, uint64_t pitch);
// The effective pitch of the pending mode; 0 when none results.
uint64_t vmsvga_pending_stride(vmsvga_state_s *s);
bool vmsvga_mode_valid(vmsvga_state_s *s);
bool vmsvga_pending_mode_valid(vmsvga_state_s *s);
bool vmsvga_try_commit_mode(vmsvga_state_s *s);
uint32_t vmsvga_framebuffer_size(vmsvga_state_s *s);
void vmsvga_palette_update_entry(vmsvga_state_s *s, uint32_t entry);
void vmsvga_palette_rebuild(vmsvga_state_s *s);
void vmsvga_update_irq(vmsvga_state_s *s);

// ---- FIFO words the registers use ----
uint32_t vmsvga_fifo_reg(vmsvga_state_s *s, uint32_t i);
void vmsvga_fifo_set_reg(vmsvga_state_s *s, uint32_t i, uint32_t v);
bool vmsvga_fifo_has_reg(vmsvga_state_s *s, uint32_t i);
void vmsvga_fifo_set_busy(vmsvga_state_s *s, uint32_t v);
bool vmsvga_fifo_bounds_consistent(vmsvga_state_s *s);
void vmsvga_fifo_discard_pending(vmsvga_state_s *s);
bool vmsvga_fifo_pending(vmsvga_state_s *s);

// ---- Legacy VGA shadow and the console operations ----
void vmsvga_legacy_vga_prime(vmsvga_state_s *s);
void vmsvga_legacy_vga_enter(vmsvga_state_s *s);
void vmsvga_legacy_vga_leave(vmsvga_state_s *s);
bool vmsvga_legacy_vga_size_valid(vmsvga_state_s *s);
uint64_t vmsvga_legacy_vga_read(void *opaque, hwaddr addr, unsigned size);
void vmsvga_legacy_vga_write(void *opaque, hwaddr addr, uint64_t value, unsigned size);
bool vmsvga_legacy_vga_gfx_update(vmsvga_state_s *s);
// The VGA core's picture and text dump, from the shadow while it is live
// (the picture only while VBE is off).
bool vmsvga_legacy_vga_render(vmsvga_state_s *s);
void vmsvga_legacy_vga_text_update(vmsvga_state_s *s, uint32_t *chardata);
void vmsvga_invalidate(vmsvga_state_s *s, const char *reason);
// The console's cursor: the built-in hidden one, at the latched position.
void vmsvga_console_hide_cursor(vmsvga_state_s *s);
extern const GraphicHwOps vmsvga_ops;

// ---- Diagnostics switches ----
extern std::atomic<uint32_t> vmvga_trace_debug_capture_devices;
static inline bool vmsvga_trace_enabled(void)
{
    return vmvga_trace_debug_capture_devices.load(std::memory_order_relaxed) != 0;
}
bool vmsvga_trace_detail_enabled(vmsvga_state_s *s);
// Adds the "debug", "debug-log" and "debug-detail" class properties.
void vmsvga_debug_properties_add(ObjectClass *klass);
// Prints one diagnostic line on standard error while the gate is open;
// inside a batch of this thread the line may be held and written out with
// others (at the batch's end, when the buffer fills, before a report or a
// log line, at a capture's stop and at exit).
void vmsvga_trace_line(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void vmsvga_trace_flush(void);
// The lines' formatter: as vsnprintf for %d, %u, %x, %s, %p and %% with the
// 0 flag, a width and the l, ll and z lengths; -1 for any other format or
// when ROOM is too small (the caller then formats with vsnprintf). Bytes of
// ROOM past the terminator may be overwritten.
int vmsvga_trace_format(char *dst, size_t room, const char *fmt, va_list ap);
void vmsvga_trace_batch_begin(void);
void vmsvga_trace_batch_end(void);
// Batches the lines of a scope, such as one FIFO run.
struct VmsvgaTraceBatch {
    VmsvgaTraceBatch() { vmsvga_trace_batch_begin(); }
    ~VmsvgaTraceBatch() { vmsvga_trace_batch_end(); }
    VmsvgaTraceBatch(const VmsvgaTraceBatch &) = delete;
    VmsvgaTraceBatch &operator=(const VmsvgaTraceBatch &) = delete;
};

// ---- SVGA3D layer and host renderer services (through the layer table) ----
void vmsvga3d_renderer_surface_renderer_set(vmsvga_state_s *s, vmsvga3d_dxvk_s *renderer,
                                            bool evict);
void vmsvga3d_shader_native_reset_all(vmsvga_state_s *s);
void vmsvga3d_reset(vmsvga_state_s *s);
void vmsvga3d_command_buffer_discard(vmsvga_state_s *s, bool publish_preempted, const char *reason);
void vmsvga3d_command_buffer_drain(vmsvga_state_s *s, const char *reason);
void vmsvga3d_command_buffer_submit(vmsvga_state_s *s, uint32_t command_low, uint32_t command_high,
                                    bool prepend);
void vmsvga3d_command_buffer_bh(void *opaque);
void vmsvga3d_command_buffer_retry_timer(void *opaque);
void vmsvga3d_legacy_present_mode_quiesce_live(vmsvga_state_s *s);
void vmsvga3d_legacy_present_reset_live(vmsvga_state_s *s);
uint32_t vmsvga3d_get_devcap(vmsvga_state_s *s, uint32_t index);
const char *vmsvga3d_devcap_name(uint32_t index);
bool vmsvga3d_fifo_command_impl(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd, int32_t *len,
                                uint32_t fifo_start);
bool vmsvga3d_screen_target_quiesce_live(vmsvga_state_s *s);
bool vmsvga3d_screen_target_flush_live(vmsvga_state_s *s);
void vmsvga3d_screen_handoff_coverage_reset_live(vmsvga_state_s *s, uint32_t sid, bool valid);
// The build's layer entries behind the two above.
bool vmsvga3d_layer_screen_target_flush_live(vmsvga_state_s *s);
void vmsvga3d_layer_screen_handoff_coverage_reset_live(vmsvga_state_s *s, uint32_t sid, bool valid);
bool vmsvga3d_legacy_present_flush_live(vmsvga_state_s *s);
void vmsvga3d_process_pending_gb_queries_live(vmsvga_state_s *s);
void vmsvga3d_legacy_present_snapshot_invalidate_live(vmsvga_state_s *s);
void vmsvga3d_gart_txn_flush(vmsvga_state_s *s);
// Waits, within a bound, for the DX queries ended so far to have their
// results in guest memory (before a fence passes).
void vmsvga3d_dx_finish_pending_queries_live(vmsvga_state_s *s, const char *source);
bool vmsvga3d_mob_size(vmsvga_state_s *s, uint32_t mobid, uint32_t *size);
bool vmsvga3d_mob_read(vmsvga_state_s *s, uint32_t mobid, uint32_t offset, void *dst, uint32_t len);
// The command table entry for CMD, or null.
const vmsvga3d_command_info_s *vmsvga3d_command_info(uint32_t cmd);
void vmsvga3d_renderer_realize(vmsvga_state_s *s);
void vmsvga3d_renderer_unrealize(vmsvga_state_s *s);
// The SVGA3D layer's DX table (hw/display/svga3d/svga3d.h): the adapter puts
// the build's own DX layer in place when it is realized.
typedef struct VMSVGA3DDXLayerOps VMSVGA3DDXLayerOps;
extern const VMSVGA3DDXLayerOps vmsvga3d_no_dx_layer;
const VMSVGA3DDXLayerOps *vmsvga3d_get_dx_layer(void);
// Null restores the build's own.
void vmsvga3d_set_dx_layer(const VMSVGA3DDXLayerOps *ops);
// The DX layer's table (DX offered to a guest whose renderer has Direct3D
// 11). The build's default stays the one without DX until draws exist.
extern const VMSVGA3DDXLayerOps vmsvga3d_dx_layer;
void vmsvga3d_dx_shader_dump_free(vmsvga_state_s *s);

// ---- FIFO ----
int32_t vmsvga_fifo_length(vmsvga_state_s *s);
uint32_t vmsvga_fifo_read_raw(vmsvga_state_s *s);
uint32_t vmsvga_fifo_read(vmsvga_state_s *s);
// Copies WORDS words out of the ring into DST, or skips them without one.
void vmsvga_fifo_read_raw_data(vmsvga_state_s *s, void *dst, uint32_t words);
void vmsvga_fifo_skip(vmsvga_state_s *s, uint32_t words);
void vmsvga_fifo_publish_stop(vmsvga_state_s *s);
// The command that starts at CMD_START goes back: the run ends there.
void vmsvga_fifo_put_back(vmsvga_state_s *s, uint32_t cmd_start, int32_t *len);
bool vmsvga3d_fifo_cmd_allows_bzl_release(vmsvga_state_s *s, uint32_t cmd);
bool vmsvga_bzl_release_begin(vmsvga_state_s *s);
void vmsvga_bzl_release_end(vmsvga_state_s *s);
bool vmsvga_fifo_reacquire_bzl(vmsvga_state_s *s, bool *dropped, int32_t *len);
void vmsvga_fifo_run_impl(vmsvga_state_s *s, uint32_t dx_context);
void vmsvga_fifo_run(vmsvga_state_s *s, uint32_t dx_context);
void vmsvga_fifo_bh(void *opaque);
void vmsvga_publish_fifo_registers(vmsvga_state_s *s);
// A row of the 2D command table (ids 0..47): the words the command needs
// from its id word on, and its handler, which consumes the command or puts
// it back. Rows without a handler put the command back; the rows of 31 and
// 32 send it to the SVGA3D layer.
typedef struct vmsvga_fifo_cmd_row_s {
    uint32_t words = 0;
    bool svga3d = false;
    void (*handler)(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *flags) = nullptr;
    // The screen commands name themselves in a reject line when they are
    // put back for want of words.
    const char *truncated = nullptr;
} vmsvga_fifo_cmd_row_s;
extern const std::array<vmsvga_fifo_cmd_row_s, 48> vmsvga_fifo_commands;

// ---- 2D objects and their upload ----
[[nodiscard]] bool vmsvga_object_layout(uint32_t type, uint32_t width, uint32_t height,
                                        uint32_t depth, uint32_t *stride, uint64_t *size);
vmsvga_object_s *vmsvga_object_create(vmsvga_state_s *s, uint32_t id, uint32_t type, uint32_t width,
                                      uint32_t height, uint32_t depth);
void vmsvga_object_destroy(vmsvga_object_s *o);
vmsvga_object_s *vmsvga_object_get(vmsvga_state_s *s, uint32_t id, uint32_t type);
void vmsvga_object_free(vmsvga_state_s *s, uint32_t id);
void vmsvga_objects_free(vmsvga_state_s *s);
void vmsvga_fifo_upload_reset(vmsvga_state_s *s);
void vmsvga_fifo_upload_begin(vmsvga_state_s *s, uint32_t type, uint32_t id, uint32_t width,
                              uint32_t height, uint32_t depth);
uint32_t vmsvga_fifo_upload_consume(vmsvga_state_s *s, uint32_t available);

// ---- Display refresh, scan-out, damage and VRAM dirty tracking ----
typedef enum vmsvga_display_path_e {
    VMSVGA_PATH_NONE = 0,
    VMSVGA_PATH_HIDDEN = 1,
    VMSVGA_PATH_SVGA = 2,
    VMSVGA_PATH_VGA = 3,
} vmsvga_display_path_e;
inline constexpr uint32_t VMSVGA_GMR_FRAMEBUFFER = 0xFFFFFFFEu;
bool vmsvga_update_display(void *opaque);
bool vmsvga_update_display_impl(vmsvga_state_s *s);
void vmsvga_invalidate_display(void *opaque);
void vmsvga_text_update(void *opaque, uint32_t *chardata);
pixman_format_code_t vmsvga_pixman_format(uint32_t depth);
void vmsvga_check_size(vmsvga_state_s *s);
bool vmsvga_effective_traces(vmsvga_state_s *s);
void vmsvga_damage_queue(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void vmsvga_damage_add(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void vmsvga_damage_add_mirror(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void vmsvga_damage_add_visible(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void vmsvga_damage_add_visible_mirror(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                      uint32_t h);
void vmsvga_damage_add_dirty(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void vmsvga_damage_flush(vmsvga_state_s *s);
void vmsvga_update_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void vmsvga_scan_vram_dirty(vmsvga_state_s *s, const vmsvga_damage_rect_s *explicit_damage,
                            uint32_t explicit_count);
void vmsvga_mark_vram_dirty_rect(vmsvga_state_s *s, uint64_t base_offset, uint32_t pitch,
                                 uint32_t bypp, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// The rectangle lies inside the committed mode (0 x 0 without one), each
// coordinate and size at most 8192.
bool vmsvga_verify_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// ---- Raster operations, rectangle fills and copies ----
// DST[i] = ROP(SRC[i], DST[i]) over LENGTH bytes, in 8-byte words then
// bytes, from the end when REVERSE; codes 5 and above 15 change nothing.
void vmsvga_rop_buffer(uint8_t *dst, const uint8_t *src, size_t length, uint32_t rop, bool reverse);
// The colour's BYPP bytes repeated (24-byte pattern) combined into DST,
// which starts on a pixel.
void vmsvga_rop_fill_buffer(uint8_t *dst, size_t length, uint32_t col, uint32_t bypp, uint32_t rop);
void vmsvga_rop_invert_buffer(uint8_t *dst, size_t length);
void vmsvga_rop_copy_inverted_buffer(uint8_t *dst, const uint8_t *src, size_t length, bool reverse);
// A solid ROP with colour C that leaves every pixel of depth BYPP unchanged.
bool vmsvga_solid_rop_is_noop(uint32_t rop, uint32_t c, uint32_t bypp);
bool vmsvga_verify_vram_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void vmsvga_mark_active_rect_dirty(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                   uint32_t h);
bool vmsvga_fill_rect(vmsvga_state_s *s, uint32_t c, uint32_t x, uint32_t y, uint32_t w,
                      uint32_t h);
bool vmsvga_copy_rect(vmsvga_state_s *s, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                      uint32_t w, uint32_t h);
bool vmsvga_rop_fill_rect(vmsvga_state_s *s, uint32_t c, uint32_t x, uint32_t y, uint32_t w,
                          uint32_t h, uint32_t rop);
bool vmsvga_rop_copy_rect(vmsvga_state_s *s, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                          uint32_t w, uint32_t h, uint32_t rop);

// DST filled with N bytes of colour C's BYPP low bytes (least significant
// first), repeated by doubling copies.
void vmsvga_fill_pattern(uint8_t *dst, size_t n, uint32_t c, uint32_t bypp);
// The adapter's 32 KiB row buffer, made on first use (null when it cannot
// be allocated).
uint8_t *vmsvga_blit_scratch(vmsvga_state_s *s);

// ---- 2D object blits ----
// Draws object ID of TYPE at (DST_X, DST_Y), tiled from the screen origin
// when PATTERN, else copied from (SRC_X, SRC_Y), through ROP. Refusals are
// reported on the diagnostic channel only.
void vmsvga_object_blit(vmsvga_state_s *s, uint32_t id, uint32_t type, bool pattern,
                        uint32_t src_x, uint32_t src_y, uint32_t dst_x, uint32_t dst_y,
                        uint32_t width, uint32_t height, uint32_t foreground, uint32_t background,
                        uint32_t rop);
bool vmsvga_pixmap_compatible(uint32_t object_depth, uint32_t screen_depth);
// Pixel X of a row of DEPTH-bit pixels ROW_BYTES long; bits past the row
// read as 0.
uint32_t vmsvga_object_pixel(const uint8_t *row, uint32_t row_bytes, uint32_t depth, uint32_t x);

// ---- VRAM surfaces ----
// A surface descriptor the guest wrote into VRAM, as loaded.
typedef struct vmsvga_surface_s {
    uint32_t descriptor_offset = 0;
    uint32_t bpp = 0, width = 0, height = 0, pitch = 0, data_offset = 0, bypp = 0;
} vmsvga_surface_s;

[[nodiscard]] bool vmsvga_surface_load(vmsvga_state_s *s, uint32_t offset, vmsvga_surface_s *surf);
void vmsvga_surface_dequeue(vmsvga_state_s *s, const vmsvga_surface_s *surf);
bool vmsvga_surface_rect_valid(const vmsvga_surface_s *surf, uint32_t x, uint32_t y, uint32_t w,
                               uint32_t h);
void vmsvga_surface_update_display(vmsvga_state_s *s, const vmsvga_surface_s *surf, uint32_t x,
                                   uint32_t y, uint32_t w, uint32_t h);
bool vmsvga_surface_fill(vmsvga_state_s *s, uint32_t color, uint32_t surface_offset, uint32_t x,
                         uint32_t y, uint32_t w, uint32_t h, uint32_t rop);
bool vmsvga_surface_copy(vmsvga_state_s *s, uint32_t src_surface_offset,
                         uint32_t dst_surface_offset, uint32_t src_x, uint32_t src_y,
                         uint32_t dst_x, uint32_t dst_y, uint32_t w, uint32_t h, uint32_t rop);
bool vmsvga_surface_alpha_blend(vmsvga_state_s *s, uint32_t src_surface_offset,
                                uint32_t dst_surface_offset, uint32_t src_x, uint32_t src_y,
                                uint32_t dst_x, uint32_t dst_y, uint32_t w, uint32_t h,
                                uint32_t blend_op, uint32_t flags, uint32_t param1,
                                uint32_t param2);
// a * b / 255 rounded to the nearest integer, for 8-bit values.
static inline uint32_t vmsvga_mul_u8(uint32_t a, uint32_t b)
{
    uint32_t t = a * b + 128;
    return (t + t / 256) / 256;
}

// Draws the glyph whose bits (PAYLOAD_WORDS words) follow at the FIFO's
// read position, clipped to the screen (and to the clip rectangle when
// CLIPPED), and consumes them in every case.
void vmsvga_draw_glyph(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       uint32_t foreground, uint32_t background, bool clipped, uint32_t clip_x,
                       uint32_t clip_y, uint32_t clip_w, uint32_t clip_h, uint32_t payload_words);

// ---- Screen object and hand-off ----
// The screen's storage, its stride and (when SIZE is given) its size in
// bytes; false when it has none.
bool vmsvga_screen_storage(vmsvga_state_s *s, uint8_t **data, uint32_t *stride,
                           size_t *size = nullptr);
bool vmsvga_legacy_handoff_arm(vmsvga_state_s *s);
// Arms the legacy hand-off's time-out (8 frames) when it is due.
void vmsvga_legacy_handoff_arm_timeout(vmsvga_state_s *s);
bool vmsvga_screen_handoff_present_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                        uint32_t h);
void vmsvga_screen_handoff_complete(vmsvga_state_s *s, const char *reason);
void vmsvga_legacy_handoff_present_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                        uint32_t h);
bool vmsvga_legacy_handoff_copy_rect(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                     uint32_t h);
// Replaces the host buffer by a WIDTH x HEIGHT one at STRIDE filled from the
// preseed image or SURFACE, scaled; black without either.
bool vmsvga_screen_handoff_seed(vmsvga_state_s *s, DisplaySurface *surface, uint32_t width,
                                uint32_t height, uint32_t stride);
void vmsvga_screen_handoff_mirror_to_backing(vmsvga_state_s *s, uint32_t x, uint32_t y,
                                             uint32_t w, uint32_t h);
bool vmsvga_screen_mirror_rect_is_zero(vmsvga_state_s *s, uint32_t w, uint32_t h, uint32_t y,
                                       uint32_t x);
bool vmsvga_screen_preseed_capture(vmsvga_state_s *s, DisplaySurface *surface, const char *reason);
bool vmsvga_screen_direct_attach(vmsvga_state_s *s, uint32_t sid, uint8_t *base, size_t size,
                                 uint32_t stride);
bool vmsvga_screen_direct_detach(vmsvga_state_s *s, const char *reason);
bool vmsvga_screen_direct_materialize(vmsvga_state_s *s, const char *reason);
// 32-bit FNV-1a over ROW_BYTES of each of HEIGHT rows STRIDE apart.
bool vmsvga_gmr_diag_hash_rows(const uint8_t *data, uint32_t stride, size_t row_bytes,
                               uint32_t height, uint32_t *hash_out);
// The FNV-1a offset basis, and HASH continued over N bytes at P.
constexpr uint32_t kVmsvgaDiagHashBasis = 0x811c9dc5u;
uint32_t vmsvga_diag_hash_step(uint32_t hash, const uint8_t *p, size_t n);
// Every diagnostic row hash goes through this; tests put a counting
// stand-in here to see that no hashing happens without a capture.
extern uint32_t (*vmsvga_diag_hash_update)(uint32_t hash, const uint8_t *p, size_t n);
// A host buffer or retired buffer the console no longer shows is freed.
void vmsvga_screen_free_unshown_buffers(vmsvga_state_s *s);
bool vmsvga_screen_update_from_legacy_gfb(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w,
                                          uint32_t h);

// ---- Hardware cursor ----
// A cursor definition as the FIFO parser fills it: the masks' sizes are in
// 32-bit words and the record owns both buffers.  An alpha cursor has AND
// depth 0, no AND mask and XOR depth 32 with width x height pixels.
typedef struct vmsvga_cursor_definition_s {
    uint32_t width = 0, height = 0;
    uint32_t id = 0;
    uint32_t hot_x = 0, hot_y = 0;
    uint32_t and_mask_bpp = 0, xor_mask_bpp = 0;
    uint32_t and_words = 0, xor_words = 0;
    uint8_t *and_mask = nullptr;
    uint8_t *xor_mask = nullptr;
} vmsvga_cursor_definition_s;

// A kept definition, rendered again after a palette change or a load;
// sizes in bytes.
struct vmsvga_cursor_source_s {
    bool alpha = false;
    uint32_t width = 0, height = 0;
    uint32_t hot_x = 0, hot_y = 0;
    uint32_t and_mask_bpp = 0, xor_mask_bpp = 0;
    uint32_t and_size = 0, xor_size = 0;
    uint8_t *and_data = nullptr;
    uint8_t *xor_data = nullptr;
};

inline constexpr uint32_t VMSVGA_CURSOR_MAX_DIMENSION = 512;
inline constexpr uint32_t VMSVGA_CURSOR_MOB_MAX_BYTES = 0x200020;

bool vmsvga_cursor_bpp_supported(uint32_t bpp);
// Bytes of one mask row: whole 32-bit words, depth 15 counted as 16.
uint32_t vmsvga_cursor_row_bytes(uint32_t width, uint32_t bpp);
void vmsvga_cursor_definition_clear(vmsvga_cursor_definition_s *def);
void vmsvga_cursor_source_free(vmsvga_cursor_source_s *src);
uint32_t vmsvga_cursor_color(const uint32_t *palette, const uint8_t *data, uint32_t row_bytes,
                             uint32_t bpp, uint32_t x, uint32_t y);
void vmsvga_cursor_define(vmsvga_state_s *s, vmsvga_cursor_definition_s *def);
void vmsvga_rgba_cursor_define(vmsvga_state_s *s, vmsvga_cursor_definition_s *def);
bool vmsvga_cursor_render_source(vmsvga_state_s *s, uint32_t id);
bool vmsvga_cursor_mob_render_source(vmsvga_state_s *s);
// The console's cursor for the latched slot: its image, else the arrow.
void vmsvga_cursor_select(vmsvga_state_s *s);
void cursor_update_from_fifo(vmsvga_state_s *s);
void vmsvga_cursor_apply(vmsvga_state_s *s);
// A CURSOR_ON write (the value already stored in cursor_on).
void vmsvga_cursor_latch(vmsvga_state_s *s);
void vmsvga_cursor_palette_changed(vmsvga_state_s *s);
void vmsvga_cursor_define_from_mob(vmsvga_state_s *s, uint32_t mobid);
void vmsvga_cursors_free(vmsvga_state_s *s);

// ---- Guest memory regions ----
// The largest GMR in pages, and the pages all GMRs may hold together.
inline constexpr uint32_t VMSVGA_GMR_MAX_PAGES = 0xFFFFFu;
inline constexpr uint32_t VMSVGA_GMR_TOTAL_PAGES = 0x100000u;
inline constexpr uint32_t VMSVGA_GMR_NONE = 0xFFFFFFFFu;
inline constexpr uint64_t VMSVGA_GMR_PAGE_UNMAPPED = ~uint64_t(0);
typedef struct vmsvga_gmr_run_s {
    uint64_t gpa;
    uint32_t num_pages;
} vmsvga_gmr_run_s;
struct vmsvga_gmr_s {
    vmsvga_gmr_run_s *runs;
    uint32_t num_runs;
    uint64_t num_pages;
    uint32_t max_pages;
    uint64_t *page_gpas;
};
// The record of a GMR defined with no pages; shared, never freed.
extern vmsvga_gmr_s vmsvga_gmr_empty;
// The byte size of GMR ID (VRAM for VMSVGA_GMR_FRAMEBUFFER); false when
// the id names nothing.
bool vmsvga_gmr_size(vmsvga_state_s *s, uint32_t gmr_id, uint64_t *size);
bool vmsvga_gmr_validate_range(vmsvga_state_s *s, uint32_t gmr_id, uint32_t offset, size_t size);
bool vmsvga_gmr_transfer(vmsvga_state_s *s, uint32_t gmr_id, uint32_t offset,
                         const void *src_buffer, void *dst_buffer, size_t size, bool write_to_gmr);
bool vmsvga_gmr_read(vmsvga_state_s *s, uint32_t gmr_id, uint32_t offset, void *buffer, size_t size);
bool vmsvga_gmr_write(vmsvga_state_s *s, uint32_t gmr_id, uint32_t offset, const void *buffer,
                      size_t size);
// SVGA_CMD_DEFINE_GMR2; false when the arguments are refused.
bool vmsvga_gmr_define2(vmsvga_state_s *s, uint32_t gmr_id, uint32_t pages);
// SVGA_CMD_REMAP_GMR2 with the FIFO read position at its payload.
bool vmsvga_gmr_remap2(vmsvga_state_s *s, uint32_t gmr_id, uint32_t flags, uint32_t offset_pages,
                       uint32_t num_pages);
void vmsvga_trace_gmr2_define(vmsvga_state_s *s, uint32_t gmr_id, uint32_t pages);
void vmsvga_trace_gmr2_remap(vmsvga_state_s *s, uint32_t gmr_id, uint32_t flags, uint32_t offset,
                             uint32_t pages);

// ---- Screen object and GMRFB ----
// A GMRFB format word: bits per pixel, depth and bytes per pixel; false
// for a format the blits do not take.
bool vmsvga_screen_format_decode(uint32_t value, uint32_t *bpp, uint32_t *depth,
                                 uint32_t *bytes_per_pixel);
typedef struct SVGASignedRect {
    int32_t left, top, right, bottom;
} SVGASignedRect;
typedef struct SVGASignedPoint {
    int32_t x, y;
} SVGASignedPoint;
bool vmsvga_screen_base_resize(vmsvga_state_s *s, uint32_t width, uint32_t height, uint32_t stride);
bool vmsvga_screen_base_layer_storage(vmsvga_state_s *s, uint8_t **base, size_t *size,
                                      uint32_t *stride);
bool vmsvga_screen_gmrfb_row_offset(vmsvga_state_s *s, int32_t x, int32_t y, uint32_t width,
                                    uint32_t bypp, uint32_t *offset, size_t *row_bytes);
void vmsvga_screen_gmrfb_to_bgrx(uint8_t *dst, const uint8_t *src, uint32_t pixels, uint32_t bpp,
                                 uint32_t depth);
bool vmsvga_screen_blit_gmrfb_to_screen(vmsvga_state_s *s, const SVGASignedPoint *src_origin,
                                        const SVGASignedRect *dest_rect, uint32_t dest_screen_id);
bool vmsvga_screen_blit_screen_to_gmrfb(vmsvga_state_s *s, const SVGASignedPoint *dest_origin,
                                        const SVGASignedRect *src_rect, uint32_t src_screen_id);
bool vmsvga_screen_define(vmsvga_state_s *s, uint32_t id, uint32_t flags, uint32_t width,
                          uint32_t height, int32_t root_x, int32_t root_y, bool backing_present,
                          uint32_t backing_gmr_id, uint32_t backing_offset, uint32_t backing_pitch,
                          uint32_t clone_count, bool defer_frontend);
bool vmsvga_screen_destroy(vmsvga_state_s *s, uint32_t screen_id);

// ---- Work of later steps, called from here (each does its part) ----
void vmsvga_set_dirty_log(vmsvga_state_s *s, bool enable);
void vmsvga_update_dirty_log(vmsvga_state_s *s);
void vmsvga_gmr_descriptor_write(vmsvga_state_s *s, uint32_t value);
void vmsvga_gmrs_free(vmsvga_state_s *s);
void vmsvga_screen_reset(vmsvga_state_s *s);
void vmsvga_trace_reset(vmsvga_state_s *s);
void vmsvga_trace_fifo_record(vmsvga_state_s *s, uint32_t cmd, bool is3d, bool supported3d);
void vmsvga_trace_final_report(vmsvga_state_s *s, const char *reason);
void vmsvga_trace_resource_snapshot(vmsvga_state_s *s, const char *reason);
void vmsvga_trace_vga_state(vmsvga_state_s *s, const char *reason);
void vmsvga_trace_gmr2_clear(vmsvga_state_s *s);
const char *vmsvga_trace_fifo_cmd_name(uint32_t cmd);
void vmsvga_trace_flight_report(vmsvga_state_s *s, const char *reason, bool force);
void vmsvga_trace_frontend_snapshot(vmsvga_state_s *s, const char *phase);
void vmsvga_trace_frame_boundary(vmsvga_state_s *s, const char *kind, uint32_t sid);
void vmsvga_trace_screen_readback_supersede(vmsvga_state_s *s, uint32_t old_sid);
uint64_t vmsvga_trace_event_sequence(vmsvga_state_s *s);
uint64_t vmsvga_trace_frame_id(vmsvga_state_s *s);
// The refresh's diagnostic tail: a once-a-second sample of GMR2 region 1's
// pages and the scan-out, and the 3D hardware versions when they change.
void vmsvga_trace_gmr2_sample(vmsvga_state_s *s);
void vmsvga_trace_3d_versions(vmsvga_state_s *s);
// What a dirty scan of a screen shown from VRAM found: the dirty pages of
// the visible range [BASE, BASE + SIZE) and of the whole VRAM (SNAP covers
// all of it); prints the probe and whole-VRAM lines as they are due.
typedef struct vmsvga_trace_bar1_scan_s {
    uint32_t visible_pages = 0;
    uint64_t visible_first = 0, visible_last = 0;
    uint64_t base = 0, size = 0;
    uint32_t damage_before = 0;
} vmsvga_trace_bar1_scan_s;
void vmsvga_trace_bar1_scan(vmsvga_state_s *s, DirtyBitmapSnapshot *snap,
                            const vmsvga_trace_bar1_scan_s *scan);
const char *vmsvga_trace_reg_name(uint32_t index);
