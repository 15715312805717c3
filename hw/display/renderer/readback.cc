// Screen readback rings of the real renderer: every host surface keeps
// three readback slots per Direct3D API. The screen-target layer submits
// the dirty rectangles of a frame, goes on, and later polls; a finished
// readback is copied rectangle by rectangle into the caller's buffer (the
// scan-out storage) at the rectangles' own coordinates. Direct3D 9 copies
// through a render target and a system-memory surface of the bounding box
// and hands back raw pixels; Direct3D 11 copies into a staging texture and
// hands back 32-bit B, G, R, X pixels. Completion is learned from event
// queries; a waiting poll waits at most the renderer's limit. When a
// screen target is replaced while Direct3D 9 readbacks are in flight, the
// newest can be moved into the renderer's mailbox and drained later.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "util/error-report.h"

#include <glib.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// The Direct3D 9 mailbox: the pending slots of one ring at their indices,
// the screen-target surface id, and the slot that will be copied.
struct VMSVGA3DDxvkD3D9RetiredScreenReadback {
    // Entries whose ring slot was not pending stay zeroed, since the mailbox is allocated
    // zero-filled. The filled ones own their Direct3D objects from the moment of the move until
    // the mailbox is discarded.
    VMSVGA3DDxvkScreenReadbackSlot slots[VMSVGA3D_DXVK_SCREEN_READBACK_SLOTS];
    // Given by the caller of the retire call and handed back by the poll, so the surface itself is
    // not needed to tell where the pixels belong.
    uint32_t sid;
    // Index of the newest slot at the time of the move. Both readers check it against kSlots
    // before indexing.
    uint32_t selected_index;
};

namespace
{

using Slot = VMSVGA3DDxvkScreenReadbackSlot;
using Layout = VMSVGA3DDxvkScreenPixelLayout;
using Rect = VMSVGA3DD3D9Rect;
using PollResult = VMSVGA3DDxvkScreenReadbackPollResult;
using SubmitResult = VMSVGA3DDxvkScreenReadbackSubmitResult;
using RetireResult = VMSVGA3DDxvkScreenReadbackRetireResult;

constexpr unsigned kSlots = VMSVGA3D_DXVK_SCREEN_READBACK_SLOTS;
constexpr uint32_t kRects = VMSVGA3D_DXVK_SCREEN_READBACK_RECTS;
// 256 MiB, used for two separate limits: the render targets plus staging surfaces that one retire
// may move into the mailbox, and the staging bytes of the bounding box of one Direct3D 11 submit.
constexpr uint64_t kByteLimit = 0x10000000;

constexpr PollResult POLL_FAILED = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_FAILED;
constexpr PollResult POLL_IDLE = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE;
constexpr PollResult POLL_PENDING = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING;
constexpr PollResult POLL_READY = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY;
constexpr SubmitResult SUBMIT_FAILED = VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_FAILED;
constexpr SubmitResult SUBMIT_BUSY = VMSVGA3D_DXVK_SCREEN_READBACK_SUBMIT_BUSY;
constexpr SubmitResult SUBMITTED = VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED;

// These types spell COM methods as plain functions taking the object as first argument.
// VMSVGA3D_DXVK_METHOD fills a variable of such a type and is false when it can't, so call sites
// test it before the first call.
typedef HRESULT (*QueryGetDataFn)(void *self, void *data, DWORD size, DWORD flags);
typedef HRESULT (*QueryIssueFn)(void *self, DWORD flags);
typedef HRESULT (*CreateRenderTargetFn)(void *self, UINT width, UINT height, D3DFORMAT format,
                                        D3DMULTISAMPLE_TYPE ms, DWORD quality, BOOL lockable,
                                        IDirect3DSurface9 **surface, HANDLE *shared);
typedef HRESULT (*CreateOffscreenPlainSurfaceFn)(void *self, UINT width, UINT height,
                                                 D3DFORMAT format, D3DPOOL pool,
                                                 IDirect3DSurface9 **surface, HANDLE *shared);
typedef HRESULT (*StretchRectFn)(void *self, IDirect3DSurface9 *source, const RECT *source_rect,
                                 IDirect3DSurface9 *dest, const RECT *dest_rect,
                                 D3DTEXTUREFILTERTYPE filter);
typedef HRESULT (*CreateQuery9Fn)(void *self, D3DQUERYTYPE type, IDirect3DQuery9 **query);
typedef HRESULT (*GetRenderTargetDataFn)(void *self, IDirect3DSurface9 *render_target,
                                         IDirect3DSurface9 *dest);
typedef HRESULT (*LockRectFn)(void *self, D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags);
typedef HRESULT (*UnlockRectFn)(void *self);
typedef HRESULT (*CreateTexture2DFn)(void *self, const D3D11_TEXTURE2D_DESC *desc,
                                     const D3D11_SUBRESOURCE_DATA *initial,
                                     ID3D11Texture2D **texture);
typedef HRESULT (*CreateQuery11Fn)(void *self, const D3D11_QUERY_DESC *desc, ID3D11Query **query);
typedef void (*CopySubresourceRegionFn)(void *self, ID3D11Resource *dest, UINT dest_subresource,
                                        UINT x, UINT y, UINT z, ID3D11Resource *source,
                                        UINT source_subresource, const D3D11_BOX *box);
typedef void (*EndFn)(void *self, ID3D11Asynchronous *async);
typedef HRESULT (*GetData11Fn)(void *self, ID3D11Asynchronous *async, void *data, UINT size,
                               UINT flags);
typedef HRESULT (*MapFn)(void *self, ID3D11Resource *resource, UINT subresource, D3D11_MAP type,
                         UINT flags, D3D11_MAPPED_SUBRESOURCE *mapped);
typedef void (*UnmapFn)(void *self, ID3D11Resource *resource, UINT subresource);

// uint64_t is unsigned long on some platforms and unsigned long long on others; the cast makes the
// value match %llu on both.
unsigned long long ull(uint64_t v)
{
    return (unsigned long long)v;
}

bool profile_detail(const VMSVGA3DDxvk *dxvk)
{
    return dxvk && dxvk->vb_ring_profile_detail && vmsvga_trace_enabled();
}

// Ties a readback to the last FIFO sequence the renderer recorded in trace_sequence, so a trace
// reader can match submit, retire and ready lines by sid and readback_seq. It prints nothing
// unless detailed profiling and tracing are both on.
void correlation(const VMSVGA3DDxvk *dxvk, const char *event, const char *backend, uint32_t sid,
                 uint64_t sequence)
{
    if (profile_detail(dxvk)) {
        vmsvga_trace_line("VMVGA-RENDER-CORRELATION event=%s backend=%s last_fifo_seq=%llu sid=%u "
                          "readback_seq=%llu\n",
                          event, backend, ull(dxvk->trace_sequence), sid, ull(sequence));
    }
}

// The newest pending slot of RING (highest sequence, the earlier slot on
// ties), or -1.
int newest_pending(const Slot *ring)
{
    // With pending sequences 4, 6 and 5 in slots 0, 1 and 2 the answer is 1. Slots that are not
    // pending are passed over whatever sequence they still hold, because a delivered slot keeps
    // its old number.
    int best = -1;
    for (unsigned i = 0; i < kSlots; i++) {
        if (ring[i].pending && (best < 0 || ring[i].sequence > ring[best].sequence)) {
            best = int(i);
        }
    }
    return best;
}

// Zero is kept out of the numbering because it has meanings of its own: a poll takes a minimum of
// 0 as no minimum, the drop helper ignores it, and the outputs use it for none. After UINT64_MAX
// the counter therefore goes to 1.
uint64_t next_sequence(uint64_t *counter)
{
    if (++*counter == 0) {
        *counter = 1;
    }
    return *counter;
}

// Asks CHECK until it stops answering S_FALSE: once without WAIT, else
// yielding in between for at most the renderer's wait limit, after which
// one TIMEOUT line is printed and E_FAIL given.
template <typename F>
HRESULT query_wait(const VMSVGA3DDxvk *dxvk, bool wait, const char *backend, uint32_t sid,
                   uint64_t sequence, F check)
{
    // The first check is made before the clock is read, so a query that has already finished costs
    // no waiting. Without WAIT the S_FALSE goes back to the caller, who turns it into a pending
    // result.
    HRESULT hr = check();
    if (hr != S_FALSE || !wait) {
        return hr;
    }
    // The limit is in milliseconds and the GLib clock in microseconds, so 50 becomes 50000. The
    // cast comes first to keep the product in 64 bits.
    int64_t limit = int64_t(dxvk->screen_readback_wait_limit_ms) * 1000;
    int64_t start = g_get_monotonic_time();
    while ((hr = check()) == S_FALSE) {
        // The time is compared after a check, so even with a limit of 0 the query is asked a
        // second time before the wait is given up.
        if (g_get_monotonic_time() - start >= limit) {
            warn_report("VMVGA-SCREEN-READBACK backend=%s phase=TIMEOUT sid=%u seq=%llu "
                        "limit_ms=%u",
                        backend, sid, ull(sequence), dxvk->screen_readback_wait_limit_ms);
            // An error instead of S_FALSE: a caller that waited never sees a still-running answer
            // and need not handle one.
            return E_FAIL;
        }
        g_thread_yield();
    }
    return hr;
}

// The status is in the HRESULT: S_FALSE while the GPU has not reached the event. The data written
// to result is not looked at. The flush flag pushes queued commands to the driver; without it a
// poller could keep asking about work that was not yet sent.
HRESULT d3d9_query_check(void *query, QueryGetDataFn get_data)
{
    DWORD result = 0;
    return get_data(query, &result, sizeof(result), D3DGETDATA_FLUSH);
}

// Asks the query of every slot of RING that ELIGIBLE accepts once (ASK:
// S_FALSE while running; false from ASK or an error fails) and gives the
// newest completed one's index, or -1 with *RESULT saying why: pending
// while one still runs, idle when none is eligible, failed.
template <typename E, typename A>
int newest_completed(Slot *ring, E eligible, A ask, PollResult *result)
{
    // Unlike newest_pending, this looks for the newest slot whose work is done. With 7 finished
    // and 8 still running, the index of 7 is returned although *RESULT says pending, so callers
    // must test the index first and read *RESULT just when it is -1.
    int chosen = -1;
    bool running = false;
    for (unsigned i = 0; i < kSlots; i++) {
        if (!eligible(ring[i])) {
            continue;
        }
        HRESULT hr = E_FAIL;
        // One failing slot fails the whole search, even when another slot has completed. No slot
        // is changed here, so they stay pending for the caller to deal with.
        if (!ask(ring[i], &hr) || (hr != S_FALSE && !vmsvga3d_dxvk_succeeded(hr))) {
            *result = POLL_FAILED;
            return -1;
        }
        if (hr == S_FALSE) {
            running = true;
        } else if (chosen < 0 || ring[i].sequence > ring[chosen].sequence) {
            chosen = int(i);
        }
    }
    *result = running ? POLL_PENDING : POLL_IDLE;
    return chosen;
}

// RECT_COUNT is what the slot stores and SOURCE_RECTS what the caller passed. They differ when a
// Direct3D 9 submit folds its rectangles and the pending ones into one box, for example rects=1
// source-rects=5 cumulative=1.
void trace_submit(const char *backend, uint32_t sid, uint64_t sequence, int slot,
                  uint32_t rect_count, uint32_t source_rects, bool cumulative, const Rect &box)
{
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-SCREEN-READBACK backend=%s phase=submit sid=%u seq=%llu "
                          "slot=%td rects=%u source-rects=%u cumulative=%u bbox=%u,%u/%ux%u\n",
                          backend, sid, ull(sequence), ptrdiff_t(slot), rect_count, source_rects,
                          unsigned(cumulative), unsigned(box.left), unsigned(box.top),
                          unsigned(box.right - box.left), unsigned(box.bottom - box.top));
    }
}

