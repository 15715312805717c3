// Range checks and their messages, the padding of unaligned requests, the
// read-modify-write reads of padded writes, and the collapse of a full
// vector into a bounce buffer.
#include "io-test.h"

namespace
{

using Calls = std::vector<TestIoCall>;

// Drives the block layer's request checks and padding code, first by direct calls and then through
// reads and writes on a node whose driver works on io.data and logs its calls in io.calls. A test
// that needs certain limits, contents or faults puts them in io before make() builds the node. It
// then compares return values, logged calls and image bytes. Padding widens a request to whole
// alignment units, and bdrv_padding_finalize() has to end the use of each pad that was set up by
// hand.
class IoPadding : public IoTest
{
};

// The first broken rule decides the message: with offset -1 and bytes -1 only the offset is
// reported. The limits are inclusive. From max - 10, 10 bytes pass and 11 fail; from vector offset
// 50, 50 bytes just fill the 100-byte vector, while 60 would end at 110.
TEST_F(IoPadding, RangeChecksInTheirOrderWithTheirMessages)
{
    const int64_t max = BDRV_MAX_LENGTH;
    static uint8_t buf[100];
    ZUVOIOVector ziov;
    zuvo_iovec_init_buf(&ziov, buf, sizeof(buf));
    struct Row {
        int64_t offset, bytes;
        bool with_vector;
        size_t ziov_offset;
        std::string message;
    };
    const Row rows[] = {
        {-1, -1, false, 0, "offset is negative: -1"},
        {0, -5, false, 0, "bytes is negative: -5"},
        {0, max + 1, false, 0, "bytes(9223372035781033985) exceeds maximum(9223372035781033984)"},
        {max + 1, 0, false, 0, "offset(9223372035781033985) exceeds maximum(9223372035781033984)"},
        {max - 10, 11, false, 0,
         "sum of offset(9223372035781033974) and bytes(11) exceeds maximum(9223372035781033984)"},
        {0, 0, true, 101, "ziov_offset(101) overflow io vector size(100)"},
        {0, 60, true, 50, "bytes(60) + ziov_offset(50) overflow io vector size(100)"},
        {max - 10, 10, false, 0, ""},
        {0, 50, true, 50, ""},
    };
    for (const Row &r : rows) {
        Error *err = nullptr;
        int ret = bdrv_check_ziov_request(r.offset, r.bytes, r.with_vector ? &ziov : nullptr,
                                          r.ziov_offset, &err);
        EXPECT_EQ(ret, r.message.empty() ? 0 : -EIO) << r.message;
        EXPECT_EQ(take_error(err), r.message);
    }
    // Reads and data writes stop below 2 GiB; zero writes do not.
    EXPECT_EQ(bdrv_check_request32(0, BDRV_REQUEST_MAX_BYTES, nullptr, 0), 0);
    // The cast makes the addition 64 bits wide, so the length arrives as a value above the limit
    // and cannot wrap in a narrower type.
    EXPECT_EQ(bdrv_check_request32(0, (int64_t)BDRV_REQUEST_MAX_BYTES + 512, nullptr, 0), -EIO);
}

// The head is the distance back to a 4096 boundary and the tail the distance forward to the next:
// 10 + 10000 ends at 10010, so the tail is 12288 - 10010 = 2278. merge_reads is set when the
// buffer covers the whole padded range, so that one read can fill it. 10 + 8000 pads to 8192,
// which equals buf_len; 10 + 10000 pads to 12288 and leaves out the middle unit.
TEST_F(IoPadding, PaddingTable)
{
    io.request_alignment = 4096;
    io.data.resize(64 * KiB);
    make();
    struct Row {
        int64_t offset, bytes;
        bool padded;
        size_t head, tail, buf_len;
        bool merge_reads;
    };
    const Row rows[] = {
        {4096, 8192, false, 0, 0, 0, false},
        {10, 100, true, 10, 3986, 4096, true},
        {10, 8000, true, 10, 182, 8192, true},
        {10, 10000, true, 10, 2278, 8192, false},
        {4096, 100, true, 0, 3996, 4096, true},
        {4000, 96, true, 4000, 0, 4096, true},
        // Head only, longer than one unit: one buffer, no merge.
        {10, 8182, true, 10, 0, 4096, false},
        // Both edges inside one unit.
        {4100, 10, true, 4, 4082, 4096, true},
    };
    for (const Row &r : rows) {
        BdrvRequestPadding pad;
        EXPECT_EQ(bdrv_init_padding(bs, r.offset, r.bytes, true, &pad), r.padded) << r.offset;
        EXPECT_EQ(pad.head, r.head) << r.offset << "+" << r.bytes;
        EXPECT_EQ(pad.tail, r.tail) << r.offset << "+" << r.bytes;
        EXPECT_EQ(pad.buf_len, r.buf_len) << r.offset << "+" << r.bytes;
        EXPECT_EQ(pad.merge_reads, r.merge_reads) << r.offset << "+" << r.bytes;
        EXPECT_EQ(pad.buf == nullptr, !r.padded);
        if (r.tail) {
            // The tail unit is the last 4096 bytes of the buffer. With a one-unit buffer that is
            // pad.buf itself, so both edges share the unit.
            EXPECT_EQ(pad.tail_buf, pad.buf + pad.buf_len - 4096);
        } else {
            EXPECT_EQ(pad.tail_buf, nullptr);
        }
        // Runs for the unpadded row as well, so finalizing must accept a pad that never got a
        // buffer.
        bdrv_padding_finalize(&pad);
        EXPECT_EQ(pad.buf, nullptr);
    }
}

// Only units that the caller covers in part are read. For 10 + 10000 the unit at 4096 is
// overwritten completely and is left out, which gives two reads; for 10 + 8000 the edge units
// touch and one read of 8192 fetches both. The padded range still goes out as a single write.
TEST_F(IoPadding, ReadModifyWriteReadsTheEdgesOnce)
{
    io.request_alignment = 4096;
    io.data = pattern(64 * KiB, 1);
    make();
    struct Row {
        int64_t offset;
        size_t bytes;
        Calls reads;
        Calls writes;
    };
    const Row rows[] = {
        {0, 8192, {}, {{"write", 0, 8192}}},
        {10, 100, {{"read", 0, 4096}}, {{"write", 0, 4096}}},
        {10, 8000, {{"read", 0, 8192}}, {{"write", 0, 8192}}},
        {10, 10000, {{"read", 0, 4096}, {"read", 8192, 4096}}, {{"write", 0, 12288}}},
    };
    for (const Row &r : rows) {
        // Rows share one image, so the expected bytes start from what the previous row left
        // behind.
        std::vector<uint8_t> before = io.data;
        std::vector<uint8_t> data = pattern(r.bytes, 7);
        io.calls.clear();
        ASSERT_EQ(write(r.offset, data), 0);
        EXPECT_EQ(io.only({"read"}), r.reads) << r.offset << "+" << r.bytes;
        EXPECT_EQ(io.only({"write"}), r.writes) << r.offset << "+" << r.bytes;
        // The neighbours of the written range keep their bytes.
        std::vector<uint8_t> expect = before;
        std::copy(data.begin(), data.end(), expect.begin() + r.offset);
        EXPECT_EQ(io.data, expect) << r.offset << "+" << r.bytes;
    }
    EXPECT_EQ(io.violations, 0);
}

// 10 + 10000 needs the units at 0 and 8192. The fault hits the second, after the head was read
// successfully, so the test shows that both edges must be in before anything is written.
TEST_F(IoPadding, FailedEdgeReadWritesNothing)
{
    io.request_alignment = 4096;
    io.data = pattern(16 * KiB, 1);
    io.faults.push_back({"read", 8192, -EIO, 1});
    make();
    std::vector<uint8_t> before = io.data;
    EXPECT_EQ(write(10, pattern(10000, 2)), -EIO);
    EXPECT_TRUE(io.only({"write"}).empty());
    EXPECT_EQ(io.data, before);
}

// A vector of 1024 elements of 100 bytes each, at an unaligned offset.
struct ManyElements {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<struct iovec> iov;
    ZUVOIOVector ziov;

