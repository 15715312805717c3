// The Direct3D 9 vertex-buffer ring: how each upload of a guest vertex or
// index buffer locks the host buffer, so that small, frequent rewrites
// between draws never wait for the GPU. Per host surface it keeps the one
// merged dirty range the guest wrote since the last upload, the ranges
// draws read since the buffer's last new generation (in flight), and the
// window of a ring: a dynamic vertex buffer rewritten whole again and
// again moves into a larger host buffer whose fresh windows are written
// with NOOVERWRITE while draws still read the old ones.
//
// Correctness towards the GPU rests only on the lock flags: NOOVERWRITE
// only for bytes no draw since the last new generation reads (or a fresh
// window), DISCARD where pending draws may read the bytes and a new
// generation will do, flags 0 otherwise.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "util/perf-stat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

// The COM object is passed explicitly as the first argument because these methods are called
// through pointers fetched from its method table.
typedef HRESULT (*BufferLockFn)(void *self, UINT offset, UINT size, void **data, DWORD flags);
typedef HRESULT (*BufferUnlockFn)(void *self);
typedef HRESULT (*CreateVertexBufferFn)(void *self, UINT length, DWORD usage, DWORD fvf,
                                        D3DPOOL pool, IDirect3DVertexBuffer9 **buffer,
                                        HANDLE *shared);

// How many separate ranges the in-flight list of a surface can keep. When a draw would add one
// more, two neighbours are joined.
constexpr uint32_t kInflight = VMSVGA3D_DXVK_BUFFER_INFLIGHT_RANGES;
// Extra host memory all rings of a renderer may take together.
constexpr uint64_t kRingExtraCap = 0x2000000;
// Buffers up to this size are rewritten by DISCARD freely; a small dynamic
// one becomes a ring after this many whole-buffer discards.
constexpr uint32_t kSmallBuffer = 0x40000;
// The first four whole rewrites each use DISCARD and are counted, and the fifth asks for a ring.
constexpr uint32_t kDiscardsBeforeRing = 4;
// The largest buffer a ring is made of, and the ring an invalidated one
// asks for.
constexpr uint32_t kRingGuestMax = 0x200000;
// Twice kRingGuestMax, so even the largest buffer that may become a ring gets room for two whole
// windows.
constexpr uint32_t kInvalidateRing = 0x400000;
// The floor for a ring of 16 times the guest length. It takes effect below 32 KiB: a 4096-byte
// buffer would give 65536 and gets 524288 instead.
constexpr uint32_t kMinRing = 0x80000;
// Bounded draw flushes only pay for buffers above this size.
constexpr uint32_t kBoundedMin = 4096;

// The gate in front of nearly every entry point. A null surface gives false, so callers need no
// null test of their own.
bool resident_buffer(const VMSVGA3DDxvkSurface *s)
{
    return s && s->d3d9_resident && s->d3d9_resource &&
           (s->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER ||
            s->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER);
}

// Only these buffers can be replaced by a larger host buffer. Index buffers and static vertex
// buffers take choose_plain.
bool dynamic_vertex_buffer(const VMSVGA3DDxvkSurface *s)
{
    return resident_buffer(s) &&
           s->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER &&
           (s->d3d9_usage & D3DUSAGE_DYNAMIC);
}

// A zero host length means the buffer was never enlarged, so the host buffer has exactly the guest
// length. Use this for all bounds on host offsets; d3d9_length bounds guest offsets.
uint32_t host_length(const VMSVGA3DDxvkSurface *s)
{
    return s->d3d9_host_length ? s->d3d9_host_length : s->d3d9_length;
}

// True also for a dynamic vertex buffer that has not been enlarged yet. It says the buffer may
// take the ring path, not that it already has spare windows; for that the code compares
// host_length with d3d9_length.
bool ring_buffer(const VMSVGA3DDxvkSurface *s)
{
    return dynamic_vertex_buffer(s) &&
           (s->d3d9_host_length == 0 || s->d3d9_host_length >= s->d3d9_length);
}

// Where the next fresh window may start: the first multiple of 64 at or above the highest host
// byte in use, so 100 gives 128. The sum is 64-bit because rounding up near UINT32_MAX would wrap
// to a small offset that draws may still read.
uint64_t aligned_high(const VMSVGA3DDxvkSurface *s)
{
    return (uint64_t(s->d3d9_ring_high) + 63) & ~uint64_t(63);
}

// The counters are compared with thresholds, so wrapping to 0 would make an often rewritten buffer
// look new.
uint32_t saturating_inc(uint32_t v)
{
    return v == UINT32_MAX ? v : v + 1;
}

// END is a host offset. The mark never goes down here and never passes the host buffer, which is
// also why the narrowing to 32 bits loses nothing.
void raise_high(VMSVGA3DDxvkSurface *s, uint64_t end)
{
    uint64_t high = std::min<uint64_t>(host_length(s), end);
    if (high > s->d3d9_ring_high) {
        s->d3d9_ring_high = uint32_t(high);
    }
}

const char *reason_name(VMSVGA3DDxvkBufferFlushReason reason)
{
    switch (reason) {
    case VMSVGA3D_DXVK_BUFFER_FLUSH_DRAW:
        return "draw";
    case VMSVGA3D_DXVK_BUFFER_FLUSH_EVICT:
        return "evict";
    case VMSVGA3D_DXVK_BUFFER_FLUSH_REPLACE:
        return "replace";
    default:
        return "upload";
    }
}

const char *flags_name(DWORD flags)
{
    return flags == D3DLOCK_NOOVERWRITE ? "NOOVERWRITE"
           : flags == D3DLOCK_DISCARD   ? "DISCARD"
                                        : "NONE";
}

unsigned long long owner_sequence(const VMSVGA3DDxvkSurface *s)
{
    return s->renderer ? (unsigned long long)s->renderer->trace_sequence : 0;
}

