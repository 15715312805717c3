// The vertex-buffer ring of the real renderer on the real layer (lavapipe):
// the locks each upload makes as the layer's call log sees them, with the
// layer's lock-contract checker on throughout. Every range a test "draws"
// is also noted on the layer's buffer as read by a submitted draw, at the
// host offset the ring placed it, so a NOOVERWRITE lock over bytes a draw
// still reads is reported and fails the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compat/d3d/d3d.h"
#include "hw/display/svga3d/svga3d.h"
#include "vmvga-d3d9-buffer-fixture.h"

namespace
{

constexpr uint32_t kNoOverwrite = 0x1000, kDiscard = 0x2000;
constexpr uint32_t kIndex16 = 101;

struct LockCall {
    uint32_t offset, size, flags;
    bool operator==(const LockCall &o) const
    {
        return offset == o.offset && size == o.size && flags == o.flags;
    }
};

std::ostream &operator<<(std::ostream &os, const LockCall &l)
{
    return os << "{" << l.offset << ", " << l.size << ", 0x" << std::hex << l.flags << std::dec
              << "}";
}

class VbRingTest : public D3D9BufferFixture
{
  protected:
    VbRingTest() : D3D9BufferFixture(10) {}
    // A draw reads guest bytes [OFFSET, OFFSET + SIZE) of H through its
    // current window.
    static void draw(VMSVGA3DDxvkSurface *h, uint32_t offset, uint32_t size)
    {
        vmsvga3d_dxvk_surface_mark_buffer_drawn_range(h, offset, size);
        zuvo_d3d::buffer9_note_draw_read(static_cast<IDirect3DResource9 *>(h->d3d9_resource),
                                         uint64_t(h->d3d9_ring_base) + offset, size);
    }
    // The guest rewrites [OFFSET, OFFSET + SIZE) and a draw's flush follows.
    bool write_and_flush(VMSVGA3DDxvkSurface *h, uint32_t offset, uint32_t size,
                         uint32_t max_needed = 0, bool discard = true,
                         VMSVGA3DDxvkBufferFlushReason reason = VMSVGA3D_DXVK_BUFFER_FLUSH_DRAW)
    {
        EXPECT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(h, offset, size));
        return flush(h, max_needed, discard, reason);
    }
    bool flush(VMSVGA3DDxvkSurface *h, uint32_t max_needed = 0, bool discard = true,
               VMSVGA3DDxvkBufferFlushReason reason = VMSVGA3D_DXVK_BUFFER_FLUSH_DRAW)
    {
        if (shadow.size() < h->d3d9_length) {
            shadow.resize(h->d3d9_length);
        }
        return vmsvga3d_dxvk_renderer_surface_flush_buffer_range_bounded(
            dxvk, h, shadow.data(), copy_size ? copy_size : h->d3d9_length, discard, reason,
            max_needed);
    }
    // The buffer locks and vertex-buffer creations since the last look.
    static std::vector<LockCall> locks(std::vector<uint32_t> *created = nullptr)
    {
        std::vector<LockCall> out;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            unsigned a = 0, b = 0, f = 0;
            if (c.method == "Lock" &&
                sscanf(c.arguments.c_str(), "offset=%u size=%u flags=0x%x", &a, &b, &f) == 3) {
                out.push_back({a, b, f});
            } else if (c.method == "CreateVertexBuffer" && created &&
                       sscanf(c.arguments.c_str(), "length=%u", &a) == 1) {
                created->push_back(a);
            }
        }
        return out;
    }

    std::vector<uint8_t> shadow;
    size_t copy_size = 0;
};

TEST_F(VbRingTest, GuestWritesMergeIntoOneDirtyRange)
{
    VMSVGA3DDxvkSurface *h = buffer(4096);
    for (auto [offset, size] : {std::pair{0u, 16u}, {100u, 16u}, {8u, 32u}}) {
        EXPECT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(h, offset, size));
    }
    EXPECT_TRUE(h->d3d9_buffer_dirty);
    EXPECT_EQ(h->d3d9_buffer_dirty_start, 0u);
    EXPECT_EQ(h->d3d9_buffer_dirty_end, 116u);
    EXPECT_EQ(h->d3d9_buffer_dirty_updates, 3u);
    // Empty, past the end, wrapping in 32 bits, or not a resident buffer.
    EXPECT_FALSE(vmsvga3d_dxvk_surface_defer_buffer_range(h, 0, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_surface_defer_buffer_range(h, 4000, 97));
    EXPECT_FALSE(vmsvga3d_dxvk_surface_defer_buffer_range(h, 0xFFFFFFF0u, 0x20));
    EXPECT_EQ(h->d3d9_buffer_dirty_updates, 3u);
    vmsvga3d_dxvk_renderer_surface_evict(h);
    EXPECT_FALSE(vmsvga3d_dxvk_surface_defer_buffer_range(h, 0, 16));
    EXPECT_FALSE(vmsvga3d_dxvk_surface_defer_buffer_range(nullptr, 0, 16));
}