void trace_ready(const char *backend, uint32_t sid, uint64_t sequence, uint32_t rect_count,
                 bool wait, uint32_t dropped)
{
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-SCREEN-READBACK backend=%s phase=ready sid=%u seq=%llu "
                          "rects=%u wait=%u dropped=%u\n",
                          backend, sid, ull(sequence), rect_count, unsigned(wait), dropped);
    }
}

} // namespace

// ---- Rectangles ----

bool vmsvga3d_dxvk_screen_readback_rect_bounds(const Rect *rects, uint32_t rect_count,
                                               uint32_t source_width, uint32_t source_height,
                                               Rect *bounds)
{
    // The upper limit matters beyond this function: the submits copy rect_count entries into the
    // slot's rectangle array after this check, and the polls run it again before they use a stored
    // list.
    if (!rects || rect_count == 0 || rect_count > kRects || source_width == 0 ||
        source_height == 0) {
        return false;
    }
    Rect box = rects[0];
    // Starts at 0 although the box already equals the first rectangle, because that one has to be
    // validated too. Rectangles (10,10)-(20,20) and (50,5)-(60,15) give the box (10,5)-(60,20).
    for (uint32_t i = 0; i < rect_count; i++) {
        const Rect &r = rects[i];
        // The sign and order tests come first, so that right and bottom are known to be positive
        // when they are cast for the comparison with the source size. Right and bottom are
        // exclusive; empty rectangles are refused.
        if (r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom ||
            uint32_t(r.right) > source_width || uint32_t(r.bottom) > source_height) {
            return false;
        }
        box.left = std::min(box.left, r.left);
        box.top = std::min(box.top, r.top);
        box.right = std::max(box.right, r.right);
        box.bottom = std::max(box.bottom, r.bottom);
    }
    // Callers that want just the validation may pass null. The box is written on success alone.
    if (bounds) {
        *bounds = box;
    }
    return true;
}

// Widens the new damage by that of the readbacks still in flight. This is what lets a Direct3D 9
// poll deliver the newest readback and drop the older ones without losing their areas. CUMULATIVE
// is set to true but not cleared, so the caller must start it at false; RING and BOUNDS must not
// be null.
bool vmsvga3d_dxvk_screen_readback_accumulate_pending_bounds(const Slot *ring, const Rect *rects,
                                                             uint32_t rect_count,
                                                             uint32_t source_width,
                                                             uint32_t source_height, Rect *bounds,
                                                             bool *cumulative)
{
    Rect box;
    if (!vmsvga3d_dxvk_screen_readback_rect_bounds(rects, rect_count, source_width, source_height,
                                                   &box)) {
        return false;
    }
    for (unsigned i = 0; i < kSlots; i++) {
        const Slot &s = ring[i];
        if (!s.pending) {
            continue;
        }
        Rect own;
        // Rectangles taken from a source of another size can't be merged with the new ones, so a
        // size change while a slot is pending fails the call. BOUNDS is then left untouched.
        if (s.source_width != source_width || s.source_height != source_height ||
            !vmsvga3d_dxvk_screen_readback_rect_bounds(s.rects, s.rect_count, s.source_width,
                                                       s.source_height, &own)) {
            return false;
        }
        // The union is a single box and may cover much more than the damage: new (0,0)-(10,10)
        // with pending (90,90)-(100,100) becomes (0,0)-(100,100), 10000 pixels instead of 200.
        box.left = std::min(box.left, own.left);
        box.top = std::min(box.top, own.top);
        box.right = std::max(box.right, own.right);
        box.bottom = std::max(box.bottom, own.bottom);
        *cumulative = true;
    }
    *bounds = box;
    return true;
}

// Forgets the pending readbacks older than SEQUENCE but keeps their surfaces and queries, so a
// later submit can reuse them. The comparison is strict: the delivered slot itself is left for the
// caller to clear. The count goes into the trace line.
uint32_t vmsvga3d_dxvk_screen_readback_drop_older_slots(Slot *ring, uint64_t sequence)
{
    uint32_t dropped = 0;
    if (sequence == 0) {
        return 0;
    }
    for (unsigned i = 0; i < kSlots; i++) {
        if (ring[i].pending && ring[i].sequence < sequence) {
            ring[i].rect_count = 0;
            ring[i].pending = false;
            ring[i].d3d9_staging_submitted = false;
            dropped++;
        }
    }
    return dropped;
}

// Just a single rectangle from the origin to the source size counts. Two rectangles that together
// tile the frame do not.
bool vmsvga3d_dxvk_screen_readback_slot_is_full_frame(const Slot *slot)
{
    return slot && slot->rect_count == 1 && slot->source_width && slot->source_height &&
           slot->rects[0].left == 0 && slot->rects[0].top == 0 &&
           slot->rects[0].right == int32_t(slot->source_width) &&
           slot->rects[0].bottom == int32_t(slot->source_height);
}

// ---- Releasing ----

void vmsvga3d_dxvk_screen_readback_slot_release_d3d9(Slot *slot)
{
    if (!slot) {
        return;
    }
    // The objects must be released before the slot is zeroed, since the slot holds the pointers to
    // them. Zeroing also clears pending, the sequence and the size, so the next submit finds a
    // free slot and creates its surfaces anew.
    vmsvga3d_dxvk_release(&slot->query);
    vmsvga3d_dxvk_release(&slot->staging);
    vmsvga3d_dxvk_release(&slot->render_target);
    *slot = {};
}

void vmsvga3d_dxvk_screen_readback_slot_release_d3d11(Slot *slot)
{
    if (!slot) {
        return;
    }
    // The Direct3D 11 path copies straight into the staging texture and puts nothing in
    // render_target, so there are two objects to release here instead of three.
    vmsvga3d_dxvk_release(&slot->query);
    vmsvga3d_dxvk_release(&slot->staging);
    *slot = {};
}

// Empties both rings whichever API the surface lives in, finished or not. Readbacks already moved
// into the mailbox are not touched. As the counters go back to 0, the next submit is numbered 1
// again, and sequences kept by a caller from before lose their meaning.
void vmsvga3d_dxvk_renderer_screen_readback_discard(VMSVGA3DDxvkSurface *surface)
{
    if (!surface) {
        return;
    }
    for (unsigned i = 0; i < kSlots; i++) {
        vmsvga3d_dxvk_screen_readback_slot_release_d3d9(&surface->d3d9_screen_readback[i]);
        vmsvga3d_dxvk_screen_readback_slot_release_d3d11(&surface->d3d11_screen_readback[i]);
    }
    surface->d3d9_screen_readback_sequence = 0;
    surface->d3d11_screen_readback_sequence = 0;
}

// ---- Direct3D 9 ----

namespace
{

// A surface counts for this path while it is resident in Direct3D 9 and not in Direct3D 11. The
// submit uses this test; discarding completed readbacks and retiring use the stricter one below,
// which also requires that the surface belongs to this renderer.
bool d3d9_surface_usable(const VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface)
{
    return dxvk && dxvk->ready && surface && surface->d3d9_resident && !surface->d3d11_resident;
}

bool d3d9_owned(const VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface)
{
    return d3d9_surface_usable(dxvk, surface) && surface->renderer == dxvk;
}

// Copies the rows of one rectangle out of a locked staging surface whose
// row 0 is row BOX_TOP of the source and column 0 its column BOX_LEFT,
// to the rectangle's place in the destination; WIDTH and HEIGHT may be
// clipped below the rectangle's own.
bool d3d9_copy_rect(const D3DLOCKED_RECT &locked, const Slot &slot, const Rect &box, const Rect &r,
                    uint32_t width, uint32_t height, uint8_t *data, uint32_t row_pitch,
                    size_t data_size)
{
    // All sizes and offsets are worked out in 64 bits, so the checks below see true values instead
    // of wrapped 32-bit products.
    uint64_t bpp = slot.bytes_per_pixel;
    uint64_t row_bytes = uint64_t(width) * bpp;
    uint64_t source_offset = uint64_t(r.left - box.left) * bpp;
    uint64_t source_row = uint64_t(r.top - box.top);
    // The row must end inside the locked pitch and fit the destination pitch, and the last row
    // must lie inside the staging surface. Here locked.Pitch is known to be non-negative, since
    // d3d9_lock refuses negative ones.
    if (source_offset + row_bytes > uint64_t(locked.Pitch) || row_bytes > row_pitch ||
        source_row + height > slot.height) {
        return false;
    }
    // The destination uses the rectangle's own coordinates, the source those relative to the box.
    // With left 8, top 2, 4 bytes per pixel and a pitch of 400 the copy starts at 2 * 400 + 8 * 4
    // = 832.
    uint64_t dest_offset = uint64_t(r.top) * row_pitch + uint64_t(r.left) * bpp;
    // Each test makes the next subtraction non-negative, so the order matters. The last row needs
    // its pixels but not a full pitch: from 832, three rows of 40 bytes at pitch 400 need 832 +
    // 800 + 40 = 1672 bytes. HEIGHT must be at least 1, which the callers see to.
    if (dest_offset > data_size || data_size - dest_offset < row_bytes ||
        data_size - dest_offset - row_bytes < uint64_t(height - 1) * row_pitch) {
        return false;
    }
    const uint8_t *source = static_cast<const uint8_t *>(locked.pBits);
    for (uint32_t y = 0; y < height; y++) {
        memcpy(data + dest_offset + uint64_t(y) * row_pitch,
               source + (source_row + y) * uint64_t(locked.Pitch) + source_offset, row_bytes);
    }
    return true;
}

// Locks SLOT's staging surface read-only for copying; false (nothing held)
// when it or its pitch is unusable.
bool d3d9_lock(Slot *slot, D3DLOCKED_RECT *locked, UnlockRectFn *unlock)
{
    LockRectFn lock = nullptr;
    // Both methods are looked up before locking, so a surface is not locked when there is no way
    // to unlock it.
    if (!VMSVGA3D_DXVK_METHOD(lock, slot->staging, IDirect3DSurface9, LockRect) ||
        !VMSVGA3D_DXVK_METHOD(*unlock, slot->staging, IDirect3DSurface9, UnlockRect)) {
        return false;
    }
    *locked = {};
    if (!vmsvga3d_dxvk_succeeded(lock(slot->staging, locked, nullptr, D3DLOCK_READONLY))) {
        return false;
    }
    // The pitch is signed, hence the test for a negative value before the cast. It must hold a
    // full row of the slot's width. The surface is already locked here, so it has to be unlocked
    // before giving up.
    if (!locked->pBits || locked->Pitch < 0 ||
        uint64_t(locked->Pitch) < uint64_t(slot->width) * slot->bytes_per_pixel) {
        (*unlock)(slot->staging);
        return false;
    }
    return true;
}

// The three objects a Direct3D 9 readback needs: the event query, the surface the GPU copies into
// and the one the CPU reads.
bool d3d9_slot_complete(const Slot &s)
{
    return s.query && s.render_target && s.staging;
}

} // namespace