// How one flush locks: the host range, where in the CPU copy its bytes
// start, the flags, the ring window afterwards and what the outcome
// counts.
struct Lock {
    // A fixed string that is printed, and also compared by content in count_lock.
    const char *reason = nullptr;
    // OFFSET counts from the start of the host buffer, COPY_FROM from the start of the guest copy.
    // They differ once the window is not at 0.
    uint32_t offset = 0, size = 0, copy_from = 0;
    DWORD flags = 0;
    // Written to the surface only after the unlock succeeded.
    uint32_t base = 0, high = 0;
    bool keep_window = false; // base unchanged, high raised to HIGH
    // The in-flight list, the NOOVERWRITE byte count and a pending invalidate are cleared once the
    // upload succeeded.
    bool new_generation = false;
    // The new generation was forced by an overlap with in-flight bytes. It is remembered so that
    // the next overlap in a medium-sized buffer may wait instead of renewing again.
    bool overlap_generation = false;
    // The bytes count towards the quarter of the length that lets overlap_check renew again.
    // Ignored when the lock starts a new generation.
    bool add_nooverwrite = false;
    // Raises the discard count that leads a small buffer to become a ring.
    bool count_discard = false;
    bool wrap = false;
    bool overlap_discard = false;
    // Feeds only the full and partial lock tallies and has no effect on the upload.
    bool full = false;
};

// The whole CPU copy into [OFFSET, OFFSET + L).
Lock whole(const char *reason, DWORD flags, uint32_t offset, uint32_t length)
{
    // The window base equals the lock offset because the copy starts at guest byte 0. LENGTH may
    // be less than the guest length, in which case the caller corrects FULL.
    Lock l;
    l.reason = reason;
    l.flags = flags;
    l.offset = offset;
    l.size = length;
    l.copy_from = 0;
    l.base = offset;
    l.high = offset + length;
    l.full = true;
    return l;
}

// The guest range [OFFSET, END) at the current window.
Lock in_window(const VMSVGA3DDxvkSurface *s, const char *reason, DWORD flags, uint32_t offset,
               uint32_t end)
{
    // The caller must have checked fits, since the sums here are plain 32-bit. With the base at
    // 4096, the guest range [256, 512) locks 256 bytes at 4352, copies from 256 and raises the
    // mark to 4608.
    Lock l;
    l.reason = reason;
    l.flags = flags;
    l.offset = s->d3d9_ring_base + offset;
    l.size = end - offset;
    l.copy_from = offset;
    l.keep_window = true;
    l.base = s->d3d9_ring_base;
    l.high = s->d3d9_ring_base + end;
    l.full = offset == 0 && end == s->d3d9_length;
    return l;
}

// The guest range [OFFSET, END) in a new window at BASE, a new generation.
Lock fresh_window(const char *reason, DWORD flags, uint32_t base, uint32_t offset, uint32_t end,
                  bool full)
{
    // Only the range is written, so the window's other bytes have no defined content. That is why
    // this is used only after the guest invalidated the buffer.
    Lock l;
    l.reason = reason;
    l.flags = flags;
    l.offset = base + offset;
    l.size = end - offset;
    l.copy_from = offset;
    l.base = base;
    l.high = base + end;
    l.new_generation = true;
    l.full = full;
    return l;
}

// Tests the range in the current window, with a 64-bit sum. It can fail for a range inside the
// guest buffer, because a window may have been opened with room only for a shorter range. The
// second test rejects a reversed range.
bool fits(const VMSVGA3DDxvkSurface *s, uint32_t offset, uint32_t end)
{
    return uint64_t(end) + s->d3d9_ring_base <= host_length(s) && offset <= end;
}

// DISCARD of [0, SIZE) from the start of the copy.
Lock plain_discard(uint32_t size, bool full)
{
    // SIZE may be a prefix when a bounded flush cut a whole rewrite short, so FULL comes from the
    // caller. Counting here is what brings a small buffer to the ring threshold.
    Lock l = whole(full ? "full-range-discard" : "discard", D3DLOCK_DISCARD, 0, size);
    l.new_generation = true;
    l.count_discard = true;
    l.full = full;
    return l;
}

// For callers that did not allow a discard: flags 0 lets the driver wait until pending draws have
// read the old bytes. False means no valid lock exists, and OUT is then untouched.
bool ordered(const VMSVGA3DDxvkSurface *s, uint32_t offset, uint32_t end, bool complete, Lock *out)
{
    if (fits(s, offset, end)) {
        *out = in_window(s, "ordered-serialization", 0, offset, end);
        return true;
    }
    // Moving the window to 0 means refilling all of it, which takes the whole guest copy.
    if (!complete) {
        return false;
    }
    *out = whole("ordered-serialization", 0, 0, s->d3d9_length);
    // In-flight ranges are guest offsets within the old window, so they mean nothing after the
    // move to 0.
    out->new_generation = true;
    return true;
}

bool overlaps_inflight(const VMSVGA3DDxvkSurface *s, uint32_t offset, uint32_t end)
{
    for (uint32_t i = 0; i < s->d3d9_buffer_inflight_count; i++) {
        const VMSVGA3DDxvkBufferRange &r = s->d3d9_buffer_inflight[i];
        // Both ranges are half-open, so touching ones do not overlap: [0, 64) in flight leaves
        // [64, 128) free, because 64 < 64 is false.
        if (r.start < end && offset < r.end) {
            return true;
        }
    }
    return false;
}

