// The SVGA3D layer's services as this build has them: a layer without 3D
// state or renderer. Each answer is the one the layer gives in that state
// (no device capabilities, no command handled, nothing to quiesce); the
// adapter reaches all of them through one table, which tests replace with a
// fake layer.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "system/system.h"
#include "util/error.h"

#include <algorithm>
#include <cstdlib>

// Routes the adapter's SVGA3D calls through current_layer, a pointer to a table of functions that
// starts at the stub table and is swapped by vmsvga3d_set_layer. The wrappers read that pointer at
// call time, so a swap takes effect with the next call. The renderer's life cycle is built on the
// wrappers: realize first tears down what is there, then creates a renderer and, if it is ready,
// publishes it in s->dxvk and sets the capability flags. Unrealize runs the same teardown, which
// leaves s->dxvk null and both flags false.
vmsvga3d_dxvk_s *vmsvga3d_dxvk_seam_create(uint32_t width, uint32_t height, bool debug,
                                           Error **errp);
void vmsvga3d_dxvk_seam_destroy(vmsvga3d_dxvk_s *renderer);
void vmsvga3d_dxvk_seam_vb_ring_profile_capture(vmsvga3d_dxvk_s *renderer, bool enabled,
                                                bool detail);

namespace
{
void nothing(vmsvga_state_s *) {}
void nothing_reason(vmsvga_state_s *, const char *) {}
void nothing_opaque(void *) {}
void no_renderer_set(vmsvga_state_s *, vmsvga3d_dxvk_s *, bool) {}
void no_discard(vmsvga_state_s *, bool, const char *) {}
void no_submit(vmsvga_state_s *, uint32_t, uint32_t, bool) {}
uint32_t no_devcap(vmsvga_state_s *, uint32_t)
{
    return 0;
}
// The capability names belong to the SVGA3D layer's tables, which this
// build does not have.
const char *no_devcap_name(uint32_t)
{
    return nullptr;
}
bool no_command(vmsvga_state_s *, uint32_t, uint32_t, int32_t *, uint32_t)
{
    return false;
}
bool quiesced(vmsvga_state_s *)
{
    // True, unlike the other bool stubs: with no 3D work outstanding, the quiesce is complete as
    // soon as it is asked for.
    return true;
}
bool nothing_presented(vmsvga_state_s *)
{
    return false;
}
bool no_mob(vmsvga_state_s *, uint32_t, uint32_t *)
{
    // Refuses without writing the size, so a caller may read it only after a true answer.
    return false;
}
bool no_mob_read(vmsvga_state_s *, uint32_t, uint32_t, void *, uint32_t)
{
    return false;
}

// The address of the table is a constant, so this pointer is set before any constructor runs,
// although the table is defined further down.
const VMSVGA3DLayerOps *current_layer = &vmsvga3d_seam_layer;
} // namespace

// C++ accepts designated initialisers only in declaration order, so a new entry goes where its
// member stands in the struct. The wrappers test devcap_name, mob_size, mob_read and commands for
// null; the other function entries are called untested, so a replacement table has to fill them.
const VMSVGA3DLayerOps vmsvga3d_seam_layer = {
    .guest_backed = false,
    .dxvk_create = vmsvga3d_dxvk_seam_create,
    .dxvk_destroy = vmsvga3d_dxvk_seam_destroy,
    .dxvk_vb_ring_profile_capture = vmsvga3d_dxvk_seam_vb_ring_profile_capture,
    .renderer_surface_renderer_set = no_renderer_set,
    .shader_native_reset_all = nothing,
    .renderer_bookkeeping_reset = nothing_reason,
    .reset = nothing,
    .command_buffer_discard = no_discard,
    .command_buffer_drain = nothing_reason,
    .command_buffer_submit = no_submit,
    .command_buffer_bh = nothing_opaque,
    .command_buffer_retry_timer = nothing_opaque,
    .legacy_present_mode_quiesce_live = nothing,
    .legacy_present_reset_live = nothing,
    .get_devcap = no_devcap,
    .devcap_name = no_devcap_name,
    .fifo_command_impl = no_command,
    .screen_target_quiesce_live = quiesced,
    .legacy_present_flush_live = nothing_presented,
    .legacy_present_snapshot_invalidate_live = nothing,
    .gart_txn_flush = nothing,
    .mob_size = no_mob,
    .mob_read = no_mob_read,
    .commands = nullptr,
    .command_count = 0,
};

