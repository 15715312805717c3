// The host 3D renderer's table and the calls the SVGA3D layer makes through
// it, the "no renderer" table, and, where the Direct3D layer is built, the
// real renderer's lifecycle: its hidden device window, the Direct3D 9 device
// (always there while the renderer exists) and the optional Direct3D 11.1
// device, their destruction, the two state resets and the call convention
// of every Direct3D call the renderer makes.
//
// Without the layer, creation fails with a clear error, so the adapter runs
// as a 2D device; every readiness test is false, every qualification
// reports nothing supported and no host surface is made.
#ifdef ZUVO_HAVE_D3D
// Before the project's headers: util/atomic.h's barrier() macro would
// rename a method of the layer's Vulkan core.
#include "compat/d3d/vk-core.h"
#endif
#include "util/osdep.h"
#include "hw/display/vmware_vga_renderer.h"
#include "util/error.h"

#include <glib.h>

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "compat/d3d/d3d.h"
#include "compat/d3d/test-hooks.h"
#include "compat/win32/window.h"
#include "trace/trace-hw_display_renderer.h"

#include <atomic>
#include <mutex>
#include <new>
#endif

namespace
{
// Takes the place of real creation: the size and the flag are ignored, the reason goes into ERRP
// and the result is null, so a caller holding this table never gets a renderer to pass to the
// other entries.
VMSVGA3DDxvk *no_create(uint32_t, uint32_t, bool, Error **errp)
{
    error_setg(errp, "3D acceleration is not available in this build");
    return nullptr;
}
// Nothing to free, since no_create never hands out a renderer.
void no_destroy(VMSVGA3DDxvk *) {}
void no_profile(VMSVGA3DDxvk *, bool, bool) {}
// Fills both the ready and the d3d11_ready slot of the table, which share this signature.
bool not_ready(VMSVGA3DDxvk *)
{
    return false;
}
void no_sequence(VMSVGA3DDxvk *, uint64_t) {}
void no_reset(VMSVGA3DDxvk *) {}
void no_reset_objects(VMSVGA3DDxvk *, bool) {}
uint32_t no_d3d9_caps(VMSVGA3DDxvk *, uint32_t, uint32_t)
{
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
// The null result passes straight through vmsvga3d_dxvk_surface_create, which then gives out no
// serial number.
VMSVGA3DDxvkSurface *no_surface(VMSVGA3DDxvk *, uint32_t)
{
    return nullptr;
}
void no_evict(VMSVGA3DDxvkSurface *) {}
// A record can outlive the renderer that made it (the layer detaches it);
// all there is to free is the record.
void plain_destroy(VMSVGA3DDxvkSurface *host)
{
    // Unlinking comes before the free, because the neighbours in the list, or the renderer's list
    // head, would otherwise go on pointing at freed memory. For a record already detached it does
    // nothing.
    vmsvga3d_dxvk_surface_unlink(host);
    g_free(host);
}
// Moves a record from the list it is on to the front of RENDERER's list. With a null RENDERER the
// record is only detached: it stays allocated, and its renderer field is null until it is linked
// again.
void plain_set_renderer(VMSVGA3DDxvkSurface *host, VMSVGA3DDxvk *renderer)
{
    // Must run first: vmsvga3d_dxvk_surface_link overwrites prev and next without looking at them,
    // so linking a record that is still on a list would leave that list pointing into the new one.
    vmsvga3d_dxvk_surface_unlink(host);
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
// Serves three slots with the same signature: the shadow readback release, the view surface
// destroy and the present views destroy.
void no_release(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *) {}
uint32_t no_invalidate(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *)
{
    return 0;
}

#ifdef ZUVO_HAVE_D3D
// The default table of a build with the layer. Only its address is taken here, so it does not
// matter that the table itself is defined at the very end.
const VMSVGA3DRendererOps *const build_renderer = &vmsvga3d_dxvk_renderer;
#else
const VMSVGA3DRendererOps *const build_renderer = &vmsvga3d_no_renderer;
#endif
// The table in use. It is a plain pointer, read again at each forwarded call and without a lock. A
// renderer or host record is not tied to the table that made it: after a change of table, existing
// objects go to the new table's functions.
const VMSVGA3DRendererOps *current = build_renderer;

// The table of a renderer without host surfaces; the real renderer starts
// from it.
constexpr VMSVGA3DRendererOps no_renderer_ops()
{
    // Slots not named in this list are left null, d3d11_flush for one, and their forwarders test
    // for that before the call. Forwarders of slots named here, such as ready or surface_create,
    // mostly call without a test, so taking a line out of this list means adding a test to the
    // matching forwarder.
    return {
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
}
} // namespace

// The initialiser is a constant expression, so the table is filled in before dynamic initialisers
// run, and code in other static constructors can already use it.
const VMSVGA3DRendererOps vmsvga3d_no_renderer = no_renderer_ops();

// Gives direct access to the table, which is how entries without a forwarding function below, such
// as create and destroy, are reached.
const VMSVGA3DRendererOps *vmsvga3d_get_renderer(void)
{
    return current;
}

// Installs another table, or with null goes back to the default of the build. The pointer is kept
// and the table is not copied, so it has to stay valid for as long as it is installed.
void vmsvga3d_set_renderer(const VMSVGA3DRendererOps *ops)
{
    current = ops ? ops : build_renderer;
}

// Puts HOST at the head of the renderer's doubly linked list in constant time. HOST must not be on
// a list already and neither pointer may be null; nothing here checks that. With B on the list,
// linking A gives surfaces = A, A.next = B and B.prev = A.
void vmsvga3d_dxvk_surface_link(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host)
{
    host->renderer = renderer;
    host->prev = nullptr;
    host->next = renderer->surfaces;
    if (renderer->surfaces) {
        // The old head needs its back pointer before surfaces is overwritten. Without it, a later
        // unlink of the old head would find prev null, take that record for the head and drop HOST
        // from the list.
        renderer->surfaces->prev = host;
    }
    renderer->surfaces = host;
}

// Takes HOST off its list in constant time. A null renderer field means "on no list", so null
// records, detached records and repeated calls all return at once.
void vmsvga3d_dxvk_surface_unlink(VMSVGA3DDxvkSurface *host)
{
    if (!host || !host->renderer) {
        return;
    }
    // A record without a predecessor is the head, so the renderer's own pointer moves instead.
    // With A before B, removing A sets surfaces = B and then B.prev = null.
    if (host->prev) {
        host->prev->next = host->next;
    } else {
        host->renderer->surfaces = host->next;
    }
    if (host->next) {
        host->next->prev = host->prev;
    }
    host->next = host->prev = nullptr;
    // This is the mark that makes the next unlink a no-op. It also matters when the renderer goes
    // away first, because a detached record then holds no pointer to it.
    host->renderer = nullptr;
}

// The pattern of the renderer forwarders: a null renderer is answered here with the "nothing
// there" value, so the entry behind it may dereference its argument untested.
bool vmsvga3d_dxvk_ready(VMSVGA3DDxvk *renderer)
{
    return renderer && current->ready(renderer);
}
// False does not mean that the renderer is unusable: the real one runs with Direct3D 9 alone when
// its Direct3D 11 device could not be made.
bool vmsvga3d_dxvk_d3d11_ready(VMSVGA3DDxvk *renderer)
{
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
// In the real renderer the flag forces a full Direct3D 11 state clear even if no binding or object
// is on record; when it is false, the renderer decides from its own records.
void vmsvga3d_dxvk_reset_guest_objects(VMSVGA3DDxvk *renderer, bool dx_context_ever_defined)
{
    if (renderer) {
        current->reset_guest_objects(renderer, dx_context_ever_defined);
    }
}
uint32_t vmsvga3d_dxvk_d3d9_qualify_format_caps(VMSVGA3DDxvk *renderer, uint32_t d3d9_format,
                                                uint32_t caps)
{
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
// Takes no renderer, so the answer depends on the installed table alone; with the "no renderer"
// table it is 0 for each format.
uint32_t vmsvga3d_d3d9_format_map(uint32_t svga_format)
{
    return current->d3d9_format_map(svga_format);
}
// Makes a host record through the table and numbers it here, so records are numbered alike
// whichever table made them. Null comes back for a null renderer or when the entry fails, and no
// number is used up.
VMSVGA3DDxvkSurface *vmsvga3d_dxvk_surface_create(VMSVGA3DDxvk *renderer, uint32_t sid)
{
    // One counter for all renderers, atomic so that records made on different threads get
    // different numbers. The increment comes before the read: the first record gets 1, the next 2,
    // and 0 is never given out short of a 64-bit wrap.
    static std::atomic<uint64_t> serials{0};
    VMSVGA3DDxvkSurface *host = renderer ? current->surface_create(renderer, sid) : nullptr;
    if (host) {
        host->serial = ++serials;
    }
    return host;
}
void vmsvga3d_dxvk_surface_evict(VMSVGA3DDxvkSurface *host)
{
    if (host) {
        current->surface_evict(host);
    }
}
// Needs no renderer argument, because a record may already be detached from the renderer that made
// it; only the record itself has to exist.
void vmsvga3d_dxvk_surface_destroy(VMSVGA3DDxvkSurface *host)
{
    if (host) {
        current->surface_destroy(host);
    }
}
void vmsvga3d_dxvk_surface_set_renderer(VMSVGA3DDxvkSurface *host, VMSVGA3DDxvk *renderer)
{
    if (host) {
        current->surface_set_renderer(host, renderer);
    }
}
bool vmsvga3d_dxvk_surface_flush_buffer_range_bounded(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, const uint8_t *data, size_t size,
    bool discard, VMSVGA3DDxvkBufferFlushReason reason, uint32_t end_bound)
{
    return renderer && host &&
           current->surface_flush_buffer_range_bounded(renderer, host, data, size, discard, reason,
                                                       end_bound);
}
void vmsvga3d_dxvk_d3d11_surface_visit_views(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                             VMSVGA3DDxvkViewVisitor visit, void *opaque)
{
    if (renderer && host) {
        current->d3d11_surface_visit_views(renderer, host, visit, opaque);
    }
}
// This call and the two after it take the device state instead of a renderer. Their arguments go
// to the entry unchecked, and the slots are called without a null test, which the base table
// allows by filling all three.
bool vmsvga3d_d3d9_runtime_surface_info(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                        VMSVGA3DD3D9RuntimeSurfaceInfo *info)
{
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
// Passes renderer, host and data on as they are, so the entry has to cope with a null one. The
// plain entry ignores them and reports a failed readback at once, which leaves no caller waiting
// for a copy that was never started.
VMSVGA3DDxvkAsyncReadbackResult vmsvga3d_dxvk_d3d11_readback_subresource_async(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint32_t index, uint8_t *data,
    uint32_t row_bytes, uint32_t row_pitch, uint32_t rows, uint32_t depth_pitch, uint32_t slices)
{
    return current->d3d11_readback_subresource_async(renderer, host, index, data, row_bytes,
                                                     row_pitch, rows, depth_pitch, slices);
}
bool vmsvga3d_dxvk_d3d11_readback_subresource_box(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                                  uint32_t index, const VMSVGA3DD3D10Box *box,
                                                  uint8_t *data, uint32_t row_bytes,
                                                  uint32_t row_pitch, uint32_t rows,
                                                  uint32_t depth_pitch, uint32_t slices)
{
    // The slot is tested although the base table fills it, so a table installed through
    // vmsvga3d_set_renderer may leave it null; the answer is then false and DATA is not written
    // here.
    return renderer && host && data && current->d3d11_readback_subresource_box &&
           current->d3d11_readback_subresource_box(renderer, host, index, box, data, row_bytes,
                                                   row_pitch, rows, depth_pitch, slices);
}
// Calls the slot untested and passes nulls on, as do the three forwarders that follow. A table has
// to fill these four slots with functions that accept the pointers their callers use.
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
    // The sequence was zeroed before this test, so each failing path leaves the caller with a
    // defined value and not with one from an earlier submit.
    if (!renderer || !host || !current->d3d9_screen_readback_submit) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED;
    }
    return current->d3d9_screen_readback_submit(renderer, host, level, rects, rect_count,
                                                source_width, source_height, bytes_per_pixel,
                                                sequence_out);
}

VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_d3d9_screen_readback_poll(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, bool wait,
    const VMSVGA3DScreenReadbackTarget *target, VMSVGA3DD3D9Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out)
{
    *rect_count = 0;
    *sequence_out = 0;
    // Both outputs are already zero here. A caller that looks at the rectangle count without
    // checking the result finds an empty list, not stale entries.
    if (!renderer || !host || !current->d3d9_screen_readback_poll) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
    }
    return current->d3d9_screen_readback_poll(renderer, host, wait, target, rects, rect_capacity,
                                              rect_count, min_sequence, sequence_out);
}

VMSVGA3DDxvkScreenReadbackPollResult vmsvga3d_dxvk_d3d9_screen_readback_discard_completed(
    VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host, uint64_t *sequence_out)
{
    *sequence_out = 0;
    if (!renderer || !host || !current->d3d9_screen_readback_discard_completed) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
    }
    return current->d3d9_screen_readback_discard_completed(renderer, host, sequence_out);
}

bool vmsvga3d_dxvk_d3d9_screen_readback_has_pending(VMSVGA3DDxvkSurface *host)
{
    // Asks about the host record alone, so there is no renderer to test; a null record or an empty
    // slot counts as nothing pending.
    return host && current->d3d9_screen_readback_has_pending &&
           current->d3d9_screen_readback_has_pending(host);
}

VMSVGA3DDxvkScreenReadbackRetireResult
vmsvga3d_dxvk_d3d9_screen_readback_retire_latest(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                                 uint32_t sid)
{
    // An empty slot is reported as a failed retirement, not as success, so the caller is not told
    // that a readback was kept when nobody took it over.
    if (!renderer || !host || !current->d3d9_screen_readback_retire_latest) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_FAILED;
    }
    return current->d3d9_screen_readback_retire_latest(renderer, host, sid);
}

bool vmsvga3d_dxvk_d3d11_screen_readback_supported(VMSVGA3DDxvkSurface *host)
{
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
    // The count and the sequence were zeroed first, so they are defined even when HOST is null and
    // the entry is not called.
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
    // Same guard as the Direct3D 9 poll. The difference is the extra exact_sequence argument,
    // which is handed to the entry together with min_sequence and not interpreted here.
    if (!renderer || !host || !current->d3d11_screen_readback_poll_internal) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
    }
    return current->d3d11_screen_readback_poll_internal(renderer, host, wait, target, rects,
                                                        rect_capacity, rect_count, min_sequence,
                                                        sequence_out, exact_sequence);
}