// Decides a partial rewrite. Bytes no draw reads are written in place with NOOVERWRITE; otherwise
// the whole copy goes to a new generation if that is worth its cost, and if not the lock waits.
// False means the range does not fit the window and the copy is too short to refill it.
bool overlap_check(const VMSVGA3DDxvkSurface *s, bool ring, uint32_t offset, uint32_t end,
                   bool complete, Lock *out)
{
    uint32_t length = s->d3d9_length;
    uint32_t host = host_length(s);
    uint64_t a = aligned_high(s);
    if (overlaps_inflight(s, offset, end)) {
        // Without the whole guest copy a new generation would lose the bytes around the range, so
        // the only choice is to wait and write in place.
        if (!complete) {
            if (!fits(s, offset, end)) {
                return false;
            }
            *out = in_window(s, "inflight-overlap-serialize", 0, offset, end);
            return true;
        }
        // Up to 256 KiB the whole copy is always uploaded again. Up to 2 MiB that is done unless
        // the last generation came from an overlap too and less than a quarter of the length was
        // written with NOOVERWRITE since: a 1 MiB buffer needs 262144 such bytes first. Larger
        // buffers wait, as copying them whole for each small overlap would cost too much.
        bool renew = length <= kSmallBuffer ||
                     (length <= kRingGuestMax && (!s->d3d9_buffer_last_was_overlap_discard ||
                                                  s->d3d9_buffer_nooverwrite_bytes >= length / 4));
        if (!renew) {
            *out = fits(s, offset, end) ? in_window(s, "inflight-overlap-serialize", 0, offset, end)
                                        : whole("inflight-overlap-serialize", 0, 0, length);
            return true;
        }
        // With room after the high mark, the whole copy goes into a fresh window and old draws
        // keep reading theirs. Without room, DISCARD gives new memory and the window returns to 0.
        if (ring && host > length && a + length <= host) {
            *out = whole("disjoint-nooverwrite", D3DLOCK_NOOVERWRITE, uint32_t(a), length);
        } else {
            *out = whole("inflight-overlap-discard", D3DLOCK_DISCARD, 0, length);
            out->overlap_discard = true;
        }
        // Both outcomes above count as an overlap generation, the NOOVERWRITE one included.
        out->new_generation = out->overlap_generation = true;
        return true;
    }
    // No in-flight range touches these bytes, so they can change under pending draws. The
    // generation and its in-flight list stay as they are.
    if (fits(s, offset, end)) {
        *out = in_window(s, "disjoint-nooverwrite", D3DLOCK_NOOVERWRITE, offset, end);
        out->add_nooverwrite = true;
        return true;
    }
    // The window has to move, and an incomplete copy cannot fill the new one.
    if (!complete) {
        return false;
    }
    // The two cases lock alike. They differ in the reason shown and in whether the profile counts
    // a wrap.
    if (ring && host > length) {
        *out = whole("ring-wrap", D3DLOCK_DISCARD, 0, length);
        out->wrap = true;
    } else {
        *out = whole("full-range-discard", D3DLOCK_DISCARD, 0, length);
    }
    out->new_generation = true;
    return true;
}

// The lock of a ring buffer's flush (the upgrade to a ring is made here).
bool choose_ring(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *s, uint32_t offset, uint32_t end,
                 bool discard, bool forced, bool complete, Lock *out)
{
    uint32_t length = s->d3d9_length;
    uint32_t size = end - offset;
    bool full = offset == 0 && size == length;
    // The capture marks surfaces when it starts; this also brings in one that reaches the ring
    // path later, so that it appears in the report.
    if (s->vb_ring_profile_enabled) {
        s->vb_ring_profile_eligible = true;
        s->vb_ring_profile_capacity_bytes =
            std::max<uint64_t>(s->vb_ring_profile_capacity_bytes, host_length(s));
    }
    if (!discard) {
        return ordered(s, offset, end, complete, out);
    }
    // The guest gave up the old contents, so the range alone may open a new window without copying
    // the rest. This comes before the whole-rewrite test, so such a flush does not add to the
    // discard count.
    if (s->d3d9_buffer_discard_pending) {
        // The result of the upgrade is ignored, because the code below works with whatever host
        // length the surface has afterwards.
        if (host_length(s) <= kInvalidateRing - 1 && length <= kRingGuestMax) {
            vmsvga3d_dxvk_d3d9_vb_try_upgrade_ring(dxvk, s, kInvalidateRing);
        }
        // Read only now, since an upgrade changes the host length and sets the high mark to 0.
        uint32_t host = host_length(s);
        uint64_t a = aligned_high(s);
        // Example with a 4 MiB host buffer and the mark at 100000: the window starts at 100032,
        // and the guest range [256, 768) locks 512 bytes at 100288 and leaves the mark at 100800.
        if (a + end > host) {
            *out = fresh_window("guest-invalidate", D3DLOCK_DISCARD, 0, offset, end, full);
            // Without spare host memory this is an ordinary discard and not a wrap.
            out->wrap = host > length;
        } else {
            *out = fresh_window("disjoint-nooverwrite", D3DLOCK_NOOVERWRITE, uint32_t(a), offset,
                                end, full);
        }
        return true;
    }
    // A forced prefix is the start of a whole rewrite that the bounded flush cut short. The old
    // contents are being replaced anyway, so it may open a new window like a full one, while its
    // tail stays dirty.
    if (full || (offset == 0 && forced)) {
        // Equal lengths mean the buffer has not become a ring yet.
        if (length <= kSmallBuffer && host_length(s) == length) {
            if (s->d3d9_buffer_discard_count < kDiscardsBeforeRing) {
                *out = plain_discard(size, full);
                return true;
            }
            // A 64 KiB buffer asks for 1 MiB. The largest one allowed here, 256 KiB, asks for 4
            // MiB, so the cast to 32 bits loses nothing.
            uint64_t target = std::max<uint64_t>(uint64_t(length) * 16, kMinRing);
            vmsvga3d_dxvk_d3d9_vb_try_upgrade_ring(dxvk, s, uint32_t(target));
        }
        uint32_t host = host_length(s);
        // Reached when the upgrade was refused, or for a larger buffer that no invalidate has
        // turned into a ring. A refused small buffer asks again at its next whole rewrite.
        if (host <= length) {
            *out = plain_discard(size, full);
            return true;
        }
        uint64_t a = aligned_high(s);
        // For 4000-byte rewrites of a fresh ring the windows start at 0, 4032, 8064 and so on.
        // When the next would pass the end, DISCARD replaces the memory and the first window is
        // used again.
        if (a + size > host) {
            *out = whole("ring-wrap", D3DLOCK_DISCARD, 0, size);
            out->count_discard = out->wrap = true;
        } else {
            *out = whole("disjoint-nooverwrite", D3DLOCK_NOOVERWRITE, uint32_t(a), size);
        }
        // Replaces the true that whole() sets, because SIZE may be only a prefix.
        out->full = full;
        out->new_generation = true;
        return true;
    }
    return overlap_check(s, true, offset, end, complete, out);
}

