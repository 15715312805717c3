// The recording renderer of the SVGA3D layer's tests.
#include "recording-renderer.h"

#include "hw/display/svga3d/svga3d.h"
#include "hw/display/svga3d/dx/objects.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"
#include "util/error.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <glib.h>
#include <gtest/gtest.h>

namespace
{
// The bytes of each live host surface.
std::map<VMSVGA3DDxvkSurface *, std::vector<uint8_t>> host_bytes;

// Builds one log line: call("d3d11_draw", {3, 0}) gives "d3d11_draw(3, 0)", and no arguments give
// "ready()". Tests compare this text, so a change of separator or argument order here changes what
// they match.
std::string call(const std::string &name, const std::vector<int64_t> &args)
{
    std::string line = name + "(";
    for (size_t i = 0; i < args.size(); i++) {
        // The separator goes before each argument but the first, so a single argument has no
        // comma.
        line += (i ? ", " : "") + std::to_string(args[i]);
    }
    return line + ")";
}

// Logs the call; the script's answer, or FALLBACK; 0 when the function fails.
int64_t answer(const std::string &name, const std::vector<int64_t> &args, int64_t fallback)
{
    // Logged before the failure and script checks, so that a refused call still shows in the log.
    RecordingRenderer::log.push_back(call(name, args));
    // A name in failing wins over its script. The 0 becomes what the caller casts it to: false for
    // a bool, no bits for a caps mask, the enumerator of value 0 for a result code.
    if (RecordingRenderer::failing.count(name)) {
        return 0;
    }
    // The script receives the same arguments as the log, so its answer can depend on the sid or
    // the index. find does not insert, so a name without a script stays without one and keeps its
    // fallback.
    auto it = RecordingRenderer::script.find(name);
    return it != RecordingRenderer::script.end() ? it->second(args) : fallback;
}

// Makes a renderer record unless the script or failing says no. On refusal it fills errp and
// returns null, and last_created keeps its former value.
VMSVGA3DDxvk *create(uint32_t width, uint32_t height, bool debug, Error **errp)
{
    if (!answer("create", {width, height, debug}, 1)) {
        error_setg(errp, "recording renderer refused");
        return nullptr;
    }
    // The empty braces initialise the record, so that its surface list starts empty; destroy
    // expects it to be empty again at the end.
    auto *r = new VMSVGA3DDxvk{};
    // The readiness flags are copied at creation. A test that changes
    // RecordingRenderer::d3d9_ready or d3d11_ready later affects only renderers created after
    // that.
    r->ready = RecordingRenderer::d3d9_ready;
    r->d3d11_ready = RecordingRenderer::d3d11_ready;
    // A borrowed pointer for the tests: the caller of create owns the record, and destroy clears
    // this pointer when the record goes.
    RecordingRenderer::last_created = r;
    return r;
}
void destroy(VMSVGA3DDxvk *r)
{
    // The answer is ignored: marking "destroy" as failing still deletes the record.
    answer("destroy", {}, 0);
    // The adapter detaches every host surface before it destroys the renderer.
    EXPECT_EQ(r->surfaces, nullptr);
    // Cleared only for the latest renderer. If A and then B were created, destroying A leaves
    // last_created at B.
    if (RecordingRenderer::last_created == r) {
        RecordingRenderer::last_created = nullptr;
    }
    delete r;
}
// Stores the two flags on the renderer. surface_create copies them into each new host surface;
// surfaces that already exist are not changed here.
void profile(VMSVGA3DDxvk *r, bool enabled, bool detail)
{
    answer("vb_ring_profile_capture", {enabled, detail}, 0);
    r->vb_ring_profile_enabled = enabled;
    r->vb_ring_profile_detail = detail;
}
// The flag taken in create is only the fallback, so a script can report a device as not ready
// without touching the record.
bool ready(VMSVGA3DDxvk *r)
{
    return answer("ready", {}, r->ready);
}
bool d3d11_ready(VMSVGA3DDxvk *r)
{
    return answer("d3d11_ready", {}, r->d3d11_ready);
}
void trace_sequence(VMSVGA3DDxvk *r, uint64_t seq)
{
    // The cast is needed because a braced list refuses the narrowing from uint64_t to int64_t.
    // Numbers above INT64_MAX would be logged as negative.
    answer("trace_sequence", {(int64_t)seq}, 0);
    r->trace_sequence = seq;
}
void reset_state(VMSVGA3DDxvk *)
{
    // Only the call is recorded. Views, shaders and bindings kept by this renderer survive it;
    // install() is what empties them.
    answer("reset_state", {}, 0);
}
void reset_guest_objects(VMSVGA3DDxvk *, bool dx)
{
    // As with reset_state, the views, shaders and queries recorded here stay as they were; a test
    // sees the reset in the log alone.
    answer("reset_guest_objects", {dx}, 0);
}
uint32_t d3d9_caps(VMSVGA3DDxvk *, uint32_t format, uint32_t caps)
{
    // By default each capability asked about is granted, so the result equals caps.
    return (uint32_t)answer("d3d9_qualify_format_caps", {format, caps}, caps);
}
uint32_t d3d11_caps(VMSVGA3DDxvk *r, uint32_t format, bool include_8x, uint32_t caps)
{
    // As the renderer's contract says: nothing without a ready device, a
    // format or caps to ask about.
    uint32_t fallback = r->d3d11_ready && format && caps ? caps : 0;
    // The fallback guards only the default: a script's answer is returned even when the device is
    // not ready. Without a script, caps 0x5 with format 0 gives 0, and with a nonzero format on a
    // ready device gives 0x5.
    return (uint32_t)answer("d3d11_qualify_format_caps", {format, include_8x, caps}, fallback);
}
bool multisample(VMSVGA3DDxvk *r, uint32_t samples)
{
    // The sample count is logged but does not sway the default: a ready device supports any count,
    // and a device that is not ready supports none.
    return answer("d3d11_supports_multisample", {samples}, r->d3d11_ready);
}
uint32_t forced_samples(VMSVGA3DDxvk *r)
{
    // The default is 8 on a ready device and 0 otherwise.
    return (uint32_t)answer("d3d11_max_forced_sample_count", {}, r->d3d11_ready ? 8 : 0);
}
uint32_t d3d9_format(uint32_t format)
{
    // A recognisable Direct3D 9 number for each format.
    return (uint32_t)answer("d3d9_format_map", {format}, 1000 + format);
}
// What each resident host surface was made with: its bind flags and
// sample count.
struct Made {
    // view_ensure tests the bind flags against the kind of view asked for, and resolve tests
    // whether the sample count is above 1.
    uint32_t bind_flags = 0, samples = 0;
};
// Keyed by the address of the host surface. Entries must go when the surface is destroyed, since a
// later allocation may reuse the address and would inherit the old flags. A surface without an
// entry is treated leniently by view_ensure and resolve.
std::map<const VMSVGA3DDxvkSurface *, Made> &made_with()
{
    static std::map<const VMSVGA3DDxvkSurface *, Made> made;
    return made;
}
// Makes a host surface, links it to the renderer and gives it an empty byte store. The caller owns
// the record until surface_destroy.
VMSVGA3DDxvkSurface *surface_create(VMSVGA3DDxvk *r, uint32_t sid)
{
    // A refusal returns before anything is allocated, so live_surfaces and the renderer's list are
    // unchanged.
    if (!answer("surface_create", {sid}, 1)) {
        return nullptr;
    }
    auto *host = new VMSVGA3DDxvkSurface{};
    host->sid = sid;
    host->vb_ring_profile_enabled = r->vb_ring_profile_enabled;
    host->vb_ring_profile_detail = r->vb_ring_profile_detail;
    // Linking puts the record on the renderer's list, the one that destroy expects to be empty.
    // Each linked surface must therefore be destroyed, or detached by surface_set_renderer with
    // null, before the renderer goes.
    vmsvga3d_dxvk_surface_link(r, host);
    // Indexing the map is done for its effect: it creates the empty entry.
    host_bytes[host];
    // Raised here and lowered in surface_destroy, so a test can compare the counts to find
    // surfaces that were not destroyed.
    RecordingRenderer::live_surfaces++;
    return host;
}
// Drops the contents and the residency but keeps the record, which remains linked and counted as
// live.
void surface_evict(VMSVGA3DDxvkSurface *record)
{
    answer("surface_evict", {record->sid}, 0);
    // The vector is emptied, not erased from the map, because the surface is still alive;
    // references handed out by bytes() stay valid.
    host_bytes[record].clear();
    made_with().erase(record);
    // With residency gone, the next surface_materialize takes its creating path again and needs a
    // description.
    record->d3d9_resident = record->d3d11_resident = false;
}
// Unlinks the record, forgets what the maps hold under its address and frees it. The sid is read
// for the log first, and the delete must stay last because each step before it uses the record or
// its address.
void surface_destroy(VMSVGA3DDxvkSurface *record)
{
    answer("surface_destroy", {record->sid}, 0);
    vmsvga3d_dxvk_surface_unlink(record);
    RecordingRenderer::live_surfaces--;
    host_bytes.erase(record);
    made_with().erase(record);
    delete record;
}
// Moves a surface to another renderer, or only detaches it when r is null. The log shows 1 or 0
// for whether a renderer was given.
void surface_set_renderer(VMSVGA3DDxvkSurface *record, VMSVGA3DDxvk *r)
{
    answer("surface_set_renderer", {record->sid, r != nullptr}, 0);
    // Unlinked first, so that the record is never on two renderers' lists at once.
    vmsvga3d_dxvk_surface_unlink(record);
    if (r) {
        vmsvga3d_dxvk_surface_link(r, record);
    }
}
// Takes the buffer's contents as the surface's bytes. The discard flag, the reason and end are
// only logged and do not change what is stored.
bool flush(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *record, const uint8_t *data, size_t size,
           bool discard, VMSVGA3DDxvkBufferFlushReason reason, uint32_t end)
{
    // A refused flush leaves the earlier bytes in place.
    if (!answer("surface_flush_buffer_range_bounded",
                {record->sid, (int64_t)size, discard, reason, end}, 1)) {
        return false;
    }
    // Null data still counts as a successful flush, and the stored bytes stay as they are.
    if (data) {
        // assign replaces the whole content, so a flush of 64 bytes followed by one of 16 leaves
        // 16 bytes, not 64.
        host_bytes[record].assign(data, data + size);
    }
    return true;
}
// Reports the recorded views of this surface, matched by sid, in the order in which they were
// made.
void visit_views(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *record, VMSVGA3DDxvkViewVisitor visit,
                 void *opaque)
{
    answer("d3d11_surface_visit_views", {record->sid}, 0);
    // The loop walks the live vector, so the visitor must not create or destroy views while it
    // runs; either could invalidate the iteration.
    for (const RecordingRenderer::View &v : RecordingRenderer::views) {
        if (v.sid == record->sid) {
            visit(opaque, v.kind, v.cid, v.view_id);
        }
    }
}
bool surface_info(vmsvga_state_s *, const VMSVGA3DSurface *surface,
                  VMSVGA3DD3D9RuntimeSurfaceInfo *info)
{
    // Residency comes from the host surface's flag, whatever the script answers, and a null
    // surface or one without a host surface counts as not resident. info is filled even when the
    // call is then reported as failed.
    info->resident = surface && surface->dxvk_surface && surface->dxvk_surface->d3d9_resident;
    return answer("d3d9_runtime_surface_info", {}, 1);
}
void legacy_evict(vmsvga_state_s *, VMSVGA3DSurface *)
{
    answer("legacy_surface_evict", {}, 0);
}
VMSVGA3DD3D9AccelResult d3d9_readback(vmsvga_state_s *, VMSVGA3DSurface *surface, uint32_t index)
{
    // Only the result is given. No image bytes are written here, unlike the Direct3D 11 readbacks
    // below, which fill their target.
    return (VMSVGA3DD3D9AccelResult)answer("d3d9_runtime_readback_surface_image",
                                           {surface->sid, index}, VMSVGA3D_D3D9_ACCEL_COMPLETE);
}
// Readbacks fill the image with the sid's low byte, so that a test sees
// which bytes came from the host.
void fill(uint8_t *data, uint32_t row_bytes, uint32_t row_pitch, uint32_t rows,
          uint32_t depth_pitch, uint32_t slices, uint8_t value)
{
    // Writes row_bytes of each row and leaves the padding alone. With row_bytes 16, row_pitch 20
    // and 2 rows, bytes 0 to 15 and 20 to 35 are set while 16 to 19 keep their value, so a test
    // can also see a wrong pitch.
    for (uint32_t z = 0; z < slices; z++) {
        for (uint32_t y = 0; y < rows; y++) {
            // The casts to size_t come before the products, so large pitches do not wrap at 32
            // bits.
            memset(data + (size_t)z * depth_pitch + (size_t)y * row_pitch, value, row_bytes);
        }
    }
}
VMSVGA3DDxvkAsyncReadbackResult async_readback(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host,
                                               uint32_t index, uint8_t *data, uint32_t row_bytes,
                                               uint32_t row_pitch, uint32_t rows,
                                               uint32_t depth_pitch, uint32_t slices)
{
    // The layout of the target is logged in full, so a test can check the pitches and row counts
    // the layer worked out.
    auto r = (VMSVGA3DDxvkAsyncReadbackResult)answer(
        "d3d11_readback_subresource_async",
        {host->sid, index, row_bytes, row_pitch, rows, depth_pitch, slices},
        VMSVGA3D_DXVK_ASYNC_READBACK_DONE);
    // Any result but DONE leaves the target untouched, as its data has not arrived yet or never
    // will. For sid 0x105 the fill value is 5.
    if (r == VMSVGA3D_DXVK_ASYNC_READBACK_DONE) {
        fill(data, row_bytes, row_pitch, rows, depth_pitch, slices, (uint8_t)host->sid);
    }
    return r;
}
bool box_readback(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host, uint32_t index,
                  const VMSVGA3DD3D10Box *box, uint8_t *data, uint32_t row_bytes,
                  uint32_t row_pitch, uint32_t rows, uint32_t depth_pitch, uint32_t slices)
{
    // The box is logged only as present or absent. The amount written follows from the row and
    // slice counts, not from the box.
    bool ok = answer(
        "d3d11_readback_subresource_box",
        {host->sid, index, box != nullptr, row_bytes, row_pitch, rows, depth_pitch, slices}, 1);
    // A refused readback writes nothing, so the former bytes of the target remain visible to the
    // test.
    if (ok) {
        fill(data, row_bytes, row_pitch, rows, depth_pitch, slices, (uint8_t)host->sid);
    }
    return ok;
}
void shadow_release(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host)
{
    answer("d3d11_shadow_readback_release", {host->sid}, 0);
}
uint32_t invalidate_buffer(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host)
{
    // The default of 0 can be replaced by a script when a test needs another return value.
    return (uint32_t)answer("surface_invalidate_buffer", {host->sid}, 0);
}
void view_surface_destroy(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host)
{
    // The views on the surface go, as on a device.
    auto &views = RecordingRenderer::views;
    // Removes each view whose sid matches, whatever its kind or context. This happens before the
    // answer is asked for, so even a call marked as failing drops the views.
    views.erase(
        std::remove_if(views.begin(), views.end(),
                       [&](const RecordingRenderer::View &v) { return v.sid == host->sid; }),
        views.end());
    answer("d3d11_view_surface_destroy", {host->sid}, 0);
}
void present_views_destroy(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host)
{
    // Logged only; the recorded views are left alone, unlike in view_surface_destroy.
    answer("d3d11_present_views_destroy", {host->sid}, 0);
}

// ---- Screen readback rings ----

using Rings = RecordingRenderer::Rings;
Rings &rings()
{
    return RecordingRenderer::rings;
}
// The shared part of both submits. NAME selects the log entry and the script, while the ring state
// is one and the same for Direct3D 9 and 11.
VMSVGA3DDxvkScreenReadbackSubmitResult submit_common(const char *name, VMSVGA3DDxvkSurface *host,
                                                     const VMSVGA3DD3D9Rect *rects, uint32_t count,
                                                     uint64_t *seq)
{
    auto r =
        (VMSVGA3DDxvkScreenReadbackSubmitResult)answer(name, {host->sid, count}, rings().submit);
    // Only SUBMITTED stores the rectangles and hands out a sequence number; with any other result
    // *seq is not written.
    if (r == VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED) {
        // The rectangles are copied because the caller's array need not outlive the call.
        // poll_common reports them later when the test gave no ready_rects.
        rings().submitted.assign(rects, rects + count);
        *seq = rings().next_sequence++;
        rings().has_pending = true;
    }
    return r;
}
VMSVGA3DDxvkScreenReadbackSubmitResult d3d9_submit(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host,
                                                   uint32_t, const VMSVGA3DD3D9Rect *rects,
                                                   uint32_t count, uint32_t, uint32_t, uint32_t,
                                                   uint64_t *seq)
{
    // Format, size and the other unnamed arguments are not logged; the log shows the sid and the
    // number of rectangles.
    return submit_common("d3d9_screen_readback_submit", host, rects, count, seq);
}
VMSVGA3DDxvkScreenReadbackSubmitResult d3d11_submit(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host,
                                                    uint32_t, const VMSVGA3DD3D9Rect *rects,
                                                    uint32_t count, uint32_t, uint32_t,
                                                    uint64_t *seq)
{
    return submit_common("d3d11_screen_readback_submit", host, rects, count, seq);
}
// Copies the rectangles' pixels from the test's ready_source into the target, at the same position
// in both but with each side's own pitch.
void copy_rects(const VMSVGA3DScreenReadbackTarget *t, const std::vector<VMSVGA3DD3D9Rect> &rects)
{
    // Without a source the target keeps its bytes, while the poll still reports its rectangles as
    // ready.
    if (!rings().ready_source) {
        return;
    }
    for (const VMSVGA3DD3D9Rect &r : rects) {
        // Right and bottom are exclusive, so an empty rectangle with top equal to bottom copies
        // nothing.
        for (int32_t y = r.top; y < r.bottom; y++) {
            // For left 2, right 5, 4 bytes per pixel, row_pitch 64 and y 1, the offset is 64 + 8 =
            // 72 and n is 12.
            size_t off = (size_t)y * t->row_pitch + (size_t)r.left * t->bytes_per_pixel;
            size_t n = (size_t)(r.right - r.left) * t->bytes_per_pixel;
            // A row that would run past the target is skipped whole. Only the target is bounded
            // here: ready_source must reach as far as the rectangles do at ready_pitch.
            if (off + n <= t->data_size) {
                memcpy(t->data + off,
                       rings().ready_source + (size_t)y * rings().ready_pitch +
                           (size_t)r.left * t->bytes_per_pixel,
                       n);
            }
        }
    }
}
// The shared part of both polls: it runs the hook, chooses the default result, asks the script
// and, on READY, delivers pixels, rectangles and a sequence number. wait and min_seq are only
// logged, so nothing blocks or is filtered.
VMSVGA3DDxvkScreenReadbackPollResult poll_common(const char *name, VMSVGA3DDxvkSurface *host,
                                                 bool wait, const VMSVGA3DScreenReadbackTarget *t,
                                                 VMSVGA3DD3D9Rect *rects, uint32_t cap,
                                                 uint32_t *count, uint64_t min_seq, uint64_t *seq)
{
    // Runs before the ring state is read, so what the hook changes, such as poll or ready_rects,
    // already applies to this poll.
    if (rings().during_poll) {
        rings().during_poll();
    }
    VMSVGA3DDxvkScreenReadbackPollResult fallback = rings().poll;
    // Queued results are used up one per poll, even if a script then overrides the value. With
    // polls holding two entries, the third poll falls back to rings().poll.
    if (!rings().polls.empty()) {
        fallback = rings().polls.front();
        rings().polls.erase(rings().polls.begin());
    }
    auto r = (VMSVGA3DDxvkScreenReadbackPollResult)answer(name, {host->sid, wait, (int64_t)min_seq},
                                                          fallback);
    // Other results leave the count, the rectangles and the sequence unwritten, so callers may
    // read them only after READY.
    if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY) {
        // Rectangles set by the test take precedence over those of the latest submit.
        const std::vector<VMSVGA3DD3D9Rect> &out =
            rings().ready_rects.empty() ? rings().submitted : rings().ready_rects;
        // Pixels are delivered before the count and sequence are set. A ready_sequence of 0 means
        // "the latest submit", whose number is next_sequence - 1 because submit_common increments
        // after use.
        copy_rects(t, out);
        *count = (uint32_t)std::min<size_t>(out.size(), cap);
        // The count was cut to cap just before, so the caller's array cannot be overrun: 5
        // rectangles with cap 4 report 4.
        std::copy_n(out.begin(), *count, rects);
        *seq = rings().ready_sequence ? rings().ready_sequence : rings().next_sequence - 1;
        // One READY empties the ring, however many submits came before it.
        rings().has_pending = false;
    }
    return r;
}
VMSVGA3DDxvkScreenReadbackPollResult d3d9_poll(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host, bool wait,
                                               const VMSVGA3DScreenReadbackTarget *t,
                                               VMSVGA3DD3D9Rect *rects, uint32_t cap,
                                               uint32_t *count, uint64_t min_seq, uint64_t *seq)
{
    return poll_common("d3d9_screen_readback_poll", host, wait, t, rects, cap, count, min_seq, seq);
}
VMSVGA3DDxvkScreenReadbackPollResult d3d11_poll(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host,
                                                bool wait, const VMSVGA3DScreenReadbackTarget *t,
                                                VMSVGA3DD3D9Rect *rects, uint32_t cap,
                                                uint32_t *count, uint64_t min_seq, uint64_t *seq,
                                                bool)
{
    // The trailing bool of this entry is neither logged nor used.
    return poll_common("d3d11_screen_readback_poll", host, wait, t, rects, cap, count, min_seq,
                       seq);
}
VMSVGA3DDxvkScreenReadbackPollResult discard_completed(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host,
                                                       uint64_t *seq)
{
    *seq = 0;
    // Reports IDLE with sequence 0 by default and leaves the ring state alone, has_pending
    // included.
    return (VMSVGA3DDxvkScreenReadbackPollResult)answer("d3d9_screen_readback_discard_completed",
                                                        {host->sid},
                                                        VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE);
}
bool has_pending(VMSVGA3DDxvkSurface *host)
{
    // The flag is shared by both interfaces, so a Direct3D 11 submit makes this Direct3D 9
    // question answer yes too.
    return answer("d3d9_screen_readback_has_pending", {host->sid}, rings().has_pending);
}
VMSVGA3DDxvkScreenReadbackRetireResult retire_latest(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host,
                                                     uint32_t sid)
{
    // Logs the host surface's own sid and the sid passed in, so a test can tell when the two
    // differ.
    return (VMSVGA3DDxvkScreenReadbackRetireResult)answer("d3d9_screen_readback_retire_latest",
                                                          {host->sid, sid}, rings().retire);
}
bool d3d11_supported(VMSVGA3DDxvkSurface *host)
{
    return answer("d3d11_screen_readback_supported", {host->sid}, rings().d3d11_supported);
}
bool pending_info(VMSVGA3DDxvkSurface *host, VMSVGA3DD3D9Rect *, uint32_t, uint32_t *count,
                  uint64_t *seq)
{
    *count = 0;
    *seq = 0;
    // Answers "nothing pending" by default. The count and sequence are zero in any case, so a
    // script that answers yes reports a pending entry with no rectangles.
    return answer("d3d11_screen_readback_pending_info", {host->sid}, 0);
}
void ring_discard(VMSVGA3DDxvkSurface *host)
{
    answer("screen_readback_discard", {host->sid}, 0);
    // Only the pending flag is cleared; the submitted rectangles and the sequence counter go on as
    // before.
    rings().has_pending = false;
}
uint32_t retired_count(VMSVGA3DDxvk *, uint32_t api)
{
    // The array has two slots: api 11 selects slot 1, and any other number, such as 9, selects
    // slot 0.
    return (uint32_t)answer("retired_screen_readback_count", {api}, rings().retired[api == 11]);
}
bool retired_peek(VMSVGA3DDxvk *, uint32_t api, uint64_t *bytes)
{
    *bytes = rings().retired_bytes;
    // The byte size is written even when there is nothing retired, so the return value decides
    // whether it means anything.
    return answer("retired_screen_readback_peek_bytes", {api}, rings().retired[api == 11] != 0);
}
// Delivers a retired ring entry, which no longer has a host surface; the sid therefore comes from
// the test's retired_sid instead.
VMSVGA3DDxvkScreenReadbackPollResult retired_poll(VMSVGA3DDxvk *, uint32_t api, bool wait,
                                                  const VMSVGA3DScreenReadbackTarget *t, uint32_t,
                                                  uint32_t, VMSVGA3DD3D9Rect *rects, uint32_t cap,
                                                  uint32_t *count, uint32_t *sid, uint64_t *seq)
{
    auto r = (VMSVGA3DDxvkScreenReadbackPollResult)answer("retired_screen_readback_poll",
                                                          {api, wait}, rings().retired_poll);
    if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY) {
        // Uses ready_rects alone. There is no fallback to the submitted rectangles as in
        // poll_common, so an empty list delivers no pixels.
        copy_rects(t, rings().ready_rects);
        *count = (uint32_t)std::min<size_t>(rings().ready_rects.size(), cap);
        std::copy_n(rings().ready_rects.begin(), *count, rects);
        *sid = rings().retired_sid;
        *seq = rings().next_sequence++;
        // One READY clears the interface's whole count, so a count of 3 becomes 0, not 2. The
        // sequence number is a fresh one from the counter that submits also use.
        rings().retired[api == 11] = 0;
    }
    return r;
}
void retired_discard(VMSVGA3DDxvk *, uint32_t api)
{
    answer("retired_screen_readback_discard", {api}, 0);
    rings().retired[api == 11] = 0;
}
VMSVGA3DD3D9AccelResult d3d9_rects(vmsvga_state_s *, VMSVGA3DSurface *surface,
                                   const VMSVGA3DD3D9Rect *, uint32_t count,
                                   const VMSVGA3DScreenReadbackTarget *target)
{
    // The target is logged as present or absent but not written; a test that needs pixels must
    // supply them itself.
    return (VMSVGA3DD3D9AccelResult)answer("d3d9_runtime_readback_surface_rects",
                                           {surface->sid, count, target != nullptr},
                                           VMSVGA3D_D3D9_ACCEL_COMPLETE);
}
bool d3d11_boxes(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host, uint32_t, const VMSVGA3DD3D10Box *,
                 uint32_t count, uint8_t *, uint32_t, uint32_t,
                 const VMSVGA3DScreenReadbackTarget *target)
{
    // As with the Direct3D 9 rectangles, no bytes are delivered, only the answer.
    return answer("d3d11_readback_subresource_boxes", {host->sid, count, target != nullptr}, 1);
}
VMSVGA3DD3D9AccelResult d3d9_upload(vmsvga_state_s *, VMSVGA3DSurface *surface,
                                    const VMSVGA3DSurfaceImage *, uint32_t index, uint32_t offset,
                                    uint32_t size)
{
    return (VMSVGA3DD3D9AccelResult)answer("d3d9_runtime_upload_surface_image",
                                           {surface->sid, index, offset, size},
                                           VMSVGA3D_D3D9_ACCEL_COMPLETE);
}
void d3d11_flush(VMSVGA3DDxvk *)
{
    answer("d3d11_flush", {}, 0);
}
void query_context_destroy(VMSVGA3DDxvk *, uint32_t cid)
{
    // The set kept in dx_queries is not touched: a query stays known until it is destroyed by id
    // or install() runs.
    answer("d3d11_query_context_destroy", {cid}, 0);
}
void state_context_destroy(VMSVGA3DDxvk *, uint32_t cid)
{
    answer("d3d11_state_context_destroy", {cid}, 0);
}
void constant_buffer_context_destroy(VMSVGA3DDxvk *, uint32_t cid)
{
    answer("d3d11_constant_buffer_context_destroy", {cid}, 0);
}
void view_context_destroy(VMSVGA3DDxvk *, uint32_t cid)
{
    // Logged only. Views recorded for this context stay in RecordingRenderer::views.
    answer("d3d11_view_context_destroy", {cid}, 0);
}
void shader_context_destroy(VMSVGA3DDxvk *, uint32_t cid)
{
    // Shaders bound for this context stay in RecordingRenderer::shaders, so their info and
    // generation can still be read.
    answer("d3d11_shader_context_destroy", {cid}, 0);
}