// The in-flight list: touching ranges merge, an insertion lands in order,
// and the seventeenth disjoint range merges the closest pair.
TEST_F(VbRingTest, DrawnRangesMergeAndOverflowMergesTheClosestPair)
{
    VMSVGA3DDxvkSurface *h = buffer(65536);
    draw(h, 0, 10);
    draw(h, 10, 10);
    ASSERT_EQ(h->d3d9_buffer_inflight_count, 1u);
    EXPECT_EQ(h->d3d9_buffer_inflight[0].end, 20u);
    // A range bridging two merges all three.
    draw(h, 30, 10);
    draw(h, 15, 20);
    ASSERT_EQ(h->d3d9_buffer_inflight_count, 1u);
    EXPECT_EQ(h->d3d9_buffer_inflight[0].end, 40u);
    // The end is clamped to the buffer, and a start past it is ignored.
    draw(h, 65530, 100);
    draw(h, 65536, 4);
    ASSERT_EQ(h->d3d9_buffer_inflight_count, 2u);
    EXPECT_EQ(h->d3d9_buffer_inflight[1].end, 65536u);

    struct Case {
        const char *name;
        std::vector<uint32_t> gaps; // before each range after the first
        bool reversed;              // inserted from the last one
        uint32_t merged;            // index of the pair merged
    };
    std::vector<uint32_t> one_small(16, 5), ties(16, 5);
    one_small[1] = 1;
    for (const Case &c : {Case{"gap of 1 after the second", one_small, false, 1},
                          Case{"inserted backwards", one_small, true, 1},
                          Case{"all gaps equal: the first pair", ties, false, 0}}) {
        SCOPED_TRACE(c.name);
        VMSVGA3DDxvkSurface *g = buffer(65536);
        std::vector<VMSVGA3DDxvkBufferRange> ranges;
        uint32_t at = 100;
        for (uint32_t i = 0; i < 17; i++) {
            at += i ? c.gaps[i - 1] : 0;
            ranges.push_back({at, at + 10});
            at += 10;
        }
        for (uint32_t i = 0; i < 17; i++) {
            const auto &r = ranges[c.reversed ? 16 - i : i];
            draw(g, r.start, r.end - r.start);
        }
        std::vector<VMSVGA3DDxvkBufferRange> expected = ranges;
        expected[c.merged].end = expected[c.merged + 1].end;
        expected.erase(expected.begin() + c.merged + 1);
        ASSERT_EQ(g->d3d9_buffer_inflight_count, 16u);
        for (uint32_t i = 0; i < 16; i++) {
            EXPECT_EQ(g->d3d9_buffer_inflight[i].start, expected[i].start) << i;
            EXPECT_EQ(g->d3d9_buffer_inflight[i].end, expected[i].end) << i;
        }
    }
}