void vmsvga3d_dxvk_screen_readback_discard(VMSVGA3DDxvkSurface *host)
{
    if (host && current->screen_readback_discard) {
        current->screen_readback_discard(host);
    }
}

uint32_t vmsvga3d_dxvk_retired_screen_readback_count(VMSVGA3DDxvk *renderer, uint32_t api)
{
    // API is passed on unread, so its valid values are a matter for the entry; without a renderer
    // or a slot the count is 0 whatever API says.
    return renderer && current->retired_screen_readback_count
               ? current->retired_screen_readback_count(renderer, api)
               : 0;
}

bool vmsvga3d_dxvk_retired_screen_readback_peek_bytes(VMSVGA3DDxvk *renderer, uint32_t api,
                                                      uint64_t *bytes_out)
{
    *bytes_out = 0;
    // False always comes with a zero byte count when the entry was not called, so the two outputs
    // cannot disagree on that path.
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
    // Without a renderer or an entry the answer is IDLE, where the polls on a host surface say
    // FAILED: no retired readback can exist then, which is a normal end for a caller that drains
    // them in a loop. The surface id has already been set to all ones and the count and sequence
    // to 0.
    if (!renderer || !current->retired_screen_readback_poll) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE;
    }
    return current->retired_screen_readback_poll(renderer, api, wait, target, destination_width,
                                                 destination_height, rects, rect_capacity,
                                                 rect_count, sid_out, sequence_out);
}

void vmsvga3d_dxvk_retired_screen_readback_discard(VMSVGA3DDxvk *renderer, uint32_t api)
{
    if (renderer && current->retired_screen_readback_discard) {
        current->retired_screen_readback_discard(renderer, api);
    }
}

VMSVGA3DD3D9AccelResult
vmsvga3d_d3d9_runtime_readback_surface_rects(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                             const VMSVGA3DD3D9Rect *rects, uint32_t rect_count,
                                             const VMSVGA3DScreenReadbackTarget *target)
{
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
    // DATA is not tested here, unlike in the single-box call: it goes to the entry as it is, along
    // with its size and TARGET.
    return renderer && host && current->d3d11_readback_subresource_boxes &&
           current->d3d11_readback_subresource_boxes(renderer, host, index, boxes, box_count, data,
                                                     row_pitch, data_size, target);
}

VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_upload_surface_image(vmsvga_state_s *s,
                                                                    VMSVGA3DSurface *surface,
                                                                    const VMSVGA3DSurfaceImage *image,
                                                                    uint32_t index, uint32_t offset,
                                                                    uint32_t size)
{
    // UNAVAILABLE is the same answer the plain table's readback gives, so an empty slot and a
    // renderer without the operation look alike to the caller.
    if (!current->d3d9_runtime_upload_surface_image) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    return current->d3d9_runtime_upload_surface_image(s, surface, image, index, offset, size);
}

// ---- DX contexts (a null entry does nothing) ----

void vmsvga3d_dxvk_d3d11_flush(VMSVGA3DDxvk *renderer)
{
    if (renderer && current->d3d11_flush) {
        current->d3d11_flush(renderer);
    }
}

namespace
{
using ContextDestroy = void (*VMSVGA3DRendererOps::*)(VMSVGA3DDxvk *, uint32_t);
// Shared body of the five context teardown calls below. ENTRY is a pointer to a member of the
// table, so it names a slot and not a function; the function is looked up in the current table at
// each call, and an empty slot is skipped.
void context_destroy(ContextDestroy entry, VMSVGA3DDxvk *renderer, uint32_t cid)
{
    // Yields the function pointer stored in the chosen slot. The parentheses around the same
    // expression in the call are required, because a function call binds tighter than the member
    // access.
    if (renderer && current->*entry) {
        (current->*entry)(renderer, cid);
    }
}
} // namespace

// Passes the address of the slot, which is the same for each table, so this line needs no change
// when another table is installed.
void vmsvga3d_dxvk_d3d11_query_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid)
{
    context_destroy(&VMSVGA3DRendererOps::d3d11_query_context_destroy, renderer, cid);
}

void vmsvga3d_dxvk_d3d11_state_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid)
{
    context_destroy(&VMSVGA3DRendererOps::d3d11_state_context_destroy, renderer, cid);
}

void vmsvga3d_dxvk_d3d11_constant_buffer_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid)
{
    context_destroy(&VMSVGA3DRendererOps::d3d11_constant_buffer_context_destroy, renderer, cid);
}

void vmsvga3d_dxvk_d3d11_view_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid)
{
    context_destroy(&VMSVGA3DRendererOps::d3d11_view_context_destroy, renderer, cid);
}

void vmsvga3d_dxvk_d3d11_shader_context_destroy(VMSVGA3DDxvk *renderer, uint32_t cid)
{
    context_destroy(&VMSVGA3DRendererOps::d3d11_shader_context_destroy, renderer, cid);
}