// The legacy entries. The DMA plan answers 0 (refused), 1 (CPU) or 2
// (device preferred); by default 1.
bool dma_plan(vmsvga_state_s *, const VMSVGA3DSurface *surface, uint32_t transfer, bool first_box,
              bool *gpu_preferred)
{
    // A 2 returns true with gpu_preferred set and a 1 returns true with it clear. Marked as
    // failing, the answer is 0 and both are false.
    int64_t r = answer("d3d9_dma_plan", {surface->sid, transfer, first_box}, 1);
    *gpu_preferred = r == 2;
    return r != 0;
}
VMSVGA3DD3D9AccelResult surface_dma(vmsvga_state_s *, const void *command, const SVGA3dCopyBox *,
                                    uint32_t count, uint32_t maximum_offset)
{
    // The command must have at least seven 32-bit words, 28 bytes. memcpy reads them without
    // assuming that the pointer is aligned.
    uint32_t words[7];
    memcpy(words, command, sizeof(words));
    return (VMSVGA3DD3D9AccelResult)answer("d3d9_runtime_surface_dma",
                                           {words[3], words[6], count, maximum_offset},
                                           VMSVGA3D_D3D9_ACCEL_COMPLETE);
}
bool update_subresource(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host, uint32_t subresource,
                        const VMSVGA3DD3D10Box *box, const void *data, uint32_t row_pitch,
                        uint32_t depth_pitch)
{
    // Keeps the pointer, not the bytes, and does so before the answer, so refused uploads are
    // listed too. Tests may compare these pointers, but the memory behind them need not live on
    // after the call.
    RecordingRenderer::upload_sources.push_back(data);
    // All six edges of the box are logged, so box must not be null. The stored bytes of the host
    // surface are not changed by this upload.
    return answer("d3d11_update_subresource",
                  {host->sid, subresource, box->left, box->top, box->front, box->right, box->bottom,
                   box->back, row_pitch, depth_pitch},
                  1);
}
// What a device refuses to create: a texture with more levels than its
// largest dimension has.
bool creatable(const VMSVGA3DD3D10CreateDesc *desc)
{
    // Dimensions below 2 are not textures, so the level rule does not apply to them.
    if (desc->resource_dimension < 2) {
        return true;
    }
    // The trailing 1u keeps the value above zero when a description has no size at all.
    uint32_t largest = std::max({desc->width, desc->height, desc->depth, 1u});
    uint32_t levels = 1;
    // Each halving adds a level: 256 by 64 gives largest 256, eight halvings and so 9 levels; a
    // description with 10 is refused. A 1 by 1 texture stops at once with 1 level.
    while (largest >>= 1) {
        levels++;
    }
    return desc->mip_levels <= levels;
}
// The bind flag a device needs for a view of KIND.
uint32_t view_bind_flag(VMSVGA3DDxvkViewKind kind)
{
    // These are Direct3D 11's bind flag values. A kind without a case of its own falls to the
    // unordered access flag.
    switch (kind) {
    case VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE:
        return 0x8;
    case VMSVGA3D_DXVK_VIEW_RENDER_TARGET:
        return 0x20;
    case VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL:
        return 0x40;
    default:
        return 0x80;
    }
}
// DX resources and views. Materialising makes the record resident; views
// live in RecordingRenderer::views by (kind, cid, id), and an ensure without
// a description is the existence test.
bool surface_materialize(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host,
                         const VMSVGA3DD3D10CreateDesc *desc,
                         const VMSVGA3DDxvkSubresourceData *data, uint32_t count)
{
    // An already resident surface logs -1 in place of the count, and desc is not read, so it may
    // be null on this path. The answer does not alter residency.
    if (host->d3d11_resident) {
        return answer("d3d11_surface_materialize", {host->sid, -1}, 1);
    }
    // The row pitch logged is that of the first subresource, or 0 when no initial data is given.
    // desc is read here, so a surface that is not yet resident needs one.
    bool ok = answer("d3d11_surface_materialize",
                     {host->sid, count, desc->resource_dimension, desc->array_size,
                      data && count ? data[0].row_pitch : 0},
                     creatable(desc));
    // A refusal leaves the surface not resident, so the next call tries to create it again.
    host->d3d11_resident = ok;
    // Stored whatever the answer was; a later attempt overwrites it. view_ensure relies on
    // residency as well, not on this entry alone.
    made_with()[host] = {desc->bind_flags, desc->sample_count};
    return ok;
}
// All three parts form the key: the same id in another context, or of another kind, is a different
// view.
bool view_exists(VMSVGA3DDxvkViewKind kind, uint32_t cid, uint32_t id)
{
    return std::any_of(RecordingRenderer::views.begin(), RecordingRenderer::views.end(),
                       [&](const RecordingRenderer::View &v) {
                           return v.kind == kind && v.cid == cid && v.view_id == id;
                       });
}
// FIELDS are the description's words after its format; none for the test.
bool view_ensure(const char *name, VMSVGA3DDxvkViewKind kind, uint32_t cid, uint32_t id,
                 VMSVGA3DDxvkSurface *host, const uint32_t *desc, size_t words,
                 bool describable = true)
{
    std::vector<int64_t> args = {cid, id, host ? host->sid : -1};
    // With a null desc the loop body never runs, so an existence test logs only the context, the
    // id and the host.
    for (size_t i = 0; desc && i < words; i++) {
        args.push_back(desc[i]);
    }
    bool exists = view_exists(kind, cid, id);
    // A new view needs a resource made with its bind flag, as on a device.
    // (A record a test made resident by hand takes any view.)
    auto made = host ? made_with().find(host) : made_with().end();
    // Four things must hold for a new view: a description, one that can be described on a device,
    // a resident host surface and a matching bind flag. For example, a surface made with flags 0x8
    // takes a shader resource view but no render target view.
    bool makeable = desc && describable && host && host->d3d11_resident &&
                    (made == made_with().end() || (made->second.bind_flags & view_bind_flag(kind)));
    // An existing view is accepted by default even if its host or description would no longer pass
    // for a new one.
    if (!answer(name, args, exists || makeable)) {
        return false;
    }
    // Only a new view is recorded, so repeated ensures do not produce duplicates. By default host
    // is not null here, because makeable requires it.
    if (!exists && desc) {
        RecordingRenderer::views.push_back({host->sid, kind, cid, id});
    }
    // An existence test that a script answers with yes still returns false when no such view was
    // recorded.
    return exists || desc;
}
// Lets view_ensure log a description as plain 32-bit words. The description must consist of at
// least as many words as the caller states; null stays null and marks the existence test.
template <class Desc> const uint32_t *desc_words(const Desc *d)
{
    return d ? reinterpret_cast<const uint32_t *>(d) : nullptr;
}
bool srv_ensure(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, VMSVGA3DDxvkSurface *host,
                const VMSVGA3DD3D11SRVDesc *desc)
{
    // A device makes no texture view of no levels (multisampled and buffer
    // views have none).
    uint32_t dim = desc ? desc->view_dimension : 0;
    // A texture view of dimension 4 with mip_levels 0 gives false, and view_ensure then refuses to
    // make it; with mip_levels 1 it passes. A null desc gives true, since there is nothing to
    // judge.
    bool levels = !desc || desc->mip_levels || dim < 2 || dim == 6 || dim == 7 || dim > 10;
    return view_ensure("d3d11_shader_resource_view_ensure", VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE, cid,
                       id, host, desc_words(desc), 9, levels);
}
bool rtv_ensure(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, VMSVGA3DDxvkSurface *host,
                const VMSVGA3DD3D10RTVDesc *desc)
{
    // Nine words of the description are logged. Changing that number changes every expected log
    // line for render target views.
    return view_ensure("d3d11_render_target_view_ensure", VMSVGA3D_DXVK_VIEW_RENDER_TARGET, cid, id,
                       host, desc_words(desc), 9);
}
bool dsv_ensure(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, VMSVGA3DDxvkSurface *host,
                const VMSVGA3DD3D10DSVDesc *desc)
{
    return view_ensure("d3d11_depth_stencil_view_ensure", VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, cid, id,
                       host, desc_words(desc), 6);
}
bool uav_ensure(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, VMSVGA3DDxvkSurface *host,
                const VMSVGA3DD3D11UAVDesc *desc)
{
    return view_ensure("d3d11_unordered_access_view_ensure", VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS,
                       cid, id, host, desc_words(desc), 10);
}
bool view_destroy(VMSVGA3DDxvk *, VMSVGA3DDxvkViewKind kind, uint32_t cid, uint32_t id)
{
    auto &views = RecordingRenderer::views;
    // Removing a view that was never made is no error: nothing matches, and the answer is still
    // yes by default. The view also goes when the call is marked as failing.
    views.erase(std::remove_if(views.begin(), views.end(),
                               [&](const RecordingRenderer::View &v) {
                                   return v.kind == kind && v.cid == cid && v.view_id == id;
                               }),
                views.end());
    return answer("d3d11_view_destroy", {kind, cid, id}, 1);
}
// Blend states: the first two words of the description and, per target,
// the enable and source factor.
bool blend_define(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, const VMSVGA3DD3D10BlendDesc *desc)
{
    // Reads the first 16 bytes of the description, so desc must not be null. The rest of the state
    // does not show in the log.
    const uint32_t *w = reinterpret_cast<const uint32_t *>(desc);
    return answer("d3d11_blend_state_define", {cid, id, w[0], w[1], w[2], w[3]}, 1);
}
bool blend1_define(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, const VMSVGA3DD3D11BlendDesc *desc)
{
    const uint32_t *w = reinterpret_cast<const uint32_t *>(desc);
    return answer("d3d11_blend_state1_define", {cid, id, w[0], w[1], w[2], w[3]}, 1);
}