// A 64 KiB dynamic buffer rewritten whole before every draw: four DISCARD
// uploads, then a ring of sixteen times its size whose windows sit at
// 64-byte aligned offsets, written with NOOVERWRITE until the ring is
// full, where it wraps with a DISCARD. A length that is no multiple of 64
// shows the alignment.
TEST_F(VbRingTest, RewrittenDynamicBufferBecomesARing)
{
    for (uint32_t length : {65536u, 65000u}) {
        SCOPED_TRACE(length);
        VMSVGA3DDxvkSurface *h = buffer(length);
        uint32_t ring = 16 * length, step = (length + 63) / 64 * 64;
        uint32_t windows = (ring - length) / step + 1;
        std::vector<LockCall> expected;
        for (int i = 0; i < 4; i++) {
            expected.push_back({0, length, kDiscard});
        }
        for (uint32_t w = 0; w < windows; w++) {
            expected.push_back({w * step, length, kNoOverwrite});
        }
        expected.push_back({0, length, kDiscard});
        expected.push_back({step, length, kNoOverwrite});
        std::vector<LockCall> seen;
        std::vector<uint32_t> created;
        for (size_t i = 0; i < expected.size(); i++) {
            ASSERT_TRUE(write_and_flush(h, 0, length)) << i;
            auto l = locks(&created);
            seen.insert(seen.end(), l.begin(), l.end());
            // The stream offset a draw binds is the window's base.
            EXPECT_EQ(h->d3d9_ring_base, expected[i].flags == kDiscard ? 0 : expected[i].offset);
            EXPECT_FALSE(h->d3d9_buffer_dirty);
            draw(h, 0, length);
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(created, std::vector<uint32_t>{ring});
        EXPECT_EQ(h->d3d9_host_length, ring);
        EXPECT_EQ(dxvk->d3d9_ring_vb_extra_bytes, uint64_t(ring - length));
        vmsvga3d_dxvk_renderer_surface_evict(h);
        EXPECT_EQ(dxvk->d3d9_ring_vb_extra_bytes, 0u);
    }
}

// The ring a small buffer asks for is at least 512 KiB; the extra memory
// of all rings stays within 32 MiB.
TEST_F(VbRingTest, RingSizeScalesAndExtraMemoryIsCapped)
{
    struct Case {
        uint32_t length;
        uint64_t extra_before;
        uint32_t host_after;
    };
    const uint64_t cap = 0x2000000;
    for (const Case &c :
         {Case{8192, 0, 0x80000}, Case{0x10000, 0, 0x100000},
          Case{0x10000, cap - 0xF0000, 0x100000}, Case{0x10000, cap - 0xF0000 + 1, 0x10000}}) {
        SCOPED_TRACE(testing::Message() << c.length << " " << c.extra_before);
        VMSVGA3DDxvkSurface *h = buffer(c.length);
        dxvk->d3d9_ring_vb_extra_bytes = c.extra_before;
        for (int i = 0; i < 5; i++) {
            ASSERT_TRUE(write_and_flush(h, 0, c.length));
            draw(h, 0, c.length);
        }
        EXPECT_EQ(h->d3d9_host_length, c.host_after);
        bool upgraded = c.host_after != c.length;
        EXPECT_EQ(dxvk->d3d9_ring_vb_extra_bytes,
                  c.extra_before + (upgraded ? c.host_after - c.length : 0));
        EXPECT_LE(dxvk->d3d9_ring_vb_extra_bytes, cap);
        // Refused, the buffer stays plain and keeps discarding.
        EXPECT_EQ(locks().back(), (LockCall{0, c.length, upgraded ? kNoOverwrite : kDiscard}));
        vmsvga3d_dxvk_renderer_surface_evict(h);
        dxvk->d3d9_ring_vb_extra_bytes = 0;
    }
    // Only dynamic vertex buffers up to 2 MiB become rings, and only larger.
    VMSVGA3DDxvkSurface *fixed = buffer(8192, kWriteOnly);
    VMSVGA3DDxvkSurface *index = buffer(8192, kDynamic, true);
    VMSVGA3DDxvkSurface *huge = buffer(0x200001);
    VMSVGA3DDxvkSurface *ok = buffer(8192);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_vb_try_upgrade_ring(dxvk, fixed, 0x80000));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_vb_try_upgrade_ring(dxvk, index, 0x80000));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_vb_try_upgrade_ring(dxvk, huge, 0x400000));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_vb_try_upgrade_ring(dxvk, ok, 8192));
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "CreateVertexBuffer", 1, E_OUTOFMEMORY);
    void *before = ok->d3d9_resource;
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_vb_try_upgrade_ring(dxvk, ok, 0x80000));
    EXPECT_EQ(ok->d3d9_resource, before);
    EXPECT_EQ(ok->d3d9_host_length, 8192u);
    EXPECT_EQ(dxvk->d3d9_ring_vb_extra_bytes, 0u);
    EXPECT_TRUE(vmsvga3d_dxvk_d3d9_vb_try_upgrade_ring(dxvk, ok, 0x80000));
    EXPECT_EQ(dxvk->d3d9_ring_vb_extra_bytes, 0x80000u - 8192);
}