// The counterpart of choose_ring for buffers without spare windows: each new window it picks
// starts at 0, and it never asks for a larger host buffer.
bool choose_plain(VMSVGA3DDxvkSurface *s, uint32_t offset, uint32_t end, bool discard, bool forced,
                  bool complete, Lock *out)
{
    uint32_t length = s->d3d9_length;
    uint32_t size = end - offset;
    bool full = offset == 0 && size == length;
    if (!discard) {
        return ordered(s, offset, end, complete, out);
    }
    if (s->d3d9_buffer_discard_pending) {
        *out = fresh_window("guest-invalidate", D3DLOCK_DISCARD, 0, offset, end, full);
        return true;
    }
    if (full) {
        *out = plain_discard(length, true);
        return true;
    }
    if (offset == 0 && forced) {
        *out = plain_discard(size, false);
        return true;
    }
    return overlap_check(s, false, offset, end, complete, out);
}

// Puts one lock into several independent tallies: buffer type, full or partial, flags and size. It
// runs before the result of the lock is checked, so failed locks count too.
void count_lock(bool vertex, const Lock &l)
{
    zuvo_perf_stats_record_work(vertex ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_VERTEX
                                       : ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_INDEX,
                                l.size);
    zuvo_perf_stats_record_work(l.full ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_FULL_RANGE
                                       : ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_PARTIAL_RANGE,
                                l.size);
    zuvo_perf_stats_record_work(
        l.flags == D3DLOCK_DISCARD       ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_DISCARD
        : l.flags == D3DLOCK_NOOVERWRITE ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_NOOVERWRITE
                                         : ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_FLAGS_ZERO,
        l.size);
    // The limits are inclusive: 4096 bytes fall in the first class and 4097 in the second.
    ZuvoPerfStat bucket = l.size <= 4096     ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_4K
                          : l.size <= 65536  ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_64K
                          : l.size <= 262144 ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_256K
                                             : ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_GT_256K;
    zuvo_perf_stats_record_work(bucket, l.size);
    // The match is on the text, so renaming a reason in one of the choosers would silently empty
    // its tally.
    if (!strcmp(l.reason, "guest-invalidate")) {
        zuvo_perf_stats_record_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_DISCARD_INVALIDATE, l.size);
    } else if (!strcmp(l.reason, "inflight-overlap-serialize")) {
        zuvo_perf_stats_record_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_OVERLAP, l.size);
    }
}

// Called only after a successful unlock, so the byte totals cover finished uploads.
void account_profile(VMSVGA3DDxvkSurface *s, const Lock &l)
{
    s->vb_ring_profile_allocated_bytes += l.size;
    s->vb_ring_profile_capacity_bytes =
        std::max<uint64_t>(s->vb_ring_profile_capacity_bytes, host_length(s));
    if (l.flags == D3DLOCK_NOOVERWRITE) {
        s->vb_ring_profile_reused_bytes += l.size;
    }
    if (l.flags == D3DLOCK_DISCARD) {
        s->vb_ring_profile_discard_count++;
    }
    // The flags add as 0 or 1.
    s->vb_ring_profile_wrap_count += l.wrap;
    s->vb_ring_profile_overlap_discard_count += l.overlap_discard;
    s->vb_ring_profile_high_water_bytes =
        std::max<uint64_t>(s->vb_ring_profile_high_water_bytes, uint64_t(l.offset) + l.size);
}

// Reads the window and update count from the surface as they are at the call. After a success that
// is the new window, but the call must come before the update count is reset.
void print_upload(const VMSVGA3DDxvkSurface *s, bool vertex, uint32_t offset, uint32_t size,
                  const Lock &l, VMSVGA3DDxvkBufferFlushReason reason, bool ok)
{
    fprintf(stderr,
            "VMVGA-D3D9-BUFFER-UPLOAD seq=%llu sid=%u type=%s guest_offset=%u guest_size=%u "
            "deferred_updates=%u lock_offset=%u lock_size=%u flags=0x%x mode=%s reason=%s "
            "flush=%s ring_base=%u ring_high=%u host_capacity=%u copy_bytes=%u result=%s\n",
            owner_sequence(s), s->sid, vertex ? "vertex" : "index", offset, size,
            s->d3d9_buffer_dirty_updates, l.offset, l.size, unsigned(l.flags), flags_name(l.flags),
            l.reason, reason_name(reason), s->d3d9_ring_base, s->d3d9_ring_high, host_length(s),
            l.size, ok ? "OK" : "FAIL");
}

} // namespace