void sync_from_cpu(vmsvga_state_s *, VMSVGA3DSurface *surface)
{
    answer("sync_surface_from_cpu", {surface->sid}, 0);
}
VMSVGA3DD3D9AccelResult generate_mipmaps(vmsvga_state_s *, VMSVGA3DSurface *surface,
                                         uint32_t filter)
{
    return (VMSVGA3DD3D9AccelResult)answer("d3d9_runtime_generate_mipmaps", {surface->sid, filter},
                                           VMSVGA3D_D3D9_ACCEL_COMPLETE);
}
// Keeps a full copy of the draw for the tests, next to the log line that holds only the counts.
VMSVGA3DD3D9AccelResult draw_primitives(vmsvga_state_s *, uint32_t cid, uint32_t decl_count,
                                        const SVGA3dVertexDecl *decls, uint32_t range_count,
                                        const SVGA3dPrimitiveRange *ranges, uint32_t divisor_count,
                                        const uint32_t *divisors)
{
    RecordingRenderer::Draw d;
    d.cid = cid;
    const auto *dw = reinterpret_cast<const uint32_t *>(decls);
    const auto *rw = reinterpret_cast<const uint32_t *>(ranges);
    // Nine words belong to each declaration and seven to each range, so 2 declarations give 18
    // words. These factors must agree with the sizes of the two structures, or the copy would mix
    // up neighbouring elements.
    d.decls.assign(dw, dw + 9 * decl_count);
    d.ranges.assign(rw, rw + 7 * range_count);
    // Null divisors leave the list empty, even though the count is still logged below.
    if (divisors) {
        d.divisors.assign(divisors, divisors + divisor_count);
    }
    // Recorded before the answer, so a draw that the script refuses or reports as unavailable is
    // in draws as well.
    RecordingRenderer::draws.push_back(d);
    return (VMSVGA3DD3D9AccelResult)answer("d3d9_runtime_draw_primitives",
                                           {cid, decl_count, range_count, divisor_count},
                                           VMSVGA3D_D3D9_ACCEL_COMPLETE);
}