// Partial writes: past every drawn range NOOVERWRITE, over a drawn range a
// whole DISCARD from a complete copy, flags 0 from an incomplete one.
TEST_F(VbRingTest, PartialWritesAvoidTheBytesDrawsRead)
{
    struct Case {
        const char *name;
        uint32_t length, usage;
        uint32_t offset, size;
        size_t copy;
        LockCall lock;
    };
    for (const Case &c : {
             Case{"disjoint", 4096, kDynamic, 1024, 256, 0, {1024, 256, kNoOverwrite}},
             Case{"overlap, complete copy", 4096, kDynamic, 0, 256, 0, {0, 4096, kDiscard}},
             Case{"overlap, static buffer", 4096, kWriteOnly, 0, 256, 0, {0, 4096, kDiscard}},
             Case{"overlap, incomplete copy", 4096, kDynamic, 0, 256, 1024, {0, 256, 0}},
             Case{"overlap of 4 MiB: serialized", 0x400000, kDynamic, 0, 256, 0, {0, 256, 0}},
         }) {
        SCOPED_TRACE(c.name);
        VMSVGA3DDxvkSurface *h = buffer(c.length, c.usage);
        copy_size = 0;
        ASSERT_TRUE(write_and_flush(h, 0, c.length));
        draw(h, 0, 512);
        locks();
        copy_size = c.copy;
        ASSERT_TRUE(write_and_flush(h, c.offset, c.size));
        EXPECT_EQ(locks(), std::vector<LockCall>{c.lock});
        EXPECT_FALSE(h->d3d9_buffer_dirty);
        // A whole-buffer lock starts a new generation.
        EXPECT_EQ(h->d3d9_buffer_inflight_count, c.lock.size == c.length ? 0u : 1u);
        copy_size = 0;
    }
}

// Eviction and replacement never discard or overwrite: every lock has
// flags 0, and the range goes where the window puts it.
TEST_F(VbRingTest, WithoutDiscardEveryLockWaits)
{
    VMSVGA3DDxvkSurface *h = buffer(65536);
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(write_and_flush(h, 0, 65536));
        draw(h, 0, 65536);
    }
    uint32_t base = h->d3d9_ring_base;
    ASSERT_GT(base, 0u);
    locks();
    for (auto reason : {VMSVGA3D_DXVK_BUFFER_FLUSH_EVICT, VMSVGA3D_DXVK_BUFFER_FLUSH_REPLACE}) {
        ASSERT_TRUE(write_and_flush(h, 128, 64, 0, false, reason));
        ASSERT_TRUE(write_and_flush(h, 0, 65536, 0, false, reason));
    }
    EXPECT_EQ(locks(),
              (std::vector<LockCall>{
                  {base + 128, 64, 0}, {base, 65536, 0}, {base + 128, 64, 0}, {base, 65536, 0}}));
    // A plain buffer the same.
    VMSVGA3DDxvkSurface *p = buffer(4096, kWriteOnly);
    ASSERT_TRUE(write_and_flush(p, 0, 4096, 0, false, VMSVGA3D_DXVK_BUFFER_FLUSH_EVICT));
    EXPECT_EQ(locks(), std::vector<LockCall>{(LockCall{0, 4096, 0})});
}

// A draw that needs only the first 16 KiB of a fully rewritten 64 KiB
// buffer uploads just those as a new generation; the tail waits until a
// draw needs it: 32 KiB takes the next part, 52 KiB (above the threshold
// of 48 KiB) the whole remainder.
TEST_F(VbRingTest, BoundedDrawFlushUploadsThePrefixAndLeavesTheTail)
{
    VMSVGA3DDxvkSurface *h = buffer(65536);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(h, 0, 65536));
    EXPECT_TRUE(vmsvga3d_dxvk_surface_wants_bounded_draw_flush(h));
    ASSERT_TRUE(flush(h, 16384));
    EXPECT_EQ(locks(), std::vector<LockCall>{(LockCall{0, 16384, kDiscard})});
    EXPECT_TRUE(h->d3d9_buffer_dirty);
    EXPECT_TRUE(h->d3d9_buffer_full_dirty_pending);
    EXPECT_EQ(h->d3d9_buffer_dirty_start, 16384u);
    EXPECT_EQ(h->d3d9_buffer_dirty_end, 65536u);
    EXPECT_EQ(h->d3d9_buffer_dirty_updates, 0u);
    draw(h, 0, 16384);
    // Nothing past what is on the host yet: no lock.
    ASSERT_TRUE(flush(h, 16000));
    EXPECT_TRUE(locks().empty());
    ASSERT_TRUE(flush(h, 32768));
    draw(h, 0, 32768);
    ASSERT_TRUE(flush(h, 53248));
    EXPECT_EQ(locks(),
              (std::vector<LockCall>{{16384, 16384, kNoOverwrite}, {32768, 32768, kNoOverwrite}}));
    EXPECT_FALSE(h->d3d9_buffer_dirty);
    EXPECT_FALSE(h->d3d9_buffer_full_dirty_pending);
    // A buffer of 4 KiB, or a partial rewrite, is never bounded.
    VMSVGA3DDxvkSurface *small = buffer(4096);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(small, 0, 4096));
    EXPECT_FALSE(vmsvga3d_dxvk_surface_wants_bounded_draw_flush(small));
    ASSERT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(h, 0, 1000));
    EXPECT_FALSE(vmsvga3d_dxvk_surface_wants_bounded_draw_flush(h));
    // A CPU copy shorter than the prefix fails and keeps the range dirty.
    VMSVGA3DDxvkSurface *g = buffer(65536);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(g, 0, 65536));
    copy_size = 8192;
    EXPECT_FALSE(flush(g, 16384));
    EXPECT_TRUE(g->d3d9_buffer_dirty);
    EXPECT_EQ(g->d3d9_buffer_dirty_end, 65536u);
}