// Runs the second half of a Direct3D 9 readback, from render target to system memory. The slot's
// one query serves both halves, and d3d9_staging_submitted tells which of them it stands for. The
// ring poll and the retired poll call this once they have seen the first half finish, or when the
// second is already under way.
PollResult vmsvga3d_dxvk_d3d9_screen_readback_staging_poll(VMSVGA3DDxvk *dxvk, Slot *slot,
                                                           bool wait, uint32_t sid)
{
    QueryGetDataFn get_data = nullptr;
    QueryIssueFn issue = nullptr;
    if (!dxvk || !slot || !d3d9_slot_complete(*slot) ||
        !VMSVGA3D_DXVK_METHOD(get_data, slot->query, IDirect3DQuery9, GetData) ||
        !VMSVGA3D_DXVK_METHOD(issue, slot->query, IDirect3DQuery9, Issue)) {
        return POLL_FAILED;
    }
    // Done once per readback. Later calls for the same slot skip the copy and go on asking the
    // query, which is how a non-waiting poll makes progress from call to call.
    if (!slot->d3d9_staging_submitted) {
        GetRenderTargetDataFn copy = nullptr;
        if (!VMSVGA3D_DXVK_METHOD(copy, dxvk->d3d9_device, IDirect3DDevice9, GetRenderTargetData) ||
            !vmsvga3d_dxvk_succeeded(copy(dxvk->d3d9_device,
                                          static_cast<IDirect3DSurface9 *>(slot->render_target),
                                          static_cast<IDirect3DSurface9 *>(slot->staging))) ||
            !vmsvga3d_dxvk_succeeded(issue(slot->query, D3DISSUE_END))) {
            return POLL_FAILED;
        }
        // Set after both the copy and the event have succeeded. When either fails the flag stays
        // false, and the next call tries both again.
        slot->d3d9_staging_submitted = true;
    }
    HRESULT hr = query_wait(dxvk, wait, "d3d9", sid, slot->sequence,
                            [&] { return d3d9_query_check(slot->query, get_data); });
    // S_FALSE is tested first because it is itself a success code. It can appear here when WAIT is
    // false; a wait that runs out gives E_FAIL and so POLL_FAILED.
    return hr == S_FALSE ? POLL_PENDING : vmsvga3d_dxvk_succeeded(hr) ? POLL_READY : POLL_FAILED;
}

// Queues a GPU copy of the damaged area into a slot's render target and returns without waiting;
// the poll later moves it to system memory. A refused or failed submit leaves *sequence_out at 0.
// SUBMIT_BUSY means try again later, SUBMIT_FAILED that the arguments or a Direct3D call did not
// work out.
SubmitResult vmsvga3d_dxvk_renderer_d3d9_screen_readback_submit(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, uint32_t level, const Rect *rects,
    uint32_t rect_count, uint32_t source_width, uint32_t source_height, uint32_t bytes_per_pixel,
    uint64_t *sequence_out)
{
    if (!sequence_out) {
        return SUBMIT_FAILED;
    }
    *sequence_out = 0;
    if (!d3d9_surface_usable(dxvk, surface) || !surface->d3d9_resource || bytes_per_pixel == 0) {
        return SUBMIT_FAILED;
    }
    // As long as the mailbox is filled, no surface of this renderer can submit here. Polling the
    // mailbox to completion, or discarding it, opens the way again.
    if (dxvk->d3d9_retired_screen_readback) {
        return SUBMIT_BUSY;
    }
    Slot *ring = surface->d3d9_screen_readback;
    Rect box;
    bool cumulative = false;
    if (!vmsvga3d_dxvk_screen_readback_accumulate_pending_bounds(
            ring, rects, rect_count, source_width, source_height, &box, &cumulative)) {
        return SUBMIT_FAILED;
    }
    // When older readbacks are pending, one rectangle with the whole union is stored and copied,
    // since the delivery of this slot will drop those. Otherwise the caller's separate rectangles
    // are kept, and pixels of the box between them are neither copied nor reported.
    const Rect *list = cumulative ? &box : rects;
    uint32_t count = cumulative ? 1 : rect_count;

    int chosen = -1;
    for (unsigned i = 0; i < kSlots && chosen < 0; i++) {
        if (!ring[i].pending) {
            chosen = int(i);
        }
    }
    // With three readbacks in flight a slot can still be won from an older one that has finished:
    // its area is part of the box computed above. The newest is left alone. With sequences 4, 5
    // and 6 the slots of 4 and 5 are asked, in ring order, and the first finished one is taken.
    if (chosen < 0) {
        int newest = newest_pending(ring);
        for (unsigned i = 0; i < kSlots && chosen < 0; i++) {
            if (int(i) == newest) {
                continue;
            }
            QueryGetDataFn get_data = nullptr;
            if (!VMSVGA3D_DXVK_METHOD(get_data, ring[i].query, IDirect3DQuery9, GetData)) {
                return SUBMIT_FAILED;
            }
            HRESULT hr = d3d9_query_check(ring[i].query, get_data);
            if (hr == S_FALSE) {
                continue;
            }
            if (!vmsvga3d_dxvk_succeeded(hr)) {
                return SUBMIT_FAILED;
            }
            if (vmsvga_trace_enabled()) {
                vmsvga_trace_line("VMVGA-SCREEN-READBACK backend=d3d9 phase=reap-obsolete sid=%u "
                                  "seq=%llu newest=%llu\n",
                                  surface->sid, ull(ring[i].sequence), ull(ring[newest].sequence));
            }
            // This gives up the surfaces and the query as well, not just the pending flag, so the
            // code below creates new ones for this slot.
            vmsvga3d_dxvk_screen_readback_slot_release_d3d9(&ring[i]);
            chosen = int(i);
        }
        if (chosen < 0) {
            return SUBMIT_BUSY;
        }
    }
    Slot *slot = &ring[chosen];

    IDirect3DSurface9 *source = nullptr;
    // Common exit for the steps below. It gives back the source level if it was acquired and
    // releases whatever the slot holds. Because it reads source and slot by reference, new objects
    // must be stored in the slot before they are checked, or they would leak.
    auto fail = [&] {
        if (source) {
            // The release helper takes the address of a void pointer, hence the copy into a
            // variable of that type.
            void *object = source;
            vmsvga3d_dxvk_release(&object);
        }
        if (!slot->pending) {
            vmsvga3d_dxvk_screen_readback_slot_release_d3d9(slot);
        }
        return SUBMIT_FAILED;
    };
    void *device = dxvk->d3d9_device;
    CreateRenderTargetFn create_rt = nullptr;
    CreateOffscreenPlainSurfaceFn create_plain = nullptr;
    StretchRectFn stretch = nullptr;
    CreateQuery9Fn create_query = nullptr;
    if (!vmsvga3d_dxvk_surface_level_acquire(surface, false, level, &source) || !source ||
        !VMSVGA3D_DXVK_METHOD(create_rt, device, IDirect3DDevice9, CreateRenderTarget) ||
        !VMSVGA3D_DXVK_METHOD(create_plain, device, IDirect3DDevice9,
                              CreateOffscreenPlainSurface) ||
        !VMSVGA3D_DXVK_METHOD(stretch, device, IDirect3DDevice9, StretchRect) ||
        !VMSVGA3D_DXVK_METHOD(create_query, device, IDirect3DDevice9, CreateQuery)) {
        return fail();
    }
    uint32_t width = uint32_t(box.right - box.left), height = uint32_t(box.bottom - box.top);
    uint32_t format = surface->d3d9_format;
    // The pair is reused when the size matches exactly, not when it is merely large enough:
    // GetRenderTargetData needs source and destination of the same size and format. The Direct3D
    // 11 path has no such restriction and keeps larger textures.
    if (!(slot->render_target && slot->staging && slot->width == width && slot->height == height &&
          slot->format == format)) {
        vmsvga3d_dxvk_release(&slot->render_target);
        vmsvga3d_dxvk_release(&slot->staging);
        IDirect3DSurface9 *rt = nullptr, *plain = nullptr;
        HRESULT hr = create_rt(device, width, height, D3DFORMAT(format), D3DMULTISAMPLE_NONE, 0,
                               FALSE, &rt, nullptr);
        // Stored before the result is looked at, so that fail() can release it through the slot.
        slot->render_target = rt;
        if (!vmsvga3d_dxvk_succeeded(hr) || !rt) {
            return fail();
        }
        // Render targets live in video memory and can't be read cheaply by the CPU, so a second
        // surface in system memory receives the pixels in the poll's second step.
        hr = create_plain(device, width, height, D3DFORMAT(format), D3DPOOL_SYSTEMMEM, &plain,
                          nullptr);
        slot->staging = plain;
        if (!vmsvga3d_dxvk_succeeded(hr) || !plain) {
            return fail();
        }
        // Size and format are recorded once both surfaces exist; they are what the reuse test
        // above compares next time.
        slot->width = width;
        slot->height = height;
        slot->format = format;
    }
    // The query does not depend on size or format, so it outlives a change of the surfaces and is
    // created just once while the slot is not released.
    if (!slot->query) {
        IDirect3DQuery9 *query = nullptr;
        HRESULT hr = create_query(device, D3DQUERYTYPE_EVENT, &query);
        slot->query = query;
        if (!vmsvga3d_dxvk_succeeded(hr) || !query) {
            return fail();
        }
    }
    // The copies go from source coordinates to box coordinates at equal size, so nothing is
    // scaled. With a box at (10,5) the rectangle (50,5)-(60,15) lands at (40,0)-(50,10).
    for (uint32_t i = 0; i < count; i++) {
        const Rect &r = list[i];
        RECT from = {r.left, r.top, r.right, r.bottom};
        RECT to = {r.left - box.left, r.top - box.top, r.right - box.left, r.bottom - box.top};
        if (!vmsvga3d_dxvk_succeeded(stretch(device, source, &from,
                                             static_cast<IDirect3DSurface9 *>(slot->render_target),
                                             &to, D3DTEXF_NONE))) {
            return fail();
        }
    }
    // The event must be issued after the copies, as it completes when the GPU has worked through
    // what was queued before it. The single check afterwards serves to flush the queue; just an
    // error counts, not whether the copies are done.
    QueryIssueFn issue = nullptr;
    QueryGetDataFn get_data = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(issue, slot->query, IDirect3DQuery9, Issue) ||
        !VMSVGA3D_DXVK_METHOD(get_data, slot->query, IDirect3DQuery9, GetData) ||
        !vmsvga3d_dxvk_succeeded(issue(slot->query, D3DISSUE_END)) ||
        !vmsvga3d_dxvk_succeeded(d3d9_query_check(slot->query, get_data))) {
        return fail();
    }
    // The bookkeeping is written after the last step that can fail, so a slot becomes pending just
    // when its copies are really queued. COUNT is at most kRects, as checked with the bounds.
    memcpy(slot->rects, list, sizeof(Rect) * count);
    slot->rect_count = count;
    slot->subresource = level;
    slot->source_width = source_width;
    slot->source_height = source_height;
    slot->bytes_per_pixel = bytes_per_pixel;
    slot->sequence = next_sequence(&surface->d3d9_screen_readback_sequence);
    slot->pending = true;
    // A reused slot starts over at the first step: the poll must see the render target copy finish
    // before it starts the one to system memory.
    slot->d3d9_staging_submitted = false;
    *sequence_out = slot->sequence;
    trace_submit("d3d9", surface->sid, slot->sequence, chosen, count, rect_count, cumulative, box);
    correlation(dxvk, "readback-submit", "d3d9", surface->sid, slot->sequence);
    // The source level was needed for the copy calls alone; the slot does not keep it.
    void *object = source;
    vmsvga3d_dxvk_release(&object);
    return SUBMITTED;
}