// Image readbacks fill the image with the sid's low byte.
bool readback_image(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host, uint32_t format, uint32_t level,
                    VMSVGA3DSurfaceImage *image)
{
    if (!answer("readback_image", {host->sid, format, level}, 1)) {
        return false;
    }
    // The whole image is filled, including any padding between rows, unlike fill, which leaves
    // padding alone.
    memset(image->data, (uint8_t)host->sid, image->data_size);
    return true;
}

// The legacy clear, copy and stretch executors answer UNAVAILABLE by
// default (the CPU road), so that the layer's own paths run unless a test
// scripts the device.
VMSVGA3DD3D9AccelResult runtime_clear(vmsvga_state_s *, const void *command, const SVGA3dRect *,
                                      uint32_t count, const VMSVGA3DD3D9ClearPlan *)
{
    // The command must hold at least five words, 20 bytes; two of them are logged with the
    // rectangle count.
    uint32_t words[5];
    memcpy(words, command, sizeof(words));
    return (VMSVGA3DD3D9AccelResult)answer("d3d9_runtime_clear", {words[0], words[1], count},
                                           VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
}
// Resolves answer complete unless the script says otherwise.
VMSVGA3DD3D9AccelResult runtime_resolve(vmsvga_state_s *, uint32_t dst, uint32_t dst_sub,
                                        uint32_t src, uint32_t src_sub, uint32_t format)
{
    return (VMSVGA3DD3D9AccelResult)answer("d3d9_runtime_resolve_copy",
                                           {dst, dst_sub, src, src_sub, format},
                                           VMSVGA3D_D3D9_ACCEL_COMPLETE);
}
// The Direct3D 11 steps of the DX present blit and the vgpu11 rows: host
// surfaces by sid (-1 for none).
int64_t host_sid(const VMSVGA3DDxvkSurface *host)
{
    // The cast keeps both branches signed. With an unsigned 32-bit sid alone, the -1 would turn
    // into 4294967295 and look like a surface.
    return host ? (int64_t)host->sid : -1;
}
bool state_destroy(VMSVGA3DDxvk *, uint32_t kind, uint32_t cid, uint32_t id)
{
    return answer("d3d11_state_destroy", {kind, cid, id}, 1);
}
bool unbind_cs_uavs(VMSVGA3DDxvk *, uint32_t start, uint32_t count, const uint64_t *modified)
{
    // Only the first 64-bit word of the mask is logged, or -1 when no mask is given.
    return answer("d3d11_unbind_cs_unordered_access_views",
                  {start, count, modified ? (int64_t)modified[0] : -1}, 1);
}
bool draw_indexed_indirect(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *args, uint32_t offset)
{
    // Without an argument buffer a device has nothing to draw from.
    return answer("d3d11_draw_indexed_instanced_indirect", {host_sid(args), offset},
                  args != nullptr);
}
bool draw_indirect(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *args, uint32_t offset)
{
    return answer("d3d11_draw_instanced_indirect", {host_sid(args), offset}, args != nullptr);
}
bool dispatch_indirect(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *args, uint32_t offset)
{
    return answer("d3d11_dispatch_indirect", {host_sid(args), offset}, args != nullptr);
}
bool cb_mark_pending(VMSVGA3DDxvk *, uint32_t stage, uint32_t slot)
{
    return answer("d3d11_constant_buffer_mark_pending", {stage, slot}, 1);
}
bool clear_state(VMSVGA3DDxvk *)
{
    return answer("d3d11_clear_state", {}, 1);
}
bool cb_range_set(VMSVGA3DDxvk *, uint32_t stage, uint32_t slot, uint32_t first, uint32_t count)
{
    return answer("d3d11_constant_buffer_range_set", {stage, slot, first, count}, 1);
}
bool draw_indexed_instanced(VMSVGA3DDxvk *, uint32_t count, uint32_t instances, uint32_t start,
                            int32_t base, uint32_t start_instance)
{
    // base is signed, so a negative base vertex appears as a negative number in the log.
    return answer("d3d11_draw_indexed_instanced", {count, instances, start, base, start_instance},
                  1);
}
bool dispatch(VMSVGA3DDxvk *, uint32_t x, uint32_t y, uint32_t z)
{
    return answer("d3d11_dispatch", {x, y, z}, 1);
}
bool shader_destroy(VMSVGA3DDxvk *, uint32_t cid, uint32_t id)
{
    return answer("d3d11_shader_destroy", {cid, id}, 1);
}
bool so_destroy(VMSVGA3DDxvk *, uint32_t cid, uint32_t id)
{
    return answer("d3d11_stream_output_destroy", {cid, id}, 1);
}
bool layout_destroy(VMSVGA3DDxvk *, uint32_t cid, uint32_t id)
{
    return answer("d3d11_input_layout_destroy", {cid, id}, 1);
}
bool draw(VMSVGA3DDxvk *, uint32_t count, uint32_t start)
{
    return answer("d3d11_draw", {count, start}, 1);
}
bool draw_instanced(VMSVGA3DDxvk *, uint32_t count, uint32_t instances, uint32_t start,
                    uint32_t start_instance)
{
    return answer("d3d11_draw_instanced", {count, instances, start, start_instance}, 1);
}
bool draw_auto(VMSVGA3DDxvk *)
{
    return answer("d3d11_draw_auto", {}, 1);
}
bool shader_object_define(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, uint32_t type)
{
    return answer("d3d11_shader_object_define", {cid, id, type}, 1);
}
bool copy_structure_count(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *dst, uint32_t offset, uint32_t cid,
                          uint32_t view)
{
    // Nor a count without a buffer to copy it into.
    return answer("d3d11_copy_structure_count", {host_sid(dst), offset, cid, view}, dst != nullptr);
}
// The DX queries the guest defined, by (cid, id); they never run.
std::set<std::pair<uint32_t, uint32_t>> &dx_queries()
{
    static std::set<std::pair<uint32_t, uint32_t>> queries;
    return queries;
}
bool dx_query_define(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, uint32_t d3d, uint32_t misc)
{
    bool ok = answer("d3d11_query_define", {cid, id, d3d, misc}, 1);
    // Only an accepted definition is remembered. Defining the same pair twice leaves one entry.
    if (ok) {
        dx_queries().insert({cid, id});
    }
    return ok;
}
bool dx_query_destroy(VMSVGA3DDxvk *, uint32_t cid, uint32_t id)
{
    // Erased before the answer, so even a refused destroy forgets the query.
    dx_queries().erase({cid, id});
    return answer("d3d11_query_destroy", {cid, id}, 1);
}
bool dx_query_exists(VMSVGA3DDxvk *, uint32_t cid, uint32_t id)
{
    // Neither logged nor scriptable: it reports exactly what was defined and not destroyed.
    return dx_queries().count({cid, id}) != 0;
}
bool set_predication(VMSVGA3DDxvk *, uint32_t cid, uint32_t query, bool enabled, bool value)
{
    // A device predicates only on a query it has.
    return answer("d3d11_set_predication", {cid, query, enabled, value},
                  !enabled || dx_queries().count({cid, query}));
}
bool query_pending(VMSVGA3DDxvk *, uint32_t cid, uint32_t query)
{
    // Queries are complete by default; a test that wants the layer to wait must script a nonzero
    // answer.
    return answer("d3d11_query_pending", {cid, query}, 0);
}
bool shader_model_5(VMSVGA3DDxvk *)
{
    return answer("d3d11_shader_model_5", {}, 1);
}
// The legacy present surface: a copy (re)makes it at a new size or
// format and copies the rectangle out of the host surface's bytes; the
// readback returns its rows.
bool legacy_present_copy(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host, uint32_t level,
                         uint32_t width, uint32_t height, uint32_t format,
                         const VMSVGA3DD3D9Rect *src, const VMSVGA3DD3D9Rect *dst)
{
    // Logged and possibly refused before the present surface is touched, so a refusal keeps the
    // former size and pixels.
    if (!answer("d3d9_legacy_present_copy",
                {host->sid, level, width, height, format, src->left, src->top, src->right,
                 src->bottom, dst->left, dst->top, dst->right, dst->bottom},
                1)) {
        return false;
    }
    RecordingRenderer::LegacyPresent &p = RecordingRenderer::legacy_present;
    uint32_t bpp = p.bytes_per_pixel;
    // Any change of size or format starts again from zeroed bytes, and the old pixels are lost.
    if (p.width != width || p.height != height || p.format != format) {
        p.width = width;
        p.height = height;
        p.format = format;
        p.bytes.assign((size_t)width * height * bpp, 0);
    }
    // The copy neither scales nor clips: both rectangles must have the same size, and the target
    // must lie inside the surface. A failed expectation reports but does not stop the copy.
    EXPECT_EQ(src->right - src->left, dst->right - dst->left);
    EXPECT_EQ(src->bottom - src->top, dst->bottom - dst->top);
    EXPECT_LE((uint32_t)dst->right, width);
    EXPECT_LE((uint32_t)dst->bottom, height);
    const std::vector<uint8_t> &from = host_bytes[host];
    // A source_pitch of 0 means that source rows are as wide as the present surface.
    size_t pitch = p.source_pitch ? p.source_pitch : (size_t)width * bpp;
    size_t row = (size_t)(dst->right - dst->left) * bpp;
    for (int32_t y = 0; y < dst->bottom - dst->top; y++) {
        // With width 4, 4 bytes per pixel and source_pitch 0 the pitch is 16, so src top 1 and
        // left 2 start at byte 16 + 8 = 24. The output row below always uses the packed width.
        size_t at = (size_t)(src->top + y) * pitch + (size_t)src->left * bpp;
        uint8_t *out = p.bytes.data() + ((size_t)(dst->top + y) * width + dst->left) * bpp;
        // Rows that reach beyond the stored source bytes are skipped. A surface that was never
        // flushed has none, so the target keeps its zeros or earlier pixels.
        if (at + row <= from.size()) {
            memcpy(out, from.data() + at, row);
        }
    }
    return true;
}
bool legacy_present_readback(VMSVGA3DDxvk *, void *data, uint32_t row_bytes, uint32_t rows)
{
    if (!answer("d3d9_legacy_present_readback", {row_bytes, rows}, 1)) {
        return false;
    }
    const RecordingRenderer::LegacyPresent &p = RecordingRenderer::legacy_present;
    // The caller is expected to ask for the whole image in packed rows. The minimum in the copy
    // below keeps both buffers in bounds should the sizes differ.
    EXPECT_EQ((size_t)row_bytes * rows, p.bytes.size());
    memcpy(data, p.bytes.data(), std::min((size_t)row_bytes * rows, p.bytes.size()));
    return true;
}
// Level reads come from the host surface's bytes, level after level.
bool readback_level(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *host, uint32_t level, void *data,
                    uint32_t row_bytes, uint32_t rows)
{
    if (!answer("d3d9_surface_readback_level", {host->sid, level, row_bytes, rows}, 1)) {
        return false;
    }
    const std::vector<uint8_t> &bytes = host_bytes[host];
    size_t n = (size_t)row_bytes * rows;
    // Each level starts at its number times the requested size: 16 bytes by 4 rows at level 2 is
    // read from byte 128. Tests must lay out their bytes to suit.
    size_t from = n * level;
    // Zeroed first, so that whatever the stored bytes do not cover reads as 0 rather than as old
    // memory.
    memset(data, 0, n);
    // A level that is stored in part is copied in part: with 100 bytes stored, from 64 and n 64,
    // 36 bytes are copied and 28 stay zero.
    if (from < bytes.size()) {
        memcpy(data, bytes.data() + from, std::min(n, bytes.size() - from));
    }
    return true;
}
bool copy_region(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *dst, uint32_t dst_sub, uint32_t x, uint32_t y,
                 uint32_t z, VMSVGA3DDxvkSurface *src, uint32_t src_sub,
                 const VMSVGA3DD3D10Box *box)
{
    // No pixels move; the log is the only result. Null surfaces are shown as -1, but box is read
    // and must be given.
    return answer("d3d11_copy_subresource_region",
                  {host_sid(dst), dst_sub, x, y, z, host_sid(src), src_sub, box->left, box->top,
                   box->front, box->right, box->bottom, box->back},
                  1);
}
bool present_blt(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *src, uint32_t src_sub, uint32_t src_format,
                 const SVGA3dBox *src_box, const SVGA3dSize *src_size, bool srgb,
                 VMSVGA3DDxvkSurface *dst, uint32_t dst_sub, uint32_t dst_format,
                 const SVGA3dBox *dst_box, const SVGA3dSize *dst_size)
{
    // Only x, y, w and h of the boxes and width and height of the sizes are logged, so a
    // difference in depth does not show.
    return answer("d3d11_present_blt",
                  {host_sid(src), src_sub, src_format, src_box->x, src_box->y, src_box->w,
                   src_box->h, src_size->width, src_size->height, srgb, host_sid(dst), dst_sub,
                   dst_format, dst_box->x, dst_box->y, dst_box->w, dst_box->h, dst_size->width,
                   dst_size->height},
                  1);
}
VMSVGA3DD3D9AccelResult runtime_copy(vmsvga_state_s *, const SVGA3dSurfaceImageId *src,
                                     const SVGA3dSurfaceImageId *dst, const SVGA3dCopyBox *,
                                     uint32_t count, const VMSVGA3DD3D9SurfaceCopyPlan *)
{
    // The first 32-bit word of each image id is logged, so face and level do not appear.
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, dst, 4);
    return (VMSVGA3DD3D9AccelResult)answer("d3d9_runtime_surface_copy", {a, b, count},
                                           VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
}
VMSVGA3DD3D9AccelResult runtime_stretch(vmsvga_state_s *, const void *command,
                                        const VMSVGA3DD3D9StretchBltPlan *)
{
    // The command must hold at least 19 words, 76 bytes, because the last one, index 18, is
    // logged.
    uint32_t words[19];
    memcpy(words, command, sizeof(words));
    return (VMSVGA3DD3D9AccelResult)answer("d3d9_runtime_stretch_blt",
                                           {words[0], words[3], words[18]},
                                           VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
}
void sync_clear(vmsvga_state_s *, uint32_t cid, uint32_t flags)
{
    answer("sync_clear_targets_from_cpu", {cid, flags}, 0);
}

// Occlusion queries: host queries end with tokens 1, 2, ...; a fetch or
// poll answers the script (default: ready) with query_samples.
bool query_begin(VMSVGA3DDxvk *, uint32_t cid, uint32_t type, uint32_t flags)
{
    return answer("d3d9_query_begin", {cid, type, flags}, 1);
}
bool query_end(VMSVGA3DDxvk *, uint32_t cid, uint32_t flags)
{
    return answer("d3d9_query_end", {cid, flags}, 1);
}
bool query_get_data(VMSVGA3DDxvk *, uint32_t cid, uint32_t size, uint32_t flags, uint32_t *value)
{
    // A failed fetch writes 0, so a stale sample count cannot pass for a result.
    bool ok = answer("d3d9_query_get_data", {cid, size, flags}, 1);
    *value = ok ? RecordingRenderer::query_samples : 0;
    return ok;
}
bool gb_query_begin(VMSVGA3DDxvk *, uint32_t cid, uint32_t type, uint32_t flags)
{
    return answer("d3d9_gb_query_begin", {cid, type, flags}, 1);
}
bool gb_query_end(VMSVGA3DDxvk *, uint32_t cid, uint32_t type, uint32_t flags, uint64_t *token)
{
    // A token is used up only on success: a failed end gives 0, and the next good one still
    // receives the next number. As install() starts at 1, 0 stands for no token.
    bool ok = answer("d3d9_gb_query_end", {cid, type, flags}, 1);
    *token = ok ? RecordingRenderer::next_query_token++ : 0;
    return ok;
}
VMSVGA3DD3D9GBQueryPollResult gb_query_poll(VMSVGA3DDxvk *, uint64_t token, uint32_t size,
                                            uint32_t flags, bool wait, uint32_t *value)
{
    // The token is logged but not checked against those handed out; any token is ready by default.
    // The value is 0 unless the result is READY.
    auto r = (VMSVGA3DD3D9GBQueryPollResult)answer("d3d9_gb_query_poll",
                                                   {(int64_t)token, size, flags, wait},
                                                   VMSVGA3D_D3D9_GB_QUERY_POLL_READY);
    *value = r == VMSVGA3D_D3D9_GB_QUERY_POLL_READY ? RecordingRenderer::query_samples : 0;
    return r;
}
void gb_query_cancel(VMSVGA3DDxvk *, uint64_t token)
{
    answer("d3d9_gb_query_cancel", {(int64_t)token}, 0);
}
// Clears log their values (floats in thousandths); copies and resolves
// log the host surfaces by sid.
int64_t milli(float v)
{
    // 0.5 becomes 500 and 1.0 becomes 1000. Infinity and NaN have no defined result from lround,
    // so they get INT64_MIN, which no usual clear value yields.
    return std::isfinite(v) ? (int64_t)std::lround(v * 1000.0f) : INT64_MIN;
}
bool clear_rtv(VMSVGA3DDxvk *, uint32_t cid, uint32_t view_id, const float c[4])
{
    return answer("d3d11_clear_render_target_view",
                  {cid, view_id, milli(c[0]), milli(c[1]), milli(c[2]), milli(c[3])}, 1);
}
bool clear_dsv(VMSVGA3DDxvk *, uint32_t cid, uint32_t view_id, uint32_t flags, float depth,
               uint8_t stencil)
{
    return answer("d3d11_clear_depth_stencil_view", {cid, view_id, flags, milli(depth), stencil},
                  1);
}
bool clear_uav_uint(VMSVGA3DDxvk *, uint32_t cid, uint32_t view_id, const uint32_t v[4])
{
    return answer("d3d11_clear_unordered_access_view_uint", {cid, view_id, v[0], v[1], v[2], v[3]},
                  1);
}
bool clear_uav_float(VMSVGA3DDxvk *, uint32_t cid, uint32_t view_id, const float v[4])
{
    return answer("d3d11_clear_unordered_access_view_float",
                  {cid, view_id, milli(v[0]), milli(v[1]), milli(v[2]), milli(v[3])}, 1);
}
bool generate_mips(VMSVGA3DDxvk *, uint32_t cid, uint32_t view_id)
{
    return answer("d3d11_generate_mips", {cid, view_id}, 1);
}
bool copy_resource(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *dst, VMSVGA3DDxvkSurface *src)
{
    // Both surfaces are read for their sids, so neither may be null, unlike in copy_region.
    return answer("d3d11_copy_resource", {dst->sid, src->sid}, 1);
}
bool resolve(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *dst, uint32_t dst_sub, VMSVGA3DDxvkSurface *src,
             uint32_t src_sub, uint32_t format)
{
    // A device resolves only a multisampled source.
    auto made = made_with().find(src);
    // A surface without an entry, such as one a test made resident by hand, counts as
    // multisampled. With an entry, 4 samples pass while 0 or 1 refuse by default.
    bool multisampled = made == made_with().end() || made->second.samples > 1;
    return answer("d3d11_resolve_subresource", {dst->sid, dst_sub, src->sid, src_sub, format},
                  multisampled);
}
void d3d9_query_context_destroy(VMSVGA3DDxvk *, uint32_t cid)
{
    answer("d3d9_query_context_destroy", {cid}, 0);
}

// ---- The DX pipeline ----

int64_t sid_of(const VMSVGA3DDxvkSurface *host)
{
    // The binding entries below log -1 for an empty slot, so unbinding a buffer can be told from
    // binding one.
    return host ? (int64_t)host->sid : -1;
}
bool set_topology(VMSVGA3DDxvk *, uint32_t t)
{
    return answer("d3d11_set_primitive_topology", {t}, 1);
}
bool set_blend(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, const float *, uint32_t mask)
{
    // The blend factor is left out of the log; a test sees the state's id and the sample mask.
    return answer("d3d11_set_blend_state", {cid, id, mask}, 1);
}
bool ds_define(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, const VMSVGA3DD3D10DepthStencilDesc *)
{
    // The contents of the description are not logged, so two definitions with the same ids look
    // alike. The same holds for the rasterizer and sampler definitions below.
    return answer("d3d11_depth_stencil_state_define", {cid, id}, 1);
}
bool set_ds(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, uint32_t ref)
{
    return answer("d3d11_set_depth_stencil_state", {cid, id, ref}, 1);
}
bool set_viewports(VMSVGA3DDxvk *, uint32_t count, const void *)
{
    return answer("d3d11_set_viewports", {count}, 1);
}
bool set_scissors(VMSVGA3DDxvk *, uint32_t count, const void *)
{
    return answer("d3d11_set_scissor_rects", {count}, 1);
}
bool rs_define(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, const VMSVGA3DD3D10RasterizerDesc *)
{
    return answer("d3d11_rasterizer_state_define", {cid, id}, 1);
}
bool rs1_define(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, const VMSVGA3DD3D11RasterizerDesc *)
{
    return answer("d3d11_rasterizer_state1_define", {cid, id}, 1);
}
bool set_rs(VMSVGA3DDxvk *, uint32_t cid, uint32_t id)
{
    return answer("d3d11_set_rasterizer_state", {cid, id}, 1);
}
bool sampler_define(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, const VMSVGA3DD3D10SamplerDesc *)
{
    return answer("d3d11_sampler_state_define", {cid, id}, 1);
}
bool set_samplers(VMSVGA3DDxvk *, uint32_t cid, uint32_t stage, uint32_t start, uint32_t count,
                  const uint32_t *)
{
    // The sampler ids themselves do not appear, only the range of slots that was set.
    return answer("d3d11_set_samplers", {cid, stage, start, count}, 1);
}
bool set_rts(VMSVGA3DDxvk *, uint32_t cid, uint32_t count, const uint32_t *, uint32_t dsv,
             uint32_t uav_start)
{
    return answer("d3d11_set_render_targets", {cid, count, dsv, uav_start}, 1);
}
bool set_rts_uavs(VMSVGA3DDxvk *, uint32_t cid, uint32_t count, const uint32_t *, uint32_t dsv,
                  uint32_t uav_start, uint32_t uav_count, const uint32_t *,
                  const uint32_t *counters)
{
    // Null counters leave the list of an earlier call in place, so a test should not take it for
    // that of the latest call. The list is stored even if the call is refused.
    if (counters) {
        RecordingRenderer::uav_counters.assign(counters, counters + uav_count);
    }
    return answer("d3d11_set_render_targets_and_uavs", {cid, count, dsv, uav_start, uav_count}, 1);
}
bool set_cs_uavs(VMSVGA3DDxvk *, uint32_t cid, uint32_t start, uint32_t count, const uint32_t *,
                 const uint32_t *counters)
{
    // Kept apart from uav_counters, so that compute and graphics bindings do not overwrite each
    // other.
    if (counters) {
        RecordingRenderer::cs_uav_counters.assign(counters, counters + count);
    }
    return answer("d3d11_set_cs_unordered_access_views", {cid, start, count}, 1);
}
// Constant buffers are logged as (cid, stage, slot, bytes copied, buffer
// size, first byte, last byte copied, last byte of the block DATA).
std::vector<int64_t> cb_args(uint32_t cid, uint32_t stage, uint32_t slot, const void *data,
                             uint32_t copy, uint32_t size)
{
    auto *b = static_cast<const uint8_t *>(data);
    // The -1 values keep an empty block from being read. Data 1, 2, 3, 4 with copy 2 and size 4
    // ends in 2, 4, 1, 2, 4: the two sizes, the first byte, the last byte copied and the last byte
    // of the block.
    return {cid, stage, slot, copy, size, size ? b[0] : -1, copy ? b[copy - 1] : -1,
            size ? b[size - 1] : -1};
}
bool cb_define(VMSVGA3DDxvk *, uint32_t cid, uint32_t stage, uint32_t slot, const void *data,
               uint32_t size)
{
    return answer("d3d11_constant_buffer_define", cb_args(cid, stage, slot, data, size, size), 1);
}
bool cb_snapshot(VMSVGA3DDxvk *, uint32_t cid, uint32_t stage, uint32_t slot, const void *data,
                 uint32_t copy, uint32_t size)
{
    // copy is passed in place of size, because only that many bytes of data may be read; the true
    // buffer size is put in afterwards. With copy 16 and size 256 the log shows 16 and 256, and
    // both last-byte values come from byte 15.
    std::vector<int64_t> args = cb_args(cid, stage, slot, data, copy, copy);
    args[4] = size;
    return answer("d3d11_constant_buffer_snapshot", args, 1);
}
bool cb_update(VMSVGA3DDxvk *, uint32_t cid, uint32_t stage, uint32_t slot, const void *data,
               uint32_t copy, uint32_t size)
{
    // The same arrangement as in cb_snapshot: data is read no further than copy, and size is only
    // logged.
    std::vector<int64_t> args = cb_args(cid, stage, slot, data, copy, copy);
    args[4] = size;
    return answer("d3d11_constant_buffer_update", args, 1);
}
bool cb_destroy(VMSVGA3DDxvk *, uint32_t cid, uint32_t stage, uint32_t slot)
{
    return answer("d3d11_constant_buffer_destroy", {cid, stage, slot}, 1);
}
bool set_cbs(VMSVGA3DDxvk *, uint32_t cid, uint32_t stage, uint32_t start, uint32_t count)
{
    return answer("d3d11_set_constant_buffers", {cid, stage, start, count}, 1);
}
bool set_cbs1(VMSVGA3DDxvk *, uint32_t cid, uint32_t stage, uint32_t start, uint32_t count,
              const uint32_t *, const uint32_t *)
{
    return answer("d3d11_set_constant_buffers1", {cid, stage, start, count}, 1);
}
bool set_vbs(VMSVGA3DDxvk *, uint32_t start, uint32_t count,
             const VMSVGA3DDxvkSurface *const *surfaces, const uint32_t *strides,
             const uint32_t *offsets)
{
    // After start and count come three numbers per slot. Sid 7 with stride 16, followed by an
    // empty slot, logs (0, 2, 7, 16, 0, -1, 0, 0). All three arrays must have count entries.
    std::vector<int64_t> args = {start, count};
    for (uint32_t i = 0; i < count; i++) {
        args.insert(args.end(), {sid_of(surfaces[i]), strides[i], offsets[i]});
    }
    return answer("d3d11_set_vertex_buffers", args, 1);
}
bool set_ib(VMSVGA3DDxvk *, const VMSVGA3DDxvkSurface *host, uint32_t format, uint32_t offset)
{
    bool ok = answer("d3d11_set_index_buffer", {sid_of(host), format, offset}, 1);
    if (ok) {
        // Without a host surface the format and offset are stored as 0, so get_ib reports an
        // unbound buffer in one form only. A refused call keeps the previous binding.
        RecordingRenderer::index_binding = {host, host ? format : 0, host ? offset : 0};
    }
    return ok;
}
// A buffer the renderer made: index + 1 into index_lists, as a pointer.
const void *list_token(size_t index)
{
    return reinterpret_cast<const void *>(uintptr_t(index + 1) << 4 | 1);
}
// Undoes list_token: 0x21 gives index 1. Null and surface pointers have the low bit clear and give
// null, as does an index past the end. The result points into index_lists and may dangle once
// create_ib adds another list.
const std::vector<uint8_t> *list_of(const void *buffer)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(buffer);
    size_t index = (v >> 4) - 1;
    return (v & 1) && index < RecordingRenderer::index_lists.size()
               ? &RecordingRenderer::index_lists[index]
               : nullptr;
}
bool set_native_ib(VMSVGA3DDxvk *, void *buffer, uint32_t format, uint32_t offset)
{
    const std::vector<uint8_t> *list = list_of(buffer);
    // Made lists count down from -2, so the first logs -2 and the second -3. They cannot clash
    // with -1 for none or with a sid.
    int64_t which = list ? -2 - (list - RecordingRenderer::index_lists.data())
                         : sid_of(static_cast<const VMSVGA3DDxvkSurface *>(buffer));
    bool ok = answer("d3d11_set_native_index_buffer", {which, format, offset}, 1);
    if (ok) {
        // The pointer is stored as given, token or surface, so that get_ib returns the very value
        // a caller needs to restore the binding.
        RecordingRenderer::index_binding = {buffer, format, offset};
    }
    return ok;
}
bool get_ib(VMSVGA3DDxvk *, VMSVGA3DDxvkD3D11IndexBinding *binding)
{
    const RecordingRenderer::IndexBinding &b = RecordingRenderer::index_binding;
    // The binding is filled before the answer, so it is set even when the call is reported as
    // failed.
    binding->buffer = const_cast<void *>(b.buffer);
    binding->format = b.format;
    binding->offset = b.offset;
    return answer("d3d11_get_index_buffer", {b.format, b.offset}, 1);
}
bool create_ib(VMSVGA3DDxvk *, const void *indices, uint32_t size, void **buffer)
{
    if (!answer("d3d11_create_immutable_index_buffer", {size}, 1)) {
        return false;
    }
    auto *b = static_cast<const uint8_t *>(indices);
    // The indices are copied, so the caller may free its own array. Lists are only removed by
    // install(), which is why a token stays valid until then.
    RecordingRenderer::index_lists.emplace_back(b, b + size);
    *buffer = const_cast<void *>(list_token(RecordingRenderer::index_lists.size() - 1));
    return true;
}
bool read_ib(VMSVGA3DDxvk *, void *buffer, uint32_t offset, uint32_t bytes, void **data,
             uint32_t *data_bytes)
{
    const std::vector<uint8_t> *list = list_of(buffer);
    // A pointer that is not a token is taken for a host surface, whose stored bytes are read
    // instead. Both branches are references, so nothing is copied here.
    const std::vector<uint8_t> &src =
        list ? *list : RecordingRenderer::bytes(static_cast<VMSVGA3DDxvkSurface *>(buffer));
    // The call is logged first. An offset past the end is refused, while an offset equal to the
    // size succeeds with zero bytes.
    if (!answer("d3d11_read_index_buffer", {offset, bytes}, 1) || offset > src.size()) {
        return false;
    }
    // Bounded by the buffer, as the renderer's read is.
    uint32_t n = (uint32_t)std::min<size_t>(bytes, src.size() - offset);
    *data = malloc(n ? n : 1);
    // The block comes from malloc and passes to the caller, and even an empty read gets one byte,
    // to avoid a null result. Asking for 12 bytes at offset 4 of a 10-byte buffer yields 6.
    memcpy(*data, src.data() + offset, n);
    *data_bytes = n;
    return true;
}
void release_ib(void *buffer)
{
    // Logs 1 for a made list and 0 for anything else. The list itself is kept, so other tokens
    // keep their indices.
    answer("d3d11_release_index_buffer", {list_of(buffer) ? 1 : 0}, 0);
}
bool draw_indexed(VMSVGA3DDxvk *, uint32_t count, uint32_t start, int32_t base)
{
    return answer("d3d11_draw_indexed", {count, start, base}, 1);
}
bool set_srvs(VMSVGA3DDxvk *, uint32_t cid, uint32_t stage, uint32_t start, uint32_t count,
              const uint32_t *)
{
    return answer("d3d11_set_shader_resources", {cid, stage, start, count}, 1);
}
bool set_so(VMSVGA3DDxvk *, const VMSVGA3DDxvkSurface *const surfaces[4], const uint32_t offsets[4])
{
    std::vector<int64_t> args;
    // All four slots are logged each time, empty ones with -1, so the line always has eight
    // numbers.
    for (int i = 0; i < 4; i++) {
        args.insert(args.end(), {sid_of(surfaces[i]), offsets[i]});
    }
    return answer("d3d11_set_stream_output_targets", args, 1);
}
// Binds parsed info to a shader. shader_info and shader_generation read it back, and a refusal
// leaves the earlier binding and generation alone.
bool shader_bind_info(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, uint32_t type,
                      const VMSVGA3DD3D10ShaderInfo *info)
{
    if (!answer("d3d11_shader_bind_info", {cid, id, type}, 1)) {
        return false;
    }
    RecordingRenderer::Shader &shader = RecordingRenderer::shaders[{cid, id}];
    shader.type = type;
    // Raised on every accepted bind, even for identical info, so anyone caching by generation sees
    // each rebind as a change.
    shader.generation++;
    // The info is copied, so the caller keeps its own. The previous copy may be freed here; a
    // pointer taken from shader_info before a rebind must not be used afterwards.
    shader.info = std::make_shared<VMSVGA3DD3D10ShaderInfo>(*info);
    return true;
}
// Looks the shader up without logging or scripting. The table owns what it returns, and null means
// the shader was never bound or has no info.
VMSVGA3DD3D10ShaderInfo *shader_info(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, uint32_t *type)
{
    auto it = RecordingRenderer::shaders.find({cid, id});
    if (it == RecordingRenderer::shaders.end() || !it->second.info) {
        return nullptr;
    }
    if (type) {
        *type = it->second.type;
    }
    return it->second.info.get();
}
bool shader_generation(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, uint64_t *generation)
{
    auto it = RecordingRenderer::shaders.find({cid, id});
    // An unknown shader returns false and leaves *generation unwritten.
    if (it == RecordingRenderer::shaders.end()) {
        return false;
    }
    *generation = it->second.generation;
    return true;
}
bool shader_invalidate(VMSVGA3DDxvk *, uint32_t cid, uint32_t id)
{
    // The stored info and generation stay, so a shader can still be looked up after it was
    // invalidated.
    return answer("d3d11_shader_invalidate", {cid, id}, 1);
}
bool shader_realize(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, uint32_t soid,
                    const VMSVGA3DD3D10StreamOutputPlan *plan,
                    const VMSVGA3DD3D10PipelineVariantKey *key)
{
    bool ok = answer("d3d11_shader_realize", {cid, id, soid, plan != nullptr, key != nullptr}, 1);
    // Only a realization that succeeded makes its key known. variant_activate later accepts
    // exactly those keys.
    if (ok && key) {
        auto *b = reinterpret_cast<const uint8_t *>(key);
        // The key is handled as raw bytes of the size the layer publishes. Equality is therefore
        // bytewise: two keys with any differing byte, padding included, count as two variants.
        std::vector<uint8_t> bytes(b, b + vmsvga3d_dx_pipeline_variant_key_size);
        // Each key is kept once, so the length of variant_keys is the number of distinct variants
        // realized.
        if (std::find(RecordingRenderer::variant_keys.begin(), RecordingRenderer::variant_keys.end(),
                      bytes) == RecordingRenderer::variant_keys.end()) {
            RecordingRenderer::variant_keys.push_back(bytes);
        }
    }
    return ok;
}
bool shader_set(VMSVGA3DDxvk *, uint32_t cid, uint32_t id, uint32_t type)
{
    return answer("d3d11_shader_set", {cid, id, type}, 1);
}
bool variant_activate(VMSVGA3DDxvk *, uint32_t cid, const VMSVGA3DD3D10PipelineVariantKey *key,
                      uint32_t soid)
{
    auto *b = reinterpret_cast<const uint8_t *>(key);
    std::vector<uint8_t> bytes(b, b + vmsvga3d_dx_pipeline_variant_key_size);
    // Activation succeeds by default only for a key that shader_realize has stored; otherwise it
    // reports a miss and the caller has to realize the variant first. key must not be null.
    bool known = std::find(RecordingRenderer::variant_keys.begin(),
                           RecordingRenderer::variant_keys.end(),
                           bytes) != RecordingRenderer::variant_keys.end();
    return answer("d3d11_pipeline_variant_activate", {cid, soid}, known);
}
bool so_proxy_set(VMSVGA3DDxvk *, uint32_t cid, uint32_t vs, uint32_t soid)
{
    return answer("d3d11_stream_output_proxy_set", {cid, vs, soid}, 1);
}
bool so_cached(VMSVGA3DDxvk *, uint32_t cid, uint32_t soid, const VMSVGA3DD3D10ShaderOutputSemantic *,
               uint32_t count, VMSVGA3DD3D10StreamOutputPlan *)
{
    // A cache miss by default, and the plan is not written. A script that answers yes must
    // therefore suit a caller that does not depend on the plan's contents.
    return answer("d3d11_stream_output_cached", {cid, soid, count}, 0);
}
bool so_cache(VMSVGA3DDxvk *, uint32_t cid, uint32_t soid, const VMSVGA3DD3D10ShaderOutputSemantic *,
              uint32_t count, const VMSVGA3DD3D10StreamOutputPlan *)
{
    // Accepts the plan without storing it, so a later so_cached still misses.
    return answer("d3d11_stream_output_cache", {cid, soid, count}, 1);
}
bool input_layout_ensure(VMSVGA3DDxvk *, uint32_t cid, uint32_t layout, uint32_t vs,
                         const VMSVGA3DD3D10HostInputElement *elements, uint32_t count)
{
    std::vector<int64_t> args = {cid, layout, vs, count};
    // Two numbers follow for each element, its semantic index and its format; the other fields do
    // not appear in the log.
    for (uint32_t i = 0; i < count; i++) {
        args.insert(args.end(), {elements[i].semantic_index, elements[i].format});
    }
    return answer("d3d11_input_layout_ensure", args, 1);
}
void input_layout_invalidate(VMSVGA3DDxvk *, uint32_t cid)
{
    answer("d3d11_input_layout_context_invalidate", {cid}, 0);
}
bool set_input_layout(VMSVGA3DDxvk *, uint32_t cid, uint32_t layout, uint32_t vs)
{
    return answer("d3d11_set_input_layout", {cid, layout, vs}, 1);
}

// The table through which the layer reaches the functions above. C++ requires designated
// initialisers in the order in which the structure declares its members, so a new entry must go in
// its declared place; members left out are null. It has static storage, so the pointer given to
// the layer stays valid.
const VMSVGA3DRendererOps ops = {
    .create = create,
    .destroy = destroy,
    .vb_ring_profile_capture = profile,
    .ready = ready,
    .d3d11_ready = d3d11_ready,
    .trace_sequence = trace_sequence,
    .reset_state = reset_state,
    .reset_guest_objects = reset_guest_objects,
    .d3d9_qualify_format_caps = d3d9_caps,
    .d3d11_qualify_format_caps = d3d11_caps,
    .d3d11_supports_multisample = multisample,
    .d3d11_max_forced_sample_count = forced_samples,
    .d3d9_format_map = d3d9_format,
    .surface_create = surface_create,
    .surface_evict = surface_evict,
    .surface_destroy = surface_destroy,
    .surface_set_renderer = surface_set_renderer,
    .surface_flush_buffer_range_bounded = flush,
    .d3d11_surface_visit_views = visit_views,
    .d3d9_runtime_surface_info = surface_info,
    .legacy_surface_evict = legacy_evict,
    .d3d9_runtime_readback_surface_image = d3d9_readback,
    .d3d11_readback_subresource_async = async_readback,
    .d3d11_readback_subresource_box = box_readback,
    .d3d11_shadow_readback_release = shadow_release,
    .surface_invalidate_buffer = invalidate_buffer,
    .d3d11_view_surface_destroy = view_surface_destroy,
    .d3d11_present_views_destroy = present_views_destroy,
    .d3d9_screen_readback_submit = d3d9_submit,
    .d3d9_screen_readback_poll = d3d9_poll,
    .d3d9_screen_readback_discard_completed = discard_completed,
    .d3d9_screen_readback_has_pending = has_pending,
    .d3d9_screen_readback_retire_latest = retire_latest,
    .d3d11_screen_readback_supported = d3d11_supported,
    .d3d11_screen_readback_pending_info = pending_info,
    .d3d11_screen_readback_submit = d3d11_submit,
    .d3d11_screen_readback_poll_internal = d3d11_poll,
    .screen_readback_discard = ring_discard,
    .retired_screen_readback_count = retired_count,
    .retired_screen_readback_peek_bytes = retired_peek,
    .retired_screen_readback_poll = retired_poll,
    .retired_screen_readback_discard = retired_discard,
    .d3d9_runtime_readback_surface_rects = d3d9_rects,
    .d3d11_readback_subresource_boxes = d3d11_boxes,
    .d3d9_runtime_upload_surface_image = d3d9_upload,
    .d3d11_flush = d3d11_flush,
    .d3d11_query_context_destroy = query_context_destroy,
    .d3d11_state_context_destroy = state_context_destroy,
    .d3d11_constant_buffer_context_destroy = constant_buffer_context_destroy,
    .d3d11_view_context_destroy = view_context_destroy,
    .d3d11_shader_context_destroy = shader_context_destroy,
    .d3d9_dma_plan = dma_plan,
    .d3d9_runtime_surface_dma = surface_dma,
    .d3d11_update_subresource = update_subresource,
    .sync_surface_from_cpu = sync_from_cpu,
    .d3d9_runtime_generate_mipmaps = generate_mipmaps,
    .d3d9_runtime_draw_primitives = draw_primitives,
    .readback_image = readback_image,
    .d3d11_surface_materialize = surface_materialize,
    .d3d11_shader_resource_view_ensure = srv_ensure,
    .d3d11_render_target_view_ensure = rtv_ensure,
    .d3d11_depth_stencil_view_ensure = dsv_ensure,
    .d3d11_unordered_access_view_ensure = uav_ensure,
    .d3d11_view_destroy = view_destroy,
    .d3d11_blend_state_define = blend_define,
    .d3d11_blend_state1_define = blend1_define,
    .d3d9_runtime_resolve_copy = runtime_resolve,
    .d3d9_runtime_clear = runtime_clear,
    .d3d9_runtime_surface_copy = runtime_copy,
    .d3d9_runtime_stretch_blt = runtime_stretch,
    .sync_clear_targets_from_cpu = sync_clear,
    .d3d9_query_begin = query_begin,
    .d3d9_query_end = query_end,
    .d3d9_query_get_data = query_get_data,
    .d3d9_gb_query_begin = gb_query_begin,
    .d3d9_gb_query_end = gb_query_end,
    .d3d9_gb_query_poll = gb_query_poll,
    .d3d9_gb_query_cancel = gb_query_cancel,
    .d3d9_query_context_destroy = d3d9_query_context_destroy,
    .d3d11_clear_render_target_view = clear_rtv,
    .d3d11_clear_depth_stencil_view = clear_dsv,
    .d3d11_clear_unordered_access_view_uint = clear_uav_uint,
    .d3d11_clear_unordered_access_view_float = clear_uav_float,
    .d3d11_generate_mips = generate_mips,
    .d3d11_copy_resource = copy_resource,
    .d3d11_copy_subresource_region = copy_region,
    .d3d11_resolve_subresource = resolve,
    .d3d11_query_define = dx_query_define,
    .d3d11_query_destroy = dx_query_destroy,
    .d3d11_query_exists = dx_query_exists,
    .d3d11_query_pending = query_pending,
    .d3d11_set_predication = set_predication,
    .d3d11_set_primitive_topology = set_topology,
    .d3d11_set_blend_state = set_blend,
    .d3d11_depth_stencil_state_define = ds_define,
    .d3d11_set_depth_stencil_state = set_ds,
    .d3d11_set_viewports = set_viewports,
    .d3d11_set_scissor_rects = set_scissors,
    .d3d11_rasterizer_state_define = rs_define,
    .d3d11_rasterizer_state1_define = rs1_define,
    .d3d11_set_rasterizer_state = set_rs,
    .d3d11_sampler_state_define = sampler_define,
    .d3d11_set_samplers = set_samplers,
    .d3d11_set_render_targets = set_rts,
    .d3d11_set_render_targets_and_uavs = set_rts_uavs,
    .d3d11_set_cs_unordered_access_views = set_cs_uavs,
    .d3d11_constant_buffer_define = cb_define,
    .d3d11_constant_buffer_snapshot = cb_snapshot,
    .d3d11_constant_buffer_update = cb_update,
    .d3d11_constant_buffer_destroy = cb_destroy,
    .d3d11_set_constant_buffers = set_cbs,
    .d3d11_set_constant_buffers1 = set_cbs1,
    .d3d11_set_vertex_buffers = set_vbs,
    .d3d11_set_index_buffer = set_ib,
    .d3d11_set_native_index_buffer = set_native_ib,
    .d3d11_get_index_buffer = get_ib,
    .d3d11_create_immutable_index_buffer = create_ib,
    .d3d11_read_index_buffer = read_ib,
    .d3d11_release_index_buffer = release_ib,
    .d3d11_draw_indexed = draw_indexed,
    .d3d11_set_shader_resources = set_srvs,
    .d3d11_set_stream_output_targets = set_so,
    .d3d11_shader_bind_info = shader_bind_info,
    .d3d11_shader_info = shader_info,
    .d3d11_shader_generation = shader_generation,
    .d3d11_shader_invalidate = shader_invalidate,
    .d3d11_shader_realize = shader_realize,
    .d3d11_shader_set = shader_set,
    .d3d11_pipeline_variant_activate = variant_activate,
    .d3d11_stream_output_proxy_set = so_proxy_set,
    .d3d11_stream_output_cached = so_cached,
    .d3d11_stream_output_cache = so_cache,
    .d3d11_input_layout_ensure = input_layout_ensure,
    .d3d11_input_layout_context_invalidate = input_layout_invalidate,
    .d3d11_set_input_layout = set_input_layout,
    .d3d11_state_destroy = state_destroy,
    .d3d11_unbind_cs_unordered_access_views = unbind_cs_uavs,
    .d3d11_draw_indexed_instanced_indirect = draw_indexed_indirect,
    .d3d11_draw_instanced_indirect = draw_indirect,
    .d3d11_dispatch_indirect = dispatch_indirect,
    .d3d11_constant_buffer_mark_pending = cb_mark_pending,
    .d3d11_draw_indexed_instanced = draw_indexed_instanced,
    .d3d11_dispatch = dispatch,
    .d3d11_shader_destroy = shader_destroy,
    .d3d11_stream_output_destroy = so_destroy,
    .d3d11_input_layout_destroy = layout_destroy,
    .d3d11_copy_structure_count = copy_structure_count,
    .d3d11_present_blt = present_blt,
    .d3d11_shader_model_5 = shader_model_5,
    .d3d9_surface_readback_level = readback_level,
    .d3d9_legacy_present_copy = legacy_present_copy,
    .d3d9_legacy_present_readback = legacy_present_readback,
    .d3d11_draw = draw,
    .d3d11_draw_instanced = draw_instanced,
    .d3d11_draw_auto = draw_auto,
    .d3d11_shader_object_define = shader_object_define,
    .d3d11_clear_state = clear_state,
    .d3d11_constant_buffer_range_set = cb_range_set,
};
} // namespace