// A guest invalidation lets the next upload discard: a plain buffer
// discards just the range; a dynamic one becomes a 4 MiB ring and moves to
// a fresh window at its start.
TEST_F(VbRingTest, InvalidatedBufferDiscardsOrMovesToAFreshWindow)
{
    struct Case {
        const char *name;
        uint32_t usage;
        LockCall lock;
        std::vector<uint32_t> created;
    };
    for (const Case &c : {Case{"plain", kWriteOnly, {256, 64, kDiscard}, {}},
                          Case{"dynamic", kDynamic, {256, 64, kNoOverwrite}, {0x400000}}}) {
        SCOPED_TRACE(c.name);
        VMSVGA3DDxvkSurface *h = buffer(4096, c.usage);
        ASSERT_TRUE(write_and_flush(h, 0, 4096));
        draw(h, 0, 4096);
        ASSERT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(h, 100, 28));
        EXPECT_EQ(vmsvga3d_dxvk_renderer_surface_invalidate_buffer(dxvk, h), 28u);
        EXPECT_FALSE(h->d3d9_buffer_dirty);
        EXPECT_TRUE(h->d3d9_buffer_discard_pending);
        locks();
        ASSERT_TRUE(write_and_flush(h, 256, 64));
        std::vector<uint32_t> created;
        EXPECT_EQ(locks(&created), std::vector<LockCall>{c.lock});
        EXPECT_EQ(created, c.created);
        EXPECT_FALSE(h->d3d9_buffer_discard_pending);
        EXPECT_EQ(h->d3d9_buffer_inflight_count, 0u);
        EXPECT_EQ(h->d3d9_ring_high, 320u);
    }
}

// A failed lock keeps the dirty range for the next attempt.
TEST_F(VbRingTest, FailedLockKeepsTheRangeDirty)
{
    VMSVGA3DDxvkSurface *h = buffer(4096);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(h, 64, 64));
    zuvo_d3d_test::fail_call("IDirect3DVertexBuffer9", "Lock", 1, E_OUTOFMEMORY);
    EXPECT_FALSE(flush(h));
    EXPECT_TRUE(h->d3d9_buffer_dirty);
    EXPECT_EQ(h->d3d9_buffer_dirty_start, 64u);
    EXPECT_TRUE(flush(h));
    EXPECT_FALSE(h->d3d9_buffer_dirty);
    // Nothing dirty: true with no lock; no renderer: false.
    locks();
    EXPECT_TRUE(flush(h));
    EXPECT_TRUE(locks().empty());
    ASSERT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(h, 0, 4));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_surface_flush_buffer_range_bounded(
        nullptr, h, shadow.data(), 4096, true, VMSVGA3D_DXVK_BUFFER_FLUSH_DRAW, 0));
    EXPECT_TRUE(h->d3d9_buffer_dirty);
}

// Profiling on and off prints one line per dynamic vertex buffer and none
// for index buffers.
TEST_F(VbRingTest, ProfileLinePerEligibleSurface)
{
    VMSVGA3DDxvkSurface *v = buffer(8192);
    buffer(8192, kDynamic, true);
    vmsvga3d_dxvk_renderer_vb_ring_profile_capture(dxvk, true, false);
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(write_and_flush(v, 0, 8192));
        draw(v, 0, 8192);
    }
    testing::internal::CaptureStderr();
    vmsvga3d_dxvk_renderer_vb_ring_profile_capture(dxvk, false, false);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "OMBRIX-PROF subsystem=vmvga.vb_ring surface_id=10 capacity_bytes=524288 "
                   "allocated_bytes=49152 reused_bytes=16384 discard_count=4 wrap_count=0 "
                   "high_water_bytes=16384 overlap_discard_count=0 allocation_failures=0\n");
}

} // namespace
