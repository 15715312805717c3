// The host 3D renderer's table and the calls the SVGA3D layer makes through
// it. This build has no renderer: creation fails with a clear error, so the
// adapter runs as a 2D device; every readiness test is false, every
// qualification reports nothing supported and no host surface is made.
#include "util/osdep.h"
#include "hw/display/vmware_vga_renderer.h"
#include "util/error.h"

#include <glib.h>

namespace
{
// Sends renderer calls through the table in current, which starts at the one without a renderer
// and is replaced by vmsvga3d_set_renderer. Many wrappers test the renderer or host first and
// answer 0, false or null themselves; others pass their arguments straight on. Surfaces that
// belong to a renderer form a doubly linked list headed by renderer->surfaces, and a surface is on
// it exactly while its own renderer field is set by link and not yet cleared by unlink. The screen
// readback calls at the end treat a null table entry as having nothing to offer and clear their
// outputs before any test.
VMSVGA3DDxvk *no_create(uint32_t, uint32_t, bool, Error **errp)
{
    error_setg(errp, "3D acceleration is not available in this build");
    return nullptr;
}
void no_destroy(VMSVGA3DDxvk *) {}
void no_profile(VMSVGA3DDxvk *, bool, bool) {}
bool not_ready(VMSVGA3DDxvk *)
{
    return false;
}
void no_sequence(VMSVGA3DDxvk *, uint64_t) {}
void no_reset(VMSVGA3DDxvk *) {}
void no_reset_objects(VMSVGA3DDxvk *, bool) {}
uint32_t no_d3d9_caps(VMSVGA3DDxvk *, uint32_t, uint32_t)
{
    // No bits means no capability of the format was confirmed, whichever ones were asked about.
    return 0;
}
uint32_t no_d3d11_caps(VMSVGA3DDxvk *, uint32_t, bool, uint32_t)
{
    return 0;
}
bool no_multisample(VMSVGA3DDxvk *, uint32_t)
{
    return false;
}
uint32_t no_forced_samples(VMSVGA3DDxvk *)
{
    return 0;
}
uint32_t no_d3d9_format(uint32_t)
{
    return 0;
}
VMSVGA3DDxvkSurface *no_surface(VMSVGA3DDxvk *, uint32_t)
{
    return nullptr;
}
void no_evict(VMSVGA3DDxvkSurface *) {}
// A record can outlive the renderer that made it (the layer detaches it);
// all there is to free is the record.
void plain_destroy(VMSVGA3DDxvkSurface *host)
{
    // Has to come before the free: neighbours in the list, or the list head, would otherwise keep
    // pointing at released memory.
    vmsvga3d_dxvk_surface_unlink(host);
    // Pairs with GLib allocation, so a renderer whose records are made in another way needs its
    // own surface_destroy.
    g_free(host);
}
void plain_set_renderer(VMSVGA3DDxvkSurface *host, VMSVGA3DDxvk *renderer)
{
    // The surface leaves its old list first, because linking overwrites prev and next and would
    // leave the old neighbours pointing at it.
    vmsvga3d_dxvk_surface_unlink(host);
    // With a null renderer the surface simply stays detached: the record lives on and can be
    // linked to another renderer later.
    if (renderer) {
        vmsvga3d_dxvk_surface_link(renderer, host);
    }
}
bool no_flush(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *, const uint8_t *, size_t, bool,
              VMSVGA3DDxvkBufferFlushReason, uint32_t)
{
    return false;
}
void no_views(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *, VMSVGA3DDxvkViewVisitor, void *) {}
bool no_surface_info(vmsvga_state_s *, const VMSVGA3DSurface *, VMSVGA3DD3D9RuntimeSurfaceInfo *)
{
    return false;
}
void no_legacy_evict(vmsvga_state_s *, VMSVGA3DSurface *) {}
VMSVGA3DD3D9AccelResult no_d3d9_readback(vmsvga_state_s *, VMSVGA3DSurface *, uint32_t)
{
    // A result of its own type, not a bool: it says that the accelerated path is not there.
    return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
}
VMSVGA3DDxvkAsyncReadbackResult no_async_readback(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *, uint32_t,
                                                  uint8_t *, uint32_t, uint32_t, uint32_t, uint32_t,
                                                  uint32_t)
{
    return VMSVGA3D_DXVK_ASYNC_READBACK_FAILED;
}
bool no_box_readback(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *, uint32_t, const VMSVGA3DD3D10Box *,
                     uint8_t *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return false;
}
void no_release(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *) {}
uint32_t no_invalidate(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *)
{
    return 0;
}

// Holds only the address of the table defined below, which is known before any constructor runs.
const VMSVGA3DRendererOps *current = &vmsvga3d_no_renderer;
} // namespace

