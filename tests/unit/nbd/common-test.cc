// The NBD wire records, display names, error mappings and nbd_drop.
#include "util/osdep.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "block/nbd.h"
#include "io/channel-socket.h"
#include "main-loop-util.h"
#include "trace-capture.h"
#include "util/error.h"
#include "zom/object.h"

namespace
{

// Copies N bytes into a vector, so that a failed comparison prints the bytes instead of two
// addresses.
std::vector<uint8_t> bytes(const uint8_t *p, size_t n)
{
    return std::vector<uint8_t>(p, p + n);
}

TEST(NBDRecords, RequestsAreTwentyEightOrThirtyTwoBytesBigEndian)
{
    uint8_t buf[40];
    // The filler makes a write past the record visible: below, 29 bytes are compared and the last
    // must still be 0xAA after a 28-byte record.
    memset(buf, 0xAA, sizeof(buf));
    NBDRequest req;
    req.flags = 0x0102;
    req.type = NBD_CMD_WRITE;
    req.cookie = 0x1122334455667788ULL;
    req.from = 0x0000000100000200ULL;
    req.len = 0x00010000;
    req.mode = NBD_MODE_STRUCTURED;
    // The compact request is magic 4, flags 2, type 2, cookie 8, offset 8 and length 4 bytes, 28
    // in all. The cookie has eight different bytes, so a swapped order would show.
    ASSERT_EQ(nbd_encode_request(buf, &req), 28u);
    EXPECT_EQ(bytes(buf, 29),
              (std::vector<uint8_t>{0x25, 0x60, 0x95, 0x13, 0x01, 0x02, 0x00, 0x01, 0x11, 0x22,
                                    0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x00, 0x01,
                                    0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0xAA}));
    req.mode = NBD_MODE_EXTENDED;
    // This length needs more than 32 bits. Extended mode widens the last field to 8 bytes at
    // offset 24, which gives 32 bytes in all.
    req.len = 0x0000000200000003ULL;
    ASSERT_EQ(nbd_encode_request(buf, &req), 32u);
    EXPECT_EQ(nbd_get32(buf), NBD_EXTENDED_REQUEST_MAGIC);
    EXPECT_EQ(bytes(buf + 24, 8),
              (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03}));
}

TEST(NBDRecords, ChunkHeadersAndOptionReplies)
{
    uint8_t buf[40] = {};
    // The arguments after the type are cookie 7, offset 99 and length 12. The compact header has
    // no field for the offset, so 99 does not appear in its 20 bytes; the extended header puts it
    // at byte 16 and the length at 24.
    ASSERT_EQ(nbd_encode_chunk_header(buf, NBD_MODE_STRUCTURED, NBD_REPLY_FLAG_DONE,
                                      NBD_REPLY_TYPE_BLOCK_STATUS, 7, 99, 12),
              20u);
    EXPECT_EQ(bytes(buf, 20),
              (std::vector<uint8_t>{0x66, 0x8E, 0x33, 0xEF, 0x00, 0x01, 0x00, 0x05, 0, 0,
                                    0,    0,    0,    0,    0,    7,    0,    0,    0, 12}));
    ASSERT_EQ(nbd_encode_chunk_header(buf, NBD_MODE_EXTENDED, 0, NBD_REPLY_TYPE_NONE, 7, 99, 12),
              32u);
    EXPECT_EQ(nbd_get32(buf), NBD_EXTENDED_REPLY_MAGIC);
    EXPECT_EQ(nbd_get64(buf + 16), 99u); // the request's offset
    EXPECT_EQ(nbd_get64(buf + 24), 12u);
    ASSERT_EQ(nbd_encode_simple_reply(buf, NBD_EINVAL, 5), 16u);
    EXPECT_EQ(bytes(buf, 16),
              (std::vector<uint8_t>{0x67, 0x44, 0x66, 0x98, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0, 5}));
    // An option reply is magic 8, option 4, type 4 and data length 4 bytes. Its data is not part
    // of the encoded record.
    ASSERT_EQ(nbd_encode_option_reply(buf, NBD_OPT_GO, NBD_REP_ERR_UNKNOWN, 3), 20u);
    EXPECT_EQ(nbd_get64(buf), NBD_REP_MAGIC);
    EXPECT_EQ(nbd_get32(buf + 8), 7u);
    EXPECT_EQ(nbd_get32(buf + 12), 0x80000006u);
    EXPECT_EQ(nbd_get32(buf + 16), 3u);
    // Extents: 8 bytes compact, 16 extended; block-status chunk prefixes 4 and 8.
    EXPECT_EQ(NBD_EXTENT32_SIZE, 8u);
    EXPECT_EQ(NBD_EXTENT64_SIZE, 16u);
    EXPECT_EQ(NBD_STRUCTURED_REPLY_SIZE + NBD_STRUCTURED_META_SIZE, 24u);
    EXPECT_EQ(NBD_EXTENDED_REPLY_SIZE + NBD_EXTENDED_META_SIZE, 40u);
}

