// Scatter-gather helpers: copies, slices, discards, clone and compare, and
// socket transfer against a real peer.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <thread>
#include <vector>

#include "util/iov.h"

namespace {

// Three elements of 4, 6 and 10 bytes over one array holding 0..19.
class IovTest : public ::testing::Test {
protected:
    // Runs before each test, so bytes or lengths changed by one test never reach the next. The
    // elements point into data, which is why writes made through iov can be checked there.
    void SetUp() override
    {
        std::iota(std::begin(data), std::end(data), 0);
        iov[0] = {data, 4};
        iov[1] = {data + 4, 6};
        iov[2] = {data + 10, 10};
    }
    uint8_t data[20];
    struct iovec iov[3];
};

TEST_F(IovTest, ToAndFromBuffer)
{
    uint8_t out[32] = {};
    EXPECT_EQ(iov_size(iov, 3), 20u);
    // Offset 2 leaves 20 - 2 = 18 bytes, so the request for 30 is cut short and the return value
    // tells how many were copied.
    EXPECT_EQ(iov_to_buf_full(iov, 3, 2, out, 30), 18u); // more than exists
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[17], 19);
    EXPECT_EQ(iov_to_buf(iov, 3, 1, out, 2), 2u);
    EXPECT_EQ(out[0], 1);
    const uint8_t in[5] = {90, 91, 92, 93, 94};
    // Offset 8 lies in element 1, which covers 4..9. Two bytes go there and the other three
    // continue in element 2, up to data[12].
    EXPECT_EQ(iov_from_buf(iov, 3, 8, in, 5), 5u);
    EXPECT_EQ(data[8], 90);
    EXPECT_EQ(data[12], 94);
    EXPECT_EQ(iov_memset(iov, 3, 18, 0xaa, 10), 2u);
    EXPECT_EQ(data[19], 0xaa);
}

TEST_F(IovTest, CopyStartsInTheRightElement)
{
    struct iovec dst[3];
    // Offset 12 skips elements 0 and 1 (4 + 6 bytes) and starts 2 bytes into element 2. The result
    // describes the same memory: dst gets pointers into data, not copies of the bytes.
    EXPECT_EQ(iov_copy(dst, 3, iov, 3, 12, 5), 1u);
    EXPECT_EQ(dst[0].iov_base, data + 12);
    EXPECT_EQ(dst[0].iov_len, 5u);
    // Ten bytes from offset 3 split as 1 + 6 + 3 over the three elements.
    EXPECT_EQ(iov_copy(dst, 3, iov, 3, 3, 10), 3u);
    EXPECT_EQ(dst[0].iov_base, data + 3);
    EXPECT_EQ(dst[0].iov_len, 1u);
    EXPECT_EQ(dst[2].iov_len, 3u);
    EXPECT_EQ(iov_copy(dst, 1, iov, 3, 0, 20), 1u); // destination full
}

TEST_F(IovTest, DiscardFrontAndBackWithUndo)
{
    struct iovec *p = iov;
    unsigned cnt = 3;
    IOVDiscardUndo undo;
    // Six bytes use up element 0 and the first 2 bytes of element 1. The pointer and count step
    // past the former, while the latter is trimmed in place, and that in-place change is what the
    // undo has to put back.
    EXPECT_EQ(iov_discard_front_undoable(&p, &cnt, 6, &undo), 6u);
    EXPECT_EQ(p, &iov[1]);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(p->iov_base, data + 6);
    EXPECT_EQ(p->iov_len, 4u);
    iov_discard_undo(&undo);
    EXPECT_EQ(iov[1].iov_base, data + 4);
    EXPECT_EQ(iov[1].iov_len, 6u);

    cnt = 3;
    // Working from the end, 12 bytes drop element 2 whole (10) and cut element 1 from 6 to 4. The
    // count is set by hand before each new discard.
    EXPECT_EQ(iov_discard_back_undoable(iov, &cnt, 12, &undo), 12u);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(iov[1].iov_len, 4u);
    iov_discard_undo(&undo);
    EXPECT_EQ(iov[1].iov_len, 6u);

    cnt = 3;
    p = iov;
    // Asking for more than exists removes everything and returns the 20 bytes really dropped. Only
    // whole elements go, so their entries stay intact and iov can be used again below without an
    // undo.
    EXPECT_EQ(iov_discard_front(&p, &cnt, 100), 20u);
    EXPECT_EQ(cnt, 0u);
    cnt = 3;
    EXPECT_EQ(iov_discard_back(iov, &cnt, 10), 10u); // whole last element
    EXPECT_EQ(cnt, 2u);
}