// Two entries do real work even here, surface_destroy and surface_set_renderer, because records
// still have to leave their list and be freed. The screen readback and multi-rectangle entries are
// left out; their wrappers test for null. Designators must keep the order of the struct's members.
const VMSVGA3DRendererOps vmsvga3d_no_renderer = {
    .create = no_create,
    .destroy = no_destroy,
    .vb_ring_profile_capture = no_profile,
    .ready = not_ready,
    .d3d11_ready = not_ready,
    .trace_sequence = no_sequence,
    .reset_state = no_reset,
    .reset_guest_objects = no_reset_objects,
    .d3d9_qualify_format_caps = no_d3d9_caps,
    .d3d11_qualify_format_caps = no_d3d11_caps,
    .d3d11_supports_multisample = no_multisample,
    .d3d11_max_forced_sample_count = no_forced_samples,
    .d3d9_format_map = no_d3d9_format,
    .surface_create = no_surface,
    .surface_evict = no_evict,
    .surface_destroy = plain_destroy,
    .surface_set_renderer = plain_set_renderer,
    .surface_flush_buffer_range_bounded = no_flush,
    .d3d11_surface_visit_views = no_views,
    .d3d9_runtime_surface_info = no_surface_info,
    .legacy_surface_evict = no_legacy_evict,
    .d3d9_runtime_readback_surface_image = no_d3d9_readback,
    .d3d11_readback_subresource_async = no_async_readback,
    .d3d11_readback_subresource_box = no_box_readback,
    .d3d11_shadow_readback_release = no_release,
    .surface_invalidate_buffer = no_invalidate,
    .d3d11_view_surface_destroy = no_release,
    .d3d11_present_views_destroy = no_release,
};

const VMSVGA3DRendererOps *vmsvga3d_get_renderer(void)
{
    return current;
}

void vmsvga3d_set_renderer(const VMSVGA3DRendererOps *ops)
{
    // Null selects the table without a renderer, so current is never null. The table is
    // referenced, not copied. Renderers and surfaces already made are not converted: later calls
    // on them go to the new table.
    current = ops ? ops : &vmsvga3d_no_renderer;
}

// Puts the surface at the head of the renderer's list in constant time. It must not be on a list
// already; both pointers must be valid.
void vmsvga3d_dxvk_surface_link(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host)
{
    host->renderer = renderer;
    host->prev = nullptr;
    host->next = renderer->surfaces;
    // The old head, if there is one, must point back to the new one. With A as the head, linking B
    // gives B.next = A and A.prev = B, and then B becomes the head.
    if (renderer->surfaces) {
        renderer->surfaces->prev = host;
    }
    renderer->surfaces = host;
}

// Takes the surface out in constant time without a search, using its own prev and next. It does
// not free the record.
void vmsvga3d_dxvk_surface_unlink(VMSVGA3DDxvkSurface *host)
{
    // A null renderer field marks a surface that is on no list, which makes a second unlink do
    // nothing. Destroy relies on this for records that were detached earlier.
    if (!host || !host->renderer) {
        return;
    }
    // No predecessor means the surface is the head, so the renderer's head pointer moves instead.
    // In the list B, A, unlinking B makes A the head; unlinking A sets B.next to null.
    if (host->prev) {
        host->prev->next = host->next;
    } else {
        host->renderer->surfaces = host->next;
    }
    // The last surface has no successor to correct. When the old head leaves, its successor gets a
    // null prev, which is what marks it as the new head.
    if (host->next) {
        host->next->prev = host->prev;
    }
    host->next = host->prev = nullptr;
    // Cleared last, since the head update above still goes through this field. From here on the
    // surface counts as detached.
    host->renderer = nullptr;
}

