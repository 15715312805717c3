// Large reads of the state stream, which take what the buffer holds and
// read the rest straight into the caller's memory (with the bytes after it
// read into the buffer by the same call), over a channel that serves every
// piece of a read at once and over one that returns short reads; and the
// count of bytes written while they still sit in the copy buffer.
#include "util/osdep.h"
#include "migration/zuvo-file.h"
#include "migration/recording-channel.h"
#include "migration/stream-util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(i * 131 + (i >> 9));
    }
    return b;
}

// BYTES through a recording channel that returns at most CHUNK bytes a read
// and fills only the first piece of it.
ZUVOFile *short_reads(const std::vector<uint8_t> &bytes, size_t chunk, TestRecordingChannel **ioc)
{
    *ioc = recording_channel_new(false);
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        size_t n = MIN(chunk, bytes.size() - at);
        (*ioc)->input->push_back(
            {std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + n)), {}});
    }
    return zuvo_file_new_input(ZIO_CHANNEL(*ioc));
}
} // namespace

TEST(ZuvoFileBulkTest, LargeReadsReturnTheStreamInOrder)
{
    const std::vector<uint8_t> bytes = pattern(200000);
    // A small read first (the buffer then holds read-ahead), a large one,
    // then small reads that must continue right after it.
    static const struct {
        size_t head, large;
    } cases[] = {
        {0, 4096},  {1, 4095},  {1, 4096},     {10, 4097},    {100, 32768},
        {3, 32769}, {7, 65536}, {20000, 5000}, {32760, 9000}, {1, 150000},
    };
    static const size_t chunks[] = {0, 1000, 4096, 7, 40000}; // 0: the buffer channel
    for (size_t chunk : chunks) {
        for (const auto &c : cases) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + " head " + std::to_string(c.head) +
                         " large " + std::to_string(c.large));
            TestRecordingChannel *ioc = nullptr;
            ZUVOFile *f = chunk ? short_reads(bytes, chunk, &ioc) : zuvo_test_input(bytes);
            std::vector<uint8_t> head(c.head);
            ASSERT_EQ(zuvo_get_buffer(f, head.data(), head.size()), head.size());
            std::vector<uint8_t> large(c.large);
            ASSERT_EQ(zuvo_get_buffer(f, large.data(), large.size()), large.size());
            EXPECT_TRUE(std::equal(large.begin(), large.end(), bytes.begin() + long(c.head)));
            size_t at = c.head + c.large;
            EXPECT_EQ(zuvo_get_byte(f), bytes[at]);
            EXPECT_EQ(zuvo_get_be32(f), uint32_t(bytes[at + 1]) << 24 |
                                            uint32_t(bytes[at + 2]) << 16 |
                                            uint32_t(bytes[at + 3]) << 8 | bytes[at + 4]);
            // The rest, in one large read.
            std::vector<uint8_t> rest(bytes.size() - at - 5);
            EXPECT_EQ(zuvo_get_buffer(f, rest.data(), rest.size()), rest.size());
            EXPECT_TRUE(std::equal(rest.begin(), rest.end(), bytes.begin() + long(at + 5)));
            EXPECT_EQ(zuvo_file_get_error(f), 0);
            zuvo_fclose(f);
            if (ioc) {
                object_unref(OBJECT(ioc));
            }
        }
    }
}

// A large read past the end returns what there was and fails the stream.
TEST(ZuvoFileBulkTest, LargeReadPastTheEnd)
{
    const std::vector<uint8_t> bytes = pattern(10000);
    for (size_t chunk : {size_t(0), size_t(3000)}) {
        SCOPED_TRACE(chunk);
        TestRecordingChannel *ioc = nullptr;
        ZUVOFile *f = chunk ? short_reads(bytes, chunk, &ioc) : zuvo_test_input(bytes);
        EXPECT_EQ(zuvo_get_byte(f), bytes[0]);
        std::vector<uint8_t> large(20000, 0xee);
        EXPECT_EQ(zuvo_get_buffer(f, large.data(), large.size()), bytes.size() - 1);
        EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.end(), large.begin()));
        EXPECT_EQ(zuvo_file_get_error(f), -EIO);
        EXPECT_EQ(zuvo_get_buffer(f, large.data(), 5000), 0u);
        zuvo_fclose(f);
        if (ioc) {
            object_unref(OBJECT(ioc));
        }
    }
}

// Copied bytes count as written before anything reaches the channel, and
// reach it in stream order around pieces written in place.
TEST(ZuvoFileBulkTest, CopiedBytesCountBeforeTheyAreWritten)
{
    TestRecordingChannel *ioc = recording_channel_new(false);
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(ioc));
    uint64_t before = zuvo_file_transferred(f);
    zuvo_put_be32(f, 0x01020304);
    zuvo_put_be64(f, 0x05060708090a0b0cull);
    zuvo_put_byte(f, 0x0d);
    EXPECT_EQ(zuvo_file_transferred(f) - before, 13u);
    static const uint8_t piece[3] = {0xa0, 0xa1, 0xa2};
    zuvo_put_buffer_async(f, piece, sizeof(piece), false);
    zuvo_put_be16(f, 0x0e0f);
    EXPECT_EQ(zuvo_file_transferred(f) - before, 18u);
    EXPECT_TRUE(ioc->writes->empty());
    EXPECT_EQ(zuvo_fflush(f), 0);
    ASSERT_EQ(ioc->writes->size(), 1u);
    EXPECT_EQ((*ioc->writes)[0].entries, (std::vector<size_t>{13, 3, 2}));
    EXPECT_EQ((*ioc->writes)[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                             13, 0xa0, 0xa1, 0xa2, 14, 15}));
    EXPECT_EQ(zuvo_file_transferred(f) - before, 18u);
    zuvo_fclose(f);
    object_unref(OBJECT(ioc));
}

// A stream whose channel holds much more than one page record reads it in
// few, large channel reads, whatever the reader's pieces: each read costs a
// call (and on a socket an acknowledgement) besides its bytes.
TEST(ZuvoFileBulkTest, AStreamReadsAheadInLargeChannelReads)
{
    const size_t records = 160;
    const size_t record = 8 + 4096;
    const std::vector<uint8_t> bytes = pattern(records * record);
    TestRecordingChannel *ioc = nullptr;
    ZUVOFile *f = short_reads(bytes, bytes.size(), &ioc);
    std::vector<uint8_t> page(4096);
    for (size_t r = 0; r < records; r++) {
        const uint8_t *want = bytes.data() + r * record;
        uint64_t header = 0;
        for (size_t i = 0; i < 8; i++) {
            header = header << 8 | want[i];
        }
        ASSERT_EQ(zuvo_get_be64(f), header) << "record " << r;
        ASSERT_EQ(zuvo_get_buffer(f, page.data(), page.size()), page.size());
        ASSERT_TRUE(std::equal(page.begin(), page.end(), want + 8)) << "record " << r;
    }
    EXPECT_EQ(zuvo_file_get_error(f), 0);
    EXPECT_LE(ioc->reads, bytes.size() / (128 * 1024) + 1)
        << "channel reads for " << bytes.size() << " bytes";
    zuvo_fclose(f);
    object_unref(OBJECT(ioc));
}