// The legacy entries: a table that leaves one null answers as no renderer.
bool vmsvga3d_dxvk_d3d9_dma_plan(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                 uint32_t transfer, bool first_box, bool *gpu_preferred)
{
    *gpu_preferred = false;
    // The preference was set to false first, so an empty slot returns false and also leaves the
    // caller with the CPU choice.
    return current->d3d9_dma_plan &&
           current->d3d9_dma_plan(s, surface, transfer, first_box, gpu_preferred);
}
VMSVGA3DD3D9AccelResult vmsvga3d_d3d9_runtime_surface_dma(vmsvga_state_s *s, const void *command,
                                                          const SVGA3dCopyBox *boxes,
                                                          uint32_t box_count,
                                                          uint32_t maximum_offset)
{
    return current->d3d9_runtime_surface_dma
               ? current->d3d9_runtime_surface_dma(s, command, boxes, box_count, maximum_offset)
               : VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
}
bool vmsvga3d_dxvk_d3d11_update_subresource(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                            uint32_t subresource, const VMSVGA3DD3D10Box *box,
                                            const void *data, uint32_t row_pitch,
                                            uint32_t depth_pitch)
{
    // Only the slot is tested; renderer and host reach the entry unchecked, so null values are the
    // entry's to handle.
    return current->d3d11_update_subresource &&
           current->d3d11_update_subresource(renderer, host, subresource, box, data, row_pitch,
                                             depth_pitch);
}
void vmsvga3d_dxvk_sync_surface_from_cpu(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    if (current->sync_surface_from_cpu) {
        current->sync_surface_from_cpu(s, surface);
    }
}
VMSVGA3DD3D9AccelResult
vmsvga3d_d3d9_runtime_generate_mipmaps(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t filter)
{
    return current->d3d9_runtime_generate_mipmaps
               ? current->d3d9_runtime_generate_mipmaps(s, surface, filter)
               : VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
}
VMSVGA3DD3D9AccelResult
vmsvga3d_d3d9_runtime_draw_primitives(vmsvga_state_s *s, uint32_t cid, uint32_t vertex_decl_count,
                                      const SVGA3dVertexDecl *vertex_decls, uint32_t range_count,
                                      const SVGA3dPrimitiveRange *ranges, uint32_t divisor_count,
                                      const uint32_t *divisors)
{
    return current->d3d9_runtime_draw_primitives
               ? current->d3d9_runtime_draw_primitives(s, cid, vertex_decl_count, vertex_decls,
                                                       range_count, ranges, divisor_count, divisors)
               : VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
}
// Works on the native object alone, since no renderer is passed in. A null object is ignored, so
// callers may release a shader that was never made native.
void vmsvga3d_d3d9_shader_release(void *native_shader)
{
    if (native_shader && current->d3d9_shader_release) {
        current->d3d9_shader_release(native_shader);
    }
}
bool vmsvga3d_dxvk_readback_image(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkSurface *host,
                                  uint32_t format, uint32_t level, VMSVGA3DSurfaceImage *image)
{
    // Four conditions guard the call, the target image among them; on false nothing in this
    // function has touched IMAGE.
    return renderer && host && image && current->readback_image &&
           current->readback_image(renderer, host, format, level, image);
}
VMSVGA3DD3D9AccelResult
vmsvga3d_d3d9_runtime_resolve_copy(vmsvga_state_s *s, uint32_t destination_sid,
                                   uint32_t destination_subresource, uint32_t source_sid,
                                   uint32_t source_subresource, uint32_t copy_format)
{
    return current->d3d9_runtime_resolve_copy
               ? current->d3d9_runtime_resolve_copy(s, destination_sid, destination_subresource,
                                                    source_sid, source_subresource, copy_format)
               : VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
}

// ---- Direct3D 11 queries (a null entry: no query objects) ----

bool vmsvga3d_dxvk_d3d11_query_define(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                      uint32_t d3d_query, uint32_t misc_flags)
{
    return renderer && current->d3d11_query_define &&
           current->d3d11_query_define(renderer, cid, query_id, d3d_query, misc_flags);
}
bool vmsvga3d_dxvk_d3d11_query_destroy(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id)
{
    if (!renderer) {
        return false;
    }
    // Turned round from the other query calls: an empty slot answers true. A table without query
    // objects has nothing left to destroy, so the wanted end state already holds. False means
    // there is no renderer or the entry itself refused.
    return !current->d3d11_query_destroy || current->d3d11_query_destroy(renderer, cid, query_id);
}
bool vmsvga3d_dxvk_d3d11_query_exists(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id)
{
    return renderer && current->d3d11_query_exists &&
           current->d3d11_query_exists(renderer, cid, query_id);
}
bool vmsvga3d_dxvk_d3d11_query_begin(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                     bool issue_begin)
{
    return renderer && current->d3d11_query_begin &&
           current->d3d11_query_begin(renderer, cid, query_id, issue_begin);
}
bool vmsvga3d_dxvk_d3d11_query_end(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                   bool issue_end)
{
    return renderer && current->d3d11_query_end &&
           current->d3d11_query_end(renderer, cid, query_id, issue_end);
}
bool vmsvga3d_dxvk_d3d11_query_get_data(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                        void *data, uint32_t data_size, uint32_t getdata_flags,
                                        bool *ready)
{
    // READY is optional here, and a null one is also passed on to the entry. If it is given, it is
    // cleared first, so a call that gets no further reads as "not yet ready".
    if (ready) {
        *ready = false;
    }
    return renderer && current->d3d11_query_get_data &&
           current->d3d11_query_get_data(renderer, cid, query_id, data, data_size, getdata_flags,
                                         ready);
}
bool vmsvga3d_dxvk_d3d11_query_cached_result(VMSVGA3DDxvk *renderer, uint32_t cid,
                                             uint32_t query_id, const void **data,
                                             uint32_t *data_size, bool *failed)
{
    *data = nullptr;
    *data_size = 0;
    *failed = false;
    // Unlike READY in the call above, the three outputs are required: they were written
    // unconditionally just before, so a null pointer for one of them would crash.
    return renderer && current->d3d11_query_cached_result &&
           current->d3d11_query_cached_result(renderer, cid, query_id, data, data_size, failed);
}
bool vmsvga3d_dxvk_d3d11_query_pending(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id)
{
    return renderer && current->d3d11_query_pending &&
           current->d3d11_query_pending(renderer, cid, query_id);
}
bool vmsvga3d_dxvk_d3d11_set_predication(VMSVGA3DDxvk *renderer, uint32_t cid, uint32_t query_id,
                                         bool enabled, bool predicate_value)
{
    return renderer && current->d3d11_set_predication &&
           current->d3d11_set_predication(renderer, cid, query_id, enabled, predicate_value);
}

#ifdef ZUVO_HAVE_D3D

// ---- Call convention ----

bool vmsvga3d_dxvk_get_method(void *object, unsigned index, void *method, size_t method_size)
{
    // Fetches entry number INDEX of a COM object's method table; a null result means there is no
    // such method. Callers go through the VMSVGA3D_DXVK_METHOD macro with a typed function pointer
    // that they have set to null.
    void *entry = zuvo_com_method(object, index);
    // The destination must be exactly as large as a pointer, 8 bytes on a 64-bit host, since that
    // many bytes are copied blindly below. On failure it is left as it was, so the caller's own
    // initial value survives.
    if (!entry || method_size != sizeof(entry)) {
        return false;
    }
    // Copied as bytes because METHOD points at a function pointer of a type unknown here; writing
    // it through a void pointer type would break the aliasing rules.
    memcpy(method, &entry, sizeof(entry));
    return true;
}

// Drops one reference and nulls the caller's slot, so a second call on the same slot does nothing.
// The teardown paths depend on this: they release slots without knowing which of them were ever
// filled.
void vmsvga3d_dxvk_release(void **object)
{
    VMSVGA3DDxvkRelease release = nullptr;
    // IDirect3D9 is named only for the position of Release. Each COM interface starts with
    // QueryInterface, AddRef and Release, in that order, so the same index fits Direct3D 11
    // objects, state blocks and the rest.
    if (*object && VMSVGA3D_DXVK_METHOD(release, *object, IDirect3D9, Release)) {
        release(*object);
    }
    *object = nullptr;
}

// Returns the count the object reports after the increment, or 0 if the method could not be found
// and no reference was taken. OBJECT must not be null unless the lookup itself accepts that.
ULONG vmsvga3d_dxvk_addref(void *object)
{
    VMSVGA3DDxvkAddRef addref = nullptr;
    return VMSVGA3D_DXVK_METHOD(addref, object, IDirect3D9, AddRef) ? addref(object) : 0;
}

// The modules are the layer's in-process ones: no file is searched for.
// The load, like the window, is a step the layer's fault injection can fail
// (its Win32 error is then the low word of the injected result).
void *vmsvga3d_dxvk_open_library(const char *soname, Error **errp)
{
    HRESULT injected = zuvo_d3d::hook_enter("kernel32", "LoadLibraryA", "name=%s", soname);
    HMODULE module = nullptr;
    if (injected != S_OK) {
        // For example, an injected 0x8007000E leaves 0x000E, so the message below reports Win32
        // error 14, just as if the loader had failed that way.
        SetLastError(DWORD(injected) & 0xFFFF);
    } else {
        module = LoadLibraryA(soname);
    }
    // One exit for a real and an injected failure, since both have left their code in the
    // last-error value. ERRP may be null: the optional Direct3D 11 load passes null and learns of
    // the failure from the result alone.
    if (!module) {
        error_setg(errp, "failed to load %s (Win32 error %lu)", soname,
                   (unsigned long)GetLastError());
        return nullptr;
    }
    return module;
}

FARPROC vmsvga3d_dxvk_get_symbol(void *library, const char *name)
{
    // A null library gives a null symbol, so a caller can chain the load and the lookup and test
    // once at the end, as d3d11_create does.
    return library ? GetProcAddress(HMODULE(library), name) : nullptr;
}

void vmsvga3d_dxvk_close_library(void *library)
{
    if (library) {
        FreeLibrary(HMODULE(library));
    }
}

// ---- The hidden device window ----