bool vmsvga3d_dxvk_ready(VMSVGA3DDxvk *renderer)
{
    // A missing renderer is simply not ready, so callers can ask before one was created. The table
    // sees only a non-null renderer.
    return renderer && current->ready(renderer);
}
bool vmsvga3d_dxvk_d3d11_ready(VMSVGA3DDxvk *renderer)
{
    // Asked separately from the general readiness test; a renderer can pass one and fail the
    // other.
    return renderer && current->d3d11_ready(renderer);
}
void vmsvga3d_dxvk_trace_sequence(VMSVGA3DDxvk *renderer, uint64_t sequence)
{
    if (renderer) {
        current->trace_sequence(renderer, sequence);
    }
}
void vmsvga3d_dxvk_reset_state(VMSVGA3DDxvk *renderer)
{
    if (renderer) {
        current->reset_state(renderer);
    }
}
void vmsvga3d_dxvk_reset_guest_objects(VMSVGA3DDxvk *renderer, bool dx_context_ever_defined)
{
    if (renderer) {
        current->reset_guest_objects(renderer, dx_context_ever_defined);
    }
}
uint32_t vmsvga3d_dxvk_d3d9_qualify_format_caps(VMSVGA3DDxvk *renderer, uint32_t d3d9_format,
                                                uint32_t caps)
{
    // Without a renderer nothing can be qualified, so the answer is 0 and not the caps passed in.
    return renderer ? current->d3d9_qualify_format_caps(renderer, d3d9_format, caps) : 0;
}
uint32_t vmsvga3d_dxvk_d3d11_qualify_format_caps(VMSVGA3DDxvk *renderer, uint32_t dxgi_format,
                                                 bool include_8x, uint32_t caps)
{
    return renderer ? current->d3d11_qualify_format_caps(renderer, dxgi_format, include_8x, caps)
                    : 0;
}
bool vmsvga3d_dxvk_d3d11_supports_multisample(VMSVGA3DDxvk *renderer, uint32_t samples)
{
    return renderer && current->d3d11_supports_multisample(renderer, samples);
}
uint32_t vmsvga3d_dxvk_d3d11_max_forced_sample_count(VMSVGA3DDxvk *renderer)
{
    return renderer ? current->d3d11_max_forced_sample_count(renderer) : 0;
}
uint32_t vmsvga3d_d3d9_format_map(uint32_t svga_format)
{
    // Needs no renderer: the mapping depends on the table alone, so it can be asked before a
    // renderer is created and changes when the table does.
    return current->d3d9_format_map(svga_format);
}
VMSVGA3DDxvkSurface *vmsvga3d_dxvk_surface_create(VMSVGA3DDxvk *renderer, uint32_t sid)
{
    // Null covers both a missing renderer and a table that makes no surface, so callers have one
    // failure to handle.
    return renderer ? current->surface_create(renderer, sid) : nullptr;
}
void vmsvga3d_dxvk_surface_evict(VMSVGA3DDxvkSurface *host)
{
    if (host) {
        current->surface_evict(host);
    }
}
void vmsvga3d_dxvk_surface_destroy(VMSVGA3DDxvkSurface *host)
{
    // The record is gone after this call when the default entry runs, so the caller has to drop
    // its pointer. Null is accepted.
    if (host) {
        current->surface_destroy(host);
    }
}
void vmsvga3d_dxvk_surface_set_renderer(VMSVGA3DDxvkSurface *host, VMSVGA3DDxvk *renderer)
{
    if (host) {
        // The list handling is left to the table entry, so a replacement must do its own unlink
        // and link to keep renderer->surfaces correct.
        current->surface_set_renderer(host, renderer);
    }
}
bool vmsvga3d_dxvk_surface_flush_buffer_range_bounded(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, const uint8_t *data, size_t size,
    bool discard, VMSVGA3DDxvkBufferFlushReason reason, uint32_t end_bound)
{
    // False covers a missing renderer, a missing host and a flush the table refused; the caller
    // can't tell these apart.
    return renderer && host &&
           current->surface_flush_buffer_range_bounded(renderer, host, data, size, discard, reason,
                                                       end_bound);
}
void vmsvga3d_dxvk_d3d11_surface_visit_views(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                             VMSVGA3DDxvkViewVisitor visit, void *opaque)
{
    // The visitor is not called when either is missing, so a caller that collects results must
    // initialise them itself.
    if (renderer && host) {
        current->d3d11_surface_visit_views(renderer, host, visit, opaque);
    }
}
bool vmsvga3d_d3d9_runtime_surface_info(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                        VMSVGA3DD3D9RuntimeSurfaceInfo *info)
{
    // The info record is not cleared here, and the default entry leaves it untouched, so it may be
    // read only after true.
    return current->d3d9_runtime_surface_info(s, surface, info);
}
void vmsvga3d_legacy_surface_evict(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    current->legacy_surface_evict(s, surface);
}
VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_readback_surface_image(vmsvga_state_s *s,
                                                                     VMSVGA3DSurface *surface,
                                                                     uint32_t index)
{
    return current->d3d9_runtime_readback_surface_image(s, surface, index);
}
VMSVGA3DDxvkAsyncReadbackResult vmsvga3d_dxvk_d3d11_readback_subresource_async(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint32_t index, uint8_t *data,
    uint32_t row_bytes, uint32_t row_pitch, uint32_t rows, uint32_t depth_pitch, uint32_t slices)
{
    // Renderer and host are passed on untested here and in the calls down to the present views
    // one, so the table entry receives exactly what the caller gave, null included.
    return current->d3d11_readback_subresource_async(renderer, host, index, data, row_bytes,
                                                     row_pitch, rows, depth_pitch, slices);
}
bool vmsvga3d_dxvk_d3d11_readback_subresource_box(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                                  uint32_t index, const VMSVGA3DD3D10Box *box,
                                                  uint8_t *data, uint32_t row_bytes,
                                                  uint32_t row_pitch, uint32_t rows,
                                                  uint32_t depth_pitch, uint32_t slices)
{
    return current->d3d11_readback_subresource_box(renderer, host, index, box, data, row_bytes,
                                                   row_pitch, rows, depth_pitch, slices);
}
void vmsvga3d_dxvk_d3d11_shadow_readback_release(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host)
{
    current->d3d11_shadow_readback_release(renderer, host);
}
uint32_t vmsvga3d_dxvk_surface_invalidate_buffer(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host)
{
    return current->surface_invalidate_buffer(renderer, host);
}
void vmsvga3d_dxvk_d3d11_view_surface_destroy(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host)
{
    current->d3d11_view_surface_destroy(renderer, host);
}
void vmsvga3d_dxvk_d3d11_present_views_destroy(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host)
{
    current->d3d11_present_views_destroy(renderer, host);
}