// A number without a name must still give printable text. Reply types with bit 15 set are errors,
// so 0x8003 yields "<unknown error>" where plain 3 yields "<unknown>".
TEST(NBDNames, DisplayNamesAndTheirFallbacks)
{
    struct Row {
        std::string got, want;
    } rows[] = {
        {nbd_rep_lookup(0x80000001), "unsupported"},
        {nbd_rep_lookup(NBD_REP_ERR_EXT_HEADER_REQD), "extended headers required"},
        {nbd_rep_lookup(0x8000000B), "<unknown>"},
        {nbd_reply_type_lookup(0x8003), "<unknown error>"},
        {nbd_reply_type_lookup(3), "<unknown>"},
        {nbd_reply_type_lookup(NBD_REPLY_TYPE_BLOCK_STATUS_EXT), "block status (64-bit)"},
        {nbd_opt_lookup(4), "<unknown>"},
        {nbd_opt_lookup(12), "<unknown>"},
        {nbd_opt_lookup(NBD_OPT_STRUCTURED_REPLY), "structured reply"},
        {nbd_cmd_lookup(NBD_CMD_WRITE_ZEROES), "write zeroes"},
        {nbd_cmd_lookup(8), "<unknown>"},
        {nbd_info_lookup(NBD_INFO_BLOCK_SIZE), "block size"},
        {nbd_err_lookup(NBD_ESHUTDOWN), "ESHUTDOWN"},
        {nbd_err_lookup(4), "<unknown>"},
        {nbd_mode_lookup(NBD_MODE_EXPORT_NAME), "export name only"},
        {nbd_mode_lookup(NBDMode(7)), "<unknown>"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.got, r.want);
    }
}

// The two directions are not inverse. EROFS goes out as 1 and comes back as EPERM, and EFBIG goes
// out as 28 and comes back as ENOSPC. A host value without a mapping, a negative one included,
// becomes 22.
TEST(NBDErrors, HostToWireAndBack)
{
    struct Row {
        int host;
        int nbd;
    } to_wire[] = {
        {0, 0},           {EPERM, 1},   {EROFS, 1},      {EIO, 5},      {ENOMEM, 12},
        {EFBIG, 28},      {ENOSPC, 28}, {EOVERFLOW, 75}, {ENOTSUP, 95}, {EOPNOTSUPP, 95},
        {ESHUTDOWN, 108}, {EINVAL, 22}, {EAGAIN, 22},    {-5, 22},
    };
    for (const Row &r : to_wire) {
        EXPECT_EQ(system_errno_to_nbd_errno(r.host), r.nbd) << r.host;
    }
    Row to_host[] = {{0, 0},       {EPERM, 1},      {EIO, 5},      {ENOMEM, 12},    {EINVAL, 22},
                     {ENOSPC, 28}, {EOVERFLOW, 75}, {ENOTSUP, 95}, {ESHUTDOWN, 108}};
    for (const Row &r : to_host) {
        EXPECT_EQ(nbd_errno_to_system_errno(r.nbd), r.host) << r.nbd;
    }
    // The capture starts only now, so that the message it finds comes from the call with the
    // unmapped value 4.
    TraceCapture capture("nbd_unknown_error");
    EXPECT_EQ(nbd_errno_to_system_errno(4), EINVAL);
    EXPECT_NE(capture.text().find("Squashing unexpected error 4 to EINVAL"), std::string::npos);
}