const VMSVGA3DLayerOps *vmsvga3d_get_layer(void)
{
    return current_layer;
}

void vmsvga3d_set_layer(const VMSVGA3DLayerOps *ops)
{
    // Null restores the stub table, so current_layer is never null. The table is not copied and
    // has to outlive its use here. A renderer is destroyed through the table that is current at
    // that moment, so swap back only after destroying what a table created.
    current_layer = ops ? ops : &vmsvga3d_seam_layer;
}

vmsvga3d_dxvk_s *vmsvga3d_dxvk_create(uint32_t width, uint32_t height, bool debug, Error **errp)
{
    return current_layer->dxvk_create(width, height, debug, errp);
}
void vmsvga3d_dxvk_destroy(vmsvga3d_dxvk_s *renderer)
{
    // Null is accepted here so that teardown and the failure path of realize can call this without
    // a test of their own.
    if (renderer) {
        current_layer->dxvk_destroy(renderer);
    }
}
void vmsvga3d_dxvk_vb_ring_profile_capture(vmsvga3d_dxvk_s *renderer, bool enabled, bool detail)
{
    if (renderer) {
        current_layer->dxvk_vb_ring_profile_capture(renderer, enabled, detail);
    }
}
void vmsvga3d_renderer_surface_renderer_set(vmsvga_state_s *s, vmsvga3d_dxvk_s *renderer,
                                            bool evict)
{
    current_layer->renderer_surface_renderer_set(s, renderer, evict);
}
void vmsvga3d_shader_native_reset_all(vmsvga_state_s *s)
{
    current_layer->shader_native_reset_all(s);
}
void vmsvga3d_reset(vmsvga_state_s *s)
{
    current_layer->reset(s);
}
void vmsvga3d_command_buffer_discard(vmsvga_state_s *s, bool publish_preempted, const char *reason)
{
    current_layer->command_buffer_discard(s, publish_preempted, reason);
}
void vmsvga3d_command_buffer_drain(vmsvga_state_s *s, const char *reason)
{
    current_layer->command_buffer_drain(s, reason);
}
void vmsvga3d_command_buffer_submit(vmsvga_state_s *s, uint32_t command_low, uint32_t command_high,
                                    bool prepend)
{
    current_layer->command_buffer_submit(s, command_low, command_high, prepend);
}
void vmsvga3d_command_buffer_bh(void *opaque)
{
    current_layer->command_buffer_bh(opaque);
}
void vmsvga3d_command_buffer_retry_timer(void *opaque)
{
    current_layer->command_buffer_retry_timer(opaque);
}
void vmsvga3d_legacy_present_mode_quiesce_live(vmsvga_state_s *s)
{
    current_layer->legacy_present_mode_quiesce_live(s);
}
void vmsvga3d_legacy_present_reset_live(vmsvga_state_s *s)
{
    current_layer->legacy_present_reset_live(s);
}
uint32_t vmsvga3d_get_devcap(vmsvga_state_s *s, uint32_t index)
{
    return current_layer->get_devcap(s, index);
}
const char *vmsvga3d_devcap_name(uint32_t index)
{
    // The bound is inclusive: index 261 still reaches the table, 262 gives null without a call.
    // Null therefore means either an index out of range or a layer without a name for it.
    return index <= 261 && current_layer->devcap_name ? current_layer->devcap_name(index) : nullptr;
}
bool vmsvga3d_fifo_command_impl(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd, int32_t *len,
                                uint32_t fifo_start)
{
    return current_layer->fifo_command_impl(s, dx_context, cmd, len, fifo_start);
}
bool vmsvga3d_screen_target_quiesce_live(vmsvga_state_s *s)
{
    return current_layer->screen_target_quiesce_live(s);
}
bool vmsvga3d_legacy_present_flush_live(vmsvga_state_s *s)
{
    return current_layer->legacy_present_flush_live(s);
}
void vmsvga3d_legacy_present_snapshot_invalidate_live(vmsvga_state_s *s)
{
    current_layer->legacy_present_snapshot_invalidate_live(s);
}
void vmsvga3d_gart_txn_flush(vmsvga_state_s *s)
{
    current_layer->gart_txn_flush(s);
}

bool vmsvga3d_mob_size(vmsvga_state_s *s, uint32_t mobid, uint32_t *size)
{
    return current_layer->mob_size && current_layer->mob_size(s, mobid, size);
}