// Records the range only; no bytes move. A later flush reads them from the guest copy it is given,
// so it uploads what is there at that time.
bool vmsvga3d_dxvk_surface_defer_buffer_range(VMSVGA3DDxvkSurface *s, uint32_t offset,
                                              uint32_t size)
{
    // The sum is 64-bit, so an offset near UINT32_MAX cannot wrap past the length check. A refused
    // range leaves the surface unchanged.
    if (!resident_buffer(s) || size == 0 || uint64_t(offset) + size > s->d3d9_length) {
        return false;
    }
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_UPLOAD_BUFFER_DEFERRED);
    // The flag says that the dirty range is the tail of a partly uploaded rewrite. A new guest
    // write makes that untrue.
    s->d3d9_buffer_full_dirty_pending = false;
    uint32_t end = offset + size;
    if (!s->d3d9_buffer_dirty) {
        s->d3d9_buffer_dirty = true;
        s->d3d9_buffer_dirty_start = offset;
        s->d3d9_buffer_dirty_end = end;
        s->d3d9_buffer_dirty_updates = 1;
    } else {
        // One range covers everything, gaps included: [0, 64) and [1024, 1088) become [0, 1088).
        s->d3d9_buffer_dirty_start = std::min(s->d3d9_buffer_dirty_start, offset);
        s->d3d9_buffer_dirty_end = std::max(s->d3d9_buffer_dirty_end, end);
        s->d3d9_buffer_dirty_updates = saturating_inc(s->d3d9_buffer_dirty_updates);
        zuvo_perf_stats_mark(ZUVO_PERF_DXVK_UPLOAD_BUFFER_DEFERRED_MERGE);
    }
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_DEFERRED, t0);
    zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_DEFERRED, size);
    if (s->vb_ring_profile_detail) {
        fprintf(stderr,
                "VMVGA-D3D9-BUFFER-DEFER seq=%llu sid=%u guest_offset=%u guest_size=%u "
                "merged_offset=%u merged_size=%u updates=%u\n",
                owner_sequence(s), s->sid, offset, size, s->d3d9_buffer_dirty_start,
                s->d3d9_buffer_dirty_end - s->d3d9_buffer_dirty_start,
                s->d3d9_buffer_dirty_updates);
    }
    return true;
}

// Drops the pending writes and returns the size of their merged range, 0 if there was none or the
// surface is no resident buffer.
uint32_t vmsvga3d_dxvk_renderer_surface_invalidate_buffer(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *s)
{
    if (!resident_buffer(s)) {
        return 0;
    }
    uint32_t dropped =
        s->d3d9_buffer_dirty ? s->d3d9_buffer_dirty_end - s->d3d9_buffer_dirty_start : 0;
    // Stays set until an upload starts a new generation. The in-flight list is left alone, because
    // earlier draws still read the old bytes.
    s->d3d9_buffer_discard_pending = true;
    s->d3d9_buffer_dirty = s->d3d9_buffer_full_dirty_pending = false;
    s->d3d9_buffer_dirty_start = s->d3d9_buffer_dirty_end = 0;
    s->d3d9_buffer_dirty_updates = 0;
    zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_INVALIDATE, s->d3d9_length);
    return dropped;
}

// Keeps the in-flight list sorted, without overlaps and without touching neighbours, in guest
// offsets. The scan, the smallest-gap search and the overlap test all work on that list.
void vmsvga3d_dxvk_surface_mark_buffer_drawn_range(VMSVGA3DDxvkSurface *s, uint32_t offset,
                                                   uint32_t size)
{
    if (!resident_buffer(s) || size == 0 || offset >= s->d3d9_length) {
        return;
    }
    // A draw may claim to read past the end, so the range is cut to the guest length after a
    // 64-bit sum.
    uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(offset) + size, s->d3d9_length));
    // The list with the new range in its place (one more than it keeps).
    VMSVGA3DDxvkBufferRange r[kInflight + 1];
    uint32_t n = 0, i = 0, count = s->d3d9_buffer_inflight_count;
    // The strict comparison leaves a range that ends exactly at OFFSET for the merge below.
    while (i < count && s->d3d9_buffer_inflight[i].end < offset) {
        r[n++] = s->d3d9_buffer_inflight[i++];
    }
    VMSVGA3DDxvkBufferRange merged = {offset, end};
    // MERGED can grow with each step and so reach the next range. With {0, 64}, {128, 192} and
    // {256, 320} in the list, a read of [64, 128) gives {0, 192} and {256, 320}.
    while (i < count && s->d3d9_buffer_inflight[i].start <= merged.end) {
        merged.start = std::min(merged.start, s->d3d9_buffer_inflight[i].start);
        merged.end = std::max(merged.end, s->d3d9_buffer_inflight[i].end);
        i++;
    }
    r[n++] = merged;
    while (i < count) {
        r[n++] = s->d3d9_buffer_inflight[i++];
    }
    // Bytes in the closed gap now count as read although no draw reads them. That can cost a wait
    // or a discard, but never lets NOOVERWRITE hit bytes in use. The list is at most one too long,
    // so one join is enough.
    if (n > kInflight) {
        // Too many: the adjacent pair with the smallest gap becomes one.
        uint32_t best = 0;
        for (uint32_t k = 1; k + 1 < n; k++) {
            // The subtractions cannot go below 0, because the ranges are sorted and disjoint.
            if (r[k + 1].start - r[k].end < r[best + 1].start - r[best].end) {
                best = k;
            }
        }
        r[best].end = r[best + 1].end;
        for (uint32_t k = best + 1; k + 1 < n; k++) {
            r[k] = r[k + 1];
        }
        n--;
    }
    std::copy(r, r + n, s->d3d9_buffer_inflight);
    s->d3d9_buffer_inflight_count = n;
    // The next fresh window must also start past bytes that draws read, not just past bytes that
    // were uploaded.
    raise_high(s, uint64_t(end) + s->d3d9_ring_base);
}

// For draws whose range is unknown. One range over the whole length replaces the list, since it
// covers whatever was there.
void vmsvga3d_dxvk_surface_mark_buffer_drawn_all(VMSVGA3DDxvkSurface *s)
{
    if (!resident_buffer(s) || s->d3d9_length == 0) {
        return;
    }
    s->d3d9_buffer_inflight[0] = {0, s->d3d9_length};
    s->d3d9_buffer_inflight_count = 1;
    raise_high(s, uint64_t(s->d3d9_length) + s->d3d9_ring_base);
}