// Members are public because the writer thread's function calls send_pattern() through a pointer
// to this class, which protected access would not allow from a derived test class.
class NBDDropTest : public testing::Test
{
  public:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        ioc_ = zio_channel_socket_new_fd(fds_[0], &error_abort);
    }
    void TearDown() override
    {
        // The channel took over fds_[0], so only the peer's end is closed by hand.
        object_unref(OBJECT(ioc_));
        close(fds_[1]);
    }
    // Sends N bytes where byte i is i % 251, then closes the peer.
    void send_pattern(size_t n)
    {
        // The period 251 is prime and divides no buffer size that is a power of two. Skipping 1024
        // or 65536 bytes too many or too few therefore changes the next byte: 65536 % 251 is 25,
        // not 0.
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; i++) {
            data[i] = uint8_t(i % 251);
        }
        size_t off = 0;
        while (off < n) {
            // A write may take only part of the data, so the loop goes on from where the last one
            // stopped.
            ssize_t w = write(fds_[1], data.data() + off, n - off);
            ASSERT_GT(w, 0);
            off += size_t(w);
        }
        shutdown(fds_[1], SHUT_WR);
    }
    int fds_[2] = {-1, -1};
    ZIOChannelSocket *ioc_ = nullptr;
};

TEST_F(NBDDropTest, DropsExactlyTheSizeAskedFor)
{
    for (size_t size : {size_t(0), size_t(1), size_t(1024), size_t(1025), size_t(65536),
                        size_t(65537), size_t(200000)}) {
        SCOPED_TRACE(size);
        // Every size needs a fresh stream, because the last writer shut its end down. The first
        // round discards the pair the framework made, and the framework's own TearDown releases
        // the last one.
        TearDown();
        SetUp();
        // The socket buffer cannot hold everything: a writer thread feeds it.
        GThread *writer = g_thread_new(
            "feed",
            [](gpointer p) -> gpointer {
                auto *t = static_cast<std::pair<NBDDropTest *, size_t> *>(p);
                // Two bytes more than the size to drop are sent, so the test can read what
                // follows. For size 0 these are the bytes 0 and 1.
                t->first->send_pattern(t->second + 2);
                // The thread owns the argument pair and frees it. It is passed by pointer because
                // a GLib thread function cannot be a lambda with captures.
                delete t;
                return nullptr;
            },
            new std::pair<NBDDropTest *, size_t>(this, size));
        ASSERT_EQ(nbd_drop(ZIO_CHANNEL(ioc_), size, &error_abort), 0);
        uint8_t next[2];
        ASSERT_EQ(zio_channel_read_all(ZIO_CHANNEL(ioc_), reinterpret_cast<char *>(next), 2,
                                       &error_abort),
                  0);
        EXPECT_EQ(next[0], uint8_t(size % 251));
        EXPECT_EQ(next[1], uint8_t((size + 1) % 251));
        // The writer uses fds_[1], which the next round's TearDown() closes, so it has to be
        // finished first.
        g_thread_join(writer);
    }
}

TEST_F(NBDDropTest, AShortStreamIsAnError)
{
    // 100 bytes fit in the socket buffer, so no thread is needed. The shutdown after them turns
    // the missing bytes into an end-of-file instead of an endless wait.
    send_pattern(100);
    Error *err = nullptr;
    EXPECT_EQ(nbd_drop(ZIO_CHANNEL(ioc_), 65537, &err), -EIO);
    ASSERT_NE(err, nullptr);
    error_free(err);
}

} // namespace