// Delivers at most one readback per call, as raw pixels in the surface's format, and fills RECTS
// with the areas written. When it fails or is pending the slot stays as it is, so the caller can
// poll again. A success frees the slot and drops the older ones.
PollResult vmsvga3d_dxvk_renderer_d3d9_screen_readback_poll(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, bool wait,
    const VMSVGA3DScreenReadbackTarget *target, Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out)
{
    if (!rect_count || !sequence_out) {
        return POLL_FAILED;
    }
    *rect_count = 0;
    *sequence_out = 0;
    if (!dxvk || !dxvk->ready || !surface || !target || !target->data || !rects ||
        !target->bytes_per_pixel || !target->row_pitch || !target->data_size) {
        return POLL_FAILED;
    }
    Slot *ring = surface->d3d9_screen_readback;
    // Sequences start at 1, so a minimum of 0 admits every pending slot. A larger one lets a
    // caller ignore readbacks from before a frame it cares about.
    auto eligible = [&](const Slot &s) {
        return s.pending && (min_sequence == 0 || s.sequence >= min_sequence);
    };
    int chosen = -1;
    // A slot whose second copy is already started goes first, even when a newer one has finished
    // its first copy. With 5 in the second step and 6 done with the first, 5 is delivered and 6
    // stays pending. Otherwise, under steady submits, each poll could start another copy and
    // deliver none.
    if (!wait) {
        for (unsigned i = 0; i < kSlots; i++) {
            if (eligible(ring[i]) && ring[i].d3d9_staging_submitted &&
                (chosen < 0 || ring[i].sequence > ring[chosen].sequence)) {
                chosen = int(i);
            }
        }
        // No second step is running, so the newest slot whose first copy has finished is taken,
        // and its second step starts further down. That step is often still running at once, and
        // the call then ends as pending.
        if (chosen < 0) {
            PollResult why;
            chosen = newest_completed(
                ring, eligible,
                [](Slot &s, HRESULT *hr) {
                    QueryGetDataFn get_data = nullptr;
                    if (!VMSVGA3D_DXVK_METHOD(get_data, s.query, IDirect3DQuery9, GetData)) {
                        return false;
                    }
                    *hr = d3d9_query_check(s.query, get_data);
                    return true;
                },
                &why);
            if (chosen < 0) {
                return why;
            }
        }
    } else {
        // A waiting poll goes for the newest slot, whether finished or not. The older ones need no
        // wait of their own because its box covers their areas.
        for (unsigned i = 0; i < kSlots; i++) {
            if (eligible(ring[i]) && (chosen < 0 || ring[i].sequence > ring[chosen].sequence)) {
                chosen = int(i);
            }
        }
        if (chosen < 0) {
            return POLL_IDLE;
        }
    }
    Slot *slot = &ring[chosen];
    QueryGetDataFn get_data = nullptr;
    Rect box;
    // All of this is checked before anything is copied. RECT_CAPACITY below the stored count is a
    // failure, not a truncated delivery, since a caller that missed a rectangle would show stale
    // pixels there.
    if (slot->rect_count == 0 || slot->rect_count > rect_capacity ||
        slot->bytes_per_pixel != target->bytes_per_pixel || !d3d9_slot_complete(*slot) ||
        !VMSVGA3D_DXVK_METHOD(get_data, slot->query, IDirect3DQuery9, GetData) ||
        !vmsvga3d_dxvk_screen_readback_rect_bounds(slot->rects, slot->rect_count,
                                                   slot->source_width, slot->source_height, &box)) {
        return POLL_FAILED;
    }
    // The first step must be over before the staging poll issues the same query again. A slot
    // chosen without waiting has already passed this point. Each of the two steps is timed on its
    // own against the wait limit.
    if (wait && !slot->d3d9_staging_submitted) {
        HRESULT hr = query_wait(dxvk, true, "d3d9", surface->sid, slot->sequence,
                                [&] { return d3d9_query_check(slot->query, get_data); });
        if (!vmsvga3d_dxvk_succeeded(hr)) {
            return POLL_FAILED;
        }
    }
    PollResult staged =
        vmsvga3d_dxvk_d3d9_screen_readback_staging_poll(dxvk, slot, wait, surface->sid);
    if (staged != POLL_READY) {
        return staged;
    }
    D3DLOCKED_RECT locked;
    UnlockRectFn unlock = nullptr;
    if (!d3d9_lock(slot, &locked, &unlock)) {
        return POLL_FAILED;
    }
    for (uint32_t i = 0; i < slot->rect_count; i++) {
        const Rect &r = slot->rects[i];
        if (!d3d9_copy_rect(locked, *slot, box, r, uint32_t(r.right - r.left),
                            uint32_t(r.bottom - r.top), target->data, target->row_pitch,
                            target->data_size)) {
            // After a failed copy the surface still has to be unlocked, or the next lock of this
            // slot would not work. The rectangles copied before may already be in the target, but
            // none is reported.
            unlock(slot->staging);
            return POLL_FAILED;
        }
    }
    if (!vmsvga3d_dxvk_succeeded(unlock(slot->staging))) {
        return POLL_FAILED;
    }
    memcpy(rects, slot->rects, sizeof(Rect) * slot->rect_count);
    *rect_count = slot->rect_count;
    // Must run while the slot still has its sequence. The drop compares strictly, so the slot
    // itself is not counted and is cleared below.
    uint32_t dropped = vmsvga3d_dxvk_screen_readback_drop_older_slots(ring, slot->sequence);
    *sequence_out = slot->sequence;
    trace_ready("d3d9", surface->sid, slot->sequence, slot->rect_count, wait, dropped);
    correlation(dxvk, "readback-ready", "d3d9", surface->sid, slot->sequence);
    // The surfaces and the query stay in the slot, so a next submit with the same box size and
    // format has nothing to create.
    slot->pending = false;
    slot->d3d9_staging_submitted = false;
    slot->rect_count = 0;
    return POLL_READY;
}

// Throws the ring away without delivering pixels, but not while the GPU may still be at work on
// it: one running query gives POLL_PENDING and changes nothing. On success the newest sequence is
// returned, read before the slots are zeroed.
PollResult vmsvga3d_dxvk_renderer_d3d9_screen_readback_discard_completed(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, uint64_t *sequence_out)
{
    if (!sequence_out) {
        return POLL_FAILED;
    }
    *sequence_out = 0;
    if (!d3d9_owned(dxvk, surface)) {
        return POLL_FAILED;
    }
    Slot *ring = surface->d3d9_screen_readback;
    int newest = newest_pending(ring);
    if (newest < 0) {
        return POLL_IDLE;
    }
    if (ring[newest].sequence == 0 || !d3d9_slot_complete(ring[newest])) {
        return POLL_FAILED;
    }
    // Asking the newest also covers older slots still in their first step, since their events were
    // queued before its own. An older slot in the second step is asked separately, because its
    // query was issued again and that may have been after the newest submit.
    for (unsigned i = 0; i < kSlots; i++) {
        if (!ring[i].pending || (int(i) != newest && !ring[i].d3d9_staging_submitted)) {
            continue;
        }
        QueryGetDataFn get_data = nullptr;
        if (!VMSVGA3D_DXVK_METHOD(get_data, ring[i].query, IDirect3DQuery9, GetData)) {
            return POLL_FAILED;
        }
        HRESULT hr = d3d9_query_check(ring[i].query, get_data);
        if (hr == S_FALSE) {
            return POLL_PENDING;
        }
        if (!vmsvga3d_dxvk_succeeded(hr)) {
            return POLL_FAILED;
        }
    }
    *sequence_out = ring[newest].sequence;
    // Counts slots that own an object, so idle slots with surfaces kept for reuse are included and
    // the number can exceed that of the pending ones.
    uint32_t released = 0;
    for (unsigned i = 0; i < kSlots; i++) {
        if (ring[i].query || ring[i].render_target || ring[i].staging) {
            released++;
        }
        vmsvga3d_dxvk_screen_readback_slot_release_d3d9(&ring[i]);
    }
    surface->d3d9_screen_readback_sequence = 0;
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-SCREEN-READBACK backend=d3d9 phase=discard-completed sid=%u "
                          "seq=%llu slots=%u\n",
                          surface->sid, ull(*sequence_out), released);
    }
    return POLL_READY;
}

bool vmsvga3d_dxvk_renderer_d3d9_screen_readback_has_pending(VMSVGA3DDxvkSurface *surface)
{
    return surface && newest_pending(surface->d3d9_screen_readback) >= 0;
}