// Marks what one draw reads from each of its streams. Where the exact range is not known for a
// stream, its whole buffer is marked, which can only make later uploads more careful.
void vmsvga3d_d3d9_mark_streams_inflight(VMSVGA3DSurface *const *stream_surfaces,
                                         const VMSVGA3DD3D9VertexStream *streams,
                                         const uint32_t *element_end, const bool *exact,
                                         uint32_t stream_count, bool range_exact,
                                         uint32_t min_vertex, uint32_t max_vertex)
{
    if (!stream_surfaces || !streams) {
        return;
    }
    for (uint32_t i = 0; i < stream_count; i++) {
        VMSVGA3DDxvkSurface *host = stream_surfaces[i] ? stream_surfaces[i]->dxvk_surface : nullptr;
        if (!host) {
            continue;
        }
        const VMSVGA3DD3D9VertexStream &st = streams[i];
        if (range_exact && exact && exact[i] && element_end) {
            uint64_t start = uint64_t(min_vertex) * st.stride + st.source_offset;
            // The last vertex is included, and only element_end[i] bytes of it are read, not a
            // full stride. With stride 32, source offset 64, vertices 10 to 19 and an element end
            // of 28, the range is [384, 700).
            uint64_t end = uint64_t(max_vertex) * st.stride + st.source_offset + element_end[i];
            // A range that is empty, reversed or beyond 32 bits falls through to marking the whole
            // buffer.
            if (start <= UINT32_MAX && end <= UINT32_MAX && start < end) {
                vmsvga3d_dxvk_surface_mark_buffer_drawn_range(host, uint32_t(start),
                                                              uint32_t(end - start));
                continue;
            }
        }
        vmsvga3d_dxvk_surface_mark_buffer_drawn_all(host);
    }
}

// In this state marking further reads would not change the in-flight list.
bool vmsvga3d_dxvk_surface_buffer_fully_inflight(const VMSVGA3DDxvkSurface *s)
{
    return resident_buffer(s) && s->d3d9_length != 0 && s->d3d9_buffer_inflight_count == 1 &&
           s->d3d9_buffer_inflight[0].start == 0 &&
           s->d3d9_buffer_inflight[0].end >= s->d3d9_length;
}

// True for a rewrite of the whole buffer that is still waiting, or for the tail left by an earlier
// bounded flush. Other partial ranges are always flushed complete.
bool vmsvga3d_dxvk_surface_wants_bounded_draw_flush(const VMSVGA3DDxvkSurface *s)
{
    return dynamic_vertex_buffer(s) && s->d3d9_buffer_dirty && s->d3d9_length > kBoundedMin &&
           (s->d3d9_buffer_full_dirty_pending ||
            (s->d3d9_buffer_dirty_start == 0 && s->d3d9_buffer_dirty_end == s->d3d9_length));
}

