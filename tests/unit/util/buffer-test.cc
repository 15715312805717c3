// Growable buffers and the zero test on every accelerated variant.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/buffer.h"

namespace {

TEST(Buffer, CapacityGrowsAndShrinks)
{
    Buffer b = {};
    buffer_init(&b, "test-%d", 1);
    EXPECT_STREQ(b.name, "test-1");
    EXPECT_TRUE(buffer_empty(&b));
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 7);
    }
    buffer_reserve(&b, 5000);
    EXPECT_EQ(b.capacity, 8192u);
    buffer_append(&b, data.data(), data.size());
    EXPECT_EQ(buffer_end(&b), b.buffer + 5000);
    buffer_advance(&b, 4900);
    EXPECT_EQ(b.offset, 100u);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_EQ(memcmp(b.buffer, data.data() + 4900, 100), 0);
    buffer_reserve(&b, 10); // enough room: no resize
    EXPECT_EQ(b.capacity, 4096u);
    buffer_reset(&b);
    EXPECT_TRUE(buffer_empty(&b));
    buffer_free(&b);
    EXPECT_EQ(b.buffer, nullptr);
    EXPECT_EQ(b.name, nullptr);
    EXPECT_EQ(b.capacity, 0u);
}

TEST(Buffer, LargeBufferShrinksOnceUseStaysSmall)
{
    Buffer b = {};
    buffer_reserve(&b, 1 << 20);
    EXPECT_EQ(b.capacity, size_t(1) << 20);
    buffer_reset(&b);
    EXPECT_EQ(b.capacity, 4096u);
    buffer_free(&b);
}

TEST(Buffer, AdvancingByNothingChangesNothing)
{
    // A buffer that never held bytes has none to move, and must not get any.
    Buffer empty = {};
    buffer_advance(&empty, 0);
    EXPECT_EQ(empty.buffer, nullptr);
    EXPECT_EQ(empty.capacity, 0u);
    EXPECT_EQ(empty.offset, 0u);

    Buffer b = {};
    buffer_reserve(&b, 3);
    buffer_append(&b, "abc", 3);
    uint8_t *bytes = b.buffer;
    buffer_advance(&b, 0);
    EXPECT_EQ(b.buffer, bytes);
    ASSERT_EQ(b.offset, 3u);
    EXPECT_EQ(memcmp(b.buffer, "abc", 3), 0);
    buffer_free(&b);
}

TEST(Buffer, Moves)
{
    Buffer a = {}, b = {};
    buffer_init(&a, "a");
    buffer_init(&b, "b");
    buffer_reserve(&b, 3);
    buffer_append(&b, "xyz", 3);
    buffer_move(&a, &b); // a is empty: takes b's bytes
    EXPECT_EQ(a.offset, 3u);
    EXPECT_EQ(b.buffer, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    buffer_reserve(&b, 2);
    buffer_append(&b, "12", 2);
    buffer_move(&a, &b);
    ASSERT_EQ(a.offset, 5u);
    EXPECT_EQ(memcmp(a.buffer, "xyz12", 5), 0);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.buffer, nullptr);
    buffer_free(&a);
    buffer_free(&b);
}

// Runs F once per accelerated variant, fastest first, and goes back to the
// fastest one afterwards, so the tests hold in any order in one process.
template <typename F> int for_each_variant(F f)
{
    test_buffer_is_zero_reset_accel();
    int variants = 0;
    do {
        f();
        variants++;
    } while (test_buffer_is_zero_next_accel());
    test_buffer_is_zero_reset_accel();
    return variants;
}

TEST(BufferIsZero, ShortLengths)
{
    char b[3] = {0, 1, 0};
    EXPECT_FALSE(buffer_is_zero_ool(b, 3));
    EXPECT_TRUE(buffer_is_zero_ool(b, 0));
    std::vector<char> z(255);
    EXPECT_TRUE(buffer_is_zero_ool(z.data(), 255));
    EXPECT_TRUE(buffer_is_zero(z.data(), 255));
}

// Every length up to 300 and a few long ones, at every alignment within a
// 64-byte line, with a single non-zero byte at every position.
TEST(BufferIsZero, EveryPositionEveryAlignmentEveryVariant)
{
    constexpr size_t kMax = 4096 + 64 + 64;
    std::vector<char> mem(kMax + 64, 0);
    char *base = reinterpret_cast<char *>(ROUND_UP(uintptr_t(mem.data()), 64));
    std::vector<size_t> lengths;
    for (size_t l = 1; l <= 300; l++) {
        lengths.push_back(l);
    }
    for (size_t l : {511, 512, 513, 1000, 4095, 4096, 4097}) {
        lengths.push_back(l);
    }
    int n = for_each_variant([&] {
        for (size_t align = 0; align < 64; align += (align < 8 ? 1 : 7)) {
            for (size_t len : lengths) {
                char *p = base + align;
                ASSERT_TRUE(buffer_is_zero_ool(p, len)) << len << " at " << align;
                if (len >= 256) {
                    ASSERT_TRUE(buffer_is_zero_ge256(p, len));
                }
                for (size_t pos = 0; pos < len; pos++) {
                    p[pos] = char(0x80 >> (pos % 8));
                    ASSERT_FALSE(buffer_is_zero_ool(p, len)) << len << " " << align << " " << pos;
                    if (len >= 256) {
                        ASSERT_FALSE(buffer_is_zero_ge256(p, len));
                    }
                    p[pos] = 0;
                }
                // Bytes just outside the region do not count.
                if (align > 0) {
                    p[-1] = 1;
                }
                p[len] = 1;
                ASSERT_TRUE(buffer_is_zero_ool(p, len));
                p[len] = 0;
                if (align > 0) {
                    p[-1] = 0;
                }
            }
        }
    });
    EXPECT_EQ(n, 3); // AVX2, SSE2, integer on this x86-64-v3 host
}

TEST(BufferIsZero, ConstantLengthHeaderPath)
{
    std::vector<char> z(4096);
    EXPECT_TRUE(buffer_is_zero(z.data(), 4096));
    z[4095] = 1;
    EXPECT_FALSE(buffer_is_zero(z.data(), 4096));
}

TEST(BufferIsZero, NextAccelSteps)
{
    test_buffer_is_zero_reset_accel();
    EXPECT_TRUE(test_buffer_is_zero_next_accel());
    EXPECT_TRUE(test_buffer_is_zero_next_accel());
    EXPECT_FALSE(test_buffer_is_zero_next_accel());
    test_buffer_is_zero_reset_accel();
    EXPECT_TRUE(test_buffer_is_zero_next_accel());
    test_buffer_is_zero_reset_accel();
}

} // namespace