VMSVGA3DDxvkWsi *vmsvga3d_dxvk_wsi_create(uint32_t width, uint32_t height, Error **errp)
{
    // Each side falls back on its own, so 0 by 600 becomes 640 by 600. The corrected values are
    // also the ones stored in the record.
    width = width ? width : 640;
    height = height ? height : 480;
    HWND hwnd = nullptr;
    HRESULT injected =
        zuvo_d3d::hook_enter("user32", "CreateWindowExA", "size=%ux%u", width, height);
    if (injected != S_OK) {
        SetLastError(DWORD(injected) & 0xFFFF);
    } else {
        // The window exists only to give Direct3D a handle. Without WS_VISIBLE it is not shown,
        // WS_DISABLED keeps input away, a bare popup has no frame so its client area is the full
        // size asked for, and the system's STATIC class needs no registration.
        hwnd =
            CreateWindowExA(0, "STATIC", "zuvo-vmvga-3d", WS_POPUP | WS_DISABLED, 0, 0, int(width),
                            int(height), nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    }
    if (!hwnd) {
        error_setg(errp, "failed to create hidden Win32 D3D device window (error %lu)",
                   (unsigned long)GetLastError());
        return nullptr;
    }
    // The non-throwing form keeps the failure on the ERRP path. Up to here the window belongs to
    // this function; once the record exists, it belongs to the record.
    auto *wsi = new (std::nothrow) VMSVGA3DDxvkWsi{};
    if (!wsi) {
        // No record will carry the handle to vmsvga3d_dxvk_wsi_destroy, so the window has to go
        // here or it would leak.
        DestroyWindow(hwnd);
        error_setg(errp, "failed to allocate Win32 D3D WSI state");
        return nullptr;
    }
    wsi->magic = VMSVGA3D_DXVK_WSI_MAGIC;
    wsi->hwnd = hwnd;
    wsi->width = width;
    wsi->height = height;
    return wsi;
}

// Ends both the window and the record. A device that was created on the window must be released
// before this, which is the order vmsvga3d_dxvk_renderer_destroy keeps. Null is accepted for a
// creation that stopped early.
void vmsvga3d_dxvk_wsi_destroy(VMSVGA3DDxvkWsi *wsi)
{
    if (!wsi) {
        return;
    }
    wsi->magic = 0;
    DestroyWindow(wsi->hwnd);
    delete wsi;
}

void vmsvga3d_dxvk_wsi_resize(VMSVGA3DDxvkWsi *wsi, uint32_t width, uint32_t height)
{
    if (!wsi) {
        return;
    }
    // Same fallback as at creation, so the stored size is never zero and matches the size given to
    // the window.
    wsi->width = width ? width : 640;
    wsi->height = height ? height : 480;
    // SWP_NOMOVE makes the two zero coordinates meaningless and SWP_NOZORDER does the same for the
    // null window argument, so only the size changes; SWP_NOACTIVATE keeps the hidden window from
    // taking the focus.
    SetWindowPos(wsi->hwnd, nullptr, 0, 0, int(wsi->width), int(wsi->height),
                 SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE);
}

HWND vmsvga3d_dxvk_wsi_window(const VMSVGA3DDxvkWsi *wsi)
{
    return wsi ? wsi->hwnd : nullptr;
}

const char *vmsvga3d_dxvk_wsi_driver(const VMSVGA3DDxvkWsi *)
{
    return "Win32";
}

// ---- Readiness, binding caches, resets ----

bool vmsvga3d_dxvk_renderer_ready(VMSVGA3DDxvk *dxvk)
{
    // The flag goes up once the Direct3D 9 device and its default state block exist, and it is the
    // first thing destruction takes down.
    return dxvk && dxvk->ready;
}

bool vmsvga3d_dxvk_renderer_d3d11_ready(VMSVGA3DDxvk *dxvk)
{
    // Requires the general flag as well, so Direct3D 11 can never be reported as up on a renderer
    // that is not ready.
    return vmsvga3d_dxvk_renderer_ready(dxvk) && dxvk->d3d11_ready;
}

// Forgets what is recorded as bound on the Direct3D 9 device; the device itself is not touched.
// The pointers are cleared without a release. DXVK must not be null.
void vmsvga3d_dxvk_d3d9_binding_cache_reset(VMSVGA3DDxvk *dxvk)
{
    // The sizes come from sizeof on the members, so these must stay arrays inside the struct:
    // turned into pointers, only the first few bytes would be cleared and old valid flags would
    // survive.
    memset(dxvk->d3d9_bound_stream_source_valid, 0, sizeof(dxvk->d3d9_bound_stream_source_valid));
    memset(dxvk->d3d9_bound_stream_frequency_valid, 0,
           sizeof(dxvk->d3d9_bound_stream_frequency_valid));
    memset(dxvk->d3d9_bound_stream_source, 0, sizeof(dxvk->d3d9_bound_stream_source));
    memset(dxvk->d3d9_bound_stream_offset, 0, sizeof(dxvk->d3d9_bound_stream_offset));
    memset(dxvk->d3d9_bound_stream_stride, 0, sizeof(dxvk->d3d9_bound_stream_stride));
    memset(dxvk->d3d9_bound_stream_frequency, 0, sizeof(dxvk->d3d9_bound_stream_frequency));
    dxvk->d3d9_bound_index_buffer = nullptr;
    dxvk->d3d9_bound_index_buffer_valid = false;
    dxvk->d3d9_bound_vertex_declaration = nullptr;
    dxvk->d3d9_bound_vertex_declaration_valid = false;
    // For render targets and depth-stencil only the valid flags are dropped; the recorded values
    // stay behind and mean nothing until the flag is set again.
    memset(dxvk->d3d9_bound_render_target_valid, 0, sizeof(dxvk->d3d9_bound_render_target_valid));
    dxvk->d3d9_bound_depth_stencil_valid = false;
}

// The Direct3D 11 counterpart, again clearing records and not device bindings. Callers pair it
// with a ClearState or with the purge of the objects concerned, so that records and device agree
// afterwards.
void vmsvga3d_dxvk_d3d11_binding_cache_reset(VMSVGA3DDxvk *dxvk)
{
    memset(dxvk->d3d11_bound_constant_buffer_valid, 0,
           sizeof(dxvk->d3d11_bound_constant_buffer_valid));
    memset(dxvk->d3d11_bound_vertex_buffer_valid, 0, sizeof(dxvk->d3d11_bound_vertex_buffer_valid));
    dxvk->d3d11_bound_index_buffer_valid = false;
    memset(dxvk->d3d11_bound_constant_buffers, 0, sizeof(dxvk->d3d11_bound_constant_buffers));
    memset(dxvk->d3d11_bound_vertex_buffers, 0, sizeof(dxvk->d3d11_bound_vertex_buffers));
    dxvk->d3d11_bound_index_buffer = nullptr;
}

namespace
{

// Lets one renderer at a time go through device creation. It is held over the Direct3D 9 part, the
// Direct3D 11 part and the device probe, but not over destruction.
std::mutex vmsvga3d_dxvk_init_lock;

// The retired screen-readback mailbox and the readback rings hold device
// objects that must go before the device does.
void retired_screen_readbacks_release(VMSVGA3DDxvk *dxvk)
{
    vmsvga3d_dxvk_screen_readbacks_release_all(dxvk);
}

// Every guest-created host object except host surfaces: the Direct3D 11
// states, constant buffers and views, then the binding caches (the other
// object lists arrive with the operations that make them).
void guest_objects_purge(VMSVGA3DDxvk *dxvk)
{
    // Queries go first, then shaders, then the remaining Direct3D 11 objects, then those of
    // Direct3D 9. Each purge works on the renderer's lists, so the devices must still exist;
    // destruction calls this well before it releases them.
    vmsvga3d_dxvk_d3d11_queries_purge(dxvk);
    vmsvga3d_dxvk_d3d11_shaders_purge(dxvk);
    vmsvga3d_dxvk_d3d11_objects_purge(dxvk);
    vmsvga3d_dxvk_d3d9_guest_objects_purge(dxvk);
    // The records are wiped after the purges because they hold plain pointers to objects that are
    // now gone. A new object can be given the address of a freed one, and a record left valid
    // would make it look as if it were already bound.
    vmsvga3d_dxvk_d3d9_binding_cache_reset(dxvk);
    vmsvga3d_dxvk_d3d11_binding_cache_reset(dxvk);
}

bool d3d11_bindings_recorded(const VMSVGA3DDxvk *dxvk)
{
    // Single flags and list heads are tested before the arrays are walked. A list that is not
    // empty counts as a reason to clear the context even if none of its objects is bound at the
    // moment.
    if (dxvk->d3d11_bound_index_buffer_valid || dxvk->d3d11_views || dxvk->d3d11_states ||
        dxvk->d3d11_constant_buffers || dxvk->d3d11_shaders || dxvk->d3d11_input_layouts ||
        dxvk->d3d11_queries) {
        return true;
    }
    // The constant buffer flags are two-dimensional, slots within stages, hence the nested loop;
    // the vertex buffer flags below are flat.
    for (const auto &stage : dxvk->d3d11_bound_constant_buffer_valid) {
        for (bool valid : stage) {
            if (valid) {
                return true;
            }
        }
    }
    for (bool valid : dxvk->d3d11_bound_vertex_buffer_valid) {
        if (valid) {
            return true;
        }
    }
    return false;
}

bool acquire_interface(void *object, const GUID &iid, void **out)
{
    // OUT doubles as a cache: once it is filled, later calls succeed without asking the object
    // again and without taking another reference. The single reference taken here is given back in
    // d3d11_release_all.
    if (*out) {
        return true;
    }
    VMSVGA3DDxvkQueryInterface query = nullptr;
    // QueryInterface is the first method of each COM interface, so the IDirect3D9 layout serves
    // for Direct3D 11 objects too.
    if (!VMSVGA3D_DXVK_METHOD(query, object, IDirect3D9, QueryInterface)) {
        return false;
    }
    void *result = nullptr;
    // Success with a null pointer is treated as failure. The release covers the opposite oddity, a
    // failure code with an object filled in, and does nothing for null. OUT is written only on
    // full success.
    if (!vmsvga3d_dxvk_succeeded(query(object, iid, &result)) || !result) {
        vmsvga3d_dxvk_release(&result);
        return false;
    }
    *out = result;
    return true;
}

// Serves both a half-finished creation and the final teardown, since empty slots are skipped.
// Contexts go before devices, and the 11.1 interfaces before the base ones they were queried from.
// It leaves d3d11_ready alone: on the creation path it was not yet set, and destruction clears it
// first.
void d3d11_release_all(VMSVGA3DDxvk *dxvk)
{
    vmsvga3d_dxvk_release(&dxvk->d3d11_context1);
    vmsvga3d_dxvk_release(&dxvk->d3d11_context);
    vmsvga3d_dxvk_release(&dxvk->d3d11_device1);
    vmsvga3d_dxvk_release(&dxvk->d3d11_device);
    // The module comes last, because the Release methods called above are code inside it.
    vmsvga3d_dxvk_close_library(dxvk->d3d11_library);
    dxvk->d3d11_library = nullptr;
}

// One D3D11CreateDevice call at level 11_0 only; true with both a device
// and a context at that level, else nothing is held.
bool d3d11_create_with(VMSVGA3DDxvk *dxvk, PFN_D3D11_CREATE_DEVICE create, D3D_DRIVER_TYPE driver)
{
    // A list with a single level means the runtime may not settle for a lower one. The level
    // obtained is still compared afterwards, starting from 0, so a result that was never written
    // cannot pass.
    const D3D_FEATURE_LEVEL wanted = D3D_FEATURE_LEVEL_11_0;
    D3D_FEATURE_LEVEL obtained = D3D_FEATURE_LEVEL(0);
    // Typed locals are needed because the renderer keeps these objects in untyped slots, whose
    // address the API would not accept.
    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    // The adapter argument is null because Direct3D 11 accepts an explicit adapter only together
    // with the UNKNOWN driver type, and here a driver type is chosen.
    HRESULT hr = create(nullptr, driver, nullptr, 0, &wanted, 1, D3D11_SDK_VERSION, &device,
                        &obtained, &context);
    // Both results are stored before they are judged, so the failure path can release whatever
    // part was made through the same two slots.
    dxvk->d3d11_device = device;
    dxvk->d3d11_context = context;
    if (vmsvga3d_dxvk_succeeded(hr) && device && context && obtained == wanted) {
        return true;
    }
    // Leaves both slots null again, so a second attempt with another driver type starts afresh and
    // cannot overwrite a live pointer.
    vmsvga3d_dxvk_release(&dxvk->d3d11_context);
    vmsvga3d_dxvk_release(&dxvk->d3d11_device);
    return false;
}

// The optional Direct3D 11.1 device: any failure leaves Direct3D 9 alone.
void d3d11_create(VMSVGA3DDxvk *dxvk)
{
    // A null ERRP on purpose: failing to get Direct3D 11 is no error for the caller of create, who
    // would otherwise see an error set next to a valid renderer.
    dxvk->d3d11_library = vmsvga3d_dxvk_open_library("d3d11.dll", nullptr);
    auto create = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(
        vmsvga3d_dxvk_get_symbol(dxvk->d3d11_library, "D3D11CreateDevice"));
    // The order of evaluation is the policy. The hardware driver is tried first, the WARP software
    // driver only if that failed, and the 11.1 context is requested only once one of them has
    // produced a device. A device without that context counts as a failure as well.
    if (create &&
        (d3d11_create_with(dxvk, create, D3D_DRIVER_TYPE_HARDWARE) ||
         d3d11_create_with(dxvk, create, D3D_DRIVER_TYPE_WARP)) &&
        vmsvga3d_dxvk_d3d11_context1_acquire(dxvk)) {
        dxvk->d3d11_ready = true;
        return;
    }
    // Reached after a failure at any of the steps, including a failed load; it gives back what
    // exists and leaves all the Direct3D 11 slots null.
    d3d11_release_all(dxvk);
}

HRESULT d3d9_create_device(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkCreateDevice create_device,
                           D3DPRESENT_PARAMETERS *params, DWORD behaviour)
{
    IDirect3DDevice9 *device = nullptr;
    // Asks for the default adapter with the hidden window as focus window. PARAMS is not const:
    // Direct3D may write the values it settled on into it, so the caller passes a copy.
    HRESULT hr = create_device(dxvk->d3d9, D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL,
                               vmsvga3d_dxvk_wsi_window(dxvk->wsi), behaviour, params, &device);
    dxvk->d3d9_device = device;
    if (!vmsvga3d_dxvk_succeeded(hr) || !device) {
        vmsvga3d_dxvk_release(&dxvk->d3d9_device);
        // Keeps the result and the slot in step: a null device always comes with a failure code.
        // S_OK without a device becomes E_FAIL, which keeps the later message from reporting a
        // success code.
        return vmsvga3d_dxvk_succeeded(hr) ? E_FAIL : hr;
    }
    return hr;
}

// Steps 3 to 8 of creation: the window and the Direct3D 9 device with its
// pristine state block. False with ERRP set.
bool d3d9_create(VMSVGA3DDxvk *dxvk, uint32_t width, uint32_t height, Error **errp)
{
    // A failure at this or a later step returns at once and cleans up nothing here. What was made
    // is already stored in DXVK, and the caller passes the half-built renderer to
    // vmsvga3d_dxvk_renderer_destroy.
    dxvk->wsi = vmsvga3d_dxvk_wsi_create(width, height, errp);
    if (!dxvk->wsi) {
        return false;
    }
    dxvk->d3d9_library = vmsvga3d_dxvk_open_library("d3d9.dll", errp);
    if (!dxvk->d3d9_library) {
        return false;
    }
    auto create9 = reinterpret_cast<VMSVGA3DDxvkDirect3DCreate9>(
        vmsvga3d_dxvk_get_symbol(dxvk->d3d9_library, "Direct3DCreate9"));
    if (!create9) {
        error_setg(errp, "%s has no Direct3DCreate9 entry point", "d3d9.dll");
        return false;
    }
    dxvk->d3d9 = create9(D3D_SDK_VERSION);
    if (!dxvk->d3d9) {
        error_setg(errp, "DXVK Direct3DCreate9 failed");
        return false;
    }
    // A minimal windowed swap chain on the hidden window. The size is not zero here because
    // vmsvga3d_dxvk_renderer_create has already replaced zeros, so Direct3D does not fall back to
    // the size of the window's client area.
    D3DPRESENT_PARAMETERS params = {};
    params.BackBufferWidth = width;
    params.BackBufferHeight = height;
    params.BackBufferFormat = D3DFMT_X8R8G8B8;
    params.BackBufferCount = 1;
    params.MultiSampleType = D3DMULTISAMPLE_NONE;
    params.MultiSampleQuality = 0;
    params.SwapEffect = D3DSWAPEFFECT_DISCARD;
    params.hDeviceWindow = vmsvga3d_dxvk_wsi_window(dxvk->wsi);
    params.Windowed = TRUE;
    // No automatic depth buffer, so a new device starts without a depth-stencil surface bound, and
    // the state captured below does not depend on one.
    params.EnableAutoDepthStencil = FALSE;
    params.Flags = 0;
    params.FullScreen_RefreshRateInHz = 0;
    // A present on this device does not wait for a vertical blank.
    params.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    VMSVGA3DDxvkCreateDevice create_device = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create_device, dxvk->d3d9, IDirect3D9, CreateDevice)) {
        error_setg(errp, "DXVK D3D9 interface has no CreateDevice entry point");
        return false;
    }
    dxvk->d3d9_software_vp = false;
    // Each attempt gets its own copy, because device creation can change the parameters; the
    // second try must start from the values above and not from what the first one left.
    D3DPRESENT_PARAMETERS attempt = params;
    // Vertex processing in hardware is preferred. The multithreaded flag makes the device take its
    // own lock around calls, so it may be used from more than one thread.
    HRESULT hr = d3d9_create_device(dxvk, create_device, &attempt,
                                    D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED);
    // The second and last attempt, differing only in software vertex processing. The flag is set
    // before the outcome is known, which does no harm: if this fails too, the whole renderer is
    // discarded.
    if (!dxvk->d3d9_device) {
        dxvk->d3d9_software_vp = true;
        attempt = params;
        hr = d3d9_create_device(dxvk, create_device, &attempt,
                                D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED);
    }
    if (!dxvk->d3d9_device) {
        // The layer's reason (a missing Vulkan device, say) follows the
        // result, so the adapter's message names it.
        std::string reason = zuvo_d3d::last_creation_error();
        // The result code printed is that of the second attempt, since it replaced the first one
        // in hr.
        if (reason.empty()) {
            error_setg(errp, "DXVK D3D9 device creation failed (HRESULT 0x%08x)", unsigned(hr));
        } else {
            error_setg(errp, "DXVK D3D9 device creation failed (HRESULT 0x%08x): %s", unsigned(hr),
                       reason.c_str());
        }
        return false;
    }
    VMSVGA3DDxvkCreateStateBlock create_block = nullptr;
    IDirect3DStateBlock9 *block = nullptr;
    // The block is taken straight after device creation, before anything has changed a state, so
    // it records the defaults. vmsvga3d_dxvk_renderer_reset_state applies it later to return to
    // this point.
    if (VMSVGA3D_DXVK_METHOD(create_block, dxvk->d3d9_device, IDirect3DDevice9, CreateStateBlock)) {
        hr = create_block(dxvk->d3d9_device, D3DSBT_ALL, &block);
        dxvk->d3d9_pristine_state = block;
        // Stored first and released on failure, so a failed call ends with an empty slot. A device
        // without the method ends the same way, and the one test below covers both.
        if (!vmsvga3d_dxvk_succeeded(hr)) {
            vmsvga3d_dxvk_release(&dxvk->d3d9_pristine_state);
        }
    }
    // Without the block there would be no way to reset the device state, so its absence fails the
    // creation although the device itself works.
    if (!dxvk->d3d9_pristine_state) {
        error_setg(errp, "DXVK D3D9 default state-block creation failed");
        return false;
    }
    return true;
}