TEST_F(IovTest, SliceAtElementBoundary)
{
    ZUVOIOVector q;
    zuvo_iovec_init_external(&q, iov, 3);
    EXPECT_EQ(q.size, 20u);
    size_t head, tail;
    int niov;
    // Head is the number of bytes to skip in the first returned element, and tail the number to
    // leave out of the last. The range 2..9 must not pull in element 2 with a tail of 10.
    struct iovec *s = zuvo_iovec_slice(&q, 2, 8, &head, &tail, &niov);
    EXPECT_EQ(s, &iov[0]);
    EXPECT_EQ(head, 2u);
    EXPECT_EQ(tail, 0u); // ends exactly at the end of element 1
    EXPECT_EQ(niov, 2);
    // The range 5..11 starts 1 byte into element 1 and ends 2 bytes into element 2, so the tail is
    // 10 - 2 = 8.
    s = zuvo_iovec_slice(&q, 5, 7, &head, &tail, &niov);
    EXPECT_EQ(s, &iov[1]);
    EXPECT_EQ(head, 1u);
    EXPECT_EQ(tail, 8u);
    EXPECT_EQ(niov, 2);
    EXPECT_EQ(zuvo_iovec_subvec_niov(&q, 0, 20), 3);
}

TEST_F(IovTest, InitSliceEmbeddedAndOwned)
{
    ZUVOIOVector q, one, many;
    zuvo_iovec_init_external(&q, iov, 3);
    // Bytes 11..15 lie within element 2, so a single element is enough and nalloc is -1, the mark
    // of a vector without an array of its own.
    zuvo_iovec_init_slice(&one, &q, 11, 5);
    EXPECT_EQ(one.niov, 1);
    EXPECT_EQ(one.nalloc, -1);
    EXPECT_EQ(one.size, 5u);
    EXPECT_EQ(zuvo_iovec_buf(&one), data + 11);
    // Bytes 3..12 touch all three elements, so this slice gets its own array of 3. Destroying it
    // releases that array and not the bytes, which belong to the fixture.
    zuvo_iovec_init_slice(&many, &q, 3, 10);
    EXPECT_EQ(many.niov, 3);
    EXPECT_EQ(many.nalloc, 3);
    EXPECT_EQ(many.size, 10u);
    EXPECT_EQ(many.iov[0].iov_base, data + 3);
    EXPECT_EQ(many.iov[2].iov_len, 3u);
    zuvo_iovec_destroy(&many);
    zuvo_iovec_destroy(&one);
    EXPECT_EQ(one.iov, nullptr);
}

TEST(ZuvoIovec, AddGrowsGeometricallyAndResets)
{
    ZUVOIOVector q;
    zuvo_iovec_init(&q, 1);
    char buf[16];
    for (int i = 0; i < 16; i++) {
        // Neighbouring bytes are not merged: each call adds one element, so 16 calls give 16
        // elements. The sixteenth finds the capacity of 15 used up and causes the last growth.
        zuvo_iovec_add(&q, buf + i, 1);
    }
    EXPECT_EQ(q.nalloc, 31); // 1 -> 3 -> 7 -> 15 -> 31
    EXPECT_EQ(q.size, 16u);
    zuvo_iovec_discard_back(&q, 3);
    EXPECT_EQ(q.niov, 13);
    EXPECT_EQ(q.size, 13u);
    zuvo_iovec_reset(&q);
    EXPECT_EQ(q.niov, 0);
    EXPECT_EQ(q.size, 0u);
    zuvo_iovec_destroy(&q);
}

TEST(ZuvoIovecDeathTest, BrokenInvariantsAbort)
{
    char buf[8];
    struct iovec e = {buf, 8};
    ZUVOIOVector q;
    // An external vector borrows the caller's array and has nalloc -1, so adding and resetting are
    // refused. Each death statement runs in a child process, which leaves q unchanged for the next
    // one.
    zuvo_iovec_init_external(&q, &e, 1);
    EXPECT_DEATH(zuvo_iovec_add(&q, buf, 1), "nalloc != -1");
    EXPECT_DEATH(zuvo_iovec_reset(&q), "nalloc != -1");
    EXPECT_DEATH(zuvo_iovec_discard_back(&q, 9), "ziov->size >= bytes");
    EXPECT_DEATH(zuvo_iovec_is_zero(&q, 4, 5), "offset \\+ bytes <= ziov->size");
}