bool vmsvga3d_mob_read(vmsvga_state_s *s, uint32_t mobid, uint32_t offset, void *dst, uint32_t len)
{
    return current_layer->mob_read && current_layer->mob_read(s, mobid, offset, dst, len);
}

const vmsvga3d_command_info_s *vmsvga3d_command_info(uint32_t cmd)
{
    const vmsvga3d_command_info_s *begin = current_layer->commands;
    // A null table means no command is known, whatever command_count says.
    if (!begin) {
        return nullptr;
    }
    const vmsvga3d_command_info_s *end = begin + current_layer->command_count;
    // The binary search needs the rows in ascending id order; a row out of place could be missed.
    // It finds the first row whose id is not below cmd.
    const vmsvga3d_command_info_s *it = std::lower_bound(
        begin, end, cmd, [](const vmsvga3d_command_info_s &e, uint32_t id) { return e.id < id; });
    // That row may belong to a larger id. With ids 3, 7 and 9, cmd 8 stops at 9 and gives null,
    // cmd 10 stops at the end and gives null, and cmd 7 gives its row.
    return it != end && it->id == cmd ? it : nullptr;
}

// The 3D start-up inside realize, and its tear-down.
namespace
{
// Can run repeatedly: once s->dxvk is null, the destroy step does nothing. The reason text goes
// only to the bookkeeping reset.
void renderer_teardown(vmsvga_state_s *s, const char *reason)
{
    if (s->svga3d) {
        current_layer->renderer_bookkeeping_reset(s, reason);
    }
    s->svga3d_capable = false;
    s->svga3d_dx_capable = false;
    // The surfaces are detached, with evict set, and the native shaders reset while the renderer
    // still exists; the destroy below has to come last.
    vmsvga3d_renderer_surface_renderer_set(s, nullptr, true);
    vmsvga3d_shader_native_reset_all(s);
    vmsvga3d_dxvk_destroy(s->dxvk);
    s->dxvk = nullptr;
}
} // namespace

void vmsvga3d_renderer_realize(vmsvga_state_s *s)
{
    // Starting from a torn-down state keeps a second realize from losing the previous renderer,
    // and leaves the flags false on each early return below.
    renderer_teardown(s, "renderer-realize");
    if (!s->enable_3d) {
        return;
    }
    // Without an active display, 3D starts only in debug mode or when the environment variable is
    // present; g_getenv gives a non-null result even for an empty value.
    if (!display_backend_active && !s->debug && !g_getenv("OMBRIX_3D_HEADLESS")) {
        return;
    }
    // With no valid mode yet, the renderer is created with a size of 0 by 0.
    uint32_t width = s->active_valid ? s->active_width : 0;
    uint32_t height = s->active_valid ? s->active_height : 0;
    Error *err = nullptr;
    vmsvga3d_dxvk_s *renderer = vmsvga3d_dxvk_create(width, height, s->debug, &err);
    // A renderer can come back without being ready; it is then treated as a failure and destroyed
    // below.
    if (renderer && renderer->ready) {
        error_free(err);
        s->dxvk = renderer;
        vmsvga3d_dxvk_vb_ring_profile_capture(renderer, s->debug_log, s->debug_detail);
        // Attaches the surfaces without evicting, the counterpart of the null renderer with evict
        // set in teardown.
        vmsvga3d_renderer_surface_renderer_set(s, renderer, false);
        s->svga3d_capable = true;
        // DX is a separate step: the renderer can be ready for 3D while this flag stays false.
        s->svga3d_dx_capable = renderer->d3d11_ready;
        return;
    }
    vmsvga3d_dxvk_destroy(renderer);
    fprintf(stderr,
            "VMVGA: warning: 3D acceleration was requested, but DXVK initialization failed: %s\n",
            err ? error_get_pretty(err) : "unknown error");
    error_free(err);
    // In debug mode the first attempt already ran with diagnostics, so a second one would add
    // nothing.
    if (!s->debug) {
        fprintf(stderr, "VMVGA: retrying DXVK initialization with diagnostics enabled:\n");
        Error *retry_err = nullptr;
        // The retry is made for its diagnostic output alone: its renderer is destroyed at once
        // even if it is ready, and the adapter stays without 3D.
        vmsvga3d_dxvk_destroy(vmsvga3d_dxvk_create(width, height, true, &retry_err));
        error_free(retry_err);
    }
}

void vmsvga3d_renderer_unrealize(vmsvga_state_s *s)
{
    renderer_teardown(s, "renderer-unrealize");
}