void note_device(VMSVGA3DDxvk *dxvk)
{
    // Asks the layer which Vulkan device it runs on and builds the name as device first, then
    // driver in parentheses. snprintf cuts a long name at the size of the buffer and always ends
    // it with a zero byte.
    zuvo_d3d::VkDeviceReport report = zuvo_d3d::vk_probe();
    snprintf(dxvk->device_name, sizeof(dxvk->device_name), "%s (%s)", report.device_name.c_str(),
             report.driver_name.c_str());
    // Needs both a successful probe and the feature, so a failed probe counts as "not supported".
    // The value is fixed here for the life of the renderer.
    dxvk->device_shader_model_5 = report.ok && report.shader_model_5;
}

// Hull, domain and compute shaders run: the Direct3D 11 device is up and
// its Vulkan device has what they need.  (The forms of those stages the
// Direct3D 11 layer cannot compile are refused shader by shader.)
bool d3d11_shader_model_5(VMSVGA3DDxvk *dxvk)
{
    return dxvk && dxvk->d3d11_ready && dxvk->d3d11_device && dxvk->device_shader_model_5;
}

} // namespace

bool vmsvga3d_dxvk_d3d11_device1_acquire(VMSVGA3DDxvk *dxvk)
{
    // The 11.1 device interface is fetched on first demand; creation does not require it, so
    // callers must check the result even when Direct3D 11 is reported as ready.
    return dxvk && dxvk->d3d11_device &&
           acquire_interface(dxvk->d3d11_device, IID_ID3D11Device1, &dxvk->d3d11_device1);
}

