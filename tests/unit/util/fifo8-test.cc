// Byte FIFO: wrap-around in every access form, bounds, and its
// device-state description.
#include "util/osdep.h"
#include "util/fifo8.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace {

// Ties the FIFO's array to a scope, so it is released even when a failed ASSERT leaves the test
// early.
struct Fifo {
    Fifo8 f;
    explicit Fifo(uint32_t cap) { fifo8_create(&f, cap); }
    ~Fifo() { fifo8_destroy(&f); }
};

// Capacity 4 holding 'a' 'b' 'c' at indices 3, 0, 1.
void make_wrapped(Fifo8 *f)
{
    // Needs a capacity of 4. Three pushes and a drop of three leave the FIFO empty with head at 3,
    // so 'a' lands at index 3, 'b' at (3 + 1) % 4 = 0 and 'c' at 1.
    const uint8_t pre[] = {'x', 'y', 'z'};
    fifo8_reset(f);
    fifo8_push_all(f, pre, 3);
    fifo8_drop(f, 3);
    fifo8_push(f, 'a');
    fifo8_push(f, 'b');
    fifo8_push(f, 'c');
    ASSERT_EQ(f->head, 3u);
    ASSERT_EQ(f->num, 3u);
}

TEST(Fifo8, PointerAccessStopsAtTheEndOfTheArray)
{
    Fifo t(4);
    make_wrapped(&t.f);
    uint32_t n = 0;
    // Three bytes are asked for, but just 4 - 3 = 1 lies between head and the end of the array, so
    // n comes back as 1. A caller must use n, not the size it requested.
    const uint8_t *p = fifo8_peek_bufptr(&t.f, 3, &n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(p[0], 'a');
    EXPECT_EQ(t.f.head, 3u);
    // Popping moves head to (3 + 1) % 4 = 0. The returned pointer leads into the FIFO's own array,
    // so its bytes must be read before later pushes overwrite them.
    p = fifo8_pop_bufptr(&t.f, 3, &n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(p[0], 'a');
    EXPECT_EQ(t.f.head, 0u);
    EXPECT_EQ(t.f.num, 2u);
    // The two remaining bytes are now contiguous at indices 0 and 1, so the whole request is met
    // and the count can be left out with null.
    p = fifo8_pop_bufptr(&t.f, 2, nullptr);
    EXPECT_EQ(p[0], 'b');
    EXPECT_EQ(p[1], 'c');
    EXPECT_TRUE(fifo8_is_empty(&t.f));
}

TEST(Fifo8, CopyingAccessHandlesTheWrap)
{
    Fifo t(4);
    make_wrapped(&t.f);
    uint8_t buf[4] = {};
    // The copy is joined from two pieces, one byte from index 3 and two from index 0. Peeking must
    // leave head and num untouched.
    EXPECT_EQ(fifo8_peek_buf(&t.f, buf, 3), 3u);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    EXPECT_EQ(t.f.head, 3u);
    EXPECT_EQ(t.f.num, 3u);
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(fifo8_peek_buf(&t.f, buf, 2), 2u);
    EXPECT_EQ(memcmp(buf, "ab", 2), 0);

    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(fifo8_pop_buf(&t.f, buf, 3), 3u);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    EXPECT_TRUE(fifo8_is_empty(&t.f));
    // A count of 0 is fine here, even on an empty FIFO, whereas fifo8_pop_bufptr() aborts on it.
    EXPECT_EQ(fifo8_pop_buf(&t.f, buf, 0), 0u);

    // Popping without a destination drops.
    make_wrapped(&t.f);
    EXPECT_EQ(fifo8_pop_buf(&t.f, nullptr, 2), 2u);
    EXPECT_EQ(fifo8_pop(&t.f), 'c');
}

TEST(Fifo8, PushAllFillsTheFreeSpace)
{
    // Each push and pop pair moves head on by one, so every start index is tried. With head 3, 'A'
    // and 'B' take indices 3 and 4, and the other three bytes wrap to 0, 1 and 2.
    for (uint32_t head = 0; head < 5; head++) {
        Fifo t(5);
        for (uint32_t i = 0; i < head; i++) {
            fifo8_push(&t.f, 0);
            fifo8_pop(&t.f);
        }
        fifo8_push(&t.f, 'A');
        const uint8_t more[] = {'B', 'C', 'D', 'E'};
        fifo8_push_all(&t.f, more, fifo8_num_free(&t.f));
        EXPECT_TRUE(fifo8_is_full(&t.f));
        EXPECT_EQ(fifo8_num_free(&t.f), 0u);
        EXPECT_EQ(fifo8_num_used(&t.f), 5u);
        uint8_t out[5];
        EXPECT_EQ(fifo8_pop_buf(&t.f, out, 5), 5u);
        EXPECT_EQ(memcmp(out, "ABCDE", 5), 0) << head;
    }
}

TEST(Fifo8, RandomTrafficAgreesWithAQueue)
{
    // A capacity of 13 is no power of two, so wrapping the index with a bit mask would show up
    // here. The fixed seed makes a failing step repeatable.
    Fifo t(13);
    std::deque<uint8_t> ref;
    std::mt19937 rng(99);
    uint8_t next = 0;
    for (int step = 0; step < 5000; step++) {
        uint32_t room = 13 - ref.size();
        switch (rng() % 5) {
        case 0:
            if (room) {
                fifo8_push(&t.f, next);
                ref.push_back(next++);
            }
            break;
        case 1: {
            // Draws 0 to room inclusive, so empty pushes and pushes that exactly fill the FIFO
            // both occur.
            uint32_t n = room ? rng() % (room + 1) : 0;
            std::vector<uint8_t> in(n);
            for (auto &b : in) {
                b = next++;
                ref.push_back(b);
            }
            fifo8_push_all(&t.f, in.data(), n);
            break;
        }
        case 2: {
            uint32_t n = rng() % (ref.size() + 1);
            // One spare element keeps data() non-null when n is 0; a null destination would mean
            // dropping instead of copying.
            std::vector<uint8_t> out(n + 1);
            ASSERT_EQ(fifo8_pop_buf(&t.f, out.data(), n), n);
            for (uint32_t i = 0; i < n; i++) {
                ASSERT_EQ(out[i], ref.front());
                ref.pop_front();
            }
            break;
        }
        case 3:
            if (!ref.empty()) {
                uint32_t n;
                // The request lies in 1 to size, as 0 is refused. Fewer bytes may come back at the
                // end of the array, so the reference gives up just n.
                const uint8_t *p = fifo8_pop_bufptr(&t.f, 1 + rng() % ref.size(), &n);
                for (uint32_t i = 0; i < n; i++) {
                    ASSERT_EQ(p[i], ref.front());
                    ref.pop_front();
                }
            }
            break;
        default: {
            uint32_t n = rng() % (ref.size() + 1);
            std::vector<uint8_t> out(n + 1);
            ASSERT_EQ(fifo8_peek_buf(&t.f, out.data(), n), n);
            for (uint32_t i = 0; i < n; i++) {
                ASSERT_EQ(out[i], ref[i]);
            }
        }
        }
        ASSERT_EQ(fifo8_num_used(&t.f), ref.size());
        ASSERT_LT(t.f.head, 13u);
    }
    fifo8_reset(&t.f);
    EXPECT_TRUE(fifo8_is_empty(&t.f));
    EXPECT_EQ(t.f.head, 0u);
}

TEST(Fifo8DeathTest, BoundsAbort)
{
    EXPECT_DEATH(
        {
            Fifo t(2);
            fifo8_push(&t.f, 1);
            fifo8_push(&t.f, 2);
            fifo8_push(&t.f, 3);
        },
        "fifo->num < fifo->capacity");
    EXPECT_DEATH(
        {
            Fifo t(2);
            const uint8_t b[3] = {};
            fifo8_push_all(&t.f, b, 3);
        },
        "fifo->num \\+ num <= fifo->capacity");
    // A count that would wrap the 32-bit sum is refused too.
    EXPECT_DEATH(
        {
            Fifo t(4);
            fifo8_push(&t.f, 1);
            const uint8_t b[4] = {};
            fifo8_push_all(&t.f, b, UINT32_MAX);
        },
        "fifo->num \\+ num <= fifo->capacity");
    EXPECT_DEATH(
        {
            Fifo t(2);
            fifo8_pop(&t.f);
        },
        "fifo->num > 0");
    EXPECT_DEATH(
        {
            Fifo t(2);
            fifo8_peek(&t.f);
        },
        "fifo->num > 0");
    // One byte is held and two are asked for: a copying pop aborts instead of returning a short
    // count.
    EXPECT_DEATH(
        {
            Fifo t(4);
            fifo8_push(&t.f, 1);
            uint8_t out[4];
            fifo8_pop_buf(&t.f, out, 2);
        },
        "max > 0 && max <= fifo->num");
    EXPECT_DEATH(
        {
            Fifo t(4);
            fifo8_pop_bufptr(&t.f, 0, nullptr);
        },
        "max > 0 && max <= fifo->num");
}

TEST(Fifo8, StateDescription)
{
    EXPECT_STREQ(vmstate_fifo8.name, "Fifo8");
    EXPECT_EQ(vmstate_fifo8.version_id, 1);
    EXPECT_EQ(vmstate_fifo8.minimum_version_id, 1);
    const VMStateField *f = vmstate_fifo8.fields;
    EXPECT_STREQ(f[0].name, "data");
    EXPECT_EQ(f[0].offset, offsetof(Fifo8, data));
    EXPECT_EQ(f[0].flags, VMS_VBUFFER | VMS_POINTER);
    // The buffer's length is read from the capacity member at run time, and 874 is its width in
    // bytes. Capacity is not a field of its own in this list, so the stream does not carry it.
    EXPECT_EQ(f[0].size_indirect.offset, offsetof(Fifo8, capacity));
    EXPECT_EQ(f[0].size_indirect.size, 4);
    EXPECT_EQ(f[0].version_id, 1);
    EXPECT_STREQ(f[0].info->name, "buffer");
    EXPECT_STREQ(f[1].name, "head");
    EXPECT_EQ(f[1].offset, offsetof(Fifo8, head));
    EXPECT_STREQ(f[1].info->name, "uint32");
    EXPECT_STREQ(f[2].name, "num");
    EXPECT_EQ(f[2].offset, offsetof(Fifo8, num));
    EXPECT_EQ(f[2].size, 4u);
    // The field list ends with an entry that has no name and the VMS_END flag, so a walk over it
    // needs no count.
    EXPECT_EQ(f[3].name, nullptr);
    EXPECT_EQ(f[3].flags, VMS_END);
}

} // namespace