// Uploads the dirty range, or for a draw just the part below MAX_NEEDED_END. True can also mean
// that nothing had to be uploaded for this draw, with a tail still dirty. On false the dirty range
// is kept, so the same bytes can be tried again.
bool vmsvga3d_dxvk_renderer_surface_flush_buffer_range_bounded(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *s, const uint8_t *data, size_t data_size,
    bool discard_full_range, VMSVGA3DDxvkBufferFlushReason reason, uint32_t max_needed_end)
{
    if (!s) {
        return false;
    }
    if (!s->d3d9_buffer_dirty) {
        return true;
    }
    uint32_t offset = s->d3d9_buffer_dirty_start, end = s->d3d9_buffer_dirty_end;
    if (end < offset) {
        return false;
    }
    uint32_t length = s->d3d9_length;
    bool prefix = false, forced = false;
    if (reason == VMSVGA3D_DXVK_BUFFER_FLUSH_DRAW && discard_full_range &&
        vmsvga3d_dxvk_surface_wants_bounded_draw_flush(s)) {
        // A prefix is cut only if it saves at least a quarter of the buffer. For 8192 bytes the
        // limit is 6144: a draw that needs 6000 gets a prefix, one that needs 7000 gets the whole
        // dirty range.
        uint32_t tail_threshold = length - length / 4;
        bool tail = s->d3d9_buffer_full_dirty_pending;
        // A needed end of 0 is taken as no bound.
        if (max_needed_end == 0 || max_needed_end >= length) {
            // The whole dirty range.
        } else if (tail) {
            // The draw reads only bytes that are uploaded already, so the tail stays dirty and no
            // lock is made.
            if (offset >= max_needed_end) {
                return true;
            }
            if (max_needed_end <= tail_threshold) {
                end = max_needed_end;
                prefix = true;
            }
        } else if (max_needed_end <= tail_threshold) {
            if (offset >= max_needed_end) {
                return true;
            }
            // Must be taken before END is cut, as it records that the range was the whole buffer.
            // The choosers then start a new generation with the prefix instead of testing it for
            // overlap.
            forced = offset == 0 && end == length;
            end = max_needed_end;
            prefix = true;
        }
        // The guest copy must hold every byte the draw needs.
        if (prefix && data_size < max_needed_end) {
            return false;
        }
    }
    // An empty range must not reach Lock, because Direct3D 9 takes offset 0 with size 0 as the
    // whole buffer.
    if (offset == end) {
        return true;
    }
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !resident_buffer(s) || end > length ||
        end > data_size || !data) {
        return false;
    }
    bool vertex = s->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER;
    // Whether the choosers may fall back to uploading the whole guest buffer.
    bool complete = data_size >= length;
    bool ring = ring_buffer(s);
    uint64_t whole_start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_UPLOAD_BUFFER_FLUSH);
    Lock l;
    bool chosen = ring ? choose_ring(dxvk, s, offset, end, discard_full_range, forced, complete, &l)
                       : choose_plain(s, offset, end, discard_full_range, forced, complete, &l);
    // The upgrade may have replaced the buffer.
    void *buffer = s->d3d9_resource;
    BufferLockFn lock = nullptr;
    BufferUnlockFn unlock = nullptr;
    // Index buffers go through the vertex buffer interface as well, which works because Lock and
    // Unlock have the same place and signature in both. The chosen range is checked once more in
    // 64 bits against both the host buffer and the guest copy, as the memcpy relies on it.
    if (!chosen || !buffer || !VMSVGA3D_DXVK_METHOD(lock, buffer, IDirect3DVertexBuffer9, Lock) ||
        !VMSVGA3D_DXVK_METHOD(unlock, buffer, IDirect3DVertexBuffer9, Unlock) ||
        uint64_t(l.offset) + l.size > host_length(s) ||
        uint64_t(l.copy_from) + l.size > data_size) {
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_FLUSH, whole_start);
        return false;
    }
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK);
    void *locked = nullptr;
    HRESULT hr = lock(buffer, l.offset, l.size, &locked, l.flags);
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK, t0);
    zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK, l.size);
    count_lock(vertex, l);
    if (!vmsvga3d_dxvk_succeeded(hr) || !locked) {
        // In the profile a failed NOOVERWRITE lock of a ring buffer counts as a window that could
        // not be had.
        if (s->vb_ring_profile_enabled && ring && l.flags == D3DLOCK_NOOVERWRITE) {
            s->vb_ring_profile_allocation_failures++;
        }
        if (s->vb_ring_profile_detail) {
            fprintf(stderr,
                    "VMVGA-D3D9-BUFFER-UPLOAD seq=%llu sid=%u type=%s guest_offset=%u "
                    "guest_size=%u deferred_updates=%u lock_offset=%u lock_size=%u flags=0x%x "
                    "mode=%s reason=%s flush=%s stage=lock result=FAIL hr=0x%08x\n",
                    owner_sequence(s), s->sid, vertex ? "vertex" : "index", offset, end - offset,
                    s->d3d9_buffer_dirty_updates, l.offset, l.size, unsigned(l.flags),
                    flags_name(l.flags), l.reason, reason_name(reason), unsigned(hr));
        }
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_FLUSH, whole_start);
        return false;
    }
    t0 = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_UPLOAD_BUFFER_COPY);
    // LOCKED already points at the lock offset, so only the source needs an offset.
    memcpy(locked, data + l.copy_from, l.size);
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_COPY, t0);
    zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_COPY, l.size);
    t0 = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_UPLOAD_BUFFER_UNLOCK);
    bool ok = vmsvga3d_dxvk_succeeded(unlock(buffer));
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_UNLOCK, t0);
    // Window, generation and dirty range are still the old ones here, so a failed unlock is not
    // recorded as an upload.
    if (!ok) {
        if (s->vb_ring_profile_detail) {
            print_upload(s, vertex, offset, end - offset, l, reason, false);
        }
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_FLUSH, whole_start);
        return false;
    }
    // From here on the surface takes over the new window. In-flight marks and later locks add this
    // base to their guest offsets.
    s->d3d9_ring_base = l.base;
    if (l.keep_window) {
        raise_high(s, l.high);
    } else {
        // A new window sets the mark outright, and on a wrap or discard that lowers it: the memory
        // behind it is new, so no old draw reads there.
        s->d3d9_ring_high = l.high;
    }
    if (l.new_generation) {
        s->d3d9_buffer_discard_pending = false;
        s->d3d9_buffer_inflight_count = 0;
        s->d3d9_buffer_nooverwrite_bytes = 0;
        // A new generation with any other cause clears the flag, so the next overlap in a
        // medium-sized buffer may renew at once.
        s->d3d9_buffer_last_was_overlap_discard = l.overlap_generation;
    } else if (l.add_nooverwrite) {
        s->d3d9_buffer_nooverwrite_bytes += l.size;
    }
    if (l.count_discard) {
        s->d3d9_buffer_discard_count = saturating_inc(s->d3d9_buffer_discard_count);
    }
    if (s->vb_ring_profile_enabled && ring) {
        account_profile(s, l);
    }
    zuvo_perf_stats_mark(
        reason == VMSVGA3D_DXVK_BUFFER_FLUSH_EVICT     ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_FLUSH_EVICT
        : reason == VMSVGA3D_DXVK_BUFFER_FLUSH_REPLACE ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_FLUSH_REPLACE
                                                       : ZUVO_PERF_DXVK_UPLOAD_BUFFER_FLUSH_DRAW);
    // Must come before the update count is reset below.
    zuvo_perf_stats_record_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_FLUSH_UPDATES,
                                s->d3d9_buffer_dirty_updates);
    if (s->vb_ring_profile_detail) {
        print_upload(s, vertex, offset, end - offset, l, reason, true);
    }
    // overlap_check may have uploaded the whole copy although only a prefix was asked for. Then no
    // tail is left to wait.
    bool covered_copy = l.copy_from == 0 && l.size == length;
    if (prefix && !covered_copy && end < s->d3d9_buffer_dirty_end) {
        // The tail waits for a draw that needs it.
        s->d3d9_buffer_dirty_start = end;
        s->d3d9_buffer_dirty = s->d3d9_buffer_full_dirty_pending = true;
        // The guest writes were counted with the prefix, so the tail does not count them again.
        s->d3d9_buffer_dirty_updates = 0;
    } else {
        s->d3d9_buffer_dirty = s->d3d9_buffer_full_dirty_pending = false;
        s->d3d9_buffer_dirty_start = s->d3d9_buffer_dirty_end = 0;
        s->d3d9_buffer_dirty_updates = 0;
    }
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_FLUSH, whole_start);
    zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_FLUSH, l.size);
    return true;
}