bool vmsvga3d_dxvk_d3d11_context1_acquire(VMSVGA3DDxvk *dxvk)
{
    // Called once during creation, where failure disables Direct3D 11. On a ready device the slot
    // is therefore already filled and this returns true without a new query.
    return dxvk && dxvk->d3d11_context &&
           acquire_interface(dxvk->d3d11_context, IID_ID3D11DeviceContext1, &dxvk->d3d11_context1);
}

VMSVGA3DDxvk *vmsvga3d_dxvk_renderer_create(uint32_t width, uint32_t height, bool, Error **errp)
{
    // Zeros are replaced here as well as in the window code, since the same numbers go into the
    // swap chain parameters and the trace line.
    width = width ? width : 640;
    height = height ? height : 480;
    auto *dxvk = new (std::nothrow) VMSVGA3DDxvk{};
    if (!dxvk) {
        error_setg(errp, "failed to allocate DXVK renderer state");
        return nullptr;
    }
    // Taken after the allocation and held to the end of a successful creation; the guard lets go
    // of it on return.
    std::unique_lock<std::mutex> lock(vmsvga3d_dxvk_init_lock);
    if (!d3d9_create(dxvk, width, height, errp)) {
        // Released by hand, so the teardown of the failed renderer does not hold up another
        // creation.
        lock.unlock();
        vmsvga3d_dxvk_renderer_destroy(dxvk);
        return nullptr;
    }
    // From here on creation succeeds. The Direct3D 11 device and the probe only add to the
    // renderer, and neither of them can make this function return null.
    dxvk->ready = true;
    d3d11_create(dxvk);
    note_device(dxvk);
    trace_vmsvga3d_dxvk_create(dxvk->device_name, vmsvga3d_dxvk_wsi_driver(dxvk->wsi), width,
                               height, dxvk->d3d9_software_vp, dxvk->d3d11_ready);
    return dxvk;
}

void vmsvga3d_dxvk_renderer_destroy(VMSVGA3DDxvk *dxvk)
{
    if (!dxvk) {
        return;
    }
    // Both flags fall first, so code that asks about readiness during the steps below is told no.
    // For a half-built renderer they were never set, and the steps that follow have to accept
    // empty slots.
    dxvk->ready = false;
    dxvk->d3d11_ready = false;
    // The order from here is users before providers: readbacks, guest objects, blitter and present
    // helpers, then the Direct3D 11 device, then the Direct3D 9 objects, and the window at the
    // end. None of these lines detaches host surface records, and a linked record still points at
    // this renderer, so records that are to live on must be detached beforehand.
    retired_screen_readbacks_release(dxvk);
    guest_objects_purge(dxvk);
    vmsvga3d_dxvk_d3d11_blitter_reset(dxvk);
    vmsvga3d_dxvk_d3d9_legacy_present_release(dxvk);
    d3d11_release_all(dxvk);
    vmsvga3d_dxvk_vertex_declarations_release(dxvk);
    // The state block belongs to the device, and the device to the interface that created it, so
    // they are released from the inside out.
    vmsvga3d_dxvk_release(&dxvk->d3d9_pristine_state);
    vmsvga3d_dxvk_release(&dxvk->d3d9_device);
    vmsvga3d_dxvk_release(&dxvk->d3d9);
    // Unloaded only after the last Release, whose code lives in this module.
    vmsvga3d_dxvk_close_library(dxvk->d3d9_library);
    dxvk->d3d9_library = nullptr;
    // The device was created on this window, so the window has to outlast it.
    vmsvga3d_dxvk_wsi_destroy(dxvk->wsi);
    dxvk->wsi = nullptr;
    delete dxvk;
}

bool vmsvga3d_dxvk_renderer_reset_state(VMSVGA3DDxvk *dxvk)
{
    // The block is tested as well as the flag, because the method lookup below needs a real
    // object.
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !dxvk->d3d9_pristine_state) {
        return false;
    }
    VMSVGA3DDxvkStateBlockApply apply = nullptr;
    bool applied =
        VMSVGA3D_DXVK_METHOD(apply, dxvk->d3d9_pristine_state, IDirect3DStateBlock9, Apply) &&
        vmsvga3d_dxvk_succeeded(apply(dxvk->d3d9_pristine_state));
    // Done even if Apply failed: the device may then be in a state that nobody knows, and a
    // cleared record is right in both cases. Applying the block changes bindings without going
    // through the records.
    vmsvga3d_dxvk_d3d9_binding_cache_reset(dxvk);
    return applied;
}

void vmsvga3d_dxvk_renderer_reset_guest_objects(VMSVGA3DDxvk *dxvk, bool reset_d3d11_state)
{
    if (!dxvk) {
        return;
    }
    // Looked up before the purge and called after it. It stays null when the context was left
    // alone, and then the final step is skipped.
    VMSVGA3DDxvkD3D11Flush flush = nullptr;
    // With nothing on record and no request from the caller, a guest that never used Direct3D 11
    // skips the clear and the flush; the purge below still runs.
    if ((reset_d3d11_state || d3d11_bindings_recorded(dxvk)) && dxvk->d3d11_context) {
        VMSVGA3DDxvkD3D11ClearState clear = nullptr;
        // ClearState unbinds everything first, since the context holds references to bound objects
        // and would keep them alive through the purge. The ID3D11DeviceContext1 layout is valid
        // for the base context, because the derived interface only appends methods.
        if (VMSVGA3D_DXVK_METHOD(clear, dxvk->d3d11_context, ID3D11DeviceContext1, ClearState)) {
            clear(dxvk->d3d11_context);
        }
        if (!VMSVGA3D_DXVK_METHOD(flush, dxvk->d3d11_context, ID3D11DeviceContext1, Flush)) {
            flush = nullptr;
        }
    }
    retired_screen_readbacks_release(dxvk);
    guest_objects_purge(dxvk);
    // Direct3D 11 may put off destroying released objects until the context is flushed, so this
    // comes after the purge; a flush before it would leave the memory of those objects in use for
    // longer.
    if (flush) {
        flush(dxvk->d3d11_context);
    }
}

bool vmsvga3d_dxvk_d3d11_clear_state(VMSVGA3DDxvk *dxvk)
{
    // Clears the whole Direct3D 11 pipeline on request. False means that nothing was done: the
    // renderer is not ready, has no context, or the method was not found, and the records are then
    // left as they were.
    VMSVGA3DDxvkD3D11ClearState clear = nullptr;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !dxvk->d3d11_context ||
        !VMSVGA3D_DXVK_METHOD(clear, dxvk->d3d11_context, ID3D11DeviceContext1, ClearState)) {
        return false;
    }
    clear(dxvk->d3d11_context);
    // The context has just dropped all its bindings, so records that still claim otherwise would
    // be wrong.
    vmsvga3d_dxvk_d3d11_binding_cache_reset(dxvk);
    return true;
}

const char *vmsvga3d_dxvk_device_name(const VMSVGA3DDxvk *dxvk)
{
    // The text lives inside the renderer and goes away with it, so a caller that needs it for
    // longer has to copy it. Null gives an empty string, never a null pointer.
    return dxvk ? dxvk->device_name : "";
}

void vmsvga3d_dxvk_trace_d3d9_create_failure(const char *operation, const VMSVGA3DSurface *surface,
                                             const VMSVGA3DD3D9CreateDesc *desc, HRESULT result)
{
    // A null surface has no id to report, so nothing is written. Code that knows only the id calls
    // the other function directly.
    if (surface) {
        vmsvga3d_dxvk_trace_d3d9_create_failure_sid(operation, surface->sid, desc, result);
    }
}

void vmsvga3d_dxvk_trace_d3d9_create_failure_sid(const char *operation, uint32_t sid,
                                                 const VMSVGA3DD3D9CreateDesc *desc, HRESULT result)
{
    // Returns before formatting when tracing is off. DESC is read field by field below, so a null
    // one ends the call too.
    if (!vmsvga_trace_enabled() || !desc) {
        return;
    }
    // The result is printed as 32 bits in hexadecimal, so E_FAIL appears as 0x80004005 and not as
    // a negative number.
    vmsvga_trace_line("VMVGA-D3D9-DXVK result=FAIL operation=%s sid=%u resource=%u size=%ux%ux%u "
                      "levels=%u length=%u format=%u usage=0x%08x pool=%u samples=%u quality=%u "
                      "hr=0x%08x\n",
                      operation, sid, desc->resource_type, desc->width, desc->height,
                      desc->depth, desc->levels, desc->length, desc->format, desc->usage,
                      desc->pool, desc->multisample_type, desc->multisample_quality,
                      unsigned(result));
}

namespace
{
// Adapts the signature: the slot returns nothing, so whether the state block could be applied is
// dropped here. Code that needs to know calls the function itself.
void table_reset_state(VMSVGA3DDxvk *dxvk)
{
    vmsvga3d_dxvk_renderer_reset_state(dxvk);
}
// Needs a real renderer; vmsvga3d_dxvk_trace_sequence filters out null before it gets here.
void table_trace_sequence(VMSVGA3DDxvk *dxvk, uint64_t sequence)
{
    dxvk->trace_sequence = sequence;
}
} // namespace