// Takes the pending readbacks away from a surface so that it can be replaced before they finish.
// Checks and allocation come before the first slot is moved, so a result other than RETIRED leaves
// the ring as it was. Later the retired poll delivers the pixels of the newest slot; the others
// move along just to be released with it.
RetireResult vmsvga3d_dxvk_renderer_d3d9_screen_readback_retire_latest(VMSVGA3DDxvk *dxvk,
                                                                       VMSVGA3DDxvkSurface *surface,
                                                                       uint32_t sid)
{
    if (!d3d9_owned(dxvk, surface)) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_FAILED;
    }
    if (dxvk->d3d9_retired_screen_readback) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_BUSY;
    }
    Slot *ring = surface->d3d9_screen_readback;
    uint64_t total = 0;
    uint32_t moved = 0;
    for (unsigned i = 0; i < kSlots; i++) {
        const Slot &s = ring[i];
        if (!s.pending) {
            continue;
        }
        if (!d3d9_slot_complete(s) || !s.width || !s.height || !s.bytes_per_pixel ||
            !s.rect_count) {
            return VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_FAILED;
        }
        // Width and height are 32-bit and bytes per pixel is too: the
        // product of the first two fits, the third is checked.
        uint64_t area = uint64_t(s.width) * s.height;
        if (area > uint64_t(INT64_MAX) / s.bytes_per_pixel) {
            return VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_FAILED;
        }
        // Render target plus staging; at most 2 * INT64_MAX, no overflow.
        uint64_t cost = 2 * area * s.bytes_per_pixel;
        // Testing COST first keeps the sum from overflowing. Three frames of 1920x1080 at 4 bytes
        // cost 16588800 each, 49766400 together, and fit. One of 8192x4096 costs 268435456,
        // exactly the limit, so a second pending slot makes the call answer busy.
        if (cost > kByteLimit || total + cost > kByteLimit) {
            if (vmsvga_trace_enabled()) {
                vmsvga_trace_line("VMVGA-SCREEN-READBACK backend=d3d9 phase=retire-budget sid=%u "
                                  "bytes=%llu next=%llu limit=%llu\n",
                                  sid, ull(total), ull(cost), ull(kByteLimit));
            }
            return VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_BUSY;
        }
        total += cost;
        moved++;
    }
    // Asked after the loop, so a ring with an incomplete pending slot reports a failure before
    // idleness is considered.
    int newest = newest_pending(ring);
    if (newest < 0) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_IDLE;
    }
    // The try variant returns null where g_malloc would end the process. The zero fill matters
    // too: slots that are not moved read as not pending and hold no objects to release.
    auto *mailbox = static_cast<VMSVGA3DDxvkD3D9RetiredScreenReadback *>(
        g_try_malloc0(sizeof(VMSVGA3DDxvkD3D9RetiredScreenReadback)));
    if (!mailbox) {
        return VMSVGA3D_DXVK_SCREEN_READBACK_RETIRE_FAILED;
    }
    mailbox->sid = sid;
    mailbox->selected_index = uint32_t(newest);
    // The plain copy hands over the object pointers, and zeroing the ring entry without a release
    // completes the move; releasing here would destroy what the mailbox now owns. Idle slots stay
    // in the ring with their surfaces.
    for (unsigned i = 0; i < kSlots; i++) {
        if (ring[i].pending) {
            mailbox->slots[i] = ring[i];
            ring[i] = {};
        }
    }
    dxvk->d3d9_retired_screen_readback = mailbox;
    Slot *selected = &mailbox->slots[newest];
    // The second step is queued right away, without first asking whether the copy into the render
    // target is done; the GPU takes both in order. The mailbox thus makes progress even before the
    // first retired poll.
    if (!selected->d3d9_staging_submitted) {
        // Failures here surface in the retired poll.
        GetRenderTargetDataFn copy = nullptr;
        QueryIssueFn issue = nullptr;
        QueryGetDataFn get_data = nullptr;
        if (VMSVGA3D_DXVK_METHOD(copy, dxvk->d3d9_device, IDirect3DDevice9, GetRenderTargetData) &&
            VMSVGA3D_DXVK_METHOD(issue, selected->query, IDirect3DQuery9, Issue) &&
            VMSVGA3D_DXVK_METHOD(get_data, selected->query, IDirect3DQuery9, GetData) &&
            vmsvga3d_dxvk_succeeded(copy(dxvk->d3d9_device,
                                         static_cast<IDirect3DSurface9 *>(selected->render_target),
                                         static_cast<IDirect3DSurface9 *>(selected->staging))) &&
            vmsvga3d_dxvk_succeeded(issue(selected->query, D3DISSUE_END))) {
            // If something above failed the flag stays false, and the retired poll waits for the
            // first step and tries the second again.
            selected->d3d9_staging_submitted = true;
            // Asked for the flush alone, so that the copy is on its way before the next poll. The
            // answer is not needed.
            d3d9_query_check(selected->query, get_data);
        }
    }
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-SCREEN-READBACK backend=d3d9 phase=retire sid=%u seq=%llu "
                          "slots=%u bytes=%llu\n",
                          sid, ull(selected->sequence), moved, ull(total));
    }
    correlation(dxvk, "readback-retire", "d3d9", sid, selected->sequence);
    return VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED;
}

// There is one mailbox per renderer, so the count is 0 or 1, however many slots were moved into
// it.
uint32_t vmsvga3d_dxvk_d3d9_retired_screen_readback_count(const VMSVGA3DDxvk *dxvk)
{
    return dxvk && dxvk->d3d9_retired_screen_readback ? 1 : 0;
}

// Tells how many bytes the selected slot's box holds, without polling or changing anything. This
// counts one surface, not the pair that the retire budget counts: a 640x480 box at 4 bytes gives
// 1228800.
bool vmsvga3d_dxvk_d3d9_retired_screen_readback_peek_bytes(const VMSVGA3DDxvk *dxvk,
                                                           uint64_t *bytes_out)
{
    if (!bytes_out) {
        return false;
    }
    *bytes_out = 0;
    const VMSVGA3DDxvkD3D9RetiredScreenReadback *mailbox =
        dxvk ? dxvk->d3d9_retired_screen_readback : nullptr;
    if (!mailbox || mailbox->selected_index >= kSlots) {
        return false;
    }
    const Slot &s = mailbox->slots[mailbox->selected_index];
    if (!s.pending || !s.width || !s.height || !s.bytes_per_pixel) {
        return false;
    }
    uint64_t area = uint64_t(s.width) * s.height;
    if (area > UINT64_MAX / s.bytes_per_pixel) {
        return false;
    }
    *bytes_out = area * s.bytes_per_pixel;
    return true;
}

void vmsvga3d_dxvk_d3d9_retired_screen_readback_discard(VMSVGA3DDxvk *dxvk)
{
    if (!dxvk || !dxvk->d3d9_retired_screen_readback) {
        return;
    }
    // The slots own their objects and must be released before the memory that holds the pointers
    // is freed. Setting the renderer's pointer to null afterwards is what allows new submits and
    // retires.
    for (unsigned i = 0; i < kSlots; i++) {
        vmsvga3d_dxvk_screen_readback_slot_release_d3d9(
            &dxvk->d3d9_retired_screen_readback->slots[i]);
    }
    g_free(dxvk->d3d9_retired_screen_readback);
    dxvk->d3d9_retired_screen_readback = nullptr;
}

namespace
{

// The outputs of a retired poll cleared, and its arguments checked.
bool retired_poll_arguments(const VMSVGA3DDxvk *dxvk, const VMSVGA3DScreenReadbackTarget *target,
                            uint32_t destination_width, uint32_t destination_height,
                            const Rect *rects, uint32_t *rect_count, uint32_t *sid_out,
                            uint64_t *sequence_out)
{
    // Tested before the first write: if one output pointer is null, none of the outputs is
    // touched. Otherwise they are cleared even when a later argument is wrong, with 0xFFFFFFFF
    // standing for no surface.
    if (!rect_count || !sid_out || !sequence_out) {
        return false;
    }
    *rect_count = 0;
    *sid_out = 0xFFFFFFFFu;
    *sequence_out = 0;
    // The target's pitch must hold a full destination row, computed in 64 bits: at 800 pixels of 4
    // bytes at least 3200.
    return dxvk && dxvk->ready && target && target->data && rects && target->bytes_per_pixel &&
           target->row_pitch && target->data_size && destination_width && destination_height &&
           target->row_pitch >= uint64_t(destination_width) * target->bytes_per_pixel;
}

} // namespace

// Drains the mailbox filled by the retire call. In contrast to the ring poll, a failure past the
// argument checks discards the mailbox, because new submits would otherwise stay blocked behind a
// readback that can't complete. Bad arguments leave it in place, and so does a pending result.
PollResult vmsvga3d_dxvk_d3d9_retired_screen_readback_poll(
    VMSVGA3DDxvk *dxvk, bool wait, const VMSVGA3DScreenReadbackTarget *target,
    uint32_t destination_width, uint32_t destination_height, Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint32_t *sid_out, uint64_t *sequence_out)
{
    if (!retired_poll_arguments(dxvk, target, destination_width, destination_height, rects,
                                rect_count, sid_out, sequence_out)) {
        return POLL_FAILED;
    }
    VMSVGA3DDxvkD3D9RetiredScreenReadback *mailbox = dxvk->d3d9_retired_screen_readback;
    if (!mailbox) {
        return POLL_IDLE;
    }
    auto fail = [&] {
        vmsvga3d_dxvk_d3d9_retired_screen_readback_discard(dxvk);
        return POLL_FAILED;
    };
    if (mailbox->selected_index >= kSlots) {
        return fail();
    }
    Slot *slot = &mailbox->slots[mailbox->selected_index];
    QueryGetDataFn get_data = nullptr;
    Rect box;
    if (!slot->pending || !d3d9_slot_complete(*slot) || slot->rect_count == 0 ||
        slot->rect_count > rect_capacity || slot->bytes_per_pixel != target->bytes_per_pixel ||
        !vmsvga3d_dxvk_screen_readback_rect_bounds(slot->rects, slot->rect_count,
                                                   slot->source_width, slot->source_height, &box) ||
        !VMSVGA3D_DXVK_METHOD(get_data, slot->query, IDirect3DQuery9, GetData)) {
        return fail();
    }
    // Entered when the retire call could not start the second step. The first one must then be
    // finished before the staging poll starts it.
    if (!slot->d3d9_staging_submitted) {
        HRESULT hr = query_wait(dxvk, wait, "d3d9", mailbox->sid, slot->sequence,
                                [&] { return d3d9_query_check(slot->query, get_data); });
        // Happens without WAIT alone; the mailbox stays filled for the next call.
        if (hr == S_FALSE) {
            return POLL_PENDING;
        }
        if (!vmsvga3d_dxvk_succeeded(hr)) {
            return fail();
        }
    }
    PollResult staged =
        vmsvga3d_dxvk_d3d9_screen_readback_staging_poll(dxvk, slot, wait, mailbox->sid);
    if (staged == POLL_PENDING) {
        return POLL_PENDING;
    }
    if (staged != POLL_READY) {
        return fail();
    }
    D3DLOCKED_RECT locked;
    UnlockRectFn unlock = nullptr;
    if (!d3d9_lock(slot, &locked, &unlock)) {
        return fail();
    }
    uint32_t written = 0;
    // The destination may be smaller than the source the readback came from, since the screen
    // target has been replaced in between. Rectangles are therefore clipped here, while the ring
    // poll copies them whole.
    for (uint32_t i = 0; i < slot->rect_count; i++) {
        const Rect &r = slot->rects[i];
        // A rectangle wholly outside is left out. For the rest this also keeps the subtractions
        // below from wrapping. The casts are fine because the bounds check has refused negative
        // coordinates.
        if (uint32_t(r.left) >= destination_width || uint32_t(r.top) >= destination_height) {
            continue;
        }
        // For an 800x600 destination the rectangle (700,500)-(1000,700) shrinks to 100x100. The
        // clip is at the right and bottom edge, so the position in the staging surface stays the
        // same.
        uint32_t width = std::min(uint32_t(r.right - r.left), destination_width - r.left);
        uint32_t height = std::min(uint32_t(r.bottom - r.top), destination_height - r.top);
        if (!width || !height) {
            continue;
        }
        if (!d3d9_copy_rect(locked, *slot, box, r, width, height, target->data, target->row_pitch,
                            target->data_size)) {
            unlock(slot->staging);
            return fail();
        }
        // The caller gets the clipped rectangle, (700,500)-(800,600) in that example, so it marks
        // just what was written. If all fall outside, the poll still succeeds with a count of 0.
        rects[written++] = {r.left, r.top, r.left + int32_t(width), r.top + int32_t(height)};
    }
    if (!vmsvga3d_dxvk_succeeded(unlock(slot->staging))) {
        return fail();
    }
    *rect_count = written;
    *sid_out = mailbox->sid;
    *sequence_out = slot->sequence;
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-SCREEN-READBACK backend=d3d9 phase=retired-ready sid=%u "
                          "seq=%llu rects=%u wait=%u\n",
                          mailbox->sid, ull(slot->sequence), written, unsigned(wait));
    }
    // The sid and the sequence are read from the mailbox, so the outputs and the traces must come
    // before the discard that frees it.
    correlation(dxvk, "retired-readback-ready", "d3d9", mailbox->sid, slot->sequence);
    vmsvga3d_dxvk_d3d9_retired_screen_readback_discard(dxvk);
    return POLL_READY;
}