// ---- Screen readback rings (a null entry answers as no rings) ----

VMSVGA3DDxvkScreenReadbackSubmitResult vmsvga3d_dxvk_d3d9_screen_readback_submit(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint32_t level,
    const VMSVGA3DD3D9Rect *rects, uint32_t rect_count, uint32_t source_width,
    uint32_t source_height, uint32_t bytes_per_pixel, uint64_t *sequence_out)
{
    *sequence_out = 0;
    // The sequence was already set to 0 above, so a refused submit never leaves an old number
    // behind. The pointer itself is written before any test and must be valid.
    if (!renderer || !host || !current->d3d9_screen_readback_submit) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED;
    }
    return current->d3d9_screen_readback_submit(renderer, host, level, rects, rect_count,
                                                source_width, source_height, bytes_per_pixel,
                                                sequence_out);
}

// Count and sequence are inputs to nothing: they are zeroed on entry, so after a failure the
// caller sees no rectangles. rect_capacity goes to the entry, which has to keep to it.
VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_d3d9_screen_readback_poll(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, bool wait,
    const VMSVGA3DScreenReadbackTarget *target, VMSVGA3DD3D9Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out)
{
    *rect_count = 0;
    *sequence_out = 0;
    if (!renderer || !host || !current->d3d9_screen_readback_poll) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
    }
    // Waiting, the target and min_sequence are interpreted by the table entry; this wrapper adds
    // no loop and no retry.
    return current->d3d9_screen_readback_poll(renderer, host, wait, target, rects, rect_capacity,
                                              rect_count, min_sequence, sequence_out);
}

VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_d3d9_screen_readback_discard_completed(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint64_t *sequence_out)
{
    *sequence_out = 0;
    // Shares the result type of poll, so a missing ring reads as failed rather than idle.
    if (!renderer || !host || !current->d3d9_screen_readback_discard_completed) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
    }
    return current->d3d9_screen_readback_discard_completed(renderer, host, sequence_out);
}

bool vmsvga3d_dxvk_d3d9_screen_readback_has_pending(VMSVGA3DDxvkSurface *host)
{
    // Takes no renderer, so it tests only the host and the entry. False also covers a table
    // without rings, in which case there is nothing to poll for.
    return host && current->d3d9_screen_readback_has_pending &&
           current->d3d9_screen_readback_has_pending(host);
}

VMSVGA3DDxvkScreenReadbackRetireResult
vmsvga3d_dxvk_d3d9_screen_readback_retire_latest(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                                 uint32_t sid)
{
    // A missing renderer, host or entry all give failed, so the caller can't take the latest
    // readback as retired.
    if (!renderer || !host || !current->d3d9_screen_readback_retire_latest) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_FAILED;
    }
    return current->d3d9_screen_readback_retire_latest(renderer, host, sid);
}

bool vmsvga3d_dxvk_d3d11_screen_readback_supported(VMSVGA3DDxvkSurface *host)
{
    // A false answer for a null entry lets a table without Direct3D 11 rings be recognised before
    // anything is submitted.
    return host && current->d3d11_screen_readback_supported &&
           current->d3d11_screen_readback_supported(host);
}

bool vmsvga3d_dxvk_d3d11_screen_readback_pending_info(VMSVGA3DDxvkSurface *host,
                                                      VMSVGA3DD3D9Rect *rects,
                                                      uint32_t rect_capacity, uint32_t *rect_count,
                                                      uint64_t *sequence_out)
{
    *rect_count = 0;
    *sequence_out = 0;
    // The && chain leaves the count and sequence at the 0 written above when there is no host or
    // entry. With false, the rectangle array holds nothing to use.
    return host && current->d3d11_screen_readback_pending_info &&
           current->d3d11_screen_readback_pending_info(host, rects, rect_capacity, rect_count,
                                                       sequence_out);
}

VMSVGA3DDxvkScreenReadbackSubmitResult
vmsvga3d_dxvk_d3d11_screen_readback_submit(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                           uint32_t subresource, const VMSVGA3DD3D9Rect *rects,
                                           uint32_t rect_count, uint32_t source_width,
                                           uint32_t source_height, uint64_t *sequence_out)
{
    *sequence_out = 0;
    // Same refusal as the Direct3D 9 submit, but this form names a subresource instead of a level
    // and takes no bytes per pixel.
    if (!renderer || !host || !current->d3d11_screen_readback_submit) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED;
    }
    return current->d3d11_screen_readback_submit(renderer, host, subresource, rects, rect_count,
                                                 source_width, source_height, sequence_out);
}

VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_d3d11_screen_readback_poll_internal(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, bool wait,
    const VMSVGA3DScreenReadbackTarget *target, VMSVGA3DD3D9Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out, bool exact_sequence)
{
    *rect_count = 0;
    *sequence_out = 0;
    // Checked after the outputs were zeroed, so a failed poll reports no rectangles and sequence
    // 0. exact_sequence goes to the entry beside min_sequence, which the Direct3D 9 form passes
    // alone.
    if (!renderer || !host || !current->d3d11_screen_readback_poll_internal) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
    }
    return current->d3d11_screen_readback_poll_internal(renderer, host, wait, target, rects,
                                                        rect_capacity, rect_count, min_sequence,
                                                        sequence_out, exact_sequence);
}