// The real renderer: lifecycle, format qualification and the host surface
// records. The Direct3D operations on them arrive with the later renderer
// work; until then every surface stays on the CPU path (those entries
// answer as a renderer without host surfaces).
namespace
{
constexpr VMSVGA3DRendererOps dxvk_renderer_ops()
{
    // Starts from the plain answers and then overwrites slots. An operation added to the struct
    // but forgotten below falls back to its plain answer if no_renderer_ops names it, and is null
    // otherwise, which its callers must then expect.
    VMSVGA3DRendererOps ops = no_renderer_ops();
    ops.create = vmsvga3d_dxvk_renderer_create;
    ops.destroy = vmsvga3d_dxvk_renderer_destroy;
    ops.vb_ring_profile_capture = vmsvga3d_dxvk_renderer_vb_ring_profile_capture;
    ops.ready = vmsvga3d_dxvk_renderer_ready;
    ops.d3d11_ready = vmsvga3d_dxvk_renderer_d3d11_ready;
    ops.trace_sequence = table_trace_sequence;
    ops.reset_state = table_reset_state;
    ops.reset_guest_objects = vmsvga3d_dxvk_renderer_reset_guest_objects;
    ops.d3d9_qualify_format_caps = vmsvga3d_dxvk_renderer_d3d9_qualify_format_caps;
    ops.d3d11_qualify_format_caps = vmsvga3d_dxvk_renderer_d3d11_qualify_format_caps;
    ops.d3d11_supports_multisample = vmsvga3d_dxvk_renderer_d3d11_supports_multisample;
    ops.d3d11_max_forced_sample_count = vmsvga3d_dxvk_renderer_d3d11_max_forced_sample_count;
    ops.d3d9_format_map = vmsvga3d_d3d9_surface_format;
    ops.surface_create = vmsvga3d_dxvk_renderer_surface_create;
    ops.surface_evict = vmsvga3d_dxvk_renderer_surface_evict;
    ops.surface_destroy = vmsvga3d_dxvk_renderer_surface_destroy;
    ops.surface_set_renderer = vmsvga3d_dxvk_renderer_surface_set_renderer;
    ops.d3d11_surface_visit_views = vmsvga3d_dxvk_renderer_d3d11_surface_visit_views;
    ops.d3d11_shadow_readback_release = vmsvga3d_dxvk_renderer_d3d11_shadow_readback_release;
    ops.d3d11_view_surface_destroy = vmsvga3d_dxvk_renderer_d3d11_view_surface_destroy;
    ops.d3d11_present_views_destroy = vmsvga3d_dxvk_renderer_d3d11_present_views_destroy;
    // From here on slots appear that no_renderer_ops does not name. They are null in the plain
    // table, so code that takes them straight from vmsvga3d_get_renderer has to test them before
    // the call.
    ops.d3d11_state_context_destroy = vmsvga3d_dxvk_renderer_d3d11_state_context_destroy;
    ops.d3d11_constant_buffer_context_destroy =
        vmsvga3d_dxvk_renderer_d3d11_constant_buffer_context_destroy;
    ops.d3d11_view_context_destroy = vmsvga3d_dxvk_renderer_d3d11_view_context_destroy;
    ops.d3d11_surface_materialize = vmsvga3d_dxvk_renderer_d3d11_surface_materialize;
    ops.d3d11_shader_resource_view_ensure =
        vmsvga3d_dxvk_renderer_d3d11_shader_resource_view_ensure;
    ops.d3d11_render_target_view_ensure = vmsvga3d_dxvk_renderer_d3d11_render_target_view_ensure;
    ops.d3d11_depth_stencil_view_ensure = vmsvga3d_dxvk_renderer_d3d11_depth_stencil_view_ensure;
    ops.d3d11_unordered_access_view_ensure =
        vmsvga3d_dxvk_renderer_d3d11_unordered_access_view_ensure;
    ops.d3d11_view_destroy = vmsvga3d_dxvk_renderer_d3d11_view_destroy;
    ops.d3d11_blend_state_define = vmsvga3d_dxvk_renderer_d3d11_blend_state_define;
    ops.d3d11_blend_state1_define = vmsvga3d_dxvk_renderer_d3d11_blend_state1_define;
    ops.d3d11_shader_context_destroy = vmsvga3d_dxvk_renderer_d3d11_shader_context_destroy;
    ops.d3d11_query_context_destroy = vmsvga3d_dxvk_renderer_d3d11_query_context_destroy;
    ops.d3d11_flush = vmsvga3d_dxvk_renderer_d3d11_flush;
    ops.d3d11_update_subresource = vmsvga3d_dxvk_renderer_d3d11_update_subresource;
    ops.d3d11_readback_subresource_box = vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box;
    ops.d3d11_readback_subresource_async =
        vmsvga3d_dxvk_renderer_d3d11_readback_subresource_async;
    ops.d3d11_readback_subresource_boxes = vmsvga3d_dxvk_renderer_d3d11_readback_subresource_boxes;
    ops.d3d11_clear_render_target_view = vmsvga3d_dxvk_renderer_d3d11_clear_render_target_view;
    ops.d3d11_clear_depth_stencil_view = vmsvga3d_dxvk_renderer_d3d11_clear_depth_stencil_view;
    ops.d3d11_clear_unordered_access_view_uint =
        vmsvga3d_dxvk_renderer_d3d11_clear_unordered_access_view_uint;
    ops.d3d11_clear_unordered_access_view_float =
        vmsvga3d_dxvk_renderer_d3d11_clear_unordered_access_view_float;
    ops.d3d11_generate_mips = vmsvga3d_dxvk_renderer_d3d11_generate_mips;
    // DX shaders, stream output, input layouts, queries, copies and the
    // present blit (hw/display/renderer/d3d11_shader.cc, _query.cc,
    // _present.cc).
    ops.d3d11_shader_bind_info = vmsvga3d_dxvk_renderer_d3d11_shader_bind;
    ops.d3d11_shader_info = vmsvga3d_dxvk_renderer_d3d11_shader_record_info;
    ops.d3d11_shader_generation = vmsvga3d_dxvk_renderer_d3d11_shader_record_generation;
    ops.d3d11_shader_invalidate = vmsvga3d_dxvk_renderer_d3d11_shader_invalidate;
    ops.d3d11_shader_realize = vmsvga3d_dxvk_renderer_d3d11_shader_realize;
    ops.d3d11_shader_set = vmsvga3d_dxvk_renderer_d3d11_shader_set;
    ops.d3d11_pipeline_variant_activate = vmsvga3d_dxvk_renderer_d3d11_pipeline_variant_activate;
    ops.d3d11_stream_output_proxy_set = vmsvga3d_dxvk_renderer_d3d11_stream_output_proxy_bind;
    ops.d3d11_stream_output_cached = vmsvga3d_dxvk_renderer_d3d11_stream_output_cached;
    ops.d3d11_stream_output_cache = vmsvga3d_dxvk_renderer_d3d11_stream_output_cache;
    ops.d3d11_input_layout_ensure = vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure;
    ops.d3d11_input_layout_context_invalidate =
        vmsvga3d_dxvk_renderer_d3d11_input_layout_context_invalidate;
    ops.d3d11_set_input_layout = vmsvga3d_dxvk_renderer_d3d11_set_input_layout_of;
    ops.d3d11_shader_destroy = vmsvga3d_dxvk_renderer_d3d11_shader_destroy;
    ops.d3d11_stream_output_destroy = vmsvga3d_dxvk_renderer_d3d11_stream_output_destroy;
    ops.d3d11_input_layout_destroy = vmsvga3d_dxvk_renderer_d3d11_input_layout_destroy;
    ops.d3d11_query_define = vmsvga3d_dxvk_renderer_d3d11_query_define;
    ops.d3d11_query_destroy = vmsvga3d_dxvk_renderer_d3d11_query_destroy;
    ops.d3d11_query_exists = vmsvga3d_dxvk_renderer_d3d11_query_exists;
    ops.d3d11_query_begin = vmsvga3d_dxvk_renderer_d3d11_query_begin;
    ops.d3d11_query_end = vmsvga3d_dxvk_renderer_d3d11_query_end;
    ops.d3d11_query_get_data = vmsvga3d_dxvk_renderer_d3d11_query_get_data;
    ops.d3d11_query_cached_result = vmsvga3d_dxvk_renderer_d3d11_query_cached_result;
    ops.d3d11_query_pending = vmsvga3d_dxvk_renderer_d3d11_query_pending;
    ops.d3d11_set_predication = vmsvga3d_dxvk_renderer_d3d11_set_predication;
    ops.d3d11_copy_subresource_region = vmsvga3d_dxvk_renderer_d3d11_copy_subresource_region;
    ops.d3d11_copy_resource = vmsvga3d_dxvk_renderer_d3d11_copy_resource;
    ops.d3d11_resolve_subresource = vmsvga3d_dxvk_renderer_d3d11_resolve_subresource;
    ops.d3d11_copy_structure_count = vmsvga3d_dxvk_renderer_d3d11_copy_structure_count;
    ops.d3d11_present_blt = vmsvga3d_dxvk_renderer_d3d11_present_blt;
    // The vertex-buffer ring (hw/display/renderer/d3d9_vbring.cc).
    ops.surface_flush_buffer_range_bounded =
        vmsvga3d_dxvk_renderer_surface_flush_buffer_range_bounded;
    ops.surface_invalidate_buffer = vmsvga3d_dxvk_renderer_surface_invalidate_buffer;
    // Legacy runtime operations (hw/display/renderer/runtime.cc).
    ops.d3d9_runtime_surface_info = vmsvga3d_dxvk_runtime_surface_info;
    ops.d3d9_dma_plan = vmsvga3d_dxvk_runtime_dma_plan;
    ops.d3d9_runtime_readback_surface_image = vmsvga3d_dxvk_runtime_readback_surface_image;
    ops.d3d9_runtime_readback_surface_rects = vmsvga3d_dxvk_runtime_readback_surface_rects;
    ops.d3d9_runtime_upload_surface_image = vmsvga3d_dxvk_runtime_upload_surface_image;
    ops.d3d9_runtime_surface_dma = vmsvga3d_dxvk_runtime_surface_dma;
    ops.d3d9_runtime_generate_mipmaps = vmsvga3d_dxvk_runtime_generate_mipmaps;
    ops.readback_image = vmsvga3d_dxvk_renderer_readback_image;
    ops.d3d9_runtime_resolve_copy = vmsvga3d_dxvk_runtime_resolve_copy;
    ops.d3d9_runtime_clear = vmsvga3d_dxvk_runtime_clear;
    ops.d3d9_runtime_surface_copy = vmsvga3d_dxvk_runtime_surface_copy;
    ops.d3d9_runtime_stretch_blt = vmsvga3d_dxvk_runtime_stretch_blt;
    ops.sync_clear_targets_from_cpu = vmsvga3d_dxvk_runtime_sync_clear_targets_from_cpu;
    // Legacy draws (hw/display/renderer/d3d9_draw.cc).
    ops.d3d9_runtime_draw_primitives = vmsvga3d_dxvk_runtime_draw_primitives;
    ops.d3d9_shader_release = vmsvga3d_dxvk_d3d9_shader_release;
    ops.legacy_surface_evict = vmsvga3d_dxvk_runtime_legacy_surface_evict;
    ops.sync_surface_from_cpu = vmsvga3d_dxvk_runtime_sync_surface_from_cpu;
    // The readback slots, down to the discard of retired ones, are those whose forwarders test for
    // null and fall back to "failed", "idle" or zero.
    ops.d3d9_screen_readback_submit = vmsvga3d_dxvk_renderer_d3d9_screen_readback_submit;
    ops.d3d9_screen_readback_poll = vmsvga3d_dxvk_renderer_d3d9_screen_readback_poll;
    ops.d3d9_screen_readback_discard_completed =
        vmsvga3d_dxvk_renderer_d3d9_screen_readback_discard_completed;
    ops.d3d9_screen_readback_has_pending = vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending;
    ops.d3d9_screen_readback_retire_latest =
        vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest;
    ops.d3d11_screen_readback_supported = vmsvga3d_dxvk_renderer_d3d11_screen_readback_supported;
    ops.d3d11_screen_readback_pending_info =
        vmsvga3d_dxvk_renderer_d3d11_screen_readback_pending_info;
    ops.d3d11_screen_readback_submit = vmsvga3d_dxvk_renderer_d3d11_screen_readback_submit;
    ops.d3d11_screen_readback_poll_internal =
        vmsvga3d_dxvk_renderer_d3d11_screen_readback_poll_internal;
    ops.screen_readback_discard = vmsvga3d_dxvk_renderer_screen_readback_discard;
    ops.retired_screen_readback_count = vmsvga3d_dxvk_renderer_retired_screen_readback_count;
    ops.retired_screen_readback_peek_bytes =
        vmsvga3d_dxvk_renderer_retired_screen_readback_peek_bytes;
    ops.retired_screen_readback_poll = vmsvga3d_dxvk_renderer_retired_screen_readback_poll;
    ops.retired_screen_readback_discard = vmsvga3d_dxvk_renderer_retired_screen_readback_discard;
    // The DX pipeline's bindings (hw/display/renderer/d3d11_draw.cc and _res.cc).
    ops.d3d11_set_primitive_topology = vmsvga3d_dxvk_d3d11_set_primitive_topology;
    ops.d3d11_set_blend_state = vmsvga3d_dxvk_d3d11_set_blend_state;
    ops.d3d11_depth_stencil_state_define = vmsvga3d_dxvk_d3d11_depth_stencil_state_define;
    ops.d3d11_set_depth_stencil_state = vmsvga3d_dxvk_d3d11_set_depth_stencil_state;
    ops.d3d11_set_viewports = vmsvga3d_dxvk_d3d11_set_viewports;
    ops.d3d11_set_scissor_rects = vmsvga3d_dxvk_d3d11_set_scissor_rects;
    ops.d3d11_rasterizer_state_define = vmsvga3d_dxvk_d3d11_rasterizer_state_define;
    ops.d3d11_rasterizer_state1_define = vmsvga3d_dxvk_d3d11_rasterizer_state1_define;
    ops.d3d11_set_rasterizer_state = vmsvga3d_dxvk_d3d11_set_rasterizer_state;
    ops.d3d11_sampler_state_define = vmsvga3d_dxvk_d3d11_sampler_state_define;
    ops.d3d11_set_samplers = vmsvga3d_dxvk_d3d11_set_samplers;
    ops.d3d11_set_render_targets = vmsvga3d_dxvk_d3d11_set_render_targets;
    ops.d3d11_set_render_targets_and_uavs = vmsvga3d_dxvk_d3d11_set_render_targets_and_uavs;
    ops.d3d11_set_cs_unordered_access_views = vmsvga3d_dxvk_d3d11_set_cs_unordered_access_views;
    ops.d3d11_constant_buffer_define = vmsvga3d_dxvk_d3d11_constant_buffer_define;
    ops.d3d11_constant_buffer_snapshot = vmsvga3d_dxvk_d3d11_constant_buffer_snapshot;
    ops.d3d11_constant_buffer_update = vmsvga3d_dxvk_d3d11_constant_buffer_update;
    ops.d3d11_constant_buffer_destroy = vmsvga3d_dxvk_d3d11_constant_buffer_destroy;
    ops.d3d11_set_constant_buffers = vmsvga3d_dxvk_d3d11_set_constant_buffers;
    ops.d3d11_set_constant_buffers1 = vmsvga3d_dxvk_d3d11_set_constant_buffers1;
    ops.d3d11_set_vertex_buffers = vmsvga3d_dxvk_d3d11_set_vertex_buffers;
    ops.d3d11_set_index_buffer = vmsvga3d_dxvk_d3d11_set_index_buffer;
    ops.d3d11_set_native_index_buffer = vmsvga3d_dxvk_d3d11_set_native_index_buffer;
    ops.d3d11_get_index_buffer = vmsvga3d_dxvk_d3d11_get_index_buffer;
    ops.d3d11_bound_state = vmsvga3d_dxvk_d3d11_bound_state;
    ops.d3d11_create_immutable_index_buffer = vmsvga3d_dxvk_d3d11_create_immutable_index_buffer;
    ops.d3d11_read_index_buffer = vmsvga3d_dxvk_d3d11_read_index_buffer;
    ops.d3d11_release_index_buffer = vmsvga3d_dxvk_d3d11_release_index_buffer;
    ops.d3d11_draw_indexed = vmsvga3d_dxvk_d3d11_draw_indexed;
    ops.d3d11_set_shader_resources = vmsvga3d_dxvk_d3d11_set_shader_resources;
    ops.d3d11_set_stream_output_targets = vmsvga3d_dxvk_d3d11_set_stream_output_targets;
    // Direct3D 11 steps of the DX present blit and the vgpu11 rows.
    ops.d3d11_state_destroy = [](VMSVGA3DDxvk *renderer, uint32_t kind, uint32_t cid,
                                 uint32_t state_id) {
        // The kind arrives as a plain number and is checked before the cast, so a value above the
        // sampler kind returns false without reaching the destroy function. A kind added to the
        // enumeration after the sampler would be refused here until this bound moves. The lambda
        // captures nothing, which is what lets it become a plain function pointer.
        return kind <= VMSVGA3D_DXVK_STATE_SAMPLER &&
               vmsvga3d_dxvk_d3d11_state_destroy(renderer, (VMSVGA3DDxvkStateKind)kind, cid,
                                                 state_id);
    };
    ops.d3d11_unbind_cs_unordered_access_views =
        vmsvga3d_dxvk_d3d11_unbind_cs_unordered_access_views;
    ops.d3d11_draw_indexed_instanced_indirect = vmsvga3d_dxvk_d3d11_draw_indexed_instanced_indirect;
    ops.d3d11_draw_instanced_indirect = vmsvga3d_dxvk_d3d11_draw_instanced_indirect;
    ops.d3d11_dispatch_indirect = vmsvga3d_dxvk_d3d11_dispatch_indirect;
    ops.d3d11_constant_buffer_mark_pending = vmsvga3d_dxvk_d3d11_constant_buffer_mark_pending;
    ops.d3d11_draw_indexed_instanced = vmsvga3d_dxvk_d3d11_draw_indexed_instanced;
    ops.d3d11_dispatch = vmsvga3d_dxvk_d3d11_dispatch;
    ops.d3d9_surface_readback_level = vmsvga3d_dxvk_surface_readback_level;
    // Legacy and guest-backed queries (hw/display/renderer/d3d9_query.cc).
    ops.d3d9_query_begin = vmsvga3d_dxvk_renderer_d3d9_query_begin;
    ops.d3d9_query_end = vmsvga3d_dxvk_renderer_d3d9_query_end;
    ops.d3d9_query_get_data = vmsvga3d_dxvk_renderer_d3d9_query_get_data;
    ops.d3d9_gb_query_begin = vmsvga3d_dxvk_renderer_d3d9_gb_query_begin;
    ops.d3d9_gb_query_end = vmsvga3d_dxvk_renderer_d3d9_gb_query_end;
    ops.d3d9_gb_query_poll = vmsvga3d_dxvk_renderer_d3d9_gb_query_poll;
    ops.d3d9_gb_query_cancel = vmsvga3d_dxvk_renderer_d3d9_gb_query_cancel;
    ops.d3d9_query_context_destroy = vmsvga3d_dxvk_renderer_d3d9_query_context_destroy;
    // The legacy present (hw/display/renderer/d3d9_present.cc).
    ops.d3d9_legacy_present_copy = vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy;
    ops.d3d9_legacy_present_readback = vmsvga3d_dxvk_renderer_d3d9_legacy_present_readback;
    ops.d3d11_draw = vmsvga3d_dxvk_d3d11_draw;
    ops.d3d11_draw_instanced = vmsvga3d_dxvk_d3d11_draw_instanced;
    ops.d3d11_draw_auto = vmsvga3d_dxvk_d3d11_draw_auto;
    ops.d3d11_shader_object_define = vmsvga3d_dxvk_renderer_d3d11_shader_object_define;
    ops.d3d11_clear_state = vmsvga3d_dxvk_d3d11_clear_state;
    ops.d3d11_constant_buffer_range_set = vmsvga3d_dxvk_d3d11_constant_buffer_range_set;
    // Answers from the flag that note_device stored, so asking is cheap and does not probe the
    // Vulkan device again.
    ops.d3d11_shader_model_5 = d3d11_shader_model_5;
    return ops;
}
} // namespace

// Defined after all the functions it refers to. build_renderer near the top already holds its
// address, and as the contents are a constant expression the table is complete before dynamic
// initialisers can call through it.
const VMSVGA3DRendererOps vmsvga3d_dxvk_renderer = dxvk_renderer_ops();

#endif