// ---- Direct3D 11 ----

uint32_t vmsvga3d_dxvk_screen_readback_format_family(uint32_t format)
{
    // Maps formats with the same bit layout to one value, so that a typeless resource and its
    // typed readback format compare equal. Formats without a typeless form stand for themselves. 0
    // means the format can't be read back here.
    switch (format) {
    case DXGI_FORMAT_R16G16B16A16_TYPELESS:
    case DXGI_FORMAT_R16G16B16A16_UNORM:
        return DXGI_FORMAT_R16G16B16A16_TYPELESS;
    case DXGI_FORMAT_R10G10B10A2_TYPELESS:
    case DXGI_FORMAT_R10G10B10A2_UNORM:
        return DXGI_FORMAT_R10G10B10A2_TYPELESS;
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        return DXGI_FORMAT_R8G8B8A8_TYPELESS;
    case DXGI_FORMAT_B5G6R5_UNORM:
        return DXGI_FORMAT_B5G6R5_UNORM;
    case DXGI_FORMAT_B5G5R5A1_UNORM:
        return DXGI_FORMAT_B5G5R5A1_UNORM;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
        return DXGI_FORMAT_B8G8R8A8_TYPELESS;
    case DXGI_FORMAT_B8G8R8X8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_TYPELESS:
    case DXGI_FORMAT_B8G8R8X8_UNORM_SRGB:
        return DXGI_FORMAT_B8G8R8X8_TYPELESS;
    case DXGI_FORMAT_B4G4R4A4_UNORM:
        return DXGI_FORMAT_B4G4R4A4_UNORM;
    default:
        return 0;
    }
}

// Some typeless formats have a family but no layout, such as R8G8B8A8_TYPELESS; a surface of that
// kind needs a typed readback format to be readable. OUT is written just when true is returned.
bool vmsvga3d_dxvk_screen_pixel_layout_from_format(uint32_t format, Layout *out)
{
    // bytes, then depth/offset of red, green, blue, alpha.
    auto make = [&](uint32_t bytes, uint8_t rd, uint8_t ro, uint8_t gd, uint8_t go, uint8_t bd,
                    uint8_t bo, uint8_t ad, uint8_t ao) {
        *out = {bytes, rd, gd, bd, ad, ro, go, bo, ao};
        return true;
    };
    // Offsets are bit positions in the little-endian pixel value, so a format name lists its
    // channels from the low bits upward. B5G6R5 has blue at 0, green at 5 and red at 11. An alpha
    // depth of 0 marks formats without alpha.
    switch (format) {
    case DXGI_FORMAT_R16G16B16A16_UNORM:
        return make(8, 16, 0, 16, 16, 16, 32, 16, 48);
    case DXGI_FORMAT_R10G10B10A2_UNORM:
        return make(4, 10, 0, 10, 10, 10, 20, 2, 30);
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        return make(4, 8, 0, 8, 8, 8, 16, 8, 24);
    case DXGI_FORMAT_B5G6R5_UNORM:
        return make(2, 5, 11, 6, 5, 5, 0, 0, 0);
    case DXGI_FORMAT_B5G5R5A1_UNORM:
        return make(2, 5, 10, 5, 5, 5, 0, 1, 15);
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
        return make(4, 8, 16, 8, 8, 8, 0, 8, 24);
    case DXGI_FORMAT_B8G8R8X8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_TYPELESS:
    case DXGI_FORMAT_B8G8R8X8_UNORM_SRGB:
        return make(4, 8, 16, 8, 8, 8, 0, 0, 0);
    case DXGI_FORMAT_B4G4R4A4_UNORM:
        return make(2, 4, 8, 4, 4, 4, 0, 4, 12);
    default:
        return false;
    }
}

// The limit of 8 bytes exists because the copy loop gathers a pixel in a 64-bit value. Colour
// channels must have at least one bit, which also keeps the scaling there from dividing by zero.
bool vmsvga3d_dxvk_screen_pixel_layout_valid(const Layout *layout)
{
    if (!layout || layout->bytes_per_pixel < 1 || layout->bytes_per_pixel > 8) {
        return false;
    }
    uint32_t bits = 8 * layout->bytes_per_pixel;
    auto channel = [&](uint8_t depth, uint8_t offset) {
        // Testing the offset first keeps the subtraction from wrapping. In a 16-bit pixel a
        // channel of depth 5 at offset 11 just fits, 16 - 11 = 5; at offset 12 it would be
        // refused.
        return depth >= 1 && depth <= 32 && offset < bits && bits - offset >= depth;
    };
    return channel(layout->red_depth, layout->red_offset) &&
           channel(layout->green_depth, layout->green_offset) &&
           channel(layout->blue_depth, layout->blue_offset) &&
           (layout->alpha_depth == 0 || channel(layout->alpha_depth, layout->alpha_offset));
}

namespace
{

bool layout_equal(const Layout &a, const Layout &b)
{
    return a.bytes_per_pixel == b.bytes_per_pixel && a.red_depth == b.red_depth &&
           a.green_depth == b.green_depth && a.blue_depth == b.blue_depth &&
           a.alpha_depth == b.alpha_depth && a.red_offset == b.red_offset &&
           a.green_offset == b.green_offset && a.blue_offset == b.blue_offset &&
           a.alpha_offset == b.alpha_offset;
}

bool d3d11_surface_usable(const VMSVGA3DDxvkSurface *surface)
{
    return surface && surface->d3d11_resident && !surface->d3d9_resident &&
           surface->d3d11_resource && surface->d3d11_desc.valid;
}

} // namespace

// Checks that the format, the layout and the pixel size kept in a slot still agree with each
// other. The Direct3D 11 poll and the copy routine ask this before they interpret mapped memory by
// that layout.
bool vmsvga3d_dxvk_screen_readback_slot_layout(const Slot *slot)
{
    Layout expected;
    return slot && slot->source.readback_format != 0 &&
           vmsvga3d_dxvk_screen_pixel_layout_valid(&slot->source.layout) &&
           vmsvga3d_dxvk_screen_pixel_layout_from_format(slot->source.readback_format, &expected) &&
           layout_equal(expected, slot->source.layout) &&
           slot->format == slot->source.readback_format &&
           slot->bytes_per_pixel == slot->source.layout.bytes_per_pixel;
}

// Decides whether a surface can be read back through Direct3D 11 and, if asked, in which format
// and layout. The submit stores the result in its slot, so a poll reads the pixels by the format
// used for the copy even if the surface's description changes meanwhile.
bool vmsvga3d_dxvk_d3d11_screen_readback_source(const VMSVGA3DDxvkSurface *surface,
                                                VMSVGA3DDxvkScreenReadbackSource *source)
{
    if (!d3d11_surface_usable(surface)) {
        return false;
    }
    const VMSVGA3DD3D10CreateDesc &d = surface->d3d11_desc;
    // Only single-sampled 2D textures pass: the copy goes into a single-sampled staging texture,
    // and CopySubresourceRegion does not resolve multisampled data.
    if (d.resource_dimension != D3D11_RESOURCE_DIMENSION_TEXTURE2D || d.mip_levels == 0 ||
        d.array_size == 0 || d.sample_count != 1) {
        return false;
    }
    // A readback format set in the description goes before the resource's own. Both must be of one
    // family, as Direct3D 11 copies between formats of the same typeless group. R8G8B8A8_TYPELESS
    // with R8G8B8A8_UNORM passes, since both map to the typeless value.
    uint32_t format = d.readback_format ? d.readback_format : d.format;
    uint32_t family = vmsvga3d_dxvk_screen_readback_format_family(d.format);
    Layout layout;
    if (family == 0 || family != vmsvga3d_dxvk_screen_readback_format_family(format) ||
        !vmsvga3d_dxvk_screen_pixel_layout_from_format(format, &layout) ||
        !vmsvga3d_dxvk_screen_pixel_layout_valid(&layout)) {
        return false;
    }
    if (source) {
        source->readback_format = format;
        source->layout = layout;
    }
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d11_screen_readback_supported(VMSVGA3DDxvkSurface *surface)
{
    return vmsvga3d_dxvk_d3d11_screen_readback_source(surface, nullptr);
}

bool vmsvga3d_dxvk_d3d11_screen_readback_pending(const VMSVGA3DDxvkSurface *surface)
{
    return surface && newest_pending(surface->d3d11_screen_readback) >= 0;
}

// Reports the one readback in flight without asking the GPU or changing the slot, for example to
// poll later for exactly that sequence. It answers false when none or more than one is pending, as
// there would be no single answer to give.
bool vmsvga3d_dxvk_renderer_d3d11_screen_readback_pending_info(VMSVGA3DDxvkSurface *surface,
                                                               Rect *rects, uint32_t rect_capacity,
                                                               uint32_t *rect_count,
                                                               uint64_t *sequence_out)
{
    if (rect_count) {
        *rect_count = 0;
    }
    if (!sequence_out) {
        return false;
    }
    *sequence_out = 0;
    if (!surface || !rects || !rect_count) {
        return false;
    }
    const Slot *found = nullptr;
    for (unsigned i = 0; i < kSlots; i++) {
        if (surface->d3d11_screen_readback[i].pending) {
            if (found) {
                return false;
            }
            found = &surface->d3d11_screen_readback[i];
        }
    }
    // A buffer too small for the rectangles counts as no information; a partial list is not
    // returned.
    if (!found || found->sequence == 0 || found->rect_count == 0 ||
        found->rect_count > rect_capacity) {
        return false;
    }
    memcpy(rects, found->rects, sizeof(Rect) * found->rect_count);
    *rect_count = found->rect_count;
    *sequence_out = found->sequence;
    return true;
}

namespace
{

// One row of R, G, B, A pixels as B, G, R, 0: eight pixels per shuffle,
// the last few one by one. The frame is copied on the polling thread, so
// this loop is most of what a poll costs.
void swap_red_blue_row(const uint8_t *s, uint8_t *d, uint32_t width)
{
    // An index of -128 has its top bit set, which makes the shuffle write 0; this clears the
    // fourth byte. The instruction works within each 16-byte half on its own, hence the pattern of
    // four pixels given twice.
    const __m256i order = _mm256_setr_epi8(2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13,
                                           12, -128, 2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8,
                                           -128, 14, 13, 12, -128);
    uint32_t x = 0;
    // The loop runs while a full 32 bytes remain, so it does not read or write past the row: a
    // width of 19 takes two shuffles and three single pixels. The unaligned forms are needed
    // because rectangles can start at any pixel.
    for (; x + 8 <= width; x += 8) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 4 * size_t(x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + 4 * size_t(x)),
                            _mm256_shuffle_epi8(v, order));
    }
    for (; x < width; x++) {
        uint32_t v;
        memcpy(&v, s + 4 * size_t(x), 4);
        // Memory bytes 11 22 33 44 load as 0x44332211 and become 0x00112233, stored as 33 22 11
        // 00, the same result as the shuffle.
        v = ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
        memcpy(d + 4 * size_t(x), &v, 4);
    }
}

} // namespace