    // The vector borrows the iov array, and the array points into bufs. It is therefore
    // initialised last, when neither container will grow and move its storage. Fill values wrap at
    // 256.
    explicit ManyElements(uint8_t fill)
    {
        bufs.resize(BDRV_IOV_MAX);
        for (size_t i = 0; i < bufs.size(); i++) {
            bufs[i].assign(100, (uint8_t)(fill + i));
            iov.push_back({bufs[i].data(), bufs[i].size()});
        }
        zuvo_iovec_init_external(&ziov, iov.data(), iov.size());
    }
};

// Head and tail would make 1024 + 2 = 1026 elements, two above the limit. The bounce buffer takes
// a slot itself, so three elements must go into it: 1026 - 3 + 1 = 1024.
TEST_F(IoPadding, FullVectorCollapsesItsFirstElementsIntoOneBounceBuffer)
{
    io.request_alignment = 512;
    io.data = pattern(256 * KiB, 3);
    make();

    ManyElements m(0);
    ZUVOIOVector *ziov = &m.ziov;
    size_t ziov_offset = 0;
    int64_t offset = 10, bytes = m.ziov.size;
    BdrvRequestPadding pad;
    bool padded = false;
    // The flag goes in set and must come out cleared, because the padded vector also points at
    // buffers other than the caller's.
    BdrvRequestFlags flags = BDRV_REQ_REGISTERED_BUF;
    ASSERT_EQ(
        bdrv_pad_request(bs, &ziov, &ziov_offset, &offset, &bytes, false, &pad, &padded, &flags),
        0);
    EXPECT_TRUE(padded);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(offset, 0);
    // The request ends at 10 + 102400 = 102410 and is padded up to 102912, which is 201 units of
    // 512.
    EXPECT_EQ(bytes % 512, 0);
    ASSERT_EQ(ziov, &pad.local_ziov);
    ASSERT_EQ(pad.local_ziov.niov, BDRV_IOV_MAX);
    EXPECT_EQ(pad.local_ziov.iov[0].iov_base, pad.buf);
    EXPECT_EQ(pad.local_ziov.iov[0].iov_len, 10u);
    EXPECT_EQ(pad.local_ziov.iov[1].iov_base, pad.collapse_bounce_buf);
    EXPECT_EQ(pad.local_ziov.iov[1].iov_len, 300u);
    EXPECT_EQ(pad.local_ziov.iov[2].iov_base, m.bufs[3].data());
    EXPECT_EQ(pad.pre_collapse_ziov.niov, 3);
    bdrv_padding_finalize(&pad);

    // A read through the path fills the caller's collapsed elements too.
    ManyElements r(0xEE);
    int ret = 0;
    run_co([&] { ret = bdrv_co_preadv(child, 10, r.ziov.size, &r.ziov, 0); });
    ASSERT_EQ(ret, 0);
    for (size_t i = 0; i < r.bufs.size(); i++) {
        std::vector<uint8_t> expect(io.data.begin() + 10 + i * 100,
                                    io.data.begin() + 10 + (i + 1) * 100);
        ASSERT_EQ(r.bufs[i], expect) << "element " << i;
    }

    // And a write takes its data from them.
    ManyElements w(0x40);
    run_co([&] { ret = bdrv_co_pwritev(child, 10, w.ziov.size, &w.ziov, 0); });
    ASSERT_EQ(ret, 0);
    for (size_t i = 0; i < w.bufs.size(); i++) {
        std::vector<uint8_t> got(io.data.begin() + 10 + i * 100,
                                 io.data.begin() + 10 + (i + 1) * 100);
        ASSERT_EQ(got, w.bufs[i]) << "element " << i;
    }
    for (const TestIoCall &c : io.calls) {
        EXPECT_LE(c.niov, BDRV_IOV_MAX) << c;
    }
    EXPECT_EQ(io.violations, 0);
}

// Even a request for 0 bytes must give a real, aligned pointer that can be freed. Copy-on-read is
// a counter and not a switch: two enables need two disables, and one more trips the assertion. The
// death check runs in a child process, so the count here stays 0.
TEST_F(IoPadding, AlignedBuffersAndTheCopyOnReadCounter)
{
    make();
    size_t align = bdrv_opt_mem_align(bs);
    void *p = zuvo_try_blockalign(bs, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % align, 0u);
    zuvo_vfree(p);
    uint8_t *z = static_cast<uint8_t *>(zuvo_blockalign0(bs, 3000));
    EXPECT_EQ((uintptr_t)z % align, 0u);
    EXPECT_TRUE(std::all_of(z, z + 3000, [](uint8_t b) { return b == 0; }));
    zuvo_vfree(z);

    bdrv_enable_copy_on_read(bs);
    bdrv_enable_copy_on_read(bs);
    EXPECT_EQ(bs->copy_on_read, 2);
    bdrv_disable_copy_on_read(bs);
    bdrv_disable_copy_on_read(bs);
    EXPECT_EQ(bs->copy_on_read, 0);
    EXPECT_DEATH(bdrv_disable_copy_on_read(bs), "old >= 1");
}

} // namespace