void vmsvga3d_dxvk_screen_readback_discard(VMSVGA3DDxvkSurface *host)
{
    // Needs no renderer, so it can be called for a surface that has been detached. A null entry
    // means there is no ring to empty.
    if (host && current->screen_readback_discard) {
        current->screen_readback_discard(host);
    }
}

uint32_t vmsvga3d_dxvk_retired_screen_readback_count(VMSVGA3DDxvk *renderer, uint32_t api)
{
    // The count is kept per renderer and per api value, so no surface is needed. Without a
    // renderer or an entry it is 0, which makes a loop over the retired readbacks end at once.
    return renderer && current->retired_screen_readback_count
               ? current->retired_screen_readback_count(renderer, api)
               : 0;
}

bool vmsvga3d_dxvk_retired_screen_readback_peek_bytes(VMSVGA3DDxvk *renderer, uint32_t api,
                                                      uint64_t *bytes_out)
{
    *bytes_out = 0;
    // The size is 0 on refusal, because it was cleared above; use the return value to tell that
    // from an answer given by the entry.
    return renderer && current->retired_screen_readback_peek_bytes &&
           current->retired_screen_readback_peek_bytes(renderer, api, bytes_out);
}

VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_retired_screen_readback_poll(
    VMSVGA3DDxvk *renderer, uint32_t api, bool wait, const VMSVGA3DScreenReadbackTarget *target,
    uint32_t destination_width, uint32_t destination_height, VMSVGA3DD3D9Rect *rects,
    uint32_t rect_capacity, uint32_t *rect_count, uint32_t *sid_out, uint64_t *sequence_out)
{
    *rect_count = 0;
    *sid_out = 0xFFFFFFFFu;
    *sequence_out = 0;
    // A missing renderer or entry answers idle here, where the surface polls above answer failed:
    // no retired readbacks is an ordinary state. The surface id is then 0xFFFFFFFF rather than 0,
    // so it can't be taken for surface 0.
    if (!renderer || !current->retired_screen_readback_poll) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE;
    }
    return current->retired_screen_readback_poll(renderer, api, wait, target, destination_width,
                                                 destination_height, rects, rect_capacity,
                                                 rect_count, sid_out, sequence_out);
}

void vmsvga3d_dxvk_retired_screen_readback_discard(VMSVGA3DDxvk *renderer, uint32_t api)
{
    // Acts on one api value at a time; a caller that wants to drop the readbacks of several has to
    // call it for each.
    if (renderer && current->retired_screen_readback_discard) {
        current->retired_screen_readback_discard(renderer, api);
    }
}

VMSVGA3DD3D9AccelResult
vmsvga3d_d3d9_runtime_readback_surface_rects(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                             const VMSVGA3DD3D9Rect *rects, uint32_t rect_count,
                                             const VMSVGA3DScreenReadbackTarget *target)
{
    // Unavailable is the same answer that the default table gives for a whole-image readback, so a
    // caller can handle both in one way. Only the entry is tested; the state and surface go on as
    // given.
    if (!current->d3d9_runtime_readback_surface_rects) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    return current->d3d9_runtime_readback_surface_rects(s, surface, rects, rect_count, target);
}

bool vmsvga3d_dxvk_d3d11_readback_subresource_boxes(VMSVGA3DDxvk *renderer,
                                                    VMSVGA3DDxvkSurface *host, uint32_t index,
                                                    const VMSVGA3DD3D10Box *boxes,
                                                    uint32_t box_count, uint8_t *data,
                                                    uint32_t row_pitch, uint32_t data_size,
                                                    const VMSVGA3DScreenReadbackTarget *target)
{
    // Tests renderer and host, unlike the single-box form above, which passes them on as they are.
    // The bounds of the destination, data_size and row_pitch, are passed through for the entry to
    // keep to; on false from this test no data was written.
    return renderer && host && current->d3d11_readback_subresource_boxes &&
           current->d3d11_readback_subresource_boxes(renderer, host, index, boxes, box_count, data,
                                                     row_pitch, data_size, target);
}