// Copies one rectangle out of the mapped staging texture and converts it to B, G, R, X. The source
// position is relative to the bounding box, the destination position is that on the screen. Every
// limit is checked before the first byte is written, so false means the destination is unchanged.
bool vmsvga3d_dxvk_screen_readback_copy_bgr32(const Slot *slot,
                                              const D3D11_MAPPED_SUBRESOURCE *mapping,
                                              uint32_t source_x, uint32_t source_y, uint32_t width,
                                              uint32_t height, uint8_t *dest, uint32_t dest_x,
                                              uint32_t dest_y, uint32_t dest_pitch,
                                              size_t dest_size)
{
    if (!mapping || !mapping->pData || !dest || width == 0 || height == 0 ||
        !vmsvga3d_dxvk_screen_readback_slot_layout(slot)) {
        return false;
    }
    const Layout &l = slot->source.layout;
    uint64_t bpp = l.bytes_per_pixel;
    // The slot's size is that of the texture, which can be larger than the current box because
    // textures are kept when they are big enough. The pitch must reach the end of the last pixel
    // read in a row.
    if (uint64_t(source_x) + width > slot->width || uint64_t(source_y) + height > slot->height ||
        uint64_t(mapping->RowPitch) < bpp * (uint64_t(source_x) + width)) {
        return false;
    }
    uint64_t row_bytes = 4 * uint64_t(width);
    uint64_t offset = uint64_t(dest_y) * dest_pitch + 4 * uint64_t(dest_x);
    // The row has to end within the destination pitch, so it can't spill into the next one. The
    // later tests follow the order used for Direct3D 9, where each comparison makes the next
    // subtraction valid, and the last row needs no full pitch.
    if (uint64_t(dest_pitch) < 4 * (uint64_t(dest_x) + width) || offset > dest_size ||
        dest_size - offset < row_bytes ||
        dest_size - offset - row_bytes < uint64_t(height - 1) * dest_pitch) {
        return false;
    }
    const uint8_t *src = static_cast<const uint8_t *>(mapping->pData) +
                         uint64_t(source_y) * mapping->RowPitch + uint64_t(source_x) * bpp;
    uint8_t *out = dest + offset;
    bool depth8 = l.red_depth == 8 && l.green_depth == 8 && l.blue_depth == 8;
    // The staging pixels already have the wanted byte order, so rows are copied as they are. The
    // fourth byte is then whatever the source held, alpha included, whereas the two conversions
    // below write 0.
    if (bpp == 4 && depth8 && l.red_offset == 16 && l.green_offset == 8 && l.blue_offset == 0) {
        // With no gap between rows on either side the block is contiguous and one copy does it.
        // This applies just when the rectangle spans the full pitch of both.
        if (mapping->RowPitch == row_bytes && dest_pitch == row_bytes) {
            memcpy(out, src, row_bytes * height);
            return true;
        }
        for (uint32_t y = 0; y < height; y++) {
            memcpy(out + uint64_t(y) * dest_pitch, src + uint64_t(y) * mapping->RowPitch,
                   row_bytes);
        }
        return true;
    }
    if (bpp == 4 && depth8 && l.red_offset == 0 && l.green_offset == 8 && l.blue_offset == 16) {
        for (uint32_t y = 0; y < height; y++) {
            swap_red_blue_row(src + uint64_t(y) * mapping->RowPitch,
                              out + uint64_t(y) * dest_pitch, width);
        }
        return true;
    }
    // Scales a channel to 8 bits, rounded to nearest by adding half of the maximum. For 5 bits 31
    // gives 255, and 16 gives (16 * 255 + 15) / 31 = 132. A plain shift would leave full intensity
    // at 248.
    auto scale = [](uint64_t pixel, uint8_t depth, uint8_t offset) {
        uint64_t max = depth >= 64 ? UINT64_MAX : (uint64_t(1) << depth) - 1;
        uint64_t v = (pixel >> offset) & max;
        return uint8_t((v * 255 + max / 2) / max);
    };
    // General path for the 16-bit, 10-bit and 64-bit formats. The bytes are gathered low byte
    // first, so the layout's bit offsets apply directly: a B5G6R5 pixel 0xF800 has red 31 and
    // green and blue 0, and comes out as 0, 0, 255, 0.
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t *s = src + uint64_t(y) * mapping->RowPitch;
        uint8_t *d = out + uint64_t(y) * dest_pitch;
        for (uint32_t x = 0; x < width; x++, s += bpp, d += 4) {
            uint64_t pixel = 0;
            for (uint32_t b = 0; b < bpp; b++) {
                pixel |= uint64_t(s[b]) << (8 * b);
            }
            d[0] = scale(pixel, l.blue_depth, l.blue_offset);
            d[1] = scale(pixel, l.green_depth, l.green_offset);
            d[2] = scale(pixel, l.red_depth, l.red_offset);
            d[3] = 0;
        }
    }
    return true;
}

// Queues copies of the rectangles straight into a CPU-readable texture, with an event behind them,
// and returns. There is no second GPU step as in Direct3D 9, since a staging texture can be mapped
// directly.
SubmitResult vmsvga3d_dxvk_renderer_d3d11_screen_readback_submit(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, uint32_t subresource, const Rect *rects,
    uint32_t rect_count, uint32_t source_width, uint32_t source_height, uint64_t *sequence_out)
{
    if (!sequence_out) {
        return SUBMIT_FAILED;
    }
    *sequence_out = 0;
    if (!dxvk || !dxvk->ready || !dxvk->d3d11_device || !dxvk->d3d11_context ||
        !d3d11_surface_usable(surface)) {
        return SUBMIT_FAILED;
    }
    // One readback at a time is in flight here, so the first slot is free below and the accumulate
    // call finds nothing to merge: it validates the rectangles and gives their box, and cumulative
    // stays false.
    if (vmsvga3d_dxvk_d3d11_screen_readback_pending(surface)) {
        return SUBMIT_BUSY;
    }
    Slot *ring = surface->d3d11_screen_readback;
    Rect box;
    bool cumulative = false;
    if (!vmsvga3d_dxvk_screen_readback_accumulate_pending_bounds(
            ring, rects, rect_count, source_width, source_height, &box, &cumulative)) {
        return SUBMIT_FAILED;
    }
    const VMSVGA3DD3D10CreateDesc &d = surface->d3d11_desc;
    VMSVGA3DDxvkScreenReadbackSource source;
    // Subresources are numbered through the mips of each array element, so with 4 mips and 6
    // elements the valid indices are 0 to 23.
    if (d.resource_dimension != D3D11_RESOURCE_DIMENSION_TEXTURE2D || d.mip_levels == 0 ||
        d.array_size == 0 || d.sample_count != 1 ||
        uint64_t(subresource) >= uint64_t(d.mip_levels) * d.array_size ||
        !vmsvga3d_dxvk_d3d11_screen_readback_source(surface, &source)) {
        return SUBMIT_FAILED;
    }
    Slot *slot = &ring[0];
    // As in the Direct3D 9 submit, objects have to be in the slot before their creation is
    // checked, so that this releases them.
    auto fail = [&] {
        if (!slot->pending) {
            vmsvga3d_dxvk_screen_readback_slot_release_d3d11(slot);
        }
        return SUBMIT_FAILED;
    };
    void *device = dxvk->d3d11_device, *context = dxvk->d3d11_context;
    CreateTexture2DFn create_texture = nullptr;
    CreateQuery11Fn create_query = nullptr;
    CopySubresourceRegionFn copy = nullptr;
    EndFn end = nullptr;
    VMSVGA3DDxvkD3D11Flush flush = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create_texture, device, ID3D11Device1, CreateTexture2D) ||
        !VMSVGA3D_DXVK_METHOD(create_query, device, ID3D11Device1, CreateQuery) ||
        !VMSVGA3D_DXVK_METHOD(copy, context, ID3D11DeviceContext1, CopySubresourceRegion) ||
        !VMSVGA3D_DXVK_METHOD(end, context, ID3D11DeviceContext1, End) ||
        !VMSVGA3D_DXVK_METHOD(flush, context, ID3D11DeviceContext1, Flush)) {
        return fail();
    }
    uint32_t width = uint32_t(box.right - box.left), height = uint32_t(box.bottom - box.top);
    uint32_t bpp = source.layout.bytes_per_pixel;
    // Dividing the limit instead of multiplying the area avoids a 64-bit overflow. At 4 bytes per
    // pixel 67108864 pixels are allowed: a box of 8192x8192 just passes. The divisor is at least 1
    // in a valid layout.
    if (uint64_t(width) * height > kByteLimit / bpp) {
        return fail();
    }
    // A larger texture of the same format is good enough, because copies go to its upper left
    // part. This spares a new texture whenever the damage shrinks.
    bool keep = slot->staging && slot->format == source.readback_format && slot->width >= width &&
                slot->height >= height;
    if (!keep) {
        uint32_t w = width, h = height;
        // The texture grows in both directions and does not shrink: 800x200 held and 400x600
        // needed gives 800x600, which serves both shapes from then on. With another format the old
        // size is of no interest.
        if (slot->staging && slot->format == source.readback_format) {
            w = std::max(w, slot->width);
            h = std::max(h, slot->height);
        }
        vmsvga3d_dxvk_release(&slot->staging);
        D3D11_TEXTURE2D_DESC desc = {};
        desc.Width = w;
        desc.Height = h;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT(source.readback_format);
        desc.SampleDesc.Count = 1;
        desc.SampleDesc.Quality = 0;
        // Staging usage with CPU read access is what lets the poll map the texture. Such a texture
        // can't be bound to the pipeline, so the bind flags stay 0.
        desc.Usage = D3D11_USAGE_STAGING;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ID3D11Texture2D *texture = nullptr;
        HRESULT hr = create_texture(device, &desc, nullptr, &texture);
        slot->staging = texture;
        if (!vmsvga3d_dxvk_succeeded(hr) || !texture) {
            return fail();
        }
        slot->format = source.readback_format;
        slot->width = w;
        slot->height = h;
    }
    if (!slot->query) {
        D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
        ID3D11Query *query = nullptr;
        HRESULT hr = create_query(device, &qd, &query);
        slot->query = query;
        if (!vmsvga3d_dxvk_succeeded(hr) || !query) {
            return fail();
        }
    }
    // Boxes are in source coordinates with exclusive right and bottom; a depth range of 0 to 1
    // selects the single layer of a 2D texture. The destination is relative to the bounding box,
    // which the poll computes again from the stored rectangles.
    for (uint32_t i = 0; i < rect_count; i++) {
        const Rect &r = rects[i];
        D3D11_BOX from = {uint32_t(r.left),  uint32_t(r.top),    0,
                          uint32_t(r.right), uint32_t(r.bottom), 1};
        copy(context, static_cast<ID3D11Resource *>(slot->staging), 0, uint32_t(r.left - box.left),
             uint32_t(r.top - box.top), 0, static_cast<ID3D11Resource *>(surface->d3d11_resource),
             subresource, &from);
    }
    // An event query has an End without a Begin and completes after the commands before it, so it
    // must follow the copies.
    end(context, static_cast<ID3D11Asynchronous *>(slot->query));
    // The non-waiting poll asks with the do-not-flush flag, so the commands have to be sent off
    // here; otherwise it could stay pending for as long as nothing else flushes the context.
    flush(context);
    // As before, the slot becomes pending after the last step that can fail. The rectangles and
    // the source format are kept because the surface's own description is not consulted again by
    // the poll.
    memcpy(slot->rects, rects, sizeof(Rect) * rect_count);
    slot->rect_count = rect_count;
    slot->source = source;
    slot->subresource = subresource;
    slot->source_width = source_width;
    slot->source_height = source_height;
    slot->bytes_per_pixel = bpp;
    slot->sequence = next_sequence(&surface->d3d11_screen_readback_sequence);
    slot->pending = true;
    *sequence_out = slot->sequence;
    trace_submit("d3d11", surface->sid, slot->sequence, 0, rect_count, rect_count, cumulative, box);
    correlation(dxvk, "readback-submit", "d3d11", surface->sid, slot->sequence);
    return SUBMITTED;
}