TEST(ZuvoIovec, CompareAndIsZero)
{
    uint8_t a1[4] = {1, 2, 3, 4}, a2[6] = {}, b1[4] = {1, 2, 3, 4}, b2[6] = {};
    struct iovec ia[2] = {{a1, 4}, {a2, 6}}, ib[2] = {{b1, 4}, {b2, 6}};
    ZUVOIOVector a, b;
    zuvo_iovec_init_external(&a, ia, 2);
    zuvo_iovec_init_external(&b, ib, 2);
    // Equal contents give -1, because 0 is a valid result: it would mean that the first byte
    // differs.
    EXPECT_EQ(zuvo_iovec_compare(&a, &b), -1);
    EXPECT_TRUE(zuvo_iovec_is_zero(&a, 4, 6));
    // An empty range counts as zero even though the byte at offset 0 is 1.
    EXPECT_TRUE(zuvo_iovec_is_zero(&a, 0, 0));
    b2[2] = 9;
    EXPECT_EQ(zuvo_iovec_compare(&a, &b), 4 + 2);
    // Starts at the last byte of b1, which is 4, so the range fails before it reaches b2.
    EXPECT_FALSE(zuvo_iovec_is_zero(&b, 3, 7));
    EXPECT_FALSE(zuvo_iovec_is_zero(&a, 0, 4));
    EXPECT_TRUE(zuvo_iovec_is_zero(&b, 4, 2));
}

TEST(ZuvoIovec, CloneKeepsOverlap)
{
    uint8_t mem[64];
    // Element 0 covers 10..25, element 1 covers 20..39: 4 bytes overlap...
    // plus one disjoint element that sorts first.
    struct iovec src_iov[3] = {{mem + 10, 16}, {mem + 22, 18}, {mem + 0, 5}};
    ZUVOIOVector src, dst;
    zuvo_iovec_init_external(&src, src_iov, 3);
    zuvo_iovec_init(&dst, 1);
    uint8_t out[64];
    // The clone keeps the element order of src, but places the elements in out by their source
    // address. The one at mem + 0 therefore comes first in out, yet stays at index 2.
    zuvo_iovec_clone(&dst, &src, out);
    ASSERT_EQ(dst.niov, 3);
    EXPECT_EQ(dst.iov[2].iov_base, out);                // lowest address first in buf
    EXPECT_EQ(dst.iov[0].iov_base, out + 5);
    EXPECT_EQ(dst.iov[1].iov_base, out + 5 + 16 - 4);   // overlaps by 4 as in memory
    EXPECT_EQ(dst.iov[1].iov_len, 18u);
    // Total use is the union: 5 + (40 - 10) bytes.
    EXPECT_EQ(static_cast<uint8_t *>(dst.iov[1].iov_base) + 18, out + 35);
    zuvo_iovec_destroy(&dst);
}

TEST_F(IovTest, HexdumpStopsAtTheLimit)
{
    char *out = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&out, &len);
    iov_hexdump(iov, 3, fp, "p", 18);
    // Closing the stream flushes it and makes out and len final. The buffer then belongs to the
    // test, which frees it.
    fclose(fp);
    std::string text(out, len);
    free(out);
    EXPECT_EQ(text.substr(0, 9), "p: 0000: ");
    EXPECT_NE(text.find("p: 0010: 10 11"), std::string::npos) << text;
    EXPECT_EQ(text.find(" 12"), std::string::npos) << text; // byte 18 is beyond the limit
}

TEST_F(IovTest, SendRecvWithPeerThread)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<uint8_t> got(20);
    // The thread uses got and sv by reference, so it must be joined before they go away and before
    // got is read.
    std::thread peer([&] {
        size_t n = 0;
        // A stream read may return fewer bytes than asked for, so the loop runs until all 15 have
        // arrived.
        while (n < 15) {
            ssize_t r = read(sv[1], got.data() + n, 15 - n);
            ASSERT_GT(r, 0);
            n += size_t(r);
        }
        ASSERT_EQ(write(sv[1], "abcdefgh", 8), 8);
        // The close ends the receive below at 8 bytes; with the socket still open it would wait
        // for 4 more.
        close(sv[1]);
    });
    EXPECT_EQ(iov_send(sv[0], iov, 3, 3, 15), 15);
    // The peer sends 8 bytes then closes: a 12-byte receive gets 8.
    EXPECT_EQ(iov_recv(sv[0], iov, 3, 2, 12), 8);
    peer.join();
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(got[size_t(i)], i + 3);
    }
    EXPECT_EQ(data[2], 'a');
    EXPECT_EQ(data[9], 'h');
    EXPECT_EQ(data[10], 10); // untouched
    EXPECT_EQ(iov[0].iov_len, 4u); // the caller's array is unchanged
    EXPECT_EQ(iov_send(sv[0], iov, 3, 0, 0), 0);
    close(sv[0]);
}

} // namespace