// Gives each test a fresh recorder and then makes it the layer's renderer. Call it before setting
// scripts, failing names or readiness, since it wipes them. live_surfaces, last_created and the
// host bytes are left alone: they belong to objects that may still be alive.
void RecordingRenderer::install()
{
    dx_queries().clear();
    log.clear();
    script.clear();
    failing.clear();
    views.clear();
    draws.clear();
    upload_sources.clear();
    index_binding = {};
    // Tokens handed out earlier become invalid with this, as their indices no longer lead to a
    // list.
    index_lists.clear();
    shaders.clear();
    variant_keys.clear();
    uav_counters.clear();
    cs_uav_counters.clear();
    rings = Rings{};
    legacy_present = LegacyPresent{};
    query_samples = 0;
    // Tokens start at 1 because gb_query_end uses 0 for a failed end.
    next_query_token = 1;
    // Both interfaces are ready by default. A test that wants a missing device must change this
    // after install() and before the layer creates its renderer, since create copies the flags.
    d3d9_ready = d3d11_ready = true;
    vmsvga3d_set_renderer(&ops);
}

// Returns copies of the matching log lines in call order. The prefix "d3d11_draw" also matches
// "d3d11_draw_auto()", while "d3d11_draw(" selects the plain draw alone; an empty prefix returns
// the whole log.
std::vector<std::string> RecordingRenderer::calls(const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &line : log) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// Gives tests direct access to the bytes that level reads, legacy presents and index reads take
// from. An unknown surface gets an empty entry. The reference stays valid while other surfaces
// come and go, until this one is destroyed.
std::vector<uint8_t> &RecordingRenderer::bytes(VMSVGA3DDxvkSurface *host)
{
    return host_bytes[host];
}