// The largest bound is never below the guest length, so the whole dirty range is uploaded.
bool vmsvga3d_dxvk_surface_flush_buffer_range(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                              const uint8_t *data, size_t size,
                                              bool discard_full_range,
                                              VMSVGA3DDxvkBufferFlushReason reason)
{
    return vmsvga3d_dxvk_renderer_surface_flush_buffer_range_bounded(
        dxvk, surface, data, size, discard_full_range, reason, 0xFFFFFFFFu);
}

// Replaces the host buffer by one of TARGET_LENGTH bytes. The old contents are not carried over,
// so it may be called only where the flush replaces them or the guest has given them up. False
// leaves the surface with its old buffer.
bool vmsvga3d_dxvk_d3d9_vb_try_upgrade_ring(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *s,
                                            uint32_t target_length)
{
    // Also refuses when the buffer already has the target length, so repeated requests do not
    // allocate again.
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !dynamic_vertex_buffer(s) || s->d3d9_length == 0 ||
        s->d3d9_length > kRingGuestMax ||
        std::max(s->d3d9_host_length, s->d3d9_length) >= target_length) {
        return false;
    }
    // Only the growth counts against the shared limit: from 64 KiB to 1 MiB that is 983040 bytes.
    uint64_t growth = uint64_t(target_length) - host_length(s);
    if (growth > kRingExtraCap || dxvk->d3d9_ring_vb_extra_bytes + growth > kRingExtraCap) {
        if (s->vb_ring_profile_enabled) {
            s->vb_ring_profile_allocation_failures++;
        }
        return false;
    }
    CreateVertexBufferFn create = nullptr;
    void *fresh = nullptr;
    // The new buffer is created before the old one is released, so a failure loses nothing. It
    // keeps the usage flags of the old one, as DISCARD and NOOVERWRITE need a dynamic buffer.
    if (!VMSVGA3D_DXVK_METHOD(create, dxvk->d3d9_device, IDirect3DDevice9, CreateVertexBuffer) ||
        !vmsvga3d_dxvk_succeeded(
            create(dxvk->d3d9_device, target_length, s->d3d9_usage, 0, D3DPOOL_DEFAULT,
                   reinterpret_cast<IDirect3DVertexBuffer9 **>(&fresh), nullptr)) ||
        !fresh) {
        if (s->vb_ring_profile_enabled) {
            s->vb_ring_profile_allocation_failures++;
        }
        return false;
    }
    // The cached bindings have to go before the release, or they would still name the old buffer.
    if (s->renderer) {
        vmsvga3d_dxvk_d3d9_binding_cache_invalidate_surface(s->renderer, s);
    }
    vmsvga3d_dxvk_release(&s->d3d9_resource);
    s->d3d9_resource = fresh;
    dxvk->d3d9_ring_vb_extra_bytes += growth;
    s->d3d9_host_length = target_length;
    // No draw has read the new buffer yet, so it starts with an empty in-flight list and the next
    // window goes at 0.
    s->d3d9_ring_base = s->d3d9_ring_high = 0;
    s->d3d9_buffer_inflight_count = 0;
    s->d3d9_buffer_nooverwrite_bytes = 0;
    s->d3d9_buffer_last_was_overlap_discard = false;
    return true;
}

// Switching on zeroes the counters of each surface; switching off prints one line for each
// eligible surface. Calling it with ENABLED while a capture runs starts the counts over.
void vmsvga3d_dxvk_renderer_vb_ring_profile_capture(VMSVGA3DDxvk *dxvk, bool enabled, bool detail)
{
    if (!dxvk) {
        return;
    }
    dxvk->vb_ring_profile_enabled = enabled;
    // Detail lines are printed only while a capture runs.
    dxvk->vb_ring_profile_detail = detail && enabled;
    for (VMSVGA3DDxvkSurface *s = dxvk->surfaces; s; s = s->next) {
        s->vb_ring_profile_detail = dxvk->vb_ring_profile_detail;
        if (enabled) {
            s->vb_ring_profile_enabled = true;
            s->vb_ring_profile_eligible = dynamic_vertex_buffer(s);
            s->vb_ring_profile_capacity_bytes = s->vb_ring_profile_eligible ? host_length(s) : 0;
            s->vb_ring_profile_allocated_bytes = s->vb_ring_profile_reused_bytes = 0;
            s->vb_ring_profile_discard_count = s->vb_ring_profile_wrap_count = 0;
            s->vb_ring_profile_high_water_bytes = s->vb_ring_profile_overlap_discard_count = 0;
            s->vb_ring_profile_allocation_failures = 0;
            continue;
        }
        s->vb_ring_profile_enabled = false;
        // Surfaces that were never dynamic vertex buffers during the capture have nothing to
        // report.
        if (s->vb_ring_profile_eligible) {
            fprintf(stderr,
                    "OMBRIX-PROF subsystem=vmvga.vb_ring surface_id=%u capacity_bytes=%llu "
                    "allocated_bytes=%llu reused_bytes=%llu discard_count=%llu wrap_count=%llu "
                    "high_water_bytes=%llu overlap_discard_count=%llu allocation_failures=%llu\n",
                    s->sid, (unsigned long long)s->vb_ring_profile_capacity_bytes,
                    (unsigned long long)s->vb_ring_profile_allocated_bytes,
                    (unsigned long long)s->vb_ring_profile_reused_bytes,
                    (unsigned long long)s->vb_ring_profile_discard_count,
                    (unsigned long long)s->vb_ring_profile_wrap_count,
                    (unsigned long long)s->vb_ring_profile_high_water_bytes,
                    (unsigned long long)s->vb_ring_profile_overlap_discard_count,
                    (unsigned long long)s->vb_ring_profile_allocation_failures);
        }
    }
}

#endif