// Selects a slot in one of three ways. EXACT_SEQUENCE takes the slot numbered MIN_SEQUENCE; a
// waiting poll takes the oldest eligible one; a non-waiting poll takes the newest completed one.
// The target must have 4 bytes per pixel, as the copy writes nothing else. A pending or failed
// result leaves the slot pending.
PollResult vmsvga3d_dxvk_renderer_d3d11_screen_readback_poll_internal(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, bool wait,
    const VMSVGA3DScreenReadbackTarget *target, Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint64_t min_sequence, uint64_t *sequence_out, bool exact_sequence)
{
    if (!rect_count || !sequence_out) {
        return POLL_FAILED;
    }
    *rect_count = 0;
    *sequence_out = 0;
    void *context = dxvk ? dxvk->d3d11_context : nullptr;
    GetData11Fn get_data = nullptr;
    MapFn map = nullptr;
    UnmapFn unmap = nullptr;
    if (!dxvk || !dxvk->ready || !context || !surface || !target || !target->data || !rects ||
        target->bytes_per_pixel != 4 || !target->row_pitch || !target->data_size ||
        !VMSVGA3D_DXVK_METHOD(get_data, context, ID3D11DeviceContext1, GetData) ||
        !VMSVGA3D_DXVK_METHOD(map, context, ID3D11DeviceContext1, Map) ||
        !VMSVGA3D_DXVK_METHOD(unmap, context, ID3D11DeviceContext1, Unmap)) {
        return POLL_FAILED;
    }
    Slot *ring = surface->d3d11_screen_readback;
    // No data is asked for, just the status: S_FALSE while running. The flags decide whether
    // asking may flush the context, which the non-waiting paths avoid.
    auto ask = [&](Slot &s, UINT flags) {
        return get_data(context, static_cast<ID3D11Asynchronous *>(s.query), nullptr, 0, flags);
    };
    int chosen = -1;
    if (exact_sequence) {
        // Zero numbers no readback, so an exact request for it is a caller's mistake and not an
        // idle ring.
        if (min_sequence == 0) {
            return POLL_FAILED;
        }
        for (unsigned i = 0; i < kSlots; i++) {
            if (ring[i].pending && ring[i].sequence == min_sequence) {
                chosen = int(i);
                break;
            }
        }
        if (chosen < 0) {
            return POLL_IDLE;
        }
        // A waiting caller skips this check, because the wait before mapping asks the same query.
        if (!wait) {
            if (!ring[chosen].query) {
                return POLL_FAILED;
            }
            HRESULT hr = ask(ring[chosen], D3D11_ASYNC_GETDATA_DONOTFLUSH);
            if (hr == S_FALSE) {
                return POLL_PENDING;
            }
            if (!vmsvga3d_dxvk_succeeded(hr)) {
                return POLL_FAILED;
            }
        }
    } else {
        auto eligible = [&](const Slot &s) { return s.pending && s.sequence >= min_sequence; };
        if (wait) {
            // Here the oldest comes first, the reverse of the waiting Direct3D 9 poll, and nothing
            // is dropped afterwards. Repeated waiting calls therefore deliver the pending
            // readbacks in the order of their submits.
            for (unsigned i = 0; i < kSlots; i++) {
                if (eligible(ring[i]) && (chosen < 0 || ring[i].sequence < ring[chosen].sequence)) {
                    chosen = int(i);
                }
            }
            if (chosen < 0) {
                return POLL_IDLE;
            }
        } else {
            PollResult why;
            chosen = newest_completed(
                ring, eligible,
                [&](Slot &s, HRESULT *hr) {
                    *hr = s.query ? ask(s, D3D11_ASYNC_GETDATA_DONOTFLUSH) : E_FAIL;
                    return s.query != nullptr;
                },
                &why);
            if (chosen < 0) {
                return why;
            }
        }
    }
    Slot *slot = &ring[chosen];
    Rect box;
    if (slot->rect_count == 0 || slot->rect_count > rect_capacity ||
        !vmsvga3d_dxvk_screen_readback_slot_layout(slot) || !slot->query || !slot->staging ||
        !vmsvga3d_dxvk_screen_readback_rect_bounds(slot->rects, slot->rect_count,
                                                   slot->source_width, slot->source_height, &box)) {
        return POLL_FAILED;
    }
    auto *staging = static_cast<ID3D11Resource *>(slot->staging);
    D3D11_MAPPED_SUBRESOURCE mapped = {};
    HRESULT hr;
    if (!wait) {
        // Even after the event has completed the driver may say that the texture is still in use.
        // That is reported as pending, so that this path does not block the calling thread.
        hr = map(context, staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
        if (hr == DXGI_ERROR_WAS_STILL_DRAWING) {
            return POLL_PENDING;
        }
    } else {
        // Flags of 0 allow the query to flush, so the wait can't hang on unsent commands. The
        // blocking map comes after it because a map alone would ignore the renderer's wait limit.
        hr = query_wait(dxvk, true, "d3d11", surface->sid, slot->sequence,
                        [&] { return ask(*slot, 0); });
        if (!vmsvga3d_dxvk_succeeded(hr)) {
            return POLL_FAILED;
        }
        hr = map(context, staging, 0, D3D11_MAP_READ, 0, &mapped);
    }
    if (!vmsvga3d_dxvk_succeeded(hr)) {
        return POLL_FAILED;
    }
    // From here on the texture is mapped, and the exits must unmap it, as the GPU can't write to
    // it in a later submit while it is mapped.
    if (!mapped.pData ||
        uint64_t(mapped.RowPitch) < uint64_t(slot->width) * slot->bytes_per_pixel) {
        unmap(context, staging, 0);
        return POLL_FAILED;
    }
    for (uint32_t i = 0; i < slot->rect_count; i++) {
        const Rect &r = slot->rects[i];
        if (!vmsvga3d_dxvk_screen_readback_copy_bgr32(
                slot, &mapped, uint32_t(r.left - box.left), uint32_t(r.top - box.top),
                uint32_t(r.right - r.left), uint32_t(r.bottom - r.top), target->data,
                uint32_t(r.left), uint32_t(r.top), target->row_pitch, target->data_size)) {
            unmap(context, staging, 0);
            return POLL_FAILED;
        }
    }
    unmap(context, staging, 0);
    memcpy(rects, slot->rects, sizeof(Rect) * slot->rect_count);
    *rect_count = slot->rect_count;
    // Older slots are dropped just when the newest completed one was chosen. An exact request
    // speaks for its own sequence alone, and a waiting poll has taken the oldest eligible slot.
    uint32_t dropped = !wait && !exact_sequence
                           ? vmsvga3d_dxvk_screen_readback_drop_older_slots(ring, slot->sequence)
                           : 0;
    *sequence_out = slot->sequence;
    trace_ready("d3d11", surface->sid, slot->sequence, slot->rect_count, wait, dropped);
    correlation(dxvk, "readback-ready", "d3d11", surface->sid, slot->sequence);
    // The texture and the query remain for the next submit; the sequence stays too but means
    // nothing once pending is false.
    slot->pending = false;
    slot->rect_count = 0;
    return POLL_READY;
}

// ---- The mailboxes by API, as the screen-target layer asks for them ----
//
// No caller in this system retires a Direct3D 11 readback, so its mailbox
// is never filled: it counts 0, peeks nothing and its poll is idle once
// the arguments pass the same checks as the Direct3D 9 one.

uint32_t vmsvga3d_dxvk_renderer_retired_screen_readback_count(VMSVGA3DDxvk *dxvk, uint32_t api)
{
    // The API is given by its major version, 9 or 11.
    return api == 9 ? vmsvga3d_dxvk_d3d9_retired_screen_readback_count(dxvk) : 0;
}

bool vmsvga3d_dxvk_renderer_retired_screen_readback_peek_bytes(VMSVGA3DDxvk *dxvk, uint32_t api,
                                                               uint64_t *bytes_out)
{
    if (api == 9) {
        return vmsvga3d_dxvk_d3d9_retired_screen_readback_peek_bytes(dxvk, bytes_out);
    }
    if (bytes_out) {
        *bytes_out = 0;
    }
    return false;
}

PollResult vmsvga3d_dxvk_renderer_retired_screen_readback_poll(
    VMSVGA3DDxvk *dxvk, uint32_t api, bool wait, const VMSVGA3DScreenReadbackTarget *target,
    uint32_t destination_width, uint32_t destination_height, Rect *rects, uint32_t rect_capacity,
    uint32_t *rect_count, uint32_t *sid_out, uint64_t *sequence_out)
{
    if (api == 9) {
        return vmsvga3d_dxvk_d3d9_retired_screen_readback_poll(
            dxvk, wait, target, destination_width, destination_height, rects, rect_capacity,
            rect_count, sid_out, sequence_out);
    }
    // The argument check comes first because it also clears the outputs, so they are defined for
    // an unknown API as well. Its success guarantees that the renderer and the target are not
    // null, on which the tests after it rely.
    if (!retired_poll_arguments(dxvk, target, destination_width, destination_height, rects,
                                rect_count, sid_out, sequence_out) ||
        api != 11 || !dxvk->d3d11_context || target->bytes_per_pixel != 4) {
        return POLL_FAILED;
    }
    return POLL_IDLE;
}

void vmsvga3d_dxvk_renderer_retired_screen_readback_discard(VMSVGA3DDxvk *dxvk, uint32_t api)
{
    if (api == 9) {
        vmsvga3d_dxvk_d3d9_retired_screen_readback_discard(dxvk);
    }
}

// Lets go of every readback object the renderer holds: first the mailbox, which belongs to no
// surface any more, then both rings of each surface in its list. Finished pixels not yet polled
// are lost. The surfaces stay in the list and can submit again.
void vmsvga3d_dxvk_screen_readbacks_release_all(VMSVGA3DDxvk *dxvk)
{
    if (!dxvk) {
        return;
    }
    vmsvga3d_dxvk_d3d9_retired_screen_readback_discard(dxvk);
    for (VMSVGA3DDxvkSurface *s = dxvk->surfaces; s; s = s->next) {
        vmsvga3d_dxvk_renderer_screen_readback_discard(s);
    }
}

#endif
